// System tests of the real tallyd inside the box: /usr/bin/tallyd, its socket
// /var/run/tallyd-sock, the dump /tmp/tallyd-dump and the box's syslog capture.
// Frames are built and read here byte by byte, independently of the store's code.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const SOCK = "/var/run/tallyd-sock";
const char *const DUMP = "/tmp/tallyd-dump";
const char *const PIDFILE = "/var/run/tallyd.pid";
// The byte that separates the fields of a body. It is a string, not a char, so that expressions
// such as "1" + S + key concatenate text from the first plus sign on.
const std::string S(1, '\x1e');
const int WAIT_MS = 5000;  // a hang detector, not a performance bound

// Builds one frame: the body's length as four bytes, most significant first, then the body. A body
// of 4097 bytes gets the header 00 00 10 01, and an empty one gets four 0 bytes. The braces select
// the character-list constructor, so 0 bytes in the header are kept and do not end the string.
std::string F(const std::string &body)
{
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return f + body;
}

// Expected body in the form normalized() produces, with the letter T where the real body has its
// time stamp. E("k", 1, "a") therefore gives the fields 6, k, 1, T and a.
std::string entry(int type, const std::string &key, int etype, const std::string &text)
{
    return std::to_string(type) + S + key + S + std::to_string(etype) + S + "T" + S + text;
}
std::string E(const std::string &key, int etype, const std::string &text) { return entry(6, key, etype, text); }
std::string N(const std::string &key, int etype, const std::string &text) { return entry(8, key, etype, text); }

