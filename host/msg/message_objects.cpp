// Message objects: the session's, which writes to the log at once, and the
// capture objects of worker threads, which keep their pieces until the main thread
// replays them. Captured and printed texts are data; only a caller's format is formatted.
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"

namespace {

std::u16string text_of(const char16_t *text, int64_t length) {
    if (!text) return std::u16string();
    if (length < 0) {
        length = 0;
        while (text[length]) length++;
    }
    return std::u16string(text, static_cast<size_t>(length));
}

const char *label_of(int kind) { return kind == 4 ? "ERROR: " : kind == 3 ? "WARNING: " : kind == 2 ? "NOTE: " : ""; }

// The status text of a report, formatted with the report's arguments in wide mode; the
// text's own severity marker gives way to the kind of the report.
std::u16string report_text(uint32_t code, va_list ap) {
    std::string t = hm_status_text(code);
    if (t.size() >= 3 && t[0] == '%' && t[2] == 'z') t = t.substr(3);
    std::u16string f = hm_widen(t.data(), t.size());
    return hm_vformat16(f.data(), f.size(), ap, true);
}

int format_op(MessageObject *, char16_t *out, int64_t capacity, int64_t *needed, const char16_t *fmt, va_list ap) {
    if (!fmt) return 1;
    size_t n = 0;
    while (fmt[n]) n++;
    std::u16string s = hm_vformat16(fmt, n, ap, true);
    if (needed) *needed = static_cast<int64_t>(s.size());
    if (out && capacity > 0) {
        size_t k = s.size() < static_cast<size_t>(capacity - 1) ? s.size() : static_cast<size_t>(capacity - 1);
        std::memcpy(out, s.data(), k * sizeof(char16_t));
        out[k] = 0;
    }
    return 0;
}

// --- the session's message object -----------------------------------------------------
int session_print(MessageObject *, int kind, const char16_t *text, int64_t length, va_list) {
    host_log_line(hm_log_kind_of(kind), hm_narrow(text_of(text, length)).c_str());
    return 0;
}
int session_report(MessageObject *, int kind, uint32_t code, va_list ap) {
    host_log_line(hm_log_kind_of(kind), hm_narrow(report_text(code, ap)).c_str());
    return 0;
}
int no_data(MessageObject *) { return 0; }
int nothing_to_reset(MessageObject *) { return 0; }
int nothing_to_replay(MessageObject *, uint32_t, int64_t, ReplayDescriptor *, int64_t, int64_t, int64_t, int64_t,
                      int64_t) {
    return 0;
}

MessageObjectOps make_session_ops() {
    MessageObjectOps ops;
    std::memset(&ops, 0, sizeof ops);
    ops.reset = nothing_to_reset;
    ops.print = session_print;
    ops.format = format_op;
    ops.report = session_report;
    ops.has_data = no_data;
    ops.replay = nothing_to_replay;
    return ops;
}
const MessageObjectOps kSessionOps = make_session_ops();
MessageObject g_session_messages = {&kSessionOps};

// --- capture objects --------------------------------------------------------------------
struct Piece {
    int kind;
    std::u16string text;
};
struct Capture {
    MessageObject base;
    std::mutex lock;
    std::vector<Piece> pieces;
};
// The module holds a capture by its MessageObject.
static_assert(std::is_standard_layout_v<Capture> && offsetof(Capture, base) == 0);

Capture *capture_of(MessageObject *m) { return reinterpret_cast<Capture *>(m); }

int capture_print(MessageObject *self, int kind, const char16_t *text, int64_t length, va_list) {
    Capture *c = capture_of(self);
    std::lock_guard<std::mutex> lock(c->lock);
    c->pieces.push_back({kind, text_of(text, length)});
    return 0;
}

// A report is kept with its label ("ERROR: " ...), which a replay may strip.
int capture_report(MessageObject *self, int kind, uint32_t code, va_list ap) {
    std::u16string t = report_text(code, ap);
    const char *label = label_of(kind);
    Capture *c = capture_of(self);
    std::lock_guard<std::mutex> lock(c->lock);
    c->pieces.push_back({kind, hm_widen(label, std::strlen(label)) + t});
    return 0;
}

int capture_release(MessageObject *self) {
    host_step_untrack(self);
    delete capture_of(self);
    return 0;
}

int capture_has_data(MessageObject *self) {
    Capture *c = capture_of(self);
    std::lock_guard<std::mutex> lock(c->lock);
    return c->pieces.empty() ? 0 : 1;
}

int capture_reset(MessageObject *self) {
    Capture *c = capture_of(self);
    std::lock_guard<std::mutex> lock(c->lock);
    c->pieces.clear();
    return 0;
}

// Hands every piece, in order, to the descriptor's wide-text callback. Without a
// descriptor there is nothing to hand over.
int capture_replay(MessageObject *self, uint32_t, int64_t, ReplayDescriptor *d, int64_t, int64_t, int64_t, int64_t,
                   int64_t) {
    if (!d) return 0;
    if (d->tag != kReplayTag || !d->wide) return 1;
    std::vector<Piece> pieces;
    {
        Capture *c = capture_of(self);
        std::lock_guard<std::mutex> lock(c->lock);
        pieces = c->pieces;
    }
    for (const Piece &p : pieces) d->wide(d, p.text.data(), static_cast<int64_t>(p.text.size()), p.kind);
    return 0;
}

MessageObjectOps make_capture_ops() {
    MessageObjectOps ops;
    std::memset(&ops, 0, sizeof ops);
    ops.release = capture_release;
    ops.reset = capture_reset;
    ops.print = capture_print;
    ops.format = format_op;
    ops.report = capture_report;
    ops.has_data = capture_has_data;
    ops.replay = capture_replay;
    return ops;
}
const MessageObjectOps kCaptureOps = make_capture_ops();

MessageObject *session_create_capture(HostSession *, const char *) {
    auto *c = new Capture();
    c->base.ops = &kCaptureOps;
    host_step_track(c, [](void *p) { delete static_cast<Capture *>(p); });
    return &c->base;
}

}  // namespace

void hm_register_message_objects() {
    host_session()->messages = &g_session_messages;
    host_session_set_operation(kSessionCreateCapture, reinterpret_cast<void *>(&session_create_capture));
}
