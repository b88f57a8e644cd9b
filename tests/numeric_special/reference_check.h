// The check the special-function and quantile tests make against the decimal
// references: a relative error, with an absolute floor for values near 0.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

inline ::testing::AssertionResult Near(double got, double want, double rel, double abs_floor = 0) {
    double err = std::fabs(got - want);
    if (err <= rel * std::fabs(want) || err <= abs_floor)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " want " << want << " rel err "
                                         << err / std::fabs(want);
}
