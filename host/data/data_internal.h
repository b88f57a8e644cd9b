// Inside of the data-set system: the in-memory column store behind every data set,
// the CSV reader and writer, libraries and WORK, status words, messages and faults.
// Only host/data includes this header.
#pragma once

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "module/data_records.h"
#include "module/services/append_records.h"
#include "module/invariant.h"
#include "module/output_records.h"   // the missing value

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Status words: bit 31 failure, facility 63, code in the low 11 bits.
inline constexpr int hd_fail(int code) {
    return static_cast<int>(0x80000000u | (63u << 11) | static_cast<uint32_t>(code));
}
enum HdStatusCode {
    kHdIo = 1,          // the operating system refused a read, write, rename or open
    kHdEnd = 2,         // a utility read ran past the end of the file
    kHdArgument = 3,    // a null object, a bad code, a variable number out of range
    kHdState = 4,       // the call does not fit the object's state (layout ended, released)
    kHdNotFound = 5,    // a file or library that does not exist
    kHdFormat = 6,      // the CSV text could not be read
    kHdNotSorted = 7,   // BY groups out of order
    kHdMemory = 8,
    kHdInjected = 9,    // a fault injected by a test
};

// The storage of a column: a column of 2 MiB or more is a large block (host_map_large_block),
// the reader writing a million rows into fresh memory one page after the other.
template <class T>
struct HdColumnAllocator {
    using value_type = T;
    HdColumnAllocator() = default;
    template <class U>
    HdColumnAllocator(const HdColumnAllocator<U> &) {}
    T *allocate(size_t n) {
        if (n * sizeof(T) < kHostLargeBlock) return std::allocator<T>().allocate(n);
        if (void *p = host_map_large_block(n * sizeof(T))) return static_cast<T *>(p);
        throw std::bad_alloc();
    }
    void deallocate(T *p, size_t n) {
        if (n * sizeof(T) < kHostLargeBlock)
            std::allocator<T>().deallocate(p, n);
        else
            host_unmap_large_block(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const HdColumnAllocator<U> &) const { return true; }
};
using HdNumbers = std::vector<double, HdColumnAllocator<double>>;
using HdTexts = std::vector<char, HdColumnAllocator<char>>;
using HdOffsets = std::vector<uint64_t, HdColumnAllocator<uint64_t>>;

// One variable of a data set with its values, one slot per observation.
struct HdColumn {
    VarDescriptor desc;               // handed out by host_ds_var_info; points into name/label
    std::string name;
    std::string label;
    HdNumbers num;                    // numeric values
    HdTexts chr;                      // character values, desc.length bytes each, blank-padded,
                                      // or, packed, each without its trailing blanks
    // Packed: a character column whose values are mostly far shorter than its width (one
    // long value among short ones) keeps them back to back, value r ending at chr_end[r],
    // so that its memory follows the bytes of the data rather than rows times the longest
    // value. Only the padded form can be shown as a column view.
    bool packed = false;
    HdOffsets chr_end;
    // An input variable the step's statements do not name: typed when the rows are read, but
    // its values are read from the file again on first use (hd_columns_ready) and held only
    // from then on. Set before the rows are read (host_data_use_only).
    bool dropped = false;
    // Lets every value go; a character column is padded again until it is packed.
    void release_values() {
        HdNumbers().swap(num);
        HdTexts().swap(chr);
        HdOffsets().swap(chr_end);
        packed = false;
    }
};

// Where one output variable takes its value at each write.
struct HdOutBind {
    int col;                          // column of the output data set
    const void *value;                // bound storage, or null for a copied variable
    int32_t length;                   // bytes readable at value (character)
    HostDataSet *source;              // copied variable: the data set whose current row is used
    int src_col;
};
struct HdOutputRecord {
    OutputRecord pub;                 // must be first
    std::vector<HdOutBind> binds;
    bool ended = false;
};

struct HdReadBind {
    int col;
    void *buffer;
    int32_t length;
};
struct HdReadBinding {
    ReadBinding pub;                  // must be first
    std::vector<HdReadBind> binds;
    bool ended = false;
};

enum HdKind { kHdInput = 1, kHdOutput = 2 };

// The temporary file of an output whose rows are appended as they are written
// (kDsOutAppend): the header and each row go out in chunks while the step runs, and the
// file is renamed over the final name when the data set is completed. Whatever ends the
// data set otherwise (a discard, an abnormal end, the object's end) removes the temporary.
struct HdRowStream {
    std::FILE *file = nullptr;       // open while rows may be appended
    std::string tmp;                 // its path
    std::string buf;                 // rows formatted and not yet written
    int slot = -1;                   // its entry in the table a signal that ends the run clears
    int err = 0;                     // errno of the first failed write; later rows are dropped
    HdRowStream() = default;
    HdRowStream(const HdRowStream &) = delete;
    HdRowStream &operator=(const HdRowStream &) = delete;
    ~HdRowStream() { abandon(); }
    // Closes and removes the temporary, if any.
    void abandon();
    // Writes the buffered rows once they reach a chunk (force: whatever there is).
    void drain(bool force);
};

// The text of a CSV file while it is read: mapped when the file is a regular file, so that
// it takes no memory of its own beyond the pages being walked, which are given back as the
// walk goes on; read into memory otherwise.
struct HdFileText {
    const char *data = nullptr;
    size_t size = 0;
    void *map = nullptr;       // the mapping, or null when the text is `copy`
    size_t released = 0;       // pages before this offset were given back
    std::string copy;
    // A mapped file stays open while it may be read again: its size and modification time
    // when it was first read tell whether it is still that text.
    int fd = -1;
    int64_t file_size = 0, mtime_sec = 0, mtime_nsec = 0;
    // The mapping's entry in the table of the bus-error handler (-1 none): a file cut short
    // by another process while it is mapped turns the pages past its new end into zeros
    // instead of ending the process, and the walk learns of it through shrunk().
    int map_slot = -1;
    HdFileText() = default;
    HdFileText(const HdFileText &) = delete;
    HdFileText &operator=(const HdFileText &) = delete;
    ~HdFileText() { close(); }
    // The walk has passed `offset`: the whole pages before it are given back.
    void release_before(size_t offset);
    // Lets the text go (unmapped or freed) but keeps the file open, to be mapped again.
    void drop_text();
    // Lets the text and the file go; the record is empty again.
    void close();
    // Maps `size` bytes of the open file `fd` as the text; false when it cannot be mapped.
    bool map_file(int file, size_t size);
    // The file was cut short while its mapping was walked: the text is not the file's.
    bool shrunk() const;
};

struct HostDataSet {
    HostDataSetHead head;             // must be first: the module reads it
    int kind = kHdInput;
    std::string display;              // how messages name it: LIB.MEMBER or the path
    std::string library, member;      // blank for a quoted path
    std::string path;                 // the CSV file read or to be written
    std::vector<std::unique_ptr<HdColumn>> cols;
    // The columns by name, case folded: an open-addressed table of column numbers plus one
    // (0 an empty slot), kept by hd_add_column and hd_clear_columns, so that a header of many
    // thousand names is checked in time proportional to its length.
    std::vector<int> name_slots;
    // An input's CSV fields in the order of its header: the column each one is read into, -1
    // for a field whose header is no valid variable name and is not read.
    std::vector<int> field_cols;
    int64_t nrows = 0;

