// The row stream of a least-squares Jacobian: sparse records with their threshold and
// non-finite entries, dense records, products, the whole matrix, crossproduct scans
// and the guarded accumulation.
#include <cmath>
#include <limits>

#include "host/data/host_data.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"

namespace {

class RowStreamTest : public NlpStreamTest {};

TEST_F(RowStreamTest, SparseRecordsKeepEntriesAboveTheirThreshold) {
    NlpTestProblem t(3, kNlpNrridg);
    t.p.m = 4;
    t.p.row_stream = stream;
    // Column 0: an entry exactly at the threshold 1.11e-15 * 1 is not stored; a NaN is
    // zeroed in the caller's vector. Column 1: all zero (the terminator alone).
    std::vector<double> c0 = {1.0, 1.110223024625157e-15, std::numeric_limits<double>::quiet_NaN(), -2e-15};
    std::vector<double> c1 = {0, 0, 0, 0};
    std::vector<double> c2 = {0, 3, 0, 4};
    nlp_rows_write(&t.p, 0, 0, 1, c0.data());
    EXPECT_EQ(c0[2], 0.0);
    nlp_rows_write(&t.p, 0, 1, 1, c1.data());
    nlp_rows_write(&t.p, 0, 2, 1, c2.data());
    // kind, record 0 (two pairs and -1), record 1 (-1), record 2 (two pairs and -1).
    int32_t size_check[1];
    EXPECT_EQ(host_util_seek(stream, 4 + 2 * 12 + 4 + 4 + 2 * 12 + 4), 0);
    EXPECT_NE(host_util_read(stream, size_check, 4), 0);     // nothing beyond the last record
    std::vector<double> A(12);
    nlp_rows_read_all(&t.p, A.data());
    EXPECT_EQ(A, (std::vector<double>{1, 0, 0, 0, 0, 3, 0, 0, 0, -2e-15, 0, 4}));
    std::vector<double> x = {1, 10, 100}, y(4);
    nlp_rows_transpose_product(&t.p, x.data(), y.data());
    EXPECT_EQ(y, (std::vector<double>{1, 300, 0, -2e-15 + 400}));
    // Crossproduct row 2 of J'J from records 0..2 with v = column 2.
    std::vector<double> f(4, 1.0), out(3);
    EXPECT_EQ(nlp_rows_scan(&t.p, 2, f.data(), c2.data(), out.data()), 0);
    EXPECT_EQ(out, (std::vector<double>{-8e-15, 0, 25}));
}

TEST_F(RowStreamTest, DenseKindsAndRewriting) {
    NlpTestProblem t(2, kNlpNrridg);
    t.p.m = 3;
    t.p.row_stream = stream;
    std::vector<double> r0 = {1, 2}, r1 = {3, 4}, r2 = {5, 6};
    nlp_rows_write(&t.p, 2, 0, 1, r0.data());
    nlp_rows_write(&t.p, 2, 1, 1, r1.data());
    nlp_rows_write(&t.p, 2, 2, 1, r2.data());
    std::vector<double> A(6);
    nlp_rows_read_all(&t.p, A.data());
    EXPECT_EQ(A, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    std::vector<double> x = {1, -1}, y(3);
    nlp_rows_transpose_product(&t.p, x.data(), y.data());
    EXPECT_EQ(y, (std::vector<double>{-1, -1, -1}));
    std::vector<double> f(3, 1.0), out(1);
    EXPECT_EQ(abort_code([&] { nlp_rows_scan(&t.p, 0, f.data(), r0.data(), out.data()); }), 9999);
    // Record 0 again restarts the stream as kind 1 (by parameter).
    std::vector<double> c0 = {1, 0, 2}, c1 = {0, 1, 0};
    nlp_rows_write(&t.p, 1, 0, 1, c0.data());
    nlp_rows_write(&t.p, 1, 1, 1, c1.data());
    nlp_rows_read_all(&t.p, A.data());
    EXPECT_EQ(A, (std::vector<double>{1, 0, 0, 1, 2, 0}));
}

TEST_F(RowStreamTest, GuardedAccumulation) {
    NlpTestProblem t(1, kNlpNrridg);
    double big = 1.7976931348623156e306;
    double sum = 0.0;
    EXPECT_EQ(nlp_rows_accumulate_term(&t.p, &sum, 1.0, 2.0, 3.0, 0), 0);
    EXPECT_EQ(sum, 6.0);
    EXPECT_EQ(nlp_rows_accumulate_term(&t.p, &sum, 1.0, 1e200, 1e200, 0), -1);
    EXPECT_EQ(sum, 6.0);
    sum = big * 0.75;
    EXPECT_EQ(nlp_rows_accumulate_term(&t.p, &sum, 1.0, big * 0.5, 1.0, 0), -1);
    EXPECT_EQ(sum, kNumBig);
    // Crossproduct mode of a problem that is not least squares: a tiny residual adds nothing.
    t.p.f = 1.0;
    sum = 1.0;
    EXPECT_EQ(nlp_rows_accumulate_term(&t.p, &sum, 1e-20, 2.0, 3.0, 1), 0);
    EXPECT_EQ(sum, 1.0);
    EXPECT_EQ(nlp_rows_accumulate_term(&t.p, &sum, 2.0, 2.0, 3.0, 1), 0);
    EXPECT_EQ(sum, 4.0);
    t.p.least_squares = 1;
    EXPECT_EQ(nlp_rows_accumulate_term(&t.p, &sum, 2.0, 2.0, 3.0, 1), 0);
    EXPECT_EQ(sum, 28.0);
}

TEST_F(RowStreamTest, WriteFailureEndsTheRunWith1020) {
    NlpTestProblem t(1, kNlpNrridg);
    t.p.m = 1;
    t.p.row_stream = stream;
    std::vector<double> c = {1.0};
    host_data_inject_fault(kFaultUtilWrite, 1);
    EXPECT_EQ(abort_code([&] { nlp_rows_write(&t.p, 0, 0, 1, c.data()); }), 1020);
}

}  // namespace
