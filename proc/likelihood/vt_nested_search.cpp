// The joint mode search of nested RANDOM levels: per outermost subject, the modes of its
// own effects and of every inner subject nested in it minimise one joint negative log
// density, solved by a quasi-Newton run of the host's optimizer extension.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr int kQuasiNewton = 10;
// Newton steps from the quasi-Newton point: two or three suffice; the bound only stops a
// mode that the difference Hessian cannot settle.
constexpr int kPolishSteps = 50;

RandomLevel *outermost(ProcContext *ctx) { return ctx->levels[ctx->n_random - 1]; }

void release_extension(ProcContext *ctx) {
    auto *h = static_cast<HostExtension *>(ctx->znlo_nested_ext);
    if (h && h->ops && h->ops->release) h->ops->release(h);
    ctx->znlo_nested_ext = nullptr;
}

// Starting point of a joint search gathered into x: the prior means on request or when no
// member has a mode yet (a NaN counts as a mode), otherwise the stored modes.
}  // namespace

void vt_re_gather_start(ProcContext *ctx, SubjectRecord *S, double *x) {
    bool all_zero = true;
    for (int m = 0; m < S->joint->n_members && all_zero; m++) {
        const SubjectRecord *M = S->joint->members[m];
        for (int j = 0; j < M->q; j++)
            if (!(M->eb_mode[j] == 0.0)) all_zero = false;
    }
    ctx->start_at_means = ctx->ebzstart || all_zero;
    int k = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        const SubjectRecord *M = S->joint->members[m];
        vt_copy_few(x + k, ctx->start_at_means ? M->joint->prior_mean : M->eb_mode, M->q);
        k += M->q;
    }
    ctx->start_at_means = 0;
}

void vt_re_distribute(SubjectRecord *S, const double *x) {
    int k = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        vt_copy_few(M->eb_mode, x + k, M->q);
        k += M->q;
    }
}

namespace {

void gather_modes(SubjectRecord *S, double *x) {
    int k = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        const SubjectRecord *M = S->joint->members[m];
        std::memcpy(x + k, M->eb_mode, size_t(M->q) * sizeof(double));
        k += M->q;
    }
}

// Runs the program at observation o for the level's effects, the other levels' effects
// at the modes of this observation's subjects; false when the observation is excluded.
bool run_at_modes(ProcContext *ctx, int level, int o) {
    vt_load_cached_obs(ctx, o);
    if (ctx->obs_excluded[o]) return false;
    for (int j = 0; j < ctx->n_random; j++) {
        if (j == level) continue;
        RandomLevel *lv = ctx->levels[j];
        std::memcpy(lv->effects, lv->obs_subject[o]->eb_mode, size_t(lv->n_effects) * sizeof(double));
    }
    vt_run_program(ctx);
    return true;
}

void fail_report(ProcContext *ctx) {
    if (!ctx->itdetails) return;
    auto *main = static_cast<ZnloInstance *>(ctx->znlo_inst);
    int iter = main && main->iterate ? int(main->iterate->iteration) : 0;
    RandomLevel *top = outermost(ctx);
    const SubjectRecord *S = top->cur_subject;
    const ProgramSymbol *sym = top->subject_list.entries[0];
    if (top->subject_type == kVarNumeric)
        host_message(kVtMsgs, kVtMsgEbNewtonFailedNum, iter, int(sym->name_len), sym->name, top->subject_width, top->subject_decimals,
                     S->value_num);
    else
        host_message(kVtMsgs, kVtMsgEbNewtonFailedChar, iter, int(sym->name_len), sym->name, S->value_len, S->value_chr);
}

int callback(ZnloInstance *inst, bool with_gradient) {
    NlpProblem *P = inst->options->problem;
    auto *ctx = static_cast<ProcContext *>(P->owner);
    int N = inst->problem->n;
    std::memcpy(P->x, inst->iterate->x, size_t(N) * sizeof(double));
    vt_re_distribute(outermost(ctx)->cur_subject, P->x);
    int32_t mode = ctx->exec_mode;
    if (with_gradient) ctx->exec_mode = kProgramRunDerivatives;
    int r = re_joint_logdens(ctx);
    ctx->exec_mode = mode;
    if (inst->iterate->f_addr) *inst->iterate->f_addr = P->f;
    inst->problem->f = P->f;
    inst->iterate->n_value++;
    if (with_gradient) {
        std::memcpy(inst->problem->gradient, P->gradient, size_t(N) * sizeof(double));
        inst->iterate->n_gradient++;
    }
    return r;
}

}  // namespace

