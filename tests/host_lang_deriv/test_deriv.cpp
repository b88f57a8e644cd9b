// Generated derivatives against long-double finite differences of independently written
// functions, up to third order, through IF, DO loops and every differentiable function.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/lang/functions.h"
#include "host/lang/missing_values.h"
#include "tests/host_lang_deriv/deriv_cases.h"
#include "tests/support/lang_fixture.h"

// Nested fourth-order central differences: derivative of ref by the listed variables.
static LD fd(RefFn f, std::vector<LD> x, const int *vars, int order, LD h) {
    if (order == 0) return f(x.data());
    static const int off[4] = {-2, -1, 1, 2};
    static const LD w[4] = {1, -8, 8, -1};
    LD s = 0;
    int v = vars[0];
    LD x0 = x[size_t(v)];
    for (int k = 0; k < 4; k++) {
        x[size_t(v)] = x0 + off[k] * h;
        s += w[k] * fd(f, x, vars + 1, order - 1, h);
    }
    return s / (12 * h);
}

class DerivTable : public ::testing::TestWithParam<DerivCase> {};

TEST_P(DerivTable, MatchesFiniteDifferences) {
    const DerivCase &c = GetParam();
    LangFixture fx;
    ASSERT_TRUE(fx.parse(c.program)) << fx.error;
    std::vector<int32_t> results = fx.request_all("y", c.vars, 3);
    ASSERT_TRUE(fx.compile()) << fx.error;
    for (size_t k = 0; k < c.vars.size(); k++) fx.set(c.vars[k], c.at[k]);
    if (fx.prog.ir.symbols.by_key.count("X")) fx.set("x", 0.5);
    if (fx.prog.ir.symbols.by_key.count("M")) fx.set("m", 2);
    if (fx.prog.ir.symbols.by_key.count("YV")) fx.set("yv", 1.25);
    int failure = 0;
    ASSERT_EQ(fx.run(1, &failure), 0);
    ASSERT_EQ(failure, 0);
    std::vector<LD> x(c.at.begin(), c.at.end());
    EXPECT_NEAR(fx.get("y"), double(c.ref(x.data())), 1e-13 * (1 + std::fabs(fx.get("y"))));
    ASSERT_FALSE(results.empty());
    int checked[4] = {0, 0, 0, 0};
    std::sort(results.begin(), results.end());
    results.erase(std::unique(results.begin(), results.end()), results.end());
    for (int32_t r : results) {
        const LangResult &res = fx.prog.results[size_t(r)];
        // Program variable positions are the request's positions here (one variable list).
        int vars[3] = {res.vars[0], res.vars[1], res.vars[2]};
        double got = *host_lang_result_addr(&fx.inst, r);
        LD want = fd(c.ref, x, vars, res.order, res.order == 3 ? 2e-3L : 1e-3L);
        double tol = (res.order == 1 ? 1e-9 : (res.order == 2 ? 1e-8 : 2e-6)) * (1 + std::fabs(double(want)));
        EXPECT_NEAR(got, double(want), tol) << c.name << " order " << res.order << " vars " << c.vars[size_t(vars[0])]
                                            << (res.order > 1 ? c.vars[size_t(vars[1])] : "")
                                            << (res.order > 2 ? c.vars[size_t(vars[2])] : "");
        checked[res.order]++;
    }
    size_t n = c.vars.size();
    EXPECT_EQ(size_t(checked[1]), n);
    EXPECT_EQ(size_t(checked[2]), n * (n + 1) / 2);
    EXPECT_EQ(size_t(checked[3]), n * (n + 1) * (n + 2) / 6);
}

INSTANTIATE_TEST_SUITE_P(Programs, DerivTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DerivCase> &i) { return std::string(i.param.name); });

// The inputs a table program reads besides its variables.
static void set_table_inputs(LangFixture &fx, const DerivCase &c) {
    for (size_t k = 0; k < c.vars.size(); k++) fx.set(c.vars[k], c.at[k]);
    if (fx.prog.ir.symbols.by_key.count("X")) fx.set("x", 0.5);
    if (fx.prog.ir.symbols.by_key.count("M")) fx.set("m", 2);
    if (fx.prog.ir.symbols.by_key.count("YV")) fx.set("yv", 1.25);
}

