// The quadrature objective with nested RANDOM levels: one pass over the outermost
// subjects, the model run on a tensor grid over the effects of every level, each inner
// subject's integral folded into the grid cell of its enclosing level.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/likelihood/vt_point_state_internal.h"

namespace {

constexpr double kLog2Pi = 1.8378770664093453;
constexpr int kMaxDigits = 64;

struct NestedPass {
    ProcContext *ctx;
    int L;
    double c;             // sqrt(2) QSCALEFAC
    bool scaled;          // adaptive with the joint scaling of the outermost subject
    bool state;           // the program keeps state and the grid has several points
    const CompiledProgramRecord *prog;
    int digits[kMaxDigits];   // abscissa numbers of every effect, innermost level first
    int n_digits;
    int offset[16];       // each level's first effect in the joint point (outermost first)
    bool marked;          // a member of the current outermost subject has a singular G
    const double *adj[16];   // per level: the subject's factor of its singular-G prior form
    // Adaptive grids: the points of one innermost subject, formed at its first usable
    // observation and read by the rest, since centres and scales are its subjects' own.
    // Per point, effects, z and S z of every level (innermost first, first[l] the level's
    // place in a row of T), each level's log weight and quadratic term, and liveness.
    bool table;
    int T;
    int first[16];
    double *effects, *z, *scaled_z, *terms;
    uint8_t *live;
    const SubjectRecord *tabled;   // the innermost subject the table holds, or null
    // The analytic gradient being summed (the one point at the joint mode), or null; the
    // outermost subject's REPLICATE weight where it ends.
    double *grad;
    double weight;
    bool grid;            // the gradient on a grid of several points (vt_nested_grid_gradient.cpp)
    VtOuterCells cells;   // the one point's sums: where their results are
    // Per entry (i, j) of an observation's joint factor (packed, T up to 64), the level whose
    // subject's part holds it and its place there.
    static constexpr int kCholTable = 64 * 65 / 2;
    bool chol_table;
    int8_t chol_level[kCholTable];
    int64_t chol_within[kCholTable];
};

// Per-observation set-up of every level: the subject's saved quantities (adaptive), or G
// from a run at zero effects; then the scaling constants. False = failed evaluation.
bool setup_levels(NestedPass &ps, int o) {
    ProcContext *ctx = ps.ctx;
    int L = ps.L;
    if (!ctx->adaptive) {
        if (!vt_re_zero_run(ctx, o)) return false;
        for (int l = 0; l < L; l++)
            if (!vt_re_level_g(ctx, l, o)) return false;
    }
    double logc = std::log(ps.c);
    const SubjectRecord *top = ctx->levels[L - 1]->obs_subject[o];
    ps.marked = ctx->adaptive && top->joint->singular_mode;
    for (int l = 0; l < L; l++) {
        RandomLevel *lv = ctx->levels[l];
        int q = lv->n_effects, qq = q * (q + 1) / 2;
        if (ctx->adaptive) {
            const SubjectRecord *s = lv->obs_subject[o];
            std::memcpy(lv->g_factor, s->g_factor, size_t(qq) * sizeof(double));
            std::memcpy(lv->g_inv_factor, s->g_inv_factor, size_t(qq) * sizeof(double));
            std::memcpy(lv->prior_grad, s->joint->joint_grad, size_t(q) * sizeof(double));
            lv->logdet_g = s->logdet_g;
            lv->g_singular = s->g_singular;
            lv->single_point = s->single_point;
            ps.adj[l] = s->joint->adj_factor;
        }
        if (ps.scaled) {
            lv->logdet_scale = (l == L - 1 ? top->joint->joint_logdet : 0.0) + 2.0 * q * logc;
        } else {
            for (int i = 0; i < qq; i++) lv->scale_factor[i] = ps.c * lv->g_factor[i];
            lv->logdet_scale = (ps.marked ? 0.0 : lv->logdet_g) + 2.0 * q * logc;
        }
    }
    if (ps.scaled) {
        // The rows and columns of the outermost subject's joint factor that this
        // observation's effects occupy, scaled by c: entries of the pattern, each in the part
        // of the subject of its inner effect. An excluded observation has no row of the
        // joint maps: each of its entries is the subject's first.
        const int T = ctx->joint_size;
        const double *C = top->joint->chol_profile;
        const bool excluded = ctx->obs_excluded[o] != 0;
        int64_t base[16];
        for (int l = 0; l < L && !excluded; l++) base[l] = ctx->levels[l]->obs_subject[o]->joint->profile_base;
        for (int i = 0, k = 0; i < T; i++)
            for (int j = 0; j <= i; j++, k++) {
                double v = C ? C[0] : 0.0;
                if (!excluded) {
                    int level = 0;
                    int64_t w = 0;
                    if (ps.chol_table)
                        level = ps.chol_level[k], w = ps.chol_within[k];
                    else
                        w = vt_re_column_within(ctx, i, j, &level);
                    v = C[base[level] + w];
                }
                ctx->joint_factor[num_packed_index(i, j)] = ps.c * v;
            }
    }
    return true;
}

// Coordinates and effects of every level at point k; false when an abscissa's weight
// underflowed (the point is dead). last[l]: the observation ends level l's subject.
bool set_point(NestedPass &ps, int k, int o, const bool *last) {
    ProcContext *ctx = ps.ctx;
    int Q = ctx->qpoints, L = ps.L;
    if (k == 0) {
        for (int j = 0; j < ps.n_digits; j++) ps.digits[j] = 0;
    } else if (Q > 1) {
        for (int j = 0; j < ps.n_digits; j++) {
            if (++ps.digits[j] < Q) break;
            ps.digits[j] = 0;
        }
    }
    bool dead = false;
    int e = 0;
    for (int l = 0; l < L; l++) {
        RandomLevel *lv = ctx->levels[l];
        int q = lv->n_effects;
        if (last[l]) lv->point_log_weight = lv->point_quad = 0.0;
        for (int j = 0; j < q; j++, e++) {
            int d = Q > 1 ? ps.digits[e] : 0;
            double z = ctx->gh_abscissas[d], lw = ctx->gh_log_weights[d];
            lv->z[j] = z;
            if (lw == -kNumBig) dead = true;
            if (last[l]) {
                lv->point_log_weight += lw;
                lv->point_quad += z * z;
            }
        }
    }
    if (dead) return false;
    if (ps.scaled) {
        int T = ctx->joint_size;
        double *zc = ctx->joint_z, *u = ctx->joint_product;
        for (int l = 0; l < L; l++)
            std::memcpy(zc + ps.offset[l], ctx->levels[l]->z, size_t(ctx->levels[l]->n_effects) * sizeof(double));
        for (int i = 0; i < T; i++) {
            const double *row = ctx->joint_factor + i * (i + 1) / 2;
            double t = 0.0;
            for (int j = 0; j <= i; j++) t += row[j] * zc[j];
            u[i] = t;
        }
        for (int l = 0; l < L; l++) {
            RandomLevel *lv = ctx->levels[l];
            const double *mode = lv->obs_subject[o]->eb_mode;
            for (int j = 0; j < lv->n_effects; j++) {
                lv->scaled_z[j] = u[ps.offset[l] + j];
                lv->effects[j] = mode[j] + lv->scaled_z[j];
            }
        }
        return true;
    }
    for (int l = 0; l < L; l++) {
        RandomLevel *lv = ctx->levels[l];
        int q = lv->n_effects;
        for (int i = 0; i < q; i++) {
            const double *row = lv->scale_factor + i * (i + 1) / 2;
            double t = 0.0;
            for (int j = 0; j <= i; j++) t += row[j] * lv->z[j];
            lv->scaled_z[i] = t;
        }
        const double *mode = ctx->adaptive ? lv->obs_subject[o]->eb_mode : nullptr;
        for (int j = 0; j < q; j++) lv->effects[j] = lv->scaled_z[j] + (mode ? mode[j] : *lv->expr_values[j]);
    }
    return true;
}

// Forms every point for the innermost subject of observation o, by set_point itself (the
// log weights of every level included), so that what is read back is what each of the
// subject's observations would have formed. False when a signal cut it (the table is not
// taken for the subject's).
bool tabulate(NestedPass &ps, int o) {
    ProcContext *ctx = ps.ctx;
    const int G = ctx->levels[0]->grid_size, T = ps.T, L = ps.L;
    bool all[16];
    for (int l = 0; l < L; l++) all[l] = true;
    ps.tabled = nullptr;
    if (!vt_points_stoppable(ctx, size_t(G), 3 * T + 2 * L, [&](size_t b, size_t e) {
            for (int k = int(b); k < int(e); k++) {
                const bool live = set_point(ps, k, o, all);
                ps.live[k] = live;
                if (!live) continue;
                for (int l = 0; l < L; l++) {
                    const RandomLevel *lv = ctx->levels[l];
                    const size_t r = size_t(k) * T + ps.first[l];
                    for (int j = 0; j < lv->n_effects; j++) {
                        ps.effects[r + j] = lv->effects[j];
                        ps.z[r + j] = lv->z[j];
                        ps.scaled_z[r + j] = lv->scaled_z[j];
                    }
                    ps.terms[(size_t(k) * L + l) * 2] = lv->point_log_weight;
                    ps.terms[(size_t(k) * L + l) * 2 + 1] = lv->point_quad;
                }
            }
        }))
        return false;
    ps.tabled = ctx->levels[0]->obs_subject[o];
    return true;
}

// What set_point leaves for point k, from the table.
bool load_point(NestedPass &ps, int k, const bool *last) {
    if (!ps.live[k]) return false;
    const int T = ps.T, L = ps.L;
    for (int l = 0; l < L; l++) {
        RandomLevel *lv = ps.ctx->levels[l];
        const size_t r = size_t(k) * T + ps.first[l];
        const int q = lv->n_effects;
        for (int j = 0; j < q; j++) lv->effects[j] = ps.effects[r + j];
        if (!last[l]) continue;
        for (int j = 0; j < q; j++) lv->z[j] = ps.z[r + j], lv->scaled_z[j] = ps.scaled_z[r + j];
        lv->point_log_weight = ps.terms[(size_t(k) * L + l) * 2];
        lv->point_quad = ps.terms[(size_t(k) * L + l) * 2 + 1];
    }
    return true;
}

// The prior and weight terms of a level whose subject ends at this observation.
double subject_terms(NestedPass &ps, int l) {
    RandomLevel *lv = ps.ctx->levels[l];
    int q = lv->n_effects;
    double *w = lv->q_work;
    for (int j = 0; j < q; j++) w[j] = lv->effects[j] - *lv->expr_values[j];
    double Qf = 0.0;
    if (lv->g_singular && ps.ctx->adaptive) {
        // G^-1 does not exist: the quadratic form from the factor the mode search left and
        // the data gradient at the mode.
        const double *A = ps.adj[l];
        for (int i = 0; i < q; i++) {
            double t = 0.0;
            for (int j = 0; j <= i; j++) t += A[num_packed_index(i, j)] * lv->z[j];
            Qf += t * t;
        }
        Qf *= ps.c * ps.c;
        for (int j = 0; j < q; j++) Qf -= lv->prior_grad[j] * (w[j] + lv->scaled_z[j]);
    } else if (lv->g_singular) {
        for (int j = 0; j < q; j++) Qf += lv->z[j] * lv->z[j];
        Qf *= ps.c * ps.c;
    } else {
        const double *Li = lv->g_inv_factor;
        for (int i = 0; i < q; i++) {
            double t = 0.0;
            for (int j = 0; j <= i; j++) t += Li[num_packed_index(i, j)] * w[j];
            Qf += t * t;
        }
    }
    return lv->point_log_weight + lv->point_quad - 0.5 * Qf;
}

// Integrates every chunk of level l's cells: into the objective for the outermost level,
// into the next level's cells otherwise. False when a chunk's cells are all dead, or when a
// signal cut the integration (the pass fails; the next one zeroes the cells again).
bool subject_end(NestedPass &ps, int l, int o) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ctx->levels[l];
    int G = lv->grid_size, P = lv->n_points;
    double *cell = lv->point_values;
    double r = ctx->replicate ? *ctx->replicate_value : 1.0;
    // With a singular G in the outermost subject the joint log-determinant holds G's part.
    double constant = 0.5 * ((ps.marked ? 0.0 : lv->logdet_g) - lv->logdet_scale + lv->n_effects * kLog2Pi);
    for (int c0 = 0, chunk = 0; c0 < G; c0 += P, chunk++) {
        double M = -kNumBig, s = 0.0;
        if (!vt_points_stoppable(ctx, size_t(P), 1, [&](size_t b, size_t e) {
                for (int j = int(b); j < int(e); j++) M = std::fmax(M, cell[c0 + j]);
            }))
            return false;
        if (M > -kNumBig && !vt_points_stoppable(ctx, size_t(P), 2, [&](size_t b, size_t e) {
                for (int j = int(b); j < int(e); j++) {
                    double x = cell[c0 + j] - M;
                    s += x < kVtExpFloor ? 0.0 : num_exp(x);
                }
            }))
            return false;
        if (s == 0.0) {
            if (ctx->itdetails) vt_subject_message(ctx, lv, kVtMsgEbIntegralZeroNum, kVtMsgEbIntegralZeroChar);
            return false;
        }
        double V = (-(std::log(s) + M) + constant) * r;
        if (ps.grid && !vt_nested_grid_fold(ctx, l, o, c0, P, M, s, chunk, r, ps.grad)) return false;
        if (l == ps.L - 1) {
            ctx->objective_value += V;
        } else {
            double &up = ctx->levels[l + 1]->point_values[chunk];
            if (up != -kNumBig) up -= V;
        }
    }
    if (!vt_zero_points(ctx, cell, size_t(G))) return false;
    lv->subject_count++;
    lv->subject_ready = 0;
    return true;
}

