// What the diagnostics of this build do not have yet, as routines that fail plainly:
// each writes its message and returns -1, and the run entry ends the run as a failed
// start (kNlpTermStartDerivs).
//   - the fast checks of the analytic derivatives against finite differences (GRADCHECK,
//     and the Jacobian of the nonlinear constraints);
//   - the detailed gradient test that GRADCHECK=DETAIL adds.
#include "module/module.h"
#include "nlp/diagnostics/nlp_diagnostics.h"

int nlp_check_derivatives_fast(NlpProblem *, int, double *) {
    host_message(kNlpMsgs, kNlpMsgGradcheckNotBuilt);
    return -1;
}

int nlp_check_constraint_derivatives_fast(NlpProblem *, double *, double *) {
    host_message(kNlpMsgs, kNlpMsgNlcCheckNotBuilt);
    return -1;
}

int nlp_gradient_test(NlpProblem *, int, double *) {
    host_message(kNlpMsgs, kNlpMsgGradcheckNotBuilt);
    return -1;
}
