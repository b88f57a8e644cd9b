// Tests of the second (range-space) working set: random add / remove / step sequences
// checked against independent linear algebra and against the dense working set, the
// factor file against the basis in memory, the changes after a step, the helpers and
// the rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>

#include "nlp/core/nlp_core.h"
#include "tests/nlp_constraints/ws_fixture.h"
#include "tests/support/hs_problems.h"

namespace {

constexpr int kIdentity = -1;   // no Hessian factor: the identity metric

// A WsProblem with the second working set's arrays and a quadratic's Hessian.
struct RangeWs {
    WsProblem w;
    int metric;
    Vec rv, col, L, H;
    RangeWs(int n, const std::vector<Vec> &rows, const Vec &b, int n_eq, int metric_)
        : w(n, rows, b, n_eq, kNlpQuadas), metric(metric_) {
        const size_t un = static_cast<size_t>(n), packed = un * (un + 1) / 2;
        const bool diag = metric == kNlpHessDiagonal;
        rv.assign(4 * un, 0.0);
        col.assign(un, 0.0);
        L.assign(diag ? un : packed, 0.0);
        H.assign(diag ? un : packed, 0.0);
        w.p.conset_mode = kNlpConsetRange;
        w.p.hess_storage = metric == kIdentity ? kNlpHessPacked : metric;
        w.p.range_vectors = rv.data();
        w.p.basis_column = col.data();
        w.p.hessian = H.data();
        w.p.has_bounds = 1;
    }
    NlpProblem &p() { return w.p; }
    double *factor() { return metric == kIdentity ? nullptr : L.data(); }
    int nf() const { return w.n_free(); }
    double h(int i, int j) const {
        if (metric == kIdentity) return i == j ? 1.0 : 0.0;
        if (metric == kNlpHessDiagonal) return i == j ? H[i] : 0.0;
        return H[num_packed_sym_index(i, j)];
    }
    // L(i, j) of the factor in free-list positions.
    double l(int i, int j) const {
        if (metric == kIdentity) return i == j ? 1.0 : 0.0;
        if (metric == kNlpHessDiagonal) return i == j ? L[i] : 0.0;
        return j <= i ? L[num_packed_index(i, j)] : 0.0;
    }
    // Range column j over n entries, from memory or from its record.
    Vec column(int j) {
        const int n = w.n;
        Vec c(static_cast<size_t>(n));
        if (!w.p.factor_file) {
            std::copy_n(w.Z.begin() + static_cast<long>(j) * n, n, c.begin());
        } else {
            auto *f = static_cast<HostUtilFile *>(w.p.factor_file);
            EXPECT_EQ(host_util_position(f, 8.0 * n * j), 0);
            EXPECT_EQ(host_util_read(f, c.data(), 8 * static_cast<int64_t>(n)), 0);
        }
        return c;
    }
    // y := L_F^-1 v (first nf positions), by our own forward substitution.
    Vec solve_lower(const Vec &v) const {
        const int m = nf();
        Vec y(v.begin(), v.begin() + m);
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < i; ++j) y[i] -= l(i, j) * y[j];
            y[i] /= l(i, i);
        }
        return y;
    }
    // Free-position gather of a full-space vector.
    Vec on_free(const Vec &v) const {
        Vec g(static_cast<size_t>(w.n));
        for (int i = 0; i < w.n; ++i) g[i] = v[w.free_index[i]];
        return g;
    }
};

double max_abs(const Vec &a) {
    double m = 0.0;
    for (double v : a) m = std::max(m, std::fabs(v));
    return m;
}

