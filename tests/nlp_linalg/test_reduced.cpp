// Reduced-space kernels against dense products with an explicit null-space basis,
// the orthogonalisation and the subset products.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nlp/linalg/reduced.h"
#include "tests/nlp_linalg/support.h"

namespace {

// n = 5, variable 1 at a bound (free list 3, 0, 4, 2 then 1), one active linear
// constraint: n_free = 4, n_red = 3, Z a random 4 x 3 basis with row stride 5.
struct Working {
    // The fixture owns the arrays and p only refers to the record inside it, so fx has to stay
    // declared before p.
    ProblemFixture fx{5};
    NlpProblem &p = fx.p;
    Vec g;
    Working() {
        use_host_core();
        std::mt19937 rng(44);
        // The first n_free = 5 - n_active_bounds = 4 entries name the free variables and the tail
        // holds the bound ones. The status array has to tell the same story, here a non-zero flag
        // for variable 1 alone.
        fx.free_index = {3, 0, 4, 2, 1};
        fx.status = {0, 1, 0, 0, 0};
        p.has_bounds = 1;
        p.has_linear = 1;
        p.n_active_bounds = 1;
        p.n_active = 1;
        std::fill(fx.Z.begin(), fx.Z.end(), 0.0);
        // Row j of Z belongs to the variable free_index[j], not to variable j. All four columns
        // are filled although n_red is 3, because the free-space gradient reads the fourth one
        // too. The last row and column stay zero, which matters when a test raises n_free to 5.
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) fx.Z[j * 5 + i] = random_vec(1, rng)[0];
        g = random_vec(5, rng);
        std::copy(g.begin(), g.end(), fx.g.begin());   // the record points into fx.g
    }
    // j is a position in the free list and i a column of the basis.
    double z(int j, int i) const { return fx.Z[j * 5 + i]; }
};

TEST(ReducedSpace, MapsAgainstDenseBasis) {
    Working w;
    // The -9 fill tells entries a kernel wrote from entries it left alone.
    Vec x = {1, 2, 3, 4, 5}, r(5, -9.0), back(5, -9.0);
    nlp_to_reduced(&w.p, x.data(), r.data());
    for (int i = 0; i < 3; ++i) {
        double s = 0.0;
        // The reference is r = Z' x_F. With free_index[0] = 3, the first term pairs x[3] = 4 with
        // row 0 of Z.
        for (int j = 0; j < 4; ++j) s += x[w.fx.free_index[j]] * w.z(j, i);
        EXPECT_NEAR(r[i], s, 1e-14);
    }
    // n_red = 4 - 1 = 3, so the fourth component lies outside the result and has to keep its fill.
    EXPECT_EQ(r[3], -9.0);
    Vec red = {0.5, -1.0, 2.0};
    nlp_from_reduced(&w.p, red.data(), back.data());
    // The vector started at -9, so a zero here means the kernel writes bound variables explicitly
    // instead of skipping them.
    EXPECT_EQ(back[1], 0.0);   // the bound variable
    for (int j = 0; j < 4; ++j) {
        double s = 0.0;
        for (int i = 0; i < 3; ++i) s += w.z(j, i) * red[i];
        EXPECT_NEAR(back[w.fx.free_index[j]], s, 1e-14);
    }
    Vec fsg(5, -9.0);
    nlp_free_space_gradient(&w.p, fsg.data());   // all n_free columns of Z
    for (int i = 0; i < 4; ++i) {
        double s = 0.0;
        for (int j = 0; j < 4; ++j) s += w.g[w.fx.free_index[j]] * w.z(j, i);
        EXPECT_NEAR(fsg[i], s, 1e-14);
    }
    // Bounds only: gathers and scatters through the free list.
    w.p.has_linear = 0;
    w.p.n_active = 0;
    w.p.technique = kNlpNrridg;
    nlp_to_reduced(&w.p, x.data(), r.data());
    // The free list 3, 0, 4, 2 picks x[3], x[0], x[4], x[2], which are 4, 1, 5, 3.
    EXPECT_EQ(Vec(r.begin(), r.begin() + 4), (Vec{4, 1, 5, 3}));
    Vec four = {7, 8, 9, 10};
    nlp_from_reduced(&w.p, four.data(), back.data());
    // The inverse of the gather above: 7 goes to variable 3, 8 to 0, 9 to 4 and 10 to 2, while
    // bound variable 1 becomes 0.
    EXPECT_EQ(back, (Vec{8, 0, 10, 7, 9}));
    // No constraints: copies.
    w.p.has_bounds = 0;
    w.p.n_active_bounds = 0;
    nlp_to_reduced(&w.p, x.data(), r.data());
    EXPECT_EQ(r, x);
    // n_red = 0 with linear constraints: nothing is written.
    w.p.has_linear = 1;
    // With no bounds n_free is 5, and five active constraints leave n_red = 5 - 5 = 0.
    w.p.n_active = 5;
    Vec keep(5, 3.0);
    nlp_to_reduced(&w.p, x.data(), keep.data());
    nlp_from_reduced(&w.p, x.data(), keep.data());
    EXPECT_EQ(keep, Vec(5, 3.0));
    EXPECT_EQ(nlp_reduced_dot(&w.p, x.data(), x.data(), x.data(), x.data()), 0.0);
    nlp_free_space_gradient(&w.p, keep.data());   // still all n_free components
    for (int i = 0; i < 5; ++i) {
        double s = 0.0;
        // Position 4 of the free list now counts as free, but its row in Z is zero and adds
        // nothing. The comparison below is exact, so the kernel's sum has to round as this loop
        // does.
        for (int j = 0; j < 5; ++j) s += w.g[w.fx.free_index[j]] * w.z(j, i);
        EXPECT_EQ(keep[i], s);
    }
}

