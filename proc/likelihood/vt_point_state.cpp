// Per-point copies of the model program's carried state for the quadrature passes: the
// two state areas and the retained variables the set-up listed, one copy per grid point.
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
    ctx->held_state = nullptr;
    if (!ctx->keeps_program_state) return 0;
    const CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
    const size_t bytes = 2 * size_t(prog->state_a_size + prog->state_b_size);
    ctx->held_state = static_cast<uint8_t *>(mod_alloc(ctx->eval_pool, bytes ? bytes : 1, kMemPassWork));
    return ctx->held_state ? 0 : kStatusNoMemory;
}
