// The integration points: the Gauss-Hermite rule by the Golub-Welsch method, the
// importance-sampling draws kept across builds, and each level's grid size with its
// per-point arrays.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr double kLogSqrtPi = 0.5723649429247001;

HostMemory *run_memory() { return mod_root->memory; }

void release(void *block) {
    if (block) mod_free_any(run_memory(), block);
}

// The rule and grid grow with QPOINTS: a block that cannot be had ends the step plainly.
void *take(const ProcContext *ctx, size_t bytes) {
    void *p = mod_alloc(run_memory(), bytes, kMemRunRecord);
    if (!p) {
        host_message(kVtMsgs, kVtMsgQuadGridNoMemory, ctx->qpoints);
        mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
    }
    return p;
}

// The Q-point rule for exp(-x^2) into the context's abscissa/log-weight block.
void build_rule(ProcContext *ctx, int Q) {
    VT_ASSERT(Q >= 1 && Q <= kVtGaussHermiteMaxPoints);
    release(ctx->gh_abscissas);
    double *block = static_cast<double *>(take(ctx, 2 * size_t(Q) * sizeof(double)));
    ctx->gh_abscissas = block;
    ctx->gh_log_weights = block + Q;
    if (Q == 1) {
        block[0] = 0.0;
        block[1] = kLogSqrtPi;
        return;
    }
    double *d = ctx->gh_abscissas, *z = ctx->gh_log_weights;
    double *e = static_cast<double *>(take(ctx, size_t(Q) * sizeof(double)));
    for (int i = 0; i < Q; i++) {
        d[i] = 0.0;
        z[i] = i == 0 ? 1.0 : 0.0;
    }
    for (int i = 1; i < Q; i++) e[i - 1] = std::sqrt(0.5 * i);
    if (num_tridiag_ql_first_row(Q, d, e, z) != 0) {
        release(e);
        host_message(kVtMsgs, kVtMsgGhRuleFailed);
        mod_terminate(kStatusError, 0, ctx->compile_area);
    }
    int zero = 0;
    for (int i = 0; i < Q; i++) {
        if (std::fabs(z[i]) == 0.0) {
            z[i] = -kNumBig;
            zero++;
        } else {
            z[i] = kLogSqrtPi + 2.0 * std::log(std::fabs(z[i]));
        }
    }
    if (zero > 0) host_message(kVtMsgs, kVtMsgGhWeightsUnderflow, Q - zero, Q);
    release(e);
}

// Standard normal draws of one level, reused from earlier builds. Hundreds of millions of
// them take seconds: a signal stops them as it stops the start's passes, whose first part
// they are, and the draws of a cut build are not kept (false).
bool build_draws(ProcContext *ctx, RandomLevel *lv, int Q) {
    int q = lv->n_effects;
    lv->n_points = Q;
    int64_t need = int64_t(q) * Q, have = int64_t(q) * ctx->prev_qpoints;
    int64_t from = 0;
    if (!lv->is_draws) {
        lv->is_draws = static_cast<double *>(take(ctx, size_t(need) * sizeof(double)));
    } else if (have < need) {
        double *fresh = static_cast<double *>(take(ctx, size_t(need) * sizeof(double)));
        std::memcpy(fresh, lv->is_draws, size_t(have) * sizeof(double));
        release(lv->is_draws);
        lv->is_draws = fresh;
        from = have;
    } else {
        from = need;
    }
    double *draws = lv->is_draws + from;
    const bool drawn = vt_points_stoppable(ctx, size_t(need - from), 1, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; k++) draws[k] = num_normal_deviate(&ctx->seed);
    });
    if (!drawn) {
        release(lv->is_draws);
        lv->is_draws = nullptr;
        return false;
    }
    // Each draw stands for exp(z'z/2) (2 pi)^(q/2) / Q of the integral: one factor
    // sqrt(2 pi) per effect, not one per level.
    lv->point_log_weight = q * std::log(2.5066282746310007) - std::log(double(Q));
    return true;
}

// Points of one level for Q: Q^q for the product rule, Q draws, or the discrete support.
double level_points(const ProcContext *ctx, const RandomLevel *lv, int Q) {
    if (ctx->method == kVtMethodIsamp) return Q;
    if (ctx->method != kVtMethodGauss) return lv->n_points;
    int status = 0;
    return std::floor(mod_pow_status(double(Q), double(lv->n_effects), &status));
}

// Whether the rule's build keeps the per-point gradient arrays: with the analytic gradient,
// random-effect output or PREDICT statements.
bool with_point_arrays(const ProcContext *ctx) {
    return (ctx->optrec && ctx->optrec->fd_code == 0) || ctx->re_out[0] || ctx->re_out[1] || ctx->n_predict > 0;
}

