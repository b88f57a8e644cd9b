// Quasi-Newton updates and the factor kernels: the published small cases, the secant
// condition, symmetry and positive definiteness, agreement of the inverse, L D L' and
// L L' forms, the skip tests, scaling clamps and the rank codes of the L D L' update.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nlp/core/nlp_qn_update.h"
#include "nlp/linalg/nlp_linalg.h"

namespace {

using Vec = std::vector<double>;
// Needs j <= i: (2, 1) gives 3 + 1 = 4. Swapped indices are not caught but hit another entry, as
// (0, 2) gives 2, the slot of (1, 1).
inline long pk(long i, long j) { return i * (i + 1) / 2 + j; }

// A bare problem record for calling the kernels directly. Value-initialisation zeroes the other
// fields, so the update counter and the count of active bounds start at 0.
struct Rec {
    NlpProblem p{};
    explicit Rec(int n) {
        p.n = n;
        p.packed_len = n * (n + 1) / 2;
        p.step = 1.0;
    }
};

// Full symmetric matrices as n x n row-major.
Vec unpack(const Vec &A, int n) {
    Vec M(static_cast<size_t>(n * n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) M[i * n + j] = M[j * n + i] = A[pk(i, j)];
    return M;
}
// The diagonal slots hold D, and the unit diagonal of L is implied, hence the 1.0 when q meets i
// or j. {2, 0.5, 3} expands to 2, 1, 1, 3.5, the last being 0.5 * 2 * 0.5 + 3.
Vec from_ldl(const Vec &F, int n) {   // L D L'
    Vec M(static_cast<size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            // Stopping at min(i, j) covers all nonzero terms of the triangular product and keeps
            // the column index within the packed row.
            for (int q = 0; q <= std::min(i, j); ++q) {
                double li = q == i ? 1.0 : F[pk(i, q)], lj = q == j ? 1.0 : F[pk(j, q)];
                s += li * F[pk(q, q)] * lj;
            }
            M[i * n + j] = s;
        }
    return M;
}
Vec from_llt(const Vec &L, int n) {
    Vec M(static_cast<size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int q = 0; q <= std::min(i, j); ++q) s += L[pk(i, q)] * L[pk(j, q)];
            M[i * n + j] = s;
        }
    return M;
}
Vec times(const Vec &M, const Vec &x, int n) {
    Vec y(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) y[i] += M[i * n + j] * x[j];
    return y;
}
Vec inverse(Vec M, int n) {   // Gauss-Jordan, for the small test matrices
    Vec I(static_cast<size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i) I[i * n + i] = 1;
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(M[r * n + c]) > std::fabs(M[piv * n + c])) piv = r;
        for (int j = 0; j < n; ++j) {
            std::swap(M[c * n + j], M[piv * n + j]);
            std::swap(I[c * n + j], I[piv * n + j]);
        }
        // The pivot is copied first because the loop overwrites M(c, c) when j reaches c; the
        // multiplier f below is held for the same reason.
        double d = M[c * n + c];
        for (int j = 0; j < n; ++j) {
            M[c * n + j] /= d;
            I[c * n + j] /= d;
        }
        for (int r = 0; r < n; ++r)
            if (r != c) {
                double f = M[r * n + c];
                for (int j = 0; j < n; ++j) {
                    M[r * n + j] -= f * M[c * n + j];
                    I[r * n + j] -= f * I[c * n + j];
                }
            }
    }
    return I;
}
Vec pack(const Vec &M, int n) {
    Vec A(static_cast<size_t>(n * (n + 1) / 2));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) A[pk(i, j)] = M[i * n + j];
    return A;
}
// The verdict is the factor kernel's return code, 0 meaning that it succeeded. Packing reads the
// lower triangle alone, so an asymmetric M would go unnoticed and symmetry has to be checked
// separately.
bool positive_definite(const Vec &M, int n) {
    Rec r(n);
    Vec A = pack(M, n), L(A.size());
    double logdet = 0;
    return nlp_chol_factor(&r.p, 2, n, 1e-300, &logdet, A.data(), L.data()) == 0;
}
// The tolerance is absolute for small reference values and relative for large ones: with tol 1e-12
// and b = 3 it is 4e-12. The reference belongs in b. A size mismatch leaves this helper before any
// indexing, but the calling test goes on.
void expect_near(const Vec &a, const Vec &b, double tol, const char *what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol * (1 + std::fabs(b[i]))) << what << " " << i;
}

