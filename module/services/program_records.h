// Records the host compiler shares with the module by byte offset: program symbols,
// expression lists, derivative requests, the compile-session registration, the compiled-
// program record reached through the compile area, and the generated-source stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/host_services.h"

// Flag bits of ProgramSymbol.flags (flag byte 1 is flags[0]).
enum ProgramSymbolFlag : uint8_t {
    kPsym1DataSet = 0x80,      // byte 1: read from the input data set
    kPsym1Referenced = 0x40,   // byte 1: named in a statement
    kPsym1Parameter = 0x20,    // byte 1: a model parameter (set by the module)
    kPsym1Array = 0x10,        // byte 1: an array or an array element
    kPsym1Retained = 0x08,     // byte 1: retained with an initial value
    kPsym2Assigned = 0x80,     // byte 2: target of an assignment or DO index
    kPsym3Internal = 0x20,     // byte 3: character, or a symbol the host made (results, listed expressions)
    kPsym4Implicit = 0x80,     // byte 4: implicit parameter (set by the module)
    kPsym5Shared = 0x02,       // byte 5: shared with worker threads (set by the module)
    kPsym5Respelt = 0x04,      // byte 5: the statements write the name in more than one letter case
};

// The degree of a numeric symbol's value as a polynomial in the random effects (the
// derivative variables not marked as model parameters), for every value the statements
// can give it: free of them, affine, quadratic, or anything else (also: not known).
enum ProgramDegree : uint8_t { kDegreeFree = 0, kDegreeAffine = 1, kDegreeQuadratic = 2, kDegreeOther = 3 };

inline constexpr uint32_t kProgramSymbolTag = 0x4D595350u;   // "PSYM"
inline constexpr uint8_t kPsymParameterMark = 0x14;           // ProgramSymbol.kind_c of a parameter

struct ProgramSymbol {
    uint32_t tag;                // 0: kProgramSymbolTag (tells a symbol from a statement item)
    char type;                   // 4: 'n' numeric, 'c' character, ' ' not yet known
    char kind_a;                 // 5: 'v' variable, 'm' model symbol, 'r' derivative result, 'e' listed expression
    char kind_b;                 // 6: 'a' when bound to the module's storage (parameters, effects)
    uint8_t kind_c;              // 7: kPsymParameterMark on a model parameter (set by the module)
    uint8_t flags[5];            // 8: flag bytes 1 to 5
    uint8_t effect_degree;       // 13: a ProgramDegree, set when the compile step ends
    uint8_t reserved0[2];
    int32_t number;              // 16: symbol number in the program
    int32_t input_var;           // 20: input-variable number, > 0 when read from the input data set
    ProgramSymbol *next;         // 24: next symbol of the program, null at the end
    const char *name;            // 32: not terminated
    uint16_t name_len;           // 40
    uint16_t reserved1;
    int32_t assign_count;        // 44: assignments in the statements
    int32_t n_initial;           // 48: starting values held in `initial`
    int32_t length;              // 52: character length in bytes (8 for numeric)
    const double *initial;       // 56: the host's copy of the starting values
    void *value;                 // 64: value descriptor: address of the double or of the character buffer
    int32_t value_length;        // 72: character length of the buffer
    int32_t reserved2;
};
static_assert(sizeof(ProgramSymbol) == 80);
static_assert(offsetof(ProgramSymbol, effect_degree) == 13);
static_assert(offsetof(ProgramSymbol, next) == 24);
static_assert(offsetof(ProgramSymbol, value) == 64);

// A list of program symbols with the address of each entry's value after a run.
struct ExprList {
    int32_t count;               // 0
    int32_t capacity;            // 4
    ProgramSymbol **entries;     // 8
    double **value_slots;        // 16: the caller's array given to host_list_value_slots, or null
};
static_assert(sizeof(ExprList) == 24);

// What a request holds: derivatives (host_derivatives) or first-order dependencies
// (host_dependencies).
enum DerivRequestKind { kRequestDerivatives = 1, kRequestDependencies = 2 };

