// The least-squares catalogue: residual functions and analytic Jacobians of the
// Moré-Garbow-Hillstrom problems (published starts and minima) and of the NIST StRD
// nonlinear regressions (data, both starts, certified parameters and residual sums of
// squares), and the record builder with its three Jacobian sources.
#include "tests/nlp_techniques/lsq_problems.h"

#include <cmath>
#include <stdexcept>

#include "numeric/numeric.h"

namespace {

// --- Moré-Garbow-Hillstrom
const double kBardY[15] = {0.14, 0.18, 0.22, 0.25, 0.29, 0.32, 0.35, 0.39, 0.37, 0.58, 0.73, 0.96, 1.34, 2.10, 4.39};
// Residuals here are data minus model, so bard_j carries the opposite signs to the model's
// derivatives. At the start (1, 1, 1) the first point has u = 1, v = 15, w = 1, which gives 0.14 -
// (1 + 1/16) = -0.9225.
void bard_r(const double *x, double *r) {
    for (int i = 0; i < 15; ++i) {
        double u = i + 1, v = 15 - i, w = std::fmin(u, v);
        r[i] = kBardY[i] - (x[0] + u / (v * x[1] + w * x[2]));
    }
}
void bard_j(const double *x, double *J) {
    for (int i = 0; i < 15; ++i) {
        double u = i + 1, v = 15 - i, w = std::fmin(u, v), d = v * x[1] + w * x[2];
        J[i * 3] = -1.0;
        J[i * 3 + 1] = u * v / (d * d);
        J[i * 3 + 2] = u * w / (d * d);
    }
}

const double kMeyerY[16] = {34780, 28610, 23650, 19630, 16370, 13720, 11540, 9744,
                            8261,  7030,  6005,  5147,  4427,  3820,  3307,  2872};
// The sign is model minus data, unlike bard_r and ko_r. mgh10_r uses the same formula and sign,
// which is why the catalogue can pair it with meyer_j; flipping the sign here would break that
// sharing.
void meyer_r(const double *x, double *r) {
    for (int i = 0; i < 16; ++i) r[i] = x[0] * std::exp(x[1] / (50.0 + 5.0 * i + x[2])) - kMeyerY[i];
}
void meyer_j(const double *x, double *J) {
    for (int i = 0; i < 16; ++i) {
        double t = 50.0 + 5.0 * i + x[2], e = std::exp(x[1] / t);
        J[i * 3] = e;
        J[i * 3 + 1] = x[0] * e / t;
        J[i * 3 + 2] = -x[0] * e * x[1] / (t * t);
    }
}

const double kKoY[11] = {0.1957, 0.1947, 0.1735, 0.1600, 0.0844, 0.0627, 0.0456, 0.0342, 0.0323, 0.0235, 0.0246};
const double kKoU[11] = {4, 2, 1, 0.5, 0.25, 0.167, 0.125, 0.1, 0.0833, 0.0714, 0.0625};
void ko_r(const double *x, double *r) {
    for (int i = 0; i < 11; ++i) {
        double u = kKoU[i];
        r[i] = kKoY[i] - x[0] * (u * u + u * x[1]) / (u * u + u * x[2] + x[3]);
    }
}
// Differentiates data minus model, with a and b the numerator and denominator of the fraction.
// mgh09_j reuses the result with all signs reversed, so a change of sign or layout here changes
// that problem too.
void ko_j(const double *x, double *J) {
    for (int i = 0; i < 11; ++i) {
        double u = kKoU[i], a = u * u + u * x[1], b = u * u + u * x[2] + x[3];
        J[i * 4] = -a / b;
        J[i * 4 + 1] = -x[0] * u / b;
        J[i * 4 + 2] = x[0] * a * u / (b * b);
        J[i * 4 + 3] = x[0] * a / (b * b);
    }
}

const double kOs1Y[33] = {0.844, 0.908, 0.932, 0.936, 0.925, 0.908, 0.881, 0.850, 0.818, 0.784, 0.751,
                          0.718, 0.685, 0.658, 0.628, 0.603, 0.580, 0.558, 0.538, 0.522, 0.506, 0.490,
                          0.478, 0.467, 0.457, 0.448, 0.438, 0.431, 0.424, 0.420, 0.414, 0.411, 0.406};
void os1_r(const double *x, double *r) {
    for (int i = 0; i < 33; ++i) {
        double t = 10.0 * i;
        r[i] = kOs1Y[i] - (x[0] + x[1] * std::exp(-t * x[3]) + x[2] * std::exp(-t * x[4]));
    }
}
void os1_j(const double *x, double *J) {
    for (int i = 0; i < 33; ++i) {
        // The names count parameters from one while the indices count from zero: e4 belongs to
        // x[3] and e5 to x[4]. At i = 0 both are 1 and t is 0, so the last two entries of the
        // first row vanish.
        double t = 10.0 * i, e4 = std::exp(-t * x[3]), e5 = std::exp(-t * x[4]);
        double *row = J + i * 5;
        row[0] = -1.0;
        row[1] = -e4;
        row[2] = -e5;
        row[3] = t * x[1] * e4;
        row[4] = t * x[2] * e5;
    }
}

void watson_r(const double *x, double *r) {
    for (int i = 0; i < 29; ++i) {
        double t = (i + 1) / 29.0, s1 = 0.0, s2 = 0.0, tp = 1.0;
        // Sums the derivative of the polynomial whose coefficients are x: the j-th term is j *
        // x[j] * t^(j-1). Since tp is multiplied after its use, j = 1 sees t^0; the second loop
        // needs tp reset to 1 because it sums the polynomial itself from j = 0.
        for (int j = 1; j < 6; ++j) {
            s1 += j * x[j] * tp;
            tp *= t;
        }
        tp = 1.0;
        for (int j = 0; j < 6; ++j) {
            s2 += x[j] * tp;
            tp *= t;
        }
        r[i] = s1 - s2 * s2 - 1.0;
    }
    // Two residuals without data points close the system, making 29 + 2 = 31, the m given in the
    // catalogue.
    r[29] = x[0];
    r[30] = x[1] - x[0] * x[0] - 1.0;
}
void watson_j(const double *x, double *J) {
    // The last two rows assign only their nonzero entries, and the caller's buffer is reused
    // between evaluations, so everything is cleared first.
    for (int i = 0; i < 31 * 6; ++i) J[i] = 0.0;
    for (int i = 0; i < 29; ++i) {
        double t = (i + 1) / 29.0, s2 = 0.0, tp = 1.0;
        for (int j = 0; j < 6; ++j) {
            s2 += x[j] * tp;
            tp *= t;
        }
        tp = 1.0;
        for (int j = 0; j < 6; ++j) {
            // x[0] is the constant coefficient and drops out of the derivative sum; the test also
            // keeps the power from being taken with exponent -1.
            double d = j > 0 ? j * std::pow(t, j - 1) : 0.0;
            J[i * 6 + j] = d - 2.0 * s2 * tp;
            tp *= t;
        }
    }
    J[29 * 6] = 1.0;
    J[30 * 6] = -2.0 * x[0];
    J[30 * 6 + 1] = 1.0;
}

// Each residual is itself a sum of two squares, so the objective is of fourth degree in x and the
// residuals cannot be negative. The Jacobian follows by the chain rule as 2a and 2b times the
// derivatives of a and b.
void brown_dennis_r(const double *x, double *r) {
    for (int i = 0; i < 20; ++i) {
        double t = (i + 1) / 5.0;
        double a = x[0] + t * x[1] - std::exp(t), b = x[2] + x[3] * std::sin(t) - std::cos(t);
        r[i] = a * a + b * b;
    }
}
void brown_dennis_j(const double *x, double *J) {
    for (int i = 0; i < 20; ++i) {
        double t = (i + 1) / 5.0;
        double a = x[0] + t * x[1] - std::exp(t), b = x[2] + x[3] * std::sin(t) - std::cos(t);
        J[i * 4] = 2 * a;
        J[i * 4 + 1] = 2 * a * t;
        J[i * 4 + 2] = 2 * b;
        J[i * 4 + 3] = 2 * b * std::sin(t);
    }
}

void jennrich_sampson_r(const double *x, double *r) {
    for (int i = 0; i < 10; ++i) {
        double k = i + 1;
        // At the start (0.3, 0.4) the first residual is 4 - (1.34986 + 1.49182), about 1.158. The
        // two exponentials enter symmetrically, so swapping the parameters leaves the residuals
        // unchanged.
        r[i] = 2.0 + 2.0 * k - (std::exp(k * x[0]) + std::exp(k * x[1]));
    }
}
void jennrich_sampson_j(const double *x, double *J) {
    for (int i = 0; i < 10; ++i) {
        double k = i + 1;
        J[i * 2] = -k * std::exp(k * x[0]);
        J[i * 2 + 1] = -k * std::exp(k * x[1]);
    }
}

// --- NIST StRD nonlinear regression: r_i = model(x_i; b) - y_i
const double kMisraX[14] = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0};
const double kMisraY[14] = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78};
void misra_r(const double *b, double *r) {
    for (int i = 0; i < 14; ++i) r[i] = b[0] * (1.0 - std::exp(-b[1] * kMisraX[i])) - kMisraY[i];
}
void misra_j(const double *b, double *J) {
    for (int i = 0; i < 14; ++i) {
        double e = std::exp(-b[1] * kMisraX[i]);
        J[i * 2] = 1.0 - e;
        J[i * 2 + 1] = b[0] * kMisraX[i] * e;
    }
}

