// The gathering after a program run by the levels' index maps against a gathering that
// reads the requests' indices as it goes (written out below, the sums as the chain rule
// defines them): the same targets, bit for bit, for every bit set,
// normal and discrete levels, a finite and a non-finite log-likelihood, with non-finite,
// negative-zero and skipped (third-order l > m) entries among the results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "host/core/host_core.h"
#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr int kN = 3, kQ = 2, kQQ = kQ * (kQ + 1) / 2;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A request over the given (function, variable) entries whose values live in `cells`.
struct Request {
    std::vector<int32_t> func, wrt;
    std::vector<double> cells;
    std::vector<double *> slots;
    DerivRequest r{};
    Request(std::vector<int32_t> f, std::vector<int32_t> w, std::vector<double> v)
        : func(std::move(f)), wrt(std::move(w)), cells(std::move(v)) {
        for (double &c : cells) slots.push_back(&c);
        r.results.count = int32_t(cells.size());
        r.results.value_slots = slots.data();
        r.func = func.data();
        r.wrt = wrt.data();
    }
};

inline double slot(const DerivRequest *r, int k) { return *r->results.value_slots[k]; }

// d mean_e / d theta_p summed into out[p] * y over the expression-derivative entries.
void through_means(const RandomLevel *lv, int e, int n, double y, double *out) {
    const DerivRequest *x = lv->expr_deriv_request;
    for (int k = 0; k < x->results.count; k++) {
        if (x->func[k] != e || x->wrt[k] >= n) continue;
        double d = slot(x, k);
        if (std::isfinite(d)) out[x->wrt[k]] += d * y;
    }
}

// The reference: every request entry looked at on every run, each sum in entry order.
int reference_gather(ProcContext *ctx, int b) {
    const int n = ctx->n_params;
    if (b == kVtGatherValue) {
        double v = *ctx->ll_value;
        ctx->obs_ll = std::isfinite(v) ? v : -kNumBig;
        return std::isfinite(v) ? 0 : 1;
    }
    for (int li = 0; li < ctx->n_random; li++) {
        RandomLevel *lv = ctx->levels[li];
        const int q = lv->n_effects, qq = q * (q + 1) / 2;
        const DerivRequest *d1 = lv->d1_request, *d2 = lv->d2_request, *d3 = lv->d3_request;
        if (!(b & (kVtGatherGradient | kVtGatherEffectHessian | kVtGatherMixed | kVtGatherThird))) break;
        if (b & kVtGatherGradient) std::memset(lv->gradient, 0, size_t(q + n) * sizeof(double));
        if (b & (kVtGatherEffectHessian | kVtGatherMixed | kVtGatherThird)) {
            std::memset(lv->q_work, 0, size_t(q) * sizeof(double));
            for (int k = 0; k < d1->results.count; k++)
                if (d1->wrt[k] >= n) lv->q_work[d1->wrt[k] - n] = slot(d1, k);
        }
        if (b & (kVtGatherEffectHessian | kVtGatherThird)) {
            std::memset(lv->effect_hessian, 0, size_t(qq) * sizeof(double));
            const int o = ctx->mixed_derivs ? n : 0;
            for (int k = 0; k < d2->results.count; k++) {
                int c = d2->wrt[k], r = d2->func[k];
                if (c >= o) lv->effect_hessian[num_packed_sym_index(r, c - o)] = slot(d2, k);
            }
        }
        if (b & kVtGatherThird) {
            std::memset(lv->third, 0, size_t(q + n) * qq * sizeof(double));
            const DerivRequest *x = lv->expr_deriv_request;
            for (int k = 0; k < d3->results.count; k++) {
                int l = d3->wrt[k], w = d3->func[k];
                int m = d2->func[w], c = d2->wrt[w];
                double y = slot(d3, k);
                if (l > m || !std::isfinite(y)) continue;
                int idx = num_packed_sym_index(l, m);
                lv->third[size_t(c) * qq + idx] += y;
                if (c < n) continue;
                for (int t = 0; t < x->results.count; t++)
                    if (x->func[t] == c - n && x->wrt[t] < n) lv->third[size_t(x->wrt[t]) * qq + idx] += slot(x, t) * y;
            }
        }
        if (b & (kVtGatherMixed | kVtGatherThird)) {
            std::memset(lv->mixed_block, 0, size_t(q) * n * sizeof(double));
            for (int k = 0; k < d2->results.count; k++) {
                int c = d2->wrt[k], r = d2->func[k];
                double y = slot(d2, k);
                if (!std::isfinite(y)) continue;
                if (c < n)
                    lv->mixed_block[size_t(r) * n + c] += y;
                else
                    through_means(lv, c - n, n, y, lv->mixed_block + size_t(r) * n);
            }
        }
    }
    double v = *ctx->ll_value;
    if (!std::isfinite(v)) {
        if (b & kVtGatherValue) ctx->obs_ll = -kNumBig;
        return 1;
    }
    if (b & kVtGatherValue) ctx->obs_ll = v;
    for (int li = 0; li < ctx->n_random; li++) {
        RandomLevel *lv = ctx->levels[li];
        const int q = lv->n_effects, qq = q * (q + 1) / 2;
        if (b & kVtGatherGradient) {
            const DerivRequest *d1 = lv->d1_request;
            const bool effects_only = (b & kVtGatherEffectsOnly) != 0;
            for (int k = 0; k < d1->results.count; k++) {
                int w = d1->wrt[k];
                if (effects_only && w < n) continue;
                double y = slot(d1, k);
                lv->gradient[w] += y;
                if (!effects_only && w >= n && lv->dist_kind == kVtDistNormal) through_means(lv, w - n, n, y, lv->gradient);
            }
        }
        if (b & kVtGatherEffectHessian)
            for (int i = 0; i < qq; i++) lv->inner_hessian[i] += lv->effect_hessian[i];
        if (b & kVtGatherMixed) std::memcpy(lv->mixed_last, lv->mixed_block, size_t(q) * n * sizeof(double));
        if (b & kVtGatherThird)
            for (int i = 0; i < (q + n) * qq; i++) lv->third_sum[i] += lv->third[i];
    }
    return 0;
}

