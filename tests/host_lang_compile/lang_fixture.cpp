// Kept only until tests/proc_setup compiles tests/host_lang/lang_fixture.cpp; then deleted.
#include "tests/host_lang/lang_fixture.cpp"
