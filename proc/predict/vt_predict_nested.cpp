// Predictions of a BY group with nested RANDOM levels: the joint empirical Bayes modes of
// every outermost subject, each level's OUT= rows with delta-method standard errors, and
// the PREDICT rows of every observation over the effects of all its subjects.
#include <cmath>
#include <cstring>
#include <utility>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/predict/vt_predict.h"

namespace {

RandomLevel *outermost(ProcContext *ctx) { return ctx->levels[ctx->n_random - 1]; }

// Offset of T's effects in the joint vector of the outermost subject S, or -1 when T takes
// no part in S's joint problem (S or T without usable observations).
int member_offset(const SubjectRecord *S, const SubjectRecord *T) {
    if (!S || S->none_used || !S->joint->members) return -1;
    int off = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        if (S->joint->members[m] == T) return off;
        off += S->joint->members[m]->q;
    }
    return -1;
}

// Offset of level l's effects in the vector of all effects, the outermost level first.
int level_offset(const ProcContext *ctx, int l) {
    int off = 0;
    for (int k = ctx->n_random - 1; k > l; k--) off += ctx->levels[k]->n_effects;
    return off;
}

// A posterior variance that came out slightly negative counts as 0; a missing one stays
// missing.
inline double clip0(double v) { return v < 0.0 ? 0.0 : v; }

// Adds the parameter derivatives of a normal level's mean expressions (from the last run)
// to D (n x q, entry (parameter j, effect i) at j*stride + i).
void add_mean_derivs(const ProcContext *ctx, const RandomLevel *lv, double *D, int stride) {
    const DerivRequest *x = lv->dist_kind == kVtDistNormal ? lv->expr_deriv_request : nullptr;
    if (!x) return;
    for (int k = 0; k < x->results.count; k++)
        if (x->func[k] < lv->n_effects && x->wrt[k] < ctx->n_params)
            D[size_t(x->wrt[k]) * stride + x->func[k]] += *x->results.value_slots[k];
}

// The SUBJECT value buffers of every level, bound to the nested OUT= data sets; made once
// per run from the run's memory. False when memory is exhausted.
bool subject_buffers(ProcContext *ctx, VtPredictState *st) {
    if (st->subject_text) return true;
    const int L = ctx->n_random;
    auto *texts = static_cast<char **>(mod_alloc(mod_root->memory, sizeof(char *) * size_t(L), kMemRecord));
    auto *nums = static_cast<double *>(mod_alloc(mod_root->memory, sizeof(double) * size_t(L), kMemRecord));
    if (!texts || !nums) return false;
    for (int l = 0; l < L; l++) {
        const VarDescriptor *v = ctx->levels[l]->subject_var;
        int len = v && v->type == kVarCharacter && v->length > 0 ? v->length : 1;
        texts[l] = static_cast<char *>(mod_alloc(mod_root->memory, size_t(len), kMemRecord));
        if (!texts[l]) return false;
        std::memset(texts[l], ' ', size_t(len));
        nums[l] = num_missing;
    }
    st->subject_num = nums;
    st->subject_text = texts;
    return true;
}

// Lays out the OUT= data set of nested level h: BY variables, the SUBJECT variables of the
// enclosing levels (outermost first) and of h, Effect, Estimate and the common columns.
bool layout_nested(ProcContext *ctx, VtPredictState *st, int h) {
    RandomLevel *lv = ctx->levels[h];
    const int L = ctx->n_random;
    OutputRecord *rec = nullptr;
    int s = subject_buffers(ctx, st) ? 0 : kStatusNoMemory;
    if (s == 0) s = host_ds_out_begin(lv->out_ds, ctx->n_by + 10 + (L - 1 - h), 1, &rec);
    if (s == 0 && ctx->n_by > 0) s = host_ds_out_copy_vars(rec, ctx->input_ds, ctx->by_vars, ctx->n_by, 0);
    VarDescriptor d;
    for (int j = L - 1; j >= h && s == 0; j--) {
        const VarDescriptor *v = ctx->levels[j]->subject_var;
        if (!v) {
            s = 1;
            break;
        }
        d = *v;
        if (d.type == kVarCharacter)
            s = host_ds_out_var(rec, &d, 0, st->subject_text[j], d.length, 0, nullptr);
        else {
            d.type = kVarNumeric;
            d.length = 8;
            s = host_ds_out_var(rec, &d, 0, &st->subject_num[j], 8, 0, nullptr);
        }
    }
    if (s == 0) s = vt_effect_columns(rec, st);
    if (s != 0) {
        st->level_broken[h] = 1;
        mod_raise_severity(&ctx->severity, s == kStatusNoMemory ? kStatusNoMemory : kStatusError);
        return false;
    }
    st->level_records[h] = rec;
    return true;
}

