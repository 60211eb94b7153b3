// The information store's wire protocol, shared by tallyd and every store client.
//
// A frame is a 4-byte big-endian body length followed by the body: text fields
// separated by TALLYD_SEP, the first field being the message type in decimal.
// Requests to the store carry at most TALLYD_MAX_BODY body bytes; the store's own
// ENTRY and NOTIFY bodies may be a few dozen bytes longer (TALLYD_MAX_REPLY_BODY).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

// Absolute paths of the store.
#define TALLYD_SOCKET_PATH "/var/run/tallyd-sock"
#define TALLYD_DUMP_PATH "/tmp/tallyd-dump"
#define TALLYD_PID_NAME "tallyd"

#define TALLYD_SEP '\x1e'
#define TALLYD_SEP_STR "\x1e"

enum {
    TALLYD_HEADER_LEN = 4,          // the length prefix of every frame
    TALLYD_MAX_BODY = 4096,         // largest request body the store accepts
    TALLYD_MAX_REPLY_BODY = 4096 + 64,  // bound for bodies the store sends back
};

// Message types (the first field of every body).
enum {
    TALLYD_MSG_GET = 0,               // -> pattern;  <- ENTRY..., END
    TALLYD_MSG_PUSH = 1,              // -> key, entry type, text;  no answer
    TALLYD_MSG_SUBSCRIBE = 2,         // -> name, pattern;  <- ACK
    TALLYD_MSG_UNSUBSCRIBE = 3,       // -> name, pattern;  <- ACK
    TALLYD_MSG_ACK = 4,               // <- (no fields)
    TALLYD_MSG_ENTRY = 6,             // <- key, entry type, time stamp, text
    TALLYD_MSG_END = 7,               // <- (no fields)
    TALLYD_MSG_NOTIFY = 8,            // <- key, entry type, time stamp, text
    TALLYD_MSG_DELETE = 9,            // -> prefix;  no answer
    TALLYD_MSG_UNSUBSCRIBE_QUIET = 10,  // -> name, pattern;  no answer
    TALLYD_MSG_DUMP = 11,             // -> [prefix];  <- END once the dump file is written
};

// Entry types: stored as received; the store gives them no meaning.
enum {
    TALLYD_ENTRY_LOG = 0,
    TALLYD_ENTRY_DATA = 1,
    TALLYD_ENTRY_EVENT = 2,
    TALLYD_ENTRY_ALERT = 3,
};

// One stored entry as it crosses the socket. Strings are 0-terminated and never
// hold a 0 byte; the key never holds TALLYD_SEP; the text may hold anything else.
struct tallyd_entry {
    const char *key;
    int32_t type;
    uint64_t stamp;    // milliseconds since the epoch, set by the store
    const char *text;  // never NULL once parsed; "" when empty
};

// Fill SA with the unix socket address PATH (the store's socket, or a test's).
// 0, or -1 with errno ENAMETOOLONG when PATH does not fit.
int tallyd_sockaddr(const char *path, struct sockaddr_un *sa);

// ---- Encoders ------------------------------------------------------------------
// Each prints one complete frame (length prefix and body) into OUT and returns the
// frame's total length in bytes. Like snprintf, OUT is written only when the frame
// fits in CAP bytes, so a call with CAP 0 measures. -1 with errno set on bad input.

// A request whose only field is ARG (GET pattern, DELETE prefix, DUMP prefix), or a
// bare type when ARG is NULL or "" (ACK, END, DUMP of everything).
// EINVAL: TYPE negative; EMSGSIZE: a request body above TALLYD_MAX_BODY.
ssize_t tallyd_encode_arg(char *out, size_t cap, int type, const char *arg);

// PUSH of KEY with ENTRY_TYPE and TEXT (NULL = empty text).
// EINVAL: KEY NULL, empty or holding TALLYD_SEP; EMSGSIZE: body above TALLYD_MAX_BODY.
ssize_t tallyd_encode_push(char *out, size_t cap, const char *key, int32_t entry_type, const char *text);

// SUBSCRIBE, UNSUBSCRIBE or UNSUBSCRIBE_QUIET (TYPE) of PATTERN under NAME.
// EINVAL: TYPE not one of those three, NAME or PATTERN NULL, empty or holding
// TALLYD_SEP, '\r' or '\n'; EMSGSIZE: body above TALLYD_MAX_BODY.
ssize_t tallyd_encode_subscribe(char *out, size_t cap, int type, const char *name, const char *pattern);

// ENTRY or NOTIFY (TYPE) carrying E (the store's answer frames; no size bound).
// EINVAL: E or its key NULL.
ssize_t tallyd_encode_entry(char *out, size_t cap, int type, const struct tallyd_entry *e);

