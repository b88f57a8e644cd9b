// One run of the compiled model program for the current observation, and the
// gathering of its log-likelihood and derivatives into the context and level arrays,
// with the chain rule through the random-effect means.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// The mode handed to the host: a run with derivatives asks for only the part its caller
// needs, when the caller said so.
inline int vt_run_mode(const ProcContext *ctx) {
    return ctx->exec_mode == kProgramRunDerivatives && ctx->exec_variant ? ctx->exec_variant : ctx->exec_mode;
}

// A worker's run: its instance reads no module cell, so the point and the effects are
// put into the instance's own cells first, as the main instance reads them at its start.
int run_worker_instance(ProcContext *ctx, const VtProgramView *v) {
    for (int j = 0; j < ctx->n_params; j++) *v->param_cells[j] = ctx->x[j];
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        for (int j = 0; j < lv->n_effects; j++) *v->effect_cells[l][j] = lv->effects[j];
    }
    int r = host_program_instance_run(v->instance, vt_run_mode(ctx), &ctx->run_failed, ctx->compile_area);
    if (r != 0) {
        host_program_report_run(r);
        // A worker never terminates the run: it unwinds to its recovery point and the
        // main thread ends the step with the worker's failure.
        if (r >= 3) host_abort(kStatusError, 0);
    }
    return r;
}

}  // namespace

int vt_run_program(ProcContext *ctx) {
    if (ctx->program_view) return run_worker_instance(ctx, ctx->program_view);
    int second = 0;   // the run's second out-word: nothing the procedure uses
    int r = host_program_run(0, 0, 0, 1, 1, vt_run_mode(ctx), 1, 1, &ctx->run_failed, &second, ctx->compile_area);
    if (r != 0) {
        host_program_report_run(r);
        if (r >= 3) mod_terminate(kStatusError, 0, ctx->compile_area);
    }
    if (ctx->keeps_program_state) host_program_after_run(ctx->compile_area);
    return r;
}

namespace {

inline double slot(const DerivRequest *r, int k) { return *r->results.value_slots[k]; }

// d mean_e / d theta_p summed into out[p] * y over the expression-derivative entries.
inline void through_means(const RandomLevel *lv, int e, int n, double y, double *out) {
    const DerivRequest *x = lv->expr_deriv_request;
    if (!x) return;
    for (int k = 0; k < x->results.count; k++) {
        if (x->func[k] != e || x->wrt[k] >= n) continue;
        double d = slot(x, k);
        if (std::isfinite(d)) out[x->wrt[k]] += d * y;
    }
}

}  // namespace

