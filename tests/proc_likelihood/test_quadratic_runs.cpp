// Whole nested fits through the real module and host, counting the runs of the model
// program: a normal response linear in the effects has each school's joint mode one Newton
// step from the stored modes, and the pass's value and gradient are carried there from the
// search's own runs, so an evaluation runs each observation once; a model the compiler
// cannot vouch for runs the search and then the pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "host/core/host_core.h"
#include "module/module.h"
#include "tests/support/setup_fixture.h"

namespace {

host_program_run_prepared_fn g_run = nullptr;
long g_effect_runs = 0;   // runs for the effects' derivatives alone: the joint search's
long g_full_runs = 0;     // runs for every derivative: an evaluation with the gradient, once each
long g_value_runs = 0;    // runs for values alone: the pass of an evaluation without the gradient
long g_first_runs = 0;    // runs for first derivatives alone: the subjects' set-up

int counting_run(ProgramRun *run, int mode, int *failure, int *second) {
    if (mode == kProgramRunEffectDerivatives) g_effect_runs++;
    if (mode == kProgramRunDerivatives) g_full_runs++;
    if (mode == kProgramRunValues) g_value_runs++;
    if (mode == kProgramRunFirstDerivatives) g_first_runs++;
    return g_run(run, mode, failure, second);
}

// Counts the module's runs of the main instance through the host's own service.
void count_runs() {
    g_run = reinterpret_cast<host_program_run_prepared_fn>(
        host_service_get(host_program_run_prepared_g, host_program_run_prepared_s));
    HOST_REGISTER(host_program_run_prepared, counting_run);
}

void stop_counting() {
    host_service_set(host_program_run_prepared_g, host_program_run_prepared_s, reinterpret_cast<void *>(g_run));
}

// 6 schools of 3 classes of 4 pupils; school, class and pupil shifts from sines.
std::string write_data() {
    std::ostringstream csv;
    csv << "school,class,x,y\n";
    for (int a = 1; a <= 6; a++)
        for (int c = 1; c <= 3; c++)
            for (int k = 0; k < 4; k++) {
                const double x = double((7 * a + 3 * c + 5 * k) % 40) / 10.0;
                const double e = 0.5 * std::sin(13.0 * a + 5.0 * c + 3.0 * k);
                csv << a << "," << c << "," << x << "," << 2.0 + 0.5 * x + 0.4 * std::sin(a) + 0.3 * std::cos(3.0 * a + c) + e << "\n";
            }
    return setup_write_csv("quadratic_runs.csv", csv.str());
}

TEST(QuadraticRuns, ANestedNormalModelRunsEachObservationOnceAnEvaluation) {
    const std::string data = write_data();
    // Two starting points: the start's passes take values alone (at a single point the
    // start's pass would take the gradient, which the optimizer's first ask then takes).
    auto step = [&](const char *mean) {
        return "proc vantrel data='" + data + "' technique=none qpoints=1;\n  parms b0=2 2.5 b1=0.4 s2u=0.2 s2v=0.1 s2e=0.3;\n"
               "  model y ~ normal(" + mean + ", s2e);\n  random u ~ normal(0, s2u) subject=school;\n"
               "  random v ~ normal(0, s2v) subject=class(school);\n";
    };
    // The same values: abs(v) times zero adds nothing, but the compiler cannot call it linear.
    const char *linear = "b0 + b1*x + u + v", *unsure = "b0 + b1*x + u + v + 0*abs(v)";
    SetupRun first = setup_run(step(linear));   // registers the host's services
    ASSERT_LE(first.status, 4) << first.log;   // at most warnings: the start is no maximum
    count_runs();
    long effect[2], full[2], values[2];
    for (int k = 0; k < 2; k++) {
        g_effect_runs = g_full_runs = g_value_runs = 0;
        SetupRun r = setup_run(step(k ? unsure : linear));
        EXPECT_EQ(r.status, first.status) << r.log;
        effect[k] = g_effect_runs;
        full[k] = g_full_runs;
        values[k] = g_value_runs;
    }
    stop_counting();
    // Every evaluation sets each subject up by a run of its own (for values alone where the
    // evaluation takes no gradient). The other model's pass then runs each observation once
    // more, for values alone or for every derivative, after its searches; the linear model's
    // searches run each observation once, for the same derivatives, or for the effects' where
    // the pass would have taken values, and its pass runs none.
    EXPECT_GT(full[0], 0);
    EXPECT_GT(effect[0], 0);
    EXPECT_EQ(full[0], full[1]);
    EXPECT_EQ(values[1] - values[0], effect[0]);
    EXPECT_GT(effect[1], effect[0]);
}

// Each evaluation sets up every subject from a run at zero effects. Where a level's G reads
// its parameters alone, one subject of the level in each school's tree runs for first
// derivatives (a worker sets a tree up alone, and one thread makes the runs the workers
// make; the first of them forms G for all), and the others run for values alone (their
// observations are still checked); G reading the data, even through a zero term, has
// every subject run for G and its derivatives. The first data
// pass's subject walks then run no observation again but the last, which the program keeps
// (or, with a note, those whose run counted it: the count stays). Both fits take the same
// path and write the same log.
TEST(QuadraticRuns, ALevelWhoseGReadsParametersAloneFormsItOnceATree) {
    const std::string data = write_data();
    auto step = [&](bool data_term, bool note) {
        const std::string zero = data_term ? " + 0*x" : "";
        return "proc vantrel data='" + data + "' technique=none qpoints=1;\n  parms b0=2 b1=0.4 s2u=0.2 s2v=0.1 s2e=0.3;\n" +
               (note ? "  z = log(x - 3.5);\n" : "") + "  model y ~ normal(b0 + b1*x + u + v, s2e);\n"
               "  random u ~ normal(0, s2u" + zero + ") subject=school;\n"
               "  random v ~ normal(0, s2v" + zero + ") subject=class(school);\n";
    };
    SetupRun first = setup_run(step(false, false));
    ASSERT_LE(first.status, 4) << first.log;
    count_runs();
    for (bool note : {false, true}) {
        SCOPED_TRACE(note ? "with a note" : "without a note");
        long firsts[2], values[2], full[2];
        std::string logs[2];
        for (int k = 0; k < 2; k++) {
            g_effect_runs = g_full_runs = g_value_runs = g_first_runs = 0;
            SetupRun r = setup_run(step(k == 1, note));
            EXPECT_EQ(r.status, first.status) << r.log;
            firsts[k] = g_first_runs;
            values[k] = g_value_runs;
            full[k] = g_full_runs;
            logs[k] = r.log;
        }
        // 6 schools and 18 classes: per set-up 12 runs for first derivatives (a school's and
        // one of its classes') against 24.
        ASSERT_GT(firsts[0], 0);
        EXPECT_EQ(firsts[0] % 12, 0);
        EXPECT_EQ(firsts[1], firsts[0] / 12 * 24);
        EXPECT_EQ(values[0] - values[1], firsts[1] - firsts[0]);
        EXPECT_EQ(logs[0], logs[1]);
        if (note) {
            EXPECT_NE(logs[0].find("operators gave missing values ("), std::string::npos) << logs[0];
            EXPECT_GT(full[1] - full[0], 0);
        } else {
            // The walks: 72 observations once per level, less the last one.
            EXPECT_EQ(full[1] - full[0], 2 * 72 - 1);
        }
    }
    stop_counting();
}

}  // namespace
