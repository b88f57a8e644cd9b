// Elementary functions of the numerical runtime and the explicit raises that
// replace the hardware traps: the host runs with every exception masked, so each
// place that relies on a trap hands the exception to the session's entry itself.
#include "numeric/fp.h"

#include <cmath>

#include "module/module.h"

const double num_missing = num_from_bits(kNumMissingBits);

static void num_raise_args(uint32_t code, uint32_t nargs, const uintptr_t *args) {
    const HostSession *session = mod_session;
    // Without a session there is nobody to tell; the values stated for a
    // continued raise are still returned.
    if (!session || !session->error_handling || !session->error_handling->raise_table)
        return;
    HostRaiseEntry entry = session->error_handling->raise_table[0];
    if (entry)
        entry(code, 0, nargs, args, kHostRaiseTag);
}

void num_raise(uint32_t code) { num_raise_args(code, 0, nullptr); }

int num_raise_pending(uint32_t flags) {
    if (flags & kNumFlagOverflow) {
        num_raise(kNumExcOverflow);
        return 1;
    }
    if (flags & kNumFlagDivideByZero) {
        num_raise(kNumExcDivideByZero);
        return 1;
    }
    if (flags & kNumFlagInvalid) {
        num_raise(kNumExcInvalid);
        return 1;
    }
    return 0;
}

double num_ldexp(double x, int k) {
    if (x == 0.0)
        return x;
    uint64_t u = num_bits(x);
    int64_t e = static_cast<int64_t>((u >> 52) & 0x7FF) + k;
    if (e >= 2047) {
        volatile double big = kNumBig;
        double inf = big * big;  // sets the overflow flag as the trap would have
        num_raise(kNumExcOverflow);
        return inf;
    }
    if (e <= 0)
        return 0.0;
    u = (u & 0x800FFFFFFFFFFFFFull) | (static_cast<uint64_t>(e) << 52);
    return num_from_bits(u);
}

double num_exp(double x) {
    // One ordered test catches both the overflow range and a NaN argument.
    if (!(x <= 709.78271289339)) {
        if (x != x) {
            num_raise(kNumExcInvalid);
            return x;
        }
        num_raise(kNumExcOverflow);
        return HUGE_VAL;
    }
    if (x < kNumExpUnderflow)
        return 0.0;
    if (std::fabs(x) < 2.710505e-20)
        return 1.0;
    double nf = std::trunc(std::fabs(x) * 1.4426950408889634 + 0.5);
    int n = static_cast<int>(nf);
    if (x < 0.0)
        n = -n;
    double r = x + static_cast<double>(n) * -kNumLn2;
    double z = r * r;
    double p = r * (0.25 + z * (0.006943600015117929 + z * 1.6520330026827912e-05));
    double q = 0.5 + z * (0.05555386669690012 + z * 0.0004958628849054413);
    return num_ldexp(0.5 + p / (q - p), n + 1);
}

// ---------------------------------------------------------------------------
// x^y for positive finite x and a finite y with a fraction, |y| < 2^31: the fdlibm
// algorithm (log2 in extra precision, then 2^z), without the cases that cannot
// reach this path. Sets *overflow when the result would be 2^1024 or more.