int vt_gather_derivatives(ProcContext *ctx) {
    int b = ctx->gather_bits, n = ctx->n_params;
    if (b == kVtGatherValue) {
        // The value alone: the quadrature's inner loop.
        double v = *ctx->ll_value;
        ctx->obs_ll = std::isfinite(v) ? v : -kNumBig;
        return std::isfinite(v) ? 0 : 1;
    }
    if (b & (kVtGatherGradient | kVtGatherEffectHessian | kVtGatherMixed | kVtGatherThird)) {
        if (ctx->n_random == 0) {
            if (b & kVtGatherGradient) std::memset(ctx->nolevel_gradient, 0, size_t(n) * sizeof(double));
        }
        for (int li = 0; li < ctx->n_random; li++) {
            RandomLevel *lv = ctx->levels[li];
            int q = lv->n_effects, qq = q * (q + 1) / 2;
            if (b & kVtGatherGradient) std::memset(lv->gradient, 0, size_t(q + n) * sizeof(double));
            if (b & (kVtGatherEffectHessian | kVtGatherMixed | kVtGatherThird)) {
                std::memset(lv->q_work, 0, size_t(q) * sizeof(double));
                if (const DerivRequest *d1 = lv->d1_request)
                    for (int k = 0; k < d1->results.count; k++)
                        if (d1->wrt[k] >= n) lv->q_work[d1->wrt[k] - n] = slot(d1, k);
            }
            const DerivRequest *d2 = lv->d2_request;
            if ((b & (kVtGatherEffectHessian | kVtGatherThird)) && d2) {
                std::memset(lv->effect_hessian, 0, size_t(qq) * sizeof(double));
                int o = ctx->mixed_derivs ? n : 0;
                for (int k = 0; k < d2->results.count; k++) {
                    int c = d2->wrt[k], r = d2->func[k];
                    if (c < o) continue;
                    lv->effect_hessian[num_packed_sym_index(r, c - o)] = slot(d2, k);
                }
            }
            if ((b & kVtGatherThird) && d2 && lv->d3_request) {
                const DerivRequest *d3 = lv->d3_request;
                std::memset(lv->third, 0, size_t(q + n) * qq * sizeof(double));
                for (int k = 0; k < d3->results.count; k++) {
                    int l = d3->wrt[k], w = d3->func[k];
                    int m = d2->func[w], c = d2->wrt[w];
                    double y = slot(d3, k);
                    if (l > m || !std::isfinite(y)) continue;
                    int idx = num_packed_sym_index(l, m);
                    lv->third[size_t(c) * qq + idx] += y;
                    if (c >= n && lv->expr_deriv_request) {
                        const DerivRequest *x = lv->expr_deriv_request;
                        for (int t = 0; t < x->results.count; t++) {
                            if (x->func[t] != c - n || x->wrt[t] >= n) continue;
                            lv->third[size_t(x->wrt[t]) * qq + idx] += slot(x, t) * y;
                        }
                    }
                }
            }
            if ((b & (kVtGatherMixed | kVtGatherThird)) && d2) {
                std::memset(lv->mixed_block, 0, size_t(q) * n * sizeof(double));
                for (int k = 0; k < d2->results.count; k++) {
                    int c = d2->wrt[k], r = d2->func[k];
                    double y = slot(d2, k);
                    if (!std::isfinite(y)) continue;
                    if (c < n)
                        lv->mixed_block[size_t(r) * n + c] += y;
                    else
                        through_means(lv, c - n, n, y, lv->mixed_block + size_t(r) * n);
                }
            }
        }
    }

    double v = *ctx->ll_value;
    if (!std::isfinite(v)) {
        if (b & kVtGatherValue) ctx->obs_ll = -kNumBig;
        return 1;
    }
    if (b & kVtGatherValue) ctx->obs_ll = v;

    if (b & kVtGatherGradient) {
        if (ctx->n_random == 0) {
            if (const DerivRequest *d1 = ctx->deriv_request)
                for (int k = 0; k < d1->results.count; k++) ctx->nolevel_gradient[d1->wrt[k]] += slot(d1, k);
        }
        for (int li = 0; li < ctx->n_random; li++) {
            RandomLevel *lv = ctx->levels[li];
            const DerivRequest *d1 = lv->d1_request;
            if (!d1) continue;
            const bool effects_only = (b & kVtGatherEffectsOnly) != 0;
            for (int k = 0; k < d1->results.count; k++) {
                int w = d1->wrt[k];
                if (effects_only && w < n) continue;
                double y = slot(d1, k);
                lv->gradient[w] += y;
                if (!effects_only && w >= n && lv->dist_kind == kVtDistNormal) through_means(lv, w - n, n, y, lv->gradient);
            }
        }
    }
    for (int li = 0; li < ctx->n_random; li++) {
        RandomLevel *lv = ctx->levels[li];
        int q = lv->n_effects, qq = q * (q + 1) / 2;
        if (b & kVtGatherEffectHessian)
            for (int i = 0; i < qq; i++) lv->inner_hessian[i] += lv->effect_hessian[i];
        if (b & kVtGatherMixed) std::memcpy(lv->mixed_last, lv->mixed_block, size_t(q) * n * sizeof(double));
        if (b & kVtGatherThird)
            for (int i = 0; i < (q + n) * qq; i++) lv->third_sum[i] += lv->third[i];
    }
    return 0;
}
