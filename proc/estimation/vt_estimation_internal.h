// Inside the estimation layer: what its files share beyond the layer's public header.
#pragma once

#include "module/module.h"
#include "proc/parse/vt_parse.h"

// Hands the optimizer's own printed output of the extension's run to the output bridge
// qalnlopr: 0, or 4 when the bridge failed (message 503/604).
int vt_run_bridge(ProcContext *ctx, NlpProblem *p, HostExtension *ext);
