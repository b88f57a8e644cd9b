// How a run of a code stream ends and what it leaves behind, as the executor, native code
// and the run entry that chooses between them all see it.
#pragma once

#include "host/lang/missing_values.h"
#include "host/lang/program.h"

// How a group of the code ends.
enum { kRunEnd = 0, kRunStop, kRunAbort, kRunFail };

inline constexpr long kLangLoopLimit = 10000000;    // back edges per run before the run is stopped

// The severity of a run that ended in ABORT with code abort_code.
static inline int abort_severity(double abort_code) {
    if (!lang_is_missing(abort_code) && abort_code > kLangAbortSeverity && abort_code < 1e6) return int(abort_code);
    return kLangAbortSeverity;
}