// Puts the SUBJECT values of T (level h) and of its enclosing subjects into the buffers.
void subject_values(ProcContext *ctx, VtPredictState *st, int h, const SubjectRecord *T) {
    const int o = T->obs[0] - 1;
    for (int j = ctx->n_random - 1; j >= h; j--) {
        RandomLevel *lv = ctx->levels[j];
        const SubjectRecord *S = j == h ? T : lv->obs_subject[o];
        const VarDescriptor *v = lv->subject_var;
        if (v && v->type == kVarCharacter) {
            int len = v->length;
            std::memset(st->subject_text[j], ' ', size_t(len));
            if (S->value_chr) std::memcpy(st->subject_text[j], S->value_chr, size_t(S->value_len < len ? S->value_len : len));
        } else {
            st->subject_num[j] = S->value_num;
        }
    }
}

// Runs the program at observation o with every level's effects at the modes of o's
// subjects (zero for subjects outside a joint problem, at == false).
void run_at(ProcContext *ctx, int o, bool at) {
    vt_load_cached_obs(ctx, o);
    for (int j = 0; j < ctx->n_random; j++) {
        RandomLevel *lv = ctx->levels[j];
        const SubjectRecord *T = lv->obs_subject[o];
        if (at && T->eb_mode)
            std::memcpy(lv->effects, T->eb_mode, size_t(lv->n_effects) * sizeof(double));
        else
            std::memset(lv->effects, 0, size_t(lv->n_effects) * sizeof(double));
    }
    ctx->exec_mode = kProgramRunDerivatives;
    vt_run_program(ctx);
}

// The OUT= rows of level h: per subject and effect the joint mode, its posterior variance
// and the delta-method term of the mode's parameter derivatives. False: G failed and the
// random-effect output ends.
bool level_rows(ProcContext *ctx, VtPredictState *st, int h, const double *V, double *D, double *Vd) {
    RandomLevel *lv = ctx->levels[h];
    RandomLevel *top = outermost(ctx);
    const int n = ctx->n_params, q = lv->n_effects;
    TTestRecord &tt = st->tt;
    for (SubjectRecord *T = lv->subjects; T; T = T->next) {
        int o = vt_re_first_usable(ctx, T);
        const SubjectRecord *S = o >= 0 ? top->obs_subject[o] : nullptr;
        const int off = o >= 0 ? member_offset(S, T) : -1;
        const bool usable = off >= 0;
        run_at(ctx, usable ? o : T->obs[0] - 1, usable);
        bool ran = !ctx->run_failed;
        if (!ran) {
            host_message(kVtMsgs, kVtMsgProgramFailed, (usable ? o : T->obs[0] - 1) + 1);
            host_program_report_obs_error(1, ctx->run_failed, nullptr);
            mod_raise_severity(&ctx->severity, kStatusWarning);
        }
        ctx->current_level = h;
        if (ran && lv->dist_kind == kVtDistNormal && (vt_g_matrix(ctx) != 0 || lv->g_failed || lv->g_indefinite)) {
            if (ctx->itdetails)
                host_message(kVtMsgs, kVtMsgGNotFinite, (usable ? o : T->obs[0] - 1) + 1,
                             ctx->optrec ? ctx->optrec->iteration_count : 0);
            mod_raise_severity(&ctx->severity, kStatusError);
            return false;
        }
        if (usable)
            std::memcpy(D, T->joint->mode_dparam, size_t(n) * q * sizeof(double));
        else
            std::memset(D, 0, size_t(n) * q * sizeof(double));
        if (ran) add_mean_derivs(ctx, lv, D, q);
        subject_values(ctx, st, h, T);
        for (int i = 0; i < q; i++) {
            double v = usable ? clip0(S->joint->cov_profile[T->joint->profile_base + num_packed_index(i, i)])
                              : lv->g_copy[num_packed_sym_index(i, i)];
            double s = num_missing;
            if (V && ran) {
                num_packed_matvec_strided(D + i, V, Vd, q, n);
                double quad = 0.0;
                for (int j = 0; j < n; j++) quad += D[size_t(j) * q + i] * Vd[j];
                s = v + quad;
            }
            const ProgramSymbol *e = lv->effect_names.entries[i];
            std::memset(st->effect_text, ' ', size_t(st->effect_width));
            std::memcpy(st->effect_text, e->name, size_t(e->name_len < st->effect_width ? e->name_len : st->effect_width));
            tt.estimate = usable ? T->eb_mode[i] : ran ? *lv->expr_values[i] : num_missing;
            tt.std_error = vt_effect_std_error(s, vt_variance_floor(ctx->singvar, tt.estimate));
            tt.alpha = lv->alpha;
            tt.df = lv->df;
            vt_t_test(&tt);
            vt_write_observation(st->level_records[h], lv->out_cursor);
        }
    }
    return true;
}

