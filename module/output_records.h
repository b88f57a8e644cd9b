// Boundary records of the output system, message objects and line-mode printing:
// read by byte offset on both sides, so every offset the module relies on is checked.
// Host code may include this header beside module/host_services.h.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "module/host_services.h"
#include "module/message_numbers.h"

// ---------------------------------------------------------------------------
// Tagged attribute of an output-object method call.
struct OutputAttr {
    uint16_t key;
    uint8_t type;
    uint8_t pad[5];
    union {
        int32_t i32;               // types 3 and 4 (and the word types 1, 7, 11, 13)
        int64_t i64;
        double d;                  // type 5
        void *p;                   // types 12, 17, 66
    } value;
    int64_t length;                // 16: counted text (type 20)
    const char *text;              // 24: counted text (type 20)
};
static_assert(sizeof(OutputAttr) == 32);
static_assert(offsetof(OutputAttr, type) == 2);
static_assert(offsetof(OutputAttr, value) == 8);
static_assert(offsetof(OutputAttr, length) == 16);
static_assert(offsetof(OutputAttr, text) == 24);

enum OutputAttrType : uint8_t {
    kAttrChar = 1,
    kAttrInt = 3,
    kAttrInt4 = 4,
    kAttrDouble = 5,
    kAttrFixedTexts = 6,           // the address of blank-padded texts of a width given beside it
    kAttrWord7 = 7,                // the address of label records (kOutLabelBytes each)
    kAttrWord11 = 11,
    kAttrObject = 12,
    kAttrWord13 = 13,
    kAttrStorage = 17,
    kAttrCounted = 20,
    kAttrText = 66,
};

// A label record of a type-7 attribute, a whole matrix's column or row names: an int16
// length, then the name in kOutLabelChars characters (the layout of the optimizer's
// parameter names).
inline constexpr int kOutLabelBytes = 34;
inline constexpr int kOutLabelChars = 32;

// A method: (object, entry context, descriptor data word, count, attributes) -> HostStatus.
typedef int (*OutputMethodFn)(void *object, void *context, uint32_t data, int count, OutputAttr *attrs);

struct MethodDescriptor {
    OutputMethodFn fn;             // 0
    unsigned char reserved[8];
    uint32_t data;                 // 16
};
static_assert(offsetof(MethodDescriptor, data) == 16);

struct MethodEntry {
    MethodEntry *next;             // 0
    void *context;                 // 8
    const MethodDescriptor *desc;  // 16
    int32_t number;                // 24
};
static_assert(offsetof(MethodEntry, desc) == 16);
static_assert(offsetof(MethodEntry, number) == 24);

// Class record; an object's first word is its class. The fixed entry is called
// directly as fixed(object, fixed context, code, count, attributes).
struct MethodClass {
    const char *name;              // 0
    const MethodClass *parent;     // 8
    MethodEntry *const *buckets;   // 16
    OutputMethodFn fixed;          // 24
    void *fixed_context;           // 32
    unsigned char reserved[88];
    uint32_t mask;                 // 128
};
static_assert(offsetof(MethodClass, parent) == 8);
static_assert(offsetof(MethodClass, buckets) == 16);
static_assert(offsetof(MethodClass, mask) == 128);

// ---------------------------------------------------------------------------
// Message objects: the session's and the workers' capture objects.
struct ReplayDescriptor;
struct MessageObjectOps {
    void *reserved0[2];
    int (*release)(MessageObject *self);                                                    // 2: captures only
    int (*reset)(MessageObject *self);                                                      // 3
    void *reserved4;
    // 5: prints the text of a kind as it stands (length -1: NUL-terminated); the
    // further arguments are accepted for the calling convention and never read.
    int (*print)(MessageObject *self, int kind, const char16_t *text, int64_t length, va_list ap);
    // 6: formats a wide format into out (capacity in units); *needed receives the
    // units the whole text needs, without the terminator. Returns a status.
    int (*format)(MessageObject *self, char16_t *out, int64_t capacity, int64_t *needed,
                  const char16_t *fmt, va_list ap);
    int (*report)(MessageObject *self, int kind, uint32_t code, va_list ap);                // 7
    void *reserved8[2];
    int (*has_data)(MessageObject *self);                                                   // 10
    int (*replay)(MessageObject *self, uint32_t flags, int64_t a, ReplayDescriptor *desc,
                  int64_t b, int64_t c, int64_t d, int64_t e, int64_t f);                   // 11
};
static_assert(offsetof(MessageObjectOps, reset) == 24);
static_assert(offsetof(MessageObjectOps, print) == 40);
static_assert(offsetof(MessageObjectOps, report) == 56);
static_assert(offsetof(MessageObjectOps, has_data) == 80);
static_assert(offsetof(MessageObjectOps, replay) == 88);

