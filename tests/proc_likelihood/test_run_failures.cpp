// Failed runs counted by kind: a kind is a reason at a statement; a worker's counts add to
// the main context's; kinds past the table are told together; the report gives one warning
// per kind in order of first observation, raises the status to a warning, and clears.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

struct Site {
    int reason, line, column;
};
Site g_site;
bool g_site_known;

int scripted_site(int *reason, int *line, int *column) {
    *reason = g_site.reason;
    *line = g_site.line;
    *column = g_site.column;
    return g_site_known ? 0 : 1;
}

void fail(ProcContext *ctx, Site site, int obs, bool known = true) {
    g_site = site;
    g_site_known = known;
    vt_run_failed(ctx, obs);
}

TEST(RunFailures, CountedByKindMergedAndReportedOnce) {
    host_core_init();
    host_msg_register_services();
    mod_root = host_root();
    mod_session = host_session();
    host_log_set_sink([](int, const char *, size_t, void *) {}, nullptr);
    HOST_REGISTER(host_program_failure_site, scripted_site);
    hm_issued_clear();
    static ProcContext main_ctx, worker;
    std::memset(static_cast<void *>(&main_ctx), 0, sizeof main_ctx);
    std::memset(static_cast<void *>(&worker), 0, sizeof worker);

    const Site subscript{kProgramFailSubscript, 4, 18}, by_zero{kProgramFailDoByZero, 5, 3};
    fail(&main_ctx, subscript, 19);
    fail(&main_ctx, subscript, 13);
    // The same reason at another column is another kind.
    fail(&main_ctx, {kProgramFailSubscript, 4, 30}, 40);
    fail(&worker, subscript, 8);
    fail(&worker, by_zero, 29);
    vt_run_failures_merge(&main_ctx, &worker);
    // Five more statements fill the table of eight; two kinds past it count together.
    for (int k = 0; k < 5; k++) fail(&main_ctx, {kProgramFailLoopLimit, 10 + k, 1}, 50 + k);
    fail(&main_ctx, {kProgramFailLoopLimit, 20, 1}, 70);
    fail(&main_ctx, {}, 60, false);

    vt_run_failures_report(&main_ctx);
    std::vector<std::string> texts;
    for (const HmIssued &m : hm_issued())
        if (m.catalogue == kVtMsgs) texts.push_back(m.text);
    const std::string tail = ". The optimizer took each such point as a failed evaluation.";
    const std::vector<std::string> want = {
        "%2zLine 4, column 18: The model program stopped in 3 of its runs during the fit, first at observation 9: an array "
        "subscript is out of range or missing" + tail,
        "%2zLine 5, column 3: The model program stopped in 1 of its runs during the fit, first at observation 30: a DO "
        "loop has BY 0" + tail,
        "%2zLine 4, column 30: The model program stopped in 1 of its runs during the fit, first at observation 41: an "
        "array subscript is out of range or missing" + tail,
        "%2zLine 10, column 1: The model program stopped in 1 of its runs during the fit, first at observation 51: a loop "
        "ran too long (endless loop?)" + tail,
    };
    ASSERT_EQ(texts.size(), 9u);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(texts[i], want[i]);
    EXPECT_NE(texts[7].find("Line 14, column 1: "), std::string::npos) << texts[7];
    EXPECT_EQ(texts[8], "%2zThe model program stopped in 2 more of its runs during the fit at further statements, first "
                        "at observation 61. The optimizer took each such point as a failed evaluation.");
    EXPECT_EQ(main_ctx.severity, kStatusWarning);

    // Told once: a second report has nothing left to tell.
    hm_issued_clear();
    vt_run_failures_report(&main_ctx);
    EXPECT_TRUE(hm_issued().empty());
}

}  // namespace