using Update = int (*)(NlpProblem *, int, int, double *, double *, double *, double *, double *, double *);

TEST(QnUpdate, PublishedTwoByTwoCases) {
    for (Update u : {&nlp_qn_update, &nlp_qn_update_type2}) {
        Rec r(2);
        Vec H = {1, 0, 1}, s = {1, 0}, y = {2, 0}, w1(2), w2(2), w3(2);
        ASSERT_EQ(u(&r.p, 1, 0, s.data(), y.data(), H.data(), w1.data(), w2.data(), w3.data()), 0);
        // The secant condition H+ y = s alone fixes this entry: H(0, 0) * 2 = 1, whichever family
        // is used.
        EXPECT_DOUBLE_EQ(H[0], 0.5);
        EXPECT_EQ(r.p.updates, 1);
    }
    Rec r(2);
    // Here the families part. Both results map y = (1, 1) to s = (1, 0), as 2 - 1 = 1 and 1.5 -
    // 0.5 = 1 show, but they differ in the remaining freedom. One vector serves as all three work
    // arrays in these calls.
    Vec H = {1, 0, 1}, s = {1, 0}, y = {1, 1}, w(2);
    ASSERT_EQ(nlp_qn_update(&r.p, 1, 0, s.data(), y.data(), H.data(), w.data(), w.data(), w.data()), 0);
    EXPECT_EQ(H, (Vec{2, -1, 1}));
    H = {1, 0, 1};
    ASSERT_EQ(nlp_qn_update_type2(&r.p, 1, 0, s.data(), y.data(), H.data(), w.data(), w.data(), w.data()), 0);
    EXPECT_EQ(H, (Vec{1.5, -0.5, 0.5}));
}

// A 4 x 4 positive definite B0 and a step with positive curvature.
const int kN = 4;
const Vec kB0 = {4, 1, 0.5, 0, 1, 3, 0.2, 0.1, 0.5, 0.2, 2, -0.3, 0, 0.1, -0.3, 1.5};
const Vec kS = {0.3, -0.2, 0.5, 0.1};
// s'y = 0.33 + 0.08 + 0.45 + 0.06 = 0.92, so the curvature test passes in each form.
const Vec kY = {1.1, -0.4, 0.9, 0.6};

// Runs one update in the given form from B0 and returns B+ (full).
Vec updated_B(Update u, int form, int scale, double step = 1.0) {
    Rec r(kN);
    r.p.step = step;
    Vec s = kS, y = kY, w1(kN), w2(kN), w3(kN);
    Vec A = pack(kB0, kN);
    double logdet;
    // Form 1 stores the inverse of B, so B0 is inverted on the way in and the result on the way
    // out. Forms 2 and 3 store a factor of B itself, computed in place: kind 1 for L D L', kind 2
    // for L L'.
    if (form == 1) A = pack(inverse(kB0, kN), kN);
    else nlp_chol_factor(&r.p, form == 2 ? 1 : 2, kN, 1e-12, &logdet, A.data(), A.data());
    int res = u(&r.p, form, scale, s.data(), y.data(), A.data(), w1.data(), w2.data(), w3.data());
    EXPECT_EQ(res, 0);
    if (form == 1) return inverse(unpack(A, kN), kN);
    return form == 2 ? from_ldl(A, kN) : from_llt(A, kN);
}

