// CONGRA, nonlinear conjugate gradients: line searches along directions built from the
// gradient and the previous direction (Powell-Beale three-term recurrence with restart
// pairs, Fletcher-Reeves, Polak-Ribiere or conjugate descent), restarted with steepest
// descent whenever the recurrence stops giving good descent directions. It needs no
// Hessian and stores no matrix.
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

// Runs the search as a small state machine: a cycle evaluates the starting point and takes
// steepest descent, an iteration does one line search along the current direction, an update
// builds the next direction from the new gradient, and the end tests accept that direction or send
// control back to a new cycle. The states share the problem's arrays: x0 and step_vec hold the
// previous point and its gradient, which the step measures and the update formulas both need. The
// iteration hook is asked after the start and after accepted iterations, and its code ends the
// run, restarts the cycle or lets it go on. A failed search right after a fresh cycle ends the
// run, while one along a later direction only costs a new cycle.
enum CgUpdate { kCgPowellBeale = 1, kCgFletcherReeves = 2, kCgPolakRibiere = 3, kCgConjugateDescent = 4 };

constexpr double kNoPeriodicRestart = 2147483647.0;
// RESTART not given: 10n below 8 parameters, else 80.
constexpr int kRestartPerParameter = 10;
// The two defaults meet at this order: 7 parameters give 70 iterations, and 8 give 80, which is
// what 10n would give too.
constexpr int kRestartSmallOrder = 8;
constexpr double kRestartLarge = 80.0;
constexpr double kLsPrecision = 0.1;
// INSTEP keeps its value for the first five iterations.
constexpr double kInstepIterations = 5.0;
// The descent bound of the Powell-Beale directions: 1 - sqrt(2^-53).
constexpr double kDescentBound = 0.9999999894632878;
// Successive gradients further from orthogonal than this start a new pair.
constexpr double kOrthogonality = 0.2;
// Denominators of the two-term formulas below these are no denominators.
constexpr double kFrFloor = 1.491668147e-150;
// A flat slope after more than this many steps of one cycle starts a new cycle.
constexpr int kFlatRunLength = 20;

// The space the update formulas work in: the reduced coordinates (linear constraints),
// the free variables (bounds only, through idx) or all n.
struct Space {
    // With idx set, the arrays keep their full length n and must be read through at(); without it
    // they are dense over len entries.
    int len = 0;
    const int *idx = nullptr;
    double *d = nullptr;
    const double *g = nullptr;
    const double *g0 = nullptr;
    int at(int k) const { return idx ? idx[k] : k; }
};

}  // namespace

// Returns 0 when objective, gradient and working set agree at the start, otherwise a termination
// code. A 1 from nlp_start_working_set asks for another pass, so objective and gradient are
// evaluated again before the working set is tried once more.
int nlp_congra_start_eval(NlpProblem *p) {
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return kNlpTermStartValues;
    for (int searches = 0;; ++searches) {
        // Without a previous step there is no real decrease, so a twentieth of the objective
        // stands in: f = 40 gives 2.
        if (p->least_squares && nlp_is_missing_or_inf(p->f_decrease)) p->f_decrease = std::fabs(p->f / 20.0);
        if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) return kNlpTermStartDerivs;
        const int ws = nlp_start_working_set(p, 1, searches);
        if (ws == 0) break;
        if (ws != 1) return ws;
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return kNlpTermStartValues;
    }
    // With each parameter at a bound nothing can move and the projected gradient counts as zero.
    // Otherwise the scaled measure starts at kNumBig, as it needs two gradients and only one
    // exists yet.
    if (p->n_active_bounds == p->n) {
        p->max_proj_grad = 0.0;
    } else {
        nlp_projected_gradient(p, 0, nullptr);
        p->scaled_grad_measure = kNumBig;
    }
    return 0;
}

