// Resolver answers that need no DNS server: literals, early answers, cancel.
#include "resolv_recorder.h"

#include <errno.h>
#include <stdlib.h>

namespace {

using Resolver = ResolverFixture;

TEST_F(Resolver, LiteralsAnswerOnTheNextTurn)
{
    ASSERT_NE(start("192.0.2.7"), nullptr);
    ASSERT_NE(start("10.0.0.255"), nullptr);
    EXPECT_TRUE(answers.empty());
    turn();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].first, "192.0.2.7");
    EXPECT_EQ(answers[0].second, ip("192.0.2.7"));
    EXPECT_EQ(answers[1].first, "10.0.0.255");
    EXPECT_EQ(answers[1].second, ip("10.0.0.255"));
    for (int i = 0; i < 3; i++)
        turn();
    EXPECT_EQ(answers.size(), 2u);  // each exactly once
    EXPECT_FALSE(answered_inside_start);
}

TEST_F(Resolver, CancelledLiteralNeverCallsBack)
{
    resolv_lookup *first = start("192.0.2.1");
    ASSERT_NE(start("192.0.2.2"), nullptr);
    resolv_cancel(first);
    resolv_cancel(first);  // no longer pending: ignored
    resolv_cancel(nullptr);
    turn();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, "192.0.2.2");
}

TEST_F(Resolver, ImmediateAnswersWaitForTheLoop)
{
    // A malformed name fails before the lookup call returns; the failure still
    // comes through the loop.
    ASSERT_NE(start("a..b"), nullptr);
    EXPECT_TRUE(answers.empty());
    turn();
    EXPECT_EQ(answers_for("a..b"), std::vector<uint32_t>{0});
    EXPECT_FALSE(answered_inside_start);
}

TEST_F(Resolver, CancelledEarlyAnswerNeverCallsBack)
{
    resolv_lookup *l = start("a..b");
    ASSERT_NE(l, nullptr);
    resolv_cancel(l);
    turn();
    EXPECT_TRUE(answers.empty());
}

TEST_F(Resolver, ShutdownDropsPendingLookups)
{
    ASSERT_NE(start("192.0.2.9"), nullptr);
    resolv_shutdown();
    errno = 0;
    EXPECT_EQ(start("192.0.2.9"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    turn();
    EXPECT_TRUE(answers.empty());
    // Set up again, it works as before.
    ASSERT_EQ(resolv_init(), 0);
    ASSERT_NE(start("192.0.2.9"), nullptr);
    ASSERT_EQ(resolv_init(), 0);  // a second init drops what was pending
    turn();
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(resolv_start(nullptr, nullptr, nullptr), nullptr);
}

TEST(ResolverNoLoop, InitNeedsAnEventBase)
{
    errno = 0;
    EXPECT_EQ(resolv_init(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(resolv_start("192.0.2.7", nullptr, nullptr), nullptr);
}

// The event library's allocations, refused on demand.
bool refuse_event_memory = false;
void *event_malloc(size_t n) { return refuse_event_memory ? nullptr : malloc(n); }
void *event_realloc(void *p, size_t n) { return refuse_event_memory ? nullptr : realloc(p, n); }
void event_release(void *p) { free(p); }

TEST(ResolverNoMemory, InitFailsWhenTheLoopCannotMakeItsTimer)
{
    event_set_mem_functions(event_malloc, event_realloc, event_release);
    event_base *base = event_init();
    ASSERT_NE(base, nullptr);
    refuse_event_memory = true;
    errno = 0;
    int rc = resolv_init();
    int err = errno;
    refuse_event_memory = false;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ENOMEM);
    errno = 0;
    EXPECT_EQ(resolv_start("192.0.2.7", nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Nothing was left half set up: the next init works.
    ASSERT_EQ(resolv_init(), 0);
    resolv_shutdown();
    event_base_free(base);
}

} // namespace
