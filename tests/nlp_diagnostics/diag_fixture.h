// Test kit of the diagnostics room: the optimizer kit's fixture with a work stream, a
// problem builder with covariance options, readers of the stream, direct dense formulas
// to compare against, and a catcher for runs that end through host_abort.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "module/module.h"
#include "nlp/diagnostics/nlp_diagnostics.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"

// A problem with its job prepared for the covariance: H requested, VARDEF N, the
// default singularity tolerances, G4 60, N observations.
struct DiagProblem : NlpTestProblem {
    std::vector<double> std_errors, nobs;
    DiagProblem(int n, double observations = 10.0);
    // Objective, gradient and packed Hessian given by a function of x.
    void set_function(std::function<double(const double *)> f, std::function<void(const double *, double *)> g,
                      std::function<void(const double *, double *)> h);
};

class DiagTest : public NlpStreamTest {
protected:
    void attach(DiagProblem &t) { t.job.util_stream = stream; }
    // Reads what is stored in the work stream.
    std::vector<int32_t> directory();
    MatrixSummary summary_at(int32_t offset);
    std::vector<double> doubles_at(int64_t offset, int count);
    // Writes blocks (empty summaries) for the given slots and the directory; returns the end.
    int64_t write_blocks(const std::vector<std::pair<int, std::vector<double>>> &blocks);
};

// Dense helpers on row-major n x n matrices and packed lower triangles.
std::vector<double> unpack(const std::vector<double> &packed, int n);
std::vector<double> pack(const std::vector<double> &full, int n);
std::vector<double> dense_inverse(std::vector<double> a, int n);   // Gauss-Jordan, partial pivoting
std::vector<double> dense_product(const std::vector<double> &a, const std::vector<double> &b, int n);
// The missing value "." itself (not another member of its family).
inline bool is_missing(double v) { return num_bits(v) == kNumMissingBits; }
