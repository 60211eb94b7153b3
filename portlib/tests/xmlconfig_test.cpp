// The port configuration loader: field rules with their log lines, defaults, port
// counts, outlets, lookups and the load failures.
#include "portlib/comport.h"
#include "portlib/testing/log_capture.h"
#include "portlib/xmlconfig.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fstream>
#include <functional>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

// These tests write small XML documents into a temporary directory, load them with a port count
// they control, and compare the resulting port records and captured log lines with what is
// expected. Many are tables of fragments placed inside one port element, each with the value it
// should give. Every call to load replaces the previous configuration, so one test can go through
// several documents, and port then copies out a record by an index that starts at 0, which makes
// <port1> index 0. The outlet tests follow connections from a port through the devices list to a
// power strip. The element helpers are tested on a tree built in memory.
unsigned local_ports = 4;
unsigned count_local() { return local_ports; }
const xmlconfig_counts kCounts = {count_local, nullptr};  // cascaded nodes: the support library

class XmlConfig : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_capture_start();
        // The count is a global shared by all tests, and one of them raises it to 16, so it is put
        // back before each test.
        local_ports = 4;
        std::string base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
        std::string templ = base + "/xmlconfig-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and dir
        // can be copied only afterwards. A directory per test keeps runs at the same time from
        // sharing config.xml.
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        dir = templ;
        path = dir + "/config.xml";
    }

    void TearDown() override
    {
        // config is still null in tests that never load, and the file may not exist either, so the
        // unlink result is ignored. The file has to go before the directory, because rmdir removes
        // only an empty one.
        xmlconfig_free(config);
        unlink(path.c_str());
        rmdir(dir.c_str());
        log_capture_stop();
    }

    // The stream is closed when the function returns, so the whole text is in the file before a
    // loader opens it. Truncating drops what is left of a longer earlier document.
    void write(const std::string &text)
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }

    // Load a document whose <ports> holds PORTS, with REST beside it.
    void load(const std::string &ports, const std::string &rest = "")
    {
        write("<config><ports>" + ports + "</ports>" + rest + "</config>");
        // The old configuration is freed before its pointer is overwritten, and cleared so that no
        // pointer to freed memory remains if the load fails.
        xmlconfig_free(config);
        config = nullptr;
        ASSERT_EQ(xmlconfig_load_counted(&config, path.c_str(), &kCounts), 0) << log_captured_dump();
    }

    // The check is EXPECT rather than ASSERT because a fatal assertion can be used only in a
    // function that returns void.
    port_config port(unsigned index)
    {
        port_config p;
        EXPECT_EQ(xmlconfig_get_port(config, index, &p), 0);
        return p;
    }

    std::string dir, path;
    struct xmlconfig *config = nullptr;
};

// One row for a numeric field. Values are compared as long long, which holds both the unsigned
// 32-bit settings and the -1 that stands for no syslog facility or priority.
struct FieldCase {
    const char *fragment;  // the inside of <port1>
    std::function<long long(const port_config &)> field;
    long long expected;
    const char *log;  // a line that must be logged, or nullptr
    int priority;     // of that line, -1 for any
};

// Makes a small function that reads one member, so a table row can name the field it checks.
#define FIELD(name) [](const port_config &p) -> long long { return p.name; }

