// Buffer descriptors, reference counters and blocks, recycled through free lists.
#include <portlib/buf.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A free item's first word links to the next free item.
struct free_item {
    free_item *next;
};

// A last-in, first-out stack of released items, all of one size. list_give never lets count exceed
// keep and hands any surplus to the allocator. Nothing here takes a lock, so the lists must not be
// used from two threads at once.
struct free_list {
    size_t size;      // bytes of one item
    unsigned keep;    // most items kept
    unsigned count;   // items kept now
    free_item *head;
};

// A counter cell must be able to hold the free-list link while it is unused.
union refcell {
    uint32_t count;
    free_item link;
};

// The sizes must stay in ascending order, because class_for takes the first entry that fits: a
// request for 100 bytes gets a 128-byte block, one for 0 bytes a 32-byte block.
free_list block_lists[BUFPOOL_CLASSES] = {
    {32, 16, 0, nullptr},   {64, 16, 0, nullptr},   {128, 16, 0, nullptr},
    {256, 8, 0, nullptr},   {512, 32, 0, nullptr},  {1024, 32, 0, nullptr},
    {2048, 32, 0, nullptr}, {4096, 32, 0, nullptr},
};
free_list descriptor_list = {sizeof(buf), BUFPOOL_KEEP_DESCRIPTORS, 0, nullptr};
free_list cell_list = {sizeof(refcell), BUFPOOL_KEEP_CELLS, 0, nullptr};

void *heap_alloc(size_t n, void *) { return malloc(n); }
void heap_release(void *p, void *) { free(p); }

bufpool_allocator allocator = {heap_alloc, heap_release, nullptr};

void *mem_alloc(size_t n)
{
    int saved = errno;
    // Clearing errno first shows whether a failing allocator set a reason of its own; if not,
    // ENOMEM is supplied. On success the caller's earlier errno comes back.
    errno = 0;
    void *p = allocator.alloc(n, allocator.ctx);
    if (p)
        errno = saved;
    else if (errno == 0)
        errno = ENOMEM;
    return p;
}

void mem_release(void *p)
{
    int saved = errno;
    allocator.release(p, allocator.ctx);
    errno = saved;
}

void *list_take(free_list *l)
{
    // A recycled item still holds old content, with a stale link in its first word, so whoever
    // takes one must set its fields again.
    free_item *it = l->head;
    if (it) {
        l->head = it->next;
        l->count--;
        return it;
    }
    return mem_alloc(l->size);
}

void list_give(free_list *l, void *p)
{
    if (l->count < l->keep) {
        free_item *it = static_cast<free_item *>(p);
        it->next = l->head;
        l->head = it;
        l->count++;
    } else {
        mem_release(p);
    }
}

void list_drain(free_list *l)
{
    while (l->head) {
        free_item *it = l->head;
        l->head = it->next;
        mem_release(it);
    }
    l->count = 0;
}

// The smallest class that holds n bytes, or NULL above the largest class.
free_list *class_for(size_t n)
{
    for (auto &l : block_lists)
        if (n <= l.size)
            return &l;
    return nullptr;
}

} // namespace

size_t bufpool_class_size(size_t n)
{
    free_list *l = class_for(n);
    return l ? l->size : 0;
}

void bufpool_drain(void)
{
    for (auto &l : block_lists)
        list_drain(&l);
    list_drain(&descriptor_list);
    list_drain(&cell_list);
}

void bufpool_set_allocator(const bufpool_allocator *a)
{
    // Drain while the old allocator is still in place, so that kept items go back to where they
    // came from. Bufs still in use would end up with the new allocator, so switch only when none
    // are live.
    bufpool_drain();
    if (a && a->alloc && a->release)
        allocator = *a;
    else
        allocator = {heap_alloc, heap_release, nullptr};
}

int buf_alloc(buf **out, size_t size)
{
    *out = nullptr;
    // Capacity and offsets are 32-bit fields, so a larger size would be cut by the casts below.
    if (size > UINT32_MAX) {
        errno = ENOMEM;
        return -1;
    }
    buf *b = static_cast<buf *>(list_take(&descriptor_list));
    if (!b)
        return -1;
    refcell *cell = static_cast<refcell *>(list_take(&cell_list));
    if (!cell) {
        list_give(&descriptor_list, b);
        return -1;
    }
    free_list *cls = class_for(size);
    void *block = cls ? list_take(cls) : mem_alloc(size);
    if (!block) {
        int saved = errno;
        list_give(&cell_list, cell);
        list_give(&descriptor_list, b);
        errno = saved;
        return -1;
    }
    cell->count = 1;
    b->data = static_cast<uint8_t *>(block);
    // This is the size asked for, not that of the block: a 100-byte buf in a 128-byte block has
    // capacity 100. buf_free looks the class up again from this value and so reaches the same
    // list.
    b->capacity = static_cast<uint32_t>(size);
    b->roff = b->woff = 0;
    b->refcnt = &cell->count;
    b->next = nullptr;
    *out = b;
    return 0;
}

void buf_free(buf *b)
{
    if (!b)
        return;
    // Clones have descriptors of their own but share the block and the counter, so only the last
    // holder gives those two back.
    if (--*b->refcnt == 0) {
        free_list *cls = class_for(b->capacity);
        if (cls)
            list_give(cls, b->data);
        else
            mem_release(b->data);
        // The counter is the cell's first member, so its address is the cell's.
        list_give(&cell_list, reinterpret_cast<refcell *>(b->refcnt));
    }
    list_give(&descriptor_list, b);
}

int buf_clone(buf *b, buf **out)
{
    *out = nullptr;
    buf *c = static_cast<buf *>(list_take(&descriptor_list));
    if (!c)
        return -1;
    *c = *b;
    // The copied struct shares the block and starts at the same offsets, which then move
    // independently. The link is cleared because b may sit in a queue.
    c->next = nullptr;
    ++*c->refcnt;
    *out = c;
    return 0;
}

size_t buf_read(buf *b, void *dst, size_t n)
{
    size_t len = buf_len(b);
    if (n > len)
        n = len;
    if (n)
        memcpy(dst, buf_data(b), n);
    b->roff += static_cast<uint32_t>(n);
    return n;
}

size_t buf_write(buf *b, const void *src, size_t n)
{
    size_t room = buf_space(b);
    if (n > room)
        n = room;
    if (n)
        memcpy(buf_space_ptr(b), src, n);
    b->woff += static_cast<uint32_t>(n);
    return n;
}

uint8_t buf_get_u8(buf *b)
{
    // An empty buf also gives 0, so callers that must tell this from a real zero byte check the
    // length first.
    if (buf_empty(b))
        return 0;
    return b->data[b->roff++];
}

uint32_t buf_get_u32(buf *b)
{
    // Big-endian, with missing bytes read as zero: 00 00 01 02 gives 258, but a buf holding only
    // 01 02 gives 0x01020000.
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = (v << 8) | buf_get_u8(b);
    return v;
}

int buf_put_u8(buf *b, uint8_t v)
{
    if (buf_full(b))
        return 0;
    b->data[b->woff++] = v;
    return 1;
}

void buf_compact(buf *b)
{
    size_t len = buf_len(b);
    // The ranges may overlap, hence memmove. With roff 10 and woff 30, 20 bytes move to the front
    // and woff becomes 20. The block must not be shared, since a clone's offsets would not follow
    // the move.
    if (b->roff && len)
        memmove(b->data, buf_data(b), len);
    b->roff = 0;
    b->woff = static_cast<uint32_t>(len);
}
