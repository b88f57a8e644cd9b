// What the diagnostics routines share: a pool for the blocks of one call, the notes of
// catalogue 549 on the problem's output, and the derivative requests of a job record.
#include "nlp/diagnostics/diag_internal.h"

#include "module/module.h"

// Gives the diagnostics routines thin wrappers over the host's memory pools and message output,
// and copies the derivative settings of a job into a plain record.
void *diag_pool_create(int64_t bytes) { return host_pool_create(bytes, 1024, 4096); }

void diag_pool_destroy(void *pool) {
    if (pool) host_pool_destroy(static_cast<HostMemory *>(pool));
}

void *nlp_pool_alloc(void *pool, int64_t bytes) {
    // A null pool yields a null block, so a failed pool creation can be caught at the allocation.
    if (!pool) return nullptr;
    HostMemory *m = static_cast<HostMemory *>(pool);
    return mod_alloc(m, bytes, 0x3000);
}

// Builds three attributes, or four with the layout flag, which fills the array exactly. Without an
// output object the status is -1, and it is reported like a failed call.
int diag_note(NlpProblem *p, void *text, bool with_280, char align) {
    OutputAttr a[4];
    int k = 0;
    a[k++] = mod_attr_text(kOutKeyNote, text);
    if (with_280) a[k++] = mod_attr_int(kOutKeyLayout, 1);
    a[k++] = mod_attr_int(kOutKeyFullForm, 1);
    a[k++] = mod_attr_char(kOutKeyAlign, align);
    int st = p->output ? mod_invoke_method(p->output, nullptr, kOutNote, k, a) : -1;
    if (st < 0) host_report_status(nullptr, st);
    return st;
}

bool nlp_message_note(NlpProblem *p, int number) {
    host_message(kNlpMsgs, number);
    // The message has already gone to the host; print level 0 drops only the printed note and
    // counts as success.
    if (p->print_level == 0.0) return true;
    return diag_note(p, host_label_text(kNlpMsgs, number), true, 'c') >= 0;
}

NlpDerivRequests nlp_job_requests(const NlpProblem *p) {
    NlpDerivRequests r{};
    const NlpJob *job = p->job;
    // Without a job the record stays all zero.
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
