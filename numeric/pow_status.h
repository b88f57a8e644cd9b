// x to the y with a status instead of a raise, for sizes and counts that a caller must
// see fail (a grid of Q^n points) rather than stop the step.
#pragma once

// How the power went; every status but kPowOk gives the missing value.
enum PowStatus { kPowOk = 0, kPowOverflow = 1, kPowDomain = 2, kPowPole = 3 };
double mod_pow_status(double x, double y, int *status);
