// NMSIMP: the Nelder-Mead simplex technique for problems whose only constraints are
// bounds. Function values only; trial points are snapped onto the bounds; a flat simplex
// is rebuilt larger (before the first iteration) or probed at its centroid, and a simplex
// whose bound-touching vertex has become collinear with another is rebuilt smaller.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/simplex_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr int kStepsPerIteration = 5;
// An evaluation a technique can no longer step around; a rebuild at too small a scale;
// a flat simplex that no larger scale made unflat.
constexpr int kEventEvalFailed = kNlpTermFinalValues;
constexpr int kEventScaleSpent = -11;
constexpr int kEventFlat = kNlpTermNoDecrease;

struct Nmsimp {
    NlpProblem *p;
    int n, k, nfree, m;
    bool bounds;
    double tau;
    const double *s;     // edge lengths (p->direction)
    double *F;           // vertex values, n + 1
    double *V;           // vertex rows, n + 1 rows of n; row n the base vertex
    double *R, *T;       // the last reflected and expansion/contraction points
    int *onb;            // per vertex j < n: coordinates on a bound at its evaluation
    int on_base = 0;     // the same for the base vertex (the record's list has n entries)
    double sigma = 1.0;  // step scale
    double rho = 1.0;    // simplex size
    int b = 0, w = 0;
    int steps_left = kStepsPerIteration;
    // R's and T's values and on-bound counts
    double fR = 0, fT = 0;
    int onR = 0, onT = 0;
    // layout of the simplex: vertex j's row, free test
    double *row(int j) const { return V + static_cast<size_t>(j) * n; }
    bool fixed(int i) const { return bounds && p->status[i] == kNlpBoundFixed; }
    bool in_simplex(int j) const { return j == n || !fixed(j); }
    int &on(int j) { return j == n ? on_base : onb[j]; }
    void copy(double *to, const double *from) const { std::memcpy(to, from, sizeof(double) * n); }
};

enum Next { kStart, kBuild, kSearch, kStep, kIterEnd, kFailed, kFlat, kFinal };

// Best by the tie rule: the base vertex first, then the lowest index.
int search_best(const Nmsimp &s) {
    int b = s.n;
    for (int j = 0; j < s.n; ++j)
        if (s.in_simplex(j) && s.F[j] < s.F[b]) b = j;
    return b;
}
int search_worst(const Nmsimp &s) {
    int w = s.n;
    for (int j = 0; j < s.n; ++j)
        if (s.in_simplex(j) && s.F[j] > s.F[w]) w = j;
    return w;
}

double size_of(const Nmsimp &s) {
    const double *vb = s.row(s.b);
    double sum = 0.0;
    for (int j = 0; j <= s.n; ++j) {
        if (!s.in_simplex(j) || j == s.b) continue;
        const double *vj = s.row(j);
        for (int i = 0; i < s.n; ++i)
            if (!s.fixed(i)) sum += simplex_size_term(vj[i] - vb[i], s.s[i]);
    }
    return s.m > 1 ? sum / (s.m - 1) : 1.0;
}

// Smallest and largest value, standard deviation of the m values.
void value_stats(const Nmsimp &s, double *lo, double *hi, double *sd) {
    double sum = 0.0;
    *lo = s.F[s.n];
    *hi = s.F[s.n];
    for (int j = 0; j <= s.n; ++j) {
        if (!s.in_simplex(j)) continue;
        sum += s.F[j];
        if (s.F[j] < *lo) *lo = s.F[j];
        if (s.F[j] > *hi) *hi = s.F[j];
    }
    const double mean = sum / s.m;
    double ss = 0.0;
    for (int j = 0; j <= s.n; ++j)
        if (s.in_simplex(j)) ss += (s.F[j] - mean) * (s.F[j] - mean);
    *sd = std::sqrt(ss / s.m);
}

void set_active(Nmsimp &s) {
    if (s.bounds) s.p->n_active_bounds = s.k + snap_and_set_status(s.p, s.p->x);
}

