// The worker pool: the partition of a BY group, one threaded evaluation against the
// same sums made on one thread, gathering in worker order whatever the finishing order,
// a worker's failure (numbered message, status 1012, no hang, its log lines kept) and
// the teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/module.h"
#include "proc/parallel/vt_parallel.h"
#include "proc/parallel/vt_parallel_internal.h"

namespace {

struct Line {
    int kind;
    std::string text;
};

// A synthetic model: observation o contributes f(o) to the objective and g_j(o) to the
// gradient; the values are chosen so that the order of summation shows in the last bits.
constexpr int kParams = 3;
double f_of(int o) { return 1.0 / (o + 3) + 1e-3 * std::sin(o); }
double g_of(int o, int j) { return std::cos(o * (j + 1)) / (o + 1); }

// What each test asks of the workers.
struct Script {
    int fail_worker = -1;      // this worker's evaluation ends in a host error
    bool fail_alloc = false;   // ... through an allocation failure instead of an abort
    int numeric_worker = -1;   // this worker cannot evaluate the point
    bool delay = false;        // later workers finish first
    bool log = false;          // each worker writes a line to its capture
};
Script g_script;

// The workers' share, as the pool asks for it: unit by unit into the pool's slots with
// two workers or more, else the share's sums.
int32_t synthetic_share(WorkerRecord *w) {
    ProcContext *ctx = w->ctx;
    VtWorkerPool *pool = w->pool;
    int T = pool->count;
    if (g_script.delay) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(T - w->index, 8)));
    if (g_script.log) {
        std::u16string t = u"share of worker " + std::u16string(1, char16_t(u'0' + w->index));
        mod_msgobj_print(w->capture, kMsgNote, t.c_str(), -1);
    }
    if (w->index == g_script.fail_worker) {
        if (g_script.fail_alloc) {
            host_memory_fail_at(1);
            if (!mod_alloc(w->mem, 64, kMemWorkerBlock)) host_abort(kStatusNoMemory, 0);
        }
        host_abort(kStatusError, 0);
    }
    if (w->index == g_script.numeric_worker) {
        w->eval_failed = 1;
        return 0;
    }
    for (int o = w->first_obs; o <= w->last_obs; o++) {
        if (pool->by_unit) {
            pool->unit_value[o] = f_of(o);
            for (int j = 0; j < kParams && ctx->deriv_order; j++) pool->unit_grad[o * kParams + j] = g_of(o, j);
            continue;
        }
        w->value += f_of(o);
        if (ctx->deriv_order)
            for (int j = 0; j < kParams; j++) w->grad[j] += g_of(o, j);
    }
    return 0;
}

// The main thread's own evaluation: the one-thread sums, or the failure value when the
// script has a point that cannot be evaluated. Counted, so that a test sees who evaluated.
int g_main_calls;
int synthetic_main(ProcContext *ctx) {
    g_main_calls++;
    if (g_script.numeric_worker >= 0) {
        ctx->objective_value = kVtFailValue;
        return 1;
    }
    double *g = ctx->deriv_order ? ctx->optrec->gradient : nullptr;
    ctx->objective_value = 0.0;
    for (int j = 0; j < kParams && g; j++) g[j] = 0.0;
    for (int o = 0; o < ctx->n_obs_read; o++) {
        ctx->objective_value += f_of(o);
        for (int j = 0; j < kParams && g; j++) g[j] += g_of(o, j);
    }
    return 0;
}

class PoolTest : public ::testing::Test {
public:
    std::vector<Line> log;
    std::unique_ptr<ProcContext> ctx{new ProcContext};
    CompileArea area;
    NlpProblem problem;
    double gradient[kParams];

