// The constraint tables on the output capture, from small problems whose rows,
// residuals, marks and dependencies are worked out by hand: LinCon, LinConSol,
// NonLinCons and the dependency tables with their one-row matrices.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"

namespace {

class ConstraintTablesTest : public NlpHostTest {
protected:
    static double number(const HoCell &c) {
        double v;
        std::memcpy(&v, &c.bits, 8);
        return v;
    }
    static uint64_t bits(const HoCell &c) { return c.bits; }
    static int column(const HoTable &t, const std::string &name) {
        for (size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i].name == name) return static_cast<int>(i);
        return -1;
    }
    static const HoCell &cell(const HoTable &t, size_t row, const std::string &name) {
        int k = column(t, name);
        EXPECT_GE(k, 0) << name;
        return t.rows[row][static_cast<size_t>(k < 0 ? 0 : k)];
    }
    std::vector<std::string> notes() const {
        std::vector<std::string> out;
        for (const HoEvent &e : ho_capture().events)
            if (e.is_note) out.push_back(e.text);
        return out;
    }
};

// Three parameters (a, bb, c) at x = (1, 0, 2) and four linear constraints:
//   0: a + bb = 1              (equality, residual 0: ACT)
//   1: -a - 2c >= -4.5         (mostly negative: shown as 4.5 >= a + 2 c; residual -0.5: VIO)
//   2: 0 >= 0 (all zero)       (inequality, residual 0: ACT)
//   3: c >= 1                  (residual 1: blank)
std::vector<std::vector<double>> kRows = {{1, 1, 0}, {-1, 0, -2}, {0, 0, 0}, {0, 0, 1}};
std::vector<double> kRhs = {1, -4.5, 0, 1};

int row_fn(NlpProblem *, int k, double *row) {
    for (int j = 0; j < 3; ++j) row[j] = kRows[static_cast<size_t>(k)][static_cast<size_t>(j)];
    return 0;
}

void linear_problem(NlpTestProblem &t) {
    t.set_start({1.0, 0.0, 2.0});
    t.p.has_linear = 1;
    t.p.n_lin = 4;
    t.p.n_lin_eq = 1;
    t.p.lin_rhs = kRhs.data();
    t.p.lincon_row_fn = &row_fn;
    t.p.print_level = 2;
}

TEST_F(ConstraintTablesTest, LinConShowsEachRowInItsMajoritySign) {
    NlpTestProblem t(3, kNlpQuanew);
    linear_problem(t);
    t.add_names({"a", "bb", "c"});
    t.p.output = manager;
    nlp_lincon_table(&t.p, -2);
    auto lc = tables("LinCon");
    ASSERT_EQ(lc.size(), 1u);
    const HoTable &T = *lc[0];
    EXPECT_EQ(T.template_path, "Lume.NLP.LinCon");
    EXPECT_EQ(column_names(T), (std::vector<std::string>{"Number", "Residual", "Colon", "Restriction", "Left",
                                                          "Relation", "C1_1    ", "C2_1    ", "C3_1    ", "C4_1    ",
                                                          "C1_2    ", "C2_2    ", "C3_2    ", "C4_2    "}));
    ASSERT_EQ(T.rows.size(), 4u);
    // Row 0: 1 == a + bb.
    EXPECT_EQ(number(cell(T, 0, "Residual")), 0.0);
    EXPECT_EQ(cell(T, 0, "Restriction").text, "ACT");
    EXPECT_EQ(number(cell(T, 0, "Left")), 1.0);
    EXPECT_EQ(cell(T, 0, "Relation").text, " == ");
    EXPECT_EQ(cell(T, 0, "C4_2    ").text, "bb");
    // Row 1: negated, 4.5 >= a + 2 c; residual 4.5 - 1 - 4 = -0.5: violated.
    EXPECT_EQ(number(cell(T, 1, "Residual")), -0.5);
    EXPECT_EQ(cell(T, 1, "Restriction").text, "VIO");
    EXPECT_EQ(number(cell(T, 1, "Left")), 4.5);
    EXPECT_EQ(cell(T, 1, "Relation").text, " >= ");
    EXPECT_EQ(cell(T, 1, "C1_1    ").text, " + ");
    EXPECT_EQ(number(cell(T, 1, "C2_2    ")), 2.0);
    EXPECT_EQ(cell(T, 1, "C3_2    ").text, "*");
    EXPECT_EQ(cell(T, 1, "C4_2    ").text, "c");
    // Row 2: no term at all: F = 0 is not negated, the cells are empty and the
    // coefficients the blank member of the missing family.
    EXPECT_EQ(cell(T, 2, "Relation").text, " <= ");
    EXPECT_EQ(cell(T, 2, "Restriction").text, "ACT");
    EXPECT_EQ(bits(cell(T, 2, "C2_1    ")), 0xFFFFD20000000000ull);
    EXPECT_EQ(cell(T, 2, "C4_1    ").text, "");
    // Row 3: strictly satisfied, blank mark; one term, the second group empty.
    EXPECT_EQ(cell(T, 3, "Restriction").text, "   ");
    EXPECT_EQ(bits(cell(T, 3, "C2_2    ")), 0xFFFFD20000000000ull);
}

