// The host's matrix sweep (group 11, slot 2): the symmetric sweep on one pivot of a
// packed matrix, tracking swept pivots in status characters so a pivot can be undone.
#include "host/core/core_internal.h"

#include <cmath>

#include "host/core/host_core.h"

namespace {

inline long packed_at(long i, long j) { return i * (i + 1) / 2 + j; }

}  // namespace

void hs_sweep_pivot(double *a, int k, int n, char *status, double *work, double tol) {
    double d = a[packed_at(k, k)];
    bool refused = tol >= 0.0 ? d <= tol : std::fabs(d) <= -tol;
    if (refused)
        return;
    double p = 1.0 / d;
    bool was_swept = status[k] == '1';
    status[k] = was_swept ? '0' : '1';
    // Pivot row and column: keep the old values in work (with the sign that the
    // mixed swept/unswept storage calls for), scale the stored ones by 1/d.
    for (int i = 0; i < n; i++) {
        if (i == k) {
            work[i] = 0.0;
            continue;
        }
        double &e = i < k ? a[packed_at(k, i)] : a[packed_at(i, k)];
        bool same = (status[i] == '1') == was_swept;
        if (i < k) {
            work[i] = e;
            e = same ? e * p : -(e * p);
        } else {
            work[i] = same ? e : -e;
            e = e * p;
        }
    }
    a[packed_at(k, k)] = p;
    for (int i = 0; i < n; i++) {
        if (i == k)
            continue;
        double f = i < k ? a[packed_at(k, i)] : a[packed_at(i, k)];
        for (int j = 0; j <= i; j++)
            if (j != k)
                a[packed_at(i, j)] -= f * work[j];
    }
    for (int i = 0; i < k; i++)
        if ((status[i] == '1') == was_swept)
            a[packed_at(k, i)] = -a[packed_at(k, i)];
}

void host_sweep_register_service() { HOST_REGISTER(host_sweep_pivot, hs_sweep_pivot); }
