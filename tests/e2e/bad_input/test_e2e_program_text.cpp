// Problems of the program text outside the steps and mistakes in qal's own arguments:
// numbered messages with a position, and an exit status that is not a success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

// Problems of the program text outside the steps reach the exit status with a number and
// a position; before, they were unnumbered warnings and the run ended with status 0.
TEST(BadPrograms, ProgramTextProblemsRaiseTheExitStatus) {
    run_cases({
        {"comment_after_run", orange("") + "/* never closed\n", 3, "Line 9, column 1: The comment is never closed"},
        {"quote_after_run", orange("") + "x = 'open;\n", 3, "Line 9, column 5: The quoted text is never closed"},
        {"data_step", orange("") + "data a; x = 1; run;\n", 2, "(132)"},
        {"stray_statement", orange("") + "x = 1;\n", 1, "(133)"},
    });
}

// A program that starts with a UTF-8 byte-order mark, as editors on Windows write one: every
// line was "A statement outside a procedure step is ignored" and then "The program has no
// PROC VANTREL step". It is read as a data file with one is, the mark skipped, and the
// positions of the messages are those of its text.
TEST(BadPrograms, AByteOrderMarkIsNoStatement) {
    const QalRun r = run_qal("\xEF\xBB\xBF" + orange(""), "bom_program.qal");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.log.find("outside a procedure step"), std::string::npos) << r.log;
    EXPECT_NE(r.listing.find("Parameter Estimates"), std::string::npos);
    const QalRun bad = run_qal("\xEF\xBB\xBF" + orange("", "  z = b1^2;\n"), "bom_program_error.qal");
    EXPECT_NE(bad.log.find("Line 8, column 10: Syntax error"), std::string::npos) << bad.log;
    const QalRun first = run_qal("\xEF\xBB\xBFx = 1;\n" + orange(""), "bom_program_stray.qal");
    EXPECT_NE(first.log.find("Line 1, column 1: A statement outside a procedure step is ignored"), std::string::npos)
        << first.log;
}

// A mistake is told once, where it is: an unclosed quote gave four errors (two about an
// empty data-set name), a data-set name the repair had to insert a second one.
TEST(BadPrograms, OneErrorAtTheMistake) {
    auto replaced = [](std::string program, const std::string &what, const std::string &with) {
        return program.replace(program.find(what), what.size(), with);
    };
    const std::string csv = E2E_SOURCE_DIR "/examples/orange.csv";
    run_cases({
        {"unclosed_quote", replaced(orange(""), "orange.csv'", "orange.csv"), 3,
         "Line 1, column 19: The quoted text is never closed", 1},
        {"no_data_set_name", replaced(orange(""), "'" + csv + "'", ""), 3, "expected an input data-set name. (101)", 1},
        // A NUL cut the name short: the run read orange.csv.
        {"nul_in_name", replaced(orange(""), "orange.csv'", std::string("orange.csv\0x'", 13)), 3,
         "Line 1, column 19: The quoted string holds the byte 0x00 (NUL)", 1},
    });
}

// Habits from other languages get a word on this one's: how comments and powers are
// written, and which arguments a distribution takes.
TEST(BadPrograms, MessagesSayHowTheLanguageWritesIt) {
    std::string binomial = orange("");
    binomial.replace(binomial.find("normal(num / den, s2e)"), 22, "binomial(num)");
    run_cases({
        {"hash_comment", "# growth of orange trees\n" + orange(""), 2,
         "Line 1, column 1: A statement outside a procedure step is ignored, up to its ';': comments are written "
         "/* ... */ or as a statement * ... ; (133)"},
        {"hash_in_step", orange("", "  # a note\n  z = 1;\n"), 3,
         "Line 8, column 3: The character '#' is not valid here and is ignored: comments are written /* ... */"},
        {"caret_power", orange("", "  z = b1^2;\n"), 3,
         "Line 8, column 10: Syntax error: found '2', expected 'IN'. The power operator is **; ^ means NOT. (101)"},
        {"binomial_arguments", binomial, 2,
         "The distribution binomial(n, p) of the MODEL statement takes 2 arguments, but 1 was given."},
    });
}

