/*
 * Exercises numbered lists in the configuration tree: finding, adding, inserting and deleting
 * items, and saving the result. Each test starts from a fresh file with three users, read by the
 * fixture's manager before the test body runs. List objects work on a manager's tree, so the tests
 * check changes through that manager, and through a second one once the file is written. The rule
 * behind the checks is that items stay numbered from 1 without gaps and that total matches their
 * count.
 */
#include "confstore.h"
#include "fixture.h"

using tarnvale::ConfigListManager;
using tarnvale::ConfigManager;
using tarnvale::ConfigSubtree;

namespace {

// ann alone has a groups element, which shows later whether renumbering moves whole items or just
// user names.
const char *const USERS = R"(<config>
  <users>
    <total>3</total>
    <user1><username>ann</username><groups>admin</groups></user1>
    <user2><username>bob</username></user2>
    <user3><username>cy</username></user3>
  </users>
</config>
)";

class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // m already exists at this point but opens the file only in read, so writing it here is
        // early enough.
        path = dir.write("config.xml", USERS);
        ASSERT_TRUE(m.read(false));
    }
    // Usernames in item order, "-" for an item without one.
    std::string names(ConfigManager &manager) const
    {
        std::string out;
        // The loop trusts the list's total, so a wrong total shows up as missing names or extra
        // "-" entries.
        unsigned n = manager.getSize("config.users");
        for (unsigned i = 1; i <= n; i++) {
            std::string name = manager.getElement("config.users.user" + std::to_string(i) + ".username");
            out += (out.empty() ? "" : ",") + (name.empty() ? "-" : name);
        }
        return out;
    }
    // Has to be declared before m, whose initializer calls dir.file; members are built in this
    // order.
    TempDir dir;
    std::string path;
    ConfigManager m{dir.file("config.xml"), "."};
};

TEST_F(ListTest, GetByNumberAndByValue)
{
    ConfigListManager list(m, "config.users", "user");
    ConfigSubtree item;
    // Items count from 1, which leaves 0 free to mean not found. The item's id is the full path,
    // while its elements are named relative to it.
    EXPECT_EQ(list.getItem(1, item), 1u);
    EXPECT_EQ(item.getId(), "config.users.user1");
    EXPECT_EQ(item.get("username"), "ann");
    EXPECT_EQ(item.get("groups"), "admin");
    EXPECT_EQ(item.elements().size(), 2u);

    EXPECT_EQ(list.getItem("username", "cy", item), 3u);
    EXPECT_EQ(item.getId(), "config.users.user3");
    // Below the first item, one past the last, and far beyond.
    for (unsigned index : {0u, 4u, 100u})
        EXPECT_EQ(list.getItem(index, item), 0u) << index;
    EXPECT_EQ(list.getItem("username", "zed", item), 0u);
    EXPECT_EQ(list.getItem("groups", "", item), 0u); // no item has an empty groups element
    // An empty element name matches nothing, even with a value that is in the list.
    EXPECT_EQ(list.getItem("", "ann", item), 0u);
}

