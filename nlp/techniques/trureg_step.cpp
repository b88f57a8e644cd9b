// The trust-region step of TRUREG: (H + lambda I) q = b with the shift found by Newton's
// method on the secular equation |q(lambda)| = r, bracketed by Gerschgorin bounds and
// failed factorisations, and the hard case settled along an approximate eigenvector of
// the smallest eigenvalue. Restartable for the same b and H with another radius.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

// Accepted lengths: |q| within 10 per cent of the radius.
constexpr double kWindow = 0.1;
// Accuracy of the hard-case step.
constexpr double kHardEps = 0.1;
// The hard-case test factor 0.2 / (3 * 14.8 r^2), with 3 * 14.8 as evaluated in double.
constexpr double kHardFactor = 0.2;
constexpr double kHardDenominator = 44.400000000000006;
// Shift passes per call that end in a successful factorisation.
constexpr int kPassLimit = 50;
// Passes with phi < 0 before the hard-case check runs on every pass.
constexpr int kHardCasePasses = 3;
// The safeguarded shift stays above this share of the upper bound.
constexpr double kShiftFloor = 0.001;
// H + lambda I singular to working accuracy: the shift is this close to the eigenvalue.
constexpr double kSingularFactor = 5.551115123125785e-15;
// Bounds that meet after a failed factorisation are opened just above the lower one.
constexpr double kBoundsMeet = 1e-6;
constexpr double kBoundsOpen = 1.0000001;
constexpr double kTinyCorrection = kNlpTiny300;
// Failed factorisations in a row before the shift is doubled.
constexpr int kFailureRun = 20;
// The scaling cap of the singular-value estimate.
constexpr double kEstimateCap = 0.01;

// The start of both estimates: y = 0 and sigma = 0; false when that is the answer (m < 1,
// or a zero first pivot, with y the first unit vector).
bool min_sv_start(int m, const double *L, double *sigma, double *y) {
    for (int i = 0; i < m; ++i) y[i] = 0.0;
    *sigma = 0.0;
    if (m < 1) return false;
    if (L[0] == 0.0) {
        y[0] = 1.0;
        return false;
    }
    return true;
}

// The end of both: sigma = K / |y| and y normalised, unless |y| is negligible.
void min_sv_finish(int m, double K, double *sigma, double *y) {
    const double h = num_norm2(m, 1, y);
    // With a negligible |y|, sigma keeps the zero stored by min_sv_start and y stays unnormalised.
    if (h > kNumMinNormal) {
        *sigma = K / h;
        for (int i = 0; i < m; ++i) y[i] /= h;
    }
}

}  // namespace

// Solves L z = e with entries of e equal to plus or minus beta, the signs chosen to make z large,
// and then L' y = z. The ratio |z| / |y| estimates the smallest singular value of L, and the
// normalised y is an approximate eigenvector of L L' for its square.
void nlp_min_sv_estimate_packed(int m, const double *L, double *sigma, double *y) {
    if (!min_sv_start(m, L, sigma, y)) return;
    double beta = std::fabs(L[0]);
    for (int k = 0; k < m; ++k) {
        const double lkk = L[num_packed_index(k, k)];
        // y[k] holds the sum of the earlier columns' contributions. Giving beta the opposite sign
        // makes |beta - y[k]| the sum of both magnitudes.
        beta = y[k] > 0.0 ? -std::fabs(beta) : std::fabs(beta);
        if (std::fabs(beta - y[k]) > std::fabs(lkk)) {
            // Scaling the whole vector and beta together keeps the direction and holds the next
            // quotient to at most 1. A zero pivot gives s = 0, which clears the earlier entries,
            // and the vector restarts from y[k] = 1.
            const double s = std::fmin(kEstimateCap, std::fabs(lkk) / std::fabs(beta - y[k]));
            for (int i = 0; i < m; ++i) y[i] *= s;
            beta *= s;
        }
        double up = 1.0, um = 1.0;
        if (lkk != 0.0) {
            up = (beta - y[k]) / lkk;
            um = (-beta - y[k]) / lkk;
        }
        // Looks ahead: sp and sm measure how large the remaining sums become under either sign,
        // and the larger one wins. The y[j] are updated for up first and corrected by um - up if
        // the other sign is chosen.
        double sp = std::fabs(beta - y[k]), sm = std::fabs(beta + y[k]);
        for (int j = k + 1; j < m; ++j) {
            const double ljk = L[num_packed_index(j, k)];
            sm += std::fabs(y[j] + um * ljk);
            y[j] += up * ljk;
            sp += std::fabs(y[j]);
        }
        if (sm > sp) {
            for (int j = k + 1; j < m; ++j) y[j] += (um - up) * L[num_packed_index(j, k)];
            y[k] = um;
        } else {
            y[k] = up;
        }
    }
    double K = num_norm2(m, 1, y);
    for (int k = m - 1; k >= 0; --k) {
        const double lkk = L[num_packed_index(k, k)];
        if (std::fabs(y[k]) > std::fabs(lkk)) {
            const double s = std::fmin(kEstimateCap, std::fabs(lkk) / std::fabs(y[k]));
            for (int i = 0; i < m; ++i) y[i] *= s;
            // K is the length of the right-hand side, so it must shrink with y or the ratio K /
            // |y| would be wrong.
            K *= s;
        }
        y[k] = std::fabs(lkk) < kNumMinNormal ? 1.0 : y[k] / lkk;
        for (int i = 0; i < k; ++i) y[i] -= y[k] * L[num_packed_index(k, i)];
    }
    min_sv_finish(m, K, sigma, y);
}

