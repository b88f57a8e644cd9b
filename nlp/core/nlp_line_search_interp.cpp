// Line searches 1 to 5, which evaluate the gradient at their trials and interpolate
// with slopes: the bracketing searches 2 (the default) and 3, the one-sided search 1,
// the extrapolating searches 4 and 5, and the step-shrinking recovery they share.
#include "nlp/core/nlp_line_search_internal.h"

namespace {

// Looks for a step along p->direction that lowers the objective, using slopes at the trials to
// place the next one. Methods 1 to 3 set up a Bracket with begin(), methods 4 and 5 fill its
// fields themselves, and all five leave through its fail() or recover() when no step is found.
// Trial values live in the one record p, so a point other than the last trial must be evaluated
// again before it is returned. recover() hands over to nlp_step_shrink, which works on objective
// values first and turns to gradients along a flat objective.
constexpr double kUnderflowRatio = kNlpSqrtTiny;
// Serves twice in nlp_step_shrink: as the relative move below which a coordinate counts as
// unmoved, and as the step length at or below which a failed evaluation is no longer answered by
// shrinking.
constexpr double kStepFloor = 1.110223024625157e-15;
// Method 1 after a failed evaluation at a trial that leaves room to shrink: go on.
constexpr int kLsShrinkTrial = 2;

// Frame and interpolation state of methods 1, 2 and 3.
struct Bracket {
    NlpProblem *p;
    double f0 = 0, d = 0, b = 0, p0 = 0;
    double sigma = 0, mu = 0, F = 0, G = 0;
    int kidx = -1;
    double recover_floor = 0.0001;   // recovery only while p0 exceeds it
    int fail_code = kLsFailed;