// ---- Request parser (what the store makes of a request body) --------------------

enum tallyd_parse_status {
    TALLYD_REQ_OK = 0,
    TALLYD_REQ_NO_TYPE = 1,   // the body holds no type field (empty or only separators)
    TALLYD_REQ_INVALID = 2,   // a 0 byte in the body, or a type that is not a request
    TALLYD_REQ_MISSING = 3,   // a field the type needs is absent (type is set)
};

// A parsed request. Every string points into the parsed body and is given by
// pointer and length (it is not 0-terminated); an absent field has ptr NULL, len 0.
struct tallyd_request {
    int type;
    const char *arg;        // everything after the type's separator (GET, DELETE, DUMP)
    size_t arg_len;
    const char *key;        // PUSH
    size_t key_len;
    int32_t entry_type;     // PUSH; 0 when absent
    const char *text;       // PUSH; never NULL on success ("" of length 0 when empty)
    size_t text_len;
    const char *name;       // SUBSCRIBE, UNSUBSCRIBE, UNSUBSCRIBE_QUIET
    size_t name_len;
    const char *pattern;    // SUBSCRIBE, UNSUBSCRIBE, UNSUBSCRIBE_QUIET
    size_t pattern_len;
};

// Parse request BODY of LEN bytes into REQ. Returns a tallyd_parse_status; REQ->type
// is valid for TALLYD_REQ_OK and TALLYD_REQ_MISSING (and for INVALID when a type was read).
// GET, DELETE need an argument; DUMP's is optional; PUSH needs a key; the subscription
// types need a name and a pattern.
enum tallyd_parse_status tallyd_parse_request(const char *body, size_t len, struct tallyd_request *req);

// ---- Reply parser (what a client makes of the store's frames) ---------------------

// Parse a body from the store in place: separators ending the key, entry type and
// time stamp fields are overwritten with 0 bytes so that E's strings point into BODY.
// BODY[LEN] must be a 0 byte (the reader leaves one there); it ends the text.
// Sets *TYPE; for ENTRY and NOTIFY fills E (E may be NULL for other types).
// Returns 0, or -1 with errno EPROTO when the body is malformed.
int tallyd_parse_reply(char *body, size_t len, int *type, struct tallyd_entry *e);

// ---- Bounded frame reader -------------------------------------------------------
// Assembles frames from a byte stream. The body buffer is sized once, for LIMIT
// body bytes plus a terminating 0; a frame declaring more than LIMIT is refused
// before any of its body is read (EMSGSIZE), and the reader then stays failed.

enum {
    TALLYD_READER_IDLE = 0,    // between frames
    TALLYD_READER_LENGTH = 1,  // part of the length prefix read
    TALLYD_READER_BODY = 2,    // length known, body incomplete
    TALLYD_READER_FAILED = 3,  // refused an oversized frame
};

struct tallyd_reader {
    char *body;         // the complete body after a frame is returned, 0-terminated
    size_t body_len;    // its length
    size_t limit;       // largest body accepted
    size_t have;        // body bytes read of the current frame
    unsigned char hdr[TALLYD_HEADER_LEN];
    size_t hdr_have;    // length-prefix bytes read of the current frame
    int state;          // TALLYD_READER_*
    int owned;          // body was allocated by tallyd_reader_create
};

// Set up R over BUF, which holds at least LIMIT + 1 bytes. Never fails.
void tallyd_reader_init(struct tallyd_reader *r, char *buf, size_t limit);

// Allocate a reader with its own buffer for LIMIT body bytes; NULL with errno on failure.
struct tallyd_reader *tallyd_reader_create(size_t limit);

// Free a reader from tallyd_reader_create; NULL is ignored.
void tallyd_reader_destroy(struct tallyd_reader *r);

// Consume bytes from *DATA / *LEN (both advanced past what was used) until one frame
// is complete. Returns 1 with the frame in R->body / R->body_len, 0 when all input was
// used and the frame is still incomplete, -1 with errno EMSGSIZE for an oversized
// frame. The next call after a frame starts the next frame.
int tallyd_reader_feed(struct tallyd_reader *r, const char **data, size_t *len);

// Read from FD at most the bytes the current frame still lacks (never beyond it),
// retrying on EINTR, until the frame is complete. Returns 1 with the frame in R,
// 0 at end of file between frames, -1 with errno: EAGAIN / EWOULDBLOCK when a
// non-blocking FD has no more bytes now (the partial frame is kept), EMSGSIZE for an
// oversized frame, EPROTO at end of file inside a frame, or the error of read(2).
int tallyd_reader_read(struct tallyd_reader *r, int fd);

#ifdef __cplusplus
}
#endif
