// Pooled, reference-counted byte buffers.
//
// A buf is a descriptor over a data block: bytes between the read and the write
// offset are unread, bytes between the write offset and the capacity are free.
// Clones share the block and its reference counter. Descriptors, counters and
// blocks of up to 4096 bytes are recycled through process-wide free lists, so
// steady traffic never reaches the heap. Single-threaded: only the event-loop
// thread may allocate or free.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct buf {
    uint8_t *data;      // the block
    uint32_t capacity;  // the size asked for (the block may be larger)
    uint32_t roff;      // read offset
    uint32_t woff;      // write offset; 0 <= roff <= woff <= capacity
    uint32_t *refcnt;   // shared by every descriptor of the block
    struct buf *next;   // bufq link (one queue at a time)
};

// Size classes of the block pool and how many free blocks each keeps.
enum {
    BUFPOOL_CLASSES = 8,
    BUFPOOL_MAX_POOLED = 4096,   // larger blocks come from the heap and go back to it
    BUFPOOL_KEEP_DESCRIPTORS = 128,
    BUFPOOL_KEEP_CELLS = 128,
};

// 0, or -1 with errno from the failing allocation (ENOMEM for sizes over 4 GiB).
int buf_alloc(struct buf **out, size_t size);
// NULL is ignored. Drops one reference; the last one releases the block.
void buf_free(struct buf *b);
// A second descriptor of the same block and offsets. 0 or -1 (errno kept).
int buf_clone(struct buf *b, struct buf **out);

// Copy min(n, unread) bytes out and consume them; returns the count.
size_t buf_read(struct buf *b, void *dst, size_t n);
// Copy min(n, free) bytes in and produce them; returns the count.
size_t buf_write(struct buf *b, const void *src, size_t n);

// One byte, 0 when empty (nothing taken).
uint8_t buf_get_u8(struct buf *b);
// Up to 4 bytes as a big-endian value; missing bytes count as 0.
uint32_t buf_get_u32(struct buf *b);
// Append one byte when there is room; 1 when appended, else 0.
int buf_put_u8(struct buf *b, uint8_t v);
// Move the unread bytes to the start of the block.
void buf_compact(struct buf *b);

static inline uint8_t *buf_data(const struct buf *b) { return b->data + b->roff; }
static inline uint8_t *buf_space_ptr(const struct buf *b) { return b->data + b->woff; }
static inline size_t buf_len(const struct buf *b) { return b->woff - b->roff; }
static inline size_t buf_space(const struct buf *b) { return b->capacity - b->woff; }
static inline int buf_empty(const struct buf *b) { return b->roff >= b->woff; }
static inline int buf_full(const struct buf *b) { return b->woff >= b->capacity; }
static inline int buf_shared(const struct buf *b) { return *b->refcnt > 1; }
static inline void buf_reset(struct buf *b) { b->roff = b->woff = 0; }
// Both keep the offsets' invariant: n is cut to what is unread / free.
static inline void buf_consume(struct buf *b, size_t n)
{
    b->roff += (uint32_t)(n < buf_len(b) ? n : buf_len(b));
}
static inline void buf_produce(struct buf *b, size_t n)
{
    b->woff += (uint32_t)(n < buf_space(b) ? n : buf_space(b));
}

// Where the pool gets memory from; the default is malloc and free. Setting a new
// allocator (NULL pointers restore the default) first gives every kept block,
// descriptor and counter back to the old one, so no buf may be outstanding.
struct bufpool_allocator {
    void *(*alloc)(size_t size, void *ctx);
    void (*release)(void *p, void *ctx);
    void *ctx;
};
void bufpool_set_allocator(const struct bufpool_allocator *a);

// Give every kept block, descriptor and counter back to the allocator.
void bufpool_drain(void);

// The pool class size for an allocation of n bytes (32 .. 4096), or 0 when n is
// served from the heap directly.
size_t bufpool_class_size(size_t n);