bool observation(NestedPass &ps, int o) {
    ProcContext *ctx = ps.ctx;
    int L = ps.L;
    bool excluded = ctx->obs_excluded[o] != 0;
    if (excluded && !ctx->keeps_program_state) return true;
    if (!setup_levels(ps, o)) return false;
    bool last[16];
    for (int l = 0; l < L; l++) last[l] = !excluded && ctx->levels[l]->last_used_in_subject[o] != 0;
    RandomLevel *inner = ctx->levels[0];
    int G = inner->grid_size;
    double *cell = inner->point_values;
    ctx->gather_bits = kVtGatherValue;
    // An excluded observation's joint map is not its subject's: it forms its own points.
    const bool table = ps.table && !excluded;
    if (table && inner->obs_subject[o] != ps.tabled && !tabulate(ps, o)) return false;
    for (int k = 0; k < G; k++) {
        if (vt_pass_stopped(ctx)) return false;
        if (!(table ? load_point(ps, k, last) : set_point(ps, k, o, last))) {
            cell[k] = -kNumBig;
            continue;
        }
        if (ps.state) vt_point_state_restore(ctx, ps.prog, k);
        vt_run_program(ctx);
        if (ps.state) vt_point_state_save(ctx, ps.prog, k);
        // A run the statements stopped left "_ll" as it was: the point has no value.
        if (ctx->run_failed) {
            vt_run_failed(ctx, o);
            vt_re_fail_message(ctx, kVtMsgProgramFailedIter, o);
            return false;
        }
        if (excluded) continue;
        vt_gather_derivatives(ctx);
        if (ps.grad && !ps.grid) vt_re_outer_observation(ctx, ctx->levels[L - 1]->obs_subject[o], o, &ps.cells);
        if (!vt_cell_add(cell[k], ctx->obs_ll, ctx->dist_code)) continue;
        for (int l = 0; l < L; l++)
            if (last[l]) cell[k] += subject_terms(ps, l);
        if (ps.grid) vt_nested_grid_point(ctx, o, k, last);
    }
    if (last[L - 1]) ps.weight = ctx->replicate ? *ctx->replicate_value : 1.0;
    for (int l = 0; l < L; l++)
        if (last[l] && !subject_end(ps, l, o)) return false;
    return true;
}

