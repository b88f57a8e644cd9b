// The start's variances of the RANDOM levels. A variance at zero while a parameter is the
// covariance of its effect puts G on the edge of the positive semidefinite matrices, where
// that covariance cannot move either way, so no derivative-based technique can leave the
// start (the Hessian's differences fail, and a search direction that moves the covariance
// leaves G indefinite at every step): the variance moves inside, to where the data put it.
// A level's one variance below SINGVAR, which the likelihood takes as zero, is named. Where
// the derivatives are differenced, a variance below SINGVAR moves inside too: its steps,
// relative to its value, stay below SINGVAR, so the differences see no slope by it and
// the technique has nothing to move it by.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// The searches below step tenfold or a thousandfold; they give up after as many steps as
// cross a double's whole range.
constexpr int kMaxSteps = 40;
// A move that raises the objective (-log L) by less than this is taken where the data pull
// the variance back towards zero: inside, and not far from the start.
constexpr double kRiseAccepted = 0.5;

// Which parameter each element of a normal level's G is (-1 where the element is not a
// parameter by itself), in the level's packed order, into param (q(q+1)/2 entries).
void g_parameters(const ProcContext *ctx, const RandomLevel *lv, int32_t *param) {
    const int q = lv->n_effects, qq = q * (q + 1) / 2;
    for (int i = 0; i < qq; i++) {
        param[i] = -1;
        const ProgramSymbol *e = lv->expr_list.entries[q + i];
        for (int j = 0; ctx->param_list && j < ctx->n_params && param[i] < 0; j++)
            if (ctx->param_list->entries[j] == e) param[i] = j;
    }
}

// Whether parameter e stands in G's packed element at alone, and in no other element.
bool only_at(const int32_t *param, int qq, int e, int at) {
    for (int i = 0; i < qq; i++)
        if (i != at && param[i] == e) return false;
    return true;
}

// The objective at a trial point; each starts its mode searches from the start's modes
// (when kept): a search from a trial's modes may keep an effect away from its mean where
// the next trial gives it no variance, and the differences would divide that.
struct Trials {
    ProcContext *ctx;
    const double *modes;
    double value() const {
        if (modes) vt_restore_modes(ctx, modes);
        return vt_objective(ctx) != 0 ? kVtFailValue : ctx->objective_value;
    }
};

// The objective's slope by parameter j at the start, where its value is f0: forward
// differences with the step over which the slope last found changes the objective by a
// thousandth, until two steps agree within a factor of two or one changes nothing. The
// first step is SINGVAR; until a slope is found, a step that changes nothing is taken
// again a thousandfold longer (in data of large units, or under a small SINGVAR, so
// short a step changes the objective by less than its rounding), and a step where the
// objective cannot be evaluated is cut a thousandfold; each next one has the slope's own
// units, so that the steps settle on the variance's scale whatever its units. 0 when no
// slope is found.
double slope_at_start(const Trials &trial, int j, double f0) {
    ProcContext *ctx = trial.ctx;
    double *x = ctx->x;
    const double start = x[j];
    double h = 0.0, next = ctx->singvar, g = 0.0;
    bool failed = false;
    for (int steps = 0; steps < kMaxSteps; steps++) {
        if (!std::isfinite(next) || !(next > 0.0)) return 0.0;
        if (h > 0.0 && next < 2.0 * h && h < 2.0 * next) break;
        h = next;
        x[j] = start + h;
        const double f = trial.value();
        x[j] = start;
        if (!(f < kVtFailValue)) {
            failed = true;
            next = 1e-3 * h;
            continue;
        }
        if (f == f0) {
            // Once a slope was found, a step that changes nothing went below what G tells
            // from zero (SINGVAR's floor): the slope is the last step's. A step cut from
            // one that failed does not grow back into it.
            if (g != 0.0 || failed) break;
            next = 1e3 * h;
            continue;
        }
        g = (f - f0) / h;
        next = 1e-3 / std::fabs(g);
    }
    return std::isfinite(g) ? g : 0.0;
}