static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The variants that compute part of the derivatives against the full jet: every value,
// every result a variant keeps and the run-time notes bit for bit, the results it leaves
// out missing. Each program runs with no parameter among its variables and with the first
// variable a model parameter (the effect variant then leaves out its lanes).
TEST_P(DerivTable, VariantsMatchTheFullJetBitForBit) {
    const DerivCase &c = GetParam();
    for (int first_param = 0; first_param < 2; first_param++) {
        SCOPED_TRACE(first_param ? "first variable a parameter" : "no parameter");
        LangFixture fx;
        ASSERT_TRUE(fx.parse(c.program)) << fx.error;
        std::vector<int32_t> results = fx.request_all("y", c.vars, 3);
        // Derivatives of a variable itself (the module asks them of a variance parameter):
        // constants of the initial frame, the same whatever the run computes.
        std::vector<int32_t> own = fx.request_all(c.vars[0], c.vars, 2);
        fx.prog.var_is_param.assign(fx.prog.vars.size(), 0);
        fx.prog.var_is_param[0] = uint8_t(first_param);
        ASSERT_TRUE(fx.compile()) << fx.error;
        set_table_inputs(fx, c);
        for (int mode : {int(kProgramRunEffectDerivatives), int(kProgramRunFirstDerivatives)}) {
            SCOPED_TRACE(mode);
            const int max_order = mode == kProgramRunFirstDerivatives ? 1 : 2;
            const bool params_out = mode == kProgramRunEffectDerivatives && first_param;
            // Every table program asks for third derivatives, which neither variant keeps.
            EXPECT_TRUE(fx.prog.variants[mode - kLangVariantFirstMode].built);
            long notes[kNoteCount];
            std::copy(fx.inst.notes, fx.inst.notes + kNoteCount, notes);
            ASSERT_EQ(fx.run(1), 0);
            std::vector<double> values, full;
            for (size_t s = 0; s < fx.prog.syms.size(); s++)
                if (fx.prog.syms[s].type == 'n') values.push_back(*host_lang_value_addr(&fx.inst, int32_t(s)));
            for (int32_t r : results) full.push_back(*host_lang_result_addr(&fx.inst, r));
            std::vector<double> own_full;
            for (int32_t r : own) own_full.push_back(*host_lang_result_addr(&fx.inst, r));
            long full_notes[kNoteCount];
            for (int k = 0; k < kNoteCount; k++) full_notes[k] = fx.inst.notes[k] - notes[k];
            int failure = 0;
            ASSERT_EQ(fx.run(mode, &failure), 0);
            ASSERT_EQ(failure, 0);
            size_t at = 0;
            for (size_t s = 0; s < fx.prog.syms.size(); s++) {
                if (fx.prog.syms[s].type != 'n') continue;
                EXPECT_TRUE(same_bits(*host_lang_value_addr(&fx.inst, int32_t(s)), values[at++]))
                    << fx.prog.ir.symbols.entries[s].name;
            }
            for (size_t k = 0; k < results.size(); k++) {
                const LangResult &res = fx.prog.results[size_t(results[k])];
                bool kept = res.order <= max_order && !(params_out && res.vars[0] == 0);
                double got = *host_lang_result_addr(&fx.inst, results[k]);
                if (kept)
                    EXPECT_TRUE(same_bits(got, full[k])) << "order " << res.order << ": " << got << " vs " << full[k];
                else
                    EXPECT_TRUE(lang_is_missing(got)) << "order " << res.order;
            }
            for (size_t k = 0; k < own.size(); k++)
                EXPECT_TRUE(same_bits(*host_lang_result_addr(&fx.inst, own[k]), own_full[k]));
            for (int k = 0; k < kNoteCount; k++) EXPECT_EQ(fx.inst.notes[k] - notes[k], 2 * full_notes[k]) << k;
        }
    }
}

