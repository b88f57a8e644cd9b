// QUANEW (technique 11) with nonlinear constraints: sequential quadratic programming on
// a damped BFGS factor of the Lagrangian's Hessian, an exact-penalty merit function with
// weights adapted to the multipliers, a watchdog line search that returns to the best
// point, and a feasible start by minimising the violation when the start is far outside.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/search_direction.h"
#include "nlp/techniques/techniques_internal.h"
#include "nlp/techniques/vmcwd_internal.h"
#include "numeric/numeric.h"

namespace {

// The weights restart at this value in each cycle, so a fresh merit value is practically the
// objective alone until update_weights raises them.
constexpr double kInitialWeight = 1e-20;
constexpr double kRel14 = 1.110223024625157e-14;
constexpr double kRel16 = 1.110223024625157e-16;
// The count is tested after a trial has been rejected, so a search can evaluate up to 26 points
// before it gives up.
constexpr int kMaxTrials = 25;
constexpr double kFeasibleStartNorm = 0.1;     // constraint norm that asks for a feasible start
constexpr double kFeasibleStopViolation = 1e-4;
// Half the square of a norm just below this limit is about 9e303, which a double still holds. From
// the limit on, the violation objective reports a failure instead of squaring.
constexpr double kHugeNorm = 1.3407807929942595e152;

// Euclidean norm with the scaling of the numerical library's norm.
double scaled_norm(int m, const double *v) {
    double big = 0.0;
    for (int k = 0; k < m; ++k) big = std::fmax(big, std::fabs(v[k]));
    if (big == 0.0) return 0.0;
    const double s = big > 1.0 ? std::sqrt(big) : big;
    double sum = 0.0;
    for (int k = 0; k < m; ++k) {
        if (std::fabs(v[k]) + s == s || 1.0 + v[k] / big == 1.0) continue;
        const double r = v[k] / big;
        sum += r * r;
    }
    const double root = std::sqrt(sum), hi = std::fmax(big, root), lo = std::fmin(big, root);
    // The product big * root would leave the range of a double here, so kNumBig is returned.
    // Comparing lo with kNumBig / hi makes the test without forming that product.
    if (hi > 1.3407807929942596e154 && lo >= kNumBig / hi) return kNumBig;
    return big * root;
}

// State and steps of one run. cycle() evaluates a start, builds the factor and solves the first
// sub-problem. iterate() then repeats step model, weights, line search, derivatives, factor
// update, watchdog and the next sub-problem until something asks for a new cycle or a stop, and
// run() connects the two. The steps pass data through members and the problem record (gd, q,
// slopes, Bd, lg, p->merit), so their order matters. The pointers refer to one block that carve()
// divides and the caller owns.
struct Nlc {
    NlpProblem *p;
    VmcwdState *vs;
    int n, m, e;
    // the driver's arrays
    double *xopt, *vopt, *w, *slopes, *D, *c0, *Bd, *lg, *lg0, *y, *xstart;
    // the state of one call
    int fs = 0;
    // While strict holds, the line search judges a trial by the merit function alone. Without it,
    // a trial that does not raise the Lagrangian passes too.
    bool start_done = false, hessian_from_callback = false, strict = true;
    bool have_best = false;   // XOPT holds an evaluated point
    double f_cur = 0, psi_cur = 0, f_best = 0, psi_opt = 0, viol_best = 0, iter_best = 0, watch_iter = 0;
    double gd = 0, q = 0, alpha = 1, rho = -1, cc = 0, h_acc = 0, w_acc = 0;

    // The first e constraints are equalities and violated on either side; the others want v >= 0.
    // For v = -0.3 both kinds give 0.3, for v = 0.3 an equality gives 0.3 and an inequality 0.
    double viol(int k, double v) const { return k < e ? std::fabs(v) : std::fmax(0.0, -v); }
    double merit_of(double fv, const double *c) const {
        double s = fv;
        for (int k = 0; k < m; ++k) s += w[k] * viol(k, c[k]);
        return s;
    }
    double max_viol(const double *c) const {
        double v = 0.0;
        for (int k = 0; k < m; ++k) v = std::fmax(v, viol(k, c[k]));
        return v;
    }
    void copy(double *to, const double *from, int k) { std::memcpy(to, from, sizeof(double) * static_cast<size_t>(k)); }
    // The six stored items describe one point and must change together. psi_opt holds for the
    // present weights only, so iterate() computes it again from f_best and VOPT when the weights
    // change.
    void take_best(double viol_now) {
        psi_opt = psi_cur;
        f_best = f_cur;
        viol_best = viol_now;
        iter_best = p->iteration;
        copy(xopt, p->x, n);
        copy(vopt, vs->con_values, m);
    }

