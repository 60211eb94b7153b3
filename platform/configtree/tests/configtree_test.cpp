/*
 * Runs the configtree functions against a small tree parsed afresh from one XML text for each
 * test, so changes made by one test cannot reach another. The fixture owns the parser and the
 * tree, and the tests borrow element pointers from them. Two helpers turn tree state into strings:
 * one gives the outcome of a single lookup, the other the whole tree in written form, which shows
 * whether a refused call left anything behind. The cases cover lookup, creation, deletion,
 * building an id from an element, and walking.
 */
#include "configtree.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The names are chosen for edge cases: port1 is a prefix of port12, and two users are both called
// user1. The pieces join with no white space between elements, so system has a child but no text
// of its own.
const char kTree[] =
    "<config>"
    "<ports><total>2</total>"
    "<port1><speed>9600</speed><label>router</label></port1>"
    "<port12><speed>115200</speed></port12>"
    "</ports>"
    "<users><user1><username>first</username></user1><user1><username>second</username></user1></users>"
    "<system><name>box</name></system>"
    "</config>";

class ConfigTree : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but GoogleTest still calls TearDown; the null
    // initialisers of the members give it defined values in that case.
    void SetUp() override
    {
        parser_ = xml_parser_create(0);
        ASSERT_NE(parser_, nullptr);
        tree_ = xml_parser_load_buffer(parser_, kTree, strlen(kTree));
        ASSERT_NE(tree_, nullptr) << xml_parser_error_string(parser_);
        root_ = xml_tree_root(tree_);
    }
    void TearDown() override
    {
        xml_tree_destroy(tree_);
        xml_parser_destroy(parser_);
    }
    // Folds the three lookup outcomes into one string, so that an element without text ("<empty>")
    // and a missing element ("<absent>") can be told apart in a table of expected values.
    std::string text(const char *id) const
    {
        xml_element *e = configtree_find(root_, id, '.');
        const char *c = e ? xml_element_contents(e) : nullptr;
        return e ? (c ? c : "<empty>") : "<absent>";
    }
    // The written buffer belongs to the caller and is released with free once it has been copied
    // into the string.
    std::string dump() const
    {
        char *buf = xml_element_write_buffer(root_, nullptr);
        std::string s = buf ? buf : "";
        free(buf);
        return s;
    }
    xml_parser *parser_ = nullptr;
    xml_tree *tree_ = nullptr;
    xml_element *root_ = nullptr;
};

