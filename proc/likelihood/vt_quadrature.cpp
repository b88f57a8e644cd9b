// The objective of the main optimisation for Gauss-Hermite quadrature, importance
// sampling and discrete random effects: one pass over the BY group, the model run at
// every grid point, per-subject log-sum-exp integration.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/likelihood/vt_point_state_internal.h"
#include "proc/likelihood/vt_quadrature_internal.h"

using vt_quad::Pass;

namespace {

constexpr double kLogSqrtPi = 0.5723649429247001;
constexpr double kLog2Pi = 1.8378770664093453;

// Digits of point k: reset at k = 0, else the previous point's digits plus one.
void next_digits(Pass &ps, int k, int q, int Q) {
    int m = Q > 1 ? q : 0;
    if (k == 0) {
        for (int j = 0; j < m; j++) ps.digits[j] = 0;
        return;
    }
    for (int j = 0; j < m; j++) {
        if (++ps.digits[j] < Q) return;
        ps.digits[j] = 0;
    }
}

void fail_message(ProcContext *ctx, int number, int obs) {
    if (!ctx->itdetails) return;
    int iter = ctx->optrec ? ctx->optrec->iteration_count : 0;
    host_message(kVtMsgs, number, obs + 1, iter);
}

void reuse_walk(Pass &ps);
bool tabulate_points(Pass &ps);

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Whether the level's G as the last set-up formed it serves the current subject: its
// covariance expressions, and the derivatives vt_g_matrix reads of them, have the bits
// that G and dG hold. A G whose variances were zeroed or that was not regular is never
// kept, so G holds the expressions as they were.
bool same_g(const Pass &ps) {
    const RandomLevel *lv = ps.lv;
    if (!ps.g_kept || ps.g_order != ps.ctx->deriv_order) return false;
    const int q = lv->n_effects, qq = q * (q + 1) / 2, n = ps.ctx->n_params;
    for (int i = 0; i < qq; i++)
        if (!same_bits(*lv->expr_values[q + i], lv->g_copy[i])) return false;
    // G's elements are then parameters themselves, and dG holds the factor's columns, fixed
    // through the pass.
    if (ps.ctx->deriv_order == 0 || lv->factor_param) return true;
    if (const DerivRequest *r = lv->expr_deriv_request)
        for (int k = 0; k < r->results.count; k++) {
            const int e = r->func[k], j = r->wrt[k];
            if (e < q || j >= n) continue;
            if (!same_bits(*r->results.value_slots[k], lv->dg[size_t(j) * qq + (e - q)])) return false;
        }
    return true;
}

// The level's set-up at the first observation of a subject; false = failed evaluation.
bool subject_setup(Pass &ps, int o) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    int q = lv->n_effects, qq = q * (q + 1) / 2;
    std::memset(lv->effects, 0, size_t(q) * sizeof(double));
    // The set-up's run and the mode search's walks start from the state the subject starts
    // with, and leave it so for the points' runs.
    if (ctx->keeps_program_state) vt_state_hold(ctx);
    // The set-up reads the effects' means, G and their first derivatives by the parameters.
    const int32_t variant = ctx->exec_variant, mode = ctx->exec_mode;
    ctx->exec_variant = kProgramRunFirstDerivatives;
    ctx->exec_mode = ps.setup_mode;
    vt_run_program(ctx);
    ctx->exec_variant = variant, ctx->exec_mode = mode;
    if (ctx->run_failed) {
        vt_run_failed(ctx, o);
        fail_message(ctx, kVtMsgProgramFailedIter, o);
        return false;
    }
    double ll = *ctx->ll_value;
    if (std::isfinite(ll) && vt_ll_failed(ll, ctx->dist_code)) {
        fail_message(ctx, kVtMsgLoglikUnusable, o);
        return false;
    }
    if (lv->dist_kind == kVtDistNormal) {
        ctx->current_level = 0;
        // Where G holds no data, every subject after the first takes the first one's.
        const bool kept = same_g(ps);
        ps.g_kept = false;
        if (!kept && (vt_g_matrix(ctx) != 0 || lv->g_failed)) {
            fail_message(ctx, kVtMsgGNotFinite, o);
            return false;
        }
        if (lv->g_indefinite) {
            fail_message(ctx, kVtMsgGNotPsd, o);
            return false;
        }
        if (ps.grad && lv->g_singular && !(ctx->adaptive && ctx->adaptive_scale && ctx->mixed_derivs)) {
            // The singular-G forms of the gradient exist with adaptive scaling only (the
            // factor of a singular G has no derivative across its zero pivots, and the
            // fixed points move with that factor alone): the rest of the pass gives the
            // value alone and the gradient is differenced after it.
            ps.grad = nullptr;
            ps.outer = false;
            // A prediction pass differences nothing: it gives the weights alone.
            if (ctx->keep_point_weights)
                weight_derivatives_missing(ps);
            else
                ps.differenced = true, ctx->deriv_order = 0;
            // Differences give the total alone: no subject gets a gradient record, so the
            // output shows missing values rather than a partial set.
            if (ps.records && host_util_position(ctx->grad_rec_desc->file, 0.0) >= 0)
                ctx->grad_rec_desc->n_records = 0;
        }
        // One effect without variance is carried by the singular-G forms themselves (checked
        // against closed forms); with two or more the factor's zero pivots are not, where
        // the points move with the factor: the one point of a one-point rule (z = 0) does not.
        // Along the elements of G's factor (a run in its coordinates) nothing moves G off its
        // null space: a zero pivot's own slope is 0 there, the objective being even in it.
        const bool one_point = ctx->method == kVtMethodGauss && lv->grid_size == 1;
        if (ps.grad && lv->g_singular && lv->n_effects >= 2 && !ctx->keep_point_weights && !one_point &&
            !lv->factor_param)
            mark_null_moves(ps);
        if (ctx->adaptive) {
            if (ctx->read_mode == kVtReadCache) {
                lv->cur_subject = lv->obs_subject[o];
            } else {
                ObsCursor *cur = ctx->input_cursor;
                lv->subject_first_obs = o;
                if (lv->subject_position && cur->current_note)
                    std::memcpy(lv->subject_position, cur->current_note, size_t(ctx->position_note_size));
            }
            if (!kept) {
                std::memcpy(lv->g_inverse, lv->g_inv_factor, size_t(qq) * sizeof(double));
                num_packed_tri_gram(lv->g_inverse, q);
            }
            if (ps.laplace) lv->walk_sums = kVtWalkPassCell | (ps.grad ? kVtWalkPassGradient : 0);
            int r = vt_eb_step(ctx);
            if (r == 0 && ps.general_form && vt_g_small_against_data(lv)) {
                // The search again, from the mode, in the form without G^-1; should it
                // fail, the regular form's once more.
                vt_g_without_inverse(ctx, lv);
                r = vt_eb_step(ctx);
                if (r != 0 && vt_g_matrix(ctx) == 0) r = vt_eb_step(ctx);
            }
            lv->walk_sums = 0;
            // The search's walks run with derivatives; the pass's own runs need them only
            // when the pass gives a gradient (a value pass runs values alone).
            ctx->exec_mode = ctx->deriv_order;
            if (r != 0) return false;
        }
        double *S = lv->scale_factor;
        if (ctx->adaptive && ctx->adaptive_scale) {
            for (int i = 0; i < qq; i++) S[i] *= ps.c;
            lv->logdet_scale += ps.logdet_c;
        } else {
            for (int i = 0; i < qq; i++) S[i] = ps.c * lv->g_factor[i];
            lv->logdet_scale = lv->logdet_g + ps.logdet_c;
        }
        ps.g_kept = !lv->g_singular;
        ps.g_order = ctx->deriv_order;
    } else if (!vt_discrete_support(ctx, lv, ps.grad != nullptr)) {
        fail_message(ctx, kVtMsgLoglikUnusable, o);
        return false;
    }
    if (ps.table && !tabulate_points(ps)) return false;
    if (ps.laplace) reuse_walk(ps);
    if (ctx->keeps_program_state) vt_state_back(ctx);
    lv->subject_ready = 1;
    return true;
}

