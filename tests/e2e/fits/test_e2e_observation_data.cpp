// What a run of the model program sees of its observation: every run at an observation starts
// from the observation as read, however many runs there are (quadrature points, FIRO's two
// runs, the automatic choice of QPOINTS, the mode searches, PREDICT, MCMC), and FIRO's second
// run sees the state its first run found. Fits of lme4's sleepstudy random-intercept model
// against lmer's maximum likelihood (REML=FALSE): -2LL 1794.078643, s2u 1296.87, b1 10.467.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"
#include "tests/support/sleepstudy.h"

namespace {

constexpr double kMinus2LL = 1794.078643, kS2u = 1296.87, kB1 = 10.467;

std::string sleep_csv() { return sleepstudy_csv("sleep_obs.csv"); }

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

namespace {

// A lag of the response carried by RETAIN, and the same lag as a column of the data set
// computed here (each row's value is the previous row's response, 0 on the first row,
// across subjects too): the two programs are one model, so every method fits them alike.
std::string lag_program(const std::string &csv, const std::string &options, const std::string &parms,
                        const std::string &lag_from, const std::string &mean, const std::string &random,
                        const std::string &after, bool retained) {
    const std::string lag = retained ? "  retain carried 0;\n  lag = carried;\n  carried = " + lag_from + ";\n"
                                     : "  lag = lagged;\n";
    return "proc vantrel data='" + csv + "' " + options + ";\n  parms " + parms + ";\n" + lag + "  m = " + mean +
           ";\n  model " + lag_from + " ~ normal(m, s2e);\n  random " + random + " out='" +
           work_path(retained ? "lag_re_retained.csv" : "lag_re_column.csv") + "';\n" + after + "run;\n";
}

std::string with_lag_column(const std::string &name, const std::vector<std::string> &names,
                            const std::vector<std::vector<double>> &columns, int response) {
    std::vector<CsvLine> rows;
    double previous = 0;
    for (size_t i = 0; i < columns[0].size(); ++i) {
        CsvLine row;
        for (const auto &c : columns) row.push_back(c[i]);
        row.push_back(previous);
        previous = columns[size_t(response)][i];
        rows.push_back(row);
    }
    std::vector<std::string> header = names;
    header.push_back("lagged");
    return write_csv(name, header, rows);
}

// The largest relative difference between the numbers of two CSV files of one layout.
double csv_difference(const std::string &a, const std::string &b) {
    const auto A = csv_columns(a), B = csv_columns(b);
    double worst = A.size() == B.size() && !A.empty() ? 0 : 1;
    for (const auto &[name, x] : A) {
        const auto y = B.find(name);
        if (y == B.end() || y->second.size() != x.size()) return 1;
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i] == x[i] || y->second[i] == y->second[i])
                worst = std::max(worst, std::fabs(x[i] - y->second[i]) / std::max(std::fabs(y->second[i]), 1e-300));
    }
    return worst;
}

