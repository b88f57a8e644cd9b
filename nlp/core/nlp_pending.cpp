// Stand-ins for the optimizer routines that the run entry calls but that no room builds
// yet (the active-set variant, the fast derivative checks), for the module and for the
// host's copy of the library alike. Weak, so that the real routines replace them.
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
