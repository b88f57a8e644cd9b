// Large zero-filled blocks on 2 MiB boundaries with a request for 2 MiB pages, for storage
// that grows to many megabytes and is first written by one thread: the BY group's pools and
// the columns of a data set. A page fault costs tens of microseconds on some virtual
// machines, so a block of 4 KiB pages first touched in order can cost more than the work it
// holds. Header only: host/data takes it without linking the core.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t kHostLargeBlock = size_t(2) << 20;

// The bytes a large block of `bytes` takes: a whole number of 2 MiB pages.
inline size_t host_large_block_size(size_t bytes) { return (bytes + kHostLargeBlock - 1) & ~(kHostLargeBlock - 1); }

// A mapping of host_large_block_size(bytes) zero bytes, or null when mapping fails. The
// request for 2 MiB pages is only a hint: without it the block works the same.
inline void *host_map_large_block(size_t bytes) {
    const size_t size = host_large_block_size(bytes);
    void *m = ::mmap(nullptr, size + kHostLargeBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (at + kHostLargeBlock - 1) & ~(uintptr_t(kHostLargeBlock) - 1);
    const uintptr_t end = at + size + kHostLargeBlock;
    if (aligned > at) ::munmap(m, aligned - at);
    if (end > aligned + size) ::munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
    ::madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

inline void host_unmap_large_block(void *block, size_t bytes) { ::munmap(block, host_large_block_size(bytes)); }
