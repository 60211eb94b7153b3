// A daemon driven in-process: the test plays the store on the other end of a
// socket pair and fires the batch timers itself. Runs inside the box, whose
// /var/log is private.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portlib/log.h"
#include "scribed.h"

namespace scribed_test {

// A missing file reads as "", the same as an empty one; use exists() to tell them apart.
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    // lstat() does not follow links, so a link counts as existing even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

inline void spit(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    // The mode given to a newly created file passes through the umask; chmod() sets it exactly.
    chmod(path.c_str(), mode);
}

// The name of the running test, usable as a file name.
inline std::string test_name()
{
    // Null outside a running test, so this may only be called from a test or its fixture.
    // Parameterised tests have slashes in their names.
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string n = std::string(t->test_suite_name()) + "_" + t->name();
    for (char &c : n)
        if (c == '/')
            c = '_';
    return n;
}

struct Harness {
    struct event_base *base = nullptr;
    int peer = -1;
    struct scribed_daemon *d = nullptr;
    // Stands in for real timers: arming only notes the instance here, and nothing runs until
    // fire() is called.
    std::map<struct scribed_instance *, unsigned> armed;  // instance -> seconds
    // Lives as long as the harness, so a frame cut off at the end of one sent() can be completed
    // by the next.
    struct tallyd_reader *reader = nullptr;
    struct scribed_platform platform = {};

    static int arm(void *ctx, struct scribed_instance *inst, unsigned seconds)
    {
        static_cast<Harness *>(ctx)->armed[inst] = seconds;
        return 0;
    }
    // Serves two of the operations below. Erasing an instance that is not armed does nothing.
    static void cancel(void *ctx, struct scribed_instance *inst) { static_cast<Harness *>(ctx)->armed.erase(inst); }
    static constexpr struct scribed_timer_ops ops = {arm, cancel, cancel};

    explicit Harness(const struct scribed_platform *p = nullptr)
    {
        // Stamps are formatted in local time, so the zone is fixed before the daemon exists.
        setenv("TZ", "UTC", 1);
        tzset();
        if (p != nullptr)
            platform = *p;
        base = event_base_new();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            abort();
        peer = sv[1];
        // Lets sent() stop when nothing is left to read instead of waiting for more.
        fcntl(peer, F_SETFL, O_NONBLOCK);
        // The daemon gets the other end of the pair and pointers to this object and its platform,
        // which is why a harness cannot be copied.
        d = scribed_daemon_create(base, sv[0], &ops, this, &platform);
        reader = tallyd_reader_create(TALLYD_MAX_REPLY_BODY);
    }
    ~Harness()
    {
        // Goes before the event base, to which the events of the daemon belong. The armed map is
        // still alive here, should the daemon cancel timers on its way out.
        scribed_daemon_destroy(d);
        event_base_free(base);
        if (peer >= 0)
            close(peer);
        tallyd_reader_destroy(reader);
    }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    void pump()
    {
        // One pass can make the next event ready, as when a read queues something to write, so
        // several passes are made. None of them waits.
        for (int i = 0; i < 20; i++)
            event_base_loop(base, EVLOOP_NONBLOCK);
    }

    void send_raw(const std::string &bytes)
    {
        // The peer does not block, so bytes that do not fit into the socket buffer show as a short
        // write and fail the test here.
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        pump();
    }

    void send_body(const std::string &body)
    {
        // The header is the body length in four bytes, highest first: a body of 16 bytes gives 0,
        // 0, 0, 16.
        uint32_t n = static_cast<uint32_t>(body.size());
        std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
        send_raw(f + body);
    }

    // The store notifies KEY with TEXT, stamped at STAMP milliseconds.
    void notify(const std::string &key, uint64_t stamp, const std::string &text, int32_t type = TALLYD_ENTRY_DATA)
    {
        struct tallyd_entry e = {key.c_str(), type, stamp, text.c_str()};
        std::string frame(TALLYD_HEADER_LEN + TALLYD_MAX_REPLY_BODY + text.size(), '\0');
        ssize_t n = tallyd_encode_entry(&frame[0], frame.size(), TALLYD_MSG_NOTIFY, &e);
        ASSERT_GT(n, 0);
        // Cuts the generous buffer down to the encoded frame, so that no zero bytes follow it on
        // the wire.
        frame.resize(static_cast<size_t>(n));
        send_raw(frame);
    }

    // Bodies the daemon has written to the store so far.
    std::vector<std::string> sent()
    {
        pump();
        std::vector<std::string> out;
        for (;;) {
            int r = tallyd_reader_read(reader, peer);
            // Anything but 1 means that no complete frame is at hand, be it for lack of data, end
            // of file or an error.
            if (r != 1)
                break;
            out.emplace_back(reader->body, reader->body_len);
        }
        return out;
    }

    // Fire every armed batch timer, as if five seconds had passed.
    void fire()
    {
        // Works on a copy and clears the map first: a flush may arm a timer for the next batch,
        // which must neither fire now nor be wiped.
        auto now = armed;
        armed.clear();
        for (auto &a : now)
            scribed_flush_interval(a.first);
    }

    size_t count() const
    {
        size_t n = 0;
        struct scribed_instance *i;
        TAILQ_FOREACH(i, &d->instances, link)
        n++;
        return n;
    }
};

inline std::string sub_body(int type, const std::string &pattern)
{
    // The body alone, without the length header, as sent() returns it.
    return std::to_string(type) + TALLYD_SEP_STR + SCRIBED_NAME + TALLYD_SEP_STR + pattern;
}

// A field list of entry-text fields.
struct Fields {
    // spec points into this array, so the object must stay alive while spec is in use. A copy
    // would still point at the array of the original.
    std::vector<const char *> p;
    struct scribed_field_spec spec;
    Fields(std::initializer_list<const char *> l, const char *constant = nullptr, int arg = 0) : p(l)
    {
        // The list ends with a null pointer. It is added before data() is taken, since growing the
        // vector may move it.
        p.push_back(nullptr);
        spec = {constant, p.data(), arg};
    }
};

}  // namespace scribed_test
