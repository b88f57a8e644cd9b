// The host core seen through the module's linkage: used flags, variadic services,
// placeholders of unbuilt services, memory and pools, the step frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "module/module.h"

namespace {

struct LogCapture {
    std::vector<std::pair<int, std::string>> lines;
    static void sink(int kind, const char *text, size_t len, void *arg) {
        static_cast<LogCapture *>(arg)->lines.emplace_back(kind, std::string(text, len));
    }
};

class HostCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_core_init();
        mod_root = host_root();
        mod_session = host_session();
        host_log_set_sink(&LogCapture::sink, &log);
        host_memory_fail_at(0);
    }
    void TearDown() override { host_log_set_sink(nullptr, nullptr); }
    LogCapture log;
};

TEST_F(HostCoreTest, LinkageSetsOnlyItsGroupsUsedFlag) {
    const int groups = kHostGroupFlags;
    std::vector<uint8_t> before(mod_root->used, mod_root->used + groups);
    ASSERT_EQ(before[host_clock_seconds_g], 0);
    host_clock_seconds();
    for (int g = 0; g < groups; g++)
        EXPECT_EQ(mod_root->used[g], g == host_clock_seconds_g ? 1 : before[g]) << "group " << g;
}

std::string g_formatted;
int recording_internal_error(const char *fmt, va_list ap) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    g_formatted = buf;
    return 7;
}

// Texts kept in blank-padded fields reach the log with their padding: no line of the log
// ends in blanks, whichever way it is written; blanks inside a line stay.
TEST_F(HostCoreTest, LogLinesNeverEndInBlanks) {
    host_log_line(kLogNote, "The final Hessian matrix is singular.                                        ");
    host_logf(kLogWarning, "%-30s|%-20s", "a  field", "padded");
    host_log_line(kLogPlain, "    ");
    host_log_line(kLogError, "no padding");
    const std::vector<std::pair<int, std::string>> want = {{kLogNote, "The final Hessian matrix is singular."},
                                                           {kLogWarning, "a  field                      |padded"},
                                                           {kLogPlain, ""},
                                                           {kLogError, "no padding"}};
    EXPECT_EQ(log.lines, want);
}

// The log stays UTF-8 whatever bytes come in with data: each byte that starts no character
// is shown as a control character is, and a character of several bytes passes whole.
TEST_F(HostCoreTest, LogLinesShowBytesThatAreNotUtf8Escaped) {
    const struct {
        const char *what, *text, *shown;
    } cases[] = {
        {"UTF-8 of two, three and four bytes", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80",
         "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"Latin-1", "caf\xE9 ok", "caf\\xE9 ok"},
        {"a continuation byte alone", "a\x80" "b", "a\\x80b"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"overlong below U+0800", "\xE0\x9F\xBF", "\\xE0\\x9F\\xBF"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"cut short at the end", "end \xE2\x82", "end \\xE2\\x82"},
        {"cut short by a control", "\xC3\n", "\\xC3\\n"},
    };
    for (const auto &c : cases) {
        log.lines.clear();
        host_log_line(kLogNote, c.text);
        ASSERT_EQ(log.lines.size(), 1u) << c.what;
        EXPECT_EQ(log.lines[0].second, c.shown) << c.what;
    }
}

TEST_F(HostCoreTest, VariadicServiceReceivesArgumentsUnchanged) {
    void *saved = host_service_get(host_internal_error_g, host_internal_error_s);
    HOST_REGISTER(host_internal_error, recording_internal_error);
    int r = host_internal_error("%d|%s|%.17g|%lld|%c", 42, "text", 0.1, -9000000000LL, 'z');
    host_service_set(host_internal_error_g, host_internal_error_s, saved);
    EXPECT_EQ(r, 7);
    EXPECT_EQ(g_formatted, "42|text|0.10000000000000001|-9000000000|z");
}

// A placeholder slot ends the step with 9999 and says which service is missing.
void call_unbuilt_service() {
    auto fn = reinterpret_cast<long (*)()>(mod_service_slot(212, 26));
    fn();
}

TEST_F(HostCoreTest, UnbuiltServiceEndsStepWithInternalError) {
    EXPECT_EQ(host_run_step(&call_unbuilt_service, "", 1), 9999);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().first, 1);
    EXPECT_NE(log.lines.back().second.find("212/26"), std::string::npos);
}

