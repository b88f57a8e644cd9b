// An optimizer problem made ready to run: options marked not given, the procedure
// statement's optimizer options copied, job defaults and work arrays, then the check that
// resolves the technique, reports option conflicts and supplies technique-dependent defaults.
#include <cmath>
#include <cstring>

#include "module/host_memory.h"
#include "module/status_codes.h"
#include "nlp/core/nlp_core.h"
#include "nlp/core/nlp_internal.h"
#include "nlp/core/nlp_line_search.h"
#include "nlp/core/nlp_qn_update.h"
#include "numeric/fp.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// An option field counts as not given when it holds the missing value (or any value that
// is not a finite number).
bool missing(double v) { return !std::isfinite(v); }

const OptionSlot *present(const ParsedStatement *node, int s) {
    const OptionSlot *slot = vt_slot(node, s);
    return slot && slot->kind == kSlotNumber ? slot : nullptr;
}

// Integer option: taken when present and its truncated value is not 0.
void copy_int(const ParsedStatement *node, int s, int *field) {
    const OptionSlot *slot = present(node, s);
    if (slot && !missing(slot->number) && static_cast<int>(slot->number) != 0) *field = static_cast<int>(slot->number);
}
// Real option: taken when present and not missing.
bool copy_real(const ParsedStatement *node, int s, double *field) {
    const OptionSlot *slot = present(node, s);
    if (!slot || missing(slot->number)) return false;
    *field = slot->number;
    return true;
}
// As stored: the slot's value when present, else `absent`.
double stored(const ParsedStatement *node, int s, double absent) {
    const OptionSlot *slot = present(node, s);
    return slot ? slot->number : absent;
}

const ProcContext *owner(const NlpProblem *p) { return static_cast<const ProcContext *>(p->owner); }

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

// A block from the problem's memory with 200 spare bytes; an old block is released first.
template <typename T>
bool alloc_array(HostMemory *mem, T **field, size_t count) {
    if (*field) mod_free_any(mem, *field);
    *field = static_cast<T *>(mod_alloc(mem, count * sizeof(T) + 200, kMemRecord));
    if (*field) std::memset(*field, 0, count * sizeof(T) + 200);
    return *field != nullptr;
}

}  // namespace

void vt_optrec_defaults(NlpProblem *p) {
    const double m = num_missing;
    double *fields[] = {&p->restart, &p->max_func, &p->aux_limit, &p->max_iter, &p->release_tol, &p->lin_sing_tol,
                        &p->feas_tol, &p->inhessian, &p->ls_precision, &p->damp_step, &p->instep, &p->fd_switch,
                        &p->step_warn, &p->optcheck_radius, &p->hess_sing_tol, &p->max_time, &p->cdigits, &p->fdigits,
                        &p->fconv2, &p->fconv, &p->absfconv, &p->absconv, &p->gconv, &p->absgconv, &p->xconv,
                        &p->absxconv, &p->xsize, &p->fsize, &p->gconv2};
    for (double *f : fields) *f = m;
    p->min_iter = -1;
}

