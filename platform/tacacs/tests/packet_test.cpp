/*
 * Checks the wire format from the bottom up without a network connection: the MD5 digest, the pad
 * chained from it, the attribute list, the request packet, and the header and body of a reply.
 * Expected digests and pads come from outside the C code, from known answers, md5sum and the
 * Python test server, so an error shared by encoder and decoder cannot hide there. Reply bodies
 * are put together byte by byte by a local helper and then damaged one field at a time. The tests
 * share no state, and lists and packets are freed by the test that made them.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "md5.h"
#include "packet.h"
#include "tactest.h"

namespace {

// Two lower-case digits per byte, the form md5sum and the test server print, so results compare as
// plain strings.
std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Feeds the text to MD5 in steps of PIECE bytes, with a shorter last step: 80 bytes in pieces of
// 63 go in as 63 and 17. PIECE must not be 0 for a text that is not empty, or the loop would never
// advance. An empty text makes no update at all.
std::string md5_hex(const std::string &text, size_t piece)
{
    struct tac_md5 ctx;
    tac_md5_init(&ctx);
    for (size_t i = 0; i < text.size(); i += piece)
        tac_md5_update(&ctx, text.data() + i, std::min(piece, text.size() - i));
    unsigned char d[TAC_MD5_DIGEST_LEN];
    tac_md5_final(&ctx, d);
    return hex(d, sizeof d);
}

TEST(Md5, KnownAnswersInAnyPieces)
{
    // MD5 adds one marker byte and an 8-byte length, so 55 bytes fill a 64-byte block exactly (55
    // + 1 + 8), while 56 need a second block.
    const struct {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // 55, 56 and 64 bytes, the padding boundaries (digests from md5sum).
        {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
        {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
        {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
    };
    for (const auto &c : cases) {
        std::string whole = md5_hex(c.text, c.text.size() ? c.text.size() : 1);
        EXPECT_EQ(whole, c.digest) << c.text;
        // Pieces of 1, 7 and 63 bytes meet the 64-byte block boundary at different offsets, which
        // exercises the carrying over of a partly filled block.
        for (size_t piece : {1u, 7u, 63u})
            EXPECT_EQ(md5_hex(c.text, piece), whole) << c.text << " in pieces of " << piece;
    }
}

TEST(PseudoPad, KnownAnswerFromMd5sum)
{
    // printf '\x12\x34\x56\x78tacsecret\xc0\x02' | md5sum, then that block chained in.
    unsigned char pad[20];
    // 20 bytes take the whole first 16-byte digest and 4 bytes of the second, so both the chaining
    // and the cut in mid-block are covered.
    tac_pseudo_pad(0x12345678, "tacsecret", 9, 0xc0, 2, pad, sizeof pad);
    EXPECT_EQ(hex(pad, sizeof pad), "eacdf0cc14188c05fa1c8288fe0ea38bab76de93");
}

TEST(PseudoPad, MatchesTheTestServer)
{
    // The lengths are one exact block (16), six blocks and 4 bytes (100), and two blocks and 1
    // byte (33). The second key has a space and a dollar sign, which the single quotes in the
    // command keep from the shell.
    const struct {
        uint32_t session;
        const char *key;
        uint8_t version, seq;
        size_t len;
    } cases[] = {
        {0x01020304, "secret", 0xc0, 1, 16},
        {0xdeadbeef, "te st$key", 0xc1, 2, 100},
        {0, "k", 0xc0, 255, 33},
    };
    for (const auto &c : cases) {
        char cmd[512];
        snprintf(cmd, sizeof cmd, "python3 '%s/tests/tacacs/tacserver.py' pad %08x '%s' %02x %u %zu",
                 tactest::source_dir().c_str(), c.session, c.key, c.version, c.seq, c.len);
        FILE *f = popen(cmd, "r");
        ASSERT_NE(f, nullptr);
        char out[1024] = "";
        ASSERT_NE(fgets(out, sizeof out, f), nullptr);
        pclose(f);
        out[strcspn(out, "\n")] = '\0';
        std::vector<unsigned char> pad(c.len);
        tac_pseudo_pad(c.session, c.key, strlen(c.key), c.version, c.seq, pad.data(), pad.size());
        EXPECT_EQ(hex(pad.data(), pad.size()), out) << cmd;
        // tac_crypt applies the same pad, block by block.
        std::vector<unsigned char> body(c.len, 0);
        // The body is all zeros, and XOR with zero leaves the pad itself, so the two buffers can
        // be compared directly.
        tac_crypt(body.data(), body.size(), c.session, c.key, strlen(c.key), c.version, c.seq);
        EXPECT_EQ(body, pad);
    }
}

TEST(Attributes, AddAndRefuse)
{
    struct tac_attrib *list = nullptr;
    ASSERT_EQ(tac_add_attrib(&list, "service", "raccess"), 0);
    ASSERT_EQ(tac_add_attrib(&list, "cmd", nullptr), 0);
    // An attribute's length travels in one byte, so 255 is the limit for name, separator and value
    // together: 1 + 1 + 253.
    ASSERT_EQ(tac_add_attrib(&list, "x", std::string(253, 'v').c_str()), 0);  // 255 in all
    ASSERT_NE(list, nullptr);
    // The list keeps the order of the calls, and a null value gives an empty one, "cmd=".
    EXPECT_STREQ(list->attr, "service=raccess");
    EXPECT_EQ(list->len, 15u);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->attr, "cmd=");
    ASSERT_NE(list->next->next, nullptr);
    EXPECT_EQ(list->next->next->len, 255u);
    EXPECT_EQ(list->next->next->next, nullptr);

    const std::string too_long(254, 'v');  // "x=" and 254 bytes
    // "=" and "*" separate name and value in TACACS+, so a name holding either would be split in
    // the wrong place by the receiver. The last row is 1 + 1 + 254 = 256 bytes, one too many.
    const struct {
        const char *name, *value;
    } bad[] = {{"", "v"}, {nullptr, "v"}, {"a=b", "v"}, {"a*", "v"}, {"x", too_long.c_str()}};
    for (const auto &b : bad) {
        errno = 0;
        EXPECT_EQ(tac_add_attrib(&list, b.name, b.value), -1) << (b.name ? b.name : "(null)");
        EXPECT_EQ(errno, EINVAL);
    }
    tac_free_attrib(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(Request, FieldLimits)
{
    struct tac_attrib *attrs = nullptr;
    unsigned char *packet = nullptr;
    size_t len = 0;
    std::string u255(255, 'u'), u256(256, 'u');
    ASSERT_EQ(tac_author_request_build(1, "k", u255.c_str(), "port01", nullptr, nullptr, &packet, &len), 0);
    // Header, fixed part of the body, user and port: 281 bytes. The null remote address counts as
    // an empty field.
    EXPECT_EQ(len, 12u + 8u + 255u + 6u);
    free(packet);
    errno = 0;
    EXPECT_EQ(tac_author_request_build(1, "k", u256.c_str(), "", "", nullptr, &packet, &len), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tac_author_request_build(1, "k", "u", u256.c_str(), "", nullptr, &packet, &len), -1);
    // The attribute count is a single byte on the wire, so 256 is the first number that does not
    // fit.
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(tac_add_attrib(&attrs, "a", "b"), 0);
    errno = 0;
    EXPECT_EQ(tac_author_request_build(1, "k", "u", "p", "", attrs, &packet, &len), -1);
    EXPECT_EQ(errno, EINVAL);
    tac_free_attrib(&attrs);
}

TEST(Request, HeaderAndUnencryptedFlag)
{
    unsigned char *packet = nullptr;
    size_t len = 0;
    // An empty key stands for no secret: the body stays readable and the flags field must say so
    // with the value 1.
    for (const char *key : {"secret", ""}) {
        ASSERT_EQ(tac_author_request_build(0xa1b2c3d4, key, "alice", "port05", "", nullptr, &packet, &len), 0);
        struct tac_header h;
        tac_header_decode(packet, &h);
        EXPECT_EQ(h.version, 0xc0);
        EXPECT_EQ(h.type, 2);
        EXPECT_EQ(h.seq, 1);
        EXPECT_EQ(h.session_id, 0xa1b2c3d4u);
        // The header carries the length of the body alone, without its own 12 bytes.
        EXPECT_EQ(h.length, len - 12);
        EXPECT_EQ(h.flags, *key ? 0 : 1) << key;
        // In the clear only without a secret.
        bool clear = memmem(packet + 12, len - 12, "alice", 5) != nullptr;
        EXPECT_EQ(clear, *key == '\0') << key;
        free(packet);
    }
}

TEST(Reply, HeaderChecks)
{
    const uint32_t session = 0x11223344;
    // Each refused row differs from "good" in a single field, so a refusal can be traced to that
    // field. The body limit is tested on both sides: TAC_MAX_BODY passes and one byte more does
    // not. Version 0xc1 passes because its high four bits are still the major version 0xC.
    const struct {
        const char *what;
        struct tac_header h;
        int keyed;
        int err;  // 0: accepted
    } cases[] = {
        {"good", {0xc0, 2, 2, 0, session, 10}, 1, 0},
        {"minor version 1", {0xc1, 2, 2, 0, session, 10}, 1, 0},
        {"single-connect flag", {0xc0, 2, 2, 4, session, 10}, 1, 0},
        {"unencrypted without a secret", {0xc0, 2, 2, 1, session, 10}, 0, 0},
        {"largest body", {0xc0, 2, 2, 0, session, TAC_MAX_BODY}, 1, 0},
        {"major version", {0xb0, 2, 2, 0, session, 10}, 1, EPROTO},
        {"authentication type", {0xc0, 1, 2, 0, session, 10}, 1, EPROTO},
        {"accounting type", {0xc0, 3, 2, 0, session, 10}, 1, EPROTO},
        {"sequence 1", {0xc0, 2, 1, 0, session, 10}, 1, EPROTO},
        {"sequence 4", {0xc0, 2, 4, 0, session, 10}, 1, EPROTO},
        {"session", {0xc0, 2, 2, 0, session ^ 1, 10}, 1, EPROTO},
        {"unencrypted with a secret", {0xc0, 2, 2, 1, session, 10}, 1, EPROTO},
        {"oversize", {0xc0, 2, 2, 0, session, TAC_MAX_BODY + 1}, 1, EMSGSIZE},
        {"huge", {0xc0, 2, 2, 0, session, 0xffffffffu}, 1, EMSGSIZE},
    };
    for (const auto &c : cases) {
        // Through the wire form, so the byte order is checked too.
        unsigned char raw[TAC_HEADER_LEN];
        tac_header_encode(&c.h, raw);
        struct tac_header h;
        tac_header_decode(raw, &h);
        // Starts as null, so the check below proves that a refusal sets a reason.
        const char *why = nullptr;
        errno = 0;
        int r = tac_reply_header_check(&h, session, c.keyed, &why);
        EXPECT_EQ(r, c.err ? -1 : 0) << c.what;
        if (c.err) {
            EXPECT_EQ(errno, c.err) << c.what;
            EXPECT_NE(why, nullptr) << c.what;
        }
    }
}

// Builds a clear reply body: status, attribute count, two 16-bit lengths with the high byte first,
// one length byte per attribute, then message, data and attribute texts. An attribute must stay
// within 255 bytes, or its length byte would be cut.
std::string body(int status, std::vector<std::string> attrs, std::string msg, std::string data)
{
    std::string b;
    b += char(status);
    b += char(attrs.size());
    // A message of 60000 bytes is 0xEA60 and goes out as EA, then 60.
    b += char(msg.size() >> 8);
    b += char(msg.size() & 0xff);
    b += char(data.size() >> 8);
    b += char(data.size() & 0xff);
    for (auto &a : attrs)
        b += char(a.size());
    b += msg + data;
    for (auto &a : attrs)
        b += a;
    return b;
}

TEST(Reply, BodyParse)
{
    struct tac_author_reply reply;
    // 44 bytes: 6 fixed, 3 attribute lengths, 7 of message, 2 of data, and 11 + 15 + 0 of
    // attributes. The empty attribute must still come back as an entry of its own.
    std::string good = body(1, {"priv-lvl=15", "name=box/port03", ""}, "welcome", "dd");
    ASSERT_EQ(tac_author_reply_parse(reinterpret_cast<const unsigned char *>(good.data()), good.size(), &reply), 1);
    EXPECT_STREQ(reply.server_msg, "welcome");
    EXPECT_STREQ(reply.data, "dd");
    std::vector<std::string> got;
    for (auto *a = reply.attrs; a; a = a->next)
        got.push_back(std::string(a->attr, a->len));
    EXPECT_EQ(got, (std::vector<std::string>{"priv-lvl=15", "name=box/port03", ""}));
    tac_author_reply_free(&reply);

    // The smallest valid body, just the 6 fixed bytes. The message comes back as an empty string,
    // not as null.
    std::string empty = body(0x10, {}, "", "");
    ASSERT_EQ(tac_author_reply_parse(reinterpret_cast<const unsigned char *>(empty.data()), empty.size(), &reply),
              0x10);
    EXPECT_STREQ(reply.server_msg, "");
    EXPECT_EQ(reply.attrs, nullptr);
    tac_author_reply_free(&reply);

    std::string long_msg = body(2, {"a=b"}, std::string(60000, 'm'), "");
    ASSERT_EQ(
        tac_author_reply_parse(reinterpret_cast<const unsigned char *>(long_msg.data()), long_msg.size(), &reply), 2);
    EXPECT_EQ(strlen(reply.server_msg), 60000u);
    tac_author_reply_free(&reply);

    // The lengths must add up to the body size exactly, so one byte too many is refused just like
    // one too few.
    std::string bad_tail = good + "x";
    std::string bad_cut = good.substr(0, good.size() - 1);
    std::string msg_past_end = good;
    // The message length becomes 0xff07, or 65287, in a body of 44 bytes.
    msg_past_end[2] = char(0xff);  // server_msg length beyond the body
    std::string arg_past_end = good;
    arg_past_end[6] = char(200);  // first attribute length beyond the body
    std::string count_past_end = good;
    // With 250 attributes the length bytes alone would run past the end, before a single text is
    // reached.
    count_past_end[1] = char(250);
    for (const std::string &b : {bad_tail, bad_cut, msg_past_end, arg_past_end, count_past_end,
                                 std::string("\x01\x00\x00\x00\x00", 5), std::string()}) {
        errno = 0;
        EXPECT_EQ(tac_author_reply_parse(reinterpret_cast<const unsigned char *>(b.data()), b.size(), &reply), -1)
            << b.size();
        EXPECT_EQ(errno, EBADMSG);
        // A failed parse leaves null pointers, so the caller has nothing to free.
        EXPECT_EQ(reply.attrs, nullptr);
        EXPECT_EQ(reply.server_msg, nullptr);
    }
}

} // namespace
