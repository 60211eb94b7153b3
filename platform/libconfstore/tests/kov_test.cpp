// The kov host list, for accounts every Debian system has: root, daemon, bin and
// nobody, given rights through the tree's configured groups.
#include <errno.h>

#include <sstream>

#include "confstore.h"
#include "fixture.h"

using namespace tarnvale;
using namespace tarnvale::utilities;

namespace {

// Holds hosts that must be left out: host5 has no address, host11 lies past the total of 10, and
// host02 is not how number 2 is written. Numbers 6 to 9 are missing, which must not end the list
// before host10.
const char TREE[] = R"(<config>
  <users><total>2</total>
    <user1><username>nobody</username><groups>kovusers</groups></user1>
    <user2><username>daemon</username><groups>poweradmins</groups></user2>
  </users>
  <groups>
    <group1><name>kovusers</name><outlets>10.0.0.2:3, 10.0.0.3:*, 10.0.0.4:12, port01:1</outlets></group1>
    <group2><name>poweradmins</name><role>portadmin</role></group2>
  </groups>
  <kov><hosts><total>10</total>
    <host1><address>10.0.0.1</address><name>alpha</name><sshkey>AAAAB3Nza</sshkey>
      <power><type>apc</type><username>apc</username><password>s3cret</password>
        <snmp><community>private</community><version>2c</version></snmp><outlets>8</outlets></power></host1>
    <host2><address>10.0.0.2</address><description>line one
line	two</description><power><type>apc</type><outlets>8</outlets></power></host2>
    <host3><address>10.0.0.3</address></host3>
    <host4><address>10.0.0.4</address><power><outlets>8</outlets></power></host4>
    <host5><name>no address</name></host5>
    <host10><address>10.0.0.10</address></host10>
    <host11><address>10.0.0.11</address></host11>
    <host02><address>10.0.0.99</address></host02>
  </hosts></kov>
</config>)";

// The ssh key, the power password and the SNMP community are absent, while the user names and the
// SNMP version stay. Within a host the lines are sorted by id.
const char HOST1[] = "config.kov.hosts.host1.address 10.0.0.1\n"
                     "config.kov.hosts.host1.name alpha\n"
                     "config.kov.hosts.host1.power.outlets 8\n"
                     "config.kov.hosts.host1.power.snmp.version 2c\n"
                     "config.kov.hosts.host1.power.type apc\n"
                     "config.kov.hosts.host1.power.username apc\n";
// The line feed and the tab in the description each become a space, so one element stays on one
// line.
const char HOST2[] = "config.kov.hosts.host2.address 10.0.0.2\n"
                     "config.kov.hosts.host2.description line one line two\n"
                     "config.kov.hosts.host2.power.outlets 8\n"
                     "config.kov.hosts.host2.power.type apc\n";
const char HOST3[] = "config.kov.hosts.host3.address 10.0.0.3\n";
const char HOST4[] = "config.kov.hosts.host4.address 10.0.0.4\n"
                     "config.kov.hosts.host4.power.outlets 8\n";
const char HOST10[] = "config.kov.hosts.host10.address 10.0.0.10\n";

TEST(Kov, EachUserSeesHisHostsWithoutSecrets)
{
    TempDir dir;
    ConfigManager m(dir.write("config.xml", TREE), ".");
    ASSERT_TRUE(m.read(false));
    // Hosts come in numeric order, with host10 last; sorting by bytes would put it before host2.
    const std::string all = std::string(HOST1) + HOST2 + HOST3 + HOST4 + HOST10;
    struct {
        const char *login;
        std::string list;
    } cases[] = {
        {"root", all},
        {"daemon", all},                               // port administrator by a configured group
        {"nobody", std::string(HOST2) + HOST3},        // outlet 12 of an 8-outlet host does not count
        {"bin", ""},                                   // no rights: an empty list
    };
    for (const auto &c : cases) {
        std::ostringstream out;
        // Having no rights is not a failure: bin gets 0 and an empty list.
        EXPECT_EQ(kov_writeconfig(m, c.login, out), 0) << c.login;
        EXPECT_EQ(out.str(), c.list) << c.login;
    }
}

TEST(Kov, SeparatorAndFailures)
{
    TempDir dir;
    std::string path = dir.write("config.xml", TREE);
    // The separator shapes the ids in the output as well as the lookups, while the addresses keep
    // their dots.
    ConfigManager slash(path, "/");
    ASSERT_TRUE(slash.read(false));
    std::ostringstream out;
    EXPECT_EQ(kov_writeconfig(slash, "nobody", out), 0);
    EXPECT_EQ(out.str(), "config/kov/hosts/host2/address 10.0.0.2\n"
                         "config/kov/hosts/host2/description line one line two\n"
                         "config/kov/hosts/host2/power/outlets 8\n"
                         "config/kov/hosts/host2/power/type apc\n"
                         "config/kov/hosts/host3/address 10.0.0.3\n");

    ConfigManager m(path, ".");
    ASSERT_TRUE(m.read(false));
    // Shared by the two failing calls below, to show that neither writes anything before it gives
    // up.
    std::ostringstream none;
    // Cleared first, so the ENOENT checked below must have been set by the call.
    errno = 0;
    EXPECT_EQ(kov_writeconfig(m, "no-such-account-here", none), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(none.str(), "");

    // A manager that was never read is an error, even for root, and not an empty list.
    ConfigManager unread(path, ".");
    EXPECT_EQ(kov_writeconfig(unread, "root", none), -1);
    EXPECT_EQ(none.str(), "");

    std::ostringstream broken;
    // With badbit set each write to the stream fails, and the call has to report that instead of
    // returning 0.
    broken.setstate(std::ios::badbit);
    EXPECT_EQ(kov_writeconfig(m, "root", broken), -1);

    // No host list at all: written, and empty.
    ConfigManager bare(dir.write("bare.xml", "<config><system/></config>"), ".");
    ASSERT_TRUE(bare.read(false));
    std::ostringstream empty;
    EXPECT_EQ(kov_writeconfig(bare, "root", empty), 0);
    EXPECT_EQ(empty.str(), "");
}

} // namespace
