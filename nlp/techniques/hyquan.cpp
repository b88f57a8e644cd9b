// HYQUAN, the hybrid quasi-Newton technique for least-squares problems: the Gauss-Newton
// matrix J'J and a quasi-Newton matrix side by side, a rule of the VERSION option that
// picks which one drives the next step, and the curved step (or the installed line
// search) along it, in the reduced space of bounds and linear constraints.
#include <cmath>
#include <cstring>
#include <limits>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/search_direction.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kEps = 1.110223024625157e-16;
// The ridge on a quasi-Newton matrix that gives no descent direction starts at 1e-4 and
// grows fourfold; at 2^30 it dominates the matrix and the run gives up.
constexpr double kRidgeFirst = 1e-4;
constexpr double kRidgeGrowth = 4.0;
constexpr double kRidgeLimit = 1073741824.0;
constexpr double kNoPeriodicRestart = 2147483647.0;
// LSPRECISION not given: the DFP update needs the more exact search.
constexpr double kLsPrecisionDfp = 0.06;
constexpr double kLsPrecisionOther = 0.1;
// A step that lowers f by this share of its value keeps (VERSION 2 and 3) the
// Gauss-Newton matrix; VERSION 3 also keeps it while its secant measure falls tenfold.
constexpr double kGoodDecrease = 0.2;
constexpr double kMeasureFall = 0.1;
// The secant pair takes y + G s unless its s'y falls below this share of the plain s'y.
constexpr double kSecantKeep = 0.01;
// INSTEP caps the first steps of a run; from this iteration on steps start at 1.
constexpr double kInstepIterations = 5.0;
constexpr int kCurvedLineSearch = 12;

enum Mode { kQuasiNewton = 0, kGaussNewton = 1 };

struct Hyquan {
    NlpProblem *p;
    int version;
    int mG, mQ;               // factor modes of G and of B
    bool constrained;
    double *B;                // the quasi-Newton matrix, always as its factor
    double *G;                // the factor of the reduced Gauss-Newton matrix
    double *red_d;            // reduced form of the direction searched (the line searches read it)
    double *alt;              // the alternative direction, full length
    double *red_alt;          // and its reduced form
    bool start_with_g = false;
    bool no_gn = false;
    bool started = false;
    bool have_alt = false;    // the alternative was solved for in this step
    bool update_skipped = false;
    double slope = 0.0, slope_alt = 0.0;
    double q_qn = 0.0, q_gn = 0.0, q_prev = 0.0;
    double instep_user = 1.0;     // INSTEP as the caller gave it (normalised)
    double instep_restart = 1.0;  // INSTEP of the last (re)start
    bool periodic = false;        // the next restart is the periodic one: steps start at 1
    int h = 0;                    // the hook's last answer

    int n() const { return p->n; }
    int nred() const { return p->n - p->n_active_bounds - p->n_active; }
    // The curved step models residuals; a record without them (a general objective
    // posed to this technique) takes the installed line search.
    bool curved() const {
        return p->line_search == kCurvedLineSearch && p->least_squares && p->m > 0 && p->residual_work &&
               p->row_stream;
    }

    // B := the factor of G in B's own mode. Modes 1 and 2 keep a packed factor (L D L'
    // holds D on the diagonal, L L' its square root); the diagonal factor holds square roots.
    void b_from_g() {
        const int k = nred();
        if (k <= 0) return;
        if (mG != kNlpFactorDiagonal) {
            std::memcpy(B, G, sizeof(double) * static_cast<size_t>(k) * (k + 1) / 2);
            return;
        }
        std::memset(B, 0, sizeof(double) * static_cast<size_t>(k) * (k + 1) / 2);
        for (int i = 0; i < k; ++i) B[num_packed_index(i, i)] = mQ == kNlpFactorLdl ? G[i] * G[i] : G[i];
    }

