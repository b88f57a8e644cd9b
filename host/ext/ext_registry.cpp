// The host's extensions by name: the session's loader (slot 9) looks a wide name up in
// this registry; nothing is loaded from a search path.
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "host/core/host_core.h"
#include "host/ext/host_ext.h"
#include "module/invariant.h"

namespace {

// Registration and lookup meet in one list of these entries under g_mutex; a load copies the
// function pointer out and calls it for the handle.
struct Entry {
    std::string name;
    HostExtensionOpen open;
};
std::mutex g_mutex;
// Built on first use, so a registration during static initialization finds it ready. Callers hold
// g_mutex while they use the reference.
std::vector<Entry> &registry() {
    static std::vector<Entry> r;
    return r;
}

bool same_name(const std::string &a, const char16_t *name, int64_t length) {
    if (static_cast<int64_t>(a.size()) != length) return false;
    for (int64_t i = 0; i < length; ++i) {
        char16_t c = name[i];
        // The range check precedes the narrowing cast: otherwise U+0168 would be cut to 0x68 and
        // match 'h'.
        if (c > 127 || std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(a[static_cast<size_t>(i)])))
            return false;
    }
    return true;
}

}  // namespace

void host_ext_register(const char *name, HostExtensionOpen open) {
    VT_ASSERT(name && *name && open);   // an extension is found by its name and opened
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Entry &e : registry())
        if (e.name == name) {
            // Registering the same spelling again replaces the opener instead of adding a second
            // entry.
            e.open = open;
            return;
        }
    registry().push_back({name, open});
}

HostExtension *host_ext_load(void *, const char16_t *name, int64_t length, int) {
    if (!name || length <= 0 || length > 64) return nullptr;
    HostExtensionOpen open = nullptr;
    {
        // The lock ends with this block, before open() runs, so an opener may itself use the
        // registry without deadlocking.
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const Entry &e : registry())
            if (same_name(e.name, name, length)) open = e.open;
    }
    return open ? open() : nullptr;
}

void host_ext_register_services() {
    host_ext_register("hxznlo", &hxznlo_open);
    host_session_set_operation(kSessionLoadExtension, reinterpret_cast<void *>(&host_ext_load));
    // The cast to void * above drops the signature; this check stops the build if it departs from
    // the slot's type.
    static_assert(std::is_same_v<decltype(&host_ext_load), HostLoadExtensionFn>);
    HOST_REGISTER(host_load_module, host_load_module_impl);
    HOST_REGISTER(host_module_entry, host_module_entry_impl);
}
