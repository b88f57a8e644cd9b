#!/usr/bin/env python3
# Writes the reference tables of the special-function and distribution tests from
# 60-digit decimal arithmetic with algorithms of its own (Stirling series with exact
# Bernoulli numbers, Taylor series, Lentz fractions), independent of the C++ code.
# Run: python3 tests/numeric_special/make_reference_values.py > tests/numeric_special/reference_values.inc
from decimal import Decimal as D, getcontext
from fractions import Fraction
import math

getcontext().prec = 60
PI = D("3.14159265358979323846264338327950288419716939937510582097494")
SQRTPI = PI.sqrt()
EPS = D("1e-55")


def F(x):
    """The exact value of the double nearest to a decimal text (the C++ input)."""
    return D(float(x)) if isinstance(x, str) else D(x)


def bernoulli(n):
    a = [Fraction(0)] * (n + 1)
    b = []
    for m in range(n + 1):
        a[m] = Fraction(1, m + 1)
        for j in range(m, 0, -1):
            a[j - 1] = j * (a[j - 1] - a[j])
        b.append(a[0])
    return b  # B_1 = +1/2 convention, unused


B = bernoulli(60)


def lgamma(x):
    x = F(x)
    shift = D(0)
    while x < 40:
        shift += x.ln()
        x += 1
    s = (x - D("0.5")) * x.ln() - x + (2 * PI).ln() / 2
    xp = x
    x2 = x * x
    for k in range(1, 29):
        b = B[2 * k]
        s += D(b.numerator) / D(b.denominator) / (2 * k * (2 * k - 1)) / xp
        xp *= x2
    return s - shift


def erfc(x):
    x = F(x)
    if x < 0:
        return 2 - erfc(-x)
    if x <= 6:
        getcontext().prec = 90
        s = D(0)
        term = x
        n = 0
        while True:
            t = term / (2 * n + 1)
            s += t
            if abs(t) < D("1e-85"):
                break
            n += 1
            term = -term * x * x / n
        r = 1 - 2 / SQRTPI * s
        getcontext().prec = 60
        return +r
    # continued fraction erfc(x) = exp(-x^2)/sqrt(pi) / (x + (1/2)/(x + 1/(x + (3/2)/(x + ...))))
    f = x
    for k in range(400, 0, -1):
        f = x + D(k) / 2 / f
    return (-x * x).exp() / SQRTPI / f


def norm_cdf(x):
    return erfc(-F(x) / D(2).sqrt()) / 2


def betacf(a, b, x):
    tiny = D("1e-200")
    c = D(1)
    d = 1 - (a + b) * x / (a + 1)
    if abs(d) < tiny:
        d = tiny
    d = 1 / d
    h = d
    for m in range(1, 200000):
        m2 = 2 * m
        aa = m * (b - m) * x / ((a + m2 - 1) * (a + m2))
        d = 1 + aa * d
        d = tiny if abs(d) < tiny else d
        c = 1 + aa / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        h *= d * c
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1))
        d = 1 + aa * d
        d = tiny if abs(d) < tiny else d
        c = 1 + aa / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        de = d * c
        h *= de
        if abs(de - 1) < EPS:
            return h
    raise RuntimeError("betacf")


def lbeta(a, b):
    return lgamma(a) + lgamma(b) - lgamma(F(a) + F(b))


def ibeta(x, a, b):
    """Returns (I_x(a,b), 1 - I_x(a,b)) each computed without cancellation."""
    x, a, b = F(x), F(a), F(b)
    if x == 0:
        return D(0), D(1)
    if x == 1:
        return D(1), D(0)
    front = (a * x.ln() + b * (1 - x).ln() - lbeta(a, b)).exp()
    if x < (a + 1) / (a + b + 2):
        i = front * betacf(a, b, x) / a
        return i, 1 - i
    j = front * betacf(b, a, 1 - x) / b
    return 1 - j, j


def beta_density(x, a, b):
    x, a, b = F(x), F(a), F(b)
    return ((a - 1) * x.ln() + (b - 1) * (1 - x).ln() - lbeta(a, b)).exp()