TEST(ReducedSpace, ProjectedGradient) {
    Working w;
    Vec out(5, -9.0);
    nlp_projected_gradient(&w.p, 1, out.data());
    double mx = 0.0;
    for (int i = 0; i < 3; ++i) {
        double s = 0.0;
        for (int j = 0; j < 4; ++j) s += w.g[w.fx.free_index[j]] * w.z(j, i);
        EXPECT_NEAR(out[i], s, 1e-14);
        // The maximum is taken from the kernel's own output rather than from the reference sums,
        // so the recorded value can be compared exactly.
        mx = std::fmax(mx, std::fabs(out[i]));
    }
    EXPECT_EQ(w.p.max_proj_grad, mx);
    nlp_projected_gradient(&w.p, 0, nullptr);   // into the record
    // Only the destination differs between the two calls, so the stored components have to agree
    // bit for bit.
    EXPECT_EQ(Vec(w.fx.proj.begin(), w.fx.proj.begin() + 3), Vec(out.begin(), out.begin() + 3));
    // No constraints, store 0: nothing written, maximum over all n.
    w.p.has_linear = w.p.has_bounds = 0;
    w.p.n_active = w.p.n_active_bounds = 0;
    // The fill of 4 would reveal a write to the stored vector; in this case the maximum comes
    // straight from the gradient.
    std::fill(w.fx.proj.begin(), w.fx.proj.end(), 4.0);
    nlp_projected_gradient(&w.p, 0, nullptr);
    EXPECT_EQ(w.fx.proj, Vec(5, 4.0));
    mx = 0.0;
    for (double v : w.g) mx = std::fmax(mx, std::fabs(v));
    EXPECT_EQ(w.p.max_proj_grad, mx);
    // All variables at bounds.
    w.p.has_bounds = 1;
    // n_free = 5 - 5 = 0, and the maximum over an empty set is defined as 0 instead of keeping the
    // previous value.
    w.p.n_active_bounds = 5;
    nlp_projected_gradient(&w.p, 1, out.data());
    EXPECT_EQ(w.p.max_proj_grad, 0.0);
}