struct MessageObject {
    const MessageObjectOps *ops;
};

// Message kinds.
enum MessageKind { kMsgPlain = 0, kMsgLabel = 1, kMsgNote = 2, kMsgWarning = 3, kMsgError = 4 };

// The one flag word the module passes to the text services (host_next_substring and a
// capture object's replay); what it selects is the host's.
inline constexpr uint32_t kHostTextFlags = 0x20000u;

// Replay descriptor: built by the module, read by the capture object's replay.
struct ReplayDescriptor {
    uint32_t tag;                                                        // 0
    unsigned char reserved0[12];
    int (*zero_a)();                                                     // 16
    int (*zero_b)();                                                     // 24
    unsigned char reserved1[16];
    int (*narrow)(ReplayDescriptor *d, const char *text, int64_t length);              // 48
    int (*wide)(ReplayDescriptor *d, const char16_t *text, int64_t count, int kind);   // 56
    unsigned char reserved2[48];
    void *destination;                                                   // 112
    void *transcoder;                                                    // 120
    uint32_t flags;                                                      // 128
    uint32_t pad;
};
static_assert(offsetof(ReplayDescriptor, zero_a) == 16);
static_assert(offsetof(ReplayDescriptor, narrow) == 48);
static_assert(offsetof(ReplayDescriptor, wide) == 56);
static_assert(offsetof(ReplayDescriptor, destination) == 112);
static_assert(offsetof(ReplayDescriptor, transcoder) == 120);
static_assert(offsetof(ReplayDescriptor, flags) == 128);
inline constexpr uint32_t kReplayTag = 0x6F76656Eu;
enum : uint32_t { kReplayLineMode = 1, kReplayAltPrint = 4, kReplayStripLabel = 8 };

// Transcoder (slot 2 release, slot 4 convert) and the national-language-support
// object (slot 16 create a transcoder, slot 78 default encoding).
struct HostTranscoder;
struct HostTranscoderOps {
    void *reserved0[2];
    int (*release)(HostTranscoder *self);                                            // 2
    void *reserved3;
    int (*convert)(HostTranscoder *self, const char16_t *text, int64_t bytes, char *out,
                   int64_t capacity, int64_t *length);                               // 4
};
struct HostTranscoder {
    const HostTranscoderOps *ops;
};
struct HostNls;
struct HostNlsOps {
    void *reserved0[16];
    HostTranscoder *(*create_transcoder)(HostNls *self, int encoding, int a, int b);  // 16
    void *reserved17[61];
    int (*default_encoding)(HostNls *self);                                          // 78
};
static_assert(offsetof(HostNlsOps, create_transcoder) == 128);
static_assert(offsetof(HostNlsOps, default_encoding) == 624);
struct HostNls {
    const HostNlsOps *ops;
};

// Session operations the frame calls, typed. The query (slot 33) answers code
// kSessionQueryLastError with the flag word kSessionQueryFlags.
inline constexpr int kSessionQueryLastError = 33;
inline constexpr uint32_t kSessionQueryFlags = 0x10000000u;
typedef int (*SessionOptionValueFn)(HostSession *s, const char16_t *key, int key_len, int type, void *value,
                                    int size);                                        // slot 14
typedef int (*SessionQueryFn)(HostSession *s, int code, int32_t *word, uint32_t flags);    // slot 33
typedef MessageObject *(*SessionCreateCaptureFn)(HostSession *s, const char *name);   // slot 5
typedef void *(*SessionCreateEventFn)(HostSession *s, int manual_reset, int initial); // slot 2
typedef HostMemory *(*SessionCreatePoolFn)(HostSession *s, const void *description, void *owner,
                                           const char *name);                         // slot 6

