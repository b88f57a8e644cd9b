// Two- and three-compartment models compiled and run by the host language: the worked
// values of their closed forms, the closed forms and every event code of the dosing macros
// against a Runge-Kutta solution of the compartment equations, and exponents that meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <map>
#include <memory>

#include "host/lang/host_lang.h"
#include "tests/cmpt/cmpt_case.h"

// Its own scope: the single-compartment tests of this executable name their reference
// model's doses and helpers alike.
namespace {
namespace multi {

// ---------------------------------------------------------------------------
// Reference: depot 0, central 1, peripheral 2 and 3.
//   dA0/dt = -ka*A0
//   dA1/dt = ka*A0 - (k10+k12+k13)*A1 + k21*A2 + k31*A3 + (rates of the running infusions)
//   dA2/dt = k12*A1 - (k21+k20)*A2,  dA3/dt = k13*A1 - (k31+k30)*A3

struct Rates {
    // The cases fill this by position, so the order counts: k20 and k30 come last, after k31. A
    // two-compartment model sets k13, k31 and k30 to 0, which keeps compartment 3 empty and out of
    // the balance.
    double ka, k10, k12, k21, k13, k31, k20, k30;
};
enum DoseKind { kBolusDose, kOralDose, kInfusionDose };
// An oral dose goes to the depot whatever its compartment says, and an infusion enters compartment
// 1. The rate must be positive for an infusion, since amount / rate is its duration: 60 at 20 runs
// for 3.
struct Dose {
    double time, amount;
    DoseKind kind;
    double rate;      // infusions
    int compartment;  // boluses: 1 unless told
};
using State = std::array<double, 4>;

// Amounts in the four compartments at t_end, starting from empty ones. Time is cut wherever a dose
// is given or an infusion starts or stops, and the smooth stretches between the cuts are
// integrated with the classical fourth-order Runge-Kutta method. A step across such a jump would
// lose that order of accuracy.
State simulate(const std::vector<Dose> &doses, const Rates &k, double t_end) {
    std::vector<double> cuts{t_end};
    for (const Dose &d : doses) {
        cuts.push_back(d.time);
        if (d.kind == kInfusionDose) cuts.push_back(d.time + d.amount / d.rate);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Cuts beyond t_end are dropped. As t_end itself is in the list, it is then the last cut, and
    // the loop below ends exactly there.
    cuts.erase(std::upper_bound(cuts.begin(), cuts.end(), t_end), cuts.end());
    State a{};
    auto f = [&](const State &x, double r) {
        return State{-k.ka * x[0], k.ka * x[0] - (k.k10 + k.k12 + k.k13) * x[1] + k.k21 * x[2] + k.k31 * x[3] + r,
                     k.k12 * x[1] - (k.k21 + k.k20) * x[2], k.k13 * x[1] - (k.k31 + k.k30) * x[3]};
    };
    for (size_t c = 0; c < cuts.size(); ++c) {
        const double t = cuts[c];
        // Comparing doubles with == works because the cut is a copy of d.time. Doses are added
        // before the check for the last cut, so a bolus given at t_end counts in full: at t_end 0
        // a bolus of 100 gives 100, while an infusion has delivered nothing yet.
        for (const Dose &d : doses)
            if (d.kind != kInfusionDose && d.time == t) a[d.kind == kOralDose ? 0 : std::max(d.compartment, 1)] += d.amount;
        if (c + 1 == cuts.size()) break;
        // The total rate is constant up to the next cut, since starts and stops are cuts
        // themselves. The interval includes its start and excludes its end, so an infusion over 0
        // to 3 adds nothing to the stretch that begins at 3.
        double r = 0;
        for (const Dose &d : doses)
            if (d.kind == kInfusionDose && d.time <= t && t < d.time + d.amount / d.rate) r += d.rate;
        // The step is at most 0.002 and is fitted so that a whole number of steps ends on the next
        // cut; a stretch of 2.5 takes about 1250. The error of the method shrinks with the fourth
        // power of the step, and 0.002 to that power is 1.6e-11.
        const int n = std::max(1, static_cast<int>(std::ceil((cuts[c + 1] - t) / 2e-3)));
        const double h = (cuts[c + 1] - t) / n;
        for (int i = 0; i < n; ++i) {
            State s1 = f(a, r), x = a;
            for (int j = 0; j < 4; ++j) x[j] = a[j] + h / 2 * s1[j];
            State s2 = f(x, r);
            for (int j = 0; j < 4; ++j) x[j] = a[j] + h / 2 * s2[j];
            State s3 = f(x, r);
            for (int j = 0; j < 4; ++j) x[j] = a[j] + h * s3[j];
            State s4 = f(x, r);
            // The four slopes are weighted 1, 2, 2, 1 over 6. x is a scratch state, so a keeps its
            // value from the start of the step until this line.
            for (int j = 0; j < 4; ++j) a[j] += h / 6 * (s1[j] + 2 * s2[j] + 2 * s3[j] + s4[j]);
        }
    }
    return a;
}

// The dose repeated every tau until the first doses no longer count; the amounts `since`
// after the start of the last one.
State steady_state(Dose d, double tau, const Rates &k, double slowest, double since) {
    // A smaller slowest or tau gives more doses, and both must be positive. With slowest 0.12 and
    // tau 8, 38 / 0.96 rounds up to 40, so n is 41 and the last dose starts at 320; a since of 4
    // then reads the state at 324.
    const int n = static_cast<int>(std::ceil(38.0 / (slowest * tau))) + 1;
    std::vector<Dose> doses;
    for (int i = 0; i < n; ++i) {
        // d is the function's own copy, so moving its time does not touch the caller's dose.
        d.time = i * tau;
        doses.push_back(d);
    }
    return simulate(doses, k, (n - 1) * tau + since);
}

// The 1 in the tolerance makes it absolute near zero and relative for large values: with rel 1e-9,
// want 0 allows 1e-9 and want 99 allows 1e-7. A NaN in want would fail, so callers test for
// missing predictions first.
void expect_close(double got, double want, const std::string &what, double rel = 1e-9) {
    EXPECT_NEAR(got, want, rel * (1 + std::fabs(want))) << what;
}

// ---------------------------------------------------------------------------
// Closed forms.

TEST(CmptMulti, WorkedValues) {
    {
        // The depot can be checked by hand: c0 is 2 * exp(-1.3 * 1.9), which is 0.16917. The
        // tolerance of 5e-6 is half a unit of the fifth decimal, to which the expected values are
        // given.
        CmptProgram p("ncomps=2 admtype=oral parmtype=1 time=t pconc=c pconc2=c2 pconc0=c0 ka=ka ke=ke k12=k12 "
                      "k21=k21 k20=k20 dose0=d0 dose1=d1 dose2=d2",
                      false);
        ASSERT_EQ(p.run({{"t", 1.9}, {"ka", 1.3}, {"ke", 0.25}, {"k12", 0.6}, {"k21", 0.4}, {"k20", 0.07}, {"d0", 2},
                         {"d1", 0.7}, {"d2", 0.3}}),
                  0);
        EXPECT_NEAR(p.get("c0"), 0.16917, 5e-6);
        EXPECT_NEAR(p.get("c"), 1.10861, 5e-6);
        EXPECT_NEAR(p.get("c2"), 1.04784, 5e-6);
    }
    {
        // At time 0 the prediction must be the dose itself, 7, which tests that the coefficients
        // of the three exponentials add up. The intermediate variables are checked as well, so a
        // failure shows whether the cubic, its roots or the final sum is off.
        CmptProgram p("ncomps=3 admtype=ivb parmtype=1 time=t pconc=c ke=ke k12=k12 k21=k21 k13=k13 k31=k31 dose1=d",
                      false);
        ASSERT_EQ(p.run({{"t", 0}, {"ke", 0.2}, {"k12", 0.5}, {"k21", 0.3}, {"k13", 0.1}, {"k31", 0.05}, {"d", 7}}), 0);
        // The coefficients of the cubic follow from the constants: a is their sum, 0.2 + 0.5 + 0.3
        // + 0.1 + 0.05 = 1.15, and c is ke * k21 * k31 = 0.2 * 0.3 * 0.05 = 0.003. The three roots
        // below are numbered from the largest down and add up to a.
        EXPECT_NEAR(p.get("_3cmpt_a"), 1.15, 1e-12);
        EXPECT_NEAR(p.get("_3cmpt_b"), 0.14, 1e-12);
        EXPECT_NEAR(p.get("_3cmpt_c"), 0.003, 1e-12);
        EXPECT_NEAR(p.get("_3cmpt_lmbd1"), 1.01498, 5e-6);
        EXPECT_NEAR(p.get("_3cmpt_lmbd2"), 0.10754, 5e-6);
        EXPECT_NEAR(p.get("_3cmpt_lmbd3"), 0.02749, 5e-6);
        EXPECT_NEAR(p.get("c"), 7, 1e-12);
    }
    {
        // The same constants with losses from the peripheral compartments: k20 and k30 raise the
        // sum of the roots by 0.09, from 1.15 to 1.24. The time is 2.7, so c0 is 10 * exp(-1.3 *
        // 2.7) = 0.29897.
        CmptProgram p("ncomps=3 admtype=oral parmtype=1 time=t pconc=c pconc2=c2 pconc3=c3 pconc0=c0 ka=ka ke=ke "
                      "k12=k12 k21=k21 k13=k13 k31=k31 k20=k20 k30=k30 dose0=d0 dose1=d1 dose2=d2 dose3=d3",
                      false);
        ASSERT_EQ(p.run({{"t", 2.7}, {"ka", 1.3}, {"ke", 0.2}, {"k12", 0.5}, {"k21", 0.3}, {"k13", 0.1}, {"k31", 0.05},
                         {"k20", 0.07}, {"k30", 0.02}, {"d0", 10}, {"d1", 2}, {"d2", 3}, {"d3", 1.5}}),
                  0);
        EXPECT_NEAR(p.get("_3cmpt_lmbd1"), 1.03184, 5e-6);
        EXPECT_NEAR(p.get("_3cmpt_lmbd2"), 0.15624, 5e-6);
        EXPECT_NEAR(p.get("_3cmpt_lmbd3"), 0.05192, 5e-6);
        EXPECT_NEAR(p.get("c0"), 0.29897, 5e-6);
        EXPECT_NEAR(p.get("c"), 4.24201, 5e-6);
        EXPECT_NEAR(p.get("c2"), 5.59236, 5e-6);
        EXPECT_NEAR(p.get("c3"), 2.54194, 5e-6);
    }
}

// k2 and k3 are the reference constants behind the closed-form cases. The statements' KE= is k10
// here, and the values maps below repeat these numbers under the statement's own variable names,
// so both must change together.
const Rates k2{1.3, 0.25, 0.6, 0.4, 0, 0, 0.07, 0};
const Rates k3{1.3, 0.2, 0.5, 0.3, 0.1, 0.05, 0.07, 0.02};

// Every family and parameterisation: each prediction asked for at several times.
TEST(CmptMulti, ClosedFormsAgainstTheEquations) {
    // The statement and its values drive the generated program, while k and doses drive
    // simulate(). A prediction names the compartment whose amount is compared, 0 being the depot,
    // and the scale that divides it.
    struct Case {
        const char *what, *statement;
        std::map<std::string, double> values;
        Rates k;
        std::vector<Dose> doses;
        std::map<std::string, std::pair<int, double>> predictions;   // variable: compartment, scale
    };
    // Clearances and volumes of the same constants: k10 = cl/v, k12 = cl2/v, k21 = cl2/v2 ...
    const double v = 2, v2 = 5, v3 = 10;
    // With v = 2 this gives cl 0.5, cl2 1.2 and vol2 3, so that cl / vol is 0.25, cl2 / vol is 0.6
    // and cl2 / vol2 is 0.4 again. v2 and v3 are scales for the rate-constant cases and have no
    // part in vol2 or vol3.
    const std::map<std::string, double> p2{{"cl", 0.25 * v}, {"vol", v}, {"cl2", 0.6 * v}, {"vol2", 0.6 * v / 0.4}};
    const std::map<std::string, double> p3{{"cl", 0.2 * v},  {"vol", v},   {"cl2", 0.5 * v},
                                           {"vol2", 0.5 * v / 0.3}, {"cl3", 0.1 * v}, {"vol3", 0.1 * v / 0.05}};
    auto with = [](std::map<std::string, double> m, std::map<std::string, double> more) {
        // insert leaves keys that are already there alone, so more can add variables but not
        // replace one from m.
        m.insert(more.begin(), more.end());
        return m;
    };
    // Statements without K20= and K30= have no loss from the peripheral compartments, so their
    // reference needs zeros there.
    Rates k2_no20 = k2, k3_no = k3;
    k2_no20.k20 = 0;
    k3_no.k20 = k3_no.k30 = 0;
    // Where a statement names no dose, the reference gives a single dose of 1, and where it names
    // no SCALE the divisor is 1. For DURN= the reference needs the rate worked out: 60 over 2.5 is
    // 24. Doses are entered in the order time, amount, kind, rate, compartment.
    const Case cases[] = {
        {"2 bolus, rate constants, two doses and K20",
         "ncomps=2 admtype=ivb parmtype=1 time=t pconc=c pconc2=c2 ke=ke k12=k12 k21=k21 k20=k20 dose1=d1 dose2=d2 "
         "scale1=v scale2=v2",
         {{"ke", 0.25}, {"k12", 0.6}, {"k21", 0.4}, {"k20", 0.07}, {"d1", 100}, {"d2", 30}, {"v", v}, {"v2", v2}},
         k2, {{0, 100, kBolusDose, 0, 1}, {0, 30, kBolusDose, 0, 2}}, {{"c", {1, v}}, {"c2", {2, v2}}}},
        {"2 bolus, clearances", "ncomps=2 admtype=ivb parmtype=2 time=t pconc=c cl=cl vol=vol cl2=cl2 vol2=vol2",
         p2, k2_no20, {{0, 1, kBolusDose, 0, 1}}, {{"c", {1, 1}}}},
        {"2 infusion at RATE=", "ncomps=2 admtype=inf parmtype=1 time=t pconc=c ke=ke k12=k12 k21=k21 dose1=d rate=r",
         {{"ke", 0.25}, {"k12", 0.6}, {"k21", 0.4}, {"d", 60}, {"r", 20}}, k2_no20, {{0, 60, kInfusionDose, 20, 1}},
         {{"c", {1, 1}}}},
        {"2 infusion over DURN=, clearances",
         "ncomps=2 admtype=inf parmtype=2 time=t pconc=c cl=cl vol=vol cl2=cl2 vol2=vol2 dose1=d durn=tt scale1=vol",
         with(p2, {{"d", 60}, {"tt", 2.5}}), k2_no20, {{0, 60, kInfusionDose, 24, 1}}, {{"c", {1, v}}}},
        {"2 oral, every dose and prediction",
         "ncomps=2 admtype=oral parmtype=1 time=t pconc=c pconc2=c2 pconc0=c0 ka=ka ke=ke k12=k12 k21=k21 k20=k20 "
         "dose0=d0 dose1=d1 dose2=d2 scale0=s0 scale2=v2",
         {{"ka", 1.3}, {"ke", 0.25}, {"k12", 0.6}, {"k21", 0.4}, {"k20", 0.07}, {"d0", 80}, {"d1", 10}, {"d2", 5},
          {"s0", 4}, {"v2", v2}},
         k2, {{0, 80, kOralDose, 0, 0}, {0, 10, kBolusDose, 0, 1}, {0, 5, kBolusDose, 0, 2}},
         {{"c", {1, 1}}, {"c2", {2, v2}}, {"c0", {0, 4}}}},
        {"2 oral, clearances", "ncomps=2 admtype=oral parmtype=2 time=t pconc=c ka=ka cl=cl vol=vol cl2=cl2 vol2=vol2",
         with(p2, {{"ka", 1.3}}), k2_no20, {{0, 1, kOralDose, 0, 0}}, {{"c", {1, 1}}}},
        {"3 bolus, every dose and prediction",
         "ncomps=3 admtype=ivb parmtype=1 time=t pconc=c pconc2=c2 pconc3=c3 ke=ke k12=k12 k21=k21 k13=k13 k31=k31 "
         "k20=k20 k30=k30 dose1=d1 dose2=d2 dose3=d3 scale3=v3",
         {{"ke", 0.2}, {"k12", 0.5}, {"k21", 0.3}, {"k13", 0.1}, {"k31", 0.05}, {"k20", 0.07}, {"k30", 0.02},
          {"d1", 100}, {"d2", 20}, {"d3", 15}, {"v3", v3}},
         k3, {{0, 100, kBolusDose, 0, 1}, {0, 20, kBolusDose, 0, 2}, {0, 15, kBolusDose, 0, 3}},
         {{"c", {1, 1}}, {"c2", {2, 1}}, {"c3", {3, v3}}}},
        {"3 bolus, clearances",
         "ncomps=3 admtype=ivb parmtype=2 time=t pconc=c cl=cl vol=vol cl2=cl2 vol2=vol2 cl3=cl3 vol3=vol3 scale1=vol",
         p3, k3_no, {{0, 1, kBolusDose, 0, 1}}, {{"c", {1, v}}}},
        {"3 infusion at RATE=",
         "ncomps=3 admtype=inf parmtype=1 time=t pconc=c ke=ke k12=k12 k21=k21 k13=k13 k31=k31 dose1=d rate=r",
         {{"ke", 0.2}, {"k12", 0.5}, {"k21", 0.3}, {"k13", 0.1}, {"k31", 0.05}, {"d", 60}, {"r", 20}}, k3_no,
         {{0, 60, kInfusionDose, 20, 1}}, {{"c", {1, 1}}}},
        {"3 infusion over DURN=, clearances",
         "ncomps=3 admtype=inf parmtype=2 time=t pconc=c cl=cl vol=vol cl2=cl2 vol2=vol2 cl3=cl3 vol3=vol3 dose1=d "
         "durn=tt",
         with(p3, {{"d", 60}, {"tt", 2.5}}), k3_no, {{0, 60, kInfusionDose, 24, 1}}, {{"c", {1, 1}}}},
        {"3 oral, every dose and prediction",
         "ncomps=3 admtype=oral parmtype=1 time=t pconc=c pconc2=c2 pconc3=c3 pconc0=c0 ka=ka ke=ke k12=k12 k21=k21 "
         "k13=k13 k31=k31 k20=k20 k30=k30 dose0=d0 dose1=d1 dose2=d2 dose3=d3",
         {{"ka", 1.3}, {"ke", 0.2}, {"k12", 0.5}, {"k21", 0.3}, {"k13", 0.1}, {"k31", 0.05}, {"k20", 0.07},
          {"k30", 0.02}, {"d0", 10}, {"d1", 2}, {"d2", 3}, {"d3", 1.5}},
         k3, {{0, 10, kOralDose, 0, 0}, {0, 2, kBolusDose, 0, 1}, {0, 3, kBolusDose, 0, 2}, {0, 1.5, kBolusDose, 0, 3}},
         {{"c", {1, 1}}, {"c2", {2, 1}}, {"c3", {3, 1}}, {"c0", {0, 1}}}},
        {"3 oral, clearances",
         "ncomps=3 admtype=oral parmtype=2 time=t pconc=c ka=ka cl=cl vol=vol cl2=cl2 vol2=vol2 cl3=cl3 vol3=vol3",
         with(p3, {{"ka", 1.3}}), k3_no, {{0, 1, kOralDose, 0, 0}}, {{"c", {1, 1}}}},
    };
    for (const Case &c : cases) {
        CmptProgram p(c.statement, false);
        // Time 0 tests the doses as given and, for infusions, a prediction of 0. The infusions
        // last 2.5 or 3, so 0.7 falls inside both, 2.5 at the end of the shorter one, and 11 well
        // after.
        for (double t : {0.0, 0.7, 2.5, 11.0}) {
            auto values = c.values;
            values["t"] = t;
            ASSERT_EQ(p.run(values), 0) << c.what;
            const State want = simulate(c.doses, c.k, t);
            for (const auto &[var, where] : c.predictions)
                expect_close(p.get(var.c_str()), want[static_cast<size_t>(where.first)] / where.second,
                             std::string(c.what) + ": " + var + " at " + std::to_string(t));
        }
    }
}

// A negative time or constant, or a clearance of 0: every prediction is missing.
TEST(CmptMulti, ClosedFormGuards) {
    // One input is out of range in each case: in turn the time, KA, CL2, K13, the infusion rate
    // and VOL3, the last being a volume of 0 rather than a negative value.
    struct Case {
        const char *statement;
        std::map<std::string, double> values;
    } cases[] = {
        {"ncomps=2 admtype=ivb parmtype=1 time=t pconc=c pconc2=c2 ke=ke k12=k12 k21=k21",
         {{"t", -1}, {"ke", 0.2}, {"k12", 0.5}, {"k21", 0.3}}},
        {"ncomps=2 admtype=oral parmtype=1 time=t pconc=c pconc2=c2 ka=ka ke=ke k12=k12 k21=k21",
         {{"t", 1}, {"ka", -1}, {"ke", 0.2}, {"k12", 0.5}, {"k21", 0.3}}},
        {"ncomps=2 admtype=inf parmtype=2 time=t pconc=c cl=cl vol=v cl2=cl2 vol2=v2 rate=r",
         {{"t", 1}, {"cl", 1}, {"v", 2}, {"cl2", 0}, {"v2", 3}, {"r", 10}}},
        {"ncomps=3 admtype=ivb parmtype=1 time=t pconc=c pconc3=c3 ke=ke k12=k12 k21=k21 k13=k13 k31=k31",
         {{"t", 1}, {"ke", 0.2}, {"k12", 0.5}, {"k21", 0.3}, {"k13", -0.1}, {"k31", 0.05}}},
        {"ncomps=3 admtype=inf parmtype=1 time=t pconc=c ke=ke k12=k12 k21=k21 k13=k13 k31=k31 rate=r",
         {{"t", 1}, {"ke", 0.2}, {"k12", 0.5}, {"k21", 0.3}, {"k13", 0.1}, {"k31", 0.05}, {"r", -3}}},
        {"ncomps=3 admtype=oral parmtype=2 time=t pconc=c pconc0=c0 ka=ka cl=cl vol=v cl2=cl2 vol2=v2 cl3=cl3 vol3=v3",
         {{"t", 1}, {"ka", 1}, {"cl", 1}, {"v", 2}, {"cl2", 1}, {"v2", 3}, {"cl3", 1}, {"v3", 0}}},
    };
    for (const Case &c : cases) {
        CmptProgram p(c.statement, false);
        // The guards must return missing without raising the severity, so the run still has to end
        // with 0.
        ASSERT_EQ(p.run(c.values), 0) << c.statement;
        for (const char *var : {"c", "c0", "c2", "c3"}) {
            // The list covers the prediction names of the six statements together. A name that the
            // program does not know is passed over: the first case has c and c2 but neither c0 nor
            // c3.
            if (host_sym_find(&p.fx.prog.ir.symbols, var, std::strlen(var)) >= 0) {
                EXPECT_TRUE(lang_is_missing(p.get(var))) << c.statement << ": " << var;
            }
        }
    }
}

// Exponents that meet (a double or triple root of the characteristic polynomial), KA equal
// to an exponent, and no elimination: the limits, as the equations give them.
TEST(CmptMulti, MeetingExponents) {
    // With k12 and k13 at 0 the exponents are simply k10, k21 and k31, so a case makes them meet
    // by giving equal numbers. In the first one the limit is exp(-0.3 t) * (1 + 5 * 0.3 * t),
    // about 2.2437 at 2.5. Without elimination one exponent is 0 and drug is only redistributed;
    // those two cases allow a rel of 1e-7 instead of 1e-8.
    struct Case {
        const char *what, *statement;
        std::map<std::string, double> values;
        Rates k;
        std::vector<Dose> doses;
        double rel;
    } cases[] = {
        {"two equal exponents", "ncomps=2 admtype=ivb parmtype=1 time=t pconc=c ke=ke k12=k12 k21=k21 dose2=d2",
         {{"ke", 0.3}, {"k12", 0}, {"k21", 0.3}, {"d2", 5}}, {0, 0.3, 0, 0.3, 0, 0, 0, 0},
         {{0, 1, kBolusDose, 0, 1}, {0, 5, kBolusDose, 0, 2}}, 1e-8},
        {"KA equal to both exponents", "ncomps=2 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke k12=k12 k21=k21",
         {{"ka", 0.3}, {"ke", 0.3}, {"k12", 0}, {"k21", 0.3}}, {0.3, 0.3, 0, 0.3, 0, 0, 0, 0},
         {{0, 1, kOralDose, 0, 0}}, 1e-8},
        {"KA equal to the larger exponent", "ncomps=2 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke k12=k12 k21=k21",
         {{"ka", 0.5}, {"ke", 0.5}, {"k12", 0}, {"k21", 0.2}}, {0.5, 0.5, 0, 0.2, 0, 0, 0, 0},
         {{0, 1, kOralDose, 0, 0}}, 1e-8},
        {"no elimination, infusion", "ncomps=2 admtype=inf parmtype=1 time=t pconc=c ke=ke k12=k12 k21=k21 dose1=d rate=r",
         {{"ke", 0}, {"k12", 0.6}, {"k21", 0.4}, {"d", 60}, {"r", 20}}, {0, 0, 0.6, 0.4, 0, 0, 0, 0},
         {{0, 60, kInfusionDose, 20, 1}}, 1e-7},
        {"a double root of the cubic",
         "ncomps=3 admtype=ivb parmtype=1 time=t pconc=c ke=ke k12=k12 k21=k21 k13=k13 k31=k31 dose3=d3",
         {{"ke", 0.3}, {"k12", 0}, {"k21", 0.3}, {"k13", 0}, {"k31", 0.5}, {"d3", 2}},
         {0, 0.3, 0, 0.3, 0, 0.5, 0, 0}, {{0, 1, kBolusDose, 0, 1}, {0, 2, kBolusDose, 0, 3}}, 1e-8},
        {"a triple root, oral with KA the same",
         "ncomps=3 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke k12=k12 k21=k21 k13=k13 k31=k31",
         {{"ka", 0.4}, {"ke", 0.4}, {"k12", 0}, {"k21", 0.4}, {"k13", 0}, {"k31", 0.4}},
         {0.4, 0.4, 0, 0.4, 0, 0.4, 0, 0}, {{0, 1, kOralDose, 0, 0}}, 1e-8},
        {"no elimination, three compartments",
         "ncomps=3 admtype=inf parmtype=1 time=t pconc=c ke=ke k12=k12 k21=k21 k13=k13 k31=k31 dose1=d durn=tt",
         {{"ke", 0}, {"k12", 0.5}, {"k21", 0.3}, {"k13", 0.1}, {"k31", 0.05}, {"d", 60}, {"tt", 3}},
         {0, 0, 0.5, 0.3, 0.1, 0.05, 0, 0}, {{0, 60, kInfusionDose, 20, 1}}, 1e-7},
    };
    for (const Case &c : cases) {
        CmptProgram p(c.statement, false);
        for (double t : {0.5, 2.5, 11.0}) {
            auto values = c.values;
            values["t"] = t;
            ASSERT_EQ(p.run(values), 0) << c.what;
            // Element 1 is the central amount. It compares directly with c because these
            // statements name no SCALE1=.
            expect_close(p.get("c"), simulate(c.doses, c.k, t)[1], std::string(c.what) + " at " + std::to_string(t),
                         c.rel);
        }
    }
}

// Where exponents meet the derivatives that the fit uses stay finite, and the first ones
// agree with central differences of the value.
TEST(CmptMulti, DerivativesWhereExponentsMeet) {
    // wrt lists the constants whose exponents meet, plus the dose in the first case. A constant
    // added here needs a value above the step of 1e-4 used below: stepping one that is 0 downwards
    // makes it negative, and ClosedFormGuards expects a missing prediction for that.
    struct Case {
        const char *what, *statement;
        std::map<std::string, double> values;
        std::vector<const char *> wrt;
    } cases[] = {
        {"two equal exponents", "ncomps=2 admtype=ivb parmtype=1 time=t pconc=c ke=ke k12=k12 k21=k21 dose2=d2",
         {{"ke", 0.3}, {"k12", 0}, {"k21", 0.3}, {"d2", 5}}, {"ke", "k21", "d2"}},
        {"KA equal to both exponents", "ncomps=2 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke k12=k12 k21=k21",
         {{"ka", 0.3}, {"ke", 0.3}, {"k12", 0}, {"k21", 0.3}}, {"ka", "ke", "k21"}},
        {"a triple root, oral with KA the same",
         "ncomps=3 admtype=oral parmtype=1 time=t pconc=c ka=ka ke=ke k12=k12 k21=k21 k13=k13 k31=k31",
         {{"ka", 0.4}, {"ke", 0.4}, {"k12", 0}, {"k21", 0.4}, {"k13", 0}, {"k31", 0.4}}, {"ka", "ke", "k31"}},
    };
    for (const Case &c : cases) {
        // 3 and 2 are the default dose counts, written out only to reach the wrt argument.
        CmptProgram p(c.statement, false, 3, 2, c.wrt);
        auto values = c.values;
        values["t"] = 2.5;
        ASSERT_EQ(p.run(values), 0) << c.what;
        const std::vector<double> d = p.derivatives();
        // More results than variables means that second derivatives came back too. The loop below
        // relies on the first ones standing at the front, in the order of wrt.
        ASSERT_GT(d.size(), c.wrt.size()) << c.what;
        for (double x : d) EXPECT_TRUE(std::isfinite(x) && !lang_is_missing(x)) << c.what;
        // The differences come from a program compiled without derivatives, so the two sides of
        // the comparison are computed separately.
        CmptProgram plain(c.statement, false);
        for (size_t i = 0; i < c.wrt.size(); ++i) {
            // The step also moves the exponents about 1e-4 apart, so the differences use values
            // from close beside the meeting point. The error of a central difference shrinks with
            // the square of the step, here 1e-8, against a tolerance of 1e-6.
            const double h = 1e-4;
            auto at = values;
            at[c.wrt[i]] += h;
            plain.run(at);
            const double up = plain.get("c");
            // at already holds the upper value, so taking off twice the step lands at the same
            // distance below the start.
            at[c.wrt[i]] -= 2 * h;
            plain.run(at);
            const double down = plain.get("c");
            EXPECT_NEAR(d[i], (up - down) / (2 * h), 1e-6) << c.what << ": by " << c.wrt[i];
        }
    }
}

// ---------------------------------------------------------------------------
// Dosing records: every event code of every macro.

const char *const kCodes[] = {
    "NDCMPT", "NODOSE", "MSBnO", "MSBnR", "MSB",    "SSB",    "MSBO",   "SSBO",   "MCB",   "MCBO",   "MSR",
    "SSR",    "MCR",    "MCD",   "MCRP",  "MSD",    "SSD",    "MSRP",   "SSRP",   "MSO",   "SSO",    "MCO",
    "MSBS",   "SSBS",   "MSBOS", "SSBOS", "MSBSC",  "MSBOSC", "MCBS",   "MCBOS",  "MCBSC", "MCBOSC", "MSOS",
    "SSOS",   "MSOSC",  "MCOS",  "MCOSC", "MSRS",   "SSRS",   "MSDS",   "SSDS",   "MSRPS", "SSRPS",  "MCRS",
    "MCDS",   "MCRPS",  "MSRSC", "MSDSC", "MSRPSC", "MCRSC",  "MCDSC",  "MCRPSC"};

// One record for every code: each dose is 60, every infusion runs at 20 for 3 however its
// rate is named (the recorded rate, -1 for RATE=20, -2 for the dose over DURN=3), so that a
// code's prediction depends only on its kind of dose, latest dose or sum, and steady state.
std::map<std::string, double> record() {
    // expected() has these times written into it: 2 for the latest dose, 9, 5 and 1.5 for the
    // summed ones, 4 after an interval of 8 for the single steady state, and 1 after 8 plus 5
    // after 12 for the two summed ones. A change here needs the same change there.
    // CmptProgram::run drops the constants that a smaller model does not know.
    return {{"_CMPT_DOSE_", 60},      {"_CMPT_DTIME_", 2},      {"_CMPT_RATE_", 20},     {"_CMPT_DOSE_CNT_", 3},
            {"_CMPT_DOSE1", 60},      {"_CMPT_DTIME1", 9},      {"_CMPT_RATE1", 20},     {"_CMPT_DOSE2", 60},
            {"_CMPT_DTIME2", 5},      {"_CMPT_RATE2", -1},      {"_CMPT_DOSE3", 60},     {"_CMPT_DTIME3", 1.5},
            {"_CMPT_RATE3", -2},      {"_CMPT_SSDOSE_", 60},    {"_CMPT_SSDTIME_", 4},   {"_CMPT_II_", 8},
            {"_CMPT_SSRATE_", 20},    {"_CMPT_SSDOSE_CNT_", 2}, {"_CMPT_SSDOSE1", 60},   {"_CMPT_SSDTIME1", 1},
            {"_CMPT_II1", 8},         {"_CMPT_SSRATE1", -1},    {"_CMPT_SSDOSE2", 60},   {"_CMPT_SSDTIME2", 5},
            {"_CMPT_II2", 12},        {"_CMPT_SSRATE2", 20},    {"r", 20},               {"tt", 3},
            {"v", 2},                 {"ka", 1.3},              {"ke", 0.25},            {"k12", 0.6},
            {"k21", 0.4},             {"k13", 0.1},             {"k31", 0.15}};
}

// route is the ADMTYPE= text in lower case, and expected() compares it literally. slowest affects
// the number of doses in steady_state() and nothing else.
struct Family {
    int ncomps;
    const char *route;
    Rates k;
    double slowest;   // smallest exponent, for the length of the steady-state reference
};

// The amount a code asks for, from the reference; NaN for no prediction, and -1 for a run
// that must stop with the oral ERROR text.
double expected(const Family &f, const std::string &code) {
    // These four codes ask for no prediction. They are taken out first because the parsing below
    // would read MSBnO and MSBnR as dose kinds.
    if (code == "NDCMPT" || code == "NODOSE" || code == "MSBnO" || code == "MSBnR") return std::nan("");
    // A code is read as a two-letter prefix, a dose kind and an optional suffix. MCBOSC gives body
    // BOSC, suffix SC and kind BO; SSBS gives body BS, suffix S and kind B. SC must be tried
    // before S, and the size checks keep at least one letter for the kind.
    std::string body = code.substr(2), suffix;
    if (body.size() > 2 && body.compare(body.size() - 2, 2, "SC") == 0) suffix = "SC";
    else if (body.size() > 1 && body.back() == 'S') suffix = "S";
    const std::string kind = body.substr(0, body.size() - suffix.size());
    DoseKind dk = kInfusionDose;
    const std::string route = f.route;
    // The kinds R, D and RP keep the infusion set above, since the record gives them the same rate
    // of 20. BO stands for whichever dose suits the route: a bolus for ivb, an oral dose for oral,
    // an infusion for inf.
    if (kind == "B") dk = kBolusDose;
    else if (kind == "O") dk = kOralDose;
    else if (kind == "BO") dk = route == "ivb" ? kBolusDose : route == "oral" ? kOralDose : kInfusionDose;
    // -1 cannot be mistaken for an amount, because the doses are positive and amounts do not fall
    // below 0.
    if (dk == kOralDose && route != "oral") return -1;
    const Dose d{0, 60, dk, 20, 1};
    // The references repeat from code to code: each is solved once.
    static std::map<std::string, double> solved;
    // The key tells the families apart by compartment count, route, ka and k12 alone. solved is
    // static and shared by both tests that call this function, so a family that differs in another
    // constant, or a dose other than 60 at rate 20, needs that added to the key. A tau of 0 marks
    // a single dose.
    auto key = [&](double tau, double since) {
        return std::to_string(f.ncomps) + route + std::to_string(f.k.ka) + std::to_string(f.k.k12) + std::to_string(dk) +
               "/" + std::to_string(tau) + "/" + std::to_string(since);
    };
    auto single = [&](double since) {
        // try_emplace stores a placeholder of 0 and reports whether the key was new, so the
        // simulation runs on the first request and later ones read the stored amount.
        auto [it, fresh] = solved.try_emplace(key(0, since), 0.0);
        if (fresh) it->second = simulate({d}, f.k, since)[1];
        return it->second;
    };
    auto ss = [&](double tau, double since) {
        auto [it, fresh] = solved.try_emplace(key(tau, since), 0.0);
        if (fresh) it->second = steady_state(d, tau, f.k, f.slowest, since)[1];
        return it->second;
    };
    // The second letter decides: MC codes add up the three recorded doses, MS and SS codes do not.
    const bool sum = code[1] == 'C';
    double a = 0;
    if (suffix.empty()) return sum ? single(9) + single(5) + single(1.5) : single(2);
    // S is one steady state and SC the sum of two. For MCBSC the result is ss(8, 1) + ss(12, 5)
    // plus the single doses at 9, 5 and 1.5, while MSBSC stops after the two steady states.
    a = suffix == "S" ? ss(8, 4) : ss(8, 1) + ss(12, 5);
    if (sum) a += single(9) + single(5) + single(1.5);
    return a;
}

TEST(CmptMulti, EveryEventCodeAgainstTheEquations) {
    // Routes other than oral have ka 0, as their doses never pass through the depot. The constants
    // repeat those in record(), so k31 is 0.15 here and not the 0.05 of k3.
    const Family families[] = {
        {2, "ivb", {0, 0.25, 0.6, 0.4, 0, 0, 0, 0}, 0.12}, {2, "inf", {0, 0.25, 0.6, 0.4, 0, 0, 0, 0}, 0.12},
        {2, "oral", {1.3, 0.25, 0.6, 0.4, 0, 0, 0, 0}, 0.12}, {3, "ivb", {0, 0.25, 0.6, 0.4, 0.1, 0.15, 0, 0}, 0.08},
        {3, "inf", {0, 0.25, 0.6, 0.4, 0.1, 0.15, 0, 0}, 0.08}, {3, "oral", {1.3, 0.25, 0.6, 0.4, 0.1, 0.15, 0, 0}, 0.08},
    };
    for (const Family &f : families) {
        // No dose or TIME= is named, since both come from the record. RATE= and DURN= are given on
        // every route because the recorded rates of -1 and -2 refer to them.
        std::string statement = "ncomps=" + std::to_string(f.ncomps) + " admtype=" + f.route +
                                " parmtype=1 pconc=c ke=ke k12=k12 k21=k21 scale1=v rate=r durn=tt" +
                                (f.ncomps == 3 ? " k13=k13 k31=k31" : "") + (std::string(f.route) == "oral" ? " ka=ka" : "");
        // One program runs the whole list of codes, so a run stopped by the oral ERROR text must
        // leave it fit to run the next code with severity 0.
        CmptProgram p(statement.c_str(), true);
        for (const char *code : kCodes) {
            const std::string what = statement + ": " + code;
            p.code(code);
            const double want = expected(f, code);
            const int sev = p.run(record());
            // The sentinel is handled before the NaN and closeness checks, as the run has been
            // aborted and c holds no prediction to compare.
            if (want == -1) {
                EXPECT_GE(sev, 3) << what;
                EXPECT_NE(p.puts.find("ADMTYPE= ORAL"), std::string::npos) << what;
                continue;
            }
            ASSERT_EQ(sev, 0) << what << ": " << p.puts;
            // The reference marks no prediction with NaN, the program with a missing value. The
            // amount is halved because SCALE1=v and v is 2 in the record.
            if (std::isnan(want)) EXPECT_TRUE(lang_is_missing(p.get("c"))) << what;
            else expect_close(p.get("c"), want / 2, what, 1e-8);
        }
    }
}

// The oral terms of the macro where KA equals an exponent: single, summed and steady-state
// doses at their limits.
TEST(CmptMulti, EventCodesWhereKaMeetsAnExponent) {
    // With k12 at 0 the exponents are 0.25 and 0.4, and ka equals the first. The central amount
    // after one oral dose is then 60 * 0.25 * t * exp(-0.25 t): for MSO at time 2 that is about
    // 18.196, so c should be about 9.098.
    const Family f{2, "oral", {0.25, 0.25, 0, 0.4, 0, 0, 0, 0}, 0.25};
    CmptProgram p("ncomps=2 admtype=oral parmtype=1 pconc=c ke=ke k12=k12 k21=k21 scale1=v ka=ka", true);
    auto values = record();
    // These must match the Family above, because record() brings ka 1.3 and k12 0.6, and
    // expected() works from f alone.
    values["ka"] = values["ke"] = 0.25;
    values["k12"] = 0;
    // The codes cover the latest dose, the sum of three, one steady state, two steady states, and
    // sum and steady states together.
    for (const char *code : {"MSO", "MCO", "SSOS", "MSOSC", "MCOSC"}) {
        p.code(code);
        ASSERT_EQ(p.run(values), 0) << code << ": " << p.puts;
        expect_close(p.get("c"), expected(f, code) / 2, code, 1e-8);
    }
}

}  // namespace multi
}  // namespace