TEST(ReducedSpace, GuardedDot) {
    Working w;
    w.p.has_linear = w.p.has_bounds = 0;
    w.p.n_active = w.p.n_active_bounds = 0;
    // Puts a single non-zero pair into the sum, so each expectation shows how one term is treated.
    // The reduced vectors may be null here because without linear constraints the full-space pair
    // is used.
    auto dot1 = [&](double a, double b) {
        Vec u = {a, 0, 0, 0, 0}, v = {b, 0, 0, 0, 0};
        return nlp_reduced_dot(&w.p, nullptr, nullptr, u.data(), v.data());
    };
    EXPECT_EQ(dot1(1e-200, 1e-200), 0.0);
    EXPECT_EQ(dot1(1e-160, 10.0), 1e-160 * 10.0);
    // The product 1e-307 is still a normal double, the smallest being about 2.2e-308. The expected
    // zero therefore comes from the guard and not from underflow, unlike the 1e-400 of the first
    // case.
    EXPECT_EQ(dot1(1e-152, 1e-155), 0.0);
    EXPECT_EQ(dot1(0.5, 1e-307), 0.0);   // the product would fall below the guard squared
    EXPECT_EQ(dot1(3.0, 4.0), 12.0);
    // Bounds only: plain sum over the free list.
    w.p.has_bounds = 1;
    w.p.n_active_bounds = 1;
    Vec u = {1, 100, 2, 3, 4}, v = {1, 100, 1, 1, 1e-200};
    // Variable 1 is at its bound, so its 100 * 100 is left out. The last term is far below the
    // rounding of 6, so the sum is 6 whether or not the guard drops it.
    EXPECT_EQ(nlp_reduced_dot(&w.p, nullptr, nullptr, u.data(), v.data()), 1 + 2 + 3 + 4e-200);
    // Linear constraints: the reduced vectors over n_red.
    w.p.has_linear = 1;
    w.p.n_active = 1;
    Vec ru = {1, 2, 3, 100}, rv = {1, 1, 1, 100};
    // Now the roles swap: the full-space pointers may be null and only the first n_red = 3
    // components count, giving 1 + 2 + 3. The trailing 100 * 100 would show a loop running to
    // n_free.
    EXPECT_EQ(nlp_reduced_dot(&w.p, ru.data(), rv.data(), nullptr, nullptr), 6.0);
}

TEST(ReducedSpace, ReduceHessianNullSpace) {
    Working w;
    const int n = 5;
    std::mt19937 rng(3);
    Vec H = random_vec(15, rng);
    // A positive diagonal does not make the random matrix positive definite, so a diagonal entry
    // of the reduced matrix can still come out negative or zero.
    for (int i = 0; i < n; ++i) H[pk(i, i)] = 2.0 + i;
    Vec out(15, -1.0), pg(n);
    w.p.f = 3.0;
    nlp_reduce_hessian(&w.p, 2, 0, pg.data(), H.data(), out.data());
    double best = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int m = 0; m <= i; ++m) {
            double s = 0.0;
            // Entry (i, m) of Z' H_FF Z by the plain double sum. The free list is unsorted, so pk
            // is called with row below column as well as above and has to give the same packed
            // position for both.
            for (int j = 0; j < 4; ++j)
                for (int l = 0; l < 4; ++l)
                    s += w.z(j, i) * H[pk(w.fx.free_index[j], w.fx.free_index[l])] * w.z(l, m);
            EXPECT_NEAR(out[pk(i, m)], s, 1e-12);
        }
        double h = out[pk(i, i)];
        // The measure is the largest |pg_i| / sqrt(|h_ii * f|) over positive diagonal entries
        // only. For instance pg_i = 6, h_ii = 12 and f = 3 would contribute 6 / sqrt(36) = 1.
        if (h > 0) best = std::fmax(best, std::fabs(pg[i]) / std::sqrt(std::fabs(h * 3.0)));
    }
    EXPECT_NEAR(w.p.scaled_grad_measure, best, 1e-15);
    Vec ref(5);
    nlp_projected_gradient(&w.p, 1, ref.data());
    // The gradient returned along with the matrix has to match the separate projection kernel
    // exactly.
    EXPECT_EQ(Vec(pg.begin(), pg.begin() + 3), Vec(ref.begin(), ref.begin() + 3));
    // f = 0: the measure is 0.
    w.p.f = 0.0;
    // A zero f would make every denominator zero, so the measure has to be set without dividing.
    nlp_reduce_hessian(&w.p, 2, 0, pg.data(), H.data(), out.data());
    EXPECT_EQ(w.p.scaled_grad_measure, 0.0);
    // No free variable: both measures 0, nothing touched.
    w.p.n_active_bounds = 5;
    w.p.n_active = 0;
    // The value 7 makes sure both measures are really written on this early path and do not merely
    // happen to be zero.
    w.p.max_proj_grad = w.p.scaled_grad_measure = 7.0;
    Vec before = out;
    nlp_reduce_hessian(&w.p, 2, 0, pg.data(), H.data(), out.data());
    EXPECT_EQ(w.p.max_proj_grad, 0.0);
    EXPECT_EQ(w.p.scaled_grad_measure, 0.0);
    EXPECT_EQ(out, before);
}

