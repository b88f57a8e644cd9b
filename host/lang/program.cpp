// A compile session's program record: its symbols as the compiler sees them, declared
// names, hidden expressions and the compile errors it collects.
#include <cstdio>
#include <string>

#include "host/lang/program.h"

void host_lang_program_init(LangProgram *p) {
    // First: a compile of the program may still be reading what the assignment replaces.
    p->jit.reset();
    *p = LangProgram();
}

void host_lang_sync_symbols(LangProgram *p) {
    size_t n = p->ir.symbols.entries.size();
    if (p->syms.size() < n) p->syms.resize(n);
}

void host_lang_error(LangProgram *p, int32_t line, int32_t column, const std::string &text) {
    p->messages.push_back(LangDiag{line, column, text});
    p->error_count++;
}

int32_t host_lang_declare(LangProgram *p, const char *name, size_t len, char type) {
    int32_t s = host_sym_intern(&p->ir.symbols, name, len, 0, 0);
    host_lang_sync_symbols(p);
    if (p->syms[size_t(s)].declared == ' ' && type != ' ') p->syms[size_t(s)].declared = p->syms[size_t(s)].type = type;
    p->finalized = false;
    return s;
}

int32_t host_lang_hidden_expr(LangProgram *p, int32_t expr, int group) {
    char name[40];
    int n = snprintf(name, sizeof name, "_EXPR%d#", int(p->ir.symbols.entries.size()));
    int32_t s = host_sym_intern(&p->ir.symbols, name, size_t(n), 0, 0);
    host_lang_sync_symbols(p);
    LangSymInfo &si = p->syms[size_t(s)];
    si.hidden = uint8_t(1 + (group < kHiddenModel ? kHiddenModel : (group > kHiddenPredict ? kHiddenPredict : group)));
    si.hidden_expr = expr;
    host_sym_mark(&p->ir.symbols, s, kSymAssigned);
    p->finalized = false;
    return s;
}
