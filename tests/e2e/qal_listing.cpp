// Running qal on a program and reading its listing back.
#include "tests/e2e/qal_listing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

// Runs a program through qal and turns the printed listing back into values. run_qal saves the
// program, captures standard output and discards standard error; the parsers then search that text
// for a title and return an empty container or NaN when it is absent. estimates reduces the rows
// estimate_rows has parsed to their first number.
QalRun run_qal(const std::string &program, const std::string &name) {
    std::string path = std::string(E2E_WORK_DIR) + "/" + name;
    // The temporary stream closes at the end of this statement, so the program is fully on disk
    // before qal starts.
    std::ofstream(path) << program;
    QalRun r;
    FILE *p = popen((std::string(QAL_PATH) + " " + path + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.listing.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

bool number(const std::string &text, double *out) {
    char *end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    // The whole field must convert: "12.5" passes, while "12x" and "." fail.
    return end && end != text.c_str() && *end == 0;
}

}  // namespace

std::map<std::string, EstimateRow> estimate_rows(const std::string &listing) {
    std::map<std::string, EstimateRow> out;
    size_t at = listing.find("Parameter Estimates");
    if (at == std::string::npos) return out;
    std::istringstream in(listing.substr(at));
    std::string line;
    std::getline(in, line);
    bool has_se = false;
    while (std::getline(in, line)) {
        if (line.find("StandardError") != std::string::npos) has_se = true;
        std::istringstream ls(line);
        std::string name, value, se;
        if (!(ls >> name >> value)) {
            // Before the first row, lines without a name and a number are headings to skip; after
            // it, such a line ends the table.
            if (!out.empty()) break;
            continue;
        }
        double v, s = NAN;
        if (!number(value, &v)) {
            if (!out.empty()) break;
            continue;
        }
        // A failed conversion leaves 0 in s, which would read as a real standard error, so NaN is
        // restored.
        if (has_se && ls >> se && !number(se, &s)) s = NAN;
        out[name] = EstimateRow{v, s};
    }
    return out;
}

std::map<std::string, double> estimates(const std::string &listing) {
    std::map<std::string, double> out;
    for (const auto &r : estimate_rows(listing)) out[r.first] = r.second.estimate;
    return out;
}

double minus_two_ll(const std::string &listing) {
    size_t at = listing.find("-2 Log Likelihood");
    // The label is 17 characters long, so strtod starts right after it and skips the padding.
    return at == std::string::npos ? NAN : std::strtod(listing.c_str() + at + 17, nullptr);
}

std::vector<std::vector<std::string>> table_lines(const std::string &listing, const std::string &title) {
    std::vector<std::vector<std::string>> rows;
    size_t at = listing.find(title);
    if (at == std::string::npos) return rows;
    at = listing.find("------", at);
    if (at == std::string::npos) return rows;
    std::istringstream in(listing.substr(listing.find('\n', at) + 1));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> fields;
        std::string f;
        while (ls >> f) fields.push_back(f);
        if (fields.empty()) break;
        rows.push_back(fields);
    }
    return rows;
}