TEST(QnUpdate, SecantConditionAndAgreementOfTheForms) {
    for (Update u : {&nlp_qn_update, &nlp_qn_update_type2}) {
        Vec B1 = updated_B(u, 1, 0), B2 = updated_B(u, 2, 0), B3 = updated_B(u, 3, 0);
        for (const Vec *B : {&B1, &B2, &B3}) {
            // B+ s = y must hold in each form, with the original s and y as reference, since
            // updated_B passes copies to the kernel.
            expect_near(times(*B, kS, kN), kY, 1e-12, "secant");
            for (int i = 0; i < kN; ++i)
                for (int j = 0; j < kN; ++j) EXPECT_NEAR((*B)[i * kN + j], (*B)[j * kN + i], 1e-13);
            EXPECT_TRUE(positive_definite(*B, kN));
        }
        expect_near(B2, B1, 1e-12, "L D L' vs inverse");
        expect_near(B3, B1, 1e-12, "L L' vs inverse");
    }
    // The two families differ, and each matches its textbook formula.
    Vec Bb = updated_B(&nlp_qn_update, 2, 0), Bd = updated_B(&nlp_qn_update_type2, 2, 0);
    // B0 s is shared by both formulas; with it rho = s'y = 0.92 and beta = s'B0 s = 0.951.
    Vec Bs = times(kB0, kS, kN);
    double rho = 0, beta = 0;
    for (int i = 0; i < kN; ++i) {
        rho += kS[i] * kY[i];
        beta += kS[i] * Bs[i];
    }
    Vec bfgs(kB0), dfp(kB0);
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) {
            bfgs[i * kN + j] += -Bs[i] * Bs[j] / beta + kY[i] * kY[j] / rho;
            // Multiplying by s confirms the formula: B0 s + (1 + beta / rho) y - (beta / rho) y -
            // B0 s leaves y.
            dfp[i * kN + j] += (1 + beta / rho) * kY[i] * kY[j] / rho - (kY[i] * Bs[j] + Bs[i] * kY[j]) / rho;
        }
    expect_near(Bb, bfgs, 1e-12, "BFGS");
    expect_near(Bd, dfp, 1e-12, "DFP");
}

TEST(QnUpdate, SkipsAndTheirScaling) {
    for (Update u : {&nlp_qn_update, &nlp_qn_update_type2}) {
        // Form 3 is left out because the BFGS kernel corrects such curvature there instead of
        // skipping, as CholeskyFormCorrectsNonPositiveCurvature shows.
        for (int form : {1, 2}) {
            Rec r(2);
            Vec A = {1, 0, 1}, s = {1, 0}, y = {0, 1}, w1(2), w2(2), w3(2);   // s'y = 0
            EXPECT_EQ(u(&r.p, form, 0, s.data(), y.data(), A.data(), w1.data(), w2.data(), w3.data()), 3);
            EXPECT_EQ(A, (Vec{1, 0, 1}));
            // A skipped update must not be counted.
            EXPECT_EQ(r.p.updates, 0);
        }
    }
    // A DFP scaling requested by the step has been applied and stays.
    Rec r(2);
    r.p.step = 1e6;
    Vec L = {1, 0, 1}, s = {1, 0}, y = {0, 1}, w1(2), w2(2), w3(2);
    EXPECT_EQ(nlp_qn_update_type2(&r.p, 3, 1, s.data(), y.data(), L.data(), w1.data(), w2.data(), w3.data()), 3);
    // The factor 0.01 applies to L, so B = L L' shrinks by 1e-4. Code 3 therefore does not promise
    // an untouched matrix when scaling was requested.
    EXPECT_EQ(L, (Vec{0.01, 0, 0.01}));
    // No free dimension: nothing changes.
    Rec z(2);
    // Both of the two dimensions are held by bounds. The call returns 0, not the skip code 3,
    // although s'y = 0 and scaling is requested.
    z.p.n_active_bounds = 2;
    Vec H = {1, 0, 1};
    EXPECT_EQ(nlp_qn_update(&z.p, 1, 1, s.data(), y.data(), H.data(), w1.data(), w2.data(), w3.data()), 0);
    EXPECT_EQ(H, (Vec{1, 0, 1}));
}

