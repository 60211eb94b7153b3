// Listening socket over a real event base, at paths in a private directory.
#include <portlib/listensock.h>

#include <event2/event.h>
#include <event2/event_compat.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Opens a client connection and returns its descriptor, or -1 when nobody accepts connections at
// the path. Zeroing the address and copying one byte less than sun_path holds keeps the name
// terminated; a longer path would be cut, so callers stay within 107 characters.
int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Uses lstat so that the entry at the path itself is tested, even if it were a symbolic link with
// no target.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class ListenSock : public ::testing::Test {
protected:
    event_base *base = nullptr;
    std::string dir;
    std::vector<int> accepted;

    void SetUp() override
    {
        // event_init also makes the new base the current one, which matters because
        // listensock_create is given no base.
        base = event_init();
        ASSERT_NE(base, nullptr);
        char tmpl[] = "/tmp/listensock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        for (int fd : accepted)
            close(fd);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
        event_base_free(base);
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    // Polls once and runs what is ready without waiting, so a test that expects no callback cannot
    // hang here.
    void loop_once() { event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK); }

    static void on_accept(void *arg, listensock *ls)
    {
        auto *t = static_cast<ListenSock *>(arg);
        // Takes one connection per call and drops a failed accept, so tests that expect several
        // connections turn the loop repeatedly.
        int fd = listensock_accept(ls);
        if (fd >= 0)
            t->accepted.push_back(fd);
    }
};

TEST_F(ListenSock, AcceptsConnectionsThroughTheEvent)
{
    listensock *ls = nullptr;
    std::string p = path("portwarden.cmd");
    ASSERT_EQ(listensock_create(&ls, p.c_str(), on_accept, this), 0) << strerror(errno);
    ASSERT_NE(ls, nullptr);
    int c1 = connect_to(p);
    ASSERT_GE(c1, 0);
    // The kernel completes c1's connection from the backlog alone; a pass of the loop must still
    // leave it unaccepted until the event is enabled.
    loop_once();
    EXPECT_TRUE(accepted.empty()) << "accepted before being enabled";

    ASSERT_EQ(listensock_enable(ls), 0);
    ASSERT_EQ(listensock_enable(ls), 0);  // already enabled: nothing more
    int c2 = connect_to(p);
    ASSERT_GE(c2, 0);
    // Both c1, queued before the enable, and c2 must arrive. The limit of ten passes turns a lost
    // connection into a failure instead of an endless loop.
    for (int i = 0; i < 10 && accepted.size() < 2; i++)
        loop_once();
    ASSERT_EQ(accepted.size(), 2u);

    // The accepted descriptors are close-on-exec and carry a 64 KiB send buffer.
    for (int fd : accepted) {
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        int sndbuf = 0;
        socklen_t len = sizeof sndbuf;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
        // Linux reports twice the size that was requested, so this is a lower bound and not an
        // equality.
        EXPECT_GE(sndbuf, 65536);
    }
    // The connections work both ways.
    ASSERT_EQ(write(c1, "x", 1), 1);
    char ch = 0;
    // Connections are accepted in the order they were made, so accepted[0] is the other end of c1.
    ASSERT_EQ(read(accepted[0], &ch, 1), 1);
    EXPECT_EQ(ch, 'x');

    // Nothing waiting: accepting fails without blocking.
    EXPECT_EQ(listensock_accept(ls), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    listensock_destroy(ls);
    EXPECT_FALSE(exists(p)) << "path left after destroy";
    EXPECT_EQ(connect_to(p), -1);
    close(c1);
    close(c2);
}

TEST_F(ListenSock, ReplacesAStaleSocketFile)
{
    std::string p = path("port01");
    // A socket file left behind by a process that ended without removing it.
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(old, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Closing a bound Unix socket does not unlink its path, which leaves the stale file this test
    // needs.
    close(old);
    ASSERT_TRUE(exists(p));
    // Proves the file is dead before create is asked to replace it: the path exists, yet a
    // connection is refused.
    ASSERT_EQ(connect_to(p), -1);

    listensock *ls = nullptr;
    ASSERT_EQ(listensock_create(&ls, p.c_str(), on_accept, this), 0) << strerror(errno);
    ASSERT_EQ(listensock_enable(ls), 0);
    int c = connect_to(p);
    ASSERT_GE(c, 0);
    for (int i = 0; i < 10 && accepted.empty(); i++)
        loop_once();
    EXPECT_EQ(accepted.size(), 1u);
    close(c);
    listensock_destroy(ls);
}

TEST_F(ListenSock, WithoutCallbackIsNeverEnabled)
{
    listensock *ls = nullptr;
    std::string p = path("quiet");
    ASSERT_EQ(listensock_create(&ls, p.c_str(), nullptr, nullptr), 0);
    // Enabling still reports success when there is no callback to run.
    ASSERT_EQ(listensock_enable(ls), 0);
    int c = connect_to(p);
    ASSERT_GE(c, 0);  // the kernel queues it; nobody is told
    loop_once();
    // The connection stayed in the backlog through the loop pass, so a direct accept can still
    // collect it.
    int fd = listensock_accept(ls);
    EXPECT_GE(fd, 0);
    close(fd);
    close(c);
    listensock_destroy(ls);
}

TEST_F(ListenSock, PathLengthsAndFailures)
{
    // The longest path an address holds is taken; one byte more is refused rather
    // than cut to a different file.
    std::string longest = dir + "/";
    // sun_path holds 108 bytes, one of them for the terminator. The directory and slash take 23
    // characters here, so 84 letters bring the path to 107.
    longest += std::string(107 - longest.size(), 'p');
    ASSERT_EQ(longest.size(), 107u);
    listensock *ls = nullptr;
    ASSERT_EQ(listensock_create(&ls, longest.c_str(), on_accept, this), 0) << strerror(errno);
    EXPECT_TRUE(exists(longest));
    int c = connect_to(longest);
    EXPECT_GE(c, 0);
    close(c);
    listensock_destroy(ls);

    // A file at the 107-character prefix of a longer path is left alone.
    FILE *f = fopen(longest.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string too_long = longest + "q";
    // Starts from a non-null value, so the null check below shows that a failed create overwrites
    // the caller's pointer.
    ls = reinterpret_cast<listensock *>(1);
    EXPECT_EQ(listensock_create(&ls, too_long.c_str(), on_accept, this), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(ls, nullptr);
    EXPECT_TRUE(exists(longest));

    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {dir + "/missing/dir/sock", ENOENT},
        {"", EINVAL},
        {dir, EISDIR},  // a directory is not removed
    };
    for (const auto &cs : cases) {
        // Cleared for each case so that an error code left by the previous one cannot pass for
        // this one.
        errno = 0;
        EXPECT_EQ(listensock_create(&ls, cs.path.c_str(), on_accept, this), -1) << cs.path;
        EXPECT_EQ(errno, cs.err) << cs.path << ": " << strerror(errno);
        EXPECT_EQ(ls, nullptr);
    }
    EXPECT_TRUE(exists(dir));
}

}  // namespace
