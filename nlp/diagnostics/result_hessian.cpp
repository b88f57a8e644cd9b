// The Hessian at a run's result, computed once where the point does not move: the Newton
// check at a met criterion, the judgement of the result and the covariance all take it.
#include <cstring>

#include "nlp/diagnostics/diag_internal.h"

namespace {

size_t point_bytes(const NlpProblem *p) { return sizeof(double) * static_cast<size_t>(p->n); }
size_t packed_bytes(const NlpProblem *p) { return sizeof(double) * static_cast<size_t>(p->n) * (p->n + 1) / 2; }

}  // namespace

bool nlp_result_hessian_kept(const NlpProblem *p, double *H) {
    const NlpJob *job = p->job;
    if (!job || !job->result_kept || !job->result_point || !job->result_hessian) return false;
    if (p->n > 0 && std::memcmp(job->result_point, p->x, point_bytes(p)) != 0) return false;
    std::memcpy(H, job->result_hessian, packed_bytes(p));
    return true;
}

void nlp_result_hessian_forget(NlpProblem *p) {
    if (p->job) p->job->result_kept = 0;
}

int nlp_result_hessian(NlpProblem *p, double *H, bool at_point) {
    if (nlp_result_hessian_kept(p, H)) return 0;
    NlpJob *job = p->job;
    double *own = p->hessian;
    p->hessian = H;
    int r = 0;
    if (job && job->result_hessian_fn) {
        // The covariance's own Hessian, from the point's own state, as the covariance
        // step evaluates it (a caller that has just evaluated the point has that state).
        if (!at_point) {
            p->eval_what = kNlpEvalValue;
            r = p->objective_fn(p);
        }
        if (r == 0) {
            p->eval_what = kNlpEvalHessian;
            r = job->result_hessian_fn(p);
        }
    } else {
        r = nlp_eval_f_hessian(p);
    }
    p->hessian = own;
    if (r == 0) nlp_result_hessian_keep(p, H);
    return r;
}

void nlp_result_hessian_keep(NlpProblem *p, const double *H) {
    NlpJob *job = p->job;
    if (!job || !job->result_point || !job->result_hessian) return;
    std::memcpy(job->result_point, p->x, point_bytes(p));
    std::memcpy(job->result_hessian, H, packed_bytes(p));
    job->result_kept = 1;
}
