// The boundary between the module and its host: the records both sides read by
// byte offset, and the numbered service linkage. Both the module and the host are
// built from this header, so a field moved on one side cannot be missed by the other.
// The boundary is this header and the records it names, the only module headers the
// host includes: module/data_records.h (data sets, utility files), module/output_records.h
// (output objects, message objects, line printing, the missing value),
// module/version_blocks.h (the blocks the host reads from the loaded module) and
// module/services/{lang,program,znlo}_records.h (parser, compiler, optimizer extension).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ProcContext;
struct HostMemory;
struct HostSession;
struct HostDataSet;
struct MessageObject;

// ---------------------------------------------------------------------------
// Memory objects: the object's first word is its operation table.
struct HostMemoryOps {
    void *(*alloc)(HostMemory *self, size_t size, uint32_t flags);     // slot 0: block or 0
    int (*free)(HostMemory *self, void *block, int64_t size, uint32_t flags);  // slot 1
};
struct HostMemory {
    const HostMemoryOps *ops;
};

// ---------------------------------------------------------------------------
// Per-procedure session record and the task record.
struct ProcSession {
    unsigned char reserved0[32];
    ProcContext *ctx;              // 32: set by statement parsing, read by the exit callback
    unsigned char reserved1[120];
    void *startup_record;          // 160: the run's StartupRecord
    unsigned char reserved2[48];
    void *text_store;              // 216: the session's message text store
    void *split_cache;             // 224: split-text cache of the matrix print
    unsigned char reserved3[24];
};
static_assert(offsetof(ProcSession, ctx) == 32);
static_assert(offsetof(ProcSession, startup_record) == 160);
static_assert(offsetof(ProcSession, text_store) == 216);
static_assert(offsetof(ProcSession, split_cache) == 224);

struct HostTaskLink {              // the record the task points at; its word 80 is the ProcSession
    unsigned char reserved[80];
    ProcSession *proc_session;
};
static_assert(offsetof(HostTaskLink, proc_session) == 80);

struct HostTask {
    HostTask *first;               // 0: current task, or kHostTaskSelf for this record itself
    unsigned char reserved0[64];
    HostTaskLink *link;            // 72
    unsigned char reserved1[192];
    void *output_env;              // 272: output environment handle
};
static_assert(offsetof(HostTask, link) == 72);
static_assert(offsetof(HostTask, output_env) == 272);
inline constexpr uintptr_t kHostTaskSelf = 1;

// ---------------------------------------------------------------------------
// Session object: operations by slot (slot k at byte 8k of its table), fields read directly.
typedef void (*HostRaiseEntry)(uint32_t code, uint32_t flags, uint32_t nargs,
                               const uintptr_t *args, uint32_t tag);
struct HostErrorHandling {
    const HostRaiseEntry *raise_table;   // slot 0: the exception entry
};
inline constexpr uint32_t kHostRaiseTag = 0x444F4DF1u;
// Codes the module hands to the exception entry: the hardware's three it raises by hand
// (the host masks the traps) and the numerical runtime's own.
inline constexpr uint32_t kHostExcOverflow = 0xC0000091u;
inline constexpr uint32_t kHostExcDivideByZero = 0xC000008Eu;
inline constexpr uint32_t kHostExcInvalid = 0xC0000090u;
inline constexpr uint32_t kHostExcNegativeBase = 0xE0000001u;  // negative base, fractional or huge exponent
// The floating-point control word (MXCSR) the host loads for every step and every thread
// it creates, and on which the module's explicit raises rely: all exceptions masked,
// round to nearest, no flush-to-zero.
inline constexpr uint32_t kHostFpControlWord = 0x1F80u;

struct HostSessionOps {
    void *slot[40];                // typed accessors live with the code that calls them
};
struct HostSession {
    const HostSessionOps *ops;
    unsigned char reserved0[200];
    MessageObject *messages;       // 208: the session's message object
    void *nls;                     // 216: national-language-support object
    unsigned char reserved1[1216];
    void *main_thread;             // 1440
    unsigned char reserved2[32];
    void *math_error_hook;         // 1480: math-error hook record of the numerical runtime
    HostErrorHandling *error_handling;  // 1488: exception-raising table
};
static_assert(offsetof(HostSession, messages) == 208);
static_assert(offsetof(HostSession, nls) == 216);
static_assert(offsetof(HostSession, main_thread) == 1440);
static_assert(offsetof(HostSession, math_error_hook) == 1480);
static_assert(offsetof(HostSession, error_handling) == 1488);

// Session operation slots the module calls.
enum HostSessionSlot {
    kSessionCreateEvent = 2,
    kSessionCreateCapture = 5,
    kSessionCreatePool = 6,
    kSessionLoadExtension = 9,
    kSessionCreateThread = 10,
    kSessionCurrentThread = 11,
    kSessionOptionValue = 14,
    kSessionQuery = 33,
};

// ---------------------------------------------------------------------------
// The service root.
struct HostSystemInfo {
    unsigned char reserved[784];
    const uint32_t *cpu_features;  // 784: processor-feature word
};
static_assert(offsetof(HostSystemInfo, cpu_features) == 784);

struct HostLocale {
    unsigned char reserved[24];
    int64_t active;                // 24: nonzero when the locale services are to be used
};