    // BY groups.
    std::vector<int> by_cols;
    std::vector<bool> by_descending;     // per BY variable: its values descend
    bool notsorted = false;
    bool groups_valid = false;
    bool by_failed = false;              // the BY order check failed: no groups are delivered
    std::vector<int64_t> group_starts;   // plus a final entry nrows
    int64_t group = -1;                  // current group, -1 before the first
    int64_t group_begin = 0, group_end = 0;
    int64_t pos = 0;                     // next row to read
    int64_t cur_row = -1;                // current observation, -1 none
    int64_t note = 0;                    // position note of the current observation

    // Output state. The record lives inside the data set (not behind a pointer) so that the
    // whole object stays standard-layout and `head` provably sits at its start.
    HdOutputRecord out;                  // valid once has_out is set
    bool has_out = false;                // laid out for writing (hd_ds_out_begin)
    bool laid_out = false;               // its variables are defined: it can be read and written
    bool committed = false;              // written under its final name
    bool discarded = false;
    bool superseded = false;             // its rows moved into a sorted data set
    bool released = false;
    bool user_named = false;             // opened by DATA=/OUT= and the like, not generated
    bool append_rows = false;            // laid out with kDsOutAppend
    bool rows_not_held = false;          // its rows went to `stream`: the columns hold no values
    HdRowStream stream;                  // open from the layout's end while rows are appended
    int name_line = 0, name_column = 0;  // where the program names it; 0 when not known

