// The HARDY objective: the single random effect integrated out subject by subject with
// the runtime library's trapezoidal integrator on the whole line; the integrand runs the
// model program over the subject's observations at one value of the effect.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

struct Hardy {
    ProcContext *ctx;
    RandomLevel *lv;
    SubjectRecord *subject;   // read mode 0: the subject being integrated
    bool singular;            // its G has a zero variance: the effect sits at its mean
    bool indefinite;          // its G has a negative variance
    int g_obs;                // the observation at which G was built; -1 before
    // The grid's variable x gives the effect u = centre + step * x; both are set at the
    // subject's first node, from its G.
    bool placed;
    double centre, step;
    bool mass;                // a node of this integral rose above the floor
};

// One usable observation's run into the sum s (G is built at the first); false when the
// subject cannot be evaluated.
bool observation_term(Hardy &h, int o, bool at_mean, bool *first, double *s) {
    ProcContext *ctx = h.ctx;
    RandomLevel *lv = h.lv;
    if (ctx->run_failed) {
        vt_run_failed(ctx, o);
        return false;
    }
    if (*first) {
        *first = false;
        ctx->current_level = 0;
        if (vt_g_matrix(ctx) != 0) {
            vt_obs_fail_message(ctx, kVtMsgGNotFinite, o);
            return false;
        }
        h.g_obs = o;
        h.singular = lv->g_singular != 0;
        h.indefinite = lv->g_indefinite != 0;
        if ((h.singular && !at_mean) || h.indefinite) return false;
    }
    ctx->gather_bits = kVtGatherValue;
    vt_gather_derivatives(ctx);
    if (vt_ll_failed(ctx->obs_ll, ctx->dist_code)) return false;
    *s += ctx->obs_ll;
    return true;
}

// S(x): the log-likelihood of the subject's usable observations at u = x plus the log
// prior kernel -w'w/2, w = L^-1 (u - mu); false when the subject cannot be evaluated.
// Only at_mean accepts a singular G (its w is 0). A program that carries values from one
// observation to the next starts every node from the subject's held state and runs the
// rest of the subject after a failure too: the next subject starts where this one ended.
bool log_density(Hardy &h, double x, double *S, bool at_mean) {
    ProcContext *ctx = h.ctx;
    RandomLevel *lv = h.lv;
    ctx->exec_mode = kProgramRunDerivatives;
    lv->effects[0] = x;
    const bool state = ctx->keeps_program_state != 0;
    if (state) vt_state_back(ctx);
    int count = INT32_MAX;
    if (ctx->read_mode == kVtReadCache)
        count = h.subject->n_obs;
    else
        vt_point_subject(ctx, lv);
    double s = 0.0;
    bool first = true, ok = true;
    for (int i = 0; i < count; i++) {
        int o;
        if (ctx->read_mode == kVtReadCache) {
            o = h.subject->obs[i] - 1;
        } else {
            if (!vt_read_next_obs(ctx, 1)) break;
            o = lv->subject_first_obs + i;
        }
        bool excluded = ctx->obs_excluded[o] != 0;
        if (!excluded || state) {
            if (ctx->read_mode == kVtReadCache) vt_load_cached_obs(ctx, o);
            vt_run_program(ctx);
        }
        if (!excluded && ok) ok = observation_term(h, o, at_mean, &first, &s);
        if (!ok && !state) return false;
        if (lv->subject_end[o]) break;
    }
    if (!ok) return false;
    if (lv->dist_kind == kVtDistNormal) {
        double w = lv->g_inv_factor[0] * (x - *lv->expr_values[0]);
        s -= 0.5 * w * w;
    }
    *S = s;
    return true;
}

// Where the subject's grid lies, settled at its first node once G is built. A normal effect
// whose standard deviation is below 1 is integrated in units of it about its mean: on the
// effect's own grid of step 1 such a density falls between the nodes, and each halving
// doubles the nodes until the step reaches its width, for a variance near zero more
// halvings than the integrator allows. Wider effects keep the effect's own grid. False when
// the node must be evaluated again where the grid has moved.
bool place_grid(Hardy &h) {
    h.placed = true;
    const RandomLevel *lv = h.lv;
    if (lv->dist_kind != kVtDistNormal || h.singular || h.indefinite) return true;
    const double sd = 1.0 / lv->g_inv_factor[0], mean = *lv->expr_values[0];
    if (!(sd < 1.0) || !std::isfinite(mean)) return true;
    h.centre = mean;
    h.step = sd;
    return false;
}

