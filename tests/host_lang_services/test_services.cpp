// The numbered compiler and program services in the order the model set-up calls them:
// symbols, lists, derivative requests, value slots, the compile step's end and runs, and
// the end of a step that a signal stopped while its program was compiled.
#include <gtest/gtest.h>

#include <cmath>

#include "host/core/host_core.h"
#include "host/lang/missing_values.h"
#include "host/lang/host_lang.h"
#include "host/lang/native_boundary.h"
#include "host/lang/program_services.h"
#include "host/data/host_data.h"
#include "tests/support/parse_fixture.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

template <class F>
F svc(int g, int s) {
    return reinterpret_cast<F>(host_service_get(g, s));
}
#define SVC(name) svc<name##_fn>(name##_g, name##_s)

// An input file in the test's build folder, named by its prefix and the process; removed
// however the test ends.
struct InputFile {
    std::string path;
    explicit InputFile(const char *prefix)
        : path(std::string(VT_TEST_BUILD_DIR) + "/" + prefix + std::to_string(::getpid()) + ".csv") {}
    ~InputFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

struct ServicesTest : ::testing::Test {
    std::unique_ptr<Parsed> p;
    int32_t error_flag = 0, error_count = 0, purpose = 0;
    CompilerRegistration reg{};

    void open(const std::string &program) {
        host_core_init();
        host_lang_register_compiler_services();
        p = parse_program("vantrel data=d;\n" + program);
        ASSERT_EQ(p->all_messages(), "");
        reg.error_flag = &error_flag;
        reg.error_count = &error_count;
        reg.eval_purpose = &purpose;
        ASSERT_EQ(SVC(host_compiler_begin)(&reg, &p->area), 0);
    }
    void TearDown() override {
        if (p) host_lang_compile_release(&p->area);
    }
    ProgramSymbol *find(const char *n) { return SVC(host_find_symbol)(n, int(std::strlen(n)), &p->area); }
};

TEST_F(ServicesTest, ModelSetUpSequence) {
    open("eta = b0 + b1*x + u; p = 1/(1+exp(-eta)); _ll = y*log(p) + (1-y)*log(1-p);");
    CompileArea *area = &p->area;
    ProgramSymbol *ll = find("_ll"), *b0 = find("b0"), *b1 = find("b1"), *u = find("u");
    ASSERT_TRUE(ll && b0 && b1 && u);
    EXPECT_EQ(find("nosuch"), nullptr);
    EXPECT_EQ(ll->type, 'n');
    EXPECT_GT(ll->assign_count, 0);
    EXPECT_TRUE(b0->flags[0] & kPsym1Referenced);
    EXPECT_FALSE(b0->flags[1] & kPsym2Assigned);
    // Parameters and the effect live in the module's storage.
    double xvec[2] = {-0.5, 0.8}, effects[1] = {0.3};
    b0->value = &xvec[0];
    b1->value = &xvec[1];
    u->value = &effects[0];
    double start[2] = {1, 2};
    EXPECT_EQ(SVC(host_symbol_set_initial)(b0, start, 2, area), 0);
    EXPECT_EQ(b0->n_initial, 2);
    EXPECT_EQ(b0->initial[1], 2);

    ExprList ll_list{}, vars{};
    SVC(host_list_init)(&ll_list, 1, area);
    SVC(host_list_add)(&ll_list, ll, area);
    SVC(host_list_init)(&vars, 3, area);
    SVC(host_list_add)(&vars, b0, area);
    SVC(host_list_add)(&vars, b1, area);
    SVC(host_list_add)(&vars, u, area);
    DerivRequest d1{}, d2{};
    ASSERT_EQ(SVC(host_derivatives)(&d1, &ll_list, &vars, 101, 112, 1, 0, area), 0);
    ASSERT_EQ(d1.results.count, 3);
    EXPECT_EQ(d1.wrt[0], 0);
    EXPECT_EQ(d1.wrt[2], 2);
    // Second derivatives of d_ll/du by all variables (mixed).
    ExprList eff{};
    SVC(host_list_init)(&eff, 1, area);
    SVC(host_list_add)(&eff, d1.results.entries[2], area);
    ASSERT_EQ(SVC(host_derivatives)(&d2, &eff, &vars, 201, 112, 1, 0, area), 0);
    ASSERT_EQ(d2.results.count, 3);
    double *ll_value[1], *d1_values[3], *d2_values[3];
    SVC(host_list_value_slots)(&ll_list, ll_value, area);
    SVC(host_list_value_slots)(&d1.results, d1_values, area);
    SVC(host_list_value_slots)(&d2.results, d2_values, area);
    ASSERT_EQ(SVC(host_compiler_end)(area), 0);
    EXPECT_EQ(error_flag, 0);
    EXPECT_EQ(b0->value, &xvec[0]);
    CompiledProgramRecord *rec = host_program_record(area);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->finalized, 1);
    EXPECT_GT(rec->n_symbols, 5);
    int n = 0;
    for (ProgramSymbol *s = rec->first; s; s = s->next) n++;
    EXPECT_EQ(n, rec->n_symbols);

