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
    int type;                      // 4 int, 5 double, 20 one-character text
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

const Column kColumns[] = {
    {"Iter", 4},    {"Ac1", 20},     {"Rest", 4},    {"NFun", 4},     {"Act", 4},
    {"Ac2", 20},    {"OptCrit", 5},  {"ConMax", 5},  {"Pred", 5},     {"MeritF", 5},
    {"DifCrit", 5}, {"StdDev", 5},   {"MaxGrad", 5}, {"Lambda", 5},   {"Ridge", 5},
    {"Alpha", 5},   {"Delta", 5},    {"DifMerit", 5}, {"Rho", 5},     {"Slope", 5},
    {"Size", 5},    {"Radius", 5},   {"LFGMax", 5},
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

void *make_string(const char *s) { return host_make_string(s, static_cast<int64_t>(std::strlen(s))); }

// Attaches the IterHist template; the handle goes to p->history_object.
void attach_template(NlpProblem *p, NlpOut &out) {
    OutputAttr a[3] = {mod_attr_object(kOutKeyNone, nullptr), mod_attr_object(kOutKeyNone, p->history_table),
                       mod_attr_text(kOutKeyTemplate, make_string("Lume.NLP.IterHist"))};
    if (out.call(p->output, kOutTemplate, 3, a) >= 0) p->history_object = a[0].value.p;
}

void start_tables(NlpProblem *p, int first, int last, NlpOut &out) {
    OutputAttr c[8] = {mod_attr_counted(kOutKeyKind, "rvx", 3),
                       mod_attr_counted(kOutKeyClass, "factoid", 7),
                       mod_attr_object(kOutKeyCreated, nullptr),
                       mod_attr_int(kOutKeyCreateOption, -1),
                       mod_attr_text(kOutKeyTemplate, make_string("Lume.NLP.IterStart")),
                       mod_attr_text(kOutKeyName, make_string("IterStart")),
                       mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, kNlpMsgTableIterStart)),
                       mod_attr_text(kOutKeyCaption, host_label_text(kNlpMsgs, kNlpMsgTableIterStart))};
    if (out.call(p->output, kOutCreate, 8, c) < 0) return;
    void *factoid = c[2].value.p;
    int k = 0;
    auto item = [&](int label, OutputAttr value, int w, int d) {
        OutputAttr a[5] = {mod_attr_int(kOutKeyPlace, (k++ % 2) + 1), mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, label)),
                           value, mod_attr_int(kOutKeyItemWidth, w), mod_attr_int(kOutKeyFormat, d)};
        a[2].key = kOutKeyValue;
        out.call(factoid, kOutFactoidItem, 5, a);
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
    if (out.call(factoid, kOutEnd, 0, nullptr) < 0) return;
    nlp_fixed_entry(factoid, kOutFixedRelease, 0, nullptr);

    OutputAttr t[7] = {mod_attr_counted(kOutKeyKind, "rvx", 3),
                       mod_attr_counted(kOutKeyClass, "data", 4),
                       mod_attr_object(kOutKeyCreated, nullptr),
                       mod_attr_int(kOutKeyCreateOption, -1),
                       mod_attr_text(kOutKeyName, make_string("IterHist")),
                       mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, kNlpMsgTableIterHistory)),
                       mod_attr_int(kOutKeyNone, 0)};
    t[6].type = 0;
    if (out.call(p->output, kOutCreate, 6, t) < 0) return;
    p->history_table = t[2].value.p;
    OutputAttr opt = mod_attr_int(kOutKeyTableOption, 1);
    nlp_fixed_entry(p->history_table, kOutFixedOptions, 1, &opt);
    for (int k2 = 0; k2 < static_cast<int>(sizeof kColumns / sizeof kColumns[0]); ++k2) {
        if (!column_present(k2, last)) continue;
        OutputAttr a[4] = {mod_attr_int(kOutKeyColumnType, kColumns[k2].type), mod_attr_text(kOutKeyName, make_string(kColumns[k2].name)),
                           mod_attr_storage(kOutKeyStorage, column_storage(p, k2)), mod_attr_int(kOutKeyColumnWidth, 1)};
        if (out.call(p->history_table, kOutColumn, kColumns[k2].type == 20 ? 4 : 3, a) < 0) return;
    }
    if (out.call(p->history_table, kOutColumnsEnd, 0, nullptr) < 0) return;
    attach_template(p, out);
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

    NlpOut out;
    if (p->iteration == 0.0 && event == kNlpEventStart) {
        start_tables(p, first, last, out);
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
    p->hist_flag1 = NlpTextCell{0, 1, flag1};
    p->hist_flag2 = NlpTextCell{0, 1, flag2};

    if (!p->history_table) return;
    if (out.call(p->history_table, kOutAddRow, 0, nullptr) < 0) return;
    if (p->print_level > 4) {
        OutputAttr partial = mod_attr_int(kOutKeyPartial, 1);
        if (out.call(p->history_table, kOutEnd, 1, &partial) < 0) return;
        OutputAttr h = mod_attr_object(kOutKeyNone, p->history_object);
        if (out.call(p->output, kOutPublish, 1, &h) < 0) return;
        print_point(p, first);
        attach_template(p, out);
    }
    // The flag texts die with this call.
    p->hist_flag1.text = nullptr;
    p->hist_flag2.text = nullptr;
    p->hist_flag1.length = p->hist_flag2.length = 0;
}
