// Data-set objects: variables, names and paths, opening and creating, completion and
// release, and the module's status reports. Every data set is held in memory as columns;
// its CSV file is read when it is opened and written when it completes.
#include "host/data/data_internal.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Variables.

namespace {

// The inner cast matters: toupper is undefined for negative values other than EOF, and a char
// above 127 can be negative where char is signed.
inline unsigned char fold(char c) { return static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c))); }

// Hashes the folded characters, so "Sales" and "SALES" start at the same slot. It has to fold
// exactly as same_name does, or equal names could land in different probe runs and not be found.
size_t name_hash(const char *name, size_t len) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < len; i++) h = (h ^ fold(name[i])) * 1099511628211ull;
    // The table keeps only the low bits of the hash, and multiplication carries upwards only, so
    // the high bits are mixed back down here.
    return static_cast<size_t>(h ^ (h >> 29));
}

bool same_name(const std::string &n, const char *name, size_t len) {
    if (n.size() != len) return false;
    for (size_t i = 0; i < len; i++)
        if (fold(n[i]) != fold(name[i])) return false;
    return true;
}

// Puts column c in the table, which has a free slot.
void index_column(HostDataSet *ds, int c) {
    // The slot count has to be a power of two for the mask to work, and one slot has to be free or
    // the probe below would never end.
    const std::string &n = ds->cols[static_cast<size_t>(c)]->name;
    const size_t mask = ds->name_slots.size() - 1;
    size_t at = name_hash(n.data(), n.size()) & mask;
    while (ds->name_slots[at]) at = (at + 1) & mask;
    // Stored as index plus one because 0 marks a free slot: column 0 is held as 1.
    ds->name_slots[at] = c + 1;
}

}  // namespace

// Looks a name up without regard to case or to trailing blanks in the name asked for, and gives a
// zero-based index or -1. If two columns share a name, the one added first is found, since columns
// are placed in order and later ones go further along the probe run.
int hd_find_column(const HostDataSet *ds, const char *name, size_t len) {
    while (len && name[len - 1] == ' ') len--;
    // Without columns there is no table, and size() - 1 would wrap round to a huge mask.
    if (ds->name_slots.empty()) return -1;
    const size_t mask = ds->name_slots.size() - 1;
    // A free slot ends the search. Slots are not freed one by one, so no gap can hide a name
    // further on, and hd_add_column keeps at least half of them free.
    for (size_t at = name_hash(name, len) & mask; ds->name_slots[at]; at = (at + 1) & mask) {
        const int c = ds->name_slots[at] - 1;
        if (same_name(ds->cols[static_cast<size_t>(c)]->name, name, len)) return c;
    }
    return -1;
}

// Both go together because the slots hold indexes into cols. The empty table also makes the next
// hd_add_column build a new one.
void hd_clear_columns(HostDataSet *ds) {
    ds->cols.clear();
    ds->name_slots.clear();
}

// Appends a column and returns its zero-based index; services that take a variable number count
// from 1. Duplicate names are not refused here.
int hd_add_column(HostDataSet *ds, const char *name, size_t name_len, int type, int32_t length,
                  const char *label, size_t label_len) {
    auto col = std::make_unique<HdColumn>();
    col->name.assign(name, name_len);
    // Labels are kept to 256 bytes, as the descriptor's 16-bit length and the output
    // tables expect.
    if (label && label_len) col->label.assign(label, label_len > 256 ? 256 : label_len);
    col->desc.type = type;
    // Numeric variables get length 8 whatever the caller passed; the length argument counts only
    // for other types.
    col->desc.length = type == kVarNumeric ? 8 : length;
    // The descriptor points into the column's own strings. Each column is a separate heap object,
    // so these pointers survive when cols grows and moves its unique_ptrs.
    col->desc.name = col->name.c_str();
    col->desc.name_len = static_cast<int16_t>(name_len);
    col->desc.label = col->label.c_str();
    col->desc.label_len = static_cast<int16_t>(col->label.size());
    ds->cols.push_back(std::move(col));
    const int c = static_cast<int>(ds->cols.size()) - 1;
    // At most half full: grown by doubling, every column placed again.
    if (2 * ds->cols.size() > ds->name_slots.size()) {
        // Columns 1 to 8 share 16 slots. The ninth makes 18 > 16, and doubling until there are at
        // least 36 slots gives 64, which lasts until column 33.
        size_t slots = 16;
        while (slots < 4 * ds->cols.size()) slots *= 2;   // a power of two: the hash is masked
        // The old places depend on the old mask, so the table is zeroed and every column is
        // indexed afresh, the new one included.
        ds->name_slots.assign(slots, 0);
        for (int k = 0; k <= c; k++) index_column(ds, k);
    } else {
        index_column(ds, c);
    }
    return c;
}

