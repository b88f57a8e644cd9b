// Data-set objects: names and paths, variables, BY groups, positions and cursors,
// read bindings, output layouts and rows, completion and release. Every data set is
// held in memory as columns; its CSV file is read when it is opened and written when
// it completes.
#include "host/data/data_internal.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Any NaN counts as missing. The first test recognises the all-ones top 16 bits directly, without
// relying on a floating-point comparison.
inline bool is_missing_or_nan(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return (b >> 48) == 0xFFFF || v != v;
}

inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

// Missing values sort below every number, among themselves by bit pattern; -0 == 0.
inline int compare_num(double x, double y) {
    bool mx = is_missing_or_nan(x), my = is_missing_or_nan(y);
    if (mx || my) {
        if (!my) return -1;
        if (!mx) return 1;
        // Two missing values compare as unsigned bit patterns. This gives them a fixed order,
        // which hd_sort_dataset needs because ordinary NaN comparisons are all false.
        uint64_t a = bits_of(x), b = bits_of(y);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    return x < y ? -1 : x > y ? 1 : 0;
}

// Blank-padded comparison of two character values of possibly different widths.
int compare_chr(const char *a, size_t la, const char *b, size_t lb) {
    size_t n = la < lb ? la : lb;
    int c = std::memcmp(a, b, n);
    if (c) return c < 0 ? -1 : 1;
    const char *rest = la > lb ? a + n : b + n;
    size_t rn = (la > lb ? la : lb) - n;
    for (size_t i = 0; i < rn; i++) {
        if (rest[i] != ' ') {
            // A tail byte below the blank, such as a tab, makes the longer value the lower one.
            // The sign is flipped when the tail belongs to b.
            int d = static_cast<unsigned char>(rest[i]) < ' ' ? -1 : 1;
            return la > lb ? d : -d;
        }
    }
    return 0;
}

// The type is taken from ca alone, so cb must have the same type. Callers either pass one column
// twice or check the types first. Rows are zero-based and not range-checked here; character widths
// may differ.
int compare_cell(const HdColumn *ca, int64_t ra, const HdColumn *cb, int64_t rb) {
    if (ca->desc.type == kVarNumeric)
        return compare_num(ca->num[static_cast<size_t>(ra)], cb->num[static_cast<size_t>(rb)]);
    size_t wa = static_cast<size_t>(ca->desc.length), wb = static_cast<size_t>(cb->desc.length);
    return compare_chr(ca->chr.data() + static_cast<size_t>(ra) * wa, wa,
                       cb->chr.data() + static_cast<size_t>(rb) * wb, wb);
}

// Variable numbers are 1-based while cols is 0-based, so callers subtract 1 after this check. A
// null data set has no valid variables.
bool valid_var(const HostDataSet *ds, int var) {
    return ds && var >= 1 && static_cast<size_t>(var) <= ds->cols.size();
}

// Group -1 means that no BY group has been started. The readable range is then the whole data set,
// so hd_ds_read_next works without a call to hd_ds_next_by_group. Computed group starts are kept,
// because they depend on the rows and the BY list and not on the position.
void reset_position(HostDataSet *ds) {
    ds->group = -1;
    ds->group_begin = 0;
    ds->group_end = ds->nrows;
    ds->pos = 0;
    ds->cur_row = -1;
    ds->head.obs_counter = 0;
    ds->head.flags &= ~kDsErrorOrEnd;
}

// Splits the data set into runs of equal BY values, checking their order.
int compute_groups(HostDataSet *ds) {
    // group_starts receives the first row of each run and finally nrows as an end mark, so n
    // groups take n + 1 entries. BY values 1, 1, 2 give {0, 2, 3}: rows 0-1 and row 2. An empty
    // data set gives {0}, which is no group at all.
    ds->group_starts.clear();
    if (ds->nrows > 0) ds->group_starts.push_back(0);
    for (int64_t r = 1; r < ds->nrows; r++) {
        // Adjacent rows are compared column by column, and the first difference decides. With no
        // BY columns cmp stays 0, so all rows fall into one group.
        int cmp = 0;
        int at = -1;
        for (int c : ds->by_cols) {
            const HdColumn *col = ds->cols[static_cast<size_t>(c)].get();
            cmp = compare_cell(col, r - 1, col, r);
            if (cmp) {
                at = c;
                break;
            }
        }
        if (!cmp) continue;
        // With notsorted set, a fall in value simply starts another run, so one value may form
        // several groups: 2, 1, 2 gives the starts {0, 1, 2, 3}.
        if (cmp > 0 && !ds->notsorted) {
            // The message counts observations from 1, so row r is shown as r + 1 and the row
            // before it as r.
            hd_report(kDataSeverityError, kMsgNotSorted,
                      "Data set %s is not sorted by the BY variables: observation %lld has a lower "
                      "value of %s than observation %lld. Sort the data or use NOTSORTED.",
                      ds->display.c_str(), static_cast<long long>(r + 1),
                      ds->cols[static_cast<size_t>(at)]->name.c_str(), static_cast<long long>(r));
            ds->group_starts.clear();
            ds->head.flags |= kDsErrorOrEnd;
            // Stops hd_ds_next_by_group from checking and reporting the same error again, until
            // the BY list or the notsorted setting changes.
            ds->by_failed = true;
            return hd_fail(kHdNotSorted);
        }
        ds->group_starts.push_back(r);
    }
    // The end mark lets a group's end be read as the start of the next one, with no special case
    // for the last group.
    ds->group_starts.push_back(ds->nrows);
    ds->groups_valid = true;
    return 0;
}

// Adds one cell to the end of the column. The numeric missing value is copied as bits so that its
// exact pattern is kept, since missing values are ordered by pattern.
void append_missing(HdColumn *c) {
    if (c->desc.type == kVarNumeric) {
        uint64_t m = kMissingBits;
        double v;
        std::memcpy(&v, &m, 8);
        c->num.push_back(v);
    } else {
        c->chr.resize(c->chr.size() + static_cast<size_t>(c->desc.length), ' ');
    }
}

// Copies a character value into a blank-padded slot.
inline void put_padded(char *dst, size_t dw, const char *src, size_t sw) {
    // A source wider than the slot is cut: "ABCDE" into 3 bytes leaves "ABC". No terminating null
    // is written.
    size_t n = sw < dw ? sw : dw;
    std::memcpy(dst, src, n);
    if (n < dw) std::memset(dst + n, ' ', dw - n);
}

// Declared early because the functions that create data sets install it as head.write before its
// definition appears.
int cursor_write(ObsCursor *cursor);

// Callers hold a pointer to the pub member, and these casts lead back to the enclosing record.
// They work only while pub is the first member of both structs.
HdReadBinding *binding_of(ReadBinding *b) { return reinterpret_cast<HdReadBinding *>(b); }
HdOutputRecord *record_of(OutputRecord *r) { return reinterpret_cast<HdOutputRecord *>(r); }

}  // namespace