// The same two solves for a diagonal factor. For L = diag(2, 1) the first gives y = (0.01, 0.02),
// the second (0.005, 0.02), and sigma is about 1.085 against the exact 1.
void nlp_min_sv_estimate_diag(int m, const double *L, double *sigma, double *y) {
    if (!min_sv_start(m, L, sigma, y)) return;
    double beta = std::fabs(L[0]);
    for (int k = 0; k < m; ++k) {
        beta = y[k] > 0.0 ? -std::fabs(beta) : std::fabs(beta);
        if (std::fabs(beta - y[k]) > std::fabs(L[k])) {
            const double s = std::fmin(kEstimateCap, std::fabs(L[k]) / std::fabs(beta - y[k]));
            // Entries after k are still zero, so scaling up to k is enough.
            for (int i = 0; i <= k; ++i) y[i] *= s;
            beta *= s;
        }
        double up = 1.0, um = 1.0;
        if (L[k] != 0.0) {
            up = (beta - y[k]) / L[k];
            um = (-beta - y[k]) / L[k];
        }
        y[k] = std::fabs(beta + y[k]) > std::fabs(beta - y[k]) ? um : up;
    }
    double K = num_norm2(m, 1, y);
    for (int k = m - 1; k >= 0; --k) {
        if (std::fabs(y[k]) > std::fabs(L[k])) {
            const double s = std::fmin(kEstimateCap, std::fabs(L[k]) / std::fabs(y[k]));
            for (int i = 0; i < m; ++i) y[i] *= s;
            K *= s;
        }
        y[k] = std::fabs(L[k]) < kNumMinNormal ? 1.0 : y[k] / L[k];
    }
    min_sv_finish(m, K, sigma, y);
}

namespace {

// One call of the step computation, run as a state machine. H has its diagonal shifted in place, F
// receives the factor, and work is scratch that several helpers overwrite. dsave, q and F live in
// the problem's memory and must survive untouched between calls, because a restart continues from
// them.
class TrustStep {
public:
    TrustStep(TruregState *state, int *counter)
        : S(state), p(state->problem), kp(counter), n(p->n), m(p->n - p->n_active_bounds - p->n_active),
          diag(p->hess_storage == kNlpHessDiagonal && !p->has_linear),
          H(p->has_linear && p->hess_storage != kNlpHessPacked ? p->reduced_hessian : p->hessian), F(p->hessian2),
          dsave(p->tech_work + 2 * n), q(p->tech_work + 3 * n), b(p->step_vec), work(p->work),
          r(p->trust_radius) {}

