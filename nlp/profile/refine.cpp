// Refining the limits of one side that the search on stored points left open: the
// problem is re-posed as the least-squares system whose roots are the profile's
// threshold crossings and solved directly, starting from the nearest stored points.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/profile/profile_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kHuge = kNumBig;
// Every intermediate level halves the distance to the last level reached or moves past
// it; this bound only guards the loop.
constexpr int kMaxSolvesPerLevel = 200;
// A re-posed objective above this is no root: the threshold is not met.
constexpr double kRootTolerance = 0.001;


bool missing(double v) { return nlp_is_missing_or_inf(v); }

// The problem as the least-squares system of the limit of parameter k.
void repose(NlpProblem *p, PclState *s) {
    const PclOptions *opt = s->options;
    const int n = p->n;
    p->technique = s->technique;
    // One residual per parameter: the gradient entries, with entry k replaced by the distance to
    // the threshold.
    p->m = n;
    p->print_level = opt->print > 1 ? 2.0 : 0.0;
    // The sum of squares is always minimised, whichever direction the user's own objective has.
    p->maximize = 0;
    p->least_squares = 1;
    p->plain_objective = 1;
    p->update = 1;
    p->hescal = s->technique == kNlpLevmar ? 1 : 0;
    p->inhess_flag = 0;
    p->inhessian = num_missing;
    p->restart = s->technique == kNlpCongra ? 0 : 2147483647;
    // Needed even for a problem posed without bounds, because the search confines parameter k to
    // one side of the estimate through lower[k] and upper[k].
    p->has_bounds = 1;
    p->line_search = 2;
    p->instep = 1;
    p->max_step = kHuge;
    p->damp_step = num_missing;
    p->ls_precision = 0.4;
    p->max_step_iters = 0;
    p->hess_sing_tol = 1e-8;
    p->optcheck_radius = num_missing;
    p->deriv_level = 1;
    p->fd_code = s->fd_code;
    p->skip_residual_save = s->fd_flag;
    p->fd_switch = -1;
    p->fdigits = p->cdigits = 15.653559774527022;
    p->hess_storage = kNlpHessPacked;
    p->step_warn = kHuge;
    p->min_iter = 0;
    p->max_iter = opt->inner_max_iter;
    // Ten objective calls per iteration, multiplied by 2n under finite differences: with n = 5 and
    // 50 iterations that is 500 calls, or 5000.
    p->max_func = 10.0 * opt->inner_max_iter * (s->fd_code != 0 ? 2.0 * n : 1.0);
    p->gconv = 1e-8;
    p->absconv = 1e-6;
    p->absgconv = 1e-5;
    p->absfconv = p->fconv = p->fconv2 = p->absxconv = p->xconv = p->gconv2 = p->fsize = p->xsize = 0.0;
    if (p->crit_runs) std::memset(p->crit_runs, 0, 20 * sizeof(int));
    p->objective_fn = s->objective_fn;
    p->gradient_fn = s->gradient_fn;
    p->hessian_fn = s->hessian_fn;
    p->iteration_hook = s->hook_fn;
    p->user_hook = nullptr;
    // The residuals take the second nx entries of the buffer; the first nx hold the base gradient,
    // so the two must not overlap.
    p->residuals = s->grad_buffer + s->nx;
    p->hessian = s->inner_hessian;
    p->hescal_d = s->hescal_buffer;
    p->fd_work = s->fd_buffer;
    p->tech_work = s->reduced_buffer;
    nlp_line_search_install(p);
    nlp_qn_update_install(p);
}

// Context of one side. The bounds lo and up are those on entry, kept because the search overwrites
// them in the problem, and xcur points into the second nx block of the state's xhat.
struct Refine {
    NlpProblem *p;
    PclState *s;
    int k, slot, lower;
    double xh, lo, up;
    int64_t first;                // first record of the block
    double *xcur;                 // the point of the last level reached
};

bool target_of(Refine &r, double alpha, double *target) {
    if (pcl_threshold(r.s->f_scaled, r.s->u, alpha, target) != 0) {
        host_message(kNlpMsgs, kNlpMsgPclQuantile, alpha);
        return false;
    }
    return true;
}

