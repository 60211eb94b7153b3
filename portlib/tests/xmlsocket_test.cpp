// XML socket over socket pairs and a real event base.
#include <portlib/xmlsocket.h>

#include <event2/event.h>
#include <event2/event_compat.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The serialized text comes in a malloc'd buffer, so it is copied into the string and then
// released with free. A null buffer gives an empty string, which then fails the caller's
// comparison instead of crashing.
std::string print_root(const xml_tree *tree)
{
    char *s = xml_element_write_buffer(xml_tree_root(tree), nullptr);
    std::string out(s ? s : "");
    free(s);
    return out;
}

// A reply whose text is about SIZE bytes.
xml_tree *big_reply(size_t size)
{
    xml_tree *t = xml_tree_create();
    xml_element *root = xml_tree_set_root(t, "response");
    // The tags come on top of SIZE, so the tests measure the serialized text where the exact
    // length matters.
    xml_element_add_text(root, "data", std::string(size, 'x').c_str());
    return t;
}

// One connection: the xmlsocket on one end of a socket pair, the test as its peer.
struct Conn {
    xmlsocket *xs = nullptr;
    int peer = -1;
    std::vector<std::string> got;  // each request's root, "<end>" for the end
    // Runs for every request (after it is recorded); may reply or destroy.
    std::function<void(Conn &, xml_tree *)> on_request;
    // When false, the test keeps using xs after the end and leaves the destroying to ~Conn.
    bool destroy_on_end = true;

    // A null tree reports the end of the connection, any other tree is one complete request.
    // Neither this function nor echo destroys the request tree, unlike the parser callback in
    // parse_replies.
    static void on_doc(void *arg, xmlsocket *xs, xml_tree *tree)
    {
        auto *c = static_cast<Conn *>(arg);
        EXPECT_EQ(xs, c->xs);
        if (!tree) {
            c->got.push_back("<end>");
            if (c->destroy_on_end) {
                xmlsocket_destroy(c->xs);
                // Cleared so that ~Conn does not destroy the same socket a second time.
                c->xs = nullptr;
            }
            return;
        }
        // Recorded before the handler runs, because the handler may destroy the socket; nothing
        // here touches xs after it returns.
        c->got.push_back(print_root(tree));
        if (c->on_request)
            c->on_request(*c, tree);
    }

    // A failed ASSERT returns from open only, so the calling test goes on. The xmlsocket takes
    // over sv[0], which is why Conn keeps and closes just the peer end.
    void open()
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        // Without this, drain would block in read as soon as the peer has taken everything that is
        // there.
        ASSERT_EQ(fcntl(peer, F_SETFL, O_NONBLOCK), 0);
        // The callback argument is this object's address, so a Conn must not be moved or copied
        // once it is open.
        ASSERT_EQ(xmlsocket_create(&xs, sv[0], on_doc, this), 0);
        ASSERT_EQ(xmlsocket_enable(xs), 0);
    }
    ~Conn()
    {
        xmlsocket_destroy(xs);
        if (peer >= 0)
            close(peer);
    }
    void send(const std::string &s)
    {
        // The peer does not block, so input larger than the free buffer space gives a short write
        // and fails here. Larger input has to be sent in pieces with pump between them.
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Everything the peer can read now; "closed" is set at end of file.
    std::string drain(bool *closed = nullptr)
    {
        std::string out;
        char b[65536];
        for (;;) {
            ssize_t n = read(peer, b, sizeof b);
            if (n > 0) {
                out.append(b, static_cast<size_t>(n));
                continue;
            }
            // A read of 0 is end of file. A result of -1, normally because nothing is waiting yet,
            // also ends the loop but leaves closed false.
            if (closed)
                *closed = n == 0;
            return out;
        }
    }
};

