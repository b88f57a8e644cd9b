// HESCAL scaling of the Newton-type steps: the scaling vector d kept up to date from
// the Hessian's diagonal, the scaled negative reduced gradient and reduced Hessian,
// and the step mapped back from scaled coordinates.
#include <cmath>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/core/nlp_internal.h"
#include "numeric/numeric.h"

namespace {

// Rescales the Newton system so that parameters of very different curvature become comparable. The
// update sets d from square roots of the Hessian diagonal; scaling then divides the gradient by d
// and the matrix by d on both sides, in place, and the step found from them is divided by d to
// return to the original coordinates. The calls must come in that order with d unchanged between
// scaling and unscaling, and scaling the same matrix twice would divide it twice.
constexpr double kScaleFloor = 1.053671212772351e-8;   // 2^-26.5

template <bool W>
NUM_BODY int nlp_hescal_update_body(NlpProblem *p, int form, int count, const double *H) {
    VT_ASSERT(form >= kNlpHessPacked && form <= kNlpHessDiagonal);
    VT_ASSERT(p->hescal >= 0 && p->hescal <= 3);
    // With linear constraints d belongs to reduced coordinates, which change with the working set,
    // so old values no longer apply.
    const bool fresh = p->iter_since_restart == 0 || (p->has_linear && p->ws_changes != 0);
    double *d = p->hescal_d;
    long at = 0;
    for (int i = 0; i < count; ++i) {
        double h = form == kNlpHessPacked ? H[at] : H[i];
        // Steps through the packed diagonal at 0, 2, 5, 9; the other forms read their diagonal
        // from the first elements of H.
        at += i + 2;
        double b = std::sqrt(std::fabs(h));
        if (!(b >= kScaleFloor)) b = kScaleFloor;   // a NaN diagonal gives the floor too
        // With d = 10 and b = 3, hescal 1 keeps 10, since it never shrinks, 2 lets it decay to 6,
        // and 3 takes 3.
        if (p->iter_flag != 0 || p->hescal == 0)
            d[i] = 1.0;
        else if (fresh || p->hescal == 3)
            d[i] = b;
        else if (p->hescal == 1)
            d[i] = std::fmax(d[i], b);
        else
            d[i] = std::fmax(0.6 * d[i], b);
    }
    return p->hescal;
}

template <bool W>
NUM_BODY double nlp_hescal_scale_reduced_body(NlpProblem *p, int form, double *out) {
    VT_ASSERT(form >= kNlpHessPacked && form <= kNlpHessDiagonal);
    const int n = p->n;
    const int n_free = n - p->n_active_bounds;
    const int n_red = n_free - p->n_active;
    const double *d = p->hescal_d;
    const bool on = p->hescal != 0;
    int len;
    if (p->has_linear) {
        len = n_red;
        double *R = p->reduced_hessian;
        for (int i = 0; i < n_red; ++i) {
            double c = on ? 1.0 / d[i] : 1.0;
            out[i] = -c * p->proj_gradient[i];
            if (on)
                for (int j = 0; j <= i; ++j) R[num_packed_index(i, j)] *= c / d[j];
        }
    } else {
        const bool bounds = p->has_bounds != 0;
        len = bounds ? n_free : n;
        double *H = p->hessian;
        for (int k = 0; k < len; ++k) {
            // Gradient and d are indexed by parameter, but the packed and diagonal Hessians by
            // position among the free parameters, so both k and v are needed.
            int v = bounds ? p->free_index[k] : k;
            double c = on ? 1.0 / d[v] : 1.0;
            out[k] = -c * p->gradient[v];
            if (!on) continue;
            if (form == 0) {
                for (int m = 0; m <= k; ++m) {
                    int w = bounds ? p->free_index[m] : m;
                    H[num_packed_index(k, m)] *= c * (1.0 / d[w]);
                }
            } else if (form == 2) {
                H[k] *= c * c;
            } else {
                // sparse: diagonal of v first, then the stored off-diagonals of row v
                const int *idx = p->sparse_index;
                H[v] *= c * c;
                // idx holds row starts and column numbers in one array, and its column entries
                // share their positions with the values in H.
                for (int s = idx[v]; s < idx[v + 1]; ++s) H[s] *= c / d[idx[s]];
            }
        }
    }
    return num_norm2(len, 1, out);
}

template <bool W>
NUM_BODY void nlp_hescal_unscale_body(NlpProblem *p, double *v) {
    const int n_free = p->n - p->n_active_bounds;
    const int n_red = n_free - p->n_active;
    if (p->hescal == 0 || n_red == 0) return;
    const double *d = p->hescal_d;
    if (p->has_linear) {
        for (int i = 0; i < n_red; ++i) v[i] /= d[i];
    } else if (p->has_bounds) {
        // v is compact over the free parameters while d is not, hence the lookup through
        // free_index.
        for (int k = 0; k < n_free; ++k) v[k] /= d[p->free_index[k]];
    } else {
        for (int i = 0; i < p->n; ++i) v[i] /= d[i];
    }
}

}  // namespace

// The scaled matrices are the same in both builds: every element is one product.
NUM_DISPATCH(int, nlp_hescal_update, (NlpProblem * p, int form, int count, const double *H), (p, form, count, H))
NUM_DISPATCH(double, nlp_hescal_scale_reduced, (NlpProblem * p, int form, double *out), (p, form, out))
NUM_DISPATCH(void, nlp_hescal_unscale, (NlpProblem * p, double *v), (p, v))
