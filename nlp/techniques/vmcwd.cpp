// VMCWD (technique 21): sequential quadratic programming under nonlinear, linear and
// bound constraints. Each iteration solves the slack-relaxed sub-problem, raises penalty
// weights where needed, searches along the step on an exact-penalty merit function under
// a watchdog that returns to the best point, and updates a damped BFGS factor.
#include <cmath>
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

// The weights start close to zero, so the merit function is practically the objective until
// raise_weights lifts them.
constexpr double kInitialWeight = 1e-20;
constexpr double kAcceptRatio = 0.1;          // sufficient share of the predicted decrease
constexpr double kUphill = 0.9999999999999999;
constexpr int kMaxTrials = 6;                 // trial points of one line search
constexpr double kWatchdogShare = 0.1;        // of the predicted decrease, for the threshold
constexpr double kNoReturn = -10.0;           // iteration of the last return, at the start
constexpr int kStrictAfterReturn = 10;        // iterations of strict search after a return
constexpr int kStepsWithoutBest = 2;          // accepted steps past the best before returning

// State of one run. The array pointers aim into the block that carve lays out, so the struct owns
// no memory. f and W belong to the current iterate, and fbest, Wbest, xbest and cbest to the best
// one. W and Wbest can be compared only while both were computed with the same weights mu.
struct Vmcwd {
    NlpProblem *p;
    VmcwdState *vs;
    int n, m, e;
    double *mu, *xbest, *cbest, *c_old, *pred, *sc, *gL, *gLn;
    // kbest is the iteration at which the best point was last current, kr the iteration of the
    // last watchdog return, and T the merit threshold that decides between strict and relaxed
    // searches. The iteration numbers are doubles because p->iteration is one.
    double f = 0.0, W = 0.0, fbest = 0.0, Wbest = 0.0, kbest = 0.0, kr = kNoReturn, T = 0.0;
    // code keeps the result of a convergence test that passed while the point was still worse than
    // the best one. A later change of weights may then end the run with it.
    int strict = 1, code = 0;
    bool returned_to_best = false, start_failed = false;

    // The first e constraints are equalities, violated on either side of zero. The others must be
    // at least zero. A value of 0.3 gives violation 0.3 for an equality and 0 for an inequality;
    // -0.3 gives 0.3 for both.
    double viol(int k, double ck) const { return k < e ? std::fabs(ck) : std::fmax(0.0, -ck); }
    double merit(double fv, const double *c) const {
        double w = fv;
        for (int k = 0; k < m; ++k) w += mu[k] * viol(k, c[k]);
        return w;
    }
    // Copies the current iterate, so x, con_values, f, W and p->iteration must all describe the
    // same point before the call.
    void take_best() {
        std::memcpy(xbest, p->x, sizeof(double) * static_cast<size_t>(n));
        std::memcpy(cbest, vs->con_values, sizeof(double) * static_cast<size_t>(m));
        fbest = f;
        Wbest = W;
        kbest = p->iteration;
    }
    // Gradient of the Lagrangian at x into out (rows at x); its largest component.
    double lagrangian_gradient(double *out) {
        std::memcpy(out, p->gradient, sizeof(double) * static_cast<size_t>(n));
        for (int k = 0; k < m; ++k) {
            const double lk = vs->multipliers[k];
            // A zero multiplier adds nothing, so the row is not fetched. Rows that are fetched
            // overwrite p->work.
            if (lk == 0.0) continue;
            nlp_vmcwd_constraint_gradient(p, k, p->work);
            for (int j = 0; j < n; ++j) out[j] -= lk * p->work[j];
        }
        double big = 0.0;
        for (int j = 0; j < n; ++j) big = std::fmax(big, std::fabs(out[j]));
        return big;
    }
    double lagrangian(double fv, const double *c) const {
        double l = fv;
        for (int k = 0; k < m; ++k) l -= vs->multipliers[k] * c[k];
        return l;
    }

