// Buffers, the block pool and buffer queues, with the pool's heap calls counted.
#include <portlib/buf.h>
#include <portlib/bufq.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Records every heap call the pool makes; can be told to fail the n-th allocation.
struct counting_heap {
    // Maps each outstanding pointer to its size. It supplies the size for release_sizes, which
    // release() is not told, and whatever remains at the end is a leak.
    std::map<void *, size_t> live;
    std::vector<size_t> alloc_sizes;
    std::vector<size_t> release_sizes;
    int fail_at = 0;  // 1 = the next allocation fails

    static void *alloc(size_t n, void *ctx)
    {
        auto *h = static_cast<counting_heap *>(ctx);
        // Counts down to the failing call and then switches itself off: with fail_at 3, two
        // allocations succeed, the third returns null, and the fourth succeeds again.
        if (h->fail_at > 0 && --h->fail_at == 0) {
            errno = ENOMEM;
            return nullptr;
        }
        void *p = malloc(n);
        h->live[p] = n;
        h->alloc_sizes.push_back(n);
        return p;
    }
    static void release(void *p, void *ctx)
    {
        auto *h = static_cast<counting_heap *>(ctx);
        auto it = h->live.find(p);
        // A failed assertion returns from the function here, so an unknown pointer is reported but
        // not passed to free().
        ASSERT_NE(it, h->live.end()) << "pool released memory it never allocated";
        h->release_sizes.push_back(it->second);
        h->live.erase(it);
        free(p);
    }
    // Leaves live alone, so blocks obtained before the reset are still recognised when they are
    // released later.
    void reset_counts()
    {
        alloc_sizes.clear();
        release_sizes.clear();
    }
    size_t calls() const { return alloc_sizes.size() + release_sizes.size(); }
};

class Pool : public ::testing::Test {
protected:
    counting_heap heap;
    void SetUp() override
    {
        bufpool_allocator a{counting_heap::alloc, counting_heap::release, &heap};
        bufpool_set_allocator(&a);
    }
    void TearDown() override
    {
        // The order matters. Blocks cached in the pool still count as live, so they are drained
        // before the leak check, and the allocator is replaced only after they have gone back
        // through counting_heap::release.
        bufpool_drain();
        EXPECT_TRUE(heap.live.empty()) << heap.live.size() << " allocations never released";
        bufpool_set_allocator(nullptr);
    }
};

// Joins the unread bytes of all queued bufs by following the next links, without consuming
// anything.
std::string contents(bufq *q)
{
    std::string s;
    for (buf *b = bufq_head(q); b; b = b->next)
        s.append(reinterpret_cast<const char *>(buf_data(b)), buf_len(b));
    return s;
}

// Repeating runs of 26 letters make lost or reordered bytes visible: pattern(40, 'A') is A to Z
// followed by A to N.
std::string pattern(size_t n, char first = 'a')
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(first + i % 26);
    return s;
}

