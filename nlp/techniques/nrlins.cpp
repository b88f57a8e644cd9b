// NRLINS, Newton-Raphson with a line search through the ridged Newton solver of the
// numerical library: this file is the solver's environment (its records, the value,
// derivative and iteration callbacks, the hook protocol and restarts). With linear
// constraints the bounds become rows for the call; the caller's constraints are saved
// in the job's utility stream and read back on every return.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr int kIntMax = 2147483647;
// Solver settings of this technique.
constexpr double kPivotFactor = 1e-6;
constexpr double kRidgeLimit = 1024.0;
constexpr double kRidgeFirst = 0.3125;
constexpr double kRidgeFactor = 4.0;
// Events: one per solver iteration (a history row, no post-convergence checks) and the
// closing one after the solver returned (checks, no row).
constexpr int kEventInner = 11;
constexpr int kEventClosing = 2;
// Tolerance of the fixed-parameter test when LCEPS and SINGHESS hold no number.
constexpr double kFixedTol = 1e-8;
// An equality whose part orthogonal to the equalities before it is below this fraction of
// its length depends on them.
constexpr double kDependentRow = 1e-10;

// The call's records and the converted constraint form, reached from the callbacks
// through NlpProblem.technique_record.
struct NrlinsRun {
    RidgeSolverState state{};
    RidgeSolverSettings settings{};
    bool final_pass = false;
    // A negative answer of the hook to a solver iteration (a limit, a failure): the run's
    // result, which no later test may turn into convergence.
    int stop = 0;
    // rows mode: the converted rows the working set reads (row k from k * n) and a copy
    // the solver may reorder, with their right-hand sides
    double *rows = nullptr, *rhs = nullptr, *solver_rows = nullptr, *solver_rhs = nullptr;
    // the converted row behind each of the solver's rows: an equality that depends on the
    // equalities before it is left out, as the solver's factor of its active rows needs
    // them independent
    int *solver_index = nullptr;
    int solver_count = 0;
    NlpRowFn caller_row_fn = nullptr;
};

NrlinsRun *run_of(NlpProblem *p) { return static_cast<NrlinsRun *>(p->technique_record); }

void expand_diagonal(NlpProblem *p) {
    const int n = p->n;
    std::memcpy(p->work, p->hessian, sizeof(double) * static_cast<size_t>(n));
    std::memset(p->hessian, 0, sizeof(double) * static_cast<size_t>(p->packed_len));
    for (int i = 0; i < n; ++i) p->hessian[num_packed_index(i, i)] = p->work[i];
}

int converted_row(NlpProblem *p, int k, double *row) {
    const NrlinsRun *r = run_of(p);
    std::memcpy(row, r->rows + static_cast<size_t>(k) * p->n, sizeof(double) * static_cast<size_t>(p->n));
    return 0;
}

void stream_check(int status) {
    if (status != 0) {
        host_report_status(nullptr, status);
        host_abort(kStatusWorkStream, 0);
    }
}

HostUtilFile *stream_of(NlpProblem *p) { return static_cast<HostUtilFile *>(p->job ? p->job->util_stream : nullptr); }

// The caller's rows (row k, then its right-hand side), then the bounds, saved in the job's
// utility stream just past its directory: the directory must survive the run (the end of a
// run reads it), and no matrix block is written until the technique has returned.
void save_constraints(NlpProblem *p) {
    HostUtilFile *f = stream_of(p);
    const int64_t row_bytes = 8 * static_cast<int64_t>(p->n);
    host_util_seek(f, kStreamDirectoryBytes);
    for (int k = 0; k < p->n_lin; ++k) {
        const double *row = p->lin_rows ? p->lin_rows + static_cast<size_t>(k) * p->n : p->row_buffer;
        if (!p->lin_rows) p->lincon_row_fn(p, k, p->row_buffer);
        stream_check(host_util_write(f, row, row_bytes));
        stream_check(host_util_write(f, p->lin_rhs + k, 8));
    }
    stream_check(host_util_write(f, p->lower, row_bytes));
    stream_check(host_util_write(f, p->upper, row_bytes));
}