// What the hook reads before events 1: values of the simplex, x at the best vertex.
void publish(Nmsimp &s) {
    NlpProblem *p = s.p;
    double lo, hi, sd;
    value_stats(s, &lo, &hi, &sd);
    p->f = lo;
    p->prev_f = hi;
    p->dir_measure = sd;
    p->step = s.sigma;
    p->max_proj_grad = s.rho;
    s.copy(p->x, s.row(s.b));
    set_active(s);
}

// Evaluation of x into a trial slot; false when it failed.
bool eval_trial(Nmsimp &s, double *slot, double *f, int *on) {
    int r = snap_x_and_evaluate(s.p);
    if (r < 0) return false;
    s.copy(slot, s.p->x);
    *f = s.p->f;
    *on = r;
    return true;
}

void replace_worst(Nmsimp &s, const double *pt, double f, int on) {
    s.copy(s.row(s.w), pt);
    s.F[s.w] = f;
    s.on(s.w) = on;
}

// x := c + t (from - c) on the non-fixed coordinates.
void along(Nmsimp &s, const double *c, const double *from, double t) {
    for (int i = 0; i < s.n; ++i)
        if (!s.fixed(i)) s.p->x[i] = c[i] + t * (from[i] - c[i]);
}

// Any collinear pair among the vertices that touched a bound, seen from the centroid of
// the other vertices (the vertex sum of the last simplex step's start).
bool collinear_pair(Nmsimp &s) {
    NlpProblem *p = s.p;
    if (s.nfree < 2) return false;
    double *pc = p->gradient;
    const double *C = p->step_vec;
    for (int j = 0; j <= s.n; ++j) {
        if (!s.in_simplex(j) || s.on(j) <= 0) continue;
        for (int l = 0; l <= s.n; ++l) {
            if (l == j || !s.in_simplex(l)) continue;
            for (int i = 0; i < s.n; ++i)
                pc[i] = (s.m * C[i] - s.row(j)[i] - s.row(l)[i]) / (s.nfree - 1);
            if (simplex_collinear(p, s.row(j), s.row(l), pc)) return true;
        }
    }
    return false;
}

}  // namespace

