// Run-long memory of the set-up and of every layer above it: zero-filled blocks that live
// until the run ends, the compiler's expression lists, cursor blocks and the write of an
// observation through one, and the ends of the run that a failed request or a compiler
// error makes.
#include <unistd.h>

#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/parse/vt_parse_internal.h"

void vt_setup_exit(ProcContext *ctx, int status) { mod_terminate(status, 0, ctx->compile_area); }

// The quadrature grid's arrays, the starting grid's table and the optimizer's matrices are
// refused beyond half the physical memory rather than grown until the machine runs out.
double vt_half_machine_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return kNumBig;
    return 0.5 * double(pages) * double(page);
}

void *vt_setup_alloc(size_t bytes) {
    void *p = mod_alloc(mod_root->memory, bytes ? bytes : 8, kMemRecord);
    if (!p) host_abort(kStatusNoMemory, 0);
    std::memset(p, 0, bytes ? bytes : 8);
    return p;
}

void vt_check_compile_error(ProcContext *ctx) {
    if (ctx->compile_error) vt_setup_exit(ctx, kStatusError);
}

double *vt_doubles(size_t n) { return static_cast<double *>(vt_setup_alloc(sizeof(double) * (n ? n : 1))); }

ExprList *vt_new_list(ProcContext *ctx, int capacity) {
    auto *list = static_cast<ExprList *>(vt_setup_alloc(sizeof(ExprList)));
    host_list_init(list, capacity, ctx->compile_area);
    vt_check_compile_error(ctx);
    return list;
}

void vt_list_add(ProcContext *ctx, ExprList *list, const void *item) {
    host_list_add(list, item, ctx->compile_area);
    vt_check_compile_error(ctx);
}

void *vt_cursor_block(HostDataSet *ds) {
    auto *c = static_cast<HostDataSet **>(vt_setup_alloc(80));
    c[0] = ds;
    return c;
}

int vt_write_observation(OutputRecord *rec, void *cursor) {
    int s = (rec->flags & 2) && rec->transfer ? rec->transfer(rec, 0) : host_ds_write_obs(rec, 0);
    auto *cur = static_cast<ObsCursor *>(cursor);
    HostDataSetHead *head = host_ds_head(cur->ds);
    int w = head->write ? head->write(cur) : s;
    if (w == 0) w = s;
    if (w != 0) host_io_report_status(cursor, w, kIoReportWrite);
    return w;
}
