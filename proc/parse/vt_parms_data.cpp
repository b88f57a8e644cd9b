// The PARMS data set: parameters and starting values as rows of (Parameter, Estimate) pairs
// or as numeric columns whose rows are grid points, optionally per BY group (BYDATA), when
// each later BY group takes its own.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// Matches by name, not by number, because d comes from another data set than the input. Length and
// bytes must both agree, so a difference in letter case makes two different names.
bool is_by_variable(const ProcContext *ctx, const VarDescriptor *d) {
    for (int i = 0; i < ctx->n_by; i++) {
        const VarDescriptor *b = nullptr;
        host_ds_var_info(ctx->input_ds, ctx->by_vars[i], &b);
        if (b && b->name_len == d->name_len && std::memcmp(b->name, d->name, static_cast<size_t>(d->name_len)) == 0)
            return true;
    }
    return false;
}

// Moves the cursor one row on and fills the addresses bound to the binding, so each call
// overwrites the values of the row before. False means no row was left, and the bound fields then
// don't hold a new row.
bool read_row(ObsCursor *cursor, ReadBinding *binding) {
    cursor->op = kCursorOpRead;
    host_ds_read_next(cursor);
    if (!cursor->current) return false;
    host_ds_fetch_values(binding, 0);
    return true;
}

// True guarantees a positive variable number and a non-null descriptor, which lets callers read
// the type without a further test.
bool find_var(HostDataSet *ds, const char *name, int32_t *number, const VarDescriptor **desc) {
    *number = 0;
    *desc = nullptr;
    if (host_ds_find_var(ds, name, static_cast<int>(std::strlen(name)), number, 0) != 0 || *number <= 0) return false;
    host_ds_var_info(ds, *number, desc);
    return *desc != nullptr;
}

// Length without trailing blanks; an all-blank field gives 0. It works from len alone and needs no
// terminating NUL.
int padded_length(const char *text, int len) {
    while (len > 0 && text[len - 1] == ' ') len--;
    return len;
}

}  // namespace

