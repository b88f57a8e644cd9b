// The driver's sequencing and termination's release order, with test doubles
// standing in for the subsystems and host services behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "host/core/host_core.h"
#include "module/module.h"
#include "numeric/numeric.h"

namespace {

// Runs the procedure under host_run_step with recording doubles for its steps and several host
// services, then compares the names collected in g_calls and the end code with what is expected. A
// test sets these globals after SetUp, which resets them and installs the doubles. g_setup fills
// the context from inside the parse step and may end the whole step there. The last test checks
// the random number generator directly, without the fixture.
std::vector<std::string> g_calls;
int g_groups_left;
// 0 matches no group, as g_group is at least 1 once a group has been read.
int g_failing_pass;                // 1-based group whose first pass fails
int g_group;
std::function<void(ProcContext *)> g_setup;   // fills the context as parsing would

void record(const std::string &s) { g_calls.push_back(s); }

#define STEP(name, result)                 \
    int step_##name(ProcContext *) {       \
        record(#name);                     \
        return result;                     \
    }
int step_parse(ProcContext *ctx) {
    // Recorded before g_setup runs, because a setup that calls mod_terminate does not return here.
    record("parse");
    if (g_setup) g_setup(ctx);
    return 0;
}
STEP(threads_setup, 0)
STEP(specifications_table, 0)
int step_read(ProcContext *) {
    // Counting here gives the pass and optimize records that follow the same group number.
    g_group++;
    record("read" + std::to_string(g_group));
    return 0;
}
int step_pass(ProcContext *ctx) {
    record("pass" + std::to_string(g_group));
    if (g_group == g_failing_pass) {
        // Raises the severity but never lowers it, so a worse status set earlier survives.
        if (ctx->severity < 1012) ctx->severity = 1012;
        return 1;
    }
    return 0;
}
STEP(threads_partition, 0)
STEP(start_tables, 0)
int step_optimize_external(ProcContext *) {
    record("optimize" + std::to_string(g_group));
    return 0;
}
STEP(optimize, 0)
STEP(threads_merge_output, 0)
STEP(gradient_output, 0)
STEP(contrast, 0)
STEP(estimate, 0)
STEP(predictions, 0)
STEP(mcmc, 0)
STEP(final_sort, 0)
void release_re_arrays(ProcContext *) { record("re_arrays_release"); }
void teardown(ProcContext *) { record("threads_teardown"); }

// Filled by position, so the order must follow the fields of ProcSteps. The steps share one
// signature, so two swapped entries would still compile.
const ProcSteps kSteps = {
    step_parse, step_threads_setup, step_specifications_table, step_read, step_pass,
    step_threads_partition, step_start_tables, step_optimize_external, step_optimize,
    step_threads_merge_output, step_gradient_output, step_contrast, step_estimate,
    step_predictions, step_mcmc, step_final_sort, release_re_arrays, teardown,
};

PrintState *fake_print_state(void *, int64_t *area) {
    if (area) *area = 1;
    return nullptr;
}
// Starting at 3, the calls return 1, 1, 1 and then 0; later ones stay at 0 as the counter goes
// negative.
int fake_next_by_group(HostDataSet *) { return g_groups_left-- > 0 ? 1 : 0; }
int fake_wrapup(CompileArea *) {
    record("wrapup");
    return 0;
}
int recording_pool_destroy(HostMemory *pool) {
    record("pool_destroy");
    // The pool is a real one, so the double has to delete it as well as record the call.
    host_pool_delete(pool);
    return 0;
}
int fake_ds_release(HostDataSet *ds, int flag) {
    // The pointers are made-up numbers that are printed and not followed: data set 11 with flag 1
    // becomes ds_release11/1.
    record("ds_release" + std::to_string(reinterpret_cast<uintptr_t>(ds)) + "/" + std::to_string(flag));
    return 0;
}

class DriverTest : public ::testing::Test {
  protected:
    // Some tests call this again between runs, so it also has to undo what an earlier run in the
    // same test left behind.
    void SetUp() override {
        host_core_init();
        mod_root = host_root();
        mod_session = host_session();
        mod_proc_steps = &kSteps;
        HOST_REGISTER(host_print_state, fake_print_state);
        HOST_REGISTER(host_ds_next_by_group, fake_next_by_group);
        HOST_REGISTER(host_program_wrapup, fake_wrapup);
        HOST_REGISTER(host_pool_destroy, recording_pool_destroy);
        HOST_REGISTER(host_ds_release, fake_ds_release);
        g_calls.clear();
        g_groups_left = 3;
        g_failing_pass = 0;
        g_group = 0;
        g_setup = nullptr;
        host_option_clear("DEBUG");
        host_memory_fail_at(0);
    }
    // Without this, later tests in the same program would still find the doubles in the step
    // table.
    void TearDown() override { mod_proc_steps = &mod_default_steps; }
    int run() { return host_run_step(&mod_procedure_main, "", 1); }
    bool called(const std::string &s) {
        return std::find(g_calls.begin(), g_calls.end(), s) != g_calls.end();
    }
};

TEST_F(DriverTest, SecondGroupFailingItsFirstPassIsSkipped) {
    g_failing_pass = 2;
    g_setup = [](ProcContext *ctx) {
        ctx->use_external_optimizer = 1;
        ctx->compile_area->ctx = ctx;
        ctx->seed = 5;
    };
    // Group 2 sets 1012, and the successful third group does not reset it.
    EXPECT_EQ(run(), 1012);
    // read3 comes straight after pass2: a failed first pass costs that group its start tables and
    // optimization, but not the groups after it.
    std::vector<std::string> expected = {"parse", "specifications_table", "read1", "pass1", "start_tables",
                                         "optimize1", "read2", "pass2", "read3", "pass3", "start_tables",
                                         "optimize3", "wrapup"};
    EXPECT_EQ(g_calls, expected);
    std::string end;
    ASSERT_TRUE(host_macro_get("SYSRANEND", &end));
    EXPECT_EQ(end, "5");
}

TEST_F(DriverTest, McmcRunsWithoutEstimatesButInferenceDoesNot) {
    g_groups_left = 1;
    g_setup = [](ProcContext *ctx) {
        ctx->use_external_optimizer = 1;
        ctx->mcmc = 1;
        // All three are requested, so their absence below is not due to an empty request.
        ctx->n_contrast = ctx->n_estimate = ctx->n_predict = 1;
    };
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(called("mcmc"));
    EXPECT_FALSE(called("contrast"));
    EXPECT_FALSE(called("estimate"));
    EXPECT_FALSE(called("predictions"));
}

// The final sort needs estimates and more than one level or an OUTR= data set.
TEST_F(DriverTest, FinalSortConditions) {
    const struct {
        int n_random;
        bool outr, threads, grad;
        bool sort;
    } cases[] = {
        {2, false, false, false, true},
        {1, false, false, false, false},
        {1, true, false, false, true},
        {2, false, true, true, true},
        {1, false, true, true, false},
    };
    for (auto c : cases) {
        // The framework calls SetUp once per test and not per case; without this call, records of
        // earlier cases would still be in g_calls.
        SetUp();
        g_groups_left = 1;
        g_setup = [c](ProcContext *ctx) {
            ctx->n_random = c.n_random;
            // The 8 only makes the pointer non-null; it must not be followed.
            ctx->outr = c.outr ? reinterpret_cast<HostDataSet *>(uintptr_t{8}) : nullptr;
            vt_threads_switch(ctx, c.threads ? kVtThreadsOn : kVtThreadsNotAsked);
            ctx->grad_out = c.grad;
            ctx->grad_recs_stored = c.grad;
            ctx->opt_status = 1;
        };
        run();
        EXPECT_EQ(called("final_sort"), c.sort) << c.n_random << c.outr << c.threads;
        EXPECT_EQ(called("threads_merge_output"), c.threads && c.grad);
    }
}

// Termination: a fixed release order, the wrap-up once, user data sets untouched.
void destroy_instance(void **field) {
    record("instance_destroy");
    *field = nullptr;
}
void release_ext(void *) { record("extension_release"); }
// Only slot 6 is filled here, and slot 2 in the extension table, so termination must call through
// exactly these.
void *kInstanceMethods[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             reinterpret_cast<void *>(&destroy_instance), nullptr};
void *kExtensionMethods[3] = {nullptr, nullptr, reinterpret_cast<void *>(&release_ext)};

TEST_F(DriverTest, TerminationReleasesInOrder) {
    // Static, because the lambda given to g_setup captures nothing but can still name static
    // locals.
    static unsigned char inst[72], nested[72];
    static void *ext = kExtensionMethods, *nested_ext = kExtensionMethods, *worker_ext = kExtensionMethods;
    void *methods = kInstanceMethods;
    // Puts the address of the method table at offset 64, the last 8 of the 72 bytes. An extension
    // has that address at its start instead, so a single pointer is enough for one.
    std::memcpy(inst + 64, &methods, 8);
    std::memcpy(nested + 64, &methods, 8);
    static RandomLevel l0{}, l1{};
    l0.out_ds = reinterpret_cast<HostDataSet *>(uintptr_t{11});
    l1.out_ds = reinterpret_cast<HostDataSet *>(uintptr_t{12});
    // Marks the data set as the user's: 11 is released below, while 12 must not appear.
    l1.out_named = 1;
    static RandomLevel *levels[2] = {&l0, &l1};
    g_setup = [](ProcContext *ctx) {
        ctx->compile_area->ctx = ctx;
        ctx->work_pool = host_pool_create(0, 1024, 6);
        ctx->n_random = 2;
        ctx->adaptive = 1;
        ctx->levels = levels;
        ctx->znlo_inst = inst;
        ctx->znlo_ext = &ext;
        ctx->znlo_nested_inst = nested;
        ctx->znlo_nested_ext = &nested_ext;
        vt_threads_switch(ctx, kVtThreadsOn);
        ctx->znlo_worker_ext = &worker_ext;
        mod_terminate(1016, 0, ctx->compile_area);
    };
    EXPECT_EQ(run(), 1016);
    // The wrap-up comes first, and the worker's extension goes only after threads_teardown. The
    // records do not tell the outer instance and extension from the nested ones, so just their
    // alternation is checked.
    std::vector<std::string> expected = {"parse", "wrapup", "re_arrays_release", "pool_destroy",
                                         "instance_destroy", "extension_release", "instance_destroy",
                                         "extension_release", "ds_release11/1", "threads_teardown",
                                         "extension_release"};
    EXPECT_EQ(g_calls, expected);
}

TEST_F(DriverTest, WrapupRunsOnceAndNotBeforeTheCompileSessionOpens) {
    g_setup = [](ProcContext *ctx) {
        ctx->compile_area->ctx = ctx;
        // With errors_reported already set no wrap-up may follow, although the compile area is
        // linked to the context.
        ctx->errors_reported = 1;
        mod_terminate(3000, 0, ctx->compile_area);
    };
    EXPECT_EQ(run(), 3000);
    EXPECT_FALSE(called("wrapup"));

    SetUp();
    // The compile area is not linked here, and there is no pool, instance or thread to release, so
    // parse remains the only record.
    g_setup = [](ProcContext *ctx) { mod_terminate(-2147450879, 0, ctx->compile_area); };
    EXPECT_EQ(run(), -2147450879);
    EXPECT_EQ(g_calls, std::vector<std::string>{"parse"});
}

// On a worker, termination leaves the main thread's objects alone and ends the worker only.
TEST_F(DriverTest, TerminationOnAWorkerUnwindsOnlyTheWorker) {
    ProcContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    CompileArea area;
    std::memset(&area, 0, sizeof area);
    area.ctx = &ctx;
    ctx.compile_area = &area;
    ctx.work_pool = host_pool_create(0, 1024, 6);
    int caught = 0;
    // An exception that leaves a thread's function ends the whole program, so HostStepEnd is
    // caught inside it.
    std::thread worker([&] {
        try {
            mod_terminate(1012, 0, &area);
        } catch (const HostStepEnd &e) {
            caught = e.code;
        }
    });
    worker.join();
    EXPECT_EQ(caught, 1012);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(ctx.errors_reported, 0);
    // Termination left the pool alone, so the test frees it. This has to follow the check of
    // g_calls, as the double records the call.
    host_pool_destroy(ctx.work_pool);
}

// DEBUG switches: the search runs over the upper-cased value and matches inside words.
StartupRecord g_record_copy;
void run_startup_only() {
    mod_startup();
    // Copied before host_abort ends the step, because the record does not outlive it.
    std::memcpy(&g_record_copy, mod_root->task->link->proc_session->startup_record, sizeof g_record_copy);
    host_abort(0, 0);
}

TEST_F(DriverTest, DebugSwitches) {
    // The match sits at the very end of 233 characters, so a copy cut short would lose it.
    const std::string long_value = std::string(230, 'x') + "sem";
    const struct {
        const char *value;
        int syn, sem;
    } cases[] = {{nullptr, 0, 0}, {"", 0, 0}, {"    ", 0, 0}, {"syntax", 1, 0}, {"xSeMx ysyn", 1, 1},
                 {"SY N", 0, 0}, {long_value.c_str(), 0, 1}};
    for (int locale = 0; locale < 2; locale++)
    for (auto c : cases) {
        mod_root->locale->active = locale;   // the locale's upper-casing or the root's table
        if (c.value) host_option_set("DEBUG", c.value);
        else host_option_clear("DEBUG");
        // Taken after the option is set, so that storage held for the option itself does not count
        // as left over.
        long live = host_memory_live_blocks();
        EXPECT_EQ(host_run_step(&run_startup_only, "", 1), 0);
        EXPECT_EQ(g_record_copy.debug_syn, c.syn) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(g_record_copy.debug_sem, c.sem) << (c.value ? c.value : "(absent)");
        // Nothing stays: the long copy was given back, the start-up record went with the step.
        EXPECT_EQ(host_memory_live_blocks(), live);
    }
    mod_root->locale->active = 0;
}

TEST_F(DriverTest, StartupWithoutMemoryEndsWith1016) {
    host_memory_fail_at(1);
    EXPECT_EQ(run(), 1016);
    // Switched off again here, since tests outside the fixture do not reset it.
    host_memory_fail_at(0);
}

// The generator: published values of the minimal-standard family with this multiplier.
TEST(RandomNumbers, SequenceAndSeedRules) {
    host_core_init();
    mod_root = host_root();
    mod_session = host_session();
    int seed = 1;
    // One step multiplies the seed by 397204094 modulo 2147483647 and returns the new seed divided
    // by the modulus, so seed 1 gives the multiplier itself.
    EXPECT_EQ(num_uniform(&seed), 397204094.0 / 2147483647.0);
    EXPECT_EQ(seed, 397204094);
    // The modulus less 1 acts as -1, so the next seed is the modulus less the multiplier,
    // 1750279553.
    seed = 2147483646;
    num_uniform(&seed);
    EXPECT_EQ(seed, 2147483647 - 397204094);

    seed = 12345;
    EXPECT_EQ(num_random_seed(&seed, 0), 12345);
    // Both 0 and the modulus would produce nothing but zeros. Such seeds are replaced by one from
    // 1 to 1000000000, which is returned and also stored.
    for (int bad : {0, -1, 2147483647}) {
        seed = bad;
        int s = num_random_seed(&seed, 0);
        EXPECT_EQ(s, seed);
        EXPECT_GE(s, 1);
        EXPECT_LE(s, 1000000000);
    }
    host_macro_clear_all();
    seed = 77;
    num_random_seed(&seed, 1);
    std::string v;
    ASSERT_TRUE(host_macro_get("SYSRANDOM", &v));
    EXPECT_EQ(v, "77");
    // With 2 as the second argument the seed is written out as it stands, so this 0 is not
    // replaced.
    seed = 0;
    num_random_seed(&seed, 2);
    ASSERT_TRUE(host_macro_get("SYSRANEND", &v));
    EXPECT_EQ(v, "0");

    // Two normals consume four uniforms.
    int a = 99, b = 99;
    num_normal_deviate(&a);
    num_normal_deviate(&a);
    for (int i = 0; i < 4; i++) num_uniform(&b);
    EXPECT_EQ(a, b);
}

}  // namespace