// Sets the effects for grid point k; false when the point is dead (underflowed weight).
bool set_point(Pass &ps, int k, bool last) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    int q = lv->n_effects;
    double *z = lv->z;
    if (lv->dist_kind != kVtDistNormal) {
        // A support row without probability is no point of the distribution: it is left
        // out, not counted with weight one.
        const double *r = lv->support + size_t(k) * (q + 1);
        if (!(r[q] > 0.0)) return false;
        std::memcpy(lv->effects, r, size_t(q) * sizeof(double));
        if (last) lv->point_log_weight = std::log(r[q]);
        return true;
    }
    if (ctx->method == kVtMethodGauss) {
        int Q = ctx->qpoints;
        bool dead = false;
        next_digits(ps, k, q, Q);
        if (last) lv->point_log_weight = lv->point_quad = 0.0;
        for (int j = 0; j < q; j++) {
            int d = Q > 1 ? ps.digits[j] : 0;
            if (lv->single_point) {
                z[j] = 0.0;
                if (last) lv->point_log_weight += kLogSqrtPi;
                continue;
            }
            z[j] = ctx->gh_abscissas[d];
            double lw = ctx->gh_log_weights[d];
            if (lw == -kNumBig) dead = true;
            if (last) {
                lv->point_log_weight += lw;
                lv->point_quad += z[j] * z[j];
            }
        }
        if (dead) return false;
    } else {
        double zz = 0.0;
        for (int j = 0; j < q; j++) {
            z[j] = lv->single_point ? 0.0 : lv->is_draws[size_t(k) * q + j];
            zz += z[j] * z[j];
        }
        if (last) lv->point_quad = 0.5 * zz;
    }
    for (int i = 0; i < q; i++) {
        const double *row = lv->scale_factor + i * (i + 1) / 2;
        double t = 0.0;
        for (int j = 0; j <= i; j++) t += row[j] * z[j];
        lv->scaled_z[i] = t;
    }
    const double *centre;
    if (!ctx->adaptive)
        centre = nullptr;
    else if (ctx->read_mode == kVtReadCache)
        centre = lv->cur_subject->eb_mode;
    else
        centre = ctx->subject_modes + size_t(lv->subject_count) * q;
    for (int j = 0; j < q; j++) lv->effects[j] = lv->scaled_z[j] + (centre ? centre[j] : *lv->expr_values[j]);
    return true;
}

