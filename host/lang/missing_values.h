// Missing values of the programming language: the bit patterns, the test and the order.
// Missing is tested by bit pattern (a NaN is never compared with < or >), and every
// missing value sorts below every number: ._ < . < .A < ... < .Z.
#pragma once

#include <cstdint>

#include "numeric/fp.h"  // num_bits, num_from_bits, the missing values and their names

// Every NaN is a missing value; the exponent and mantissa bits decide, never a comparison.
inline bool lang_is_missing(double x) { return (num_bits(x) << 1) > 0xFFE0000000000000ull; }

// Infinity or NaN: what the executor never stores as a value.
inline bool lang_not_finite(double x) { return (num_bits(x) << 1) >= 0xFFE0000000000000ull; }

inline double lang_missing() { return num_from_bits(kNumMissingBits); }

// Special missing values as the numeric runtime names them; a lower-case code names the
// same value as its capital.
inline double lang_special_missing(char code) {
    if (code >= 'a' && code <= 'z') code = char(code - 'a' + 'A');
    return num_special_missing(code);
}

// Rank of a missing value for ordering: '_' 0xD0, '.' 0xD1, 'A'..'Z' 0xD2..0xEB; a NaN
// outside the named values ranks as ".".
inline int lang_missing_rank(double x) {
    const char code = num_missing_code(x);
    if (code == '_') return 0xD0;
    if (code >= 'A' && code <= 'Z') return 0xD2 + (code - 'A');
    return 0xD1;
}

// Three-way comparison with missing below every number.
inline int lang_compare(double a, double b) {
    bool ma = lang_is_missing(a), mb = lang_is_missing(b);
    if (!ma && !mb) return a < b ? -1 : (a > b ? 1 : 0);
    if (ma && mb) {
        int ra = lang_missing_rank(a), rb = lang_missing_rank(b);
        return ra < rb ? -1 : (ra > rb ? 1 : 0);
    }
    return ma ? -1 : 1;
}

// A computed NaN (0/0 of the hardware, say) is turned into the ordinary missing value.
inline double lang_canonical(double x) { return lang_is_missing(x) ? lang_missing() : x; }
