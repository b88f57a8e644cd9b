// The MCMC sampler's densities: the first level's subjects in order, the log density of one
// subject (its data given the parameters and its effects, and the effects' normal density),
// their sum, and the marginal log-likelihood at the parameters.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/mcmc/vt_mcmc_internal.h"

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

// What the observation visitor sums over one subject.
struct Density {
    double d;
    bool g_built;
};

// Makes subject s the level's current subject for the walk over its observations.
void set_subject(VtMcmcChain &c, int s) {
    ProcContext *ctx = c.ctx;
    RandomLevel *lv = c.lv;
    if (ctx->read_mode == kVtReadCache) {
        lv->cur_subject = c.subjects[s];
    } else {
        lv->subject_first_obs = c.first_obs[s];
        std::memcpy(lv->subject_position, c.notes + size_t(s) * ctx->position_note_size, size_t(ctx->position_note_size));
    }
}

// Observation visitor of the subject walk: the log-likelihood terms, with G built at the
// first usable observation.
void add_observation(ProcContext *ctx, RandomLevel *lv, bool ran, void *arg) {
    auto *a = static_cast<Density *>(arg);
    if (a->d <= kVtMcmcFail) return;
    if (!ran) {
        a->d = kVtMcmcFail;
        return;
    }
    if (!a->g_built && lv->dist_kind == kVtDistNormal) {
        a->g_built = true;
        ctx->current_level = 0;
        if (vt_g_matrix(ctx) != 0 || lv->g_failed || lv->g_indefinite) {
            if (ctx->itdetails) {
                int iter = ctx->optrec ? ctx->optrec->iteration_count : 0;
                int obs = ctx->read_mode == kVtReadCache && lv->cur_subject ? lv->cur_subject->first_used
                                                                            : lv->subject_first_obs;
                host_message(kVtMsgs, kVtMsgGNotFinite, obs + 1, iter);
            }
            a->d = kVtMcmcFail;
            return;
        }
    }
    ctx->gather_bits = kVtGatherValue;
    if (vt_gather_derivatives(ctx) != 0 || ctx->obs_ll <= kVtMcmcFail) {
        a->d = kVtMcmcFail;
        return;
    }
    a->d += ctx->obs_ll;
}

}  // namespace

// The subjects in order: from the subject structure, or by one read of the BY group
// that keeps each subject's first position.
void vt_mcmc_collect_subjects(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    RandomLevel *lv = c.lv;
    if (ctx->read_mode == kVtReadCache) {
        int ns = 0;
        for (SubjectRecord *s = lv->subjects; s; s = s->next) ns++;
        c.ns = ns;
        c.subjects = vt_mcmc_take<SubjectRecord *>(ctx, size_t(ns));
        c.usable = vt_mcmc_take<uint8_t>(ctx, size_t(ns));
        int k = 0;
        for (SubjectRecord *s = lv->subjects; s; s = s->next, k++) {
            c.subjects[k] = s;
            c.usable[k] = !s->none_used && s->n_obs > 0;
        }
        return;
    }
    const int N = ctx->n_obs_read, note = ctx->position_note_size;
    c.first_obs = vt_mcmc_take<int32_t>(ctx, size_t(N));
    c.usable = vt_mcmc_take<uint8_t>(ctx, size_t(N));
    c.notes = vt_mcmc_take<char>(ctx, size_t(N) * size_t(note > 0 ? note : 1));
    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    int ns = 0;
    for (int o = 0; o < N && vt_read_next_obs(ctx, 0); o++) {
        if (o == 0 || lv->subject_end[o - 1]) {
            c.first_obs[ns] = o;
            const void *cur = ctx->input_cursor->current_note;
            if (cur && note > 0) std::memcpy(c.notes + size_t(ns) * note, cur, size_t(note));
            ns++;
        }
        if (!ctx->obs_excluded[o]) c.usable[ns - 1] = 1;
    }
    c.ns = ns;
    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
}

// The effects the fit left for subject s: its stored mode.
const double *vt_mcmc_fit_mode(VtMcmcChain &c, int s, int *used_index) {
    ProcContext *ctx = c.ctx;
    if (ctx->read_mode == kVtReadCache) return c.subjects[s]->eb_mode;
    if (!c.usable[s] || !ctx->subject_modes || *used_index >= c.lv->n_subjects_used) return nullptr;
    return ctx->subject_modes + size_t(c.q) * size_t((*used_index)++);
}

