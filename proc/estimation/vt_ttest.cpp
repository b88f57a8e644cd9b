// The t test of one estimate: t value, two-sided p value from the F(1, DF) tail, and
// confidence limits from the t quantile; shared by the estimates and the inference
// statements.
#include <cmath>

#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"

int vt_t_test(TTestRecord *t) {
    const double miss = num_missing;
    if (!std::isfinite(t->estimate) || !std::isfinite(t->std_error) || !std::isfinite(t->df) ||
        !std::isfinite(t->alpha) ||
        (std::fabs(t->estimate) < kNumMinNormal && std::fabs(t->std_error) < kNumMinNormal)) {
        t->t_value = t->p_value = t->lower = t->upper = miss;
        return 1;
    }
    // A zero standard error: t and the upper limit are infinite (".I"), the lower limit
    // minus infinity (".M").
    if (std::fabs(t->std_error) < kNumMinNormal) {
        t->t_value = num_special_missing('I');
        t->p_value = 0;
        t->lower = num_special_missing('M');
        t->upper = num_special_missing('I');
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
