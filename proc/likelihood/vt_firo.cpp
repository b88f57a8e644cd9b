// The first-order objective: the model's conditional mean linearised in the random
// effects and each subject's responses taken as jointly normal; for the prediction code
// also one subject's linearised estimate, its covariance and its parameter derivatives.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

double *pass_doubles(ProcContext *ctx, size_t count) {
    size_t bytes = (count ? count : 1) * sizeof(double);
    void *p = mod_alloc(ctx->eval_pool, bytes, kMemPassWork);
    if (p) std::memset(p, 0, bytes);
    return static_cast<double *>(p);
}

struct Firo {
    ProcContext *ctx;
    RandomLevel *lv;
    int n, q, nmax;
    int m;                  // usable observations of the current subject so far
    bool one;               // one-subject pass for the prediction code
    bool lb;                // linearised at the subject's mode
    SubjectRecord *subject; // read mode 0: the subject being walked
    double *cov;            // packed C of the m x m form, then its sweep work and pivots
    double *cov_work, *cov_diag;
};

bool build_g(Firo &f, int o) {
    ProcContext *ctx = f.ctx;
    ctx->current_level = 0;
    // The return value, not RandomLevel.g_failed: the flag is never cleared.
    if (vt_g_matrix(ctx) != 0) {
        vt_obs_fail_message(ctx, kVtMsgGNotFinite, o);
        return false;
    }
    return true;
}

double *subject_mode(Firo &f) {
    if (f.ctx->read_mode == kVtReadCache) return f.subject->eb_mode;
    return f.ctx->subject_modes + size_t(f.lv->subject_count) * f.q;
}

// Sweeps pivots 0..k-1 of the packed order-order matrix A; false when a pivot is not
// positive beyond the tolerance. logdet receives the sum of the logs of the pivots.
bool sweep_pivots(ProcContext *ctx, double *A, int k, int order, char *status, double *work, double *diag,
                  double *logdet) {
    for (int j = 0; j < order; j++) status[j] = '0';
    for (int j = 0; j < k; j++) diag[j] = std::fabs(A[num_packed_sym_index(j, j)]);
    *logdet = 0.0;
    for (int j = 0; j < k; j++) {
        double tol = diag[j] > 1.491668147e-154 ? ctx->singsweep * diag[j] : ctx->singsweep;
        double d = A[num_packed_sym_index(j, j)];
        host_sweep_pivot(A, j, order, status, work, tol);
        if (status[j] != '1') return false;
        *logdet += std::log(d);
    }
    return true;
}

// One observation: the runs at u = 0 and at the linearisation point, then its response,
// mean, variance and derivative rows; false = failed evaluation.
bool observation(Firo &f, int o) {
    ProcContext *ctx = f.ctx;
    RandomLevel *lv = f.lv;
    bool excluded = ctx->obs_excluded[o] != 0;
    int q = f.q, n = f.n;
    if (!excluded || ctx->keeps_program_state) {
        // A program that keeps state runs here twice (and a subject's search between, whose
        // walks start from the state of the subject's first observation): the run at the
        // linearisation point starts from the state the first run found, as one run of the
        // observation would, and its state goes on to the next observation.
        vt_state_hold(ctx, kVtHeldObservation);
        std::memset(lv->effects, 0, size_t(q) * sizeof(double));
        ctx->exec_mode = f.lb ? kProgramRunDerivatives : kProgramRunValues;
        uint8_t keeps = ctx->keeps_program_state;
        ctx->keeps_program_state = 0;
        vt_run_program(ctx);
        ctx->keeps_program_state = keeps;
        if (ctx->run_failed) {
            vt_run_failed(ctx, o);
            return false;
        }
        if (f.lb && !lv->subject_ready) {
            if (!build_g(f, o)) return false;
            lv->subject_ready = 1;
            if (ctx->read_mode == kVtReadCache) {
                lv->cur_subject = f.subject;
            } else {
                ObsCursor *cur = ctx->input_cursor;
                lv->subject_first_obs = o;
                if (lv->subject_position && cur->current_note)
                    std::memcpy(lv->subject_position, cur->current_note, size_t(ctx->position_note_size));
            }
            std::memcpy(lv->g_inverse, lv->g_inv_factor, size_t(lv->n_packed) * sizeof(double));
            num_packed_tri_gram(lv->g_inverse, q);
            if (ctx->keeps_program_state) {
                vt_state_back(ctx, kVtHeldObservation);
                vt_state_hold(ctx, kVtHeldSubject);
            }
            if (vt_eb_step(ctx) != 0) return false;
        }
        if (f.lb)
            std::memcpy(lv->effects, subject_mode(f), size_t(q) * sizeof(double));
        else
            for (int j = 0; j < q; j++) lv->effects[j] = *lv->expr_values[j];
        ctx->exec_mode = kProgramRunDerivatives;
        vt_state_back(ctx, kVtHeldObservation);
        vt_run_program(ctx);
        if (ctx->run_failed) {
            vt_run_failed(ctx, o);
            return false;
        }
    }
    if (excluded) return true;
    if (!f.lb && !lv->subject_ready) {
        if (!build_g(f, o)) return false;
        lv->subject_ready = 1;
    }
    int m = f.m;
    double y = *ctx->response_value, mean = *ctx->firo_values[0], var = *ctx->firo_values[1];
    if (!std::isfinite(mean) || !std::isfinite(var)) return false;
    ctx->firo_resid[m] = y;
    ctx->firo_mean[m] = mean;
    ctx->firo_var[m] = var;
    double *Z = ctx->firo_z + size_t(m) * q;
    double *dmean = ctx->firo_dmean + size_t(m) * n, *dvar = ctx->firo_dmean + size_t(f.nmax + m) * n;
    const DerivRequest *r = lv->firo_request;
    for (int k = 0; r && k < r->results.count; k++) {
        int c = r->wrt[k];
        if (c < n && !f.one) continue;
        double v = *lv->firo_dvalues[k];
        if (!std::isfinite(v)) return false;
        if (c >= n)
            Z[c - n] += v;
        else if (r->func[k] == 0)
            dmean[c] += v;
        else
            dvar[c] += v;
    }
    f.m = m + 1;
    return true;
}

