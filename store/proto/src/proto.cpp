// Encoders, parsers and the bounded frame reader of the store protocol.
#include "store/proto.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Decimal digits of V written into BUF (at least 21 bytes); returns the count.
size_t print_u64(char *buf, uint64_t v)
{
    // Digits come out lowest first, so 407 is stored as 7, 0, 4 and reversed below. The largest
    // value has 20 digits; no closing 0 byte is added.
    char tmp[24];
    size_t n = 0;
    // The body runs before the test so that 0 still prints one digit.
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; i++)
        buf[i] = tmp[n - 1 - i];
    return n;
}

size_t print_i64(char *buf, int64_t v)
{
    if (v < 0) {
        buf[0] = '-';
        // Negating the smallest int64_t directly would overflow. Adding 1 first keeps the value in
        // range, and the unsigned + 1 restores it: -5 becomes 4, then 5.
        return 1 + print_u64(buf + 1, static_cast<uint64_t>(-(v + 1)) + 1);
    }
    return print_u64(buf, static_cast<uint64_t>(v));
}

// Builds one frame field by field; measures when the output does not fit.
struct frame_writer {
    char *out;
    size_t cap;
    // Also the write position in out. It may pass cap, and then it tells how much room the frame
    // needs.
    size_t len;  // bytes of the frame so far, prefix included

    void put(const char *s, size_t n)
    {
        // len grows whether or not the piece is copied, which is what makes measuring work. With
        // cap 0 nothing is copied and out is never touched.
        if (len + n <= cap && n > 0)
            memcpy(out + len, s, n);
        len += n;
    }
    void put_str(const char *s)
    {
        // A null string adds nothing, so a null text is encoded like an empty one.
        if (s != nullptr)
            put(s, strlen(s));
    }
    void put_sep()
    {
        char c = TALLYD_SEP;
        put(&c, 1);
    }
    void put_int(int64_t v)
    {
        char buf[24];
        put(buf, print_i64(buf, v));
    }
    void put_uint(uint64_t v)
    {
        char buf[24];
        put(buf, print_u64(buf, v));
    }
    // Fill in the length prefix; returns the frame's total length.
    ssize_t finish()
    {
        // The prefix comes last because the body length is known only now. A body of 300 bytes
        // gives 00 00 01 2C. Callers compare the returned length with cap to learn whether the
        // frame fitted.
        if (len <= cap) {
            uint32_t body = static_cast<uint32_t>(len - TALLYD_HEADER_LEN);
            out[0] = static_cast<char>(body >> 24);
            out[1] = static_cast<char>(body >> 16);
            out[2] = static_cast<char>(body >> 8);
            out[3] = static_cast<char>(body);
        }
        return static_cast<ssize_t>(len);
    }
};

frame_writer start_frame(char *out, size_t cap, int type)
{
    // Starting len at the header size reserves the four prefix bytes that finish fills in.
    frame_writer w{out, cap, TALLYD_HEADER_LEN};
    w.put_int(type);
    return w;
}

ssize_t finish_request(frame_writer &w)
{
    // The limit counts the body alone, so a body of 4096 bytes passes and makes a frame of 4100.
    if (w.len - TALLYD_HEADER_LEN > TALLYD_MAX_BODY) {
        errno = EMSGSIZE;
        return -1;
    }
    return w.finish();
}

bool holds_any(const char *s, const char *set)
{
    return strpbrk(s, set) != nullptr;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number as atoi reads it (leading blanks, optional sign, digits; anything
// else ends it; no digits reads as 0), saturated to the 32-bit range.
int32_t read_decimal(const char *p, size_t n)
{
    size_t i = 0;
    while (i < n && is_blank(p[i]))
        i++;
    bool neg = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) {
        neg = p[i] == '-';
        i++;
    }
    int64_t v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
        // Once v passes 2147483648 further digits are consumed but not added. v therefore stays
        // below 21474836490, and no run of digits can overflow it.
        if (v <= static_cast<int64_t>(INT32_MAX) + 1)
            v = v * 10 + (p[i] - '0');
    }
    // The sign is applied before clamping, so -2147483648 comes out exactly while 2147483648 is
    // cut to INT32_MAX.
    if (neg)
        v = -v;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool is_sub_sep(char c)
{
    return c == TALLYD_SEP || c == '\r' || c == '\n';
}

// The next field of P[0..N) split on separator, CR and LF, skipping empty fields.
bool next_sub_field(const char *p, size_t n, size_t *pos, const char **f, size_t *flen)
{
    // pos is left on the separator that ended the field, and the next call skips it. When no field
    // remains, the outputs and pos are not changed.
    size_t i = *pos;
    while (i < n && is_sub_sep(p[i]))
        i++;
    if (i >= n)
        return false;
    size_t start = i;
    while (i < n && !is_sub_sep(p[i]))
        i++;
    *f = p + start;
    *flen = i - start;
    *pos = i;
    return true;
}

}  // namespace

