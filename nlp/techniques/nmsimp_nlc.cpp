// The constrained simplex: NMSIMP under nonlinear constraints. A simplex of n + 1
// vertices carries the objective and every constraint function; linear models
// interpolated on it give trust-region steps (nmsimp_nlc_lp.cpp) whose merit
// f + mu * violation decides acceptance. The radius falls by stages to ABSXCONV, and the
// iteration hook, called once per stage, decides convergence.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/simplex_internal.h"
#include "numeric/numeric.h"

namespace {

// The floor of the radius, whatever ABSXCONV says.
constexpr double kRhoFloor = kNlpRelEps14;
// Shape limits of an acceptable simplex, in radii: no vertex farther than kEdgeFar from
// the pole, none closer than kEdgeNear to the face opposite it.
constexpr double kEdgeFar = 2.1;
constexpr double kEdgeNear = 0.25;
// Inverse matrices whose product with the simplex is farther than this from the identity
// have lost their accuracy.
constexpr double kInverseError = 0.1;

struct Cs {
    NlpProblem *p;
    int n, m;
    double *V;        // (m + 2) x (n + 1) vertex values: constraints, f, violation
    double *S;        // n x (n + 1): displacements, column n the pole
    double *T;        // n x n inverse of the displacements, row j for vertex j
    double *A;        // n x (m + 1) model slopes, column m minus the objective's
    double *lpw;      // work of the linear-programming step
    double *b;        // the evaluated point's values; the models' right-hand sides
    double *dx;
    double *sig, *eta, *kap;
    double rho = 0, rho_end = 0, mu = 0, absconv_eff = 0;
    int jb = 0;
    bool started = false;
    bool force_step = true, acceptable = true;
    int result = 0;

    double &v(int k, int j) const { return V[static_cast<size_t>(k) * (n + 1) + j]; }
    double &s(int i, int j) const { return S[static_cast<size_t>(i) * (n + 1) + j]; }
    double &t(int j, int i) const { return T[static_cast<size_t>(j) * n + i]; }
    double &a(int i, int k) const { return A[static_cast<size_t>(i) * (m + 1) + k]; }
    double phi(int j) const { return v(m, j) + mu * v(m + 1, j); }

    void choose_best() {
        double ph;
        jb = constrained_simplex_best_vertex(p, mu, &ph);
    }
    void vertex(int j, double *out) const {
        for (int i = 0; i < n; ++i) out[i] = s(i, n) + (j < n ? s(i, j) : 0.0);
    }
    void swap_columns(int j, int k) {
        for (int r = 0; r < m + 2; ++r) {
            double tmp = v(r, j);
            v(r, j) = v(r, k);
            v(r, k) = tmp;
        }
    }
    void store_column(int j) {
        for (int r = 0; r < m + 2; ++r) v(r, j) = b[r];
    }
    // Replaces vertex j by the pole plus dx, updating the inverse by one rank-one step.
    void replace_vertex(int j) {
        double pv = 0.0;
        for (int i = 0; i < n; ++i) {
            s(i, j) = dx[i];
            pv += t(j, i) * dx[i];
        }
        for (int i = 0; i < n; ++i) t(j, i) /= pv;
        for (int k = 0; k < n; ++k) {
            if (k == j) continue;
            double q = 0.0;
            for (int i = 0; i < n; ++i) q += t(k, i) * dx[i];
            for (int i = 0; i < n; ++i) t(k, i) -= q * t(j, i);
        }
    }
    bool evaluate() { return constrained_simplex_evaluate(p) == kSimplexEvalDone && p->eval_failed == 0.0; }
    // The evaluation budget: MAXFUNC with room for one more simplex.
    bool budget_spent() const { return p->func_calls >= p->max_func + 5.0 * n; }
};

// The steps of a run; each returns the step to take next.
enum class Next { Build, Iterate, Step, StageEnd, Report, Exit, Done };

// How laying out and evaluating a new simplex ended.
enum class Layout { Complete, Retry, Stop };

// A new simplex of radius rho at x: the pole, then one vertex along each axis, a vertex
// better than the pole becoming the pole. Retry after a failed evaluation at a halved
// radius; Stop with the result set.
Layout lay_out_simplex(Cs &c) {
    NlpProblem *p = c.p;
    const int n = c.n, m = c.m;
    double *x = p->x;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            c.s(i, j) = i == j ? c.rho : 0.0;
            c.t(i, j) = i == j ? 1.0 / c.rho : 0.0;
        }
        c.s(i, n) = x[i];
    }
    // Columns not evaluated yet never win the best-vertex choice of an early exit.
    for (int j = 0; j <= n; ++j) c.v(m, j) = num_missing;
    for (int t = 0; t <= n; ++t) {
        const int jout = t == 0 ? n : t - 1;
        const bool ok = c.evaluate();
        if (c.budget_spent()) {
            c.result = kNlpTermMaxIter;
            return Layout::Stop;
        }
        if (!ok) {
            if (c.rho > c.rho_end) {
                nlp_copy(x, p->x0, n);
                c.rho /= 2.0;
                return Layout::Retry;
            }
            c.result = kNlpTermStartValues;
            return Layout::Stop;
        }
        c.store_column(jout);
        if (jout < n) {
            if (c.b[m] >= c.v(m, n)) {
                x[jout] = c.s(jout, n);
            } else {
                // The new point becomes the pole.
                c.s(jout, n) = x[jout];
                c.swap_columns(jout, n);
                for (int k = 0; k <= jout; ++k) {
                    c.s(jout, k) = -c.rho;
                    double sum = 0.0;
                    for (int i = k; i <= jout; ++i) sum -= c.t(i, k);
                    c.t(jout, k) = sum;
                }
            }
        }
        if (t < n) x[t] += c.rho;
    }
    return Layout::Complete;
}

