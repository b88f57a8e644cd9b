// The procedure statement's options into the procedure context: defaults, derived
// defaults, range checks and their messages. The grammar has range-checked the values.
#include "module/status_codes.h"
#include "numeric/random.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

constexpr double kTiny12 = 1.110223024625157e-12;
constexpr double kQtolFloor = 1.110223024625157e-15;

// Procedure-statement flags and slots.
enum ProcFlag {
    kFlagEmpirical = 8, kFlagSubgradient = 9, kFlagDebug = 49, kFlagXref = 54, kFlagNoad = 56, kFlagSearch = 57,
    kFlagNoadscale = 59, kFlagEcov = 60, kFlagEcorr = 61, kFlagItdetails = 62, kFlagCov = 63, kFlagCorr = 64,
    kFlagHess = 65, kFlagStart = 66, kFlagEbopt = 67, kFlagEbzstart = 69, kFlagEbgn = 70, kFlagEder = 71,
    kFlagLognote = 73, kFlagZnlp = 74, kFlagReobsinfo = 94, kFlagEbmgradterm = 95, kFlagEbiter = 97,
    kFlagNosortsub = 99, kFlagEbsteps = 102, kFlagEbsubsteps = 103, kFlagEbssfrac = 104, kFlagEbtol = 105,
    kFlagEbsstol = 106, kFlagRetfail = 107, kFlagCmpderseq = 108,
};
enum ProcSlot {
    kSlotBy = 0, kSlotData = 1, kSlotSingchol = 3, kSlotSingsweep = 4, kSlotQpoints = 6, kSlotQscalefac = 7,
    kSlotEbsteps = 8, kSlotEbsubsteps = 9, kSlotEbssfrac = 10, kSlotQtol = 81, kSlotEbtol = 82,
    kSlotBtol = 83, kSlotEbsstol = 84, kSlotSeed = 86, kSlotQfac = 87, kSlotQmax = 88, kSlotOutq = 89,
    kSlotAlpha = 90, kSlotDf = 91, kSlotLognote = 92, kSlotEbmtol = 96, kSlotOutr = 98, kSlotNthreads = 101,
};

}  // namespace