// Must run while x0 and step_vec still hold the previous point and its full-length gradient. The
// working set is settled first, since the projected gradient depends on it.
int nlp_congra_step_measures(NlpProblem *p) {
    const int n = p->n;
    if (nlp_constrained(p)) {
        nlp_add_new_actives(p, 0, 0, nullptr, nullptr, nullptr);
        if (p->n_active + p->n_active_bounds > 0) nlp_release_constraint(p, 0, 0, nullptr, nullptr, nullptr);
    }
    if (p->n_active_bounds == n) {
        p->max_proj_grad = 0.0;
        return 0;
    }
    nlp_projected_gradient(p, 0, nullptr);
    double sx = 0.0, sg = 0.0;
    for (int i = 0; i < n; ++i) {
        const double dx = p->x[i] - p->x0[i], dg = p->gradient[i] - p->step_vec[i];
        sx += dx * dx;
        sg += dg * dg;
    }
    // The measure is |g|^2 |dx| / (|dg| c), where c is |g0| / |g| capped at 1. With |g| = 2, |g0|
    // = 1, |dx| = 0.5 and |dg| = 1, c is 0.5 and the measure 2 / 0.5 = 4. An unchanged gradient
    // makes the denominator zero and yields kNumBig instead of a division.
    const double a = num_norm2(n, 1, p->gradient), b = num_norm2(n, 1, p->step_vec);
    const double c = b >= a ? 1.0 : (a > kNlpTiny307 ? b / a : 0.0);
    const double den = std::sqrt(sg) * c, num = a * a * std::sqrt(sx);
    p->scaled_grad_measure = (den <= kNlpTiny307 || den <= kNlpTiny307 * num) ? kNumBig : num / den;
    return 0;
}

namespace {

// Works in place on the problem it is given and owns no memory. tech_work must hold at least 3n
// doubles: the reduced direction, then the two halves of the restart pair.
class Congra {
public:
    explicit Congra(NlpProblem *problem)
        : p(problem), n(problem->n), rule(problem->update == 0 ? kCgPowellBeale : problem->update),
          linear(problem->has_linear != 0), rdir(problem->tech_work),
          dt(problem->tech_work + problem->n), yt(problem->tech_work + 2 * problem->n) {}

    int run() {
        // Overrides a RESTART that was given: this rule decides on its restarts in powell_beale(),
        // from the gradients.
        if (rule == kCgPowellBeale) p->restart = kNoPeriodicRestart;
        if (p->restart == 0.0) p->restart = n < kRestartSmallOrder ? kRestartPerParameter * n : kRestartLarge;
        if (nlp_is_missing_or_inf(p->ls_precision)) p->ls_precision = kLsPrecision;
        p->restarts = 0;
        p->line_searches = 0;
        p->updates = 0;
        p->grad_calls = 0;
        p->func_calls = 0;
        p->iteration = 0.0;
        // The same memory as rdir, so whatever is written to the reduced direction is seen through
        // this pointer as well.
        p->ls_reduced_dir = p->tech_work;
        nlp_copy(p->x0, p->x, n);
        Next next = Next::Cycle;
        for (;;) {
            switch (next) {
            case Next::Cycle: next = cycle(); break;
            case Next::Iterate: next = iterate(); break;
            case Next::Update: next = update(); break;
            case Next::EndTests: next = end_tests(); break;
            case Next::Done: return code;
            }
        }
    }

private:
    // Each handler returns the state to run next. Done makes run() return code, so code has to be
    // set before Done is returned.
    enum class Next { Cycle, Iterate, Update, EndTests, Done };

    NlpProblem *p;
    const int n;
    const int rule;             // the update rule (no update code: Powell-Beale)
    const bool linear;
    double *const rdir;         // the reduced direction
    double *const dt, *const yt;  // restart pair of the Powell-Beale recurrence
    // Keeps the start event to one per run, though cycle() may be entered many times.
    bool start_sent = false;
    // True once a direction of this cycle has passed end_tests(). It decides whether a failure is
    // worth a new cycle: straight after steepest descent another cycle would only repeat the same
    // failure.
    bool continued = false;
    // The product of the pair's step direction and gradient change, dt'yt, which divides in gamma.
    double pair_denominator = 1.0;
    // Gradient times direction; negative for a descent direction.
    double slope = 0.0;
    int code = 0;