void restore_constraints(NlpProblem *p) {
    HostUtilFile *f = stream_of(p);
    const int64_t row_bytes = 8 * static_cast<int64_t>(p->n);
    host_util_seek(f, kStreamDirectoryBytes);
    for (int k = 0; k < p->n_lin; ++k) {
        double *row = p->lin_rows ? p->lin_rows + static_cast<size_t>(k) * p->n : p->row_buffer;
        stream_check(host_util_read(f, row, row_bytes));
        stream_check(host_util_read(f, p->lin_rhs + k, 8));
    }
    stream_check(host_util_read(f, p->lower, row_bytes));
    stream_check(host_util_read(f, p->upper, row_bytes));
}

}  // namespace

double nlp_nrlins_value(NlpProblem *p) {
    // A trial point that cannot be evaluated is a bad point, not the end of the run: the
    // mark is the last evaluation's.
    p->eval_failed = 0.0;
    if (nlp_call(p, p->objective_fn, kNlpEvalValue)) return p->f;
    p->f = kNumBig;
    p->eval_failed = 1.0;
    return kNumBig;
}

int nlp_nrlins_derivatives(NlpProblem *p) {
    p->eval_failed = 0.0;
    int r = 0;
    bool ok = true;
    if (p->reeval_f && p->eval_what > 1 && !nlp_call(p, p->objective_fn, kNlpEvalValue)) {
        ok = false;
        r = -1;
    }
    if (ok) {
        p->eval_what = kNlpEvalHessian;
        r = p->hessian_fn ? p->hessian_fn(p) : -1;
        ok = r == 0 && p->eval_failed == 0.0;
    }
    if (!ok) {
        for (int i = 0; i < p->n; ++i) p->gradient[i] = kNumBig;
        p->eval_failed = 1.0;
        return r != 0 ? r : -1;
    }
    if (p->hess_storage == kNlpHessDiagonal) expand_diagonal(p);
    return r;
}

namespace {

// The constraint the working set's release let go, in the solver's numbering plus one (a
// variable in bounds mode, one of the solver's rows otherwise), or 0 when the solver holds
// none of the released ones. The solver takes one at a time; after a release of several,
// the first it holds that the working set no longer does.
int solver_release(const NlpProblem *p, const NrlinsRun *run) {
    const int lr = p->last_released, n = p->n;
    if (lr == 0) return 0;
    const bool single = lr > 0 && lr != kIntMax;
    for (int i = 0; i < run->settings.n_active; ++i) {
        const int s = run->state.active[i];
        if (s < 0) continue;
        if (run->settings.bounds_mode) {
            if (single ? s == lr - 1 : p->status[s] == kNlpBoundFree) return s + 1;
            continue;
        }
        const int k = run->solver_index[s];
        if (single) {
            if (k == lr - n - 1) return s + 1;
            continue;
        }
        if (k < p->n_lin_eq) continue;
        bool kept = false;
        for (int j = 0; j < p->n_active && !kept; ++j) kept = p->working_set[j] == k;
        if (!kept) return s + 1;
    }
    return 0;
}

// The update after a solver iteration (normal mode: 1 go on, 0 stop, -k release the
// solver's constraint k - 1) or after the solver returned (final mode: the hook's answer
// to the closing event, or -6).
int update(NlpProblem *p, bool final_pass) {
    NrlinsRun *run = run_of(p);
    if (!final_pass) {
        if (p->eval_failed != 0.0) return 0;
        p->iteration += 1.0;
    }
    p->ws_changes = 0;
    p->f = run->state.f;
    const double diff = p->prev_f - p->f;
    // The solver never lets an active constraint go by itself: the working set's release
    // (a multiplier of the wrong sign) decides, and the solver is told which one to drop.
    int release = 0;
    if (nlp_constrained(p)) {
        if (nlp_check_feasibility(p, 1, 0, 0) != 0) return final_pass ? kNlpTermNoProgress : 0;
        nlp_init_working_set(p, final_pass ? 0 : 1, 0, 0, nullptr, nullptr, nullptr);
        if (!final_pass) release = solver_release(p, run);
    }
    const int m = p->n - p->n_active - p->n_active_bounds;
    if (m == 0) {
        p->scaled_grad_measure = 0.0;
        p->max_proj_grad = 0.0;
    } else {
        double *R = p->reduced_hessian;
        nlp_reduce_hessian(p, 2, 0, p->direction, p->hessian, R);
        if (p->ridge > 0.0)
            for (int i = 0; i < m; ++i) R[num_packed_index(i, i)] += p->ridge;
        double logdet = 0.0;
        if (nlp_chol_factor(p, kNlpFactorLlt, m, p->hess_sing_tol, &logdet, R, R) != 0) {
            p->dir_measure = kNumBig;
            p->radius = 0.0;
        } else {
            double d = 0.0;
            if (nlp_chol_solve_lower(p, kNlpFactorLlt, m, R, p->direction) == 0) {
                d = num_norm2(m, 1, p->direction);
                d *= d;
            }
            p->dir_measure = d;
            p->radius = (diff < kNumEpsHalf || d <= kNumMinNormal) ? 1.0 : diff / d;
        }
    }
    p->ws_changes = 0;
    if (final_pass) return p->iteration_hook(p, kEventClosing);
    if (release != 0 && !(diff > kNumMinNormal)) {
        // An iteration that moved nothing is no iteration: the solver drops the constraint
        // and tries again from the same point, with no row and no convergence test.
        p->iteration -= 1.0;
        return -release;
    }
    // A release after a decrease keeps the convergence tests off for this iteration.
    if (release != 0) p->ws_changes = -1;
    int a = p->iteration_hook(p, kEventInner);
    p->ws_changes = 0;
    if (a < 0) run->stop = a;
    if (a != 0) return 0;
    p->prev_f = p->f;
    return release != 0 ? -release : 1;
}

void solver_update(NlpProblem *p) { nlp_nrlins_derivatives(p); }
double solver_value(NlpProblem *p) { return nlp_nrlins_value(p); }
int solver_iterate(NlpProblem *p) { return update(p, false); }

class Nrlins {
public:
    explicit Nrlins(NlpProblem *problem) : p(problem), n(problem->n) {}

