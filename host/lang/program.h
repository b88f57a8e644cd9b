// The compiled program of one compile session and its run-time instances.
// `LangProgram` owns the statement IR, the compiler's facts about every symbol, the
// derivative requests with their results, and (after host_lang_finalize) the register
// bytecode. The bytecode is immutable; all mutable state lives in a `LangInstance`.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/lang/ir.h"
#include "module/services/program_records.h"

// Bytes of a character variable whose length nothing gives (LENGTH DEFAULT= changes it
// for one program).
inline constexpr int32_t kLangDefaultCharLength = 8;

// Groups of hidden expressions, evaluated after the statements. The model group runs at
// every run; the others only when the evaluation purpose word (an EvalPurpose) names them,
// so a group's number is also the purpose that selects it.
enum LangHiddenGroup : int {
    kHiddenModel = kEvalModel,           // model statements and RANDOM expressions
    kHiddenContrast = kEvalInference,    // CONTRAST and ESTIMATE expressions
    kHiddenPredict = kEvalPredict,       // PREDICT expressions
    kHiddenGroupCount = 3,
};

// The severity of a run that ABORT stopped (an ABORT code above it is the severity).
inline constexpr int kLangAbortSeverity = 3;

// ---------------------------------------------------------------------------
// Compiler facts per symbol, parallel to ProgramIR.symbols.entries.
struct LangSymInfo {
    char type = ' ';                // 'n' numeric, 'c' character, ' ' not yet known
    char declared = ' ';            // type given by a declaration service or the input data set
    uint8_t hidden = 0;             // 1 + LangHiddenGroup of a listed expression's value; 0 not hidden
    uint8_t retained = 0;           // RETAIN (or otherwise carried from run to run)
    uint8_t has_initial = 0;        // `initial` holds a RETAIN initial value or starting values
    uint8_t declared_by_input = 0;  // `declared` (and the length) came from the input data set
    int32_t input_var = 0;          // input-variable number (> 0: read from the input data set)
    int32_t char_length = 0;        // character length in bytes
    double *redirect = nullptr;     // the module's address of the value (parameters, effects)
    std::vector<double> initial;    // starting or initial values
    std::string initial_text;       // character initial value
    int32_t hidden_expr = -1;       // the expression of a hidden symbol
    // Assignments through an array that holds the symbol as an element (a[i] = ... may
    // assign any of them), counted afresh by each type analysis.
    int32_t array_assigns = 0;
    // Degree of the value as a polynomial in the random effects (a ProgramDegree), valid
    // after host_lang_finalize.
    uint8_t effect_degree = kDegreeOther;
    // Layout, valid after host_lang_finalize.
    int32_t cell = -1;              // numeric: frame index of the value, lanes follow; character: byte offset
    int32_t pattern = 0;            // derivative pattern (0: none)
};

// Variables (by position in the program's derivative variable list) a jet carries.
// Lanes: the m first derivatives, then the second-order lanes some result needs (and the
// pairs inside needed triples), then the needed third-order lanes. A lane of a multiset no
// request can reach is a structural zero and is not stored.
struct LangPattern {
    std::vector<int32_t> vars;      // ascending
    int32_t lanes = 0;              // derivative cells after the value
    int32_t n2 = 0, n3 = 0;         // second- and third-order lanes
    std::vector<int32_t> l2;        // per second-order lane: positions i <= j in vars
    std::vector<int32_t> l3;        // per third-order lane: positions i <= j <= k, then the lane
                                    // indices of (i,j), (i,k), (j,k) among the lanes
};

// One derivative result: a base symbol differentiated by a multiset of variables.
struct LangResult {
    int32_t symbol;                 // base function symbol
    int32_t order;                  // 1..3
    int32_t vars[3];                // program variable positions, ascending
};

// An entry of a request's function list: a symbol, or an earlier result.
struct LangItem {
    int32_t kind;                   // 0 symbol, 1 result
    int32_t index;
};

