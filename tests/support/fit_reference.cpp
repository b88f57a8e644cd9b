// Reference fits in long double, independent of the procedure's code.
#include "tests/support/fit_reference.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Conditional log-likelihood of one observation given the random intercept u.
long double obs_ll(RefModel model, const RefObs &o, const long double *t, long double u) {
    // Any y above 0.5 counts as the event. log1p keeps the precision that log(1 + z) would lose
    // when z is tiny.
    if (model == kRefLogistic) {
        long double eta = t[0] + t[1] * o.x + u;
        // log p = -log(1 + e^-eta), log(1 - p) = -log(1 + e^eta)
        return o.y > 0.5L ? -std::log1p(std::exp(-eta)) : -std::log1p(std::exp(eta));
    }
    long double eta = t[0] + t[1] * o.x + u;
    // Poisson log-probability with a log link; lgamma(y + 1) is log(y!), so y = 3 subtracts log 6.
    // The normal and growth models never get here, as their likelihoods are computed in closed
    // form.
    return o.y * eta - std::exp(eta) - std::lgamma(o.y + 1.0L);
}

// The groups hold pointers into data, so data must outlive them and must not be resized meanwhile.
std::map<int, std::vector<const RefObs *>> by_subject(const std::vector<RefObs> &data) {
    std::map<int, std::vector<const RefObs *>> m;
    for (const RefObs &o : data) m[o.subject].push_back(&o);
    return m;
}

}  // namespace

// Returns the negative log-likelihood, not twice it. The layout of t depends on the model: mu,
// s2u, s2e for the normal one, b1, b2, b3, s2u, s2e for growth, and b0, b1, s2u for the two that
// are integrated numerically.
long double ref_neg_log_likelihood(RefModel model, const std::vector<RefObs> &data, const long double *t) {
    const long double pi = 3.141592653589793238462643383279502884L;
    auto groups = by_subject(data);
    long double total = 0;
    if (model == kRefNormal) {
        // Closed-form marginal of compound symmetry per subject.
        const long double mu = t[0], s2u = t[1], s2e = t[2];
        // Written as negated comparisons so that NaN is refused too. Infinity never counts as an
        // improvement in ref_fit's line search, which keeps accepted steps inside the valid range.
        if (!(s2u >= 0) || !(s2e > 0)) return INFINITY;
        for (auto &g : groups) {
            const long double m = g.second.size();
            long double s = 0, ss = 0;
            for (const RefObs *o : g.second) {
                s += o->y - mu;
                ss += (o->y - mu) * (o->y - mu);
            }
            // The covariance is s2e on the diagonal plus s2u everywhere, so determinant and
            // inverse need only the sums s and ss. With m = 2, s2e = s2u = 1 and both residuals 1,
            // det is 1 * 3 = 3 and quad is 2 - 4 / 3 = 2 / 3.
            const long double det = std::pow(s2e, m - 1) * (s2e + m * s2u);
            const long double quad = (ss - s2u * s * s / (s2e + m * s2u)) / s2e;
            total += 0.5L * (m * std::log(2 * pi) + std::log(det) + quad);
        }
        return total;
    }
    if (model == kRefGrowth) {
        // Per subject y ~ N(b1 a, s2e I + s2u a a') with a_j = 1 / (1 + exp(-(x_j - b2) / b3)).
        const long double b1 = t[0], b2 = t[1], b3 = t[2], s2u = t[3], s2e = t[4];
        if (!(s2u >= 0) || !(s2e > 0) || b3 == 0) return INFINITY;
        for (auto &g : groups) {
            const long double m = g.second.size();
            long double aa = 0, ar = 0, rr = 0;
            for (const RefObs *o : g.second) {
                const long double a = 1 / (1 + std::exp(-(o->x - b2) / b3)), r = o->y - b1 * a;
                aa += a * a;
                ar += a * r;
                rr += r * r;
            }
            // The same rank-one update as in the normal model, with the vector a in place of ones:
            // aa takes the place of m and ar that of s. The determinant is built directly as a
            // logarithm, so no power of s2e is formed.
            const long double logdet = m * std::log(s2e) + std::log1p(s2u * aa / s2e);
            const long double quad = (rr - s2u * ar * ar / (s2e + s2u * aa)) / s2e;
            total += 0.5L * (m * std::log(2 * pi) + logdet + quad);
        }
        return total;
    }
    const long double s2u = t[2];
    // Zero is refused here, unlike in the closed forms, because the density of u divides by s2u.
    if (!(s2u > 0)) return INFINITY;
    const long double sd = std::sqrt(s2u);
    const int points = 161;
    // The random intercept is integrated out by the trapezoid rule over 8 standard deviations on
    // each side; 161 points make 160 intervals of 0.1 sd each.
    const long double lo = -8 * sd, h = 16 * sd / (points - 1);
    std::vector<long double> w(points), lp(points);
    for (auto &g : groups) {
        long double mx = -INFINITY;
        for (int k = 0; k < points; ++k) {
            const long double u = lo + k * h;
            // Log of the joint density at this u: the normal density of the intercept, then the
            // subject's observations, which are independent given u.
            long double v = -0.5L * u * u / s2u - 0.5L * std::log(2 * pi * s2u);
            for (const RefObs *o : g.second) v += obs_ll(model, *o, t, u);
            lp[k] = v;
            if (v > mx) mx = v;
        }
        long double s = 0;
        // Dividing by the largest term before exponentiating keeps the sum from underflowing to
        // zero for subjects with many observations; mx is added back in the logarithm below. The
        // two end points get half weight.
        for (int k = 0; k < points; ++k) s += (k == 0 || k == points - 1 ? 0.5L : 1.0L) * std::exp(lp[k] - mx);
        total -= mx + std::log(s * h);
    }
    return total;
}

