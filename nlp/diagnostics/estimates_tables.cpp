// The optimizer's ParameterEstimates table at the start and after the run, with the
// objective note, and the companion tables FiniteDiff, Lagrange (or its note for
// bounds), ProjGrad and OptStartRes, followed by the constraint tables.
#include "nlp/diagnostics/diag_internal.h"

#include <cstdio>

#include "module/module.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

namespace {

// One table through the sequence create, title, columns, template, rows, publish, on a
// writer of its own: the first failed request is reported and ends the table (and the
// caller's output).
bool create(ModTableWriter &w, const char *name, int label, const char *title_slot, int title) {
    return mod_table_create(w, {.name = name, .label = label, .create_option = true}) &&
           mod_table_title(w, title_slot, host_label_text(kNlpMsgs, title));
}

// Closes the column list, so it must follow the last column and precede the first row. The
// template is found by the table's name under a common prefix.
bool end_columns(ModTableWriter &w, const char *name) {
    if (!mod_table_columns_end(w)) return false;
    char path[64];
    std::snprintf(path, sizeof path, "Lume.NLP.%s", name);
    return mod_table_template(w, path);
}

// A count of 998 gives width 3, 999 gives 4 and 9999 gives 5.
int number_width(int count) { return count <= 998 ? 3 : count <= 9998 ? 4 : 5; }

// The name of parameter (or function) j: its own, or prefix and j + 1 in 8 characters.
void name_of(const NlpName *names, int name_len, const char *prefix, int j, char *buffer, OutputTextCell &cell) {
    if (name_len > 0 && names) {
        cell.text = names[j].text;
        cell.length = names[j].len;
        return;
    }
    // The cell points into the caller's buffer and does not copy it, so the buffer must live until
    // the row is written. The length is given as 8 and does not rely on a terminator.
    host_make_indexed_name(buffer, prefix, j + 1);
    cell.text = buffer;
    cell.length = 8;
}

// Each unit of tol_exp loosens the tolerance tenfold: 1e-8 with tol_exp 2 becomes 1e-6. Zero or
// less leaves it as it is.
double effective_tol(const NlpProblem *p) {
    double tol = p->feas_tol;
    for (int e = 0; e < p->tol_exp; ++e) tol *= 10.0;
    return tol;
}

// Relative for large bounds and absolute near zero: with tol 1e-8 the margin is 1.01e-6 at a bound
// of 100 and 1e-8 at a bound of 0.
bool near(double x, double b, double tol) { return std::fabs(x - b) < (std::fabs(b) + 1.0) * tol; }

// The degrees of freedom of the t tests: those of the covariance computation when it
// stored a covariance matrix in this run, else 0.
int t_test_df(NlpProblem *p) {
    void *file = diag_stream(p);
    if (!file) return 0;
    // A stream that no derivative call has written yet has no directory: no
    // covariance, so no t tests (the writers end the run on a real I/O failure).
    int32_t dir[12];
    // The directory sits at the start of the stream, and a negative covariance slot means that no
    // matrix was stored. All failures here end in 0, which the caller shows as missing t values.
    if (host_util_seek(static_cast<HostUtilFile *>(file), 0) != 0 ||
        host_util_read(static_cast<HostUtilFile *>(file), dir, sizeof dir) != 0 || dir[kSlotCovariance] < 0)
        return 0;
    NlpDerivRequests rq = nlp_job_requests(p);
    double v, s;
    nlp_cov_scale(p, nlp_cov_resolved_type(p, &rq), &v, &s, 0);
    // A fraction is cut off, so 27.9 becomes 27. The cap comes before the cast because converting
    // a double outside the int range is undefined.
    return v > 2147483647.0 ? 2147483647 : static_cast<int>(v);
}

// A note of its own: a failure is reported and ends the caller's output.
bool note(NlpProblem *p, void *text, int layout) {
    ModTableWriter w = nlp_table_writer(p);
    return mod_output_note(w, {text, layout, true, 'c'});
}

// Under maximization the problem holds negated values, so -12.5 is shown as 12.5. Missing and
// infinite values pass through, since a changed sign would not mean anything for them.
double user_sign(const NlpProblem *p, double v) { return p->maximize && !nlp_is_missing_or_inf(v) ? -v : v; }

// A negative mode describes the start and any other the result; -10 is a short form without the
// gradient. Columns are bound to local variables, and each row request writes what they hold at
// that moment, so every bound variable has to be set before mod_table_row.
bool parameter_estimates(NlpProblem *p, int mode) {
    const int n = p->n;
    const double miss = num_missing;
    const double tol = effective_tol(p);
    // At the result a free parameter within the tolerance of a bound is one the run's end
    // found off it on its own scale (nlp_result_bounds_held): there the status says.
    const bool by_tol = mode < 0;
    // Columns are fixed before the first row, so this pass finds out beforehand whether any row
    // will carry a mark. Its tests must stay in step with those in the row loop, or a mark could
    // arise without a column to show it.
    bool active_column = false;
    if (p->has_bounds)
        for (int j = 0; j < n && !active_column; ++j) {
            if (p->status[j] != 0) active_column = true;
            double x = p->x[j], l = p->lower[j], u = p->upper[j];
            // A bound at -kNumBig or kNumBig stands for no bound and is not tested.
            if (l > -kNumBig && ((by_tol && near(x, l, tol)) || x < l - (std::fabs(l) + 1.0) * tol)) active_column = true;
            if (u < kNumBig && ((by_tol && near(x, u, tol)) || x > u + (std::fabs(u) + 1.0) * tol)) active_column = true;
        }
    const bool se_cols = mode >= 0 && mode != -10 && p->cov_vector;
    const bool grad_col = mode != -10 && p->gradient_fn;
    const bool bound_cols = mode < 0 && p->has_bounds;

    int number = 0;
    char name_buf[8];
    OutputTextCell name{}, mark{};
    double estimate = miss, se = miss, tval = miss, prob = miss, grad = miss, lower = miss, upper = miss;
    char mark_text[12];
    ModTableWriter t = nlp_table_writer(p);
    if (!create(t, "ParameterEstimates", mode < 0 ? kNlpMsgTableOptStart : kNlpMsgTableOptResults, "TitleText1",
                mode < 0 ? kNlpMsgTitleStartParams : kNlpMsgTitleResultParams))
        return false;
    bool ok = mod_table_column(t, {kOutTypeInt4, "Number", &number, number_width(n)}) &&
              mod_table_column(t, {kOutTypeCounted, "Parameter", &name, p->max_name_len > 10 ? p->max_name_len : 10}) &&
              mod_table_column(t, {kOutTypeDouble, "Estimate", &estimate});
    if (ok && se_cols)
        ok = mod_table_column(t, {kOutTypeDouble, "AppStdErr", &se}) &&
             mod_table_column(t, {kOutTypeDouble, "tValue", &tval}) &&
             mod_table_column(t, {kOutTypeDouble, "Probt", &prob});
    if (ok && grad_col) ok = mod_table_column(t, {kOutTypeDouble, "GradObj", &grad});
    if (ok && bound_cols)
        ok = mod_table_column(t, {kOutTypeDouble, "LowerBC", &lower}) &&
             mod_table_column(t, {kOutTypeDouble, "UpperBC", &upper});
    if (ok && p->has_bounds && active_column) ok = mod_table_column(t, {kOutTypeCounted, "ActiveBC", &mark, 12});
    if (!ok || !end_columns(t, "ParameterEstimates")) return false;

    // Reads the job's stream, so it is called only when the t columns exist.
    const int df = se_cols ? t_test_df(p) : 0;
    for (int j = 0; j < n; ++j) {
        number = j + 1;
        name_of(p->param_names, p->max_name_len, "X", j, name_buf, name);
        estimate = p->x[j];
        if (se_cols) {
            se = p->cov_vector[j];
            // Without a usable standard error or degrees of freedom, both the t value and its
            // probability stay missing, while the standard error itself is still shown as it is.
            if (nlp_is_missing_or_inf(se) || df == 0) {
                tval = prob = miss;
            } else {
                // An estimate of 3 with standard error 1.5 gives t = 2, and the probability is
                // taken from its square, 4. An estimate of exactly 0 gives t = 0 whatever the
                // error, and a vanishing error gives the limit 9999.99 instead of a division by
                // zero.
                double tv = p->x[j] == 0.0 ? 0.0 : (se > kNumMinNormal ? p->x[j] / se : 9999.99);
                if (tv > 9999.99) tv = 9999.99;
                if (tv < -9999.99) tv = -9999.99;
                tval = tv;
                prob = num_t_two_sided_p(tv * tv, df);
            }
        }
        if (grad_col) grad = user_sign(p, p->gradient[j]);
        if (bound_cols) {
            lower = p->lower[j] == -kNumBig ? miss : p->lower[j];
            upper = p->upper[j] == kNumBig ? miss : p->upper[j];
        }
        if (p->has_bounds && active_column) {
            const char *m = "            ";
            double x = p->x[j], l = p->lower[j], u = p->upper[j];
            // Status 2 is a fixed parameter, other positive values the lower bound and negative
            // ones the upper. Only status 0 is judged by distance.
            if (p->status[j] == 2) m = " Equal BC ";
            else if (p->status[j] > 0) m = " Lower BC ";
            else if (p->status[j] < 0) m = " Upper BC ";
            else {
                // Later tests overwrite earlier ones, so a start value near both bounds is marked
                // as upper.
                if (l > -kNumBig && x < l - (std::fabs(l) + 1.0) * tol) m = "Violat. BC";
                if (l > -kNumBig && by_tol && near(x, l, tol)) m = " Lower BC ";
                if (u < kNumBig && x > u + (std::fabs(u) + 1.0) * tol) m = "Violat. BC";
                if (u < kNumBig && by_tol && near(x, u, tol)) m = " Upper BC ";
            }
            std::memset(mark_text, ' ', sizeof mark_text);
            // The marks have 10 characters and the cell 12; the blanks set before fill the rest,
            // as the cell carries no terminator.
            std::memcpy(mark_text, m, std::strlen(m));
            mark.text = mark_text;
            mark.length = 12;
        }
        if (!mod_table_row(t)) return false;
    }
    return mod_table_finish(t);
}

// Returns nothing, so a failure here ends this table while the caller goes on with the next. The
// caller must have checked that fdint is not 0, because the title is chosen by fdint - 1.
void finite_diff(NlpProblem *p) {
    const int n = p->n;
    int number = 0;
    char name_buf[8];
    OutputTextCell name{}, constant{};
    double estimate = num_missing, fwd = num_missing, ctr = num_missing;
    // The column that marks a gradient found constant is there only when a row has the mark.
    bool any_constant = false;
    // Decides on the optional column before the columns are declared, and stops at the first
    // parameter that needs it.
    for (int j = 0; j < n && !any_constant; ++j) any_constant = nlp_fd_gradient_constant(p, j);
    ModTableWriter t = nlp_table_writer(p);
    // FDINT 1, 2, 3: the titles of the objective's, the constraints' and both intervals.
    static_assert(kNlpMsgTitleFdintConstraints == kNlpMsgTitleFdintObjective + 1 &&
                  kNlpMsgTitleFdintBoth == kNlpMsgTitleFdintObjective + 2);
    if (!create(t, "FiniteDiff", kNlpMsgTableFdIntervals, "TitleText2", kNlpMsgTitleFdintObjective + (p->fdint - 1)))
        return;
    if (!(mod_table_column(t, {kOutTypeInt4, "Number", &number, number_width(n)}) &&
          mod_table_column(t, {kOutTypeCounted, "Parameter", &name, p->max_name_len > 8 ? p->max_name_len : 8}) &&
          mod_table_column(t, {kOutTypeDouble, "Estimate", &estimate}) &&
          mod_table_column(t, {kOutTypeDouble, "Forward", &fwd}) &&
          mod_table_column(t, {kOutTypeDouble, "Central", &ctr}) &&
          (!any_constant || mod_table_column(t, {kOutTypeCounted, "Constant", &constant, 12})) &&
          end_columns(t, "FiniteDiff")))
        return;
    for (int j = 0; j < n; ++j) {
        number = j + 1;
        name_of(p->param_names, p->max_name_len, "X", j, name_buf, name);
        estimate = p->x[j];
        fwd = p->fd_steps ? p->fd_steps[j] : num_missing;
        // Forward intervals fill the first n places and central ones the next n: with n = 3,
        // parameter 1 reads places 1 and 4.
        ctr = p->fd_steps ? p->fd_steps[n + j] : num_missing;
        constant.text = nlp_fd_gradient_constant(p, j) ? "Constant Grd" : "            ";
        constant.length = 12;
        if (!mod_table_row(t)) return;
    }
    mod_table_finish(t);
}

bool lagrange_and_projected(NlpProblem *p) {
    const bool general = p->has_linear || p->has_nonlinear;
    // With bounds alone a note takes the place of the table.
    if (!general && p->n_active_bounds > 0)
        return note(p, host_label_text(kNlpMsgs, kNlpMsgBoundsMultipliers), 1);
    // Having nothing to list is a success, so the caller carries on with its remaining tables.
    if (p->conset_mode == kNlpConsetNone || !general || p->n_active_bounds + p->n_active == 0) return true;
    const int n = p->n;
    const double sign = p->maximize ? -1.0 : 1.0;
    OutputTextCell kind_cell{}, what_cell{};
    char kind_text[12], what_text[10];
    double value = num_missing;
    ModTableWriter t = nlp_table_writer(p);
    if (!create(t, "Lagrange", kNlpMsgTableLagrange, "TitleText", kNlpMsgTitleLagrange)) return false;
    if (!(mod_table_column(t, {kOutTypeCounted, "Parameter1", &kind_cell, 12}) &&
          mod_table_column(t, {kOutTypeCounted, "Parameter2", &what_cell,
                               p->max_name_len > 10 ? p->max_name_len : 10}) &&
          mod_table_column(t, {kOutTypeDouble, "Lagrange", &value}) && end_columns(t, "Lagrange")))
        return false;
    auto set_kind = [&](const char *k) {
        std::memset(kind_text, ' ', 12);
        // Copies exactly 10 characters, so each label passed in must be at least that long.
        std::memcpy(kind_text, k, 10);
        kind_cell.text = kind_text;
        kind_cell.length = 12;
    };
    if (p->has_bounds)
        for (int j = 0; j < p->n_active_bounds; ++j) {
            // Parameters at active bounds occupy the end of free_index. With n = 5 and two active
            // bounds they are entries 3 and 4, matching multipliers 0 and 1.
            int var = p->free_index[n - p->n_active_bounds + j];
            set_kind(p->status[var] == 2 ? " Equal BC " : p->status[var] > 0 ? " Lower BC " : " Upper BC ");
            char buf[8];
            name_of(p->param_names, p->max_name_len, "X", var, buf, what_cell);
            // Generated names have 8 characters but the column is 10 wide, so they are copied into
            // a blank-filled cell.
            if (p->max_name_len == 0) {
                std::memset(what_text, ' ', 10);
                std::memcpy(what_text, buf, 8);
                what_cell.text = what_text;
                what_cell.length = 10;
            }
            value = sign * p->multipliers[j];
            if (!mod_table_row(t)) return false;
        }
    char open_c = '[', close_c = ']';
    if (p->has_linear || p->has_nonlinear) {
        host_message_text(&open_c, 1, kNlpMsgs, kNlpMsgBracketOpen);
        host_message_text(&close_c, 1, kNlpMsgs, kNlpMsgBracketClose);
    }
    // Two passes over the same working set list the linear constraints before the nonlinear ones,
    // whatever their order in the set.
    for (int group = 0; group < 2; ++group) {
        if (group == 0 && !p->has_linear) continue;
        if (group == 1 && !p->has_nonlinear) continue;
        for (int j = 0; j < p->n_active; ++j) {
            int k = p->working_set[j];
            if ((group == 0) != (k < p->n_lin)) continue;
            // Indices run through the linear rows first and then the nonlinear constraints,
            // equalities leading in each part. With 3 linear rows, 1 of them an equality, and 1
            // nonlinear equality, k = 0 is a linear EC, k = 2 a linear IC and k = 3 a nonlinear EC
            // shown as [4].
            if (group == 0) set_kind(k < p->n_lin_eq ? " Linear EC" : " Linear IC");
            else set_kind(k - p->n_lin < p->n_nlc_eq ? " Nonlin EC" : " Nonlin IC");
            char digits[16];
            int len = std::snprintf(digits, sizeof digits, "%c%d%c", open_c, k + 1, close_c);
            std::memset(what_text, ' ', 10);
            std::memcpy(what_text, digits, static_cast<size_t>(len > 10 ? 10 : len));
            what_cell.text = what_text;
            what_cell.length = 10;
            // Multipliers of the bounds come first: with 2 active bounds, working set entry 1 uses
            // multiplier 3.
            value = sign * p->multipliers[p->n_active_bounds + j];
            if (!mod_table_row(t)) return false;
        }
    }
    if (!mod_table_finish(t)) return false;

    const int nf = n - p->n_active_bounds - p->n_active;
    if (nf < 1) return true;
    // Computed afresh for this table, overwriting p->proj_gradient. Its entries belong to
    // directions of the free space and not to single parameters, which is why the rows carry a
    // number and no name.
    nlp_projected_gradient(p, 0, p->proj_gradient);
    int dim = 0;
    double pg = num_missing;
    ModTableWriter g = nlp_table_writer(p);
    if (!create(g, "ProjGrad", kNlpMsgTableProjGrad, "TitleText", kNlpMsgTitleProjGrad)) return false;
    if (!(mod_table_column(g, {kOutTypeInt4, "FreeDimension", &dim}) &&
          mod_table_column(g, {kOutTypeDouble, "ProjGrad", &pg}) && end_columns(g, "ProjGrad")))
        return false;
    for (int i = 1; i <= nf; ++i) {
        dim = i;
        pg = sign * p->proj_gradient[i - 1];
        if (!mod_table_row(g)) return false;
    }
    return mod_table_finish(g);
}

void residuals_table(NlpProblem *p, int mode) {
    const int m = p->m;
    int number = 0;
    char name_buf[8];
    OutputTextCell name{};
    double value = num_missing;
    ModTableWriter t = nlp_table_writer(p);
    if (!create(t, "OptStartRes", mode < 0 ? kNlpMsgTableOptStart : kNlpMsgTableOptResults, "TitleText1",
                mode < 0 ? kNlpMsgTitleStartParams : kNlpMsgTitleResultParams))
        return;
    if (!(mod_table_column(t, {kOutTypeInt4, "Number", &number, number_width(m)}) &&
          mod_table_column(t, {kOutTypeCounted, "Function", &name,
                               p->max_residual_name_len > 8 ? p->max_residual_name_len : 8}) &&
          mod_table_column(t, {kOutTypeDouble, "Value", &value}) && end_columns(t, "OptStartRes")))
        return;
    for (int j = 0; j < m; ++j) {
        number = j + 1;
        name_of(p->residual_names, p->max_residual_name_len, "F", j, name_buf, name);
        // The sign is turned back as for the objective, so a maximized problem shows its functions
        // as the user wrote them.
        value = user_sign(p, p->residuals[j]);
        if (!mod_table_row(t)) return;
    }
    mod_table_finish(t);
}

}  // namespace

