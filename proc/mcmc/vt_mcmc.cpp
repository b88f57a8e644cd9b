// The MCMC sampler of one BY group: set-up of the proposals from the fit (or COVDATA=),
// the random-walk Metropolis chain over the parameters and the first level's effects,
// the OUT= rows and the MCMCSpecifications and AcceptanceRates tables.
#include "numeric/fp.h"
#include "proc/mcmc/vt_mcmc.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "module/host_memory.h"
#include "module/status_codes.h"
#include "module/terminate.h"
#include "numeric/congruence.h"
#include "numeric/packed.h"
#include "numeric/random.h"
#include "numeric/sweep.h"
#include "numeric/vector.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/parse/vt_parse.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr double kFail = -1e20;
constexpr double kLog2Pi = 1.8378770664093453;

// Statement options; integer values are the statement's doubles truncated.
struct McmcOptions {
    int nsamp = 1000, nburn = 0, lognote = 0, adjscale = 0, adjincr = 0, maxbviol = 10000;
    HostDataSet *out = nullptr, *covdata = nullptr;
    bool nointegrate = false, single = false;
};

// The chain of one BY group. Arrays come from the BY group's pool.
struct Chain {
    ProcContext *ctx;
    McmcOptions o;
    RandomLevel *lv;           // the first level when it is normal with effects, else null
    int n, q, qq, ns;          // parameters, effects, packed effect size, subjects
    double b;                  // scale of the parameter proposal
    double *L, *diag, *prop, *z, *x_old;
    double *m, *S;             // window sums of the block adaptation
    int n_window;              // states summed in m and S
    double *scale;             // SINGLE: per-parameter proposal scales
    int *acc_par, *mark_par;   // SINGLE: acceptance counts and window marks
    int acc_block, mark_block, bviol;
    double logpost;
    // effects
    SubjectRecord **subjects;  // cached passes
    int32_t *first_obs;        // passes reading the data set: first observation of each subject
    char *notes;               // and its position note
    uint8_t *usable;           // the subject has observations in the fit
    uint8_t *known;            // its stored log density belongs to the current parameters
    double *re_factor;         // per subject, packed q x q proposal factor
    double *re_prop, *re_z;
    double *logpost_saved;     // NOINTEGRATE: subject terms before a parameter step
    double *fit_modes;         // the objective's stored modes as the fit left them
    size_t n_fit_modes;
    int *acc_re, *mark_re;
    bool written_failed;
};

template <class T>
T *take(ProcContext *ctx, size_t count) {
    size_t bytes = (count ? count : 1) * sizeof(T);
    void *p = mod_alloc(ctx->eval_pool, bytes, kMemRecord);
    if (!p) mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
    std::memset(p, 0, bytes);
    return static_cast<T *>(p);
}

int option_int(const ParsedStatement *node, int slot, int dflt) {
    double v = vt_slot_number(node, slot, dflt);
    if (!(v == v)) return dflt;
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483647.0) return -2147483647;
    return static_cast<int>(v);
}

McmcOptions read_options(const ParsedStatement *node) {
    McmcOptions o;
    o.out = vt_slot_data_set(node, kVtMcmcSlotOut);
    o.nsamp = option_int(node, kVtMcmcSlotNsamp, 1000);
    o.nburn = option_int(node, kVtMcmcSlotNburn, 0);
    o.lognote = option_int(node, kVtMcmcSlotLognote, 0);
    o.adjscale = option_int(node, kVtMcmcSlotAdjscale, 0);
    o.adjincr = option_int(node, kVtMcmcSlotAdjincr, 0);
    o.maxbviol = option_int(node, kVtMcmcSlotMaxbviol, 10000);
    o.covdata = vt_slot_data_set(node, kVtMcmcSlotCovdata);
    o.nointegrate = vt_stmt_flag(node, kVtMcmcFlagNointegrate);
    o.single = vt_stmt_flag(node, kVtMcmcFlagSingle);
    return o;
}

// ---------------------------------------------------------------------------
// Subjects of the first level and their log densities.

// Makes subject s the level's current subject for the walk over its observations.
void set_subject(Chain &c, int s) {
    ProcContext *ctx = c.ctx;
    RandomLevel *lv = c.lv;
    if (ctx->read_mode == kVtReadCache) {
        lv->cur_subject = c.subjects[s];
    } else {
        lv->subject_first_obs = c.first_obs[s];
        std::memcpy(lv->subject_position, c.notes + size_t(s) * ctx->position_note_size, size_t(ctx->position_note_size));
    }
}

