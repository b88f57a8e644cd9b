// Least-squares test problems of the least-squares techniques: Moré-Garbow-Hillstrom
// problems with their published minima and the NIST StRD nonlinear regressions with
// their certified values, and a problem record whose callbacks deliver residuals, J'r
// and J'J from an analytic Jacobian, from Jacobian rows stored in the row stream, or
// from forward differences of the residuals.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/harness.h"

struct LsqProblem {
    std::string name;
    int n, m;
    void (*residuals)(const double *x, double *r);   // r_i(x), i < m
    void (*jacobian)(const double *x, double *J);    // dr_i/dx_j at J[i*n + j]
    std::vector<std::vector<double>> starts;
    double ss_star;                                  // the minimal sum of squares
    std::vector<double> x_star;                      // certified minimiser (empty: not published)
};

// Bard, Meyer, Kowalik-Osborne, Osborne 1, Watson (n = 6), Brown-Dennis, Jennrich-Sampson;
// Misra1a, Thurber, MGH09, MGH10, Eckerle4, Rat43 (both NIST starts).
const std::vector<LsqProblem> &lsq_problems();
const LsqProblem &lsq_problem(const std::string &name);
// MGH problem 1 in residual form, 10 (x2 - x1^2) and 1 - x1 (not in the catalogue: the
// bounded and protocol tests use it).
const LsqProblem &lsq_rosenbrock();

// The relative distance of a from b.
inline double rel(double a, double b) { return std::fabs(a - b) / std::fmax(std::fabs(b), 1e-300); }

enum class JacobianSource { Analytic, StoredRows, Differences };

// A least-squares record on a catalogue problem: f = half the sum of squares, residuals
// in p.residuals; the gradient callback J'r; the Hessian callback J'J (packed, or its
// diagonal with diagonal storage) with J'r, the residuals and, given a stream, the rows
// in p.row_stream; the Jacobian callback stores the rows in p.row_stream (which
// StoredRows needs; the test's stream fixture gives one). StoredRows reads J'J back from
// the stream, Differences never calls the analytic Jacobian.
struct LsqTestProblem : NlpTestProblem {
    LsqTestProblem(const LsqProblem &problem, int technique, JacobianSource source, size_t start = 0);
    const LsqProblem &lsq;
    JacobianSource source;
    std::vector<double> resid, resid_work, jac, J;
    int jacobian_calls = 0;
    bool fail_jacobian = false;
    // J at x as the source delivers it (m x n, row-major).
    void jacobian_at(NlpProblem &p, double *out);
};
