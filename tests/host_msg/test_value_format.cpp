// The display format of numeric values (host_format_value): the width and decimals under
// which "%*.*f" shows every value given as it is.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "module/host_services.h"

namespace {

host_format_value_fn service() {
    host_core_init();
    host_msg_register_services();
    return reinterpret_cast<host_format_value_fn>(host_service_get(host_format_value_g, host_format_value_s));
}

TEST(ValueFormat, WidensToTheDecimalsAndWidthTheValuesNeed) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *what;
        std::vector<double> values;
        int width, decimals;
    };
    // From the format a level starts with, width 1 and no decimals.
    const std::vector<Case> cases = {
        {"whole numbers", {1, 10, 100}, 3, 0},
        {"a negative number", {-3}, 2, 0},
        {"halves and quarters", {1.5, 2.25}, 4, 2},
        {"decimals widen the numbers before them", {1000001, 0.5}, 9, 1},
        {"seven decimals", {1.0000001}, 9, 7},
        {"a small number", {1e-7}, 9, 7},
        {"wide values stop at the limit", {12345678901234568.0}, 12, 0},
        {"the smallest double", {5e-324}, 12, 324},
        {"missing and infinite values", {nan, inf, -inf}, 1, 0},
    };
    host_format_value_fn format = service();
    for (const Case &c : cases) {
        int32_t width = 1, decimals = 0;
        for (double v : c.values) EXPECT_EQ(format(&v, 1, 4, 12, &width, &decimals), 0) << c.what;
        EXPECT_EQ(width, c.width) << c.what;
        EXPECT_EQ(decimals, c.decimals) << c.what;
    }
    // Several values at once; a format never narrows.
    const double both[2] = {2.25, 7};
    int32_t width = 6, decimals = 3;
    EXPECT_EQ(format(both, 2, 4, 12, &width, &decimals), 0);
    EXPECT_EQ(width, 6);
    EXPECT_EQ(decimals, 3);
    // Holders of another size are refused and left alone.
    EXPECT_LT(format(both, 1, 8, 12, &width, &decimals), 0);
    EXPECT_EQ(width, 6);
}

TEST(ValueFormat, EveryValueReadsBackFromItsText) {
    // Values of every magnitude, with the digits a double holds.
    host_format_value_fn format = service();
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 16);
    for (int k = 0; k < 2000; k++) {
        double v = mantissa(rng) * std::pow(10.0, exponent(rng));
        if (k % 3 == 0) v = std::round(v);
        if (k % 2) v = -v;
        int32_t width = 1, decimals = 0;
        ASSERT_EQ(format(&v, 1, 4, 12, &width, &decimals), 0);
        char text[400];
        std::snprintf(text, sizeof text, "%*.*f", width, decimals, v);
        EXPECT_EQ(std::strtod(text, nullptr), v) << text;
        // And no more decimals than the value needs.
        if (decimals > 0) {
            std::snprintf(text, sizeof text, "%.*f", decimals - 1, v);
            EXPECT_NE(std::strtod(text, nullptr), v) << text;
        }
    }
}

}  // namespace