    // The value arrives as a double. Formats with %li need the integral form, which casts it to
    // long, and %g needs the other.
    void log_error(const char *fmt, double v, bool integral) {
        char line[120];
        if (integral) std::snprintf(line, sizeof line, fmt, static_cast<long>(v));
        else std::snprintf(line, sizeof line, fmt, v);
        host_log_printf("%s", line);
    }

    void iteration_block() {
        char buf[160];
        nlp_print_lines("\n\n ************************************************\n");
        std::snprintf(buf, sizeof buf, " Iterations= %g, Calls of CALCFG= %li", p->iteration,
                      static_cast<long>(p->func_calls));
        nlp_print_lines(buf);
        nlp_print_lines("\n The current values of f,x, and c are as follows.");
        std::snprintf(buf, sizeof buf, "\n f= %20.10f, wval= %16.6e, wopt= %16.6e", f, W, Wbest);
        nlp_print_lines(buf);
        nlp_print_vector_rows(" X", n, p->x);
        nlp_print_vector_rows(" C", m, vs->con_values);
        if (p->iteration != kbest) {
            nlp_print_lines(" and the optimal values are the following ones:");
            std::snprintf(buf, sizeof buf, "\n f= %20.10f", fbest);
            nlp_print_lines(buf);
            nlp_print_vector_rows(" X", n, xbest);
            nlp_print_vector_rows(" C", m, cbest);
        } else {
            nlp_print_lines("\n These values are also the optimal ones.");
        }
        nlp_print_lines("\n\n ************************************************\n");
    }

    void final_block() {
        char buf[160];
        nlp_print_lines(" VMCWD Return values of f, x, and c:");
        std::snprintf(buf, sizeof buf, " Iterations= %g, Calls of CALCFG= %4li", p->iteration,
                      static_cast<long>(p->func_calls));
        nlp_print_lines(buf);
        // After a return to the best point the stored fbest is shown. When the start evaluation
        // failed there is no usable objective value, so 0 is printed.
        const double shown = returned_to_best ? fbest : start_failed ? 0.0 : p->f;
        std::snprintf(buf, sizeof buf, "\n f= %20.10f", shown);
        nlp_print_lines(buf);
        nlp_print_vector_rows(" X", n, p->x);
        nlp_print_vector_rows(" C", m, vs->con_values);
    }

    // The run's end: back to the best point when the merit value in hand is worse.
    int exit(int result, double W_hand) {
        // W_hand must be the merit value of the point now in p->x, under the same weights as
        // Wbest. An equal value keeps the point in hand. After going back, the values and
        // derivatives are evaluated again so that they belong to the restored x.
        if (!start_failed && W_hand > Wbest) {
            std::memcpy(p->x, xbest, sizeof(double) * static_cast<size_t>(n));
            returned_to_best = true;
            nlp_vmcwd_evaluate_all(p);
        }
        if (p->print_level > 0) final_block();
        return result;
    }

    bool time_spent() const {
        // The limit counts only when it is positive and below kNumBig. p->elapsed serves as the
        // clock reading from which the time is measured.
        return p->max_time > 0 && p->max_time < kNumBig && host_clock_seconds() - p->elapsed > p->max_time;
    }

