// NTHREADS$= through qal: without random effects any number of workers (also more workers
// than observations) prints exactly the listing of the main thread's fit; a small nested
// model, per-subject gradient records and the run-time notes of random-effect fits on
// workers are those of the main thread, also with a program that carries values between
// observations; a program that cannot be evaluated in part of the parameter space fails
// there as on the main thread; a program that stops in a worker ends the run with its
// message and status; combinations the workers do not take go on without them after a
// note.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

std::string logistic_data(const std::string &name, int n) {
    std::mt19937_64 rng(4242);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<CsvLine> rows;
    for (int i = 0; i < n; i++) {
        double x = z(rng), p = 1.0 / (1.0 + std::exp(-(-0.4 + 1.1 * x)));
        rows.push_back({x, u(rng) < p ? 1 : 0, i % 7, i / 7 + 1});
    }
    // j numbers the observations of a subject g from 1.
    return write_csv(name, {"x", "y", "g", "j"}, rows);
}

std::string program(const std::string &csv, const std::string &options, const std::string &extra = "") {
    return "proc vantrel data='" + csv + "' " + options + ";\n  parms b0=0 b1=0;\n" + extra +
           "  eta = b0 + b1*x;\n  p = 1/(1+exp(-eta));\n  model y ~ binary(p);\nrun;\n";
}

std::string estimates_table(const std::string &listing) {
    size_t a = listing.find("Parameter Estimates");
    return a == std::string::npos ? std::string() : listing.substr(a);
}

TEST(E2eThreads, WorkersGiveTheEstimatesOfOneThread) {
    const std::string csv = logistic_data("thr_logistic.csv", 400);
    QalRun base = run_qal(program(csv, ""), "thr_base.qal");
    ASSERT_EQ(base.status, 0) << base.log;
    ASSERT_EQ(estimates(base.listing).size(), 2u) << base.listing;
    double m2ll0 = minus_two_ll(base.listing);

    // The workers' terms are summed in the main thread's order: the same table to the
    // last digit.
    for (int T : {1, 2, 3, 8}) {
        SCOPED_TRACE(T);
        QalRun r = run_qal(program(csv, "nthreads=" + std::to_string(T)), "thr_n.qal");
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_NE(r.listing.find("Number of Threads"), std::string::npos);
        EXPECT_EQ(estimates_table(r.listing), estimates_table(base.listing));
        EXPECT_EQ(minus_two_ll(r.listing), m2ll0);
    }
}

TEST(E2eThreads, MoreWorkersThanObservationsAndTheProcessorCount) {
    const std::string csv = logistic_data("thr_small.csv", 5);
    QalRun base = run_qal(program(csv, "maxiter=3"), "thr_small_base.qal");
    QalRun many = run_qal(program(csv, "maxiter=3 nthreads=8"), "thr_small_8.qal");
    EXPECT_EQ(many.status, base.status) << many.log;
    // Seven workers sum nothing and the last sums all five in order: the same iterations.
    size_t a = base.listing.find("Iteration History"), b = many.listing.find("Iteration History");
    ASSERT_NE(a, std::string::npos) << base.listing;
    EXPECT_EQ(many.listing.substr(b), base.listing.substr(a));

    QalRun cpus = run_qal(program(csv, "maxiter=3 nthreads=-1"), "thr_cpu.qal");
    EXPECT_NE(cpus.log.find("worker threads, one per processor"), std::string::npos) << cpus.log;
}