    // Constraint values at x (the callback first, when there are nonlinear constraints).
    int values() {
        return nlp_vmcwd_constraint_values(p) != kVmcwdEvalDone || p->eval_failed != 0.0 ? kVmcwdValuesFailed
                                                                                          : kVmcwdEvalDone;
    }
    int derivs_only() {
        if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) return kVmcwdDerivsFailed;
        if (p->has_nonlinear) {
            if (p->nlc_jacobian_fn) {
                if (!nlp_call(p, p->nlc_jacobian_fn, kNlpEvalGradient)) return kVmcwdDerivsFailed;
            } else if (nlp_vmcwd_derivatives(p) != kVmcwdEvalDone) {
                return kVmcwdDerivsFailed;
            }
        }
        return kVmcwdEvalDone;
    }
    int evaluate_all() {
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return kVmcwdValuesFailed;
        if (values() != kVmcwdEvalDone) return kVmcwdValuesFailed;
        p->merit = merit_of(p->f, vs->con_values);
        return derivs_only();
    }
    // The repeated value call overwrites p->f and the constraint values, so the merit value is
    // formed again to match them. It is needed only where both reeval_f and eval_what ask for it.
    int derivatives() {
        if (p->reeval_f && p->eval_what > kNlpEvalValue) {
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue) || values() != kVmcwdEvalDone) return kVmcwdReevalFailed;
            p->merit = merit_of(p->f, vs->con_values);
        }
        return derivs_only();
    }

    // Lagrangian gradient at x with the current multipliers into out.
    void lagrangian_gradient(double *out) {
        copy(out, p->gradient, n);
        for (int k = 0; k < m; ++k) {
            const double lk = vs->multipliers[k];
            if (lk == 0.0) continue;   // a NaN multiplier is not 0 and enters
            nlp_vmcwd_constraint_gradient(p, k, p->work);
            for (int j = 0; j < n; ++j) out[j] -= lk * p->work[j];
        }
    }

    // g'd, the slope measure, the Lagrangian and its gradient, and the largest measures the
    // iteration hook's tests read.
    void measures() {
        const double *d = vs->direction, *c = vs->con_values, *lam = vs->multipliers;
        gd = 0.0;
        for (int j = 0; j < n; ++j) gd += d[j] * p->gradient[j];
        double slope = std::fabs(gd), L = p->f;
        for (int k = 0; k < m; ++k) {
            slope += std::fabs(lam[k] * c[k]);
            L -= lam[k] * c[k];
        }
        p->dir_measure = slope;
        p->lagrangian = L;
        lagrangian_gradient(lg);
        double g1 = 0.0, g2 = 0.0;
        for (int j = 0; j < n; ++j) {
            g1 = std::fmax(g1, std::fabs(p->gradient[j]));
            g2 = std::fmax(g2, std::fabs(lg[j]));
        }
        p->max_proj_grad = g1;
        p->max_lag_grad = g2;
        p->max_violation = max_viol(c);
    }

    // The step model: slopes and predicted violation decreases of the constraints along d,
    // S, q = d'Bd and Bd.
    double step_model() {
        const double *d = vs->direction, *c = vs->con_values;
        double S = 0.0;
        for (int k = 0; k < m; ++k) {
            nlp_vmcwd_constraint_gradient(p, k, p->work);
            slopes[k] = nlp_safe_dot(n, p->work, d);
            // Decrease of the violation that the linear model promises for a full step. An
            // inequality at -0.5 with slope 0.8 moves to 0.3, so D is 0.5 - 0 = 0.5; it is
            // negative when the step worsens the constraint.
            D[k] = viol(k, c[k]) - viol(k, c[k] + slopes[k]);
            S += w[k] * D[k];
        }
        copy(Bd, d, n);
        // With B = L L', the first product turns d into L'd, whose squared length is d'Bd. The
        // second multiplies by L and completes Bd, so q has to be taken between the two.
        nlp_chol_multiply_upper(p, kNlpFactorLlt, n, p->hessian, Bd);
        q = nlp_safe_dot(n, Bd, Bd);
        nlp_chol_multiply_lower(p, kNlpFactorLlt, n, p->hessian, Bd);
        return S;
    }

    // Penalty weights: Powell's rule for version 1, else the smallest weights that make the
    // step a descent direction of the merit function.
    bool update_weights(double S) {
        const double *lam = vs->multipliers;
        if (p->version == 1) {
            // A weight rises to the multiplier at once but falls only halfway towards it. With w =
            // 4 and |lambda| = 1 it becomes 2.5; with w = 1 and |lambda| = 3 it becomes 3.
            for (int k = 0; k < m; ++k) w[k] = std::fmax(std::fabs(lam[k]), 0.5 * (w[k] + std::fabs(lam[k])));
            return true;
        }
        if (!(0.5 * q + gd > 0.0 && S < 1.5 * std::fabs(gd) && m > 0)) return false;
        // N is the share of the target 2|g'd| still to be covered by weighted violation decreases,
        // and T the same sum with the multipliers as weights. A constraint without a multiplier
        // keeps its weight, so its part is taken off N first.
        double N = 2.0 * std::fabs(gd), T = 0.0;
        for (int k = 0; k < m; ++k) {
            if (lam[k] == 0.0) {
                N -= w[k] * D[k];
                D[k] = 0.0;
            } else {
                T += std::fabs(lam[k] * D[k]);
            }
        }
        if (T <= kNlpTiny305) return false;
        double mu = N / T;
        // Raises weights in proportion to the multipliers, but lowers none: a weight already above
        // |lambda| * mu stays, leaves N and T, and mu is computed again for the rest. With g'd =
        // 1, both multipliers and decreases 1 and weights 1.2 and 0.1, mu starts at 2 / 2 = 1. The
        // first constraint leaves, mu becomes 0.8 / 1 = 0.8, and the weights end as 1.2 and 0.8,
        // which together give the target 2.
        for (;;) {
            bool removed = false;
            for (int k = 0; k < m; ++k)
                if (D[k] != 0.0 && w[k] > std::fabs(lam[k]) * mu) {
                    N -= w[k] * D[k];
                    T -= std::fabs(lam[k] * D[k]);
                    D[k] = 0.0;
                    removed = true;
                }
            if (!removed || !(std::fabs(T) > kNlpTiny304)) break;
            mu = N / T;
        }
        for (int k = 0; k < m; ++k)
            if (D[k] > 0.0) w[k] = std::fabs(lam[k]) * mu;
        return true;
    }

    // The merit line search along d: true when a step was accepted (alpha, w_acc, h_acc,
    // rho, cc), false when it failed (x back at its start).
    bool line_search() {
        const double *d = vs->direction, *lam = vs->multipliers;
        double *c = vs->con_values;
        alpha = (p->iteration < 5 || p->iter_since_restart == 0) ? p->instep : 1.0;
        const double psi0 = p->merit, Lold = p->lagrangian, f_start = p->f;
        copy(p->x0, p->x, n);
        copy(c0, c, m);
        copy(lg0, lg, n);
        rho = -1.0;
        int trials = 0;
        double wv = psi0, hv = f_start;
        const double tol = kRel14 * std::fabs(psi0);
        bool ok = false;
        for (;;) {
            bool moved = false;
            for (int j = 0; j < n; ++j) {
                p->x[j] = p->x0[j] + alpha * d[j];
                // The move must exceed rounding in at least one coordinate, about 2.2e-14 for a
                // coordinate near 1. A zero or NaN direction never counts as a move, so the search
                // cannot loop on it.
                if (std::fabs(p->x[j] - p->x0[j]) > kRel14 * (std::fabs(p->x[j]) + std::fabs(p->x0[j]))) moved = true;
            }
            if (!moved) {
                // Too short a step: the last evaluated trial is taken only when it lowered
                // the merit value, and with its own values (x is that trial's point).
                if (trials > 0 && psi0 > wv) {
                    for (int j = 0; j < n; ++j) p->x[j] = p->x0[j] + last_alpha * d[j];
                    alpha = last_alpha;
                    cc = psi0 - tol;
                    ok = true;
                }
                break;
            }
            trials += 1;
            const bool evaluated = nlp_call(p, p->objective_fn, kNlpEvalValue) && values() == 0;
            // A point that cannot be evaluated has no merit value to interpolate with, so the step
            // is simply cut to a tenth.
            if (!evaluated) {
                if (alpha <= kNlpTiny303) break;
                alpha *= 0.1;
                if (trials > kMaxTrials) break;
                continue;
            }
            last_alpha = alpha;
            hv = p->f;
            wv = merit_of(hv, c);
            p->merit = wv;
            // pred becomes the merit value that the linear model expects at this trial: f along
            // its slope plus the weighted violations of the linearised constraints.
            double pred = f_start + alpha * gd, L = hv;
            for (int k = 0; k < m; ++k) {
                pred += w[k] * viol(k, c0[k] + alpha * slopes[k]);
                L -= lam[k] * c[k];
            }
            p->lagrangian = L;
            if (!strict && (psi0 >= wv || Lold >= L)) {
                cc = pred;
                ok = true;
                break;
            }
            // The model promises no decrease worth measuring, so the ratio below would divide by
            // next to nothing. The trial passes only if the merit value did not rise, and a
            // direction along which f itself climbs ends the search.
            if (pred > psi0 - tol) {
                rho = 0.0;
                if (psi0 >= wv) {
                    cc = psi0 - tol;
                    ok = true;
                    break;
                }
                if (gd > 0.0 || alpha <= kNlpTiny303) break;
                alpha *= 0.1;
                if (trials > kMaxTrials) break;
                continue;
            }
            if (std::fabs(psi0 - pred) <= kNlpTiny304) rho = 1.0;
            else if (std::fabs(psi0 - wv) <= kRel16 * std::fabs(psi0 - pred) || std::fabs(psi0 - wv) <= kNlpTiny304)
                rho = 0.0;
            else rho = (psi0 - wv) / (psi0 - pred);
            const int ri = p->iter_since_restart;
            // The first step after a restart must reach half the predicted decrease, the second a
            // fifth, later ones a tenth. After five trials a tenth is enough for any of them.
            const double threshold = trials > 5 ? 0.1 : ri == 0 ? 0.5 : ri == 1 ? 0.2 : 0.1;
            if (rho >= threshold) {
                cc = pred;
                ok = true;
                break;
            }
            if (ri == 0 && rho < 0.01) alpha *= 0.1;
            else alpha *= std::fmax(0.1, 0.5 / (1.0 - rho));
            if (trials > kMaxTrials) break;
        }
        p->step = alpha;
        p->line_searches += 1;
        if (!ok) {
            copy(p->x, p->x0, n);
            return false;
        }
        // The accepted trial's values: the last evaluated one is the accepted point.
        w_acc = p->merit = wv;
        h_acc = p->f = hv;
        return true;
    }
    double last_alpha = 0.0;

    // Damped BFGS update of the factor for the accepted step.
    void update_factor() {
        // The step is written over p->x0, so the start point of the line search is gone from here
        // on.
        double *s = p->x0;
        double sy = 0.0;
        for (int j = 0; j < n; ++j) {
            s[j] = p->x[j] - p->x0[j];
            y[j] = lg[j] - lg0[j];
            sy += s[j] * y[j];
        }
        // The step is alpha * d, so s'Bs follows from q = d'Bd without another product. A value
        // below 1e-12 is too small to divide by with sense, and the factor stays as it is.
        const double sBs = q * alpha * alpha;
        if (sBs < 1e-12) {
            p->iter_flag = 2;
            return;
        }
        bool damped = false;
        if (sy < 0.1 * sBs) {
            // Mixes y with Bs so that s'y becomes exactly 0.1 s'Bs, which keeps the updated matrix
            // positive definite. With s'Bs = 1 and s'y = -0.5, theta is 0.9 / 1.5 = 0.6 and the
            // new product is 0.6 * -0.5 + 0.4 * 1 = 0.1.
            const double theta = 0.9 * sBs / (sBs - sy);
            for (int j = 0; j < n; ++j) y[j] = theta * y[j] + (1.0 - theta) * alpha * Bd[j];
            p->iter_flag = 3;
            damped = true;
        }
        // The factor is always updated by the BFGS formula on L: the DFP family of
        // UPDATE=2 has no factor form and would leave B unchanged for the whole run.
        const int first = p->iter_since_restart == 0 && !damped ? 1 : 0;
        nlp_qn_update(p, 3, first, s, y, p->hessian, p->rotations, p->rotations + n, p->work);
        p->updates += 1;
    }

    // Initial factor: the modified Cholesky factor of the callback's Hessian, or the
    // diagonal start (at least the identity).
    int initial_factor() {
        double *H = p->hessian;
        // cycle() clears this flag after the first factor, so later restarts begin from the
        // diagonal without another Hessian call.
        if (hessian_from_callback) {
            if (p->reeval_f && p->eval_what > kNlpEvalValue && !nlp_call(p, p->objective_fn, kNlpEvalValue))
                return kNlpTermStartValues;
            if (!nlp_call(p, p->hessian_fn, kNlpEvalHessian)) return kNlpTermStartDerivs;
            gill_murray(H);
            return 0;
        }
        if (!nlp_is_missing_or_inf(p->inhessian)) p->inhessian = std::fmax(p->inhessian, kNlpTiny304);
        nlp_qn_matrix(p, 1, 0, 0, 2, H);
        // Only the first diagonal element is tested, and a value below 1 sets the whole diagonal
        // to 1. A start of 0.01 becomes the identity, while one of 50 stays.
        if (n > 0 && H[0] < 1.0)
            for (int j = 0; j < n; ++j) H[num_packed_index(j, j)] = 1.0;
        return 0;
    }
    // Modified Cholesky factor (Gill and Murray) of the packed Hessian, in place. Until
    // the end, the diagonal holds d_k of the done columns and the running c_ii of the
    // others; the strict lower part holds the unscaled c_ij.
    void gill_murray(double *H) {
        auto at = [&](int i, int j) -> double & { return H[num_packed_sym_index(i, j)]; };
        double gamma = kNumEpsHalf, xi = 0.0;
        for (int i = 0; i < n; ++i) {
            gamma = std::fmax(gamma, std::fabs(at(i, i)));
            for (int j = 0; j < i; ++j) xi = std::fmax(xi, std::fabs(at(i, j)));
        }
        const double beta2 =
            n >= 2 ? std::fmax(gamma, xi / std::sqrt(static_cast<double>(n) * n - 1.0)) : std::fmax(gamma, xi);
        for (int j = 0; j < n; ++j) {
            double theta = 0.0;
            for (int i = j + 1; i < n; ++i) {
                double cij = at(i, j);
                for (int k = 0; k < j; ++k) cij -= at(j, k) / at(k, k) * at(i, k);
                at(i, j) = cij;
                theta = std::fmax(theta, std::fabs(cij));
            }
            // The term theta^2 / beta2 bounds each squared factor element c_ij^2 / d_j by beta2,
            // so a tiny pivot cannot blow up the factor. The absolute value turns a negative pivot
            // around, and hess_sing_tol keeps it off zero.
            const double dj = std::fmax(p->hess_sing_tol, std::fmax(std::fabs(at(j, j)), theta * theta / beta2));
            at(j, j) = dj;
            for (int i = j + 1; i < n; ++i) at(i, i) -= at(i, j) * at(i, j) / dj;
        }
        for (int j = 0; j < n; ++j) {
            const double r = std::sqrt(at(j, j));
            at(j, j) = r;
            for (int i = j + 1; i < n; ++i) at(i, j) /= r;
        }
    }

    void print_vector(const char *title, int k, const double *v) {
        if (k > 0) nlp_print_vector_rows(title, k, v);
    }
    // One print call: "\n" starts a new line, and the call ends its last line.
    static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2))) {
        // Longer text is cut to 199 characters by vsnprintf, so a long line has to be split over
        // several calls.
        char buf[200];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        nlp_print_lines(buf);
    }
    void print_block(int code) {
        if (p->print_level < 10) return;
        say("\n\n ************************************************\n");
        if (code != 0) say(" VMCWD Return Code: %i", code);
        say(" Iterations= %g, Function Calls= %li, Gradient Calls= %li", p->iteration,
            static_cast<long>(p->func_calls), static_cast<long>(p->grad_calls));
        if (code == 0) say("\n The current values of f, x, and c are as follows:");
        say("\n ObjF= %20.10f, PSIcur= %20.10f", p->f, p->merit);
        print_vector(" X", n, p->x);
        print_vector(" C", m, vs->con_values);
        if (code == 0 && p->iteration != iter_best) {
            say(" and the optimal values are the following ones:");
            say("\n  ObjF= %20.10f, PSIopt= %20.10f", f_best, psi_opt);
            print_vector(" XOPT", n, xopt);
            print_vector(" VOPT", m, vopt);
        } else {
            say("\n These values are also the optimal ones.");
        }
        say("\n\n ************************************************\n");
    }

    int hook(int event) { return p->iteration_hook(p, event); }

    // x := XOPT, evaluated again: kVmcwdEvalDone, or kVmcwdValuesFailed when an evaluation
    // (values or derivatives) failed.
    int back_to_best() {
        copy(p->x, xopt, n);
        copy(vs->con_values, vopt, m);
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue) || values() != kVmcwdEvalDone) return kVmcwdValuesFailed;
        p->merit = merit_of(p->f, vs->con_values);
        return derivs_only() == kVmcwdEvalDone ? kVmcwdEvalDone : kVmcwdValuesFailed;
    }

    // the feasible start's saved state
    NlpProblem *saved_problem = nullptr;
    double *hessian_save = nullptr;
    int *status_save = nullptr;
    int flag_bounds = 0, flag_nonlinear = 0;
    NlpEvalFn saved_objective = nullptr;
    int feasible_start();

    enum class Next { Cycle, Iterate, Stop };

    int run() {
        int result = 0;
        Next next = Next::Cycle;
        for (;;) {
            if (next == Next::Cycle) {
                next = cycle(&result);
                // The offset of 1000 marks a failure while the initial factor was built. Such a
                // stop leaves here with its plain code, ahead of the feasible start and the final
                // printout below.
                if (next == Next::Stop && result == kNlpTermStartValues + 1000) return kNlpTermStartValues;
                if (next == Next::Stop && result == kNlpTermStartDerivs + 1000) return kNlpTermStartDerivs;
            }
            if (next == Next::Iterate) next = iterate(&result);
            if (next == Next::Stop) {
                // F: a stop for want of a decrease gets one feasible start more.
                p->iter_flag = 0;
                if (fs == 0 && result == kNlpTermNoDecrease && p->max_violation > kFeasibleStopViolation &&
                    p->aux_limit > 0 && feasible_start() == 1) {
                    fs = 1;
                    next = Next::Cycle;
                    continue;
                }
                if (p->print_level > 10) print_block(result);
                return result;
            }
        }
    }

    // E: a failure event; the hook sees the best point when x is worse.
    Next failure_event(int ev, int *result) {
        if (psi_cur > psi_opt) {
            if (back_to_best() != 0) {
                *result = kNlpTermFinalValues;
                return Next::Stop;   // without hook and printout
            }
            f_cur = p->f;
            psi_cur = p->merit;
        }
        measures();
        const int a = hook(ev);
        if (a == kNlpTermRestart) return Next::Cycle;
        *result = a != 0 ? a : ev;
        return Next::Stop;
    }

    Next cycle(int *result) {
        for (;;) {
            p->iter_since_restart = 0;
            if (p->iteration != 0.0) p->restarts += 1;
            p->iter_flag = 0;
            copy(p->x0, p->x, n);
            // The weights must be reset before evaluate_all(), which forms the merit value with
            // them.
            for (int k = 0; k < m; ++k) w[k] = kInitialWeight;
            if (evaluate_all() != 0) {
                // The call ends at a point it cannot evaluate: the best point met so far,
                // when there is one, is what the caller gets, with its stored values.
                if (have_best) {
                    copy(p->x, xopt, n);
                    copy(vs->con_values, vopt, m);
                    p->f = f_best;
                    p->merit = psi_opt;
                    p->max_violation = max_viol(vopt);
                } else {
                    copy(xopt, p->x, n);
                }
                *result = kNlpTermStartValues;
                return Next::Stop;
            }
            have_best = true;
            // Outside a feasible start, the best point begins afresh at each cycle's start. With
            // fs at 1 or -1 the earlier XOPT stays, as the point to fall back to.
            if (fs == 0) {
                f_cur = f_best = p->f;
                psi_cur = psi_opt = p->merit;
                copy(xopt, p->x, n);
                copy(vopt, vs->con_values, m);
                // The norm takes the raw constraint values, so an inequality satisfied by 5 asks
                // for a feasible start as well. feasible_start() measures the violation alone and
                // returns 0 when there is hardly any; fs then becomes -1 and the next pass goes on
                // without a further try.
                if (p->aux_limit > 0 && scaled_norm(m, vs->con_values) > kFeasibleStartNorm) {
                    fs = feasible_start() == 1 ? 1 : -1;
                    continue;
                }
            }
            if (!start_done) {
                measures();
                const int a = hook(kNlpEventStart);
                start_done = true;
                if (a == kNlpTermRestart) continue;
                p->iter_flag = 0;
                if (a != 0) {
                    *result = a;
                    return Next::Stop;
                }
            }
            strict = p->version != 1;
            const int r0 = initial_factor();
            hessian_from_callback = false;
            if (r0 != 0) {
                *result = r0 + 1000;   // ends the call without printout
                return Next::Stop;
            }
            const int r = qp(1);
            if (r < 0) {
                // The sub-problem has no usable step at the point of the feasible start. The run
                // returns to XOPT, and fs = -1 keeps it from trying the same again.
                if (fs == 1) {
                    f_cur = f_best = p->f;
                    psi_cur = psi_opt = p->merit;
                    copy(p->x, xopt, n);
                    copy(vs->con_values, vopt, m);
                    fs = -1;
                    continue;
                }
                return failure_event(kNlpTermNoDecrease, result);
            }
            // The feasible start's point becomes the best one only now that a step from it exists.
            if (fs == 1) {
                f_cur = f_best = p->f;
                psi_cur = psi_opt = p->merit;
                copy(xopt, p->x, n);
                copy(vopt, vs->con_values, m);
            }
            measures();
            viol_best = p->max_violation;
            iter_best = p->iteration;
            // Set back by 6 so that the waiting period in iterate() counts as over, and the
            // relaxed test is available from the first iteration on.
            watch_iter = iter_best - 6.0;
            return Next::Iterate;
        }
    }

    // The sub-problem: 0 with d and the multipliers; negative (d and the multipliers 0)
    // when it has no usable step.
    int qp(int first) { return nlp_nlc_qp_subproblem(p, first); }

    Next iterate(int *result) {
        for (bool first_iter = true;; first_iter = false) {
            if (!first_iter) p->iter_flag = 0;
            const double S = step_model();
            if (update_weights(S)) {
                // Merit values under different weights cannot be compared, so both points are
                // measured again with the new ones. The current point may turn out to be the best
                // under them.
                psi_cur = merit_of(f_cur, vs->con_values);
                psi_opt = merit_of(f_best, vopt);
                if (p->iteration > iter_best && psi_opt >= psi_cur) take_best(p->max_violation);
            }
            if (p->print_level > 10) print_block(0);
            // line_search() takes its reference value from p->merit.
            p->merit = psi_cur;
            const double psi0 = psi_cur;
            if (!line_search()) return failure_event(kNlpTermNoDecrease, result);
            f_cur = h_acc;
            psi_cur = w_acc;
            if (derivatives() != 0) return failure_event(kNlpTermFinalDerivs, result);
            // The multipliers are still those behind lg0, so the difference of the two gradients
            // reflects the change of x alone. qp() below replaces them.
            lagrangian_gradient(lg);
            const double v = max_viol(vs->con_values);
            p->max_violation = v;
            update_factor();
            // watchdog
            const double iter0 = p->iteration;
            // With the best point at the start of this step, a tenth of the decrease noted in cc
            // must be reached; otherwise the best merit value must. For psi0 = 10 and cc = 8 the
            // reference is 9.8, so an accepted 9.5 leaves the next search relaxed. After a return
            // to the best point at iteration k, the second condition keeps strict set while iter0
            // is below k + 6.
            const double ref = iter0 > iter_best ? psi_opt : psi0 - 0.1 * (psi0 - cc);
            strict = (w_acc > ref) || (iter0 < watch_iter + 6.0);
            if (p->version == 1) strict = false;
            p->iter_since_restart += 1;
            p->iteration = iter0 + 1.0;
            // A point becomes the best if it is no worse in both f and violation, if it more than
            // halves the violation, or if its merit value is no higher.
            if ((f_best >= f_cur && viol_best >= v) || v < 0.5 * viol_best || psi_opt >= psi_cur) {
                take_best(v);
                if (p->iter_since_restart > 3) fs = 0;
            } else if (p->iteration >= iter_best + 6.0 || (p->iteration > iter_best + 2.0 && rho > 0.0 && rho < 0.1)) {
                iter_best = watch_iter = p->iteration;
                if (back_to_best() != 0) return failure_event(kNlpTermFinalValues, result);
                f_cur = f_best = p->f;
                psi_cur = psi_opt = p->merit;
                viol_best = p->max_violation = max_viol(vs->con_values);
            }
            if (qp(0) < 0) {
                // The cycle evaluates whatever p->x holds, so the best point is put there before
                // the weights and the factor start over.
                copy(p->x, xopt, n);
                return Next::Cycle;
            }
            measures();
            // Replaces the mark that update_factor() may have left for a skipped or damped update.
            if (psi_cur > psi_opt) p->iter_flag = 1;
            const int a = hook(kNlpEventIteration);
            if (a == kNlpTermRestart) return Next::Cycle;
            if (a != 0) {
                *result = a;
                return Next::Stop;
            }
            if (p->iter_since_restart >= p->restart) return Next::Cycle;
        }
    }
};

