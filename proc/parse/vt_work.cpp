// The fixed work arrays of the data passes and the objective, sized once n and every
// level's q are known; the input cursor; the per-point restore list of retained variables;
// the label buffer; and the descriptor of the SUBGRADIENT= gradient records.
#include <cstring>

#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// A numeric output variable of the gradient records bound to a slot of the record buffer.
void out_numeric(OutputRecord *rec, const char *name, int len, void *slot) {
    VarDescriptor d;
    host_vardesc_init(&d);
    d.length = 8;
    d.type = kVarNumeric;
    d.name = name;
    d.name_len = static_cast<int16_t>(len);
    host_ds_out_var(rec, &d, 0, slot, 8, 0, nullptr);
}

void level_arrays(ProcContext *ctx, RandomLevel *lv) {
    const size_t n = static_cast<size_t>(ctx->n_params), q = static_cast<size_t>(lv->n_effects);
    const size_t p = q * (q + 1) / 2, qn = q * n, t = q + n;
    const bool level_set = ctx->method != kVtMethodFiro || ctx->lb || ctx->mcmc || ctx->re_out[0] || ctx->n_predict > 0;
    if (ctx->method == kVtMethodFiro) lv->effect_hessian = vt_doubles(q + p + 1);
    if (level_set) {
        lv->q_work = vt_doubles(2 * q + 2);
        lv->diag_work = lv->q_work + q + 1;
        if (!lv->effect_hessian) lv->effect_hessian = vt_doubles(p);
        lv->gradient = vt_doubles(t);
        lv->inner_hessian = vt_doubles(2 * (q + p) + 2);
        lv->inner_hessian_copy = lv->inner_hessian + q + p + 1;
        // A discrete level's analytic gradient sums each subject's gradient here too,
        // though it takes no second derivatives; so do the derivatives of its posterior
        // probabilities, which the predictions take from the cells' gradients.
        const bool discrete_gradient = lv->dist_kind == kVtDistDiscrete &&
                                       ((ctx->optrec && ctx->optrec->fd_code == 0) || ctx->re_out[0] || ctx->re_out[1] ||
                                        ctx->n_predict > 0);
        // So does the non-adaptive rule of a single level: its points stay at the prior's
        // scale, and only the scale factor moves them with the parameters.
        const bool fixed_grid_gradient = ctx->method == kVtMethodGauss && !ctx->adaptive && ctx->n_random == 1 &&
                                         ctx->optrec && ctx->optrec->fd_code == 0;
        if (ctx->mixed_derivs || ctx->third_derivs || discrete_gradient || fixed_grid_gradient) {
            lv->n_pair = vt_doubles(2 * n);
        }
        if (ctx->mixed_derivs) {
            lv->mixed_sum = vt_doubles(2 * qn);
            lv->mixed_last = lv->mixed_sum + qn;
        }
        if (ctx->third_derivs) {
            lv->third_sum = vt_doubles(2 * t * p);
            lv->third = lv->third_sum + t * p;
            lv->dlogdet_g = vt_doubles(2 * n);
            lv->dlogdet_scale = lv->dlogdet_g + n;
            lv->zero_block = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * (n ? n : 1)));
            if (ctx->n_random == 1 && lv->dg_sandwich) lv->dg_inverse_sandwich = vt_doubles(p * n);
        }
        lv->qq_work = vt_doubles(q * q);
        lv->mixed_block = vt_doubles(2 * qn);
        lv->dfactor = vt_doubles(p * n);
        lv->dscale_factor = vt_doubles(p * n);
        lv->sg_dmatrix = vt_doubles(2 * p * n);
        lv->prior_grad = vt_doubles(q);
        lv->data_hessian = vt_doubles(p);
        lv->sg_dmode_base = vt_doubles(qn);
        lv->inner_problem = static_cast<NlpProblem *>(vt_setup_alloc(sizeof(NlpProblem)));
        lv->inner_problem->owner = ctx;
    }
    lv->level_work = vt_doubles(7 * q);
}

}  // namespace

void vt_grad_record_desc(ProcContext *ctx) {
    if (!ctx->grad_out) return;
    if (ctx->n_random > 1) {
        host_message(kVtMsgs, kVtMsgSubgradientLevels);
        ctx->grad_out = 0;
        return;
    }
    // Gradient records are written on the main thread, with or without NTHREADS=.
    if (ctx->method != kVtMethodGauss && ctx->method != kVtMethodIsamp) vt_setup_fail(ctx, kStatusStatements, kVtMsgSubgradientMethod);
    HostDataSet *out = vt_slot_data_set(vt_parse_result()->first, kVtProcSlotSubgradient);
    if (!out) {
        ctx->grad_out = 0;
        return;
    }
    auto *d = static_cast<GradRecordDesc *>(vt_setup_alloc(sizeof(GradRecordDesc)));
    ctx->grad_rec_desc = d;
    std::memcpy(d->library, "WORK    ", 8);
    d->name_word = 7;
    std::memcpy(d->member, "VTRSGR  ", 8);
    std::memcpy(d->member_type, "UTILITY ", 8);
    d->open_flags = 0x2000008u;
    d->mode = 3;
    d->out_ds = out;
    auto **cursor = static_cast<HostDataSet **>(vt_setup_alloc(80));
    cursor[0] = out;
    d->out_cursor = cursor;
    const int n = ctx->n_params;
    int subject_bytes = 0;
    if (ctx->n_random == 1) {
        RandomLevel *lv = ctx->levels[0];
        d->subject_symbol = lv->subject_list.entries[0];
        d->subject_var = lv->subject_var;
        subject_bytes = lv->subject_type == kVarNumeric ? 8 : (lv->subject_var ? lv->subject_var->length : 8);
    }
    d->record_len = (8 * n + 8 + subject_bytes + 7) / 8 * 8;
    d->record = static_cast<char *>(vt_setup_alloc(static_cast<size_t>(d->record_len)));
    d->obs_slot = d->record + 8 * n;
    d->subject_slot = d->record + 8 * n + 8;

    host_ds_out_begin(out, ctx->n_by + 1 + n, 33, &d->out_record);
    if (ctx->n_by) host_ds_out_copy_vars(d->out_record, ctx->input_ds, ctx->by_vars, ctx->n_by, 0);
    if (ctx->n_random == 0) {
        out_numeric(d->out_record, "Observation", 11, d->obs_slot);
    } else if (d->subject_var) {
        // The subject value comes from the record, where the objective stored it.
        host_ds_out_var(d->out_record, d->subject_var, 0, d->subject_slot, subject_bytes, 0, ctx->input_ds);
    }
    for (int i = 0; i < n; i++) out_numeric(d->out_record, ctx->params[i].name, ctx->params[i].name_len, d->record + 8 * i);
    host_ds_out_end(d->out_record);
}