// Where the moved variances go: along the ray x_j = start_j + t / |g_j| from the start,
// g_j the objective's slope by each, so that at t = 1 the objective has changed by about
// one unit. Tenfold steps of t then go up while the objective falls, and a parabola in
// log t through the lowest step and its neighbours places t between them; or they go down
// until the objective is below the start's f0 + kRiseAccepted. All are ratios to the
// slopes, so the same data in other units move to the same place. False when no such t is
// found (the start stays); else x holds the point and f0 its objective.
bool search_inside(const Trials &trial, const int32_t *moved, const double *slope, const double *start, int n_moved,
                   double *f0) {
    ProcContext *ctx = trial.ctx;
    double *x = ctx->x;
    auto at = [&](double t) {
        for (int i = 0; i < n_moved; i++) {
            const ParamInfo &pi = ctx->params[moved[i]];
            x[moved[i]] = start[i] + t / std::fabs(slope[i]);
            if (pi.has_upper && !(x[moved[i]] < pi.upper)) return kVtFailValue;
        }
        return trial.value();
    };
    double t = 1.0;
    double f = at(t);
    if (f < *f0) {
        double below = kVtFailValue, above = kVtFailValue;
        for (int steps = 0; steps < kMaxSteps; steps++) {
            above = at(10.0 * t);
            if (!(above < f)) break;
            below = f;
            t *= 10.0, f = above;
        }
        if (below >= kVtFailValue) below = at(0.1 * t);
        // The parabola's vertex, in tenfold steps from t: within one step of it when the
        // lowest point lies between higher neighbours.
        const double curve = below - 2.0 * f + above;
        if (below < kVtFailValue && above < kVtFailValue && curve > 0.0) {
            const double v = std::fmin(1.0, std::fmax(-1.0, 0.5 * (below - above) / curve));
            const double t_vertex = t * std::pow(10.0, v);
            const double f_vertex = at(t_vertex);
            if (f_vertex < f) t = t_vertex, f = f_vertex;
        }
    } else {
        for (int steps = 0; !(f < *f0 + kRiseAccepted) && steps < kMaxSteps; steps++) f = at(t *= 0.1);
    }
    const bool inside = f < *f0 + kRiseAccepted;
    if (inside) *f0 = f;
    at(inside ? t : 0.0);
    return inside;
}

// Whether the start's variance v is one that moves inside because its differences cannot
// leave it: positive but below SINGVAR, with the derivatives differenced.
bool below_singvar_differenced(const ProcContext *ctx, double v, bool differenced) {
    return differenced && v > 0.0 && v < ctx->singvar;
}

// The parameters to move at x, into moved (their count returned): the variances that are
// zero, each a parameter by itself, while a covariance of their effect is a parameter by
// itself, and with differenced derivatives (differenced) the variances, each a parameter
// by itself, that are positive but below SINGVAR (none where moved is null); a level's one
// variance that is a parameter, positive but below SINGVAR, is named. *by_covariance says
// whether any moves for a covariance. Read from the parameters that G's elements are, so
// that no run of the program is made for it and every grid and worker pool is judged
// alike. param holds the largest level's q(q+1)/2 entries.
int judge_start_variances(ProcContext *ctx, int32_t *moved, int32_t *param, bool differenced, bool *by_covariance) {
    const double *x = ctx->x;
    int n_moved = 0;
    *by_covariance = false;
    auto add = [&](int j) {
        for (int i = 0; i < n_moved; i++)
            if (moved[i] == j) return;
        moved[n_moved++] = j;
    };
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        if (lv->dist_kind != kVtDistNormal) continue;
        const int q = lv->n_effects, qq = q * (q + 1) / 2;
        g_parameters(ctx, lv, param);
        if (q == 1) {
            const ProgramSymbol *e = lv->effect_names.count > 0 ? lv->effect_names.entries[0] : nullptr;
            const double v = param[0] >= 0 ? x[param[0]] : 0.0;
            if (e && v > 0.0 && v < ctx->singvar)
                host_message(kVtMsgs, kVtMsgStartVarianceBelowSingvar, int(e->name_len), e->name, v, ctx->singvar);
            if (moved && param[0] >= 0 && below_singvar_differenced(ctx, v, differenced)) add(param[0]);
            continue;
        }
        for (int k = 0; moved && k < q; k++) {
            const int kk = k * (k + 1) / 2 + k, j = param[kk];
            if (j < 0 || !only_at(param, qq, j, kk)) continue;
            if (below_singvar_differenced(ctx, x[j], differenced)) {
                add(j);
                continue;
            }
            if (x[j] != 0.0) continue;
            bool held = false;
            for (int m = 0; m < q && !held; m++) {
                const int km = m < k ? k * (k + 1) / 2 + m : m * (m + 1) / 2 + k;
                held = m != k && param[km] >= 0 && only_at(param, qq, param[km], km);
            }
            if (!held) continue;
            add(j);
            *by_covariance = true;
        }
    }
    return n_moved;
}

}  // namespace