const double kThurberX[37] = {-3.067, -2.981, -2.921, -2.912, -2.840, -2.797, -2.702, -2.699, -2.633, -2.481,
                              -2.363, -2.322, -1.501, -1.460, -1.274, -1.212, -1.100, -1.046, -0.915, -0.714,
                              -0.566, -0.545, -0.400, -0.309, -0.109, -0.103, 0.010,  0.119,  0.377,  0.790,
                              0.963,  1.006,  1.115,  1.572,  1.841,  2.047,  2.200};
const double kThurberY[37] = {80.574,   84.248,   87.264,   87.195,   89.076,   89.608,   89.868,   90.101,
                              92.405,   95.854,   100.696,  101.060,  401.672,  390.724,  567.534,  635.316,
                              733.054,  759.087,  894.206,  990.785,  1090.109, 1080.914, 1122.643, 1178.351,
                              1260.531, 1273.514, 1288.339, 1327.543, 1353.863, 1414.509, 1425.208, 1421.384,
                              1442.962, 1464.350, 1468.705, 1447.894, 1457.628};
void thurber_r(const double *b, double *r) {
    for (int i = 0; i < 37; ++i) {
        double x = kThurberX[i];
        // Both cubics are evaluated by Horner's rule. The constant term of the denominator is
        // fixed at 1, which leaves four parameters above and three below, seven in all.
        double num = b[0] + x * (b[1] + x * (b[2] + x * b[3]));
        double den = 1.0 + x * (b[4] + x * (b[5] + x * b[6]));
        r[i] = num / den - kThurberY[i];
    }
}
void thurber_j(const double *b, double *J) {
    for (int i = 0; i < 37; ++i) {
        double x = kThurberX[i];
        double num = b[0] + x * (b[1] + x * (b[2] + x * b[3]));
        double den = 1.0 + x * (b[4] + x * (b[5] + x * b[6]));
        double *row = J + i * 7, xp = 1.0;
        for (int j = 0; j < 4; ++j, xp *= x) row[j] = xp / den;
        // The denominator has no free constant term, so its parameters start at the first power:
        // columns 4, 5 and 6 take x, x^2 and x^3. Carrying xp over from the previous loop would
        // begin at x^4.
        xp = x;
        for (int j = 4; j < 7; ++j, xp *= x) row[j] = -xp * num / (den * den);
    }
}

