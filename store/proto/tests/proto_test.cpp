/*
 * Checks the framing protocol from both sides: bodies go through the request and reply parsers,
 * encoder output is compared with frames built by hand, and byte streams go through the frame
 * reader. The hand-built frames come from frame_of, so a mistake in the encoders cannot hide
 * itself in the expected value. Encoded push and entry frames are also parsed back, which ties the
 * two directions together. The reader is driven through memory chunks and through a socket pair,
 * and its state field is checked along with its return codes, because callers resume or give up on
 * the strength of both.
 */
#include "store/proto.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A string and not a char, so that "0" + S joins text; a string literal plus a char would be
// pointer arithmetic.
const std::string S(1, TALLYD_SEP);

// Keeps a null pointer apart from an empty field: null prints as "<absent>", while a valid pointer
// with length 0 gives "". The parse table relies on this, since a push with just a key has an
// empty text but no name at all.
std::string field(const char *p, size_t n)
{
    return p == nullptr ? std::string("<absent>") : std::string(p, n);
}

// The length goes first, as 4 bytes with the highest byte in front, and counts the body alone. The
// body "7" becomes 00 00 00 01 followed by '7', 5 bytes in total.
std::string frame_of(const std::string &body)
{
    std::string f(4, '\0');
    uint32_t n = static_cast<uint32_t>(body.size());
    f[0] = static_cast<char>(n >> 24);
    f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8);
    f[3] = static_cast<char>(n);
    return f + body;
}

// Encode through a measuring call and a writing call, checking both agree.
template <typename F> std::string encode(F fn)
{
    ssize_t need = fn(nullptr, 0);
    // More than 4 means the length bytes plus at least one byte of body, as even the shortest
    // message carries its type digit.
    EXPECT_GT(need, 4);
    // The filler is a visible non-zero byte, so a position the encoder claims but does not write
    // shows up when the frame is compared.
    std::string out(static_cast<size_t>(need), '\x7f');
    EXPECT_EQ(fn(&out[0], out.size()), need);
    return out;
}

// One body and what the parser should make of it. arg is everything behind the separator that ends
// the type; the later strings are the pieces cut out of it. "<absent>" expects a null pointer, ""
// an empty field.
struct ParseCase {
    const char *what;
    std::string body;
    tallyd_parse_status status;
    int type;
    std::string arg, key, text, name, pattern;
    int32_t entry_type;
};

