// The set-up of a run clears only the cells a run could observe: every program here runs
// over a series of observations with every cell the set-up leaves alone filled with
// garbage first, and must give what the same program gives when every cell is cleared
// before every run — values, derivative results, character values, notes, failures and
// PUT lines, on the executor and in native code, in every run mode and purpose.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "host/lang/bytecode.h"
#include "host/lang/host_lang.h"
#include "tests/support/lang_fixture.h"

namespace {

const double kM = lang_missing();

struct Lines {
    std::vector<std::string> text;
};
void capture(int, const char *text, size_t len, void *arg) { static_cast<Lines *>(arg)->text.emplace_back(text, len); }

struct Case {
    const char *name;
    const char *text;
    const char *f;                          // the function whose derivatives are requested
    std::vector<const char *> inputs;       // read from the data at every observation
    std::vector<std::vector<double>> rows;  // per observation, the inputs' values
    const char *model = nullptr;            // a symbol the hidden model expression copies
    const char *predict = nullptr;          // one a PREDICT expression copies
};

// One program compiled for the run under test and for the reference.
struct Program {
    LangFixture fx;
    Lines lines;
    std::vector<int32_t> results;
    std::vector<int32_t> inputs;

    bool build(const Case &c, std::string *error) {
        if (!fx.parse(c.text)) return *error = fx.error, false;
        // Hidden expressions copy a symbol, as the model and PREDICT statements' generated
        // expressions do.
        auto hide = [&](const char *name, int group) {
            ExprNode n{};
            n.kind = kExprSymbol;
            n.a = n.b = n.first_arg = n.text_at = -1;
            n.symbol = fx.sym(name);
            fx.prog.ir.exprs.push_back(n);
            return host_lang_hidden_expr(&fx.prog, int32_t(fx.prog.ir.exprs.size() - 1), group);
        };
        int32_t model = c.model ? hide(c.model, kHiddenModel) : -1;
        if (c.predict) hide(c.predict, kHiddenPredict);
        for (size_t k = 0; k < c.inputs.size(); k++) {
            int32_t s = fx.sym(c.inputs[k]);
            fx.prog.syms[size_t(s)].input_var = int32_t(k + 1);
            fx.prog.syms[size_t(s)].declared = 'n';
            inputs.push_back(s);
        }
        results = fx.request_all(c.f, {"b", "u"}, 2);
        if (model >= 0) {
            LangItem item{0, model};
            int32_t vars[2] = {fx.sym("b"), fx.sym("u")};
            LangRequestOut out;
            host_lang_request(&fx.prog, &item, 1, vars, 2, &out);
            results.insert(results.end(), out.results.begin(), out.results.end());
        }
        // b a model parameter, u a random effect: both variants are made.
        fx.prog.var_is_param.assign(fx.prog.vars.size(), 0);
        if (!fx.prog.var_is_param.empty()) fx.prog.var_is_param[0] = 1;
        if (!fx.compile()) return *error = fx.error, false;
        fx.inst.put_sink = capture;
        fx.inst.put_arg = &lines;
        fx.set("b", 0.75);
        fx.set("u", -0.5);
        return true;
    }

