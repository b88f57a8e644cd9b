// The workers' share: each worker runs the main thread's own pass and per-subject routines
// (mode search, G, quadrature, gradient terms) over its subjects, or over its block of
// observations without RANDOM statements, on a copy of the context whose levels carry the
// worker's own work arrays and whose program view runs the worker's instance, so that one
// worker gives the main thread's bits.
#include <cstring>

#include "module/module.h"
#include "proc/parallel/vt_parallel_internal.h"

namespace {

// A block like the main level's, or none when the main level has none.
template <class T>
T *like(HostMemory *mem, const T *main_block, size_t count) {
    return main_block ? vt_worker_take<T>(mem, count) : nullptr;
}

// Where the worker's instance (or the worker's own cells) keeps the value the main
// program keeps at p; null when it has no place there.
double *rebase(ProcContext *ctx, WorkerRecord *w, const double *p) {
    if (!p) return nullptr;
    if (void *r = host_program_instance_rebase(w->instance, p, ctx->compile_area)) return static_cast<double *>(r);
    // A bare parameter or effect is the module's own cell, which the worker copies.
    if (p >= ctx->x && p < ctx->x + ctx->n_params) return w->x + (p - ctx->x);
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        if (p >= lv->effects && p < lv->effects + lv->n_effects) return w->own[l].effects + (p - lv->effects);
    }
    return nullptr;
}

// The request with its value slots in the worker's instance; false when a slot has no
// place there.
bool rebase_request(ProcContext *ctx, WorkerRecord *w, const DerivRequest *r, DerivRequest **out) {
    *out = nullptr;
    if (!r) return true;
    auto *c = vt_worker_take<DerivRequest>(w->mem, 1);
    *c = *r;
    int m = r->results.count;
    if (r->results.value_slots) {
        c->results.value_slots = vt_worker_take<double *>(w->mem, size_t(m));
        for (int k = 0; k < m; k++) {
            if (!r->results.value_slots[k]) continue;
            c->results.value_slots[k] = rebase(ctx, w, r->results.value_slots[k]);
            if (!c->results.value_slots[k]) return false;
        }
    }
    *out = c;
    return true;
}

// The grid arrays of level l for the main level's grid, grown when a rule build grew it.
void grid_arrays(const ProcContext *ctx, WorkerRecord *w, const RandomLevel *m, int l) {
    RandomLevel *o = &w->own[l];
    int P = m->grid_size > 0 ? m->grid_size : 1;
    if (P <= w->grid_cap[l]) return;
    o->point_values = vt_worker_take<double>(w->mem, size_t(P));
    o->point_weights = like(w->mem, m->point_weights, size_t(P > m->n_points ? P : m->n_points));
    // The worker's subjects have points of their own; without the memory it forms them.
    const size_t table = vt_point_table_bytes(ctx, m, P);
    o->point_table = table ? static_cast<double *>(vt_worker_alloc(w->mem, table)) : nullptr;
    o->point_arrays = nullptr;
    if (m->point_arrays) {
        o->point_arrays = vt_worker_take<double *>(w->mem, size_t(m->n_point_arrays));
        for (int j = 0; j < m->n_point_arrays; j++) o->point_arrays[j] = vt_worker_take<double>(w->mem, size_t(P));
    }
    w->grid_cap[l] = P;
}