    double *xc = static_cast<double *>(find("x")->value), *yc = static_cast<double *>(find("y")->value);
    const double xs[3] = {0.5, -1.0, 2.0}, ys[3] = {1, 0, 1};
    for (int k = 0; k < 3; k++) {
        *xc = xs[k];
        *yc = ys[k];
        int failure = -1, second = -1;
        ASSERT_EQ(SVC(host_program_run)(0, 0, 0, 1, 1, 1, 1, 1, &failure, &second, area), 0);
        EXPECT_EQ(failure, 0);
        double eta = xvec[0] + xvec[1] * xs[k] + effects[0], pr = 1 / (1 + std::exp(-eta));
        EXPECT_NEAR(*ll_value[0], ys[k] * std::log(pr) + (1 - ys[k]) * std::log(1 - pr), 1e-14);
        double z[3] = {1, xs[k], 1};
        for (int j = 0; j < 3; j++) {
            EXPECT_NEAR(*d1_values[j], (ys[k] - pr) * z[j], 1e-14);
            EXPECT_NEAR(*d2_values[j], -pr * (1 - pr) * z[j], 1e-14);
        }
    }
    // The parameter vector is read at every run: no call is needed after it changes.
    xvec[0] = 0.25;
    int failure;
    SVC(host_program_run)(0, 0, 0, 1, 1, 0, 1, 1, &failure, &failure, area);
    double eta = 0.25 + 0.8 * 2.0 + 0.3, pr = 1 / (1 + std::exp(-eta));
    EXPECT_NEAR(*ll_value[0], std::log(pr), 1e-14);

    // Requests after the compile step ends are refused with the error flag.
    DerivRequest late{};
    EXPECT_NE(SVC(host_derivatives)(&late, &ll_list, &vars, 301, 112, 1, 0, area), 0);
    EXPECT_EQ(error_flag, 1);
}