struct GatherFixture {
    ProcContext ctx{};
    RandomLevel level{};
    RandomLevel *levels[1] = {&level};
    double ll = 0.0;
    // Parameters 0..2, effects 3..4; parameter 1 has no first derivative.
    Request d1{{0, 0, 0, 0}, {0, 2, 3, 4}, {0.5, -0.0, -1.25, 2.0}};
    // Rows are effects; columns joint variables (mixed derivatives on).
    Request d2{{0, 0, 1, 1, 0, 1}, {3, 0, 4, 2, 2, 3}, {-2.0, 0.75, -3.5, kNaN, -0.0, 1.5}};
    // Functions are d2 entries, variables effects; (l = 1, m = 0) entries are skipped.
    Request d3{{0, 0, 2, 2, 5, 1, 3}, {0, 1, 1, 0, 1, 0, 1}, {0.25, 9.0, -0.5, 1.0, kInf, 0.125, -0.75}};
    // Means 0 and 1 by parameters (one value not finite), and a covariance expression.
    Request dx{{0, 1, 0, 2, 1}, {1, 0, 2, 0, 2}, {1.5, -2.0, kNaN, 4.0, 0.5}};
    std::vector<double> gradient, q_work, effect_hessian, third, third_sum, mixed_block, mixed_last, inner_hessian;

    GatherFixture() {
        host_core_init();
        mod_root = host_root();
        mod_session = host_session();
        ctx.n_params = kN;
        ctx.n_random = 1;
        ctx.levels = levels;
        ctx.mixed_derivs = 1;
        ctx.ll_value = &ll;
        level.n_effects = kQ;
        level.d1_request = &d1.r;
        level.d2_request = &d2.r;
        level.d3_request = &d3.r;
        level.expr_deriv_request = &dx.r;
    }

    // Targets start from values the sums keep (a negative zero among them), the blocks
    // gathered afresh from leftovers.
    void reset() {
        gradient.assign(kQ + kN, 7.0);
        q_work.assign(kQ, 7.0);
        effect_hessian.assign(kQQ, 7.0);
        third.assign((kQ + kN) * kQQ, 7.0);
        third_sum.assign((kQ + kN) * kQQ, 0.0);
        third_sum[1] = -0.0;
        mixed_block.assign(kQ * kN, 7.0);
        mixed_last.assign(kQ * kN, 7.0);
        inner_hessian.assign(kQQ, 0.5);
        inner_hessian[0] = -0.0;
        level.gradient = gradient.data();
        level.q_work = q_work.data();
        level.effect_hessian = effect_hessian.data();
        level.third = third.data();
        level.third_sum = third_sum.data();
        level.mixed_block = mixed_block.data();
        level.mixed_last = mixed_last.data();
        level.inner_hessian = inner_hessian.data();
        ctx.obs_ll = 7.0;
    }

