// NEWRAP, Newton-Raphson with a line search: the reduced Hessian is factored (Bunch-
// Kaufman, with a ridge or a modified Cholesky factor when it is not safely positive
// definite), the Newton direction is bent away from constraints that block it at once,
// and a line search finds the step. The ridge follows the ratio of actual to predicted
// decrease. A sparse Hessian is factored in its own pattern, ridged until it factors.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/search_direction.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

// Ridge unit: the first ridge, and the floor below which a shrinking ridge is dropped
// (it falls tenfold each time that happens).
constexpr double kRidgeUnit = 1e-4;
constexpr double kRidgeUnitDrop = 0.1;
constexpr double kRidgeGrowth = 4.0;
// A sparse factorisation that fails is tried again with a five times larger ridge.
constexpr double kSparseRidgeGrowth = 5.0;
// Modified Cholesky tolerances (about eps^(1/3) / 1000).
constexpr double kModCholTol = 4.806217383937356e-6;
// A Newton step longer than ten times max(1, |x|) is cut to reduced length 10.
constexpr double kStepCap = 10.0;
// A full step whose decrease is this share of -g'd or more (a quadratic model gives a
// half at its Newton step: 1.3 times the model's) is doubled while the objective keeps
// falling, where the decrease is not down at the objective's last digits. From a residual
// variance far below its optimum -log L falls like RSS / 2 s2e: each Newton step
// multiplies s2e by about 1.5 and falls by 4/3 of the model's, so that MAXITER runs out on
// the way.
constexpr double kRatioLonger = 0.65;
constexpr double kLongerDecrease = 1e-10;
// A direction blocked within this step is bent towards steepest descent.
constexpr double kBlockedSoon = 0.001;
// A direction's component that moves its parameter more than this many times its size
// (at least 1) while it carries at most this share of the slope is dropped.
constexpr double kCoupledMove = 10.0;
constexpr double kCoupledShare = 1e-8;
// With derivatives differenced from values, a residual variance goes on alone only from a
// step that moves every other parameter at most this share of its size (may_push_variance).
constexpr double kPushOthersSmall = 0.2;
// With finite differences, five flat slopes in a row send the next line search to method
// 8, which needs no slope.
constexpr double kFlatSlope = -1e-6;
constexpr int kFlatSlopeRun = 5;
// Ratio of actual to predicted decrease: poor, very poor, fair, good, very good.
constexpr double kRatioPoor = 0.1, kRatioVeryPoor = 0.001, kRatioFair = 0.5, kRatioGood = 0.7,
                 kRatioVeryGood = 0.9;
// Where the parameters' units set the curvatures many orders apart (a mean and a variance
// in units 1e-8 or 1e4: the largest diagonal entry of H_r more than 1e10 times the smallest
// nonzero one) and the gradients are exact (the Hessian analytic, or a difference of the
// gradients at a step nobody named, as both optimizer paths take it by default), the
// dense system is factored in
// coordinates where each curvature is one: H_r is taken as S H_r S with
// S = diag(|h_ii|^-1/2). The ridge, the modified Cholesky shift and the pivot tolerance
// then measure each parameter against its own curvature.
// Without this, one ridge sized by the variances' curvature (a shift of 7e12 against a
// mean's 8e5) leaves the mean next to no step for the rest of MAXITER, and a variance
// whose curvature lies below the pivot tolerance (5e-14 in units 1e4) is counted as a
// zero pivot and ridged by the ridge unit, 1e-4, every few iterations. Once on, the
// scaling stays while the diagonal is finite; a zero diagonal entry keeps scale 1.
constexpr double kWideCurvatures = 1e10;
// The pivot tolerance is absolute: where it falls inside the diagonal's span (a variance's
// curvature of 5e-14 in units 1e4 beside a mean's 1e-5), the small curvatures count as
// zero pivots and the ridge that follows leaves their parameters next to no step. Such a
// diagonal spanning more than this is factored in the scaled coordinates as well.
constexpr double kSplitCurvatures = 1e4;
// A Hessian differenced from values, or at a step the user named, sets the scale only where
// its diagonal is positive throughout and spans at most this: next to a variance started
// at 1e-9 its entries are orders too large or of either sign (1e40 beside 1e-21), while the
// units alone give a span of about 1e12 (sleepstudy in units 1e4). Once the variance has
// grown, the pivot tolerance and one absolute ridge would leave the variances next to no
// step for the rest of MAXITER.
constexpr double kDifferencedSpan = 1e20;
// 10^-FDIGITS as e^(-ln 10 * FDIGITS).
constexpr double kLn10 = 2.302585092994046;
constexpr double kHescalFloor = 1.053671212772351e-8;

