// Numbers as the listing shows them, by width and format code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "host/output/host_output.h"

namespace {

// Passes values as raw 64-bit patterns, since the missing ones are bit patterns too, and compares
// the exact text, leading blanks included.
TEST(HostNumberFormat, NumbersByWidthAndCode) {
    auto bits = [](double v) {
        uint64_t b;
        std::memcpy(&b, &v, 8);
        return b;
    };
    // A value too wide changes form: 123456789 in five columns becomes 1E+08, and 1e300 in three
    // becomes asterisks.
    struct Case {
        uint64_t value;
        int width, code;
        const char *expected;
    } cases[] = {
        {bits(3.0), 8, 99, "       3"},      {bits(1.0 / 3), 8, 99, "0.333333"}, {bits(1.0 / 3), 8, 2, "    0.33"},
        {bits(-1234.5), 8, -99, "-1.2E+03"},  {bits(1e-5), 11, -5, "1.00000E-05"}, {kMissingBits, 4, 99, "   ."},
        {0xFFFFD20000000000ull, 4, 99, "    "}, {bits(123456789.0), 5, 99, "1E+08"}, {bits(1e300), 3, 0, "***"},
        {bits(12.5), 12, 78, "        12.5"},
    };
    for (const Case &c : cases) EXPECT_EQ(ho_format_number(c.value, c.width, c.code), c.expected);
}

}  // namespace