// The worker's own arrays of level l, sized as the set-up sizes the main level's.
bool own_level(ProcContext *ctx, WorkerRecord *w, int l) {
    const RandomLevel *m = ctx->levels[l];
    RandomLevel *o = &w->own[l];
    HostMemory *mem = w->mem;
    const size_t n = size_t(ctx->n_params), q = size_t(m->n_effects), p = q * (q + 1) / 2, t = q + n, qn = q * n;
    const size_t c = size_t(m->n_exprs > 0 ? m->n_exprs : 1);
    std::memset(o, 0, sizeof *o);
    o->effects = vt_worker_take<double>(mem, q);
    if (m->g_factor) {
        // G, its factors and inverses, the scale and the singular-G inverses: one block.
        double *g = vt_worker_take<double>(mem, 7 * p);
        o->g_copy = g, o->g_factor = g + p, o->g_inv_factor = g + 2 * p, o->g_inverse = g + 3 * p;
        o->scale_factor = g + 4 * p, o->h_inverse = g + 5 * p, o->hg_inverse = g + 6 * p;
    } else {
        o->g_copy = like(mem, m->g_copy, p);
    }
    o->zero_pivots = like(mem, m->zero_pivots, q);
    // The worker marks here what the main thread differences around the pooled evaluation.
    o->null_moves = vt_worker_take<uint8_t>(mem, n + 1);
    o->g_const = like(mem, m->g_const, n);
    o->skip_dfactor = like(mem, m->skip_dfactor, n);
    o->dg = like(mem, m->dg, n * p);
    o->dg_sandwich = like(mem, m->dg_sandwich, n * p);
    o->dg_inverse_sandwich = like(mem, m->dg_inverse_sandwich, n * p);
    if (m->z) {
        double *z = vt_worker_take<double>(mem, 3 * q);
        o->saved_effects = z, o->z = z + q, o->scaled_z = z + 2 * q;
    }
    o->expr_saved = like(mem, m->expr_saved, c);
    o->support = like(mem, m->support, size_t(m->support_size));
    o->support_derivs = like(mem, m->support_derivs, n * size_t(m->support_size));
    o->effect_hessian = like(mem, m->effect_hessian, q + p + 1);
    if (m->q_work) {
        o->q_work = vt_worker_take<double>(mem, 2 * q + 2);
        o->diag_work = o->q_work + q + 1;
    }
    o->gradient = like(mem, m->gradient, t);
    if (m->inner_hessian) {
        o->inner_hessian = vt_worker_take<double>(mem, 2 * (q + p) + 2);
        o->inner_hessian_copy = o->inner_hessian + q + p + 1;
    }
    o->n_pair = like(mem, m->n_pair, 2 * n);
    if (m->mixed_sum) {
        o->mixed_sum = vt_worker_take<double>(mem, 2 * qn);
        o->mixed_last = o->mixed_sum + qn;
    }
    if (m->third_sum) {
        o->third_sum = vt_worker_take<double>(mem, 2 * t * p);
        o->third = o->third_sum + t * p;
    }
    if (m->dlogdet_g) {
        o->dlogdet_g = vt_worker_take<double>(mem, 2 * n);
        o->dlogdet_scale = o->dlogdet_g + n;
    }
    o->zero_block = like(mem, m->zero_block, n);
    o->qq_work = like(mem, m->qq_work, q * q);
    o->mixed_block = like(mem, m->mixed_block, 2 * qn);
    o->dfactor = like(mem, m->dfactor, p * n);
    o->dscale_factor = like(mem, m->dscale_factor, p * n);
    o->sg_dmatrix = like(mem, m->sg_dmatrix, 2 * p * n);
    o->prior_grad = like(mem, m->prior_grad, q);
    o->data_hessian = like(mem, m->data_hessian, p);
    o->sg_dmode_base = like(mem, m->sg_dmode_base, qn);
    o->level_work = vt_worker_take<double>(mem, 7 * q);
    // The scratch the main level takes on first use, taken here so that no worker
    // allocates while it evaluates.
    o->sg_work = vt_worker_take<double>(mem, 3 * q * q);
    o->sg_packed = vt_worker_take<double>(mem, 3 * p);
    o->sg_dwork = vt_worker_take<double>(mem, p + 6 * q * q);
    o->sweep_status = vt_worker_take<char>(mem, q + 2);
    // The joint searches of nested levels; the main level takes these with the BY
    // group's arrays, which do not exist yet.
    if (ctx->n_random >= 2) {
        o->joint_grad_work = vt_worker_take<double>(mem, q);
        o->nested_mixed = vt_worker_take<double>(mem, q * n);
    }
    // The level's own inner problem, owned by the worker's context.
    o->inner_problem = vt_worker_take<NlpProblem>(mem, 1);
    o->inner_problem->owner = w->wctx;
    o->inner_problem->n = int32_t(q);

    // What the per-subject routines read of the program: the expressions and the
    // derivative requests, in the worker's instance.
    if (m->expr_values) {
        o->expr_values = vt_worker_take<double *>(mem, c);
        for (int k = 0; k < m->n_exprs; k++) {
            o->expr_values[k] = rebase(ctx, w, m->expr_values[k]);
            if (m->expr_values[k] && !o->expr_values[k]) return false;
        }
    }
    return rebase_request(ctx, w, m->d1_request, &o->d1_request) &&
           rebase_request(ctx, w, m->d2_request, &o->d2_request) &&
           rebase_request(ctx, w, m->d3_request, &o->d3_request) &&
           rebase_request(ctx, w, m->expr_deriv_request, &o->expr_deriv_request);
}