    // Direction from the negative reduced gradient solved with the factor M (mode): the
    // reduced vector in red, the full one in full, its slope in *s. False on a failed solve.
    bool direction(int mode, const double *M, double *red, double *full, double *s) {
        if (nlp_search_direction_restart(p, 1, 0, mode, nred(), red, full, M) != 0) return false;
        *s = nlp_reduced_dot(p, red, p->proj_gradient, full, p->gradient);
        return true;
    }
    bool direction_d(int mode, const double *M) { return direction(mode, M, red_d, p->direction, &slope); }
    bool direction_alt(int mode, const double *M) {
        have_alt = direction(mode, M, red_alt, alt, &slope_alt);
        return have_alt;
    }

    // Block 1 of the residual work: J times the Gauss-Newton direction of this step.
    void residual_change(const double *v) { nlp_rows_transpose_product(p, v, p->residual_work + p->m); }

    // The free or null-space block of J'J into G, and its factor (no-GN on failure).
    void reduce_and_factor_g() {
        const int nn = n(), k = nred(), n_free = nn - p->n_active_bounds;
        const bool diag = p->hess_storage == kNlpHessDiagonal;
        if (p->has_linear) {
            nlp_reduced_hessian_z(diag ? 2 : 0, nn, n_free, k, nn, p->free_index, p->hessian, p->null_basis,
                                  p->reduced_hessian, p->work, nullptr);
        } else if (p->has_bounds && n_free < nn) {
            if (diag) {
                std::memcpy(p->work, p->hessian, sizeof(double) * static_cast<size_t>(nn));
                for (int i = 0; i < n_free; ++i) p->hessian[i] = p->work[p->free_index[i]];
            } else {
                nlp_free_submatrix(0, nn, n_free, p->free_index, p->hessian, p->hessian, p->tech_work + 3 * nn,
                                   p->tech_work + 4 * nn);
            }
        }
        double logdet = 0.0;
        if (nlp_chol_factor(p, mG, k, p->hess_sing_tol, &logdet, G, G) != 0) no_gn = true;
    }

    // Ridge for a quasi-Newton matrix that failed: false once it reached its limit.
    bool raise_ridge() {
        p->ridge = p->ridge == 0.0 ? kRidgeFirst : kRidgeGrowth * p->ridge;
        return p->ridge < kRidgeLimit;
    }

    // The run as a loop over named stages; each returns the stage to take next.
    enum class Next { Restart, RaiseRidge, Failure, IterStart, Step, Update, Directions, Done };
    int fail_code = 0;
    int tries = 0;            // failed steps in this iteration
    Next fail_with(int z) {
        fail_code = z;
        return Next::Failure;
    }

    int start_eval();
    int derivatives();
    Next restart();
    Next failure();
    Next iteration_start();
    Next step();
    Next update();
    Next directions();
    int run();
};

// The technique's view of a record: factor modes, the two matrices and the work area.
Hyquan hyquan_for(NlpProblem *p) {
    Hyquan q{};
    q.p = p;
    q.version = (p->version >= 1 && p->version <= 3) ? p->version : 2;
    q.constrained = p->has_bounds || p->has_linear;
    q.mQ = q.constrained ? kNlpFactorLlt : kNlpFactorLdl;
    q.mG = (p->hess_storage == kNlpHessDiagonal && !p->has_linear) ? kNlpFactorDiagonal : q.mQ;
    q.B = p->hessian2;
    q.G = p->has_linear ? p->reduced_hessian : p->hessian;
    q.red_d = p->tech_work;
    q.alt = p->tech_work + p->n;
    q.red_alt = p->tech_work + 2 * p->n;
    return q;
}