// ---------------------------------------------------------------------------
// Variables.

int hd_find_column(const HostDataSet *ds, const char *name, size_t len) {
    while (len && name[len - 1] == ' ') len--;
    // Returns a 0-based index, or -1 if there is no match. Case is ignored and the first match
    // wins. Trailing blanks were dropped from the sought name, so a blank-padded name still
    // matches.
    for (size_t c = 0; c < ds->cols.size(); c++) {
        const std::string &n = ds->cols[c]->name;
        if (n.size() != len) continue;
        size_t i = 0;
        for (; i < len; i++)
            if (std::toupper(static_cast<unsigned char>(n[i])) !=
                std::toupper(static_cast<unsigned char>(name[i])))
                break;
        if (i == len) return static_cast<int>(c);
    }
    return -1;
}

// Returns the 0-based index of the new column. Duplicate names are not checked here;
// add_output_var does that before calling. The column starts without cells, so the caller must
// fill it to match nrows.
int hd_add_column(HostDataSet *ds, const char *name, size_t name_len, int type, int32_t length,
                  const char *label, size_t label_len) {
    auto col = std::make_unique<HdColumn>();
    col->name.assign(name, name_len);
    // Labels are kept to 256 bytes, as the descriptor's 16-bit length and the output
    // tables expect.
    if (label && label_len) col->label.assign(label, label_len > 256 ? 256 : label_len);
    col->desc.type = type;
    // A numeric column is 8 bytes wide whatever length was passed.
    col->desc.length = type == kVarNumeric ? 8 : length;
    // The descriptor points into the column's own strings. Columns are held through unique_ptr, so
    // these pointers stay valid when cols grows and moves its elements.
    col->desc.name = col->name.c_str();
    col->desc.name_len = static_cast<int16_t>(name_len);
    col->desc.label = col->label.c_str();
    col->desc.label_len = static_cast<int16_t>(col->label.size());
    ds->cols.push_back(std::move(col));
    return static_cast<int>(ds->cols.size()) - 1;
}

int hd_ds_var_count(HostDataSet *ds, int32_t *count) {
    if (!ds || !count) return hd_fail(kHdArgument);
    *count = static_cast<int32_t>(ds->cols.size());
    return 0;
}

// Hands out a pointer to the column's own descriptor, not a copy, so it is good only while the
// column exists. For a bad variable number *desc is set to null.
int hd_ds_var_info(HostDataSet *ds, int var_number, const VarDescriptor **desc) {
    if (!desc) return hd_fail(kHdArgument);
    if (!valid_var(ds, var_number)) {
        *desc = nullptr;
        return hd_fail(kHdArgument);
    }
    HdColumn *c = ds->cols[static_cast<size_t>(var_number - 1)].get();
    // The pointers are taken again on each call, since a change to either string may have moved
    // its text.
    c->desc.name = c->name.c_str();
    c->desc.label = c->label.c_str();
    *desc = &c->desc;
    return 0;
}

// A negative name_len means the name is null-terminated. A name that is not found returns 1
// without going through hd_fail and leaves *var_number untouched. The number returned is 1-based.
int hd_ds_find_var(HostDataSet *ds, const char *name, int name_len, int32_t *var_number, int) {
    if (!ds || !name || !var_number) return hd_fail(kHdArgument);
    size_t len = name_len < 0 ? std::strlen(name) : static_cast<size_t>(name_len);
    int c = hd_find_column(ds, name, len);
    if (c < 0) return 1;
    *var_number = c + 1;
    return 0;
}

void hd_vardesc_init(VarDescriptor *desc) {
    if (desc) std::memset(desc, 0, sizeof *desc);
}

// Nothing needs preparing, since hd_ds_read_next walks rows that are already in memory.
int hd_ds_prepare_read(HostDataSet *ds) { return ds ? 0 : hd_fail(kHdArgument); }