// Thread objects: slot kThreadWaitSlot waits on host events.
inline constexpr int kThreadWaitSlot = 14;
typedef int (*ThreadWaitFn)(void *thread, int count, void *const *events, int *index, uint8_t all, int timeout);

// Events: the first word is the operation table. An event holds a queue of posted 32-bit
// codes; a wait returns while a code is queued (or the event is set) and consumes nothing:
// get delivers the first code, reset consumes it (and clears a set).
enum HostEventSlot : int { kEventRelease = 2, kEventSet = 3, kEventReset = 4, kEventPost = 5, kEventGet = 6 };
typedef int (*EventReleaseFn)(void *event);
typedef int (*EventSetFn)(void *event);
typedef int (*EventResetFn)(void *event);
typedef int (*EventPostFn)(void *event, int32_t code);      // 0 when accepted
typedef int (*EventGetFn)(void *event, int32_t *code);      // 1 when a code is queued
// The table the slots index; the host's events are defined with these types.
struct HostEventOps {
    void *reserved0[2];
    EventReleaseFn release;   // 2
    EventSetFn set;           // 3
    EventResetFn reset;       // 4: clears a set, consumes the first queued code
    EventPostFn post;         // 5: 0 queued, 1 rejected (queue full)
    EventGetFn get;           // 6: 1 when a code is queued (not consumed)
};
static_assert(offsetof(HostEventOps, release) == kEventRelease * sizeof(void *));
static_assert(offsetof(HostEventOps, get) == kEventGet * sizeof(void *));
struct HostEvent {
    const HostEventOps *ops;
};

// Threads the host creates for the module (session slot 10). The start routine's result is
// posted to the exit event on every path; a host error, abort or raise on the thread first
// calls the registered error handler and then unwinds to the innermost guarded call, or,
// outside one, ends the thread with its code.
struct HostThreadDesc {
    int32_t (*start)(void *arg);   // 0
    unsigned char reserved0[16];
    void *arg;                     // 24
    void *ready_event;             // 32
    void *exit_event;              // 40
    unsigned char reserved1[8];
    uint32_t flags;                // 56: kThreadDescFlags
    unsigned char reserved2[20];
};
static_assert(sizeof(HostThreadDesc) == 80 && offsetof(HostThreadDesc, arg) == 24 &&
              offsetof(HostThreadDesc, exit_event) == 40 && offsetof(HostThreadDesc, flags) == 56);
inline constexpr uint32_t kThreadDescFlags = 0x80000000u;
typedef void *(*SessionCreateThreadFn)(HostSession *s, const HostThreadDesc *desc, int zero1, int zero2); // slot 10
typedef int32_t (*HostThreadErrorHandler)(void *thread, void *arg, int32_t code, void *extra);
enum HostThreadSlot : int {
    kThreadEndSlot = 0,            // (thread, 0, 0): waits until the thread has finished
    kThreadReleaseSlot = 1,        // (thread): frees a finished thread object
    kThreadRegisterSlot = 2,       // (thread, handler, arg, 0) -> registration
    kThreadRemoveSlot = 3,         // (thread, registration)
    kThreadGuardedSlot = 4,        // (thread, fn, arg, &result) -> 0 returned, 1 trapped (code in result)
    kThreadLogSinkSlot = 5,        // (thread, sink, arg) -> 0; 1 when thread is not the calling thread
};
// Where the calling thread's log lines go while it is set (null: the log): each line with
// its kind (0 plain, 1 error, 2 warning, 3 note), without the kind's label. A sink that
// returns nonzero leaves the line to the log.
typedef int (*ThreadLogSink)(int kind, const char *text, size_t length, void *arg);
typedef int (*ThreadLogSinkFn)(void *thread, ThreadLogSink sink, void *arg);
typedef int (*ThreadEndFn)(void *thread, int zero1, int zero2);
typedef int (*ThreadReleaseFn)(void *thread);
typedef void *(*ThreadRegisterFn)(void *thread, HostThreadErrorHandler handler, void *arg, int zero);
typedef int (*ThreadRemoveFn)(void *thread, void *registration);
typedef int (*ThreadGuardedFn)(void *thread, int32_t (*fn)(void *), void *arg, int32_t *result);

