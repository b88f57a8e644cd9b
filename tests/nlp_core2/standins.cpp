// Stand-ins for kernels of the optimizer linear algebra that the tests here reach only
// through unused branches (sparse storage is never selected): reaching one is an
// internal fault. Weak, so that the real kernels replace them.
#include "module/host_services.h"
#include "nlp/linalg/sparse.h"

__attribute__((weak)) double nlp_sparse_symv(const int *, int, const int *, const double *, const double *,
                                             double *) {
    host_abort(9999, 0);
}

// The row work stream of the diagnostics room, kept in memory: kind 0 rows as index and
// value pairs of the entries above max(1.110223024625157e-15 x largest, tiny).
#include <cmath>
#include <utility>
#include <vector>

#include "tests/nlp_core2/row_stream.h"

std::vector<std::vector<std::pair<int, double>>> &nlp_test_rows() {
    static std::vector<std::vector<std::pair<int, double>>> rows;
    return rows;
}

__attribute__((weak)) void nlp_rows_write(NlpProblem *p, int kind, int row, int stride, const double *values) {
    (void)kind;
    auto &rows = nlp_test_rows();
    if (row == 0) rows.clear();
    double mx = 0;
    for (int j = 0; j < p->m; ++j) mx = std::fmax(mx, std::fabs(values[j * stride]));
    std::vector<std::pair<int, double>> r;
    for (int j = 0; j < p->m; ++j) {
        double v = values[j * stride];
        if (std::fabs(v) > std::fmax(1.110223024625157e-15 * mx, 2.2250738585072014e-308)) r.push_back({j, v});
    }
    rows.push_back(r);
}

__attribute__((weak)) int nlp_rows_scan(NlpProblem *, int i, const double *, const double *column, double *out) {
    auto &rows = nlp_test_rows();
    for (int k = 0; k <= i; ++k) {
        double s = 0;
        for (auto &e : rows[k]) s += e.second * column[e.first];
        out[k] = s;
    }
    return 0;
}
