// The MCMC sampler of one BY group: the statement's options, the set-up of the chain, and
// the random-walk Metropolis steps over the parameters and the first level's effects with
// the adaptation of their proposals (densities, proposals and output have files of their own).
#include "proc/mcmc/vt_mcmc.h"

#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/parallel/vt_parallel.h"
#include "proc/mcmc/vt_mcmc_internal.h"

namespace {

int option_int(const ParsedStatement *node, int slot, int dflt) {
    double v = vt_slot_number(node, slot, dflt);
    if (!(v == v)) return dflt;
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483647.0) return -2147483647;
    return static_cast<int>(v);
}

VtMcmcOptions read_options(const ParsedStatement *node) {
    VtMcmcOptions o;
    o.out = vt_slot_data_set(node, kVtMcmcSlotOut);
    o.nsamp = option_int(node, kVtMcmcSlotNsamp, 1000);
    o.nburn = option_int(node, kVtMcmcSlotNburn, 0);
    o.lognote = option_int(node, kVtMcmcSlotLognote, 0);
    o.adjscale = option_int(node, kVtMcmcSlotAdjscale, 0);
    o.adjincr = option_int(node, kVtMcmcSlotAdjincr, 0);
    o.maxbviol = option_int(node, kVtMcmcSlotMaxbviol, 10000);
    o.covdata = vt_slot_data_set(node, kVtMcmcSlotCovdata);
    o.nointegrate = vt_stmt_flag(node, kVtMcmcFlagNointegrate);
    o.single = vt_stmt_flag(node, kVtMcmcFlagSingle);
    return o;
}

// Metropolis decision for new and old log densities; draws a uniform only when needed.
bool accept(ProcContext *ctx, double p_new, double p_old) {
    if (p_new <= kVtMcmcFail) return false;
    double d = p_new - p_old;
    if (d >= 0.0) return true;
    return std::log(num_uniform(&ctx->seed)) <= d;
}

// The proposal covariance c b^2 (S/N - (m/N)(m/N)') of the window, factored as at set-up.
// A window without an accepted move has all its states equal: their covariance is zero
// up to rounding and would leave the chain (nearly) frozen for good. Such a window, and
// one whose states span fewer dimensions than the parameters, keeps the factor it had,
// scaled by sqrt(c).
void adapt_block(VtMcmcChain &c, double rate) {
    const int n = c.n, nn = n * (n + 1) / 2;
    // The window's moments over the states actually summed (the first window of a run with
    // burn-in holds one state fewer than ADJINCR).
    const double N = c.n_window > 0 ? c.n_window : 1;
    const double factor = vt_mcmc_rate_factor(rate);
    double *work = c.x_old + n;  // n(n+1)/2 doubles behind x_old
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            work[num_packed_sym_index(i, j)] =
                factor * c.b * c.b * (c.S[num_packed_sym_index(i, j)] / N - (c.m[i] / N) * (c.m[j] / N));
    vt_mcmc_factor_rows(c.ctx, work, c.diag, n);
    bool full = rate > 0.0;
    for (int i = 0; i < n; i++) full = full && work[num_packed_sym_index(i, i)] > 0.0;
    if (full) {
        std::memcpy(c.L, work, size_t(nn) * sizeof(double));
    } else {
        double r = std::sqrt(factor);
        for (int k = 0; k < nn; k++) c.L[k] *= r;
    }
    std::memset(c.S, 0, size_t(nn) * sizeof(double));
    std::memset(c.m, 0, size_t(n) * sizeof(double));
    c.n_window = 0;
}

