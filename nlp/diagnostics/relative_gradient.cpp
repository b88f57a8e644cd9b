// What the Hessian at a run's result says of the gradient there: the decrease a Newton
// step that respects the bounds would still bring, and the directions in which the
// Hessian has no positive curvature, along which no step length follows from it. By them
// the end of a run is judged whatever curvature its technique kept.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/diagnostics/diag_internal.h"

#include "numeric/numeric.h"

bool nlp_held_at_bound(const NlpProblem *p, const double *g, int i) {
    if (!p->has_bounds) return false;
    const double gi = p->maximize ? -g[i] : g[i];
    return (p->lower && p->x[i] <= p->lower[i] && gi > 0.0) || (p->upper && p->x[i] >= p->upper[i] && gi < 0.0);
}

namespace {

// The bound x + d would cross in parameter i (the bound itself), or x + d where it crosses none.
double within_bounds(const NlpProblem *p, int i, double d) {
    const double to = p->x[i] + d;
    if (!p->has_bounds) return to;
    if (p->lower && to < p->lower[i]) return p->lower[i];
    if (p->upper && to > p->upper[i]) return p->upper[i];
    return to;
}

}  // namespace

NlpResultStep nlp_result_step(NlpProblem *p, const double *g, const double *H) {
    NlpResultStep s;
    if (!H) return s;
    const int n = p->n;
    const double sense = p->maximize ? -1.0 : 1.0;
    // In the minimising sense: a maximisation's Hessian is negative definite at its optimum.
    std::vector<double> gm(n);
    for (int i = 0; i < n; ++i) {
        if (nlp_is_missing_or_inf(g[i])) return s;
        gm[i] = sense * g[i];
        for (int j = 0; j <= i; ++j)
            if (nlp_is_missing_or_inf(H[num_packed_index(i, j)])) return s;
    }
    auto h = [&](int i, int j) { return sense * H[num_packed_sym_index(i, j)]; };
    // A parameter the gradient holds at its bound takes no part; one the step would take
    // past a bound is held there, and the others' step is taken again with it held.
    std::vector<char> held(n, 0);
    for (int i = 0; i < n; ++i) held[i] = nlp_held_at_bound(p, g, i) ? 1 : 0;
    std::vector<double> d(n, 0.0), o(n, 0.0);
    for (int round = 0; round <= n; ++round) {
        std::vector<int> free;
        for (int i = 0; i < n; ++i)
            if (!held[i]) free.push_back(i);
        const int k = static_cast<int>(free.size());
        std::fill(o.begin(), o.end(), 0.0);
        s.offending = 0;
        if (k == 0) break;
        // On the matrix scaled to a unit diagonal, as the covariance step's test takes it:
        // which of its eigenvalues count as zero or negative is that test's decision.
        std::vector<double> D(k), a(static_cast<size_t>(num_packed_length(k)) + 1), b(k);
        for (int r = 0; r < k; ++r) {
            const double hd = std::fabs(h(free[r], free[r]));
            D[r] = hd > kDiagTiny153 ? 1.0 / std::sqrt(hd) : 1.0;
        }
        for (int r = 0; r < k; ++r) {
            double rhs = -gm[free[r]];
            for (int j = 0; j < n; ++j)
                if (held[j]) rhs -= h(free[r], j) * d[j];
            b[r] = D[r] * rhs;
            for (int c = 0; c <= r; ++c) a[num_packed_index(r, c)] = D[r] * h(free[r], free[c]) * D[c];
        }
        std::vector<double> test(a);
        DeterminantInertia inertia;
        const int r = nlp_cov_packed_inverse(p, k, test.data(), &inertia, true);
        if (r == kNlpCovInverseFailed) return NlpResultStep{};
        std::vector<double> V(static_cast<size_t>(k) * k), ev(k), e(k);
        num_unpack_symmetric(a.data(), V.data(), k);
        num_tridiagonalize_full(k, V.data(), ev.data(), e.data());
        if (num_tridiag_ql_vectors(k, V.data(), ev.data(), e.data(), 1) != 0) return NlpResultStep{};
        // Eigenvalues come largest first: the test's zero and negative ones are the last.
        int positive = k - static_cast<int>(inertia.zero + inertia.negative);
        while (positive > 0 && !(ev[positive - 1] > 0.0)) --positive;
        std::vector<double> y(k, 0.0), z(k, 0.0);
        for (int m = 0; m < k; ++m) {
            const double *v = &V[static_cast<size_t>(m) * k];
            double vb = 0.0;
            for (int c = 0; c < k; ++c) vb += v[c] * b[c];
            for (int c = 0; c < k; ++c) {
                if (m < positive) y[c] += v[c] * vb / ev[m];
                else z[c] += v[c] * vb;
            }
        }
        s.offending = k - positive;
        bool crossed = false;
        for (int c = 0; c < k; ++c) {
            const int i = free[c];
            d[i] = D[c] * y[c];
            o[i] = D[c] * z[c];
            const double to = within_bounds(p, i, d[i]);
            if (to != p->x[i] + d[i]) {
                d[i] = to - p->x[i];
                held[i] = 1;
                crossed = true;
            }
        }
        if (!crossed) break;
    }
    double gd = 0.0, dhd = 0.0;
    for (int i = 0; i < n; ++i) {
        gd += gm[i] * d[i];
        for (int j = 0; j < n; ++j) dhd += d[i] * h(i, j) * d[j];
    }
    s.q = std::fmax(0.0, -2.0 * gd - dhd);
    s.newton = d;
    if (s.offending == 0) return s;
    // The direction without positive curvature is scaled to a change of a parameter by its
    // own size or by its curvature's scale, whichever is larger; the first bound it meets
    // is its reach. A parameter on or next to a bound the direction points at (it would
    // stop the step within a thousandth) is held there.
    double t = kNumBig;
    for (int i = 0; i < n; ++i) {
        if (o[i] == 0.0) continue;
        const double hd = std::fabs(h(i, i));
        const double size = std::fmax(std::fabs(p->x[i]), hd > kDiagTiny153 ? 1.0 / std::sqrt(hd) : 0.0);
        if (size > 0.0) t = std::fmin(t, size / std::fabs(o[i]));
    }
    auto room = [p](int i, double oi) {
        if (!p->has_bounds) return kNumBig;
        if (p->lower && oi < 0.0 && p->lower[i] > -kNumBig) return (p->x[i] - p->lower[i]) / -oi;
        if (p->upper && oi > 0.0 && p->upper[i] < kNumBig) return (p->upper[i] - p->x[i]) / oi;
        return kNumBig;
    };
    for (int i = 0; i < n; ++i)
        if (o[i] != 0.0 && room(i, o[i]) < 1e-3 * t) o[i] = 0.0;
    if (!(t > 0.0 && t < kNumBig)) {
        s.offending = 0;
        return s;
    }
    s.descent.resize(n);
    for (int i = 0; i < n; ++i) s.descent[i] = t * o[i];
    for (int i = 0; i < n; ++i)
        if (o[i] != 0.0) s.reach = std::fmin(s.reach, room(i, o[i]) / t);
    return s;
}