// Mistakes whose messages left the cause to guess now name it: a misspelt procedure name
// (only "has no PROC VANTREL step"), a file name without quotes ("Library P is not
// assigned"), numbers written with a decimal comma, which make their column text where no
// cell of it is a number (only "Character and numeric values are mixed" at the program's
// use of it), and a start refused by a strict bound, which lies LCEPS= inside the constant
// the program gives (only "lies below its lower bound").
TEST(BadPrograms, MessagesNameTheCause) {
    std::string comma_csv = "tree,age,circumference\n", orange_csv = read_file(E2E_SOURCE_DIR "/examples/orange.csv");
    for (size_t at = orange_csv.find('\n') + 1; at < orange_csv.size();) {
        const size_t end = orange_csv.find('\n', at);
        const std::string row = orange_csv.substr(at, end - at);
        const size_t c1 = row.find(','), c2 = row.find(',', c1 + 1);
        comma_csv += row.substr(0, c1) + ",\"" + row.substr(c1 + 1, c2 - c1 - 1) + ",0\"" + row.substr(c2) + "\n";
        at = end + 1;
    }
    const std::string comma = write_work_file("decimal_comma.csv", comma_csv);
    std::string with_comma = orange("");
    with_comma.replace(with_comma.find(E2E_SOURCE_DIR "/examples/orange.csv"),
                       std::string(E2E_SOURCE_DIR "/examples/orange.csv").size(), comma);
    std::string misspelt = orange(""), unquoted = orange(""), strict = orange(""), strict_upper = orange("");
    misspelt.replace(misspelt.find("vantrel"), 7, "vantral");
    unquoted.replace(unquoted.find("data='"), unquoted.find("' ") - unquoted.find("data='") + 1, "data=orange.csv");
    strict.replace(strict.find("s2e=60"), 6, "s2e=5.16e-9");
    strict.insert(strict.find("  num ="), "  bounds s2e > 0;\n");
    strict_upper.replace(strict_upper.find("b3=350"), 6, "b3=400");
    strict_upper.insert(strict_upper.find("  num ="), "  bounds 0 <= b3 < 400;\n");
    run_cases({
        {"procedure_misspelt", misspelt, 2,
         "ERROR: Line 1: procedure VANTRAL is not known to this host; the step is skipped. (132)\n"
         "ERROR: The program ", 2},
        {"file_without_quotes", unquoted, 2,
         "Library ORANGE is not assigned: orange.csv names a member of library ORANGE. A file is named in quotes "
         "('orange.csv'); a library is assigned with --library ORANGE=DIR. (141)"},
        {"decimal_comma", with_comma, 2,
         "line 2, column 2: the value \"118,0\" of variable age is not a number (a number's decimal separator is a "
         "point, not a comma), so age is a character variable. (152)\nERROR: Line 4, column 14: Character and numeric"},
        {"strict_lower_bound", strict, 2,
         "the starting value 5.16e-09 of s2e lies below its lower bound.\nNOTE: The lower bound of s2e is 1e-08: "
         "BOUNDS takes the strict bound > 0 as >= 0 + LCEPS= (1e-08). Give a start at or above 1e-08, or a smaller "
         "LCEPS=."},
        {"strict_upper_bound", strict_upper, 2,
         "NOTE: The upper bound of b3 is 399.99999999: BOUNDS takes the strict bound < 400 as <= 400 - LCEPS= (1e-08). "
         "Give a start at or below 399.99999999, or a smaller LCEPS=."},
    });
    // With a smaller LCEPS= the start is taken (the fit from a variance that small is another
    // matter).
    QalRun smaller = run_qal(strict.replace(strict.find("' ;"), 3, "' lceps=1e-10;"), "strict_lceps.qal");
    EXPECT_EQ(smaller.log.find("is skipped"), std::string::npos) << smaller.log;
    EXPECT_EQ(smaller.log.find("strict bound"), std::string::npos) << smaller.log;
}