TEST_F(ListTest, ChangesRenumberAndKeepTotal)
{
    // The steps run on one list, so each after is the next step's start. Insert at 0 goes to the
    // front, and insert at 99 into six items appends as number 7. Deleting at 0 or past the end
    // changes nothing.
    struct Step {
        const char *op; // add, insert, delete, delete-value
        unsigned index;
        const char *value;
        unsigned result; // number returned (or 1/0 for deletes)
        const char *after;
    } steps[] = {
        {"add", 0, "dee", 4, "ann,bob,cy,dee"},
        {"insert", 2, "eve", 2, "ann,eve,bob,cy,dee"},
        {"insert", 0, "fay", 1, "fay,ann,eve,bob,cy,dee"},
        {"insert", 99, "gus", 7, "fay,ann,eve,bob,cy,dee,gus"},
        {"delete", 1, nullptr, 1, "ann,eve,bob,cy,dee,gus"},
        {"delete", 7, nullptr, 0, "ann,eve,bob,cy,dee,gus"},
        {"delete", 0, nullptr, 0, "ann,eve,bob,cy,dee,gus"},
        {"delete-value", 0, "bob", 1, "ann,eve,cy,dee,gus"},
        {"delete-value", 0, "bob", 0, "ann,eve,cy,dee,gus"},
        {"delete", 5, nullptr, 1, "ann,eve,cy,dee"},
        {"add", 0, nullptr, 5, "ann,eve,cy,dee,-"},
    };
    ConfigListManager list(m, "config.users", "user");
    for (const Step &s : steps) {
        ConfigSubtree item;
        // With a null value the added item stays empty; it still takes a number, and names shows
        // it as "-".
        if (s.value != nullptr)
            item.set("username", s.value);
        std::string op = s.op;
        unsigned got = op == "add"      ? list.addItem(item)
                       : op == "insert" ? list.insertItem(s.index, item)
                       : op == "delete" ? static_cast<unsigned>(list.deleteItem(s.index))
                                        : static_cast<unsigned>(list.deleteItem("username", s.value));
        EXPECT_EQ(got, s.result) << op << " " << s.index;
        EXPECT_EQ(names(m), s.after) << op << " " << s.index;
    }
    // Three users, five more added or inserted and three deleted leave 5.
    EXPECT_EQ(m.getElement("config.users.total"), "5");
    // The renumbered items keep their other elements, and nothing is left past the end.
    EXPECT_EQ(m.getElement("config.users.user1.groups"), "admin");
    // The list grew to seven items on the way, so user6 did exist and must be gone.
    std::map<std::string, std::string> e;
    EXPECT_FALSE(m.getSubElements("config.users.user6", e));

    ASSERT_TRUE(m.write()) << m.getError();
    ConfigManager again(path, ".");
    ASSERT_TRUE(again.read(false));
    EXPECT_EQ(names(again), "ann,eve,cy,dee,-");
    // Items stand in numeric order in the saved file.
    std::string text = TempDir::read(path);
    size_t last = 0;
    for (int i = 1; i <= 5; i++) {
        // No closing bracket is searched for because the empty fifth item may be written as a
        // single tag.
        size_t at = text.find("<user" + std::to_string(i)); // <userN> or <userN/>
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_GT(at, last) << i;
        last = at;
    }
}

TEST_F(ListTest, NewListAndBadPrefix)
{
    ConfigListManager hosts(m, "config.kov.hosts", "host");
    ConfigSubtree item;
    item.set("address", "10.0.0.1");
    // The separator in the key makes a nested element, so name ends up under power. The first add
    // also creates the missing list and its total.
    item.set("power.name", "rpc1");
    EXPECT_EQ(hosts.addItem(item), 1u);
    EXPECT_EQ(m.getElement("config.kov.hosts.total"), "1");
    EXPECT_EQ(m.getElement("config.kov.hosts.host1.power.name"), "rpc1");

    ConfigListManager noPrefix(m, "config.users", "");
    EXPECT_EQ(noPrefix.addItem(ConfigSubtree()), 0u); // "4" is not an element name
    EXPECT_EQ(noPrefix.insertItem(1, ConfigSubtree()), 0u);
    EXPECT_EQ(names(m), "ann,bob,cy");
}

// Two managers read the same list; both add an item and one deletes by value.
// The writes replay the operations, so both items land and the right one goes.
TEST_F(ListTest, ConcurrentListChangesReplay)
{
    ConfigManager a(path, ".");
    ConfigManager b(path, ".");
    ASSERT_TRUE(a.read(false));
    ASSERT_TRUE(b.read(false));
    ConfigSubtree ida, idb;
    ida.set("username", "from_a");
    idb.set("username", "from_b");
    ConfigListManager la(a, "config.users", "user");
    ConfigListManager lb(b, "config.users", "user");
    // b saves first, so the file holds from_b, ann, bob, cy while a's tree still has the old three
    // users.
    EXPECT_EQ(lb.insertItem(1, idb), 1u);
    ASSERT_TRUE(b.write());
    // The number comes from a's own tree, where the new item is fourth; in the saved file it is
    // fifth before the deletion.
    EXPECT_EQ(la.addItem(ida), 4u);
    // On replay bob is item 3 and no longer 2. Replaying by value removes him; replaying by the
    // old number would remove ann.
    EXPECT_TRUE(la.deleteItem("username", "bob"));
    ASSERT_TRUE(a.write());

    ConfigManager c(path, ".");
    ASSERT_TRUE(c.read(false));
    EXPECT_EQ(names(c), "from_b,ann,cy,from_a");
}

TEST_F(ListTest, SaveListSchedulesItsConfigurator)
{
    ConfigListManager list(m, "config.users", "user");
    // An empty configurator name is allowed and schedules nothing, but an unregistered one makes
    // the call fail.
    EXPECT_TRUE(list.saveList("", ""));
    EXPECT_FALSE(m.hasConfiguratorsScheduled());
    EXPECT_TRUE(list.saveList("serialconfig", "users changed"));
    EXPECT_EQ(m.getScheduled(), std::vector<std::string>{"serialconfig"});
    EXPECT_FALSE(list.saveList("no-such-configurator", ""));
}

} // namespace
