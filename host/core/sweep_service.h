// Kept only until the includes outside host/core name host/core/host_core.h; then deleted.
#pragma once

#include "host/core/host_core.h"
