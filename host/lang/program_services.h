// The compiler and program services of a compile session: program symbols, expression lists,
// derivative and dependency requests, the compile step's end, runs of the main instance,
// listings and the generated-source stream. The numbered services wrap these.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/lang/host_lang.h"
#include "host/lang/program.h"
#include "module/services/lang_records.h"
#include "module/services/program_records.h"

struct SourceStream {
    std::string text;               // generated lines, each ended by a newline
    bool closed = false;            // no more text is taken after the compile step ends
    // Where each run of lines was appended: (offset in text, last top-level programming
    // statement parsed before it, -1 before the first).
    std::vector<std::pair<size_t, int32_t>> marks;
};

// The generated statements of one position: compile them after statement `after`.
struct GeneratedPiece {
    int32_t after;
    std::string text;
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
};

// The session of a compile area (null before host_compiler_begin) and the current one of
// this thread (what host_source_open answers).
LangCompile *host_lang_compile(CompileArea *area);
LangCompile *host_lang_current_compile();
// Ends the session and frees it (after the step).
void host_lang_compile_release(CompileArea *area);
// The generated stream after the macro pass (host_lang_generated_text), split by the position of the statement whose event produced each part.
int host_lang_generated_pieces(CompileArea *area, std::vector<GeneratedPiece> *pieces);

// Registers the numbered compiler and program services.
void host_lang_register_compiler_services();