// The subjects in order: from the subject structure, or by one read of the BY group
// that keeps each subject's first position.
void collect_subjects(Chain &c) {
    ProcContext *ctx = c.ctx;
    RandomLevel *lv = c.lv;
    if (ctx->read_mode == kVtReadCache) {
        int ns = 0;
        for (SubjectRecord *s = lv->subjects; s; s = s->next) ns++;
        c.ns = ns;
        c.subjects = take<SubjectRecord *>(ctx, size_t(ns));
        c.usable = take<uint8_t>(ctx, size_t(ns));
        int k = 0;
        for (SubjectRecord *s = lv->subjects; s; s = s->next, k++) {
            c.subjects[k] = s;
            c.usable[k] = !s->none_used && s->n_obs > 0;
        }
        return;
    }
    const int N = ctx->n_obs_read, note = ctx->position_note_size;
    c.first_obs = take<int32_t>(ctx, size_t(N));
    c.usable = take<uint8_t>(ctx, size_t(N));
    c.notes = take<char>(ctx, size_t(N) * size_t(note > 0 ? note : 1));
    host_ds_rewind(ctx->input_ds, 'B');
    host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    int ns = 0;
    for (int o = 0; o < N && vt_read_next_obs(ctx, 0); o++) {
        if (o == 0 || lv->subject_end[o - 1]) {
            c.first_obs[ns] = o;
            const void *cur = ctx->input_cursor->current_note;
            if (cur && note > 0) std::memcpy(c.notes + size_t(ns) * note, cur, size_t(note));
            ns++;
        }
        if (!ctx->obs_excluded[o]) c.usable[ns - 1] = 1;
    }
    c.ns = ns;
    host_ds_rewind(ctx->input_ds, 'B');
    host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
}

// The effects the fit left for subject s: its stored mode.
const double *fit_mode_of(Chain &c, int s, int *used_index) {
    ProcContext *ctx = c.ctx;
    if (ctx->read_mode == kVtReadCache) return c.subjects[s]->eb_mode;
    if (!c.usable[s] || !ctx->subject_modes || *used_index >= c.lv->n_subjects_used) return nullptr;
    return ctx->subject_modes + size_t(c.q) * size_t((*used_index)++);
}

struct Density {
    double d;
    bool g_built;
};

// Observation visitor of the subject walk: the log-likelihood terms, with G built at the
// first usable observation.
void add_observation(ProcContext *ctx, RandomLevel *lv, bool ran, void *arg) {
    auto *a = static_cast<Density *>(arg);
    if (a->d <= kFail) return;
    if (!ran) {
        a->d = kFail;
        return;
    }
    if (!a->g_built && lv->dist_kind == kVtDistNormal) {
        a->g_built = true;
        ctx->current_level = 0;
        if (vt_g_matrix(ctx) != 0 || lv->g_failed || lv->g_indefinite) {
            if (ctx->itdetails) {
                int iter = ctx->optrec ? ctx->optrec->iteration_count : 0;
                int obs = ctx->read_mode == kVtReadCache && lv->cur_subject ? lv->cur_subject->first_used : lv->subject_first_obs;
                host_message(503, 135, obs + 1, iter);
            }
            a->d = kFail;
            return;
        }
    }
    ctx->gather_bits = kVtGatherValue;
    if (vt_gather_derivatives(ctx) != 0 || ctx->obs_ll <= kFail) {
        a->d = kFail;
        return;
    }
    a->d += ctx->obs_ll;
}

}  // namespace

double vt_mcmc_subject_logpost(ProcContext *ctx) {
    RandomLevel *lv = ctx->levels[0];
    const int q = lv->n_effects;
    ctx->eb_level_index = 0;
    Density a{0.0, false};
    vt_eb_subject_walk(ctx, lv, add_observation, &a);
    if (a.d <= kFail) return kFail;
    if (lv->dist_kind == kVtDistNormal && q > 0 && a.g_built && !lv->g_singular) {
        // The effects' normal density about the level's means: r = L^-1 (u - mu).
        const double *Li = lv->g_inv_factor;
        double rr = 0.0;
        for (int i = 0; i < q; i++) {
            double t = 0.0;
            for (int j = 0; j <= i; j++) t += Li[num_packed_sym_index(i, j)] * (lv->effects[j] - *lv->expr_values[j]);
            rr += t * t;
        }
        a.d -= 0.5 * (q * kLog2Pi + lv->logdet_g + rr);
    }
    if (ctx->replicate && ctx->replicate_value) a.d *= *ctx->replicate_value;
    return a.d > kFail ? a.d : kFail;
}