int Hyquan::start_eval() {
    NlpProblem *q = p;
    const int nn = n();
    for (int searches = 0;; ++searches) {
        if (!nlp_call(q, q->objective_fn, kNlpEvalValue)) return kNlpTermStartValues;
        if (!nlp_call(q, q->hessian_fn, kNlpEvalHessian)) return kNlpTermStartDerivs;
        if (!constrained) break;
        if (nlp_check_feasibility(q, 1, 0, nlp_start_test_exponent(q, searches)) == 0) break;
        // A point the search calls feasible but the test does not cannot loop.
        if (searches + 1 >= kNlpFeasibleSearches || nlp_find_feasible_start(q, -1) < 0) return kNlpTermNoProgress;
    }
    if (constrained) nlp_init_working_set(q, 1, 0, 0, nullptr, nullptr, nullptr);
    if (start_with_g) {
        if (q->hess_storage == kNlpHessDiagonal) {
            std::memset(B, 0, sizeof(double) * static_cast<size_t>(q->packed_len));
            for (int i = 0; i < nn; ++i) B[num_packed_index(i, i)] = q->hessian[i];
        } else {
            std::memcpy(B, q->hessian, sizeof(double) * static_cast<size_t>(q->packed_len));
        }
    }
    nlp_qn_matrix(q, 1, start_with_g ? 1 : 0, 0, mQ, B);
    int r = nlp_qn_matrix(q, 2, start_with_g ? 1 : 0, 0, mQ, B);
    while (r != 0) {
        start_with_g = false;
        if (!raise_ridge()) return kNlpTermStartValues;
        nlp_qn_matrix(q, 1, 0, 0, mQ, B);
        r = nlp_qn_matrix(q, 2, 0, 0, mQ, B);
    }
    if (q->n_active_bounds == nn) {
        q->max_proj_grad = 0.0;
        return 0;
    }
    reduce_and_factor_g();
    nlp_projected_gradient(q, 0, nullptr);
    return 0;
}

int Hyquan::derivatives() {
    NlpProblem *q = p;
    if (q->reeval_f && q->eval_what > kNlpEvalValue && !nlp_call(q, q->objective_fn, kNlpEvalValue))
        return kNlpTermStartValues;
    if (!nlp_call(q, q->hessian_fn, kNlpEvalHessian)) return kNlpTermStartDerivs;
    if (constrained) {
        int k = nred();
        nlp_add_new_actives(q, 1, 0, &k, nullptr, B);
        if (q->n_active_bounds + q->n_active > 0) nlp_release_constraint(q, 1, 0, &k, B, q->hessian);
    }
    if (q->n_active_bounds == n()) {
        q->max_proj_grad = 0.0;
        return 0;
    }
    reduce_and_factor_g();
    nlp_projected_gradient(q, 0, nullptr);
    return 0;
}

// Failure exit: after iterations, the point is evaluated once more; the hook decides.
Hyquan::Next Hyquan::failure() {
    int z = fail_code;
    if (p->iteration != 0.0) {
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) z = kNlpTermFinalValues;
        else if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) z = kNlpTermFinalDerivs;
    }
    if (z >= 0) z = kNlpEventIteration;
    h = p->iteration_hook(p, z);
    return h == kNlpTermRestart ? Next::Restart : Next::Done;
}

// Evaluation, matrices and first directions at the current x; the start event once.
Hyquan::Next Hyquan::restart() {
    // Every (re)start takes the caller's INSTEP again, so that the first steps after a
    // failure stay as short as the caller asked; the periodic restart starts at 1.
    p->instep = periodic ? 1.0 : instep_user;
    periodic = false;
    p->step = p->instep;
    instep_restart = p->instep;
    p->iter_since_restart = 0;
    if (p->iteration != 0.0) p->restarts += 1;
    q_gn = 0.0;
    no_gn = false;
    have_alt = false;
    p->iter_flag = kQuasiNewton;
    p->ws_changes = 0;
    const int z = start_eval();
    if (z != 0 || p->eval_failed != 0.0) return fail_with(z);
    p->prev_f = p->f;
    if (p->least_squares && !(p->f_decrease > 0.0)) p->f_decrease = std::fabs(p->f) / 20.0;
    if (start_with_g && !no_gn) p->iter_flag = kGaussNewton;
    if (nred() > 0) {
        if (!direction_d(mQ, B)) return Next::RaiseRidge;
        p->dir_measure = -slope;
        if (!no_gn && !direction_alt(mG, G)) no_gn = true;
        if (no_gn) {
            nlp_copy(alt, p->direction, p->n);
            slope_alt = slope;
        } else if (curved()) {
            residual_change(alt);
        }
        if (slope > kNlpTiny304) return Next::RaiseRidge;
    }
    if (!started) {
        started = true;
        h = p->iteration_hook(p, kNlpEventStart);
        if (h == kNlpTermRestart) return Next::Restart;
        if (h != 0) return Next::Done;
    }
    // Nothing is free to move: the point solves the problem on its working set, and
    // there is no direction to step along.
    if (nred() <= 0) {
        h = kNlpTermAllFixed;
        return Next::Done;
    }
    return Next::IterStart;
}

