// Hock-Schittkowski test problems with bounds and linear constraints: objective,
// gradient and Hessian, the rows and right-hand sides (equalities first, then a'x >= b),
// the bounds, the published start and the published optimum.
#pragma once

#include <string>
#include <vector>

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
