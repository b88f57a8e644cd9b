// Rows of the prediction data sets: the shared t-test columns, the write of one
// observation, and the PREDICT statements' layout and per-observation evaluation.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"
#include "proc/predict/vt_predict.h"

namespace {

// PREDICT statement options: ALPHA= and DF= slots, the DER flag.

int add_numeric(OutputRecord *rec, VarDescriptor *desc, const char *name, const char *label, double *value) {
    host_vardesc_init(desc);
    desc->type = 1;
    desc->length = 8;
    desc->name = name;
    desc->name_len = static_cast<int16_t>(std::strlen(name));
    desc->label = label;
    desc->label_len = label ? static_cast<int16_t>(std::strlen(label)) : 0;
    return host_ds_out_var(rec, desc, 0, value, 8, 0, nullptr);
}

// The standard error sqrt(d' sigma d) of a prediction of value pred with the m derivatives d;
// missing when the variance is below the prediction's floor (vt_variance_floor), is zero,
// or cannot be formed. Derivatives beyond about 1e154 square past the range of a double (or
// cancel as infinities) while the standard error itself may lie well inside it: the form is
// then taken again of d scaled by a power of two, which is exact, in `work` (m doubles), and
// the root scaled back.
double prediction_std_error(const double *d, const double *sigma, int m, double singvar, double pred, double *work) {
    const double floor = vt_variance_floor(singvar, pred);
    const double v = num_packed_quadform(d, sigma, m, 1);
    if (std::isfinite(v) || m < 1) return vt_std_error_above(v, floor);
    double big = 0.0;
    for (int j = 0; j < m; j++) big = std::fmax(big, std::fabs(d[j]));
    int e = 0;
    std::frexp(big, &e);
    for (int j = 0; j < m; j++) work[j] = std::ldexp(d[j], -e);
    const double vs = num_packed_quadform(work, sigma, m, 1);
    if (!std::isfinite(vs)) return vt_std_error_above(v, floor);
    const double vb = std::ldexp(vs, 2 * e);
    return vb >= floor && vb > 0.0 ? std::ldexp(std::sqrt(vs), e) : num_missing;
}

int trimmed(const char *s, int len) {
    while (len > 0 && s[len - 1] == ' ') len--;
    return len;
}

// One derivative variable: "Der_<name>", or for a name of 29 or more characters the
// first 26 (25 once the counter has two digits) followed by "_<counter>".
int add_derivative(OutputRecord *rec, const char *name, int len, int32_t *counter, double *value) {
    char nbuf[50], lbuf[50];
    std::memset(nbuf, ' ', sizeof nbuf);
    std::memset(lbuf, ' ', sizeof lbuf);
    int nl;
    if (len < 29) {
        nl = host_format(nbuf, sizeof nbuf, "Der_%.*s", len, name);
    } else {
        ++*counter;
        int cut = *counter >= 10 ? 25 : 26;
        nl = host_format(nbuf, sizeof nbuf, "Der_%.*s_%d", cut, name, *counter);
    }
    int ll = host_format(lbuf, sizeof lbuf, "Der %.*s", len, name);
    VarDescriptor d;
    host_vardesc_init(&d);
    d.type = 1;
    d.length = 8;
    d.name = nbuf;
    d.name_len = static_cast<int16_t>(nl > 0 ? nl : 0);
    d.label = lbuf;
    d.label_len = static_cast<int16_t>(ll > 0 ? ll : 0);
    return host_ds_out_var(rec, &d, 0, value, 8, 0, nullptr);
}

// The ID variables, after the input's variables: each bound to the program's own cell, so
// a row carries the values of the observation's last run.
int add_id_columns(ProcContext *ctx, OutputRecord *rec, VarDescriptor *desc) {
    for (int i = 0; i < ctx->n_id; i++) {
        ProgramSymbol *sym = ctx->id_vars->entries[i];
        const bool chr = sym->type == 'c';
        host_vardesc_init(desc);
        desc->type = chr ? kVarCharacter : kVarNumeric;
        desc->length = chr ? sym->length : (sym->length > 0 ? sym->length : 8);
        desc->name = sym->name;
        desc->name_len = static_cast<int16_t>(sym->name_len);
        int s = host_ds_out_var(rec, desc, 0, sym->value, chr ? sym->value_length : 8, 0, nullptr);
        if (s != 0) return s;
    }
    return 0;
}

// Lays out the k-th PREDICT data set; false when the host refused the layout.
bool layout_predict(ProcContext *ctx, VtPredictState *st, int k) {
    auto *cursor = reinterpret_cast<HostDataSet **>(static_cast<char *>(ctx->predict_info) + 80 * k);
    const ParsedStatement *node = st->predict_nodes[k];
    const bool der = node && vt_stmt_flag(node, kVtPredictFlagDer);
    int n = ctx->n_params, g = 0;
    for (int l = 0; l < ctx->n_random; l++) g += ctx->levels[l]->n_effects;
    int count = ctx->n_input_vars + ctx->n_id + 8 + (der ? n + g : 0);
    OutputRecord *rec = nullptr;
    int s = host_ds_out_begin(cursor[0], count, 1, &rec);
    if (s == 0) s = host_ds_out_copy_vars(rec, ctx->input_ds, nullptr, 0, 0);
    VarDescriptor desc;
    if (s == 0) s = add_id_columns(ctx, rec, &desc);
    if (s == 0) s = add_numeric(rec, &desc, "Pred", "Predicted Value", &st->tt.estimate);
    if (s == 0) s = vt_prediction_columns(rec, &desc, &st->tt);
    if (s == 0 && der) {
        for (int i = 0; i < n && s == 0; i++) {
            const ParamInfo &p = ctx->params[i];
            s = add_derivative(rec, p.name, trimmed(p.name, p.name_len), &st->der_param_count, &st->der[i]);
        }
        // Effects: the outermost level's first.
        int col = n;
        for (int l = ctx->n_random - 1; l >= 0 && s == 0; l--) {
            RandomLevel *lv = ctx->levels[l];
            for (int e = 0; e < lv->n_effects && s == 0; e++) {
                const ProgramSymbol *sym = lv->effect_names.entries[e];
                s = add_derivative(rec, sym->name, sym->name_len, &st->der_effect_count, &st->der[col++]);
            }
        }
    }
    if (s == 0) s = host_ds_out_end(rec);
    if (s != 0) {
        st->predict_broken[k] = 1;
        mod_raise_severity(&ctx->severity, kStatusError);
        return false;
    }
    st->predict_records[k] = rec;
    return true;
}

}  // namespace