struct LangRequestOut {
    std::vector<int32_t> results;   // result numbers
    std::vector<int32_t> wrt;       // per result: position in the request's variable list
    std::vector<int32_t> func;      // per result: position in the request's function list
};

// A compile error, shown once by the services.
struct LangDiag {
    int32_t line, column;
    std::string text;
};

// ---------------------------------------------------------------------------
// Bytecode.
struct LangInstr {
    uint16_t op;
    uint16_t fn;                    // function number, comparison code, ...
    int32_t d, a, b, c;             // frame indices, character registers, jump targets, table indices
};

// A fused value-and-jet operation's operands: how each operand's lanes map into the target's.
enum : int32_t { kMapSame = -1, kMapNone = -2 };
struct LangJetOp {
    int32_t pat;                    // target pattern
    int32_t m;                      // target pattern size
    int32_t lanes;                  // target lanes
    int32_t a_map, a_lanes;         // kMapSame, kMapNone or start in LangCode.maps
    int32_t b_map, b_lanes;
};

// Whether a jet rule leaves out terms in native code, and so ends each lane with + 0 on both
// paths: an operand with lanes whose map leaves some lanes of the target zero (an exact zero
// in every run), or a quotient whose numerator has lanes (its partials by the numerator
// alone, and by two numerators and the denominator, are zeros whatever the operands).
inline bool jet_rule_zeros(const LangJetOp &j, bool quotient) {
    auto map_zeros = [&](int32_t map, int32_t src_lanes) { return map >= 0 && src_lanes < j.lanes; };
    return (j.a_map != kMapNone && (quotient || map_zeros(j.a_map, j.a_lanes))) || map_zeros(j.b_map, j.b_lanes);
}

struct LangCharReg {
    int32_t offset, length;         // bytes in the instance's character area
};

struct LangArray {
    int32_t first;                  // start in LangCode.elements (frame indices of element cells)
    int32_t n;
    int32_t lo;                     // lower bound of the single subscript
    int32_t lanes;                  // element lanes (every element has the array's pattern)
    int32_t symbol;
};

struct LangPutItem {
    uint8_t kind;                   // IrItemKind of a PUT item
    uint8_t is_char;
    int32_t reg;                    // numeric frame index or character register
    int32_t symbol;                 // named output
};

// Where the code of a statement starts: a run that fails at an instruction is reported at
// the statement of the last mark at or before it. Marks ascend by instruction.
struct LangLineMark {
    int32_t instr;
    int32_t line, column;
};

// Why a run stopped with a failure.
// The module reads the reason of a failed run through the boundary's codes.
enum LangFailReason : int {
    kFailNone = kProgramFailNone,
    kFailSubscript = kProgramFailSubscript,   // an array subscript outside the array's bounds (or missing)
    kFailDoByZero = kProgramFailDoByZero,     // an iterative DO with BY 0
    kFailLoopLimit = kProgramFailLoopLimit,   // a loop ran past the limit of back edges
    kFailStatement = kProgramFailStatement,   // a statement that cannot run (compile error)
};

struct LangCode {
    std::vector<LangInstr> instrs;
    std::vector<LangLineMark> lines;
    std::vector<LangJetOp> jops;
    std::vector<int32_t> maps;
    std::vector<LangCharReg> cregs;
    std::vector<LangArray> arrays;
    std::vector<int32_t> elements;
    std::vector<double> in_values;  // IN lists: (lo, hi) pairs
    std::vector<int32_t> in_cregs;  // IN lists of character values
    std::vector<LangPutItem> puts;
    int32_t entry = 0;              // first instruction of the statements
    int32_t hidden_start[kHiddenGroupCount] = {0, 0, 0};  // first instruction of each hidden group
    // The set-up of a run of this code, as (first, count) ranges: the cells of the cleared
    // region set missing, the lanes of assigned input variables set to zero and the bytes of
    // the cleared character region blanked. Only what a run of this code could read before
    // writing it, or leave for the module to read, is set (host_lang_plan_setup).
    std::vector<int32_t> clear_cells;
    std::vector<int32_t> zero_cells;
    std::vector<int32_t> blank_bytes;
};

