// Line searches 6 and 8, which share a first trial with back-off, an expansion by
// doubling increments and a step-limit branch: method 6 then narrows the bracket by
// golden sections, method 8 backtracks by quarters; both end with one parabola point.
// Also the derivative-free direct search with its constraint-violation test.
#include "nlp/core/nlp_line_search_internal.h"

namespace {

constexpr double kGoldLo = 0.3819660112501051;
constexpr double kGoldHi = 0.6180339887498949;
constexpr double kBracketFloor = 1.232595164407832e-32;   // 2^-106

// State of one call of method 6 or 8.
struct Search {
    NlpProblem *p;
    bool deriv = false;
    double f0 = 0.0, smax = 0.0, g = 0.0, c = 0.0, sigma = 0.0, mpg = 0.0, a = 0.0;
    double last_t = 0.0;  // step of the last objective evaluation
    int k = 0;

    bool trial(double t) {
        last_t = t;
        return nlp_ls_trial(p, t);
    }
    int fail() {
        p->f = f0;
        p->step = 0.0;
        nlp_ls_restore_x(p);
        return 1;
    }
};

// Entry, slope and first trial common to methods 6 and 8. Returns 0 to go on, 1 for a
// failure, 2 for "no step possible" (step 0 already stored).
int begin(Search &s, bool slope_from_gradient0, double *t_first) {
    NlpProblem *p = s.p;
    s.f0 = p->f;
    p->line_searches += 1;
    s.smax = nlp_ls_cap(p);
    s.deriv = p->deriv_level != 0;
    s.g = 0.0;
    s.c = 0.0;
    s.sigma = 0.0;
    s.mpg = 0.0;
    if (!(s.smax > kNlpTiny304)) {
        p->step = 0.0;
        return 2;
    }
    if (s.deriv) {
        nlp_projected_gradient(p, 0, nullptr);
        s.mpg = p->max_proj_grad;
        s.g = nlp_ls_slope(p, slope_from_gradient0 ? p->step_vec : p->gradient);
        if (s.g > kNlpTiny304) return 1;
        if (s.g > -kNlpTiny304) {
            p->step = 0.0;
            return 2;
        }
        s.sigma = p->ls_precision < 0.2 ? 0.5 * p->ls_precision : 0.1;
        s.c = -(s.sigma * s.g);
    }
    s.a = nlp_initial_step_length(p, s.g);
    double t = s.a;
    while (!s.trial(t)) {
        t *= 0.1;
        if (t < kNlpTiny304) return 1;
    }
    *t_first = t;
    return 0;
}

// Expansion from best with increment inc. Returns 0 with (*t, *ft) to accept, 1 for
// failure, 2 when the objective went up at *t (the caller narrows on [best, *t]).
int expand(Search &s, double &best, double &fbest, double inc, double *t, double *ft) {
    NlpProblem *p = s.p;
    double prev = best;
    for (;;) {
        if (best >= s.smax) {
            // Step-limit branch: s_max once more, else the step before it.
            if (s.trial(s.smax) && !(p->f > s.f0)) {
                *t = s.smax;
                *ft = p->f;
                return 0;
            }
            if (s.trial(prev) && !(p->f > s.f0)) {
                *t = prev;
                *ft = p->f;
                return 0;
            }
            return 1;
        }
        double tt = std::fmin(s.smax, best + inc);
        if (!s.trial(tt)) {
            // Failed trial: fall back to the best step so far.
            if (s.trial(best) && !(p->f > s.f0)) {
                *t = best;
                *ft = p->f;
                return 0;
            }
            return 1;
        }
        inc *= 2.0;
        if (!(p->f < fbest)) {
            *t = tt;
            *ft = p->f;
            return 2;
        }
        prev = best;
        best = tt;
        fbest = p->f;
        s.k += 1;
        if (s.k > 8 || tt >= p->step_warn) {
            *t = tt;
            *ft = fbest;
            return 0;
        }
    }
}

// Final acceptance of methods 6 and 8.
int accept(Search &s, double t, double ft, bool instep_from_fifth_on) {
    NlpProblem *p = s.p;
    if (ft > s.f0) return 2;
    p->f = ft;
    p->step = t;
    if (s.deriv) {
        if (s.last_t != t) s.trial(t);
        else nlp_ls_point(p, t);
        p->f = ft;
        if (!nlp_ls_gradient(p)) return 2;
        nlp_projected_gradient(p, 0, nullptr);
    } else {
        nlp_ls_point(p, t);
    }
    if (instep_from_fifth_on ? p->line_searches >= 5 : p->line_searches == 5) p->instep = 1.0;
    return 0;
}

// Minimiser of the parabola through (0, f0), (u, fu), (v, fv), 0 < u < v; def when it
// cannot be formed or lies outside (0, v).
double parabola(double f0, double u, double fu, double v, double fv, double def) {
    double q = v * fu + (u - v) * f0 - u * fv;
    if (!(std::fabs(q) > kNumMinNormal)) return def;
    double w = -0.5 * ((f0 - fu) * v * v + (fv - f0) * u * u) / q;
    return (w > 0.0 && w < v) ? w : def;
}

// One parabola point between the best point t (value ft) and the bracketing point x > t
// (value fx): accepted when it does not raise f, else t is evaluated again so that the
// record holds t's values. Returns false when an evaluation failed.
bool parabola_point(Search &s, double t, double ft, double x, double fx, double *acc_t, double *acc_f) {
    NlpProblem *p = s.p;
    double u = (t + x) / 3.0;
    if (t > 0.0) u = parabola(s.f0, t, ft, x, fx, u);
    if (u > 0.0 && u < x && u != t) {
        if (!s.trial(u)) return false;
        if (!(p->f > ft)) {
            *acc_t = u;
            *acc_f = p->f;
        } else {
            if (!s.trial(t)) return false;
            *acc_f = p->f;
        }
    }
    return true;
}

}  // namespace

