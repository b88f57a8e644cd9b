// The end-to-end tests' kit: running qal on a program, reading its listing and the CSV
// files it writes, writing the CSV data the tests feed it.
#include "tests/support/e2e_kit.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A function-local static, so that the setting made while other files' statics are
// initialised finds it constructed.
std::string &work_dir() {
    static std::string dir;
    return dir;
}

}  // namespace

void e2e_set_work_dir(const char *dir) { work_dir() = dir; }

std::string work_path(const std::string &name) {
    // With no folder set, the path would become "/name" at the root of the file system, so the
    // process stops here instead of writing there.
    if (work_dir().empty()) {
        std::fprintf(stderr, "e2e kit: the test target defines no E2E_WORK_DIR\n");
        std::abort();
    }
    return work_dir() + "/" + name;
}

// A file that can't be opened reads as an empty string, so a caller can't tell it from an empty
// file. Binary mode keeps the bytes as they are.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

QalRun run_qal(const std::string &program, const std::string &name, int limit_seconds) {
    const std::string path = work_path(name), log = path + ".log";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // program file before qal is started on it.
    std::ofstream(path) << program;
    QalRun r;
    const std::string limit = limit_seconds > 0 ? "timeout -s KILL " + std::to_string(limit_seconds) + " " : "";
    // Only standard output comes through the pipe; standard error goes to the log file, so the two
    // never mix and one reading loop is enough.
    FILE *p = popen((limit + QAL_PATH + " " + path + " 2>" + log).c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.listing.append(buf, n);
    // Must follow the loop that drains the pipe. pclose waits for the command to end, so the log
    // is complete when it is read below.
    int st = pclose(p);
    // A status of -1 means that the command did not exit normally, for instance because a signal
    // ended it.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.log = read_file(log);
    return r;
}

namespace {

// Accepts text only if strtod uses all of it: "12.5" passes, while "12x", "." and "" do not. *out
// is written even on failure (12 for "12x", 0 for "."), so callers must look at the result before
// using it.
bool number(const std::string &text, double *out) {
    char *end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    return end && end != text.c_str() && *end == 0;
}

// The stream positioned after the line that holds the title alone (leading blanks aside).
bool seek_title(std::istringstream &in, const std::string &title) {
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find_first_not_of(' ');
        // The comparison runs to the end of the line, so a longer line that merely starts with the
        // title, or has blanks after it, is no match.
        if (a != std::string::npos && line.compare(a, std::string::npos, title) == 0) return true;
    }
    return false;
}

std::vector<std::string> split_csv_line(const std::string &line) {
    std::vector<std::string> out;
    std::string f;
    for (char c : line) {
        if (c == ',') {
            out.push_back(f);
            f.clear();
        } else if (c != '\r' && c != '"') {
            f.push_back(c);
        }
    }
    // The last field has no comma after it and is added here, even when empty: "1,," gives three
    // fields, and an empty line gives one empty field.
    out.push_back(f);
    return out;
}

}  // namespace

std::map<std::string, EstimateRow> estimate_rows(const std::string &listing) {
    std::map<std::string, EstimateRow> out;
    // Works from the first place where the words occur; the rest of that line is dropped before
    // rows are looked for.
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
        // Lines with fewer than two fields, such as blank ones, are skipped until a row has been
        // found; after that, the first one ends the table.
        if (!(ls >> name >> value)) {
            if (!out.empty()) break;
            continue;
        }
        double v, s = NAN;
        // A column heading such as "Parameter Estimate" fails here because its second word is no
        // number. The same rule applies as above: skipped before the first row, the end of the
        // table after it.
        if (!number(value, &v)) {
            if (!out.empty()) break;
            continue;
        }
        // A failed number() has already overwritten s, for example with 0 for ".", so NaN has to
        // be put back.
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
    // 17 is the length of "-2 Log Likelihood"; strtod then skips the blanks before the value.
    return at == std::string::npos ? NAN : std::strtod(listing.c_str() + at + 17, nullptr);
}

std::vector<std::vector<std::string>> table_lines(const std::string &listing, const std::string &title) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(listing);
    if (!seek_title(in, title)) return rows;
    std::string line;
    // Passes over the column headings up to and including the dashed rule. Without such a rule the
    // stream runs to its end and no rows are returned.
    while (std::getline(in, line) && line.find("---") == std::string::npos) {
    }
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

std::map<std::string, std::vector<double>> table_values(const std::string &listing, const std::string &title,
                                                        int skip) {
    std::map<std::string, std::vector<double>> rows;
    for (const auto &fields : table_lines(listing, title)) {
        // A line needs at least skip + 1 fields to have a key; shorter ones are left out.
        if (fields.size() <= size_t(skip)) continue;
        std::vector<double> values;
        // With skip = 1, the fields "1 b0 2.5 ." give the key "b0" and the values 2.5 and
        // kListingMissing. If a key occurs twice, the later line replaces the earlier one.
        for (size_t k = size_t(skip) + 1; k < fields.size(); k++)
            values.push_back(fields[k] == "." ? kListingMissing : std::strtod(fields[k].c_str(), nullptr));
        rows[fields[size_t(skip)]] = values;
    }
    return rows;
}