// The main level's settings with the worker's own arrays and program slots over them.
void refresh_level(const ProcContext *ctx, WorkerRecord *w, const RandomLevel *m, int l) {
    grid_arrays(ctx, w, m, l);
    const RandomLevel *o = &w->own[l];
    RandomLevel *d = w->levels[l];
    *d = *m;
    d->effects = o->effects;
    d->g_copy = o->g_copy, d->g_factor = o->g_factor, d->g_inv_factor = o->g_inv_factor, d->g_inverse = o->g_inverse;
    d->scale_factor = o->scale_factor, d->h_inverse = o->h_inverse, d->hg_inverse = o->hg_inverse;
    d->zero_pivots = o->zero_pivots, d->g_const = o->g_const, d->skip_dfactor = o->skip_dfactor;
    d->null_moves = o->null_moves;
    d->dg = o->dg, d->dg_sandwich = o->dg_sandwich, d->dg_inverse_sandwich = o->dg_inverse_sandwich;
    d->saved_effects = o->saved_effects, d->z = o->z, d->scaled_z = o->scaled_z;
    d->expr_saved = o->expr_saved, d->support = o->support, d->support_derivs = o->support_derivs;
    d->effect_hessian = o->effect_hessian, d->q_work = o->q_work, d->diag_work = o->diag_work;
    d->gradient = o->gradient, d->inner_hessian = o->inner_hessian, d->inner_hessian_copy = o->inner_hessian_copy;
    d->n_pair = o->n_pair, d->mixed_sum = o->mixed_sum, d->mixed_last = o->mixed_last;
    d->third_sum = o->third_sum, d->third = o->third, d->dlogdet_g = o->dlogdet_g, d->dlogdet_scale = o->dlogdet_scale;
    d->zero_block = o->zero_block, d->qq_work = o->qq_work, d->mixed_block = o->mixed_block;
    d->dfactor = o->dfactor, d->dscale_factor = o->dscale_factor, d->sg_dmatrix = o->sg_dmatrix;
    d->prior_grad = o->prior_grad, d->data_hessian = o->data_hessian, d->sg_dmode_base = o->sg_dmode_base;
    d->level_work = o->level_work, d->sg_work = o->sg_work, d->sg_packed = o->sg_packed, d->sg_dwork = o->sg_dwork;
    d->sweep_status = o->sweep_status, d->inner_problem = o->inner_problem;
    d->point_values = o->point_values, d->point_weights = o->point_weights, d->point_arrays = o->point_arrays;
    // Laid out for the main level's grid, which a block taken for a larger one holds.
    d->point_table = m->point_table ? o->point_table : nullptr;
    d->expr_values = o->expr_values;
    d->d1_request = o->d1_request, d->d2_request = o->d2_request, d->d3_request = o->d3_request;
    d->expr_deriv_request = o->expr_deriv_request;
    d->joint_grad_work = o->joint_grad_work, d->nested_mixed = o->nested_mixed;
}