// Probes both sides of each class boundary. Up to 4096 the request is rounded up to a class; above
// that the block has exactly the size asked for.
TEST_F(Pool, SizeClassChoices)
{
    struct {
        size_t asked;
        size_t block;  // what the pool takes from the heap for the block
    } cases[] = {
        {0, 32},     {1, 32},      {32, 32},     {33, 64},     {64, 64},     {65, 128},
        {128, 128},  {129, 256},   {256, 256},   {257, 512},   {512, 512},   {513, 1024},
        {1024, 1024}, {1025, 2048}, {2048, 2048}, {2049, 4096}, {4096, 4096}, {4097, 4097},
        {5000, 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        // With empty free lists all three parts have to come from the heap. A descriptor or
        // counter left by the previous case would make the count below smaller than 3.
        bufpool_drain();
        heap.reset_counts();
        buf *b;
        ASSERT_EQ(buf_alloc(&b, c.asked), 0);
        // The capacity is the size asked for, not the size of the block: a request for 33 bytes
        // takes a 64-byte block but offers 33.
        EXPECT_EQ(b->capacity, c.asked);
        EXPECT_EQ(buf_space(b), c.asked);
        EXPECT_EQ(buf_len(b), 0u);
        EXPECT_EQ(*b->refcnt, 1u);
        ASSERT_EQ(heap.alloc_sizes.size(), 3u);  // descriptor, counter, block
        EXPECT_EQ(heap.alloc_sizes[2], c.block);
        EXPECT_EQ(bufpool_class_size(c.asked), c.asked > 4096 ? 0 : c.block);
        buf_free(b);
        // Pooled blocks stay in the pool; heap blocks go straight back.
        if (c.asked > 4096)
            EXPECT_EQ(heap.release_sizes, std::vector<size_t>{c.asked});
        else
            EXPECT_TRUE(heap.release_sizes.empty());
    }
}

TEST_F(Pool, CloneSharesBytesUntilTheLastReferenceGoes)
{
    buf *a, *c;
    ASSERT_EQ(buf_alloc(&a, 100), 0);
    ASSERT_EQ(buf_write(a, "hello world", 11), 11u);
    // The clone is taken after six bytes are consumed, so it must inherit the read offset as well
    // as the block: both then show the five bytes "world".
    buf_consume(a, 6);
    ASSERT_EQ(buf_clone(a, &c), 0);
    EXPECT_EQ(c->data, a->data);
    EXPECT_EQ(c->refcnt, a->refcnt);
    EXPECT_EQ(*a->refcnt, 2u);
    EXPECT_EQ(c->capacity, 100u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_data(c)), buf_len(c)), "world");

    // Offsets are per descriptor.
    buf_consume(c, 5);
    EXPECT_EQ(buf_len(a), 5u);

    // Remembered now because the descriptor a may not be read once it has been freed.
    uint8_t *block = a->data;
    heap.reset_counts();
    buf_free(c);
    EXPECT_EQ(*a->refcnt, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_data(a)), buf_len(a)), "world");
    buf_free(a);
    EXPECT_EQ(heap.calls(), 0u);

    // The block went back to its class: the next buf of that class gets it.
    buf *again;
    // 100 bytes were rounded up to the 128 class, so a request for 128 draws from the same free
    // list, which holds just this block.
    ASSERT_EQ(buf_alloc(&again, 128), 0);
    EXPECT_EQ(again->data, block);
    EXPECT_EQ(heap.calls(), 0u);
    buf_free(again);
    buf_free(nullptr);
}

TEST_F(Pool, FreeListsKeepAtMostTheirLimit)
{
    struct {
        size_t size;
        size_t keep;
    } classes[] = {{32, 16}, {64, 16}, {128, 16}, {256, 8}, {512, 32}, {1024, 32}, {2048, 32}, {4096, 32}};
    for (const auto &c : classes) {
        SCOPED_TRACE(c.size);
        bufpool_drain();
        // One buf more than the class keeps, all held at once, so that freeing them overfills the
        // block list by exactly one.
        std::vector<buf *> bufs(c.keep + 1);
        for (auto &b : bufs)
            ASSERT_EQ(buf_alloc(&b, c.size), 0);
        heap.reset_counts();
        for (auto *b : bufs)
            buf_free(b);
        // One block too many goes back to the heap; descriptors and counters fit.
        EXPECT_EQ(heap.release_sizes, std::vector<size_t>{c.size});
    }

    bufpool_drain();
    // Blocks of 4097 bytes belong to no class, which leaves the descriptor and counter lists as
    // the only limits in play. With 130 bufs, 130 blocks plus 2 descriptors and 2 counters are
    // released.
    std::vector<buf *> bufs(BUFPOOL_KEEP_DESCRIPTORS + 2);
    for (auto &b : bufs)
        ASSERT_EQ(buf_alloc(&b, 4097), 0);
    heap.reset_counts();
    for (auto *b : bufs)
        buf_free(b);
    // Every heap block is released; two descriptors and two counters beyond 128.
    size_t heap_blocks = 0, small = 0;
    for (size_t s : heap.release_sizes)
        (s == 4097 ? heap_blocks : small)++;
    EXPECT_EQ(heap_blocks, bufs.size());
    EXPECT_EQ(small, 4u);
}

