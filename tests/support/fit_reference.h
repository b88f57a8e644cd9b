// Independent reference fits for the whole-program tests: the closed-form maximum
// likelihood of the balanced one-way normal model, and long-double trapezoid
// integration of random-intercept likelihoods with a Newton search of their optimum.
#pragma once

#include <string>
#include <vector>

struct RefObs {
    int subject;
    long double x, y;
};

enum RefModel { kRefNormal = 0, kRefLogistic = 1, kRefPoisson = 2, kRefGrowth = 3 };

// Normal: parameters (mu, s2u, s2e), no x. Logistic and Poisson: (b0, b1, s2u).
// Growth: y = (b1 + u) / (1 + exp(-(x - b2) / b3)) + e, parameters (b1, b2, b3, s2u, s2e);
// linear in u, so its marginal likelihood is closed-form.
long double ref_neg_log_likelihood(RefModel model, const std::vector<RefObs> &data, const long double *theta);
// Newton search with central-difference derivatives from start; returns the optimum.
std::vector<long double> ref_fit(RefModel model, const std::vector<RefObs> &data, std::vector<long double> start);
// Balanced one-way model: mu, s2u, s2e by their closed forms.
std::vector<long double> ref_one_way_ml(const std::vector<RefObs> &data);
// Reads subject, x and y columns of a CSV file (x ignored when x_col < 0).
std::vector<RefObs> ref_read_csv(const std::string &path, int subject_col, int x_col, int y_col);
