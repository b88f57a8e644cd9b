// Fuzz target of the program text: the step splitter, then the macro processor over each
// step's text. Any bytes must give steps and numbered problems, never a crash or a hang.
#include <cstdint>
#include <string>
#include <vector>

#include "host/cli/host_cli.h"
#include "host/lang/macro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string program(reinterpret_cast<const char *>(data), size);
    ProgramSplit split = host_split_program(program);
    for (const ProgramStep &step : split.steps) {
        std::string out;
        std::vector<MacroError> errors;
        host_lang_macro_expand(step.text, &out, &errors);
    }
    return 0;
}