// A cheaper form of the derivative code for runs that need only some lanes (a
// ProgramRunMode above kProgramRunDerivatives): the jet code's instructions over the same
// frame, each jet carrying only the lanes of the multisets the variant keeps. Operations
// and their operand kinds are the jet code's, so every value, note and kept lane comes out
// bit for bit as the full jet gives it.
struct LangVariant {
    bool built = false;             // false: runs of this mode use jet_code
    LangCode code;
    std::vector<int32_t> moves;     // (from, to) cell pairs: kept result lanes to their cells in the
                                    // full layout, in an order that never overwrites a later source
    std::vector<int32_t> unset;     // result cells the variant does not compute: missing after a run
};

// The variants by run mode: kProgramRunEffectDerivatives, kProgramRunFirstDerivatives.
inline constexpr int kLangVariantCount = 2;
inline constexpr int kLangVariantFirstMode = kProgramRunEffectDerivatives;

// ---------------------------------------------------------------------------
struct LangJit;

// A program's native code (jit.cpp). A compile may read the program on a thread of its own:
// the program waits for that compile before it lets go of the code or takes other code, and
// is neither copied nor moved (a compile would read it while it changes). A program is set
// anew only from a new one, once it has let go of its code (host_lang_program_init).
class LangJitRef {
public:
    LangJitRef() = default;
    LangJitRef(const LangJitRef &) = delete;
    LangJitRef &operator=(const LangJitRef &) = delete;
    LangJitRef &operator=(LangJitRef &&o) noexcept {
        assign(std::move(o.p_));
        return *this;
    }
    ~LangJitRef() { reset(); }
    // Waits for a compile still running, then lets go of the code.
    void reset() { assign(nullptr); }
    void assign(std::shared_ptr<LangJit> p) noexcept;
    LangJit *get() const { return p_.get(); }
    LangJit *operator->() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }
    const std::shared_ptr<LangJit> &shared() const { return p_; }
    friend bool operator==(const LangJitRef &r, std::nullptr_t) { return r.p_ == nullptr; }

private:
    std::shared_ptr<LangJit> p_;
};

struct LangProgram {
    ProgramIR ir;
    std::vector<LangSymInfo> syms;  // grows with ir.symbols
    std::vector<int32_t> vars;      // derivative variables (symbols), in order of first request
    std::vector<LangResult> results;
    std::vector<LangPattern> patterns;   // [0] is the empty pattern
    std::vector<LangDiag> messages;
    int32_t order = 0;              // highest derivative order requested
    int32_t error_count = 0;
    bool finalized = false;

    // After finalize: layout and code.
    int32_t frame_size = 0;         // doubles
    int32_t char_size = 0;          // bytes
    int32_t state_lo = 0, state_hi = 0;        // retained numeric cells [lo, hi)
    int32_t cstate_lo = 0, cstate_hi = 0;      // retained character bytes
    int32_t clear_lo = 0, clear_hi = 0;        // cells every run starts from missing (each code's
                                               // set-up clears those its runs could observe)
    int32_t cclear_lo = 0, cclear_hi = 0;      // character bytes every run starts from blank
    int32_t max_lanes = 0;
    std::vector<double> frame_init; // constants and retained initial values
    std::vector<char> char_init;
    LangCode value_code;            // execution mode 0
    LangCode jet_code;              // every other mode
    std::vector<uint8_t> var_is_param;    // per derivative variable: a model parameter (given before
                                          // finalize; the effect variant leaves its lanes out)
    LangVariant variants[kLangVariantCount];   // by run mode, from kLangVariantFirstMode
    std::vector<int32_t> seeds;     // per derivative variable: the cell holding its own lane 1
    // Cells of the symbols whose value is read from the module's address, with that address:
    // read at every run.
    std::vector<std::pair<int32_t, const double *>> redirect_cells;
    std::vector<int32_t> lane_resets;     // (cell, lanes) pairs: lanes every run starts from zero (input
                                          // variables the statements assign: a value just read has none)
    bool keeps_state = false;
    // Native code of both streams once compiling pays (jit.cpp); shared read-only by every
    // instance, null when the program runs on the executor only.
    LangJitRef jit;
};