Hyquan::Next Hyquan::iteration_start() {
    q_prev = q_gn;
    nlp_start_iteration(p);
    if (curved()) std::memcpy(p->residual_work, p->residuals, sizeof(double) * static_cast<size_t>(p->m));
    if (constrained && p->max_feasible_step <= kNlpTiny306 && p->iter_since_restart > 0) {
        start_with_g = false;
        return Next::Restart;
    }
    tries = 0;
    return Next::Step;
}

// The step along the direction; a failed step tries the other matrix's direction once.
Hyquan::Next Hyquan::step() {
    const int r = curved() && !no_gn ? nlp_hyquan_curved_step(p) : p->line_search_fn(p);
    p->f_decrease = p->prev_f - p->f;
    if (r != 0) {
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue) || !nlp_call(p, p->gradient_fn, kNlpEvalGradient))
            return Next::Restart;
        if (tries == 0 && have_alt) {
            tries = 1;
            nlp_copy(p->direction, alt, p->n);
            std::memcpy(red_d, red_alt, sizeof(double) * static_cast<size_t>(nred()));
            slope = slope_alt;
            p->dir_measure = -slope;
            if (no_gn) {
                p->iter_flag = kQuasiNewton;
            } else if (p->iter_flag == kQuasiNewton) {
                p->iter_flag = kGaussNewton;
                b_from_g();
            } else {
                p->iter_flag = kQuasiNewton;
            }
            // The bound that limits this direction, not the first one's.
            if (constrained) {
                int blocking = -1;
                nlp_max_feasible_step(p, 1, 0, p->x0, p->direction, &blocking, nullptr);
                if (blocking < 0) p->max_feasible_step = kNumBig;
            }
            return Next::Step;
        }
        nlp_back_to_x0(p);
        return p->iter_since_restart > 0 ? Next::Restart : fail_with(kNlpTermNoDecrease);
    }
    p->ws_changes = 0;
    if (constrained && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
        if (nlp_find_feasible_start(p, -1) < 0) return fail_with(kNlpTermNoProgress);
        return p->iter_since_restart > 0 ? Next::Restart : fail_with(kNlpTermNoDecrease);
    }
    no_gn = false;
    p->iter_since_restart += 1;
    p->iteration += 1.0;
    const int z = derivatives();
    if (z < 0 || p->eval_failed != 0.0) {
        nlp_back_to_x0(p);
        return p->iter_since_restart > 1 ? Next::Restart : fail_with(kNlpTermFinalDerivs);
    }
    h = p->iteration_hook(p, kNlpEventIteration);
    if (h == kNlpTermRestart) return Next::Restart;
    if (h != 0) return Next::Done;
    if (p->iter_since_restart >= p->restart) {
        periodic = true;
        return Next::Restart;
    }
    update_skipped = false;
    if (p->ws_changes != 0 && p->has_linear) {
        // The working set changed: the secant pair lies in another space.
        p->iter_flag = kQuasiNewton;
        return Next::Directions;
    }
    return Next::Update;
}

