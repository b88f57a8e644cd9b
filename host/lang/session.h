// One compile session of the host language: the step's source text, the statement IR and
// symbols it produces, the arena that holds statement nodes and slots, and the sink that
// receives the session's numbered messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "host/lang/ir.h"
#include "module/host_services.h"
#include "module/services/lang_records.h"
#include "module/services/program_records.h"

// Numbers of the messages of the host language (catalogue of host/lang).
enum LangMessage : int32_t {
    kMsgSyntax = 101,          // syntax error: found ..., expected ...
    kMsgRange = 102,           // option value outside its range
    kMsgSkipped = 103,         // statement could not be repaired and was ignored
    kMsgUnsupported = 104,     // statement not supported
    kMsgStructure = 105,       // ELSE without IF, END without DO, WHEN outside SELECT, ...
    kMsgToken = 106,           // invalid character, unterminated string or comment
    kMsgNotArray = 107,        // subscripted name that is not an array
    kMsgBadValue = 108,        // invalid value in a list (PARMS range, array bounds, ...)
    kMsgDuplicate = 109,       // statement given twice where one is allowed
    kMsgUnknownVariable = 110, // a listed variable is not in the input data set
    kMsgTooDeep = 111,         // expression or statements nested deeper than the compiler allows
    kMsgNotStatement = 112,    // a word where a statement begins that no statement of the procedure has
};

// Receives every message of the session: position, number and the complete text.
typedef void (*LangMessageSink)(void *user, int32_t line, int32_t column, int32_t number, const char *text);

// Writes "Line l, column c: text" as an ERROR line of the log; the default sink.
void host_lang_log_sink(void *user, int32_t line, int32_t column, int32_t number, const char *text);

// A BY list's entry that names variables by their place or type in the input data set,
// which is known only once the statements have been read (hl_resolve_variable_lists).
enum VarFormKind : int8_t {
    kVarFormRange = 1, kVarFormPrefix = 2, kVarFormAll = 3, kVarFormNumeric = 4, kVarFormChar = 5,
    kVarFormNumbered = 6,      // a numbered range (a1-a5) of one type
};
struct VarListForm {
    VarFormKind kind;
    char type;                 // a range's variables of one type only: 'n', 'c', or 0 for any
    std::string first, last;   // the range's ends; the prefix in first
    int32_t line, column;
    std::vector<std::string> names;   // a numbered range's names, first to last
};

struct LangSession {
    std::string source;             // the step's statements, from the procedure statement on
    int32_t first_line = 1;         // line number of the first source line
    ProgramIR ir;
    LangMessageSink sink = host_lang_log_sink;
    void *sink_user = nullptr;
    uint32_t diag_switches = 0;     // host diagnostic switches turned on by options
    std::vector<std::unique_ptr<unsigned char[]>> arena;
    HostDataSet *input = nullptr;   // DATA= of the procedure statement, open from the first event on
    std::vector<VarListForm> var_forms;   // a list entry's symbol number -1 - k is form k
    std::vector<std::string> listed_vars; // the variables the forms named, as the data set spells them
};

// Zeroed block owned by the session; lives as long as the session.
void *host_lang_alloc(LangSession *s, size_t size);
// Formats and sends one message.
void host_lang_message(LangSession *s, int32_t line, int32_t column, int32_t number, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The host part of a compile area holds three words (module/services/program_records.h):
// the parse session, the compile session (program_services) and the compiled-program record.
static_assert(kCompileAreaCompilerAt == kCompileAreaParserAt + sizeof(void *) &&
              kCompileAreaProgramAt == kCompileAreaCompilerAt + sizeof(void *));

void host_lang_attach(CompileArea *area, LangSession *s);
LangSession *host_lang_session(CompileArea *area);

// Scans and parses `text`, whose first line has number first_line, into result and the
// session's IR, calling `event` (when not null) at the module's events 77-83.
void hl_parse_text(LangSession *s, const std::string &text, int32_t first_line, const GrammarDescriptor *grammar,
                   ParseResult *result, ParseEventFn event, CompileArea *area);

// Parses the session's statements with the module's grammar (the statement part of the
// service host_parse_statements, below). Leaves the statement nodes and the status in `result`
// and the programming statements in the session's IR; calls `event` at events 77-83.
int hl_parse_statements(const GrammarDescriptor *grammar, ParseResult *result, void *unused2, void *unused3,
                        ParseEventFn event, void *unused5, void *work, int one, CompileArea *area);

// The numbered service host_parse_statements for a procedure step: opens the step's
// session on its text when the area has none, parses, opens the data sets named in the
// statements, resolves variable lists against DATA=, and compiles the generated
// statements after the user's.
int hl_parse_step(const GrammarDescriptor *grammar, ParseResult *result, void *unused2, void *unused3,
                  ParseEventFn event, void *unused5, void *work, int one, CompileArea *area);

// Parses generated text (distribution and compartment-model statements after the macro
// pass) and appends its statements to the session's IR after those already there. Only
// programming statements are allowed. Returns 0, or kStatusStatements after errors (reported).
int hl_parse_generated(LangSession *s, const GrammarDescriptor *grammar, const std::string &text, int32_t first_line);

// The input data set's variables as the variable lists see them. find returns 0 when the
// data set has the variable; name gives variable `number`'s name (1-based), null past the
// last; type gives 'n' or 'c', or 0 when the data set cannot tell (its rows unreadable).
struct InputVars {
    int (*find)(void *user, const char *name, size_t len, int32_t *number);
    const char *(*name)(void *user, int32_t number, size_t *len);
    char (*type)(void *user, int32_t number);
    void *user;
};

// Fills the variable numbers of the parsed statements' variable lists (BY in slot 0 of the
// procedure statement, SUBJECT= of RANDOM, REPLICATE) once the input data set is open, and
// expands a BY list's forms (a--b, g:, _ALL_, NUMERIC a--b ...) into the variables they name,
// which the session keeps (LangSession.listed_vars). A name the data set lacks, or a form
// that names no variable, gets a message (a name keeps number 0). Returns the number of
// such errors.
int hl_resolve_variable_lists(ParseResult *result, const InputVars &vars);

// Puts hl_parse_step into the service table.
void host_lang_register_parse_service();