// Bad or missing values fall back to a default instead of failing the load. The rows for <mode>
// and <pinout> show that case matters there, while parity and protocol names are accepted in
// either case. Switches take on, true or 1, so "yes" and "01" count as off.
TEST_F(XmlConfig, NumericFieldsValidInvalidAndMissing)
{
    // Some rows need working out. LOCAL3 is syslog facility 19, stored shifted left by three bits:
    // 19 * 8 = 152. An unknown facility voids the priority beside it too, so "crit" gives -1. An
    // <alt_delay> counts only together with a <delay>. For control keys, 353 is 256 + 97, which
    // cut to one byte would be the letter 'a'; the result is 0 instead.
    const FieldCase cases[] = {
        {"<speed>115200</speed>", FIELD(speed), 115200, nullptr, -1},
        {"<speed>0</speed>", FIELD(speed), 9600, nullptr, -1},
        {"<speed>fast</speed>", FIELD(speed), 9600, nullptr, -1},
        {"<speed>-5</speed>", FIELD(speed), 9600, nullptr, -1},
        {"<speed>4294976896</speed>", FIELD(speed), 9600, nullptr, -1},  // would wrap to 9600+2^32
        {"", FIELD(speed), 9600, "No <speed> specified, defaulting to 9600", -1},
        {"<parity>EVEN</parity>", FIELD(parity), COMPORT_PARITY_EVEN, nullptr, -1},
        {"<parity>odd</parity>", FIELD(parity), COMPORT_PARITY_ODD, nullptr, -1},
        {"<parity>mark</parity>", FIELD(parity), COMPORT_PARITY_NONE, "Invalid <parity> value [mark]", LOG_P_ERROR},
        {"", FIELD(parity), COMPORT_PARITY_NONE, "No <parity> specified, defaulting to NONE", -1},
        {"<charsize>7</charsize>", FIELD(charsize), 7, nullptr, -1},
        {"<charsize>4</charsize>", FIELD(charsize), 8, "Invalid <charsize> of [4]", LOG_P_ERROR},
        {"<charsize>9</charsize>", FIELD(charsize), 8, "Invalid <charsize> of [9]", LOG_P_ERROR},
        {"", FIELD(charsize), 8, "No <charsize> specified, defaulting to 8", -1},
        {"<stop>1.5</stop>", FIELD(stopbits), COMPORT_STOPBITS_1_5, nullptr, -1},
        {"<stop>2</stop>", FIELD(stopbits), COMPORT_STOPBITS_2, nullptr, -1},
        {"<stop>3</stop>", FIELD(stopbits), COMPORT_STOPBITS_1, "Invalid <stop> value: [3]", LOG_P_ERROR},
        {"", FIELD(stopbits), COMPORT_STOPBITS_1, "No <stop> specificed, defaulting to 1", -1},
        {"<flowcontrol>hardware</flowcontrol>", FIELD(flowcontrol), COMPORT_FLOW_HARDWARE, nullptr, -1},
        {"<flowcontrol>software</flowcontrol>", FIELD(flowcontrol), COMPORT_FLOW_SOFTWARE, nullptr, -1},
        {"<flowcontrol>none - flow control signals unpowered</flowcontrol>", FIELD(flowcontrol),
         COMPORT_FLOW_NONE_LOW, nullptr, -1},
        {"<flowcontrol>software - flow control signals unpowered</flowcontrol>", FIELD(flowcontrol),
         COMPORT_FLOW_SOFTWARE_LOW, nullptr, -1},
        {"<flowcontrol>xon</flowcontrol>", FIELD(flowcontrol), COMPORT_FLOW_NONE,
         "Invalid <flowcontrol> value: [xon]", LOG_P_ERROR},
        {"", FIELD(flowcontrol), COMPORT_FLOW_NONE, "No <flowcontrol> specified, defaulting to NONE", -1},
        {"<dtrmode>activeuser</dtrmode>", FIELD(dtrmode), COMPORT_DTR_ACTIVEUSER, nullptr, -1},
        {"<dtrmode>always</dtrmode>", FIELD(dtrmode), COMPORT_DTR_ALWAYSON, "Invalid <dtrmode> value: [always]",
         LOG_P_ERROR},
        {"", FIELD(dtrmode), COMPORT_DTR_ALWAYSON, "No <dtrmode> specified, defaulting to DTR ALWAYS ON", -1},
        {"<loglevel>3</loglevel>", FIELD(loglevel), 3, nullptr, -1},
        {"", FIELD(loglevel), 0, "No <loglevel> specified, defaulting to 0", -1},
        {"<protocol>rs485E</protocol>", FIELD(protocol), COMPORT_PROTO_RS485E, nullptr, -1},
        {"<protocol>RS422</protocol>", FIELD(protocol), COMPORT_PROTO_RS422, nullptr, -1},
        {"<protocol>RS999</protocol>", FIELD(protocol), COMPORT_PROTO_RS232, "Invalid <protocol> value: [RS999]",
         LOG_P_ERROR},
        {"", FIELD(protocol), COMPORT_PROTO_RS232, "No <protocol> specified, defaulting to RS232", -1},
        {"<pinout>X1</pinout>", FIELD(pinout), COMPORT_PINOUT_X1, nullptr, -1},
        {"<pinout>x1</pinout>", FIELD(pinout), COMPORT_PINOUT_X2, "Invalid <pinout> value: [x1]", LOG_P_ERROR},
        {"", FIELD(pinout), COMPORT_PINOUT_X2, "No <pinout> specified, defaulting to X2", -1},
        {"<mode>portwarden</mode>", FIELD(managed), 1, nullptr, -1},
        {"<mode>Portwarden</mode>", FIELD(managed), 0, nullptr, -1},
        {"<ssh>on</ssh>", FIELD(ssh), 1, nullptr, -1},
        {"<telnet>TRUE</telnet>", FIELD(telnet), 1, nullptr, -1},
        {"<tcp>1</tcp>", FIELD(tcp), 1, nullptr, -1},
        {"<rfc2217>yes</rfc2217>", FIELD(rfc2217), 0, nullptr, -1},
        {"<singleconn>01</singleconn>", FIELD(singleconn), 0, nullptr, -1},
        {"<portshare><enabled>true</enabled></portshare>", FIELD(portshare), 1, nullptr, -1},
        {"<portshare>on</portshare>", FIELD(portshare), 0, nullptr, -1},
        {"<powermenu>on</powermenu>", FIELD(powermenu), 1, nullptr, -1},
        {"<syslog><facility>LOCAL3</facility><priority>warning</priority></syslog>", FIELD(facility), 152, nullptr,
         -1},
        {"<syslog><facility>LOCAL3</facility><priority>warning</priority></syslog>", FIELD(priority), 4, nullptr,
         -1},
        {"<syslog><facility>local9</facility><priority>crit</priority></syslog>", FIELD(facility), -1, nullptr, -1},
        {"<syslog><facility>local9</facility><priority>crit</priority></syslog>", FIELD(priority), -1, nullptr, -1},
        {"", FIELD(facility), -1, nullptr, -1},
        {"", FIELD(priority), -1, nullptr, -1},
        {"<delay>5</delay><alt_delay>on</alt_delay>", FIELD(delay), 5, "delay is '5'\n", LOG_P_INFO},
        {"<delay>5</delay><alt_delay>on</alt_delay>", FIELD(alt_delay), 1, nullptr, -1},
        {"<alt_delay>on</alt_delay>", FIELD(alt_delay), 0, "No <delay> specified, defaulting to 0", -1},
        {"<sessionlifetime>30</sessionlifetime>", FIELD(sessionlifetime), 30, "lifetime is '30'\n", LOG_P_INFO},
        {"<sessionlifetime>-1</sessionlifetime>", FIELD(sessionlifetime), 0,
         "<sessionlifetime> specifies an invalid session lifetime '-1'", LOG_P_ERROR},
        {"<sessionlifetime/>", FIELD(sessionlifetime), 0, "lifetime is '0'\n", LOG_P_INFO},
        {"<sessionlifetime>5m</sessionlifetime>", FIELD(sessionlifetime), 0,
         "Invalid <sessionlifetime> value: [5m]", LOG_P_ERROR},
        {"<sessionlifetime>4294967296</sessionlifetime>", FIELD(sessionlifetime), 0,
         "Invalid <sessionlifetime> value: [4294967296]", LOG_P_ERROR},
        {"", FIELD(sessionlifetime), 0, "No <lifetime> specified, defaulting to 0", -1},
        {"<escapechar>!</escapechar>", FIELD(escape), '!', "escape char is '!'", -1},
        {"<escapechar>^]</escapechar>", FIELD(escape), '~', nullptr, -1},
        {"", FIELD(escape), '~', nullptr, -1},
        {"<backspace>ON</backspace>", FIELD(backspace), 1, "backspace replacement is 'ON'", -1},
        {"<backspace>yes</backspace>", FIELD(backspace), 0, nullptr, -1},
        {"<ctrlcode><break>2</break></ctrlcode>", FIELD(ctrl_break), 2, nullptr, -1},
        {"<ctrlcode><help>255</help></ctrlcode>", FIELD(ctrl_help), 255, nullptr, -1},
        // Outside a key's range means no control key, never a wrapped printable one.
        {"<ctrlcode><quit>353</quit></ctrlcode>", FIELD(ctrl_quit), 0, "Invalid <ctrlcode><quit> value: [353]",
         LOG_P_ERROR},
        {"<ctrlcode><power>-3</power></ctrlcode>", FIELD(ctrl_power), 0, "Invalid <ctrlcode><power> value: [-3]",
         LOG_P_ERROR},
        {"<ctrlcode><chooser>99999999999999999999</chooser></ctrlcode>", FIELD(ctrl_chooser), 0, nullptr, -1},
        {"<ctrlcode><portlog>12</portlog></ctrlcode>", FIELD(ctrl_portlog), 12, nullptr, -1},
        {"<device><type>ups</type></device>", FIELD(devtype), PORT_DEVTYPE_UPS, nullptr, -1},
        {"<device><type>rpc</type></device>", FIELD(devtype), PORT_DEVTYPE_RPC, nullptr, -1},
        {"<device><type>enviro</type></device>", FIELD(devtype), PORT_DEVTYPE_ENVIRO, nullptr, -1},
        {"<device><type>UPS</type></device>", FIELD(devtype), PORT_DEVTYPE_CONSOLE, nullptr, -1},
        {"", FIELD(portnum), 1, nullptr, -1},
    };
    for (const FieldCase &c : cases) {
        // All rows fail at the same source line, so the trace adds the fragment to tell them
        // apart.
        SCOPED_TRACE(c.fragment);
        load(std::string("<port1>") + c.fragment + "</port1>");
        EXPECT_EQ(c.field(port(0)), c.expected);
        if (c.log != nullptr) {
            EXPECT_TRUE(log_captured_has(c.log, c.priority)) << log_captured_dump();
        }
    }
}