// Forms every point of the subject once, by set_point itself, so that the values read
// back are the ones each observation would have formed, bit for bit. False when a signal
// cut it: the table is formed again at the next subject's set-up.
bool tabulate_points(Pass &ps) {
    RandomLevel *lv = ps.lv;
    const int q = lv->n_effects, G = lv->grid_size;
    const bool normal = lv->dist_kind == kVtDistNormal;
    auto &t = ps.tab;
    return vt_points_stoppable(ps.ctx, size_t(G), 3 * q + 3, [&](size_t b, size_t e) {
        for (int k = int(b); k < int(e); k++) {
            const bool live = set_point(ps, k, true);
            t.live[k] = live;
            if (!live) continue;
            const size_t r = size_t(k) * q;
            for (int j = 0; j < q; j++) t.effects[r + j] = lv->effects[j];
            if (normal)
                for (int j = 0; j < q; j++) t.z[r + j] = lv->z[j], t.scaled_z[r + j] = lv->scaled_z[j];
            t.terms[2 * k] = lv->point_log_weight;
            t.terms[2 * k + 1] = lv->point_quad;
        }
    });
}

// What set_point leaves for point k, from the subject's table.
inline bool load_point(Pass &ps, int k, bool last) {
    RandomLevel *lv = ps.lv;
    const auto &t = ps.tab;
    if (!t.live[k]) return false;
    const int q = lv->n_effects;
    const size_t r = size_t(k) * q;
    if (ps.centred)
        for (int j = 0; j < q; j++) lv->effects[j] = t.effects[r + j];
    else
        for (int j = 0; j < q; j++) lv->effects[j] = t.scaled_z[r + j] + *lv->expr_values[j];
    if (last) {
        if (lv->dist_kind == kVtDistNormal)
            for (int j = 0; j < q; j++) lv->z[j] = t.z[r + j], lv->scaled_z[j] = t.scaled_z[r + j];
        lv->point_log_weight = t.terms[2 * k];
        lv->point_quad = t.terms[2 * k + 1];
    }
    return true;
}