// Independent checks of the second working set for the gradient g (full space): the
// factor reproduces the reordered Hessian, the columns are orthonormal and zero at bound
// positions, R reproduces the transformed active rows, and u, c, d agree with g.
std::string range_invariants(RangeWs &r, const Vec &g, double tol) {
    std::ostringstream err;
    NlpProblem &p = r.p();
    const int n = r.w.n, nf = r.nf(), na = p.n_active;
    if (r.metric == kNlpHessPacked) {
        double e = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) {
                double s = 0.0;
                for (int k = 0; k <= j; ++k) s += r.l(i, k) * r.l(j, k);
                e = std::max(e, std::fabs(s - r.h(r.w.free_index[i], r.w.free_index[j])));
            }
        if (e > tol * 100) err << "L L' differs from P'HP by " << e << "; ";
    } else if (r.metric == kNlpHessDiagonal) {
        for (int i = 0; i < n; ++i)
            if (std::fabs(r.L[i] * r.L[i] - r.H[r.w.free_index[i]]) > tol) err << "diagonal factor; ";
    }
    std::vector<Vec> Q;
    for (int j = 0; j < na; ++j) Q.push_back(r.column(j));
    for (int a = 0; a < na; ++a) {
        for (int i = nf; i < n; ++i)
            if (Q[a][i] != 0.0) err << "column " << a << " nonzero at bound position " << i << "; ";
        for (int b = 0; b < na; ++b) {
            double s = 0.0;
            for (int i = 0; i < nf; ++i) s += Q[a][i] * Q[b][i];
            if (std::fabs(s - (a == b ? 1.0 : 0.0)) > tol) err << "Q'Q(" << a << "," << b << ") = " << s << "; ";
        }
    }
    for (int j = 0; j < na; ++j) {
        Vec row(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) row[k] = r.w.a(p.working_set[j], k);
        Vec t = r.solve_lower(r.on_free(row));
        for (int i = 0; i < nf; ++i) {
            double s = 0.0;
            for (int m = 0; m <= j; ++m) s += p.active_factor[num_packed_index(j, m)] * Q[m][i];
            if (std::fabs(s - t[i]) > tol * (1 + max_abs(t))) err << "R row " << j << " entry " << i << "; ";
        }
    }
    Vec u = r.solve_lower(r.on_free(g));
    const double *U = p.range_vectors, *C = U + n, *D = U + 2 * n;
    const double scale = 1.0 + max_abs(u);
    Vec d(static_cast<size_t>(nf));
    for (int i = 0; i < nf; ++i) {
        if (std::fabs(U[i] - u[i]) > tol * scale) err << "u[" << i << "] " << U[i] << " vs " << u[i] << "; ";
        d[i] = -u[i];
    }
    for (int j = 0; j < na; ++j) {
        double c = 0.0;
        for (int i = 0; i < nf; ++i) c += Q[j][i] * u[i];
        if (std::fabs(C[j] - c) > tol * scale) err << "c[" << j << "] " << C[j] << " vs " << c << "; ";
        for (int i = 0; i < nf; ++i) d[i] += c * Q[j][i];
    }
    for (int i = 0; i < nf; ++i)
        if (std::fabs(D[i] - d[i]) > tol * scale) err << "d[" << i << "] " << D[i] << " vs " << d[i] << "; ";
    return err.str();
}

// The move that a step t along the projected direction makes: s = P [L_F^-T d; 0].
Vec step_move(RangeWs &r, double t) {
    const int n = r.w.n, nf = r.nf();
    const double *D = r.p().range_vectors + 2 * n;
    Vec y(D, D + nf);
    for (int i = nf - 1; i >= 0; --i) {
        y[i] /= r.l(i, i);
        for (int j = 0; j < i; ++j) y[j] -= r.l(i, j) * y[i];
    }
    Vec s(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < nf; ++i) s[r.w.free_index[i]] = t * y[i];
    return s;
}

// One random problem: rows (the last one sometimes a combination of two others, so that
// it is dependent once they are active), an SPD Hessian, a gradient.
struct Case {
    int n, n_eq;
    std::vector<Vec> rows;
    Vec rhs, H, g;
    int metric;
};

