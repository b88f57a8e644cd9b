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

struct Lp {
    int n, m, M;
    const double *a;   // (i, k) at i * (m + 1) + k
    const double *b;
    double *d, *Q, *r, *s, *e, *lambda, *mu;
    int *p;
    int t = 0;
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

// Moves the active row at position c to the last active position, keeping the basis
// triangular against the active rows.
template <bool W>
NUM_BODY void move_to_last(Lp &L, int c) {
    if (c >= L.t - 1) return;
    const int saved_row = L.p[c];
    const double saved_lambda = L.lambda[c];
    for (int j = c; j <= L.t - 2; ++j) {
        const int kk = L.p[j + 1];
        const double sp = col_dot_row<W>(L, j, kk);
        double alpha, beta, h;
        rotation(L.r[j + 1], sp, &alpha, &beta, &h);
        L.r[j + 1] = alpha * L.r[j];
        L.r[j] = h;
        for (int i = 0; i < L.n; ++i) {
            const double qj = L.q(i, j), qj1 = L.q(i, j + 1);
            L.q(i, j + 1) = alpha * qj - beta * qj1;
            L.q(i, j) = alpha * qj1 + beta * qj;
        }
        L.p[j] = kk;
        L.lambda[j] = L.lambda[j + 1];
    }
    L.p[L.t - 1] = saved_row;
    L.lambda[L.t - 1] = saved_lambda;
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
    double *const d = L.d, *const s = L.s, *const e = L.e, *const lambda = L.lambda, *const mu = L.mu;
    int *const p = L.p;

    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) L.q(i, j) = i == j ? 1.0 : 0.0;
        d[i] = 0.0;
    }
    double v = 0.0;
    int c = -1;
    for (int k = 0; k < m; ++k)
        if (L.b[k] > v) {
            v = L.b[k];
            c = k;
        }
    for (int k = 0; k < m; ++k) {
        p[k] = k;
        lambda[k] = v - L.b[k];
    }
    L.t = 0;
    int stage;
    enum { kStageStart, kPass, kStage2, kStop } next;
    if (v == 0.0) {
        next = kStage2;
        stage = 1;   // becomes 2 at kStage2
    } else {
        for (int i = 0; i < n; ++i) s[i] = 0.0;
        L.M = m;
        stage = 1;
        next = kStageStart;
    }
    double best = 0.0;
    int t_best = 0, count = 0;
    double v_old = 0.0;
    while (true) {
        if (next == kStage2) {
            stage = 2;
            L.M = m + 1;
            c = m;
            p[m] = m;
            lambda[m] = 0.0;
            next = kStageStart;
        }
        if (next == kStop) {
            if (stage == 1) {
                next = kStage2;
                continue;
            }
            return 0;
        }
        if (next == kStageStart) {
            best = 0.0;
            count = 0;
            next = kPass;
        }
        // A pass: progress bookkeeping, then one change of the active set.
        const double measure = stage == 1 ? v : -row_dot<W>(L, m, d);
        const double threshold = std::fabs(best) <= kProgressFloor ? best : best - kProgressRelative * std::fabs(best);
        if (count == 0 || measure < threshold) {
            best = measure;
            t_best = L.t;
            count = kPassesWithoutProgress;
        } else if (L.t > t_best) {
            t_best = L.t;
            count = kPassesWithoutProgress;
        } else if (--count == 0) {
            next = kStop;
            continue;
        }
        if (c < L.t) {
            // The active row at position c leaves.
            move_to_last<W>(L, c);
            L.t -= 1;
            if (stage == 1) {
                double ss = 0.0;
                for (int i = 0; i < n; ++i) ss += s[i] * L.q(i, L.t);
                for (int i = 0; i < n; ++i) s[i] -= ss * L.q(i, L.t);
            } else {
                for (int i = 0; i < n; ++i) s[i] = L.q(i, L.t - 1) / L.r[L.t - 1];
            }
        } else {
            // Row k = p[c] enters.
            const int k = p[c];
            for (int i = 0; i < n; ++i) e[i] = L.ak(k, i);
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
            if (tot != 0.0) {
                L.r[L.t] = tot;
                lambda[c] = lambda[L.t];
                lambda[L.t] = 0.0;
                L.t += 1;
            } else {
                // a_k depends on the active rows: one of them makes room.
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
                    if (tau > 0.0 && p[j] != m) {
                        const double cand = lambda[j] / tau;
                        if (ratio < 0.0 || cand < ratio) {
                            ratio = cand;
                            leave = j;
                        }
                    }
                    if (j >= 1)
                        for (int i = 0; i < n; ++i) e[i] -= tau * L.ak(p[j], i);
                }
                if (ratio < 0.0) {
                    next = kStop;
                    continue;
                }
                for (int j = 0; j < L.t; ++j) lambda[j] = std::fmax(0.0, lambda[j] - ratio * mu[j]);
                move_to_last<W>(L, leave);
                const double g = col_dot_row<W>(L, L.t - 1, k);
                if (g == 0.0) {
                    next = kStop;
                    continue;
                }
                L.r[L.t - 1] = g;
                lambda[c] = 0.0;
                lambda[L.t - 1] = ratio;
            }
            p[c] = p[L.t - 1];
            p[L.t - 1] = k;
            if (stage == 2 && k != m) {
                // The objective row keeps the last active position.
                const int j = L.t - 2;
                const double sp = col_dot_row<W>(L, j, k);
                double alpha, beta, h;
                rotation(L.r[L.t - 1], sp, &alpha, &beta, &h);
                L.r[L.t - 1] = alpha * L.r[j];
                L.r[j] = h;
                for (int i = 0; i < n; ++i) {
                    const double qj = L.q(i, j), ql = L.q(i, L.t - 1);
                    L.q(i, L.t - 1) = alpha * qj - beta * ql;
                    L.q(i, j) = alpha * ql + beta * qj;
                }
                p[L.t - 1] = p[j];
                p[j] = k;
                const double tmp = lambda[j];
                lambda[j] = lambda[L.t - 1];
                lambda[L.t - 1] = tmp;
            }
            if (stage == 1) {
                const double f = (row_dot<W>(L, k, s) - 1.0) / L.r[L.t - 1];
                for (int i = 0; i < n; ++i) s[i] -= f * L.q(i, L.t - 1);
            } else {
                for (int i = 0; i < n; ++i) s[i] = L.q(i, L.t - 1) / L.r[L.t - 1];
            }
        }

        // Step length along s: to the sphere, or (stage 1) until the violation is gone.
        // Every component of d counts in the room left, so the step ends inside the ball.
        double dd = rho * rho, sd = 0.0, ss = 0.0;
        for (int i = 0; i < n; ++i) {
            dd -= d[i] * d[i];
            sd += d[i] * s[i];
            ss += s[i] * s[i];
        }
        if (dd <= 0.0) {
            next = kStop;
            continue;
        }
        double T = std::sqrt(ss * dd);
        if (std::fabs(sd) >= 0.000001 * T) T = std::sqrt(ss * dd + sd * sd);
        const double sigma_full = dd / (T + sd);
        double sigma = sigma_full;
        bool full = true;
        if (stage == 1) {
            const double a1 = sigma + 0.1 * v, a2 = sigma + 0.2 * v;
            if (sigma >= a1 || a1 >= a2) {
                next = kStage2;
                continue;
            }
            sigma = std::fmin(v, sigma_full);
            full = v >= sigma_full;
        }

        // Trial values at d + sigma s.
        for (int i = 0; i < n; ++i) e[i] = d[i] + sigma * s[i];
        if (stage == 1) {
            v_old = v;
            v = 0.0;
            for (int j = 0; j < L.t; ++j) v = std::fmax(v, L.b[p[j]] - row_dot<W>(L, p[j], e));
        }
        for (int j = L.t - 1; j >= 0; --j) {
            const double w = col_dot_tested<W>(L, j, e);
            mu[j] = w / L.r[j];
            if (j >= 1)
                for (int i = 0; i < n; ++i) e[i] -= mu[j] * L.ak(p[j], i);
        }
        if (stage == 2) mu[L.t - 1] = std::fmax(0.0, mu[L.t - 1]);
        for (int i = 0; i < n; ++i) e[i] = d[i] + sigma * s[i];
        for (int j = L.t; j < L.M; ++j) {
            const int k = p[j];
            double sum = v - L.b[k], abs = v + std::fabs(L.b[k]);
            for (int i = 0; i < n; ++i) {
                const double t = L.ak(k, i) * e[i];
                sum += t;
                abs += std::fabs(t);
            }
            mu[j] = rounding_tested(sum, abs);
        }

        // Ratio test: the first row whose multiplier or residual reaches zero blocks.
        double ratio = 1.0;
        c = -1;
        for (int j = 0; j < L.M; ++j)
            if (mu[j] < 0.0) {
                const double qv = lambda[j] / (lambda[j] - mu[j]);
                if (qv < ratio) {
                    ratio = qv;
                    c = j;
                }
            }
        for (int i = 0; i < n; ++i) d[i] = (1.0 - ratio) * d[i] + ratio * e[i];
        for (int j = 0; j < L.M; ++j) lambda[j] = std::fmax(0.0, (1.0 - ratio) * lambda[j] + ratio * mu[j]);
        if (stage == 1) v = v_old + ratio * (v - v_old);
        if (c >= 0) {
            next = kPass;
        } else if (full) {
            return 1;
        } else {
            next = kStage2;
        }
    }
}

NUM_DISPATCH(int, constrained_simplex_lp_step, (NlpProblem * p, double rho, const double *a, double *work),
             (p, rho, a, work))

}  // namespace

int constrained_simplex_lp_subproblem(NlpProblem *p, double rho, const double *a, double *work) {
    return constrained_simplex_lp_step(p, rho, a, work);
}
