// The qal command's pieces that tests share with it: the step splitter, the status ranks,
// the module loader and the registration of every room's services. The only header of
// host/cli that files outside the folder include.
#pragma once

#include <string>
#include <vector>

#include "module/host_services.h"

// ---------------------------------------------------------------------------
// Steps of a program: PROC name ...; statements ... RUN;
struct ProgramStep {
    std::string proc_name;         // upper case
    std::string text;              // from PROC up to (not including) RUN or QUIT
    int first_line = 1;            // program line of the PROC keyword
    bool ended_by_run = false;
};

// Numbers of the messages about the program as a whole (the language's own messages are
// numbered from 101 to 124 by host/lang).
enum ProgramMessage : int {
    kProgUnclosed = 131,        // a comment or quoted text runs to the end of the program
    kProgStepUnsupported = 132, // a DATA step or an unknown procedure: the step is skipped
    kProgStrayStatement = 133,  // a statement outside any step is ignored
};

// Something wrong with the program outside the steps' statements; rank as for step
// statuses (1 warning, 2 error, 3 statement error).
struct ProgramProblem {
    int line = 0, column = 0;
    int number = 0;
    int rank = 0;
    std::string text;
};

struct ProgramSplit {
    std::vector<ProgramStep> steps;
    std::vector<ProgramProblem> problems;   // unterminated comment or text, DATA steps, stray statements
};

ProgramSplit host_split_program(const std::string &program);

// Exit code ranked from a step status: 0 success, 1 warning, 2 errors, 3 statement errors, 4 internal.
int host_status_rank(int status);

// ---------------------------------------------------------------------------
// The procedure module.
struct LoadedModule {
    void *handle = nullptr;
    const void *image = nullptr;   // the image-information block
    void (*run_entry)() = nullptr;
    int (*stamp)(void *) = nullptr;
};

// Loads the module file, calls its entry with the root and checks its blocks.
// On failure returns false with a message in *error.
bool host_load_procedure_module(const std::string &path, LoadedModule *out, std::string *error);
// Where the module of this build lies.
std::string host_default_module_path();
// Registers the services of every room built into this host.
void host_register_all_services();
