// Helpers shared by the working-set routines: tolerances, bound presence, row fetches,
// list searches and the element access of the basis Z and the factor T.
#pragma once

#include <cmath>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

namespace ws {

inline bool has_lo(double l) { return l > -kNumBig; }
inline bool has_hi(double u) { return u < kNumBig; }

// feas_tol multiplied by ten k times (unchanged for k <= 0).
inline double tol_at(double base, int k) {
    double t = base;
    for (int i = 0; i < k; ++i) t *= 10.0;
    return t;
}
inline double tol_of(const NlpProblem *p) { return tol_at(p->feas_tol, p->tol_exp); }

[[noreturn]] inline void inconsistent() { host_abort(9999, 0); }
inline void check_dense(const NlpProblem *p) {
    if (p->conset_mode == kNlpConsetRange) inconsistent();
}

// Row k into p->row_buffer.
inline double *fetch_row(NlpProblem *p, int k) {
    p->lincon_row_fn(p, k, p->row_buffer);
    return p->row_buffer;
}
inline double dot(const double *a, const double *b, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}
// a_k'x - b_k with the row fetched into p->row_buffer.
inline double residual(NlpProblem *p, int k, const double *x) {
    return dot(fetch_row(p, k), x, p->n) - p->lin_rhs[k];
}
inline double row_band(double tol, double b) { return std::fmax(tol, (std::fabs(b) + 1.0) * tol); }

inline int find(const int *list, int from, int to, int v) {
    for (int i = from; i < to; ++i)
        if (list[i] == v) return i;
    return -1;
}
inline int ws_capacity(const NlpProblem *p) { return p->n > p->n_con ? p->n : p->n_con; }

// Techniques that keep Z in its null-space form even without active general constraints.
inline bool null_technique(const NlpProblem *p) { return nlp_keeps_null_basis(p->technique); }
inline bool null_form(const NlpProblem *p) { return null_technique(p) || p->n_active > 0; }

inline double &Z(NlpProblem *p, int row, int col) { return p->null_basis[(long)row * p->n + col]; }
// Entry m of row i of T (m = 0 is the diagonal).
inline double &T(NlpProblem *p, int i, int m) { return p->active_factor[num_packed_index(i, m)]; }

// Rotates the pair (x, y): x' = c x + s y, y' = c y - s x.
inline void rot(double &x, double &y, double c, double s) {
    double a = x, b = y;
    x = c * a + s * b;
    y = c * b - s * a;
}

// Removes position q of the caller's d x d factor (mode 0 symmetric, else triangular);
// the leading d-1 block then belongs to the remaining positions. Uses p->work.
void factor_remove_position(NlpProblem *p, int mode, int d, int q, double *L);
// Extends the caller's factor of order *dim by one row for the new null-space column zc
// of Z (nf free rows; use_z) or for the Hessian column of parameter index. 0 done;
// 1 unit row (mode 0 or no Hessian); 2 pivot not positive (unit row).
int extend_factor(NlpProblem *p, int mode, int *dim, double *L, const double *H, int nf, int zc,
                  int index, bool use_z);

}  // namespace ws