Next build(Cs &c) {
    NlpProblem *p = c.p;
    p->iter_since_restart = 0;
    if (p->iteration != 0) p->restarts += 1;
    const Layout layout = lay_out_simplex(c);
    if (layout == Layout::Stop) return Next::Exit;
    if (layout == Layout::Retry) return Next::Build;
    c.choose_best();
    p->radius = c.rho;
    p->prev_f = p->dir_measure;
    c.vertex(c.jb, p->x0);
    if (!c.started) {
        c.started = true;
        int h = p->iteration_hook(p, kNlpEventStart);
        // A restart asked for before the first step is the start just made.
        if (h != 0 && h != kNlpTermRestart) {
            c.result = h;
            return Next::Exit;
        }
    }
    if (p->f <= c.absconv_eff) return Next::Report;
    c.force_step = true;
    return Next::Iterate;
}

// The best vertex becomes the pole.
void best_to_pole(Cs &c) {
    const int n = c.n, jb = c.jb;
    c.swap_columns(jb, n);
    for (int i = 0; i < n; ++i) {
        const double tmp = c.s(i, jb);
        c.s(i, jb) = 0.0;
        c.s(i, n) += tmp;
        for (int k = 0; k < n; ++k) c.s(i, k) -= tmp;
    }
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int k = 0; k < n; ++k) sum -= c.t(k, i);
        c.t(jb, i) = sum;
    }
    c.jb = n;
}

// Largest |T S - I| entry (NaN when one is NaN).
double inverse_error(const Cs &c) {
    const int n = c.n;
    double err = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = i == j ? -1.0 : 0.0;
            for (int k = 0; k < n; ++k) sum += c.t(i, k) * c.s(k, j);
            if (!(std::fabs(sum) <= err)) err = std::isnan(sum) ? sum : std::fabs(sum);
        }
    return err;
}

// Linear models of every function through the vertex values.
void fit_models(Cs &c) {
    const int n = c.n, m = c.m;
    for (int k = 0; k <= m; ++k) {
        c.b[k] = -c.v(k, n);
        for (int j = 0; j < n; ++j) c.kap[j] = c.v(k, j) + c.b[k];
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int j = 0; j < n; ++j) sum += c.kap[j] * c.t(j, i);
            c.a(i, k) = k == m ? -sum : sum;
        }
    }
}