void mgh09_r(const double *b, double *r) {
    for (int i = 0; i < 11; ++i) {
        double u = kKoU[i];
        r[i] = b[0] * (u * u + u * b[1]) / (u * u + u * b[2] + b[3]) - kKoY[i];
    }
}
// The model is that of ko_r over the same tables but with model minus data, so the Jacobian is
// ko_j negated. The 44 entries are 11 rows of 4.
void mgh09_j(const double *b, double *J) {
    ko_j(b, J);
    for (int i = 0; i < 44; ++i) J[i] = -J[i];
}

void mgh10_r(const double *b, double *r) {
    for (int i = 0; i < 16; ++i) r[i] = b[0] * std::exp(b[1] / (50.0 + 5.0 * i + b[2])) - kMeyerY[i];
}

const double kEckerleY[35] = {0.0001575, 0.0001699, 0.0002350, 0.0003102, 0.0004917, 0.0008710, 0.0017418,
                              0.0046400, 0.0065895, 0.0097302, 0.0149002, 0.0237310, 0.0401683, 0.0712559,
                              0.1264458, 0.2073413, 0.2902366, 0.3445623, 0.3698049, 0.3668534, 0.3106727,
                              0.2078154, 0.1164354, 0.0616764, 0.0337200, 0.0194023, 0.0117831, 0.0074357,
                              0.0022732, 0.0008800, 0.0004579, 0.0002345, 0.0001586, 0.0001143, 0.0000710};
