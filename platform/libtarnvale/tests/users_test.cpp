/*
 * Checks who may use which serial port and power outlet, from a configuration tree held in memory.
 * Each account is given as a name, uid and list of system groups, so no real accounts are needed.
 * The same account goes through the permissions calls and the roles calls, and both must agree on
 * the port-administrator role. A separate test covers group membership as the password and group
 * records describe it.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "internal.h"

namespace {

// Rights come from groups, not from users. "ops" grants ports 1 and 3, outlet 2 of port05 and
// every outlet of 10.0.0.9. "lab" holds broken items on purpose: from "5-7, 9-x, 0" only 5, 6 and
// 7 count, and from its outlets only port06:1. The role "Admin" is capitalised to show that case
// does not matter.
const char kTree[] =
    "<config>"
    "<users>"
    "<user1><username>alice</username><groups>ops</groups></user1>"
    "<user2><username>bob</username><groups>lab, ops</groups></user2>"
    "<user3><username>carol</username></user3>"
    "<user4><username>dave</username><groups>wardens</groups></user4>"
    "<user5><username></username><groups>admin</groups></user5>"
    "<user6><username>eve</username><groups>admin</groups></user6>"  // after the empty name: not read
    "</users>"
    "<groups>"
    "<group1><name>ops</name><ports>1,3</ports><outlets>port05:2 10.0.0.9:*</outlets></group1>"
    "<group2><name>lab</name><ports>5-7, 9-x, 0</ports><outlets>port06:1,bad,:3</outlets></group2>"
    "<group3><name>wardens</name><role>portadmin</role></group3>"
    "<group4><name>dialout</name><ports>12</ports></group4>"
    "<group5><name>superusers</name><role>Admin</role></group5>"
    "</groups>"
    "</config>";

class Permissions : public ::testing::Test {
protected:
    void SetUp() override
    {
        parser_ = xml_parser_create(0);
        tree_ = xml_parser_load_buffer(parser_, kTree, strlen(kTree));
        ASSERT_NE(tree_, nullptr);
        root_ = xml_tree_root(tree_);
    }
    void TearDown() override
    {
        // root_ points into the tree and is not released separately.
        xml_tree_destroy(tree_);
        xml_parser_destroy(parser_);
    }
    xml_parser *parser_ = nullptr;
    xml_tree *tree_ = nullptr;
    xml_element *root_ = nullptr;
};

// What the system knows about a user, as opposed to what the configuration says.
struct Account {
    const char *user;
    uid_t uid;
    std::vector<const char *> system_groups;  // NULL-terminated below
};

TEST_F(Permissions, UserByGroupByPortOutletAndAdmin)
{
    // Each row follows from kTree. Bob is in lab and ops, so he gets 5, 6, 7 and 1, 3, written
    // "13567". Carol has no configured group, but the system group dialout adds port 12, written
    // "c". Frank is not among the configured users at all and gets everything through the role of
    // superusers. An administrator also counts as port administrator, but dave shows that the
    // reverse does not hold.
    struct {
        Account account;
        std::string ports;  // allowed ports among 1..12, as digits/letters: '1'..'9', 'a'=10 ...
        bool admin, portadmin;
        bool outlet_port05_2, outlet_port05_3, outlet_host_7, outlet_port06_1;
    } cases[] = {
        // configured groups
        {{"alice", 1010, {"alice"}}, "13", false, false, true, false, true, false},
        {{"bob", 1011, {"bob"}}, "13567", false, false, true, false, true, true},
        // no groups at all
        {{"carol", 1012, {"carol"}}, "", false, false, false, false, false, false},
        // a system group that is configured gives its rights
        {{"carol", 1012, {"carol", "dialout"}}, "c", false, false, false, false, false, false},
        // the port-administrator role: every port and outlet, but not admin
        {{"dave", 1013, {"dave"}}, "123456789abc", false, true, true, true, true, true},
        // the system group "admin", and a group whose role is admin
        {{"operator", 1001, {"operator", "admin"}}, "123456789abc", true, true, true, true, true, true},
        {{"frank", 1014, {"superusers"}}, "123456789abc", true, true, true, true, true, true},
        // uid 0
        {{"root", 0, {"root"}}, "123456789abc", true, true, true, true, true, true},
        // listed after an empty username: unknown to the configuration
        {{"eve", 1015, {"eve"}}, "", false, false, false, false, false, false},
        // "unauth" never holds anything, even in the admin group
        {{"unauth", 1004, {"unauth", "admin"}}, "", false, false, false, false, false, false},
    };
    for (auto &c : cases) {
        std::vector<const char *> groups = c.account.system_groups;
        // The calls take no length, so the list must end in null.
        groups.push_back(nullptr);
        tarnvale_users_permissions *perms =
            tarnvale_users_permissions_for(root_, c.account.user, c.account.uid, groups.data());
        ASSERT_NE(perms, nullptr);
        // More than two entries means a second group besides the terminator, which then goes into
        // the failure text, as in "carol+dialout".
        const std::string who = std::string(c.account.user) + (groups.size() > 2 ? "+" + std::string(groups[1]) : "");

        // Not initialised, so the call has to write all twelve entries. Index 0 is port 1.
        unsigned char ports[12];
        ASSERT_EQ(tarnvale_users_getallowedports_with_perms(ports, sizeof ports, perms), 0);
        std::string allowed;
        for (int p = 1; p <= 12; p++) {
            // The list and the single query must give the same answer for each port.
            EXPECT_EQ(tarnvale_users_isportallowed_with_perms(p, perms), ports[p - 1]) << who << " port " << p;
            // The string serves as a table from port to character: index 10 is 'a' and index 12 is
            // 'c'.
            if (ports[p - 1])
                allowed += "0123456789abc"[p];
        }
        EXPECT_EQ(allowed, c.ports) << who;
        EXPECT_EQ(tarnvale_users_isportadmin_with_perms(perms), c.portadmin) << who;
        // A device may be named with or without "/dev/"; both forms are matched against the plain
        // "port05" of the configuration.
        EXPECT_EQ(tarnvale_users_isoutletallowedbydevice_with_perms("/dev/port05", 2, perms), c.outlet_port05_2) << who;
        EXPECT_EQ(tarnvale_users_isoutletallowedbydevice_with_perms("port05", 3, perms), c.outlet_port05_3) << who;
        // Outlet 7 is not listed by number; it is covered by the "*" for this host.
        EXPECT_EQ(tarnvale_users_isoutletallowedbyaddress_with_perms("10.0.0.9", 7, perms), c.outlet_host_7) << who;
        EXPECT_EQ(tarnvale_users_isoutletallowedbydevice_with_perms("/dev/port06", 1, perms), c.outlet_port06_1)
            << who;
        // Ports are numbered from 1, so 0 is refused even for root and administrators.
        EXPECT_EQ(tarnvale_users_isportallowed_with_perms(0, perms), 0) << who;
        tarnvale_users_destroy_permissions_data(perms);

        // Starts as null; roles_add_for() fills it from the same account data, and roles_free()
        // releases it.
        tarnvale_roles *roles = nullptr;
        ASSERT_EQ(roles_add_for(&roles, root_, c.account.user, c.account.uid, groups.data()), 0);
        EXPECT_EQ(roles_has(roles, ROLE_ADMIN), c.admin) << who;
        EXPECT_EQ(roles_has(roles, ROLE_PORTADMIN), c.portadmin) << who;
        roles_free(roles);
    }
    // Without permissions or roles the answer is no, so a caller that got none is denied.
    EXPECT_EQ(tarnvale_users_isportallowed_with_perms(1, nullptr), 0);
    EXPECT_EQ(roles_has(nullptr, ROLE_ADMIN), 0);
}

TEST(PasswordGroups, PrimaryOrListedMember)
{
    char name[] = "operator", other[] = "someone";
    char *members[] = {other, name, nullptr};
    char *nobody[] = {nullptr};
    struct passwd pw = {};
    pw.pw_name = name;
    pw.pw_gid = 1001;
    // Each group isolates one reason. "listed" has a different gid, 500 against 1001, so only the
    // member list can match; "primary" has no members, so only the gid can; "neither" fails on
    // both.
    struct group listed = {}, primary = {}, neither = {};
    listed.gr_gid = 500;
    listed.gr_mem = members;
    primary.gr_gid = 1001;
    primary.gr_mem = nobody;
    neither.gr_gid = 42;
    neither.gr_mem = nobody;
    EXPECT_TRUE(tarnvale_users_ispwingroup(&pw, &listed));
    EXPECT_TRUE(tarnvale_users_ispwingroup(&pw, &primary));
    EXPECT_FALSE(tarnvale_users_ispwingroup(&pw, &neither));
    EXPECT_FALSE(tarnvale_users_ispwingroup(nullptr, &listed));
}

} // namespace