// The m x m covariance form: C = I + Z~ G Z~' bordered by r~ (corner 0) and swept over
// its m pivots; false when C is not positive definite. logdet = log|C|, quad =
// r~'C^-1 r~, summed pivot by pivot from 0 so that no digits cancel; the border row is
// then r~'C^-1.
bool covariance_form(Firo &f, double *logdet, double *quad) {
    ProcContext *ctx = f.ctx;
    RandomLevel *lv = f.lv;
    int m = f.m, q = f.q;
    if (!f.cov) {
        size_t order = size_t(f.nmax) + 1, packed = order * (order + 1) / 2;
        ctx->firo_cov = pass_doubles(ctx, packed + 2 * order);
        ctx->firo_status = static_cast<char *>(mod_alloc(ctx->eval_pool, order, kMemPassWork));
        if (!ctx->firo_cov || !ctx->firo_status) mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
        f.cov = ctx->firo_cov;
        f.cov_work = f.cov + packed;
        f.cov_diag = f.cov_work + order;
    }
    double *C = f.cov;
    num_packed_xtax(lv->g_copy, q, ctx->firo_z, m, C, lv->level_work, 0);
    for (int i = 0; i < m; i++) C[num_packed_sym_index(i, i)] += 1.0;
    double *border = C + size_t(m) * (m + 1) / 2;
    std::memcpy(border, ctx->firo_resid, size_t(m) * sizeof(double));
    border[m] = 0.0;
    if (!sweep_pivots(ctx, C, m, m + 1, ctx->firo_status, f.cov_work, f.cov_diag, logdet)) return false;
    *quad = -border[m];
    return true;
}

char *level_status(ProcContext *ctx, RandomLevel *lv) {
    if (!lv->sweep_status)
        lv->sweep_status = static_cast<char *>(mod_alloc(ctx->eval_pool, size_t(lv->n_effects) + 2, kMemPassWork));
    if (!lv->sweep_status) mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
    return lv->sweep_status;
}

// dG_j from the covariance expressions' derivatives into lv->dg; constant[j] = 1 when
// G does not depend on parameter j.
void g_derivatives(Firo &f, int32_t *constant) {
    RandomLevel *lv = f.lv;
    int q = f.q, qq = lv->n_packed;
    std::memset(lv->dg, 0, size_t(f.n) * qq * sizeof(double));
    for (int j = 0; j < f.n; j++) constant[j] = 1;
    if (const DerivRequest *r = lv->expr_deriv_request)
        for (int k = 0; k < r->results.count; k++) {
            int e = r->func[k], j = r->wrt[k];
            if (e < q || j >= f.n) continue;
            lv->dg[size_t(j) * qq + (e - q)] = *r->results.value_slots[k];
            constant[j] = 0;
        }
}

