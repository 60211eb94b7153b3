// FIFO of bufs.
#include <portlib/bufq.h>

#include <errno.h>
#include <string.h>

namespace {

// Rounds up to whole chunks: with a chunk of 512, 700 bytes become 1024 and 0 bytes become 512. A
// chunk of 0 or 1 turns rounding off.
size_t round_to_chunk(const bufq *q, size_t n)
{
    if (n == 0)
        n = 1;
    if (q->chunk <= 1)
        return n;
    return (n + q->chunk - 1) / q->chunk * q->chunk;
}

// Free room in the last buf that a write may use. A block shared with a clone
// held elsewhere counts as full: writing into it would change what the other
// holder sees once it produces into the same space.
size_t tail_room(const bufq *q)
{
    if (!q->last || buf_shared(q->last))
        return 0;
    return buf_space(q->last);
}

buf *append_new(bufq *q, size_t n)
{
    buf *b;
    if (buf_alloc(&b, round_to_chunk(q, n)) < 0)
        return nullptr;
    bufq_append(q, b);
    return b;
}

} // namespace

void bufq_init(bufq *q)
{
    q->head = nullptr;
    // tail is the address of the link to fill next, which is head itself while the queue is empty,
    // so appending needs no special case. It also means that a bufq must not be moved or copied
    // once initialised.
    q->tail = &q->head;
    q->last = nullptr;
    q->chunk = BUFQ_DEFAULT_CHUNK;
    q->contiguous = 0;
}

void bufq_set_chunk(bufq *q, uint32_t n) { q->chunk = n; }

void bufq_append(bufq *q, buf *b)
{
    b->next = nullptr;
    *q->tail = b;
    q->tail = &b->next;
    q->last = b;
}

void bufq_push_front(bufq *q, buf *b)
{
    b->next = q->head;
    if (!q->head) {
        q->tail = &b->next;
        q->last = b;
    }
    q->head = b;
}

buf *bufq_pop(bufq *q)
{
    buf *b = q->head;
    if (!b)
        return nullptr;
    q->head = b->next;
    // tail pointed into the buf now leaving, so it must return to head before the next append.
    if (!q->head) {
        q->tail = &q->head;
        q->last = nullptr;
    }
    b->next = nullptr;
    return b;
}

void bufq_drop(bufq *q) { buf_free(bufq_pop(q)); }

void bufq_clear(bufq *q)
{
    while (q->head)
        bufq_drop(q);
}

buf *bufq_tail_space(bufq *q, size_t n)
{
    if (q->last && tail_room(q) >= n)
        return q->last;
    return append_new(q, n);
}

size_t bufq_read(bufq *q, void *dst, size_t n)
{
    uint8_t *out = static_cast<uint8_t *>(dst);
    size_t done = 0;
    while (done < n && q->head) {
        done += buf_read(q->head, out + done, n - done);
        // Dropping a buf as soon as it is empty also removes ones that never held data, so the
        // loop always advances.
        if (buf_empty(q->head))
            bufq_drop(q);
    }
    return done;
}

ssize_t bufq_write(bufq *q, const void *src, size_t n)
{
    if (n == 0) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t *in = static_cast<const uint8_t *>(src);
    size_t done = 0;
    while (done < n) {
        size_t remaining = n - done;
        buf *b;
        size_t room = tail_room(q);
        if (room > 0) {
            // In contiguous mode a remainder is not split: with 10 bytes free and 50 to store, the
            // 10 stay unused and a new buf takes all 50. Otherwise the last buf is filled first.
            b = (q->contiguous && room < remaining) ? bufq_tail_space(q, remaining) : q->last;
        } else {
            b = append_new(q, remaining);
        }
        if (!b)
            break;
        done += buf_write(b, in + done, remaining);
    }
    // If an allocation fails midway, the bytes already stored stay queued and are counted; -1
    // means that nothing was stored.
    return done ? static_cast<ssize_t>(done) : -1;
}

size_t bufq_len(const bufq *q)
{
    size_t n = 0;
    for (const buf *b = q->head; b; b = b->next)
        n += buf_len(b);
    return n;
}
