// Records of the data-set and utility-stream services that the module reads or fills
// by byte offset: cursors, bindings, output records, variable descriptors, the sort
// request and the utility-file open descriptor. Nothing here depends on the host.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostDataSet;
struct ObsCursor;

// The part of every data-set object the module may read: its own read and write
// routines and the flag word that says which to use.
struct HostDataSetHead {
    int (*read)(ObsCursor *cursor);   // 0: the data set's own read (null: use host_ds_read_next)
    int (*write)(ObsCursor *cursor);  // 8: the data set's own write of the row just transferred
    uint32_t flags;                   // 16: bit 0 reads go through host_ds_read_next; bit 1 error
                                      //     or end; bit 2 the last write failed
    uint32_t reserved;
    int64_t obs_counter;              // 24: observations of the data set before the next read
};
static_assert(offsetof(HostDataSetHead, flags) == 16);
static_assert(offsetof(HostDataSetHead, obs_counter) == 24);
inline constexpr uint32_t kDsReadThroughService = 1u;
inline constexpr uint32_t kDsErrorOrEnd = 2u;
inline constexpr uint32_t kDsWriteFailed = 4u;

inline HostDataSetHead *host_ds_head(HostDataSet *ds) {
    return reinterpret_cast<HostDataSetHead *>(ds);
}

// The procedure's 80-byte observation cursor; the module allocates it zero-filled and
// sets the first word to the data set.
struct ObsCursor {
    HostDataSet *ds;                  // 0
    const void *current;              // 8: current observation, null at the end of the BY group
    const void *goto_note;            // 16: position note to go to (kCursorOpPoint)
    const void *current_note;         // 24: position note of the current observation
    int64_t obs_number;               // 32: 1-based number of the current observation in the data set
    int32_t mode;                     // 40: mode word (kCursorModeInput for the procedure's input)
    uint32_t flags;                   // 44: bit 0x40 count and report
    int32_t op;                       // 48: kCursorOpRead read next, kCursorOpPoint position
    int32_t status;                   // 52: status of the last operation
    int (*read)(ObsCursor *cursor);   // 56: inline read routine, null when none
    unsigned char reserved[16];
};
static_assert(sizeof(ObsCursor) == 80);
static_assert(offsetof(ObsCursor, current) == 8);
static_assert(offsetof(ObsCursor, goto_note) == 16);
static_assert(offsetof(ObsCursor, current_note) == 24);
static_assert(offsetof(ObsCursor, obs_number) == 32);
static_assert(offsetof(ObsCursor, mode) == 40);
static_assert(offsetof(ObsCursor, op) == 48);
static_assert(offsetof(ObsCursor, read) == 56);
inline constexpr int32_t kCursorOpPoint = 2;
inline constexpr int32_t kCursorOpRead = 11;
inline constexpr int32_t kCursorModeInput = 1;

// A read binding made by host_ds_bind_begin. Bit 0 of flags with a transfer routine
// means the module may call it instead of host_ds_fetch_values.
struct ReadBinding {
    HostDataSet *ds;                  // 0
    uint32_t flags;                   // 8
    uint32_t reserved;
    int (*transfer)(ReadBinding *binding, int flags);  // 16
};
static_assert(offsetof(ReadBinding, transfer) == 16);

// One variable of a memory-resident data set as host_ds_column_view shows it: the value of
// the current BY group's observation i (from 0) lies at first + i * stride, `length` bytes,
// exactly the bytes host_ds_fetch_values would put into a buffer of that length. The host
// keeps those bytes where they are, unchanged, until the step ends.
struct HostColumnView {
    const void *first;                // 0: the group's first observation's value
    int64_t stride;                   // 8: bytes from one observation's value to the next
    int64_t rows;                     // 16: observations of the current BY group
    int32_t type;                     // 24: kVarNumeric or kVarCharacter
    int32_t length;                   // 28: bytes of one value (8 for a number)
};
static_assert(sizeof(HostColumnView) == 32);
static_assert(offsetof(HostColumnView, stride) == 8);
static_assert(offsetof(HostColumnView, rows) == 16);
static_assert(offsetof(HostColumnView, type) == 24);
static_assert(offsetof(HostColumnView, length) == 28);