// Secant pair, the update of B and the choice of the matrix for the next step.
Hyquan::Next Hyquan::update() {
    const int nn = n(), k = nred();
    double *s = p->x0, *y = p->step_vec, *Bs = p->direction, *w = p->work;
    if (!constrained) {
        for (int i = 0; i < nn; ++i) {
            s[i] = p->x[i] - s[i];
            y[i] = p->gradient[i] - y[i];
        }
    } else {
        for (int i = 0; i < nn; ++i) w[i] = p->x[i] - p->x0[i];
        nlp_to_reduced(p, w, s);
        for (int i = 0; i < nn; ++i) w[i] = p->gradient[i] - p->step_vec[i];
        nlp_to_reduced(p, w, y);
    }
    std::memcpy(Bs, s, sizeof(double) * static_cast<size_t>(k));
    nlp_chol_multiply(p, mQ, k, B, Bs);
    double sy = nlp_safe_dot(k, s, y);
    const double sBs = nlp_safe_dot(k, s, Bs);
    const bool skip = !(sy > kNlpTiny304) || !(sBs > kNlpTiny304);
    if (!no_gn) {
        std::memcpy(w, s, sizeof(double) * static_cast<size_t>(k));
        nlp_chol_multiply(p, mG, k, G, w);
        const double sGs = nlp_safe_dot(k, s, w);
        for (int i = 0; i < k; ++i) y[i] += w[i];
        const double sy2 = nlp_safe_dot(k, s, y);
        if (sy2 < kSecantKeep * sy) {
            for (int i = 0; i < k; ++i) y[i] -= w[i];
        } else {
            sy = sy2;
        }
        if (!(std::fabs(sy) * kEps < sGs)) {
            update_skipped = true;
            p->iter_flag = kGaussNewton;
            return Next::Directions;
        }
        // How far each matrix is from satisfying the secant condition, measured in its
        // own metric (0 when it does); not a number when a denominator vanished.
        auto measure = [&](double sXs, double yXy) {
            if (!(sy != 0.0 && sXs > 0.0)) return std::numeric_limits<double>::quiet_NaN();
            const double r = yXy / sy;
            return std::sqrt(std::fmax(0.0, 1.0 - 2.0 * sy / sXs + r * r));
        };
        if (version == 1) {
            std::memcpy(w, y, sizeof(double) * static_cast<size_t>(k));
            if (nlp_chol_solve(p, mQ, k, B, w) != 0) {
                update_skipped = true;
                p->iter_flag = kGaussNewton;
                return Next::Directions;
            }
            q_qn = measure(sBs, nlp_safe_dot(k, y, w));
        }
        if (version == 1 || version == 3) {
            std::memcpy(w, y, sizeof(double) * static_cast<size_t>(k));
            if (nlp_chol_solve(p, mG, k, G, w) != 0) no_gn = true;
            else q_gn = measure(sGs, nlp_safe_dot(k, y, w));
        }
    }
    if (skip) {
        if (no_gn) return Next::Restart;
        update_skipped = true;
        p->iter_flag = kGaussNewton;
        return Next::Directions;
    }
    const int r = nlp_qn_update_call(p, mQ == kNlpFactorLdl ? 2 : 3, 0, s, y, B, Bs, red_d, p->work);
    if (r < 0) return Next::Restart;
    if (no_gn) {
        p->iter_flag = kQuasiNewton;
    } else if (version == 1) {
        p->iter_flag = (q_qn > q_gn || std::isnan(q_qn) || std::isnan(q_gn)) ? kGaussNewton : kQuasiNewton;
    } else if (version == 2) {
        p->iter_flag = p->f_decrease < kGoodDecrease * p->prev_f ? kQuasiNewton : kGaussNewton;
    } else {
        p->iter_flag = (p->f_decrease >= kGoodDecrease * p->prev_f || q_gn < kMeasureFall * q_prev) ? kGaussNewton
                                                                                                   : kQuasiNewton;
    }
    return Next::Directions;
}