// The caller's buffer must fit the code asked for: 4 bytes for the numeric attributes, and up to
// 34 bytes for the two names.
int hd_ds_attribute(HostDataSet *ds, int code, void *out) {
    if (!ds || !out) return hd_fail(kHdArgument);
    int32_t v;
    switch (code) {
    case 2:
        // A row count that does not fit the 32-bit result is refused instead of being cut.
        if (ds->nrows > INT32_MAX) return hd_fail(kHdArgument);
        v = static_cast<int32_t>(ds->nrows);
        break;
    case 9: v = static_cast<int32_t>(sizeof ds->note); break;
    case 95: v = static_cast<int32_t>(ds->cols.size()); break;
    case 11:
    case 12: {
        // 16-bit length, then the name blank-padded to at least 8 characters and at most 32.
        // A data set opened by its path is named by its file name.
        std::string s = code == 11 ? ds->library : ds->member;
        if (code == 12 && s.empty()) s = fs::path(ds->path).filename().string();
        if (s.size() > 32) s.resize(32);
        uint16_t n = static_cast<uint16_t>(s.size());
        char *p = static_cast<char *>(out);
        std::memcpy(p, &n, 2);
        // The length prefix gives the real length, not the padded one. "CARS" is stored as length
        // 4 followed by 8 characters, 10 bytes in all.
        size_t w = s.size() < 8 ? 8 : s.size();
        put_padded(p + 2, w, s.data(), s.size());
        return 0;
    }
    default: return hd_fail(kHdArgument);
    }
    std::memcpy(out, &v, sizeof v);
    return 0;
}

// ---------------------------------------------------------------------------
// Names, opening and creating.

namespace {

// Turns a name into library, member, display name and file path. With sanitise set, the name is
// rewritten until it is valid; otherwise an invalid name is reported and refused. The fields of ds
// are filled after the checks have passed, so a refused name leaves them alone.
int resolve_member(const char *name, size_t len, bool sanitise, HostDataSet *ds, bool output) {
    while (len && name[len - 1] == ' ') len--;
    while (len && *name == ' ') name++, len--;
    std::string lib = "WORK", member;
    const char *dot = static_cast<const char *>(std::memchr(name, '.', len));
    // The first dot separates the library. "mylib.cars" gives MYLIB and cars, and a second dot
    // stays in the member for the name check to judge. When sanitising, the dot is not a
    // separator: "a.b" becomes the member a_b in WORK.
    if (dot && !sanitise) {
        lib = hd_upper(name, static_cast<size_t>(dot - name));
        member.assign(dot + 1, len - static_cast<size_t>(dot - name) - 1);
    } else {
        member.assign(name, len);
    }
    if (sanitise) {
        // A generated name becomes a plain member name: nothing that could leave WORK.
        for (char &c : member)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) c = '_';
        // An empty name becomes "_", and "1abc" becomes "_1abc".
        if (member.empty() || std::isdigit(static_cast<unsigned char>(member[0])))
            member.insert(member.begin(), '_');
        // The cut comes after the underscore is inserted, so the prefix counts towards the 32
        // characters.
        if (member.size() > 32) member.resize(32);
    } else if (!hd_valid_name(lib.data(), lib.size(), 8) ||
               !hd_valid_name(member.data(), member.size(), 32)) {
        hd_report(kDataSeverityError, kMsgBadMember, "\"%.*s\" is not a valid data-set name: use member or "
                  "library.member with names of letters, digits and underscores, or a quoted path.",
                  static_cast<int>(len > 200 ? 200 : len), name);
        return hd_fail(kHdArgument);
    }
    std::string dir;
    int st = hd_library_dir(lib, &dir);
    if (st) return st;
    // Names are shown in upper case and files are named in lower case: work.Cars is displayed as
    // WORK.CARS and stored as cars.csv.
    std::string up = hd_upper(member.data(), member.size());
    std::string low = member;
    for (char &c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ds->library = lib;
    ds->member = up;
    ds->display = lib + "." + up;
    ds->path = (fs::path(dir) / (low + ".csv")).string();
    // For input, a file spelled exactly as the caller wrote the member is tried when the
    // lower-case one is absent, which matters where file names are case-sensitive. If neither
    // exists, the lower-case path stands. Passing ec keeps exists from throwing.
    if (!output) {
        std::error_code ec;
        if (!fs::exists(ds->path, ec)) {
            std::string exact = (fs::path(dir) / (member + ".csv")).string();
            if (fs::exists(exact, ec)) ds->path = exact;
        }
    }
    return 0;
}

// *out stays null unless the whole opening succeeds. An input data set is loaded here, while for
// output no file is written until hd_ds_close.
int open_named(const char *name, size_t len, int quoted, int kind, HostDataSet **out) {
    if (!out) return hd_fail(kHdArgument);
    *out = nullptr;
    if (!name) return hd_fail(kHdArgument);
    HostDataSet *ds = hd_new_dataset(kind);
    if (quoted) {
        // A quoted path is used as given. Library and member are not set here, which is why
        // hd_ds_attribute falls back to the file name.
        ds->path.assign(name, len);
        ds->display = "\"" + ds->path + "\"";
    } else {
        int st = resolve_member(name, len, false, ds, kind == kHdOutput);
        if (st) return st;
    }
    if (kind == kHdInput) {
        int st = hd_csv_load(ds);
        if (st) return st;
    }
    // Must follow the load, because the readable range is taken from nrows.
    reset_position(ds);
    ds->head.write = cursor_write;
    *out = ds;
    return 0;
}

}  // namespace

int host_data_open_input(const char *name, size_t len, int quoted, HostDataSet **out) {
    return open_named(name, len, quoted, kHdInput, out);
}

