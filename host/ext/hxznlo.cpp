// hxznlo, the host's optimizer extension: a thin adapter that poses the caller's problem
// to the optimizer library (nlp_run in its prepare and run modes), maps the library's
// iteration hook onto the instance's records and computes Hessian and covariance.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "host/core/host_core.h"
#include "host/ext/host_ext.h"
#include "module/invariant.h"
#include "module/output_records.h"
#include "nlp/nlp.h"

namespace {

// The largest finite double: no bound, no limit.
constexpr double kBig = std::numeric_limits<double>::max();

double missing_value() {
    double x;
    std::memcpy(&x, &kMissingBits, 8);
    return x;
}

std::atomic<long> g_fail_at[3];
std::atomic<long> g_live{0};

bool injected(int fault) {
    long n = g_fail_at[fault].load();
    if (n <= 0) return false;
    long left = --g_fail_at[fault];
    return left == 0;
}

// The instance: the boundary records first, then the library's problem and the arrays
// that it owns. Nothing here is shared between instances.
struct Znlo {
    ZnloInstance head{};
    ZnloCallbacks callbacks{};
    ZnloOptions options{};
    ZnloProblemRec problem{};
    ZnloBoundsRec bounds{};
    ZnloTechniqueRec technique{};
    ZnloEventRec event{};
    ZnloIterateRec iterate{};
    ZnloResultRec result{};
    ZnloHessianRec hessian{};
    unsigned char summary[2][32] = {};
    NlpProblem p{};
    NlpJob job{};
    int crit_runs[20] = {};
    std::vector<double> x, vector_block, tech_work, hess, hess2, reduced, hescal_d, qn, proj, lower, upper;
    std::vector<double> grad_out, std_errors, matrix, fd_a, fd_b;
    std::vector<int> status, free_index, pivot;
    std::vector<uint8_t> fd_marks;  // with fd_steps: what FDINT writes
    std::vector<double> fd_steps;
    std::vector<double> fd_scale;   // the parameters' scales the library's differences learn
    std::vector<double> data_scale; // the parameters' sizes as the caller's data put them
    // Room for the Hessian at the result and its point (the job's result_point and
    // result_hessian): the Newton check at a met criterion, the covariance request and the
    // Hessian request after it take the one Hessian at a point that did not move. Given only
    // with the caller's gradient: differenced values leave the caller's state (random-effect
    // modes) as the last of their evaluations left it, which a second differencing would move.
    std::vector<double> hess_point, hess_kept;
    // The caller's evaluations while the run's check differences the Hessian it keeps at the
    // result (recording), each with its point and what it gave. A covariance that takes that
    // Hessian again, for a caller whose evaluations follow from their points alone, is served
    // them at the same points (serving): the caller would give the same digits there.
    struct Recorded {
        std::vector<double> x, g;
        double f = 0.0;
        bool with_gradient = false;
    };
    std::vector<Recorded> recorded;
    bool recording = false, serving = false;
    int served = 0;
    // Where the caller's own last evaluation was (with its gradient), whatever was served since.
    std::vector<double> caller_x;
    bool caller_x_gradient = false;
    int prepare_code = 0;
    bool prepared = false;
    bool started = false;
    bool in_fd = false;
    // The notes on the result of a run whose caller asks for the covariance afterwards:
    // they wait for its Hessian (nlp_result_notes), with the run's code and digits.
    bool notes_pending = false;
    int notes_code = 0;
    double notes_fdigits = 0.0;
    // The caller's gradient delivered with a value in a Hessian from gradients, at pair_point.
    bool pair_pending = false;
    std::vector<double> pair_point;
    // The point the caller's last evaluation was at, with the value and gradient it gave
    // there (last_valid: that evaluation brought the gradient). The Newton check at a met
    // criterion asks for the point's own value and gradient, which the technique's last
    // evaluation gave: the caller's state is that point's already.
    bool last_valid = false;
    std::vector<double> last_x, last_g;
    double last_f = 0.0;
    // The row of the hook call in progress, not yet written (a Newton move writes it first,
    // from the records as the call found them: the check's evaluations write over them).
    bool row_pending = false;
    int pending_event = 0;
    ZnloProblemRec entry_problem{};
    ZnloIterateRec entry_iterate{};
    ZnloBoundsRec entry_bounds{};
    std::vector<double> entry_gradient, entry_x;
    void *output = nullptr;        // output manager of the library's own tables
    // The work stream of the printed results (with the library's own tables): the Hessian
    // at the start, and at the end the Hessian and covariance of the caller's covariance
    // request, which the result tables read as the module's own optimizer's.
    void *stream = nullptr;
};

Znlo *of(ZnloInstance *inst) { return reinterpret_cast<Znlo *>(inst); }
Znlo *of(NlpProblem *p) { return static_cast<Znlo *>(p->owner); }

// Records the caller reads at every event.
void publish(Znlo *z) {
    NlpProblem &p = z->p;
    z->problem.f = p.f;
    if (p.gradient && !z->grad_out.empty()) std::memcpy(z->grad_out.data(), p.gradient, sizeof(double) * p.n);
    z->iterate.n_value = p.func_calls;
    z->iterate.n_gradient = p.grad_calls;
    z->iterate.n_hessian = p.hess_calls;
    z->iterate.restarts = p.restarts;
    z->iterate.flag1_count = p.iter_flag;
    z->iterate.exponent = p.tol_exp;
    // The slope is minus the decrease the model predicts; the simplex techniques' spread
    // of vertex values is published as it stands.
    z->iterate.slope = (p.technique == kNlpNmsimp || p.technique == kNlpNmsim2) ? p.dir_measure : -p.dir_measure;
    z->iterate.rho = p.radius;
    z->iterate.ridge = p.ridge;
    z->iterate.step = p.step;
    z->iterate.max_grad = p.max_proj_grad;
    z->iterate.phase = p.phase;
    z->iterate.iteration = p.iteration;
    z->iterate.lambda = p.lambda;
    z->bounds.active_bounds = p.n_active_bounds;
    z->bounds.active_constraints = p.n_active;
    z->bounds.last_released = p.last_released;
}

bool at_last(const Znlo *z, const NlpProblem *p) {
    return z->last_valid && (p->n == 0 || std::memcmp(z->last_x.data(), p->x, sizeof(double) * p->n) == 0);
}

// After the caller's value and gradient at x: its state is x's.
void keep_last(Znlo *z, int r) {
    z->last_valid = r == 0;
    if (!z->last_valid) return;
    z->last_x.assign(z->p.x, z->p.x + z->p.n);
    z->last_g.assign(z->grad_out.begin(), z->grad_out.begin() + z->p.n);
    z->last_f = z->problem.f;
}

// The caller's value, with its gradient into grad_out when asked, at the iterate's point:
// served from the recorded evaluations while serving, else the caller's own.
int call_caller(Znlo *z, bool with_gradient) {
    const size_t n = static_cast<size_t>(z->p.n), bytes = sizeof(double) * n;
    const double *x = z->iterate.x;
    if (z->serving)
        for (const Znlo::Recorded &e : z->recorded)
            if (e.with_gradient == with_gradient && (n == 0 || std::memcmp(e.x.data(), x, bytes) == 0)) {
                *z->iterate.f_addr = e.f;
                z->problem.f = e.f;
                if (with_gradient && n > 0) std::memcpy(z->grad_out.data(), e.g.data(), bytes);
                z->served += 1;
                return 0;
            }
    const int r = with_gradient ? z->callbacks.value_gradient(&z->head) : z->callbacks.value(&z->head);
    z->caller_x.assign(x, x + n);
    z->caller_x_gradient = with_gradient && r == 0;
    if (z->recording && r == 0) {
        Znlo::Recorded e;
        e.x.assign(x, x + n);
        if (with_gradient) e.g.assign(z->grad_out.begin(), z->grad_out.begin() + static_cast<long>(n));
        e.f = z->problem.f;
        e.with_gradient = with_gradient;
        z->recorded.push_back(std::move(e));
    }
    return r;
}

// While the caller evaluates, n_value is the number the run counts the call as, and 0 for
// an evaluation it does not count (the gradient at a point whose value the run has, the
// caller's state brought back to x): the caller's own notes of its calls (LOGNOTE=3) then
// number them as the Iteration History counts them. Events publish the count again.
struct CallNumber {
    Znlo *z;
    int kept;
    CallNumber(Znlo *zz, int number) : z(zz), kept(zz->iterate.n_value) { z->iterate.n_value = number; }
    ~CallNumber() { z->iterate.n_value = kept; }
    CallNumber(const CallNumber &) = delete;
    CallNumber &operator=(const CallNumber &) = delete;
};

int call_value(Znlo *z) {
    z->iterate.phase = z->p.phase;
    z->iterate.x = z->p.x;
    z->iterate.f_addr = &z->problem.f;
    if (!z->callbacks.value) return 1;
    // A value elsewhere moves the caller's state; at the same point it keeps it.
    if (!at_last(z, &z->p)) z->last_valid = false;
    int r = call_caller(z, false);
    z->p.f = z->problem.f;
    return r;
}

int lib_objective(NlpProblem *p) {
    Znlo *z = of(p);
    z->pair_pending = false;
    // A call the run makes counts whether or not the caller is asked again: the check's
    // look at the point the technique's last evaluation gave costs nothing here, and is a
    // call on both optimizer paths.
    p->func_calls += 1;
    const CallNumber number(z, p->func_calls);
    if (p->phase == kNlpPhaseChecks && at_last(z, p)) {
        p->f = z->last_f;
        return 0;
    }
    if (p->phase == kNlpPhaseFdHessianGradients && z->callbacks.value_gradient) {
        z->iterate.phase = p->phase;
        z->iterate.x = p->x;
        z->iterate.f_addr = &z->problem.f;
        const int r = call_caller(z, true);
        p->f = z->problem.f;
        z->pair_pending = r == 0;
        if (z->pair_pending) z->pair_point.assign(p->x, p->x + p->n);
        keep_last(z, r);
        return r;
    }
    return call_value(z);
}

// Without the caller's gradient and without a named kind: the library's central
// differences, and the caller's state brought back to x, which the last difference left
// elsewhere (the caller's inner searches start from it). Its evaluations are the run's
// calls, as every objective evaluation is on both optimizer paths.
int default_fd_gradient(Znlo *z) {
    NlpProblem &p = z->p;
    const double f0 = p.f;
    const int rc = nlp_fd_gradient_central(&p);
    const CallNumber uncounted(z, 0);
    const int r = call_value(z);
    p.f = f0;
    z->problem.f = f0;
    return rc != 0 ? 1 : r;
}

// Without the caller's gradient the library differences the values by the kind the
// options name, with its steps that stay on the feasible side of a bound.
int fd_gradient(NlpProblem *p) {
    Znlo *z = of(p);
    if (z->options.fd_gradient == kZnloFdForward) return nlp_fd_gradient_forward(p);
    if (z->options.fd_gradient == kZnloFdCentral) return nlp_fd_gradient_central(p);
    return default_fd_gradient(z);
}

int lib_gradient(NlpProblem *p) {
    Znlo *z = of(p);
    if (!z->callbacks.value_gradient) return fd_gradient(p);
    p->grad_calls += 1;
    if (p->phase == kNlpPhaseChecks && at_last(z, p)) {
        std::memcpy(p->gradient, z->last_g.data(), sizeof(double) * p->n);
        return 0;
    }
    // The library's Hessian from gradients asks for the value and then the gradient at
    // each point: the value call already brought the caller's gradient.
    if (z->pair_pending && (p->n == 0 || std::memcmp(z->pair_point.data(), p->x, sizeof(double) * p->n) == 0)) {
        z->pair_pending = false;
        std::memcpy(p->gradient, z->grad_out.data(), sizeof(double) * p->n);
        return 0;
    }
    z->pair_pending = false;
    z->iterate.phase = p->phase;
    z->iterate.x = p->x;
    z->iterate.f_addr = &z->problem.f;
    double f0 = p->f;
    const CallNumber uncounted(z, 0);
    int r = call_caller(z, true);
    keep_last(z, r);
    if (r != 0) return r;
    std::memcpy(p->gradient, z->grad_out.data(), sizeof(double) * p->n);
    p->f = f0;
    return 0;
}

// The library's difference Hessian for the options: from the values without the
// caller's gradient (forward or central as the gradient, or by default central
// differences of the differenced gradient, whose noise wants a longer step), from the
// caller's gradient forward with FDHESSIAN=FORWARD, else central. None with the
// caller's Hessian.
NlpEvalFn library_hessian_fn(const Znlo *z) {
    if (z->callbacks.hessian) return nullptr;
    if (!z->callbacks.value_gradient) {
        if (z->options.fd_gradient == kZnloFdForward) return &nlp_fd_hessian_values_forward;
        if (z->options.fd_gradient == kZnloFdCentral) return &nlp_fd_hessian_values_central;
        return &nlp_fd_hessian_differenced_gradients;
    }
    return z->options.fd_hessian == kZnloFdHessianForward ? &nlp_fd_hessian_gradients_forward
                                                          : &nlp_fd_hessian_gradients_central;
}

// After differences partly served: the caller is left at x, with its gradient, as the last
// of them left it when it made them all (the differences end at x).
void caller_back_at_x(Znlo *z) {
    NlpProblem &p = z->p;
    const size_t n = static_cast<size_t>(p.n);
    if (z->caller_x_gradient && z->caller_x.size() == n && (n == 0 || std::memcmp(z->caller_x.data(), p.x, sizeof(double) * n) == 0))
        return;
    const CallNumber uncounted(z, 0);
    const double f0 = p.f;
    z->iterate.phase = kNlpPhaseFdHessianGradients;
    z->iterate.x = p.x;
    z->iterate.f_addr = &z->problem.f;
    keep_last(z, call_caller(z, true));
    z->problem.f = f0;
}

// The packed Hessian at x into out, for a covariance request: the caller's Hessian
// callback when installed, else the library's differences. The request is not the run's:
// the run's counters stay as they were. The caller's state and the library's gradient
// and value are those of x on return.
int hessian_at_x(Znlo *z, double *out) {
    NlpProblem &p = z->p;
    const int n = p.n;
    VT_ASSERT(p.packed_len == n * (n + 1) / 2 && z->fd_a.size() >= static_cast<size_t>(n));
    if (z->callbacks.hessian) {
        z->iterate.x = p.x;
        z->iterate.f_addr = &z->problem.f;
        z->hessian.values = z->matrix.data();
        z->hessian.count = p.packed_len;
        int r = z->callbacks.hessian(&z->head);
        if (r != 0) return r;
        std::memcpy(out, z->matrix.data(), sizeof(double) * p.packed_len);
        return 0;
    }
    const bool gradient = z->callbacks.value_gradient != nullptr;
    const double f0 = p.f;
    std::memcpy(z->fd_a.data(), p.gradient, sizeof(double) * n);
    double *kept = p.hessian;
    p.hessian = out;
    const int func_calls = p.func_calls, grad_calls = p.grad_calls, hess_calls = p.hess_calls;
    const NlpEvalFn fn = library_hessian_fn(z);
    const int rc = fn(&p);
    p.hessian = kept;
    z->pair_pending = false;
    // The central routines on gradients end with an evaluation at x; after the others
    // the caller's state is that of their last difference.
    const bool at_x = fn == &nlp_fd_hessian_gradients_central || fn == &nlp_fd_hessian_differenced_gradients;
    int r = 0;
    if (!at_x) {
        const CallNumber uncounted(z, 0);
        r = gradient ? lib_gradient(&p) : call_value(z);
    }
    p.func_calls = func_calls, p.grad_calls = grad_calls, p.hess_calls = hess_calls;
    std::memcpy(p.gradient, z->fd_a.data(), sizeof(double) * n);
    p.f = f0;
    z->problem.f = f0;
    return rc != 0 ? 1 : r;
}

int lib_hessian(NlpProblem *p) {
    Znlo *z = of(p);
    // The library's routines count the call and its evaluations and deliver the gradient
    // with the Hessian.
    if (NlpEvalFn fn = library_hessian_fn(z)) {
        const int r = fn(p);
        z->pair_pending = false;
        return r != 0 ? 1 : 0;
    }
    p->hess_calls += 1;
    if (lib_gradient(p) != 0) return 1;
    return hessian_at_x(z, p->hessian);
}

// The Hessian the covariance takes at x, with its digits, for the library's Newton check at
// a met criterion: computed, and counted, as the run's own Hessians are.
int lib_result_hessian(NlpProblem *p) {
    Znlo *z = of(p);
    const double fdigits = p->fdigits;
    if (z->options.cov_fdigits > 0) p->fdigits = z->options.cov_fdigits;
    z->recorded.clear();
    z->recording = true;
    // A Newton check that asks for the inner searches taken to their ends asks the caller.
    NlpJob *caller_job = z->options.problem ? z->options.problem->job : nullptr;
    if (caller_job) caller_job->result_modes_placed = z->job.result_modes_placed;
    const int r = lib_hessian(p);
    if (caller_job) caller_job->result_modes_placed = 0;
    z->recording = false;
    p->fdigits = fdigits;
    return r;
}

// The pending notes on the result, judged by the Hessian H at it (null: none could be
// evaluated, and the result is not vouched for). at_x: the caller's covariance request
// failed on the Hessian with the caller still at the result, whose objective the notes
// may then evaluate along the gradient as at the end of a run that issues its own notes
// (a reset or a new problem may have let the caller's objective go: there they do not).
void result_notes(Znlo *z, const double *H, bool at_x = false) {
    if (!z->notes_pending) return;
    z->notes_pending = false;
    NlpProblem &p = z->p;
    // The objective's precision is that of the run, whatever digits the covariance takes.
    const double fdigits = p.fdigits;
    p.fdigits = z->notes_fdigits;
    const uint8_t later = z->job.result_notes_later;
    if (at_x && !H) z->job.result_notes_later = 0;
    nlp_result_notes(&p, z->notes_code, nlp_result_relative_gradient(&p, p.gradient, H), H);
    z->job.result_notes_later = later;
    p.fdigits = fdigits;
}

// A caller whose job wants the covariance asks for it after the run: the notes on the
// result then wait for its Hessian, so that one Hessian serves both.
bool covariance_follows(const Znlo *z) {
    const NlpProblem *caller = z->options.problem;
    return caller && caller->job && caller->job->want_cov;
}

// The job's derivatives at the start and at the end of a run, for the tables of the
// library's own printing: at the start the Hessian there where its table is asked for,
// taken as a covariance request takes it (none of the run's evaluations); at the end an
// empty directory, which the caller's covariance request fills.
int lib_derivatives(NlpProblem *p, int flag) {
    Znlo *z = of(p);
    if (flag == 0 && z->job.phessian && z->job.deriv_kind && p->technique != kNlpNone) {
        std::vector<double> H(static_cast<size_t>(p->packed_len) + 1);
        if (hessian_at_x(z, H.data()) == 0) {
            nlp_keep_result_matrices(p, H.data(), nullptr, nullptr);
            return 0;
        }
        nlp_message_note(p, kNlpMsgHessianFailed);
    }
    nlp_keep_result_matrices(p, nullptr, nullptr, nullptr);
    return 0;
}

// The caller's printing: the library's tables show what the module's own optimizer shows
// with the same options, the results (with the standard errors) once the caller has asked
// for the covariance, which the output bridge prints (hxznlo_print_results).
void printing_of_caller(Znlo *z) {
    NlpProblem &p = z->p;
    const NlpJob *caller = z->options.problem ? z->options.problem->job : nullptr;
    if (!caller) return;
    NlpJob &job = z->job;
    job.pnone = caller->pnone;
    job.pall = caller->pall;
    job.pshort = caller->pshort;
    job.psummary = caller->psummary;
    job.phistory = caller->phistory;
    job.pinit = caller->pinit;
    job.pstart_arg = caller->pstart_arg;
    job.phessian = caller->phessian;
    job.pcov = caller->pcov;
    job.noeignum = caller->noeignum;
    job.cov_type = z->options.cov_type;
    job.cov_needed = caller->cov_needed;
    job.deriv_kind = caller->deriv_kind;
    // Without the caller's gradient the values are differenced here: shown as FD= is.
    job.gradient_differenced = !z->callbacks.value_gradient && p.fd_code == 0;
    if (p.print_level == 0) return;
    if (!z->stream) {
        // Without a stream the results show no matrices and no t tests; the run goes on.
        const int status = nlp_stream_open(&z->stream, "UTILITY ");
        if (status < 0) host_report_status(nullptr, status);
    }
    job.util_stream = z->stream;
    job.final_derivs_fn = &lib_derivatives;
    job.matrix_tables_fn = &nlp_matrix_tables;
    job.result_tables_later = job.result_notes_later;
    p.cov_vector = z->std_errors.data();
}

// A caller whose iteration callback answers a stop with kNlpTermRestart has moved the
// iterate (into other coordinates of its parameters) and goes on from there: the run
// restarts at it, with its limits afresh.
int caller_goes_on(Znlo *z, NlpProblem *p, int r) {
    if (r == 0 || r == kNlpTermRestart) return r;
    p->max_iter = p->iteration + p->max_iter;
    p->max_func = p->func_calls + p->max_func;
    z->head.status = kNlpTermRestart;
    return kNlpTermRestart;
}

// A caller whose iteration callback answers a failed stop with another end code takes
// the end as that one: the run ends with its code.
int caller_stop(Znlo *z, int r, int c) {
    if (!(r < 0) || c == 0 || c == r || c == kNlpTermRestart) return r;
    z->head.status = c;
    return c;
}

int lib_hook(NlpProblem *p, int event) {
    Znlo *z = of(p);
    if (!z->started) {
        z->started = true;
        publish(z);
        if (z->callbacks.start) z->callbacks.start(&z->head);
    }
    if (event == kNlpEventNewtonMove) {
        // The row of the iteration whose criterion the move followed comes first, from the
        // records as they were published before the check: the run goes on from there.
        if (z->row_pending) {
            z->row_pending = false;
            z->problem = z->entry_problem;
            z->iterate = z->entry_iterate;
            z->bounds = z->entry_bounds;
            z->grad_out = z->entry_gradient;
            z->iterate.x = z->entry_x.data();
            z->event.code = z->pending_event;
            z->head.status = kNlpTermRestart;
            if (z->callbacks.iteration) z->callbacks.iteration(&z->head);
            z->iterate.x = p->x;
        }
        const int released = p->last_released;
        int r = nlp_iteration_hook(p, event);
        publish(z);
        z->bounds.last_released = released;
        z->event.code = event;
        z->head.status = r;
        const int c = z->callbacks.iteration ? z->callbacks.iteration(&z->head) : 0;
        if (c == kNlpTermRestart) r = caller_goes_on(z, p, r);
        else r = caller_stop(z, r, c);
        return r;
    }
    // The point as the technique left it, for the row of this iteration should the hook's
    // Newton check move the point before the row is written.
    publish(z);
    z->row_pending = true;
    z->pending_event = event;
    z->entry_problem = z->problem;
    z->entry_iterate = z->iterate;
    z->entry_bounds = z->bounds;
    z->entry_gradient = z->grad_out;
    z->entry_x.assign(p->x, p->x + p->n);
    int r = nlp_iteration_hook(p, event);
    const bool row_due = z->row_pending;
    z->row_pending = false;
    publish(z);
    // The row is the iteration's: the release it made shows, which the hook clears for the
    // next iteration, and so do its calls, without those of the Newton check that followed
    // it (they are the run's, and the totals count them), as on the module's own path.
    z->bounds.last_released = z->entry_bounds.last_released;
    z->event.code = event;
    z->head.status = r;
    if (row_due && z->callbacks.iteration) {
        const auto calls = z->iterate.n_value;
        z->iterate.n_value = z->entry_iterate.n_value;
        const int c = z->callbacks.iteration(&z->head);
        z->iterate.n_value = calls;
        if (c == kNlpTermRestart) r = caller_goes_on(z, p, r);
        else r = caller_stop(z, r, c);
    }
    return r;
}

// --- methods ------------------------------------------------------------------------

int m_get_defaults(ZnloInstance *, ZnloOptions *o) {
    const double miss = missing_value();
    std::memset(o, 0, sizeof *o);
    o->print_level = kZnloNoPrint;
    o->technique = kNlpNrridg;
    o->version = 2;
    o->update = 1;
    o->line_search = 2;
    o->max_iter = 200;
    o->aux_limit = 20;
    o->max_func = 500;
    o->max_time = kBig;
    o->max_step = kBig;
    o->max_step_iters = 2147483647;
    o->min_iter = -1;
    o->restart = 2147483647;
    o->absconv = -1.3407807929942596e154;
    o->fdigits = 12.653559774527022;
    o->cdigits = 15.653559774527022;
    o->fconv = std::pow(10.0, -12.653559774527022);
    o->gconv = kNlpDefaultGconv;
    o->absgconv = 1e-5;
    o->feas_tol = 1e-8;
    o->lin_sing_tol = 1e-8;
    o->release_tol = miss;
    o->hess_sing_tol = 1e-8;
    o->optcheck_radius = miss;
    o->step_warn = 1e20;
    o->fd_switch = 100;
    o->instep = 1;
    o->damp_step = miss;
    o->ls_precision = miss;
    o->inhessian = miss;
    o->cov_settings[0] = o->cov_settings[1] = o->cov_settings[2] = miss;
    o->cov_settings[3] = 1e-8;
    o->cov_settings[4] = 1.491668147e-154;
    o->cov_settings[5] = 1e-12;
    o->cov_int = 60;
    return 0;
}

void m_reset(ZnloInstance *inst) {
    Znlo *z = of(inst);
    result_notes(z, nullptr);
    z->callbacks = ZnloCallbacks{};
    z->prepared = false;
    z->started = false;
    nlp_result_hessian_forget(&z->p);
    z->recorded.clear();
    z->last_valid = false;
    z->prepare_code = 0;
    z->head.status = 0;
    z->head.cov_request = 0;
    z->result.flags = 0;
    z->hessian = ZnloHessianRec{};
}

// The difference derivatives' records of the problem (FDINT's marks and steps, the kinds in
// the library's own codes, the scales its differences learn) and the sizes the caller's
// data give each parameter.
void prepare_differences(Znlo *z, int n) {
    const ZnloOptions &o = z->options;
    const size_t un = static_cast<size_t>(n);
    NlpProblem &p = z->p;
    p.fdint = o.fdint;
    if (p.fdint != kNlpFdintNone) {
        z->fd_marks.assign(2 * un, 0);
        z->fd_steps.assign(2 * un, missing_value());
        p.fd_marks = z->fd_marks.data();
        p.fd_steps = z->fd_steps.data();
    }
    // The difference kinds in the library's own codes, which its routines and its hook read.
    p.fd_code = o.fd_gradient == kZnloFdForward ? 1 : o.fd_gradient == kZnloFdCentral ? 2 : 0;
    p.fd_hessian = o.fd_hessian == kZnloFdHessianForward ? 1 : o.fd_hessian == kZnloFdHessianCentral ? 2 : 0;
    p.fd_work = z->fd_b.data();
    z->fd_scale.assign(un + 1, 0.0);
    p.fd_scale = z->fd_scale.data();
    z->data_scale.assign(un + 1, 0.0);
    if (o.problem && o.problem->data_scale && o.problem->n == n)
        std::copy(o.problem->data_scale, o.problem->data_scale + un, z->data_scale.begin());
    p.data_scale = z->data_scale.data();
}

int m_prepare(ZnloInstance *inst) {
    Znlo *z = of(inst);
    const ZnloOptions &o = z->options;
    const int n = o.n < 0 ? 0 : o.n;
    const size_t un = static_cast<size_t>(n), packed = un * (un + 1) / 2;
    NlpProblem &p = z->p;
    result_notes(z, nullptr);
    p = NlpProblem{};
    z->job = NlpJob{};
    z->last_valid = false;
    std::memset(z->crit_runs, 0, sizeof z->crit_runs);
    for (int k = 0; k < 8; ++k) z->crit_runs[k + 1] = o.crit_runs[k];

    z->x.assign(un + 1, 0.0);
    if (o.x) std::memcpy(z->x.data(), o.x, sizeof(double) * un);
    z->vector_block.assign(6 * un + 1, 0.0);
    z->tech_work.assign(nlp_technique_work(o.technique, un) + 1, 0.0);
    z->hess.assign(packed + 1, 0.0);
    z->hess2.assign(packed + 1, 0.0);
    z->reduced.assign(packed + 1, 0.0);
    z->hescal_d.assign(un + 1, 1.0);
    z->qn.assign(un + 1, 0.0);
    z->proj.assign(un + 1, 0.0);
    z->lower.assign(un + 1, -kBig);
    z->upper.assign(un + 1, kBig);
    z->status.assign(un + 1, 0);
    z->free_index.assign(un + 1, 0);
    z->pivot.assign(2 * un + 1, 0);
    z->grad_out.assign(un + 1, 0.0);
    z->std_errors.assign(un + 1, missing_value());
    z->matrix.assign(packed + 1, 0.0);
    z->fd_a.assign(un + 1, 0.0);
    z->fd_b.assign(un + 1, 0.0);
    for (int i = 0; i < n; ++i) {
        z->free_index[static_cast<size_t>(i)] = i;
        if (o.lower) z->lower[static_cast<size_t>(i)] = o.lower[i];
        if (o.upper) z->upper[static_cast<size_t>(i)] = o.upper[i];
        if (o.status) z->status[static_cast<size_t>(i)] = o.status[i];
    }

    p.n = n;
    p.packed_len = static_cast<int>(packed);
    p.technique = o.technique;
    p.version = o.version;
    // The caller passes CONGRA's rule by its option code (11 PB .. 14 CD); the library
    // numbers the rules 1 .. 4. Out-of-range codes fall to the library's default (0).
    if (o.technique == kNlpCongra) p.update = o.update >= 11 && o.update <= 14 ? o.update - 10 : 0;
    else p.update = o.update;
    p.line_search = o.line_search;
    p.hescal = o.hescal;
    p.inhess_flag = o.inhess_flag;
    p.inhessian = o.inhessian;
    p.restart = o.restart;
    p.maximize = o.maximize;
    p.has_bounds = o.has_bounds;
    p.plain_objective = 1;
    p.grad_check = o.grad_check;
    prepare_differences(z, n);
    p.criteria_given = o.criteria_given;
    p.max_step_iters = o.max_step_iters;
    p.min_iter = o.min_iter;
    p.max_iter = o.max_iter;
    p.aux_limit = o.aux_limit;
    p.max_func = o.max_func;
    p.max_step = o.max_step;
    p.max_time = o.max_time;
    p.fd_switch = o.fd_switch;
    p.fdigits = o.fdigits;
    p.cdigits = o.cdigits;
    p.step_warn = o.step_warn;
    p.optcheck_radius = o.optcheck_radius;
    p.feas_tol = o.feas_tol;
    p.lin_sing_tol = o.lin_sing_tol;
    p.release_tol = o.release_tol;
    p.absconv = o.absconv;
    p.fconv = o.fconv;
    p.fconv2 = o.fconv2;
    p.gconv = o.gconv;
    // The caller's problem says whether its objective comes out of inner searches.
    p.noisy_objective = o.problem ? o.problem->noisy_objective : 0.0;
    p.gconv2 = o.gconv2;
    p.xconv = o.xconv;
    p.absfconv = o.absfconv;
    p.absgconv = o.absgconv;
    p.absxconv = o.absxconv;
    p.fsize = o.fsize;
    p.xsize = o.xsize;
    p.damp_step = o.damp_step;
    p.instep = o.instep;
    p.ls_precision = o.ls_precision;
    p.hess_sing_tol = o.hess_sing_tol;
    p.param_names = const_cast<NlpName *>(o.param_names);
    p.crit_runs = z->crit_runs;
    p.f_decrease = missing_value();
    // At print level 0 the caller writes its own tables. Otherwise the library's tables
    // go to the listing as the run makes them, on a manager of the instance. A negative
    // level (kZnloNoPrint) keeps the log free of the run's termination notes as well.
    p.print_level = o.print_level > 0 ? o.print_level : 0;
    z->job.noprint = o.print_level < 0;
    z->job.result_notes_later = covariance_follows(z);
    // GRADCHECK=DETAIL's tables answer the request itself, whatever the print level: they
    // go to the manager during the preparation, which makes them.
    const bool gradient_test = o.grad_check == 2 && !z->job.noprint;
    if ((p.print_level != 0 || gradient_test) && !z->output) z->output = nlp_output_manager_create();
    p.output = p.print_level != 0 || gradient_test ? z->output : nullptr;
    p.deriv_level = 4;

    p.x = z->x.data();
    p.vector_block = z->vector_block.data();
    p.x0 = p.vector_block;
    p.gradient = p.x0 + n;
    p.step_vec = p.gradient + n;
    p.direction = p.step_vec + n;
    p.work = p.direction + n;
    p.tech_work = z->tech_work.data();
    p.hessian = z->hess.data();
    p.hessian2 = z->hess2.data();
    p.reduced_hessian = z->reduced.data();
    p.hescal_d = z->hescal_d.data();
    p.qn_vector = z->qn.data();
    p.proj_gradient = z->proj.data();
    p.lower = z->lower.data();
    p.upper = z->upper.data();
    p.status = z->status.data();
    p.free_index = z->free_index.data();
    p.pivot_order = z->pivot.data();
    p.int_work = z->pivot.data() + n;
    p.matrix_flags[0] = p.matrix_flags[1] = p.matrix_flags[2] = 1;
    p.owner = z;
    p.objective_fn = &lib_objective;
    p.gradient_fn = &lib_gradient;
    p.hessian_fn = &lib_hessian;
    p.iteration_hook = &lib_hook;
    p.job = &z->job;
    z->job.result_hessian_fn = &lib_result_hessian;
    if (z->callbacks.value_gradient) {
        z->hess_point.assign(un + 1, 0.0);
        z->hess_kept.assign(packed + 1, 0.0);
        z->job.result_point = z->hess_point.data();
        z->job.result_hessian = z->hess_kept.data();
    }
    std::memcpy(z->job.vardef, "N       ", 8);
    // The caller's singularity tolerances of the final Hessian and its inverse (ASINGULAR,
    // MSINGULAR, VSINGULAR, G4), which the judgement of the run's end uses as well.
    z->job.asingular = o.cov_settings[4];
    z->job.msingular = o.cov_settings[5];
    z->job.vsingular = o.cov_settings[3];
    z->job.g4 = o.cov_int;
    z->job.covsing = missing_value();
    // The covariance is one rule on both optimizer paths: a singular Hessian's eigenvalues
    // are tabled where the caller's job asks for them.
    if (o.problem && o.problem->job) z->job.peigval = o.problem->job->peigval;
    // The quasi-Newton techniques find their update and line search in the record.
    nlp_qn_update_install(&p);
    nlp_line_search_install(&p);

    // Records the caller reads.
    z->problem.n = n;
    z->problem.maximize = o.maximize;
    z->problem.gradient = z->grad_out.data();
    z->bounds.present = o.has_bounds;
    z->bounds.tol_base = o.feas_tol;
    z->bounds.status = z->status.data();
    z->bounds.lower = z->lower.data();
    z->bounds.upper = z->upper.data();
    z->technique.technique = o.technique;
    z->event.time_limit = o.max_time;
    z->event.min_iter = o.min_iter;
    z->event.iter_limit = o.max_iter;
    z->event.func_limit = o.max_func;
    z->event.crit_runs = z->crit_runs;
    z->iterate.x = p.x;
    z->iterate.f_addr = &z->problem.f;
    z->iterate.summary_a = z->summary[0];
    z->iterate.summary_b = z->summary[1];
    z->result.std_errors = z->std_errors.data();

    printing_of_caller(z);

    // GRADCHECK (1 fast, 2 with the detailed test) checks the gradient, the only first
    // derivatives this extension's clients deliver.
    z->prepare_code = nlp_run(&p, 1, 0, o.grad_check != 0 ? 1 : 0, 0);
    if (p.print_level == 0) p.output = nullptr;
    z->prepared = true;
    publish(z);
    return z->prepare_code;
}

int m_run(ZnloInstance *inst) {
    Znlo *z = of(inst);
    if (!z->prepared) m_prepare(inst);
    int r = z->prepare_code < 0 ? z->prepare_code : nlp_run(&z->p, 2, 0, 0, 0);
    if (z->prepare_code >= 0 && z->job.result_notes_later && !nlp_is_missing_or_inf(z->p.f)) {
        if (nlp_result_needs_hessian(&z->p, r)) {
            z->notes_pending = true;
            z->notes_code = r;
            z->notes_fdigits = z->p.fdigits;
        } else {
            nlp_result_notes(&z->p, r, num_missing);
        }
    }
    publish(z);
    if (z->options.x) std::memcpy(z->options.x, z->x.data(), sizeof(double) * z->p.n);
    z->head.status = r;
    if (r < 0) z->event.code = r;
    return r;
}

// The 32-byte summary of a matrix: mantissa in [1, 10) and decimal exponent of its
// determinant (of its inverse's with inverse set), then its positive and negative counts.
void summary_block(unsigned char *out, const DeterminantInertia &s, bool inverse) {
    double v[4] = {0.0, 0.0, s.positive, s.negative};
    if (s.mantissa != 0.0) {
        double l = std::log10(std::fabs(s.mantissa)) + s.exponent;
        if (inverse) l = -l;
        v[1] = std::floor(l);
        v[0] = std::copysign(std::pow(10.0, l - v[1]), s.mantissa);
    }
    std::memcpy(out, v, sizeof v);
}

int m_covariance(ZnloInstance *inst) {
    Znlo *z = of(inst);
    if (injected(kHxznloFaultCovariance) || !z->prepared) {
        result_notes(z, nullptr);
        return 1;
    }
    NlpProblem &p = z->p;
    const int n = p.n;
    // The caller may ask the final derivatives for other digits than the iterations'.
    p.fdigits = z->options.fdigits;
    std::vector<double> H(static_cast<size_t>(p.packed_len) + 1);
    // The Hessian the run's check took at the result serves, with the gradient the run's
    // final evaluation left there; otherwise both are evaluated at x now. A caller whose
    // evaluations at the result differ after the run has the Hessian taken anew, with the
    // run's gradient, as its own optimizer's covariance takes it.
    const NlpJob *caller_job = z->options.problem ? z->options.problem->job : nullptr;
    const bool kept = nlp_result_hessian_kept(&p, H.data());
    if (kept && caller_job && caller_job->result_hessian_again) {
        // Where the caller's evaluations follow from their points alone, those the check
        // made at the same points serve; the differences are taken as ever.
        z->serving = caller_job->result_points_own != 0;
        z->served = 0;
        const int rh = hessian_at_x(z, H.data());
        z->serving = false;
        if (rh == 0 && z->served > 0) caller_back_at_x(z);
        if (rh != 0) {
            result_notes(z, nullptr, true);
            return 1;
        }
        nlp_result_hessian_keep(&p, H.data());
    } else if (!kept) {
        if (lib_gradient(&p) != 0) {
            result_notes(z, nullptr);
            return 1;
        }
        if (hessian_at_x(z, H.data()) != 0) {
            result_notes(z, nullptr, true);
            return 1;
        }
        nlp_result_hessian_keep(&p, H.data());
    }
    result_notes(z, H.data());
    z->hessian.storage = 0;
    z->hessian.count = p.packed_len;
    z->hessian.values = z->matrix.data();
    // The final Hessian is judged and inverted as the covariance step of the module's own
    // optimizer does it (nlp_cov_packed_inverse, with the caller's tolerances that the job
    // holds): a well-conditioned Hessian passes at any scale of the parameters, and a
    // singular one gets the generalized inverse.
    const ZnloOptions &o = z->options;
    if (z->head.cov_request == 1) {
        std::memcpy(z->matrix.data(), H.data(), sizeof(double) * p.packed_len);
        std::vector<double> work(H);
        DeterminantInertia s;
        nlp_cov_packed_inverse(&p, n, work.data(), &s, true);
        summary_block(z->summary[0], s, false);
        return 0;
    }
    // Covariance: over the free parameters; fixed ones and those held at an active bound
    // get zero rows (the Hessian need not be positive definite across a bound). The type
    // inverts the Hessian or the caller's crossproduct of the subjects' gradients, and the
    // sandwich types put the other one in the middle; the caller forms one crossproduct,
    // which stands for both of the library's.
    const int t = o.cov_type >= 1 && o.cov_type <= 6 ? o.cov_type : 2;
    int inverted, middle;
    nlp_cov_roles(o.least_squares, t, &inverted, &middle);
    // What the printed results show: the Hessian, and the covariance when there is one.
    auto keep = [&](const double *C) {
        nlp_keep_result_matrices(&p, H.data(), C, z->std_errors.data());
        return C ? 0 : 1;
    };
    // A parameter that ended at 0 against its Newton step, where the objective rises off it
    // (a variance without a bound on its boundary), is held there as a bound would hold it:
    // through the Hessian's pivot across that boundary the others' errors would be too small.
    const double fdigits = p.fdigits;
    p.fdigits = z->notes_fdigits;
    const std::vector<char> held = nlp_result_held_at_zero(&p, p.gradient, H.data());
    p.fdigits = fdigits;
    std::vector<int> freev;
    for (int i = 0; i < n; ++i)
        if (z->status[static_cast<size_t>(i)] == kNlpBoundFree && (held.empty() || !held[static_cast<size_t>(i)]))
            freev.push_back(i);
    const int m = static_cast<int>(freev.size());
    if (m == 0 && n > 0) nlp_message_note(&p, kNlpMsgCovAllActive);
    std::vector<double> K;
    if (inverted != kNlpCovHessian || middle != kNlpCovNone) {
        if (!z->callbacks.cross_product) return keep(nullptr);
        K.assign(static_cast<size_t>(p.packed_len) + 1, 0.0);
        z->iterate.x = p.x;
        z->iterate.f_addr = &z->problem.f;
        z->hessian.values = K.data();
        z->hessian.count = p.packed_len;
        const int r = z->callbacks.cross_product(&z->head);
        z->hessian.values = z->matrix.data();
        if (r != 0) return keep(nullptr);
    }
    const size_t pm = static_cast<size_t>(m) * (m + 1) / 2 + 1;
    auto restrict_to_free = [&](const std::vector<double> &full) {
        std::vector<double> out(pm);
        for (int a = 0; a < m; ++a)
            for (int b = 0; b <= a; ++b) {
                int i = freev[static_cast<size_t>(a)], j = freev[static_cast<size_t>(b)];
                out[static_cast<size_t>(a) * (a + 1) / 2 + b] = full[static_cast<size_t>(i) * (i + 1) / 2 + j];
            }
        return out;
    };
    std::vector<double> RH = restrict_to_free(H);
    z->result.flags |= kZnloHessianChecked;
    DeterminantInertia hs;
    const int hr = nlp_cov_packed_inverse(&p, m, RH.data(), &hs, inverted != kNlpCovHessian);
    if (hs.zero > 0) z->result.flags |= kZnloHessianNotPd | kZnloCovarianceSingular;
    else if (hs.negative > 0) z->result.flags |= kZnloHessianIndefinite;
    std::vector<double> R;
    if (inverted == kNlpCovHessian) {
        if (hr < 0) return keep(nullptr);
        R.swap(RH);
    } else {
        R = restrict_to_free(K);
        DeterminantInertia ks;
        if (nlp_cov_packed_inverse(&p, m, R.data(), &ks, false) < 0) return keep(nullptr);
    }
    if (middle != kNlpCovNone) {
        const std::vector<double> M = restrict_to_free(middle == kNlpCovHessian ? H : K);
        std::vector<double> C(pm);
        nlp_cov_sandwich(m, M.data(), R.data(), C.data());
        R.swap(C);
    }
    // The scale of the type: the observations N the caller's job holds, over the divisor.
    double v = 1.0, s = 1.0;
    if (const NlpJob *caller = z->options.problem ? z->options.problem->job : nullptr) {
        z->job.nobs_block = caller->nobs_block;
        z->job.sigsq = caller->sigsq;
        z->job.cfactor = caller->cfactor;
        z->job.n_params = caller->n_params;
        // The SIGSQ= note, as the covariance step of the module's own optimizer gives it;
        // without a free parameter there is no covariance to scale.
        if (caller->nobs_block) nlp_cov_scale(&p, t, &v, &s, m > 0 ? 1 : 0);
    }
    std::fill(z->matrix.begin(), z->matrix.end(), 0.0);
    for (int a = 0; a < m; ++a)
        for (int b = 0; b <= a; ++b) {
            int i = freev[static_cast<size_t>(a)], j = freev[static_cast<size_t>(b)];
            z->matrix[static_cast<size_t>(i) * (i + 1) / 2 + j] = s * R[static_cast<size_t>(a) * (a + 1) / 2 + b];
        }
    for (int i = 0; i < n; ++i) {
        double d = z->matrix[static_cast<size_t>(i) * (i + 3) / 2];
        const bool at_zero = !held.empty() && held[static_cast<size_t>(i)];
        z->std_errors[static_cast<size_t>(i)] = d >= 0 && m > 0 && !at_zero ? std::sqrt(d) : missing_value();
    }
    for (int i = 0; i < n; ++i)
        if (!held.empty() && held[static_cast<size_t>(i)]) nlp_held_at_zero_note(&p, i);
    // A singular covariance shows its dependencies where the eigenvalues are asked for.
    if (z->job.peigval && m > 0) {
        MatrixSummary cs;
        nlp_cov_dependencies(&p, 0, z->matrix.data(), &cs);
    }
    keep(m > 0 ? z->matrix.data() : nullptr);
    summary_block(z->summary[0], hs, false);
    if (t == 2) {
        summary_block(z->summary[1], hs, true);
    } else {
        std::vector<double> C = restrict_to_free(z->matrix);
        DeterminantInertia cs;
        nlp_cov_packed_inverse(&p, m, C.data(), &cs, true);
        summary_block(z->summary[1], cs, false);
    }
    return 0;
}

const ZnloMethods kMethods = [] {
    ZnloMethods m{};
    m.get_defaults = &m_get_defaults;
    m.reset = &m_reset;
    m.prepare = &m_prepare;
    m.run = &m_run;
    m.covariance = &m_covariance;
    m.destroy = [](ZnloInstance **pi) {
        if (!pi || !*pi) return;
        Znlo *z = of(*pi);
        result_notes(z, nullptr);
        if (z->stream) host_util_close(static_cast<HostUtilFile *>(z->stream));
        delete z;
        --g_live;
        *pi = nullptr;
    };
    return m;
}();

void *ext_create(HostExtension *, int) {
    if (injected(kHxznloFaultCreate)) return nullptr;
    Znlo *z = new Znlo;
    ++g_live;
    z->head.methods = &kMethods;
    z->head.callbacks = &z->callbacks;
    z->head.options = &z->options;
    z->head.problem = &z->problem;
    z->head.bounds = &z->bounds;
    z->head.technique = &z->technique;
    z->head.event = &z->event;
    z->head.iterate = &z->iterate;
    z->head.result = &z->result;
    z->head.hessian = &z->hessian;
    m_get_defaults(&z->head, &z->options);
    return &z->head;
}

void ext_release(HostExtension *h) { delete h; }

const HostExtensionOps kExtOps = {{nullptr, nullptr}, &ext_release, &ext_create};

}  // namespace

void hxznlo_fail_at(int fault, long n) {
    if (fault >= 0 && fault < 3) g_fail_at[fault] = n;
}
long hxznlo_live_instances() { return g_live.load(); }

void hxznlo_print_results(ZnloInstance *inst) {
    if (!inst) return;
    Znlo *z = of(inst);
    if (z->prepared) nlp_result_tables(&z->p);
}

HostExtension *hxznlo_open() {
    if (injected(kHxznloFaultLoad)) return nullptr;
    // The host's copy of the optimizer runtime reaches the services through its own
    // module data.
    static std::once_flag once;
    std::call_once(once, [] { nlp_runtime_bind(host_root(), host_session()); });
    return new HostExtension{&kExtOps, host_task_memory(), "hxznlo"};
}
