// The confidence limits as the user sees them: the tables "WaldLimits" and
// "WaldPLLimits", and the vectors of limits, estimate and profile points handed to the
// job's output callback.
#include <cmath>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/profile/profile_internal.h"
#include "numeric/numeric.h"

namespace {


bool missing(double v) { return nlp_is_missing_or_inf(v); }

// Wald limits of parameter k at level alpha, clamped to its bounds when the problem has
// bounds; missing when the standard error or the level is not a number.
void wald(const NlpProblem *p, const PclState *s, int k, double se, double alpha, double *lo, double *hi) {
    *lo = *hi = num_missing;
    // Leaving here keeps both limits missing. The clamp below is not reached, so a bound cannot
    // stand in for a limit that was never computed.
    if (missing(se) || missing(alpha)) return;
    // The level is split between the two tails: alpha 0.05 asks for the normal quantile at 0.975,
    // about 1.96, so an estimate of 10 with a standard error of 2 gives 6.08 and 13.92 before the
    // clamp.
    const double z = num_probit(1.0 - 0.5 * alpha);
    *lo = p->x[k] - z * se;
    *hi = p->x[k] + z * se;
    if (s->had_bounds) {
        *lo = std::fmax(p->lower[k], *lo);
        *hi = std::fmin(p->upper[k], *hi);
    }
}

// The limit records of one slot; a record of another parameter means the file and the
// driver's bookkeeping disagree, which no reader can repair.
void read_limits(const PclState *s, int slot, int k, double *limits, double *x, const char *what) {
    // A slot's block holds its profile points first and then one limit record per flagged level: a
    // block starting at 40 with 7 points has its limits from record 47 on.
    const int64_t first = s->block_start[slot] + s->block_points[slot];
    for (int ii = 0; ii < s->lv.n_flagged; ++ii) {
        ProfilePoint h;
        pcl_read_record(s, first + ii, &h, x);
        if (h.parameter != k) {
            host_log_printf(" Bad %s: ii=%i k=%li kk=%li ierr=%i", what, ii, static_cast<long>(h.parameter),
                            static_cast<long>(k), h.status);
            host_abort(kStatusInternal, 0);
        }
        // The record's level is an index into the grid: with 5 levels, 0 to 4 give the parameter's
        // coordinate and any other value gives a missing limit. The order of the results is that
        // of the flagged levels, not of the whole grid.
        limits[ii] = h.level >= 0 && h.level < s->lv.n_levels ? x[k] : num_missing;
    }
}

}  // namespace

