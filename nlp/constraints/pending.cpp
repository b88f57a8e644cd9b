// What the constraint handling of this build does not have yet, as routines that fail
// plainly: each writes its message and returns -1, and the run entry ends the run.
//   - the second (range-space) working set: its feasible start and its initialisation.
// The run entry reaches them only for NlpProblem.conset_mode 2, which no caller stores.
#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"

int nlp_feasible_start_point(NlpProblem *) {
    host_message(kNlpMsgs, kNlpMsgConset2NotBuilt);
    return -1;
}

int nlp_activeset_init(NlpProblem *, int, int, int) {
    host_message(kNlpMsgs, kNlpMsgConset2NotBuilt);
    return -1;
}
