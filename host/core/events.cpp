// Events (mutex and condition variable; a queue of posted codes, a wait never consumes
// one), thread objects that wait on them, the worker threads the host creates with their
// error handlers and guarded calls, and the session operations and the national-language
// object used by the capture replay: option values by wide name, encodings, transcoders.
#include "host/core/core_internal.h"

#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

#include "host/core/host_core.h"

namespace {

HostSessionOps *g_ops = nullptr;

// --- events -----------------------------------------------------------------------
// One lock for all events: a wait on several events sees them change together.
std::mutex g_event_lock;
std::condition_variable g_event_changed;

// Codes wait in a fixed ring, so posting and consuming never allocate.
constexpr int kEventQueue = 16;
struct Event {
    HostEvent base;
    bool manual_reset;
    bool signalled;
    int head, count;
    int32_t codes[kEventQueue];
};
// The module holds an event by its HostEvent.
static_assert(std::is_standard_layout_v<Event> && offsetof(Event, base) == 0);

bool event_ready(const Event *e) { return e->signalled || e->count > 0; }

int event_release(void *self) {
    host_step_untrack(self);
    delete static_cast<Event *>(self);
    return 0;
}
int event_set(void *self) {
    {
        std::lock_guard<std::mutex> lock(g_event_lock);
        static_cast<Event *>(self)->signalled = true;
    }
    g_event_changed.notify_all();
    return 0;
}
// Clears a set and consumes the first queued code.
int event_reset(void *self) {
    std::lock_guard<std::mutex> lock(g_event_lock);
    auto *e = static_cast<Event *>(self);
    e->signalled = false;
    if (e->count > 0) {
        e->head = (e->head + 1) % kEventQueue;
        e->count--;
    }
    return 0;
}
// 0 when queued; 1 when the queue is full (the post is rejected).
int event_post(void *self, int32_t code) {
    {
        std::lock_guard<std::mutex> lock(g_event_lock);
        auto *e = static_cast<Event *>(self);
        if (e->count == kEventQueue) return 1;
        e->codes[(e->head + e->count) % kEventQueue] = code;
        e->count++;
    }
    g_event_changed.notify_all();
    return 0;
}
int event_get(void *self, int32_t *code) {
    std::lock_guard<std::mutex> lock(g_event_lock);
    auto *e = static_cast<Event *>(self);
    if (e->count == 0) return 0;
    if (code) *code = e->codes[e->head];
    return 1;
}
const HostEventOps kEventOps = {{nullptr, nullptr}, event_release, event_set, event_reset, event_post, event_get};

void *session_create_event(HostSession *, int manual_reset, int initial) {
    auto *e = new Event{{&kEventOps}, manual_reset != 0, initial != 0, 0, 0, {}};
    host_step_track(e, [](void *p) { delete static_cast<Event *>(p); });
    return e;
}

// --- thread objects -----------------------------------------------------------------
// A worker thread the host created. Cancelled by the step frame after an abnormal end: a
// wait on the thread then ends its evaluation, so the frame can join it.
struct Worker : HostThread {
    std::thread th;
    Event *exit_event = nullptr;
    std::atomic<bool> cancelled{false};
    bool joined = false;
};

bool is_cancelled(void *thread) {
    auto *t = static_cast<HostThread *>(thread);
    return t && t->index > 0 && static_cast<Worker *>(t)->cancelled.load(std::memory_order_relaxed);
}

int thread_wait(void *thread, int count, void *const *events, int *index, uint8_t all, int timeout) {
    if (count <= 0 || !events) return 1;
    auto ready = [&](int *which) {
        int n = 0;
        for (int i = 0; i < count; i++) {
            if (event_ready(static_cast<Event *>(events[i]))) {
                if (n == 0 && which) *which = i;
                n++;
            }
        }
        return all ? n == count : n > 0;
    };
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> lock(g_event_lock);
        int which = 0;
        auto done = [&] { return (cancelled = is_cancelled(thread)) || ready(&which); };
        if (timeout < 0) {
            g_event_changed.wait(lock, done);
        } else if (!g_event_changed.wait_for(lock, std::chrono::milliseconds(timeout), done)) {
            return kWaitTimeout;
        }
        if (index) *index = which;
    }
    if (cancelled) host_end_step(kStatusError);
    return 0;
}

