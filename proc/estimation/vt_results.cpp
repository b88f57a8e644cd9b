// Result tables after the estimation: StartingValues and ParameterEstimates with their
// t tests, the parameter matrices, FitStatistics; and the per-run estimation record.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/parse/vt_parse.h"

namespace {

// The context keeps the extension's instance untyped. A null passes straight through the cast, so
// callers test the result before using it.
ZnloInstance *instance(ProcContext *ctx) { return static_cast<ZnloInstance *>(ctx->znlo_inst); }

// Null when the run has no optimizer problem; the tables then print without parameter names.
const NlpName *names(ProcContext *ctx) { return ctx->optrec ? ctx->optrec->param_names : nullptr; }

// The cell points at the name's text instead of copying it, so the name array must outlive the row
// that is written from it. Without names, or with a maximum name length of 0, the cell stays
// empty.
void name_cell(ProcContext *ctx, int i, OutputTextCell *cell) {
    const NlpName *nm = names(ctx);
    *cell = OutputTextCell{0, 0, nullptr};
    if (nm && ctx->param_name_max != 0) *cell = OutputTextCell{0, nm[i].len, nm[i].text};
}

// Whether the covariance table shows estimate i's variance: below SINGVAR it is missing.
bool variance_shown(const double *cov, int i, double singvar) { return cov && vt_packed_at(cov, i, i) >= singvar; }

}  // namespace

// The record lives in the run's memory, as do the arrays it points to.
void vt_estimation_begin_run(ProcContext *ctx) {
    if (!ctx->estimation) ctx->estimation = static_cast<VtEstimation *>(vt_setup_alloc(sizeof(VtEstimation)));
    // Clearing the record also drops n_alloc and the array pointers, so the next
    // vt_estimation_arrays call allocates afresh even when the record itself is reused.
    std::memset(static_cast<void *>(ctx->estimation), 0, sizeof *ctx->estimation);
    // The back pointer has to follow the memset, which would wipe it.
    ctx->estimation->ctx = ctx;
}

// Starts the record on first use and otherwise returns it as it stands, so calling this in the
// middle of a run loses no results.
VtEstimation *vt_estimation(ProcContext *ctx) {
    if (!ctx->estimation) vt_estimation_begin_run(ctx);
    return ctx->estimation;
}

// Returns 0 when the arrays can hold n parameters and 1016 when an allocation fails; vt_optimize
// treats a nonzero result as out of memory. Arrays that are already large enough are kept with
// their contents, so a record sized for 5 parameters serves 3 unchanged.
int vt_estimation_arrays(VtEstimation *e, int n) {
    // The pointer is tested too because a freshly cleared record has n_alloc 0, which would
    // satisfy n = 0 with nothing allocated.
    if (e->n_alloc >= n && e->cov_estimates) return 0;
    // Length of a packed triangle: n = 3 gives 6. Widening before the multiplication keeps the
    // product out of int range limits.
    const size_t packed = static_cast<size_t>(n) * (n + 1) / 2;
    HostMemory *mem = mod_root->memory;
    // The extra element keeps each request above zero bytes when n is 0.
    e->cov_estimates = static_cast<double *>(mod_alloc(mem, sizeof(double) * (packed + 1), kMemRecord));
    e->display = static_cast<double *>(mod_alloc(mem, sizeof(double) * (packed + 1), kMemRecord));
    e->std_errors = static_cast<double *>(mod_alloc(mem, sizeof(double) * (n + 1), kMemRecord));
    e->deriv_row = static_cast<double *>(mod_alloc(mem, sizeof(double) * (n + 1), kMemRecord));
    e->gf_y = static_cast<double *>(mod_alloc(mem, sizeof(double) * (n + 1), kMemRecord));
    if (!e->cov_estimates || !e->display || !e->std_errors || !e->deriv_row || !e->gf_y) return 1016;
    // Errors read as missing, not as leftover memory, until a run stores its own.
    for (int i = 0; i < n; ++i) e->std_errors[i] = num_missing;
    // Set last, so a failed allocation does not pass for the new capacity.
    e->n_alloc = n;
    return 0;
}

