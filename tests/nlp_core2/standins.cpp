// Stand-ins for kernels of the optimizer linear algebra that the tests here reach only
// through unused branches (sparse storage is never selected): reaching one is an
// internal fault. Weak, so that the real kernels replace them.
#include "module/host_services.h"
#include "nlp/linalg/sparse.h"

__attribute__((weak)) double nlp_sparse_symv(const int *, int, const int *, const double *, const double *,
                                             double *) {
    host_abort(9999, 0);
}