static inline int32_t num_hi(double x) { return static_cast<int32_t>(num_bits(x) >> 32); }
static inline uint32_t num_lo(double x) { return static_cast<uint32_t>(num_bits(x)); }
static inline double num_with_hi(double x, int32_t hi) {
    return num_from_bits((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | num_lo(x));
}
static inline double num_clear_lo(double x) {
    return num_from_bits(num_bits(x) & 0xFFFFFFFF00000000ull);
}

// fdlibm's scalbn for the subnormal results of the pow path.
static double num_pow_scale(double x, int n) {
    const double two54 = 1.80143985094819840000e+16;
    const double twom54 = 5.551115123125783e-17;
    const double huge = 1.0e300, tiny = 1.0e-300;
    int32_t hx = num_hi(x);
    int32_t k = (hx & 0x7ff00000) >> 20;
    if (k == 0) {
        if ((num_lo(x) | (hx & 0x7fffffff)) == 0)
            return x;
        x *= two54;
        hx = num_hi(x);
        k = ((hx & 0x7ff00000) >> 20) - 54;
    }
    k = k + n;
    if (k > 0x7fe)
        return huge * std::copysign(huge, x);
    if (k > 0)
        return num_with_hi(x, (hx & 0x800fffff) | (k << 20));
    if (k <= -54)
        return tiny * std::copysign(tiny, x);
    k += 54;
    return num_with_hi(x, (hx & 0x800fffff) | (k << 20)) * twom54;
}

static double num_pow_fdlibm(double x, double y, bool *overflow) {
    static const double bp[] = {1.0, 1.5};
    static const double dp_h[] = {0.0, 5.84962487220764160156e-01};
    static const double dp_l[] = {0.0, 1.35003920212974897128e-08};
    const double two53 = 9007199254740992.0;
    const double L1 = 5.99999999999994648725e-01, L2 = 4.28571428578550184252e-01,
                 L3 = 3.33333329818377432918e-01, L4 = 2.72728123808534006489e-01,
                 L5 = 2.30660745775561754067e-01, L6 = 2.06975017800338417784e-01;
    const double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03,
                 P3 = 6.61375632143793436117e-05, P4 = -1.65339022054652515390e-06,
                 P5 = 4.13813679705723846039e-08;
    const double lg2 = 6.93147180559945286227e-01;
    const double lg2_h = 6.93147182464599609375e-01;
    const double lg2_l = -1.90465429995776804525e-09;
    const double ovt = 8.0085662595372944372e-17;
    const double cp = 9.61796693925975554329e-01;
    const double cp_h = 9.61796700954437255859e-01;
    const double cp_l = -7.02846165095275826516e-09;

    *overflow = false;
    int32_t ix = num_hi(x) & 0x7fffffff;
    double ax = x;
    int n = 0;
    if (ix < 0x00100000) {  // subnormal x
        ax *= two53;
        n -= 53;
        ix = num_hi(ax);
    }
    n += (ix >> 20) - 0x3ff;
    int32_t j = ix & 0x000fffff;
    int k;
    ix = j | 0x3ff00000;
    if (j <= 0x3988E)
        k = 0;  // |x| < sqrt(3/2)
    else if (j < 0xBB67A)
        k = 1;  // |x| < sqrt(3)
    else {
        k = 0;
        n += 1;
        ix -= 0x00100000;
    }
    ax = num_with_hi(ax, ix);

    // ss = s_h + s_l = (x - 1)/(x + 1) or (x - 1.5)/(x + 1.5)
    double u = ax - bp[k];
    double v = 1.0 / (ax + bp[k]);
    double ss = u * v;
    double s_h = num_clear_lo(ss);
    double t_h = num_from_bits(static_cast<uint64_t>(static_cast<uint32_t>(
                                   ((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18)))
                               << 32);
    double t_l = ax - (t_h - bp[k]);
    double s_l = v * ((u - s_h * t_h) - s_h * t_l);
    double s2 = ss * ss;
    double r = s2 * s2 * (L1 + s2 * (L2 + s2 * (L3 + s2 * (L4 + s2 * (L5 + s2 * L6)))));
    r += s_l * (s_h + ss);
    s2 = s_h * s_h;
    t_h = num_clear_lo(3.0 + s2 + r);
    t_l = r - ((t_h - 3.0) - s2);
    u = s_h * t_h;
    v = s_l * t_h + t_l * ss;
    double p_h = num_clear_lo(u + v);
    double p_l = v - (p_h - u);
    double z_h = cp_h * p_h;
    double z_l = cp_l * p_h + p_l * cp + dp_l[k];
    double t = static_cast<double>(n);
    double t1 = num_clear_lo(((z_h + z_l) + dp_h[k]) + t);
    double t2 = z_l - (((t1 - t) - dp_h[k]) - z_h);

    // (y1 + y2) * (t1 + t2)
    double y1 = num_clear_lo(y);
    p_l = (y - y1) * t1 + y * t2;
    p_h = y1 * t1;
    double z = p_l + p_h;
    j = num_hi(z);
    int32_t i = static_cast<int32_t>(num_lo(z));
    if (j >= 0x40900000) {  // z >= 1024
        if (((j - 0x40900000) | i) != 0 || p_l + ovt > z - p_h) {
            *overflow = true;
            return 0.0;
        }
    } else if ((j & 0x7fffffff) >= 0x4090cc00) {  // z <= -1075
        if (((j - static_cast<int32_t>(0xc090cc00)) | i) != 0 || p_l <= z - p_h)
            return 0.0;
    }
    // 2^(p_h + p_l)
    i = j & 0x7fffffff;
    k = (i >> 20) - 0x3ff;
    n = 0;
    if (i > 0x3fe00000) {  // |z| > 0.5: n = [z + 0.5]
        n = j + (0x00100000 >> (k + 1));
        k = ((n & 0x7fffffff) >> 20) - 0x3ff;
        t = num_from_bits(static_cast<uint64_t>(static_cast<uint32_t>(n & ~(0x000fffff >> k))) << 32);
        n = ((n & 0x000fffff) | 0x00100000) >> (20 - k);
        if (j < 0)
            n = -n;
        p_h -= t;
    }
    t = num_clear_lo(p_l + p_h);
    u = t * lg2_h;
    v = (p_l - (t - p_h)) * lg2 + t * lg2_l;
    z = u + v;
    double w = v - (z - u);
    t = z * z;
    t1 = z - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    r = (z * t1) / (t1 - 2.0) - (w + z * w);
    z = 1.0 - (r - z);
    j = num_hi(z) + (n << 20);
    if ((j >> 20) <= 0)
        return num_pow_scale(z, n);  // subnormal result
    return num_with_hi(z, j);
}

double num_pow(double x, double y) {
    if (x != x || y != y) {
        num_raise(kNumExcInvalid);
        return x != x ? x : y;
    }
    if (x == 0.0) {
        if (y == 0.0)
            return 1.0;
        if (y > 0.0)
            return 0.0;
        // 0 to a negative power is a pole: report it instead of a silent 0.
        num_raise(kNumExcDivideByZero);
        return HUGE_VAL;
    }
    if (y < -2147483647.0 || y > 2147483647.0) {
        if (x < 0.0) {
            num_raise(kNumExcNegativeBase);
            return kNumBig;
        }
        double t = std::log(x) * y;
        if (t > kNumLogBig) {
            num_raise(kNumExcOverflow);
            return kNumBig;
        }
        if (t < kNumExpUnderflow)
            return 0.0;
        return num_exp(t);
    }
    int32_t k = static_cast<int32_t>(y);  // |y| <= 2147483647 here, so exact
    if (static_cast<double>(k) == y) {
        double b = x;
        if (k < 0) {
            b = 1.0 / b;
            k = -k;
        }
        double result = 1.0;
        uint32_t m = static_cast<uint32_t>(k);
        for (;;) {
            if (m & 1u)
                result *= b;
            m >>= 1;
            if (m == 0)
                break;
            b *= b;
        }
        // A finite base cannot give an infinite power without an overflow.
        if (std::isinf(result) && !std::isinf(x))
            num_raise(kNumExcOverflow);
        return result;
    }
    if (x < 0.0) {
        num_raise(kNumExcNegativeBase);
        return kNumBig;
    }
    if (y == 0.5)
        return std::sqrt(x);
    if (x == 1.0)
        return 1.0;
    if (std::isinf(x))
        return y > 0.0 ? x : 0.0;
    // A fractional power too large to represent is the missing value, silently: the
    // callers (probability functions, print formats) test for it and choose the message.
    bool overflow;
    double z = num_pow_fdlibm(x, y, &overflow);
    return overflow ? num_missing : z;
}

double num_acos(double x) {
    double a = std::fabs(x);
    // Out of the domain or NaN: one ordered test catches both. The raise reports the
    // domain error; where the host lets the step go on, the value is 0.0.
    if (!(a <= 1.0))
        return num_math_error(kMathDomain, "acos", x, 0.0, x != x ? x : 0.0);
    double r, g, y;
    int i;
    if (a < 2.3e-10) {
        r = a;
        i = 1;
    } else {
        if (a > 0.5) {
            g = num_ldexp(1.0 - a, -1);
            y = -(2.0 * std::sqrt(g));
            i = 0;
        } else {
            g = a * a;
            y = a;
            i = 1;
        }
        double p = ((((-0.6967457344735065 * g + 10.152522233806463) * g - 39.68886299750488) * g +
                     57.20822787789173) * g - 27.368494524164255);
        double q = ((((g - 23.823859153670238) * g + 150.95270841030606) * g - 381.8630336175015) * g +
                    417.14430248260413) * g - 164.2109671449856;
        r = y + y * (g * p) / q;
    }
    if (x < 0.0) {
        double c = i == 0 ? 1.5707963267948966 : 0.7853981633974483;
        return r + c + c;
    }
    double d = i == 0 ? 0.0 : 0.7853981633974483;
    return d + (d - r);
}

double num_overflow_missing() {
    volatile double v = num_from_bits(0x5FF0000000000087ull);
    volatile double w = (v * 0.1) * v;
    volatile double z = w * v;  // overflows: sets the flag the trap stood for
    (void)z;
    // The flags belong to this thread alone, so a compiler barrier is all the order needs:
    // a thread fence would be no stronger here, and ThreadSanitizer does not take one.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    num_raise(kNumExcOverflow);
    return num_missing;
}

int num_raise_math_exception(const MathErrorRecord *record) {
    if (record->type == kMathOverflow) {
        num_raise_args(kNumExcOverflow, 0, nullptr);
    } else if (record->type != kMathNoError) {
        const uintptr_t params[1] = {kHostRaiseTag};
        num_raise_args(kNumExcInvalid, 1, params);
    }
    return 0;
}

double num_math_error(int type, const char *name, double arg1, double arg2, double retval) {
    MathErrorRecord record = {type, name, arg1, arg2, retval};
    num_raise_math_exception(&record);
    return record.retval;
}