namespace {

// Log density of subject s at the effects u.
double subject_term(Chain &c, int s, const double *u) {
    set_subject(c, s);
    std::memcpy(c.lv->effects, u, size_t(c.q) * sizeof(double));
    return vt_mcmc_subject_logpost(c.ctx);
}

// The joint log density over all subjects at the current effects.
double total_logpost(Chain &c) {
    ProcContext *ctx = c.ctx;
    double total = 0.0;
    for (int s = 0; s < c.ns; s++) {
        if (!c.usable[s]) continue;
        double t = subject_term(c, s, ctx->eb_modes + size_t(s) * c.q);
        ctx->subject_logpost[s] = t;
        c.known[s] = 1;
        if (t <= kFail) {
            total = kFail;
            break;
        }
        total += t;
    }
    if (ctx->read_mode != kVtReadCache) {
        host_ds_rewind(ctx->input_ds, 'B');
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    }
    ctx->objective_value = total;
    return total;
}

// The marginal log-likelihood at x. Each evaluation starts its mode searches from the
// modes of the fit, so that its value depends on x alone and not on the chain's history.
double marginal_logpost(Chain &c) {
    ProcContext *ctx = c.ctx;
    if (c.fit_modes) {
        if (ctx->read_mode == kVtReadCache) {
            for (int s = 0; s < c.ns; s++)
                std::memcpy(c.subjects[s]->eb_mode, c.fit_modes + size_t(s) * c.q, size_t(c.q) * sizeof(double));
        } else {
            std::memcpy(ctx->subject_modes, c.fit_modes, c.n_fit_modes * sizeof(double));
        }
    }
    ctx->deriv_order = 0;
    vt_objective(ctx);
    double f = ctx->objective_value;
    return std::isfinite(f) && f < 1e20 ? -f : kFail;
}

double evaluate(Chain &c) { return c.o.nointegrate ? total_logpost(c) : marginal_logpost(c); }

// Metropolis decision for new and old log densities; draws a uniform only when needed.
bool accept(ProcContext *ctx, double p_new, double p_old) {
    if (p_new <= kFail) return false;
    double d = p_new - p_old;
    if (d >= 0.0) return true;
    return std::log(num_uniform(&ctx->seed)) <= d;
}

// ---------------------------------------------------------------------------
// Proposal covariance and factor.

// Factors the packed matrix in place row by row, pivots judged against its own diagonal.
void factor_rows(ProcContext *ctx, double *A, double *diag, int n) {
    for (int k = 0; k < n; k++) diag[k] = A[num_packed_sym_index(k, k)];
    for (int k = 0; k < n; k++) num_chol_append_row(k, A, diag[k] != 0.0 ? ctx->singchol * std::fabs(diag[k]) : ctx->singchol);
}

// The proposal covariance read from COVDATA=: each parameter's column is found by its name
// and bound to the parameter's place in the row, and the k-th observation is the row of the
// parameter whose column comes k-th in the data set.
void read_covdata(Chain &c) {
    ProcContext *ctx = c.ctx;
    HostDataSet *ds = c.o.covdata;
    const int n = c.n;
    int32_t *var = take<int32_t>(ctx, size_t(n));
    for (int i = 0; i < n; i++) {
        const ParamInfo &p = ctx->params[i];
        int len = p.name_len;
        const VarDescriptor *d = nullptr;
        if (host_ds_find_var(ds, p.name, len, &var[i], 0) != 0 || var[i] <= 0 ||
            host_ds_var_info(ds, var[i], &d) != 0 || !d || d->type != kVarNumeric) {
            host_message(503, 314, len, p.name);
            mod_raise_severity(&ctx->severity, kStatusError);
            mod_terminate(kStatusError, 0, ctx->compile_area);
        }
    }
    // Row order: parameters by the position of their columns in the data set.
    int *order = take<int>(ctx, size_t(n));
    for (int i = 0; i < n; i++) order[i] = i;
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && var[order[j - 1]] > var[order[j]]; j--) std::swap(order[j - 1], order[j]);
    double *row = take<double>(ctx, size_t(n));
    ReadBinding *binding = nullptr;
    host_ds_bind_begin(ds, n, &binding);
    for (int i = 0; i < n; i++) host_ds_bind_var(binding, var[i], 0, &row[i], 8, 8, nullptr, nullptr);
    host_ds_bind_end(binding);
    ObsCursor cursor;
    std::memset(&cursor, 0, sizeof cursor);
    cursor.ds = ds;
    cursor.mode = 1;
    host_ds_rewind(ds, 'F');
    std::memset(c.L, 0, sizeof(double) * size_t(n) * (n + 1) / 2);
    for (int k = 0; k < n; k++) {
        cursor.op = kCursorOpRead;
        int st = host_ds_read_next(&cursor);
        if (st != 0) host_io_report_status(&cursor, st, 1);
        if (!cursor.current) break;
        host_ds_fetch_values(binding, 0);
        int p = order[k];
        for (int j = 0; j <= p; j++) c.L[num_packed_sym_index(p, j)] = row[j];
    }
    host_ds_bind_close(binding);
}

