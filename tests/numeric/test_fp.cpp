// The elementary functions against 60-digit references over their ranges, their
// limits and raises, and the math-error path, with a recording exception entry.
#include <xmmintrin.h>

#include <cfloat>
#include <cmath>

#include "numeric/numeric.h"
#include "tests/support/fake_host.h"
#include "tests/numeric/fp_reference.inc"

namespace {

// Distance from ref in units of the last place of the double nearest ref.
double ulps(double got, long double ref) {
    double r = static_cast<double>(ref);
    double ulp = std::nextafter(std::fabs(r), HUGE_VAL) - std::fabs(r);
    if (r == 0.0)
        ulp = std::nextafter(0.0, 1.0);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) / ulp);
}

bool same_bits(double a, double b) { return num_bits(a) == num_bits(b); }

using FpTest = NumHostTest;

// Relative error in units of 2^-52.
double rel_eps(double got, long double ref) {
    if (ref == 0)
        return got == 0 ? 0.0 : HUGE_VAL;
    return static_cast<double>(std::fabs((static_cast<long double>(got) - ref) / ref) /
                               2.220446049250313e-16L);
}

TEST_F(FpTest, ExpMatchesReferenceOverItsRange) {
    // The single-constant reduction x - n ln2 loses up to about 0.7 |x| units (about
    // 1e-13 relative at |x| = 700); near 0 the result is within a unit or two.
    for (const ExpCase &c : kExpCases) {
        double got = num_exp(c.x);
        EXPECT_LE(rel_eps(got, c.ref), 2.0 + 0.75 * std::fabs(c.x)) << "x = " << c.x;
        if (std::fabs(c.x) < 1.0) {
            EXPECT_LE(ulps(got, c.ref), 2.0) << "x = " << c.x;
        }
    }
    EXPECT_TRUE(raised().empty());
}

TEST_F(FpTest, ExpLimits) {
    EXPECT_EQ(num_bits(num_exp(0.0)), num_bits(1.0));
    EXPECT_EQ(num_exp(1e-20), 1.0);
    EXPECT_TRUE(same_bits(num_exp(-708.4), 0.0));
    double lo = num_exp(-708.39);
    EXPECT_TRUE(std::isnormal(lo));
    EXPECT_NEAR(lo, 2.2394014988804e-308, 1e-320);
    EXPECT_TRUE(same_bits(num_exp(-HUGE_VAL), 0.0));
    EXPECT_TRUE(raised().empty());

    EXPECT_EQ(num_exp(709.79), HUGE_VAL);
    EXPECT_EQ(raised(), std::vector<uint32_t>{kNumExcOverflow});
    clear_raised();
    EXPECT_EQ(num_exp(HUGE_VAL), HUGE_VAL);
    EXPECT_EQ(num_exp(1e300), HUGE_VAL);
    EXPECT_EQ(raised(), (std::vector<uint32_t>{kNumExcOverflow, kNumExcOverflow}));
    clear_raised();

    // A missing argument is reported as invalid and passes through unchanged.
    EXPECT_EQ(num_bits(num_exp(num_missing)), kNumMissingBits);
    EXPECT_EQ(raised(), std::vector<uint32_t>{kNumExcInvalid});
    const FakeRaise &r = fake_raises().front();
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.nargs, 0u);
    EXPECT_EQ(r.tag, kHostRaiseTag);
}

TEST_F(FpTest, PowMatchesReference) {
    for (const PowCase &c : kPowCases) {
        double got = num_pow(c.x, c.y);
        if (c.y != std::trunc(c.y)) {
            // fdlibm stays below one unit.
            EXPECT_LE(ulps(got, c.ref), 1.0) << c.x << " ^ " << c.y;
        } else {
            // Repeated squaring: the rounded 1/x of a negative exponent counts |k| times,
            // and each of the 2 log2 |k| products adds a rounding.
            double k = std::fabs(c.y);
            EXPECT_LE(rel_eps(got, c.ref), 0.5 * k + 2.0 * std::log2(k + 1.0) + 2.0)
                << c.x << " ^ " << c.y;
        }
    }
    EXPECT_TRUE(raised().empty());
}

