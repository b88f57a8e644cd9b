// Private header of the optimizer core: what the core's own files share beyond its
// public header.
#pragma once

#include "nlp/core/nlp_core.h"

// The missing value under the optimizer's prefix, for callers outside nlp/ that have
// not moved to num_missing (numeric/fp.h), its home.
inline double nlp_missing() { return num_missing; }
