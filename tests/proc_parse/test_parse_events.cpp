// The parse-event and exit callbacks: which generator runs at which event, and the
// compiler's wrap-up reported exactly once.
#include <gtest/gtest.h>

#include <vector>

#include "module/module.h"
#include "proc/parse/vt_parse.h"
#include "tests/proc_parse/session_chain.h"

namespace {
std::vector<int> g_calls;   // 1 compartment generator, 2 distribution generator
ProcContext *g_ctx_seen = nullptr;
int g_wrapups = 0;
}  // namespace

// The generators the events run, replaced here by recorders.
int vt_distribution_code(ProcContext *ctx) {
    g_calls.push_back(2);
    g_ctx_seen = ctx;
    return 1;
}
int cmpt_generate_model_text(CompileArea *) {
    g_calls.push_back(1);
    return 3;
}

namespace {

TEST(ParseEvents, GeneratorsRunAtTheirEvents) {
    ProcContext ctx{};
    CompileArea area{};
    area.ctx = &ctx;
    for (uint16_t ev = 77; ev <= 83; ++ev) {
        g_calls.clear();
        g_ctx_seen = nullptr;
        int r = vt_parse_event(nullptr, nullptr, &ev, &area);
        if (ev == kVtEventCmpt) {
            EXPECT_EQ(g_calls, (std::vector<int>{1}));
            EXPECT_EQ(r, 3);  // the compartment generator's result
        } else if (ev == kVtEventModel) {
            EXPECT_EQ(g_calls, (std::vector<int>{2}));
            EXPECT_EQ(r, 1);  // the distribution generator's result
            EXPECT_EQ(g_ctx_seen, &ctx);
        } else {
            EXPECT_TRUE(g_calls.empty()) << ev;
            EXPECT_EQ(r, 0);
        }
    }
}

int wrapup(CompileArea *) {
    ++g_wrapups;
    return 0;
}

TEST(ParseEvents, ExitCallbackWrapsUpOnce) {
    static void *group148[256] = {};
    group148[59] = reinterpret_cast<void *>(&wrapup);
    static void *const *groups[512] = {};
    groups[148] = group148;
    static uint8_t used[512] = {};
    ProcContext ctx{};
    CompileArea area{};
    ctx.compile_area = &area;
    SessionChain chain;
    chain.ps.ctx = &ctx;
    chain.root.groups = groups;
    chain.root.used = used;
    g_wrapups = 0;
    vt_parse_error();
    EXPECT_EQ(g_wrapups, 1);
    EXPECT_EQ(ctx.errors_reported, 1);
    vt_parse_error();  // already reported (by this callback or the termination routine)
    EXPECT_EQ(g_wrapups, 1);
}

}  // namespace
