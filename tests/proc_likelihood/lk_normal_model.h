// The linear random-intercept model y = b0 + u + e, e ~ N(0, s2), u ~ N(0, g), with
// parameters (b0, s2, g): its log density, the derivatives the objective asks for and
// the G expressions, shared by the likelihood tests that compare it with closed forms.
#pragma once
#include <algorithm>
#include <cmath>

inline void normal_eval(const double *row, const double *th, const double *u, int, double *ll, double *d1, double *d2) {
    double r = row[0] - th[0] - u[0];
    *ll = -0.5 * (std::log(2 * M_PI * th[1]) + r * r / th[1]);
    d1[0] = r / th[1];
    d2[0] = -1.0 / th[1];
}
// Effect mean 0 and variance g.
inline void intercept_exprs(const double *th, const double *, double *out) {
    out[0] = 0.0;
    out[1] = th[2];
}
inline void intercept_dexprs(const double *, double *out) {
    std::fill(out, out + 2 * 3, 0.0);
    out[1 * 3 + 2] = 1.0;
}
// Derivatives of the log density by the parameters.
inline void normal_dp(const double *row, const double *th, const double *u, int, double *out) {
    double r = row[0] - th[0] - u[0];
    out[0] = r / th[1];
    out[1] = -0.5 / th[1] + 0.5 * r * r / (th[1] * th[1]);
    out[2] = 0.0;
}
// Mixed derivatives by effect and parameter, and the third derivatives in the effect.
inline void normal_d3(const double *row, const double *th, const double *u, int, int n, double *mixed, double *third) {
    double r = row[0] - th[0] - u[0], s2 = th[1];
    mixed[0] = -1.0 / s2;
    mixed[1] = -r / (s2 * s2);
    mixed[2] = 0.0;
    for (int v = 0; v < n + 1; v++) third[v] = v == 1 ? 1.0 / (s2 * s2) : 0.0;
}
