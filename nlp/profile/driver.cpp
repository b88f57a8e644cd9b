// The profile-likelihood limit driver: after an optimisation it walks each chosen
// parameter's profile on both sides of the estimate (re-optimising the others with the
// parameter held), keeps the points in the profile-point file, refines the profile where
// it is coarse, finds each level's limit and reports the limits as tables and vectors.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/diagnostics/nlp_diagnostics.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/profile/profile_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kHuge = kNumBig;
constexpr double kTinyScale = 1.110223024625157e-16;
constexpr double kDefaultAlpha[4] = {0.5, 0.1, 0.05, 0.01};
// A walk level whose re-optimisations keep failing and succeeding in turn moves outward
// by at least half the halving threshold each time; this bound only guards the loop.
constexpr int kMaxTriesPerLevel = 200;


bool missing(double v) { return nlp_is_missing_or_inf(v); }

// --- work memory: one pool for everything the call needs.
struct Work {
    void *pool = nullptr;
    template <class T> T *take(int64_t count) {
        return static_cast<T *>(nlp_pool_alloc(pool, static_cast<int64_t>(sizeof(T)) * (count > 0 ? count : 1)));
    }
};

// Variance factor of the thresholds: the covariance step's own factor, so that profile
// and Wald limits measure the objective on one scale.
double variance_factor(NlpProblem *p, const PclOptions *opt, bool have_se) {
    if (opt->sigma_mode != 1) return 1.0;
    int type = p->job->cov_type;
    if (type == 0) type = p->least_squares ? 3 : 2;
    double divisor = 1.0, u = 1.0;
    nlp_cov_scale(p, type, &divisor, &u, have_se ? 0 : 1);
    return u;
}

// Standard errors for the starting values from five-point second differences of the
// objective; false (no standard errors) when an evaluation fails or the curvature is
// not positive enough.
bool second_difference_se(NlpProblem *p, const double *given, double *se) {
    const int n = p->n;
    const double eta = p->fdigits > 0.0 ? std::exp(-1.151292546497023 * p->fdigits) : 2.107342425544702e-8;
    const double c = std::exp(2.0 * std::log(eta) / 3.0);
    const double f_est = p->f, phase = p->phase;
    p->phase = kNlpPhaseFdHessianValues;
    bool ok = true;
    for (int j = 0; j < n && ok; ++j) {
        if (given && given[j] > 1e-4) {
            se[j] = given[j];
            continue;
        }
        const double xj = p->x[j], h = (std::fabs(xj) + 1.0) * c;
        const double steps[4] = {h, -h, 2 * h, -2 * h};
        double f[4];
        for (int i = 0; i < 4 && ok; ++i) {
            p->x[j] = xj + steps[i];
            ok = nlp_call(p, p->objective_fn, kNlpEvalValue);
            f[i] = p->f;
            p->x[j] = xj;
        }
        if (!ok) break;
        const double d = (f[0] + 15.0 * (f[0] - 2.0 * f_est + f[1]) + f[1] - f[2] - f[3]) / (12.0 * h) / h;
        if (!(d >= 1e-6)) ok = false;
        else se[j] = std::sqrt(1.0 / d);
    }
    p->f = f_est;
    p->phase = phase;
    return ok;
}

// --- records
ProfilePoint head(int status, int k, int level, double value, double objective) {
    return ProfilePoint{status, k, level, value, objective};
}

int slot_of(const PclState *s) { return 2 * s->param_ordinal + (s->side != 0 ? 0 : 1); }

// One profile point of the side being walked: record t of its block, position t.
void store_point(PclState *s, int slot, int t, double v, double F, const double *x) {
    pcl_write_record(s, s->block_start[slot] + t, head(kPclRecFound, s->param, -1, v, F), x);
    s->point_values[t] = v;
    s->point_fvals[t] = F;
}

// A block without re-optimisation: the estimate repeated as every point and every limit.
void repeat_block(PclState *s, int slot, int status) {
    const int k = s->param;
    const int64_t first = s->block_start[slot];
    for (int j = 0; j < s->lv.n_levels; ++j)
        pcl_write_record(s, first + j, head(status, k, -1, s->xhat[k], s->f_scaled), s->xhat);
    int64_t rec = first + s->lv.n_levels;
    for (int i = 0; i < s->lv.n_alpha_slots; ++i)
        if (s->lv.flags[i] != 0)
            pcl_write_record(s, rec++, head(status, k, i, s->lv.levels[i], s->f_scaled), s->xhat);
    s->block_points[slot] = s->lv.n_levels;
    if (slot + 1 < 2 * s->n_list) s->block_start[slot + 1] = static_cast<int>(rec);
}

