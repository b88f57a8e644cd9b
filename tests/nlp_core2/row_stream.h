// The in-memory row work stream of the tests: rows written by the finite-difference
// Jacobian as (index, value) pairs.
#pragma once

#include <utility>
#include <vector>

#include "nlp/core/nlp_fdiff.h"

std::vector<std::vector<std::pair<int, double>>> &nlp_test_rows();