    // A negative counter starts a new problem; otherwise b and H must be unchanged and the stored
    // bounds are reused for the new radius. Returns 0 with the step in p->direction, or -1 for
    // non-finite input, before the diagonal or the counter has been touched.
    int run() {
        const double phi_max = kWindow * r, phi_min = -kWindow * r;
        k = *kp;
        int limit = k + kPassLimit;
        double phi_prev = 0.0;
        Next next;
        if (k < 0) {
            k = 0;
            limit = kPassLimit;
            fresh = true;
            S->grad_norm = num_norm2(m, 1, b);
            S->newton_length = 0.0;
            S->newton_reduction = 0.0;
            threshold = S->grad_norm != 0.0 ? kHardCasePasses : 0;
            double big = 0.0;
            bool finite = std::isfinite(S->grad_norm);
            for (int i = 0; i < m; ++i) dsave[i] = h(i, i);
            const int stored = diag ? m : m * (m + 1) / 2;
            for (int i = 0; i < stored; ++i) {
                const double v = std::fabs(H[i]);
                // The negated comparison also catches NaN, which would pass a plain v > kNumBig
                // test.
                if (!(v <= kNumBig)) finite = false;
                else big = std::fmax(big, v);
            }
            // No shift makes a matrix with a non-finite entry positive definite.
            if (!finite) return -1;
            S->max_abs_hess = big;
            next = Next::Unshifted;
        } else {
            threshold = S->grad_norm != 0.0 ? kHardCasePasses : 0;
            // The known Newton step fits the new radius, so the unshifted matrix is factored
            // again, as F may hold a shifted factor.
            if (S->newton_length > 0.0 && S->newton_length - r <= phi_max) {
                ++k;
                restore_diagonal();
                next = Next::Unshifted;
            } else if (k == 0) {
                unshifted_ok = true;
                next = Next::Newton;
            } else {
                qn = S->saved_length;
                lambda = std::fabs(p->lambda);
                phi = qn - r;
                const double t = S->grad_norm / r;
                upper_from(t);
                // A smaller radius needs a larger shift, so the old lower bound remains valid; a
                // larger radius leaves the old upper bound valid instead.
                if (S->prev_radius >= r) {
                    lo = lambda > 0.0 ? S->shift_lower_saved : 0.0;
                } else {
                    if (lambda > 0.0) hi = std::fmin(hi, S->shift_upper_saved);
                    lo = std::fmax(0.0, -S->newton_length);
                }
                lo = std::fmax(lo, t - S->eig_upper);
                if (S->newton_length > 0.0) lo = std::fmax(lo, (S->newton_length - r) * S->inv_slope0);
                // A step the hard case extended is not q(lambda): no Newton correction (and
                // no lower bound) can be taken from it, so the search starts with a pass.
                next = p->lambda < 0.0 ? Next::Pass : Next::Bound;
            }
        }
        for (;;) {
            switch (next) {
            case Next::Unshifted: {
                hi = -1.0;
                int j = factor(0.0);
                if (fresh) p->iter_flag = j != 0 ? 1 : 0;
                if (j != 0) {
                    failed_factor(j, 0.0);
                    next = Next::Gerschgorin;
                } else {
                    unshifted_ok = true;
                    next = Next::Newton;
                }
                break;
            }
            case Next::Newton: {
                lo = 0.0;
                double sigma;
                estimate(&sigma, q);
                // Dividing by sigma squared could overflow, so no Newton step is formed. The zero
                // qn makes the slope-based bound in Gerschgorin vanish as well.
                if (sigma < 1.0 && S->grad_norm >= kNumBig * sigma * sigma) {
                    qn = 0.0;
                    phi = 0.0;
                    next = Next::Gerschgorin;
                    break;
                }
                solve_step();
                S->newton_reduction = 0.5 * gamma;
                S->newton_length = qn;
                // There is no lower limit here: a Newton step well inside the radius is accepted
                // with a zero shift.
                if (phi <= phi_max) {
                    lambda = 0.0;
                    next = Next::Accept;
                } else {
                    next = Next::Gerschgorin;
                }
                break;
            }
            case Next::Gerschgorin:
                gerschgorin();
                if (unshifted_ok) {
                    std::memcpy(work, q, sizeof(double) * static_cast<size_t>(m));
                    lower_solve(work);
                    const double pn = num_norm2(m, 1, work);
                    // This is 1 / |d|q|/d lambda| at zero shift. As |q(lambda)| is convex, phi
                    // times it is a lower bound: for H = 1, b = 4, r = 1 it is 3 * 0.25 = 0.75,
                    // below the solution 3.
                    S->inv_slope0 = qn > 0.0 && pn > 0.0 ? qn / pn / pn : 0.0;
                    lo = std::fmax(lo, phi * S->inv_slope0);
                }
                next = Next::Pass;
                break;
            case Next::Pass: {
                ++k;
                // Replaces a shift outside the bounds, or one at which the factorisation is known
                // to fail, by the geometric mean of the bounds: lo 1 and hi 4 give 2. A shift
                // equal to lo is allowed, because Bound sets lo to its new shift.
                if (lo > lambda || lambda >= hi || -S->newton_length >= lambda)
                    lambda = hi * std::fmax(kShiftFloor, std::sqrt(lo / hi));
                if (lambda <= 0.0) lambda = 0.5 * hi;
                if (lambda <= 0.0) lambda = hi;
                int j = factor(lambda);
                if (j != 0) {
                    failed_factor(j, lambda);
                    if (hi - lo <= std::fmax(kNumEpsHalf, kBoundsMeet * hi)) hi = kBoundsOpen * lo;
                    // A nearly singular factor moves the lower bound by almost nothing, and
                    // the bounds then crawl apart by 1e-7 per pass: after a run of failures
                    // the shift doubles instead.
                    if (++failures > kFailureRun) {
                        lo = std::fmax(lo, lambda);
                        hi = std::fmax(hi, 2.0 * lambda + kShiftFloor);
                    }
                    // next is still Pass, so a failed pass goes straight to another one and does
                    // not meet the limit test in Bound.
                    break;
                }
                failures = 0;
                solve_step();
                if (phi >= phi_min && phi <= phi_max) {
                    next = Next::Accept;
                    break;
                }
                // An unchanged phi means the shift no longer moves the length, so further passes
                // would repeat this one.
                if (phi == phi_prev) {
                    next = Next::Accept;
                    break;
                }
                phi_prev = phi;
                next = Next::Bound;
                if (phi < 0.0) {
                    // psi is twice the decrease the model predicts for q. delta is the distance of
                    // the shift from its known lower limit; when it is small while q is still too
                    // short, the hard case is likely.
                    const double psi = lambda * qn * qn + gamma;
                    double delta = lambda + std::fmin(0.0, S->newton_length);
                    if (k >= threshold || delta < (kHardFactor / (kHardDenominator * r)) * psi / r) {
                        if (hard_case(psi)) {
                            next = Next::Finish;
                            break;
                        }
                        // hard_case may have lowered newton_length, so the distance is taken
                        // again.
                        delta = lambda + std::fmin(0.0, S->newton_length);
                    }
                    if (delta <= S->max_abs_hess * kSingularFactor) next = Next::Accept;
                }
                break;
            }
            case Next::Bound: {
                if (k >= limit) {
                    next = Next::Accept;
                    break;
                }
                if (phi < 0.0) hi = std::fmin(hi, lambda);
                next = Next::Pass;
                // With b = 0 the step is zero and a Newton correction has no meaning; the next
                // pass picks a shift from the narrowed bounds.
                if (threshold == 0) break;
                std::memcpy(work, q, sizeof(double) * static_cast<size_t>(m));
                lower_solve(work);
                const double pn = num_norm2(m, 1, work);
                if (pn <= kTinyCorrection) {
                    next = Next::Accept;
                    break;
                }
                // Newton's method on 1/|q| - 1/r, which is nearly linear in the shift. For H = 1,
                // b = 4, r = 1 at zero shift, qn = pn = 4 and phi = 3, so the correction is 4 *
                // 0.75 * 1 = 3, the exact solution. The result does not overshoot the root, so it
                // also serves as lower bound.
                lambda += (qn / r) * (phi / pn) * (qn / pn);
                lo = std::fmax(lo, lambda);
                break;
            }
            case Next::Accept:
                std::memcpy(p->direction, q, sizeof(double) * static_cast<size_t>(m));
                nlp_hescal_unscale(p, p->direction);
                S->step_slope = -gamma;
                // b'q equals gamma and q'Hq equals gamma - lambda |q|^2, so b'q - q'Hq / 2 reduces
                // to this expression. The length must be the scaled one, hence qn and not the
                // unscaled direction.
                p->dir_measure = 0.5 * (gamma + std::fabs(lambda) * qn * qn);
                next = Next::Finish;
                break;
            case Next::Finish:
                S->saved_length = qn;
                S->step_length = qn;
                // The sign is kept: a negative value tells a restart that the hard case produced
                // this step.
                p->lambda = lambda;
                S->shift_lower_saved = lo;
                S->shift_upper_saved = hi;
                S->prev_radius = r;
                // factor leaves its shift on the diagonal of H, which has to be removed before
                // other code uses the matrix.
                restore_diagonal();
                *kp = k;
                return 0;
            }
        }
    }

private:
    enum class Next { Unshifted, Newton, Gerschgorin, Pass, Bound, Accept, Finish };