// One row for a text field, with the same layout as FieldCase but no priority: a log line is
// accepted at any level.
struct TextCase {
    const char *fragment;
    std::function<std::string(const port_config &)> field;
    const char *expected;
    const char *log;
};

// Copying the member into a std::string makes EXPECT_EQ compare the characters and not two
// pointers.
#define TEXT(name) [](const port_config &p) { return std::string(p.name); }

TEST_F(XmlConfig, TextFieldsAndTheDeviceRule)
{
    // A device name without a slash gets "/dev/" in front, while one with a slash anywhere is kept
    // as written, even the relative "serial/port9". A <device> that holds only a <type> child has
    // no text of its own, so the default path is used. For <password_regex>, the word "default"
    // selects a built-in pattern, and an empty element gives the same empty string as a missing
    // one.
    const TextCase cases[] = {
        {"<device>ttyUSB0</device>", TEXT(device), "/dev/ttyUSB0", nullptr},
        {"<device>/dev/serial/by-id/usb-1</device>", TEXT(device), "/dev/serial/by-id/usb-1", nullptr},
        {"<device>serial/port9</device>", TEXT(device), "serial/port9", nullptr},
        {"", TEXT(device), "/dev/port01", "No <device> specified, defaulting to /dev/port01"},
        {"<device><type>ups</type></device>", TEXT(device), "/dev/port01",
         "No <device> specified, defaulting to /dev/port01"},
        {"<label>Core router</label>", TEXT(label), "Core router", nullptr},
        {"", TEXT(label), "Port 1", nullptr},
        {"<password_regex>default</password_regex>", TEXT(password_regex), "(?i)\\bpassword\\b", nullptr},
        {"<password_regex>[Pp]ass(word|code)</password_regex>", TEXT(password_regex), "[Pp]ass(word|code)",
         nullptr},
        {"<password_regex></password_regex>", TEXT(password_regex), "", nullptr},
        {"", TEXT(password_regex), "", nullptr},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.fragment);
        load(std::string("<port1>") + c.fragment + "</port1>");
        EXPECT_EQ(c.field(port(0)), c.expected);
        if (c.log != nullptr) {
            EXPECT_TRUE(log_captured_has(c.log)) << log_captured_dump();
        }
    }
}