enum class Form { Dense, Sparse, Diagonal };

// The form the Hessian is stored in, whatever the constraints (the kernels' form code).
Form stored_form(const NlpProblem *p) {
    return p->hess_storage == kNlpHessDiagonal ? Form::Diagonal
           : p->hess_storage == kNlpHessSparse ? Form::Sparse
                                               : Form::Dense;
}
int form_code(Form f) {
    return f == Form::Diagonal ? kNlpHessDiagonal : f == Form::Sparse ? kNlpHessSparse : kNlpHessPacked;
}

// Small entries of a finite-difference Hessian are noise: diagonal entries below the
// noise level become a small positive value, off-diagonal ones 0. Only the dense form
// is treated off the diagonal (the sparse form keeps its diagonal in the first n values).
void condition_fd_hessian(NlpProblem *p, Form form, double f) {
    const double b = p->fdigits > 0.0 ? num_exp(-kLn10 * p->fdigits) : kNumEps;
    const double c = num_exp(std::log(b) / 3.0);
    const double d = (kNumEpsHalf / c) * 100.0 * (std::fmax(1.0, std::fabs(f)) / c);
    const int n = p->n;
    if (form != Form::Dense) {
        for (int i = 0; i < n; ++i)
            if (std::fabs(p->hessian[i]) < d) p->hessian[i] = std::fmin(d, kHescalFloor);
        return;
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double &h = p->hessian[num_packed_index(i, j)];
            if (std::fabs(h) >= d) continue;
            h = i == j ? std::fmin(d, kHescalFloor) : 0.0;
        }
}

}  // namespace

int nlp_newrap_evaluate(NlpProblem *p, int mode, int newton) {
    const int n = p->n;
    const Form form = stored_form(p);
    int eval_form = form_code(form);
    p->ws_changes = 0;
    for (int searches = 0;; ++searches) {
        if ((mode != 0 || (p->reeval_f && p->eval_what > 1)) && !nlp_start_value(p)) return kNlpTermStartValues;
        if (!nlp_call(p, p->hessian_fn, kNlpEvalHessian)) return kNlpTermStartDerivs;
        if (newton && p->hescal != 0 && p->fd_code >= 1000 && p->fd_code <= 4000)
            condition_fd_hessian(p, form, p->f);
        const int ws = nlp_start_working_set(p, mode != 0, searches);
        if (ws == 1) continue;
        if (ws != 0) return ws;
        break;
    }
    if (!p->has_linear && p->hescal != 0) nlp_hescal_update(p, eval_form, n, p->hessian);
    if (p->n_active_bounds == n) {
        p->max_proj_grad = 0.0;
        p->scaled_grad_measure = 0.0;
        return 0;
    }
    double *A = p->has_linear ? p->reduced_hessian : p->hessian;
    nlp_reduce_hessian(p, 1, eval_form, p->has_linear ? p->proj_gradient : p->step_vec, p->hessian, A);
    const int nr = nlp_reduced_dim(p);
    if (nr == 0) return 0;
    if (p->has_linear) {
        eval_form = 0;
        if (p->hescal != 0) nlp_hescal_update(p, 0, nr, A);
    }
    nlp_hescal_scale_reduced(p, eval_form, p->step_vec);
    if (p->has_linear) nlp_copy(p->hessian, p->reduced_hessian, nr * (nr + 1) / 2);
    double *diag = p->tech_work + n;
    for (int i = 0; i < nr; ++i)
        diag[i] = eval_form == kNlpHessDiagonal ? p->hessian[i]
                  : eval_form == kNlpHessPacked ? p->hessian[num_packed_index(i, i)]
                  : p->has_bounds                 ? p->hessian[p->free_index[i]]
                                                  : p->hessian[i];
    return 0;
}