TEST_F(ServicesTest, DependenciesAndChains) {
    open("a = b0 * x; if z > 0 then c = a + b1; d = 2*b1;");
    CompileArea *area = &p->area;
    ExprList f{}, v{}, dep{};
    SVC(host_list_init)(&f, 1, area);
    SVC(host_list_add)(&f, find("c"), area);
    SVC(host_list_init)(&v, 2, area);
    SVC(host_list_add)(&v, find("b0"), area);
    SVC(host_list_add)(&v, find("b1"), area);
    DerivRequest req{};
    ASSERT_EQ(SVC(host_dependencies)(&req, &f, &v, 20, &dep, 0, 1, 1, area), 0);
    EXPECT_EQ(req.results.count, 2);
    std::vector<std::string> names;
    for (int i = 0; i < dep.count; i++) names.emplace_back(dep.entries[i]->name, dep.entries[i]->name_len);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b0", "b1", "x", "z"}));
    EXPECT_TRUE(SVC(host_symbol_depends)(area, find("c")->number, find("x")->number, 0, 1));
    EXPECT_FALSE(SVC(host_symbol_depends)(area, find("d")->number, find("x")->number, 0, 1));
    ASSERT_TRUE(SVC(host_symbol_deps_first)(area, find("a"), 0, 1, 0));
    std::vector<std::string> chain;
    for (ProgramSymbol *s = SVC(host_symbol_deps_next)(area, find("a"), nullptr, 0, 1); s;
         s = SVC(host_symbol_deps_next)(area, find("a"), s, 0, 1))
        chain.emplace_back(s->name, s->name_len);
    std::sort(chain.begin(), chain.end());
    EXPECT_EQ(chain, (std::vector<std::string>{"b0", "x"}));
    EXPECT_FALSE(SVC(host_symbol_deps_first)(area, find("x"), 0, 1, 0));
}

TEST_F(ServicesTest, ExpressionTextIsBounded) {
    open("y = a + b*c;");
    CompileArea *area = &p->area;
    const StmtNode &st = p->ses.ir.stmts[size_t(p->ses.ir.first_stmt)];
    SlotItem item{};
    item.kind = kSlotItemExpr;
    item.expr = st.value;
    char buf[256];
    int n = SVC(host_expr_text)(buf, sizeof buf, &item, area);
    EXPECT_EQ(std::string(buf, size_t(n)), "(a + (b*c))");
    EXPECT_EQ(error_flag, 0);
    char small[6];
    std::memset(small, 'Z', sizeof small);
    n = SVC(host_expr_text)(small, sizeof small, &item, area);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(small[5], 0);
    EXPECT_EQ(error_flag, 1);
    SlotItem name{};
    name.kind = kSlotItemName;
    name.symbol = p->ses.ir.exprs[size_t(st.target)].symbol;
    n = SVC(host_expr_text)(buf, sizeof buf, &name, area);
    EXPECT_EQ(std::string(buf, size_t(n)), "y");
}

TEST_F(ServicesTest, GeneratedStreamAndListedExpressions) {
    open("mu = b0 + x;");
    CompileArea *area = &p->area;
    SourceStream *st = SVC(host_source_open)();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(SVC(host_source_check)(st), 0);
    const char *lines[] = {"%macro g(v=); _ll = -&v.*&v; %mend;", "%g(v=r)"};
    for (const char *l : lines) EXPECT_EQ(SVC(host_source_append)(st, l, int(std::strlen(l))), 0);
    std::string text;
    EXPECT_EQ(host_lang_generated_text(area, &text), 0);
    EXPECT_NE(text.find("_ll = -r*r;"), std::string::npos) << text;
    std::vector<GeneratedPiece> pieces;
    EXPECT_EQ(host_lang_generated_pieces(area, &pieces), 0);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].after, p->ses.ir.last_stmt);
    EXPECT_NE(pieces[0].text.find("_ll = -r*r;"), std::string::npos);
    // A listed expression: an item of a parsed statement becomes a symbol with a value slot.
    const StmtNode &s0 = p->ses.ir.stmts[size_t(p->ses.ir.first_stmt)];
    SlotItem item{};
    item.kind = kSlotItemExpr;
    item.expr = s0.value;
    ExprList l{};
    ASSERT_EQ(SVC(host_list_take)(&l, 1, &item, area), 0);
    ASSERT_EQ(l.count, 1);
    double *slot[1];
    SVC(host_list_value_slots)(&l, slot, area);
    // A second listed expression serves PREDICT: its dependency request says so (mode 2).
    SlotItem item2 = item;
    ExprList pl{}, pv{}, dep{};
    ASSERT_EQ(SVC(host_list_take)(&pl, 1, &item2, area), 0);
    SVC(host_list_init)(&pv, 1, area);
    SVC(host_list_add)(&pv, find("b0"), area);
    DerivRequest dr{};
    ASSERT_EQ(SVC(host_dependencies)(&dr, &pl, &pv, 20, &dep, 0, 2, 1, area), 0);
    double *pslot[1];
    SVC(host_list_value_slots)(&pl, pslot, area);
    ASSERT_EQ(SVC(host_compiler_end)(area), 0);
    EXPECT_EQ(SVC(host_source_check)(st), 1);
    *static_cast<double *>(find("b0")->value) = 2;
    *static_cast<double *>(find("x")->value) = 3;
    int f, s2;
    SVC(host_program_run)(0, 0, 0, 1, 1, 0, 1, 1, &f, &s2, area);
    EXPECT_EQ(*slot[0], 5);
    EXPECT_TRUE(lang_is_missing(*pslot[0]));
    purpose = 2;
    SVC(host_program_run)(0, 0, 0, 1, 1, 1, 1, 1, &f, &s2, area);
    EXPECT_EQ(*pslot[0], 5);
    EXPECT_EQ(*static_cast<double *>(dr.results.entries[0]->value), 1);
}

