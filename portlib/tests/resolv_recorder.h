// Shared by the resolver tests: an event base with the resolver set up, and a
// recorder of every answer, in arrival order, by the name that was asked.
#pragma once

#include <portlib/resolv.h>

#include <event2/event.h>
#include <event2/event_compat.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

inline uint32_t ip(const char *text)
{
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
    return a.s_addr;
}

class ResolverFixture : public ::testing::Test {
protected:
    event_base *base = nullptr;
    std::vector<std::pair<std::string, uint32_t>> answers;  // arrival order
    bool answered_inside_start = false;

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

    // Start a lookup whose answer is recorded under NAME.
    resolv_lookup *start(const char *name)
    {
        askers.push_back({this, name});
        inside_start = true;
        resolv_lookup *l = resolv_start(name, on_answer, &askers.back());
        inside_start = false;
        return l;
    }
    // The addresses NAME was answered with, in order.
    std::vector<uint32_t> answers_for(const std::string &name) const
    {
        std::vector<uint32_t> out;
        for (const auto &a : answers)
            if (a.first == name)
                out.push_back(a.second);
        return out;
    }
    void turn() { event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK); }

private:
    struct asker {
        ResolverFixture *t;
        std::string name;
    };
    std::deque<asker> askers;  // stable addresses for the callbacks' user data
    bool inside_start = false;

    static void on_answer(void *arg, uint32_t addr)
    {
        auto *a = static_cast<asker *>(arg);
        if (a->t->inside_start)
            a->t->answered_inside_start = true;
        a->t->answers.push_back({a->name, addr});
    }
};