// Back to the estimate with the entry status and parameter k's bounds.
void restore_side(NlpProblem *p, const PclState *s, double L, double U) {
    nlp_copy(p->x, s->xhat, p->n);
    std::memcpy(p->status, s->status_copy, sizeof(int) * static_cast<size_t>(p->n));
    p->lower[s->param] = L;
    p->upper[s->param] = U;
}

// One re-optimisation of the limit search; the start point is interpolated between the
// inside and outside points of the current bracket, and the previous trial replaces the
// end of the bracket whose value it took.
struct SearchCtx {
    NlpProblem *p;
    PclState *s;
    double *inside, *outside;
    bool have_trial;
};

int search_eval(void *ctx, double v, double x_in, double x_out, double *f) {
    SearchCtx *c = static_cast<SearchCtx *>(ctx);
    NlpProblem *p = c->p;
    const int n = p->n, k = c->s->param;
    if (c->have_trial) {
        if (p->x[k] == x_in) nlp_copy(c->inside, p->x, n);
        else if (p->x[k] == x_out) nlp_copy(c->outside, p->x, n);
    }
    const double lambda = std::fabs(v - x_in) / std::fabs(x_in - x_out);
    for (int i = 0; i < n; ++i) p->x[i] = c->inside[i] + lambda * (c->outside[i] - c->inside[i]);
    p->x[k] = p->lower[k] = p->upper[k] = v;
    c->s->obj_calls = c->s->grad_calls = c->s->hess_calls = 0;
    c->have_trial = true;
    const int r = nlp_pcl_optimize_fixed(p, 1, k, v);
    if (r < 0) return r == kPclTechniqueUnusable ? kPclTechniqueUnusable : kPclLevelGivenUp;
    *f = p->f * c->s->options->obj_scale;
    p->f = *f;
    return 0;
}

// For each significance level, the crossing of its threshold bracketed between stored
// points and refined; a limit found overwrites its placeholder. A level whose search
// fails keeps its placeholder for the refinement.
void limit_search(NlpProblem *p, PclState *s) {
    const int n = p->n, k = s->param, slot = slot_of(s), lower = s->side;
    const int t = s->block_points[slot], mpnt = t + s->lv.n_flagged;
    const double L = p->lower[k], U = p->upper[k];
    double *inside = s->xhat + s->nx, *outside = s->xhat + 2 * s->nx;
    std::memcpy(p->status, s->status_copy, sizeof(int) * static_cast<size_t>(n));
    bool reoptimised = false, complete = true;
    int jpnt = t;
    for (int i = 0; i < s->lv.n_alpha_slots; ++i) {
        if (s->lv.flags[i] == 0) continue;
        if (missing(s->point_fvals[jpnt])) {
            const double alpha = s->lv.levels[i];
            double target = 0.0;
            if (pcl_threshold(s->f_scaled, s->u, alpha, &target) != 0) {
                host_message(kNlpMsgs, kNlpMsgPclQuantile, alpha);
                complete = false;
                break;
            }
            s->target = target;
            const int j = pcl_bracket(target, s->f_scaled, s->point_fvals, t);
            double objective = target;
            const double *x = nullptr;
            if (j < 0) {
                // Never reached: the limit is the bound when the profile ended on it.
                const double vlast = t > 0 ? s->point_values[t - 1] : 0.0;
                double bound = 0.0;
                if (t > 0 && lower != 0 && L > -kHuge && L >= vlast) bound = L;
                else if (t > 0 && lower == 0 && U < kHuge && vlast >= U) bound = U;
                else {
                    complete = false;
                    break;
                }
                if (!reoptimised) nlp_copy(p->x, s->xhat, n);
                p->x[k] = bound;
                objective = s->point_fvals[t - 1];
                x = p->x;
            } else {
                if (j == 0) {
                    nlp_copy(inside, s->xhat, n);
                } else {
                    ProfilePoint h;
                    pcl_read_record(s, s->block_start[slot] + s->point_record[j - 1], &h, inside);
                }
                ProfilePoint h;
                pcl_read_record(s, s->block_start[slot] + s->point_record[j], &h, outside);
                const double f_in = j == 0 ? s->f_scaled : s->point_fvals[j - 1];
                SearchCtx ctx{p, s, inside, outside, false};
                double limit = 0.0, f_limit = 0.0;
                const int rc = pcl_secant_limit(search_eval, &ctx, lower, target, inside[k], f_in,
                                                s->point_values[j], s->point_fvals[j], &limit, &f_limit);
                reoptimised = reoptimised || ctx.have_trial;
                p->lower[k] = L;
                p->upper[k] = U;
                if (rc == kPclTechniqueUnusable) {
                    complete = false;
                    break;
                }
                if (rc == 0) {
                    // Without a trial the bracket was a single point: the outside record.
                    x = ctx.have_trial ? p->x : outside;
                }
            }
            if (x != nullptr) {
                pcl_write_record(s, s->block_start[slot] + jpnt, head(kPclRecFound, k, i, alpha, objective), x);
                s->point_record[jpnt] = jpnt;
                s->point_fvals[jpnt] = objective;
                s->point_values[jpnt] = x[k];
                pcl_notify_limit(p, k, alpha, objective, const_cast<double *>(x));
            }
            std::memcpy(p->status, s->status_copy, sizeof(int) * static_cast<size_t>(n));
        }
        if (++jpnt > mpnt) {
            host_log_printf("PCL: Bad jpnt=%li mpnt=%li", static_cast<long>(jpnt), static_cast<long>(mpnt));
            host_abort(kStatusInternal, 0);
        }
    }
    if (complete && jpnt != mpnt) {
        host_log_printf("PCL: Not Equal: Bad jpnt=%li not equal to mpnt=%li", static_cast<long>(jpnt),
                        static_cast<long>(mpnt));
        host_abort(kStatusInternal, 0);
    }
    restore_side(p, s, L, U);
}