    TruregState *S;
    NlpProblem *p;
    int *kp;
    const int n, m;
    const bool diag;
    double *const H, *const F, *const dsave, *const q, *const b, *const work;
    const double r;
    int k = 0, threshold = 0, failures = 0;
    bool fresh = false, unshifted_ok = false;
    double lambda = 0.0, lo = 0.0, hi = 0.0, qn = 0.0, phi = 0.0, gamma = 0.0;

    double &h(int i, int j) { return diag ? H[i] : H[num_packed_index(i, j)]; }
    double &fdiag(int i) { return diag ? F[i] : F[num_packed_index(i, i)]; }
    int mode() const { return diag ? kNlpFactorDiagonal : kNlpFactorLlt; }
    void restore_diagonal() {
        for (int i = 0; i < m; ++i) h(i, i) = dsave[i];
    }
    void lower_solve(double *v) { nlp_chol_solve_lower(p, mode(), m, F, v); }
    void estimate(double *sigma, double *y) {
        if (diag) nlp_min_sv_estimate_diag(m, F, sigma, y);
        else nlp_min_sv_estimate_packed(m, F, sigma, y);
    }

    // Factor of H + shift I in F: 0, or the 1-based pivot that failed.
    int factor(double shift) {
        // Starts from dsave each time, so the shifts of successive passes do not add up.
        for (int i = 0; i < m; ++i) h(i, i) = dsave[i] + shift;
        const double tol = std::fmax(kNlpTiny304, std::fmin(1.0, S->max_abs_hess + shift) * p->hess_sing_tol);
        std::memcpy(F, H, sizeof(double) * static_cast<size_t>(diag ? m : m * (m + 1) / 2));
        double logdet = 0.0;
        return nlp_chol_factor(p, mode(), m, tol, &logdet, F, F);
    }
    // A failure at pivot j bounds the shift from below: H + shift I + (-v/|x|^2) I is
    // singular along the x with L' x = e_j.
    void failed_factor(int j, double shift) {
        const double v = fdiag(j - 1);
        // The failed pivot is replaced by 1 so that the leading block of the factor can be used in
        // the solve.
        fdiag(j - 1) = 1.0;
        for (int i = 0; i < j; ++i) work[i] = 0.0;
        work[j - 1] = 1.0;
        nlp_chol_solve_upper(p, mode(), j, F, work);
        const double xn = num_norm2(j, 1, work);
        // For H with rows (1, 2) and (2, 1) the second pivot is 1 - 4 = -3 and x = (-2, 1), so lo
        // = 0 + 3 / 5 = 0.6, below the shift of 1 that is really needed. The negated bound in
        // newton_length marks H as not positive definite.
        lo = shift - v / (xn * xn);
        S->newton_length = -lo;
    }
    // q := (L L')^-1 b with gamma = |L^-1 b|^2, its length and phi.
    void solve_step() {
        std::memcpy(q, b, sizeof(double) * static_cast<size_t>(m));
        lower_solve(q);
        gamma = nlp_safe_dot(m, q, q);
        nlp_chol_solve_upper(p, mode(), m, F, q);
        qn = num_norm2(m, 1, q);
        phi = qn - r;
    }
    // |q| is at most |b| / (lambda + smallest eigenvalue), so a shift of |b| / r minus a lower
    // bound on that eigenvalue is large enough. With b = 0 this could leave the matrix singular,
    // so hi is raised a little.
    void upper_from(double t) {
        hi = t - S->eig_lower;
        if (S->grad_norm == 0.0) hi += kShiftFloor + kShiftFloor * hi;
        if (hi <= 0.0) hi = kShiftFloor;
    }
    // Bounds the extreme eigenvalues from the row sums, sharpened by using one entry of the
    // critical row separately. It reads the diagonal from dsave, since the one in H may carry a
    // shift. Rows (1, 2) and (2, 1) give tau = 2 both times and the exact bounds -1 and 3.
    void gerschgorin() {
        double *w = work;
        for (int i = 0; i < m; ++i) {
            double sum = 0.0;
            if (!diag)
                for (int j = 0; j < m; ++j)
                    if (j != i) sum += std::fabs(H[num_packed_index(i > j ? i : j, i > j ? j : i)]);
            w[i] = sum;
        }
        auto offdiag = [&](int i, int j) {
            return diag ? 0.0 : std::fabs(H[num_packed_index(i > j ? i : j, i > j ? j : i)]);
        };
        int kappa = 0;
        for (int i = 1; i < m; ++i)
            if (dsave[i] - w[i] < dsave[kappa] - w[kappa]) kappa = i;
        double tau = 0.0;
        bool any = false;
        for (int i = 0; i < m; ++i) {
            if (i == kappa) continue;
            const double a = offdiag(kappa, i);
            const double u = 0.5 * (dsave[kappa] - a - dsave[i] + w[i]);
            const double t = u + std::sqrt(u * u + a * w[kappa]);
            tau = any ? std::fmax(tau, t) : t;
            any = true;
        }
        S->eig_lower = dsave[kappa] - tau;
        upper_from(S->grad_norm / r);
        kappa = 0;
        for (int i = 1; i < m; ++i)
            if (dsave[i] + w[i] > dsave[kappa] + w[kappa]) kappa = i;
        tau = 0.0;
        any = false;
        for (int i = 0; i < m; ++i) {
            if (i == kappa) continue;
            const double a = offdiag(kappa, i);
            const double u = 0.5 * (dsave[i] - dsave[kappa] - a + w[i]);
            const double t = u + std::sqrt(u * u + a * w[kappa]);
            tau = any ? std::fmax(tau, t) : t;
            any = true;
        }
        S->eig_upper = dsave[kappa] + tau;
        lo = std::fmax(lo, S->grad_norm / r - S->eig_upper);
        // The previous shift scaled by the change of radius is the first guess: a shift of 2 found
        // for radius 4 becomes 4 for radius 2. Pass replaces it if it falls outside the bounds.
        lambda = std::fabs(p->lambda) * S->prev_radius / r;
    }