// Point k of the current subject, read or formed; false when the point is dead.
inline bool place_point(Pass &ps, int k, bool last) { return ps.table ? load_point(ps, k, last) : set_point(ps, k, last); }

// Whether the mode search's last walk stands for the subject's runs at the one point:
// every run of the walk succeeded (a failed one fails the pass, with its message, when
// the pass runs it) and the point is the walk's point bit for bit (S z is zero unless S
// is not finite). Otherwise the point's cell starts empty and the pass runs the program.
void reuse_walk(Pass &ps) {
    RandomLevel *lv = ps.lv;
    const int q = lv->n_effects;
    const double *mode =
        ps.ctx->read_mode == kVtReadCache ? lv->cur_subject->eb_mode : ps.ctx->subject_modes + size_t(lv->subject_count) * q;
    ps.reuse = lv->walk_gathered && lv->walk_failed_obs < 0 && place_point(ps, 0, false) &&
               std::memcmp(lv->effects, mode, size_t(q) * sizeof(double)) == 0;
    if (ps.reuse) return;
    lv->point_values[0] = 0.0;
    if (ps.grad)
        for (int i = 0; i < lv->n_point_arrays; i++) lv->point_arrays[i][0] = 0.0;
}

// Adds the prior and weight terms of a subject's last usable observation to a live cell.
double subject_terms(Pass &ps) {
    RandomLevel *lv = ps.lv;
    if (lv->dist_kind != kVtDistNormal) return lv->point_log_weight;
    int q = lv->n_effects;
    double *w = lv->q_work;
    for (int j = 0; j < q; j++) w[j] = lv->effects[j] - *lv->expr_values[j];
    double Qf = 0.0;
    if (lv->g_singular && ps.ctx->adaptive) {
        // S'G^-S is c^2 A'A for the scale of the mode search; for the scale c Lg it is c^2
        // on the directions G spans, and the others need the same c^2 z_j^2 to integrate
        // to the normalising constant.
        const double *A = lv->sg_packed + 2 * (q * (q + 1) / 2);
        double az = 0.0;
        for (int i = 0; i < q; i++) {
            double t = 0.0;
            if (!ps.ctx->adaptive_scale)
                t = lv->z[i];
            else
                for (int j = 0; j <= i; j++) t += A[num_packed_sym_index(i, j)] * lv->z[j];
            az += t * t;
        }
        Qf = ps.c * ps.c * az;
        for (int j = 0; j < q; j++) Qf -= lv->prior_grad[j] * (w[j] + lv->scaled_z[j]);
    } else if (lv->g_singular) {
        for (int j = 0; j < q; j++) Qf += lv->z[j] * lv->z[j];
        Qf *= ps.c * ps.c;
    } else {
        const double *Li = lv->g_inv_factor;
        double *lw = lv->level_work;   // L^-1 (u - mu), kept for the gradient
        for (int i = 0; i < q; i++) {
            double t = 0.0;
            for (int j = 0; j <= i; j++) t += Li[num_packed_sym_index(i, j)] * w[j];
            lw[i] = t;
            Qf += t * t;
        }
    }
    return lv->point_log_weight + lv->point_quad - 0.5 * Qf;
}

