// The constraint tables of the optimizer's listing: the linear constraints in their own
// form (LinCon) and as residual formulas at the solution (LinConSol), the nonlinear
// constraints (NonLinCons) and the constraints the working set found dependent.
#include "nlp/diagnostics/diag_internal.h"

#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"

namespace {

// An empty term cell's coefficient: a member of the missing family that shows as blank.
constexpr uint64_t kEmptyTermBits = 0xFFFFD20000000000ull;
constexpr double kUncertainLimit = 0.001;   // after the run, a residual up to it may be active

// Uses the same limit as nonzero, so a coefficient too small to be printed as a term has no say in
// the orientation of its row either.
int sgn(double v) { return v > kNumMinNormal ? 1 : v < -kNumMinNormal ? -1 : 0; }
bool nonzero(double v) { return std::fabs(v) > kNumMinNormal; }

// The display width for a largest number of count: 998 gives 3, 999 gives 4 and 9999 gives 5.
int number_width(int count) { return count < 999 ? 3 : count < 9999 ? 4 : 5; }

// Raises the tolerance by a factor of ten for each step of tol_exp: 1e-8 with tol_exp 2 becomes
// 1e-6.
double effective_tol(const NlpProblem *p) {
    double tol = p->feas_tol;
    for (int e = 0; e < p->tol_exp; ++e) tol *= 10.0;
    return tol;
}

// Keeps the pointer and not the characters, so the text must stay in place until the row has been
// written.
void set_cell(OutputTextCell &c, const char *text, int64_t length) {
    c.text = text;
    c.length = length;
}

// A column of a counted text with its width, and the integer Number column with the
// display width of its count.
ModColumn text_column(const char *name, OutputTextCell *cell, int width) {
    return ModColumn{kOutTypeCounted, name, cell, width};
}

// The buffers of one linear-constraint table, carved from one pool of exactly their size.
struct TermBuffers {
    char *texts;                    // [3 count + W]: the sign text of term t at W + 3t
    OutputTextCell *param, *sign, *star;
    double *coef;
    char *names;                    // [4 count] column names, then [count] made-up parameter names
};

// Produces either table in two passes over the rows. The first sizes the term columns, because
// they must be declared before any row is written; the second fills and writes the rows. code
// matters only for the dependency tables at the end.
void lincon(NlpProblem *p, int code, bool solution) {
    const int n = p->n, n_lin = p->n_lin;
    if (n_lin <= 0) return;
    // One shared buffer that lincon_row_fn refills on each call, so a row is valid only until the
    // next is fetched.
    double *row = p->row_buffer;
    const bool named = p->param_names != nullptr;

    // Term count and name width, from a first pass over the rows.
    int count = 0, name_width = 0;
    // count becomes the largest number of nonzero coefficients in a row. If one row has 2 and
    // another 5, the table gets 5 groups of term columns and the shorter row leaves 3 of them
    // empty.
    for (int i = 0; i < n_lin; ++i) {
        p->lincon_row_fn(p, i, row);
        int c = 0;
        for (int j = 0; j < n; ++j)
            if (nonzero(row[j])) {
                ++c;
                if (named && p->param_names[j].len > name_width) name_width = p->param_names[j].len;
            }
        if (c > count) count = c;
    }
    if (!named) name_width = 8;
    const int W = name_width > 8 ? name_width : 8;

    const int64_t text_bytes = 3 * static_cast<int64_t>(count) + W;
    const int64_t cell_bytes = static_cast<int64_t>(sizeof(OutputTextCell)) * count;
    // Each term needs four 8-byte column names, and a fifth slot for a made-up parameter name when
    // the problem has none. Three terms without names take 8 * 3 * 5 = 120 bytes.
    const int64_t name_bytes = 8 * static_cast<int64_t>(count) * (named ? 4 : 5);
    const int64_t size = text_bytes + 3 * cell_bytes + 8 * static_cast<int64_t>(count) + name_bytes + 64;
    void *pool = diag_pool_create(size);
    TermBuffers b{};
    if (pool) {
        b.param = static_cast<OutputTextCell *>(nlp_pool_alloc(pool, cell_bytes));
        b.sign = static_cast<OutputTextCell *>(nlp_pool_alloc(pool, cell_bytes));
        b.star = static_cast<OutputTextCell *>(nlp_pool_alloc(pool, cell_bytes));
        b.coef = static_cast<double *>(nlp_pool_alloc(pool, 8 * static_cast<int64_t>(count)));
        b.texts = static_cast<char *>(nlp_pool_alloc(pool, text_bytes));
        // Asks for at least 8 bytes, because the check below requires names to be non-null even
        // when all rows are empty.
        b.names = static_cast<char *>(nlp_pool_alloc(pool, name_bytes > 0 ? name_bytes : 8));
    }
    // With count = 0 the per-term arrays are never touched, so they may be null.
    const bool have = pool && host_error_state() == 0 && b.texts && b.names &&
                      (count == 0 || (b.param && b.sign && b.star && b.coef));
    // Missing memory costs only this table; control still reaches the dependency tables at the
    // end.
    if (!have) {
        diag_pool_destroy(pool);
    } else {
        std::memset(b.texts, ' ', static_cast<size_t>(text_bytes));
        std::memset(b.names, ' ', static_cast<size_t>(name_bytes));
        static const char *const kPrefix[4] = {"C1_", "C2_", "C3_", "C4_"};
        // The names lie group by group, 8 bytes each: with count = 3, C1_1 is at byte 0, C2_1 at
        // 24 and C4_1 at 72. The column declarations below use the same offsets.
        for (int g = 0; g < 4; ++g)
            for (int j = 0; j < count; ++j) host_make_indexed_name(b.names + 8 * (g * count + j), kPrefix[g], j + 1);
        // The made-up parameter names start behind the four groups, at byte 96 for count = 3. With
        // real names this points at the end of the block and is not used.
        char *made = b.names + 32 * static_cast<int64_t>(count);

        int number = 0;
        double residual = 0, left = 0;
        OutputTextCell colon{}, restriction{}, relation{};
        ModTableWriter t = nlp_table_writer(p);
        const OutputAttr number_width_attr = mod_attr_int(kOutKeyItemWidth, number_width(n_lin));
        bool ok = mod_table_create(t, {.name = solution ? "LinConSol" : "LinCon",
                                       .label = solution ? kNlpMsgTableLinconSolution : kNlpMsgTitleLincon,
                                       .create_option = true}) &&
                  mod_table_title(t, "TitleText",
                                  host_label_text(kNlpMsgs, solution ? kNlpMsgTitleLinconSolution : kNlpMsgTitleLincon));
        // The columns are tied to these variables and to the buffers in b by address. The row loop
        // overwrites them before each row, so the pool may be destroyed only after the table is
        // finished.
        mod_table_column(t, {kOutTypeInt4, "Number", &number, 0, nullptr, nullptr, -1, &number_width_attr, 1});
        if (solution) {
            mod_table_column(t, text_column("Restriction", &restriction, 3));
            mod_table_column(t, {kOutTypeDouble, "Residual", &residual});
            mod_table_column(t, text_column("Relation", &relation, 3));
            mod_table_column(t, {kOutTypeDouble, "Left", &left});
        } else {
            mod_table_column(t, {kOutTypeDouble, "Residual", &residual});
            mod_table_column(t, text_column("Colon", &colon, 1));
            mod_table_column(t, text_column("Restriction", &restriction, 3));
            mod_table_column(t, {kOutTypeDouble, "Left", &left});
            mod_table_column(t, text_column("Relation", &relation, 4));
        }
        // Declares the sign, coefficient, asterisk and parameter of each term side by side, so
        // that a row reads like a formula.
        for (int j = 0; j < count; ++j) {
            const char *name = b.names + 8 * j;
            mod_table_column(t, {kOutTypeCounted, name, &b.sign[j], 3, nullptr, "Sign", 8});
            mod_table_column(t, {kOutTypeDouble, name + 8 * count, &b.coef[j], 0, nullptr, "Coefficient", 8});
            mod_table_column(t, {kOutTypeCounted, name + 16 * count, &b.star[j], 1, nullptr, "Asterisk", 8});
            mod_table_column(t, {kOutTypeCounted, name + 24 * count, &b.param[j], name_width, nullptr, "Parameter", 8});
        }
        ok = ok && mod_table_columns_end(t) && mod_table_template(t, solution ? "Lume.NLP.LinConSol" : "Lume.NLP.LinCon");

        const double tol = effective_tol(p);
        set_cell(colon, ":", 1);
        for (int i = 0; ok && i < n_lin; ++i) {
            p->lincon_row_fn(p, i, row);
            const double rhs = p->lin_rhs[i];
            number = i + 1;
            // The residual is row * x - rhs, so a satisfied inequality has a residual of zero or
            // more.
            double r = -rhs;
            for (int j = 0; j < n; ++j) r += row[j] * p->x[j];
            residual = r;
            // The tolerance grows with the right-hand side: with tol = 1e-8 and rhs = 99 it is
            // 1e-6.
            const double E = (std::fabs(rhs) + 1.0) * tol > tol ? (std::fabs(rhs) + 1.0) * tol : tol;
            const bool equality = i < p->n_lin_eq;
            // Equalities come first in the row order and are violated on either side of zero. An
            // inequality is violated only below -E, active within E of zero, and unmarked above
            // it.
            const char *mark = equality ? (std::fabs(r) > E ? "VIO" : "ACT") : (r < -E ? "VIO" : r <= E ? "ACT" : "   ");
            set_cell(restriction, mark, 3);
            int F = 0;
            if (!solution) {
                // Adds up the signs of the right-hand side and the coefficients. A negative total
                // means that minus signs prevail, and the whole row is then printed multiplied by
                // -1.
                F = sgn(rhs);
                for (int j = 0; j < n; ++j) F += sgn(row[j]);
            }
            const double flip = F < 0 ? -1.0 : 1.0;
            if (solution) {
                // The solution form shows the residual as a formula, Residual = -rhs + terms, so
                // the row is never flipped.
                left = -rhs;
                set_cell(relation, " = ", 3);
            } else {
                // Left stands before the relation, as rhs <= terms. For -X1 - X2 >= -10, F is -3,
                // so the row is shown as 10 >= + 1 * X1 + 1 * X2. Flipping the signs without
                // turning the relation would change the constraint.
                left = flip * rhs;
                set_cell(relation, equality ? " == " : F >= 0 ? " <= " : " >= ", 4);
            }
            int term = 0;
            for (int j = 0; j < n; ++j) {
                if (!nonzero(row[j])) continue;
                // The callback gave another row than when the terms were counted.
                if (term >= count) host_abort(kStatusInternal, 0);
                const double c = flip * row[j];
                // The sign is carried by the text and the coefficient is stored as a magnitude, so
                // a minus is not shown twice. Each term has its own three bytes, because its cell
                // keeps pointing at them.
                char *sign = b.texts + W + 3 * term;
                std::memcpy(sign, c < 0 ? " - " : " + ", 3);
                set_cell(b.sign[term], sign, 3);
                b.coef[term] = std::fabs(c);
                set_cell(b.star[term], "*", 1);
                if (named) {
                    set_cell(b.param[term], p->param_names[j].text, p->param_names[j].len);
                } else {
                    // Each term gets its own slot for the name; a shared buffer would make all the
                    // cells of the row show the last name.
                    host_make_indexed_name(made + 8 * term, "X", j + 1);
                    set_cell(b.param[term], made + 8 * term, 8);
                }
                ++term;
            }
            // Blanks the unused groups, which would otherwise still hold the terms of the previous
            // row.
            for (; term < count; ++term) {
                b.coef[term] = num_from_bits(kEmptyTermBits);
                set_cell(b.sign[term], nullptr, 0);
                set_cell(b.star[term], nullptr, 0);
                set_cell(b.param[term], nullptr, 0);
            }
            ok = mod_table_row(t);
        }
        ok = ok && mod_table_finish(t);
        diag_pool_destroy(pool);
        // A table that failed also ends the call before the dependency tables.
        if (!ok) return;
    }
    // With nonlinear constraints this is left to nlp_nonlinear_constraints_table, which makes the
    // same call, so the tables do not appear twice. The code -10 holds them back only for the
    // LinCon form.
    if (!p->has_nonlinear && (p->n_dependent || p->n_dependent_bounds) && (solution || code != -10))
        nlp_dependency_tables(p);
}

// A one-row matrix of constraint numbers (LinDepLinCon, LinDepGradNonLin).
bool number_row(NlpProblem *p, const char *name, int caption, int label, const double *values, int m) {
    // Holds the 9-character prefix and a name of up to 23 characters. No terminator is written;
    // the length is passed along instead.
    char path[32];
    std::memcpy(path, "Lume.NLP.", 9);
    const size_t len = std::strlen(name);
    std::memcpy(path + 9, name, len);
    OutputAttr a[10];
    int c = 0;
    a[c++] = mod_attr_text(kOutKeyTemplate, host_make_string(path, static_cast<int64_t>(9 + len)));
    a[c++] = mod_attr_text(kOutKeyName, host_make_string(name, static_cast<int64_t>(len)));
    a[c++] = mod_attr_text(kOutKeyCaption, host_label_text(kNlpMsgs, caption));
    a[c++] = mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, label));
    // c is not advanced on this line, so that the next one can replace the type in the same slot.
    a[c] = mod_attr_object(kOutKeyMatrix, const_cast<double *>(values));
    a[c++].type = kAttrWord11;
    a[c++] = mod_attr_int(kOutKeyRows, 1);
    a[c++] = mod_attr_int(kOutKeyColumns, m);
    a[c++] = mod_attr_counted(kOutKeyStorageForm, "rf", 2);
    a[c++] = mod_attr_int(kOutKeyLayout, 1);
    a[c++] = mod_attr_int(kOutKeyFullForm, 1);
    // Without an output object the status is -1, which is reported and returned as a failure, just
    // as a failed call is.
    int st = p->output ? mod_invoke_method(p->output, nullptr, kOutMatrix, c, a) : -1;
    if (st < 0) host_report_status(nullptr, st);
    return st >= 0;
}

