// LEVMAR, the Levenberg-Marquardt technique for least-squares problems: the crossproduct
// J'J stands in for the Hessian, is reduced once per accepted step to tridiagonal form,
// and a trust radius on the scaled step picks the Marquardt parameter of each trial.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

int nlp_levmar_evaluate(NlpProblem *p, int full, int with_crossproduct, double *gnorm) {
    const int n = p->n;
    int form = p->hess_storage == kNlpHessDiagonal ? 2 : 0;
    double *g_red = p->has_linear ? p->proj_gradient : p->step_vec;
    double *H_red = p->has_linear ? p->reduced_hessian : p->hessian;
    for (int searches = 0;; ++searches) {
        if (full && !nlp_start_value(p)) return kNlpTermStartValues;
        if (p->reeval_f && p->eval_what > 1 && !nlp_call(p, p->objective_fn, kNlpEvalValue))
            return kNlpTermStartValues;
        // Without J'J the identity stands in for it.
        if (!nlp_start_derivatives(p, with_crossproduct)) return kNlpTermStartDerivs;
        const int ws = nlp_start_working_set(p, full, searches);
        if (ws == 1) continue;
        if (ws != 0) return ws;
        break;
    }
    const int k = n - p->n_active_bounds - p->n_active;
    if (!p->has_linear && p->hescal != 0) nlp_hescal_update(p, form, n, p->hessian);
    if (p->n_active_bounds == n) {
        p->max_proj_grad = 0.0;
        p->scaled_grad_measure = 0.0;
        return 0;
    }
    nlp_reduce_hessian(p, 1, form, g_red, p->hessian, H_red);
    if (k == 0) return 0;
    if (p->has_linear) {
        form = 0;
        if (p->hescal != 0) nlp_hescal_update(p, 0, k, H_red);
    }
    double *w = p->tech_work;
    if (full) {
        // The first radius: the gradient weighted by the square roots of the unscaled
        // curvatures, at least 1.
        for (int i = 0; i < k; ++i) {
            double h = form == 2 ? H_red[i] : H_red[num_packed_index(i, i)];
            w[i] = std::sqrt(std::fabs(h)) * g_red[i];
        }
        double omega = std::fmax(1.0, num_norm2(k, 1, w));
        if (p->restart > p->iteration) p->trust_radius = omega * p->instep;
        else p->trust_radius = std::fmax(10.0 * p->trust_radius, omega);
    }
    *gnorm = nlp_hescal_scale_reduced(p, form, p->step_vec);
    double *diag = w, *sub = w + n;
    if (form == 2) {
        nlp_copy(diag, H_red, k);
        std::memset(sub, 0, sizeof(double) * static_cast<size_t>(k));
    } else {
        num_packed_tridiagonalize(k, H_red, w);
        // The sub-diagonal moves up from w + k to w + n: last entry first.
        for (int i = k - 1; i >= 0; --i) sub[i] = w[k + i];
        nlp_packed_row_sweep(0, k, H_red, p->step_vec);
    }
    return 0;
}

namespace {

// Thresholds of the step control.
// A trial whose residual norm is this large, or ten times the start's, is no model point.
constexpr double kHugeNorm = 1.3407807929942596e154;
// A feasible step factor at or below the square root of the machine epsilon blocks.
constexpr double kBlocked = 1.053671212772351e-8;
// Below this the ratio of actual to predicted reduction rejects the trial.
constexpr double kRhoReject = 1e-4;
// A radius never falls below this share of the radius at the iteration start.
constexpr double kRadiusFloorShare = 1e-10;

class Levmar {
public:
    explicit Levmar(NlpProblem *problem)
        : p(problem), n(problem->n), B2(problem->tech_work + 2 * problem->n),
          B4(problem->tech_work + 4 * problem->n), B5(problem->tech_work + 5 * problem->n),
          B6(problem->tech_work + 6 * problem->n) {}