// Integrates the subject's cells; false when every cell is dead or underflows, or when a
// signal cut the integration (the pass then fails: nothing it would have left is kept).
bool subject_end(Pass &ps, int o) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    int G = lv->grid_size;
    double *cell = lv->point_values;
    double M = -kNumBig;
    if (!vt_points_stoppable(ctx, size_t(G), 1, [&](size_t b, size_t e) {
            for (size_t j = b; j < e; j++) M = std::fmax(M, cell[j]);
        }))
        return false;
    double s = 0.0;
    int n = ctx->n_params;
    double *t = ps.grad ? lv->n_pair : nullptr;
    if (t) std::memset(t, 0, size_t(n) * sizeof(double));
    const bool weights = ctx->keep_point_weights && lv->point_weights;
    if (M > -kNumBig && !vt_points_stoppable(ctx, size_t(G), 2 + (weights ? 1 : 0) + (t ? n : 0), [&](size_t b, size_t end) {
            for (size_t j = b; j < end; j++) {
                double x = cell[j] - M;
                double e = x < kVtExpFloor ? 0.0 : num_exp(x);
                if (weights) lv->point_weights[j] = e;
                s += e;
                if (t && e > 0.0)
                    for (int i = 0; i < n; i++) t[i] += e * lv->point_arrays[i][j];
            }
        }))
        return false;
    if (s == 0.0) {
        if (ctx->itdetails) vt_subject_message(ctx, lv, kVtMsgEbIntegralZeroNum, kVtMsgEbIntegralZeroChar);
        return false;
    }
    double V = -(std::log(s) + M);
    if (lv->dist_kind == kVtDistNormal) V += 0.5 * (lv->logdet_g - lv->logdet_scale + lv->n_effects * kLog2Pi);
    if (weights) {
        if (!vt_points_stoppable(ctx, size_t(G), 1, [&](size_t b, size_t e) {
                for (size_t j = b; j < e; j++) lv->point_weights[j] /= s;
            }))
            return false;
        // The prediction's delta method needs the weights' derivatives: w_j (g_j - sum_k
        // w_k g_k) with g the cells' gradients, n per point.
        if (t && lv->point_gradients) {
            for (int i = 0; i < n; i++) t[i] = -t[i] / s;
            if (!vt_points_stoppable(ctx, size_t(G), 2 * int64_t(n) + 1, [&](size_t b, size_t e) {
                    for (size_t j = b; j < e; j++) {
                        const double w = lv->point_weights[j];
                        double *d = lv->point_gradients + j * n;
                        for (int i = 0; i < n; i++) d[i] = w > 0.0 ? w * (lv->point_arrays[i][j] + t[i]) : 0.0;
                    }
                }))
                return false;
        }
    }
    if (ctx->replicate) V *= *ctx->replicate_value;
    ctx->objective_value += V;
    if (t && !ctx->keep_point_weights) {
        for (int i = 0; i < n; i++) t[i] = -t[i] / s;
        if (lv->dist_kind == kVtDistNormal && ctx->adaptive && ctx->adaptive_scale)
            for (int i = 0; i < n; i++) t[i] += 0.5 * (lv->dlogdet_g[i] - lv->dlogdet_scale[i]);
        add_subject_gradient(ps, t);
        if (ps.records) write_record(ps, t, o);
        for (int i = 0; i < lv->n_point_arrays; i++)
            if (!vt_zero_points(ctx, lv->point_arrays[i], size_t(G))) return false;
    }
    if (!ctx->keep_point_weights && !vt_zero_points(ctx, cell, size_t(G))) return false;
    ps.ended = true;
    if (ctx->keep_point_weights) return true;
    lv->subject_count++;
    lv->subject_ready = 0;
    return true;
}

// One observation of a one-level pass; false = failed evaluation.
bool level_observation(Pass &ps, int o) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    bool excluded = ctx->obs_excluded[o] != 0;
    if (excluded && !ctx->keeps_program_state) return true;
    if (!lv->subject_ready && !subject_setup(ps, o)) return false;
    bool last = lv->last_used_in_subject[o] != 0;
    int G = lv->grid_size;
    double *cell = lv->point_values;
    if (ps.reuse) {
        // The walk's sums hold every observation's run at the point: only the subject's
        // own terms are left, at its last usable observation.
        if (!last || excluded) return true;
        if (cell[0] != -kNumBig && place_point(ps, 0, true)) {
            cell[0] += subject_terms(ps);
            if (ps.grad) subject_gradient_terms(ps, 0);
        }
        return subject_end(ps, o);
    }
    ctx->gather_bits = ctx->deriv_order ? kVtGatherValue | kVtGatherGradient : kVtGatherValue;
    // Each derivative straight into its point array, where no chain terms through the
    // means sum into one element first.
    const bool direct = ctx->deriv_order && ctx->n_random == 1 && lv->gather_map && lv->gather_map->point_direct;
    // A point needs the value and the first derivatives at most.
    const int32_t variant = ctx->exec_variant;
    ctx->exec_variant = kProgramRunFirstDerivatives;
    for (int k = 0; k < G; k++) {
        // A subject's grid may hold millions of points: the look for a signal goes by them.
        if (vt_pass_stopped(ctx)) {
            ctx->exec_variant = variant;
            return false;
        }
        if (!place_point(ps, k, last)) {
            cell[k] = -kNumBig;
            continue;
        }
        if (ps.state) vt_point_state_restore(ctx, ps.prog, k);
        vt_run_program(ctx);
        if (ps.state) vt_point_state_save(ctx, ps.prog, k);
        // A run the statements stopped left "_ll" as it was: the point has no value.
        if (ctx->run_failed) {
            ctx->exec_variant = variant;
            vt_run_failed(ctx, o);
            fail_message(ctx, kVtMsgProgramFailedIter, o);
            return false;
        }
        if (excluded) continue;
        if (direct) {
            if (!vt_gather_point(ctx, lv, k, ps.grad)) continue;
        } else {
            vt_gather_derivatives(ctx);
            if (!vt_cell_add(cell[k], ctx->obs_ll, ctx->dist_code)) continue;
            if (ps.grad)
                for (int i = 0; i < lv->n_point_arrays; i++) lv->point_arrays[i][k] += lv->gradient[i];
        }
        if (last) {
            cell[k] += subject_terms(ps);
            if (ps.grad) subject_gradient_terms(ps, k);
        }
    }
    ctx->exec_variant = variant;
    if (last && !excluded) return subject_end(ps, o);
    return true;
}