// Opens the layout, binds the values, collects the parameter symbols (marked as parameters
// so that the implicit-parameter scan leaves them) and the number of rows.
void vt_parms_data_open(ProcContext *ctx, const ParsedStatement *parms) {
    // The block comes zero-filled, so n_params, n_rows and bydata start at 0 below, and it lasts
    // for the run because later BY groups read through the same cursor and binding.
    auto *pd = static_cast<ParmsData *>(vt_setup_alloc(sizeof(ParmsData)));
    ctx->parms_data = pd;
    ctx->parms_data_used = 1;
    pd->ds = vt_slot_data_set(parms, kVtParmsSlotData);
    HostDataSet *ds = pd->ds;
    const VarDescriptor *pdesc = nullptr, *edesc = nullptr;
    // A numeric variable named Parameter does not select the row layout: the data set is then read
    // by columns, and that variable is a parameter like the others.
    bool rows = find_var(ds, "Parameter", &pd->parameter_var, &pdesc) && pdesc->type == kVarCharacter;
    if (rows) {
        // The failure call ends the run, so edesc is not null when its type is read next.
        if (!find_var(ds, "Estimate", &pd->estimate_var, &edesc)) vt_setup_fail_at(ctx, vt_place(parms), kStatusStatements, kVtMsgParmsNoEstimate);
        if (edesc->type != kVarNumeric) vt_setup_fail_at(ctx, vt_place(parms), kStatusStatements, kVtMsgParmsNotNumeric);
    }
    pd->column_layout = !rows;
    if (vt_stmt_flag(parms, kVtParmsFlagBydata)) {
        // Only result 0 turns on reading by group. Result 2 gives a message and goes on with the
        // data set as a whole, the same rows serving the whole run.
        int r = host_ds_check_by_vars(ctx->input_ds, ds);
        if (r == 1) vt_setup_exit(ctx, kStatusError);
        if (r == 2) host_message(kVtMsgs, kVtMsgBydataNoCommon);
        if (r == 0) pd->bydata = 1;
    }
    host_ds_var_count(ds, &pd->n_vars);
    int32_t *columns = nullptr;
    if (pd->column_layout) {
        pd->values = vt_doubles(static_cast<size_t>(pd->n_vars));
        columns = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * (pd->n_vars ? pd->n_vars : 1)));
        for (int j = 1; j <= pd->n_vars; j++) {
            const VarDescriptor *d = nullptr;
            host_ds_var_info(ds, j, &d);
            // This test must come before the type check: a character BY variable is legitimate
            // here and would otherwise end the run as a non-numeric parameter.
            if (!d || (pd->bydata && is_by_variable(ctx, d))) continue;
            if (d->type != kVarNumeric) vt_setup_fail_at(ctx, vt_place(parms), kStatusStatements, kVtMsgParmsNotNumeric);
            pd->values[j - 1] = 1.0;
            columns[pd->n_params++] = j;
        }
    } else {
        pd->n_vars = 1;
    }
    host_ds_prepare_read(ds);

    pd->cursor = vt_setup_alloc(sizeof(ObsCursor));
    auto *cursor = static_cast<ObsCursor *>(pd->cursor);
    cursor->ds = ds;
    if (pd->column_layout) {
        host_ds_bind_begin(ds, pd->n_params, &pd->binding);
        // Slot k belongs to the k-th kept column, not to variable k. With variables g (BY), x and
        // y, columns holds 2 and 3, so x is read into values[0] and y into values[1].
        for (int k = 0; k < pd->n_params; k++) host_ds_bind_var(pd->binding, columns[k], 0, &pd->values[k], 8, 8, nullptr, nullptr);
    } else {
        host_ds_bind_begin(ds, 2, &pd->binding);
        host_ds_bind_var(pd->binding, pd->parameter_var, 0, pd->param_text, 40, 8, nullptr, nullptr);
        host_ds_bind_var(pd->binding, pd->estimate_var, 0, &pd->estimate, 8, 8, nullptr, nullptr);
    }
    host_ds_bind_end(pd->binding);

    if (pd->bydata) {
        // The input has to stand on its first BY group before the other data set can be matched to
        // it, and the label must be set before the failure message uses it.
        host_ds_next_by_group(ctx->input_ds);
        host_ds_rewind(ctx->input_ds, kDsRewindGroup);
        vt_by_group_label(ctx);
        // Rows are counted by reading them, since only those of the matched group count; n_rows is
        // thus the first group's number.
        if (host_ds_match_by_group(ctx->input_ds, ds) != 0)
            vt_setup_fail_at(ctx, vt_place(parms), kStatusError, kVtMsgParmsNoByMatch, ctx->by_label);
        while (read_row(cursor, pd->binding)) pd->n_rows++;
        // Puts the input back at its beginning, undoing the step into the first group.
        host_ds_rewind(ctx->input_ds, kDsRewindFile);
    } else {
        host_ds_attribute(ds, kDsAttrRows, &pd->n_rows);
    }

    // The parameters in data-set order: names of the numeric columns, or the Parameter
    // texts in order of first appearance.
    int capacity = pd->column_layout ? pd->n_params : (pd->n_rows > 0 ? pd->n_rows : 1);
    // Distinct names cannot outnumber the rows, so the array needs no growth in the loop below.
    pd->symbols = static_cast<ProgramSymbol **>(vt_setup_alloc(sizeof(ProgramSymbol *) * (capacity ? capacity : 1)));
    auto symbol_of = [ctx](const char *name, int len) {
        ProgramSymbol *s = host_find_symbol(name, len, ctx->compile_area);
        if (!s) s = host_declare_symbol(name, len, 'v', 'n', ctx->compile_area);
        return s;
    };
    int found = 0;
    if (pd->column_layout) {
        for (int k = 0; k < pd->n_params; k++) {
            const VarDescriptor *d = nullptr;
            host_ds_var_info(ds, columns[k], &d);
            pd->symbols[found++] = symbol_of(d->name, padded_length(d->name, d->name_len));
        }
    } else {
        // The counting pass may have used up the rows, so they are read again from the start.
        host_ds_rewind(ds, kDsRewindGroup);
        while (read_row(cursor, pd->binding)) {
            int len = padded_length(pd->param_text, 40);
            if (len == 0) continue;
            ProgramSymbol *s = symbol_of(pd->param_text, len);
            bool known = false;
            // Repeats are recognised by symbol: rows a, b, a leave two entries, a and b, and
            // n_params becomes 2.
            for (int i = 0; i < found && !known; i++) known = pd->symbols[i] == s;
            if (!known && s) pd->symbols[found++] = s;
        }
        pd->n_params = found;
    }
    // The column layout stores a symbol even when it is null, to keep index k in step with the
    // columns, hence the test.
    for (int i = 0; i < found; i++)
        if (pd->symbols[i]) pd->symbols[i]->flags[0] |= kPsym1Parameter;
}

