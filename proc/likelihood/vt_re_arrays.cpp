// The work arrays of the joint problem of each outermost subject when RANDOM levels are
// nested: the members of every outermost subject, the per-observation map of each effect
// into its subject's joint vector, and the per-subject matrices of the joint search.
#include <cstring>

#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr uint32_t kGroupBlock = 0x2002;

// The group's pool hands out zero-filled blocks: clearing them again would only touch
// their pages early.
template <class T>
T *take(ProcContext *ctx, size_t count) {
    size_t bytes = count > 0 ? count * sizeof(T) : sizeof(T);
    return static_cast<T *>(mod_alloc(ctx->work_pool, bytes, kGroupBlock));
}

template <class T>
void drop(ProcContext *ctx, T *&p) {
    if (p && ctx->work_pool) mod_free_any(ctx->work_pool, p);
    p = nullptr;
}

inline size_t packed(size_t m) { return m * (m + 1) / 2; }

RandomLevel *outermost(ProcContext *ctx) { return ctx->levels[ctx->n_random - 1]; }

// The per-subject arrays of the joint search, in the order of the record: vectors of its
// effects and the joint matrices in nested storage, whose size grows with the members and
// not with their square; false when memory runs out (what was taken stays for the release).
// The paths that keep dense matrices take theirs when they run.
bool subject_arrays(ProcContext *ctx, SubjectRecord *s) {
    SubjectJoint *J = s->joint;
    size_t m = size_t(J->n_joint), n = size_t(ctx->n_params), M = size_t(J->n_members);
    double Z = 0.0;
    for (size_t k = 0; k < M; k++) Z += double(vt_re_part_size(ctx, J->members[k]->level_index));
    // The carried third derivatives: where the log-likelihood is quadratic in the effects.
    const bool carry = vt_nested_gradient_for(ctx) && ctx->ll_quadratic;
    if (vt_re_size_check(4.0 * Z) != 0 || vt_re_size_check(double(n) * double(m)) != 0 ||
        (carry && vt_re_size_check(double(n) * Z) != 0))
        return false;
    const size_t z = size_t(Z);
    NlpProblem *jp = take<NlpProblem>(ctx, 1);
    if (!jp) return false;
    J->joint_problem = jp;
    jp->owner = ctx;
    jp->n = int(m);
    if (!(jp->x = take<double>(ctx, m)) || !(jp->gradient = take<double>(ctx, m))) return false;
    const bool alt = ctx->nested_alt_search != 0;
    return (J->member_of = take<int32_t>(ctx, m)) && (J->child_start = take<int32_t>(ctx, M + 1)) &&
           (J->children = take<int32_t>(ctx, M)) && (J->joint_hess = take<double>(ctx, z)) &&
           (J->cov_profile = take<double>(ctx, z)) && (J->chol_profile = take<double>(ctx, z)) && (J->sing_factor = take<double>(ctx, z)) &&
           (J->saved_grad = take<double>(ctx, m)) && (J->sweep_vec = take<double>(ctx, m + 1)) &&
           (J->sweep_diag = take<double>(ctx, m + 1)) && (J->work_vec = take<double>(ctx, m)) &&
           (J->cross_deriv = take<double>(ctx, n * m)) && (J->mode_deriv = take<double>(ctx, n * m)) &&
           (J->joint_prior_mean = take<double>(ctx, m)) && (!alt || (J->alt_vector = take<double>(ctx, m))) &&
           (!vt_nested_gradient_for(ctx) || (J->outer_sums = take<double>(ctx, 2 * n + m))) &&
           (!carry || (J->carry_third = take<double>(ctx, n * z)));
}

