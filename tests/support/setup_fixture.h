// Runs procedure steps through the real module with the host's rooms registered. Until the
// host's parse service opens the statements' data sets, resolves their variable lists and
// compiles the generated statements itself, a wrapper around it does so here.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct SetupRun {
    int status = 0;
    std::string log;          // every log line, newline-ended
    std::string generated;    // the generated-source stream after the parse
};

// Runs one step (the statements from PROC on); data files are written beforehand by the test.
SetupRun setup_run(const std::string &step_text);
// Runs one step through the procedure's driver built into this test, and calls `look` with
// the procedure context when the set-up has returned (the BY groups are skipped).
struct ProcContext;
SetupRun setup_inspect(const std::string &step_text, const std::function<void(const ProcContext *)> &look);
// Writes a CSV file into the test's working directory and returns its path.
std::string setup_write_csv(const std::string &name, const std::string &content);