// A program kept on the executor for an operation native code does not run said only that
// it "could not be compiled to native code": the note names the operation and its line. A
// fit of 20,000 observations runs the program often enough to try the compile.
TEST(BadPrograms, AProgramKeptOffNativeCodeSaysWhy) {
    std::vector<CsvLine> rows;
    for (int i = 0; i < 20000; i++) {
        const double x = std::sin(0.37 * i);
        rows.push_back({i % 2 ? std::string("a") : std::string("b"), x, 1.0 + 0.5 * x + (i % 2 ? 0.7 : 0.0) + std::sin(1000.0 * i)});
    }
    const std::string data = write_csv("native_char.csv", {"g", "x", "y"}, rows);
    QalRun r = run_qal("proc vantrel data='" + data + "';\n  parms b0=0 b1=0 b2=0 s2=1;\n  mu = b0 + b1*x;\n"
                       "  if g = 'a' then mu = mu + b2;\n  model y ~ normal(mu, s2);\nrun;\n",
                       "native_char.qal");
    EXPECT_EQ(r.status, 0) << r.log;
#ifdef VANTREL_NATIVE_CODE
    EXPECT_NE(r.log.find("NOTE: The programming statements could not be compiled to native code: line 4 holds a "
                         "comparison of character values, which native code does not run. They ran on the host's "
                         "executor."),
              std::string::npos)
        << r.log;
#endif
}

// A count of one takes the singular: its noun, and the verb that goes with it.
TEST(BadPrograms, CountsOfOneTakeTheSingular) {
    auto replaced = [](std::string program, const std::string &what, const std::string &with) {
        return program.replace(program.find(what), what.size(), with);
    };
    // One subject for the worker threads: the second would only wait.
    std::vector<CsvLine> rows;
    for (int i = 0; i < 6; ++i) rows.push_back({1, i, 2.0 + 0.5 * i + 0.1 * (i % 3)});
    const std::string one_subject = write_csv("plural_one_subject.csv", {"s", "x", "y"}, rows);
    const struct {
        const char *name;
        std::string program;
        const char *text;       // in the log or the listing
    } cases[] = {
        {"one_argument", replaced(orange(""), "normal(num / den, s2e)", "binary(num, den)"),
         "The distribution binary(p) of the MODEL statement takes 1 argument, but 2 were given."},
        {"two_arguments", replaced(orange(""), "normal(num / den, s2e)", "binomial(num)"),
         "The distribution binomial(n, p) of the MODEL statement takes 2 arguments, but 1 was given."},
        {"one_effect", replaced(orange(""), "random u1 ~", "random u1 u2 ~"),
         "as many as the means and covariance elements of 1 random effect, but the statement names 2 random effects"},
        {"note_once", orange("", "  estimate 'e' 1 / (b1 - b1);\n"),
         "In the expressions of the procedure's statements: Division by zero gave missing values (1 time). (122)"},
        {"one_zero_eigenvalue", replaced(replaced(orange("peigval"), "b1=190", "b1=190 b4=0"), "num = b1 + u1", "num = b1 + b4 + u1"),
         "1 eigenvalue marked with an asterisk is treated as zero."},
        {"one_worker_thread", "proc vantrel data='" + one_subject + "' nthreads=2 qpoints=1;\n  parms b0=2 b1=0.5 s2u=1 s2e=1;\n"
                              "  m = b0 + b1*x + u;\n  model y ~ normal(m, s2e);\n  random u ~ normal(0, s2u) subject=s;\nrun;\n",
         "The procedure uses 1 worker thread, one per subject"},
    };
    for (const auto &c : cases) {
        QalRun r = run_qal(c.program, std::string("plural_") + c.name + ".qal");
        EXPECT_NE((r.log + r.listing).find(c.text), std::string::npos) << c.name << "\n" << r.log;
    }
}