TEST_F(XmlConfig, TheFirstLineOfAPortNamesWhatItHolds)
{
    // The line shows the document's own text before any rule is applied: the device has no "/dev/"
    // in front, missing elements read "unknown" instead of their defaults, and <disabled>true
    // appears as enabled=false.
    load("<port1><device>port01</device><speed>19200</speed><disabled>true</disabled></port1>");
    EXPECT_TRUE(log_captured_contains(" dev=port01 label=unknown speed=19200 parity=unknown"));
    EXPECT_TRUE(log_captured_contains(" enabled=false protocol=unknown pinout=unknown webshell=unknown"));
}

// A value that a later step uses is never cut into another value.
TEST_F(XmlConfig, ValuesTooLongForTheirFieldsAreRefused)
{
    // Both lengths are past their limits: "/dev/" plus 120 characters makes 125 against 99 for a
    // device, and 600 stands against 511 for a pattern.
    std::string long_path(120, 'd');
    std::string long_regex(600, 'x');
    load("<port1><device>" + long_path + "</device><mode>portwarden</mode><speed>1200</speed></port1>"
         "<port2><password_regex>" + long_regex + "</password_regex><mode>portwarden</mode></port2>");
    port_config p1 = port(0);
    EXPECT_STREQ(p1.device, "/dev/port01");
    EXPECT_EQ(p1.managed, 0);  // refused as a whole: the defaults of an undescribed port
    EXPECT_EQ(p1.speed, 9600u);
    // 24 is the facility of an undescribed port. A described port without <syslog> would have -1,
    // so this shows that the whole description was dropped.
    EXPECT_EQ(p1.facility, 24);
    EXPECT_TRUE(log_captured_contains("<device> /dev/" + long_path + " is longer than 99 characters"));
    // Looking up the first 99 characters finds nothing, which proves that no shortened path was
    // stored.
    EXPECT_EQ(xmlconfig_find_port(config, ("/dev/" + long_path).substr(0, 99).c_str()), -1);

    // A pattern that is too long costs only that field: the port keeps its other settings, here
    // the managed mode.
    port_config p2 = port(1);
    EXPECT_STREQ(p2.password_regex, "");
    EXPECT_EQ(p2.managed, 1);
    EXPECT_TRUE(log_captured_contains("port02: <password_regex> is longer than 511 characters, ignored"));

    // Labels are only shown: cut to their width.
    std::string long_label(150, 'L');
    load("<port1><label>" + long_label + "</label></port1>");
    EXPECT_EQ(std::string(port(0).label), long_label.substr(0, 99));
}

