// The syslog backend against a UDP receiver in the test, and its fallback to the
// box's /dev/log when nothing listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>

#include "harness.h"

using namespace scribed_test;

namespace {

const uint64_t T = 1700000000000ULL;

struct Receiver {
    int fd = -1;
    int port = 0;
    // Port 0 lets the kernel choose a free port, which getsockname() then reports.
    Receiver()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 ||
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len) != 0)
            abort();
        port = ntohs(sin.sin_port);
    }
    // For scribed_create_logger(), which takes no port, so the receiver must sit on the default
    // one.
    explicit Receiver(int fixed_port)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(static_cast<uint16_t>(fixed_port));
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0)
            abort();
        port = fixed_port;
    }
    ~Receiver()
    {
        if (fd >= 0)
            close(fd);
    }
    // One datagram, or "" after a second.
    std::string next()
    {
        struct pollfd p = {fd, POLLIN, 0};
        // Waiting is limited so that a datagram that does not come fails the comparison instead of
        // hanging the test.
        if (poll(&p, 1, 1000) != 1)
            return "";
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

std::string stamp(uint64_t ms)
{
    char buf[64];
    return std::string(buf, scribed_format_stamp(buf, sizeof buf, ms));
}

struct scribed_instance *syslog_logger(Harness &h, Fields &f, const char *name, int port, const char *facility,
                                       const char *priority, const char *server = "127.0.0.1")
{
    // Immediate mode with prefix "k.". Facility and priority may be null, which leaves the choice
    // to the defaults.
    return scribed_create_syslog_logger(h.d, "k.", 0, name, server, port, facility, priority, 0,
                                        scribed_setup_fields, &f.spec);
}

TEST(Syslog, HeaderFromFacilityAndPriority)
{
    struct Case {
        const char *facility;
        const char *priority;
        // Facility times 8 plus severity: local3 is 19 and warning 4, so 19 * 8 + 4 = 156. With
        // both names left out it is daemon and info, 3 * 8 + 6 = 30. An unknown facility discards
        // the priority too, so "bogus" with "crit" gives 30 and not 26. An empty facility keeps
        // the priority: 3 * 8 + 3 = 27.
        const char *head;
    } cases[] = {
        {"local3", "warning", "<156>"}, {"LOCAL3", "Warning", "<156>"}, {"kern", "emergency", "<0>"},
        {"local7", "debug", "<191>"},   {nullptr, nullptr, "<30>"},     {"bogus", "crit", "<30>"},
        {"mail", nullptr, "<22>"},      {"", "error", "<27>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        Harness h;
        Receiver r;
        Fields f{"text"};
        ASSERT_NE(syslog_logger(h, f, "tag", r.port, c.facility, c.priority), nullptr);
        h.notify("k.text", T, "hello");
        EXPECT_EQ(r.next(), std::string(c.head) + "box tag " + stamp(T) + " hello\n");
    }
}

TEST(Syslog, ConfiguredNamesFillWhatTheLoggerLeavesOpen)
{
    Harness h;
    Receiver r(SCRIBED_SYSLOG_PORT);
    Fields f{"text"};
    // The general creation call picks its backend from the daemon's configuration, so these are
    // set before it is made.
    h.d->dest = SCRIBED_DEST_SYSLOG;
    h.d->server = strdup("localhost");
    h.d->facility = strdup("local1");
    h.d->priority = strdup("notice");
    // Gives neither name, so both come from the configuration: local1 is 17 and notice 5, which
    // makes 17 * 8 + 5 = 141.
    ASSERT_NE(scribed_create_logger(h.d, "k.", 0, "a", 2048, 5, 0, nullptr, nullptr, scribed_setup_fields, &f.spec),
              nullptr);
    // Its own facility wins while the priority still comes from the configuration: 19 * 8 + 5 =
    // 157.
    ASSERT_NE(scribed_create_logger(h.d, "k.", 0, "b", 2048, 5, 0, "local3", nullptr, scribed_setup_fields, &f.spec),
              nullptr);
    h.notify("k.text", T, "x");
    // One notification reaches both instances in the order of their creation.
    EXPECT_EQ(r.next(), "<141>box a " + stamp(T) + " x\n");
    EXPECT_EQ(r.next(), "<157>box b " + stamp(T) + " x\n");
}

TEST(Syslog, TagHoldsNoBlanksOrLineEnds)
{
    Harness h;
    Receiver r;
    Fields f{"text"};
    // A blank would end the tag early and a line feed could begin a forged second message. Both
    // become underscores; the colon stays.
    ASSERT_NE(syslog_logger(h, f, "rack 1\nfake: line", r.port, "local3", "warning"), nullptr);
    h.notify("k.text", T, "v");
    EXPECT_EQ(r.next(), "<156>box rack_1_fake:_line " + stamp(T) + " v\n");
}

TEST(Syslog, IntervalLineIsOneDatagram)
{
    Harness h;
    Receiver r;
    Fields f{"temp", "humid"};
    struct scribed_instance *i = scribed_create_syslog_logger(h.d, "k.", 1, "env", "127.0.0.1", r.port, "local3",
                                                              "warning", 60, scribed_setup_fields, &f.spec);
    ASSERT_NE(i, nullptr);
    h.notify("k.humid", T, "40");
    h.notify("k.temp", T + 1000, "21");
    h.fire();
    // One receive must return the whole line, with its header and line feed. Columns sent piece by
    // piece would arrive as separate datagrams.
    EXPECT_EQ(r.next(), "<156>box env " + stamp(T) + " ,21,40\n");
}

TEST(Syslog, ServerThatDoesNotResolveMakesNoInstance)
{
    Harness h;
    Fields f{"text"};
    // The .invalid domain is reserved and does not resolve, whatever name server is asked.
    EXPECT_EQ(syslog_logger(h, f, "x", 514, "local3", "warning", "no-such-host.invalid"), nullptr);
    EXPECT_EQ(syslog_logger(h, f, "x", 514, "local3", "warning", ""), nullptr);
    EXPECT_EQ(h.count(), 0u);
    // The address is looked up before anything is subscribed, so no SUBSCRIBE goes out that would
    // have to be taken back, as happens with a refused file.
    EXPECT_TRUE(h.sent().empty());
}

TEST(Syslog, ClosedPortFallsBackToTheLocalSystemLog)
{
    Harness h;
    int port;
    {
        // Closed again at the end of this block, which leaves the number of a port where nobody
        // listens.
        Receiver gone;
        port = gone.port;
    }
    Fields f{"text"};
    ASSERT_NE(syslog_logger(h, f, "fallback", port, "local3", "warning"), nullptr);
    // The refusal of the first datagram shows on the next send.
    const std::string text = "unreachable %s%n%x line";
    for (int n = 0; n < 3; n++) {
        h.notify("k.text", T, text);
        // Gives the refusal 50 ms to come back before the next send can report it.
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // A server that cannot be reached is no reason to end the daemon, unlike a failed file write.
    EXPECT_EQ(h.d->exit_status, 0);
    // The environment names the file that collects what arrives at /dev/log.
    const char *capture = getenv("BOX_SYSLOG");
    ASSERT_NE(capture, nullptr);
    std::string want = "<156>box fallback " + stamp(T) + " " + text;
    bool seen = false;
    // The local log is written by another process, so the file is read again every 50 ms, for
    // about 5 s at most.
    for (int tries = 0; tries < 100 && !seen; tries++) {
        seen = slurp(capture).find(want) != std::string::npos;
        if (!seen) {
            struct timespec ts = {0, 50 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    EXPECT_TRUE(seen) << slurp(capture);
}

}  // namespace
