/*
 * Pins down the helpers around ports, logs and configuration: splitting text, choosing log paths,
 * passing text through an unnamed file, loading XML and describing ports. Tests that need files
 * build them in a temporary directory, so the results come from what was written there, not from
 * the host.
 */
#include <fcntl.h>

#include "confstore.h"
#include "fixture.h"

using namespace tarnvale;
using namespace tarnvale::utilities;

namespace {

TEST(Split, NonEmptyFields)
{
    // Delimiters form a set of single characters, and runs of them leave no empty fields:
    // ",,a,,b," gives a and b. With no delimiters the whole text is one field.
    struct {
        const char *text, *delimiters;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {",,a,,b,", ",", {"a", "b"}},
        {"  1 37452  961a   yes ", " ", {"1", "37452", "961a", "yes"}},
        {"", ",", {}},
        {"abc", "", {"abc"}},
        {"a b\tc", " \t", {"a", "b", "c"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.text, c.delimiters), c.fields) << c.text;
}

TEST(LogPaths, DirectoriesByStorageType)
{
    struct {
        const char *type, *dir;
    } cases[] = {
        {"usb", "/var/log/usb"}, {"sd", "/var/log/sd"},   {"cifs", "/var/log/cifs"}, {"nfs", "/var/log/nfs"},
        {"nvlog", "/var/nvlog"}, {"syslog", "/var/log"}, {"none", "/var/log"},      {"", "/var/log"},
        {"USB", "/var/log"},
    };
    // Matching is exact: "USB" in capitals falls back to /var/log, as an unknown or empty type
    // does.
    for (const auto &c : cases)
        EXPECT_EQ(getLogPath(c.type, "portwarden"), c.dir) << c.type;
}

TEST(LogPaths, RotatedFilesOldestFirstCurrentLast)
{
    TempDir dir;
    for (const char *name : {"port03.log", "port03.log.0", "port03.log.1", "port03.log.3", "port04.log.0"})
        dir.write(name, "x");
    std::string d = dir.path() + "/";
    // Rotated files are followed from .0 upwards until a number is missing: .2 is absent, so .3 is
    // left out. The trailing slash here and its absence below must both work.
    EXPECT_EQ(getPortLogPaths(d, 3),
              (std::vector<std::string>{dir.file("port03.log.1"), dir.file("port03.log.0"), dir.file("port03.log")}));
    // The current log is listed even though port 5 has no file, while port 0 gives an empty list.
    EXPECT_EQ(getPortLogPaths(dir.path(), 5), std::vector<std::string>{dir.file("port05.log")});
    EXPECT_TRUE(getPortLogPaths(dir.path(), 0).empty());
}

TEST(TempFile, HoldsTheTextUnnamedAndInheritable)
{
    FILE *f = tempFileWithContents("pass phrase\n");
    ASSERT_NE(f, nullptr);
    int fd = fileno(f);
    // Without close-on-exec the descriptor survives into the shell that popen starts below.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Another process reading the descriptor by number gets the text.
    std::string cmd = "cat <&" + std::to_string(fd);
    // The child shares the file offset, so the full text arrives only if it was flushed and the
    // offset set back to the start.
    FILE *p = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), "pass phrase\n");
    fclose(f);
}

TEST(XmlTreeLoader, ThrowsForMissingOrMalformedFiles)
{
    TempDir dir;
    EXPECT_THROW(XmlTree(dir.file("none.xml")), Exception);
    EXPECT_THROW(XmlTree(dir.write("bad.xml", "<config><x></config>")), Exception);
    XmlTree good(dir.write("good.xml", "<config>\n  <a>1</a>\n</config>\n"));
    ASSERT_NE(good.root(), nullptr);
    EXPECT_STREQ(xml_element_name(good.root()), "config");
    // The root holds just line breaks and indentation around its child, which must not count as
    // contents.
    EXPECT_EQ(xml_element_contents(good.root()), nullptr);
}

TEST(Ports, DescriptionsLabelsAndPresence)
{
    TempDir dir;
    // A USB adapter seen through a link, as the box and the appliance name ports.
    dir.write("ttyUSB0", "");
    // The configured path ends in port01, so the USB type can only come from following the link to
    // ttyUSB0.
    symlink(dir.file("ttyUSB0").c_str(), dir.file("port01").c_str());
    std::string tree = "<config><ports>"
                       "<port1><device>" + dir.file("port01") + "</device><label>Console A</label></port1>"
                       "<port2><device>" + dir.file("gone") + "</device><protocol>RS485</protocol></port2>"
                       "</ports></config>";
    ConfigManager m(dir.write("config.xml", tree), ".");
    ASSERT_TRUE(m.read(false));
    // Port 2 has a device path that does not exist and no label, so it counts as disconnected and
    // is shown as "Port 2". Port 3 has no entry and takes its device name and RS232 type from
    // defaults.
    PortConfig usb(m, 1), serial(m, 2), absent(m, 3);
    EXPECT_EQ(usb.getTypeDesc(), "USB Serial Port");
    EXPECT_EQ(serial_short_typedesc(usb.getTypeDesc()), "USB");
    EXPECT_EQ(usb.getDisplayLabel(), "Console A");
    EXPECT_FALSE(usb.isDisconnected());
    EXPECT_EQ(serial.getTypeDesc(), "RS485 Serial Port");
    EXPECT_EQ(serial.getDisplayLabel(), "Port 2");
    EXPECT_TRUE(serial.isDisconnected());
    EXPECT_EQ(absent.getDevice(), "/dev/port03");
    EXPECT_EQ(serial_short_typedesc(absent.getTypeDesc()), "RS232");
    EXPECT_EQ(serial_short_typedesc(""), "");
}

TEST(Unsupported, ThrowRatherThanPretend)
{
    TempDir dir;
    ConfigManager m(dir.write("config.xml", "<config/>"), ".");
    std::string a, b;
    EXPECT_THROW(QuornaVPNTunnel::requestCallHomeEnrollment(m, "h:1", "", "t", a, b), Exception);
    EXPECT_THROW(QuornaVPNTunnel::retrieveRegistrationPackage(m, "h:1", b, a), Exception);
}

} // namespace
