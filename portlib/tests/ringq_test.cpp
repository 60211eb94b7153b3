// Byte ring: a random walk checked against a plain FIFO, and the wrap cases.
#include <portlib/ringq.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <deque>
#include <random>
#include <string>

namespace {

struct ring_ptr {
    ringq *r = nullptr;
    explicit ring_ptr(size_t size) { EXPECT_EQ(ringq_create(&r, size), 0); }
    ~ring_ptr() { ringq_destroy(r); }
};

// Checks that every segment is non-empty and inside the storage, and returns the
// total length.
size_t check_segments(const ringq *r, const iovec *iov, int count)
{
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 2);
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        auto *p = static_cast<uint8_t *>(iov[i].iov_base);
        EXPECT_GT(iov[i].iov_len, 0u) << "segment " << i << " is empty";
        EXPECT_GE(p, r->base);
        EXPECT_LE(p + iov[i].iov_len, r->end);
        total += iov[i].iov_len;
    }
    if (count == 2) {  // a second segment always starts at the storage's beginning
        EXPECT_EQ(iov[1].iov_base, r->base);
    }
    return total;
}

// Write n bytes through the free-space vector, as a vector read would.
void produce(ringq *r, const uint8_t *src, size_t n)
{
    iovec iov[2];
    int count;
    ringq_space_iov(r, iov, &count);
    size_t left = n;
    for (int i = 0; i < count && left; i++) {
        size_t k = std::min(left, iov[i].iov_len);
        memcpy(iov[i].iov_base, src + (n - left), k);
        left -= k;
    }
    ASSERT_EQ(left, 0u) << "free space shorter than announced";
    ringq_produce(r, n);
}

std::string gather(const ringq *r, uint64_t offset)
{
    iovec iov[2];
    int count = -1;
    ringq_data_iov(r, offset, iov, &count);
    check_segments(r, iov, count);
    std::string s;
    for (int i = 0; i < count; i++)
        s.append(static_cast<char *>(iov[i].iov_base), iov[i].iov_len);
    return s;
}

TEST(Ringq, RandomWalkMatchesAPlainFifo)
{
    for (size_t size : {2u, 3u, 7u, 64u, 4096u}) {
        for (unsigned seed = 1; seed <= 4; seed++) {
            SCOPED_TRACE("size " + std::to_string(size) + " seed " + std::to_string(seed));
            ring_ptr ring(size);
            ringq *r = ring.r;
            std::deque<uint8_t> model;
            std::mt19937 rng(seed);
            uint8_t next = 0;
            for (int step = 0; step < 3000 && !::testing::Test::HasFailure(); step++) {
                // Counts and the free-space vector agree with the model.
                ASSERT_EQ(ringq_used(r), model.size());
                ASSERT_EQ(ringq_space(r), size - 1 - model.size());
                ASSERT_EQ(ringq_empty(r), model.empty());
                ASSERT_EQ(ringq_full(r), model.size() == size - 1);
                iovec iov[2];
                int count = -1;
                ringq_space_iov(r, iov, &count);
                ASSERT_EQ(check_segments(r, iov, count), ringq_space(r));
                if (count > 0) {
                    ASSERT_EQ(iov[0].iov_base, r->head);
                }

                switch (rng() % 3) {
                case 0: {  // produce up to the free space, often all of it
                    size_t room = ringq_space(r);
                    size_t n = room == 0 ? 0 : (rng() % 4 == 0 ? room : rng() % (room + 1));
                    std::string bytes;
                    for (size_t i = 0; i < n; i++)
                        bytes.push_back(static_cast<char>(next++));
                    produce(r, reinterpret_cast<const uint8_t *>(bytes.data()), n);
                    model.insert(model.end(), bytes.begin(), bytes.end());
                    break;
                }
                case 1: {  // consume up to everything held
                    size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
                    ringq_consume(r, n);
                    model.erase(model.begin(), model.begin() + static_cast<long>(n));
                    break;
                }
                default: {  // a reader at a random place
                    uint64_t off = model.empty() ? 0 : rng() % model.size();
                    std::string want(model.begin() + static_cast<long>(off), model.end());
                    ASSERT_EQ(gather(r, off), want) << "offset " << off;
                    ASSERT_EQ(gather(r, model.size()), "");  // nothing beyond the head
                    break;
                }
                }
            }
        }
    }
}

TEST(Ringq, NewRingAndProducingUpToTheEnd)
{
    ring_ptr ring(4096);
    ringq *r = ring.r;
    EXPECT_EQ(ringq_space(r), 4095u);
    EXPECT_TRUE(ringq_empty(r));
    iovec iov[2];
    int count;
    ringq_space_iov(r, iov, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(iov[0].iov_base, r->base);
    EXPECT_EQ(iov[0].iov_len, 4095u);
    EXPECT_EQ(gather(r, 0), "");

    // With the tail away from the base, producing exactly to the end wraps the head.
    ringq_produce(r, 100);
    ringq_consume(r, 100);
    ringq_produce(r, 3996);
    EXPECT_EQ(r->head, r->base);
    EXPECT_EQ(ringq_used(r), 3996u);
    ringq_space_iov(r, iov, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(iov[0].iov_base, r->base);
    EXPECT_EQ(iov[0].iov_len, 99u);
}

TEST(Ringq, WrapExample)
{
    ring_ptr ring(4096);
    ringq *r = ring.r;
    std::string bytes(4095, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 31);
    produce(r, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    EXPECT_TRUE(ringq_full(r));
    iovec iov[2];
    int count = -1;
    ringq_space_iov(r, iov, &count);
    EXPECT_EQ(count, 0);  // full: no segment at all

    ringq_consume(r, 10);
    produce(r, reinterpret_cast<const uint8_t *>("WRAP!"), 5);
    ringq_data_iov(r, 0, iov, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(iov[0].iov_base, r->base + 10);
    EXPECT_EQ(iov[0].iov_len, 4086u);
    EXPECT_EQ(iov[1].iov_base, r->base);
    EXPECT_EQ(iov[1].iov_len, 4u);
    EXPECT_EQ(gather(r, 0), bytes.substr(10) + "WRAP!");

    // An offset inside the wrapped part gives one segment inside the storage's start.
    ringq_data_iov(r, 4088, iov, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(iov[0].iov_base, r->base + 2);
    EXPECT_EQ(iov[0].iov_len, 2u);
    EXPECT_EQ(gather(r, 4086), "RAP!");  // 'W' went into the last byte before the end

    // The free space after the wrap: between head and tail, one byte kept free.
    ringq_space_iov(r, iov, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(iov[0].iov_base, r->base + 4);
    EXPECT_EQ(iov[0].iov_len, 5u);
}

TEST(Ringq, RefusesSizesThatHoldNothing)
{
    for (size_t size : {0u, 1u}) {
        ringq *r = reinterpret_cast<ringq *>(1);
        errno = 0;
        EXPECT_EQ(ringq_create(&r, size), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(r, nullptr);
    }
    ringq_destroy(nullptr);
}

} // namespace
