// The BFGS and DFP updates of a quasi-Newton approximation after a step s with
// gradient change y, in the three forms the techniques keep: packed inverse, packed
// L D L' factor (rank-one update and downdate) and packed Cholesky factor (one rank-one
// correction re-triangularised by rotations); optional scaling first, then skip tests.
#include <cmath>
#include <cstring>

#include "nlp/core/nlp_qn_update.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

namespace {

constexpr double kEps = 1.110223024625157e-15;
constexpr double kGuard = 1.491668147e-153;

// Limits one rescaling to a factor between 0.001 and 1000, so a ratio of 5000 gives 1000.
inline double clamp_ratio(double r) { return std::fmin(std::fmax(0.001, r), 1000.0); }

// Inner product with terms that would underflow left out.
double dot(const double *a, const double *b, int k) {
    double s = 0.0;
    for (int i = 0; i < k; ++i) {
        double m = std::fmax(std::fabs(a[i]), std::fabs(b[i]));
        if (m < kGuard) continue;
        // Dividing by kGuard first tests the size of the product without forming it. For 1e-150
        // and 1e-160 the scaled value is about 6.7e-158, below kGuard, so the term is dropped.
        // With m at most 1 the division cannot overflow.
        if (m <= 1.0 && std::fabs(a[i] / kGuard * b[i]) < kGuard) continue;
        s += a[i] * b[i];
    }
    return s;
}

void scale_all(double *A, int k, double c) {
    const long len = static_cast<long>(k) * (k + 1) / 2;
    for (long i = 0; i < len; ++i) A[i] *= c;
}
void scale_diagonal(double *A, int k, double c) {
    // D lies on the packed diagonal, so scaling it alone multiplies the whole of L D L' by c.
    for (int i = 0; i < k; ++i) A[num_packed_index(i, i)] *= c;
}

// Curvature skip tests shared by the forms with a second quantity q (gamma, beta or delta).
int skip_test(double rho, double q, const double *s, const double *y, int k) {
    // Passing these tests makes rho and q positive, which the later divisions and square roots
    // rely on. The last test rejects s and y that are almost orthogonal relative to their lengths.
    if (rho <= kNlpTiny304 || q <= kNlpTiny304) return 3;
    if (q <= kNlpTiny304 * rho) return 2;
    if (rho <= kEps * num_norm2(k, 1, s) * num_norm2(k, 1, y)) return 1;
    return 0;
}

// w := B s for B = L D L' in packed factor form.
void ldl_times(NlpProblem *p, int k, const double *A, const double *s, double *w) {
    // The product is formed in place, so s is copied first and stays usable for the inner products
    // that follow.
    std::memcpy(w, s, sizeof(double) * static_cast<size_t>(k));
    nlp_chol_multiply(p, kNlpFactorLdl, k, A, w);
}
// out := L' x (mode 17) or L x (mode 18) for packed lower L; solve L out = x (mode 8).
void tri(int mode, int k, const double *L, const double *x, double *out) {
    nlp_triangular_kernel(mode, k, 1, 0, k, k, nullptr, L, x, out, nullptr, nullptr);
}

int working_dimension(const NlpProblem *p) { return p->n - p->n_active_bounds - p->n_active; }

}  // namespace

