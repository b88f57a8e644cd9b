// Message catalogues and the log: entries by (catalogue, number), numbered messages,
// message texts, status reports and the formatted log lines with severity markers.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/core/host_core.h"
#include "host/msg/catalogue_data.h"
#include "host/msg/host_msg.h"
#include "module/invariant.h"

namespace {

struct Entry {
    const char *text;
    int length;
};
// Key: catalogue << 32 | number; status texts under catalogue -1 by status word.
std::map<int64_t, Entry> *g_entries = nullptr;
std::once_flag g_once;
std::mutex g_issued_lock;
std::vector<HmIssued> g_issued;
bool g_record_issued = true;

void record_issued(int catalogue, int number, const std::string &text) {
    std::lock_guard<std::mutex> lock(g_issued_lock);
    if (g_record_issued) g_issued.push_back({catalogue, number, text});
}

int64_t key_of(int catalogue, uint32_t number) { return (static_cast<int64_t>(catalogue) << 32) | number; }

void parse_catalogues() {
    g_entries = new std::map<int64_t, Entry>();
    for (int c = 0; c < hm_catalogue_count; c++) {
        const HmCatalogueData &cat = hm_catalogue_data[c];
        int catalogue = std::strcmp(cat.name, "status") == 0 ? -1 : std::atoi(cat.name);
        const char *p = cat.text;
        while (*p) {
            const char *end = std::strchr(p, '\n');
            if (!end) end = p + std::strlen(p);
            if (*p != '#' && end > p) {
                char *after = nullptr;
                unsigned long number = std::strtoul(p, &after, 0);
                if (after != p) {
                    VT_ASSERT(number <= 0xFFFFFFFFul);   // the key keeps 32 bits of number
                    const char *t = after;
                    while (t < end && (*t == ' ' || *t == '\t')) t++;
                    (*g_entries)[key_of(catalogue, static_cast<uint32_t>(number))] = {t, static_cast<int>(end - t)};
                }
            }
            p = *end ? end + 1 : end;
        }
    }
}

const Entry *find(int catalogue, uint32_t number) {
    std::call_once(g_once, parse_catalogues);
    auto it = g_entries->find(key_of(catalogue, number));
    return it == g_entries->end() ? nullptr : &it->second;
}

// The formatted text of an entry with the caller's arguments.
std::string entry_vformat(int catalogue, int number, va_list ap) {
    const Entry *e = find(catalogue, static_cast<uint32_t>(number));
    if (!e) return std::string();
    std::u16string f = hm_widen(e->text, static_cast<size_t>(e->length));
    return hm_narrow(hm_vformat16(f.data(), f.size(), ap, false));
}

int hm_message_at(int catalogue, int number, int line, int column, va_list ap) {
    std::string text = find(catalogue, static_cast<uint32_t>(number))
                           ? entry_vformat(catalogue, number, ap)
                           : hm_format("Message %d/%d has no text in this build.", catalogue, number);
    // The place goes after the severity marker, where the language's own errors show it.
    if (line > 0) {
        const size_t at = text.size() >= 3 && text[0] == '%' && text[2] == 'z' ? 3 : 0;
        text.insert(at, hm_format("Line %d, column %d: ", line, column));
    }
    record_issued(catalogue, number, text);
    // An error names its catalogue and number, so that a user can tell one failure from
    // another of similar words, as the language's own errors do.
    if (text.size() >= 3 && text.compare(0, 3, "%1z") == 0) text += hm_format(" (%d/%d)", catalogue, number);
    hm_log_text(text);
    return 0;
}

int hm_message(int catalogue, int number, va_list ap) { return hm_message_at(catalogue, number, 0, 0, ap); }

int hm_message_text(char *buffer, int size, int catalogue, int number) {
    if (!buffer || size <= 0) return 0;
    std::string t = hm_entry_or_number(catalogue, number);
    int n = static_cast<int>(t.size()) < size ? static_cast<int>(t.size()) : size;
    std::memcpy(buffer, t.data(), static_cast<size_t>(n));
    return n;
}

int hm_message_lookup(int catalogue, int number, const char **text, int *length) {
    const Entry *e = find(catalogue, static_cast<uint32_t>(number));
    if (!e) return 1;
    if (text) *text = e->text;
    if (length) *length = e->length;
    return 0;
}

int hm_format_service(char *buffer, int size, const char *fmt, va_list ap) {
    std::string s = hm_vformat(fmt, ap);
    if (buffer && size > 0) {
        size_t n = s.size() < static_cast<size_t>(size - 1) ? s.size() : static_cast<size_t>(size - 1);
        std::memcpy(buffer, s.data(), n);
        buffer[n] = 0;
    }
    return static_cast<int>(s.size());
}

int hm_log_printf(const char *fmt, va_list ap) {
    hm_log_text(hm_vformat(fmt, ap));
    return 0;
}

int hm_report_status(void *, int status) {
    hm_log_text(hm_status_text(static_cast<uint32_t>(status)));
    return 0;
}

int hm_make_indexed_name(char *out, const char *prefix, int number) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%.7s%d", prefix ? prefix : "", number);
    if (n > 8) n = 8;
    std::memset(out, ' ', 8);
    std::memcpy(out, text, static_cast<size_t>(n));
    return n;
}