TEST_F(XmlConfig, GlobalValues)
{
    // The file maximum sits inside <ports> and the session lifetime under <auth>. 1099511627776 is
    // 2 to the power of 40, so it survives only if it is held in more than 32 bits. The lifetime
    // of 600 becomes the default for ports that set none, and the log line quotes it in place of
    // 0.
    load("<port1><speed>1200</speed></port1><filemax>1099511627776</filemax>",
         "<auth><pvshell><sessionlifetime>600</sessionlifetime></pvshell></auth>");
    EXPECT_EQ(config->sessionlifetime, 600);
    EXPECT_EQ(xmlconfig_filemax(config), 1099511627776LL);
    EXPECT_EQ(port(0).sessionlifetime, 600u);  // described, without its own
    EXPECT_EQ(port(1).sessionlifetime, 600u);  // not described
    EXPECT_TRUE(log_captured_has("No <lifetime> specified, defaulting to 600"));

    // A negative number is well formed but not allowed, so it gets the "specifies an invalid"
    // message and the value becomes 0.
    load("<filemax>-2</filemax>", "<auth><pvshell><sessionlifetime>-5</sessionlifetime></pvshell></auth>");
    EXPECT_EQ(config->sessionlifetime, 0);
    EXPECT_EQ(xmlconfig_filemax(config), 0);
    EXPECT_TRUE(log_captured_has("<sessionlifetime> specifies an invalid session lifetime '-5'", LOG_P_ERROR));
    EXPECT_TRUE(log_captured_has("<filemax> specifies an invalid file maximum '-2'", LOG_P_ERROR));

    // These cannot be taken as numbers at all and get the other message: "1G" has a trailing
    // letter and is not read as 1, and -2147483649 is one below the smallest 32-bit integer.
    load("<filemax>1G</filemax>", "<auth><pvshell><sessionlifetime>-2147483649</sessionlifetime></pvshell></auth>");
    EXPECT_EQ(config->sessionlifetime, 0);
    EXPECT_EQ(xmlconfig_filemax(config), 0);
    EXPECT_TRUE(log_captured_has("Invalid <sessionlifetime> value: [-2147483649]", LOG_P_ERROR));
    EXPECT_TRUE(log_captured_has("Invalid <filemax> value: [1G]", LOG_P_ERROR));

    // Empty elements give 0, just as the refused values do.
    load("<filemax/>", "<auth><pvshell><sessionlifetime/></pvshell></auth>");
    EXPECT_EQ(config->sessionlifetime, 0);
    EXPECT_EQ(xmlconfig_filemax(config), 0);
    EXPECT_NE(xmlconfig_root(config), nullptr);
    EXPECT_STREQ(xml_element_name(xmlconfig_root(config)), "config");
}

TEST_F(XmlConfig, PortsNotDescribedGetTheDefaults)
{
    // Only port 2 is described. The count of 4 comes from count_local and not from the document,
    // so ports 1, 3 and 4 are filled with defaults.
    load("<port2><mode>portwarden</mode></port2>");
    ASSERT_EQ(xmlconfig_count(config), 4u);
    EXPECT_TRUE(log_captured_has("xmlconfig_load_counted: maxports=4", LOG_P_DEBUG)) << log_captured_dump();
    EXPECT_TRUE(log_captured_has("No config found for port01, using default values"));
    EXPECT_TRUE(log_captured_has("No config found for port04, using default values"));
    port_config p = port(3);
    EXPECT_STREQ(p.device, "/dev/port04");
    EXPECT_STREQ(p.label, "Port 4");
    EXPECT_EQ(p.portnum, 4u);
    EXPECT_EQ(p.managed, 0);
    EXPECT_EQ(p.facility, 24);
    EXPECT_EQ(p.priority, 6);
    EXPECT_EQ(p.escape, '~');
    EXPECT_EQ(p.speed, 9600u);
    EXPECT_EQ(p.pinout, static_cast<uint32_t>(COMPORT_PINOUT_X2));
    EXPECT_EQ(p.devtype, static_cast<uint32_t>(PORT_DEVTYPE_CONSOLE));
    EXPECT_EQ(port(1).managed, 1);

    // xmlconfig_default_port takes a port number, which starts at 1, whereas port takes an index.
    // Number 5 is one past the current count, so the list grows to five and the new record is at
    // index 4.
    ASSERT_EQ(xmlconfig_default_port(config, 5), 0);
    EXPECT_EQ(xmlconfig_count(config), 5u);
    EXPECT_STREQ(port(4).device, "/dev/port05");

    port_config none;
    // The record is filled with a non-zero pattern first, so the zeros found afterwards show that
    // the failed lookup cleared it.
    memset(&none, 0x5a, sizeof none);
    EXPECT_EQ(xmlconfig_get_port(config, 5, &none), -1);
    EXPECT_EQ(none.device[0], '\0');
    EXPECT_EQ(none.speed, 0u);
}

