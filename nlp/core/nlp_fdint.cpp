// Finite-difference intervals (FDINT): per parameter and function, trial intervals are
// changed until the estimated cancellation error of a second difference lies between
// 0.001 and 0.1; the interval then follows from the second-derivative estimate and the
// function's error bound. Doubtful estimates are confirmed at a perturbed point.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_internal.h"
#include "nlp/core/nlp_multipliers.h"
#include "numeric/numeric.h"

namespace {

// Chooses a differencing interval for each parameter by balancing rounding error against
// curvature. nlp_fd_intervals runs interval_search for each function and parameter, merges the
// results into one relative step per parameter in fd_steps, and leaves the derivative estimates in
// gradient and nlc_jacobian. Objective derivatives that look constant are marked, and check_marks
// keeps a mark only if a second point agrees. All evaluations go through nlp_fd_perturbed_eval,
// which overwrites f and the constraint values, so the base values are saved first and the
// functions are called again at x at the end.
constexpr double kFirstRmin = 205531.50079323052;

// a / b without overflow or underflow traps.
double gdiv(double a, double b) {
    // 0 / 0 counts as 0, and any other a over zero gives kNumBig with the sign of a, so a zero
    // second difference leads to a huge error estimate rather than a trap.
    if (a == 0.0) return 0.0;
    if (b == 0.0) return std::copysign(kNumBig, a);
    if (std::fabs(b) >= 1.0) return std::fabs(a) < std::fabs(b) * kNumMinNormal ? 0.0 : a / b;
    if (std::fabs(a) > kNumBig * std::fabs(b)) return ((a < 0) != (b < 0)) ? -kNumBig : kNumBig;
    return a / b;
}

struct Estimate {
    double derivative = 0, hF = 0, hused = 0, phi = 0;
    // 0: a trial was accepted. 4: accepted, but the forward difference may be off by more than
    // half its size. 1: no trial had C1 <= 0.1, so the function looks constant. 2 and 3: the
    // trials ran out while lengthening or shortening, and the best one is used.
    int kind = 0;
    bool failed = false;
};

struct Trial {
    double h, phiF, phiC, phi, C1, C2;
};

Estimate interval_search(NlpProblem *p, int which, int var, double F0, double epsR, double epsA, double hbar,
                         double sign) {
    Estimate e;
    // The factor between trials grows with precision: epsR = 1e-15 gives m of about 63, so h grows
    // 63 times or shrinks 628 times.
    const double m = 0.25 * num_pow(epsR, -0.16);
    double h = 10.0 * sign * hbar;
    int dir = 0;                       // +1 increasing, -1 decreasing
    bool have_best = false;
    Trial best{}, prev{}, cur{};
    bool accepted = false;
    Trial acc{};
    double phiF_last = 0.0;
    for (int k = 0; k < 4; ++k) {
        double F1, F2;
        if (nlp_fd_perturbed_eval(p, which, var, h, &F1, &F2) != 0) {
            e.failed = true;
            return e;
        }
        cur.h = h;
        cur.phiF = gdiv(F1 - F0, h);
        double phiB = gdiv(F2 - F0, 2.0 * h);
        // A three-point estimate that is exact for quadratics. For x squared at 0 with h = 1, the
        // values 0, 1, 4 give phiF = 1 but phiC = 0, and phi = 2.
        cur.phiC = gdiv(4.0 * F1 - 3.0 * F0 - F2, 2.0 * h);
        cur.phi = gdiv(F2 - 2.0 * F1 + F0, h * h);
        if (epsA == 0.0) {
            cur.C1 = cur.C2 = 0.0;
        } else {
            // C1 and C2 are the relative rounding errors of the first and second differences. A
            // longer h lowers both, which is why a large C2 lengthens the interval and a small one
            // shortens it.
            cur.C1 = gdiv(epsA, std::fabs(h) / 2.0 * std::fmin(std::fabs(cur.phiF), std::fabs(phiB)));
            cur.C2 = gdiv(epsA, h * h / 4.0 * std::fabs(cur.phi));
        }
        phiF_last = cur.phiF;
        if (k == 0) {
            if (cur.C1 <= 0.1) {
                best = cur;
                have_best = true;
            }
            if (cur.C2 >= 0.001 && cur.C2 <= 0.1) {
                acc = cur;
                accepted = true;
                break;
            }
            dir = cur.C2 < 0.001 ? -1 : 1;
            h = dir < 0 ? h / (10.0 * m) : h * m;
        } else if (dir > 0) {
            // While lengthening, the first trial that passes is kept; while shortening, each later
            // one replaces it. Either way best is the shortest usable interval, with the least
            // truncation error.
            if (!have_best && cur.C1 <= 0.1) {
                best = cur;
                have_best = true;
            }
            if (cur.C2 > 0.1) {
                h *= m;
            } else {
                acc = cur;
                accepted = true;
                break;
            }
        } else {
            if (cur.C2 > 0.1) {
                // The step down went too far into rounding error. The previous trial had C2 below
                // 0.001, so its estimates are still usable.
                acc = prev;   // back to the previous interval and its estimates
                accepted = true;
                break;
            }
            if (cur.C1 <= 0.1) {
                best = cur;
                have_best = true;
            }
            if (cur.C2 < 0.001) {
                h /= 10.0 * m;
            } else {
                acc = cur;
                accepted = true;
                break;
            }
        }
        prev = cur;
    }
    if (accepted) {
        e.derivative = acc.phiC;
        // This h minimizes h * |phi| / 2 + 2 * epsA / h, truncation plus rounding error: epsA =
        // 1e-16 and phi = 4 give 1e-8.
        e.hF = gdiv(2.0 * std::sqrt(epsA), std::sqrt(std::fabs(acc.phi)));
        e.phi = acc.phi;
        e.kind = std::fmax(e.hF * std::fabs(acc.phi), std::fabs(phiF_last - acc.phiC)) > 0.5 * std::fabs(phiF_last) ? 4 : 0;
        e.hused = acc.h;
    } else if (!have_best) {
        e.kind = 1;
        e.derivative = 0.0;
        e.hF = e.hused = hbar;
        e.phi = 0.0;
    } else {
        e.derivative = best.phiC;
        e.hF = e.hused = std::fabs(best.h);
        e.phi = best.phi;
        e.kind = dir > 0 ? 2 : 3;
    }
    return e;
}

void set_mark(NlpProblem *p, int i, uint16_t v) { std::memcpy(p->fd_marks + 2 * i, &v, 2); }
uint16_t mark(const NlpProblem *p, int i) {
    uint16_t v;
    std::memcpy(&v, p->fd_marks + 2 * i, 2);
    return v;
}

// Confirms the marked derivatives at a point moved in every coordinate at once.
void check_marks(NlpProblem *p, int count) {
    const int n = p->n;
    if (count == 0) return;
    std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
    double a = 1.0 / n;
    for (int i = 0; i < n; ++i, a *= 0.97) {
        double move = a;
        if (p->has_bounds) {
            double dl = std::fabs(p->lower[i]) < kNumBig ? std::fmax(-1.0, p->lower[i] - p->x[i]) : -1.0;
            double du = (std::fabs(p->upper[i]) < kNumBig && p->upper[i] > p->lower[i])
                            ? std::fmin(1.0, p->upper[i] - p->x[i]) : 1.0;
            // The move goes to the side with more room, counted up to 1. At a lower bound of 0
            // with upper 10, dl is 0 and du is 1, so x moves up by a.
            move = (dl + du) / 2.0 < 0.0 ? a * dl : a * du;
        }
        p->x[i] += move;
    }
    auto clear_all = [&]() {
        for (int i = 0; i < n; ++i) set_mark(p, i, 0);
    };
    double F1, F2;
    if (nlp_fd_perturbed_eval(p, 0, -1, 0.0, &F1, &F2) != 0) {
        clear_all();
    } else {
        const double fx = F1;
        for (int i = 0; i < n; ++i) {
            if (mark(p, i) == 0) continue;
            const double xi = p->x[i];
            // Half the way back to the original x serves as the step for a second derivative
            // estimate, taken with the other coordinates still moved.
            const double d = (p->x0[i] - xi) / 2.0;
            p->x[i] = xi + d;
            bool ok = nlp_fd_perturbed_eval(p, 0, -1, 0.0, &F1, &F2) == 0;
            p->x[i] = xi;
            if (!ok) {
                clear_all();
                break;
            }
            const double D = (F1 - fx) / d, g = p->gradient[i];
            // The tolerance is relative and at most 1e-8: D = 2 against g = 2.0000001 differs by
            // 1e-7, more than 4e-8, so the mark goes. gradient and fd_steps must be filled by now.
            if (std::fabs(D - g) > (std::fabs(D) + std::fabs(g)) * std::fmin(1e-8, std::fabs(p->fd_steps[i])))
                set_mark(p, i, 0);
        }
    }
    std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(n));
}

}  // namespace