bool nlp_at_zero_against(double x, double d) {
    return d != 0.0 && std::fabs(x) < std::ldexp(std::fabs(d), -kNlpZeroHalvings);
}

double nlp_precision_decrease(const NlpProblem *p, double f) {
    return std::fmax(kNlpDefaultGconv, std::pow(10.0, -p->fdigits)) * std::fmax(std::fabs(f), p->fsize);
}

NlpResultStep nlp_result_step_held(NlpProblem *p, std::vector<double> g, std::vector<double> H,
                                   const std::vector<char> &held) {
    for (int i = 0; i < p->n; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (!held[k]) continue;
        g[k] = 0.0;
        for (int j = 0; j < p->n; ++j) H[static_cast<size_t>(num_packed_sym_index(i, j))] = 0.0;
        H[static_cast<size_t>(num_packed_index(i, i))] = 1.0;
    }
    return nlp_result_step(p, g.data(), H.data());
}

bool nlp_result_optimum_held(const NlpProblem *p, const NlpResultStep &held, double f) {
    return !held.newton.empty() && held.offending == 0 && held.q <= p->gconv * std::fmax(std::fabs(f), p->fsize) &&
           !(0.5 * held.q > nlp_precision_decrease(p, f));
}

namespace {

// Whether the objective with parameter i put at 0 is within immaterial of its value at the
// result. The point, value, gradient, phase and counts are put back, and the model is
// evaluated at the result again, so that its state is the result's.
bool same_value_at_zero(NlpProblem *p, int i, double immaterial) {
    const size_t n = static_cast<size_t>(p->n);
    const std::vector<double> x(p->x, p->x + n), g(p->gradient, p->gradient + n);
    const double f = p->f, phase = p->phase;
    const auto func_calls = p->func_calls, grad_calls = p->grad_calls, hess_calls = p->hess_calls;
    p->phase = kNlpPhaseChecks;
    p->x[i] = 0.0;
    const bool ok = nlp_call(p, p->objective_fn, kNlpEvalValue) && !nlp_is_missing_or_inf(p->f);
    const bool same = ok && std::fabs(p->f - f) <= immaterial;
    std::copy(x.begin(), x.end(), p->x);
    nlp_call(p, p->objective_fn, kNlpEvalValue);
    p->phase = phase;
    p->f = f;
    p->func_calls = func_calls, p->grad_calls = grad_calls, p->hess_calls = hess_calls;
    std::copy(g.begin(), g.end(), p->gradient);
    return same;
}

}  // namespace