int nlp_qn_update(NlpProblem *p, int form, int scale, double *s, double *y, double *A, double *w1,
                  double *w2, double *w3) {
    const int k = working_dimension(p);
    // When the working set leaves no free dimension there is nothing to update, and the result is
    // the same 0 as for an applied update.
    if (k <= 0) return 0;
    if (form == 1) {
        nlp_packed_symv(k, nullptr, A, y, w1);
        double gamma = dot(w1, y, k), rho = dot(s, y, k);
        if (scale && rho > 1.053671212772351e-8 * gamma && gamma > 1.110223024625157e-14) {
            // Unless clamped, the ratio makes y'Hy equal to s'y: rho = 2 and gamma = 4 halve H and
            // bring gamma to 2. w1 and gamma must then be recomputed. A later skip leaves this
            // scaling in place.
            scale_all(A, k, clamp_ratio(rho / gamma));
            nlp_packed_symv(k, nullptr, A, y, w1);
            gamma = dot(w1, y, k);
        }
        int skip = skip_test(rho, gamma, s, y, k);
        if (skip) return skip;
        p->updates += 1;
        const double c = 1.0 + gamma / rho;
        // Only the lower triangle is stored. The result maps y to s: in one dimension with H = 1,
        // s = 1 and y = 2, c is 3 and the entry becomes 0.5.
        for (int i = 0; i < k; ++i)
            for (int j = 0; j <= i; ++j)
                A[num_packed_index(i, j)] += s[j] * (c * s[i] / rho - w1[i] / rho) - w1[j] * s[i] / rho;
        return 0;
    }
    if (form == 2) {
        double rho = dot(s, y, k);
        ldl_times(p, k, A, s, w1);
        double beta = dot(s, w1, k);
        if (scale && rho > 1.053671212772351e-8 * beta && beta > 1.110223024625157e-14) {
            scale_diagonal(A, k, clamp_ratio(rho / beta));
            ldl_times(p, k, A, s, w1);
            beta = dot(s, w1, k);
        }
        int skip = skip_test(rho, beta, s, y, k);
        if (skip) return skip;
        p->updates += 1;
        // Removing w1 w1'/beta makes the matrix singular along s, so the code -k announces the
        // loss of rank. Adding y y'/rho then has to bring the rank back to k. Both calls overwrite
        // their vector, so the caller's y is lost.
        int r1 = nlp_chol_rank1_update(k, -k, 0.0, -1.0 / beta, A, w1, w3);
        int r2 = nlp_chol_rank1_update(k, -r1, 0.0, 1.0 / rho, A, y, w3);
        return r2 >= k ? 0 : -1;
    }
    tri(17, k, A, s, w1);
    double beta = dot(w1, w1, k), rho = dot(s, y, k);
    if (scale && rho > 1.110223024625157e-16 * beta && beta > 1.110223024625157e-14) {
        // A holds L here, so the square root of the ratio is applied: rho = 9 and beta = 1 triple
        // L and multiply L L' by nine. The clamp acts on the root.
        scale_all(A, k, clamp_ratio(std::sqrt(rho / beta)));
        tri(17, k, A, s, w1);
        beta = dot(w1, w1, k);
    }
    // Only beta is tested, because a small or negative rho is handled by the damping below.
    if (beta <= kNlpTiny304) return 3;
    p->updates += 1;
    tri(18, k, A, w1, w2);
    // This is the square root of 0.1. Damping makes the curvature exactly 0.1 beta, so the root of
    // its product with beta is c beta. With beta = 10 and rho = -5, theta is 0.6 and the curvature
    // is 0.6 * -5 + 0.4 * 10 = 1.
    const double c = 0.31622776601683794;
    double a, b;
    if (0.1 * beta > rho) {
        // Curvature too small or negative: y is replaced by theta y + (1 - theta) B s.
        double theta = 0.9 * beta / (beta - rho);
        a = theta / (c * beta);
        b = (1.0 + (theta - 1.0) / c) / beta;
    } else {
        a = 1.0 / (std::sqrt(rho) * std::sqrt(beta));
        b = 1.0 / beta;
    }
    // w2 enters as B s and leaves as the column vector of the correction L + w2 w1', which the
    // rotations make triangular again.
    for (int i = 0; i < k; ++i) w2[i] = a * y[i] - b * w2[i];
    nlp_chol_rank1_givens(p, A, w1, w2, w3);
    return 0;
}

