// The procedure's own IterHistory (one row per iteration event of the optimizer
// extension) and the ConvergenceStatus table at the end of the run.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/parse/vt_parse.h"

namespace {

// First and last column codes of a technique's layout; (0, 0) writes nothing.
void layout(int technique, int *first, int *last) {
    *first = *last = 0;
    switch (technique) {
    case kNlpTrureg: *first = 11; *last = 31; return;
    case kNlpNrridg: case kNlpNrlins: case kNlpOldrap: *first = 16; *last = 18; return;
    case kNlpGaunew: *first = 16; *last = 23; return;
    case kNlpLevmar: *first = 11; *last = 13; return;
    case kNlpDbldog: *first = 11; *last = 15; return;
    case kNlpNmsimp: case kNlpNmsim2: *first = 26; *last = 28; return;
    }
    // The test relies on the numeric order of the technique codes from kNlpNewrap to kNlpQuadas. A
    // technique outside both this range and the switch keeps (0, 0), and vt_iteration_rows then
    // returns before any event, so it gets no ConvergenceStatus either.
    if (technique >= kNlpNewrap && technique <= kNlpQuadas) {
        *first = 21;
        *last = 23;
    }
}

// Indexed by termination code less 1, or less 101 for the codes that count runs, so the order here
// has to follow the codes: 6 and 106 both give GCONV. Each name is padded with blanks to eight
// characters.
const char *const kCriteria[9] = {"ABSCONV ", "ABSFCONV", "ABSGCONV", "ABSXCONV", "FCONV   ",
                                  "GCONV   ", "XCONV   ", "FCONV2  ", "GCONV2  "};

// The columns are bound to the addresses of e->row's fields, v.x and v.gradient, not to their
// present values. A later row only needs those places filled before mod_table_row, and they must
// stay where they are until the table is finished.
void create_history(ProcContext *ctx, VtEstimation *e, const VtRunView &v, int last) {
    VtIterRow &r = e->row;
    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = "IterHistory", .label = kHostLabelIterationHistory, .create_option = true,
                              .table_option = true}))
        return;
    const bool details = ctx->itdetails != 0;
    const int n = v.n;
    mod_table_column(t, {kOutTypeInt, "Iter", &r.iter});
    mod_table_column(t, {kOutTypeCounted, "Flag1", &r.flag1, 1});
    if (details) mod_table_column(t, {kOutTypeInt, "Restart", &r.restarts});
    mod_table_column(t, {kOutTypeInt, "Calls", &r.calls});
    if (details) {
        mod_table_column(t, {kOutTypeInt, "Active", &r.active});
        mod_table_column(t, {kOutTypeCounted, "Flag2", &r.flag2, 1});
    }
    mod_table_column(t, {kOutTypeDouble, "NegLogLike", &r.neg_log_like});
    mod_table_column(t, {kOutTypeDouble, "Diff", &r.diff});
    const NlpName *nm = ctx->optrec ? ctx->optrec->param_names : nullptr;
    if (details && n > 0 && nm) {
        for (int j = 0; j < n; ++j)
            mod_table_column(t, {.type = kOutTypeDouble, .name = nm[j].text, .storage = &v.x[j],
                                 .label = host_make_string(nm[j].text, nm[j].len), .header = "Parameter",
                                 .name_len = nm[j].len});
        // The layout ending in 28, that of the two simplex techniques, has no gradient columns,
        // and neither has a run whose view carries no gradient.
        if (last != 28 && v.gradient)
            for (int j = 0; j < n; ++j) {
                // "Grad", the ten digits of the largest int and the terminator take 15 characters,
                // so the buffer holds the name for every j.
                char name[24];
                int len = std::snprintf(name, sizeof name, "Grad%d", j + 1);
                mod_table_column(t, {.type = kOutTypeDouble, .name = name, .storage = &v.gradient[j],
                                     .label = host_message_object(kVtMsgs, kVtMsgIterGradient, j + 1),
                                     .header = "Grad", .name_len = len});
            }
    }
    // The simplex layout has no fields of its own in the row: StdDev is read from r.slope, and
    // further down Delta from r.step and Size from r.max_grad. A change to how one of these fields
    // is filled changes those columns too.
    mod_table_column(t, {kOutTypeDouble, last == 28 ? "StdDev" : "MaxGrad", last == 28 ? &r.slope : &r.max_grad});
    if (details) {
        if (last == 18) mod_table_column(t, {kOutTypeDouble, "Ridge", &r.ridge});
        if (last == 23) mod_table_column(t, {kOutTypeDouble, "Alpha", &r.step});
        if (last == 13 || last == 15 || last == 31) mod_table_column(t, {kOutTypeDouble, "Lambda", &r.lambda});
    }
    if (last == 28) mod_table_column(t, {kOutTypeDouble, "Delta", &r.step});
    if (last == 13 || last == 18) mod_table_column(t, {kOutTypeDouble, "Rho", &r.rho});
    if (last == 15 || last == 23) mod_table_column(t, {kOutTypeDouble, "Slope", &r.slope});
    if (last == 28) mod_table_column(t, {kOutTypeDouble, "Size", &r.max_grad});
    if (last == 31) mod_table_column(t, {kOutTypeDouble, "Radius", &r.slope});
    mod_table_columns_end(t);
    mod_table_template(t, "Quen.VTR.IterHistory");
    // The table is kept only if no step of the writer failed. With iter_table null the row events
    // skip the table but still keep the recent iterates and log their progress.
    if (!t.failed) {
        e->iter_table = t.table;
        e->iter_tmpl = t.handle;
    }
    if (ctx->note_level > 1)
        host_message(kVtMsgs, kVtMsgNoteHistoryStart, r.calls, r.calls == 1 ? "" : "s", ctx->objective_value);
}