// The abscissas are unevenly spaced: steps of 5 up to 435, of 1.5 from there to 465, and of 5
// again after it. They are therefore tabulated, and i must lie in 0..34.
double eckerle_x(int i) {
    static const double x[35] = {400.0, 405.0, 410.0, 415.0, 420.0, 425.0, 430.0, 435.0, 436.5, 438.0, 439.5, 441.0,
                                 442.5, 444.0, 445.5, 447.0, 448.5, 450.0, 451.5, 453.0, 454.5, 456.0, 457.5, 459.0,
                                 460.5, 462.0, 463.5, 465.0, 470.0, 475.0, 480.0, 485.0, 490.0, 495.0, 500.0};
    return x[i];
}
void eckerle_r(const double *b, double *r) {
    for (int i = 0; i < 35; ++i) {
        double z = (eckerle_x(i) - b[2]) / b[1];
        r[i] = b[0] / b[1] * std::exp(-0.5 * z * z) - kEckerleY[i];
    }
}
void eckerle_j(const double *b, double *J) {
    for (int i = 0; i < 35; ++i) {
        double z = (eckerle_x(i) - b[2]) / b[1], e = std::exp(-0.5 * z * z);
        J[i * 3] = e / b[1];
        // b[1] acts twice, as the divisor in front and inside z. The first gives the -1 and the
        // second the z * z, so this entry vanishes where |z| = 1.
        J[i * 3 + 1] = b[0] * e * (z * z - 1.0) / (b[1] * b[1]);
        J[i * 3 + 2] = b[0] * e * z / (b[1] * b[1]);
    }
}

const double kRat43Y[15] = {16.08, 33.83, 65.80, 97.20, 191.55, 326.20, 386.87, 520.53,
                            590.03, 651.92, 724.93, 699.56, 689.96, 637.56, 717.41};
void rat43_r(const double *b, double *r) {
    for (int i = 0; i < 15; ++i) r[i] = b[0] / std::pow(1.0 + std::exp(b[1] - b[2] * (i + 1)), 1.0 / b[3]) - kRat43Y[i];
}
void rat43_j(const double *b, double *J) {
    for (int i = 0; i < 15; ++i) {
        double x = i + 1, e = std::exp(b[1] - b[2] * x), base = 1.0 + e;
        // The power is kept as a factor because all four columns contain it. Writing it as
        // exp(-log(base) / b[3]) shows the last column: its derivative by b[3] is p * log(base) /
        // b[3]^2.
        double p = std::pow(base, -1.0 / b[3]);
        J[i * 4] = p;
        J[i * 4 + 1] = -b[0] * p * e / (b[3] * base);
        J[i * 4 + 2] = b[0] * p * e * x / (b[3] * base);
        J[i * 4 + 3] = b[0] * p * std::log(base) / (b[3] * b[3]);
    }
}

// Each entry's n and m must agree with the loop bounds and row stride fixed in its functions,
// since buffers are sized from them. The minimum listed is the full sum of squares, twice the f
// that residuals_at stores: bard's 8.21487e-3 corresponds to f of about 4.107e-3.
std::vector<LsqProblem> build() {
    return {
        {"bard", 3, 15, bard_r, bard_j, {{1, 1, 1}}, 8.21487e-3, {}},
        {"meyer", 3, 16, meyer_r, meyer_j, {{0.02, 4000, 250}}, 87.9458, {}},
        {"kowalik_osborne", 4, 11, ko_r, ko_j, {{0.25, 0.39, 0.415, 0.39}}, 3.07505e-4, {}},
        {"osborne1", 5, 33, os1_r, os1_j, {{0.5, 1.5, -1, 0.01, 0.02}}, 5.46489e-5, {}},
        {"watson6", 6, 31, watson_r, watson_j, {{0, 0, 0, 0, 0, 0}}, 2.28767e-3, {}},
        {"brown_dennis", 4, 20, brown_dennis_r, brown_dennis_j, {{25, 5, -5, -1}}, 85822.2, {}},
        {"jennrich_sampson", 2, 10, jennrich_sampson_r, jennrich_sampson_j, {{0.3, 0.4}}, 124.362, {}},
        {"misra1a", 2, 14, misra_r, misra_j, {{500, 1e-4}, {250, 5e-4}}, 1.2455138894e-01,
         {2.3894212918e+02, 5.5015643181e-04}},
        {"thurber", 7, 37, thurber_r, thurber_j,
         {{1000, 1000, 400, 40, 0.7, 0.3, 0.03}, {1300, 1500, 500, 75, 1, 0.4, 0.05}}, 5.6427082397e+03,
         {1.2881396800e+03, 1.4910792535e+03, 5.8323836877e+02, 7.5416644291e+01, 9.6629502864e-01,
          3.9797285797e-01, 4.9727297349e-02}},
        {"mgh09", 4, 11, mgh09_r, mgh09_j, {{25, 39, 41.5, 39}, {0.25, 0.39, 0.415, 0.39}}, 3.0750560385e-04,
         {1.9280693458e-01, 1.9128232873e-01, 1.2305650693e-01, 1.3606233068e-01}},
        {"mgh10", 3, 16, mgh10_r, meyer_j, {{2, 400000, 25000}, {0.02, 4000, 250}}, 8.7945855171e+01,
         {5.6096364710e-03, 6.1813463463e+03, 3.4522363462e+02}},
        {"eckerle4", 3, 35, eckerle_r, eckerle_j, {{1, 10, 500}, {1.5, 5, 450}}, 1.4635887487e-03,
         {1.5543827178e+00, 4.0888321754e+00, 4.5154121844e+02}},
        {"rat43", 4, 15, rat43_r, rat43_j, {{100, 10, 1, 1}, {700, 5, 0.75, 1.3}}, 8.7864049080e+03,
         {6.9964151270e+02, 5.2771253025e+00, 7.5962938329e-01, 1.2792483859e+00}},
    };
}