    static void log_sink(int kind, const char *text, size_t len, void *arg) {
        static_cast<PoolTest *>(arg)->log.push_back({kind, std::string(text, len)});
    }
    void SetUp() override {
        host_core_init();
        host_msg_register_services();
        host_output_register_services();
        mod_root = host_root();
        mod_session = host_session();
        host_log_set_sink(&log_sink, this);
        std::memset(ctx.get(), 0, sizeof *ctx);
        std::memset(&area, 0, sizeof area);
        std::memset(&problem, 0, sizeof problem);
        area.ctx = ctx.get();
        ctx->compile_area = &area;
        ctx->errors_reported = 1;
        ctx->n_params = kParams;
        ctx->optrec = &problem;
        problem.gradient = gradient;
        ctx->method = kVtMethodGauss;
        g_script = Script();
        g_main_calls = 0;
    }
    void TearDown() override {
        vt_threads_teardown(ctx.get());
        host_memory_fail_at(0);
        host_log_set_sink(nullptr, nullptr);
    }
    void start(int T, int n_obs) {
        ctx->thread_count = T;
        if (!ctx->threads_on) vt_threads_switch(ctx.get(), kVtThreadsOn);   // a test may start pools in turn
        ASSERT_EQ(vt_threads_start(ctx.get(), synthetic_share, synthetic_main), 0);
        ctx->n_obs_read = n_obs;
        ASSERT_EQ(vt_threads_partition(ctx.get()), 0);
    }
    // The one-thread sums, in observation order.
    static void reference(int n_obs, double *value, double *grad) {
        *value = 0.0;
        for (int j = 0; j < kParams; j++) grad[j] = 0.0;
        for (int o = 0; o < n_obs; o++) {
            *value += f_of(o);
            for (int j = 0; j < kParams; j++) grad[j] += g_of(o, j);
        }
    }
};

TEST(Partition, BlocksOfObservationsAndSubjectsDealtInPairs) {
    struct ObsCase {
        int N, T;
        std::vector<std::pair<int, int>> blocks;
    } obs_cases[] = {
        {10, 3, {{0, 2}, {3, 5}, {6, 9}}},
        {5, 1, {{0, 4}}},
    };
    for (const ObsCase &c : obs_cases) {
        ProcContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        VtWorkerPool pool{};
        std::vector<WorkerRecord> w(size_t(c.T));
        std::vector<WorkerRecord *> wp;
        for (int i = 0; i < c.T; i++) {
            std::memset(&w[size_t(i)], 0, sizeof(WorkerRecord));
            w[size_t(i)].index = i;
            wp.push_back(&w[size_t(i)]);
        }
        pool.count = pool.made = c.T;
        pool.workers = wp.data();
        pool.mem = host_pool_new(0, 0);
        ctx.worker_pool = &pool;
        ctx.n_obs_read = c.N;
        ASSERT_EQ(vt_threads_partition(&ctx), 0);
        host_pool_delete(pool.mem);
        ASSERT_EQ(pool.count, int(c.blocks.size())) << c.N << "/" << c.T;
        for (int i = 0; i < pool.count; i++) {
            EXPECT_EQ(w[size_t(i)].first_obs, c.blocks[size_t(i)].first) << c.N << "/" << c.T << " worker " << i;
            EXPECT_EQ(w[size_t(i)].last_obs, c.blocks[size_t(i)].second) << c.N << "/" << c.T << " worker " << i;
        }
    }

    struct SubjectCase {
        int S, T;
        std::vector<std::vector<int>> shares;
    } subject_cases[] = {
        {7, 2, {{1, 2, 5, 6}, {3, 4, 7}}},
        {3, 3, {{1, 2}, {3}, {}}},              // more workers than blocks: the last gets nothing
        {10, 3, {{1, 2, 7, 8}, {3, 4, 9, 10}, {5, 6}}},
    };
    for (const SubjectCase &c : subject_cases) {
        ProcContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        std::vector<SubjectRecord> subjects(size_t(c.S));
        for (int k = 0; k < c.S; k++) {
            std::memset(&subjects[size_t(k)], 0, sizeof(SubjectRecord));
            subjects[size_t(k)].value_num = k + 1;
            subjects[size_t(k)].next = k + 1 < c.S ? &subjects[size_t(k) + 1] : nullptr;
        }
        RandomLevel level;
        std::memset(&level, 0, sizeof level);
        level.subjects = subjects.data();
        level.n_subjects = c.S;
        RandomLevel *levels[] = {&level};
        ctx.levels = levels;
        ctx.n_random = 1;
        VtWorkerPool pool{};
        std::vector<WorkerRecord> w(size_t(c.T));
        std::vector<WorkerRecord *> wp;
        for (int i = 0; i < c.T; i++) {
            std::memset(&w[size_t(i)], 0, sizeof(WorkerRecord));
            w[size_t(i)].index = i;
            wp.push_back(&w[size_t(i)]);
        }
        pool.count = pool.made = c.T;
        pool.workers = wp.data();
        pool.mem = host_pool_new(0, 0);
        ctx.worker_pool = &pool;
        ASSERT_EQ(vt_threads_partition(&ctx), 0);
        host_pool_delete(pool.mem);
        ASSERT_EQ(pool.count, int(c.shares.size())) << c.S << " subjects, " << c.T << " workers";
        for (int i = 0; i < pool.count; i++) {
            std::vector<int> got;
            vt_worker_for_each_subject(&w[size_t(i)], pool.count, [&](SubjectRecord *s, int k) {
                EXPECT_EQ(s->value_num, k);
                got.push_back(k);
            });
            EXPECT_EQ(got, c.shares[size_t(i)]) << c.S << " subjects, " << c.T << " workers, worker " << i;
        }
    }
}