// The locale comparison keeps the module's position convention; this host's locale
// folds case through the root's upper-case table.
int64_t hm_compare_locale(const char *a, int64_t la, const char *b, int64_t lb, int64_t) {
    const uint8_t *up = host_root()->upcase;
    if (!a) la = 0;
    if (!b) lb = 0;
    int64_t m = la < lb ? la : lb;
    for (int64_t i = 0; i < m; i++) {
        int x = up[static_cast<uint8_t>(a[i])], y = up[static_cast<uint8_t>(b[i])];
        if (x != y) return x < y ? -(i + 1) : i + 1;
    }
    const char *rest = la > lb ? a : b;
    for (int64_t i = m; i < (la > lb ? la : lb); i++) {
        int x = up[static_cast<uint8_t>(rest[i])];
        if (x == ' ') continue;
        bool above = x > ' ';
        return la > lb ? (above ? i + 1 : -(i + 1)) : (above ? -(i + 1) : i + 1);
    }
    return 0;
}

}  // namespace

void hm_log_message(int catalogue, int number, ...) {
    va_list ap;
    va_start(ap, number);
    hm_message(catalogue, number, ap);
    va_end(ap);
}

bool hm_lookup(int catalogue, int number, const char **text, int *length) {
    return hm_message_lookup(catalogue, number, text, length) == 0;
}

std::string hm_entry_or_number(int catalogue, int number) {
    const Entry *e = find(catalogue, static_cast<uint32_t>(number));
    if (!e) return hm_format("%d/%d", catalogue, number);
    return std::string(e->text, static_cast<size_t>(e->length));
}

std::string hm_status_text(uint32_t status) {
    if (const Entry *e = find(-1, status)) return std::string(e->text, static_cast<size_t>(e->length));
    // Texts the catalogue does not hold: the family, then the word itself.
    return hm_format("%sThe host reported status 0x%08X (facility 0x%X, code 0x%X).",
                     (status & 0x80000000u) ? "%1z" : "%3z", status, (status >> 11) & 0x7FF, status & 0x7FF);
}

std::vector<HmIssued> hm_issued() {
    std::lock_guard<std::mutex> lock(g_issued_lock);
    return g_issued;
}

void hm_record_issued(bool record) {
    std::lock_guard<std::mutex> lock(g_issued_lock);
    g_record_issued = record;
}

void hm_issued_clear() {
    std::lock_guard<std::mutex> lock(g_issued_lock);
    g_issued.clear();
}

int hm_log_kind_of(int message_kind) {
    return message_kind == kMsgError     ? kLogError
           : message_kind == kMsgWarning ? kLogWarning
           : message_kind == kMsgNote    ? kLogNote
                                         : kLogPlain;
}

void hm_log_text(const std::string &text) {
    // The severity markers %1z, %2z and %3z are the log kinds error, warning and note.
    static_assert(kLogError == 1 && kLogWarning == 2 && kLogNote == 3);
    int kind = kLogPlain;
    size_t at = 0;
    if (text.size() >= 3 && text[0] == '%' && text[2] == 'z' && text[1] >= '1' && text[1] <= '3') {
        kind = text[1] - '0';
        at = 3;
    }
    // Every line of the text is its own log line; later lines carry no prefix of their own.
    bool first = true;
    while (true) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        host_log_line(first ? kind : kLogPlain, line.c_str());
        first = false;
        if (end == std::string::npos) break;
        at = end + 1;
        if (at >= text.size()) break;
    }
}

// Registration lives here so that the services stay file-local.
void hm_register_catalogue_services() {
    HOST_REGISTER(host_message, hm_message);
    HOST_REGISTER(host_message_at, hm_message_at);
    HOST_REGISTER(host_message_text, hm_message_text);
    HOST_REGISTER(host_message_lookup, hm_message_lookup);
    HOST_REGISTER(host_format, hm_format_service);
    HOST_REGISTER(host_log_printf, hm_log_printf);
    HOST_REGISTER(host_report_status, hm_report_status);
    HOST_REGISTER(host_make_indexed_name, hm_make_indexed_name);
    HOST_REGISTER(host_compare_locale, hm_compare_locale);
}
