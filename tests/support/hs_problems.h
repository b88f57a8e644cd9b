// Hock-Schittkowski test problems with bounds and linear constraints: objective,
// gradient and Hessian, the rows and right-hand sides (equalities first, then a'x >= b),
// the bounds, the published start and the published optimum.
#pragma once

#include <string>
#include <vector>

#include "tests/support/harness.h"

struct HsProblem {
    std::string name;
    int n;
    int n_eq;
    std::vector<std::vector<double>> rows;
    std::vector<double> rhs, lower, upper, start, x_star;
    double f_star;
    double (*f)(const double *x);
    void (*grad)(const double *x, double *g);
    void (*hess)(const double *x, double *h);   // packed lower triangle by rows
};

const std::vector<HsProblem> &hs_problems();
const HsProblem &hs_problem(const std::string &name);

// An HS problem with its bounds and linear constraints on a test record: the rows in
// lin_rows behind a row callback, the dense working set sized, the HS derivatives as the
// record's evaluation.
struct LinearlyConstrained {
    const HsProblem &hs;
    NlpTestProblem t;
    std::vector<double> A, rhs;
    LinearlyConstrained(const HsProblem &h, int technique);
    static int row_fn(NlpProblem *p, int k, double *out);
};