// Lists the parameters that are at a bound by their status but still stand among the first n_free
// entries of free_index. These are the bounds that were left out of the active set.
bool dependent_bounds(NlpProblem *p, const char (*kinds)[12]) {
    const int n = p->n, n_free = n - p->n_active_bounds;
    auto qualifies = [&](int i) {
        if (p->status[i] == kNlpBoundFree) return false;
        for (int q = 0; q < n_free; ++q)
            if (p->free_index[q] == i) return true;
        return false;
    };
    // The column is as wide as the longest name that will be listed, and at least 8 because a
    // made-up name is shown with 8 characters.
    int W = 8;
    for (int i = 0; p->param_names && i < n; ++i)
        if (qualifies(i) && p->param_names[i].len > W) W = p->param_names[i].len;
    int number = 0;
    OutputTextCell name{}, kind{};
    char made[8];
    const OutputAttr width = mod_attr_int(kOutKeyItemWidth, number_width(n));
    ModTableWriter t = nlp_table_writer(p);
    mod_table_create(t, {.name = "DepBoundCons", .label = kNlpMsgTableDepbound, .create_option = true});
    mod_table_column(t, text_column("Parameter", &name, W));
    mod_table_column(t, {kOutTypeInt4, "Number", &number, 0, nullptr, nullptr, -1, &width, 1});
    mod_table_column(t, text_column("Kind", &kind, 12));
    mod_table_columns_end(t);
    mod_table_template(t, "Lume.NLP.DepBoundCons");
    for (int i = 0; i < n && !t.failed; ++i) {
        if (!qualifies(i)) continue;
        number = i + 1;
        if (p->param_names) {
            set_cell(name, p->param_names[i].text, p->param_names[i].len);
        } else {
            host_make_indexed_name(made, "X", i + 1);
            set_cell(name, made, 8);
        }
        const int s = p->status[i];
        // The fixed status is tested before the sign, since it must not fall into either of the
        // two one-sided kinds. The labels are 12 characters each, used by length.
        set_cell(kind, kinds[s == kNlpBoundFixed ? 0 : s > 0 ? 1 : 2], 12);
        mod_table_row(t);
    }
    return mod_table_finish(t);
}

}  // namespace