// The proposal covariance of the fit: the estimates' covariance; a variance below
// SINGSWEEP (also when the fit left none) becomes 1.
void fit_covariance(Chain &c) {
    ProcContext *ctx = c.ctx;
    const int n = c.n;
    VtEstimation *e = vt_estimation(ctx);
    const size_t nn = size_t(n) * (n + 1) / 2;
    if (e && e->ext_cov_ready && e->cov_estimates && e->n_alloc >= n)
        std::memcpy(c.L, e->cov_estimates, nn * sizeof(double));
    else
        std::memset(c.L, 0, nn * sizeof(double));
    for (int i = 0; i < n; i++)
        if (!(c.L[num_packed_sym_index(i, i)] >= ctx->singsweep)) c.L[num_packed_sym_index(i, i)] = 1.0;
}

// Start values outside their bounds are moved inside (message 503/309 once).
void move_inside_bounds(Chain &c) {
    ProcContext *ctx = c.ctx;
    const NlpProblem *p = ctx->optrec;
    if (!p || !p->has_bounds || !p->lower || !p->upper) return;
    bool moved = false;
    for (int i = 0; i < c.n; i++) {
        double lo = p->lower[i], hi = p->upper[i], &x = ctx->x[i];
        bool lo_fin = lo > -kNumBig, hi_fin = hi < kNumBig;
        if (x < lo) {
            x = hi_fin ? 0.9 * lo + 0.1 * hi : lo + 1.0;
            moved = true;
        } else if (x > hi) {
            x = lo_fin ? 0.1 * lo + 0.9 * hi : hi - 1.0;
            moved = true;
        }
    }
    if (moved) host_message(503, 309);
}

bool outside_bounds(const ProcContext *ctx, const double *x, int first, int count) {
    const NlpProblem *p = ctx->optrec;
    if (!p || !p->has_bounds || !p->lower || !p->upper) return false;
    for (int i = first; i < first + count; i++)
        if (x[i] < p->lower[i] || x[i] > p->upper[i]) return true;
    return false;
}

// ---------------------------------------------------------------------------
// OUT= data set.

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

