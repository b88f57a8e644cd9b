// Splits a program into procedure steps: PROC name ...; statements ... RUN;
#pragma once

#include <string>
#include <vector>

struct ProgramStep {
    std::string proc_name;         // upper case
    std::string text;              // from PROC up to (not including) RUN or QUIT
    int first_line = 1;            // program line of the PROC keyword
    bool ended_by_run = false;
};

struct ProgramSplit {
    std::vector<ProgramStep> steps;
    std::vector<std::string> problems;   // unterminated comment or text, stray statements
};

ProgramSplit host_split_program(const std::string &program);

// Exit code ranked from a step status: 0 success, 1 warning, 2 errors, 3 statement errors, 4 internal.
int host_status_rank(int status);
