// Stand-in for the runtime library's power function until the numeric room's
// definition is linked; weak, so the real one takes its place when present.
#include <cmath>

__attribute__((weak)) double num_pow(double x, double y) { return std::pow(x, y); }