// Native code a test publishes for the jet stream: it counts its runs and leaves the cells.
int g_native_runs = 0;
int32_t counting_native(JitCtx *, int32_t) {
    g_native_runs++;
    return kRunEnd;
}

// A prepared run is the main instance's run as host_program_run makes it: the same values,
// failures and their sites, notes and the second out-word (a note, or a program with PUT),
// the purpose read at each run, and native code taken at the first run after it is published.
TEST_F(ServicesTest, APreparedRunIsTheRunOfTheMainInstance) {
    struct Case {
        const char *program;
        bool puts;
    };
    for (const Case &c : {Case{"array v[2] v1-v2; v1 = 10; v2 = 20; z = log(x); y = a*x + v[k];", false},
                          Case{"array v[2] v1-v2; v1 = 10; v2 = 20; z = log(x); y = a*x + v[k]; put y=;", true}}) {
        SCOPED_TRACE(c.program);
        open(c.program);
        CompileArea *area = &p->area;
        EXPECT_EQ(SVC(host_program_run_prepare)(area), nullptr);   // not compiled yet
        int f = 0, s2 = -1;
        EXPECT_GE(SVC(host_program_run_prepared)(nullptr, 1, &f, &s2), 3);
        EXPECT_EQ(f, 1);
        EXPECT_EQ(s2, 0);
        double avec[1] = {1.5};
        find("a")->value = &avec[0];
        ExprList yl{}, vars{};
        SVC(host_list_init)(&yl, 1, area);
        SVC(host_list_add)(&yl, find("y"), area);
        SVC(host_list_init)(&vars, 1, area);
        SVC(host_list_add)(&vars, find("a"), area);
        DerivRequest d1{};
        ASSERT_EQ(SVC(host_derivatives)(&d1, &yl, &vars, 101, 112, 1, 0, area), 0);
        double *dy[1];
        SVC(host_list_value_slots)(&d1.results, dy, area);
        ASSERT_EQ(SVC(host_compiler_end)(area), 0);
        ProgramRun *run = SVC(host_program_run_prepare)(area);
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(SVC(host_program_run_prepare)(area), run);
        double *x = static_cast<double *>(find("x")->value), *k = static_cast<double *>(find("k")->value);
        const double *y = static_cast<double *>(find("y")->value);
        struct Obs {
            double x, k;
            int failure;   // the subscript is out of range
            bool note;     // log of a number that is not positive
        };
        for (const Obs &o : {Obs{2, 1, 0, false}, Obs{-1, 2, 0, true}, Obs{3, 3, 1, false}, Obs{4, 2, 0, false}}) {
            SCOPED_TRACE(o.x);
            *x = o.x;
            *k = o.k;
            int f1 = -1, t1 = -1, f2 = -1, t2 = -1;
            const int r1 = SVC(host_program_run)(0, 0, 0, 1, 1, 1, 1, 1, &f1, &t1, area);
            const double y1 = *y, d1v = *dy[0];
            int reason = -1, line = 0, column = 0;
            const int site1 = SVC(host_program_failure_site)(&reason, &line, &column);
            const int r2 = SVC(host_program_run_prepared)(run, 1, &f2, &t2);
            EXPECT_EQ(r2, r1);
            EXPECT_EQ(f2, o.failure);
            EXPECT_EQ(f1, o.failure);
            // A failed run's site, and none after a good run that follows one.
            EXPECT_EQ(SVC(host_program_failure_site)(&reason, &line, &column), site1);
            EXPECT_EQ(site1, o.failure ? 0 : 1);
            if (o.failure) {
                EXPECT_EQ(reason, kProgramFailSubscript);
            }
            EXPECT_EQ(t2, t1);
            EXPECT_EQ(t2, c.puts || o.note ? 1 : 0);
            if (!o.failure) {
                EXPECT_EQ(*y, y1);
                EXPECT_EQ(*y, 1.5 * o.x + 10 * o.k);
                EXPECT_EQ(*dy[0], d1v);
                EXPECT_EQ(*dy[0], o.x);
            }
            // Without the second out-word.
            int f3 = -1;
            EXPECT_EQ(SVC(host_program_run_prepared)(run, 0, &f3, nullptr), r1);
            EXPECT_EQ(f3, o.failure);
        }
        // The notes of every way of running count once each: one note per run of x = -1.
        *x = -1;
        *k = 1;
        const long invalid = host_lang_compile(area)->main.notes[kNoteDomain];
        SVC(host_program_run_prepared)(run, 1, &f, nullptr);
        EXPECT_EQ(host_lang_compile(area)->main.notes[kNoteDomain], invalid + 1);

        // Native code published while the step runs is taken by the next run.
        LangCompile *C = host_lang_compile(area);
        LangJit *J = C->prog.jit.get();
        ASSERT_NE(J, nullptr);
        ASSERT_EQ(J->ready_for.load(), nullptr);   // too few runs to compile
        g_native_runs = 0;
        SVC(host_program_run_prepared)(run, 1, &f, nullptr);
        EXPECT_EQ(g_native_runs, 0);
        J->native[1] = LangNative{&C->prog.jet_code, counting_native};
        J->ready_for.store(&C->prog, std::memory_order_release);
        SVC(host_program_run_prepared)(run, 1, &f, nullptr);
        EXPECT_EQ(g_native_runs, 1);
        // Runs that go back to the executor once the code is no longer the program's.
        J->ready_for.store(nullptr, std::memory_order_release);
        J->native[1] = LangNative{};
        SVC(host_program_run_prepared)(run, 1, &f, nullptr);
        EXPECT_EQ(g_native_runs, 1);
        host_lang_compile_release(area);
        p.reset();
    }
}

