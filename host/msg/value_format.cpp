// The display format of a numeric variable's values (host_format_value). A CSV column
// declares no format, so the format is the one its values need: the decimals of each
// value's shortest decimal text that reads back as the same double, and the width the
// widest of them takes with those decimals. Messages that print a value with "%*.*f"
// under that format show it as it is, never rounded.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"

namespace {

// Below 2^53 every whole double is an exact integer.
constexpr double kExactIntegers = 9007199254740992.0;

// The characters before the point (sign included) and the decimals of the value's
// shortest fixed-point text.
void needs(double v, int *whole, int *decimals) {
    if (std::fabs(v) < kExactIntegers && v == std::trunc(v)) {
        // The usual subject number: counted without the formatter.
        int n = std::signbit(v) ? 2 : 1;
        for (int64_t k = static_cast<int64_t>(std::fabs(v)); k >= 10; k /= 10) n++;
        *whole = n;
        *decimals = 0;
        return;
    }
    // The shortest digits in E notation: d.ddd...e[+-]x, with D digits and exponent x, has
    // max(D - 1 - x, 0) decimals in fixed notation.
    char buf[40];   // at most "-d.dddddddddddddddde-xxx"
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific);
    *r.ptr = 0;
    const char *e = std::strchr(buf, 'e');
    if (r.ec != std::errc() || !e) {
        *whole = 1;
        *decimals = 0;
        return;
    }
    int digits = 0;
    for (const char *p = buf; p < e; p++) digits += *p >= '0' && *p <= '9';
    const int x = std::atoi(e + 1);
    *decimals = digits - 1 - x > 0 ? digits - 1 - x : 0;
    *whole = (std::signbit(v) ? 1 : 0) + (x >= 0 ? x + 1 : 1);
}

}  // namespace

// Widens *width and *decimals so that each of the count values at value shows as it is:
// decimals to the most any value needs, width to the widest value under those decimals,
// but to no more than max_width (a wider value still prints whole: "%*.*f" pads, it never
// cuts). holder_size is the size of the two integers, 4. Missing and non-finite values
// leave the format as it is. 0, or -1 when the arguments are not those of the service.
int hm_format_value(const double *value, int count, int holder_size, int max_width, int32_t *width, int32_t *decimals) {
    if (!value || !width || !decimals || count < 0 || holder_size != static_cast<int>(sizeof(int32_t)) || max_width < 1)
        return -1;
    for (int i = 0; i < count; i++) {
        if (!std::isfinite(value[i])) continue;   // every missing value is a NaN
        int whole, dec;
        needs(value[i], &whole, &dec);
        const int old_dec = *decimals > 0 ? *decimals : 0;
        int old_whole = *width - (old_dec > 0 ? old_dec + 1 : 0);
        if (dec < old_dec) dec = old_dec;
        if (whole < old_whole) whole = old_whole;
        const int64_t want = int64_t(whole) + (dec > 0 ? dec + 1 : 0);
        *decimals = dec;
        if (want > *width) *width = static_cast<int32_t>(want < max_width ? want : (*width > max_width ? *width : max_width));
    }
    return 0;
}

void hm_register_value_format() { HOST_REGISTER(host_format_value, hm_format_value); }