void nlp_lincon_table(NlpProblem *p, int code) { lincon(p, code, false); }

void nlp_lincon_solution_table(NlpProblem *p) { lincon(p, 0, true); }

// Shows the dependent bounds first, then the linear and finally the nonlinear constraints; a
// failure on the way ends the sequence.
void nlp_dependency_tables(NlpProblem *p) {
    if (p->n_dependent == 0 && p->n_dependent_bounds == 0) return;
    char kinds[3][12];
    zmsgtxa(kNlpMsgs, kNlpMsgLabelsActiveBounds, &kinds[0][0], 12, 3);
    if (p->n_dependent_bounds != 0 && !dependent_bounds(p, kinds)) return;
    const int count = p->n_dependent;
    if (count <= 0) return;
    // The dependent constraints follow the n_active active ones in working_set. Values below n_lin
    // are linear constraints; the rest are nonlinear ones, offset by n_lin.
    const int *dep = p->working_set + p->n_active;

    // The numbers are staged in the work vector when they fit, else in a block of their own.
    void *pool = nullptr;
    double *staged = p->work;
    // The work vector is relied on for n doubles only, so a longer list gets its own block. In the
    // usual case pool stays null.
    if (count > p->n) {
        pool = diag_pool_create(8 * static_cast<int64_t>(count));
        staged = static_cast<double *>(nlp_pool_alloc(pool, 8 * static_cast<int64_t>(count)));
        if (!pool || !staged || host_error_state() != 0) {
            host_set_error_state(8 * count);
            diag_pool_destroy(pool);
            return;
        }
    }
    // Collects the linear ones, numbered from 1. With n_lin = 3 and dependent constraints 1 and 4,
    // staged holds just 2, and m = 1 < 2 shows that a nonlinear one remains.
    int m = 0;
    for (int k = 0; k < count; ++k)
        if (dep[k] < p->n_lin) staged[m++] = dep[k] + 1;
    bool ok = m == 0 || number_row(p, "LinDepLinCon", kNlpMsgLabelLindepLincon, kNlpMsgTableLindepLincon, staged, m);
    // Has to be settled before m is reused for the nonlinear numbers.
    const bool nonlinear = m < count;
    if (ok && nonlinear && p->nlc_names && p->nlc_name_width > 0) {
        int number = 0;
        OutputTextCell name{};
        ModTableWriter t = nlp_table_writer(p);
        mod_table_create(t, {.name = "DepNonlinCon", .label = kNlpMsgTableDepnlc, .create_option = true});
        mod_table_column(t, text_column("Parameter", &name, p->nlc_name_width));
        mod_table_column(t, {kOutTypeInt4, "Number", &number});
        mod_table_columns_end(t);
        mod_table_template(t, "Lume.NLP.DepNonlinCon");
        for (int k = 0; k < count && !t.failed; ++k) {
            if (dep[k] < p->n_lin) continue;
            number = dep[k] + 1;
            // The names are packed at a fixed width and indexed by the nonlinear constraint alone,
            // hence the subtraction of n_lin. Trailing padding is left out of the length.
            const char *text = p->nlc_names + static_cast<size_t>(dep[k] - p->n_lin) * p->nlc_name_width;
            set_cell(name, text, static_cast<int64_t>(num_text_length(text, static_cast<uint64_t>(p->nlc_name_width))));
            mod_table_row(t);
        }
        mod_table_finish(t);
    } else if (ok && nonlinear) {
        // Without names the nonlinear constraints appear as bare numbers; staged can be reused
        // because the linear row has already been output.
        m = 0;
        for (int k = 0; k < count; ++k)
            if (dep[k] >= p->n_lin) staged[m++] = dep[k] + 1;
        number_row(p, "LinDepGradNonLin", kNlpMsgLabelLindepGradNlc, kNlpMsgTableLindepGradNlc, staged, m);
    }
    diag_pool_destroy(pool);
}

