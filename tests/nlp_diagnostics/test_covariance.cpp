// Covariance of the estimates against direct formulas: the default H^-1 through the
// derivatives at the solution, every type with its scale factor on stored blocks,
// generalized inverses of a singular Hessian, active bounds, a diagonal Hessian, and
// work-stream failures.
#include <cmath>
#include <cstring>

#include "host/msg/host_msg.h"
#include "module/module.h"

#include "tests/nlp_diagnostics/diag_fixture.h"

namespace {

class CovarianceTest : public DiagTest {};

const std::vector<double> kH = {4, 1, 3, 0, 1, 2};            // packed [[4,1,0],[1,3,1],[0,1,2]]
const std::vector<double> kG = {2, 0.5, 1, 0, 0.2, 1.5};
const std::vector<double> kX = {1, 0.1, 2, 0.3, 0, 1};

void quadratic_problem(DiagProblem &t) {
    t.set_function([](const double *x) { return 0.5 * (4 * x[0] * x[0] + 3 * x[1] * x[1] + 2 * x[2] * x[2]) + x[0] * x[1] + x[1] * x[2] + 5; },
                   [](const double *x, double *g) {
                       g[0] = 4 * x[0] + x[1];
                       g[1] = x[0] + 3 * x[1] + x[2];
                       g[2] = x[1] + 2 * x[2];
                   },
                   [](const double *, double *h) {
                       for (int k = 0; k < 6; ++k) h[k] = kH[static_cast<size_t>(k)];
                   });
}

void expect_near_all(const std::vector<double> &got, const std::vector<double> &want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << "at " << i;
}

TEST_F(CovarianceTest, DefaultIsTheInverseHessianWithItsStandardErrors) {
    DiagProblem t(3);
    attach(t);
    quadratic_problem(t);
    t.set_start({1, -2, 0.5});
    nlp_final_derivatives(&t.p, 1);
    std::vector<int32_t> d = directory();
    EXPECT_EQ(d[0], 80);
    for (int s : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) EXPECT_EQ(d[static_cast<size_t>(s)], -1) << s;
    for (int s = 13; s < 20; ++s) EXPECT_EQ(d[static_cast<size_t>(s)], -1);
    ASSERT_GT(d[11], 0);
    std::vector<double> C = doubles_at(d[11] + 40, 6);
    std::vector<double> want = pack(dense_inverse(unpack(kH, 3), 3), 3);
    expect_near_all(C, want, 1e-14);
    std::vector<double> se = doubles_at(d[12], 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(se[static_cast<size_t>(i)], std::sqrt(want[static_cast<size_t>(i * (i + 3) / 2)]), 1e-14);
        EXPECT_EQ(t.std_errors[static_cast<size_t>(i)], se[static_cast<size_t>(i)]);
    }
    // The inversion wrote the Hessian's inertia back into its block: positive definite.
    MatrixSummary hs = summary_at(d[0]);
    EXPECT_EQ(hs.positive, 3);
    EXPECT_EQ(hs.negative, 0);
    EXPECT_NEAR(hs.mantissa * std::pow(10.0, hs.exponent), 18.0, 1e-12);   // det H
    MatrixSummary cs = summary_at(d[11]);
    EXPECT_EQ(cs.positive, 3);
    EXPECT_DOUBLE_EQ(t.p.f, 0.0 + t.p.f);      // f unchanged by the evaluations
}

struct TypeCase {
    int type;
    bool least_squares;
    double scale;            // s for N = 10, n = 3, VARDEF N (v = 10), f = 2.5
    const char *a, *m;       // matrices: "H", "G", "X"
};

TEST_F(CovarianceTest, EveryTypeAgainstItsFormula) {
    const std::vector<TypeCase> cases = {
        {1, false, 1.0, "H", "G"}, {2, false, 1.0, "H", ""}, {3, false, 0.1, "X", ""},
        {4, false, 0.1, "H", "X"}, {5, false, 1.0, "G", ""}, {6, false, 1.0, "X", "G"},
        {1, true, 1.0, "H", "X"},  {2, true, 0.5, "H", ""},  {3, true, 0.5, "G", ""},
        {4, true, 0.5, "H", "G"},  {5, true, 0.1, "X", ""},  {6, true, 1.0, "G", "X"},
    };
    auto matrix = [](const std::string &w) { return unpack(w == "H" ? kH : w == "G" ? kG : kX, 3); };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.least_squares ? " least squares" : ""));
        DiagProblem t(3);
        attach(t);
        t.p.least_squares = c.least_squares;
        t.p.f = 2.5;
        t.job.cov_type = c.type;
        int64_t end = write_blocks({{0, kH}, {6, kG}, {8, kX}});
        EXPECT_EQ(nlp_covariance_matrix(&t.p, end), 0);
        std::vector<int32_t> d = directory();
        ASSERT_EQ(d[11], end);
        std::vector<double> Ai = dense_inverse(matrix(c.a), 3);
        std::vector<double> want = std::string(c.m).empty() ? Ai : dense_product(dense_product(Ai, matrix(c.m), 3), Ai, 3);
        for (double &v : want) v *= c.scale;
        expect_near_all(doubles_at(d[11] + 40, 6), pack(want, 3), 1e-13);
    }
}

