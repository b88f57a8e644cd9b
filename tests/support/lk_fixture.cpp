// The marginal-likelihood harness: host core and messages, the in-memory data set
// behind the cursor services, and the C++ model behind the program-run service.
#include "tests/support/lk_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "module/module.h"

// Runs the marginal-likelihood routines on rows held in memory and a model written in C++. init
// registers fake host services and builds the symbols, derivative requests and work arrays;
// evaluate then calls the vt_ routines, whose reads fill the harness's cells and whose program
// runs reach the model through fake_run. The fakes find their harness through this pointer and
// share file-wide cursor positions, so one harness is active at a time. init must come first, and
// use_parms after it, because it fills in parameters that init allocates.
LkHarness *lk_current = nullptr;

namespace {

size_t pos = 0;          // next row the cursor reads
size_t parms_pos = 0;    // next row of the PARMS data set
std::vector<double> initial_copy[8];   // the host's copies of starting values

// Data sets are told apart by address alone: each HostDataSet pointer is really the address of one
// of the harness's head records.
bool is_parms(const void *ds) { return lk_current && ds == &lk_current->parms_head; }
// Cursors are handed pointers into this array, so a data set can have at most 100000 rows.
int notes[100000];       // position note of row i is i

int fake_rewind(HostDataSet *ds, int) {
    (is_parms(ds) ? parms_pos : pos) = 0;
    return 0;
}
int fake_read_next(ObsCursor *c) {
    LkHarness *h = lk_current;
    if (is_parms(c->ds)) {
        // The end of the data shows as a null current row, while the return code stays 0.
        c->current = parms_pos < h->parms_rows.size() ? &h->parms_rows[parms_pos++] : nullptr;
        return 0;
    }
    if (pos >= h->rows.size()) {
        c->current = nullptr;
        return 0;
    }
    c->current = &h->rows[pos];
    c->current_note = &notes[pos];
    c->obs_number = int64_t(pos) + 1;
    // The position now stands one past the row just read, which is why fake_fetch looks at pos - 1
    // and must follow a successful read.
    pos++;
    return 0;
}
int fake_fetch(ReadBinding *b, int) {
    LkHarness *h = lk_current;
    if (b == &h->parms_binding) {
        const std::vector<double> &r = h->parms_rows[parms_pos - 1];
        // use_parms provides four value slots, so a PARMS row may hold at most four values.
        for (size_t k = 0; k < r.size(); k++) h->parms_values[k] = r[k];
        return 0;
    }
    const LkRow &r = h->rows[pos - 1];
    h->y_cell = r.y;
    h->x_cell = r.x;
    h->s_cell = r.s;
    // The cell has no terminator: "AB" becomes AB and six blanks, and text longer than eight
    // characters is cut.
    std::memset(h->t_cell, ' ', sizeof h->t_cell);
    std::memcpy(h->t_cell, r.t.data(), std::min(r.t.size(), sizeof h->t_cell));
    return 0;
}
int fake_point(ObsCursor *c) {
    // The note is the row's own index, so the next read returns the noted row itself and not the
    // one after it.
    pos = size_t(*static_cast<const int *>(c->goto_note));
    return 0;
}
// The numeric variables y, x and s are shown where the rows hold them (a stride of a whole
// row), as the host shows its columns; t, held as a std::string, is not and so is copied.
int fake_column_view(HostDataSet *ds, int var, HostColumnView *view) {
    LkHarness *h = lk_current;
    // A return of 1 means that no view is given. Otherwise the view points straight into rows, so
    // that vector must not be resized while a view is in use.
    if (is_parms(ds) || !h->show_columns || var < 1 || var > 3 || h->rows.empty()) return 1;
    const LkRow &first = h->rows[0];
    const double *at[3] = {&first.y, &first.x, &first.s};
    view->first = at[var - 1];
    view->stride = int64_t(sizeof(LkRow));
    view->rows = int64_t(h->rows.size());
    view->type = kVarNumeric;
    view->length = 8;
    return 0;
}
void fake_report(void *, int, int) {}
int fake_begin_pass(int, int, int, CompileArea *) { return 0; }
void fake_report_run(int) {}
void fake_report_obs_error(int, int, void *) {}
// A failed run of the fake program stops at no statement of a source.
int fake_failure_site(int *reason, int *line, int *column) {
    *reason = kProgramFailSubscript;
    *line = *column = 0;
    return 0;
}
int fake_after_run(CompileArea *) { return 0; }
// No prepared record: every run goes through host_program_run, which the harness fakes.
ProgramRun *fake_run_prepare(CompileArea *) { return nullptr; }
int fake_match(HostDataSet *, HostDataSet *) { return lk_current->parms_match; }
int fake_set_initial(ProgramSymbol *s, const double *values, int count, CompileArea *) {
    // The slot is the symbol's index in syms, so s must be one of this harness's symbols. The data
    // pointer is taken after assign, which may move the storage.
    std::vector<double> &copy = initial_copy[s - lk_current->syms];
    copy.assign(values, values + count);
    s->initial = copy.data();
    s->n_initial = count;
    return 0;
}

int fake_run(int, int, int, int, int, int mode, int, int, int *failure, int *second, CompileArea *) {
    LkHarness *h = lk_current;
    *failure = h->runs == h->fail_at_run;
    // Counting comes after the comparison, so fail_at_run = 0 fails the first run and -1 fails
    // none. A failing run still evaluates the model and returns 0; only *failure tells.
    h->runs++;
    if (mode >= 0 && mode < 4) h->runs_by_mode[mode]++;
    const bool trace = h->x_cell > h->trace_above;
    h->traced += trace;
    if (second) *second = trace;
    // The model sees the cells and not the stored rows, so it works on whatever was last placed
    // there.
    double row[3] = {h->y_cell, h->x_cell, h->s_cell};
    const LkModel &m = h->model;
    // Zeros stand in for the effects when there is no random level; with four of them, a model may
    // read up to four effects.
    static const double none[4] = {0, 0, 0, 0};
    h->model.eval(row, h->ctx.x, h->level.effects ? h->level.effects : none, m.q, &h->ll_cell, h->d1_cells.data(), h->d2_cells.data());
    if (m.exprs) m.exprs(h->ctx.x, row, h->expr_cells.data());
    if (m.eval_d3)
        m.eval_d3(row, h->ctx.x, h->level.effects, m.q, m.n_params, h->mixed_cells.data(), h->third_cells.data());
    if (m.dexprs) m.dexprs(h->ctx.x, h->dx_cells.data());
    if (m.eval_dp) m.eval_dp(row, h->ctx.x, h->level.effects ? h->level.effects : none, m.n_params, h->dp_cells.data());
    // A run for part of the derivatives leaves the others missing, as the host's variants
    // do: a caller that read one would carry it into its results.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (mode == kProgramRunEffectDerivatives)
        for (std::vector<double> *v : {&h->mixed_cells, &h->third_cells, &h->dp_cells, &h->dx_cells})
            std::fill(v->begin(), v->end(), nan);
    // Here the log-likelihood, d1, dp and dx cells keep their values, whereas the
    // effect-derivative mode above keeps d1 and d2 instead of the parameter ones.
    if (mode == kProgramRunFirstDerivatives)
        for (std::vector<double> *v : {&h->d2_cells, &h->mixed_cells, &h->third_cells})
            std::fill(v->begin(), v->end(), nan);
    return 0;
}

void make_symbol(ProgramSymbol &s, const char *name, char type, int length, void *value, int input_var) {
    s.tag = kProgramSymbolTag;
    s.type = type;
    s.kind_a = 'v';
    s.name = name;
    s.name_len = uint16_t(std::strlen(name));
    s.length = length;
    s.value = value;
    s.value_length = length;
    s.input_var = input_var;
}

}  // namespace

