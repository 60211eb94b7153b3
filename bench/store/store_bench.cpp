// Benchmark of the store against Redis, measured side by side in one run.
//
// tallyd serves its real socket /var/run/tallyd-sock (run this inside the box or a
// private mount namespace: bench/store/run does); redis-server runs on a unix socket
// in a temporary folder. The Redis counterpart of a store push is PUBLISH to
// subscribers that PSUBSCRIBE to a glob matching what the store's pattern matches,
// and SET for storing keys. Every message count is bounded.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Separates the fields inside a Tallyd message body, both in the requests built here and in the
// deliveries that feed_subscriber splits. Redis messages use length-prefixed RESP strings and
// never need it.
const char SEP = '\x1e';

// Appends the text of the current errno to WHAT and ends the process with status 1. It is not
// declared noreturn, which is why functions with a result still have a return after calling it.
void die(const char *what)
{
    fprintf(stderr, "store_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

// Monotonic time, so a change of the wall clock cannot distort an interval. measure_latency puts
// this value in the payload and the reader thread subtracts it from its own reading; that works
// because both ends run in this one process and share the clock.
uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Splits MS into seconds and nanoseconds, as nanosleep wants tv_nsec below one second: 1500 ms
// becomes 1 s and 500000000 ns.
void msleep(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Returns a connected blocking socket that the caller must close, or -1 when nobody accepts at
// PATH. A refused connection is not fatal because the start functions call this repeatedly until
// the server is up; failing to create a socket at all ends the run.
int unix_connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes the whole string, going on after partial writes and interrupted calls. The sockets are
// blocking, so this stalls when the server reads slowly. A closed peer arrives here as a write
// error rather than a signal, because main ignores SIGPIPE.
void send_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("write");
        off += size_t(n);
    }
}

// CPU seconds a process has used so far: the sum over its threads of the
// scheduler's nanosecond run times, or the tick counts where that is missing.
double cpu_seconds(pid_t pid)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    double sum = 0;
    bool any = false;
    if (DIR *d = opendir(task.c_str())) {
        while (struct dirent *de = readdir(d)) {
            if (de->d_name[0] == '.')
                continue;
            // The first field of schedstat is the time the thread has spent running, in
            // nanoseconds. Tick counts are far coarser, so they serve just as the fallback when no
            // thread gave a figure.
            std::ifstream f(task + "/" + de->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (f >> ns) {
                sum += double(ns) / 1e9;
                any = true;
            }
        }
        closedir(d);
    }
    if (any)
        return sum;

    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name in field 2 stands in parentheses and may itself hold spaces or parentheses,
    // so counting fields from the start of the line could go wrong. Searching for the last ')' and
    // skipping it and one space puts the stream at field 3, which is where the loop starts
    // counting.
    size_t close_paren = all.rfind(')');
    std::istringstream in(all.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 of the stat line are user and system time in clock ticks. With 100 ticks a
    // second, utime 250 and stime 50 give 3.0 seconds.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Resident size from the VmRSS line, which the kernel gives in kB; stol skips the blanks after the
// six characters of the label. Returns -1 when the line is absent, for example because the process
// is gone.
long rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// ---- The two servers' wire forms ----------------------------------------------------

struct Server {
    // The measurements see a server through this interface alone. Requests are returned as bytes
    // rather than sent, so a caller can join many into one write. The feed functions remove the
    // complete messages from BUF and leave a partial one at its front, so each connection needs a
    // buffer of its own that lives across reads.
    virtual ~Server() = default;
    virtual const char *name() const = 0;
    virtual pid_t pid() const = 0;
    virtual int connect_client() const = 0;
    // Request that makes FD's connection a subscriber of keys holding "bench.deliver".
    virtual std::string subscribe_request() const = 0;
    // The delivery and latency measurements use publish, the push and memory measurements use
    // store. They differ most for Redis, where PUBLISH hands a message to subscribers and keeps
    // nothing, while SET keeps the value.
    virtual std::string publish(const std::string &key, const std::string &payload) const = 0;
    virtual std::string store(const std::string &key, const std::string &value) const = 0;
    // A request whose answer means every earlier request was handled.
    virtual std::string barrier() const = 0;
    // A request removing every stored key (answered like a publish).
    virtual std::string clear_all() const = 0;
    // Feed bytes read from a subscriber; calls FN(payload) per delivered message.
    // Returns the number of non-message replies (acknowledgements) seen.
    virtual int feed_subscriber(std::string &buf, const std::function<void(const std::string &)> &fn) const = 0;
    // Feed bytes read from a publisher; returns how many replies completed.
    virtual int feed_publisher(std::string &buf) const = 0;
    // How many replies a publish and a store produce.
    virtual int publish_replies() const = 0;
};

// Puts a four-byte length, highest byte first, before the body. A body of 300 bytes gets the
// prefix 00 00 01 2c. The length leaves out the prefix itself, which next_frame relies on.
std::string frame(const std::string &body)
{
    uint32_t n = uint32_t(body.size());
    std::string f{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return f + body;
}

// Builds and parses length-prefixed frames whose first body byte tells the kind of message. pid_
// stays 0 until main fills it in, and has to be set before anything measures CPU time or memory.
struct Tallyd : Server {
    pid_t pid_ = 0;
    const char *name() const override { return "tallyd"; }
    pid_t pid() const override { return pid_; }
    int connect_client() const override { return unix_connect("/var/run/tallyd-sock"); }
    std::string subscribe_request() const override
    {
        return frame(std::string("2") + SEP + "bench" + SEP + "bench.deliver");
    }
    std::string publish(const std::string &key, const std::string &payload) const override
    {
        // The separator is made into a std::string first because "1" + SEP would add a number to a
        // pointer instead of joining text. publish and store differ in one field, the "2" or "1"
        // after the key.
        return frame("1" + std::string(1, SEP) + key + SEP + "2" + SEP + payload);
    }
    std::string store(const std::string &key, const std::string &value) const override
    {
        return frame("1" + std::string(1, SEP) + key + SEP + "1" + SEP + value);
    }
    // The hex escape ends after 01 because 'n' is not a hex digit, so the field is one control
    // byte followed by "none".
    std::string barrier() const override { return frame(std::string("0") + SEP + "\x01none"); }
    std::string clear_all() const override { return frame(std::string("9") + SEP + "config."); }
    // Takes one complete frame at OFF into BODY and moves OFF past it. When the prefix or the body
    // has not fully arrived it returns false and leaves OFF alone, so the same bytes are tried
    // again after the next read. OFF must not exceed the buffer size, or the unsigned subtraction
    // would wrap.
    static bool next_frame(std::string &buf, size_t &off, std::string *body)
    {
        if (buf.size() - off < 4)
            return false;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(buf.data() + off);
        size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
        if (buf.size() - off - 4 < n)
            return false;
        body->assign(buf, off + 4, n);
        off += 4 + n;
        return true;
    }
    int feed_subscriber(std::string &buf, const std::function<void(const std::string &)> &fn) const override
    {
        size_t off = 0;
        int acks = 0;
        std::string body;
        while (next_frame(buf, off, &body)) {
            // An empty body also gets here without harm to the test: body[0] is then the
            // terminating null, and the frame counts as an acknowledgement.
            if (body[0] == '8') {
                // The payload is the text: everything after the fourth separator.
                size_t at = 0;
                // The first search starts at 0 and each later one just past the previous hit.
                // Writing the separator as |, the body "8|a|b|c|40" has hits at 1, 3, 5 and 7, so
                // the payload is "40". A separator inside the payload is kept, and a body with
                // fewer than four yields an empty payload.
                for (int i = 0; i < 4 && at != std::string::npos; i++)
                    at = body.find(SEP, at + (i > 0));
                fn(at == std::string::npos ? std::string() : body.substr(at + 1));
            } else {
                acks++;
            }
        }
        // Consumed frames are erased once, after the loop. Erasing inside it would move the rest
        // of the buffer for every frame.
        buf.erase(0, off);
        return acks;
    }
    int feed_publisher(std::string &buf) const override
    {
        size_t off = 0;
        int n = 0;
        std::string body;
        while (next_frame(buf, off, &body))
            n++;
        buf.erase(0, off);
        return n;
    }
    // No reply is expected for a publish or a store, so the waits in the measurements, which
    // multiply by this number and add one, come down to waiting for the barrier's answer.
    int publish_replies() const override { return 0; }
};

// Encodes a command as a RESP array of bulk strings. {"SET", "k", "v"} becomes *3, $3, SET, $1, k,
// $1, v, each ended by CR LF. The lengths let a value hold any byte, line ends included.
std::string resp(std::initializer_list<std::string> args)
{
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto &a : args)
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// Speaks RESP over the unix socket in sock. Both sock and pid_ are filled in by main, and sock
// must be set before the first connect_client.
struct Redis : Server {
    pid_t pid_ = 0;
    std::string sock;
    const char *name() const override { return "redis"; }
    pid_t pid() const override { return pid_; }
    int connect_client() const override { return unix_connect(sock); }
    std::string subscribe_request() const override { return resp({"PSUBSCRIBE", "*bench.deliver*"}); }
    std::string publish(const std::string &key, const std::string &payload) const override
    {
        return resp({"PUBLISH", key, payload});
    }
    std::string store(const std::string &key, const std::string &value) const override
    {
        return resp({"SET", key, value});
    }
    std::string barrier() const override { return resp({"PING"}); }
    std::string clear_all() const override { return resp({"FLUSHALL"}); }
    // One RESP array of bulk strings at OFF, or false when incomplete.
    static bool next_array(const std::string &buf, size_t &off, std::vector<std::string> *out)
    {
        // A local cursor does the parsing and OFF is updated just at the end. If the array breaks
        // off halfway, the caller's offset still points at its start and nothing is lost.
        size_t p = off;
        auto line = [&](std::string *l) {
            size_t e = buf.find("\r\n", p);
            if (e == std::string::npos)
                return false;
            l->assign(buf, p, e - p);
            p = e + 2;
            return true;
        };
        std::string l;
        if (!line(&l) || l[0] != '*')
            return false;
        long n = std::stol(l.substr(1));
        out->clear();
        for (long i = 0; i < n; i++) {
            if (!line(&l))
                return false;
            // Integer elements carry their value on the line itself, with no length and no further
            // data. The confirmation of PSUBSCRIBE ends in one, the subscription count.
            if (l[0] == ':') {
                out->push_back(l.substr(1));
                continue;
            }
            size_t len = size_t(std::stol(l.substr(1)));
            // The two extra bytes are the CR LF after the bulk string. They must have arrived too,
            // or the next element would begin inside them.
            if (buf.size() < p + len + 2)
                return false;
            out->push_back(buf.substr(p, len));
            p += len + 2;
        }
        off = p;
        return true;
    }
    int feed_subscriber(std::string &buf, const std::function<void(const std::string &)> &fn) const override
    {
        size_t off = 0;
        int acks = 0;
        std::vector<std::string> a;
        while (next_array(buf, off, &a)) {
            // A pattern delivery has four elements: "pmessage", the pattern, the channel and the
            // payload. The confirmation of PSUBSCRIBE has three, so it falls to the
            // acknowledgement count.
            if (a.size() == 4 && a[0] == "pmessage")
                fn(a[3]);
            else
                acks++;
        }
        buf.erase(0, off);
        return acks;
    }
    int feed_publisher(std::string &buf) const override
    {
        // Integer and simple-string replies: one line each.
        int n = 0;
        size_t off = 0, e;
        // A reply counts once its CR LF is in the buffer; a line cut off by the read stays for the
        // next call. This works because PUBLISH, SET, PING and FLUSHALL each answer with a single
        // line, such as ":1" or "+OK".
        while ((e = buf.find("\r\n", off)) != std::string::npos) {
            n++;
            off = e + 2;
        }
        buf.erase(0, off);
        return n;
    }
    int publish_replies() const override { return 1; }
};

// ---- Measurements ---------------------------------------------------------------------

// Reads what a publisher connection gets back, counting completed replies.
struct ReplyDrain {
    const Server &srv;
    int fd;
    std::atomic<long> replies{0};
    std::atomic<bool> stop{false};
    std::thread t;
    // The thread starts in the constructor body, when all the members it uses are already
    // initialized. It keeps the replies from piling up in the socket while the main thread is busy
    // sending, which could otherwise block both the server and the sender.
    ReplyDrain(const Server &s, int f) : srv(s), fd(f)
    {
        t = std::thread([this] {
            std::string buf;
            char tmp[65536];
            while (!stop) {
                struct pollfd p = {fd, POLLIN, 0};
                // The 50 ms limit bounds how long a set stop flag goes unnoticed when nothing
                // arrives.
                if (poll(&p, 1, 50) <= 0)
                    continue;
                ssize_t n = read(fd, tmp, sizeof tmp);
                if (n <= 0)
                    break;
                buf.append(tmp, size_t(n));
                replies += srv.feed_publisher(buf);
            }
        });
    }
    // N is a total since the connection was opened, not a number of further replies, so a caller
    // waiting a second time has to add what was counted before.
    void wait_for(long n)
    {
        while (replies < n)
            std::this_thread::yield();
    }
    ~ReplyDrain()
    {
        stop = true;
        t.join();
    }
};

// Subscribers read by one thread over epoll.
struct Subscribers {
    const Server &srv;
    std::vector<int> fds;
    std::vector<std::string> bufs;
    std::atomic<long> delivered{0};
    std::atomic<long> acks{0};
    std::atomic<bool> stop{false};
    std::vector<uint64_t> latencies;  // ns, when the payload carries a send time
    bool record_latency = false;
    std::thread t;

    // Connects and subscribes everyone, then starts the reader and returns when each connection
    // has had its acknowledgement. Without that wait, messages published right after could reach
    // the server before a subscription and never be delivered, and the waits on delivered would
    // not end.
    Subscribers(const Server &s, int count, bool latency) : srv(s), bufs(size_t(count)), record_latency(latency)
    {
        for (int i = 0; i < count; i++) {
            int fd = srv.connect_client();
            if (fd < 0)
                die("subscriber connect");
            send_all(fd, srv.subscribe_request());
            fds.push_back(fd);
        }
        t = std::thread([this] { run(); });
        while (acks < long(fds.size()))
            std::this_thread::yield();
    }
    void run()
    {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < fds.size(); i++) {
            // The epoll data carries the index rather than the descriptor, so an event leads
            // straight to both fds[i] and its buffer bufs[i].
            struct epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
        char tmp[65536];
        struct epoll_event evs[64];
        while (!stop) {
            int n = epoll_wait(ep, evs, 64, 50);
            for (int k = 0; k < n; k++) {
                size_t i = evs[k].data.u64;
                // One read per event is enough: epoll is level-triggered here, so bytes beyond
                // these 64 KiB raise the event again on the next wait.
                ssize_t got = read(fds[i], tmp, sizeof tmp);
                if (got <= 0) {
                    fprintf(stderr, "store_bench: %s closed a subscriber\n", srv.name());
                    exit(1);
                }
                bufs[i].append(tmp, size_t(got));
                long d = 0;
                // Latencies are appended inside the callback and delivered is raised afterwards. A
                // thread that sees the full delivered count can therefore read the latencies
                // without a lock.
                acks += srv.feed_subscriber(bufs[i], [&](const std::string &payload) {
                    d++;
                    if (record_latency)
                        latencies.push_back(now_ns() - std::stoull(payload));
                });
                delivered += d;
            }
        }
        close(ep);
    }
    // The reader is joined before the sockets are closed; closing first would make its read fail
    // and end the whole benchmark with an error.
    ~Subscribers()
    {
        stop = true;
        t.join();
        for (int fd : fds)
            close(fd);
    }
};

// Deliveries per second of wall time and per second of server CPU time. A message that reaches 10
// subscribers counts as 10 deliveries.
struct Delivery {
    double per_sec;
    double per_cpu_sec;
};

// Publish MESSAGES to SUBS subscribers with a bounded number in flight.
Delivery measure_delivery(const Server &srv, int subs, long messages)
{
    Subscribers s(srv, subs, false);
    int pub = srv.connect_client();
    ReplyDrain drain(srv, pub);
    const long window = 2000;  // messages ahead of the slowest delivery
    const std::string payload(40, 'p');
    double cpu0 = cpu_seconds(srv.pid());
    uint64_t t0 = now_ns();
    std::string batch;
    for (long sent = 0; sent < messages;) {
        // Holds the sender back by the sum of deliveries over all subscribers. With 10 subscribers
        // and 2300 messages sent, 300 * 10 = 3000 deliveries must be in before the next batch goes
        // out. Up to 2000 messages the left side is not positive and nothing waits.
        while ((sent - window) * subs > s.delivered)
            std::this_thread::yield();
        batch.clear();
        for (int i = 0; i < 100 && sent < messages; i++, sent++)
            batch += srv.publish("config.bench.deliver.key", payload);
        send_all(pub, batch);
    }
    while (s.delivered < messages * subs)
        std::this_thread::yield();
    double secs = double(now_ns() - t0) / 1e9;
    double cpu = cpu_seconds(srv.pid()) - cpu0;
    // Kept out of the timed part: the figures end with the last delivery, and the publisher's own
    // replies are then awaited before its connection is closed.
    drain.wait_for(messages * srv.publish_replies());
    close(pub);
    double total = double(messages) * subs;
    // The CPU difference can be zero when a short run falls within one clock tick, so that case
    // gives 0 instead of a division by zero.
    return {total / secs, cpu > 0 ? total / cpu : 0};
}

struct PushCost {
    double us_per_push;      // wall clock, pipelined
    double cpu_us_per_push;  // server CPU
};

// Store KEYS distinct keys, then replace them round-robin PUSHES times.
PushCost measure_push(const Server &srv, long keys, long pushes, const std::string &tag)
{
    // One connection serves both the filling and the timed phase, so the server handles the
    // requests in order and a barrier reply proves that the stores before it are done.
    int c = srv.connect_client();
    ReplyDrain drain(srv, c);
    long expected = 0;
    std::string batch;
    auto flush = [&] {
        send_all(c, batch);
        batch.clear();
    };
    auto key = [&](long i) { return "config.bench." + tag + ".port" + std::to_string(i) + ".status"; };
    for (long i = 0; i < keys; i++) {
        batch += srv.store(key(i), "value");
        expected++;
        // Batches of about 64 KiB keep the number of write calls low, so the cost measured is
        // mostly that of handling the stores.
        if (batch.size() > 65536)
            flush();
    }
    batch += srv.barrier();
    flush();
    drain.wait_for(expected * (srv.publish_replies()) + 1);
    // Replies so far are the starting point for the second wait. For Redis with 10 keys that is 10
    // + 1 = 11, and after 1000 pushes the target is 11 + 1000 + 1 = 1012. For Tallyd it goes from
    // 1 to 2.
    long base = drain.replies;

    double cpu0 = cpu_seconds(srv.pid());
    uint64_t t0 = now_ns();
    for (long i = 0; i < pushes; i++) {
        // The remainder walks through the keys again and again, so no key is added in the timed
        // phase and the store keeps its size. The values run from "value0" to "value7", all of one
        // length.
        batch += srv.store(key(i % keys), "value" + std::to_string(i & 7));
        if (batch.size() > 65536)
            flush();
    }
    batch += srv.barrier();
    flush();
    drain.wait_for(base + pushes * srv.publish_replies() + 1);
    double secs = double(now_ns() - t0) / 1e9;
    double cpu = cpu_seconds(srv.pid()) - cpu0;
    close(c);
    return {secs * 1e6 / double(pushes), cpu * 1e6 / double(pushes)};
}

struct Latency {
    double p50_us, p99_us;
};

// One subscriber; one message every INTERVAL_US, each carrying its send time.
Latency measure_latency(const Server &srv, long messages, int interval_us)
{
    // Just one subscriber, with latency recording on, so each payload has to be a bare decimal
    // number that stoull can read.
    Subscribers s(srv, 1, true);
    int pub = srv.connect_client();
    ReplyDrain drain(srv, pub);
    uint64_t next = now_ns();
    for (long i = 0; i < messages; i++) {
        while (now_ns() < next)
            std::this_thread::yield();
        send_all(pub, srv.publish("config.bench.deliver.latency", std::to_string(now_ns())));
        // The schedule advances from the planned time, not from the moment of sending, so a late
        // message does not shift those after it. An interval of 500 us adds 500000 ns and gives
        // 2000 messages a second.
        next += uint64_t(interval_us) * 1000u;
    }
    while (s.delivered < messages)
        std::this_thread::yield();
    // Every message is in: the reader thread appends no more latencies.
    std::vector<uint64_t> l = s.latencies;
    std::sort(l.begin(), l.end());
    close(pub);
    // Percentiles are picked by position in the sorted list: of 10000 samples, entries 5000 and
    // 9900. At least one message is needed, as an empty list has no such entries.
    return {double(l[l.size() / 2]) / 1e3, double(l[l.size() * 99 / 100]) / 1e3};
}

// Resident memory added by ENTRIES stored keys, in KiB.
double measure_memory(const Server &srv, long entries)
{
    int c = srv.connect_client();
    ReplyDrain drain(srv, c);
    // Gives the server a moment to settle after the connection before its size is read; the pause
    // before the second reading does the same after the stores.
    msleep(100);
    long before = rss_kib(srv.pid());
    std::string batch;
    for (long i = 0; i < entries; i++) {
        batch += srv.store("config.ports.port" + std::to_string(i) + ".serial.event.signal.dcd", "1");
        if (batch.size() > 65536) {
            send_all(c, batch);
            batch.clear();
        }
    }
    batch += srv.barrier();
    send_all(c, batch);
    drain.wait_for(entries * srv.publish_replies() + 1);
    msleep(100);
    long after = rss_kib(srv.pid());
    close(c);
    return double(after - before);
}

// Remove every stored key, and wait until that is done.
void clear(const Server &srv)
{
    int c = srv.connect_client();
    ReplyDrain drain(srv, c);
    // The barrier goes out behind the removal in the same write. Redis answers both, so two
    // replies are awaited; Tallyd is expected to answer the barrier alone, so one is.
    send_all(c, srv.clear_all() + srv.barrier());
    drain.wait_for(srv.publish_replies() + 1);
    close(c);
}

// ---- Starting the servers -------------------------------------------------------------

pid_t start_tallyd(const char *prog)
{
    // A server already on this socket would be measured in place of the one started here, so the
    // run stops.
    if (unix_connect("/var/run/tallyd-sock") >= 0) {
        fprintf(stderr, "store_bench: a store already serves /var/run/tallyd-sock; run inside a private box\n");
        exit(1);
    }
    std::string cmd = std::string(prog) + " >/dev/null 2>&1";
    // system waits for the shell, so the program has to put itself in the background and return 0
    // for the run to go on. Its process id is then not known from the start and is read from the
    // pid file.
    if (system(cmd.c_str()) != 0)
        die("starting tallyd");
    // Tries every 10 ms, 500 times, which allows about five seconds for the socket to accept.
    for (int i = 0; i < 500; i++) {
        int fd = unix_connect("/var/run/tallyd-sock");
        if (fd >= 0) {
            close(fd);
            std::ifstream f("/var/run/tallyd.pid");
            long pid = 0;
            f >> pid;
            return pid_t(pid);
        }
        msleep(10);
    }
    die("tallyd did not start");
    return 0;
}

pid_t start_redis(const std::string &dir, const std::string &sock)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        // Port 0 turns TCP off, and the empty save rule and "appendonly no" keep disk writes out
        // of the figures. Without daemonizing, the server keeps the process id that fork returned,
        // which main needs for CPU times, kill and waitpid.
        execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", sock.c_str(), "--dir", dir.c_str(),
               "--save", "", "--appendonly", "no", "--daemonize", "no", static_cast<char *>(nullptr));
        // Reached when exec failed. _exit leaves the parent's buffered output alone, which exit
        // would print a second time.
        _exit(127);
    }
    for (int i = 0; i < 500; i++) {
        int fd = unix_connect(sock);
        if (fd >= 0) {
            close(fd);
            return pid;
        }
        msleep(10);
    }
    die("redis-server did not start");
    return 0;
}

// Prints both figures and T divided by R; a zero R shows the ratio as 0.
void row(const char *what, double t, double r, const char *unit)
{
    printf("%-44s %14.3f %14.3f %10.3f  %s\n", what, t, r, r != 0 ? t / r : 0.0, unit);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *tallyd_prog = argc > 1 ? argv[1] : "/usr/bin/tallyd";
    long scale = argc > 2 ? std::stol(argv[2]) : 1;  // divides every message count
    // Further arguments pick sections: memory delivery push latency (default all).
    auto want = [&](const char *section) {
        if (argc <= 3)
            return true;
        for (int i = 3; i < argc; i++) {
            if (strcmp(argv[i], section) == 0)
                return true;
        }
        return false;
    };
    signal(SIGPIPE, SIG_IGN);

    // Has to be a writable array, since mkdtemp puts the chosen name in place of the X characters.
    char dir[] = "/tmp/store-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        die("mkdtemp");
    Tallyd t;
    t.pid_ = start_tallyd(tallyd_prog);
    Redis r;
    r.sock = std::string(dir) + "/redis.sock";
    r.pid_ = start_redis(dir, r.sock);
    // Index 0 is Tallyd and index 1 is Redis in every result array below, which matches the column
    // order of row.
    Server *both[] = {&t, &r};

    printf("%-44s %14s %14s %10s\n", "measure", "tallyd", "redis", "ratio");
    // Memory first, while both servers are fresh; every section leaves them empty.
    if (want("memory")) {
        double mem[2];
        for (int i = 0; i < 2; i++) {
            mem[i] = measure_memory(*both[i], 100000);
            clear(*both[i]);
        }
        row("resident KiB per 100000 entries", mem[0], mem[1], "lower is better");
    }
    if (want("delivery")) {
        for (int subs : {1, 10, 50}) {
            // Fewer messages as subscribers grow, so the total stays bounded: at scale 1 it is
            // 400000 for 1 subscriber, 200000 for 10 and 40000 for 50, which is at most 2000000
            // deliveries.
            long messages = std::min(400000L, 2000000L / subs) / scale;
            Delivery d[2];
            for (int i = 0; i < 2; i++)
                d[i] = measure_delivery(*both[i], subs, messages);
            std::string w = "deliveries/s, " + std::to_string(subs) + " subscribers";
            row(w.c_str(), d[0].per_sec, d[1].per_sec, "higher is better");
            w = "deliveries/server CPU-s, " + std::to_string(subs) + " subscribers";
            row(w.c_str(), d[0].per_cpu_sec, d[1].per_cpu_sec, "higher is better");
        }
    }
    if (want("push")) {
        PushCost pc[2][2];
        long pushes = 1000000 / scale;
        // The best of five runs of each, the two key counts taking turns, taken alike
        // for both servers, to keep other load on the machine out of the figures.
        for (int i = 0; i < 2; i++) {
            long keys[2] = {10, 100000};
            for (int run = 0; run < 5; run++) {
                for (int k = 0; k < 2; k++) {
                    clear(*both[i]);
                    PushCost c = measure_push(*both[i], keys[k], pushes, k == 0 ? "few" : "many");
                    // The first run fills the entry, so it is not read before it is set. CPU and
                    // wall time are each kept at their own minimum and may come from different
                    // runs.
                    if (run == 0 || c.cpu_us_per_push < pc[i][k].cpu_us_per_push)
                        pc[i][k].cpu_us_per_push = c.cpu_us_per_push;
                    if (run == 0 || c.us_per_push < pc[i][k].us_per_push)
                        pc[i][k].us_per_push = c.us_per_push;
                }
            }
            clear(*both[i]);
        }
        row("push cost us (wall), 10 stored keys", pc[0][0].us_per_push, pc[1][0].us_per_push, "lower is better");
        row("push cost us (wall), 100000 stored keys", pc[0][1].us_per_push, pc[1][1].us_per_push,
            "lower is better");
        row("push cost server CPU us, 10 stored keys", pc[0][0].cpu_us_per_push, pc[1][0].cpu_us_per_push,
            "lower is better");
        row("push cost server CPU us, 100000 stored keys", pc[0][1].cpu_us_per_push, pc[1][1].cpu_us_per_push,
            "lower is better");
        printf("%-44s %14.3f %14.3f %10s  %s\n", "push cost 100000 keys / 10 keys (server CPU)",
               pc[0][1].cpu_us_per_push / pc[0][0].cpu_us_per_push, pc[1][1].cpu_us_per_push / pc[1][0].cpu_us_per_push,
               "", "goal for tallyd <= 1.3");
    }
    if (want("latency")) {
        Latency lat[2];
        for (int i = 0; i < 2; i++)
            lat[i] = measure_latency(*both[i], 10000 / scale, 500);
        row("push-to-notify latency p50 us, 2000/s", lat[0].p50_us, lat[1].p50_us, "lower is better");
        row("push-to-notify latency p99 us, 2000/s", lat[0].p99_us, lat[1].p99_us, "lower is better");
    }
    printf("ratio = tallyd / redis; goal: deliveries per server CPU-s at 10 subscribers ratio >= 1\n");
    kill(r.pid_, SIGKILL);
    kill(t.pid_, SIGKILL);
    // Redis is a direct child and is reaped here. Tallyd was started through a shell, so it is not
    // a child to wait for.
    waitpid(r.pid_, nullptr, 0);
    // A server ended by SIGKILL leaves its socket file behind, and rmdir succeeds just on an empty
    // folder.
    unlink(r.sock.c_str());
    rmdir(dir);
    return 0;
}