void adapt(VtMcmcChain &c) {
    const int N = c.o.adjincr;
    // A window is at most N iterations, each accepting a block move at most once: the
    // rate is a proportion.
    VT_ASSERT(c.o.single || (c.acc_block - c.mark_block >= 0 && c.acc_block - c.mark_block <= N));
    if (c.n > 0 && !c.o.single) {
        adapt_block(c, double(c.acc_block - c.mark_block) / N);
        c.mark_block = c.acc_block;
    }
    if (c.n > 0 && c.o.single) {
        for (int i = 0; i < c.n; i++) {
            c.scale[i] *= vt_mcmc_rate_factor(double(c.acc_par[i] - c.mark_par[i]) / N);
            c.mark_par[i] = c.acc_par[i];
        }
    }
    if (c.lv) {
        for (int s = 0; s < c.ns; s++) {
            double f = vt_mcmc_rate_factor(double(c.acc_re[s] - c.mark_re[s]) / N);
            double *F = c.re_factor + size_t(s) * c.qq;
            for (int k = 0; k < c.qq; k++) F[k] *= f;
            c.mark_re[s] = c.acc_re[s];
        }
    }
}

void restart_counts(VtMcmcChain &c) {
    c.mark_block -= c.acc_block;
    c.acc_block = 0;
    if (c.acc_par)
        for (int i = 0; i < c.n; i++) {
            c.mark_par[i] -= c.acc_par[i];
            c.acc_par[i] = 0;
        }
    if (c.acc_re)
        for (int s = 0; s < c.ns; s++) {
            c.mark_re[s] -= c.acc_re[s];
            c.acc_re[s] = 0;
        }
    c.bviol = 0;
}

// A proposal outside the bounds: counted; false when the sampler must stop.
bool boundary_violation(VtMcmcChain &c) {
    c.bviol++;
    if (c.bviol - 1 > c.o.maxbviol) {
        host_message(kVtMsgs, kVtMsgMcmcBoundsStop, c.o.maxbviol + 1, c.o.maxbviol + 1 == 1 ? "" : "s");
        mod_raise_severity(&c.ctx->severity, kStatusWarning);
        return false;
    }
    return true;
}

// Evaluates the proposal in ctx->x against the old state in x_old; sets it back when
// rejected. Returns whether it was accepted.
bool try_parameters(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    if (c.o.nointegrate) std::memcpy(c.logpost_saved, ctx->subject_logpost, size_t(c.ns) * sizeof(double));
    double p_new = vt_mcmc_evaluate(c);
    if (accept(ctx, p_new, c.logpost)) {
        c.logpost = p_new;
        return true;
    }
    std::memcpy(ctx->x, c.x_old, size_t(c.n) * sizeof(double));
    if (c.o.nointegrate) {
        std::memcpy(ctx->subject_logpost, c.logpost_saved, size_t(c.ns) * sizeof(double));
        // The evaluation made the subjects' start states at the rejected parameters.
        if (c.start_states) vt_mcmc_start_states(c);
    }
    return false;
}

// The parameter step; 0 moved or stayed, 1 accepted something, -1 stop.
int parameter_step(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    const int n = c.n;
    bool any = false;
    if (!c.o.single) {
        for (int i = 0; i < n; i++) c.z[i] = num_normal_deviate(&ctx->seed);
        num_packed_tri_times_dense(c.L, c.z, c.prop, n, 1);
        std::memcpy(c.x_old, ctx->x, size_t(n) * sizeof(double));
        num_add_to(ctx->x, ctx->x, c.prop, n);
        if (vt_mcmc_outside_bounds(ctx, ctx->x, 0, n)) {
            std::memcpy(ctx->x, c.x_old, size_t(n) * sizeof(double));
            return boundary_violation(c) ? 0 : -1;
        }
        if (try_parameters(c)) {
            c.acc_block++;
            any = true;
        }
        return any ? 1 : 0;
    }
    for (int i = 0; i < n; i++) {
        double z = num_normal_deviate(&ctx->seed);
        std::memcpy(c.x_old, ctx->x, size_t(n) * sizeof(double));
        ctx->x[i] += c.scale[i] * z;
        if (vt_mcmc_outside_bounds(ctx, ctx->x, i, 1)) {
            ctx->x[i] = c.x_old[i];
            if (!boundary_violation(c)) return -1;
            continue;
        }
        if (try_parameters(c)) {
            c.acc_par[i]++;
            any = true;
        }
    }
    return any ? 1 : 0;
}

