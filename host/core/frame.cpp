// The step frame: runs a procedure's entry with the floating-point environment set,
// catches the step's end, and releases what the step left behind. Also the log sinks.
#include <xmmintrin.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/core/core_internal.h"

namespace {

std::mutex g_log_lock;
HostLineSink g_log_sink = nullptr;
void *g_log_arg = nullptr;
// Set when a WARNING or an ERROR line is written while a step runs (under g_log_lock:
// workers log too).
bool g_step_warned = false, g_step_errored = false;
// Lines written to the log so far (under g_log_lock).
uint64_t g_log_lines = 0;
HostLineSink g_listing_sink = nullptr;
void *g_listing_arg = nullptr;
thread_local HostThreadLineSink t_thread_sink = nullptr;
thread_local void *t_thread_arg = nullptr;

struct Tracked {
    void *object;
    void (*release)(void *);
};
struct StepState {
    bool active = false;
    std::string text;
    int first_line = 1;
    std::vector<Tracked> tracked;
    void (*exit_callback)() = nullptr;
};
StepState g_step;
// Written by signal handlers: lock-free atomics, read by the step's threads.
std::atomic<int> g_step_running{0};
std::atomic<int> g_interrupt{0};
// From a step's start to the end of its end hooks (its outputs written), for a handler that
// must tell a signal inside a step from one between steps.
std::atomic<int> g_step_active{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
std::vector<HostStepEndHook> g_end_hooks;

const char *kPrefix[] = {"", "ERROR: ", "WARNING: ", "NOTE: "};

// The first failure of a write to the listing (standard output) and to the log (standard
// error), as errno: a run whose listing or log was lost must not end as a success.
std::atomic<int> g_listing_errno{0}, g_log_errno{0};
void note_failure(std::atomic<int> &first) {
    int none = 0;
    first.compare_exchange_strong(none, errno ? errno : EIO);
}

}  // namespace

void host_log_set_sink(HostLineSink sink, void *arg) {
    std::lock_guard<std::mutex> lock(g_log_lock);
    g_log_sink = sink;
    g_log_arg = arg;
}

void host_log_set_thread_sink(HostThreadLineSink sink, void *arg) {
    t_thread_sink = sink;
    t_thread_arg = arg;
}

int host_control_escape(unsigned c, char out[5]) {
    if (c == '\n' || c == '\r') {
        out[0] = '\\';
        out[1] = c == '\n' ? 'n' : 'r';
        return 2;
    }
    static const char hex[] = "0123456789ABCDEF";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[(c >> 4) & 15];
    out[3] = hex[c & 15];
    return 4;
}

size_t host_utf8_length(const unsigned char *text, size_t n) {
    if (n == 0) return 0;
    const unsigned c = text[0];
    if (c < 0x80) return 1;
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;   // the second byte's range: the first byte narrows it
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;        // overlong below U+0800
        else if (c == 0xED) hi = 0x9F;   // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;        // overlong below U+10000
        else if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || text[1] < lo || text[1] > hi) return 0;
    for (size_t k = 2; k < len; k++)
        if ((text[k] & 0xC0) != 0x80) return 0;
    return len;
}

bool host_log_is_utf8() {
    const char *encoding = host_option_get("HXNLS.QVA_SESSION_CEI");
    return !encoding || std::strtol(encoding, nullptr, 10) == 20;
}

void host_log_line(int kind, const char *text) {
    // One call, one line: a control character that came in with a name is shown, not obeyed;
    // and a UTF-8 log stays UTF-8 text whatever bytes came in with data (a field of a file in
    // Latin-1): a byte that starts no character is shown as a control character is. The
    // session's encoding is looked up only for a line that holds such a byte.
    int utf8 = -1;
    auto uses = [&utf8](const unsigned char *p, size_t n) -> size_t {
        if (host_is_line_control(*p)) return 0;
        if (*p < 0x80) return 1;
        if (const size_t k = host_utf8_length(p, n)) return k;
        if (utf8 < 0) utf8 = host_log_is_utf8() ? 1 : 0;
        return utf8 ? 0 : 1;
    };
    std::string shown;
    const size_t n = std::strlen(text);
    const auto *u = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n;) {
        if (const size_t k = uses(u + i, n - i)) {
            i += k;
            continue;
        }
        shown.assign(text, i);
        while (i < n) {
            if (const size_t k = uses(u + i, n - i)) {
                shown.append(text + i, k);
                i += k;
                continue;
            }
            char esc[5];
            shown.append(esc, static_cast<size_t>(host_control_escape(u[i], esc)));
            i++;
        }
        text = shown.c_str();
        break;
    }
    if (kind < kLogPlain || kind > kLogNote) kind = kLogPlain;
    // Texts kept in blank-padded fields come with their padding: no line ends in blanks.
    size_t len = std::strlen(text);
    while (len > 0 && text[len - 1] == ' ') len--;
    if (t_thread_sink && t_thread_sink(kind, text, len, t_thread_arg) == 0) return;
    std::lock_guard<std::mutex> lock(g_log_lock);
    if (kind == kLogWarning && g_step.active) g_step_warned = true;
    if (kind == kLogError && g_step.active) g_step_errored = true;
    g_log_lines++;
    if (g_log_sink) {
        g_log_sink(kind, text, len, g_log_arg);
        return;
    }
    if (std::fprintf(stderr, "%s%.*s\n", kPrefix[kind], static_cast<int>(len), text) < 0) note_failure(g_log_errno);
}

