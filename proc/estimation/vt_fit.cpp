// The fit made of an optimizer's result, shared by the extension's path and the module's
// own: the function digits a run uses, the Hessian copied from the extension's record, the
// sandwich covariance of EMPIRICAL, the severity of a failure, and the t tests' degrees of
// freedom.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

// Function digits of the run: raised with the default precision; with nested levels,
// whose objective carries the inner mode searches' tolerance, halved and FCONV taken
// from them. Both optimizer paths difference the objective with these digits.
void vt_function_digits(const ProcContext *ctx, const NlpProblem *p, double *fdigits, double *fconv) {
    const double G = vt_objective_digits(ctx, p->fdigits);
    *fdigits = G;
    *fconv = ctx->n_random > 1 ? num_exp(-2.302585092994046 * G) : p->fconv;
}

// Function digits of the final Hessian: with nested levels whose joint searches are Newton's
// on the analytic Hessian, the objective no longer carries the searches' tolerance, and
// the halved digits would difference it with steps of 1e-2 whose truncation shows in the
// third digit of a standard error. The undivided digits give steps near 1e-3: truncation
// near 1e-5, and the rounding of a sum over subjects in another order (threads) far below
// it. The iterations keep their digits, so that the path to the optimum is what it was.
// The block iteration's log-determinant and the search of a subject with a singular G are
// still differenced, and keep the halved digits.
double vt_covariance_digits(const ProcContext *ctx, double user_fdigits, double fdigits) {
    if (user_fdigits >= kVtDefaultDigits && vt_re_joint_smooth(ctx)) return user_fdigits;
    return fdigits;
}

NlpEvalFn vt_unnamed_hessian_fn(const ProcContext *ctx, const NlpProblem *p) {
    const auto named = [](int mode) { return mode == kVtFdForward || mode == kVtFdCentral; };
    if (p->fd_code == 0) return named(ctx->fdhessian_mode) ? nullptr : &nlp_fd_hessian_gradients_central;
    return named(ctx->fd_mode) ? nullptr : &nlp_fd_hessian_differenced_gradients;
}

// The record's count is the extension's word: a count beyond the buffer is refused
// rather than written past its end.
bool vt_copy_hessian_record(const ZnloHessianRec *h, double *out, int n) {
    const int64_t room = static_cast<int64_t>(n) * (n + 1) / 2;
    if (!h->values || h->count < 0 || h->count > room) return false;
    std::memcpy(out, h->values, sizeof(double) * static_cast<size_t>(h->count));
    return true;
}

void vt_packed_sandwich(const double *A, double *B, int n, double *work) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += vt_packed_at(A, i, k) * vt_packed_at(B, k, j);
            work[static_cast<size_t>(i) * n + j] = s;
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += work[static_cast<size_t>(i) * n + k] * vt_packed_at(A, k, j);
            B[i * (i + 1) / 2 + j] = s;
        }
}

void vt_sandwich_errors(ProcContext *ctx, int n) {
    VtEstimation *e = vt_estimation(ctx);
    e->crossprod_ready = ctx->empirical_done;
    if (!e->crossprod_ready || !ctx->empirical_matrix) {
        // The sandwich needs the subject gradients accumulated at the solution.
        host_message(kVtMsgs, kVtMsgSandwichFailed);
        mod_raise_severity(&ctx->severity, kStatusWarning);
        return;
    }
    HostMemory *mem = mod_root->memory;
    auto *work = static_cast<double *>(mod_alloc(mem, sizeof(double) * static_cast<size_t>(n) * n + 8, kMemRecord));
    if (!work) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        mod_raise_severity(&ctx->severity, kStatusWarning);
        return;
    }
    vt_packed_sandwich(e->cov_estimates, ctx->empirical_matrix, n, work);
    mod_free(mem, work, static_cast<int64_t>(sizeof(double)) * n * n + 8);
    std::memcpy(e->cov_estimates, ctx->empirical_matrix, sizeof(double) * (static_cast<size_t>(n) * (n + 1) / 2));
    for (int j = 0; j < n; ++j) {
        const double v = e->cov_estimates[j * (j + 1) / 2 + j];
        // Whether an error this small counts as none is the estimates table's judgement, on
        // each estimate's own scale.
        e->std_errors[j] = v >= 0 ? std::sqrt(v) : num_missing;
    }
}

