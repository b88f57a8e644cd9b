// Whole fits with random effects on worker threads against the main thread's: the
// examples (one level and nested levels) and every integration a worker runs (adaptive
// and non-adaptive Gauss-Hermite, importance sampling, a discrete level, the empirical
// covariance's outer products). Too long for the ThreadSanitizer run, which has its own
// quick threaded fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/bad_input/bad_program_kit.h"
#include "tests/support/e2e_kit.h"

namespace {

std::string logistic_data(const std::string &name, int n) {
    std::mt19937_64 rng(4242);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<CsvLine> rows;
    for (int i = 0; i < n; i++) {
        double x = z(rng), p = 1.0 / (1.0 + std::exp(-(-0.4 + 1.1 * x + 0.6 * ((i % 7) - 3) / 3.0)));
        rows.push_back({x, u(rng) < p ? 1 : 0, i % 7, i / 7 + 1});
    }
    // j numbers the observations of a subject g from 1.
    return write_csv(name, {"x", "y", "g", "j"}, rows);
}

std::string with_option(std::string program, const std::string &option) {
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), option + " ");
    return program;
}

// Everything after the dimensions: the iterations, the fit and the estimates (the
// dimensions name the thread count).
std::string from_iterations(const std::string &listing) {
    size_t a = listing.find("Iteration History");
    return a == std::string::npos ? std::string() : listing.substr(a);
}

