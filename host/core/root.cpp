// The service root, its records and the numbered service tables. Every slot of the
// module's table exists from the start: a service that is not built answers with an
// internal-error line and ends the step with kStatusInternal, never with a crash.
#include <cctype>
#include <cstring>
#include <vector>

#include "host/core/core_internal.h"
#include "host/core/host_core.h"

namespace {

// Builds the single block of records that the module reaches through the service root, and the
// numbered tables it calls services from. host_core_init sizes the tables from the service list,
// fills every listed slot with a function that ends the step, links the records together, and
// finally lets the real services overwrite their slots. The accessors at the end read g_instance,
// so they need host_core_init to have run. The current thread is kept per thread, apart from the
// shared instance.
struct Instance {
    HostRoot root;
    HostTask task;
    HostTaskLink task_link;
    ProcSession proc_session;
    HostSession session;
    HostSessionOps session_ops;
    HostErrorHandling error_handling;
    HostRaiseEntry raise_table[1];
    HostSystemInfo sysinfo;
    HostLocale locale;
    uint32_t cpu_features;
    uint8_t upcase[256];
    uint8_t char_class[256];
    uint8_t used[kHostGroupFlags];
    // Owns the slot arrays; groups holds the same pointers in the form the root exposes and must
    // not free them.
    std::vector<void **> tables;   // tables[g][s]
    std::vector<int> slots;        // per group: the slots of its table
    std::vector<void *const *> groups;
    HostThread main_thread;
    int output_env;                // address stands for the task's output environment

    Instance() = default;
    // A copy would free the same tables twice, and its records would still point into the
    // original.
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    ~Instance() {
        for (void **t : tables) delete[] t;
    }
};

Instance *g_instance = nullptr;
thread_local HostThread *t_current_thread = nullptr;

[[noreturn]] void unbuilt(int group, int slot) {
    host_logf(kLogError, "Internal error: host service %d/%d is not available in this build.", group, slot);
    host_end_step(kStatusInternal);
}

// The specialisation takes a service's function pointer type apart, so that each placeholder has
// exactly the signature its callers use and carries its group and slot for the message.
template <int G, int S, typename F>
struct Unbuilt;
template <int G, int S, typename R, typename... A>
struct Unbuilt<G, S, R (*)(A...)> {
    static R fn(A...) { unbuilt(G, S); }
};

struct SlotInit {
    int g, s;
    void *fn;
};
// The same list is expanded here with every kind of entry mapped to one macro, so a service added
// to the list gets its placeholder without a change here.
const SlotInit kSlots[] = {
#define HOST_SERVICE(g, s, name, ...) {g, s, reinterpret_cast<void *>(&Unbuilt<g, s, name##_fn>::fn)},
#define HOST_SERVICE_VA HOST_SERVICE
#define HOST_SERVICE_NORETURN HOST_SERVICE
#define HOST_SERVICE_PENDING HOST_SERVICE
#include "module/host_service_table.def"
#undef HOST_SERVICE
#undef HOST_SERVICE_VA
#undef HOST_SERVICE_NORETURN
#undef HOST_SERVICE_PENDING
};

// Session operations that are not built yet end the step like unbuilt services.
template <int K>
void *session_slot_unbuilt() {
    host_logf(kLogError, "Internal error: session operation %d is not available in this build.", K);
    // host_end_step must not return here, as there is no value to give back.
    host_end_step(kStatusInternal);
}
// Expands to one assignment per K, each with its own instance of the template, so the message can
// name the operation.
template <int... K>
void fill_session_slots(HostSessionOps &ops, std::integer_sequence<int, K...>) {
    ((ops.slot[K] = reinterpret_cast<void *>(&session_slot_unbuilt<K>)), ...);
}

void *session_current_thread(HostSession *) { return host_current_thread(); }

// The session's exception entry: a raise inside the module ends the step with kStatusError.
void session_raise(uint32_t code, uint32_t, uint32_t, const uintptr_t *, uint32_t) {
    // A code outside these four is still reported, as an unknown exception with its hexadecimal
    // value.
    const char *what = code == kHostExcOverflow       ? "floating-point overflow"
                       : code == kHostExcDivideByZero ? "floating-point division by zero"
                       : code == kHostExcInvalid      ? "invalid floating-point operation"
                       : code == kHostExcNegativeBase ? "power of a negative number with a non-integer exponent"
                                                     : "unknown exception";
    host_logf(kLogError, "The procedure stopped on a %s (exception 0x%08X).", what, code);
    host_end_step(kStatusError);
}

uint32_t detect_cpu_features() {
    // Fills the data that __builtin_cpu_supports reads, so it has to come first.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? kCpuAvx2 : 0;
}

}  // namespace

