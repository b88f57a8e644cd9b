// QUANEW (codes 10 and 11): one skeleton of start evaluation, quasi-Newton direction,
// line search, working-set step, iteration hook and update, with restarts; code 11
// solves with a factor of the Hessian approximation, code 10 multiplies with an
// approximation of its inverse.
#include <cmath>
#include <cstring>
#include <vector>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/techniques_internal.h"
#include "nlp/techniques/search_direction.h"
#include "numeric/numeric.h"

namespace {

// The ridge on a matrix that gives no descent direction starts at 1e-4 and grows fourfold;
// at 2^30 it dominates any scaled matrix and the direction is steepest descent in all
// but name, so the run gives up instead.
constexpr double kRidgeFirst = 1e-4;
constexpr double kRidgeGrowth = 4.0;
constexpr double kRidgeLimit = 1073741824.0;   // 2^30
// RESTART not given: no periodic restart (the largest int).
constexpr double kNoPeriodicRestart = 2147483647.0;
// LSPRECISION not given: the line-search precision of the update family; DFP needs the
// more exact search.
constexpr double kLsPrecisionDfp = 0.06;
constexpr double kLsPrecisionBfgs = 0.4;
// Problems of more parameters than this scale the first updates.
constexpr int kScaledUpdateOrder = 10;
// The flat-direction restart: the slope is flat against 1e-4 once f's last decrease was at
// most a millionth of f, else against 1e-8; a run past 50 iterations with a flat slope
// starts afresh.
constexpr double kFlatDecreaseShare = 1e-6;
constexpr double kFlatSlopeCoarse = 1e-4;
constexpr double kFlatSlopeFine = 1e-8;
constexpr int kFlatRunLength = 50;
// Updates skipped this many times in a row leave the matrix frozen: restart.
constexpr int kSkippedRunRestart = 3;
// A run still going this many iterations after its last restart restarts once from the
// Hessian at its point: an initial diagonal that misses a parameter's curvature by many
// orders is mended by the updates only slowly, and the run crawls. With differenced
// gradients the Hessian costs n squared values, and a run far from the optimum often meets
// one without positive curvature, so that the restart is a fresh diagonal that throws away
// a matrix which was working: there the run must be seen to crawl, its largest gradient at
// the restart no smaller than halfway to it.
constexpr int kHessianRestartIteration = 50;
// INSTEP keeps its value for the first five iterations of a run; later steps start at 1.
constexpr double kInstepIterations = 5.0;

struct Quanew {
    NlpProblem *p;
    bool code10;
    int chol;            // factor form of code 11 (1 L D L', 2 L L'); code 10 uses 0
    bool inhess;
    bool constrained;

    int reduced() const { return p->n - p->n_active_bounds - p->n_active; }
    void raise_ridge() { p->ridge = p->ridge == 0.0 ? kRidgeFirst : kRidgeGrowth * p->ridge; }

    // Code 10 multiplies with its matrix as with an inverse. nlp_qn_matrix gives reciprocals
    // only for a diagonal; a full matrix (a computed initial Hessian, or a reduced
    // matrix with linear constraints) comes back as an L L' factor, which is turned
    // into the inverse (L^-1)'(L^-1) here.
    int prepare_matrix(bool have_matrix) {
        double *H = p->hessian;
        int r = nlp_qn_matrix(p, 2, have_matrix ? 1 : 0, 0, code10 ? 0 : chol, H);
        if (r != 0 || !code10 || !(have_matrix || p->has_linear)) return r;
        const int m = reduced();
        if (m <= 0) return 0;
        if (num_packed_pivot_test(H, m, p->work, kNumMinNormal) != 0) return 1;
        num_packed_tri_gram(H, m);
        return 0;
    }