void vt_re_fail_message(ProcContext *ctx, int number, int obs) {
    if (!ctx->itdetails) return;
    host_message(kVtMsgs, number, obs + 1, ctx->optrec ? ctx->optrec->iteration_count : 0);
}

int vt_re_first_usable(const ProcContext *ctx, const SubjectRecord *T) {
    for (int i = 0; i < T->n_obs; i++)
        if (!ctx->obs_excluded[T->obs[i] - 1]) return T->obs[i] - 1;
    return -1;
}

bool vt_re_zero_run(ProcContext *ctx, int o) {
    for (int j = 0; j < ctx->n_random; j++)
        std::memset(ctx->levels[j]->effects, 0, size_t(ctx->levels[j]->n_effects) * sizeof(double));
    vt_run_program(ctx);
    if (ctx->run_failed) {
        vt_run_failed(ctx, o);
        vt_re_fail_message(ctx, kVtMsgProgramFailedIter, o);
        return false;
    }
    double ll = *ctx->ll_value;
    if (std::isfinite(ll) && vt_ll_failed(ll, ctx->dist_code)) {
        vt_re_fail_message(ctx, kVtMsgLoglikUnusable, o);
        return false;
    }
    return true;
}

bool vt_re_level_g(ProcContext *ctx, int l, int o) {
    RandomLevel *lv = ctx->levels[l];
    if (lv->dist_kind != kVtDistNormal) return true;
    ctx->current_level = l;
    if (vt_g_matrix(ctx) != 0 || lv->g_failed) {
        vt_re_fail_message(ctx, kVtMsgGNotFinite, o);
        return false;
    }
    if (lv->g_indefinite) {
        vt_re_fail_message(ctx, kVtMsgGNotPsd, o);
        return false;
    }
    return true;
}

int re_joint_logdens(ProcContext *ctx) {
    SubjectRecord *S = outermost(ctx)->cur_subject;
    NlpProblem *P = S->joint->joint_problem;
    int n = ctx->n_params;
    int32_t mode = ctx->exec_mode;
    if (S->joint->singular_mode) ctx->exec_mode = kProgramRunDerivatives;
    double value = 0.0;
    bool failed = false;
    int k = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        int level = M->level_index;
        RandomLevel *t = ctx->levels[level];
        int q = t->n_effects;
        std::memcpy(t->effects, M->eb_mode, size_t(q) * sizeof(double));
        double *B = t->joint_grad_work;
        std::memset(B, 0, size_t(q) * sizeof(double));
        for (int i = 0; i < M->n_obs; i++) {
            if (!run_at_modes(ctx, level, M->obs[i] - 1)) continue;
            if (ctx->run_failed) {
                vt_run_failed(ctx, M->obs[i] - 1);
                failed = true;
                continue;
            }
            ctx->gather_bits = level == 0 ? kVtGatherValue | kVtGatherGradient : kVtGatherGradient;
            vt_gather_derivatives(ctx);
            if (level == 0) {
                double v = ctx->obs_ll;
                if (vt_ll_failed(v, ctx->dist_code))
                    failed = true;
                else
                    value -= v;
            }
            for (int j = 0; j < q; j++) B[j] -= t->gradient[n + j];
        }
        double Qd = 0.0;
        double *d = t->q_work, *w = t->diag_work;
        for (int j = 0; j < q; j++) d[j] = t->effects[j] - *t->expr_values[j];
        if (!S->joint->singular_mode) {
            std::memcpy(t->g_inverse, M->g_inv_factor, size_t(q) * (q + 1) / 2 * sizeof(double));
            num_packed_tri_gram(t->g_inverse, q);
            for (int i = 0; i < q; i++) {
                double s = 0.0;
                for (int j = 0; j < q; j++) s += t->g_inverse[num_packed_sym_index(i, j)] * d[j];
                w[i] = s;
                Qd += d[i] * s;
            }
            for (int j = 0; j < q; j++) M->joint->joint_grad[j] = B[j] + w[j];
        } else {
            for (int j = 0; j < q; j++) Qd -= d[j] * B[j];
            std::memcpy(M->joint->joint_grad, B, size_t(q) * sizeof(double));
        }
        value += 0.5 * Qd;
        std::memcpy(P->gradient + k, M->joint->joint_grad, size_t(q) * sizeof(double));
        k += q;
    }
    // Once an observation has failed the value stays at the failure value.
    if (failed || !(value < kVtFailValue)) value = kVtFailValue;
    P->f = value;
    ctx->exec_mode = mode;
    return value < kVtFailValue ? 0 : 1;
}

