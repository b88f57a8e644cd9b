// The generated programs compiled and run by the host language, against an independent
// reference: a Runge-Kutta solution of the compartment equations (depot and central
// compartment) for the same doses, single and multiple, and steady states as the limit of
// repeated dosing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "host/lang/host_lang.h"
#include "tests/cmpt/cmpt_case.h"

namespace {

// ---------------------------------------------------------------------------
// Reference: dA0/dt = -ka*A0, dA1/dt = ka*A0 - k*A1 + (rates of the running infusions).

enum DoseKind { kBolusDose, kOralDose, kInfusionDose };
// A dose of any kind in one record. An infusion must carry a nonzero rate, because its length is
// found as amount / rate: 100 at rate 40 runs for 2.5. The other kinds are added at once at their
// time, and their rate, given as 0 in the cases, is not read.
struct Dose {
    double time, amount;
    DoseKind kind;
    double rate;   // infusions
};

// Amounts, not concentrations: callers divide by the scale themselves before comparing with a
// prediction.
struct Amounts {
    double depot, central;
};

// Both compartments start empty at the earliest cut, and the solution is carried from cut to cut,
// so that doses and changes of infusion rate fall between integration steps rather than inside
// one. Doses after t_end have no effect, and if t_end comes before every dose both amounts are 0.
Amounts simulate(const std::vector<Dose> &doses, double k, double ka, double t_end) {
    // t_end is a cut itself, so the list is not empty and, after the trimming below, ends with
    // t_end.
    std::vector<double> cuts{t_end};
    for (const Dose &d : doses) {
        cuts.push_back(d.time);
        // The end of an infusion is a jump in the inflow. Making it a cut keeps the inflow
        // constant within a piece, which the Runge-Kutta steps need to keep their accuracy.
        if (d.kind == kInfusionDose) cuts.push_back(d.time + d.amount / d.rate);
    }
    std::sort(cuts.begin(), cuts.end());
    // Needed for correctness, not only speed: the loop below adds every dose whose time equals the
    // cut, so a repeated cut would add it again. An oral dose and a bolus both at 0 would
    // otherwise each count twice. unique removes only neighbours, hence the sort first.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.erase(std::upper_bound(cuts.begin(), cuts.end(), t_end), cuts.end());
    double a0 = 0, a1 = 0;
    for (size_t c = 0; c < cuts.size(); ++c) {
        const double t = cuts[c];
        // Exact comparison of doubles works here because the cuts are copies of the dose times. A
        // bolus goes straight into the central compartment, an oral dose into the depot.
        for (const Dose &d : doses)
            if (d.kind != kInfusionDose && d.time == t) (d.kind == kBolusDose ? a1 : a0) += d.amount;
        // The break comes after the doses of this cut were added, so a dose given exactly at t_end
        // counts in full. The one-dose cases at t = 0 rely on it: a bolus of 100 with scale 2.5
        // must give 40 there.
        if (c + 1 == cuts.size()) break;
        const double to = cuts[c + 1];
        // Total inflow during this piece. Overlapping infusions add up, and one that ends at t is
        // already left out, since its end is computed by the same expression as the cut.
        double r = 0;
        for (const Dose &d : doses)
            if (d.kind == kInfusionDose && d.time <= t && t < d.time + d.amount / d.rate) r += d.rate;
        // Steps of at most 1e-3: a piece of length 2.5 takes about 2500 of them. h is then fitted
        // so that the last step lands on the next cut.
        const int n = std::max(1, static_cast<int>(std::ceil((to - t) / 1e-3)));
        const double h = (to - t) / n;
        // The equations have no explicit time argument, because r, captured by reference, stays
        // fixed for the whole piece.
        auto f = [&](double x0, double x1, double *d0, double *d1) {
            *d0 = -ka * x0;
            *d1 = ka * x0 - k * x1 + r;
        };
        for (int i = 0; i < n; ++i) {
            // Slopes of the two compartments at the four stages, the second digit being the
            // compartment. All four stages are computed before a0 or a1 changes, because the
            // central slope depends on the depot. The accumulated error of this scheme shrinks
            // with the fourth power of h, that is with 1e-12 here, which leaves room under the
            // 1e-9 tolerance of expect_close.
            double k10, k11, k20, k21, k30, k31, k40, k41;
            f(a0, a1, &k10, &k11);
            f(a0 + h / 2 * k10, a1 + h / 2 * k11, &k20, &k21);
            f(a0 + h / 2 * k20, a1 + h / 2 * k21, &k30, &k31);
            f(a0 + h * k30, a1 + h * k31, &k40, &k41);
            a0 += h / 6 * (k10 + 2 * k20 + 2 * k30 + k40);
            a1 += h / 6 * (k11 + 2 * k21 + 2 * k31 + k41);
        }
    }
    return {a0, a1};
}

// The same dose repeated every tau, long enough that the first doses no longer count; the
// amounts at `since` after the start of the last one.
Amounts steady_state(Dose d, double tau, double k, double ka, double since) {
    // The slowest decay decides how long an early dose lingers. Absorption counts only for an oral
    // dose, as the other kinds leave the depot empty. Both constants used must be positive,
    // otherwise no steady state exists and the division below fails.
    const double slowest = std::min(k, d.kind == kOralDose ? ka : k);
    // Enough intervals for the first dose to fade to about exp(-40), some 4e-18 of its size. With
    // k = 0.3 and tau = 8 this is ceil(40 / 2.4) + 1 = 18 doses.
    const int n = static_cast<int>(std::ceil(40.0 / (slowest * tau))) + 1;
    std::vector<Dose> doses;
    for (int i = 0; i < n; ++i) {
        // Overwrites the time the caller put in d, which is a copy, so only amount, kind and rate
        // matter in the argument.
        d.time = i * tau;
        doses.push_back(d);
    }
    // The last dose starts at (n - 1) * tau, for example at 136 for 18 doses every 8. `since`
    // should stay below tau, as no dose follows the last one.
    return simulate(doses, k, ka, (n - 1) * tau + since);
}

// The tolerance is absolute near zero and relative for large values: a wanted 40 allows 4.1e-8. A
// purely relative one would demand equality when the wanted amount is 0, as for an oral dose at
// time 0.
void expect_close(double got, double want, const std::string &what) {
    EXPECT_NEAR(got, want, 1e-9 * (1 + std::fabs(want))) << what;
}

// The clearance cases use cl = 0.6 and vol = 2 to arrive at the same elimination constant, 0.6 / 2
// = 0.3.
const double kKe = 0.3, kKa = 1.2;

// ---------------------------------------------------------------------------
// Closed forms of one dose at time 0.

TEST(CmptOde, ClosedFormsOfOneDose) {
    // `values` feeds the program, while `doses`, `k`, `ka` and `scale` describe the same situation
    // to the reference. The two sides are written out separately and must be changed together. ka
    // is 0 where there is no oral dose.
    struct Case {
        const char *what, *statement;
        std::map<std::string, double> values;
        std::vector<Dose> doses;
        double k, ka, scale;
    };
    // 100 at rate 40 ends at 2.5, the same as the duration given to the DURN= case, and 2.5 is one
    // of the times tested below.
    const double d = 100, v = 2.5, r = 40;
    // Besides the ordinary forms, these cover the constants at which a usual closed form divides
    // by zero: ke = 0 for an infusion, and ka equal to ke for an oral dose. The last case gives no
    // dose0=, and its reference uses a dose of 1. Without scale1= the prediction is compared with
    // the amount itself, also under clearance, where vol only enters through k = cl / vol.
    const Case cases[] = {
        {"bolus, rate constant", "ncomps=1 admtype=ivb parmtype=1 time=t pconc=c ke=ke dose1=d scale1=v",
         {{"ke", kKe}, {"d", d}, {"v", v}}, {{0, d, kBolusDose, 0}}, kKe, 0, v},
        {"bolus, clearance", "ncomps=1 admtype=ivb parmtype=2 time=t pconc=c cl=cl vol=vol dose1=d",
         {{"cl", 0.6}, {"vol", 2}, {"d", d}}, {{0, d, kBolusDose, 0}}, 0.3, 0, 1},
        {"bolus, no elimination", "ncomps=1 admtype=ivb parmtype=1 time=t pconc=c ke=ke dose1=d",
         {{"ke", 0}, {"d", d}}, {{0, d, kBolusDose, 0}}, 0, 0, 1},
        {"infusion at RATE=", "ncomps=1 admtype=inf parmtype=1 time=t pconc=c ke=ke dose1=d rate=r scale1=v",
         {{"ke", kKe}, {"d", d}, {"r", r}, {"v", v}}, {{0, d, kInfusionDose, r}}, kKe, 0, v},
        {"infusion over DURN=, clearance", "ncomps=1 admtype=inf parmtype=2 time=t pconc=c cl=cl vol=vol dose1=d durn=tt",
         {{"cl", 0.6}, {"vol", 2}, {"d", d}, {"tt", 2.5}}, {{0, d, kInfusionDose, d / 2.5}}, 0.3, 0, 1},
        {"infusion, no elimination", "ncomps=1 admtype=inf parmtype=1 time=t pconc=c ke=ke dose1=d rate=r",
         {{"ke", 0}, {"d", d}, {"r", r}}, {{0, d, kInfusionDose, r}}, 0, 0, 1},
        {"oral", "ncomps=1 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke dose0=d scale1=v",
         {{"ka", kKa}, {"ke", kKe}, {"d", d}, {"v", v}}, {{0, d, kOralDose, 0}}, kKe, kKa, v},
        {"oral and a central bolus, clearance",
         "ncomps=1 admtype=oral parmtype=2 time=t pconc=c ka=ka cl=cl vol=vol dose0=d dose1=d1",
         {{"ka", kKa}, {"cl", 0.6}, {"vol", 2}, {"d", d}, {"d1", 30}}, {{0, d, kOralDose, 0}, {0, 30, kBolusDose, 0}},
         0.3, kKa, 1},
        {"oral, absorption as fast as elimination", "ncomps=1 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke dose0=d",
         {{"ka", kKe}, {"ke", kKe}, {"d", d}}, {{0, d, kOralDose, 0}}, kKe, kKe, 1},
        {"oral, equal constants with clearance", "ncomps=1 admtype=oral parmtype=2 time=t pconc=c ka=ka cl=cl vol=vol",
         {{"ka", 0.3}, {"cl", 0.6}, {"vol", 2}}, {{0, 1, kOralDose, 0}}, 0.3, 0.3, 1},
    };
    for (const Case &c : cases) {
        CmptProgram p(c.statement, false);
        // For the infusions that end at 2.5 these are the start, a moment while running, the exact
        // end and two times afterwards. The program is built once per case and run again for each
        // time.
        for (double t : {0.0, 0.7, 2.5, 4.0, 11.0}) {
            auto values = c.values;
            values["t"] = t;
            ASSERT_EQ(p.run(values), 0) << c.what;
            expect_close(p.get("c"), simulate(c.doses, c.k, c.ka, t).central / c.scale, std::string(c.what) + " at " + std::to_string(t));
        }
    }
}

// The depot has its own scale and output: 80 with scale 4 must give 20 at time 0 and decay with ka
// alone from there.
TEST(CmptOde, DepotPrediction) {
    CmptProgram p("ncomps=1 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke dose0=d scale0=s0 pconc0=c0", false);
    for (double t : {0.0, 1.5, 6.0}) {
        ASSERT_EQ(p.run({{"t", t}, {"ka", kKa}, {"ke", kKe}, {"d", 80}, {"s0", 4}}), 0);
        expect_close(p.get("c0"), simulate({{0, 80, kOralDose, 0}}, kKe, kKa, t).depot / 4, "depot");
    }
    // A negative time leaves both predictions missing.
    ASSERT_EQ(p.run({{"t", -1}}), 0);
    EXPECT_TRUE(lang_is_missing(p.get("c")));
    EXPECT_TRUE(lang_is_missing(p.get("c0")));
}

// Values outside the model's range yield a missing prediction while the run still returns 0, so
// bad data is not an error here. A zero clearance or volume counts as out of range, whereas ke = 0
// is accepted in ClosedFormsOfOneDose.
TEST(CmptOde, ClosedFormGuards) {
    struct Case {
        const char *statement;
        std::map<std::string, double> values;
    } cases[] = {
        {"ncomps=1 admtype=ivb parmtype=1 time=t pconc=c ke=ke", {{"t", -0.5}, {"ke", 0.3}}},
        {"ncomps=1 admtype=ivb parmtype=1 time=t pconc=c ke=ke", {{"t", 1}, {"ke", -0.3}}},
        {"ncomps=1 admtype=ivb parmtype=2 time=t pconc=c cl=cl vol=v", {{"t", 1}, {"cl", 0}, {"v", 2}}},
        {"ncomps=1 admtype=inf parmtype=1 time=t pconc=c ke=ke rate=r", {{"t", 1}, {"ke", 0.3}, {"r", -2}}},
        {"ncomps=1 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke", {{"t", 1}, {"ka", -1}, {"ke", 0.3}}},
        {"ncomps=1 admtype=oral parmtype=2 time=t pconc=c ka=ka cl=cl vol=v", {{"t", 1}, {"ka", 1}, {"cl", 1}, {"v", 0}}},
    };
    for (const Case &c : cases) {
        CmptProgram p(c.statement, false);
        ASSERT_EQ(p.run(c.values), 0) << c.statement;
        EXPECT_TRUE(lang_is_missing(p.get("c"))) << c.statement;
    }
}

// ---------------------------------------------------------------------------
// Dosing records.

// A record's values: the event code and the dosing variables it sets.
struct Value {
    const char *name;
    double v;
};
// `code` goes to the program through code(), `values` through record_values. A dosing variable not
// listed reaches the program as missing.
struct Record {
    const char *code;
    std::vector<Value> values;
};

// No time= in these statements: the times come from the dosing variables. Having both rate= and
// durn= lets the same program serve codes that need either one.
const char *const kIvbMacro = "ncomps=1 admtype=ivb parmtype=1 pconc=c ke=ke scale1=v rate=r durn=tt";
// rate= is left out on purpose for the tests: the case "RATE= asked for but not given" depends on
// its absence.
const char *const kInfMacro = "ncomps=1 admtype=inf parmtype=1 pconc=c ke=ke scale1=v durn=tt";
const char *const kOralMacro = "ncomps=1 admtype=oral parmtype=1 pconc=c ka=ka ke=ke scale1=v rate=r durn=tt";

// Every dosing variable missing, then the record's own values.
std::map<std::string, double> record_values(const Record &r) {
    std::map<std::string, double> v;
    // Numbered doses go up to 3 and, below, numbered steady-state doses up to 2, the most that any
    // predicted case uses. Setting every name on each call keeps a record independent of the one
    // run before it on the same program.
    for (const char *stem : {"_CMPT_DOSE", "_CMPT_DTIME", "_CMPT_RATE"}) {
        v[std::string(stem) + "_"] = lang_missing();
        for (int j = 1; j <= 3; ++j) v[std::string(stem) + std::to_string(j)] = lang_missing();
    }
    for (const char *stem : {"_CMPT_SSDOSE", "_CMPT_SSDTIME", "_CMPT_SSRATE", "_CMPT_II"}) {
        v[std::string(stem) + "_"] = lang_missing();
        for (int j = 1; j <= 2; ++j) v[std::string(stem) + std::to_string(j)] = lang_missing();
    }
    v["_CMPT_DOSE_CNT_"] = v["_CMPT_SSDOSE_CNT_"] = lang_missing();
    // Must follow the defaults, which would otherwise erase the record. The model parameters come
    // after it, so a record cannot change them.
    for (const Value &x : r.values) v[x.name] = x.v;
    v["ke"] = kKe;
    v["ka"] = kKa;
    v["v"] = 2;
    // RATE= and DURN= are chosen to give different infusions: 60 runs for 2.4 at rate 25, but at
    // rate 20 over a duration of 3. A program that picks the wrong option therefore misses the
    // wanted value.
    v["r"] = 25;
    v["tt"] = 3;
    return v;
}

TEST(CmptOde, DosingRecordsAgainstTheEquations) {
    const double k = kKe, ka = kKa;
    // Both helpers keep only the central amount. Because the equations are linear, a record that
    // mixes steady-state and later doses can be expected as a plain sum of their results.
    auto ss = [&](Dose d, double tau, double since) { return steady_state(d, tau, k, ka, since).central; };
    auto sim = [&](const std::vector<Dose> &doses, double t) { return simulate(doses, k, ka, t).central; };
    struct Case {
        const char *what;
        const char *statement;
        Record record;
        double want;   // amount in the central compartment (before the scale 2)
    };
    // The DTIME variables hold time since each dose, while the reference wants start times. Times
    // since of 10, 6 and 1 become doses at 0, 4 and 9, looked at at 10. In the kIvbMacro cases
    // rate code -1 means RATE=, so 50 runs at 25, and -2 means DURN=, so 30 over 3 runs at 10. A
    // positive code is the rate itself. In the infusion model code 0 falls back to DURN=: 60 over
    // 3 is 20.
    const Case cases[] = {
        {"latest bolus", kIvbMacro, {"MSB", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", 2.5}}}, sim({{0, 100, kBolusDose, 0}}, 2.5)},
        {"bolus superposition", kIvbMacro,
         {"MCB", {{"_CMPT_DOSE_CNT_", 3}, {"_CMPT_DOSE1", 100}, {"_CMPT_DTIME1", 10}, {"_CMPT_DOSE2", 50},
                  {"_CMPT_DTIME2", 6}, {"_CMPT_DOSE3", 80}, {"_CMPT_DTIME3", 1}}},
         sim({{0, 100, kBolusDose, 0}, {4, 50, kBolusDose, 0}, {9, 80, kBolusDose, 0}}, 10)},
        {"latest infusion at its recorded rate, running", kIvbMacro,
         {"MSR", {{"_CMPT_DOSE_", 60}, {"_CMPT_DTIME_", 1}, {"_CMPT_RATE_", 20}}}, sim({{0, 60, kInfusionDose, 20}}, 1)},
        {"latest infusion at its recorded rate, ended", kIvbMacro,
         {"SSR", {{"_CMPT_DOSE_", 60}, {"_CMPT_DTIME_", 5}, {"_CMPT_RATE_", 20}}}, sim({{0, 60, kInfusionDose, 20}}, 5)},
        {"latest infusion over DURN=, at its end", kIvbMacro, {"MSD", {{"_CMPT_DOSE_", 60}, {"_CMPT_DTIME_", 3}}},
         sim({{0, 60, kInfusionDose, 20}}, 3)},
        {"latest infusion at RATE=", kIvbMacro, {"MSRP", {{"_CMPT_DOSE_", 60}, {"_CMPT_DTIME_", 4}}},
         sim({{0, 60, kInfusionDose, 25}}, 4)},
        {"infusion superposition by rate codes", kIvbMacro,
         {"MCR", {{"_CMPT_DOSE_CNT_", 3}, {"_CMPT_DOSE1", 60}, {"_CMPT_DTIME1", 9}, {"_CMPT_RATE1", 20},
                  {"_CMPT_DOSE2", 50}, {"_CMPT_DTIME2", 5}, {"_CMPT_RATE2", -1}, {"_CMPT_DOSE3", 30},
                  {"_CMPT_DTIME3", 1}, {"_CMPT_RATE3", -2}}},
         sim({{0, 60, kInfusionDose, 20}, {4, 50, kInfusionDose, 25}, {8, 30, kInfusionDose, 10}}, 9)},
        {"steady-state bolus", kIvbMacro,
         {"SSBS", {{"_CMPT_SSDOSE_", 100}, {"_CMPT_SSDTIME_", 3}, {"_CMPT_II_", 8}}}, ss({0, 100, kBolusDose, 0}, 8, 3)},
        {"steady-state boluses superposed", kIvbMacro,
         {"MSBSC", {{"_CMPT_SSDOSE_CNT_", 2}, {"_CMPT_SSDOSE1", 100}, {"_CMPT_SSDTIME1", 3}, {"_CMPT_II1", 8},
                    {"_CMPT_SSDOSE2", 40}, {"_CMPT_SSDTIME2", 1}, {"_CMPT_II2", 12}}},
         ss({0, 100, kBolusDose, 0}, 8, 3) + ss({0, 40, kBolusDose, 0}, 12, 1)},
        {"steady-state bolus and later doses", kIvbMacro,
         {"MCBS", {{"_CMPT_SSDOSE_", 100}, {"_CMPT_SSDTIME_", 7}, {"_CMPT_II_", 8}, {"_CMPT_DOSE_CNT_", 1},
                   {"_CMPT_DOSE1", 30}, {"_CMPT_DTIME1", 2}}},
         ss({0, 100, kBolusDose, 0}, 8, 7) + sim({{0, 30, kBolusDose, 0}}, 2)},
        {"steady-state infusion at its recorded rate, running", kIvbMacro,
         {"MSRS", {{"_CMPT_SSDOSE_", 60}, {"_CMPT_SSDTIME_", 1.5}, {"_CMPT_II_", 8}, {"_CMPT_SSRATE_", 20}}},
         ss({0, 60, kInfusionDose, 20}, 8, 1.5)},
        {"steady-state infusion over DURN=, ended", kIvbMacro,
         {"SSDS", {{"_CMPT_SSDOSE_", 60}, {"_CMPT_SSDTIME_", 5}, {"_CMPT_II_", 8}}}, ss({0, 60, kInfusionDose, 20}, 8, 5)},
        {"steady-state infusion by rate code and later infusions", kIvbMacro,
         {"MCRS", {{"_CMPT_SSDOSE_", 60}, {"_CMPT_SSDTIME_", 6}, {"_CMPT_II_", 8}, {"_CMPT_SSRATE_", -1},
                   {"_CMPT_DOSE_CNT_", 1}, {"_CMPT_DOSE1", 40}, {"_CMPT_DTIME1", 1}, {"_CMPT_RATE1", 10}}},
         ss({0, 60, kInfusionDose, 25}, 8, 6) + sim({{0, 40, kInfusionDose, 10}}, 1)},
        {"steady-state infusions superposed", kIvbMacro,
         {"MSRSC", {{"_CMPT_SSDOSE_CNT_", 2}, {"_CMPT_SSDOSE1", 60}, {"_CMPT_SSDTIME1", 2}, {"_CMPT_II1", 8},
                    {"_CMPT_SSRATE1", 20}, {"_CMPT_SSDOSE2", 30}, {"_CMPT_SSDTIME2", 4}, {"_CMPT_II2", 6},
                    {"_CMPT_SSRATE2", -2}}},
         ss({0, 60, kInfusionDose, 20}, 8, 2) + ss({0, 30, kInfusionDose, 10}, 6, 4)},
        {"bolus-or-oral dose in the infusion model over DURN=", kInfMacro,
         {"MSBO", {{"_CMPT_DOSE_", 60}, {"_CMPT_DTIME_", 2}}}, sim({{0, 60, kInfusionDose, 20}}, 2)},
        {"rate code 0 in the infusion model", kInfMacro,
         {"MCBO", {{"_CMPT_DOSE_CNT_", 2}, {"_CMPT_DOSE1", 60}, {"_CMPT_DTIME1", 6}, {"_CMPT_RATE1", 0},
                   {"_CMPT_DOSE2", 30}, {"_CMPT_DTIME2", 2}, {"_CMPT_RATE2", 15}}},
         sim({{0, 60, kInfusionDose, 20}, {4, 30, kInfusionDose, 15}}, 6)},
        // Each steady-state dose runs over DURN=, whatever the latest dose's size.
        {"steady-state bolus-or-oral doses in the infusion model", kInfMacro,
         {"MSBOSC", {{"_CMPT_SSDOSE_", 30}, {"_CMPT_SSDOSE_CNT_", 2}, {"_CMPT_SSDOSE1", 60}, {"_CMPT_SSDTIME1", 2},
                     {"_CMPT_II1", 8}, {"_CMPT_SSDOSE2", 30}, {"_CMPT_SSDTIME2", 4}, {"_CMPT_II2", 8}}},
         ss({0, 60, kInfusionDose, 20}, 8, 2) + ss({0, 30, kInfusionDose, 10}, 8, 4)},
        {"latest oral dose", kOralMacro, {"MSO", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", 2.5}}},
         sim({{0, 100, kOralDose, 0}}, 2.5)},
        {"bolus-or-oral doses in the oral model", kOralMacro,
         {"MCBO", {{"_CMPT_DOSE_CNT_", 2}, {"_CMPT_DOSE1", 100}, {"_CMPT_DTIME1", 7}, {"_CMPT_DOSE2", 50},
                   {"_CMPT_DTIME2", 1}}},
         sim({{0, 100, kOralDose, 0}, {6, 50, kOralDose, 0}}, 7)},
        {"steady-state oral dose", kOralMacro,
         {"SSOS", {{"_CMPT_SSDOSE_", 100}, {"_CMPT_SSDTIME_", 2}, {"_CMPT_II_", 12}}}, ss({0, 100, kOralDose, 0}, 12, 2)},
        {"steady-state oral dose and later oral doses", kOralMacro,
         {"MCOS", {{"_CMPT_SSDOSE_", 100}, {"_CMPT_SSDTIME_", 9}, {"_CMPT_II_", 12}, {"_CMPT_DOSE_CNT_", 1},
                   {"_CMPT_DOSE1", 40}, {"_CMPT_DTIME1", 3}}},
         ss({0, 100, kOralDose, 0}, 12, 9) + sim({{0, 40, kOralDose, 0}}, 3)},
        {"a bolus in the oral model", kOralMacro, {"SSB", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", 2.5}}},
         sim({{0, 100, kBolusDose, 0}}, 2.5)},
    };
    // Programs are shared between cases with the same statement, so each distinct statement is
    // built once.
    std::map<std::string, std::unique_ptr<CmptProgram>> programs;
    for (const Case &c : cases) {
        // The lookup inserts an empty pointer for a new statement. Holding it by reference lets
        // the next line fill the map entry itself.
        auto &p = programs[c.statement];
        if (!p) p = std::make_unique<CmptProgram>(c.statement, true);
        // Set before every run, since a shared program was last used with another case's code.
        p->code(c.record.code);
        ASSERT_EQ(p->run(record_values(c.record)), 0) << c.what << ": " << p->puts;
        // Halved because record_values sets the scale variable v to 2.
        expect_close(p->get("c"), c.want / 2, c.what);
    }
}

// Compares the program with itself, without the integrator: three records with a single latest
// dose against one record holding all three doses. By hand, (100 * exp(-3) + 50 * exp(-1.8) + 80 *
// exp(-0.3)) / 2 is about 36.25.
TEST(CmptOde, SuperpositionIsTheSumOfSingleDoses) {
    CmptProgram p(kIvbMacro, true);
    // These must stay equal to the amounts and times spelled out in the MCB record below.
    const double doses[3] = {100, 50, 80}, since[3] = {10, 6, 1};
    double single = 0;
    for (int j = 0; j < 3; ++j) {
        p.code("MSB");
        ASSERT_EQ(p.run(record_values({"MSB", {{"_CMPT_DOSE_", doses[j]}, {"_CMPT_DTIME_", since[j]}}})), 0);
        single += p.get("c");
    }
    p.code("MCB");
    ASSERT_EQ(p.run(record_values({"MCB", {{"_CMPT_DOSE_CNT_", 3}, {"_CMPT_DOSE1", 100}, {"_CMPT_DTIME1", 10},
                                           {"_CMPT_DOSE2", 50}, {"_CMPT_DTIME2", 6}, {"_CMPT_DOSE3", 80},
                                           {"_CMPT_DTIME3", 1}}})),
              0);
    expect_close(p.get("c"), single, "sum");
}

// Records the macro cannot predict: no prediction, or the ERROR text and the end of the run.
TEST(CmptOde, RecordsWithoutPrediction) {
    // Two outcomes are told apart. A negative recorded rate on the latest dose only loses the
    // prediction, while a rate code of 0 or -3 among numbered doses of the bolus model stops the
    // run, as does a code that needs an option or model the statement does not provide.
    struct Case {
        const char *what, *statement;
        Record record;
        const char *error;   // piece of the ERROR text, or null: a missing prediction
    } cases[] = {
        {"NODOSE with dose values", kIvbMacro, {"NODOSE", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", 1}}}, nullptr},
        {"a code no group lists", kIvbMacro, {"XYZ", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", 1}}}, nullptr},
        {"dose count 0", kIvbMacro, {"MCB", {{"_CMPT_DOSE_CNT_", 0}, {"_CMPT_DOSE1", 100}, {"_CMPT_DTIME1", 1}}}, nullptr},
        {"dose count above the bound", kIvbMacro,
         {"MCB", {{"_CMPT_DOSE_CNT_", 4}, {"_CMPT_DOSE1", 100}, {"_CMPT_DTIME1", 1}}}, nullptr},
        {"negative time since a dose", kIvbMacro, {"MSB", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", -1}}}, nullptr},
        {"negative time since a steady-state dose", kIvbMacro,
         {"SSBS", {{"_CMPT_SSDOSE_", 100}, {"_CMPT_SSDTIME_", -1}, {"_CMPT_II_", 8}}}, nullptr},
        {"negative recorded rate of the latest dose", kIvbMacro,
         {"MSR", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", 1}, {"_CMPT_RATE_", -5}}}, nullptr},
        {"rate code 0 in a bolus model", kIvbMacro,
         {"MCR", {{"_CMPT_DOSE_CNT_", 1}, {"_CMPT_DOSE1", 100}, {"_CMPT_DTIME1", 1}, {"_CMPT_RATE1", 0}}},
         "must be positive"},
        {"rate code -3", kIvbMacro,
         {"MCR", {{"_CMPT_DOSE_CNT_", 1}, {"_CMPT_DOSE1", 100}, {"_CMPT_DTIME1", 1}, {"_CMPT_RATE1", -3}}},
         "must be positive"},
        {"an oral code in a bolus model", kIvbMacro, {"MSO", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", 1}}}, "ORAL"},
        {"RATE= asked for but not given", kInfMacro, {"MSRP", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", 1}}}, "RATE="},
        {"DURN= asked for but not given", "ncomps=1 admtype=ivb parmtype=1 pconc=c ke=ke rate=r",
         {"MSD", {{"_CMPT_DOSE_", 100}, {"_CMPT_DTIME_", 1}}}, "DURN="},
    };
    for (const Case &c : cases) {
        // A new program for every record, unlike the shared ones above, so a run ended by an error
        // cannot influence the next case.
        CmptProgram p(c.statement, true);
        p.code(c.record.code);
        int sev = p.run(record_values(c.record));
        if (c.error) {
            // The severity alone would also accept a failure for some other reason, so the message
            // must contain the expected piece as well.
            EXPECT_GE(sev, 3) << c.what;
            EXPECT_NE(p.puts.find(c.error), std::string::npos) << c.what << ": " << p.puts;
        } else {
            // A missing prediction has to come with a clean return of 0; otherwise a failed run
            // could pass for one that merely had nothing to predict.
            EXPECT_EQ(sev, 0) << c.what;
            EXPECT_TRUE(lang_is_missing(p.get("c"))) << c.what << ": " << p.get("c");
        }
    }
}

}  // namespace
