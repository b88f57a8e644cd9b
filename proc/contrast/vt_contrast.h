// CONTRAST and ESTIMATE after a BY group's fit: the driver steps, and the pieces they
// share (the evaluation at the estimates, the Jacobian of the expressions and the Wald
// statistic), which the tests reach directly.
#pragma once

#include <cstdint>

#include "proc/parse/vt_parse.h"

// Driver steps: 0 when the tables were written, 1 when the program could not be
// evaluated at the estimates (message 503/73, severity 1012).
int vt_contrast_statements(ProcContext *ctx);
int vt_estimate_statements(ProcContext *ctx);

// Runs the program at the estimates with the first observation of the BY group and the
// random effects at zero, first with the derivative code, then for the CONTRAST and
// ESTIMATE expressions. 0, or 1 after message 503/73 naming `word`.
int vt_inference_evaluate(ProcContext *ctx, const char *word);

// J (rows x n, row-major) from the first-derivative entries of a request: entry k is
// d(expression func[k]) / d(parameter wrt[k]) with its value at *values[k]. A row with
// a derivative that is not finite is zeroed and marked in bad (1); the others get 0.
void vt_inference_jacobian(const DerivRequest *r, double *const *values, int rows, int n, double *J, uint8_t *bad);

// Work of one Wald test of m expressions in n parameters.
struct VtWaldWork {
    double *gram;    // packed m x m: J V J', then its generalized inverse
    double *vec;     // 3m: the values, the sweep's work, the diagonal before the sweeps
    double *xtax;    // n
    char *pivots;    // m
};

// The Wald statistic of the hypothesis g = 0 for m expression values g with Jacobian J
// (m consecutive rows of n) and the packed covariance V of the estimates. Pivots of
// J V J' are taken in order and kept when they exceed singsweep times their diagonal
// (singsweep alone for a tiny diagonal); the rank so decided goes to *numdf and the
// result is g' (J V J')^- g / rank (the quadratic form itself when the rank is 0).
// A diagonal element of J V J' that is not finite makes both results missing.
double vt_wald_f(const double *J, const double *g, int m, int n, const double *V, double singsweep, VtWaldWork *w,
                 double *numdf);