int hd_ds_var_count(HostDataSet *ds, int32_t *count) {
    if (!ds || !count) return hd_fail(kHdArgument);
    *count = static_cast<int32_t>(ds->cols.size());
    return 0;
}

// Gives the descriptor of a variable numbered from 1. The pointer refers to the data set's own
// column, so it is not the caller's to free and ends with hd_clear_columns. After a failure past
// the first check, *desc is null.
int hd_ds_var_info(HostDataSet *ds, int var_number, const VarDescriptor **desc) {
    if (!desc) return hd_fail(kHdArgument);
    if (!hd_valid_var(ds, var_number)) {
        *desc = nullptr;
        return hd_fail(kHdArgument);
    }
    // A variable's type is known once the rows are read.
    if (int st = hd_rows_ready(ds)) {
        *desc = nullptr;
        return st;
    }
    HdColumn *c = ds->cols[static_cast<size_t>(var_number - 1)].get();
    // Pointers are taken again on each call, because a string given a new value may have moved its
    // buffer.
    c->desc.name = c->name.c_str();
    c->desc.label = c->label.c_str();
    *desc = &c->desc;
    return 0;
}

// A negative name_len means the name ends at its NUL. An unknown name is an ordinary answer, not a
// failure: the result is 1, nothing goes through hd_fail, and *var_number is left untouched.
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

int hd_ds_prepare_read(HostDataSet *ds) { return ds ? 0 : hd_fail(kHdArgument); }

// The codes for counts write a 32-bit integer to out. The library and member codes write up to 34
// bytes, so the caller's buffer has to suit the code.
int hd_ds_attribute(HostDataSet *ds, int code, void *out) {
    if (!ds || !out) return hd_fail(kHdArgument);
    // Only the row count needs the rows; the other attributes can be had without causing the file
    // to be read.
    if (code == kDsAttrRows)
        if (int st = hd_rows_ready(ds)) return st;
    int32_t v;
    switch (code) {
    case kDsAttrRows:
        // A count beyond 32 bits is refused rather than cut short.
        if (ds->nrows > INT32_MAX) return hd_fail(kHdArgument);
        v = static_cast<int32_t>(ds->nrows);
        break;
    case kDsAttrNoteSize: v = static_cast<int32_t>(sizeof ds->note); break;
    case kDsAttrVarCount: v = static_cast<int32_t>(ds->cols.size()); break;
    case kDsAttrLibrary:
    case kDsAttrMember: {
        // 16-bit length, then the name blank-padded to at least 8 characters and at most 32.
        // A data set opened by its path is named by its file name.
        std::string s = code == kDsAttrLibrary ? ds->library : ds->member;
        if (code == kDsAttrMember && s.empty()) s = fs::path(ds->path).filename().string();
        if (s.size() > 32) s.resize(32);
        // The length leaves out the padding: SALES gives 5, then five letters and three blanks, 10
        // bytes in all.
        uint16_t n = static_cast<uint16_t>(s.size());
        char *p = static_cast<char *>(out);
        std::memcpy(p, &n, 2);
        size_t w = s.size() < 8 ? 8 : s.size();
        hd_put_padded(p + 2, w, s.data(), s.size());
        return 0;
    }
    default: return hd_fail(kHdArgument);
    }
    // Copied bytewise, so out need not be aligned for an integer.
    std::memcpy(out, &v, sizeof v);
    return 0;
}

// ---------------------------------------------------------------------------
// Names, opening and creating.

