// The trace of the nested levels' block iteration (RANDOM OUTRI$=): one observation per
// iteration with every parameter and each subject's first effect, laid out at the first
// row of the run.
#include <cstring>
#include <string>
#include <unordered_set>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr int kNameCut = 15;

// The level that carries the trace: the first in the levels' order with OUTRI$=.
RandomLevel *trace_level(ProcContext *ctx) {
    for (int l = 0; l < ctx->n_random; l++)
        if (ctx->levels[l]->outri_ds) return ctx->levels[l];
    return nullptr;
}

int trace_subjects(const ProcContext *ctx) {
    int m = 0;
    for (int l = 0; l < ctx->n_random; l++) m += ctx->levels[l]->n_subjects;
    return m;
}

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "Est", the SUBJECT variable and the subject's value, cut at 15 characters. An inner
// level's values repeat under different outer subjects (class 1 of every school), so its
// subjects are told apart by the chain of values that names them, outermost first; a
// character that no variable name can hold becomes "_". A name the cut makes equal to an
// earlier one gets the subject's column number.
std::string subject_name(const RandomLevel *lv, const SubjectRecord *S, int column,
                         std::unordered_set<std::string> &taken) {
    std::string name = "Est";
    if (lv->subject_var) name.append(lv->subject_var->name, size_t(lv->subject_var->name_len));
    const char *text = S->nested_name ? S->nested_name : S->value_text;
    int len = S->nested_name ? S->nested_name_len : S->value_text_len;
    while (len > 0 && text[len - 1] == ' ') len--;
    for (int i = 0; i < len; i++) name += name_char(text[i]) ? text[i] : '_';
    if (name.size() > size_t(kNameCut)) name.resize(size_t(kNameCut));
    if (!taken.insert(name).second) {
        name += "_" + std::to_string(column);
        taken.insert(name);
    }
    return name;
}

int add_numeric(OutputRecord *rec, const char *name, int len, const char *label, double *value) {
    VarDescriptor d;
    host_vardesc_init(&d);
    d.type = kVarNumeric;
    d.length = 8;
    d.name = name;
    d.name_len = static_cast<int16_t>(len);
    d.label = label;
    d.label_len = static_cast<int16_t>(std::strlen(label));
    return host_ds_out_var(rec, &d, 0, value, 8, 0, nullptr);
}

// The layout, bound to a run-long row: later BY groups may have other numbers of subjects
// than the one that sets it. False when the data set refuses it.
bool lay_out(ProcContext *ctx, RandomLevel *T) {
    const int n = ctx->n_params, m = trace_subjects(ctx);
    T->outri_values = vt_doubles(size_t(n) + size_t(m));
    OutputRecord *rec = nullptr;
    if (host_ds_out_begin(T->outri_ds, n + m, 1, &rec) != 0 || !rec) return false;
    int bad = 0;
    std::unordered_set<std::string> taken;
    for (int i = 0; i < n; i++) {
        const ParamInfo &p = ctx->params[i];
        taken.insert(std::string(p.name, size_t(p.name_len)));
        bad |= add_numeric(rec, p.name, p.name_len, "Parameter Estimate", &T->outri_values[i]);
    }
    int column = n;
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        for (const SubjectRecord *S = lv->subjects; S; S = S->next, column++) {
            const std::string name = subject_name(lv, S, column + 1, taken);
            bad |= add_numeric(rec, name.data(), int(name.size()), "Empirical Bayes Estimate",
                               &T->outri_values[column]);
        }
    }
    host_ds_out_end(rec);
    if (bad) return false;
    T->outri_output = rec;
    T->outri_width = m;
    return true;
}

}  // namespace

void vt_outri_trace(ProcContext *ctx) {
    RandomLevel *T = trace_level(ctx);
    if (!T || T->outri_width < 0) return;
    if (!T->outri_output && !lay_out(ctx, T)) {
        T->outri_width = -1;
        return;
    }
    const int n = ctx->n_params, m = T->outri_width;
    double *row = T->outri_values;
    std::memcpy(row, ctx->x, size_t(n) * sizeof(double));
    int k = 0;
    for (int l = 0; l < ctx->n_random; l++)
        for (const SubjectRecord *S = ctx->levels[l]->subjects; S && k < m; S = S->next) row[n + k++] = S->eb_mode[0];
    // Subjects of the layout that this BY group does not have are missing.
    for (; k < m; k++) row[n + k] = num_missing;
    if (vt_write_observation(T->outri_output, T->outri_cursor) != 0) {
        mod_raise_severity(&ctx->severity, kStatusError);
        T->outri_width = -1;
    }
}
