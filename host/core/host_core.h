// The host's core: the service root with its records and numbered tables, memory
// objects and pools, options, macro variables, the clock, the log sink, and the
// frame that runs one procedure step and catches its end. The core's public header: the
// only one of host/core that files outside the folder include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include "module/host_services.h"
#include "module/output_records.h"

// ---------------------------------------------------------------------------
// Service table. Each service's group and slot, from the module's table.
#define HOST_SERVICE(g, s, name, ...) inline constexpr int name##_g = g, name##_s = s;
#define HOST_SERVICE_VA HOST_SERVICE
#define HOST_SERVICE_NORETURN HOST_SERVICE
#define HOST_SERVICE_PENDING HOST_SERVICE
#include "module/host_service_table.def"
#undef HOST_SERVICE
#undef HOST_SERVICE_VA
#undef HOST_SERVICE_NORETURN
#undef HOST_SERVICE_PENDING

// The root's used flags: one byte per service group, for every group the table can hold.
inline constexpr int kHostGroupFlags = 512;

// Puts an implementation into its slot; the types must match the module's entry.
void host_service_set(int group, int slot, void *fn);
void *host_service_get(int group, int slot);
#define HOST_REGISTER(name, impl)                                                   \
    do {                                                                            \
        static_assert(std::is_same_v<decltype(&impl), name##_fn>,                   \
                      #impl " does not have the type of " #name);                   \
        host_service_set(name##_g, name##_s, reinterpret_cast<void *>(&impl));      \
    } while (0)

// ---------------------------------------------------------------------------
// The host instance: one per process.
struct HostThread {
    const void *const *ops;        // thread-object operations (HostThreadSlot, kThreadWaitSlot)
    int index;                     // 0 for the main thread
    HostThreadErrorHandler handler = nullptr;  // called on this thread before a host error unwinds
    void *handler_arg = nullptr;
};

struct HostCoreConfig {
    uint32_t cpu_features = 0;     // processor-feature word; detected when 0 and detect set
    bool detect_cpu = true;
};

// Builds the root, its records and tables; registers the core services.
void host_core_init(const HostCoreConfig &config = HostCoreConfig());
HostRoot *host_root();
HostSession *host_session();
void host_set_cpu_features(uint32_t word);
HostThread *host_current_thread();


// ---------------------------------------------------------------------------
// Log and listing sinks. The log receives whole lines of a kind.
enum HostLogKind : int { kLogPlain = 0, kLogError = 1, kLogWarning = 2, kLogNote = 3 };
typedef void (*HostLineSink)(int kind, const char *text, size_t len, void *arg);
void host_log_set_sink(HostLineSink sink, void *arg);
void host_log_line(int kind, const char *text);
// The calling thread's own sink, ahead of the log's (null: none): a worker's lines wait for
// the thread that orders them. A sink returning nonzero leaves the line to the log.
typedef int (*HostThreadLineSink)(int kind, const char *text, size_t len, void *arg);
void host_log_set_thread_sink(HostThreadLineSink sink, void *arg);
// The number of lines written to the log so far.
uint64_t host_log_line_count();
// After flushing the stream: the errno of the first write to the listing (standard output)
// or the log (standard error) that failed, 0 when every one went through.
int host_listing_errno();
int host_log_errno();
void host_logf(int kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A character that would break a log line or drive the terminal (a line end, an escape):
// control characters but the tab, and DEL. A log line shows each as \n, \r or \xHH, so
// that a name that holds one (a path in quotes) cannot start a line of its own.
inline bool host_is_line_control(unsigned c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
// The escape of such a character: "\n", "\r" or "\xHH" into out (5 bytes); its length.
int host_control_escape(unsigned c, char out[5]);
void host_listing_set_sink(HostLineSink sink, void *arg);
void host_listing_line(const char *text, size_t len);
// The length of the UTF-8 byte-order mark that text of n bytes starts with (editors on
// Windows write one), or 0: the text proper starts after it.
inline size_t host_utf8_bom_length(const char *text, size_t n) {
    return n >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF' ? 3 : 0;
}
// The length of the UTF-8 character that text of n bytes starts with (1 to 4), or 0 where
// its first byte starts none: a byte that only continues one, an overlong form, a
// surrogate, a code above U+10FFFF, or a character cut short. Where the log is UTF-8 text,
// a log line shows each byte that starts none as \xHH, as it shows a control character.
size_t host_utf8_length(const unsigned char *text, size_t n);
// Whether the log is UTF-8 text: the session's encoding (the host option
// HXNLS.QVA_SESSION_CEI) is the default, 20. With another (1, Latin-1) its bytes are the
// session's own.
bool host_log_is_utf8();

// ---------------------------------------------------------------------------
// Steps. A step ends by an exception that only the step frame catches.

struct HostStepEnd {
    int code;
};

// Runs a procedure's run entry in a step frame; returns the status it ended with.
int host_run_step(void (*entry)(), const std::string &step_text, int first_line);
// The statements of the running step and the program line they start on.
const std::string &host_step_text();
int host_step_first_line();
// Ends the running step with a status: runs the exit callback, clears the context word, unwinds.
[[noreturn]] void host_end_step(int code);
// A stop asked by a signal (SIGINT, SIGTERM, SIGHUP): the running step ends at its next check
// (the optimizer's time-limit test, a pass's look by work done) with what it has, and none of
// its output data sets not written yet is written. Safe in a signal handler; false when no
// step runs or one was already asked, and the caller then ends the process itself.
bool host_step_interrupt(int signal);
// The signal that stopped the last step (0: none); the run then goes no further.
int host_step_interrupt_signal();
// A step runs or writes its outputs (safe in a signal handler).
bool host_step_in_progress();
// The name of a signal that stops a step ("SIGINT", "SIGTERM", "SIGHUP"; "a signal" for another).
const char *host_signal_name(int signal);
// Resources of the running step, released after an abnormal end in reverse order of creation.
void host_step_track(void *object, void (*release)(void *));
// Rooms that keep per-step state finish it here after every step; a hook may raise the
// step's status (it returns the status to report) and must not throw.
typedef int (*HostStepEndHook)(int status);
void host_step_add_end_hook(HostStepEndHook hook);
void host_step_untrack(void *object);

// ---------------------------------------------------------------------------
// Memory: the task's memory object and pools. Every block is zero-filled.
HostMemory *host_task_memory();
HostMemory *host_pool_new(int64_t initial, uint32_t flags);
void host_pool_delete(HostMemory *pool);
// Large blocks: zero-filled mappings of a whole number of 2 MiB pages on 2 MiB boundaries,
// with a request for 2 MiB pages, for storage that grows to many megabytes and is first
// written by one thread (a pool's large chunks, a data set's columns). A page fault costs
// tens of microseconds on some virtual machines, so 4 KiB pages first touched in order can
// cost more than the work they hold. The request is only a hint: without it a block works
// the same. host_map_large_block returns null when mapping fails; a block is given back
// with the bytes it was asked for.
inline constexpr size_t kHostLargeBlock = size_t(2) << 20;
size_t host_large_block_size(size_t bytes);
void *host_map_large_block(size_t bytes);
void host_unmap_large_block(void *block, size_t bytes);
// Makes the Nth allocation from now fail (1 = the next one); 0 switches it off.
void host_memory_fail_at(long n);
long host_memory_live_blocks();

// ---------------------------------------------------------------------------
// Options and macro variables.
void host_option_set(const std::string &name, const std::string &value);
void host_option_clear(const std::string &name);
const char *host_option_get(const std::string &name);
bool host_macro_get(const std::string &name, std::string *value);
void host_macro_clear_all();

// ---------------------------------------------------------------------------
// Events and session operations that the message capture and the worker synchronisation
// rely on: create an event, wait on events through a thread object (waits do not consume
// a signal), named pools, option values by wide name, the last-error query and the
// national-language object. An event (HostEvent, HostEventOps) is laid out as the module
// sees it (module/output_records.h).

// Puts an operation into a session slot (rooms that own an operation register it so).
void host_session_set_operation(int slot, void *fn);

// Wait status when the time limit passed first.
inline constexpr int kWaitTimeout = 0x102;

// ---------------------------------------------------------------------------
// The matrix sweep service (tests compare it with the numerical runtime's sweep).
// Sweeps (status '1': unsweeps) pivot k of the packed symmetric a (order n) in place.
// tol >= 0 refuses a pivot d <= tol; tol < 0 refuses |d| <= -tol; a refused pivot
// leaves a, status and work untouched. work: n doubles of scratch. After the pivots S
// are swept, a holds A_SS^-1 in (S,S), A_RS A_SS^-1 in (R,S) and the Schur complement
// in (R,R); a stored element (i, j), j < i, is negated when row i is swept and column
// j is not.
void hs_sweep_pivot(double *a, int k, int n, char *status, double *work, double tol);
// Puts the sweep into its slot of the service table (host_core_init does it too).
void host_sweep_register_service();
