// NMSIM2: the second Nelder-Mead simplex technique under bounds. One vertex per free
// parameter along its axis, iterations of five moves with a second, shorter expansion, a
// centroid probe of a flat simplex, an angle test that rebuilds when a vertex that met a
// bound has become collinear with another, and rebuilds after many bound hits.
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

constexpr int kMovesPerIteration = 5;
constexpr int kEventEvalFailed = kNlpTermFinalValues;
constexpr int kEventScaleSpent = -11;

struct Nmsim2 {
    NlpProblem *p;
    int n, nfree;
    bool with_status;
    double tol;
    const double *d;      // edge lengths (p->direction)
    double *table;        // vertex k at k * (n + 1): n coordinates, then its value
    int *flags;           // vertex numbers (index + 1) whose evaluation put a parameter on a bound
    int n_flags = 0;
    int hits = 0;         // bound status changes since the last build
    double s = 1.0;       // step scale
    double w = 1.0;       // simplex size
    double h = 0.0;       // best value
    int best = 0, worst = 0;
    int moves = kMovesPerIteration;
    double sb = 1.0;      // scale of the next build
    double miss = 0.0;    // the missing value f gets on a failure
    int result = 0;

    double *v(int k) const { return table + static_cast<size_t>(k) * (n + 1); }
    double &val(int k) const { return table[static_cast<size_t>(k) * (n + 1) + n]; }
    bool fixed(int i) const { return with_status && p->status[i] == kNlpBoundFixed; }
    void copy(double *to, const double *from) const { nlp_copy(to, from, n); }
    void flag(int k) {
        if (p->ws_changes != 0 && n_flags < n) flags[n_flags++] = k + 1;
    }
};

// Snaps x onto the bounds it lies on, beyond or within tolerance of, recording the status
// and its changes, and evaluates there: the callback's result, or -3 when eval_failed is
// set afterwards. Fixed parameters count as active and are left alone.
int snap_and_evaluate(NlpProblem *p) {
    int changes = 0, active = 0;
    if (p->has_bounds && p->status) {
        const double b = simplex_bound_tol(p);
        for (int i = 0; i < p->n; ++i) {
            int &st = p->status[i];
            if (st == kNlpBoundFixed) {
                ++active;
                continue;
            }
            const double l = p->lower[i], u = p->upper[i];
            double &x = p->x[i];
            if (l > -kNumBig && b * (std::fabs(l) + 1.0) >= x - l) {
                x = l;
                if (st != kNlpBoundLower) ++changes;
                st = kNlpBoundLower;
                ++active;
            } else if (u < kNumBig && b * (std::fabs(u) + 1.0) >= u - x) {
                x = u;
                if (st != kNlpBoundUpper) ++changes;
                st = kNlpBoundUpper;
                ++active;
            } else {
                st = kNlpBoundFree;
            }
        }
    }
    p->ws_changes = changes;
    p->n_active_bounds = active;
    p->eval_what = kNlpEvalValue;
    int r = p->objective_fn(p);
    if (p->eval_failed != 0.0) return kNlpTermFinalValues;   // a NaN counts as set
    return r;
}

bool evaluate(Nmsim2 &s) { return snap_and_evaluate(s.p) == 0; }

// Size of the simplex relative to the best vertex.
double size_of(const Nmsim2 &s) {
    const double *b = s.v(s.best);
    double sum = 0.0;
    for (int k = 0; k <= s.nfree; ++k) {
        if (k == s.best) continue;
        for (int i = 0; i < s.n; ++i)
            if (!s.fixed(i)) sum += simplex_size_term(s.v(k)[i] - b[i], s.d[i]);
    }
    return s.nfree > 0 ? sum / s.nfree : 1.0;
}

void stats(const Nmsim2 &s, double *lo, double *hi, double *sd) {
    const int m = s.nfree + 1;
    double sum = 0.0;
    *lo = *hi = s.val(0);
    for (int k = 0; k < m; ++k) {
        sum += s.val(k);
        if (s.val(k) < *lo) *lo = s.val(k);
        if (s.val(k) > *hi) *hi = s.val(k);
    }
    const double mean = sum / m;
    double ss = 0.0;
    for (int k = 0; k < m; ++k) ss += (s.val(k) - mean) * (s.val(k) - mean);
    *sd = std::sqrt(ss / m);
}

void publish(Nmsim2 &s) {
    NlpProblem *p = s.p;
    double lo, hi, sd;
    stats(s, &lo, &hi, &sd);
    p->dir_measure = sd;
    p->f = lo;
    p->prev_f = hi;
    p->step = s.s;
    p->max_proj_grad = s.w;
    s.copy(p->x, s.v(s.best));
}