uint64_t host_log_line_count() {
    std::lock_guard<std::mutex> lock(g_log_lock);
    return g_log_lines;
}

void host_logf(int kind, const char *fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    host_log_line(kind, line);
}

void host_listing_set_sink(HostLineSink sink, void *arg) {
    g_listing_sink = sink;
    g_listing_arg = arg;
}

void host_listing_line(const char *text, size_t len) {
    if (g_listing_sink) {
        g_listing_sink(0, text, len, g_listing_arg);
        return;
    }
    if (std::fwrite(text, 1, len, stdout) != len || std::fputc('\n', stdout) == EOF) note_failure(g_listing_errno);
}

int host_listing_errno() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_failure(g_listing_errno);
    return g_listing_errno.load();
}
int host_log_errno() {
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) note_failure(g_log_errno);
    return g_log_errno.load();
}

const std::string &host_step_text() { return g_step.text; }
int host_step_first_line() { return g_step.first_line; }

bool host_step_interrupt(int signal) {
    if (!g_step_running.load() || g_interrupt.load()) return false;
    g_interrupt.store(signal);
    return true;
}

int host_step_interrupt_signal() { return g_interrupt.load(); }

bool host_step_in_progress() { return g_step_active.load() != 0; }

const char *host_signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

int hc_interrupted() { return g_interrupt.load(std::memory_order_relaxed); }

void host_step_track(void *object, void (*release)(void *)) {
    if (g_step.active) g_step.tracked.push_back({object, release});
}

void host_step_add_end_hook(HostStepEndHook hook) {
    for (HostStepEndHook h : g_end_hooks)
        if (h == hook) return;
    g_end_hooks.push_back(hook);
}

void host_step_untrack(void *object) {
    for (size_t i = g_step.tracked.size(); i-- > 0;) {
        if (g_step.tracked[i].object == object) {
            g_step.tracked.erase(g_step.tracked.begin() + static_cast<long>(i));
            return;
        }
    }
}

void host_end_step(int code) {
    // On a worker only the worker's evaluation ends; its guarded call catches this, after
    // the worker's own handler has noted the failure.
    HostThread *self = host_current_thread();
    if (self != host_session()->main_thread) {
        if (self && self->handler) {
            HostThreadErrorHandler handler = self->handler;
            handler(self, self->handler_arg, code, nullptr);
        }
        throw HostStepEnd{code};
    }
    // The exit callback runs while the module's frames still exist; it runs once.
    if (void (*cb)() = g_step.exit_callback) {
        g_step.exit_callback = nullptr;
        cb();
    }
    host_root()->task->link->proc_session->ctx = nullptr;
    throw HostStepEnd{code};
}

int host_run_step(void (*entry)(), const std::string &step_text, int first_line) {
    g_step.active = true;
    g_step.text = step_text;
    g_step.first_line = first_line;
    g_step.tracked.clear();
    g_step.exit_callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_log_lock);
        g_step_warned = g_step_errored = false;
    }
    hc_step_blocks_begin();
    g_interrupt.store(0);
    g_step_active.store(1);
    g_step_running.store(1);
    unsigned saved_csr = _mm_getcsr();
    _mm_setcsr(kHostFpControlWord);
    int code;
    try {
        entry();
        host_logf(kLogError, "Internal error: the procedure returned without a status.");
        code = kStatusInternal;
    } catch (const HostStepEnd &end) {
        code = end.code;
    } catch (const std::bad_alloc &) {
        // Memory ran out where no routine of the step took the failure in hand: the step ends
        // as one that reports it does, not as an inconsistency of the program.
        host_logf(kLogError, "Memory was exhausted: the step cannot go on.");
        code = kStatusNoMemory;
    } catch (const std::exception &e) {
        host_logf(kLogError, "Internal error: %s.", e.what());
        code = kStatusInternal;
    }
    _mm_setcsr(saved_csr);
    g_step_running.store(0);
    // A step stopped by a signal did not finish what it was asked: never a success.
    if (g_interrupt.load() && code < kStatusError) code = kStatusError;
    for (size_t i = g_step.tracked.size(); i-- > 0;) g_step.tracked[i].release(g_step.tracked[i].object);
    g_step.tracked.clear();
    for (HostStepEndHook hook : g_end_hooks) code = hook(code);
    hc_step_blocks_release();
    // A result the log itself doubts is not a clean run, whichever path of the procedure
    // wrote the warning: the step's status is then at least the warning status, and after
    // a line that says ERROR it is an error (a status that ranks as an error or higher, or
    // a negative host status, stays as it is).
    {
        std::lock_guard<std::mutex> lock(g_log_lock);
        if (g_step_warned && code >= 0 && code < kStatusWarning) code = kStatusWarning;
        if (g_step_errored && code >= 0 && code <= kStatusWarning) code = kStatusError;
        g_step_warned = g_step_errored = false;
    }
    g_step.active = false;
    g_step.exit_callback = nullptr;
    std::memset(host_root()->task->link->proc_session, 0, sizeof(ProcSession));
    g_step_active.store(0);
    return code;
}

void hc_abort(int code, int) { host_end_step(code); }

int hc_internal_error(const char *fmt, va_list ap) {
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, ap);   // the module's own format, never user text
    host_logf(kLogError, "Internal error: %s", line);
    return 0;
}

int hc_set_exit_callback(void (*callback)()) {
    g_step.exit_callback = callback;
    return 0;
}
