// Reduced-space kernels on the free-variable set and the null-space basis: maps
// between the spaces, the projected gradient and its measures, reduced Hessians,
// reduced inner products, the full-space direction of a reduced one and the free list of
// the sparse Hessian store.
#include "nlp/linalg/reduced.h"

#include <cmath>
#include <utility>

#include "module/module.h"
#include "nlp/linalg/linalg_internal.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/linalg/reduced_matrix.h"
#include "nlp/linalg/sparse.h"
#include "numeric/numeric.h"

namespace {

// The working-set shape every kernel reads.
struct Shape {
    // Sizes shrink in that order: 5 variables with 2 active bounds and 1 active constraint give
    // n_free = 3 and n_red = 2.
    int n, n_free, n_red;
    const int *fl;
    const double *Z;
    bool null_form;
    // Row j of Z belongs to variable fl[j], not to variable j, and the row stride is n even though
    // only n_free rows are read.
    double z(long j, long i) const { return Z[j * n + i]; }
};

// fl and Z are borrowed from the record, so a kernel that rewrites free_index also changes the
// list seen through a Shape already taken. When null_form is false no constraint is active, so
// n_red equals n_free and loops over either length agree.
Shape shape_of(const NlpProblem *p) {
    Shape s;
    s.n = p->n;
    s.n_free = p->n - p->n_active_bounds;
    s.n_red = s.n_free - p->n_active;
    s.fl = p->free_index;
    s.Z = p->null_basis;
    s.null_form = nlp_keeps_null_basis(p->technique) || p->n_active > 0;
    return s;
}

// The second working-set family is not served here.
inline void check_conset(const NlpProblem *p) {
    if (p->conset_mode == kNlpConsetRange) nlp_internal_abort();
}

// out[i] = sum over j < n_free of g[fl[j]] Z(j, i), for i < cols.
inline void project_z(const Shape &s, const double *g, int cols, double *out) {
    for (int i = 0; i < cols; ++i) {
        double t = 0.0;
        for (int j = 0; j < s.n_free; ++j) t += g[s.fl[j]] * s.z(j, i);
        out[i] = t;
    }
}

// Returns 0 for an empty vector. A NaN entry fails the comparison and is passed over.
inline double maxabs(const double *x, int n) {
    double m = 0.0;
    for (int i = 0; i < n; ++i)
        if (std::fabs(x[i]) > m) m = std::fabs(x[i]);
    return m;
}

// Reduced coordinates of a full vector: Z'x over `cols` columns in the null-space form
// with linear constraints, the free coordinates with linear constraints or bounds, a
// copy otherwise.
inline void gather_reduced(const NlpProblem *p, const Shape &s, const double *x, int cols,
                           double *out) {
    // out must not overlap x in the null-space form, because x is read again for each column of Z.
    if (p->has_linear && s.null_form) {
        project_z(s, x, cols, out);
    } else if (p->has_linear || p->has_bounds) {
        for (int i = 0; i < s.n_free; ++i) out[i] = x[s.fl[i]];
    } else {
        nlp_copy(out, x, s.n);
    }
}

template <bool W>
NUM_BODY void nlp_to_reduced_body(NlpProblem *p, const double *x, double *out) {
    check_conset(p);
    Shape s = shape_of(p);
    // An empty reduced space returns with out untouched, so the caller cannot count on it being
    // cleared.
    if (s.n_free == p->n_active) return;
    gather_reduced(p, s, x, s.n_red, out);
}

// Scatters reduced values back to their variables and gives fixed variables 0: with n = 4, free
// list {1, 3} and r = (5, 7) the plain form yields (0, 5, 0, 7). With linear constraints out is
// cleared before r is read, so the two must be different arrays.
template <bool W>
NUM_BODY void nlp_from_reduced_body(NlpProblem *p, const double *r, double *out) {
    check_conset(p);
    Shape s = shape_of(p);
    if (s.n_free == p->n_active) return;
    if (p->has_linear) {
        for (int i = 0; i < s.n; ++i) out[i] = 0.0;
        if (s.null_form) {
            for (int i = 0; i < s.n_free; ++i) {
                double t = 0.0;
                for (int j = 0; j < s.n_red; ++j) t += s.z(i, j) * r[j];
                out[s.fl[i]] = t;
            }
        } else {
            for (int i = 0; i < s.n_free; ++i) out[s.fl[i]] = r[i];
        }
    } else if (p->has_bounds) {
        // Without active bounds the free list covers all variables, so the loop below writes each
        // entry and clearing can be skipped.
        if (p->n_active_bounds > 0)
            for (int i = 0; i < s.n; ++i) out[i] = 0.0;
        for (int i = 0; i < s.n_free; ++i) out[s.fl[i]] = r[i];
    } else {
        nlp_copy(out, r, s.n);
    }
}

// Passes n_free where nlp_to_reduced passes n_red, so out needs room for n_free values even in the
// null-space form.
template <bool W>
NUM_BODY void nlp_free_space_gradient_body(NlpProblem *p, double *out) {
    check_conset(p);
    Shape s = shape_of(p);
    gather_reduced(p, s, p->gradient, s.n_free, out);   // all n_free columns of Z
}

// The projected gradient shared by nlp_projected_gradient and nlp_reduce_hessian.
void projected_gradient(NlpProblem *p, int store, double *out) {
    // Takes its own Shape, so it sees the free list as it stands after any rebuild in
    // reduce_matrix_steps.
    Shape s = shape_of(p);
    double *dst = store != 0 ? out : p->proj_gradient;
    const double *g = p->gradient;
    if (s.n_free == 0) {
        p->max_proj_grad = 0.0;
        return;
    }
    if (p->has_linear || p->has_nonlinear) {
        int len;
        if (s.null_form) {
            project_z(s, g, s.n_red, dst);
            len = s.n_red;
        } else {
            for (int i = 0; i < s.n_free; ++i) dst[i] = g[s.fl[i]];
            len = s.n_free;
        }
        p->max_proj_grad = maxabs(dst, len);
    } else if (p->has_bounds) {
        // With store == 0 this branch and the next only set the maximum; p->proj_gradient is
        // filled in the constrained branch alone. nlp_reduced_measure matches this by reading
        // p->gradient when there are no linear constraints.
        double m = 0.0;
        for (int i = 0; i < s.n_free; ++i) {
            double v = g[s.fl[i]];
            if (store != 0) dst[i] = v;
            if (std::fabs(v) > m) m = std::fabs(v);
        }
        p->max_proj_grad = m;
    } else {
        if (store != 0) nlp_copy(dst, g, s.n);
        p->max_proj_grad = maxabs(g, s.n);
    }
}

template <bool W>
NUM_BODY void nlp_projected_gradient_body(NlpProblem *p, int store, double *out) {
    check_conset(p);
    projected_gradient(p, store, out);
}

constexpr double kGuard = 1.491668147e-153;

// Sum of a_i b_i without the products that would underflow.
inline double guarded_dot(const double *a, const double *b, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        double x = a[i], y = b[i];
        double big = std::fabs(x) > std::fabs(y) ? std::fabs(x) : std::fabs(y);
        if (big < kGuard) continue;
        // Tests whether |x y| is below kGuard squared without forming the product. For x = 1e-10
        // and y = 1e-300 the left side is about 6.7e-158, so the term is dropped. The big <= 1
        // condition keeps the division by kGuard from overflowing.
        if (big <= 1.0 && std::fabs((x / kGuard) * y) < kGuard) continue;
        s += x * y;
    }
    return s;
}