// The casts are unchecked, so this holds only for a record that belongs to an LsqTestProblem; the
// callbacks reach their Jacobian source and scratch buffer through it.
LsqTestProblem *owner(NlpProblem *p) { return static_cast<LsqTestProblem *>(static_cast<NlpTestProblem *>(p->owner)); }

// Halving the sum lets the gradient be J'r without a factor 2; residuals 3 and 4 give f = 12.5. An
// overflowing or NaN residual makes the sum non-finite and raises eval_failed, which is written on
// every call, so an earlier failure does not linger.
void residuals_at(NlpProblem &p) {
    const LsqProblem &q = owner(&p)->lsq;
    q.residuals(p.x, p.residuals);
    double s = 0.0;
    for (int i = 0; i < q.m; ++i) s += p.residuals[i] * p.residuals[i];
    p.f = 0.5 * s;
    p.eval_failed = std::isfinite(p.f) ? 0.0 : 1.0;
}

void store_rows(NlpProblem &p, const double *J) {
    LsqTestProblem *t = owner(&p);
    // Row i starts at offset i * n of the row-major matrix. The cast only fits the pointer to the
    // writer's parameter type.
    for (int i = 0; i < t->lsq.m; ++i) nlp_rows_write(&p, 2, i, 1, const_cast<double *>(J) + i * t->lsq.n);
}

int jacobian_callback(NlpProblem *p) {
    LsqTestProblem *t = owner(p);
    // The call is counted before the refusal test, so refused calls show up in the counter as
    // well. A refusal returns 1 and leaves both J and the row stream untouched.
    t->jacobian_calls += 1;
    if (t->fail_jacobian || t->source == JacobianSource::Differences) return 1;
    t->lsq.jacobian(p->x, t->J.data());
    store_rows(*p, t->J.data());
    return 0;
}

}  // namespace

const std::vector<LsqProblem> &lsq_problems() {
    // Built on the first call and kept until the program ends. LsqTestProblem holds a reference to
    // its entry, so the vector must not be rebuilt or changed.
    static const std::vector<LsqProblem> all = build();
    return all;
}

const LsqProblem &lsq_problem(const std::string &name) {
    // Searches linearly and returns a reference into the static catalogue, not a copy; an unknown
    // name throws with that name as the message.
    for (const LsqProblem &q : lsq_problems())
        if (q.name == name) return q;
    throw std::out_of_range(name);
}

