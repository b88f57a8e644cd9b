// Routines of the profile-likelihood limits that this build does not have yet; each
// fails plainly with a numbered message and a negative result.
#include "module/module.h"
#include "nlp/profile/nlp_profile.h"

int nlp_pcl(NlpProblem *) {
    host_message(kNlpMsgs, kNlpMsgPclNotBuilt);
    return -1;
}
