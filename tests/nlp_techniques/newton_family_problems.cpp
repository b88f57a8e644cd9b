// Further Moré-Garbow-Hillstrom and bounded Hock-Schittkowski problems with the published
// starts and optima, written once for doubles and for hyper-dual numbers (exact first
// and second derivatives).
#include "tests/nlp_techniques/newton_family_problems.h"

#include <cmath>

#include "numeric/numeric.h"

namespace {

// The mixed part follows the chain rule for second derivatives: f' * d12 + f'' * d1 * d2, with f'
// = 1/v and f'' = -1/v^2. For v = 2, d1 = d2 = 1 and d12 = 0 the parts are log 2, 0.5, 0.5 and
// -0.25.
Hd log(Hd a) { return Hd(std::log(a.v), a.d1 / a.v, a.d2 / a.v, a.d12 / a.v - a.d1 * a.d2 / (a.v * a.v)); }
// The overload above hides the global log inside this namespace, so the double instances of the
// templates need their own here.
double log(double a) { return std::log(a); }
using std::exp;
using std::sin;

// The three terms differ hugely in scale: at the start (1, 1) a is -999999 while c is -1. All
// vanish at (1e6, 2e-6), whose product is 2.
template <class T> T brown(const T *x) {
    T a = x[0] - T(1e6), b = x[1] - T(2e-6), c = x[0] * x[1] - T(2.0);
    return a * a + b * b + c * c;
}

const double kGaussY[15] = {0.0009, 0.0044, 0.0175, 0.0540, 0.1295, 0.2420, 0.3521, 0.3989,
                            0.3521, 0.2420, 0.1295, 0.0540, 0.0175, 0.0044, 0.0009};
template <class T> T gaussian(const T *x) {
    T s(0.0);
    for (int i = 1; i <= 15; ++i) {
        // The abscissa runs from 3.5 down to -3.5 and is 0 at i = 8, where the data peak at
        // 0.3989.
        const double t = (8.0 - i) / 2.0;
        T u = T(t) - x[2];
        T r = x[0] * exp(T(-0.5) * x[1] * u * u) - T(kGaussY[i - 1]);
        s = s + r * r;
    }
    return s;
}

template <class T> T watson(const T *x) {
    const int n = 6;
    T s(0.0);
    for (int i = 1; i <= 29; ++i) {
        const double t = i / 29.0;
        T a(0.0), b(0.0);
        double tp = 1.0;
        for (int j = 2; j <= n; ++j) {
            // Powers of t do not depend on x, so they stay plain doubles and only x carries
            // derivatives.
            a = a + T((j - 1) * tp) * x[j - 1];
            tp *= t;
        }
        tp = 1.0;
        for (int j = 1; j <= n; ++j) {
            b = b + T(tp) * x[j - 1];
            tp *= t;
        }
        T r = a - b * b - T(1.0);
        s = s + r * r;
    }
    T r30 = x[1] - x[0] * x[0] - T(1.0);
    // Returns the full sum of squares, not half of it as the least-squares record does; the first
    // added term is the square of the residual x[0].
    return s + x[0] * x[0] + r30 * r30;
}

template <class T> T ext_rosenbrock(const T *x) {
    T s(0.0);
    // The variables form ten independent pairs. At the start each contributes 24.2, so the sum
    // begins at 242.
    for (int k = 0; k < 20; k += 2) {
        T a = x[k + 1] - x[k] * x[k], b = T(1.0) - x[k];
        s = s + T(100.0) * a * a + b * b;
    }
    return s;
}

template <class T> T hs3(const T *x) {
    T d = x[1] - x[0];
    return x[1] + T(1e-5) * d * d;
}
// The cubic increases in x[0] and the second term in x[1], so the minimum sits on the lower bounds
// (1, 0): 2^3 / 3 = 8/3.
template <class T> T hs4(const T *x) {
    T a = x[0] + T(1.0);
    return a * a * a / T(3.0) + x[1];
}
template <class T> T hs5(const T *x) {
    T d = x[0] - x[1];
    return sin(x[0] + x[1]) + d * d - T(1.5) * x[0] + T(2.5) * x[1] + T(1.0);
}
template <class T> T hs38(const T *x) {
    T a = x[1] - x[0] * x[0], b = T(1.0) - x[0], c = x[3] - x[2] * x[2], d = T(1.0) - x[2];
    T e = x[1] - T(1.0), g = x[3] - T(1.0);
    return T(100.0) * a * a + b * b + T(90.0) * c * c + d * d + T(10.1) * (e * e + g * g) + T(19.8) * e * g;
}
template <class T> T hs45(const T *x) { return T(2.0) - x[0] * x[1] * x[2] * x[3] * x[4] / T(120.0); }
template <class T> T hs110(const T *x) {
    T s(0.0), prod(1.0);
    for (int i = 0; i < 10; ++i) {
        // Both logarithms need 2 < x[i] < 10. The box 2.001 to 9.999 in the table keeps each
        // argument at about 0.001 or more, and also keeps prod positive for the fifth root taken
        // below.
        T a = log(x[i] - T(2.0)), b = log(T(10.0) - x[i]);
        s = s + a * a + b * b;
        prod = prod * x[i];
    }
    return s - exp(T(0.2) * log(prod));
}

// Expands to two initialisers separated by a comma, the double and the hyper-dual version, so it
// fits only where two neighbouring fields are being filled.
#define INSTANCE(f) [](const double *x) { return f<double>(x); }, [](const Hd *x) { return f<Hd>(x); }

std::vector<double> repeat(std::vector<double> v, int times) {
    std::vector<double> out;
    for (int k = 0; k < times; ++k) out.insert(out.end(), v.begin(), v.end());
    return out;
}

}  // namespace