// Lanes a run leaves behind for the next one (retained values, variables reassigned) would
// be read in the other layout: such a program has no variant, and runs of every mode take
// the full jet in turns without changing its results.
TEST(LangVariants, LanesThatOutliveARunKeepTheFullJet) {
    const char *program = "retain s 0; s = s + a*b; y = s*a;";
    LangFixture fx, ref;
    std::vector<int32_t> results;
    for (LangFixture *f : {&fx, &ref}) {
        ASSERT_TRUE(f->parse(program)) << f->error;
        results = f->request_all("y", {"a", "b"}, 2);
        f->prog.var_is_param.assign(2, 0);
        f->prog.var_is_param[0] = 1;
        ASSERT_TRUE(f->compile()) << f->error;
        f->set("a", 0.7);
        f->set("b", 1.3);
    }
    EXPECT_FALSE(fx.prog.variants[0].built);
    EXPECT_FALSE(fx.prog.variants[1].built);
    for (int mode : {int(kProgramRunEffectDerivatives), int(kProgramRunFirstDerivatives), 1}) {
        fx.run(mode);
        ref.run(1);
    }
    for (int32_t r : results)
        EXPECT_TRUE(same_bits(*host_lang_result_addr(&fx.inst, r), *host_lang_result_addr(&ref.inst, r)));
}

// One array holding a parameter, a data value and an effect: each element is the variable
// it names, in runs of every mode (a result a mode leaves out is missing, never wrong).
TEST(LangVariants, AnArrayOfAParameterDataAndAnEffect) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("array w[3] a x b; y = w[1]*w[3]**2 + w[2]*a;")) << fx.error;
    std::vector<int32_t> results = fx.request_all("y", {"a", "b"}, 2);
    fx.prog.var_is_param.assign(2, 0);
    fx.prog.var_is_param[0] = 1;
    ASSERT_TRUE(fx.compile()) << fx.error;
    const double a = 0.7, b = 1.3, x = -0.4;   // y = a b^2 + x a
    fx.set("a", a);
    fx.set("b", b);
    fx.set("x", x);
    for (int mode : {1, int(kProgramRunEffectDerivatives), int(kProgramRunFirstDerivatives)}) {
        ASSERT_EQ(fx.run(mode), 0);
        EXPECT_DOUBLE_EQ(fx.get("y"), a * b * b + x * a);
        for (int32_t r : results) {
            const LangResult &res = fx.prog.results[size_t(r)];
            const int d = res.order == 1 ? res.vars[0] : 2 + res.vars[0] + res.vars[1];
            const double want[5] = {b * b + x, 2 * a * b, 0, 2 * b, 2 * a};   // a, b, aa, ab, bb
            const double got = *host_lang_result_addr(&fx.inst, r);
            const bool kept = mode == 1 || (mode == kProgramRunFirstDerivatives ? res.order == 1 : res.vars[0] == 1);
            if (kept || !lang_is_missing(got)) {
                EXPECT_DOUBLE_EQ(got, want[d]) << "mode " << mode << " result " << d;
            }
        }
    }
}

// An input variable the statements reassign: each observation's value is read afresh
// (value only), so its derivatives start from zero at every run, whatever the previous
// observation left.
TEST(LangRequests, AReassignedInputVariableStartsEachRunWithoutDerivatives) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("x = x * a; y = x * a + b;")) << fx.error;
    fx.prog.syms[size_t(fx.sym("x"))].input_var = 1;
    std::vector<int32_t> results = fx.request_all("y", {"a", "b"}, 2);
    ASSERT_TRUE(fx.compile()) << fx.error;
    fx.set("a", 1.5);
    fx.set("b", 0.25);
    for (double x : {2.0, -3.0}) {
        fx.set("x", x);
        ASSERT_EQ(fx.run(1), 0);
        EXPECT_DOUBLE_EQ(fx.get("y"), x * 1.5 * 1.5 + 0.25);
        for (int32_t r : results) {
            const LangResult &res = fx.prog.results[size_t(r)];
            double want = 0;   // y = x a^2 + b
            if (res.order == 1) want = res.vars[0] == 0 ? 2 * x * 1.5 : 1.0;
            if (res.order == 2 && res.vars[0] == 0 && res.vars[1] == 0) want = 2 * x;
            EXPECT_DOUBLE_EQ(*host_lang_result_addr(&fx.inst, r), want) << "x " << x << " order " << res.order;
        }
    }
}