void vt_predict_stop_begin(ProcContext *ctx) {
    ctx->pass_stoppable = 1;
    vt_pass_stop_begin(ctx);
}

bool vt_predict_stopped(ProcContext *ctx, int o, bool now) {
    if (!(now ? vt_pass_stopped_now(ctx) : vt_pass_stopped(ctx, 1))) return false;
    host_message(kVtMsgs, vt_by_message(ctx, kVtMsgInterruptedPredictions), ctx->by_label, o + 1);
    return true;
}

int vt_prediction_columns(OutputRecord *rec, VarDescriptor *desc, TTestRecord *t) {
    struct Column {
        const char *name, *label;
        double *value;
    } cols[] = {
        {"StdErrPred", "Standard Error of Prediction", &t->std_error},
        {"DF", "Degrees of Freedom", &t->df},
        {"tValue", "t Value", &t->t_value},
        {"Probt", "Pr > |t|", &t->p_value},
        {"Alpha", "Alpha", &t->alpha},
        {"Lower", "Lower Confidence Limit", &t->lower},
        {"Upper", "Upper Confidence Limit", &t->upper},
    };
    for (const Column &c : cols) {
        int s = add_numeric(rec, desc, c.name, c.label, c.value);
        if (s != 0) return s;
    }
    return 0;
}

VtPredictState *vt_predict_state(ProcContext *ctx) {
    if (ctx->predict_state) return static_cast<VtPredictState *>(ctx->predict_state);
    int n = ctx->n_params, g = 0, width = 1;
    for (int l = 0; l < ctx->n_random; l++) {
        g += ctx->levels[l]->n_effects;
        if (ctx->levels[l]->effect_name_width > width) width = ctx->levels[l]->effect_name_width;
    }
    int L = ctx->n_random, P = ctx->n_predict, m = n + g;
    size_t disc = 0;
    if (L == 1 && ctx->levels[0]->dist_kind != kVtDistNormal) {
        const RandomLevel *lv = ctx->levels[0];
        disc = size_t(lv->n_packed) + size_t(lv->n_qp) + 1;
    }
    size_t bytes = sizeof(VtPredictState) + 8 * size_t(L + P + P) + size_t(L + P) + 8 * size_t(3 * m + 3) +
                   8 * disc + size_t(width) + 16;
    auto *base = static_cast<char *>(mod_alloc(mod_root->memory, bytes, kMemRecord));
    if (!base) return nullptr;
    std::memset(base, 0, bytes);
    auto *st = reinterpret_cast<VtPredictState *>(base);
    char *p = base + sizeof(VtPredictState);
    st->level_records = reinterpret_cast<OutputRecord **>(p);
    p += 8 * size_t(L);
    st->predict_records = reinterpret_cast<OutputRecord **>(p);
    p += 8 * size_t(P);
    st->predict_nodes = reinterpret_cast<const ParsedStatement **>(p);
    p += 8 * size_t(P);
    st->der = reinterpret_cast<double *>(p);
    p += 8 * size_t(m + 1);
    st->work = reinterpret_cast<double *>(p);
    p += 8 * size_t(m + 1);
    st->effects = reinterpret_cast<double *>(p);
    p += 8 * size_t(m + 1);
    st->disc = disc ? reinterpret_cast<double *>(p) : nullptr;
    p += 8 * disc;
    st->level_broken = reinterpret_cast<uint8_t *>(p);
    p += L;
    st->predict_broken = reinterpret_cast<uint8_t *>(p);
    p += P;
    st->effect_text = p;
    st->effect_width = width;
    int k = 0;
    const ParseResult *parsed = vt_parse_result();
    for (const ParsedStatement *s = parsed ? parsed->first : nullptr; s && k < P; s = s->next)
        if (std::memcmp(s->name, "PRED", 4) == 0) st->predict_nodes[k++] = s;
    ctx->predict_state = st;
    return st;
}

