// Fuzz target of the program text: the step splitter, the macro processor over each step's
// text, then each PROC VANTREL step through the parser with the module's grammar; a step
// that parses cleanly is compiled with first and second derivatives of its last assigned
// variable by a few of the variables it reads, and run once, with and without
// derivatives, on made-up values. Any bytes must give steps and numbered problems, never a
// crash or a hang.
#include <cstdint>
#include <string>
#include <vector>

#include "host/cli/host_cli.h"
#include "host/core/host_core.h"
#include "host/lang/host_lang.h"
#include "tests/support/parse_fixture.h"

namespace {

// Derivative variables: numeric variables read and never assigned, as parameters and data
// are; the function: the last numeric variable assigned.
void choose(const SymbolTable &tab, std::vector<int32_t> *vars, int32_t *f) {
    const uint32_t not_plain = kSymArray | kSymCharacter | kSymFunction | kSymEffect;
    *f = -1;
    for (size_t k = 0; k < tab.entries.size(); k++) {
        const SymbolEntry &e = tab.entries[k];
        if (e.marks & not_plain) continue;
        if (e.marks & kSymAssigned) *f = int32_t(k);
        else if ((e.marks & kSymReferenced) && vars->size() < 3) vars->push_back(int32_t(k));
    }
}

void compile_and_run(ProgramIR &&ir) {
    LangProgram prog;
    host_lang_program_init(&prog);
    prog.ir = std::move(ir);
    host_lang_sync_symbols(&prog);
    host_lang_infer_types(&prog);
    std::vector<int32_t> vars;
    int32_t f = -1;
    choose(prog.ir.symbols, &vars, &f);
    std::vector<LangItem> funcs;
    if (f >= 0) funcs.push_back(LangItem{0, f});
    if (!vars.empty()) {
        std::vector<int32_t> deps;
        host_lang_dependents(&prog, funcs.data(), int(funcs.size()), &deps);
        for (int order = 1; order <= 2 && !funcs.empty(); order++) {
            LangRequestOut out;
            if (host_lang_request(&prog, funcs.data(), int(funcs.size()), vars.data(), int(vars.size()), &out) != 0)
                break;
            funcs.clear();
            for (int32_t r : out.results) funcs.push_back(LangItem{1, r});
        }
    }
    if (host_lang_finalize(&prog) != 0) return;
    LangInstance inst;
    host_lang_instance_init(&inst, &prog);
    inst.use_redirect = false;
    inst.put_sink = [](int, const char *, size_t, void *) {};
    double v = 0.5;
    for (int32_t s : vars) *host_lang_value_addr(&inst, s) = (v += 0.75);
    int failure = 0;
    host_lang_run(&inst, 0, 0, &failure);
    if (prog.order > 0) host_lang_run(&inst, 1, 0, &failure);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        host_log_set_sink([](int, const char *, size_t, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    const std::string program(reinterpret_cast<const char *>(data), size);
    ProgramSplit split = host_split_program(program);
    for (const ProgramStep &step : split.steps) {
        std::string out;
        std::vector<MacroError> errors;
        host_lang_macro_expand(step.text, &out, &errors);
        if (step.proc_name != "VANTREL") continue;
        auto parsed = parse_program(step.text);
        if (parsed->res.status == 0 && parsed->msgs.empty()) compile_and_run(std::move(parsed->ses.ir));
    }
    return 0;
}