    int run() {
        double *L = p->hessian;
        // The weights must be set before the first merit call, which reads them.
        for (int k = 0; k < m; ++k) mu[k] = kInitialWeight;
        int r = nlp_vmcwd_evaluate_all(p);
        if (r < 0) {
            start_failed = true;
            return exit(r == kVmcwdValuesFailed ? kNlpTermStartValues : kNlpTermStartDerivs, 0.0);
        }
        f = p->f;
        W = merit(f, vs->con_values);
        // This replaces the caller's setting for the run, and nlp_vmcwd puts the old value back
        // afterwards.
        p->inhessian = 1.0;
        p->ridge = 0.0;
        nlp_qn_matrix(p, 1, p->inhess_flag, 0, 2, L);
        p->step = p->instep;
        take_best();

        for (;;) {
            const double k = p->iteration;
            // 1. sub-problem
            r = nlp_vmcwd_qp_subproblem(p, k == 0.0 ? 1 : 0);
            if (r < 0) {
                log_error(" ***ERROR: NLPQAS not successful: rc= %li.", r, true);
                return exit(kNlpTermNoDecrease, W);
            }
            const double *d = vs->direction;
            const double *lambda = vs->multipliers;
            double gd = 0.0;
            // gd is the slope of the objective along the step, negative when the step goes
            // downhill in f.
            for (int j = 0; j < n; ++j) gd += p->gradient[j] * d[j];
            // 3. GCONV
            double tau = std::fabs(gd);
            for (int i = 0; i < m; ++i) tau += std::fabs(lambda[i] * vs->con_values[i]);
            tau /= std::fmax(1.0, std::fabs(W));
            if (p->gconv >= tau) {
                code = kNlpTermGconv;
                // A passed test ends the run here only if this point is at least as good as the
                // best. Otherwise the code is kept and the iteration goes on.
                if (W <= Wbest) return exit(code, W);
            }
            // 4. predicted decrease of each violation
            double S = 0.0;
            for (int i = 0; i < m; ++i) {
                nlp_vmcwd_constraint_gradient(p, i, p->work);
                // sc is the change of the constraint along the full step, to first order. The line
                // search uses it again, scaled by alpha.
                sc[i] = nlp_safe_dot(n, p->work, d);
                const double ci = vs->con_values[i];
                // Positive means the linearized step shrinks the violation. An equality at -0.5
                // with sc = 0.5 gives 0.5 - 0 = 0.5. An inequality at 0.2 with sc = -0.5 gives 0 -
                // 0.3 = -0.3, a violation the step would create.
                pred[i] = i < e ? std::fabs(ci) - std::fabs(ci + sc[i])
                                : std::fmax(0.0, -ci) - std::fmax(0.0, -(ci + sc[i]));
                S += mu[i] * pred[i];
            }
            // 5. penalty weights
            if (S < 1.5 * std::fabs(gd)) {
                // The product is formed in place, so d is copied first and stays intact for the
                // line search. q is then the quadratic form of the factored matrix along d.
                std::memcpy(p->work, d, sizeof(double) * static_cast<size_t>(n));
                nlp_chol_multiply_upper(p, kNlpFactorLlt, n, L, p->work);
                const double q = nlp_safe_dot(n, p->work, p->work);
                // The weights are touched only if the quadratic model 0.5 q + gd has the objective
                // rising over the full step while the weighted decrease S is too small against the
                // slope.
                if (0.5 * q + gd > 0.0) {
                    raise_weights(gd);
                    // New weights change the scale of the merit function, so both values are
                    // recomputed before they are compared again.
                    W = merit(f, vs->con_values);
                    Wbest = merit(fbest, cbest);
                    // Here the current point is not the stored best. The threshold moves to the
                    // new scale, and the current point may now be the better one. It then ends the
                    // run if a convergence test had already passed, or else becomes the best.
                    if (k > kbest) {
                        T = Wbest;
                        if (W <= Wbest) {
                            if (code != 0) return exit(code, W);
                            take_best();
                        }
                    }
                }
            }
            // 6. Print the iteration.
            if (p->print_level != 0) iteration_block();
            // 7, 8. Keep the point and its constraint values; the Lagrangian and its
            // gradient there, whose size is the ABSGCONV test.
            std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
            // The trial evaluations overwrite con_values, while the predictions in the search need
            // the constraint values at its starting point.
            std::memcpy(c_old, vs->con_values, sizeof(double) * static_cast<size_t>(m));
            const double L0 = lagrangian(f, vs->con_values);
            // gL and the later gLn use the same multipliers, so their difference reflects the move
            // in x alone. That is what the factor update needs.
            p->max_proj_grad = lagrangian_gradient(gL);
            if (p->absgconv >= p->max_proj_grad) {
                code = kNlpTermAbsgconv;
                if (W <= Wbest) return exit(code, W);
            }
            // 9. line search on the merit function
            double alpha = 1.0, W0 = W, f0 = f, Wa = W, fa = f, D = 0.0;
            // W_hand follows the merit value of the last evaluated trial, so that an early exit
            // can compare it with Wbest.
            double W_hand = W0;
            for (int t = 1;; ++t) {
                for (int j = 0; j < n; ++j) p->x[j] = p->x0[j] + alpha * d[j];
                if (nlp_vmcwd_calcfg(p) != 0) return exit(kNlpTermFinalValues, W_hand);
                fa = p->f;
                Wa = merit(fa, vs->con_values);
                W_hand = Wa;
                // P is the merit value predicted at this alpha, from the linear model of the
                // objective and the linearized constraints.
                double P = f0 + alpha * gd;
                for (int i = 0; i < m; ++i) P += mu[i] * viol(i, c_old[i] + alpha * sc[i]);
                if (P >= kUphill * W0) {
                    host_log_printf(" ***ERROR: Uphill search direction.");
                    return exit(kNlpTermNoDecrease, W_hand);
                }
                D = W0 - P;
                // rho is the actual decrease over the predicted one. With W0 = 10, P = 8 and Wa =
                // 9.5 it is 0.5 / 2 = 0.25, which is accepted.
                const double rho = (W0 - Wa) / D;
                bool accept = rho >= kAcceptRatio;
                // In relaxed mode a point also passes if the merit value does not rise or the
                // Lagrangian is no larger than at the start of the search. This lets through steps
                // that the merit function alone would cut short; the watchdog later undoes them if
                // they lead nowhere.
                if (!accept && strict == 0)
                    accept = Wa <= W0 || lagrangian(fa, vs->con_values) <= L0;
                if (accept) break;
                // A rejected trial has rho below 0.1, so the divisor stays above 0.9 and alpha
                // shrinks to between 0.1 and about 0.56 of itself. With rho = -1 the factor is 0.5
                // / 2 = 0.25. If rho is NaN, fmax returns 0.1.
                alpha *= std::fmax(0.1, 0.5 / (1.0 - rho));
                if (t >= kMaxTrials) {
                    host_log_printf(" ***ERROR: Too many function calls in line search.");
                    return exit(kNlpTermNoDecrease, W_hand);
                }
            }
            // 10, 11. The derivatives at the new point, then the call and time limits.
            r = nlp_vmcwd_derivatives(p);
            if (r < 0) return exit(r == kVmcwdReevalFailed ? kNlpTermFinalValues : kNlpTermFinalDerivs, Wa);
            if (static_cast<double>(p->func_calls) > p->max_func) {
                log_error(" ***ERROR: Too many calls of CALCFG: %li", p->func_calls, true);
                return exit(kNlpTermMaxIter, Wa);
            }
            if (time_spent()) {
                host_message(kNlpMsgs, kNlpMsgStopMaxtime, p->max_time, p->max_time == 1 ? "" : "s");
                return exit(kNlpTermMaxTime, Wa);
            }
            // 12. Convergence test on the Lagrangian's gradient at the new point.
            p->max_proj_grad = lagrangian_gradient(gLn);
            if (p->absgconv >= p->max_proj_grad) {
                code = kNlpTermAbsgconv;
                // As with the earlier tests, a converged point worse than the best does not end
                // the run here.
                if (Wa <= Wbest) {
                    W = Wa;
                    f = fa;
                    return exit(code, Wa);
                }
            }
            // 13. damped BFGS update of the factor with s = x - x0, y = grad L_new - grad L
            double *s = p->x0;
            for (int j = 0; j < n; ++j) {
                s[j] = p->x[j] - p->x0[j];
                p->step_vec[j] = gLn[j] - gL[j];
            }
            nlp_qn_update(p, 3, 0, s, p->step_vec, L, gL, gLn, p->work);
            // 14. watchdog
            if (kbest == k) T = W0 - kWatchdogShare * D;
            // The next search is relaxed only if the last return is at least ten iterations back
            // and the new merit value reached T. The negated comparison makes a NaN count as
            // strict. With kr = -10 at the start, the first part does not hold even at iteration
            // 0.
            strict = (kr + kStrictAfterReturn > k || !(Wa <= T)) ? 1 : 0;
            // 15, 16. Count the iteration and take the line search's point.
            p->iteration = k + 1.0;
            W = Wa;
            f = fa;
            if (p->iteration > p->max_iter) {
                log_error(" ***ERROR: Too many iterations: %g", p->iteration, false);
                return exit(kNlpTermMaxIter, W);
            }
            // 17 - 19. The best point so far: keep a better one, or go back to it when
            // too many steps have passed without one.
            if (Wa <= Wbest) {
                take_best();
            } else if (p->iteration > kbest + kStepsWithoutBest) {
                // The restored point counts as the best of the present iteration. The next pass
                // therefore sets T afresh from it, and the allowance of steps starts over.
                kbest = p->iteration;
                kr = p->iteration;
                W = Wbest;
                std::memcpy(p->x, xbest, sizeof(double) * static_cast<size_t>(n));
                // The constraint values, gradient and Jacobian still belong to the abandoned point
                // and must be renewed for the next sub-problem. The BFGS factor is kept.
                r = nlp_vmcwd_evaluate_all(p);
                if (r < 0) return exit(r == kVmcwdValuesFailed ? kNlpTermFinalValues : kNlpTermFinalDerivs, W);
                f = p->f;
            }
        }
    }

