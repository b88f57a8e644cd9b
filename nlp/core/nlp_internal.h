// Private header of the optimizer core: what the core's own files share beyond its
// public header.
#pragma once

#include "nlp/core/nlp_core.h"