// Only one pair of vectors is read: the reduced ru and rv with linear constraints, otherwise the
// full-length u and v, restricted to the free variables when there are bounds. An empty reduced
// space gives 0.
template <bool W>
NUM_BODY double nlp_reduced_dot_body(NlpProblem *p, const double *ru, const double *rv,
                                     const double *u, const double *v) {
    Shape s = shape_of(p);
    if (s.n_free == p->n_active) return 0.0;
    if (p->has_linear) return guarded_dot(ru, rv, s.n_red);
    if (p->has_bounds) {
        double t = 0.0;
        for (int i = 0; i < s.n_free; ++i) t += u[s.fl[i]] * v[s.fl[i]];
        return t;
    }
    return guarded_dot(u, v, s.n);
}

// Free variables map to their reduced position and the others to a negative number. With list {0,
// 2, 1} and n_free = 2, variables 0, 1 and 2 map to 0, -3 and 1. The list must hold all n
// variables, not just the free ones.
void build_sparse_map(NlpProblem *p, const Shape &s) {
    for (int j = 0; j < s.n; ++j) p->sparse_map[s.fl[j]] = j < s.n_free ? j : -(j + 1);
}

// Steps shared by the two Hessian reductions: the reduced matrix in the constrained,
// bounds or unconstrained branch. scratch: pg or aux.
void reduce_matrix_steps(NlpProblem *p, const Shape &s, bool null_form, int phase, int form,
                         double *scratch, double *H, double *out) {
    const int n = s.n;
    // This branch ignores phase and puts its result in out. null_form is a separate argument
    // because nlp_reduce_matrix may choose differently from the Shape.
    if (p->has_linear || p->has_nonlinear) {
        if (null_form)
            nlp_reduced_hessian_z(form, n, s.n_free, s.n_red, n, s.fl, H, s.Z, out, scratch,
                                  p->work);
        else
            nlp_free_submatrix(form, n, s.n_free, s.fl, H, out, scratch, p->work);
        return;
    }
    if (p->has_bounds) {
        if (phase == 2) {
            if (form == 1) {
                build_sparse_map(p, s);
                nlp_sparse_load(p->sparse_map, p->sparse_perm_map, 0, n, p->sparse_index,
                                p->sparse_factor_index, p->sparse_perm, H, out);
            } else {
                // The null work array is acceptable only while out and H are different arrays,
                // since the in-place path for packed matrices needs it. Form 2 comes out as a
                // packed matrix, not as a diagonal.
                nlp_free_submatrix(form, n, s.n_free, s.fl, H, out, p->work, nullptr);
            }
            return;
        }
        // Rebuild the free list from the status: free variables first, both groups
        // ascending. A status that disagrees with the active count would write past
        // the list.
        int n_zero = 0;
        for (int k = 0; k < n; ++k)
            if (p->status[k] == kNlpBoundFree) ++n_zero;
        if (n_zero != s.n_free) nlp_internal_abort();
        int lo = 0, hi = s.n_free;
        // For statuses free, fixed, free, fixed the list becomes {0, 2, 1, 3}, with hi starting at
        // n_free = 2.
        for (int k = 0; k < n; ++k) p->free_index[p->status[k] == kNlpBoundFree ? lo++ : hi++] = k;
        if (form == 0) {
            // The reshape keeps rows whose flag is 0, so passing status directly relies on
            // kNlpBoundFree being 0.
            nlp_packed_reshape(3, n, 0, p->status, nullptr, H);
        } else if (form == 1) {
            build_sparse_map(p, s);
        } else if (form == 2) {
            // w never passes k, so compacting forwards does not overwrite an entry still to be
            // read.
            int w = 0;
            for (int k = 0; k < n; ++k)
                if (p->status[k] == kNlpBoundFree) H[w++] = H[k];
        }
        return;
    }
    // Without constraints or bounds the reduced matrix is H itself, so phases 0 and 1 have nothing
    // to do here.
    if (phase == 2) {
        if (form == 1)
            nlp_sparse_load(nullptr, nullptr, 0, n, p->sparse_index, p->sparse_factor_index,
                            p->sparse_perm, H, out);
        else if (form == 2)
            nlp_copy(out, H, n);
        else
            nlp_copy(out, H, p->packed_len);
    }
}