// Run-time notes counted per instance and reported once.
enum LangNote { kNoteMissingOperand = 0, kNoteDomain, kNoteDivZero, kNoteOverflow, kNoteCount };

typedef void (*LangPutSink)(int target, const char *text, size_t len, void *arg);

// The size of a cache line, the unit that cores exchange when one writes.
inline constexpr size_t kLangCacheLine = 64;

// An allocator of whole cache lines: worker threads write their instances' arrays on every
// run, and an array that shared a line with another thread's block would send that line
// from core to core on each write.
template <class T>
struct LangLineAllocator {
    using value_type = T;
    LangLineAllocator() = default;
    template <class U>
    LangLineAllocator(const LangLineAllocator<U> &) {}
    static size_t bytes(size_t n) { return (n * sizeof(T) + kLangCacheLine - 1) / kLangCacheLine * kLangCacheLine; }
    T *allocate(size_t n) { return static_cast<T *>(::operator new(bytes(n), std::align_val_t(kLangCacheLine))); }
    void deallocate(T *p, size_t) { ::operator delete(p, std::align_val_t(kLangCacheLine)); }
    template <class U>
    bool operator==(const LangLineAllocator<U> &) const { return true; }
};
template <class T>
using LangLineVector = std::vector<T, LangLineAllocator<T>>;

// On lines of its own, as are its arrays (LangLineAllocator): a worker's instance is
// written by that worker alone.
struct alignas(kLangCacheLine) LangInstance {
    const LangProgram *prog = nullptr;
    LangLineVector<double> frame;
    LangLineVector<char> chars;
    LangLineVector<double> scratch;    // four jet vectors of max_lanes + 1: two mapped operands, an output, zeros
    LangLineVector<double> saved_state;
    LangLineVector<char> saved_cstate;
    long notes[kNoteCount] = {0, 0, 0, 0};
    // The statement of each kind's first note (line 0: the procedure's expressions), for the
    // wrap-up's summary; set by host_lang_note when the count leaves 0.
    int32_t note_line[kNoteCount] = {0, 0, 0, 0};
    int32_t note_column[kNoteCount] = {0, 0, 0, 0};
    int64_t note_observation[kNoteCount] = {-1, -1, -1, -1};   // 0-based, -1 not known
    const int64_t *observation = nullptr;   // the module's word of the observation its cells hold
    int file_target = kFileLog;     // FileTarget of PUT: the log or the listing
    LangPutSink put_sink = nullptr;
    void *put_arg = nullptr;
    bool use_redirect = true;       // read redirected values from the module's addresses
    void *owner = nullptr;          // a worker's instance: the compile (LangCompile) whose notes it adds to
    std::string line;               // PUT line being built
    int last_error_line = 0;        // line of the statement that stopped the last run
    int last_error_column = 0;
    int last_error_reason = kFailNone;   // LangFailReason of the last failed run
    long jit_runs = 0;              // runs not yet added to the program's shared count toward
                                    // compiling native code (added in batches)
};

// Counts a note of `kind` met by instruction pc of `code`; the first of its kind also
// records its statement. The run's missing-value path, not its usual one.
void host_lang_note(LangInstance *in, const LangCode *code, int32_t pc, int kind);