// Subject g = 2 (the third of the list) cannot be evaluated once b1 passes 0.7, which the
// optimizer moves through. Two workers: the first has gone on past that subject to its
// later ones when the evaluation fails, so the main thread makes the evaluation again
// from the modes they had: the listing and the log of one thread, the count of failed
// runs and the first observation in it.
TEST(E2eThreads, EvaluationFailingInPartOfTheSubjectsIsTheMainThreads) {
    const std::string csv = logistic_data("thr_part.csv", 90);
    auto step = [&](const std::string &options) {
        return "proc vantrel data='" + csv + "' " + options +
               ";\n  parms b0=0 b1=0 s2=1;\n  array w[1] w1;\n  w1 = 1;\n  k = 1 + (b1 > 0.7 and g = 2);\n"
               "  eta = b0 + b1*x*w[k] + u;\n  p = 1/(1+exp(-eta));\n  model y ~ binary(p);\n"
               "  random u ~ normal(0, s2) subject=g;\nrun;\n";
    };
    QalRun base = run_qal(step(""), "thr_part.qal");
    ASSERT_NE(base.log.find("The model program stopped in"), std::string::npos) << base.log;
    QalRun r = run_qal(step("nthreads=2"), "thr_part_2.qal");
    EXPECT_EQ(r.status, base.status);
    EXPECT_EQ(r.log, base.log);
    size_t a = base.listing.find("Iteration History"), b = r.listing.find("Iteration History");
    ASSERT_NE(a, std::string::npos) << base.listing;
    EXPECT_EQ(r.listing.substr(b), base.listing.substr(a));
}

TEST(E2eThreads, ProgramStoppingInAWorkerEndsTheRun) {
    const std::string csv = logistic_data("thr_stop.csv", 60);
    QalRun stop = run_qal(program(csv, "nthreads=3", "  if g = 5 and b1 > 0.5 then abort;\n"), "thr_stop.qal");
    EXPECT_EQ(stop.status, 2) << stop.log;
    EXPECT_NE(stop.log.find("worker thread could not evaluate"), std::string::npos) << stop.log;
    EXPECT_NE(stop.log.find("status 1012"), std::string::npos) << stop.log;
}

// Gradient records without random effects, one per observation, in data order: with one
// worker written by the worker and gathered by the main thread, with more written by the
// main thread's own evaluation at the estimates; the one-thread data set byte for byte.
TEST(E2eThreads, SubgradientDataSetIsTheOneThreadOne) {
    const std::string csv = logistic_data("thr_sg.csv", 50);
    const std::string a = work_path("thr_sg_a.csv");
    QalRun plain = run_qal(program(csv, "subgradient='" + a + "'"), "thr_sg_a.qal");
    ASSERT_EQ(plain.status, 0) << plain.log;
    ASSERT_FALSE(read_file(a).empty());
    for (int T : {1, 3}) {
        SCOPED_TRACE(T);
        const std::string b = work_path("thr_sg_b" + std::to_string(T) + ".csv");
        QalRun threaded = run_qal(program(csv, "nthreads=" + std::to_string(T) + " subgradient='" + b + "'"), "thr_sg_b.qal");
        EXPECT_EQ(threaded.status, 0) << threaded.log;
        EXPECT_EQ(read_file(b), read_file(a));
    }
}

// Scores of 8 schools of two classes of three pupils.
std::string nested_data() {
    std::mt19937_64 rng(99);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<CsvLine> rows;
    for (int s = 1; s <= 8; s++) {
        double us = 2.0 * z(rng);
        for (int c = 1; c <= 2; c++) {
            double uc = 1.5 * z(rng);
            for (int k = 0; k < 3; k++) rows.push_back({s, c, 40.0 + us + uc + 3.0 * z(rng)});
        }
    }
    return write_csv("thr_nested.csv", {"school", "class", "score"}, rows);
}

std::string nested_step(const std::string &csv, const std::string &options) {
    return "proc vantrel data='" + csv + "' " + options +
           ";\n  parms b0=40 s2s=4 s2c=2 s2e=9;\n  bounds s2s >= 0, s2c >= 0;\n"
           "  model score ~ normal(b0 + us + uc, s2e);\n  random us ~ normal(0, s2s) subject=school;\n"
           "  random uc ~ normal(0, s2c) subject=class(school);\nrun;\n";
}