struct PowSpecial {
    double x, y;
    double expect;       // compared bit for bit
    uint32_t raise;      // 0: nothing raised
};

TEST_F(FpTest, PowSpecialCasesAndRaises) {
    const double nan_missing = num_missing;
    const PowSpecial cases[] = {
        {0.0, 0.0, 1.0, 0},
        {0.0, 2.5, 0.0, 0},
        {-0.0, 3.0, 0.0, 0},
        // 0 to a negative power is a pole, reported instead of a silent 0.
        {0.0, -2.0, HUGE_VAL, kNumExcDivideByZero},
        {-0.0, -0.5, HUGE_VAL, kNumExcDivideByZero},
        {-2.0, 3.0, -8.0, 0},
        {-2.0, -1.0, -0.5, 0},
        {2.0, 0.5, std::sqrt(2.0), 0},
        {-2.0, 0.5, DBL_MAX, kNumExcNegativeBase},
        {-2.0, 3e9, DBL_MAX, kNumExcNegativeBase},
        // Fractional-exponent overflow is the missing value, silently.
        {1e300, 1.5, nan_missing, 0},
        {2.0, 1024.5, nan_missing, 0},
        {1e-250, 1.5, 0.0, 0},
        {2.0, 3e9, DBL_MAX, kNumExcOverflow},
        {0.5, 3e9, 0.0, 0},
        {2.0, -3e9, 0.0, 0},
        {1.0, 3e9, 1.0, 0},
        // Integral exponents that overflow the result are reported too.
        {10.0, 400.0, HUGE_VAL, kNumExcOverflow},
        {-10.0, 401.0, -HUGE_VAL, kNumExcOverflow},
        {10.0, -400.0, 0.0, 0},
        {-7.5, 0.0, 1.0, 0},
        {HUGE_VAL, 0.0, 1.0, 0},
        {1e-300, 0.0, 1.0, 0},
        {HUGE_VAL, 2.5, HUGE_VAL, 0},
        {HUGE_VAL, -2.5, 0.0, 0},
        {1.0, 0.3, 1.0, 0},
        {nan_missing, 2.0, nan_missing, kNumExcInvalid},
        {2.0, nan_missing, nan_missing, kNumExcInvalid},
        {0.0, nan_missing, nan_missing, kNumExcInvalid},
    };
    for (const PowSpecial &c : cases) {
        clear_raised();
        double got = num_pow(c.x, c.y);
        EXPECT_EQ(num_bits(got), num_bits(c.expect)) << c.x << " ^ " << c.y << " gave " << got;
        std::vector<uint32_t> want;
        if (c.raise)
            want.push_back(c.raise);
        EXPECT_EQ(raised(), want) << c.x << " ^ " << c.y;
    }
}

TEST_F(FpTest, AcosMatchesReference) {
    for (const AcosCase &c : kAcosCases)
        EXPECT_LE(ulps(num_acos(c.x), c.ref), 2.0) << "x = " << c.x;
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(num_acos(1.0), 0.0);
    EXPECT_EQ(num_acos(-1.0), 3.141592653589793);
    EXPECT_EQ(num_acos(0.0), 0.7853981633974483 + 0.7853981633974483);
    EXPECT_TRUE(raised().empty());
}

TEST_F(FpTest, AcosOutsideItsDomainRaisesInvalidThroughTheMathErrorPath) {
    for (double x : {1.0000001, -1.0000001, 2.0, -HUGE_VAL}) {
        clear_raised();
        // Not a cosine: the raise reports it, and the value is 0.0.
        EXPECT_EQ(num_bits(num_acos(x)), num_bits(0.0)) << x;
        ASSERT_EQ(raised(), std::vector<uint32_t>{kNumExcInvalid}) << x;
        const FakeRaise &r = fake_raises().front();
        EXPECT_EQ(r.nargs, 1u);
        EXPECT_EQ(r.first_arg, kHostRaiseTag);
        EXPECT_EQ(r.tag, kHostRaiseTag);
    }
    clear_raised();
    EXPECT_EQ(num_bits(num_acos(num_missing)), kNumMissingBits);
    EXPECT_EQ(raised(), std::vector<uint32_t>{kNumExcInvalid});
}