// The extension's records as the tables read them.
VtRunView vt_view_of_extension(const ZnloInstance *inst) {
    // The view borrows the extension's arrays, so it must not outlive them. Scalars such as f and
    // iteration are copied as they stand at this call.
    VtRunView v{};
    const ZnloBoundsRec *b = inst->bounds;
    const ZnloIterateRec *it = inst->iterate;
    v.n = inst->problem->n;
    v.x = it->x;
    v.gradient = inst->problem->gradient;
    v.maximize = inst->problem->maximize;
    v.bounds_present = b->present != 0;
    v.active_bounds = b->active_bounds;
    v.active_constraints = b->active_constraints;
    v.status = b->status;
    v.lower = b->lower;
    v.upper = b->upper;
    v.tol_base = b->tol_base;
    v.tol_exp = it->exponent;
    v.technique = inst->technique->technique;
    v.f = inst->problem->f;
    v.iteration = it->iteration;
    v.calls = it->n_value;
    v.restarts = it->restarts;
    v.flag1_count = it->flag1_count;
    v.last_released = b->last_released;
    v.max_grad = it->max_grad;
    v.slope = it->slope;
    v.ridge = it->ridge;
    v.rho = it->rho;
    v.step = it->step;
    v.lambda = it->lambda;
    v.min_iter = inst->event->min_iter;
    v.iter_limit = inst->event->iter_limit;
    v.func_limit = inst->event->func_limit;
    v.time_limit = inst->event->time_limit;
    v.crit_runs = inst->event->crit_runs;
    return v;
}

// Fills the same view from the library's problem, which lets vt_estimates_table serve both paths
// without knowing which one ran. Here too the arrays are borrowed and the scalars copied.
VtRunView vt_view_of_problem(const NlpProblem *p) {
    VtRunView v{};
    v.n = p->n;
    v.x = p->x;
    v.gradient = p->gradient;
    v.maximize = p->maximize;
    v.bounds_present = p->has_bounds != 0;
    v.active_bounds = p->n_active_bounds;
    v.active_constraints = p->n_active;
    v.status = p->status;
    v.lower = p->lower;
    v.upper = p->upper;
    v.tol_base = p->feas_tol;
    v.tol_exp = p->tol_exp;
    v.technique = p->technique;
    v.f = p->f;
    v.iteration = p->iteration;
    v.calls = p->func_calls;
    v.restarts = p->restarts;
    v.flag1_count = p->iter_flag;
    v.last_released = p->last_released;
    v.max_grad = p->max_proj_grad;
    // The history's slope is the directional derivative: the library keeps the
    // decrease its model predicts, which is its negative. The simplex techniques keep
    // the spread of their vertex values there, shown as it stands.
    const bool simplex = p->technique == kNlpNmsimp || p->technique == kNlpNmsim2;
    // A predicted decrease of 0.02 thus becomes a slope of -0.02, while a simplex spread of 0.02
    // keeps its sign.
    v.slope = simplex ? p->dir_measure : -p->dir_measure;
    v.ridge = p->ridge;
    v.rho = p->radius;
    v.step = p->step;
    v.lambda = p->lambda;
    v.min_iter = p->min_iter;
    v.iter_limit = p->max_iter;
    v.func_limit = p->max_func;
    v.time_limit = p->max_time;
    v.crit_runs = p->crit_runs;
    return v;
}

// The caller must have set table_mode in the record beforehand, since that decides between
// starting values and final estimates. The return is 0 whether or not a table was written.
int write_parameter_estimates_ext(ProcContext *ctx) {
    VtEstimation *e = vt_estimation(ctx);
    ZnloInstance *inst = instance(ctx);
    if (!e || !inst) return 0;
    e->std_source = e->std_errors;
    vt_estimates_table(ctx, vt_view_of_extension(inst));
    return 0;
}