class XmlSocket : public ::testing::Test {
protected:
    event_base *base = nullptr;
    // xmlsocket_create is given no base; event_init sets the current base that libevent's older
    // calls use, so it has to run before a test opens a connection.
    void SetUp() override { base = event_init(); }
    // Each Conn is local to a test body and is gone by now, so no socket outlives the base it is
    // registered with.
    void TearDown() override { event_base_free(base); }
    // Each round handles what is ready now and returns without waiting, so a test in which nothing
    // happens still finishes.
    void pump(int rounds = 20)
    {
        for (int i = 0; i < rounds; i++)
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
};

// Replies parsed back on the peer's side.
std::vector<std::string> parse_replies(const std::string &stream)
{
    std::vector<std::string> docs;
    xml_parser *p = xml_parser_create(0);
    // The lambda captures nothing, so that it converts to a plain function pointer; the vector
    // travels through ctx. The tree belongs to the callback here and is destroyed after printing.
    auto take = [](void *ctx, xml_tree *t) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(print_root(t));
        xml_tree_destroy(t);
    };
    EXPECT_EQ(xml_parser_stream_feed(p, stream.data(), stream.size(), take, &docs), 0)
        << xml_parser_error_string(p);
    // Nothing may be left over: a reply cut off in the middle would otherwise go unnoticed.
    EXPECT_EQ(xml_parser_stream_pending(p), 0u);
    xml_parser_destroy(p);
    return docs;
}

// Answers with the name of the root's first child: <command><stats/></command> gives
// <response><echo>stats</echo></response>, and a root without children gives an empty echo. The
// reply is destroyed straight after the write, so queued output must not depend on the tree.
void echo(Conn &c, xml_tree *request)
{
    xml_tree *reply = xml_tree_create();
    xml_element *root = xml_tree_set_root(reply, "response");
    xml_element *first = xml_element_first(xml_tree_root(request));
    xml_element_add_text(root, "echo", first ? xml_element_name(first) : "");
    EXPECT_GT(xmlsocket_write(c.xs, reply), 0);
    xml_tree_destroy(reply);
}

TEST_F(XmlSocket, RequestOverThreeWritesGivesOneCallback)
{
    Conn c;
    c.open();
    int fd = xmlsocket_fd(c.xs);
    // socketpair was asked for neither flag, so both must come from xmlsocket_create.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // The cut falls inside the tag name, so the parser has to carry a partial token from one read
    // to the next.
    c.send("<?xml version=\"1.0\"?>\n<com");
    pump();
    c.send("mand><reserve><port>port03</port>");
    pump();
    EXPECT_TRUE(c.got.empty());
    c.send("<client>me</client></reserve></command>\n");
    pump();
    EXPECT_EQ(c.got, std::vector<std::string>{
                         "<command><reserve><port>port03</port><client>me</client></reserve></command>"});
}

TEST_F(XmlSocket, TwoRequestsInOneWriteAreAnsweredInOrder)
{
    Conn c;
    c.open();
    c.on_request = echo;
    c.send("<command><stats/></command>\n<command><users/></command>");
    pump();
    EXPECT_EQ(c.got, (std::vector<std::string>{"<command><stats/></command>", "<command><users/></command>"}));
    EXPECT_EQ(parse_replies(c.drain()), (std::vector<std::string>{"<response><echo>stats</echo></response>",
                                                                   "<response><echo>users</echo></response>"}));
}