TEST_F(ConstraintTablesTest, LinConSolShowsResidualFormulasWithMadeUpNames) {
    NlpTestProblem t(3, kNlpQuanew);
    linear_problem(t);
    t.p.output = manager;
    nlp_lincon_solution_table(&t.p);
    auto ls = tables("LinConSol");
    ASSERT_EQ(ls.size(), 1u);
    const HoTable &T = *ls[0];
    EXPECT_EQ(column_names(T)[1], "Restriction");
    EXPECT_EQ(column_names(T)[2], "Residual");
    // -0.5 = 4.5 - a - 2 c: Left = -b, coefficients unnegated.
    EXPECT_EQ(number(cell(T, 1, "Left")), 4.5);
    EXPECT_EQ(cell(T, 1, "Relation").text, " = ");
    EXPECT_EQ(cell(T, 1, "C1_2    ").text, " - ");
    EXPECT_EQ(number(cell(T, 1, "C2_2    ")), 2.0);
    EXPECT_EQ(cell(T, 1, "C4_1    ").text, "X1      ");
    EXPECT_EQ(cell(T, 1, "C4_2    ").text, "X3      ");
}

TEST_F(ConstraintTablesTest, RestrictionMarksAtTheToleranceEdges) {
    // An inequality with residual exactly E is active, an equality with |r| = E too.
    static std::vector<double> row = {1.0};
    static const double tol = 0.25, E = 0.5;   // (|b| + 1) tol with b = 1
    struct Case {
        double x;
        int equalities;
        const char *mark;
    } cases[] = {{1.0 + E, 0, "ACT"}, {1.0 - E, 0, "ACT"}, {1.0 - 2 * E, 0, "VIO"}, {1.0 + 2 * E, 0, "   "},
                 {1.0 + E, 1, "ACT"}, {1.0 - 2 * E, 1, "VIO"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        reset_output();
        NlpTestProblem t(1, kNlpQuanew);
        std::vector<double> rhs = {1.0};
        t.set_start({c.x});
        t.p.n_lin = 1;
        t.p.n_lin_eq = c.equalities;
        t.p.lin_rhs = rhs.data();
        t.p.lincon_row_fn = [](NlpProblem *, int, double *r) { r[0] = row[0]; return 0; };
        t.p.feas_tol = tol;
        t.p.output = manager;
        nlp_lincon_table(&t.p, -2);
        ASSERT_EQ(tables("LinCon").size(), 1u);
        EXPECT_EQ(cell(*tables("LinCon")[0], 0, "Restriction").text, c.mark);
    }
}

// Two parameters, two linear and three nonlinear constraints (the first nonlinear an
// equality) with a working set: nonlinear 0 active (multiplier 1.5), linear 1 and
// nonlinear 2 dependent; parameter 1 at its lower bound but still free.
struct Dependent {
    NlpTestProblem t{2, kNlpQuanew};
    std::vector<double> values{1e-9, 0.0004, -0.3};
    std::vector<double> multipliers{1.5, 0, 0, 0};
    std::vector<double> rhs{0, 0};
    std::string names = "circle  band    wall    ";
    Dependent() {
        t.size_working_set(5);
        t.set_start({0.5, 1.0});
        t.p.has_linear = t.p.has_nonlinear = 1;
        t.p.n_lin = 2;
        t.p.n_nlc = 3;
        t.p.n_nlc_eq = 1;
        t.p.nlc_values = values.data();
        t.p.lin_rhs = rhs.data();
        t.p.conset_mode = kNlpConsetDense;
        t.p.n_active = 1;
        t.p.n_dependent = 2;
        t.p.working_set[0] = 2;    // nonlinear 0
        t.p.working_set[1] = 1;    // linear 1
        t.p.working_set[2] = 4;    // nonlinear 2
        t.p.multipliers = multipliers.data();
        t.p.feas_tol = 1e-6;
        t.p.has_bounds = 1;
        t.status[1] = kNlpBoundLower;
        t.p.n_dependent_bounds = 1;
        t.p.print_level = 2;
    }
};

TEST_F(ConstraintTablesTest, NonlinearConstraintsAfterTheRunWithDependencies) {
    Dependent d;
    d.t.p.output = manager;
    d.t.p.maximize = 1;
    d.t.p.nlc_names = d.names.c_str();
    d.t.p.nlc_name_width = 8;
    nlp_nonlinear_constraints_table(&d.t.p, 2);
    auto nc = tables("NonLinCons");
    ASSERT_EQ(nc.size(), 1u);
    const HoTable &T = *nc[0];
    EXPECT_EQ(column_names(T), (std::vector<std::string>{"lbr", "Number", "rbr", "Parameter", "Residual", "Lagrange",
                                                          "Restriction", "LinDep"}));
    EXPECT_EQ(cell(T, 0, "Number").i, 3);
    EXPECT_EQ(cell(T, 0, "Parameter").text, "circle");
    EXPECT_EQ(cell(T, 0, "Restriction").text, "Active EC   ");
    EXPECT_EQ(number(cell(T, 0, "Lagrange")), -1.5);   // maximised: the user's sign
    EXPECT_TRUE(std::isnan(number(cell(T, 1, "Lagrange"))));
    // 0.0004 > 0: strictly satisfied, no mark.
    EXPECT_EQ(number(cell(T, 1, "Residual")), -0.0004);
    EXPECT_EQ(cell(T, 1, "Restriction").text, "            ");
    EXPECT_EQ(cell(T, 2, "Restriction").text, "Violat. IC  ");
    EXPECT_EQ(cell(T, 2, "LinDep").text, " LinDep ");
    EXPECT_EQ(cell(T, 0, "LinDep").text, "        ");
    // The dependency tables follow: the bound, the linear constraint by its number,
    // the nonlinear one by name.
    auto db = tables("DepBoundCons");
    ASSERT_EQ(db.size(), 1u);
    ASSERT_EQ(db[0]->rows.size(), 1u);
    EXPECT_EQ(cell(*db[0], 0, "Parameter").text, "X2      ");
    EXPECT_EQ(cell(*db[0], 0, "Number").i, 2);
    EXPECT_EQ(cell(*db[0], 0, "Kind").text, "Lower BC    ");
    auto ll = tables("LinDepLinCon");
    ASSERT_EQ(ll.size(), 1u);
    ASSERT_EQ(ll[0]->rows.size(), 1u);
    ASSERT_EQ(ll[0]->rows[0].size(), 1u);
    EXPECT_EQ(number(ll[0]->rows[0][0]), 2.0);
    auto dn = tables("DepNonlinCon");
    ASSERT_EQ(dn.size(), 1u);
    EXPECT_EQ(cell(*dn[0], 0, "Number").i, 5);
    EXPECT_EQ(cell(*dn[0], 0, "Parameter").text, "wall");
    EXPECT_TRUE(tables("LinDepGradNonLin").empty());
}

TEST_F(ConstraintTablesTest, UncertainMarksAfterTheRunAndTheirNote) {
    Dependent d;
    d.values = {0.0, -0.0005, -0.001};
    d.t.p.nlc_values = d.values.data();
    d.t.p.n_nlc_eq = 0;
    d.t.p.n_dependent = 0;
    d.t.p.n_dependent_bounds = 0;
    for (int code : {-2, 2}) {
        SCOPED_TRACE(code);
        reset_output();
        d.t.p.output = manager;
        nlp_nonlinear_constraints_table(&d.t.p, code);
        ASSERT_EQ(tables("NonLinCons").size(), 1u);
        const HoTable &T = *tables("NonLinCons")[0];
        EXPECT_EQ(cell(T, 0, "Restriction").text, "Active IC   ");
        // Residuals 0.0005 and 0.001: beyond the tolerance before the run, uncertain after.
        const char *after = "   *?*      ";
        EXPECT_EQ(cell(T, 1, "Restriction").text, code < 0 ? "Violat. IC  " : after);
        EXPECT_EQ(cell(T, 2, "Restriction").text, code < 0 ? "Violat. IC  " : after);
        auto n = notes();
        if (code < 0) {
            EXPECT_TRUE(n.empty());
        } else {
            ASSERT_EQ(n.size(), 1u);
            EXPECT_NE(n[0].find("2 nonlinear constraints"), std::string::npos) << n[0];
        }
    }
}

TEST_F(ConstraintTablesTest, UnnamedDependenciesGoToOneRowMatricesStagedBeyondN) {
    // Five dependent constraints on two parameters: three linear (working-set entries
    // 4, 0, 1 show as 5, 1, 2) and two nonlinear without names.
    Dependent d;
    d.t.p.n_lin = 5;
    d.t.p.n_nlc = 2;
    d.t.p.n_active = 0;
    d.t.p.n_dependent = 5;
    d.t.p.n_dependent_bounds = 0;
    d.t.size_working_set(7);
    const int ws[5] = {4, 5, 0, 6, 1};
    for (int k = 0; k < 5; ++k) d.t.p.working_set[k] = ws[k];
    d.t.p.output = manager;
    const std::vector<double> guard(d.t.vector_block.begin() + 5 * 2, d.t.vector_block.end());
    nlp_dependency_tables(&d.t.p);
    auto ll = tables("LinDepLinCon");
    ASSERT_EQ(ll.size(), 1u);
    std::vector<double> got;
    for (const HoCell &c : ll[0]->rows[0]) got.push_back(number(c));
    EXPECT_EQ(got, (std::vector<double>{5, 1, 2}));
    auto lg = tables("LinDepGradNonLin");
    ASSERT_EQ(lg.size(), 1u);
    got.clear();
    for (const HoCell &c : lg[0]->rows[0]) got.push_back(number(c));
    EXPECT_EQ(got, (std::vector<double>{6, 7}));
    EXPECT_TRUE(tables("DepNonlinCon").empty());
    // Nothing was written past the work vector.
    EXPECT_EQ(std::vector<double>(d.t.vector_block.begin() + 5 * 2, d.t.vector_block.end()), guard);
}

TEST_F(ConstraintTablesTest, StartTablesWithCodeMinusTenHaveNoDependencyTables) {
    Dependent d;
    d.t.p.output = manager;
    d.t.p.lincon_row_fn = [](NlpProblem *, int k, double *row) {
        row[0] = k == 0 ? 1.0 : 0.0;
        row[1] = 1.0;
        return 0;
    };
    d.t.p.print_level = 3;
    nlp_parameter_estimates_tables(&d.t.p, -10, 0);
    EXPECT_EQ(tables("LinCon").size(), 1u);
    EXPECT_EQ(tables("NonLinCons").size(), 1u);
    EXPECT_TRUE(tables("DepBoundCons").empty());
    EXPECT_TRUE(tables("LinDepLinCon").empty());
    // After the run the same problem lists its dependencies once, after NonLinCons.
    reset_output();
    d.t.p.output = manager;
    nlp_parameter_estimates_tables(&d.t.p, 2, 0);
    EXPECT_EQ(tables("LinConSol").size(), 1u);
    EXPECT_EQ(tables("NonLinCons").size(), 1u);
    EXPECT_EQ(tables("DepBoundCons").size(), 1u);
    EXPECT_EQ(tables("LinDepLinCon").size(), 1u);
}

}  // namespace