// An output record made by host_ds_out_begin. Bit 1 of flags with a transfer routine
// means the module may call it instead of host_ds_write_obs.
struct OutputRecord {
    HostDataSet *ds;                  // 0
    uint32_t flags;                   // 8
    uint32_t reserved;
    int (*transfer)(OutputRecord *record, int flags);  // 16
};
static_assert(offsetof(OutputRecord, transfer) == 16);

// One data-set variable. A negative name or label length means the text's own length.
struct VarDescriptor {
    int32_t length;                   // 0: bytes (8 for numeric)
    int16_t name_len;                 // 4
    int16_t label_len;                // 6
    int32_t type;                     // 8: 1 numeric, 2 character
    int32_t reserved;
    const char *name;                 // 16
    const char *label;                // 24
};
static_assert(sizeof(VarDescriptor) == 32);
static_assert(offsetof(VarDescriptor, type) == 8);
static_assert(offsetof(VarDescriptor, name) == 16);
static_assert(offsetof(VarDescriptor, label) == 24);
inline constexpr int32_t kVarNumeric = 1;
inline constexpr int32_t kVarCharacter = 2;
// The longest character value a variable can hold, in bytes.
inline constexpr int32_t kVarMaxLength = 32767;

// The 960-byte sort request: every byte not named here is zero.
struct HostSortRequest {
    unsigned char reserved0[32];
    HostDataSet *data;                // 32: the data set to sort
    HostDataSet *sorted;              // 40: out: the sorted data set
    unsigned char reserved1[8];
    int32_t n_keys;                   // 56
    int32_t reserved2;
    const int32_t *keys;              // 64: variable numbers from 1; negated, a descending key
    unsigned char reserved3[58];
    uint8_t flag130;                  // 130: 1
    unsigned char reserved4[183];
    uint8_t flag314;                  // 314: 1
    unsigned char reserved5[960 - 315];
};
static_assert(sizeof(HostSortRequest) == 960);
static_assert(offsetof(HostSortRequest, data) == 32);
static_assert(offsetof(HostSortRequest, sorted) == 40);
static_assert(offsetof(HostSortRequest, n_keys) == 56);
static_assert(offsetof(HostSortRequest, keys) == 64);
static_assert(offsetof(HostSortRequest, flag130) == 130);
static_assert(offsetof(HostSortRequest, flag314) == 314);

// The open descriptor of a utility file: blank-padded library, member and member type.
// A blank member names a scratch file of its own.
struct HostUtilOpenDesc {
    char library[8];                  // 0: "WORK    "
    char member[8];                   // 8: "VTRSGR  " or blanks
    char member_type[8];              // 16: "UTILITY "
    uint32_t open_flags;              // 24
    uint32_t reserved;
};
static_assert(offsetof(HostUtilOpenDesc, open_flags) == 24);
struct HostUtilFile;

// The name of a generated member: text, its length, and a kind (2: a member of WORK).
struct HostNameDesc {
    const char *text;
    int32_t length;
    int32_t kind;
};

// Status words of these services: 0 success; failures have bit 31 set and so read as
// negative ints. An opened utility file answers kUtilOpened.
inline constexpr int kUtilOpened = 0x1f822;

// Codes of the data-set services.
// host_ds_attribute: what to answer (an int32, or for the names a 16-bit length and the
// blank-padded name).
enum HostDsAttribute {
    kDsAttrRows = 2,          // observations
    kDsAttrNoteSize = 9,      // bytes of a position note
    kDsAttrLibrary = 11,      // library name
    kDsAttrMember = 12,       // member name
    kDsAttrVarCount = 95,     // variables
};
// host_ds_open: prepare for sorting; or reopen a written data set for reading from its start.
inline constexpr uint32_t kDsOpenForSort = 0x2000001u;
inline constexpr uint32_t kDsOpenForRead = 0x800001u;
// host_ds_rewind: back to the start of the current BY group, or of the data set.
inline constexpr int kDsRewindGroup = 'B';
inline constexpr int kDsRewindFile = 'F';
// host_ds_release: close (an output data set is completed), or discard an output data set
// that was not completed.
inline constexpr int kDsReleaseClose = 0;
inline constexpr int kDsReleaseDiscard = 1;
// host_io_report_status: what failed; a status without a cursor or record reports as a read.
enum HostIoReportKind { kIoReportOther = 0, kIoReportRead = 1, kIoReportWrite = 4 };
// host_var_list_op: the listed variables become the data set's BY variables; a variable
// listed by its negated number has its values in descending order.
inline constexpr int kVarListBy = 70;
