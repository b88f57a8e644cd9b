// Line-mode printing: the print state with its line buffer, text at a position,
// repeated characters, end of line, new page and line control; formatted text to a
// destination, which in this host is the log.
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"

namespace {

constexpr int kLineCapacity = 1024;   // last usable column of the line buffer
PrintState g_state;
char g_line[kLineCapacity + 2];
int g_page_size = 60;

int option_int(const char *name, int fallback, int lo, int hi) {
    const char *v = host_option_get(name);
    if (!v) return fallback;
    int n = std::atoi(v);
    return n < lo || n > hi ? fallback : n;
}

void blank_line() {
    std::memset(g_line, ' ', sizeof g_line);
    g_line[kLineCapacity + 1] = 0;
    g_state.column = 0;
}

// Places n characters from column col on; what lies beyond the buffer is clipped.
void place(const char *text, int n, int col) {
    if (col < 1) col = 1;
    for (int k = 0; k < n; k++) {
        if (col + k > kLineCapacity) break;
        g_line[col + k] = text[k];
    }
    int last = col + n - 1;
    g_state.column = last > kLineCapacity ? kLineCapacity : last;
}

int column_for(int position) {
    if (position > 0) return position;
    return g_state.column + 1 - position;   // 0: right after the text; -k: k blanks first
}

PrintState *ho_print_state_service(void *, int64_t *area) {
    if (area) *area = 1;            // page 1 of the current output
    return &g_state;
}

int ho_put_text(void *, const char *text, int length, int position) {
    if (!text) return 1;
    int n = length < 0 ? static_cast<int>(std::strlen(text)) : length;
    place(text, n, column_for(position));
    return 0;
}

int ho_put_repeated(void *, const char *text, int length, int count, int position) {
    if (!text || length <= 0 || count < 0) return 1;
    int col = column_for(position);
    for (int i = 0; i < count; i++) place(text, length, col + i * length);
    if (count == 0) g_state.column = col - 1 > g_state.column ? col - 1 : g_state.column;
    return 0;
}

int ho_end_line(void *) {
    int last = g_state.column;
    while (last > 0 && g_line[last] == ' ') last--;
    int indent = g_state.start_column > 1 && last > 0 ? g_state.start_column - 1 : 0;
    std::string line(static_cast<size_t>(indent), ' ');
    line.append(g_line + 1, static_cast<size_t>(last));
    ho_listing_emit(line);
    blank_line();
    g_state.line_kind = 'd';
    return 0;
}

int ho_new_page(void *, const char *) {
    if (g_state.column > 0) ho_end_line(nullptr);
    ho_listing_new_page();
    return 0;
}

// Operation 2 keeps a block of `keep` lines together: a new page when fewer than `want`
// lines are left, otherwise one blank line before the block.
int ho_line_control(int op, int, int keep, int want) {
    if (op != 2) return 1;
    if (g_state.lines_left < (want > keep ? want : keep)) ho_new_page(nullptr, nullptr);
    else ho_end_line(nullptr);
    return 0;
}

int ho_print_text(void *, const char *fmt, va_list ap) {
    hm_log_text(hm_vformat(fmt, ap));
    return 0;
}

}  // namespace

PrintState *ho_print_state_record() { return &g_state; }

void ho_print_reset() {
    std::memset(&g_state, 0, sizeof g_state);
    g_state.line_size = option_int("LINESIZE", 80, 40, 256);
    g_page_size = option_int("PAGESIZE", 60, 15, 32767);
    g_state.centre = 1;
    g_state.lines_left = g_page_size;
    g_state.start_column = 1;
    g_state.capacity = kLineCapacity;
    g_state.line_kind = 'd';
    g_state.line = g_line;
    blank_line();
}

void ho_listing_emit(const std::string &line) {
    if (!g_state.line) ho_print_reset();
    host_listing_line(line.data(), line.size());
    if (--g_state.lines_left <= 0) g_state.lines_left = g_page_size;
}

// A page break on a text listing: one empty line, and a full page ahead.
void ho_listing_new_page() {
    if (!g_state.line) ho_print_reset();
    host_listing_line("", 0);
    g_state.lines_left = g_page_size;
}

void ho_register_number_services();

void ho_register_print_services() {
    ho_print_reset();
    ho_register_number_services();
    HOST_REGISTER(host_put_text, ho_put_text);
    HOST_REGISTER(host_put_repeated, ho_put_repeated);
    HOST_REGISTER(host_end_line, ho_end_line);
    HOST_REGISTER(host_new_page, ho_new_page);
    HOST_REGISTER(host_line_control, ho_line_control);
    HOST_REGISTER(host_print_text, ho_print_text);
    HOST_REGISTER(host_print_text_alt, ho_print_text);
    // The print state is a record of this room; the core's table line still types the
    // result as int, so the slot is set directly until that line is retyped.
    HOST_REGISTER(host_print_state, ho_print_state_service);
}
