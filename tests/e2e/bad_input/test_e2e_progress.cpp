// The log is written as the run goes: with LOGNOTE=2 each iteration's line reaches a reader
// of the log while the fit still runs, ahead of the listing's Iteration History (a table
// laid out when the optimization ends), and the lines agree with that table's rows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

TEST(Progress, IterationLinesReachTheLogWhileTheFitRuns) {
    // A busy loop makes each evaluation take a while, and a start far from the estimates
    // makes the fit take some thirty iterations, so the first iteration's line comes long
    // before the end: a log held back to the end would show it only after the exit.
    const std::string program =
        "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' lognote=2;\n"
        "  parms b1=100 b2=400 b3=200 s2u=300 s2e=200;\n"
        "  do k = 1 to 100000; end;\n"
        "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
        "  model circumference ~ normal(num / den, s2e);\n"
        "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
    const std::string path = work_path("progress.qal"), listing = path + ".lst";
    std::ofstream(path) << program;
    int log_pipe[2];
    ASSERT_EQ(pipe(log_pipe), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int out = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(log_pipe[1], STDERR_FILENO);
        close(log_pipe[0]);
        execl(QAL_PATH, QAL_PATH, path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(log_pipe[1]);
    std::FILE *log = fdopen(log_pipe[0], "r");
    ASSERT_NE(log, nullptr);
    std::vector<std::string> lines;
    bool running_at_first = false;
    std::string listing_at_first = "(no iteration line)";
    char buf[4096];
    while (std::fgets(buf, sizeof buf, log)) {
        lines.emplace_back(buf);
        if (lines.back().find("Iteration 1:") != std::string::npos) {
            int st = 0;
            running_at_first = waitpid(pid, &st, WNOHANG) == 0;
            listing_at_first = read_file(listing);
        }
    }
    std::fclose(log);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    std::string text;
    for (const std::string &l : lines) text += l;
    ASSERT_TRUE(WIFEXITED(st)) << text;
    EXPECT_EQ(WEXITSTATUS(st), 0) << text;
    EXPECT_TRUE(running_at_first) << text;
    EXPECT_EQ(listing_at_first.find("Iteration History"), std::string::npos) << listing_at_first;

    // One line per row of the table, in order, with the row's iteration and call count.
    const std::string out = read_file(listing);
    const auto rows = table_lines(out, "Iteration History");
    std::vector<std::string> logged;
    for (const std::string &l : lines) {
        int iter = 0, calls = 0;
        if (std::sscanf(l.c_str(), "NOTE: Iteration %d: %d function calls", &iter, &calls) == 2)
            logged.push_back(std::to_string(iter) + " " + std::to_string(calls));
    }
    ASSERT_GE(rows.size(), 10u) << out;
    std::vector<std::string> tabled;
    for (const auto &r : rows) tabled.push_back(r.at(0) + " " + r.at(1));
    EXPECT_EQ(logged, tabled) << text << out;
}

}  // namespace
