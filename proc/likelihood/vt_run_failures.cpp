// Runs of the model program that fail during the fit, counted by kind (the reason and the
// statement the host names) and reported once per kind when the fit ends, so that a user
// learns why the optimizer took points as failed evaluations.
#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

void count_others(VtRunFailures &f, int32_t first_obs, int64_t count) {
    if (f.others == 0 || first_obs < f.others_first) f.others_first = first_obs;
    f.others += count;
}

void count_into(VtRunFailures &f, const VtRunFailure &k) {
    VT_ASSERT(f.n_kinds >= 0 && f.n_kinds <= kVtRunFailureKinds && k.count > 0);
    for (int i = 0; i < f.n_kinds; i++) {
        VtRunFailure &e = f.kinds[i];
        if (e.reason != k.reason || e.line != k.line || e.column != k.column) continue;
        e.count += k.count;
        if (k.first_obs < e.first_obs) e.first_obs = k.first_obs;
        return;
    }
    if (f.n_kinds < kVtRunFailureKinds) {
        f.kinds[f.n_kinds++] = k;
        return;
    }
    count_others(f, k.first_obs, k.count);
}

int reason_label(int reason) {
    switch (reason) {
    case kProgramFailSubscript: return kVtMsgRunFailedSubscript;
    case kProgramFailDoByZero: return kVtMsgRunFailedDoByZero;
    case kProgramFailLoopLimit: return kVtMsgRunFailedLoopLimit;
    case kProgramFailStatement: return kVtMsgRunFailedStatement;
    default: return kVtMsgRunFailedUnknown;
    }
}

// The order of the report: by first observation, so that one thread and several (whose
// shares meet the kinds in another order) report alike.
bool before(const VtRunFailure &a, const VtRunFailure &b) {
    if (a.first_obs != b.first_obs) return a.first_obs < b.first_obs;
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    return a.reason < b.reason;
}

}  // namespace

void vt_run_failed(ProcContext *ctx, int obs) {
    VtRunFailure k{kProgramFailNone, 0, 0, obs, 1};
    if (host_program_failure_site(&k.reason, &k.line, &k.column) != 0) k.reason = kProgramFailNone, k.line = 0;
    count_into(ctx->run_failures, k);
}

void vt_run_failures_clear(ProcContext *ctx) {
    ctx->run_failures.n_kinds = 0;
    ctx->run_failures.others = 0;
}

void vt_run_failures_merge(ProcContext *ctx, const ProcContext *worker) {
    const VtRunFailures &w = worker->run_failures;
    for (int i = 0; i < w.n_kinds; i++) count_into(ctx->run_failures, w.kinds[i]);
    if (w.others > 0) count_others(ctx->run_failures, w.others_first, w.others);
}

void vt_run_failures_report(ProcContext *ctx) {
    VtRunFailures &f = ctx->run_failures;
    if (f.n_kinds == 0) return;
    VtRunFailure *k = f.kinds;
    for (int i = 1; i < f.n_kinds; i++)
        for (int j = i; j > 0 && before(k[j], k[j - 1]); j--) {
            const VtRunFailure t = k[j];
            k[j] = k[j - 1];
            k[j - 1] = t;
        }
    for (int i = 0; i < f.n_kinds; i++) {
        char why[128];
        const int len = host_message_text(why, int(sizeof why), kVtMsgs, reason_label(k[i].reason));
        host_message_at(kVtMsgs, kVtMsgFitRunsFailed, k[i].line, k[i].column, static_cast<long>(k[i].count),
                        k[i].first_obs + 1, len, why);
    }
    if (f.others > 0)
        host_message(kVtMsgs, kVtMsgFitRunsFailedElsewhere, static_cast<long>(f.others), f.others_first + 1);
    mod_raise_severity(&ctx->severity, kStatusWarning);
    vt_run_failures_clear(ctx);
}
