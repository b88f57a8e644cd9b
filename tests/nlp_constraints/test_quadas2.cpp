// Tests of the second QUADAS driver: Hock-Schittkowski quadratic programmes solved to
// their published optima with the packed, diagonal and sparse Hessian factors, the basis
// in memory and in the factor file, from the published and from infeasible starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "host/msg/host_msg.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "tests/support/harness.h"
#include "tests/support/hs_problems.h"

namespace {

// HS118: a separable convex quadratic in 15 variables with 29 inequality rows.
const double kCoef[3][2] = {{2.3, 0.0001}, {1.7, 0.0001}, {2.2, 0.00015}};
double f118(const double *x) {
    double f = 0.0;
    for (int i = 0; i < 15; ++i) f += kCoef[i % 3][0] * x[i] + kCoef[i % 3][1] * x[i] * x[i];
    return f;
}
void g118(const double *x, double *g) {
    for (int i = 0; i < 15; ++i) g[i] = kCoef[i % 3][0] + 2.0 * kCoef[i % 3][1] * x[i];
}
void h118(const double *, double *h) {
    for (int i = 0; i < 15; ++i)
        for (int j = 0; j <= i; ++j) h[i * (i + 1) / 2 + j] = i == j ? 2.0 * kCoef[i % 3][1] : 0.0;
}

HsProblem make_hs118() {
    HsProblem hs{"HS118", 15, 0, {}, {}, {}, {}, {}, {}, 664.82045, f118, g118, h118};
    auto row = [&](int plus, int minus, double sign, double b) {
        std::vector<double> r(15, 0.0);
        r[plus] = sign;
        r[minus] = -sign;
        hs.rows.push_back(r);
        hs.rhs.push_back(b);
    };
    const double upper_gap[3] = {6, 7, 6};   // 13 - 7, 14 - 7, 13 - 7
    for (int j = 1; j <= 4; ++j)
        for (int c = 0; c < 3; ++c) {
            row(3 * j + c, 3 * j + c - 3, 1.0, -7.0);
            row(3 * j + c, 3 * j + c - 3, -1.0, -upper_gap[c]);
        }
    const double sums[5] = {60, 50, 70, 85, 100};
    for (int b = 0; b < 5; ++b) {
        std::vector<double> r(15, 0.0);
        r[3 * b] = r[3 * b + 1] = r[3 * b + 2] = 1.0;
        hs.rows.push_back(r);
        hs.rhs.push_back(sums[b]);
    }
    hs.lower = {8, 43, 3};
    hs.upper = {21, 57, 16};
    for (int b = 1; b < 5; ++b) {
        hs.lower.insert(hs.lower.end(), {0, 0, 0});
        hs.upper.insert(hs.upper.end(), {90, 120, 60});
    }
    hs.start = {20, 55, 15, 20, 60, 20, 20, 60, 20, 20, 60, 20, 20, 60, 20};
    hs.x_star = {8, 49, 3, 1, 56, 0, 1, 63, 6, 3, 70, 12, 5, 77, 18};
    return hs;
}

// HS51: three equalities, no bounds; its Hessian is singular (only on the equalities'
// null space is it positive definite).
double f51(const double *x) {
    const double a = x[0] - x[1], b = x[1] + x[2] - 2, c = x[3] - 1, d = x[4] - 1;
    return a * a + b * b + c * c + d * d;
}
void g51(const double *x, double *g) {
    const double a = x[0] - x[1], b = x[1] + x[2] - 2;
    g[0] = 2 * a;
    g[1] = -2 * a + 2 * b;
    g[2] = 2 * b;
    g[3] = 2 * (x[3] - 1);
    g[4] = 2 * (x[4] - 1);
}
void h51(const double *, double *h) {
    const double v[] = {2, -2, 4, 0, 2, 2, 0, 0, 0, 2, 0, 0, 0, 0, 2};
    for (int i = 0; i < 15; ++i) h[i] = v[i];
}
HsProblem make_hs51() {
    return {"HS51", 5, 3, {{1, 3, 0, 0, 0}, {0, 0, 1, 1, -2}, {0, 1, 0, 0, -1}}, {4, 0, 0},
            std::vector<double>(5, -kNumBig), std::vector<double>(5, kNumBig), {2.5, 0.5, 2, -1, 0.5},
            std::vector<double>(5, 1.0), 0.0, f51, g51, h51};
}

// The HS problem posed as a quadratic programme for the second driver: c = f(0),
// q = g(0), H from the Hessian (packed, or its diagonal), the range-space arrays.
struct QpCase : LinearlyConstrained {
    std::vector<double> H, L, q, rv, col;
    std::vector<int> idx, perm, map, pmap;
    QpCase(const HsProblem &h, int storage) : LinearlyConstrained(h, kNlpQuadas) {
        const int n = h.n;
        NlpProblem &p = t.p;
        std::vector<double> zero(n, 0.0), packed(static_cast<size_t>(n) * (n + 1) / 2);
        h.hess(zero.data(), packed.data());
        if (storage == kNlpHessDiagonal) {
            for (int i = 0; i < n; ++i) H.push_back(packed[static_cast<size_t>(i) * (i + 1) / 2 + i]);
            L.assign(n, 0.0);
        } else if (storage == kNlpHessSparse) {
            // Row-indexed storage of the whole lower triangle (the factor has the same
            // pattern): row starts from n + 1, then the columns below the diagonal.
            idx.assign(1, n + 1);
            for (int i = 0; i < n; ++i) idx.push_back(idx.back() + i);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < i; ++j) idx.push_back(j);
            H.assign(static_cast<size_t>(idx[n]), 0.0);
            for (int i = 0; i < n; ++i) {
                H[i] = packed[static_cast<size_t>(i) * (i + 1) / 2 + i];
                for (int k = idx[i]; k < idx[i + 1]; ++k) H[k] = packed[static_cast<size_t>(i) * (i + 1) / 2 + idx[k]];
            }
            L.assign(H.size(), 0.0);
            perm.resize(n);
            for (int i = 0; i < n; ++i) perm[i] = i;
            map.assign(n, 0);
            pmap.assign(n, 0);
            p.sparse_index = idx.data();
            p.sparse_factor_index = idx.data();
            p.sparse_perm = perm.data();
            p.sparse_map = map.data();
            p.sparse_perm_map = pmap.data();
        } else {
            H = packed;
            L.assign(packed.size(), 0.0);
        }
        q.assign(n, 0.0);
        h.grad(zero.data(), q.data());
        rv.assign(4 * static_cast<size_t>(n), 0.0);
        col.assign(n, 0.0);
        p.version = 1;
        p.quadratic = 1;
        p.conset_mode = kNlpConsetRange;
        p.hess_storage = storage;
        p.hessian = H.data();
        p.hessian_factor = L.data();
        p.has_linear_term = 1;
        p.linear_term = q.data();
        p.const_term = h.f(zero.data());
        p.range_vectors = rv.data();
        p.basis_column = col.data();
        p.max_iter = 500;
        p.max_func = 5000;
        t.set_start(h.start);
    }
};