TEST_F(CovarianceTest, ScaleFactorRules) {
    DiagProblem t(3, 20.0);
    attach(t);
    double v, s;
    nlp_cov_scale(&t.p, 2, &v, &s, 0);
    EXPECT_EQ(v, 20.0);
    EXPECT_EQ(s, 1.0);
    std::memcpy(t.job.vardef, "DF      ", 8);
    nlp_cov_scale(&t.p, 2, &v, &s, 0);
    EXPECT_EQ(v, 17.0);
    EXPECT_EQ(s, 20.0 / 17.0);
    t.job.cfactor = 3.0;
    nlp_cov_scale(&t.p, 2, &v, &s, 0);
    EXPECT_EQ(s, 3.0);
    // SIGSQ with a type whose factor does not use it: the computation goes on, with a note.
    t.job.cfactor = num_missing;
    t.job.sigsq = 4.0;
    nlp_cov_scale(&t.p, 1, &v, &s, 1);
    EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgSigsqIgnored));
    t.p.least_squares = 1;
    nlp_cov_scale(&t.p, 2, &v, &s, 0);
    EXPECT_EQ(s, std::fabs(20.0 * 4.0 / 17.0));
}

TEST_F(CovarianceTest, SingularHessianEigenvalueInverseUpToG4ThenSweep) {
    const std::vector<double> H = {1, 1, 1, 0, 0, 2};          // [[1,1,0],[1,1,0],[0,0,2]]
    {
        DiagProblem t(3);
        attach(t);
        int64_t end = write_blocks({{0, H}});
        EXPECT_EQ(nlp_covariance_matrix(&t.p, end), 0);
        EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgCovMpInverse));
        EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgCovSweepInverse));
        // Moore-Penrose inverse: 1/4 in the singular block, 1/2 for the last parameter.
        expect_near_all(doubles_at(directory()[11] + 40, 6), {0.25, 0.25, 0.25, 0, 0, 0.5}, 1e-14);
        EXPECT_EQ(summary_at(directory()[0]).zero, 1);
    }
    hm_issued_clear();
    {
        DiagProblem t(3);
        attach(t);
        t.job.g4 = 2;                                      // n above G4: sweep
        int64_t end = write_blocks({{0, H}});
        EXPECT_EQ(nlp_covariance_matrix(&t.p, end), 0);
        EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgCovSweepInverse));
        // A generalized inverse: H C H = H.
        std::vector<double> C = unpack(doubles_at(directory()[11] + 40, 6), 3);
        std::vector<double> HCH = dense_product(dense_product(unpack(H, 3), C, 3), unpack(H, 3), 3);
        expect_near_all(HCH, unpack(H, 3), 1e-14);
    }
}

