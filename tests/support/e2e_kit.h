// The kit of the end-to-end tests: write a program and its CSV data into the test's work
// folder, run qal on it, read values back from the listing and from output CSV files, and
// compare with references. The kit is built once; each test target names its own work
// folder with E2E_WORK_DIR, which this header hands to the kit when the program starts.
#pragma once

#include <map>
#include <string>
#include <vector>

// The test target's work folder; a test that includes this header sets it before main.
void e2e_set_work_dir(const char *dir);
#ifdef E2E_WORK_DIR
inline const bool e2e_work_dir_set = (e2e_set_work_dir(E2E_WORK_DIR), true);
#endif

// Path of a file in the test target's work folder.
std::string work_path(const std::string &name);
// Writes text as the work folder's file `name`, its path (empty on failure). Test processes
// that run side by side share the folder and may write the same file: each writes its own
// copy and renames it into place, so that none reads a file another is rewriting.
std::string write_work_file(const std::string &name, const std::string &text);
std::string read_file(const std::string &path);

struct QalRun {
    int status = -1;
    std::string listing;  // standard output
    std::string log;      // standard error
};

// Writes the program into the work folder under name, runs qal on it and keeps its log
// next to it (name with ".log"). With limit_seconds, a run still going then is killed (status
// 137): a safety net for a test that a run ends, not a measure of its speed.
QalRun run_qal(const std::string &program, const std::string &name = "e2e.qal", int limit_seconds = 0);

// --- The listing ---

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
// title (a line of its own): the lines after its dashed rule, up to the first empty line.
std::vector<std::vector<std::string>> table_lines(const std::string &listing, const std::string &title);
// How a "." cell of a listing table is returned by table_values.
inline constexpr double kListingMissing = -1e300;
// The data lines of a table by their first field after `skip` leading ones; the fields
// after it as numbers ("." is kListingMissing).
std::map<std::string, std::vector<double>> table_values(const std::string &listing, const std::string &title,
                                                        int skip = 0);

// --- CSV files ---

// One cell of a CSV file to write: a number in its shortest exact form (NaN as an empty,
// missing cell) or a text as it stands.
struct CsvCell {
    std::string text;
    CsvCell(double v);
    CsvCell(int v) : text(std::to_string(v)) {}
    CsvCell(const char *s) : text(s) {}
    CsvCell(std::string s) : text(std::move(s)) {}
};
using CsvLine = std::vector<CsvCell>;
// Writes a CSV file into the work folder: the header line, then the rows. Returns its path.
std::string write_csv(const std::string &name, const std::vector<std::string> &header,
                      const std::vector<CsvLine> &rows);

// A CSV file as text fields (quotes and carriage returns removed).
struct CsvData {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
    int col(const std::string &name) const;  // -1 when absent
    // The column's values as numbers (missing cells NaN); empty when there is no such column.
    std::vector<double> numbers(const std::string &name) const;
};
CsvData read_csv(const std::string &path);
// An empty field, "." or a special missing value (".A", "._", ...).
bool csv_missing(const std::string &field);
// The field as a number: NaN when it is missing or not a number.
double csv_number(const std::string &field);
// Every column as numbers, by name.
std::map<std::string, std::vector<double>> csv_columns(const std::string &path);
// Every row as fields by column name.
using CsvRow = std::map<std::string, std::string>;
std::vector<CsvRow> csv_rows(const std::string &path, std::vector<std::string> *header = nullptr);
// A row's field as a number (NaN when missing or absent).
double csv_number(const CsvRow &row, const std::string &name);

// --- Comparisons ---

// |got - want| <= rel |want|.
void expect_rel(double got, long double want, double rel, const std::string &what);
// Each wanted value by name is present in got and within rel of it.
void expect_close(const std::map<std::string, double> &got, const std::map<std::string, long double> &want, double rel);