TEST(ReducedSpace, ReduceHessianBoundsInPlace) {
    Working w;
    w.p.has_linear = 0;
    w.p.n_active = 0;
    w.p.technique = kNlpNrridg;
    w.fx.free_index = {4, 2, 1, 0, 3};   // any order; rebuilt from the status
    w.fx.status = {0, 1, 0, 0, 0};
    Vec H(15);
    // Off the diagonal the value spells out its row and column, and the extra 20 makes the
    // diagonal 20, 31, 42, 53, 64. All are positive, so each free variable takes part in the
    // measure.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j <= i; ++j) H[pk(i, j)] = 10 * i + j + (i == j ? 20 : 0);
    // Phase 1 compresses H in place, so the comparison needs this copy of the full matrix.
    Vec full = H, pg(5), out(15);
    w.p.f = 2.0;
    nlp_reduce_hessian(&w.p, 1, 0, pg.data(), H.data(), out.data());
    // The free variables come out ascending with the bound one last, whatever order the list had
    // before.
    EXPECT_EQ(w.fx.free_index, (std::vector<int>{0, 2, 3, 4, 1}));
    std::vector<int> keep = {0, 2, 3, 4};
    // Row and column 1 vanish and the rest closes up: entry (1, 0) now holds the old (2, 0), which
    // is 20.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j) EXPECT_EQ(H[pk(i, j)], full[pk(keep[i], keep[j])]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pg[i], w.g[keep[i]]);
    double best = 0.0;
    for (int i = 0; i < 4; ++i)
        best = std::fmax(best, std::fabs(pg[i]) / std::sqrt(std::fabs(H[pk(i, i)] * 2.0)));
    EXPECT_EQ(w.p.scaled_grad_measure, best);
    // Phase 2 into out; diagonal form gives a packed diagonal matrix.
    Vec d = {1, 2, 3, 4, 5}, o(10, -1.0);
    nlp_reduce_hessian(&w.p, 2, 2, pg.data(), d.data(), o.data());
    // The kept diagonal entries 1, 3, 4, 5 land at packed positions 0, 2, 5 and 9, and the
    // off-diagonal places are overwritten with zeros.
    EXPECT_EQ(o, (Vec{1, 0, 3, 0, 0, 4, 0, 0, 0, 5}));
    // Phase 1 diagonal: compressed in place.
    nlp_reduce_hessian(&w.p, 1, 2, pg.data(), d.data(), o.data());
    // The result stays a plain vector here, without the packed layout that phase 2 produces.
    EXPECT_EQ(Vec(d.begin(), d.begin() + 4), (Vec{1, 3, 4, 5}));
    // A status that disagrees with the active count is an internal inconsistency.
    w.fx.status = {0, 0, 0, 0, 0};
    EXPECT_EQ(abort_status([&] { nlp_reduce_hessian(&w.p, 1, 0, pg.data(), H.data(), out.data()); }),
              9999);
}

// Sparse storage with bounds: the variable map marks bound variables by -(position+1)
// and the load goes through it (the bound variable's diagonal stays 0); without
// constraints the whole diagonal is loaded.
TEST(ReducedSpace, SparseFormLoadsThroughTheMap) {
    Working w;
    w.p.has_linear = 0;
    w.p.n_active = 0;
    w.p.technique = kNlpNrridg;
    Vec H = {1, 2, 3, 4, 5, 0}, out(6, -1.0), aux(5);
    nlp_reduce_matrix(&w.p, 2, 1, 1, aux.data(), H.data(), out.data());
    // Variable 0 sits at position 1 of the list, 2 at 3, 3 at 0 and 4 at 2. Variable 1 is at
    // position 4, which is stored as -(4 + 1) = -5; the shift by one keeps a bound variable at
    // position 0 distinguishable from a free one.
    EXPECT_EQ(w.fx.smap, (std::vector<int>{1, -5, 3, 0, 2}));   // free list 3, 0, 4, 2 | 1
    EXPECT_EQ(w.fx.spmap, w.fx.smap);                             // identity order
    // The loaded diagonal stays in variable order and is not compressed to the free variables.
    EXPECT_EQ(Vec(out.begin(), out.begin() + 5), (Vec{1, 0, 3, 4, 5}));
    w.p.has_bounds = 0;
    w.p.n_active_bounds = 0;
    nlp_reduce_matrix(&w.p, 2, 1, 1, aux.data(), H.data(), out.data());
    EXPECT_EQ(Vec(out.begin(), out.begin() + 5), (Vec{1, 2, 3, 4, 5}));
}

