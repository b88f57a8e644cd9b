// An optimizer problem's options and arrays: options marked not given, the procedure
// statement's optimizer options copied, job defaults and work arrays (the check that follows
// is vt_optrec_check.cpp).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// An option field counts as not given when it holds the missing value (or any value that
// is not a finite number).
bool missing(double v) { return !std::isfinite(v); }

// A slot that exists but holds something other than a number comes back as null, so the copy
// helpers below treat it just like an option that was not given.
const OptionSlot *present(const ParsedStatement *node, int s) {
    const OptionSlot *slot = vt_slot(node, s);
    return slot && slot->kind == kSlotNumber ? slot : nullptr;
}

// Integer option: taken when present and its truncated value is not 0.
void copy_int(const ParsedStatement *node, int s, int *field) {
    // The field keeps its earlier value when nothing is taken, so callers may preset it. A stored
    // 0, or a fraction such as 0.5 that truncates to 0, cannot be told from an absent option;
    // options for which 0 is a real request are read another way.
    const OptionSlot *slot = present(node, s);
    if (slot && !missing(slot->number) && static_cast<int>(slot->number) != 0) *field = static_cast<int>(slot->number);
}
// Real option: taken when present and not missing.
bool copy_real(const ParsedStatement *node, int s, double *field) {
    // Unlike copy_int this takes a 0. The result tells the caller whether the field was set, which
    // is how RESTART=, LCEPS= and others fall back to a default.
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

// A block from the problem's memory with 200 spare bytes; an old block is released first.
template <typename T>
bool alloc_array(HostMemory *mem, T **field, size_t count) {
    // Releasing first lets the allocation run again on the same record. The field must therefore
    // be null or the start of a block from `mem`, never a pointer into the middle of one.
    if (*field) mod_free_any(mem, *field);
    *field = static_cast<T *>(mod_alloc(mem, count * sizeof(T) + 200, kMemRecord));
    if (*field) std::memset(*field, 0, count * sizeof(T) + 200);
    // Because of the spare bytes a count of 0 still asks for 200 bytes, so null here means failure
    // and not an empty array.
    return *field != nullptr;
}

// The technique's work array in doubles, for the technique code as it stands before the
// check: what the library's own table gives the unconstrained technique, widened where a
// technique keeps more for linear or nonlinear constraints.
size_t technique_work(const NlpProblem *p, size_t n, size_t P) {
    const size_t base = nlp_technique_work(p->technique, n);
    const size_t n_lin = static_cast<size_t>(p->n_lin > 0 ? p->n_lin : 0);
    // Summed from its parts instead of read from n_con, because vt_optrec_fits calls this before
    // vt_optrec_alloc has set n_con.
    const int con = p->n_eq_extra + p->n_lin_eq + p->n_lin;
    const size_t c = static_cast<size_t>(con > 0 ? con : 0);
    size_t w = 0;
    switch (p->technique) {
        case kNlpNrlins:
            if (p->has_linear) {
                // n + P exceeds n * n only for n below 3. With n = 3, P = 6 and n_lin = 5, sq is 9
                // and w = 15 + 9 + 5 * 5 = 49.
                const size_t sq = n * n > n + P ? n * n : n + P;
                w = 5 * n + sq + (n + 2) * (n_lin > n ? n_lin : n);
            }
            break;
        // With n = 3, c = 2 and P = 6 this gives 9 + 6 + 8 + 6 = 29.
        case kNlpQuanew: if (p->has_nonlinear) w = 3 * n + 2 * (n > c ? n : c) + 4 * c + P; break;
        case kNlpNmsimp: if (p->has_nonlinear) w = n * (3 * n + c + 5) + 2 * c + 2; break;
        default: break;
    }
    // The constrained sizes can only widen the array, never take it below the library's own
    // figure.
    return w > base ? w : base;
}

}  // namespace