    int reduced() const { return n - p->n_active_bounds - p->n_active; }
    int n_free() const { return n - p->n_active_bounds; }

    // Under linear constraints step_vec is the reduced previous gradient only after update() has
    // converted it, so this is to be called after that conversion.
    Space space() {
        Space s;
        if (linear) {
            s.len = reduced();
            s.d = rdir;
            s.g = p->proj_gradient;
            s.g0 = p->step_vec;
        } else {
            s.len = p->has_bounds ? n_free() : n;
            s.idx = p->has_bounds ? p->free_index : nullptr;
            s.d = p->direction;
            s.g = p->gradient;
            s.g0 = p->step_vec;
        }
        return s;
    }

    // Report path: the point evaluated once more after iterations, then the hook.
    Next report(int e) {
        // Nothing is evaluated again before the first iteration, so a failure at the start keeps
        // its own code. Later, a failed evaluation here replaces the reason that was passed in.
        if (p->iteration != 0.0) {
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) e = kNlpTermFinalValues;
            else if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) e = kNlpTermFinalDerivs;
        }
        if (e >= 0) e = kNlpEventIteration;
        code = p->iteration_hook(p, e);
        return code == kNlpTermRestart ? Next::Cycle : Next::Done;
    }

    // Sets direction, slope and dir_measure together. For an unconstrained gradient (3, 4) the
    // slope is -25 and dir_measure 25. With bounds, the free components are packed into rdir and
    // then expanded to length n.
    void steepest_descent() {
        const int m = reduced();
        if (linear) {
            for (int k = 0; k < m; ++k) rdir[k] = -p->proj_gradient[k];
            nlp_from_reduced(p, rdir, p->direction);
            slope = nlp_safe_dot(m, rdir, p->proj_gradient);
        } else if (p->has_bounds) {
            const int nf = n_free();
            for (int k = 0; k < nf; ++k) rdir[k] = -p->gradient[p->free_index[k]];
            nlp_from_reduced(p, rdir, p->direction);
            slope = nlp_safe_dot(n, p->direction, p->gradient);
        } else {
            for (int i = 0; i < n; ++i) p->direction[i] = -p->gradient[i];
            slope = nlp_safe_dot(n, p->direction, p->gradient);
        }
        p->dir_measure = -slope;
    }

    Next cycle() {
        p->step = p->instep;
        p->iter_since_restart = 0;
        // The first cycle is the start of the run and does not count as a restart.
        if (p->iteration != 0.0) p->restarts += 1;
        p->ws_changes = 0;
        continued = false;
        int r = nlp_congra_start_eval(p);
        if (r != 0) return report(r);
        if (reduced() > 0) steepest_descent();
        if (!start_sent) {
            start_sent = true;
            code = p->iteration_hook(p, kNlpEventStart);
            if (code == kNlpTermRestart) return Next::Cycle;
            if (code != 0) return Next::Done;
        }
        return Next::Iterate;
    }

    Next iterate() {
        nlp_start_iteration(p);
        // A constraint blocks the direction at once, so a search along it would be wasted. A fresh
        // cycle goes on to the search instead, which keeps this from looping.
        if (nlp_constrained(p) && p->max_feasible_step <= kNlpTiny306 && continued) return Next::Cycle;
        int ls = p->line_search_fn(p);
        p->f_decrease = p->prev_f - p->f;
        // A search that hands back a point no lower than x0 made no progress, like one that
        // failed: counted as an iteration, its zero decrease met FCONV and ended the fit
        // "converged" where the search had only stalled (a variance at its floor in small
        // units, the optimum 10 to 20 away in -2LL).
        if (ls != 0 || p->step <= kNumMinNormal || !(p->f_decrease > 0.0)) {
            // Spent limits are asked about first, so that a search cut short by them is not
            // reported as one without decrease.
            if (nlp_limits_spent(p)) {
                code = nlp_limits_exit(p);
                return code == kNlpTermRestart ? Next::Cycle : Next::Done;
            }
            // Both ways out need the old point: a new cycle evaluates there, and the report does
            // too.
            nlp_back_to_x0(p);
            if (continued) return Next::Cycle;
            return report(kNlpTermNoDecrease);
        }
        p->ws_changes = 0;
        if (nlp_constrained(p) && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
            if (nlp_find_feasible_start(p, -1) < 0) {
                restore_evaluated_start();
                return report(kNlpTermNoProgress);
            }
            if (continued) return Next::Cycle;
            // The moved point was never evaluated: report from the last evaluated one.
            restore_evaluated_start();
            return report(kNlpTermNoDecrease);
        }
        p->iter_since_restart += 1;
        p->iteration += 1.0;
        nlp_congra_step_measures(p);
        if (p->eval_failed != 0.0) {
            // A derivative evaluation of the line search failed: this is no iteration.
            return report(kNlpTermFinalDerivs);
        }
        code = p->iteration_hook(p, kNlpEventIteration);
        if (code == kNlpTermRestart) return Next::Cycle;
        if (code != 0) return Next::Done;
        // A direction built in another working set does not fit the present one, so a change
        // counts like a full period. The new direction needs no update and goes straight to the
        // end tests. Powell-Beale handles its own changes in powell_beale().
        if (rule != kCgPowellBeale && (p->iter_since_restart >= p->restart || p->ws_changes != 0)) {
            p->restarts += 1;
            p->iter_since_restart = 0;
            steepest_descent();
            return Next::EndTests;
        }
        return Next::Update;
    }
    // At this stage step_vec is still the full gradient at x0; update() is what overwrites it with
    // the reduced form.
    void restore_evaluated_start() { nlp_back_to_x0(p, p->step_vec); }

    Next update() {
        if (linear) {
            // Both vectors go through the scratch array into the current reduced space, to match
            // proj_gradient in the products that follow.
            nlp_copy(p->work, p->direction, n);
            nlp_to_reduced(p, p->work, rdir);
            nlp_copy(p->work, p->step_vec, n);
            nlp_to_reduced(p, p->work, p->step_vec);
        } else if (p->has_bounds) {
            // A bound reached in this step leaves old entries behind, which would otherwise enter
            // the slope and the direction.
            for (int i = 0; i < n; ++i)
                if (p->status[i] != kNlpBoundFree) {
                    p->direction[i] = 0.0;
                    p->step_vec[i] = 0.0;
                }
        }
        p->updates += 1;
        bool ok = rule == kCgPowellBeale ? powell_beale() : two_term();
        // Only the two-term rules can fail, on a vanishing denominator or an empty space.
        if (!ok) return Next::Cycle;
        const int m = reduced();
        if (linear) {
            slope = nlp_safe_dot(m, rdir, p->proj_gradient);
            nlp_from_reduced(p, rdir, p->direction);
        } else {
            slope = nlp_safe_dot(n, p->direction, p->gradient);
            if (p->has_bounds)
                for (int k = 0; k < n_free(); ++k) rdir[k] = p->direction[p->free_index[k]];
        }
        return Next::EndTests;
    }

    Next end_tests() {
        p->dir_measure = -slope;
        // Not a descent direction beyond rounding, so a line search could gain nothing from it.
        if (slope > -kNumMinNormal) return Next::Cycle;
        // The flatness test is stricter where the last decrease was small. With prev_f = 1000 and
        // a decrease of 0.0005, t is 1e-4; a largest projected gradient of 2 then makes a slope of
        // -3e-4 flat, as 4e-4 >= 3e-4. It counts only once the cycle or pair is more than
        // kFlatRunLength iterations old.
        const double t = 1e-6 * p->prev_f >= p->f_decrease ? 1e-4 : 1e-8;
        if (t * p->max_proj_grad * p->max_proj_grad >= -slope && p->iter_since_restart > kFlatRunLength)
            return Next::Cycle;
        if (num_norm2(n, 1, p->direction) == 0.0) return Next::Cycle;
        // Later cycles take their first step length from this, so they begin at 1.
        if (p->iteration >= kInstepIterations) p->instep = 1.0;
        continued = true;
        return Next::Iterate;
    }

    // Fletcher-Reeves, Polak-Ribiere, conjugate descent: d := beta d - g.
    bool two_term() {
        Space s = space();
        if (s.len < 1) return false;
        if (s.idx && p->n_active_bounds > 0) {
            // The free entries are saved before the whole direction is cleared, then put back,
            // which leaves zeros at the parameters held by bounds.
            double *keep = p->work;
            for (int k = 0; k < s.len; ++k) keep[k] = s.d[s.at(k)];
            std::memset(s.d, 0, sizeof(double) * static_cast<size_t>(n));
            for (int k = 0; k < s.len; ++k) s.d[s.at(k)] = keep[k];
        }
        double gg = 0.0, g0g0 = 0.0, gg0 = 0.0, dg0 = 0.0;
        for (int k = 0; k < s.len; ++k) {
            const int i = s.at(k);
            gg += s.g[i] * s.g[i];
            g0g0 += s.g0[i] * s.g0[i];
            gg0 += s.g[i] * s.g0[i];
            dg0 += s.d[i] * s.g0[i];
        }
        // Take g = (1, 2), g0 = (3, 0) and d = (-3, 0), a step of steepest descent.
        // Fletcher-Reeves gives 5/9, Polak-Ribiere (5 - 3)/9 = 2/9, and conjugate descent -5/-9 =
        // 5/9, equal to the first because d = -g0.
        double beta;
        if (rule == kCgFletcherReeves) {
            if (g0g0 <= kFrFloor) return false;
            beta = gg / g0g0;
        } else if (rule == kCgPolakRibiere) {
            if (g0g0 <= kNlpTiny304) return false;
            beta = (gg - gg0) / g0g0;
        } else {
            if (std::fabs(dg0) <= kFrFloor) return false;
            beta = -gg / dg0;
        }
        for (int k = 0; k < s.len; ++k) {
            const int i = s.at(k);
            s.d[i] = beta * s.d[i] - s.g[i];
        }
        return true;
    }

    // Powell-Beale three-term recurrence with restart pairs; never fails.
    bool powell_beale() {
        Space s = space();
        int k;
        // k = 0 means that no pair belongs to this cycle and working set, so the old dt and yt
        // must not be used; restart_step() makes a new pair below.
        if (p->ws_changes != 0 || !continued) {
            k = 0;
            p->iter_since_restart = 0;
        } else {
            k = p->iter_since_restart;
        }
        double gg = 0.0, g0g0 = 0.0, gg0 = 0.0, gd = 0.0, g0d = 0.0;
        for (int j = 0; j < s.len; ++j) {
            const int i = s.at(j);
            gg += s.g[i] * s.g[i];
            g0g0 += s.g0[i] * s.g0[i];
            gg0 += s.g[i] * s.g0[i];
            gd += s.g[i] * s.d[i];
            g0d += s.g0[i] * s.d[i];
        }
        // gy and dy are the products of g and d with the gradient change g - g0. The direction
        // beta d - g has slope beta gd - gg, so beta gd >= c means that it no longer descends.
        const double gy = gg - gg0, dy = gd - g0d, c = kDescentBound * gg;
        // The test is relative to gy, which bounds the size of beta_hs; the Polak-Ribiere value
        // takes over where it fails.
        const bool hs_usable = std::fabs(dy) > kNumEpsHalf * std::fabs(gy);
        const double beta_hs = hs_usable ? gy / dy : 0.0;
        const double beta_pr = g0g0 > kNlpTiny304 * std::fabs(gy) ? gy / g0g0 : 0.0;
        const int m = s.len;
        double beta;
        // A pair is given up after more than m steps, or when successive gradients overlap too
        // much: gg = 10 and gg0 = 3 restart, since 3 >= 2. The overlap test waits for the second
        // step after a restart.
        if (k > m || (k >= 2 && std::fabs(gg0) >= kOrthogonality * gg)) {
            p->iter_since_restart = 0;
            beta = hs_usable ? beta_hs : beta_pr;
            return restart_step(s, beta, gd, c, gg, dy);
        }
        if (!hs_usable) {
            p->iter_since_restart = 0;
            return restart_step(s, beta_pr, gd, c, gg, dy);
        }
        beta = beta_hs;
        if (k == 0) return restart_step(s, beta, gd, c, gg, dy);
        // Tells whether the plain two-term direction would fail to descend; in that case a restart
        // falls back on beta_pr.
        const bool two_fail = beta * gd >= c;
        auto restart_with = [&]() {
            p->iter_since_restart = 0;
            return restart_step(s, two_fail ? beta_pr : beta, gd, c, gg, dy);
        };
        if (std::fabs(pair_denominator) <= kNlpTiny304) return restart_with();
        double gyt = 0.0, gdt = 0.0;
        for (int j = 0; j < m; ++j) {
            const int i = s.at(j);
            gyt += s.g[i] * yt[i];
            gdt += s.g[i] * dt[i];
        }
        // The third term removes from the new direction what would spoil its conjugacy to the
        // pair's step direction dt.
        const double gamma = gyt / pair_denominator;
        const double sum = beta * gd + gamma * gdt;
        if (sum >= c) return restart_with();
        // The slope of the three-term direction before it is built, so it can still be rejected
        // with s.d untouched.
        const double sl = sum - gg;
        // With gg = 100, a slope of -100 is kept, while -50 lies outside -120 to -80 and restarts
        // when the two-term direction fails as well. As two_fail is the very test restart_step()
        // begins with, these two restarts end in steepest descent.
        if (sl > -0.1 * gg) {
            if (sl < -0.01 && two_fail) {
                p->iter_since_restart = 0;
                return restart_step(s, beta, gd, c, gg, dy);
            }
        } else if (k >= 2 && two_fail && (sl < -1.2 * gg || sl > -0.8 * gg)) {
            p->iter_since_restart = 0;
            return restart_step(s, beta, gd, c, gg, dy);
        }
        for (int j = 0; j < m; ++j) {
            const int i = s.at(j);
            s.d[i] = beta * s.d[i] - s.g[i] + gamma * dt[i];
        }
        return true;
    }

    // A new restart pair from the step just taken and a two-term (or steepest-descent)
    // direction.
    bool restart_step(const Space &s, double beta, double gd, double c, double gg, double dy) {
        // A beta of zero turns the new direction into -g.
        if (beta * gd >= c) beta = 0.0;
        p->restarts += 1;
        pair_denominator = dy;
        // gg - beta gd is the descent the two-term direction offers; where it is no more than
        // FCONV, steepest descent is taken.
        if (p->fconv >= gg - beta * gd) beta = 0.0;
        // Entries held by bounds are not written below, and stale ones would be read if such a
        // parameter became free later.
        if (s.idx && p->n_active_bounds > 0) {
            std::memset(dt, 0, sizeof(double) * static_cast<size_t>(n));
            std::memset(yt, 0, sizeof(double) * static_cast<size_t>(n));
        }
        for (int j = 0; j < s.len; ++j) {
            const int i = s.at(j);
            // The pair has to take the old direction before it is overwritten two lines on.
            dt[i] = s.d[i];
            yt[i] = s.g[i] - s.g0[i];
            s.d[i] = beta * s.d[i] - s.g[i];
        }
        return true;
    }
};

}  // namespace

// Needs a line search already chosen; an update of 0 selects Powell-Beale. Returns the code with
// which the iteration hook or the limits ended the run.
int nlp_congra(NlpProblem *p) {
    VT_ASSERT(p->line_search_fn != nullptr);
    VT_ASSERT(p->update >= 0 && p->update <= 4);
    VT_ASSERT(p->conset_mode >= kNlpConsetNone && p->conset_mode <= kNlpConsetRange);
    Congra run(p);
    return run.run();
}
