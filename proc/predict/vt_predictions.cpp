// The prediction pass of a BY group with no or one RANDOM level: each subject's empirical
// Bayes mode, posterior covariance and mode derivatives at the estimates, the random-effect
// rows with delta-method standard errors, and the PREDICT rows of every observation.
#include <cmath>
#include <cstring>

#include "module/services/program_records.h"
#include "module/status_codes.h"
#include "module/terminate.h"
#include "numeric/congruence.h"
#include "numeric/fp.h"
#include "numeric/packed.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/predict/vt_predict.h"

namespace {

inline int pk(int i, int j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

enum { kMsgProgramFailed = 70, kMsgEbFailed = 75, kMsgGNotFinite = 135, kMsgComputing = 408 };

[[noreturn]] void not_built(ProcContext *ctx, const char *what) {
    host_internal_error("%s are not available in this build of the procedure.", what);
    mod_terminate(kStatusInternal, 0, ctx->compile_area);
}

// The random-effect rows of a level: standard error from the total variance s; 0 for a
// variance below SINGVAR that is not negative.
double re_std_error(double s, double singvar) {
    if (s >= singvar) return std::sqrt(s);
    if (s >= 0.0) return 0.0;
    return num_missing;
}

// Lays out the level's OUT= data set; false when the host refused it.
bool layout_level(ProcContext *ctx, VtPredictState *st, int l) {
    RandomLevel *lv = ctx->levels[l];
    OutputRecord *rec = nullptr;
    int s = host_ds_out_begin(lv->out_ds, ctx->n_by + 10, 1, &rec);
    if (s == 0 && ctx->n_by > 0) s = host_ds_out_copy_vars(rec, ctx->input_ds, ctx->by_vars, ctx->n_by, 0);
    if (s == 0 && lv->subject_var_nums) s = host_ds_out_copy_vars(rec, ctx->input_ds, lv->subject_var_nums, 1, 0);
    VarDescriptor d;
    if (s == 0) {
        host_vardesc_init(&d);
        d.type = 2;
        d.length = st->effect_width;
        d.name = "Effect";
        d.name_len = 6;
        d.label = "Random Effect";
        d.label_len = 13;
        s = host_ds_out_var(rec, &d, 0, st->effect_text, st->effect_width, 0, nullptr);
    }
    if (s == 0) {
        host_vardesc_init(&d);
        d.type = 1;
        d.length = 8;
        d.name = "Estimate";
        d.name_len = 8;
        d.label = "Empirical Bayes Estimate";
        d.label_len = 24;
        s = host_ds_out_var(rec, &d, 0, &st->tt.estimate, 8, 0, nullptr);
    }
    if (s == 0) s = vt_prediction_columns(rec, &d, &st->tt);
    if (s == 0) s = host_ds_out_end(rec);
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
    ps.ctx->exec_mode = 1;
    vt_run_program(ps.ctx);
    if (ps.ctx->run_failed) return false;
    for (int i = 0; i < ps.q; i++) lv->effects[i] = *lv->expr_values[i];
    return true;
}

// The subject starting at observation o: its modes, posterior covariance P and mode
// derivatives D, the random-effect rows and the joint covariance. False: the pass ends.
bool subject_rows(Pass &ps, int o, bool usable, double **mode_out) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    const int q = ps.q, n = ps.n, qq = q * (q + 1) / 2;
    std::memset(lv->effects, 0, size_t(q) * sizeof(double));
    ctx->exec_mode = 1;
    vt_run_program(ctx);
    if (ctx->run_failed) return false;
    ctx->current_level = 0;
    if (vt_g_matrix(ctx) != 0 || lv->g_failed || lv->g_indefinite) {
        if (ctx->itdetails) host_message(503, kMsgGNotFinite, o + 1, ctx->optrec ? ctx->optrec->iteration_count : 0);
        return false;
    }
    // Prior means and their parameter derivatives before the search moves the program on.
    double *D = lv->mixed_sum;
    double *prior = ps.st->effects;
    for (int i = 0; i < q; i++) prior[i] = *lv->expr_values[i];
    const double *P = lv->g_copy;
    double *mode = prior;
    if (usable) {
        std::memcpy(lv->g_inverse, lv->g_inv_factor, size_t(qq) * sizeof(double));
        num_packed_tri_gram(lv->g_inverse, q);
        ctx->eb_level_index = 0;
        if (vt_eb_step(ctx) != 0) return false;
        mode = ctx->read_mode == 0 ? lv->cur_subject->eb_mode : ctx->subject_modes + size_t(q) * lv->subject_count;
        P = lv->inner_hessian;
    } else {
        std::memset(D, 0, size_t(n) * q * sizeof(double));
    }
    if (const DerivRequest *x = lv->expr_deriv_request)
        for (int k = 0; k < x->results.count; k++)
            if (x->func[k] < q && x->wrt[k] < n) D[size_t(x->wrt[k]) * q + x->func[k]] += *x->results.value_slots[k];
    *mode_out = mode;

    VtPredictState *st = ps.st;
    TTestRecord &tt = st->tt;
    double *Vd = st->work;
    const int m = n + q;
    for (int i = 0; i < q; i++) {
        double v = usable ? std::fmax(P[pk(i, i)], 0.0) : P[pk(i, i)];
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
                    row[n + k] = P[pk(i, k)] + c;
                }
                row[n + i] = s;
            }
        }
        if (lv->out_ds && !st->level_broken[0] && (st->level_records[0] || layout_level(ctx, st, 0))) {
            const ProgramSymbol *e = lv->effect_names.entries[i];
            std::memset(st->effect_text, ' ', size_t(st->effect_width));
            std::memcpy(st->effect_text, e->name, size_t(e->name_len < st->effect_width ? e->name_len : st->effect_width));
            tt.estimate = mode[i];
            tt.std_error = re_std_error(s, ctx->singvar);
            tt.alpha = lv->alpha;
            tt.df = lv->df;
            vt_t_test(&tt);
            vt_write_observation(st->level_records[0], lv->out_cursor);
        }
    }
    if (ps.sigma && ctx->read_mode == 0 && lv->cur_subject->pred_matrix)
        std::memcpy(lv->cur_subject->pred_matrix, ps.sigma, size_t(m) * (m + 1) / 2 * sizeof(double));
    return true;
}

