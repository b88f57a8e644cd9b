// Routines of neighbouring rooms that the optimizer linear algebra calls: the ratio
// test of the working set is declared by its own room.
#pragma once

#include "nlp/constraints/working_set.h"