    // An input whose rows are read after its header (host_data_open_input_at).
    HdFileText text;                     // while the rows are still to be read (a member, not a
                                         // pointer: the record must stay standard-layout)
    size_t rows_at = 0;                  // offset and line of the first row in the text
    int64_t rows_line = 0;
    bool rows_pending = false;
    bool no_rows = false;                // nothing follows the header: no observations, and no
                                         // values to type the columns by
    bool empty_reported = false;         // its lack of observations was said (kMsgNoObservations)
    int rows_status = 0;                 // the failure of reading them, 0 when they were read
    int write_status = 0;

    // Variables whose values were not kept (HdColumn.dropped): the text's file stays open
    // until they are read, once, by hd_columns_ready.
    bool has_dropped = false;
    int reread_status = 0;               // the failure of reading them again, 0 before or after success
};

// CSV text <-> column store: the file's text (hd_csv_open_text), its header (the columns,
// no values yet), its rows; hd_csv_load does the three and lets the text go. The rows keep
// no values of the dropped columns; hd_csv_reread maps the file again and reads just those.
int hd_csv_open_text(HostDataSet *ds);
int hd_csv_header(HostDataSet *ds);
int hd_csv_rows(HostDataSet *ds);
int hd_csv_reread(HostDataSet *ds);
int hd_csv_load(HostDataSet *ds);
// Rows of an input whose header alone was read are read now (messages at the place the
// program names it); 0, or the failure status of the read, again at every later call.
int hd_rows_ready(HostDataSet *ds);
// The rows are read and the values of column `col` (0-based; -1: of every column) are held,
// read from the file again when they were dropped. 0, or the failure status (message issued
// once, at the place the program names the data set), again at every later call.
int hd_columns_ready(HostDataSet *ds, int col);
int hd_csv_commit(HostDataSet *ds);
// An output laid out with kDsOutAppend starts its temporary file and writes the header; when
// that cannot be done here (a target that is not a regular file, a file that cannot be made)
// the rows are held as for any other output and the completion reports why.
void hd_csv_stream_open(HostDataSet *ds);
// One field of a row as the writer prints it (the separators are the caller's): a number,
// or a character value of width w whose trailing blanks are dropped.
void hd_csv_put_number(std::string &out, double v);
void hd_csv_put_text(std::string &out, const char *p, size_t w);
bool hd_parse_number(const char *p, size_t n, double *out, bool allow_missing);
size_t hd_format_number(double v, char *buf);   // buf of at least 32 bytes

// Registry of the step's data sets.
HostDataSet *hd_new_dataset(int kind);
// A data set of the step, named by the user, other than `ds` whose file is the file `ds`
// reads or writes (same device and inode, or the same canonical path while one does not
// exist yet), where at least one of the two is an output still to be written; null when
// there is none.
const HostDataSet *hd_same_file_in_step(const HostDataSet *ds);
bool hd_valid_name(const char *name, size_t len, size_t max_len);
std::string hd_upper(const char *p, size_t n);
int hd_find_column(const HostDataSet *ds, const char *name, size_t len);
void hd_clear_columns(HostDataSet *ds);
// The file an output data set is written to: its path, or the file a symbolic link there
// names. Anything but a regular file (or a new one) is refused with a message.
int hd_output_target(const HostDataSet *ds, std::string *target);
// The folder of an output's file (target, as hd_output_target resolved it): 0 when it is a
// folder that takes files, else a message and the failure status. Told when the output is
// named, so that a fit does not run only to lose its output at the end.
int hd_output_folder(const HostDataSet *ds, const std::string &target);
// A step's end starts writing its outputs with no signal to stop it.
void hd_write_stop_reset();
// The step's end writes its outputs (on) or is done with them (off).
void hd_output_pass(bool on);
int hd_add_column(HostDataSet *ds, const char *name, size_t name_len, int type, int32_t length,
                  const char *label, size_t label_len);

// Files of the host's own beside others' files.
// Creates "<stem><pid>-<16 random hex digits><tail>" exclusively, never through a link, with
// `mode` (before the umask): its descriptor (read and write) and *path, or -1 with errno.
int hd_create_private(const std::string &stem, const char *tail, mode_t mode, std::string *path);
// The stem of the temporaries of `target`: "<target>.tmp", with the name cut when the
// temporary's whole name would be longer than the folder takes.
std::string hd_temporary_stem(const std::string &target);
// A new temporary "<stem><pid>-<hex>" (hd_temporary_stem) to be renamed over `target`,
// carrying the rights of a file already there: open for writing, or null with errno.
std::FILE *hd_open_temporary(const std::string &target, std::string *tmp);
// Removes the temporaries of `target` that a run ended at once (SIGKILL, a crash) left
// behind: this user's files of its stem and a process that no longer runs.
void hd_remove_stale_temporaries(const std::string &target);
// Whether following `path` meets a symbolic link that the kernel's protected_symlinks rule
// refuses to follow: one in a sticky folder every user may write (/tmp), owned neither by
// this user nor by the folder's owner (*folder then names that folder). Another user may
// have planted it there to turn a write of this process onto a file of their choosing.
bool hd_link_refused(const std::string &path, std::string *folder);
// Flushes, syncs and closes a temporary: 0 or the errno of the first failure.
int hd_close_durably(std::FILE *f);
// Renames a synced temporary over its target with the folder synced before and after: 0 or
// an errno.
int hd_rename_durably(const std::string &tmp, const std::string &target);

// Objects owned by the step, freed at its end.
void hd_free_bindings();
void hd_close_all_util_files();

// Libraries and WORK. written: the data-set name as the statement gave it, which the message
// for a library that is not assigned quotes.
int hd_library_dir(const std::string &lib, std::string *dir, const std::string &written = std::string());
int hd_work_dir(std::string *dir);
// After an output named by the step (OUT= and the like) is written: a note of its file, rows
// and variables, and, the first time one goes to the temporary WORK, how to keep such data sets.
void hd_note_written(const HostDataSet *ds);
// An output the step was asked for and does not write, and why (a clause: "because ..."): a
// warning that names it and says what became of a file of its name, so that a file an
// earlier run left there is not taken for this run's. Marks the data set given up.
void hd_report_not_written(HostDataSet *ds, const char *why);

// Reporting, with a HostDataSeverity.
void hd_report(int severity, int number, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The signal that asks the step to stop, 0 while none has come.
int hd_interrupted();
// While one lives, the messages reported start with the place where the program names the
// data set (when known), so that a bad file is traced to the statement that opened it.
struct HdReportPlace {
    explicit HdReportPlace(const HostDataSet *ds);
    ~HdReportPlace();
    HdReportPlace(const HdReportPlace &) = delete;
    HdReportPlace &operator=(const HdReportPlace &) = delete;
    int saved_line, saved_column;
};

// Fault injection: true when the operation of this kind should fail now.
bool hd_fault(HostDataFault kind);
// Whether host_ds_column_view shows columns (host_data_serve_columns).
bool hd_serve_columns();

// ---------------------------------------------------------------------------
// Values and positions shared by the files of the data room.

inline double hd_missing() { return std::bit_cast<double>(kMissingBits); }

// Missing values (the whole family, and any NaN) sort below every number, among
// themselves by bit pattern; -0 == 0.
inline int hd_compare_num(double x, double y) {
    const uint64_t a = std::bit_cast<uint64_t>(x), b = std::bit_cast<uint64_t>(y);
    const bool mx = host_bits_missing(a) || x != x, my = host_bits_missing(b) || y != y;
    if (mx || my) {
        if (!my) return -1;
        if (!mx) return 1;
        return a < b ? -1 : a > b ? 1 : 0;
    }
    return x < y ? -1 : x > y ? 1 : 0;
}

// Blank-padded comparison of two character values of possibly different widths.
inline int hd_compare_chr(const char *a, size_t la, const char *b, size_t lb) {
    size_t n = la < lb ? la : lb;
    int c = std::memcmp(a, b, n);
    if (c) return c < 0 ? -1 : 1;
    const char *rest = la > lb ? a + n : b + n;
    size_t rn = (la > lb ? la : lb) - n;
    for (size_t i = 0; i < rn; i++) {
        if (rest[i] != ' ') {
            int d = static_cast<unsigned char>(rest[i]) < ' ' ? -1 : 1;
            return la > lb ? d : -d;
        }
    }
    return 0;
}

// Row r of a character column: its bytes and, through *len, how many there are; the value
// is those bytes blank-padded to the column's width.
inline const char *hd_chr_value(const HdColumn *col, int64_t r, size_t *len) {
    const size_t row = static_cast<size_t>(r);
    if (!col->packed) {
        *len = static_cast<size_t>(col->desc.length);
        return col->chr.data() + row * *len;
    }
    const uint64_t begin = row ? col->chr_end[row - 1] : 0;
    *len = static_cast<size_t>(col->chr_end[row] - begin);
    return col->chr.data() + begin;
}

// Whether `rows` character values of `width` bytes, `bytes` of them before their trailing
// blanks, are to be packed: padded, they would take over 64 KiB and four times the room.
inline bool hd_chr_packs(uint64_t rows, uint64_t width, uint64_t bytes) {
    const uint64_t padded = rows * width;
    return padded > (uint64_t(64) << 10) && padded / 4 > bytes + rows * sizeof(uint64_t);
}

// Appends a value (n bytes at p, blank-padded or cut to the column's width) to a character
// column of `rows` values, packing the column once padding would waste its room.
void hd_chr_append(HdColumn *col, int64_t rows, const char *p, size_t n);

// Row ra of column ca against row rb of column cb (columns of the same type).
inline int hd_compare_cell(const HdColumn *ca, int64_t ra, const HdColumn *cb, int64_t rb) {
    if (ca->desc.type == kVarNumeric)
        return hd_compare_num(ca->num[static_cast<size_t>(ra)], cb->num[static_cast<size_t>(rb)]);
    size_t la = 0, lb = 0;
    const char *a = hd_chr_value(ca, ra, &la), *b = hd_chr_value(cb, rb, &lb);
    return hd_compare_chr(a, la, b, lb);
}

// Copies a character value into a blank-padded slot.
inline void hd_put_padded(char *dst, size_t dw, const char *src, size_t sw) {
    size_t n = sw < dw ? sw : dw;
    std::memcpy(dst, src, n);
    if (n < dw) std::memset(dst + n, ' ', dw - n);
}

// A variable number (1-based) of the data set.
inline bool hd_valid_var(const HostDataSet *ds, int var) {
    return ds && var >= 1 && static_cast<size_t>(var) <= ds->cols.size();
}

// The column store's layout, which every read and write relies on: one slot per
// observation in every column, desc.length bytes per character slot. Checked where a
// whole data set comes into being or leaves (load, sort, commit), never per observation.
inline void hd_check_columns(const HostDataSet *ds) {
    for (const auto &col : ds->cols) {
        if (col->dropped || ds->rows_not_held)
            VT_ASSERT(col->num.empty() && col->chr.empty());
        else if (col->desc.type == kVarNumeric)
            VT_ASSERT(col->num.size() == static_cast<size_t>(ds->nrows));
        else if (col->packed)
            VT_ASSERT(col->desc.length > 0 && col->chr_end.size() == static_cast<size_t>(ds->nrows) &&
                      (col->chr_end.empty() ? col->chr.empty() : col->chr_end.back() == col->chr.size()));
        else
            VT_ASSERT(col->desc.length > 0 && col->chr.size() == static_cast<size_t>(ds->nrows) *
                                                                     static_cast<size_t>(col->desc.length));
    }
}

// Before the first observation of the whole data set, with no BY group chosen.
void hd_reset_position(HostDataSet *ds);
// The data set's own write (ObsCursor.write): the row was appended by the transfer; this
// reports how.
int hd_cursor_write(ObsCursor *cursor);

// The module reaches these objects through their first member.
static_assert(std::is_standard_layout_v<HostDataSet> && offsetof(HostDataSet, head) == 0);
static_assert(std::is_standard_layout_v<HdReadBinding> && offsetof(HdReadBinding, pub) == 0);
static_assert(std::is_standard_layout_v<HdOutputRecord> && offsetof(HdOutputRecord, pub) == 0);