// Call this once the technique and n are settled and before vt_optrec_alloc. It estimates only
// what grows with the packed matrices and the technique's work array; the vectors of length n are
// left out. It reports a refusal itself, and the caller decides how to stop.
bool vt_optrec_fits(const NlpProblem *p, bool external) {
    const size_t n = static_cast<size_t>(p->n > 0 ? p->n : 0), P = n * (n + 1) / 2;
    const int t = p->technique;
    // The packed matrices of the parameters' size that a fit holds at once: the record's
    // Hessian and reduced Hessian (and the second Hessian of the Newton techniques), the
    // extension's Hessians, reduced Hessian and result matrix on its path, and the
    // covariance's Hessian, its kept copy, the copy over the free parameters, its factor
    // and its inverse.
    const bool second = t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpOldrap || t == kNlpHyquan;
    // The count runs from 7 to 12. With n = 1000, P is 500500, so 12 matrices take 48048000 bytes,
    // about 45.8 MB in the message's units.
    const int matrices = 2 + (second ? 1 : 0) + (external ? 4 : 0) + 5;
    // The product is formed in double so that a very large n gives a large number to compare
    // instead of wrapping round.
    const double need = (double(matrices) * double(P) + double(technique_work(p, n, P))) * sizeof(double);
    const double limit = vt_half_machine_memory();
    // The record indexes a packed matrix in an int.
    if (need <= limit && P <= size_t(INT32_MAX)) return true;
    // Either test above can lead here. For the int index the border is n = 65535, whose 2147450880
    // elements still fit, while 65536 would need 2147516416.
    host_message(kVtMsgs, kVtMsgOptimizerMatricesMemory, p->n, need / 1048576.0, matrices, double(P), limit / 1048576.0);
    return false;
}

// Must run before any option is stored, since it overwrites these fields. Whatever is still
// missing afterwards is recognised as not given.
void vt_optrec_defaults(NlpProblem *p) {
    const double m = num_missing;
    double *fields[] = {&p->restart, &p->max_func, &p->aux_limit, &p->max_iter, &p->release_tol, &p->lin_sing_tol,
                        &p->feas_tol, &p->inhessian, &p->ls_precision, &p->damp_step, &p->instep, &p->fd_switch,
                        &p->step_warn, &p->optcheck_radius, &p->hess_sing_tol, &p->max_time, &p->cdigits, &p->fdigits,
                        &p->fconv2, &p->fconv, &p->absfconv, &p->absconv, &p->gconv, &p->absgconv, &p->xconv,
                        &p->absxconv, &p->xsize, &p->fsize, &p->gconv2};
    for (double *f : fields) *f = m;
    // MINITER=0 is a valid request, so -1 marks the option as not given.
    p->min_iter = -1;
}