TEST_F(FpTest, LdexpIsExact) {
    for (const LdexpCase &c : kLdexpCases) {
        clear_raised();
        double got = num_ldexp(c.x, c.k);
        EXPECT_EQ(num_bits(got), num_bits(c.ref)) << c.x << " * 2^" << c.k;
        std::vector<uint32_t> want;
        if (std::isinf(c.ref))
            want.push_back(kNumExcOverflow);
        EXPECT_EQ(raised(), want) << c.x << " * 2^" << c.k;
    }
}

TEST_F(FpTest, OverflowMissingRaisesAndSetsTheFlag) {
    _mm_setcsr(kNumControlMasked);
    EXPECT_EQ(num_bits(num_overflow_missing()), kNumMissingBits);
    EXPECT_EQ(raised(), std::vector<uint32_t>{kNumExcOverflow});
    EXPECT_TRUE(_mm_getcsr() & kNumFlagOverflow);
    _mm_setcsr(kNumControlMasked);
}

TEST_F(FpTest, MathErrorPathByType) {
    EXPECT_EQ(num_math_error(kMathOverflow, "exp", 1.0, 0.0, 7.5), 7.5);
    EXPECT_EQ(num_math_error(kMathNoError, "exp", 1.0, 0.0, 8.5), 8.5);
    EXPECT_EQ(num_math_error(kMathDomain, "acos", 2.0, 0.0, -1.0), -1.0);
    EXPECT_EQ(num_math_error(7, "acos", 2.0, 0.0, 0.0), 0.0);  // no such type: raises like a domain error
    ASSERT_EQ(raised(), (std::vector<uint32_t>{kNumExcOverflow, kNumExcInvalid, kNumExcInvalid}));
    EXPECT_EQ(fake_raises()[0].nargs, 0u);
    EXPECT_EQ(fake_raises()[1].nargs, 1u);
    EXPECT_EQ(fake_raises()[1].first_arg, kHostRaiseTag);
}

// The named range and tolerance constants against what the language and the C library
// say: the routines were tuned with these exact values, so none may drift.
TEST(FpConstants, RangeAndToleranceConstantsKeepTheirValues) {
    EXPECT_EQ(kNumBig, DBL_MAX);
    EXPECT_EQ(kNumMinNormal, DBL_MIN);
    EXPECT_EQ(kNumTiny, std::nextafter(DBL_MIN, 1.0));
    EXPECT_EQ(kNumLogBig, std::log(DBL_MAX));
    EXPECT_GE(kNumSqrtBig, std::sqrt(DBL_MAX));
    EXPECT_LT(kNumSqrtBig, std::sqrt(DBL_MAX) * (1 + 1e-12));
    EXPECT_GE(kNumSqrtTiny, std::sqrt(DBL_MIN));
    EXPECT_LT(kNumSqrtTiny, std::sqrt(DBL_MIN) * (1 + 1e-9));
    EXPECT_NEAR(std::exp(kNumExpUnderflow) / DBL_MIN, 1.0, 1e-7);
    EXPECT_EQ(kNumSqrtEpsHalf, std::sqrt(kNumEpsHalf));
    EXPECT_EQ(kDistPMax, 1 - kNumSqrtEpsHalf);
    EXPECT_EQ(kNumLn2, std::log(2.0));
    EXPECT_NEAR(kNumInvSqrt2, 1 / std::sqrt(2.0L), 1e-16L);
    EXPECT_NEAR(kNumInvSqrt2Pi, 1 / std::sqrt(2 * 3.14159265358979323846L), 1e-16L);
    EXPECT_NEAR(kNumHalfLog2Pi, std::log(2 * 3.14159265358979323846L) / 2, 2e-16L);
}

TEST(FpNoHost, RaisesWithoutASessionDoNotCrash) {
    mod_session = nullptr;
    EXPECT_EQ(num_exp(800.0), HUGE_VAL);
    EXPECT_EQ(num_pow(-2.0, 0.5), DBL_MAX);
}

}  // namespace