// The walk of one side, its extension, fill-in and closing. kPclTechniqueUnusable when
// the technique cannot re-optimise at a fixed value (the whole computation ends), else 0.
int profile_side(NlpProblem *p, PclState *s, int slot) {
    const int n = p->n, k = s->param, m = s->lv.n_levels, lower = s->side;
    const PclOptions *opt = s->options;
    const double scale = opt->obj_scale, xk = s->xhat[k];
    const double L = p->lower[k], U = p->upper[k];
    double *vals = s->point_values, *fv = s->point_fvals;
    double *w = s->xhat + s->nx;   // warm start: the last accepted point
    pcl_start_values(s->lv, lower, xk, s->se ? s->se[k] : num_missing, L, U, opt->range_factor, s->planned);
    restore_side(p, s, L, U);
    nlp_copy(w, s->xhat, n);
    auto record = [&](int t, double v, double F) { store_point(s, slot, t, v, F, p->x); };

    // Walk: each level from the last accepted point; a failed re-optimisation halves the
    // step towards it, and each halved success is kept provisionally and doubles the step.
    double b = xk;
    int t = 0, provisional = 0;
    bool early = false;
    const bool limits = opt->kind > 1;
    for (int j = 0; j < m && !early; ++j) {
        double v = s->planned[j];
        int halvings = 0;
        for (int tries = 0; tries < kMaxTriesPerLevel; ++tries) {
            const int r = nlp_pcl_optimize_fixed(p, 1, k, v);
            if (r == kPclTechniqueUnusable) {
                restore_side(p, s, L, U);
                return kPclTechniqueUnusable;
            }
            if (r < 0) {
                if (std::fabs(b - v) > 0.01) {
                    v = 0.5 * (v + b);
                    nlp_copy(p->x, w, n);
                    ++halvings;
                    continue;
                }
                break;
            }
            const double F = p->f * scale;
            p->f = F;
            if (halvings > 0) {
                if (t < m) {
                    record(t++, v, F);
                    ++provisional;
                }
                const double d = 2.0 * (v - b);
                b = v;
                nlp_copy(w, p->x, n);
                double next = v + d;
                if (lower != 0 ? s->planned[j] > next + d : next + d > s->planned[j]) next = s->planned[j];
                v = next;
                halvings = 0;
                continue;
            }
            t -= provisional;
            provisional = 0;
            record(t++, v, F);
            if (limits && F > s->t_stop) early = true;
            b = v;
            nlp_copy(w, p->x, n);
            break;
        }
    }
    if (t > m) {
        host_log_printf("Bad jpnt=%li nalf=%i", static_cast<long>(t), m);
        host_abort(kStatusInternal, 0);
    }
    const bool complete = t == m && vals[t - 1] == s->planned[m - 1];
    bool monotone = !early;
    for (int j = 1; j < t && monotone; ++j)
        if (fv[j] < fv[j - 1]) monotone = false;

    // Extension past the last planned value while the profile stays below T99.
    if (!early && monotone && complete && fv[t - 1] < 1.00000001 * s->t99) {
        const double e = (vals[t - 1] - xk) / m;
        nlp_copy(p->x, w, n);
        double prev = vals[t - 1];
        for (int j = 0; j < m; ++j) {
            double v = prev + e * (1.0 + (j + 1.0) / m);
            bool on_bound = false;
            if (lower != 0 && v < L) v = L, on_bound = true;
            if (lower == 0 && v > U) v = U, on_bound = true;
            if (nlp_pcl_optimize_fixed(p, 1, k, v) < 0) break;
            const double F = p->f * scale;
            p->f = F;
            record(t++, v, F);
            prev = v;
            if (on_bound || F >= s->t99) break;
        }
    }

    // Fill-in: bisect the widest gap (in scaled parameter and objective) until every gap
    // is below the target spacing or the block holds 2m points.
    for (int j = 0; j < t; ++j) s->point_record[j] = j;
    if (t > 0 && t < 2 * m) {
        const double c = (early || !monotone || t < m) ? 1.0 : 2.0;
        const double mx = (std::fabs(xk) + std::fabs(vals[t - 1])) / 2.0;
        const double mf = (std::fabs(s->f_scaled) + std::fabs(fv[t - 1])) / 2.0;
        const double sx = mx < kTinyScale ? 1.0 : 1.0 / mx, sf = mf < kTinyScale ? 1.0 : 1.0 / mf;
        const double g = c / m * std::hypot((xk - vals[t - 1]) * sx, (s->f_scaled - fv[t - 1]) * sf);
        double *inside = s->xhat + s->nx, *outside = s->xhat + 2 * s->nx;
        while (t >= 2 && t < 2 * m) {
            double widest = -1.0;
            int a = 0;
            for (int j = 0; j + 1 < t; ++j) {
                const double gap = std::hypot((fv[j + 1] - fv[j]) * sf, (vals[j + 1] - vals[j]) * sx);
                if (gap > widest) widest = gap, a = j + 1;
            }
            if (g >= widest) break;
            const double v = 0.5 * (vals[a - 1] + vals[a]);
            ProfilePoint h;
            pcl_read_record(s, s->block_start[slot] + s->point_record[a - 1], &h, inside);
            if (inside[k] != vals[a - 1]) {
                host_log_printf("Bad inside point bisection");
                host_abort(kStatusInternal, 0);
            }
            pcl_read_record(s, s->block_start[slot] + s->point_record[a], &h, outside);
            if (outside[k] != vals[a]) {
                host_log_printf("Bad outside point bisection");
                host_abort(kStatusInternal, 0);
            }
            const double lambda = std::fabs(v - vals[a]) / std::fabs(vals[a - 1] - vals[a]);
            for (int i = 0; i < n; ++i) p->x[i] = (1.0 - lambda) * outside[i] + lambda * inside[i];
            p->x[k] = v;
            if (nlp_pcl_optimize_fixed(p, 1, k, v) < 0) break;
            const double F = p->f * scale;
            p->f = F;
            for (int j = t; j > a; --j) {
                s->point_record[j] = s->point_record[j - 1];
                vals[j] = vals[j - 1];
                fv[j] = fv[j - 1];
            }
            pcl_write_record(s, s->block_start[slot] + t, head(kPclRecFound, k, -1, v, F), p->x);
            s->point_record[a] = t;
            vals[a] = v;
            fv[a] = F;
            ++t;
        }
    }

    // Closing: the count, the next block's start and one placeholder per level.
    s->block_points[slot] = t;
    if (slot + 1 < 2 * s->n_list) s->block_start[slot + 1] = s->block_start[slot] + t + s->lv.n_flagged;
    restore_side(p, s, L, U);
    for (int i = 0; i < n; ++i) s->record_x[i] = num_missing;
    int pos = t;
    for (int i = 0; i < s->lv.n_alpha_slots; ++i) {
        if (s->lv.flags[i] == 0) continue;
        pcl_write_record(s, s->block_start[slot] + pos, head(kPclRecOpen, k, i, s->lv.levels[i], num_missing),
                         s->record_x);
        vals[pos] = fv[pos] = num_missing;
        s->point_record[pos] = pos;
        ++pos;
    }
    return 0;
}

