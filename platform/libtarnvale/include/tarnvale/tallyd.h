// Store client: requests to the information store tallyd over its unix socket
// (frames and message types in store/proto.h).
//
// A connection handle (tallyd_conn) is persistent: a call finding it broken (the
// store restarted, a send timed out) connects again first. Its socket is
// non-blocking and every call is bounded in time (TALLYD_CLIENT_TIMEOUT_MS for a
// send, for a GET also for the answer), so a store that stops reading never holds
// a caller's event loop longer than that; such a call fails with ETIMEDOUT and the
// connection is dropped (a half-written frame never continues). Sends use
// MSG_NOSIGNAL: a closed store gives EPIPE, never SIGPIPE.
//
// Requests are checked before anything is sent: a key must be non-empty and hold
// no TALLYD_SEP, '\r' or '\n' (EINVAL); a body above TALLYD_MAX_BODY (4096) bytes
// is refused with EMSGSIZE.
#pragma once

#include <stdint.h>

#include "store/proto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TALLYD_CLIENT_TIMEOUT_MS 1000

typedef struct tallyd_conn tallyd_conn;

// Connect to the store. The socket descriptor goes to *FD when FD is not NULL: a
// daemon may drive that socket itself (its own frames, its own event loop), and
// must then not also use the handle's calls, which may replace a broken socket.
// NULL with errno when the store cannot be reached.
tallyd_conn *tallyd_multiple_start_unix(int *fd);

// Connect for a series of gets and pushes; the same handle as above.
tallyd_conn *tallyd_get_multiple_start(void);

// Close and free a handle from either start. NULL is ignored.
void tallyd_get_multiple_end(tallyd_conn *conn);

// The text of the stored entry whose key equals KEY exactly (the store's GET
// matches anywhere in a key; the other entries of its answer, and notifications
// arriving meanwhile, are skipped). Allocated; the caller frees it. NULL with
// errno ENOENT when no such entry exists, other errno values on failure.
char *tallyd_get_multiple(tallyd_conn *conn, const char *key);

// PUSH KEY with entry type TYPE (TALLYD_ENTRY_LOG .. TALLYD_ENTRY_ALERT) and TEXT
// (NULL = empty). 0 once the whole frame is with the store's socket, else -1.
int tallyd_push_multiple_text(tallyd_conn *conn, const char *key, int type, const char *text);

// As above with VALUE printed in decimal as the text.
int tallyd_push_multiple_long(tallyd_conn *conn, const char *key, int type, long value);

// One push on the process's own store connection (opened on first use, kept
// open, reconnected when broken).
int tallyd_push_text(const char *key, int type, const char *text);

// DELETE every entry whose key begins with PREFIX (no answer from the store).
int tallyd_delete_multiple(tallyd_conn *conn, const char *prefix);

// DUMP the entries whose key begins with PREFIX (NULL or "" = all) into
// TALLYD_DUMP_PATH; returns once the store answered that the file is written.
int tallyd_dump_multiple(tallyd_conn *conn, const char *prefix);

// SUBSCRIBE to PATTERN under NAME and wait for the store's ACK. Notifications
// then arrive through tallyd_next_notification.
int tallyd_subscribe_multiple(tallyd_conn *conn, const char *name, const char *pattern);

// Wait up to TIMEOUT_MS (-1 = no limit) for the next notification. 1 with the
// entry in *ENTRY (its strings stay valid until the next call on CONN), 0 on
// time-out, -1 with errno on failure (EPIPE when the store closed the connection).
int tallyd_next_notification(tallyd_conn *conn, int timeout_ms, struct tallyd_entry *entry);

// Store arrays: a text of the form "[item,item,...]" ("[]" empty); items hold no
// ',', '[' or ']' and blanks around them are dropped. On success *ITEMS is an
// allocated vector of *COUNT allocated strings (free with tallyd_array_free) and
// 0 is returned; -1 with errno EINVAL when the text is not such an array.
int tallyd_array_parse(const char *text, char ***items, size_t *count);
void tallyd_array_free(char **items, size_t count);

#ifdef __cplusplus
}
#endif
