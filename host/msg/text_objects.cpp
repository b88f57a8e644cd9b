// Text objects handed to output methods, text stores for fetched texts, and the
// cutting of delimited entries into substrings.
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "module/invariant.h"

void hm_register_catalogue_services();
void hm_register_message_objects();
void hm_register_step_log();
void hm_register_value_format();

namespace {

constexpr uint32_t kTextMagic = 0x54585448u;   // "HTXT"

std::mutex g_text_lock;
std::deque<std::unique_ptr<HostText>> g_texts;   // text objects live for the process
// A text object is never changed once made, so one object serves every request for its text:
// the tables of each BY group ask for the same labels, and would otherwise keep a set of them
// per group for the rest of the run. Keyed by views of the objects' own texts.
std::unordered_map<std::string_view, HostText *> g_text_index;

void *hm_label_text(int catalogue, int number) { return hm_text_new(hm_entry_or_number(catalogue, number)); }

void *hm_message_object(int catalogue, int number, va_list ap) {
    const char *text = nullptr;
    int length = 0;
    if (!hm_lookup(catalogue, number, &text, &length)) return hm_text_new(hm_entry_or_number(catalogue, number));
    std::u16string f = hm_widen(text, static_cast<size_t>(length));
    return hm_text_new(hm_narrow(hm_vformat16(f.data(), f.size(), ap, false)));
}

void *hm_make_string(const char *text, int64_t length) {
    if (!text || length <= 0) return hm_text_new(std::string());
    return hm_text_new(std::string(text, static_cast<size_t>(length)));
}

void *hm_format_object(const char *fmt, va_list ap) { return hm_text_new(hm_vformat(fmt, ap)); }

// A text store is a host pool; emptying it gives the pool back and starts a new one.
struct TextStore {
    HostMemory *pool;
};

void *hm_textpool_create(void *, int64_t size) {
    HostMemory *pool = host_pool_new(size > 0 ? size : 0, 0);
    if (!pool) return nullptr;
    return new TextStore{pool};
}

void *hm_textpool_alloc(void *store, int64_t size) {
    auto *s = static_cast<TextStore *>(store);
    if (!s || !s->pool || size < 0) return nullptr;
    return s->pool->ops->alloc(s->pool, static_cast<size_t>(size), 0);
}

int hm_textpool_reset(void *store, int, int) {
    auto *s = static_cast<TextStore *>(store);
    if (!s) return 1;
    if (s->pool) host_pool_delete(s->pool);
    s->pool = host_pool_new(0, 0);
    return s->pool ? 0 : 1;
}

int hm_textpool_destroy(void *store) {
    auto *s = static_cast<TextStore *>(store);
    if (!s) return 1;
    if (s->pool) host_pool_delete(s->pool);
    delete s;
    return 0;
}

// Substrings. A text that starts with '/' is a delimited entry ("/one/two/"): its
// pieces lie between the slashes. Any other text is cut at its line ends. The status
// word is the progress: 0 before the first call, then the offset of the next piece
// while more follow, kLastPiece with the last piece, kPastLastPiece when called after it.
constexpr int kLastPiece = -1;
constexpr int kPastLastPiece = -2;
int hm_next_substring(uint32_t, const char *text, int length, int, int *status, int *start, int *sublength,
                      int64_t *) {
    int progress = status ? *status : 0;
    if (progress < 0) {
        *start = 0;
        *sublength = 0;
        if (status) *status = kPastLastPiece;
        return kPastLastPiece;
    }
    if (!text) length = 0;
    else if (length < 0) length = static_cast<int>(std::strlen(text));
    char delim = length > 0 && text[0] == '/' ? '/' : '\n';
    int at = progress > 0 ? progress : (delim == '/' ? 1 : 0);
    int end = at;
    while (end < length && text[end] != delim) end++;
    *start = at;
    *sublength = end - at;
    int next = end + 1;
    int st = next >= length ? kLastPiece : next;   // nothing or only the closing delimiter follows
    VT_ASSERT(*sublength >= 0 && (st == kLastPiece || (st > at && st < length)));
    if (status) *status = st;
    return st;
}

}  // namespace

HostText *hm_text_new(std::string text) {
    std::lock_guard<std::mutex> lock(g_text_lock);
    if (auto it = g_text_index.find(text); it != g_text_index.end()) return it->second;
    auto t = std::make_unique<HostText>();
    t->magic = kTextMagic;
    t->text = std::move(text);
    HostText *raw = t.get();
    g_texts.push_back(std::move(t));
    g_text_index.emplace(std::string_view(raw->text), raw);
    return raw;
}

const std::string *hm_text_of(const void *object) {
    auto *t = static_cast<const HostText *>(object);
    if (!t || t->magic != kTextMagic) return nullptr;
    return &t->text;
}

void host_msg_register_services() {
    hm_register_catalogue_services();
    hm_register_message_objects();
    hm_register_step_log();
    hm_register_value_format();
    HOST_REGISTER(host_label_text, hm_label_text);
    HOST_REGISTER(host_message_object, hm_message_object);
    HOST_REGISTER(host_make_string, hm_make_string);
    HOST_REGISTER(host_format_object, hm_format_object);
    HOST_REGISTER(host_textpool_create, hm_textpool_create);
    HOST_REGISTER(host_textpool_alloc, hm_textpool_alloc);
    HOST_REGISTER(host_textpool_reset, hm_textpool_reset);
    HOST_REGISTER(host_textpool_destroy, hm_textpool_destroy);
    HOST_REGISTER(host_next_substring, hm_next_substring);
}
