// The listing renderer: tables with centred titles, column headers, a rule of the
// FORMCHAR character and the rows; factoids as label and value pairs; notes as text.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/output/host_output.h"
#include "module/invariant.h"
#include "module/output_methods.h"

namespace {

char rule_char() {
    const char *f = host_option_get("FORMCHAR");
    return f && f[0] && f[1] ? f[1] : '-';
}

int line_size() {
    int ls = ho_print_state_record()->line_size;
    return ls > 0 ? ls : 80;
}

std::string centred(const std::string &text, int width) {
    int pad = width > static_cast<int>(text.size()) ? (width - static_cast<int>(text.size())) / 2 : 0;
    return std::string(static_cast<size_t>(pad), ' ') + text;
}

void emit_trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    ho_listing_emit(line);
}

bool numeric(int kind) { return kind == kAttrInt || kind == kAttrInt4 || kind == kAttrDouble; }

// A text cell shows at most this many characters: a longer one (hundreds of parameter
// names, the observation numbers of a large subject) is cut and ends with a mark, so
// that one wide column cannot stretch every line of its table. The rows keep the text.
constexpr size_t kTextShownMax = 256;
constexpr char kCutMark[] = "...";

std::string shown_text(std::string text) {
    if (text.size() <= kTextShownMax) return text;
    size_t end = text.find_last_not_of(' ');
    text.resize(end == std::string::npos ? 0 : end + 1);
    if (text.size() <= kTextShownMax) return text;
    text.resize(kTextShownMax - (sizeof kCutMark - 1));
    return text + kCutMark;
}

std::string cell_text(const HoCell &cell, int kind, int width, int code) {
    std::string v = ho_format_cell(cell, width, code);
    return numeric(kind) ? v : shown_text(std::move(v));
}

// Every row not yet on the listing, the kept ones first, until fn returns false; false
// when pending rows could not be read back.
bool for_each_unshown(const HoTable &t, const std::function<bool(const std::vector<HoCell> &)> &fn) {
    VT_ASSERT(t.rows_shown <= t.rows.size());
    for (size_t i = t.rows_shown; i < t.rows.size(); i++)
        if (!fn(t.rows[i])) return true;
    return !t.pending || ho_rows_visit(*t.pending, fn);
}

size_t unshown_count(const HoTable &t) {
    return t.rows.size() - t.rows_shown + (t.pending ? ho_rows_count(*t.pending) : 0);
}

// A signal that asks the step to stop while a table's rows are printed ends the table
// there: the rows of a starting grid of a million points print for seconds, which the
// user asked not to wait for. A table printed after the signal (the estimates of the last
// iterate) is short and prints whole. Looked for every kCutRows rows.
constexpr size_t kCutRows = 1024;
struct RowCut {
    bool armed = host_step_interrupt_signal() == 0;
    size_t rows = 0;   // rows passed so far
    int signal = 0;    // the signal that cut the table (0: none)
    bool next() {
        if (armed && rows % kCutRows == 0 && (signal = host_step_interrupt_signal()) != 0) return false;
        rows++;
        return true;
    }
};

// A table's titles head it on the listing; the label, which names the table among the
// step's output, heads only a table without a title (it mostly says the title again).
void render_title(const HoTable &t) {
    emit_trimmed("");
    if (t.titles.empty()) emit_trimmed(centred(t.label.empty() ? t.name : t.label, line_size()));
    for (const std::string &s : t.titles) emit_trimmed(centred(s, line_size()));
    emit_trimmed("");
}

void render_factoid(const HoTable &t) {
    render_title(t);
    size_t lw = 0;
    for (const HoFactoidItem &it : t.items) lw = std::max(lw, it.label.size());
    std::string line;
    for (const HoFactoidItem &it : t.items) {
        std::string cell = it.label + std::string(lw - it.label.size() + 2, ' ') +
                           ho_format_cell(it.value, it.width > 0 ? it.width : kNumberWidthDefault, it.format);
        if (it.place != 2 && !line.empty()) {
            emit_trimmed(line);
            line.clear();
        }
        line += line.empty() ? cell : "    " + cell;
    }
    if (!line.empty()) emit_trimmed(line);
}

}  // namespace