CsvCell::CsvCell(double v) {
    if (std::isnan(v)) return;
    char buf[64];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double, whatever the locale. It adds no terminating null, so the text's end comes from
    // r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text.assign(buf, r.ptr);
}

std::string write_work_file(const std::string &name, const std::string &text) {
    // The process id keeps the copies of test processes running side by side apart. The copy lies
    // in the same folder as its target, so the rename stays within one file system.
    const std::string path = work_path(name), own = path + "." + std::to_string(getpid());
    std::FILE *f = std::fopen(own.c_str(), "wb");
    if (!f) return std::string();
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The order matters: fclose runs first so that the file is closed in every case and a failed
    // flush is noticed, and the rename is reached only when both the write and the close
    // succeeded. Otherwise the partial copy is removed and an older file at path stays as it was.
    if (std::fclose(f) != 0 || !written || std::rename(own.c_str(), path.c_str()) != 0) {
        std::remove(own.c_str());
        return std::string();
    }
    return path;
}

std::string write_csv(const std::string &name, const std::vector<std::string> &header,
                      const std::vector<CsvLine> &rows) {
    std::ostringstream out;
    for (size_t k = 0; k < header.size(); k++) out << (k ? "," : "") << header[k];
    out << "\n";
    for (const CsvLine &row : rows) {
        // Cells are written without quoting, so a text that holds a comma would be read back as
        // two fields.
        for (size_t k = 0; k < row.size(); k++) out << (k ? "," : "") << row[k].text;
        out << "\n";
    }
    return write_work_file(name, out.str());
}

int CsvData::col(const std::string &name) const {
    // When a name occurs twice, the first column wins.
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == name) return int(i);
    return -1;
}

std::vector<double> CsvData::numbers(const std::string &name) const {
    std::vector<double> out;
    const int c = col(name);
    if (c < 0) return out;
    // A row too short for the column gives NaN instead of being skipped, so the result has one
    // value per row and columns stay aligned with each other.
    for (const auto &row : rows) out.push_back(size_t(c) < row.size() ? csv_number(row[size_t(c)]) : NAN);
    return out;
}

CsvData read_csv(const std::string &path) {
    CsvData c;
    std::ifstream in(path);
    std::string line;
    // A file that is absent or empty gives no names and no rows.
    if (!std::getline(in, line)) return c;
    c.names = split_csv_line(line);
    while (std::getline(in, line)) c.rows.push_back(split_csv_line(line));
    return c;
}

bool csv_missing(const std::string &field) {
    // The character after the dot decides: ".5" is a number, while "." and ".A" are missing. The
    // cast is needed because isdigit is undefined for negative char values.
    return field.empty() || (field[0] == '.' && (field.size() == 1 || !std::isdigit(static_cast<unsigned char>(field[1]))));
}

double csv_number(const std::string &field) {
    double v;
    // The tests run left to right, so v is read only after number() has set it.
    return csv_missing(field) || !number(field, &v) ? NAN : v;
}

std::map<std::string, std::vector<double>> csv_columns(const std::string &path) {
    const CsvData c = read_csv(path);
    std::map<std::string, std::vector<double>> out;
    for (const std::string &name : c.names) out[name] = c.numbers(name);
    return out;
}

std::vector<CsvRow> csv_rows(const std::string &path, std::vector<std::string> *header) {
    const CsvData c = read_csv(path);
    // The map in each row sorts by name; header gives the caller the columns in file order.
    if (header) *header = c.names;
    std::vector<CsvRow> rows;
    for (const auto &fields : c.rows) {
        CsvRow r;
        // Fields absent from a short row become empty, which csv_number later turns into NaN;
        // fields beyond the header are dropped.
        for (size_t i = 0; i < c.names.size(); i++) r[c.names[i]] = i < fields.size() ? fields[i] : "";
        rows.push_back(r);
    }
    return rows;
}

double csv_number(const CsvRow &row, const std::string &name) {
    auto it = row.find(name);
    return it == row.end() ? NAN : csv_number(it->second);
}

void expect_rel(double got, long double want, double rel, const std::string &what) {
    // The tolerance scales with want, so a wanted value of 0 allows no difference at all. A NaN in
    // got fails the check.
    EXPECT_NEAR(got, static_cast<double>(want), rel * std::fabs(static_cast<double>(want))) << what;
}

void expect_close(const std::map<std::string, double> &got, const std::map<std::string, long double> &want, double rel) {
    for (const auto &w : want) {
        auto g = got.find(w.first);
        // ASSERT_NE returns from this function, so g is not dereferenced when the name is absent,
        // and the remaining names go unchecked. Names found only in got are ignored.
        ASSERT_NE(g, got.end()) << w.first;
        expect_rel(g->second, w.second, rel, w.first);
    }
}
