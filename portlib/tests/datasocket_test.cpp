// Data socket over a socket pair and a real event base.
#include <portlib/datasocket.h>

#include <event2/event.h>
#include <event2/event_compat.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Builds the bytes expected on the wire: the type, then the total length, each four bytes with the
// highest first, then the payload. The length includes the 8-byte header, so type 1 with "hello"
// is 00 00 00 01 00 00 00 0d and the five letters.
std::string frame(uint32_t type, const std::string &payload)
{
    uint32_t total = static_cast<uint32_t>(payload.size() + 8);
    std::string f;
    for (uint32_t v : {type, total})
        for (int shift = 24; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((v >> shift) & 0xff));
    return f + payload;
}

// Takes the length from the buf, so payloads that contain zero bytes are compared in full.
std::string text(const buf *b)
{
    return std::string(reinterpret_cast<const char *>(buf_data(b)), buf_len(b));
}

// Connects a datasocket to a plain descriptor, peer, on which the tests read and write raw bytes.
// The callbacks receive the fixture as their argument and record what happened in it.
class Channel : public ::testing::Test {
protected:
    event_base *base = nullptr;
    int peer = -1;
    datasocket *ds = nullptr;
    int readable_calls = 0;
    int drained_calls = 0;
    // What the on-readable callback received, one entry per call.
    std::vector<ssize_t> results;
    std::vector<int> errnos;
    std::vector<std::string> payloads;
    // Makes on_readable destroy the datasocket on a real error, as an owner may do from inside the
    // callback.
    bool destroy_on_error = false;

    static void on_readable(void *arg, datasocket *ds)
    {
        auto *t = static_cast<Channel *>(arg);
        t->readable_calls++;
        uint32_t type = 0;
        buf *msg = nullptr;
        errno = 0;
        ssize_t n = datasocket_recv(ds, &type, &msg);
        t->results.push_back(n);
        // Stored as 0 on success, so errnos stays in step with results and both can be indexed by
        // call number.
        t->errnos.push_back(n < 0 ? errno : 0);
        if (msg) {
            t->payloads.push_back(text(msg));
            buf_free(msg);
        }
        // EAGAIN only says that the message is not complete yet, so it must not end the channel.
        if (t->destroy_on_error && n < 0 && errno != EAGAIN) {
            datasocket_destroy(ds);
            t->ds = nullptr;
        }
    }
    // Sends from inside on-drained, as a port pushing its next data does.
    int resend_left = 0;
    // The frames sent from the callback, in order, for comparison with what the peer receives.
    std::string resent;
    static void on_drained(void *arg, datasocket *ds)
    {
        auto *t = static_cast<Channel *>(arg);
        t->drained_calls++;
        while (t->resend_left > 0) {
            std::string payload(4096, static_cast<char>('a' + t->resend_left % 26));
            if (datasocket_send(ds, DATASOCKET_DATA, payload.data(), payload.size()) < 0)
                break;
            // A message taken in part still counts as sent, because its rest is queued. It is
            // therefore counted before the pending check, and sending it again would duplicate it.
            t->resend_left--;
            t->resent += frame(DATASOCKET_DATA, payload);
            if (datasocket_pending(ds))
                break;
        }
    }

    void SetUp() override
    {
        // event_init also makes this the current base, which datasocket_create depends on as it is
        // given none.
        base = event_init();
        ASSERT_NE(base, nullptr);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        ASSERT_EQ(datasocket_create(&ds, sv[0], on_readable, on_drained, this), 0);
    }
    void TearDown() override
    {
        // ds is null here when a callback has already destroyed it. The datasocket goes before the
        // base, because its events are registered there.
        datasocket_destroy(ds);
        if (peer >= 0)
            close(peer);
        event_base_free(base);
    }

