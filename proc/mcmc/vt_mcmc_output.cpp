// The MCMC sampler's output: the OUT= data set laid out at its first use in the run with one
// row per state, appended to its file as it is drawn, and the MCMCSpecifications and
// AcceptanceRates tables.
#include <cstdio>
#include <cstring>
#include <string>

#include "module/module.h"
#include "module/services/append_records.h"
#include "numeric/numeric.h"
#include "proc/mcmc/vt_mcmc_internal.h"

namespace {

void out_numeric(OutputRecord *rec, const char *name, int name_len, const char *label, void *value) {
    VarDescriptor d;
    host_vardesc_init(&d);
    d.length = 8;
    d.type = kVarNumeric;
    d.name = name;
    d.name_len = static_cast<int16_t>(name_len);
    d.label = label;
    d.label_len = static_cast<int16_t>(label ? -1 : 0);
    host_ds_out_var(rec, &d, 0, value, 8, 0, nullptr);
}

}  // namespace

// Lays OUT= out at its first use in the run: BY variables, parameters, each subject's
// effects, LogPost and Sample. The effects are bound to a run-long copy, since later BY
// groups may have other numbers of subjects than the one that set the layout.
void vt_mcmc_lay_out(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    HostDataSet *out = c.o.out;
    const int n = c.n, q = c.lv ? c.q : 0, ns = c.lv ? c.ns : 0;
    ctx->mcmc_out_subjects = ns;
    ctx->mcmc_out_effects = vt_doubles(size_t(ns) * q);
    ctx->mcmc_cursor = static_cast<ObsCursor *>(vt_setup_alloc(sizeof(ObsCursor)));
    ctx->mcmc_cursor->ds = out;
    OutputRecord *rec = nullptr;
    // The rows go to the file as they are drawn: a long chain costs no memory for its
    // samples, and one stopped by a signal keeps what it drew.
    if (host_ds_out_begin(out, n + ns * q + ctx->n_by + 2, 1 | kDsOutAppend, &rec) != 0 || !rec) return;
    if (ctx->n_by) host_ds_out_copy_vars(rec, ctx->input_ds, ctx->by_vars, ctx->n_by, 0);
    for (int i = 0; i < n; i++) out_numeric(rec, ctx->params[i].name, ctx->params[i].name_len, nullptr, &ctx->x[i]);
    char name[64];
    for (int s = 0; s < ns; s++) {
        for (int k = 0; k < q; k++) {
            const ProgramSymbol *e = c.lv->effect_names.entries[k];
            int len = std::snprintf(name, sizeof name, "%.*s_%d", int(e->name_len), e->name, s + 1);
            if (len >= int(sizeof name)) len = int(sizeof name) - 1;
            out_numeric(rec, name, len, nullptr, &ctx->mcmc_out_effects[size_t(s) * q + k]);
        }
    }
    out_numeric(rec, "LogPost", 7, "Log Posterior", &ctx->objective_value);
    out_numeric(rec, "Sample", 6, "Sample", &ctx->mcmc_sample_no);
    host_ds_out_end(rec);
    ctx->mcmc_record = rec;
}

// Appends the chain's state as one observation; a failed write is reported.
bool vt_mcmc_write_state(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    OutputRecord *rec = ctx->mcmc_record;
    if (!rec || c.written_failed) return true;
    ctx->objective_value = c.logpost;
    if (c.lv && ctx->mcmc_out_effects) {
        const int q = c.q, keep = c.ns < ctx->mcmc_out_subjects ? c.ns : ctx->mcmc_out_subjects;
        std::memcpy(ctx->mcmc_out_effects, ctx->eb_modes, size_t(keep) * q * sizeof(double));
        // Subjects of the layout that this BY group does not have are missing.
        for (size_t k = size_t(keep) * q; k < size_t(ctx->mcmc_out_subjects) * q; k++)
            ctx->mcmc_out_effects[k] = num_missing;
    }
    if (ctx->n_by > 0) {
        // The BY values are copied from the input's current observation: make it one of
        // this group's (the cached passes never read the data set, and rewinds leave none).
        host_ds_rewind(ctx->input_ds, 'B');
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
        vt_read_next_obs(ctx, 0);
    }
    int st = (rec->flags & 2u) && rec->transfer ? rec->transfer(rec, 0) : host_ds_write_obs(rec, 0);
    HostDataSetHead *head = host_ds_head(rec->ds);
    if (head->write) {
        int w = head->write(ctx->mcmc_cursor);
        if (st == 0) st = w;
    }
    if (st != 0) {
        host_io_report_status(ctx->mcmc_cursor, st, 4);
        mod_raise_severity(&ctx->severity, kStatusError);
        c.written_failed = true;
        return false;
    }
    return true;
}