class Quadas2 : public NlpStreamTest {
protected:
    void SetUp() override {
        NlpStreamTest::SetUp();
        set_clock(0.0);
    }
};

void expect_solved(QpCase &c, int code) {
    const HsProblem &hs = c.hs;
    EXPECT_GT(code, 0);
    EXPECT_NEAR(c.t.p.f, hs.f_star, 1e-6 * (1 + std::fabs(hs.f_star))) << "code " << code << " iterations " << c.t.p.iteration;
    EXPECT_NEAR(hs.f(c.t.x.data()), hs.f_star, 1e-6 * (1 + std::fabs(hs.f_star)));
    for (int j = 0; j < hs.n; ++j) EXPECT_NEAR(c.t.x[j], hs.x_star[j], 1e-5) << "x" << j;
}

TEST_F(Quadas2, HockSchittkowskiProgrammesReachTheirOptima) {
    const HsProblem hs118 = make_hs118(), hs51 = make_hs51();
    const struct {
        const HsProblem *hs;
        int storage;
    } cases[] = {
        {&hs_problem("HS21"), kNlpHessPacked}, {&hs_problem("HS21"), kNlpHessDiagonal},
        {&hs_problem("HS35"), kNlpHessPacked}, {&hs_problem("HS76"), kNlpHessPacked},
        {&hs118, kNlpHessPacked},              {&hs118, kNlpHessDiagonal},
        {&hs51, kNlpHessPacked}, {&hs51, kNlpHessSparse},
        {&hs_problem("HS21"), kNlpHessSparse}, {&hs_problem("HS35"), kNlpHessSparse},
        {&hs_problem("HS76"), kNlpHessSparse}, {&hs118, kNlpHessSparse},
    };
    for (const auto &k : cases) {
        for (int form = 0; form < 2; ++form) {
            SCOPED_TRACE(testing::Message() << k.hs->name << " storage " << k.storage << (form ? " file" : " memory"));
            QpCase c(*k.hs, k.storage);
            c.t.p.factor_file = form ? stream : nullptr;
            expect_solved(c, nlp_quadas2(&c.t.p));
        }
    }
}