    int run() {
        if (n == kIntMax) host_abort(kStatusInternal, 0);
        p->technique_record = &R;
        p->iteration = 0.0;
        p->restarts = 0;
        p->hess_calls = 0;
        p->func_calls = 0;
        p->dir_measure = 0.0;
        RidgeSolverSettings &set = R.settings;
        set = RidgeSolverSettings{};
        set.n = n;
        set.bounds_mode = p->has_linear ? 0 : 1;
        set.max_iter = p->max_iter >= kIntMax ? kIntMax : static_cast<int>(p->max_iter);
        set.no_extrapolation = 1;
        set.tol = kPivotFactor;
        set.ridge_max = kRidgeLimit;
        set.ridge_start = kRidgeFirst;
        set.ridge_factor = kRidgeFactor;
        RidgeSolverState &st = R.state;
        st = RidgeSolverState{};
        st.work = p->tech_work;
        st.hessian = p->hessian;
        st.gradient = p->gradient;
        st.reduced = p->step_vec;
        st.x0 = p->x0;
        st.x = p->x;
        st.lower = p->lower;
        st.upper = p->upper;
        st.active = set.bounds_mode ? p->int_work : nullptr;
        int result;
        if (p->has_linear) {
            if (p->n_lin == kIntMax) host_abort(kStatusInternal, 0);
            save_constraints(p);
            entry_lin = p->n_lin;
            entry_eq = p->n_lin_eq;
            entry_bounds = p->has_bounds;
            if (!convert()) {
                result = p->iteration_hook(p, kNlpTermNoProgress);
            } else {
                result = cycles();
                release_rows();
            }
            p->n_lin = entry_lin;
            p->n_lin_eq = entry_eq;
            p->has_bounds = entry_bounds;
            p->lincon_row_fn = R.caller_row_fn;
            p->lin_rhs = caller_rhs;
            restore_constraints(p);
        } else {
            result = cycles();
        }
        p->technique_record = nullptr;
        return result;
    }

private:
    NlpProblem *p;
    const int n;
    NrlinsRun R;
    int entry_lin = 0, entry_eq = 0, entry_bounds = 0;
    double *caller_rhs = nullptr;
    void *block = nullptr;
    size_t block_bytes = 0;