void vt_re_mode_derivatives(ProcContext *ctx) {
    SubjectRecord *S = outermost(ctx)->cur_subject;
    int n = ctx->n_params, N = S->joint->n_joint;
    int32_t mode = ctx->exec_mode;
    ctx->exec_mode = kProgramRunDerivatives;
    int off = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        int level = M->level_index;
        RandomLevel *t = ctx->levels[level];
        int q = t->n_effects, qq = q * (q + 1) / 2;
        std::memcpy(t->effects, M->eb_mode, size_t(q) * sizeof(double));
        double *X = t->nested_mixed;   // q rows of n
        std::memset(X, 0, size_t(q) * n * sizeof(double));
        for (int i = 0; i < M->n_obs; i++) {
            if (!run_at_modes(ctx, level, M->obs[i] - 1)) continue;
            if (ctx->run_failed) {
                vt_run_failed(ctx, M->obs[i] - 1);
                continue;
            }
            ctx->gather_bits = ctx->adaptive_scale ? kVtGatherMixed | kVtGatherThird : kVtGatherMixed;
            vt_gather_derivatives(ctx);
            for (int r = 0; r < q * n; r++) X[r] += t->mixed_last[r];
        }
        // Row i of Y: the mixed derivatives of the member's effects with parameter i, plus
        // the prior's G^-1 dG_i G^-1 (b - mu).
        double *d = t->q_work, *v = t->diag_work, *w = t->level_work;
        for (int j = 0; j < q; j++) d[j] = t->effects[j] - *t->expr_values[j];
        const double *T = M->g_inv_factor;
        for (int r = 0; r < q; r++) {
            double s = 0.0;
            for (int j = 0; j <= r; j++) s += T[num_packed_sym_index(r, j)] * d[j];
            v[r] = s;
        }
        for (int i = 0; i < n; i++) {
            double *row = S->joint->cross_deriv + size_t(i) * N + off;
            for (int j = 0; j < q; j++) row[j] = X[size_t(j) * n + i];
            if (S->joint->singular_mode) continue;
            const double *A = M->dg_sandwich + size_t(i) * qq;
            for (int r = 0; r < q; r++) {
                double s = 0.0;
                for (int j = 0; j < q; j++) s += A[num_packed_sym_index(r, j)] * v[j];
                w[r] = s;
            }
            for (int j = 0; j < q; j++) {
                double s = 0.0;
                for (int r = j; r < q; r++) s += w[r] * T[num_packed_sym_index(r, j)];
                row[j] += s;
            }
        }
        off += q;
    }
    // Mode derivatives: the cross derivatives times the joint covariance.
    vt_re_cov_times(ctx, S, S->joint->cross_deriv, S->joint->mode_deriv, n, S->joint->work_vec);
    off = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        for (int i = 0; i < n; i++)
            std::memcpy(M->joint->mode_dparam + size_t(i) * M->q, S->joint->mode_deriv + size_t(i) * N + off, size_t(M->q) * sizeof(double));
        off += M->q;
    }
    ctx->exec_mode = mode;
}

