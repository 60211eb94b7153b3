// tallyd, the information store: records and operations inside the daemon.
#pragma once

#include <event2/event.h>
#include <event2/event_struct.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/un.h>

#include "portlib/queue.h"
#include "store/proto.h"

// The group whose members may change the store besides root. The socket and dump
// paths are in store/proto.h; the pid file is /var/run/tallyd.pid (TALLYD_PID_NAME).
#define TALLYD_ADMIN_GROUP "admin"

enum {
    TALLYD_QUEUE_LIMIT = 4 * 1024 * 1024,  // queued output bytes before a client is dropped
    TALLYD_LISTEN_BACKLOG = 5,
    TALLYD_ACCEPT_BACKOFF_MS = 200,        // pause after accept runs out of descriptors
    TALLYD_READ_CHUNK = 64 * 1024,         // bytes taken from a socket per read
};

struct tallyd_connection;

// A stored entry: record, key and text in one allocation (data holds the key, a 0
// byte, the text and a 0 byte). Key and text are below TALLYD_MAX_BODY bytes.
struct tallyd_stored {
    TAILQ_ENTRY(tallyd_stored) link;  // entry list, newest first
    uint64_t stamp;
    uint32_t hash;
    int32_t type;
    uint32_t key_len;
    uint32_t text_len;
    char data[];
};

inline const char *tallyd_stored_key(const struct tallyd_stored *s) { return s->data; }
inline const char *tallyd_stored_text(const struct tallyd_stored *s) { return s->data + s->key_len + 1; }
inline struct tallyd_entry tallyd_stored_entry(const struct tallyd_stored *s)
{
    return {tallyd_stored_key(s), s->type, s->stamp, tallyd_stored_text(s)};
}
TAILQ_HEAD(tallyd_entry_list, tallyd_stored);

// One slot of the hash index (open addressing, linear probing); e NULL when free.
struct tallyd_slot {
    uint32_t hash;
    struct tallyd_stored *e;
};

struct tallyd_pattern {
    TAILQ_ENTRY(tallyd_pattern) link;
    size_t len;
    char text[];
};
TAILQ_HEAD(tallyd_pattern_list, tallyd_pattern);

struct tallyd_subscriber {
    TAILQ_ENTRY(tallyd_subscriber) link;  // store's subscriber list, creation order
    struct tallyd_connection *conn;
    struct tallyd_pattern_list patterns;
    size_t name_len;
    char name[];
};
TAILQ_HEAD(tallyd_subscriber_list, tallyd_subscriber);

// A connection's output queue: whole frames back to back, first in, first out.
// Bytes before head are written; bytes from head to len wait.
struct tallyd_outq {
    char *buf;
    size_t head;
    size_t len;
    size_t cap;
};
TAILQ_HEAD(tallyd_connection_list, tallyd_connection);

struct tallyd_store {
    struct tallyd_entry_list entries;
    struct tallyd_slot *slots;  // hash index from key to entry, at most 3/4 full
    size_t nslots;              // a power of two
    size_t nentries;
    struct tallyd_subscriber_list subscribers;

    struct event_base *base;
    int listen_fd;
    struct event accept_ev;
    struct event backoff_ev;
    int accept_paused;
    struct tallyd_connection_list conns;  // every open connection
    struct tallyd_connection_list doomed; // connections to close once the callback ends
    struct tallyd_connection_list pending; // connections given output during the callback
    int in_callback;

    // Limits; the defaults above unless a test asks for smaller ones.
    size_t queue_limit;
    int accept_backoff_ms;
    const char *dump_path;  // TALLYD_DUMP_PATH; its folder holds the temporary file

    char rbuf[TALLYD_READ_CHUNK];
    char fbuf[TALLYD_HEADER_LEN + TALLYD_MAX_REPLY_BODY];  // one frame being printed
};

struct tallyd_connection {
    TAILQ_ENTRY(tallyd_connection) link;  // conns or doomed
    TAILQ_ENTRY(tallyd_connection) plink; // pending, while in_pending
    struct tallyd_store *store;
    struct tallyd_subscriber *sub;
    struct tallyd_outq outq;
    int fd;
    uid_t uid;              // peer credentials at connect time
    int may_write;          // uid 0 or a member of the admin group
    int doomed;             // closing once the current callback ends
    int zero_frame;         // a frame of length 0 came: closed at the next readable event
    struct event read_ev;
    struct event write_ev;
    int write_armed;
    int in_pending;
    struct tallyd_reader reader;
    char body[TALLYD_MAX_BODY + 1];
};

