// FIFO of bufs. The queue owns the bufs linked into it.
#pragma once

#include <portlib/buf.h>

#include <sys/types.h>

struct bufq {
    struct buf *head;   // first buf, or NULL
    struct buf **tail;  // where the next buf is linked
    struct buf *last;   // last appended buf, or NULL
    uint32_t chunk;     // new tail bufs are sized in multiples of this (64)
    int contiguous;     // when set, one write never splits its bytes over two bufs
};

enum { BUFQ_DEFAULT_CHUNK = 64 };

void bufq_init(struct bufq *q);
void bufq_set_chunk(struct bufq *q, uint32_t n);  // 0 means no rounding

void bufq_append(struct bufq *q, struct buf *b);
void bufq_push_front(struct bufq *q, struct buf *b);

static inline struct buf *bufq_head(const struct bufq *q) { return q->head; }
static inline int bufq_empty(const struct bufq *q) { return q->head == nullptr; }

// Detach the head without freeing it (NULL when empty).
struct buf *bufq_pop(struct bufq *q);
// Detach and free the head.
void bufq_drop(struct bufq *q);
// Free every buf; the queue is empty afterwards.
void bufq_clear(struct bufq *q);

// A buf at the tail with at least n free bytes: the last buf when it has room,
// else a new one of n rounded up to the chunk size. NULL when that cannot be
// allocated. A block shared with a clone elsewhere is never written into.
struct buf *bufq_tail_space(struct bufq *q, size_t n);

// Copy up to n bytes out of the queue, freeing the bufs it drains; returns the count.
size_t bufq_read(struct bufq *q, void *dst, size_t n);
// Store n bytes at the tail: the count stored, or -1 when n is 0 or nothing could
// be stored.
ssize_t bufq_write(struct bufq *q, const void *src, size_t n);

// Unread bytes in the whole queue.
size_t bufq_len(const struct bufq *q);
