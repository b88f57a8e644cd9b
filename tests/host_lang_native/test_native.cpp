// Native code against the executor, bit for bit: the same program run both ways on the same
// random inputs (missing values, zeros, domain errors, overflow, subscripts out of range),
// comparing frames, notes, failures and severities in every run mode (the derivative
// variants included) and at every order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/core/host_core.h"
#include "host/lang/bytecode.h"
#include "host/lang/host_lang.h"
#include "host/lang/native_boundary.h"
#include "tests/host_lang_deriv/deriv_cases.h"
#include "tests/support/lang_fixture.h"
#include "tests/support/setup_fixture.h"

namespace {

// One program on both paths.
struct Pair {
    LangFixture ex, nat;
    std::string error;

    bool build(const std::string &text, const char *f, const std::vector<const char *> &vars, int order,
               const std::vector<const char *> &inputs = {},
               const std::function<void(LangFixture &)> &before_compile = nullptr) {
        for (LangFixture *fx : {&ex, &nat}) {
            if (!fx->parse(text)) return error = fx->error, false;
            for (const char *v : inputs) fx->sym(v);
            if (before_compile) before_compile(*fx);
            if (order > 0) fx->request_all(f, vars, order);
            // The first variable a model parameter, so that the effect variant leaves lanes out.
            fx->prog.var_is_param.assign(fx->prog.vars.size(), 0);
            if (!fx->prog.var_is_param.empty()) fx->prog.var_is_param[0] = 1;
            if (!fx->compile()) return error = fx->error, false;
        }
        host_lang_jit_policy(kLangJitAlways);
        host_lang_jit_attach(&nat.prog);
        host_lang_jit_policy(kLangJitAuto);
        return true;
    }
    bool native() const { return host_lang_jit_ready(&nat.prog); }

    // Every numeric variable the statements may read, drawn anew.
    void draw(std::mt19937_64 &rng, const std::vector<double> &special) {
        for (size_t s = 0; s < ex.prog.syms.size(); s++) {
            const LangSymInfo &si = ex.prog.syms[s];
            if (si.type != 'n' || si.cell < 0 || si.hidden) continue;
            double v;
            uint64_t k = rng() % (special.size() + 4);
            if (k < special.size()) v = special[size_t(k)];
            else v = std::uniform_real_distribution<double>(-3, 3)(rng);
            ex.inst.frame[size_t(si.cell)] = v;
            nat.inst.frame[size_t(si.cell)] = v;
        }
    }