// Writes one row per nonlinear constraint, then the note on uncertain ones and the dependency
// tables. A negative code judges residuals by the feasibility tolerance alone, while zero or more
// adds an uncertain band above it.
void nlp_nonlinear_constraints_table(NlpProblem *p, int code) {
    char lbr = '[', rbr = ']';
    host_message_text(&lbr, 1, kNlpMsgs, kNlpMsgBracketOpen);
    host_message_text(&rbr, 1, kNlpMsgs, kNlpMsgBracketClose);
    const int n_nlc = p->n_nlc;
    if (n_nlc <= 0) return;
    char marks[4][12];
    zmsgtxa(kNlpMsgs, kNlpMsgLabelsNlcRestriction, &marks[0][0], 12, 4);
    // The Value column needs both the offset and the sign arrays to turn a stored constraint value
    // back into the user's scale.
    const bool value_col = p->nlc_offset && p->nlc_sign;
    const bool name_col = p->nlc_name_width != 0 && p->nlc_names;
    const bool lagrange_col = p->conset_mode != kNlpConsetNone;
    const double miss = num_missing;
    // The plain feasibility tolerance, without the tol_exp scaling used for the linear
    // constraints.
    const double t = p->feas_tol;

    int number = 0;
    double value = miss, residual = miss, lagrange = miss;
    OutputTextCell open{}, close{}, name{}, restriction{}, lindep{};
    static const char kUncertain[12] = {' ', ' ', ' ', '*', '?', '*', ' ', ' ', ' ', ' ', ' ', ' '};
    static const char kBlank[12] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    ModTableWriter w = nlp_table_writer(p);
    mod_table_create(w, {.name = "NonLinCons", .label = kNlpMsgTableNonlincons, .create_option = true});
    mod_table_column(w, text_column("lbr", &open, 1));
    mod_table_column(w, {kOutTypeInt4, "Number", &number});
    mod_table_column(w, text_column("rbr", &close, 1));
    if (name_col) mod_table_column(w, text_column("Parameter", &name, p->nlc_name_width));
    if (value_col) mod_table_column(w, {kOutTypeDouble, "Value", &value});
    mod_table_column(w, {kOutTypeDouble, "Residual", &residual});
    if (lagrange_col) mod_table_column(w, {kOutTypeDouble, "Lagrange", &lagrange});
    mod_table_column(w, text_column("Restriction", &restriction, 12));
    mod_table_column(w, text_column("LinDep", &lindep, 8));
    mod_table_columns_end(w);
    mod_table_template(w, "Lume.NLP.NonLinCons");

    int uncertain = 0;
    set_cell(open, &lbr, 1);
    set_cell(close, &rbr, 1);
    for (int k = 0; k < n_nlc && !w.failed; ++k) {
        const double c = p->nlc_values[k];
        const bool finite = !nlp_is_missing_or_inf(c);
        const bool equality = k < p->n_nlc_eq;
        // Nonlinear constraints are numbered after the linear ones, in the working set as in the
        // table: with n_lin = 3 the first is 3 internally and is shown as 4.
        const int con = p->n_lin + k;
        number = con + 1;
        if (name_col) {
            const char *text = p->nlc_names + static_cast<size_t>(k) * p->nlc_name_width;
            set_cell(name, text, static_cast<int64_t>(num_text_length(text, static_cast<uint64_t>(p->nlc_name_width))));
        }
        if (value_col) {
            const double off = p->nlc_offset[k];
            // Undoes the shift and the sign: with an offset of 10 and c = 2 the value is 8 for a
            // negative sign and 12 otherwise. If either input is missing or infinite, the value is
            // shown as missing.
            value = !finite || nlp_is_missing_or_inf(off) ? miss : p->nlc_sign[k] < 0 ? off - c : off + c;
        }
        // The residual is turned so that a positive number means violation. An inequality holds
        // for c >= 0, so c = 0.5 gives -0.5 and c = -0.2 gives 0.2.
        residual = !finite ? miss : equality ? std::fabs(c) : -c;
        lagrange = miss;
        // The multipliers of the active bounds come first in the array, so entry q of the working
        // set is found n_active_bounds further on. A constraint that is not active keeps the
        // missing value.
        if (lagrange_col && p->multipliers)
            for (int q = 0; q < p->n_active; ++q)
                if (p->working_set[q] == con) {
                    const double mu = p->multipliers[p->n_active_bounds + q];
                    lagrange = p->maximize ? -mu : mu;
                    break;
                }
        bool dependent = false;
        for (int q = 0; q < p->n_dependent; ++q) dependent = dependent || p->working_set[p->n_active + q] == con;
        set_cell(lindep, dependent ? " LinDep " : kBlank, 8);
        // Selects the pair of labels: 0 and 1 for equalities, 2 and 3 for inequalities, the active
        // label first and the violated one second.
        const int off = equality ? 0 : 2;
        const char *mark = kBlank;
        // A constraint value that is missing or infinite gets no mark at all.
        if (finite) {
            const double R = residual;
            // With t = 1e-8, a residual of 5e-4 is marked violated for a negative code, but only
            // uncertain for zero or more, where violation starts above 0.001. Within t of zero the
            // constraint is active in both cases, and below -t the mark stays blank.
            if (code < 0) {
                if (R > t) mark = marks[off + 1];
                else if (R >= -t) mark = marks[off];
            } else if (R > kUncertainLimit) {
                mark = marks[off + 1];
            } else if (R > t) {
                mark = kUncertain;
                ++uncertain;
            } else if (R >= -t) {
                mark = marks[off];
            }
        }
        set_cell(restriction, mark, 12);
        mod_table_row(w);
    }
    if (!mod_table_finish(w)) return;
    // The note explains the uncertain marks and agrees in number with their count. If it cannot be
    // written, the dependency tables are skipped as well.
    if (uncertain > 0 && diag_note(p, host_message_object(kNlpMsgs, kNlpMsgNlcUncertain, uncertain, uncertain == 1 ? "" : "s",
                                                          uncertain == 1 ? "is" : "are"),
                                   true, 'c') < 0)
        return;
    if (code != -10 && (p->n_dependent || p->n_dependent_bounds)) nlp_dependency_tables(p);
}