// Needs p->job set and vt_optrec_defaults already run. Fields without an option mostly keep what
// they held, which vt_setup_optimizer uses to preset fd_code. The technique is copied first
// because the default of RESTART= depends on it.
void vt_optrec_copy_options(const ParsedStatement *node, NlpProblem *p) {
    NlpJob *job = p->job;
    copy_int(node, kVtProcSlotTechnique, &p->technique);
    copy_int(node, kVtProcSlotVersion, &p->version);
    copy_int(node, kVtProcSlotUpdate, &p->update);
    // Stored one higher than given, so HESCAL=0 becomes 1 and stays distinct from a field left at
    // 0.
    if (const OptionSlot *s = present(node, kVtProcSlotHescal))
        if (!missing(s->number) && s->number >= 0) p->hescal = static_cast<int>(s->number) + 1;
    if (vt_stmt_flag(node, kVtProcFlagInhessian)) p->inhess_flag = 1;
    // Comes after the bare flag so that a number given with INHESSIAN= wins and clears it.
    if (copy_real(node, kVtProcSlotInhessian, &p->inhessian)) p->inhess_flag = 0;
    if (!copy_real(node, kVtProcSlotRestart, &p->restart))
        p->restart = p->technique == kNlpCongra ? 0 : p->technique == kNlpLevmar ? 60 : 2147483647.0;
    // The default is set here and not left to the check, because vt_setup_optimizer hands feas_tol
    // to vt_bounds_apply before vt_optrec_check runs.
    if (!copy_real(node, kVtProcSlotLceps, &p->feas_tol)) p->feas_tol = 1e-8;
    copy_real(node, kVtProcSlotLcsingular, &p->lin_sing_tol);
    copy_real(node, kVtProcSlotLcdeact, &p->release_tol);
    copy_int(node, kVtProcSlotLinesearch, &p->line_search);
    copy_real(node, kVtProcSlotInstep, &p->instep);
    copy_real(node, kVtProcSlotDampstep, &p->damp_step);
    copy_real(node, kVtProcSlotLsprecision, &p->ls_precision);
    p->max_step = stored(node, kVtProcSlotMaxstep, num_missing);
    // Read without copy_int so that a count of 0 is kept. The cast relies on the whole-number
    // range check in vt_proc_options. With no count, the largest int stands for no limit.
    const OptionSlot *iters = present(node, kVtProcSlotMaxstepIterations);
    p->max_step_iters = iters ? static_cast<int>(iters->number) : 2147483647;
    copy_real(node, kVtProcSlotSinghess, &p->hess_sing_tol);
    if (!copy_real(node, kVtProcSlotOptcheck, &p->optcheck_radius) && vt_stmt_flag(node, kVtProcFlagOptcheck))
        p->optcheck_radius = 0.1;
    copy_real(node, kVtProcSlotInfstep, &p->step_warn);
    copy_int(node, kVtProcSlotGradcheck, &p->grad_check);
    if (p->grad_check == 0 && vt_stmt_flag(node, kVtProcFlagGradcheck)) p->grad_check = kVtProcGradcheckDetail;
    copy_int(node, kVtProcSlotFd, &p->fd_code);
    // A bare FD counts only when no code is there yet, so a forward or central preset from
    // vt_setup_optimizer survives it.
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
    // copy_int would drop MINITER=0, so the slot is tested here; otherwise min_iter stays at -1.
    if (const OptionSlot *s = present(node, kVtProcSlotMiniter))
        if (!missing(s->number) && s->number >= 0) p->min_iter = static_cast<int>(s->number);
    copy_real(node, kVtProcSlotMaxiter, &p->max_iter);
    copy_real(node, kVtProcSlotMaxiterAux, &p->aux_limit);
    copy_real(node, kVtProcSlotMaxfunc, &p->max_func);
    // The order must match the slots from kVtProcSlotAbsconv on, since the loop pairs them by
    // position: k = 7 reads GCONV. The assertion checks the span of the slots, not this order.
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
    // For k = 3, ABSXCONV, the count goes to entry 3, which is criterion code 4. An absent count
    // writes 0, and entry 0 is not touched.
    for (int k = 0; k < 8; k++) {
        int v = 0;
        copy_int(node, kVtProcSlotAbsfconvCount + k, &v);
        p->crit_runs[kRunEntry[k]] = v;
    }
    job->cov_type = 0;
    copy_int(node, kVtProcSlotCov, &job->cov_type);
    // In these job fields 0 means not given, so SIGSQ=0 has the same effect as leaving the option
    // out; vt_optrec_alloc puts the defaults in.
    job->sigsq = stored(node, kVtProcSlotSigsq, 0);
    job->asingular = stored(node, kVtProcSlotAsingular, 0);
    job->msingular = stored(node, kVtProcSlotMsingular, 0);
    job->vsingular = stored(node, kVtProcSlotVsingular, 0);
    // vt_setup_optimizer tests covsing against 0 to see whether COVSING= was given. That test has
    // to come before vt_optrec_alloc, which replaces 0 by a missing value that also differs from
    // 0.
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
        // Asking for one of these tables implies PINIT unless PSHORT or PSUMMARY limits the
        // output. PCOV alone thus leads to print level 3, but PCOV with PSHORT stays at 2.
        if (!job->pshort && !job->psummary && !job->pinit &&
            (job->phistory || job->phessian || job->pcov || job->peigval))
            job->pinit = 1;
    }
    job->noeignum = vt_stmt_flag(node, kVtProcFlagNoeignum);
}