    // Matrix at a (re)start: the initial diagonal, or the Hessian while inhess holds (or
    // the one a Newton move of the run's check left, from_check), with ridges raised while
    // the preparation fails. A Hessian from the check that is not positive definite (it
    // was measured at the old point, and may have directions without positive curvature)
    // gives way to its diagonal's magnitudes: the parameters' scales, which is what a
    // diagonal guess lacks.
    int build_matrix(bool from_check = false) {
        std::vector<double> diagonal;
        if (from_check) {
            for (int i = 0; i < p->n; ++i) diagonal.push_back(std::fabs(p->hessian[num_packed_index(i, i)]));
            double largest = 0.0;
            for (double d : diagonal) largest = std::fmax(largest, d);
            for (double &d : diagonal) d = std::fmax(d, largest * kNumEps);
            if (!(largest > 0.0) || !(largest < kNumBig)) from_check = false, diagonal.clear();
        }
        const bool have = inhess || from_check;
        nlp_qn_matrix(p, 1, have ? 1 : 0, 0, code10 ? 0 : chol, p->hessian);
        bool first = true;
        while (prepare_matrix(have && (first || !diagonal.empty())) != 0) {
            inhess = false;
            if (!diagonal.empty()) {
                // The check's diagonal, once, before any ridge.
                std::memset(p->hessian, 0, sizeof(double) * static_cast<size_t>(p->packed_len));
                for (int i = 0; i < p->n; ++i) p->hessian[num_packed_index(i, i)] = diagonal[static_cast<size_t>(i)];
                diagonal.clear();
                first = false;
                continue;
            }
            raise_ridge();
            if (!code10 && !(p->ridge < kRidgeLimit)) return kNlpTermNoDecrease;
            if (code10 && p->ridge >= kRidgeLimit) return -1;
            nlp_qn_matrix(p, 1, 0, 0, code10 ? 0 : chol, p->hessian);
            first = false;
        }
        return 0;
    }

    int start_evaluation() {
        for (;;) {
            if (!nlp_start_value(p)) return kNlpTermStartValues;
            p->prev_f = p->f;
            bool ok = inhess ? nlp_call(p, p->hessian_fn, kNlpEvalHessian) : nlp_call(p, p->gradient_fn, kNlpEvalGradient);
            if (!ok && hessian_once) {
                // The crawl's Hessian could not be had: the run goes on from the diagonal.
                hessian_once = false;
                inhess = false;
                continue;
            }
            if (!ok) return kNlpTermStartDerivs;
            if (!constrained) break;
            if (nlp_check_feasibility(p, 1, 0, p->tol_exp) == 0) {
                // A constraint whose multiplier has the wrong sign is released here:
                // kept, it could pin the start (a vertex, or the minimum of its face)
                // and the start would pass the gradient test as converged.
                nlp_init_working_set(p, 1, p->ws_init_mode ? 2 : 1, 0, nullptr, nullptr, nullptr);
                break;
            }
            if (nlp_find_feasible_start(p, 2) < 0) return kNlpTermNoProgress;
        }
        if (inhess && p->hess_storage == kNlpHessDiagonal) {
            // Spread the diagonal over the packed matrix, last element first.
            for (long i = p->n - 1; i >= 0; --i) {
                double d = p->hessian[i];
                for (long j = 0; j <= i; ++j) p->hessian[num_packed_index(i, j)] = 0.0;
                p->hessian[num_packed_index(i, i)] = d;
            }
        }
        // The Hessian a Newton move of the check left serves this restart once.
        const bool from_check = p->newton_matrix != 0 && !inhess && !constrained;
        p->newton_matrix = 0;
        int r = build_matrix(from_check);
        if (r != 0) return r;
        if (p->n_active_bounds == p->n) p->max_proj_grad = 0.0;
        else nlp_projected_gradient(p, 0, nullptr);
        return 0;
    }

    // Direction over the reduced space and its slope; 251 after a failed solve.
    int direction(double *slope) {
        int r = nlp_search_direction_restart(p, code10 ? -1 : 1, 0, chol, reduced(), p->tech_work, p->direction,
                                             p->hessian);
        *slope = nlp_reduced_dot(p, p->tech_work, p->proj_gradient, p->direction, p->gradient);
        return r;
    }