bool ho_render_table(const HoTable &t) {
    if (t.kind == "factoid") {
        render_factoid(t);
        return true;
    }
    size_t n = t.columns.size();
    std::vector<int> width(n), code(n);
    std::vector<std::string> head(n);
    for (size_t j = 0; j < n; j++) {
        const HoColumn &c = t.columns[j];
        head[j] = !c.label.empty() ? c.label : !c.header.empty() ? c.header : c.name;
        code[j] = c.has_format ? c.format : kFormatBestFit;
        int w = c.width > 0 ? c.width : c.kind == kAttrDouble ? kNumberWidthDefault : 0;
        if (!numeric(c.kind)) w = std::min(w, static_cast<int>(kTextShownMax));
        width[j] = w;
    }
    // A column of doubles keeps its width; any other widens to its longest value. The rows
    // are read twice, to measure and to print, so that pending rows need not be held.
    RowCut measured;
    bool readable = for_each_unshown(t, [&](const std::vector<HoCell> &row) {
        if (!measured.next()) return false;
        VT_ASSERT(row.size() == n);   // the renderer reads one cell per column
        for (size_t j = 0; j < n; j++) {
            if (t.columns[j].kind == kAttrDouble) continue;
            width[j] = std::max(width[j], static_cast<int>(cell_text(row[j], t.columns[j].kind, 1, code[j]).size()));
        }
        return true;
    });
    for (size_t j = 0; j < n; j++) width[j] = std::max(width[j], static_cast<int>(head[j].size()));
    // A whole matrix's row names lead its rows, under a blank header.
    size_t label_width = 0;
    for (const std::string &l : t.row_labels) label_width = std::max(label_width, shown_text(l).size());
    const std::string label_gap = label_width ? "  " : "";
    auto row_label = [&](size_t i) {
        std::string l = i < t.row_labels.size() ? shown_text(t.row_labels[i]) : "";
        return l + std::string(label_width - l.size(), ' ') + label_gap;
    };
    int total = static_cast<int>(label_width + label_gap.size());
    for (size_t j = 0; j < n; j++) total += width[j] + (j ? 2 : 0);
    std::string indent(static_cast<size_t>(line_size() > total ? (line_size() - total) / 2 : 0), ' ');
    render_title(t);
    std::string line = indent + std::string(label_width, ' ') + label_gap;
    for (size_t j = 0; j < n; j++) {
        std::string h = head[j];
        std::string pad(static_cast<size_t>(width[j]) - h.size(), ' ');
        line += (j ? "  " : "") + (numeric(t.columns[j].kind) ? pad + h : h + pad);
    }
    emit_trimmed(line);
    emit_trimmed(indent + std::string(static_cast<size_t>(total), rule_char()));
    size_t row_index = t.rows_shown;
    RowCut printed;
    printed.armed = measured.armed;
    readable = for_each_unshown(t, [&](const std::vector<HoCell> &row) {
        if (!printed.next()) return false;
        line = indent;
        if (label_width) line += row_label(row_index);
        ++row_index;
        for (size_t j = 0; j < n; j++) {
            std::string v = cell_text(row[j], t.columns[j].kind, width[j], code[j]);
            if (static_cast<int>(v.size()) < width[j]) {
                std::string pad(static_cast<size_t>(width[j]) - v.size(), ' ');
                v = numeric(t.columns[j].kind) ? pad + v : v + pad;
            }
            line += (j ? "  " : "") + v;
        }
        emit_trimmed(line);
        return true;
    }) && readable;
    if (const int sig = printed.signal ? printed.signal : measured.signal) {
        const size_t shown = printed.rows, rows = unshown_count(t);
        const std::string &what = t.label.empty() ? t.name : t.label;
        ho_render_note("The table stopped after row " + std::to_string(shown) + " of " + std::to_string(rows) +
                       " because the run was interrupted by " + host_signal_name(sig) + ".", 'l');
        host_logf(kLogWarning, "The listing of the table %s stopped after row %zu of %zu because the run was "
                  "interrupted by %s.", what.c_str(), shown, rows, host_signal_name(sig));
    }
    return readable;
}

void ho_render_note(const std::string &text, char align) {
    if (align == kOutAlignRuled) {
        // A blank line, then the text centred between rules that fill the line.
        const int width = line_size(), len = static_cast<int>(text.size()) + 2;
        const int left = width > len ? (width - len) / 2 : 1;
        const int right = width > len ? width - len - left : 1;
        const char r = rule_char();
        emit_trimmed("");
        emit_trimmed(std::string(static_cast<size_t>(left), r) + " " + text + " " +
                     std::string(static_cast<size_t>(right), r));
        return;
    }
    size_t at = 0;
    while (true) {
        size_t end = text.find('\n', at);
        std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        emit_trimmed(align == 'c' ? centred(piece, line_size()) : piece);
        if (end == std::string::npos) break;
        at = end + 1;
    }
}