void LsqTestProblem::jacobian_at(NlpProblem &q, double *out) {
    const int n = lsq.n, m = lsq.m;
    if (source == JacobianSource::Differences) {
        // Differencing costs n + 1 residual evaluations and works on a copy of x, so q.x and
        // q.residuals stay as they were.
        std::vector<double> r0(static_cast<size_t>(m)), r1(static_cast<size_t>(m)), xs(q.x, q.x + n);
        lsq.residuals(xs.data(), r0.data());
        for (int j = 0; j < n; ++j) {
            // The step grows with |x_j| but its scale never drops below 1, so a zero parameter
            // still gets a nonzero step. For x_j = 250 the step is about 2.63e-6.
            double h = 1.053671212772351e-8 * std::fmax(std::fabs(xs[j]), 1.0);
            double keep = xs[j];
            xs[j] += h;
            lsq.residuals(xs.data(), r1.data());
            // Restoring the saved value, rather than subtracting h, keeps rounding from leaking
            // into the later columns.
            xs[j] = keep;
            for (int i = 0; i < m; ++i) out[i * n + j] = (r1[i] - r0[i]) / h;
        }
        return;
    }
    lsq.jacobian(q.x, out);
    if (source == JacobianSource::StoredRows) {
        // Through the stream and back: the callbacks see what the stream keeps.
        store_rows(q, out);
        nlp_rows_read_all(&q, out);
    }
}

LsqTestProblem::LsqTestProblem(const LsqProblem &problem, int technique, JacobianSource src, size_t start)
    : NlpTestProblem(problem.n, technique), lsq(problem), source(src) {
    const size_t n = static_cast<size_t>(problem.n), m = static_cast<size_t>(problem.m);
    // The index is checked: the entries with a single start throw for start = 1, while the NIST
    // entries accept 0 and 1.
    set_start(problem.starts.at(start));
    resid.assign(m, 0.0);
    resid_work.assign(3 * m, 0.0);
    jac.assign(m * n, 0.0);
    J.assign(m * n, 0.0);
    p.m = problem.m;
    p.least_squares = 1;
    // The record receives raw pointers into this object's vectors, so these must not be resized
    // afterwards. jac is handed to the record, whereas J is the scratch matrix that the callbacks
    // here fill.
    p.residuals = resid.data();
    p.residual_work = resid_work.data();
    p.jacobian = jac.data();
    p.jacobian_fn = &jacobian_callback;
    p.max_iter = 500;
    p.max_func = 5000;
    // The work is cumulative: what = 1 stops after residuals and f, other values add the gradient,
    // and 3 adds J'J. Residuals come first because the gradient multiplies them. The lambda
    // captures this, so it is tied to this object's address.
    custom = [this](NlpProblem &q, int what) {
        residuals_at(q);
        if (what == 1) return;
        const int nn = lsq.n, mm = lsq.m;
        jacobian_at(q, J.data());
        for (int j = 0; j < nn; ++j) {
            double s = 0.0;
            for (int i = 0; i < mm; ++i) s += J[static_cast<size_t>(i * nn + j)] * q.residuals[i];
            q.gradient[j] = s;
        }
        if (what != 3) return;
        // The crossproduct's callback also leaves the rows it came from in the stream
        // (a curved step multiplies directions by J).
        if (q.row_stream && source != JacobianSource::StoredRows) store_rows(q, J.data());
        // J'J is symmetric, so only b <= a is visited; n = 3 gives 6 packed entries, or 3 with
        // diagonal storage. The second derivatives of the residuals are left out, so this equals
        // the Hessian of f only where that term vanishes, as at a zero-residual solution.
        for (int a = 0; a < nn; ++a)
            for (int b = 0; b <= a; ++b) {
                double s = 0.0;
                for (int i = 0; i < mm; ++i) s += J[static_cast<size_t>(i * nn + a)] * J[static_cast<size_t>(i * nn + b)];
                if (q.hess_storage == kNlpHessDiagonal) {
                    if (a == b) q.hessian[a] = s;
                } else {
                    q.hessian[num_packed_index(a, b)] = s;
                }
            }
    };
}

namespace {
// At the start (-1.2, 1) the residuals are -4.4 and 2.2, a sum of squares of 24.2. Both are zero
// at (1, 1).
void rosenbrock_r(const double *x, double *r) {
    r[0] = 10.0 * (x[1] - x[0] * x[0]);
    r[1] = 1.0 - x[0];
}
void rosenbrock_j(const double *x, double *J) {
    J[0] = -20.0 * x[0];
    J[1] = 10.0;
    J[2] = -1.0;
    J[3] = 0.0;
}
}  // namespace

const LsqProblem &lsq_rosenbrock() {
    // Static storage keeps the reference held by an LsqTestProblem valid after this function
    // returns.
    static const LsqProblem problem{"rosenbrock", 2, 2, rosenbrock_r, rosenbrock_j, {{-1.2, 1.0}}, 0.0, {1.0, 1.0}};
    return problem;
}