void vt_optrec_copy_options(const ParsedStatement *node, NlpProblem *p) {
    NlpJob *job = p->job;
    copy_int(node, kVtProcSlotTechnique, &p->technique);
    copy_int(node, kVtProcSlotVersion, &p->version);
    copy_int(node, kVtProcSlotUpdate, &p->update);
    if (const OptionSlot *s = present(node, kVtProcSlotHescal))
        if (!missing(s->number) && s->number >= 0) p->hescal = static_cast<int>(s->number) + 1;
    if (vt_stmt_flag(node, kVtProcFlagInhessian)) p->inhess_flag = 1;
    if (copy_real(node, kVtProcSlotInhessian, &p->inhessian)) p->inhess_flag = 0;
    if (!copy_real(node, kVtProcSlotRestart, &p->restart))
        p->restart = p->technique == kNlpCongra ? 0 : p->technique == kNlpLevmar ? 60 : 2147483647.0;
    if (!copy_real(node, kVtProcSlotLceps, &p->feas_tol)) p->feas_tol = 1e-8;
    copy_real(node, kVtProcSlotLcsingular, &p->lin_sing_tol);
    copy_real(node, kVtProcSlotLcdeact, &p->release_tol);
    copy_int(node, kVtProcSlotLinesearch, &p->line_search);
    copy_real(node, kVtProcSlotInstep, &p->instep);
    copy_real(node, kVtProcSlotDampstep, &p->damp_step);
    copy_real(node, kVtProcSlotLsprecision, &p->ls_precision);
    p->max_step = stored(node, kVtProcSlotMaxstep, num_missing);
    const OptionSlot *iters = present(node, kVtProcSlotMaxstepIterations);
    p->max_step_iters = iters ? static_cast<int>(iters->number) : 2147483647;
    copy_real(node, kVtProcSlotSinghess, &p->hess_sing_tol);
    if (!copy_real(node, kVtProcSlotOptcheck, &p->optcheck_radius) && vt_stmt_flag(node, kVtProcFlagOptcheck)) p->optcheck_radius = 0.1;
    copy_real(node, kVtProcSlotInfstep, &p->step_warn);
    copy_int(node, kVtProcSlotGradcheck, &p->grad_check);
    if (p->grad_check == 0 && vt_stmt_flag(node, kVtProcFlagGradcheck)) p->grad_check = kVtProcGradcheckDetail;
    copy_int(node, kVtProcSlotFd, &p->fd_code);
    if (p->fd_code == 0 && vt_stmt_flag(node, kVtProcFlagFd)) p->fd_code = kVtFdOther;
    copy_real(node, kVtProcSlotFdNumber, &p->fd_switch);
    copy_int(node, kVtProcSlotFdhessian, &p->fd_hessian);
    if (p->fd_hessian == 0 && vt_stmt_flag(node, kVtProcFlagFdhessian)) p->fd_hessian = kVtFdOther;
    copy_int(node, kVtProcSlotFdint, &p->fdint);
    copy_real(node, kVtProcSlotFdigits, &p->fdigits);
    copy_real(node, kVtProcSlotCdigits, &p->cdigits);
    if (vt_stmt_flag(node, kVtProcFlagDiahes)) {
        p->hess_storage = 2;
        job->diag_storage[0] = job->diag_storage[1] = 2;
    }
    copy_real(node, kVtProcSlotMaxtime, &p->max_time);
    if (const OptionSlot *s = present(node, kVtProcSlotMiniter))
        if (!missing(s->number) && s->number >= 0) p->min_iter = static_cast<int>(s->number);
    copy_real(node, kVtProcSlotMaxiter, &p->max_iter);
    copy_real(node, kVtProcSlotMaxiterAux, &p->aux_limit);
    copy_real(node, kVtProcSlotMaxfunc, &p->max_func);
    double *criteria[9] = {&p->absconv, &p->absfconv, &p->fconv, &p->fconv2, &p->absxconv,
                           &p->xconv, &p->absgconv, &p->gconv, &p->gconv2};
    static_assert(kVtProcSlotGconv2 == kVtProcSlotAbsconv + 8, "the criteria's slots follow each other");
    for (int k = 0; k < 9; k++) copy_real(node, kVtProcSlotAbsconv + k, criteria[k]);
    copy_real(node, kVtProcSlotFsize, &p->fsize);
    copy_real(node, kVtProcSlotXsize, &p->xsize);
    // Required runs of ABSFCONV, FCONV, FCONV2, ABSXCONV, XCONV, ABSGCONV, GCONV, GCONV2: entry
    // k-1 for criterion code k.
    static const int kRunEntry[8] = {1, 4, 7, 3, 6, 2, 5, 8};
    static_assert(kVtProcSlotGconv2Count == kVtProcSlotAbsfconvCount + 7, "the run counts' slots follow each other");
    for (int k = 0; k < 8; k++) {
        int v = 0;
        copy_int(node, kVtProcSlotAbsfconvCount + k, &v);
        p->crit_runs[kRunEntry[k]] = v;
    }
    job->cov_type = 0;
    copy_int(node, kVtProcSlotCov, &job->cov_type);
    job->sigsq = stored(node, kVtProcSlotSigsq, 0);
    job->asingular = stored(node, kVtProcSlotAsingular, 0);
    job->msingular = stored(node, kVtProcSlotMsingular, 0);
    job->vsingular = stored(node, kVtProcSlotVsingular, 0);
    job->covsing = stored(node, kVtProcSlotCovsing, 0);
    job->g4 = 0;
    copy_int(node, kVtProcSlotG4, &job->g4);
    job->cfactor = stored(node, kVtProcSlotCfactor, 0);

    job->pnone = vt_stmt_flag(node, kVtProcFlagPnone);
    job->pall = vt_stmt_flag(node, kVtProcFlagPall);
    job->pshort = vt_stmt_flag(node, kVtProcFlagPshort);
    job->psummary = vt_stmt_flag(node, kVtProcFlagPsummary);
    job->phistory = vt_stmt_flag(node, kVtProcFlagPhistory);
    if (job->pall) {
        job->pcov = job->peigval = job->phessian = job->pinit = 1;
    } else {
        job->pcov = vt_stmt_flag(node, kVtProcFlagPcov);
        job->peigval = vt_stmt_flag(node, kVtProcFlagPeigval);
        job->phessian = vt_stmt_flag(node, kVtProcFlagPhessian);
        job->pinit = vt_stmt_flag(node, kVtProcFlagPinit);
        if (!job->pshort && !job->psummary && !job->pinit &&
            (job->phistory || job->phessian || job->pcov || job->peigval))
            job->pinit = 1;
    }
    job->noeignum = vt_stmt_flag(node, kVtProcFlagNoeignum);
}

