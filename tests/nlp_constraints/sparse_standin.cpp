// The sparse product of the optimizer linear algebra is not delivered yet and the
// optimizer core's stand-ins do not cover it; these tests never select sparse storage.
// Weak, so that the real kernel replaces it.
#include "module/host_services.h"
#include "nlp/linalg/sparse.h"

__attribute__((weak)) double nlp_sparse_symv(const int *, int, const int *, const double *, const double *,
                                             double *) {
    host_abort(9999, 0);
}