TEST(QnUpdate, ScalingIsClamped) {
    // rho / gamma = 1e-6 scales H by 0.001 before the update; the untouched row shows it.
    Rec r(2);
    Vec H = {1, 0, 1}, s = {1e-6, 0}, y = {1, 0}, w1(2), w2(2), w3(2);
    ASSERT_EQ(nlp_qn_update(&r.p, 1, 1, s.data(), y.data(), H.data(), w1.data(), w2.data(), w3.data()), 0);
    EXPECT_DOUBLE_EQ(H[2], 0.001);
    EXPECT_NEAR(H[0], 1e-6, 1e-18);   // H+ y = s
    H = {1, 0, 1};
    // Now rho / gamma = 1e6, and the untouched entry shows a factor of 1000 instead, the upper
    // clamp.
    s = {1e6, 0};
    ASSERT_EQ(nlp_qn_update(&r.p, 1, 1, s.data(), y.data(), H.data(), w1.data(), w2.data(), w3.data()), 0);
    EXPECT_DOUBLE_EQ(H[2], 1000.0);
    // Without scale nothing is scaled whatever the ratio; form 2 scales only D.
    H = {1, 0, 1};
    ASSERT_EQ(nlp_qn_update(&r.p, 1, 0, s.data(), y.data(), H.data(), w1.data(), w2.data(), w3.data()), 0);
    EXPECT_DOUBLE_EQ(H[2], 1.0);
    Vec F = {2, 0.5, 3};   // L D L' with L(1,0) = 0.5
    s = {1, 0};
    // y is 1000 times the first column (1, 0.5) of L. As s is the first unit vector, B+ s is the
    // first column of B+, which must equal (1000, 500) however D was scaled.
    y = {1000, 0.5 * 1000};
    ASSERT_EQ(nlp_qn_update(&r.p, 2, 1, s.data(), y.data(), F.data(), w1.data(), w2.data(), w3.data()), 0);
    Vec B = from_ldl(F, 2);
    EXPECT_NEAR(B[0] * 1 + B[1] * 0, 1000, 1e-9);
    EXPECT_NEAR(B[2], 500, 1e-9);
}

TEST(QnUpdate, CholeskyFormCorrectsNonPositiveCurvature) {
    for (double rho_target : {-0.5, 0.0}) {
        Rec r(kN);
        Vec L = pack(kB0, kN), s = kS, y = kY, w1(kN), w2(kN), w3(kN);
        double logdet;
        nlp_chol_factor(&r.p, 2, kN, 1e-12, &logdet, L.data(), L.data());
        // Make s'y equal rho_target by adjusting y along s.
        double sy = 0, ss = 0;
        for (int i = 0; i < kN; ++i) {
            sy += s[i] * y[i];
            ss += s[i] * s[i];
        }
        // Adding a multiple of s changes s'y by that multiple of s's. For the target -0.5 the
        // multiple is (-0.5 - 0.92) / 0.39, about -3.64.
        for (int i = 0; i < kN; ++i) y[i] += (rho_target - sy) / ss * s[i];
        ASSERT_EQ(nlp_qn_update(&r.p, 3, 0, s.data(), y.data(), L.data(), w1.data(), w2.data(), w3.data()), 0);
        Vec B = from_llt(L, kN);
        EXPECT_TRUE(positive_definite(B, kN));
        // B+ s = theta y + (1 - theta) B0 s with s'(B+ s) = 0.1 s'B0 s.
        Vec Bs = times(B, kS, kN), B0s = times(kB0, kS, kN);
        double sBs = 0, sB0s = 0;
        for (int i = 0; i < kN; ++i) {
            sBs += kS[i] * Bs[i];
            sB0s += kS[i] * B0s[i];
        }
        // Solving theta * rho + (1 - theta) * beta = 0.1 * beta gives theta = 0.9 * beta / (beta -
        // rho). With beta = 0.951 that is about 0.59 for rho = -0.5 and 0.9 for rho = 0, and s'B+
        // s is 0.0951 both times.
        EXPECT_NEAR(sBs, 0.1 * sB0s, 1e-12);
    }
}