// One worker sums its share, the whole group, in the order of the single thread; more
// workers leave each unit's terms in its slot and the main thread sums them in unit order:
// the one thread's bits at every number of workers, whatever order they finish in.
TEST_F(PoolTest, SumsEqualOneThreadAndRepeatBitForBit) {
    constexpr int kObs = 23;
    double ref_value, ref_grad[kParams];
    reference(kObs, &ref_value, ref_grad);
    for (int T : {1, 2, 3, 8, 30}) {
        SCOPED_TRACE(T);
        start(T, kObs);
        ctx->deriv_order = 1;
        ASSERT_EQ(vt_objective_threaded(ctx.get()), 0);
        double value = ctx->objective_value, grad[kParams];
        std::memcpy(grad, gradient, sizeof grad);
        EXPECT_EQ(std::memcmp(&value, &ref_value, sizeof value), 0);
        EXPECT_EQ(std::memcmp(grad, ref_grad, sizeof grad), 0);
        EXPECT_EQ(g_main_calls, 0);
        g_script.delay = true;
        for (int r = 0; r < 3; r++) {
            ASSERT_EQ(vt_objective_threaded(ctx.get()), 0);
            EXPECT_EQ(std::memcmp(&ctx->objective_value, &value, sizeof value), 0);
            EXPECT_EQ(std::memcmp(gradient, grad, sizeof grad), 0);
        }
        g_script.delay = false;
        // The value alone leaves the gradient as it was.
        ctx->deriv_order = 0;
        gradient[0] = 42.0;
        ASSERT_EQ(vt_objective_threaded(ctx.get()), 0);
        EXPECT_EQ(gradient[0], 42.0);
        vt_threads_teardown(ctx.get());
        EXPECT_EQ(ctx->worker_pool, nullptr);
    }
}

// Every worker writes its record and its accumulators while the others write theirs: no
// cache line holds blocks of two workers (nor a worker's block and its neighbour's).
TEST_F(PoolTest, WorkersBlocksOnCacheLinesOfTheirOwn) {
    start(4, 100);
    auto line = [](const void *p) { return reinterpret_cast<uintptr_t>(p) / 64; };
    auto last_line = [](const void *p, size_t bytes) { return (reinterpret_cast<uintptr_t>(p) + bytes - 1) / 64; };
    VtWorkerPool *pool = ctx->worker_pool;
    std::vector<std::pair<uintptr_t, uintptr_t>> spans;
    for (int i = 0; i < pool->made; i++) {
        const WorkerRecord *w = pool->workers[i];
        EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(w->grad) % 64, 0u) << i;
        spans.push_back({line(w), last_line(w, sizeof *w)});
        spans.push_back({line(w->grad), last_line(w->grad, kParams * sizeof(double))});
        // Two small blocks of one worker's memory: each on its own lines.
        void *a = vt_worker_alloc(w->mem, 8), *b = vt_worker_alloc(w->mem, 8);
        ASSERT_TRUE(a && b);
        EXPECT_NE(line(a), line(b));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t k = 1; k < spans.size(); k++) EXPECT_LT(spans[k - 1].second, spans[k].first) << k;
}

