// The t test of one estimate: t value, two-sided p value from the F(1, DF) tail, and
// confidence limits from the t quantile; shared by the estimates and the inference
// statements.
#include <cmath>
#include <cstring>

#include "numeric/quantile.h"
#include "proc/estimation/vt_estimation.h"

namespace {

double bits(uint64_t u) {
    double x;
    std::memcpy(&x, &u, 8);
    return x;
}
bool not_a_number(double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return ((u >> 52) & 0x7FF) == 0x7FF;
}
constexpr double kTiny = 2.2250738585072014e-308;

}  // namespace

int vt_t_test(TTestRecord *t) {
    const double miss = bits(0xFFFFD10000000000ull);
    if (not_a_number(t->estimate) || not_a_number(t->std_error) || not_a_number(t->df) || not_a_number(t->alpha) ||
        (std::fabs(t->estimate) < kTiny && std::fabs(t->std_error) < kTiny)) {
        t->t_value = t->p_value = t->lower = t->upper = miss;
        return 1;
    }
    if (std::fabs(t->std_error) < kTiny) {
        t->t_value = bits(0xFFFFB60000000000ull);
        t->p_value = 0;
        t->lower = bits(0xFFFFB20000000000ull);
        t->upper = bits(0xFFFFB60000000000ull);
        return 0;
    }
    t->t_value = t->estimate / t->std_error;
    double p = num_f_upper_tail(t->t_value * t->t_value, 1.0, t->df);
    // Either failure code of the tail (-1 invalid arguments, -2 the incomplete beta
    // failed) is no probability: it must never be shown as one.
    t->p_value = p < 0 ? miss : p;
    double q = 0;
    if (num_t_quantile(1.0 - t->alpha / 2.0, t->df, &q) == 0) {
        t->lower = t->estimate - q * t->std_error;
        t->upper = t->estimate + q * t->std_error;
    } else {
        t->lower = t->upper = miss;
    }
    return 0;
}
