// Published data sets of batches with equal numbers of observations, as lme4 ships them,
// and the maximum likelihood fit of a one-way random-effects model to such data in closed
// form: references that owe nothing to the procedure.
#pragma once

#include <algorithm>
#include <cmath>

// lme4's Dyestuff and Dyestuff2: the yields of five preparations from each of six batches
// (A to F) of an intermediate product.
inline constexpr double kDyestuff[6][5] = {{1545, 1440, 1440, 1520, 1580}, {1540, 1555, 1490, 1560, 1495},
                                           {1595, 1550, 1605, 1510, 1560}, {1445, 1440, 1595, 1465, 1545},
                                           {1595, 1630, 1515, 1635, 1625}, {1520, 1455, 1450, 1480, 1445}};
inline constexpr double kDyestuff2[6][5] = {{7.298, 3.846, 2.434, 9.566, 7.99},   {5.22, 6.556, 0.608, 11.788, -0.892},
                                            {0.11, 10.386, 13.434, 5.51, 8.166},  {2.212, 4.852, 7.092, 9.288, 4.98},
                                            {0.282, 9.014, 4.458, 9.446, 7.198},  {1.722, 4.782, 8.106, 0.758, 3.758}};

// -2 log likelihood at the maximum of y_bj = mu + u_b + e_bj, u ~ N(0, s2u), e ~ N(0, s2e),
// for B batches of J values (y[b * J + j]), with s2u >= 0: s2e = SSW / (B (J - 1)) and
// s2e + J s2u = SSB / B inside, s2u = 0 and s2e = (SSW + SSB) / (B J) at the bound.
inline double one_way_ml_deviance(const double *y, int B, int J) {
    double mean = 0.0;
    for (int k = 0; k < B * J; ++k) mean += y[k];
    mean /= B * J;
    double ssw = 0.0, ssb = 0.0;
    for (int b = 0; b < B; ++b) {
        double m = 0.0;
        for (int j = 0; j < J; ++j) m += y[b * J + j];
        m /= J;
        for (int j = 0; j < J; ++j) ssw += (y[b * J + j] - m) * (y[b * J + j] - m);
        ssb += J * (m - mean) * (m - mean);
    }
    const double n = B * J, s2e_in = ssw / (B * (J - 1.0)), total = ssb / B;
    const double pi2 = 2.0 * 3.14159265358979323846;
    if (total > s2e_in)
        return n * std::log(pi2) + B * (J - 1.0) * std::log(s2e_in) + B * std::log(total) + n;
    const double s2e = (ssw + ssb) / n;
    return n * std::log(pi2) + n * std::log(s2e) + n;
}