// Mode 1 writes the Wald table, any other mode the profile table. The columns are bound to local
// variables, and each row is written from what those variables hold at that moment, so they must
// be set before the row call. Returns 0 on success and -1 when a table call fails.
int nlp_pcl_limit_tables(NlpProblem *p, int mode) {
    PclState *s = pcl_state(p);
    const PclOptions *opt = s->options;
    const double *se_all = s->saved_problem->cov_vector;
    // A Wald table without standard errors would have nothing to show, so none is created and the
    // call counts as a success.
    if (mode == 1 && se_all == nullptr) return 0;
    // Wald columns beside the profile limits whenever there are standard errors.
    const bool wald_cols = mode == 1 || se_all != nullptr;
    const bool names = p->param_names != nullptr && p->max_name_len > 0;
    int number = 0;
    OutputTextCell name{};
    double estimate = num_missing, alpha = num_missing, lo_pl = num_missing, hi_pl = num_missing, lo_w = num_missing,
           hi_w = num_missing;
    ModTableWriter t = nlp_table_writer(p);
    const char *table = mode == 1 ? "WaldLimits" : "WaldPLLimits";
    bool ok = mod_table_create(t, {.name = table,
                                   .label = mode == 1 ? kNlpMsgTableWaldLimits : kNlpMsgTableWaldplLimits,
                                   .create_option = true});
    if (ok && mode != 1)
        ok = mod_table_title(t, "TitleText", host_label_text(kNlpMsgs, kNlpMsgTitlePlLimits));
    // From here on ok carries the first failure forward: no later column is declared after it, and
    // the function returns before any row is written.
    ok = ok && mod_table_column(t, {kOutTypeInt, "Number", &number});
    if (ok && names) ok = mod_table_column(t, {kOutTypeCounted, "Parameter", &name, p->max_name_len});
    ok = ok && mod_table_column(t, {kOutTypeDouble, "Estimate", &estimate}) &&
         mod_table_column(t, {kOutTypeDouble, "Alpha", &alpha});
    if (ok && mode != 1)
        ok = mod_table_column(t, {kOutTypeDouble, "LowerPLI", &lo_pl}) &&
             mod_table_column(t, {kOutTypeDouble, "UpperPLI", &hi_pl});
    if (ok && wald_cols)
        ok = mod_table_column(t, {kOutTypeDouble, "LowerWald", &lo_w}) &&
             mod_table_column(t, {kOutTypeDouble, "UpperWald", &hi_w});
    // The prefix takes 9 characters, so the table name goes in from index 9, and the zeros that
    // fill the rest of the array end the string. The longer name has 12 characters and ends at 21
    // of 32; a name may have 22 at most.
    char path[32] = "Lume.NLP.";
    for (int i = 0; table[i] != '\0'; ++i) path[9 + i] = table[i];
    ok = ok && mod_table_columns_end(t) && mod_table_template(t, path);
    if (!ok) return -1;

    // Work arrays of the state are borrowed for the limits of one parameter at a time, so their
    // earlier contents are lost in profile mode.
    double *lower_pl = s->point_values, *upper_pl = s->point_fvals;
    for (int pos = 0; pos < s->n_list && ok; ++pos) {
        const int k = pcl_listed_param(s, pos);
        number = k + 1;
        if (names) {
            name.text = p->param_names[k].text;
            name.length = p->param_names[k].len;
        }
        estimate = p->x[k];
        const double se = wald_cols ? se_all[k] : num_missing;
        if (mode == 1) {
            for (int j = 0; j < opt->n_alpha && ok; ++j) {
                alpha = s->alpha[j];
                wald(p, s, k, se, alpha, &lo_w, &hi_w);
                ok = mod_table_row(t);
                // The estimate appears only in a parameter's first row; its rows for further
                // levels show it as missing.
                estimate = num_missing;
            }
            continue;
        }
        // Each listed parameter owns two neighbouring slots, the even one for the lower side and
        // the odd one for the upper: position 3 has slots 6 and 7.
        read_limits(s, 2 * pos, k, lower_pl, s->record_x, "lower");
        read_limits(s, 2 * pos + 1, k, upper_pl, s->record_x, "upper");
        // Two indexes are needed because limits exist for flagged levels only: with flags 0, 1, 0,
        // 1, grid levels 1 and 3 take limits 0 and 1.
        for (int i = 0, j = 0; i < s->lv.n_levels && ok; ++i) {
            if (s->lv.flags[i] == 0) continue;
            alpha = s->lv.levels[i];
            lo_pl = lower_pl[j];
            hi_pl = upper_pl[j];
            ++j;
            wald(p, s, k, se, alpha, &lo_w, &hi_w);
            ok = mod_table_row(t);
            estimate = num_missing;
        }
    }
    if (!ok || !mod_table_finish(t)) return -1;
    return 0;
}

