// After the last BY group: the rows of every level's random-effect data set copied into
// OUTR= and sorted by the BY and SUBJECT variables, and with several RANDOM statements each
// statement's own OUT= sorted likewise.
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/predict/vt_predict.h"

namespace {

// Opens ds for sorting, sorts it by its first k variables (the BY variables first, each in
// its BY order) and puts the sorted data set in its place. 0, or 1 when the host gave a
// negative status (the data set stays unsorted).
int sort_in_place(const ProcContext *ctx, HostDataSet **ds, int k) {
    int s = host_ds_open(*ds, kDsOpenForSort);
    if (s != 0) host_report_status(nullptr, s);
    if (s < 0) return 1;
    int32_t local[64];
    int32_t *keys =
        k <= 64 ? local : static_cast<int32_t *>(mod_alloc(mod_root->memory, sizeof(int32_t) * k, kMemRecord));
    if (!keys) return 1;
    for (int i = 0; i < k; i++) keys[i] = i < ctx->n_by && ctx->by_descending && ctx->by_descending[i] == kVtByDescending ? -(i + 1) : i + 1;
    HostSortRequest req;
    std::memset(&req, 0, sizeof req);
    req.data = *ds;
    req.n_keys = k;
    req.keys = keys;
    req.flag130 = 1;
    req.flag314 = 1;
    s = host_sort_dataset(&req, nullptr, *ds);
    if (s != 0) host_report_status(nullptr, s);
    if (s < 0 || !req.sorted) return 1;
    host_ds_close(*ds);
    host_ds_release(*ds, kDsReleaseClose);
    host_ds_release(req.sorted, kDsReleaseClose);
    *ds = req.sorted;
    return 0;
}

struct Column {
    int type;       // 1 numeric, 2 character
    int length;     // character length of the OUTR= column
    char *buffer;
};

// Column of OUTR= that variable j (1-based) of the data set of level L fills: the BY
// variables and the level's SUBJECT columns (the outermost levels' first) keep their
// place; the result columns follow the innermost level's SUBJECT columns.
int outr_column(const ProcContext *ctx, int L, int j) {
    return j <= ctx->n_by + ctx->n_random - L ? j : j + L;
}

// Copies the rows of every level's data set into OUTR=: 0, 1016 when the buffers cannot
// be had.
int merge_levels(ProcContext *ctx) {
    RandomLevel *inner = ctx->levels[0];
    if (!inner->out_ds) return 0;
    int32_t count = 0;
    if (host_ds_open(inner->out_ds, kDsOpenForRead) != 0 || host_ds_var_count(inner->out_ds, &count) != 0 || count <= 0)
        return 0;
    auto *cols = static_cast<Column *>(mod_alloc(ctx->eval_pool, sizeof(Column) * count + 200, 0x2002));
    if (!cols) return kStatusNoMemory;
    for (int j = 1; j <= count; j++) {
        const VarDescriptor *d = nullptr;
        host_ds_var_info(inner->out_ds, j, &d);
        Column &c = cols[j - 1];
        c.type = d && d->type == 2 ? 2 : 1;
        c.length = c.type == 2 ? d->length : 8;
        c.buffer = static_cast<char *>(mod_alloc(ctx->eval_pool, size_t(c.length) + 200, 0x2002));
        if (!c.buffer) return kStatusNoMemory;
    }
    auto **rec = static_cast<OutputRecord **>(ctx->outr_record);
    int s = host_ds_out_begin(ctx->outr, ctx->n_by + ctx->n_random + 9, 1, rec);
    for (int j = 1; j <= count && s == 0; j++) {
        const VarDescriptor *d = nullptr;
        host_ds_var_info(inner->out_ds, j, &d);
        s = d ? host_ds_out_var(*rec, d, 0, cols[j - 1].buffer, cols[j - 1].length, 0, nullptr) : 1;
    }
    if (s == 0) s = host_ds_out_end(*rec);
    if (s != 0) return 1;

    for (int L = 0; L < ctx->n_random; L++) {
        RandomLevel *lv = ctx->levels[L];
        int32_t n_vars = 0;
        if (!lv->out_ds || host_ds_open(lv->out_ds, kDsOpenForRead) != 0 || host_ds_var_count(lv->out_ds, &n_vars) != 0)
            continue;
        ReadBinding *bind = nullptr;
        host_ds_prepare_read(lv->out_ds);
        if (host_ds_bind_begin(lv->out_ds, n_vars, &bind) != 0) continue;
        bool bound = true;
        for (int j = 1; j <= n_vars && bound; j++) {
            int c = outr_column(ctx, L, j);
            bound = c <= count && host_ds_bind_var(bind, j, 0, cols[c - 1].buffer, cols[c - 1].length, 0, nullptr,
                                                   nullptr) == 0;
        }
        host_ds_bind_end(bind);
        if (!bound) {
            host_ds_bind_close(bind);
            continue;
        }
        auto *cur = static_cast<ObsCursor *>(lv->out_cursor);
        cur->op = kCursorOpRead;
        for (;;) {
            int rs = host_ds_read_next(cur);
            if (rs != 0) host_io_report_status(cur, rs, kIoReportRead);
            if (!cur->current) break;
            for (int c = 0; c < count; c++) {
                if (cols[c].type == 1)
                    std::memcpy(cols[c].buffer, &num_missing, 8);
                else
                    std::memset(cols[c].buffer, ' ', size_t(cols[c].length));
            }
            if (bind->transfer)
                bind->transfer(bind, 0);
            else
                host_ds_fetch_values(bind, 0);
            vt_write_observation(*rec, ctx->outr_cursor);
        }
        host_ds_bind_close(bind);
    }
    return 0;
}

}  // namespace

int vt_re_output_final_sort(ProcContext *ctx) {
    VtPredictState *st = vt_predict_state(ctx);
    int result = 0;
    if (ctx->outr) {
        result = merge_levels(ctx);
        if (result == 0) {
            int r = sort_in_place(ctx, &ctx->outr, ctx->n_by + ctx->n_random);
            if (r != 0) {
                result = r;
            } else {
                *static_cast<HostDataSet **>(ctx->outr_cursor) = ctx->outr;
                if (ctx->n_random == 1 && ctx->levels[0]->out_named) host_ds_close(ctx->levels[0]->out_ds);
            }
        }
    }
    if (ctx->n_random >= 2) {
        for (int L = ctx->n_random - 1; L >= 0; L--) {
            RandomLevel *lv = ctx->levels[L];
            if (!lv->out_named || !lv->out_ds || !(st && st->level_records[L])) continue;
            if (sort_in_place(ctx, &lv->out_ds, ctx->n_by + ctx->n_random - L) != 0) {
                result = 1;
                break;
            }
            *static_cast<HostDataSet **>(lv->out_cursor) = lv->out_ds;
        }
    }
    // A failed merge keeps its status even when the level sorts succeed.
    if (result != 0) mod_raise_severity(&ctx->severity, kStatusWarning);
    return result;
}