namespace {

class Newrap {
public:
    explicit Newrap(NlpProblem *problem)
        : p(problem), n(problem->n),
          form(problem->has_linear ? Form::Dense : stored_form(problem)),
          sparse_mode(problem->has_bounds ? kNlpFactorSparseMapped : kNlpFactorSparse),
          F(problem->hessian2), s(problem->tech_work), d(problem->direction), r(problem->step_vec) {}

    int run() {
        p->func_calls = 0;
        p->hess_calls = 0;
        p->restarts = 0;
        p->iter_flag = 0;
        p->dir_measure = 0.0;
        p->iteration = 0.0;
        p->max_feasible_step = kNumBig;
        p->ls_reduced_dir = p->tech_work;
        nlp_copy(p->x0, p->x, n);
        Next next = Next::Restart;
        for (;;) {
            switch (next) {
            case Next::Restart: next = restart(); break;
            case Next::Iterate: next = iterate(); break;
            case Next::Factor: next = factor(); break;
            case Next::Direction: next = direction(); break;
            case Next::Step: next = step(); break;
            case Next::Accept: next = accept(); break;
            case Next::Done: return code;
            }
        }
    }

private:
    enum class Next { Restart, Iterate, Factor, Direction, Step, Accept, Done };

    NlpProblem *p;
    const int n;
    const Form form;
    const int sparse_mode;   // factor storage mode of the sparse form
    double *const F;   // the factor
    double *const s;   // reduced step (tech_work[0, nr)); the diagonal of H_r follows at n
    double *const d;
    double *const r;   // right-hand side of the reduced Newton system
    bool newton = true;
    double rho = kRidgeUnit;
    double lambda = 0.0;
    double hd = 0.0;
    double w = 0.0;    // slope g'd
    int nr = 0;
    int kind = 0;      // 0 diagonal, 1 modified Cholesky or sparse Cholesky, 2 Bunch-Kaufman
    int flat_slopes = 0;
    bool scaled = false;  // the dense system in unit-curvature coordinates
    bool start_sent = false;
    int code = 0;

    // The diagonal of H_r spans more than spread (zero entries aside), in the dense form
    // that the scaling serves. A Hessian differenced from values, or at a step the user
    // named, sets the scale only where its diagonal is positive and within
    // kDifferencedSpan. The module's own optimizer differences exact gradients with a
    // kind in fd_hessian; its job record says so.
    bool wide_curvatures(double spread) const {
        if (form != Form::Dense || p->has_linear || p->hescal != 0 || nr < 2) return false;
        const bool differenced =
            p->fd_code != 0 || (p->fd_hessian != 0 && !(p->job && p->job->hessian_of_exact_gradients));
        double mn = kNumBig, mx = 0.0;
        for (int i = 0; i < nr; ++i) {
            const double c = std::fabs(s[n + i]);
            if (!std::isfinite(c)) return false;
            if (differenced && !(s[n + i] > 0.0)) return false;
            if (c == 0.0) continue;
            mn = std::fmin(mn, c);
            mx = std::fmax(mx, c);
        }
        if (differenced && mx > kDifferencedSpan * mn) return false;
        return mx > 0.0 && (mx > spread * mn || (mn < p->hess_sing_tol && mx > kSplitCurvatures * mn));
    }
    // Where the doubling along the step is refused, a residual variance far below its
    // optimum may go on alone (nlp_push_variance) where the Hessian is a difference of
    // exact gradients at a step the user named: the analytic Hessian's own steps take
    // Dyestuff in units 1e-4 from ten times its start to the optimum, where the variance
    // alone went past it. With derivatives differenced from values, only where the step
    // leaves every other parameter within a fifth of its size, the step being the
    // variance's: from s2e at 1e-3 in units 1e4 (-log L 5e15) each Newton step multiplied
    // it by 1.5 while the others' steps, differences at the rounding of so large an
    // objective, added up to a mean thrown to -4e9, and the run stopped. Where the others'
    // steps are longer (sleepstudy from s2e at 1e-9: the intercept five times its size),
    // the push leaves them with the difference scales grown for the start's rounding, which
    // the objective's fall by some hundreds does not renew: G's columns are differenced far
    // past G, the next steps throw g22 from 32.7 to 0.1, and the run stops where the steps
    // of the variance with the others reach the optimum.
    bool may_push_variance() const {
        if (p->fd_code == 0)
            return p->fd_hessian != 0 && !(p->job && p->job->hessian_of_exact_gradients);
        const double *g0 = p->step_vec;
        int k = -1;
        double most = 0.0;
        for (int i = 0; i < n; ++i)
            if (g0[i] * d[i] < most) k = i, most = g0[i] * d[i];
        if (k < 0) return false;
        for (int i = 0; i < n; ++i)
            if (i != k && d[i] != 0.0 && !(std::fabs(d[i]) <= kPushOthersSmall * std::fabs(p->x0[i]))) return false;
        return true;
    }
    double scale_of(int i) const {
        const double c = std::fabs(s[n + i]);
        return c == 0.0 ? 1.0 : 1.0 / std::sqrt(c);
    }
    // H_r into the factor's place, scaled when the system is.
    void load_hessian(int len) {
        nlp_copy(F, p->hessian, len);
        if (!scaled) return;
        for (int i = 0; i < nr; ++i)
            for (int j = 0; j <= i; ++j) F[num_packed_index(i, j)] *= scale_of(i) * scale_of(j);
    }

