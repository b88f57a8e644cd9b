// The numerical and statistical runtime for the rest of the module and the host's
// optimizer runtime: the floating-point protocol and the missing value, vector, packed
// and congruence kernels, sweeps and rotations, eigenvalues, random numbers, special
// functions, quantiles, distribution objects, root searches and integration, the
// two-build dispatch of hot kernels (numeric/'s and the optimizer's), the power with
// status, and the matrix print utility (the frame's print lines with numbers formatted
// here).
#pragma once

#include "numeric/fp.h"
#include "numeric/dispatch.h"
#include "numeric/vector.h"
#include "numeric/packed.h"
#include "numeric/congruence.h"
#include "numeric/sweep.h"
#include "numeric/rotation.h"
#include "numeric/eigen.h"
#include "numeric/eigen_table.h"
#include "numeric/random.h"
#include "numeric/special.h"
#include "numeric/quantile.h"
#include "numeric/distributions.h"
#include "numeric/noncentral.h"
#include "numeric/normal_family.h"
#include "numeric/root_search.h"
#include "numeric/trapezoid.h"
#include "numeric/ridged_newton.h"
#include "numeric/pow_status.h"
#include "numeric/matrix_print.h"
