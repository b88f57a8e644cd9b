// The procedure statement's options into the procedure context: defaults, derived
// defaults, range checks and their messages. The grammar has range-checked the values.
#include <cmath>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// QTOL below 10 half machine epsilons could never be met by the quadrature's relative change.
constexpr double kQtolFloor = 1.110223024625157e-15;

constexpr double kInt32Max = 2147483647.0;

// More workers than this no machine the procedure runs on has processors for; the run cuts
// a smaller request to the processors it finds.
constexpr double kNthreadsMax = 1024;

// The procedure statement's options that become counts. The grammar bounds them from below
// only; above int32 (or as a fraction) a count would wrap or be truncated silently, and
// NTHREADS has a smaller limit of its own (QPOINTS too, where it sizes a Gauss-Hermite
// rule: vt_qpoints_option).
struct WholeOption {
    int slot;
    const char *name;
    double lo, hi;
};
constexpr WholeOption kWholeOptions[] = {
    {kVtProcSlotQpoints, "QPOINTS", 1, kInt32Max},
    {kVtProcSlotEbstep, "EBSTEPS", 0, kInt32Max},
    {kVtProcSlotEbsubstep, "EBSUBSTEPS", 0, kInt32Max},
    {kVtProcSlotNthreads, "NTHREADS", -1, kNthreadsMax},
    {kVtProcSlotMiniter, "MINITER", 0, kInt32Max},
    {kVtProcSlotMaxstepIterations, "MAXSTEP", 0, kInt32Max},
    {kVtProcSlotG4, "G4", 1, kInt32Max},
    {kVtProcSlotAbsfconvCount, "ABSFCONV", 1, kInt32Max},
    {kVtProcSlotFconvCount, "FCONV", 1, kInt32Max},
    {kVtProcSlotFconv2Count, "FCONV2", 1, kInt32Max},
    {kVtProcSlotAbsxconvCount, "ABSXCONV", 1, kInt32Max},
    {kVtProcSlotXconvCount, "XCONV", 1, kInt32Max},
    {kVtProcSlotAbsgconvCount, "ABSGCONV", 1, kInt32Max},
    {kVtProcSlotGconvCount, "GCONV", 1, kInt32Max},
    {kVtProcSlotGconv2Count, "GCONV2", 1, kInt32Max},
};

}  // namespace

void vt_whole_option(ProcContext *ctx, const ParsedStatement *node, int slot, const char *name, double lo,
                     double hi) {
    const OptionSlot *s = vt_slot(node, slot);
    if (!s || s->kind != kSlotNumber) return;
    double v = s->number;
    if (!(v >= lo && v <= hi && v == std::floor(v)))
        vt_setup_fail_at(ctx, vt_place(node), kStatusStatements, kVtMsgOptionNotWhole, v, name, lo, hi);
}

// QPOINTS= sizes a Gauss-Hermite rule only when the BY groups integrate with one, which the
// RANDOM statements decide; elsewhere it is a number of draws or is not used.
void vt_qpoints_option(ProcContext *ctx, const ParsedStatement *proc) {
    if (vt_builds_gauss_hermite_rule(ctx->method, ctx->n_random))
        vt_whole_option(ctx, proc, kVtProcSlotQpoints, "QPOINTS", 1, kVtGaussHermiteMaxPoints);
}