// Cuts at separators until one field is left to fill, which then takes the whole remainder,
// separators included. With a limit of 2, the fields a, b and c come back as "a" and "b" S "c". A
// string without a separator comes back as a single field.
std::vector<std::string> split(const std::string &s, size_t max_fields)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < max_fields) {
        size_t at = s.find('\x1e', start);
        if (at == std::string::npos)
            break;
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

// ENTRY and NOTIFY bodies with their time stamp replaced by "T".
std::string normalized(const std::string &body, uint64_t *stamp = nullptr)
{
    // The separator is part of the prefix, so a longer type number that starts with 6 or 8 is not
    // mistaken for one of these. Short answers such as "4" and "7", and the markers Client::next()
    // makes up, pass through unchanged and are compared literally.
    if (body.rfind("6" + S, 0) != 0 && body.rfind("8" + S, 0) != 0)
        return body;
    // Five fields and no more: the text comes last and may hold separators itself, which must
    // survive for the comparison.
    auto f = split(body, 5);
    if (f.size() < 5)
        return body;
    // Written for ENTRY and NOTIFY bodies alone; for other bodies the caller's variable keeps its
    // value, which is why callers start it at 0.
    if (stamp != nullptr)
        *stamp = strtoull(f[3].c_str(), nullptr, 10);
    f[3] = "T";
    return f[0] + S + f[1] + S + f[2] + S + f[3] + S + f[4];
}

void msleep(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// A blocking connection to the store, or -1 with nothing left open. Success means that the socket
// listens, not that the daemon has accepted yet. Close-on-exec keeps the descriptor out of
// programs started through system(), where a leftover copy would hold the connection open.
int connect_store()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, SOCK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A store client speaking raw frames over the real socket.
class Client {
  public:
    Client() : fd_(connect_store()) {}
    // Takes over the descriptor, which the destructor closes. A negative one is allowed and makes
    // ok() false.
    explicit Client(int fd) : fd_(fd) {}
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Two copies would close the same descriptor number twice, the second time perhaps hitting a
    // descriptor opened in between.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            // The flag turns a write to a connection the store has closed into an error return;
            // without it SIGPIPE would end the test program. A short write is continued from off.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // The next frame's body; nullopt at end of file (or a reset), "<timeout>" when
    // nothing arrives in time.
    std::optional<std::string> next(int ms = WAIT_MS)
    {
        std::string hdr;
        // closed_ tells the two failures apart: it is set when read() reports end of file or an
        // error, and stays false when poll() runs out of time. An end of file in the middle of the
        // header also counts as closed.
        if (!read_exact(4, &hdr, ms))
            return closed_ ? std::nullopt : std::optional<std::string>("<timeout>");
        // Each byte becomes unsigned before it is widened; a byte of 0x80 or more would otherwise
        // be sign-extended and spoil the higher bits.
        uint32_t n = (uint32_t(uint8_t(hdr[0])) << 24) | (uint32_t(uint8_t(hdr[1])) << 16) |
                     (uint32_t(uint8_t(hdr[2])) << 8) | uint32_t(uint8_t(hdr[3]));
        std::string body;
        // Once a header has arrived, a missing body is neither a clean close nor silence, so a
        // timeout and an end of file both give this marker. A length of 0 needs no read and yields
        // an empty body.
        if (!read_exact(n, &body, ms))
            return std::optional<std::string>("<short frame>");
        return body;
    }

    // True when the store closed this connection without sending anything more.
    bool closed_by_store(int ms = WAIT_MS)
    {
        // A frame still waiting makes this false, and so does a timeout, because next() returns
        // the marker text as a value then.
        auto b = next(ms);
        return !b.has_value();
    }

  private:
    // Collects exactly n bytes, or returns false. The time limit applies to each wait and not to
    // the whole call, so data arriving in pieces can take longer than ms in total.
    bool read_exact(size_t n, std::string *out, int ms)
    {
        out->clear();
        char buf[65536];
        while (out->size() < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                return false;
            // Asking for no more than is missing leaves the bytes of the following frame in the
            // socket; the class keeps no buffer between calls.
            ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out->size()));
            if (got <= 0) {
                closed_ = true;
                return false;
            }
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }

    int fd_;
    bool closed_ = false;
};

// The box's syslog capture, read from where a test started.
class Syslog {
  public:
    // The order of the members matters: path_ is declared before start_, so it is already set when
    // size() uses it to record where the capture ends now.
    Syslog() : path_(getenv("BOX_SYSLOG") ? getenv("BOX_SYSLOG") : "/run/box/syslog"), start_(size()) {}

    // Lines written since the start holding TEXT, waiting up to MS for at least one.
    int count(const std::string &text, int ms = WAIT_MS)
    {
        // Reads the capture again every 20 ms and returns at the first sight of a match. A result
        // of 1 therefore does not rule out a second line written later; a test that needs exactly
        // one must wait and ask again. With ms at 0 it looks once.
        for (int waited = 0;; waited += 20) {
            int n = 0;
            std::istringstream in(since_start());
            for (std::string line; std::getline(in, line);)
                n += line.find(text) != std::string::npos;
            if (n > 0 || waited >= ms)
                return n;
            msleep(20);
        }
    }

  private:
    size_t size()
    {
        struct stat st;
        return stat(path_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    std::string since_start()
    {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string all = ss.str();
        // Nothing new, or a capture now shorter than at the start, gives an empty string; substr()
        // would throw for a start beyond the end.
        return all.size() > start_ ? all.substr(start_) : std::string();
    }
    std::string path_;
    size_t start_;
};

// Gives 0 when the pid file is absent or does not start with a number. Callers must not hand that
// to kill() unchecked, since pid 0 addresses the caller's own process group.
pid_t store_pid()
{
    std::ifstream f(PIDFILE);
    long pid = 0;
    f >> pid;
    return static_cast<pid_t>(pid);
}

bool store_answers()
{
    int fd = connect_store();
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Collects children that have already ended without waiting for the running ones: waitpid() gives
// 0 when some still run and -1 when there are none, and both end the loop.
void reap_children()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Stop any running store and start an empty one.
void fresh_store()
{
    pid_t pid = store_pid();
    // SIGKILL, because the store ignores SIGTERM and SIGINT, as the last test checks. The loop
    // then waits up to 5 seconds for connections to fail; a new instance started earlier would
    // find the old one serving and exit with status 1.
    if (pid > 0 && kill(pid, SIGKILL) == 0) {
        for (int i = 0; i < 500 && store_answers(); i++)
            msleep(10);
    }
    reap_children();
    // The command must return while the store goes on running, so system() gives the status of the
    // start and the loop below waits for the socket. A failed assertion here leaves this function
    // only, not a test body that called it.
    ASSERT_EQ(system("/usr/bin/tallyd"), 0);
    for (int i = 0; i < 500 && !store_answers(); i++)
        msleep(10);
    ASSERT_TRUE(store_answers());
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const char *path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Run FN in a child with the identity of a fixture user; its message ("" = passed).
std::string as_user(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<std::string()> &fn)
{
    // FN runs in a forked copy, so variables it changes and test failures it records never reach
    // the parent. Its returned text, sent through this pipe, is the one result that does.
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string msg;
        // Groups and gid come first: once setuid() has given up root, the process may no longer
        // change them. If one step fails, FN is not run.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            msg = "cannot drop privileges";
        else
            msg = fn();
        if (write(p[1], msg.data(), msg.size()) < 0)
            _exit(2);
        // _exit() skips the static destructors and exit handlers that the child inherited from the
        // test program.
        _exit(0);
    }
    // The parent's copy of the write end has to go, or the read loop would never see end of file
    // after the child ends.
    close(p[1]);
    std::string msg;
    char buf[256];
    ssize_t n;
    // The pipe is drained before waitpid(), so a child with a message larger than the pipe's
    // buffer cannot block on its write while the parent waits for its exit.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        msg.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that died or exited with an error makes the message non-empty, so a crash in FN
    // cannot pass for the empty string that means success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        msg += " (child failed)";
    return msg;
}

// The refusal lines expected further down spell USER1 as uid 1003, so a change here has to be made
// there too.
const uid_t OPERATOR = 1001, ADMINPRI = 1002, USER1 = 1003;
const gid_t ADMIN_GID = 500;

class Store : public ::testing::Test {
  protected:
    // Every test starts with an empty store, so entries and subscriptions of one test cannot
    // influence the next. A fatal failure here skips the test body.
    void SetUp() override { fresh_store(); }
};

// ---- Protocol cases ---------------------------------------------------------------

// One step of a case: send bytes on a connection, expect exactly these bodies next on
// a connection, expect the store to close a connection, or a barrier (a GET that
// matches nothing, answered by END alone: nothing else is waiting before it).
struct Step {
    char op;  // 's' send, 'e' expect, 'c' closed, 'b' barrier
    // Index into the four connections that ProtocolCases opens, so 0 to 3.
    int conn;
    std::string data;
    // Filled for 'e' steps alone, in the order expected, and written with T in place of the time
    // stamp.
    std::vector<std::string> bodies;
};
Step send(int c, const std::string &bytes) { return {'s', c, bytes, {}}; }
Step expect(int c, std::vector<std::string> bodies) { return {'e', c, "", std::move(bodies)}; }
Step closed(int c) { return {'c', c, "", {}}; }
Step barrier(int c) { return {'b', c, "", {}}; }

struct Case {
    const char *name;
    std::vector<Step> steps;
    const char *log;  // a line the store must log, or nullptr
};

// port1 is also the beginning of port12, but not of port2. A pattern or prefix ending in "port1"
// therefore has to select the first two keys and leave out the third.
const std::string K1 = "config.ports.port1.speed", K12 = "config.ports.port12.speed", K2 = "config.ports.port2.speed";
std::string push(const std::string &k, int t, const std::string &text)
{
    return F("1" + S + k + S + std::to_string(t) + S + text);
}
std::string get(const std::string &p) { return F("0" + S + p); }
// Type 2 subscribes, 3 unsubscribes and is answered with "4", and 10 unsubscribes without an
// answer. The subscriber's name comes before the pattern.
std::string sub(int type, const std::string &name, const std::string &pat)
{
    return F(std::to_string(type) + S + name + S + pat);
}

// The cases as data: the steps of a case run in order against a store of its own. Several frames
// may be joined in one send, as in the case that puts a push, a get and a push together and checks
// that the answers keep the same order.
std::vector<Case> protocol_cases()
{
    const std::string big_text(4096 - 6, 'x');  // "1" S "k" S "1" S text = 4096 bytes
    // To show that a notification did not come, a case uses two barriers: one on the pushing
    // connection, proving that the push was handled, then one on the subscriber, whose END must be
    // the next frame. In the case about copies, "x" is subscribed twice; type 3 removes one and is
    // answered, type 10 removes the other silently, the push of x.1 then notifies no one, and a
    // further type 10 finds nothing and closes the connection.
    return {
        {"request body of 4096 bytes is accepted",
         {send(0, F("1" + S + "k" + S + "1" + S + big_text)), send(0, get("k")),
          expect(0, {E("k", 1, big_text), "7"})},
         nullptr},
        {"request body of 4097 bytes closes the connection",
         {send(0, std::string("\0\0\x10\x01", 4) + std::string(4097, 'x')), closed(0), barrier(1)},
         "Incoming message is too big!"},
        {"frame of length 0 closes at the next readable event",
         {send(0, F("")), send(0, get("k")), closed(0), barrier(1)},
         "Could not read message from client"},
        {"push of a key alone stores type 0 and empty text",
         {send(0, F("1" + S + "key")), send(0, get("key")), expect(0, {E("key", 0, ""), "7"})},
         nullptr},
        {"push text keeps separators and line ends",
         {send(0, push("k", 2, "a" + S + "b\r\n" + S + S)), send(1, get("k")),
          expect(1, {E("k", 2, "a" + S + "b\r\n" + S + S), "7"})},
         nullptr},
        {"get matches anywhere in the key, newest first",
         {send(0, push(K1, 1, "9600")), send(0, push(K12, 1, "115200")), send(0, push(K2, 1, "300")),
          send(0, get("port1")), expect(0, {E(K12, 1, "115200"), E(K1, 1, "9600"), "7"})},
         nullptr},
        {"delete matches a prefix only",
         {send(0, push(K1, 1, "a")), send(0, push(K12, 1, "b")), send(0, push(K2, 1, "c")),
          send(0, F("9" + S + "ports.port1")), send(0, get("port1")), expect(0, {E(K12, 1, "b"), E(K1, 1, "a"), "7"}),
          send(0, F("9" + S + "config.ports.port1")), send(0, get("port")), expect(0, {E(K2, 1, "c"), "7"})},
         nullptr},
        {"types 5, 6 and 12 close the connection",
         {send(0, F("5" + S + "x")), send(1, F("6" + S + "k" + S + "0" + S + "1" + S + "t")), send(2, F("12")),
          closed(0), closed(1), closed(2), barrier(3)},
         "Invalid message from client"},
        {"a body holding a 0 byte is invalid",
         {send(0, F("1" + S + "k" + std::string(1, '\0') + "z" + S + "0" + S + "t")), closed(0), send(1, get("k")),
          expect(1, {"7"})},
         "Invalid message from client"},
        {"a body of separators has no type", {send(0, F(S + S)), closed(0), barrier(1)},
         "Incomplete message from client"},
        {"get without pattern fails", {send(0, F("0" + S)), closed(0), barrier(1)}, "Invalid prefix for get request"},
        {"delete without prefix fails", {send(0, F("9")), closed(0), barrier(1)},
         "Invalid prefix for delete request"},
        {"unsubscribe without pattern fails", {send(0, F("3" + S + "name\r\n")), closed(0), barrier(1)},
         "Could not find subscription to remove"},
        {"subscribe without pattern fails", {send(0, F("2" + S + "name")), closed(0), barrier(1)},
         "Could not process message from client"},
        {"unsubscribe of a pattern not held closes and drops the subscriptions",
         {send(0, sub(2, "a", "x")), expect(0, {"4"}), send(0, sub(3, "a", "y")), closed(0),
          send(1, sub(3, "a", "x")), closed(1), barrier(2)},
         "Could not process message from client"},
        {"unsubscribe acknowledges, the quiet form answers nothing, each removes one copy",
         {send(0, sub(2, "a", "x")), send(0, sub(2, "a", "x")), expect(0, {"4", "4"}), send(0, sub(3, "a", "x")),
          expect(0, {"4"}), send(0, sub(10, "a", "x")), barrier(0), send(1, push("x.1", 0, "t")), barrier(1),
          barrier(0), send(0, sub(10, "a", "x")), closed(0)},
         nullptr},
        {"one notify per subscriber however many patterns match",
         {send(0, sub(2, "s", "ports")), send(0, sub(2, "s", "port1")), expect(0, {"4", "4"}),
          send(2, sub(2, "t", "port1")), expect(2, {"4"}), send(1, push(K1, 2, "1")), barrier(1),
          expect(0, {N(K1, 2, "1")}), barrier(0), expect(2, {N(K1, 2, "1")}), barrier(2)},
         nullptr},
        {"a notify queued before a get arrives before its entries and end",
         {send(0, sub(2, "s", "k")), expect(0, {"4"}),
          send(0, push("k1", 3, "a") + get("k1") + push("k2", 3, "b")),
          expect(0, {N("k1", 3, "a"), E("k1", 3, "a"), "7", N("k2", 3, "b")})},
         nullptr},
        {"after its last pattern goes the subscriber stays and keeps its first name",
         {send(0, sub(2, "first", "p")), send(0, sub(3, "first", "p")), send(0, sub(2, "second", "q")),
          expect(0, {"4", "4", "4"}), send(0, sub(3, "first", "q")), expect(0, {"4"}), send(0, sub(2, "second", "r")),
          expect(0, {"4"}), send(0, sub(3, "second", "r")), closed(0)},
         nullptr},
        {"the leading blank of the event logger's bodies is skipped",
         {send(0, F(" 2" + S + "scribed" + S + "config.autoresponse.log")), expect(0, {"4"})}, nullptr},
    };
}

TEST_F(Store, ProtocolCases)
{
    bool first = true;
    for (const auto &c : protocol_cases()) {
        SCOPED_TRACE(c.name);
        // SetUp has already started a store for the first case; later ones need a new one, since
        // entries would otherwise carry over.
        if (!first)
            fresh_store();
        first = false;
        // Created after the restart so that it starts counting behind the lines of earlier cases.
        Syslog log;
        std::vector<std::unique_ptr<Client>> conns;
        for (int i = 0; i < 4; i++) {
            conns.push_back(std::make_unique<Client>());
            ASSERT_TRUE(conns.back()->ok());
        }
        std::vector<bool> gone(conns.size());
        for (const auto &st : c.steps) {
            Client &cl = *conns[st.conn];
            switch (st.op) {
            case 's':
                ASSERT_TRUE(cl.send(st.data));
                break;
            case 'e':
                for (const auto &want : st.bodies) {
                    // A closed connection has no value and stops the case, while a timeout arrives
                    // as marker text and shows up as a mismatch in the comparison.
                    auto got = cl.next();
                    ASSERT_TRUE(got.has_value()) << "connection " << st.conn << " closed";
                    EXPECT_EQ(normalized(*got), want);
                }
                break;
            case 'c':
                EXPECT_TRUE(cl.closed_by_store()) << "connection " << st.conn;
                // Remembered so that the sweep after the steps does not expect an answer on a
                // connection the case has closed.
                gone[st.conn] = true;
                break;
            case 'b':
                // No key in the cases holds the byte 0x01, so this pattern matches nothing and END
                // is the whole answer. A frame left over from an earlier step would be read in its
                // place and fail the comparison.
                ASSERT_TRUE(cl.send(get("\x01nothing")));
                EXPECT_EQ(cl.next(), std::optional<std::string>("7")) << "connection " << st.conn;
                break;
            }
        }
        // Every connection the case did not close is still served.
        for (size_t i = 0; i < conns.size(); i++) {
            if (gone[i])
                continue;
            ASSERT_TRUE(conns[i]->send(get("\x01nothing")));
            EXPECT_EQ(conns[i]->next(), std::optional<std::string>("7")) << "connection " << i;
        }
        if (c.log != nullptr) {
            // At least one, not exactly one: the case with types 5, 6 and 12 has three connections
            // closed for the same reason.
            EXPECT_GE(log.count(c.log), 1) << c.log;
        }
    }
}

TEST_F(Store, PushReplacesWithNewStampAtHead)
{
    Client c;
    ASSERT_TRUE(c.send(push("a.key", 1, "old") + push("b.key", 1, "b")));
    ASSERT_TRUE(c.send(get(".key")));
    uint64_t old_stamp = 0, b_stamp = 0, new_stamp = 0;
    // b.key was pushed last and so comes first. If the connection were closed, value_or("") would
    // turn that into a plain mismatch.
    ASSERT_EQ(normalized(c.next().value_or(""), &b_stamp), E("b.key", 1, "b"));
    ASSERT_EQ(normalized(c.next().value_or(""), &old_stamp), E("a.key", 1, "old"));
    ASSERT_EQ(c.next(), std::optional<std::string>("7"));
    // Stamps count milliseconds, so without a pause both pushes of a.key could get the same one
    // and the strict comparison below would fail.
    msleep(5);
    // The replaced entry has to move from second place to the head, and END right after b.key
    // shows that the old a.key is gone and not listed twice.
    ASSERT_TRUE(c.send(push("a.key", 3, "new") + get(".key")));
    EXPECT_EQ(normalized(c.next().value_or(""), &new_stamp), E("a.key", 3, "new"));
    EXPECT_EQ(normalized(c.next().value_or("")), E("b.key", 1, "b"));
    EXPECT_EQ(c.next(), std::optional<std::string>("7"));
    EXPECT_GT(new_stamp, old_stamp);
    EXPECT_GE(new_stamp, b_stamp);
    // The stamp is wall-clock milliseconds.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t now_ms = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
    EXPECT_LE(new_stamp, now_ms);
    // Allows the new stamp to be up to a minute old, enough for a slow machine while still
    // catching a wrong unit or a different clock.
    EXPECT_GT(new_stamp + 60000, now_ms);
}

TEST_F(Store, HalfFramesAndBrokenOffClients)
{
    Syslog log;
    // A request trickling in byte by byte is served once complete.
    Client c;
    std::string req = push("slow.key", 1, "v") + get("slow");
    // Two requests cut into single bytes split the header as well as the body, so the store has to
    // keep partial input from one readable event to the next.
    for (char ch : req) {
        ASSERT_TRUE(c.send(std::string(1, ch)));
        msleep(1);
    }
    EXPECT_EQ(normalized(c.next().value_or("")), E("slow.key", 1, "v"));
    EXPECT_EQ(c.next(), std::optional<std::string>("7"));

    // Gone after half a length: no line. Gone inside a body: one line.
    {
        Client half;
        // The length is given because the literal consists of 0 bytes and would otherwise become
        // an empty string.
        ASSERT_TRUE(half.send(std::string("\0\0", 2)));
        msleep(50);
    }
    {
        Client body;
        // The whole frame has 10 bytes, 4 of header and 6 of body. Seven of them leave the body
        // broken off after "0", the separator and "s".
        ASSERT_TRUE(body.send(F("0" + S + "slow").substr(0, 7)));
        msleep(50);
    }
    EXPECT_EQ(log.count("Could not read message from client"), 1);
    // The first count returns as soon as one line is there. After this pause a second look,
    // without waiting, would reveal a line for the half header or a duplicate.
    msleep(200);
    EXPECT_EQ(log.count("Could not read message from client", 0), 1);
    ASSERT_TRUE(c.send(get("slow")));
    EXPECT_EQ(normalized(c.next().value_or("")), E("slow.key", 1, "v"));
}

TEST_F(Store, SubscriberThatNeverReadsDelaysNoOneAndIsDroppedPastTheQueueBound)
{
    Syslog log;
    Client stuck, reader, pusher;
    int small = 4096;
    setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stuck.send(sub(2, "stuck", "big.")));
    ASSERT_EQ(stuck.next(), std::optional<std::string>("4"));
    ASSERT_TRUE(reader.send(sub(2, "reader", "big.")));
    ASSERT_EQ(reader.next(), std::optional<std::string>("4"));

    // About 6 MiB of notifications: the stuck one's queue passes 4 MiB on the way.
    const std::string text(4000, 'y');
    const int pushes = 1500;
    // The reader must receive each notification before the next push is sent. If the unread
    // connection held up the store, this next() would time out and its marker would fail the
    // comparison. Every 250 pushes a barrier checks that the pusher is served as well.
    for (int i = 0; i < pushes; i++) {
        ASSERT_TRUE(pusher.send(push("big." + std::to_string(i), 1, text)));
        auto got = reader.next();
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(normalized(*got), N("big." + std::to_string(i), 1, text));
        if (i % 250 == 0) {
            ASSERT_TRUE(pusher.send(get("\x01nothing")));
            ASSERT_EQ(pusher.next(), std::optional<std::string>("7"));
        }
    }
    // 4194304 is TALLYD_QUEUE_LIMIT, 4 * 1024 * 1024. The texts alone pass it with 1049 queued
    // notifications (1049 * 4000 = 4196000), so 1500 pushes leave room for what the socket itself
    // takes in.
    EXPECT_EQ(log.count("Client output queue above 4194304 bytes"), 1);
    // What reached the stuck client's socket is intact, then the store closed it.
    int frames = 0;
    std::optional<std::string> b;
    // Ends at the close alone: a timeout or a cut frame comes back as a value and fails the
    // comparison. The running number in the key also shows that no frame was lost or reordered
    // before the close.
    while ((b = stuck.next()).has_value()) {
        ASSERT_EQ(normalized(*b), N("big." + std::to_string(frames), 1, text));
        frames++;
    }
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, pushes);
}

TEST_F(Store, DumpWritesSelectedEntriesNewestFirst)
{
    Syslog log;
    Client c;
    ASSERT_TRUE(c.send(push("config.ports.port1.speed", 1, "9600") + push("other.key", 0, "two\nlines") +
                       push("config.ports.port2.speed", 1, "300")));
    ASSERT_TRUE(c.send(F("11" + S + "config.ports")));
    ASSERT_EQ(c.next(), std::optional<std::string>("7"));
    // Reading the file here relies on END being queued after the dump has been written.
    std::string dump = read_file(DUMP);
    std::istringstream in(dump);
    std::vector<std::string> lines;
    // Reduces a line to key and text by leaving out what stands between " -> " and the first
    // colon. A line for port2 thus becomes "config.ports.port2.speed|300".
    for (std::string l; std::getline(in, l);)
        lines.push_back(l.substr(0, l.find(" -> ")) + "|" + l.substr(l.find(':') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"config.ports.port2.speed|300", "config.ports.port1.speed|9600"}));
    EXPECT_NE(dump.find("config.ports.port2.speed -> 1"), std::string::npos);
    EXPECT_GE(log.count("Dumped 2 entries for entries with prefix: config.ports"), 1);

    ASSERT_TRUE(c.send(F("11")));
    ASSERT_EQ(c.next(), std::optional<std::string>("7"));
    dump = read_file(DUMP);
    EXPECT_NE(dump.find("other.key -> "), std::string::npos);
    EXPECT_NE(dump.find(":two\nlines\nconfig.ports.port1.speed -> "), std::string::npos);
    // Three entries end in a newline each, and the text "two\nlines" brings one of its own, which
    // makes 4.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 4);
    EXPECT_GE(log.count("Dumped 3 entries for all entries"), 1);
    struct stat st;
    // lstat() looks at the name itself, so a symbolic link would not pass as the regular file it
    // points to.
    ASSERT_EQ(lstat(DUMP, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Store, DumpNeverFollowsWhatIsPlantedAtItsName)
{
    // A planted link to a file of value, and a planted file the planter owns.
    const char *victim = "/run/tallyd-victim";
    { std::ofstream(victim) << "precious\n"; }
    for (int planted = 0; planted < 2; planted++) {
        SCOPED_TRACE(planted == 0 ? "link" : "file");
        unlink(DUMP);
        std::string msg = as_user(USER1, USER1, {}, [&]() -> std::string {
            if (planted == 0)
                return symlink(victim, DUMP) == 0 ? "" : "symlink failed";
            int fd = open(DUMP, O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0)
                return "create failed";
            // The mode given to open() is reduced by the umask; fchmod() sets the full 0666
            // regardless.
            fchmod(fd, 0666);
            close(fd);
            return "";
        });
        ASSERT_EQ(msg, "");
        struct stat before;
        ASSERT_EQ(lstat(DUMP, &before), 0);
        Client c;
        ASSERT_TRUE(c.send(push("k", 0, "v") + F("11")));
        ASSERT_EQ(c.next(), std::optional<std::string>("7"));
        EXPECT_EQ(read_file(victim), "precious\n");
        struct stat after;
        ASSERT_EQ(lstat(DUMP, &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        // A new inode means that the name now belongs to another file, rather than the planted one
        // having been written to. Together with the owner and mode checks it shows that nothing of
        // the planted file was kept.
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 07777, 0644u);
        EXPECT_EQ(read_file(DUMP).substr(0, 5), "k -> ");
    }
    unlink(victim);
}

TEST_F(Store, DumpThatCannotBeWrittenClosesTheRequester)
{
    unlink(DUMP);
    // A file cannot be renamed over a directory, so putting one at the dump's name makes the
    // request fail even for root.
    ASSERT_EQ(mkdir(DUMP, 0755), 0);
    Client c, other;
    ASSERT_TRUE(c.send(push("k", 0, "v") + F("11")));
    EXPECT_TRUE(c.closed_by_store());
    ASSERT_TRUE(other.send(get("k")));
    EXPECT_EQ(normalized(other.next().value_or("")), E("k", 0, "v"));
    EXPECT_EQ(other.next(), std::optional<std::string>("7"));
    rmdir(DUMP);
    // No temporary file is left behind in /tmp.
    EXPECT_EQ(system("ls /tmp | grep -q tallyd-dump."), 256);
}

// ---- Peer credentials -----------------------------------------------------------

TEST_F(Store, OnlyRootAndAdminMembersChangeTheStore)
{
    Syslog log;
    Client root;
    ASSERT_TRUE(root.send(push("cred.key", 2, "root")));
    struct Who {
        const char *name;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool may_write;
    } who[] = {
        {"plain user", USER1, USER1, {}, false},
        {"admin by supplementary group", OPERATOR, OPERATOR, {ADMIN_GID}, true},
        {"admin by primary group", ADMINPRI, ADMIN_GID, {}, true},
    };
    struct Req {
        const char *name;
        std::string frame;
        std::string answer;  // "" when the request has none
    } writes[] = {
        {"push", push("cred.user", 1, "x"), ""},
        {"delete", F("9" + S + "cred.none"), ""},
        {"dump", F("11" + S + "cred."), "7"},
    };
    for (const auto &w : who) {
        for (const auto &r : writes) {
            SCOPED_TRACE(std::string(w.name) + ": " + r.name);
            std::string msg = as_user(w.uid, w.gid, w.groups, [&]() -> std::string {
                // Connecting inside the child, after the identity change, matters because the
                // store takes the peer's credentials at connect time.
                Client c;
                // Reading and subscribing are open to every local user.
                if (!c.send(get("cred.key") + sub(2, "watcher", "cred.")))
                    return "send failed";
                if (normalized(c.next().value_or("")) != E("cred.key", 2, "root") || c.next() != "7" ||
                    c.next() != "4")
                    return "get or subscribe not served";
                // The GET behind the request acts as a barrier: its END proves that the connection
                // survived the request. For a refused request the close must come with no frame
                // before it.
                if (!c.send(r.frame + get("\x01nothing")))
                    return "send failed";
                if (!w.may_write)
                    return c.closed_by_store() ? "" : "write request was not refused";
                if (!r.answer.empty() && c.next() != r.answer)
                    return "no answer";
                // The client subscribed to "cred." above, so its own push comes back as a
                // notification, which stands as the proof that it was stored.
                if (r.name == std::string("push") && normalized(c.next().value_or("")) != N("cred.user", 1, "x"))
                    return "push not stored";
                return c.next() == "7" ? "" : "connection not served after the request";
            });
            EXPECT_EQ(msg, "");
        }
    }
    EXPECT_EQ(log.count("Refused push request from unprivileged client (uid 1003)"), 1);
    EXPECT_EQ(log.count("Refused delete request from unprivileged client (uid 1003)"), 1);
    EXPECT_EQ(log.count("Refused dump request from unprivileged client (uid 1003)"), 1);
    // One line for each of the three request kinds, all from the plain user, so the total also
    // shows that neither admin user was refused. No wait is needed after the counts above.
    EXPECT_EQ(log.count("Refused", 0), 3);
    ASSERT_TRUE(root.send(get("cred.key")));
    EXPECT_EQ(normalized(root.next().value_or("")), E("cred.key", 2, "root"));
}

// A store connection made by a child running as UID / GID, handed back to us:
// the store took the child's credentials at connect time.
int connect_as(uid_t uid, gid_t gid)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    // One byte of ordinary data has to travel along, since a stream socket does not deliver a
    // descriptor with an empty message.
    char c = 0;
    struct iovec iov = {&c, 1};
    char ctl[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(1);
        int fd = connect_store();
        struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &fd, sizeof fd);
        // The exit closes the child's own copy, but the descriptor in the message keeps the
        // connection open until the parent has received it.
        _exit(fd >= 0 && sendmsg(sv[1], &mh, 0) == 1 ? 0 : 1);
    }
    // With this copy closed, recvmsg() returns 0 if the child ends without sending; otherwise the
    // parent would wait forever. fd then stays -1 and ok() on the Client reports it.
    close(sv[1]);
    int fd = -1;
    if (recvmsg(sv[0], &mh, 0) == 1 && CMSG_FIRSTHDR(&mh) != nullptr)
        memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&mh)), sizeof fd);
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    return fd;
}