namespace {

// The quasi-Newton run stops on gradient criteria that leave the joint mode accurate to
// about 1e-5, and the Laplace log-determinant at the mode moves with it to first order
// (the value itself only to second). Newton steps on the Hessian by central differences
// of the analytic gradient take the mode to EBTOL; the Hessian of the last step gives the
// log-determinant (returned; the missing value when it is not positive definite or an
// evaluation fails) and leaves its inverse in S->joint->dense_cov, dense work of its own.
double newton_polish(ProcContext *ctx, SubjectRecord *S) {
    NlpProblem *P = S->joint->joint_problem;
    const int N = S->joint->n_joint, NP = N * (N + 1) / 2;
    double *x = P->x, *g = P->gradient, *gp = S->joint->sweep_vec;
    if (!S->joint->pivot_status) S->joint->pivot_status = static_cast<char *>(mod_alloc(ctx->eval_pool, size_t(N) + 2, kMemPassWork));
    if (!S->joint->pivot_status || !vt_re_dense_cov_take(ctx, S)) return num_missing;
    // The difference rows, the bordered matrix and the sweep's work.
    const double n = N;
    double *block = vt_re_dense_take(ctx, S, n * n + (n * (n + 1) / 2 + n + 1) + (n + 1));
    if (!block) return num_missing;
    S->joint->dense_block = block;
    S->joint->fd_rows = block;
    double *A = S->joint->bordered = block + size_t(N) * N;
    S->joint->dense_work = A + NP + N + 1;
    const int32_t mode = ctx->exec_mode;
    ctx->exec_mode = kProgramRunDerivatives;
    auto gradient_at = [&]() {
        vt_re_distribute(S, x);
        return re_joint_logdens(ctx) == 0;
    };
    double logdet = num_missing;
    for (int iter = 0; iter < kPolishSteps; iter++) {
        if (!gradient_at()) break;
        std::memcpy(S->joint->saved_grad, g, size_t(N) * sizeof(double));
        bool ok = true;
        for (int p = 0; p < N && ok; p++) {
            const double keep = x[p];
            double h = 6.055454452393344e-6 * std::fmax(std::fabs(keep), 1.0);   // cube root of 2^-52
            x[p] = keep + h;
            h = x[p] - keep;
            ok = gradient_at();
            std::memcpy(gp, g, size_t(N) * sizeof(double));
            x[p] = keep - h;
            ok = ok && gradient_at();
            x[p] = keep;
            for (int j = 0; j < N; j++) S->joint->fd_rows[size_t(p) * N + j] = (gp[j] - g[j]) / (2.0 * h);
        }
        if (!ok) break;
        const double *D = S->joint->fd_rows;
        for (int i = 0; i < N; i++)
            for (int j = 0; j <= i; j++) A[num_packed_sym_index(i, j)] = 0.5 * (D[size_t(i) * N + j] + D[size_t(j) * N + i]);
        std::memcpy(A + NP, S->joint->saved_grad, size_t(N) * sizeof(double));
        A[NP + N] = 0.0;
        double ld = 0.0;
        vt_sweep_pivots(ctx, A, N, N + 1, S->joint->pivot_status, S->joint->sweep_diag, S->joint->dense_work, true, false, &ld);
        bool pd = true;
        for (int k = 0; k < N && pd; k++) pd = S->joint->pivot_status[k] == '1' && A[num_packed_sym_index(k, k)] > 0.0;
        if (!pd) break;
        std::memcpy(S->joint->dense_cov, A, size_t(NP) * sizeof(double));
        double big = 0.0;
        for (int i = 0; i < N; i++) big = std::fmax(big, std::fabs(A[NP + i]));
        num_axpy_to(x, x, A + NP, N, -1.0);
        if (big < ctx->ebtol) {
            logdet = ld;
            break;
        }
    }
    // The modes, the members' gradients and the value belong to the final point.
    if (!gradient_at()) logdet = num_missing;
    ctx->exec_mode = mode;
    S->joint->fd_rows = S->joint->bordered = S->joint->dense_work = nullptr;
    vt_re_dense_give(&S->joint->dense_block);
    // The covariance's entries on the pattern, which the pass reads.
    vt_re_profile_gather(ctx, S, S->joint->dense_cov, S->joint->cov_profile);
    return logdet;
}

// What a solved joint search leaves besides the modes and the log-determinant: the
// members' variances, the grid's factor and, for predictions, the modes' derivatives.
void finish_subject(ProcContext *ctx, SubjectRecord *S) {
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        for (int j = 0; j < M->q; j++) M->joint->joint_var[j] = S->joint->cov_profile[M->joint->profile_base + num_packed_index(j, j)];
    }
    // The grid's factor, which a pass whose sums the search carried does not read.
    if (ctx->adaptive_scale && !S->joint->carried) vt_re_cov_factor(ctx, S);
    if (ctx->prediction_pass) vt_re_mode_derivatives(ctx);
}

}  // namespace

