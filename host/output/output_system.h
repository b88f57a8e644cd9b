// Kept only until the includes outside host/output name host/output/host_output.h; then deleted.
#pragma once

#include "host/output/host_output.h"