// A joint problem with a singular G: the Newton search leaves the data Hessian H of the
// joint problem (at the modes u = mu + G s(u)) and the members' G. The posterior
// covariance is (I + G H)^-1 G, and the modes move with parameter j by
// (I + G H)^-1 (dG_j s + G X_j), s the data gradient and X_j its derivative by parameter j
// (the mean's own movement is added with the rows, as for a regular G). Both are put where
// the regular search leaves them; false when I + G H cannot be solved, the covariance then
// missing so that no standard error is formed from it.
bool singular_posterior(ProcContext *ctx, SubjectRecord *S) {
    const int N = S->joint->n_joint, n = ctx->n_params, W = N + n;
    RandomLevel *top = outermost(ctx);
    top->cur_subject = S;
    vt_re_mode_derivatives(ctx);   // the cross derivatives X; its products are replaced below
    const size_t NP = size_t(N) * (N + 1) / 2;
    size_t count = size_t(N) * N + size_t(N) * W + size_t(N) + NP;
    auto *A = static_cast<double *>(mod_alloc(mod_root->memory, count * sizeof(double), kMemRecord));
    bool ok = A != nullptr && S->joint->dense_cov;
    if (ok) {
        double *R = A + size_t(N) * N, *sv = R + size_t(N) * W, *Gm = sv + N;
        const double *H = S->joint->dense_cov, *G = Gm;
        // The members' G = L L' by their own factors, block-diagonal as the search placed them.
        int goff = 0;
        for (int m = 0; m < S->joint->n_members; m++) {
            const SubjectRecord *M = S->joint->members[m];
            const double *Lf = M->g_factor;
            for (int i = 0; i < M->q; i++)
                for (int j = 0; j <= i; j++) {
                    double t = 0.0;
                    for (int k = 0; k <= j; k++) t += Lf[num_packed_sym_index(i, k)] * Lf[num_packed_sym_index(j, k)];
                    Gm[num_packed_sym_index(goff + i, goff + j)] = t;
                }
            goff += M->q;
        }
        for (int i = 0; i < N; i++)
            for (int j = 0; j < N; j++) {
                double t = i == j ? 1.0 : 0.0;
                for (int k = 0; k < N; k++) t += G[num_packed_sym_index(i, k)] * H[num_packed_sym_index(k, j)];
                A[size_t(i) * N + j] = t;
            }
        int off = 0;
        for (int m = 0; m < S->joint->n_members; m++) {
            const SubjectRecord *M = S->joint->members[m];
            for (int i = 0; i < M->q; i++) sv[off + i] = -M->joint->joint_grad[i];
            off += M->q;
        }
        for (int i = 0; i < N; i++) {
            double *row = R + size_t(i) * W;
            for (int k = 0; k < N; k++) row[k] = G[num_packed_sym_index(i, k)];
            for (int j = 0; j < n; j++) {
                double t = 0.0;
                for (int k = 0; k < N; k++) t += G[num_packed_sym_index(i, k)] * S->joint->cross_deriv[size_t(j) * N + k];
                row[N + j] = t;
            }
        }
        off = 0;
        for (int m = 0; m < S->joint->n_members; m++) {
            const SubjectRecord *M = S->joint->members[m];
            const int q = M->q, qq = q * (q + 1) / 2;
            for (int j = 0; j < n; j++) {
                const double *dG = M->dg + size_t(j) * qq;
                for (int i = 0; i < q; i++) {
                    double t = 0.0;
                    for (int k = 0; k < q; k++) t += dG[num_packed_sym_index(i, k)] * sv[off + k];
                    R[size_t(off + i) * W + N + j] += t;
                }
            }
            off += q;
        }
        // Gaussian elimination with partial pivoting on [A | R].
        for (int c = 0; c < N && ok; c++) {
            int piv = c;
            for (int r = c + 1; r < N; r++)
                if (std::fabs(A[size_t(r) * N + c]) > std::fabs(A[size_t(piv) * N + c])) piv = r;
            double p = A[size_t(piv) * N + c];
            if (!(std::fabs(p) > 0.0) || !std::isfinite(p)) {
                ok = false;
                break;
            }
            if (piv != c) {
                for (int k = 0; k < N; k++) std::swap(A[size_t(c) * N + k], A[size_t(piv) * N + k]);
                for (int k = 0; k < W; k++) std::swap(R[size_t(c) * W + k], R[size_t(piv) * W + k]);
            }
            for (int r = 0; r < N; r++) {
                if (r == c) continue;
                double f = A[size_t(r) * N + c] / p;
                if (f == 0.0) continue;
                for (int k = c; k < N; k++) A[size_t(r) * N + k] -= f * A[size_t(c) * N + k];
                for (int k = 0; k < W; k++) R[size_t(r) * W + k] -= f * R[size_t(c) * W + k];
            }
        }
        if (ok) {
            for (int i = 0; i < N; i++) {
                double p = A[size_t(i) * N + i];
                for (int k = 0; k < W; k++) R[size_t(i) * W + k] /= p;
            }
            for (int i = 0; i < N; i++)
                for (int j = 0; j <= i; j++)
                    S->joint->dense_cov[num_packed_sym_index(i, j)] = 0.5 * (R[size_t(i) * W + j] + R[size_t(j) * W + i]);
            for (int j = 0; j < n; j++)
                for (int i = 0; i < N; i++) S->joint->mode_deriv[size_t(j) * N + i] = R[size_t(i) * W + N + j];
            off = 0;
            for (int m = 0; m < S->joint->n_members; m++) {
                SubjectRecord *M = S->joint->members[m];
                for (int j = 0; j < n; j++)
                    std::memcpy(M->joint->mode_dparam + size_t(j) * M->q, S->joint->mode_deriv + size_t(j) * N + off,
                                size_t(M->q) * sizeof(double));
                off += M->q;
            }
        }
    }
    if (A) mod_free_any(mod_root->memory, A);
    if (!ok) {
        for (int64_t i = 0; i < S->joint->profile_size; i++) S->joint->cov_profile[i] = num_missing;
        vt_re_dense_cov_drop(S);
    } else {
        vt_re_profile_gather(ctx, S, S->joint->dense_cov, S->joint->cov_profile);
    }
    return ok;
}