// Writes the estimates and the objective first and then adds tables as the mode asks. A failure in
// the estimates, a note or the Lagrange part ends the output.
void nlp_parameter_estimates_tables(NlpProblem *p, int mode, int residual_flag) {
    if (p->print_level == 0.0) return;
    if (p->history_table) {
        ModTableWriter w = nlp_history_writer(p);
        // An iteration history still open has to be ended and published before another table
        // begins. Clearing the pointer afterwards keeps a later call from ending it twice.
        if (!mod_table_end(w) || !mod_table_publish(w)) return;
        p->history_table = nullptr;
    }
    if (mode != 0) {
        // A problem without an output object is treated like a failed call: status -1 is reported
        // and nothing is printed.
        int st = p->output ? mod_invoke_method(p->output, nullptr, kOutAccept, 0, nullptr) : -1;
        if (st < 0) {
            host_report_status(nullptr, st);
            return;
        }
    }
    if (!parameter_estimates(p, mode)) return;
    if (!note(p, host_message_object(kNlpMsgs, kNlpMsgObjectiveValue, user_sign(p, p->f)), 1)) return;
    if (p->conset_mode != kNlpConsetNone && p->has_nonlinear &&
        !note(p, host_message_object(kNlpMsgs, kNlpMsgLagrangianValue, user_sign(p, p->lagrangian)), 2))
        return;
    // The short form stops after the constraint tables, without intervals, multipliers or
    // residuals.
    if (mode == -10) {
        if (p->has_linear) nlp_lincon_table(p, -10);
        if (p->has_nonlinear) nlp_nonlinear_constraints_table(p, -10);
        return;
    }
    if (p->fdint != 0) finite_diff(p);
    // The size of the mode sets the amount of detail and its sign tells start from result. From 2
    // up the constraint tables appear, from 3 up the multipliers and projected gradient too, so -3
    // is the full form at the start.
    const int am = mode < 0 ? -mode : mode;
    if (am >= 3) {
        // A missing or infinite objective ends the output here, and the residual and constraint
        // tables are left out as well.
        if (nlp_is_missing_or_inf(p->f)) return;
        if (!lagrange_and_projected(p)) return;
    }
    if (residual_flag && p->m != 1) residuals_table(p, mode);
    if (am >= 2) {
        if (p->has_linear) {
            if (mode < 0) nlp_lincon_table(p, mode);
            else nlp_lincon_solution_table(p);
        }
        if (p->has_nonlinear) nlp_nonlinear_constraints_table(p, mode);
    }
}