int nlp_line_search_6(NlpProblem *p) {
    Search s{p};
    double t = 0.0;
    int r = begin(s, true, &t);
    double acc_t = 0.0, acc_f = 0.0;
    auto fail = [&]() {
        if (s.deriv) p->max_proj_grad = s.mpg;
        return s.fail();
    };
    if (r == 2) return 0;
    if (r == 1) return fail();
    const double a0 = s.a;   // bracket-length threshold uses the step before any back-off
    const double a = t;
    double fa = p->f;
    double lo, hi, flo;
    if (!(fa < s.f0)) {
        lo = 0.0;
        hi = a;
        flo = s.f0;
    } else if (a >= 0.9 * s.smax) {
        acc_t = a;
        acc_f = fa;
        goto done;
    } else {
        double best = a, fbest = fa, ft;
        r = expand(s, best, fbest, a, &t, &ft);
        if (r == 1) return fail();
        if (r == 0) {
            acc_t = t;
            acc_f = ft;
            goto done;
        }
        lo = best;
        hi = t;
        flo = fbest;
    }
    {
        // Golden section on [lo, hi].
        s.k += 1;
        double L = hi - lo;
        double p1 = lo + kGoldLo * L;
        if (!s.trial(p1)) return fail();
        double f1 = p->f;
        double p2 = lo + kGoldHi * L;
        if (!s.trial(p2)) return fail();
        double f2 = p->f;
        for (;;) {
            L *= kGoldHi;
            s.k += 1;
            if (f2 > f1 || f1 > flo) {
                p2 = p1;
                f2 = f1;
                p1 = lo + kGoldLo * L;
                if (!s.trial(p1)) return fail();
                f1 = p->f;
            } else {
                lo = p1;
                flo = f1;
                p1 = p2;
                f1 = f2;
                p2 = lo + kGoldHi * L;
                if (!s.trial(p2)) return fail();
                f2 = p->f;
            }
            double fb = std::fmin(f1, f2);
            double tb = f2 > f1 ? p1 : p2;
            if (!(fb > s.f0)) {
                if (!(L > 0.001 * a0) || s.k > 8) {
                    acc_t = tb;
                    acc_f = fb;
                    goto done;
                }
                bool ok = s.deriv ? (s.f0 - s.c * tb > fb) : (fb < s.f0 - 0.1 * std::fabs(s.f0));
                if (ok) {
                    // One parabola point when the better point is p1.
                    acc_t = tb;
                    acc_f = fb;
                    if (fb < s.f0 && f2 > fb && p2 > tb) {
                        if (!parabola_point(s, tb, fb, p2, f2, &acc_t, &acc_f)) return fail();
                    }
                    goto done;
                }
                if (L < kBracketFloor) return fail();
            } else if (s.k > 16 || L < kBracketFloor) {
                return fail();
            }
        }
    }
done:
    if (accept(s, acc_t, acc_f, false) != 0) return fail();
    return 0;
}

int nlp_line_search_8(NlpProblem *p) {
    Search s{p};
    double t = 0.0;
    int r = begin(s, false, &t);
    auto fail = [&]() {
        p->max_proj_grad = s.mpg;
        return s.fail();
    };
    if (r == 2) return 0;
    if (r == 1) return fail();
    const double a = s.a;   // unreduced first trial
    double acc_t = t, acc_f = p->f;
    double V;
    if (!(p->f < s.f0)) {
        V = t;
    } else if (a >= 0.9 * s.smax) {
        goto done;
    } else {
        double best = t, fbest = p->f, ft;
        r = expand(s, best, fbest, a, &t, &ft);
        if (r == 1) return fail();
        if (r == 0) {
            acc_t = t;
            acc_f = ft;
            goto done;
        }
        V = t;
    }
    {
        // Backtracking by quarters from V, then one parabola point between V and X.
        double X = V, fX = 0.0, fV;
        for (;;) {
            while (!s.trial(V)) {
                V *= 0.1;
                if (V < kNlpTiny304) return fail();
            }
            fV = p->f;
            if (!(fV > s.f0) && (!(V > 1e-8 * a) || s.k > 8)) break;
            if (!s.deriv) {
                if (fV < s.f0 - 0.1 * std::fabs(s.f0)) break;
            } else if (s.f0 - fV >= s.sigma * std::fabs(s.g) * V) {
                break;
            }
            s.k += 1;
            X = V;
            fX = fV;
            V *= 0.25;
        }
        acc_t = V;
        acc_f = fV;
        if (s.k != 0 && fV < s.f0 && fX > fV && X > V) {
            if (!parabola_point(s, V, fV, X, fX, &acc_t, &acc_f)) return fail();
        }
    }
done:
    if (accept(s, acc_t, acc_f, true) != 0) return fail();
    return 0;
}