int host_data_open_output(const char *name, size_t len, int quoted, HostDataSet **out) {
    return open_named(name, len, quoted, kHdOutput, out);
}

// Creates an output data set in WORK from a generated name. Unlike hd_ds_find_var, a negative
// length is an error here.
int hd_ds_create_named(HostDataSet **out, const HostNameDesc *name) {
    if (!out || !name || !name->text || name->length < 0) return hd_fail(kHdArgument);
    *out = nullptr;
    HostDataSet *ds = hd_new_dataset(kHdOutput);
    int st = resolve_member(name->text, static_cast<size_t>(name->length), true, ds, true);
    if (st) return st;
    reset_position(ds);
    ds->head.write = cursor_write;
    *out = ds;
    return 0;
}

int host_data_set_notsorted(HostDataSet *ds, int notsorted) {
    if (!ds) return hd_fail(kHdArgument);
    ds->notsorted = notsorted != 0;
    // The stored groups were built under the former rule, so they are dropped, and a data set that
    // failed the order check may be tried again. The position does not move.
    ds->groups_valid = false;
    ds->by_failed = false;
    return 0;
}

// ---------------------------------------------------------------------------
// BY groups and positions.

int hd_var_list_op(HostDataSet *ds, int op, const int32_t *vars, int count) {
    // 70 is the one operation accepted. A count of 0 clears the BY list, after which the whole
    // data set forms a single group.
    if (!ds || op != 70 || count < 0 || (count > 0 && !vars)) return hd_fail(kHdArgument);
    // The list is built aside, so a bad variable number leaves the former BY list and position in
    // place.
    std::vector<int> cols;
    for (int i = 0; i < count; i++) {
        if (!valid_var(ds, vars[i])) return hd_fail(kHdArgument);
        cols.push_back(vars[i] - 1);
    }
    ds->by_cols = std::move(cols);
    ds->groups_valid = false;
    ds->by_failed = false;
    reset_position(ds);
    return 0;
}

// Returns 1 when a new group is current, and 0 at the end or after an order error; both leave
// kDsErrorOrEnd set. With the starts {0, 2, 3}, the first call selects rows 0-1, the second row 2,
// and the third returns 0.
int hd_ds_next_by_group(HostDataSet *ds) {
    if (!ds || ds->by_failed) return 0;   // the order error was reported once
    if (!ds->groups_valid) {
        if (compute_groups(ds) != 0) return 0;
        // Reached only when the groups have just been computed, so the warning is not repeated on
        // each later call.
        if (ds->nrows == 0 && ds->group < 0)
            hd_report(kDataSeverityWarning, kMsgNoObservations, "Data set %s has no observations.", ds->display.c_str());
    }
    // The last entry is the end mark and starts no group.
    const int64_t ngroups = static_cast<int64_t>(ds->group_starts.size()) - 1;
    if (ds->group + 1 >= ngroups) {
        // The index is held at ngroups, so further calls keep returning 0. The range is left
        // empty, which makes hd_ds_read_next report the end as well.
        ds->group = ngroups < 0 ? 0 : ngroups;
        ds->group_begin = ds->group_end = ds->pos = ds->nrows;
        ds->cur_row = -1;
        ds->head.flags |= kDsErrorOrEnd;
        return 0;
    }
    ds->group++;
    ds->group_begin = ds->group_starts[static_cast<size_t>(ds->group)];
    ds->group_end = ds->group_starts[static_cast<size_t>(ds->group) + 1];
    ds->pos = ds->group_begin;
    // No row is current until hd_ds_read_next is called, so a fetch made before that delivers
    // missing values.
    ds->cur_row = -1;
    ds->head.obs_counter = ds->group_begin;
    ds->head.flags &= ~kDsErrorOrEnd;
    return 1;
}

int hd_ds_rewind(HostDataSet *ds, int code) {
    if (!ds) return hd_fail(kHdArgument);
    // 'B' returns to the start of the current group and keeps its range. 'F' returns to the start
    // of the data set with no group started, so the next hd_ds_next_by_group selects the first
    // group again.
    if (code == 'B') {
        ds->pos = ds->group_begin;
        ds->cur_row = -1;
        ds->head.obs_counter = ds->group_begin;
        ds->head.flags &= ~kDsErrorOrEnd;
        return 0;
    }
    if (code == 'F') {
        reset_position(ds);
        return 0;
    }
    return hd_fail(kHdArgument);
}

// Returns 0 both for a row and at the end of the range; the caller tells them apart by
// cursor->current, which is null at the end. The values are not copied here: the row becomes
// cur_row, from which hd_ds_fetch_values and hd_ds_write_obs take them.
int hd_ds_read_next(ObsCursor *cursor) {
    if (!cursor || !cursor->ds) return hd_fail(kHdArgument);
    HostDataSet *ds = cursor->ds;
    if (ds->pos < ds->group_end) {
        ds->cur_row = ds->pos;
        // The note is the 0-based row, in the form hd_ds_point takes back, while obs_number counts
        // from 1. After the first row of a data set, note is 0 and both pos and obs_number are 1.
        // The cursor points at this one field, so the next read overwrites it.
        ds->note = ds->pos;
        ds->pos++;
        ds->head.obs_counter = ds->pos;
        cursor->current = &ds->note;
        cursor->current_note = &ds->note;
        cursor->obs_number = ds->pos;
        cursor->status = 0;
        return 0;
    }
    cursor->current = nullptr;
    cursor->status = 0;
    ds->head.flags |= kDsErrorOrEnd;
    return 0;
}