// The worker's body: the floating-point environment of every host thread, the start
// routine, and its result posted on every path; nothing escapes the thread.
void worker_body(Worker *w, int32_t (*start)(void *), void *arg) {
    hc_set_current_thread(w);
    _mm_setcsr(kHostFpControlWord);
    int32_t code;
    try {
        code = start(arg);
    } catch (const HostStepEnd &end) {
        code = end.code;
    } catch (const std::bad_alloc &) {
        code = kStatusNoMemory;
    } catch (...) {
        code = kStatusInternal;
    }
    if (w->exit_event) event_post(&w->exit_event->base, code);
}

std::atomic<int> g_thread_index{0};

int thread_end(void *thread, int, int) {
    auto *t = static_cast<HostThread *>(thread);
    if (!t || t->index == 0) return 1;   // never the main thread, never itself
    auto *w = static_cast<Worker *>(t);
    if (host_current_thread() == t) return 1;
    if (!w->joined) {
        w->th.join();
        w->joined = true;
    }
    return 0;
}
int thread_release(void *thread) {
    auto *t = static_cast<HostThread *>(thread);
    if (!t || t->index == 0 || thread_end(thread, 0, 0) != 0) return 1;
    host_step_untrack(t);
    delete static_cast<Worker *>(t);
    return 0;
}
// One handler per thread; the registration is the thread object itself.
void *thread_register(void *thread, HostThreadErrorHandler handler, void *arg, int) {
    auto *t = static_cast<HostThread *>(thread);
    if (!t) return nullptr;
    t->handler = handler;
    t->handler_arg = arg;
    return t;
}
int thread_remove(void *thread, void *registration) {
    auto *t = static_cast<HostThread *>(thread);
    if (!t || registration != t) return 1;
    t->handler = nullptr;
    t->handler_arg = nullptr;
    return 0;
}
// The recovery point of a worker: a host error inside fn ends fn only.
int thread_guarded(void *, int32_t (*fn)(void *), void *arg, int32_t *result) {
    try {
        *result = fn(arg);
        return 0;
    } catch (const HostStepEnd &end) {
        *result = end.code;
    } catch (const std::bad_alloc &) {
        *result = kStatusNoMemory;
    }
    return 1;
}

int thread_log_sink(void *thread, ThreadLogSink sink, void *arg) {
    if (!thread || thread != host_current_thread()) return 1;
    host_log_set_thread_sink(sink, arg);
    return 0;
}

// A routine for an untyped slot, as the type its callers call it through: a routine of
// another type does not compile.
template <class Fn>
void *slot_entry(Fn fn) {
    return reinterpret_cast<void *>(fn);
}

// A thread object's operation table.
struct ThreadOps {
    void *slot[16] = {};
    ThreadOps() {
        slot[kThreadWaitSlot] = slot_entry<ThreadWaitFn>(&thread_wait);
        slot[kThreadEndSlot] = slot_entry<ThreadEndFn>(&thread_end);
        slot[kThreadReleaseSlot] = slot_entry<ThreadReleaseFn>(&thread_release);
        slot[kThreadRegisterSlot] = slot_entry<ThreadRegisterFn>(&thread_register);
        slot[kThreadRemoveSlot] = slot_entry<ThreadRemoveFn>(&thread_remove);
        slot[kThreadGuardedSlot] = slot_entry<ThreadGuardedFn>(&thread_guarded);
        slot[kThreadLogSinkSlot] = slot_entry<ThreadLogSinkFn>(&thread_log_sink);
    }
};
const ThreadOps kThreadOps;

void *session_create_thread(HostSession *, const HostThreadDesc *desc, int, int) {
    if (!desc || !desc->start) return nullptr;
    auto *w = new (std::nothrow) Worker;
    if (!w) return nullptr;
    w->ops = kThreadOps.slot;
    w->index = ++g_thread_index;
    w->exit_event = static_cast<Event *>(desc->exit_event);
    try {
        w->th = std::thread(worker_body, w, desc->start, desc->arg);
    } catch (const std::system_error &) {
        delete w;
        return nullptr;
    }
    // After an abnormal end of the step the frame cancels the thread's waits and joins it.
    host_step_track(w, [](void *p) {
        auto *t = static_cast<Worker *>(p);
        t->cancelled.store(true, std::memory_order_relaxed);
        { std::lock_guard<std::mutex> lock(g_event_lock); }
        g_event_changed.notify_all();
        if (!t->joined) t->th.join();
        delete t;
    });
    return w;
}