TEST_F(XmlConfig, CascadedNodesAddTheirPorts)
{
    local_ports = 16;
    // The document is written directly because load would add a <ports> section, and this test
    // needs one without it. The 16 local ports and the 16 of the one node make 32.
    write("<config><cascade><nodes><total>1</total><node1><ports>16</ports></node1></nodes></cascade></config>");
    ASSERT_EQ(xmlconfig_load_counted(&config, path.c_str(), &kCounts), 0);
    EXPECT_TRUE(log_captured_has("No <ports> section in config file. Defaulting all values"));
    ASSERT_EQ(xmlconfig_count(config), 32u);
    for (unsigned i = 0; i < 32; i++) {
        port_config p = port(i);
        // Numbering runs on across the node boundary: index 16, the first port past the local
        // ones, is port 17.
        EXPECT_EQ(p.portnum, i + 1);
        EXPECT_EQ(p.managed, 0);
        EXPECT_EQ(p.facility, 24);
        EXPECT_EQ(p.priority, 6);
    }
    EXPECT_STREQ(port(31).device, "/dev/port32");
}

TEST_F(XmlConfig, FindPortByPathOrLastComponent)
{
    // Port 3 is not described and so defaults to /dev/port03, the same path that port 4 is given,
    // which is why the lookup returns index 2. The path of port 1 ends in a slash, so its last
    // component is empty, and the empty name looked up at the end must still not match it.
    load("<port1><device>/dev/serial/</device></port1><port2><device>ttyUSB0</device></port2>"
         "<port4><device>/dev/port03</device></port4>");
    EXPECT_EQ(xmlconfig_find_port(config, "port03"), 2);
    EXPECT_EQ(xmlconfig_find_port(config, "/dev/port03"), 2);  // the first of two
    EXPECT_EQ(xmlconfig_find_port(config, "ttyUSB0"), 1);
    EXPECT_EQ(xmlconfig_find_port(config, "/dev/ttyUSB0"), 1);
    EXPECT_EQ(xmlconfig_find_port(config, "dev/port01"), -1);
    EXPECT_EQ(xmlconfig_find_port(config, "port05"), -1);
    EXPECT_EQ(xmlconfig_find_port(config, ""), -1);
}

// Port 1 drives a power strip on port 2 and one on a network host; the devices
// list says which connections are its outlets.
const char *kPowerPorts = "<port1><powermenu>on</powermenu></port1>"
                          "<port2><power><name>strip-a</name></power></port2>"
                          "<port3><power><name>strip-a</name></power></port3>";
// The three hosts differ on purpose. The first has an address and a power strip, the second has no
// address and is dropped as corrupt, and the third is a valid host without a strip, so two hosts
// are kept but only one can supply outlets.
const char *kHosts = "<kov><hosts>"
                     "<host1><address>192.168.1.5</address><power><name>strip-b</name></power></host1>"
                     "<host2><name>no address</name></host2>"
                     "<host3><address>10.0.0.1</address></host3>"
                     "</hosts></kov>";

TEST_F(XmlConfig, OutletsFoundThroughPowerDevices)
{
    // For port 1 the walk passes over device1, whose serial connection names port 2, and settles
    // on device2, where "SERIAL" matches in spite of its case. Of the connections there, strip-a
    // gives outlet 3 and strip-b outlet 4. The network connection is not a power strip and strip-z
    // is defined nowhere, so both are skipped and two outlets remain.
    load(kPowerPorts, std::string(kHosts) +
                          "<devices>"
                          "<device1><name>other</name><connections>"
                          "<connection1><type>serial</type><name>2</name></connection1>"
                          "</connections></device1>"
                          "<device2><name>edge-switch</name><connections>"
                          "<connection1><type>SERIAL</type><name>1</name></connection1>"
                          "<connection2><type>rpc</type><name>strip-a</name><outlet>3</outlet></connection2>"
                          "<connection3><type>network</type><name>x</name></connection3>"
                          "<connection4><type>rpc</type><name>strip-b</name><outlet>4</outlet></connection4>"
                          "<connection5><type>rpc</type><name>strip-z</name><outlet>1</outlet></connection5>"
                          "</connections></device2>"
                          "</devices>");
    EXPECT_EQ(config->host_count, 2u);
    EXPECT_STREQ(TAILQ_FIRST(&config->hosts)->address, "192.168.1.5");
    EXPECT_TRUE(log_captured_has("No <address> specified. corrupt host"));
    EXPECT_TRUE(log_captured_has("Found serial RPC strip-a"));
    EXPECT_TRUE(log_captured_has("Found network RPC strip-b"));

    port_config p = port(0);
    EXPECT_STREQ(p.managed_device, "edge-switch");
    ASSERT_EQ(p.outlet_count, 2u);
    port_outlet o;
    ASSERT_EQ(xmlconfig_get_outlet(config, &p, 0, &o), 0);
    EXPECT_EQ(o.type, static_cast<uint32_t>(PORT_OUTLET_SERIAL));
    EXPECT_STREQ(o.target, "/dev/port02");  // the first record of strip-a
    EXPECT_EQ(o.outlet, 3u);
    ASSERT_EQ(xmlconfig_get_outlet(config, &p, 1, &o), 0);
    EXPECT_EQ(o.type, static_cast<uint32_t>(PORT_OUTLET_NETWORK));
    EXPECT_STREQ(o.target, "192.168.1.5");
    EXPECT_EQ(o.outlet, 4u);
    // An index equal to the outlet count is out of range: the call fails and clears the outlet
    // that the previous call had filled.
    EXPECT_EQ(xmlconfig_get_outlet(config, &p, 2, &o), -1);
    EXPECT_EQ(o.type, 0u);

    EXPECT_TRUE(log_captured_has("Port 1 not managing device <device1>"));
    EXPECT_TRUE(log_captured_has("Skipping non RPC connection <connection3>"));
    EXPECT_TRUE(log_captured_has("RPC configuration not found: strip-z"));
    EXPECT_TRUE(log_captured_has("Skipping non-serial connection <connection2>: rpc"));
    EXPECT_EQ(port(1).outlet_count, 0u);  // port 2 has no power menu of its own, but is walked
    EXPECT_STREQ(port(1).managed_device, "other");
}