TEST_F(Store, UnsubscribeLooksAtTheOwnConnectionFirst)
{
    // An unprivileged impostor subscribes first under the daemon's name.
    Client imp(connect_as(USER1, USER1));
    ASSERT_TRUE(imp.ok());
    Client daemon, root2, pusher;
    // The order is essential: the impostor's subscriber has to be the older one, so that a search
    // by name alone, in creation order, would find it before the daemon's.
    ASSERT_TRUE(imp.send(sub(2, "rspd", "config.ports")));
    ASSERT_EQ(imp.next(), std::optional<std::string>("4"));
    ASSERT_TRUE(daemon.send(sub(2, "rspd", "config.ports")));
    ASSERT_EQ(daemon.next(), std::optional<std::string>("4"));
    ASSERT_TRUE(imp.send(sub(2, "rspd", "config.autoresponse")));
    ASSERT_EQ(imp.next(), std::optional<std::string>("4"));

    // The daemon's own unsubscribe removes its own pattern.
    ASSERT_TRUE(daemon.send(sub(3, "rspd", "config.ports")));
    EXPECT_EQ(daemon.next(), std::optional<std::string>("4"));
    ASSERT_TRUE(pusher.send(push("config.ports.port1.speed", 1, "1") + get("\x01nothing")));
    ASSERT_EQ(pusher.next(), std::optional<std::string>("7"));
    // The impostor still gets the notification, so its pattern was left alone, while the daemon's
    // barrier below finds no frame waiting, so the pattern removed was the daemon's.
    EXPECT_EQ(normalized(imp.next().value_or("")), N("config.ports.port1.speed", 1, "1"));
    ASSERT_TRUE(daemon.send(get("\x01nothing")));
    EXPECT_EQ(daemon.next(), std::optional<std::string>("7"));

    // Root reaches another connection's subscriber of that name, as before.
    ASSERT_TRUE(root2.send(sub(10, "rspd", "config.autoresponse") + get("\x01nothing")));
    EXPECT_EQ(root2.next(), std::optional<std::string>("7"));
    ASSERT_TRUE(pusher.send(push("config.autoresponse.log", 0, "l") + get("\x01nothing")));
    ASSERT_EQ(pusher.next(), std::optional<std::string>("7"));
    ASSERT_TRUE(imp.send(get("\x01nothing")));
    EXPECT_EQ(imp.next(), std::optional<std::string>("7"));

    // The impostor cannot reach the daemon's subscription.
    ASSERT_TRUE(daemon.send(sub(2, "rspd", "config.conkeeper")));
    ASSERT_EQ(daemon.next(), std::optional<std::string>("4"));
    ASSERT_TRUE(imp.send(sub(3, "rspd", "config.conkeeper")));
    EXPECT_TRUE(imp.closed_by_store());
    ASSERT_TRUE(pusher.send(push("config.conkeeper.command", 0, "c")));
    EXPECT_EQ(normalized(daemon.next().value_or("")), N("config.conkeeper.command", 0, "c"));

    // Nor when the daemon's subscriber is the first of that name.
    Client late(connect_as(USER1, USER1));
    ASSERT_TRUE(late.send(sub(2, "rspd", "other")));
    ASSERT_EQ(late.next(), std::optional<std::string>("4"));
    // The impostor's subscriber went with its connection, which leaves the daemon's as the oldest
    // of that name. late has a subscriber called rspd too, but without this pattern, and must be
    // closed instead of reaching the daemon's.
    ASSERT_TRUE(late.send(sub(10, "rspd", "config.conkeeper")));
    EXPECT_TRUE(late.closed_by_store());
    ASSERT_TRUE(pusher.send(push("config.conkeeper.command", 0, "d")));
    EXPECT_EQ(normalized(daemon.next().value_or("")), N("config.conkeeper.command", 0, "d"));
}

