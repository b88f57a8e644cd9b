// Memory objects: the task's object hands out zero-filled blocks of the C heap, and the
// blocks a step takes and does not give back go with the step; a pool is an arena given
// back as a whole. A switch makes the Nth allocation fail.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unordered_set>
#include <vector>

#include "host/core/host_core.h"
#include "host/core/core_internal.h"

namespace {

std::atomic<long> g_fail_countdown{0};
std::atomic<long> g_live_blocks{0};
thread_local int t_error_state = 0;

// True when this allocation is the one the test switch asks to fail.
bool injected_failure() {
    long n = g_fail_countdown.load(std::memory_order_relaxed);
    while (n > 0) {
        if (g_fail_countdown.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

// While a step runs, the task blocks it takes are listed (workers allocate too, hence the
// lock), so that the records a step keeps for its whole run are released when it ends,
// normally or not. Blocks taken outside a step are not listed. The list is kept beside the
// blocks, which stay plain heap blocks.
std::mutex g_step_blocks_lock;
std::unordered_set<void *> g_step_blocks;
bool g_step_blocks_on = false;

void *task_alloc(HostMemory *, size_t size, uint32_t) {
    if (injected_failure()) {
        t_error_state = kStatusNoMemory;
        return nullptr;
    }
    void *p = std::calloc(1, size ? size : 1);
    if (!p) {
        t_error_state = kStatusNoMemory;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_step_blocks_lock);
        if (g_step_blocks_on) {
            try {
                g_step_blocks.insert(p);
            } catch (const std::bad_alloc &) {
                std::free(p);
                t_error_state = kStatusNoMemory;
                return nullptr;
            }
        }
    }
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

int task_free(HostMemory *, void *block, int64_t, uint32_t) {
    if (block) {
        {
            std::lock_guard<std::mutex> lock(g_step_blocks_lock);
            if (!g_step_blocks.empty()) g_step_blocks.erase(block);
        }
        std::free(block);
        g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    }
    return 0;
}

const HostMemoryOps kTaskOps = {task_alloc, task_free};
HostMemory g_task_memory = {&kTaskOps};

// A pool: chunks of at least `chunk` bytes, carved in 16-byte steps. A pool that keeps
// growing takes chunks as large as all it holds so far (and at least a large block once it
// holds kLargeAfter), up to kLargestChunk: a BY group of a million observations makes
// hundreds of thousands of small blocks, and chunks of 64 KiB would be first touched one
// 4 KiB page at a time. Chunks of 2 MiB or more are large blocks
// (host_map_large_block), smaller ones come from calloc: every chunk is zero when taken
// (a new mapping reads as zeros, and calloc clears only memory that was used before), and
// a pool never carves the same bytes twice, so blocks are not cleared again: a page of a
// fresh chunk is touched first by the block's owner, or never.
struct Chunk {
    char *base;
    size_t size;
    bool mapped;   // given back with munmap, else with free
};

struct Pool {
    HostMemory base;
    size_t chunk;
    std::vector<Chunk> chunks;
    size_t used;                   // bytes used in the last chunk
    size_t last_size;
    size_t held;                   // bytes of every chunk
};

constexpr size_t kAlign = 16;
static_assert(alignof(std::max_align_t) >= kAlign, "calloc's blocks carry the pool's alignment");
constexpr size_t kLargestChunk = size_t(64) << 20;
constexpr size_t kLargeAfter = size_t(128) << 10;
// The module holds a pool by its HostMemory.
static_assert(std::is_standard_layout_v<Pool> && offsetof(Pool, base) == 0);

bool add_chunk(Pool *pool, size_t need) {
    size_t bytes = std::max({need, pool->chunk, std::min(pool->held, kLargestChunk)});
    // A pool that has outgrown a few small chunks takes large blocks from then on: on this
    // path a fresh small chunk is first touched a 4 KiB page at a time, several times the
    // cost per byte of a large block's pages, and a large block costs nothing where unused.
    if (pool->held >= kLargeAfter) bytes = std::max(bytes, kHostLargeBlock);
    Chunk c{nullptr, bytes, false};
    if (bytes >= kHostLargeBlock) {
        c.size = host_large_block_size(bytes);
        c.base = static_cast<char *>(host_map_large_block(bytes));
        c.mapped = c.base != nullptr;
    }
    if (!c.base) {
        c.size = bytes;
        c.base = static_cast<char *>(std::calloc(1, bytes));
        if (!c.base) return false;
        VT_ASSERT(reinterpret_cast<uintptr_t>(c.base) % kAlign == 0);
    }
    pool->chunks.push_back(c);
    pool->used = 0;
    pool->last_size = c.size;
    pool->held += c.size;
    return true;
}

void *pool_alloc(HostMemory *mem, size_t size, uint32_t) {
    Pool *pool = reinterpret_cast<Pool *>(mem);
    if (injected_failure()) {
        t_error_state = kStatusNoMemory;
        return nullptr;
    }
    size_t need = (size + kAlign - 1) & ~(kAlign - 1);
    if (need == 0) need = kAlign;
    if ((pool->chunks.empty() || pool->used + need > pool->last_size) && !add_chunk(pool, need)) {
        t_error_state = kStatusNoMemory;
        return nullptr;
    }
    const Chunk &c = pool->chunks.back();
    char *p = c.base + pool->used;
    pool->used += need;
    VT_ASSERT(pool->used <= pool->last_size && pool->used % kAlign == 0);
    return p;
}

// Blocks given back early stay in the arena until the pool goes.
int pool_free(HostMemory *, void *, int64_t, uint32_t) { return 0; }

const HostMemoryOps kPoolOps = {pool_alloc, pool_free};

void release_pool(void *p) {
    Pool *pool = static_cast<Pool *>(p);
    for (const Chunk &c : pool->chunks) {
        if (c.mapped)
            host_unmap_large_block(c.base, c.size);
        else
            std::free(c.base);
    }
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    delete pool;
}

}  // namespace

HostMemory *host_task_memory() { return &g_task_memory; }

HostMemory *host_pool_new(int64_t initial, uint32_t) {
    if (injected_failure()) {
        t_error_state = kStatusNoMemory;
        return nullptr;
    }
    Pool *pool = new Pool{{&kPoolOps}, initial > 4096 ? static_cast<size_t>(initial) : 65536, {}, 0, 0, 0};
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    host_step_track(pool, release_pool);
    return &pool->base;
}

void host_pool_delete(HostMemory *mem) {
    if (!mem) return;
    host_step_untrack(mem);
    release_pool(mem);
}

void hc_step_blocks_begin() {
    std::lock_guard<std::mutex> lock(g_step_blocks_lock);
    g_step_blocks_on = true;
}

void hc_step_blocks_release() {
    std::lock_guard<std::mutex> lock(g_step_blocks_lock);
    g_step_blocks_on = false;
    for (void *p : g_step_blocks) std::free(p);
    g_live_blocks.fetch_sub(static_cast<long>(g_step_blocks.size()), std::memory_order_relaxed);
    g_step_blocks.clear();
}

size_t host_large_block_size(size_t bytes) { return (bytes + kHostLargeBlock - 1) & ~(kHostLargeBlock - 1); }

void *host_map_large_block(size_t bytes) {
    const size_t size = host_large_block_size(bytes);
    void *m = ::mmap(nullptr, size + kHostLargeBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    // Mapped one page longer, then trimmed to the boundary.
    const uintptr_t at = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (at + kHostLargeBlock - 1) & ~(uintptr_t(kHostLargeBlock) - 1);
    const uintptr_t end = at + size + kHostLargeBlock;
    if (aligned > at) ::munmap(m, aligned - at);
    if (end > aligned + size) ::munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
    ::madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void host_unmap_large_block(void *block, size_t bytes) { ::munmap(block, host_large_block_size(bytes)); }

void host_memory_fail_at(long n) { g_fail_countdown.store(n); }
long host_memory_live_blocks() { return g_live_blocks.load(); }

HostMemory *hc_pool_create(int64_t initial, int, uint32_t flags) { return host_pool_new(initial, flags); }
int hc_pool_destroy(HostMemory *pool) {
    host_pool_delete(pool);
    return 0;
}
int hc_error_state() { return t_error_state; }
int hc_set_error_state(int state) {
    t_error_state = state;
    return 0;
}