std::vector<char> nlp_result_held_at_zero(NlpProblem *p, const double *g, const double *H) {
    std::vector<char> held;
    if (p->has_linear || p->has_nonlinear || !g || !H) return held;
    const NlpResultStep s = nlp_result_step(p, g, H);
    if (s.newton.empty()) return held;
    const double sense = p->maximize ? -1.0 : 1.0, immaterial = nlp_precision_decrease(p, p->f);
    for (int i = 0; i < p->n; ++i) {
        if (p->has_bounds && p->status && p->status[i] != kNlpBoundFree) continue;
        const double d = s.newton[static_cast<size_t>(i)];
        // What the step would bring from taking it below 0 must be more than rounding: a
        // parameter whose optimum lies inside, near 0, has a gradient of rounding there.
        // And it sits at 0 on the objective's own scale: putting it there changes nothing
        // material (against a step of a Hessian that is no guide, one far above 0 can look
        // small: a residual variance of 3.6e-8 whose gradient is 1.7e9).
        // One already below 0 that the step takes further below is at 0 where the model
        // takes it as 0 there (SINGVAR's band), whatever the step's length against it: a
        // variance of -1.1e-12 whose step is -2.7e-10 (units 1e-4); the value at 0 says so.
        const bool below = p->x[i] < 0.0 && !nlp_at_zero_against(p->x[i], d);
        if (!(d < 0.0) || !(below || nlp_at_zero_against(p->x[i], d)) || !(sense * g[i] * -d > immaterial)) continue;
        // The gradient's estimate of that change is no guide where a model that takes a
        // variance near 0 as 0 is flat in it and its gradient is the one at 0: a variance
        // of -1.1e-12 beside a residual of 1.3e-7 (units 1e-4) with a gradient of 5.4e7.
        // Where the estimate says it matters, the value at 0 says it.
        if ((below || !(std::fabs(g[i] * p->x[i]) <= immaterial)) && !(p->gradient && same_value_at_zero(p, i, immaterial)))
            continue;
        if (held.empty()) held.assign(static_cast<size_t>(p->n), 0);
        held[static_cast<size_t>(i)] = 1;
    }
    if (held.empty()) return held;
    // Only at the optimum on that boundary: with them held, the others' Hessian positive
    // definite and its Newton step within the optimum's own test. A Hessian that promises
    // more (a fit stopped short, whose step runs far past 0) holds nothing.
    const size_t packed = static_cast<size_t>(num_packed_length(p->n));
    const NlpResultStep rest =
        nlp_result_step_held(p, std::vector<double>(g, g + p->n), std::vector<double>(H, H + packed), held);
    if (!nlp_result_optimum_held(p, rest, p->f)) held.clear();
    return held;
}

void nlp_held_at_zero_note(const NlpProblem *p, int i) {
    if (p->job && p->job->noprint) return;
    int len = 0;
    const char *text = "";
    if (p->param_names) len = p->param_names[i].len, text = p->param_names[i].text;
    host_message(kNlpMsgs, kNlpMsgEndHeldAtZero, len, text);
}

double nlp_result_relative_gradient(NlpProblem *p, const double *g, const double *H) {
    const NlpResultStep s = nlp_result_step(p, g, H);
    return s.offending > 0 ? kNlpResultNotDefinite : s.q;
}
