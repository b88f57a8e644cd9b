// Routines of the compartment-model generator that are not built yet. Each fails plainly:
//   cmpt_two_three_compartments  two- and three-compartment models: message 503/658 and a
//                                statement error, before any line is written.
#include "cmpt/cmpt_internal.h"
#include "module/module.h"

void cmpt_two_three_compartments(CmptGen *g) { cmpt_message(g, kVtMsgCmptFamilyNotBuilt, 0, kStatusStatements); }