    int run() {
        p->func_calls = 0;
        p->hess_calls = 0;
        p->restarts = 0;
        p->iter_flag = 0;
        p->iteration = 0.0;
        p->lm_gconv_measure = 0.0;
        p->dir_measure = 0.0;
        hescal_saved = p->hescal;
        nlp_copy(p->x0, p->x, n);
        g_tiny = std::fmax(kNlpTiny307, kNumEpsHalf * p->gconv);
        Next next = Next::Restart;
        for (;;) {
            switch (next) {
            case Next::Restart: next = restart(); break;
            case Next::Iterate: next = iterate(); break;
            case Next::Trial: next = trial(); break;
            case Next::End: next = end(); break;
            case Next::Fail: next = fail(); break;
            case Next::Done: return code;
            }
        }
    }

private:
    enum class Next { Restart, Iterate, Trial, End, Fail, Done };

    NlpProblem *p;
    const int n;
    double *const B2, *const B4, *const B5, *const B6;
    bool started = false;
    bool with_crossproduct = true;
    int hescal_saved = 0;
    double g_tiny = 0.0;
    double gnorm = 0.0, q = 0.0, lgn = 0.0, v = 0.0, gd = 0.0, alpha = 1.0;
    double r0 = 0.0, r1 = 0.0, radius_start = 0.0, rho = 0.0;
    int u = 0;     // 0 first trial of the iteration, 1 after a doubling, -1 after a retry
    int good = 0;  // successive good iterations since the (re)start
    struct Snapshot {
        double radius, v, q, lambda;
        int ridge_used;
    } snap{};
    int code = 0;
    int failure = 0;

    int kfree() const { return n - p->n_active_bounds - p->n_active; }
    Next fail_with(int c) {
        failure = c;
        return Next::Fail;
    }

    // R: full evaluation at x, a new working set, scaling and radius.
    Next restart() {
        p->iter_since_restart = 0;
        if (p->iteration != 0.0) p->restarts += 1;
        good = 0;
        p->ws_changes = 0;
        int e = nlp_levmar_evaluate(p, 1, with_crossproduct ? 1 : 0, &gnorm);
        if (e < 0 || p->eval_failed != 0.0) return fail_with(e < 0 ? e : kNlpTermStartValues);
        with_crossproduct = true;
        if (!started) {
            started = true;
            int a = p->iteration_hook(p, kNlpEventStart);
            if (a == kNlpTermRestart) return Next::Restart;
            if (a != 0) {
                code = a;
                return Next::Done;
            }
        }
        return Next::Iterate;
    }

    Next iterate() {
        p->prev_f = p->f;
        p->ridge = 0.0;
        r0 = std::sqrt(2.0 * p->f);
        nlp_copy(p->x0, p->x, n);
        radius_start = p->trust_radius;
        u = 0;
        if (p->trust_radius == 0.0) return Next::End;
        return Next::Trial;
    }

    // A failed evaluation or step computation at the trial: back to x0, a smaller radius
    // and another trial; at the smallest radius a restart, or the run fails with `c`
    // when no iteration was made since the last one.
    Next retry(double shrink, int c) {
        nlp_back_to_x0(p);
        p->trust_radius *= shrink;
        if (p->trust_radius > kNlpTiny306) {
            good = 0;
            u = -1;
            return Next::Trial;
        }
        if (p->iter_since_restart > 0) return Next::Restart;
        return fail_with(c);
    }