    // Makes one pass over the events that are ready now and returns at once when there are none.
    void loop_once() { event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK); }

    void peer_write(const std::string &bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything the peer can read without waiting.
    std::string peer_read_available()
    {
        std::string got;
        char chunk[65536];
        for (;;) {
            // MSG_DONTWAIT applies to this call alone, so the peer's descriptor itself stays
            // blocking for peer_write.
            ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }

    // Fill the socket until a send is refused; returns the frames it accepted and
    // reports whether one of them was taken only in part.
    std::string fill_socket(bool *partial)
    {
        int small = 4096;  // small enough that a 4104-byte frame is split
        EXPECT_EQ(setsockopt(datasocket_fd(ds), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        std::string accepted;
        *partial = false;
        // The limit ends the loop should the socket never fill. The changing letter makes lost or
        // swapped frames show up in the comparison.
        for (int i = 0; i < 1000; i++) {
            std::string payload(4096, static_cast<char>('A' + i % 26));
            ssize_t n = datasocket_send(ds, DATASOCKET_DATA, payload.data(), payload.size());
            if (n < 0) {
                EXPECT_EQ(errno, EAGAIN);
                break;
            }
            // The full payload size is returned even when the socket took only part of the frame,
            // so the whole frame belongs to the accepted stream.
            EXPECT_EQ(n, 4096);
            accepted += frame(DATASOCKET_DATA, payload);
            if (datasocket_pending(ds)) {
                *partial = true;
                break;
            }
        }
        return accepted;
    }
};

TEST_F(Channel, SendGathersPiecesIntoOneMessage)
{
    struct {
        std::vector<std::string> pieces;
    } cases[] = {
        {{"hello"}},
        {{"ring tail ", "wrapped head"}},
        {{"1", "22", "", "4444", "55555", "666666", "7777777", "88888888"}},
        {{}},
    };
    // Covers the largest accepted number of pieces, eight, with an empty one among them, and no
    // pieces at all, which sends a bare header.
    for (const auto &c : cases) {
        std::vector<datasocket_piece> pieces;
        std::string joined;
        for (const auto &p : c.pieces) {
            pieces.push_back({p.data(), p.size()});
            joined += p;
        }
        SCOPED_TRACE(pieces.size());
        EXPECT_EQ(datasocket_sendv(ds, DATASOCKET_DATA, pieces.data(), static_cast<int>(pieces.size())),
                  static_cast<ssize_t>(joined.size()));
        EXPECT_EQ(peer_read_available(), frame(DATASOCKET_DATA, joined));
        EXPECT_FALSE(datasocket_pending(ds));
    }
    // The length is given explicitly because the payload begins with zero bytes and would count as
    // an empty string.
    EXPECT_EQ(datasocket_send(ds, DATASOCKET_STARTPOS, "\0\0\0\0\0\0\x01\x02", 8), 8);
    EXPECT_EQ(peer_read_available(), frame(DATASOCKET_STARTPOS, std::string("\0\0\0\0\0\0\x01\x02", 8)));
}

TEST_F(Channel, SendRefusesWhatThePeerWouldRefuse)
{
    std::string p(4097, 'x');
    // Nine pieces of two bytes are only 18 bytes in total, so it is their number that gets
    // refused.
    datasocket_piece nine[9];
    for (auto &piece : nine)
        piece = {"ab", 2};
    errno = 0;
    EXPECT_EQ(datasocket_sendv(ds, DATASOCKET_DATA, nine, 9), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    errno = 0;
    EXPECT_EQ(datasocket_send(ds, DATASOCKET_DATA, p.data(), p.size()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // Each half is within the limit, but together they make 4097 bytes: the sum is what counts.
    datasocket_piece halves[2] = {{p.data(), 2048}, {p.data(), 2049}};
    EXPECT_EQ(datasocket_sendv(ds, DATASOCKET_DATA, halves, 2), -1);
    EXPECT_EQ(peer_read_available(), "");  // nothing was written

    // The limit itself is allowed, and the peer sees 4096 + 8 = 4104 bytes.
    EXPECT_EQ(datasocket_send(ds, DATASOCKET_DATA, p.data(), 4096), 4096);
    EXPECT_EQ(peer_read_available().size(), 4104u);
}

TEST_F(Channel, ReceiveChecksTheAnnouncedLength)
{
    struct {
        const char *what;
        std::string bytes;
        ssize_t result;
        int err;
        std::string payload;  // when a message is handed over
    } cases[] = {
        {"empty payload", frame(DATASOCKET_BREAK, ""), 0, 0, ""},
        {"signal", frame(DATASOCKET_DCD, std::string("\0\0\0\1", 4)), 4, 0, std::string("\0\0\0\1", 4)},
        {"largest", frame(DATASOCKET_DATA, std::string(4096, 'z')), 4096, 0, std::string(4096, 'z')},
        {"one too long", std::string("\0\0\0\1\0\0\x10\x09", 8), -1, EMSGSIZE, ""},
        {"shorter than a header", std::string("\0\0\0\1\0\0\0\x07", 8), -1, EMSGSIZE, ""},
        {"huge", std::string("\0\0\0\1\xff\xff\xff\xff", 8), -1, EMSGSIZE, ""},
    };
    // The smallest valid length is 8, a bare header, and the largest is 8 + 4096 = 4104. The
    // refused cases announce 7, 0x1009 = 4105 and the largest 32-bit value, and are rejected from
    // the header alone, without any payload being sent.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer_write(c.bytes);
        uint32_t type = 0;
        // A non-null start value shows that msg is set to null when a header is refused.
        buf *msg = reinterpret_cast<buf *>(1);
        errno = 0;
        ssize_t n = datasocket_recv(ds, &type, &msg);
        EXPECT_EQ(n, c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(msg, nullptr);
        } else {
            ASSERT_NE(msg, nullptr) << "a complete message must be told apart from end of stream";
            // Rebuilds the type from the two low bytes of the header, which is enough for the
            // types used here. The casts keep a byte above 0x7f from turning negative.
            EXPECT_EQ(type, static_cast<uint32_t>(
                                (uint8_t(c.bytes[2]) << 8) | uint8_t(c.bytes[3])));
            EXPECT_EQ(text(msg), c.payload);
            buf_free(msg);
        }
    }
    // After a refused header the next bytes start a new header.
    peer_write(frame(DATASOCKET_CTS, "x"));
    uint32_t type;
    buf *msg;
    EXPECT_EQ(datasocket_recv(ds, &type, &msg), 1);
    EXPECT_EQ(type, static_cast<uint32_t>(DATASOCKET_CTS));
    buf_free(msg);
}

// datasocket_recv returns 0 both for an empty message and at the end of the stream; only a null
// msg tells the second from the first.
TEST_F(Channel, EndOfStreamIsNotAMessage)
{
    // The stream ends before any byte, after 6 of the 8 header bytes, and after a full header with
    // 2 of the 3 payload bytes.
    for (const std::string &before : {std::string(), std::string("\0\0\0\1\0\0", 6),
                                      frame(DATASOCKET_DATA, "abc").substr(0, 10)}) {
        SCOPED_TRACE(before.size());
        // Each case closes its peer, so the next one needs a fresh socket pair.
        TearDown();
        SetUp();
        peer_write(before);
        close(peer);
        peer = -1;
        uint32_t type;
        buf *msg = nullptr;
        ssize_t n;
        // Bytes of an unfinished message may be reported as EAGAIN before the end of the stream is
        // seen.
        do {
            n = datasocket_recv(ds, &type, &msg);
        } while (n < 0 && errno == EAGAIN);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(msg, nullptr);
    }
}

TEST_F(Channel, OneBytePerReadEventCompletesOnce)
{
    ASSERT_EQ(datasocket_enable(ds), 0);
    ASSERT_EQ(datasocket_enable(ds), 0);  // already enabled: nothing changes
    std::string payload(100, '\0');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<char>(i);
    // 108 bytes for the first frame and 8 for the second, so they finish at indexes 107 and 115.
    std::string bytes = frame(DATASOCKET_DATA, payload) + frame(DATASOCKET_BREAK, "");
    for (char c : bytes) {
        peer_write(std::string(1, c));
        loop_once();
    }
    // Each byte caused exactly one callback, whether or not it completed a message.
    ASSERT_EQ(results.size(), bytes.size());
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(i);
        if (i == 107) {
            EXPECT_EQ(results[i], 100);
        } else if (i == bytes.size() - 1) {
            EXPECT_EQ(results[i], 0);  // the 8-byte message, complete with its header
        } else {
            EXPECT_EQ(results[i], -1);
            EXPECT_EQ(errnos[i], EAGAIN);
        }
    }
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], payload);
    EXPECT_EQ(payloads[1], "");

    // Disabled: bytes wait in the socket.
    datasocket_disable(ds);
    peer_write(frame(DATASOCKET_DATA, "later"));
    loop_once();
    // The count has not moved, so the frame just written did not reach the callback.
    EXPECT_EQ(readable_calls, static_cast<int>(bytes.size()));
}

TEST_F(Channel, QueuedOutputHoldsBackSendsUntilDrained)
{
    bool partial;
    std::string accepted = fill_socket(&partial);
    ASSERT_TRUE(partial) << "the socket never took a message in part";
    ASSERT_TRUE(datasocket_pending(ds));

    // While the rest waits, another message is refused and nothing is queued.
    std::string refused(50, '!');
    errno = 0;
    EXPECT_EQ(datasocket_send(ds, DATASOCKET_DATA, refused.data(), refused.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    datasocket_piece one = {"?", 1};
    EXPECT_EQ(datasocket_sendv(ds, DATASOCKET_DATA, &one, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The peer reads while the loop finishes the queue: the stream is exactly the
    // accepted frames, the last one's rest included once.
    std::string got;
    // Reading comes before the loop pass, since the socket has to have room before its write event
    // can fire. The loop also waits for the drained callback, not just for the empty queue.
    for (int i = 0; i < 100 && (datasocket_pending(ds) || drained_calls == 0); i++) {
        got += peer_read_available();
        loop_once();
    }
    got += peer_read_available();
    EXPECT_EQ(got.size(), accepted.size());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing kilobytes of payload.
    EXPECT_TRUE(got == accepted);
    EXPECT_EQ(drained_calls, 1);
    // The socket is writable now, so a write event that was still armed would call on_drained
    // again in these passes.
    for (int i = 0; i < 5; i++)
        loop_once();
    EXPECT_EQ(drained_calls, 1) << "the write event stayed after draining";

    EXPECT_EQ(datasocket_send(ds, DATASOCKET_DATA, "next", 4), 4);
    EXPECT_EQ(peer_read_available(), frame(DATASOCKET_DATA, "next"));
}

TEST_F(Channel, SendsFromTheDrainedCallbackFinish)
{
    bool partial;
    std::string accepted = fill_socket(&partial);
    ASSERT_TRUE(partial);
    // 40 frames are 164160 bytes, far more than the shrunken send buffer takes at once. The
    // callback therefore stops many times with a frame half sent, and each time the write event
    // has to be armed again from inside it.
    resend_left = 40;
    std::string got;
    for (int i = 0; i < 2000 && (resend_left > 0 || datasocket_pending(ds)); i++) {
        got += peer_read_available();
        loop_once();
    }
    got += peer_read_available();
    EXPECT_EQ(resend_left, 0);
    EXPECT_FALSE(datasocket_pending(ds)) << "queued bytes were left without a write event";
    EXPECT_EQ(got.size(), accepted.size() + resent.size());
    // The order is fixed: the rest of the earlier frame must be out before the first frame sent by
    // the callback.
    EXPECT_TRUE(got == accepted + resent);
}

TEST_F(Channel, SocketTakingNothingCallsDrainedWhenWritable)
{
    // Small messages go whole or not at all: fill until the socket takes nothing.
    int small = 4096;
    ASSERT_EQ(setsockopt(datasocket_fd(ds), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string accepted;
    int before = drained_calls;
    ssize_t n = 0;
    // Frames of 16 bytes are sent until the first refusal, which leaves n at -1; the count only
    // limits a socket that never fills.
    for (int i = 0; i < 100000 && n >= 0; i++) {
        std::string payload(8, static_cast<char>('a' + i % 26));
        n = datasocket_send(ds, DATASOCKET_DATA, payload.data(), payload.size());
        if (n >= 0)
            accepted += frame(DATASOCKET_DATA, payload);
    }
    ASSERT_EQ(n, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(datasocket_pending(ds));  // nothing written, nothing queued
    loop_once();
    EXPECT_EQ(drained_calls, before);  // still full
    std::string got = peer_read_available();
    // The peer has made room, so the refused send must have armed the write event even though
    // nothing was queued.
    loop_once();
    EXPECT_EQ(drained_calls, before + 1);
    // One refusal gives one call: another pass with a writable socket stays silent.
    loop_once();
    EXPECT_EQ(drained_calls, before + 1);
    EXPECT_EQ(got.size(), accepted.size());
    EXPECT_TRUE(got == accepted);
}

TEST_F(Channel, WriteErrorIsReportedToTheOwner)
{
    bool partial;
    fill_socket(&partial);
    ASSERT_TRUE(partial);
    destroy_on_error = true;
    close(peer);  // the rest can never be written
    peer = -1;
    // Reading was never enabled, so on_readable can only be reached through the failed write. It
    // clears ds, which ends the loop.
    for (int i = 0; i < 10 && ds; i++)
        loop_once();
    ASSERT_EQ(ds, nullptr) << "the owner was never told";
    ASSERT_EQ(results.size(), 1u);
    // The stored write error is what datasocket_recv returns inside the callback, so the owner
    // learns of it where it already handles read errors.
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(errnos[0], EPIPE);
    // Bytes that could not be written do not count as drained.
    EXPECT_EQ(drained_calls, 0);
}

TEST_F(Channel, WriteErrorAlsoFailsLaterSends)
{
    // Without an on-readable callback the owner hears of it through on-drained,
    // and every later send fails with the error.
    datasocket_destroy(ds);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The fixture's first peer is closed before its field is reused, as TearDown closes only the
    // descriptor held there.
    close(peer);
    peer = sv[1];
    ASSERT_EQ(datasocket_create(&ds, sv[0], nullptr, on_drained, this), 0);
    EXPECT_EQ(datasocket_enable(ds), 0);  // no callback: nothing to enable
    bool partial;
    fill_socket(&partial);
    ASSERT_TRUE(partial);
    close(peer);
    peer = -1;
    // Stops at the first call, so the check below also sees whether one pass reported the error
    // twice.
    for (int i = 0; i < 10 && drained_calls == 0; i++)
        loop_once();
    EXPECT_EQ(drained_calls, 1);
    errno = 0;
    EXPECT_EQ(datasocket_send(ds, DATASOCKET_DATA, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    uint32_t type;
    buf *msg;
    // Receiving gives the stored error too, not the 0 that a closed peer would otherwise produce.
    EXPECT_EQ(datasocket_recv(ds, &type, &msg), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(Channel, DescriptorModes)
{
    int fd = datasocket_fd(ds);
    // The socket pair was created without either flag, so datasocket_create must have set both
    // close-on-exec and non-blocking mode.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(datasocket_set_blocking(ds, 1), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(datasocket_set_blocking(ds, 0), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    datasocket *other;
    errno = 0;
    EXPECT_EQ(datasocket_create(&other, -1, on_readable, on_drained, this), -1);
    EXPECT_EQ(errno, EBADF);
}

// Stands outside the fixture because SetUp would call event_init and provide the base that has to
// be absent here.
TEST(DatasocketNoLoop, CreateNeedsAnEventBase)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A non-null start value proves that a failed creation stores null.
    datasocket *ds = reinterpret_cast<datasocket *>(1);
    errno = 0;
    EXPECT_EQ(datasocket_create(&ds, sv[0], nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ds, nullptr);
    EXPECT_NE(fcntl(sv[0], F_GETFD), -1);  // left open for the caller
    close(sv[0]);
    close(sv[1]);
}

} // namespace