TEST_F(XmlSocket, RefusedInputEndsOnlyThatConnection)
{
    // The tags take 9 + 10 = 19 bytes, so this document is 65536 bytes long and the next one, with
    // one more x, 65537.
    std::string fits = "<command>" + std::string(65536 - 19, 'x') + "</command>";
    ASSERT_EQ(fits.size(), 65536u);
    std::string big = "<command>" + std::string(65536 - 18, 'x') + "</command>";
    struct Case {
        const char *what;
        std::string input;
        size_t docs;  // documents handed out before the end
        bool ends;
    } cases[] = {
        {"not well-formed", "<command><stats/></command><command><a></b></command>", 1, true},
        {"junk", "hello\n", 0, true},
        {"dtd", "<!DOCTYPE command [<!ENTITY x \"y\">]><command>&x;</command>", 0, true},
        {"undefined entity", "<command>&x;</command>", 0, true},
        {"exactly the cap", fits, 1, false},
        {"over the cap", big, 0, true},
    };
    for (const auto &cs : cases) {
        // Both connections share one event base; the good one shows that refusing the other's
        // input leaves its neighbour working.
        Conn bad, good;
        bad.open();
        good.open();
        good.on_request = echo;
        // Pumping after each piece keeps the socket buffer from filling. The 65537-byte case takes
        // nine writes, the last of a single byte.
        for (size_t off = 0; off < cs.input.size(); off += 8192) {
            bad.send(cs.input.substr(off, 8192));
            pump(4);
        }
        good.send("<command><stats/></command>");
        pump();
        // In the first case the complete stats request still arrives before the error, giving 1 +
        // 1 = 2 entries. This is an ASSERT because back() below needs a vector that is not empty.
        ASSERT_EQ(bad.got.size(), cs.docs + (cs.ends ? 1 : 0)) << cs.what;
        if (cs.ends) {
            EXPECT_EQ(bad.got.back(), "<end>") << cs.what;
            bool closed = false;
            bad.drain(&closed);
            EXPECT_TRUE(closed) << cs.what;
        }
        EXPECT_EQ(good.got, std::vector<std::string>{"<command><stats/></command>"}) << cs.what;
        EXPECT_EQ(parse_replies(good.drain()).size(), 1u) << cs.what;
    }
}

TEST_F(XmlSocket, PeerCloseEndsOnceAndLeavesNoEvent)
{
    Conn c;
    c.open();
    c.destroy_on_end = false;  // the owner keeps the socket for a while
    // One complete request and the start of another: the first must be delivered, the fragment
    // dropped at the end.
    c.send("<command><stats/></command><command><un");
    close(c.peer);
    // Keeps ~Conn from closing a descriptor number that may have been reused by then.
    c.peer = -1;
    pump();
    EXPECT_EQ(c.got, (std::vector<std::string>{"<command><stats/></command>", "<end>"}));
    pump();
    EXPECT_EQ(c.got.size(), 2u);
    EXPECT_EQ(xmlsocket_enable(c.xs), 0);  // an ended connection is not read again
    pump();
    EXPECT_EQ(c.got.size(), 2u);
}

