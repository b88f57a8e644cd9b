// The statement language as the module hands it to the host parser: the descriptor of
// the tables generated from vantrel.grammar, the names of the statements' slots, flags,
// option codes and parse events generated with them, and the lookup of parsed statements.
#pragma once

#include "module/module.h"
#include "proc/parse/grammar/vt_grammar_names.h"

// A fresh descriptor of the language's tables, allocated from the host memory object.
GrammarDescriptor *vt_grammar_descriptor();

// Number of parsed statements whose name begins with `name` (null matches all); the last
// match is stored through `node`, which is left alone when nothing matches. The first form
// reads the run's ParseResult through the host session records (root, task, procedure
// session, its result word).
int vt_find_statements(const char *name, ParsedStatement **node);
int vt_find_statements(const ParseResult *result, const char *name, ParsedStatement **node);