    // Frame steps 1 to 4 and the quantities sigma, mu, F, G, k. false: fail at once.
    bool begin() {
        // f0 and p0 are saved ahead of every exit because fail() writes both back, also after a
        // false return.
        f0 = p->f;
        p0 = p->max_proj_grad;
        // Counted before nlp_ls_cap and the first trial step are computed, since both compare this
        // count with their limits.
        p->line_searches += 1;
        b = nlp_ls_cap(p);
        d = nlp_ls_slope(p, p->step_vec);
        if (d > kNlpTiny304) return false;
        if (!(std::fabs(d) > kNlpTiny304) || !(b > kNlpTiny304)) return false;
        sigma = p->ls_precision;
        // mu is both the share of the linear decrease a trial must reach and the margin that keeps
        // interpolated fractions in [mu, 1 - mu]. A sigma of 0.06 gives 0.03, a sigma of 0.4 gives
        // 0.1.
        mu = sigma > 0.2 ? 0.1 : 0.5 * sigma;
        // F is a bracket width at which the search settles for the best point seen. It stays 0
        // unless sigma is at least 0.1, fd_code is set and fdigits is below the limit.
        F = (sigma >= 0.1 && p->fd_code != 0 && p->fdigits < 13.954589770191003) ? 1e-6 : 0.0;
        G = kNumBig;
        kidx = -1;
        for (int j = 0; j < p->n; ++j) {
            double dj = std::fabs(p->direction[j]), xj = std::fabs(p->x0[j]);
            // Coordinates with a negligible direction are passed over, which also keeps the
            // divisions by dj here and in precision() away from zero.
            if (!(dj > std::fmax(kUnderflowRatio, kUnderflowRatio * kNlpRelEps14 * xj))) continue;
            double r = kNlpRelEps14 * xj / dj;
            // G ends as the smallest step that changes some considered coordinate by the relative
            // amount kNlpRelEps14, and kidx is that coordinate. A coordinate starting at 0 gives G
            // = 0. With none left kidx stays -1 and begin() fails, so precision() may index with
            // it.
            if (kidx < 0 || r < G) {
                G = r;
                kidx = j;
            }
        }
        return kidx >= 0;
    }
    // The bracket narrower than the resolution of parameter k.
    bool precision(double width, double e) const {
        double dk = std::fabs(p->direction[kidx]);
        return width <= (std::fabs(p->x0[kidx]) + e * dk) * kNlpRelEps14 / dk;
    }
    // Puts back f, x and the projected gradient norm of the start and sets step 0. The gradient
    // array itself is not restored.
    int fail() {
        p->f = f0;
        p->step = 0.0;
        p->max_proj_grad = p0;
        nlp_ls_restore_x(p);
        return fail_code;
    }
    int recover(double a) {
        // The codes of nlp_step_shrink are not passed on: whatever its failure, the caller sees
        // fail_code and a restored start.
        if (p0 > recover_floor && nlp_step_shrink(p, f0, d, p0, a) == kLsAccepted) return kLsAccepted;
        return fail();
    }
    // Final test of an accepted step s with objective fs.
    int finish(double s, double fs) {
        // The recovery multiplies its start by 0.1 before the first trial, hence the factor 10: s
        // = 0.05 is tried again at 0.05, while s = 0.3 is capped at 1 and begins at 0.1.
        if (!(s > kNlpTiny304)) return recover(10.0 * s);
        // An objective equal to f0 is accepted. The record must already hold x, f and gradient for
        // s, because only the step is stored here.
        if (!(fs > f0)) {
            p->step = s;
            if (p->line_searches == 5) p->instep = 1.0;
            return kLsAccepted;
        }
        return recover(10.0 * s);
    }
    // Accept the best step v seen so far.
    int best(double v) {
        nlp_ls_point(p, v);
        // The record holds the last trial, not v, so v is evaluated anew. If that fails, for
        // instance because the limits are spent, the search returns to the start without a
        // recovery.
        if (!nlp_ls_value(p)) return fail();
        double fv = p->f;
        if (!nlp_ls_gradient(p)) return fail();
        p->f = fv;
        nlp_projected_gradient(p, 0, nullptr);
        return finish(v, fv);
    }
};

// Methods 2 (m3 false) and 3 (m3 true).
int bracket_search(NlpProblem *p, bool m3) {
    Bracket s{p};
    s.recover_floor = m3 ? 0.0001 : 0.001;
    s.fail_code = m3 ? kLsFailed : kLsDefaultFailed;
    if (!s.begin()) {
        // Method 2 recovers with reference 0 here, which fails without an evaluation.
        return s.fail();
    }
    const double f0 = s.f0, d = s.d, b = s.b, sigma = s.sigma, mu = s.mu, F = s.F;
    // t is the lower end with value ft and slope gt. An upper end u exists only while u > t, so u
    // = 0 means the search is still expanding.
    double t = kNlpTiny304, ft = f0, gt = d;
    double u = 0.0, fu = 0.0, gu = 0.0;
    bool fu_known = false;
    // v is the best step so far. fv starts at f0, so v stays 0 until a trial is no worse than the
    // start, and among equal values the later trial wins.
    double v = 0.0, fv = f0;
    double e = nlp_initial_step_length(p, d);
    int nflat = 0;
    // A trial whose objective equals f0.
    auto flat = [&](double H) { return std::fabs(H - f0) <= kNumMinNormal; };
    for (;;) {
        double W = u > t ? u - t : e - t;
        nlp_ls_point(p, e);
        bool P = s.precision(W, e);
        bool ok = nlp_ls_value(p);
        double H = p->f;
        if (ok) {
            if (H <= fv) {
                fv = H;
                v = e;
            }
        }
        // Method 3 needs the slope at every trial for its cubic. Method 2 puts the gradient off
        // until a trial has shown sufficient decrease, which saves it at rejected steps.
        if (ok && m3) {
            ok = nlp_ls_gradient(p);
            // The objective value is written back after the gradient call, so p->f holds H
            // whatever that call leaves there.
            p->f = H;
            if (!ok) {
                if (v > kNlpTiny304 && f0 > fv) return s.best(v);
                if (s.G >= e) return s.fail();
                if (P) return s.recover(p->max_feasible_step);
                // The slope at this upper end is not measured; the bracket keeps the
                // one recorded for the previous upper end.
                u = e;
                fu = H;
                fu_known = true;
                e = t + 0.1 * W;
                continue;
            }
        }
        if (!ok) {
            if (v > kNlpTiny304 && f0 > fv) return s.best(v);
            if (s.G >= e) return s.fail();
            if (P) return s.recover(p->max_feasible_step);
            u = e;
            // The objective at this upper end is unknown, so the interpolations below must not use
            // fu.
            fu_known = false;
            e = t + 0.1 * W;
            continue;
        }
        // Nothing is gained by going on when the step is below resolution, the bracket has
        // collapsed or a third flat trial follows two counted ones.
        if (s.G >= e || P || (flat(H) && nflat > 1)) {
            // Method 2 also takes a point that merely equals f0; method 3 insists on a real
            // decrease.
            bool take = m3 ? (v > kNlpTiny304 && f0 > fv) : (v > kNlpTiny304 && f0 >= fv);
            return take ? s.best(v) : s.fail();
        }
        double M = 0.0;
        if (m3) {
            nlp_projected_gradient(p, 0, nullptr);
            M = nlp_ls_slope(p, p->gradient);
        }
        // Both sides are negative for a good step: with d = -2, mu = 0.1 and e = 0.5, the
        // objective must have fallen by at least 0.1.
        if (H - f0 > mu * d * e) {
            // No sufficient decrease: e becomes the upper end.
            double K = e - t;
            u = e;
            fu = H;
            fu_known = true;
            // Method 2 has no slope here and stores 0, which later makes it choose the parabola
            // over the cubic.
            gu = m3 ? M : 0.0;
            if (F >= K && f0 > fv) return s.best(v);
            double L;
            if (m3) {
                L = nlp_ls_clamp(nlp_ls_cubic_fraction(ft, gt, H, M, K), mu);
            } else {
                // The decrease the slope predicts over the whole bracket is too small to matter,
                // so further narrowing is pointless.
                if (p->fconv * kNlpRelEps14 >= std::fabs(gt * K)) {
                    if (v > kNlpTiny304 && f0 > fv) return s.best(v);
                    return s.recover(p->max_feasible_step);
                }
                // A difference from f0 at rounding level would make the parabola meaningless; a
                // fixed quarter is used. Otherwise L is the minimiser of the parabola through ft
                // with slope gt and through H: ft = 1, gt = -1, K = 1, H = 3 gives 0.5 / 3, about
                // 0.17.
                if (std::fabs(H - f0) <= std::fabs(f0) * kNlpRelEps14) L = 0.25;
                else L = nlp_ls_clamp(0.5 / ((ft - H) / (gt * K) + 1.0), mu);
            }
            e = t + L * K;
            if (flat(H) && p->max_proj_grad > p->gconv) nflat += 1;
            continue;
        }
        nflat = 0;
        if (!m3) {
            if (!nlp_ls_gradient(p)) return s.best(v);
            p->f = H;
            nlp_projected_gradient(p, 0, nullptr);
            M = nlp_ls_slope(p, p->gradient);
        }
        // The slope has flattened to the fraction sigma of the starting slope.
        if (M >= sigma * d) {
            // From sigma = 0.1 upwards a rising slope is accepted too. Below that the test is
            // two-sided: with d = -1 and sigma = 0.06, a slope of 0.5 is rejected and the bracket
            // narrowed.
            if (sigma >= 0.1 || M <= -sigma * d) return s.finish(e, H);
            // The minimum has been passed: narrow between t and e.
            double K = e - t;
            u = e;
            fu = H;
            fu_known = true;
            gu = M;
            // When v is e the record already holds the point and its gradient, so no new
            // evaluation is needed.
            if (kNlpRelEps14 * e > K && f0 > fv) return v != e ? s.best(v) : s.finish(e, H);
            e = t + K * nlp_ls_clamp(nlp_ls_cubic_fraction(ft, gt, H, M, K), mu);
            continue;
        }
        // Still steep.
        if (e >= p->step_warn) return s.finish(e, H);
        // The step cannot grow beyond the cap b, so a still falling objective ends the search
        // here.
        if (e + kNlpTiny304 >= b) {
            if (v > kNlpTiny304 && f0 > fv) return s.best(v);
            return s.recover(p->max_feasible_step);
        }
        t = e;
        ft = H;
        gt = M;
        double N;
        if (fu_known && u > e && (m3 || gu > 0.0)) {
            double Wp = u - e;
            if (F >= Wp && f0 > fv) return s.best(v);
            N = e + Wp * nlp_ls_clamp(nlp_ls_cubic_fraction(H, M, fu, gu, Wp), mu);
        } else if (fu_known && u > e) {
            double Wp = u - e;
            if (F >= Wp && f0 > fv) return s.best(v);
            // Same parabola as above, now from e towards u, with the fraction held between 0.2 and
            // 0.8.
            double q = 0.5 / ((H - fu) / (M * Wp) + 1.0);
            double L = q > 0.8 ? 0.8 : (Wp <= kNumEpsHalf ? 0.6 : std::fmax(0.2, q));
            N = e + Wp * L;
        } else {
            // For a quadratic objective c equals M - d, so -M / c * e is the distance from e to
            // the minimiser. With f0 = 0, d = -4, e = 1, H = -3.5 and M = -3, c is 1 and the next
            // trial is 4. The next trial lies between 2 and 10 times e before the cap.
            double c = d - 4.0 * (H - f0) / e + 3.0 * M;
            N = c > 0.0 ? e + std::fmin(std::fmax(1.0, -M / c) * e, 9.0 * e) : e + 9.0 * e;
        }
        e = std::fmin(b, N);
    }
}

}  // namespace

