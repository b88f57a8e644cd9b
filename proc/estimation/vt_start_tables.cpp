// The starting evaluation of a BY group: the PARMS grid evaluated point by point, the
// number of quadrature points chosen at the first valid point, the Dimensions table
// and the Parameters table; the best grid point becomes the start.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

// The marginal likelihood's objective and rule build (their room links them).
int vt_objective(ProcContext *ctx);
int vt_gauss_hermite_rule(ProcContext *ctx);

namespace {

// The model-program runs a fit from a valid start makes at the least, whatever its data:
// every pass runs each observation once or more. The optimizer evaluates the start, a pass
// (the start's own pass, where it took the gradient for the optimizer's first ask, counts
// as that one); a fit that converges then has run the iterations MINITER asks for, a pass
// each, and the covariance of the estimates differences a gradient pass per parameter each
// way (one way when forward differences are named); one that stops on MAXITER or MAXFUNC
// before has made that many iterations or evaluations. Told to the host, they let a long
// fit have native code at once. The runs are counted for the observations given: the used
// ones, or those read before the first data pass has told them apart.
int64_t fit_runs_at_least(const ProcContext *ctx, int64_t observations) {
    const NlpProblem *p = ctx->optrec;
    if (!p || ctx->technique_none) return 0;
    double passes = p->min_iter > 0 ? double(p->min_iter) : 0.0;
    if (p->job && p->job->want_cov) {
        const bool forward = ctx->fdhessian_mode == kVtFdForward || ctx->fd_mode == kVtFdForward;
        passes += double(forward ? p->n : 2 * p->n);
    }
    passes = 1.0 + std::fmin(passes, std::fmin(p->max_iter, p->max_func));
    return static_cast<int64_t>(passes) * observations;
}

constexpr double kFailed = 1.1579208923731618e77;   // what a failed evaluation returns

struct Kept {
    int32_t index;
    int32_t slot;      // its row of saved random-effect modes
    double value;
};
static_assert(sizeof(Kept) == 16);

// The order of the kept points: by value, and among equal values by their place in the
// grid. The points are kept as a heap with the last of them on top, so that a point joins
// (and the last leaves) in log BEST steps rather than in BEST; sorted at the grid's end,
// they list in the same order as a list kept sorted throughout would.
bool kept_before(const Kept &a, const Kept &b) {
    return a.value < b.value || (a.value == b.value && a.index < b.index);
}

// Point a of the given value into the heap of the best kept (n_kept of best): it joins
// while there is room, or in place of the last kept when it comes before it (a later
// point of equal value does not: the earlier stays). The row slot it takes, which the
// entry that drops out frees; -1 where it is not kept.
int32_t keep_point(Kept *kept, int &n_kept, int best, int a, double value) {
    if (!(value < kFailed) || (n_kept == best && !(value < kept[0].value))) return -1;
    int32_t slot = n_kept;
    if (n_kept == best) {
        std::pop_heap(kept, kept + best, kept_before);
        slot = kept[best - 1].slot;
    } else {
        ++n_kept;
    }
    VT_ASSERT(slot >= 0 && slot < best);
    kept[n_kept - 1] = Kept{a, slot, value};
    std::push_heap(kept, kept + n_kept, kept_before);
    return slot;
}

// Model-program runs in one evaluation of the likelihood above which an evaluation takes
// some seconds even for a small model, and a fit minutes or hours.
constexpr double kLongEvaluationRuns = 1e7;

// Before the first evaluation that large, once per BY group: a note with the number of
// program runs one evaluation takes, and the iteration lines of the log turned on, so that
// a long fit is seen to progress.
void note_long_evaluation(ProcContext *ctx) {
    VtEstimation *e = vt_estimation(ctx);
    if (!e || e->long_evaluation) return;
    const RandomLevel *outer = ctx->n_random > 0 ? ctx->levels[0] : nullptr;
    const double points = outer && outer->grid_size > 0 ? outer->grid_size : 1;
    const double runs = double(ctx->n_obs_used) * points;
    if (!(runs > kLongEvaluationRuns)) return;
    e->long_evaluation = 1;
    host_message(kVtMsgs, kVtMsgNoteLongEvaluation, runs, ctx->n_obs_used, ctx->n_obs_used == 1 ? "" : "s", points,
                 points == 1 ? "" : "s");
}

double evaluate(ProcContext *ctx) {
    note_long_evaluation(ctx);
    if (vt_objective(ctx) != 0) return kFailed;
    return ctx->objective_value;
}

// The number of points the BY group integrates with: the one writer of ctx->qpoints.
void set_qpoints(ProcContext *ctx, int q) { ctx->qpoints = q; }

// The count the BY group asks for: QPOINTS as given, or -1 to choose it. A discrete level's
// support is its own rule (count 0), except in a later BY group without QPOINTS, which
// searches as a normal level does.
int requested_qpoints(const ProcContext *ctx) {
    VT_ASSERT(ctx->qpoints_option == -1 || ctx->qpoints_option >= 1);   // the parser rejects QPOINTS=0
    if (ctx->method != kVtMethodDiscrete) return ctx->qpoints_option;
    return ctx->qpoints_option != -1 || !ctx->later_by_group ? 0 : -1;
}

// The evaluation whose value stands for the start. Where the grid has one point (serial
// given) the fit starts there, and the optimizer's first asks are its value and gradient:
// where they can be served (which for nested levels depends on the rule just built), this
// pass takes the gradient too, and *serial records it, so that the start tables can leave
// it as the objective's last point (one pass for both).
double evaluate_start(ProcContext *ctx, uint32_t *serial) {
    if (!serial || !vt_start_point_servable(ctx)) return evaluate(ctx);
    ctx->deriv_order = 1;
    const double value = evaluate(ctx);
    ctx->deriv_order = 0;
    if (value < kFailed) {
        *serial = ctx->pass_serial;
        return value;
    }
    // A point whose pass with the gradient fails is judged as before, on its values alone.
    return host_interrupted() ? value : evaluate(ctx);
}

// Builds the rule for q points and evaluates (the start's evaluation with serial); the
// value, or kFailed.
double rule_and_evaluate(ProcContext *ctx, int q, uint32_t *serial = nullptr) {
    set_qpoints(ctx, q);
    if (vt_gauss_hermite_rule(ctx) != 0) return kFailed;
    return evaluate_start(ctx, serial);
}

// Where the program has one start and no grid, a fault of the start is said of the start:
// the grid's messages name a point of a grid the program does not have. The message of the
// start takes the same arguments without the point's number.
int start_number(int grid_number) {
    switch (grid_number) {
    case kVtMsgGridAllFailed: return kVtMsgStartAllFailed;
    case kVtMsgGridPointSkipped: return kVtMsgStartPointSkipped;
    case kVtMsgGridVarianceNegative: return kVtMsgStartVarianceNegative;
    case kVtMsgGridGIndefinite: return kVtMsgStartGIndefinite;
    case kVtMsgGridGNotFinite: return kVtMsgStartGNotFinite;
    case kVtMsgGridDistParamsOut: return kVtMsgStartDistParamsOut;
    case kVtMsgGridResponseTooLarge: return kVtMsgStartResponseTooLarge;
    case kVtMsgGridLoglikUnusable: return kVtMsgStartLoglikUnusable;
    case kVtMsgGridSupportImplied: return kVtMsgStartSupportImplied;
    case kVtMsgGridSupportNotFinite: return kVtMsgStartSupportNotFinite;
    case kVtMsgGridSupportProbability: return kVtMsgStartSupportProbability;
    case kVtMsgGridPointBelow: return kVtMsgStartPointBelow;
    case kVtMsgGridPointAbove: return kVtMsgStartPointAbove;
    case kVtMsgGridPointMissing: return kVtMsgStartPointMissing;
    case kVtMsgGridModelVarianceBelowSingvar: return kVtMsgStartModelVarianceBelowSingvar;
    case kVtMsgGridModelVarianceNegative: return kVtMsgStartModelVarianceNegative;
    }
    VT_ASSERT(!"a grid message without a message of the start");
    return grid_number;
}

// A point's message (point 0-based), or the start's where the grid has one point.
template <typename... A>
void point_message(const ProcContext *ctx, int grid_number, int point, A... args) {
    if (ctx->grid_size <= 1) host_message(kVtMsgs, start_number(grid_number), args...);
    else host_message(kVtMsgs, grid_number, point + 1, args...);
}

// Why every evaluation at a grid point failed, looked for once they have: a
// normal RANDOM level whose G has a negative variance, is indefinite or not finite, or, with
// one level, a subject whose first usable observation has a log-likelihood the integration
// cannot use with the effects at zero (the checks of the subject set-up of the likelihood
// passes). Such a point is skipped with a warning that names the observation and the value,
// and the grid goes on. Only the methods whose evaluation fails there are checked.
bool has_covariance(const RandomLevel *lv) {
    const int q = lv->n_effects;
    return lv->dist_kind == kVtDistNormal && q > 0 && lv->expr_values && lv->n_exprs == q + q * (q + 1) / 2;
}

struct PointCheck {
    ProcContext *ctx;
    int point;        // 0-based grid point
    bool usable = true;

