// Bracketing secant root search on the log-odds scale: expand a bracket from the
// start point by the caller's multipliers, then interpolate (linearly in x or in
// log x), optionally checking each point against the bracket midpoint.
#include "numeric/root_search.h"

#include <cmath>

#include "numeric/fp.h"
#include "numeric/special.h"

namespace {

// Log odds of the monitored value V on the search's scale (see RootSearch.scale).
double log_odds(int scale, double v) {
    if (scale == kRootOnProbability) {
        // Clamping keeps both logarithms finite: 0 is read as kNumEpsHalf and 1 as 0.999999999.
        double u = v < kNumEpsHalf ? kNumEpsHalf : (v > 0.999999999 ? 0.999999999 : v);
        return std::log(u / (1.0 - u));
    }
    if (v > -kNumEps)
        v = -kNumEps;
    // Both branches return log(p / (1 - p)). For v = log 0.1 the first gives about -2.197; the
    // other, where v is the log of the upper tail 1 - p, gives about +2.197.
    if (scale == kRootOnLogP)
        return v - std::log(-num_expm1(v));
    return std::log(-num_expm1(v)) - v;
}

// Evaluates at x; returns 1 on a callback failure or a NaN value, else 0 with the log odds.
int eval_at(RootSearch *s, double x, double *odds) {
    // The callback gets its point through trial_x and returns its result through *s->value,
    // overwriting what was there.
    s->trial_x = x;
    if (s->evaluate(s) != 0)
        return 1;
    double v = *s->value;
    if (v != v)
        return 1;
    *odds = log_odds(s->scale, v);
    return 0;
}

bool close_enough(const RootSearch *s, double odds) {
    double t = s->log_odds_target;
    // On the probability scale the allowance is purely relative, so for a target of 0.5, whose log
    // odds are 0, only an exact hit passes this test.
    double allow = s->scale == kRootOnProbability ? s->tolerance * std::fabs(t) : s->tolerance * std::fmax(1.0, std::fabs(t));
    return std::fabs(odds - t) <= allow;
}

int finish(RootSearch *s, int status) {
    s->status = status;
    s->converged = status == 0;
    return status == 0 ? 0 : 1;
}

// Interpolated point between the bracket ends.
double interpolate(const RootSearch *s) {
    // The bracket keeps lower_odds below and upper_odds above the target, so the fraction lies
    // between 0 and 1. In log mode, ends 1 and 100 with fraction 0.5 give 10, and one step may not
    // exceed exp(5) times lower_x.
    double frac = (s->log_odds_target - s->lower_odds) / (s->upper_odds - s->lower_odds);
    if (s->step_mode == kRootStepLinear)
        return s->lower_x + frac * (s->upper_x - s->lower_x);
    return s->lower_x * num_exp(std::fmin(5.0, std::log(s->upper_x / s->lower_x) * frac));
}

double midpoint(const RootSearch *s) {
    if (s->step_mode == kRootStepLinear)
        return 0.5 * (s->lower_x + s->upper_x);
    return std::sqrt(s->lower_x * s->upper_x);
}

}  // namespace

