// The optimizer's result tables on the output capture: ParameterEstimates after a run
// with standard errors, t values and p-values, the start table with its bound columns
// and marks, the objective note, the companion note and tables, and the Hessian and
// covariance tables printed from the work stream with their summaries.
#include <cmath>
#include <cstring>

#include "host/output/host_output.h"
#include "numeric/numeric.h"
#include "tests/nlp_diagnostics/diag_fixture.h"

namespace {

class ResultTablesTest : public DiagTest {
protected:
    static double number(const HoCell &c) {
        double v;
        std::memcpy(&v, &c.bits, 8);
        return v;
    }
    static int column(const HoTable &t, const std::string &name) {
        for (size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i].name == name) return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> notes() const {
        std::vector<std::string> out;
        for (const HoEvent &e : ho_capture().events)
            if (e.is_note) out.push_back(e.text);
        return out;
    }
};

// 0.5 (x-c)'H(x-c) with H = diag(4, 1) at its minimum c = (2, 0); N = 12 observations.
void fitted(DiagProblem &t) {
    t.set_function([](const double *x) { return 0.5 * (4 * (x[0] - 2) * (x[0] - 2) + x[1] * x[1]); },
                   [](const double *x, double *g) { g[0] = 4 * (x[0] - 2); g[1] = x[1]; },
                   [](const double *, double *h) { h[0] = 4; h[1] = 0; h[2] = 1; });
    t.set_start({2, 0});
    t.p.gradient[0] = t.p.gradient[1] = 0.0;
}

TEST_F(ResultTablesTest, EstimatesWithStandardErrorsTValuesAndPValues) {
    DiagProblem t(2, 12.0);
    attach(t);
    fitted(t);
    t.p.output = manager;
    t.p.print_level = 3;
    t.add_names({"alpha", "beta"});
    t.p.max_name_len = 5;
    t.p.f = 0.0;
    nlp_final_derivatives(&t.p, 1);
    nlp_parameter_estimates_tables(&t.p, 2, 0);
    auto pe = tables("ParameterEstimates");
    ASSERT_EQ(pe.size(), 1u);
    const HoTable &tab = *pe[0];
    EXPECT_EQ(column_names(tab), (std::vector<std::string>{"Number", "Parameter", "Estimate", "AppStdErr", "tValue",
                                                            "Probt", "GradObj"}));
    EXPECT_EQ(tab.template_path, "Lume.NLP.ParameterEstimates");
    ASSERT_EQ(tab.rows.size(), 2u);
    // C = (N/N) H^-1: standard errors 1/2 and 1; t = x / se; df = N = 12.
    EXPECT_EQ(tab.rows[0][1].text, "alpha");
    EXPECT_DOUBLE_EQ(number(tab.rows[0][3]), 0.5);
    EXPECT_DOUBLE_EQ(number(tab.rows[0][4]), 4.0);
    // Two-sided p of t = 4 with 12 degrees of freedom (the t density integrated).
    EXPECT_NEAR(number(tab.rows[0][5]), 0.00176169624439463, 1e-13);
    // Estimate exactly 0: t is 0 and its p-value 1.
    EXPECT_EQ(number(tab.rows[1][4]), 0.0);
    EXPECT_NEAR(number(tab.rows[1][5]), 1.0, 1e-14);
    ASSERT_FALSE(notes().empty());
    EXPECT_NE(notes()[0].find("Value of Objective Function"), std::string::npos);
}

TEST_F(ResultTablesTest, StartTableShowsBoundsAndMarks) {
    DiagProblem t(3);
    attach(t);
    t.p.output = manager;
    t.p.print_level = 4;
    t.p.has_bounds = 1;
    t.lower = {0.0, -kNumBig, 1.0};
    t.upper = {10.0, 5.0, 2.0};
    t.set_start({1e-9, 3.0, 0.5});             // near its lower bound; inside; below its bound
    t.p.f = 1.0;
    nlp_parameter_estimates_tables(&t.p, -3, 0);
    auto pe = tables("ParameterEstimates");
    ASSERT_EQ(pe.size(), 1u);
    const HoTable &tab = *pe[0];
    EXPECT_EQ(column_names(tab), (std::vector<std::string>{"Number", "Parameter", "Estimate", "GradObj", "LowerBC",
                                                            "UpperBC", "ActiveBC"}));
    EXPECT_EQ(tab.rows[0][1].text, "X1      ");
    EXPECT_EQ(tab.rows[0][6].text, " Lower BC   ");
    EXPECT_EQ(tab.rows[1][6].text, "            ");
    EXPECT_EQ(tab.rows[2][6].text, "Violat. BC  ");
    EXPECT_TRUE(is_missing(number(tab.rows[1][4])));
    EXPECT_EQ(number(tab.rows[1][5]), 5.0);
}

TEST_F(ResultTablesTest, CompanionNoteAndTables) {
    {
        // Bounds only with an active bound at level 4: the note, no Lagrange table.
        DiagProblem t(2);
        t.p.output = manager;
        t.p.print_level = 4;
        t.p.has_bounds = 1;
        t.status[1] = 1;
        t.p.n_active_bounds = 1;
        t.free_index = {0, 1};
        t.p.f = 2.0;
        nlp_parameter_estimates_tables(&t.p, 3, 0);
        EXPECT_TRUE(tables("Lagrange").empty());
        bool seen = false;
        for (const std::string &s : notes()) seen = seen || s.find("Lagrange multipliers of the active bounds") != std::string::npos;
        EXPECT_TRUE(seen);
    }
    reset_output();
    {
        // FDINT intervals and the residuals of a least-squares problem, maximised.
        DiagProblem t(2);
        t.p.output = manager;
        t.p.print_level = 2;
        t.p.maximize = 1;
        t.p.fdint = 1;
        std::vector<double> steps = {1e-6, 2e-6, 3e-4, 4e-4};
        t.p.fd_steps = steps.data();
        std::vector<double> res = {1.5, -2.0, 0.25};
        t.p.m = 3;
        t.p.residuals = res.data();
        t.p.f = -3.0;
        nlp_parameter_estimates_tables(&t.p, 1, 1);
        auto fd = tables("FiniteDiff");
        ASSERT_EQ(fd.size(), 1u);
        EXPECT_EQ(column_names(*fd[0]), (std::vector<std::string>{"Number", "Parameter", "Estimate", "Forward", "Central"}));
        EXPECT_EQ(number(fd[0]->rows[1][4]), 4e-4);
        auto r = tables("OptStartRes");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]->rows[2][1].text, "F3      ");
        EXPECT_EQ(number(r[0]->rows[1][2]), 2.0);           // shown in the user's sign
    }
    reset_output();
    {
        DiagProblem t(2);
        t.p.output = manager;
        t.p.print_level = 0;
        nlp_parameter_estimates_tables(&t.p, 3, 1);
        EXPECT_TRUE(ho_capture().tables.empty());
    }
}