template <bool W>
NUM_BODY void nlp_reduce_hessian_body(NlpProblem *p, int phase, int form, double *pg, double *H,
                                      double *out) {
    VT_ASSERT(phase >= 0 && phase <= 2);
    VT_ASSERT(form >= kNlpHessPacked && form <= kNlpHessDiagonal);
    Shape s = shape_of(p);
    if (s.n_free == 0) {
        p->scaled_grad_measure = 0.0;
        p->max_proj_grad = 0.0;
        return;
    }
    check_conset(p);
    // pg serves as scratch during the matrix reduction, so the projected gradient may be written
    // into it only afterwards.
    reduce_matrix_steps(p, s, s.null_form, phase, form, pg, H, out);
    if (phase == 0 || p->technique == kNlpQuadas) return;
    projected_gradient(p, 1, pg);

    const bool constrained = p->has_linear || p->has_nonlinear;
    const bool bounds = !constrained && p->has_bounds;
    // Locates the reduced matrix just made: in out for the constrained branch or phase 2,
    // otherwise in H. A diagonal Hessian with bounds in phase 2 was expanded to packed form, so
    // its diagonal is read by packed index.
    const double *R = (constrained || phase == 2) ? out : H;
    const bool packed_R = form == 0 || constrained || (form == 2 && bounds && phase == 2);
    double best = 0.0;
    for (int i = 0; i < s.n_red; ++i) {
        double h;
        if (form == 1 && !constrained)
            h = bounds ? H[s.fl[i]] : H[i];
        else if (packed_R)
            h = R[num_packed_index(i, i)];
        else
            h = R[i];
        // Skips diagonals that are zero, negative or NaN. For the rest the term is |pg| / sqrt(|h
        // f|): h = 4, f = 25 and pg = 5 give 0.5. A product too small to divide by, such as with f
        // = 0, contributes 0.
        if (!(h > 0.0)) continue;
        double t = std::fabs(h * p->f);
        double term = t > kNumMinNormal ? std::fabs(pg[i]) / std::sqrt(t) : 0.0;
        if (term > best) best = term;
    }
    p->scaled_grad_measure = best;
}