void effects_step(VtMcmcChain &c, bool params_changed) {
    ProcContext *ctx = c.ctx;
    const int q = c.q;
    for (int s = 0; s < c.ns; s++) {
        if (!c.usable[s]) continue;
        double *u = ctx->eb_modes + size_t(s) * q;
        if (!c.o.nointegrate && (params_changed || !c.known[s])) {
            ctx->subject_logpost[s] = vt_mcmc_subject_term(c, s, u);
            c.known[s] = 1;
        }
        const double p_old = ctx->subject_logpost[s];
        for (int k = 0; k < q; k++) c.re_z[k] = num_normal_deviate(&ctx->seed);
        num_packed_tri_times_dense(c.re_factor + size_t(s) * c.qq, c.re_z, c.re_prop, q, 1);
        num_add_to(c.re_prop, c.re_prop, u, q);
        double p_new = vt_mcmc_subject_term(c, s, c.re_prop);
        if (accept(ctx, p_new, p_old)) {
            std::memcpy(u, c.re_prop, size_t(q) * sizeof(double));
            ctx->subject_logpost[s] = p_new;
            if (c.o.nointegrate) c.logpost += p_new - p_old;
            c.acc_re[s]++;
        }
    }
    if (ctx->read_mode != kVtReadCache) {
        host_ds_rewind(ctx->input_ds, kDsRewindGroup);
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    }
}

void setup_effects(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    vt_mcmc_collect_subjects(c);
    const int ns = c.ns, q = c.q, qq = c.qq;
    ctx->eb_modes = vt_mcmc_take<double>(ctx, size_t(ns) * q);
    ctx->subject_logpost = vt_mcmc_take<double>(ctx, size_t(ns));
    c.logpost_saved = vt_mcmc_take<double>(ctx, size_t(ns));
    c.known = vt_mcmc_take<uint8_t>(ctx, size_t(ns));
    c.re_factor = vt_mcmc_take<double>(ctx, size_t(ns) * qq);
    c.re_prop = vt_mcmc_take<double>(ctx, size_t(2 * q));
    c.re_z = c.re_prop + q;
    c.acc_re = vt_mcmc_take<int>(ctx, size_t(2 * ns));
    c.mark_re = c.acc_re + ns;
    int used = 0;
    for (int s = 0; s < ns; s++) {
        ctx->subject_logpost[s] = kVtMcmcFail;
        const double *mode = vt_mcmc_fit_mode(c, s, &used);
        if (mode) std::memcpy(ctx->eb_modes + size_t(s) * q, mode, size_t(q) * sizeof(double));
    }
    vt_mcmc_start_states(c);
    // The objective's own modes, put back before each of its evaluations.
    if (ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp) {
        if (ctx->read_mode == kVtReadCache) {
            c.n_fit_modes = size_t(ns) * q;
            c.fit_modes = vt_mcmc_take<double>(ctx, c.n_fit_modes);
            for (int s = 0; s < ns; s++)
                std::memcpy(c.fit_modes + size_t(s) * q, c.subjects[s]->eb_mode, size_t(q) * sizeof(double));
        } else if (ctx->subject_modes) {
            c.n_fit_modes = size_t(c.lv->n_mode_values);
            c.fit_modes = vt_mcmc_take<double>(ctx, c.n_fit_modes);
            std::memcpy(c.fit_modes, ctx->subject_modes, c.n_fit_modes * sizeof(double));
        }
    }
    // Each subject's proposal: (2.4/sqrt(q)) QSCALEFAC times the subject's quadrature scale
    // factor: with adaptive scaling the factor of the inverse inner Hessian at the mode, which
    // the empirical Bayes step finds again here (the objective keeps it for one subject at a
    // time); otherwise, and where that step fails, the factor of G.
    const double f = 2.4 / std::sqrt(double(q)) * ctx->qscalefac;
    const bool from_mode =
        (ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp) && ctx->adaptive && ctx->adaptive_scale;
    RandomLevel *lv = c.lv;
    int used_index = 0;
    for (int s = 0; s < ns; s++) {
        if (!c.usable[s]) continue;
        ctx->subject_logpost[s] = vt_mcmc_subject_term(c, s, ctx->eb_modes + size_t(s) * q);
        c.known[s] = 1;
        const double *F = lv->g_factor;
        if (from_mode && ctx->subject_logpost[s] > kVtMcmcFail && !lv->g_singular) {
            lv->subject_count = used_index;
            std::memcpy(lv->g_inverse, lv->g_inv_factor, size_t(qq) * sizeof(double));
            num_packed_tri_gram(lv->g_inverse, q);
            if (vt_eb_step(ctx) == 0) F = lv->scale_factor;
        }
        num_scale_to(c.re_factor + size_t(s) * qq, F, qq, f);
        used_index++;
    }
    lv->subject_count = 0;
    if (ctx->read_mode != kVtReadCache) {
        host_ds_rewind(ctx->input_ds, kDsRewindGroup);
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    }
}

}  // namespace

