// Stand-ins for routines of rooms that have not landed on this branch: the ratio test
// of the working set, the sparse factor kernels and the host utility-stream services
// (recording fakes).
// Remove each group when its room is merged.
#include <cmath>
#include <cstring>

#include "nlp/linalg/assumed_services.h"
#include "nlp/linalg/sparse.h"
#include "tests/nlp_linalg/support.h"

RatioTestCall g_ratio_test;
SparseCall g_sparse;

// --- nlp/constraints
int nlp_max_feasible_step(NlpProblem *p, int long_step, int limit, const double *x,
                          const double *d, int *block, int *list) {
    g_ratio_test.calls++;
    g_ratio_test.long_step = long_step;
    g_ratio_test.limit = limit;
    g_ratio_test.d.assign(d, d + p->n);
    p->max_feasible_step = 1.0;
    return g_ratio_test.result;
}

// --- sparse kernels
namespace {
void record(const char *name) { g_sparse.names.push_back(name); }
}
void nlp_sparse_load(const int *map, int *pmap, int start, int end, const int *, const int *Lidx,
                     const int *perm, const double *, double *) {
    record("load");
    g_sparse.map = map;
    g_sparse.pmap = pmap;
    g_sparse.start = start;
    g_sparse.end = end;
    g_sparse.perm = perm;
    g_sparse.Lidx = Lidx;
}
int nlp_sparse_cholesky(int load, int start, int end, double tol, const int *, const int *Lidx,
                        const int *perm, const double *, double *Lval) {
    record("cholesky");
    g_sparse.load = load;
    g_sparse.start = start;
    g_sparse.end = end;
    g_sparse.tol = tol;
    g_sparse.Lidx = Lidx;
    g_sparse.perm = perm;
    for (size_t i = 0; i < g_sparse.diag.size(); ++i) Lval[i] = g_sparse.diag[i];
    return g_sparse.result;
}
int nlp_sparse_cholesky_mapped(int load, const int *map, int *pmap, int start, int end, double tol,
                               const int *Aidx, const int *Lidx, const int *perm,
                               const double *Aval, double *Lval) {
    int r = nlp_sparse_cholesky(load, start, end, tol, Aidx, Lidx, perm, Aval, Lval);
    g_sparse.names.back() = "cholesky_mapped";
    g_sparse.map = map;
    g_sparse.pmap = pmap;
    return r;
}
void nlp_sparse_solve(int n, const int *perm, const int *Lidx, const double *, double *) {
    record("solve");
    g_sparse.n = n;
    g_sparse.perm = perm;
    g_sparse.Lidx = Lidx;
}
void nlp_sparse_solve_mapped(int n, const int *pmap, const int *Lidx, const double *, double *) {
    record("solve_mapped");
    g_sparse.n = n;
    g_sparse.perm = pmap;
    g_sparse.Lidx = Lidx;
}
#define HALF_OP(fn, label)                                                                    \
    void fn(int mapped, int n, const int *pp, const int *Lidx, const double *, double *) {    \
        record(label);                                                                        \
        g_sparse.mapped = mapped;                                                             \
        g_sparse.n = n;                                                                       \
        g_sparse.perm = pp;                                                                   \
        g_sparse.Lidx = Lidx;                                                                 \
    }
HALF_OP(nlp_sparse_solve_lower, "solve_lower")
HALF_OP(nlp_sparse_solve_upper, "solve_upper")
HALF_OP(nlp_sparse_multiply_lower, "multiply_lower")
HALF_OP(nlp_sparse_multiply_upper, "multiply_upper")
double nlp_sparse_symv(const int *map, int n, const int *, const double *, const double *,
                       double *y) {
    record("symv");
    g_sparse.map = map;
    g_sparse.n = n;
    for (int i = 0; i < n; ++i) y[i] = 0.0;
    return 0.0;
}

// --- host utility streams and the status report
int host_util_seek(void *stream, int position) {
    static_cast<FakeStream *>(stream)->pos = position;
    return 0;
}
int host_util_read(void *stream, void *buffer, int bytes) {
    auto *s = static_cast<FakeStream *>(stream);
    if (s->fail_read_status != 0) return s->fail_read_status;
    if (s->pos + bytes > static_cast<long>(s->bytes.size())) return -1;
    std::memcpy(buffer, s->bytes.data() + s->pos, bytes);
    s->pos += bytes;
    return 0;
}
void host_report_status(void *, int) {}