// Technique and callbacks of the refining re-optimisations, by where the problem's
// second derivatives come from.
void choose_refinement(NlpProblem *p, PclState *s, PclOptions *opt) {
    const int fd = p->fd_code;
    const bool analytic_gradient = nlp_fd_digit(fd, kNlpFdGradient) == 0 && p->gradient_fn != nullptr;
    const bool exact_m = analytic_gradient && p->deriv_level == 4 && nlp_fd_digit(fd, kNlpFdHessian) == 0 && p->hessian_fn != nullptr;
    // LEVMAR needs M itself; without the problem's Hessian the system is solved by QUANEW
    // on differences of its objective.
    s->technique = p->technique == kNlpCongra ? kNlpCongra : (p->n <= 50 && exact_m ? kNlpLevmar : kNlpQuanew10);
    const int g = exact_m ? 1 : (!analytic_gradient && nlp_fd_digit(fd, kNlpFdGradient) == 1 ? 2 : 3);
    if (missing(opt->inner_max_iter))
        opt->inner_max_iter = s->technique == kNlpLevmar ? 100 : (s->technique == kNlpCongra ? 1000 : 400);
    s->fd_code = g - 1;
    s->fd_flag = exact_m ? 0 : 1;
    s->objective_fn = nlp_pcl_objective;
    s->gradient_fn = g == 1 ? nlp_pcl_gradient : (g == 2 ? nlp_fd_gradient_forward : nlp_fd_gradient_central);
    s->hessian_fn = nlp_pcl_hessian;
    s->hook_fn = p->iteration_hook;
}

}  // namespace