// Every service has its slot from the start; a group or slot outside the module's table is
// a fault of the caller.
void host_service_set(int group, int slot, void *fn) {
    // A group number with no services has a slot count of 0, so this check refuses every slot in
    // it before its null table is touched.
    VT_ASSERT(group >= 0 && size_t(group) < g_instance->slots.size() && slot >= 0 && slot < g_instance->slots[size_t(group)]);
    g_instance->tables[group][slot] = fn;
}
void *host_service_get(int group, int slot) {
    VT_ASSERT(group >= 0 && size_t(group) < g_instance->slots.size() && slot >= 0 && slot < g_instance->slots[size_t(group)]);
    return g_instance->tables[group][slot];
}

void host_core_init(const HostCoreConfig &config) {
    // Constructed on the first call and reused by later ones, which is why the records are cleared
    // and old tables freed below.
    static Instance instance;
    Instance *in = &instance;
    g_instance = in;
    std::memset(&in->root, 0, sizeof in->root);
    std::memset(&in->task, 0, sizeof in->task);
    std::memset(&in->task_link, 0, sizeof in->task_link);
    std::memset(&in->proc_session, 0, sizeof in->proc_session);
    std::memset(&in->session, 0, sizeof in->session);
    std::memset(in->used, 0, sizeof in->used);

    int max_group = 0;
    for (const SlotInit &e : kSlots) max_group = std::max(max_group, e.g);
    VT_ASSERT(max_group < kHostGroupFlags);   // every group has its used flag
    // -1 marks a group number that no service uses; such a group keeps a null table.
    std::vector<int> max_slot(max_group + 1, -1);
    for (const SlotInit &e : kSlots) max_slot[e.g] = std::max(max_slot[e.g], e.s);
    for (void **t : in->tables) delete[] t;
    in->tables.assign(max_group + 1, nullptr);
    in->slots.assign(max_group + 1, 0);
    in->groups.assign(max_group + 1, nullptr);
    for (int g = 0; g <= max_group; g++) {
        if (max_slot[g] < 0) continue;
        // Slot numbers start at 0, so a highest slot of 5 needs 6 entries. The parentheses zero
        // the array, leaving numbers missing from the list null.
        in->tables[g] = new void *[max_slot[g] + 1]();
        in->slots[g] = max_slot[g] + 1;
        in->groups[g] = in->tables[g];
    }
    for (const SlotInit &e : kSlots) in->tables[e.g][e.s] = e.fn;

    for (int c = 0; c < 256; c++) {
        in->upcase[c] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
        // c runs from 0 to 255, the range these functions accept; their answers follow the C
        // locale in force now, unlike the upcase table.
        in->char_class[c] = static_cast<uint8_t>((std::isalpha(c) ? kCharClassLetter : 0) |
                                                 (std::isdigit(c) ? kCharClassDigit : 0) |
                                                 (c == '_' ? kCharClassUnderscore : 0) | (c == ' ' ? kCharClassSpace : 0));
    }
    // A non-zero configured word wins over detection. A zero means "not given": it leads to
    // detection if that is asked for, otherwise to no features.
    in->cpu_features = config.cpu_features ? config.cpu_features : (config.detect_cpu ? detect_cpu_features() : 0);
    in->sysinfo.cpu_features = &in->cpu_features;
    in->locale.active = 0;

    // A non-null marker, not the address of a task; it must not be dereferenced.
    in->task.first = reinterpret_cast<HostTask *>(uintptr_t{1});
    in->task.link = &in->task_link;
    in->task.output_env = &in->output_env;
    in->task_link.proc_session = &in->proc_session;

    fill_session_slots(in->session_ops, std::make_integer_sequence<int, kSessionSlots>());
    // Has to follow the fill, which would otherwise put the placeholder back.
    in->session_ops.slot[kSessionCurrentThread] = reinterpret_cast<void *>(&session_current_thread);
    in->raise_table[0] = &session_raise;
    in->error_handling.raise_table = in->raise_table;
    in->session.ops = &in->session_ops;
    in->session.error_handling = &in->error_handling;
    in->main_thread.index = 0;
    in->session.main_thread = &in->main_thread;
    // Sets the pointer for the calling thread only. Other threads see null until
    // hc_set_current_thread runs on them.
    t_current_thread = &in->main_thread;

    // The root keeps the raw array, so groups must not be resized after this.
    in->root.groups = in->groups.data();
    in->root.used = in->used;
    in->root.task = &in->task;
    in->root.memory = host_task_memory();
    in->root.upcase = in->upcase;
    in->root.char_class = in->char_class;
    in->root.locale = &in->locale;
    in->root.sysinfo = &in->sysinfo;
    in->root.session = &in->session;
    // The session's links and default operations are in place by now, since both records are
    // handed over here.
    host_events_init(&in->session, &in->session_ops);   // events, thread objects, language support
    host_core_register_services();
}

HostRoot *host_root() { return &g_instance->root; }
HostSession *host_session() { return &g_instance->session; }
// sysinfo points at this word, so readers going through the root see the new value at once.
void host_set_cpu_features(uint32_t word) { g_instance->cpu_features = word; }
HostThread *host_current_thread() { return t_current_thread; }
void hc_set_current_thread(HostThread *thread) { t_current_thread = thread; }