int nlp_line_search_2(NlpProblem *p) { return bracket_search(p, false); }
int nlp_line_search_3(NlpProblem *p) { return bracket_search(p, true); }

// Moves a lower end t forward by increments a. Instead of a full upper end it keeps only D, the
// length of the last rejected increment, and it accepts any slope that is not too steep, even a
// rising one.
int nlp_line_search_1(NlpProblem *p) {
    Bracket s{p};
    if (!s.begin()) return s.fail();
    const double f0 = s.f0, d = s.d, b = s.b, sigma = s.sigma, mu = s.mu, F = s.F;
    double t = 0.0, ft = f0, gt = d;
    double a = nlp_initial_step_length(p, d);
    double D = 0.0, v = 0.0, fv = f0;
    int nflat = 0;
    for (;;) {
        double e = t + a;
        nlp_ls_point(p, e);
        double dk = std::fabs(p->direction[s.kidx]);
        bool P = a <= (std::fabs(p->x0[s.kidx]) + e * dk) * kNlpRelEps14 / dk;
        auto evaluation_failed = [&]() -> int {
            if (v > kNlpTiny304 && f0 > fv) return s.best(v);
            if (s.G >= e || P) return s.fail();
            // Tells the caller to cut the increment and try again; this code must not leave the
            // search.
            return kLsShrinkTrial;
        };
        if (!nlp_ls_value(p)) {
            int r = evaluation_failed();
            if (r != kLsShrinkTrial) return r;
            D = a;
            a *= 0.1;
            continue;
        }
        double H = p->f;
        if (H <= fv) {
            fv = H;
            v = e;
        }
        if (!nlp_ls_gradient(p)) {
            int r = evaluation_failed();
            if (r != kLsShrinkTrial) return r;
            D = a;
            a *= 0.1;
            continue;
        }
        p->f = H;
        if (s.G >= e || P || (std::fabs(H - f0) <= kNumMinNormal && nflat > 1)) {
            if (v > kNlpTiny304 && f0 > fv) return s.best(v);
            return s.fail();
        }
        nlp_projected_gradient(p, 0, nullptr);
        double M = nlp_ls_slope(p, p->gradient);
        if (H - f0 > mu * d * e) {
            if (F >= a && f0 > fv) return s.best(v);
            D = a;
            a *= nlp_ls_clamp(nlp_ls_cubic_fraction(ft, gt, H, M, a), mu);
            if (std::fabs(H - f0) <= kNumMinNormal) nflat += 1;
            continue;
        }
        nflat = 0;
        if (M >= sigma * d || e >= p->step_warn) return s.finish(e, H);
        if (e + kNlpTiny304 >= b) {
            if (v > kNlpTiny304 && f0 > fv) return s.best(v);
            return s.recover(p->max_feasible_step);
        }
        t = e;
        ft = H;
        gt = M;
        // D becomes the distance left to the rejected trial, and the next increment is at most
        // half of it. If a = 1 was rejected and 0.3 is kept, D is 0.7 and the increment at most
        // 0.35. Without a rejected trial ahead the limit is 9 e.
        D -= a;
        double C = D > 0.0 ? 0.5 * D : 9.0 * e;
        double c = d - 4.0 * (H - f0) / e + 3.0 * M;
        a = c > 0.0 ? std::fmin(std::fmax(1.0, -M / c) * e, C) : C;
        if (e + a > b) a = b - e;
    }
}

