// The project's assertion: invariants that the code relies on and that comments would
// otherwise only state. Active when the build defines VANTREL_ASSERTS, which the CMake
// option VANTREL_ASSERTS does in every build type, Release included, unless it is turned
// off; compiled out then, so an assertion must never carry a side effect the code needs.
#pragma once

#if defined(VANTREL_ASSERTS) && VANTREL_ASSERTS
#include <cstdio>
#include <cstdlib>
// A failed invariant is a fault in this program, not in the user's input: report where
// it failed and stop at once, before wrong numbers can reach a listing.
[[noreturn]] inline void vt_assert_failed(const char *expr, const char *file, int line) {
    std::fprintf(stderr, "VANTREL invariant failed: %s (%s:%d)\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}
#define VT_ASSERT(cond) ((cond) ? static_cast<void>(0) : vt_assert_failed(#cond, __FILE__, __LINE__))
#else
#define VT_ASSERT(cond) static_cast<void>(sizeof(!(cond)))
#endif