// A negative mode prints the starting values. A positive one prints the final estimates, with
// errors and tests only if opt_status is above 0, so vt_optimize can pass 1 after a failed run as
// well.
void vt_parameter_estimates_table(ProcContext *ctx, int mode) {
    VtEstimation *e = vt_estimation(ctx);
    NlpProblem *p = ctx->optrec;
    if (!e || !p) return;
    e->table_mode = mode;
    e->std_source = e->std_errors;
    vt_estimates_table(ctx, vt_view_of_problem(p));
}

// Columns are bound once to the addresses of local variables and of fields in e->tt. Each pass of
// the row loop refills that storage and mod_table_row writes what it then holds, so everything a
// row shows must be set before that call.
void vt_estimates_table(ProcContext *ctx, const VtRunView &v) {
    VtEstimation *e = vt_estimation(ctx);
    const int n = v.n;
    const double *x = v.x;
    const bool starting = e->table_mode < 0;
    // Mode 0 therefore gives a ParameterEstimates table without the inference columns.
    const bool inference = e->table_mode > 0 && ctx->opt_status > 0;
    const bool with_gradient = ctx->optrec && ctx->optrec->gradient_fn;
    // Starting values show the bounds whenever the problem has them; the final table gets its
    // bound column only if at least one bound is active.
    const bool B = v.bounds_present && (starting || v.active_bounds > 0);
    // Each step of the exponent loosens the tolerance tenfold: a base of 1e-8 with exponent 2
    // gives 1e-6. An exponent of 0 leaves the base.
    double c = v.tol_base;
    for (int k = 0; k < v.tol_exp; ++k) c *= 10.0;
    char fixed_texts[3][12], violation[2][12];
    if (B) {
        zmsgtxa(kNlpMsgs, kNlpMsgLabelsActiveBounds, &fixed_texts[0][0], 12, 3);
        zmsgtxa(kNlpMsgs, kNlpMsgLabelsBoundFeasibility, &violation[0][0], 12, 2);
    }

    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = starting ? "StartingValues" : "ParameterEstimates",
                              .label = starting ? kHostLabelStartingValues : kHostLabelParameterEstimates}))
        return;
    OutputTextCell pname{}, active{};
    // The record is shared with vt_t_test: this function sets the estimate, error, DF and alpha,
    // and binds the t value, p-value and limits without assigning them itself.
    TTestRecord &tt = e->tt;
    double gradient = 0, lower_bc = 0, upper_bc = 0;
    int width = ctx->param_name_max > 9 ? ctx->param_name_max : 9;
    mod_table_column(t, {kOutTypeCounted, "Parameter", &pname, width});
    mod_table_column(t, {kOutTypeDouble, "Estimate", &tt.estimate});
    if (inference) {
        mod_table_column(t, {kOutTypeDouble, "StandardError", &tt.std_error});
        mod_table_column(t, {kOutTypeDouble, "DF", &tt.df});
        mod_table_column(t, {kOutTypeDouble, "tValue", &tt.t_value});
        mod_table_column(t, {kOutTypeDouble, "Probt", &tt.p_value});
        mod_table_column(t, {kOutTypeDouble, "Alpha", &tt.alpha});
        mod_table_column(t, {kOutTypeDouble, "Lower", &tt.lower});
        mod_table_column(t, {kOutTypeDouble, "Upper", &tt.upper});
    }
    if (with_gradient) mod_table_column(t, {kOutTypeDouble, "Gradient", &gradient});
    if (B && starting) {
        mod_table_column(t, {kOutTypeDouble, "LowerBC", &lower_bc});
        mod_table_column(t, {kOutTypeDouble, "UpperBC", &upper_bc});
    }
    if (B && !starting) mod_table_column(t, {kOutTypeCounted, "ActiveBC", &active, 12});
    mod_table_columns_end(t);
    mod_table_template(t, starting ? "Quen.VTR.StartingValues" : "Quen.VTR.ParameterEstimates");

    // SINGVAR is a limit on variances, so its root is the limit on errors. With SINGVAR 1e-8 and
    // an estimate of 0.01 the limit below is 1e-4 * 0.01 = 1e-6; an estimate of 500 is capped at
    // 1e-4. At an estimate of 0 the limit is 0 and no error is replaced.
    const double root_singvar = std::sqrt(ctx->singvar);
    for (int i = 0; i < n; ++i) {
        name_cell(ctx, i, &pname);
        tt.estimate = x[i];
        if (inference) {
            double s = e->std_source ? e->std_source[i] : num_missing;
            // This also catches the NaN that the square root of a negative variance yields.
            if (!std::isfinite(s) || s < 0) s = num_missing;
            // What counts as no error at all is small on the estimate's own scale as well:
            // a variance of 1e-7 (data in units 1e5 too large) has standard errors near 1e-7,
            // which the bare sqrt(SINGVAR) would print as 0. Where the covariance table
            // leaves the variance out, the error is not known to be 0 either: missing.
            else if (s < root_singvar * std::fmin(1.0, std::fabs(x[i])))
                s = variance_shown(vt_estimates_covariance(e), i, ctx->singvar) ? 0 : num_missing;
            tt.std_error = s;
            tt.df = ctx->df;
            tt.alpha = ctx->alpha;
        }
        // Reset for each row so that the mark of an earlier parameter does not carry over.
        active = OutputTextCell{0, 0, "            "};
        if (B) {
            bool marked = false;
            const char *text = nullptr;
            // Status 1 takes the lower bound's text and -1 the upper's. Status 2 has its own text,
            // which the nearness tests below leave alone, though a violation still replaces it.
            const int st = v.status[i];
            if (st == 2) text = fixed_texts[0];
            else if (st == 1) text = fixed_texts[1];
            else if (st == -1) text = fixed_texts[2];
            // A nonzero status without a text here, such as 3, shows a mark only if one of the
            // tests below supplies the text.
            marked = st != 0;
            const double lo = v.lower[i], up = v.upper[i], est = x[i];
            // Values at or beyond kNumBig in size stand for no bound on that side.
            if (lo > -kNumBig) {
                // The tolerance scales with the bound: c = 1e-8 and a bound of 99 give 1e-6.
                // Adding 1 keeps it from vanishing at a bound of 0.
                double w = c * (std::fabs(lo) + 1);
                if (est - lo < -w) {
                    text = violation[1];
                    marked = true;
                }
                // Only parameters that already have a nonzero status are matched to a bound by
                // distance; one that merely lies close to it stays unmarked.
                if (st != 2 && st != 0 && w > std::fabs(est - lo)) {
                    text = fixed_texts[1];
                    marked = true;
                }
            }
            // The upper side runs second, so its text wins when both sides match, as with a range
            // narrower than the tolerance.
            if (up < kNumBig) {
                double w = c * (std::fabs(up) + 1);
                if (up - est < -w) {
                    text = violation[1];
                    marked = true;
                }
                if (st != 2 && st != 0 && w > std::fabs(up - est)) {
                    text = fixed_texts[2];
                    marked = true;
                }
            }
            if (marked && text) {
                active = OutputTextCell{0, 12, text};
                // A marked parameter gets no error. This must precede vt_t_test, which then sees
                // the missing value instead of the computed error.
                tt.std_error = num_missing;
            }
            if (starting) {
                lower_bc = lo > -kNumBig ? lo : num_missing;
                upper_bc = up < kNumBig ? up : num_missing;
            }
        }
        if (inference) vt_t_test(&tt);
        if (with_gradient) {
            double g = v.gradient ? v.gradient[i] : num_missing;
            // For a maximised objective the stored gradient has the opposite sign, so it is turned
            // back for display. A non-finite value is left untouched.
            gradient = v.maximize && std::isfinite(g) ? -g : g;
        }
        mod_table_row(t);
    }
    mod_table_finish(t);
}