void vt_proc_options(ProcContext *ctx, const ParsedStatement *proc) {
    auto flag = [proc](int f) -> uint8_t { return vt_stmt_flag(proc, f) ? 1 : 0; };
    auto num = [proc](int s, double dflt) { return vt_slot_number(proc, s, dflt); };
    for (const WholeOption &o : kWholeOptions) vt_whole_option(ctx, proc, o.slot, o.name, o.lo, o.hi);

    if (flag(kVtProcFlagLognote)) {
        ctx->lognote = 1;
        ctx->note_level = static_cast<int32_t>(num(kVtProcSlotLognote, 1));
        host_message(kVtMsgs, kVtMsgLognoteOn);
    }
    ctx->input_ds = vt_slot_data_set(proc, kVtProcSlotData);
    if (!ctx->input_ds) vt_setup_fail(ctx, kStatusNoData, kVtMsgNoData);
    host_ds_attribute(ctx->input_ds, kDsAttrNoteSize, &ctx->position_note_size);
    ctx->grad_out = flag(kVtProcFlagSubgradient);
    ctx->debug = flag(kVtProcFlagDebug);

    ctx->singchol = num(kVtProcSlotSingchol, kVtTolDefault);
    ctx->singchol_given = std::isfinite(num(kVtProcSlotSingchol, std::nan(""))) ? 1 : 0;
    ctx->singsweep = num(kVtProcSlotSingsweep, kVtTolDefault);
    ctx->qpoints_option = static_cast<int32_t>(num(kVtProcSlotQpoints, -1));
    ctx->qscalefac = num(kVtProcSlotQscalefac, 1.0);
    ctx->ebsteps = static_cast<int32_t>(num(kVtProcSlotEbstep, kVtEbstepsDefault));
    ctx->ebsteps_given = flag(kVtProcFlagEbstep);
    ctx->ebsubsteps = static_cast<int32_t>(num(kVtProcSlotEbsubstep, 20));
    ctx->ebsubsteps_given = flag(kVtProcFlagEbsubstep);
    ctx->ebssfrac = num(kVtProcSlotEbssfrac, 0.8);
    ctx->ebssfrac_given = flag(kVtProcFlagEbssfrac);
    ctx->qtol = num(kVtProcSlotQtol, 1e-4);
    if (ctx->qtol < kQtolFloor) vt_setup_fail(ctx, kStatusError, kVtMsgQtolTooSmall, kQtolFloor);
    ctx->ebtol = num(kVtProcSlotEbtol, kVtTolDefault);
    ctx->ebtol_given = flag(kVtProcFlagEbtol);
    ctx->btol = num(kVtProcSlotBtol, 0.01);
    ctx->ebsstol = num(kVtProcSlotEbsstol, 1e-8);
    ctx->ebsstol_given = flag(kVtProcFlagEbsstol);

    double seed = num(kVtProcSlotSeed, 0);
    if (seed >= 2147483647.0) vt_setup_fail(ctx, kStatusStatements, kVtMsgSeedTooLarge, 2147483647);
    if (seed < 0) {
        ctx->seed = -1;
        host_message(kVtMsgs, kVtMsgSeedNegative);
    } else {
        ctx->seed = static_cast<int32_t>(seed);
    }
    num_random_seed(&ctx->seed, kSeedPublishStart);

    ctx->qfac = num(kVtProcSlotQfac, ctx->method != kVtMethodGauss ? 50 : 10);
    ctx->qmax = num(kVtProcSlotQmax, -1);
    ctx->alpha = num(kVtProcSlotAlpha, 0.05);
    ctx->df = num(kVtProcSlotDf, -1.0);
    ctx->df_given = ctx->df != -1.0;

    ctx->adaptive = !flag(kVtProcFlagNoad);
    ctx->adaptive_scale = !flag(kVtProcFlagNoad) && !flag(kVtProcFlagNoadscale);
    ctx->ecov = flag(kVtProcFlagEcov);
    ctx->ecorr = flag(kVtProcFlagEcorr);
    ctx->itdetails = flag(kVtProcFlagItdetails);
    ctx->cov = flag(kVtProcFlagCov);
    ctx->corr = flag(kVtProcFlagCorr);
    ctx->hess = flag(kVtProcFlagHess);
    ctx->start = flag(kVtProcFlagStart);
    ctx->ebopt = flag(kVtProcFlagEbopt);
    ctx->ebzstart = flag(kVtProcFlagEbzstart);
    ctx->eder = flag(kVtProcFlagEder);
    ctx->use_external_optimizer = !flag(kVtProcFlagZnlp);
    ctx->retfail = flag(kVtProcFlagRetfail);
    ctx->cmpderseq = flag(kVtProcFlagCmpderseq);
    ctx->reobsinfo = flag(kVtProcFlagReobs);

    ctx->ebmtol = num(kVtProcSlotEbmtol, 1e-5);
    ctx->nested_alt_search = flag(kVtProcFlagEbiter);
    ctx->ebmgradterm = flag(kVtProcFlagEbmgradterm);
    if (HostDataSet *outr = vt_slot_data_set(proc, kVtProcSlotOutr)) {
        ctx->outr = outr;
        ctx->outr_cursor = vt_cursor_block(outr);
        ctx->outr_record = vt_setup_alloc(8);
    }
    ctx->outq = vt_slot_data_set(proc, kVtProcSlotOutq);
    ctx->nosortsub = flag(kVtProcFlagNosortsub);
    ctx->thread_count = static_cast<int32_t>(num(kVtProcSlotNthreads, 0));
    vt_threads_switch(ctx, ctx->thread_count != 0 ? kVtThreadsOn : kVtThreadsNotAsked);
    if (ctx->threads_on) {
        // Both checks run (each has its message); the first names why.
        VtThreadsState off = kVtThreadsOn;
        if (ctx->nosortsub) {
            host_message(kVtMsgs, kVtMsgThreadsNosortsub);
            off = kVtThreadsOffNosortsub;
        }
        if (ctx->method != kVtMethodGauss) {
            host_message(kVtMsgs, kVtMsgThreadsMethod);
            if (off == kVtThreadsOn) off = kVtThreadsOffMethod;
        }
        if (off != kVtThreadsOn) vt_threads_switch(ctx, off);
    }

    // QMAX's default follows the method and NOAD as given, before RANDOM can clear adaptive.
    if (ctx->qmax == -1)
        ctx->qmax = ctx->method == kVtMethodGauss ? (ctx->adaptive ? 31 : 61) : (ctx->adaptive ? 160 : 310);

    const OptionSlot *by = vt_slot(proc, kVtProcSlotBy);
    if (by && by->kind == kSlotVarNumbers && by->count > 0) {
        const int32_t *items = static_cast<const int32_t *>(by->items);
        ctx->n_by = by->count;
        ctx->by_vars = const_cast<int32_t *>(items);
        ctx->by_descending = items + 2 * by->count;
        // The data set learns which variables descend from their negated numbers.
        auto *listed = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * size_t(ctx->n_by)));
        for (int i = 0; i < ctx->n_by; i++)
            listed[i] = ctx->by_descending[i] == kVtByDescending ? -ctx->by_vars[i] : ctx->by_vars[i];
        host_var_list_op(ctx->input_ds, kVarListBy, listed, ctx->n_by);
    }
    // The ID items name program variables, which are known only once the program has seen
    // the input data set and the parameters: vt_id_statement resolves them.
}

void vt_threads_switch(ProcContext *ctx, VtThreadsState state) {
    const bool on = state == kVtThreadsOn;
    // Threads come on once, from the option: nothing brings them back within the run.
    VT_ASSERT(!on || ctx->threads_state == kVtThreadsNotAsked);
    if (on || ctx->threads_on) ctx->threads_state = state;
    ctx->threads_on = on;
}
