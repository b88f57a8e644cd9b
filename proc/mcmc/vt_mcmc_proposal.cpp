// The MCMC sampler's proposals: the proposal covariance from COVDATA= or from the fit, its
// factor, and the parameters' bounds the chain must stay within.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/mcmc/vt_mcmc_internal.h"

// Factors the packed matrix in place row by row, pivots judged against its own diagonal.
void vt_mcmc_factor_rows(ProcContext *ctx, double *A, double *diag, int n) {
    for (int k = 0; k < n; k++) diag[k] = A[num_packed_sym_index(k, k)];
    for (int k = 0; k < n; k++) num_chol_append_row(k, A, diag[k] != 0.0 ? ctx->singchol * std::fabs(diag[k]) : ctx->singchol);
}

// The proposal covariance read from COVDATA=: each parameter's column is found by its name
// and bound to the parameter's place in the row, and the k-th observation is the row of the
// parameter whose column comes k-th in the data set.
void vt_mcmc_read_covdata(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    HostDataSet *ds = c.o.covdata;
    const int n = c.n;
    int32_t *var = vt_mcmc_take<int32_t>(ctx, size_t(n));
    for (int i = 0; i < n; i++) {
        const ParamInfo &p = ctx->params[i];
        int len = p.name_len;
        const VarDescriptor *d = nullptr;
        if (host_ds_find_var(ds, p.name, len, &var[i], 0) != 0 || var[i] <= 0 ||
            host_ds_var_info(ds, var[i], &d) != 0 || !d || d->type != kVarNumeric) {
            host_message(kVtMsgs, kVtMsgCovdataNoParam, len, p.name);
            mod_raise_severity(&ctx->severity, kStatusError);
            mod_terminate(kStatusError, 0, ctx->compile_area);
        }
    }
    // Row order: parameters by the position of their columns in the data set.
    int *order = vt_mcmc_take<int>(ctx, size_t(n));
    for (int i = 0; i < n; i++) order[i] = i;
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && var[order[j - 1]] > var[order[j]]; j--) std::swap(order[j - 1], order[j]);
    double *row = vt_mcmc_take<double>(ctx, size_t(n));
    ReadBinding *binding = nullptr;
    host_ds_bind_begin(ds, n, &binding);
    for (int i = 0; i < n; i++) host_ds_bind_var(binding, var[i], 0, &row[i], 8, 8, nullptr, nullptr);
    host_ds_bind_end(binding);
    ObsCursor cursor;
    std::memset(&cursor, 0, sizeof cursor);
    cursor.ds = ds;
    cursor.mode = kCursorModeInput;
    host_ds_rewind(ds, kDsRewindFile);
    std::memset(c.L, 0, sizeof(double) * size_t(n) * (n + 1) / 2);
    for (int k = 0; k < n; k++) {
        cursor.op = kCursorOpRead;
        int st = host_ds_read_next(&cursor);
        if (st != 0) host_io_report_status(&cursor, st, kIoReportRead);
        if (!cursor.current) break;
        host_ds_fetch_values(binding, 0);
        int p = order[k];
        for (int j = 0; j <= p; j++) c.L[num_packed_sym_index(p, j)] = row[j];
    }
    host_ds_bind_close(binding);
}

// The proposal covariance of the fit: the estimates' covariance; a variance below
// SINGSWEEP (also when the fit left none) becomes 1.
void vt_mcmc_fit_covariance(VtMcmcChain &c) {
    ProcContext *ctx = c.ctx;
    const int n = c.n;
    VtEstimation *e = vt_estimation(ctx);
    const size_t nn = size_t(n) * (n + 1) / 2;
    if (vt_estimates_covariance(e) && e->n_alloc >= n)
        std::memcpy(c.L, e->cov_estimates, nn * sizeof(double));
    else
        std::memset(c.L, 0, nn * sizeof(double));
    for (int i = 0; i < n; i++)
        if (!(c.L[num_packed_sym_index(i, i)] >= ctx->singsweep)) c.L[num_packed_sym_index(i, i)] = 1.0;
}

// Start values outside their bounds are moved inside (message 503/309 once).
void vt_mcmc_move_inside_bounds(VtMcmcChain &c) {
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
    if (moved) host_message(kVtMsgs, kVtMsgMcmcStartMoved);
}

bool vt_mcmc_outside_bounds(const ProcContext *ctx, const double *x, int first, int count) {
    const NlpProblem *p = ctx->optrec;
    if (!p || !p->has_bounds || !p->lower || !p->upper) return false;
    for (int i = first; i < first + count; i++)
        if (x[i] < p->lower[i] || x[i] > p->upper[i]) return true;
    return false;
}