// HS51 with a sparse store that holds only the Hessian's own entries: the singular
// Hessian cannot be made definite on the equalities there, and the run that leaves them
// is not reported as solved.
TEST_F(Quadas2, SingularSparseHessianWithoutRoomIsNoSolution) {
    const HsProblem hs51 = make_hs51();
    QpCase c(hs51, kNlpHessSparse);
    // Rows 1 and 2 of H hold one entry each, (1, 0) = -2 and (2, 1) = 2; the factor keeps
    // the whole lower triangle.
    static const int kIdx[] = {6, 6, 7, 8, 8, 8, 0, 1};
    std::vector<int> idx(kIdx, kIdx + 8);
    std::vector<double> H = {2, 4, 2, 2, 2, 0, -2, 2};
    c.t.p.sparse_index = idx.data();
    c.t.p.hessian = H.data();
    const int code = nlp_quadas2(&c.t.p);
    EXPECT_TRUE(code < 0 || nlp_check_feasibility(&c.t.p, 0, 0, 1) == 0) << code;
}

// From random infeasible starts the driver's own feasible start brings the point in.
TEST_F(Quadas2, InfeasibleStarts) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> U(-10.0, 10.0);
    const HsProblem hs51 = make_hs51();
    for (const char *name : {"HS21", "HS35", "HS76", "HS51"}) {
        const bool is51 = std::string(name) == "HS51";
        for (int trial = 0; trial < 10; ++trial) {
            const int storage = trial % 2 && !is51 ? kNlpHessSparse : kNlpHessPacked;
            SCOPED_TRACE(testing::Message() << name << " trial " << trial << " storage " << storage);
            QpCase c(is51 ? hs51 : hs_problem(name), storage);
            std::vector<double> start(c.hs.n);
            do {
                for (auto &v : start) v = U(rng);
                c.t.set_start(start);
            } while (nlp_check_feasibility(&c.t.p, 0, 0, 0) == 0);
            expect_solved(c, nlp_quadas2(&c.t.p));
        }
    }
}

// HS118 through the run entry (preparation, then the driver), as a user reaches it: from
// the published infeasible start and from seeded random starts in and around the bounds'
// box, most of them violating rows. The optimum is a vertex; f at it is computed here.
void expect_hs118(NlpTestProblem &t, const HsProblem &hs, int code) {
    EXPECT_GT(code, 0);
    EXPECT_LT(code, 100);
    const double f_star = hs.f(hs.x_star.data());
    EXPECT_NEAR(hs.f(t.x.data()), f_star, 1e-9 * f_star) << "code " << code;
    for (int j = 0; j < hs.n; ++j) EXPECT_NEAR(t.x[j], hs.x_star[j], 1e-7) << "x" << j;
}

