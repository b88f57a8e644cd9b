// Whole programs through qal for the end-to-end tests: run a program, and read values
// back from the printed listing (Parameter Estimates, Fit Statistics, other tables).
// Each test target compiles this with its own QAL_PATH and E2E_WORK_DIR.
#pragma once

#include <map>
#include <string>
#include <vector>

struct QalRun {
    int status = -1;
    std::string listing;
};

// Writes the program into the work folder (under name) and runs qal on it.
QalRun run_qal(const std::string &program, const std::string &name = "e2e_fit.qal");
std::string read_file(const std::string &path);

// The Parameter Estimates table: per parameter its estimate and, when the table has
// them, its standard error (NaN otherwise).
struct EstimateRow {
    double estimate, std_error;
};
std::map<std::string, EstimateRow> estimate_rows(const std::string &listing);
// Estimates only, by parameter name.
std::map<std::string, double> estimates(const std::string &listing);
// -2 log likelihood as the Fit Statistics table prints it (NaN when absent).
double minus_two_ll(const std::string &listing);
// The whitespace-separated fields of the data lines of the first table with the given
// title: the lines after its dashed rule, up to the first empty line.
std::vector<std::vector<std::string>> table_lines(const std::string &listing, const std::string &title);