Case random_case(std::mt19937 &rng, int seq) {
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    Case c;
    c.n = 3 + seq % 4;
    const int m = 1 + static_cast<int>(rng() % (c.n + 1));
    c.n_eq = static_cast<int>(rng() % 2);
    for (int k = 0; k < m; ++k) {
        Vec row(c.n);
        for (auto &v : row) v = U(rng);
        c.rows.push_back(row);
    }
    if (m >= 3 && rng() % 3 == 0) {
        for (int j = 0; j < c.n; ++j) c.rows[m - 1][j] = c.rows[0][j] - 2.0 * c.rows[1][j];
    }
    c.rhs.assign(m, 0.0);
    c.metric = seq % 3 == 0 ? kIdentity : seq % 3 == 1 ? kNlpHessPacked : kNlpHessDiagonal;
    if (c.metric == kNlpHessDiagonal) {
        c.H.resize(c.n);
        for (auto &v : c.H) v = 0.5 + 2.0 * std::fabs(U(rng));
    } else {
        std::vector<Vec> M(c.n, Vec(c.n));
        for (auto &r : M)
            for (auto &v : r) v = U(rng);
        c.H.assign(static_cast<size_t>(c.n) * (c.n + 1) / 2, 0.0);
        for (int i = 0; i < c.n; ++i)
            for (int j = 0; j <= i; ++j) {
                double s = i == j ? 1.0 : 0.0;
                for (int k = 0; k < c.n; ++k) s += M[i][k] * M[j][k];
                c.H[num_packed_index(i, j)] = s;
            }
    }
    c.g.resize(c.n);
    for (auto &v : c.g) v = U(rng);
    return c;
}

// What a sequence leaves after each operation, for the memory / file comparison.
struct Snapshot {
    Vec rv, R, cols;
    std::vector<int> lists, status, free_index;
    int counts[4];
    bool operator==(const Snapshot &o) const {
        return rv == o.rv && R == o.R && cols == o.cols && lists == o.lists && status == o.status &&
               free_index == o.free_index && std::equal(counts, counts + 4, o.counts);
    }
};

Snapshot snapshot(RangeWs &r) {
    Snapshot s;
    NlpProblem &p = r.p();
    const int n = r.w.n, nf = r.nf();
    s.rv = r.rv;
    const int na = p.n_active;
    s.R.assign(p.active_factor, p.active_factor + num_packed_index(na, 0));
    for (int j = 0; j < na; ++j) {
        Vec c = r.column(j);
        s.cols.insert(s.cols.end(), c.begin(), c.begin() + nf);
    }
    s.lists.assign(p.working_set, p.working_set + na + p.n_dependent);
    s.status = r.w.status;
    s.free_index = r.w.free_index;
    s.counts[0] = na;
    s.counts[1] = p.n_active_bounds;
    s.counts[2] = p.n_dependent;
    s.counts[3] = p.n_dependent_bounds;
    (void)n;
    return s;
}

