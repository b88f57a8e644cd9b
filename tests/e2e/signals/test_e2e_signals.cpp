// What a long step tells while it runs and how soon it ends on a signal: the note of the
// reading comes before the reading's own messages, and a pass of a few subjects with many
// points each ends on a signal in the course of its first subject, on one thread, on workers
// and with nested levels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

// Two RANDOM statements keep their subjects with the cache, built while the data are read:
// a SUBJECT value missing there is told after the note that the reading began.
TEST(Signals, TheReadingIsAnnouncedBeforeItsMessages) {
    const std::string data = write_csv("reading_note.csv", {"a", "b", "y"}, {{1, 1, 1}, {1, NAN, 2}, {2, 1, 3}});
    QalRun r = run_qal("proc vantrel data='" + data +
                           "' lognote;\n  parms m=0 s2=1 s3=1 se=1;\n  model y ~ normal(m+u+v, se);\n"
                           "  random u ~ normal(0, s2) subject=a;\n  random v ~ normal(0, s3) subject=b(a);\nrun;\n",
                       "reading_note.qal");
    EXPECT_EQ(r.status, 2) << r.log;
    const size_t note = r.log.find("Reading the data."), error = r.log.find("Observation 2 has a missing SUBJECT");
    ASSERT_NE(error, std::string::npos) << r.log;
    ASSERT_NE(note, std::string::npos) << r.log;
    EXPECT_LT(note, error) << r.log;
}

// A pass of five subjects whose every run takes long (a loop of 10,000 steps) at hundreds of
// thousands of points a subject: hours of work on one thread, minutes with native code. The
// signal comes half a second into the start's pass; the step must end as an interrupted one
// within the test's safety limit, which a look for the signal only at a subject's start
// (the first subject's alone, with five) overran by far.
TEST(Signals, AFewSubjectsWithManyPointsStopWithinTheirWork) {
    const std::string head = "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' noad lognote ";
    const std::string slow =
        ";\n  parms b1=190 b2=700 b3=350 s2u=1000 s2v=100 s2e=60;\n  s = 0;\n  do k = 1 to 10000;\n"
        "    s = s + 1e-20 * sin(k * age);\n  end;\n";
    const std::string two_effects = "  num = b1 + u1 + s;\n  ex = exp(-(age - b2 - u2) / b3);\n  den = 1 + ex;\n"
                                    "  model circumference ~ normal(num / den, s2e);\n"
                                    "  random u1 u2 ~ normal([0,0], [s2u, 0, s2v]) subject=tree;\nrun;\n";
    const std::string nested = "  num = b1 + u1 + v + s;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
                               "  model circumference ~ normal(num / den, s2e);\n"
                               "  random u1 ~ normal(0, s2u) subject=tree;\n"
                               "  random v ~ normal(0, s2v) subject=age(tree);\nrun;\n";
    struct Case {
        const char *what;
        std::string program;
    };
    const Case cases[] = {
        {"one level, 728^2 points", head + "qpoints=728" + slow + two_effects},
        {"one level, 728^2 points, two workers", head + "qpoints=728 nthreads=2" + slow + two_effects},
        {"nested levels, 500^2 points", head + "qpoints=500" + slow + nested},
    };
    for (const Case &c : cases) {
        std::string listing, log;
        const pid_t pid = start_qal(c.program, "few_subjects.qal", &listing, &log);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_text(pid, log, "Evaluating the objective function at 1 starting point.", 120))
            << c.what << read_file(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        const int st = wait_child(pid, 60);
        const std::string text = read_file(log);
        ASSERT_NE(st, -1) << c.what << ": still running a minute after the signal\n" << text;
        ASSERT_TRUE(WIFEXITED(st)) << c.what;
        EXPECT_EQ(WEXITSTATUS(st), 143) << c.what << text;
        EXPECT_NE(text.find("The fit stopped before its first iterate because the run was interrupted"),
                  std::string::npos)
            << c.what << text;
    }
}

}  // namespace