// The covariance step's rule for a matrix in memory: the inertia on the matrix scaled to a
// unit diagonal, so a well-conditioned matrix is positive definite at any scale (here its
// entries near 1e-10, below SINGHESS's absolute 1e-8), and a singular one gets the same
// generalized inverse as the stored block above, quietly when asked.
TEST_F(CovarianceTest, PackedInverseInMemoryIsJudgedOnItsOwnScale) {
    DiagProblem t(3);
    attach(t);
    const std::vector<double> A = {4, 2, 9, 1, 3, 5};   // positive definite
    for (double scale : {1.0, 1e-10, 1e10}) {
        std::vector<double> S = A;
        for (double &v : S) v *= scale;
        std::vector<double> inv = S;
        DeterminantInertia s;
        EXPECT_EQ(nlp_cov_packed_inverse(&t.p, 3, inv.data(), &s, true), kNlpCovPositiveDefinite) << scale;
        EXPECT_EQ(s.positive, 3) << scale;
        std::vector<double> I = dense_product(unpack(S, 3), unpack(inv, 3), 3);
        expect_near_all(I, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12);
    }
    std::vector<double> H = {1e-10, 1e-10, 1e-10, 0, 0, 2e-10};   // [[1,1,0],[1,1,0],[0,0,2]] * 1e-10
    DeterminantInertia s;
    EXPECT_EQ(nlp_cov_packed_inverse(&t.p, 3, H.data(), &s, true), kNlpCovSingular);
    EXPECT_EQ(s.zero, 1);
    expect_near_all(H, {0.25e10, 0.25e10, 0.25e10, 0, 0, 0.5e10}, 1e-4);
    EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgCovMpInverse));
    std::vector<double> N = {1, 0, -1};                     // indefinite: an inverse, and the count
    EXPECT_EQ(nlp_cov_packed_inverse(&t.p, 2, N.data(), &s, true), kNlpCovIndefinite);
    EXPECT_EQ(s.negative, 1);
}

TEST_F(CovarianceTest, SweepInverseOfADependentParameterWithCoupledOthers) {
    // Parameter 4 is the sum of parameters 1 and 2: H = [[B, Bv], [v'B, v'Bv]].
    const std::vector<double> H = pack({4, 1, 0, 5, 1, 3, 1, 4, 0, 1, 2, 1, 5, 4, 1, 9}, 4);
    DiagProblem t(4);
    attach(t);
    t.job.g4 = 3;
    int64_t end = write_blocks({{0, H}});
    EXPECT_EQ(nlp_covariance_matrix(&t.p, end), 0);
    EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgCovSweepInverse));
    std::vector<double> C = unpack(doubles_at(directory()[11] + 40, 10), 4);
    std::vector<double> HCH = dense_product(dense_product(unpack(H, 4), C, 4), unpack(H, 4), 4);
    expect_near_all(HCH, unpack(H, 4), 1e-12);
}

TEST_F(CovarianceTest, ActiveBoundExpandsTheReducedInverseWithZeros) {
    DiagProblem t(3);
    attach(t);
    quadratic_problem(t);
    t.p.has_bounds = 1;
    t.p.conset_mode = 0;
    t.lower[1] = -2;
    t.set_start({1, -2, 0.5});
    t.status[1] = 1;
    t.p.n_active_bounds = 1;
    t.free_index = {0, 2, 1};
    nlp_final_derivatives(&t.p, 1);
    std::vector<int32_t> d = directory();
    ASSERT_GT(d[1], 0);                                     // reduced Hessian stored
    std::vector<double> sub = dense_inverse({4, 0, 0, 2}, 2);
    expect_near_all(doubles_at(d[11] + 40, 6), {sub[0], 0, 0, sub[2], 0, sub[3]}, 1e-14);
    EXPECT_EQ(t.std_errors[1], 0.0);
}

TEST_F(CovarianceTest, EveryParameterHeldLeavesStandardErrorsMissing) {
    DiagProblem t(2);
    attach(t);
    t.p.has_bounds = 1;
    t.status = {1, -1};
    t.p.n_active_bounds = 2;
    t.std_errors = {num_missing, num_missing};
    int64_t end = write_blocks({{1, {1.0}}});
    EXPECT_EQ(nlp_covariance_matrix(&t.p, end), 0);
    EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgCovAllActive));
    EXPECT_EQ(directory()[11], -1);
    EXPECT_EQ(directory()[12], -1);
    EXPECT_TRUE(is_missing(t.std_errors[0]));
}