// Work of the nested passes: D of one subject (n x the largest q), V d (n), then for the
// PREDICT pass D of all effects (n x g), their posterior covariance (packed, order g) and
// the effects' values without a mode (g).
struct NestedWork {
    double *D, *Vd, *Dall, *post, *prior;
    void *block;
};

bool nested_work(ProcContext *ctx, NestedWork *w) {
    const int n = ctx->n_params;
    int g = 0, qmax = 1;
    for (int l = 0; l < ctx->n_random; l++) {
        g += ctx->levels[l]->n_effects;
        if (ctx->levels[l]->n_effects > qmax) qmax = ctx->levels[l]->n_effects;
    }
    size_t count = size_t(n) * qmax + size_t(n) + 1 + size_t(n) * g + size_t(g) * (g + 1) / 2 + size_t(g);
    auto *p = static_cast<double *>(mod_alloc(mod_root->memory, count * sizeof(double), kMemRecord));
    if (!p) return false;
    std::memset(p, 0, count * sizeof(double));
    w->block = p;
    w->D = p;
    w->Vd = w->D + size_t(n) * qmax;
    w->Dall = w->Vd + n + 1;
    w->post = w->Dall + size_t(n) * g;
    w->prior = w->post + size_t(g) * (g + 1) / 2;
    return true;
}

}  // namespace