TEST(ParseRequest, Table)
{
    const std::string A = "<absent>";
    // Traced for the push with empty leading fields: the type is 1 and the argument starts right
    // behind the first separator, so it still holds two separators in front of "key". The key
    // search steps over those empty fields, the next field gives entry type -3, and with nothing
    // behind it the text is empty. Text is the last field and runs to the end of the body, so
    // separators and line ends inside it survive.
    std::vector<ParseCase> cases = {
        {"get", "0" + S + "port1", TALLYD_REQ_OK, 0, "port1", A, A, A, A, 0},
        {"get pattern keeps separators", "0" + S + "a" + S + "b", TALLYD_REQ_OK, 0, "a" + S + "b", A, A, A, A, 0},
        {"get without argument", "0", TALLYD_REQ_MISSING, 0, A, A, A, A, A, 0},
        {"get with empty argument", "0" + S, TALLYD_REQ_MISSING, 0, A, A, A, A, A, 0},
        {"leading separators and blanks before the type", S + S + "  9" + S + "config", TALLYD_REQ_OK, 9, "config", A,
         A, A, A, 0},
        {"non-number type reads as get", "abc" + S + "x", TALLYD_REQ_OK, 0, "x", A, A, A, A, 0},
        {"push full", "1" + S + "k" + S + "2" + S + "hello", TALLYD_REQ_OK, 1, "k" + S + "2" + S + "hello", "k",
         "hello", A, A, 2},
        {"push key only", "1" + S + "key", TALLYD_REQ_OK, 1, "key", "key", "", A, A, 0},
        {"push empty leading fields skipped for key", "1" + S + S + S + "key" + S + "-3", TALLYD_REQ_OK, 1,
         S + S + "key" + S + "-3", "key", "", A, A, -3},
        {"push text keeps separators and line ends", "1" + S + "k" + S + "1" + S + "a" + S + "b\r\n", TALLYD_REQ_OK, 1,
         "k" + S + "1" + S + "a" + S + "b\r\n", "k", "a" + S + "b\r\n", A, A, 1},
        {"push empty entry type field", "1" + S + "k" + S + S + "t", TALLYD_REQ_OK, 1, "k" + S + S + "t", "k", "t", A,
         A, 0},
        {"push without key", "1" + S + S + S, TALLYD_REQ_MISSING, 1, S + S, A, A, A, A, 0},
        {"push without argument", "1", TALLYD_REQ_MISSING, 1, A, A, A, A, A, 0},
        {"push entry type saturates", "1" + S + "k" + S + "99999999999", TALLYD_REQ_OK, 1, "k" + S + "99999999999", "k",
         "", A, A, INT32_MAX},
        {"subscribe", "2" + S + "rspd" + S + "config.ports", TALLYD_REQ_OK, 2, "rspd" + S + "config.ports", A, A,
         "rspd", "config.ports", 0},
        {"subscribe splits on line ends, extra fields ignored", "3" + S + "\r\nn\n\np" + S + "x\r\n", TALLYD_REQ_OK, 3,
         "\r\nn\n\np" + S + "x\r\n", A, A, "n", "p", 0},
        {"subscribe without pattern", "10" + S + "name\r\n", TALLYD_REQ_MISSING, 10, "name\r\n", A, A, A, A, 0},
        {"delete", "9" + S + "config.ports.port1", TALLYD_REQ_OK, 9, "config.ports.port1", A, A, A, A, 0},
        {"delete without prefix", "9", TALLYD_REQ_MISSING, 9, A, A, A, A, A, 0},
        {"dump without prefix", "11", TALLYD_REQ_OK, 11, A, A, A, A, A, 0},
        {"dump with prefix", "11" + S + "config.ports", TALLYD_REQ_OK, 11, "config.ports", A, A, A, A, 0},
        {"empty body", "", TALLYD_REQ_NO_TYPE, -1, A, A, A, A, A, 0},
        {"only separators", S + S, TALLYD_REQ_NO_TYPE, -1, A, A, A, A, A, 0},
        {"type 4", "4", TALLYD_REQ_INVALID, 4, A, A, A, A, A, 0},
        {"type 5", "5" + S + "x", TALLYD_REQ_INVALID, 5, "x", A, A, A, A, 0},
        {"type 6", "6" + S + "x", TALLYD_REQ_INVALID, 6, "x", A, A, A, A, 0},
        {"type 12", "12", TALLYD_REQ_INVALID, 12, A, A, A, A, A, 0},
        {"negative type", "-1" + S + "x", TALLYD_REQ_INVALID, -1, "x", A, A, A, A, 0},
        {"0 byte in body", "1" + S + "k" + std::string(1, '\0') + "x", TALLYD_REQ_INVALID, -1, A, A, A, A, A, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tallyd_request r;
        EXPECT_EQ(tallyd_parse_request(c.body.data(), c.body.size(), &r), c.status);
        // Rows that expect type -1 are judged by status alone; the other columns of such a row are
        // not compared.
        if (c.status == TALLYD_REQ_NO_TYPE || c.type < 0)
            continue;
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(field(r.arg, r.arg_len), c.arg);
        // A missing or invalid request still has its type and argument compared above, but the
        // pieces of the argument are checked just for accepted ones.
        if (c.status != TALLYD_REQ_OK)
            continue;
        EXPECT_EQ(field(r.key, r.key_len), c.key);
        EXPECT_EQ(field(r.text, r.text_len), c.text);
        EXPECT_EQ(r.entry_type, c.entry_type);
        EXPECT_EQ(field(r.name, r.name_len), c.name);
        EXPECT_EQ(field(r.pattern, r.pattern_len), c.pattern);
    }
}

// A null and an empty argument both leave out the separator, so END is the bare "7" and DUMP the
// bare "11". With an argument, one separator stands between the two.
TEST(Encode, FramesAndRoundTrip)
{
    EXPECT_EQ(encode([](char *o, size_t c) { return tallyd_encode_arg(o, c, TALLYD_MSG_END, nullptr); }),
              frame_of("7"));
    EXPECT_EQ(encode([](char *o, size_t c) { return tallyd_encode_arg(o, c, TALLYD_MSG_DUMP, ""); }), frame_of("11"));
    EXPECT_EQ(encode([](char *o, size_t c) { return tallyd_encode_arg(o, c, TALLYD_MSG_GET, "port1"); }),
              frame_of("0" + S + "port1"));
    EXPECT_EQ(encode([](char *o, size_t c) { return tallyd_encode_subscribe(o, c, 2, "rspd", "config"); }),
              frame_of("2" + S + "rspd" + S + "config"));

    // A push with separators and line ends in its text reads back unchanged.
    std::string text = "a" + S + "b\r\nc";
    // INT32_MIN has the longest decimal form of an entry type, 11 characters, and its magnitude
    // does not fit an int32_t, so it tries both the sizing and the sign handling.
    std::string f = encode(
        [&](char *o, size_t c) { return tallyd_encode_push(o, c, "config.x", INT32_MIN, text.c_str()); });
    EXPECT_EQ(f, frame_of("1" + S + "config.x" + S + "-2147483648" + S + text));
    tallyd_request r;
    // The parser takes a body without its length, hence the step over the first 4 bytes.
    ASSERT_EQ(tallyd_parse_request(f.data() + 4, f.size() - 4, &r), TALLYD_REQ_OK);
    EXPECT_EQ(field(r.key, r.key_len), "config.x");
    EXPECT_EQ(r.entry_type, INT32_MIN);
    EXPECT_EQ(field(r.text, r.text_len), text);

    // An entry frame parses back to the same entry.
    std::string et = "x" + S + "y\n";
    // The stamp is the largest 64-bit value; reading it through a signed type or a double would
    // change it.
    tallyd_entry e{"k.y", -7, 18446744073709551615ull, et.c_str()};
    std::string nf = encode([&](char *o, size_t c) { return tallyd_encode_entry(o, c, TALLYD_MSG_NOTIFY, &e); });
    std::string body = nf.substr(4);
    int type = -1;
    tallyd_entry back{};
    // The body is passed as writable memory and stays in scope until the strings of the parsed
    // entry have been compared.
    ASSERT_EQ(tallyd_parse_reply(&body[0], body.size(), &type, &back), 0);
    EXPECT_EQ(type, TALLYD_MSG_NOTIFY);
    EXPECT_STREQ(back.key, "k.y");
    EXPECT_EQ(back.type, -7);
    EXPECT_EQ(back.stamp, 18446744073709551615ull);
    EXPECT_EQ(std::string(back.text), et);
}

// Bad fields must give EINVAL and too much data EMSGSIZE, so that a caller can tell the two apart.
TEST(Encode, RefusesBadInputAndOversizedRequests)
{
    char buf[16];
    std::string sep_key = "a" + S + "b";
    struct {
        const char *what;
        std::function<ssize_t()> call;
    } cases[] = {
        {"push null key", [&] { return tallyd_encode_push(buf, sizeof buf, nullptr, 0, "t"); }},
        {"push empty key", [&] { return tallyd_encode_push(buf, sizeof buf, "", 0, "t"); }},
        {"push key with separator", [&] { return tallyd_encode_push(buf, sizeof buf, sep_key.c_str(), 0, ""); }},
        {"subscribe wrong type", [&] { return tallyd_encode_subscribe(buf, sizeof buf, TALLYD_MSG_GET, "n", "p"); }},
        {"subscribe pattern with line feed", [&] { return tallyd_encode_subscribe(buf, sizeof buf, 2, "n", "p\n"); }},
        {"subscribe name with separator", [&] { return tallyd_encode_subscribe(buf, sizeof buf, 2, sep_key.c_str(), "p"); }},
        {"subscribe empty name", [&] { return tallyd_encode_subscribe(buf, sizeof buf, 2, "", "p"); }},
        {"entry without entry", [&] { return tallyd_encode_entry(buf, sizeof buf, 6, nullptr); }},
        {"negative type", [&] { return tallyd_encode_arg(buf, sizeof buf, -1, nullptr); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for every row, otherwise EINVAL left by the row before could satisfy the check
        // below.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EINVAL);
    }

    // The body bound is exact: 4096 bytes are a request, 4097 are not.
    std::string arg(TALLYD_MAX_BODY - 2, 'p');  // "0" + separator + arg = 4096
    // Measuring with a null buffer applies the same bound as writing. The result includes the
    // length bytes: 4 + 4096 = 4100.
    EXPECT_EQ(tallyd_encode_arg(nullptr, 0, TALLYD_MSG_GET, arg.c_str()), 4 + TALLYD_MAX_BODY);
    arg += 'p';
    errno = 0;
    EXPECT_EQ(tallyd_encode_arg(nullptr, 0, TALLYD_MSG_GET, arg.c_str()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    errno = 0;
    // The text is now 4095 bytes and "1", "k", "0" with three separators add 6, so the body would
    // be 4101 bytes.
    EXPECT_EQ(tallyd_encode_push(nullptr, 0, "k", 0, arg.c_str()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // Store frames carry no such bound.
    tallyd_entry e{"k", 0, 1, arg.c_str()};
    // The same 4095-byte text passes here: the fields in front of it take the frame beyond 4100
    // bytes and it is still measured, not refused.
    EXPECT_GT(tallyd_encode_entry(nullptr, 0, TALLYD_MSG_ENTRY, &e), 4 + TALLYD_MAX_BODY);
}

// An entry body is type, key, entry type, stamp and text, each behind a separator. The separator
// before the text is required even when the text is empty: a body ending in "5" fails, the same
// body with one more separator is accepted.
TEST(ParseReply, MalformedBodies)
{
    struct {
        const char *what;
        std::string body;
        int rc;
        int type;
    } cases[] = {
        {"ack", "4", 0, 4},
        {"end with leading blank", " 7", 0, 7},
        {"empty", "", -1, 0},
        {"entry missing text separator", "6" + S + "k" + S + "1" + S + "5", -1, 6},
        {"entry with empty key", "6" + S + S + "1" + S + "5" + S, -1, 6},
        {"entry with bad stamp", "8" + S + "k" + S + "1" + S + "x5" + S + "t", -1, 8},
        {"entry with empty text", "6" + S + "k" + S + "1" + S + "5" + S, 0, 6},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int type = 0;
        tallyd_entry e{};
        EXPECT_EQ(tallyd_parse_reply(&c.body[0], c.body.size(), &type, &e), c.rc);
        // The type is reported even when the rest of the entry is malformed. Only the empty body,
        // which has no type to report, skips the comparison.
        if (c.rc == 0 || c.type != 0) {
            EXPECT_EQ(type, c.type);
        }
    }
}

// Feed a stream to the reader in chunks of every size; the frames come out whole.
TEST(Reader, FeedAnyChunking)
{
    // The empty body is a frame of 4 length bytes alone, and the one of maximum size is followed
    // by another frame, so the reader must start afresh after both.
    std::vector<std::string> bodies = {"0" + S + "a", "", std::string(TALLYD_MAX_BODY, 'x'), "7"};
    std::string stream;
    for (const auto &b : bodies)
        stream += frame_of(b);
    // The frames take 7, 4, 4100 and 5 bytes, 4116 together. Sizes 1 and 3 cut through the length
    // bytes, 4099 ends one byte short of a full-size frame's length, and the last size delivers
    // everything in one call.
    for (size_t chunk : {size_t(1), size_t(3), size_t(4), size_t(5), size_t(4099), stream.size()}) {
        SCOPED_TRACE(chunk);
        tallyd_reader *r = tallyd_reader_create(TALLYD_MAX_BODY);
        ASSERT_NE(r, nullptr);
        std::vector<std::string> got;
        for (size_t off = 0; off < stream.size(); off += chunk) {
            const char *p = stream.data() + off;
            // The last chunk is usually shorter: with 4099 the second pass has 17 bytes left.
            size_t n = std::min(chunk, stream.size() - off);
            int rc;
            // Each 1 is one finished frame, with p and n moved past the bytes used. A chunk can
            // hold several frames, so the loop goes on until 0 says that more input is needed.
            while ((rc = tallyd_reader_feed(r, &p, &n)) == 1) {
                EXPECT_EQ(r->body[r->body_len], '\0');
                // Copied before the next feed, which works on the same reader.
                got.emplace_back(r->body, r->body_len);
            }
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(got, bodies);
        EXPECT_EQ(r->state, TALLYD_READER_IDLE);
        tallyd_reader_destroy(r);
    }
}

// Uses a reader over a buffer of the caller's, so nothing is destroyed at the end. The huge length
// is written as a literal of its own, since "abc" directly behind \xff would be read as further
// hex digits.
TEST(Reader, RefusesOversizedFrameBeforeItsBody)
{
    // Ten bytes of body and one for the 0 byte that the reader puts behind it.
    char buf[11];
    tallyd_reader r;
    tallyd_reader_init(&r, buf, 10);
    std::string ok = frame_of("0123456789");
    const char *p = ok.data();
    size_t n = ok.size();
    ASSERT_EQ(tallyd_reader_feed(&r, &p, &n), 1);
    EXPECT_STREQ(r.body, "0123456789");

    // A huge declared length is refused once its 4 bytes are in, whatever follows.
    std::string big = "\xff\xff\xff\xff" "abc";
    p = big.data();
    n = big.size();
    errno = 0;
    EXPECT_EQ(tallyd_reader_feed(&r, &p, &n), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The 4 length bytes are used up and "abc" is left with the caller.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(r.state, TALLYD_READER_FAILED);
    // The reader stays failed.
    std::string more = frame_of("x");
    p = more.data();
    n = more.size();
    EXPECT_EQ(tallyd_reader_feed(&r, &p, &n), -1);
}

TEST(Reader, ReadFromSocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tallyd_reader *r = tallyd_reader_create(TALLYD_MAX_REPLY_BODY);
    ASSERT_NE(r, nullptr);
    // Makes a read that runs out of data return EAGAIN instead of hanging the test.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);

    // Two frames in one write: the first read takes only the first frame.
    std::string two = frame_of("4") + frame_of("7");
    // The whole frame is 9 bytes. The first 6 are the length and two bytes of body, leaving "abc"
    // to be sent later.
    std::string half = frame_of("0" + S + "abc").substr(0, 6);
    ASSERT_EQ(write(sv[1], two.data(), two.size()), ssize_t(two.size()));
    ASSERT_EQ(tallyd_reader_read(r, sv[0]), 1);
    EXPECT_STREQ(r->body, "4");
    ASSERT_EQ(tallyd_reader_read(r, sv[0]), 1);
    EXPECT_STREQ(r->body, "7");

    // A partial frame on a non-blocking socket: EAGAIN keeps what was read.
    ASSERT_EQ(write(sv[1], half.data(), half.size()), ssize_t(half.size()));
    errno = 0;
    EXPECT_EQ(tallyd_reader_read(r, sv[0]), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Two of the five body bytes are in, and the state has to show that, as the next read carries
    // on from there.
    EXPECT_EQ(r->state, TALLYD_READER_BODY);
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    ASSERT_EQ(tallyd_reader_read(r, sv[0]), 1);
    EXPECT_EQ(std::string(r->body), "0" + S + "abc");

    // End of file between frames is 0; inside a frame it is EPROTO.
    ASSERT_EQ(write(sv[1], "\0\0", 2), 2);
    close(sv[1]);
    errno = 0;
    EXPECT_EQ(tallyd_reader_read(r, sv[0]), -1);
    EXPECT_EQ(errno, EPROTO);
    tallyd_reader_destroy(r);
    close(sv[0]);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tallyd_reader *r2 = tallyd_reader_create(4);
    close(sv[1]);
    // The peer closed without sending a byte, so this is a clean end between frames.
    EXPECT_EQ(tallyd_reader_read(r2, sv[0]), 0);
    tallyd_reader_destroy(r2);
    close(sv[0]);

    // An oversized length from the socket is refused without reading its body.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tallyd_reader *r3 = tallyd_reader_create(4);
    std::string big = frame_of("12345");
    ASSERT_EQ(write(sv[1], big.data(), big.size()), ssize_t(big.size()));
    errno = 0;
    EXPECT_EQ(tallyd_reader_read(r3, sv[0]), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    char rest[8];
    // Nine bytes were sent and 4 of them read as the length. Finding the other 5 still in the
    // socket shows that the reader did not take any of the refused body.
    EXPECT_EQ(read(sv[0], rest, sizeof rest), 5);
    tallyd_reader_destroy(r3);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