// The technique record: the evaluation and sub-problem routines reach the VMCWD-order
// state through its first member, the violation callbacks the driver.
struct NlcRecord {
    VmcwdState vs;
    Nlc *driver;
};
Nlc &driver_of(NlpProblem *p) { return *reinterpret_cast<NlcRecord *>(p->technique_record)->driver; }

// The violation objective of the feasible start: half the squared norm of the violations
// (inequalities count only below 0), with the constrained problem's flags for the call.
int feas_objective(NlpProblem *p) {
    Nlc &d = driver_of(p);
    p->has_bounds = d.flag_bounds;
    p->has_nonlinear = d.flag_nonlinear;
    int rc = 0;
    if (!nlp_call(p, d.saved_objective, kNlpEvalValue) || d.values() != 0) {
        p->f = kNumBig;
        rc = -1;
    } else {
        double *c = d.vs->con_values;
        for (int k = d.e; k < d.m; ++k) c[k] = std::fmin(0.0, c[k]);
        const double nv = scaled_norm(d.m, c);
        if (nv >= kHugeNorm) {
            p->f = kNumBig;
            p->eval_failed = 1.0;
            rc = -3;
        } else {
            p->f = 0.5 * nv * nv;
        }
    }
    p->has_bounds = p->has_nonlinear = 0;
    return rc;
}