TEST(ReducedSpace, ReduceMatrixChoosesNullSpaceByFlag) {
    Working w;
    w.p.n_active = 0;   // n_red = n_free = 4
    w.p.technique = kNlpNrridg;
    Vec H(15);
    for (int i = 0; i < 15; ++i) H[i] = i + 1;
    Vec a(15), b(15), aux(5);
    // The third argument selects the form: 0 multiplies by the basis, 1 only picks out the free
    // rows and columns. The references below read H after both calls, so neither may change it.
    nlp_reduce_matrix(&w.p, 1, 0, 0, aux.data(), H.data(), a.data());   // Z' H Z
    nlp_reduce_matrix(&w.p, 1, 1, 0, aux.data(), H.data(), b.data());   // free submatrix
    for (int i = 0; i < 4; ++i)
        for (int m = 0; m <= i; ++m) {
            double s = 0.0;
            for (int j = 0; j < 4; ++j)
                for (int l = 0; l < 4; ++l)
                    s += w.z(j, i) * H[pk(w.fx.free_index[j], w.fx.free_index[l])] * w.z(l, m);
            EXPECT_NEAR(a[pk(i, m)], s, 1e-11);
            // The submatrix follows the order of the free list and is not sorted: b(1, 0) is the
            // entry of H for variables 0 and 3.
            EXPECT_EQ(b[pk(i, m)], H[pk(w.fx.free_index[i], w.fx.free_index[m])]);
        }
}

TEST(ReducedSpace, MeasureSnapsOntoBounds) {
    Working w;
    w.p.has_linear = 0;
    w.p.n_active = 0;
    w.p.technique = kNlpNrridg;
    w.fx.free_index = {0, 2, 3, 4, 1};
    // From 0.5 down to the bound 0 variable 0 can move by at most -0.5, and from 0.25 up to 1
    // variable 2 can move by at most 0.75.
    w.fx.lower[0] = 0.0;
    w.fx.x0[0] = 0.5;
    w.fx.upper[2] = 1.0;
    w.fx.x0[2] = 0.25;
    struct Case {
        // The first step stops 1e-9 short of the bound and is pulled onto it, the second
        // overshoots and is cut back, and the third is clear of the bound and stays as it is.
        double v, want;
    } cases[] = {{-0.5 + 1e-9, -0.5}, {-0.6, -0.5}, {-0.4, -0.4}};
    for (auto c : cases) {
        Vec v = {c.v, 0.8, 0.1, 0.2}, out(5, -3.0);
        double m = nlp_reduced_measure(&w.p, 1, v.data(), out.data());
        EXPECT_NEAR(m, std::sqrt(c.v * c.v + 0.64 + 0.01 + 0.04), 1e-15);   // before snapping
        EXPECT_EQ(v[0], c.want);
        EXPECT_EQ(v[1], 0.75);   // passes the upper bound of variable 2
        // The snapped step is scattered through the free list, with an explicit zero for bound
        // variable 1.
        EXPECT_EQ(out, (Vec{c.want, 0.0, 0.75, 0.1, 0.2}));
    }
    Vec v = {1, 0, 0, 0}, out(5);
    w.fx.g = {2, 9, 9, 9, 9};
    // With g'v = 2 * 1 > 0, mode 2 returns -1 and not the length 1 of the vector.
    EXPECT_EQ(nlp_reduced_measure(&w.p, 2, v.data(), out.data()), -1.0);
    w.p.hescal = 1;
    w.fx.hescal_d = {3, 1, 1, 1, 1};
    // The call may move components of v onto bounds, so the vector is set afresh before the scaled
    // case. Its only entry is then weighted by 3, giving 3.
    v = {1, 0, 0, 0};
    EXPECT_EQ(nlp_reduced_measure(&w.p, 1, v.data(), out.data()), 3.0);
    // No free direction: 0 and out untouched.
    w.p.n_active_bounds = 5;
    Vec keep(5, 6.0);
    EXPECT_EQ(nlp_reduced_measure(&w.p, 1, v.data(), keep.data()), 0.0);
    EXPECT_EQ(keep, Vec(5, 6.0));
}