    // Penalty weights raised so that the step predicts a decrease of the merit function.
    void raise_weights(double gd) {
        double R = 2.0 * std::fabs(gd), sigma = 0.0;
        const double *lambda = vs->multipliers;
        for (int k = 0; k < m; ++k) {
            if (lambda[k] == 0.0) {
                // A constraint with a zero multiplier keeps its weight; its share is taken off the
                // target.
                R -= mu[k] * pred[k];
                pred[k] = 0.0;
            } else {
                sigma += std::fabs(lambda[k] * pred[k]);
            }
        }
        double beta = R / sigma;
        for (;;) {
            bool removed = false;
            for (int k = 0; k < m; ++k) {
                // A weight already above its new value stays, so that weights do not go down. Its
                // share leaves both R and sigma, and beta is computed again for the rest. In the
                // example above, a first weight of 3 leaves R = 0.5 and sigma = 1, so beta drops
                // to 0.5. Each repeat removes at least one constraint, so the loop ends.
                if (pred[k] != 0.0 && mu[k] > std::fabs(lambda[k]) * beta) {
                    R -= mu[k] * pred[k];
                    sigma -= std::fabs(lambda[k] * pred[k]);
                    pred[k] = 0.0;
                    removed = true;
                }
            }
            if (!removed) break;
            beta = R / sigma;
        }
        for (int k = 0; k < m; ++k)
            if (pred[k] > 0.0) mu[k] = std::fabs(lambda[k]) * beta;
    }
};