int nlp_fd_perturbed_eval(NlpProblem *p, int which, int var, double h, double *F1, double *F2) {
    const double phase = p->phase;
    auto done = [&](int r) {
        p->phase = phase;
        return r;
    };
    // With var < 0 the functions are evaluated at x as it stands and F2 is not set. Here which = 0
    // means the objective alone; in the probing branch below, 0 is the first constraint and a
    // negative value is the objective.
    if (var < 0) {
        p->phase = which == 0 ? 8.0 : 3.0;
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return done(-1);
        *F1 = p->f;
        if (which != 0 && p->nlc_fn) {
            p->phase = kNlpPhaseIntervals;
            if (!nlp_call(p, p->nlc_fn, kNlpEvalValue)) return done(-2);
        }
        return done(0);
    }
    const bool objective = which < 0;
    p->phase = objective ? 8.0 : 11.0;
    NlpEvalFn fn = objective || !p->nlc_fn ? p->objective_fn : p->nlc_fn;
    auto value = [&]() { return objective ? p->f : p->nlc_values[which]; };
    const double s = p->x[var];
    p->x[var] = s + h;
    if (!nlp_call(p, fn, kNlpEvalValue)) {
        p->x[var] = s;
        return done(objective ? -1 : -2);
    }
    *F1 = value();
    p->x[var] = s + 2.0 * h;
    bool ok = nlp_call(p, fn, kNlpEvalValue);
    p->x[var] = s;
    if (!ok) return done(objective ? -3 : -4);
    *F2 = value();
    return done(0);
}