    void set_inputs(const std::vector<double> &row) {
        for (size_t k = 0; k < inputs.size(); k++) fx.inst.frame[size_t(fx.prog.syms[size_t(inputs[k])].cell)] = row[k];
    }
};

// Everything a run leaves that anyone reads: the outcome, notes, PUT lines, every variable's
// value, every character value and every derivative result.
std::string outcome(Program &P, int severity, int failure) {
    const LangProgram &p = P.fx.prog;
    const LangInstance &in = P.fx.inst;
    std::string s = std::to_string(severity) + "/" + std::to_string(failure) + "/" + std::to_string(in.last_error_line) + ";";
    for (long n : in.notes) s += std::to_string(n) + ",";
    for (const std::string &l : P.lines.text) s += "[" + l + "]";
    auto num = [&](double v) {
        char t[40];
        std::snprintf(t, sizeof t, " %016llx", (unsigned long long)std::bit_cast<uint64_t>(v));
        s += t;
    };
    for (size_t k = 0; k < p.syms.size(); k++) {
        const LangSymInfo &si = p.syms[k];
        if (si.type == 'n' && si.cell >= 0) num(in.frame[size_t(si.cell)]);
        if (si.type == 'c' && si.cell >= 0) s += "'" + std::string(&in.chars[size_t(si.cell)], size_t(si.char_length)) + "'";
    }
    for (size_t r = 0; r < p.results.size(); r++) {
        int32_t c = host_lang_result_cell(&p, int32_t(r));
        if (c >= 0) num(in.frame[size_t(c)]);
    }
    return s;
}

// What the set-up did before it knew which cells a run could observe.
void clear_everything(LangFixture &fx) {
    const LangProgram &p = fx.prog;
    for (int32_t c = p.clear_lo; c < p.clear_hi; c++) fx.inst.frame[size_t(c)] = kM;
    for (size_t k = 0; k < p.lane_resets.size(); k += 2)
        for (int32_t t = 0; t < p.lane_resets[k + 1]; t++) fx.inst.frame[size_t(p.lane_resets[k] + t)] = 0.0;
    for (int32_t b = p.cclear_lo; b < p.cclear_hi; b++) fx.inst.chars[size_t(b)] = ' ';
}

// Stale values of earlier runs, made obvious: whatever the set-up leaves alone must never
// show.
void fill_garbage(LangFixture &fx, int run) {
    const LangProgram &p = fx.prog;
    for (int32_t c = p.clear_lo; c < p.clear_hi; c++) fx.inst.frame[size_t(c)] = 1000.5 + c + run;
    for (size_t k = 0; k < p.lane_resets.size(); k += 2)
        for (int32_t t = 0; t < p.lane_resets[k + 1]; t++) fx.inst.frame[size_t(p.lane_resets[k] + t)] = -77.25 - t;
    for (int32_t b = p.cclear_lo; b < p.cclear_hi; b++) fx.inst.chars[size_t(b)] = char('Q' + run % 5);
}

// Runs the case on both programs observation by observation in every mode and purpose;
// returns the first difference.
std::string compare(const Case &c, Program &ref, Program &cut) {
    int run = 0;
    for (size_t o = 0; o < c.rows.size(); o++)
        for (int mode : {0, 1, int(kProgramRunEffectDerivatives), int(kProgramRunFirstDerivatives)})
            for (int purpose : {int(kEvalModel), int(kEvalInference), int(kEvalPredict)}) {
                run++;
                ref.set_inputs(c.rows[o]);
                cut.set_inputs(c.rows[o]);
                clear_everything(ref.fx);
                fill_garbage(cut.fx, run);
                ref.lines.text.clear();
                cut.lines.text.clear();
                int fr = 0, fc = 0;
                int sr = host_lang_run(&ref.fx.inst, mode, purpose, &fr);
                int sc = host_lang_run(&cut.fx.inst, mode, purpose, &fc);
                std::string a = outcome(ref, sr, fr), b = outcome(cut, sc, fc);
                if (a != b)
                    return "observation " + std::to_string(o) + " mode " + std::to_string(mode) + " purpose " +
                           std::to_string(purpose) + "\n  all cleared: " + a + "\n  set up:      " + b;
            }
    return "";
}

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"IfWritesOnOneSideOnly", "if x > 0 then y = b*x + u; z = y*u + b; f = z*b;", "f", {"x"},
         {{1.5}, {-1}, {kM}, {2}}},
        {"IfWritesOnBothSides", "if x > 0 then y = b*x; else y = u*b; f = y*y + u;", "f", {"x"},
         {{1}, {-1}, {kM}}},
        {"SelectWithoutOtherwise", "select (x); when (1) y = b*u; when (2) y = b + u; end; f = y*b;", "f", {"x"},
         {{1}, {2}, {3}, {kM}}},
        {"LoopBodyMayNotRun", "s = 0; do i = 1 to n; t = b*i + u; s = s + t*t; end; f = s + t;", "f", {"n"},
         {{3}, {0}, {kM}, {2}}},
        {"WhileLoopWithLeave", "k = 0; do while (k < n); k = k + 1; w = b*k*u; if k >= 2 then leave; end; f = w + k;",
         "f", {"n"}, {{5}, {0}, {1}}},
        {"StopBeforeAnAssignment", "y = b*x; if x < 0 then stop; z = y*u; f = z + y;", "f", {"x"}, {{1}, {-2}, {3}},
         "z"},
        {"FailureThenAGoodRun", "array a[2] a1-a2; y = b*x; f = a[k]*y + u; g = f*b;", "f", {"x", "k"},
         {{1, 1}, {1, 7}, {2, 2}, {1, kM}, {1, 1}}},
        {"AbortThenAGoodRun", "y = b*x; if x > 5 then abort 4; f = y*u + x; g = f*b;", "f", {"x"}, {{1}, {9}, {2}}},
        // A run ended by ABORT or a failure runs no hidden group; one ended by STOP runs them
        // all: each copies y, which holds a value by then either way.
        {"OnlyStopReachesTheHiddenGroups",
         "array a[2] a1-a2; y = b*x; if x < 0 then stop; if x > 5 then abort 4; f = a[k]*y + u;", "f", {"x", "k"},
         {{1, 1}, {-1, 1}, {9, 2}, {1, 7}, {2, 2}, {-2, kM}, {1, kM}}, "y", "y"},
        {"DoByZeroFails", "s = 0; do i = 1 to 3 by x; s = s + b*i; end; f = s*u;", "f", {"x"}, {{1}, {0}, {2}}},
        {"ComputedSubscriptArray", "array a[3] a1-a3; a[k] = b*u; f = a1 + a2*b + a3*u + a[2];", "f", {"k"},
         {{1}, {2}, {3}, {1}}},
        {"ArrayFilledByALoop", "array a[3] a1-a3; do i = 1 to 3; a[i] = b*i + u; end; f = a1*a3 + a[j];", "f", {"j"},
         {{1}, {3}}},
        {"ReadBeforeItsAssignment", "f = g*b + u; g = x + b;", "f", {"x"}, {{1}, {2}}},
        {"InputReassignedOnOneSide", "if x > 0 then x = x*b; f = x*u + b;", "f", {"x"}, {{2}, {-1}, {3}}},
        {"InputReassignedAlways", "x = x*b + u; f = x*x;", "f", {"x"}, {{2}, {kM}, {3}}},
        {"RetainedSum", "retain s 0; s = s + x; y = s*b; f = y*u;", "f", {"x"}, {{1}, {2}, {kM}}},
        {"PutReadsALaterAssignment", "y = b*x; put y= z=; z = y*2 + u; f = z*b;", "f", {"x"}, {{1}, {2}}},
        {"CharacterOnOneSide",
         "length c $ 4 d $ 6; if x > 0 then c = 'pos'; d = c || 'x'; put c= d=; f = b*x + u;", "f", {"x"},
         {{1}, {-1}, {kM}}},
        {"PredictReadsAOneSidedValue", "if x > 0 then p = b*x; f = b*u + x;", "f", {"x"}, {{1}, {-1}, {2}}, "f", "p"},
        {"Logistic", "eta = b*x + u; p = 1/(1 + exp(-eta)); ll = y*log(p) + (1 - y)*log(1 - p); f = ll;", "f",
         {"x", "y"}, {{0.5, 1}, {-1, 0}, {kM, 1}, {2, kM}}, "ll"},
    };
    return all;
}