namespace {

// Turns a name into library, member, display name and path. With sanitise the dot does not
// separate anything: "a.b" becomes member A_B in WORK, where otherwise it means member B of
// library A.
int resolve_member(const char *name, size_t len, bool sanitise, HostDataSet *ds, bool output) {
    while (len && name[len - 1] == ' ') len--;
    while (len && *name == ' ') name++, len--;
    std::string lib = "WORK", member;
    const char *dot = static_cast<const char *>(std::memchr(name, '.', len));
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
        // An empty name becomes "_" and "9x" becomes "_9x". The cut to 32 comes afterwards, so the
        // added underscore is counted in.
        if (member.empty() || std::isdigit(static_cast<unsigned char>(member[0])))
            member.insert(member.begin(), '_');
        if (member.size() > 32) member.resize(32);
    } else if (!hd_valid_name(lib.data(), lib.size(), 8) ||
               !hd_valid_name(member.data(), member.size(), 32)) {
        hd_report(kDataSeverityError, kMsgBadMember, "\"%.*s\" is not a valid data-set name: use member or "
                  "library.member with names of letters, digits and underscores, or a quoted path.",
                  static_cast<int>(len > 200 ? 200 : len), name);
        return hd_fail(kHdArgument);
    }
    std::string dir;
    int st = hd_library_dir(lib, &dir, std::string(name, len));
    if (st) return st;
    // The name shown is in upper case and the file name in lower case: work.Sales is shown as
    // WORK.SALES and kept in sales.csv.
    std::string up = hd_upper(member.data(), member.size());
    std::string low = member;
    for (char &c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ds->library = lib;
    ds->member = up;
    ds->display = lib + "." + up;
    ds->path = (fs::path(dir) / (low + ".csv")).string();
    // An input file may carry the name as the user spelled it, which differs on case-sensitive
    // file systems. The lower-case file wins if both exist; if neither does, the lower-case path
    // stays and the failure is left to the opening. Output keeps to lower case.
    if (!output) {
        std::error_code ec;
        if (!fs::exists(ds->path, ec)) {
            std::string exact = (fs::path(dir) / (member + ".csv")).string();
            if (fs::exists(exact, ec)) ds->path = exact;
        }
    }
    return 0;
}

// Shared by the four public opens. The order is name, same-file check, output target or input
// read, then position; *out is null until all of it has succeeded. With rows_later only the header
// is read, and hd_rows_ready reads the rows when first needed.
int open_named(const char *name, size_t len, int quoted, int kind, int line, int column, HostDataSet **out,
               bool rows_later = false) {
    if (!out) return hd_fail(kHdArgument);
    *out = nullptr;
    if (!name) return hd_fail(kHdArgument);
    HostDataSet *ds = hd_new_dataset(kind);
    // A line of 0 or less means the place is unknown, and the column is then dropped as well.
    ds->name_line = line > 0 ? line : 0;
    ds->name_column = line > 0 ? column : 0;
    HdReportPlace place(ds);
    if (quoted) {
        ds->path.assign(name, len);
        ds->display = "\"" + ds->path + "\"";
    } else {
        int st = resolve_member(name, len, false, ds, kind == kHdOutput);
        if (st) return st;
    }
    // Checked before the input is read and before the output can be written: a step that
    // writes over its own input or writes one file twice loses data silently otherwise.
    if (const HostDataSet *other = hd_same_file_in_step(ds)) {
        std::error_code ec;
        std::string file = fs::absolute(ds->path, ec).lexically_normal().string();
        hd_report(kDataSeverityError, kMsgSameFile,
                  "The %s data set %s is the file %s, which the %s data set %s of this step "
                  "also %s; it is refused and the file is left as it is.",
                  kind == kHdOutput ? "output" : "input", ds->display.c_str(), file.c_str(),
                  other->kind == kHdOutput ? "output" : "input", other->display.c_str(),
                  other->kind == kHdOutput ? "writes" : "reads");
        return hd_fail(kHdArgument);
    }
    ds->user_named = true;
    if (kind == kHdOutput) {
        std::string target;
        // Refused, and said so: the step's end has nothing more to say of it.
        int st = hd_output_target(ds, &target);
        if (st == 0) st = hd_output_folder(ds, target);
        if (st) {
            ds->discarded = true;
            return st;
        }
    }
    if (kind == kHdInput && rows_later) {
        int st = hd_csv_open_text(ds);
        if (st == 0) st = hd_csv_header(ds);
        // No rows will be asked for after a bad header, so the text is closed here rather than in
        // hd_rows_ready.
        if (st) {
            ds->text.close();
            return st;
        }
        ds->rows_pending = true;
    } else if (kind == kHdInput) {
        int st = hd_csv_load(ds);
        if (st) return st;
    }
    hd_reset_position(ds);
    ds->head.write = hd_cursor_write;
    *out = ds;
    return 0;
}

}  // namespace