void vt_predict_observation(ProcContext *ctx, VtPredictState *st, int o, const double *sigma, bool failed) {
    (void)o;
    const int n = ctx->n_params;
    int m = n;
    for (int l = 0; l < ctx->n_random; l++) m += ctx->levels[l]->n_effects;
    TTestRecord &tt = st->tt;
    for (int k = 0; k < ctx->n_predict; k++) {
        if (st->predict_broken[k]) continue;
        if (!st->predict_records[k] && !layout_predict(ctx, st, k)) continue;
        // A failed run leaves the previous observation's values behind: nothing of them
        // may reach this observation's row.
        double pred = failed ? num_missing : *ctx->predict_values[k];
        tt.estimate = pred;
        bool se_ok = sigma != nullptr && std::isfinite(pred);
        if (!std::isfinite(pred)) {
            for (int j = 0; j < m; j++) st->der[j] = num_missing;
        } else {
            std::memset(st->der, 0, size_t(m) * sizeof(double));
            // Each level's record holds the parameters then its own effects; the effects
            // go to their level's place, the outermost level's first.
            int off = n;
            for (int l = ctx->n_random - 1; l >= (ctx->n_random ? 0 : -1) && se_ok; l--) {
                const RandomLevel *lv = l >= 0 ? ctx->levels[l] : nullptr;
                const DerivRequest *req = lv ? lv->predict_deps : ctx->predict_deps;
                double *const *vals = lv ? lv->predict_dep_values : ctx->predict_dep_values;
                for (int r = 0; req && r < req->results.count; r++) {
                    if (req->func[r] != k) continue;
                    double d = *vals[r];
                    if (!std::isfinite(d)) {
                        se_ok = false;
                        break;
                    }
                    int c = req->wrt[r] < n ? req->wrt[r] : off + req->wrt[r] - n;
                    if (c < m) st->der[c] = d;
                }
                if (lv) off += lv->n_effects;
            }
        }
        tt.std_error = se_ok ? prediction_std_error(st->der, sigma, m, ctx->singvar, pred, st->work) : num_missing;
        const ParsedStatement *node = st->predict_nodes[k];
        tt.alpha = vt_slot_number(node, kVtPredictSlotAlpha, ctx->alpha);
        tt.df = vt_slot_number(node, kVtPredictSlotDf, ctx->df);
        vt_t_test(&tt);
        auto *cursor = static_cast<char *>(ctx->predict_info) + 80 * k;
        vt_write_observation(st->predict_records[k], cursor);
    }
}

void vt_predict_run_observation(ProcContext *ctx, VtPredictState *st, int o, const double *sigma) {
    bool failed = false;
    // The expressions' run repeats the model's; after a failure it is not made again, so
    // the observation is reported once.
    for (int purpose : {kEvalModel, kEvalPredict}) {
        if (failed) break;
        ctx->exec_mode = kProgramRunDerivatives;
        ctx->eval_purpose = purpose;
        // The caller held the state the observation's first run found.
        if (ctx->keeps_program_state) vt_state_back(ctx, kVtHeldObservation);
        vt_run_program(ctx);
        if (ctx->run_failed) {
            host_message(kVtMsgs, kVtMsgProgramFailed, o + 1);
            host_program_report_obs_error(1, ctx->run_failed, nullptr);
            mod_raise_severity(&ctx->severity, kStatusWarning);
            failed = true;
        }
    }
    ctx->eval_purpose = kEvalModel;
    vt_predict_observation(ctx, st, o, sigma, failed);
}

int vt_effect_columns(OutputRecord *rec, VtPredictState *st) {
    VarDescriptor d;
    host_vardesc_init(&d);
    d.type = kVarCharacter;
    d.length = st->effect_width;
    d.name = "Effect";
    d.name_len = 6;
    d.label = "Random Effect";
    d.label_len = 13;
    int s = host_ds_out_var(rec, &d, 0, st->effect_text, st->effect_width, 0, nullptr);
    if (s == 0) {
        host_vardesc_init(&d);
        d.type = kVarNumeric;
        d.length = 8;
        d.name = "Estimate";
        d.name_len = 8;
        d.label = "Empirical Bayes Estimate";
        d.label_len = 24;
        s = host_ds_out_var(rec, &d, 0, &st->tt.estimate, 8, 0, nullptr);
    }
    if (s == 0) s = vt_prediction_columns(rec, &d, &st->tt);
    if (s == 0) s = host_ds_out_end(rec);
    return s;
}