// The angle test over the flagged vertices; C is the all-vertex centroid of the last
// move's start.
bool collinear_pair(Nmsim2 &s) {
    if (s.nfree < 2) return false;
    NlpProblem *p = s.p;
    const int m = s.nfree + 1;
    const double *C = p->step_vec;
    double *c = p->gradient;
    for (int e = 0; e < s.n_flags; ++e) {
        const int vm = s.flags[e] - 1;
        for (int t = 0; t < m; ++t) {
            if (t == vm) continue;
            for (int i = 0; i < s.n; ++i) c[i] = (C[i] * m - s.v(vm)[i] - s.v(t)[i]) / (s.nfree - 1);
            if (simplex_collinear(p, s.v(vm), s.v(t), c)) return true;
        }
    }
    return false;
}

// The steps of a run; each returns the step to take next.
enum class Next { Build, Move, IterEnd, Failed, Flat, Finish, Done };

// A new simplex around the best vertex: one vertex along each free axis.
Next build(Nmsim2 &s) {
    NlpProblem *p = s.p;
    const int n = s.n;
    // The scale is the build's from its start: a failed vertex then shrinks it tenfold
    // again at every attempt instead of retrying the same scale forever.
    s.s = s.sb;
    p->iter_since_restart = 0;
    if (p->iteration != 0) p->restarts += 1;
    if (p->hess_sing_tol >= s.sb) {
        p->iteration_hook(p, kEventScaleSpent);
        s.result = kNlpTermNoDecrease;
        return Next::Finish;
    }
    s.n_flags = 0;
    s.hits = 0;
    if (s.with_status)
        for (int i = 0; i < n; ++i) s.flags[i] = 0;
    if (s.best != 0) {
        s.copy(s.v(0), s.v(s.best));
        s.val(0) = s.h;
        s.best = 0;
    }
    const double t = std::fmin(s.sb, s.w);
    int vk = 0;
    for (int i = 0; i < n; ++i) {
        if (s.fixed(i)) continue;
        ++vk;
        double *vert = s.v(vk);
        s.copy(vert, p->x);
        const double keep = p->x[i];
        p->x[i] += t * s.d[i];
        const bool ok = evaluate(s);
        vert[i] = p->x[i];
        p->x[i] = keep;
        if (!ok) return Next::Failed;
        s.flag(vk);
        s.val(vk) = p->f;
        s.hits += p->ws_changes;
    }
    s.moves = kMovesPerIteration;
    return Next::Move;
}

// Trial points change the free coordinates only: x = ta a + tb b there, vw elsewhere.
void trial(Nmsim2 &s, const double *vw, const double *a, const double *b, double ta, double tb) {
    for (int i = 0; i < s.n; ++i) s.p->x[i] = s.fixed(i) ? vw[i] : ta * a[i] + tb * b[i];
}

// The evaluated point x replaces the worst vertex vw.
void take_point(Nmsim2 &s, double *vw) {
    s.copy(vw, s.p->x);
    s.val(s.worst) = s.p->f;
    s.flag(s.worst);
    s.hits += s.p->ws_changes;
}

// The reflection r (now the worst vertex, value fr) was better than the worst: expand
// beyond it, twice then 1.4 times, when it is the best, else contract outside when it is
// still the worst of the others. False when an evaluation failed.
bool expand_or_contract(Nmsim2 &s, double *vw, const double *c, double fr) {
    NlpProblem *p = s.p;
    const int n = s.n, m = s.nfree + 1;
    const double *r = vw;
    if (fr < s.h) {
        for (int i = 0; i < n; ++i) p->x[i] = s.fixed(i) ? r[i] : r[i] + 2.0 * (r[i] - c[i]);
        if (!evaluate(s)) return false;
        if (p->f < fr) {
            take_point(s, vw);
            return true;
        }
        for (int i = 0; i < n; ++i) p->x[i] = s.fixed(i) ? r[i] : r[i] + 1.4 * (r[i] - c[i]);
        if (!evaluate(s)) return false;
        if (p->f < fr) take_point(s, vw);
        return true;
    }
    bool below_other = false;
    for (int j = 0; j < m; ++j)
        if (j != s.worst && fr < s.val(j)) below_other = true;
    if (!below_other) {
        for (int i = 0; i < n; ++i) p->x[i] = s.fixed(i) ? r[i] : (r[i] + c[i]) * 0.5;
        if (!evaluate(s)) return false;
        if (p->f <= fr) take_point(s, vw);
    }
    return true;
}

