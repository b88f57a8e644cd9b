// Kept only until the includes outside host/lang name host/lang/host_lang.h; then deleted.
#pragma once

#include "host/lang/host_lang.h"