    // Runs both and compares everything a run leaves; returns the first difference.
    std::string run_and_compare(int mode, int purpose) {
        int fe = 0, fn = 0;
        int se = host_lang_run(&ex.inst, mode, purpose, &fe);
        std::string we = host_lang_last_failure();
        int sn = host_lang_run(&nat.inst, mode, purpose, &fn);
        std::string wn = host_lang_last_failure();
        if (se != sn || fe != fn) return "severity/failure " + std::to_string(se) + "/" + std::to_string(fe) + " vs " +
                                          std::to_string(sn) + "/" + std::to_string(fn);
        if (we != wn) return "failure text '" + we + "' vs '" + wn + "'";
        // Symbols' cells are all a run leaves to anyone (the module, the next run, the hidden
        // groups read nothing else); native code keeps expression temporaries out of the frame.
        std::vector<char> seen(ex.inst.frame.size(), 0);
        for (const LangSymInfo &si : ex.prog.syms)
            if (si.type == 'n' && si.cell >= 0)
                for (int32_t c = si.cell; c <= si.cell + ex.prog.patterns[size_t(si.pattern)].lanes; c++) seen[size_t(c)] = 1;
        for (size_t i = 0; i < ex.inst.frame.size(); i++)
            if (seen[i] && std::memcmp(&ex.inst.frame[i], &nat.inst.frame[i], sizeof(double)) != 0) {
                char t[160];
                std::snprintf(t, sizeof t, "cell %zu: %.17g (%016llx) vs %.17g (%016llx)", i, ex.inst.frame[i],
                              (unsigned long long)std::bit_cast<uint64_t>(ex.inst.frame[i]), nat.inst.frame[i],
                              (unsigned long long)std::bit_cast<uint64_t>(nat.inst.frame[i]));
                return t;
            }
        if (ex.inst.chars != nat.inst.chars) return "character area";
        for (int k = 0; k < kNoteCount; k++)
            if (ex.inst.notes[k] != nat.inst.notes[k] || ex.inst.note_line[k] != nat.inst.note_line[k] ||
                ex.inst.note_column[k] != nat.inst.note_column[k])
                return "note " + std::to_string(k) + " or the statement of its first";
        if (ex.inst.last_error_line != nat.inst.last_error_line || ex.inst.last_error_column != nat.inst.last_error_column ||
            ex.inst.last_error_reason != nat.inst.last_error_reason)
            return "failure place";
        return "";
    }
};

const double kM = lang_missing();
// Values that reach the rare paths: missing values, zero, the bounds of the domains, overflow.
const std::vector<double> kSpecial = {kM, lang_special_missing('A'), 0.0, -0.0, 1.0, -1.0, 2.0, 0.5,
                                      1e300, -1e300, 1e-300, 710.0, 3.0, -2.0};

// Runs first..runs-1 of the draws a seed gives (a later part of the draws runs after the
// earlier ones are drawn and left out).
void compare_many(Pair &p, const std::string &name, int runs, uint64_t seed, const std::vector<double> &special = kSpecial,
                  int first = 0) {
    std::mt19937_64 rng(seed);
    for (int r = 0; r < runs; r++) {
        p.draw(rng, special);
        if (r < first) continue;
        for (int mode : {0, 1, int(kProgramRunEffectDerivatives), int(kProgramRunFirstDerivatives)}) {
            std::string diff = p.run_and_compare(mode, 0);
            ASSERT_EQ(diff, "") << name << " run " << r << " mode " << mode;
        }
    }
}

#ifdef VANTREL_NATIVE_CODE
#define NATIVE_OR_SKIP()
#else
#define NATIVE_OR_SKIP() GTEST_SKIP() << "built without LLVM: every program runs on the executor"
#endif

// First: the step that writes the texts runs the module, whose fixture must find the host as
// it starts.
TEST(NativeCode, BuiltInDistributionsMatchTheExecutorBitForBit) {
    NATIVE_OR_SKIP();
    setup_write_csv("dist.csv", "y,a1,a2,a3\n1,1,1,1\n");
    const char *models[] = {"normal(a1, a2)", "t(a1, a2, a3)", "binary(a1)", "binomial(a1, a2)", "poisson(a1)",
                            "general(a1*a2 - exp(a3))", "negbin(a1, a2)", "gamma(a1, a2)"};
    // Responses and parameters inside and outside each distribution's support.
    std::vector<double> special = kSpecial;
    for (double v : {0.3, 0.7, 4.0, 10.0, 1e-17, 0.9999999999999999, 1e155}) special.push_back(v);
    for (const char *m : models) {
        SetupRun run = setup_run(std::string("proc vantrel data='dist.csv'; model y ~ ") + m + ";");
        ASSERT_FALSE(run.generated.empty()) << m << "\n" << run.log;
        for (int order : {2, 3}) {
            Pair p;
            ASSERT_TRUE(p.build(run.generated, "_ll", {"a1", "a2", "a3"}, order, {"y", "a1", "a2", "a3"}))
                << m << ": " << p.error;
            ASSERT_TRUE(p.native()) << m;
            compare_many(p, m, 400, 5, special);
        }
    }
}

TEST(NativeCode, DerivativeTableProgramsMatchTheExecutorBitForBit) {
    NATIVE_OR_SKIP();
    for (const DerivCase &c : kCases)
        for (int order : {1, 3}) {
            Pair p;
            ASSERT_TRUE(p.build(c.program, "y", c.vars, order, {"x", "m", "yv"})) << c.name << ": " << p.error;
            ASSERT_TRUE(p.native()) << c.name;
            // At the third order both variants exist, so their native forms are compared too.
            if (order == 3) {
                for (const LangVariant &v : p.nat.prog.variants) EXPECT_TRUE(v.built) << c.name;
            }
            compare_many(p, std::string(c.name) + " order " + std::to_string(order), 300, 17 + uint64_t(order));
        }
}

// Failures, ABORT and STOP, loops, arrays indexed by data, IN lists, SELECT and the missing
// order: each stops or goes on where the executor does, with its reason and place. A loop
// that a drawn bound never lets end runs to the loop limit on both paths, which makes these
// cases the longest: each program and order is a test of its own, and the longest program's
// draws are split into parts, so that the test runner can spread them.
struct ControlFlowProgram {
    const char *name, *program;
    int parts;
};
const ControlFlowProgram kControlFlowPrograms[] = {
    {"subscript", "array w{3} w1-w3; w1 = a; w2 = b; w3 = a*b; w{k} = a + b; y = w{j} * b + w{2};", 1},
    {"do_by", "t = 0; do i = 1 to (k >< 30) by round(j, 0.5); t = t + a*i; end; y = t * b;", 1},
    {"do_while", "t = a; n = 0; do while (t < 10 and n < 50); t = t * 2 + b; n = n + 1; end; y = t;", 1},
    // Expression temporaries written and read again on every pass, and a jet carried
    // around the loop through a variable.
    {"loop_temps", "t = b; do i = 1 to k; t = t*(a + i)/(1 + exp(b*i - t)) - log(1 + a*a*i); end; y = t*(a - b);", 4},
    {"abort_stop", "y = a; if k > 2 then abort; if j > 1 then stop; y = y * b;", 1},
    {"in_select", "select (k); when (1, 2) y = a*b; when (3) y = a/b; otherwise y = (a in (., 1:2, 3)) + b**a; end;", 1},
    {"missing_order", "y = (a < b) + (a >< k) * b + (b <> j) * a + min(a, ., b) + max(k, .A) + (not a) + (a and b or k);", 1},
    {"div_pow", "y = a / b + (k / j) + a ** j + b ** 2.5 + (a ** b) * (0 ** k) + mod(a, j) + -a;", 1},
    {"functions", "y = exp(a) + log(b) + sqrt(a*b) + lgamma(b) + digamma(a) + probnorm(a) + probit(b) + "
                  "arsin(a) + tan(b) + atan2(a, b) + logistic(a*j) + abs(b) + floor(a)*b + round(b, 0.5);", 1},
};
constexpr int kControlFlowRuns = 400;
// Every program at orders 0 and 2, in its parts.
struct ControlFlowCase {
    const ControlFlowProgram *program;
    int order, part;
};
std::vector<ControlFlowCase> control_flow_cases() {
    std::vector<ControlFlowCase> cases;
    for (const ControlFlowProgram &c : kControlFlowPrograms)
        for (int order : {0, 2})
            for (int part = 0; part < c.parts; part++) cases.push_back({&c, order, part});
    return cases;
}

class ControlFlowAndFailures : public ::testing::TestWithParam<ControlFlowCase> {};

TEST_P(ControlFlowAndFailures, MatchTheExecutor) {
    NATIVE_OR_SKIP();
    const ControlFlowCase &c = GetParam();
    const ControlFlowProgram &prog = *c.program;
    // Subscripts and loop bounds as integers, half-integers, out of range and missing.
    std::vector<double> special = kSpecial;
    for (double v : {0.0, 1.0, 2.0, 3.0, 4.0, 2.5, -1.0, 1.5}) special.push_back(v);
    Pair p;
    ASSERT_TRUE(p.build(prog.program, "y", {"a", "b"}, c.order, {"a", "b", "j", "k"})) << prog.name << ": " << p.error;
    ASSERT_TRUE(p.native()) << prog.name;
    compare_many(p, prog.name, kControlFlowRuns * (c.part + 1) / prog.parts, 99, special,
                 kControlFlowRuns * c.part / prog.parts);
}

INSTANTIATE_TEST_SUITE_P(NativeCode, ControlFlowAndFailures, ::testing::ValuesIn(control_flow_cases()),
                         [](const ::testing::TestParamInfo<ControlFlowCase> &i) {
                             const ControlFlowCase &c = i.param;
                             std::string name = std::string(c.program->name) + "_order" + std::to_string(c.order);
                             if (c.program->parts > 1)
                                 name += "_part" + std::to_string(c.part + 1) + "of" + std::to_string(c.program->parts);
                             return name;
                         });

// A loop that never ends stops at the loop limit at the same statement on both paths.
TEST(NativeCode, EndlessLoopStopsAtTheLimitWhereTheExecutorDoes) {
    NATIVE_OR_SKIP();
    Pair p;
    ASSERT_TRUE(p.build("t = 0; do while (a < b); t = t + 1; end; y = t;", "y", {"a"}, 1, {"a", "b"})) << p.error;
    for (LangFixture *fx : {&p.ex, &p.nat}) {
        fx->set("a", 0);
        fx->set("b", 1);
    }
    EXPECT_EQ(p.run_and_compare(1, 0), "");
    EXPECT_EQ(p.ex.inst.last_error_reason, kFailLoopLimit);
}

// A sum of two lanes that are both NaN (here the lanes of a and b made missing values of two
// kinds, negated in one operand) keeps its left operand's NaN on both paths, in the lanes
// the executor adds two at a time and in the last one.
TEST(NativeCode, SumsOfTwoNaNLanesKeepTheLeftOperands) {
    NATIVE_OR_SKIP();
    Pair p;
    ASSERT_TRUE(p.build("q = a*b; r = -(a*b); y = q + r;", "y", {"a", "b"}, 2, {"a", "b"})) << p.error;
    ASSERT_TRUE(p.native());
    for (LangFixture *fx : {&p.ex, &p.nat}) {
        fx->set("a", 0.5);
        fx->set("b", 2.0);
        fx->inst.frame[size_t(fx->prog.seeds[0])] = lang_special_missing('A');
        fx->inst.frame[size_t(fx->prog.seeds[1])] = lang_special_missing('B');
    }
    EXPECT_EQ(p.run_and_compare(1, 0), "");
    const double *y = host_lang_value_addr(&p.ex.inst, p.ex.sym("y"));
    const double *q = host_lang_value_addr(&p.ex.inst, p.ex.sym("q"));
    EXPECT_EQ(y[0], 0.0);
    for (int lane = 1; lane <= 2; lane++) {
        EXPECT_TRUE(std::isnan(y[lane]));
        EXPECT_EQ(std::bit_cast<uint64_t>(y[lane]), std::bit_cast<uint64_t>(q[lane])) << "lane " << lane;
    }
}

// Arguments at and around the edges of the rules native code computes itself (EXP, LOG,
// division, squares): divisors +-0 and subnormal, quotients and squares that overflow, LOG of
// +-0, negatives, subnormals and huge numbers, EXP at its last finite argument and the next
// double above, where it underflows to a subnormal and to 0, infinities and missing values.
const double kExpLast = 709.782712893384;
const std::vector<double> kRuleEdges = {kM, 0.0, -0.0, 1.0, -2.0, 0.5, kExpLast, std::nextafter(kExpLast, 1e9),
                                        -745.0, -746.0, 4.9406564584124654e-324, -4.9406564584124654e-324, 1e-310,
                                        1e-300, 1e300, -1e300, 1e154, 1.7976931348623157e308, HUGE_VAL, -HUGE_VAL};

// The jet rules native code writes out per pattern, against the executor's routines: products
// of two jets (a variable times itself included), functions of one and two arguments with
// one or both operands carrying lanes, powers, targets that are also operands, operands
// with fewer variables than the target (mapped into up to 219 lanes, where the widest go to
// the routine), third-order lanes of up to four variables and patterns too wide to write
// out; at order 0 the value code's cases. Every pair of edge values goes into the first two
// variables. Some runs make the variables' own lanes NaN of
// different kinds (missing, special missing, the invalid-operation NaN of either sign),
// which the executor's routine must then handle on both paths.
TEST(NativeCode, JetRulesMatchTheExecutorOnEveryLaneKind) {
    NATIVE_OR_SKIP();
    struct Case {
        const char *name, *program;
        std::vector<const char *> vars;
    };
    const std::vector<Case> cases = {
        {"squares", "p = a*a; q = p*a*b; y = q*q + (a*b)*(b*a);", {"a", "b"}},
        {"in_place", "p = a*b; p = p*(1 - p); p = exp(p); p = p/(p + b); y = p**a;", {"a", "b"}},
        {"mapped", "p = exp(a); q = log(b*b + 1); r = p*q; s = r/(c + 3); y = atan2(s, a) + s**2.5 + 2**q + q/2 + 3/(1 + p);",
         {"a", "b", "c"}},
        {"four", "e1 = a*b + c*d; e2 = exp(-e1*e1); y = e2*log(1 + a*a) + sqrt(1 + d*d)*e1/(1 + b*b) + (a*c)**d;",
         {"a", "b", "c", "d"}},
        {"wide", "y = exp(a*b + c)*log(1 + d*d + e*e) + (a*e)/(1 + b*b) + (c*d)**2;", {"a", "b", "c", "d", "e"}},
        // Normal log-likelihoods: the squared residual's jet mapped into the wider one of the
        // quotient, a mean in two parameters and two effects (55 lanes at the third order,
        // the residual's 34) and one in six parameters and two effects (219 and 164).
        {"normal", "m = b0 + b1*x + u1 + u2*x; r = obs - m; y = -0.5*(log(s2e) + r**2/s2e) - r*(m - obs)/exp(s2e);",
         {"b0", "b1", "u1", "u2", "s2e"}},
        {"normal_wide",
         "m = b0 + b1*x + b2*x*x + b3*z + b4*z*x + b5/(1 + z*z) + u1 + u2*x; r = obs - m; y = -0.5*(log(s2e) + r*r/s2e) + "
         "(m - obs)*u1 - r/(1 + u2*u2);",
         {"b0", "b1", "b2", "b3", "b4", "b5", "u1", "u2", "s2e"}},
        // Program constants scaling lanes that may be NaN: -1 must stay a product, which
        // keeps a NaN's sign, not become a negation, which flips it.
        {"constants", "q = a*b; y = -1*q + q*(-1) + 2*q - (a + b)/(-1) + 0.5*a*(-1);", {"a", "b"}},
        // The written-out rules on bare variables (so the edge values are their arguments),
        // on expressions, with a lane-free operand on either side of a division, in place,
        // and a square beside a power that keeps the call.
        {"elementary",
         "p = exp(a); q = log(b); r = a/b; s = b/a; t = a**2; u = exp(b) + log(a) + b**2; v = exp(a*c)/log(b*c) + "
         "3/b + c/2 + (b*c)**2 + a**3; w = a/c; w = w/b; w = log(w); w = exp(w); y = p + q + r + s + t + u + v + w;",
         {"a", "b", "c"}},
    };
    std::vector<double> special = kSpecial;
    special.insert(special.end(), kRuleEdges.begin(), kRuleEdges.end());
    // Native code leaves out the terms of a zero lane, which the executor writes out: they
    // agree while no term can overflow (its factors up to 2^250), and beside that bound
    // native code hands the rule to the routine.
    special.insert(special.end(), {0x1p250, -0x1p250, 0x1.0000000000001p250, 0x1p251, 1e77, 1e-80});
    const double kNaNs[] = {kM, lang_special_missing('B'), std::bit_cast<double>(uint64_t(0xfff8000000000000ull)),
                            std::bit_cast<double>(uint64_t(0x7ff8000000000000ull))};
    for (const Case &c : cases)
        for (int order : {0, 1, 2, 3}) {
            Pair p;
            ASSERT_TRUE(p.build(c.program, "y", c.vars, order, c.vars)) << c.name << ": " << p.error;

            ASSERT_TRUE(p.native()) << c.name;
            const std::string name = std::string(c.name) + " order " + std::to_string(order);
            compare_many(p, name, 150, 7 + uint64_t(order), special);
            std::mt19937_64 rng(11 + uint64_t(order));
            for (double x0 : kRuleEdges)
                for (double x1 : kRuleEdges) {
                    p.draw(rng, {});
                    for (LangFixture *fx : {&p.ex, &p.nat}) {
                        fx->set(c.vars[0], x0);
                        fx->set(c.vars[1], x1);
                    }
                    for (int mode : {0, 1, int(kProgramRunEffectDerivatives), int(kProgramRunFirstDerivatives)})
                        ASSERT_EQ(p.run_and_compare(mode, 0), "") << name << " edges " << x0 << ", " << x1 << " mode " << mode;
                }
            // A variable's own lane NaN, another's left as it is.
            const std::vector<int32_t> &seeds = p.ex.prog.seeds;
            for (int r = 0; r < 60 && !seeds.empty(); r++) {
                size_t v = size_t(rng() % seeds.size());
                double nan = kNaNs[rng() % 4];
                p.draw(rng, {0.0, -0.0, 1.0});
                for (LangFixture *fx : {&p.ex, &p.nat}) fx->inst.frame[size_t(seeds[v])] = nan;
                for (int mode : {0, 1, int(kProgramRunEffectDerivatives), int(kProgramRunFirstDerivatives)})
                    ASSERT_EQ(p.run_and_compare(mode, 0), "") << name << " NaN run " << r << " mode " << mode;
                for (LangFixture *fx : {&p.ex, &p.nat}) fx->inst.frame[size_t(seeds[v])] = 1.0;
            }
        }
}

// EXP and LOG of an argument that stays from run to run are read back from the instance, so
// the runs here keep each variable or change it at random, over more sites of each rule
// than there are places to keep them (beside divisions by the same arguments): EXP of 0 on
// a fresh instance (nothing kept yet reads as a value), sites sharing a place with their
// arguments alternating, an argument that comes back after another, and each kind of run
// between. (The first variable is the parameter, whose rules are kept.)
TEST(NativeCode, RulesKeptFromRunToRunMatchTheExecutor) {
    NATIVE_OR_SKIP();
    const char *program = "p = exp(a) + exp(b) + exp(a*0) + exp(c*d) + exp(-a) + exp(d); q = log(b) + log(c) + log(d) + "
                          "log(a*a) + log(b*c) + log(2*d); r = b/a + c/(a*a) + d/exp(a) + a/b + (b*c)/(a - 1); "
                          "t = log(a) + exp(a)/a + log(a)/a + c/a - log(a + 1)/(a + 1) + exp(a + 1)*d/(a + 1); "
                          "y = p*q*r*t + exp(log(c)) + log(exp(b)) + r/a;";
    const std::vector<const char *> vars = {"a", "b", "c", "d"};
    const std::vector<double> values = {0.0, -0.0, 1.0, 2.0, 0.5, 3.0, -1.5, 1e-300, 710.0, kM};
    for (int order : {0, 1, 2, 3}) {
        Pair p;
        ASSERT_TRUE(p.build(program, "y", vars, order, vars)) << p.error;
        ASSERT_TRUE(p.native());
        std::mt19937_64 rng(29 + uint64_t(order));
        for (LangFixture *fx : {&p.ex, &p.nat})
            for (const char *v : vars) fx->set(v, 0.0);
        for (int r = 0; r < 400; r++) {
            if (r > 0)
                for (const char *v : vars)
                    if (rng() % 3 == 0) {
                        const double x = values[rng() % values.size()];
                        for (LangFixture *fx : {&p.ex, &p.nat}) fx->set(v, x);
                    }
            const int modes[] = {0, 1, int(kProgramRunEffectDerivatives), int(kProgramRunFirstDerivatives)};
            const int mode = r < 4 ? modes[r] : modes[rng() % 4];
            ASSERT_EQ(p.run_and_compare(mode, 0), "") << "order " << order << " run " << r << " mode " << mode;
        }
    }
}

// The hidden groups run after the statements: the model group always, the others when the
// purpose names them.
TEST(NativeCode, HiddenGroupsRunByPurpose) {
    NATIVE_OR_SKIP();
    Pair p;
    // Each group takes the statements' last expression, exp(a) - b.
    auto hidden = [](LangFixture &fx) {
        for (int g : {kHiddenModel, kHiddenContrast, kHiddenPredict})
            host_lang_hidden_expr(&fx.prog, int32_t(fx.prog.ir.exprs.size()) - 1, g);
    };
    ASSERT_TRUE(p.build("y = a*b; z = exp(a) - b;", "y", {"a", "b"}, 2, {"a", "b"}, hidden)) << p.error;
    ASSERT_TRUE(p.native());
    std::mt19937_64 rng(3);
    for (int r = 0; r < 50; r++) {
        p.draw(rng, kSpecial);
        for (int purpose : {kHiddenModel, kHiddenContrast, kHiddenPredict}) EXPECT_EQ(p.run_and_compare(1, purpose), "");
    }
}

// Parameters and effects the module holds are read from its addresses at the start of every
// run, unless the instance keeps its own (a worker's); the cells then hold what was there.
TEST(NativeCode, RedirectedValuesAreReadAtEveryRun) {
    NATIVE_OR_SKIP();
    Pair p;
    double module_cells[2] = {0, 0};
    auto redirect = [&](LangFixture &fx) {
        fx.prog.syms[size_t(fx.sym("a"))].redirect = &module_cells[0];
        fx.prog.syms[size_t(fx.sym("b"))].redirect = &module_cells[1];
    };
    ASSERT_TRUE(p.build("y = a*b; z = exp(a) - b; if z > 1 then c = b; else c = a;", "y", {"a", "b"}, 2, {"a", "b"},
                        redirect))
        << p.error;
    ASSERT_TRUE(p.native());
    ASSERT_EQ(p.nat.prog.redirect_cells.size(), 2u);
    const int32_t a_cell = p.nat.prog.syms[size_t(p.nat.sym("a"))].cell;
    std::mt19937_64 rng(11);
    for (int r = 0; r < 40; r++) {
        module_cells[0] = kSpecial[size_t(r) % kSpecial.size()];
        module_cells[1] = std::uniform_real_distribution<double>(-3, 3)(rng);
        p.draw(rng, kSpecial);   // the instances' own cells: what a run must not read
        const bool use = r % 3 != 0;
        p.ex.inst.use_redirect = p.nat.inst.use_redirect = use;
        const double own = p.nat.inst.frame[size_t(a_cell)];
        for (int mode : {0, 1, int(kProgramRunEffectDerivatives), int(kProgramRunFirstDerivatives)})
            ASSERT_EQ(p.run_and_compare(mode, 0), "") << "run " << r << " mode " << mode;
        const double want = use ? module_cells[0] : own;
        EXPECT_EQ(std::memcmp(&p.nat.inst.frame[size_t(a_cell)], &want, sizeof want), 0) << "run " << r;
    }
}

// Every operation of the bytecode through both paths: each is held by one of these programs
// (or, for the one no statement compiles to, put into the code by hand), runs bit for bit as
// on the executor, and gets native code unless it is one the translator leaves to the
// executor. An operation added without a program here, or without native code, fails this.
TEST(NativeCode, EveryOperationRunsOnBothPathsBitForBit) {
    NATIVE_OR_SKIP();
    const std::set<int> executor_only = {kBcPut, kBcFile, kBcCCmp, kBcCMov, kBcCCat, kBcCIn};
    struct Case {
        const char *name, *program;
    };
    const Case cases[] = {
        {"arithmetic", "p = a; y = -a + a*b - b/a + a**b + p**2 + 2**a;"},
        {"functions", "y = exp(a) + atan2(a, b) + min(a, ., b) + (a >< b) + (a <> b);"},
        {"logic", "y = (a < b) + (not a) + (a and b or k) + (a in (1, 2, .)) + floor(a)*b;"},
        {"jumps", "y = 0; if a = b then y = 1; if a ne b then y = y + 2; if a < b then y = y + a; "
                  "if a <= b then y = y*b; if a > b then y = y - a; if a >= b then y = y/b; if k then y = y + b;"},
        {"arrays_loops", "array w{3} w1-w3; w1 = a; w2 = b; w3 = a*b; do i = 1 to k; w{i} = w{i}*a + i; end; "
                         "y = w{j} * b; if k > 2 then abort; if j > 1 then stop; y = y + a;"},
        {"put", "y = a*2; if y > 100 then put y=;"},
        {"file", "file log; y = a*b;"},
        {"characters", "length s $ 4 t $ 8; s = 'ab'; t = s || 'c'; y = a; if s = 'ab' then y = y + b; "
                       "if t in ('abc', 'x') then y = y*a;"},
    };
    std::vector<double> special = kSpecial;
    for (double v : {1.0, 2.0, 3.0, 4.0, 1.5}) special.push_back(v);
    std::vector<char> held(kBcCount, 0);
    for (const Case &c : cases)
        for (int order : {0, 2}) {
            Pair p;
            ASSERT_TRUE(p.build(c.program, "y", {"a", "b"}, order, {"a", "b", "j", "k"})) << c.name << ": " << p.error;
            bool untranslated = false;
            const LangProgram &prog = p.ex.prog;
            std::vector<const LangCode *> streams = {&prog.value_code, &prog.jet_code};
            for (const LangVariant &v : prog.variants)
                if (v.built) streams.push_back(&v.code);
            for (const LangCode *code : streams)
                for (const LangInstr &I : code->instrs) {
                    ASSERT_TRUE(I.op >= 0 && I.op < kBcCount) << c.name;
                    held[size_t(I.op)] = 1;
                    untranslated = untranslated || executor_only.count(I.op);
                }
            EXPECT_EQ(p.native(), !untranslated) << c.name << " order " << order;
            compare_many(p, c.name, 200, 5 + uint64_t(order), special);
        }
    // A statement that cannot run fails the run at its place on both paths.
    Pair p;
    ASSERT_TRUE(p.build("y = a*b; z = y + a;", "y", {"a", "b"}, 0, {"a", "b"})) << p.error;
    for (LangFixture *fx : {&p.ex, &p.nat}) {
        LangCode &code = fx->prog.value_code;
        code.instrs[size_t(code.entry) + 1].op = kBcFail;
    }
    host_lang_jit_policy(kLangJitAlways);
    host_lang_jit_attach(&p.nat.prog);
    host_lang_jit_policy(kLangJitAuto);
    ASSERT_TRUE(p.native());
    held[kBcFail] = 1;
    p.ex.set("a", 2);
    p.nat.set("a", 2);
    EXPECT_EQ(p.run_and_compare(0, 0), "");
    EXPECT_EQ(p.ex.inst.last_error_reason, kFailStatement);
    for (int op = 0; op < kBcCount; op++) EXPECT_TRUE(held[size_t(op)]) << "operation " << op << " is in no program here";
}

// What cannot be translated keeps the whole program on the executor, and the switch turns
// native code off.
TEST(NativeCode, UntranslatedProgramsAndTheSwitchKeepTheExecutor) {
    NATIVE_OR_SKIP();
    Pair put;
    ASSERT_TRUE(put.build("y = a*2; if y > 100 then put y=;", "y", {"a"}, 1, {"a"})) << put.error;
    EXPECT_FALSE(put.native());
    compare_many(put, "put", 20, 1, {0.5, 1.0, 2.0});

    LangFixture off;
    ASSERT_TRUE(off.parse("y = a*2;"));
    ASSERT_TRUE(off.compile());
    host_lang_jit_policy(kLangJitOff);
    host_lang_jit_attach(&off.prog);
    host_lang_jit_policy(kLangJitAuto);
    EXPECT_FALSE(host_lang_jit_ready(&off.prog));
    EXPECT_EQ(off.prog.jit, nullptr);
}

// Under the automatic policy a program is compiled once its runs reach the threshold, by
// the thread that finds it so; instances on other threads share the one native code, and
// every value is the executor's before and after.
TEST(NativeCode, CompiledOnceWhenItPaysAndSharedByThreads) {
    NATIVE_OR_SKIP();
    const char *text = "eta = b0 + b1*x; p = logistic(eta); y = p*(1-p) + log(p)*eta;";
    auto make = [&](LangFixture &fx) {
        ASSERT_TRUE(fx.parse(text)) << fx.error;
        for (const char *v : {"x", "b0", "b1"}) fx.sym(v);
        fx.request_all("y", {"b0", "b1"}, 2);
        ASSERT_TRUE(fx.compile()) << fx.error;
    };
    // LLVM in the process already (earlier tests may have loaded it): the threshold is then
    // the compile's alone, the same whatever ran before.
    Pair loaded;
    ASSERT_TRUE(loaded.build("y = a;", "y", {"a"}, 1, {"a"}));
    LangFixture fx, ref;
    make(fx);
    make(ref);
    host_lang_jit_attach(&fx.prog);
    const long threshold = host_lang_jit_threshold(&fx.prog);
    ASSERT_GT(threshold, 1000);
    ASSERT_LT(threshold, 2000000);
    const int kThreads = 4;
    const long per_thread = threshold / kThreads + 2000;
    auto run_all = [&](LangInstance *in, int t, long runs, std::vector<double> *out) {
        const LangProgram *p = in->prog;
        double *x = host_lang_value_addr(in, host_sym_find(&p->ir.symbols, "x", 1));
        double *y = host_lang_value_addr(in, host_sym_find(&p->ir.symbols, "y", 1));
        *host_lang_value_addr(in, host_sym_find(&p->ir.symbols, "b0", 2)) = 0.25;
        *host_lang_value_addr(in, host_sym_find(&p->ir.symbols, "b1", 2)) = -0.5;
        int fail = 0;
        for (long r = 0; r < runs; r++) {
            *x = double((r * 7 + t) % 101) / 10.0 - 5.0;
            host_lang_run(in, 1, 0, &fail);
            if (r % 97 == 0) out->push_back(*y);
        }
    };
    std::vector<LangInstance> inst(kThreads);
    std::vector<std::vector<double>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) host_lang_instance_init(&inst[size_t(t)], &fx.prog);
    // Not before the threshold.
    std::vector<double> first;
    run_all(&inst[0], 0, threshold - 1, &first);
    EXPECT_FALSE(host_lang_jit_ready(&fx.prog));
    for (int t = 0; t < kThreads; t++) threads.emplace_back(run_all, &inst[size_t(t)], t, per_thread, &got[size_t(t)]);
    for (std::thread &t : threads) t.join();
    host_lang_jit_wait(&fx.prog);
    EXPECT_TRUE(host_lang_jit_ready(&fx.prog));
    // The same runs on a copy that never goes native.
    for (int t = 0; t < kThreads; t++) {
        std::vector<double> want;
        LangInstance in;
        host_lang_instance_init(&in, &ref.prog);
        run_all(&in, t, per_thread, &want);
        ASSERT_EQ(want.size(), got[size_t(t)].size());
        EXPECT_EQ(std::memcmp(want.data(), got[size_t(t)].data(), want.size() * sizeof(double)), 0) << "thread " << t;
    }
}