int vt_re_cb_value(ZnloInstance *inst) { return callback(inst, false); }
int vt_re_cb_value_gradient(ZnloInstance *inst) { return callback(inst, true); }

int vt_re_subject_search(ProcContext *ctx, int carry) {
    RandomLevel *top = outermost(ctx);
    SubjectRecord *S = top->cur_subject;
    NlpProblem *P = S->joint->joint_problem;
    int N = S->joint->n_joint;
    P->owner = ctx;
    vt_re_gather_start(ctx, S, P->x);
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        vt_copy_few(M->joint->saved_mode, M->eb_mode, M->q);
    }
    // Newton's method on the analytic joint Hessian from the stored modes; where it cannot
    // settle, the quasi-Newton search from the same start.
    if (ctx->joint_lanes && vt_re_joint_newton(ctx, S, carry) == 0) {
        finish_subject(ctx, S);
        return 0;
    }
    if (ctx->joint_lanes) {
        for (int m = 0; m < S->joint->n_members; m++) {
            SubjectRecord *M = S->joint->members[m];
            std::memcpy(M->eb_mode, M->joint->saved_mode, size_t(M->q) * sizeof(double));
        }
        vt_re_gather_start(ctx, S, P->x);
    }
    auto *ext = static_cast<HostExtension *>(ctx->znlo_nested_ext);
    auto *inst = static_cast<ZnloInstance *>(ext->ops->create(ext, 0));
    if (!inst) {
        release_extension(ctx);
        host_message(kVtMsgs, kVtMsgExtNoOptimizer);
        mod_terminate(kStatusError, 0, ctx->compile_area);
    }
    ctx->znlo_nested_inst = inst;
    const ZnloMethods *mt = inst->methods;
    if (mt->reset) mt->reset(inst);
    inst->callbacks->value = &vt_re_cb_value;
    inst->callbacks->value_gradient = &vt_re_cb_value_gradient;
    inst->callbacks->hessian = nullptr;
    inst->callbacks->start = nullptr;
    inst->callbacks->iteration = nullptr;
    if (mt->get_defaults) mt->get_defaults(inst, inst->options);
    ZnloOptions *o = inst->options;
    o->problem = P;
    o->n = N;
    o->x = P->x;
    o->technique = kQuasiNewton;
    o->flags &= ~1;
    o->one_a = o->one_b = 1;
    if (mt->prepare) mt->prepare(inst);

    int result = 0;
    int r = mt->run ? mt->run(inst) : 0;
    if (r <= 0) {
        for (int m = 0; m < S->joint->n_members; m++) {
            SubjectRecord *M = S->joint->members[m];
            std::memcpy(M->eb_mode, M->joint->saved_mode, size_t(M->q) * sizeof(double));
        }
        result = 1;
    } else {
        gather_modes(S, P->x);
        const double logdet = newton_polish(ctx, S);
        const int c = num_is_missing(logdet) ? 1 : 0;
        if (c == 0) {
            S->joint->joint_logdet = logdet;
            finish_subject(ctx, S);
        } else {
            // Without a covariance the derivatives would rest on another evaluation's.
            result = 1;
        }
    }
    if (result != 0) fail_report(ctx);
    ZnloInstance *p = inst;
    if (mt->destroy) mt->destroy(&p);
    ctx->znlo_nested_inst = nullptr;
    return result;
}