TEST_F(HostCoreTest, BlocksAreZeroFilledAndTheSwitchFailsTheNthAllocation) {
    HostMemory *mem = mod_root->memory;
    auto *p = static_cast<unsigned char *>(mod_alloc(mem, 100, kMemRecord));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], 0);
    mod_free_any(mem, p);

    host_memory_fail_at(2);
    void *a = mod_alloc_default(mem, 8);
    void *b = mod_alloc_default(mem, 8);
    void *c = mod_alloc_default(mem, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(host_error_state(), 1016);
    host_set_error_state(0);
    mod_free(mem, a, 8);
    mod_free(mem, c, 8);
}

TEST_F(HostCoreTest, PoolBlocksAreZeroedAndAligned) {
    HostMemory *pool = host_pool_create(0, 1024, 6);
    ASSERT_NE(pool, nullptr);
    for (size_t size : {1, 17, 100000, 3}) {
        auto *p = static_cast<unsigned char *>(mod_alloc(pool, size, kMemDefault));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0);
        std::memset(p, 0xAB, size);
    }
    host_pool_destroy(pool);
}

// A pool that grows takes larger chunks, large blocks of their own and not cleared once they
// reach 2 MiB: every block still reads as zeros and no two blocks overlap, whether it is a
// small block carved from such a chunk or a block larger than any chunk so far.
TEST_F(HostCoreTest, GrowingPoolBlocksAreZeroedAndApart) {
    HostMemory *pool = host_pool_create(0, 1024, 6);
    ASSERT_NE(pool, nullptr);
    std::vector<std::pair<unsigned char *, size_t>> blocks;
    const size_t sizes[] = {24, 184, 8, 40, 5u << 20, 16, 3000};
    for (int k = 0; k < 100000; k++) {
        const size_t size = sizes[k % 7] == (5u << 20) && k > 7 ? 1 : sizes[k % 7];
        auto *p = static_cast<unsigned char *>(mod_alloc(pool, size, kMemDefault));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // A block larger than the chunks so far starts a chunk of its own, on a 2 MiB
        // boundary where the kernel can give it 2 MiB pages.
        if (size == (5u << 20)) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHostLargeBlock, 0u);
        }
        for (size_t i = 0; i < size; i += 509) ASSERT_EQ(p[i], 0) << "block " << k << " byte " << i;
        ASSERT_EQ(p[size - 1], 0);
        std::memset(p, 0xCD, size);
        blocks.emplace_back(p, size);
    }
    std::sort(blocks.begin(), blocks.end());
    for (size_t k = 1; k < blocks.size(); k++)
        ASSERT_LE(blocks[k - 1].first + blocks[k - 1].second, blocks[k].first);
    host_pool_destroy(pool);
}

// A pool's chunks come from the heap zero-filled and its blocks are not cleared again: a
// block reads as zeros even where the heap hands back memory another pool wrote over.
TEST_F(HostCoreTest, PoolBlocksAreZeroOnMemoryAnotherPoolWrote) {
    for (int round = 0; round < 4; round++) {
        HostMemory *pool = host_pool_create(0, 1024, 6);
        ASSERT_NE(pool, nullptr);
        for (int k = 0; k < 4000; k++) {
            const size_t size = 8 + size_t(k % 13) * 40;
            auto *p = static_cast<unsigned char *>(mod_alloc(pool, size, kMemDefault));
            ASSERT_NE(p, nullptr);
            for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << "round " << round << " block " << k;
            std::memset(p, 0xA5, size);
        }
        host_pool_destroy(pool);
    }
}