// Combinations the workers do not take are no failure: a note says why, the run goes on
// without workers and prints the one-thread listing with its status. The block iteration
// of nested levels (EBITER$) updates every subject of the BY group at once; a carried value
// would reach a worker's first observation (of its block, or of its first subject) from
// the wrong run. The orange trees' fit with a count carried across the trees gave another
// -2 log likelihood at each number of workers (263.14265, 263.14393, 263.14618 at 0, 2, 3).
TEST(E2eThreads, CombinationsWithoutWorkersAreNotesNotFailures) {
    const std::string nested = nested_data(), plain = logistic_data("thr_carried.csv", 60);
    const std::string carried = "  retain t 0;\n  t = t + 1;\n";
    auto orange = [](const std::string &options) {
        std::string p = read_file("examples/orange.qal");
        p.insert(p.find("proc vantrel ") + 13, options + " ");
        const std::string num = "  num = b1 + u1;\n";
        p.replace(p.find(num), num.size(), "  retain cnt 0;\n  cnt = cnt + 1;\n" + num + "  num = num + 1e-3*mod(cnt, 7);\n");
        return p;
    };
    struct Case {
        const char *name;
        std::string base, threaded, note;
    } cases[] = {
        {"block iteration", nested_step(nested, "ebiter"), nested_step(nested, "ebiter nthreads=3"),
         "does not apply with EBITER"},
        {"carried values without RANDOM", program(plain, "", carried), program(plain, "nthreads=3", carried),
         "carries values from one observation to the next"},
        {"carried values across subjects, 2 workers", orange(""), orange("nthreads=2"),
         "carries values from one observation to the next"},
        {"carried values across subjects, 3 workers", orange(""), orange("nthreads=3"),
         "carries values from one observation to the next"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QalRun base = run_qal(c.base, "thr_off_base.qal");
        ASSERT_EQ(base.status, 0) << base.log;
        QalRun r = run_qal(c.threaded, "thr_off.qal");
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_NE(r.log.find("NOTE"), std::string::npos);
        EXPECT_NE(r.log.find(c.note), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("could not be prepared"), std::string::npos) << r.log;
        EXPECT_EQ(r.listing, base.listing);
    }
}

// A small nested model on workers (their own optimizer-extension instances for the
// joint mode searches): the estimates of the main thread. Quick enough for the
// ThreadSanitizer run, which checks that the workers share nothing they write.
TEST(E2eThreads, NestedLevelsOnWorkersGiveTheMainThreadsEstimates) {
    const std::string csv = nested_data();
    auto step = [&](const std::string &options) { return nested_step(csv, options); };
    QalRun base = run_qal(step(""), "thr_nested.qal");
    ASSERT_EQ(base.status, 0) << base.log;
    auto want = estimates(base.listing);
    ASSERT_EQ(want.size(), 4u) << base.listing;
    QalRun r = run_qal(step("nthreads=3"), "thr_nested_3.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.log.find("could not be prepared"), std::string::npos) << r.log;
    EXPECT_EQ(estimates_table(r.listing), estimates_table(base.listing));

    // A class level whose G is all zero sends every tree through the Newton search of a
    // singular G (step x - mean, log-determinant 0): the model is then the one-level
    // model of the schools, whose fit on the main thread is the reference.
    auto one_level = [&](const std::string &options, const std::string &inner) {
        return "proc vantrel data='" + csv + "' gconv=1e-12 " + options +
               ";\n  parms b0=40 s2s=4 s2e=9;\n  bounds s2s >= 0;\n  model score ~ normal(b0 + us" +
               (inner.empty() ? "" : " + uc") + ", s2e);\n  random us ~ normal(0, s2s) subject=school;\n" + inner + "run;\n";
    };
    QalRun ref = run_qal(one_level("", ""), "thr_nested_ref.qal");
    ASSERT_EQ(ref.status, 0) << ref.log;
    QalRun zero = run_qal(one_level("nthreads=3", "  random uc ~ normal(0, 0) subject=class(school);\n"), "thr_nested_zero.qal");
    ASSERT_LE(zero.status, 1) << zero.log;
    expect_rel(minus_two_ll(zero.listing), minus_two_ll(ref.listing), 1e-7, "-2 log likelihood");
}

// A variance of zero at the start makes the choice of quadrature points prove nothing,
// which a note says (503/289): the workers judge G on their copies of the levels, and the
// main levels then carry what the group's last subject left, as after one thread's pass.
// The log and the listing are those of a run without workers, but for the thread counts.
TEST(E2eThreads, SingularGAtTheStartIsNotedWhateverTheWorkers) {
    std::string orange = read_file("examples/orange.qal");
    orange.replace(orange.find("s2u=400"), 7, "s2u=0");
    const std::string nested = nested_data();
    std::string zero_class = nested_step(nested, "");
    zero_class.replace(zero_class.find("s2c=2"), 5, "s2c=0");
    auto with = [](std::string p, const std::string &options) {
        p.insert(p.find("proc vantrel ") + 13, options + " ");
        return p;
    };
    auto without_thread_lines = [](const std::string &text) {
        std::string out;
        for (size_t a = 0; a < text.size();) {
            size_t b = text.find('\n', a);
            b = b == std::string::npos ? text.size() : b + 1;
            const std::string line = text.substr(a, b - a);
            if (line.find("worker thread") == std::string::npos && line.find("Number of Threads") == std::string::npos)
                out += line;
            a = b;
        }
        return out;
    };
    struct Case {
        const char *name;
        std::string program;
        std::vector<int> counts;
    } cases[] = {{"one level", orange, {1, 2, 4, -1}}, {"nested, class variance", zero_class, {1, 3}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QalRun base = run_qal(c.program, "thr_g0.qal");
        ASSERT_EQ(base.status, 0) << base.log;
        ASSERT_NE(base.log.find("chosen at starting values where the covariance matrix"), std::string::npos) << base.log;
        for (int T : c.counts) {
            SCOPED_TRACE(T);
            QalRun r = run_qal(with(c.program, "nthreads=" + std::to_string(T)), "thr_g0_n.qal");
            EXPECT_EQ(r.status, 0) << r.log;
            EXPECT_EQ(without_thread_lines(r.log), base.log);
            EXPECT_EQ(without_thread_lines(r.listing), base.listing);
        }
    }
}

// Per-subject gradient records of a random-intercept fit: with one worker written into its
// own file and gathered by the main thread, with three written by the main thread's own
// evaluation at the estimates; the one-thread data set byte for byte.
TEST(E2eThreads, SubjectGradientRecordsFromWorkersAreTheOneThreadOnes) {
    const std::string csv = logistic_data("thr_re_sg.csv", 90);
    auto step = [&](const std::string &options, const std::string &out) {
        return "proc vantrel data='" + csv + "' " + options + " subgradient='" + out +
               "';\n  parms b0=0 b1=0 s2=1;\n  eta = b0 + b1*x + u;\n  p = 1/(1+exp(-eta));\n"
               "  model y ~ binary(p);\n  random u ~ normal(0, s2) subject=g;\nrun;\n";
    };
    const std::string base = work_path("thr_re_sg.csv.out");
    QalRun plain = run_qal(step("", base), "thr_re_sg.qal");
    ASSERT_EQ(plain.status, 0) << plain.log;
    ASSERT_FALSE(read_file(base).empty());
    for (int T : {1, 3}) {
        SCOPED_TRACE(T);
        const std::string out = work_path("thr_re_sg_" + std::to_string(T) + ".csv");
        QalRun r = run_qal(step("nthreads=" + std::to_string(T), out), "thr_re_sg_n.qal");
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(read_file(out), read_file(base));
    }
}

// A program that carries values from one observation to the next, afresh at each
// subject's first observation, with NTHREADS: every grid point carries its own values
// through a subject, and the objective and its gradient at a point are the main thread's.
TEST(E2eThreads, CarriedValuesWithThreadsGiveTheMainThreadsObjective) {
    const std::string csv = logistic_data("thr_retain.csv", 90);
    auto step = [&](const std::string &options) {
        return "proc vantrel data='" + csv + "' qpoints=3 maxiter=0 " + options +
               ";\n  parms b0=0.1 b1=0.9 b2=0.3 s2=0.8;\n  retain s 0;\n  if j = 1 then s = 0;\n"
               "  eta = b0 + b1*x + b2*s + u;\n  p = 1/(1+exp(-eta));\n  model y ~ binary(p);\n"
               "  s = s + p;\n  random u ~ normal(0, s2) subject=g;\nrun;\n";
    };
    auto objective = [](const std::string &listing) {
        auto lines = table_lines(listing, "Parameters");
        return lines.empty() ? std::nan("") : std::stod(lines[0].back());
    };
    QalRun base = run_qal(step(""), "thr_retain.qal");
    ASSERT_LE(base.status, 1) << base.log;
    auto want = table_values(base.listing, "Parameter Estimates");
    ASSERT_EQ(want.size(), 4u) << base.listing;
    QalRun r = run_qal(step("nthreads=3"), "thr_retain_3.qal");
    ASSERT_EQ(r.status, base.status) << r.log;
    EXPECT_EQ(objective(r.listing), objective(base.listing));
    auto got = table_values(r.listing, "Parameter Estimates");
    for (auto &[name, row] : want) EXPECT_EQ(got[name].back(), row.back()) << name;
}

// Without rescaling the adaptive grid, subjects whose G is singular give the pass no
// analytic gradient, and the one-thread pass differences the objective and stores no
// subject's record. With workers, some of which meet no such subject, the main thread
// differences the pooled objective: the same gradient, and every row missing, not a
// partial set.
TEST(E2eThreads, ShareWithoutAnalyticGradientIsDifferencedOverThePool) {
    const std::string csv = logistic_data("thr_fd.csv", 90);
    auto step = [&](const std::string &options, const std::string &out) {
        return "proc vantrel data='" + csv + "' noadscale maxiter=0 " + options + " subgradient='" + out +
               "';\n  parms b0=0.1 b1=0.9 s2=0.8;\n  v = s2*(g > 2);\n  eta = b0 + b1*x + u;\n"
               "  p = 1/(1+exp(-eta));\n  model y ~ binary(p);\n  random u ~ normal(0, v) subject=g;\nrun;\n";
    };
    const std::string a = work_path("thr_fd_a.csv"), b = work_path("thr_fd_b.csv");
    QalRun base = run_qal(step("", a), "thr_fd.qal");
    ASSERT_LE(base.status, 1) << base.log;
    auto want = table_values(base.listing, "Parameter Estimates");
    ASSERT_EQ(want.size(), 3u) << base.listing;
    QalRun r = run_qal(step("nthreads=4", b), "thr_fd_4.qal");
    ASSERT_EQ(r.status, base.status) << r.log;
    auto got = table_values(r.listing, "Parameter Estimates");
    for (auto &[name, row] : want) EXPECT_EQ(got[name].back(), row.back()) << name;
    EXPECT_EQ(read_file(b), read_file(a));
    EXPECT_EQ(read_file(a).find("0."), std::string::npos) << read_file(a);
}

// The workers' program instances count their run-time notes with the main program's: the
// end-of-run summary is the one of a run without workers.
TEST(E2eThreads, RunTimeNotesOfWorkersCountInTheSummary) {
    const std::string csv = logistic_data("thr_notes.csv", 60);
    auto step = [&](const std::string &options) {
        return "proc vantrel data='" + csv + "' " + options +
               ";\n  parms b0=0 b1=0 s2=1;\n  w = log(x - x);\n  eta = b0 + b1*x + u;\n"
               "  p = 1/(1+exp(-eta));\n  model y ~ binary(p);\n  random u ~ normal(0, s2) subject=g;\nrun;\n";
    };
    auto notes = [](const std::string &log) {
        size_t a = log.find("Invalid arguments to functions");
        return a == std::string::npos ? std::string() : log.substr(a, log.find('\n', a) - a);
    };
    QalRun base = run_qal(step(""), "thr_notes.qal");
    ASSERT_FALSE(notes(base.log).empty()) << base.log;
    QalRun one = run_qal(step("nthreads=1"), "thr_notes_1.qal");
    EXPECT_EQ(notes(one.log), notes(base.log));
}

}  // namespace