// k is the event less 1000: positive for a criterion that was met, negative for a failure or a
// stop. Event 1006 arrives as 6, event 990 as -10. As events up to 900 are not endings, no code
// below -99 can come this way.
void convergence_status(ProcContext *ctx, VtEstimation *e, const VtRunView &v, int k) {
    // IterHistory ends here and is published whatever the code: the rows of a failed
    // run are what a user needs to see why it failed.
    if (e->iter_table) {
        // The writer that created the table was local to create_history, so a new one takes up the
        // stored table and handle. Both are cleared afterwards, so that no later row or second
        // ending touches a finished table.
        ModTableWriter h = vt_table_writer(ctx);
        h.table = e->iter_table;
        h.handle = e->iter_tmpl;
        mod_table_finish(h);
        e->iter_table = nullptr;
        e->iter_tmpl = nullptr;
    }
    // Set before the table is created, so it holds even when mod_table_create fails and no status
    // row is written.
    e->status_written = 1;
    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = "ConvergenceStatus", .label = kHostLabelConvergenceStatus, .create_option = true,
                              .table_count = 1}))
        return;
    void *reason = nullptr;
    // 0 means a criterion was met or every parameter was fixed, 1 a stop or failure with a message
    // of its own, 2 a code that no branch below knows. The column is bound to this local, which
    // mod_table_row reads after the branches have set it.
    int status = 0;
    mod_table_column(t, {kOutTypeText, "Reason", &reason});
    mod_table_column(t, {kOutTypeInt, "Status", &status});
    mod_table_columns_end(t);
    mod_table_template(t, "Quen.VTR.ConvergenceStatus");
    if (k >= kNlpTermAbsconv && k <= kNlpTermGconv2) {
        reason = host_message_object(kNlpMsgs, kNlpMsgExtConverged, kCriteria[k - 1]);
        // The likelihood's next evaluation is the one at the solution: it sums the
        // subject-gradient outer products for the sandwich covariance.
        ctx->converged = 1;
    } else if (k >= 101 && k <= 109) {
        // Without the array of run counts the message reports 0 runs.
        int runs = v.crit_runs ? v.crit_runs[k - 101] : 0;
        reason = host_message_object(kNlpMsgs, kNlpMsgExtConvergedRuns, kCriteria[k - 101], runs);
        ctx->converged = 1;
    } else if (k == kNlpTermAllFixed) {
        reason = host_label_text(kNlpMsgs, kNlpMsgExtAllFixed);
    } else if (k >= kNlpTermFinalDerivs && k <= kNlpTermStartValues) {
        // The optimizer's failure messages, in the order of its failure codes.
        static_assert(kNlpMsgFailFinalDerivatives == kNlpMsgFailObjective + (kNlpTermStartValues - kNlpTermFinalDerivs));
        // The codes fall while the messages rise: kNlpTermStartValues gives kNlpMsgFailObjective
        // itself, and each code below it the next message, down to kNlpTermFinalDerivs. The
        // assertion checks only the two ends, so a reordering between them would go unnoticed.
        reason = host_label_text(kNlpMsgs, kNlpMsgFailObjective + (kNlpTermStartValues - k));
        status = 1;
    } else if (k == kNlpTermNoDecrease) {
        reason = host_message_object(kNlpMsgs, kNlpMsgLevelIncomplete, v.iteration < v.min_iter ? 3 : 1,
                                     nlp_technique_name(v.technique));
        status = 1;
    } else if (k == kNlpTermNoProgress || k == kNlpTermStepTooSmall) {
        reason = host_label_text(kNlpMsgs, k == kNlpTermNoProgress ? kNlpMsgStopLineSearch : kNlpMsgStopStepSmall);
        status = 1;
    } else if (k == kNlpTermMaxIter) {
        reason = host_message_object(kNlpMsgs, kNlpMsgExtLimits, v.iter_limit, v.func_limit);
        status = 1;
    } else if (k == kNlpTermMaxTime && host_interrupted()) {
        reason = host_label_text(kVtMsgs, kVtMsgStopInterrupted);   // the optimizer's run logged the stop
        status = 1;
    } else if (k == kNlpTermMaxTime) {
        // An interrupted run ends with this same code, so the branch that asks host_interrupted()
        // has to come first, or a signal would be reported as the time limit.
        reason = host_message_object(kNlpMsgs, kNlpMsgStopMaxtime, v.time_limit, v.time_limit == 1 ? "" : "s");
        status = 1;
    } else if (k == kNlpTermInfeasible) {
        reason = host_label_text(kNlpMsgs, kNlpMsgFailInfeasibleStart);
        status = 1;
    } else {
        reason = host_label_text(kNlpMsgs, kNlpMsgIncomplete);
        status = 2;
    }
    mod_table_row(t);
    mod_table_finish(t);
}

