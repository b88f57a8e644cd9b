// A start where a variance of a RANDOM level is zero while a parameter is the covariance of
// its effect: there G is on the edge of the positive semidefinite matrices and that
// covariance cannot move either way, so no derivative-based technique can leave the start
// (the Hessian's differences fail, and a search direction that moves the covariance leaves
// G indefinite at every step). The variance moves inside, to where the data put it.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// The search along a variance steps by tenfold; it gives up after as many steps as take
// a double's whole range from the gradient's first guess.
constexpr int kMaxSteps = 40;
// A move that raises the objective (-log L) by less than this is taken where the data pull
// the variance back towards zero: inside, and not far from the start.
constexpr double kRiseAccepted = 0.5;

inline double dg_at(const RandomLevel *lv, int j, int i, int m) {
    const int qq = lv->n_packed;
    return lv->dg[size_t(j) * qq + (i >= m ? i * (i + 1) / 2 + m : m * (m + 1) / 2 + i)];
}

// Whether a parameter moves a covariance of effect k and not its variance: with the variance
// at zero it cannot move.
bool covariance_held(const RandomLevel *lv, int n, int k) {
    for (int j = 0; j < n; j++) {
        if (lv->g_const[j] || dg_at(lv, j, k, k) != 0.0) continue;
        for (int m = 0; m < lv->n_effects; m++)
            if (m != k && dg_at(lv, j, k, m) != 0.0) return true;
    }
    return false;
}

// The parameter that is variance k alone (the only one that moves it, and moves nothing
// else of G, upwards), or -1.
int variance_parameter(const RandomLevel *lv, int n, int k) {
    int own = -1;
    for (int j = 0; j < n; j++) {
        if (lv->g_const[j] || dg_at(lv, j, k, k) == 0.0) continue;
        if (own >= 0 || !(dg_at(lv, j, k, k) > 0.0)) return -1;
        for (int i = 0; i < lv->n_effects; i++)
            for (int m = 0; m <= i; m++)
                if ((i != k || m != k) && dg_at(lv, j, i, m) != 0.0) return -1;
        own = j;
    }
    return own;
}

double value_at(ProcContext *ctx) { return vt_objective(ctx) != 0 ? kVtFailValue : ctx->objective_value; }

// Where the moved variances go: along the ray x_j = start_j + t / |g_j| from the start,
// g_j the objective's slope by each, so that at t = 1 the objective has changed by about
// one unit. Tenfold steps of t then go up while the objective falls, and a parabola in
// log t through the lowest step and its neighbours places t between them; or they go down
// until the objective is below the start's f0 + kRiseAccepted. All are ratios to the
// slopes, so the same data in other units move to the same place. False when no such t is
// found (the start stays); else x holds the point and f0 its objective.
bool search_inside(ProcContext *ctx, const int32_t *moved, const double *slope, const double *start, int n_moved,
                   double *f0) {
    double *x = ctx->x;
    auto at = [&](double t) {
        for (int i = 0; i < n_moved; i++) {
            const ParamInfo &pi = ctx->params[moved[i]];
            x[moved[i]] = start[i] + t / std::fabs(slope[i]);
            if (pi.has_upper && !(x[moved[i]] < pi.upper)) return kVtFailValue;
        }
        return value_at(ctx);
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

}  // namespace

void vt_move_boundary_start(ProcContext *ctx) {
    NlpProblem *p = ctx->optrec;
    const int n = ctx->n_params;
    // Without derivatives a technique moves by values alone, which find the inside itself.
    if (!p || ctx->technique_none || p->technique == kNlpNmsimp || p->technique == kNlpNmsim2) return;

    // G's derivatives by the parameters, and the objective's slopes, at the start.
    const double f_start = ctx->objective_value;
    const int32_t order = ctx->deriv_order;
    ctx->deriv_order = 1;
    const int failed = vt_objective(ctx);
    if (!failed && p->fd_code != 0) vt_objective_forward_differences(ctx);
    ctx->deriv_order = order;
    ctx->objective_value = f_start;
    if (failed) return;
    HostMemory *mem = mod_root->memory;
    const size_t text_size = size_t(n) * 64 + 1;
    const size_t bytes = (sizeof(int32_t) + 2 * sizeof(double)) * size_t(n) + text_size;
    auto *block = static_cast<char *>(mod_alloc(mem, bytes, kMemRecord));
    if (!block) return;
    auto *slope = reinterpret_cast<double *>(block);
    double *start = slope + n;
    auto *moved = reinterpret_cast<int32_t *>(start + n);
    char *text = reinterpret_cast<char *>(moved + n);
    int n_moved = 0;
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        if (lv->dist_kind != kVtDistNormal || !lv->g_singular || !lv->g_from_parameters) continue;
        for (int k = 0; k < lv->n_effects; k++) {
            if (lv->g_copy[k * (k + 1) / 2 + k] != 0.0 || !covariance_held(lv, n, k)) continue;
            const int j = variance_parameter(lv, n, k);
            const double g = j >= 0 ? p->gradient[j] : 0.0;
            if (!(std::isfinite(g) && g != 0.0)) continue;
            bool seen = false;
            for (int i = 0; i < n_moved; i++) seen = seen || moved[i] == j;
            if (seen) continue;
            slope[n_moved] = g, start[n_moved] = ctx->x[j];
            moved[n_moved++] = j;
        }
    }
    double f = f_start;
    if (n_moved > 0 && search_inside(ctx, moved, slope, start, n_moved, &f)) {
        int length = 0;
        for (int i = 0; i < n_moved; i++) {
            const ParamInfo &pi = ctx->params[moved[i]];
            length += host_format(text + length, int(text_size) - length, "%s%.*s=%.6g", i ? ", " : "",
                                  int(pi.name_len), pi.name, ctx->x[moved[i]]);
        }
        // The fit starts from the state of the point it starts from: the last evaluation
        // was there, and the first iteration's change is from its objective.
        ctx->objective_value = f;
        if (VtEstimation *e = vt_estimation(ctx)) e->first_grid_value = f;
        host_message(kVtMsgs, n_moved == 1 ? kVtMsgStartVarianceInside : kVtMsgStartVariancesInside, length, text, f);
    }
    mod_free(mem, block, int64_t(bytes));
}
