// Tail-queue macros: order, removal anywhere, reverse walk, concatenation.
#include <event2/event_struct.h>
#include <portlib/queue.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The links live inside the element, so the list allocates nothing and each element must outlive
// its membership.
struct item {
    int v;
    TAILQ_ENTRY(item) link;
};
// The head type needs a name because the reverse-walk and last-element macros take it as an
// argument.
TAILQ_HEAD(item_list, item);

std::vector<int> forward(item_list *h)
{
    std::vector<int> out;
    item *it;
    TAILQ_FOREACH(it, h, link) out.push_back(it->v);
    return out;
}

// Follows the back pointers, which forward() never reads. Comparing both walks catches an insert
// or removal that repaired only one direction.
std::vector<int> backward(item_list *h)
{
    std::vector<int> out;
    item *it;
    TAILQ_FOREACH_REVERSE(it, h, item_list, link) out.push_back(it->v);
    return out;
}

TEST(Queue, InsertRemoveAndWalkBothWays)
{
    item_list h = TAILQ_HEAD_INITIALIZER(h);
    item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}}, e{5, {}};
    EXPECT_TRUE(TAILQ_EMPTY(&h));
    EXPECT_EQ(TAILQ_LAST(&h, item_list), nullptr);

    TAILQ_INSERT_TAIL(&h, &b, link);
    TAILQ_INSERT_HEAD(&h, &a, link);
    TAILQ_INSERT_TAIL(&h, &d, link);
    TAILQ_INSERT_AFTER(&h, &b, &c, link);
    TAILQ_INSERT_AFTER(&h, &d, &e, link); // after the last: becomes the tail
    EXPECT_EQ(forward(&h), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(backward(&h), (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_EQ(TAILQ_LAST(&h, item_list), &e);
    // The head has no predecessor, and the macro reports that as null.
    EXPECT_EQ(TAILQ_PREV(&a, item_list, link), nullptr);

    TAILQ_REMOVE(&h, &e, link); // tail
    TAILQ_REMOVE(&h, &a, link); // head
    // c's own link fields are free for reuse from here on, which the replacement below relies on.
    TAILQ_REMOVE(&h, &c, link); // middle
    EXPECT_EQ(forward(&h), (std::vector<int>{2, 4}));
    EXPECT_EQ(backward(&h), (std::vector<int>{4, 2}));

    TAILQ_INSERT_BEFORE(&b, &a, link); // before the head: becomes the head
    TAILQ_INSERT_TAIL(&h, &e, link);   // tail pointer still right after removals
    EXPECT_EQ(forward(&h), (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(TAILQ_FIRST(&h), &a);

    // e is the tail, so the head's tail pointer must move to c along with the neighbour's link: 1,
    // 2, 4, 5 becomes 1, 2, 4, 3.
    TAILQ_REPLACE(&h, &e, &c, link);
    EXPECT_EQ(forward(&h), (std::vector<int>{1, 2, 4, 3}));
    EXPECT_EQ(TAILQ_LAST(&h, item_list), &c);
}

TEST(Queue, SafeWalkMayRemoveEveryElement)
{
    item_list h;
    TAILQ_INIT(&h);
    item items[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    for (auto &i : items) TAILQ_INSERT_TAIL(&h, &i, link);
    item *it, *tmp;
    // The successor is saved in tmp before the body runs, so removing the current element does not
    // break the walk. Values 0 and 2 go, 1 and 3 stay.
    TAILQ_FOREACH_SAFE(it, &h, link, tmp) {
        if (it->v % 2 == 0) TAILQ_REMOVE(&h, it, link);
    }
    EXPECT_EQ(forward(&h), (std::vector<int>{1, 3}));
    TAILQ_FOREACH_SAFE(it, &h, link, tmp) TAILQ_REMOVE(&h, it, link);
    EXPECT_TRUE(TAILQ_EMPTY(&h));
    // An insert at the tail works only if removing the last element set the tail pointer back to
    // the head.
    TAILQ_INSERT_TAIL(&h, &items[2], link);
    EXPECT_EQ(forward(&h), (std::vector<int>{2}));
}

TEST(Queue, ConcatAndSwap)
{
    item_list h1, h2;
    TAILQ_INIT(&h1);
    TAILQ_INIT(&h2);
    item a{1, {}}, b{2, {}}, c{3, {}};
    // Joining two empty lists must leave the first one empty and usable for the inserts that
    // follow.
    TAILQ_CONCAT(&h1, &h2, link); // both empty
    EXPECT_TRUE(TAILQ_EMPTY(&h1));
    TAILQ_INSERT_TAIL(&h1, &a, link);
    TAILQ_INSERT_TAIL(&h2, &b, link);
    TAILQ_INSERT_TAIL(&h2, &c, link);
    // Elements are relinked, not copied: b and c now belong to h1, and h2 is reset to empty.
    TAILQ_CONCAT(&h1, &h2, link);
    EXPECT_EQ(forward(&h1), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(backward(&h1), (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(TAILQ_EMPTY(&h2));

    // One side is empty here, so the swap has to handle a list with no first element to repoint.
    TAILQ_SWAP(&h1, &h2, item, link);
    EXPECT_TRUE(TAILQ_EMPTY(&h1));
    EXPECT_EQ(forward(&h2), (std::vector<int>{1, 2, 3}));
    TAILQ_REMOVE(&h2, &a, link); // head's back-pointer was moved to h2
    EXPECT_EQ(forward(&h2), (std::vector<int>{2, 3}));
    TAILQ_INSERT_TAIL(&h1, &a, link); // h1's tail pointer was reset
    EXPECT_EQ(forward(&h1), (std::vector<int>{1}));
}

} // namespace