    // Ridge raised for a direction that is missing or not downhill: back to the factor,
    // or on with steepest descent once the ridge is at its ceiling.
    Next raise_ridge() {
        lambda = lambda != 0.0 ? kRidgeGrowth * lambda : rho;
        if (lambda < kNlpRidgeCeiling) return Next::Factor;
        newton = false;
        return Next::Direction;
    }

    // The failure exit: f, g and H again at x after iterations, then the hook decides.
    Next failure(int c) {
        if (p->iteration != 0.0) {
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) c = kNlpTermFinalValues;
            nlp_newrap_evaluate(p, 1, newton);
        }
        code = p->iteration_hook(p, c);
        return code == kNlpTermRestart ? Next::Restart : Next::Done;
    }

    Next restart() {
        p->ws_changes = 0;
        lambda = 0.0;
        p->iter_since_restart = 0;
        p->step = p->instep;
        if (p->iteration != 0.0) p->restarts += 1;
        int e = nlp_newrap_evaluate(p, 1, newton);
        if (e != 0) {
            code = e;
            return Next::Done;
        }
        nr = nlp_reduced_dim(p);
        // The sparse form measures its ridge unit on the Hessian at each start: the
        // stored diagonal is all it has of the Hessian's size.
        if (form == Form::Sparse) rho = kRidgeUnit * std::fmax(kNumEpsHalf, num_norm2(n, 1, p->hessian));
        if (!start_sent) {
            start_sent = true;
            code = p->iteration_hook(p, kNlpEventStart);
            if (code == kNlpTermRestart) return Next::Restart;
            if (code != 0) return Next::Done;
        }
        flat_slopes = 0;
        return Next::Iterate;
    }

    Next iterate() {
        p->prev_f = p->f;
        nlp_copy(p->x0, p->x, n);
        // A ridge carried over is measured in the coordinates it was found in.
        const bool was_scaled = scaled;
        scaled = wide_curvatures(kWideCurvatures) || (was_scaled && wide_curvatures(1.0));
        if (scaled != was_scaled) lambda = 0.0;
        // Scaled, each diagonal entry is +-1 (or 0).
        hd = nr > 0 ? (scaled ? std::sqrt(static_cast<double>(nr)) : num_norm2(nr, 1, p->tech_work + n)) : 0.0;
        if (hd <= kNlpTiny307 && lambda == 0.0) lambda = rho;
        return Next::Factor;
    }