    // Every target's bytes after one gathering with the given bits.
    // Without a map, by the reference.
    std::vector<uint64_t> gather(int bits, const VtGatherMap *map) {
        reset();
        level.gather_map = map;
        ctx.gather_bits = bits;
        const int r = map ? vt_gather_derivatives(&ctx) : reference_gather(&ctx, bits);
        std::vector<uint64_t> out{uint64_t(r)};
        auto put = [&out](const std::vector<double> &v) {
            for (double x : v) {
                uint64_t u;
                std::memcpy(&u, &x, sizeof u);
                out.push_back(u);
            }
        };
        put(gradient), put(q_work), put(effect_hessian), put(third), put(third_sum);
        put(mixed_block), put(mixed_last), put(inner_hessian), put({ctx.obs_ll});
        return out;
    }
};

TEST(Gathering, IndexMapsGiveTheRequestsTargetsBitForBit) {
    GatherFixture f;
    for (int dist : {kVtDistNormal, kVtDistDiscrete}) {
        f.level.dist_kind = dist;
        f.level.gather_map = nullptr;
        ASSERT_TRUE(vt_gather_maps(&f.ctx));
        const VtGatherMap *map = f.level.gather_map;
        ASSERT_NE(map, nullptr);
        for (double ll : {-1.75, kNaN}) {
            f.ll = ll;
            for (int bits = 1; bits < 64; bits++) {
                SCOPED_TRACE(testing::Message() << "dist " << dist << " ll " << ll << " bits " << bits);
                EXPECT_EQ(f.gather(bits, nullptr), f.gather(bits, map));
            }
        }
    }
}

TEST(Gathering, TheMapsAreBuiltOnceAndNotOnAWorkersCopy) {
    GatherFixture f;
    ASSERT_TRUE(vt_gather_maps(&f.ctx));
    const VtGatherMap *map = f.level.gather_map;
    ASSERT_TRUE(vt_gather_maps(&f.ctx));
    EXPECT_EQ(f.level.gather_map, map);

    GatherFixture w;
    VtProgramView view{};
    w.ctx.program_view = &view;
    ASSERT_TRUE(vt_gather_maps(&w.ctx));
    EXPECT_EQ(w.level.gather_map, nullptr);
}

}  // namespace

namespace {

// A quadrature point's direct gathering against gathering into the level's gradient, then
// adding the value into the point's cell and the gradient into the point arrays, as a pass
// did before: a discrete level and a normal one without means by the parameters (the maps
// where each gradient element is one entry), values and cells that end the point, and
// point arrays holding -0 (which a -0 derivative must turn into +0).
TEST(Gathering, APointsDirectGatheringAddsWhatTheLevelsGradientWould) {
    constexpr int kPoints = 3, kP = 1;
    for (int dist : {kVtDistDiscrete, kVtDistNormal}) {
        GatherFixture f;
        f.level.dist_kind = dist;
        f.level.expr_deriv_request = dist == kVtDistNormal ? nullptr : &f.dx.r;
        ASSERT_TRUE(vt_gather_maps(&f.ctx));
        ASSERT_TRUE(f.level.gather_map->point_direct);
        for (double ll : {-1.75, kNaN, -2e20})
            for (double start : {0.5, -kNumBig})
                for (bool grad : {true, false}) {
                    SCOPED_TRACE(testing::Message() << "dist " << dist << " ll " << ll << " cell " << start << " grad " << grad);
                    f.ll = ll;
                    std::vector<std::vector<double>> arrays[2];
                    std::vector<double> cells[2];
                    double obs[2];
                    bool kept[2];
                    for (int way = 0; way < 2; way++) {
                        f.reset();
                        arrays[way].assign(kN + kQ, std::vector<double>(kPoints, -0.0));
                        arrays[way][1][kP] = 3.0;
                        std::vector<double *> pa;
                        for (auto &a : arrays[way]) pa.push_back(a.data());
                        cells[way].assign(kPoints, start);
                        f.level.point_arrays = pa.data();
                        f.level.n_point_arrays = kN + kQ;
                        f.level.point_values = cells[way].data();
                        f.ctx.gather_bits = kVtGatherValue | kVtGatherGradient;
                        if (way == 0) {
                            vt_gather_derivatives(&f.ctx);
                            kept[0] = vt_cell_add(cells[0][kP], f.ctx.obs_ll, f.ctx.dist_code);
                            if (kept[0] && grad)
                                for (int i = 0; i < kN + kQ; i++) pa[size_t(i)][kP] += f.gradient[size_t(i)];
                        } else {
                            kept[1] = vt_gather_point(&f.ctx, &f.level, kP, grad);
                        }
                        obs[way] = f.ctx.obs_ll;
                    }
                    EXPECT_EQ(kept[0], kept[1]);
                    EXPECT_EQ(std::memcmp(&obs[0], &obs[1], sizeof(double)), 0);
                    EXPECT_EQ(std::memcmp(cells[0].data(), cells[1].data(), kPoints * sizeof(double)), 0);
                    for (int i = 0; i < kN + kQ; i++)
                        EXPECT_EQ(std::memcmp(arrays[0][size_t(i)].data(), arrays[1][size_t(i)].data(), kPoints * sizeof(double)), 0)
                            << "array " << i;
                }
    }
    // Terms through the means make some element a sum: no direct gathering.
    GatherFixture f;
    f.level.dist_kind = kVtDistNormal;
    ASSERT_TRUE(vt_gather_maps(&f.ctx));
    EXPECT_FALSE(f.level.gather_map->point_direct);
}

}  // namespace