// Reduces the matrix without touching the gradient measures. A nonzero plain_ok permits the plain
// free submatrix when no general constraint is active, even for a technique that keeps the basis.
template <bool W>
NUM_BODY void nlp_reduce_matrix_body(NlpProblem *p, int phase, int plain_ok, int form, double *aux,
                                     double *H, double *out) {
    VT_ASSERT(phase >= 0 && phase <= 2);
    VT_ASSERT(form >= kNlpHessPacked && form <= kNlpHessDiagonal);
    check_conset(p);
    Shape s = shape_of(p);
    reduce_matrix_steps(p, s, p->n_active > 0 || plain_ok == 0, phase, form, aux, H, out);
}

template <bool W>
NUM_BODY double nlp_reduced_measure_body(NlpProblem *p, int type, double *v, double *out) {
    Shape s = shape_of(p);
    if (s.n_free == p->n_active) return 0.0;
    const bool linear = p->has_linear != 0;
    const bool bounds = !linear && p->has_bounds;
    const int k = linear ? s.n_red : (bounds ? s.n_free : s.n);
    double measure = 0.0;
    if (type == 1) {
        if (p->hescal == 0) {
            measure = num_norm2(k, 1, v);
        } else {
            // The scaled values go to p->work so that v itself stays unscaled. The weights are
            // looked up by variable in the bounds case and by position otherwise.
            for (int i = 0; i < k; ++i)
                p->work[i] = (bounds ? p->hescal_d[s.fl[i]] : p->hescal_d[i]) * v[i];
            measure = num_norm2(k, 1, p->work);
        }
    } else if (type == 2) {
        double t = 0.0;
        for (int i = 0; i < k; ++i) {
            // With linear constraints p->proj_gradient must already be current, as
            // nlp_projected_gradient leaves it when store is 0.
            double q = linear ? p->proj_gradient[i]
                              : (bounds ? p->gradient[s.fl[i]] : p->gradient[i]);
            t += v[i] * q;
        }
        measure = -0.5 * t;
    }
    if (bounds) {
        double tol = p->feas_tol;
        // At most one of these loops runs: tol_exp = 2 multiplies the tolerance by 100, and
        // tol_exp = -1 divides it by 10.
        for (int e = 0; e < p->tol_exp; ++e) tol *= 10.0;
        for (int e = 0; e > p->tol_exp; --e) tol /= 10.0;
        // The measure is already taken, so it belongs to v before snapping. With lo = 0, x0 = 0.5
        // and v = -0.6 the trial point is -0.1, and v becomes -0.5 to land on the bound. Bounds at
        // or beyond kNumBig in size count as absent.
        for (int j = 0; j < s.n_free; ++j) {
            int var = s.fl[j];
            double lo = p->lower[var], up = p->upper[var], x0 = p->x0[var];
            double t = x0 + v[j];
            if (lo > -kNumBig && tol * (std::fabs(lo) + 1.0) >= t - lo) v[j] = lo - x0;
            if (up < kNumBig && tol * (std::fabs(up) + 1.0) >= up - t) v[j] = up - x0;
        }
    }
    check_conset(p);
    nlp_from_reduced_body<W>(p, v, out);
    return measure;
}

}  // namespace

