// The gathering after a program run by the levels' index maps against the gathering that
// reads the requests' indices as it goes: the same targets, bit for bit, for every bit set,
// normal and discrete levels, a finite and a non-finite log-likelihood, with non-finite,
// negative-zero and skipped (third-order l > m) entries among the results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "host/core/host_core.h"
#include "module/module.h"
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
    std::vector<uint64_t> gather(int bits, const VtGatherMap *map) {
        reset();
        level.gather_map = map;
        ctx.gather_bits = bits;
        const int r = vt_gather_derivatives(&ctx);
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