// Every vector goes out through the same buffer, refilled between calls, and the problem's
// side_flag tells the callback what it holds: 1 and 2 for lower and upper Wald limits, 3 and 4 for
// profile limits, then -1 for the estimate and 1 or 2 for profile points.
void nlp_pcl_output_limits(NlpProblem *p, int mode) {
    PclState *s = pcl_state(p);
    const PclOptions *opt = s->options;
    auto fn = reinterpret_cast<PclOutputFn>(p->job->output_fn);
    const int n = p->n, nx = s->nx;
    const double *se_all = s->saved_problem->cov_vector;
    // Wald limits alone need no work memory of the computation: the problem's start
    // vector holds them.
    double *vec = mode == 1 ? p->x0 : s->vec;
    // Turns a level into the objective value that belongs to it, on the reported scale. On failure
    // it issues the message and leaves the target unchanged, and the callers stop the output
    // there.
    auto threshold = [&](double alpha, double *value) {
        double t = 0.0;
        if (pcl_threshold(s->f_scaled, s->u, alpha, &t) != 0) {
            host_message(kNlpMsgs, kNlpMsgPclQuantile, alpha);
            return false;
        }
        *value = pcl_reported_objective(s, t);
        return true;
    };
    // Clearing before each use keeps values of the previous vector out, and leaves parameters that
    // are not listed as missing.
    auto fill = [&](int count) {
        for (int i = 0; i < count; ++i) vec[i] = num_missing;
    };

    // Wald vectors: the options' levels (mode 1) or every level of the grid (mode 2).
    if (se_all != nullptr) {
        const int count = mode == 1 ? opt->n_alpha : s->lv.n_levels;
        for (int j = 0; j < count; ++j) {
            const double alpha = mode == 1 ? s->alpha[j] : s->lv.levels[j];
            // These problem fields carry the vector's context to the callback: the level here and
            // the matching objective value in lagrangian, so both must be set before the call.
            p->max_violation = alpha;
            if (!threshold(alpha, &p->lagrangian)) return;
            for (int side = 1; side <= 2; ++side) {
                p->side_flag = side;
                fill(n);
                for (int pos = 0; pos < s->n_list; ++pos) {
                    const int k = pcl_listed_param(s, pos);
                    double lo, hi;
                    wald(p, s, k, se_all[k], alpha, &lo, &hi);
                    vec[k] = side == 1 ? lo : hi;
                }
                fn(p, kPclEventVector, vec);
            }
        }
    }
    // Mode 1 has to end here: what follows reads the profile records and fills nx + n entries,
    // while the start vector was used for n only.
    if (mode == 1) {
        p->side_flag = 0;
        return;
    }

    // Profile-likelihood vectors: one per flagged level and side, the same limits the
    // table shows: a limit beyond the bound (status -1 with a point) is its point, a
    // placeholder (no point) is missing.
    for (int code = 3; code <= 4; ++code) {
        p->side_flag = code;
        for (int i = 0, a = 0; i < s->lv.n_levels; ++i) {
            if (s->lv.flags[i] == 0) continue;
            const double alpha = s->lv.levels[i];
            p->max_violation = alpha;
            if (!threshold(alpha, &p->lagrangian)) return;
            fill(n);
            for (int pos = 0; pos < s->n_list; ++pos) {
                const int k = pcl_listed_param(s, pos);
                const int slot = 2 * pos + (code == 3 ? 0 : 1);
                ProfilePoint h;
                pcl_read_record(s, s->block_start[slot] + s->block_points[slot] + a, &h, s->record_x);
                if (h.parameter != k || h.level != i) {
                    host_log_printf(" Bad k=%li kk=%li ij=%i ind=%i ierr=%i", static_cast<long>(h.parameter),
                                    static_cast<long>(k), i, h.level, h.status);
                    host_abort(kStatusInternal, 0);
                }
                vec[k] = s->record_x[k];
            }
            fn(p, kPclEventVector, vec);
            ++a;
        }
    }

    // The estimate with its objective, then the stored points in file order.
    fill(nx + n);
    // Point vectors have two parts, the parameter at k and its objective at nx + k: with nx = 5,
    // parameter 2 has its value at index 2 and its objective at index 7. At the estimate the
    // objective is the same for each listed parameter.
    const double f_hat = pcl_reported_objective(s, s->f_scaled);
    for (int pos = 0; pos < s->n_list; ++pos) {
        const int k = pcl_listed_param(s, pos);
        vec[k] = s->xhat[k];
        vec[nx + k] = f_hat;
    }
    p->side_flag = -1;
    fn(p, kPclEventPoints, vec);
    // One vector gathers the point with the same ordinal from every listed parameter on one side.
    for (int N = 0; N < 2 * s->lv.n_levels; ++N) {
        for (int side = 1; side <= 2; ++side) {
            fill(nx + n);
            bool any = false;
            for (int pos = 0; pos < s->n_list; ++pos) {
                const int k = pcl_listed_param(s, pos), slot = 2 * pos + side - 1;
                // Blocks differ in length: with 7 and 4 points, ordinal 5 is filled for the first
                // parameter and stays missing for the second.
                if (N >= s->block_points[slot]) continue;
                ProfilePoint h;
                pcl_read_record(s, s->block_start[slot] + N, &h, s->record_x);
                if (h.parameter != k) {
                    host_log_printf(" Bad k=%li kk=%li ierr=%i", static_cast<long>(h.parameter),
                                    static_cast<long>(k), h.status);
                    host_abort(kStatusInternal, 0);
                }
                // A record with a negative status is left out of the points, but only after its
                // parameter was checked, so a mismatch in the bookkeeping still stops the job.
                if (h.status < 0) continue;
                vec[k] = s->record_x[k];
                vec[nx + k] = pcl_reported_objective(s, h.objective);
                any = any || !missing(vec[k]);
            }
            // A vector without a single usable coordinate is not sent, so the number of calls
            // varies with the points stored.
            if (!any) continue;
            p->side_flag = side;
            fn(p, kPclEventPoints, vec);
        }
    }
    p->side_flag = 0;
}