def igamma(x, a):
    """Returns (P(a,x), Q(a,x))."""
    x, a = F(x), F(a)
    if x == 0:
        return D(0), D(1)
    lf = a * x.ln() - x - lgamma(a)
    if x < a + 1:
        s = D(1) / a
        t = s
        n = 1
        while True:
            t = t * x / (a + n)
            s += t
            if t < s * EPS:
                break
            n += 1
        p = lf.exp() * s
        return p, 1 - p
    tiny = D("1e-200")
    b = x + 1 - a
    c = 1 / tiny
    d = 1 / b
    h = d
    for i in range(1, 200000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        de = d * c
        h *= de
        if abs(de - 1) < EPS:
            break
    q = lf.exp() * h
    return 1 - q, q


def gamma_density(x, a):
    x, a = F(x), F(a)
    return ((a - 1) * x.ln() - x - lgamma(a)).exp()


def bessel_i(nu, x):
    nu, x = F(nu), F(x)
    h = x / 2
    h2 = h * h
    term = (nu * h.ln() - lgamma(nu + 1)).exp()
    s = term
    k = 0
    while True:
        k += 1
        term = term * h2 / (k * (nu + k))
        s += term
        if term < s * EPS:
            return s


def ncchisq_cdf(x, df, lam):
    x, df, lam = F(x), F(df), F(lam)
    half = lam / 2
    j0 = int(half)
    total_p = D(0)
    total_q = D(0)
    for j in range(0, j0 + 4000):
        w = (-half + (j * half.ln() if j > 0 else 0) - lgamma(j + 1)).exp()
        p, q = igamma(x / 2, df / 2 + j)
        total_p += w * p
        total_q += w * q
        if j > j0 and w < D("1e-40"):
            break
    return total_p, total_q


def solve(f, target, lo, hi, log_scale=False):
    """Root of f(x) = target with f increasing, by bracketed secant/bisection."""
    lo, hi = D(lo), D(hi)
    flo, fhi = f(lo) - target, f(hi) - target
    assert flo < 0 < fhi, (lo, hi, flo, fhi)
    for it in range(400):
        if log_scale and it % 3 == 2:
            mid = (lo * hi).sqrt()
        elif it % 3 == 2:
            mid = (lo + hi) / 2
        else:
            mid = lo - flo * (hi - lo) / (fhi - flo)
        fm = f(mid) - target
        if fm == 0:
            return mid
        if fm < 0:
            lo, flo = mid, fm
        else:
            hi, fhi = mid, fm
        if abs(hi - lo) <= abs(mid) * D("1e-40"):
            return mid
    return mid


def fmt(v):
    return repr(float(v))


def main():
    out = []
    w = out.append
    w("// Generated by tests/numeric_special/make_reference_values.py (60-digit decimal references).")
    w("// clang-format off")

    w("static const double kLgammaRef[][2] = {")
    for x in ["0.001", "0.1", "0.5", "0.9", "1.5", "1.9999", "2.5", "3.3", "7", "10.5", "14.999", "15",
              "33.7", "100", "1234.5", "1e6", "1e10", "3e-300"]:
        w(f"  {{{x}, {fmt(lgamma(x))}}},")
    w("};")

    w("static const double kLogBetaRef[][3] = {")
    for a, b in [("0.5", "0.5"), ("2", "3"), ("2", "20"), ("0.01", "100"), ("14", "14.5"),
                 ("50", "60"), ("1e3", "0.2"), ("1e5", "1e5")]:
        w(f"  {{{a}, {b}, {fmt(lbeta(a, b))}}},")
    w("};")

    w("static const double kErfRef[][2] = {")
    for x in ["1e-10", "0.1", "0.46875", "0.5", "1", "2", "3.9", "-0.7"]:
        w(f"  {{{x}, {fmt(1 - erfc(x))}}},")
    w("};")

    w("static const double kErfcRef[][2] = {")
    for x in ["0.1", "0.46875", "0.5", "1", "2", "3.999", "4.001", "6", "10", "20", "26", "-1.5"]:
        w(f"  {{{x}, {fmt(erfc(x))}}},")
    w("};")

    w("static const double kNormalCdfRef[][2] = {")
    for x in ["0", "-0.5", "0.5", "-1", "1.96", "-3", "3", "-5", "5", "-8", "-10", "-15", "-20", "-25",
              "-30", "-35", "-37", "8"]:
        w(f"  {{{x}, {fmt(norm_cdf(x))}}},")
    w("};")

    # Upper normal tail values Q(x) = Phi(-x), for the log-tail routine.
    w("static const double kNormalLogQRef[][2] = {")
    for x in ["-3", "0.5", "2", "4.999", "5", "10", "20", "37", "100", "1000"]:
        q = norm_cdf(-F(x)) if F(x) < 36 else None
        if q is not None and q > 0:
            lq = q.ln()
        else:
            # log Q by the Mills ratio fraction at 60 digits
            xx = F(x)
            f = xx
            for k in range(400, 0, -1):
                f = xx + k / f
            lq = (-xx * xx / 2) - (2 * PI).sqrt().ln() - f.ln()
        w(f"  {{{x}, {fmt(lq)}}},")
    w("};")

    w("static const double kProbitRef[][2] = {")
    for p in ["1e-300", "1e-100", "1e-20", "1e-16", "1e-10", "0.001", "0.01", "0.025", "0.3", "0.5",
              "0.75", "0.975", "0.999", "0.9999999"]:
        pd = F(p)
        if pd == D("0.5"):
            z = D(0)
        elif pd < D("1e-15"):
            z = solve(lambda v: norm_cdf(v).ln(), pd.ln(), -40, -7)
        else:
            z = solve(norm_cdf, pd, -12, 12)
        w(f"  {{{p}, {fmt(z)}}},")
    w("};")

    w("static const double kIncBetaRef[][5] = {  // x, a, b, I, density")
    for x, a, b in [("0.5", "2", "3"), ("0.1", "0.5", "0.5"), ("0.9", "0.5", "0.5"), ("0.3", "10", "20"),
                    ("0.01", "0.2", "5"), ("0.999", "5", "0.2"), ("0.5", "7", "7"), ("0.2", "100", "300"),
                    ("0.75", "1", "1"), ("0.05", "30", "2"), ("0.6", "0.8", "1.3"), ("0.35", "400", "700"),
                    ("0.9852", "20000", "300")]:
        i, _ = ibeta(x, a, b)
        w(f"  {{{x}, {a}, {b}, {fmt(i)}, {fmt(beta_density(x, a, b))}}},")
    w("};")

    w("static const double kGammaRef[][5] = {  // x, a, P, Q, density")
    for x, a in [("0.5", "0.5"), ("3", "0.5"), ("1e-5", "0.1"), ("2", "1"), ("10", "3"), ("0.1", "3"),
                 ("50", "40"), ("30", "40"), ("100", "100"), ("1e-3", "2.5"), ("700", "500"), ("20", "0.7")]:
        p, q = igamma(x, a)
        w(f"  {{{x}, {a}, {fmt(p)}, {fmt(q)}, {fmt(gamma_density(x, a))}}},")
    w("};")

    # F upper tails: P(F(d1, d2) > f) = I_{d2/(d2 + d1 f)}(d2/2, d1/2)
    w("static const double kFUpperRef[][4] = {  // f, df1, df2, Q")
    for f, d1, d2 in [("1", "1", "10"), ("4.96", "1", "10"), ("3", "5", "20"), ("0.2", "3", "7"),
                      ("100", "2", "50"), ("2.5", "10.5", "3.25"), ("1000", "1", "1000")]:
        xb = F(d2) / (F(d2) + F(d1) * F(f))
        q, _ = ibeta(xb, F(d2) / 2, F(d1) / 2)
        w(f"  {{{f}, {d1}, {d2}, {fmt(q)}}},")
    w("};")

    # t quantiles: P(T <= t) = 1 - I_{df/(df+t^2)}(df/2, 1/2)/2 for t > 0
    def t_cdf(t, df):
        t = D(t)
        df = F(df)
        x = df / (df + t * t)
        tail, _ = ibeta(x, df / 2, D("0.5"))
        return 1 - tail / 2 if t > 0 else tail / 2

    w("static const double kTQuantileRef[][3] = {  // p, df, t")
    for p, df in [("0.975", "1"), ("0.975", "10"), ("0.995", "3"), ("0.025", "30"), ("0.9", "2.5"),
                  ("0.5005", "12"), ("0.99999", "5"), ("0.6", "1000")]:
        pd = F(p)
        if pd > D("0.5"):
            t = solve(lambda v: t_cdf(v, df), pd, "1e-6", 1e6, log_scale=True)
        else:
            t = -solve(lambda v: t_cdf(v, df), 1 - pd, "1e-6", 1e6, log_scale=True)
        w(f"  {{{p}, {df}, {fmt(t)}}},")
    w("};")

    w("static const double kBetaQuantileRef[][4] = {  // p, a, b, x")
    for p, a, b in [("0.3", "1", "1"), ("0.05", "2", "3"), ("0.95", "2", "3"), ("0.5", "0.5", "0.5"),
                    ("0.01", "0.3", "4"), ("0.9", "20", "40"), ("1e-6", "5", "5")]:
        x = solve(lambda v: ibeta(v, a, b)[0], F(p), "1e-30", D(1) - D("1e-30"))
        w(f"  {{{p}, {a}, {b}, {fmt(x)}}},")
    w("};")

    w("static const double kChisqQuantileRef[][3] = {  // p, df, x")
    for p, df in [("0.95", "1"), ("0.99", "1"), ("0.05", "1"), ("0.5", "2"), ("0.95", "10"), ("0.001", "3"),
                  ("0.999", "50"), ("0.1", "0.5"), ("0.7", "250")]:
        x = solve(lambda v: igamma(v / 2, F(df) / 2)[0], F(p), "1e-12", 1e4, log_scale=True)
        w(f"  {{{p}, {df}, {fmt(x)}}},")
    w("};")

    w("static const double kGammaLogTailRef[][4] = {  // x, a, log P, log Q")
    for x, a in [("200", "3"), ("1e-10", "5"), ("1000", "2"), ("0.5", "0.5"), ("50", "40"), ("5000", "0.7"),
                 ("1e-5", "0.1")]:
        p, q = igamma(x, a)
        w(f"  {{{x}, {a}, {fmt(p.ln())}, {fmt(q.ln())}}},")
    w("};")

    w("static const double kBetaLogTailRef[][5] = {  // x, a, b, log P, log Q")
    for x, a, b in [("0.5", "2", "3"), ("1e-8", "3", "2"), ("0.9999", "2", "30"), ("0.01", "0.05", "2"),
                    ("0.3", "10", "20")]:
        p, q = ibeta(x, a, b)
        w(f"  {{{x}, {a}, {b}, {fmt(p.ln())}, {fmt(q.ln())}}},")
    w("};")

    w("static const double kBesselRef[][3] = {  // nu, x, log I_nu(x)")
    for nu, x in [("0", "1"), ("0", "5"), ("1", "3"), ("2.5", "0.5"), ("0.3", "10"), ("5", "20"),
                  ("40", "30"), ("0", "50"), ("10.5", "100"), ("100", "60")]:
        w(f"  {{{nu}, {x}, {fmt(bessel_i(nu, x).ln())}}},")
    w("};")

    w("static const double kNcChisqRef[][5] = {  // x, df, lambda, P, Q")
    for x, df, lam in [("3", "2", "1"), ("10", "4", "5"), ("1", "1", "0.5"), ("50", "10", "30"),
                       ("5", "3", "20"), ("200", "20", "150")]:
        p, q = ncchisq_cdf(x, df, lam)
        w(f"  {{{x}, {df}, {lam}, {fmt(p)}, {fmt(q)}}},")
    w("};")
    w("static const double kInvGaussRef[][3] = {  // x, lambda, F")
    for x, lam in [("0.5", "1"), ("1", "1"), ("2", "0.3"), ("1.1", "400"), ("0.9", "400"), ("3", "50"),
                   ("0.05", "2")]:
        xx, ll = F(x), F(lam)
        sx = xx.sqrt()
        a = norm_cdf(ll.sqrt() * (sx - 1 / sx))
        b = (2 * ll).exp() * norm_cdf(-ll.sqrt() * (sx + 1 / sx))
        w(f"  {{{x}, {lam}, {fmt(a + b)}}},")
    w("};")

    # Mixture weights (unnormalised) 2, 1, 1 with means 3, -1, 0 and sds 1, 0.5, 2.
    mix = [(F("2") / 4, F("3"), F("1")), (F("1") / 4, F("-1"), F("0.5")), (F("1") / 4, F("0"), F("2"))]
    w("static const double kMixtureRef[][3] = {  // x, log P, log Q")
    for x in ["-12", "-1", "0.5", "3", "9"]:
        pp = sum(wt * norm_cdf((F(x) - mu) / sd) for wt, mu, sd in mix)
        qq = sum(wt * norm_cdf((mu - F(x)) / sd) for wt, mu, sd in mix)
        w(f"  {{{x}, {fmt(pp.ln())}, {fmt(qq.ln())}}},")
    w("};")
    w("// clang-format on")
    print("\n".join(out))


if __name__ == "__main__":
    main()