int vt_predict_nested(ProcContext *ctx) {
    VtPredictState *st = vt_predict_state(ctx);
    if (ctx->note_level > 0) host_message(kVtMsgs, kVtMsgNoteComputing, "predictions");
    NestedWork w;
    if (!st || !nested_work(ctx, &w)) return kStatusNoMemory;
    const int n = ctx->n_params, L = ctx->n_random;
    int g = 0;
    for (int l = 0; l < L; l++) g += ctx->levels[l]->n_effects;
    VtEstimation *e = vt_estimation(ctx);
    const double *V = vt_estimates_covariance(e);
    double *sigma = V ? ctx->predict_cov : nullptr;
    if (sigma) std::memcpy(sigma, V, size_t(n) * (n + 1) / 2 * sizeof(double));
    RandomLevel *top = outermost(ctx);

    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    for (int o = 0; vt_read_next_obs(ctx, ctx->levels[0]->dist_kind == kVtDistNormal); o++) {
        if (vt_predict_stopped(ctx, o)) break;
        // The effects' prior values and the levels' G at this observation.
        run_at(ctx, o, false);
        bool failed = ctx->run_failed != 0;
        const SubjectRecord *S = top->obs_subject[o];
        std::memset(w.Dall, 0, size_t(n) * g * sizeof(double));
        std::memset(w.post, 0, size_t(g) * (g + 1) / 2 * sizeof(double));
        for (int l = L - 1; l >= 0; l--) {
            RandomLevel *lv = ctx->levels[l];
            const SubjectRecord *T = lv->obs_subject[o];
            const int q = lv->n_effects, a0 = level_offset(ctx, l), off = member_offset(S, T);
            for (int i = 0; i < q; i++) w.prior[a0 + i] = *lv->expr_values[i];
            if (off >= 0) {
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < q; i++) w.Dall[size_t(j) * g + a0 + i] = T->joint->mode_dparam[size_t(j) * q + i];
                // Covariances with the members of the same joint problem at outer levels.
                for (int k = L - 1; k >= l; k--) {
                    const SubjectRecord *U = ctx->levels[k]->obs_subject[o];
                    const int uoff = member_offset(S, U), b0 = level_offset(ctx, k);
                    if (uoff < 0) continue;
                    for (int i = 0; i < q; i++)
                        for (int r = 0; r < ctx->levels[k]->n_effects; r++)
                            if (b0 + r <= a0 + i)
                                w.post[num_packed_sym_index(a0 + i, b0 + r)] =
                                    S->joint->cov_profile[vt_re_entry(ctx, S, off + i, uoff + r)];
                }
            } else if (!failed) {
                // A subject outside every joint problem: its prior G (no standard error
                // without one).
                ctx->current_level = l;
                bool g_ok = lv->dist_kind == kVtDistNormal && vt_g_matrix(ctx) == 0 && !lv->g_failed;
                for (int i = 0; i < q; i++)
                    for (int r = 0; r <= i; r++)
                        w.post[num_packed_sym_index(a0 + i, a0 + r)] =
                            g_ok ? lv->g_copy[num_packed_sym_index(i, r)] : num_missing;
            }
            if (!failed) add_mean_derivs(ctx, lv, w.Dall + a0, g);
        }
        if (sigma) {
            for (int a = 0; a < g; a++) {
                double *row = sigma + size_t(n + a) * (n + a + 1) / 2;
                num_packed_matvec_strided(w.Dall + a, V, w.Vd, g, n);
                std::memcpy(row, w.Vd, size_t(n) * sizeof(double));
                for (int b = 0; b <= a; b++) {
                    double c = 0.0;
                    for (int j = 0; j < n; j++) c += w.Dall[size_t(j) * g + b] * w.Vd[j];
                    double p = w.post[num_packed_sym_index(a, b)];
                    row[n + b] = (b == a ? clip0(p) : p) + c;
                }
            }
        }
        // The effects at the modes of the observation's subjects, else at their prior values.
        for (int l = 0; l < L; l++) {
            RandomLevel *lv = ctx->levels[l];
            const SubjectRecord *T = lv->obs_subject[o];
            if (member_offset(S, T) >= 0)
                std::memcpy(lv->effects, T->eb_mode, size_t(lv->n_effects) * sizeof(double));
            else
                std::memcpy(lv->effects, w.prior + level_offset(ctx, l), size_t(lv->n_effects) * sizeof(double));
        }
        vt_predict_run_observation(ctx, st, o, sigma);
    }
    mod_free_any(mod_root->memory, w.block);
    return 0;
}