TEST_F(ResultTablesTest, HessianAndCovarianceTablesWithSummaries) {
    DiagProblem t(2, 12.0);
    attach(t);
    fitted(t);
    t.p.output = manager;
    t.p.print_level = 3;
    t.job.phessian = 1;
    t.job.pcov = 1;
    t.p.f = 0.0;
    nlp_final_derivatives(&t.p, 1);
    std::vector<int32_t> d = directory();
    nlp_matrix_tables(&t.p, 1);
    auto h = tables("HessianMat");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]->template_path, "Lume.NLP.HessianMat");
    EXPECT_EQ(number(h[0]->rows[0][0]), 4.0);
    auto c = tables("CovMat");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(number(c[0]->rows[0][0]), 0.25);
    auto r = tables("CorrParm");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(number(r[0]->rows[1][1]), 1.0);
    EXPECT_EQ(number(r[0]->rows[1][0]), 0.0);
    // The Hessian block carries its computed summary; notes name the determinant.
    MatrixSummary s = summary_at(d[0]);
    EXPECT_EQ(s.positive, 2);
    bool det = false;
    for (const std::string &n : notes()) det = det || n.find("Determinant = 4") != std::string::npos;
    EXPECT_TRUE(det);
}

TEST_F(ResultTablesTest, MaximisedHessianIsShownInTheUsersSign) {
    DiagProblem t(1, 5.0);
    attach(t);
    t.p.maximize = 1;
    t.set_function([](const double *x) { return -(x[0] - 1) * (x[0] - 1); },
                   [](const double *x, double *g) { g[0] = -2 * (x[0] - 1); },
                   [](const double *, double *h) { h[0] = -2; });
    t.set_start({1});
    t.p.output = manager;
    t.p.print_level = 3;
    t.job.phessian = 1;
    nlp_final_derivatives(&t.p, 1);
    nlp_matrix_tables(&t.p, 1);
    auto h = tables("HessianMat");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(number(h[0]->rows[0][0]), -2.0);
    // The stored block keeps the minimised function's matrix; its covariance is 1/2.
    EXPECT_EQ(doubles_at(directory()[0] + 40, 1)[0], 2.0);
    EXPECT_EQ(t.std_errors[0], std::sqrt(0.5));
}

}  // namespace

