// The trust-region step of the constrained simplex: an active-set method on the ball
// |d| <= rho for linear models of the constraints and the objective. Stage 1 lowers the
// largest violation of the constraint models; stage 2 then raises the objective row while
// no constraint becomes more violated than stage 1 left it. The active rows are kept
// orthogonalised in a dense basis updated by plane rotations.
#include <cmath>

#include "module/module.h"
#include "nlp/techniques/simplex_internal.h"
#include "numeric/numeric.h"

namespace {

// The progress measure must fall by this much (relative) to count as progress; below the
// floor the comparison is absolute.
constexpr double kProgressRelative = 1.110223024625157e-15;
constexpr double kProgressFloor = 2.004168360008972e-291;
// Passes without progress before a stage stops.
constexpr int kPassesWithoutProgress = 3;

// A sum S with companion sum A of absolute terms: S counts as zero when it would vanish
// against A in double precision.
inline double rounding_tested(double S, double A) {
    const double a1 = A + 0.1 * std::fabs(S), a2 = A + 0.2 * std::fabs(S);
    return (A < a1 && a1 < a2) ? S : 0.0;
}

// How a pass ended, or where the next goes.
enum class LpNext { Stage2, Stop, StageStart, Pass, Done };

struct Lp {
    int n, m;
    int M = 0;         // rows the ratio test scans: the constraints, then the objective too
    const double *a;   // (i, k) at i * (m + 1) + k
    const double *b;
    double *d, *Q, *r, *s, *e, *lambda, *mu;
    int *p;
    int t = 0;
    double rho = 0.0;      // radius of the ball
    double v = 0.0;        // stage 1: the largest violation left
    int c = -1;            // position of the row that enters or leaves next
    int stage = 1;
    double best = 0.0;     // progress measure at the last progress
    int t_best = 0, count = 0;
    double v_old = 0.0;
    int result = 0;        // 1: the step ended normally; 0: stage 2 made no more progress
    double ak(int k, int i) const { return a[static_cast<size_t>(i) * (m + 1) + k]; }
    double &q(int i, int j) const { return Q[static_cast<size_t>(i) * n + j]; }
};

template <bool W>
NUM_BODY double col_dot_row(const Lp &L, int j, int k) {
    double sp = 0.0;
    for (int i = 0; i < L.n; ++i) sp += L.q(i, j) * L.ak(k, i);
    return sp;
}

// q_j . a_k (or . v), rounding-tested against the sum of |terms|.
template <bool W>
NUM_BODY double col_dot_tested(const Lp &L, int j, const double *v) {
    double sp = 0.0, abs = 0.0;
    for (int i = 0; i < L.n; ++i) {
        const double t = L.q(i, j) * v[i];
        sp += t;
        abs += std::fabs(t);
    }
    return rounding_tested(sp, abs);
}

template <bool W>
NUM_BODY double col_dot_row_tested(const Lp &L, int j, int k) {
    double sp = 0.0, abs = 0.0;
    for (int i = 0; i < L.n; ++i) {
        const double t = L.q(i, j) * L.ak(k, i);
        sp += t;
        abs += std::fabs(t);
    }
    return rounding_tested(sp, abs);
}

template <bool W>
NUM_BODY double row_dot(const Lp &L, int k, const double *v) {
    double sp = 0.0;
    for (int i = 0; i < L.n; ++i) sp += L.ak(k, i) * v[i];
    return sp;
}

inline void rotation(double x, double y, double *alpha, double *beta, double *h) {
    *h = std::sqrt(x * x + y * y);
    if (*h != 0.0) {
        *alpha = x / *h;
        *beta = y / *h;
    } else {
        *alpha = 1.0;
        *beta = 0.0;
    }
}

// Rotates basis columns j and l so that the active row at l gets the triangular
// diagonal h of r[l] and q_j . a_k (sp), and r[l] becomes alpha r[j].
template <bool W>
NUM_BODY void rotate_onto(Lp &L, int j, int l, double sp) {
    double alpha, beta, h;
    rotation(L.r[l], sp, &alpha, &beta, &h);
    L.r[l] = alpha * L.r[j];
    L.r[j] = h;
    for (int i = 0; i < L.n; ++i) {
        const double qj = L.q(i, j), ql = L.q(i, l);
        L.q(i, l) = alpha * qj - beta * ql;
        L.q(i, j) = alpha * ql + beta * qj;
    }
}

// Moves the active row at position c to the last active position, keeping the basis
// triangular against the active rows.
template <bool W>
NUM_BODY void move_to_last(Lp &L, int c) {
    if (c >= L.t - 1) return;
    const int saved_row = L.p[c];
    const double saved_lambda = L.lambda[c];
    for (int j = c; j <= L.t - 2; ++j) {
        const int kk = L.p[j + 1];
        rotate_onto<W>(L, j, j + 1, col_dot_row<W>(L, j, kk));
        L.p[j] = kk;
        L.lambda[j] = L.lambda[j + 1];
    }
    L.p[L.t - 1] = saved_row;
    L.lambda[L.t - 1] = saved_lambda;
}

// Stage 2 adds the objective row to the rows the step must respect.
template <bool W>
NUM_BODY LpNext stage2(Lp &L) {
    L.stage = 2;
    L.M = L.m + 1;
    L.c = L.m;
    L.p[L.m] = L.m;
    L.lambda[L.m] = 0.0;
    return LpNext::StageStart;
}

template <bool W>
NUM_BODY LpNext stop(Lp &L) {
    if (L.stage == 1) return LpNext::Stage2;
    L.result = 0;
    return LpNext::Done;
}

template <bool W>
NUM_BODY LpNext stage_start(Lp &L) {
    L.best = 0.0;
    L.count = 0;
    return LpNext::Pass;
}

// The progress bookkeeping of a pass: false when the stage has gone its passes without
// progress.
template <bool W>
NUM_BODY bool progressing(Lp &L) {
    const double measure = L.stage == 1 ? L.v : -row_dot<W>(L, L.m, L.d);
    const double threshold =
        std::fabs(L.best) <= kProgressFloor ? L.best : L.best - kProgressRelative * std::fabs(L.best);
    if (L.count == 0 || measure < threshold) {
        L.best = measure;
        L.t_best = L.t;
        L.count = kPassesWithoutProgress;
    } else if (L.t > L.t_best) {
        L.t_best = L.t;
        L.count = kPassesWithoutProgress;
    } else if (--L.count == 0) {
        return false;
    }
    return true;
}

// The active row at position c leaves; the search direction follows.
template <bool W>
NUM_BODY void leave_row(Lp &L) {
    const int n = L.n;
    double *const s = L.s;
    move_to_last<W>(L, L.c);
    L.t -= 1;
    if (L.stage == 1) {
        double ss = 0.0;
        for (int i = 0; i < n; ++i) ss += s[i] * L.q(i, L.t);
        for (int i = 0; i < n; ++i) s[i] -= ss * L.q(i, L.t);
    } else {
        for (int i = 0; i < n; ++i) s[i] = L.q(i, L.t - 1) / L.r[L.t - 1];
    }
}

// Rotates the inactive basis columns so that a_k lies in the first of them; the part of
// a_k orthogonal to the active rows (0 when it depends on them).
template <bool W>
NUM_BODY double fold_row(Lp &L, int k) {
    const int n = L.n;
    double tot = 0.0;
    for (int j = n - 1; j >= L.t; --j) {
        const double sp = col_dot_row_tested<W>(L, j, k);
        if (tot == 0.0) {
            tot = sp;
        } else {
            double alpha, beta, h;
            rotation(sp, tot, &alpha, &beta, &h);
            for (int i = 0; i < n; ++i) {
                const double qj = L.q(i, j), qj1 = L.q(i, j + 1);
                L.q(i, j) = alpha * qj + beta * qj1;
                L.q(i, j + 1) = alpha * qj1 - beta * qj;
            }
            tot = h;
        }
    }
    return tot;
}

// a_k (in e) depends on the active rows: the one whose multiplier reaches zero first
// makes room, a_k taking its place. False when none can.
template <bool W>
NUM_BODY bool make_room(Lp &L, int k) {
    const int n = L.n, m = L.m;
    double *const e = L.e, *const lambda = L.lambda, *const mu = L.mu;
    double ratio = -1.0;
    int leave = -1;
    for (int j = L.t - 1; j >= 0; --j) {
        const double w = col_dot_tested<W>(L, j, e);
        if (w == 0.0) {
            mu[j] = 0.0;
            continue;
        }
        const double tau = w / L.r[j];
        mu[j] = tau;
        if (tau > 0.0 && L.p[j] != m) {
            const double cand = lambda[j] / tau;
            if (ratio < 0.0 || cand < ratio) {
                ratio = cand;
                leave = j;
            }
        }
        if (j >= 1)
            for (int i = 0; i < n; ++i) e[i] -= tau * L.ak(L.p[j], i);
    }
    if (ratio < 0.0) return false;
    for (int j = 0; j < L.t; ++j) lambda[j] = std::fmax(0.0, lambda[j] - ratio * mu[j]);
    move_to_last<W>(L, leave);
    const double g = col_dot_row<W>(L, L.t - 1, k);
    if (g == 0.0) return false;
    L.r[L.t - 1] = g;
    lambda[L.c] = 0.0;
    lambda[L.t - 1] = ratio;
    return true;
}

// Row k = p[c] enters; the search direction follows. False when it could not.
template <bool W>
NUM_BODY bool enter_row(Lp &L) {
    const int n = L.n, m = L.m, c = L.c;
    double *const s = L.s, *const e = L.e, *const lambda = L.lambda;
    int *const p = L.p;
    const int k = p[c];
    for (int i = 0; i < n; ++i) e[i] = L.ak(k, i);
    const double tot = fold_row<W>(L, k);
    if (tot != 0.0) {
        L.r[L.t] = tot;
        lambda[c] = lambda[L.t];
        lambda[L.t] = 0.0;
        L.t += 1;
    } else if (!make_room<W>(L, k)) {
        return false;
    }
    p[c] = p[L.t - 1];
    p[L.t - 1] = k;
    if (L.stage == 2 && k != m) {
        // The objective row keeps the last active position.
        const int j = L.t - 2;
        rotate_onto<W>(L, j, L.t - 1, col_dot_row<W>(L, j, k));
        p[L.t - 1] = p[j];
        p[j] = k;
        const double tmp = lambda[j];
        lambda[j] = lambda[L.t - 1];
        lambda[L.t - 1] = tmp;
    }
    if (L.stage == 1) {
        const double f = (row_dot<W>(L, k, s) - 1.0) / L.r[L.t - 1];
        for (int i = 0; i < n; ++i) s[i] -= f * L.q(i, L.t - 1);
    } else {
        for (int i = 0; i < n; ++i) s[i] = L.q(i, L.t - 1) / L.r[L.t - 1];
    }
    return true;
}

// Multipliers (active rows) and residuals (the others) at the trial point d + sigma s.
template <bool W>
NUM_BODY void trial_values(Lp &L, double sigma) {
    const int n = L.n;
    double *const d = L.d, *const s = L.s, *const e = L.e, *const mu = L.mu;
    int *const p = L.p;
    for (int i = 0; i < n; ++i) e[i] = d[i] + sigma * s[i];
    if (L.stage == 1) {
        L.v_old = L.v;
        L.v = 0.0;
        for (int j = 0; j < L.t; ++j) L.v = std::fmax(L.v, L.b[p[j]] - row_dot<W>(L, p[j], e));
    }
    for (int j = L.t - 1; j >= 0; --j) {
        const double w = col_dot_tested<W>(L, j, e);
        mu[j] = w / L.r[j];
        if (j >= 1)
            for (int i = 0; i < n; ++i) e[i] -= mu[j] * L.ak(p[j], i);
    }
    if (L.stage == 2) mu[L.t - 1] = std::fmax(0.0, mu[L.t - 1]);
    for (int i = 0; i < n; ++i) e[i] = d[i] + sigma * s[i];
    for (int j = L.t; j < L.M; ++j) {
        const int k = p[j];
        double sum = L.v - L.b[k], abs = L.v + std::fabs(L.b[k]);
        for (int i = 0; i < n; ++i) {
            const double t = L.ak(k, i) * e[i];
            sum += t;
            abs += std::fabs(t);
        }
        mu[j] = rounding_tested(sum, abs);
    }
}

// Ratio test: the first row whose multiplier or residual reaches zero blocks (its
// position in c, -1 when none); d and the multipliers move that far towards the trial.
template <bool W>
NUM_BODY void ratio_step(Lp &L) {
    const int n = L.n;
    double *const d = L.d, *const e = L.e, *const lambda = L.lambda, *const mu = L.mu;
    double ratio = 1.0;
    L.c = -1;
    for (int j = 0; j < L.M; ++j)
        if (mu[j] < 0.0) {
            const double qv = lambda[j] / (lambda[j] - mu[j]);
            if (qv < ratio) {
                ratio = qv;
                L.c = j;
            }
        }
    for (int i = 0; i < n; ++i) d[i] = (1.0 - ratio) * d[i] + ratio * e[i];
    for (int j = 0; j < L.M; ++j) lambda[j] = std::fmax(0.0, (1.0 - ratio) * lambda[j] + ratio * mu[j]);
    if (L.stage == 1) L.v = L.v_old + ratio * (L.v - L.v_old);
}

// A pass: progress bookkeeping, one change of the active set, then a step along s to the
// sphere (or, in stage 1, until the violation is gone) cut short by the first blocking row.
template <bool W>
NUM_BODY LpNext pass(Lp &L) {
    const int n = L.n;
    double *const d = L.d, *const s = L.s;
    if (!progressing<W>(L)) return LpNext::Stop;
    if (L.c < L.t) leave_row<W>(L);
    else if (!enter_row<W>(L)) return LpNext::Stop;

    // Every component of d counts in the room left, so the step ends inside the ball.
    double dd = L.rho * L.rho, sd = 0.0, ss = 0.0;
    for (int i = 0; i < n; ++i) {
        dd -= d[i] * d[i];
        sd += d[i] * s[i];
        ss += s[i] * s[i];
    }
    if (dd <= 0.0) return LpNext::Stop;
    double T = std::sqrt(ss * dd);
    if (std::fabs(sd) >= 0.000001 * T) T = std::sqrt(ss * dd + sd * sd);
    const double sigma_full = dd / (T + sd);
    double sigma = sigma_full;
    bool full = true;
    if (L.stage == 1) {
        const double a1 = sigma + 0.1 * L.v, a2 = sigma + 0.2 * L.v;
        if (sigma >= a1 || a1 >= a2) return LpNext::Stage2;
        sigma = std::fmin(L.v, sigma_full);
        full = L.v >= sigma_full;
    }
    trial_values<W>(L, sigma);
    ratio_step<W>(L);
    if (L.c >= 0) return LpNext::Pass;
    if (!full) return LpNext::Stage2;
    L.result = 1;
    return LpNext::Done;
}

template <bool W>
NUM_BODY int constrained_simplex_lp_step_body(NlpProblem *prob, double rho, const double *a, double *work) {
    Lp L;
    L.n = prob->n;
    L.m = prob->n_con;
    const int n = L.n, m = L.m;
    L.a = a;
    L.b = prob->nlc_values;
    L.d = prob->direction;
    L.p = prob->working_set;
    L.Q = work;
    L.r = L.Q + static_cast<size_t>(n) * n;
    L.s = L.r + n;
    L.e = L.s + n;
    L.lambda = L.e + n;
    L.mu = L.lambda + (m + 1);
    L.rho = rho;

    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) L.q(i, j) = i == j ? 1.0 : 0.0;
        L.d[i] = 0.0;
    }
    for (int k = 0; k < m; ++k)
        if (L.b[k] > L.v) {
            L.v = L.b[k];
            L.c = k;
        }
    for (int k = 0; k < m; ++k) {
        L.p[k] = k;
        L.lambda[k] = L.v - L.b[k];
    }
    L.t = 0;
    LpNext next = LpNext::Stage2;   // nothing violated: stage 2 at once
    if (L.v != 0.0) {
        for (int i = 0; i < n; ++i) L.s[i] = 0.0;
        L.M = m;
        next = LpNext::StageStart;
    }
    for (;;) {
        switch (next) {
        case LpNext::Stage2: next = stage2<W>(L); break;
        case LpNext::Stop: next = stop<W>(L); break;
        case LpNext::StageStart: next = stage_start<W>(L); break;
        case LpNext::Pass: next = pass<W>(L); break;
        case LpNext::Done: return L.result;
        }
    }
}

NUM_DISPATCH(int, constrained_simplex_lp_step, (NlpProblem * p, double rho, const double *a, double *work),
             (p, rho, a, work))

}  // namespace

int constrained_simplex_lp_subproblem(NlpProblem *p, double rho, const double *a, double *work) {
    return constrained_simplex_lp_step(p, rho, a, work);
}
