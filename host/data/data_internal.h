// Inside of the data-set system: the in-memory column store behind every data set,
// the CSV reader and writer, libraries and WORK, status words, messages and faults.
// Only host/data includes this header.
#pragma once

#include "module/data_records.h"
#include "host/data/host_data.h"

#include <cstdint>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

inline constexpr uint64_t kMissingBits = 0xFFFFD10000000000ull;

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

// One variable of a data set with its values, one slot per observation.
struct HdColumn {
    VarDescriptor desc;               // handed out by host_ds_var_info; points into name/label
    std::string name;
    std::string label;
    std::vector<double> num;          // numeric values
    std::vector<char> chr;            // character values, desc.length bytes each, blank-padded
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

struct HostDataSet {
    HostDataSetHead head;             // must be first: the module reads it
    int kind = kHdInput;
    std::string display;              // how messages name it: LIB.MEMBER or the path
    std::string library, member;      // blank for a quoted path
    std::string path;                 // the CSV file read or to be written
    std::vector<std::unique_ptr<HdColumn>> cols;
    int64_t nrows = 0;

    // BY groups.
    std::vector<int> by_cols;
    bool notsorted = false;
    bool groups_valid = false;
    bool by_failed = false;              // the BY order check failed: no groups are delivered
    std::vector<int64_t> group_starts;   // plus a final entry nrows
    int64_t group = -1;                  // current group, -1 before the first
    int64_t group_begin = 0, group_end = 0;
    int64_t pos = 0;                     // next row to read
    int64_t cur_row = -1;                // current observation, -1 none
    int64_t note = 0;                    // position note of the current observation

    // Output state.
    std::unique_ptr<HdOutputRecord> out;
    bool laid_out = false;               // its variables are defined: it can be read and written
    bool committed = false;              // written under its final name
    bool discarded = false;
    bool superseded = false;             // its rows moved into a sorted data set
    bool released = false;
    int write_status = 0;
};

// CSV text <-> column store.
int hd_csv_load(HostDataSet *ds);
int hd_csv_parse(const char *display, std::string &text, HostDataSet *ds);
int hd_csv_commit(HostDataSet *ds);
bool hd_parse_number(const char *p, size_t n, double *out, bool allow_missing);
size_t hd_format_number(double v, char *buf);   // buf of at least 32 bytes

// Registry of the step's data sets.
HostDataSet *hd_new_dataset(int kind);
bool hd_valid_name(const char *name, size_t len, size_t max_len);
std::string hd_upper(const char *p, size_t n);
int hd_find_column(const HostDataSet *ds, const char *name, size_t len);
int hd_add_column(HostDataSet *ds, const char *name, size_t name_len, int type, int32_t length,
                  const char *label, size_t label_len);

// Objects owned by the step, freed at its end.
void hd_free_bindings();
void hd_close_all_util_files();

// Libraries and WORK.
int hd_library_dir(const std::string &lib, std::string *dir);
int hd_work_dir(std::string *dir);

// Reporting, with a HostDataSeverity.
void hd_report(int severity, int number, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Fault injection: true when the operation of this kind should fail now.
bool hd_fault(HostDataFault kind);

// The module reaches these objects through their first member.
static_assert(std::is_standard_layout_v<HostDataSet> && offsetof(HostDataSet, head) == 0);
static_assert(std::is_standard_layout_v<HdReadBinding> && offsetof(HdReadBinding, pub) == 0);
static_assert(std::is_standard_layout_v<HdOutputRecord> && offsetof(HdOutputRecord, pub) == 0);