namespace {

// The data variables the program assigns, which every run puts back to the observation's
// values (vt_run_program): a run at an observation never sees what an earlier run there
// left in them. Their places among the data variables are found when a BY group is read.
void input_restore_list(ProcContext *ctx) {
    ctx->input_row = kVtInputNone;
    const CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
    auto assigned = [](const ProgramSymbol *s) {
        return s->input_var > 0 && s->value && (s->assign_count > 0 || (s->flags[1] & kPsym2Assigned));
    };
    int count = 0, bytes = 0;
    for (const ProgramSymbol *s = prog ? prog->first : nullptr; s; s = s->next)
        if (assigned(s)) count++, bytes += s->length;
    ctx->n_input_restore = count;
    if (!count) return;
    ctx->input_restore = static_cast<VtInputRestore *>(vt_setup_alloc(sizeof(VtInputRestore) * size_t(count)));
    ctx->input_read_values = static_cast<uint8_t *>(vt_setup_alloc(size_t(bytes)));
    int k = 0;
    for (const ProgramSymbol *s = prog->first; s; s = s->next)
        if (assigned(s)) ctx->input_restore[k++] = VtInputRestore{s->value, s->length, -1};
}

}  // namespace

void vt_work_arrays(ProcContext *ctx) {
    static_assert(sizeof(ObsCursor) == 80);
    auto *cursor = static_cast<ObsCursor *>(vt_setup_alloc(sizeof(ObsCursor)));
    cursor->ds = ctx->input_ds;
    cursor->mode = kCursorModeInput;
    ctx->input_cursor = cursor;
    const size_t n = static_cast<size_t>(ctx->n_params);
    if (ctx->n_random == 0) {
        ctx->nolevel_gradient = vt_doubles(n);
    }
    if (ctx->empirical && ctx->n_random > 0) ctx->empirical_matrix = vt_doubles(n * (n + 1) / 2);
    for (int l = 0; l < ctx->n_random; l++) level_arrays(ctx, ctx->levels[l]);

    // Variables the program carries from one run to the next: each integration point keeps
    // its own copy of them (the grid builder makes the copies). The copy of the program's
    // state areas holds every retained variable but those whose cell is the module's (a
    // PARMS name the program assigns and RETAIN lists): the list holds those alone.
    if (vt_method_has_gradient(ctx->method) && ctx->keeps_program_state) {
        CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
        const char *lo = prog ? static_cast<const char *>(prog->state_a) : nullptr;
        const char *hi = lo ? lo + prog->state_a_size : nullptr;
        auto restored = [lo, hi](const ProgramSymbol *s) {
            if (s->assign_count <= 0 || s->type != 'n' || !s->value) return false;
            const char *cell = static_cast<const char *>(s->value);
            return (s->flags[0] & kPsym1Retained) != 0 && !(lo && cell >= lo && cell < hi);
        };
        int count = 0;
        for (ProgramSymbol *s = prog ? prog->first : nullptr; s; s = s->next) count += restored(s);
        ctx->n_point_reset = count;
        if (count) {
            ctx->point_reset_slots = static_cast<double **>(vt_setup_alloc(sizeof(double *) * count));
            int k = 0;
            for (ProgramSymbol *s = prog->first; s; s = s->next)
                if (restored(s)) ctx->point_reset_slots[k++] = static_cast<double *>(s->value);
        }
    }
    input_restore_list(ctx);
    if (ctx->re_out[0] || ctx->n_contrast > 0 || ctx->n_estimate > 0) {
        int width = 0;
        for (int l = 0; l < ctx->n_random; l++)
            if (ctx->levels[l]->effect_name_width > width) width = ctx->levels[l]->effect_name_width;
        int labels = ctx->contrast_label_max > ctx->estimate_label_max ? ctx->contrast_label_max : ctx->estimate_label_max;
        if (labels > width) width = labels;
        ctx->label_width = width;
        ctx->label_buf = static_cast<char *>(vt_setup_alloc(static_cast<size_t>(width > 0 ? width : 1)));
    }
}