    // The factor of H_r + lambda I, or of a modification of H_r when it is not safely
    // positive definite.
    Next factor() {
        p->iter_flag = 0;
        if (nr > 0 && form == Form::Sparse) {
            const bool mapped = sparse_mode == kNlpFactorSparseMapped;
            for (;;) {
                nlp_sparse_load(mapped ? p->sparse_map : nullptr, mapped ? p->sparse_perm_map : nullptr, 0, n,
                                p->sparse_index, p->sparse_factor_index, p->sparse_perm, p->hessian, F);
                if (lambda > 0.0)
                    for (int i = 0; i < n; ++i) F[i] += lambda;
                double logdet = 0.0;
                if (nlp_chol_factor(p, sparse_mode, n, p->hess_sing_tol, &logdet, F, F) == 0) break;
                lambda = lambda != 0.0 ? kSparseRidgeGrowth * lambda : rho;
                p->iter_flag = 1;
                if (lambda >= kNlpRidgeCeiling) return failure(kNlpTermNoDecrease);
            }
            kind = 1;
        } else if (nr > 0 && form == Form::Diagonal) {
            double t = 0.0;
            for (int i = 0; i < nr; ++i) {
                F[i] = p->hessian[i] + lambda;
                t = i == 0 ? std::fabs(F[0]) : std::fmax(t, F[i]);
            }
            t *= p->hess_sing_tol;
            if (t < kNumMinNormal) t = kNlpTiny306;
            double low = kNumBig;
            for (int i = 0; i < nr; ++i)
                if (F[i] <= t) low = std::fmin(low, F[i]);
            if (low < kNumBig) {
                const double sigma = std::fmax(rho, rho - low);
                for (int i = 0; i < nr; ++i) F[i] = std::sqrt(F[i] + sigma);
                p->iter_flag = 1;
                lambda = std::fmax(rho, sigma + lambda);
            } else {
                for (int i = 0; i < nr; ++i) F[i] = std::sqrt(F[i]);
            }
            kind = 0;
        } else if (nr > 0) {
            const int len = nr * (nr + 1) / 2;
            load_hessian(len);
            if (lambda > 0.0)
                for (int i = 0; i < nr; ++i) F[num_packed_index(i, i)] += lambda;
            DeterminantInertia inertia{};
            nlp_bk_factor_tol(nr, p->hess_sing_tol, &inertia, F, p->pivot_order);
            kind = 2;
            if (inertia.negative != 0.0 || inertia.zero != 0.0) {
                p->iter_flag = 1;
                load_hessian(len);
                if (inertia.zero != 0.0) {
                    for (int i = 0; i < nr; ++i) F[num_packed_index(i, i)] += rho;
                    nlp_bk_factor_tol(nr, p->hess_sing_tol, &inertia, F, p->pivot_order);
                    lambda = std::fmax(rho, rho + lambda);
                } else {
                    // The Bunch-Kaufman factor overwrote F: the modified Cholesky factor
                    // starts again from H_r itself, which p->hessian holds after the
                    // evaluation.
                    double e = nlp_modified_cholesky(nr, p->pivot_order, kModCholTol, kModCholTol, F, nullptr, p->work);
                    lambda = std::fmax(rho, e + lambda);
                    kind = 1;
                }
            }
        }
        if (lambda > 0.0) p->iter_flag = 1;
        p->ridge = lambda;
        return Next::Direction;
    }

    Next direction() {
        if (newton && nr > 0 && form == Form::Sparse) {
            // The sparse modes solve over all n places (the mapped one in reduced
            // coordinates); the direction comes back unscaled and in the full space.
            nlp_qn_search_direction(p, 1, 1, sparse_mode, nr, s, r, F);
            return assess_direction();
        }
        nlp_copy(s, r, nr);
        if (newton && nr > 0) {
            if (scaled)
                for (int i = 0; i < nr; ++i) s[i] *= scale_of(i);
            if (form == Form::Diagonal) {
                for (int i = 0; i < nr; ++i) {
                    const double q = F[i] * F[i];
                    s[i] = std::fmax(1.0, std::fabs(s[i])) * kNlpTiny304 >= q ? 0.0 : s[i] / q;
                }
            } else if (kind == 2) {
                nlp_bk_solve_tol(nr, 1, 1, p->hess_sing_tol, F, s, p->pivot_order);
            } else {
                // L L' = P H P': gather into factor order, solve, scatter back.
                double *y = p->work;
                for (int i = 0; i < nr; ++i) y[i] = s[p->pivot_order[i]];
                nlp_chol_solve(p, kNlpFactorLlt, nr, F, y);
                for (int i = 0; i < nr; ++i) s[p->pivot_order[i]] = y[i];
            }
            if (scaled)
                for (int i = 0; i < nr; ++i) s[i] *= scale_of(i);
        }
        nlp_hescal_unscale(p, s);
        nlp_from_reduced(p, s, d);
        return assess_direction();
    }