// An outermost subject whose search carried the pass's sums to its joint mode: the search
// left its value and its gradient's terms.
void carried_subject(NestedPass &ps, SubjectRecord *S) {
    const double r = S->joint->carried_weight;
    ps.ctx->objective_value += S->joint->carried_value * r;
    for (int m = 0; m < S->joint->n_members; m++) ps.ctx->levels[S->joint->members[m]->level_index]->subject_count++;
    if (ps.grad) vt_re_carried_gradient(ps.ctx, S, r, ps.grad);
    S->joint->carried = 0;
}

// Whether the pass can sum the analytic gradient: the entries the gradient reads and, on a
// grid of several points, the arrays of its movement and every outermost subject of the pass
// solved with a positive definite G (the joint Hessian's inverse then stands). At one point a
// subject searched with a singular G has its gradient in the form without G^-1, which reads
// the scaled search's (H + G^-1)^-1.
bool analytic_gradient(const NestedPass &ps) {
    const ProcContext *ctx = ps.ctx;
    if (!vt_nested_gradient_for(ctx) || !ctx->outer_lanes) return false;
    const bool grid = ctx->levels[0]->grid_size != 1;
    if (grid && (ps.state || !vt_nested_grid_usable(ctx))) return false;
    if (!grid && ctx->adaptive_scale) return true;
    int left;
    for (SubjectRecord *S = vt_share_first(ctx, ctx->levels[ps.L - 1]->subjects, &left); S; S = vt_share_next(ctx, S, &left))
        if (!S->none_used && S->joint->singular_mode) return false;
    return true;
}

}  // namespace

