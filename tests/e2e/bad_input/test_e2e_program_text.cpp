// Problems of the program text outside the steps and mistakes in qal's own arguments:
// numbered messages with a position, and an exit status that is not a success.
#include <gtest/gtest.h>

#include <sys/wait.h>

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

}  // namespace