int hd_ds_point(ObsCursor *cursor) {
    if (!cursor || !cursor->ds || cursor->op != kCursorOpPoint || !cursor->goto_note)
        return hd_fail(kHdArgument);
    HostDataSet *ds = cursor->ds;
    int64_t row;
    // Copied byte by byte, since goto_note need not be aligned for a 64-bit integer.
    std::memcpy(&row, cursor->goto_note, sizeof row);
    // Only rows of the current group can be reached. A refused note leaves the position as it was.
    if (row < ds->group_begin || row >= ds->group_end) {
        cursor->status = hd_fail(kHdArgument);
        return cursor->status;
    }
    ds->pos = row;
    // Pointing sets the position but does not read. The row becomes current at the next
    // hd_ds_read_next.
    ds->cur_row = -1;
    ds->head.obs_counter = row;
    ds->head.flags &= ~kDsErrorOrEnd;
    cursor->status = 0;
    return 0;
}

// Returns 0 if every BY variable of input exists in other with the same type, 1 if not, and 2 if
// input has no BY variables. Variables are matched by name, so their positions may differ. Widths
// are not checked, because compare_cell pads with blanks.
int hd_ds_check_by_vars(HostDataSet *input, HostDataSet *other) {
    if (!input || !other) return 1;
    if (input->by_cols.empty()) return 2;
    for (int c : input->by_cols) {
        const HdColumn *col = input->cols[static_cast<size_t>(c)].get();
        int oc = hd_find_column(other, col->name.data(), col->name.size());
        if (oc < 0) {
            hd_report(kDataSeverityError, kMsgByMismatch, "BY variable %s is not in data set %s.", col->name.c_str(),
                      other->display.c_str());
            return 1;
        }
        if (other->cols[static_cast<size_t>(oc)]->desc.type != col->desc.type) {
            hd_report(kDataSeverityError, kMsgByMismatch,
                      "BY variable %s is %s in data set %s but %s in data set %s.", col->name.c_str(),
                      col->desc.type == kVarNumeric ? "numeric" : "character", input->display.c_str(),
                      col->desc.type == kVarNumeric ? "character" : "numeric",
                      other->display.c_str());
            return 1;
        }
    }
    return 0;
}

// Positions sec on the rows that match the current BY group of input. Returns 0 on a match,
// otherwise 1 with the position of sec unchanged. A group must have been selected on input first.
int hd_ds_match_by_group(HostDataSet *input, HostDataSet *sec) {
    if (!input || !sec || input->by_cols.empty() || input->group < 0 ||
        input->group_begin >= input->group_end)
        return 1;
    std::vector<std::pair<const HdColumn *, const HdColumn *>> keys;
    for (int c : input->by_cols) {
        const HdColumn *col = input->cols[static_cast<size_t>(c)].get();
        int oc = hd_find_column(sec, col->name.data(), col->name.size());
        if (oc < 0 || sec->cols[static_cast<size_t>(oc)]->desc.type != col->desc.type) return 1;
        keys.emplace_back(col, sec->cols[static_cast<size_t>(oc)].get());
    }
    auto equal = [&](int64_t r) {
        for (auto &k : keys)
            if (compare_cell(k.first, input->group_begin, k.second, r) != 0) return false;
        return true;
    };
    // The scan starts at the top of sec each time and takes the first run of equal rows. With sec
    // keys 1, 2, 2, 3 and an input key of 2, r becomes 1 and e becomes 3, so rows 1 and 2 are
    // selected.
    int64_t r = 0;
    while (r < sec->nrows && !equal(r)) r++;
    if (r == sec->nrows) return 1;
    int64_t e = r + 1;
    while (e < sec->nrows && equal(e)) e++;
    // Marks that a group is selected; it is not the run's number within sec.
    sec->group = 0;
    sec->group_begin = r;
    sec->group_end = e;
    sec->pos = r;
    sec->cur_row = -1;
    sec->head.obs_counter = r;
    sec->head.flags &= ~kDsErrorOrEnd;
    return 0;
}

// ---------------------------------------------------------------------------
// Read bindings.

namespace {
// Never destroyed, so that the exit-time clean-up can still reach it.
std::vector<std::unique_ptr<HdReadBinding>> &bindings() {
    static auto *b = new std::vector<std::unique_ptr<HdReadBinding>>;
    return *b;
}
}  // namespace

// Frees the bindings still open, so pointers handed out by hd_ds_bind_begin must not be used
// afterwards.
void hd_free_bindings() { bindings().clear(); }

// The list returned by bindings() owns the new binding, and hd_ds_bind_close releases it.
// var_count merely reserves space and does not limit the number of variables bound.
int hd_ds_bind_begin(HostDataSet *ds, int var_count, ReadBinding **out) {
    if (!ds || !out) return hd_fail(kHdArgument);
    auto b = std::make_unique<HdReadBinding>();
    b->pub.ds = ds;
    if (var_count > 0) b->binds.reserve(static_cast<size_t>(var_count));
    *out = &b->pub;
    // Moving the unique_ptr does not move the binding itself, so the address already stored in
    // *out stays valid.
    bindings().push_back(std::move(b));
    return 0;
}