int run_entry(NlpProblem &p) {
    const int code = nlp_run(&p, 1, 0, 0, 0);
    return code != 0 ? code : nlp_run(&p, 2, 0, 0, 0);
}

TEST_F(Quadas2, Hs118ThroughTheRunEntry) {
    const HsProblem hs118 = make_hs118();
    std::mt19937 rng(118);
    std::vector<std::vector<double>> starts = {{20, 55, 15, 0, 60, 0, 0, 60, 0, 0, 60, 0, 0, 60, 0}};
    for (int trial = 0; trial < 24; ++trial) {
        std::vector<double> x(15);
        for (int j = 0; j < 15; ++j) {
            // A tenth beyond the box on either side: some starts break bounds as well.
            const double w = hs118.upper[j] - hs118.lower[j];
            std::uniform_real_distribution<double> U(hs118.lower[j] - 0.1 * w, hs118.upper[j] + 0.1 * w);
            x[j] = U(rng);
        }
        starts.push_back(x);
    }
    for (size_t s = 0; s < starts.size(); ++s) {
        for (int storage : {kNlpHessPacked, kNlpHessDiagonal}) {
            SCOPED_TRACE(testing::Message() << "start " << s << " storage " << storage);
            QpCase c(hs118, storage);
            c.t.set_start(starts[s]);
            expect_hs118(c.t, hs118, run_entry(c.t.p));
        }
    }
}

// A stored copy of the programme as the driver reads it back: the linear term, then the
// Hessian in its storage form, both times scale.
HostUtilFile *stored_copy(const QpCase &c, int storage, double scale) {
    HostUtilFile *copy = nullptr;
    HostUtilOpenDesc d{};
    std::memcpy(d.library, "WORK    ", 8);
    std::memcpy(d.member, "        ", 8);
    EXPECT_EQ(host_util_open(&copy, &d), kUtilOpened);
    auto put = [copy](const void *v, size_t bytes) {
        EXPECT_EQ(host_util_write(copy, v, static_cast<int64_t>(bytes)), 0);
    };
    std::vector<double> H = c.H, q = c.q;
    for (double &v : H) v *= scale;
    for (double &v : q) v *= scale;
    put(q.data(), 8 * q.size());
    if (storage == kNlpHessSparse) {
        put(c.idx.data(), 4 * c.idx.size());
        put(H.data(), 8 * H.size());
        put(c.perm.data(), 4 * c.perm.size());
        put(c.idx.data(), 4 * c.idx.size());
    } else {
        put(H.data(), 8 * H.size());
    }
    return copy;
}

// The programme given only by its stored copy (linear term, then the Hessian in its
// storage form) with the arrays in memory spoilt: the driver reads the copy back at the
// start of each pass, so the run through the run entry is the run with the matrix in
// memory, step for step, and the problem ends holding the stored copy. HS51's singular
// Hessian is augmented on its equalities after the read.
TEST_F(Quadas2, StoredHessianThroughTheRunEntry) {
    const HsProblem hs118 = make_hs118(), hs51 = make_hs51();
    const struct {
        const HsProblem *hs;
        int storage;
    } cases[] = {
        {&hs_problem("HS35"), kNlpHessPacked}, {&hs_problem("HS35"), kNlpHessSparse},
        {&hs_problem("HS21"), kNlpHessDiagonal}, {&hs118, kNlpHessPacked},
        {&hs118, kNlpHessDiagonal}, {&hs118, kNlpHessSparse}, {&hs51, kNlpHessSparse},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.hs->name << " storage " << k.storage);
        QpCase given(*k.hs, k.storage), stored(*k.hs, k.storage);
        const int code = run_entry(given.t.p);

        const int n = k.hs->n;
        const std::vector<double> H = stored.H, q = stored.q;
        HostUtilFile *copy = stored_copy(stored, k.storage, 1.0);
        std::fill(stored.H.begin(), stored.H.end(), std::nan(""));
        std::fill(stored.q.begin(), stored.q.end(), std::nan(""));
        stored.t.p.hessian_stream = copy;
        EXPECT_EQ(run_entry(stored.t.p), code);
        host_util_close(copy);

        expect_solved(stored, code);
        EXPECT_EQ(stored.t.p.f, given.t.p.f);
        EXPECT_EQ(stored.t.p.iteration, given.t.p.iteration);
        for (int j = 0; j < n; ++j) EXPECT_EQ(stored.t.x[j], given.t.x[j]) << "x" << j;
        EXPECT_EQ(stored.H, H);
        EXPECT_EQ(stored.q, q);
    }
}

