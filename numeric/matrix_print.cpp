// Matrix print: layout from the line size and the data, decimals per matrix or per
// column, blocks of columns with headers, row groups and page breaks, all through
// the host's print-line services. Number fields never run past the line buffer.
#include "numeric/matrix_print.h"

#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"

namespace {

constexpr uint32_t kMemPrint = kMemGrammar;   // 8196: work arrays of the print engines

PrintState *print_state() { return host_print_state(nullptr, nullptr); }

// Tests for an exponent field of all ones, which infinities and NaNs share, the missing value
// included. Working on the bits avoids comparisons, which a NaN would fail.
bool special_value(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

// A NaN comes back unchanged, so the scans for the largest value screen with special_value first.
double magnitude(double v) { return v < 0 ? -v : v; }

// The lower bound is tested first and wins if the bounds cross.
int clip(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

int buffer_capacity(const PrintState *ps) { return ps->capacity > 0 ? ps->capacity : ps->line_size; }

// Needs rec->layout_link to be set. Settings come from the resolved copy, but the label callback
// gets rec itself and finds the same copy through the link. A column label width of 0 suppresses
// the whole header, corner text included.
void print_header(MatrixPrint *rec) {
    MatrixLayout *lay = rec->layout_link;
    const MatrixPrint &m = lay->resolved;
    if (m.column_label_width == 0) return;
    PrintState *ps = print_state();
    host_end_line(nullptr);
    ps->line_kind = m.flag_h ? 'h' : 'd';
    if (m.corner) host_put_text(nullptr, m.corner, -1, 0);
    // Labels start right after the row label column, however long the corner text was.
    ps->column = lay->label_column;
    for (int j = lay->c0; j < lay->c1; j++) m.column_label_fn(rec, j, lay->column_width);
    if (m.flag_u) {
        // The length of the rule is the column the labels reached, read before the line is ended.
        // The rule's own line is left open; the host_end_line that starts each row in print_rows
        // closes it.
        int k = ps->column;
        host_end_line(nullptr);
        host_put_repeated(nullptr, &lay->rule, 1, k, 1);
    } else {
        host_end_line(nullptr);
    }
}

// Repeats the title and the header of the current block, whose c0 and c1 are still in the layout.
// The title function is called even for a null title; the default one returns at once on it.
void page_break(MatrixPrint *rec) {
    host_new_page(nullptr, nullptr);
    rec->layout_link->resolved.title_fn(rec->layout_link->resolved.title);
    print_header(rec);
}

}  // namespace

// Default element accessor. Inside the engine ld comes from the resolved copy, because rec->ld may
// be 0 there, meaning that the default is wanted. Shape 0, left by empty options, reads as
// row-major: with ld 5, element (2, 3) is v[13], while shape 'c' takes v[17]. Shape 'd' stores
// just the diagonal, and the triangular shapes give 0 outside their triangle.
double zpmval(MatrixPrint *rec, int i, int j) {
    const double *v = rec->values;
    int ld = rec->layout_link ? rec->layout_link->resolved.ld : rec->ld;
    switch (rec->shape) {
        case 0: case 'r': return v[static_cast<int64_t>(i) * ld + j];
        case 'c': return v[i + static_cast<int64_t>(j) * ld];
        case 'd': return i == j ? v[i] : 0;
        case 'l': case 't': return j <= i ? v[num_packed_sym_index(i, j)] : 0;
        case 's': return v[num_packed_sym_index(i, j)];
        case 'u': return j >= i ? v[num_packed_sym_index(i, j)] : 0;
        default:
            host_internal_error("zpmval: invalid shape=%c", rec->shape);
            return 0;
    }
}

// Callable only while layout_link is set. The stride steps over the declared label size, while the
// width may have been cut to the longest label present.
void mod_print_row_label(MatrixPrint *rec, int i, int width) {
    const MatrixPrint &m = rec->layout_link->resolved;
    if (m.row_labels) host_put_text(nullptr, m.row_labels + static_cast<int64_t>(i) * m.row_label_stride, m.row_label_width, 0);
    else if (width != 0) host_put_text(nullptr, " ", 1, 1 - width);
}

void mod_print_column_label(MatrixPrint *rec, int j, int width) {
    const MatrixPrint &m = rec->layout_link->resolved;
    if (m.column_labels) {
        const char *label = m.column_labels + static_cast<int64_t>(j) * m.column_label_stride;
        // Each label is measured on its own, and its shortfall against the column width is passed
        // on: 5 characters in a column of 14 give -9.
        int n = static_cast<int>(num_text_length(label, static_cast<uint64_t>(m.column_label_width)));
        host_put_text(nullptr, label, n, n - width);
    } else if (width != 0) {
        host_put_text(nullptr, " ", 1, 1 - width);
    }
}

// Does nothing outside a running print, since the engine clears layout_link before it returns.
void mod_print_header(MatrixPrint *rec) {
    if (rec->layout_link) print_header(rec);
}

// With centring on and a line of 80, a width of 60 starts at (80 - 60) / 2 + 1 = 11. Text wider
// than the line starts at column 1.
int mod_center_column(int width) {
    PrintState *ps = print_state();
    if (ps->centre && width <= ps->line_size) return (ps->line_size - width) / 2 + 1;
    return 1;
}

// Writes a p-value into width characters of buffer, replacing values below the smallest one the
// decimals can show by '<' and that bound. A width below 1 means 6; widths of 1 and 2 have no room
// for a decimal and get asterisks and the result 1.
int mod_format_pvalue(double value, int width, int decimals, char *buffer) {
    if (width < 1) width = 6;
    if (width <= 2) {
        std::memcpy(buffer, "**", static_cast<size_t>(width));
        return 1;
    }
    if (width > 32) {
        // The number is formatted in the first 32 characters; the rest of the wider field must
        // already be blank.
        std::memset(buffer, ' ', static_cast<size_t>(width));
        width = 32;
    }
    // At most width - 2 decimals, which keeps the index of the '<' below from going negative. Zero
    // or negative decimals ask for that maximum.
    int d = decimals > 0 ? mod_min_int(decimals, width - 2) : width - 2;
    NumberFormat nf;
    std::memset(&nf, 0, sizeof nf);
    nf.width = width;
    nf.code = d;
    nf.value = &value;
    nf.size = 8;
    nf.out = buffer;
    nf.out_width = width;
    // Comes before the clamp at zero, which would turn minus infinity into an ordinary 0.
    if (special_value(value)) return host_format_special(&nf);
    // nf.value points at this parameter, so the clamped value is the one formatted.
    if (value < 0) value = 0;
    double bound = 1 / num_pow(10, d);
    if (value < bound) {
        host_format_fixed(bound, width, d, buffer);
        // With width 6 and 4 decimals the bound is 0.0001 and the index is 0, so the '<' takes the
        // first character of the field.
        buffer[width - d - 2] = '<';
        return 0;
    }
    nf.env = mod_root->task->output_env;
    return host_format_number(&nf);
}

// Splits text into pieces and keeps their offsets and lengths, not the characters, in one cache
// per session, allocated on first use. Returns the number of pieces plus one, 0 for a null text
// and -1 when the allocation fails.
int mod_split_text_cache(uint32_t flags, const char *text) {
    ProcSession *session = mod_proc_session();
    auto *cache = static_cast<SplitCache *>(session->split_cache);
    if (!cache) {
        cache = static_cast<SplitCache *>(mod_alloc(mod_root->memory, sizeof(SplitCache), kMemSubjects));
        if (!cache) return -1;
        session->split_cache = cache;
    }
    // Reset before the null test, so a null text also empties the cache and a later print does not
    // use old pieces.
    cache->count = 0;
    if (!text) return 0;
    int status = 0, start = 0, length = 0, r;
    int64_t state = 0;
    do {
        // The piece from the call that returns a negative result is stored too, so a non-null text
        // yields at least one piece. The loop also stops at kSplitPieces, dropping what is left of
        // the text.
        r = host_next_substring(flags, text, -1, 0, &status, &start, &length, &state);
        cache->start[cache->count] = static_cast<int16_t>(clip(start, 0, 32767));
        cache->length[cache->count] = static_cast<int16_t>(clip(length, 0, 32767));
        cache->count++;
    } while (r >= 0 && cache->count < kSplitPieces);
    return cache->count + 1;
}

// The text must be the one last given to mod_split_text_cache, because the cached offsets are
// applied to it unchecked.
void mod_print_split_cache(const char *text) {
    auto *cache = static_cast<SplitCache *>(mod_proc_session()->split_cache);
    if (!text || !cache || cache->count == 0) return;
    VT_ASSERT(cache->count <= kSplitPieces);
    PrintState *ps = print_state();
    // The pieces need one line more than their count to stay on this page: three pieces go to a
    // new page when three lines are left.
    if (ps->lines_left > cache->count) host_end_line(nullptr);
    else host_new_page(nullptr, nullptr);
    // mod_center_column counts from the start of the full line, so the start column is set to 1
    // while the pieces print and restored afterwards.
    int saved = ps->start_column;
    ps->start_column = 1;
    for (int k = 0; k < cache->count; k++) {
        host_put_text(nullptr, text + cache->start[k], cache->length[k], mod_center_column(cache->length[k]));
        host_end_line(nullptr);
    }
    ps->start_column = saved;
}

int mod_print_split_centered(const char *text) {
    int n = mod_split_text_cache(kHostTextFlags, text);
    if (n > 0) mod_print_split_cache(text);
    return n;
}

// The order of text decides, not that of set: "hpc" searched for "qbecpf" gives 'p'. The unsigned
// cast keeps the result from being negative for characters above 127.
int mod_find_char_in_set(const char *text, int length, const char *set, int set_length, int fallback) {
    if (!text || !set) return fallback;
    for (int i = 0; i < length; i++)
        if (std::memchr(set, text[i], static_cast<size_t>(set_length))) return static_cast<unsigned char>(text[i]);
    return fallback;
}

// The code is narrowed to char before comparing, so codes above 127 match whether char is signed
// or not.
int mod_char_index(const char *text, int length, int character) {
    if (!text) return -1;
    for (int i = 0; i < length; i++)
        if (text[i] == static_cast<char>(character)) return i;
    return -1;
}

// Returns the longest length num_text_length finds among the labels. If all measure 0 the result
// is 0, which makes the engine drop that label column or header.
int mod_max_trimmed_width(const char *first, int width, int stride, int count) {
    if (!first || width == 0) return width;
    int best = 0;
    for (int k = 0; k < count; k++) {
        int n = static_cast<int>(num_text_length(first + static_cast<int64_t>(k) * stride, static_cast<uint64_t>(width)));
        if (n > best) best = n;
    }
    return best;
}

// The rows of one block of columns (lay.c0 to lay.c1): each row's label, its fields formatted
// by the matrix's or the column's decimals code (small values by small_code), its right label,
// and the page breaks between row groups.
static void print_rows(MatrixPrint *rec, const MatrixLayout &lay, int cap, const int *column_codes, int code,
                       const double *thresholds, double threshold, bool small, int small_code) {
    PrintState *ps = print_state();
    const MatrixPrint &m = lay.resolved;
    const int rows = m.rows, L = lay.label_column, w = lay.column_width, f = lay.field, p = lay.pad;
    const int r = lay.right, g = lay.gap, e = lay.extra, c0 = lay.c0, c1 = lay.c1;
    for (int i = 0; i < rows; i++) {
        host_end_line(nullptr);
        ps->line_kind = 'd';
        m.row_label_fn(rec, i, L);
        if (!m.cell) {
            for (int j = c0; j < c1; j++) {
                // Fields are written straight into the line buffer. With L = 8, w = 14, f = 12 and
                // p = 2 they start at 11 and 25, and the second ends at 36, which is L + 2 * w,
                // the column set after the loop.
                int at = L + p + 1 + (j - c0) * w;
                if (at + f - 1 > cap) break;   // the field would run past the line buffer
                double v = m.element(rec, i, j);
                char *field = ps->line + at;
                if (m.layout == 'p') {
                    // Width 6 matches the field the engine sets for layout 'p'.
                    mod_format_pvalue(v, 6, 4, field);
                    continue;
                }
                int c = column_codes ? column_codes[j] : code;
                double t = thresholds ? thresholds[j] : threshold;
                // Zero and special values keep the normal code; the strict comparisons mean that a
                // threshold of 0 selects nothing.
                if (small && !special_value(v) && v != 0 && v < t && v > -t) c = small_code;
                NumberFormat nf;
                std::memset(&nf, 0, sizeof nf);
                nf.width = f;
                nf.code = c;
                nf.value = &v;
                nf.size = 8;
                nf.out = field;
                nf.out_width = f;
                host_format_number(&nf);
            }
            // The fields bypassed the host's print calls, so the column is moved past them by hand
            // before right labels are put.
            ps->column = mod_min_int(L + (c1 - c0) * w, cap);
        } else {
            ps->column = L;
            for (int j = c0; j < c1; j++) {
                // Only the blanks before the field are added here; the callback gets the field
                // width and has to account for what it prints.
                ps->column += p;
                m.cell(rec, i, j, f);
            }
        }
        // r is nonzero only when right_labels is set. The gap includes the extra spacing, as
        // between columns.
        if (r != 0) host_put_text(nullptr, m.right_labels + static_cast<int64_t>(i) * m.right_label_stride, r, -(g + e));
        // After the last row there is neither a group separator nor a page break.
        if (i + 1 >= rows) continue;
        if (m.group > 0 && (i + 1) % m.group == 0) {
            // Size of the next group, which is kept whole if it fits: with 12 rows in groups of 5
            // it is 5 after the fifth row and 2 after the tenth. It needs more than k + 1 lines
            // left; otherwise a new page starts.
            int k = mod_min_int(rows - (i + 1), m.group);
            if (k + 1 >= ps->lines_left) page_break(rec);
            else host_end_line(nullptr);
        } else if (1 >= ps->lines_left) {
            page_break(rec);
        }
    }
}

// Resolves defaults in a local copy of the record, fits the columns to the line, chooses decimals
// and prints block after block. The caller's settings stay untouched; only centre_column,
// total_width and the temporary layout_link are written to rec. An empty matrix returns 0 with
// nothing printed and those fields unset.
int mod_matrix_print_engine(MatrixPrint *rec) {
    PrintState *ps = print_state();
    if (rec->rows < 1 || rec->columns < 1) return 0;
    MatrixLayout lay;
    std::memset(&lay, 0, sizeof lay);
    MatrixPrint &m = lay.resolved;
    m = *rec;
    const int rows = m.rows, cols = m.columns;

    // Layout defaults and the measured label widths.
    if (m.ld == 0) m.ld = m.shape == 'c' ? rows : cols;
    if (!m.element) m.element = &zpmval;
    // Must be set before the first element call, since zpmval and the label functions read the
    // resolved values through it.
    rec->layout_link = &lay;
    int rlw = m.row_label_width ? m.row_label_width : 8;
    // Fixed from the declared width before the labels are measured; a stride taken from the
    // shortened width would read the wrong characters.
    if (m.row_label_stride == 0) m.row_label_stride = rlw;
    // Labels from a caller's function cannot be measured and keep the declared width. The default
    // function is filled in only afterwards, because this test asks whether the caller supplied
    // one.
    if (m.row_label_fn) m.row_label_width = rlw;
    else m.row_label_width = m.row_labels ? mod_max_trimmed_width(m.row_labels, rlw, m.row_label_stride, rows) : 0;
    if (!m.row_label_fn) m.row_label_fn = &mod_print_row_label;
    int clw = m.column_label_width ? m.column_label_width : 8;
    if (m.column_label_stride == 0) m.column_label_stride = clw;
    if (m.column_label_fn) m.column_label_width = clw;
    else
        m.column_label_width =
            m.column_labels ? mod_max_trimmed_width(m.column_labels, clw, m.column_label_stride, cols) : 0;
    if (!m.column_label_fn) m.column_label_fn = &mod_print_column_label;
    int rrw = m.right_label_width ? m.right_label_width : 40;
    if (m.right_label_stride == 0) m.right_label_stride = rrw;
    m.right_label_width = m.right_labels ? mod_max_trimmed_width(m.right_labels, rrw, m.right_label_stride, rows) : 0;
    if (!m.title_fn) {
        m.title_fn = &mod_print_split_cache;
        // The pieces stay in the session's single split cache until the last page break, so
        // callbacks must not split other text meanwhile. With a caller's title function,
        // title_lines is taken as given.
        m.title_lines = mod_split_text_cache(kHostTextFlags, m.title);
    }
    int status = 0;
    const char *formchar = host_option_text("FORMCHAR", &status);
    lay.rule = formchar && formchar[0] && formchar[1] ? formchar[1] : '-';

    // Widths: label column, gap, field, column, right labels, columns per block.
    const int cw = m.column_label_width;
    // Without row labels there is no label column, even if a corner text is given; otherwise a
    // long corner widens it.
    int L = m.row_label_width == 0 ? 0 : mod_max_int(m.row_label_width, mod_strlen_safe(m.corner));
    // Zero asks for the default gap of 2 and a negative value for none; extra_limit below follows
    // the same convention with 4.
    int g = m.gap == 0 ? 2 : m.gap < 0 ? 0 : m.gap;
    int A = ps->line_size - L;
    bool automatic = m.width == 0;
    // Automatic width for 10 columns, a line of 80 and L = 8: 72 / 10 - 2 = 5, raised to the
    // minimum of 8. A given width counts by its absolute value, up to 32.
    int f = automatic ? clip(A / cols - g, 8, 12) : mod_min_int(m.width < 0 ? -m.width : m.width, 32);
    int w = mod_max_int(f, cw) + g;
    // Right labels get only what remains after one full column and their gap.
    int r = m.right_label_width < 0 ? 0 : mod_min_int(m.right_label_width, A - w - g);
    if (r < 0) r = 0;              // no room left for labels behind the rows
    if (r != 0) A -= g + r;
    int n = clip(A / w, 1, cols);
    if (n < cols) {
        // Evens out the blocks: if 7 of 10 columns fit, two blocks of 5 are printed instead of 7
        // and 3.
        int blocks = (cols + n - 1) / n;
        n = (cols + blocks - 1) / blocks;
    }
    int S = A - n * w;
    if (automatic && S > 0) {
        // Balancing can free space, which widens automatic fields up to 12. In the example above S
        // = 72 - 5 * 10 = 22, so f becomes 12, w 14 and S 2.
        f = mod_min_int(S / n + f, 12);
        w = mod_max_int(f, cw) + g;
        S = A - n * w;
    }
    int limit = m.extra_limit == 0 ? 4 : m.extra_limit < 0 ? 0 : m.extra_limit;
    // What is still left is spread before the columns, and before the right labels too if there
    // are any, hence n + 1 shares.
    int e = S > 0 ? clip(S / (r != 0 ? n + 1 : n), 0, limit) : 0;
    w += e;
    // All blanks in front of a field: the gap, the extra spacing and any excess of the label width
    // over the field.
    int p = w - f;
    const int saved_start = ps->start_column;

    // Decimals: one code for the matrix or one per column, and the small-value thresholds.
    HostMemory *mem = mod_root->memory;
    int code = kFormatBestFit;
    int *codes = nullptr;
    double *thresholds = nullptr;
    double threshold = 0;
    bool small = m.flag_s != 0;
    if (!m.cell) {
        switch (m.layout) {
            case 'b': code = kFormatBestFit; break;
            case 'q': code = kFormatBestFitAlt; break;
            case 'e': code = kFormatE; break;
            case 'p':
                f = 6;
                // The column width was settled with the old field, so the padding takes up the
                // difference and the right edges stay under the labels.
                p = w - 6;
                small = false;
                break;
            case 'c':
                if (!m.decimals) {
                    // If this allocation fails, codes stays null and print_rows falls back to the
                    // single best-fit code.
                    codes = static_cast<int *>(mod_alloc(mem, sizeof(int) * static_cast<size_t>(cols), kMemPrint));
                    if (codes) {
                        for (int j = 0; j < cols; j++) {
                            double big = 0;
                            for (int i = 0; i < rows; i++) {
                                double v = m.element(rec, i, j);
                                // Infinities and missing values are left out, so they cannot set
                                // the scale for the other numbers.
                                if (!special_value(v) && magnitude(v) > big) big = magnitude(v);
                            }
                            codes[j] = host_pick_decimals(big, f);
                        }
                    }
                }
                break;
            default:
                if (m.decimals) {
                    code = m.decimals[0];
                } else {
                    double big = 0;
                    for (int i = 0; i < rows; i++)
                        for (int j = 0; j < cols; j++) {
                            double v = m.element(rec, i, j);
                            if (!special_value(v) && magnitude(v) > big) big = magnitude(v);
                        }
                    code = host_pick_decimals(big, f);
                }
                break;
        }
    } else {
        small = false;
    }
    const int *column_codes = m.layout == 'c' ? (m.decimals ? m.decimals : codes) : nullptr;
    int a = mod_min_int(f - 7, 8);
    // A field of 12 gives a = 5 and code -5; narrow fields stop at -1.
    int small_code = -mod_max_int(a, 1);
    // With a = 5 and 8 decimals the threshold is 10^-3, below which fixed decimals would show at
    // most five significant digits. Codes that are not a plain number of decimals give 0, which
    // turns the switch off for them.
    auto threshold_of = [&](int d) { return d >= 0 && d <= kFormatMaxDecimals ? num_pow(10, clip(a - d, -31, 31)) : 0.0; };
    if (small) {
        if (column_codes) {
            thresholds = static_cast<double *>(mod_alloc(mem, sizeof(double) * static_cast<size_t>(cols), kMemPrint));
            if (thresholds) {
                for (int j = 0; j < cols; j++) thresholds[j] = threshold_of(column_codes[j]);
            } else {
                // Without memory for the thresholds the print goes on with the normal codes.
                small = false;
            }
        } else {
            threshold = threshold_of(code);
        }
    }

    lay.label_column = L;
    lay.column_width = w;
    lay.field = f;
    lay.pad = p;
    lay.right = r;
    lay.gap = g;
    lay.extra = e;
    // Lines the rows of one block take, separators included: 12 rows in groups of 5 need 12 + 11 /
    // 5 = 14. With single_row only one row has to fit before printing starts.
    const int R = ps->single_row ? 1 : rows + (m.group > 0 ? (rows - 1) / m.group : 0);
    const int cap = buffer_capacity(ps);

    for (int c0 = 0; c0 < cols; c0 += n) {
        const int c1 = mod_min_int(c0 + n, cols);
        lay.c0 = c0;
        lay.c1 = c1;
        const bool first = c0 == 0;
        if (first) {
            int need = m.title ? m.title_lines + R + 3 : R + 2;
            if (need >= ps->lines_left) host_new_page(nullptr, nullptr);
            if (m.title) {
                host_end_line(nullptr);
                ps->line_kind = 'h';
                m.title_fn(m.title);
            }
        } else if (R + 4 < ps->lines_left) {
            // A later block that fits on the page follows the previous one without repeating the
            // title.
            host_line_control(2, 0, R + 2, R + 4);
        } else {
            host_new_page(nullptr, nullptr);
            if (m.title) {
                host_end_line(nullptr);
                ps->line_kind = 'h';
                m.title_fn(m.title);
            }
        }
        // With flag_a the later blocks keep the first block's start column, so a narrower last
        // block lines up with it; otherwise each block is centred by its own width.
        if (first || !m.flag_a) {
            int total = (c1 - c0) * w + L + (r != 0 ? r + g + e : 0);
            ps->start_column = mod_center_column(total);
            if (first) {
                rec->centre_column = ps->start_column;
                rec->total_width = total;
            }
        }
        print_header(rec);
        print_rows(rec, lay, cap, column_codes, code, thresholds, threshold, small, small_code);
    }
    // Rows end the line before them, not their own, so the last one is closed here.
    host_end_line(nullptr);
    if (codes) mod_free(mem, codes, static_cast<int64_t>(sizeof(int)) * cols);
    if (thresholds) mod_free(mem, thresholds, static_cast<int64_t>(sizeof(double)) * cols);
    ps->start_column = saved_start;
    // The layout is a local variable, so the link must not outlive this call.
    rec->layout_link = nullptr;
    return 0;
}

int mod_matrix_print(const double *values, int rows, int columns, int ld, const char *options, int width,
                     const int *decimals, const char *row_labels, int row_label_width, int row_label_stride,
                     const char *column_labels, int column_label_width, int column_label_stride, const char *corner,
                     const char *title, const char *right_labels, int right_label_width, int right_label_stride) {
    MatrixPrint rec;
    // Zero is the request for a default in most fields, so those without an argument here, such as
    // the callbacks, gap and extra_limit, get the engine's choice.
    std::memset(&rec, 0, sizeof rec);
    rec.rows = rows;
    rec.columns = columns;
    rec.values = values;
    rec.ld = ld;
    rec.width = width;
    rec.decimals = decimals;
    rec.row_labels = row_labels;
    rec.row_label_width = row_label_width;
    rec.row_label_stride = row_label_stride;
    rec.column_labels = column_labels;
    rec.column_label_width = column_label_width;
    rec.column_label_stride = column_label_stride;
    rec.corner = corner;
    rec.title = title;
    rec.right_labels = right_labels;
    rec.right_label_width = right_label_width;
    rec.right_label_stride = right_label_stride;
    mod_matrix_print_options(&rec, options);
    return mod_matrix_print_engine(&rec);
}

// The first character is the shape and only the rest is searched for the layout and flags. For
// example "rch" means row-major, decimals per column and flag_h, and in "sd" the 'd' puts each row
// in its own group. options must not be null; an empty string gives shape 0, layout 'f' and no
// flags.
void mod_matrix_print_options(MatrixPrint *rec, const char *options) {
    rec->shape = static_cast<unsigned char>(options[0]);
    const char *rest = options[0] ? options + 1 : options;
    int rest_length = mod_strlen_safe(rest);
    rec->layout = static_cast<char>(mod_find_char_in_set(rest, rest_length, "qbecpf", 6, 'f'));
    rec->flag_a = mod_char_index(rest, rest_length, 'a') >= 0;
    rec->flag_h = mod_char_index(rest, rest_length, 'h') >= 0;
    rec->flag_s = mod_char_index(rest, rest_length, 's') >= 0;
    rec->flag_u = mod_char_index(rest, rest_length, 'u') >= 0;
    if (mod_char_index(rest, rest_length, 'd') >= 0) rec->group = 1;
}