int pcl_listed_param(const PclState *s, int i) {
    const PclOptions *opt = s->options;
    return opt->n_param == s->saved_problem->n || opt->param_index == nullptr ? i : opt->param_index[i];
}

double pcl_reported_objective(const PclState *s, double scaled) {
    double v = s->saved_problem->maximize ? -scaled : scaled;
    if (s->options->sigma_mode == 1) v /= s->options->obj_scale;
    return v;
}

void pcl_notify_limit(NlpProblem *p, int k, double alpha, double objective, double *x) {
    const PclState *s = pcl_state(p);
    if (s->options->notify == 0) return;
    auto fn = reinterpret_cast<PclOutputFn>(p->job->output_fn);
    p->side_flag = s->side;
    p->func_calls = k;
    p->max_violation = alpha;
    p->lagrangian = pcl_reported_objective(s, objective);
    fn(p, kPclEventLimit, x);
    p->side_flag = 0;
    p->func_calls = 0;
}

namespace {

// Both limits of the i-th listed parameter: 0, or kPclTechniqueUnusable when a side's
// search failed.
int profile_param(NlpProblem *p, PclState *s, int i) {
    const PclOptions *opt = s->options;
    const int n = p->n, L = opt->n_alpha + kPclExtraLevels;
    const int k = pcl_listed_param(s, i);
    if (k < 0 || k >= n) host_abort(kStatusInternal, 0);
    s->param = k;
    s->param_ordinal = i;
    for (int j = 0; j < 3 * L; ++j) {
        s->point_record[j] = 0;
        s->point_values[j] = s->point_fvals[j] = num_missing;
    }
    if (s->had_bounds && s->status_copy[k] == kNlpBoundFixed) {
        s->side = 1;
        repeat_block(s, 2 * i, kPclRecFixed);
        s->side = 0;
        repeat_block(s, 2 * i + 1, kPclRecFixed);
        return 0;
    }
    for (int side = 1; side >= 0; --side) {
        s->side = side;
        const int slot = 2 * i + (side != 0 ? 0 : 1);
        const double Lk = p->lower[k], Uk = p->upper[k], xk = s->xhat[k];
        const double near = 10.0 * p->feas_tol;
        if (s->had_bounds && side == 1 && Lk > -kHuge && xk - Lk < near) {
            repeat_block(s, slot, kPclRecAtLower);
            continue;
        }
        if (s->had_bounds && side == 0 && Uk < kHuge && Uk - xk < near) {
            repeat_block(s, slot, kPclRecAtUpper);
            continue;
        }
        for (int j = 0; j < 3 * L; ++j) s->point_values[j] = s->point_fvals[j] = num_missing;
        if (profile_side(p, s, slot) == kPclTechniqueUnusable) return kPclTechniqueUnusable;
        if (opt->kind > 1) {
            limit_search(p, s);
            const int t = s->block_points[slot];
            bool open = false;
            for (int j = t; j < t + s->lv.n_flagged; ++j) open = open || missing(s->point_fvals[j]);
            if (open) {
                NlpProblem aside = *p;
                nlp_pcl_refine(p);
                *p = aside;
            }
        }
    }
    return 0;
}

}  // namespace