void vt_start_variances(ProcContext *ctx) {
    NlpProblem *p = ctx->optrec;
    const int n = ctx->n_params;
    if (!p || ctx->n_random == 0) return;
    // Without derivatives a technique moves by values alone, which find the inside itself;
    // without iterations the fit is the start's, as given.
    const bool movable = !ctx->technique_none && p->technique != kNlpNmsimp && p->technique != kNlpNmsim2 &&
                         p->max_iter > 0;
    HostMemory *mem = mod_root->memory;
    int qq = 0;
    for (int l = 0; l < ctx->n_random; l++) qq = std::max(qq, int(ctx->levels[l]->n_packed));
    // The moved values, then (for the note on SINGVAR) their names.
    const size_t text_size = size_t(n) * 100 + 2;
    const size_t bytes = (sizeof(int32_t) + 2 * sizeof(double)) * size_t(n) + sizeof(int32_t) * size_t(qq) + text_size;
    auto *block = static_cast<char *>(mod_alloc(mem, bytes, kMemRecord));
    if (!block) return;
    auto *slope = reinterpret_cast<double *>(block);
    double *start = slope + n;
    auto *moved = reinterpret_cast<int32_t *>(start + n);
    int32_t *param = moved + n;
    char *text = reinterpret_cast<char *>(param + qq);
    bool by_covariance = false;
    int n_moved = judge_start_variances(ctx, movable ? moved : nullptr, param, p->fd_code != 0, &by_covariance);
    if (n_moved == 0) {
        mod_free(mem, block, int64_t(bytes));
        return;
    }
    // The evaluations below run on this thread, so that the point the fit starts from is
    // the same whatever the worker pool; the last, at that point, runs as the fit's do.
    const auto pooled = ctx->objective_threaded;
    ctx->objective_threaded = nullptr;
    const int64_t n_modes = vt_modes_kept(ctx) ? vt_mode_count(ctx) : 0;
    const size_t mode_bytes = sizeof(double) * size_t(n_modes);
    auto *modes = n_modes > 0 ? static_cast<double *>(mod_alloc(mem, mode_bytes, kMemRecord)) : nullptr;
    if (modes) vt_save_modes(ctx, modes);
    const Trials trial{ctx, modes};
    // The differences are taken from this thread's value at the start: the start table's may
    // differ from it in the last digits, which a small step would divide.
    const double f_reported = ctx->objective_value, f_start = trial.value();
    int kept = 0;
    for (int i = 0; i < n_moved; i++) {
        start[i] = ctx->x[moved[i]];
        const double g = f_start < kVtFailValue ? slope_at_start(trial, moved[i], f_start) : 0.0;
        if (g == 0.0) continue;
        slope[kept] = g, start[kept] = start[i], moved[kept++] = moved[i];
    }
    n_moved = kept;
    double f = f_start;
    const bool inside = n_moved > 0 && search_inside(trial, moved, slope, start, n_moved, &f);
    ctx->objective_threaded = pooled;
    // The fit starts from the state of the point it starts from, and the first iteration's
    // change is from its objective.
    if (inside) {
        trial.value();
        ctx->objective_value = f;
    } else {
        if (modes) vt_restore_modes(ctx, modes);
        ctx->objective_value = f_reported;
    }
    if (modes) mod_free(mem, modes, int64_t(mode_bytes));
    if (inside) {
        int length = 0;
        for (int i = 0; i < n_moved; i++) {
            const ParamInfo &pi = ctx->params[moved[i]];
            length += host_format(text + length, int(text_size) - length, "%s%.*s=%.6g", i ? ", " : "",
                                  int(pi.name_len), pi.name, ctx->x[moved[i]]);
        }
        if (VtEstimation *e = vt_estimation(ctx)) e->first_grid_value = f;
        if (by_covariance) {
            host_message(kVtMsgs, n_moved == 1 ? kVtMsgStartVarianceInside : kVtMsgStartVariancesInside, length, text, f);
        } else {
            // The names alone, after the moved values in the same block.
            char *names = text + length + 1;
            const int room = int(text_size) - length - 1;
            int named = 0;
            for (int i = 0; i < n_moved && room > 0; i++) {
                const ParamInfo &pi = ctx->params[moved[i]];
                named += host_format(names + named, room - named, "%s%.*s", i ? ", " : "", int(pi.name_len), pi.name);
            }
            host_message(kVtMsgs, n_moved == 1 ? kVtMsgStartVarianceSingvarInside : kVtMsgStartVariancesSingvarInside,
                         named, names, ctx->singvar, length, text, f);
        }
    }
    mod_free(mem, block, int64_t(bytes));
}