    // The step for the radius, the trial point and the ratio tests.
    Next trial() {
        p->radius = 0.0;
        if (nlp_levmar_step(p, gnorm, &q, &lgn) < 0) return retry(0.001, kNlpTermNoDecrease);
        const int k = kfree();
        double *d = p->direction;
        alpha = 1.0;
        p->max_feasible_step = 1.0;
        if (!p->has_linear) {
            nlp_copy(B2, d, k);
            if (k == 0) {
                std::memset(d, 0, sizeof(double) * static_cast<size_t>(n));
                v = 0.0;
            } else {
                v = nlp_reduced_measure(p, 1, B2, d);
            }
            gd = nlp_safe_dot(n, p->gradient, d);
        } else {
            gd = k > 0 ? nlp_safe_dot(k, p->proj_gradient, d) : 0.0;
            nlp_copy(B2, d, k);
            if (k <= 0) {
                std::memset(d, 0, sizeof(double) * static_cast<size_t>(n));
                v = 0.0;
            } else {
                v = nlp_reduced_measure(p, 1, B2, d);
            }
            int blocking = -1;
            nlp_max_feasible_step(p, 0, 0, p->x0, d, &blocking, nullptr);
            alpha = std::fmin(1.0, std::fmax(0.0, p->max_feasible_step));
            if (!(alpha > kBlocked)) {
                p->trust_radius *= 0.1;
                if (p->trust_radius >= kRadiusFloorShare * radius_start) {
                    good = 0;
                    u = -1;
                    return Next::Trial;
                }
                if (p->hescal != 0) {
                    // One iteration with the identity for J'J and no scaling.
                    p->hescal = 0;
                    with_crossproduct = false;
                    return Next::Restart;
                }
                code = kNlpTermNoDecrease;
                return Next::Done;
            }
            v *= alpha;
        }
        nlp_point_along(p, p->x0, alpha, d, p->x);
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return retry(0.1, kNlpTermFinalValues);
        r1 = std::sqrt(2.0 * p->f);
        if (u == 1 && r1 > r0) {
            // The doubled step did worse than the start: the step before it comes back.
            nlp_copy(p->x, B6, n);
            q = snap.q;
            v = snap.v;
            p->trust_radius = snap.radius;
            p->lambda = snap.lambda;
            p->iter_flag = snap.ridge_used;
            u = -1;
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return retry(0.1, kNlpTermFinalValues);
            r1 = std::sqrt(2.0 * p->f);
        }
        p->f_decrease = p->prev_f - p->f;
        return assess();
    }

    // 14-18: ratio of actual to predicted reduction, doubling, the radius factor.
    Next assess() {
        double shrink;
        double factor = 0.0;
        if (r1 >= kHugeNorm || r1 >= 10.0 * r0) {
            shrink = 0.1;
        } else {
            const double ratio = r1 / r0;
            const double w = (1.0 - ratio) * (1.0 + ratio);
            const double V = (q / r0) * (q / r0);
            const double Y = p->lambda * (v / r0) * (v / r0) + V;
            p->dir_measure = Y;
            if (Y <= g_tiny) {
                // The model promises nothing measurable: accepted without the ratio rules.
                p->radius = 1.0;
                rho = 1.0;
                factor = 2.0;
                return update(factor);
            }
            if (r1 >= r0) {
                shrink = std::fmin(0.5, std::fmax(0.1, -V / (w - 2.0 * V)));
            } else {
                rho = w / Y;
                p->radius = rho;
                if (rho <= kRhoReject) shrink = 0.5;
                else return accept();
            }
        }
        // 15. rejected: a radius below the step's scaled length
        double t = shrink * p->trust_radius;
        for (;;) {
            if (v <= kNumMinNormal || t <= kNumMinNormal) {
                p->trust_radius = t;
                return Next::End;
            }
            if (t < v) {
                p->trust_radius = t;
                good = 0;
                u = -1;
                return Next::Trial;
            }
            t *= shrink;
        }
    }

    Next accept() {
        // 16. a promising first step is tried again at twice the radius
        if (u >= 0 && rho > 0.25 && p->f_decrease >= 0.1 * p->prev_f && 0.75 * gd >= r1 - r0 &&
            p->lambda > std::fmax(1e-6, 1.1 * p->ridge) && alpha >= 1.0) {
            nlp_copy(B6, p->x, n);
            snap = {p->trust_radius, v, q, p->lambda, p->iter_flag};
            p->trust_radius *= 2.0;
            u = 1;
            return Next::Trial;
        }
        // 17. The factor of the next radius, by how well the model predicted the decrease.
        double factor;
        if ((rho > 0.25 && p->lambda == 0.0) || (rho > 0.5 && good >= 3) || rho > 0.75) {
            factor = 2.0;
            if (p->iteration == 1.0 && p->instep >= 1.0 && rho > 1.5 && v >= kNlpSqrtTiny * lgn)
                factor = std::fmin(10.0, std::fmax(2.0, lgn / v));
            if (good >= 3 && rho > 0.5) {
                if (factor < 3.0) good = 0;
                factor = std::fmax(factor, 3.0);
            }
        } else {
            factor = rho <= 0.1 ? 0.5 : 1.0;
        }
        return update(factor);
    }