namespace {

// Marks the members of S whose regular G has a variance small against what the data say of
// its effect (vt_g_small_against_posterior, from the posterior variances the search in the
// regular form left) to take G in the form a singular G takes, which is exact for any G;
// whether any is so marked.
bool members_small_against_data(SubjectRecord *S) {
    bool any = false;
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        if (M->g_singular || !vt_g_small_against_posterior(M->g_factor, M->q, M->joint->joint_var)) continue;
        M->g_singular = 1;
        any = true;
    }
    return any;
}

}  // namespace

int vt_re_mode_search(ProcContext *ctx, int carry) {
    if (ctx->znlo_nested_ext) release_extension(ctx);
    auto load = reinterpret_cast<HostLoadExtensionFn>(mod_session->ops->slot[kSessionLoadExtension]);
    static const char16_t kName[] = u"hxznlo";
    HostExtension *ext = load ? load(mod_session, kName, mod_wcslen_safe(kName), 0) : nullptr;
    if (!ext) {
        host_message(kVtMsgs, kVtMsgExtNoOptimizer);
        mod_terminate(kStatusError, 0, ctx->compile_area);
    }
    ctx->znlo_nested_ext = ext;
    RandomLevel *top = outermost(ctx);
    const bool one_point = ctx->adaptive_scale && ctx->levels[0]->grid_size == 1;
    int result = vt_re_subject_setup(ctx);
    int left;
    for (SubjectRecord *S = vt_share_first(ctx, top->subjects, &left); S && result == 0; S = vt_share_next(ctx, S, &left)) {
        if (S->none_used) continue;
        if (vt_pass_stopped(ctx)) {
            result = 1;
            break;
        }
        top->cur_subject = S;
        S->joint->singular_mode = S->joint->members_singular;
        S->joint->carried = 0;
        result = S->joint->singular_mode ? vt_re_newton_search(ctx) : vt_re_subject_search(ctx, carry);
        if (result == 0 && !S->joint->singular_mode && one_point && members_small_against_data(S)) {
            // The search again, from the modes, in the form without G^-1 (whose terms of
            // the size of a small variance's inverse would leave its derivatives to
            // rounding); should it fail, the regular form's once more. On a grid of
            // several points that form's gradient is differenced: the other's stands.
            S->joint->carried = 0;
            S->joint->singular_mode = 1;
            result = vt_re_newton_search(ctx);
            if (result != 0) {
                for (int m = 0; m < S->joint->n_members; m++) S->joint->members[m]->g_singular = 0;
                S->joint->singular_mode = 0;
                result = vt_re_subject_search(ctx, carry);
            }
        }
    }
    release_extension(ctx);
    return result;
}

namespace {

// Subject T of level l from its first usable observation with all effects at zero: G,
// its factors and its prior means. False when the run or G failed. Where the level's means
// and G read the parameters alone, the first subject the pass sets up (*formed) forms them
// for all. Each later subject's run still checks its observation: the first of the level
// in each tree (tree_first) runs in the pass's mode, as where it formed them, and the
// others run for values alone.
bool setup_subject(ProcContext *ctx, int l, SubjectRecord *T, const SubjectRecord **formed, bool tree_first) {
    RandomLevel *lv = ctx->levels[l];
    int q = lv->n_effects, qq = q * (q + 1) / 2, n = ctx->n_params;
    // The first data pass kept the subject's first usable observation; the walk of its
    // observations here would touch lines of every subject on every pass.
    const int o = T->none_used ? -1 : T->first_used;
    if (o < 0) return true;
    vt_load_cached_obs(ctx, o);
    const SubjectRecord *F = *formed;
    if (F && tree_first) {
        if (!vt_re_zero_run(ctx, o)) return false;
    } else if (F) {
        const int32_t mode = ctx->exec_mode;
        ctx->exec_mode = kProgramRunValues;
        const bool ran = vt_re_zero_run(ctx, o);
        ctx->exec_mode = mode;
        if (!ran) return false;
    } else if (!vt_re_zero_run(ctx, o) || !vt_re_level_g(ctx, l, o)) {
        return false;
    }
    T->logdet_g = lv->logdet_g;
    T->single_point = lv->single_point;
    T->g_singular = lv->g_singular;
    if (F) {
        // F's arrays hold the level's G and means of this pass: T reads them where they
        // are, rather than a copy in lines of its own that the pass would fetch again.
        // The five are pointed together, so that one tells where all are (and the set-up
        // of the passes after the first reads no line of T's block).
        if (!T->g_shared || T->g_inv_factor != F->g_inv_factor) {
            T->g_factor = F->g_factor;
            T->g_inv_factor = F->g_inv_factor;
            T->dg_sandwich = F->dg_sandwich;
            T->dg = F->dg;
            T->joint->prior_mean = F->joint->prior_mean;
            T->g_shared = 1;
        }
        return true;
    }
    // Its own arrays take every value below (the derivatives' stay zero where the level
    // has none, as they were for the subject it shared with): nothing to carry over from
    // that subject's, which another thread may be writing.
    if (T->g_shared) {
        vt_record_own_g(ctx, lv, T, false);
        T->g_shared = 0;
    }
    if (lv->dg_sandwich) std::memcpy(T->dg_sandwich, lv->dg_sandwich, size_t(n) * qq * sizeof(double));
    if (lv->dg) std::memcpy(T->dg, lv->dg, size_t(n) * qq * sizeof(double));
    vt_copy_few(T->g_inv_factor, lv->g_inv_factor, qq);
    vt_copy_few(T->g_factor, lv->g_factor, qq);
    for (int j = 0; j < q; j++) T->joint->prior_mean[j] = *lv->expr_values[j];
    if (lv->g_from_parameters && lv->dist_kind == kVtDistNormal && !ctx->keeps_program_state) *formed = T;
    return true;
}

}  // namespace

