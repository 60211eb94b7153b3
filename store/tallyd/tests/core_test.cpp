// In-process tests of the store core, for what the real daemon cannot be driven
// into from outside: running out of descriptors while accepting.
#include "tallyd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

int count_conns(struct tallyd_store *store)
{
    int n = 0;
    struct tallyd_connection *c;
    TAILQ_FOREACH(c, &store->conns, link)
    n++;
    return n;
}

TEST(Accept, OutOfDescriptorsPausesInsteadOfSpinning)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/tallyd-core-XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    std::string path = tmpl + "/sock";

    struct event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    struct tallyd_store *store = tallyd_store_create(base);
    ASSERT_NE(store, nullptr);
    store->accept_backoff_ms = 50;
    int lfd = tallyd_open_socket(path.c_str());
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(tallyd_listen(store, lfd), 0);

    struct sockaddr_un sa;
    ASSERT_EQ(tallyd_sockaddr(path.c_str(), &sa), 0);
    int cfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(cfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);

    // No descriptor left for accept: the lowest free one is the limit.
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_EQ(store->accept_paused, 1);
    EXPECT_EQ(event_pending(&store->accept_ev, EV_READ, nullptr), 0);
    EXPECT_NE(event_pending(&store->backoff_ev, EV_TIMEOUT, nullptr), 0);
    EXPECT_EQ(count_conns(store), 0);
    // While paused, the loop has nothing to do: it does not run the accept again.
    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_EQ(store->accept_paused, 1);

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int i = 0; i < 100 && count_conns(store) == 0; i++)
        event_base_loop(base, EVLOOP_ONCE);
    EXPECT_EQ(store->accept_paused, 0);
    EXPECT_EQ(count_conns(store), 1);
    EXPECT_NE(event_pending(&store->accept_ev, EV_READ, nullptr), 0);

    close(cfd);
    tallyd_store_destroy(store);
    event_base_free(base);
    unlink(path.c_str());
    rmdir(tmpl.c_str());
}

}  // namespace