TEST(ReducedSpace, ExpandDirection) {
    Working w;
    w.p.n_active = 0;
    w.p.technique = kNlpNrridg;   // identity form: work[free_index[i]] = -s[i]
    // Equality with 10 has to count as within the limit. Negating the zero components may give
    // -0.0, which compares equal to 0.
    Vec s = {6, 0, 8, 0};   // norm exactly 10: not rescaled
    nlp_expand_reduced_direction(&w.p, s.data());
    EXPECT_EQ(w.fx.work, (Vec{0, 0, 0, -6, -8}));
    // 10.5 is over the limit, and the result is scaled to length 1, not to 10: 6.3 / 10.5 = 0.6
    // and 8.4 / 10.5 = 0.8.
    s = {6.3, 0, 8.4, 0};   // norm 10.5: unit length
    nlp_expand_reduced_direction(&w.p, s.data());
    EXPECT_NEAR(w.fx.work[3], -0.6, 1e-15);
    EXPECT_NEAR(w.fx.work[4], -0.8, 1e-15);
    EXPECT_EQ(w.fx.work[1], 0.0);   // the bound-held parameter does not move
    // Null-space form: -Z s.
    w.p.n_active = 1;
    // The norm is about 0.37, so the expected values carry no rescaling.
    Vec red = {0.1, 0.2, 0.3};
    nlp_expand_reduced_direction(&w.p, red.data());
    for (int j = 0; j < 4; ++j) {
        double t = 0.0;
        for (int i = 0; i < 3; ++i) t += w.z(j, i) * red[i];
        EXPECT_NEAR(w.fx.work[w.fx.free_index[j]], -t, 1e-15);
    }
}

// The free list for the sparse Hessian store: free variables first, in factor order with
// sparse storage, else ascending.
TEST(ReducedSpace, SparseHessianPermutation) {
    ProblemFixture fx(4);
    fx.sperm = {2, 0, 3, 1};   // factor position of each variable
    fx.p.hess_storage = kNlpHessSparse;
    EXPECT_EQ(nlp_sparse_hessian_permutation(&fx.p, 0), 0);
    // Ordering the variables by factor position 0, 1, 2, 3 gives 1, 3, 0, 2, the inverse of sperm.
    EXPECT_EQ(fx.free_index, (std::vector<int>{1, 3, 0, 2}));
    fx.status = {0, 1, 0, 0};   // variable 1 at a bound
    fx.p.n_active_bounds = 1;
    nlp_sparse_hessian_permutation(&fx.p, 0);
    // Variable 1 has the first factor position, yet being at a bound it moves to the end while the
    // others keep their relative order.
    EXPECT_EQ(fx.free_index, (std::vector<int>{3, 0, 2, 1}));
    fx.p.hess_storage = kNlpHessPacked;
    nlp_sparse_hessian_permutation(&fx.p, 0);
    EXPECT_EQ(fx.free_index, (std::vector<int>{0, 2, 3, 1}));
}

TEST(ReducedSpace, SecondWorkingSetFamilyAborts) {
    Working w;
    w.p.conset_mode = 2;
    Vec a(15), b(15), c(15);
    std::function<void()> calls[] = {
        [&] { nlp_to_reduced(&w.p, a.data(), b.data()); },
        [&] { nlp_from_reduced(&w.p, a.data(), b.data()); },
        [&] { nlp_free_space_gradient(&w.p, a.data()); },
        [&] { nlp_projected_gradient(&w.p, 1, a.data()); },
        [&] { nlp_expand_reduced_direction(&w.p, a.data()); },
        [&] { nlp_reduce_hessian(&w.p, 2, 0, a.data(), b.data(), c.data()); },
        [&] { nlp_reduce_matrix(&w.p, 1, 1, 0, a.data(), b.data(), c.data()); },
        [&] { nlp_reduced_measure(&w.p, 1, a.data(), b.data()); },
    };
    for (auto &f : calls) EXPECT_EQ(abort_status(f), 9999);
    // The dot product is the exception to the 9999 expected from the kernels above.
    EXPECT_EQ(abort_status([&] { nlp_reduced_dot(&w.p, a.data(), b.data(), a.data(), b.data()); }), -1);
}