int build(ProcContext *ctx) {
    int N = ctx->n_obs_read, L = ctx->n_random;
    RandomLevel *top = outermost(ctx);
    int T = 0;
    for (int k = 0; k < L; k++) T += ctx->levels[k]->n_effects;
    ctx->joint_size = T;
    // Sizes of each outermost subject's joint problem.
    for (SubjectRecord *s = top->subjects; s; s = s->next) {
        s->joint->n_joint = top->n_effects;
        s->joint->n_members = 1;
        for (int i = 0; i < s->n_obs; i++)
            for (int k = 0; k < L - 1; k++)
                if (ctx->levels[k]->last_used_in_subject[s->obs[i] - 1]) {
                    s->joint->n_joint += ctx->levels[k]->n_effects;
                    s->joint->n_members++;
                }
    }
    if (vt_re_size_check(double(packed(size_t(T)))) != 0 || vt_re_size_check(double(N) * T) != 0)
        return kStatusNoMemory;
    if (!(ctx->nested_obs_mark = take<uint8_t>(ctx, size_t(N))) ||
        !(ctx->joint_maps = take<int32_t>(ctx, size_t(N) * T)) || !(ctx->joint_map = take<int32_t>(ctx, size_t(T))) ||
        !(ctx->joint_factor = take<double>(ctx, packed(size_t(T)))) ||
        !(ctx->joint_z = take<double>(ctx, size_t(T))) || !(ctx->joint_product = take<double>(ctx, size_t(T))))
        return kStatusNoMemory;

    for (SubjectRecord *s = top->subjects; s; s = s->next) {
        bool any = false;
        for (int i = 0; i < s->n_obs && !any; i++) any = !ctx->obs_excluded[s->obs[i] - 1];
        if (!any) {
            s->none_used = 1;
            continue;
        }
        s->none_used = 0;
        s->joint->singular_mode = 0;
        if (vt_re_size_check(s->joint->n_members) != 0) return kStatusNoMemory;
        if (!(s->joint->members = take<SubjectRecord *>(ctx, size_t(s->joint->n_members)))) return kStatusNoMemory;
        int n_members = 0;
        s->joint->members[n_members++] = s;
        for (int i = 0; i < s->n_obs; i++) {
            int o = s->obs[i] - 1;
            if (ctx->obs_excluded[o]) continue;
            for (int e = 0; e < top->n_effects; e++) ctx->joint_maps[size_t(o) * T + e] = e;
        }
        int r = top->n_effects, c = top->n_effects;
        for (int k = L - 2; k >= 0; k--) {
            RandomLevel *lv = ctx->levels[k];
            int qk = lv->n_effects;
            for (int i = 0; i < s->n_obs; i++) {
                int o = s->obs[i] - 1;
                if (ctx->obs_excluded[o] || ctx->nested_obs_mark[o]) continue;
                SubjectRecord *inner = lv->obs_subject[o];
                if (n_members < s->joint->n_members) s->joint->members[n_members++] = inner;
                r += qk;
                for (int j = 0; j < inner->n_obs; j++) {
                    int p = inner->obs[j] - 1;
                    ctx->nested_obs_mark[p] = 1;
                    if (ctx->n_predict > 0 && lv->obs_aux) lv->obs_aux[p] = r - qk;
                    for (int e = 0; e < qk; e++) ctx->joint_maps[size_t(p) * T + c + e] = r - qk + e;
                }
            }
            vt_re_clear_marks(ctx, lv, s, ctx->nested_obs_mark);
            c += qk;
        }
    }
    if (!(ctx->nested_obs_mark2 = take<uint8_t>(ctx, size_t(N))) ||
        !(ctx->nested_small_work = take<uint8_t>(ctx, 40)))
        return kStatusNoMemory;
    for (int k = 0; k < L; k++) {
        RandomLevel *lv = ctx->levels[k];
        if (!(lv->joint_grad_work = take<double>(ctx, size_t(lv->n_effects))) ||
            !(lv->nested_mixed = take<double>(ctx, size_t(lv->n_effects) * ctx->n_params)))
            return kStatusNoMemory;
        // The numeric subject-value buffers live in the record itself; character ones
        // come from the run's memory once and are kept.
        if (lv->subject_type == kVarCharacter) {
            size_t len = size_t(lv->max_value_len > 0 ? lv->max_value_len : 1);
            if (!lv->value_text_a) lv->value_text_a = static_cast<char *>(mod_alloc(mod_root->memory, len, kMemRecord));
            if (!lv->value_text_b) lv->value_text_b = static_cast<char *>(mod_alloc(mod_root->memory, len, kMemRecord));
            if (!lv->value_text_a || !lv->value_text_b) return kStatusNoMemory;
        }
    }
    for (SubjectRecord *s = top->subjects; s; s = s->next) {
        if (s->none_used) continue;
        if (!subject_arrays(ctx, s) || !(s->joint->member_places = take<int32_t>(ctx, size_t(s->joint->n_members) * (2 + T))))
            return kStatusNoMemory;
        vt_re_member_places(ctx, s);
    }
    // Each observation's parts, looked up once: the passes read them for every run, and the
    // walk from the observation through its subjects' records to them costs a run a few
    // cache misses.
    if (vt_re_size_check(double(N) * L) != 0 || !(ctx->obs_part_bases = take<int64_t>(ctx, size_t(N) * L)))
        return kStatusNoMemory;
    for (SubjectRecord *s = top->subjects; s; s = s->next) {
        if (s->none_used) continue;
        for (int i = 0; i < s->n_obs; i++) {
            const int o = s->obs[i] - 1;
            if (ctx->obs_excluded[o]) continue;
            for (int l = 0; l < L; l++)
                ctx->obs_part_bases[size_t(o) * L + l] = ctx->levels[l]->obs_subject[o]->joint->profile_base;
        }
    }
    // The lanes of the joint Hessian, where the requests give them and each subject's
    // ancestors fit the factor's row list.
    int lanes = 0;
    ctx->n_joint_lanes = 0;
    if (T <= 64 && vt_re_joint_lanes(ctx, nullptr, &lanes) && lanes > 0) {
        if (!(ctx->joint_lanes = take<int32_t>(ctx, 3 * size_t(lanes)))) return kStatusNoMemory;
        vt_re_joint_lanes(ctx, ctx->joint_lanes, &lanes);
        ctx->n_joint_lanes = lanes;
    }
    // The outer gradient's entries, with the joint Hessian's lanes.
    int mixed = 0, third = 0;
    ctx->n_outer_mixed = ctx->n_outer_third = 0;
    if (ctx->joint_lanes && vt_nested_gradient_for(ctx) && vt_re_outer_lanes(ctx, nullptr, &mixed, &third)) {
        if (!(ctx->outer_lanes = take<int32_t>(ctx, 3 * size_t(mixed) + 4 * size_t(third)))) return kStatusNoMemory;
        vt_re_outer_lanes(ctx, ctx->outer_lanes, &mixed, &third);
        ctx->n_outer_mixed = mixed, ctx->n_outer_third = third;
    }
    const size_t places = size_t(ctx->n_joint_lanes) + size_t(ctx->n_outer_third);
    if (places > 0) {
        if (!(ctx->lane_within = take<int64_t>(ctx, places)) || !(ctx->lane_level = take<int8_t>(ctx, places)))
            return kStatusNoMemory;
        int level = 0;
        for (int k = 0; k < ctx->n_joint_lanes; k++) {
            const int32_t *e = ctx->joint_lanes + 3 * k;
            ctx->lane_within[k] = vt_re_column_within(ctx, e[1], e[2], &level);
            ctx->lane_level[k] = int8_t(level);
        }
        const int32_t *by3 = ctx->outer_lanes ? ctx->outer_lanes + 3 * ctx->n_outer_mixed : nullptr;
        for (int k = 0, j = ctx->n_joint_lanes; k < ctx->n_outer_third; k++, j++) {
            ctx->lane_within[j] = vt_re_column_within(ctx, by3[4 * k + 1], by3[4 * k + 2], &level);
            ctx->lane_level[j] = int8_t(level);
        }
    }
    return 0;
}

