// The evaluation shared by CONTRAST and ESTIMATE: one program run at the estimates with
// the derivative code and one for the listed expressions, the Jacobian gathered from the
// derivative entries, and the Wald statistic by sweeping J V J' pivot by pivot.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/contrast/vt_contrast.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

namespace {

// Below this a diagonal element of J V J' is too small to scale the tolerance by.
constexpr double kTinyDiagonal = 1.491668147e-154;

bool failed(ProcContext *ctx, int r) { return r != 0 || ctx->run_failed != 0; }

int fail(ProcContext *ctx, const char *word, int exec_mode) {
    host_message(kVtMsgs, kVtMsgInferenceEvalFailed, word);
    ctx->eval_purpose = kEvalModel;
    ctx->exec_mode = exec_mode;
    mod_raise_severity(&ctx->severity, kStatusError);
    return 1;
}

}  // namespace

int vt_inference_evaluate(ProcContext *ctx, const char *word) {
    vt_load_first_observation(ctx);
    for (int l = 0; l < ctx->n_random; l++) {
        RandomLevel *lv = ctx->levels[l];
        if (lv && lv->effects) std::memset(lv->effects, 0, sizeof(double) * static_cast<size_t>(lv->n_effects));
    }
    const int exec_mode = ctx->exec_mode;
    ctx->exec_mode = kProgramRunDerivatives;
    ctx->run_failed = 0;
    if (failed(ctx, vt_run_program(ctx))) return fail(ctx, word, exec_mode);
    ctx->eval_purpose = kEvalInference;
    if (failed(ctx, vt_run_program(ctx))) return fail(ctx, word, exec_mode);
    ctx->eval_purpose = kEvalModel;
    ctx->exec_mode = exec_mode;
    return 0;
}

void vt_inference_jacobian(const DerivRequest *r, double *const *values, int rows, int n, double *J, uint8_t *bad) {
    std::memset(J, 0, sizeof(double) * static_cast<size_t>(rows) * static_cast<size_t>(n));
    std::memset(bad, 0, static_cast<size_t>(rows));
    if (!r || !values) return;
    for (int k = 0; k < r->results.count; k++) {
        const int i = r->func[k], j = r->wrt[k];
        if (i < 0 || i >= rows || j < 0 || j >= n || bad[i]) continue;
        const double v = *values[k];
        if (!std::isfinite(v)) {
            std::memset(J + static_cast<size_t>(i) * n, 0, sizeof(double) * static_cast<size_t>(n));
            bad[i] = 1;
            continue;
        }
        J[static_cast<size_t>(i) * n + j] = v;
    }
}

double vt_wald_f(const double *J, const double *g, int m, int n, const double *V, double singsweep, VtWaldWork *w,
                 double *numdf) {
    double *C = w->gram;
    double *values = w->vec, *sweep_work = w->vec + m, *diagonal = w->vec + 2 * m;
    num_packed_xtax(V, n, J, m, C, w->xtax, 0);
    for (int k = 0; k < m; k++) {
        values[k] = g[k];
        diagonal[k] = C[k * (k + 1) / 2 + k];
        w->pivots[k] = '0';
    }
    // A variance beyond the largest double cannot be swept into a meaningful inverse.
    for (int k = 0; k < m; k++)
        if (!std::isfinite(diagonal[k])) {
            *numdf = num_missing;
            return num_missing;
        }
    int rank = 0;
    for (int k = 0; k < m; k++) {
        const double d = diagonal[k] < 0 ? -diagonal[k] : diagonal[k];
        const double tol = d > kTinyDiagonal ? singsweep * d : singsweep;
        host_sweep_pivot(C, k, m, w->pivots, sweep_work, tol);
        if (w->pivots[k] == '1') {
            rank++;
            continue;
        }
        // A rejected pivot leaves no trace in the generalized inverse.
        for (int j = 0; j <= k; j++) C[k * (k + 1) / 2 + j] = 0;
        for (int i = k + 1; i < m; i++) C[i * (i + 1) / 2 + k] = 0;
    }
    *numdf = rank;
    const double q = num_packed_quadform(values, C, m, 1);
    return rank ? q / rank : q;
}