TEST_F(XmlSocket, ReplyLargerThanTheSocketBuffersArrivesWhole)
{
    Conn c;
    c.open();
    int small = 4096;
    // A small receive buffer makes sure that the reply cannot leave in one go and part of it has
    // to be queued.
    ASSERT_EQ(setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    xml_tree *reply = big_reply(700 * 1024);
    size_t len = 0;
    char *text = xml_tree_write_buffer(reply, &len);
    std::string expected(text, len);
    free(text);

    // The return value counts the whole document, including what is only queued so far.
    ssize_t n = xmlsocket_write(c.xs, reply);
    EXPECT_EQ(n, static_cast<ssize_t>(len));
    EXPECT_GT(xmlsocket_pending(c.xs), 0u);
    // A second reply waits behind the first.
    xml_tree *second = xml_tree_create();
    xml_tree_set_root(second, "success");
    ASSERT_GT(xmlsocket_write(c.xs, second), 0);
    char *second_text = xml_tree_write_buffer(second, nullptr);
    expected += second_text;
    free(second_text);
    xml_tree_destroy(second);
    // Both trees go while output is still pending, so the queue has to hold the serialized text
    // itself.
    xml_tree_destroy(reply);

    std::string got;
    // Reading makes room and one loop round refills it. The bound on i turns a stalled transfer
    // into a failed test instead of a hang.
    for (int i = 0; i < 10000 && got.size() < expected.size(); i++) {
        got += c.drain();
        pump(1);
    }
    EXPECT_EQ(xmlsocket_pending(c.xs), 0u);
    EXPECT_EQ(got.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 700 KB.
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(c.got.empty());
}

TEST_F(XmlSocket, PeerThatDoesNotReadIsCutOffAtTheQueueBound)
{
    Conn c;
    c.open();
    xml_tree *reply = big_reply(64 * 1024 - 100);
    ssize_t n = 0;
    int writes = 0;
    // Neither pump nor drain runs here, so the queue can only grow until a write is refused. The
    // limit of 1000 stops the loop if that never happens, and the check on n then fails.
    while ((n = xmlsocket_write(c.xs, reply)) > 0 && writes < 1000)
        writes++;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_GT(writes, 0);
    EXPECT_EQ(xmlsocket_pending(c.xs), 0u);  // what was queued is dropped
    EXPECT_EQ(xmlsocket_write(c.xs, reply), -1);
    EXPECT_EQ(errno, ENOBUFS);
    xml_tree_destroy(reply);
    // The end has to come from the event loop and not from inside the failed write: on_doc
    // destroys the socket, and the checks above still use it.
    pump();
    EXPECT_EQ(c.got, std::vector<std::string>{"<end>"});
    EXPECT_EQ(c.xs, nullptr);
}

TEST_F(XmlSocket, WriteToAPeerThatHasGoneEndsTheConnection)
{
    Conn c;
    c.open();
    close(c.peer);
    c.peer = -1;
    xml_tree *reply = big_reply(10);
    // The test does not ignore SIGPIPE, so the write must report the error without raising the
    // signal, which would kill the whole run.
    EXPECT_EQ(xmlsocket_write(c.xs, reply), -1);
    EXPECT_EQ(errno, EPIPE);
    xml_tree_destroy(reply);
    pump();
    EXPECT_EQ(c.got, std::vector<std::string>{"<end>"});
}

TEST_F(XmlSocket, OwnerMayDestroyTheSocketInsideItsCallback)
{
    Conn c;
    c.open();
    // A second complete request already waits behind the first when the socket goes away, so the
    // parsing must stop at once and not call back again.
    c.on_request = [](Conn &conn, xml_tree *request) {
        echo(conn, request);
        xmlsocket_destroy(conn.xs);
        conn.xs = nullptr;
    };
    c.send("<command><stats/></command><command><users/></command><command>");
    pump();
    EXPECT_EQ(c.got, std::vector<std::string>{"<command><stats/></command>"});
    bool closed = false;
    // The reply written just before the destroy must still reach the peer, followed by end of
    // file.
    std::string replies = c.drain(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(parse_replies(replies), std::vector<std::string>{"<response><echo>stats</echo></response>"});
}

TEST_F(XmlSocket, WithoutCallbackNothingIsRead)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    xmlsocket *xs = nullptr;
    ASSERT_EQ(xmlsocket_create(&xs, sv[0], nullptr, nullptr), 0);
    ASSERT_EQ(xmlsocket_enable(xs), 0);
    ASSERT_EQ(write(sv[1], "<a/>", 4), 4);
    pump();
    char b[8];
    // MSG_PEEK looks at the data without consuming it; all 4 bytes of the document are still in
    // the kernel's buffer, although the loop ran with the socket enabled.
    EXPECT_EQ(recv(sv[0], b, sizeof b, MSG_DONTWAIT | MSG_PEEK), 4);  // still unread
    xmlsocket_destroy(xs);
    close(sv[1]);

    // A descriptor that cannot be taken over stays the caller's.
    EXPECT_EQ(xmlsocket_create(&xs, -1, Conn::on_doc, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    // xs still held the destroyed socket's address before this call, so null shows that a failed
    // create clears it.
    EXPECT_EQ(xs, nullptr);
}

}  // namespace