namespace {

// A walk's sums besides the level's own, from start, bound to the fixture's level, which is
// to gather with bits.
struct WalkTargets {
    std::vector<double> grad, mixed_sum, cell;
    std::vector<std::vector<double>> arrays;
    std::vector<double *> pa;
    WalkTargets(GatherFixture &f, double start, int bits)
        : grad(kQ, start), mixed_sum(kQ * kN, start), cell(1, start), arrays(kN + kQ, std::vector<double>(1, start)) {
        for (auto &a : arrays) pa.push_back(a.data());
        f.level.mixed_sum = mixed_sum.data();
        f.level.point_values = cell.data();
        f.level.point_arrays = pa.data();
        f.level.n_point_arrays = kN + kQ;
        f.ctx.gather_bits = bits;
    }
};

// A mode search's walk gathered straight into its sums against the gathering into the run's
// blocks followed by the walk's additions (the effects' gradient subtracted, the mixed block,
// the point's cell and gradient added): every sum bit for bit, for each set of walk sums and
// of gather bits, values that end the cell, -0, NaN and infinite entries, and an effect
// Hessian element that two entries set (the last one holds). A value that is not finite or
// means that move with the parameters leave the walk to the general gathering.
TEST(Gathering, AWalksDirectGatheringAddsWhatTheBlocksWould) {
    GatherFixture f;
    f.level.dist_kind = kVtDistNormal;
    f.level.expr_deriv_request = nullptr;
    // Entry 6 sets the Hessian element (0, 1) that entry 5 set before it.
    Request d2{{0, 0, 1, 1, 0, 1, 0}, {3, 0, 4, 2, 2, 3, 4}, {-2.0, 0.75, -3.5, kNaN, -0.0, 1.5, 2.25}};
    f.level.d2_request = &d2.r;
    ASSERT_TRUE(vt_gather_maps(&f.ctx));
    ASSERT_TRUE(f.level.gather_map->walk_direct);
    const int full = kVtGatherValue | kVtGatherGradient | kVtGatherEffectHessian;
    const int walks[] = {kVtWalkSensitivity | kVtWalkPassCell | kVtWalkPassGradient, kVtWalkPassCell | kVtWalkPassGradient,
                         kVtWalkPassCell, kVtWalkSensitivity, 0};
    for (double ll : {-1.75, -2e20, kNaN})
        for (int walk : walks)
            for (int bits : {full | kVtGatherMixed | kVtGatherThird, full | kVtGatherMixed, full})
                for (double start : {0.0, 0.25}) {
                    if ((walk & kVtWalkSensitivity) && !(bits & kVtGatherMixed)) continue;
                    SCOPED_TRACE(testing::Message() << "ll " << ll << " walk " << walk << " bits " << bits << " start " << start);
                    f.ll = ll;
                    std::vector<double> sums[2];
                    bool direct = false;
                    for (int way = 0; way < 2; way++) {
                        f.reset();
                        std::fill(f.third_sum.begin(), f.third_sum.end(), start);
                        std::fill(f.inner_hessian.begin(), f.inner_hessian.end(), start);
                        WalkTargets t(f, start, bits);
                        std::vector<double> &grad = t.grad, &mixed_sum = t.mixed_sum, &cell = t.cell;
                        std::vector<std::vector<double>> &arrays = t.arrays;
                        if (way == 0) {
                            vt_gather_derivatives(&f.ctx);
                            for (int k = 0; k < kQ; k++) grad[size_t(k)] -= f.gradient[size_t(kN + k)];
                            if (walk & kVtWalkSensitivity)
                                for (int i = 0; i < kQ * kN; i++) mixed_sum[size_t(i)] += f.mixed_block[size_t(i)];
                            if ((walk & kVtWalkPassCell) && vt_cell_add(cell[0], f.ctx.obs_ll, f.ctx.dist_code) && (walk & kVtWalkPassGradient))
                                for (int i = 0; i < kN + kQ; i++) arrays[size_t(i)][0] += f.gradient[size_t(i)];
                        } else {
                            direct = vt_gather_walk(&f.ctx, &f.level, grad.data(), walk);
                            if (!direct) break;
                        }
                        for (const std::vector<double> *v : {&grad, &mixed_sum, &cell, &f.third_sum, &f.inner_hessian})
                            sums[way].insert(sums[way].end(), v->begin(), v->end());
                        for (const auto &a : arrays) sums[way].push_back(a[0]);
                        sums[way].push_back(f.ctx.obs_ll);
                    }
                    EXPECT_EQ(direct, std::isfinite(ll));
                    if (!direct) continue;
                    ASSERT_EQ(sums[0].size(), sums[1].size());
                    for (size_t i = 0; i < sums[0].size(); i++)
                        EXPECT_EQ(std::memcmp(&sums[0][i], &sums[1][i], sizeof(double)), 0)
                            << "sum " << i << ": " << sums[0][i] << " " << sums[1][i];
                }
    // Terms through the means make some element a sum of entries.
    GatherFixture g;
    g.level.dist_kind = kVtDistNormal;
    ASSERT_TRUE(vt_gather_maps(&g.ctx));
    EXPECT_FALSE(g.level.gather_map->walk_direct);
}

// A log-likelihood quadratic in the effects: a walk leaves out the third derivatives by three
// effects. Where they are what such a program's runs give (zeros of either sign, or not
// finite), every sum keeps its bits; other values stay out of the sums by three effects,
// while those by a parameter are summed as before.
TEST(Gathering, AQuadraticWalkLeavesOutThirdDerivativesByThreeEffects) {
    const int bits = kVtGatherValue | kVtGatherGradient | kVtGatherEffectHessian | kVtGatherMixed | kVtGatherThird;
    const int walk = kVtWalkSensitivity | kVtWalkPassCell | kVtWalkPassGradient;
    for (bool runs_zero : {true, false}) {
        SCOPED_TRACE(runs_zero ? "zero entries" : "other entries");
        GatherFixture f;
        f.level.dist_kind = kVtDistNormal;
        f.level.expr_deriv_request = nullptr;
        // Entries 0 to 4 are by two effects and an effect (d2 entries 0, 2 and 5).
        if (runs_zero)
            for (int k : {0, 1, 2, 3, 4}) f.d3.cells[size_t(k)] = k == 1 ? -0.0 : k == 2 ? kNaN : k == 4 ? kInf : 0.0;
        f.ll = -1.75;
        ASSERT_TRUE(vt_gather_maps(&f.ctx));
        std::vector<double> sums[2], third[2];
        for (int quadratic = 0; quadratic < 2; quadratic++) {
            f.reset();
            f.ctx.ll_quadratic = uint8_t(quadratic);
            WalkTargets t(f, 0.0, bits);
            std::fill(f.third_sum.begin(), f.third_sum.end(), 0.0);
            ASSERT_TRUE(vt_gather_walk(&f.ctx, &f.level, t.grad.data(), walk));
            for (const std::vector<double> *v : {&t.grad, &t.mixed_sum, &t.cell, &f.inner_hessian})
                sums[quadratic].insert(sums[quadratic].end(), v->begin(), v->end());
            for (const auto &a : t.arrays) sums[quadratic].push_back(a[0]);
            third[quadratic] = f.third_sum;
        }
        for (size_t i = 0; i < sums[0].size(); i++)
            EXPECT_EQ(std::memcmp(&sums[0][i], &sums[1][i], sizeof(double)), 0) << "sum " << i;
        int by_effect_summed = 0;
        for (size_t i = 0; i < third[0].size(); i++) {
            const bool by_effect = i >= size_t(kN * kQQ);
            const double want = by_effect && !runs_zero ? 0.0 : third[0][i];
            EXPECT_EQ(std::memcmp(&third[1][i], &want, sizeof(double)), 0) << "third " << i << ": " << third[1][i];
            by_effect_summed += by_effect && third[0][i] != 0.0;
        }
        EXPECT_EQ(by_effect_summed > 0, !runs_zero);
    }
}

}  // namespace