    // The program's run for the loaded observation; false when it failed (the evaluation
    // reports that itself).
    bool run() {
        ctx->exec_mode = kProgramRunValues;
        vt_run_program(ctx);
        return !ctx->run_failed;
    }

    void covariance(int o) {
        for (int li = 0; li < ctx->n_random && usable; ++li) {
            RandomLevel *lv = ctx->levels[li];
            if (!has_covariance(lv)) continue;
            ctx->current_level = li;
            const VarDescriptor *sv = lv->subject_var;
            const int sv_len = sv ? sv->name_len : 0;
            const char *sv_name = sv ? sv->name : "";
            if (vt_g_matrix(ctx) != 0 || lv->g_failed) {
                point_message(ctx, kVtMsgGridGNotFinite, point, sv_len, sv_name, o + 1);
                usable = false;
            } else if (lv->g_indefinite) {
                const int q = lv->n_effects;
                const int k = vt_g_variance_negative(lv, ctx->singvar);
                if (k >= 0 && k < lv->effect_names.count) {
                    const ProgramSymbol *e = lv->effect_names.entries[k];
                    point_message(ctx, kVtMsgGridVarianceNegative, point, int(e->name_len), e->name,
                                 *lv->expr_values[q + k * (k + 1) / 2 + k], o + 1);
                } else {
                    point_message(ctx, kVtMsgGridGIndefinite, point, sv_len, sv_name, o + 1);
                }
                usable = false;
            }
        }
    }

    const char *dist_name() const {
        static const char *const names[] = {"normal", "t",       "binary", "binomial", "Poisson",
                                            "general", "negative binomial", "gamma"};
        return names[ctx->dist_code];
    }

