// Missing values of the programming language: the bit patterns, the test and the order.
// Missing is tested by bit pattern (a NaN is never compared with < or >), and every
// missing value sorts below every number: ._ < . < .A < ... < .Z.
#pragma once

#include <bit>
#include <cstdint>

#include "module/output_records.h"   // the missing value and the names of its family
// Kept only until tests/host_lang_exec/test_exec.cpp includes numeric/numeric.h for
// num_bits and kNumMissingBits itself; the host uses nothing of it. Then deleted.
#include "numeric/numeric.h"

// The exponent of an infinity or NaN, all ones, seen past the sign bit (bits << 1).
inline constexpr uint64_t kLangExponentAllOnes = 0xFFE0000000000000ull;

// Every NaN is a missing value; the exponent and mantissa bits decide, never a comparison.
inline bool lang_is_missing(double x) { return (std::bit_cast<uint64_t>(x) << 1) > kLangExponentAllOnes; }

// Infinity or NaN: what the executor never stores as a value.
inline bool lang_not_finite(double x) { return (std::bit_cast<uint64_t>(x) << 1) >= kLangExponentAllOnes; }

inline double lang_missing() { return std::bit_cast<double>(kMissingBits); }

// Special missing values as the boundary names them; a lower-case code names the same
// value as its capital.
inline double lang_special_missing(char code) {
    if (code >= 'a' && code <= 'z') code = char(code - 'a' + 'A');
    return std::bit_cast<double>(host_special_missing_bits(code));
}

// The name of a missing value: '.', '_' or 'A'..'Z'; a NaN outside the named values is '.'.
inline char lang_missing_name(double x) {
    const char code = host_missing_code(std::bit_cast<uint64_t>(x));
    return code == '_' || (code >= 'A' && code <= 'Z') ? code : '.';
}

// Rank of a missing value for ordering: ._ first, then ., then .A to .Z.
inline int lang_missing_rank(double x) {
    const char name = lang_missing_name(x);
    return name == '_' ? 0 : name == '.' ? 1 : 2 + (name - 'A');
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
