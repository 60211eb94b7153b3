// Resolver answers that need no DNS server: literals, early answers, cancel.
#include <portlib/resolv.h>

#include <event2/event.h>
#include <event2/event_compat.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>

#include <string>
#include <vector>

namespace {

struct answer {
    std::string who;
    uint32_t addr;
};

struct recorder {
    std::vector<answer> answers;
    bool inside_start = false;
    bool answered_inside_start = false;
};

struct asker {
    recorder *rec;
    std::string who;
};

void on_answer(void *arg, uint32_t addr)
{
    auto *a = static_cast<asker *>(arg);
    if (a->rec->inside_start)
        a->rec->answered_inside_start = true;
    a->rec->answers.push_back({a->who, addr});
}

uint32_t ip(const char *text)
{
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
    return a.s_addr;
}

class Resolver : public ::testing::Test {
protected:
    event_base *base = nullptr;
    recorder rec;

    void SetUp() override
    {
        base = event_init();
        ASSERT_NE(base, nullptr);
        ASSERT_EQ(resolv_init(), 0);
    }
    void TearDown() override
    {
        resolv_shutdown();
        event_base_free(base);
    }
    resolv_lookup *start(const char *name, asker *a)
    {
        rec.inside_start = true;
        resolv_lookup *l = resolv_start(name, on_answer, a);
        rec.inside_start = false;
        return l;
    }
    void turn() { event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK); }
};

TEST_F(Resolver, LiteralsAnswerOnTheNextTurn)
{
    asker a{&rec, "a"}, b{&rec, "b"};
    ASSERT_NE(start("192.0.2.7", &a), nullptr);
    ASSERT_NE(start("10.0.0.255", &b), nullptr);
    EXPECT_TRUE(rec.answers.empty());
    turn();
    ASSERT_EQ(rec.answers.size(), 2u);
    EXPECT_EQ(rec.answers[0].who, "a");
    EXPECT_EQ(rec.answers[0].addr, ip("192.0.2.7"));
    EXPECT_EQ(rec.answers[1].who, "b");
    EXPECT_EQ(rec.answers[1].addr, ip("10.0.0.255"));
    for (int i = 0; i < 3; i++)
        turn();
    EXPECT_EQ(rec.answers.size(), 2u);  // each exactly once
    EXPECT_FALSE(rec.answered_inside_start);
}

TEST_F(Resolver, CancelledLiteralNeverCallsBack)
{
    asker a{&rec, "a"}, b{&rec, "b"};
    resolv_lookup *la = start("192.0.2.1", &a);
    ASSERT_NE(start("192.0.2.2", &b), nullptr);
    resolv_cancel(la);
    resolv_cancel(la);  // no longer pending: ignored
    resolv_cancel(nullptr);
    turn();
    ASSERT_EQ(rec.answers.size(), 1u);
    EXPECT_EQ(rec.answers[0].who, "b");
}

TEST_F(Resolver, ImmediateAnswersWaitForTheLoop)
{
    // A malformed name fails before the lookup call returns; the failure still
    // comes through the loop.
    asker a{&rec, "bad"};
    ASSERT_NE(start("a..b", &a), nullptr);
    EXPECT_TRUE(rec.answers.empty());
    turn();
    ASSERT_EQ(rec.answers.size(), 1u);
    EXPECT_EQ(rec.answers[0].addr, 0u);
    EXPECT_FALSE(rec.answered_inside_start);
}

TEST_F(Resolver, CancelledEarlyAnswerNeverCallsBack)
{
    asker a{&rec, "bad"};
    resolv_lookup *l = start("a..b", &a);
    ASSERT_NE(l, nullptr);
    resolv_cancel(l);
    turn();
    EXPECT_TRUE(rec.answers.empty());
}

TEST_F(Resolver, ShutdownDropsPendingLookups)
{
    asker a{&rec, "a"};
    ASSERT_NE(start("192.0.2.9", &a), nullptr);
    resolv_shutdown();
    errno = 0;
    EXPECT_EQ(resolv_start("192.0.2.9", on_answer, &a), nullptr);
    EXPECT_EQ(errno, EINVAL);
    turn();
    EXPECT_TRUE(rec.answers.empty());
    // Set up again, it works as before.
    ASSERT_EQ(resolv_init(), 0);
    ASSERT_NE(start("192.0.2.9", &a), nullptr);
    ASSERT_EQ(resolv_init(), 0);  // a second init drops what was pending
    turn();
    EXPECT_TRUE(rec.answers.empty());
    EXPECT_EQ(resolv_start(nullptr, on_answer, &a), nullptr);
}

TEST(ResolverNoLoop, InitNeedsAnEventBase)
{
    errno = 0;
    EXPECT_EQ(resolv_init(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(resolv_start("192.0.2.7", on_answer, nullptr), nullptr);
}

} // namespace
