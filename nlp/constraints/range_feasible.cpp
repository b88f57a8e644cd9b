// Feasible start of the second working set: put x on its bounds, then attempts that build
// a working set from the fixed parameters and equality rows (x projected onto it) and
// repair every violated bound or row by a projection step inside the working set.
#include <cmath>

#include "nlp/constraints/range_internal.h"

namespace {

using rs::c_of;
using rs::d_of;
using rs::u_of;

bool feasible(NlpProblem *p, int set_lists) { return nlp_check_feasibility(p, set_lists, 0, p->tol_exp) == 0; }

void restore_x(NlpProblem *p) {
    for (int i = 0; i < p->n; ++i) p->x[i] = p->x0[i];
}

// The working set of one attempt: fixed parameters and equality rows, or else the first
// violated constraint; x is moved onto it (free part projected, the others on their bounds).
void initial_working_set(NlpProblem *p) {
    const int n = p->n;
    const double tol = ws::tol_of(p);
    int *cand = p->working_set_saved;
    int n_cand = 0;
    for (int i = 0; i < p->n_lin_eq; ++i) cand[n_cand++] = i;
    int c = 0;
    if (p->has_bounds)
        for (int j = 0; j < n; ++j) {
            if (p->status[j] == kNlpBoundFixed) c++;
            else p->status[j] = 0;
        }
    if (c == 0 && n_cand == 0) {
        bool found = false;
        for (int j = 0; p->has_bounds && j < n && !found; ++j) {
            const double l = p->lower[j], u = p->upper[j], x = p->x[j];
            if (ws::has_lo(l) && l - x > (std::fabs(l) + 1.0) * tol) p->status[j] = 1;
            else if (ws::has_hi(u) && x - u > (std::fabs(u) + 1.0) * tol) p->status[j] = -1;
            else continue;
            c = 1;
            found = true;
        }
        for (int i = p->n_lin_eq; p->has_linear && i < p->n_lin && !found; ++i) {
            if (ws::residual(p, i, p->x) < -ws::row_band(tol, p->lin_rhs[i])) {
                cand[n_cand++] = i;
                found = true;
            }
        }
        if (!found) ws::inconsistent();
    }
    p->n_active_nlc = 0;
    p->n_dependent = 0;
    p->n_active = 0;
    p->n_dependent_bounds = 0;
    p->n_active_bounds = c;
    const int m = n - c;
    if (c > 0) {
        int lo = 0, hi = m;
        for (int j = 0; j < n; ++j) p->free_index[p->status[j] == 0 ? lo++ : hi++] = j;
    }
    const int *F = p->free_index;
    auto bound_value = [&](int j) { return p->status[j] > 0 ? p->lower[j] : p->upper[j]; };

    int k = 0;
    if (c < n && n_cand > 0) {
        for (int s = 0; s < n_cand; ++s) rs::append_row(p, cand[s], m, nullptr);
        k = p->n_active;
        // Right-hand sides on the free part, with the non-free parameters where the
        // write-back below puts them, then R y = r.
        double *y = p->direction;
        for (int w = 0; w < k; ++w) {
            const int i = p->working_set[w];
            double r = p->lin_rhs[i];
            if (c > 0) {
                const double *row = ws::fetch_row(p, i);
                for (int q = m; q < n; ++q) r -= row[F[q]] * bound_value(F[q]);
            }
            const double *R = p->active_factor + num_packed_index(w, 0);
            for (int j = 0; j < w; ++j) r -= R[j] * y[j];
            if (std::fabs(R[w]) <= kNumMinNormal) ws::inconsistent();
            y[w] = r / R[w];
        }
        double *pv = p->work;
        for (int q = 0; q < m; ++q) pv[q] = 0.0;
        if (k > 0 && rs::in_file(p)) rs::seek_record(p, 0);
        for (int w = 0; w < k; ++w) {
            const double *col = p->null_basis + static_cast<long>(w) * n;
            if (rs::in_file(p)) rs::read_next(p, const_cast<double *>(col = p->basis_column));
            for (int q = 0; q < m; ++q) pv[q] += y[w] * col[q];
        }
        if (p->n_active_bounds + k == n) {
            for (int q = 0; q < m; ++q) p->x[F[q]] = pv[q];
        } else if (k > 0) {
            for (int q = 0; q < m; ++q) pv[q] -= p->x[F[q]];
            double *dw = p->direction;
            if (rs::in_file(p)) rs::seek_record(p, 0);
            for (int w = 0; w < k; ++w) {
                const double *col = p->null_basis + static_cast<long>(w) * n;
                if (rs::in_file(p)) rs::read_next(p, const_cast<double *>(col = p->basis_column));
                dw[w] = ws::dot(col, pv, m);
            }
            if (rs::in_file(p)) rs::seek_record(p, 0);
            for (int w = 0; w < k; ++w) {
                const double *col = p->null_basis + static_cast<long>(w) * n;
                if (rs::in_file(p)) rs::read_next(p, const_cast<double *>(col = p->basis_column));
                for (int q = 0; q < m; ++q) p->x[F[q]] += dw[w] * col[q];
            }
        }
    }
    for (int q = m; q < n; ++q) p->x[F[q]] = bound_value(F[q]);
}

// The step along the direction that the first constraint the activation pass has handled
// would block (bounds of parameters below limit, rows below limit - n outside the working
// set); kNumBig when none blocks, 0 when one is already met against the direction. The
// step is stored in p->step too.
double blocking_step(NlpProblem *p, int nf, int limit, double tol, double pmax) {
    const int n = p->n;
    const int *F = p->free_index;
    const double *x = p->x, *dir = p->direction;
    double step = kNumBig;
    p->max_feasible_step = 1.0;
    const double thr = std::fmax(kNlpTiny305, 1e-8 * pmax);
    bool blocked = false;
    // Only constraints the activation pass has handled take part: bounds of
    // parameters below the limit (the free list need not be in index order
    // after releases, so the scan skips rather than stops).
    for (int i = 0; p->has_bounds && i < nf && !blocked; ++i) {
        const int v = F[i];
        if (v >= limit || std::fabs(dir[v]) <= thr) continue;
        const double l = p->lower[v], u = p->upper[v];
        if (dir[v] < 0 && ws::has_lo(l)) {
            if (x[v] - l <= (1.0 + std::fabs(l)) * tol) {
                step = 0.0;
                blocked = true;
            } else {
                step = std::fmin(step, (x[v] - l) / -dir[v]);
            }
        } else if (dir[v] > 0 && ws::has_hi(u)) {
            if (u - x[v] <= (1.0 + std::fabs(u)) * tol) {
                step = 0.0;
                blocked = true;
            } else {
                step = std::fmin(step, (u - x[v]) / dir[v]);
            }
        }
    }
    for (int r = p->n_lin_eq; p->has_linear && limit > n && r < limit - n && !blocked; ++r) {
        if (ws::find(p->working_set, 0, p->n_active, r) >= 0) continue;
        const double *a = ws::fetch_row(p, r);
        const double sigma = ws::dot(a, dir, n);
        if (sigma >= -thr) continue;
        const double rho = ws::dot(a, x, n) - p->lin_rhs[r];
        if (rho <= ws::row_band(tol, p->lin_rhs[r])) {
            step = 0.0;
            blocked = true;
        } else {
            step = std::fmin(step, rho / -sigma);
        }
    }
    p->step = step;
    return step;
}

// Moves x inside the working set towards constraint `code` (j lower bound, n + j upper
// bound, 2n + i row) until it holds: kPhase1Done, kPhase1ReleaseFailed or kPhase1StepLimit.
int projection_step(NlpProblem *p, int code) {
    const int n = p->n;
    const double tol = ws::tol_of(p);
    const int sign = code < n ? 1 : code < 2 * n ? -1 : 0;
    const int index = code < n ? code : code < 2 * n ? code - n : code - 2 * n;
    const bool row_target = sign == 0;
    int releases = 0;
    p->ws_changes = 0;
    double *g = p->gradient, *x = p->x, *dir = p->direction;
    if (row_target) {
        p->lincon_row_fn(p, index, g);
        for (int i = 0; i < n; ++i) g[i] = -g[i];
    } else {
        for (int i = 0; i < n; ++i) g[i] = 0.0;
        g[index] = -sign;
    }
    {
        const int nf = n - p->n_active_bounds;
        double *u = u_of(p), *c = c_of(p), *d = d_of(p);
        for (int i = 0; i < nf; ++i) {
            u[i] = g[p->free_index[i]];
            d[i] = -u[i];
        }
        if (p->n_active > 0 && rs::in_file(p)) rs::seek_record(p, 0);
        for (int j = 0; j < p->n_active; ++j) {
            const double *col = p->null_basis + static_cast<long>(j) * n;
            if (rs::in_file(p)) {
                rs::read_next(p, p->basis_column);
                col = p->basis_column;
            }
            const double cj = nf > 0 ? ws::dot(u, col, nf) : 0.0;
            c[j] = cj;
            for (int i = 0; i < nf; ++i) d[i] += cj * col[i];
        }
    }
    const int limit = row_target ? n + index + 1 : index + 1;

    for (;;) {
        double step_arg = 0.0;
        bool to_release = false;
        const int na = p->n_active, nf = n - p->n_active_bounds;
        const int *F = p->free_index;
        if (na == nf) to_release = true;
        if (!to_release) {
            double *cj = p->row_buffer;
            if (na > 0 && rs::in_file(p)) rs::seek_record(p, 0);
            for (int j = 0; j < na; ++j) {
                const double *col = p->null_basis + static_cast<long>(j) * n;
                if (rs::in_file(p)) {
                    rs::read_next(p, p->basis_column);
                    col = p->basis_column;
                }
                double s = 0.0;
                for (int i = 0; i < nf; ++i) s += col[i] * g[F[i]];
                cj[j] = s;
            }
            for (int i = 0; i < n; ++i) dir[F[i]] = i < nf ? -g[F[i]] : 0.0;
            if (na > 0 && rs::in_file(p)) rs::seek_record(p, 0);
            for (int j = 0; j < na; ++j) {
                const double *col = p->null_basis + static_cast<long>(j) * n;
                if (rs::in_file(p)) {
                    rs::read_next(p, p->basis_column);
                    col = p->basis_column;
                }
                for (int i = 0; i < nf; ++i) dir[F[i]] += cj[j] * col[i];
            }
            bool moves = false;
            double pmax = 0.0;
            for (int v = 0; v < n; ++v) {
                if (std::fabs(dir[v]) <= 1.110223024625157e-16 * std::fmax(1.0, std::fabs(x[v]))) dir[v] = 0.0;
                if (std::fabs(x[v]) + std::fabs(dir[v]) > std::fabs(x[v])) moves = true;
                pmax = std::fmax(pmax, std::fabs(dir[v]));
            }
            if (!moves) to_release = true;
            // The step is not capped at the unit step of the auxiliary problem: that moves a
            // bound's variable by at most one unit, and a target further away would be
            // given up although nothing blocks the way. The step that meets the target
            // (below) or a blocking constraint limits it instead.
            double step = kNumBig;
            if (!to_release) {
                step = blocking_step(p, nf, limit, tol, pmax);
                if (step <= kNlpTiny307) to_release = true;
            }
            if (!to_release) {
                double W;
                if (!row_target) {
                    const int i = index;
                    if (x[i] < p->lower[i]) W = dir[i] <= kNumMinNormal ? 0.0 : (p->lower[i] - x[i]) / dir[i];
                    else if (x[i] > p->upper[i]) W = -dir[i] <= kNumMinNormal ? 0.0 : (p->upper[i] - x[i]) / dir[i];
                    else W = step;
                } else {
                    const double *a = ws::fetch_row(p, index);
                    const double sigma = ws::dot(a, dir, n);
                    W = sigma <= kNumMinNormal ? 0.0 : (p->lin_rhs[index] - ws::dot(a, x, n)) / sigma;
                }
                if (W < step) {
                    step = W;
                    p->step = W;
                    if (W <= kNlpTiny307) to_release = true;
                }
                if (step >= kNumBig) {
                    step = 1.0;
                    p->step = 1.0;
                }
            }
            if (!to_release) {
                for (int i = 0; i < n; ++i) {
                    x[i] += step * dir[i];
                    g[i] += step * dir[i];
                }
                step_arg = step;
                p->ws_changes = 0;
                nlp_activeset_add_new_actives(p, step, nullptr);
                if (p->ws_changes != 0) step_arg = 0.0;
                if (!row_target) {
                    if (p->status[index] != 0) return kPhase1Done;
                } else if (ws::find(p->working_set, 0, p->n_active + p->n_dependent, index) >= 0) {
                    return kPhase1Done;
                }
                bool met_not = false;
                if (!row_target) {
                    const int i = index;
                    const double l = p->lower[i], u = p->upper[i];
                    const double lb = (1.0 + std::fabs(l)) * tol, ub = (1.0 + std::fabs(u)) * tol;
                    if (ws::has_lo(l) && std::fabs(x[i] - l) <= lb) {
                        nlp_activeset_add_constraint(p, 0, 1, i, step_arg, nullptr);
                        return kPhase1Done;
                    }
                    if (ws::has_lo(l) && x[i] < l - lb) {
                        // Still below the lower bound: whether or not an upper bound exists,
                        // the target is not met and the iteration goes on.
                        met_not = true;
                    } else if (!ws::has_hi(u)) {
                        return kPhase1Done;
                    } else if (std::fabs(u - x[i]) <= ub) {
                        nlp_activeset_add_constraint(p, 0, -1, i, step_arg, nullptr);
                        return kPhase1Done;
                    } else if (x[i] > u + ub) {
                        met_not = true;
                    } else {
                        return kPhase1Done;
                    }
                } else {
                    const double rho = ws::residual(p, index, x);
                    const double T = ws::row_band(tol, p->lin_rhs[index]);
                    if (std::fabs(rho) <= T) {
                        nlp_activeset_add_constraint(p, 0, 0, index, step_arg, nullptr);
                        return kPhase1Done;
                    }
                    if (rho > T) return kPhase1Done;
                    met_not = true;
                }
                VT_ASSERT(met_not);
                if (p->ws_changes != 0 && p->n_active != n - p->n_active_bounds) continue;
            }
        }

        // Release step.
        const int nab = p->n_active_bounds, nfr = n - nab;
        if (p->n_active + nab == 0) return kPhase1ReleaseFailed;
        nlp_lagrange_multipliers(p, 0, p->gradient, p->multipliers);
        double lmin = 0.0, vmax = 0.0;
        int best = -1;
        for (int j = 0; j < nab + p->n_active; ++j) {
            if (j < nab) {
                const int st = p->status[p->free_index[nfr + j]];
                if (st != 1 && st != -1) continue;
            } else if (p->working_set[j - nab] < p->n_lin_eq) {
                continue;
            }
            const double m = p->multipliers[j];
            vmax = std::fmax(vmax, std::fabs(m));
            if (best < 0 || m < lmin) {
                lmin = m;
                best = j;
            }
        }
        if (best < 0 || lmin >= -1.110223024625157e-13 * std::fmax(1.0, vmax)) return kPhase1ReleaseFailed;
        if (best < nab) {
            const int v = p->free_index[nfr + best];
            nlp_activeset_remove_constraint(p, p->status[v], v, step_arg, nullptr);
        } else {
            nlp_activeset_remove_constraint(p, 0, best - nab, step_arg, nullptr);
        }
        if (p->n_dependent + p->n_dependent_bounds != 0) nlp_activeset_reoffer_deferred(p, nullptr);
        if (++releases >= 5 * (p->n_lin + n)) return kPhase1StepLimit;
    }
}

// Every bound of a free parameter and every row outside the working set is taken in (it
// holds within tolerance), left alone (strictly satisfied) or repaired by a projection.
int activate_violations(NlpProblem *p) {
    const int n = p->n;
    const double tol = ws::tol_of(p);
    for (int j = 0; p->has_bounds && j < n; ++j) {
        if (p->status[j] != 0) continue;
        const double l = p->lower[j], u = p->upper[j];
        const double lb = (std::fabs(l) + 1.0) * tol, ub = (std::fabs(u) + 1.0) * tol;
        if (ws::has_lo(l)) {
            if (std::fabs(p->x[j] - l) <= lb) {
                nlp_activeset_add_constraint(p, 0, 1, j, 0.0, nullptr);
                continue;
            }
            if (p->x[j] < l - lb) {
                if (projection_step(p, j) != kPhase1Done) return kPhase1StepFailed;
                continue;
            }
        }
        if (ws::has_hi(u)) {
            if (std::fabs(u - p->x[j]) <= ub) nlp_activeset_add_constraint(p, 0, -1, j, 0.0, nullptr);
            else if (p->x[j] > u + ub && projection_step(p, n + j) != kPhase1Done) return kPhase1StepFailed;
        }
    }
    for (int i = 0; p->has_linear && i < p->n_lin; ++i) {
        if (ws::find(p->working_set, 0, p->n_active + p->n_dependent, i) >= 0) continue;
        const double r = ws::residual(p, i, p->x), t = ws::row_band(tol, p->lin_rhs[i]);
        if (std::fabs(r) <= t) nlp_activeset_add_constraint(p, 0, 0, i, 0.0, nullptr);
        else if (r < -t && projection_step(p, 2 * n + i) != kPhase1Done) return kPhase1StepFailed;
    }
    return kPhase1Done;
}

// The equality rows and the bounds of the working set hold at x within t (not scaled by
// the exponent); t*(|l| + 1) for a fixed parameter too, so that one fixed at 0 is not
// failed by rounding.
bool consistent(NlpProblem *p) {
    const double t = std::fmin(0.001, p->feas_tol);
    for (int j = 0; p->has_bounds && j < p->n; ++j) {
        const double x = p->x[j], l = p->lower[j], u = p->upper[j];
        const int st = p->status[j];
        if (st == kNlpBoundFixed && std::fabs(x - l) > t * (std::fabs(l) + 1.0)) return false;
        if (st == 1 && x < l - t * (std::fabs(l) + 1.0)) return false;
        if (st == -1 && x > u + t * (std::fabs(u) + 1.0)) return false;
    }
    for (int i = 0; i < p->n_lin_eq; ++i)
        if (std::fabs(ws::residual(p, i, p->x)) > ws::row_band(t, p->lin_rhs[i])) return false;
    return true;
}

// The projections above can stall where no release opens a way to the violated
// constraint, although the region is not empty. The first working set's search (its
// phase-1 minimisation of the sum of infeasibilities among them) settles whether a
// feasible point exists; it is run from the entry point on arrays of its own, and the
// record's second-working-set arrays are put back afterwards.
int first_family_search(NlpProblem *p) {
    restore_x(p);
    const int mode = p->conset_mode;
    double *const kept[5] = {p->multipliers, p->proj_gradient, p->rotations, p->null_basis, p->active_factor};
    p->conset_mode = kNlpConsetNone;
    const int r = nlp_find_feasible_start(p, 2);
    p->conset_mode = mode;
    p->multipliers = kept[0];
    p->proj_gradient = kept[1];
    p->rotations = kept[2];
    p->null_basis = kept[3];
    p->active_factor = kept[4];
    p->n_active = 0;
    p->n_dependent = 0;
    p->n_dependent_bounds = 0;
    return r;
}

// The outcome of a failed projection search: the first working set's search, when it
// finds a point, gives kFeasibleAfterSearch (x moved onto a feasible point); else x is
// back at its entry value and `failed` stands.
int after_failure(NlpProblem *p, int failed) {
    if (!p->has_linear) {
        restore_x(p);
        return failed;
    }
    const int r = first_family_search(p);
    if (r >= 0) return kFeasibleAfterSearch;
    restore_x(p);
    return failed;
}

}  // namespace

