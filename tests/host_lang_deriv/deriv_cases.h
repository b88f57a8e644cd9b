// The programs of the derivative-table tests with independent long-double references:
// IF, DO loops, arrays and every differentiable function, up to third order. Shared by the
// derivative tests and the tests that run the same programs as native code.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

// Pairs each small program with a C++ function that computes the same y in long double, so that
// derivatives made from the program can be checked against differences of a function sharing none
// of its code. A test parses the program, requests derivatives of y by the listed variables, sets
// those variables to the case's point and calls the reference on that point or on shifted copies
// of it. Variables are matched by position only: v[k] in a reference is the k-th listed name.
// Inputs outside that list are set by the tests to x = 0.5, m = 2 and yv = 1.25, and the
// references carry these values as constants.
typedef long double LD;
// A plain function pointer, so a lambda in the table can convert to it only if it captures
// nothing.
typedef LD (*RefFn)(const LD *v);

// Independent long-double references for the functions without a library version.
inline LD ref_digamma(LD x) {
    LD r = 0;
    // Uses digamma(x) = digamma(x + 1) - 1/x to move x up to where the series below is accurate:
    // 0.8 takes 30 steps and ends at 30.8. Zero or a negative integer would divide by zero on the
    // way.
    while (x < 30) { r -= 1 / x; x += 1; }
    LD x2 = 1 / (x * x);
    // Asymptotic series in 1/x^2, nested so that the signs alternate. At x = 30 the first term
    // left out is about 4e-20.
    return r + logl(x) - 0.5L / x - x2 * (1.0L / 12 - x2 * (1.0L / 120 - x2 * (1.0L / 252 - x2 * (1.0L / 240 - x2 / 132))));
}
inline LD ref_trigamma(LD x) {
    LD r = 0;
    // Same shift as in ref_digamma, but the recurrence adds 1/x^2: 1.76 takes 29 steps to 30.76.
    while (x < 30) { r += 1 / (x * x); x += 1; }
    LD ix = 1 / x, x2 = ix * ix;
    return r + ix + x2 / 2 + ix * x2 * (1.0L / 6 - x2 * (1.0L / 30 - x2 * (1.0L / 42 - x2 / 30)));
}
// erfcl keeps the relative accuracy of small lower-tail values, which 1 + erf would lose to
// cancellation.
inline LD ref_probnorm(LD x) { return 0.5L * erfcl(-x / sqrtl(2.0L)); }
// Inverts ref_probnorm by Newton's method; p must lie strictly between 0 and 1, since no finite x
// gives the end values.
inline LD ref_probit(LD p) {
    LD x = 0;
    for (int i = 0; i < 200; i++) {
        LD e = ref_probnorm(x) - p;
        LD d = expl(-x * x / 2) / sqrtl(2 * 3.14159265358979323846264338327950288L);
        // From x = 0 the steps approach the root from one side, as the distribution function is
        // convex below 0 and concave above. For p = 0.15 the first step is -0.35 / 0.3989, giving
        // x = -0.877.
        LD nx = x - e / d;
        // With 80-bit long double this is below the spacing of numbers from 1 upwards, so there
        // the step must vanish entirely; the limit of 200 rounds ends the loop if rounding keeps x
        // moving.
        if (fabsl(nx - x) < 1e-19L) { x = nx; break; }
        x = nx;
    }
    return x;
}

struct DerivCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    const char *program;
    // Every name must reach y, because the tests count one first derivative per variable. The
    // first one also serves as the model parameter in the variant runs.
    std::vector<const char *> vars;
    // One value per entry of vars. Third-order differences move a variable by up to 0.012, so a
    // point must stay further than that from a branch or jump the reference evaluates: with a =
    // 2.3, a*3 reaches at most 6.936 and still truncates to 6.
    std::vector<double> at;
    RefFn ref;
};