int vt_re_subject_setup(ProcContext *ctx) {
    int L = ctx->n_random, result = 0;
    RandomLevel *top = outermost(ctx);
    // The set-up reads the means, G and G's first derivatives by the parameters, in the
    // mode the evaluation's order asks for rather than whatever the last run left: the
    // main thread's last run is not a worker's.
    const int32_t variant = ctx->exec_variant, mode = ctx->exec_mode;
    ctx->exec_variant = kProgramRunFirstDerivatives;
    ctx->exec_mode = ctx->deriv_order;
    // Every subject's G, its factors and its prior means, tree by tree and in each tree
    // level by level, as a worker sets up the trees of its share, each of them alone. Each
    // tree's first subject of a level runs in the pass's mode and the others for values
    // alone, so that one thread makes the runs the workers make (a run with derivatives
    // counts notes one for values does not). G and the means read from the parameters alone
    // are the same in every tree: the thread factors them once per level for its share.
    for (int l = 0; l < L; l++) ctx->levels[l]->setup_formed = nullptr;
    int left;
    for (SubjectRecord *S = vt_share_first(ctx, top->subjects, &left); S && result == 0; S = vt_share_next(ctx, S, &left)) {
        if (S->none_used) continue;
        for (int l = 0; l < L && result == 0; l++) {
            ctx->eb_level_index = ctx->current_level = l;
            const SubjectRecord **formed = &ctx->levels[l]->setup_formed;
            bool tree_first = true;
            for (int m = 0; m < S->joint->n_members && result == 0; m++) {
                SubjectRecord *T = S->joint->members[m];
                if (T->level_index != l) continue;
                if (!setup_subject(ctx, l, T, formed, tree_first)) result = 1;
                // A subject without a usable observation makes no run.
                if (!T->none_used && T->first_used >= 0) tree_first = false;
            }
        }
        // The tree's joint prior means and whether a member's G is singular, while its
        // members' lines are at hand: the search reads both. A member that shares its
        // level's means has them where the subject that formed them keeps them.
        uint8_t singular = 0;
        for (int m = 0, k = 0; m < S->joint->n_members && result == 0; m++) {
            const SubjectRecord *M = S->joint->members[m];
            const double *mean = M->g_shared ? ctx->levels[M->level_index]->setup_formed->joint->prior_mean : M->joint->prior_mean;
            vt_copy_few(S->joint->joint_prior_mean + k, mean, M->q);
            k += M->q;
            singular |= M->g_singular;
        }
        if (result == 0) S->joint->members_singular = singular;
    }
    ctx->exec_variant = variant, ctx->exec_mode = mode;
    return result;
}
