// Test fixture: program text through the host parser, the compiler and one instance.
#include "tests/support/lang_fixture.h"

#include <cstring>

#include "tests/support/parse_fixture.h"

// Program text goes through the host parser with the module's grammar, after a procedure
// statement.
bool LangFixture::parse(const std::string &text) {
    host_lang_program_init(&prog);
    auto p = parse_program("vantrel data=d;\n" + text);
    // Any message text counts as a refusal, and prog is then left initialised but without the
    // parsed program.
    error = p->all_messages();
    if (!error.empty()) return false;
    // The symbols are synchronised after the move because that step works on prog, which has the
    // parsed program only from here on.
    prog.ir = std::move(p->ses.ir);
    host_lang_sync_symbols(&prog);
    return true;
}

int32_t LangFixture::sym(const char *name) {
    // A name that is not found is declared with type 'n', so a lookup, even from set or get, can
    // add a symbol.
    int32_t s = host_sym_find(&prog.ir.symbols, name, std::strlen(name));
    if (s < 0) s = host_lang_declare(&prog, name, std::strlen(name), 'n');
    return s;
}

std::vector<int32_t> LangFixture::request_all(const char *f, const std::vector<const char *> &vars, int order) {
    std::vector<int32_t> vs;
    for (const char *v : vars) vs.push_back(sym(v));
    std::vector<LangItem> funcs{LangItem{0, sym(f)}};
    std::vector<int32_t> all;
    for (int k = 1; k <= order; k++) {
        LangRequestOut out;
        host_lang_request(&prog, funcs.data(), int(funcs.size()), vs.data(), int(vs.size()), &out);
        // Each order differentiates the results of the one before, marked by kind 1 instead of 0.
        // With one result per pair, two variables and order 2 give 2 + 4 = 6 numbers, lowest order
        // first.
        funcs.clear();
        for (int32_t r : out.results) {
            funcs.push_back(LangItem{1, r});
            all.push_back(r);
        }
    }
    return all;
}

bool LangFixture::compile() {
    int errs = host_lang_finalize(&prog);
    if (errs) {
        error = prog.messages.empty() ? "error" : prog.messages.back().text;
        return false;
    }
    // The instance exists only after a successful finalize, so set, get and run must follow a
    // compile that returned true.
    host_lang_instance_init(&inst, &prog);
    return true;
}

void LangFixture::set(const char *name, double v) { *host_lang_value_addr(&inst, sym(name)) = v; }
double LangFixture::get(const char *name) { return *host_lang_value_addr(&inst, sym(name)); }

int LangFixture::run(int mode, int *failure) {
    int f = 0;
    int sev = host_lang_run(&inst, mode, 0, &f);
    if (failure) *failure = f;
    return sev;
}