// Start probe for a side without usable stored points: a point near the estimate at
// which the re-posed system can be evaluated. False when none within 0.001 of it.
bool probe(Refine &r) {
    NlpProblem *p = r.p;
    PclState *s = r.s;
    const int k = r.k;
    // With standard errors the step is about 0.67 of one, the half width of a 50% Wald interval.
    // Without them it is a tenth of the estimate but at least 0.1: an estimate of 20 gives 2, one
    // of 0.3 gives 0.1.
    const double step = s->se ? num_probit(0.75) * s->se[k] : (std::fabs(r.xh) >= 1.0 ? 0.1 * std::fabs(r.xh) : 0.1);
    s->obj_calls = s->grad_calls = s->hess_calls = 0;
    if (r.lower == 0) {
        p->lower[k] = r.xh;
        p->upper[k] = r.up;
        p->x[k] = std::fmin(r.xh + step, r.up);
    } else {
        p->lower[k] = r.lo;
        p->upper[k] = r.xh;
        p->x[k] = std::fmax(r.xh - step, r.lo);
    }
    // Each failure halves the distance to the estimate. From 0.1 that allows seven halvings, down
    // to about 0.0008, before giving up. An estimate already on its bound starts at distance 0 and
    // gets a single try.
    for (;;) {
        if (nlp_call(p, p->objective_fn, kNlpEvalValue) && nlp_call(p, p->gradient_fn, kNlpEvalGradient)) return true;
        if (std::fabs(p->x[k] - r.xh) <= 0.001) return false;
        p->x[k] = 0.5 * (p->x[k] + r.xh);
    }
}

}  // namespace