double *LkHarness::block(size_t n) {
    // The extra element gives even n = 0 a usable address. When blocks grows, the inner vectors
    // are moved and keep their buffers, so pointers handed out earlier stay valid.
    blocks.emplace_back(n + 1, 0.0);
    return blocks.back().data();
}

// The level's work arrays, each its own zeroed block of the harness.
void LkHarness::level_arrays(int n, int q, int qq, int n_exprs) {
    RandomLevel &lv = level;
    lv.effects = block(size_t(q));
    lv.z = block(size_t(q));
    lv.scaled_z = block(size_t(q));
    lv.saved_effects = block(size_t(q));
    double **qqs[] = {&lv.g_copy, &lv.g_factor, &lv.g_inv_factor, &lv.g_inverse, &lv.scale_factor,
                      &lv.h_inverse, &lv.hg_inverse, &lv.effect_hessian, &lv.data_hessian};
    for (double **p : qqs) *p = block(size_t(qq));
    // Smaller element types are laid over blocks of doubles, which leaves more room than needed,
    // and the zeroed bytes read as integer zeros.
    lv.zero_pivots = reinterpret_cast<uint8_t *>(block(size_t(q)));
    lv.g_const = reinterpret_cast<int32_t *>(block(size_t(n)));
    lv.dg = block(size_t(n * qq));
    lv.dg_sandwich = block(size_t(n * qq));
    lv.dfactor = block(size_t(n * qq));
    lv.dlogdet_g = block(size_t(n));
    lv.q_work = block(size_t(q) + 1);
    lv.diag_work = block(size_t(q) + 1);
    lv.qq_work = block(size_t(q * q));
    lv.level_work = block(size_t(7 * q));
    // This is a packed triangle of order q + 1: for q = 2 it has 3 * 4 / 2 = 6 elements.
    lv.inner_hessian = block(size_t((q + 1) * (q + 2) / 2));
    lv.inner_hessian_copy = block(size_t((q + 1) * (q + 2) / 2));
    lv.gradient = block(size_t(q + n));
    lv.mixed_block = block(size_t(q * n));
    lv.mixed_last = block(size_t(q * n));
    lv.prior_grad = block(size_t(q));
    lv.prev_subject = block(2);
    lv.expr_saved = block(size_t(n_exprs));
    lv.subject_position = block(1);
    // Room is reserved for 64 support points, while support_size covers only those in use.
    // n_points must therefore be set before this call and may not exceed 64.
    lv.support = block(size_t(64 * (q + 1)));
    lv.support_size = (q + 1) * lv.n_points;
    lv.support_derivs = block(size_t(n * 64 * (q + 1)));
    lv.mixed_sum = block(size_t(q * n));
    // One packed q by q triangle for each joint variable: n = 3 and q = 2 give 5 * 3 = 15
    // elements.
    lv.third = block(size_t((n + q) * qq));
    lv.third_sum = block(size_t((n + q) * qq));
    lv.dlogdet_scale = block(size_t(n));
    lv.dscale_factor = block(size_t(n * qq));
    lv.dg_inverse_sandwich = block(size_t(n * qq));
    lv.zero_block = reinterpret_cast<int32_t *>(block(size_t(n)));
    lv.sg_dmode_base = block(size_t(n * q));
    lv.sg_dmatrix = block(size_t(2 * n * qq));
    lv.skip_dfactor = reinterpret_cast<int32_t *>(block(size_t(n)));
    lv.n_pair = block(size_t(2 * n));
}