// Runs sequence seq on the range set (basis in memory, or in file when given) and on the
// dense twin; records a snapshot after each operation.
void run_sequence(int seq, HostUtilFile *file, std::vector<Snapshot> *out) {
    std::mt19937 rng(1000 + seq);
    Case c = random_case(rng, seq);
    SCOPED_TRACE(testing::Message() << "sequence " << seq << " n " << c.n << " rows " << c.rows.size()
                                    << " metric " << c.metric << (file ? " file" : " memory"));
    RangeWs r(c.n, c.rows, c.rhs, c.n_eq, c.metric);
    WsProblem dense(c.n, c.rows, c.rhs, c.n_eq, kNlpNrridg);
    dense.set_bounds(Vec(c.n, -kNone), Vec(c.n, kNone));
    r.w.set_bounds(Vec(c.n, -kNone), Vec(c.n, kNone));
    r.p().factor_file = file;
    std::copy(c.H.begin(), c.H.end(), r.H.begin());
    Vec g = c.g;
    std::copy(g.begin(), g.end(), r.w.g.begin());
    ASSERT_EQ(nlp_activeset_init(&r.p(), 0, 0, r.factor()), 0);
    ASSERT_EQ(range_invariants(r, g, 1e-9), "");
    std::uniform_real_distribution<double> U01(0.0, 1.0);
    const int n = c.n, m = static_cast<int>(c.rows.size());
    for (int op = 0; op < 24; ++op) {
        NlpProblem &p = r.p();
        const int nf = r.nf(), na = p.n_active, nb = p.n_active_bounds;
        const double steps[] = {0.0, 1.0, 0.5, U01(rng)};
        const double t = steps[rng() % 4];
        const int what = static_cast<int>(rng() % 4);
        int target = -1, kind = 0;
        if (what == 0) {   // a bound of a free, unflagged variable
            std::vector<int> cand;
            for (int i = 0; i < nf; ++i)
                if (r.w.status[r.w.free_index[i]] == 0) cand.push_back(r.w.free_index[i]);
            if (cand.empty()) continue;
            target = cand[rng() % cand.size()];
            kind = rng() % 7 == 0 ? 2 : (rng() % 2 ? 1 : -1);
        } else if (what == 1) {   // a row that is neither active nor deferred
            std::vector<int> cand;
            for (int k = 0; k < m; ++k)
                if (std::find(p.working_set, p.working_set + na + p.n_dependent, k) == p.working_set + na + p.n_dependent)
                    cand.push_back(k);
            if (cand.empty()) continue;
            target = cand[rng() % cand.size()];
        } else if (what == 2) {   // an active bound
            if (nb == 0) continue;
            target = r.w.free_index[nf + static_cast<int>(rng() % nb)];
        } else {   // the position of an active row
            if (na == 0) continue;
            target = static_cast<int>(rng() % na);
        }
        // The point moves by t along the projected direction before the change.
        Vec s = step_move(r, t);
        for (int i = 0; i < n; ++i) {
            r.w.x[i] += s[i];
            for (int j = 0; j < n; ++j) g[i] += r.h(i, j) * s[j];
        }
        // The caller keeps the gradient current: a released bound takes its component.
        std::copy(g.begin(), g.end(), r.w.g.begin());
        int rr, rd;
        if (what == 0) {
            rr = nlp_activeset_add_constraint(&p, 0, kind, target, t, r.factor());
            rd = nlp_add_to_working_set(&dense.p, 0, 0, 0, kind, target, nullptr, nullptr, nullptr);
        } else if (what == 1) {
            rr = nlp_activeset_add_constraint(&p, 0, 0, target, t, r.factor());
            rd = nlp_add_to_working_set(&dense.p, 0, 0, 0, 0, target, nullptr, nullptr, nullptr);
        } else if (what == 2) {
            rr = nlp_activeset_remove_constraint(&p, r.w.status[target], target, t, r.factor());
            rd = nlp_delete_from_working_set(&dense.p, 0, 1, target, nullptr, nullptr, nullptr, nullptr);
        } else {
            const int k = p.working_set[target];
            rr = nlp_activeset_remove_constraint(&p, 0, target, t, r.factor());
            rd = nlp_delete_from_working_set(&dense.p, 0, 0, k, nullptr, nullptr, nullptr, nullptr);
        }
        SCOPED_TRACE(testing::Message() << "op " << op << " kind " << what << " step " << t);
        ASSERT_EQ(rr, rd);
        ASSERT_EQ(p.n_active, dense.p.n_active);
        ASSERT_EQ(p.n_active_bounds, dense.p.n_active_bounds);
        ASSERT_EQ(p.n_dependent, dense.p.n_dependent);
        ASSERT_EQ(p.n_dependent_bounds, dense.p.n_dependent_bounds);
        ASSERT_EQ(r.w.status, dense.status);
        for (int i = 0; i < p.n_active + p.n_dependent; ++i) ASSERT_EQ(p.working_set[i], dense.lists[i]);
        std::vector<int> br(r.w.free_index.begin() + r.nf(), r.w.free_index.end());
        std::vector<int> bd(dense.free_index.begin() + r.nf(), dense.free_index.end());
        std::sort(br.begin(), br.end());
        std::sort(bd.begin(), bd.end());
        ASSERT_EQ(br, bd);
        ASSERT_EQ(range_invariants(r, g, 1e-8), "");

        // Multipliers of a gradient built from known ones: both working sets recover them.
        const int nab = p.n_active_bounds, nfree = r.nf();
        Vec mu(static_cast<size_t>(nab + p.n_active)), gk(static_cast<size_t>(n), 0.0);
        for (auto &v : mu) v = U01(rng) - 0.5;
        for (int j = 0; j < p.n_active; ++j)
            for (int k = 0; k < n; ++k) gk[k] += mu[nab + j] * r.w.a(p.working_set[j], k);
        for (int j = 0; j < nab; ++j) {
            const int v = r.w.free_index[nfree + j];
            gk[v] += r.w.status[v] == -1 ? -mu[j] : mu[j];
        }
        Vec saved = r.rv;
        Vec uk = r.solve_lower(r.on_free(gk));
        for (int j = 0; j < p.n_active; ++j) {
            Vec q = r.column(j);
            double cj = 0.0;
            for (int i = 0; i < nfree; ++i) cj += q[i] * uk[i];
            r.rv[n + j] = cj;
        }
        Vec got(mu.size()), got_dense(mu.size());
        if (!mu.empty()) {
            nlp_lagrange_multipliers(&p, 0, gk.data(), got.data());
            nlp_ws_multipliers(&dense.p, 0, gk.data(), got_dense.data());
        }
        r.rv = saved;
        for (size_t j = 0; j < mu.size(); ++j) {
            // Bound multipliers of the dense set come in its own bound order.
            if (static_cast<int>(j) < nab) {
                const int v = r.w.free_index[nfree + j];
                const int dj = static_cast<int>(std::find(dense.free_index.begin() + nfree, dense.free_index.end(), v) -
                                                dense.free_index.begin()) - nfree;
                EXPECT_NEAR(got_dense[dj], mu[j], 1e-8) << "dense bound multiplier " << j;
            } else {
                EXPECT_NEAR(got_dense[j], mu[j], 1e-8) << "dense multiplier " << j;
            }
            EXPECT_NEAR(got[j], mu[j], 1e-8) << "multiplier " << j;
        }
        if (out) out->push_back(snapshot(r));
    }
}