// Closed forms: polygamma against published values, the normal quantile against its table.
TEST(LangFunctions, SpecialValues) {
    const double euler = 0.57721566490153286061;
    EXPECT_NEAR(host_lang_polygamma(0, 1.0), -euler, 1e-15);
    EXPECT_NEAR(host_lang_polygamma(1, 1.0), 1.6449340668482264365, 1e-15);    // pi^2/6
    EXPECT_NEAR(host_lang_polygamma(2, 1.0), -2.4041138063191885708, 1e-14);   // -2 zeta(3)
    EXPECT_NEAR(host_lang_polygamma(3, 1.0), 6.4939394022668291491, 1e-13);    // pi^4/15
    EXPECT_NEAR(host_lang_polygamma(0, 0.5), -euler - 2 * std::log(2.0), 1e-15);
    EXPECT_NEAR(host_lang_probit(0.975), 1.959963984540054, 1e-14);
    EXPECT_NEAR(host_lang_probit(1e-10), -6.361340902404056, 1e-12);
    EXPECT_NEAR(host_lang_probnorm(-1.959963984540054), 0.025, 1e-16);
}

// Results: order and shared cells for permutations; structural zeros omitted.
TEST(LangRequests, ResultOrderAndSharing) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("y = a*b + exp(c);"));
    int32_t ys = fx.sym("y");
    int32_t vs[4] = {fx.sym("a"), fx.sym("d"), fx.sym("b"), fx.sym("c")};
    LangItem f{0, ys};
    LangRequestOut o1;
    ASSERT_EQ(host_lang_request(&fx.prog, &f, 1, vs, 4, &o1), 0);
    // d does not reach y: no result for it; positions follow the variable list.
    ASSERT_EQ(o1.results.size(), 3u);
    EXPECT_EQ(o1.wrt, (std::vector<int32_t>{0, 2, 3}));
    EXPECT_EQ(o1.func, (std::vector<int32_t>{0, 0, 0}));
    std::vector<LangItem> f2;
    for (int32_t r : o1.results) f2.push_back(LangItem{1, r});
    LangRequestOut o2;
    ASSERT_EQ(host_lang_request(&fx.prog, f2.data(), 3, vs, 4, &o2), 0);
    ASSERT_EQ(o2.results.size(), 9u);
    // d2y/da db and d2y/db da are one cell.
    int32_t ab = -1, ba = -1;
    for (size_t k = 0; k < o2.results.size(); k++) {
        if (o2.func[k] == 0 && o2.wrt[k] == 2) ab = o2.results[k];
        if (o2.func[k] == 1 && o2.wrt[k] == 0) ba = o2.results[k];
    }
    EXPECT_EQ(ab, ba);
    ASSERT_TRUE(fx.compile());
    fx.set("a", 2);
    fx.set("b", 3);
    fx.set("c", 0);
    fx.run();
    EXPECT_DOUBLE_EQ(*host_lang_result_addr(&fx.inst, ab), 1.0);
    EXPECT_DOUBLE_EQ(*host_lang_result_addr(&fx.inst, o1.results[0]), 3.0);
}