int tallyd_sockaddr(const char *path, struct sockaddr_un *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since strcpy also needs room for the
    // closing 0.
    if (strlen(path) >= sizeof sa->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sa->sun_path, path);
    return 0;
}

ssize_t tallyd_encode_arg(char *out, size_t cap, int type, const char *arg)
{
    if (type < 0) {
        errno = EINVAL;
        return -1;
    }
    frame_writer w = start_frame(out, cap, type);
    // Without an argument no separator is written either: a DUMP of everything has the body "11"
    // and a frame of 6 bytes.
    if (arg != nullptr && arg[0] != '\0') {
        w.put_sep();
        w.put_str(arg);
    }
    return finish_request(w);
}

ssize_t tallyd_encode_push(char *out, size_t cap, const char *key, int32_t entry_type, const char *text)
{
    // A separator inside the key would end it early in tallyd_parse_request and push the remainder
    // into the entry type field.
    if (key == nullptr || key[0] == '\0' || holds_any(key, TALLYD_SEP_STR)) {
        errno = EINVAL;
        return -1;
    }
    frame_writer w = start_frame(out, cap, TALLYD_MSG_PUSH);
    w.put_sep();
    w.put_str(key);
    w.put_sep();
    w.put_int(entry_type);
    w.put_sep();
    // The text needs no check for separators because it is the last field and the parser takes all
    // that remains. Key "a", type 2 and text "hi" make a body of 8 bytes.
    w.put_str(text);
    return finish_request(w);
}

ssize_t tallyd_encode_subscribe(char *out, size_t cap, int type, const char *name, const char *pattern)
{
    static const char bad[] = {TALLYD_SEP, '\r', '\n', '\0'};
    // CR and LF are refused as well because the parser splits subscription fields on them, not
    // only on TALLYD_SEP.
    if ((type != TALLYD_MSG_SUBSCRIBE && type != TALLYD_MSG_UNSUBSCRIBE && type != TALLYD_MSG_UNSUBSCRIBE_QUIET) ||
        name == nullptr || name[0] == '\0' || holds_any(name, bad) || pattern == nullptr || pattern[0] == '\0' ||
        holds_any(pattern, bad)) {
        errno = EINVAL;
        return -1;
    }
    frame_writer w = start_frame(out, cap, type);
    w.put_sep();
    w.put_str(name);
    w.put_sep();
    w.put_str(pattern);
    return finish_request(w);
}

