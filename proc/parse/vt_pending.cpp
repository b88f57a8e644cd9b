// What the set-up calls in rooms that are not built yet. Each routine fails plainly:
//   cmpt_generate_model_text  the compartment-model generator of CMPTMODEL; the
//                             statement is rejected as a statement error.
#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

int cmpt_generate_model_text(CompileArea *area) {
    vt_defer_statement_error(area->ctx, kStatusStatements, kVtMsgCmptNotBuilt);
    return 1;
}
