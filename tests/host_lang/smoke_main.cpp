/*
 * Parses the program in the file named by the first argument and prints the outcome for reading by
 * eye: status and messages, then each statement node with its flags and filled slots, then the
 * sizes and symbols of the statement IR.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include "tests/host_lang/parse_fixture.h"
int main(int argc, char **argv) {
    std::ifstream in(argv[1]);
    std::stringstream b; b << in.rdbuf();
    auto p = parse_program(b.str());
    std::printf("status %d syntax %u compile %u stmts %u\n%s", p->res.status, p->res.n_syntax_errors, p->res.n_compile_errors, p->res.n_statements, p->all_messages().c_str());
    for (ParsedStatement *s = p->res.first; s; s = s->next) {
        std::printf("node %.8s class %d event %d flags:", s->name, s->statement_class, s->event);
        for (int f = 0; f < 112; ++f) if (vt_stmt_flag(s, f)) std::printf(" %d", f);
        std::printf("\n");
        // Slots not present are left out. Numbers print their value and the list-like kinds their
        // count; other kinds show only slot and kind.
        for (uint32_t k = 0; k < s->n_slots; ++k) { const OptionSlot &o = s->options[k]; if (!o.present) continue;
            std::printf("  slot %u kind %d ", k, o.kind);
            if (o.kind == kSlotNumber) std::printf("%g", o.number);
            else if (o.kind == kSlotItems || o.kind == kSlotVarNumbers || o.kind == kSlotWords || o.kind == kSlotDoubles || o.kind == kSlotLabel) std::printf("count %d", o.count);
            std::printf("\n"); }
    }
    std::printf("IR stmts %zu exprs %zu symbols:", p->ses.ir.stmts.size(), p->ses.ir.exprs.size());
    for (auto &e : p->ses.ir.symbols.entries) std::printf(" %s", e.name.c_str());
    std::printf("\n");
}