const std::vector<NlpTestFunction> &newton_family_mgh_problems() {
    static const std::vector<NlpTestFunction> all = [] {
        std::vector<NlpTestFunction> v;
        // The shared catalogue is copied without its quadratic, and four further problems are
        // appended; the lambda runs once, on the first call.
        for (const NlpTestFunction &f : nlp_test_catalogue())
            if (f.name != "quadratic") v.push_back(f);
        v.push_back({"brown_badly_scaled", 2, INSTANCE(brown), {1.0, 1.0}, 0.0, {1e6, 2e-6}});
        v.push_back({"gaussian", 3, INSTANCE(gaussian), {0.4, 1.0, 0.0}, 1.12793276961e-8, {}});
        v.push_back({"watson", 6, INSTANCE(watson), std::vector<double>(6, 0.0), 2.28767005355e-3, {}});
        v.push_back({"extended_rosenbrock", 20, INSTANCE(ext_rosenbrock), repeat({-1.2, 1.0}, 10), 0.0,
                     std::vector<double>(20, 1.0)});
        return v;
    }();
    return all;
}

const std::vector<BoundedProblem> &newton_family_hs_problems() {
    // Marks an absent bound: -no below and no above, as in HS3, where only x[1] is bounded.
    const double no = kNumBig;
    const double pi = 3.14159265358979323846;
    static const std::vector<BoundedProblem> all = {
        {{"HS3", 2, INSTANCE(hs3), {10.0, 1.0}, 0.0, {0.0, 0.0}}, {-no, 0.0}, {no, no}},
        {{"HS4", 2, INSTANCE(hs4), {1.125, 0.125}, 8.0 / 3.0, {1.0, 0.0}}, {1.0, 0.0}, {no, no}},
        {{"HS5", 2, INSTANCE(hs5), {0.0, 0.0}, -std::sqrt(3.0) / 2.0 - pi / 3.0, {0.5 - pi / 3.0, -0.5 - pi / 3.0}},
         {-1.5, -3.0},
         {4.0, 3.0}},
        {{"HS38", 4, INSTANCE(hs38), {-3.0, -1.0, -3.0, -1.0}, 0.0, {1.0, 1.0, 1.0, 1.0}},
         std::vector<double>(4, -10.0),
         std::vector<double>(4, 10.0)},
        {{"HS45", 5, INSTANCE(hs45), std::vector<double>(5, 2.0), 1.0, {1.0, 2.0, 3.0, 4.0, 5.0}},
         std::vector<double>(5, 0.0),
         {1.0, 2.0, 3.0, 4.0, 5.0}},
        {{"HS110", 10, INSTANCE(hs110), std::vector<double>(10, 9.0), -45.77846971, std::vector<double>(10, 9.35025655)},
         std::vector<double>(10, 2.001),
         std::vector<double>(10, 9.999)},
    };
    return all;
}