// For the prediction code: the subject's linearised estimate, its covariance and the
// estimate's parameter derivatives.
bool subject_outputs(Firo &f, const double *B, bool regular) {
    ProcContext *ctx = f.ctx;
    RandomLevel *lv = f.lv;
    int m = f.m, q = f.q, n = f.n, qq = lv->n_packed;
    const double *Z = ctx->firo_z, *r = ctx->firo_resid;
    double *mode = subject_mode(f);
    double *P = lv->inner_hessian;
    vt_level_matrix_work(lv);
    if (!lv->sg_work || !lv->sg_packed) mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
    double *IGK = lv->sg_work, *scratch = lv->sg_work + size_t(q) * q;
    double *t = lv->level_work;           // q doubles of scratch
    if (regular) {
        for (int j = 0; j < q; j++) mode[j] = B[qq + j];
        std::memcpy(P, B, size_t(qq) * sizeof(double));
        if (!f.lb) {
            std::memcpy(lv->g_inverse, lv->g_inv_factor, size_t(qq) * sizeof(double));
            num_packed_tri_gram(lv->g_inverse, q);
        }
    } else {
        // u^ = G Z~' C^-1 r~, its data gradient p and P = G - G K G, K = ((Z~'Z~)^-1 + G)^-1.
        const double *w = f.cov + size_t(m) * (m + 1) / 2;   // the border row r~'C^-1
        for (int j = 0; j < q; j++) t[j] = 0.0;
        for (int i = 0; i < m; i++)
            for (int j = 0; j < q; j++) t[j] += Z[size_t(i) * q + j] * w[i];
        num_packed_times_dense(lv->g_copy, t, mode, q, 1);
        for (int j = 0; j < q; j++) lv->prior_grad[j] = 0.0;
        for (int i = 0; i < m; i++) {
            double e = r[i];
            for (int j = 0; j < q; j++) e -= Z[size_t(i) * q + j] * mode[j];
            for (int j = 0; j < q; j++) lv->prior_grad[j] += Z[size_t(i) * q + j] * e;
        }
        double *K = lv->sg_packed, *GKG = K + qq;
        std::memset(K, 0, size_t(qq) * sizeof(double));
        num_crossprod_accumulate(Z, m, q, K);
        char *st = level_status(ctx, lv);
        double ld;
        double *swork = lv->level_work + q, *sdiag = lv->level_work + 2 * q;
        sweep_pivots(ctx, K, q, q, st, swork, sdiag, &ld);
        for (int i = 0; i < qq; i++) K[i] += lv->g_copy[i];
        sweep_pivots(ctx, K, q, q, st, swork, sdiag, &ld);
        std::memcpy(GKG, K, size_t(qq) * sizeof(double));
        num_packed_sandwich(lv->g_copy, GKG, q, scratch);
        for (int i = 0; i < qq; i++) P[i] = lv->g_copy[i] - GKG[i];
        num_packed_product_full(lv->g_copy, K, IGK, q);
        for (int i = 0; i < q; i++)
            for (int j = 0; j < q; j++) IGK[i * q + j] = (i == j ? 1.0 : 0.0) - IGK[i * q + j];
    }
    // Mode derivatives: row j of the work block, then times P.
    int32_t *constant = lv->g_const;
    g_derivatives(f, constant);
    const double *dmean = ctx->firo_dmean, *dvar = ctx->firo_dmean + size_t(f.nmax) * n;
    double *gu = lv->level_work + q;   // G^-1 u^ (regular G)
    if (regular) num_packed_times_dense(lv->g_inverse, mode, gu, q, 1);
    double *row = lv->level_work + 2 * q, *dgu = lv->level_work + 3 * q;
    for (int j = 0; j < n; j++) {
        for (int c = 0; c < q; c++) row[c] = 0.0;
        for (int i = 0; i < m; i++) {
            const double *Zi = Z + size_t(i) * q;
            double a = -dmean[size_t(i) * n + j];
            double e = dvar[size_t(i) * n + j];
            if (e != 0.0) {
                double res = r[i];
                for (int c = 0; c < q; c++) res -= Zi[c] * mode[c];
                a -= e * res;
            }
            for (int c = 0; c < q; c++) row[c] += a * Zi[c];
        }
        const double *dG = lv->dg + size_t(j) * qq;
        if (regular && !constant[j]) {
            num_packed_times_dense(dG, gu, dgu, q, 1);
            num_packed_times_dense(lv->g_inverse, dgu, t, q, 1);
            for (int c = 0; c < q; c++) row[c] += t[c];
        }
        double *out = lv->mixed_sum + size_t(j) * q;
        num_packed_times_dense(P, row, out, q, 1);
        if (!regular && !constant[j]) {
            num_packed_times_dense(dG, lv->prior_grad, dgu, q, 1);
            for (int a = 0; a < q; a++) {
                double s = 0.0;
                for (int c = 0; c < q; c++) s += IGK[a * q + c] * dgu[c];
                out[a] += s;
            }
        }
    }
    return true;
}