// Runs the program for the PREDICT expressions of observation o and writes their rows.
void predict_rows(Pass &ps, int o, const double *sigma) {
    ProcContext *ctx = ps.ctx;
    bool failed = false;
    // The expressions' run repeats the model's; after a failure it is not made again, so
    // the observation is reported once. Its row is still written, with missing results.
    for (int purpose = 0; purpose <= 2 && !failed; purpose += 2) {
        ctx->exec_mode = 1;
        ctx->eval_purpose = purpose;
        vt_run_program(ctx);
        if (ctx->run_failed) {
            host_message(503, kMsgProgramFailed, o + 1);
            host_program_report_obs_error(1, ctx->run_failed, nullptr);
            mod_raise_severity(&ctx->severity, kStatusWarning);
            failed = true;
        }
    }
    ctx->eval_purpose = 0;
    vt_predict_observation(ctx, ps.st, o, sigma, failed);
}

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
    if (ctx->n_random >= 2) not_built(ctx, "Predictions with several RANDOM statements");
    if (ctx->n_random == 1 && ctx->levels[0]->dist_kind != 0) not_built(ctx, "Predictions of discrete random effects");
    if (ctx->n_random == 1 && ctx->method != 0 && ctx->method != 3)
        not_built(ctx, "Predictions with this integration method");
    VtPredictState *st = vt_predict_state(ctx);
    if (!st) {
        mod_raise_severity(&ctx->severity, kStatusNoMemory);
        return 1;
    }
    const uint8_t saved_scale = ctx->adaptive_scale;
    const int saved_order = ctx->deriv_order;
    ctx->adaptive_scale = 0;
    ctx->deriv_order = 1;
    if (ctx->note_level > 0) host_message(503, kMsgComputing, "predictions");

    VtEstimation *e = vt_estimation(ctx);
    Pass ps{ctx, st, ctx->n_random ? ctx->levels[0] : nullptr, e && e->ext_cov_ready ? e->cov_estimates : nullptr,
            nullptr, ctx->n_params, 0};
    const int n = ps.n;
    if (ps.lv) ps.q = ps.lv->n_effects;
    if (ctx->n_predict > 0 && ps.V) {
        ps.sigma = ctx->predict_cov;
        std::memcpy(ps.sigma, ps.V, size_t(n) * (n + 1) / 2 * sizeof(double));
    }

    host_ds_rewind(ctx->input_ds, 'B');
    host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    if (ctx->read_mode == 0 && ctx->pred_obs_flags) std::memset(ctx->pred_obs_flags, 0, size_t(ctx->n_obs_read));
    RandomLevel *lv = ps.lv;
    if (lv) lv->subject_count = 0;
    int result = 0;
    bool usable = false;
    double *mode = nullptr;
    // Without a level the delta method needs nothing from the rows; a missing covariance
    // leaves every standard error missing.
    for (int o = 0; vt_read_next_obs(ctx, lv == nullptr || lv->dist_kind == 0); o++) {
        const double *sigma = ps.sigma;
        if (lv) {
            bool start;
            SubjectRecord *s = nullptr;
            if (ctx->read_mode == 0) {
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
                usable = ctx->read_mode == 0 ? !s->none_used : usable_run(ctx, lv, o);
                if (!subject_rows(ps, o, usable, &mode)) {
                    ctx->objective_value = kVtFailValue;
                    host_message(503, kMsgEbFailed, o + 1);
                    mod_raise_severity(&ctx->severity, kStatusWarning);
                    result = 1;
                    break;
                }
            }
            if (ctx->n_predict > 0) {
                if (ctx->read_mode == 0) {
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
            if (ctx->read_mode == 1 && lv->subject_end[o] && usable) lv->subject_count++;
        }
        if (ctx->n_predict > 0) predict_rows(ps, o, sigma);
    }
    ctx->adaptive_scale = saved_scale;
    ctx->deriv_order = saved_order;
    ctx->eval_purpose = 0;
    return result;
}