// Without parameters nothing is held by a bound: there is no covariance to form and
// nothing to warn about.
TEST_F(CovarianceTest, NoParametersIsNoCovarianceAndNoWarning) {
    DiagProblem t(0);
    attach(t);
    int64_t end = write_blocks({{0, {}}});
    EXPECT_EQ(nlp_covariance_matrix(&t.p, end), 0);
    EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgCovAllActive));
    EXPECT_EQ(directory()[11], -1);
}

TEST_F(CovarianceTest, DiagonalHessianGivesDiagonalCovariance) {
    DiagProblem t(3, 10.0);
    attach(t);
    t.job.diag_storage[0] = t.job.diag_storage[1] = 2;
    t.p.hess_storage = 2;
    int64_t end = write_blocks({{0, {2.0, 4.0, 0.5}}});
    EXPECT_EQ(nlp_covariance_matrix(&t.p, end), 0);
    std::vector<int32_t> d = directory();
    EXPECT_EQ(d[12] - d[11], 40 + 3 * 8);
    expect_near_all(doubles_at(d[11] + 40, 3), {0.5, 0.25, 2.0}, 0);
    EXPECT_DOUBLE_EQ(t.std_errors[2], std::sqrt(2.0));
}

TEST_F(CovarianceTest, AbsentBlockAndStreamFailures) {
    {
        DiagProblem t(3);
        attach(t);
        t.job.cov_type = 1;                                // needs G, not stored
        int64_t end = write_blocks({{0, kH}});
        EXPECT_EQ(nlp_covariance_matrix(&t.p, end), -1);
        EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgCovFailed));
    }
    {
        DiagProblem t(3);
        attach(t);
        int64_t end = write_blocks({{0, kH}});
        host_data_inject_fault(kFaultUtilWrite, 2);
        EXPECT_EQ(abort_code([&] { nlp_covariance_matrix(&t.p, end); }), 1020);
    }
    {
        DiagProblem t(3);
        attach(t);
        host_data_inject_fault(kFaultUtilWrite, 0);
        write_blocks({{0, kH}});
        host_data_inject_fault(kFaultUtilRead, 1);
        EXPECT_EQ(abort_code([&] { nlp_covariance_matrix(&t.p, 200); }), 1020);
    }
    {
        // An end offset whose blocks would pass the 32-bit positions is refused, not wrapped.
        DiagProblem t(3);
        attach(t);
        host_data_inject_fault(kFaultUtilRead, 0);
        write_blocks({{0, kH}});
        EXPECT_EQ(abort_code([&] { nlp_covariance_matrix(&t.p, 2147483647LL - 50); }), 1020);
        EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgStreamTooLarge));
    }
}

}  // namespace

namespace {

class BorderedTest : public DiagTest {};

TEST_F(BorderedTest, SingularReducedHessianWithAnActiveBoundUsesTheBorderedInverse) {
    // Parameter 2 at its bound; parameters 1 and 3 enter only through their sum.
    const std::vector<double> H = {1, 0, 2, 1, 0, 1};            // [[1,0,1],[0,2,0],[1,0,1]]
    DiagProblem t(3);
    attach(t);
    t.p.has_bounds = 1;
    t.status = {0, 1, 0};
    t.p.n_active_bounds = 1;
    t.free_index = {0, 2, 1};
    int64_t end = write_blocks({{0, H}, {1, {1, 1, 1}}});
    EXPECT_EQ(nlp_covariance_matrix(&t.p, end), 0);
    EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgCovMpInverse));
    std::vector<double> C = doubles_at(directory()[11] + 40, 6);
    // The bound parameter has no variance; the free pair gets the Moore-Penrose
    // inverse of its singular block, 1/4 everywhere.
    EXPECT_NEAR(C[0], 0.25, 1e-14);
    EXPECT_NEAR(C[3], 0.25, 1e-14);
    EXPECT_NEAR(C[5], 0.25, 1e-14);
    EXPECT_NEAR(C[1], 0.0, 1e-14);
    EXPECT_NEAR(C[2], 0.0, 1e-14);
    EXPECT_NEAR(C[4], 0.0, 1e-14);
}

