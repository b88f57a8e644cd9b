// Linear-dependency analysis through the host's sweep: the dependencies found, the
// generalized inverse left behind, and the notes and LinDep table on the captured output.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "host/core/host_core.h"
#include "module/module.h"
#include "nlp/diagnostics/lindep.h"
#include "numeric/numeric.h"
#include "tests/support/frame_fixture.h"

namespace {

// Exercises the pivot sweep and the dependency table built on it, with small matrices whose
// results can be worked out by hand. Each fixture test creates an output manager, passes a matrix
// with its work arrays to nlp_lindep_table, then checks three things: the flag string, the matrix
// overwritten in place, and the notes and tables in the global output capture. Symmetric matrices
// are packed lower triangles by row, so element (i, j) with j <= i is at i(i+1)/2 + j.
class LinDepTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        host_sweep_register_service();
    }
    // The create call hands the new object back through the third attribute, so the array must
    // outlive that call and slot 2 must stay the created-object key.
    void *manager() {
        OutputAttr create[] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "manager", 7),
                               mod_attr_object(kOutKeyCreated, nullptr), mod_attr_int(kOutKeyCreateOption, -1), mod_attr_int(kOutKeyCatalogue, 503)};
        EXPECT_EQ(mod_invoke_method(host_output_root(), nullptr, kOutCreate, 5, create), 0);
        EXPECT_EQ(mod_output_manager_setup(create[2].value.p), 0);
        return create[2].value.p;
    }
    std::vector<std::string> notes() const {
        std::vector<std::string> v;
        for (const HoEvent &e : ho_capture().events)
            if (e.is_note)
                v.push_back(e.text);
        return v;
    }
};

// Blanks go in first and the characters over them, so the text is padded and carries no
// terminator; len tells where it ends. s must fit in 32 characters.
NlpName name(const char *s) {
    NlpName n{};
    n.len = (int16_t)std::strlen(s);
    std::memset(n.text, ' ', 32);
    std::memcpy(n.text, s, n.len);
    return n;
}

// The cell keeps the raw bit pattern of the double, so it is copied bytewise; a numeric conversion
// of bits would give another value.
double cell_double(const HoCell &c) {
    double d;
    std::memcpy(&d, &c.bits, 8);
    return d;
}

TEST(HostSweep, AgreesWithTheLibrarySweep) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    const int n = 6;
    std::vector<double> A(n * (n + 1) / 2), B, w1(n), w2(n);
    for (double &v : A)
        v = u(rng);
    // Entries start in [-1, 1), so this lifts the diagonal to at least 3, far from the 1e-12 pivot
    // tolerance.
    for (int i = 0; i < n; i++)
        A[i * (i + 1) / 2 + i] += 4;
    B = A;
    char f1[n + 1] = "000000", f2[n + 1] = "000000";
    for (int k : {2, 0, 5, 2, 3}) {  // pivot 2 is swept, then undone
        hs_sweep_pivot(A.data(), k, n, f1, w1.data(), 1e-12);
        num_sweep(B.data(), k, n, f2, w2.data(), 1e-12);
        EXPECT_STREQ(f1, f2);
        for (size_t e = 0; e < A.size(); e++)
            EXPECT_NEAR(A[e], B[e], 1e-14) << k << " " << e;
    }
    char f3[2] = "0";
    double tiny[1] = {1e-310};
    // The value exceeds the negative tolerance, yet must be refused: its reciprocal, 1e310,
    // overflows a double. A refusal leaves both flag and element as they were.
    hs_sweep_pivot(tiny, 0, 1, f3, w1.data(), -kNumMinNormal);
    EXPECT_EQ(f3[0], '0');  // refused
    EXPECT_EQ(tiny[0], 1e-310);
}

TEST_F(LinDepTest, DiagonalForm) {
    void *out = manager();
    double v[3] = {4, 1e-20, 2}, s[3], t[3], w[3];
    char st[4] = "xxx";
    NlpName names[3] = {name("a"), name("b"), name("c")};
    double x[3] = {1, 2, 3};
    // With 2 as second argument the matrix is just its diagonal, one value per parameter. 4 and 2
    // become their reciprocals; 1e-20 falls under the tolerance, so its inverse entry is 0, its
    // flag '0', and the count returned is 1.
    EXPECT_EQ(nlp_lindep_table(1, 2, 3, 0, 1e-12, 0, names, x, v, w, s, t, st, out), 1);
    EXPECT_STREQ(st, "101");
    EXPECT_EQ(v[0], 0.25);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2], 0.5);
    auto n = notes();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0], "The matrix is singular: some parameters are linearly dependent on others.");
    EXPECT_EQ(n[1], "Parameter b is linearly dependent on other parameters.");
    EXPECT_EQ(nlp_lindep_table(1, 2, 0, 0, 0, 0, nullptr, x, v, w, s, t, st, out), 0);
}