// The Hessian display buffer from a packed matrix, or from n diagonal values.
void vt_display_hessian(VtEstimation *e, int n, const double *values, bool diagonal) {
    const size_t packed = static_cast<size_t>(n) * (n + 1) / 2;
    if (diagonal) {
        // In the diagonal case values must not be e->display itself, since this memset would erase
        // them before they are copied.
        std::memset(e->display, 0, sizeof(double) * packed);
        // Diagonal element j of the packed triangle sits at j(j+1)/2 + j, so j = 2 lands at index
        // 5.
        for (int j = 0; j < n; ++j) e->display[j * (j + 1) / 2 + j] = values[j];
    } else if (values != e->display) {
        // Skipped when the matrix is already in the buffer, because memcpy on overlapping memory
        // is undefined.
        std::memcpy(e->display, values, sizeof(double) * packed);
    }
}

// Relies on table_mode set by the caller. Modes up to 0 need the extension's Hessian and unpack it
// into the display buffer; for higher modes vt_matrix_table reads the covariance and ignores the
// buffer.
int write_matrix_table_ext(ProcContext *ctx) {
    VtEstimation *e = vt_estimation(ctx);
    ZnloInstance *inst = instance(ctx);
    if (!e || !inst || !e->deriv_row) return 0;
    const int n = inst->problem->n;
    if (e->table_mode <= 0) {
        if (!e->ext_hessian) return 0;
        vt_display_hessian(e, n, e->ext_hessian, inst->hessian->storage == 2);
    }
    vt_matrix_table(ctx, n, e->display);
    return 0;
}