// Subjects with random effects are integrated by the workers with the main thread's
// routines and summed in the main thread's order: any number of workers prints the main
// thread's listing to the last digit, and no warning is given.
TEST(E2eThreadFits, RandomEffectModelsOnWorkersGiveTheMainThreadsFit) {
    const std::string binary = logistic_data("thr_re.csv", 300);
    const std::string re_head = "proc vantrel data='" + binary + "' ";
    const std::string re_body = ";\n  parms b0=0 b1=0 s2=1;\n  eta = b0 + b1*x + u;\n  p = 1/(1+exp(-eta));\n"
                                "  model y ~ binary(p);\n  random u ~ normal(0, s2) subject=g;\nrun;\n";
    struct Case {
        const char *name;
        std::string program;
    };
    const Case cases[] = {
        {"orange", read_file("examples/orange.qal")},
        {"clinics", read_file("examples/clinics.qal")},
        {"seizures", read_file("examples/seizures.qal")},
        {"non-adaptive", re_head + "noad qpoints=5" + re_body},
        {"importance sampling", re_head + "method=isamp qpoints=50 seed=7" + re_body},
        {"empirical covariance", re_head + "empirical" + re_body},
        {"discrete", re_head + "technique=nrridg;\n  parms b0=0 b1=1 d=1 p=0.4;\n  bounds 0 < p < 1;\n"
                     "  eta = b0 + b1*x + u;\n  p1 = 1/(1+exp(-eta));\n  model y ~ binary(p1);\n"
                     "  random u ~ discrete([d, p]) subject=g;\nrun;\n"},
        {"nested", read_file("examples/schools.qal")},
        // A program that carries values runs without workers, whatever it starts afresh.
        {"carried values", re_head + "qpoints=5" +
                               ";\n  parms b0=0 b1=0 s2=1;\n  retain s 0;\n  if j = 1 then s = 0;\n"
                               "  eta = b0 + b1*x + 0.5*s + u;\n  p = 1/(1+exp(-eta));\n"
                               "  model y ~ binary(p);\n  s = p;\n  random u ~ normal(0, s2) subject=g;\nrun;\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QalRun base = run_qal(c.program, "thr_re_base.qal");
        ASSERT_EQ(base.status, 0) << base.log;
        auto want = estimate_rows(base.listing);
        ASSERT_FALSE(want.empty()) << base.listing;
        QalRun one = run_qal(with_option(c.program, "nthreads=1"), "thr_re_1.qal");
        ASSERT_EQ(one.status, 0) << one.log;
        EXPECT_EQ(from_iterations(one.listing), from_iterations(base.listing));
        for (int T : {2, 8}) {
            SCOPED_TRACE(T);
            QalRun r = run_qal(with_option(c.program, "nthreads=" + std::to_string(T)), "thr_re_n.qal");
            ASSERT_EQ(r.status, 0) << r.log;
            EXPECT_EQ(from_iterations(r.listing), from_iterations(base.listing));
        }
    }
}

// At one point (MAXITER=0) the analytic gradient of the workers is the main thread's for
// every integration a worker runs (and for a program that carries values between
// observations), and it is the central difference of the objective printed in the
// Parameters table.
TEST(E2eThreadFits, GradientAtAPointIsTheMainThreadsAndTheDifferences) {
    const std::string binary = logistic_data("thr_point.csv", 300);
    struct Case {
        const char *name, *options, *parms, *random;
        const char *before = "", *eta = "", *after = "";   // further statements of the program
    };
    auto program = [&](const Case &c, const std::string &options, const std::string &parms) {
        return "proc vantrel data='" + binary + "' maxiter=0 " + options + ";\n  parms " + parms + ";\n" + c.before +
               "  eta = b0 + b1*x + u" + c.eta + ";\n  p = 1/(1+exp(-eta));\n  model y ~ binary(p);\n" + c.after + "  " +
               c.random + "\nrun;\n";
    };
    auto gradient = [](const std::string &listing) {
        std::map<std::string, double> g;
        for (auto &[name, row] : table_values(listing, "Parameter Estimates")) g[name] = row.back();
        return g;
    };
    const std::string normal = "random u ~ normal(0, s2) subject=g;";
    const Case cases[] = {
        {"adaptive", "", "b0=0.2 b1=0.8 s2=0.7", normal.c_str()},
        {"non-adaptive", "noad qpoints=7", "b0=0.2 b1=0.8 s2=0.7", normal.c_str()},
        {"importance sampling", "method=isamp qpoints=40 seed=3", "b0=0.2 b1=0.8 s2=0.7", normal.c_str()},
        {"discrete", "", "b0=0.2 b1=0.8 d=0.9 q=0.4", "random u ~ discrete([d, q]) subject=g;"},
        // A value carried from one observation to the next that depends on the point.
        {"carried values", "", "b0=0.2 b1=0.8 b2=0.3 s2=0.7", normal.c_str(),
         "  retain s 0;\n  if j = 1 then s = 0;\n", " + b2*s", "  s = s + p;\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The run stops at its iteration limit with a warning.
        QalRun base = run_qal(program(c, c.options, c.parms), "thr_point_base.qal");
        ASSERT_LE(base.status, 1) << base.log;
        auto g0 = gradient(base.listing);
        ASSERT_FALSE(g0.empty()) << base.listing;
        for (int T : {1, 2, 8}) {
            SCOPED_TRACE(T);
            QalRun r = run_qal(program(c, c.options + std::string(" nthreads=") + std::to_string(T), c.parms),
                               "thr_point_n.qal");
            ASSERT_EQ(r.status, base.status) << r.log;
            auto g = gradient(r.listing);
            for (auto &[name, v] : g0) EXPECT_EQ(g[name], v) << name;
        }
        // Central differences of the negative log-likelihood.
        std::string parms = c.parms;
        for (auto &[name, v] : g0) {
            const size_t at = parms.find(name + "=");
            ASSERT_NE(at, std::string::npos);
            const size_t end = parms.find(' ', at);
            const double x = std::stod(parms.substr(at + name.size() + 1)), h = 1e-4;
            const std::string &pname = name;   // a structured binding cannot be captured (C++17 compilers)
            auto with = [&](double value) {
                std::string p = parms;
                char text[64];
                std::snprintf(text, sizeof text, "%s=%.17g", pname.c_str(), value);
                p.replace(at, end == std::string::npos ? std::string::npos : end - at, text);
                QalRun r = run_qal(program(c, c.options, p), "thr_point_h.qal");
                auto lines = table_lines(r.listing, "Parameters");
                return lines.empty() ? std::nan("") : std::stod(lines[0].back());
            };
            const double fd = (with(x + h) - with(x - h)) / (2.0 * h);
            EXPECT_NEAR(fd, v, 1e-5 * std::max(1.0, std::fabs(v))) << name;
        }
    }
}

// Two effects with the second's variance at 0: raising it moves G off its null space, an
// entry the main thread differences from the feasible side. With workers the same entry
// must come out, differenced over the pooled values, not the chain rule's wrong value.
TEST(E2eThreadFits, SingularGradientAtAZeroVarianceIsTheMainThreads) {
    const std::string binary = logistic_data("thr_null.csv", 300);
    auto program = [&](const std::string &options, double g22) {
        char parms[96];
        std::snprintf(parms, sizeof parms, "b0=0.2 b1=0.8 g11=0.5 g21=0 g22=%.17g", g22);
        return "proc vantrel data='" + binary + "' maxiter=0 " + options + ";\n  parms " + parms +
               ";\n  eta = b0 + b1*x + u1 + u2*x;\n  p = 1/(1+exp(-eta));\n  model y ~ binary(p);\n"
               "  random u1 u2 ~ normal([0, 0], [g11, g21, g22]) subject=g;\nrun;\n";
    };
    auto gradient = [](const std::string &listing) {
        std::map<std::string, double> g;
        for (auto &[name, row] : table_values(listing, "Parameter Estimates")) g[name] = row.back();
        return g;
    };
    QalRun base = run_qal(program("", 0.0), "thr_null_base.qal");
    ASSERT_LE(base.status, 1) << base.log;
    auto g0 = gradient(base.listing);
    ASSERT_EQ(g0.size(), 5u) << base.listing;
    // The differenced entry divides the pooled sums' last bits by h (about 6e-6): summed in
    // the main thread's order, they are its bits.
    for (int T : {2, 8}) {
        SCOPED_TRACE(T);
        QalRun r = run_qal(program("nthreads=" + std::to_string(T), 0.0), "thr_null_n.qal");
        ASSERT_EQ(r.status, base.status) << r.log;
        auto g = gradient(r.listing);
        ASSERT_EQ(g.size(), g0.size()) << r.listing;
        for (auto &[name, v] : g0) EXPECT_EQ(g[name], v) << name;
    }
    // The one-sided three-point difference of the objective, from runs on the feasible side.
    auto objective = [&](double g22) {
        QalRun r = run_qal(program("", g22), "thr_null_h.qal");
        auto lines = table_lines(r.listing, "Parameters");
        return lines.empty() ? std::nan("") : std::stod(lines[0].back());
    };
    const double h = 1e-4, fd = (4.0 * objective(h) - 3.0 * objective(0.0) - objective(2.0 * h)) / (2.0 * h);
    EXPECT_NEAR(g0["g22"], fd, 1e-4 * std::max(1.0, std::fabs(fd)));
}

// The clinics' logistic fit with a program that cannot be evaluated where b1 > 0.7 (w[2]
// is past the array's end), for every subject or for subjects 40 to 45 alone; the
// optimizer moves through b1 > 0.7. The failure is judged alike at every number of
// workers: the same listing (iterations, status, estimates) and the same log, with the
// same count of failed runs and the same first observation. Where only subjects 40 to 45
// fail, workers have gone past them before the evaluation fails: the main thread makes
// it again from the modes their subjects had. With ITDETAILS every failure is noted where
// it happens: the workers' notes wait for the evaluation's end, and those of an evaluation
// the main thread makes again are dropped with it (they came twice, and for observations
// one thread never reached: 71 lines without workers, 205 with 2, 607 with 8).
// Programs that count run-time notes on ordinary observations all through the fit end
// with the same summary of them: each subject's runs are the ones one thread makes, though
// a worker evaluates a subject without the one one thread took before it. (A mode search
// that expected to end on its first step as the subject before it did: 228047 notes
// without workers against 228053 with 2 and 3, 228048 with 8. A set-up run with
// derivatives, which count notes a run of values does not: 157848 against 159630. With
// nested levels and PREDICT, a set-up in the mode the last run left: 1144635 against
// 1144637 even with one worker.) The workers' notes count with the main program's unit by
// unit as each evaluation ends, so that the first of a kind is one thread's first, with
// its observation (which a worker's program did not know).
TEST(E2eThreadFits, FailuresAndNotesInPartOfTheSpaceAreTheMainThreads) {
    const std::string clinics = "proc vantrel data='" E2E_SOURCE_DIR "/examples/clinics.csv' itdetails ";
    const std::string clinics_model = "  eta = b0 + b1*dose*w[k] + u;\n  p = 1 / (1 + exp(-eta));\n"
                                      "  model response ~ binary(p);\n  random u ~ normal(0, s2u) subject=clinic;\nrun;\n";
    const std::string arrays = ";\n  parms b0=0 b1=0 s2u=1;\n  array w[1] w1;\n  w1 = 1;\n";
    const std::string predicted = work_path("thr_notes_pred.csv");
    const char *stopped = "The model program stopped in", *failed = "The model program failed at observation",
               *summary = "times, first in this statement";
    struct Case {
        const char *name;
        std::string program;   // before and after the thread count
        std::string rest;
        bool fails;
        const char *in_log[2];   // what the log without workers shows (null: nothing more)
    } cases[] = {
        {"every subject", clinics + "technique=nrridg", arrays + "  k = 1 + (b1 > 0.7);\n" + clinics_model, true, {stopped, failed}},
        {"subjects 40 to 45", clinics + "technique=quanew",
         arrays + "  k = 1 + (b1 > 0.7 and clinic >= 40 and clinic <= 45);\n" + clinics_model, true, {stopped, failed}},
        {"notes on ordinary observations", clinics + "technique=nrridg",
         arrays + "  k = 1;\n  if dose > 2 then z = log(-1);\n  if response = 1 and dose < 0.5 then v = 1 / (dose - dose);\n" +
             clinics_model,
         false, {summary}},
        // The first note of its kind in an evaluation the workers make, on a subject that is
        // not the first of a worker's share: named with its observation, as one thread names it.
        {"notes first met on a worker", clinics + "technique=nrridg",
         arrays + "  k = 1;\n  if b1 > 0.3 and clinic >= 7 and dose > 1 then z = log(-1);\n" + clinics_model, false,
         {"first in this statement, at observation 61)"}},
        // Not a number in the derivatives of a variable alone, which the model does not read.
        {"notes of derivatives", clinics + "technique=quanew",
         arrays + "  k = 1;\n  z = sqrt(b1 * (dose - dose));\n" + clinics_model, false, {summary}},
        {"nested levels", "proc vantrel data='" E2E_SOURCE_DIR "/examples/schools.csv' gconv=1e-12 noad qpoints=3",
         ";\n  parms b0=40 b1=1 s2s=5 s2c=5 s2e=10;\n  bounds s2s >= 0, s2c >= 0;\n  if hours > 3 then w = log(-1);\n"
         "  z = sqrt(b1 * (hours - hours));\n  mean = b0 + b1*hours + us + uc;\n  model score ~ normal(mean, s2e);\n"
         "  random us ~ normal(0, s2s) subject=school;\n  random uc ~ normal(0, s2c) subject=class(school);\n"
         "  predict mean out='" + predicted + "';\nrun;\n",
         false, {summary}},
    };
    auto without_threads_row = [](const std::string &listing) {
        std::string out;
        size_t at = 0;
        while (at < listing.size()) {
            size_t end = listing.find('\n', at);
            if (end == std::string::npos) end = listing.size();
            const std::string line = listing.substr(at, end - at);
            if (line.find("Number of Threads") == std::string::npos) out += line + "\n";
            at = end + 1;
        }
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&](int T) {
            const std::string program = c.program + " nthreads=" + std::to_string(T) + c.rest;
            // Eight processors, so that eight workers are made on any machine.
            QalRun r;
            std::string listing, log;
            const int st = wait_child(start_qal(program, "thr_fail.qal", &listing, &log, {"host.cpucount=8"}), 300);
            r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            r.listing = read_file(listing);
            r.log = read_file(log);
            return r;
        };
        const QalRun base = run(0);
        if (c.fails) {
            ASSERT_GE(base.status, 1) << base.log;
        } else {
            ASSERT_EQ(base.status, 0) << base.log;
        }
        for (const char *text : c.in_log) {
            if (text) {
                ASSERT_NE(base.log.find(text), std::string::npos) << base.log;
            }
        }
        for (int T : {1, 2, 3, 8}) {
            SCOPED_TRACE(T);
            const QalRun r = run(T);
            EXPECT_EQ(r.status, base.status);
            EXPECT_EQ(without_threads_row(r.listing), without_threads_row(base.listing));
            EXPECT_EQ(r.log, base.log);
        }
    }
}

}  // namespace