// The context's arrays of the nested pass and searches: the joint scale of one
// observation (per run) and the observation marks (per BY group, by its observations).
void nested_arrays(ProcContext *ctx, WorkerRecord *w, ProcContext *c) {
    int N = ctx->n_obs_read > 0 ? ctx->n_obs_read : 1;
    if (N > w->marks_cap) {
        w->marks = vt_worker_take<uint8_t>(w->mem, 2 * size_t(N));
        w->marks_cap = N;
    }
    size_t T = 0;
    for (int l = 0; l < ctx->n_random; l++) T += size_t(ctx->levels[l]->n_effects);
    c->joint_factor = w->joint;
    c->joint_z = w->joint + T * (T + 1) / 2;
    c->joint_product = c->joint_z + T;
    c->joint_map = reinterpret_cast<int32_t *>(c->joint_product + T);
    c->nested_obs_mark = w->marks;
    c->nested_obs_mark2 = w->marks + w->marks_cap;
    c->nested_small_work = w->small;
    // Each worker loads the optimizer extension for its own joint searches.
    c->znlo_nested_ext = nullptr;
    c->znlo_nested_inst = nullptr;
}

// The worker's own copy of the gradient-record layout: its record buffer, its subject
// value read from its instance, and a record file of its own, opened here on the main
// thread. False when the file cannot be opened (message 503/145 given).
bool worker_records(ProcContext *ctx, WorkerRecord *w, ProcContext *c) {
    const GradRecordDesc *d = ctx->grad_rec_desc;
    if (!w->records) {
        auto *r = vt_worker_take<GradRecordDesc>(w->mem, 1);
        *r = *d;
        r->file = nullptr;
        // "VTRSW" and three digits of the worker's index: a member of its own.
        char member[8] = {'V', 'T', 'R', 'S', 'W', '0', '0', '0'};
        for (int k = 7, i = w->index; k >= 5; k--, i /= 10) member[k] = char('0' + i % 10);
        std::memcpy(r->member, member, 8);
        r->record = vt_worker_take<char>(w->mem, size_t(d->record_len));
        r->obs_slot = r->record + (d->obs_slot - d->record);
        r->subject_slot = r->record + (d->subject_slot - d->record);
        if (d->subject_symbol) {
            w->record_subject = vt_worker_take<ProgramSymbol>(w->mem, 1);
            *w->record_subject = *d->subject_symbol;
            w->record_subject->value = host_program_instance_rebase(w->instance, d->subject_symbol->value, ctx->compile_area);
            r->subject_symbol = w->record_subject->value ? w->record_subject : nullptr;
        }
        w->records = r;
    }
    c->grad_rec_desc = w->records;
    if (w->records->file) return true;
    return vt_grad_records_begin(c);
}

// A subject's stored mode (q effects) and what its last search expects of the next into
// slot, or back from it (restore): the search a subject starts is then the one it would
// have started on one thread.
double *keep_subject(SubjectRecord *s, int q, double *slot, bool restore) {
    const size_t bytes = size_t(q) * sizeof(double);
    if (restore) {
        std::memcpy(s->eb_mode, slot, bytes);
        s->walk_one_step = slot[q] != 0.0;
    } else {
        std::memcpy(slot, s->eb_mode, bytes);
        slot[q] = s->walk_one_step;
    }
    return slot + q + 1;
}

// The stored modes of unit k's subjects (the subject, or every member of its tree) into
// the unit's slot of the pool, or back from it (restore).
void keep_modes(VtWorkerPool *pool, const ProcContext *ctx, SubjectRecord *s, int k, bool restore) {
    double *slot = pool->modes + pool->mode_at[k];
    if (ctx->n_random == 1) {
        keep_subject(s, ctx->levels[0]->n_effects, slot, restore);
        return;
    }
    for (int m = 0; m < s->joint->n_members; m++) {
        SubjectRecord *M = s->joint->members[m];
        slot = keep_subject(M, M->q, slot, restore);
    }
}

