/*
 * Checks the string, array and XML helpers mostly through tables of input and expected result.
 * Heap strings are freed as they are compared, which take() does for strrepl(), while the list
 * test follows one growing string through success and refusal. The last test pins down what
 * callers get from functions that only report ENOSYS.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "internal.h"

namespace {

// Takes ownership of S. A null becomes the text "<null>", so an unexpected failure shows up as a
// mismatch instead of a crash.
std::string take(char *s)
{
    std::string copy = s ? s : "<null>";
    free(s);
    return copy;
}

TEST(Strings, ReplaceEveryOccurrenceOnce)
{
    // The row that replaces "%V%" with itself would never finish if the search went back over
    // inserted text. An empty text is valid and gives an empty string, while an empty search
    // string or a null text gives null.
    struct {
        const char *text, *from, *to, *expected;
    } cases[] = {
        {"%NAME% is %NAME%", "%NAME%", "bob", "bob is bob"},
        {"aaa", "a", "aa", "aaaaaa"},        // inserted text is not searched again
        {"abc", "x", "y", "abc"},
        {"abc", "abc", "", ""},
        {"", "a", "b", ""},
        {"%V%%V%", "%V%", "%V%", "%V%%V%"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(strrepl(c.text, c.from, c.to)), c.expected) << c.text;
    EXPECT_EQ(strrepl("abc", "", "x"), nullptr);
    EXPECT_EQ(strrepl(nullptr, "a", "x"), nullptr);
}

TEST(Strings, AppendBuildsASeparatedList)
{
    char *list = nullptr;
    for (const char *word : {"one", "two", "three"}) {
        // A null separator for the first word keeps the list from starting with a space. The
        // result goes into a second variable because a refusal returns null and leaves the old
        // list to be freed.
        char *grown = strappend(list, word, list ? " " : nullptr);
        ASSERT_NE(grown, nullptr);
        list = grown;
    }
    EXPECT_STREQ(list, "one two three");
    char *same = strappend(list, nullptr, " ");  // refused: the list stays the caller's
    EXPECT_EQ(same, nullptr);
    EXPECT_STREQ(list, "one two three");
    // An empty word is not a refusal: the separator is still added, hence the trailing comma.
    list = strappend(list, "", ",");
    EXPECT_STREQ(list, "one two three,");
    free(list);

    char lower[] = "DCD-Signal";
    EXPECT_STREQ(strtolower(lower), "dcd-signal");
}

TEST(Strings, StoreArrays)
{
    struct {
        const char *text;
        int rc;
        std::vector<std::string> items;
    } cases[] = {
        {"[100:5,160:7,220:9]", 0, {"100:5", "160:7", "220:9"}},
        {"  [ 1:2 , 3:4 ]  ", 0, {"1:2", "3:4"}},
        {"[]", 0, {}},
        {"[ ]", 0, {}},
        {"[1:2]", 0, {"1:2"}},
        {"1:2,3:4", -1, {}},
        {"[1:2,,3:4]", -1, {}},
        {"[1:2,]", -1, {}},
        {"[1:2", -1, {}},
        {"x[1:2]", -1, {}},
        {"[1:2]x", -1, {}},
        {"[[1:2]]", -1, {}},
        {"", -1, {}},
    };
    for (const auto &c : cases) {
        char **items = nullptr;
        // Starts at 99 so that "[]" passes only if the parser really stores 0.
        size_t count = 99;
        ASSERT_EQ(tallyd_array_parse(c.text, &items, &count), c.rc) << c.text;
        if (c.rc != 0)
            continue;
        std::vector<std::string> got(items, items + count);
        EXPECT_EQ(got, c.items) << c.text;
        // The array ends in a null entry beyond COUNT, even when it has no items.
        EXPECT_EQ(items[count], nullptr);
        tallyd_array_free(items, count);
    }
}

TEST(XmlHelpers, AddIntPairAndGetString)
{
    xml_tree *tree = xml_tree_create();
    xml_element *root = xml_tree_set_root(tree, "check");
    ASSERT_NE(xml_element_add_int(root, "number", -12), nullptr);
    ASSERT_NE(xml_element_add_pair(root, "host", "node7"), nullptr);
    // A null text still creates the element, so reading it gives "", whereas a name that does not
    // exist gives null.
    ASSERT_NE(xml_element_add_pair(root, "exec", nullptr), nullptr);
    xml_element_set_attribute(root, "host", "from-attribute");

    EXPECT_STREQ(xml_get_string(root, "number"), "-12");
    EXPECT_STREQ(xml_get_string(root, "host"), "from-attribute");  // the attribute comes first
    EXPECT_STREQ(xml_get_string(root, "exec"), "");
    EXPECT_EQ(xml_get_string(root, "description"), nullptr);
    xml_tree_destroy(tree);
}

TEST(Pending, FamiliesNotBuiltYetSayENOSYS)
{
    errno = 0;
    EXPECT_EQ(pvctl_open(), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    // The return value 0 alone would look like an ordinary "no"; errno tells the two apart.
    EXPECT_EQ(get_auth_success(), 0);  // never authenticated
    EXPECT_EQ(errno, ENOSYS);
}

} // namespace