// Walks the flagged levels outward from the estimate, filling one limit position for each. Returns
// 0 even when levels stay open, and -2 only when a threshold cannot be computed; inconsistent
// bookkeeping aborts the step.
int nlp_pcl_refine(NlpProblem *p) {
    PclState *s = pcl_state(p);
    const PclOptions *opt = s->options;
    const int n = p->n, k = s->param;
    Refine r{p, s, k, 2 * s->param_ordinal + (s->side != 0 ? 0 : 1), s->side, s->xhat[k], p->lower[k], p->upper[k],
             0, s->xhat + s->nx};
    repose(p, s);
    // Without a flagged level the search for the first one below would run past the end of the
    // flags.
    if (s->lv.n_alpha_slots < 1) host_abort(kStatusInternal, 0);
    r.first = s->block_start[r.slot];
    // For a small objective the fixed 1e-6 would accept a residual that is large beside it, so the
    // criterion shrinks with its square: 0.1 gives 1e-8. This must follow repose, which sets the
    // fixed value.
    if (std::fabs(s->f_scaled) < 1.0) p->absconv = s->f_scaled * s->f_scaled * 1e-6;
    std::memcpy(p->x, s->xhat, sizeof(double) * static_cast<size_t>(n));
    std::memcpy(p->status, s->status_copy, sizeof(int) * static_cast<size_t>(n));
    std::memcpy(r.xcur, s->xhat, sizeof(double) * static_cast<size_t>(n));
    // Positions 0 to t-1 are profile points and t to mpnt-1 the limits, one per flagged level: 8
    // points and 4 levels put the limits at 8 to 11.
    const int t = s->block_points[r.slot], mpnt = t + s->lv.n_flagged;
    int result = 0;
    // Every normal exit goes through here, putting back the estimate, its status and the entry
    // bounds of k. The settings made by repose are not undone.
    auto leave = [&]() {
        std::memcpy(p->x, s->xhat, sizeof(double) * static_cast<size_t>(n));
        std::memcpy(p->status, s->status_copy, sizeof(int) * static_cast<size_t>(n));
        p->lower[k] = r.lo;
        p->upper[k] = r.up;
        return result;
    };

    // A side without any stored value first needs a point where the system evaluates.
    int a0 = 0;
    while (s->lv.flags[a0] == 0) ++a0;
    // The first flagged level has the largest alpha and so the threshold nearest the estimate. It
    // has to be in the state before the probe, whose evaluations depend on the target.
    double target = 0.0;
    if (!target_of(r, s->lv.levels[a0], &target)) {
        result = -2;
        return leave();
    }
    s->target = target;
    bool any = false;
    for (int j = 0; j < mpnt && !any; ++j) any = !missing(s->point_fvals[j]);
    if (!any && !probe(r)) return leave();

    // Alpha of the last level reached. The start value 1 stands for the estimate itself, where the
    // chi-square quantile is 0 and the threshold equals f_scaled.
    double aw = 1.0;
    int jpnt = t;
    for (int a = 0; a < s->lv.n_alpha_slots; ++a) {
        if (s->lv.flags[a] == 0) continue;
        const double level = s->lv.levels[a];
        // The search on stored points already found this limit; its point becomes the base from
        // which later levels are approached.
        if (!missing(s->point_fvals[jpnt])) {
            ProfilePoint h;
            pcl_read_record(s, r.first + jpnt, &h, r.xcur);
            aw = level;
        } else {
            double ac = level;
            int intermediate = 0;
            for (int solves = 0; solves < kMaxSolvesPerLevel; ++solves) {
                if (!target_of(r, ac, &target)) {
                    result = -2;
                    return leave();
                }
                s->target = target;
                // Set afresh for every solve, since the steps below tighten the inner bound for
                // one target only.
                p->lower[k] = r.lower == 0 ? r.xh : r.lo;
                p->upper[k] = r.lower == 0 ? r.up : r.xh;
                // Nearest stored values above (ia) and below (ib) the target.
                int ia = -1, ib = -1;
                for (int j = 0; j < jpnt; ++j) {
                    const double f = s->point_fvals[j];
                    if (missing(f)) continue;
                    if (f >= target && (ia < 0 || f - target < s->point_fvals[ia] - target)) ia = j;
                    if (f < target && (ib < 0 || target - f < target - s->point_fvals[ib])) ib = j;
                }
                // With values on both sides, the inner point must be the direct predecessor of ia,
                // not just the closest value below. For 4, 5, 7, 9 and target 6, ia is 2 and ib is
                // 1; were position 1 missing, no stored point would tighten the bound.
                if (ia >= 0 && ib >= 0) ib = ia - 1 >= 0 && !missing(s->point_fvals[ia - 1]) ? ia - 1 : -1;
                const int start = ia >= 0 ? ia : ib;
                if (start < 0) {
                    std::memcpy(p->x, r.xcur, sizeof(double) * static_cast<size_t>(n));
                } else {
                    ProfilePoint h;
                    pcl_read_record(s, r.first + s->point_record[start], &h, p->x);
                    // With nothing stored above the target, the start is whichever lies farther
                    // out, the stored point or the last one reached, as the crossing is still
                    // beyond both.
                    const bool farther = r.lower == 0 ? r.xcur[k] > p->x[k] : r.xcur[k] < p->x[k];
                    if (ia < 0 && farther) std::memcpy(p->x, r.xcur, sizeof(double) * static_cast<size_t>(n));
                }
                // The solve stays outside the last point known to lie below the threshold.
                if (ib >= 0) {
                    double v = s->point_values[ib];
                    // Moves the bound slightly towards the estimate: for an estimate of 10 and v =
                    // 12 it becomes about 11.9999. If both are zero the result is NaN, which fmax
                    // and fmin ignore.
                    v += (r.xh - v) * 0.001 / (std::fabs(r.xh) + std::fabs(v));
                    if (r.lower == 0) p->lower[k] = std::fmax(p->lower[k], v);
                    else p->upper[k] = std::fmin(p->upper[k], v);
                }
                // Alphas fall from level to level, so thresholds rise and a new limit may not lie
                // inside the last one reached.
                if (r.lower == 0) p->lower[k] = std::fmax(p->lower[k], r.xcur[k]);
                else p->upper[k] = std::fmin(p->upper[k], r.xcur[k]);
                double guard = r.lower == 0 ? kHuge : -kHuge;
                if (s->saved_problem->cov_vector != nullptr && s->se != nullptr) {
                    // Distance past which a failed solve is not retried: with alpha 0.05, a
                    // standard error of 2 and the factor 1000, about 1.96 * 2 * 1000 = 3920 from
                    // the estimate.
                    const double w = num_probit(1.0 - ac / 2.0) * s->se[k] *
                                     (missing(opt->range_factor) ? 1000.0 : opt->range_factor);
                    guard = r.lower == 0 ? r.xh + w : r.xh - w;
                }
                s->obj_calls = s->grad_calls = s->hess_calls = 0;
                // The zero leaves parameter k free: its value is an unknown of the system, and the
                // solution's x[k] is the limit.
                const int rc = nlp_pcl_optimize_fixed(p, 0, k, ac);
                if (rc == kPclTechniqueUnusable) host_abort(kStatusInternal, 0);
                // A solution held at the inner bound is no crossing: the position stays open.
                if (p->status[k] == (r.lower == 0 ? kNlpBoundLower : kNlpBoundUpper)) break;
                // Found only when the technique succeeded at a root of the system: a
                // stationary point with a residual left is not on the threshold.
                int code = rc;
                // The final values can overrule the reported stop reason, so a run that ended for
                // another non-negative reason still counts if it meets a criterion.
                if (p->f <= p->absconv) code = kNlpTermAbsconv;
                else if (p->absgconv >= p->max_proj_grad) code = kNlpTermAbsgconv;
                const bool root = p->f <= kRootTolerance;
                const bool success = rc >= 0 && root &&
                                     (code == kNlpTermAbsconv || code == kNlpTermAbsgconv || code == kNlpTermGconv ||
                                      code == kNlpTermFconv2 || code == kNlpTermAllFixed);
                if (success) {
                    const bool at_outer = p->status[k] == (r.lower == 0 ? kNlpBoundUpper : kNlpBoundLower);
                    if (at_outer) {
                        // Beyond the bound: this and every later level end on it.
                        int pos = jpnt;
                        // Smaller alphas lie still farther out, so the remaining levels all end on
                        // this bound. Each gets an open record carrying the point, which tells it
                        // from a bare placeholder, and its own threshold as the value.
                        for (int b = a; b < s->lv.n_alpha_slots; ++b) {
                            if (s->lv.flags[b] == 0) continue;
                            double tb = 0.0;
                            if (!target_of(r, s->lv.levels[b], &tb)) {
                                result = -2;
                                return leave();
                            }
                            pcl_write_record(s, r.first + pos, ProfilePoint{kPclRecOpen, k, b, s->lv.levels[b], tb},
                                             p->x);
                            s->point_fvals[pos] = tb;
                            s->point_values[pos] = p->x[k];
                            s->point_record[pos] = pos;
                            ++pos;
                        }
                        jpnt = pos;
                        goto final_check;
                    }
                    // An intermediate level is only a stepping stone and is not recorded. Say 0.5
                    // was reached and 0.1 failed: 0.3 is tried, and on success the doubled step
                    // would lead to -0.1, so ac is clamped to 0.1 and the next success is stored
                    // as the limit.
                    if (intermediate > 0) {
                        const double d = ac - aw;
                        aw = ac;
                        std::memcpy(r.xcur, p->x, sizeof(double) * static_cast<size_t>(n));
                        ac += 2.0 * d;
                        if (ac <= level) ac = level, intermediate = 0;
                        continue;
                    }
                    // Once its value is no longer missing, this position also serves as a stored
                    // point when later levels choose their start and bound.
                    s->point_record[jpnt] = jpnt;
                    s->point_fvals[jpnt] = target;
                    s->point_values[jpnt] = p->x[k];
                    pcl_write_record(s, r.first + jpnt, ProfilePoint{kPclRecFound, k, a, ac, target}, p->x);
                    pcl_notify_limit(p, k, ac, target, p->x);
                    aw = ac;
                    std::memcpy(r.xcur, p->x, sizeof(double) * static_cast<size_t>(n));
                    break;
                }
                const bool beyond = r.lower == 0 ? p->x[k] > guard : p->x[k] < guard;
                // Retreats halfway towards the last level reached while the alphas differ by more
                // than 0.01. After 0.05, a failure at 0.01 leads to 0.03, but one at 0.045 is
                // given up at once.
                if (!beyond && aw > ac + 0.01) {
                    ac = 0.5 * (ac + aw);
                    std::memcpy(p->x, r.xcur, sizeof(double) * static_cast<size_t>(n));
                    ++intermediate;
                    continue;
                }
                // The remaining levels are given up; their placeholders stay.
                return leave();
            }
        }
        if (++jpnt > mpnt) {
            host_log_printf("PLC: Bad jpnt=%li mpnt=%li", static_cast<long>(jpnt), static_cast<long>(mpnt));
            host_abort(kStatusInternal, 0);
        }
    }
final_check:
    // Each flagged level must have used exactly one position, whether found, left open or ended on
    // the bound; otherwise records and levels no longer match.
    if (jpnt != mpnt) {
        host_log_printf("PLC: Not Equal: Bad jpnt=%li not equal to mpnt=%li", static_cast<long>(jpnt),
                        static_cast<long>(mpnt));
        host_abort(kStatusInternal, 0);
    }
    return leave();
}