bool nlp_fd_gradient_constant(const NlpProblem *p, int i) { return p->fd_marks && mark(p, i) != 0; }

int nlp_fd_intervals(NlpProblem *p, int fdint) {
    VT_ASSERT(fdint >= 0 && fdint <= 3);
    if (fdint == kNlpFdintNone) return 0;
    const int n = p->n;
    const bool obj = fdint == kNlpFdintObjective || fdint == kNlpFdintAll;
    const int ncon = (fdint == kNlpFdintConstraints || fdint == kNlpFdintAll) && p->has_nonlinear ? p->n_nlc : 0;
    // The trial evaluations overwrite nlc_values, so the base values are kept in tech_work for use
    // as F0.
    if (ncon > 0) std::memcpy(p->tech_work, p->nlc_values, sizeof(double) * static_cast<size_t>(ncon));
    std::memset(p->fd_marks, 0, static_cast<size_t>(2 * n));
    for (int i = 0; i < 2 * n; ++i) p->fd_steps[i] = num_missing;
    const double f0 = p->f;
    auto eps_of = [](double digits) { return digits > 0.0 ? num_exp(-2.302585092994046 * digits) : 2.220446049250314e-16; };
    const double epsR_obj = eps_of(p->fdigits), epsR_con = eps_of(p->cdigits);
    int marks = 0;
    bool failed = false;
    for (int i = 0; i < n && !failed; ++i) {
        const double xi = p->x[i], S = 1.0 + std::fabs(xi);
        double sign = 1.0;
        if (p->has_bounds) {
            double dl = std::fabs(p->lower[i]) < kNumBig ? p->lower[i] - xi : -kNumBig;
            double du = std::fabs(p->upper[i]) < kNumBig ? p->upper[i] - xi : kNumBig;
            // Trials step toward the farther bound: x = 9 in [0, 10] gives -4.5 + 0.5, so the sign
            // is negative. Two missing bounds cancel to 0 and keep it positive.
            if ((dl / 2.0 + du / 2.0) < 0.0) sign = -1.0;
        }
        double E = 0.0, U = 0.0, Rmin = kFirstRmin, Rmax = 0.0, W = 0.0;
        double R_obj = 0.0, W_obj = 0.0;
        for (int fnum = obj ? -1 : 0; fnum < ncon; ++fnum) {
            const bool is_obj = fnum < 0;
            const double epsR = is_obj ? epsR_obj : epsR_con;
            const double F0 = is_obj ? f0 : p->tech_work[fnum];
            const double epsA = (1.0 + std::fabs(F0)) * epsR;
            const double hbar = 2.0 * S * std::sqrt(epsR);
            Estimate e = interval_search(p, is_obj ? -1 : fnum, i, F0, epsR, epsA, hbar, sign);
            if (e.failed) {
                failed = true;
                break;
            }
            if (is_obj) {
                p->gradient[i] = e.derivative;
                // Kinds 1 and 2 have a second difference lost in rounding, so the derivative may
                // be constant; for the same reason they add nothing to U.
                if (e.kind == 1 || e.kind == 2) {
                    set_mark(p, i, 1);
                    ++marks;
                }
                R_obj = e.kind == 0 ? e.hF : hbar;
                W_obj = e.kind == 0 ? e.hused : 10.0 * R_obj;
            } else {
                p->nlc_jacobian[static_cast<long>(fnum) * n + i] = e.derivative;
            }
            E += epsA;
            U += (e.kind == 1 || e.kind == 2) ? 0.0 : std::fabs(e.phi);
            Rmin = std::fmin(Rmin, e.hF);
            Rmax = std::fmax(Rmax, e.hF);
            if (e.kind == 0) W = std::fmax(W, std::fabs(e.hused));
        }
        if (failed) break;
        double R, Wi;
        if (fdint == kNlpFdintObjective) {
            R = R_obj;
            Wi = W_obj;
        } else {
            R = std::fmin(Rmax, Rmin);
            // Confines the best common interval 2 * sqrt(E / U) to the range from Rmin to Rmax. E
            // = 1e-16 and U = 4 give 1e-8, kept if Rmin is 1e-9 and Rmax 1e-7.
            if (U * R * R <= 4.0 * E) R = 4.0 * E > U * Rmax * Rmax ? Rmax : 2.0 * std::sqrt(gdiv(E, U));
            Wi = W == 0.0 ? 10.0 * R : W;
        }
        // Steps are stored relative to 1 + |x|: R = 4e-8 at x = 3 becomes 1e-8. The second half of
        // fd_steps holds the wider trial interval. After a failed search the remaining entries
        // stay num_missing.
        p->fd_steps[i] = R / S;
        p->fd_steps[n + i] = Wi / S;
    }
    if (!failed) check_marks(p, marks);
    double F1, F2;
    // f and, unless only the objective was asked for, the constraint values are those of a probe
    // until this call brings them back to x.
    if (nlp_fd_perturbed_eval(p, fdint == kNlpFdintObjective ? 0 : 1, -1, 0.0, &F1, &F2) != 0) host_abort(9999, 0);
    return 0;
}