// Prints one symmetric matrix in full from its packed triangle. The correlations have no storage
// of their own: they are derived row by row from the covariance, so cov_estimates must be filled
// before a positive mode is used.
void vt_matrix_table(ProcContext *ctx, int n, const double *hessian) {
    VtEstimation *e = vt_estimation(ctx);
    const int mode = e->table_mode;
    // Affects labels and titles only; the numbers come from cov_estimates either way.
    const bool S = ctx->empirical && e->crossprod_ready;
    const double *M = mode <= 0 ? hessian : e->cov_estimates;
    static const char *const kNames[4] = {"StartingHessian", "Hessian", "CovMatParmEst", "CorrMatParmEst"};
    // Modes -1, 0, 1 and 2 select entries 0 to 3. A mode above 2 falls back to the covariance.
    const int which = mode < 0 ? 0 : mode > 2 ? 2 : mode + 1;
    const int labels[4] = {kHostLabelStartHessian, kHostLabelHessian, S ? kHostLabelEcovParm : kHostLabelCovParm,
                           S ? kHostLabelEcorrParm : kHostLabelCorrParm};
    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = kNames[which], .label = labels[which], .create_option = true})) return;
    if (which == 2)
        mod_table_title(t, "Title", host_label_text(kVtMsgs, S ? kVtMsgTitleEcovParm : kVtMsgTitleCovParm));
    if (which == 3)
        mod_table_title(t, "Title", host_label_text(kVtMsgs, S ? kVtMsgTitleEcorrParm : kVtMsgTitleCorrParm));
    int row_number = 0;
    OutputTextCell pname{};
    const NlpName *nm = names(ctx);
    int width = 0;
    for (int i = 0; nm && i < n; ++i) width = nm[i].len > width ? nm[i].len : width;
    mod_table_column(t, {kOutTypeInt, "Row", &row_number, 0, host_label_text(kHostLabels, kHostLabelRow)});
    mod_table_column(t, {kOutTypeCounted, "Parameter", &pname, width > 32 ? 32 : width});
    for (int k = 0; k < n; ++k) {
        const char *name = nm ? nm[k].text : "";
        int64_t len = nm ? nm[k].len : 0;
        // Each parameter's column is bound to its own element of deriv_row, which serves as the
        // row buffer and so needs room for n values.
        mod_table_column(t, {.type = kOutTypeDouble, .name = name, .storage = &e->deriv_row[k],
                             .label = host_make_string(name, len), .header = "Parm", .name_len = len});
    }
    mod_table_columns_end(t);
    char path[64];
    std::snprintf(path, sizeof path, "Quen.VTR.%s", kNames[which]);
    mod_table_template(t, path);
    const double tol = ctx->singvar;
    for (int i = 0; i < n; ++i) {
        row_number = i + 1;
        pname = nm ? OutputTextCell{0, nm[i].len, nm[i].text} : OutputTextCell{0, 0, nullptr};
        const double di = vt_packed_at(M, i, i);
        for (int k = 0; k < n; ++k) {
            const double dk = vt_packed_at(M, k, k), m = vt_packed_at(M, i, k);
            double v;
            // Hessian elements print as stored. A covariance is shown only if both its variances
            // reach SINGVAR, while the diagonal of the correlations is 1 even for a variance too
            // small to show.
            if (which <= 1) v = m;
            else if (which == 2) v = variance_shown(M, i, tol) && variance_shown(M, k, tol) ? m : num_missing;
            else if (k == i) v = 1;
            else if (di > tol && dk > tol) {
                // Dividing by one root at a time avoids forming di * dk, which could overflow or
                // underflow. A covariance of 3 with variances 4 and 9 gives 3 / 2 / 3 = 0.5.
                v = m / std::sqrt(di) / std::sqrt(dk);
                // Rounding can push a near-perfect correlation just past 1 in size.
                v = v > 1 ? 1 : v < -1 ? -1 : v;
            } else v = num_missing;
            e->deriv_row[k] = v;
        }
        mod_table_row(t);
    }
    mod_table_finish(t);
}

