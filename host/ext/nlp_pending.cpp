// Stand-ins for the optimizer rooms whose routines the host's copy of the optimizer
// library calls but which are not part of this build yet (working set of bounds,
// post-convergence checks, result tables, sparse kernels). Weak, so that the real
// routines replace them when their libraries are linked.
#include "module/host_services.h"
#include "nlp/core/nlp_neighbours.h"
#include "nlp/linalg/sparse.h"

#define WEAK __attribute__((weak))
// The feasibility test is an alias of a named stand-in, so that the extension can tell
// whether the real working set is linked (bounds are refused without it).
extern "C" int hxznlo_standin_check_feasibility(NlpProblem *, int, int, int) { return 0; }
int nlp_check_feasibility(NlpProblem *p, int a, int b, int c) __attribute__((weak, alias("hxznlo_standin_check_feasibility")));
WEAK int nlp_find_feasible_start(NlpProblem *, int) { return 0; }
WEAK int nlp_feasible_start_point(NlpProblem *) { return 0; }
WEAK void nlp_init_working_set(NlpProblem *, int, int, int, int, int, int) {}
WEAK void nlp_activeset_init(NlpProblem *, int, int, int) {}
WEAK void nlp_add_new_actives(NlpProblem *, int, int, int *, int, double *) {}
WEAK void nlp_release_constraint(NlpProblem *, int, int, int *, double *, double *) {}
WEAK int nlp_max_feasible_step(NlpProblem *p, int, int, const double *, const double *, int *block, int *) {
    p->max_feasible_step = 1.7976931348623157e308;
    if (block) *block = -1;
    return 0;
}
WEAK int nlp_restore_nonlinear_feasibility(NlpProblem *, int) { return -1; }
WEAK int nlp_perturbation_check(NlpProblem *, int) { return 0; }
WEAK int nlp_descent_check(NlpProblem *, int) { return -1; }
WEAK int nlp_check_derivatives_fast(NlpProblem *, int, double *) { return 0; }
WEAK int nlp_check_constraint_derivatives_fast(NlpProblem *, double *, double *) { return 0; }
WEAK void nlp_gradient_test(NlpProblem *, int, double *) {}
WEAK void nlp_parameter_estimates_tables(NlpProblem *, int, int) {}
WEAK void nlp_print_matrix(void *, const char *, int, int, const double *, const NlpName *, int, int) {}

// Sparse storage is never selected through the extension; reaching a kernel is an
// internal fault.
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
WEAK double nlp_sparse_symv(const int *, int, const int *, const double *, const double *, double *) { not_here(); }
WEAK void nlp_sparse_multiply_upper(int, int, const int *, const int *, const double *, double *) { not_here(); }

// Referenced by the extension so that this file is always linked with it.
int hxznlo_standins_linked = 1;

bool hxznlo_working_set_available() {
    return reinterpret_cast<void *>(&nlp_check_feasibility) != reinterpret_cast<void *>(&hxznlo_standin_check_feasibility);
}
