// The diagnostics test kit: host fixture with a work stream, the problem builder and
// the dense reference formulas.
#include "tests/nlp_diagnostics/diag_fixture.h"

#include <cmath>
#include <cstring>

#include "host/data/host_data.h"
#include "numeric/numeric.h"

DiagProblem::DiagProblem(int n, double observations) : NlpTestProblem(n, kNlpNrridg) {
    std_errors.assign(static_cast<size_t>(n), 0.0);
    nobs.assign(1, observations);
    // The record borrows the vector's storage, so the address is taken after the assign that sizes
    // it; nobs_block below follows the same order.
    p.cov_vector = std_errors.data();
    job.deriv_kind = 1;
    job.cov_needed = 1;
    job.want_cov = 1;
    job.asingular = 1.491668147e-154;
    job.msingular = 1e-12;
    job.vsingular = 1e-8;
    job.g4 = 60;
    job.n_params = n;
    job.nobs_block = nobs.data();
    job.sigsq = num_missing;
    job.cfactor = num_missing;
    job.covsing = num_missing;
}

void DiagProblem::set_function(std::function<double(const double *)> f,
                               std::function<void(const double *, double *)> g,
                               std::function<void(const double *, double *)> h) {
    // The callables are captured by value and so outlive this call. Request 1 sets the function
    // value alone, 2 the gradient alone, 3 the gradient and the Hessian. When maximizing, each
    // result is negated, which lets the solver minimize. Without g or h the matching array is left
    // as it was.
    custom = [f, g, h](NlpProblem &q, int what) {
        double sign = q.maximize ? -1.0 : 1.0;
        if (what == 1) q.f = sign * f(q.x);
        if (what >= 2 && g) {
            g(q.x, q.gradient);
            for (int i = 0; i < q.n; ++i) q.gradient[i] *= sign;
        }
        if (what == 3 && h) {
            h(q.x, q.hessian);
            // Storage 2 holds just the n diagonal values, otherwise the packed triangle: for n = 3
            // that is 3 or 6 numbers to negate.
            for (int k = 0; k < (q.hess_storage == 2 ? q.n : q.packed_len); ++k) q.hessian[k] *= sign;
        }
    };
}

std::vector<int32_t> DiagTest::directory() {
    // The directory is 20 four-byte offsets, 80 bytes at the start of the stream.
    std::vector<int32_t> d(20);
    EXPECT_EQ(host_util_seek(stream, 0), 0);
    EXPECT_EQ(host_util_read(stream, d.data(), 80), 0);
    return d;
}

MatrixSummary DiagTest::summary_at(int32_t offset) {
    MatrixSummary s{};
    EXPECT_EQ(host_util_seek(stream, offset), 0);
    EXPECT_EQ(host_util_read(stream, &s, 40), 0);
    return s;
}

std::vector<double> DiagTest::doubles_at(int64_t offset, int count) {
    std::vector<double> v(static_cast<size_t>(count));
    // Offsets are narrowed to 32 bits for the seek, so they must stay below 2^31.
    EXPECT_EQ(host_util_seek(stream, static_cast<int32_t>(offset)), 0);
    EXPECT_EQ(host_util_read(stream, v.data(), 8 * count), 0);
    return v;
}

int64_t DiagTest::write_blocks(const std::vector<std::pair<int, std::vector<double>>> &blocks) {
    // Slots without a block keep -1. Block numbers index this vector directly and must lie in 0 to
    // 19; if one repeats, its later offset wins.
    std::vector<int32_t> dir(20, -1);
    int64_t end = 80;
    for (const auto &b : blocks) {
        dir[static_cast<size_t>(b.first)] = static_cast<int32_t>(end);
        MatrixSummary s{0, 0, 0, -1, 0};
        host_util_seek(stream, static_cast<int32_t>(end));
        host_util_write(stream, &s, 40);
        host_util_write(stream, b.second.data(), 8 * static_cast<int64_t>(b.second.size()));
        // Each block takes a 40-byte summary plus 8 bytes per value. Blocks of 3 and 1 values
        // start at 80 and 80 + 40 + 24 = 144, and the returned end is 192.
        end += 40 + 8 * static_cast<int64_t>(b.second.size());
    }
    // The directory goes out last, once the offsets are known, into the 80 bytes kept free for it.
    host_util_seek(stream, 0);
    host_util_write(stream, dir.data(), 80);
    return end;
}

std::vector<double> unpack(const std::vector<double> &pk, int n) {
    std::vector<double> a(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = pk[static_cast<size_t>(i * (i + 1) / 2 + j)];
    return a;
}

// Appending row by row yields the same i (i + 1) / 2 + j order that unpack reads. The upper
// triangle is ignored, so a must be symmetric for a round trip.
std::vector<double> pack(const std::vector<double> &a, int n) {
    std::vector<double> pk;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) pk.push_back(a[static_cast<size_t>(i * n + j)]);
    return pk;
}

std::vector<double> dense_inverse(std::vector<double> a, int n) {
    std::vector<double> inv(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
    for (int c = 0; c < n; ++c) {
        int piv = c;
        // Taking the largest entry in the column lets matrices with a zero on the diagonal
        // through, such as {0, 1, 1, 0}. A singular matrix is not detected.
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
        for (int k = 0; k < n; ++k) {
            std::swap(a[c * n + k], a[piv * n + k]);
            std::swap(inv[c * n + k], inv[piv * n + k]);
        }
        double d = a[c * n + c];
        for (int k = 0; k < n; ++k) a[c * n + k] /= d, inv[c * n + k] /= d;
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            double f = a[r * n + c];
            for (int k = 0; k < n; ++k) a[r * n + k] -= f * a[c * n + k], inv[r * n + k] -= f * inv[c * n + k];
        }
    }
    return inv;
}

std::vector<double> dense_product(const std::vector<double> &a, const std::vector<double> &b, int n) {
    std::vector<double> c(static_cast<size_t>(n) * n, 0.0);
    // Nothing here assumes symmetry, so the order of a and b matters.
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) c[i * n + j] += a[i * n + k] * b[k * n + j];
    return c;
}