    // At a subject's first usable observation, as the likelihood's subject set-up judges it.
    void loglik(int o) {
        if (!ctx->ll_value) return;
        const double ll = *ctx->ll_value;
        if (!(std::isfinite(ll) && vt_ll_failed(ll, ctx->dist_code))) return;
        const double v = ctx->variance_value ? *ctx->variance_value : 0.0;
        if (ctx->variance_value && v >= 0.0 && v < ctx->singvar)
            point_message(ctx, kVtMsgGridModelVarianceBelowSingvar, point, o + 1, int(ctx->variance_text_len),
                         ctx->variance_text, dist_name(), v, ctx->singvar);
        else if (ctx->variance_value && v < 0.0)
            point_message(ctx, kVtMsgGridModelVarianceNegative, point, o + 1, int(ctx->variance_text_len),
                         ctx->variance_text, dist_name(), v);
        else if (ctx->dist_code != kVtDistGeneral && ctx->dist_code >= 0 && ctx->dist_code <= kVtDistGamma)
            point_message(ctx, kVtMsgGridDistParamsOut, point, o + 1, dist_name());
        else
            point_message(ctx, kVtMsgGridLoglikUnusable, point, o + 1, ll);
        usable = false;
    }

    // A response of the normal or t distribution too large for its residual to be squared
    // fails the log-likelihood at every point of every rule, at whichever observation of
    // its subject it stands: the value is named. Whether the loaded observation's response
    // is such a value, which the observation's run then confirms (response_judged).
    bool response_suspect() const {
        if (!ctx->response_value || !ctx->ll_value ||
            (ctx->dist_code != kVtDistNormal && ctx->dist_code != kVtDistT))
            return false;
        const double y = *ctx->response_value;
        return std::fabs(y) > kVtDistResidualLimit;
    }
    void response_judged(int o) {
        if (!response_suspect() || !vt_ll_failed(*ctx->ll_value, ctx->dist_code)) return;
        point_message(ctx, kVtMsgGridResponseTooLarge, point, o + 1, *ctx->response_value, dist_name(),
                     kVtDistResidualLimit);
        usable = false;
    }

