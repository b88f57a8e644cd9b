// NMSIMP: the Nelder-Mead simplex technique for problems whose only constraints are
// bounds. Function values only; trial points are snapped onto the bounds; a flat simplex
// is rebuilt larger (before the first iteration) or probed at its centroid, and a simplex
// whose bound-touching vertex has become collinear with another is rebuilt smaller.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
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
    double miss = 0.0;   // the missing value f gets on a failure
    int result = 0;
    // layout of the simplex: vertex j's row, free test
    double *row(int j) const { return V + static_cast<size_t>(j) * n; }
    bool fixed(int i) const { return bounds && p->status[i] == kNlpBoundFixed; }
    bool in_simplex(int j) const { return j == n || !fixed(j); }
    int &on(int j) { return j == n ? on_base : onb[j]; }
    void copy(double *to, const double *from) const { nlp_copy(to, from, n); }
};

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


// The steps of a run; each returns the step to take next.
enum class Next { Start, Build, Search, Step, IterEnd, Failed, Flat, Final, Done };

Next start(Nmsimp &s) {
    NlpProblem *p = s.p;
    const int n = s.n;
    int r = snap_x_and_evaluate(p);
    if (r < 0) {
        p->f = s.miss;
        s.result = kNlpTermStartValues;
        return Next::Done;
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
        s.result = h;
        return Next::Final;
    }
    return Next::Build;
}

// A new simplex around the best vertex, made the base, at the smaller of step scale and
// simplex size.
Next build(Nmsimp &s) {
    NlpProblem *p = s.p;
    const int n = s.n;
    set_active(s);
    p->iter_since_restart = 0;
    if (p->iteration != 0) p->restarts += 1;
    if (p->hess_sing_tol >= s.sigma) {
        p->iteration_hook(p, kEventScaleSpent);
        s.result = kNlpTermNoDecrease;
        return Next::Final;
    }
    if (s.b != n) {
        s.copy(s.row(n), s.row(s.b));
        s.F[n] = s.F[s.b];
        s.b = n;
    }
    const double t = std::fmin(s.sigma, s.rho);
    for (int i = 0; i < n; ++i) {
        if (s.fixed(i)) continue;
        const double step = s.bounds && p->status[i] == kNlpBoundUpper ? -t : t;
        const double keep = p->x[i];
        p->x[i] += step * s.s[i];
        int r = snap_x_and_evaluate(p);
        s.copy(s.row(i), p->x);
        p->x[i] = keep;
        if (r < 0) return Next::Failed;
        s.on(i) = r;
        s.F[i] = p->f;
    }
    return Next::Search;
}

Next search(Nmsimp &s) {
    s.b = search_best(s);
    return Next::Step;
}

// How a simplex step ended after its reflection.
enum class Move { Replaced, Shrink, Failed };

// The reflection R was better than the best vertex: try the expansion beyond it.
Move expand(Nmsimp &s, const double *c) {
    along(s, c, s.R, 2.0);
    if (!eval_trial(s, s.T, &s.fT, &s.onT)) return Move::Failed;
    if (s.fT < s.fR) replace_worst(s, s.T, s.fT, s.onT);
    else replace_worst(s, s.R, s.fR, s.onR);
    return Move::Replaced;
}

// The reflection was not better than the best vertex: keep it while two vertices are
// worse, else contract outside (one worse) or inside (none).
Move contract(Nmsimp &s, const double *c, double fw) {
    const int n = s.n;
    int above = 0;
    for (int j = 0; j <= n; ++j)
        if (s.in_simplex(j) && s.F[j] > s.fR) ++above;
    if (above >= 2) {
        replace_worst(s, s.R, s.fR, s.onR);
    } else if (above == 1) {
        along(s, c, s.R, 0.5);
        if (!eval_trial(s, s.T, &s.fT, &s.onT)) return Move::Failed;
        if (s.fR < s.fT) replace_worst(s, s.R, s.fR, s.onR);
        else replace_worst(s, s.T, s.fT, s.onT);
    } else {
        along(s, c, s.row(s.w), 0.5);
        if (!eval_trial(s, s.T, &s.fT, &s.onT)) return Move::Failed;
        if (s.fT <= fw) replace_worst(s, s.T, s.fT, s.onT);
        else return Move::Shrink;
    }
    return Move::Replaced;
}

// Halve every vertex towards the best one; a failure on the way rebuilds with the size
// summed so far.
Next shrink(Nmsimp &s) {
    NlpProblem *p = s.p;
    const int n = s.n;
    const double *vb = s.row(s.b);
    s.rho = 0.0;
    for (int j = 0; j <= n; ++j) {
        if (!s.in_simplex(j) || j == s.b) continue;
        double *vj = s.row(j);
        for (int i = 0; i < n; ++i) {
            if (s.fixed(i)) continue;
            s.rho += simplex_size_term(vj[i] - vb[i], s.s[i]);
            p->x[i] = (vj[i] + vb[i]) / 2.0;
        }
        for (int i = 0; i < n; ++i)
            if (s.fixed(i)) p->x[i] = vj[i];
        int r = snap_x_and_evaluate(p);
        if (r < 0) return Next::Failed;
        s.copy(vj, p->x);
        s.F[j] = p->f;
        s.on(j) = r;
    }
    return Next::Search;
}