// Pools and task blocks the step still holds at its end are released by the frame; a
// block given back during the step is not released twice, and a block taken outside any
// step is left alone.
long g_live_in_step;
void step_leaving_a_pool() {
    host_pool_create(0, 1024, 6);
    HostMemory *mem = mod_root->memory;
    mod_alloc_default(mem, 40);
    mod_free(mem, mod_alloc_default(mem, 8), 8);
    mod_alloc_default(mem, 100000);
    g_live_in_step = host_memory_live_blocks();
    host_abort(1012, 0);
}

TEST_F(HostCoreTest, StepFrameReleasesWhatTheStepLeft) {
    HostMemory *mem = mod_root->memory;
    void *outside = mod_alloc_default(mem, 24);
    ASSERT_NE(outside, nullptr);
    long before = host_memory_live_blocks();
    EXPECT_EQ(host_run_step(&step_leaving_a_pool, "", 1), 1012);
    EXPECT_EQ(g_live_in_step, before + 3);
    EXPECT_EQ(host_memory_live_blocks(), before);
    std::memset(outside, 0x5A, 24);   // still ours (AddressSanitizer would see a freed block)
    mod_free(mem, outside, 24);
    EXPECT_EQ(host_memory_live_blocks(), before - 1);
}

int g_callback_runs;
void exit_callback() { g_callback_runs++; }
void step_with_exit_callback() {
    host_set_exit_callback(&exit_callback);
    host_abort(3000, 0);
}

TEST_F(HostCoreTest, ExitCallbackRunsOnceBeforeUnwinding) {
    g_callback_runs = 0;
    EXPECT_EQ(host_run_step(&step_with_exit_callback, "", 1), 3000);
    EXPECT_EQ(g_callback_runs, 1);
}

// The step's status is at least what its log's lines say: a WARNING line makes a success
// a warning, an ERROR line makes a success or a warning an error; a status that ranks as
// an error or higher, and a negative host status, stay as they are.
int g_end_code, g_line_kind;
void step_logging_a_line() {
    if (g_line_kind) host_log_line(g_line_kind, "a line");
    host_abort(g_end_code, 0);
}

TEST_F(HostCoreTest, StepStatusIsAtLeastWhatItsLogSays) {
    struct Case {
        int line_kind, end_code, status;
    } cases[] = {
        {0, 0, 0},           {kLogNote, 0, 0},       {kLogWarning, 0, 4},        {kLogWarning, 1012, 1012},
        {kLogError, 0, 1012}, {kLogError, 4, 1012},  {kLogError, 3000, 3000},    {kLogError, 9999, 9999},
        {kLogError, 120, 120}, {kLogError, 1008, 1008},
        {kLogError, -2147481595, -2147481595},       {kLogWarning, -2147481595, -2147481595},
    };
    for (const Case &c : cases) {
        g_line_kind = c.line_kind;
        g_end_code = c.end_code;
        EXPECT_EQ(host_run_step(&step_logging_a_line, "", 1), c.status) << c.line_kind << " " << c.end_code;
    }
    // Lines outside a step raise nothing.
    host_log_line(kLogError, "between steps");
    g_line_kind = 0;
    g_end_code = 0;
    EXPECT_EQ(host_run_step(&step_logging_a_line, "", 1), 0);
}

TEST_F(HostCoreTest, OptionsAndMacroVariables) {
    host_option_set("debug", "syn");
    int status = -1;
    EXPECT_STREQ(host_option_text("DEBUG", &status), "syn");
    EXPECT_EQ(status, 0);
    host_option_clear("DEBUG");
    EXPECT_EQ(host_option_text("DEBUG", &status), nullptr);
    EXPECT_NE(status, 0);
    EXPECT_NE(host_option_text("FORMCHAR", &status), nullptr);

    void *table = host_macro_table(mod_root->task->output_env, nullptr);
    host_set_macro_var(table, "SYSRANDOM", 9, 397204094.0, 70, 0);
    std::string v;
    ASSERT_TRUE(host_macro_get("SYSRANDOM", &v));
    EXPECT_EQ(v, "397204094");
}

}  // namespace