// Newton's method on numerical derivatives, with step halving. x changes only when the objective
// falls, so the result is never worse than the starting point; it is returned as reached if the
// iterations run out or no step helps.
std::vector<long double> ref_fit(RefModel model, const std::vector<RefObs> &data, std::vector<long double> x) {
    const int n = static_cast<int>(x.size());
    auto f = [&](const std::vector<long double> &v) { return ref_neg_log_likelihood(model, data, v.data()); };
    for (int iter = 0; iter < 200; ++iter) {
        std::vector<long double> g(n), H(n * n);
        std::vector<long double> hstep(n);
        // The step is relative to the parameter, with a floor for values near zero: x = 0 gives
        // 1e-7 and x = 100 about 1e-3.
        for (int i = 0; i < n; ++i) hstep[i] = 1e-5L * (std::fabs(x[i]) + 1e-2L);
        const long double f0 = f(x);
        for (int i = 0; i < n; ++i) {
            auto xp = x, xm = x;
            xp[i] += hstep[i];
            xm[i] -= hstep[i];
            long double fp = f(xp), fm = f(xm);
            g[i] = (fp - fm) / (2 * hstep[i]);
            // Central second difference; it reuses the two evaluations made for the gradient, so
            // the diagonal costs no further calls.
            H[i * n + i] = (fp - 2 * f0 + fm) / (hstep[i] * hstep[i]);
            for (int j = 0; j < i; ++j) {
                auto a = x, b = x, c = x, d = x;
                a[i] += hstep[i]; a[j] += hstep[j];
                b[i] += hstep[i]; b[j] -= hstep[j];
                c[i] -= hstep[i]; c[j] += hstep[j];
                d[i] -= hstep[i]; d[j] -= hstep[j];
                // The mixed derivative comes from the four corners around x. Only j < i is
                // computed, and the value is stored in both halves because the elimination reads
                // the full matrix.
                H[i * n + j] = H[j * n + i] = (f(a) - f(b) - f(c) + f(d)) / (4 * hstep[i] * hstep[j]);
            }
        }
        // Solve H d = -g by Gaussian elimination with partial pivoting.
        std::vector<long double> A(H), d(n);
        for (int i = 0; i < n; ++i) d[i] = -g[i];
        for (int c = 0; c < n; ++c) {
            int p = c;
            // Takes the largest remaining entry in the column as pivot, which limits rounding
            // error. The right-hand side d must be swapped along with the rows.
            for (int r = c + 1; r < n; ++r)
                if (std::fabs(A[r * n + c]) > std::fabs(A[p * n + c])) p = r;
            for (int k = 0; k < n; ++k) std::swap(A[c * n + k], A[p * n + k]);
            std::swap(d[c], d[p]);
            for (int r = c + 1; r < n; ++r) {
                long double m = A[r * n + c] / A[c * n + c];
                for (int k = c; k < n; ++k) A[r * n + k] -= m * A[c * n + k];
                d[r] -= m * d[c];
            }
        }
        // Back substitution from the last unknown upwards: each d[c] uses the d[k] already solved,
        // and d ends up holding the Newton step.
        for (int c = n - 1; c >= 0; --c) {
            for (int k = c + 1; k < n; ++k) d[c] -= A[c * n + k] * d[k];
            d[c] /= A[c * n + c];
        }
        long double step = 1, gmax = 0, slope = 0;
        for (int i = 0; i < n; ++i) {
            gmax = std::fmax(gmax, std::fabs(g[i]));
            // slope is the directional derivative along d. Only a negative one means that d leads
            // downhill; otherwise d is replaced by a scaled -g, in which the parameter with the
            // largest gradient moves by 0.1 (|x| + 0.1).
            slope += g[i] * d[i];
        }
        if (gmax < 1e-11L) break;
        // Away from the optimum the Hessian may be indefinite: descend along -g instead.
        if (!(slope < 0))
            for (int i = 0; i < n; ++i) d[i] = -g[i] / gmax * 0.1L * (std::fabs(x[i]) + 0.1L);
        std::vector<long double> xn(n);
        // Tries the full step first, then halves it, down to about 1.9e-6. Any decrease is
        // accepted; an infinite or NaN objective fails the comparison and leads to a shorter step.
        for (; step > 1e-6L; step *= 0.5L) {
            for (int i = 0; i < n; ++i) xn[i] = x[i] + step * d[i];
            if (f(xn) < f0) break;
        }
        // No tried step lowered the objective, so x stays as it is and the search ends.
        if (!(step > 1e-6L)) break;
        x = xn;
    }
    return x;
}