int vt_failure_severity(int code, double iterations, int min_iter) {
    if (code >= 0) return 0;
    if (code == kNlpTermStepTooSmall || code == kNlpTermMaxIter) return kStatusWarning;
    if (code == kNlpTermNoDecrease) return iterations < min_iter ? kStatusOk : kStatusError;
    return kStatusError;
}

void vt_explain_failed_evaluation(ProcContext *ctx) {
    // Through the problem's own objective, with the derivatives the run asked for: the
    // mode searches of a pass with them walk otherwise than those of a value alone.
    NlpProblem *p = ctx->optrec;
    if (!p || !p->objective_fn) return;
    const uint8_t itdetails = ctx->itdetails, report = ctx->report_eb_failures;
    ctx->itdetails = 1;
    ctx->report_eb_failures = 1;
    p->objective_fn(p);
    ctx->itdetails = itdetails;
    ctx->report_eb_failures = report;
}

namespace {

// A run that stopped without a result with a variance of a normal RANDOM level where the
// band below SINGVAR holds it. The likelihood takes such a variance within SINGVAR of zero
// as zero and fails below it, so that a Newton step toward an optimum inside the band lands
// past it: the line search cuts each such step to a fraction, and the variance falls by a
// steady share per iteration until a limit stops the run. Only an effect without
// covariances has the band.
void g_variances_toward_band(ProcContext *ctx, const VtRunView &v) {
    if (ctx->opt_status >= 0 || !ctx->levels) return;
    // The variance's rate over the rows the run keeps: one that would cross the rest of the
    // way to SINGVAR within the iteration limit again is creeping toward the band.
    constexpr int kSpan = kVtRecentIterates - 1;
    const VtEstimation *e = ctx->estimation;
    const int last = e && e->row_written ? e->last_row_iter : 0;
    const double *before = vt_recent_iterate(e, last - 1), *first = vt_recent_iterate(e, last - kSpan);
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        if (lv->dist_kind != kVtDistNormal || !lv->expr_values) continue;
        const int q = lv->n_effects, qq = q * (q + 1) / 2;
        for (int k = 0; k < q; k++) {
            const int kk = k * (k + 1) / 2 + k, j = vt_g_element_param(ctx, lv, kk);
            if (j < 0 || j >= v.n) continue;
            bool alone = true;
            double others = q > 1 ? 0.0 : 1.0;
            for (int i = 0; i < qq && alone; i++) {
                if (i == kk) continue;
                int a = 0;
                while ((a + 1) * (a + 2) / 2 <= i) a++;
                const int b = i - a * (a + 1) / 2;
                const double value = *lv->expr_values[q + i];
                if (a == b) others = std::fmax(others, std::fabs(value));
                else if ((a == k || b == k) && (value != 0.0 || vt_g_element_param(ctx, lv, i) >= 0)) alone = false;
                if (vt_g_element_param(ctx, lv, i) == j) alone = false;
            }
            if (!alone) continue;
            const double floor = ctx->singvar * std::fmin(1.0, others), x = v.x[j];
            const ProgramSymbol *eff = lv->effect_names.entries[k];
            const ParamInfo &pi = ctx->params[j];
            if (std::fabs(x) <= floor) {
                host_message(kVtMsgs, kVtMsgStopGVarianceInBand, int(pi.name_len), pi.name, int(eff->name_len),
                             eff->name, x, ctx->singvar);
                mod_raise_severity(&ctx->severity, kStatusWarning);
                continue;
            }
            if (!before || !first || !(x > floor && before[j] > x && first[j] > before[j])) continue;
            const double rate = std::log(first[j] / x) / kSpan, to_band = std::log(x / floor) / rate;
            if (!(to_band <= v.iter_limit)) continue;
            host_message(kVtMsgs, kVtMsgStopGVarianceTowardBand, int(pi.name_len), pi.name, int(eff->name_len),
                         eff->name, x, x / ctx->singvar, ctx->singvar, int(std::ceil(to_band)));
            mod_raise_severity(&ctx->severity, kStatusWarning);
        }
    }
}