TEST_F(XmlConfig, DeviceWalkGoesOnPastBrokenDevices)
{
    // For port 1, device1 is passed over for want of a name. device2 adds outlet 7, then
    // connection3 without an <outlet> ends that device, so outlet 8 is not taken. What was
    // gathered stays, and the walk moves on to device3, which adds outlet 9 and completes. A
    // completed device ends the walk, so device4 is not used.
    load(kPowerPorts, std::string(kHosts) +
                          "<devices>"
                          "<device1><connections>"  // manages port 1 but has no name
                          "<connection1><type>serial</type><name>1</name></connection1>"
                          "</connections></device1>"
                          "<device2><name>first</name><connections>"
                          "<connection1><type>serial</type><name>1</name></connection1>"
                          "<connection2><type>rpc</type><name>strip-a</name><outlet>7</outlet></connection2>"
                          "<connection3><type>rpc</type><name>strip-b</name></connection3>"
                          "<connection4><type>rpc</type><name>strip-b</name><outlet>8</outlet></connection4>"
                          "</connections></device2>"
                          "<device3><name>second</name><connections>"
                          "<connection1><type>serial</type><name>1</name></connection1>"
                          "<connection2><type>rpc</type><name>strip-b</name><outlet>9</outlet></connection2>"
                          "</connections></device3>"
                          "<device4><name>never reached</name><connections>"
                          "<connection1><type>serial</type><name>1</name></connection1>"
                          "</connections></device4>"
                          "</devices>");
    EXPECT_TRUE(log_captured_has("Invalid element: <device1><name>"));
    EXPECT_TRUE(log_captured_has("Invalid element: <connection3><outlet>"));
    port_config p = port(0);
    // The name comes from the last device the walk used, although outlet 7 was added under
    // "first".
    EXPECT_STREQ(p.managed_device, "second");
    ASSERT_EQ(p.outlet_count, 2u);
    port_outlet o;
    xmlconfig_get_outlet(config, &p, 0, &o);
    EXPECT_EQ(o.outlet, 7u);
    xmlconfig_get_outlet(config, &p, 1, &o);
    EXPECT_EQ(o.outlet, 9u);
}

TEST_F(XmlConfig, OutletsNeedAPowerMenuAndAPowerDevice)
{
    // A device list that would give port 1 one outlet. The three loads below use it with the power
    // menu off, then without the hosts that define strip-b, then with both in place, and only the
    // last yields an outlet.
    const char *devices = "<devices><device1><name>d</name><connections>"
                          "<connection1><type>serial</type><name>1</name></connection1>"
                          "<connection2><type>rpc</type><name>strip-b</name><outlet>2</outlet></connection2>"
                          "</connections></device1></devices>";
    load("<port1><powermenu>off</powermenu></port1>", std::string(kHosts) + devices);
    EXPECT_EQ(port(0).outlet_count, 0u);
    EXPECT_STREQ(port(0).managed_device, "");
    load("<port1><powermenu>on</powermenu></port1>", devices);
    EXPECT_EQ(port(0).outlet_count, 0u);
    EXPECT_TRUE(log_captured_has(std::string("Cannot find <kov> XML element: ") + path));
    load("<port1><powermenu>on</powermenu></port1>", std::string(kHosts) + devices);
    EXPECT_EQ(port(0).outlet_count, 1u);
}