// Iterate iter's parameters into the ring, over an older row of the same Iter.
void keep_recent_iterate(VtEstimation *e, const VtRunView &v, int iter) {
    if (!v.x || v.n <= 0 || iter <= 0) return;
    // A slot is the iterate's number followed by its n parameters, hence n + 1 doubles.
    const size_t len = size_t(v.n) + 1;
    if (!e->recent_x || e->recent_n != v.n) {
        e->recent_x = static_cast<double *>(mod_alloc(mod_root->memory, sizeof(double) * len * kVtRecentIterates,
                                                      kMemRecord));
        // If the allocation fails, recent_n is 0 and the next iterate tries again; until one
        // succeeds vt_recent_iterate returns null.
        e->recent_n = e->recent_x ? v.n : 0;
        if (!e->recent_x) return;
        // Only positive iterates are stored or looked up, so a stamp of -1 matches none of them,
        // and the rest of an unused slot is never read.
        for (int k = 0; k < kVtRecentIterates; ++k) e->recent_x[size_t(k) * len] = -1.0;
    }
    double *slot = e->recent_x + size_t(iter % kVtRecentIterates) * len;
    slot[0] = iter;
    std::memcpy(slot + 1, v.x, sizeof(double) * size_t(v.n));
}

}  // namespace

// Iterates that differ by a multiple of kVtRecentIterates share a slot, so the stamp decides
// whether iter is still there: with a ring of 8, iterate 11 would replace iterate 3, and asking
// for 3 would give null. The result points into the ring and is overwritten in the same way.
const double *vt_recent_iterate(const VtEstimation *e, int iter) {
    if (!e || !e->recent_x || iter <= 0) return nullptr;
    const double *slot = e->recent_x + size_t(iter % kVtRecentIterates) * (size_t(e->recent_n) + 1);
    return slot[0] == iter ? slot + 1 : nullptr;
}

// Unlike vt_iteration_tables, this entry takes no mode: the event is whatever e->table_mode
// already holds, so it must be set before the call.
int write_iteration_tables(ProcContext *ctx) {
    VtEstimation *e = vt_estimation(ctx);
    ZnloInstance *inst = static_cast<ZnloInstance *>(ctx->znlo_inst);
    if (!e || !inst) return 0;
    vt_iteration_rows(ctx, vt_view_of_extension(inst));
    return 0;
}

void vt_iteration_tables(ProcContext *ctx, int mode) {
    VtEstimation *e = vt_estimation(ctx);
    if (!e || !ctx->optrec) return;
    e->table_mode = mode;
    vt_iteration_rows(ctx, vt_view_of_problem(ctx->optrec));
}

void vt_count_iteration(ProcContext *ctx, double iteration) {
    // The count is the history's Iter column; the messages of the likelihood quote it.
    if (ctx->optrec) ctx->optrec->iteration_count = static_cast<int>(iteration);
}