TEST(Orthogonalize, PublishedExamples) {
    use_host_core();
    Vec v = {0, 4}, coef(2), work(2), buf(2);
    double r = -1;
    // With k = 0 there is nothing to project out, so the column pointer may be null and the call
    // only normalises: 4 is the length and (0, 1) the direction.
    EXPECT_EQ(nlp_orthogonalize_vector(0, 2, 0, 2, 1, 1, nullptr, v.data(), coef.data(), &r,
                                       work.data(), buf.data()),
              0);
    EXPECT_EQ(r, 4.0);
    EXPECT_EQ(v, (Vec{0, 1}));
    Vec cols = {1, 0, 0, 1};   // k = m: v lies in the span
    v = {3, 4};
    EXPECT_EQ(nlp_orthogonalize_vector(0, 2, 2, 2, 1, 1, cols.data(), v.data(), coef.data(), &r,
                                       work.data(), buf.data()),
              0);
    // Two orthonormal columns already span the plane, so no new direction exists and v has to
    // become zero instead of normalised rounding noise.
    EXPECT_EQ(v, (Vec{0, 0}));
    EXPECT_EQ(r, 0.0);
    EXPECT_EQ(coef, (Vec{3, 4}));
    Vec e1 = {1, 0};
    v = {1, 1e-20};
    EXPECT_EQ(nlp_orthogonalize_vector(0, 2, 1, 2, 1, 1, e1.data(), v.data(), coef.data(), &r,
                                       work.data(), buf.data()),
              0);
    // The remainder 1e-20 is tiny against the length 1 of v but still a true direction, so it is
    // normalised and its size reported in r. A tolerance relative to v would lose it.
    EXPECT_EQ(v, (Vec{0, 1}));
    EXPECT_EQ(r, 1e-20);
    EXPECT_EQ(coef[0], 1.0);
    v = {2, 0};   // an exact multiple collapses to the least-weighted unit row
    EXPECT_EQ(nlp_orthogonalize_vector(0, 2, 1, 2, 1, 1, e1.data(), v.data(), coef.data(), &r,
                                       work.data(), buf.data()),
              0);
    // r = 0 tells the caller that the returned unit vector is a substitute and not part of the
    // original v.
    EXPECT_EQ(v, (Vec{0, 1}));
    EXPECT_EQ(r, 0.0);
    EXPECT_EQ(coef[0], 2.0);
    v = {0, 0};
    EXPECT_EQ(nlp_orthogonalize_vector(0, 2, 1, 2, 1, 1, e1.data(), v.data(), coef.data(), &r,
                                       work.data(), buf.data()),
              -2);
    // Two orthonormal columns cannot exist in dimension m = 1, so the shape is rejected with its
    // own code.
    EXPECT_EQ(nlp_orthogonalize_vector(0, 1, 2, 2, 1, 1, e1.data(), v.data(), coef.data(), &r,
                                       work.data(), buf.data()),
              -1);
}

