// The iteration history of a run at a nonzero print level: the IterStart factoid and
// the IterHist table created at the start event, one row per iteration and failure
// event, and at print levels above 4 the parameters (and gradient) after each row.
#include <cstring>

#include "module/module.h"
#include "nlp/diagnostics/nlp_diagnostics.h"
#include "nlp/run/run_internal.h"

namespace {

struct Column {
    const char *name;
    int type;                      // kOutTypeInt4, kOutTypeDouble or kOutTypeCounted (a flag)
};

// Which of the IterHist columns a technique's last code shows.
bool column_present(int k, int last) {
    switch (k) {
    case 0: case 1: case 2: case 3: case 6: return true;       // Iter Ac1 Rest NFun OptCrit
    case 4: case 5: case 10: return last < 38;                  // Act Ac2 DifCrit
    case 7: return last == 38 || last == 39;                    // ConMax
    case 8: return last == 38;                                  // Pred
    case 9: return last == 39;                                  // MeritF
    case 11: return last == 28;                                 // StdDev
    case 12: return last < 38 && last != 28;                    // MaxGrad
    case 13: return last == 13 || last == 15 || last == 31;     // Lambda
    case 14: return last == 18;                                 // Ridge
    case 15: return last == 23 || last == 38;                   // Alpha
    case 16: return last == 28;                                 // Delta
    case 17: return last == 39;                                 // DifMerit
    case 18: return last == 13 || last == 18 || last == 39;     // Rho
    case 19: return last == 15 || last == 23;                   // Slope
    case 20: return last == 28;                                 // Size
    case 21: return last == 31;                                 // Radius
    case 22: return last == 38;                                 // LFGMax
    }
    return false;
}

constexpr int kI = kOutTypeInt4, kD = kOutTypeDouble, kT = kOutTypeCounted;
const Column kColumns[] = {
    {"Iter", kI},    {"Ac1", kT},     {"Rest", kI},    {"NFun", kI},     {"Act", kI},
    {"Ac2", kT},     {"OptCrit", kD}, {"ConMax", kD},  {"Pred", kD},     {"MeritF", kD},
    {"DifCrit", kD}, {"StdDev", kD},  {"MaxGrad", kD}, {"Lambda", kD},   {"Ridge", kD},
    {"Alpha", kD},   {"Delta", kD},   {"DifMerit", kD}, {"Rho", kD},     {"Slope", kD},
    {"Size", kD},    {"Radius", kD},  {"LFGMax", kD},
};

const void *column_storage(const NlpProblem *p, int k) {
    switch (k) {
    case 0: return &p->hist_iter;
    case 1: return &p->hist_flag1;
    case 2: return &p->restarts;
    case 3: return &p->func_calls;
    case 4: return &p->hist_active;
    case 5: return &p->hist_flag2;
    case 6: return &p->hist_f;
    case 7: return &p->max_violation;
    case 8: case 9: case 11: case 19: return &p->hist_pred;
    case 10: case 17: return &p->hist_df;
    case 12: return &p->max_proj_grad;
    case 13: return &p->lambda;
    case 14: return &p->ridge;
    case 15: case 16: return &p->step;
    case 18: return &p->radius;
    case 20: case 22: return &p->hist_gmax;
    case 21: return &p->trust_radius;
    }
    return nullptr;
}

// Attaches the IterHist template to the writer's table; the handle goes to p->history_object.
void attach_template(NlpProblem *p, ModTableWriter &w) {
    if (mod_table_template(w, "Lume.NLP.IterHist")) p->history_object = w.handle;
}

void start_tables(NlpProblem *p, int first, int last, ModTableWriter &w) {
    if (!mod_table_create(w, {.name = "IterStart", .label = kNlpMsgTableIterStart, .cls = "factoid",
                              .create_option = true, .template_path = "Lume.NLP.IterStart", .caption = true}))
        return;
    int k = 0;
    auto item = [&](int label, OutputAttr value, int width, int d) {
        mod_factoid_item(w, {(k++ % 2) + 1, label, value, width, d});
    };
    if (first == 11 || first == 16 || first == 21 || first == 26) {
        item(p->last_released > 0 ? kNlpMsgItemActiveReleased : kNlpMsgItemActive, mod_attr_int(kOutKeyValue, p->hist_active), 8, 0);
        item(kNlpMsgItemObjective, mod_attr_double(kOutKeyValue, p->hist_f), 12, 78);
    }
    if (first == 11 || first == 16 || first == 21) item(kNlpMsgItemMaxGrad, mod_attr_double(kOutKeyValue, p->hist_gmax), 12, 76);
    if (first == 11) item(kNlpMsgItemRadius, mod_attr_double(kOutKeyValue, p->trust_radius), 12, 74);
    if (first == 29 || first == 37) {
        item(kNlpMsgItemObjective, mod_attr_double(kOutKeyValue, p->hist_f), 12, 78);
        item(kNlpMsgItemMaxViolation, mod_attr_double(kOutKeyValue, p->max_violation), 12, 78);
    }
    if (first == 37) item(kNlpMsgItemMaxLagGrad, mod_attr_double(kOutKeyValue, p->hist_gmax), 12, 76);
    if (!mod_table_end(w)) return;
    mod_table_fixed(w, kOutFixedRelease, 0, nullptr);

    if (!mod_table_create(w, {.name = "IterHist", .label = kNlpMsgTableIterHistory, .create_option = true})) return;
    p->history_table = w.table;
    OutputAttr opt = mod_attr_int(kOutKeyTableOption, 1);
    mod_table_fixed(w, kOutFixedOptions, 1, &opt);
    for (int c = 0; c < static_cast<int>(sizeof kColumns / sizeof kColumns[0]); ++c) {
        if (!column_present(c, last)) continue;
        // Only the flags have a width; the other columns take the output's own.
        const int type = kColumns[c].type;
        const int width = type == kOutTypeCounted ? 1 : 0;
        if (!mod_table_column(w, {type, kColumns[c].name, column_storage(p, c), width})) return;
    }
    if (!mod_table_columns_end(w)) return;
    attach_template(p, w);
}

// Parameters, and the gradient beside them, after a row. The pair is copied into a
// scratch block of 2n doubles: the point vector belongs to the caller and has room
// for n values only.
void print_point(NlpProblem *p, int first) {
    const int n = p->n;
    bool with_gradient = p->print_level > 5 && first != 26 && first != 29 && p->gradient;
    double *pair = nullptr;
    HostMemory *mem = with_gradient && mod_root ? mod_root->memory : nullptr;
    if (mem) pair = static_cast<double *>(mod_alloc(mem, sizeof(double) * 2 * static_cast<size_t>(n), kMemRecord));
    if (pair) {
        std::memcpy(pair, p->x, sizeof(double) * n);
        std::memcpy(pair + n, p->gradient, sizeof(double) * n);
        nlp_print_matrix(p->output, "Grad", -2, n, pair, p->param_names, 0, kNlpMsgTableEstimatesGrad);
        mod_free(mem, pair, static_cast<int64_t>(sizeof(double)) * 2 * n);
    } else {
        nlp_print_matrix(p->output, "Grad", -3, n, p->x, p->param_names, 0, kNlpMsgTableEstimatesGrad);
    }
}

}  // namespace