    // The hard case: true when the step was extended to the boundary along the
    // approximate eigenvector (the call then ends).
    bool hard_case(double psi) {
        double sigma;
        double *x = work;
        estimate(&sigma, x);
        lower_solve(x);
        const double s = num_norm2(m, 1, x);
        for (int i = 0; i < m; ++i) x[i] *= sigma;
        // Together with lower_solve this is one step of inverse iteration, which turns x further
        // towards the eigenvector of the smallest eigenvalue.
        nlp_chol_solve_upper(p, mode(), m, F, x);
        const double theta = 1.0 / num_norm2(m, 1, x);
        for (int i = 0; i < m; ++i) x[i] *= theta;
        sigma *= theta;
        // x'(H + lambda I)x for the normalised x, obtained from the length of the half-solved
        // vector without another product with H.
        const double wAw = (s * sigma) * (s * sigma);
        const double sw = nlp_safe_dot(m, q, x);
        const double T = (r + qn) * (r - qn);
        double rho = std::sqrt(sw * sw + T);
        // rho takes the sign of sw, so the sum below has no cancellation and tau is the root of
        // smaller magnitude of |q + tau x| = r. With qn 3, r 5 and sw 3, T is 16, rho is 5 and tau
        // is 2.
        if (!(sw > 0.0)) rho = -rho;
        const double tau = T / (sw + rho);
        if ((theta * tau) * (theta * tau) <= kHardEps * (qn * qn + lambda * r * r)) {
            lambda = -lambda;
            const double al = std::fabs(lambda);
            p->dir_measure = 0.5 * psi;
            // The further model decrease from adding tau x to q. It is applied when it reaches
            // 1/60 of psi; otherwise q keeps its shorter length.
            const double gain = tau * (al * sw - 0.5 * tau * (wAw - al));
            if (gain >= kHardEps * psi / 6.0) {
                p->dir_measure += gain;
                qn = r;
                for (int i = 0; i < m; ++i) q[i] += tau * x[i];
            }
            // After the extension b'q is no longer gamma, so the slope is computed afresh.
            S->step_slope = -nlp_safe_dot(m, b, q);
            std::memcpy(p->direction, q, sizeof(double) * static_cast<size_t>(m));
            nlp_hescal_unscale(p, p->direction);
            return true;
        }
        // theta squared estimates the smallest eigenvalue of the shifted matrix, so subtracting
        // lambda estimates that of H, and its negative tightens the lower bound on the shift.
        if (S->newton_length <= 0.0) S->newton_length = std::fmin(S->newton_length, theta * theta - lambda);
        lo = std::fmax(lo, -S->newton_length);
        return false;
    }
};

}  // namespace

// Needs at least one free dimension, as the Gerschgorin bounds read the first diagonal entry
// unconditionally. The counter behind k belongs to the caller, who passes it back unchanged to try
// another radius.
int nlp_trureg_step(TruregState *s, int *k) {
    VT_ASSERT(s->problem->n - s->problem->n_active_bounds - s->problem->n_active >= 1);
    TrustStep step(s, k);
    return step.run();
}