// Bytes of the arrays a subject's grid of Q points takes, as the build below and each worker
// (its own copy of all but the draws) take them: the importance-sampling draws, the levels'
// cells, point tables and gradient arrays, and per point the copies of the program's carried
// values.
double grid_bytes(const ProcContext *ctx, int Q) {
    const double arrays = with_point_arrays(ctx) ? 1.0 : 0.0;
    double P = 1, bytes = 0, draws = 0;
    for (int i = ctx->n_random - 1; i >= 0; i--) {
        const RandomLevel *lv = ctx->levels[i];
        P *= level_points(ctx, lv, Q);
        bytes += P * sizeof(double) * (1.0 + arrays * lv->n_point_arrays);
        bytes += double(vt_point_table_bytes(ctx, lv, int64_t(std::fmin(P, double(INT32_MAX)))));
        if (ctx->method == kVtMethodIsamp) draws += double(lv->n_effects) * Q * sizeof(double);
    }
    if (ctx->keeps_program_state && P > 1) {
        const CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
        bytes += P * (double(prog->state_a_size) + double(prog->state_b_size) + double(ctx->n_point_reset) * sizeof(double));
    }
    const double copies = 1.0 + (ctx->threads_on && ctx->thread_count > 0 ? ctx->thread_count : 0);
    return bytes * copies + draws;
}

}  // namespace

int vt_gauss_hermite_rule(ProcContext *ctx) {
    int Q = ctx->qpoints;
    // The grid of all levels is indexed in 32 bits, which a given QPOINTS can exceed: say so
    // before the rule's work, which grows with the square of QPOINTS.
    double grid = 1;
    for (int i = 0; i < ctx->n_random; i++) grid *= level_points(ctx, ctx->levels[i], Q);
    if (!(grid <= double(INT32_MAX))) {
        host_message(kVtMsgs, kVtMsgQuadGridTooLarge, grid);
        mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
    }
    // A grid that fits the index can still outgrow the machine: it is refused before its
    // arrays are taken, as a starting grid is, rather than grown until the machine runs out.
    const double need = grid_bytes(ctx, Q), limit = vt_half_machine_memory();
    if (!(need <= limit)) {
        host_message(kVtMsgs, kVtMsgQuadGridMemory, grid, need / 1048576.0, limit / 1048576.0);
        mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
    }
    if (ctx->method == kVtMethodGauss) build_rule(ctx, Q);
    if (ctx->method == kVtMethodIsamp)
        for (int i = 0; i < ctx->n_random; i++)
            if (!build_draws(ctx, ctx->levels[i], Q)) return 1;

    const bool with_arrays = with_point_arrays(ctx);
    int64_t P = 1;
    for (int i = ctx->n_random - 1; i >= 0; i--) {
        RandomLevel *lv = ctx->levels[i];
        if (ctx->method == kVtMethodGauss) lv->n_points = int32_t(level_points(ctx, lv, Q));
        P *= lv->n_points;
        VT_ASSERT(P >= 0 && P <= INT32_MAX);
        lv->grid_size = int32_t(P);
        release(lv->point_values);
        lv->point_values = static_cast<double *>(take(ctx, size_t(P) * sizeof(double)));
        // The points table only saves work: without the memory the pass forms the points.
        release(lv->point_table);
        const size_t table = vt_point_table_bytes(ctx, lv, P);
        lv->point_table = table ? static_cast<double *>(mod_alloc(run_memory(), table, kMemRunRecord)) : nullptr;
        if (with_arrays) {
            if (lv->point_arrays) {
                for (int j = 0; j < lv->n_point_arrays; j++) release(lv->point_arrays[j]);
                release(lv->point_arrays);
            }
            lv->point_arrays = static_cast<double **>(take(ctx, size_t(lv->n_point_arrays) * sizeof(double *)));
            for (int j = 0; j < lv->n_point_arrays; j++)
                lv->point_arrays[j] = static_cast<double *>(take(ctx, size_t(P) * sizeof(double)));
        }
    }
    if (ctx->keeps_program_state && P > 1) {
        const CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
        release(ctx->point_state_a);
        release(ctx->point_state_b);
        ctx->point_state_a = static_cast<uint8_t *>(take(ctx, size_t(prog->state_a_size) * size_t(P)));
        ctx->point_state_b = static_cast<uint8_t *>(take(ctx, size_t(prog->state_b_size) * size_t(P)));
        release(ctx->point_reset_values);
        const size_t values = size_t(ctx->n_point_reset) * size_t(P);
        ctx->point_reset_values = values ? static_cast<double *>(take(ctx, values * sizeof(double))) : nullptr;
    }
    return 0;
}
