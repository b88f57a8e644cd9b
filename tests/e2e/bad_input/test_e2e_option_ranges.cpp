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
         "  parms b1=190 b2=700 b3=350 s2u=1000 s2v=1 s2e=60;\n"
         "  num = b1 + u1 + u2 + u3 + u4; ex = exp(-(age - b2) / b3); den = 1 + ex;\n"
         "  model circumference ~ normal(num / den, s2e);\n"
         "  random u1 u2 u3 u4 ~ normal([0, 0, 0, 0], [s2u, 0, s2v, 0, 0, s2v, 0, 0, 0, s2v]) subject=tree;\n"
         "run;\n",
         2, "quadrature grid"},
    });
}

}  // namespace