int vt_model_variance_param(const ProcContext *ctx) {
    if (ctx->variance_text_len <= 0) return -1;
    for (int j = 0; j < ctx->n_params; j++) {
        const ParamInfo &pi = ctx->params[j];
        if (pi.name_len == ctx->variance_text_len &&
            strncasecmp(pi.name, ctx->variance_text, static_cast<size_t>(pi.name_len)) == 0)
            return j;
    }
    return -1;
}

// A variance (or covariance) that a run has let collapse to a sliver of what the data hold
// has a gradient that is tiny beside its own size and not beside the data's: the end of the
// run looks that far along it. The elements of G and the model's variance are in the
// response's squared units; the response's variance is their size, whatever the units.
void vt_data_scales(ProcContext *ctx) {
    NlpProblem *p = ctx->optrec;
    const int n = ctx->n_params;
    if (!p || !p->data_scale || n <= 0) return;
    std::fill(p->data_scale, p->data_scale + n, 0.0);
    const double v = ctx->response_variance;
    if (ctx->dist_code != kVtDistNormal || !(v > 0.0) || !std::isfinite(v)) return;
    const int variance = vt_model_variance_param(ctx);
    if (variance >= 0) p->data_scale[variance] = v;
    int qq = 0;
    for (int l = 0; l < ctx->n_random; l++) qq = std::max(qq, int(ctx->levels[l]->n_packed));
    if (qq == 0) return;
    HostMemory *mem = mod_root->memory;
    auto *param = static_cast<int32_t *>(mod_alloc(mem, sizeof(int32_t) * size_t(qq), kMemRecord));
    if (!param) return;
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        if (lv->dist_kind != kVtDistNormal) continue;
        g_parameters(ctx, lv, param);
        for (int i = 0; i < int(lv->n_packed); i++)
            if (param[i] >= 0) p->data_scale[param[i]] = v;
    }
    mod_free(mem, param, int64_t(sizeof(int32_t) * size_t(qq)));
}
