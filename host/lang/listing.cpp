// Listings of a compiled program: the statements as source text (LIST), the bytecode
// (LISTCODE), the derivative structure (LISTDEP, LISTDER) and the cross reference (XREF).
// Each writes whole lines to a sink; the services route them to the listing.
#include "host/lang/listing.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/lang/bytecode.h"
#include "host/lang/functions.h"

// Writes the bytecode, the derivative structure, request results and the cross reference of a
// compiled program as text lines. Each listing only reads the program, formats a line with
// emit_line and passes it to the caller's sink before going on to the next, so no state is kept
// between calls. Operation codes and frame cells are turned back into names on the way; an
// operation code outside the table prints as a question mark.
const char *host_lang_op_name(int op) {
    static const char *names[] = {
        "end", "mov", "neg", "add", "sub", "mul", "div", "pow", "fn1", "fn2", "fold", "opmin", "opmax",
        "cmp", "not", "and", "or", "in", "ccmp", "cmov", "ccat", "cin", "jmp", "jf", "jeq", "jne", "jlt", "jle", "jgt", "jge", "load", "store",
        "dotest", "put", "file", "abort", "stop", "zerolanes", "fail", "jmov", "jneg", "jadd", "jsub",
        "jmul", "jdiv", "jpow", "jpowc", "jfn1", "jfn2", "jfold", "jopmin", "jopmax"};
    // This checks the number of names only. Their order must follow the operation codes, so a new
    // code needs its name at the same position.
    static_assert(sizeof names / sizeof names[0] == kBcCount, "one name per operation code");
    if (op < 0 || size_t(op) >= sizeof names / sizeof names[0]) return "?";
    return names[op];
}

