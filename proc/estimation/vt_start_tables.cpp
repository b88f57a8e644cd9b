// The starting evaluation of a BY group: the PARMS grid evaluated point by point, the
// number of quadrature points chosen at the first valid point, the Dimensions table
// and the Parameters table; the best grid point becomes the start.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/parse/vt_parse.h"

// The marginal likelihood's objective and rule build (their room links them).
int vt_objective(ProcContext *ctx);
int vt_gauss_hermite_rule(ProcContext *ctx);

namespace {

constexpr double kFailed = 1.1579208923731618e77;   // what a failed evaluation returns

struct Kept {
    int32_t index;
    int32_t pad;
    double value;
};
static_assert(sizeof(Kept) == 16);

double evaluate(ProcContext *ctx) {
    if (vt_objective(ctx) != 0) return kFailed;
    return ctx->objective_value;
}

// Builds the rule for QPOINTS and evaluates; the value, or kFailed.
double rule_and_evaluate(ProcContext *ctx, int q) {
    ctx->qpoints = q;
    if (vt_gauss_hermite_rule(ctx) != 0) return kFailed;
    return evaluate(ctx);
}

// The quadrature-point choice at the first valid point; 1 when the BY group stops.
int choose_points(ProcContext *ctx) {
    const bool searched =
        (ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp || ctx->method == kVtMethodDiscrete) &&
        ctx->n_random > 0;
    if (!searched) {
        evaluate(ctx);
        return 0;
    }
    if (ctx->qpoints != -1) {
        rule_and_evaluate(ctx, ctx->qpoints);
        return 0;
    }
    int Q = ctx->method == kVtMethodGauss ? 1 : 10;
    double v = rule_and_evaluate(ctx, Q);
    double c = 1;
    int prev;
    for (;;) {
        prev = Q;
        const double r = std::fabs(v) < ctx->qtol ? ctx->qtol : v;
        int next = Q < 10 ? Q + 2 : static_cast<int>(Q + ctx->qfac);
        if (next > ctx->qmax) {
            host_message(kVtMsgs, kVtMsgQpointsNotFound, ctx->qtol, prev, c);
            ctx->severity = ctx->severity > 1012 ? ctx->severity : 1012;
            return 1;
        }
        Q = next;
        double w = rule_and_evaluate(ctx, Q);
        if (w < kFailed) {
            c = std::fabs(w - r) / std::fabs(r);
            if (c < ctx->qtol) break;
        }
        v = w;
    }
    // The smaller of the two counts that agreed is kept. Its value is evaluated afresh
    // at that count, so that the reported objective and the likelihood's state are
    // those of the chosen rule (the reference value may be QTOL itself).
    rule_and_evaluate(ctx, prev);
    return 0;
}

void dimensions_table(ProcContext *ctx) {
    int w = 40;
    for (int i = 0; i < ctx->n_random; ++i) {
        const RandomLevel *L = ctx->levels[i];
        int len = L->subject_var ? L->subject_var->name_len + 11 : 0;
        if (len > w) w = len;
    }
    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = "Dimensions", .label = kHostLabelDimensions})) return;
    char descr[300];
    double value = 0;
    mod_table_column(t, {kOutTypeFixedText, "Descr", descr, w, host_label_text(kHostLabels, kHostLabelDescription)});
    mod_table_column(t, {kOutTypeDouble, "Value", &value, 0, host_label_text(kHostLabels, kHostLabelValue)});
    mod_table_columns_end(t);
    mod_table_template(t, "Quen.VTR.Dimensions");
    auto row = [&](int label, double v) {
        vt_message_into(descr, w, kVtMsgs, label);
        value = v;
        mod_table_row(t);
    };
    row(kVtMsgDimObsUsed, ctx->n_obs_used);
    row(kVtMsgDimObsNotUsed, ctx->n_obs_read - ctx->n_obs_used);
    row(kVtMsgDimObsTotal, ctx->n_obs_read);
    for (int i = ctx->n_random - 1; i >= 0; --i) {
        const RandomLevel *L = ctx->levels[i];
        if (ctx->n_random == 1) {
            row(kVtMsgDimSubjects, L->n_subjects_rep);
        } else {
            // "Subjects" with the level's subject variable in parentheses.
            vt_message_into(descr, w, kVtMsgs, kVtMsgDimSubjects);
            int end = w;
            while (end > 0 && descr[end - 1] == ' ') --end;
            const char *nm = L->subject_var ? L->subject_var->name : "";
            int len = L->subject_var ? L->subject_var->name_len : 0;
            if (end + len + 3 <= w) {
                descr[end] = ' ';
                descr[end + 1] = '(';
                std::memcpy(descr + end + 2, nm, static_cast<size_t>(len));
                descr[end + 2 + len] = ')';
            }
            value = L->n_subjects_rep;
            mod_table_row(t);
        }
        row(kVtMsgDimMaxObs, L->max_subject_used);
    }
    row(kVtMsgDimParameters, ctx->n_params);
    if ((ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp) && ctx->n_random > 0) row(kVtMsgDimQpoints, ctx->qpoints);
    mod_table_finish(t);
}

}  // namespace