// The subject's contribution at its last observation (and, in a one-subject pass, the
// prediction outputs).
bool subject_end(Firo &f) {
    ProcContext *ctx = f.ctx;
    RandomLevel *lv = f.lv;
    int m = f.m, q = f.q, n = f.n, qq = lv->n_packed;
    double D = 0.0;
    bool regular = !lv->g_indefinite && !lv->g_singular;
    double *B = lv->effect_hessian;
    if (m > 0) {
        D = m * ctx->log_2pi;
        double *r = ctx->firo_resid;
        const double *u = f.lb ? subject_mode(f) : nullptr;
        for (int i = 0; i < m; i++) {
            // Any positive variance: a floor in the data's units would fail the fit of
            // data in small units.
            double v = ctx->firo_var[i];
            if (!(v > 0.0)) return false;
            D += std::log(v);
            double *Zi = ctx->firo_z + size_t(i) * q;
            double ri = r[i] - ctx->firo_mean[i];
            if (u)
                for (int j = 0; j < q; j++) ri += Zi[j] * u[j];
            double s = 1.0 / std::sqrt(v);
            r[i] = s * ri;
            for (int j = 0; j < q; j++) Zi[j] *= s;
            if (f.one) {
                double *dm = ctx->firo_dmean + size_t(i) * n, *dv = ctx->firo_dmean + size_t(f.nmax + i) * n;
                for (int j = 0; j < n; j++) {
                    dm[j] *= s;
                    dv[j] /= v;
                }
            }
        }
        double ld = 0.0;
        if (regular) {
            // M = G^-1 + Z~'Z~ bordered by b = Z~'r~, its q pivots swept: M^-1 and the
            // border row u^ = M^-1 b.
            std::memcpy(B, lv->g_inv_factor, size_t(qq) * sizeof(double));
            num_packed_tri_gram(B, q);
            num_crossprod_accumulate(ctx->firo_z, m, q, B);
            double *b = B + qq;
            for (int j = 0; j <= q; j++) b[j] = 0.0;
            for (int i = 0; i < m; i++) {
                const double *Zi = ctx->firo_z + size_t(i) * q;
                for (int j = 0; j < q; j++) b[j] += r[i] * Zi[j];
            }
            if (!sweep_pivots(ctx, B, q, q + 1, level_status(ctx, lv), lv->q_work, lv->diag_work, &ld)) return false;
            // r~'(I + Z~GZ~')^-1 r~ as the penalised residual |r~ - Z~u^|^2 + u^'G^-1 u^: a
            // sum of squares. The same number as r~'r~ - b'M^-1 b, which loses every digit to
            // cancellation when r~ is large.
            const double *uh = B + qq;
            double quad = 0.0;
            for (int i = 0; i < m; i++) {
                const double *Zi = ctx->firo_z + size_t(i) * q;
                double e = r[i];
                for (int j = 0; j < q; j++) e -= Zi[j] * uh[j];
                quad += e * e;
            }
            const double *Li = lv->g_inv_factor;
            for (int i = 0; i < q; i++) {
                double t = 0.0;
                for (int j = 0; j <= i; j++) t += Li[num_packed_sym_index(i, j)] * uh[j];
                quad += t * t;
            }
            D += quad + ld + lv->logdet_g;
        } else {
            double quad;
            if (!covariance_form(f, &ld, &quad)) return false;
            D += ld + quad;
        }
        if (!std::isfinite(D)) return false;
    }
    double half = 0.5 * D;
    if (ctx->replicate) half *= *ctx->replicate_value;
    ctx->objective_value += half;
    if (f.one && m > 0 && !subject_outputs(f, B, regular)) return false;
    lv->subject_ready = 0;
    std::memset(ctx->firo_z, 0, size_t(f.nmax) * q * sizeof(double));
    f.m = 0;
    if (!f.one) lv->subject_count++;
    return true;
}

