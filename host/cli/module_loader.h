// Kept only until the includes outside host/cli name host/cli/host_cli.h; then deleted.
#pragma once

#include "host/cli/host_cli.h"