int hardy_integrand(double x, void *data, double *value) {
    Hardy &h = *static_cast<Hardy *>(data);
    // A node walks the subject: a signal ends the integration there, as the pass.
    if (vt_pass_stopped(h.ctx)) {
        *value = 0.0;
        return 1;
    }
    double S;
    bool ok = log_density(h, h.centre + h.step * x, &S, false);
    if (!h.placed && h.g_obs >= 0 && !place_grid(h)) ok = log_density(h, h.centre + h.step * x, &S, false);
    if (!ok) {
        *value = 0.0;
        // A G that the integral cannot represent ends the integration at once.
        return h.singular || h.indefinite ? 1 : 0;
    }
    double v = S < kVtExpFloor ? 0.0 : num_exp(S);
    // The integrator gives up at a first node below (1 / QTOL) / kNumBig: the floor is
    // that very number, formed the same way. It lets the sweeps walk out from a start far
    // from the density's mass until they meet it. Once a node has met it, a value below
    // the floor counts as the zero it nearly is: kept at the floor, the tails of a density
    // narrower than the grid's step never die out, and every halving evaluates thousands
    // of nodes that add nothing.
    double floor = (1.0 / h.ctx->qtol) / kNumBig;
    if (v >= floor) h.mass = true;
    *value = v >= floor ? v : h.mass ? 0.0 : floor;
    return 0;
}

// Minus the log of the subject's marginal likelihood; false = failed evaluation.
bool subject_value(Hardy &h, IntegralRequest &req, double *V) {
    ProcContext *ctx = h.ctx;
    RandomLevel *lv = h.lv;
    h.singular = h.indefinite = h.placed = h.mass = false;
    h.g_obs = -1;
    h.centre = 0.0;
    h.step = 1.0;
    double I = 0.0;
    IntegralRequest r = req;
    int status = num_integrate_trapezoid(&r, &I);
    if (h.indefinite) {
        vt_obs_fail_message(ctx, kVtMsgGNotPsd, h.g_obs);
        return false;
    }
    if (h.singular) {
        // A zero variance puts all the effect's mass at its mean: the subject's likelihood
        // there, the limit of the integral as the variance goes to zero.
        double S;
        if (!log_density(h, *lv->expr_values[0], &S, true)) return false;
        *V = -S;
        return true;
    }
    if (status != 0) {
        if (vt_pass_stopped(ctx)) return false;
        if (ctx->itdetails) vt_subject_message(ctx, lv, kVtMsgEbIntegralFailedNum, kVtMsgEbIntegralFailedChar);
        return false;
    }
    // Floors alone sum to a number that tells how far the sweeps walked, not how likely
    // the data are: the subject's density is below what a double holds at every node.
    if (!h.mass) {
        if (ctx->search_failure_point > 0) {
            // The starting point this evaluation checks fails here: the subject is its cause.
            char text[64];
            const int len = vt_subject_value_text(lv, text, int(sizeof text));
            const ProgramSymbol *sv = lv->subject_list.entries[0];
            host_message(kVtMsgs, kVtMsgStartHardyUnderflow, ctx->search_failure_point, int(sv->name_len), sv->name,
                         len, text);
            ctx->search_failure_point = -1;
        } else if (ctx->itdetails) {
            vt_subject_message(ctx, lv, kVtMsgHardyUnderflowNum, kVtMsgHardyUnderflowChar);
        }
        return false;
    }
    // The integral in x is that in u divided by the step.
    *V = 0.5 * (lv->n_effects * ctx->log_2pi + lv->logdet_g) - (std::log(I) + std::log(h.step));
    return true;
}

}  // namespace