    // Rows mode: the caller's rows with the bounds as rows (fixed parameters as equalities
    // after the caller's), in a block of their own so that no caller array grows.
    bool convert() {
        double tol = p->feas_tol;
        if (!std::isfinite(tol)) tol = std::isfinite(p->hess_sing_tol) ? p->hess_sing_tol : kFixedTol;
        int extra = 0;
        if (p->has_bounds)
            for (int i = 0; i < n; ++i) extra += (p->lower[i] > -kNumBig) + (p->upper[i] < kNumBig);
        const int k_max = p->n_lin + extra;
        RidgeSolverSettings probe = R.settings;
        probe.n_equal = k_max;
        probe.n_inequal = 0;
        const size_t rows = static_cast<size_t>(k_max) * (n + 1);
        const size_t index_doubles = (static_cast<size_t>(k_max) * sizeof(int) + sizeof(double) - 1) / sizeof(double);
        const size_t doubles = 2 * rows + static_cast<size_t>(num_ridge_work_size(&probe)) + index_doubles;
        HostMemory *mem = mod_root ? mod_root->memory : nullptr;
        block_bytes = sizeof(double) * doubles;
        block = mem ? mod_alloc(mem, block_bytes, kMemOptimizerWork) : nullptr;
        if (!block) return false;
        double *b = static_cast<double *>(block);
        R.rows = b;
        R.rhs = b + static_cast<size_t>(k_max) * n;
        R.solver_rows = R.rhs + k_max;
        R.solver_rhs = R.solver_rows + static_cast<size_t>(k_max) * n;
        double *work = R.solver_rhs + k_max;
        R.solver_index = reinterpret_cast<int *>(work + num_ridge_work_size(&probe));
        auto row = [&](int k) { return R.rows + static_cast<size_t>(k) * n; };
        const int neq = p->n_lin_eq;
        for (int k = 0; k < p->n_lin; ++k) {
            p->lincon_row_fn(p, k, row(k));
            R.rhs[k] = p->lin_rhs[k];
        }
        int eq = neq, count = p->n_lin;
        if (p->has_bounds) {
            for (int i = 0; i < n; ++i) {
                const double l = p->lower[i], u = p->upper[i];
                if (l > -kNumBig && u < kNumBig && l + tol * (std::fabs(l) + 1.0) >= u) {
                    for (int k = count - 1; k >= eq; --k) {
                        std::memcpy(row(k + 1), row(k), sizeof(double) * static_cast<size_t>(n));
                        R.rhs[k + 1] = R.rhs[k];
                    }
                    std::memset(row(eq), 0, sizeof(double) * static_cast<size_t>(n));
                    row(eq)[i] = 1.0;
                    R.rhs[eq] = l;
                    ++eq;
                    ++count;
                    continue;
                }
                if (l > -kNumBig) {
                    std::memset(row(count), 0, sizeof(double) * static_cast<size_t>(n));
                    row(count)[i] = 1.0;
                    R.rhs[count++] = l;
                }
                if (u < kNumBig) {
                    std::memset(row(count), 0, sizeof(double) * static_cast<size_t>(n));
                    row(count)[i] = -1.0;
                    R.rhs[count++] = -u;
                }
            }
        }
        VT_ASSERT(count <= k_max);
        const int solver_eq = independent_equalities(eq);
        for (int k = eq; k < count; ++k) R.solver_index[R.solver_count++] = k;
        load_solver_rows();
        p->n_lin = count;
        p->n_lin_eq = eq;
        p->has_bounds = 0;
        R.caller_row_fn = p->lincon_row_fn;
        p->lincon_row_fn = &converted_row;
        caller_rhs = p->lin_rhs;
        p->lin_rhs = R.rhs;
        R.settings.n_equal = solver_eq;
        R.settings.n_inequal = count - eq;
        R.state.rows = R.solver_rows;
        R.state.rhs = R.solver_rhs;
        R.state.work = work;
        return true;
    }
    // The equalities, each kept when it is independent of those kept before it (its part
    // orthogonal to them, formed in the solver's row block, is not lost in rounding);
    // their number.
    int independent_equalities(int eq) {
        double *basis = R.solver_rows;
        R.solver_count = 0;
        for (int k = 0; k < eq; ++k) {
            double *v = basis + static_cast<size_t>(R.solver_count) * n;
            std::memcpy(v, R.rows + static_cast<size_t>(k) * n, sizeof(double) * static_cast<size_t>(n));
            const double norm0 = num_norm2(n, 1, v);
            for (int b = 0; b < R.solver_count; ++b) {
                const double *q = basis + static_cast<size_t>(b) * n;
                const double c = num_dot(q, v, n);
                for (int j = 0; j < n; ++j) v[j] -= c * q[j];
            }
            const double norm = num_norm2(n, 1, v);
            if (!(norm > kDependentRow * norm0)) continue;
            for (int j = 0; j < n; ++j) v[j] /= norm;
            R.solver_index[R.solver_count++] = k;
        }
        return R.solver_count;
    }
    // The solver's rows in its order, from the converted rows.
    void load_solver_rows() {
        for (int s = 0; s < R.solver_count; ++s) {
            const int k = R.solver_index[s];
            std::memcpy(R.solver_rows + static_cast<size_t>(s) * n, R.rows + static_cast<size_t>(k) * n,
                        sizeof(double) * static_cast<size_t>(n));
            R.solver_rhs[s] = R.rhs[k];
        }
    }
    void release_rows() {
        if (block) mod_free(mod_root->memory, block, static_cast<int64_t>(block_bytes));
        block = nullptr;
    }