int vt_optrec_alloc(HostMemory *mem, NlpProblem *p) {
    NlpJob *job = p->job;
    if (job->sigsq == 0) job->sigsq = num_missing;
    if (job->asingular == 0) job->asingular = 1.491668147e-154;
    if (job->msingular == 0) job->msingular = 1e-12;
    if (job->vsingular == 0) job->vsingular = 1e-8;
    if (job->covsing == 0) job->covsing = num_missing;
    if (job->g4 == 0) job->g4 = 60;
    if (job->cfactor == 0) job->cfactor = num_missing;
    std::memcpy(job->vardef, "N       ", 8);
    p->print_level = job->pall ? 4 : job->pinit ? 3 : job->pshort ? 2 : job->psummary ? 1 : 0;

    const size_t n = static_cast<size_t>(p->n > 0 ? p->n : 0), m = static_cast<size_t>(p->m > 0 ? p->m : 0);
    p->packed_len = static_cast<int>(n * (n + 1) / 2);
    const size_t P = static_cast<size_t>(p->packed_len);
    const int t = p->technique;
    if (!alloc_array(mem, &p->pivot_order, 2 * n)) return kStatusNoMemory;
    p->int_work = p->pivot_order + n;
    if (!alloc_array(mem, &p->vector_block, 6 * n)) return kStatusNoMemory;
    p->x0 = p->vector_block;
    p->gradient = p->x0 + n;
    p->step_vec = p->gradient + n;
    p->direction = p->step_vec + n;
    p->work = p->direction + n;
    if (!alloc_array(mem, &p->residuals, m)) return kStatusNoMemory;
    if (!alloc_array(mem, &p->hessian, P)) return kStatusNoMemory;
    p->matrix_flags[0] = 1;
    if (!alloc_array(mem, &p->reduced_hessian, P)) return kStatusNoMemory;
    p->matrix_flags[1] = 1;
    if (!alloc_array(mem, &p->residual_work, (t == kNlpGaunew || t == kNlpHyquan) ? 3 * m : m)) return kStatusNoMemory;
    if (t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpOldrap || t == kNlpHyquan) {
        if (!alloc_array(mem, &p->hessian2, P)) return kStatusNoMemory;
        p->matrix_flags[2] = 1;
    }
    if (t == kNlpGaunew && !alloc_array(mem, &p->jacobian, m * n)) return kStatusNoMemory;
    if ((t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpLevmar || t == kNlpDbldog) && !alloc_array(mem, &p->hescal_d, n)) return kStatusNoMemory;
    if ((t == kNlpQuanew10 || t == kNlpQuadas) && !alloc_array(mem, &p->qn_vector, n)) return kStatusNoMemory;
    if ((p->fd_code || p->fd_hessian) && !alloc_array(mem, &p->fd_work, 2 * m > m + n ? 2 * m : m + n))
        return kStatusNoMemory;
    if (p->fd_code && !alloc_array(mem, &p->fd_marks, 2 * n)) return kStatusNoMemory;
    if (p->fd_hessian && !alloc_array(mem, &p->fd_steps, 2 * n)) return kStatusNoMemory;
    if (p->has_bounds) {
        if (!alloc_array(mem, &p->status, n)) return kStatusNoMemory;
        if (!alloc_array(mem, &p->lower, 2 * n)) return kStatusNoMemory;
        p->upper = p->lower + n;
    }
    const size_t n_lin = static_cast<size_t>(p->n_lin > 0 ? p->n_lin : 0);
    if (p->has_linear) {
        if (!alloc_array(mem, &p->lin_rows, n_lin * n)) return kStatusNoMemory;
        if (!alloc_array(mem, &p->lin_rhs, n_lin)) return kStatusNoMemory;
    }
    p->n_eq = p->n_eq_extra + p->n_lin_eq;
    p->n_con = p->n_eq + p->n_lin;
    const size_t c = static_cast<size_t>(p->n_con > 0 ? p->n_con : 0);
    size_t w = 0;
    switch (t) {
        case kNlpTrureg: w = 4 * n; break;
        case kNlpNewrap: case kNlpHyquan: w = 2 * n; break;
        case kNlpNrridg: w = 6 * n; break;
        case kNlpNrlins: {
            size_t sq = n * n > n + P ? n * n : n + P;
            w = p->has_linear ? 5 * n + sq + (n + 2) * (n_lin > n ? n_lin : n) : 5 * n + P;
            break;
        }
        case kNlpGaunew: case kNlpQuanew10: w = n; break;
        case kNlpLevmar: case kNlpDbldog: case kNlpVmcwd: w = 7 * n; break;
        case kNlpQuanew: w = p->has_nonlinear ? 3 * n + 2 * (n > c ? n : c) + 4 * c + P : n; break;
        case kNlpCongra: w = (p->update == 0 || p->update == 1) ? 3 * n : n; break;
        case kNlpNmsimp: w = p->has_nonlinear ? n * (3 * n + c + 5) + 2 * c + 2 : n * (n + 4) + 1; break;
        case kNlpNmsim2: w = (n + 1) * (n + 1); break;
        case kNlpQuadas: w = p->conset_mode == 2 ? 0 : n; break;
        default: w = 0;
    }
    if (!alloc_array(mem, &p->tech_work, w > 7 * n ? w : 7 * n)) return kStatusNoMemory;
    const size_t nc = n > c ? n : c;
    if ((p->has_bounds || p->has_linear || p->has_nonlinear) && !alloc_array(mem, &p->free_index, n)) return kStatusNoMemory;
    if (p->has_linear || p->has_nonlinear) {
        if (!alloc_array(mem, &p->working_set, nc)) return kStatusNoMemory;
        if (!alloc_array(mem, &p->working_set_saved, nc)) return kStatusNoMemory;
    }
    if (p->has_nonlinear) {
        const size_t nlc = static_cast<size_t>(p->n_nlc > 0 ? p->n_nlc : 0);
        if (!alloc_array(mem, &p->nlc_index, nc)) return kStatusNoMemory;
        if (!alloc_array(mem, &p->nlc_marks, 10 * nlc)) return kStatusNoMemory;
        if (t == kNlpQuanew10 || t == kNlpNmsimp) {
            if (!alloc_array(mem, &p->nlc_values, nlc)) return kStatusNoMemory;
            if (!alloc_array(mem, &p->nlc_jacobian, n * nlc)) return kStatusNoMemory;
        }
        if (t == kNlpQuanew10 && !alloc_array(mem, &p->nlc_vector, n)) return kStatusNoMemory;
    }
    if (!alloc_array(mem, &job->nobs_block, 208 / sizeof(double))) return kStatusNoMemory;
    job->n_params = static_cast<double>(n);
    if (job->want_cov && !alloc_array(mem, &p->cov_vector, n)) return kStatusNoMemory;
    job->cov_needed = (job->want_cov || job->pcov) ? 1 : 0;
    return 0;
}