namespace {

void data_set_name(HostDataSet *ds, char *out, int width) {
    struct {
        int16_t len;
        char text[32];
    } lib{}, mem{};
    std::memset(out, ' ', size_t(width));
    if (!ds) return;
    host_ds_attribute(ds, 11, &lib);
    host_ds_attribute(ds, 12, &mem);
    auto trimmed = [](const char *t, int len) {
        len = len < 0 ? 0 : (len > 32 ? 32 : len);
        while (len > 0 && t[len - 1] == ' ') len--;
        return std::string(t, size_t(len));
    };
    std::string a = trimmed(lib.text, lib.len), b = trimmed(mem.text, mem.len);
    std::string s = a.empty() ? b : a + "." + b;
    std::memcpy(out, s.data(), s.size() < size_t(width) ? s.size() : size_t(width));
}

}  // namespace

void vt_mcmc_specifications_table(VtMcmcChain &c, int seed) {
    ProcContext *ctx = c.ctx;
    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = "MCMCSpecifications", .label = kHostLabelMcmcSpecifications,
                              .create_option = true}))
        return;
    char descr[40], value[40];
    mod_table_column(t, {kOutTypeFixedText, "Descr", descr, 40, host_label_text(kHostLabels, kHostLabelDescription)});
    mod_table_column(t, {kOutTypeFixedText, "Value", value, 40, host_label_text(kHostLabels, kHostLabelValue)});
    mod_table_columns_end(t);
    mod_table_template(t, "Quen.VTR.MCMC");
    vt_message_into(descr, 40, kVtMsgs, kVtMsgMcmcOut);
    data_set_name(c.o.out, value, 40);
    mod_table_row(t);
    const int rows[5][2] = {{kVtMsgMcmcAdjscale, c.o.adjscale}, {kVtMsgMcmcAdjincr, c.o.adjincr},
                            {kVtMsgMcmcNburn, c.o.nburn},       {kVtMsgMcmcNsamp, c.o.nsamp},
                            {kVtMsgMcmcSeed, seed}};
    for (const auto &r : rows) {
        vt_message_into(descr, 40, kVtMsgs, r[0]);
        char text[41];
        int len = std::snprintf(text, sizeof text, "%d", r[1]);
        std::memset(value, ' ', sizeof value);
        std::memcpy(value, text, size_t(len));
        mod_table_row(t);
    }
    mod_table_finish(t);
}

void vt_mcmc_acceptance_table(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    const double N = c.o.nsamp;
    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = "AcceptanceRates", .label = kHostLabelAcceptanceRates, .create_option = true}))
        return;
    double boundary = 0.0, sampling = 0.0, random = 0.0;
    double *per_param = c.o.single ? vt_mcmc_take<double>(ctx, size_t(c.n)) : nullptr;
    if (c.n > 0) {
        boundary = (N - c.bviol) / N;
        mod_table_column(t, {kOutTypeDouble, "Boundary", &boundary, 0,
                             host_label_text(kHostLabels, kHostLabelBoundary)});
        if (!c.o.single) {
            sampling = c.acc_block / N;
            mod_table_column(t, {kOutTypeDouble, "Sampling", &sampling, 0,
                                 host_label_text(kHostLabels, kHostLabelSampling)});
        } else {
            for (int i = 0; i < c.n; i++) {
                const ParamInfo &p = ctx->params[i];
                per_param[i] = c.acc_par[i] / N;
                mod_table_column(t, {.type = kOutTypeDouble, .name = p.name, .storage = &per_param[i],
                                     .label = host_make_string(p.name, p.name_len), .header = "Parm",
                                     .name_len = p.name_len});
            }
        }
    }
    if (c.lv && c.ns > 0) {
        double total = 0.0;
        for (int s = 0; s < c.ns; s++) total += c.acc_re[s];
        random = total / (N * c.ns);
        mod_table_column(t, {kOutTypeDouble, "Random", &random, 0,
                             host_label_text(kHostLabels, kHostLabelRandomEffects)});
    }
    mod_table_columns_end(t);
    mod_table_template(t, "Quen.VTR.AcceptanceRates");
    mod_table_row(t);
    mod_table_finish(t);
}
