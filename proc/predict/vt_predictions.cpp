// The prediction pass of a BY group with no or one RANDOM level: each subject's empirical
// Bayes mode, posterior covariance and mode derivatives at the estimates, the random-effect
// rows with delta-method standard errors, and the PREDICT rows of every observation.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/predict/vt_predict.h"

namespace {

// Lays out the level's OUT= data set; false when the host refused it.
bool layout_level(ProcContext *ctx, VtPredictState *st, int l) {
    RandomLevel *lv = ctx->levels[l];
    OutputRecord *rec = nullptr;
    int s = host_ds_out_begin(lv->out_ds, ctx->n_by + 10, 1, &rec);
    if (s == 0 && ctx->n_by > 0) s = host_ds_out_copy_vars(rec, ctx->input_ds, ctx->by_vars, ctx->n_by, 0);
    if (s == 0 && lv->subject_var_nums) s = host_ds_out_copy_vars(rec, ctx->input_ds, lv->subject_var_nums, 1, 0);
    if (s == 0) s = vt_effect_columns(rec, st);
    if (s != 0) {
        st->level_broken[l] = 1;
        mod_raise_severity(&ctx->severity, kStatusError);
        return false;
    }
    st->level_records[l] = rec;
    return true;
}

struct Pass {
    ProcContext *ctx;
    VtPredictState *st;
    RandomLevel *lv;
    const double *V;     // covariance of the estimates, or null when there is none
    double *sigma;       // joint covariance of the estimates and the current subject's effects
    int n, q;
};

// Sets the level's effects for a subject: the modes with usable data; otherwise the prior
// means, which the program computes with the effects at zero.
bool set_effects(Pass &ps, const double *mode, bool usable) {
    RandomLevel *lv = ps.lv;
    if (usable) {
        std::memcpy(lv->effects, mode, size_t(ps.q) * sizeof(double));
        return true;
    }
    std::memset(lv->effects, 0, size_t(ps.q) * sizeof(double));
    // A discrete support has mean zero.
    if (lv->dist_kind != kVtDistNormal) return true;
    ps.ctx->exec_mode = kProgramRunDerivatives;
    vt_run_program(ps.ctx);
    if (ps.ctx->run_failed) return false;
    for (int i = 0; i < ps.q; i++) lv->effects[i] = *lv->expr_values[i];
    return true;
}

// A discrete level: the posterior probabilities of the support points and their parameter
// derivatives in the level's point weights (the prior ones without usable data), the
// posterior mean, its derivatives D and the posterior covariance P. With usable data the
// quadrature objective integrates the current subject alone and keeps its normalised point
// weights; the support is the one that pass set up. False: the pass failed.
bool discrete_posterior(Pass &ps, bool usable, double *mean, double *D, double **P_out) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    const int q = ps.q, n = ps.n, K = lv->n_points, row = q + 1, size = lv->support_size;
    const double *sup = lv->support, *sd = lv->support_derivs;
    double *p = lv->point_weights, *dp = lv->point_gradients;
    if (usable) {
        // The pass leaves the subject's own contribution as the objective: the fit's stays.
        const double objective = ctx->objective_value;
        ctx->keep_point_weights = 1;
        const int r = vt_objective_quadrature(ctx);
        ctx->keep_point_weights = 0;
        const bool failed = r != 0 || ctx->objective_value >= kVtFailValue;
        ctx->objective_value = objective;
        if (failed) return false;
    } else {
        for (int j = 0; j < K; j++) {
            p[j] = sup[size_t(j) * row + q];
            for (int k = 0; k < n; k++) dp[size_t(j) * n + k] = sd[size_t(k) * size + size_t(j) * row + q];
        }
    }
    double *P = ps.st->disc;
    std::memset(mean, 0, size_t(q) * sizeof(double));
    std::memset(D, 0, size_t(n) * q * sizeof(double));
    std::memset(P, 0, size_t(q) * (q + 1) / 2 * sizeof(double));
    for (int j = 0; j < K; j++) {
        const double *u = sup + size_t(j) * row;
        for (int e = 0; e < q; e++) {
            mean[e] += p[j] * u[e];
            for (int k = 0; k < n; k++)
                D[size_t(k) * q + e] += dp[size_t(j) * n + k] * u[e] + p[j] * sd[size_t(k) * size + size_t(j) * row + e];
            for (int f = 0; f <= e; f++) P[num_packed_sym_index(e, f)] += p[j] * u[e] * u[f];
        }
    }
    for (int e = 0; e < q; e++)
        for (int f = 0; f <= e; f++) P[num_packed_sym_index(e, f)] -= mean[e] * mean[f];
    *P_out = P;
    return true;
}