// The working-set records start the plain host core on first use; started first here,
// it does not replace the data services that the stream needs.
class RangeSetFile : public NlpStreamTest {
protected:
    void SetUp() override {
        use_host_core();
        NlpStreamTest::SetUp();
    }
};

// Random add / remove / step-change sequences: the basis stays orthonormal, R, u, c, d
// match their definitions, the active sets and multipliers match the dense working set,
// and a run with the basis in the factor file gives the same numbers bit for bit.
TEST_F(RangeSetFile, RandomSequencesAgreeWithDenseSetAndFileForm) {
    for (int seq = 0; seq < 300; ++seq) {
        std::vector<Snapshot> mem, fil;
        ASSERT_EQ(abort_code([&] { run_sequence(seq, nullptr, &mem); }), -1) << "sequence " << seq;
        ASSERT_EQ(abort_code([&] { run_sequence(seq, stream, &fil); }), -1) << "sequence " << seq;
        if (HasFatalFailure()) return;
        ASSERT_EQ(mem.size(), fil.size());
        for (size_t k = 0; k < mem.size(); ++k) ASSERT_TRUE(mem[k] == fil[k]) << "sequence " << seq << " op " << k;
    }
}

// After a step: bounds and rows met within tolerance enter (an upper bound wins when both
// hold; an infinite bound never does), and the release picks the most negative multiplier
// above the threshold, never a fixed variable.
TEST(RangeSetChanges, ActivationAfterAStepAndReleaseByMultiplier) {
    // Rows: x0 + x1 >= 1000 (b = 1000: band 1001 * tol), x2 >= 0.
    RangeWs r(3, {{1, 1, 0}, {0, 0, 1}}, {1000, 0}, 0, kIdentity);
    r.w.set_bounds({0, -kNone, -kNone}, {1e-9, kNone, kNone});
    r.w.set_x({0.5e-9, 1000 - 0.5e-9 + 900e-8, 5});
    ASSERT_EQ(nlp_activeset_init(&r.p(), 0, 0, nullptr), 0);
    EXPECT_EQ(nlp_activeset_add_new_actives(&r.p(), 0.0, nullptr), 1);
    EXPECT_EQ(r.w.status, (std::vector<int>{-1, 0, 0}));   // both bounds within tolerance: upper
    EXPECT_EQ(r.p().n_active, 1);                            // row 0 within 1001 * tol, row 1 not
    EXPECT_EQ(r.w.lists[0], 0);
    EXPECT_EQ(r.p().ws_changes, 2);
    EXPECT_EQ(nlp_activeset_add_new_actives(&r.p(), 0.0, nullptr), 0);

    struct DropCase {
        const char *name;
        Vec g;
        std::vector<int> status;
        double release_tol;
        int released;   // variable whose bound goes, -1 none
    };
    const DropCase cases[] = {
        {"lower bound with gradient -0.5 goes", {-0.5, 0, 0}, {1, 0, 0}, num_missing, 0},
        {"upper bound with gradient -0.5 stays", {-0.5, 0, 0}, {-1, 0, 0}, num_missing, -1},
        {"exactly at the threshold stays", {-std::sqrt(3.0) * 1e-8, 0, 0}, {1, 0, 0}, num_missing, -1},
        {"LCDEACT below 1e-12 counts as 1e-12", {-2e-12, 0, 0}, {1, 0, 0}, 1e-15, 0},
        {"equal multipliers: the first goes", {-1, -1, 0}, {1, 1, 0}, num_missing, 0},
        {"fixed variables never go", {-1, -0.5, 0}, {2, 1, 0}, num_missing, 1},
    };
    for (const auto &c : cases) {
        RangeWs q(3, {{0, 0, 1}}, {-100}, 0, kIdentity);
        q.w.set_bounds({0, 0, -kNone}, {1, 1, kNone});
        q.w.status = c.status;
        int nb = 0;
        for (int s : c.status) nb += s != 0;
        q.p().n_active_bounds = nb;
        q.p().release_tol = c.release_tol;
        q.w.g = c.g;
        ASSERT_EQ(nlp_activeset_init(&q.p(), 0, 0, nullptr), 0) << c.name;
        q.p().ws_changes = 3;
        const int before = q.p().n_active_bounds;
        const int got = nlp_activeset_drop_by_multiplier(&q.p(), 0.0, nullptr);
        EXPECT_EQ(got != 0, c.released >= 0) << c.name;
        if (c.released >= 0) {
            EXPECT_EQ(q.w.status[c.released], 0) << c.name;
            EXPECT_EQ(q.p().last_released, before - q.p().n_active_bounds) << c.name;
            EXPECT_EQ(q.p().ws_changes, -4) << c.name;
        } else {
            EXPECT_EQ(q.p().last_released, 0) << c.name;
            EXPECT_EQ(q.p().ws_changes, 3) << c.name;
        }
    }
}