TEST_F(ServicesTest, AreaWithoutSessionIsRefused) {
    host_core_init();
    host_lang_register_compiler_services();
    auto junk = std::make_unique<CompileArea>();
    std::memset(junk.get(), 0xAB, sizeof(CompileArea));
    EXPECT_EQ(SVC(host_find_symbol)("x", 1, junk.get()), nullptr);
    int f = 0, s2 = 0;
    EXPECT_GE(SVC(host_program_run)(0, 0, 0, 1, 1, 0, 1, 1, &f, &s2, junk.get()), 3);
    EXPECT_NE(f, 0);
    ExprList l{};
    EXPECT_NE(SVC(host_list_init)(&l, 2, junk.get()), 0);
    // A session opened on it then works as usual.
    CompilerRegistration r{};
    EXPECT_EQ(SVC(host_compiler_begin)(&r, junk.get()), 0);
    EXPECT_EQ(SVC(host_list_init)(&l, 2, junk.get()), 0);
    host_lang_compile_release(junk.get());
}

TEST_F(ServicesTest, CompileErrorsRaiseTheFlag) {
    open("y = nosuchfunction(1);");
    EXPECT_NE(SVC(host_compiler_end)(&p->area), 0);
    EXPECT_EQ(error_flag, 1);
    EXPECT_GT(error_count, 0);
    ASSERT_FALSE(p->msgs.empty());
    EXPECT_EQ(p->msgs.back().number, 120);
    int f = 0, s2;
    EXPECT_GE(SVC(host_program_run)(0, 0, 0, 1, 1, 0, 1, 1, &f, &s2, &p->area), 3);
    EXPECT_NE(f, 0);
}