// Lays out the level's OUTP= data set; false when the host refused it.
bool layout_outp(ProcContext *ctx, VtPredictState *st) {
    RandomLevel *lv = ctx->levels[0];
    OutputRecord *rec = nullptr;
    int s = host_ds_out_begin(lv->outp_ds, ctx->n_by + 10, 1, &rec);
    if (s == 0 && ctx->n_by > 0) s = host_ds_out_copy_vars(rec, ctx->input_ds, ctx->by_vars, ctx->n_by, 0);
    if (s == 0 && lv->subject_var_nums) s = host_ds_out_copy_vars(rec, ctx->input_ds, lv->subject_var_nums, 1, 0);
    VarDescriptor d;
    host_vardesc_init(&d);
    d.type = 1;
    d.length = 8;
    struct Column {
        const char *name, *label;
        double *value;
    } cols[] = {{"Point", "Point", &st->point_number},
                {"Estimate", "Posterior Probability Estimate", &st->tt.estimate}};
    for (const Column &c : cols) {
        if (s != 0) break;
        d.name = c.name;
        d.name_len = static_cast<int16_t>(std::strlen(c.name));
        d.label = c.label;
        d.label_len = static_cast<int16_t>(std::strlen(c.label));
        s = host_ds_out_var(rec, &d, 0, c.value, 8, 0, nullptr);
    }
    if (s == 0) s = vt_prediction_columns(rec, &d, &st->tt);
    if (s == 0) s = host_ds_out_end(rec);
    if (s != 0) {
        st->outp_broken = 1;
        mod_raise_severity(&ctx->severity, kStatusError);
        return false;
    }
    st->outp_record = rec;
    return true;
}

// The OUTP= rows of the subject: each support point's posterior probability with its
// delta-method standard error, the limits kept within [0, 1].
void outp_rows(Pass &ps) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    VtPredictState *st = ps.st;
    if (!lv->outp_ds || st->outp_broken || (!st->outp_record && !layout_outp(ctx, st))) return;
    const int K = lv->n_points, n = ps.n;
    const double *p = lv->point_weights, *dp = lv->point_gradients;
    TTestRecord &tt = st->tt;
    for (int j = 0; j < K; j++) {
        st->point_number = j + 1;
        tt.estimate = p[j];
        double v = ps.V ? num_packed_quadform(dp + size_t(j) * n, ps.V, n, 1) : num_missing;
        // A probability carries no units: its floor is SINGVAR itself.
        tt.std_error = vt_effect_std_error(v, ctx->singvar);
        tt.alpha = lv->alpha;
        tt.df = lv->df;
        vt_t_test(&tt);
        if (std::isfinite(tt.lower) && tt.lower < 0.0) tt.lower = 0.0;
        if (std::isfinite(tt.upper) && tt.upper > 1.0) tt.upper = 1.0;
        vt_write_observation(st->outp_record, lv->outp_cursor);
    }
}