// Where a program selects or compares, a reference may hold only the outcome at its point: m = 2
// makes the select case a/b, and b = 1.5 makes the membership test a constant 1, which shifted
// points must not switch off.
inline const DerivCase kCases[] = {
    {"exp_log_sqrt", "y = exp(a*x) + log(b) * sqrt(a);", {"a", "b"}, {0.7, 1.9},
     [](const LD *v) { return expl(v[0] * 0.5L) + logl(v[1]) * sqrtl(v[0]); }},
    {"if_then", "if a > 1 then y = a**3 * b; else y = sin(a)/b;", {"a", "b"}, {1.3, 0.8},
     [](const LD *v) { return v[0] > 1 ? v[0] * v[0] * v[0] * v[1] : sinl(v[0]) / v[1]; }},
    {"if_else", "if a > 1 then y = a**3 * b; else y = sin(a)/b;", {"a", "b"}, {0.6, 0.8},
     [](const LD *v) { return v[0] > 1 ? v[0] * v[0] * v[0] * v[1] : sinl(v[0]) / v[1]; }},
    {"do_loop", "s = 0; do i = 1 to 4; s = s + a**i / i; end; y = s * b;", {"a", "b"}, {0.9, 1.7},
     [](const LD *v) { LD s = 0; for (int i = 1; i <= 4; i++) s += powl(v[0], i) / i; return s * v[1]; }},
    {"do_while_alias", "p = a; k = 0; do while (k < 3); p = p*(1-b); k = k + 1; end; y = p;", {"a", "b"}, {2.1, 0.3},
     [](const LD *v) { LD p = v[0]; for (int k = 0; k < 3; k++) p = p * (1 - v[1]); return p; }},
    {"select", "select (m); when (1) y = a*b; when (2) y = a/b; otherwise y = a-b; end;", {"a", "b"}, {0.4, 2.5},
     [](const LD *v) { return v[0] / v[1]; }},
    {"three_vars", "y = exp(a*b*c) / (1 + a**2) + c**3*b;", {"a", "b", "c"}, {0.3, -0.8, 1.2},
     [](const LD *v) { return expl(v[0] * v[1] * v[2]) / (1 + v[0] * v[0]) + v[2] * v[2] * v[2] * v[1]; }},
    {"pow_both", "y = a**b;", {"a", "b"}, {1.7, 2.3}, [](const LD *v) { return powl(v[0], v[1]); }},
    {"pow_neg_int", "y = a**3 + a**(-2);", {"a"}, {-1.3}, [](const LD *v) { return powl(v[0], 3) + powl(v[0], -2); }},
    {"const_pow", "y = 2**a;", {"a"}, {0.8}, [](const LD *v) { return powl(2, v[0]); }},
    {"div_both", "y = (a+b)/(a*b);", {"a", "b"}, {0.7, 1.4}, [](const LD *v) { return (v[0] + v[1]) / (v[0] * v[1]); }},
    {"log10", "y = log10(a*b);", {"a", "b"}, {0.7, 1.4}, [](const LD *v) { return log10l(v[0] * v[1]); }},
    {"abs", "y = abs(a-b)**2;", {"a", "b"}, {0.7, 1.4}, [](const LD *v) { return (v[0] - v[1]) * (v[0] - v[1]); }},
    {"trig", "y = sin(a)*cos(b) + tan(a*b);", {"a", "b"}, {0.7, 0.4},
     [](const LD *v) { return sinl(v[0]) * cosl(v[1]) + tanl(v[0] * v[1]); }},
    {"atan", "y = atan(a*b);", {"a", "b"}, {0.7, 1.4}, [](const LD *v) { return atanl(v[0] * v[1]); }},
    {"atan2", "y = atan2(a, b);", {"a", "b"}, {0.7, -1.4}, [](const LD *v) { return atan2l(v[0], v[1]); }},
    {"arsin_arcos", "y = arsin(a*b) + 2*arcos(a-b);", {"a", "b"}, {0.5, 0.6},
     [](const LD *v) { return asinl(v[0] * v[1]) + 2 * acosl(v[0] - v[1]); }},
    {"hyperbolic", "y = sinh(a) * cosh(b) + tanh(a*b);", {"a", "b"}, {0.5, 0.6},
     [](const LD *v) { return sinhl(v[0]) * coshl(v[1]) + tanhl(v[0] * v[1]); }},
    {"lgamma_gamma", "y = lgamma(a*b) + gamma(a);", {"a", "b"}, {1.5, 2.6},
     [](const LD *v) { return lgammal(v[0] * v[1]) + tgammal(v[0]); }},
    {"lgamma_negative", "y = lgamma(a);", {"a"}, {-1.4}, [](const LD *v) { return lgammal(v[0]); }},
    {"digamma_trigamma", "y = digamma(a) + trigamma(a*b);", {"a", "b"}, {0.8, 2.2},
     [](const LD *v) { return ref_digamma(v[0]) + ref_trigamma(v[0] * v[1]); }},
    {"probnorm", "y = probnorm(a*b);", {"a", "b"}, {0.8, -1.2}, [](const LD *v) { return ref_probnorm(v[0] * v[1]); }},
    {"probit", "y = probit(a*b);", {"a", "b"}, {0.3, 0.5}, [](const LD *v) { return ref_probit(v[0] * v[1]); }},
    {"logistic", "y = logistic(a - 2*b);", {"a", "b"}, {0.3, 0.5},
     [](const LD *v) { return 1 / (1 + expl(-(v[0] - 2 * v[1]))); }},
    {"erf", "y = erf(a) * erfc(b);", {"a", "b"}, {0.3, 0.5}, [](const LD *v) { return erfl(v[0]) * erfcl(v[1]); }},
    {"min_max", "y = min(a*b, 2, b**2) + max(a, b) + (a >< b) + (a <> b)*a;", {"a", "b"}, {0.3, 0.5},
     [](const LD *v) {
         // The cast gives both arguments one type, which std::min needs to deduce its template. At
         // (0.3, 0.5) the candidates are 0.15, 2 and 0.25, so a*b wins with room for the shifts.
         LD m = std::min(std::min(v[0] * v[1], (LD)2), v[1] * v[1]);
         // The last two terms stand for the program's two operator forms, minimum and then maximum
         // times a: 0.15 + 0.5 + 0.3 + 0.15 = 1.1.
         return m + std::max(v[0], v[1]) + std::min(v[0], v[1]) + std::max(v[0], v[1]) * v[0];
     }},
    {"mod_round_floor", "y = mod(a, b) * a + floor(a)*b + round(b) + int(a*3) + ceil(b);", {"a", "b"}, {2.3, 0.7},
     [](const LD *v) { return fmodl(v[0], v[1]) * v[0] + floorl(v[0]) * v[1] + roundl(v[1]) + truncl(v[0] * 3) + ceill(v[1]); }},
    {"comparison_product", "y = (a > 0) * a**2 + (b in (1.5, 3)) * b;", {"a", "b"}, {0.3, 1.5},
     [](const LD *v) { return v[0] * v[0] + v[1]; }},
    {"array_loop", "array w{3} w1-w3; do k = 1 to 3; w{k} = a**k; end; y = w{2}*b + w{3};", {"a", "b"}, {1.1, 0.6},
     [](const LD *v) { return v[0] * v[0] * v[1] + v[0] * v[0] * v[0]; }},
    // Arrays whose elements are derivative variables and data read as the program sets
    // them (x, m): each element is the variable it names, the data without derivatives,
    // whether the array is read by a constant subscript, in a loop or not at all.
    {"array_of_variables_and_data_unread", "array w[2] a x; y = a*x + b;", {"a", "b"}, {1.1, 0.6},
     [](const LD *v) { return v[0] * 0.5L + v[1]; }},
    {"array_of_variables_and_data", "array w[2] a x; array v[2] m b; y = w[1]*w[2] + v[2]**2*v[1]*a;", {"a", "b"},
     {1.1, 0.6}, [](const LD *v) { return v[0] * 0.5L + v[1] * v[1] * 2 * v[0]; }},
    {"array_of_variables_and_data_loop", "array w[3] m x b; s = 0; do k = 1 to 3; s = s + w[k]**2; end; y = s*a;",
     {"a", "b"}, {1.1, 0.6}, [](const LD *v) { return (4 + 0.25L + v[1] * v[1]) * v[0]; }},
    // The normal log-likelihood as the distribution set-up writes it: 1.83788 is log(2 pi)
    // to its six digits, 1.34078e+154 the square root of the largest double, and the guard
    // on _var keeps log away from zero.
    {"normal_ll",
     "_resid = yv - mu; _var = s2; if (abs(_resid) > 1.34078e+154) or (_var < 1.11022e-12) then _ll = -1e+20; "
     "else _ll = -0.5*(1.83788 + _resid**2 / _var + log(_var)); y = _ll;",
     {"mu", "s2"}, {0.4, 1.7},
     [](const LD *v) { LD r = 1.25L - v[0]; return -0.5L * (1.83788L + r * r / v[1] + logl(v[1])); }},
};