int num_root_search(RootSearch *s) {
    s->converged = 0;
    if (!s->value || !s->evaluate ||
        (s->scale != kRootOnProbability && s->scale != kRootOnLogP && s->scale != kRootOnLogQ))
        return finish(s, 1);
    // The target is read here because the first evaluation overwrites *s->value.
    s->target = *s->value;
    if (num_is_missing(s->target) || s->target != s->target)
        return finish(s, kRootSearchInvalidStart);
    s->log_odds_target = log_odds(s->scale, s->target);
    if (!(s->tolerance >= kNumSqrtEpsHalf))
        s->tolerance = kNumSqrtEpsHalf;
    // start runs after the target is known and before the bracket or start_x is read, so it can
    // still set them.
    if (s->start && s->start(s) != 0)
        return finish(s, 1);
    const double T = s->log_odds_target;
    double odds;
    if (s->bracket_given) {
        double lo, hi;
        if (eval_at(s, s->lower_x, &lo) || eval_at(s, s->upper_x, &hi))
            return finish(s, 1);
        s->lower_odds = lo;
        s->upper_odds = hi;
        if (close_enough(s, lo)) {
            // The upper end was evaluated last, so trial_x has to be put back to the lower one.
            s->trial_x = s->lower_x;
            return finish(s, 0);
        }
        if (close_enough(s, hi))
            return finish(s, 0);
        if (!(lo < T && T < hi))
            return finish(s, 1);
    } else {
        if (s->step_mode == kRootStepLinear) {
            if (eval_at(s, 0.0, &odds))
                return finish(s, 1);
            if (close_enough(s, odds))
                return finish(s, 0);
            // The search takes the odds to rise with x, so comparing the value at 0 with the
            // target picks the sign of start_x.
            s->start_x = T < odds ? -std::fabs(s->start_x) : std::fabs(s->start_x);
        }
        if (!(s->start_x >= s->min_x))
            return finish(s, kRootSearchInvalidStart);
        double x = s->start_x;
        if (eval_at(s, x, &odds))
            return finish(s, 1);
        if (close_enough(s, odds))
            return finish(s, 0);
        bool below = odds < T;  // x must grow to reach the target
        double prev_x = x, prev_odds = odds;
        for (int k = 0;; k++) {
            if (k >= 70)
                return finish(s, 1);
            // Growing a positive x or shrinking a negative one multiplies by the up
            // factor; the other direction by the down factor.
            bool grow = below == (x > 0.0);
            double nx = x * (grow ? s->up_factor : s->down_factor);
            // An unchanged x, as from a factor of 1, could never cross the target.
            if (nx == x)
                return finish(s, 1);
            x = nx;
            if (eval_at(s, x, &odds))
                return finish(s, 1);
            if (close_enough(s, odds))
                return finish(s, 0);
            if ((odds < T) != below)
                break;
            prev_x = x;
            prev_odds = odds;
        }
        if (below) {
            s->lower_x = prev_x, s->lower_odds = prev_odds;
            s->upper_x = x, s->upper_odds = odds;
        } else {
            s->lower_x = x, s->lower_odds = odds;
            s->upper_x = prev_x, s->upper_odds = prev_odds;
        }
    }
    double last = s->trial_x;
    for (int step = 0; step < 70; step++) {
        double x = interpolate(s);
        if (eval_at(s, x, &odds))
            return finish(s, 1);
        if (s->bisect_guard) {
            double m = midpoint(s), modds;
            if (eval_at(s, m, &modds))
                return finish(s, 1);
            // The closer of the two points goes on. The midpoint was evaluated last, so trial_x
            // needs resetting only when the interpolated point is kept.
            if (std::fabs(modds - T) < std::fabs(odds - T)) {
                x = m;
                odds = modds;
            } else {
                s->trial_x = x;
            }
        }
        if (close_enough(s, odds) || std::fabs(x - last) <= s->x_tolerance * std::fabs(x)) {
            s->trial_x = x;
            return finish(s, 0);
        }
        // Replacing the end on the same side keeps the target bracketed.
        if (odds < T)
            s->lower_x = x, s->lower_odds = odds;
        else
            s->upper_x = x, s->upper_odds = odds;
        last = x;
    }
    return finish(s, 1);
}

// log_q serves as both the target and the result slot of evaluate, and holds log q again at the
// end on success and failure alike; *x is written only on success. start_x, the factors and the
// bracket are not set here, so they come from start or the struct's defaults.
int num_root_search_log_q(void *owner, double q, double *log_q, RootSearchFn start, RootSearchFn evaluate,
                          double *x) {
    double target = std::log(q);
    RootSearch s{};
    s.scale = kRootOnLogQ;
    s.step_mode = kRootStepLog;
    s.tolerance = kNumSqrtEpsHalf;
    s.x_tolerance = 1e-13;
    s.value = log_q;
    *log_q = target;
    s.owner = owner;
    s.start = start;
    s.evaluate = evaluate;
    int rc = num_root_search(&s);
    if (rc == 0)
        *x = s.trial_x;
    *log_q = target;
    return rc;
}