// ---- Start-up ---------------------------------------------------------------

TEST_F(Store, SecondInstanceLeavesTheFirstServing)
{
    Syslog log;
    Client c;
    ASSERT_TRUE(c.send(push("keep.key", 1, "v")));
    pid_t first = store_pid();
    struct stat before;
    ASSERT_EQ(stat(SOCK, &before), 0);

    int rc = system("/usr/bin/tallyd 2>/dev/null");
    ASSERT_TRUE(WIFEXITED(rc));
    // The second instance has to give up with status 1 before it touches the socket or the pid
    // file; the inode and pid comparisons below check both.
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    EXPECT_GE(log.count("Another tallyd is serving /var/run/tallyd-sock"), 1);

    struct stat after;
    ASSERT_EQ(stat(SOCK, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(store_pid(), first);
    Client d;
    ASSERT_TRUE(d.send(get("keep")));
    EXPECT_EQ(normalized(d.next().value_or("")), E("keep.key", 1, "v"));

    // Once the first is gone, a new one takes over, empty.
    fresh_store();
    Client e;
    ASSERT_TRUE(e.send(get("keep")));
    EXPECT_EQ(e.next(), std::optional<std::string>("7"));
    EXPECT_NE(store_pid(), first);
}

TEST_F(Store, SocketReachableByEveryUserAndSignalsIgnored)
{
    struct stat st;
    ASSERT_EQ(stat(SOCK, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    Client c;
    ASSERT_TRUE(c.send(push("sig.key", 1, "v")));
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        ASSERT_EQ(kill(store_pid(), sig), 0);
    msleep(100);
    // The same connection and the entry pushed before the signals still work, which rules out that
    // the store ended and was started again in between.
    ASSERT_TRUE(c.send(get("sig")));
    EXPECT_EQ(normalized(c.next().value_or("")), E("sig.key", 1, "v"));
}

}  // namespace
