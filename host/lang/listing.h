// Listings and source text of a compiled program: statements (LIST), bytecode (LISTCODE),
// derivative structure (LISTDEP), request results (LISTDER), cross reference (XREF), and
// the bounded source text of one expression.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/lang/program.h"

typedef void (*LangLineSink)(const char *text, size_t len, void *arg);

void host_lang_list_program(const LangProgram *p, LangLineSink sink, void *arg);
void host_lang_list_code(const LangProgram *p, int mode, LangLineSink sink, void *arg);
void host_lang_list_derivatives(const LangProgram *p, LangLineSink sink, void *arg);
void host_lang_list_results(const LangProgram *p, const LangRequestOut &out, int tag, LangLineSink sink, void *arg);
void host_lang_list_xref(const LangProgram *p, LangLineSink sink, void *arg);

// Source text of expression e into buf (size bytes, always terminated when size > 0). A compound
// expression is wrapped in parentheses. Returns the length written, or -1 when the text does
// not fit (buf then holds a terminated prefix).
int host_lang_expr_text(const ProgramIR *ir, int32_t e, char *buf, size_t size);