// The nested empirical Bayes step at the estimates with the modes' parameter derivatives,
// the OUT= rows of every level, then the PREDICT pass. 0, 1 after a failed mode search,
// or the PREDICT pass's result.
int vt_predictions_nested(ProcContext *ctx) {
    VtPredictState *st = vt_predict_state(ctx);
    if (!st) {
        mod_raise_severity(&ctx->severity, kStatusNoMemory);
        return 1;
    }
    const int saved_order = ctx->deriv_order, saved_level = ctx->current_level;
    ctx->deriv_order = 1;
    ctx->prediction_pass = 1;
    vt_predict_stop_begin(ctx);
    // Unscaled, a search with a singular G leaves the joint data Hessian in place.
    const uint8_t saved_scale = ctx->adaptive_scale;
    ctx->adaptive_scale = 0;
    // The searches, the OUT= rows and the PREDICT runs start each observation from the state
    // the pass's order gives it.
    int r = !vt_obs_states_begin(ctx) ? 1 : ctx->nested_alt_search ? vt_eb_estimates_record(ctx) : 2;
    if (r == 2) {
        r = vt_re_mode_search(ctx);
        for (SubjectRecord *S = outermost(ctx)->subjects; S && r == 0; S = S->next)
            if (!S->none_used && S->joint->singular_mode) singular_posterior(ctx, S);
    } else if (r == 0) {
        // The block iteration's derivatives move one level with the others held: the
        // modes move jointly, by the joint covariance it leaves.
        r = vt_re_subject_setup(ctx);
        RandomLevel *top = outermost(ctx);
        for (SubjectRecord *S = top->subjects; S && r == 0; S = S->next) {
            if (S->none_used) continue;
            top->cur_subject = S;
            vt_re_mode_derivatives(ctx);
        }
    }
    ctx->deriv_order = saved_order;
    ctx->adaptive_scale = saved_scale;
    ctx->prediction_pass = 0;
    if (r != 0) {
        // Which outermost subject failed: its first usable observation.
        RandomLevel *top = outermost(ctx);
        int o = top->cur_subject ? vt_re_first_usable(ctx, top->cur_subject) : 0;
        ctx->objective_value = kVtFailValue;
        // A search the signal cut is not a failed one.
        if (!vt_predict_stopped(ctx, o >= 0 ? o : 0, true)) {
            host_message(kVtMsgs, vt_by_message(ctx, kVtMsgPredictEbFailed), (o >= 0 ? o : 0) + 1, ctx->by_label);
            mod_raise_severity(&ctx->severity, kStatusWarning);
        }
        vt_obs_states_end(ctx);
        ctx->pass_stoppable = 0;
        ctx->current_level = saved_level;
        return 1;
    }
    if (ctx->re_out[0]) {
        NestedWork w;
        VtEstimation *e = vt_estimation(ctx);
        const double *V = vt_estimates_covariance(e);
        if (!nested_work(ctx, &w)) {
            mod_raise_severity(&ctx->severity, kStatusNoMemory);
        } else {
            // The BY variables are copied from the input data set: put its first
            // observation of the group there.
            host_ds_rewind(ctx->input_ds, kDsRewindGroup);
            host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
            vt_read_next_obs(ctx, 0);
            for (int h = 0; h < ctx->n_random; h++) {
                RandomLevel *lv = ctx->levels[h];
                if (!lv->out_ds || st->level_broken[h] || (!st->level_records[h] && !layout_nested(ctx, st, h)))
                    continue;
                if (!level_rows(ctx, st, h, V, w.D, w.Vd)) break;
            }
            mod_free_any(mod_root->memory, w.block);
        }
    }
    int result = 0;
    if (ctx->n_predict > 0) {
        result = vt_predict_nested(ctx);
        if (result == kStatusNoMemory) mod_raise_severity(&ctx->severity, kStatusNoMemory);
    }
    vt_obs_states_end(ctx);
    ctx->pass_stoppable = 0;
    ctx->eval_purpose = kEvalModel;
    ctx->current_level = saved_level;
    return result;
}