// Its gradient: sum of v_k times the gradient rows, from the v the objective left.
int feas_gradient(NlpProblem *p) {
    Nlc &d = driver_of(p);
    p->has_bounds = d.flag_bounds;
    p->has_nonlinear = d.flag_nonlinear;
    const int n = p->n;
    for (int j = 0; j < n; ++j) p->gradient[j] = 0.0;
    int rc = 0;
    if (d.flag_nonlinear && p->nlc_jacobian_fn && !nlp_call(p, p->nlc_jacobian_fn, kNlpEvalGradient)) {
        p->f = kNumBig;
        rc = -2;
    } else {
        for (int k = 0; k < d.m; ++k) {
            const double v = d.vs->con_values[k];
            if (v == 0.0) continue;
            nlp_vmcwd_constraint_gradient(p, k, p->work);
            for (int j = 0; j < n; ++j) p->gradient[j] += v * p->work[j];
        }
    }
    p->has_bounds = p->has_nonlinear = 0;
    return rc;
}

// Minimises the violation from x with nlp_quanew() on the same problem record, then puts the
// record back. Returns 1 when the objective fell below 0.8 of its start value, 0 when that value
// was at most 0.001 and no run was made, and -1 otherwise. The constraint values hold violations
// afterwards, so a caller that goes on must evaluate again.
int Nlc::feasible_start() {
    NlpProblem &saved = *saved_problem;
    // The assignment saves the scalars and pointers of the record but not the arrays behind the
    // pointers, so status, x and the Hessian are copied separately.
    saved = *p;
    int saved_runs[10];
    std::memcpy(saved_runs, p->crit_runs, sizeof saved_runs);
    std::memcpy(status_save, p->status, sizeof(int) * static_cast<size_t>(n));
    copy(xstart, p->x, n);
    copy(hessian_save, p->hessian, static_cast<int>(num_packed_length(n)));

    flag_bounds = p->has_bounds;
    flag_nonlinear = p->has_nonlinear;
    saved_objective = p->objective_fn;
    // F0 with the constrained problem's flags; the counters keep these calls.
    double F0 = kNumBig;
    if (nlp_call(p, p->objective_fn, p->eval_what) && values() == 0) {
        double *c = vs->con_values;
        for (int k = e; k < m; ++k) c[k] = std::fmin(0.0, c[k]);
        const double nv = scaled_norm(m, c);
        if (nv >= kHugeNorm) p->eval_failed = 1.0;
        else F0 = 0.5 * nv * nv;
    }
    // The saved record predates the evaluation above, so its counters are brought up to date; the
    // calls of the inner run are added after it.
    saved.func_calls = p->func_calls;
    saved.grad_calls = p->grad_calls;
    int result = 0;
    if (F0 > 0.001) {
        p->technique = kNlpQuanew;
        // The violation is minimised even when the objective itself is to be maximised.
        p->maximize = 0;
        p->has_bounds = p->has_linear = p->has_nonlinear = 0;
        p->objective_fn = &feas_objective;
        p->gradient_fn = &feas_gradient;
        p->user_hook = nullptr;
        p->max_iter = p->aux_limit;
        p->max_func = 10.0 * p->aux_limit;
        p->min_iter = 2;
        p->print_level = p->print_level > 10 ? 2 : 0;
        p->instep = std::fmin(p->instep, 0.1);
        p->deriv_level = 1;
        p->update = 1;
        // Called after update is set, as the other install follows line_search; the saved record
        // brings the previous routines back.
        nlp_qn_update_install(p);
        p->ls_precision = 0.4;
        p->line_search = 2;
        nlp_line_search_install(p);
        p->restart = 2147483647.0;
        p->max_step = kNumBig;
        p->damp_step = 2.0;
        p->max_step_iters = 0;
        p->hess_storage = 0;
        // The violation has no Hessian of its own: the constrained objective's Hessian
        // callback must not seed this run.
        p->inhess_flag = 0;
        p->inhessian = num_missing;
        p->optcheck_radius = num_missing;
        p->absconv = -1.3407807929942596e154;
        p->absgconv = 0.001;
        p->gconv = kNumMinNormal;
        // With these criteria at 0, the run is left mainly to absgconv and to the limits taken
        // from aux_limit.
        p->absfconv = p->fconv = p->fconv2 = p->absxconv = p->xconv = p->gconv2 = p->fsize = p->xsize = 0.0;
        for (int k = 0; k < 10; ++k) p->crit_runs[k] = 0;
        p->func_calls = p->grad_calls = 0;
        p->f = F0;
        nlp_quanew(p);
        const double F1 = p->f;
        // For F0 = 0.125 success needs F1 below 0.1. A smaller gain returns -1 but keeps the
        // improved x; without a gain, or with a NaN, the next line restores the start.
        result = F1 < 0.8 * F0 ? 1 : -1;
        if (!(F1 < F0)) copy(p->x, xstart, n);
        saved.func_calls += p->func_calls;
        saved.grad_calls += p->grad_calls;
    }
    // The result of the run is in p->x, so the pointer is kept as the run left it while the rest
    // of the record is put back.
    double *x = p->x;
    *p = saved;
    p->x = x;
    std::memcpy(p->crit_runs, saved_runs, sizeof saved_runs);
    std::memcpy(p->status, status_save, sizeof(int) * static_cast<size_t>(n));
    copy(p->hessian, hessian_save, static_cast<int>(num_packed_length(n)));
    p->iter_flag = 0;
    return result;
}

