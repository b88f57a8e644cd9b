// Floating-point protocol of the numerical runtime: the missing value, the
// explicit raises that stand in for hardware traps (the host masks them), and the
// elementary functions that raise at their limits.
#pragma once

#include <cstdint>
#include <cstring>

#include "module/module.h"

// Exception codes handed to the session's exception entry (the boundary's).
inline constexpr uint32_t kNumExcOverflow = kHostExcOverflow;
inline constexpr uint32_t kNumExcDivideByZero = kHostExcDivideByZero;
inline constexpr uint32_t kNumExcInvalid = kHostExcInvalid;
inline constexpr uint32_t kNumExcNegativeBase = kHostExcNegativeBase;  // negative base, fractional or huge exponent

// The host's missing value, a negative quiet NaN, and its family (the special missing
// values): the boundary's kMissingBits and host_bits_missing (module/output_records.h).
inline constexpr uint64_t kNumMissingBits = kMissingBits;
extern const double num_missing;

inline uint64_t num_bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}
inline double num_from_bits(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}
// True for the missing value and every member of its family; never an ordered compare.
inline bool num_is_missing(double x) { return host_bits_missing(num_bits(x)); }

// The missing values that have a name, "." itself, "._" and ".A" to ".Z" (their bits are
// the boundary's, module/output_records.h). Any other member of the family is missing
// without a name.
inline bool num_missing_has_name(char code) { return host_missing_has_name(code); }
// The missing value named by code ('.', '_' or 'A'..'Z'); the missing value "." for any
// other code.
inline double num_special_missing(char code) { return num_from_bits(host_special_missing_bits(code)); }
// The name of a missing value ('.', '_' or 'A'..'Z'), or 0 when x is a number or a
// member of the family without a name.
inline char num_missing_code(double x) { return host_missing_code(num_bits(x)); }

// Machine-precision constants, as the decimal literals the whole system uses.
inline constexpr double kNumEpsHalf = 1.110223024625157e-16;
inline constexpr double kNumEps = 2.220446049250314e-16;
// kNumTiny is one unit above the smallest normal double: the literal rounds up, and the
// routines that use it were tuned with that value.
inline constexpr double kNumTiny = 2.225073858507202e-308;
inline constexpr double kNumMinNormal = 0x1p-1022;             // smallest normal double (DBL_MIN)
inline constexpr double kNumBig = 1.7976931348623157e308;      // largest finite double (DBL_MAX)

// The range of the exponential: its argument above kNumLogBig overflows, below
// kNumExpUnderflow (about ln kNumMinNormal) the routines take the result as +0.
inline constexpr double kNumLogBig = 709.782712893384;         // ln kNumBig
inline constexpr double kNumExpUnderflow = -708.3964185;
// The square roots of kNumBig and kNumMinNormal, each written a little above the true
// root: the thresholds at which the continued fractions rescale, the trapezoidal sums
// give up and the QL iteration drops a coupling.
inline constexpr double kNumSqrtBig = 1.3407807929943e154;
inline constexpr double kNumSqrtTiny = 1.491668147e-154;

// Tolerances the probability routines share, derived from the precision.
inline constexpr double kNumEpsTimes4 = 8.881784197001256e-16;       // least relative tolerance
inline constexpr double kNumEpsHalfTimes5 = 5.551115123125785e-16;   // series and fractions
inline constexpr double kNumSqrtEpsHalf = 1.053671212772351e-8;      // searches on x
static_assert(kNumEpsTimes4 == 4 * kNumEps && kNumEpsHalfTimes5 == 5 * kNumEpsHalf);

// Constants of the normal law and of the exponential, as the whole system writes them.
inline constexpr double kNumHalfLog2Pi = 0.9189385332046728;   // ln sqrt(2 pi)
inline constexpr double kNumInvSqrt2Pi = 0.3989422804014327;   // 1 / sqrt(2 pi)
inline constexpr double kNumInvSqrt2 = 0.7071067811865476;     // 1 / sqrt(2)
inline constexpr double kNumLn2 = 0.6931471805599453;          // ln 2

// The floating-point control and status word (MXCSR): the exception flags the checked
// calls read, and the word the host loads for every step and thread (the boundary's
// kHostFpControlWord: all exceptions masked, round to nearest, no flush-to-zero).
inline constexpr uint32_t kNumFlagInvalid = 0x01u;
inline constexpr uint32_t kNumFlagDivideByZero = 0x04u;
inline constexpr uint32_t kNumFlagOverflow = 0x08u;
inline constexpr uint32_t kNumFlagsAll = 0x3Fu;
inline constexpr uint32_t kNumControlMasked = kHostFpControlWord;

// Hands one continuable exception without parameters to the session's exception
// entry. Returns when the entry returns (tests); the host's entry ends the step.
void num_raise(uint32_t code);

// Raises the first pending exception of the MXCSR flags in `flags`, in the order
// overflow, divide by zero, invalid; returns 1 when one was raised, else 0.
int num_raise_pending(uint32_t flags);

// e to the power x. NaN x: invalid raised, x returned. x above 709.78271289339:
// overflow raised, +infinity returned. x below -708.3964185 gives +0.
double num_exp(double x);

// x to the power y.
//   x == 0: 1 when y == 0, 0 when y > 0; y < 0 raises divide by zero and gives +infinity.
//   |y| > 2147483647: negative x raises the module's code and gives kNumBig; otherwise
//     through exp(y ln x), overflow raised with kNumBig as the value.
//   integral y: repeated squaring (negative x allowed); an overflowing result raises overflow.
//   fractional y: negative x raises the module's code and gives kNumBig; positive x by
//     the fdlibm algorithm; overflow raises overflow and gives the missing value.
//   NaN x or y: invalid raised, the NaN argument returned.
double num_pow(double x, double y);

// Arc cosine in radians, in [0, pi]. |x| > 1 raises invalid through the math-error
// path ("acos") and gives 0.0; a NaN (the missing value among them) raises and is
// returned. Callers that form a cosine from rounded sums clamp it to [-1, 1] first.
double num_acos(double x);

// x times 2^k by exponent arithmetic; x must be zero or a normal number.
// Zero x is returned unchanged; a result past the largest exponent raises overflow
// and is +infinity; a result below the smallest normal exponent is +0.
double num_ldexp(double x, int k);

// Forces a floating-point overflow, raises it, and returns the missing value.
double num_overflow_missing();

// What the math-error path reports.
enum MathErrorType { kMathDomain = 1, kMathOverflow = 2, kMathNoError = 3 };
struct MathErrorRecord {
    int type;           // a MathErrorType: kMathDomain raises invalid, kMathOverflow overflow
    const char *name;   // routine name, NUL-terminated
    double arg1;
    double arg2;
    double retval;
};

// Fills a MathErrorRecord, hands it to num_raise_math_exception, returns retval.
double num_math_error(int type, const char *name, double arg1, double arg2, double retval);

// Raises what the record's type calls for through the session's exception entry;
// returns 0.
int num_raise_math_exception(const MathErrorRecord *record);
