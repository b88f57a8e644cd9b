// The host's matrix sweep (group 11, slot 2): the symmetric sweep on one pivot of a
// packed matrix, tracking swept pivots in status characters so a pivot can be undone.
#include "host/core/core_internal.h"

#include <cmath>

#include "host/core/host_core.h"

void hs_sweep_pivot(double *a, int k, int n, char *status, double *work, double tol) {
    double d = a[host_packed_index(k, k)];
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
        double &e = i < k ? a[host_packed_index(k, i)] : a[host_packed_index(i, k)];
        bool same = (status[i] == '1') == was_swept;
        if (i < k) {
            work[i] = e;
            e = same ? e * p : -(e * p);
        } else {
            work[i] = same ? e : -e;
            e = e * p;
        }
    }
    a[host_packed_index(k, k)] = p;
    for (int i = 0; i < n; i++) {
        if (i == k)
            continue;
        double f = i < k ? a[host_packed_index(k, i)] : a[host_packed_index(i, k)];
        for (int j = 0; j <= i; j++)
            if (j != k)
                a[host_packed_index(i, j)] -= f * work[j];
    }
    for (int i = 0; i < k; i++)
        if ((status[i] == '1') == was_swept)
            a[host_packed_index(k, i)] = -a[host_packed_index(k, i)];
}

void host_sweep_register_service() { HOST_REGISTER(host_sweep_pivot, hs_sweep_pivot); }