// The one point's terms of every member (as subject_terms and subject_end give them, the
// prior's quadratic form being in the joint density).
void vt_re_carried_value(ProcContext *ctx, SubjectRecord *S) {
    VT_ASSERT(ctx->gh_abscissas[0] == 0.0);
    const double lw = ctx->gh_log_weights[0], logc = std::log(1.4142135623730951 * ctx->qscalefac);
    double v = S->joint->carried_value - 0.5 * S->joint->joint_logdet;
    for (int m = 0; m < S->joint->n_members; m++) {
        const SubjectRecord *M = S->joint->members[m];
        v += 0.5 * (M->logdet_g - 2.0 * M->q * logc + M->q * kLog2Pi) - M->q * lw;
    }
    S->joint->carried_value = v;
}

int vt_objective_nested(ProcContext *ctx) {
    int L = ctx->n_random;
    NestedPass ps{};
    ps.ctx = ctx;
    ps.L = L;
    ps.c = 1.4142135623730951 * ctx->qscalefac;
    ps.scaled = ctx->adaptive && ctx->adaptive_scale;
    ps.prog = vt_state_record(ctx);
    int T = 0;
    for (int l = L - 1; l >= 0; l--) {
        ps.offset[l] = T;
        T += ctx->levels[l]->n_effects;
    }
    ps.n_digits = ctx->qpoints > 1 ? T : 0;
    if (ctx->method != kVtMethodGauss || ctx->read_mode != kVtReadCache || L > 16 || ps.n_digits > kMaxDigits) {
        host_internal_error("Nested RANDOM statements need METHOD=GAUSS and the observation cache.");
        mod_terminate(kStatusInternal, 0, ctx->compile_area);
    }
    ctx->exec_mode = ctx->deriv_order;
    ctx->objective_value = 0.0;
    vt_pass_stop_begin(ctx);
    for (int l = 0; l < L; l++) {
        RandomLevel *lv = ctx->levels[l];
        lv->subject_count = 0;
        lv->subject_ready = 0;
    }
    // The cells are zeroed as the pass's work: a signal can cut the pass before its first
    // subject.
    bool zeroed = true;
    for (int l = 0; l < L && zeroed; l++) zeroed = vt_zero_points(ctx, ctx->levels[l]->point_values, size_t(ctx->levels[l]->grid_size));
    ps.T = T;
    ps.chol_table = ps.scaled && T <= 64;
    for (int i = 0, k = 0; ps.chol_table && i < T; i++)
        for (int j = 0; j <= i; j++, k++) {
            int level = 0;
            ps.chol_within[k] = vt_re_column_within(ctx, i, j, &level);
            ps.chol_level[k] = int8_t(level);
        }
    ps.table = ctx->adaptive && ctx->levels[0]->point_table;
    if (ps.table) {
        const size_t G = size_t(ctx->levels[0]->grid_size);
        for (int l = 0, e = 0; l < L; e += ctx->levels[l]->n_effects, l++) ps.first[l] = e;
        ps.effects = ctx->levels[0]->point_table;
        ps.z = ps.effects + G * T;
        ps.scaled_z = ps.z + G * T;
        ps.terms = ps.scaled_z + G * T;
        ps.live = reinterpret_cast<uint8_t *>(ps.terms + 2 * G * L);
    }
    ps.state = ctx->keeps_program_state && ctx->levels[0]->grid_size > 1;
    if (zeroed && ps.state) zeroed = vt_point_state_seed(ctx, ps.prog, ctx->levels[0]->grid_size);
    NlpProblem *opt = ctx->optrec;
    // The optimizer takes its gradient from this pass: summed here where the pass can,
    // else differenced from the objective once the pass is done.
    const bool gradient = ctx->deriv_order == 1 && opt && opt->gradient && opt->fd_code == 0 && !ctx->keep_point_weights;
    // A log-likelihood quadratic in the effects has each joint mode one Newton step from
    // the stored modes: the searches carry the one point's value (and the outer gradient's
    // sums) from their runs at the stored modes, and the pass runs none of their subjects.
    int carry = kVtCarryNone;
    if (ps.scaled && ctx->levels[0]->grid_size == 1 && ctx->ll_quadratic && !ctx->keeps_program_state && ctx->joint_lanes &&
        !ctx->nested_alt_search)
        carry = gradient && ctx->outer_lanes && vt_nested_gradient_for(ctx) ? kVtCarryGradient : kVtCarryValue;
    bool ok = zeroed;
    if (ok && ctx->adaptive) {
        ok = vt_obs_states_begin(ctx);
        int r = !ok ? 1 : ctx->nested_alt_search ? vt_eb_estimates_record(ctx) : 2;
        if (r == 2) r = vt_re_mode_search(ctx, carry);
        vt_obs_states_end(ctx);
        ok = r == 0;
    }
    bool differenced = false;
    if (ok && gradient) {
        if (analytic_gradient(ps)) {
            ps.grad = opt->gradient;
            ps.grid = ctx->levels[0]->grid_size != 1;
            if (!ps.grid) vt_re_outer_cells(ctx, true, &ps.cells);
            std::memset(ps.grad, 0, size_t(ctx->n_params) * sizeof(double));
        } else {
            differenced = true;
            ctx->deriv_order = 0;
        }
    }
    const int32_t variant = ctx->exec_variant;
    if (ok) {
        ctx->exec_mode = ctx->deriv_order;
        // The grid's runs read first derivatives alone; the runs at the modes, the rest.
        if (ps.grid) ctx->exec_variant = kProgramRunFirstDerivatives;
        int left;
        for (SubjectRecord *S = vt_share_first(ctx, ctx->levels[L - 1]->subjects, &left); S && ok && (ok = !vt_pass_stopped(ctx));
             S = vt_share_next(ctx, S, &left)) {
            if (carry != kVtCarryNone && S->joint->carried && !S->joint->singular_mode) {
                carried_subject(ps, S);
                continue;
            }
            if (ps.grad && !S->none_used) {
                if (!ps.grid)
                    vt_re_outer_begin(ctx, S);
                else if (!(ok = vt_nested_grid_begin(ctx, S)))
                    break;
            }
            for (int i = 0; i < S->n_obs && ok; i++) {
                int o = S->obs[i] - 1;
                vt_load_cached_obs(ctx, o);
                ok = observation(ps, o);
            }
            if (ok && ps.grad && !ps.grid && !S->none_used) {
                if (!S->joint->singular_mode)
                    vt_re_outer_end(ctx, S, ps.weight, ps.grad);
                else
                    ok = vt_re_outer_end_singular(ctx, S, ps.weight, ps.grad);
            }
            if (ps.grid && !S->none_used) vt_nested_grid_end(S);
        }
    }
    ctx->exec_variant = variant;
    if (differenced) ctx->deriv_order = 1;
    if (ok && vt_pass_stopped_now(ctx)) ok = false;
    if (!ok) {
        ctx->objective_value = kVtFailValue;
        const int r = gradient ? vt_failed_pass_gradient(ctx) : 0;
        if (ctx->retfail) return 1;
        if (gradient) return r;
        if (ctx->deriv_order == 1 && ctx->external_gradient_call && !ctx->converged) return 1;
        return 0;
    }
    // A worker's copy evaluates a share only: the main thread differences the pooled sums.
    if (differenced && ctx->program_view) ctx->program_view->differenced = 1;
    if (differenced && !ctx->program_view) vt_objective_nested_differences(ctx);
    return 0;
}