// A fit that ended with a normal RANDOM level's G singular, or nearly so, through its
// covariances: some effect's Cholesky pivot^2 is a tiny share of its own variance while
// every variance stands well away from zero, so that the effect is, all but for that share,
// a linear combination of those before it (a correlation of +1 or -1 for two effects). The
// optimum of such a fit often lies on that edge of the semidefinite cone, which the
// optimizer, moving G's elements freely, cannot follow: the objective loses its digits just
// inside it, and the runs end short of the optimum with nothing else to say why. The share
// is 1e-5 (|corr| above 0.999995 for two effects): far below any correlation an interior
// optimum of real data shows, and above the shares the runs that stall on the edge end
// with (1e-11 to 1e-6). A variance at or near zero has its own messages; the level is
// left to them. Told only of elements that are parameters themselves.
void g_singular_by_covariance(ProcContext *ctx, const VtRunView &v) {
    constexpr double kShare = 1e-5;
    // A variance within this many SINGVAR of zero is one of those the band's messages speak of.
    constexpr double kAwayFromZero = 1e3;
    if (!ctx->levels) return;
    if (!(ctx->opt_status > 0 || ctx->opt_status == kNlpTermStepTooSmall || ctx->opt_status == kNlpTermMaxIter))
        return;
    // A fit that went on in the coordinates of G's factor has moved along the edge.
    if (vt_g_factor_continued(ctx)) return;
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        if (lv->dist_kind != kVtDistNormal || !lv->expr_values) continue;
        const int q = lv->n_effects;
        if (q < 2 || q > 16) continue;
        double g[16 * 17 / 2], L[16 * 17 / 2];
        bool usable = true;
        for (int i = 0; i < q * (q + 1) / 2 && usable; i++) {
            // The estimates themselves where an element is a parameter: the expressions'
            // cells hold the program's last run, which may be a difference step's.
            const int j = vt_g_element_param(ctx, lv, i);
            g[i] = j >= 0 && j < v.n ? v.x[j] : *lv->expr_values[q + i];
            usable = std::isfinite(g[i]);
        }
        for (int k = 0; k < q && usable; k++)
            usable = g[k * (k + 1) / 2 + k] > kAwayFromZero * ctx->singvar;
        if (!usable) continue;
        for (int k = 0; k < q; k++) {
            const int kk = k * (k + 1) / 2 + k;
            for (int i = 0; i <= k; i++) L[kk - k + i] = g[kk - k + i];
            const double d = num_chol_append_row(k, L, kShare * g[kk]);
            if (d > kShare * g[kk]) continue;
            // The effect before it that it follows most closely, by the correlation.
            int best = 0;
            double corr = 0.0;
            for (int i = 0; i < k; i++) {
                const double c = g[kk - k + i] / std::sqrt(g[kk] * g[i * (i + 1) / 2 + i]);
                if (std::fabs(c) > std::fabs(corr)) corr = c, best = i;
            }
            // Only where the variance and that covariance are parameters themselves, moved
            // freely by the optimizer: a G written through expressions (a Cholesky factor)
            // may reach the edge.
            if (vt_g_element_param(ctx, lv, kk) < 0 || vt_g_element_param(ctx, lv, kk - k + best) < 0) break;
            char others[256];
            int len = 0;
            for (int i = 0; i < k; i++) {
                const ProgramSymbol *e = lv->effect_names.entries[i];
                const int w = std::snprintf(others + len, sizeof others - size_t(len), "%s%.*s",
                                            i == 0 ? "" : (i + 1 == k ? " and " : ", "), int(e->name_len), e->name);
                if (w < 0) break;
                len = std::min(len + w, int(sizeof others) - 1);
            }
            const ProgramSymbol *eff = lv->effect_names.entries[k], *near = lv->effect_names.entries[best];
            const ProgramSymbol *sub = lv->subject_list.count > 0 ? lv->subject_list.entries[0] : nullptr;
            host_message(kVtMsgs, kVtMsgEndGSingularByCovariance, sub ? int(sub->name_len) : 0, sub ? sub->name : "",
                         std::fmax(d, 0.0) / g[kk], int(eff->name_len), eff->name, len, others, int(near->name_len),
                         near->name, corr);
            mod_raise_severity(&ctx->severity, kStatusWarning);
            break;
        }
    }
}

}  // namespace