struct HostRoot {
    void *const *const *groups;    // 0: group g's table, slot s
    uint8_t *used;                 // 8: one byte per group
    unsigned char reserved0[8];
    HostTask *current_task;        // 24: current task, or 0 when the host has not set it
    HostTask *task;                // 32
    HostMemory *memory;            // 40
    const uint8_t *upcase;         // 48: 256-byte upper-case table
    unsigned char reserved1[8];
    const uint8_t *char_class;     // 64: 256-entry character-class table (kCharClass* bits)
    unsigned char reserved2[32];
    HostLocale *locale;            // 104
    unsigned char reserved3[384];
    HostSystemInfo *sysinfo;       // 496
    unsigned char reserved4[152];
    HostSession *session;          // 656
    unsigned char reserved5[96];
    int64_t must_be_zero;          // 760
};
static_assert(offsetof(HostRoot, used) == 8);
static_assert(offsetof(HostRoot, current_task) == 24);
static_assert(offsetof(HostRoot, task) == 32);
static_assert(offsetof(HostRoot, memory) == 40);
static_assert(offsetof(HostRoot, upcase) == 48);
static_assert(offsetof(HostRoot, char_class) == 64);
static_assert(offsetof(HostRoot, locale) == 104);
static_assert(offsetof(HostRoot, sysinfo) == 496);
static_assert(offsetof(HostRoot, session) == 656);
static_assert(offsetof(HostRoot, must_be_zero) == 760);
// Bits of the character-class table: letters, digits and the underscore (together the
// name characters) and space.
inline constexpr uint8_t kCharClassLetter = 0x01u;
inline constexpr uint8_t kCharClassDigit = 0x02u;
inline constexpr uint8_t kCharClassUnderscore = 0x04u;
inline constexpr uint8_t kCharClassName = kCharClassLetter | kCharClassDigit | kCharClassUnderscore;
inline constexpr uint8_t kCharClassSpace = 0x08u;

// Processor-feature bit: wide vectors usable by processor and system.
inline constexpr uint32_t kCpuAvx2 = 0x20u;

// ---------------------------------------------------------------------------
// The compile area the module supplies for the host compiler's error frame.
struct CompileArea {
    unsigned char host_part[2720];
    ProcContext *ctx;              // 2720: the module's back-link, empty until the compile session opens
    unsigned char host_tail[3296 - 2728];
};
static_assert(sizeof(CompileArea) == 3296);
static_assert(offsetof(CompileArea, ctx) == 2720);

// The 400-byte start-up record, later the parser's result record.
struct StartupRecord {
    unsigned char head[240];
    int64_t value_b;               // 240
    int64_t value_a;               // 248
    int64_t print_state;           // 256: area handed to host_print_state
    int64_t value_c;               // 264
    unsigned char reserved[40];
    uint8_t debug_syn;             // 312
    uint8_t debug_sem;             // 313
    unsigned char tail[400 - 314];
};
static_assert(sizeof(StartupRecord) == 400);
static_assert(offsetof(StartupRecord, value_b) == 240);
static_assert(offsetof(StartupRecord, print_state) == 256);
static_assert(offsetof(StartupRecord, debug_syn) == 312);

// Host status word: bit 31 failure, an 11-bit facility (bits 11-21), an 11-bit code.
typedef uint32_t HostStatus;
inline bool host_status_failed(HostStatus s) { return (s & 0x80000000u) != 0; }
inline uint32_t host_status_facility(HostStatus s) { return (s >> 11) & 0x7FFu; }
inline uint32_t host_status_code(HostStatus s) { return s & 0x7FFu; }

// Symmetric matrices that cross the boundary (the sweep service's, matrix attributes of
// output objects) are packed by rows of the lower triangle: element (i, j), j <= i, at
// offset i(i+1)/2 + j.
inline long host_packed_index(int i, int j) { return static_cast<long>(i) * (i + 1) / 2 + j; }

// Records of the data-set and utility-file services; output and message records
// (module/output_records.h) build on this header.
#include "module/data_records.h"
struct PrintState;

// ---------------------------------------------------------------------------
// The numbered services. Each line of host_service_table.def is one (group, slot).
#define HOST_SERVICE(g, s, name, ret, params, args) typedef ret(*name##_fn) params;
#define HOST_SERVICE_VA(g, s, name, ret, params, args) typedef ret(*name##_fn)(HOST_UNPAREN params, va_list);
#define HOST_SERVICE_NORETURN(g, s, name, params, args) typedef void(*name##_fn) params;
#define HOST_SERVICE_PENDING(g, s, name) typedef long (*name##_fn)();
#define HOST_UNPAREN(...) __VA_ARGS__
#include "module/host_service_table.def"
#undef HOST_SERVICE
#undef HOST_SERVICE_VA
#undef HOST_SERVICE_NORETURN
#undef HOST_SERVICE_PENDING

// Module-side linkage entries: each marks its group used and calls the slot.
#define HOST_SERVICE(g, s, name, ret, params, args) ret name params;
#define HOST_SERVICE_VA(g, s, name, ret, params, args) ret name(HOST_UNPAREN params, ...);
#define HOST_SERVICE_NORETURN(g, s, name, params, args) [[noreturn]] void name params;
#define HOST_SERVICE_PENDING(g, s, name)
#include "module/host_service_table.def"
#undef HOST_SERVICE
#undef HOST_SERVICE_VA
#undef HOST_SERVICE_NORETURN
#undef HOST_SERVICE_PENDING