    // A discrete level's support at a subject's first usable observation, as the
    // likelihood's subject set-up forms it.
    void support(int o) {
        const RandomLevel *lv = ctx->levels[0];
        if (lv->dist_kind == kVtDistNormal) return;
        const double p_last = vt_discrete_implied_probability(lv);
        const int bad = std::isnan(p_last) ? 0 : vt_discrete_bad_row(lv);
        if (p_last > 0.0 && p_last < 1.0 && !bad) return;
        host_message(kVtMsgs, kVtMsgLoglikUnusable, o + 1, 0);
        if (std::isnan(p_last)) point_message(ctx, kVtMsgGridSupportNotFinite, point, o + 1);
        else if (bad)
            point_message(ctx, kVtMsgGridSupportProbability, point, o + 1, bad,
                         *lv->expr_values[(bad - 1) * (lv->n_effects + 1) + lv->n_effects]);
        else point_message(ctx, kVtMsgGridSupportImplied, point, o + 1, 1.0 - p_last, p_last);
        usable = false;
    }
};

// Whether one subject fails the evaluation at point a for a reason its pass can name: the
// mode search where the adaptive rule of one normal level searches, or HARDY's integral of a
// likelihood too small for a double at every node. One more evaluation on this thread stops
// at the first subject that fails and names it. What that evaluation leaves behind, the
// stored modes the next one starts from and the counts of failed runs, is as the point's own
// evaluations left it. A point whose modes cannot be saved is not checked.
bool search_fails(ProcContext *ctx, int a) {
    const bool searched =
        ctx->n_random == 1 && ctx->adaptive && ctx->levels[0]->dist_kind == kVtDistNormal && vt_modes_kept(ctx);
    if (!searched && ctx->method != kVtMethodHardy) return false;
    HostMemory *mem = mod_root->memory;
    const int64_t count = searched ? vt_mode_count(ctx) : 0;
    const size_t bytes = sizeof(double) * static_cast<size_t>(count > 0 ? count : 1);
    double *modes = nullptr;
    if (searched) {
        modes = static_cast<double *>(mod_alloc(mem, bytes, kMemRecord));
        if (!modes) return false;
        vt_save_modes(ctx, modes);
    }
    const VtRunFailures failures = ctx->run_failures;
    const double value = ctx->objective_value;
    // On this thread, over every subject, whatever the worker pool.
    const auto pooled = ctx->objective_threaded;
    ctx->objective_threaded = nullptr;
    ctx->search_failure_point = a + 1;
    vt_objective(ctx);
    ctx->objective_threaded = pooled;
    const bool named = ctx->search_failure_point < 0;
    ctx->search_failure_point = 0;
    ctx->objective_value = value;
    ctx->run_failures = failures;
    if (modes) {
        vt_restore_modes(ctx, modes);
        mod_free(mem, modes, bytes);
    }
    return named;
}

bool point_usable(ProcContext *ctx, int a) {
    const bool checked = ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp ||
                         ctx->method == kVtMethodHardy || ctx->method == kVtMethodDiscrete;
    if (!checked || ctx->n_random <= 0) return true;
    bool any = ctx->n_random == 1 && ctx->ll_value;
    for (int li = 0; li < ctx->n_random; ++li) any = any || has_covariance(ctx->levels[li]);
    if (!any) return true;
    PointCheck pc{ctx, a};
    const bool one_level = ctx->n_random == 1;
    const int saved_level = ctx->current_level, saved_mode = ctx->exec_mode;
    if (ctx->compile_area) host_program_begin_pass(1, 0, 0, ctx->compile_area);
    // The failed evaluation left the effects at its last point; the check judges the point
    // as its messages say, with the effects at zero (every pass sets them before its runs).
    for (int li = 0; li < ctx->n_random; ++li)
        std::memset(ctx->levels[li]->effects, 0, size_t(ctx->levels[li]->n_effects) * sizeof(double));
    if (ctx->read_mode == kVtReadCache && one_level) {
        bool ran = true;
        for (SubjectRecord *sub = ctx->levels[0]->subjects; sub && pc.usable && ran; sub = sub->next) {
            if (sub->none_used) continue;
            const int o = sub->first_used;
            vt_load_cached_obs(ctx, o);
            if (!(ran = pc.run())) break;
            pc.covariance(o);
            if (pc.usable) pc.support(o);
            if (pc.usable) pc.response_judged(o);
            if (pc.usable) pc.loglik(o);
            // The subject's other observations run only where the response is suspect.
            for (int i = 0; i < sub->n_obs && pc.usable; i++) {
                const int k = sub->obs[i] - 1;
                if (k == o || ctx->obs_excluded[k]) continue;
                vt_load_cached_obs(ctx, k);
                if (!pc.response_suspect()) continue;
                if (!(ran = pc.run())) break;
                pc.response_judged(k);
            }
        }
    } else if (ctx->read_mode == kVtReadCache) {
        for (int o = 0; o < ctx->n_obs_read && pc.usable; ++o) {
            if (ctx->obs_excluded[o]) continue;
            vt_load_cached_obs(ctx, o);
            if (!pc.run()) break;
            pc.covariance(o);
            if (pc.usable) pc.response_judged(o);
        }
    } else {
        auto rewind = [&] {
            host_ds_rewind(ctx->input_ds, kDsRewindGroup);
            host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
        };
        rewind();
        const uint8_t *subject_end = ctx->levels[0]->subject_end;
        bool subject_start = true;
        for (int o = 0; pc.usable && vt_read_next_obs(ctx, 1); ++o) {
            if (o > 0 && subject_end[o - 1]) subject_start = true;
            if (ctx->obs_excluded[o]) continue;
            if (!pc.run()) break;
            pc.covariance(o);
            if (pc.usable && one_level && subject_start) pc.support(o);
            if (pc.usable) pc.response_judged(o);
            if (pc.usable && one_level && subject_start) pc.loglik(o);
            subject_start = false;
        }
        rewind();
    }
    ctx->current_level = saved_level;
    ctx->exec_mode = saved_mode;
    if (pc.usable) pc.usable = !search_fails(ctx, a);
    if (!pc.usable) mod_raise_severity(&ctx->severity, kStatusWarning);
    return pc.usable;
}

// A log-likelihood quadratic in normal effects makes each subject's integrand a normal
// density: the adaptively centred and scaled rule is then exact at one point and every
// larger count agrees with it to rounding, so the search keeps one point without trying
// more (a QTOL within rounding's reach still tries them).
bool exact_at_one_point(const ProcContext *ctx) {
    if (ctx->method != kVtMethodGauss || !ctx->adaptive || !ctx->adaptive_scale || !ctx->ll_quadratic ||
        ctx->keeps_program_state || !(ctx->qtol >= 1e-10))
        return false;
    for (int l = 0; l < ctx->n_random; l++)
        if (ctx->levels[l]->dist_kind != kVtDistNormal || ctx->levels[l]->g_singular) return false;
    return true;
}

// The outcome of the quadrature-point choice at the first valid point.
enum class PointChoice {
    kChosen,        // the points are chosen; the point's value stands
    kGroupStops,    // the BY group stops
    kPointSkipped,  // every evaluation at the point failed for a reason the point check
                    // names: the next valid point chooses
    kInterrupted,   // a signal came during the passes (a cut pass has no value to choose by)
};

// The quadrature-point choice at the first valid point a; serial as for evaluate_start,
// for the evaluation whose value stands.
PointChoice choose_points(ProcContext *ctx, int a, uint32_t *serial) {
    const bool searched =
        (ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp || ctx->method == kVtMethodDiscrete) &&
        ctx->n_random > 0;
    if (!searched) {
        const double value = evaluate_start(ctx, serial);
        if (host_interrupted()) return PointChoice::kInterrupted;
        if (value >= kFailed && !point_usable(ctx, a)) return PointChoice::kPointSkipped;
        return PointChoice::kChosen;
    }
    const int requested = requested_qpoints(ctx);
    if (requested != -1) {
        const double value = rule_and_evaluate(ctx, requested, serial);
        if (host_interrupted()) return PointChoice::kInterrupted;
        if (value >= kFailed && !point_usable(ctx, a)) return PointChoice::kPointSkipped;
        return PointChoice::kChosen;
    }
    const bool rule = vt_builds_gauss_hermite_rule(ctx->method, ctx->n_random);
    int Q = ctx->method == kVtMethodGauss ? 1 : 10;
    // Where one point is exact its value stands (unless the pass finds G singular).
    double v = rule_and_evaluate(ctx, Q, exact_at_one_point(ctx) ? serial : nullptr);
    if (host_interrupted()) return PointChoice::kInterrupted;
    if (v < kFailed && exact_at_one_point(ctx)) return PointChoice::kChosen;
    bool any_value = v < kFailed;
    double c = 1;
    int prev;
    for (;;) {
        // Each trial's rule keeps the importance-sampling draws of the one before and only
        // draws the points it adds, so that successive values differ by the added points
        // alone; the closing rebuild for the smaller count draws nothing.
        prev = ctx->prev_qpoints = Q;
        const double r = std::fabs(v) < ctx->qtol ? ctx->qtol : v;
        // QFAC is any real; the count is formed in double so that a huge step ends the
        // search (as beyond QMAX) instead of wrapping the integer.
        double next_real = Q < 10 ? Q + 2.0 : std::floor(Q + ctx->qfac);
        // No rule is built beyond the largest whose weights all hold: a step past it tries
        // that rule instead, and the choice ends there.
        const bool capped = rule && next_real > kVtGaussHermiteMaxPoints && kVtGaussHermiteMaxPoints <= ctx->qmax;
        if (capped && Q < kVtGaussHermiteMaxPoints) {
            host_message(kVtMsgs, kVtMsgQpointsChoiceCapped, kVtGaussHermiteMaxPoints, next_real);
            next_real = kVtGaussHermiteMaxPoints;
        } else if (capped || !(next_real <= ctx->qmax && next_real <= 2147483647.0)) {
            if (!any_value && !point_usable(ctx, a)) return PointChoice::kPointSkipped;
            if (capped) host_message(kVtMsgs, kVtMsgQpointsRuleLimit, kVtGaussHermiteMaxPoints, ctx->qtol, prev, c);
            else host_message(kVtMsgs, kVtMsgQpointsNotFound, ctx->qtol, prev, prev == 1 ? "" : "s", c);
            mod_raise_severity(&ctx->severity, kStatusError);
            return PointChoice::kGroupStops;
        }
        Q = static_cast<int>(next_real);
        double w = rule_and_evaluate(ctx, Q);
        if (host_interrupted()) return PointChoice::kInterrupted;
        any_value = any_value || w < kFailed;
        if (w < kFailed) {
            c = std::fabs(w - r) / std::fabs(r);
            if (c < ctx->qtol) break;
        }
        v = w;
    }
    // The smaller of the two counts that agreed is kept. Its value is evaluated afresh
    // at that count, so that the reported objective and the likelihood's state are
    // those of the chosen rule (the reference value may be QTOL itself).
    rule_and_evaluate(ctx, prev, serial);
    if (host_interrupted()) return PointChoice::kInterrupted;
    // A singular G (a variance of zero, or an effect a linear combination of the others)
    // collapses the integral onto fewer dimensions, where every count agrees: the choice then
    // says nothing of the counts the estimates need. The note names which it is.
    for (int l = 0; l < ctx->n_random; l++)
        if (ctx->levels[l]->dist_kind == kVtDistNormal && ctx->levels[l]->g_singular) {
            host_message(kVtMsgs,
                         ctx->levels[l]->g_singular_covariance ? kVtMsgQpointsSingularGCovariance
                                                               : kVtMsgQpointsSingularG,
                         prev);
            break;
        }
    return PointChoice::kChosen;
}

// The note that a start refused by a bound met a strict one, with the bound's value and the
// LCEPS= that moved it inside the constant; false when the bound is not strict.
bool strict_bound_note(const ProcContext *ctx, const ParamInfo &pi, int fault) {
    const double eps = ctx->optrec ? ctx->optrec->feas_tol : 0.0;
    const int len = static_cast<int>(pi.name_len);
    if (fault == kVtMsgGridPointBelow && pi.lower_strict) {
        const double c = pi.lower - eps;
        host_message(kVtMsgs, kVtMsgStrictLowerBound, len, pi.name, pi.lower, c, c, eps, pi.lower);
        return true;
    }
    if (fault == kVtMsgGridPointAbove && pi.upper_strict) {
        const double c = pi.upper + eps;
        host_message(kVtMsgs, kVtMsgStrictUpperBound, len, pi.name, pi.upper, c, c, eps, pi.upper);
        return true;
    }
    return false;
}

// The values of grid point a into point; false when the point is invalid (a value
// missing or outside a given bound, or a data-set row beyond a parameter's values).
// A PARMS data set gives one point per row; otherwise the index is decomposed in mixed
// radix over the parameters' value counts, first parameter fastest.
// Why a grid point cannot be used, for its message: the parameter whose start is at fault.
struct PointFault {
    int param = -1;
    int number = kVtMsgGridPointSkipped;   // the message that says so
};

bool grid_point(const ProcContext *ctx, int a, double *point, PointFault *fault = nullptr) {
    const bool rows = ctx->parms_data != nullptr;
    bool valid = true;
    int r = a;
    for (int k = 0; k < ctx->n_params; ++k) {
        const ParamInfo &pi = ctx->params[k];
        const int count = pi.n_start > 0 ? pi.n_start : 1;
        int idx;
        if (rows) {
            idx = a < count ? a : count - 1;
            if (a >= count) valid = false;
        } else {
            idx = r % count;
            r /= count;
        }
        const double v = pi.start_values ? pi.start_values[idx] : 1.0;
        int number = 0;
        if (!std::isfinite(v)) number = kVtMsgGridPointMissing;
        else if (pi.has_lower && v < pi.lower) number = kVtMsgGridPointBelow;
        else if (pi.has_upper && v > pi.upper) number = kVtMsgGridPointAbove;
        if (number && valid && fault) *fault = PointFault{k, number};
        if (number) valid = false;
        point[k] = v;
    }
    return valid;
}

// OUTQ=: laid out once per run, the BY variables, "Abscissa1", ... over the levels in
// their order and their effects, and with GAUSS "LogWeight"; false when it cannot be.
bool outq_lay_out(ProcContext *ctx) {
    int total = 0;
    for (int i = 0; i < ctx->n_random; ++i) total += ctx->levels[i]->n_effects;
    const bool gauss = ctx->method == kVtMethodGauss;
    HostMemory *mem = mod_root->memory;
    ctx->outq_cursor = static_cast<ObsCursor *>(mod_alloc(mem, sizeof(ObsCursor), kMemRecord));
    const size_t value_bytes = sizeof(double) * static_cast<size_t>(total + 1);
    ctx->outq_values = static_cast<double *>(mod_alloc(mem, value_bytes, kMemRecord));
    if (!ctx->outq_cursor || !ctx->outq_values) return false;
    std::memset(static_cast<void *>(ctx->outq_cursor), 0, sizeof(ObsCursor));
    ctx->outq_cursor->ds = ctx->outq;
    OutputRecord *rec = nullptr;
    if (host_ds_out_begin(ctx->outq, total + (gauss ? 1 : 0) + ctx->n_by, 1, &rec) != 0 || !rec) return false;
    if (ctx->n_by) host_ds_out_copy_vars(rec, ctx->input_ds, ctx->by_vars, ctx->n_by, 0);
    auto numeric = [&](const char *name, int len, double *value) {
        VarDescriptor d;
        host_vardesc_init(&d);
        d.length = 8;
        d.type = kVarNumeric;
        d.name = name;
        d.name_len = static_cast<int16_t>(len);
        host_ds_out_var(rec, &d, 0, value, 8, 0, nullptr);
    };
    char name[32];
    for (int k = 0; k < total; ++k) {
        int len = host_format(name, static_cast<int>(sizeof name), "Abscissa%d", k + 1);
        numeric(name, len, &ctx->outq_values[k]);
    }
    if (gauss) numeric("LogWeight", 9, &ctx->outq_values[total]);
    host_ds_out_end(rec);
    ctx->outq_record = rec;
    return true;
}

// The OUTQ= rows of this BY group: one per point of the first level's grid. With GAUSS
// each level's point index is decomposed over QPOINTS per effect, the abscissas and the
// summed log weights of the rule; with ISAMP each level's draws of the point.
void outq_rows(ProcContext *ctx) {
    if (!ctx->outq || ctx->n_random <= 0 || (ctx->method != kVtMethodGauss && ctx->method != kVtMethodIsamp)) return;
    if (!ctx->outq_record && !outq_lay_out(ctx)) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        mod_raise_severity(&ctx->severity, kStatusWarning);
        return;
    }
    OutputRecord *rec = ctx->outq_record;
    if (ctx->n_by > 0) {
        // The BY values come from the input's current observation: one of this group's.
        host_ds_rewind(ctx->input_ds, kDsRewindGroup);
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
        vt_read_next_obs(ctx, 0);
    }
    const bool gauss = ctx->method == kVtMethodGauss;
    const int Q = ctx->qpoints > 0 ? ctx->qpoints : 1;
    const int rows = ctx->levels[0]->grid_size;
    for (int f = 0; f < rows; ++f) {
        double *v = ctx->outq_values;
        double log_weight = 0;
        int r = f;
        for (int li = 0; li < ctx->n_random; ++li) {
            const RandomLevel *L = ctx->levels[li];
            const int points = L->n_points > 0 ? L->n_points : 1;
            int i = r % points;
            r /= points;
            for (int k = 0; k < L->n_effects; ++k) {
                if (gauss) {
                    *v++ = ctx->gh_abscissas[i % Q];
                    log_weight += ctx->gh_log_weights[i % Q];
                    i /= Q;
                } else {
                    *v++ = L->is_draws[static_cast<size_t>(i) * L->n_effects + k];
                }
            }
        }
        if (gauss) *v = log_weight;
        int st = (rec->flags & 2u) && rec->transfer ? rec->transfer(rec, 0) : host_ds_write_obs(rec, 0);
        HostDataSetHead *head = host_ds_head(rec->ds);
        if (head->write) {
            int w = head->write(ctx->outq_cursor);
            if (st == 0) st = w;
        }
        if (st != 0) {
            host_io_report_status(ctx->outq_cursor, st, 4);
            mod_raise_severity(&ctx->severity, kStatusError);
            return;
        }
    }
}