int vt_optrec_check(NlpProblem *p) {
    if (p->packed_len != p->n * (p->n + 1) / 2) return 1;
    int result = 0;
    auto error = [&result](int number) {
        host_message(352, number);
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
        if (p->maximize) error(451);
        if (p->quadratic) error(452);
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
            error(453);
        } else if (t != kNlpNone && t != kNlpQuadas && t != kNlpQuadForm) {
            host_message(352, 454);
            t = kNlpQuadas;
        }
    } else if (t == kNlpQuadas || t == kNlpQuadForm) {
        error(455);
    }
    if (t == kNlpNrlins) host_message(352, 456);
    if (!p->least_squares && (t == kNlpLevmar || t == kNlpHyquan || t == kNlpGaunew)) {
        host_message(352, 457);
        error(t == kNlpLevmar ? 458 : t == kNlpHyquan ? 459 : 460);
    }
    if (p->has_linear && (t == kNlpOldrap || t == kNlpGaunew || t == kNlpNmsimp || t == kNlpNmsim2)) error(461);
    if (p->has_nonlinear && t != kNlpQuanew && t != kNlpNmsimp) error(462);
    if (p->version < 1 || p->version > 3) p->version = 2;
    if (missing(p->restart)) p->restart = t == kNlpCongra ? 0 : t == kNlpLevmar ? 60 : 2147483647.0;

    // Update codes as the grammar stores them: DBFGS 1, DDFP 2, BFGS 6, DFP 7, PB..CD 11..14.
    if (p->update) {
        if (t == kNlpQuanew10) {
            if (p->update < 6) t = kNlpQuanew;
            else if (p->update > 10) error(463);
            else p->update -= 5;
        } else if ((t == kNlpDbldog || t == kNlpQuanew || t == kNlpHyquan) && p->update > 5) {
            error(464);
        } else if (t == kNlpCongra) {
            if (p->update < 11) error(465);
            p->update -= 10;
        }
    }
    if (p->update < 1 || p->update > 4) p->update = (t >= kNlpDbldog && t <= kNlpCongra) ? 1 : 0;
    if (p->update && !(t >= kNlpDbldog && t <= kNlpCongra)) host_message(352, 466);

    p->hescal = p->hescal == 0 ? (t == kNlpLevmar ? 1 : 0) : p->hescal - 1;
    if (p->hescal && !(t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpLevmar || t == kNlpDbldog)) {
        host_message(352, 467);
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
                host_message(352, 468, p->release_tol);
                p->release_tol = num_missing;
            } else {
                p->release_tol = -p->release_tol;
            }
        } else if (p->release_tol < 0) {
            host_message(352, 468, p->release_tol);
            p->release_tol = num_missing;
        }
    }
    p->conset_mode = (t != kNlpNmsimp && t != kNlpQuadForm && (p->has_linear || p->has_nonlinear)) ? 1 : 0;

    if (p->line_search < 1 || p->line_search > 8)
        p->line_search = t == kNlpGaunew ? 11 : t == kNlpHyquan ? 12 : (t == kNlpNewrap || t == kNlpQuanew10 || t == kNlpQuanew || t == kNlpCongra) ? 2 : 0;
    if (p->line_search && (t == kNlpNone || t == kNlpTrureg || t == kNlpOldrap || t == kNlpLevmar || t == kNlpDbldog || t == kNlpQuadas || t == kNlpQuadForm)) host_message(352, 469);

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
        host_message(352, 470);
        p->grad_check = 0;
    } else if (p->grad_check && p->fd_code) {
        host_message(352, 471);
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
        host_message(352, 472);
        p->fd_code = 0;
    } else if (p->fd_code) {
        if (p->quadratic) host_message(352, 473);
        if (p->fd_code == 1 || p->fd_code == 2) p->fd_switch = -1;
    }
    if (missing(p->fd_switch)) p->fd_switch = 100;
    if (p->fdint < 1 || p->fdint > 3) p->fdint = 0;
    if (!p->has_nonlinear) p->fdint = p->fdint == 2 ? 0 : p->fdint == 3 ? 1 : p->fdint;
    auto digits = [](double v, double dflt) { return missing(v) ? dflt : v < 1 ? 1 : v > 31.307119549054043 ? 31.307119549054043 : v; };
    p->fdigits = digits(p->fdigits, 12.653559774527022);
    p->cdigits = digits(p->cdigits, 15.653559774527022);
    if (missing(p->max_time)) p->max_time = kNumBig;

    if (missing(p->max_iter)) p->max_iter = by_technique(t, 50, 200, 400, 1000, 1);
    if (p->min_iter > p->max_iter) {
        host_message(503, 330, p->min_iter, p->max_iter);
        p->max_iter = p->min_iter;
    }
    if (missing(p->aux_limit)) p->aux_limit = 20;
    if (missing(p->max_func)) {
        double f = by_technique(t, 125, 500, 1000, 3000, 1);
        if (10 * p->max_iter > f) f = 10 * p->max_iter;
        p->max_func = p->fd_code ? 10 * f : f;
    }
    if (missing(p->absconv)) p->absconv = p->maximize ? 1.3407807929942596e154 : -1.3407807929942596e154;
    if (missing(p->fsize)) p->fsize = 0;
    if (missing(p->xsize)) p->xsize = 0;
    const double F = std::pow(10.0, -p->fdigits);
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
        dflt(&p->gconv, levels > 1 ? 1e-6 : 1e-8);
        dflt(&p->xconv, 0);
        dflt(&p->fconv2, p->has_nonlinear ? 1e-6 : 0);
        dflt(&p->gconv2, 0);
    }

    if (ctx && !ctx->use_external_optimizer) {
        p->iteration_hook = nlp_iteration_hook;
        nlp_qn_update_install(p);
        nlp_line_search_install(p);
    }

    // The job's utility stream. A stream that cannot be opened is reported, and the run
    // ends as a work-stream failure rather than failing later on a missing stream.
    HostUtilOpenDesc desc;
    std::memset(&desc, 0, sizeof desc);
    std::memcpy(desc.library, "WORK    ", 8);
    std::memset(desc.member, ' ', 8);
    std::memcpy(desc.member_type, "UTILITY ", 8);
    desc.open_flags = 0x84000008u;
    HostUtilFile *file = nullptr;
    int status = host_util_open(&file, &desc);
    if (status < 0 || !file) {
        host_io_report_status(nullptr, status, 0);
        p->job->util_stream = nullptr;
        return kStatusWorkStream;
    }
    p->job->util_stream = file;
    p->job->deriv_kind = p->deriv_level == 4 ? 1 : 4;
    return result;
}