// One observation without RANDOM statements; false = failed evaluation.
bool plain_observation(Pass &ps, int o) {
    ProcContext *ctx = ps.ctx;
    if (ctx->obs_excluded[o] && !ctx->keeps_program_state) return true;
    vt_run_program(ctx);
    if (ctx->run_failed) {
        vt_run_failed(ctx, o);
        fail_message(ctx, kVtMsgProgramFailedIter, o);
        return false;
    }
    if (ctx->obs_excluded[o]) return true;
    ctx->gather_bits = ctx->deriv_order ? kVtGatherValue | kVtGatherGradient : kVtGatherValue;
    vt_gather_derivatives(ctx);
    double *cell = ctx->nolevel_point_value;
    double v = ctx->obs_ll;
    *cell = vt_ll_failed(v, ctx->dist_code) ? -kNumBig : *cell + v;
    double V = -*cell;
    if (V >= kVtFailValue) return false;
    if (ctx->replicate) V *= *ctx->replicate_value;
    ctx->objective_value += V;
    *cell = 0.0;
    if (ps.grad) {
        double *t = ctx->nolevel_gradient;
        for (int i = 0; i < ctx->n_params; i++) t[i] = -t[i];
        add_subject_gradient(ps, t);
        if (ps.records) write_record(ps, t, o);
    }
    return true;
}

// The parts of the level's point table for this pass's grid (layout: vt_point_table_bytes).
void bind_table(Pass &ps) {
    RandomLevel *lv = ps.lv;
    ps.table = lv->point_table != nullptr;
    ps.centred = ps.ctx->adaptive || lv->dist_kind != kVtDistNormal;
    if (!ps.table) return;
    const size_t Gq = size_t(lv->grid_size) * size_t(lv->n_effects);
    ps.tab.effects = lv->point_table;
    ps.tab.z = ps.tab.effects + Gq;
    ps.tab.scaled_z = ps.tab.z + Gq;
    ps.tab.terms = ps.tab.scaled_z + Gq;
    ps.tab.live = reinterpret_cast<uint8_t *>(ps.tab.terms + 2 * size_t(lv->grid_size));
}

}  // namespace

size_t vt_point_table_bytes(const ProcContext *ctx, const RandomLevel *lv, int64_t grid_size) {
    if (grid_size <= 0 || ctx->n_random < 1) return 0;
    // Per point: effects, z and S z of every effect the grid spans, a log weight and a
    // quadratic term per level, a liveness byte. Nested levels keep one table, on the
    // innermost level whose grid spans them all, for adaptive centres (the others' centres
    // are the means the program computes per observation).
    double effects = lv->n_effects, levels = 1;
    if (ctx->n_random > 1) {
        if (lv != ctx->levels[0] || !ctx->adaptive) return 0;
        effects = 0;
        for (int l = 0; l < ctx->n_random; l++) effects += ctx->levels[l]->n_effects;
        levels = ctx->n_random;
    }
    const double bytes = double(grid_size) * ((3.0 * effects + 2.0 * levels) * sizeof(double) + 1.0);
    return bytes <= double(kVtPointTableMaxBytes) ? size_t(bytes) : 0;
}