TEST_F(PoolTest, LogLinesReplayedInWorkerOrderWhateverTheFinishingOrder) {
    start(4, 8);
    g_script.delay = true;
    g_script.log = true;
    for (int r = 0; r < 2; r++) {
        log.clear();
        ASSERT_EQ(vt_objective_threaded(ctx.get()), 0);
        ASSERT_EQ(log.size(), 4u);
        for (int i = 0; i < 4; i++) EXPECT_EQ(log[size_t(i)].text, "share of worker " + std::to_string(i));
    }
}

// A series of evaluations (the sampler's) times a few evaluations each way, in turn, then
// keeps one way for the rest of the series: every evaluation gives the same bits, the
// main thread makes either all of the later ones or none, and a new partition ends the
// series.
TEST_F(PoolTest, SeriesTriesEachWayThenKeepsOne) {
    for (int T : {1, 3}) {
        SCOPED_TRACE(T);
        start(T, 11);
        ctx->deriv_order = 1;
        double ref_value, ref_grad[kParams];
        reference(11, &ref_value, ref_grad);
        g_main_calls = 0;
        vt_threads_series(ctx.get(), true);
        auto same = [&] {
            EXPECT_EQ(std::memcmp(&ctx->objective_value, &ref_value, sizeof ref_value), 0);
            EXPECT_EQ(std::memcmp(gradient, ref_grad, sizeof ref_grad), 0);
        };
        for (int e = 0; e < 8; e++) {
            ASSERT_EQ(vt_objective_threaded(ctx.get()), 0);
            same();
        }
        EXPECT_EQ(g_main_calls, 4);
        for (int e = 0; e < 6; e++) {
            ASSERT_EQ(vt_objective_threaded(ctx.get()), 0);
            same();
        }
        EXPECT_TRUE(g_main_calls == 4 || g_main_calls == 10) << g_main_calls;
        ASSERT_EQ(vt_threads_partition(ctx.get()), 0);
        const int before = g_main_calls;
        ASSERT_EQ(vt_objective_threaded(ctx.get()), 0);
        EXPECT_EQ(g_main_calls, before);
        vt_threads_teardown(ctx.get());
    }
}

// Unit by unit, a unit that cannot be evaluated fails the evaluation, which the main
// thread makes again on its own: what it returns and leaves is the one thread's failure,
// never a sum of the other units. The pool goes on with the next point.
TEST_F(PoolTest, PointThatCannotBeEvaluatedIsTheMainThreadsFailure) {
    start(3, 9);
    ctx->deriv_order = 1;
    g_script.numeric_worker = 1;
    EXPECT_EQ(vt_objective_threaded(ctx.get()), 1);
    EXPECT_EQ(ctx->objective_value, kVtFailValue);
    EXPECT_EQ(g_main_calls, 1);
    g_script.numeric_worker = -1;
    EXPECT_EQ(vt_objective_threaded(ctx.get()), 0);
    EXPECT_EQ(g_main_calls, 1);
    double ref_value, ref_grad[kParams];
    reference(9, &ref_value, ref_grad);
    EXPECT_EQ(ctx->objective_value, ref_value);
}