// The reason and statement of this thread's last failed run as a sentence for the log, or an
// empty text when the last run did not fail.
std::string host_lang_last_failure();
// The same as codes: the reason (a LangFailReason) and the statement's line and column (line
// 0: the expressions of the procedure's statements); false when the last run did not fail.
bool host_lang_last_failure_site(int *reason, int *line, int *column);

// ---------------------------------------------------------------------------
// Compile side.
void host_lang_program_init(LangProgram *p);
// Brings `syms` up to the size of the IR's symbol table.
void host_lang_sync_symbols(LangProgram *p);
// Declares (or finds) a symbol; type 'n', 'c' or ' '.
int32_t host_lang_declare(LangProgram *p, const char *name, size_t len, char type);
// A hidden symbol evaluated after all statements, in a LangHiddenGroup.
int32_t host_lang_hidden_expr(LangProgram *p, int32_t expr, int group);
// Records a derivative request; results as the request contract fixes them. Returns 0 or -1.
int host_lang_request(LangProgram *p, const LangItem *funcs, int nf, const int32_t *var_syms, int nv,
                      LangRequestOut *out);
// Symbols the function depends on through data flow and conditions (transitive).
void host_lang_dependents(LangProgram *p, const LangItem *funcs, int nf, std::vector<int32_t> *out);
bool host_lang_symbol_depends(LangProgram *p, int32_t a, int32_t b);
// Types, lengths and retained marks from the declarations and assignments seen so far.
void host_lang_infer_types(LangProgram *p);
// Lays out the frame and generates both code streams. Returns the number of errors.
int host_lang_finalize(LangProgram *p);
void host_lang_error(LangProgram *p, int32_t line, int32_t column, const std::string &text);

// The saved form for worker threads: IR and symbol facts, no address. Load returns
// kProgramLoaded, or kProgramDamaged for a damaged or foreign text.
enum LangProgramLoad : int { kProgramLoaded = 0, kProgramDamaged = -1 };
void host_lang_program_save(const LangProgram *p, std::string *out);
int host_lang_program_load(const std::string &in, LangProgram *p);

// Run side.
void host_lang_instance_init(LangInstance *in, const LangProgram *p);
// Runs the statements once. mode 0 values only; otherwise values and derivatives, with
// a ProgramRunMode above 1 only those that mode names (when the program has that variant).
// purpose selects the hidden groups. Returns severity: 0 ok, kLangAbortSeverity or more
// after ABORT.
int host_lang_run(LangInstance *in, int mode, int purpose, int *failure);
// What a run decides from its program, mode and purpose alone: the code stream (the value
// code 0, the jet code 1, then the variants), its code, and the variant that owns the code
// (null for the value and jet code). A caller that runs one program in few modes makes it
// once per mode and runs with host_lang_run_chosen.
struct LangRunChoice {
    int stream;
    const LangCode *code;
    const LangVariant *variant;
};
LangRunChoice host_lang_run_choice(const LangProgram *p, int mode, int purpose);
// host_lang_run with its choice made (for the instance's program, the run's mode and purpose).
int host_lang_run_chosen(LangInstance *in, const LangRunChoice &choice, int purpose, int *failure);
// Resets the retained state to its initial values (start of a pass).
void host_lang_begin_pass(LangInstance *in);
void host_lang_state_save(LangInstance *in);
void host_lang_state_restore(LangInstance *in);
// Addresses in an instance.
double *host_lang_value_addr(LangInstance *in, int32_t symbol);
double *host_lang_result_addr(LangInstance *in, int32_t result);
char *host_lang_char_addr(LangInstance *in, int32_t symbol, int32_t *length);
// Frame index of a result's cell in the program's layout.
int32_t host_lang_result_cell(const LangProgram *p, int32_t result);
// Fills the set-up ranges of one of p's code streams (variant: the variant that owns
// `code`, whose moves and unset cells end its runs; null for the value and jet code). A
// stream the analysis cannot follow keeps the whole set-up. Part of finalize.
void host_lang_plan_setup(const LangProgram *p, LangCode *code, const LangVariant *variant);
