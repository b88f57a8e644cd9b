// Per-point copies of the model program's carried state for the quadrature passes: the
// two state areas and the retained variables the set-up listed, one copy per grid point;
// the held copies of a subject's and an observation's state; with nested levels, one copy
// per observation for the mode searches.
#include <cstdint>
#include <cstring>

#include "proc/likelihood/vt_likelihood.h"
#include "proc/likelihood/vt_point_state_internal.h"

namespace {

// Copies that may be empty: an area of size 0 has no block behind it.
void copy(void *to, const void *from, size_t bytes) {
    if (bytes) std::memcpy(to, from, bytes);
}

}  // namespace

void vt_program_state_save(const CompiledProgramRecord *prog, uint8_t *a, uint8_t *b) {
    copy(a, prog->state_a, size_t(prog->state_a_size));
    copy(b, prog->state_b, size_t(prog->state_b_size));
}

void vt_program_state_restore(const CompiledProgramRecord *prog, const uint8_t *a, const uint8_t *b) {
    copy(prog->state_a, a, size_t(prog->state_a_size));
    copy(prog->state_b, b, size_t(prog->state_b_size));
}

void vt_point_state_save(ProcContext *ctx, const CompiledProgramRecord *prog, int k) {
    const size_t a = size_t(prog->state_a_size), b = size_t(prog->state_b_size), K = size_t(k);
    vt_program_state_save(prog, ctx->point_state_a + K * a, ctx->point_state_b + K * b);
    const int r = ctx->n_point_reset;
    double *values = ctx->point_reset_values + K * size_t(r);
    for (int i = 0; i < r; i++) values[i] = *ctx->point_reset_slots[i];
}

void vt_point_state_restore(ProcContext *ctx, const CompiledProgramRecord *prog, int k) {
    const size_t a = size_t(prog->state_a_size), b = size_t(prog->state_b_size), K = size_t(k);
    vt_program_state_restore(prog, ctx->point_state_a + K * a, ctx->point_state_b + K * b);
    const int r = ctx->n_point_reset;
    const double *values = ctx->point_reset_values + K * size_t(r);
    for (int i = 0; i < r; i++) *ctx->point_reset_slots[i] = values[i];
}

bool vt_point_state_seed(ProcContext *ctx, const CompiledProgramRecord *prog, int points) {
    const int64_t values = (int64_t(prog->state_a_size) + prog->state_b_size) / int64_t(sizeof(double)) + ctx->n_point_reset + 1;
    return vt_points_stoppable(ctx, size_t(points), values, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; k++) vt_point_state_save(ctx, prog, int(k));
    });
}

size_t vt_state_size(const ProcContext *ctx) {
    const CompiledProgramRecord *prog = vt_state_record(ctx);
    return size_t(prog->state_a_size + prog->state_b_size);
}

void vt_state_save_to(const ProcContext *ctx, uint8_t *area) {
    const CompiledProgramRecord *prog = vt_state_record(ctx);
    vt_program_state_save(prog, area, area + prog->state_a_size);
}

void vt_state_load_from(const ProcContext *ctx, const uint8_t *area) {
    const CompiledProgramRecord *prog = vt_state_record(ctx);
    vt_program_state_restore(prog, area, area + prog->state_a_size);
}

// The held copies: the subject's first, the observation's after it.
void vt_state_hold(ProcContext *ctx, VtHeldState which) {
    if (ctx->held_state) vt_state_save_to(ctx, ctx->held_state + size_t(which) * vt_state_size(ctx));
}

void vt_state_back(ProcContext *ctx, VtHeldState which) {
    if (ctx->held_state) vt_state_load_from(ctx, ctx->held_state + size_t(which) * vt_state_size(ctx));
}

int vt_held_state_work(ProcContext *ctx) {
    ctx->held_state = ctx->obs_states = nullptr;
    ctx->obs_states_on = 0;
    if (!ctx->keeps_program_state) return 0;
    const CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
    const size_t size = size_t(prog->state_a_size + prog->state_b_size);
    ctx->held_state = static_cast<uint8_t *>(mod_alloc(ctx->eval_pool, size ? 2 * size : 1, kMemPassWork));
    if (!ctx->held_state) return kStatusNoMemory;
    if (ctx->n_random < 2 || size == 0) return 0;
    const size_t n = size_t(ctx->n_obs_read > 0 ? ctx->n_obs_read : 1);
    if (n > SIZE_MAX / size) return kStatusNoMemory;
    ctx->obs_states = static_cast<uint8_t *>(mod_alloc(ctx->eval_pool, n * size, kMemPassWork));
    return ctx->obs_states ? 0 : kStatusNoMemory;
}

bool vt_obs_states_begin(ProcContext *ctx) {
    if (!ctx->obs_states || ctx->read_mode != kVtReadCache) return true;
    const size_t size = vt_state_size(ctx);
    const int L = ctx->n_random;
    const int32_t mode = ctx->exec_mode;
    ctx->exec_mode = kProgramRunValues;
    ctx->obs_states_on = 0;
    // The walk is the pass's first run of each observation: it starts where the pass starts.
    host_program_begin_pass(1, 0, 0, ctx->compile_area);
    bool ok = true;
    int left;
    for (SubjectRecord *S = vt_share_first(ctx, ctx->levels[L - 1]->subjects, &left); S && ok; S = vt_share_next(ctx, S, &left))
        for (int i = 0; i < S->n_obs && ok; i++) {
            const int o = S->obs[i] - 1;
            if (vt_pass_stopped(ctx)) {
                ok = false;
                break;
            }
            vt_load_cached_obs(ctx, o);
            vt_state_save_to(ctx, ctx->obs_states + size_t(o) * size);
            // The effects at the stored modes, where the searches start.
            for (int l = 0; l < L; l++) {
                RandomLevel *lv = ctx->levels[l];
                const SubjectRecord *T = ctx->obs_excluded[o] ? nullptr : lv->obs_subject[o];
                for (int j = 0; j < lv->n_effects; j++) lv->effects[j] = T && T->eb_mode ? T->eb_mode[j] : 0.0;
            }
            // A failed run here fails the searches' runs too, which report it.
            vt_run_program(ctx);
        }
    ctx->exec_mode = mode;
    ctx->obs_states_on = ok;
    return ok;
}

void vt_obs_states_end(ProcContext *ctx) {
    if (!ctx->obs_states_on) return;
    ctx->obs_states_on = 0;
    host_program_begin_pass(1, 0, 0, ctx->compile_area);
}

void vt_obs_state_restore(ProcContext *ctx) {
    VT_ASSERT(ctx->input_row >= 0);
    vt_state_load_from(ctx, ctx->obs_states + size_t(ctx->input_row) * vt_state_size(ctx));
}
