// qalnlopr, the optimizer-output bridge, and the host's loader of sibling modules by
// name. A session receives the output context, the parameter block and the extension
// instance; its commands (kBridgeBegin, kBridgeJob, kBridgeEnd) print the optimizer's own output.
#include <atomic>
#include <cstring>
#include <string>

#include "host/core/host_core.h"
#include "host/ext/host_ext.h"
#include "module/output_methods.h"

namespace {

std::atomic<long> g_commands[kBridgeEnd - kBridgeBegin + 1];
std::atomic<bool> g_fail_load{false};

// A session with the areas its output context and parameter block point into.
struct HostBridgeSession : BridgeSession {
    unsigned char output_area[1064];
    unsigned char param_area[128];
};

// The extension's own tables reach the listing while the run makes them (at a nonzero
// print level), but for the results, which wait for the caller's covariance: the end of
// the session prints them. The commands are counted for tests.
int session_command(BridgeSession *s, int code) {
    if (!s) return -1;
    if (code >= kBridgeBegin && code <= kBridgeEnd) g_commands[code - kBridgeBegin] += 1;
    if (code == kBridgeEnd) hxznlo_print_results(s->instance);
    return 0;
}

void session_destroy(BridgeSession *s) { delete static_cast<HostBridgeSession *>(s); }

BridgeSession *bridge_create(BridgeModule *, BridgeCreateArgs *args) {
    HostBridgeSession *s = new HostBridgeSession{};
    s->output = s->output_area;
    s->params = s->param_area;
    if (args) s->instance = args->instance;
    s->command = &session_command;
    s->destroy = &session_destroy;
    return s;
}

void bridge_unload(BridgeModule *record) {
    if (record) record->handle = nullptr;
}

// Sibling modules of this build, by their 8-character name.
struct SiblingModule {
    const char *name;
    BridgeEntryFn entry;
};
const SiblingModule kSiblings[] = {{"qalnlopr", &qalnlopr_entry}};

}  // namespace

int qalnlopr_entry(BridgeModule *record, int *out) {
    if (!record) return 1;
    record->create = &bridge_create;
    record->unload = &bridge_unload;
    if (out) *out = 0;
    return 0;
}

long qalnlopr_commands_seen(int code) { return code >= kBridgeBegin && code <= kBridgeEnd ? g_commands[code - kBridgeBegin].load() : 0; }
void qalnlopr_fail_load(bool fail) { g_fail_load = fail; }

int host_load_module_impl(void *record, const char *name, int, int, void **handle, int) {
    if (!name || g_fail_load) return 1;
    std::string n(name, strnlen(name, 8));
    while (!n.empty() && n.back() == ' ') n.pop_back();
    for (const SiblingModule &m : kSiblings)
        if (n == m.name) {
            void *h = const_cast<SiblingModule *>(&m);
            if (handle) *handle = h;
            if (record) static_cast<BridgeModule *>(record)->handle = h;
            return 0;
        }
    return 1;
}

int host_module_entry_impl(void *handle, void **entry) {
    for (const SiblingModule &m : kSiblings)
        if (handle == &m) {
            *entry = reinterpret_cast<void *>(m.entry);
            return 0;
        }
    return 1;
}
