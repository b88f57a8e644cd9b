// One RANDOM statement as a level: its effects bound to the level's cells, the covariance or
// support expressions, the subject variable, the output data sets and the fixed-size arrays.
#include <cstring>

#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

int32_t *ints(size_t n) { return static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * (n ? n : 1))); }

// The level's own data set for OUTR=: "_R_<subject>_<depth>", at most 14 characters.
void create_level_data_set(ProcContext *ctx, RandomLevel *lv) {
    const VarDescriptor *sv = lv->subject_var;
    int limit = lv->n_subject_vars >= 10 ? 9 : 10;
    int w = sv ? sv->name_len : 0;
    while (w > 0 && sv->name[w - 1] == ' ') w--;
    if (w > limit) w = limit;
    int len = host_format(ctx->level_name_buf, 15, "_R_%.*s_%d", w, sv ? sv->name : "", lv->n_subject_vars);
    if (len < 0 || len > 14) len = 14;
    ctx->level_name_buf[len] = 0;
    HostNameDesc name{ctx->level_name_buf, len, 2};
    if (host_ds_create_named(&lv->out_ds, &name) != 0) vt_setup_exit(ctx, kStatusError);
    lv->out_cursor = vt_cursor_block(lv->out_ds);
}

}  // namespace

RandomLevel *vt_random_statement(ProcContext *ctx, ParsedStatement *node) {
    auto *lv = static_cast<RandomLevel *>(vt_setup_alloc(sizeof(RandomLevel)));
    lv->statement = node;
    const VtPlace at = vt_place(node);
    const OptionSlot *names = vt_slot(node, kVtRandomSlotEffects);
    int q = names ? names->count : 0;
    if (q == 0) vt_setup_fail_at(ctx, at, kStatusError, kVtMsgNoEffects);
    int n = ctx->n_params;
    int t = q * (q + 1) / 2;
    lv->n_effects = q;
    lv->n_packed = t;
    lv->n_qp = q * n;
    lv->n_point_arrays = q + n;

    // Effects read their values from the level's cells.
    lv->effects = vt_doubles(q);
    host_list_from_names(&lv->effect_names, names, ctx->compile_area);
    vt_check_compile_error(ctx);
    lv->effect_names.count = q;
    const SlotItem *items = static_cast<const SlotItem *>(names->items);
    for (int i = 0; i < q; i++) {
        ProgramSymbol *s = lv->effect_names.entries[i];
        vt_refuse_generated_name(ctx, s, vt_place(&items[i], node), kVtMsgGeneratedNameEffect);
        // A parameter's value would be read from the effect's cell at every observation: the
        // fit would estimate neither. The PARMS set-up has marked every parameter by now.
        if (s->kind_c == kPsymParameterMark)
            vt_setup_fail_at(ctx, vt_place(&items[i], node), kStatusStatements,
                             (s->flags[4] & kPsym5Respelt) ? kVtMsgParamIsEffectCase : kVtMsgParamIsEffect,
                             static_cast<int>(s->name_len), s->name);
        // A variable of the input data set of the same name would overwrite the effect with
        // its values wherever an observation is loaded: the effect wins, as the RANDOM
        // statement asks (vt_random_levels stops the variable's reading), and the user is
        // told which name clashed.
        if (s->flags[0] & kPsym1DataSet) {
            vt_message_at(vt_place(&items[i], node), kVtMsgEffectIsDataVariable, static_cast<int>(s->name_len), s->name);
            mod_raise_severity(&ctx->severity, kStatusWarning);
        }
        s->kind_b = 'a';
        s->value = &lv->effects[i];
        if (s->name_len > lv->effect_name_width) lv->effect_name_width = s->name_len;
    }

    lv->dist_kind = static_cast<int32_t>(vt_slot_number(node, kVtRandomSlotDist, kVtDistNormal));
    const OptionSlot *exprs = vt_slot(node, kVtRandomSlotExprs);
    int c = exprs ? exprs->count : 0;
    lv->n_exprs = c;
    if (lv->dist_kind == kVtDistDiscrete) {
        if (c % (q + 1) != 0) vt_setup_fail_at(ctx, at, kStatusError, kVtMsgDiscreteCount, q + 1);
        // The support replaces the rule of every level (no points, no adaptive centring), so
        // a normal level beside it would have nothing to integrate with.
        if (ctx->n_random > 1) vt_setup_fail_at(ctx, at, kStatusError, kVtMsgDiscreteSingleLevel);
        ctx->adaptive = 0;
        ctx->adaptive_scale = 0;
        ctx->method = kVtMethodDiscrete;
        ctx->subject_modes = vt_doubles(q);
        lv->g_copy = vt_doubles(t);
        lv->n_points = c / (q + 1) + 1;
        lv->support_size = (q + 1) * lv->n_points;
        lv->support = vt_doubles(lv->support_size);
        lv->support_derivs = vt_doubles(static_cast<size_t>(n) * lv->support_size);
        lv->point_weights = vt_doubles(lv->n_points);
        lv->point_gradients = vt_doubles(static_cast<size_t>(n) * lv->n_points);
    } else if (lv->dist_kind == kVtDistNormal) {
        if (c != q + t) {
            // A count that fits another number of effects (a 2 x 2 covariance given to one
            // effect) is said as such: the statement names fewer or more effects than it gives.
            int fits = 1;
            while (fits + fits * (fits + 1) / 2 < c) fits++;
            const char *s_q = q == 1 ? "" : "s";
            if (fits + fits * (fits + 1) / 2 == c)
                vt_setup_fail_at(ctx, at, kStatusError, kVtMsgRandomExprCountEffects, c, fits, fits == 1 ? "" : "s", q, s_q,
                                 q == 1 ? "s" : "", q, s_q, t, t == 1 ? "" : "s");
            vt_setup_fail_at(ctx, at, kStatusError, kVtMsgRandomExprCount, q + t, q, s_q, q, s_q, t,
                             t == 1 ? "" : "s", c);
        }
        double *g = vt_doubles(7 * static_cast<size_t>(t));
        lv->g_copy = g;
        lv->g_factor = g + t;
        lv->g_inv_factor = g + 2 * t;
        lv->g_inverse = g + 3 * t;
        lv->scale_factor = g + 4 * t;
        lv->h_inverse = g + 5 * t;
        lv->hg_inverse = g + 6 * t;
        lv->zero_pivots = static_cast<uint8_t *>(vt_setup_alloc(q));
        lv->band_base = vt_doubles(static_cast<size_t>(q));
        lv->band_regular = static_cast<uint8_t *>(vt_setup_alloc(q));
        lv->g_const = ints(n);
        lv->skip_dfactor = ints(n);
        lv->dg = vt_doubles(static_cast<size_t>(n) * t);
        lv->dg_sandwich = vt_doubles(static_cast<size_t>(n) * t);
        double *z = vt_doubles(3 * static_cast<size_t>(q));
        lv->saved_effects = z;
        lv->z = z + q;
        lv->scaled_z = z + 2 * q;
    } else {
        vt_setup_fail_at(ctx, at, kStatusError, kVtMsgRandomDist, lv->dist_kind);
    }

    lv->subject_position = vt_setup_alloc(ctx->position_note_size > 0 ? ctx->position_note_size : 8);
    if (c > 0) host_list_from_names(&lv->expr_list, exprs, ctx->compile_area);
    else host_list_init(&lv->expr_list, 1, ctx->compile_area);
    vt_check_compile_error(ctx);
    lv->expr_list.count = c;
    lv->expr_values = static_cast<double **>(vt_setup_alloc(sizeof(double *) * (c ? c : 1)));
    lv->expr_saved = vt_doubles(c);

    // Subject: one variable, or the nesting chain with several RANDOM statements.
    const OptionSlot *subj = vt_slot(node, kVtRandomSlotSubject);
    int s_count = subj && subj->kind == kSlotVarNumbers ? subj->count : 0;
    if (ctx->n_random == 1 && s_count != 1) vt_setup_fail_at(ctx, at, kStatusError, kVtMsgSubjectCount);
    const int32_t *numbers = s_count ? static_cast<const int32_t *>(subj->items) : nullptr;
    lv->subject_var_nums = const_cast<int32_t *>(numbers);
    if (numbers && numbers[0] > 0) host_ds_var_info(ctx->input_ds, numbers[0], &lv->subject_var);
    ProgramSymbol *sym = nullptr;
    if (lv->subject_var) {
        sym = host_find_symbol(lv->subject_var->name, lv->subject_var->name_len, ctx->compile_area);
        if (!sym) sym = host_declare_symbol(lv->subject_var->name, lv->subject_var->name_len, 'v', ' ', ctx->compile_area);
    }
    host_list_init(&lv->subject_list, 1, ctx->compile_area);
    vt_check_compile_error(ctx);
    host_list_add(&lv->subject_list, sym, ctx->compile_area);
    vt_check_compile_error(ctx);
    lv->subject_type = sym && sym->type == 'n' ? kVarNumeric : kVarCharacter;
    if (ctx->n_random > 1) {
        lv->subject_vars = static_cast<const VarDescriptor **>(vt_setup_alloc(sizeof(VarDescriptor *) * (s_count ? s_count : 1)));
        for (int i = 0; i < s_count; i++)
            if (numbers[i] > 0) host_ds_var_info(ctx->input_ds, numbers[i], &lv->subject_vars[i]);
        lv->n_subject_vars = s_count;
    }

    if (HostDataSet *out = vt_slot_data_set(node, kVtRandomSlotOut)) {
        lv->out_ds = out;
        lv->out_named = 1;
        ctx->re_out[0] = 1;
        lv->out_cursor = vt_cursor_block(out);
    } else if (ctx->outr) {
        ctx->re_out[0] = 1;
        create_level_data_set(ctx, lv);
    }
    if (HostDataSet *outri = vt_slot_data_set(node, kVtRandomSlotOutri)) {
        lv->outri_ds = outri;
        lv->outri_cursor = vt_cursor_block(outri);
    }
    if (HostDataSet *outp = vt_slot_data_set(node, kVtRandomSlotOutp)) {
        if (lv->dist_kind == kVtDistDiscrete) {
            lv->outp_ds = outp;
            ctx->re_out[1] = 1;
            lv->outp_cursor = vt_cursor_block(outp);
        } else {
            host_message(kVtMsgs, kVtMsgOutpNormal);
            if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
        }
    }
    lv->alpha = vt_slot_number(node, kVtRandomSlotAlpha, ctx->alpha);
    lv->df = vt_slot_number(node, kVtRandomSlotDf, -1);
    lv->df_given = lv->df != -1;
    return lv;
}