int nlp_feasible_start_point(NlpProblem *p) {
    if (!p->has_bounds && !p->has_linear) return kFeasibleAtEntry;
    p->n_active_bounds = 0;
    p->n_active = 0;
    if (feasible(p, 1)) return kFeasibleAtEntry;
    for (int i = 0; i < p->n; ++i) p->x0[i] = p->x[i];
    bool attempts = true;
    if (p->has_bounds) {
        p->n_active_bounds = nlp_put_on_bounds(p, 0);
        if (feasible(p, 1)) return kFeasibleOnBounds;
        attempts = p->has_linear != 0;
    }
    if (attempts) {
        for (bool first = true;; first = false) {
            // A raised exponent may already accept x; the working set of an attempt needs
            // something violated (or fixed, or an equality) to be built from.
            if (!first && feasible(p, 1)) return kFeasibleAfterSearch;
            initial_working_set(p);
            if (!consistent(p)) return after_failure(p, kFeasibleFailed);
            if (feasible(p, 0) || activate_violations(p) == kPhase1Done || feasible(p, 1)) {
                if (feasible(p, 1)) return kFeasibleAfterSearch;
                break;
            }
            if (p->tol_exp >= 3) return after_failure(p, kFeasibleFailed);
            p->tol_exp++;
            if (p->has_bounds) p->n_active_bounds = nlp_put_on_bounds(p, 0);
        }
    }
    p->tol_exp++;
    if (feasible(p, 1)) return kFeasibleWidened;
    return after_failure(p, kFeasibleFailedWidened);
}