// ---------------------------------------------------------------------------
// Line-mode printing.
struct PrintState {
    int32_t line_size;             // 0
    unsigned char reserved0[12];
    uint8_t centre;                // 16
    uint8_t reserved1;
    uint8_t single_row;            // 18
    uint8_t reserved2;
    int32_t column;                // 20: last column filled on the line being built
    unsigned char reserved3[12];
    int32_t lines_left;            // 36
    int32_t start_column;          // 40: 1 means no indentation
    int32_t capacity;              // 44: last usable index of the line buffer
    unsigned char reserved4[4];
    char line_kind;                // 52: 'h' header, 'd' data
    unsigned char reserved5[11];
    char *line;                    // 64: index c is column c; index 0 is unused
};
static_assert(offsetof(PrintState, centre) == 16);
static_assert(offsetof(PrintState, single_row) == 18);
static_assert(offsetof(PrintState, column) == 20);
static_assert(offsetof(PrintState, lines_left) == 36);
static_assert(offsetof(PrintState, start_column) == 40);
static_assert(offsetof(PrintState, line_kind) == 52);
static_assert(offsetof(PrintState, line) == 64);

// Number format codes (NumberFormat.code, the decimals of matrix prints and table columns):
// 0 to kFormatMaxDecimals fixed decimals, kFormatBestFit or kFormatBestFitAlt (the same on
// this host) the best fit to the width, kFormatE E notation, -k E notation with k decimals.
inline constexpr int kFormatMaxDecimals = 32;
inline constexpr int kFormatBestFit = 99;
inline constexpr int kFormatBestFitAlt = 98;
inline constexpr int kFormatE = -99;

struct NumberFormat {
    int32_t width;                 // 0
    int32_t code;                  // 4: a number format code
    const double *value;           // 8
    int32_t size;                  // 16: 8
    int32_t pad0;
    char *out;                     // 24
    int32_t out_width;             // 32
    unsigned char reserved[12];
    void *env;                     // 48
    unsigned char tail[24];
};
static_assert(sizeof(NumberFormat) == 80);
static_assert(offsetof(NumberFormat, out) == 24);
static_assert(offsetof(NumberFormat, out_width) == 32);
static_assert(offsetof(NumberFormat, env) == 48);

// The missing value, a negative quiet NaN; any double whose top 16 bits are all ones
// belongs to its family (the special missing values); the low 48 bits tell the members
// apart.
inline constexpr uint64_t kMissingBits = 0xFFFFD10000000000ull;
inline constexpr uint64_t kMissingFamilyTop = 0xFFFF000000000000ull;
inline bool host_bits_missing(uint64_t bits) { return (bits >> 48) == 0xFFFFu; }
// The members of the family that have a name, "." itself, "._" and ".A" to ".Z", carry
// the complement of their character in the byte below the top 16 bits ("." 0xD1, "._"
// 0xA0, ".A" 0xBE, ".I" 0xB6, ".Z" 0xA5); the low 40 bits are zero. Any other member of
// the family is missing without a name.
inline bool host_missing_has_name(char code) { return code == '.' || code == '_' || (code >= 'A' && code <= 'Z'); }
// The bits of the missing value named by code ('.', '_' or 'A'..'Z'); kMissingBits for
// any other code.
inline uint64_t host_special_missing_bits(char code) {
    if (!host_missing_has_name(code)) return kMissingBits;
    return kMissingFamilyTop | (uint64_t(uint8_t(~uint8_t(code))) << 40);
}
// The name of a missing value ('.', '_' or 'A'..'Z'), or 0 when the bits are a number or
// a member of the family without a name.
inline char host_missing_code(uint64_t bits) {
    if (!host_bits_missing(bits) || (bits & 0xFFFFFFFFFFull) != 0) return 0;
    const char code = char(uint8_t(~uint8_t(bits >> 40)));
    return host_missing_has_name(code) ? code : 0;
}