// ---- Store (store.cpp) ------------------------------------------------------------

// A new empty store serving on BASE; NULL on allocation failure.
struct tallyd_store *tallyd_store_create(struct event_base *base);
// Close every connection and free every entry; NULL is ignored.
void tallyd_store_destroy(struct tallyd_store *store);

// Dispatch one request body (BODY[LEN] is 0) from CONN. 0, or -1 when the request
// fails and the connection is to be closed.
int tallyd_handle_message(struct tallyd_store *store, struct tallyd_connection *conn, const char *body, size_t len);
// Queue one ENTRY per entry whose key contains the pattern, then END.
int tallyd_handle_get(struct tallyd_store *store, struct tallyd_connection *conn, const char *pattern, size_t len);
// Store KEY (replacing any entry of that key) and notify the subscribers.
int tallyd_set_entry(struct tallyd_store *store, const char *key, size_t key_len, int32_t type, const char *text,
                     size_t text_len);
// Remove every entry whose key begins with PREFIX. Always 0.
int tallyd_delete_prefix(struct tallyd_store *store, const char *prefix, size_t len);
int tallyd_subscribe(struct tallyd_store *store, struct tallyd_connection *conn, const struct tallyd_request *req);
int tallyd_unsubscribe(struct tallyd_store *store, struct tallyd_connection *conn, const struct tallyd_request *req,
                       int acknowledge);
// Write the dump file for PREFIX (NULL: every entry) and queue END.
int tallyd_handle_dump(struct tallyd_store *store, struct tallyd_connection *conn, const char *prefix, size_t len);
// Entry of KEY, or NULL.
struct tallyd_stored *tallyd_find_entry(struct tallyd_store *store, const char *key, size_t len);
// Hint that request BODY is about to be handled: a PUSH's index slot is fetched
// into the cache (STAGE 0), its entry once the slot is there (STAGE 1), the entry's
// list neighbours once the entry is there (STAGE 2).
void tallyd_prefetch(struct tallyd_store *store, const char *body, size_t len, int stage);
// Free CONN's subscriber and its patterns, unlinking it from the store.
void tallyd_subscriber_free(struct tallyd_store *store, struct tallyd_subscriber *sub);

// ---- Connections (conn.cpp) ----------------------------------------------------------

// Unix stream socket listening at PATH (it appears there only once it listens),
// reachable by every local user; the descriptor, or -1.
int tallyd_open_socket(const char *path);
// Listen on FD and serve its clients through STORE. 0, or -1.
int tallyd_listen(struct tallyd_store *store, int fd);
void tallyd_accept_cb(evutil_socket_t fd, short what, void *arg);
// Serve an already connected socket (accepted, or one end of a socketpair in tests).
struct tallyd_connection *tallyd_connection_create(struct tallyd_store *store, int fd);
void tallyd_read_cb(evutil_socket_t fd, short what, void *arg);
void tallyd_write_cb(evutil_socket_t fd, short what, void *arg);
// Print one frame of TYPE (with E for ENTRY and NOTIFY) onto CONN's output queue.
// 0 when queued or when CONN is already closing; -1 when the frame cannot be
// allocated. A queue that grows past the limit dooms CONN (logged) and gives 0.
int tallyd_queue_reply(struct tallyd_connection *conn, int type, const struct tallyd_entry *e);
// Print the frame of TYPE for E into the store's frame buffer (or, should it not fit,
// a new allocation that *HEAP is set to). The frame, or NULL; its length in *LEN.
const char *tallyd_print_frame(struct tallyd_store *store, int type, const struct tallyd_entry *e, size_t *len,
                               char **heap);
// Append one printed frame to CONN's output queue; as tallyd_queue_reply.
int tallyd_queue_frame(struct tallyd_connection *conn, const char *frame, size_t len);
// Write what waits on every connection given output during a callback.
void tallyd_flush_pending(struct tallyd_store *store);
// Close CONN now, or once the running callback ends when one is running.
void tallyd_connection_close(struct tallyd_connection *conn);
// Close and free CONN at once.
void tallyd_client_free(struct tallyd_connection *conn);

// 1 when a server accepts connections on the unix socket PATH.
int tallyd_socket_answers(const char *path);
