/*
 * Turns authorization requests into wire packets and checks and takes apart the replies, without
 * doing any I/O itself. A request is laid out in one buffer behind its header, and the body is
 * then hidden by XOR with a pad chained from MD5 blocks. For a reply the caller decodes and checks
 * the header, reads the body, applies the same XOR and passes the result to the parser. That order
 * matters: the header supplies the body's length and the values the pad depends on.
 */
#include "packet.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "md5.h"

namespace {

// Most significant byte first, the network order of the header and of the session id inside the
// pad hash.
void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get32(const unsigned char *p)
{
    // Each byte is widened to uint32_t before shifting; as a plain int, a first byte of 0x80 or
    // more would shift into the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The wire text has no terminator, so one is added; length 0 gives "". The caller owns the result,
// and NULL means out of memory.
char *copy_text(const unsigned char *p, size_t len)
{
    char *s = static_cast<char *>(malloc(len + 1));
    if (s == nullptr)
        return nullptr;
    if (len > 0)
        memcpy(s, p, len);
    s[len] = '\0';
    return s;
}

// One pad block: MD5(session id, key, version, seq), with the previous block
// appended from the second block on.
void pad_block(uint32_t session_id, const char *key, size_t key_len, uint8_t version, uint8_t seq,
               const unsigned char *prev, unsigned char out[TAC_MD5_DIGEST_LEN])
{
    unsigned char head[4];
    put32(head, session_id);
    const unsigned char tail[2] = {version, seq};
    struct tac_md5 ctx;
    tac_md5_init(&ctx);
    tac_md5_update(&ctx, head, sizeof head);
    tac_md5_update(&ctx, key, key_len);
    tac_md5_update(&ctx, tail, sizeof tail);
    if (prev != nullptr)
        tac_md5_update(&ctx, prev, TAC_MD5_DIGEST_LEN);
    tac_md5_final(&ctx, out);
}

// The pseudo-pad for LEN bytes, one block at a time: USE(offset, block, n) with
// the N bytes of the block that fall inside LEN. The block is wiped afterwards.
template <typename Use>
void for_each_pad_block(uint32_t session_id, const char *key, size_t key_len, uint8_t version, uint8_t seq,
                        size_t len, Use use)
{
    unsigned char block[TAC_MD5_DIGEST_LEN];
    for (size_t done = 0; done < len; done += TAC_MD5_DIGEST_LEN) {
        // The block is both input and output: pad_block hashes the old content before the digest
        // overwrites it. The first block has no predecessor.
        pad_block(session_id, key, key_len, version, seq, done > 0 ? block : nullptr, block);
        // The last block may be cut: for a length of 20 the calls get 16 bytes at offset 0 and 4
        // bytes at offset 16.
        use(done, block, len - done < TAC_MD5_DIGEST_LEN ? len - done : size_t(TAC_MD5_DIGEST_LEN));
    }
    tac_wipe(block, sizeof block);
}

} // namespace

void tac_header_encode(const struct tac_header *h, unsigned char out[TAC_HEADER_LEN])
{
    out[0] = h->version;
    out[1] = h->type;
    out[2] = h->seq;
    out[3] = h->flags;
    put32(out + 4, h->session_id);
    put32(out + 8, h->length);
}

void tac_header_decode(const unsigned char in[TAC_HEADER_LEN], struct tac_header *h)
{
    h->version = in[0];
    h->type = in[1];
    h->seq = in[2];
    h->flags = in[3];
    h->session_id = get32(in + 4);
    h->length = get32(in + 8);
}

void tac_pseudo_pad(uint32_t session_id, const char *key, size_t key_len, uint8_t version, uint8_t seq,
                    unsigned char *pad, size_t len)
{
    for_each_pad_block(session_id, key, key_len, version, seq, len,
                       [&](size_t at, const unsigned char *block, size_t n) { memcpy(pad + at, block, n); });
}

// XOR undoes itself, so the same call hides a request and reveals a reply, given the same session
// id, key, version and sequence number. An empty key leaves the body as it is.
void tac_crypt(unsigned char *body, size_t len, uint32_t session_id, const char *key, size_t key_len,
               uint8_t version, uint8_t seq)
{
    if (key_len == 0)
        return;
    // Block by block, so a long body needs no pad buffer of its own length.
    for_each_pad_block(session_id, key, key_len, version, seq, len,
                       [&](size_t at, const unsigned char *block, size_t n) {
                           for (size_t i = 0; i < n; i++)
                               body[at + i] ^= block[i];
                       });
}

// On success *PACKET is a malloc'd buffer of *LEN bytes that the caller frees; on failure neither
// is touched.
int tac_author_request_build(uint32_t session_id, const char *key, const char *user, const char *port,
                             const char *rem_addr, const struct tac_attrib *attrs, unsigned char **packet,
                             size_t *len)
{
    const char *fields[3] = {user ? user : "", port ? port : "", rem_addr ? rem_addr : ""};
    size_t lens[3];
    for (int i = 0; i < 3; i++) {
        lens[i] = strlen(fields[i]);
        if (lens[i] > TAC_FIELD_MAX) {
            errno = EINVAL;
            return -1;
        }
    }
    size_t argc = 0, argbytes = 0;
    for (const struct tac_attrib *a = attrs; a != nullptr; a = a->next) {
        // Each attribute's length and their count travel in one byte each, hence the limit of 255
        // for both.
        if (a->len > TAC_FIELD_MAX || ++argc > 255) {
            errno = EINVAL;
            return -1;
        }
        argbytes += a->len;
    }
    // Eight fixed bytes, one length byte per attribute, then the texts. User "bob", port "tty0",
    // no address and the attributes "service=shell" and "cmd=" give 8 + 2 + 7 + 17 = 34.
    size_t body_len = 8 + argc + lens[0] + lens[1] + lens[2] + argbytes;
    unsigned char *p = static_cast<unsigned char *>(malloc(TAC_HEADER_LEN + body_len));
    if (p == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    size_t key_len = key ? strlen(key) : 0;
    struct tac_header h = {TAC_PLUS_VERSION, TAC_PLUS_AUTHOR, 1,
                           static_cast<uint8_t>(key_len ? 0 : TAC_PLUS_UNENCRYPTED_FLAG), session_id,
                           static_cast<uint32_t>(body_len)};
    tac_header_encode(&h, p);
    unsigned char *b = p + TAC_HEADER_LEN;
    b[0] = 0x06;  // authen_method: TACACS+
    b[1] = 0x00;  // priv_lvl: minimum
    b[2] = 0x01;  // authen_type: ASCII
    b[3] = 0x01;  // authen_service: LOGIN
    b[4] = static_cast<unsigned char>(lens[0]);
    b[5] = static_cast<unsigned char>(lens[1]);
    b[6] = static_cast<unsigned char>(lens[2]);
    b[7] = static_cast<unsigned char>(argc);
    size_t pos = 8;
    // All the attribute lengths come before the three fields and the attribute texts, so the list
    // is walked twice.
    for (const struct tac_attrib *a = attrs; a != nullptr; a = a->next)
        b[pos++] = static_cast<unsigned char>(a->len);
    for (int i = 0; i < 3; i++) {
        memcpy(b + pos, fields[i], lens[i]);
        pos += lens[i];
    }
    for (const struct tac_attrib *a = attrs; a != nullptr; a = a->next) {
        memcpy(b + pos, a->attr, a->len);
        pos += a->len;
    }
    // Last, when the body is complete. The header stays readable, as the receiver needs its values
    // to build the same pad.
    tac_crypt(b, body_len, session_id, key, key_len, h.version, h.seq);
    *packet = p;
    *len = TAC_HEADER_LEN + body_len;
    return 0;
}

// Tests run in order and the first mismatch gives the reason. The minor version is not compared.
// WHY may be NULL and is left alone when the header passes.
int tac_reply_header_check(const struct tac_header *h, uint32_t session_id, int keyed, const char **why)
{
    const char *reason = nullptr;
    int err = EPROTO;
    if (h->version >> 4 != TAC_PLUS_MAJOR)
        reason = "wrong major version";
    else if (h->type != TAC_PLUS_AUTHOR)
        reason = "not an authorization reply";
    else if (h->seq != 2)
        reason = "wrong sequence number";
    else if (h->session_id != session_id)
        reason = "wrong session id";
    else if (keyed && (h->flags & TAC_PLUS_UNENCRYPTED_FLAG))
        reason = "unencrypted reply while a secret is configured";
    else if (h->length > TAC_MAX_BODY) {
        reason = "reply too long";
        // Only the length has its own errno; the other mismatches keep EPROTO.
        err = EMSGSIZE;
    }
    if (reason == nullptr)
        return 0;
    if (why)
        *why = reason;
    errno = err;
    return -1;
}

int tac_author_reply_parse(const unsigned char *body, size_t len, struct tac_author_reply *reply)
{
    // Zeroed first, so that tac_author_reply_free can run at any later point of failure.
    memset(reply, 0, sizeof *reply);
    if (len < 6) {
        errno = EBADMSG;
        return -1;
    }
    size_t argc = body[1];
    size_t msg_len = size_t(body[2]) << 8 | body[3];
    size_t data_len = size_t(body[4]) << 8 | body[5];
    size_t need = 6 + argc + msg_len + data_len;
    // The attribute lengths sit right after the six fixed bytes; this makes sure that they lie
    // inside the body before the loop reads them.
    if (need > len) {
        errno = EBADMSG;
        return -1;
    }
    for (size_t i = 0; i < argc; i++)
        need += body[6 + i];
    // The sum must match exactly, so trailing bytes are refused too. One attribute of 9 bytes with
    // a 2-byte message and no data needs 6 + 1 + 2 + 9 = 18. A body revealed with the wrong secret
    // will usually fail here.
    if (need != len) {
        errno = EBADMSG;
        return -1;
    }
    const unsigned char *p = body + 6 + argc;
    reply->server_msg = copy_text(p, msg_len);
    reply->data = copy_text(p + msg_len, data_len);
    if (reply->server_msg == nullptr || reply->data == nullptr) {
        tac_author_reply_free(reply);
        errno = ENOMEM;
        return -1;
    }
    p += msg_len + data_len;
    struct tac_attrib **tail = &reply->attrs;
    for (size_t i = 0; i < argc; i++) {
        size_t n = body[6 + i];
        struct tac_attrib *a = static_cast<struct tac_attrib *>(calloc(1, sizeof *a));
        char *text = a ? copy_text(p, n) : nullptr;
        if (text == nullptr) {
            // This node is not in the list yet, so it is freed on its own; the earlier ones go
            // with the reply.
            free(a);
            tac_author_reply_free(reply);
            errno = ENOMEM;
            return -1;
        }
        a->attr = text;
        a->len = n;
        *tail = a;
        // Adding at the tail keeps the server's order without walking the list again.
        tail = &a->next;
        p += n;
    }
    // The status byte is passed on as received, without comparing it with the known statuses; as a
    // value from 0 to 255 it cannot be mistaken for the -1 of a failure.
    reply->status = body[0];
    return reply->status;
}

void tac_wipe(void *p, size_t len)
{
    // Writing through volatile keeps the compiler from dropping the zeroing as useless when the
    // memory is freed right afterwards.
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < len; i++)
        b[i] = 0;
}