// The subject starting at observation o: its modes, posterior covariance P and mode
// derivatives D, the random-effect rows and the joint covariance. False: the pass ends, with
// *why the note that says why (0: the failure's own messages say it).
bool subject_rows(Pass &ps, int o, bool usable, double **mode_out, int *why) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    const int q = ps.q, n = ps.n, qq = q * (q + 1) / 2;
    std::memset(lv->effects, 0, size_t(q) * sizeof(double));
    ctx->exec_mode = kProgramRunDerivatives;
    vt_run_program(ctx);
    if (ctx->run_failed) return false;
    // The subject's passes below start from the state its first run found (held by the caller).
    if (ctx->keeps_program_state) vt_state_back(ctx);
    double *D = lv->mixed_sum;
    const double *P = lv->g_copy;
    double *mode = ps.st->effects;
    bool firo = false;
    if (lv->dist_kind != kVtDistNormal) {
        D = ps.st->disc + qq;
        if (!vt_discrete_support(ctx, lv, true)) return false;
        double *Pd = nullptr;
        if (ctx->read_mode == kVtReadCache && lv->cur_subject->eb_mode) mode = lv->cur_subject->eb_mode;
        if (!discrete_posterior(ps, usable, mode, D, &Pd)) return false;
        P = Pd;
        // Back to the subject's first observation, its values in the program's variables
        // (the pass puts the data set back there itself).
        if (ctx->read_mode == kVtReadCache) {
            vt_load_cached_obs(ctx, o);
        } else if (!usable) {
            vt_point_subject(ctx, lv);
            vt_read_next_obs(ctx, 1);
        }
        usable = true;   // P holds the posterior (or prior) covariance itself
        outp_rows(ps);
    } else if (vt_g_matrix(ctx) != 0 || lv->g_failed || lv->g_indefinite) {
        if (ctx->itdetails) host_message(kVtMsgs, kVtMsgGNotFinite, o + 1, ctx->optrec ? ctx->optrec->iteration_count : 0);
        *why = kVtMsgPredictGUnusable;
        return false;
    }
    // A normal level: the mode search, or without usable data the prior means; then the
    // means' parameter derivatives join D, the effect being its mean plus a deviation.
    if (lv->dist_kind != kVtDistNormal) {
        // The discrete level's quantities are complete.
    } else if ((firo = usable && ctx->method == kVtMethodFiro && !ctx->lb)) {
        // The first-order method: the linearised estimate, its covariance and derivatives
        // of this one subject (read from its saved position in data-set mode).
        const double keep = ctx->objective_value;
        ctx->firo_subject_pass = 1;
        vt_objective_firo(ctx);
        ctx->firo_subject_pass = 0;
        if (ctx->objective_value >= kVtFailValue) return false;
        ctx->objective_value = keep;
        mode = ctx->read_mode == kVtReadCache ? lv->cur_subject->eb_mode
                                              : ctx->subject_modes + size_t(q) * lv->subject_count;
        P = lv->inner_hessian;
    } else if (usable) {
        std::memcpy(lv->g_inverse, lv->g_inv_factor, size_t(qq) * sizeof(double));
        num_packed_tri_gram(lv->g_inverse, q);
        ctx->eb_level_index = 0;
        if (vt_eb_step(ctx) != 0) {
            *why = kVtMsgPredictSearchStopped;
            return false;
        }
        mode = ctx->read_mode == kVtReadCache ? lv->cur_subject->eb_mode
                                              : ctx->subject_modes + size_t(q) * lv->subject_count;
        P = lv->inner_hessian;
    } else {
        for (int i = 0; i < q; i++) mode[i] = *lv->expr_values[i];
        std::memset(D, 0, size_t(n) * q * sizeof(double));
    }
    const DerivRequest *x = lv->dist_kind == kVtDistNormal ? lv->expr_deriv_request : nullptr;
    if (firo) {
        // The first-order pass gives the deviation from the prior mean and its derivatives
        // with the mean held. The effect is the mean plus the deviation, and as the mean
        // moves the deviation gives back the data's share: the effect moves by P G^-1 dmu.
        const bool regular = !lv->g_indefinite && !lv->g_singular;
        for (int i = 0; i < q; i++) mode[i] += *lv->expr_values[i];
        for (int k = 0; x && k < x->results.count; k++) {
            const int i = x->func[k], j = x->wrt[k];
            const double v = *x->results.value_slots[k];
            if (i >= q || j >= n || v == 0.0) continue;
            for (int r = 0; r < q; r++) {
                double c = 0.0;
                for (int t = 0; t < q; t++)
                    c += P[num_packed_sym_index(r, t)] * lv->g_inverse[num_packed_sym_index(t, i)];
                // Without G^-1 the movement is not formed: no standard error.
                D[size_t(j) * q + r] += regular ? c * v : num_missing;
            }
        }
    } else if (x) {
        for (int k = 0; k < x->results.count; k++)
            if (x->func[k] < q && x->wrt[k] < n) D[size_t(x->wrt[k]) * q + x->func[k]] += *x->results.value_slots[k];
    }
    *mode_out = mode;

    VtPredictState *st = ps.st;
    TTestRecord &tt = st->tt;
    double *Vd = st->work;
    const int m = n + q;
    for (int i = 0; i < q; i++) {
        double v = usable ? std::fmax(P[num_packed_sym_index(i, i)], 0.0) : P[num_packed_sym_index(i, i)];
        const double *d = D + i;
        double s = num_missing;
        if (ps.V) {
            num_packed_matvec_strided(d, ps.V, Vd, q, n);
            double quad = 0.0;
            for (int j = 0; j < n; j++) quad += d[size_t(j) * q] * Vd[j];
            s = v + quad;
            if (ps.sigma) {
                double *row = ps.sigma + size_t(n + i) * (n + i + 1) / 2;
                std::memcpy(row, Vd, size_t(n) * sizeof(double));
                for (int k = 0; k < i; k++) {
                    double c = 0.0;
                    for (int j = 0; j < n; j++) c += D[size_t(j) * q + k] * Vd[j];
                    row[n + k] = P[num_packed_sym_index(i, k)] + c;
                }
                row[n + i] = s;
            }
        }
        if (lv->out_ds && !st->level_broken[0] && (st->level_records[0] || layout_level(ctx, st, 0))) {
            const ProgramSymbol *e = lv->effect_names.entries[i];
            std::memset(st->effect_text, ' ', size_t(st->effect_width));
            std::memcpy(st->effect_text, e->name, size_t(e->name_len < st->effect_width ? e->name_len : st->effect_width));
            tt.estimate = mode[i];
            tt.std_error = vt_effect_std_error(s, vt_variance_floor(ctx->singvar, tt.estimate));
            tt.alpha = lv->alpha;
            tt.df = lv->df;
            vt_t_test(&tt);
            vt_write_observation(st->level_records[0], lv->out_cursor);
        }
    }
    if (ps.sigma && ctx->read_mode == kVtReadCache && lv->cur_subject->pred_matrix)
        std::memcpy(lv->cur_subject->pred_matrix, ps.sigma, size_t(m) * (m + 1) / 2 * sizeof(double));
    return true;
}