// Lays OUT= out at its first use in the run: BY variables, parameters, each subject's
// effects, LogPost and Sample. The effects are bound to a run-long copy, since later BY
// groups may have other numbers of subjects than the one that set the layout.
void lay_out(Chain &c) {
    ProcContext *ctx = c.ctx;
    HostDataSet *out = c.o.out;
    const int n = c.n, q = c.lv ? c.q : 0, ns = c.lv ? c.ns : 0;
    ctx->mcmc_out_subjects = ns;
    ctx->mcmc_out_effects = vt_doubles(size_t(ns) * q);
    ctx->mcmc_cursor = static_cast<ObsCursor *>(vt_setup_alloc(sizeof(ObsCursor)));
    ctx->mcmc_cursor->ds = out;
    OutputRecord *rec = nullptr;
    if (host_ds_out_begin(out, n + ns * q + ctx->n_by + 2, 1, &rec) != 0 || !rec) return;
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
bool write_state(Chain &c) {
    ProcContext *ctx = c.ctx;
    OutputRecord *rec = ctx->mcmc_record;
    if (!rec || c.written_failed) return true;
    ctx->objective_value = c.logpost;
    if (c.lv && ctx->mcmc_out_effects) {
        const int q = c.q, keep = c.ns < ctx->mcmc_out_subjects ? c.ns : ctx->mcmc_out_subjects;
        std::memcpy(ctx->mcmc_out_effects, ctx->eb_modes, size_t(keep) * q * sizeof(double));
        // Subjects of the layout that this BY group does not have are missing.
        for (size_t k = size_t(keep) * q; k < size_t(ctx->mcmc_out_subjects) * q; k++) ctx->mcmc_out_effects[k] = num_missing;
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

// ---------------------------------------------------------------------------
// Tables.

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

void specifications_table(Chain &c, int seed) {
    ProcContext *ctx = c.ctx;
    const int attrs[] = {148, -1, 0};
    VtTable t;
    if (!vt_table_create(ctx->output_manager, t, "MCMCSpecifications", 317, attrs)) return;
    char descr[40], value[40];
    vt_table_column(t, 6, "Descr", 5, descr, 40, host_label_text(0, 31), nullptr);
    vt_table_column(t, 6, "Value", 5, value, 40, host_label_text(0, 32), nullptr);
    vt_table_columns_end(t);
    vt_table_template(ctx->output_manager, t, "Quen.VTR.MCMC");
    vt_message_into(descr, 40, 503, 180);
    data_set_name(c.o.out, value, 40);
    vt_table_row(t);
    const int rows[5][2] = {{181, c.o.adjscale}, {185, c.o.adjincr}, {182, c.o.nburn}, {183, c.o.nsamp}, {184, seed}};
    for (const auto &r : rows) {
        vt_message_into(descr, 40, 503, r[0]);
        char text[41];
        int len = std::snprintf(text, sizeof text, "%d", r[1]);
        std::memset(value, ' ', sizeof value);
        std::memcpy(value, text, size_t(len));
        vt_table_row(t);
    }
    vt_table_finish(ctx->output_manager, t);
}

void acceptance_table(Chain &c) {
    ProcContext *ctx = c.ctx;
    const double N = c.o.nsamp;
    const int attrs[] = {148, -1, 0};
    VtTable t;
    if (!vt_table_create(ctx->output_manager, t, "AcceptanceRates", 318, attrs)) return;
    double boundary = 0.0, sampling = 0.0, random = 0.0;
    double *per_param = c.o.single ? take<double>(ctx, size_t(c.n)) : nullptr;
    if (c.n > 0) {
        boundary = (N - c.bviol) / N;
        vt_table_column(t, 5, "Boundary", 8, &boundary, 0, host_label_text(0, 311), nullptr);
        if (!c.o.single) {
            sampling = c.acc_block / N;
            vt_table_column(t, 5, "Sampling", 8, &sampling, 0, host_label_text(0, 312), nullptr);
        } else {
            for (int i = 0; i < c.n; i++) {
                const ParamInfo &p = ctx->params[i];
                per_param[i] = c.acc_par[i] / N;
                vt_table_column(t, 5, p.name, p.name_len, &per_param[i], 0, host_make_string(p.name, p.name_len), "Parm");
            }
        }
    }
    if (c.lv && c.ns > 0) {
        double total = 0.0;
        for (int s = 0; s < c.ns; s++) total += c.acc_re[s];
        random = total / (N * c.ns);
        vt_table_column(t, 5, "Random", 6, &random, 0, host_label_text(0, 313), nullptr);
    }
    vt_table_columns_end(t);
    vt_table_template(ctx->output_manager, t, "Quen.VTR.AcceptanceRates");
    vt_table_row(t);
    vt_table_finish(ctx->output_manager, t);
}

// ---------------------------------------------------------------------------
// Steps of one iteration.

// The proposal covariance c b^2 (S/N - (m/N)(m/N)') of the window, factored as at set-up.
// A window without an accepted move has all its states equal: their covariance is zero
// up to rounding and would leave the chain (nearly) frozen for good. Such a window, and
// one whose states span fewer dimensions than the parameters, keeps the factor it had,
// scaled by sqrt(c).
void adapt_block(Chain &c, double rate) {
    const int n = c.n, nn = n * (n + 1) / 2;
    // The window's moments over the states actually summed (the first window of a run with
    // burn-in holds one state fewer than ADJINCR).
    const double N = c.n_window > 0 ? c.n_window : 1;
    const double factor = vt_mcmc_rate_factor(rate);
    double *work = c.x_old + n;  // n(n+1)/2 doubles behind x_old
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            work[num_packed_sym_index(i, j)] = factor * c.b * c.b * (c.S[num_packed_sym_index(i, j)] / N - (c.m[i] / N) * (c.m[j] / N));
    factor_rows(c.ctx, work, c.diag, n);
    bool full = rate > 0.0;
    for (int i = 0; i < n; i++) full = full && work[num_packed_sym_index(i, i)] > 0.0;
    if (full) {
        std::memcpy(c.L, work, size_t(nn) * sizeof(double));
    } else {
        double r = std::sqrt(factor);
        for (int k = 0; k < nn; k++) c.L[k] *= r;
    }
    std::memset(c.S, 0, size_t(nn) * sizeof(double));
    std::memset(c.m, 0, size_t(n) * sizeof(double));
    c.n_window = 0;
}

void adapt(Chain &c) {
    const int N = c.o.adjincr;
    if (c.n > 0 && !c.o.single) {
        adapt_block(c, double(c.acc_block - c.mark_block) / N);
        c.mark_block = c.acc_block;
    }
    if (c.n > 0 && c.o.single) {
        for (int i = 0; i < c.n; i++) {
            c.scale[i] *= vt_mcmc_rate_factor(double(c.acc_par[i] - c.mark_par[i]) / N);
            c.mark_par[i] = c.acc_par[i];
        }
    }
    if (c.lv) {
        for (int s = 0; s < c.ns; s++) {
            double f = vt_mcmc_rate_factor(double(c.acc_re[s] - c.mark_re[s]) / N);
            double *F = c.re_factor + size_t(s) * c.qq;
            for (int k = 0; k < c.qq; k++) F[k] *= f;
            c.mark_re[s] = c.acc_re[s];
        }
    }
}

void restart_counts(Chain &c) {
    c.mark_block -= c.acc_block;
    c.acc_block = 0;
    if (c.acc_par)
        for (int i = 0; i < c.n; i++) {
            c.mark_par[i] -= c.acc_par[i];
            c.acc_par[i] = 0;
        }
    if (c.acc_re)
        for (int s = 0; s < c.ns; s++) {
            c.mark_re[s] -= c.acc_re[s];
            c.acc_re[s] = 0;
        }
    c.bviol = 0;
}

// A proposal outside the bounds: counted; false when the sampler must stop.
bool boundary_violation(Chain &c) {
    c.bviol++;
    if (c.bviol - 1 > c.o.maxbviol) {
        host_message(503, 310, c.o.maxbviol + 1);
        mod_raise_severity(&c.ctx->severity, kStatusWarning);
        return false;
    }
    return true;
}

// Evaluates the proposal in ctx->x against the old state in x_old; sets it back when
// rejected. Returns whether it was accepted.
bool try_parameters(Chain &c) {
    ProcContext *ctx = c.ctx;
    if (c.o.nointegrate) std::memcpy(c.logpost_saved, ctx->subject_logpost, size_t(c.ns) * sizeof(double));
    double p_new = evaluate(c);
    if (accept(ctx, p_new, c.logpost)) {
        c.logpost = p_new;
        return true;
    }
    std::memcpy(ctx->x, c.x_old, size_t(c.n) * sizeof(double));
    if (c.o.nointegrate) std::memcpy(ctx->subject_logpost, c.logpost_saved, size_t(c.ns) * sizeof(double));
    return false;
}

// The parameter step; 0 moved or stayed, 1 accepted something, -1 stop.
int parameter_step(Chain &c) {
    ProcContext *ctx = c.ctx;
    const int n = c.n;
    bool any = false;
    if (!c.o.single) {
        for (int i = 0; i < n; i++) c.z[i] = num_normal_deviate(&ctx->seed);
        num_packed_tri_times_dense(c.L, c.z, c.prop, n, 1);
        std::memcpy(c.x_old, ctx->x, size_t(n) * sizeof(double));
        num_add_to(ctx->x, ctx->x, c.prop, n);
        if (outside_bounds(ctx, ctx->x, 0, n)) {
            std::memcpy(ctx->x, c.x_old, size_t(n) * sizeof(double));
            return boundary_violation(c) ? 0 : -1;
        }
        if (try_parameters(c)) {
            c.acc_block++;
            any = true;
        }
        return any ? 1 : 0;
    }
    for (int i = 0; i < n; i++) {
        double z = num_normal_deviate(&ctx->seed);
        std::memcpy(c.x_old, ctx->x, size_t(n) * sizeof(double));
        ctx->x[i] += c.scale[i] * z;
        if (outside_bounds(ctx, ctx->x, i, 1)) {
            ctx->x[i] = c.x_old[i];
            if (!boundary_violation(c)) return -1;
            continue;
        }
        if (try_parameters(c)) {
            c.acc_par[i]++;
            any = true;
        }
    }
    return any ? 1 : 0;
}

void effects_step(Chain &c, bool params_changed) {
    ProcContext *ctx = c.ctx;
    const int q = c.q;
    for (int s = 0; s < c.ns; s++) {
        if (!c.usable[s]) continue;
        double *u = ctx->eb_modes + size_t(s) * q;
        if (!c.o.nointegrate && (params_changed || !c.known[s])) {
            ctx->subject_logpost[s] = subject_term(c, s, u);
            c.known[s] = 1;
        }
        const double p_old = ctx->subject_logpost[s];
        for (int k = 0; k < q; k++) c.re_z[k] = num_normal_deviate(&ctx->seed);
        num_packed_tri_times_dense(c.re_factor + size_t(s) * c.qq, c.re_z, c.re_prop, q, 1);
        num_add_to(c.re_prop, c.re_prop, u, q);
        double p_new = subject_term(c, s, c.re_prop);
        if (accept(ctx, p_new, p_old)) {
            std::memcpy(u, c.re_prop, size_t(q) * sizeof(double));
            ctx->subject_logpost[s] = p_new;
            if (c.o.nointegrate) c.logpost += p_new - p_old;
            c.acc_re[s]++;
        }
    }
    if (ctx->read_mode != kVtReadCache) {
        host_ds_rewind(ctx->input_ds, 'B');
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    }
}

// ---------------------------------------------------------------------------
// Set-up.

void setup_effects(Chain &c) {
    ProcContext *ctx = c.ctx;
    collect_subjects(c);
    const int ns = c.ns, q = c.q, qq = c.qq;
    ctx->eb_modes = take<double>(ctx, size_t(ns) * q);
    ctx->subject_logpost = take<double>(ctx, size_t(ns));
    c.logpost_saved = take<double>(ctx, size_t(ns));
    c.known = take<uint8_t>(ctx, size_t(ns));
    c.re_factor = take<double>(ctx, size_t(ns) * qq);
    c.re_prop = take<double>(ctx, size_t(2 * q));
    c.re_z = c.re_prop + q;
    c.acc_re = take<int>(ctx, size_t(2 * ns));
    c.mark_re = c.acc_re + ns;
    int used = 0;
    for (int s = 0; s < ns; s++) {
        ctx->subject_logpost[s] = kFail;
        const double *mode = fit_mode_of(c, s, &used);
        if (mode) std::memcpy(ctx->eb_modes + size_t(s) * q, mode, size_t(q) * sizeof(double));
    }
    // The objective's own modes, put back before each of its evaluations.
    if (ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp) {
        if (ctx->read_mode == kVtReadCache) {
            c.n_fit_modes = size_t(ns) * q;
            c.fit_modes = take<double>(ctx, c.n_fit_modes);
            for (int s = 0; s < ns; s++)
                std::memcpy(c.fit_modes + size_t(s) * q, c.subjects[s]->eb_mode, size_t(q) * sizeof(double));
        } else if (ctx->subject_modes) {
            c.n_fit_modes = size_t(c.lv->n_mode_values);
            c.fit_modes = take<double>(ctx, c.n_fit_modes);
            std::memcpy(c.fit_modes, ctx->subject_modes, c.n_fit_modes * sizeof(double));
        }
    }
    // Each subject's proposal: (2.4/sqrt(q)) QSCALEFAC times the subject's quadrature scale
    // factor: with adaptive scaling the factor of the inverse inner Hessian at the mode, which
    // the empirical Bayes step finds again here (the objective keeps it for one subject at a
    // time); otherwise, and where that step fails, the factor of G.
    const double f = 2.4 / std::sqrt(double(q)) * ctx->qscalefac;
    const bool from_mode = (ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp) && ctx->adaptive && ctx->adaptive_scale;
    RandomLevel *lv = c.lv;
    int used_index = 0;
    for (int s = 0; s < ns; s++) {
        if (!c.usable[s]) continue;
        ctx->subject_logpost[s] = subject_term(c, s, ctx->eb_modes + size_t(s) * q);
        c.known[s] = 1;
        const double *F = lv->g_factor;
        if (from_mode && ctx->subject_logpost[s] > kFail && !lv->g_singular) {
            lv->subject_count = used_index;
            std::memcpy(lv->g_inverse, lv->g_inv_factor, size_t(qq) * sizeof(double));
            num_packed_tri_gram(lv->g_inverse, q);
            if (vt_eb_step(ctx) == 0) F = lv->scale_factor;
        }
        num_scale_to(c.re_factor + size_t(s) * qq, F, qq, f);
        used_index++;
    }
    lv->subject_count = 0;
    if (ctx->read_mode != kVtReadCache) {
        host_ds_rewind(ctx->input_ds, 'B');
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
    }
}

}  // namespace

double vt_mcmc_rate_factor(double a) { return a > 0.25 ? std::sqrt(12.0 * a - 2.0) : std::sqrt(3.6 * a + 0.1); }

int vt_mcmc(ProcContext *ctx) {
    ParsedStatement *node = nullptr;
    if (vt_statements("MCMC", &node) < 1 || !node) return 1;
    Chain c{};
    c.ctx = ctx;
    c.o = read_options(node);
    c.n = ctx->n_params;
    RandomLevel *first = ctx->n_random > 0 ? ctx->levels[0] : nullptr;
    if (first && first->n_effects > 0 && first->dist_kind == kVtDistNormal) {
        c.lv = first;
        c.q = first->n_effects;
        c.qq = c.q * (c.q + 1) / 2;
    }
    if (c.n == 0) {
        if (!c.lv) return 1;
        c.o.nointegrate = true;
    }
    if (!c.lv) c.o.nointegrate = false;
    if (c.o.nsamp < 0) c.o.nsamp = 0;
    if (c.o.nburn < 0) c.o.nburn = 0;

    ctx->deriv_order = 0;
    const int n = c.n, nn = n * (n + 1) / 2;
    c.L = take<double>(ctx, size_t(nn));
    c.diag = take<double>(ctx, size_t(n));
    c.prop = take<double>(ctx, size_t(n));
    c.z = take<double>(ctx, size_t(n));
    c.x_old = take<double>(ctx, size_t(n) + nn);
    const bool block = n > 0 && !c.o.single;
    const bool adapting = c.o.adjscale > 0 && c.o.adjincr > 0;
    if (block && adapting) {
        c.m = take<double>(ctx, size_t(n));
        c.S = take<double>(ctx, size_t(nn));
    }
    if (c.o.single) {
        c.scale = take<double>(ctx, size_t(n));
        c.acc_par = take<int>(ctx, size_t(2 * n));
        c.mark_par = c.acc_par + n;
    }

    if (n > 0) {
        if (c.o.covdata) read_covdata(c);
        else fit_covariance(c);
        move_inside_bounds(c);
    }
    if (c.lv) setup_effects(c);
    if (c.o.out && !ctx->mcmc_record) lay_out(c);

    const int seed_at_start = ctx->seed;
    specifications_table(c, seed_at_start);

    if (c.o.covdata) c.b = ctx->qscalefac;
    else if (c.o.single) c.b = ctx->qscalefac * 2.4;
    else if (n > 0) c.b = ctx->qscalefac * 2.4 / std::sqrt(double(n));
    if (n > 0) {
        factor_rows(ctx, c.L, c.diag, n);
        num_scale_to(c.L, c.L, nn, c.b);
        if (c.o.single)
            for (int i = 0; i < n; i++) c.scale[i] = c.L[num_packed_sym_index(i, i)];
    }

    c.logpost = c.o.nointegrate ? total_logpost(c) : marginal_logpost(c);

    int t = 0, adapt_counter = 1, note_counter = 1;
    const int last = c.o.nsamp + c.o.nburn - 1;
    if (c.o.nburn == 0) {
        ctx->mcmc_sample_no = 1;
        if (c.o.nsamp > 0 && !write_state(c)) return 1;
        c.acc_block = 1;
        if (c.acc_par)
            for (int i = 0; i < n; i++) c.acc_par[i] = 1;
        if (c.acc_re)
            for (int s = 0; s < c.ns; s++) c.acc_re[s] = 1;
        if (c.m) {
            std::memcpy(c.m, ctx->x, size_t(n) * sizeof(double));
            num_packed_rank1(ctx->x, n, c.S);
            c.n_window = 1;
        }
        adapt_counter = note_counter = 2;
        t = 1;
    } else {
        ctx->mcmc_sample_no = 0;
    }

    int result = 0;
    for (; t <= last; t++) {
        if (c.o.lognote > 0) {
            if (note_counter >= c.o.lognote) {
                if (t < c.o.nburn) host_message(503, 306, t + 1);
                else host_message(503, 307, t - c.o.nburn + 1);
                note_counter = 1;
            } else {
                note_counter++;
            }
        }
        if (adapting && t < c.o.adjscale) {
            if (adapt_counter >= c.o.adjincr) {
                adapt(c);
                adapt_counter = 1;
            } else {
                adapt_counter++;
            }
        }
        if (t == c.o.nburn && c.o.nburn > 0) restart_counts(c);
        bool params_changed = false;
        if (n > 0) {
            int r = parameter_step(c);
            if (r < 0) {
                result = 1;
                break;
            }
            params_changed = r > 0;
        }
        if (c.m && t < c.o.adjscale) {
            num_add_to(c.m, c.m, ctx->x, n);
            num_packed_rank1(ctx->x, n, c.S);
            c.n_window++;
        }
        if (c.lv) effects_step(c, params_changed);
        if (t >= c.o.nburn) {
            ctx->mcmc_sample_no += 1;
            if (!write_state(c)) {
                result = 1;
                break;
            }
        }
    }
    ctx->objective_value = c.logpost;
    if (result == 0 && c.o.nsamp > 0) acceptance_table(c);
    return result;
}