void release(ProcContext *ctx) {
    drop(ctx, ctx->nested_obs_mark);
    drop(ctx, ctx->joint_maps);
    drop(ctx, ctx->joint_lanes);
    ctx->n_joint_lanes = 0;
    drop(ctx, ctx->outer_lanes);
    ctx->n_outer_mixed = ctx->n_outer_third = 0;
    drop(ctx, ctx->lane_within);
    drop(ctx, ctx->lane_level);
    drop(ctx, ctx->joint_map);
    drop(ctx, ctx->joint_factor);
    drop(ctx, ctx->joint_z);
    drop(ctx, ctx->joint_product);
    drop(ctx, ctx->nested_obs_mark2);
    void *small = ctx->nested_small_work;
    drop(ctx, small);
    ctx->nested_small_work = nullptr;
    if (!ctx->levels || ctx->n_random < 1) return;
    for (int k = 0; k < ctx->n_random; k++) {
        RandomLevel *lv = ctx->levels[k];
        drop(ctx, lv->joint_grad_work);
        drop(ctx, lv->nested_mixed);
    }
    for (SubjectRecord *s = outermost(ctx)->subjects; s; s = s->next) {
        SubjectJoint *J = s->joint;
        // The dense paths' blocks of the task's memory, where one ended without its own end.
        vt_re_dense_give(&J->dense_block);
        vt_re_dense_give(&J->grid_block);
        vt_re_dense_cov_drop(s);
        if (NlpProblem *jp = J->joint_problem) {
            drop(ctx, jp->x);
            drop(ctx, jp->gradient);
            drop(ctx, J->joint_problem);
        }
        double **arrays[] = {&J->joint_hess, &J->cov_profile, &J->chol_profile, &J->sing_factor, &J->saved_grad, &J->sweep_vec,
                             &J->sweep_diag, &J->work_vec, &J->cross_deriv, &J->mode_deriv, &J->joint_prior_mean,
                             &J->alt_vector, &J->outer_sums, &J->carry_third};
        for (double **p : arrays) drop(ctx, *p);
        drop(ctx, J->member_of);
        drop(ctx, J->child_start);
        drop(ctx, J->children);
        drop(ctx, J->members);
        drop(ctx, J->member_places);
    }
}

}  // namespace