// The requests of an adaptive quadrature: first derivatives by parameters and the effect,
// second derivatives of d/du by everything, third of those by u only. Only the lanes of
// those multisets are stored, and each result still matches the finite differences.
TEST(LangRequests, SparseThirdOrderAsTheQuadratureAsksIt) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("eta = b0 + b1*x + u*exp(s); p = logistic(eta); "
                         "_ll = y*log(p) + (1-y)*log(1-p) + lgamma(b1*b1 + 1);")) << fx.error;
    RefFn ref = [](const LD *v) {
        LD eta = v[0] + v[1] * 0.7L + v[3] * expl(v[2]);
        LD p = 1 / (1 + expl(-eta));
        return logl(p) + lgammal(v[1] * v[1] + 1);
    };
    int32_t vars[4] = {fx.sym("b0"), fx.sym("b1"), fx.sym("s"), fx.sym("u")};
    LangItem ll{0, fx.sym("_ll")};
    LangRequestOut d1, d2, d3;
    host_lang_request(&fx.prog, &ll, 1, vars, 4, &d1);
    ASSERT_EQ(d1.results.size(), 4u);
    LangItem du{1, d1.results[3]};
    host_lang_request(&fx.prog, &du, 1, vars, 4, &d2);
    ASSERT_EQ(d2.results.size(), 4u);
    std::vector<LangItem> f3;
    for (int32_t r : d2.results) f3.push_back(LangItem{1, r});
    host_lang_request(&fx.prog, f3.data(), int(f3.size()), &vars[3], 1, &d3);
    ASSERT_EQ(d3.results.size(), 4u);
    ASSERT_TRUE(fx.compile()) << fx.error;
    const LangPattern &pt = fx.prog.patterns[size_t(fx.prog.syms[size_t(ll.index)].pattern)];
    EXPECT_EQ(pt.n2, 4);   // (b0,u) (b1,u) (s,u) (u,u) of the ten pairs
    EXPECT_EQ(pt.n3, 4);   // (b0,u,u) (b1,u,u) (s,u,u) (u,u,u) of the twenty triples
    const double at[4] = {-0.3, 0.6, 0.2, 0.45};
    for (int k = 0; k < 4; k++) *host_lang_value_addr(&fx.inst, vars[k]) = at[k];
    fx.set("x", 0.7);
    fx.set("y", 1);
    fx.run(1);
    std::vector<LD> x(at, at + 4);
    for (const LangRequestOut *o : {&d1, &d2, &d3})
        for (int32_t r : o->results) {
            const LangResult &res = fx.prog.results[size_t(r)];
            int v[3] = {res.vars[0], res.vars[1], res.vars[2]};
            LD want = fd(ref, x, v, res.order, res.order == 3 ? 2e-3L : 1e-3L);
            double tol = (res.order == 3 ? 2e-6 : 1e-8) * (1 + std::fabs(double(want)));
            EXPECT_NEAR(*host_lang_result_addr(&fx.inst, r), double(want), tol) << "order " << res.order;
        }
}

// The degree of a value in the effects (u, v; b is a parameter, x and k data): what a
// polynomial of degree two at most makes, and "other" wherever the value is no such
// polynomial or whether it is computed at all hangs on an effect.
TEST(LangDegree, PolynomialDegreeInTheEffects) {
    struct Case {
        const char *program;
        uint8_t degree;
    };
    const Case cases[] = {
        {"y = b*x + 2;", kDegreeFree},
        {"y = b + u*x - v/b;", kDegreeAffine},
        {"y = -(x - b - u)**2 / b + log(b);", kDegreeQuadratic},
        {"y = u*v*b;", kDegreeQuadratic},
        {"m = b; do k = 1 to 3; m = m + u*x; end; y = m;", kDegreeAffine},
        {"if x > 1 then y = b + u; else y = b;", kDegreeAffine},
        {"if x - u = . then y = .; else y = (x - u)**2;", kDegreeQuadratic},
        {"array c[2] c1-c2; c[1] = u; c[2] = b; y = c[k] + c[1];", kDegreeAffine},
        {"y = u**3;", kDegreeOther},
        {"y = u*u*v;", kDegreeOther},
        {"y = exp(b + u);", kDegreeOther},
        {"y = b / (1 + u);", kDegreeOther},
        {"y = u**b;", kDegreeOther},
        {"y = abs(u);", kDegreeOther},
        {"if u > 0 then y = b + u; else y = b - u;", kDegreeOther},
        {"y = b + (u > 0);", kDegreeOther},
        {"m = 1; do while (m < u); m = m + 1; end; y = m;", kDegreeOther},
        {"y = b + u; if u > 3 then stop;", kDegreeOther},
        {"array c[2] c1-c2; c[1] = b; c[2] = x; y = c[1 + (u > 0)];", kDegreeOther},
        {"retain t 0; t = t + u; y = t;", kDegreeOther},
        {"m = b; do k = 1 to 4; m = m*u; end; y = m;", kDegreeOther},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        LangFixture fx;
        ASSERT_TRUE(fx.parse(c.program)) << fx.error;
        fx.sym("x");
        fx.sym("k");
        fx.request_all("y", {"b", "u", "v"}, 2);
        fx.prog.var_is_param.assign(fx.prog.vars.size(), 0);
        fx.prog.var_is_param[0] = 1;
        ASSERT_TRUE(fx.compile()) << fx.error;
        EXPECT_EQ(int(fx.prog.syms[size_t(fx.sym("y"))].effect_degree), int(c.degree));
    }
}