// Carves the driver's arrays after the sub-problem's.
struct Carver {
    char *base;
    size_t off;
    double *doubles(size_t k) {
        double *r = base ? reinterpret_cast<double *>(base + off) : nullptr;
        off += k * sizeof(double);
        return r;
    }
};

// Called twice, for the size and for the pointers. Both calls must see the same dimensions, or the
// arrays would outgrow the block. Returns the bytes used.
size_t carve(NlpProblem *p, VmcwdState *vs, Nlc *d, char *base) {
    size_t off = nlp_vmcwd_carve_state(p, vs, base);
    // Rounds up to a multiple of 8 for the doubles that follow: 13 becomes 16, and 16 stays.
    off = (off + 7) & ~static_cast<size_t>(7);
    const size_t n = static_cast<size_t>(p->n), m = static_cast<size_t>(p->n_con);
    Carver c{base, off};
    double *xopt = c.doubles(n), *vopt = c.doubles(m), *w = c.doubles(m), *slopes = c.doubles(m), *D = c.doubles(m),
           *c0 = c.doubles(m), *Bd = c.doubles(n + 1), *lg = c.doubles(n), *lg0 = c.doubles(n), *y = c.doubles(n),
           *xstart = c.doubles(n), *hs = c.doubles(n * (n + 1) / 2);
    // The record and the int array are stored in units of doubles, rounded up. Five ints of 4
    // bytes need 20 bytes and get 5 / 2 + 1 = 3 doubles, or 24.
    double *saved = c.doubles(sizeof(NlpProblem) / sizeof(double) + 1);
    double *st = c.doubles(n / 2 + 1);
    if (d) {
        d->xopt = xopt, d->vopt = vopt, d->w = w, d->slopes = slopes, d->D = D, d->c0 = c0, d->Bd = Bd;
        d->lg = lg, d->lg0 = lg0, d->y = y, d->xstart = xstart, d->hessian_save = hs;
        d->saved_problem = reinterpret_cast<NlpProblem *>(saved);
        d->status_save = reinterpret_cast<int *>(st);
    }
    return c.off;
}

}  // namespace