// An outlet target that does not fit would be cut into another host's address.
TEST_F(XmlConfig, PowerDeviceTargetsThatDoNotFitAreRefused)
{
    load("<port1><powermenu>on</powermenu></port1>"
         "<port2><device>/dev/serial/long1</device><power><name>strip-s</name></power></port2>",
         "<kov><hosts><host1><address>192.168.100.1234</address><power><name>strip-n</name></power></host1>"
         "</hosts></kov>"
         "<devices><device1><name>d</name><connections>"
         "<connection1><type>serial</type><name>1</name></connection1>"
         "<connection2><type>rpc</type><name>strip-n</name><outlet>2</outlet></connection2>"
         "<connection3><type>rpc</type><name>strip-s</name><outlet>3</outlet></connection3>"
         "</connections></device1></devices>");
    EXPECT_EQ(port(0).outlet_count, 0u);
    EXPECT_TRUE(log_captured_contains("RPC strip-n: target 192.168.100.1234 is longer than 15 characters"));
    EXPECT_TRUE(log_captured_contains("RPC strip-s: target /dev/serial/long1 is longer than 14 characters"));
    EXPECT_EQ(config->host_count, 1u);  // the host itself is kept whole
    EXPECT_STREQ(TAILQ_FIRST(&config->hosts)->address, "192.168.100.1234");
}

// One row for a failing load. Only the start of the log line is fixed, since what follows it
// depends on the path and the parser.
struct FailureCase {
    const char *content;  // nullptr: no file at all
    const char *log_start;
    int priority;
};

TEST_F(XmlConfig, LoadFailuresHandOutNothing)
{
    // Each row fails at a later stage than the one before: the file cannot be opened, then its XML
    // is not well formed, then there is no root element.
    const FailureCase cases[] = {
        {nullptr, "Failed to parse config: ", LOG_P_ERROR},
        {"<config><ports></config>", "No XML tree generated from config file: ", LOG_P_FATAL},
        {"", "Cannot find root element: ", LOG_P_FATAL},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.log_start);
        // Clearing the log makes sure that the last line examined below comes from this row's
        // load.
        log_capture_clear();
        // The row without content comes first, when nothing has been written yet; the unlink keeps
        // it correct if the rows are reordered.
        if (c.content != nullptr)
            write(c.content);
        else
            unlink(path.c_str());
        // The pointer starts with a value that is not null, so finding null afterwards proves that
        // the loader set it. errno is cleared for the same reason.
        struct xmlconfig *got = reinterpret_cast<struct xmlconfig *>(0x1);
        errno = 0;
        EXPECT_EQ(xmlconfig_load(&got, path.c_str()), -1);
        EXPECT_EQ(got, nullptr);
        EXPECT_NE(errno, 0);
        if (c.content == nullptr) {
            EXPECT_EQ(errno, ENOENT);
        }
        ASSERT_FALSE(log_captured().empty());
        const logged_line &line = log_captured().back();
        // Finding the text at position 0 with rfind is a test that the line starts with it.
        EXPECT_EQ(line.text.rfind(c.log_start, 0), 0u) << line.text;
        EXPECT_GT(line.text.size(), strlen(c.log_start));  // the parser's error text follows
        EXPECT_EQ(line.priority, c.priority);
    }
}

// The expected results of xml_bool and xml_int for the same text.
struct HelperCase {
    const char *text;  // nullptr: element without text
    int is_bool;
    long as_int;
};

TEST_F(XmlConfig, ElementHelpers)
{
    // The two helpers judge the text separately: "01" is the number 1 but not true, and "TRUE" is
    // true but the number 0. xml_int reads the leading digits and ignores the rest, so "17abc"
    // gives 17. That is looser than the loader's own fields, where a lifetime of "5m" is refused.
    const HelperCase cases[] = {
        {"on", 1, 0},  {"TRUE", 1, 0},   {"1", 1, 1},      {"01", 0, 1},   {"yes", 0, 0},
        {"-42", 0, -42}, {"17abc", 0, 17}, {nullptr, 0, 0},
    };
    xml_tree *tree = xml_tree_create();
    xml_element *root = xml_tree_set_root(tree, "root");
    for (const HelperCase &c : cases) {
        // The elements can all share one name because the helpers are given the element itself and
        // do not look it up.
        xml_element *e = c.text != nullptr ? xml_element_add_text(root, "e", c.text) : xml_element_add(root, "e");
        EXPECT_EQ(xml_bool(e), c.is_bool) << (c.text ? c.text : "(none)");
        EXPECT_EQ(xml_int(e), c.as_int) << (c.text ? c.text : "(none)");
        EXPECT_EQ(xml_has_text(e), c.text != nullptr);
        EXPECT_STREQ(xml_text(e), c.text != nullptr ? c.text : "");
    }
    // A null element, as for one that is absent, gives the same results as an element without
    // text, and xml_text still returns a string that can be read.
    EXPECT_EQ(xml_bool(nullptr), 0);
    EXPECT_EQ(xml_int(nullptr), 0);
    EXPECT_EQ(xml_has_text(nullptr), 0);
    EXPECT_STREQ(xml_text(nullptr), "");
    xml_tree_destroy(tree);
}

}  // namespace
