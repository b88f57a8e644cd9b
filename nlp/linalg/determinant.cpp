// Determinant and inertia summary: the diagonal form by a running product kept as a
// decimal mantissa and exponent; the packed form by diagonal scaling around the
// symmetric indefinite factorisation, with the exponent corrected for the scaling.
#include "nlp/linalg/determinant.h"

#include <cmath>

#include "numeric/numeric.h"

namespace {

template <bool Wide>
NUM_BODY int diagonal_body(int summary_only, int n, double abs_tol, double rel_tol, double *v,
                           DeterminantInertia *s) {
    double vmax = 0.0;
    for (int i = 0; i < n; i++)
        vmax = std::fmax(vmax, std::fabs(v[i]));
    double t = std::fmax(abs_tol, rel_tol * vmax);
    s->mantissa = 1.0;
    s->exponent = 0.0;
    s->positive = s->negative = s->zero = 0.0;
    double p = 1.0, e = 0.0;
    bool singular = false;
    for (int i = 0; i < n; i++) {
        double x = v[i];
        if (!(std::fabs(x) > t)) {
            s->zero += 1.0;
            singular = true;
            continue;
        }
        if (x > 0.0)
            s->positive += 1.0;
        else
            s->negative += 1.0;
        if (singular)
            continue;
        p *= x;
        if (std::fabs(p) <= kNumMinNormal) {
            p = 0.0;
            e = 1.0;
            s->mantissa = 0.0;
            s->exponent = 1.0;
            continue;
        }
        while (std::fabs(p) < 1.0) {
            p *= 10.0;
            e -= 1.0;
        }
        while (std::fabs(p) >= 10.0) {
            p *= 0.1;
            e += 1.0;
        }
        s->mantissa = p;
        s->exponent = e;
    }
    if (singular) {
        s->mantissa = 0.0;
        s->exponent = 0.0;
        return -1;
    }
    if (!summary_only)
        for (int i = 0; i < n; i++)
            v[i] = 1.0 / v[i];
    return 0;
}

template <bool Wide>
NUM_BODY int packed_body(int summary_only, int n, double abs_tol, double rel_tol, double diag_tol, double *A,
                         DeterminantInertia *s, double *scale, double *tolerances, int *pivots) {
    double dmax = 0.0, smin = 0.0;
    num_packed_diag_scales(n, A, scale, &dmax, &smin);
    bool scaled = smin > 1.491668147e-153;
    double log_diag = 0.0;
    if (scaled) {
        for (int i = 0; i < n; i++) {
            double inv = 1.0 / scale[i];
            double *row = A + num_packed_index(i, 0);
            for (int j = 0; j <= i; j++)
                row[j] = row[j] * inv / scale[j];
            log_diag += std::log10(scale[i] * scale[i]);
        }
    }
    // Each scale entry is read before the tolerance at its position is written: the
    // two vectors may be one array when only the summary is wanted. The relative
    // tolerance is taken of the largest diagonal of the matrix factored: scaled, that is
    // 1. Of the unscaled diagonal it would compare the curvatures of parameters in
    // different units, and a well-conditioned matrix of a variance of 1e-12 and a mean
    // of 1e3 would be judged singular, or not, by the units of the data.
    for (int i = 0; i < n; i++) {
        double si = scale[i];
        tolerances[i] = scaled ? std::fmax(diag_tol, std::fmax(rel_tol, abs_tol / si / si))
                               : std::fmax(abs_tol, std::fmax(rel_tol * dmax, diag_tol * si * si));
    }
    if (nlp_bk_factor(n, tolerances, s, A, pivots) != 0)
        return -1;
    // A vanished product keeps its conventional exponent 1.
    if (scaled && s->mantissa != 0.0)
        s->exponent += log_diag;
    if (summary_only)
        return scaled ? 1 : 0;
    nlp_bk_inverse(n, A, pivots, tolerances);
    if (scaled) {
        for (int i = 0; i < n; i++) {
            double inv = 1.0 / scale[i];
            double *row = A + num_packed_index(i, 0);
            for (int j = 0; j <= i; j++)
                row[j] = row[j] * inv / scale[j];
        }
    }
    return scaled ? 1 : 0;
}

template <bool Wide>
NUM_BODY int nlp_inertia_determinant_body(int summary_only, int storage, int n, double abs_tol, double rel_tol,
                                          double diag_tol, double *A, DeterminantInertia *summary, double *scale,
                                          double *tolerances, int *pivots) {
    if (n < 1)
        return 0;
    if (storage == 2)
        return diagonal_body<Wide>(summary_only, n, abs_tol, rel_tol, A, summary);
    return packed_body<Wide>(summary_only, n, abs_tol, rel_tol, diag_tol, A, summary, scale, tolerances, pivots);
}

}  // namespace

NUM_DISPATCH(int, nlp_inertia_determinant,
             (int summary_only, int storage, int n, double abs_tol, double rel_tol, double diag_tol, double *A,
              DeterminantInertia *summary, double *scale, double *tolerances, int *pivots),
             (summary_only, storage, n, abs_tol, rel_tol, diag_tol, A, summary, scale, tolerances, pivots))
