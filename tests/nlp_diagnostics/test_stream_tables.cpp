// What the derivatives at the start leave in the work stream, the output callback's
// events of the matrix tables, and the summary and correlation details of the kinds.
#include <cmath>
#include <cstring>

#include "host/output/host_output.h"
#include "module/module.h"
#include "tests/nlp_diagnostics/diag_fixture.h"

namespace {

class StreamTablesTest : public DiagTest {};

void bowl3(DiagProblem &t) {
    t.set_function([](const double *x) { return x[0] * x[0] + 2 * x[1] * x[1] + 3 * x[2] * x[2]; }, nullptr,
                   [](const double *, double *h) {
                       const double v[6] = {2, 0, 4, 0, 0, 6};
                       std::memcpy(h, v, sizeof v);
                   });
}

TEST_F(StreamTablesTest, StartCallStoresWhatIsPrintedAndKeepsFAndPhase) {
    DiagProblem t(3);
    attach(t);
    bowl3(t);
    t.set_start({1, 1, 1});
    t.p.f = 42.0;
    t.p.phase = 4.0;
    nlp_final_derivatives(&t.p, 0);
    EXPECT_EQ(directory(), std::vector<int32_t>(20, -1));      // nothing printed: nothing stored
    t.job.phessian = 1;
    nlp_final_derivatives(&t.p, 0);
    std::vector<int32_t> d = directory();
    EXPECT_EQ(d[0], 80);
    EXPECT_EQ(d[11], -1);                                      // no covariance at the start
    EXPECT_EQ(t.p.f, 42.0);
    EXPECT_EQ(t.p.phase, 4.0);
    t.p.technique = kNlpNone;
    nlp_final_derivatives(&t.p, 0);
    EXPECT_EQ(directory(), std::vector<int32_t>(20, -1));
    t.job.deriv_kind = 0;
    t.job.cov_needed = 0;
    nlp_final_derivatives(&t.p, 1);
    EXPECT_EQ(directory(), std::vector<int32_t>(20, -1));
}

std::vector<int> g_events;
int record_event(NlpProblem *, int event, const double *) {
    g_events.push_back(event);
    return 0;
}

TEST_F(StreamTablesTest, OutputCallbackEvents) {
    DiagProblem t(3);
    attach(t);
    bowl3(t);
    t.set_start({1, 1, 1});
    t.job.output_fn = reinterpret_cast<void *>(&record_event);
    g_events.clear();
    nlp_matrix_tables(&t.p, -1);
    EXPECT_EQ(g_events, (std::vector<int>{10}));
    g_events.clear();
    nlp_final_derivatives(&t.p, 1);
    nlp_matrix_tables(&t.p, 1);
    EXPECT_EQ(g_events, (std::vector<int>{0, 6}));               // the covariance handed over
}

TEST_F(StreamTablesTest, SummaryOfOneValueAndZeroVarianceCorrelation) {
    DiagProblem t(1);
    MatrixSummary s{0, 0, 0, -1, 0};
    double v = 0.00042;
    nlp_matrix_summary(&t.p, 1, 1, 0, &v, &s);
    // The mantissa is scaled by four multiplications by 10, which round 0.00042 to
    // 4.200000000000001 (one unit above 4.2), not by a division.
    EXPECT_EQ(s.mantissa, 0.00042 * 10 * 10 * 10 * 10);
    EXPECT_EQ(s.exponent, -4);
    EXPECT_EQ(s.positive, 1);
    s = MatrixSummary{0, 0, 0, -1, 0};
    v = 0.0;
    nlp_matrix_summary(&t.p, 1, 1, 0, &v, &s);
    EXPECT_EQ(s.mantissa, 0.0);
    EXPECT_EQ(s.exponent, 1.0);
    EXPECT_EQ(s.zero, 1.0);

    DiagProblem c(2);
    c.p.output = manager;
    c.p.print_level = 2;
    std::vector<double> C = {4.0, 1.0, 0.0};                   // second variance 0
    MatrixSummary cs{0, 0, 0, -1, 0};
    nlp_matrix_kind_table(&c.p, 5, 1, C.data(), &cs, 0);
    auto r = tables("CorrParm");
    ASSERT_EQ(r.size(), 1u);
    double off, diag;
    std::memcpy(&off, &r[0]->rows[1][0].bits, 8);
    std::memcpy(&diag, &r[0]->rows[1][1].bits, 8);
    EXPECT_EQ(off, 0.0);
    EXPECT_EQ(diag, 1.0);
}

// A covariance whose summary is still to be computed keeps its values for the correlation
// matrix: the summary factors a copy.
TEST_F(StreamTablesTest, CorrelationOfACovarianceSummarisedOnTheWay) {
    DiagProblem c(2);
    c.p.output = manager;
    c.p.print_level = 2;
    std::vector<double> C = {4.0, 2.0, 9.0};
    MatrixSummary cs{0, 0, 0, -1, 0};
    nlp_matrix_kind_table(&c.p, 5, 1, C.data(), &cs, 0);
    EXPECT_EQ(cs.positive, 2);
    auto r = tables("CorrParm");
    ASSERT_EQ(r.size(), 1u);
    double off;
    std::memcpy(&off, &r[0]->rows[1][0].bits, 8);
    EXPECT_DOUBLE_EQ(off, 2.0 / 6.0);
}

// Matrices without names are named X1, X2, ..., every row and column of them, beyond the
// first thousand too; named ones by the names.
TEST_F(StreamTablesTest, MatricesNameTheirRowsAndColumns) {
    std::vector<double> packed(78, 1.0);
    nlp_print_matrix(manager, "HessianMat", 0, 12, packed.data(), nullptr, kNlpMsgTitleProjHessian, kNlpMsgTableHessian);
    std::vector<double> row(1001, 2.0);
    nlp_print_matrix(manager, "LinearTerm", 1, 1001, row.data(), nullptr, 0, kNlpMsgTableHessian);
    NlpName names[2] = {{2, "b1"}, {3, "s2e"}};
    nlp_print_matrix(manager, "CovMat", 0, 2, packed.data(), names, 0, kNlpMsgTableCovariance);
    auto h = tables("HessianMat"), l = tables("LinearTerm"), c = tables("CovMat");
    ASSERT_EQ(h.size(), 1u);
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(h[0]->columns.size(), 12u);
    ASSERT_EQ(h[0]->row_labels.size(), 12u);
    for (int k = 1; k <= 12; ++k) {
        EXPECT_EQ(h[0]->columns[size_t(k - 1)].name, "X" + std::to_string(k));
        EXPECT_EQ(h[0]->row_labels[size_t(k - 1)], "X" + std::to_string(k));
    }
    ASSERT_EQ(l[0]->columns.size(), 1001u);
    EXPECT_EQ(l[0]->columns[999].name, "X1000");
    EXPECT_EQ(l[0]->columns[1000].name, "X1001");
    EXPECT_TRUE(l[0]->row_labels.empty());
    EXPECT_EQ(c[0]->columns[1].name, "s2e");
    EXPECT_EQ(c[0]->row_labels, (std::vector<std::string>{"b1", "s2e"}));
}

// A caller's own Hessian and covariance in the stream, where the tables read them: the
// Hessian's reduced form with an active bound, the covariance and its standard errors.
TEST_F(StreamTablesTest, ACallersMatricesAreKeptAsTheLibrarysAre) {
    DiagProblem t(2);
    attach(t);
    const std::vector<double> H = {2, 1, 4}, C = {0.5, 0, 0};
    const std::vector<double> se = {std::sqrt(0.5), num_missing};
    nlp_keep_result_matrices(&t.p, H.data(), C.data(), se.data());
    std::vector<int32_t> d = directory();
    EXPECT_EQ(d[0], 80);
    EXPECT_EQ(d[1], -1);
    EXPECT_GT(d[11], d[0]);
    EXPECT_EQ(d[12], d[11] + 40 + 24);
    EXPECT_EQ(doubles_at(d[0] + 40, 3), H);
    EXPECT_EQ(doubles_at(d[11] + 40, 3), C);
    EXPECT_EQ(doubles_at(d[12], 1)[0], se[0]);
    t.p.has_bounds = 1;
    t.status = {0, 1};
    t.p.n_active_bounds = 1;
    t.free_index = {0, 1};
    nlp_keep_result_matrices(&t.p, H.data(), nullptr, nullptr);
    d = directory();
    EXPECT_GT(d[1], d[0]);
    EXPECT_EQ(doubles_at(d[1] + 40, 1)[0], 2.0);             // the free parameter's curvature
    EXPECT_EQ(d[11], -1);
    nlp_keep_result_matrices(&t.p, nullptr, nullptr, nullptr);
    EXPECT_EQ(directory(), std::vector<int32_t>(20, -1));
}

}  // namespace

namespace {

class HeldTablesTest : public DiagTest {};

TEST_F(HeldTablesTest, EveryParameterAtABoundNotesTheHessianAndShowsNoReducedMatrix) {
    DiagProblem t(2);
    attach(t);
    t.set_function([](const double *x) { return x[0] * x[0] + x[1] * x[1]; }, nullptr,
                   [](const double *, double *h) { h[0] = 2; h[1] = 0; h[2] = 2; });
    t.p.output = manager;
    t.p.print_level = 3;
    t.p.has_bounds = 1;
    t.status = {1, -1};
    t.p.n_active_bounds = 2;
    t.free_index = {0, 1};
    t.job.phessian = 1;
    nlp_final_derivatives(&t.p, 1);
    EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgCovAllActive));
    EXPECT_EQ(directory()[1], -1);
    nlp_matrix_tables(&t.p, 1);
    EXPECT_EQ(tables("HessianMat").size(), 1u);
    bool noted = false;
    for (const HoEvent &e : ho_capture().events)
        noted = noted || (e.is_note && e.text.find("Hessian is not printed") != std::string::npos);
    EXPECT_TRUE(noted);
}

}  // namespace
