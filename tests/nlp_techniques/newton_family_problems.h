// Test problems of the Newton-type techniques beyond the shared catalogue: further
// Moré-Garbow-Hillstrom problems and bounded Hock-Schittkowski problems with their published
// starts and optima (an HS problem with linear constraints on a record is the shared kit's).
#pragma once

#include <vector>

#include "tests/support/hs_problems.h"
#include "tests/support/harness.h"

// The catalogue's problems and Brown badly scaled, Gaussian, Watson (n = 6) and extended
// Rosenbrock (n = 20).
const std::vector<NlpTestFunction> &newton_family_mgh_problems();

struct BoundedProblem {
    NlpTestFunction fn;
    std::vector<double> lower, upper;
};
// HS3, HS4, HS5, HS38, HS45, HS110.
const std::vector<BoundedProblem> &newton_family_hs_problems();

