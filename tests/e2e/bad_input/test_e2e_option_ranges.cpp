// Count options of the procedure and MCMC statements outside int32, or fractions, end the
// step with a numbered message and the statement-error status instead of a crash or a
// silently truncated count.
#include <gtest/gtest.h>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

// Counts that were cast to int32 unchecked: a huge value crashed the step, a fraction was
// truncated, and NSAMP near the int32 limit wrapped and wrote no samples with status 0.
TEST(BadPrograms, CountOptionsOutOfRange) {
    const char *whole = "must be a whole number";
    run_cases({
        {"qpoints_huge", orange("qpoints=3000000000"), 3, whole},
        {"qpoints_e22", orange("qpoints=1e22"), 3, whole},
        {"qpoints_fraction", orange("qpoints=2.5"), 3, whole},
        {"ebsteps_huge", orange("ebsteps=1e12"), 3, whole},
        {"nthreads_fraction", orange("nthreads=-0.5"), 3, whole},
        {"nsamp_huge", orange("", "  mcmc nsamp=2147483648;\n"), 3, whole},
        {"nsamp_and_nburn", orange("", "  mcmc nsamp=2147483647 nburn=1;\n"), 3, "NSAMP= and NBURN= together"},
        // Four effects at 700 points each need 2.4e11 grid points: more than the grid's
        // 32-bit index, refused before the rule is computed.
        {"grid_too_large",
         "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' qpoints=700;\n"
         "  parms b1=190 b2=700 b3=350 s2u=400 s2v=1 s2e=60;\n"
         "  num = b1 + u1 + u2 + u3 + u4; ex = exp(-(age - b2) / b3); den = 1 + ex;\n"
         "  model circumference ~ normal(num / den, s2e);\n"
         "  random u1 u2 u3 u4 ~ normal([0, 0, 0, 0], [s2u, 0, s2v, 0, 0, s2v, 0, 0, 0, s2v]) subject=tree;\n"
         "run;\n",
         2, "quadrature grid"},
    });
}

// Messages that said something else than what happened: a negative NCOMPS= was shown
// without its sign after a syntax error, a fraction gave two errors, and EBSTEPS=0 with
// several RANDOM statements ended the nested search at once although its note says the
// option is ignored. Each case: the log line, and how many ERROR lines the log holds.
TEST(BadPrograms, MessagesSayWhatHappens) {
    const auto cmpt = [](const std::string &ncomps) {
        return "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv';\n  parms cl=1 v=1;\n"
               "  cmptmodel ncomps=" + ncomps + ";\n  model circumference ~ normal(cl, v);\nrun;\n";
    };
    std::string schools = read_file(E2E_SOURCE_DIR "/examples/schools.qal");
    schools.replace(schools.find("data='examples"), 14, "data='" E2E_SOURCE_DIR "/examples");
    schools.insert(schools.find("proc vantrel ") + 13, "ebsteps=0 ");
    struct MessageCase {
        const char *name;
        std::string program;
        int status;
        const char *message;
        size_t errors;
    };
    const MessageCase cases[] = {
        {"ncomps_negative", cmpt("-100"), 3, "The value -100 of NCOMPS= is out of range", 1},
        {"ncomps_fraction", cmpt("2.9"), 3, "NCOMPS= of the CMPTMODEL statement must be 1, 2 or 3", 1},
        {"ebsteps_nested", schools, 0, "EBSTEPS= does not apply with several RANDOM statements and is ignored", 0},
    };
    for (const MessageCase &c : cases) {
        QalRun r = run_qal(c.program, std::string("msg_") + c.name + ".qal");
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << "\n" << r.log;
        size_t errors = 0;
        for (size_t at = r.log.find("ERROR:"); at != std::string::npos; at = r.log.find("ERROR:", at + 1)) ++errors;
        EXPECT_EQ(errors, c.errors) << c.name << "\n" << r.log;
    }
    // A run whose line search cannot go on: the Convergence Status names the technique. (From
    // s2u=1 QUANEW now restarts its matrix after its updates are skipped and reaches the
    // optimum; from s2u=5 the first line search already cannot go on.)
    std::vector<CsvLine> rows;
    const int y[12] = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
    for (int i = 0; i < 12; i++) rows.push_back({i / 3 + 1, i % 3 - 1, y[i]});
    const std::string csv = write_csv("msg_logistic12.csv", {"id", "x", "y"}, rows);
    QalRun stop = run_qal("proc vantrel data='" + csv + "' qpoints=3 linesearch=1;\n  parms b0=0 b1=0 s2u=5;\n"
                          "  p = 1/(1+exp(-(b0 + b1*x + u)));\n  model y ~ binary(p);\n"
                          "  random u ~ normal(0, s2u) subject=id;\nrun;\n",
                          "msg_level.qal");
    EXPECT_NE(stop.listing.find("Level 1: the QUANEW optimization cannot be completed."), std::string::npos)
        << stop.listing;
}

// A starting value at the largest double: every trial point of a difference past it
// overflows, and the steps, which once stayed infinite however often they were halved,
// end at a finite step or a numbered failure; the step ends with its status line, for the
// default technique and for the Newton techniques whose start takes a Hessian.
TEST(BadPrograms, AStartAtTheLargestDoubleEnds) {
    std::string orange = read_file(E2E_SOURCE_DIR "/examples/orange.qal");
    orange.replace(orange.find("data='examples"), 14, "data='" E2E_SOURCE_DIR "/examples");
    orange.replace(orange.find("s2e=60"), 6, "s2e=1.7976931348623157e308");
    for (const char *technique : {"", "technique=nrridg ", "technique=newrap znlp "}) {
        std::string program = orange;
        program.insert(program.find("proc vantrel ") + 13, technique);
        QalRun r = run_qal(program, "largest_double.qal");
        EXPECT_NE(r.log.find("ended with status"), std::string::npos) << technique << r.log;
        EXPECT_GE(r.status, 0) << technique << r.log;
    }
}

}  // namespace
