// In-process tests of the store core, for what the real daemon cannot be driven
// into from outside: running out of descriptors while accepting.
#include "tallyd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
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

// Whoever finds the socket at its name can connect at once, before the store
// serves it (the connection waits in the backlog); a socket replaced at the
// name is taken over, and no temporary name is left behind.
TEST(Socket, FoundOnlyOnceItListens)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/tallyd-sock-XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    std::string path = tmpl + "/sock";
    struct sockaddr_un sa;
    ASSERT_EQ(tallyd_sockaddr(path.c_str(), &sa), 0);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "fresh name" : "over an old socket");
        int lfd = tallyd_open_socket(path.c_str());
        ASSERT_GE(lfd, 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0777u);
        int cfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(cfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
        close(cfd);
        close(lfd);
    }
    EXPECT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(rmdir(tmpl.c_str()), 0) << "something besides the socket was left";
}

}  // namespace

namespace {

// The key index against the entry list after many stores, replacements and prefix
// deletions: every listed entry is found under its key, each key is listed once,
// and the count agrees.
void check_index(struct tallyd_store *store, const std::set<std::string> &want)
{
    std::set<std::string> seen;
    struct tallyd_stored *s;
    TAILQ_FOREACH(s, &store->entries, link)
    {
        const char *key = tallyd_stored_key(s);
        ASSERT_TRUE(seen.insert(key).second) << "listed twice: " << key;
        ASSERT_EQ(tallyd_find_entry(store, key, s->key_len), s) << key;
    }
    EXPECT_EQ(seen, want);
    EXPECT_EQ(store->nentries, want.size());
    EXPECT_EQ(tallyd_find_entry(store, "absent", 6), nullptr);
}

TEST(Index, StaysExactThroughReplacementsAndPrefixDeletes)
{
    struct tallyd_store *store = tallyd_store_create(nullptr);
    ASSERT_NE(store, nullptr);
    std::set<std::string> want;
    auto key = [](int i) { return "config.ports.port" + std::to_string(i % 97) + ".k" + std::to_string(i); };
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 5000; i++) {
            std::string k = key((i * 7919 + round) % 6000);
            ASSERT_EQ(tallyd_set_entry(store, k.data(), k.size(), round, "t", 1), 0);
            want.insert(k);
        }
        check_index(store, want);
        // Deleting a spread of prefixes empties slots all over the index.
        for (int port = round; port < 97; port += 3) {
            std::string prefix = "config.ports.port" + std::to_string(port) + ".";
            ASSERT_EQ(tallyd_delete_prefix(store, prefix.data(), prefix.size()), 0);
            for (auto it = want.begin(); it != want.end();)
                it = it->rfind(prefix, 0) == 0 ? want.erase(it) : std::next(it);
        }
        check_index(store, want);
    }
    // Newest first: the last store of a key is at the head.
    ASSERT_EQ(tallyd_set_entry(store, "config.ports.port1.k1", 21, 9, "new", 3), 0);
    EXPECT_STREQ(tallyd_stored_key(TAILQ_FIRST(&store->entries)), "config.ports.port1.k1");
    EXPECT_STREQ(tallyd_stored_text(TAILQ_FIRST(&store->entries)), "new");
    tallyd_store_destroy(store);
}

}  // namespace