// A long sum is one flat chain, however long: its first derivatives are its coefficients
// summed left to right as the jets add them, to the last bit, and its second derivatives
// are zero; a long sum of affine terms stays affine in the effects.
TEST(LangRequests, LongFlatSumsHaveTheirCoefficientsAsDerivatives) {
    const char *names[3] = {"a", "b", "c"};
    const double at[3] = {0.7, -1.3, 2.1};
    for (int n : {5000, 100000}) {
        std::string program = "y = ";
        double value = 0, want[3] = {0, 0, 0};
        for (int k = 0; k < n; k++) {
            const double coef = 0.1 * (k % 13 + 1);
            char text[64];
            std::snprintf(text, sizeof text, "%.17g", coef);
            const bool minus = k % 5 == 4;
            const int v = k % 3;
            if (k) program += minus ? " - " : " + ";
            program += std::string(text) + "*" + names[v];
            const double term = coef * at[v];
            value = k == 0 ? term : (minus ? value - term : value + term);
            want[v] = minus ? want[v] - coef : want[v] + coef;
        }
        LangFixture fx;
        ASSERT_TRUE(fx.parse(program + ";")) << n << ": " << fx.error;
        std::vector<int32_t> results = fx.request_all("y", {"a", "b", "c"}, 2);
        ASSERT_TRUE(fx.compile()) << n << ": " << fx.error;
        for (int v = 0; v < 3; v++) fx.set(names[v], at[v]);
        ASSERT_EQ(fx.run(1), 0);
        EXPECT_EQ(fx.get("y"), value) << n;
        int first = 0, second = 0;
        for (int32_t r : results) {
            const LangResult &res = fx.prog.results[size_t(r)];
            const double got = *host_lang_result_addr(&fx.inst, r);
            if (res.order == 1) {
                EXPECT_EQ(got, want[res.vars[0]]) << n << " d/d" << names[res.vars[0]];
                first++;
            } else {
                EXPECT_EQ(got, 0.0) << n << " order " << res.order;
                second++;
            }
        }
        EXPECT_EQ(first, 3);
        EXPECT_GT(second, 0);
    }
    // The degree in the effects u and v (b a parameter) through a long chain.
    std::string affine = "b*x";
    for (int k = 1; k < 5000; k++) affine += k % 2 ? " + u*x" : " - b";
    for (const auto &[tail, degree] : std::vector<std::pair<std::string, uint8_t>>{
             {"", kDegreeAffine}, {" + u*v", kDegreeQuadratic}, {" + u*u*v", kDegreeOther}}) {
        LangFixture fx;
        ASSERT_TRUE(fx.parse("y = " + affine + tail + ";")) << fx.error;
        fx.sym("x");
        fx.request_all("y", {"b", "u", "v"}, 2);
        fx.prog.var_is_param.assign(fx.prog.vars.size(), 0);
        fx.prog.var_is_param[0] = 1;
        ASSERT_TRUE(fx.compile()) << fx.error;
        EXPECT_EQ(int(fx.prog.syms[size_t(fx.sym("y"))].effect_degree), int(degree)) << tail;
    }
}