// --- direct search ---------------------------------------------------------------------

namespace {

// Largest violation of the linear and nonlinear constraints at x.
double violation(NlpProblem *p) {
    double v = 0.0;
    if (p->has_linear && p->lincon_row_fn) {
        for (int j = 0; j < p->n_lin; ++j) {
            p->lincon_row_fn(p, j, p->row_buffer);
            double r = -p->lin_rhs[j];
            for (int i = 0; i < p->n; ++i) r += p->row_buffer[i] * p->x[i];
            double term = j < p->n_lin_eq ? std::fabs(r) : std::fmax(0.0, -r);
            v = std::fmax(v, term);
        }
    }
    if (p->has_nonlinear) {
        if (p->nlc_fn && p->nlc_fn(p) != 0) return kNumBig;
        int neq = p->n_nlc_eq < p->n_nlc ? p->n_nlc_eq : p->n_nlc;
        for (int j = 0; j < p->n_nlc; ++j) {
            double c = p->nlc_values[j];
            double term = j < neq ? std::fabs(c) : std::fmax(0.0, -c);
            v = std::fmax(v, term);
        }
    }
    return v;
}

}  // namespace

int nlp_line_search_direct(NlpProblem *p) {
    const double f0 = p->f, v0 = p->max_violation;
    p->line_searches += 1;
    const double smax = nlp_ls_cap(p);
    auto fail = [&]() {
        p->f = f0;
        p->step = 0.0;
        p->max_violation = v0;
        nlp_ls_restore_x(p);
        return 1;
    };
    if (!(smax > kNlpTiny304)) {
        p->step = 0.0;
        return 0;
    }
    auto acceptable = [&](double f, double v) { return !(f > f0) && !(v > v0); };
    const double a = nlp_initial_step_length(p, 0.0);
    double t = a;
    while (!nlp_ls_trial(p, t)) {
        t *= 0.1;
        if (t < kNlpTiny304) return fail();
    }
    double acc_t, acc_f;
    double ft = p->f, vt = violation(p);
    int k = 0;
    double u;
    if (!(ft < f0) || vt > v0) {
        u = kGoldHi * t;
    } else if (t >= 0.9 * smax) {
        acc_t = t;
        acc_f = ft;
        goto done;
    } else {
        double inc = t, sc = t, sprev = t, fsc = ft;
        for (;;) {
            if (sc >= smax) {
                // Step-limit branch.
                bool ok = nlp_ls_trial(p, smax);
                double fs = ok ? p->f : kNumBig;
                double vs = violation(p);
                if (ok && acceptable(fs, vs)) {
                    acc_t = smax;
                    acc_f = fs;
                    goto done;
                }
                if (nlp_ls_trial(p, sprev)) {
                    double fp = p->f;
                    if (acceptable(fp, violation(p))) {
                        acc_t = sprev;
                        acc_f = fp;
                        goto done;
                    }
                }
                return fail();
            }
            double tt = std::fmin(smax, sc + inc);
            if (!nlp_ls_trial(p, tt)) {
                if (nlp_ls_trial(p, sc)) {
                    double fs = p->f;
                    if (acceptable(fs, violation(p))) {
                        acc_t = sc;
                        acc_f = fs;
                        goto done;
                    }
                }
                return fail();
            }
            double fn = p->f, vn = violation(p);
            sprev = sc;
            sc = tt;
            if (!(fn < fsc) || vn > v0) {
                u = sprev + kGoldHi * (tt - sprev);
                break;
            }
            fsc = fn;
            if (k > 10) {
                acc_t = tt;
                acc_f = fn;
                goto done;
            }
            k += 1;
            if (tt >= p->step_warn) {
                acc_t = tt;
                acc_f = fn;
                goto done;
            }
            inc *= 4.0;
        }
    }
    // Contraction by the golden ratio.
    for (;;) {
        while (!nlp_ls_trial(p, u)) {
            u *= 0.1;
            if (u < kNlpTiny304) return fail();
        }
        double fu = p->f;
        if (acceptable(fu, violation(p))) {
            acc_t = u;
            acc_f = fu;
            goto done;
        }
        if (!(u > 1e-8 * a) || k > 10) return fail();
        k += 1;
        u *= kGoldHi;
    }
done:
    p->f = acc_f;
    p->step = acc_t;
    nlp_ls_point(p, acc_t);
    {
        double v = violation(p);
        if (acc_f > f0 || v > v0) return fail();
        p->max_violation = v;
    }
    if (p->line_searches >= 5) p->instep = 1.0;
    return 0;
}
