// The statement language as the module hands it to the host parser: the grammar
// descriptor, the parse-event callback and the lookup of parsed statements by name.
#pragma once

#include <cstdint>

#include "module/host_services.h"
#include "module/services/lang_records.h"

// A fresh descriptor of the language's tables, allocated from the host memory object.
GrammarDescriptor *vt_grammar_descriptor();

// The parser's event callback at the ends of CMPTMODEL, MODEL, RANDOM, CONTRAST,
// ESTIMATE, PREDICT and REPLICATE statements (events 77 to 83).
int vt_parse_event(void *unused1, void *unused2, const uint16_t *event, CompileArea *area);

// The exit callback installed before parsing: reports the compiler's pending errors once
// per run (the termination routine does the same under the same flag).
void vt_parse_error(void);

// Number of parsed statements whose name begins with `name` (null matches all); the last
// match is stored through `node`, which is left alone when nothing matches. The first form
// reads the run's ParseResult through the host session records (root, task, procedure
// session, its result word).
int vt_find_statements(const char *name, ParsedStatement **node);
int vt_find_statements(const ParseResult *result, const char *name, ParsedStatement **node);