// --- methods 4 and 5 -----------------------------------------------------------------

namespace {

// Expands until the slope turns or the objective exceeds f0, then interpolates back towards x0.
// Methods 4 and 5 differ only in the length of the expansion. The Bracket here serves for fail()
// and recover(); its kidx and G are not set, so precision() must not be called.
int extrapolating_search(NlpProblem *p, int method) {
    Bracket s{p};
    s.f0 = p->f;
    s.p0 = p->max_proj_grad;
    p->line_searches += 1;
    s.b = nlp_ls_cap(p);
    s.d = nlp_ls_slope(p, p->step_vec);
    const double f0 = s.f0, d = s.d, b = s.b;
    if (d > kNlpTiny304) return s.recover(p->max_feasible_step);
    // A recovery from 0 moves no coordinate and therefore ends in fail() without an evaluation.
    if (!(std::fabs(d) > kNlpTiny304) || !(b > kNlpTiny304)) return s.recover(0.0);

    auto eval_both = [&](double e) {
        nlp_ls_point(p, e);
        if (!nlp_ls_value(p)) return false;
        double fe = p->f;
        bool ok = nlp_ls_gradient(p);
        p->f = fe;
        return ok;
    };
    // A failed evaluation after the first trial: the tiny steps end the search, the
    // others start the recovery from the largest feasible step.
    auto late_failure = [&](double e) {
        return e < kNlpRelEps14 ? s.fail() : s.recover(p->max_feasible_step);
    };
    auto finish = [&](double st, double fs) -> int {
        if (!(st > kNlpTiny304) || fs > f0) return s.recover(10.0 * st);
        p->step = st;
        p->f = fs;
        if (p->line_searches == 5) p->instep = 1.0;
        return kLsAccepted;
    };

    double e = nlp_initial_step_length(p, d);
    for (int j = 0;;) {
        if (eval_both(e)) break;
        if (e < kNlpRelEps14) return s.fail();
        j += 1;
        // Up to ten cuts by 0.1 are made; the eleventh failure goes to the recovery.
        if (j > 10) return s.recover(p->max_feasible_step);
        e *= 0.1;
        if (!(e > kNlpTiny303)) return s.recover(p->max_feasible_step);
    }
    double fe = p->f, Me;
    for (;;) {
        nlp_projected_gradient(p, 0, nullptr);
        Me = nlp_ls_slope(p, p->gradient);
        if (Me >= 0.0 || fe > f0) break;
        if (e + kNlpTiny304 >= b || e >= p->step_warn) {
            if (!eval_both(e)) return late_failure(e);
            nlp_projected_gradient(p, 0, nullptr);
            return finish(e, p->f);
        }
        double h;
        if (method == 4) {
            double z = 3.0 * (f0 - fe) / e + d + Me;
            double sq = z * z - d * Me;
            // A negative sq means the cubic has no minimiser. Method 4 then adds 4 e, which is
            // also its least increment.
            h = sq < 0.0 ? 4.0 * e : std::fmax(4.0 * e, nlp_ls_cubic_fraction(f0, d, fe, Me, e) * e);
        } else {
            double c = d + 4.0 * (f0 - fe) / e + 3.0 * Me;
            // Method 5 adds between e and 4 e, by the same curvature estimate as method 2.
            h = c > 0.0 ? std::fmin(std::fmax(1.0, -Me / c) * e, 4.0 * e) : 4.0 * e;
        }
        e = std::fmin(b, e + h);
        if (!eval_both(e)) return late_failure(e);
        fe = p->f;
    }
    // Interpolation between x0 and the last trial.
    double au = e, fu = fe, Mu = Me;
    // Fixed before the interpolation: a point is taken at once only if it beats both the start and
    // the last expansion trial.
    const double fmin = std::fmin(f0, fe);
    for (int i = 1;; ++i) {
        double r = nlp_ls_cubic_fraction(f0, d, fu, Mu, au);
        double Y = au * (r > 0.9 ? 0.9 : std::fmax(0.1, r));
        if (!eval_both(Y)) return late_failure(Y);
        double fY = p->f;
        nlp_projected_gradient(p, 0, nullptr);
        double MY = nlp_ls_slope(p, p->gradient);
        if (fY < fmin) return finish(Y, fY);
        if (fu < f0) {
            // The interpolated point was no improvement but au lies below f0, so au is evaluated
            // again to bring its values back into the record.
            if (!eval_both(au)) return late_failure(au);
            nlp_projected_gradient(p, 0, nullptr);
            return finish(au, p->f);
        }
        // The interval shrinks by at least 0.9 per pass; the pass count bounds a
        // pathological objective that never settles.
        if ((MY < 0.0 && i > 10 && au < kNlpRelEps14) || i > 10000) return s.recover(p->max_feasible_step);
        au = Y;
        fu = fY;
        Mu = MY;
    }
}

}  // namespace