void vt_model_variance_at_singvar(ProcContext *ctx, const VtRunView &v) {
    if (ctx->technique_none || !v.x) return;
    g_singular_by_covariance(ctx, v);
    if (ctx->dist_code != kVtDistNormal && ctx->dist_code != kVtDistT) return;
    g_variances_toward_band(ctx, v);
    if (!ctx->variance_list || ctx->variance_text_len <= 0 || !v.gradient) return;
    // Told only where the variance is a parameter itself: an expression's value at each
    // observation would take a pass of the program, and its slope by the parameters more.
    // The run stops on the floor, where its line searches meet points that are not
    // computed: a hair above it, within the share below.
    constexpr double kOnFloor = 1e-3;
    // A run that stopped without a result (a limit, no progress) may still be creeping
    // down to the floor: each step that crossed it was cut back, and the last ones end
    // anywhere within their reach of it. On a variance's own scale a step that halves it
    // is a moderate one, so one below twice SINGVAR with its slope still downward was
    // held there by the floor, and the setting the data need is SINGVAR=. A fit that
    // converged keeps the narrow band: its variance is where the optimum lies.
    constexpr double kHeldByFloor = 2.0;
    const int j = vt_model_variance_param(ctx);
    if (j < 0 || j >= v.n) return;
    const double x = v.x[j], g = v.maximize ? -v.gradient[j] : v.gradient[j];
    if (!(x >= ctx->singvar && g > 0.0)) return;
    const char *dist = ctx->dist_code == kVtDistNormal ? "normal" : "t";
    if (x <= ctx->singvar * (1.0 + kOnFloor)) {
        host_message(kVtMsgs, kVtMsgEndModelVarianceAtSingvar, int(ctx->variance_text_len), ctx->variance_text, dist,
                     x, ctx->singvar);
        mod_raise_severity(&ctx->severity, kStatusWarning);
    } else if (ctx->opt_status < 0 && x < ctx->singvar * kHeldByFloor) {
        host_message(kVtMsgs, kVtMsgStopModelVarianceNearSingvar, int(ctx->variance_text_len), ctx->variance_text,
                     dist, x, x / ctx->singvar, ctx->singvar);
        mod_raise_severity(&ctx->severity, kStatusWarning);
    }
}

bool vt_result_unevaluated(ProcContext *ctx, int *opt_status, double f) {
    if (*opt_status <= 0 || f < kVtFailValue) return false;
    // A signal that cut the evaluation is no failure of the likelihood, and a pass to find
    // one would be cut in turn.
    if (host_interrupted()) {
        host_message(kVtMsgs, kVtMsgInterruptedResult);
        *opt_status = kNlpTermFinalValues;
        return true;
    }
    vt_explain_failed_evaluation(ctx);
    host_message(kVtMsgs, kVtMsgResultNotEvaluated);
    *opt_status = kNlpTermFinalValues;
    return true;
}

void vt_snap_to_bounds(int n, double *x, const double *lower, const double *upper, const int32_t *status, double base,
                       int k) {
    double B = base;
    for (int i = 0; i < k; ++i) B *= 10.0;
    for (int j = 0; j < n; ++j) {
        // What the optimizer holds on a bound is put on it; one it left free is an estimate
        // (within LCEPS of the bound in small units, yet off it on its own scale).
        if (status && (status[j] == kNlpBoundFixed || status[j] == kNlpBoundFree)) continue;
        const double xj = x[j];
        if (lower[j] > -kNumBig && B * (std::fabs(lower[j]) + 1) > std::fabs(xj - lower[j])) x[j] = lower[j];
        if (upper[j] < kNumBig && B * (std::fabs(upper[j]) + 1) > std::fabs(upper[j] - xj)) x[j] = upper[j];
    }
}