// The shape measures of every vertex: distance to the opposite face (sig) and to the
// pole (eta); whether they are within the shape limits.
bool measure_shape(Cs &c) {
    const int n = c.n;
    bool acceptable = true;
    for (int j = 0; j < n; ++j) {
        double st = 0.0, ss = 0.0;
        for (int i = 0; i < n; ++i) {
            st += c.t(j, i) * c.t(j, i);
            ss += c.s(i, j) * c.s(i, j);
        }
        c.sig[j] = 1.0 / std::sqrt(st);
        c.eta[j] = std::sqrt(ss);
        if (c.sig[j] < kEdgeNear * c.rho || c.eta[j] > kEdgeFar * c.rho) acceptable = false;
    }
    return acceptable;
}

// The vertex that spoils the shape most: the farthest beyond kEdgeFar, else the closest
// below kEdgeFar to its face; -1 when none can be blamed.
int shape_culprit(const Cs &c) {
    const int n = c.n;
    int jout = -1;
    double lim = kEdgeFar * c.rho;
    for (int j = 0; j < n; ++j)
        if (c.eta[j] > lim) {
            jout = j;
            lim = c.eta[j];
        }
    if (jout < 0)
        for (int j = 0; j < n; ++j)
            if (c.sig[j] < lim) {
                jout = j;
                lim = c.sig[j];
            }
    return jout;
}

// A point that cannot be evaluated: a new simplex at half the radius around the pole,
// while the radius allows.
Next evaluation_failed(Cs &c) {
    const int n = c.n;
    if (c.rho > c.rho_end) {
        for (int i = 0; i < n; ++i) c.p->x[i] = c.s(i, n);
        c.rho /= 2.0;
        return Next::Build;
    }
    c.result = kNlpTermFinalValues;
    return Next::Exit;
}

// The acceptability step: the vertex that spoils the shape most is replaced by one at
// half the radius along its own direction, on the side the merit favours.
Next improve_shape(Cs &c) {
    NlpProblem *p = c.p;
    const int n = c.n, m = c.m;
    const int jout = shape_culprit(c);
    bool ok = jout >= 0;
    if (ok) {
        const double scale = 0.5 * c.rho * c.sig[jout];
        for (int i = 0; i < n; ++i) c.dx[i] = scale * c.t(jout, i);
        double vplus = 0.0, vminus = 0.0, sm = 0.0;
        for (int k = 0; k <= m; ++k) {
            double sum = 0.0;
            for (int i = 0; i < n; ++i) sum += c.a(i, k) * c.dx[i];
            if (k < m) {
                vplus = std::fmax(vplus, -sum - c.v(k, n));
                vminus = std::fmax(vminus, sum - c.v(k, n));
            } else {
                sm = sum;
            }
        }
        if (c.mu * (vplus - vminus) > 2.0 * sm)
            for (int i = 0; i < n; ++i) c.dx[i] = -c.dx[i];
        c.replace_vertex(jout);
        for (int i = 0; i < n; ++i) p->x[i] = c.s(i, n) + c.dx[i];
        ok = c.evaluate();
        if (c.budget_spent()) {
            c.result = kNlpTermMaxIter;
            return Next::Exit;
        }
    }
    // A shape that no vertex can be blamed for (values that overflowed) is treated like a
    // point that cannot be evaluated.
    if (!ok) return evaluation_failed(c);
    c.store_column(jout);
    c.force_step = true;
    c.choose_best();
    return p->f <= c.absconv_eff ? Next::Report : Next::Iterate;
}

Next iterate(Cs &c) {
    if (c.jb < c.n) best_to_pole(c);
    if (!(inverse_error(c) <= kInverseError)) {
        c.result = kNlpTermNoDecrease;
        return Next::Exit;
    }
    fit_models(c);
    c.acceptable = measure_shape(c);
    if (c.force_step || c.acceptable) return Next::Step;
    return improve_shape(c);
}

// The model's predicted violation after the step dx (*vnew, the largest over the
// constraint models) and predicted objective decrease (*spred).
void predict(Cs &c, double *vnew, double *spred) {
    const int n = c.n, m = c.m;
    c.b[m] = 0.0;
    *vnew = 0.0;
    *spred = 0.0;
    for (int k = 0; k <= m; ++k) {
        double sum = c.b[k];
        for (int i = 0; i < n; ++i) sum -= c.a(i, k) * c.dx[i];
        if (k < m) *vnew = std::fmax(*vnew, sum);
        else *spred = sum;
    }
}