// One simplex step: the worst vertex is reflected through the centroid of the others,
// then expanded, contracted or the simplex shrunk.
Next step(Nmsimp &s) {
    NlpProblem *p = s.p;
    const int n = s.n;
    s.w = search_worst(s);
    s.copy(p->x0, s.row(s.w));
    s.rho = size_of(s);
    // The centroid of the other vertices lives through the step's evaluations: not in the
    // gradient, which an objective may fill along with the value.
    double *C = p->step_vec, *c = p->work;
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int j = 0; j <= n; ++j)
            if (s.in_simplex(j)) sum += s.row(j)[i];
        C[i] = sum / s.m;
        c[i] = (sum - s.row(s.w)[i]) / s.nfree;
    }
    const double fb = s.F[s.b], fw = s.F[s.w];
    if (fb * (fb < 0.0 ? kSimplexFlatBelow : kSimplexFlatAbove) > fw) return Next::Flat;
    const double *vw = s.row(s.w);
    // Reflection through the centroid of the other vertices.
    for (int i = 0; i < n; ++i)
        if (!s.fixed(i)) p->x[i] = 2.0 * c[i] - vw[i];
    if (!eval_trial(s, s.R, &s.fR, &s.onR)) return Next::Failed;
    const Move move = s.fR < fb ? expand(s, c) : contract(s, c, fw);
    if (move == Move::Failed) return Next::Failed;
    if (move == Move::Shrink) return shrink(s);
    if (s.F[s.w] < s.F[s.b]) s.b = s.w;
    return --s.steps_left > 0 ? Next::Step : Next::IterEnd;
}

Next iteration_end(Nmsimp &s) {
    NlpProblem *p = s.p;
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
        return Next::Start;
    }
    if (h != 0) {
        s.result = h;
        return Next::Final;
    }
    if (s.bounds && p->ws_changes != 0 && collinear_pair(s)) {
        s.sigma *= 0.5;
        return Next::Build;
    }
    s.sigma = std::fmin(1.0, 10.0 * s.sigma);
    return Next::Search;
}

// A hook's answer after an event that ends the run unless it asks for a restart (which
// counts as an iteration): the run ends with result otherwise.
Next restart_or_end(Nmsimp &s, int h, int result) {
    if (h == kNlpTermRestart) {
        s.p->iteration += 1;
        return Next::Start;
    }
    s.result = result;
    return Next::Final;
}

// An evaluation failed: rebuild ten times smaller while that still moves the point.
Next failed(Nmsimp &s) {
    NlpProblem *p = s.p;
    s.sigma *= 0.1;
    s.copy(p->x, s.row(s.b));
    if (max_scaled_difference(s.n, s.sigma, p->x, s.s) > s.tau) return Next::Build;
    set_active(s);
    p->f = s.miss;
    int h = p->iteration_hook(p, kEventEvalFailed);
    // A hook that lets the run go on cannot turn the failure into success.
    return restart_or_end(s, h, h == 0 ? kNlpTermFinalValues : h);
}

// A flat simplex before the first iteration is rebuilt ten times larger up to the step
// warning.
Next widen(Nmsimp &s) {
    NlpProblem *p = s.p;
    s.sigma *= 10.0;
    if (s.sigma < p->step_warn) return Next::Build;
    return restart_or_end(s, p->iteration_hook(p, kEventFlat), kNlpTermNoDecrease);
}

// Probes the centroid of a flat simplex that is not too small; true when the simplex is
// to be rebuilt (around the centroid when it was better).
bool probe_centroid(Nmsimp &s) {
    NlpProblem *p = s.p;
    const double *C = p->step_vec;
    for (int i = 0; i < s.n; ++i)
        if (!s.fixed(i)) p->x[i] = C[i];
    int r = snap_x_and_evaluate(p);
    if (r >= 0 && p->f < 0.9999999999999999 * s.F[s.b]) {
        s.copy(s.row(s.b), p->x);
        s.F[s.b] = p->f;
        s.on(s.b) = r;
        s.sigma *= 0.001;
        if (s.sigma > s.tau) return true;
    }
    s.sigma *= 0.001;
    return s.sigma > s.tau;
}

Next flat(Nmsimp &s) {
    NlpProblem *p = s.p;
    if (p->iteration == 0 && s.sigma < p->step_warn) return widen(s);
    if (s.rho >= kSimplexProbeSize && probe_centroid(s)) return Next::Build;
    publish(s);
    int h = p->iteration_hook(p, kNlpEventIteration);
    if (h == 0) {
        s.sigma *= 0.1;
        return Next::Build;
    }
    return restart_or_end(s, h, h);
}

// The best vertex is the result, with f evaluated there again after a success.
Next finish(Nmsimp &s) {
    NlpProblem *p = s.p;
    p->f = s.F[s.b];
    s.copy(p->x, s.row(s.b));
    set_active(s);
    if (s.result >= 0 && !nlp_call(p, p->objective_fn, kNlpEvalValue)) {
        s.result = kNlpTermStartValues;
        p->f = s.miss;
    }
    return Next::Done;
}

}  // namespace

int nlp_nmsimp(NlpProblem *p) {
    Nmsimp s{};
    s.p = p;
    s.n = p->n;
    const int n = s.n;
    s.bounds = p->has_bounds && p->status;
    s.tau = std::fmax(1e-20, p->absxconv > 0.0 ? p->absxconv : kNlpSqrtTiny);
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
    s.miss = num_missing;

    Next next = Next::Start;
    for (;;) {
        switch (next) {
        case Next::Start: next = start(s); break;
        case Next::Build: next = build(s); break;
        case Next::Search: next = search(s); break;
        case Next::Step: next = step(s); break;
        case Next::IterEnd: next = iteration_end(s); break;
        case Next::Failed: next = failed(s); break;
        case Next::Flat: next = flat(s); break;
        case Next::Final: next = finish(s); break;
        case Next::Done: return s.result;
        }
    }
}