    int cycles() {
        for (;;) {
            p->ridge = 0.0;
            if (p->iteration != 0.0) p->restarts += 1;
            // Rows mode: the solver starts from the converted rows in their first order.
            if (R.rows) load_solver_rows();
            R.settings.n_active = 0;
            if (R.settings.bounds_mode)
                for (int i = 0; i < n; ++i) p->int_work[i] = -1;
            p->eval_failed = 0.0;
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return p->iteration_hook(p, kNlpTermStartValues);
            p->prev_f = p->f;
            if (!nlp_call(p, p->hessian_fn, kNlpEvalHessian)) return p->iteration_hook(p, kNlpTermStartDerivs);
            if (p->hess_storage == kNlpHessDiagonal) expand_diagonal(p);
            if (nlp_constrained(p)) {
                if (nlp_check_feasibility(p, 1, 0, searches == 0 ? 0 : p->tol_exp) != 0) {
                    if (++searches >= kNlpFeasibleSearches || nlp_find_feasible_start(p, -1) < 0)
                        return p->iteration_hook(p, kNlpTermNoProgress);
                    continue;
                }
                nlp_init_working_set(p, 1, 0, 0, nullptr, nullptr, nullptr);
            }
            searches = 0;
            if (p->n_active + p->n_active_bounds == n) {
                p->scaled_grad_measure = 0.0;
                p->max_proj_grad = 0.0;
            } else {
                nlp_reduce_hessian(p, 2, 0, p->direction, p->hessian, p->reduced_hessian);
            }
            if (p->iteration == 0.0) {
                int a = p->iteration_hook(p, kNlpEventStart);
                if (a < 0) return p->iteration_hook(p, a);
                if (a != 0 && a != kNlpTermRestart) return a;
            }
            R.stop = 0;
            const int r = num_ridge_newton_solve(p, &R.state, &R.settings, &p->ridge, &solver_value, &solver_update,
                                                 &solver_iterate);
            // The hook ended the run (its limits, an interruption): the closing event's
            // convergence tests do not get to call it converged.
            if (R.stop < 0) return R.stop;
            int a;
            if (p->eval_failed != 0.0) {
                // The derivatives at the solver's last point could not be evaluated.
                a = p->iteration_hook(p, kNlpTermFinalDerivs);
            } else {
                R.final_pass = true;
                a = update(p, true);
                R.final_pass = false;
            }
            if (a == kNlpTermRestart) continue;
            if (r == kRidgeInfeasibleStart) return kNlpTermStepTooSmall;
            if (r == kRidgeIterationLimit) return kNlpTermMaxIter;
            if (r == kRidgeTooLarge) return kNlpTermNoDecrease;
            return a;
        }
    }
    int searches = 0;
};

}  // namespace

int nlp_nrlins(NlpProblem *p) {
    VT_ASSERT(p->packed_len == num_packed_index(p->n, 0));
    VT_ASSERT(p->lower != nullptr && p->upper != nullptr);
    if (nlp_refuse_sparse_hessian(p, "NRLINS")) return kNlpTermNotAvailable;
    VT_ASSERT(p->hess_storage == kNlpHessPacked || p->hess_storage == kNlpHessDiagonal);
    Nrlins run(p);
    return run.run();
}