int hd_ds_bind_var(ReadBinding *binding, int var, int, void *buffer, int buffer_len, int, void *,
                   void *) {
    if (!binding || !buffer) return hd_fail(kHdArgument);
    HdReadBinding *b = binding_of(binding);
    HostDataSet *ds = b->pub.ds;
    if (b->ended || !valid_var(ds, var)) return hd_fail(kHdArgument);
    const HdColumn *col = ds->cols[static_cast<size_t>(var - 1)].get();
    // A fetch writes 8 bytes for a numeric variable, so a smaller buffer is refused. A character
    // buffer may have any length from 1, since the value is cut or padded to fit.
    if (col->desc.type == kVarNumeric ? buffer_len < 8 : buffer_len < 1) return hd_fail(kHdArgument);
    // The buffer's address is kept and written at each fetch, so the buffer must outlive the
    // binding.
    b->binds.push_back({var - 1, buffer, buffer_len});
    return 0;
}

int hd_ds_bind_end(ReadBinding *binding) {
    if (!binding) return hd_fail(kHdArgument);
    binding_of(binding)->ended = true;
    return 0;
}

int hd_ds_bind_close(ReadBinding *binding) {
    if (!binding) return hd_fail(kHdArgument);
    auto &all = bindings();
    for (auto it = all.begin(); it != all.end(); ++it) {
        // The binding is looked up by address, so a pointer that is not in the list is refused
        // without being read.
        if (&(*it)->pub == binding) {
            all.erase(it);
            return 0;
        }
    }
    return hd_fail(kHdArgument);
}

// Copies the values of the data set's current row into the bound buffers, so hd_ds_read_next has
// to come first. Without a current row, the buffers are filled with missing values or blanks and
// kHdState is returned.
int hd_ds_fetch_values(ReadBinding *binding, int) {
    if (!binding) return hd_fail(kHdArgument);
    HdReadBinding *b = binding_of(binding);
    const HostDataSet *ds = b->pub.ds;
    const int64_t row = ds->cur_row;
    for (const HdReadBind &rb : b->binds) {
        const HdColumn *col = ds->cols[static_cast<size_t>(rb.col)].get();
        if (col->desc.type == kVarNumeric) {
            double v;
            if (row >= 0) {
                v = col->num[static_cast<size_t>(row)];
            } else {
                uint64_t m = kMissingBits;
                std::memcpy(&v, &m, 8);
            }
            std::memcpy(rb.buffer, &v, 8);
        } else {
            const size_t w = static_cast<size_t>(col->desc.length);
            char *dst = static_cast<char *>(rb.buffer);
            if (row >= 0)
                put_padded(dst, static_cast<size_t>(rb.length), col->chr.data() + static_cast<size_t>(row) * w, w);
            else
                std::memset(dst, ' ', static_cast<size_t>(rb.length));
        }
    }
    return row >= 0 ? 0 : hd_fail(kHdState);
}

// ---------------------------------------------------------------------------
// Output layouts and rows.

int hd_ds_out_begin(HostDataSet *ds, int var_count, int, OutputRecord **out) {
    if (!ds || !out) return hd_fail(kHdArgument);
    // A data set takes one layout, and the data set owns it. Once it is completed or released, no
    // layout can be started.
    if (ds->kind != kHdOutput || ds->out || ds->committed || ds->released) {
        hd_report(kDataSeverityError, kMsgLayout, "Data set %s cannot be laid out for writing now.", ds->display.c_str());
        return hd_fail(kHdState);
    }
    ds->out = std::make_unique<HdOutputRecord>();
    ds->out->pub.ds = ds;
    if (var_count > 0) ds->out->binds.reserve(static_cast<size_t>(var_count));
    *out = &ds->out->pub;
    return 0;
}

namespace {

// Adds a column and its binding together, so hd_ds_write_obs has one binding for each column laid
// out here. If source is set, values come from its column src_col; otherwise they are read from
// value. A refused variable leaves no trace, and the layout can go on without it.
int add_output_var(HdOutputRecord *rec, const char *name, size_t name_len, int type, int32_t length,
                   const char *label, size_t label_len, const void *value, int32_t value_len,
                   HostDataSet *source, int src_col) {
    HostDataSet *ds = rec->pub.ds;
    if (rec->ended) return hd_fail(kHdState);
    if (!hd_valid_name(name, name_len, 32)) {
        hd_report(kDataSeverityError, kMsgLayout, "Data set %s: \"%.*s\" is not a valid variable name.",
                  ds->display.c_str(), static_cast<int>(name_len > 64 ? 64 : name_len), name);
        return hd_fail(kHdArgument);
    }
    // The search ignores case, so "id" after "ID" counts as a second definition and the first one
    // stays.
    if (hd_find_column(ds, name, name_len) >= 0) {
        hd_report(kDataSeverityError, kMsgLayout, "Data set %s: variable %.*s is defined twice; the second is dropped.",
                  ds->display.c_str(), static_cast<int>(name_len), name);
        return hd_fail(kHdArgument);
    }
    if (type != kVarNumeric && (type != kVarCharacter || length < 1 || length > 32767)) {
        hd_report(kDataSeverityError, kMsgLayout, "Data set %s: variable %.*s has no valid type and length.",
                  ds->display.c_str(), static_cast<int>(name_len), name);
        return hd_fail(kHdArgument);
    }
    int col = hd_add_column(ds, name, name_len, type, length, label, label_len);
    rec->binds.push_back({col, value, value_len, source, src_col});
    return 0;
}

}  // namespace