    // Slope, norms, acceptance and the length cap of the direction in s and d.
    Next assess_direction() {
        w = nlp_reduced_dot(p, s, p->proj_gradient, d, p->gradient);
        p->dir_measure = -w;

        double gn, sn;
        if (p->has_linear) {
            gn = num_norm2(nr, 1, p->proj_gradient);
            sn = num_norm2(nr, 1, s);
        } else if (p->has_bounds) {
            double sum = 0.0;
            for (int k = 0; k < n - p->n_active_bounds; ++k) {
                const double g = p->gradient[p->free_index[k]];
                if (g * g > kNumBig - sum) {
                    sum = kNumBig;
                    break;
                }
                sum += g * g;
            }
            gn = std::sqrt(sum);
            sn = num_norm2(nr, 1, s);
        } else {
            gn = num_norm2(n, 1, p->gradient);
            sn = num_norm2(n, 1, d);
        }
        if (sn <= kNumMinNormal) {
            if (newton && gn > kNlpTiny304) return raise_ridge();
            return failure(kNlpTermNoDecrease);
        }
        if (w >= -kNumMinNormal) {
            if (newton) return raise_ridge();
            return failure(kNlpTermNoDecrease);
        }
        if (newton) drop_coupled_moves(sn);
        const double cap = std::fmax(1.0, num_norm2(n, 1, p->x));
        if (sn / kStepCap > cap) {
            const double c = sn / kStepCap;
            for (int i = 0; i < n; ++i) d[i] /= c;
            for (int i = 0; i < nr; ++i) s[i] /= c;
        }
        return Next::Step;
    }

    // Components of a Newton direction that carry next to nothing of its slope but move
    // their parameter many times its size are dropped. Such a move comes from the
    // coupling of the Hessian with a parameter whose curvature dwarfs the rest (a residual
    // variance far below its optimum: the Hessian is swamped by RSS / s2e, and a coupling
    // of a mean with it, a difference quotient's rounding, moves the mean to 1e9), and the
    // line search, which sees the objective fall by the variance's share, cannot judge it.
    // The mean's own gradient takes it where it belongs once the variance has grown.
    void drop_coupled_moves(double &sn) {
        if (p->has_linear || p->hescal != 0 || form == Form::Sparse) return;
        const double *g = p->gradient;
        // Reduced place k is parameter i of the full space (the free ones, with bounds).
        auto coupled = [&](int i) {
            return d[i] != 0.0 && std::fabs(d[i]) > kCoupledMove * std::fmax(1.0, std::fabs(p->x[i])) &&
                   std::fabs(g[i] * d[i]) <= kCoupledShare * std::fabs(w);
        };
        double wd = w;
        bool dropped = false;
        for (int k = 0; k < nr; ++k) {
            const int i = p->has_bounds ? p->free_index[k] : k;
            if (!coupled(i)) continue;
            wd -= g[i] * d[i];
            dropped = true;
        }
        // What is left must still lead downhill.
        if (!dropped || !(wd < -kNumMinNormal)) return;
        for (int k = 0; k < nr; ++k) {
            const int i = p->has_bounds ? p->free_index[k] : k;
            if (!coupled(i)) continue;
            d[i] = 0.0;
            s[k] = 0.0;
        }
        w = wd;
        p->dir_measure = -w;
        sn = p->has_bounds ? num_norm2(nr, 1, s) : num_norm2(n, 1, d);
    }

