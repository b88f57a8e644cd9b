// Test-only reader of programming statements into the statement IR, so that the compiler's
// tests can be written as program text. It knows nothing of the module's grammar.
#pragma once

#include <string>

#include "host/lang/ir.h"

// Appends the statements of text to ir. Returns an empty string or the first error.
std::string mini_parse(ProgramIR *ir, const std::string &text);
// Parses one expression (for hidden expressions); returns its node or -1.
int32_t mini_parse_expr(ProgramIR *ir, const std::string &text);