TEST_F(LinDepTest, TwoByTwoWithoutNames) {
    void *out = manager();
    double A[3] = {1, 1, 1}, s[2], t[2], w[2], x[2] = {3, 5};
    char st[3] = "xx";
    // Sweeping the first pivot leaves 1 - 1*1 = 0 on the second diagonal, so X2 depends on X1. Its
    // row in the generalized inverse is then cleared.
    ASSERT_EQ(nlp_lindep_table(1, 0, 2, 0, 0, 0, nullptr, x, A, w, s, t, st, out), 1);
    EXPECT_STREQ(st, "10");
    EXPECT_EQ(A[1], 0.0);
    EXPECT_EQ(A[2], 0.0);
    const HoCapture &cap = ho_capture();
    ASSERT_EQ(cap.tables.size(), 1u);
    const HoTable &tb = cap.tables[0];
    EXPECT_EQ(tb.name, "LinDep");
    EXPECT_EQ(tb.template_path, "Lume.NLP.LinDep");
    ASSERT_EQ(tb.columns.size(), 7u);
    ASSERT_EQ(tb.rows.size(), 1u);
    // A row holds the dependent name, the equals sign and a constant, then four cells per
    // independent parameter: plus, coefficient, times, name. One such parameter gives 3 + 4 = 7
    // columns.
    const auto &r = tb.rows[0];
    EXPECT_EQ(r[0].text, "X2");
    EXPECT_EQ(r[1].text, " = ");
    EXPECT_EQ(cell_double(r[2]), 2.0);  // x2 - x1
    EXPECT_EQ(r[3].text, " + ");
    EXPECT_EQ(cell_double(r[4]), 1.0);
    EXPECT_EQ(r[5].text, " * ");
    EXPECT_EQ(r[6].text, "X1");
    auto n = notes();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[1], "The linear dependencies among the parameters follow.");
}

TEST_F(LinDepTest, ThreeParametersWithNamesInTheirOwnUnits) {
    void *out = manager();
    // Gram matrix of columns j1, j2 and j3 = j1 + j2, scaled by 1, 10 and 100.
    double A[6] = {1, 0, 100, 100, 1000, 20000};
    double s[3], t[3], w[3], x[3] = {1, 2, 4};
    char st[4] = "xxx";
    NlpName names[3] = {name("alpha"), name("beta"), name("gamma")};
    // Scaled to a unit diagonal, the last row is about 0.7071, 0.7071, 1, and two sweeps leave 1 -
    // 0.5 - 0.5 = 0. Undoing the scale gives 0.7071 * 141.42 / 1 = 100 and 0.7071 * 141.42 / 10 =
    // 10.
    ASSERT_EQ(nlp_lindep_table(1, 0, 3, 0, 1e-10, 0, names, x, A, w, s, t, st, out), 1);
    EXPECT_STREQ(st, "110");
    const HoTable &tb = ho_capture().tables.at(0);
    ASSERT_EQ(tb.rows.size(), 1u);
    const auto &r = tb.rows[0];
    // J3 = 100 J1 + 10 J2: the coefficients come back in the parameters' own units
    // although the sweep ran on the scaled matrix.
    EXPECT_EQ(r[0].text, "gamma");
    EXPECT_NEAR(cell_double(r[4]), 100.0, 1e-11);
    EXPECT_NEAR(cell_double(r[8]), 10.0, 1e-12);
    EXPECT_NEAR(cell_double(r[2]), 4 - 100 * 1 - 10 * 2, 1e-11);
    EXPECT_EQ(r[6].text, "alpha");
    EXPECT_EQ(r[10].text, "beta");
}

TEST_F(LinDepTest, DegenerateAndIndependentMatrices) {
    void *out = manager();
    double Z[3] = {0, 0, 0}, s[2], t[2], w[2], x[2] = {0, 0};
    char st[3] = "xx";
    // A zero matrix returns 0 just as a full-rank one does; only the flags and the log message
    // tell them apart.
    EXPECT_EQ(nlp_lindep_table(1, 0, 2, 0, 0, 0, nullptr, x, Z, w, s, t, st, out), 0);
    EXPECT_STREQ(st, "00");
    EXPECT_NE(log_text().find("degenerate"), std::string::npos);
    // Clears the capture so that the final check on events sees the second call alone.
    ho_reset();
    double A[3] = {2, 1, 2};
    EXPECT_EQ(nlp_lindep_table(0, 0, 2, 0, 0, 0, nullptr, x, A, w, s, t, st, out), 0);
    EXPECT_STREQ(st, "11");
    // Swept scaled matrix: the inverse of {1; 0.5, 1}.
    EXPECT_NEAR(A[0], 4.0 / 3, 1e-15);
    EXPECT_NEAR(A[2], 4.0 / 3, 1e-15);
    EXPECT_TRUE(ho_capture().events.empty());
}

TEST_F(LinDepTest, ARefusedPivotEndsTheSweepLoop) {
    void *out = manager();
    // The second diagonal lies above its zero tolerance but is too small to sweep.
    double A[3] = {1, 0, 1e-310}, s[2], t[2], w[2], x[2] = {1, 1};
    char st[3] = "xx";
    // A pivot that passes the tolerance but is refused by the sweep makes no progress, so the call
    // must stop trying it and count the parameter as dependent.
    EXPECT_EQ(nlp_lindep_table(1, 0, 2, 0, 0, 0, nullptr, x, A, w, s, t, st, out), 1);
    EXPECT_STREQ(st, "10");
}

}  // namespace
