// Byte ring with scatter/gather views of its free space and its data.
#include <portlib/ringq.h>

#include <errno.h>
#include <stdlib.h>

int ringq_create(ringq **out, size_t size)
{
    *out = nullptr;
    // One byte always stays unused to tell full from empty, so a ring of 1 could hold nothing.
    if (size < 2) {
        errno = EINVAL;
        return -1;
    }
    ringq *r = static_cast<ringq *>(malloc(sizeof *r));
    if (!r)
        return -1;
    r->base = static_cast<uint8_t *>(malloc(size));
    if (!r->base) {
        free(r);
        return -1;
    }
    r->end = r->base + size;
    r->head = r->tail = r->base;
    r->size = size;
    *out = r;
    return 0;
}

void ringq_destroy(ringq *r)
{
    if (!r)
        return;
    free(r->base);
    free(r);
}

static void set_seg(iovec *v, uint8_t *from, size_t len)
{
    v->iov_base = from;
    v->iov_len = len;
}

// Fills up to two segments in write order and sets count to 0 when full. With size 8, head 6 and
// tail 3 it gives 2 bytes at offset 6 and 2 at offset 0: 4 free beside 3 used and the gap.
void ringq_space_iov(const ringq *r, iovec iov[2], int *count)
{
    int n = 0;
    if (r->head < r->tail) {
        size_t len = static_cast<size_t>(r->tail - r->head) - 1;
        if (len)
            set_seg(&iov[n++], r->head, len);
    } else {
        // With tail at the base, the gap has to be the last byte of storage, or head would wrap
        // onto tail and look empty.
        size_t len = static_cast<size_t>(r->end - r->head) - (r->tail == r->base ? 1 : 0);
        if (len)
            set_seg(&iov[n++], r->head, len);
        if (r->tail > r->base + 1)
            set_seg(&iov[n++], r->base, static_cast<size_t>(r->tail - r->base) - 1);
    }
    *count = n;
}

// p advanced by n, wrapping at the end (kept as an offset so that no pointer ever
// points past the storage).
static uint8_t *advance(const ringq *r, const uint8_t *p, size_t n)
{
    // Reducing n first keeps the sum below twice the size, so one subtraction is enough: size 8,
    // offset 6, n 5 gives 11, then 3.
    size_t pos = static_cast<size_t>(p - r->base) + n % r->size;
    if (pos >= r->size)
        pos -= r->size;
    return r->base + pos;
}

void ringq_produce(ringq *r, size_t n) { r->head = advance(r, r->head, n); }

void ringq_consume(ringq *r, size_t n) { r->tail = advance(r, r->tail, n); }

// Skips offset bytes of data. With size 8, tail 6 and head 3, offset 1 gives 1 byte at 7 and 3 at
// 0; offset 3 gives only 2 bytes at 1. An offset at or past the used count gives no segments.
void ringq_data_iov(const ringq *r, uint64_t offset, iovec iov[2], int *count)
{
    int n = 0;
    if (offset < ringq_used(r)) {
        size_t to_end = static_cast<size_t>(r->end - r->tail);
        size_t off = static_cast<size_t>(offset);
        uint8_t *first = off < to_end ? r->tail + off : r->end;
        uint8_t *wrapped = off >= to_end ? r->base + (off - to_end) : r->base;
        if (first < r->head) {
            set_seg(&iov[n++], first, static_cast<size_t>(r->head - first));
        } else {
            if (first < r->end)
                set_seg(&iov[n++], first, static_cast<size_t>(r->end - first));
            if (wrapped < r->head)
                set_seg(&iov[n++], wrapped, static_cast<size_t>(r->head - wrapped));
        }
    }
    *count = n;
}
