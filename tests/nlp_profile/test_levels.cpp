// Option normalisation, level lists and planned starting values of a profile.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "nlp/profile/nlp_profile.h"

namespace {

struct Levels {
    std::vector<double> lv;
    std::vector<int> fl;
    PclLevels out{};
    explicit Levels(PclOptions &opt) : lv(opt.n_alpha + kPclExtraLevels), fl(lv.size()) {
        out.levels = lv.data();
        out.flags = fl.data();
        pcl_level_list(&opt, &out);
        lv.resize(out.n_levels);
        fl.resize(out.n_levels);
    }
    std::vector<double> flagged() const {
        std::vector<double> a;
        for (size_t i = 0; i < lv.size(); ++i)
            if (fl[i]) a.push_back(lv[i]);
        return a;
    }
};

PclOptions own(std::vector<double> &alpha) {
    PclOptions o{};
    o.n_alpha = static_cast<int>(alpha.size());
    o.alpha = alpha.data();
    o.kind = 1;
    return o;
}

const std::vector<double> kGrid = {0.75, 0.5,   0.35, 0.2,    0.15,  0.1,
                                   0.075, 0.05, 0.035, 0.0225, 0.015, 0.01};

TEST(PclLevels, DefaultSetAndTheSameAlphasGivenByTheCaller) {
    double room[4] = {9, 9, 9, 9};
    PclOptions d{};
    d.defaults = 1;
    d.alpha = room;
    pcl_normalise_options(&d, nullptr, 3);
    EXPECT_EQ(d.kind, 2);
    EXPECT_EQ(d.n_alpha, 4);
    EXPECT_EQ(room[0], 0.5);
    EXPECT_EQ(room[3], 0.01);
    Levels def(d);
    EXPECT_EQ(def.lv, kGrid);
    EXPECT_EQ(def.fl, (std::vector<int>{0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(def.out.n_flagged, 4);
    EXPECT_EQ(def.out.n_alpha_slots, 12);

    std::vector<double> a = {0.01, 0.5, 0.05, 0.1};   // unsorted on purpose
    PclOptions o = own(a);
    Levels same(o);
    EXPECT_EQ(a, (std::vector<double>{0.5, 0.1, 0.05, 0.01}));
    EXPECT_EQ(same.lv, def.lv);
    EXPECT_EQ(same.fl, def.fl);
}

TEST(PclLevels, MergeAndThinningOfTheCallersLevels) {
    struct Case {
        std::vector<double> alpha, want_levels, want_flagged;
        int slots;
    };
    const Case cases[] = {
        // 0.3 goes between 0.35 and 0.2; 0.35 is then too close and is thinned out.
        {{0.3}, {0.75, 0.5, 0.3, 0.2, 0.15, 0.1, 0.075, 0.05, 0.035, 0.0225, 0.015, 0.01},
         {0.3}, 3},
        // Below the grid: appended and the last level.
        {{0.001}, {0.75, 0.5, 0.35, 0.2, 0.15, 0.1, 0.075, 0.05, 0.035, 0.0225, 0.015, 0.01, 0.001},
         {0.001}, 13},
        // No alphas: the grid survives unflagged.
        {{}, kGrid, {}, 0},
        // A repeated grid alpha yields two equal flagged levels.
        {{0.05, 0.05}, {0.75, 0.5, 0.35, 0.2, 0.15, 0.1, 0.075, 0.05, 0.05, 0.035, 0.0225, 0.015, 0.01},
         {0.05, 0.05}, 9},
    };
    for (const Case &c : cases) {
        std::vector<double> a = c.alpha;
        PclOptions o = own(a);
        Levels l(o);
        EXPECT_EQ(l.lv, c.want_levels) << c.alpha.size();
        EXPECT_EQ(l.flagged(), c.want_flagged);
        EXPECT_EQ(l.out.n_alpha_slots, c.slots);
    }
}

TEST(PclLevels, NormalisationOfTheCallersOptions) {
    NlpJob job{};
    int dummy = 0;
    job.output_fn = &dummy;
    std::vector<double> a = {0.1};
    int idx[3] = {2, 0, 1};
    PclOptions o = own(a);
    o.param_index = idx;
    o.n_param = 3;
    o.notify = 1;
    pcl_normalise_options(&o, &job, 5);
    EXPECT_EQ(o.kind, 3);
    EXPECT_EQ(o.sigma_mode, 1);
    EXPECT_EQ(o.print, 1);
    EXPECT_EQ(o.vectors, 1);
    EXPECT_EQ(o.notify, 1);
    Levels l(o);
    EXPECT_EQ(idx[0], 0);
    EXPECT_EQ(idx[2], 2);

    // No output callback: nothing can be reported through it; noprint silences tables.
    NlpJob quiet{};
    quiet.noprint = 1;
    PclOptions q = own(a);
    q.notify = 1;
    q.vectors = 1;
    pcl_normalise_options(&q, &quiet, 5);
    EXPECT_EQ(q.notify, 0);
    EXPECT_EQ(q.vectors, 0);
    EXPECT_EQ(q.print, 0);
    EXPECT_EQ(q.n_param, 5);
}

TEST(PclStartValues, DistancesBoundsAndRangeFactor) {
    double room[4];
    PclOptions d{};
    d.defaults = 1;
    d.alpha = room;
    pcl_normalise_options(&d, nullptr, 1);
    Levels l(d);
    const int m = l.out.n_levels;
    std::vector<double> s(m);
    const double inf = 1.7976931348623157e308;

    // With a standard error the distances are se * z(1 - level / 2): 0.05 -> 1.959964.
    pcl_start_values(l.out, 0, 10.0, 2.0, -inf, inf, NAN, s.data());
    EXPECT_NEAR(s[7], 10.0 + 2.0 * 1.959963984540054, 1e-12);
    EXPECT_NEAR(s[11], 10.0 + 2.0 * 2.5758293035489004, 1e-12);

    // Estimate 0 without a standard error: every start at 0.01 from it.
    pcl_start_values(l.out, 1, 0.0, NAN, -inf, inf, NAN, s.data());
    for (double v : s) EXPECT_EQ(v, -0.01);

    // A bound inside the planned range: equal steps, the last one on the bound.
    pcl_start_values(l.out, 1, 1.0, 1.0, 0.0, inf, NAN, s.data());
    EXPECT_NEAR(s[0], 1.0 - 1.0 / m, 1e-15);
    EXPECT_EQ(s[m - 1], 0.0);

    // Range factor: the same widening below and above estimates of either sign.
    for (double xhat : {-50.0, 50.0}) {
        std::vector<double> lo(m), hi(m);
        pcl_start_values(l.out, 1, xhat, 1.0, -inf, inf, 3.0, lo.data());
        pcl_start_values(l.out, 0, xhat, 1.0, -inf, inf, 3.0, hi.data());
        const double e = 2.5758293035489004 * 3.0;
        EXPECT_NEAR(lo[m - 1], xhat - e, 1e-9) << xhat;
        EXPECT_NEAR(hi[m - 1], xhat + e, 1e-9) << xhat;
        EXPECT_NEAR(hi[0] - xhat, e / m, 1e-9) << xhat;
    }
}

}  // namespace