void LkHarness::init(const LkModel &m, const std::vector<LkRow> &data, const std::vector<double> &theta, int nlev) {
    // init expects a fresh harness, because the request lists below are extended with push_back
    // and not cleared first.
    lk_current = this;
    host_core_init();
    host_msg_register_services();
    mod_root = host_root();
    mod_session = host_session();
    HOST_REGISTER(host_ds_rewind, fake_rewind);
    HOST_REGISTER(host_ds_read_next, fake_read_next);
    HOST_REGISTER(host_ds_fetch_values, fake_fetch);
    HOST_REGISTER(host_ds_point, fake_point);
    HOST_REGISTER(host_ds_column_view, fake_column_view);
    HOST_REGISTER(host_io_report_status, fake_report);
    HOST_REGISTER(host_program_run, fake_run);
    HOST_REGISTER(host_program_run_prepare, fake_run_prepare);
    HOST_REGISTER(host_program_begin_pass, fake_begin_pass);
    HOST_REGISTER(host_program_report_run, fake_report_run);
    HOST_REGISTER(host_program_report_obs_error, fake_report_obs_error);
    HOST_REGISTER(host_program_failure_site, fake_failure_site);
    HOST_REGISTER(host_program_after_run, fake_after_run);
    HOST_REGISTER(host_ds_match_by_group, fake_match);
    HOST_REGISTER(host_symbol_set_initial, fake_set_initial);
    for (int i = 0; i < 100000; i++) notes[i] = i;
    pos = 0;
    // The issued messages are kept outside the harness, so without this messages() would also
    // report those of an earlier test.
    hm_issued_clear();

    model = m;
    rows = data;
    // ctx.x and each start_values point into this vector, so later changes of the parameters must
    // write its elements and not resize it.
    x = theta;
    int n = m.n_params, q = m.q, qq = q * (q + 1) / 2;

    make_symbol(syms[0], "y", 'n', 8, &y_cell, 1);
    make_symbol(syms[1], "x", 'n', 8, &x_cell, 2);
    make_symbol(syms[2], "s", 'n', 8, &s_cell, 3);
    make_symbol(syms[3], "t", 'c', 8, t_cell, 4);
    for (int i = 0; i < 3; i++) syms[i].next = &syms[i + 1];
    prog.first = &syms[0];
    prog.n_symbols = 4;
    // The size in doubles is rounded down by the division, and the added one covers the remainder.
    area = reinterpret_cast<CompileArea *>(block(sizeof(CompileArea) / sizeof(double) + 1));
    CompiledProgramRecord *pr = &prog;
    // The address of the record is stored, not the record itself; memcpy is used because host_part
    // is addressed as bytes.
    std::memcpy(area->host_part + 16, &pr, sizeof pr);

    ds_head.flags = kDsReadThroughService;
    cursor.ds = reinterpret_cast<HostDataSet *>(&ds_head);
    ctx.input_ds = cursor.ds;
    ctx.input_cursor = &cursor;
    ctx.transfer_binding = &binding;
    ctx.compile_area = area;
    // This has to match the element type of notes, which fake_point reads back as an int.
    ctx.position_note_size = sizeof(int);
    ctx.n_params = n;
    ctx.x = x.data();
    ParamInfo *params = reinterpret_cast<ParamInfo *>(block(n * sizeof(ParamInfo) / sizeof(double) + 1));
    for (int i = 0; i < n; i++) params[i].start_values = &x[i];
    ctx.params = params;
    ctx.optrec = &optrec;
    optrec.fd_code = 1;
    ctx.ll_value = &ll_cell;
    ctx.response_value = &y_cell;
    ctx.method = kVtMethodGauss;
    ctx.adaptive = 1;
    ctx.adaptive_scale = 1;
    ctx.qscalefac = 1.0;
    ctx.singchol = ctx.singvar = ctx.singsweep = 1.110223e-12;
    ctx.ebsteps = 50;
    ctx.ebsubsteps = 20;
    ctx.ebssfrac = 0.8;
    ctx.ebsstol = 1e-8;
    ctx.ebtol = 1.110223024625157e-12;
    ctx.seed = 12345;
    ctx.log_2pi = 1.8378770664093453;
    ctx.nolevel_point_value = block(1);
    ctx.nolevel_gradient = block(size_t(n));
    optrec.gradient = block(size_t(n));
    dp_cells.assign(size_t(n), 0.0);
    // The parameters' entries of the first-derivative request (effects first, below).
    std::vector<int32_t> dp_wrt;
    std::vector<double *> dp_ptrs;
    if (m.eval_dp)
        for (int p = 0; p < n; p++) {
            dp_wrt.push_back(p);
            dp_ptrs.push_back(&dp_cells[size_t(p)]);
        }

    d1_cells.assign(size_t(q), 0.0);
    d2_cells.assign(size_t(qq), 0.0);
    int n_exprs = m.n_exprs ? m.n_exprs : q + qq;
    expr_cells.assign(size_t(n_exprs), 0.0);
    ctx.n_random = nlev;
    // Without a random level the only request is for the parameter derivatives, and only if the
    // model has eval_dp. The local lists are copied into members because d1 keeps pointers to them
    // after init returns.
    if (nlev == 0) {
        ctx.adaptive = 0;
        ctx.adaptive_scale = 0;
        d1_wrt = dp_wrt;
        d1_func.assign(dp_wrt.size(), 0);
        d1_ptrs = dp_ptrs;
        d1.results.count = int32_t(d1_ptrs.size());
        d1.results.value_slots = d1_ptrs.data();
        d1.wrt = d1_wrt.data();
        d1.func = d1_func.data();
        if (m.eval_dp) ctx.deriv_request = &d1;
        return;
    }
    ctx.levels = levels;
    RandomLevel &lv = level;
    lv.n_effects = q;
    lv.n_packed = qq;
    lv.n_exprs = n_exprs;
    if (m.support_points) {
        lv.dist_kind = kVtDistDiscrete;
        lv.n_points = m.support_points;
        ctx.method = kVtMethodDiscrete;
        ctx.adaptive = 0;
    }
    lv.n_point_arrays = q + n;
    lv.n_qp = q * n;
    lv.subject_type = m.character_subject ? 2 : 1;
    // The subject list keeps a pointer to this array, so it must outlive init. Being static, it is
    // one array for all harnesses, and the latest init decides its entry.
    static ProgramSymbol *subject_entry[1];
    subject_entry[0] = m.character_subject ? &syms[3] : &syms[2];
    lv.subject_list.count = 1;
    lv.subject_list.entries = subject_entry;
    for (int k = 0; k < q; k++) {
        // Joint variables number the parameters 0 to n - 1 and the effects from n: with n = 3, the
        // first effect is 3. The effects still come first in the request.
        d1_wrt.push_back(n + k);
        d1_func.push_back(0);
        d1_ptrs.push_back(&d1_cells[size_t(k)]);
    }
    for (size_t k = 0; k < dp_wrt.size(); k++) {
        d1_wrt.push_back(dp_wrt[k]);
        d1_func.push_back(0);
        d1_ptrs.push_back(dp_ptrs[k]);
    }
    // Second derivatives: by effect pairs, or with mixed derivatives by every joint
    // variable (parameters first); third derivatives by effect for each of those.
    int o = m.eval_d3 ? n : 0;
    mixed_cells.assign(size_t(q * n), 0.0);
    third_cells.assign(size_t((n + q) * qq), 0.0);
    for (int r = 0; r < q; r++) {
        for (int c = 0; c < o; c++) {
            d2_func.push_back(r);
            d2_wrt.push_back(c);
            d2_ptrs.push_back(&mixed_cells[size_t(r * n + c)]);
        }
        for (int c = 0; c < q; c++) {   // every pair, as the compiler's request delivers them
            d2_func.push_back(r);
            d2_wrt.push_back(o + c);
            // Both orders of a pair share one packed slot: (0,1) and (1,0) each give 1 * 2 / 2 + 0
            // = 1.
            d2_ptrs.push_back(&d2_cells[size_t(c <= r ? r * (r + 1) / 2 + c : c * (c + 1) / 2 + r)]);
        }
    }
    if (m.eval_d3) {
        ctx.mixed_derivs = 1;
        for (size_t w = 0; w < d2_func.size(); w++) {
            int mrow = d2_func[w], col = d2_wrt[w];
            for (int l = 0; l < q; l++) {
                int hi = std::max(l, mrow), lo = std::min(l, mrow);
                // func is the position of a second derivative in the d2 request, so the d2 lists
                // must be complete before this loop; wrt is the effect counted from 0.
                d3_func.push_back(int32_t(w));
                d3_wrt.push_back(l);
                // The slot is the triangle of the joint variable col, then the ordered effect
                // pair. With n = 3, q = 2, col = 3 and the pair (1,0), it is 3 * 3 + 1 + 0 = 10.
                d3_ptrs.push_back(&third_cells[size_t(col * qq + hi * (hi + 1) / 2 + lo)]);
            }
        }
        d3.results.count = int32_t(d3_ptrs.size());
        d3.results.value_slots = d3_ptrs.data();
        d3.wrt = d3_wrt.data();
        d3.func = d3_func.data();
        lv.d3_request = &d3;
    }
    if (m.dexprs) {
        dx_cells.assign(size_t(n_exprs * n), 0.0);
        // A trial evaluation at the starting parameters finds the nonzero derivatives, and only
        // those are requested. One that is zero there but not elsewhere would be left out, so the
        // starting values must avoid such points.
        m.dexprs(x.data(), dx_cells.data());
        for (int e = 0; e < n_exprs; e++)
            for (int p = 0; p < n; p++)
                if (dx_cells[size_t(e * n + p)] != 0.0) {
                    dx_func.push_back(e);
                    dx_wrt.push_back(p);
                    dx_ptrs.push_back(&dx_cells[size_t(e * n + p)]);
                }
        dx.results.count = int32_t(dx_ptrs.size());
        dx.results.value_slots = dx_ptrs.data();
        dx.wrt = dx_wrt.data();
        dx.func = dx_func.data();
        lv.expr_deriv_request = &dx;
    }
    for (int k = 0; k < n_exprs; k++) expr_ptrs.push_back(&expr_cells[size_t(k)]);
    // Counts and pointers are taken once the lists are complete, since another push_back could
    // move their storage.
    d1.results.count = int32_t(d1_ptrs.size());
    d1.results.value_slots = d1_ptrs.data();
    d1.wrt = d1_wrt.data();
    d1.func = d1_func.data();
    d2.results.count = int32_t(d2_ptrs.size());
    d2.results.value_slots = d2_ptrs.data();
    d2.wrt = d2_wrt.data();
    d2.func = d2_func.data();
    lv.d1_request = &d1;
    lv.d2_request = &d2;
    lv.expr_values = expr_ptrs.data();

    level_arrays(n, q, qq, n_exprs);
}

