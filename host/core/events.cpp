// Events (mutex and condition variable; a wait never consumes the signal), thread
// objects that wait on them, and the session operations and the national-language
// object used by the capture replay: option values by wide name, encodings, transcoders.
#include "host/core/core_internal.h"

#include <chrono>
#include <cstddef>
#include <type_traits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "host/core/host_core.h"

namespace {

HostSessionOps *g_ops = nullptr;

// --- events -----------------------------------------------------------------------
// One lock for all events: a wait on several events sees them change together.
std::mutex g_event_lock;
std::condition_variable g_event_changed;

struct Event {
    HostEvent base;
    bool manual_reset;
    bool signalled;
};
// The module holds an event by its HostEvent.
static_assert(std::is_standard_layout_v<Event> && offsetof(Event, base) == 0);

int event_release(HostEvent *self) {
    host_step_untrack(self);
    delete reinterpret_cast<Event *>(self);
    return 0;
}
int event_set(HostEvent *self) {
    {
        std::lock_guard<std::mutex> lock(g_event_lock);
        reinterpret_cast<Event *>(self)->signalled = true;
    }
    g_event_changed.notify_all();
    return 0;
}
int event_reset(HostEvent *self) {
    std::lock_guard<std::mutex> lock(g_event_lock);
    reinterpret_cast<Event *>(self)->signalled = false;
    return 0;
}
const HostEventOps kEventOps = {{nullptr, nullptr}, event_release, event_set, event_reset};

void *session_create_event(HostSession *, int manual_reset, int initial) {
    auto *e = new Event{{&kEventOps}, manual_reset != 0, initial != 0};
    host_step_track(e, [](void *p) { delete static_cast<Event *>(p); });
    return e;
}

// --- thread objects -----------------------------------------------------------------
int thread_wait(void *, int count, void *const *events, int *index, uint8_t all, int timeout) {
    if (count <= 0 || !events) return 1;
    auto ready = [&](int *which) {
        int n = 0;
        for (int i = 0; i < count; i++) {
            if (static_cast<Event *>(events[i])->signalled) {
                if (n == 0 && which) *which = i;
                n++;
            }
        }
        return all ? n == count : n > 0;
    };
    std::unique_lock<std::mutex> lock(g_event_lock);
    int which = 0;
    if (timeout < 0) {
        g_event_changed.wait(lock, [&] { return ready(&which); });
    } else if (!g_event_changed.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return ready(&which); })) {
        return kWaitTimeout;
    }
    if (index) *index = which;
    return 0;
}
// A thread object's operation table: only the wait is served.
struct ThreadOps {
    void *slot[16] = {};
    ThreadOps() { slot[kThreadWaitSlot] = reinterpret_cast<void *>(&thread_wait); }
};
const ThreadOps kThreadOps;

// --- pools, options, queries ------------------------------------------------------------
void *session_create_pool(HostSession *, const void *, void *, const char *) { return host_pool_new(0, 0); }

// Option values by wide name; integer options (type 3) are answered as 8-byte values.
int session_option_value(HostSession *, const char16_t *key, int key_len, int type, void *value, int size) {
    if (!key || key_len <= 0 || key_len > 256 || !value) return 1;
    std::string name;
    for (int i = 0; i < key_len; i++) name += static_cast<char>(key[i] < 128 ? key[i] : '?');
    const char *v = host_option_get(name);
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
    ops->slot[kSessionCreateEvent] = reinterpret_cast<void *>(&session_create_event);
    ops->slot[kSessionCreatePool] = reinterpret_cast<void *>(&session_create_pool);
    ops->slot[kSessionOptionValue] = reinterpret_cast<void *>(&session_option_value);
    ops->slot[kSessionQuery] = reinterpret_cast<void *>(&session_query);
    if (auto *main = static_cast<HostThread *>(session->main_thread)) main->ops = kThreadOps.slot;
    session->nls = &g_nls;
}

void host_session_set_operation(int slot, void *fn) {
    if (g_ops && slot >= 0 && slot < kSessionSlots) g_ops->slot[slot] = fn;
}

const void *const *host_thread_ops() { return kThreadOps.slot; }
