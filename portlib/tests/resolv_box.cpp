// Resolver against the box's hosts file and a DNS responder on 127.0.0.1.
// Run inside the box by resolv_box.sh, which starts the responder with:
//   one.test 10.0.0.1, two.test 10.0.0.2, slow.test 10.0.0.3 (answered after 400 ms)
// and passes its query log in DNS_QUERY_LOG.
#include "resolv_recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns the whole log as it stands now. Tests record its length before a lookup and look only at
// what was added after it.
std::string query_log()
{
    const char *path = getenv("DNS_QUERY_LOG");
    EXPECT_NE(path, nullptr) << "run through resolv_box.sh";
    std::ifstream in(path ? path : "/nonexistent");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class BoxResolver : public ResolverFixture {
protected:
    // Run the loop until pred holds or ms have passed.
    void run(const std::function<bool()> &pred, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            // Dispatch would otherwise block until some event fires. Leaving after 20 ms lets the
            // condition and the deadline be checked again, so a wait can overrun by about one
            // tick.
            timeval tick = {0, 20000};
            event_base_loopexit(base, &tick);
            event_base_dispatch(base);
        }
    }
    void run_for(int ms)
    {
        // The condition is never true, so the full time passes while callbacks still run.
        run([] { return false; }, ms);
    }
    size_t answered(const std::string &name) { return answers_for(name).size(); }
};

TEST_F(BoxResolver, NamesFromDnsAndTheHostsFile)
{
    struct {
        const char *name;
        const char *addr;  // "0.0.0.0": not resolved
        bool via_dns;
    } cases[] = {
        {"one.test", "10.0.0.1", true},
        {"nosuch.test", "0.0.0.0", true},
        {"localhost", "127.0.0.1", false},
        {"fromhosts.test", "10.20.30.40", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing across cases and tests, so this offset separates this lookup's
        // queries from earlier ones.
        size_t log_before = query_log().size();
        ASSERT_NE(start(c.name), nullptr);
        // Even a name that needs no network must not be answered before the loop runs.
        EXPECT_EQ(answered(c.name), 0u);
        run([&] { return answered(c.name) > 0; }, 10000);
        ASSERT_EQ(answered(c.name), 1u);
        EXPECT_EQ(answers_for(c.name)[0], ip(c.addr));
        std::string queries = query_log().substr(log_before);
        if (c.via_dns)
            EXPECT_NE(queries.find(std::string(c.name) + " 1\n"), std::string::npos) << queries;
        else
            EXPECT_EQ(queries, "");
    }
    // Gives a second, unwanted callback time to arrive; each name must still have exactly one
    // answer.
    run_for(100);
    for (const auto &c : cases)
        EXPECT_EQ(answered(c.name), 1u) << c.name;
    EXPECT_FALSE(answered_inside_start);
}

TEST_F(BoxResolver, LiteralMakesNoDnsTraffic)
{
    size_t log_before = query_log().size();
    start("192.0.2.7");
    EXPECT_EQ(answered("192.0.2.7"), 0u);
    // A single pass that does not wait is enough, since an address literal needs no reply from
    // outside.
    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    ASSERT_EQ(answered("192.0.2.7"), 1u);
    EXPECT_EQ(answers_for("192.0.2.7")[0], ip("192.0.2.7"));
    // Leaves time for a stray query to reach the log before its size is compared.
    run_for(100);
    EXPECT_EQ(query_log().size(), log_before);
}

TEST_F(BoxResolver, TwoLookupsAtOnce)
{
    // The slow name goes first, so its lookup is still pending while the two others are answered.
    // Comparing whole vectors also rejects duplicate answers.
    start("slow.test");
    start("one.test");
    start("two.test");
    run([&] { return answered("one.test") && answered("two.test") && answered("slow.test"); }, 10000);
    run_for(100);
    EXPECT_EQ(answers_for("one.test"), std::vector<uint32_t>{ip("10.0.0.1")});
    EXPECT_EQ(answers_for("two.test"), std::vector<uint32_t>{ip("10.0.0.2")});
    EXPECT_EQ(answers_for("slow.test"), std::vector<uint32_t>{ip("10.0.0.3")});
}

TEST_F(BoxResolver, CancelledLookupNeverCallsBack)
{
    resolv_lookup *slow = start("slow.test");
    resolv_lookup *local = start("localhost");  // answered before the loop runs
    start("one.test");
    // Covers both states of a lookup: slow.test still waits for its reply, while localhost has a
    // result that is not yet delivered.
    resolv_cancel(slow);
    resolv_cancel(local);
    run_for(1000);  // well past the slow answer
    EXPECT_EQ(answered("slow.test"), 0u);
    EXPECT_EQ(answered("localhost"), 0u);
    // Cancelling the other two must not disturb a lookup that shares the resolver with them.
    EXPECT_EQ(answered("one.test"), 1u);
    EXPECT_NE(query_log().find("slow.test 1\n"), std::string::npos);
}

// c-ares opens its sockets close-on-exec; children of the daemons must not inherit them.
TEST_F(BoxResolver, ResolverSocketsAreCloseOnExec)
{
    start("slow.test");
    // Long enough for the query to be sent, yet well below the 400 ms delay, so the lookup's
    // socket is still open.
    run_for(50);
    int sockets = 0;
    DIR *d = opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        char link[64] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        // Socket descriptors read as links beginning with "socket:". Other descriptors, and the
        // two dot entries that are not links, are skipped.
        if (readlink(path.c_str(), link, sizeof link - 1) <= 0 || strncmp(link, "socket:", 7) != 0)
            continue;
        int fd = atoi(e->d_name);
        sockets++;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    closedir(d);
    // Without this count the test would pass even if the scan had met no socket at all.
    EXPECT_GT(sockets, 0) << "no lookup socket open while the answer is awaited";
}

TEST_F(BoxResolver, ShutdownWithALookupInFlight)
{
    start("slow.test");
    run_for(50);
    // The fixture's teardown calls this again, so a repeated shutdown has to be accepted.
    resolv_shutdown();
    // Together with the first 50 ms this passes the 400 ms reply time, so a late answer would have
    // shown up.
    run_for(600);
    EXPECT_EQ(answered("slow.test"), 0u);
}

} // namespace