// The subjects counted are those the first data pass found with usable observations,
// whichever way the data were read (the cached subject lists exist only for the cache).
void vt_degrees_of_freedom(ProcContext *ctx, bool df_given) {
    const double N = ctx->n_obs_used;
    RandomLevel *L1 = ctx->n_random > 0 && ctx->levels ? ctx->levels[0] : nullptr;
    if (df_given) {
        if (ctx->df <= 0) ctx->df = N;
        if (!L1) return;
    } else if (!L1) {
        ctx->df = N;
        return;
    } else {
        int e = L1->n_effects;
        if (ctx->n_random > 1) {
            e = 0;
            for (int i = 0; i < ctx->n_random; ++i) e += ctx->levels[i]->n_effects;
        }
        ctx->df = L1->n_subjects_rep - e;
        if (ctx->df <= 0) ctx->df = N;
    }
    if (!L1->df_given) L1->df = ctx->df;
    if (ctx->n_random > 1)
        for (int i = 0; i < ctx->n_random; ++i) {
            RandomLevel *L = ctx->levels[i];
            if (L->df_given) continue;
            L->df = L->n_subjects_rep - L->n_effects;
            if (L->df <= 0) L->df = N;
        }
}

// A parameter the statements use can still leave the objective unchanged at every
// observation: bm*(Sex = 'male') where the data spell the level Male. Its row of the
// Hessian is then exactly zero, which the general warning of a singular Hessian does not
// trace to the parameter.
void vt_flat_parameters(ProcContext *ctx, int n, const double *hessian, bool diagonal) {
    if (!hessian || diagonal || n <= 0 || !ctx->param_list) return;
    // More names than the message shows are a mark; past this many a mark is certain.
    constexpr int kShown = 200;
    ProgramSymbol *flat[kShown];
    int n_flat = 0;
    for (int i = 0; i < n && n_flat < kShown; i++) {
        if (ctx->param_unused && ctx->param_unused[i]) continue;
        bool zero = true;
        for (int k = 0; k < n && zero; k++) zero = vt_packed_at(hessian, i, k) == 0.0;
        if (zero) flat[n_flat++] = ctx->param_list->entries[i];
    }
    if (n_flat > 0) vt_parameters_warning(ctx, flat, n_flat, kVtMsgParamFlat, kVtMsgParamsFlat);
}

namespace {

struct RelatedNames {
    ProcContext *ctx;
    int n;
    int count;              // dependencies: 0 while they are counted
    ProgramSymbol **names;
};

void count_related(void *arg, int, const char *) { static_cast<RelatedNames *>(arg)->count++; }

// One warning per dependency, with its own parameters: a warning that named those of two
// dependencies at once spoke of one direction that moves them all, and its advice to
// remove one of them mended neither. Of several, each names its dependent parameter, a
// different one for each, which together are what to remove.
void warn_related(void *arg, int dependent, const char *involved) {
    auto *r = static_cast<RelatedNames *>(arg);
    int k = 0;
    for (int i = 0; i < r->n; i++)
        if (involved[i]) r->names[k++] = r->ctx->param_list->entries[i];
    if (k < 2) return;
    // Its text is long: the names keep the room they have in the shorter warnings.
    if (r->count == 1) {
        vt_parameters_warning(r->ctx, r->names, k, kVtMsgParamsRelated, kVtMsgParamsRelated, 600);
        return;
    }
    char buf[600];
    const int len = vt_name_list(r->names, k, kVtMsgParamsRelatedOneOf, buf, int(sizeof buf));
    const ProgramSymbol *d = r->ctx->param_list->entries[dependent];
    host_message(kVtMsgs, kVtMsgParamsRelatedOneOf, len, buf, r->count, int(d->name_len), d->name);
    mod_raise_severity(&r->ctx->severity, kStatusWarning);
}

}  // namespace

void vt_related_parameters(ProcContext *ctx, int n, const double *hessian, bool diagonal, const double *x) {
    if (!hessian || diagonal || n <= 1 || !ctx->param_list || !x) return;
    HostMemory *mem = mod_root->memory;
    auto *names = static_cast<ProgramSymbol **>(mod_alloc(mem, sizeof(ProgramSymbol *) * size_t(n), kMemRecord));
    if (!names) return;
    RelatedNames related{ctx, n, 0, names};
    // Counted first: a warning of several says how many there are.
    nlp_lindep_each(ctx->nlp_job, n, hessian, x, count_related, &related);
    if (related.count > 0) nlp_lindep_each(ctx->nlp_job, n, hessian, x, warn_related, &related);
    mod_free(mem, names, 0);
}