// Handles every event of a run, taken from e->table_mode. Event 10 at iteration 0 must come first,
// as it creates the table the rows go to; events above 900 close it and write the status. The
// row's fields are refreshed before the event is told apart, because the start's log note quotes
// r.calls.
void vt_iteration_rows(ProcContext *ctx, const VtRunView &v) {
    VtEstimation *e = vt_estimation(ctx);
    int first, last;
    layout(v.technique, &first, &last);
    if (first == 0) return;
    const int event = e->table_mode;
    // Negative events write a row whatever their parity, and of the others only the odd ones: 11
    // and -4 do, 12 does not and merely refreshes e->row.
    const bool row_event = event <= 900 && !(event == 10 && v.iteration == 0) && (event < 0 || (event % 2) != 0);
    // After a signal the optimizer's last call reports the iterate whose row is written
    // already, where it stops, or a failure of a pass the signal cut: the last row stands,
    // values and all.
    if (row_event && host_interrupted() &&
        (event < 0 || (e->row_written && e->last_row_iter == static_cast<int>(v.iteration))))
        return;
    const NlpProblem *p = ctx->optrec;
    const double f = v.f;
    VtIterRow &r = e->row;
    r.active = v.active_bounds + v.active_constraints;
    r.iter = static_cast<int>(v.iteration);
    r.calls = v.calls;
    r.restarts = v.restarts;
    // An iterate whose objective could not be evaluated carries the failure value: the
    // row shows no likelihood and no change rather than that number.
    const double prev = p ? p->prev_f : f;
    // A NaN objective fails this comparison too, so it is shown as missing like the failure value.
    const bool evaluated = std::fabs(f) < kNlpFailValue;
    r.neg_log_like = !evaluated ? num_missing : v.maximize ? -f : f;
    // A fall in the objective is positive: from 173.2 to 170.0 gives 3.2. Event 10 has no earlier
    // value to compare with and takes kNumBig; a failed value on either side makes the change
    // missing.
    r.diff = event == 10 ? kNumBig : evaluated && std::fabs(prev) < kNlpFailValue ? prev - f : num_missing;
    r.max_grad = v.max_grad;
    r.slope = v.slope;
    r.ridge = v.ridge;
    r.rho = v.rho;
    r.step = v.step;
    r.lambda = v.lambda;
    r.flag1 = OutputTextCell{0, 1, " "};
    r.flag2 = OutputTextCell{0, 1, " "};

    if (event > 900) {
        convergence_status(ctx, e, v, event - 1000);
        return;
    }
    if (event == 10 && v.iteration == 0) {
        // Otherwise an interrupt early in this run could match the last row of the run before and
        // suppress a row.
        e->row_written = 0;
        // Rows of an earlier run of this record are not this run's.
        if (e->recent_x)
            for (int k = 0; k < kVtRecentIterates; ++k) e->recent_x[size_t(k) * (size_t(e->recent_n) + 1)] = -1.0;
        create_history(ctx, e, v, last);
        return;
    }
    if (row_event) {
        e->row_written = 1;
        e->last_row_iter = r.iter;
        keep_recent_iterate(e, v, r.iter);
        // The flag characters live in e, not in a local, because the row's cells are given their
        // address.
        e->flag_text[0][0] = first != 26 && v.technique != kNlpCongra && v.flag1_count > 0 ? '*' : ' ';
        const int rel = v.last_released;
        // The largest int is a marker and has to be tested before the sign, or it would show as an
        // ordinary positive index.
        e->flag_text[1][0] = rel == 2147483647 ? '~' : rel < 0 ? '^' : rel == 0 ? ' ' : '\'';
        r.flag1 = OutputTextCell{0, 1, e->flag_text[0]};
        r.flag2 = OutputTextCell{0, 1, e->flag_text[1]};
        if (!(first == 26 || (first == 11 && last == 15) || last == 18)) r.slope = -r.slope;
        if (e->iter_table) {
            ModTableWriter h = vt_table_writer(ctx);
            h.table = e->iter_table;
            // A row that fails ends the table's use for this run, while the log lines below go on.
            if (!mod_table_row(h)) e->iter_table = nullptr;
        }
        // A long fit shows its progress in the log even without LOGNOTE: the listing's table
        // is laid out only when the run ends.
        if (ctx->note_level >= 2 || e->long_evaluation)
            host_message(kVtMsgs, kVtMsgNoteIteration, r.iter, r.calls, r.calls == 1 ? "" : "s", r.neg_log_like);
    }
}