namespace {

class RunTablesTest : public DiagTest {};

// A whole run of NRRIDG with the job's routines installed: the start and result
// tables, the covariance behind the standard errors, and the matrices printed.
TEST_F(RunTablesTest, NrridgRunWritesItsResultTables) {
    set_clock(0.0);
    DiagProblem t(3, 3.0);
    t.fn = &nlp_test_function("quadratic");
    t.set_start(t.fn->start);
    attach(t);
    t.p.output = manager;
    t.p.print_level = 4;
    t.job.pinit = 1;
    t.job.phessian = 1;
    t.job.final_derivs_fn = &nlp_final_derivatives;
    t.job.matrix_tables_fn = &nlp_matrix_tables;
    ASSERT_EQ(nlp_run(&t.p, 1, 0, 0, 0), 0);
    int code = nlp_run(&t.p, 2, 0, 0, 0);
    EXPECT_GT(code, 0);
    auto pe = tables("ParameterEstimates");
    ASSERT_EQ(pe.size(), 2u);
    EXPECT_EQ(pe[0]->label.empty(), false);
    const HoTable &result = *pe[1];
    ASSERT_EQ(result.columns.size(), 7u);
    // Standard errors of H^-1 for H = [[4,1,0],[1,3,1],[0,1,2]] (N/N = 1).
    std::vector<double> inv = dense_inverse(unpack({4, 1, 3, 0, 1, 2}, 3), 3);
    for (int i = 0; i < 3; ++i) {
        double se;
        std::memcpy(&se, &result.rows[static_cast<size_t>(i)][3].bits, 8);
        EXPECT_NEAR(se, std::sqrt(inv[static_cast<size_t>(4 * i)]), 1e-10);
    }
    EXPECT_EQ(tables("HessianMat").size(), 2u);   // at the start and at the solution
}

}  // namespace

namespace {

class EmptyStreamTest : public DiagTest {};

TEST_F(EmptyStreamTest, ResultTableBeforeAnyDerivativeCallHasNoTTests) {
    DiagProblem t(1);
    attach(t);
    t.p.output = manager;
    t.p.print_level = 2;
    t.std_errors[0] = 0.5;
    t.p.f = 1.0;
    t.set_start({2.0});
    EXPECT_EQ(abort_code([&] { nlp_parameter_estimates_tables(&t.p, 1, 0); }), -1);
    auto pe = tables("ParameterEstimates");
    ASSERT_EQ(pe.size(), 1u);
    double tv;
    std::memcpy(&tv, &pe[0]->rows[0][4].bits, 8);
    EXPECT_TRUE(is_missing(tv));
}

}  // namespace