void nlp_iteration_history_table(NlpProblem *p, int event, int first, int last) {
    // 1. row buffer
    p->hist_iter = static_cast<int>(p->iteration);
    p->hist_active = p->n_active_bounds + p->n_active;
    p->hist_f = p->maximize ? -p->f : p->f;
    if (event == kNlpEventStart)
        p->hist_df = kNumBig;
    else
        p->hist_df = last == 39 ? p->prev_f - p->dir_measure : p->prev_f - p->f;
    p->hist_gmax = first == 37 ? p->max_lag_grad : p->max_proj_grad;
    p->hist_pred = p->dir_measure;

    ModTableWriter w = nlp_history_writer(p);
    if (p->iteration == 0.0 && event == kNlpEventStart) {
        start_tables(p, first, last, w);
        return;
    }
    if (!(p->print_level > 1) || !(event < 0 || (event % 2) != 0)) return;

    // The flags; their texts live until the row is added below.
    char flag1[2] = {' ', 0}, flag2[2] = {' ', 0};
    if (first == 37) {
        if (p->iter_flag == 1) flag1[0] = '*';
        else if (p->iter_flag == 2) host_message_text(flag1, 1, kNlpMsgs, kNlpMsgHistFlagBang);
        else if (p->iter_flag == 3) flag1[0] = '\'';
    } else if (first != 26 && first != 29) {
        bool congra = p->technique == kNlpCongra && (first == 16 || first == 21);
        if (p->iter_flag > 0 && !congra) flag1[0] = '*';
    }
    if (first != 29 && first != 37) {
        if (p->last_released == 2147483647) host_message_text(flag2, 1, kNlpMsgs, kNlpMsgHistFlagBang);
        else if (p->last_released > 0) flag2[0] = '\'';
        else if (p->last_released < 0) host_message_text(flag2, 1, kNlpMsgs, kNlpMsgHistFlagDash);
    }
    if (((first == 16 || first == 21) && last != 18) || (first == 11 && last == 15)) p->hist_pred = -p->hist_pred;
    p->hist_flag1 = OutputTextCell{0, 1, flag1};
    p->hist_flag2 = OutputTextCell{0, 1, flag2};

    if (!p->history_table) return;
    if (!mod_table_row(w)) return;
    if (p->print_level > 4) {
        // The rows so far are published now; the table takes more rows under a new template.
        if (!mod_table_end(w, true) || !mod_table_publish(w)) return;
        print_point(p, first);
        attach_template(p, w);
    }
    // The flag texts die with this call.
    p->hist_flag1.text = nullptr;
    p->hist_flag2.text = nullptr;
    p->hist_flag1.length = p->hist_flag2.length = 0;
}