// --- pools, options, queries ------------------------------------------------------------
HostMemory *session_create_pool(HostSession *, const void *, void *, const char *) { return host_pool_new(0, 0); }

// Option values by wide name; integer options (type 3) are answered as 8-byte values.
int session_option_value(HostSession *, const char16_t *key, int key_len, int type, void *value, int size) {
    if (!key || key_len <= 0 || key_len > 256 || !value) return 1;
    std::string name;
    for (int i = 0; i < key_len; i++) name += static_cast<char>(key[i] < 128 ? key[i] : '?');
    const char *v = host_option_get(name);
    // The processor count is the machine's unless an option sets it.
    std::string cpus;
    if (!v && name == "host.cpucount") {
        cpus = std::to_string(std::thread::hardware_concurrency());
        v = cpus.c_str();
    }
    if (!v) return 1;
    if (type == 3 && size == 8) {
        int64_t n = std::strtoll(v, nullptr, 10);
        std::memcpy(value, &n, 8);
        return 0;
    }
    return 1;
}

int session_query(HostSession *, int code, int32_t *word, uint32_t) {
    if (code != 33 || !word) return 1;
    *word = 0;                     // no error is pending on this thread
    return 0;
}

// --- national-language support ---------------------------------------------------------
// Encodings: 20 UTF-8 (the default), 1 Latin-1 (units above 255 become '?').
constexpr int kEncodingUtf8 = 20;
constexpr int kEncodingLatin1 = 1;

struct Transcoder {
    HostTranscoder base;
    int encoding;
};

int transcoder_release(HostTranscoder *self) {
    delete reinterpret_cast<Transcoder *>(self);
    return 0;
}

// Converts count units (bytes / 2); fails, writing nothing, when the result does not fit.
int transcoder_convert(HostTranscoder *self, const char16_t *text, int64_t bytes, char *out, int64_t capacity,
                       int64_t *length) {
    int encoding = reinterpret_cast<Transcoder *>(self)->encoding;
    int64_t n = bytes / 2;
    std::string s;
    for (int64_t i = 0; i < n; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        }
        if (encoding == kEncodingLatin1) {
            s += static_cast<char>(c < 256 ? c : '?');
        } else if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    if (static_cast<int64_t>(s.size()) > capacity) {
        if (length) *length = 0;
        return 1;
    }
    std::memcpy(out, s.data(), s.size());
    if (length) *length = static_cast<int64_t>(s.size());
    return 0;
}

HostTranscoderOps make_transcoder_ops() {
    HostTranscoderOps ops;
    std::memset(&ops, 0, sizeof ops);
    ops.release = &transcoder_release;
    ops.convert = &transcoder_convert;
    return ops;
}
const HostTranscoderOps kTranscoderOps = make_transcoder_ops();

HostTranscoder *nls_create_transcoder(HostNls *, int encoding, int, int) {
    if (encoding != kEncodingUtf8 && encoding != kEncodingLatin1) return nullptr;
    return &(new Transcoder{{&kTranscoderOps}, encoding})->base;
}
int nls_default_encoding(HostNls *) { return kEncodingUtf8; }

HostNlsOps make_nls_ops() {
    HostNlsOps ops;
    std::memset(&ops, 0, sizeof ops);
    ops.create_transcoder = &nls_create_transcoder;
    ops.default_encoding = &nls_default_encoding;
    return ops;
}
const HostNlsOps kNlsOps = make_nls_ops();
HostNls g_nls = {&kNlsOps};

}  // namespace

void host_events_init(HostSession *session, HostSessionOps *ops) {
    g_ops = ops;
    ops->slot[kSessionCreateEvent] = slot_entry<SessionCreateEventFn>(&session_create_event);
    ops->slot[kSessionCreateThread] = slot_entry<SessionCreateThreadFn>(&session_create_thread);
    ops->slot[kSessionCreatePool] = slot_entry<SessionCreatePoolFn>(&session_create_pool);
    ops->slot[kSessionOptionValue] = slot_entry<SessionOptionValueFn>(&session_option_value);
    ops->slot[kSessionQuery] = slot_entry<SessionQueryFn>(&session_query);
    if (auto *main = static_cast<HostThread *>(session->main_thread)) main->ops = kThreadOps.slot;
    session->nls = &g_nls;
}

void host_session_set_operation(int slot, void *fn) {
    if (g_ops && slot >= 0 && slot < kSessionSlots) g_ops->slot[slot] = fn;
}

const void *const *host_thread_ops() { return kThreadOps.slot; }
