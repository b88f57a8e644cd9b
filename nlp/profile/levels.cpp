// Thresholds and planned starting values of a profile: the chi-square threshold of a
// significance level and, per side of the estimate, the parameter values at which the
// walk along the profile re-optimises first.
#include <cmath>

#include "nlp/profile/nlp_profile.h"
#include "numeric/numeric.h"

int pcl_threshold(double f_scaled, double u, double alpha, double *threshold) {
    double q = 0.0;
    if (num_chisq_quantile(1.0 - alpha, 1.0, &q) != 0) return 1;
    *threshold = f_scaled + u * q;
    return 0;
}

void pcl_start_values(const PclLevels &lv, int lower, double xhat, double se, double lo,
                      double hi, double range_factor, double *s) {
    const int m = lv.n_levels;
    const bool have_se = !pcl_is_missing(se) && se > 0.0;
    const double dir = lower != 0 ? -1.0 : 1.0;
    for (int j = 0; j < m; ++j) {
        const double d = have_se ? se * num_probit(1.0 - lv.levels[j] / 2.0)
                                 : std::fmax(0.01, 0.1 * std::fabs(xhat));
        s[j] = xhat + dir * d;
    }
    // A planned value past the bound: spread all of them evenly up to the bound instead.
    const double bound = lower != 0 ? lo : hi;
    for (int j = 0; j < m; ++j) {
        if (lower != 0 ? bound > s[j] : s[j] > bound) {
            for (int i = 0; i < m; ++i) s[i] = xhat + (i + 1) * (bound - xhat) / m;
            break;
        }
    }
    // The range factor asks for equal steps out to e. It widens the first r planned
    // values only when e reaches further from the estimate than they do, and never
    // past the side's bound; the test is on distances so that it does not depend on
    // the sign or size of the estimate.
    if (!have_se || pcl_is_missing(range_factor)) return;
    const int r = lv.n_alpha_slots > 0 ? lv.n_alpha_slots : m;
    const double e = se * num_probit(1.0 - lv.levels[r - 1] / 2.0) * range_factor;
    const double last = xhat + dir * r * e / m;
    const bool within = lower != 0 ? last >= lo : last <= hi;
    if (e > std::fabs(s[r - 1] - xhat) && within)
        for (int j = 0; j < r; ++j) s[j] = xhat + dir * (j + 1) * e / m;
}