// Ten variables at the third order: 285 lanes a jet, which the code fills and copies with the
// C library's routines. The program still gets native code, and it runs as the executor does.
TEST(NativeCode, LongJetsGetNativeCode) {
    NATIVE_OR_SKIP();
    const std::vector<const char *> vars = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10"};
    Pair p;
    ASSERT_TRUE(p.build("t = a1+a2+a3+a4+a5+a6+a7+a8+a9+a10; c = t; if t > 0 then y = t*c; else y = 0;"
                        "u = exp(t); y = y + u*a1;",
                        "y", vars, 3, vars))
        << p.error;
    ASSERT_TRUE(p.native());
    compare_many(p, "ten variables", 40, 5);
}

// A statement with flat chains longer than the 1,000 levels of nesting a statement may have
// (a sum of differences, products and quotients of variables and constants, a long OR in a
// condition) gets native code, and runs as the executor does, derivatives included. (The
// translator's time grows faster than the code it compiles: longer chains run on the
// executor in the tests of the language.)
TEST(NativeCode, LongFlatChainsMatchTheExecutor) {
    NATIVE_OR_SKIP();
    const char *ops[] = {" + ", " - ", " + ", "*", " - ", "/"};
    std::string sum = "a", cond = "a > 2";
    for (int k = 1; k < 1100; k++) {
        const std::string operand = k % 3 == 0 ? "0.75" : (k % 3 == 1 ? "b" : "x");
        sum += ops[k % 6] + operand;
        cond += " or " + operand + " > 2";
    }
    Pair p;
    ASSERT_TRUE(p.build("y = " + sum + "; if " + cond + " then y = y + 1;", "y", {"a", "b"}, 1, {"a", "b", "x"}))
        << p.error;
    ASSERT_TRUE(p.native());
    compare_many(p, "long chains", 20, 11);
}