int vt_objective_hardy(ProcContext *ctx) {
    RandomLevel *lv = ctx->levels[0];
    Hardy h{ctx, lv, nullptr, false, false, -1, false, 0.0, 1.0, false};
    // Test kind 1 compares the relative change of the integral between halvings. The
    // integrand's values are plain doubles with a floor, so they are summed
    // unscaled: with exponent scaling and fixed exponents the test would compare log
    // values offset by the exponent and accept the first halving whatever its error, a
    // spacing of 0.5 that misses a narrow effect distribution.
    IntegralRequest req{};
    req.tol = ctx->qtol;
    req.mode = kIntegralWholeLine;
    req.start = 0.0;
    req.step = 1.0;
    req.max_levels = 100;
    req.strict = 1;
    req.failed = 0;
    req.test_kind = 1;
    req.log_scaled = 0;
    req.base = 10.0;
    req.scale_exp = req.term_exp = int(0x80000001u);
    req.integrand = hardy_integrand;
    req.data = &h;
    // The objective is differenced for its gradient and Hessian, so it must move smoothly
    // with the parameters. A subject's integral that stops on a chance agreement is off by
    // up to sqrt(QTOL) of itself, and where the parameters move it across to the next
    // halving the objective jumps by that much (0.0027 in -log L on Poisson data), which a
    // difference Hessian straddling the jump reads as a curvature of 1e6. Sweeps cut where
    // their terms fall below QTOL/3 of the sum leave tails of about that size, and the
    // objective jumps by a term wherever a node enters or leaves (7.5e-6 in -2 log L on the
    // orange trees, enough to stop a fit short): the tails go on to 1e-8 of the sum, which
    // costs a few nodes, as the halvings' exponential convergence makes the rest as exact.
    req.confirm = 1;
    req.tail_tol = std::fmin(1e-8, ctx->qtol / 3.0);
    ctx->objective_value = 0.0;
    lv->subject_count = 0;
    bool ok = true;
    vt_pass_stop_begin(ctx);
    if (ctx->read_mode == kVtReadCache) {
        for (SubjectRecord *s = lv->subjects; s && ok && (ok = !vt_pass_stopped(ctx)); s = s->next) {
            if (s->none_used) {
                // Its observations contribute nothing, but they move the program's state on.
                if (ctx->keeps_program_state)
                    for (int i = 0; i < s->n_obs; i++) {
                        vt_load_cached_obs(ctx, s->obs[i] - 1);
                        vt_run_program(ctx);
                    }
                continue;
            }
            h.subject = s;
            vt_state_hold(ctx);
            double V;
            ok = subject_value(h, req, &V);
            if (!ok) break;
            if (ctx->replicate) V *= *ctx->replicate_value;
            ctx->objective_value += V;
            lv->subject_count++;
        }
    } else {
        // Subjects are the runs between the subject-end marks; one without a usable
        // observation is read past.
        host_ds_rewind(ctx->input_ds, kDsRewindGroup);
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
        int N = ctx->n_obs_read;
        for (int o = 0; o < N && ok && (ok = !vt_pass_stopped(ctx));) {
            int e = o, used = -1;
            for (; e < N; e++) {
                if (used < 0 && !ctx->obs_excluded[e]) used = e;
                if (lv->subject_end[e]) break;
            }
            if (e >= N) e = N - 1;
            if (used < 0) {
                const int state = ctx->keeps_program_state != 0;
                for (; o <= e; o++)
                    if (vt_read_next_obs(ctx, state) && state) vt_run_program(ctx);
                continue;
            }
            if (!vt_read_next_obs(ctx, 1)) break;
            vt_state_hold(ctx);
            lv->subject_first_obs = o;
            if (lv->subject_position && ctx->input_cursor->current_note)
                std::memcpy(lv->subject_position, ctx->input_cursor->current_note, size_t(ctx->position_note_size));
            double V;
            ok = subject_value(h, req, &V);
            if (!ok) break;
            if (ctx->replicate) V *= *ctx->replicate_value;
            ctx->objective_value += V;
            // An integrand call may have stopped inside the subject: go on after its end.
            vt_point_subject(ctx, lv);
            for (int k = o; k <= e; k++) vt_read_next_obs(ctx, 0);
            lv->subject_count++;
            o = e + 1;
        }
    }
    if (ok && vt_pass_stopped_now(ctx)) ok = false;
    if (!ok) {
        ctx->objective_value = kVtFailValue;
        if (ctx->read_mode == kVtReadDataSet) {
            host_ds_rewind(ctx->input_ds, kDsRewindGroup);
            host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
        }
    }
    return 0;
}