// The summary of the missing values the statements gave names the statement and the
// observation where each kind first occurred (it gave a count alone), and says its number
// once. In the orange data age is 484 first at observation 2.
TEST(BadPrograms, MissingValueNotesNameTheirFirstStatement) {
    QalRun r = run_qal(orange("", "  z = 1 / (age - 484);\n"), "note_first_statement.qal");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("NOTE: Line 8, column 3: Division by zero gave missing values ("), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("times, first in this statement, at observation 2). (122)"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("NOTE: NOTE"), std::string::npos) << r.log;
}

// qal's own arguments: a mistake is an error before anything runs.
TEST(BadPrograms, CommandLineMistakes) {
    const std::string program = work_path("cli.qal");
    std::FILE *f = std::fopen(program.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(orange("").c_str(), f);
    std::fclose(f);
    const struct {
        std::string args;
        int status;
        const char *message;
    } cases[] = {
        {work_path(""), 2, "is a directory"},
        {"--option NOSUCH=1 " + program, 2, "has no option NOSUCH"},
        {"--option host.cpucount=0 " + program, 2, "HOST.CPUCOUNT must be"},
        {"--library a=" + work_path("") + " --library A=/tmp " + program, 2, "given twice"},
        // A folder that is not there was called "not a directory", as a file is.
        {"--library work=" + work_path("no_such_folder") + " " + program, 2, "no_such_folder\" does not exist."},
        {"--library work=" + program + " " + program, 2, ".qal\" is not a directory."},
        {"--option DEBUG=SYN " + program, 0, "ended with status 0"},
        {"--option DEBUG=zzz " + program, 2, "DEBUG takes the switches SYN and SEM"},
        // An unknown item of a list was let through by a known one beside it.
        {"--option DEBUG=SYN,zzz " + program, 2, "DEBUG takes the switches SYN and SEM, and \"zzz\" is neither"},
        {"--option 'DEBUG=sem, syn' " + program, 0, "ended with status 0"},
    };
    for (const auto &c : cases) {
        std::FILE *p = popen((std::string(QAL_PATH) + " " + c.args + " 2>&1 >/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string log;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) log.append(buf, n);
        int st = pclose(p);
        EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, c.status) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
    }
}

// A program that cannot be read whole: a device (/dev/zero was read until memory ran out),
// and a first step followed by a gigabyte (a hole of a sparse file, so that it costs no disk)
// and a second step with a syntax error, in an address space of 400 MB: the reading gave up
// silently, the first step ran and the run ended as a success. Each is refused, and nothing
// of the program runs.
TEST(BadPrograms, AProgramThatCannotBeReadWholeIsRefused) {
    const std::string big = work_path("big_program.qal");
    {
        const std::string first = orange(""), second = "proc vantrel data=x; parms a=1 b=; run;\n";
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        ASSERT_EQ(lseek(fd, off_t(1) << 30, SEEK_SET), off_t(1) << 30);
        ASSERT_EQ(write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
        close(fd);
    }
    const struct {
        std::string program;
        std::string message;
    } cases[] = {
        {"/dev/zero", "ERROR: The program /dev/zero is a device, not a file of program text."},
        {big, "ERROR: Memory was exhausted while the program file " + big + " was read: it does not fit in memory, "
              "and nothing of it is run."},
    };
    for (const auto &c : cases) {
        const std::string command = "ulimit -v 400000; exec " + std::string(QAL_PATH) + " " + c.program + " 2>&1 >/dev/null";
        std::FILE *p = popen(("sh -c '" + command + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string log;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) log.append(buf, n);
        const int st = pclose(p);
        EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 2) << c.program << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.program << "\n" << log;
        EXPECT_EQ(log.find("ended with status"), std::string::npos) << c.program << "\n" << log;
    }
    std::remove(big.c_str());
}

}  // namespace