void vt_proc_options(ProcContext *ctx, const ParsedStatement *proc) {
    auto flag = [proc](int f) -> uint8_t { return vt_stmt_flag(proc, f) ? 1 : 0; };
    auto num = [proc](int s, double dflt) { return vt_slot_number(proc, s, dflt); };

    if (flag(kFlagLognote)) {
        ctx->lognote = 1;
        ctx->note_level = static_cast<int32_t>(num(kSlotLognote, 1));
        host_message(503, kVtMsgLognote);
    }
    ctx->input_ds = vt_slot_data_set(proc, kSlotData);
    if (!ctx->input_ds) vt_setup_fail(ctx, kStatusNoData, kVtMsgNoData);
    host_ds_attribute(ctx->input_ds, 9, &ctx->position_note_size);
    ctx->grad_out = flag(kFlagSubgradient);
    ctx->debug = flag(kFlagDebug);

    ctx->singchol = num(kSlotSingchol, kTiny12);
    ctx->singsweep = num(kSlotSingsweep, kTiny12);
    ctx->qpoints = static_cast<int32_t>(num(kSlotQpoints, -1));
    ctx->qpoints_given = ctx->qpoints != -1;
    ctx->qscalefac = num(kSlotQscalefac, 1.0);
    ctx->ebsteps = static_cast<int32_t>(num(kSlotEbsteps, 50));
    ctx->ebsteps_given = flag(kFlagEbsteps);
    ctx->ebsubsteps = static_cast<int32_t>(num(kSlotEbsubsteps, 20));
    ctx->ebsubsteps_given = flag(kFlagEbsubsteps);
    ctx->ebssfrac = num(kSlotEbssfrac, 0.8);
    ctx->ebssfrac_given = flag(kFlagEbssfrac);
    ctx->qtol = num(kSlotQtol, 1e-4);
    if (ctx->qtol < kQtolFloor) vt_setup_fail(ctx, kStatusError, kVtMsgQtol, kQtolFloor);
    ctx->ebtol = num(kSlotEbtol, kTiny12);
    ctx->ebtol_given = flag(kFlagEbtol);
    ctx->btol = num(kSlotBtol, 0.01);
    ctx->ebsstol = num(kSlotEbsstol, 1e-8);
    ctx->ebsstol_given = flag(kFlagEbsstol);

    double seed = num(kSlotSeed, 0);
    if (seed >= 2147483647.0) vt_setup_fail(ctx, kStatusStatements, kVtMsgSeedLarge, 2147483647);
    if (seed < 0) {
        ctx->seed = -1;
        host_message(503, kVtMsgSeedNegative);
    } else {
        ctx->seed = static_cast<int32_t>(seed);
    }
    num_random_seed(&ctx->seed, 1);

    ctx->qfac = num(kSlotQfac, ctx->method != 0 ? 50 : 10);
    ctx->qmax = num(kSlotQmax, -1);
    if (HostDataSet *outq = vt_slot_data_set(proc, kSlotOutq)) {
        ctx->outq_ds = outq;
        ctx->outq_cursor = vt_cursor_block(outq);
    }
    ctx->alpha = num(kSlotAlpha, 0.05);
    ctx->df = num(kSlotDf, -1.0);
    ctx->df_given = ctx->df != -1.0;

    ctx->adaptive = !flag(kFlagNoad);
    ctx->search = flag(kFlagSearch);
    ctx->adaptive_scale = !flag(kFlagNoad) && !flag(kFlagNoadscale);
    ctx->ecov = flag(kFlagEcov);
    ctx->ecorr = flag(kFlagEcorr);
    ctx->itdetails = flag(kFlagItdetails);
    ctx->cov = flag(kFlagCov);
    ctx->corr = flag(kFlagCorr);
    ctx->hess = flag(kFlagHess);
    ctx->start = flag(kFlagStart);
    ctx->ebopt = flag(kFlagEbopt);
    ctx->ebzstart = flag(kFlagEbzstart);
    ctx->ebgn = flag(kFlagEbgn);
    ctx->eder = flag(kFlagEder);
    ctx->use_external_optimizer = !flag(kFlagZnlp);
    ctx->retfail = flag(kFlagRetfail);
    ctx->cmpderseq = flag(kFlagCmpderseq);
    ctx->reobsinfo = flag(kFlagReobsinfo);
    ctx->ebmgradterm = flag(kFlagEbmgradterm);

    ctx->ebmtol = num(kSlotEbmtol, 1e-5);
    ctx->nested_alt_search = flag(kFlagEbiter);
    if (HostDataSet *outr = vt_slot_data_set(proc, kSlotOutr)) {
        ctx->outr = outr;
        ctx->outr_cursor = vt_cursor_block(outr);
        ctx->outr_record = vt_setup_alloc(8);
    }
    ctx->nosortsub = flag(kFlagNosortsub);
    ctx->thread_count = static_cast<int32_t>(num(kSlotNthreads, 0));
    ctx->threads_on = ctx->thread_count != 0;
    if (ctx->threads_on) {
        bool off = false;
        if (ctx->nosortsub) {
            host_message(503, kVtMsgThreadsNosortsub);
            off = true;
        }
        if (ctx->method != 0) {
            host_message(503, kVtMsgThreadsMethod);
            off = true;
        }
        if (off) ctx->threads_on = 0;
    }

    // QMAX's default follows the method and NOAD as given, before RANDOM can clear adaptive.
    if (ctx->qmax == -1) ctx->qmax = ctx->method == 0 ? (ctx->adaptive ? 31 : 61) : (ctx->adaptive ? 160 : 310);

    const OptionSlot *by = vt_slot(proc, kSlotBy);
    if (by && by->kind == kSlotVarNumbers && by->count > 0) {
        ctx->n_by = by->count;
        ctx->by_vars = const_cast<int32_t *>(static_cast<const int32_t *>(by->items));
        host_var_list_op(ctx->input_ds, 70, ctx->by_vars, ctx->n_by);
    }
    // The ID items name program variables, which are known only once the program has seen
    // the input data set and the parameters: vt_id_statement resolves them.
}