// The next direction from the chosen matrix, the alternative from the other one.
Hyquan::Next Hyquan::directions() {
    have_alt = false;
    if (p->iter_flag == kGaussNewton) {
        if (direction_d(mG, G)) {
            if (!update_skipped) direction_alt(mQ, B);
            // In Gauss-Newton mode the quasi-Newton matrix starts again from J'J.
            b_from_g();
        } else {
            if (update_skipped) return Next::Restart;
            no_gn = true;
            if (!direction_d(mQ, B)) return Next::Restart;
            p->iter_flag = kQuasiNewton;
        }
    } else if (direction_d(mQ, B)) {
        if (!no_gn && !direction_alt(mG, G)) no_gn = true;
    } else {
        if (no_gn) return Next::Restart;
        b_from_g();
        if (!direction_d(mQ, B)) return Next::Restart;
        p->iter_flag = kGaussNewton;
    }
    if (no_gn) {
        nlp_copy(alt, p->direction, p->n);
        slope_alt = slope;
    }
    p->dir_measure = -slope;
    // The curved step's residual model follows the Gauss-Newton direction.
    if (curved() && !no_gn) residual_change(p->iter_flag == kQuasiNewton && have_alt ? alt : p->direction);
    if (slope > -kNumMinNormal || num_norm2(n(), 1, p->direction) == 0.0) return Next::Restart;
    p->instep = p->iteration >= kInstepIterations ? 1.0 : instep_restart;
    p->ridge = 0.0;
    return Next::IterStart;
}

int Hyquan::run() {
    Next next = Next::Restart;
    for (;;) {
        switch (next) {
        case Next::Restart: next = restart(); break;
        case Next::RaiseRidge: next = raise_ridge() ? Next::Restart : fail_with(kNlpTermNoDecrease); break;
        case Next::Failure: next = failure(); break;
        case Next::IterStart: next = iteration_start(); break;
        case Next::Step: next = step(); break;
        case Next::Update: next = update(); break;
        case Next::Directions: next = directions(); break;
        case Next::Done: return h;
        }
    }
}

}  // namespace

int nlp_hyquan_start_eval(NlpProblem *p, int *start_with_g, int *no_gn) {
    Hyquan q = hyquan_for(p);
    q.start_with_g = *start_with_g != 0;
    q.no_gn = *no_gn != 0;
    const int r = q.start_eval();
    *start_with_g = q.start_with_g ? 1 : 0;
    *no_gn = q.no_gn ? 1 : 0;
    return r;
}

int nlp_hyquan_derivatives(NlpProblem *p, int *start_with_g, int *no_gn) {
    Hyquan q = hyquan_for(p);
    q.start_with_g = *start_with_g != 0;
    q.no_gn = *no_gn != 0;
    const int r = q.derivatives();
    *start_with_g = q.start_with_g ? 1 : 0;
    *no_gn = q.no_gn ? 1 : 0;
    return r;
}

int nlp_hyquan(NlpProblem *p) {
    if (p->conset_mode == kNlpConsetRange) {
        host_log_printf(" ***HYQUAN: the second working set is not supported");
        host_abort(9999, 0);
    }
    VT_ASSERT(p->update_fn != nullptr && p->line_search_fn != nullptr && p->hessian2 != nullptr);
    // Options brought into range and written back (VERSION is only read).
    if (!(p->restart > 0.0)) p->restart = kNoPeriodicRestart;
    if (!(p->instep > 0.0) || p->instep > 1.0) p->instep = 1.0;
    if (!std::isfinite(p->ls_precision)) p->ls_precision = p->update == 2 ? kLsPrecisionDfp : kLsPrecisionOther;
    p->ridge = 0.0;
    p->line_searches = p->updates = p->grad_calls = p->hess_calls = p->func_calls = p->restarts = 0;
    p->iteration = 0.0;
    Hyquan q = hyquan_for(p);
    q.start_with_g = p->inhess_flag != 0;
    q.instep_user = p->instep;
    std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(p->n));
    p->ls_reduced_dir = q.red_d;
    const int r = q.run();
    // The record keeps the caller's INSTEP for the next run on it.
    p->instep = q.instep_user;
    return r;
}
