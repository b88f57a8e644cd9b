// What a run of the model program sees of its observation: every run at an observation starts
// from the observation as read, however many runs there are (quadrature points, FIRO's two
// runs, the automatic choice of QPOINTS, the mode searches, PREDICT, MCMC), and FIRO's second
// run sees the state its first run found. Fits of lme4's sleepstudy random-intercept model
// against lmer's maximum likelihood (REML=FALSE): -2LL 1794.078643, s2u 1296.87, b1 10.467.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"
#include "tests/support/sleepstudy.h"

namespace {

constexpr double kMinus2LL = 1794.078643, kS2u = 1296.87, kB1 = 10.467;

std::string sleep_csv() {
    std::vector<CsvLine> rows;
    for (const SleepSubject &s : kSleep)
        for (int day = 0; day < 10; ++day) rows.push_back({s.subject, day, s.reaction[day]});
    return write_csv("sleep_obs.csv", {"Subject", "Days", "Reaction"}, rows);
}

std::string sleep_program(const std::string &options, const std::string &statements, const std::string &mean,
                          const std::string &after = "") {
    return "proc vantrel data='" + sleep_csv() + "' " + options + ";\n  parms b0=250 b1=10 s2u=1000 s2e=900;\n" +
           statements + "  mean = " + mean + ";\n  model Reaction ~ normal(mean, s2e);\n" +
           "  random u ~ normal(0, s2u) subject=Subject out='" + work_path("obs_re.csv") + "';\n" + after + "run;\n";
}

// `Days = Days / 10;` fits the model of Days / 10 on every path: the estimates are lmer's with
// b1 ten times larger, and the whole listing is that of the same program with the quotient
// in a new variable (the predictions and the effects' estimates in their files too).
TEST(E2eObservationData, AnAssignedInputVariableIsTheObservationsValueAtEveryRun) {
    const std::string predict = "  predict mean out='" + work_path("obs_pred.csv") + "';\n";
    for (const char *options : {"qpoints=3", "qpoints=5 noad", "qtol=1e-12", "method=firo", "method=firo lb",
                                "qpoints=3 nosortsub", "qpoints=3 nthreads=2", "method=isamp qpoints=20 seed=7"}) {
        SCOPED_TRACE(options);
        QalRun assigned = run_qal(sleep_program(options, "  Days = Days / 10;\n", "b0 + b1 * Days + u", predict),
                                  "obs_assigned.qal");
        const std::string re = read_file(work_path("obs_re.csv")), pred = read_file(work_path("obs_pred.csv"));
        QalRun quotient = run_qal(sleep_program(options, "  d = Days / 10;\n", "b0 + b1 * d + u", predict),
                                  "obs_quotient.qal");
        EXPECT_EQ(assigned.status, 0) << assigned.log;
        EXPECT_EQ(assigned.listing, quotient.listing);
        EXPECT_EQ(re, read_file(work_path("obs_re.csv")));
        EXPECT_EQ(pred, read_file(work_path("obs_pred.csv")));
        // Five fixed points and importance sampling with 20 draws are not exact for this model.
        if (std::string(options).find("noad") != std::string::npos || std::string(options).find("isamp") != std::string::npos)
            continue;
        expect_rel(minus_two_ll(assigned.listing), kMinus2LL, 1e-8, "-2 log likelihood");
        expect_close(estimates(assigned.listing), {{"s2u", kS2u}, {"b1", 10 * kB1}}, 1e-4);
    }
    // The MCMC sampler's draws walk the same observations.
    const std::string mcmc = "  mcmc out='" + work_path("obs_mcmc.csv") + "' nsamp=50;\n";
    run_qal(sleep_program("seed=11", "  Days = Days / 10;\n", "b0 + b1 * Days + u", mcmc), "obs_mcmc_a.qal");
    const std::string draws = read_file(work_path("obs_mcmc.csv"));
    run_qal(sleep_program("seed=11", "  d = Days / 10;\n", "b0 + b1 * d + u", mcmc), "obs_mcmc_b.qal");
    EXPECT_FALSE(draws.empty());
    EXPECT_EQ(draws, read_file(work_path("obs_mcmc.csv")));
}

// A program that keeps state: x is the previous observation's Days (-1 on day 0), so the mean
// b0 + b1 (x + 1) is b0 + b1 Days. FIRO runs each observation twice, the second run from the
// state the first found; the same with a counter of the subject's observations.
TEST(E2eObservationData, FiroRunsAnObservationFromTheStateItsFirstRunFound) {
    const struct {
        const char *statements, *mean;
    } programs[] = {
        {"  retain prev 0;\n  x = prev;\n  prev = Days;\n  if Days = 0 then x = -1;\n", "b0 + b1 * (x + 1) + u"},
        {"  retain n 0;\n  if Days = 0 then n = 0;\n  else n = n + 1;\n", "b0 + b1 * n + u"},
    };
    for (const auto &p : programs) {
        for (const char *options : {"method=firo", "method=firo lb", "qpoints=3"}) {
            SCOPED_TRACE(std::string(options) + "\n" + p.statements);
            QalRun r = run_qal(sleep_program(options, p.statements, p.mean), "obs_state.qal");
            EXPECT_EQ(r.status, 0) << r.log;
            expect_rel(minus_two_ll(r.listing), kMinus2LL, 1e-8, "-2 log likelihood");
            expect_close(estimates(r.listing), {{"s2u", kS2u}, {"b1", kB1}}, 1e-4);
        }
    }
}

// An array that holds a parameter or the random effect beside a data column: each element is
// the variable it names, read through the array or not, and the generated derivatives fit
// lmer's optimum as finite differences do.
TEST(E2eObservationData, AnArrayOfAParameterOrAnEffectAndADataColumn) {
    const struct {
        const char *statements, *mean;
    } programs[] = {
        {"  array m[2] b1 Days;\n", "b0 + b1 * Days + u"},
        {"  array m[2] b1 Days;\n", "b0 + m[1] * m[2] + u"},
        {"  array r[2] u Days;\n", "b0 + b1 * r[2] + r[1]"},
    };
    QalRun fd = run_qal(sleep_program("fd", "", "b0 + b1 * Days + u"), "obs_array_fd.qal");
    ASSERT_EQ(fd.status, 0) << fd.log;
    std::map<std::string, long double> by_fd;
    for (const auto &[name, value] : estimates(fd.listing)) by_fd[name] = value;
    ASSERT_EQ(by_fd.size(), 4u);
    for (const auto &p : programs) {
        SCOPED_TRACE(std::string(p.statements) + p.mean);
        QalRun r = run_qal(sleep_program("", p.statements, p.mean), "obs_array.qal");
        EXPECT_EQ(r.status, 0) << r.log;
        expect_rel(minus_two_ll(r.listing), kMinus2LL, 1e-8, "-2 log likelihood");
        expect_close(estimates(r.listing), {{"s2u", kS2u}, {"b1", kB1}}, 1e-4);
        expect_close(estimates(r.listing), by_fd, 1e-6);
    }
}

}  // namespace