// The same columns from memory and from a utility stream give the same result; a
// strided v and coefficients; a failing read ends the run with 1020.
TEST(Orthogonalize, StreamMatchesMemory) {
    use_host_core();
    const int m = 5, k = 2;
    std::mt19937 rng(19);
    Vec c0 = random_vec(m, rng), c1 = random_vec(m, rng);
    // orthonormalise the two columns
    auto norm = [](Vec &a) {
        double s = 0;
        for (double e : a) s += e * e;
        for (double &e : a) e /= std::sqrt(s);
    };
    // The first column has to have unit length before d is taken, since only then is d * c0 the
    // exact projection to subtract.
    norm(c0);
    double d = 0;
    for (int i = 0; i < m; ++i) d += c0[i] * c1[i];
    for (int i = 0; i < m; ++i) c1[i] -= d * c0[i];
    norm(c1);
    // The leading dimension 7 exceeds m = 5, so a kernel that steps by m would read padding as the
    // second column. The stream holds the columns back to back.
    Vec mem(2 * 7, 0.0);
    for (int i = 0; i < m; ++i) {
        mem[i] = c0[i];
        mem[7 + i] = c1[i];
    }
    register_stream_fakes();   // the stream below is the fakes' in-memory one
    FakeStream st;
    st.bytes.resize(2 * m * sizeof(double));
    std::memcpy(st.bytes.data(), c0.data(), m * sizeof(double));
    std::memcpy(st.bytes.data() + m * sizeof(double), c1.data(), m * sizeof(double));
    Vec v0 = random_vec(m, rng);
    Vec va(2 * m, 0.0), vb(2 * m, 0.0);
    for (int i = 0; i < m; ++i) va[2 * i] = vb[2 * i] = v0[i];
    Vec ca(4, 0.0), cb(4, 0.0), work(m), buf(m);
    double ra, rb;
    EXPECT_EQ(nlp_orthogonalize_vector(0, m, k, 7, 2, 2, mem.data(), va.data(), ca.data(), &ra,
                                       work.data(), buf.data()),
              0);
    // The column argument now carries the stream, and the leading dimension is passed as 0.
    EXPECT_EQ(nlp_orthogonalize_vector(1, m, k, 0, 2, 2, &st, vb.data(), cb.data(), &rb, work.data(),
                                       buf.data()),
              0);
    // Equality is exact, so both sources have to go through the same arithmetic in the same order.
    // The unused odd slots are compared as well and must still be zero.
    EXPECT_EQ(va, vb);
    EXPECT_EQ(ca, cb);
    EXPECT_EQ(ra, rb);
    double dot0 = 0, dot1 = 0, nn = 0;
    for (int i = 0; i < m; ++i) {
        dot0 += va[2 * i] * c0[i];
        dot1 += va[2 * i] * c1[i];
        nn += va[2 * i] * va[2 * i];
    }
    EXPECT_NEAR(dot0, 0.0, 1e-15);
    EXPECT_NEAR(dot1, 0.0, 1e-15);
    EXPECT_NEAR(nn, 1.0, 1e-15);
    // v0 = ca[0] c0 + ca[2] c1 + ra va
    for (int i = 0; i < m; ++i) EXPECT_NEAR(ca[0] * c0[i] + ca[2] * c1[i] + ra * va[2 * i], v0[i], 1e-14);
    // Set only after the comparisons, because from here on reads from this stream fail.
    st.fail_read_status = -5;
    EXPECT_EQ(abort_status([&] {
                  nlp_orthogonalize_vector(1, m, k, 0, 1, 1, &st, v0.data(), cb.data(), &rb,
                                           work.data(), buf.data());
              }),
              1020);
}

TEST(SubsetProducts, PackedAndHessian) {
    ProblemFixture fx(3);
    Vec A = {1, 2, 3, 4, 5, 6};   // [[1,2,4],[2,3,5],[4,5,6]]
    int idx[2] = {2, 0};
    Vec x = {1, 10}, y(2, -1.0);
    nlp_packed_symv(2, idx, A.data(), x.data(), y.data());
    // Rows and columns 2 and 0 give [[6, 4], [4, 1]]; the product follows the order of idx, 46
    // then 14.
    EXPECT_EQ(y, (Vec{6 * 1 + 4 * 10, 4 * 1 + 1 * 10}));
    Vec x3 = {1, 2, 3}, y3(3);
    nlp_packed_symv(3, nullptr, A.data(), x3.data(), y3.data());
    EXPECT_EQ(y3, matvec(unpack_sym(A, 3), x3, 3));
    nlp_packed_symv(0, nullptr, A.data(), x3.data(), y3.data());   // writes nothing
    EXPECT_EQ(y3, matvec(unpack_sym(A, 3), x3, 3));
    Vec h = {2, 3, 5};
    int sub[2] = {2, 1};
    nlp_hessian_symv(&fx.p, 2, 2, sub, h.data(), x.data(), y.data());
    // In the diagonal form h holds one value per variable, so the result is h[2] * 1 = 5 and h[1]
    // * 10 = 30.
    EXPECT_EQ(y, (Vec{5, 30}));
    nlp_hessian_symv(&fx.p, 0, 2, idx, A.data(), x.data(), y.data());
    EXPECT_EQ(y, (Vec{46, 14}));
    // Sparse storage: the fixture's index has no off-diagonal entries.
    nlp_hessian_symv(&fx.p, 1, 3, nullptr, A.data(), x3.data(), y3.data());
    // The first three values are read as the diagonal here, not as a packed triangle, giving 1, 4,
    // 9.
    EXPECT_EQ(y3, (Vec{A[0] * 1, A[1] * 2, A[2] * 3}));
}

}  // namespace
