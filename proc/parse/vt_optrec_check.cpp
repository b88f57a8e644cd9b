// The check that makes an optimizer problem ready to run: it resolves the technique,
// reports option conflicts (catalogue 352), supplies the technique-dependent defaults,
// installs the library's hook, update and line search for the module's own optimizer, and
// opens the job's work stream.
#include <cmath>
#include <cstring>
#include <utility>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// An option field counts as not given when it holds the missing value (or any value that
// is not a finite number).
bool missing(double v) { return !std::isfinite(v); }

const ProcContext *owner(const NlpProblem *p) { return static_cast<const ProcContext *>(p->owner); }

// GCONV's default with several RANDOM levels.
constexpr double kNestedGconv = 1e-6;

// Technique-dependent defaults by group: the Newton kinds (TRUREG to LEVMAR), the quasi-Newton
// kinds (DBLDOG to HYQUAN), conjugate gradients, the simplex methods, the quadratic form.
double by_technique(int t, double newton, double qn, double cg, double simplex, double quadform) {
    if (t == kNlpTrureg || t == kNlpNewrap || (t >= kNlpNrridg && t <= kNlpLevmar)) return newton;
    if (t >= kNlpDbldog && t <= kNlpHyquan) return qn;
    if (t == kNlpCongra || t == kNlpQuadas) return cg;
    if (t == kNlpNmsimp || t == kNlpNmsim2) return simplex;
    if (t == kNlpQuadForm) return quadform;
    return 0;
}

// The limits and the termination criteria's defaults, by technique; several RANDOM levels
// take looser gradient criteria.
void limit_defaults(NlpProblem *p, int levels) {
    const int t = p->technique;
    if (missing(p->max_time)) p->max_time = kNumBig;

    if (missing(p->max_iter)) p->max_iter = by_technique(t, 50, 200, 400, 1000, 1);
    if (p->min_iter > p->max_iter) {
        host_message(kVtMsgs, kVtMsgMiniterAboveMaxiter, p->min_iter, p->max_iter);
        p->max_iter = p->min_iter;
    }
    if (missing(p->aux_limit)) p->aux_limit = 20;
    if (missing(p->max_func)) {
        double f = by_technique(t, 125, 500, 1000, 3000, 1);
        if (10 * p->max_iter > f) f = 10 * p->max_iter;
        // Every evaluation the run makes is a call, the differences of a derivative too:
        // ten times as many where the gradient is differenced, and where a technique takes
        // a Hessian every iteration, which the procedure's program differences from its
        // gradient.
        const bool newton = t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpNrlins;
        p->max_func = p->fd_code || newton ? 10 * f : f;
        // Those multiples do not grow with the parameters, where an iteration's calls do: a
        // difference gradient takes up to 2n values besides its point's (central near the
        // solution), and a Newton technique's Hessian differences the gradient at 2n points,
        // so with both an iteration takes (2n + 1)^2 calls, 169 for six parameters. The
        // default leaves room for MAXITER iterations at twice that (columns taken again at
        // a parameter's own scale, the line search's trial points).
        const double n = p->n > 0 ? p->n : 0;
        const double gradient = p->fd_code ? 1.0 + 2.0 * n : 1.0;
        const double per_iteration = gradient * (newton ? 1.0 + 2.0 * n : 1.0);
        p->max_func = std::fmax(p->max_func, 2.0 * per_iteration * p->max_iter);
    }
    if (missing(p->absconv)) p->absconv = p->maximize ? 1.3407807929942596e154 : -1.3407807929942596e154;
    if (missing(p->fsize)) p->fsize = 0;
    if (missing(p->xsize)) p->xsize = 0;
    const double F = std::pow(10.0, -p->fdigits);
    // Several levels' objective carries the inner searches' tolerance: a looser GCONV by
    // default.
    const double gconv = levels > 1 ? kNestedGconv : kNlpDefaultGconv;
    // The criteria the statement gives end the run where they hold; the Newton check at a
    // met criterion answers only the defaults.
    const std::pair<const double *, int> given[] = {
        {&p->absfconv, kNlpTermAbsfconv}, {&p->absgconv, kNlpTermAbsgconv}, {&p->absxconv, kNlpTermAbsxconv},
        {&p->fconv, kNlpTermFconv},       {&p->gconv, kNlpTermGconv},       {&p->xconv, kNlpTermXconv},
        {&p->fconv2, kNlpTermFconv2},     {&p->gconv2, kNlpTermGconv2}};
    p->criteria_given = 0;
    for (const auto &[field, code] : given)
        if (!missing(*field)) p->criteria_given |= 1 << code;
    auto dflt = [](double *field, double v) {
        if (missing(*field)) *field = v;
    };
    if (t == kNlpNmsimp || t == kNlpNmsim2) {
        dflt(&p->absxconv, p->has_nonlinear ? 1e-4 : 1e-8);
        p->gconv2 = p->gconv = p->absgconv = 0;
        dflt(&p->absfconv, 0);
        dflt(&p->fconv, F);
        dflt(&p->xconv, 1e-8);
        dflt(&p->fconv2, 1e-6);
    } else {
        dflt(&p->absfconv, 0);
        dflt(&p->absgconv, levels > 1 ? 1e-3 : 1e-5);
        dflt(&p->absxconv, 0);
        dflt(&p->fconv, F);
        dflt(&p->gconv, gconv);
        dflt(&p->xconv, 0);
        dflt(&p->fconv2, p->has_nonlinear ? 1e-6 : 0);
        dflt(&p->gconv2, 0);
    }
}