TEST(FactorUpdate, RankCodes) {
    Vec F = {2, 0.5, 3}, z = {1, 1}, w(2);
    // A multiplier of 0 changes nothing and hands back the magnitude of the rank argument, 3, even
    // though n is 2.
    EXPECT_EQ(nlp_chol_rank1_update(2, -3, 0, 0.0, F.data(), z.data(), w.data()), 3);
    EXPECT_EQ(F, (Vec{2, 0.5, 3}));
    Vec one = {-1}, z1 = {2};
    // The single pivot goes from -1 to -1 + 0.5 * 2 * 2 = 1.
    EXPECT_EQ(nlp_chol_rank1_update(1, -4, 0, 0.5, one.data(), z1.data(), w.data()), 4);
    EXPECT_EQ(one[0], 1.0);
    // Exact downdate with b = -k: A - A e e' A / (e'Ae) is singular; its last pivot is 0.
    const int n = 3;
    Vec A = {4, 1, 3, 0.5, 0.2, 2};
    Rec r(n);
    Vec Fa(A.size());
    double logdet;
    nlp_chol_factor(&r.p, 1, n, 1e-12, &logdet, A.data(), Fa.data());
    // The downdated matrix maps e to A e - A e = 0, so e spans the lost direction. Its last
    // component is nonzero, which keeps the leading 2 x 2 block nonsingular and puts the zero in
    // the last pivot.
    Vec e = {0.3, -0.1, 0.7};
    Vec Ae = times(unpack(A, n), e, n);
    double eAe = 0;
    for (int i = 0; i < n; ++i) eAe += e[i] * Ae[i];
    Vec zz = Ae, ww(n);
    int b = nlp_chol_rank1_update(n, -n, 0, -1.0 / eAe, Fa.data(), zz.data(), ww.data());
    EXPECT_EQ(b, n - 1);
    // An exact comparison: the lost pivot has to be a true zero, not a rounding residue.
    EXPECT_EQ(Fa[pk(2, 2)], 0.0);
    // Updating with a vector orthogonal to the lost direction leaves the pivot at 0.
    Vec keep = Fa, zero_dir = {0, 0, 0};
    Vec zu = zero_dir;
    // Run on a copy of the factor, so that Fa enters the regain below still at rank n - 1.
    EXPECT_EQ(nlp_chol_rank1_update(n, -(n - 1), 0, 1.0, keep.data(), zu.data(), ww.data()), n - 1);
    // The regain: + y y' with y not in the range restores full rank.
    Vec y = {0.1, 0.2, 1.0};
    // e'y = 0.03 - 0.02 + 0.7 = 0.71 is not zero, so y has a part along the lost direction and the
    // rank returns to n.
    EXPECT_EQ(nlp_chol_rank1_update(n, -(n - 1), 0, 1.0, Fa.data(), y.data(), ww.data()), n);
    Vec expect = unpack(A, n);
    Vec yy = {0.1, 0.2, 1.0};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) expect[i * n + j] += -Ae[i] * Ae[j] / eAe + yy[i] * yy[j];
    expect_near(from_ldl(Fa, n), expect, 1e-12, "downdate then update");
}

TEST(FactorUpdate, LargeGrowthUsesTheSecondFormula) {
    const int n = 3;
    Vec F = {1e-6, 0.3, 2, -0.2, 0.4, 1};   // small first pivot
    // The reference is expanded before the update overwrites F; z is likewise copied to zc because
    // the sum below still needs it.
    Vec A = from_ldl(F, n);
    Vec z = {100, 1, 2}, zc = z, w(n);
    // The first pivot grows from 1e-6 to about 1e4, a ratio near 1e10 and far beyond the limit of
    // 4 named below.
    EXPECT_EQ(nlp_chol_rank1_update(n, n, 0, 1.0, F.data(), zc.data(), w.data()), n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A[i * n + j] += z[i] * z[j];
    expect_near(from_ldl(F, n), A, 1e-10, "update with h > 4");
}

TEST(FactorUpdate, GivensCorrection) {
    Rec r(2);
    Vec L = {1, 0, 1}, u = {1, 0}, v = {1, 0}, w(2);
    nlp_chol_rank1_givens(&r.p, L.data(), u.data(), v.data(), w.data());
    // The kernel refactors L + v u'. Here the sum is already triangular, diag(2, 1), so B becomes
    // diag(4, 1).
    EXPECT_EQ(L[0], 2.0);
    Vec B = from_llt(L, 2);
    EXPECT_EQ(B, (Vec{4, 0, 0, 1}));
    Rec r3(3);
    Vec L3 = {2, 0.5, 1, 0.1, 0.2, 3}, keep = L3, zero = {0, 0, 0}, vv = {1, 2, 3}, w3(3);
    nlp_chol_rank1_givens(&r3.p, L3.data(), zero.data(), vv.data(), w3.data());
    EXPECT_EQ(L3, keep);
    // With u along the first axis, v u' adds 2 * (1, 2, 3) to column 0 alone. The sum stays lower
    // triangular, so the later columns must come through unchanged, to the bit.
    Vec u0 = {2, 0, 0};
    nlp_chol_rank1_givens(&r3.p, L3.data(), u0.data(), vv.data(), w3.data());
    EXPECT_EQ(L3[pk(0, 0)], keep[pk(0, 0)] + 2);
    EXPECT_EQ(L3[pk(1, 1)], keep[pk(1, 1)]);
    EXPECT_EQ(L3[pk(2, 2)], keep[pk(2, 2)]);
    EXPECT_EQ(L3[pk(2, 1)], keep[pk(2, 1)]);
}

}  // namespace
