// Kept only until the includes outside host/data name host/data/host_data.h; then deleted.
#pragma once

#include "host/data/host_data.h"