static void emit_line(LangLineSink sink, void *arg, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void emit_line(LangLineSink sink, void *arg, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length the full text would have had. A line of 600 characters is cut
    // to the 511 that the buffer holds.
    if (size_t(n) >= sizeof buf) n = int(sizeof buf - 1);
    // The text is in a local buffer, so a sink that keeps it has to copy it.
    sink(buf, size_t(n), arg);
}

// Name of the symbol owning frame cell c, with the lane offset, or a temporary.
static std::string cell_name(const LangProgram *p, int32_t c) {
    if (c < 0) return "-";
    for (size_t s = 0; s < p->syms.size(); s++) {
        const LangSymInfo &si = p->syms[s];
        if (si.type != 'n' || si.cell < 0) continue;
        int32_t L = p->patterns[size_t(si.pattern)].lanes;
        // A symbol owns its value cell and one cell for each lane after it. With cell 10 and 2
        // lanes, cell 10 prints as x, 11 as x'1 and 12 as x'2.
        if (c >= si.cell && c <= si.cell + L) {
            std::string n = p->ir.symbols.entries[s].name;
            if (c > si.cell) n += "'" + std::to_string(c - si.cell);
            return n;
        }
    }
    // Symbols are searched first, so only unowned cells get here. Those from clear_hi to the end
    // of the frame print as temporaries, the others with a plain c.
    if (c < int32_t(p->frame_init.size()) && c >= p->clear_hi) {
        char b[40];
        snprintf(b, sizeof b, "t%d", c);
        return b;
    }
    return "c" + std::to_string(c);
}

void host_lang_list_code(const LangProgram *p, int mode, LangLineSink sink, void *arg) {
    const LangCode &code = mode ? p->jet_code : p->value_code;
    emit_line(sink, arg, "Code of the %s (%zu instruction%s, frame %d double%s)", mode ? "values and derivatives" : "values",
              code.instrs.size(), code.instrs.size() == 1 ? "" : "s", p->frame_size, p->frame_size == 1 ? "" : "s");
    for (size_t k = 0; k < code.instrs.size(); k++) {
        const LangInstr &I = code.instrs[k];
        const char *marker = "";
        // When a group is empty, the next one starts at the same instruction; the last match then
        // gives the marker.
        for (int g = 0; g < 3; g++)
            if (int32_t(k) == code.hidden_start[g]) marker = g == 0 ? "  [listed expressions]" : (g == 1 ? "  [CONTRAST/ESTIMATE]" : "  [PREDICT]");
        std::string extra;
        if (I.op == kBcFn1 || I.op == kBcFn2 || I.op == kJFn1 || I.op == kJFn2) extra = host_lang_function_at(I.fn)->name;
        // A conditional jump's truth that takes it is no cell: it is shown where a function's name is.
        const bool compares = I.op >= kBcJeq && I.op <= kBcJge;
        // Comparing jumps keep the deciding truth in d and kBcJf keeps it in fn. That is why d is
        // shown as a dash for comparing jumps below.
        if (compares || I.op == kBcJf) extra = (compares ? I.d : I.fn) ? "true" : "false";
        // For these operations c is the number of the target instruction, which is printed behind
        // the arrow.
        bool jumps = I.op == kBcJmp || I.op == kBcJf || compares || I.op == kBcDoTest;
        emit_line(sink, arg, "%5zu  %-9s %-8s %-12s %-12s %-12s%s%s", k, host_lang_op_name(I.op), extra.c_str(),
                  compares ? "-" : cell_name(p, I.d).c_str(), cell_name(p, I.a).c_str(), I.op == kBcPut ? "" : cell_name(p, I.b).c_str(),
                  jumps ? (" -> " + std::to_string(I.c)).c_str() : "", marker);
    }
}

static std::string pattern_text(const LangProgram *p, int32_t pat) {
    std::string t;
    for (int32_t v : p->patterns[size_t(pat)].vars) {
        if (!t.empty()) t += ' ';
        // Two steps lead to the name: the pattern holds positions in p->vars, and p->vars holds
        // symbol numbers.
        t += p->ir.symbols.entries[size_t(p->vars[size_t(v)])].name;
    }
    return t;
}

void host_lang_list_derivatives(const LangProgram *p, LangLineSink sink, void *arg) {
    emit_line(sink, arg, "Derivative structure (order %d, %zu variable%s)", p->order, p->vars.size(),
              p->vars.size() == 1 ? "" : "s");
    for (size_t s = 0; s < p->syms.size(); s++) {
        const LangSymInfo &si = p->syms[s];
        if (si.type != 'n' || si.pattern == 0) continue;
        emit_line(sink, arg, "  %-20s depends on: %s", p->ir.symbols.entries[s].name.c_str(), pattern_text(p, si.pattern).c_str());
    }
}

void host_lang_list_results(const LangProgram *p, const LangRequestOut &out, int tag, LangLineSink sink, void *arg) {
    emit_line(sink, arg, "Derivative request %d: %zu result%s", tag, out.results.size(), out.results.size() == 1 ? "" : "s");
    for (size_t k = 0; k < out.results.size(); k++) {
        const LangResult &r = p->results[size_t(out.results[k])];
        std::string by;
        for (int q = 0; q < r.order; q++) {
            by += q ? ", " : "";
            by += p->ir.symbols.entries[size_t(p->vars[size_t(r.vars[q])])].name;
        }
        // Results are numbered from 1 here, while the function and variable numbers are printed as
        // stored.
        emit_line(sink, arg, "  %4zu  d%s/d(%s)  function %d, variable %d", k + 1,
                  p->ir.symbols.entries[size_t(r.symbol)].name.c_str(), by.c_str(), out.func[k], out.wrt[k]);
    }
}

void host_lang_list_xref(const LangProgram *p, LangLineSink sink, void *arg) {
    emit_line(sink, arg, "Cross reference");
    const ProgramIR &ir = p->ir;
    // Lines are collected per symbol in the order of the expression nodes. A symbol used twice on
    // a line gets that line twice, and the numbers need not ascend.
    std::vector<std::vector<int32_t>> lines(p->syms.size());
    for (const ExprNode &x : ir.exprs)
        if ((x.kind == kExprSymbol || x.kind == kExprArrayElem) && x.symbol >= 0 && size_t(x.symbol) < lines.size())
            lines[size_t(x.symbol)].push_back(x.line);
    for (size_t s = 0; s < p->syms.size(); s++) {
        if (p->syms[s].hidden) continue;
        std::string t;
        for (int32_t l : lines[s]) t += " " + std::to_string(l);
        emit_line(sink, arg, "  %-20s %c %s", ir.symbols.entries[s].name.c_str(), p->syms[s].type, t.c_str());
    }
}