TEST_F(ConfigTree, FindResolvesWholeComponentsOnly)
{
    const std::pair<const char *, const char *> cases[] = {
        {"config.ports.port1.speed", "9600"},
        {"config.ports.port12.speed", "115200"},
        {"config.ports.total", "2"},
        {"config.users.user1.username", "first"},  // duplicates: the first one
        {"config.system", "<empty>"},
        {"config.ports.port", "<absent>"},          // a prefix of a name is not the name
        {"config.ports.port1.speed.x", "<absent>"},
        {"config.ports.port1.spee", "<absent>"},
        {"other.ports.total", "<absent>"},          // first component must be the root
        {"ports.total", "<absent>"},
        {"config..ports", "<absent>"},
        {".config.ports", "<absent>"},
        {"config.ports.", "<absent>"},
        {"", "<absent>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(c.first), c.second) << c.first;
    // An id of one component names the starting element itself. A null id or a null root gives
    // null.
    EXPECT_EQ(configtree_find(root_, "config", '.'), root_);
    EXPECT_EQ(configtree_find(root_, nullptr, '.'), nullptr);
    EXPECT_EQ(configtree_find(nullptr, "config", '.'), nullptr);
}

TEST_F(ConfigTree, SeparatorIsAParameter)
{
    xml_element *e = configtree_find(root_, "config/ports/port1/label", '/');
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(xml_element_contents(e), "router");
    // With '/' as separator the dotted text is one long component, which does not equal the root's
    // name.
    EXPECT_EQ(configtree_find(root_, "config.ports.port1.label", '/'), nullptr);

    // 0 cannot separate anything inside a C string.
    char buf[64];
    EXPECT_EQ(configtree_find(root_, "config", '\0'), nullptr);
    EXPECT_EQ(configtree_make(root_, "config", '\0'), nullptr);
    EXPECT_EQ(configtree_delete(root_, "config", '\0'), -1);
    EXPECT_EQ(configtree_id_of(root_, '\0', buf, sizeof buf), -1);
}

TEST_F(ConfigTree, MakeCreatesOnlyWhatIsMissing)
{
    xml_element *existing = configtree_find(root_, "config.ports.port1", '.');
    xml_element *made = configtree_make(root_, "config.ports.port1.power.outlet2.status", '.');
    ASSERT_NE(made, nullptr);
    // Three steps up from status lead through outlet2 and power to port1, so the new elements hang
    // below the port1 that was already there and not below a second one.
    EXPECT_EQ(xml_element_parent(xml_element_parent(xml_element_parent(made))), existing);
    // Making an id that exists returns the same element, so a repeated call adds no duplicate.
    EXPECT_EQ(configtree_make(root_, "config.ports.port1.power.outlet2.status", '.'), made);
    EXPECT_EQ(configtree_find(root_, "config.ports.port1.power.outlet2.status", '.'), made);
    EXPECT_EQ(xml_element_count(existing), 3u);  // speed, label, power
    EXPECT_EQ(configtree_make(root_, "config", '.'), root_);
}

TEST_F(ConfigTree, MakeRefusesBadIdsWithoutTouchingTheTree)
{
    // Taken once, before any attempt, and compared after each refusal. For "config.new.sub\n" the
    // component new is acceptable and missing, so an unchanged dump shows that it was not created
    // before the bad last component was refused.
    const std::string before = dump();
    const char *bad[] = {
        "other.x",                  // not under this root
        "config..x",
        "config.x.",
        "config.a b",               // would not survive a save and reload
        "config.x.<evil>",
        "config.x\"y",
        "config.x&y",
        "config.x.1st",
        "config.x.-a",
        "config.new.sub\n",
        "",
    };
    for (const char *id : bad) {
        EXPECT_EQ(configtree_make(root_, id, '.'), nullptr) << id;
        EXPECT_EQ(dump(), before) << id;
    }
    // The root counts as the first level, so the loop adds XML_MAX_DEPTH - 1 components and the id
    // has exactly XML_MAX_DEPTH of them. One more is refused.
    std::string deepest = "config";
    for (unsigned i = 1; i < XML_MAX_DEPTH; i++)
        deepest += ".d";
    EXPECT_EQ(configtree_make(root_, (deepest + ".d").c_str(), '.'), nullptr);  // would not load again
    EXPECT_EQ(dump(), before);
    // The accepted ids come last because they change the tree, after which it would no longer
    // match the earlier dump.
    EXPECT_NE(configtree_make(root_, deepest.c_str(), '.'), nullptr);
    EXPECT_NE(configtree_make(root_, "config.a_b.c-d.port2:x.e9", '.'), nullptr);
}

TEST_F(ConfigTree, DeleteRemovesTheSubtreeAndNothingElse)
{
    ASSERT_EQ(configtree_delete(root_, "config.ports.port1", '.'), 0);
    EXPECT_EQ(text("config.ports.port1.speed"), "<absent>");
    EXPECT_EQ(text("config.ports.port12.speed"), "115200");
    // Deletion does not renumber siblings or adjust the total; it stays 2 although one port is
    // gone.
    EXPECT_EQ(text("config.ports.total"), "2");

    // The three refusals are an element already removed, the root, and an id with an empty
    // component.
    EXPECT_EQ(configtree_delete(root_, "config.ports.port1", '.'), -1);
    EXPECT_EQ(configtree_delete(root_, "config", '.'), -1);
    EXPECT_EQ(configtree_delete(root_, "config..ports", '.'), -1);
    EXPECT_EQ(text("config.system"), "<empty>");
}

TEST_F(ConfigTree, IdOfRoundTripsAndRespectsTheBuffer)
{
    xml_element *speed = configtree_find(root_, "config.ports.port12.speed", '.');
    ASSERT_NE(speed, nullptr);
    const char expected[] = "config.ports.port12.speed";
    char buf[64];
    EXPECT_EQ(configtree_id_of(speed, '.', buf, sizeof buf), (int)strlen(expected));
    EXPECT_STREQ(buf, expected);
    // The result is the length without the terminating NUL, but the buffer must hold that too. The
    // id has 25 characters, so 26 bytes suffice and 25 give -1.
    EXPECT_EQ(configtree_id_of(speed, '.', buf, sizeof expected), (int)strlen(expected));
    EXPECT_EQ(configtree_id_of(speed, '.', buf, sizeof expected - 1), -1);
    EXPECT_EQ(configtree_id_of(root_, '/', buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "config");
    EXPECT_EQ(configtree_id_of(speed, '/', buf, sizeof buf), (int)strlen(expected));
    EXPECT_STREQ(buf, "config/ports/port12/speed");
}

TEST_F(ConfigTree, WalkVisitsParentsBeforeChildrenInDocumentOrder)
{
    std::vector<std::string> ids;
    // The lambdas capture nothing so that they convert to plain function pointers; their state
    // travels through ctx. Returning 0 lets the walk go on.
    auto collect = [](void *ctx, const char *id, const xml_element *) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(id);
        return 0;
    };
    // The walk starts at ports, yet the ids begin with config: they are built from the root and
    // not from the starting element.
    ASSERT_EQ(configtree_walk(configtree_find(root_, "config.ports", '.'), '.', collect, &ids), 0);
    const std::vector<std::string> expected = {
        "config.ports",           "config.ports.total",        "config.ports.port1",
        "config.ports.port1.speed", "config.ports.port1.label", "config.ports.port12",
        "config.ports.port12.speed",
    };
    EXPECT_EQ(ids, expected);

    // Every visited id finds the element it was given with (no duplicates here).
    auto check = [](void *ctx, const char *id, const xml_element *e) {
        // The first mismatch returns 1, which ends the walk and becomes its result, so 0 means
        // that all the visited ids matched.
        return configtree_find(static_cast<xml_element *>(ctx), id, '.') == e ? 0 : 1;
    };
    EXPECT_EQ(configtree_walk(configtree_find(root_, "config.ports", '.'), '.', check, root_), 0);

    int seen = 0;
    auto stop = [](void *ctx, const char *, const xml_element *) {
        return ++*static_cast<int *>(ctx) == 3 ? 7 : 0;
    };
    // The third visit returns 7. The walk passes that value back unchanged and makes no further
    // call, which leaves seen at 3.
    EXPECT_EQ(configtree_walk(root_, '.', stop, &seen), 7);
    EXPECT_EQ(seen, 3);
}

} // namespace