NUM_DISPATCH(void, nlp_to_reduced, (NlpProblem * p, const double *x, double *out), (p, x, out))
NUM_DISPATCH(void, nlp_from_reduced, (NlpProblem * p, const double *r, double *out), (p, r, out))
NUM_DISPATCH(void, nlp_free_space_gradient, (NlpProblem * p, double *out), (p, out))
NUM_DISPATCH(void, nlp_projected_gradient, (NlpProblem * p, int store, double *out),
             (p, store, out))
NUM_DISPATCH(double, nlp_reduced_dot,
             (NlpProblem * p, const double *ru, const double *rv, const double *u,
              const double *v),
             (p, ru, rv, u, v))
NUM_DISPATCH(void, nlp_reduce_hessian,
             (NlpProblem * p, int phase, int form, double *pg, double *H, double *out),
             (p, phase, form, pg, H, out))
NUM_DISPATCH(void, nlp_reduce_matrix,
             (NlpProblem * p, int phase, int plain_ok, int form, double *aux, double *H,
              double *out),
             (p, phase, plain_ok, form, aux, H, out))
NUM_DISPATCH(double, nlp_reduced_measure, (NlpProblem * p, int type, double *v, double *out),
             (p, type, v, out))

namespace {

// Negates the reduced vector while mapping it to full space. p->work is cleared first, so sv must
// not point there. The form depends on null_form alone, so Z must be filled whenever the technique
// keeps it.
template <bool W>
NUM_BODY void nlp_expand_reduced_direction_body(NlpProblem *p, const double *sv) {
    check_conset(p);
    Shape s = shape_of(p);
    double *d = p->work;
    for (int i = 0; i < s.n; ++i) d[i] = 0.0;
    if (s.null_form) {
        for (int i = 0; i < s.n_free; ++i) {
            double t = 0.0;
            for (int j = 0; j < s.n_red; ++j) t += s.z(i, j) * sv[j];
            d[s.fl[i]] = -t;
        }
    } else {
        for (int i = 0; i < s.n_free; ++i) d[s.fl[i]] = -sv[i];
    }
    double nrm = num_norm2(s.n, 1, d);
    // A direction (12, 16) has norm 20 and becomes (0.6, 0.8); norms up to 10 are left alone.
    if (nrm > 10.0 && s.n > 0)
        for (int i = 0; i < s.n; ++i) d[i] /= nrm;
}

}  // namespace

NUM_DISPATCH(void, nlp_expand_reduced_direction, (NlpProblem * p, const double *s), (p, s))

int nlp_sparse_hessian_permutation(NlpProblem *p, int notify) {
    // The record has no sparse-structure callback, so there is nobody to notify.
    (void)notify;
    const int n = p->n, nab = p->n_active_bounds;
    int *fi = p->free_index;
    if (p->hess_storage == kNlpHessSparse && p->sparse_perm) {
        // Inverts the permutation: sparse_perm {2, 0, 1} gives the list {1, 2, 0}.
        for (int i = 0; i < n; ++i) fi[p->sparse_perm[i]] = i;
        if (nab > 0)
            for (int i = 0; i < n - nab; ++i) {
                if (p->status[fi[i]] == 0) continue;
                for (int j = i + 1; j < n; ++j)
                    if (p->status[fi[j]] == 0) {
                        std::swap(fi[i], fi[j]);
                        break;
                    }
            }
        return 0;
    }
    if (nab > 0) {
        // n_active_bounds must equal the number of non-free statuses, since it alone decides where
        // the second group starts.
        int lo = 0, hi = n - nab;
        for (int k = 0; k < n; ++k) fi[p->status[k] == kNlpBoundFree ? lo++ : hi++] = k;
        return 0;
    }
    for (int k = 0; k < n; ++k) fi[k] = k;
    return 0;
}