TEST_F(ServicesTest, InputVariablesResolveAndBind) {
    open("length tag $ 4; if grp = 'b' then w = 2; else w = 1; yhat = w * a * x;");
    CompileArea *area = &p->area;
    InputFile input("vt_lang_in_");
    const std::string &path = input.path;
    std::ofstream(path) << "x,grp,other\n1.5,a,9\n2,b,8\n.,a,7\n";
    HostDataSet *ds = nullptr;
    ASSERT_EQ(host_data_open_input(path.data(), path.size(), 1, &ds), 0);
    ASSERT_EQ(SVC(host_program_resolve_dataset)(ds, area), 0);
    EXPECT_GT(find("x")->input_var, 0);
    EXPECT_TRUE(find("x")->flags[0] & kPsym1DataSet);
    EXPECT_EQ(find("grp")->type, 'c');
    EXPECT_EQ(find("a")->input_var, 0);
    double avec[1] = {3};
    find("a")->value = &avec[0];
    ASSERT_EQ(SVC(host_compiler_end)(area), 0);
    ReadBinding *b = nullptr;
    int keeps = -1;
    ASSERT_EQ(SVC(host_program_bind_input)(ds, &b, &keeps, area), 0);
    EXPECT_EQ(keeps, 0);
    ObsCursor cur{};
    cur.ds = ds;
    std::vector<double> got;
    for (;;) {
        ASSERT_EQ(hd_ds_read_next(&cur), 0);
        if (!cur.current) break;
        hd_ds_fetch_values(b, 0);
        int f, s2;
        SVC(host_program_run)(0, 0, 0, 1, 1, 0, 1, 1, &f, &s2, area);
        got.push_back(*static_cast<double *>(find("yhat")->value));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], 4.5);
    EXPECT_EQ(got[1], 12);
    EXPECT_TRUE(lang_is_missing(got[2]));
    host_data_step_end(1);
}

// Once the program is final, before the step reads its input, the step's runs per
// observation and the rows the input's text holds make the hint: where they reach what a
// hint needs (beside the runs, a quarter of the threshold) the compile starts at once, and
// otherwise not.
TEST_F(ServicesTest, AHintPerObservationCountsTheInputsRowsBeforeTheyAreRead) {
#ifndef VANTREL_NATIVE_CODE
    GTEST_SKIP() << "built without LLVM: every program runs on the executor";
#endif
    host_option_set("HOST.CPUCOUNT", "4");
    InputFile input("vt_lang_rows_");
    constexpr int kRows = 2000;
    {
        std::ofstream out(input.path);
        out << "x\n";
        for (int r = 0; r < kRows; r++) out << r % 7 << "\n";
    }
    for (bool enough : {false, true}) {
        SCOPED_TRACE(enough ? "enough runs" : "too few");
        open("y = b0 + b1*exp(x*b2);");
        CompileArea *area = &p->area;
        ExprList ys{}, bs{};
        SVC(host_list_init)(&ys, 1, area);
        SVC(host_list_add)(&ys, find("y"), area);
        SVC(host_list_init)(&bs, 3, area);
        for (const char *b : {"b0", "b1", "b2"}) SVC(host_list_add)(&bs, find(b), area);
        DerivRequest d1{};
        ASSERT_EQ(SVC(host_derivatives)(&d1, &ys, &bs, 101, 112, 1, 0, area), 0);
        ASSERT_EQ(SVC(host_compiler_end)(area), 0);
        HostDataSet *ds = nullptr;
        ASSERT_EQ(host_data_open_input(input.path.data(), input.path.size(), 1, &ds), 0);
        LangCompile *C = host_lang_compile(area);
        ASSERT_NE(C, nullptr);
        const long bar = host_lang_jit_threshold(&C->prog) / 4;
        ASSERT_GT(bar, 2 * kRows);
        const int64_t per_row = bar / kRows + (enough ? 1 : -1);
        EXPECT_EQ(SVC(host_program_expect_runs_per_obs)(per_row, nullptr, area), kServiceRefused);
        ASSERT_EQ(SVC(host_program_expect_runs_per_obs)(per_row, ds, area), 0);
        EXPECT_EQ(C->prog.jit->state.load() != kJitWaiting, enough);
        host_lang_jit_wait(&C->prog);
        host_lang_compile_release(&p->area);
        p.reset();
        host_data_step_end(0);
    }
    host_option_clear("HOST.CPUCOUNT");
}