// The job's utility stream. A stream that cannot be opened is reported, and the run
// ends as a work-stream failure rather than failing later on a missing stream.
int open_work_stream(NlpProblem *p) {
    void *file = nullptr;
    const int status = nlp_stream_open(&file, "UTILITY ");
    if (status < 0 || !file) {
        host_io_report_status(nullptr, status, kIoReportOther);
        p->job->util_stream = nullptr;
        return kStatusWorkStream;
    }
    p->job->util_stream = file;
    return 0;
}

}  // namespace

int vt_optrec_check(NlpProblem *p) {
    if (p->packed_len != p->n * (p->n + 1) / 2) return 1;
    int result = 0;
    // The conflicts are between options of the procedure statement: they point at it.
    auto error = [&result](int number) {
        const VtPlace at = vt_proc_place();
        host_message_at(kOptMsgs, number, at.line, at.column);
        result = 2000;
    };
    const ProcContext *ctx = owner(p);
    const int levels = ctx ? ctx->n_random : 0;

    // Problem form.
    int forms = (p->least_squares != 0) + (p->form_flags[0] != 0) + (p->form_flags[1] != 0);
    if (forms > 1) {
        if (p->least_squares) p->form_flags[0] = p->form_flags[1] = 0;
        else p->form_flags[0] = 0;
    }
    if (p->least_squares) {
        if (p->maximize) error(kOptMsgLsqMaximize);
        if (p->quadratic) error(kOptMsgLsqQuadratic);
    }

    // Technique.
    if (p->n == 0) {
        p->technique = kNlpNone;
    } else if (p->technique > 0) {
        if (p->technique == kNlpQuanew10 && p->update == 0) p->technique = kNlpQuanew;
    } else if (p->quadratic) {
        p->technique = kNlpQuadas;
    } else if (p->has_nonlinear) {
        p->technique = kNlpQuanew;
    } else if (p->least_squares) {
        p->technique = p->n < 40 ? kNlpLevmar : p->n <= 399 ? kNlpQuanew : kNlpCongra;
    } else {
        p->technique = p->n < 40 ? (p->update ? kNlpQuanew10 : kNlpQuanew) : p->n <= 399 ? kNlpQuanew : kNlpCongra;
    }
    int &t = p->technique;
    if (p->quadratic) {
        if (p->has_nonlinear) {
            error(kOptMsgQuadraticNlc);
        } else if (t != kNlpNone && t != kNlpQuadas && t != kNlpQuadForm) {
            host_message(kOptMsgs, kOptMsgQuadasChosen);
            t = kNlpQuadas;
        }
    } else if (t == kNlpQuadas || t == kNlpQuadForm) {
        error(kOptMsgQuadraticOnly);
    }
    if (t == kNlpNrlins) host_message(kOptMsgs, kOptMsgNrlinsOld);
    if (!p->least_squares && (t == kNlpLevmar || t == kNlpHyquan || t == kNlpGaunew)) {
        host_message(kOptMsgs, kOptMsgNotLsq);
        error(t == kNlpLevmar ? kOptMsgLevmarNotLsq : t == kNlpHyquan ? kOptMsgHyquanNotLsq : kOptMsgGaunewNotLsq);
    }
    if (p->has_linear && (t == kNlpOldrap || t == kNlpGaunew || t == kNlpNmsimp || t == kNlpNmsim2)) error(kOptMsgLinearNotHandled);
    if (p->has_nonlinear && t != kNlpQuanew && t != kNlpNmsimp) error(kOptMsgNlcNotHandled);
    if (p->version < 1 || p->version > 3) p->version = 2;
    if (missing(p->restart)) p->restart = t == kNlpCongra ? 0 : t == kNlpLevmar ? 60 : 2147483647.0;

    // UPDATE= as the grammar stores it (DBFGS 1, DDFP 2, BFGS 6, DFP 7, PB..CD 11..14), decoded
    // to the technique's own 1..4: the factor updates suit QUANEW's factored form, BFGS and
    // DFP its inverse form, PB..CD conjugate gradients.
    static_assert(kVtProcUpdateDfp == kVtProcUpdateBfgs + 1 && kVtProcUpdateCd == kVtProcUpdatePb + 3);
    if (p->update) {
        if (t == kNlpQuanew10) {
            if (p->update < kVtProcUpdateBfgs) t = kNlpQuanew;
            else if (p->update >= kVtProcUpdatePb) error(kOptMsgUpdateNotQuanew);
            else p->update -= kVtProcUpdateBfgs - 1;
        } else if ((t == kNlpDbldog || t == kNlpQuanew || t == kNlpHyquan) && p->update >= kVtProcUpdateBfgs) {
            error(kOptMsgUpdateNotTechnique);
        } else if (t == kNlpCongra) {
            if (p->update < kVtProcUpdatePb) error(kOptMsgUpdateNotCongra);
            p->update -= kVtProcUpdatePb - 1;
        }
    }
    if (p->update < 1 || p->update > 4) p->update = (t >= kNlpDbldog && t <= kNlpCongra) ? 1 : 0;
    if (p->update && !(t >= kNlpDbldog && t <= kNlpCongra)) host_message(kOptMsgs, kOptMsgUpdateIgnored);

    p->hescal = p->hescal == 0 ? (t == kNlpLevmar ? 1 : 0) : p->hescal - 1;
    if (p->hescal && !(t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpLevmar || t == kNlpDbldog)) {
        host_message(kOptMsgs, kOptMsgHescalIgnored);
        p->hescal = 0;
    }
    if (t == kNlpQuadForm) p->has_bounds = 1;
    if (t == kNlpNmsimp && p->has_linear) p->has_nonlinear = 1;

    if (missing(p->feas_tol)) p->feas_tol = 1e-8;
    if (p->feas_tol < kNlpTiny304) p->feas_tol = kNlpTiny304;
    if (missing(p->lin_sing_tol)) p->lin_sing_tol = 1e-8;
    p->lin_sing_tol = p->lin_sing_tol < 0 ? 0 : p->lin_sing_tol > 0.1 ? 0.1 : p->lin_sing_tol;
    if (!missing(p->release_tol)) {
        if (p->release_tol == 0) {
            p->release_tol = num_missing;
        } else if (!p->maximize) {
            if (p->release_tol > 0) {
                host_message(kOptMsgs, kOptMsgLcdeactSign, p->release_tol);
                p->release_tol = num_missing;
            } else {
                p->release_tol = -p->release_tol;
            }
        } else if (p->release_tol < 0) {
            host_message(kOptMsgs, kOptMsgLcdeactSign, p->release_tol);
            p->release_tol = num_missing;
        }
    }
    p->conset_mode = (t != kNlpNmsimp && t != kNlpQuadForm && (p->has_linear || p->has_nonlinear)) ? 1 : 0;

    if (p->line_search < 1 || p->line_search > 8) {
        const bool second = t == kNlpNewrap || t == kNlpQuanew10 || t == kNlpQuanew || t == kNlpCongra;
        p->line_search = t == kNlpGaunew ? 11 : t == kNlpHyquan ? 12 : second ? 2 : 0;
    }
    if (p->line_search && (t == kNlpNone || t == kNlpTrureg || t == kNlpOldrap || t == kNlpLevmar || t == kNlpDbldog ||
                           t == kNlpQuadas || t == kNlpQuadForm))
        host_message(kOptMsgs, kOptMsgLinesearchIgnored);

    if (p->max_step_iters == 0 || missing(p->max_step) || p->max_step <= 0) p->max_step = kNumBig;
    if (missing(p->instep) || p->instep <= 0) p->instep = (t == kNlpNmsimp && p->has_nonlinear) ? 0.5 : 1;
    if (!missing(p->damp_step) && p->damp_step <= 0) p->damp_step = num_missing;
    if (missing(p->damp_step) && t == kNlpNewrap) p->damp_step = 4.0;
    if (missing(p->ls_precision) || p->ls_precision <= 0 || p->ls_precision >= 1) {
        if (t == kNlpNewrap) p->ls_precision = 0.9;
        else if (p->update == 2 && (t == kNlpQuanew10 || t == kNlpQuanew || t == kNlpHyquan)) p->ls_precision = 0.06;
        else if (p->update == 1 && (t == kNlpQuanew10 || t == kNlpQuanew)) p->ls_precision = 0.4;
        else p->ls_precision = 0.1;
    }
    if (missing(p->hess_sing_tol) || p->hess_sing_tol == 0) p->hess_sing_tol = 1e-8;
    if (!missing(p->optcheck_radius) && p->optcheck_radius <= 0) p->optcheck_radius = num_missing;
    if (missing(p->step_warn) || p->step_warn <= 0) p->step_warn = 1e20;

    if (p->grad_check >= 1 && p->grad_check <= 3) p->grad_check -= 1;
    if (p->grad_check && p->quadratic) {
        host_message(kOptMsgs, kOptMsgGradcheckQuadratic);
        p->grad_check = 0;
    } else if (p->grad_check && p->fd_code) {
        host_message(kOptMsgs, kOptMsgGradcheckFd);
        p->grad_check = 0;
    }
    if (p->quadratic && t == kNlpNone) p->deriv_level = 4;
    else if (t >= kNlpTrureg && t <= kNlpOldrap) p->deriv_level = p->least_squares ? 3 : 4;
    else if (t == kNlpGaunew) p->deriv_level = 2;
    else if (t == kNlpLevmar || t == kNlpHyquan) p->deriv_level = 3;
    else if (t == kNlpDbldog || t == kNlpQuanew10 || t == kNlpQuanew || t == kNlpCongra) p->deriv_level = 1;
    else if (t == kNlpQuadas || t == kNlpQuadForm) p->deriv_level = 4;
    else p->deriv_level = 0;

    if (p->fd_code && p->fd_hessian) {
        host_message(kOptMsgs, kOptMsgFdFdhessian);
        p->fd_code = 0;
    } else if (p->fd_code) {
        if (p->quadratic) host_message(kOptMsgs, kOptMsgFdQuadratic);
        if (p->fd_code == 1 || p->fd_code == 2) p->fd_switch = -1;
    }
    if (missing(p->fd_switch)) p->fd_switch = kVtFdSwitchDefault;
    if (p->fdint < 1 || p->fdint > 3) p->fdint = 0;
    if (!p->has_nonlinear)
        p->fdint = p->fdint == kNlpFdintConstraints ? kNlpFdintNone
                   : p->fdint == kNlpFdintAll       ? kNlpFdintObjective
                                                    : p->fdint;
    // Digits of accuracy: -log10(eps) = 15.65... is what a double holds; FDIGITS defaults to
    // three fewer, CDIGITS to all of them, and neither is taken above twice that (31.31).
    auto digits = [](double v, double dflt) { return missing(v) ? dflt : v < 1 ? 1 : v > 31.307119549054043 ? 31.307119549054043 : v; };
    p->fdigits = digits(p->fdigits, 12.653559774527022);
    p->cdigits = digits(p->cdigits, 15.653559774527022);
    limit_defaults(p, levels);
    // Nested levels of a response that is not normal come out of inner searches: the end of
    // the run measures the noise they leave in the objective.
    p->noisy_objective = levels > 1 && ctx && ctx->dist_code != kVtDistNormal ? 1.0 : 0.0;

    if (ctx && !ctx->use_external_optimizer) {
        p->iteration_hook = nlp_iteration_hook;
        nlp_qn_update_install(p);
        nlp_line_search_install(p);
    }

    if (const int status = open_work_stream(p); status != 0) return status;
    p->job->deriv_kind = p->deriv_level == 4 ? 1 : 4;
    return result;
}