// Sets up the record, the driver and their block on this call's stack, runs, and restores the two
// fields of the problem it borrowed.
int nlp_quanew_nlc(NlpProblem *p) {
    if (p->conset_mode == kNlpConsetRange) host_abort(9999, 0);
    NlcRecord rec{};
    rec.vs.problem = p;
    rec.vs.has_linear = p->has_linear;
    rec.vs.n = p->n;
    Nlc d{};
    d.p = p;
    d.vs = &rec.vs;
    d.n = p->n;
    d.m = p->n_con;
    d.e = p->n_eq;
    rec.driver = &d;

    VmcwdWork w;
    VmcwdState probe{};
    // The probe takes the state of the sizing pass, so rec.vs is filled only with real addresses.
    // A failed allocation returns before p is changed, which leaves nothing to restore.
    if (!w.take(carve(p, &probe, nullptr, nullptr) + 16)) return kNlpTermStartValues;
    carve(p, &rec.vs, &d, static_cast<char *>(w.block));

    void *saved_record = p->technique_record;
    // Must be set before run(), since the violation callbacks find the driver through it. It
    // points to a local record, so the old pointer has to be back before this function returns.
    p->technique_record = &rec;
    p->has_linear = 1;   // the sub-problem poses its rows as linear constraints
    // NaN fails both comparisons, hence its own test.
    if (p->instep <= 0.0 || p->instep > 1.0 || std::isnan(p->instep)) p->instep = 1.0;
    p->restarts = p->line_searches = p->updates = 0;
    p->func_calls = p->grad_calls = 0;
    p->ws_changes = p->n_active = p->n_active_bounds = 0;
    // cycle() recognises the first start by this zero and does not count it as a restart.
    p->iteration = 0.0;
    d.hessian_from_callback = p->inhess_flag != 0;
    const int result = d.run();
    // The flag's own value was kept in the state record before it was set to 1 above.
    p->has_linear = rec.vs.has_linear;
    p->technique_record = saved_record;
    return result;
}