// Here f is the negative log likelihood. With f = 100, 3 parameters, 50 observations and 10
// subjects the rows are 200, 206, about 206.52 and about 206.91.
void vt_fit_statistics(ProcContext *ctx, double f, bool first_level) {
    const double p = ctx->n_params;
    const double N = ctx->n_obs_used;
    // Raising the count to at least p + 2 keeps the AICC divisor m - p - 1 at 1 or more, so few
    // observations cannot make it zero or negative.
    const double m = N > p + 2 ? N : p + 2;
    double M = N;
    const int li = first_level ? 0 : ctx->n_random - 1;
    // BIC counts the subjects of the chosen level, or the observations without RANDOM statements.
    // The n_random test comes first because li can be -1 in that case.
    if (ctx->n_random > 0 && ctx->levels && ctx->levels[li]) M = ctx->levels[li]->n_subjects_rep;
    const double values[4] = {2 * f, 2 * (f + p), 2 * (f + p * m / (m - p - 1)), 2 * f + p * std::log(M)};
    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = "FitStatistics", .label = kHostLabelFitStatistics})) return;
    char descr[40];
    double value = 0;
    mod_table_column(t, {kOutTypeFixedText, "Descr", descr, 40, host_label_text(kHostLabels, kHostLabelDescription)});
    mod_table_column(t, {kOutTypeDouble, "Value", &value, 0, host_label_text(kHostLabels, kHostLabelValue)});
    mod_table_columns_end(t);
    mod_table_template(t, "Quen.VTR.FitStatistics");
    static const int kDescr[4] = {kVtMsgFitM2ll, kVtMsgFitAic, kVtMsgFitAicc, kVtMsgFitBic};
    for (int r = 0; r < 4; ++r) {
        vt_message_into(descr, 40, kVtMsgs, kDescr[r]);
        value = values[r];
        mod_table_row(t);
    }
    mod_table_finish(t);
}
