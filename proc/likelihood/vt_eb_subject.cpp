// The walk over one subject's observations that the empirical Bayes routines share: the
// level they work on, the input put back at the subject's first observation, the run of
// each observation with the other levels at their modes, and the subject messages.
#include <cstdio>
#include <cstring>

#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

// Moves the input back to the subject's first observation; the caller still has to read it, as
// vt_objective_firo does with vt_read_next_obs.
void vt_point_subject(ProcContext *ctx, RandomLevel *lv) {
    ObsCursor *cur = ctx->input_cursor;
    cur->op = kCursorOpPoint;
    cur->goto_note = lv->subject_position;
    // subject_first_obs counts from 0 within the BY group, so the group's base is added to number
    // it within the data set.
    cur->obs_number = lv->subject_first_obs + ctx->group_base;
    host_ds_point(cur);
}

void vt_subject_message(ProcContext *ctx, RandomLevel *lv, int numeric_number, int character_number) {
    int iter = ctx->optrec ? ctx->optrec->iteration_count + 1 : 0;
    const ProgramSymbol *s = lv->subject_list.entries[0];
    if (lv->subject_type != kVarCharacter) {
        host_message(kVtMsgs, numeric_number, iter, int(s->name_len), s->name, lv->subject_width, lv->subject_decimals,
                     *static_cast<const double *>(s->value));
    } else {
        const char *v = static_cast<const char *>(s->value);
        int len = s->length;
        while (len > 0 && v[len - 1] == ' ') len--;
        host_message(kVtMsgs, character_number, iter, int(s->name_len), s->name, len, v);
    }
}

// Returns the length written. Numbers end in a null, character values do not, so callers must use
// the length: with cap 8, a ten-character value fills all 8 bytes, while 123456789 is cut to 7
// digits and a null.
int vt_subject_value_text(const RandomLevel *lv, char *buf, int cap) {
    const ProgramSymbol *s = lv->subject_list.entries[0];
    if (lv->subject_type != kVarCharacter) {
        const int n = std::snprintf(buf, size_t(cap), "%.15g", *static_cast<const double *>(s->value));
        return n < 0 ? 0 : n < cap ? n : cap - 1;
    }
    const char *v = static_cast<const char *>(s->value);
    int len = s->length;
    while (len > 0 && v[len - 1] == ' ') len--;
    if (len > cap) len = cap;
    std::memcpy(buf, v, size_t(len));
    return len;
}

// Allocates once per level, outside eval_pool, so the blocks outlast a BY group. Callers test both
// pointers for null afterwards, as subject_outputs does.
void vt_level_matrix_work(RandomLevel *lv) {
    // Each block holds three matrices, full or packed: q = 3 gives qq = 6, so 27 and 18 doubles.
    int q = lv->n_effects, qq = q * (q + 1) / 2;
    if (!lv->sg_work)
        lv->sg_work =
            static_cast<double *>(mod_alloc(mod_root->memory, 3 * size_t(q) * q * sizeof(double), kMemRecord));
    if (!lv->sg_packed)
        lv->sg_packed = static_cast<double *>(mod_alloc(mod_root->memory, 3 * size_t(qq) * sizeof(double), kMemRecord));
}

RandomLevel *vt_eb_level(ProcContext *ctx) {
    return ctx->read_mode == kVtReadCache ? ctx->levels[ctx->eb_level_index] : ctx->levels[0];
}

void vt_eb_subject_walk(ProcContext *ctx, RandomLevel *lv, VtObsVisit visit, void *arg) {
    // Adapts the plain function pointer to the walk's one-argument callback, passing ran through
    // unchanged.
    vt_eb_subject_walk_with(ctx, lv, [ctx, lv, visit, arg](bool ran) { visit(ctx, lv, ran, arg); });
}