double vt_mcmc_rate_factor(double a) { return a > 0.25 ? std::sqrt(12.0 * a - 2.0) : std::sqrt(3.6 * a + 0.1); }

int vt_mcmc(ProcContext *ctx) {
    ParsedStatement *node = nullptr;
    if (vt_statements("MCMC", &node) < 1 || !node) return 1;
    VtMcmcChain c{};
    c.ctx = ctx;
    c.o = read_options(node);
    c.n = ctx->n_params;
    RandomLevel *first = ctx->n_random > 0 ? ctx->levels[0] : nullptr;
    if (first && first->n_effects > 0 && first->dist_kind == kVtDistNormal) {
        c.lv = first;
        c.q = first->n_effects;
        c.qq = c.q * (c.q + 1) / 2;
    }
    if (c.n == 0) {
        if (!c.lv) return 1;
        c.o.nointegrate = true;
    }
    if (!c.lv) c.o.nointegrate = false;
    if (c.o.nsamp < 0) c.o.nsamp = 0;
    if (c.o.nburn < 0) c.o.nburn = 0;

    ctx->deriv_order = 0;
    const int n = c.n, nn = n * (n + 1) / 2;
    c.L = vt_mcmc_take<double>(ctx, size_t(nn));
    c.diag = vt_mcmc_take<double>(ctx, size_t(n));
    c.prop = vt_mcmc_take<double>(ctx, size_t(n));
    c.z = vt_mcmc_take<double>(ctx, size_t(n));
    c.x_old = vt_mcmc_take<double>(ctx, size_t(n) + nn);
    const bool block = n > 0 && !c.o.single;
    const bool adapting = c.o.adjscale > 0 && c.o.adjincr > 0;
    if (block && adapting) {
        c.m = vt_mcmc_take<double>(ctx, size_t(n));
        c.S = vt_mcmc_take<double>(ctx, size_t(nn));
    }
    if (c.o.single) {
        c.scale = vt_mcmc_take<double>(ctx, size_t(n));
        c.acc_par = vt_mcmc_take<int>(ctx, size_t(2 * n));
        c.mark_par = c.acc_par + n;
    }

    if (n > 0) {
        if (c.o.covdata) vt_mcmc_read_covdata(c);
        else vt_mcmc_fit_covariance(c);
        vt_mcmc_move_inside_bounds(c);
    }
    if (c.lv) setup_effects(c);
    if (c.o.out && !ctx->mcmc_record) vt_mcmc_lay_out(c);

    const int seed_at_start = ctx->seed;
    vt_mcmc_specifications_table(c, seed_at_start);

    if (c.o.covdata) c.b = ctx->qscalefac;
    else if (c.o.single) c.b = ctx->qscalefac * 2.4;
    else if (n > 0) c.b = ctx->qscalefac * 2.4 / std::sqrt(double(n));
    if (n > 0) {
        vt_mcmc_factor_rows(ctx, c.L, c.diag, n);
        num_scale_to(c.L, c.L, nn, c.b);
        if (c.o.single)
            for (int i = 0; i < n; i++) c.scale[i] = c.L[num_packed_sym_index(i, i)];
    }

    // One evaluation of the marginal likelihood per parameter step, tens of thousands of
    // them: the workers' round trip can cost more than a small model's evaluation. The
    // pool times both ways and keeps the faster, which gives the same bits.
    vt_threads_series(ctx, true);
    c.logpost = c.o.nointegrate ? vt_mcmc_total_logpost(c) : vt_mcmc_marginal_logpost(c);

    int t = 0, adapt_counter = 1, note_counter = 1;
    const int last = c.o.nsamp + c.o.nburn - 1;
    if (c.o.nburn == 0) {
        ctx->mcmc_sample_no = 1;
        if (c.o.nsamp > 0 && !vt_mcmc_write_state(c)) {
            vt_threads_series(ctx, false);
            return 1;
        }
        c.acc_block = 1;
        if (c.acc_par)
            for (int i = 0; i < n; i++) c.acc_par[i] = 1;
        if (c.acc_re)
            for (int s = 0; s < c.ns; s++) c.acc_re[s] = 1;
        if (c.m) {
            std::memcpy(c.m, ctx->x, size_t(n) * sizeof(double));
            num_packed_rank1(ctx->x, n, c.S);
            c.n_window = 1;
        }
        adapt_counter = note_counter = 2;
        t = 1;
    } else {
        ctx->mcmc_sample_no = 0;
    }

    int result = 0;
    for (; t <= last; t++) {
        // A long chain ends at a signal with the samples it drew, which OUT= keeps.
        if (host_interrupted()) {
            const int drawn = static_cast<int>(ctx->mcmc_sample_no);
            host_message(kVtMsgs, kVtMsgInterruptedMcmc, t + 1, drawn, drawn == 1 ? "" : "s", drawn == 1 ? "is" : "are");
            result = 1;
            break;
        }
        if (c.o.lognote > 0) {
            if (note_counter >= c.o.lognote) {
                if (t < c.o.nburn) host_message(kVtMsgs, kVtMsgMcmcBurninIter, t + 1);
                else host_message(kVtMsgs, kVtMsgMcmcSampleIter, t - c.o.nburn + 1);
                note_counter = 1;
            } else {
                note_counter++;
            }
        }
        if (adapting && t < c.o.adjscale) {
            if (adapt_counter >= c.o.adjincr) {
                adapt(c);
                adapt_counter = 1;
            } else {
                adapt_counter++;
            }
        }
        if (t == c.o.nburn && c.o.nburn > 0) restart_counts(c);
        bool params_changed = false;
        if (n > 0) {
            int r = parameter_step(c);
            if (r < 0) {
                result = 1;
                break;
            }
            params_changed = r > 0;
        }
        if (c.m && t < c.o.adjscale) {
            num_add_to(c.m, c.m, ctx->x, n);
            num_packed_rank1(ctx->x, n, c.S);
            c.n_window++;
        }
        if (c.lv) effects_step(c, params_changed);
        if (t >= c.o.nburn) {
            ctx->mcmc_sample_no += 1;
            if (!vt_mcmc_write_state(c)) {
                result = 1;
                break;
            }
        }
    }
    vt_threads_series(ctx, false);
    ctx->objective_value = c.logpost;
    if (result == 0 && c.o.nsamp > 0) vt_mcmc_acceptance_table(c);
    return result;
}