// The mode searches, HARDY's nodes, the one-point quadrature, FIRO, the prediction pass and
// the sampler all run an observation more than once: each run starts from the state the
// observation's first run found, so the retained lag is the data column's at every method.
// With nested levels the joint searches and the block iteration (EBITER) run the
// observations level by level, not in the data's order. References: the data-column
// programs (examples/orange.qal's model with c times the lag: -2LL 262.03912703 by adaptive
// quadrature; lme4's sleepstudy with a lag across subjects: 1767.0849854, and with the days
// 0-4 and 5-9 of a subject as an inner level: 1755.76757295, a = 14.609634).
TEST(E2eObservationData, ARetainedLagFitsAsTheSameLagInTheData) {
    const CsvData orange = read_csv("examples/orange.csv");
    const std::string orange_csv = with_lag_column("lag_orange.csv", {"tree", "age", "circumference"},
                                                   {orange.numbers("tree"), orange.numbers("age"),
                                                    orange.numbers("circumference")}, 2);
    std::vector<double> subject, days, half, reaction;
    for (const SleepSubject &s : kSleep)
        for (int day = 0; day < 10; ++day)
            subject.push_back(s.subject), days.push_back(day), half.push_back(day >= 5), reaction.push_back(s.reaction[day]);
    const std::string sleep =
        with_lag_column("lag_sleep.csv", {"Subject", "Days", "half", "Reaction"}, {subject, days, half, reaction}, 3);
    enum Data { kOrange, kSleep, kNested };
    const std::string predict = "  predict m out='" + work_path("lag_pred.csv") + "';\n";
    const std::string mcmc = "  mcmc out='" + work_path("lag_mcmc.csv") + "' nsamp=40;\n";
    const std::string joint = "  mcmc out='" + work_path("lag_mcmc.csv") + "' nsamp=40 nointegrate;\n";
    const struct {
        const char *options;
        Data data;
        double minus_two_ll;   // 0: the data column's value is the only reference
        const char *parameter;
        double estimate;
        const std::string &after;
        double files = 1e-6;   // the output data sets' largest relative difference
    } cases[] = {
        {"", kOrange, 262.03912703, "c", 3.2532, predict},
        {"qpoints=5", kOrange, 262.03912703, "c", 3.2532, predict},
        {"method=hardy", kOrange, 0, "c", 3.2533, predict},
        {"method=firo", kOrange, 262.03912703, "c", 3.2532, predict},
        {"method=firo lb", kOrange, 262.03912703, "c", 3.2532, predict},
        {"noad", kOrange, 0, "c", 0, predict},
        {"qpoints=1", kSleep, 1767.0849854, "a", 22.964, predict},
        {"qpoints=3 nosortsub", kSleep, 1767.0849854, "a", 22.964, predict},
        {"method=hardy", kSleep, 0, "a", 22.964, predict},
        {"qpoints=1 seed=5", kSleep, 1767.0849854, "a", 22.964, mcmc},
        {"qpoints=1 seed=5", kSleep, 1767.0849854, "a", 22.964, joint},
        {"", kNested, 1755.76757295, "a", 14.6096, predict},
        // The block iteration's modes settle within EBMTOL: estimates 1e-7 apart move
        // p-values near 1e-19 by parts in 1e5.
        {"ebiter", kNested, 1755.76757295, "a", 14.6096, predict, 1e-3},
        {"noad", kNested, 0, "a", 0, predict},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.data == kOrange ? " orange" : c.data == kSleep ? " sleepstudy" : " nested"));
        const std::string out = c.after == predict ? "lag_pred.csv" : "lag_mcmc.csv";
        auto program = [&](bool retained) {
            if (c.data == kOrange)
                return lag_program(orange_csv, c.options, "b1=190 b2=700 b3=350 s2u=400 s2e=60 c=0", "circumference",
                                   "(b1 + u1) / (1 + exp(-(age - b2) / b3)) + c * lag / 100", "u1 ~ normal(0, s2u) subject=tree",
                                   c.after, retained);
            if (c.data == kSleep)
                return lag_program(sleep, c.options, "b0=250 b1=10 s2u=500 s2e=600 a=0.5", "Reaction",
                                   "b0 + u + b1 * Days + a * lag / 100", "u ~ normal(0, s2u) subject=Subject", c.after, retained);
            return lag_program(sleep, c.options, "b0=212 b1=9.6 s2u=900 s2v=300 s2e=680 a=14", "Reaction",
                               "b0 + u + v + b1 * Days + a * lag / 100",
                               "u ~ normal(0, s2u) subject=Subject;\n  random v ~ normal(0, s2v) subject=half(Subject)", c.after,
                               retained);
        };
        QalRun retained = run_qal(program(true), "lag_retained.qal");
        const std::string retained_out = read_file(work_path(out));
        std::rename(work_path(out).c_str(), work_path("lag_retained_out.csv").c_str());
        QalRun column = run_qal(program(false), "lag_column.qal");
        ASSERT_EQ(retained.status, 0) << retained.log;
        ASSERT_EQ(column.status, 0) << column.log;
        expect_rel(minus_two_ll(retained.listing), minus_two_ll(column.listing), 1e-9, "-2 log likelihood");
        if (c.minus_two_ll) expect_rel(minus_two_ll(retained.listing), c.minus_two_ll, 1e-9, "-2 log likelihood");
        const auto got = estimates(retained.listing), want = estimates(column.listing);
        ASSERT_EQ(got.size(), want.size());
        for (const auto &[name, value] : want) expect_rel(got.at(name), value, 1e-6, name);
        if (c.estimate) expect_rel(got.at(c.parameter), c.estimate, 2e-4, c.parameter);
        EXPECT_LT(csv_difference(work_path("lag_retained_out.csv"), work_path(out)), c.files) << out;
        EXPECT_LT(csv_difference(work_path("lag_re_retained.csv"), work_path("lag_re_column.csv")), c.files);
        EXPECT_FALSE(retained_out.empty());
    }
}

}  // namespace
