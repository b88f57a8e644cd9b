// Data files a step cannot use as named: an output that is the file of an input or of
// another output of the step, and a data set with a header and no rows. Each ends with a
// message naming the data set and a status that is not a success, and no file is overwritten.
// An input that cannot be read is told once; a file as R writes it is read and fitted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "tests/e2e/bad_input/bad_program_kit.h"
#include "tests/support/orthodont.h"

namespace {

void write_text(const std::string &path, const std::string &text) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// The orange-tree fit on `data`, with options for the RANDOM statement and extra statements.
std::string trees(const std::string &data, const std::string &random_options, const std::string &statements = "") {
    return "proc vantrel data='" + data +
           "';\n"
           "  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n"
           "  num = b1 + u1;\n"
           "  ex = exp(-(age - b2) / b3);\n"
           "  den = 1 + ex;\n"
           "  model circumference ~ normal(num / den, s2e);\n"
           "  random u1 ~ normal(0, s2u) subject=tree " +
           random_options + ";\n" + statements + "run;\n";
}

// Before, an output naming the input replaced the data with the predictions and two
// outputs naming one file lost the first, both with status 0. The files are compared as
// files: another spelling of the path or a hard link to the input is the same file.
TEST(BadData, OutputsThatNameAFileTheStepAlreadyUses) {
    const std::string orange = read_file(E2E_SOURCE_DIR "/examples/orange.csv");
    const std::string input = work_path("trees.csv");
    const std::string link = work_path("trees_link.csv");
    write_text(input, orange);
    ::unlink(link.c_str());
    ASSERT_EQ(::link(input.c_str(), link.c_str()), 0);
    ::mkdir(work_path("sub").c_str(), 0755);
    const std::string twice = work_path("twice.csv");
    ::unlink(twice.c_str());

    const struct {
        const char *name;
        std::string program;
        int status;
        const char *message;
    } cases[] = {
        {"out_is_input", trees(input, "out='" + input + "'"), 2, "which the input data set"},
        {"out_is_input_respelled", trees(input, "out='" + work_path("sub/../trees.csv") + "'"), 2,
         "which the input data set"},
        {"out_is_hard_link", trees(input, "out='" + link + "'"), 2, "which the input data set"},
        {"two_outputs_one_file", trees(input, "out='" + twice + "'", "  predict num out='" + twice + "';\n"), 2,
         "which the output data set"},
        {"distinct_output", trees(input, "out='" + work_path("fine.csv") + "'"), 0, "ended with status 0"},
    };
    for (const auto &c : cases) {
        QalRun r = run_qal(c.program, std::string("files_") + c.name + ".qal");
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << "\n" << r.log;
        EXPECT_EQ(read_file(input), orange) << c.name;
    }
}

// A header and no rows: nothing can be fitted, which was only a warning with status 0. A
// program that compares a variable with a text said "Character and numeric values are
// mixed" instead, every column of a file without values being numeric.
TEST(BadData, DataSetWithoutRows) {
    const std::string empty = work_path("no_rows.csv");
    write_text(empty, "tree,age,circumference\n");
    for (const std::string statements : {"", "  if tree = 'A' then ex = 2 * ex;\n"}) {
        SCOPED_TRACE(statements);
        std::string program = trees(empty, "");
        program.insert(program.find("  den ="), statements);
        QalRun r = run_qal(program, "files_no_rows.qal");
        EXPECT_EQ(r.status, 2) << r.log;
        EXPECT_NE(r.log.find("Data set \"" + empty + "\" has no observations. (149)"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("mixed"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("ERROR"), r.log.rfind("ERROR")) << r.log;
    }
}


// Bad cells of the input: a word or an overflowing number among the numbers of the response.
// The log names the statement that opened the data set, the file's line and column and the
// value; the overflow, which silently dropped its observation before, is a warning now.
TEST(BadData, BadCellsNamedByLineAndColumn) {
    const std::string orange = read_file(E2E_SOURCE_DIR "/examples/orange.csv");
    // Line 4 of the file (the third observation) gets the bad response value.
    auto with_cell = [&](const std::string &value) {
        size_t at = 0;
        for (int k = 0; k < 3; k++) at = orange.find('\n', at) + 1;
        size_t end = orange.find('\n', at);
        std::string row = orange.substr(at, end - at);
        row = row.substr(0, row.rfind(',') + 1) + value;
        return orange.substr(0, at) + row + orange.substr(end);
    };
    const struct {
        const char *name;
        std::string value;
        int status;
        const char *message;
    } cases[] = {
        {"overflow", "1e400", 1, "line 4, column 3: the value \"1e400\" of variable circumference is not a finite number"},
        {"infinity", "-Infinity", 1, "line 4, column 3: the value \"-Infinity\""},
        {"typing_error", "1O04", 3, "line 4, column 3: the value \"1O04\" of variable circumference is not a number"},
        {"nul_byte", std::string("10\0004", 4), 3, "line 4, column 3: the value \"10\\x004\" of variable circumference"},
        {"stray_quote", "10\"4", 3, "line 4, column 3: the value \"10\"4\" of variable circumference"},
    };
    for (const auto &c : cases) {
        const std::string path = work_path(std::string("cell_") + c.name + ".csv");
        write_text(path, with_cell(c.value));
        QalRun r = run_qal(trees(path, ""), std::string("cells_") + c.name + ".qal");
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(std::string("Line 1, column 19: Data set \"") + path + "\", " + c.message),
                  std::string::npos) << c.name << "\n" << r.log;
        if (c.status == 3) {
            EXPECT_NE(r.log.find("must be numeric. (503/39)"), std::string::npos) << r.log;
        }
    }
}

// Data a built-in distribution cannot produce ended with "No number of quadrature points
// ... gives the likelihood" (or, for a negative count, an observation dropped with a note
// and status 0): the first pass names the observation and the value. A negative starting
// variance skips its grid point with a warning naming the effect, the value and the
// observation; the grid goes on from a valid point, and fails only when none is left.
TEST(BadData, ImpossibleDataAndVariancesNamed) {
    // Counts of 50 patients, or responses of 100 clinics, with the response of line 3
    // (observation 2) changed.
    auto changed = [](const char *file, const std::string &value) {
        const std::string text = read_file(std::string(E2E_SOURCE_DIR "/examples/") + file);
        size_t at = text.find('\n', text.find('\n') + 1) + 1;
        size_t end = text.find('\n', at);
        std::string row = text.substr(at, end - at);
        row = row.substr(0, row.rfind(',') + 1) + value;
        return text.substr(0, at) + row + text.substr(end);
    };
    auto counts = [](const std::string &data, const std::string &start, const std::string &dist) {
        return "proc vantrel data='" + data + "';\n  parms b0=0 b1=0 s2u=" + start +
               ";\n  lambda = exp(b0 + b1*week + u);\n  model count ~ " + dist +
               ";\n  random u ~ normal(0, s2u) subject=patient;\nrun;\n";
    };
    auto clinics = [](const std::string &data, const std::string &dist) {
        return "proc vantrel data='" + data +
               "';\n  parms b0=0 b1=0 s2u=1;\n  eta = b0 + b1*dose + u;\n  p = 1 / (1 + exp(-eta));\n  n = 1;\n"
               "  model response ~ " + dist + ";\n  random u ~ normal(0, s2u) subject=clinic;\nrun;\n";
    };
    const std::string seizures = E2E_SOURCE_DIR "/examples/seizures.csv";
    const std::string negative = work_path("count_negative.csv"), two = work_path("response_two.csv");
    const std::string half = work_path("count_half.csv");
    write_text(negative, changed("seizures.csv", "-6"));
    write_text(two, changed("clinics.csv", "2"));
    write_text(half, changed("seizures.csv", "4.5"));
    std::string negative_residual = trees(E2E_SOURCE_DIR "/examples/orange.csv", "");
    negative_residual.replace(negative_residual.find("s2e=60"), 6, "s2e=-5");
    const struct {
        const char *name;
        std::string program;
        int status;
        const char *message;
    } cases[] = {
        {"negative_poisson_count", counts(negative, "1", "poisson(lambda)"), 2,
         "Observation 2: the response value -6 is not possible for the Poisson distribution"},
        {"negative_negbin_count", counts(negative, "1", "negbin(2, 1 / (1 + lambda))"), 2,
         "Observation 2: the response value -6 is not possible for the negative binomial distribution"},
        {"binary_two", clinics(two, "binary(p)"), 2,
         "Observation 2: the response value 2 is not possible for the binary distribution"},
        {"binomial_above_trials", clinics(two, "binomial(n, p)"), 2,
         "Observation 2: the response value 2 is not possible for the binomial distribution with 1 trials"},
        {"gamma_negative", counts(negative, "1", "gamma(2, lambda)"), 2,
         "Observation 2: the response value -6 is not possible for the gamma distribution"},
        // A single start is no grid: it is said of the starting values.
        {"negative_start_variance", counts(seizures, "-1", "poisson(lambda)"), 2,
         "The starting values cannot be used: the variance of the random effect u is -1 at observation 1"},
        {"negative_variance_first_of_grid", counts(seizures, "-1 0.5", "poisson(lambda)"), 1,
         "Point 1 of the starting-value grid is skipped: the variance of the random effect u is -1 at observation 1"},
        // The variance of the MODEL distribution was "out of range" without saying which.
        {"negative_model_variance", negative_residual, 2,
         "The starting values cannot be used: at observation 1, with the random effects at zero, the "
         "variance s2e of the normal distribution is -5, and a variance must be positive."},
        // A Poisson response that is no count is taken as it stands, as it was, but no longer
        // without a word (glmer warns of it).
        {"poisson_not_whole", counts(half, "1", "poisson(lambda)"), 0,
         "NOTE: The response of the Poisson distribution is not a whole number at 1 observation, first at "
         "observation 2 (4.5)"},
        // exp(500) is finite but beyond the Poisson's range: every subject's likelihood failed.
        {"model_out_of_range",
         "proc vantrel data='" + seizures + "';\n  parms b0=0 b1=0.5 s2u=1;\n  lambda = exp(b0 + u + 1000*b1);\n"
         "  model count ~ poisson(lambda);\n  random u ~ normal(0, s2u) subject=patient;\nrun;\n", 2,
         "The starting values cannot be used: at observation 1, with the random effects at zero, the "
         "parameters of the Poisson distribution are out of their range"},
    };
    for (const auto &c : cases) {
        QalRun r = run_qal(c.program, std::string("impossible_") + c.name + ".qal");
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << "\n" << r.log;
        EXPECT_EQ(r.log.find("No number of quadrature points"), std::string::npos) << c.name << "\n" << r.log;
    }
    // The grid whose first point is skipped fits as its valid point alone does.
    QalRun grid = run_qal(counts(seizures, "-1 0.5", "poisson(lambda)"), "variance_grid.qal");
    QalRun valid = run_qal(counts(seizures, "0.5", "poisson(lambda)"), "variance_valid.qal");
    ASSERT_EQ(valid.status, 0) << valid.log;
    EXPECT_EQ(estimates(grid.listing), estimates(valid.listing));
    EXPECT_EQ(minus_two_ll(grid.listing), minus_two_ll(valid.listing));
}

// A file that is no comma-separated text: a gzip'd CSV (which R's read.csv reads) had its
// bytes echoed as a column name and then "Variable tree is not in the input data set"; R's
// write.csv2 and write.table give "unexpected text after the closing quote of a field", and
// the same without quotes a header of one name that is none. Each is refused at its header
// with what the file seems to be, and the step stops there.
TEST(BadData, FilesThatAreNoCommaSeparatedTextSayWhatTheySeemToBe) {
    const std::string orange = read_file(E2E_SOURCE_DIR "/examples/orange.csv");
    auto separated = [&orange](char sep, bool quoted) {
        std::string out;
        bool field_start = true;
        for (char c : orange) {
            if (quoted && field_start && c != '\n') out += '"';
            field_start = false;
            if (c == ',' || c == '\n') {
                if (quoted) out += '"';
                out += c == ',' ? sep : c;
                field_start = true;
                continue;
            }
            out += c;
        }
        return out;
    };
    const std::string plain = work_path("not_text_plain.csv"), gz = plain + ".gz";
    write_text(plain, orange);
    ASSERT_EQ(std::system(("gzip -c '" + plain + "' > '" + gz + "'").c_str()), 0);
    const struct {
        const char *name;
        std::string text;   // empty: the gzip'd file
        const char *message;
    } cases[] = {
        {"gzip", "", "is not comma-separated text: it is compressed with gzip (decompress it first, with gunzip). (158)"},
        {"zip", std::string("PK\x03\x04\x14\x00\x06\x00", 8) + orange, "it is a zip archive"},
        {"utf16", std::string("\xFF\xFEt\0r\0e\0e\0", 10), "it is text in UTF-16 (save it as UTF-8)"},
        {"binary", std::string(64, '\x01') + orange, "it is binary data"},
        {"write_csv2", separated(';', true),
         "line 1: the header line holds no comma, but 3 fields separated by semicolons: the file seems to use "
         "semicolons as its separator (as R's write.csv2 writes). Data sets are comma-separated"},
        {"semicolons_unquoted", separated(';', false), "3 fields separated by semicolons"},
        {"write_table", separated(' ', true), "3 fields separated by blanks: the file seems to use blanks"},
        {"tabs", separated('\t', false), "3 fields separated by tabs"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = gz;
        if (!c.text.empty()) write_text(path = work_path(std::string("not_text_") + c.name + ".csv"), c.text);
        QalRun r = run_qal(trees(path, ""), std::string("not_text_") + c.name + ".qal");
        EXPECT_EQ(r.status, 2) << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("is not in the input data set"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("closing quote"), std::string::npos) << r.log;
    }
    // A name of one column with a blank in quotes is no separator, and a file of commas
    // whose values hold semicolons is read as it always was.
    const std::string one = work_path("one_quoted_column.csv");
    write_text(one, "\"tree age\"\n1\n");
    EXPECT_EQ(run_qal(trees(one, ""), "one_quoted_column.qal").log.find("(159)"), std::string::npos);
    const std::string commas = work_path("semicolon_values.csv");
    std::string with_note;
    for (size_t at = 0; at < orange.size();) {
        const size_t end = orange.find('\n', at);
        with_note += orange.substr(at, end - at) + (at == 0 ? ",note\n" : ",a;b\n");
        at = end + 1;
    }
    write_text(commas, with_note);
    EXPECT_EQ(run_qal(trees(commas, ""), "semicolon_values.qal").status, 0);
}

// The statements' variables are checked against the header line before the rows are read:
// a misspelt SUBJECT= variable in a large file was reported only after the whole file had
// been read. Rows that cannot be read show that they never were; with the right name the
// same rows are read and reported.
TEST(BadData, VariablesCheckedBeforeTheRows) {
    const std::string path = work_path("bad_rows.csv");
    write_text(path, "tree,age,circumference\n1,118,30\n1,484,58,7\n\"unclosed,1\n");
    QalRun misspelt = run_qal(trees(path, "").replace(trees(path, "").find("subject=tree"), 12, "subject=trunk"),
                              "header_check_misspelt.qal");
    EXPECT_EQ(misspelt.status, 3) << misspelt.log;
    EXPECT_NE(misspelt.log.find("Variable trunk is not in the input data set."), std::string::npos) << misspelt.log;
    EXPECT_EQ(misspelt.log.find("fields where the header has"), std::string::npos) << misspelt.log;
    EXPECT_EQ(misspelt.log.find("is not closed"), std::string::npos) << misspelt.log;

    QalRun read = run_qal(trees(path, ""), "header_check_read.qal");
    EXPECT_GE(read.status, 2) << read.log;
    EXPECT_NE(read.log.find("Line 1, column 19: Data set \"" + path + "\", line 3: 4 fields where the header has 3."),
              std::string::npos) << read.log;
}

// An input that cannot be read was followed by "No input data set is available: name one with
// DATA= ..." although DATA= named it: the failure is told once, by its own message.
TEST(BadData, UnreadableInputIsToldOnce) {
    const std::string dup = work_path("unreadable_dup.csv"), wide = work_path("unreadable_wide.csv");
    const std::string loop_a = work_path("unreadable_loop_a.csv"), loop_b = work_path("unreadable_loop_b.csv");
    write_text(dup, "tree,age,tree\n1,118,30\n");
    write_text(wide, "tree,age,circumference,note\n1,118,30," + std::string(40000, 'x') + "\n");
    ::unlink(loop_a.c_str());
    ::unlink(loop_b.c_str());
    ASSERT_EQ(::symlink(loop_b.c_str(), loop_a.c_str()), 0);
    ASSERT_EQ(::symlink(loop_a.c_str(), loop_b.c_str()), 0);
    const struct {
        const char *name;
        std::string data;
        const char *message;
    } cases[] = {
        {"duplicate_name", dup, "variable name \"tree\" appears in columns 1 and 3 of the header line. (137)"},
        {"long_value", wide, "a value of variable note is longer than 32767 bytes. (134)"},
        {"missing_file", work_path("unreadable_absent.csv"), "cannot be opened: file"},
        {"link_loop", loop_a, "Too many levels of symbolic links. (134)"},
    };
    for (const auto &c : cases) {
        QalRun r = run_qal(trees(c.data, ""), std::string("unreadable_") + c.name + ".qal");
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << "\n" << r.log;
        EXPECT_EQ(r.log.find("No input data set"), std::string::npos) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find("ended with status 1012"), std::string::npos) << c.name << "\n" << r.log;
    }
    // Without DATA= the step still says how to name one.
    QalRun none = run_qal(trees("x", "").replace(0, std::string("proc vantrel data='x'").size(), "proc vantrel"),
                          "unreadable_no_data.qal");
    EXPECT_NE(none.log.find("No input data set is available: name one with DATA="), std::string::npos) << none.log;
}

// A file as R's write.csv(df) writes it: row names in a first column headed "", quoted texts,
// a missing response as a bare NA, and a column "my.note" that is no variable name. Before,
// the unnamed header refused the file, and NA made the response text ("must be numeric").
// The fit is the fit of the same rows without the one whose response is missing, and the
// output writes that missing value as the empty field R's read.csv reads as NA.
TEST(BadData, AFileFromRsWriteCsvFits) {
    const std::string orange = read_file(E2E_SOURCE_DIR "/examples/orange.csv");
    std::string from_r = "\"\",\"tree\",\"age\",\"circumference\",\"my.note\"\n", without = "tree,age,circumference\n";
    size_t at = orange.find('\n') + 1;
    for (int row = 1; at < orange.size(); row++) {
        const size_t end = orange.find('\n', at);
        std::string line = orange.substr(at, end - at);
        at = end + 1;
        if (row == 3) line = line.substr(0, line.rfind(',') + 1) + "NA";
        else without += line + "\n";
        from_r += "\"" + std::to_string(row) + "\"," + line + ",\"tree " + line.substr(0, line.find(',')) + ", row " +
                  std::to_string(row) + "\"\n";
    }
    const std::string r_csv = work_path("from_r.csv"), plain_csv = work_path("from_r_without.csv");
    write_text(r_csv, from_r);
    write_text(plain_csv, without);
    const std::string pred = work_path("from_r_pred.csv");
    QalRun r = run_qal(trees(r_csv, "", "  predict num / den out='" + pred + "';\n"), "from_r.qal");
    QalRun plain = run_qal(trees(plain_csv, ""), "from_r_without.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(plain.status, 0) << plain.log;
    EXPECT_NE(r.log.find("2 columns of the header line have no valid variable name (1 to 32 letters, digits or "
                         "underscores, not starting with a digit), so they are not read: column 1 (no name), column 5 "
                         "\"my.note\". (154)"),
              std::string::npos) << r.log;
    EXPECT_EQ(table_lines(r.listing, "Parameter Estimates"), table_lines(plain.listing, "Parameter Estimates"));
    const CsvData out = read_csv(pred);
    ASSERT_EQ(out.rows.size(), 35u);
    EXPECT_EQ(out.names.front(), "tree");
    EXPECT_EQ(out.rows[2][size_t(out.col("circumference"))], "");
    for (const auto &row : out.rows)
        for (const std::string &field : row) EXPECT_NE(field, ".");
}

// R's write.csv writes a factor's codes in quotes, and a quoted number is a number: tree
// written "1" to "5" is a numeric variable, compared with numbers, as the README says; a
// comparison with a text is the error it is for any numeric variable.
TEST(BadData, FactorCodesInQuotesAreNumbers) {
    const std::string orange = read_file(E2E_SOURCE_DIR "/examples/orange.csv");
    std::string quoted = "\"tree\",\"age\",\"circumference\"\n";
    size_t at = orange.find('\n') + 1;
    while (at < orange.size()) {
        const size_t end = orange.find('\n', at), comma = orange.find(',', at);
        quoted += "\"" + orange.substr(at, comma - at) + "\"" + orange.substr(comma, end - comma) + "\n";
        at = end + 1;
    }
    const std::string data = work_path("quoted_codes.csv");
    write_text(data, quoted);
    const auto program = [&](const char *level) {
        return "proc vantrel data='" + data + "';\n  parms b1=190 b2=700 b3=350 d=0 s2e=60;\n"
               "  model circumference ~ normal((b1 + d*(tree = " + level + ")) / (1 + exp(-(age - b2) / b3)), s2e);\n"
               "run;\n";
    };
    QalRun number = run_qal(program("2"), "quoted_codes_number.qal");
    EXPECT_EQ(number.status, 0) << number.log;
    EXPECT_NE(number.listing.find("Parameter Estimates"), std::string::npos);
    QalRun text = run_qal(program("'2'"), "quoted_codes_text.qal");
    EXPECT_EQ(text.status, 2) << text.log;
    EXPECT_NE(text.log.find("Character and numeric values are mixed"), std::string::npos)
        << text.log;
}

// NaN in a numeric column, as R, C or Python print it, made the column text and the step
// ended with "must be numeric" (503/39): it is the missing value, as NA is, and the fit is
// the fit of the rows without it.
TEST(BadData, NanInTheDataIsMissing) {
    const std::string orange = read_file(E2E_SOURCE_DIR "/examples/orange.csv");
    std::string with_nan = "tree,age,circumference\n", without = with_nan;
    size_t at = orange.find('\n') + 1;
    for (int row = 1; at < orange.size(); row++) {
        const size_t end = orange.find('\n', at);
        const std::string line = orange.substr(at, end - at);
        at = end + 1;
        const std::string stem = line.substr(0, line.rfind(',') + 1);
        if (row == 3) with_nan += stem + "nan\n";
        else if (row == 20) with_nan += stem + "NaN\n";
        else with_nan += line + "\n", without += line + "\n";
    }
    const std::string nan_csv = work_path("nan_rows.csv"), plain_csv = work_path("nan_rows_without.csv");
    write_text(nan_csv, with_nan);
    write_text(plain_csv, without);
    QalRun r = run_qal(trees(nan_csv, ""), "nan_rows.qal");
    QalRun plain = run_qal(trees(plain_csv, ""), "nan_rows_without.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(plain.status, 0) << plain.log;
    EXPECT_EQ(r.log.find("(503/39)"), std::string::npos) << r.log;
    EXPECT_EQ(table_lines(r.listing, "Parameter Estimates"), table_lines(plain.listing, "Parameter Estimates"));
}

// R writes a missing text as a bare NA. It was read as the text "NA": nlme's Orthodont with
// Sex missing for the 4 observations of M01 fitted all 108 with those 4 in the reference
// level (-2LL 438.99, status 0, not a word), and a missing Subject made "NA" a subject. A
// bare NA is missing in a column of words too: a note counts a read variable's missing
// texts, a program that leaves those observations out fits R's lmer (REML = FALSE), and a
// missing SUBJECT= value is the error it is for a number.
TEST(BadData, RsMissingTextIsMissing) {
    const std::string data = orthodont_csv("orthodont_sex_na.csv", 4);
    const auto program = [&data](const std::string &statements, const std::string &subject) {
        return "proc vantrel data='" + data + "' qpoints=1;\n  parms b0=15 b1=0.6 bm=2 s2u=3 s2e=2;\n" + statements +
               "  mu = b0 + b1*age + bm*male + u;\n  model distance ~ normal(mu, s2e);\n"
               "  random u ~ normal(0, s2u) subject=" + subject + ";\nrun;\n";
    };
    QalRun kept = run_qal(program("  male = (Sex = 'Male');\n", "Subject"), "sex_na_kept.qal");
    ASSERT_EQ(kept.status, 0) << kept.log;
    EXPECT_NE(kept.log.find("the character variable Sex has 4 missing values (empty, . or NA). A missing text is "
                            "blank: a comparison of Sex with any level is false there"),
              std::string::npos) << kept.log;
    EXPECT_EQ(kept.log.find("variable Subject has"), std::string::npos) << kept.log;

    QalRun left_out = run_qal(program("  male = (Sex = 'Male');\n  if Sex = ' ' then male = .;\n", "Subject"),
                              "sex_na_left_out.qal");
    ASSERT_EQ(left_out.status, 0) << left_out.log;
    const size_t used = left_out.listing.find("Observations Used");
    ASSERT_NE(used, std::string::npos);
    EXPECT_EQ(std::stoi(left_out.listing.substr(used + 17, left_out.listing.find('\n', used) - used - 17)), 104);
    EXPECT_NEAR(minus_two_ll(left_out.listing), 417.17197137, 1e-6);
    const std::map<std::string, double> est = estimates(left_out.listing);
    EXPECT_NEAR(est.at("b0"), 15.5083041958, 1e-4);
    EXPECT_NEAR(est.at("bm"), 2.1356060606, 1e-4);

    // Subject missing where Sex is: the first observation without a subject is named.
    QalRun no_subject = run_qal(program("  male = (Sex = 'Male');\n", "Sex"), "sex_na_subject.qal");
    EXPECT_EQ(no_subject.status, 2) << no_subject.log;
    EXPECT_NE(no_subject.log.find("Observation 1 has a missing value of the SUBJECT= variable Sex. (503/28)"), std::string::npos)
        << no_subject.log;
}

// Bytes that are not UTF-8 (a file saved in Latin-1) were accepted without a word and went
// raw into the log, where control characters are escaped. A note names the first such field
// by line and column and counts them; the log shows each byte that starts no character as
// \xHH (a character of several bytes stays whole), and an output keeps the bytes as read.
// Latin-1, an overlong form and a character cut short are not UTF-8; "Zürich" in UTF-8 is.
// A log whose session encoding is Latin-1 keeps such bytes as they are.
TEST(BadData, BytesThatAreNotUtf8AreNotedAndKeptAsRead) {
    const std::string orange = read_file(E2E_SOURCE_DIR "/examples/orange.csv");
    const std::string latin1 = "Z\xFCrich", utf8 = "Z\xC3\xBCrich";
    std::string with_place = "tree,age,circumference,place\n";
    std::vector<std::string> places;
    size_t at = orange.find('\n') + 1;
    for (int row = 1; at < orange.size(); row++) {
        const size_t end = orange.find('\n', at);
        const std::string line = orange.substr(at, end - at);
        at = end + 1;
        places.push_back(row == 1 ? latin1 : row == 5 ? "\xC0\xAF" : row == 9 ? "\"\xE2\x82\"" : utf8);
        with_place += line + "," + places.back() + "\n";
    }
    places[8] = "\xE2\x82";
    const std::string data = work_path("not_utf8.csv"), pred = work_path("not_utf8_pred.csv");
    write_text(data, with_place);
    QalRun r = run_qal(trees(data, "", "  if age = 118 and tree <= 2 then put place=;\n  predict num / den out='" +
                                           pred + "';\n"),
                       "not_utf8.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("NOTE: Line 1, column 19: Data set \"" + data +
                         "\", line 2, column 4: the value \"Z\\xFCrich\" of variable place is not UTF-8 text (3 such "
                         "fields in the data set). Data sets are read as UTF-8: their values are used and written as "
                         "they are, and the log shows each byte that starts no UTF-8 character as \\xHH. (160)"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("place=Z\\xFCrich\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("place=" + utf8 + "\n"), std::string::npos) << r.log;
    // Every byte of the log above 0x7F is part of a UTF-8 character.
    for (size_t k = 0; k < r.log.size(); k++) {
        const unsigned char c = static_cast<unsigned char>(r.log[k]);
        if (c < 0x80) continue;
        ASSERT_TRUE(c == 0xC3 && k + 1 < r.log.size() && static_cast<unsigned char>(r.log[k + 1]) == 0xBC)
            << "byte " << k << " of the log";
        k++;
    }
    const CsvData out = read_csv(pred);
    ASSERT_EQ(out.rows.size(), places.size());
    for (size_t i = 0; i < places.size(); i++) EXPECT_EQ(out.rows[i][size_t(out.col("place"))], places[i]) << i;
    // A session whose log is Latin-1 (HXNLS.QVA_SESSION_CEI=1) shows the value as the file has it.
    std::string listing, log;
    const pid_t pid = start_qal(trees(data, "", "  if age = 118 and tree = 1 then put place=;\n"), "not_utf8_latin1.qal",
                                &listing, &log, {"HXNLS.QVA_SESSION_CEI=1"});
    ASSERT_GT(pid, 0);
    const int st = wait_child(pid, 120);
    const std::string text = read_file(log);
    ASSERT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
    EXPECT_NE(text.find("place=" + latin1 + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("used and written as they are. (160)"), std::string::npos) << text;
}

// A device or a pipe as DATA=: /dev/zero was read until memory ran out (an "internal error",
// status 9999), and SIGTERM was not heard while a pipe was read or a named pipe waited for
// its writer (the second signal ended the run). A device is refused with a message; a pipe
// is read, and a signal stops its reading at once; memory that runs out while a file is read
// ends the step with status 1016 and a message naming the data set.
TEST(BadData, InputThatCannotBeMapped) {
    const std::string zero = run_qal(trees("/dev/zero", ""), "device_input.qal").log;
    EXPECT_NE(zero.find("file \"/dev/zero\" is a device, not a file of data. (134)"), std::string::npos) << zero;
    EXPECT_NE(zero.find("ended with status 1012"), std::string::npos) << zero;

    // A named pipe whose writer never comes, and one that is written.
    const std::string fifo = work_path("input_fifo.csv");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string listing, log;
    pid_t pid = start_qal(trees(fifo, ""), "fifo_no_writer.qal", &listing, &log);
    ASSERT_GT(pid, 0);
    ::sleep(1);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int st = wait_child(pid, 20);
    ASSERT_TRUE(st != -1 && WIFEXITED(st)) << "qal did not end after one signal\n" << read_file(log);
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM) << read_file(log);
    EXPECT_NE(read_file(log).find("reading was stopped by a signal"), std::string::npos) << read_file(log);
    pid = start_qal(trees(fifo, ""), "fifo_written.qal", &listing, &log);
    ASSERT_GT(pid, 0);
    write_text(fifo, read_file(E2E_SOURCE_DIR "/examples/orange.csv"));
    st = wait_child(pid, 120);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(log);
    EXPECT_NE(read_file(listing).find("Parameter Estimates"), std::string::npos) << read_file(log);

    // A file that cannot be mapped within the address space allowed, nor read into it.
    const std::string big = work_path("input_too_big.csv");
    write_text(big, "tree,age,circumference\n");
    ASSERT_EQ(::truncate(big.c_str(), off_t(1) << 30), 0);
    const std::string program = work_path("input_too_big.qal"), big_log = work_path("input_too_big.log");
    write_text(program, trees(big, ""));
    pid = fork();
    if (pid == 0) {
        struct rlimit lim{size_t(600) << 20, size_t(600) << 20};
        setrlimit(RLIMIT_AS, &lim);
        const int err = open(big_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), out = open("/dev/null", O_WRONLY);
        dup2(err, STDERR_FILENO);
        dup2(out, STDOUT_FILENO);
        execl(QAL_PATH, QAL_PATH, program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    st = wait_child(pid, 120);
    ::unlink(big.c_str());
    const std::string text = read_file(big_log);
    ASSERT_TRUE(st != -1 && WIFEXITED(st)) << text;
    EXPECT_EQ(WEXITSTATUS(st), 2) << text;
    EXPECT_NE(text.find("input_too_big.csv\" does not fit in memory. (134)"), std::string::npos) << text;
    EXPECT_NE(text.find("ended with status 1016 (memory was exhausted)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Internal error"), std::string::npos) << text;
}

// Runs qal on `program` (written to `name`) with its listing and log thrown away; its exit
// status, and its peak resident memory in bytes through *peak.
int run_measured(const std::string &program, const std::string &name, long *peak) {
    const std::string path = work_path(name);
    write_text(path, program);
    const pid_t pid = fork();
    if (pid == 0) {
        // A run that would take gigabytes fails instead of crowding the machine.
        struct rlimit lim{size_t(4) << 30, size_t(4) << 30};
        setrlimit(RLIMIT_AS, &lim);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(QAL_PATH, QAL_PATH, path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    struct rusage use{};
    if (wait4(pid, &st, 0, &use) != pid) return -1;
    *peak = use.ru_maxrss * 1024L;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One text value of 32,000 bytes among 20,000 short ones kept every row at the longest
// value's width: 0.64 GB for a SUBJECT variable, a variable read in an IF, or one only copied
// into a PREDICT data set, for a file of under half a megabyte. What the long value adds to
// the peak memory of a run (against the same file with a short value in its place) is now a
// small multiple of the file's size.
TEST(BadData, OneLongTextValueDoesNotWidenEveryRow) {
    auto data = [](bool long_value) {
        std::string text = "id,x,y\n";
        for (int i = 0; i < 20000; i++) {
            const int s = i / 5;
            const std::string id = s == 7 && long_value ? "L" + std::string(31999, 'x') : "s" + std::to_string(s);
            text += id + "," + std::to_string(i % 5) + "," + std::to_string(1 + 0.5 * (i % 5) + 0.3 * (s % 7 - 3) +
                                                                               0.1 * ((i * 7919) % 11 - 5)) + "\n";
        }
        return text;
    };
    const std::string long_csv = work_path("long_value.csv"), short_csv = work_path("short_value.csv");
    write_text(long_csv, data(true));
    write_text(short_csv, data(false));
    const long file_size = long(read_file(long_csv).size());
    const struct {
        const char *name;
        const char *statements;
    } cases[] = {
        {"subject", "  parms b0=1 b1=0.5 s2u=0.3 s2e=0.3;\n  mu = b0 + b1*x + u;\n  model y ~ normal(mu, s2e);\n"
                    "  random u ~ normal(0, s2u) subject=id;\n"},
        {"if", "  parms b0=1 b1=0.5 s2e=0.3;\n  mu = b0 + b1*x;\n  if id = 'zz' then mu = mu + 1;\n"
               "  model y ~ normal(mu, s2e);\n"},
        {"predict_copy", "  parms b0=1 b1=0.5 s2e=0.3;\n  mu = b0 + b1*x;\n  model y ~ normal(mu, s2e);\n"
                         "  predict mu out=WORK.P;\n"},
    };
    for (const auto &c : cases) {
        long peak[2] = {0, 0};
        for (int k = 0; k < 2; k++) {
            const std::string program = "proc vantrel data='" + (k ? short_csv : long_csv) + "';\n" + c.statements + "run;\n";
            EXPECT_EQ(run_measured(program, std::string("long_value_") + c.name + ".qal", &peak[k]), 0) << c.name;
        }
        // Before: 0.6 to 1.7 GB more; now well under a megabyte, the bound leaving room for the
        // noise of resident memory.
        EXPECT_LT(peak[0] - peak[1], 8 * file_size) << c.name << ": " << peak[0] << " bytes against " << peak[1];
    }
}

// A model that overflows at every observation left none to fit and said only "No valid
// observations" after a NOTE counting the overflows: the first observation left out is named,
// at the MODEL statement.
TEST(BadData, ModelMissingEverywhereNamesTheObservation) {
    const std::string program = "proc vantrel data='" E2E_SOURCE_DIR "/examples/seizures.csv';\n"
                                "  parms b0=0 b1=1 s2u=1;\n"
                                "  lambda = exp(b0 + u + 1000*b1);\n"
                                "  model count ~ poisson(lambda);\n"
                                "  random u ~ normal(0, s2u) subject=patient;\nrun;\n";
    QalRun r = run_qal(program, "model_missing_everywhere.qal");
    EXPECT_EQ(r.status, 2) << r.log;
    EXPECT_NE(r.log.find("ERROR: Line 4, column 3: Observation 1 is the first of all the observations left out "
                         "because the values of the model"),
              std::string::npos) << r.log;
    EXPECT_NE(r.log.find("(503/715)"), std::string::npos) << r.log;
}

}  // namespace

// An output naming a named pipe replaced it with a regular file (the writer renamed its
// temporary over the path), as it would a device. Anything but a regular file is refused and
// left as it is; a symbolic link writes the file it names, and the link stays a link.
TEST(BadData, OutputsThatNameSpecialFiles) {
    const std::string orange = read_file(E2E_SOURCE_DIR "/examples/orange.csv");
    const std::string input = work_path("special_in.csv");
    write_text(input, orange);
    const std::string fifo = work_path("special_pipe"), to_fifo = work_path("special_to_pipe.csv");
    const std::string file = work_path("special_file.csv"), to_file = work_path("special_to_file.csv");
    const std::string dangling = work_path("special_dangling.csv"), loop = work_path("special_loop.csv");
    const std::string loop_back = work_path("special_loop_back.csv");
    for (const std::string &p : {fifo, to_fifo, to_file, dangling, loop, loop_back}) ::unlink(p.c_str());
    ASSERT_EQ(::symlink(loop_back.c_str(), loop.c_str()), 0);
    ASSERT_EQ(::symlink(loop.c_str(), loop_back.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), to_fifo.c_str()), 0);
    write_text(file, "old\n");
    ASSERT_EQ(::symlink(file.c_str(), to_file.c_str()), 0);
    ASSERT_EQ(::symlink(work_path("special_nowhere/x.csv").c_str(), dangling.c_str()), 0);
    const std::string dir = work_path("special_dir");
    ::mkdir(dir.c_str(), 0755);

    const struct {
        const char *name;
        std::string out;
        int status;
        const char *message;
    } cases[] = {
        {"named_pipe", fifo, 2, "it is a named pipe, not a regular file; it is left as it is"},
        {"link_to_named_pipe", to_fifo, 2, "it is a named pipe, not a regular file"},
        {"directory", dir, 2, "it is a directory, not a regular file"},
        {"dangling_link", dangling, 2, "it is a symbolic link to a file that does not exist"},
        {"link_loop", loop, 2, "it is a loop of symbolic links, not a regular file"},
        {"link_to_file", to_file, 0, "ended with status 0"},
    };
    for (const auto &c : cases) {
        QalRun r = run_qal(trees(input, "out='" + c.out + "'"), std::string("special_") + c.name + ".qal");
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << "\n" << r.log;
    }
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    for (const std::string &link : {to_fifo, to_file, dangling}) {
        ASSERT_EQ(::lstat(link.c_str(), &st), 0) << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(read_file(file).rfind("tree,", 0), 0u) << read_file(file).substr(0, 80);
    EXPECT_EQ(read_file(input), orange);
}

// An output in a folder that does not exist was reported only after the whole fit, when it
// was to be written; then it was reported where the step names it, but the fit still ran to
// its end (seconds on a large data set) for results the step could not keep; a folder that
// says it takes files but refuses one (/proc), and a name longer than the folder takes,
// still failed only after the fit. Each is an error where the step names the output, and
// the step ends there: no row is read, nothing is fitted, and the run's status is 2.
TEST(BadData, AnOutputThatCannotBeWrittenEndsTheStepBeforeTheFit) {
    const std::string input = work_path("folder_in.csv");
    write_text(input, read_file(E2E_SOURCE_DIR "/examples/orange.csv"));
    const std::string missing = work_path("folder_that_is_not"), file = work_path("folder_is_a_file.csv");
    ::rmdir(missing.c_str());
    write_text(file, "x\n");
    const std::string long_name = work_path(std::string(252, 'n') + ".csv");
    std::string work = work_path("");
    work.pop_back();
    const struct {
        const char *name;
        std::string out;
        std::string message;
    } cases[] = {
        {"missing", missing + "/re.csv", "its folder \"" + missing + "\" does not exist. (143)"},
        {"file", file + "/re.csv", "its folder \"" + file + "\" is not a folder. (143)"},
        {"refusing_folder", "/proc/re.csv", "its folder \"/proc\" does not take files: "},
        {"long_name", long_name,
         "its folder \"" + work + "\" takes names of at most 255 bytes, and the file's has 256. (143)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QalRun r = run_qal(trees(input, "out='" + c.out + "'"), std::string("folder_") + c.name + ".qal");
        EXPECT_EQ(r.status, 2) << r.log;
        const size_t told = r.log.find("ERROR: Line 7, column 47: Data set \"" + c.out + "\" cannot be written to \"" +
                                       c.out + "\": " + c.message);
        ASSERT_NE(told, std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("(143)", r.log.find("(143)", told) + 1), std::string::npos) << r.log;   // told once
        EXPECT_NE(r.log.find("ended with status 1012"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("convergence criterion"), std::string::npos) << r.log;
        EXPECT_EQ(r.listing, "");
    }
    // A PREDICT statement's output is checked with the others, and the name that fits is written.
    QalRun ok = run_qal(trees(input, "", "  predict num/den out='" + work_path(std::string(251, 'n') + ".csv") + "';\n"),
                        "folder_ok.qal");
    EXPECT_EQ(ok.status, 0) << ok.log;
    QalRun pred = run_qal(trees(input, "", "  predict num/den out='" + missing + "/p.csv';\n"), "folder_predict.qal");
    EXPECT_EQ(pred.status, 2) << pred.log;
    EXPECT_NE(pred.log.find("ERROR: Line 8, column 23: Data set"), std::string::npos) << pred.log;
    EXPECT_EQ(pred.listing, "");
}

// A listing or log that cannot be written ended with status 0 and no word. The failure is
// reported on the stream that still works, and the status is at least 2.
TEST(BadData, ListingOrLogThatCannotBeWritten) {
    const std::string input = work_path("streams_in.csv");
    write_text(input, read_file(E2E_SOURCE_DIR "/examples/orange.csv"));
    const std::string program = work_path("streams.qal");
    write_text(program, trees(input, ""));
    const std::string out = work_path("streams.out"), err = work_path("streams.err");
    const struct {
        const char *name;
        std::string redirect;
        std::string report_in;
        const char *message;
    } cases[] = {
        {"listing closed", ">&- 2>" + err, err, "ERROR: The listing could not be written to standard output"},
        {"log closed", ">" + out + " 2>&-", out, "ERROR: The log could not be written to standard error"},
    };
    for (const auto &c : cases) {
        ::unlink(out.c_str());
        ::unlink(err.c_str());
        const int st = std::system((std::string(QAL_PATH) + " " + program + " " + c.redirect).c_str());
        ASSERT_TRUE(WIFEXITED(st)) << c.name;
        EXPECT_EQ(WEXITSTATUS(st), 2) << c.name;
        EXPECT_NE(read_file(c.report_in).find(c.message), std::string::npos) << c.name << "\n"
                                                                              << read_file(c.report_in);
    }
}