// Carves the block: doubles first, then ints. Without a base it only measures.
struct Carver {
    char *base;
    size_t off = 0;
    double *doubles(size_t k) {
        double *r = base ? reinterpret_cast<double *>(base + off) : nullptr;
        off += k * sizeof(double);
        return r;
    }
    int *ints(size_t k) {
        int *r = base ? reinterpret_cast<int *>(base + off) : nullptr;
        off += k * sizeof(int);
        return r;
    }
};

size_t carve(NlpProblem *p, VmcwdState *vs, Vmcwd *v, char *base) {
    // N has one place more than the variables, for the slack of the relaxed sub-problem. NP is the
    // size of a packed triangle: n = 3 gives N = 4 and NP = 10.
    const size_t n = static_cast<size_t>(p->n), m = static_cast<size_t>(p->n_con), N = n + 1;
    const size_t cap = N > m ? N : m, NP = N * (N + 1) / 2;
    Carver c{base};
    vs->direction = c.doubles(N);
    vs->qp_lower = c.doubles(N);
    vs->qp_upper = c.doubles(N);
    vs->linear_term = c.doubles(N);
    vs->con_values = c.doubles(m);
    vs->multipliers = c.doubles(m);
    vs->qp_rhs = c.doubles(m);
    VmcwdQpArrays &a = vs->qp;
    a.vector_block = c.doubles(5 * N);
    a.tech_work = c.doubles(7 * N);
    a.hessian = c.doubles(NP);
    a.reduced_hessian = c.doubles(NP);
    a.active_factor = c.doubles(NP);
    a.proj_gradient = c.doubles(N);
    a.row_buffer = c.doubles(N);
    a.qn_vector = c.doubles(N);
    a.null_basis = c.doubles(N * N);
    a.rotations = c.doubles(2 * N);
    a.multipliers = c.doubles(N + cap);
    a.multipliers2 = c.doubles(N + cap);
    if (v) {
        v->mu = c.doubles(m);
        v->xbest = c.doubles(n);
        v->cbest = c.doubles(m);
        v->c_old = c.doubles(m);
        v->pred = c.doubles(m);
        v->sc = c.doubles(m);
        v->gL = c.doubles(n);
        v->gLn = c.doubles(n);
    } else {
        // Must equal the total of the branch above, five arrays of m and three of n, so that the
        // measured size and the int offsets agree in both cases.
        c.doubles(5 * m + 3 * n);
    }
    a.status = c.ints(N);
    a.free_index = c.ints(N);
    a.pivot_order = c.ints(N);
    a.working_set = c.ints(cap);
    a.working_set_saved = c.ints(cap);
    a.int_work = c.ints(N + cap);
    vs->qp_bound_vars = c.ints(3 * n);
    vs->qp_bound_pos = c.ints(3 * n);
    vs->qp_row_order = c.ints(cap);
    vs->qp_marks = c.ints(cap);
    return c.off;
}

}  // namespace

