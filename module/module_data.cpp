// Module data written at entry: the root, the session and the feature word.
#include "module/module_data.h"

#include "module/invariant.h"

HostRoot *mod_root = nullptr;
HostSession *mod_session = nullptr;
void *mod_entry_second = nullptr;
uint32_t mod_cpu_features = 0;

void mod_load_cpu_features() {
    const HostSystemInfo *info = mod_root ? mod_root->sysinfo : nullptr;
    mod_cpu_features = (info && info->cpu_features) ? *info->cpu_features : 0;
    // The word selects the wide builds of the hot kernels: it may claim wide vectors
    // only where the processor runs them.
    VT_ASSERT(!(mod_cpu_features & kCpuAvx2) || __builtin_cpu_supports("avx2"));
}
