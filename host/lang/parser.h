// Table-driven LL(1) parser with least-cost error repair. It knows the grammar only
// through the descriptor's tables and hands every semantic action to its caller.
#pragma once

#include <cstdint>
#include <vector>

#include "host/lang/scanner.h"

struct ParserHooks {
    void *user;
    // Carries out an action of the descriptor (its type and data words). last and prev =
    // the two tokens matched most recently. Returns 1 to have the rest of the statement
    // skipped, else 0.
    int (*action)(void *user, int type, const int16_t *data, int n, const Token *last, const Token *prev);
    // A new statement begins at token `first`.
    void (*statement_begin)(void *user, const Token *first);
    // The statement was abandoned after an error that could not be repaired.
    void (*statement_skipped)(void *user);
};

struct ParserStats {
    int32_t syntax_errors;
    int32_t statements;
};

// Parses every statement of `toks` (ending with "$$$"). Syntax errors are reported to the
// session's sink, one per repair, and repaired so that later errors are found too.
void host_ll_parse(LangSession *s, const GrammarDescriptor *g, std::vector<Token> &toks, const ParserHooks *hooks,
                   ParserStats *stats);

// Production chosen for nonterminal A (0-based) on terminal t, or -1. *empty tells whether
// the cell selects an empty-deriving production through FOLLOW.
int host_ll_lookup(const GrammarDescriptor *g, int A, int t);