// Raises mu to twice what the predicted decreases require, when it is below 1.5 times
// that; true when a vertex other than the pole then has the least merit.
bool merit_moves_best(Cs &c, double pred_v, double spred) {
    const int n = c.n, m = c.m;
    const double mu_req = pred_v > kNumMinNormal ? spred / pred_v : 0.0;
    if (!(c.mu < 1.5 * mu_req)) return false;
    c.mu = 2.0 * mu_req;
    bool other = false;
    const double phn = c.phi(n);
    for (int j = 0; j < n && !other; ++j) {
        const double phj = c.phi(j);
        other = phj < phn || (phj == phn && c.mu == 0.0 && c.v(m + 1, j) < c.v(m + 1, n));
    }
    return other;
}

// The vertex to drop: the one the step moves farthest in its own direction, or one that
// lies too far from the new point; -1 when none.
int vertex_to_drop(Cs &c, double act_phi) {
    const int n = c.n;
    double ratio = act_phi <= 0.0 ? 1.0 : 0.0;
    int jout = -1;
    for (int j = 0; j < n; ++j) {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += c.t(j, i) * c.dx[i];
        const double tj = std::fabs(sum);
        if (tj > ratio) {
            jout = j;
            ratio = tj;
        }
        c.kap[j] = tj * c.sig[j];
    }
    double edge_max = 1.1 * c.rho;
    for (int j = 0; j < n; ++j) {
        if (!(c.kap[j] >= kEdgeNear * c.rho || c.kap[j] >= c.sig[j])) continue;
        double dj = c.eta[j];
        if (act_phi > 0.0) {
            double ss = 0.0;
            for (int i = 0; i < n; ++i) ss += (c.dx[i] - c.s(i, j)) * (c.dx[i] - c.s(i, j));
            dj = std::sqrt(ss);
        }
        if (dj > edge_max) {
            jout = j;
            edge_max = dj;
        }
    }
    return jout;
}

// After the new point replaced a vertex: a sufficient decrease of the merit goes on at
// the radius, a larger one at a larger radius (or a fresh simplex); else the stage ends.
Next judge_step(Cs &c, double act_phi, double pred_phi) {
    if (!(act_phi > 0.0 && act_phi >= 0.1 * pred_phi)) return Next::StageEnd;
    c.choose_best();
    if (c.p->f <= c.absconv_eff) return Next::Report;
    if (c.acceptable && act_phi >= 0.6 * pred_phi) {
        // A step that did better than its model earns a larger radius; one far better
        // than predicted, a fresh simplex around the new point.
        c.rho *= act_phi > 0.8 * pred_phi ? 2.0 : 1.5;
        if (act_phi > 2.0 * pred_phi) return Next::Build;
    }
    return Next::Iterate;
}

// The trust-region step from the pole, its evaluation and the vertex it replaces.
Next step(Cs &c) {
    NlpProblem *p = c.p;
    const int n = c.n, m = c.m;
    const int r = constrained_simplex_lp_subproblem(p, c.rho, c.A, c.lpw);
    if (r == 0 && num_norm2(n, 1, c.dx) < 0.5 * c.rho) return Next::StageEnd;
    double vnew, spred;
    predict(c, &vnew, &spred);
    const double pred_v = c.v(m + 1, n) - vnew;
    if (merit_moves_best(c, pred_v, spred)) {
        c.choose_best();
        return p->f <= c.absconv_eff ? Next::Report : Next::Iterate;
    }
    double pred_phi = c.mu * pred_v - spred;
    for (int i = 0; i < n; ++i) p->x[i] = c.s(i, n) + c.dx[i];
    c.force_step = true;
    const bool ok = c.evaluate();
    if (c.budget_spent()) {
        c.result = kNlpTermMaxIter;
        return Next::Exit;
    }
    if (!ok) return evaluation_failed(c);
    const double fnew = c.b[m], vnew_actual = c.b[m + 1];
    double act_phi = (c.v(m, n) + c.mu * c.v(m + 1, n)) - (fnew + c.mu * vnew_actual);
    if (c.mu == 0.0 && fnew == c.v(m, n)) {
        pred_phi = pred_v;
        act_phi = c.v(m + 1, n) - vnew_actual;
    }
    const int jout = vertex_to_drop(c, act_phi);
    if (jout < 0) return Next::StageEnd;
    c.replace_vertex(jout);
    c.store_column(jout);
    return judge_step(c, act_phi, pred_phi);
}

