// Missing values of the programming language: the bit patterns, the test and the order.
// Missing is tested by bit pattern (a NaN is never compared with < or >), and every
// missing value sorts below every number: ._ < . < .A < ... < .Z.
#pragma once

#include <cstdint>
#include <cstring>

inline constexpr uint64_t kLangMissingBits = 0xFFFFD10000000000ull;   // "."

inline double lang_bits_double(uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}
inline uint64_t lang_double_bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Every NaN is a missing value; the exponent and mantissa bits decide, never a comparison.
inline bool lang_is_missing(double x) {
    uint64_t b = lang_double_bits(x);
    return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull) != 0;
}

inline double lang_missing() { return lang_bits_double(kLangMissingBits); }

// Special missing values keep the top 16 bits set and carry their rank in the next byte:
// '_' 0xD0, '.' 0xD1, 'A'..'Z' 0xD2..0xEB.
inline double lang_special_missing(char code) {
    uint64_t r = 0xD1;
    if (code == '_') r = 0xD0;
    else if (code >= 'A' && code <= 'Z') r = 0xD2u + uint64_t(code - 'A');
    else if (code >= 'a' && code <= 'z') r = 0xD2u + uint64_t(code - 'a');
    return lang_bits_double(0xFFFF000000000000ull | (r << 40));
}

// Rank of a missing value for ordering; a NaN outside the family ranks as ".".
inline int lang_missing_rank(double x) {
    uint64_t b = lang_double_bits(x);
    if ((b >> 48) != 0xFFFFu) return 0xD1;
    int r = int((b >> 40) & 0xFF);
    return (r >= 0xD0 && r <= 0xEB) ? r : 0xD1;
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