    Next step() {
        p->max_feasible_step = kNumBig;
        if (nlp_constrained(p)) {
            int blocking = -1;
            nlp_max_feasible_step(p, 1, 0, p->x0, d, &blocking, nullptr);
            if (blocking < 0) p->max_feasible_step = kNumBig;
            if (p->max_feasible_step <= kBlockedSoon && newton) {
                int c = nlp_correct_search_direction(p);
                // The correction keeps its best direction in x; x0 is the evaluated point.
                nlp_copy(p->x, p->x0, n);
                if (c != 1 && p->max_feasible_step <= kNlpTiny306) {
                    nlp_back_to_x0(p);
                    newton = false;
                    return Next::Restart;
                }
                w = nlp_reduced_dot(p, s, p->proj_gradient, d, p->gradient);
            }
            if (p->max_feasible_step <= kNumMinNormal) return failure(kNlpTermNoDecrease);
        }
        nlp_copy(p->step_vec, p->gradient, n);
        int ls;
        if (p->fd_code != 0 && w > kFlatSlope) ++flat_slopes;
        if (flat_slopes > kFlatSlopeRun) {
            flat_slopes = 0;
            ls = nlp_line_search_8(p);
        } else {
            ls = p->line_search_fn(p);
        }
        p->f_decrease = p->prev_f - p->f;
        if (ls != 0 || p->step <= kNumMinNormal) {
            if (nlp_limits_spent(p)) {
                code = nlp_limits_exit(p);
                return code == kNlpTermRestart ? Next::Restart : Next::Done;
            }
            nlp_back_to_x0(p);
            if (p->iter_since_restart >= 1) return Next::Restart;
            return failure(kNlpTermNoDecrease);
        }
        p->radius = (p->f_decrease < kNumEpsHalf || p->dir_measure <= kNumMinNormal) ? 1.0
                                                                                       : p->f_decrease / p->dir_measure;
        if (p->step == 1.0 && p->radius >= kRatioLonger &&
            p->f_decrease > kLongerDecrease * std::fmax(std::fabs(p->f), 1.0)) {
            double m = nlp_newton_longer_step(p, p->x0, p->step_vec, d, 1.0);
            if (m == 1.0 && may_push_variance()) m = nlp_push_variance(p, p->x0, p->step_vec, d, 1.0);
            if (m == 0.0) {
                nlp_back_to_x0(p, p->step_vec);
                return failure(kNlpTermFinalValues);
            }
            p->step = m;
            p->f_decrease = p->prev_f - p->f;
        }
        if (nlp_constrained(p) && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
            if (nlp_find_feasible_start(p, -1) < 0) return failure(kNlpTermNoProgress);
            if (p->iter_since_restart > 0) return Next::Restart;
            return failure(kNlpTermNoDecrease);
        }
        return Next::Accept;
    }

    Next accept() {
        if (!newton) {
            lambda = 0.0;
            newton = true;
        }
        p->iteration += 1.0;
        p->iter_since_restart += 1;
        if (nlp_newrap_evaluate(p, 0, newton) != 0) {
            nlp_back_to_x0(p);
            if (p->iter_since_restart > 1) return Next::Restart;
            return failure(kNlpTermNoDecrease);
        }
        nr = nlp_reduced_dim(p);
        code = p->iteration_hook(p, kNlpEventIteration);
        if (code == kNlpTermRestart) return Next::Restart;
        if (code != 0) return Next::Done;
        if (p->ws_changes != 0) {
            lambda = 0.0;
        } else {
            const double q = p->radius;
            if (q < kRatioPoor) {
                lambda = lambda != 0.0 ? 2.0 * lambda : rho;
                if (q < kRatioVeryPoor) lambda *= 2.0;
                if (lambda >= kNlpRidgeCeiling) {
                    code = kNlpTermNoDecrease;
                    return Next::Done;
                }
            } else if (q > kRatioFair && lambda > 0.0) {
                double mu = 0.5 * lambda;
                if (q > kRatioGood) mu *= 0.5;
                if (q > kRatioVeryGood) mu *= 0.2;
                if (mu < std::fmin(rho, 1e-5 * hd)) {
                    lambda = 0.0;
                    rho *= kRidgeUnitDrop;
                } else {
                    lambda = mu;
                }
            }
        }
        return Next::Iterate;
    }
};

}  // namespace

int nlp_newrap(NlpProblem *p) {
    VT_ASSERT(p->packed_len == num_packed_index(p->n, 0));
    VT_ASSERT(p->hessian2 != nullptr && p->line_search_fn != nullptr);
    VT_ASSERT(p->hess_storage >= kNlpHessPacked && p->hess_storage <= kNlpHessDiagonal);
    VT_ASSERT(p->hess_storage != kNlpHessSparse ||
              (p->sparse_index && p->sparse_factor_index && p->sparse_perm &&
               (!p->has_bounds || (p->sparse_map && p->sparse_perm_map))));
    VT_ASSERT(p->conset_mode >= kNlpConsetNone && p->conset_mode <= kNlpConsetRange);
    Newrap run(p);
    return run.run();
}