int vt_start_tables(ProcContext *ctx) {
    const int n = ctx->n_params;
    const int grid = ctx->grid_size > 0 ? ctx->grid_size : 1;
    int best = ctx->n_best > 0 ? ctx->n_best : 1;
    if (best > grid) best = grid;
    HostMemory *mem = mod_root->memory;
    auto *kept = static_cast<Kept *>(mod_alloc(mem, sizeof(Kept) * static_cast<size_t>(best), kMemRecord));
    auto *point = static_cast<double *>(mod_alloc(mem, sizeof(double) * static_cast<size_t>(n + 1), kMemRecord));
    if (!kept || !point) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        ctx->severity = ctx->severity > 1016 ? ctx->severity : 1016;
        return 1;
    }
    if (ctx->compile_area) host_program_begin_pass(1, 0, 0, ctx->compile_area);
    for (int k = 0; k < best; ++k) kept[k] = Kept{-1, 0, kFailed};
    ctx->deriv_order = 0;
    if (ctx->note_level > 0) host_message(kVtMsgs, kVtMsgNoteStartGrid, grid, grid == 1 ? "" : "s");

    // Parameters: created at the first valid grid point; until then it has no table, and
    // its requests are skipped.
    ModTableWriter params = vt_table_writer(ctx);
    bool first = true;
    for (int a = 0; a < grid; ++a) {
        // Mixed radix over the parameters' value counts, first parameter fastest.
        int r = a;
        bool valid = true;
        for (int k = 0; k < n; ++k) {
            const ParamInfo &pi = ctx->params[k];
            int count = pi.n_start > 0 ? pi.n_start : 1;
            int idx = r % count;
            r /= count;
            double v = pi.start_values ? pi.start_values[idx] : 1.0;
            if (!std::isfinite(v) || (pi.has_upper && v > pi.upper) || (pi.has_lower && v < pi.lower)) valid = false;
            point[k] = v;
        }
        if (!valid) {
            host_message(kVtMsgs, kVtMsgGridPointSkipped, a + 1);
            ctx->severity = ctx->severity > 4 ? ctx->severity : 4;
            continue;
        }
        for (int k = 0; k < n; ++k) ctx->x[k] = point[k];
        double value;
        if (first) {
            first = false;
            if (choose_points(ctx) != 0) return 1;
            value = ctx->objective_value;
            dimensions_table(ctx);
            mod_table_create(params, {.name = "Parameters", .label = kHostLabelParameters, .create_option = true,
                                      .table_flag = true, .table_count = 1});
            const NlpName *nm = ctx->optrec ? ctx->optrec->param_names : nullptr;
            for (int k = 0; k < n; ++k) {
                const char *text = nm ? nm[k].text : ctx->params[k].name;
                int len = nm ? nm[k].len : ctx->params[k].name_len;
                mod_table_column(params, {.type = kOutTypeDouble, .name = text, .storage = &ctx->x[k],
                                          .label = host_make_string(text, len), .header = "Parm", .name_len = len});
            }
            mod_table_column(params, {kOutTypeDouble, "NegLogLike", &ctx->objective_value, 0,
                                      host_label_text(kHostLabels, kHostLabelNegLogLike)});
            mod_table_columns_end(params);
            mod_table_template(params, "Quen.VTR.Parameters");
        } else {
            value = evaluate(ctx);
        }
        ctx->objective_value = value;
        if (!ctx->best_given) mod_table_row(params);
        for (int k = 0; k < best; ++k)
            if (value < kept[k].value) {
                std::memmove(kept + k + 1, kept + k, sizeof(Kept) * static_cast<size_t>(best - k - 1));
                kept[k] = Kept{a, 0, value};
                break;
            }
    }
    if (kept[0].index < 0) {
        host_message(kVtMsgs, kVtMsgGridAllFailed, best);
        mod_table_finish(params);
        ctx->severity = ctx->severity > 1012 ? ctx->severity : 1012;
        return 1;
    }
    if (ctx->best_given) {
        for (int j = 0; j < best && kept[j].index >= 0; ++j) {
            int r = kept[j].index;
            for (int k = 0; k < n; ++k) {
                const ParamInfo &pi = ctx->params[k];
                int count = pi.n_start > 0 ? pi.n_start : 1;
                ctx->x[k] = pi.start_values ? pi.start_values[r % count] : 1.0;
                r /= count;
            }
            ctx->objective_value = kept[j].value;
            mod_table_row(params);
        }
    }
    int r = kept[0].index;
    for (int k = 0; k < n; ++k) {
        const ParamInfo &pi = ctx->params[k];
        int count = pi.n_start > 0 ? pi.n_start : 1;
        ctx->x[k] = pi.start_values ? pi.start_values[r % count] : 1.0;
        r /= count;
    }
    ctx->objective_value = kept[0].value;
    if (VtEstimation *e = vt_estimation(ctx)) e->first_grid_value = kept[0].value;
    mod_table_finish(params);
    return 0;
}
