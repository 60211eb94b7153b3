/*
 * Drives the store client against FakeStore, a small server running on its own thread in the same
 * process. A test gives the fixture a reply function, calls the client, and then looks at what
 * came back or at the request bodies the fake recorded. Requests without an answer arrive
 * asynchronously, so wait_for() polls before the bodies are compared. Other tests make the fake
 * stop reading, hang up or stay silent, to show that the client's waits are bounded and that it
 * reconnects.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "store_helpers.h"
#include "testdir.h"

namespace {

std::string frame_of(int type, const std::string &key, const std::string &text)
{
    struct tallyd_entry e = {key.c_str(), 2, 1234, text.c_str()};
    // The first call has no buffer and only yields the frame's length; the second fills a string
    // of exactly that size.
    ssize_t n = tallyd_encode_entry(nullptr, 0, type, &e);
    std::string out((size_t)n, '\0');
    tallyd_encode_entry(&out[0], out.size(), type, &e);
    return out;
}

std::string bare(int type)
{
    char buf[16];
    ssize_t n = tallyd_encode_arg(buf, sizeof buf, type, nullptr);
    return std::string(buf, (size_t)n);
}

// A stand-in store on a socket in a temporary directory: records every request
// body and answers through REPLY; with reading off it accepts and never reads.
class FakeStore {
public:
    using Reply = std::function<std::string(const std::string &body)>;

    FakeStore(const std::string &path, bool reading, Reply reply = nullptr)
        : path_(path), reading_(reading), reply_(std::move(reply))
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The struct is zeroed and one byte is held back, so the path stays terminated.
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bind(listener_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        listen(listener_, 8);
        // Comes last: the socket already listens, so a client can connect as soon as the
        // constructor returns, and the members that run() uses are all initialised, including
        // those declared after thread_.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeStore()
    {
        // The flag is set first and the thread joined before anything is closed, because run()
        // still polls these descriptors. After the join no other thread uses clients_, so no lock
        // is needed.
        stop_ = true;
        thread_.join();
        for (int fd : clients_)
            close(fd);
        close(listener_);
        unlink(path_.c_str());
    }
    std::vector<std::string> bodies()
    {
        // Returns a copy, since the thread may append to the vector as soon as the lock is
        // released.
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    int accepted() const { return accepted_; }
    // Close every client connection, as a store that restarts does.
    void hang_up()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // shutdown() ends the connection but keeps the descriptor open, so run() can go on polling
        // the same numbers and none is reused. Closing is left to the destructor.
        for (int fd : clients_)
            shutdown(fd, SHUT_RDWR);
    }

private:
    // Serves all clients from one loop. clients_ and readers only grow, and together, so reader i
    // belongs to client i; in fds the listener takes slot 0 and that client is at i + 1.
    void run()
    {
        std::vector<tallyd_reader *> readers;
        while (!stop_) {
            std::vector<struct pollfd> fds = {{listener_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // With reading off no event is asked for, so POLLIN is not reported and the
                // client's bytes stay in the socket until it is full.
                for (int fd : clients_)
                    fds.push_back({fd, (short)(reading_ ? POLLIN : 0), 0});
            }
            // The 20 ms limit lets the loop notice stop_ when nothing happens.
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    int small = 4096;
                    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                    std::lock_guard<std::mutex> lock(mutex_);
                    clients_.push_back(fd);
                    readers.push_back(tallyd_reader_create(TALLYD_MAX_BODY));
                    accepted_++;
                }
            }
            // A client accepted in this round is not in fds yet; it is served from the next round
            // on.
            for (size_t i = 1; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                tallyd_reader *r = readers[i - 1];
                // One wake-up may bring several requests, so the loop goes on as long as the
                // reader delivers a complete body.
                while (r && tallyd_reader_read(r, fds[i].fd) == 1) {
                    std::string body(r->body, r->body_len);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        // Recorded before the answer is written, so a client that has its answer
                        // can count on finding the request in bodies().
                        bodies_.push_back(body);
                    }
                    // An empty reply means that nothing is sent, which is how a test makes a
                    // request go unanswered. The lock is not held while the reply function runs.
                    std::string answer = reply_ ? reply_(body) : "";
                    if (!answer.empty() && write(fds[i].fd, answer.data(), answer.size()) < 0) {
                    }
                }
            }
        }
        for (tallyd_reader *r : readers)
            tallyd_reader_destroy(r);
    }

    std::string path_;
    bool reading_;
    Reply reply_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    // Guards clients_ and bodies_ while the thread runs; the two atomics above are read without
    // it.
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::string> bodies_;
};

// Tries up to 500 times, 10 ms apart, so about 5 seconds, and returns as soon as DONE holds.
bool wait_for(const std::function<bool()> &done)
{
    for (int i = 0; i < 500 && !done(); i++)
        usleep(10000);
    return done();
}

// A fake store on a socket in a temporary directory and a connection to it.
class StoreClient : public ::testing::Test {
protected:
    // The bound is generous unless a test is about it: a loaded machine may keep
    // the fake's thread from answering for a while.
    void start(bool reading, FakeStore::Reply reply = nullptr, int timeout_ms = 20000)
    {
        // The store must exist first, because opening the connection fails when there is no socket
        // at the path.
        store_.reset(new FakeStore(dir_.file("sock"), reading, std::move(reply)));
        conn_ = tallyd_conn_open(dir_.file("sock").c_str(), timeout_ms);
        ASSERT_NE(conn_, nullptr) << strerror(errno);
    }
    // Runs before the members are destroyed, so the client closes while the store is still there.
    // store_ is then destroyed before dir_, which it needs for its socket.
    void TearDown() override { tallyd_get_multiple_end(conn_); }
    TestDir dir_;
    std::unique_ptr<FakeStore> store_;
    tallyd_conn *conn_ = nullptr;
};

TEST_F(StoreClient, GetReturnsTheExactKeyAndHoldsNotifications)
{
    start(true, [](const std::string &body) {
        if (body != std::string("0") + TALLYD_SEP + "config.ports.port1")
            return std::string();
        // A notification arrives in the middle of the answer, and the keys around the right one
        // merely contain it: "port12" starts with "port1", and the last has a prefix. The text
        // itself holds a separator and a line end, which must not cut it short.
        return frame_of(TALLYD_MSG_NOTIFY, "config.x", "noticed") +
               frame_of(TALLYD_MSG_ENTRY, "config.ports.port12", "wrong") +
               frame_of(TALLYD_MSG_ENTRY, "config.ports.port1", std::string("right") + TALLYD_SEP + "\r\nend") +
               frame_of(TALLYD_MSG_ENTRY, "a.config.ports.port1", "wrong too") + bare(TALLYD_MSG_END);
    });
    tallyd_conn *conn = conn_;

    char *text = tallyd_get_multiple(conn, "config.ports.port1");
    ASSERT_NE(text, nullptr) << strerror(errno);
    EXPECT_EQ(std::string(text), std::string("right") + TALLYD_SEP + "\r\nend");
    free(text);

    struct tallyd_entry e = {};
    // A timeout of 0 is enough because the notification was set aside during the get. The second
    // call finds nothing more and returns 0 after its 50 ms.
    ASSERT_EQ(tallyd_next_notification(conn, 0, &e), 1);
    EXPECT_STREQ(e.key, "config.x");
    EXPECT_STREQ(e.text, "noticed");
    EXPECT_EQ(tallyd_next_notification(conn, 50, &e), 0);

    // The fake never answers this one: the answer's wait is bounded.
    tallyd_conn *quick = tallyd_conn_open(dir_.file("sock").c_str(), 300);
    ASSERT_NE(quick, nullptr) << strerror(errno);
    errno = 0;
    EXPECT_EQ(tallyd_get_multiple(quick, "config.other"), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    tallyd_get_multiple_end(quick);
}

TEST_F(StoreClient, AbsentKeyGivesENOENT)
{
    // The only entry has a key that begins with the one asked for, so the end frame arrives
    // without an exact match.
    start(true, [](const std::string &) {
        return frame_of(TALLYD_MSG_ENTRY, "config.ports.port12", "x") + bare(TALLYD_MSG_END);
    });
    errno = 0;
    EXPECT_EQ(tallyd_get_multiple(conn_, "config.ports.port1"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(StoreClient, RequestsAreCheckedBeforeAnythingIsSent)
{
    start(true);
    tallyd_conn *conn = conn_;
    FakeStore &store = *store_;

    const std::string key = "config.big";
    // For this 10-character key the fixed part of the body takes 15 bytes, so the text has 4081
    // characters. One more makes 4097 and is refused.
    ASSERT_EQ(tallyd_push_multiple_text(conn, key.c_str(), 1, text_for_body(key, 4096).c_str()), 0);
    errno = 0;
    EXPECT_EQ(tallyd_push_multiple_text(conn, key.c_str(), 1, text_for_body(key, 4097).c_str()), -1);
    EXPECT_EQ(errno, EMSGSIZE);

    // An empty or null key and keys holding the separator or a line end are refused by push and
    // get alike. The literal is split because "\x1eb" would be read as one longer hex escape.
    struct {
        const char *key;
    } bad[] = {{""}, {"a\x1e" "b"}, {"a\rb"}, {"a\nb"}, {nullptr}};
    for (const auto &b : bad) {
        errno = 0;
        EXPECT_EQ(tallyd_push_multiple_text(conn, b.key, 0, "v"), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(tallyd_get_multiple(conn, b.key), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_EQ(tallyd_push_multiple_long(conn, "config.n", TALLYD_ENTRY_DATA, -42), 0);
    ASSERT_EQ(tallyd_push_multiple_text(conn, "config.t", TALLYD_ENTRY_ALERT, nullptr), 0);

    // Requests on one connection arrive in order, so a refused one that had been sent after all
    // would shift the bodies compared below.
    ASSERT_TRUE(wait_for([&] { return store.bodies().size() == 3; }));
    std::vector<std::string> bodies = store.bodies();
    EXPECT_EQ(bodies[0].size(), 4096u);
    EXPECT_EQ(bodies[1], std::string("1") + TALLYD_SEP + "config.n" + TALLYD_SEP + "1" + TALLYD_SEP + "-42");
    // A null text is sent as an empty one; the separator before it stays.
    EXPECT_EQ(bodies[2], std::string("1") + TALLYD_SEP + "config.t" + TALLYD_SEP + "3" + TALLYD_SEP);
}

TEST_F(StoreClient, AStoreThatStopsReadingCannotHoldTheCaller)
{
    start(false, nullptr, 100);
    // Up to 10000 bodies of 4096 bytes, about 40 MB, are offered, so the socket fills long before
    // the limit. The push that finds it full must give up after the 100 ms set above.
    ASSERT_GE(push_until_refused(conn_, 10000), 0) << "the socket never filled";
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(StoreClient, ReconnectsAfterTheStoreHungUp)
{
    start(true);
    tallyd_conn *conn = conn_;
    FakeStore &store = *store_;
    ASSERT_EQ(tallyd_push_multiple_text(conn, "config.a", 0, "1"), 0);
    // The first request must have arrived before the hang-up, or it could be lost with the
    // connection and the count of 2 below would not be reached.
    ASSERT_TRUE(wait_for([&] { return store.bodies().size() == 1; }));
    store.hang_up();
    usleep(50000);
    ASSERT_EQ(tallyd_push_multiple_text(conn, "config.b", 0, "2"), 0) << strerror(errno);
    ASSERT_TRUE(wait_for([&] { return store.bodies().size() == 2; }));
    // Exactly one new connection was made, by the push itself and without a call to open.
    EXPECT_EQ(store.accepted(), 2);
}

TEST(StoreConnect, NoStoreNoConnection)
{
    TestDir dir;
    errno = 0;
    EXPECT_EQ(tallyd_conn_open(dir.file("sock").c_str(), 100), nullptr);
    EXPECT_EQ(errno, ENOENT);
    tallyd_get_multiple_end(nullptr);
}

} // namespace
