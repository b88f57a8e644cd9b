// Blocks and pools from the host: the module owns no heap of its own.
#pragma once

#include "module/host_services.h"

// Flag words the module passes to allocate; the host gives them their meaning.
enum : uint32_t {
    kMemSubjects = 8192,
    kMemDefault = 8194,
    kMemGrammar = 8196,
    kMemRunRecord = 8198,
    kMemOptimizerWork = 12288,
    kMemWorkerBlock = 12290,
    kMemPassWork = 12292,
    kMemRecord = 12294,
    kMemFreeFlag = 4,
};

inline void *mod_alloc(HostMemory *mem, size_t size, uint32_t flags) {
    return mem->ops->alloc(mem, size, flags);
}
inline void *mod_alloc_default(HostMemory *mem, size_t size) {
    return mem->ops->alloc(mem, size, kMemDefault);
}
inline int mod_free(HostMemory *mem, void *block, int64_t size) {
    mem->ops->free(mem, block, size, kMemFreeFlag);
    return 0;
}
inline int mod_free_any(HostMemory *mem, void *block) {
    mem->ops->free(mem, block, -1, kMemFreeFlag);
    return 0;
}