class RunSetup : public ::testing::TestWithParam<size_t> {};

TEST_P(RunSetup, GivesWhatClearingEverythingGives) {
    const Case &c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    Program ref, cut;
    std::string error;
    ASSERT_TRUE(ref.build(c, &error)) << error;
    ASSERT_TRUE(cut.build(c, &error)) << error;
    EXPECT_EQ(compare(c, ref, cut), "");
#ifdef VANTREL_NATIVE_CODE
    // The native code of the same streams runs after the same set-up.
    Program ref2, nat;
    ASSERT_TRUE(ref2.build(c, &error)) << error;
    ASSERT_TRUE(nat.build(c, &error)) << error;
    host_lang_jit_policy(kLangJitAlways);
    host_lang_jit_attach(&nat.fx.prog);
    host_lang_jit_policy(kLangJitAuto);
    // PUT and character values keep a program on the executor.
    if (host_lang_jit_ready(&nat.fx.prog)) {
        EXPECT_EQ(compare(c, ref2, nat), "") << "native code";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, RunSetup, ::testing::Range(size_t(0), cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) { return std::string(cases()[i.param].name); });

size_t cells_in(const std::vector<int32_t> &ranges) {
    size_t n = 0;
    for (size_t k = 1; k < ranges.size(); k += 2) n += size_t(ranges[k]);
    return n;
}

// The saving itself: a straight-line program writes every cell before reading it, so its
// derivative runs clear nothing; its value runs clear only the derivative results, which
// the module reads and value runs do not write.
TEST(RunSetupPlan, StraightLineDerivativeRunsClearNothing) {
    const Case &c = cases().back();
    Program P;
    std::string error;
    ASSERT_TRUE(P.build(c, &error)) << error;
    const LangProgram &p = P.fx.prog;
    ASSERT_GT(p.clear_hi - p.clear_lo, 10);
    EXPECT_EQ(cells_in(p.jet_code.clear_cells), 0u);
    EXPECT_EQ(cells_in(p.jet_code.zero_cells), 0u);
    EXPECT_LT(cells_in(p.value_code.clear_cells), size_t(p.clear_hi - p.clear_lo));
    for (int32_t r : P.results) {
        const int32_t cell = host_lang_result_cell(&p, r);
        bool cleared = false;
        for (size_t k = 0; k < p.value_code.clear_cells.size(); k += 2)
            cleared = cleared || (cell >= p.value_code.clear_cells[k] &&
                                  cell < p.value_code.clear_cells[k] + p.value_code.clear_cells[k + 1]);
        EXPECT_TRUE(cell < p.clear_lo || cell >= p.clear_hi || cleared) << "result " << r;
    }
}

// Code the analysis cannot follow keeps the whole set-up: an operation it does not know, a
// jump out of its group.
TEST(RunSetupPlan, CodeItCannotFollowKeepsTheWholeSetUp) {
    Program P;
    std::string error;
    ASSERT_TRUE(P.build(cases()[0], &error)) << error;
    const LangProgram &p = P.fx.prog;
    ASSERT_LT(cells_in(p.jet_code.clear_cells), size_t(p.clear_hi - p.clear_lo));
    auto whole = [&](const LangCode &code) {
        EXPECT_EQ(code.clear_cells, (std::vector<int32_t>{p.clear_lo, p.clear_hi - p.clear_lo}));
        EXPECT_EQ(code.zero_cells, p.lane_resets);
    };
    LangCode unknown = p.jet_code;
    unknown.instrs[1].op = kBcCount;
    host_lang_plan_setup(&p, &unknown, nullptr);
    whole(unknown);
    LangCode out_of_group = p.jet_code;
    for (LangInstr &I : out_of_group.instrs)
        if (I.op == kBcJeq || I.op == kBcJne || I.op == kBcJlt || I.op == kBcJle || I.op == kBcJgt || I.op == kBcJge) {
            I.c = out_of_group.hidden_start[kHiddenModel] + 1;
            break;
        }
    host_lang_plan_setup(&p, &out_of_group, nullptr);
    whole(out_of_group);
}

}  // namespace
