// Stand-ins for the optimizer routines that the host's copy of the optimizer library
// calls but that no room builds yet (the active-set variant, the fast derivative checks).
// Weak, so that the real routines replace them when their libraries are linked.
#include "module/host_services.h"
#include "nlp/core/nlp_neighbours.h"

#define WEAK __attribute__((weak))
WEAK int nlp_feasible_start_point(NlpProblem *) { return 0; }
WEAK void nlp_activeset_init(NlpProblem *, int, int, int) {}
WEAK int nlp_check_derivatives_fast(NlpProblem *, int, double *) { return 0; }
WEAK int nlp_check_constraint_derivatives_fast(NlpProblem *, double *, double *) { return 0; }
WEAK void nlp_gradient_test(NlpProblem *, int, double *) {}

// Referenced by the extension so that this file is always linked with it.
int hxznlo_standins_linked = 1;
