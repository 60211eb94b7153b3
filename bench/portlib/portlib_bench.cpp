// Buffer pool and byte ring, each beside the plain way of doing the same work.
#include <portlib/buf.h>
#include <portlib/ringq.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

namespace {

constexpr int kLive = 16;  // bufs held at once, as a port with a few queued messages

// buf_alloc/buf_free of kLive bufs of one size, after the pool is warm.
void BM_pool(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    buf *bufs[kLive];
    for (auto _ : state) {
        for (auto &b : bufs) {
            buf_alloc(&b, size);
            b->data[0] = 1;
        }
        benchmark::DoNotOptimize(bufs);
        for (auto *b : bufs)
            buf_free(b);
    }
    state.SetItemsProcessed(state.iterations() * kLive);
}

// The same without pooling: descriptor, counter and block from malloc, back to free.
void BM_malloc(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    struct plain {
        uint8_t *data;
        uint32_t *refcnt;
    };
    plain *bufs[kLive];
    for (auto _ : state) {
        for (auto &b : bufs) {
            b = static_cast<plain *>(malloc(sizeof(buf)));
            b->refcnt = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
            b->data = static_cast<uint8_t *>(malloc(size));
            *b->refcnt = 1;
            b->data[0] = 1;
        }
        benchmark::DoNotOptimize(bufs);
        for (auto *b : bufs) {
            free(b->data);
            free(b->refcnt);
            free(b);
        }
    }
    state.SetItemsProcessed(state.iterations() * kLive);
}

// A port's traffic through its 4096-byte ring: reads of `chunk` bytes land in the
// free space, a client takes them from the data vector, the tail moves on.
void BM_ring(benchmark::State &state)
{
    size_t chunk = static_cast<size_t>(state.range(0));
    ringq *r;
    ringq_create(&r, 4096);
    std::vector<uint8_t> in(chunk, 'x'), out(chunk);
    for (auto _ : state) {
        iovec iov[2];
        int count;
        ringq_space_iov(r, iov, &count);
        size_t left = chunk;
        for (int i = 0; i < count && left; i++) {
            size_t k = left < iov[i].iov_len ? left : iov[i].iov_len;
            memcpy(iov[i].iov_base, in.data() + (chunk - left), k);
            left -= k;
        }
        ringq_produce(r, chunk - left);
        ringq_data_iov(r, 0, iov, &count);
        size_t got = 0;
        for (int i = 0; i < count; i++) {
            memcpy(out.data() + got, iov[i].iov_base, iov[i].iov_len);
            got += iov[i].iov_len;
        }
        ringq_consume(r, got);
        benchmark::DoNotOptimize(out.data());
    }
    ringq_destroy(r);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

// The same bytes through a std::deque byte FIFO.
void BM_deque(benchmark::State &state)
{
    size_t chunk = static_cast<size_t>(state.range(0));
    std::deque<uint8_t> q;
    std::vector<uint8_t> in(chunk, 'x'), out(chunk);
    for (auto _ : state) {
        q.insert(q.end(), in.begin(), in.end());
        std::copy(q.begin(), q.begin() + static_cast<long>(chunk), out.begin());
        q.erase(q.begin(), q.begin() + static_cast<long>(chunk));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

BENCHMARK(BM_pool)->Arg(32)->Arg(512)->Arg(4096);
BENCHMARK(BM_malloc)->Arg(32)->Arg(512)->Arg(4096);
BENCHMARK(BM_ring)->Arg(64)->Arg(1000)->Arg(4000);
BENCHMARK(BM_deque)->Arg(64)->Arg(1000)->Arg(4000);

} // namespace

BENCHMARK_MAIN();