int nlp_qn_update_type2(NlpProblem *p, int form, int scale, double *s, double *y, double *A,
                        double *w1, double *w2, double *w3) {
    const int k = working_dimension(p);
    if (k <= 0) return 0;
    const bool scaled = scale && p->step > 1.110223024625157e-14;
    if (form == 1) {
        // The step length scales the inverse directly, and the other forms use its reciprocal.
        // Scaling comes before any product with A, so nothing has to be recomputed.
        if (scaled) scale_all(A, k, clamp_ratio(p->step));
        nlp_packed_symv(k, nullptr, A, y, w1);
        double gamma = dot(w1, y, k), rho = dot(s, y, k);
        int skip = skip_test(rho, gamma, s, y, k);
        if (skip) return skip;
        p->updates += 1;
        for (int i = 0; i < k; ++i)
            for (int j = 0; j <= i; ++j) A[num_packed_index(i, j)] += s[i] * s[j] / rho - w1[i] * w1[j] / gamma;
        return 0;
    }
    if (form == 2) {
        if (scaled) scale_diagonal(A, k, p->step > 1000.0 ? 0.001 : (p->step < 0.001 ? 1000.0 : 1.0 / p->step));
        ldl_times(p, k, A, s, w1);
        double beta = dot(s, w1, k), rho = dot(s, y, k);
        int skip = skip_test(rho, beta, s, y, k);
        if (skip) return skip;
        p->updates += 1;
        // s is reused for the vector of the third, DFP-specific term, and must be formed before
        // the rank-one calls overwrite w1 and y. Afterwards s, y and w1 no longer hold their
        // inputs.
        for (int i = 0; i < k; ++i) s[i] = y[i] / rho - w1[i] / beta;
        int r1 = nlp_chol_rank1_update(k, -k, 0.0, -1.0 / beta, A, w1, w3);
        int r2 = nlp_chol_rank1_update(k, -r1, 0.0, 1.0 / rho, A, y, w3);
        if (r2 < k) return -1;
        int r3 = nlp_chol_rank1_update(k, k, 0.0, beta, A, s, w3);
        return r3 < k ? -2 : 0;
    }
    // A is a factor, so it takes the inverse square root: a step of 4 halves L and quarters L L'.
    if (scaled) scale_all(A, k, p->step > 10000.0 ? 0.01 : (p->step < 0.0001 ? 100.0 : 1.0 / std::sqrt(p->step)));
    // Solving L w1 = y makes delta equal to y' times the inverse of L L' times y, without forming
    // that inverse.
    tri(8, k, A, y, w1);
    double delta = dot(w1, w1, k), rho = dot(s, y, k);
    int skip = skip_test(rho, delta, s, y, k);
    if (skip) return skip;
    p->updates += 1;
    tri(17, k, A, s, w2);
    const double pp = 1.0 / std::sqrt(rho), r = 1.0 / std::sqrt(delta);
    // w2 still holds L's here; it may be replaced by y only after this loop. The new factor is
    // that of L + y w1'.
    for (int i = 0; i < k; ++i) w1[i] = (w1[i] * r - w2[i] * pp) * pp;
    std::memcpy(w2, y, sizeof(double) * static_cast<size_t>(k));
    nlp_chol_rank1_givens(p, A, w1, w2, w3);
    return 0;
}

void nlp_qn_update_install(NlpProblem *p) {
    p->update_fn = p->update == 2 ? reinterpret_cast<NlpUpdateFn>(&nlp_qn_update_type2)
                                  : reinterpret_cast<NlpUpdateFn>(&nlp_qn_update);
}

int nlp_qn_update_call(NlpProblem *p, int form, int scale, double *s, double *y, double *A, double *w1,
                       double *w2, double *w3) {
    // The field stores a different pointer type, and calling through a mismatched type is
    // undefined, so the cast must restore the exact one. nlp_qn_update_install has to have set the
    // field before.
    NlpQnUpdateFn fn = reinterpret_cast<NlpQnUpdateFn>(p->update_fn);
    return fn(p, form, scale, s, y, A, w1, w2, w3);
}