TEST_F(Pool, AllocationFailureLosesNothing)
{
    for (int step = 1; step <= 3; step++) {
        SCOPED_TRACE(step);
        // Parts waiting in free lists would be reused without a heap call, and the countdown would
        // then hit a different step or none.
        bufpool_drain();
        heap.fail_at = step;  // descriptor, counter, then block
        // A non-null start value proves that a failed buf_alloc stores null itself.
        buf *b = reinterpret_cast<buf *>(1);
        errno = 0;
        EXPECT_EQ(buf_alloc(&b, 200), -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(b, nullptr);
        // Parts obtained before the failing step may now sit in the free lists, so the pool is
        // drained before checking that nothing is left.
        bufpool_drain();
        EXPECT_TRUE(heap.live.empty());
    }
    // A clone needs only a descriptor.
    buf *a, *c;
    ASSERT_EQ(buf_alloc(&a, 10), 0);
    // The pool is empty at this point, so the clone's descriptor has to come from the heap and
    // fails. The count must stay at 1, or the block would outlive its last owner.
    heap.fail_at = 1;
    EXPECT_EQ(buf_clone(a, &c), -1);
    EXPECT_EQ(*a->refcnt, 1u);
    buf_free(a);
}

TEST_F(Pool, SteadyTrafficMakesNoHeapCalls)
{
    // One port's worth of traffic: messages of every size up to the largest class,
    // clones queued beside the original, queue writes and reads.
    auto round = [](unsigned seed) {
        bufq q;
        bufq_init(&q);
        std::string payload = pattern(4096);
        for (unsigned i = 0; i < 200; i++) {
            // Scatters the sizes over 1 to 4096, so no request leaves the pooled classes. For seed
            // 1 and i 0, 7919 % 4096 is 3823 and n is 3824.
            size_t n = 1 + (seed * 7919u + i * 104729u) % 4096;
            buf *msg, *clone;
            ASSERT_EQ(buf_alloc(&msg, n), 0);
            buf_write(msg, payload.data(), n);
            ASSERT_EQ(buf_clone(msg, &clone), 0);
            buf_consume(clone, n / 2);
            bufq_append(&q, clone);
            ASSERT_GT(bufq_write(&q, payload.data(), n % 300 + 1), 0);
            // The queued clone still refers to the block, so the last reference goes later, in the
            // queue's read or clear.
            buf_free(msg);
            if (i % 3 == 2) {
                // Large enough to empty the queue each time: three rounds add at most 3 * (2048 +
                // 300) = 7044 bytes.
                char sink[8192];
                bufq_read(&q, sink, sizeof sink);
            }
        }
        // The last read happens at i 197, so the bufs of rounds 198 and 199 are still queued here.
        bufq_clear(&q);
    };
    round(1);  // warm-up fills the free lists
    heap.reset_counts();
    for (unsigned s = 2; s < 6; s++)
        round(s);
    EXPECT_EQ(heap.calls(), 0u) << heap.alloc_sizes.size() << " allocations, "
                                << heap.release_sizes.size() << " releases";
}

TEST(Buf, ByteAccess)
{
    buf *b;
    ASSERT_EQ(buf_alloc(&b, 6), 0);
    EXPECT_EQ(buf_get_u8(b), 0);  // empty: nothing taken
    EXPECT_EQ(b->roff, 0u);
    for (uint8_t v : {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc})
        EXPECT_EQ(buf_put_u8(b, v), 1);
    EXPECT_TRUE(buf_full(b));
    EXPECT_EQ(buf_put_u8(b, 0xff), 0);
    // Multi-byte values are read with the highest byte first, whatever the byte order of the
    // machine.
    EXPECT_EQ(buf_get_u32(b), 0x12345678u);
    EXPECT_EQ(buf_get_u32(b), 0x9abc0000u);  // two bytes left; the rest count as 0
    EXPECT_TRUE(buf_empty(b));
    EXPECT_EQ(buf_get_u32(b), 0u);

    buf_reset(b);
    buf_write(b, "abcdef", 6);
    char out[4] = {};
    EXPECT_EQ(buf_read(b, out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    // Moves the unread bytes to the front: offsets 4 and 6 become 0 and 2, which turns the four
    // bytes already read into free room.
    buf_compact(b);
    EXPECT_EQ(b->roff, 0u);
    EXPECT_EQ(b->woff, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_data(b)), buf_len(b)), "ef");
    EXPECT_EQ(buf_space(b), 4u);
    EXPECT_EQ(buf_write(b, "0123456789", 10), 4u);  // only the free room
    EXPECT_EQ(buf_read(b, out, 0), 0u);

    // Consume and produce never break the offsets' order.
    buf_consume(b, 100);
    EXPECT_TRUE(buf_empty(b));
    buf_reset(b);
    // The write offset stops at the capacity, so asking for 100 moves it to 6.
    buf_produce(b, 100);
    EXPECT_EQ(b->woff, 6u);
    buf_free(b);
}

TEST_F(Pool, QueueWriteChunksAndContiguousMode)
{
    for (int contiguous : {0, 1}) {
        SCOPED_TRACE(contiguous);
        bufq q;
        bufq_init(&q);
        q.contiguous = contiguous;
        std::string first = pattern(100), second = pattern(40, 'A');
        ASSERT_EQ(bufq_write(&q, first.data(), first.size()), 100);
        ASSERT_NE(q.head, nullptr);
        EXPECT_EQ(q.head, q.last);
        EXPECT_EQ(q.head->capacity, 128u);
        ASSERT_EQ(bufq_write(&q, second.data(), second.size()), 40);
        buf *b1 = q.head, *b2 = b1->next;
        ASSERT_NE(b2, nullptr);
        EXPECT_EQ(b2->next, nullptr);
        EXPECT_EQ(q.last, b2);
        EXPECT_EQ(b2->capacity, 64u);
        // The first buf has 28 bytes free. Normally the second write fills them and puts the other
        // 12 in a new buf; in contiguous mode its 40 bytes may not be split, so they all go into
        // the new one.
        EXPECT_EQ(buf_len(b1), contiguous ? 100u : 128u);
        EXPECT_EQ(buf_len(b2), contiguous ? 40u : 12u);
        EXPECT_EQ(contents(&q), first + second);
        EXPECT_EQ(bufq_len(&q), 140u);
        // A write of no bytes is an error here, not a success with result 0.
        EXPECT_EQ(bufq_write(&q, "x", 0), -1);
        bufq_clear(&q);
        EXPECT_TRUE(bufq_empty(&q));
        EXPECT_EQ(q.last, nullptr);
    }

    bufq q;
    bufq_init(&q);
    bufq_set_chunk(&q, 0);  // no rounding
    ASSERT_EQ(bufq_write(&q, "abc", 3), 3);
    EXPECT_EQ(q.head->capacity, 3u);
    bufq_clear(&q);
}

TEST_F(Pool, QueueReadAcrossBuffersFreesWhatItDrains)
{
    bufq q;
    bufq_init(&q);
    const char *parts[] = {"first-", "second-", "third"};
    for (const char *p : parts) {
        buf *b;
        ASSERT_EQ(buf_alloc(&b, strlen(p)), 0);
        buf_write(b, p, strlen(p));
        bufq_append(&q, b);
    }
    buf *third = q.last;
    heap.reset_counts();
    char out[16] = {};
    // 15 bytes are 6 + 7 + 2: the first two bufs are emptied and freed, and the third stays queued
    // with its read offset moved by two.
    EXPECT_EQ(bufq_read(&q, out, 15), 15u);
    EXPECT_EQ(std::string(out, 15), "first-second-th");
    EXPECT_EQ(bufq_head(&q), third);
    EXPECT_EQ(q.last, third);
    EXPECT_EQ(contents(&q), "ird");
    EXPECT_EQ(bufq_read(&q, out, 0), 0u);
    EXPECT_EQ(bufq_read(&q, out, sizeof out), 3u);
    EXPECT_TRUE(bufq_empty(&q));
    EXPECT_EQ(bufq_read(&q, out, sizeof out), 0u);
    EXPECT_EQ(heap.calls(), 0u);  // drained bufs went back to the pool

    // The queue stays usable after draining: its tail link was reset.
    ASSERT_EQ(bufq_write(&q, "again", 5), 5);
    EXPECT_EQ(contents(&q), "again");
    bufq_clear(&q);
}

TEST_F(Pool, QueueLinkOperations)
{
    bufq q;
    bufq_init(&q);
    EXPECT_EQ(bufq_pop(&q), nullptr);
    bufq_drop(&q);  // empty: nothing happens

    buf *a, *b, *c;
    ASSERT_EQ(buf_alloc(&a, 1), 0);
    ASSERT_EQ(buf_alloc(&b, 1), 0);
    ASSERT_EQ(buf_alloc(&c, 1), 0);
    buf_put_u8(a, 'a');
    buf_put_u8(b, 'b');
    buf_put_u8(c, 'c');
    bufq_push_front(&q, b);  // empty queue: b becomes the last too
    EXPECT_EQ(q.last, b);
    bufq_push_front(&q, a);
    bufq_append(&q, c);
    EXPECT_EQ(contents(&q), "abc");
    EXPECT_EQ(q.last, c);
    EXPECT_EQ(bufq_pop(&q), a);
    // A popped buf must not keep its old link, since it is appended again below and would drag a
    // stale chain into the queue.
    EXPECT_EQ(a->next, nullptr);
    bufq_drop(&q);
    EXPECT_EQ(bufq_head(&q), c);
    EXPECT_EQ(bufq_pop(&q), c);
    EXPECT_TRUE(bufq_empty(&q));
    EXPECT_EQ(q.last, nullptr);
    bufq_append(&q, a);
    EXPECT_EQ(contents(&q), "a");
    bufq_clear(&q);
    // c was popped and not queued again, so it belongs to the test; a went back into the queue and
    // was freed by bufq_clear.
    buf_free(c);
}

TEST_F(Pool, QueueNeverWritesIntoASharedBlock)
{
    // A received buf is queued as a clone while its owner still holds it; later
    // queue writes must not land in the block the owner can still produce into.
    buf *owner, *clone;
    ASSERT_EQ(buf_alloc(&owner, 64), 0);
    buf_write(owner, "abc", 3);
    ASSERT_EQ(buf_clone(owner, &clone), 0);
    bufq q;
    bufq_init(&q);
    bufq_append(&q, clone);
    // The clone has 61 bytes of room after "abc", but using it would put XYZ at offset 3 of the
    // shared block, exactly where the owner's "def" lands next.
    ASSERT_EQ(bufq_write(&q, "XYZ", 3), 3);
    EXPECT_NE(q.last, clone);
    buf_write(owner, "def", 3);
    EXPECT_EQ(contents(&q), "abcXYZ");
    EXPECT_NE(bufq_tail_space(&q, 1), clone);
    bufq_clear(&q);
    buf_free(owner);
}

TEST_F(Pool, TailSpaceReusesTheLastBufWhenItHasRoom)
{
    bufq q;
    bufq_init(&q);
    buf *t = bufq_tail_space(&q, 10);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->capacity, 64u);
    buf_produce(t, 50);
    // 64 - 50 leaves 14 bytes: a request for 14 just fits, and 15 needs another buf.
    EXPECT_EQ(bufq_tail_space(&q, 14), t);
    buf *u = bufq_tail_space(&q, 15);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(u, t);
    // The new buf is linked into the queue at once, even though nothing has been written to it
    // yet.
    EXPECT_EQ(q.last, u);
    EXPECT_EQ(u->capacity, 64u);
    EXPECT_EQ(bufq_tail_space(&q, 65)->capacity, 128u);
    // Without cached parts the next request must reach the heap, where it is made to fail.
    bufpool_drain();
    heap.fail_at = 1;
    EXPECT_EQ(bufq_tail_space(&q, 1000), nullptr);
    bufq_clear(&q);
}

} // namespace