int nlp_pcl(NlpProblem *p, NlpEvalFn technique_fn) {
    NlpJob *job = p->job;
    PclOptions *opt = static_cast<PclOptions *>(job->pcl_options);
    const int n = p->n;
    if (p->technique == kNlpNone || p->technique == kNlpQuadForm || p->deriv_level == 0) {
        host_message(kNlpMsgs, kNlpMsgPclTechnique, p->technique);
        return 0;
    }
    PclState st{};
    PclState *s = &st;
    // Byte copies: the record goes back exactly as it came, padding included.
    NlpProblem saved;
    std::memcpy(&saved, p, sizeof saved);
    opt->state = s;
    s->saved_problem = &saved;
    s->options = opt;
    s->technique_fn = technique_fn;
    pcl_normalise_options(opt, job, n);
    s->alpha = opt->alpha != nullptr ? opt->alpha : kDefaultAlpha;
    if (missing(opt->obj_scale)) opt->obj_scale = 2.0;
    auto leave = [&](int result) {
        opt->state = nullptr;
        return result;
    };
    if (!(opt->obj_scale > kNumMinNormal)) {
        host_message(kNlpMsgs, kNlpMsgPclBadScale);
        return leave(-1);
    }
    if ((opt->print == 0 && opt->notify == 0 && opt->vectors == 0) ||
        (opt->kind == 1 && opt->notify == 0 && opt->vectors == 0))
        return leave(0);

    s->record_size = kPclRecordHead + 8 * static_cast<int64_t>(n);
    s->had_bounds = p->has_bounds;
    s->nx = p->has_nonlinear ? n + 1 : n;
    const double *given_se = p->cov_vector;
    bool usable_se = given_se != nullptr;
    for (int j = 0; j < n && usable_se; ++j) usable_se = given_se[j] > 0.001;
    s->u = variance_factor(p, opt, given_se != nullptr);
    p->has_bounds = 1;
    p->print_level = opt->print > 1 ? 2.0 : 0.0;

    const int n_list = opt->n_param == n || opt->param_index == nullptr ? n : opt->n_param;
    s->n_list = n_list;
    if (opt->defaults == 2) {
        int result = 0;
        if (given_se == nullptr) {
            host_message(kNlpMsgs, kNlpMsgPclNoStdErrors);
            result = 1;
        } else {
            if (opt->print != 0) nlp_pcl_limit_tables(p, 1);
            if (opt->vectors != 0) nlp_pcl_output_limits(p, 1);
        }
        p->has_bounds = saved.has_bounds;
        p->print_level = saved.print_level;
        return leave(result);
    }

    // Work memory: reals, then the integer lists, all from one pool.
    const int nx = s->nx, L = opt->n_alpha + kPclExtraLevels;
    const int64_t packed = static_cast<int64_t>(nx) * (nx + 1) / 2;
    const int64_t reals = 4 * nx + n + L + 2 * nx + 2 * nx + 2 * packed + 2 * nx + nx + 7 * nx + L + 6 * L + nx + 3 * n;
    const int64_t ints = 4 * static_cast<int64_t>(n_list) + 3 * L + n + L + 2 * n;
    Work work;
    work.pool = host_pool_create(8 * (reals + 16) + 4 * (ints + 16), 1024, 4096);
    if (work.pool == nullptr) {
        host_set_error_state(static_cast<int>(8 * reals + 4 * ints));
        host_message(kNlpMsgs, kNlpMsgPclNoMemory);
        std::memcpy(p, &saved, sizeof saved);
        return leave(-1);
    }
    s->xhat = work.take<double>(3 * nx);
    s->record_x = work.take<double>(n);
    s->planned = work.take<double>(L);
    s->vec = work.take<double>(2 * nx);
    s->grad_buffer = work.take<double>(2 * nx);
    s->inner_hessian = work.take<double>(packed);
    s->orig_hessian = work.take<double>(packed);
    s->column = work.take<double>(nx);
    s->fd_buffer = work.take<double>(2 * nx);
    s->hescal_buffer = work.take<double>(nx);
    s->reduced_buffer = work.take<double>(7 * nx);
    s->lv.levels = work.take<double>(L);
    s->point_values = work.take<double>(3 * L);
    s->point_fvals = work.take<double>(3 * L);
    double *se = work.take<double>(nx);
    double *gradient = work.take<double>(n), *lower = work.take<double>(n), *upper = work.take<double>(n);
    s->block_start = work.take<int>(2 * n_list);
    s->block_points = work.take<int>(2 * n_list);
    s->point_record = work.take<int>(3 * L);
    s->status_copy = work.take<int>(n);
    s->lv.flags = work.take<int>(L);
    int *free_index = work.take<int>(n), *status = work.take<int>(n);
    if (host_error_state() != 0 || !s->xhat || !status) {
        host_set_error_state(host_error_state() + 20000);
        host_message(kNlpMsgs, kNlpMsgPclNoMemory);
        host_pool_destroy(static_cast<HostMemory *>(work.pool));
        std::memcpy(p, &saved, sizeof saved);
        return leave(-1);
    }

    pcl_file_open(opt);
    s->f_scaled = p->f * opt->obj_scale;
    if (opt->kind > 1) choose_refinement(p, s, opt);
    int result = 0;

    // The computation's own copies: the gradient and the free list always, the bounds
    // when the problem has none, so that the caller's arrays keep their values.
    p->gradient = gradient;
    p->free_index = free_index;
    if (usable_se) s->se = given_se;
    else if (second_difference_se(p, given_se, se)) s->se = se;
    pcl_level_list(opt, &s->lv);
    double q99 = 0.0;
    if (num_chisq_quantile(0.99, 1.0, &q99) != 0) {
        host_message(kNlpMsgs, kNlpMsgPclQuantile, 0.01);
        result = -2;
    }
    s->t99 = s->f_scaled + s->u * q99;
    s->t_stop = s->f_scaled + 2.0 * s->u * q99;
    int saved_runs[10] = {};
    if (p->crit_runs) {
        std::memcpy(saved_runs, p->crit_runs, sizeof saved_runs);
        std::memset(p->crit_runs, 0, 20 * sizeof(int));
    }
    nlp_copy(s->xhat, p->x, n);
    if (s->had_bounds) {
        std::memcpy(s->status_copy, p->status, sizeof(int) * static_cast<size_t>(n));
    } else {
        std::memset(status, 0, sizeof(int) * static_cast<size_t>(n));
        std::memset(s->status_copy, 0, sizeof(int) * static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) lower[i] = -kHuge, upper[i] = kHuge;
        p->status = status;
        p->lower = lower;
        p->upper = upper;
    }
    std::memset(s->block_start, 0, sizeof(int) * 2 * static_cast<size_t>(n_list));
    std::memset(s->block_points, 0, sizeof(int) * 2 * static_cast<size_t>(n_list));

    for (int i = 0; i < n_list && result == 0; ++i) result = profile_param(p, s, i);

    if (result == 0) {
        if (opt->kind > 1 && opt->print != 0) nlp_pcl_limit_tables(p, 2);
        if (opt->vectors != 0) nlp_pcl_output_limits(p, 2);
    }
    // The problem as it came: its record, the estimate and the termination requirements.
    std::memcpy(p, &saved, sizeof saved);
    nlp_copy(p->x, s->xhat, n);
    if (s->had_bounds) std::memcpy(p->status, s->status_copy, sizeof(int) * static_cast<size_t>(n));
    if (p->crit_runs) {
        std::memset(p->crit_runs + 10, 0, 10 * sizeof(int));
        std::memcpy(p->crit_runs, saved_runs, sizeof saved_runs);
    }
    host_pool_destroy(static_cast<HostMemory *>(work.pool));
    pcl_file_close(opt);
    return leave(result);
}