// A derivative or dependency request and its results.
struct DerivRequest {
    ExprList results;            // 0: result symbols, in the result order
    int32_t *wrt;                // 24: per result, position in the request's variable list
    int32_t *func;               // 32: per result, position in the request's function list
    int32_t tag;                 // 40
    int32_t kind;                // 44: a DerivRequestKind
    int32_t n_functions;         // 48
    int32_t n_variables;         // 52
    unsigned char reserved[112 - 56];
};
static_assert(sizeof(DerivRequest) == 112);

// What a run of the program computes (host_program_run's mode): values only, or values
// and the derivatives of the requests. The further modes ask for part of the derivatives:
// those of first and second order with respect to the variables that are not model
// parameters (the random effects), or the first derivatives alone. Their other results
// are not computed (missing after the run); a host may compute them all.
enum ProgramRunMode {
    kProgramRunValues = 0,
    kProgramRunDerivatives = 1,
    kProgramRunEffectDerivatives = 2,
    kProgramRunFirstDerivatives = 3,
};

// The host's record of the main instance's runs (host_program_run_prepare): opaque here.
struct ProgramRun;

// Run-time notes of a program instance (host_program_instance_notes): per kind of the
// end-of-step summary, the count and where the first was met (line 0: the procedure's
// expressions; the observation 0-based, -1 not known).
struct ProgramNotes {
    long count[4];
    int32_t line[4];
    int32_t column[4];
    int64_t observation[4];
};

// Why a run of the program stopped on its observation (host_program_failure_site).
enum ProgramFailReason {
    kProgramFailNone = 0,
    kProgramFailSubscript = 1,   // an array subscript outside the array's bounds, or missing
    kProgramFailDoByZero = 2,    // an iterative DO with BY 0
    kProgramFailLoopLimit = 3,   // a loop ran past the limit of back edges
    kProgramFailStatement = 4,   // a statement that cannot run (compile error)
};

// The evaluation-purpose word: which expressions a run of the program evaluates after the
// statements besides the model's (those of CONTRAST and ESTIMATE, or of PREDICT).
enum EvalPurpose { kEvalModel = 0, kEvalInference = 1, kEvalPredict = 2 };

// What host_compiler_begin keeps: the module's error flag, error counter, evaluation-purpose
// word (an EvalPurpose), output manager, and the word that holds the observation whose values
// the main instance's data cells hold (0-based in the input data set, -1 none; null: not
// kept), which the host reads only when a run meets the first note of its kind.
struct CompilerRegistration {
    int32_t *error_flag;         // 0
    int32_t *error_count;        // 8
    int32_t *eval_purpose;       // 16
    int32_t zero;                // 24
    int32_t reserved;
    void *output_manager;        // 32
    const int64_t *observation;  // 40
    unsigned char reserved2[16];
};
static_assert(sizeof(CompilerRegistration) == 64);

// The compiled program of a compile session, reached from the compile area.
struct CompiledProgramRecord {
    ProgramSymbol *first;        // 0: first symbol
    int32_t n_symbols;           // 8
    int32_t keeps_state;         // 12: RETAIN or other state carried from run to run
    void *state_a;               // 16: numeric state area (retained values and their derivative cells)
    int64_t state_a_size;        // 24: bytes
    void *state_b;               // 32: character state area
    int64_t state_b_size;        // 40: bytes
    int32_t finalized;           // 48: the compile step has ended and every address is final
    int32_t reserved;
};

// The host part of a compile area begins with three words: the parser's session, the
// compiler's session and the compiled-program record the module reads.
inline constexpr size_t kCompileAreaParserAt = 0;
inline constexpr size_t kCompileAreaCompilerAt = 8;
inline constexpr size_t kCompileAreaProgramAt = 16;
inline CompiledProgramRecord *host_program_record(const CompileArea *area) {
    CompiledProgramRecord *r;
    std::memcpy(&r, area->host_part + kCompileAreaProgramAt, sizeof r);
    return r;
}

struct SourceStream;   // the generated-source stream of a compile session (host record)
