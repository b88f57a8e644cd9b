// Module data written at entry: the root, the session and the feature word.
#include "module/module_data.h"

HostRoot *mod_root = nullptr;
HostSession *mod_session = nullptr;
void *mod_entry_second = nullptr;
uint32_t mod_cpu_features = 0;

void mod_load_cpu_features() {
    const HostSystemInfo *info = mod_root ? mod_root->sysinfo : nullptr;
    mod_cpu_features = (info && info->cpu_features) ? *info->cpu_features : 0;
}
