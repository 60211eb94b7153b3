// Byte ring holding a port's most recent data.
//
// The free space and the readable data are handed out as one or two contiguous
// segments in the layout of struct iovec, so that readv and writev use the ring's
// storage directly. One byte always stays free to tell a full ring from an empty
// one. The ring knows nothing of stream positions: readers describe their place as
// an offset from the tail.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

struct ringq {
    uint8_t *head;  // where the next byte is written
    uint8_t *tail;  // the oldest byte held
    uint8_t *base;  // first byte of the storage
    uint8_t *end;   // one past the storage's last byte
    size_t size;    // end - base
};

// 0, or -1 with errno (EINVAL for a size below 2, which could hold nothing).
int ringq_create(struct ringq **out, size_t size);
void ringq_destroy(struct ringq *r);

// The free space in write order: *count is 0 (full), 1 or 2, and no segment is
// ever empty.
void ringq_space_iov(const struct ringq *r, struct iovec iov[2], int *count);
// Advance the head by n (at most the free space), wrapping at the end.
void ringq_produce(struct ringq *r, size_t n);

// The bytes from offset bytes after the tail up to the head, in read order: *count
// is 0, 1 or 2 and no segment is empty. An offset at or beyond the used count
// gives no segment.
void ringq_data_iov(const struct ringq *r, uint64_t offset, struct iovec iov[2], int *count);
// Advance the tail by n (at most the used count), wrapping at the end.
void ringq_consume(struct ringq *r, size_t n);

static inline size_t ringq_used(const struct ringq *r)
{
    return r->head >= r->tail ? (size_t)(r->head - r->tail)
                              : (size_t)(r->end - r->tail) + (size_t)(r->head - r->base);
}
static inline size_t ringq_space(const struct ringq *r) { return r->size - 1 - ringq_used(r); }
static inline int ringq_empty(const struct ringq *r) { return r->head == r->tail; }
static inline int ringq_full(const struct ringq *r) { return ringq_space(r) == 0; }