// The parameter b0 (the first) comes from a PARMS data set read BY group; its symbol
// stands in as the fourth program symbol.
void LkHarness::use_parms(const std::vector<std::vector<double>> &values) {
    parms_rows = values;
    parms_head.flags = kDsReadThroughService;
    parms_cursor.ds = reinterpret_cast<HostDataSet *>(&parms_head);
    parms_values.assign(4, 0.0);
    parms_symbols = {&syms[3]};
    parms.column_layout = 1;
    parms.bydata = 1;
    parms.ds = parms_cursor.ds;
    parms.binding = &parms_binding;
    parms.n_params = 1;
    parms.symbols = parms_symbols.data();
    parms.values = parms_values.data();
    parms.cursor = &parms_cursor;
    ctx.parms_data = &parms;
    ctx.params[0].symbol = &syms[3];
    ctx.params[0].n_start = 1;
}

int LkHarness::read_group() {
    lk_current = this;
    // Only the main data set returns to its first row. The PARMS position stays where it was, so
    // repeated calls go on through its rows unless the data set is rewound.
    pos = 0;
    return vt_read_by_group(&ctx);
}

double LkHarness::evaluate(int Q) {
    lk_current = this;
    pos = 0;
    ctx.qpoints = Q;
    ctx.qpoints_option = Q;
    last_read = vt_read_by_group(&ctx);
    // A failed step returns 0.0, which is also a possible objective, so callers must check
    // last_read and last_pass. After a failed read, last_pass still holds its earlier value.
    if (last_read != 0) return 0.0;
    last_pass = vt_initial_data_pass(&ctx);
    if (last_pass != 0) return 0.0;
    // The rule needs the point count set above and must be ready before the objective; without
    // random effects there is nothing to integrate.
    if (ctx.n_random > 0) vt_gauss_hermite_rule(&ctx);
    vt_objective(&ctx);
    return ctx.objective_value;
}

double LkHarness::evaluate_gradient(int Q, std::vector<double> &grad) {
    optrec.fd_code = 0;   // the rule builder then gives every grid cell its gradient arrays
    ctx.deriv_order = 1;
    double f = evaluate(Q);
    // The copy is made even if evaluate stopped early, in which case these are not new
    // derivatives; last_read and last_pass tell.
    grad.assign(optrec.gradient, optrec.gradient + ctx.n_params);
    ctx.deriv_order = 0;
    return f;
}

std::vector<int> LkHarness::messages() const {
    std::vector<int> out;
    for (const HmIssued &m : hm_issued())
        if (m.catalogue == kVtMsgs) out.push_back(m.number);
    return out;
}

void LkHarness::clear_messages() const { hm_issued_clear(); }
