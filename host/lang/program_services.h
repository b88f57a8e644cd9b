// The compile session behind the numbered compiler and program services (program symbols,
// expression lists, derivative and dependency requests, the compile step's end, runs of
// the main instance, listings and the generated-source stream), and what the four service
// files (program_, list_, source_ and run_services.cpp) share.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/lang/host_lang.h"
#include "host/lang/program.h"
#include "module/services/lang_records.h"
#include "module/services/program_records.h"

// What the numbered services return. A refused call had a bad argument or came when the
// session could not serve it; where there is a compile area, its error is raised.
enum LangServiceResult : int { kServiceDone = 0, kServiceRefused = -1 };

struct SourceStream {
    std::string text;               // generated lines, each ended by a newline
    bool closed = false;            // no more text is taken after the compile step ends
    // Where each run of lines was appended: (offset in text, last top-level programming
    // statement parsed before it, -1 before the first).
    std::vector<std::pair<size_t, int32_t>> marks;
    // The statement whose event is appending (line 0 outside events), and where each run of
    // lines of one such statement starts.
    int32_t at_line = 0, at_column = 0;
    struct Origin {
        size_t offset;
        int32_t line, column;
    };
    std::vector<Origin> origins;
};


// The generated statements of one position: compile them after statement `after`.
struct GeneratedPiece {
    int32_t after;
    std::string text;
};

// What every run of the main instance decides once the program is compiled
// (host_program_run_prepare): a run reads the purpose and takes its stream from the table.
struct ProgramRun {
    LangInstance *in = nullptr;
    const int32_t *purpose = nullptr;   // the registration's purpose word, or null (the model)
    bool puts = false;                  // the program has PUT statements: every run may write
    LangRunChoice model[kLangVariantFirstMode + kLangVariantCount]{};   // by mode, for the model
    LangRunChoice other[2]{};           // values, full jet: CONTRAST, ESTIMATE and PREDICT
};

struct LangCompile {
    CompileArea *area = nullptr;
    CompilerRegistration reg{};
    LangProgram prog;
    LangInstance main;
    bool ir_taken = false;          // the parser's IR has been copied into `prog`
    std::deque<ProgramSymbol> psyms;      // per symbol number
    std::deque<ProgramSymbol> rsyms;      // per derivative result
    std::deque<std::string> names;
    std::deque<std::vector<ProgramSymbol *>> list_store;
    std::deque<std::vector<int32_t>> index_store;
    std::vector<std::pair<ExprList *, double **>> pending_slots;
    std::map<const DerivRequest *, LangRequestOut> requests;
    std::vector<int32_t> deps;      // closure of the symbol of the last host_symbol_deps_first
    CompiledProgramRecord record{};
    SourceStream stream;
    bool errors_reported = false;
    bool notes_reported = false;
    bool code_listing_asked = false;   // LISTCODE before the compile step's end, which prints it
    std::vector<LangInstance *> workers;  // worker threads' instances: their run-time notes count with the main's
    ProgramRun run;                 // the main instance's runs, once prepared (run.in set)

    LangCompile() = default;
    LangCompile(const LangCompile &) = delete;
    LangCompile &operator=(const LangCompile &) = delete;
    // An instance that outlives its compile keeps its notes to itself.
    ~LangCompile() {
        for (LangInstance *w : workers) w->owner = nullptr;
    }
};

// The session of a compile area (null before host_compiler_begin) and the current one of
// this thread (what host_source_open answers).
LangCompile *host_lang_compile(CompileArea *area);
LangCompile *host_lang_current_compile();
// Ends the session and frees it (after the step).
void host_lang_compile_release(CompileArea *area);
// The generated stream after the macro pass (host_lang_generated_text), split by the position of the statement whose event produced each part.
int host_lang_generated_pieces(CompileArea *area, std::vector<GeneratedPiece> *pieces);
// The statements that generated each run of lines of `expanded` (the generated text after
// the macro pass, its first line numbered first_line); none where the runs expanded alone
// do not make up that text.
void host_lang_generated_origins(CompileArea *area, const std::string &expanded, int32_t first_line,
                                 std::vector<GeneratedOrigin> *origins);

// Registers the numbered compiler and program services: those of program_services.cpp
// and, through the three calls below, those of list_services.cpp, source_services.cpp and
// run_services.cpp.
void host_lang_register_compiler_services();
void host_lang_register_list_services();
void host_lang_register_source_services();
void host_lang_register_run_services();

// ---------------------------------------------------------------------------
// What the service files share (program_services.cpp).

// Numbers of the compiler's messages (catalogue of host/lang, after the parser's).
enum : int32_t { kMsgCompile = 120, kMsgMacro = 121, kMsgRunNotes = 122, kMsgRunStopped = 123, kMsgLate = 124 };

// Sends a message of the session: through the parse session's sink, or to the log.
void ps_report(LangCompile *C, int32_t line, int32_t column, int32_t number, const std::string &text);
// Raises the module's error flag and adds n to its error count.
void ps_raise_error(LangCompile *C, int n = 1);
// The statement IR the services read: the parser's until the program has taken it.
ProgramIR &ps_cur_ir(LangCompile *C);
// The parser's statements become the program's when the first compiler service needs them.
void ps_take_ir(LangCompile *C);
// Brings the program-symbol records up to the symbol table and refreshes their facts.
void ps_sync_symbols(LangCompile *C);
// Gives every symbol of the program its record, leaving the records' contents to the next
// ps_sync_symbols: a caller that creates many symbols in a row refreshes them once.
void ps_grow_symbols(LangCompile *C);
// The program-symbol record of derivative result r, made when first asked for.
ProgramSymbol *ps_result_symbol(LangCompile *C, int32_t r);
// A request's function: a symbol or a result, from its program-symbol record.
bool ps_to_item(LangCompile *C, const ProgramSymbol *ps, LangItem *it);
// Prints the compiled code on the listing (run_services.cpp).
void ps_list_code(LangCompile *C);