// Reads the whole file before returning, so errors in the rows show up here;
// host_data_open_input_at puts them off to the first use of the rows.
int host_data_open_input(const char *name, size_t len, int quoted, HostDataSet **out) {
    return open_named(name, len, quoted, kHdInput, 0, 0, out);
}

int host_data_open_output(const char *name, size_t len, int quoted, HostDataSet **out) {
    return open_named(name, len, quoted, kHdOutput, 0, 0, out);
}

int host_data_open_input_at(const char *name, size_t len, int quoted, int line, int column, HostDataSet **out) {
    return open_named(name, len, quoted, kHdInput, line, column, out, true);
}

// Reads the pending rows once. Later calls return the kept status, so a file that failed keeps
// failing with the same code and is not read again.
int hd_rows_ready(HostDataSet *ds) {
    if (!ds->rows_pending) return ds->rows_status;
    // Cleared before the reading, so a call made again meanwhile returns at once instead of
    // starting a second read.
    ds->rows_pending = false;
    HdReportPlace place(ds);
    int st = hd_csv_rows(ds);
    // With dropped columns the text is not closed, because hd_columns_ready may have to walk the
    // file again for their values.
    if (st == 0 && ds->has_dropped)
        ds->text.drop_text();
    else
        ds->text.close();
    if (st) {
        // Nothing of a file that could not be read is served.
        for (auto &c : ds->cols) {
            c->release_values();
            c->dropped = false;
        }
        ds->has_dropped = false;
        ds->nrows = 0;
        ds->rows_status = st;
    }
    hd_reset_position(ds);
    return st;
}

// Makes sure that column col has its values, or all columns if col is negative. It costs nothing
// more once the rows are in and the column was not dropped.
int hd_columns_ready(HostDataSet *ds, int col) {
    if (int st = hd_rows_ready(ds)) return st;
    if (ds->rows_not_held) return hd_fail(kHdState);
    if (ds->reread_status) return ds->reread_status;
    if (!ds->has_dropped || (col >= 0 && !ds->cols[static_cast<size_t>(col)]->dropped)) return 0;
    HdReportPlace place(ds);
    // Every dropped column at once: the file is walked once more at most.
    int st = hd_csv_reread(ds);
    if (st) {
        for (auto &c : ds->cols)
            if (c->dropped) c->release_values();
        // Kept so that later calls return the same failure instead of walking the file again.
        ds->reread_status = st;
    }
    return st;
}

int host_data_load_rows(HostDataSet *ds) { return ds ? hd_rows_ready(ds) : hd_fail(kHdArgument); }

// Marks the columns whose values the caller will not need. It works only between an open with
// delayed rows and the first hd_rows_ready; at other times it does nothing.
void host_data_use_only(HostDataSet *ds, bool (*used)(void *user, const char *name, size_t len), void *user) {
    // Only a mapped file can be read again; anything else keeps every value.
    if (!ds || !used || !ds->rows_pending || ds->text.fd < 0) return;
    for (auto &c : ds->cols) c->dropped = !used(user, c->name.data(), c->name.size());
}

int host_data_open_output_at(const char *name, size_t len, int quoted, int line, int column, HostDataSet **out) {
    return open_named(name, len, quoted, kHdOutput, line, column, out);
}

// Creates an output under a generated name. The text is sanitised rather than refused and always
// lands in WORK. Unlike open_named, it makes no same-file check and does not mark the data set as
// named by the user.
int hd_ds_create_named(HostDataSet **out, const HostNameDesc *name) {
    if (!out || !name || !name->text || name->length < 0) return hd_fail(kHdArgument);
    *out = nullptr;
    HostDataSet *ds = hd_new_dataset(kHdOutput);
    int st = resolve_member(name->text, static_cast<size_t>(name->length), true, ds, true);
    if (st) return st;
    hd_reset_position(ds);
    ds->head.write = hd_cursor_write;
    *out = ds;
    return 0;
}