void dimensions_table(ProcContext *ctx) {
    int w = 40;
    for (int i = 0; i < ctx->n_random; ++i) {
        const RandomLevel *L = ctx->levels[i];
        int len = L->subject_var ? L->subject_var->name_len + 11 : 0;
        if (len > w) w = len;
    }
    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = "Dimensions", .label = kHostLabelDimensions})) return;
    char descr[300];
    double value = 0;
    mod_table_column(t, {kOutTypeFixedText, "Descr", descr, w, host_label_text(kHostLabels, kHostLabelDescription)});
    mod_table_column(t, {kOutTypeDouble, "Value", &value, 0, host_label_text(kHostLabels, kHostLabelValue)});
    mod_table_columns_end(t);
    mod_table_template(t, "Quen.VTR.Dimensions");
    auto row = [&](int label, double v) {
        vt_message_into(descr, w, kVtMsgs, label);
        value = v;
        mod_table_row(t);
    };
    row(kVtMsgDimObsUsed, ctx->n_obs_used);
    row(kVtMsgDimObsNotUsed, ctx->n_obs_read - ctx->n_obs_used);
    row(kVtMsgDimObsTotal, ctx->n_obs_read);
    for (int i = ctx->n_random - 1; i >= 0; --i) {
        const RandomLevel *L = ctx->levels[i];
        if (ctx->n_random == 1) {
            row(kVtMsgDimSubjects, L->n_subjects_rep);
        } else {
            // "Subjects" with the level's subject variable in parentheses.
            vt_message_into(descr, w, kVtMsgs, kVtMsgDimSubjects);
            int end = w;
            while (end > 0 && descr[end - 1] == ' ') --end;
            const char *nm = L->subject_var ? L->subject_var->name : "";
            int len = L->subject_var ? L->subject_var->name_len : 0;
            if (end + len + 3 <= w) {
                descr[end] = ' ';
                descr[end + 1] = '(';
                std::memcpy(descr + end + 2, nm, static_cast<size_t>(len));
                descr[end + 2 + len] = ')';
            }
            value = L->n_subjects_rep;
            mod_table_row(t);
        }
        row(kVtMsgDimMaxObs, L->max_subject_used);
    }
    row(kVtMsgDimParameters, ctx->n_params);
    if ((ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp) && ctx->n_random > 0) row(kVtMsgDimQpoints, ctx->qpoints);
    mod_table_finish(t);
}