// Lays out the state without a Vmcwd, though room for its arrays is still reserved. It returns the
// size in bytes; with a null base it only measures and leaves the pointers null.
size_t nlp_vmcwd_carve_state(NlpProblem *p, VmcwdState *vs, char *base) { return carve(p, vs, nullptr, base); }

int nlp_vmcwd(NlpProblem *p) {
    if (p->conset_mode == kNlpConsetRange) host_abort(9999, 0);
    VmcwdState vs{};
    vs.problem = p;
    // Must be read before p->has_linear is forced to 1 below. The evaluation routines use this
    // copy to know whether the caller has linear rows, and the end of the run restores from it.
    vs.has_linear = p->has_linear;
    vs.n = p->n;
    Vmcwd v{p, &vs, p->n, p->n_con, p->n_eq, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

    // One block for the run, sized by a dry carve.
    VmcwdWork w;
    // The dry pass writes null pointers into its state argument, so it gets a throwaway one.
    VmcwdState probe{};
    if (!w.take(carve(p, &probe, nullptr, nullptr) + 16)) return kNlpTermStartValues;
    carve(p, &vs, &v, static_cast<char *>(w.block));

    void *saved_record = p->technique_record;
    const double saved_inhessian = p->inhessian;
    // The evaluation routines find the state through this pointer. vs lives on this stack frame,
    // so the old record must be put back before returning.
    p->technique_record = &vs;
    p->has_linear = 1;
    // A starting step outside (0, 1], or a NaN, becomes the full step 1.
    if (p->instep <= 0.0 || p->instep > 1.0 || std::isnan(p->instep)) p->instep = 1.0;
    p->func_calls = p->grad_calls = p->updates = p->line_searches = p->restarts = 0;
    p->n_active = p->n_active_bounds = p->ws_changes = 0;
    p->iteration = 0.0;
    const int result = v.run();
    // The caller's form of the problem comes back; the counters keep the run's values.
    p->has_linear = vs.has_linear;
    p->inhessian = saved_inhessian;
    p->technique_record = saved_record;
    return result;
}