// One worker's pass over the whole group: with or without random effects its failure
// gives what the main thread's pass gives, never the other shares' sums: while iterating
// the failure value with a gradient of ones (the line search retries a shorter step), at
// the solution the differences' last gradient or, without one, a missing gradient and the
// failure returned; inside the extension's value-and-gradient callback the same.
TEST_F(PoolTest, FailedShareGivesTheMainThreadsFailure) {
    struct Case {
        const char *name;
        bool converged, external, fd_work;
        int result;
        double gradient;   // NaN: missing
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"iterating", false, false, false, 0, 1.0},
        {"value-and-gradient callback", false, true, false, 1, nan},
        {"solution", true, false, false, 1, nan},
        {"solution with differences", true, false, true, 0, 0.25},
    };
    double fd[1 + kParams] = {0.0, 0.25, 0.25, 0.25};
    for (int levels : {0, 1})
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(levels);
        start(1, 9);
        ctx->n_random = levels;
        ctx->deriv_order = 1;
        ctx->converged = c.converged;
        ctx->external_gradient_call = c.external;
        problem.fd_work = c.fd_work ? fd : nullptr;
        problem.m = 1;
        g_script.numeric_worker = 0;
        EXPECT_EQ(vt_objective_threaded(ctx.get()), c.result);
        EXPECT_EQ(ctx->objective_value, kVtFailValue);
        for (double g : gradient) {
            if (std::isnan(c.gradient))
                EXPECT_TRUE(std::isnan(g));
            else
                EXPECT_EQ(g, c.gradient);
        }
        ctx->n_random = 0;
        vt_threads_teardown(ctx.get());
    }
}

// A host error inside a worker (an abort, or an allocation that fails) ends only that
// worker's evaluation; the main thread replays what the workers wrote, issues 503/655 and
// ends the run with 1012. The teardown then does not wait for the ended thread.
PoolTest *g_current;
void evaluate_in_step() {
    vt_objective_threaded(g_current->ctx.get());
}
TEST_F(PoolTest, TrappedWorkerErrorEndsTheRunWithItsMessage) {
    for (bool alloc : {false, true}) {
        SCOPED_TRACE(alloc);
        start(3, 9);
        g_script.fail_worker = 1;
        g_script.fail_alloc = alloc;
        g_script.log = true;
        log.clear();
        g_current = this;
        EXPECT_EQ(host_run_step(evaluate_in_step, "", 1), kStatusError);
        ASSERT_GE(log.size(), 4u);
        for (int i = 0; i < 3; i++) EXPECT_EQ(log[size_t(i)].text, "share of worker " + std::to_string(i));
        EXPECT_EQ(log[3].kind, kLogError);
        EXPECT_NE(log[3].text.find("worker thread could not evaluate"), std::string::npos) << log[3].text;
        WorkerRecord *w = ctx->worker_pool->workers[1];
        EXPECT_EQ(w->trapped, 1);
        EXPECT_EQ(w->trap_code, alloc ? kStatusNoMemory : kStatusError);
        EXPECT_EQ(w->stopped, 1);
        g_script = Script();
        host_memory_fail_at(0);
        vt_threads_teardown(ctx.get());
        EXPECT_EQ(ctx->worker_pool, nullptr);
    }
}

TEST_F(PoolTest, NegativeCountTakesTheProcessorCountWithANote) {
    host_option_set("host.cpucount", "3");
    ctx->thread_count = -1;
    EXPECT_EQ(vt_threads_count(ctx.get()), 3);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, kLogNote);
    EXPECT_NE(log[0].text.find("3 worker threads"), std::string::npos) << log[0].text;
    host_option_set("host.cpucount", "0");   // a count below 1 still leaves one worker
    ctx->thread_count = -1;
    EXPECT_EQ(vt_threads_count(ctx.get()), 1);
    host_option_clear("host.cpucount");
}

TEST_F(PoolTest, ARequestBeyondTheProcessorsIsCutWithANote) {
    host_option_set("host.cpucount", "3");
    ctx->thread_count = 500;
    EXPECT_EQ(vt_threads_count(ctx.get()), 3);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, kLogNote);
    EXPECT_NE(log[0].text.find("NTHREADS=500 asks for more worker threads than the machine has processors: the "
                               "procedure uses 3"),
              std::string::npos)
        << log[0].text;
    ctx->thread_count = 2;   // within the processors: as asked, without a note
    EXPECT_EQ(vt_threads_count(ctx.get()), 2);
    EXPECT_EQ(log.size(), 1u);
    host_option_clear("host.cpucount");
}

TEST_F(PoolTest, PoolWithoutWorkersIsAFailureNotTheLastValues) {
    ctx->objective_value = 7.0;
    EXPECT_EQ(vt_threads_evaluate(ctx.get()), kVtThreadWorkerFailed);
}

}  // namespace