// The technique, the difference codes, the sizes, the has_ flags and want_cov must be final before
// this call, as they decide which arrays exist. It stops at the first failure with kStatusNoMemory
// and leaves the blocks already taken in `mem`.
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
    // The most detailed request wins when several are given.
    p->print_level = job->pall ? 4 : job->pinit ? 3 : job->pshort ? 2 : job->psummary ? 1 : 0;

    const size_t n = static_cast<size_t>(p->n > 0 ? p->n : 0), m = static_cast<size_t>(p->m > 0 ? p->m : 0);
    // The count is narrowed to int; for the main problem vt_optrec_fits has already refused sizes
    // beyond that. n = 4 gives 10.
    p->packed_len = static_cast<int>(n * (n + 1) / 2);
    const size_t P = static_cast<size_t>(p->packed_len);
    const int t = p->technique;
    if (!alloc_array(mem, &p->pivot_order, 2 * n)) return kStatusNoMemory;
    // int_work is the second half of pivot_order's block and must not be released by itself.
    p->int_work = p->pivot_order + n;
    // One block serves five vectors. The first four take n elements each and work gets the last
    // 2n: with n = 3 it starts at element 12 of 18.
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
    // The same five techniques as `second` in vt_optrec_fits; change both together or the memory
    // estimate no longer matches.
    if (t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpOldrap || t == kNlpHyquan) {
        if (!alloc_array(mem, &p->hessian2, P)) return kStatusNoMemory;
        p->matrix_flags[2] = 1;
    }
    if (t == kNlpGaunew && !alloc_array(mem, &p->jacobian, m * n)) return kStatusNoMemory;
    if ((t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpLevmar || t == kNlpDbldog) &&
        !alloc_array(mem, &p->hescal_d, n))
        return kStatusNoMemory;
    if ((t == kNlpQuanew10 || t == kNlpQuadas) && !alloc_array(mem, &p->qn_vector, n)) return kStatusNoMemory;
    // Room for the larger of 2m and m + n: m = 10 and n = 4 give 20, while m = 0 gives n.
    if ((p->fd_code || p->fd_hessian) && !alloc_array(mem, &p->fd_work, 2 * m > m + n ? 2 * m : m + n))
        return kStatusNoMemory;
    // FDINT estimates its intervals and marks whatever the difference options say.
    const bool fdint = p->fdint >= kNlpFdintObjective && p->fdint <= kNlpFdintAll;
    if ((p->fd_code || fdint) && !alloc_array(mem, &p->fd_marks, 2 * n)) return kStatusNoMemory;
    if ((p->fd_hessian || fdint) && !alloc_array(mem, &p->fd_steps, 2 * n)) return kStatusNoMemory;
    if (!alloc_array(mem, &p->fd_scale, n)) return kStatusNoMemory;
    if (!alloc_array(mem, &p->data_scale, n)) return kStatusNoMemory;
    if (p->has_bounds) {
        if (!alloc_array(mem, &p->status, n)) return kStatusNoMemory;
        // Both bounds share this block, with upper as its second half. It comes back zeroed, which
        // would hold every parameter at 0, so vt_setup_optimizer fills in infinite bounds
        // afterwards and then applies the BOUNDS statements.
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
    const size_t w = technique_work(p, n, P);
    if (!alloc_array(mem, &p->tech_work, w)) return kStatusNoMemory;
    // The index lists below are sized for whichever is larger, the parameters or the constraints.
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
    // vt_setup_optimizer sets want_cov before calling; set later, it would find these arrays not
    // allocated.
    if (job->want_cov && !alloc_array(mem, &p->cov_vector, n)) return kStatusNoMemory;
    // Room for the Hessian at the result, which the covariance then takes again.
    if (job->want_cov && (!alloc_array(mem, &job->result_point, n) || !alloc_array(mem, &job->result_hessian, P)))
        return kStatusNoMemory;
    // Printing the covariance with PCOV or PALL needs it computed even when want_cov is off.
    job->cov_needed = (job->want_cov || job->pcov) ? 1 : 0;
    return 0;
}