// Starting values of data-set parameter k: every row's value (column layout) or the
// Estimate of every row naming it; an unusable value counts as 1.
int vt_parms_data_values(ProcContext *ctx, int k, double *out, int room) {
    ParmsData *pd = ctx->parms_data;
    auto *cursor = static_cast<ObsCursor *>(pd->cursor);
    if (pd->bydata) host_ds_match_by_group(ctx->input_ds, pd->ds);
    // Each call makes its own pass over the rows, so parameters can be asked for in any order.
    host_ds_rewind(pd->ds, kDsRewindGroup);
    const ProgramSymbol *s = pd->symbols[k];
    int count = 0;
    // Room is tested first, so a full buffer reads no further row.
    while (count < room && read_row(cursor, pd->binding)) {
        double v;
        if (pd->column_layout) {
            v = pd->values[k];
        } else {
            int len = padded_length(pd->param_text, 40);
            if (len != s->name_len || std::memcmp(pd->param_text, s->name, static_cast<size_t>(len)) != 0) continue;
            v = pd->estimate;
        }
        // An unusable value still takes its place in the count, which keeps later values at their
        // positions.
        out[count++] = std::isfinite(v) ? v : 1.0;
    }
    return count;
}

// A PARMS data set read BY group gives each later group its own starting values: per
// parameter the values of the matching group fill its starting values in order; values
// beyond their number are ignored with a warning.
void vt_parms_data_group_start(ProcContext *ctx) {
    ParmsData *pd = ctx->parms_data;
    if (host_ds_match_by_group(ctx->input_ds, pd->ds) != 0) {
        host_message(kVtMsgs, kVtMsgParmsNoByMatchLater, ctx->by_label);
        mod_terminate(kStatusError, 0, ctx->compile_area);
    }
    // In the column layout all parameters share the same rows, so one warning does for the group;
    // in the row layout each parameter has its own count and its own warning.
    bool wide_warned = false;
    for (int k = 0; k < pd->n_params; k++) {
        ProgramSymbol *s = pd->symbols[k];
        ParamInfo *pi = nullptr;
        for (int i = 0; i < ctx->n_params && !pi; i++)
            if (ctx->params[i].symbol == s) pi = &ctx->params[i];
        if (!pi || pi->n_start < 1) continue;
        int n = pi->n_start;
        // From the BY group's pool, like the group's other arrays; without room the parameter
        // keeps its values.
        const size_t bytes = (2 * size_t(n) + 1) * sizeof(double);
        // The first n doubles become the new starting values and the other n + 1 are scratch for
        // reading. The extra one reveals an excess: with n = 3, a fourth value read gives count 4,
        // a warning, and count cut back to 3.
        auto *values = static_cast<double *>(mod_alloc(ctx->eval_pool, bytes, kMemPassWork));
        if (!values) continue;
        std::memset(values, 0, bytes);
        double *read = values + n;
        int count = vt_parms_data_values(ctx, k, read, n + 1);
        if (count > n) {
            if (!pd->column_layout) {
                host_message(kVtMsgs, vt_by_message(ctx, kVtMsgParmsExcessParam), int(s->name_len), s->name, n,
                             n == 1 ? "" : "s", ctx->by_label);
                mod_raise_severity(&ctx->severity, kStatusWarning);
            } else if (!wide_warned) {
                if (n == 1)
                    host_message(kVtMsgs, vt_by_message(ctx, kVtMsgParmsExcessValue), n, ctx->by_label);
                else
                    host_message(kVtMsgs, vt_by_message(ctx, kVtMsgParmsExcessValues), n, ctx->by_label);
                mod_raise_severity(&ctx->severity, kStatusWarning);
                wide_warned = true;
            }
            count = n;
        }
        // The old values go in first, so a group with fewer values keeps the rest: with n = 3 and
        // two values read, the third stays as the previous group had it.
        std::memcpy(values, pi->start_values, size_t(n) * sizeof(double));
        std::memcpy(values, read, size_t(count) * sizeof(double));
        host_symbol_set_initial(s, values, n, ctx->compile_area);
        // Taken from the symbol after the call, so that the parameter's record and the symbol
        // refer to the same values.
        pi->start_values = s->initial;
    }
}
