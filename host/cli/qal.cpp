// qal: runs each PROC VANTREL step of a program through the procedure module;
// the listing goes to standard output, the log to standard error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/cli/host_cli.h"
#include "host/core/host_core.h"
#include "host/data/host_data.h"

namespace {

void usage(FILE *to) {
    std::fputs(
        "usage: qal [options] PROGRAM\n"
        "Runs the PROC VANTREL steps of PROGRAM. The listing goes to standard output,\n"
        "the log to standard error; the exit status ranks the worst step status:\n"
        "0 success, 1 warnings, 2 errors, 3 statement errors, 4 internal errors.\n"
        "options:\n"
        "  --option NAME=VALUE   set a host option (for example DEBUG=SYN or FORMCHAR=...)\n"
        "  --library NAME=DIR    make the CSV files in directory DIR the library NAME\n"
        "                        (data sets are then named NAME.member)\n"
        "  -h, --help            show this text\n",
        to);
}

}  // namespace

int main(int argc, char **argv) {
    std::string program_path;
    std::vector<std::pair<std::string, std::string>> libraries;
    host_core_init();
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            usage(stdout);
            return 0;
        }
        if (!std::strcmp(a, "--option")) {
            const char *eq = i + 1 < argc ? std::strchr(argv[i + 1], '=') : nullptr;
            if (!eq || eq == argv[i + 1]) {
                std::fprintf(stderr, "ERROR: --option needs NAME=VALUE.\n");
                usage(stderr);
                return 2;
            }
            host_option_set(std::string(argv[i + 1], eq - argv[i + 1]), eq + 1);
            i++;
            continue;
        }
        if (!std::strcmp(a, "--library")) {
            const char *eq = i + 1 < argc ? std::strchr(argv[i + 1], '=') : nullptr;
            if (!eq || eq == argv[i + 1]) {
                std::fprintf(stderr, "ERROR: --library needs NAME=DIR.\n");
                return 2;
            }
            libraries.emplace_back(std::string(argv[i + 1], eq - argv[i + 1]), eq + 1);
            i++;
            continue;
        }
        if (a[0] == '-' && a[1]) {
            std::fprintf(stderr, "ERROR: Unknown option %s.\n", a);
            usage(stderr);
            return 2;
        }
        if (!program_path.empty()) {
            std::fprintf(stderr, "ERROR: Only one PROGRAM may be given.\n");
            return 2;
        }
        program_path = a;
    }
    if (program_path.empty()) {
        usage(stderr);
        return 2;
    }
    std::ifstream in(program_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ERROR: The program file %s cannot be read: %s.\n", program_path.c_str(), std::strerror(errno));
        return 2;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    ProgramSplit split = host_split_program(buf.str());
    for (const std::string &problem : split.problems) host_log_line(kLogWarning, problem.c_str());

    bool any = false;
    for (const ProgramStep &s : split.steps) any = any || s.proc_name == "VANTREL";
    if (!any) {
        host_logf(kLogError, "The program %s has no PROC VANTREL step.", program_path.c_str());
        return 2;
    }

    host_register_all_services();
    for (const auto &lib : libraries) {
        if (host_data_assign_library(lib.first.c_str(), lib.second.c_str()) != 0) return 2;
    }
    LoadedModule module;
    std::string error;
    if (!host_load_procedure_module(host_default_module_path(), &module, &error)) {
        host_log_line(kLogError, error.c_str());
        return 4;
    }
    int worst = 0;
    for (const ProgramStep &s : split.steps) {
        if (s.proc_name != "VANTREL") {
            host_logf(kLogError, "Line %d: procedure %s is not known to this host; the step is skipped.", s.first_line,
                      s.proc_name.empty() ? "(none)" : s.proc_name.c_str());
            worst = std::max(worst, 2);
            continue;
        }
        int status = host_run_step(module.run_entry, s.text, s.first_line);
        host_logf(kLogNote, "The PROC VANTREL step on line %d ended with status %d.", s.first_line, status);
        worst = std::max(worst, host_status_rank(status));
    }
    std::fflush(stdout);
    return worst;
}