// A translator built against other records of the host is refused with a note, whichever
// part of its stamp differs; this build's own is taken without one.
TEST(NativeCode, ATranslatorOfOtherRecordsIsRefused) {
    std::vector<std::string> notes;
    host_log_set_sink(
        [](int kind, const char *text, size_t len, void *arg) {
            if (kind == kLogNote) static_cast<std::vector<std::string> *>(arg)->push_back(std::string(text, len));
        },
        &notes);
    EXPECT_TRUE(host_lang_jit_stamp_matches(&kJitStampHere));
    EXPECT_TRUE(notes.empty());
    JitStamp version = kJitStampHere, ops = kJitStampHere, size = kJitStampHere, offset = kJitStampHere,
             order = kJitStampHere;
    version.version++;
    ops.op_count++;
    size.sizes[3] += 8;     // LangProgram
    offset.ctx_offsets[5] = 48;
    std::swap(order.field_offsets[0], order.field_offsets[1]);   // the first two routines, the same size in another order
    for (const JitStamp *other :
         std::initializer_list<const JitStamp *>{&version, &ops, &size, &offset, &order, nullptr})
        EXPECT_FALSE(host_lang_jit_stamp_matches(other));
    host_log_set_sink(nullptr, nullptr);   // the last test of the file: no later one needs the step's log
    ASSERT_EQ(notes.size(), 6u);
    EXPECT_NE(notes[0].find("The translator into native code was built against other records"), std::string::npos) << notes[0];
}

}  // namespace
