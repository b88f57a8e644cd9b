// Checked access to the optimizer's utility streams and the pool and note helpers of
// the diagnostics room.
#include "nlp/diagnostics/diag_internal.h"

#include "module/host_memory.h"
#include "module/module_data.h"

namespace {

[[noreturn]] void stream_failed(int status) {
    host_report_status(nullptr, status);
    host_abort(1020, 0);
}

[[noreturn]] void offset_refused() {
    host_message(549, 258);
    host_abort(1020, 0);
}

}  // namespace

int64_t diag_offset(int64_t base, int64_t bytes) {
    int64_t end = base + bytes;
    if (base < 0 || bytes < 0 || end > INT32_MAX) offset_refused();
    return end;
}

void diag_seek(void *file, int64_t offset) {
    if (offset < 0 || offset > INT32_MAX) offset_refused();
    int st = host_util_seek(static_cast<HostUtilFile *>(file), static_cast<int32_t>(offset));
    if (st != 0) stream_failed(st);
}

void diag_read(void *file, void *buffer, int64_t bytes) {
    if (bytes <= 0) return;
    int st = host_util_read(static_cast<HostUtilFile *>(file), buffer, bytes);
    if (st != 0) stream_failed(st);
}

void diag_write(void *file, const void *buffer, int64_t bytes) {
    if (bytes <= 0) return;
    int st = host_util_write(static_cast<HostUtilFile *>(file), buffer, bytes);
    if (st != 0) stream_failed(st);
}

void diag_read_directory(void *file, int32_t *slots, int count) {
    diag_seek(file, 0);
    diag_read(file, slots, 4 * static_cast<int64_t>(count));
}

int64_t diag_write_block(void *file, int64_t offset, const double *data, int64_t count) {
    int64_t end = diag_offset(diag_offset(offset, sizeof(MatrixSummary)), 8 * count);
    MatrixSummary s;
    diag_empty_summary(&s);
    diag_seek(file, offset);
    diag_write(file, &s, sizeof s);
    diag_write(file, data, 8 * count);
    return end;
}

void *diag_pool_create(int64_t bytes) { return host_pool_create(bytes, 1024, 4096); }

void diag_pool_destroy(void *pool) {
    if (pool) host_pool_destroy(static_cast<HostMemory *>(pool));
}

void *nlp_pool_alloc(void *pool, int64_t bytes) {
    if (!pool) return nullptr;
    HostMemory *m = static_cast<HostMemory *>(pool);
    return mod_alloc(m, bytes, 0x3000);
}

int diag_note(NlpProblem *p, void *text, bool with_280, char align) {
    OutputAttr a[4];
    int k = 0;
    a[k++] = mod_attr_text(577, text);
    if (with_280) a[k++] = mod_attr_int(280, 1);
    a[k++] = mod_attr_int(371, 1);
    a[k++] = mod_attr_char(273, align);
    int st = p->output ? mod_invoke_method(p->output, nullptr, 358, k, a) : -1;
    if (st < 0) host_report_status(nullptr, st);
    return st;
}

bool diag_message_note(NlpProblem *p, int number) {
    host_message(549, number);
    if (p->print_level == 0.0) return true;
    return diag_note(p, host_label_text(549, number), true, 99) >= 0;
}

NlpDerivRequests nlp_job_requests(const NlpProblem *p) {
    NlpDerivRequests r{};
    const NlpJob *job = p->job;
    if (!job) return r;
    r.need_hessian = job->deriv_kind;
    r.need_covariance = job->cov_needed;
    r.cov_type = job->cov_type;
    r.hess_out_form = job->diag_storage[0];
    r.xprod_out_form = job->diag_storage[1];
    r.print_hessian = job->phessian;
    r.print_cov = job->pcov;
    return r;
}