// Halves every vertex towards the best one.
Next shrink(Nmsim2 &s) {
    NlpProblem *p = s.p;
    const int n = s.n, m = s.nfree + 1;
    const double *b = s.v(s.best);
    double d_old = 0.0, d_new = 0.0;
    s.w = 0.0;
    for (int j = 0; j < m; ++j) {
        if (j == s.best) continue;
        double *vj = s.v(j);
        for (int i = 0; i < n; ++i) {
            if (s.fixed(i)) {
                p->x[i] = vj[i];
                continue;
            }
            const double nv = b[i] + 0.5 * (vj[i] - b[i]);
            d_old += std::fabs(vj[i] - b[i]);
            d_new += std::fabs(nv - b[i]);
            s.w += simplex_size_term(nv - b[i], s.d[i]);
            p->x[i] = nv;
        }
        if (!evaluate(s)) return Next::Failed;
        s.copy(vj, p->x);
        s.val(j) = p->f;
        s.flag(j);
        s.hits += p->ws_changes;
    }
    if (d_old == 0.0 || !(d_new <= 0.75 * d_old)) {
        // Halving no longer shrinks the simplex (rounding has taken over, or the vertices
        // have met): another shrink would find the same points.
        p->iteration_hook(p, kEventScaleSpent);
        s.result = kNlpTermNoDecrease;
        return Next::Finish;
    }
    return Next::Move;
}

// One move: the worst vertex is reflected through the centroid of the others, then
// contracted inside (with a shrink when that fails), expanded or contracted outside.
Next move(Nmsim2 &s) {
    NlpProblem *p = s.p;
    const int n = s.n, m = s.nfree + 1;
    s.best = s.worst = 0;
    for (int j = 1; j < m; ++j) {
        if (s.val(j) < s.val(s.best)) s.best = j;
        if (s.val(j) > s.val(s.worst)) s.worst = j;
    }
    s.h = s.val(s.best);
    const double Y = s.val(s.worst);
    double *vw = s.v(s.worst);
    s.copy(p->x0, vw);
    s.w = size_of(s);
    // The centroid of the other vertices lives through the move's evaluations: not in the
    // gradient, which an objective may fill along with the value.
    double *C = p->step_vec, *c = p->work;
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int j = 0; j < m; ++j) sum += s.v(j)[i];
        C[i] = sum / m;
        c[i] = (sum - vw[i]) / s.nfree;
    }
    if (Y < s.h * (s.h < 0.0 ? kSimplexFlatBelow : kSimplexFlatAbove)) return Next::Flat;
    trial(s, vw, c, vw, 2.0, -1.0);
    if (!evaluate(s)) return Next::Failed;
    const double fr = p->f;
    if (fr >= Y) {
        trial(s, vw, vw, c, 0.5, 0.5);
        if (!evaluate(s)) return Next::Failed;
        if (!(p->f < Y)) return shrink(s);
        take_point(s, vw);
    } else {
        s.copy(vw, p->x);
        s.val(s.worst) = fr;
        if (!expand_or_contract(s, vw, c, fr)) return Next::Failed;
    }
    if (s.val(s.worst) < s.h) {
        s.best = s.worst;
        s.h = s.val(s.worst);
    }
    if (--s.moves > 0) return Next::Move;
    s.moves = kMovesPerIteration;
    return Next::IterEnd;
}

Next iteration_end(Nmsim2 &s) {
    NlpProblem *p = s.p;
    s.w = size_of(s);
    publish(s);
    p->iter_since_restart += 1;
    p->iteration += 1;
    int hr = p->iteration_hook(p, kNlpEventIteration);
    if (hr == kNlpTermRestart) {
        s.copy(s.v(s.best), p->x);
        s.h = s.val(s.best) = p->f;
        s.sb = 0.001 * s.s;
        return Next::Build;
    }
    if (hr != 0) {
        s.result = hr;
        return Next::Finish;
    }
    if (collinear_pair(s)) {
        s.sb = 0.1 * s.s;
        return Next::Build;
    }
    s.s = std::fmin(1.0, 10.0 * s.s);
    const int per = 4 * s.n < 40 ? 4 * s.n : 40;
    if (s.hits / per > p->restarts) {
        s.sb = s.s;
        return Next::Build;
    }
    return Next::Move;
}

// An evaluation failed: rebuild ten times smaller while that still moves the point.
Next failed(Nmsim2 &s) {
    NlpProblem *p = s.p;
    s.sb = 0.1 * s.s;
    s.copy(p->x, s.v(s.best));
    if (max_scaled_difference(s.n, s.sb, p->x, s.d) > s.tol) return Next::Build;
    p->f = s.miss;
    int hr = p->iteration_hook(p, kEventEvalFailed);
    if (hr == kNlpTermRestart) return Next::Build;
    // A hook that lets the run go on cannot turn the failure into success.
    s.result = hr == 0 ? kNlpTermFinalValues : hr;
    return Next::Finish;
}