// A null vars means all columns of source, and count is then ignored. Values are taken from the
// source's current row at each write, so source must live as long as rows are written.
int hd_ds_out_copy_vars(OutputRecord *record, HostDataSet *source, const int32_t *vars, int count, int) {
    if (!record || !source) return hd_fail(kHdArgument);
    HdOutputRecord *rec = record_of(record);
    const int n = vars ? count : static_cast<int>(source->cols.size());
    int status = 0;
    for (int i = 0; i < n; i++) {
        int v = vars ? vars[i] : i + 1;
        if (!valid_var(source, v)) return hd_fail(kHdArgument);
        const HdColumn *c = source->cols[static_cast<size_t>(v - 1)].get();
        int st = add_output_var(rec, c->name.data(), c->name.size(), c->desc.type, c->desc.length,
                                c->label.data(), c->label.size(), nullptr, 0, source, v - 1);
        // A variable that cannot be added does not stop the others; the first error is returned at
        // the end. If two sources both have ID, the second ID is dropped and its neighbours are
        // still copied.
        if (st && !status) status = st;
    }
    return status;
}

int hd_ds_out_var(OutputRecord *record, const VarDescriptor *desc, int, void *value, int length, int,
                  HostDataSet *) {
    if (!record || !desc || !desc->name || !value) return hd_fail(kHdArgument);
    size_t nl = desc->name_len < 0 ? std::strlen(desc->name) : static_cast<size_t>(desc->name_len);
    while (nl && desc->name[nl - 1] == ' ') nl--;
    size_t ll = 0;
    if (desc->label) ll = desc->label_len < 0 ? std::strlen(desc->label) : static_cast<size_t>(desc->label_len);
    // A character column takes the descriptor's length, or the buffer's when the descriptor gives
    // none.
    int32_t col_len = desc->type == kVarNumeric ? 8 : (desc->length > 0 ? desc->length : length);
    // This is how many bytes are read from value at each write. A column of 10 with a buffer of 4
    // gets 4 bytes and 6 blanks.
    int32_t readable = length > 0 ? length : col_len;
    // The address of value is kept, not its contents, so the caller changes the buffer between
    // rows and must keep it alive.
    return add_output_var(record_of(record), desc->name, nl, desc->type, col_len, desc->label, ll,
                          value, readable, nullptr, -1);
}

// Closes the layout. Until this is called, hd_ds_write_obs refuses rows, hd_ds_open refuses the
// output and hd_ds_close writes no file.
int hd_ds_out_end(OutputRecord *record) {
    if (!record) return hd_fail(kHdArgument);
    record_of(record)->ended = true;
    record->ds->laid_out = true;
    return 0;
}

// Appends one cell to each bound column, then counts the row. The refusals come before the loop,
// so a refused row leaves the columns at equal length. The result is also kept in write_status,
// from which cursor_write passes it on.
int hd_ds_write_obs(OutputRecord *record, int) {
    if (!record) return hd_fail(kHdArgument);
    HdOutputRecord *rec = record_of(record);
    HostDataSet *ds = rec->pub.ds;
    if (!rec->ended || ds->committed || ds->released || ds->superseded) {
        ds->write_status = hd_fail(kHdState);
        return ds->write_status;
    }
    if (hd_fault(kFaultRowWrite)) {
        ds->write_status = hd_fail(kHdInjected);
        ds->head.flags |= kDsWriteFailed;
        return ds->write_status;
    }
    for (const HdOutBind &b : rec->binds) {
        HdColumn *col = ds->cols[static_cast<size_t>(b.col)].get();
        if (b.source) {
            const HdColumn *sc = b.source->cols[static_cast<size_t>(b.src_col)].get();
            const int64_t r = b.source->cur_row;
            // A source with no current row, for instance one just moved to a new group,
            // contributes a missing value.
            if (r < 0) {
                append_missing(col);
            } else if (col->desc.type == kVarNumeric) {
                col->num.push_back(sc->num[static_cast<size_t>(r)]);
            } else {
                // The column was created with the source column's length, so the bytes fit exactly
                // and need no padding.
                const size_t w = static_cast<size_t>(col->desc.length);
                col->chr.resize(col->chr.size() + w);
                std::memcpy(col->chr.data() + col->chr.size() - w,
                            sc->chr.data() + static_cast<size_t>(r) * w, w);
            }
        } else if (col->desc.type == kVarNumeric) {
            double v;
            std::memcpy(&v, b.value, 8);
            col->num.push_back(v);
        } else {
            const size_t w = static_cast<size_t>(col->desc.length);
            col->chr.resize(col->chr.size() + w);
            put_padded(col->chr.data() + col->chr.size() - w, w, static_cast<const char *>(b.value),
                       static_cast<size_t>(b.length));
        }
    }
    ds->nrows++;
    // While no BY group is selected, the readable range grows with the rows; a selected group
    // keeps its own end.
    ds->group_end = ds->group < 0 ? ds->nrows : ds->group_end;
    ds->write_status = 0;
    return 0;
}