int vt_re_size_check(double count) {
    if (count > 2147483647.0) {
        host_message(kVtMsgs, kVtMsgReArraysTooMany);
        return kStatusNoMemory;
    }
    if (8.0 * count > 2147483647.0) {
        host_message(kVtMsgs, kVtMsgReArraysTooLarge);
        return kStatusNoMemory;
    }
    return 0;
}

void vt_re_clear_marks(const ProcContext *ctx, const RandomLevel *lv, const SubjectRecord *S, uint8_t *marks) {
    for (int i = 0; i < S->n_obs; i++) {
        const int o = S->obs[i] - 1;
        if (ctx->obs_excluded[o]) continue;
        // A subject's marks are set together: a clear first mark is a subject done.
        const SubjectRecord *inner = lv->obs_subject[o];
        if (inner->n_obs < 1 || !marks[inner->obs[0] - 1]) continue;
        for (int j = 0; j < inner->n_obs; j++) marks[inner->obs[j] - 1] = 0;
    }
}

bool vt_re_arrays_wanted(const ProcContext *ctx) {
    return ctx->n_random >= 2 && ctx->method == kVtMethodGauss &&
           (ctx->adaptive || ctx->n_predict != 0 || ctx->re_out[0]);
}

int vt_re_arrays_release(ProcContext *ctx) {
    if (ctx->re_rebuild) return build(ctx);
    release(ctx);
    return 0;
}

void vt_re_arrays_release_step(ProcContext *ctx) {
    if (!vt_re_arrays_wanted(ctx) || !ctx->work_pool) return;
    ctx->re_rebuild = 0;
    vt_re_arrays_release(ctx);
}