// One unit: the main thread's pass over it alone, its value and gradient into the unit's
// slots. The pass starts the objective and the gradient at zero and adds the unit's terms
// once, so the slots hold exactly what one thread adds for the unit. False when the unit
// cannot be evaluated.
bool evaluate_unit(WorkerRecord *w, int k, bool grad) {
    ProcContext *c = w->wctx;
    VtWorkerPool *pool = w->pool;
    const int n = c->n_params;
    w->units_done++;
    if (grad) std::memset(w->grad, 0, size_t(n) * sizeof(double));
    vt_objective_quadrature(c);
    vt_worker_log_unit(w, k);
    if (!(c->objective_value < kVtFailValue)) {
        w->eval_failed = 1;
        w->value = kVtFailValue;
        return false;
    }
    pool->unit_value[k] = c->objective_value;
    if (grad) std::memcpy(pool->unit_grad + size_t(k) * size_t(n), w->grad, size_t(n) * sizeof(double));
    // Each pass starts its marks afresh: the share's are every unit's together.
    if (const uint8_t *m = c->n_random == 1 ? w->own[0].null_moves : nullptr)
        for (int j = 0; j <= n; j++) w->moves[j] |= m[j];
    return true;
}

// The share unit by unit, in its order; it ends at a unit that cannot be evaluated. The
// main thread then makes the evaluation again, from the stored modes each unit kept.
int32_t share_by_unit(WorkerRecord *w) {
    ProcContext *c = w->wctx;
    VtWorkerPool *pool = w->pool;
    VtProgramView *v = w->view;
    const int n = c->n_params;
    const bool grad = c->deriv_order == 1 && c->optrec && c->optrec->gradient;
    w->units_done = 0;
    std::memset(w->moves, 0, size_t(n) + 1);
    if (c->n_random == 0) {
        for (int o = w->first_obs; o <= w->last_obs; o++) {
            v->first_obs = v->last_obs = o;
            if (!evaluate_unit(w, o, grad)) break;
        }
        v->first_obs = w->first_obs, v->last_obs = w->last_obs;
    } else {
        vt_worker_for_each_subject(w, pool->count, [&](SubjectRecord *s, int k) {
            keep_modes(pool, c, s, k - 1, false);
            v->first = s;
            v->last = s;
            return evaluate_unit(w, k - 1, grad);
        });
        v->first = w->first_subject;
        v->last = nullptr;
    }
    if (c->n_random == 1 && w->own[0].null_moves) std::memcpy(w->own[0].null_moves, w->moves, size_t(n) + 1);
    return 0;
}

}  // namespace

void vt_worker_restore_modes(ProcContext *ctx) {
    VtWorkerPool *pool = ctx->worker_pool;
    if (!pool || ctx->n_random == 0) return;
    for (int i = 0; i < pool->count; i++) {
        WorkerRecord *w = pool->workers[i];
        int left = w->units_done;
        vt_worker_for_each_subject(w, pool->count, [&](SubjectRecord *s, int k) {
            if (left-- <= 0) return false;
            keep_modes(pool, ctx, s, k - 1, true);
            return true;
        });
    }
}

void vt_worker_gather_records(ProcContext *ctx, bool keep_rows) {
    VtWorkerPool *pool = ctx->worker_pool;
    if (!ctx->grad_out || ctx->grad_recs_stored || !pool) return;
    bool stored = false;
    for (int i = 0; i < pool->count; i++) {
        const WorkerRecord *w = pool->workers[i];
        if (!w->wctx) return;
        // A worker whose records failed has said so: the output is off for the run.
        if (!w->wctx->grad_out) {
            ctx->grad_out = 0;
            return;
        }
        stored = stored || w->wctx->grad_recs_stored;
    }
    if (!stored || !vt_grad_records_begin(ctx)) return;
    GradRecordDesc *d = ctx->grad_rec_desc;
    bool ok = true;
    for (int i = 0; i < pool->count && ok && keep_rows; i++) {
        const GradRecordDesc *r = pool->workers[i]->records;
        if (!r || !pool->workers[i]->wctx->grad_recs_stored || r->n_records == 0) continue;
        ok = host_util_position(r->file, 0.0) >= 0;
        for (int32_t k = 0; k < r->n_records && ok; k++) {
            ok = host_util_read(r->file, d->record, d->record_len) >= 0 &&
                 host_util_write(d->file, d->record, d->record_len) >= 0;
            if (ok) d->n_records++;
        }
    }
    if (ok) {
        ctx->grad_recs_stored = 1;
        return;
    }
    host_message(kVtMsgs, kVtMsgSubgradientIo);
    mod_raise_severity(&ctx->severity, kStatusWarning);
    ctx->grad_out = 0;
}