    // 18-22: the new radius, feasibility, derivatives at the new point.
    Next update(double factor) {
        good = (u == 0 && rho > 0.4) ? good + 1 : 0;
        if (factor <= 1.0 || p->lambda > 0.0) p->trust_radius *= factor;
        else p->trust_radius = factor * v;
        p->ws_changes = 0;
        if (nlp_constrained(p) && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
            if (nlp_find_feasible_start(p, -1) < 0) return fail_with(kNlpTermNoProgress);
            if (p->iter_since_restart > 0) return Next::Restart;
            return fail_with(kNlpTermNoDecrease);
        }
        const bool armed = rho > 0.25 && factor < 2.0 && u == 0 && p->lambda > 1.1 * p->ridge && alpha >= 1.0;
        if (armed) {
            nlp_copy(B4, p->gradient, n);
            for (int i = 0; i < n; ++i) B5[i] = p->x[i] - p->x0[i];
        }
        p->iter_since_restart += 1;
        p->iteration += 1.0;
        int e = nlp_levmar_evaluate(p, 0, with_crossproduct ? 1 : 0, &gnorm);
        if (e == kNlpTermNoProgress) return fail_with(kNlpTermNoProgress);
        if (e < 0 || p->eval_failed != 0.0) {
            nlp_back_to_x0(p);
            p->trust_radius *= 0.1;
            if (p->trust_radius > kNlpTiny306 || p->iter_since_restart > 1) return Next::Restart;
            return fail_with(kNlpTermFinalDerivs);
        }
        if (armed) {
            // The slope along the step fell too little: the curvature was overstated.
            double a = 0.0, b = 0.0;
            for (int i = 0; i < n; ++i) {
                a += B5[i] * B4[i];
                b += B5[i] * p->gradient[i];
            }
            if (b < 0.75 * a) p->trust_radius = 2.0 * v;
        }
        return Next::End;
    }

    // E: the hook after every iteration, with or without a step.
    Next end() {
        int a = p->iteration_hook(p, kNlpEventIteration);
        p->trust_radius = std::fmax(p->trust_radius, kRadiusFloorShare * radius_start);
        // A due restart (after the identity iteration, or the RESTART count) still lets a
        // termination answer end the run: the hook's limits and criteria must be able to
        // stop a run that restarts at every iteration.
        const bool stop = a != 0 && a != kNlpTermRestart;
        if (p->hescal != hescal_saved) {
            p->hescal = hescal_saved;
            if (!stop) return Next::Restart;
        } else if (p->iter_since_restart >= p->restart && !stop) {
            return Next::Restart;
        }
        if (a == 0) return Next::Iterate;
        if (a == kNlpTermRestart) return Next::Restart;
        code = a;
        return Next::Done;
    }

    // The failure exit: with iterations made, the current point is evaluated again so
    // that the hook sees a consistent record.
    Next fail() {
        int a;
        if (p->iteration == 0.0) {
            a = p->iteration_hook(p, failure);
        } else if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
            a = p->iteration_hook(p, kNlpTermFinalValues);
        } else {
            double g;
            int e = nlp_levmar_evaluate(p, 1, with_crossproduct ? 1 : 0, &g);
            if (e < 0 || p->eval_failed != 0.0) a = p->iteration_hook(p, kNlpTermFinalDerivs);
            else {
                gnorm = g;
                a = p->iteration_hook(p, failure);
            }
        }
        if (a == kNlpTermRestart) return Next::Restart;
        code = a;
        return Next::Done;
    }
};

}  // namespace

int nlp_levmar(NlpProblem *p) { return Levmar(p).run(); }