    // Working set after a step: 0, or a negative code.
    int after_step() {
        int r = 0;
        int m = reduced();
        if (constrained) {
            if (!code10) {
                nlp_add_new_actives(p, 1, 0, &m, nullptr, p->hessian);
                if (p->n_active_bounds + p->n_active > 0) nlp_release_constraint(p, 1, 0, &m, p->hessian, nullptr);
            } else {
                // With linear constraints a changed working set rebuilds the matrix below,
                // so the working-set routines get none to carry along.
                double *M = p->has_linear ? nullptr : p->hessian;
                nlp_add_new_actives(p, 0, 0, &m, nullptr, M);
                if (p->n_active_bounds + p->n_active > 0) nlp_release_constraint(p, 0, 0, &m, M, nullptr);
                if (p->has_linear && p->ws_changes != 0) {
                    bool keep = inhess;
                    inhess = false;
                    r = build_matrix() != 0 ? -2 : 0;
                    inhess = keep;
                }
            }
        }
        if (p->n_active_bounds == p->n) p->max_proj_grad = 0.0;
        else nlp_projected_gradient(p, 0, nullptr);
        return r;
    }

    // Failure exit with code c: a re-evaluation at x once iterations were made, then
    // the hook decides.
    int failure(int c) {
        if (p->iteration == 0.0) {
            if (c >= 0) c = 1;
        } else if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
            c = kNlpTermFinalValues;
        } else if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) {
            c = kNlpTermFinalDerivs;
        } else if (c >= 0) {
            c = 1;
        }
        return p->iteration_hook(p, c);
    }

    // The run as a loop over named steps; each returns the step to take next.
    enum class Next { Restart, StepStart, LineSearch, Feasibility, WorkingSet, Hook, Update, Direction, Done };

    int h = 0;            // the answer of the last hook call: the run's result
    double I0 = 0.0;      // INSTEP of the current start; the first iterations keep it
    double t = 0.0;       // slope of the current direction
    bool started = false;
    int active = 0;       // active bounds and constraints when the hook was called
    int skipped_run = 0;  // updates skipped in a row since the last restart
    bool hessian_restarted = false;   // the crawling run's one restart from the Hessian was made
    bool hessian_once = false;        // the next restart takes the Hessian, later ones the diagonal
    bool from_hessian = false;        // the matrix of this restart is a Hessian
    double half_run_grad = 0.0;       // largest projected gradient halfway to the Hessian restart

    // Failure exit through failure(): a restart when the hook asks for one.
    Next fail_with(int c) {
        h = failure(c);
        return h == kNlpTermRestart ? Next::Restart : Next::Done;
    }

    int run() {
        p->ridge = 0.0;
        if (!(p->restart > 0)) p->restart = kNoPeriodicRestart;
        if (!(p->instep > 0) || p->instep > 1) p->instep = 1.0;
        if (!std::isfinite(p->ls_precision)) p->ls_precision = p->update == 2 ? kLsPrecisionDfp : kLsPrecisionBfgs;
        p->restarts = 0;
        p->line_searches = 0;
        p->updates = 0;
        p->grad_calls = 0;
        p->func_calls = 0;
        p->iteration = 0.0;
        p->ls_reduced_dir = p->tech_work;
        nlp_copy(p->x0, p->x, p->n);
        I0 = p->instep;
        Next next = Next::Restart;
        for (;;) {
            switch (next) {
            case Next::Restart: next = restart(); break;
            case Next::StepStart: next = step_start(); break;
            case Next::LineSearch: next = line_search(); break;
            case Next::Feasibility: next = feasibility(); break;
            case Next::WorkingSet: next = working_set(); break;
            case Next::Hook: next = hook(); break;
            case Next::Update: next = update(); break;
            case Next::Direction: next = next_direction(); break;
            case Next::Done: return h;
            }
        }
    }

    // Start evaluation, matrix and first direction; the start hook once per run.
    Next restart() {
        p->step = p->instep;
        I0 = p->instep;
        p->iter_since_restart = 0;
        skipped_run = 0;
        if (p->iteration != 0.0) p->restarts += 1;
        p->ws_changes = 0;
        int r = start_evaluation();
        from_hessian = inhess;
        if (hessian_once) {
            // One Hessian mends the scales; later restarts take the diagonal again rather
            // than n gradients each.
            hessian_once = false;
            inhess = false;
        }
        if (r < 0 || p->eval_failed != 0.0) return fail_with(r);
        if (reduced() > 0) {
            r = direction(&t);
            if ((!code10 && r == 251) || t > kNlpTiny304) {
                // Not a descent direction: a ridge on the matrix, up to its limit.
                raise_ridge();
                if (p->ridge < kRidgeLimit) return Next::Restart;
                return fail_with(kNlpTermNoDecrease);
            }
            p->dir_measure = -t;
        }
        if (!started) {
            started = true;
            h = p->iteration_hook(p, kNlpEventStart);
            if (h == kNlpTermRestart) return Next::Restart;
            if (h != 0) return Next::Done;
        }
        return Next::StepStart;
    }

    // 1, 2: start of the step and the ratio test.
    Next step_start() {
        nlp_start_iteration(p);
        if (constrained && p->max_feasible_step <= kNlpTiny306 && p->iter_since_restart > 0) {
            inhess = false;
            return Next::Restart;
        }
        return Next::LineSearch;
    }

    // 3: line search.
    Next line_search() {
        int r = p->line_search_fn(p);
        p->f_decrease = p->prev_f - p->f;
        if (r != 0 || p->step <= kNumMinNormal) {
            nlp_back_to_x0(p);
            if (nlp_limits_spent(p)) {
                h = nlp_limits_exit(p);
                return h == kNlpTermRestart ? Next::Restart : Next::Done;
            }
            if (p->iter_since_restart > 0) return Next::Restart;
            return fail_with(kNlpTermNoDecrease);
        }
        return Next::Feasibility;
    }

    // 4: feasibility of the new point.
    Next feasibility() {
        p->ws_changes = 0;
        if (constrained && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
            int r = nlp_find_feasible_start(p, 2);
            int c = r < 0 ? kNlpTermNoProgress : kNlpTermNoDecrease;
            if (r >= 0 && p->iter_since_restart > 0) return Next::Restart;
            return fail_with(c);
        }
        return Next::WorkingSet;
    }

    // 5: counts and the working set.
    Next working_set() {
        p->iteration += 1.0;
        p->iter_since_restart += 1;
        int r = after_step();
        if (r != 0 || p->eval_failed != 0.0) {
            nlp_back_to_x0(p);
            if (p->iter_since_restart <= 1) return fail_with(r);
            return Next::Restart;
        }
        return Next::Hook;
    }

    // 6, 7: the hook and periodic restarts.
    Next hook() {
        active = p->n_active_bounds + p->n_active;
        h = p->iteration_hook(p, kNlpEventIteration);
        if (h == kNlpTermRestart) return Next::Restart;
        if (h != 0) return Next::Done;
        if (p->iter_since_restart >= p->restart) {
            p->instep = 1.0;
            return Next::Restart;
        }
        // On differenced gradients a run whose gradient still falls is not crawling; one whose
        // gradient climbs back later restarts then.
        if (p->iter_since_restart == kHessianRestartIteration / 2) half_run_grad = p->max_proj_grad;
        const bool differenced = nlp_fd_digit(p->fd_code, kNlpFdGradient) != 0;
        if (!hessian_restarted && !inhess && !constrained && p->iter_since_restart >= kHessianRestartIteration &&
            (!differenced || !(p->max_proj_grad < half_run_grad))) {
            hessian_restarted = true;
            hessian_once = true;
            inhess = true;
            return Next::Restart;
        }
        return Next::Update;
    }

    // 8: update of the matrix from the step and the change of the gradient.
    Next update() {
        const int n = p->n;
        if (!(p->ws_changes != 0 && p->has_linear)) {
            if (!constrained) {
                for (int i = 0; i < n; ++i) {
                    p->x0[i] = p->x[i] - p->x0[i];
                    p->step_vec[i] = p->gradient[i] - p->step_vec[i];
                }
            } else {
                for (int i = 0; i < n; ++i) p->work[i] = p->x[i] - p->x0[i];
                nlp_to_reduced(p, p->work, p->x0);
                for (int i = 0; i < n; ++i) p->work[i] = p->gradient[i] - p->step_vec[i];
                nlp_to_reduced(p, p->work, p->step_vec);
            }
            // The first updates of a larger problem rescale the matrix (the initial
            // diagonal knows nothing of the problem's curvature yet).
            int scale = !from_hessian && n > kScaledUpdateOrder &&
                        (p->iter_since_restart == 1 || (p->iter_since_restart == 2 && p->step > 1.0));
            int form = code10 ? 1 : (constrained ? 3 : 2);
            double *w1 = code10 ? p->work : p->tech_work;
            int r = nlp_qn_update_call(p, form, scale, p->x0, p->step_vec, p->hessian, p->direction, w1, p->work);
            if (r < 0) return Next::Restart;
            p->iter_flag = r > 0 ? 1 : 0;
            skipped_run = r > 0 ? skipped_run + 1 : 0;
            if (skipped_run >= kSkippedRunRestart) return Next::Restart;
        }
        return Next::Direction;
    }

    // 9 - 12: the new direction and its tests.
    Next next_direction() {
        const int n = p->n;
        if (n - active > 0) {
            int r = direction(&t);
            if (!code10 && r == 251) return Next::Restart;
        } else {
            t = 0.0;
        }
        p->dir_measure = -t;
        if (t > -kNumMinNormal) return Next::Restart;
        double tol = kFlatDecreaseShare * p->prev_f >= p->f_decrease ? kFlatSlopeCoarse : kFlatSlopeFine;
        bool flat = code10 ? std::fabs(t) <= tol * p->max_proj_grad * p->max_proj_grad
                           : std::sqrt(std::fabs(t)) <= tol;
        if (flat && p->iter_since_restart > kFlatRunLength) return Next::Restart;
        if (t == 0.0 || num_norm2(n, 1, p->direction) == 0.0) return Next::Restart;
        p->instep = p->iteration >= kInstepIterations ? 1.0 : I0;
        p->ridge = 0.0;
        return Next::StepStart;
    }
};

// The option check has brought these into range; anything else is a fault here.
void check_entry(const NlpProblem *p) {
    VT_ASSERT(p->packed_len == num_packed_index(p->n, 0));
    VT_ASSERT(p->hess_storage >= kNlpHessPacked && p->hess_storage <= kNlpHessDiagonal);
    VT_ASSERT(p->conset_mode >= kNlpConsetNone && p->conset_mode <= kNlpConsetRange);
    VT_ASSERT(p->update_fn != nullptr && p->line_search_fn != nullptr);
}

}  // namespace

int nlp_quanew(NlpProblem *p) {
    check_entry(p);
    // Only a starting Hessian is read, as packed or diagonal.
    if (p->inhess_flag != 0 && nlp_refuse_sparse_hessian(p, "QUANEW")) return kNlpTermNotAvailable;
    const bool constrained = p->has_bounds || p->has_linear;
    Quanew q{p, false, constrained ? 2 : 1, p->inhess_flag != 0, constrained};
    return q.run();
}

int nlp_quanew10(NlpProblem *p) {
    check_entry(p);
    const bool constrained = p->has_bounds || p->has_linear;
    Quanew q{p, true, 0, p->inhess_flag != 0, constrained};
    return q.run();
}