// Runs the program for the PREDICT expressions of observation o and writes their rows.
void predict_rows(Pass &ps, int o, const double *sigma) { vt_predict_run_observation(ps.ctx, ps.st, o, sigma); }

// Whether the subject starting at o (data-set read mode) has a usable observation.
bool usable_run(const ProcContext *ctx, const RandomLevel *lv, int o) {
    for (int i = o; i < ctx->n_obs_read; i++) {
        if (!ctx->obs_excluded[i]) return true;
        if (lv->subject_end[i]) break;
    }
    return false;
}

}  // namespace

int vt_predictions(ProcContext *ctx) {
    if (ctx->n_random >= 2) return vt_predictions_nested(ctx);
    VtPredictState *st = vt_predict_state(ctx);
    if (!st) {
        mod_raise_severity(&ctx->severity, kStatusNoMemory);
        return 1;
    }
    const uint8_t saved_scale = ctx->adaptive_scale;
    const int saved_order = ctx->deriv_order;
    ctx->adaptive_scale = 0;
    ctx->deriv_order = 1;
    if (ctx->note_level > 0) host_message(kVtMsgs, kVtMsgNoteComputing, "predictions");

    VtEstimation *e = vt_estimation(ctx);
    Pass ps{ctx, st, ctx->n_random ? ctx->levels[0] : nullptr, vt_estimates_covariance(e),
            nullptr, ctx->n_params, 0};
    const int n = ps.n;
    if (ps.lv) ps.q = ps.lv->n_effects;
    if (ctx->n_predict > 0 && ps.V) {
        ps.sigma = ctx->predict_cov;
        std::memcpy(ps.sigma, ps.V, size_t(n) * (n + 1) / 2 * sizeof(double));
    }

    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    // A program that carries values from one observation to the next goes through the
    // group from its start, as every pass of the fit did.
    const bool state = ctx->keeps_program_state != 0;
    if (state) host_program_begin_pass(1, 0, 0, ctx->compile_area);
    if (ctx->read_mode == kVtReadCache && ctx->pred_obs_flags)
        std::memset(ctx->pred_obs_flags, 0, size_t(ctx->n_obs_read));
    RandomLevel *lv = ps.lv;
    if (lv) lv->subject_count = 0;
    int result = 0;
    bool usable = false;
    double *mode = nullptr;
    vt_predict_stop_begin(ctx);
    // Without a level the delta method needs nothing from the rows; a missing covariance
    // leaves every standard error missing.
    for (int o = 0; vt_read_next_obs(ctx, lv == nullptr || lv->dist_kind == kVtDistNormal); o++) {
        if (vt_predict_stopped(ctx, o)) {
            result = 1;
            break;
        }
        const double *sigma = ps.sigma;
        if (lv) {
            bool start;
            SubjectRecord *s = nullptr;
            if (ctx->read_mode == kVtReadCache) {
                s = lv->obs_subject[o];
                start = !ctx->pred_obs_flags[o];
                if (start) {
                    for (int i = 0; i < s->n_obs; i++) ctx->pred_obs_flags[s->obs[i] - 1] = 1;
                    lv->cur_subject = s;
                }
            } else {
                start = o == 0 || lv->subject_end[o - 1];
                if (start) {
                    lv->subject_first_obs = o;
                    ObsCursor *cur = ctx->input_cursor;
                    if (lv->subject_position && cur->current_note)
                        std::memcpy(lv->subject_position, cur->current_note, size_t(ctx->position_note_size));
                }
            }
            if (start) {
                usable = ctx->read_mode == kVtReadCache ? !s->none_used : usable_run(ctx, lv, o);
                // The subject's runs and its mode search start from the state the subject
                // starts with, and leave it so for its observations' own runs.
                if (state) vt_state_hold(ctx);
                int why = 0;
                const bool rows = subject_rows(ps, o, usable, &mode, &why);
                if (state) vt_state_back(ctx);
                if (!rows) {
                    ctx->objective_value = kVtFailValue;
                    result = 1;
                    // A search the signal cut is not a failed one.
                    if (vt_predict_stopped(ctx, o, true)) break;
                    host_message(kVtMsgs, vt_by_message(ctx, kVtMsgPredictEbFailed), o + 1, ctx->by_label);
                    if (why == kVtMsgPredictSearchStopped && std::isfinite(lv->search_last_step))
                        host_message(kVtMsgs, why, ctx->ebsteps, lv->search_last_step, ctx->ebtol);
                    else if (why == kVtMsgPredictGUnusable)
                        host_message(kVtMsgs, why);
                    mod_raise_severity(&ctx->severity, kStatusWarning);
                    break;
                }
            }
            // Each run of the observation starts from the state its first run found.
            if (state) vt_state_hold(ctx, kVtHeldObservation);
            if (ctx->n_predict > 0 || state) {
                if (ctx->read_mode == kVtReadCache) {
                    // Interleaved subjects: this observation's own subject and its matrix.
                    s = lv->obs_subject[o];
                    bool own_usable = !s->none_used;
                    vt_load_cached_obs(ctx, o);
                    // A failed run here fails the PREDICT runs too, which report it.
                    set_effects(ps, s->eb_mode, own_usable);
                    sigma = ps.sigma && s->pred_matrix ? s->pred_matrix : ps.sigma;
                } else {
                    set_effects(ps, mode, true);
                }
            }
            // Without PREDICT rows the observation's run at the subject's effects moves
            // the state on, as the fit's passes did.
            if (state && ctx->n_predict == 0) {
                vt_state_back(ctx, kVtHeldObservation);
                ctx->exec_mode = kProgramRunDerivatives;
                vt_run_program(ctx);
            }
            if (ctx->read_mode == kVtReadDataSet && lv->subject_end[o] && usable) lv->subject_count++;
        }
        if (ctx->n_predict > 0) {
            if (state && !lv) vt_state_hold(ctx, kVtHeldObservation);
            predict_rows(ps, o, sigma);
        }
    }
    ctx->pass_stoppable = 0;
    ctx->adaptive_scale = saved_scale;
    ctx->deriv_order = saved_order;
    ctx->eval_purpose = kEvalModel;
    return result;
}