namespace {

// The data set's own write: the row was appended by the transfer; this reports how.
int cursor_write(ObsCursor *cursor) {
    if (!cursor || !cursor->ds) return hd_fail(kHdArgument);
    HostDataSet *ds = cursor->ds;
    // The status is handed over once and then reset. After a failure kDsWriteFailed stays set, so
    // that hd_io_report_status can still report it.
    int st = ds->write_status;
    cursor->obs_number = ds->nrows;
    cursor->status = st;
    if (st == 0) ds->head.flags &= ~kDsWriteFailed;
    ds->write_status = 0;
    return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open, close, release.

int hd_ds_open(HostDataSet *ds, uint32_t mode) {
    if (!ds) return hd_fail(kHdArgument);
    if (mode == 0x800001u) {
        // An output data set can be opened once hd_ds_out_end has closed its layout.
        if (ds->kind == kHdOutput && !ds->laid_out) return hd_fail(kHdState);
        reset_position(ds);
        return 0;
    }
    // This mode is accepted but leaves the position and the rows as they are.
    if (mode == 0x2000001u) return 0;
    return hd_fail(kHdArgument);
}

int hd_ds_close(HostDataSet *ds) {
    if (!ds) return hd_fail(kHdArgument);
    // Closing an input, or an output that is already completed, discarded or replaced by its
    // sorted form, succeeds without writing.
    if (ds->kind != kHdOutput || ds->committed || ds->discarded || ds->superseded) return 0;
    if (!ds->laid_out) return 0;
    return hd_csv_commit(ds);
}

// Flag 0 completes the data set first; any other value discards an output not yet completed. A
// second release does nothing and returns 0.
int hd_ds_release(HostDataSet *ds, int flag) {
    if (!ds) return hd_fail(kHdArgument);
    if (ds->released) return 0;
    int st = 0;
    if (flag == 0) {
        st = hd_ds_close(ds);
    } else if (ds->kind == kHdOutput && !ds->committed) {
        ds->discarded = true;
    }
    // Set even when completion failed, so that status is returned by this call alone. It comes
    // after hd_ds_close, and the object is only marked here, not deleted.
    ds->released = true;
    return st;
}

// ---------------------------------------------------------------------------
// Sort: a stable sort by the key variables into a new data set object of the same
// name; the original's rows go with it, so completing the original writes nothing.

int hd_sort_dataset(HostSortRequest *req, void *, HostDataSet *dsarg) {
    if (!req) return hd_fail(kHdArgument);
    // The data set named in the request takes precedence over the separate argument.
    HostDataSet *ds = req->data ? req->data : dsarg;
    if (!ds || req->n_keys < 0 || (req->n_keys > 0 && !req->keys)) return hd_fail(kHdArgument);
    std::vector<const HdColumn *> keys;
    for (int i = 0; i < req->n_keys; i++) {
        if (!valid_var(ds, req->keys[i])) return hd_fail(kHdArgument);
        keys.push_back(ds->cols[static_cast<size_t>(req->keys[i] - 1)].get());
    }
    // Row numbers are sorted instead of the rows, so order[i] is the old row that becomes row i.
    // Keys 3, 1, 2 give {1, 2, 0}.
    std::vector<int64_t> order(static_cast<size_t>(ds->nrows));
    for (int64_t r = 0; r < ds->nrows; r++) order[static_cast<size_t>(r)] = r;
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        for (const HdColumn *k : keys) {
            int c = compare_cell(k, a, k, b);
            if (c) return c < 0;
        }
        // Rows with equal keys keep their former order. With no keys all rows are equal and the
        // result is a plain copy.
        return false;
    });
    HostDataSet *out = hd_new_dataset(ds->kind);
    out->display = ds->display;
    out->library = ds->library;
    out->member = ds->member;
    out->path = ds->path;
    out->head.write = cursor_write;
    // Columns are added in their former order, so variable numbers mean the same in the sorted
    // data set.
    for (const auto &src : ds->cols) {
        int c = hd_add_column(out, src->name.data(), src->name.size(), src->desc.type,
                              src->desc.length, src->label.data(), src->label.size());
        HdColumn *dst = out->cols[static_cast<size_t>(c)].get();
        if (src->desc.type == kVarNumeric) {
            dst->num.resize(order.size());
            for (size_t i = 0; i < order.size(); i++) dst->num[i] = src->num[static_cast<size_t>(order[i])];
        } else {
            const size_t w = static_cast<size_t>(src->desc.length);
            dst->chr.resize(order.size() * w);
            for (size_t i = 0; i < order.size(); i++)
                std::memcpy(dst->chr.data() + i * w, src->chr.data() + static_cast<size_t>(order[i]) * w, w);
        }
    }
    out->nrows = ds->nrows;
    // There is no layout step for the sorted copy, and without this mark hd_ds_close would not
    // write it.
    out->laid_out = true;
    reset_position(out);
    // From here on the original refuses further rows, and hd_ds_close skips it, so it cannot
    // overwrite the sorted file at the same path.
    if (ds->kind == kHdOutput) ds->superseded = true;
    req->sorted = out;
    return 0;
}

// ---------------------------------------------------------------------------
// Status reports from the module.

void hd_io_report_status(void *obj, int status, int kind) {
    // obj is the address of a data-set pointer, not the data set itself.
    HostDataSet *ds = obj ? *static_cast<HostDataSet **>(obj) : nullptr;
    // A status of 0 is still reported if kDsWriteFailed is set; the reason then reads "failure".
    if (status == 0 && !(ds && (ds->head.flags & kDsWriteFailed))) return;
    const char *name = ds ? ds->display.c_str() : "(unknown)";
    const char *why = status ? host_data_status_text(status) : "failure";
    if (kind == 4)
        hd_report(kDataSeverityError, kMsgWriteStatus, "Writing observation %lld of data set %s failed: %s.",
                  static_cast<long long>(ds ? ds->nrows + 1 : 0), name, why);
    else
        hd_report(kDataSeverityError, kMsgReadStatus, "Reading data set %s failed after observation %lld: %s.", name,
                  static_cast<long long>(ds ? ds->pos : 0), why);
    // Cleared so that a later call with status 0 does not report the same failure again.
    if (ds) ds->head.flags &= ~kDsWriteFailed;
}