int vt_objective_quadrature(ProcContext *ctx) {
    if (ctx->n_random >= 2) return vt_objective_nested(ctx);
    Pass ps{ctx, ctx->n_random ? ctx->levels[0] : nullptr, 1.4142135623730951 * ctx->qscalefac, false,
            vt_state_record(ctx), {}, false, nullptr, false, false, false, false, false, false, false, false, {}, false, 0, 0.0, 0};
    // The digit counter holds 32 digits: Q^q below 2^31 leaves at most 31 effects when Q >= 2.
    VT_ASSERT(!ps.lv || ctx->method != kVtMethodGauss || ctx->qpoints < 2 || ps.lv->n_effects <= 31);
    ctx->exec_mode = ps.setup_mode = ctx->deriv_order;
    ctx->objective_value = 0.0;
    NlpProblem *opt = ctx->optrec;
    int n = ctx->n_params;
    if (ctx->deriv_order == 1 && opt && opt->gradient) {
        ps.grad = opt->gradient;
        // A prediction pass forms the cells' gradients and sums none: the optimizer's
        // gradient and the outer products stay as the fit left them.
        if (!ctx->keep_point_weights) {
            std::memset(ps.grad, 0, size_t(n) * sizeof(double));
            ps.outer = ctx->empirical && ctx->converged && !ctx->empirical_done && ctx->empirical_matrix;
        }
        if (ps.outer) std::memset(ctx->empirical_matrix, 0, size_t(n) * (n + 1) / 2 * sizeof(double));
    }
    // A prediction pass covers one subject and sums no gradient: it stores no records.
    if (ps.grad && ctx->grad_out && ctx->grad_rec_desc && !ctx->grad_recs_stored && !ctx->keep_point_weights &&
        (ctx->converged || opt->phase == -1.0))
        ps.records = true;
    // The grid's cells are zeroed as the pass's work: a signal can cut the pass before its
    // first subject.
    bool ok = true;
    vt_pass_stop_begin(ctx);
    if (!ps.lv) {
        *ctx->nolevel_point_value = 0.0;
    } else {
        ps.lv->subject_count = 0;
        ps.lv->subject_ready = 0;
        ps.logdet_c = 2.0 * ps.lv->n_effects * std::log(ps.c);
        ok = vt_zero_points(ctx, ps.lv->point_values, size_t(ps.lv->grid_size));
        ps.state = ctx->keeps_program_state && ps.lv->grid_size > 1;
        if (ok && ps.state) ok = vt_point_state_seed(ctx, ps.prog, ps.lv->grid_size);
        // The per-cell arrays exist only when the set-up asked for analytic gradients. An
        // optimizer that takes its gradient from this pass gets it differenced without
        // them: the zeros above must not go back to it as if they had been computed.
        bool arrays =
            ps.lv->point_arrays && ps.lv->n_pair && (ps.lv->dist_kind == kVtDistNormal || ps.lv->support_derivs);
        if (ps.grad && !arrays) {
            ps.grad = nullptr, ps.outer = false;
            if (opt->fd_code == 0 && !ctx->keep_point_weights) {
                ps.differenced = true;
                ctx->deriv_order = 0;
            }
        }
        if (!ps.grad) ps.records = false;
        if (!ps.grad && ctx->keep_point_weights && ctx->deriv_order == 1) weight_derivatives_missing(ps);
        if (ps.grad && ps.lv->null_moves) std::memset(ps.lv->null_moves, 0, size_t(n));
        if (ps.grad)
            for (int i = 0; i < ps.lv->n_point_arrays && ok; i++)
                ok = vt_zero_points(ctx, ps.lv->point_arrays[i], size_t(ps.lv->grid_size));
        // A program that keeps values between runs sees other values in the walks than
        // in the pass; a prediction pass keeps its own point weights.
        ps.laplace = ctx->method == kVtMethodGauss && ctx->adaptive && ps.lv->grid_size == 1 &&
                     ps.lv->dist_kind == kVtDistNormal && !ctx->keeps_program_state && !ctx->keep_point_weights;
        ps.general_form = ctx->method == kVtMethodGauss && ctx->adaptive && ctx->adaptive_scale && ctx->mixed_derivs &&
                          ps.lv->dist_kind == kVtDistNormal && !ctx->keeps_program_state && !ctx->keep_point_weights;
        bind_table(ps);
    }
    if (ps.records) ps.records = vt_grad_records_begin(ctx);
    if (!ok) {
        // A signal cut the zeroing: the pass walks nothing.
    } else if (ctx->read_mode == kVtReadCache && ps.lv) {
        // The prediction pass covers the level's current subject alone.
        const bool one_subject = ctx->keep_point_weights;
        int left = 0;
        for (SubjectRecord *s = one_subject ? ps.lv->cur_subject : vt_share_first(ctx, ps.lv->subjects, &left);
             s && ok && (ok = !vt_pass_stopped(ctx)); s = one_subject ? nullptr : vt_share_next(ctx, s, &left)) {
            for (int i = 0; i < s->n_obs && ok; i++) {
                int o = s->obs[i] - 1;
                // Once the walk's sums stand for the subject's runs, only its last usable
                // observation has work left.
                if (ps.reuse && ps.lv->subject_ready && (!ps.lv->last_used_in_subject[o] || ctx->obs_excluded[o])) continue;
                vt_load_cached_obs(ctx, o);
                ok = level_observation(ps, o);
                if (ok && one_subject && ps.ended) return 0;
            }
        }
    } else if (ctx->read_mode == kVtReadCache) {
        const VtProgramView *v = ctx->program_view;
        const int last = v ? v->last_obs : ctx->n_obs_read - 1;
        for (int o = v ? v->first_obs : 0; o <= last && ok && (ok = !vt_pass_stopped(ctx)); o++) {
            vt_load_cached_obs(ctx, o);
            ok = plain_observation(ps, o);
        }
    } else {
        // The prediction pass covers the one subject whose start was saved.
        bool one_subject = ps.lv && ctx->keep_point_weights;
        int o = 0;
        if (one_subject) {
            vt_point_subject(ctx, ps.lv);
            o = ps.lv->subject_first_obs;
        } else {
            host_ds_rewind(ctx->input_ds, kDsRewindGroup);
        }
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
        for (; ok && (ok = !vt_pass_stopped(ctx)) && vt_read_next_obs(ctx, 1); o++) {
            ok = ps.lv ? level_observation(ps, o) : plain_observation(ps, o);
            if (ok && one_subject && ps.ended) break;
        }
        if (ok && one_subject) {
            vt_point_subject(ctx, ps.lv);
            vt_read_next_obs(ctx, 1);
        }
    }
    if (ps.differenced) ctx->deriv_order = 1;
    if (ok && vt_pass_stopped_now(ctx)) ok = false;
    if (!ok) {
        ctx->objective_value = kVtFailValue;
        if (ctx->retfail && ctx->n_random >= 2) return 1;
        if (ctx->read_mode == kVtReadDataSet) {
            host_ds_rewind(ctx->input_ds, kDsRewindGroup);
            host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
        }
        // A prediction pass sums no gradient: the optimizer's stays as the fit left it.
        if ((ps.grad || ps.differenced) && !ctx->keep_point_weights) return vt_failed_pass_gradient(ctx);
        return 0;
    }
    if (ps.null_moves) {
        // The subjects' own gradients lack the differenced entries: neither their outer
        // products nor their records are kept.
        if (ps.records && host_util_position(ctx->grad_rec_desc->file, 0.0) >= 0) ctx->grad_rec_desc->n_records = 0;
        ps.outer = ps.records = false;
    }
    if (ps.outer) ctx->empirical_done = 1;
    if (ps.records) ctx->grad_recs_stored = 1;
    // A worker's copy evaluates a share only: the main thread differences the pooled sums
    // (a share's differences would add up to the total's only to rounding).
    if (ps.differenced && ctx->program_view) ctx->program_view->differenced = 1;
    if (ps.differenced && !ctx->program_view) vt_objective_forward_differences(ctx);
    if (ps.null_moves && !ctx->program_view) vt_null_moves_difference(ctx, ps.lv);
    return 0;
}