// Without BEST= the Parameters table keeps a row of the parameters and the objective for
// every grid point until the group's grid is done: a grid whose rows would take more than
// half the machine's memory is refused before its first evaluation rather than growing
// until the machine runs out.
bool grid_fits_memory(const ProcContext *ctx, int grid) {
    if (ctx->best_given) return true;
    const double row_bytes = double(ctx->n_params + 1) * sizeof(double);
    const double limit = vt_half_machine_memory();
    const double need = double(grid) * row_bytes;
    if (need <= limit) return true;
    host_message(kVtMsgs, kVtMsgGridMemory, double(grid), need / 1048576.0, limit / 1048576.0);
    return false;
}

}  // namespace

// Once the program is final, before the data are read: every observation of the input will
// run at least the fit's passes and the first data pass's (the start's evaluation stands in
// for the optimizer's), which the host can count before the step reads them.
void vt_expect_fit_runs_per_obs(ProcContext *ctx) {
    if (!ctx->compile_area || !ctx->input_ds) return;
    if (const int64_t fit_runs = fit_runs_at_least(ctx, 1))
        host_program_expect_runs_per_obs(fit_runs + 1, ctx->input_ds, ctx->compile_area);
}

// Once the BY group is read, before its first data pass: that pass runs every observation
// read, and the fit the runs above for each of them that is used. Where every one is, the
// compile can then go on beside the first data pass and the start; where the data pass
// rejects many, the host has lost at most a compile on another processor.
void vt_expect_fit_runs(ProcContext *ctx) {
    if (!ctx->compile_area || ctx->n_obs_read <= 0) return;
    if (const int64_t fit_runs = fit_runs_at_least(ctx, ctx->n_obs_read))
        host_program_expect_runs(fit_runs + ctx->n_obs_read, ctx->compile_area);
}