Next stage_end(Cs &c) {
    c.force_step = true;
    c.choose_best();
    if (c.p->f <= c.absconv_eff || c.acceptable) return Next::Report;
    c.force_step = false;
    return Next::Iterate;
}

// A smaller mu where the spread of the vertex values allows it (0 when no constraint
// function varies enough).
void reduce_merit_parameter(Cs &c) {
    const int n = c.n, m = c.m;
    double den = 0.0, lo = 0.0, hi = 0.0;
    for (int k = 0; k <= m; ++k) {
        lo = hi = c.v(k, n);
        for (int j = 0; j < n; ++j) {
            lo = std::fmin(lo, c.v(k, j));
            hi = std::fmax(hi, c.v(k, j));
        }
        if (k < m && lo < 0.5 * hi) {
            const double dk = std::fmax(hi, 0.0) - lo;
            den = den <= 0.0 ? dk : std::fmin(den, dk);
        }
    }
    if (den == 0.0) c.mu = 0.0;
    else if (hi - lo <= c.mu * den) c.mu = (hi - lo) / den;
}

// The end of a stage: the hook hears of it (when the radius is at its end or the best
// point moved), then the radius falls and mu may too.
Next report(Cs &c) {
    NlpProblem *p = c.p;
    p->radius = c.rho;
    if (c.rho <= 1.5 * c.rho_end || p->prev_f != p->dir_measure || p->f <= c.absconv_eff) {
        p->iteration += 1;
        p->iter_since_restart += 1;
        int h = p->iteration_hook(p, kNlpEventIteration);
        if (h == kNlpTermRestart) return Next::Build;
        if (h != 0) {
            c.result = h;
            return Next::Exit;
        }
        p->prev_f = p->dir_measure;
        c.vertex(c.jb, p->x0);
    }
    c.rho = c.rho <= 4.0 * c.rho_end ? c.rho_end : c.rho / 4.0;
    if (c.mu > 0.0) reduce_merit_parameter(c);
    return Next::Iterate;
}

Next exit_at_best(Cs &c) {
    c.choose_best();
    c.vertex(c.jb, c.p->x);
    c.p->max_proj_grad = 0.0;
    return Next::Done;
}

}  // namespace

int nlp_nmsimp_nlc(NlpProblem *p) {
    Cs c{};
    c.p = p;
    c.n = p->n;
    c.m = p->n_con;
    const int n = c.n, m = c.m;
    c.V = p->nlc_jacobian;
    c.S = p->tech_work;
    c.T = c.S + static_cast<size_t>(n) * (n + 1);
    c.A = c.T + static_cast<size_t>(n) * n;
    c.lpw = c.A + static_cast<size_t>(n) * (m + 1);
    c.b = p->nlc_values;
    c.dx = p->direction;
    // The shape measures live through evaluations: in the technique's own work area.
    c.sig = c.lpw + (static_cast<size_t>(n) * n + 3 * n + 2 * (m + 1));
    c.eta = c.sig + n;
    c.kap = p->work;

    p->restarts = 0;
    p->func_calls = 0;
    p->ws_changes = 0;
    p->n_dependent = 0;
    p->n_dependent_bounds = 0;
    p->n_active = 0;
    p->n_active_bounds = 0;
    p->iteration = 0;
    p->prev_f = p->f;
    c.absconv_eff = p->maximize ? -p->absconv : p->absconv;
    c.rho = p->instep;
    p->radius = c.rho;
    c.rho_end = std::fmax(kRhoFloor, p->absxconv);
    c.mu = 0.0;
    nlp_copy(p->x0, p->x, n);

    Next next = Next::Build;
    for (;;) {
        switch (next) {
        case Next::Build: next = build(c); break;
        case Next::Iterate: next = iterate(c); break;
        case Next::Step: next = step(c); break;
        case Next::StageEnd: next = stage_end(c); break;
        case Next::Report: next = report(c); break;
        case Next::Exit: next = exit_at_best(c); break;
        case Next::Done: return c.result;
        }
    }
}