// A step that a signal stopped while the compile of its program to native code ran beside
// the runs waited at its end for the compile (seconds, for a model of many parameters). It
// ends without it: the compile goes on with the session, which is freed once the compile
// is done.
TEST_F(ServicesTest, AStepStoppedByASignalLeavesTheCompileRunning) {
#ifndef VANTREL_NATIVE_CODE
    GTEST_SKIP() << "built without LLVM: every program runs on the executor";
#endif
    host_option_set("HOST.CPUCOUNT", "4");
    constexpr int kParams = 24;
    std::string program = "y = 0";
    for (int j = 1; j <= kParams; j++) program += " + b" + std::to_string(j) + "*sin(" + std::to_string(j) + "*x)";
    open(program + ";");
    CompileArea *area = &p->area;
    ExprList ys{}, bs{};
    SVC(host_list_init)(&ys, 1, area);
    SVC(host_list_add)(&ys, find("y"), area);
    SVC(host_list_init)(&bs, kParams, area);
    for (int j = 1; j <= kParams; j++) SVC(host_list_add)(&bs, find(("b" + std::to_string(j)).c_str()), area);
    DerivRequest d1{};
    ASSERT_EQ(SVC(host_derivatives)(&d1, &ys, &bs, 101, 112, 1, 0, area), 0);
    std::vector<DerivRequest> d2(kParams);
    for (int j = 0; j < kParams; j++) {
        ExprList one{};
        SVC(host_list_init)(&one, 1, area);
        SVC(host_list_add)(&one, d1.results.entries[j], area);
        ASSERT_EQ(SVC(host_derivatives)(&d2[size_t(j)], &one, &bs, 201 + j, 112, 1, 0, area), 0);
    }
    ASSERT_EQ(SVC(host_compiler_end)(area), 0);
    ASSERT_EQ(SVC(host_program_expect_runs)(int64_t(1) << 40, area), 0);
    LangCompile *C = host_lang_compile(area);
    ASSERT_NE(C, nullptr);
    ASSERT_TRUE(host_lang_jit_compiling(&C->prog));
    std::weak_ptr<LangJit> code = C->prog.jit.shared();
    const int status = host_run_step(
        [] {
            host_step_interrupt(SIGTERM);
            host_end_step(1012);
        },
        "", 1);
    EXPECT_EQ(status, 1012);
    // The step has ended; the compile still runs, with the session it reads.
    std::shared_ptr<LangJit> running = code.lock();
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->state.load(), kJitCompiling);
    running.reset();
    EXPECT_TRUE(host_lang_compiles_left());
    while (host_lang_compiles_left()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(code.expired());
    host_option_clear("HOST.CPUCOUNT");
}

}  // namespace