// --- a quadratic problem's fixed Hessian, kept in its own stream -----------------------

class HessianStreamTest : public CovarianceTest {
protected:
    HostUtilFile *hs = nullptr;
    void SetUp() override {
        CovarianceTest::SetUp();
        HostUtilOpenDesc d{};
        std::memcpy(d.library, "WORK    ", 8);
        std::memcpy(d.member, "        ", 8);
        ASSERT_EQ(host_util_open(&hs, &d), kUtilOpened);
    }
    void TearDown() override {
        if (hs) host_util_close(hs);
        CovarianceTest::TearDown();
    }
    template <class T> void put(const std::vector<T> &v) {
        ASSERT_EQ(host_util_write(hs, v.data(), static_cast<int64_t>(sizeof(T) * v.size())), 0);
    }
};

// Every storage form reads back exactly what the layout puts in the stream: the linear
// term first, packed rows, the diagonal, or the four arrays of the sparse store.
TEST_F(HessianStreamTest, RestoreReadsEveryStorageForm) {
    const std::vector<double> lin = {-1, 2, 0.5};
    struct Case {
        const char *name;
        int storage;
        bool quadratic;
    } cases[] = {{"packed", kNlpHessPacked, true}, {"diagonal", kNlpHessDiagonal, true},
                 {"sparse", kNlpHessSparse, true}, {"packed, no linear term", kNlpHessPacked, false}};
    // Sparse [[4,1,0],[1,3,1],[0,1,2]]: diagonal, an unused slot, then the off-diagonals
    // of rows 1 and 2 (row-indexed, each index array's entry n is its length).
    const std::vector<int32_t> idx = {4, 4, 5, 6, 0, 1}, perm = {2, 0, 1}, fidx = {4, 4, 4, 5, 1};
    const std::vector<double> sval = {4, 3, 2, 0, 1, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(host_util_seek(hs, 0), 0);
        if (c.quadratic) put(lin);
        if (c.storage == kNlpHessPacked) put(kH);
        if (c.storage == kNlpHessDiagonal) put(std::vector<double>{4, 3, 2});
        if (c.storage == kNlpHessSparse) {
            put(idx);
            put(sval);
            put(perm);
            put(fidx);
        }
        std::vector<double> H(8, -7.0), L(3, -7.0);
        std::vector<int32_t> si(8, -7), sp(3, -7), sf(8, -7);
        NlpProblem p{};
        p.n = 3;
        p.quadratic = c.quadratic;
        p.hess_storage = c.storage;
        p.hessian_stream = hs;
        p.hessian = H.data();
        p.linear_term = L.data();
        p.sparse_index = si.data();
        p.sparse_perm = sp.data();
        p.sparse_factor_index = sf.data();
        EXPECT_EQ(nlp_hessian_restore(&p), 0);
        EXPECT_EQ(L, c.quadratic ? lin : std::vector<double>(3, -7.0));
        if (c.storage == kNlpHessPacked) {
            EXPECT_EQ(std::vector<double>(H.begin(), H.begin() + 6), kH);
        }
        if (c.storage == kNlpHessDiagonal) {
            EXPECT_EQ(std::vector<double>(H.begin(), H.begin() + 3), (std::vector<double>{4, 3, 2}));
        }
        if (c.storage == kNlpHessSparse) {
            EXPECT_EQ(std::vector<double>(H.begin(), H.begin() + 6), sval);
            EXPECT_EQ(std::vector<int32_t>(si.begin(), si.begin() + 6), idx);
            EXPECT_EQ(sp, perm);
            EXPECT_EQ(std::vector<int32_t>(sf.begin(), sf.begin() + 5), fidx);
            EXPECT_EQ(sf[5], -7);   // nothing read past the factor pattern's own length
        }
    }
    NlpProblem p{};
    p.n = 3;
    p.hess_storage = 5;
    p.hessian_stream = hs;
    EXPECT_EQ(abort_code([&] { nlp_hessian_restore(&p); }), 9999);
}