int vt_start_tables(ProcContext *ctx) {
    const int n = ctx->n_params;
    const int grid = ctx->grid_size > 0 ? ctx->grid_size : 1;
    int best = ctx->n_best > 0 ? ctx->n_best : 1;
    if (best > grid) best = grid;
    if (!grid_fits_memory(ctx, grid)) {
        mod_raise_severity(&ctx->severity, kStatusError);
        return 1;
    }
    HostMemory *mem = mod_root->memory;
    auto *kept = static_cast<Kept *>(mod_alloc(mem, sizeof(Kept) * static_cast<size_t>(best), kMemRecord));
    auto *point = static_cast<double *>(mod_alloc(mem, sizeof(double) * static_cast<size_t>(n + 1), kMemRecord));
    const int64_t n_modes = vt_modes_kept(ctx) ? vt_mode_count(ctx) : 0;
    const int64_t mode_bytes = static_cast<int64_t>(sizeof(double)) * n_modes * best;
    double *modes = nullptr;
    if (n_modes > 0) modes = static_cast<double *>(mod_alloc(mem, static_cast<size_t>(mode_bytes), kMemRecord));
    // Every BY group's start takes them anew: they go when it ends.
    auto release = [&] {
        if (modes) mod_free(mem, modes, mode_bytes);
        if (point) mod_free(mem, point, 0);
        if (kept) mod_free(mem, kept, 0);
    };
    if (!kept || !point || (n_modes > 0 && !modes)) {
        release();
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        mod_raise_severity(&ctx->severity, kStatusNoMemory);
        return 1;
    }
    auto done = [&](int result) {
        ctx->pass_stoppable = 0;
        release();
        return result;
    };
    // No last point of the objective crosses into this group's start.
    vt_last_point_clear(ctx);
    // The start's passes take as long as an iteration's on a large data set: a signal cuts
    // them short too. Before the first point has a value there is nothing to fit from, and
    // the BY group ends without estimates; after it, the grid stops at the point reached.
    ctx->pass_stoppable = 1;
    if (ctx->compile_area) {
        host_program_begin_pass(1, 0, 0, ctx->compile_area);
        // Before the start's pass, its grid's points a pass each: the host can compile beside
        // them, so that a start that fails costs at most a compile on another processor.
        if (const int64_t fit_runs = fit_runs_at_least(ctx, ctx->n_obs_used))
            host_program_expect_runs(fit_runs + int64_t(grid) * ctx->n_obs_used, ctx->compile_area);
    }
    if (VtEstimation *e = vt_estimation(ctx)) e->long_evaluation = 0;
    for (int k = 0; k < best; ++k) kept[k] = Kept{-1, k, kFailed};
    int n_kept = 0;   // the kept points, a heap in kept[0 .. n_kept) until the grid ends
    ctx->deriv_order = 0;
    // The pass at a single grid point made with the gradient (evaluate_start), 0 for none.
    uint32_t start_serial = 0;
    uint32_t *start_pass = grid == 1 ? &start_serial : nullptr;
    if (ctx->note_level > 0) host_message(kVtMsgs, kVtMsgNoteStartGrid, grid, grid == 1 ? "" : "s");
    // A grid evaluated point by point for long would give no word until its end.
    const double grid_runs = double(grid) * ctx->n_obs_used;
    if (grid > 1 && grid_runs > kLongEvaluationRuns)
        host_message(kVtMsgs, kVtMsgNoteLargeGrid, grid, grid_runs, ctx->n_obs_used);

    // Parameters: created at the first valid grid point; until then it has no table, and
    // its requests are skipped.
    ModTableWriter params = vt_table_writer(ctx);
    auto create_params = [&] {
        mod_table_create(params, {.name = "Parameters", .label = kHostLabelParameters, .create_option = true,
                                  .table_flag = true, .table_count = 1});
        const NlpName *nm = ctx->optrec ? ctx->optrec->param_names : nullptr;
        for (int k = 0; k < n; ++k) {
            const char *text = nm ? nm[k].text : ctx->params[k].name;
            int len = nm ? nm[k].len : ctx->params[k].name_len;
            mod_table_column(params, {.type = kOutTypeDouble, .name = text, .storage = &ctx->x[k],
                                      .label = host_make_string(text, len), .header = "Parm", .name_len = len});
        }
        mod_table_column(params, {kOutTypeDouble, "NegLogLike", &ctx->objective_value, 0,
                                  host_label_text(kHostLabels, kHostLabelNegLogLike)});
        mod_table_columns_end(params);
        mod_table_template(params, "Quen.VTR.Parameters");
    };
    bool first = true;
    bool strict_noted = false;   // a start was refused by a strict bound, and the log says what that is
    int stopped_at = 0;   // the points evaluated when a signal stopped the grid (0: it was not)
    for (int a = 0; a < grid; ++a) {
        // A grid of many points runs for long: a signal ends it at the point it reached, and
        // the fit goes on from the best point so far to its first iteration, where the
        // signal stops it with that point's results.
        if (a > 0 && host_interrupted()) {
            host_message(kVtMsgs, kVtMsgInterruptedGrid, a, grid);
            stopped_at = a;
            break;
        }
        PointFault fault;
        if (!grid_point(ctx, a, point, &fault)) {
            if (fault.param < 0) {
                point_message(ctx, kVtMsgGridPointSkipped, a);
            } else {
                const ParamInfo &pi = ctx->params[fault.param];
                if (fault.number == kVtMsgGridPointMissing)
                    point_message(ctx, fault.number, a, static_cast<int>(pi.name_len), pi.name);
                else
                    point_message(ctx, fault.number, a, point[fault.param], static_cast<int>(pi.name_len),
                                 pi.name);
                // A strict bound lies LCEPS= inside the constant the program gives: the value
                // refused may be the constant's own side of it. Said once.
                strict_noted = strict_noted || strict_bound_note(ctx, pi, fault.number);
            }
            mod_raise_severity(&ctx->severity, kStatusWarning);
            continue;
        }
        for (int k = 0; k < n; ++k) ctx->x[k] = point[k];
        double value;
        if (first) {
            const PointChoice chosen = choose_points(ctx, a, start_pass);
            if (chosen == PointChoice::kPointSkipped) continue;
            if (chosen == PointChoice::kInterrupted) {
                host_message(kVtMsgs, kVtMsgInterruptedStart);
                mod_raise_severity(&ctx->severity, kStatusError);
                return done(1);
            }
            if (chosen != PointChoice::kChosen) return done(1);
            first = false;
            value = ctx->objective_value;
            outq_rows(ctx);
            dimensions_table(ctx);
            create_params();
        } else {
            value = evaluate(ctx);
            if (host_interrupted()) {
                host_message(kVtMsgs, kVtMsgInterruptedGrid, a, grid);
                stopped_at = a;
                break;
            }
            if (value >= kFailed && !point_usable(ctx, a)) continue;
        }
        ctx->objective_value = value;
        if (!ctx->best_given) mod_table_row(params);
        const int32_t slot = keep_point(kept, n_kept, best, a, value);
        if (slot >= 0 && modes) vt_save_modes(ctx, modes + n_modes * slot);
    }
    std::sort_heap(kept, kept + n_kept, kept_before);
    if (kept[0].index < 0) {
        if (grid <= 1) host_message(kVtMsgs, kVtMsgStartAllFailed);
        else host_message(kVtMsgs, kVtMsgGridAllFailed);
        mod_table_finish(params);
        mod_raise_severity(&ctx->severity, kStatusError);
        return done(1);
    }
    // The rows of every point evaluated would take seconds to print for a grid of a million
    // (80 MB of listing) after the user asked the run to stop: that table ends unprinted, and
    // one of the best points kept takes its place, as with BEST=.
    const bool cut = stopped_at > 0 && !ctx->best_given;
    if (cut) {
        mod_table_end(params);
        params = vt_table_writer(ctx);
        create_params();
    }
    // A signal ends the list of the kept points as it ends a table whose rows are being
    // printed: a million of them take seconds. After a signal the list holds the best point
    // alone, which the fit starts from: the rows taken before it came would print whole (the
    // listing prints a table begun after the signal to its end), so their table ends
    // unprinted and the best point's takes its place.
    int listed = n_kept;
    if (ctx->best_given || cut) {
        auto list = [&](int j) {
            grid_point(ctx, kept[j].index, ctx->x);
            ctx->objective_value = kept[j].value;
            mod_table_row(params);
        };
        list(0);
        for (int j = 1; j < n_kept; ++j) {
            if (host_interrupted()) {
                listed = 1;
                if (j > 1) {
                    mod_table_end(params);
                    params = vt_table_writer(ctx);
                    create_params();
                    list(0);
                }
                break;
            }
            list(j);
        }
    }
    if (listed < n_kept) host_message(kVtMsgs, kVtMsgInterruptedBest, listed, n_kept);
    grid_point(ctx, kept[0].index, ctx->x);
    ctx->objective_value = kept[0].value;
    if (modes) vt_restore_modes(ctx, modes + n_modes * kept[0].slot);
    if (VtEstimation *e = vt_estimation(ctx)) e->first_grid_value = kept[0].value;
    mod_table_finish(params);
    // The listing says where the list and the grid stopped, under the points it shows.
    if (listed < n_kept)
        mod_output_note(params, {.text = host_message_object(kVtMsgs, kVtMsgInterruptedBest, listed, n_kept)});
    if (stopped_at > 0) mod_output_note(params, {.text = host_message_object(kVtMsgs, kVtMsgInterruptedGrid, stopped_at, grid)});
    // The start's pass with the gradient is the last pass made: its gradient and the modes
    // it left (restored above) are the start's.
    if (start_serial != 0 && start_serial == ctx->pass_serial) vt_keep_start_point(ctx);
    vt_start_variances(ctx);
    vt_data_scales(ctx);
    if (ctx->compile_area) host_program_expect_runs(fit_runs_at_least(ctx, ctx->n_obs_used), ctx->compile_area);
    return done(0);
}
