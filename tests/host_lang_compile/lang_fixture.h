// Kept only until tests/proc_setup names tests/host_lang/lang_fixture.h; then deleted.
#pragma once

#include "tests/host_lang/lang_fixture.h"