double vt_mcmc_subject_logpost(ProcContext *ctx) {
    RandomLevel *lv = ctx->levels[0];
    const int q = lv->n_effects;
    ctx->eb_level_index = 0;
    Density a{0.0, false};
    vt_eb_subject_walk(ctx, lv, add_observation, &a);
    if (a.d <= kVtMcmcFail) return kVtMcmcFail;
    if (lv->dist_kind == kVtDistNormal && q > 0 && a.g_built && !lv->g_singular) {
        // The effects' normal density about the level's means: r = L^-1 (u - mu).
        const double *Li = lv->g_inv_factor;
        double rr = 0.0;
        for (int i = 0; i < q; i++) {
            double t = 0.0;
            for (int j = 0; j <= i; j++) t += Li[num_packed_sym_index(i, j)] * (lv->effects[j] - *lv->expr_values[j]);
            rr += t * t;
        }
        a.d -= 0.5 * (q * kLog2Pi + lv->logdet_g + rr);
    }
    if (ctx->replicate && ctx->replicate_value) a.d *= *ctx->replicate_value;
    return a.d > kVtMcmcFail ? a.d : kVtMcmcFail;
}

// Log density of subject s at the effects u. A program that carries values from one
// observation to the next starts the subject from the state it starts with in a pass.
double vt_mcmc_subject_term(VtMcmcChain &c, int s, const double *u) {
    set_subject(c, s);
    if (c.start_states) {
        vt_state_load_from(c.ctx, c.start_states + size_t(s) * vt_state_size(c.ctx));
        vt_state_hold(c.ctx);
    }
    std::memcpy(c.lv->effects, u, size_t(c.q) * sizeof(double));
    return vt_mcmc_subject_logpost(c.ctx);
}

namespace {

// Subject s's walk at its current effects for the program's state alone, from the state as
// it stands: it leaves the next subject's start state.
void state_walk(VtMcmcChain &c, int s) {
    set_subject(c, s);
    vt_state_hold(c.ctx);
    std::memcpy(c.lv->effects, c.ctx->eb_modes + size_t(s) * c.q, size_t(c.q) * sizeof(double));
    vt_eb_subject_walk_with(c.ctx, c.lv, [](bool) {});
}

void rewind_group(ProcContext *ctx) {
    if (ctx->read_mode == kVtReadCache) return;
    host_ds_rewind(ctx->input_ds, kDsRewindGroup);
    host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
}

}  // namespace

void vt_mcmc_start_states(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    if (!ctx->keeps_program_state || !ctx->held_state) return;
    const size_t size = vt_state_size(ctx);
    if (!c.start_states) c.start_states = vt_mcmc_take<uint8_t>(ctx, size_t(c.ns) * (size ? size : 1));
    host_program_begin_pass(1, 0, 0, ctx->compile_area);
    ctx->eb_level_index = 0;
    for (int s = 0; s < c.ns; s++) {
        vt_state_save_to(ctx, c.start_states + size_t(s) * size);
        state_walk(c, s);
    }
    rewind_group(ctx);
}

// The joint log density over all subjects at the current effects. The subjects' start
// states follow the effects before them: the walk that gives a subject's term leaves the
// next subject's start state, and a subject without a term is walked for its state alone.
double vt_mcmc_total_logpost(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    uint8_t *const states = c.start_states;
    const size_t size = states ? vt_state_size(ctx) : 0;
    if (states) host_program_begin_pass(1, 0, 0, ctx->compile_area);
    ctx->eb_level_index = 0;
    double total = 0.0;
    bool failed = false;
    for (int s = 0; s < c.ns; s++) {
        const bool term = c.usable[s] && !failed;
        if (!states && failed) break;
        if (!states && !term) continue;
        if (states) vt_state_save_to(ctx, states + size_t(s) * size);
        if (!term) {
            state_walk(c, s);
            continue;
        }
        double t = vt_mcmc_subject_term(c, s, ctx->eb_modes + size_t(s) * c.q);
        ctx->subject_logpost[s] = t;
        c.known[s] = 1;
        if (t <= kVtMcmcFail) {
            total = kVtMcmcFail;
            failed = true;
            continue;
        }
        total += t;
    }
    rewind_group(ctx);
    ctx->objective_value = total;
    return total;
}

// The marginal log-likelihood at x. Each evaluation starts its mode searches from the
// modes of the fit, so that its value depends on x alone and not on the chain's history.
double vt_mcmc_marginal_logpost(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    if (c.fit_modes) {
        if (ctx->read_mode == kVtReadCache) {
            for (int s = 0; s < c.ns; s++)
                std::memcpy(c.subjects[s]->eb_mode, c.fit_modes + size_t(s) * c.q, size_t(c.q) * sizeof(double));
        } else {
            std::memcpy(ctx->subject_modes, c.fit_modes, c.n_fit_modes * sizeof(double));
        }
    }
    ctx->deriv_order = 0;
    vt_objective(ctx);
    double f = ctx->objective_value;
    return std::isfinite(f) && f < 1e20 ? -f : kVtMcmcFail;
}

double vt_mcmc_evaluate(VtMcmcChain &c) {
    return c.o.nointegrate ? vt_mcmc_total_logpost(c) : vt_mcmc_marginal_logpost(c);
}