int vt_threads_merge_output(ProcContext *ctx) { return vt_gradient_output(ctx); }

int vt_worker_bind_context(ProcContext *ctx, WorkerRecord *w) {
    // A program that carries values between observations runs without workers.
    VT_ASSERT(!ctx->keeps_program_state);
    int L = ctx->n_random, n = ctx->n_params;
    HostMemory *mem = w->mem;
    w->wctx = vt_worker_take<ProcContext>(mem, 1);
    // The first note of a kind names the observation the worker's copy loaded last.
    if (host_program_instance_observation(w->instance, &w->wctx->run_observation) != 0) return 1;
    w->x = vt_worker_take<double>(mem, size_t(n > 0 ? n : 1));
    w->moves = vt_worker_take<uint8_t>(mem, size_t(n) + 1);
    w->opt = vt_worker_take<NlpProblem>(mem, 1);
    w->view = vt_worker_take<VtProgramView>(mem, 1);
    w->levels = vt_worker_take<RandomLevel *>(mem, size_t(L));
    w->own = vt_worker_take<RandomLevel>(mem, size_t(L));
    w->grid_cap = vt_worker_take<int32_t>(mem, size_t(L));
    VtProgramView *v = w->view;
    v->instance = w->instance;
    v->param_cells = w->bind->parm;
    v->effect_cells = vt_worker_take<double **>(mem, size_t(L));
    CompileArea *area = ctx->compile_area;
    for (int l = 0; l < L; l++) {
        const RandomLevel *m = ctx->levels[l];
        w->levels[l] = vt_worker_take<RandomLevel>(mem, 1);
        v->effect_cells[l] = vt_worker_take<double *>(mem, size_t(m->n_effects));
        for (int j = 0; j < m->n_effects; j++) {
            v->effect_cells[l][j] =
                static_cast<double *>(host_program_instance_value(w->instance, m->effect_names.entries[j], area));
            if (!v->effect_cells[l][j]) return 1;
        }
    }
    for (int l = 0; l < L; l++)
        if (!own_level(ctx, w, l)) return 1;
    if (L >= 2) {
        size_t T = 0;
        for (int l = 0; l < L; l++) T += size_t(ctx->levels[l]->n_effects);
        w->joint = vt_worker_take<double>(mem, T * (T + 1) / 2 + 3 * T);
        w->small = vt_worker_take<uint8_t>(mem, 64);
    }
    w->ll = rebase(ctx, w, ctx->ll_value);
    if (!w->ll) return 1;
    if (ctx->replicate) {
        w->rep = rebase(ctx, w, ctx->replicate_value);
        if (!w->rep) return 1;
    }
    if (L >= 2 && !rebase_request(ctx, w, ctx->joint_d2, &w->joint_d2)) return 1;
    if (L >= 2 && !rebase_request(ctx, w, ctx->joint_d3, &w->joint_d3)) return 1;
    if (L == 0) {
        w->nolevel_value = vt_worker_take<double>(mem, 1);
        w->nolevel_grad = vt_worker_take<double>(mem, size_t(n));
        if (!rebase_request(ctx, w, ctx->deriv_request, &w->deriv_request)) return 1;
    }
    return 0;
}