int nlp_nmsimp(NlpProblem *p) {
    Nmsimp s{};
    s.p = p;
    s.n = p->n;
    const int n = s.n;
    s.bounds = p->has_bounds && p->status;
    s.tau = std::fmax(1e-20, p->absxconv > 0.0 ? p->absxconv : 1.491668147e-154);
    p->iteration = 0;
    p->restarts = 0;
    p->func_calls = 0;
    if (s.bounds)
        for (int i = 0; i < n; ++i) p->int_work[i] = 0;
    double *edges = p->direction;
    for (int i = 0; i < n; ++i) edges[i] = std::fmax(p->instep, p->x[i] * kNumMinNormal);
    s.s = edges;

    nlp_put_on_bounds(p, 2);
    // Only truly fixed parameters leave the simplex: a parameter whose narrow range merely
    // puts it at a bound keeps its vertex, so vertex and centroid counts agree.
    s.k = simplex_fixed_count(p);
    if (s.k >= n) return kNlpTermAllFixed;
    s.nfree = n - s.k;
    s.m = s.nfree + 1;
    s.F = p->tech_work;
    s.V = s.F + n + 1;
    s.R = s.V + static_cast<size_t>(n + 1) * n;
    s.T = s.R + n;
    s.onb = p->int_work;
    const double miss = num_missing;

    int result = 0;
    Next next = kStart;
    while (true) {
        switch (next) {
        case kStart: {
            int r = snap_x_and_evaluate(p);
            if (r < 0) {
                p->f = miss;
                return kNlpTermStartValues;
            }
            if (s.bounds) {
                s.on_base = r;
                p->n_active_bounds = s.k + r;
            }
            s.F[n] = p->f;
            s.copy(s.row(n), p->x);
            s.copy(s.R, p->x);
            s.copy(s.T, p->x);
            s.copy(p->x0, p->x);
            s.b = n;
            int h = p->iteration_hook(p, kNlpEventStart);
            s.rho = 1.0;
            if (h != 0 && h != kNlpTermRestart) {
                result = h;
                next = kFinal;
                break;
            }
            next = kBuild;
            break;
        }
        case kBuild: {
            set_active(s);
            p->iter_since_restart = 0;
            if (p->iteration != 0) p->restarts += 1;
            if (p->hess_sing_tol >= s.sigma) {
                p->iteration_hook(p, kEventScaleSpent);
                result = kNlpTermNoDecrease;
                next = kFinal;
                break;
            }
            if (s.b != n) {
                s.copy(s.row(n), s.row(s.b));
                s.F[n] = s.F[s.b];
                s.b = n;
            }
            const double t = std::fmin(s.sigma, s.rho);
            bool failed = false;
            for (int i = 0; i < n && !failed; ++i) {
                if (s.fixed(i)) continue;
                const double step = s.bounds && p->status[i] == kNlpBoundUpper ? -t : t;
                const double keep = p->x[i];
                p->x[i] += step * edges[i];
                int r = snap_x_and_evaluate(p);
                s.copy(s.row(i), p->x);
                p->x[i] = keep;
                if (r < 0) {
                    failed = true;
                    break;
                }
                s.on(i) = r;
                s.F[i] = p->f;
            }
            next = failed ? kFailed : kSearch;
            break;
        }
        case kSearch:
            s.b = search_best(s);
            next = kStep;
            break;
        case kStep: {
            s.w = search_worst(s);
            s.copy(p->x0, s.row(s.w));
            s.rho = size_of(s);
            // The centroid of the other vertices lives through the step's evaluations: not
            // in the gradient, which an objective may fill along with the value.
            double *C = p->step_vec, *c = p->work;
            for (int i = 0; i < n; ++i) {
                double sum = 0.0;
                for (int j = 0; j <= n; ++j)
                    if (s.in_simplex(j)) sum += s.row(j)[i];
                C[i] = sum / s.m;
                c[i] = (sum - s.row(s.w)[i]) / s.nfree;
            }
            const double fb = s.F[s.b], fw = s.F[s.w];
            if (fb * (fb < 0.0 ? kSimplexFlatBelow : kSimplexFlatAbove) > fw) {
                next = kFlat;
                break;
            }
            const double *vw = s.row(s.w);
            // Reflection through the centroid of the other vertices.
            for (int i = 0; i < n; ++i)
                if (!s.fixed(i)) p->x[i] = 2.0 * c[i] - vw[i];
            if (!eval_trial(s, s.R, &s.fR, &s.onR)) {
                next = kFailed;
                break;
            }
            bool shrink = false;
            if (s.fR < fb) {
                along(s, c, s.R, 2.0);
                if (!eval_trial(s, s.T, &s.fT, &s.onT)) {
                    next = kFailed;
                    break;
                }
                if (s.fT < s.fR) replace_worst(s, s.T, s.fT, s.onT);
                else replace_worst(s, s.R, s.fR, s.onR);
            } else {
                int above = 0;
                for (int j = 0; j <= n; ++j)
                    if (s.in_simplex(j) && s.F[j] > s.fR) ++above;
                if (above >= 2) {
                    replace_worst(s, s.R, s.fR, s.onR);
                } else if (above == 1) {
                    along(s, c, s.R, 0.5);
                    if (!eval_trial(s, s.T, &s.fT, &s.onT)) {
                        next = kFailed;
                        break;
                    }
                    if (s.fR < s.fT) replace_worst(s, s.R, s.fR, s.onR);
                    else replace_worst(s, s.T, s.fT, s.onT);
                } else {
                    along(s, c, vw, 0.5);
                    if (!eval_trial(s, s.T, &s.fT, &s.onT)) {
                        next = kFailed;
                        break;
                    }
                    if (s.fT <= fw) replace_worst(s, s.T, s.fT, s.onT);
                    else shrink = true;
                }
            }
            if (shrink) {
                // Halve every vertex towards the best one; a failure on the way rebuilds
                // with the size summed so far.
                const double *vb = s.row(s.b);
                s.rho = 0.0;
                bool failed = false;
                for (int j = 0; j <= n && !failed; ++j) {
                    if (!s.in_simplex(j) || j == s.b) continue;
                    double *vj = s.row(j);
                    for (int i = 0; i < n; ++i) {
                        if (s.fixed(i)) continue;
                        s.rho += simplex_size_term(vj[i] - vb[i], edges[i]);
                        p->x[i] = (vj[i] + vb[i]) / 2.0;
                    }
                    for (int i = 0; i < n; ++i)
                        if (s.fixed(i)) p->x[i] = vj[i];
                    int r = snap_x_and_evaluate(p);
                    if (r < 0) {
                        failed = true;
                        break;
                    }
                    s.copy(vj, p->x);
                    s.F[j] = p->f;
                    s.on(j) = r;
                }
                next = failed ? kFailed : kSearch;
                break;
            }
            if (s.F[s.w] < s.F[s.b]) s.b = s.w;
            next = --s.steps_left > 0 ? kStep : kIterEnd;
            break;
        }
        case kIterEnd: {
            s.steps_left = kStepsPerIteration;
            s.b = search_best(s);
            s.rho = size_of(s);
            p->iteration += 1;
            p->iter_since_restart += 1;
            publish(s);
            int h = p->iteration_hook(p, kNlpEventIteration);
            if (h == kNlpTermRestart) {
                s.copy(s.row(s.b), p->x);
                s.sigma *= 0.25;
                next = kStart;
            } else if (h != 0) {
                result = h;
                next = kFinal;
            } else if (s.bounds && p->ws_changes != 0 && collinear_pair(s)) {
                s.sigma *= 0.5;
                next = kBuild;
            } else {
                s.sigma = std::fmin(1.0, 10.0 * s.sigma);
                next = kSearch;
            }
            break;
        }
        case kFailed: {
            s.sigma *= 0.1;
            s.copy(p->x, s.row(s.b));
            if (max_scaled_difference(n, s.sigma, p->x, edges) > s.tau) {
                next = kBuild;
                break;
            }
            set_active(s);
            p->f = miss;
            int h = p->iteration_hook(p, kEventEvalFailed);
            if (h == kNlpTermRestart) {
                p->iteration += 1;
                next = kStart;
            } else {
                // A hook that lets the run go on cannot turn the failure into success.
                result = h == 0 ? kNlpTermFinalValues : h;
                next = kFinal;
            }
            break;
        }
        case kFlat: {
            if (p->iteration == 0 && s.sigma < p->step_warn) {
                s.sigma *= 10.0;
                if (s.sigma < p->step_warn) {
                    next = kBuild;
                    break;
                }
                int h = p->iteration_hook(p, kEventFlat);
                if (h == kNlpTermRestart) {
                    p->iteration += 1;
                    next = kStart;
                } else {
                    result = kNlpTermNoDecrease;
                    next = kFinal;
                }
                break;
            }
            if (s.rho >= kSimplexProbeSize) {
                const double *C = p->step_vec;
                for (int i = 0; i < n; ++i)
                    if (!s.fixed(i)) p->x[i] = C[i];
                int r = snap_x_and_evaluate(p);
                if (r >= 0 && p->f < 0.9999999999999999 * s.F[s.b]) {
                    s.copy(s.row(s.b), p->x);
                    s.F[s.b] = p->f;
                    s.on(s.b) = r;
                    s.sigma *= 0.001;
                    if (s.sigma > s.tau) {
                        next = kBuild;
                        break;
                    }
                }
                s.sigma *= 0.001;
                if (s.sigma > s.tau) {
                    next = kBuild;
                    break;
                }
            }
            publish(s);
            int h = p->iteration_hook(p, kNlpEventIteration);
            if (h == 0) {
                s.sigma *= 0.1;
                next = kBuild;
            } else if (h == kNlpTermRestart) {
                p->iteration += 1;
                next = kStart;
            } else {
                result = h;
                next = kFinal;
            }
            break;
        }
        case kFinal: {
            p->f = s.F[s.b];
            s.copy(p->x, s.row(s.b));
            set_active(s);
            if (result >= 0 && !nlp_call(p, p->objective_fn, kNlpEvalValue)) {
                result = kNlpTermStartValues;
                p->f = miss;
            }
            return result;
        }
        }
    }
}