// The text belongs to the column, so the caller must not free it. For a bad number the result is
// null and *len is not set.
const char *host_data_var_name(HostDataSet *ds, int32_t number, size_t *len) {
    if (!len || !hd_valid_var(ds, number)) return nullptr;
    const std::string &name = ds->cols[static_cast<size_t>(number - 1)]->name;
    *len = name.size();
    return name.c_str();
}

int host_data_set_notsorted(HostDataSet *ds, int notsorted) {
    if (!ds) return hd_fail(kHdArgument);
    ds->notsorted = notsorted != 0;
    // Groups found under the old setting may not hold under the new one, so they are marked stale
    // and an earlier BY failure is forgotten.
    ds->groups_valid = false;
    ds->by_failed = false;
    return 0;
}

// ---------------------------------------------------------------------------
// Open, close, release.

int hd_ds_open(HostDataSet *ds, uint32_t mode) {
    if (!ds) return hd_fail(kHdArgument);
    if (ds->rows_not_held) return hd_fail(kHdState);
    if (mode == kDsOpenForRead) {
        // An output can be read back only after its layout is settled; before that there are no
        // columns to rely on.
        if (ds->kind == kHdOutput && !ds->laid_out) return hd_fail(kHdState);
        hd_reset_position(ds);
        return 0;
    }
    if (mode == kDsOpenForSort) return 0;
    return hd_fail(kHdArgument);
}

// Commits an output that is laid out and not yet committed, discarded or superseded. In the other
// cases it returns 0 without writing, so closing an input or closing twice after a successful
// commit does no harm.
int hd_ds_close(HostDataSet *ds) {
    if (!ds) return hd_fail(kHdArgument);
    if (ds->kind != kHdOutput || ds->committed || ds->discarded || ds->superseded) return 0;
    if (!ds->laid_out) return 0;
    return hd_csv_commit(ds);
}

// Ends the use of a data set once; a second call returns 0. With kDsReleaseClose the output is
// committed, with another flag an uncommitted output is thrown away. The object itself is not
// freed here.
int hd_ds_release(HostDataSet *ds, int flag) {
    if (!ds) return hd_fail(kHdArgument);
    if (ds->released) return 0;
    int st = 0;
    if (flag == kDsReleaseClose) {
        st = hd_ds_close(ds);
    } else if (ds->kind == kHdOutput && !ds->committed) {
        // The mark also keeps a later hd_ds_close from committing the output.
        ds->discarded = true;
        ds->stream.abandon();
    }
    // Set even if the close failed, so that failure is returned only by the first call.
    ds->released = true;
    return st;
}

// ---------------------------------------------------------------------------
// Status reports from the module.

void hd_io_report_status(void *obj, int status, int kind) {
    // obj is the address of a data-set pointer, not the data set; either of the two may be null.
    HostDataSet *ds = obj ? *static_cast<HostDataSet **>(obj) : nullptr;
    // A zero status is still reported if the write-failed flag is set; that is the one case where
    // the reason reads just "failure".
    if (status == 0 && !(ds && (ds->head.flags & kDsWriteFailed))) return;
    const char *why = status ? host_data_status_text(status) : "failure";
    if (!ds) {
        // Neither a data set nor a row to name (a work file in WORK that could not be made, a
        // binding of the input that failed): no reading, and no observation, to speak of.
        hd_report(kDataSeverityError, kMsgReadStatus,
                  "The step cannot go on: a data set or work file it needs could not be opened or used (%s).", why);
        return;
    }
    const char *name = ds->display.c_str();
    HdReportPlace place(ds);
    // nrows counts the rows already written, so a failure with 10 rows stored names observation
    // 11. For reading, pos is given as it stands, as the last observation reached.
    if (kind == kIoReportWrite)
        hd_report(kDataSeverityError, kMsgWriteStatus, "Writing observation %lld of data set %s failed: %s.",
                  static_cast<long long>(ds->nrows + 1), name, why);
    else
        hd_report(kDataSeverityError, kMsgReadStatus, "Reading data set %s failed after observation %lld: %s.", name,
                  static_cast<long long>(ds->pos), why);
    // Cleared once reported, so a later call with status 0 does not repeat the failure.
    ds->head.flags &= ~kDsWriteFailed;
}