bool step(Firo &f, int o) {
    if (!observation(f, o)) return false;
    if (f.lv->subject_end[o]) return subject_end(f);
    return true;
}

}  // namespace

void vt_obs_fail_message(ProcContext *ctx, int number, int obs) {
    if (!ctx->itdetails) return;
    host_message(kVtMsgs, number, obs + 1, ctx->optrec ? ctx->optrec->iteration_count : 0);
}

int vt_firo_work_arrays(ProcContext *ctx) {
    if (ctx->method != kVtMethodFiro || ctx->n_random < 1) return 0;
    RandomLevel *lv = ctx->levels[0];
    size_t m = size_t(lv->max_subject_used > 0 ? lv->max_subject_used : 1), q = size_t(lv->n_effects);
    size_t n = size_t(ctx->n_params), wide = (m > q ? m : q) + 1;
    ctx->firo_resid = pass_doubles(ctx, 3 * m);
    ctx->firo_mean = ctx->firo_resid ? ctx->firo_resid + m : nullptr;
    ctx->firo_var = ctx->firo_mean ? ctx->firo_mean + m : nullptr;
    ctx->firo_z = pass_doubles(ctx, q * m);
    ctx->firo_dmean = pass_doubles(ctx, 2 * n * m);
    ctx->firo_cov = nullptr;
    ctx->firo_status = nullptr;
    bool ok = ctx->firo_resid && ctx->firo_z && ctx->firo_dmean;
    // Without the empirical Bayes arrays of the set-up the bordered sweep and the G
    // matrix take their work vectors from the pass.
    bool level_set = ctx->lb || ctx->mcmc || ctx->re_out[0] || ctx->n_predict > 0;
    if (!level_set) {
        lv->q_work = pass_doubles(ctx, 2 * wide);
        lv->diag_work = lv->q_work ? lv->q_work + wide : nullptr;
        lv->qq_work = pass_doubles(ctx, q * q);
        ok = ok && lv->q_work && lv->qq_work;
    }
    return ok ? 0 : kStatusNoMemory;
}

int vt_objective_firo(ProcContext *ctx) {
    RandomLevel *lv = ctx->levels[0];
    Firo f{ctx, lv, ctx->n_params, lv->n_effects, lv->max_subject_used, 0, ctx->firo_subject_pass != 0,
           ctx->lb != 0, nullptr, nullptr, nullptr, nullptr};
    if (ctx->firo_cov) {
        size_t order = size_t(f.nmax) + 1;
        f.cov = ctx->firo_cov;
        f.cov_work = f.cov + order * (order + 1) / 2;
        f.cov_diag = f.cov_work + order;
    }
    ctx->objective_value = 0.0;
    lv->subject_ready = 0;
    std::memset(ctx->firo_z, 0, size_t(f.nmax) * f.q * sizeof(double));
    if (!f.one)
        lv->subject_count = 0;
    else
        std::memset(ctx->firo_dmean, 0, 2 * size_t(f.nmax) * f.n * sizeof(double));
    bool ok = true;
    vt_pass_stop_begin(ctx);
    if (ctx->read_mode == kVtReadCache) {
        for (SubjectRecord *s = f.one ? lv->cur_subject : lv->subjects; s && ok; s = f.one ? nullptr : s->next) {
            f.subject = s;
            for (int i = 0; i < s->n_obs && ok && (ok = !vt_pass_stopped(ctx)); i++) {
                int o = s->obs[i] - 1;
                vt_load_cached_obs(ctx, o);
                ok = step(f, o);
            }
        }
        if (ok && f.one) {
            const SubjectRecord *s = lv->cur_subject;
            vt_load_cached_obs(ctx, ctx->keeps_program_state ? s->obs[0] - 1 : s->first_used);
        }
    } else {
        int o = 0;
        if (f.one) {
            vt_point_subject(ctx, lv);
            o = lv->subject_first_obs;
        } else {
            lv->subject_first_obs = 0;
            host_ds_rewind(ctx->input_ds, kDsRewindGroup);
            host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
        }
        for (; ok && (ok = !vt_pass_stopped(ctx)) && vt_read_next_obs(ctx, 1); o++) {
            ok = step(f, o);
            if (ok && f.one && lv->subject_end[o]) break;
        }
        if (ok && f.one) {
            vt_point_subject(ctx, lv);
            vt_read_next_obs(ctx, 1);
        }
    }
    if (ok && vt_pass_stopped_now(ctx)) ok = false;
    if (!ok) ctx->objective_value = kVtFailValue;
    return 0;
}
