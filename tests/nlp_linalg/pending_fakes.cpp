// Stand-ins for routines of rooms that have not landed on this branch: the sparse
// factor kernels and the host utility-stream services (recording fakes).
// Remove each group when its room is merged.
#include <cmath>
#include <cstring>

#include "host/core/host_core.h"
#include "nlp/linalg/sparse.h"
#include "tests/nlp_linalg/support.h"

// Records how the sparse kernels are called and serves canned stream data, so that callers can be
// tested without real factorizations or files. Every kernel appends its name to g_sparse and
// overwrites the argument fields it uses, so names holds the whole call sequence while the other
// fields describe the latest call that set them. Nothing here clears that shared record between
// tests. The stream functions are reached only after register_stream_fakes has installed them.
SparseCall g_sparse;

// --- sparse kernels
namespace {
void record(const char *name) { g_sparse.names.push_back(name); }
}
// Pointers are stored, not the arrays behind them, so a test can check identity but must not read
// through them once the caller's arrays are gone.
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
    // Copies the preset diagonal to the front of Lval whatever start is; Lval needs room for
    // diag.size() values, and an empty diag leaves it untouched.
    for (size_t i = 0; i < g_sparse.diag.size(); ++i) Lval[i] = g_sparse.diag[i];
    return g_sparse.result;
}
int nlp_sparse_cholesky_mapped(int load, const int *map, int *pmap, int start, int end, double tol,
                               const int *Aidx, const int *Lidx, const int *perm,
                               const double *Aval, double *Lval) {
    int r = nlp_sparse_cholesky(load, start, end, tol, Aidx, Lidx, perm, Aval, Lval);
    // The inner call has just logged "cholesky"; replacing that entry keeps one name per call.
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
// The mapped variant files its pmap under perm, not under the pmap field, so tests of either solve
// look in the same place.
void nlp_sparse_solve_mapped(int n, const int *pmap, const int *Lidx, const double *, double *) {
    record("solve_mapped");
    g_sparse.n = n;
    g_sparse.perm = pmap;
    g_sparse.Lidx = Lidx;
}
// The four half operations share one signature, so pp is stored in perm for both settings of
// mapped, and the vectors are left alone.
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
    // Clearing y gives the caller defined values to read, consistent with the zero returned.
    for (int i = 0; i < n; ++i) y[i] = 0.0;
    return 0.0;
}

// --- host utility streams and the status report, served through the host's tables
namespace {
// The handle must really point to a FakeStream. Any position is accepted; one past the end shows
// up only at the next read.
int fake_util_seek(HostUtilFile *stream, int32_t position) {
    reinterpret_cast<FakeStream *>(stream)->pos = position;
    return 0;
}
int fake_util_read(HostUtilFile *stream, void *buffer, int64_t bytes) {
    auto *s = reinterpret_cast<FakeStream *>(stream);
    // A preset failure comes before the range check and leaves both buffer and position unchanged.
    if (s->fail_read_status != 0) return s->fail_read_status;
    // Reads are all or nothing: with 10 bytes stored and the position at 8, asking for 4 gives -1
    // and the position stays 8, while asking for 2 succeeds.
    if (s->pos + bytes > static_cast<long>(s->bytes.size())) return -1;
    std::memcpy(buffer, s->bytes.data() + s->pos, bytes);
    s->pos += bytes;
    return 0;
}
int fake_report_status(void *, int) { return 0; }
}  // namespace

// Call this before running code that seeks, reads or reports a status through the host.
void register_stream_fakes() {
    HOST_REGISTER(host_util_seek, fake_util_seek);
    HOST_REGISTER(host_util_read, fake_util_read);
    HOST_REGISTER(host_report_status, fake_report_status);
}