ssize_t tallyd_encode_entry(char *out, size_t cap, int type, const struct tallyd_entry *e)
{
    if (e == nullptr || e->key == nullptr || type < 0) {
        errno = EINVAL;
        return -1;
    }
    frame_writer w = start_frame(out, cap, type);
    w.put_sep();
    w.put_str(e->key);
    w.put_sep();
    w.put_int(e->type);
    w.put_sep();
    w.put_uint(e->stamp);
    w.put_sep();
    w.put_str(e->text);
    // The request limit does not apply here; the bound is what the 32-bit length prefix can
    // express.
    if (w.len - TALLYD_HEADER_LEN > UINT32_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    return w.finish();
}

enum tallyd_parse_status tallyd_parse_request(const char *body, size_t len, struct tallyd_request *req)
{
    memset(req, 0, sizeof *req);
    // 0 is the type of GET, so -1 marks a request whose type has not been read.
    req->type = -1;
    if (memchr(body, '\0', len) != nullptr)
        return TALLYD_REQ_INVALID;

    size_t i = 0;
    while (i < len && body[i] == TALLYD_SEP)
        i++;
    if (i >= len)
        return TALLYD_REQ_NO_TYPE;
    size_t type_start = i;
    while (i < len && body[i] != TALLYD_SEP)
        i++;
    req->type = read_decimal(body + type_start, i - type_start);
    // A separator with nothing after it counts as no argument, so GET followed by a bare separator
    // is reported as missing its pattern.
    if (i < len && i + 1 < len) {
        req->arg = body + i + 1;
        req->arg_len = len - i - 1;
    }

    const char *a = req->arg;
    size_t n = req->arg_len;
    switch (req->type) {
    case TALLYD_MSG_GET:
    case TALLYD_MSG_DELETE:
        return a != nullptr ? TALLYD_REQ_OK : TALLYD_REQ_MISSING;
    case TALLYD_MSG_DUMP:
        return TALLYD_REQ_OK;
    case TALLYD_MSG_PUSH: {
        size_t p = 0;
        // Empty fields before the key are skipped. With no argument n is 0, so the null pointer is
        // not read before the check below.
        while (p < n && a[p] == TALLYD_SEP)
            p++;
        if (a == nullptr || p >= n)
            return TALLYD_REQ_MISSING;
        size_t ks = p;
        while (p < n && a[p] != TALLYD_SEP)
            p++;
        req->key = a + ks;
        req->key_len = p - ks;
        // Points just past the argument with length 0, which keeps text non-null even when the
        // body ends after the key.
        req->text = a + n;  // empty unless a text field follows
        if (p < n) {
            size_t ts = ++p;
            while (p < n && a[p] != TALLYD_SEP)
                p++;
            req->entry_type = read_decimal(a + ts, p - ts);
            if (p < n) {
                // Later separators belong to the text: a text of "a", separator, "b" stays whole.
                req->text = a + p + 1;
                req->text_len = n - p - 1;
            }
        }
        return TALLYD_REQ_OK;
    }
    case TALLYD_MSG_SUBSCRIBE:
    case TALLYD_MSG_UNSUBSCRIBE:
    case TALLYD_MSG_UNSUBSCRIBE_QUIET: {
        size_t p = 0;
        // The second call can fail after the first has set the name, so the name is cleared to
        // avoid handing back half a subscription. Fields after the pattern are ignored.
        if (a == nullptr || !next_sub_field(a, n, &p, &req->name, &req->name_len) ||
            !next_sub_field(a, n, &p, &req->pattern, &req->pattern_len)) {
            req->name = nullptr;
            req->name_len = 0;
            return TALLYD_REQ_MISSING;
        }
        return TALLYD_REQ_OK;
    }
    default:
        return TALLYD_REQ_INVALID;
    }
}

int tallyd_parse_reply(char *body, size_t len, int *type, struct tallyd_entry *e)
{
    size_t i = 0;
    while (i < len && body[i] == TALLYD_SEP)
        i++;
    size_t ts = i;
    while (i < len && body[i] != TALLYD_SEP)
        i++;
    // The search for 0 bytes has to run before the loop below writes its own into the body.
    if (i == ts || memchr(body, '\0', len) != nullptr) {
        errno = EPROTO;
        return -1;
    }
    *type = read_decimal(body + ts, i - ts);
    // Other types carry no fields to extract, so the body and E are left as they were.
    if (*type != TALLYD_MSG_ENTRY && *type != TALLYD_MSG_NOTIFY)
        return 0;

    // Key, entry type and time stamp each end at a separator; the text is the rest.
    char *fields[3];
    for (int f = 0; f < 3; f++) {
        if (i >= len) {
            errno = EPROTO;
            return -1;
        }
        // i stands on the separator before the field, and this steps over it. Unlike in requests,
        // an empty field is not skipped, so positions stay fixed.
        size_t start = ++i;
        while (i < len && body[i] != TALLYD_SEP)
            i++;
        // Even the time stamp must be closed by a separator, so an entry with empty text still
        // needs the one that tallyd_encode_entry writes.
        if (i >= len) {
            errno = EPROTO;
            return -1;
        }
        body[i] = '\0';
        fields[f] = body + start;
    }
    if (fields[0][0] == '\0') {
        errno = EPROTO;
        return -1;
    }
    char *text = body + i + 1;  // to the end of the body, ended by BODY[LEN]
    if (e != nullptr) {
        e->key = fields[0];
        e->type = read_decimal(fields[1], strlen(fields[1]));
        char *end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
        // be mistaken for a bad stamp. On failure here E's key and type are already set, so E
        // counts only after a return of 0.
        errno = 0;
        unsigned long long stamp = strtoull(fields[2], &end, 10);
        if (end == fields[2] || *end != '\0' || errno == ERANGE) {
            errno = EPROTO;
            return -1;
        }
        e->stamp = stamp;
        e->text = text;
    }
    return 0;
}

void tallyd_reader_init(struct tallyd_reader *r, char *buf, size_t limit)
{
    memset(r, 0, sizeof *r);
    r->body = buf;
    r->limit = limit;
    // Makes the body an empty string before the first frame, which is why the buffer needs a byte
    // even for limit 0.
    r->body[0] = '\0';
}

struct tallyd_reader *tallyd_reader_create(size_t limit)
{
    // Keeps the size sum below, including its extra byte, from wrapping round to a small
    // allocation.
    if (limit >= SIZE_MAX - sizeof(struct tallyd_reader)) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *r = static_cast<struct tallyd_reader *>(malloc(sizeof(struct tallyd_reader) + limit + 1));
    if (r == nullptr)
        return nullptr;
    // The buffer starts right behind the struct in the same block, so a single free releases both.
    tallyd_reader_init(r, reinterpret_cast<char *>(r + 1), limit);
    r->owned = 1;
    return r;
}

void tallyd_reader_destroy(struct tallyd_reader *r)
{
    // The body goes with the reader, so pointers into it, such as the strings of a parsed entry,
    // end here too.
    free(r);
}

namespace {

// Start over after a returned frame.
void reader_reset_if_done(struct tallyd_reader *r)
{
    // Counts are cleared on the next call rather than when a frame ends, so the caller can still
    // use body_len. A partly read prefix has state LENGTH and is kept.
    if (r->state == TALLYD_READER_IDLE) {
        r->hdr_have = 0;
        r->have = 0;
        r->body_len = 0;
    }
}

// The length prefix is complete: check it against the limit.
int reader_take_length(struct tallyd_reader *r)
{
    uint32_t n = (static_cast<uint32_t>(r->hdr[0]) << 24) | (static_cast<uint32_t>(r->hdr[1]) << 16) |
                 (static_cast<uint32_t>(r->hdr[2]) << 8) | static_cast<uint32_t>(r->hdr[3]);
    // The refused body stays unread in the stream, so the start of the next frame cannot be found
    // and the failure is final.
    if (n > r->limit) {
        r->state = TALLYD_READER_FAILED;
        errno = EMSGSIZE;
        return -1;
    }
    r->body_len = n;
    r->have = 0;
    r->state = TALLYD_READER_BODY;
    return 0;
}

// The body is complete: terminate it and go back to idle. Always 1.
int reader_frame_done(struct tallyd_reader *r)
{
    // body_len is at most limit, so this index is within the limit + 1 bytes of the buffer.
    r->body[r->body_len] = '\0';
    r->state = TALLYD_READER_IDLE;
    r->hdr_have = 0;
    return 1;
}

}  // namespace

int tallyd_reader_feed(struct tallyd_reader *r, const char **data, size_t *len)
{
    if (r->state == TALLYD_READER_FAILED) {
        errno = EMSGSIZE;
        return -1;
    }
    reader_reset_if_done(r);
    if (r->state != TALLYD_READER_BODY) {
        while (r->hdr_have < TALLYD_HEADER_LEN) {
            if (*len == 0) {
                // Records whether the input ended inside the prefix, so that the next call resumes
                // there instead of starting over.
                r->state = r->hdr_have > 0 ? TALLYD_READER_LENGTH : TALLYD_READER_IDLE;
                return 0;
            }
            r->hdr[r->hdr_have++] = static_cast<unsigned char>(**data);
            (*data)++;
            (*len)--;
        }
        if (reader_take_length(r) < 0)
            return -1;
    }
    // Only this frame's share is taken. Given 10 bytes that begin with a 6-byte frame, the last 4
    // stay with the caller for the next call.
    size_t want = r->body_len - r->have;
    size_t n = want < *len ? want : *len;
    if (n > 0)
        memcpy(r->body + r->have, *data, n);
    r->have += n;
    *data += n;
    *len -= n;
    // A frame with an empty body passes this test at once and is returned without further input.
    if (r->have < r->body_len)
        return 0;
    return reader_frame_done(r);
}

int tallyd_reader_read(struct tallyd_reader *r, int fd)
{
    if (r->state == TALLYD_READER_FAILED) {
        errno = EMSGSIZE;
        return -1;
    }
    reader_reset_if_done(r);
    for (;;) {
        char *dst;
        size_t want;
        if (r->state != TALLYD_READER_BODY) {
            dst = reinterpret_cast<char *>(r->hdr) + r->hdr_have;
            want = TALLYD_HEADER_LEN - r->hdr_have;
        } else {
            dst = r->body + r->have;
            want = r->body_len - r->have;
            // Has to come before read: asking for 0 bytes returns 0, which would be taken for end
            // of file. An empty body also ends here.
            if (want == 0)
                return reader_frame_done(r);
        }
        ssize_t got = read(fd, dst, want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // The counts and state are untouched, so after EAGAIN a later call continues the same
            // frame.
            return -1;
        }
        if (got == 0) {
            // End of file is clean only before the first prefix byte; anywhere later the frame is
            // cut short.
            if (r->state == TALLYD_READER_IDLE && r->hdr_have == 0)
                return 0;
            errno = EPROTO;
            return -1;
        }
        if (r->state != TALLYD_READER_BODY) {
            r->hdr_have += static_cast<size_t>(got);
            r->state = TALLYD_READER_LENGTH;
            // On success this switches the state to BODY, so the next pass reads into the body
            // buffer.
            if (r->hdr_have == TALLYD_HEADER_LEN && reader_take_length(r) < 0)
                return -1;
        } else {
            r->have += static_cast<size_t>(got);
        }
    }
}
