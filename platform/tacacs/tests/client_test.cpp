// The client against the independent test server, for every reply kind and fault.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tacplus.h"
#include "tactest.h"

namespace {

// Builds a client configuration by hand, without the configuration tree. The secret is pointed at,
// not copied, so the string must outlive this object. Servers are filled in the order of the ports
// given, which is the order the fallback test relies on.
struct Config {
    struct tac_config cfg;
    explicit Config(std::vector<int> ports, const char *secret, int timeout_ms = 3000)
    {
        // server_count must start at 0, as the loop below uses it as the next free index.
        memset(&cfg, 0, sizeof cfg);
        for (int p : ports) {
            struct tac_server *s = &cfg.servers[cfg.server_count++];
            snprintf(s->address, sizeof s->address, "127.0.0.1");
            s->port = static_cast<unsigned short>(p);
        }
        cfg.secret = const_cast<char *>(secret);
        cfg.timeout_ms = timeout_ms;
    }
};

// The defaults describe an exchange that got no answer. When connect or send fails, status stays
// -1 and err tells why. A server's refusal is different: it is a status of its own, with err left
// at 0.
struct Outcome {
    int status = -1;
    int err = 0;
    std::string msg;
    std::vector<std::string> attrs;
};

// One whole exchange as the callers make it.
Outcome exchange(const struct tac_config *cfg, const char *user = "alice", const char *port = "port05")
{
    Outcome o;
    tac_session *s = tac_connect_config(cfg);
    if (s == nullptr) {
        // errno is copied at the point of failure, before the clean-up calls further down can
        // change it.
        o.err = errno;
        return o;
    }
    struct tac_attrib *attrs = nullptr;
    // EXPECT is used because the fatal ASSERT macros cannot appear in a function that returns a
    // value.
    EXPECT_EQ(tac_add_attrib(&attrs, "service", "raccess"), 0);
    if (tac_author_send(s, user, port, "", attrs) < 0) {
        o.err = errno;
    } else {
        struct tac_author_reply reply;
        o.status = tac_author_read(s, &reply);
        if (o.status < 0) {
            o.err = errno;
        } else {
            // The reply owns its strings, so the message and attributes are copied out before it
            // is freed.
            o.msg = reply.server_msg;
            for (auto *a = reply.attrs; a; a = a->next)
                o.attrs.push_back(a->attr);
            tac_author_reply_free(&reply);
        }
    }
    // The attribute list still belongs to this function after the send, so it is freed whether the
    // send worked or not.
    tac_free_attrib(&attrs);
    tac_close(s);
    return o;
}

// A TCP socket bound to a free loopback port, its address in *A.
int bound_loopback(struct sockaddr_in *a)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    memset(a, 0, sizeof *a);
    // The port stays 0 from the memset, which lets the kernel pick a free one. getsockname then
    // writes the real port back to the caller, who also owns the returned socket.
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(a), sizeof *a), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(a), &len);
    return fd;
}

// A loopback port nothing listens on.
int closed_port()
{
    struct sockaddr_in a;
    // The socket was bound but never listened on, so a connection to its port is refused at once
    // instead of timing out.
    close(bound_loopback(&a));
    return ntohs(a.sin_port);
}