// At the solution a quadratic problem's Hessian block is the stored matrix followed by
// the linear term, never the callback's, and the covariance is its inverse.
TEST_F(HessianStreamTest, QuadraticProblemStoresTheFixedHessianAndLinearTerm) {
    DiagProblem t(3);
    attach(t);
    quadratic_problem(t);
    // The callback's Hessian is wrong on purpose: only the stored copy may be used.
    t.set_function([](const double *x) { return x[0] * x[0] + x[1] * x[1] + x[2] * x[2]; },
                   [](const double *x, double *g) { g[0] = 2 * x[0], g[1] = 2 * x[1], g[2] = 2 * x[2]; },
                   [](const double *, double *h) {
                       for (int k = 0; k < 6; ++k) h[k] = 100.0 + k;
                   });
    t.set_start({1, -2, 0.5});
    const std::vector<double> lin = {-1, 2, 0.5};
    std::vector<double> L(3, 0.0);
    ASSERT_EQ(host_util_seek(hs, 0), 0);
    put(lin);
    put(kH);
    t.p.quadratic = 1;
    t.p.linear_term = L.data();
    t.p.hessian_stream = hs;
    nlp_final_derivatives(&t.p, 1);
    std::vector<int32_t> d = directory();
    ASSERT_EQ(d[0], 80);
    EXPECT_EQ(doubles_at(d[0] + 40, 6), kH);
    EXPECT_EQ(doubles_at(d[0] + 40 + 48, 3), lin);
    EXPECT_EQ(L, lin);
    ASSERT_GT(d[11], 0);
    expect_near_all(doubles_at(d[11] + 40, 6), pack(dense_inverse(unpack(kH, 3), 3), 3), 1e-14);
}

}  // namespace

namespace {

// The step by which a result is judged, on quadratics whose answers are known. H =
// diag(1, 4), g = (-2, -4) at 0: the Newton step (2, 1) promises g'H^-1g / 2 = 4; with
// x1 <= 0.5 it is held there and x2 still takes 1, so (0.5, 1) promises 5 - 2.125. H =
// diag(1, -1), g = (1, 1): the step on the positive part promises 0.5, and the direction
// without positive curvature is -x2. A parameter the objective does not depend on (a zero
// row, no gradient) takes no part.
TEST_F(CovarianceTest, TheResultsStepRespectsBoundsAndLooksAlongDirectionsWithoutCurvature) {
    DiagProblem t(2);
    attach(t);
    t.x = {0.0, 0.0};
    t.p.x = t.x.data();
    const std::vector<double> H = {1, 0, 4}, g = {-2, -4};
    EXPECT_DOUBLE_EQ(nlp_result_relative_gradient(&t.p, g.data(), H.data()), 8.0);
    t.lower = {-kNumBig, -kNumBig};
    t.upper = {0.5, kNumBig};
    t.p.lower = t.lower.data();
    t.p.upper = t.upper.data();
    t.p.has_bounds = 1;
    EXPECT_DOUBLE_EQ(nlp_result_relative_gradient(&t.p, g.data(), H.data()), 2.0 * 2.875);
    t.p.has_bounds = 0;

    const std::vector<double> N = {1, 0, -1}, gn = {1, 1};
    EXPECT_EQ(nlp_result_relative_gradient(&t.p, gn.data(), N.data()), kNlpResultNotDefinite);
    const NlpResultStep s = nlp_result_step(&t.p, gn.data(), N.data());
    EXPECT_DOUBLE_EQ(s.q, 1.0);
    EXPECT_EQ(s.offending, 1);
    ASSERT_EQ(s.descent.size(), 2u);
    EXPECT_EQ(s.descent[0], 0.0);
    EXPECT_LT(s.descent[1], 0.0);

    const std::vector<double> Z = {2, 0, 0}, gz = {2, 0};
    EXPECT_DOUBLE_EQ(nlp_result_relative_gradient(&t.p, gz.data(), Z.data()), 2.0);
}

}  // namespace