void vt_worker_refresh(ProcContext *ctx, WorkerRecord *w) {
    ProcContext *c = w->wctx;
    *c = *ctx;
    std::memcpy(w->x, ctx->x, size_t(ctx->n_params) * sizeof(double));
    c->x = w->x;
    c->program_view = w->view;
    c->levels = w->levels;
    for (int l = 0; l < ctx->n_random; l++) refresh_level(ctx, w, ctx->levels[l], l);
    c->ll_value = w->ll;
    c->replicate_value = w->rep;
    c->optrec = nullptr;
    if (ctx->optrec) {
        *w->opt = *ctx->optrec;
        w->opt->gradient = w->grad;
        c->optrec = w->opt;
    }
    // The outer products are summed where the main thread sums them (with RANDOM).
    c->empirical_matrix = ctx->empirical_matrix ? w->hess : nullptr;
    if (ctx->n_random >= 2) {
        nested_arrays(ctx, w, c);
        c->joint_d2 = w->joint_d2;
        c->joint_d3 = w->joint_d3;
    }
    if (ctx->n_random == 0) {
        c->nolevel_point_value = w->nolevel_value;
        c->nolevel_gradient = w->nolevel_grad;
        c->deriv_request = w->deriv_request;
    }
    // The copy evaluates its share itself and writes no records of its own.
    c->worker_pool = nullptr;
    c->objective_threaded = nullptr;
    vt_threads_switch(c, kVtThreadsOffWorkerCopy);
    c->severity = 0;
    vt_run_failures_clear(c);
    // What the routines take on first use comes from the worker's own pool: the pass
    // pool of the main thread is not shared between threads.
    c->eval_pool = w->mem;
    // Unit by unit the evaluations that write gradient records are the main thread's.
    // Otherwise they go to the worker's own file and the main thread gathers them.
    if (w->pool->by_unit) c->grad_out = 0;
    if (c->grad_out && ctx->grad_rec_desc && ctx->n_random <= 1 && !worker_records(ctx, w, c)) {
        mod_raise_severity(&ctx->severity, c->severity);
        ctx->grad_out = 0;
    }
    if (!ctx->grad_out) c->grad_out = 0;
}

// A worker has no routines of its own for the likelihood: it runs the main thread's, on
// its copy of the context (vt_worker_bind_context: levels with the worker's own work
// arrays, a program view on the worker's instance, derivative requests rebased there), so
// that its share gives the bits one thread would. Job by job:
//   derivative code of the shared program - the main program's requests, rebased onto the
//       worker's instance (vt_worker_bind_context), the instance from vt_worker_bind_program;
//   the share of the marginal likelihood - vt_objective_quadrature (with nested levels it
//       hands over to vt_objective_nested), over the subjects or block the partition gave;
//   G, its factor, inverse, log-determinant and their derivatives - vt_g_matrix;
//   "_ll" and its derivatives after each run, with the chain rule through the means -
//       vt_run_program and vt_gather_derivatives / vt_gather_point;
//   per-subject mode search and its NRRIDG fallback - vt_eb_step, the subject objective
//       with gradient and Hessian vt_eb_objective, on the worker's own NlpProblem;
//   Newton step, ridge and factor derivatives - vt_eb_newton_step, vt_eb_ridge,
//       vt_chol_derivative and vt_eb_sensitivities (singular G:
//       vt_eb_singular_sensitivities);
//   the optimizer-extension instances - none are shared: the copy starts without one
//       (znlo_nested_ext/inst cleared below) and loads its own on first use;
//   nested levels: subject set-up vt_re_subject_setup, joint search vt_re_mode_search /
//       vt_re_subject_search with the extension callbacks vt_re_cb_value and
//       vt_re_cb_value_gradient, mode derivatives vt_re_mode_derivatives;
//   singular G in a nested tree: vt_re_newton_search; the sweep step and the tree's
//       log-determinant vt_re_joint_sweep, a singular member's own vt_re_member_sweep;
//       the joint objective re_joint_logdens.
int32_t vt_worker_share(WorkerRecord *w) {
    ProcContext *c = w->wctx;
    // By the worker itself: its runs read the point from lines no other thread writes.
    vt_view_begin_pass(c);
    w->view->differenced = 0;
    // A pass without a gradient marks nothing: no marks of an earlier pass may stand.
    for (int l = 0; l < c->n_random; l++)
        if (w->own[l].null_moves) std::memset(w->own[l].null_moves, 0, size_t(c->n_params) + 1);
    if (w->pool->by_unit) return share_by_unit(w);
    vt_objective_quadrature(c);
    w->value = c->objective_value;
    w->eval_failed = !(c->objective_value < kVtFailValue);
    w->has_hess = c->empirical_done && !w->ctx->empirical_done && w->hess;
    return 0;
}