double seconds_since(const struct timespec &t0)
{
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond part may be negative and still come out right: from 1.9 s to 3.1 s gives 2 -
    // 0.8 = 1.2. The monotonic clock keeps changes of the system time out of the result.
    return double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

TEST(Client, EveryReplyKind)
{
    const struct {
        const char *reply;
        int status;
    } cases[] = {
        {"pass_add", TAC_PLUS_AUTHOR_STATUS_PASS_ADD}, {"pass_repl", TAC_PLUS_AUTHOR_STATUS_PASS_REPL},
        {"fail", TAC_PLUS_AUTHOR_STATUS_FAIL},         {"error", TAC_PLUS_AUTHOR_STATUS_ERROR},
        {"follow", TAC_PLUS_AUTHOR_STATUS_FOLLOW},
    };
    for (const auto &c : cases) {
        // The key holds a space to show that it reaches both sides whole; the arguments go to the
        // server without a shell.
        tactest::TacServer server({"--key", "s3cr et", "--reply", c.reply, "--attr", "priv-lvl=15", "--attr",
                                   "name=box/port03", "--server-msg", "hello there"});
        // Port 0 means the server did not report its port within the wait of about five seconds,
        // so going on would be pointless.
        ASSERT_NE(server.port(), 0);
        Config cfg({server.port()}, "s3cr et");
        Outcome o = exchange(&cfg.cfg);
        EXPECT_EQ(o.status, c.status) << c.reply << ": " << strerror(o.err);
        EXPECT_EQ(o.msg, "hello there") << c.reply;
        EXPECT_EQ(o.attrs, (std::vector<std::string>{"priv-lvl=15", "name=box/port03"})) << c.reply;
        // What the server decoded of the request.
        std::string log = server.log();
        EXPECT_NE(log.find("\"user\": \"alice\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"port\": \"port05\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"rem_addr\": \"\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"args\": [\"service=raccess\"]"), std::string::npos) << log;
        EXPECT_NE(log.find("\"seq\": 1"), std::string::npos) << log;
    }
}

TEST(Client, WithoutSecretBothSidesInTheClear)
{
    tactest::TacServer server({"--reply", "pass_add", "--attr", "priv-lvl=1"});
    ASSERT_NE(server.port(), 0);
    Config cfg({server.port()}, nullptr);
    Outcome o = exchange(&cfg.cfg);
    EXPECT_EQ(o.status, TAC_PLUS_AUTHOR_STATUS_PASS_ADD) << strerror(o.err);
    EXPECT_EQ(o.attrs, std::vector<std::string>{"priv-lvl=1"});
}

// The server is told to answer pass_add throughout, so a fault that slipped by would show up as a
// pass. EPROTO and EMSGSIZE are the errors of tac_reply_header_check.
TEST(Client, HostileRepliesNeverPass)
{
    const struct {
        const char *fault;
        int err;
    } cases[] = {
        {"close", ECONNRESET},      {"wrong_session", EPROTO}, {"wrong_seq", EPROTO},
        {"unencrypted", EPROTO},    {"oversize", EMSGSIZE},    {"short", ECONNRESET},
    };
    for (const auto &c : cases) {
        tactest::TacServer server({"--key", "k", "--reply", "pass_add", "--fault", c.fault});
        ASSERT_NE(server.port(), 0);
        Config cfg({server.port()}, "k");
        Outcome o = exchange(&cfg.cfg);
        EXPECT_EQ(o.status, -1) << c.fault;
        EXPECT_EQ(o.err, c.err) << c.fault << ": " << strerror(o.err);
    }
}

// A body decoded with the wrong key is noise, which should fail the check that its lengths add up.
// The pad depends on the session id, so the noise can differ between exchanges, hence several
// tries.
TEST(Client, WrongSecretNeverPasses)
{
    tactest::TacServer server({"--key", "theirs", "--reply", "pass_add", "--attr", "priv-lvl=15"});
    ASSERT_NE(server.port(), 0);
    Config cfg({server.port()}, "ours");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(exchange(&cfg.cfg).status, -1);
}

TEST(Client, UnreachableServerAndFallback)
{
    int dead = closed_port();
    Config none({dead}, "k");
    Outcome o = exchange(&none.cfg);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.err, ECONNREFUSED);

    tactest::TacServer server({"--key", "k", "--reply", "fail"});
    ASSERT_NE(server.port(), 0);
    Config second({dead, server.port()}, "k");
    // A "fail" reply is enough to prove the fallback: the dead first server alone would give -1.
    EXPECT_EQ(exchange(&second.cfg).status, TAC_PLUS_AUTHOR_STATUS_FAIL);

    Config empty({}, "k");
    errno = 0;
    EXPECT_EQ(tac_connect_config(&empty.cfg), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Client, SilentServerEndsWithinTheBudget)
{
    tactest::TacServer server({"--key", "k", "--fault", "silent"});
    ASSERT_NE(server.port(), 0);
    Config cfg({server.port()}, "k", 400);
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    Outcome o = exchange(&cfg.cfg);
    double took = seconds_since(t0);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.err, ETIMEDOUT);
    // The lower bound shows that the client really waited for its 400 ms and did not give up
    // early; it leaves 50 ms of slack.
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 5.0);  // far below the silent server's own 30 s
}

TEST(Client, ConnectThatHangsSharesTheBudget)
{
    // A listener that never accepts, its queue filled: the next handshake stalls.
    struct sockaddr_in a;
    int lfd = bound_loopback(&a);
    ASSERT_EQ(listen(lfd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        // Non-blocking sockets keep the test itself from hanging once the queue is full. They stay
        // open until the end so that the queue stays full.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Gives the kernel time to finish the handshakes that fill the queue.
    usleep(100000);
    int port = ntohs(a.sin_port);
    tactest::TacServer server({"--key", "k"});  // never reached: the budget is spent on the first
    Config cfg({port, server.port()}, "k", 500);
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    tac_session *s = tac_connect_config(&cfg.cfg);
    // Saved before the clock is read, since later calls may overwrite errno.
    int err = errno;
    double took = seconds_since(t0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_LT(took, 5.0);
    tac_close(s);
    for (int fd : fillers)
        close(fd);
    close(lfd);
}

} // namespace