int nlp_line_search_4(NlpProblem *p) { return extrapolating_search(p, 4); }
int nlp_line_search_5(NlpProblem *p) { return extrapolating_search(p, 5); }

// --- step-shrinking recovery -----------------------------------------------------------

int nlp_step_shrink(NlpProblem *p, double f0, double d, double p0, double a) {
    const int n = p->n;
    // A missing or infinite start counts as 1.
    double s = nlp_is_missing_or_inf(a) ? 1.0 : std::fmin(a, 1.0);
    // Doubling after a decrease stops at the step the shrinking started from and at the
    // largest feasible step.
    const double bound = std::fmin(s, p->max_feasible_step);
    auto place = [&](double t, int *c, double *D) {
        nlp_ls_point(p, t);
        *c = 0;
        *D = 0.0;
        for (int j = 0; j < n; ++j) {
            double dx = std::fabs(p->x[j] - p->x0[j]);
            // A coordinate that starts at 0 counts as moved even when dx is 0, which is why the
            // caller also tests the largest move D.
            if (dx >= kStepFloor * std::fabs(p->x0[j])) *c += 1;
            *D = std::fmax(*D, dx);
        }
    };
    auto with_gradient = [&](double taken, bool *shrink_again) -> int {
        double ft = p->f;
        if (nlp_ls_gradient(p)) {
            p->f = ft;
            nlp_projected_gradient(p, 0, nullptr);
            p->step = taken;
            return kLsAccepted;
        }
        p->f = ft;
        if (taken > kStepFloor) {
            *shrink_again = true;
            // Not an acceptance: callers must look at shrink_again before using the returned code.
            return kLsAccepted;
        }
        return kShrinkEvalFailed;
    };
    for (;;) {
        // Shrinking phase.
        s *= 0.1;
        if (n < 1) return kShrinkNoMove;
        int c;
        double D;
        place(s, &c, &D);
        if (c == 0 || D <= kNlpTiny304 || s <= kNlpTiny304) return kShrinkNoMove;
        if (!nlp_ls_value(p)) {
            if (s > kStepFloor) continue;
            return kShrinkEvalFailed;
        }
        double fs = p->f;
        // The change in the objective is lost in rounding, so slopes and the projected gradient
        // norm decide instead.
        if (fs == f0) {
            // Flat phase, driven by the projected gradient.
            for (;;) {
                if (s <= kNlpTiny304) return kShrinkFlatFailed;
                nlp_ls_point(p, s);
                if (nlp_ls_value(p) && nlp_ls_gradient(p)) break;
                s /= 2.0;
            }
            nlp_projected_gradient(p, 0, nullptr);
            double q = p->max_proj_grad;
            double r = nlp_ls_slope(p, p->gradient);
            // The slope has not risen from its starting value, so there is no sign of a minimum
            // ahead.
            if (d >= r) return kShrinkFlatFailed;
            // qb is the smallest projected gradient norm seen and sb its step; sb stays 0 until
            // some point beats p0.
            double qb = std::fmin(q, p0);
            double sb = p0 > q ? s : 0.0;
            // With a slope that is no longer negative and a norm still above absgconv, the zero of
            // the slope is bisected between 0 and s.
            if (!(p->absgconv >= q || r < 0.0)) {
                double lo = 0.0, hi = s, dlo = d, rhi = r;
                for (;;) {
                    double m = (lo + hi) / 2.0;
                    nlp_ls_point(p, m);
                    if (1.053671212772351e-08 * m >= hi - lo) break;
                    if (!nlp_ls_value(p) || p->f > f0) return kShrinkFlatFailed;
                    double fm = p->f;
                    if (!nlp_ls_gradient(p)) return kShrinkFlatFailed;
                    p->f = fm;
                    nlp_projected_gradient(p, 0, nullptr);
                    q = p->max_proj_grad;
                    r = nlp_ls_slope(p, p->gradient);
                    if (qb > q) sb = m;
                    qb = std::fmin(qb, q);
                    // Slopes outside the range of the two ends contradict a single sign change, so
                    // the bisection stops.
                    if (p->absgconv >= q || dlo > r || r > rhi) break;
                    if (r < 0.0) {
                        lo = m;
                        dlo = r;
                    } else {
                        hi = m;
                        rhi = r;
                    }
                }
            }
            if (!(p0 > qb)) return kShrinkFlatFailed;
            p->step = sb;
            nlp_ls_point(p, sb);
            if (!nlp_ls_value(p)) return kShrinkFlatFailed;
            double fb = p->f;
            if (!nlp_ls_gradient(p)) return kShrinkFlatFailed;
            p->f = fb;
            nlp_projected_gradient(p, 0, nullptr);
            // A smaller gradient at an unchanged objective still returns kLsFailed.
            return fb < f0 ? kLsAccepted : kLsFailed;
        }
        if (fs > f0) {
            // A far too high objective shrinks the step faster. With f0 = 1, fs = 5000 makes the
            // next step 0.001 s and fs = 500 makes it 0.01 s, counting the factor 0.1 at the loop
            // head.
            if (0.001 * fs > f0) s *= 0.01;
            else if (0.01 * fs > f0) s *= 0.1;
            continue;
        }
        // Doubling phase.
        bool shrink_again = false;
        for (;;) {
            nlp_ls_point(p, 2.0 * s);
            if (!nlp_ls_value(p)) {
                if (s > kStepFloor) {
                    shrink_again = true;
                    break;
                }
                return kShrinkEvalFailed;
            }
            double f2 = p->f;
            if (f2 < fs) {
                s = 2.0 * s;
                fs = f2;
                if (2.0 * s > bound) return kShrinkPastCap;
                continue;
            }
            // Parabola through the values at 0, s and 2 s. With s = 1, f0 = 10, fs = 7 and f2 = 8,
            // Z is -4 and o is 1.25. A vanishing Z means no curvature, and o = 0 skips the trial.
            double Z = 2.0 * (fs - f0) + f0 - f2;
            double o = std::fabs(Z) <= kNlpTiny304 ? 0.0 : -0.5 * s * (f2 - f0 - 4.0 * (fs - f0)) / Z;
            if (o > kNlpTiny304 && o < 2.0 * s) {
                place(o, &c, &D);
                if (c > 0 && D > kNlpTiny304 && nlp_ls_value(p) && p->f < fs) {
                    int r = with_gradient(o, &shrink_again);
                    if (shrink_again) {
                        s = o;
                        break;
                    }
                    return r;
                }
            }
            p->f = fs;
            // The last trial was 2 s or o, so s is evaluated again before its gradient is taken.
            nlp_ls_point(p, s);
            if (!nlp_ls_value(p)) return kShrinkFinalFailed;
            int r = with_gradient(s, &shrink_again);
            if (shrink_again) break;
            return r;
        }
        if (shrink_again) continue;
    }
}