// The rebuild keeps the fixed bounds and the previously active ones while equalities and
// bounds leave a free direction, puts equality rows first, defers a proportional copy,
// and offers the leftover bounds through the general add.
TEST(RangeSetInit, RebuildOrderAndDeferredEqualities) {
    // n = 3, two equalities (the second proportional to the first) and one inequality.
    RangeWs r(3, {{1, 1, 1}, {2, 2, 2}, {1, -1, 0}}, {1, 2, 0}, 2, kIdentity);
    r.w.set_bounds({0, 0, 0}, {1, 1, 1});
    r.w.status = {1, 1, -1};
    r.p().n_active_bounds = 3;
    r.w.lists[0] = 2;
    r.w.lists[1] = 0;
    r.w.lists[2] = 1;
    r.p().n_active = 3;
    r.w.g = {1, 2, 3};
    ASSERT_EQ(nlp_activeset_init(&r.p(), 0, 1, nullptr), 0);
    // Step 3 keeps only the first bound (2 equalities + 1 = n); row 0 enters, row 1 is a
    // proportional copy and is deferred; the second bound then fills the free space, so
    // the third bound and the inequality are deferred behind the copy.
    EXPECT_EQ(r.w.status, (std::vector<int>{1, 1, -1}));
    EXPECT_EQ(r.p().n_active, 1);
    EXPECT_EQ(r.p().n_active_bounds, 2);
    EXPECT_EQ(r.p().n_dependent_bounds, 1);
    EXPECT_EQ(r.p().n_dependent, 2);
    EXPECT_EQ(std::vector<int>(r.w.lists.begin(), r.w.lists.begin() + 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(range_invariants(r, r.w.g, 1e-12), "");
}

// The feasible start of the second working set reaches points that satisfy every bound
// and row, checked here on its own, from random infeasible points of the HS problems;
// the factor file gives the same point.
TEST_F(RangeSetFile, FeasibleStartFromRandomInfeasiblePoints) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> U(-20.0, 20.0);
    for (const char *name : {"HS21", "HS35", "HS44", "HS76"}) {
        const HsProblem &hs = hs_problem(name);
        for (int trial = 0; trial < 25; ++trial) {
            SCOPED_TRACE(testing::Message() << name << " trial " << trial);
            Vec x0(hs.n);
            Vec result[2];
            int codes[2];
            for (int form = 0; form < 2; ++form) {
                RangeWs r(hs.n, hs.rows, hs.rhs, hs.n_eq, kIdentity);
                r.w.set_bounds(hs.lower, hs.upper);
                r.p().factor_file = form ? stream : nullptr;
                if (form == 0) {
                    do {
                        for (auto &v : x0) v = U(rng);
                        r.w.set_x(x0);
                    } while (nlp_check_feasibility(&r.p(), 0, 0, 0) == 0);
                }
                r.w.set_x(x0);
                codes[form] = nlp_feasible_start_point(&r.p());
                ASSERT_GT(codes[form], 0) << x0[0] << " " << x0[1] << " " << x0[2];
                double tol = 1e-8;
                for (int k = 0; k < r.p().tol_exp; ++k) tol *= 10;
                for (int j = 0; j < hs.n; ++j) {
                    EXPECT_GE(r.w.x[j], hs.lower[j] - tol * (1 + std::fabs(hs.lower[j]))) << j;
                    EXPECT_LE(r.w.x[j], hs.upper[j] + tol * (1 + std::fabs(hs.upper[j]))) << j;
                }
                for (size_t k = 0; k < hs.rows.size(); ++k) {
                    double res = -hs.rhs[k];
                    for (int j = 0; j < hs.n; ++j) res += hs.rows[k][j] * r.w.x[j];
                    const double band = tol * (1 + std::fabs(hs.rhs[k]));
                    if (static_cast<int>(k) < hs.n_eq) EXPECT_LE(std::fabs(res), band) << "row " << k;
                    else EXPECT_GE(res, -band) << "row " << k;
                }
                EXPECT_EQ(r.w.x0, x0);
                result[form] = r.w.x;
            }
            EXPECT_EQ(codes[0], codes[1]);
            EXPECT_EQ(result[0], result[1]);
        }
    }
}

// Equality rows that are not orthogonal give the nearest point on both; the free
// parameter beyond them keeps its value; inconsistent equalities fail with x restored;
// a box alone is repaired by the push onto the bounds.
TEST(RangeSetFeasibleStart, EqualityProjectionAndFailures) {
    {
        RangeWs r(3, {{1, 0, 0}, {1, 1, 0}}, {1, 3}, 2, kIdentity);
        r.p().has_bounds = 0;
        r.w.set_x({7, -4, 5});
        EXPECT_EQ(nlp_feasible_start_point(&r.p()), 2);
        EXPECT_NEAR(r.w.x[0], 1.0, 1e-14);
        EXPECT_NEAR(r.w.x[1], 2.0, 1e-14);
        EXPECT_EQ(r.w.x[2], 5.0);
    }
    {
        RangeWs r(2, {{1, 0}, {1, 0}}, {1, 2}, 2, kIdentity);
        r.p().has_bounds = 0;
        r.w.set_x({7, -4});
        EXPECT_EQ(nlp_feasible_start_point(&r.p()), -2);
        EXPECT_EQ(r.w.x, (Vec{7, -4}));
    }
    {
        RangeWs r(2, {}, {}, 0, kIdentity);
        r.w.set_bounds({0, 0}, {1, 1});
        r.w.set_x({-3, 0.5});
        EXPECT_EQ(nlp_feasible_start_point(&r.p()), 1);
        EXPECT_EQ(r.w.x, (Vec{0, 0.5}));
    }
}

}  // namespace