// A caller that keeps the stored copy from being read back: the programme is the one in
// memory, whatever the copy holds (here the objective negated, which has no positive
// definite Hessian), from a feasible start (the optimum) and from the published start the
// driver must move, and the arrays end as they began.
TEST_F(Quadas2, StoredCopyKeptUnreadWhenAsked) {
    const HsProblem hs118 = make_hs118();
    for (bool infeasible : {false, true}) {
        SCOPED_TRACE(infeasible ? "published start" : "start at the optimum");
        QpCase given(hs118, kNlpHessPacked), kept(hs118, kNlpHessPacked);
        const std::vector<double> start = infeasible ? hs118.start : hs118.x_star;
        given.t.set_start(start);
        kept.t.set_start(start);
        const int code = run_entry(given.t.p);
        const std::vector<double> H = kept.H, q = kept.q;
        HostUtilFile *copy = stored_copy(kept, kNlpHessPacked, -1.0);
        kept.t.p.hessian_stream = copy;
        kept.t.p.no_hessian_restore = 1;
        EXPECT_EQ(run_entry(kept.t.p), code);
        host_util_close(copy);
        expect_solved(kept, code);
        EXPECT_EQ(kept.t.p.f, given.t.p.f);
        EXPECT_EQ(kept.H, H);
        EXPECT_EQ(kept.q, q);
    }
}

// VERSION=1 selects the second driver whatever working set the record was prepared on.
// Given the driver's range vectors and Hessian factor it solves the programme from the
// first working set too; a record without them (VERSION=1 as the optimizer set-up stores
// it) is refused, saying what is missing, before any step. VERSION=2 on a record set up
// for the second working set is refused likewise: the first driver keeps the first.
TEST_F(Quadas2, EachDriverRunsOnlyOnTheWorkingSetItKeeps) {
    const HsProblem hs118 = make_hs118();
    for (const std::vector<double> &start :
         {hs118.start, std::vector<double>{20, 55, 15, 0, 60, 0, 0, 60, 0, 0, 60, 0, 0, 60, 0}}) {
        {
            QpCase c(hs118, kNlpHessPacked);
            c.t.p.conset_mode = kNlpConsetDense;
            c.t.set_start(start);
            expect_hs118(c.t, hs118, run_entry(c.t.p));
        }
        struct Refused {
            int version, conset_mode;
            bool arrays;
            int message;
        } refused[] = {{1, kNlpConsetDense, false, kNlpMsgQuadasSecondDriverArrays},
                       {2, kNlpConsetRange, true, kNlpMsgQuadasFirstDriverRangeSet}};
        for (const Refused &r : refused) {
            SCOPED_TRACE(r.version);
            hm_issued_clear();
            QpCase c(hs118, kNlpHessPacked);
            NlpProblem &p = c.t.p;
            p.version = r.version;
            p.conset_mode = r.conset_mode;
            if (!r.arrays) p.range_vectors = p.hessian_factor = nullptr;
            c.t.set_start(start);
            ASSERT_EQ(nlp_run(&p, 1, 0, 0, 0), 0);
            const std::vector<double> prepared = c.t.x;
            EXPECT_EQ(nlp_run(&p, 2, 0, 0, 0), kNlpTermNotAvailable);
            EXPECT_TRUE(issued(kNlpMsgs, r.message));
            EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgTechNotBuilt));
            EXPECT_EQ(c.t.x, prepared);
            EXPECT_EQ(p.iteration, 0.0);
        }
    }
}

}  // namespace