std::vector<long double> ref_one_way_ml(const std::vector<RefObs> &data) {
    auto groups = by_subject(data);
    // The group size is taken from the first subject, so the data must be non-empty and balanced,
    // with the same number of observations for each subject.
    const long double a = groups.size(), m = groups.begin()->second.size(), N = a * m;
    long double grand = 0;
    for (const RefObs &o : data) grand += o.y;
    grand /= N;
    long double ssw = 0, ssb = 0;
    for (auto &g : groups) {
        long double mean = 0;
        for (const RefObs *o : g.second) mean += o->y;
        mean /= m;
        for (const RefObs *o : g.second) ssw += (o->y - mean) * (o->y - mean);
        ssb += m * (mean - grand) * (mean - grand);
    }
    const long double s2e = ssw / (N - a);
    // Dividing by a, not a - 1, is what makes this the ML estimate and not the REML one. For the
    // Dyestuff data, ssb = 56357.5 with a = 6 and m = 5 gives (9392.9167 - 2451.25) / 5 =
    // 1388.3333. The formula applies where ssb / a is at least s2e.
    const long double s2u = (ssb / a - s2e) / m;
    return {grand, s2u, s2e};
}

std::vector<RefObs> ref_read_csv(const std::string &path, int subject_col, int x_col, int y_col) {
    std::vector<RefObs> out;
    std::ifstream in(path);
    std::string line;
    // The header line is read and dropped; columns are chosen by zero-based position, not by name.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) f.push_back(cell);
        RefObs o{};
        o.subject = std::stoi(f[static_cast<size_t>(subject_col)]);
        // A negative x_col means that the model has no covariate, and x is then 0. stoi and stold
        // throw on a field that doesn't start with a number, so missing values are not accepted in
        // the columns used.
        o.x = x_col >= 0 ? std::stold(f[static_cast<size_t>(x_col)]) : 0.0L;
        o.y = std::stold(f[static_cast<size_t>(y_col)]);
        out.push_back(o);
    }
    return out;
}
