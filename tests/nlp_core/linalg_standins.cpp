// Stand-ins for the sparse kernels of the optimizer linear algebra, which that room
// has not delivered yet: the tests here never select sparse storage, so reaching one
// is an internal fault. Weak, so that the real kernels replace them.
#include "module/host_services.h"
#include "nlp/linalg/sparse.h"

#define WEAK __attribute__((weak))
[[noreturn]] static void not_here() { host_abort(9999, 0); }
WEAK void nlp_sparse_load(const int *, int *, int, int, const int *, const int *, const int *, const double *,
                          double *) { not_here(); }
WEAK int nlp_sparse_cholesky(int, int, int, double, const int *, const int *, const int *, const double *,
                             double *) { not_here(); }
WEAK int nlp_sparse_cholesky_mapped(int, const int *, int *, int, int, double, const int *, const int *,
                                    const int *, const double *, double *) { not_here(); }
WEAK void nlp_sparse_solve(int, const int *, const int *, const double *, double *) { not_here(); }
WEAK void nlp_sparse_solve_mapped(int, const int *, const int *, const double *, double *) { not_here(); }
WEAK void nlp_sparse_solve_lower(int, int, const int *, const int *, const double *, double *) { not_here(); }
WEAK void nlp_sparse_solve_upper(int, int, const int *, const int *, const double *, double *) { not_here(); }
WEAK void nlp_sparse_multiply_lower(int, int, const int *, const int *, const double *, double *) { not_here(); }
WEAK void nlp_sparse_multiply_upper(int, int, const int *, const int *, const double *, double *) { not_here(); }