// Probes the centroid of a flat simplex that is not too small; true when the simplex is
// to be rebuilt (the new vertices are laid out around the probed centroid).
bool probe_centroid(Nmsim2 &s) {
    NlpProblem *p = s.p;
    const double *C = p->step_vec;
    for (int i = 0; i < s.n; ++i) p->x[i] = s.fixed(i) ? s.v(s.best)[i] : C[i];
    const bool ok = evaluate(s);
    if (ok && p->f < s.h * 0.9999999999999999) {
        s.copy(s.v(s.best), p->x);
        s.h = s.val(s.best) = p->f;
        if (0.001 * s.s > s.tol) {
            s.sb = 0.001 * s.s;
            return true;
        }
        s.s *= 0.000001;
        return false;
    }
    if (0.001 * s.s > s.tol) {
        s.sb = 0.001 * s.s;
        return true;
    }
    s.s *= 0.001;
    return false;
}

Next flat(Nmsim2 &s) {
    NlpProblem *p = s.p;
    if (s.w > kSimplexProbeSize && probe_centroid(s)) return Next::Build;
    publish(s);
    int hr = p->iteration_hook(p, kNlpEventIteration);
    if (hr == 0 || hr == kNlpTermRestart) {
        s.sb = 0.1 * s.s;
        return Next::Build;
    }
    s.result = hr;
    return Next::Finish;
}

// The best vertex is the result, with its bound status, and f evaluated there again
// after a success.
Next finish(Nmsim2 &s) {
    NlpProblem *p = s.p;
    const int n = s.n;
    p->f = s.h;
    s.copy(p->x, s.v(s.best));
    if (s.with_status) {
        int active = 0;
        for (int i = 0; i < n; ++i) {
            int &st = p->status[i];
            if (st != kNlpBoundFixed) {
                if (p->lower[i] > -kNumBig && p->x[i] <= p->lower[i]) {
                    st = kNlpBoundLower;
                    p->x[i] = p->lower[i];
                } else if (p->upper[i] < kNumBig && p->x[i] >= p->upper[i]) {
                    st = kNlpBoundUpper;
                    p->x[i] = p->upper[i];
                } else {
                    st = kNlpBoundFree;
                }
            }
            if (st != kNlpBoundFree) ++active;
        }
        p->n_active_bounds = active;
    }
    if (s.result >= 0 && !nlp_call(p, p->objective_fn, kNlpEvalValue)) {
        p->f = s.miss;
        s.result = kNlpTermStartValues;
    }
    return Next::Done;
}

}  // namespace

int nlp_nmsim2(NlpProblem *p) {
    Nmsim2 s{};
    s.p = p;
    s.n = p->n;
    const int n = s.n;
    s.with_status = p->has_bounds && p->status;
    s.tol = std::fmax(1e-20, p->absxconv);
    p->iteration = 0;
    p->restarts = 0;
    p->func_calls = 0;
    double *d = p->direction;
    for (int i = 0; i < n; ++i) d[i] = std::fmax(p->instep, p->x[i] * kNumMinNormal);
    s.d = d;
    s.table = p->tech_work;
    s.flags = p->int_work;
    s.miss = num_missing;

    nlp_put_on_bounds(p, 2);
    // Only fixed parameters lose their vertex; one whose narrow range leaves it at a bound
    // keeps it, so the vertex count and the centroid divisors agree.
    const int k = simplex_fixed_count(p);
    if (k >= n) return kNlpTermAllFixed;
    s.nfree = n - k;
    if (!evaluate(s)) {
        p->f = s.miss;
        return kNlpTermStartValues;
    }
    s.copy(s.v(0), p->x);
    s.val(0) = s.h = p->f;
    s.copy(p->x0, p->x);
    s.best = 0;

    s.result = p->iteration_hook(p, kNlpEventStart);
    Next next = (s.result == 0 || s.result == kNlpTermRestart) ? Next::Build : Next::Finish;
    for (;;) {
        switch (next) {
        case Next::Build: next = build(s); break;
        case Next::Move: next = move(s); break;
        case Next::IterEnd: next = iteration_end(s); break;
        case Next::Failed: next = failed(s); break;
        case Next::Flat: next = flat(s); break;
        case Next::Finish: next = finish(s); break;
        case Next::Done: return s.result;
        }
    }
}
