/*
 * Checks the configuration reader on a small XML file written to a temporary directory. Values are
 * addressed by a dotted path and a key, and the typed getters turn the text found there into
 * numbers and booleans. Missing or unusable values give "" or 0 instead of an error, so the tables
 * list such cases beside the valid ones. Further tests cover loading again, where strings already
 * handed out must stay readable, and files that cannot be loaded.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "internal.h"
#include "testdir.h"

namespace {

// Holds the awkward cases on purpose: port12 without a port2, negative totals and port counts, a
// number too large for any integer type used here, and several spellings of true and false.
const char kConfig[] =
    "<config>"
    "<ports><total>3</total>"
    "<port1><label>router</label><speed>9600</speed><power><type>apc</type></power></port1>"
    "<port12><label>switch</label></port12>"
    "</ports>"
    "<kov><hosts><total>-2</total></hosts></kov>"
    "<values><neg>-17</neg><blank>  42</blank><junk>12abc</junk><word>abc</word>"
    "<huge>99999999999999999999</huge><empty></empty>"
    "<on>On</on><true>TRUE</true><yes>yes</yes><one>1</one><two>2</two><off>off</off></values>"
    "<cascade><nodes><total>3</total>"
    "<node1><ports>16</ports></node1><node2><ports>-4</ports></node2><node3><ports>32</ports></node3>"
    "</nodes></cascade>"
    "</config>";

class Xmldb : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.write("config.xml", kConfig);
        db_ = xmldb_open(path_.c_str());
        ASSERT_NE(db_, nullptr) << strerror(errno);
    }
    // The reader is closed here, before dir_ and the file in it are removed.
    void TearDown() override { xmldb_close(db_); }
    TestDir dir_;
    std::string path_;
    xmldb *db_ = nullptr;
};

TEST_F(Xmldb, StringsJoinPathAndKeyAndGiveEmptyWhenAbsent)
{
    // Path and key are joined with a dot, and either may hold several steps, so "config.ports"
    // with "port12.label" finds the same text as the full path. A null or empty key leaves the
    // path alone. The result is never null, so callers can use it unchecked.
    struct {
        const char *path, *key, *expected;
    } cases[] = {
        {"config.ports.port1", "label", "router"},
        {"config.ports.port1", "power.type", "apc"},
        {"config.ports", "port12.label", "switch"},
        {"config.ports.port1.label", nullptr, "router"},
        {"config.ports.port1.label", "", "router"},
        {nullptr, "config.ports.port12.label", "switch"},
        {"config.ports.port1", "missing", ""},
        {"config.ports.port2", "label", ""},     // port2 absent; port12 must not match
        {"config.ports.port1", nullptr, ""},     // element without text
        {"config.values", "empty", ""},
        {"nothing", "label", ""},
        {nullptr, nullptr, ""},
    };
    for (const auto &c : cases) {
        const char *got = xmldb_getstring(db_, c.path, c.key);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.expected) << (c.path ? c.path : "NULL") << " / " << (c.key ? c.key : "NULL");
    }
    EXPECT_STREQ(xmldb_getstring(nullptr, "config", "ports"), "");
}

TEST_F(Xmldb, NumbersAndBooleans)
{
    // Reading a number stops at the first character that does not fit: "12abc" gives 12 and "abc"
    // gives 0. The 20 digits of "huge" exceed even 64 bits and give 0, not the largest value. A
    // boolean is judged by its text, ignoring case, so "2" is false although its number is not 0.
    struct {
        const char *key;
        int as_int;
        size_t as_size;
        int as_bool;
    } cases[] = {
        {"neg", -17, 0, 0},   {"blank", 42, 42, 0}, {"junk", 12, 12, 0}, {"word", 0, 0, 0},
        {"huge", 0, 0, 0},    {"empty", 0, 0, 0},   {"missing", 0, 0, 0}, {"on", 0, 0, 1},
        {"true", 0, 0, 1},    {"yes", 0, 0, 1},     {"one", 1, 1, 1},     {"two", 2, 2, 0},
        {"off", 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xmldb_getint(db_, "config.values", c.key), c.as_int) << c.key;
        EXPECT_EQ(xmldb_getsize(db_, "config.values", c.key), c.as_size) << c.key;
        EXPECT_EQ(xmldb_getbool(db_, "config.values", c.key), c.as_bool) << c.key;
    }
    EXPECT_EQ(xmldb_getsize(db_, "config.ports", "total"), 3u);
    // The stored -2 becomes 0; converted directly to size_t it would be an enormous count.
    EXPECT_EQ(xmldb_getsize(db_, "config.kov.hosts", "total"), 0u);
}

TEST_F(Xmldb, SubtreeRootAndTreeHelpers)
{
    xml_element *root = xmldb_root(db_);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(xml_element_name(root), "config");
    xml_element *port = xmldb_subtree(db_, "config.ports", "port12");
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(xml_element_name(port), "port12");
    EXPECT_EQ(xmldb_subtree(db_, "config.ports", "port2"), nullptr);

    // Nodes 1 and 3 give 16 + 32 = 48; adding the -4 of node 2 would give 44.
    EXPECT_EQ(tarnvale_cascaded_node_count(root), 48u);  // the negative node adds nothing
    EXPECT_EQ(tarnvale_cascaded_node_count(nullptr), 0u);
    EXPECT_STREQ(tarnvale_serial_label(db_, 12), "switch");
    EXPECT_STREQ(tarnvale_serial_label(db_, 2), "");
    // Port 0 is not a valid number and gives null, unlike port 2 above, which is merely absent and
    // gives "".
    EXPECT_EQ(tarnvale_serial_label(db_, 0), nullptr);
}

TEST_F(Xmldb, ReloadKeepsEarlierStringsAlive)
{
    const char *before = xmldb_getstring(db_, "config.ports.port1", "label");
    std::string other = dir_.write("other.xml", "<config><ports><port1><label>new</label></port1></ports></config>");
    // Replaces the tree that BEFORE points into, so the reader has to keep the old one until it is
    // closed.
    ASSERT_EQ(xmldb_load(db_, other.c_str()), 0);
    EXPECT_STREQ(xmldb_getstring(db_, "config.ports.port1", "label"), "new");
    EXPECT_STREQ(before, "router");  // still readable until xmldb_close (ASan checks)

    std::string broken = dir_.write("broken.xml", "<config><ports>");
    // The file ends inside open elements. A failed load must leave the current tree in use, so the
    // label stays "new".
    EXPECT_EQ(xmldb_load(db_, broken.c_str()), -1);
    EXPECT_STREQ(xmldb_getstring(db_, "config.ports.port1", "label"), "new");  // previous tree kept
}

TEST(XmldbOpen, FailuresAndEmptyReader)
{
    TestDir dir;
    errno = 0;
    EXPECT_EQ(xmldb_open(dir.file("absent.xml").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // The end tag does not match, so the file can be read but not parsed, and errno tells this
    // from a missing file.
    std::string broken = dir.write("broken.xml", "<config><a></b></config>");
    EXPECT_EQ(xmldb_open(broken.c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // A reader without a tree answers like one whose keys are all absent. A failed load leaves it
    // valid, and it still has to be closed.
    xmldb *empty = xmldb_create();
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(xmldb_getstring(empty, "config", "x"), "");
    EXPECT_EQ(xmldb_root(empty), nullptr);
    EXPECT_EQ(xmldb_load(empty, dir.file("absent.xml").c_str()), -1);
    xmldb_close(empty);
    xmldb_close(nullptr);
}

} // namespace
