// The optimizer library's one entry: mode 1 prepares a problem (feasible start, start
// evaluation, derivative checks, start tables), mode 2 runs its technique, evaluates
// again at the result and writes the termination and result tables.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/diagnostics/nlp_diagnostics.h"
#include "nlp/profile/nlp_profile.h"
#include "nlp/run/run_internal.h"
#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"

namespace {

// Evaluation through the job's copy of a callback when there is one.
bool eval(NlpProblem *p, NlpEvalFn own, NlpEvalFn NlpJob::*copy, int what) {
    NlpEvalFn fn = own;
    if (p->job && p->job->*copy) fn = p->job->*copy;
    return nlp_call(p, fn, what);
}

void fill_nlc_missing(NlpProblem *p) {
    double miss = num_missing;
    p->lagrangian = miss;
    if (p->nlc_values) num_fill_strided(p->nlc_values, 1, p->n_nlc, miss);
    if (p->job && p->job->saved_nlc_jacobian_fn && p->nlc_jacobian)
        num_fill_strided(p->nlc_jacobian, 1, p->n_nlc * p->n, miss);
}

// The constraint Jacobian after the gradient, with the objective evaluated again first
// when the last request went past it; a failure leaves the Jacobian missing.
// The simplex techniques work on function values alone (the constrained one keeps its
// vertex values where the Jacobian would go), so a problem posed for them may come
// without a constraint-Jacobian callback: there is nothing to evaluate then.
bool eval_constraint_jacobian(NlpProblem *p) {
    const bool values_only = p->technique == kNlpNmsimp || p->technique == kNlpNmsim2;
    if (values_only && !p->nlc_jacobian_fn && !(p->job && p->job->saved_nlc_jacobian_fn)) return true;
    if (p->reeval_f && p->eval_what > 1) {
        eval(p, p->objective_fn, &NlpJob::saved_objective_fn, kNlpEvalValue);
        p->eval_what = kNlpEvalGradient;
    }
    if (eval(p, p->nlc_jacobian_fn, &NlpJob::saved_nlc_jacobian_fn, kNlpEvalGradient)) return true;
    if (p->nlc_jacobian) num_fill_strided(p->nlc_jacobian, 1, p->n_nlc * p->n, num_missing);
    return false;
}

bool any_constraints(const NlpProblem *p) { return p->has_bounds || p->has_linear || p->has_nonlinear; }

int prepare(NlpProblem *p, int flags, int gradcheck_mode, int check_constraints) {
    const double miss = num_missing;
    const int n = p->n;
    NlpJob *job = p->job;
    const bool start_tables = job ? job->pinit != 0 : (flags & 1) != 0;
    const int pstart_arg = job ? job->pstart_arg : flags / 2;

    // 1. longest names
    p->max_name_len = 0;
    for (int i = 0; p->param_names && i < n; ++i) {
        VT_ASSERT(p->param_names[i].len >= 0 && p->param_names[i].len <= 32);
        if (p->param_names[i].len > p->max_name_len) p->max_name_len = p->param_names[i].len;
    }
    p->max_residual_name_len = 0;
    for (int i = 0; p->residual_names && i < p->m; ++i)
        if (p->residual_names[i].len > p->max_residual_name_len) p->max_residual_name_len = p->residual_names[i].len;

    // Each fit learns its parameters' scales afresh (a BY group's are not the last one's),
    // and keeps no Hessian of another's result.
    if (p->fd_scale) std::memset(p->fd_scale, 0, sizeof(double) * static_cast<size_t>(n));
    p->fd_scale_f = 0.0;
    nlp_result_hessian_forget(p);

    int result = 0;
    // 2. feasible start
    if (p->has_bounds || p->has_linear) {
        std::memcpy(p->x0, p->x, sizeof(double) * n);
        int r = p->conset_mode == kNlpConsetRange ? nlp_feasible_start_point(p) : nlp_find_feasible_start(p, 2);
        if (r > 0) {
            host_message(kNlpMsgs, kNlpMsgStartMoved);
            if (p->print_level != 0.0) {
                OutputAttr a[3] = {mod_attr_text(kOutKeyNote, host_message_object(kNlpMsgs, kNlpMsgStartMoved)), mod_attr_int(kOutKeyFullForm, 1),
                                   mod_attr_char(kOutKeyAlign, 'c')};
                // A note that cannot be written is reported; the preparation goes on.
                int st = mod_invoke_method(p->output, nullptr, kOutNote, 3, a);
                if (st < 0) host_report_status(nullptr, st);
            }
        }
        if (r >= 0) {
            std::memcpy(p->x0, p->x, sizeof(double) * n);
        } else if (p->conset_mode == kNlpConsetRange) {
            // The second working set's search has put x back already.
            host_message(kNlpMsgs, kNlpMsgNoFeasibleStart, p->feas_tol);
            result = kNlpTermInfeasible;
        } else if (!(p->has_nonlinear && nlp_restore_nonlinear_feasibility(p, 1) == kFeasibleReached)) {
            host_message(kNlpMsgs, kNlpMsgNoFeasibleStart, p->feas_tol);
            std::memcpy(p->x, p->x0, sizeof(double) * n);
            p->tol_exp = 0;
            nlp_check_feasibility(p, 1, 1, 0);
            p->f = miss;
            num_fill_strided(p->gradient, 1, n, miss);
            if (p->has_nonlinear) fill_nlc_missing(p);
            result = kNlpTermInfeasible;
        }
    }

    // 3. start evaluation
    if (result == 0) {
        num_fill_strided(p->gradient, 1, n, miss);
        if (p->has_nonlinear && p->nlc_values) num_fill_strided(p->nlc_values, 1, p->n_nlc, miss);
        p->phase = kNlpPhaseStart;
        bool ok = eval(p, p->objective_fn, &NlpJob::saved_objective_fn, kNlpEvalValue);
        p->prev_f = p->f;
        if (!ok) {
            p->f = miss;
            if (p->has_nonlinear) fill_nlc_missing(p);
            result = kNlpTermStartValues;
        } else {
            p->f_decrease = p->least_squares ? std::fabs(p->f) / 20.0 : miss;
            if (p->has_nonlinear && !eval(p, p->nlc_fn, &NlpJob::saved_nlc_fn, kNlpEvalValue)) {
                num_fill_strided(p->gradient, 1, n, miss);
                fill_nlc_missing(p);
                result = kNlpTermStartValues;
            }
        }
        if (result == 0 && p->fdint != kNlpFdintNone) nlp_fd_intervals(p, p->fdint);
        if (result == 0 && !eval(p, p->gradient_fn, &NlpJob::saved_gradient_fn, kNlpEvalGradient)) {
            num_fill_strided(p->gradient, 1, n, miss);
            result = kNlpTermStartDerivs;
        }
        if (result == 0 && p->has_nonlinear && !eval_constraint_jacobian(p)) result = kNlpTermStartDerivs;
        if (result == 0 && any_constraints(p)) {
            nlp_check_feasibility(p, 1, 1, p->tol_exp);
            if (p->conset_mode == kNlpConsetRange) {
                if (nlp_activeset_init(p, 0, 1, 0) < 0) result = kNlpTermInfeasible;
            } else if (p->conset_mode == kNlpConsetDense) {
                nlp_init_working_set(p, 0, 1, 0, nullptr, nullptr, nullptr);
            }
        }
    }

    // 4. start tables
    if (start_tables) {
        int kind;
        if (result == 0) kind = p->print_level >= 4 ? -3 : (p->print_level == 3 ? -2 : -1);
        else kind = p->print_level >= 3 ? -10 : -1;
        if (result == kNlpTermInfeasible && !nlp_is_missing_or_inf(p->f)) nlp_termination_tables(p, kNlpTermInfeasible, 1);
        nlp_parameter_estimates_tables(p, kind, pstart_arg);
    }
    if (result != 0) {
        if (start_tables && job && job->matrix_tables_fn) job->matrix_tables_fn(p, -1);
        return result;
    }

    // 5, 6. derivative checks
    // A check that could not be made is reported; one whose callbacks failed ends the
    // preparation. A disagreement is the check's own warning.
    if (p->grad_check != 0 && !p->quadratic && gradcheck_mode != 0) {
        int r = gradcheck_mode == 1 ? nlp_check_derivatives_fast(p, 0, nullptr)
                                    : nlp_check_derivatives_fast(p, 1, p->tech_work);
        if (r != 0) host_message(kNlpMsgs, gradcheck_mode == 1 ? kNlpMsgGradcheckGradient : kNlpMsgGradcheckJacobian);
        if (r < 0) return kNlpTermStartDerivs;
        if (p->grad_check == 2) {
            double *M = p->matrix_flags[0] ? p->hessian
                        : p->matrix_flags[1] ? p->reduced_hessian
                        : p->matrix_flags[2] ? p->hessian2 : nullptr;
            nlp_gradient_test(p, 1, M);
        }
    }
    if (check_constraints != 0) {
        int r = nlp_check_constraint_derivatives_fast(p, p->tech_work, p->tech_work + p->n_nlc);
        if (r != 0) host_message(kNlpMsgs, kNlpMsgGradcheckNlc);
        if (r < 0) return kNlpTermStartDerivs;
    }

    // The derivative and matrix tables of the starting point, where the job prints them.
    if (job && job->final_derivs_fn) job->final_derivs_fn(p, 0);
    if (job && job->matrix_tables_fn) job->matrix_tables_fn(p, 0);
    return 0;
}

// The message refusing a technique the problem's constraints, or 0 when the technique
// honours them. A technique run on constraints it does not keep would end at a point
// outside them and call it converged; the QUADAS drivers each work on one working set.
int refusal(const NlpProblem *p) {
    const int t = p->technique;
    if (p->has_nonlinear) {
        switch (t) {
        case kNlpQuanew10: return kNlpMsgQuanewInverseRefusesNonlinear;
        case kNlpQuanew: case kNlpNmsimp: case kNlpVmcwd: break;
        default: return kNlpMsgTechRefusesNonlinear;
        }
    }
    if (p->has_linear && t == kNlpGaunew) return kNlpMsgTechRefusesLinear;
    // The simplex searches snap trial points onto bounds and look at no other constraint;
    // only the constrained simplex, run when nonlinear constraints come too, keeps the rows.
    if (p->has_linear && (t == kNlpNmsim2 || (t == kNlpNmsimp && !p->has_nonlinear))) return kNlpMsgSimplexRefusesLinear;
    if (t == kNlpQuadas && p->version != 1 && p->conset_mode == kNlpConsetRange) return kNlpMsgQuadasFirstDriverRangeSet;
    if (t == kNlpQuadas && p->version == 1 && (!p->range_vectors || !p->hessian_factor)) return kNlpMsgQuadasSecondDriverArrays;
    return 0;
}

// The technique of the record's code, after the refusals above; codes without a technique
// dispatch nothing.
int dispatch(NlpProblem *p) {
    const int t = p->technique;
    const bool known = (t >= kNlpTrureg && t <= kNlpQuadas && t != kNlpOldrap) || t == kNlpVmcwd;
    if (!known) return 0;
    if (const int msg = refusal(p)) {
        if (msg == kNlpMsgTechRefusesNonlinear || msg == kNlpMsgTechRefusesLinear || msg == kNlpMsgSimplexRefusesLinear) {
            const char *name = nlp_technique_name(t);
            host_message(kNlpMsgs, msg, static_cast<int>(num_text_length(name, 8)), name);
        } else {
            host_message(kNlpMsgs, msg);
        }
        return kNlpTermNotAvailable;
    }
    switch (t) {
    case kNlpTrureg: return nlp_trureg(p);
    case kNlpNewrap: return nlp_newrap(p);
    case kNlpNrridg: return nlp_nrridg(p);
    case kNlpNrlins: return nlp_nrlins(p);
    case kNlpGaunew: return nlp_gaunew(p);
    case kNlpLevmar: return nlp_levmar(p);
    case kNlpDbldog: return nlp_dbldog(p);
    case kNlpQuanew10: return nlp_quanew10(p);
    case kNlpQuanew: return p->has_nonlinear ? nlp_quanew_nlc(p) : nlp_quanew(p);
    case kNlpHyquan: return nlp_hyquan(p);
    case kNlpCongra: return nlp_congra(p);
    case kNlpNmsimp: return p->has_nonlinear ? nlp_nmsimp_nlc(p) : nlp_nmsimp(p);
    case kNlpNmsim2: return nlp_nmsim2(p);
    // The second driver when VERSION is 1, on the working set it keeps itself.
    case kNlpQuadas: return p->version == 1 ? nlp_quadas2(p) : nlp_nlpqas(p);
    default: return nlp_vmcwd(p);
    }
}

int run(NlpProblem *p) {
    const double miss = num_missing;
    const int n = p->n;
    NlpJob *job = p->job;

    // The run begins: its phase, the input tables, and the clock its time limit runs by.
    p->phase = kNlpPhaseRunning;
    if (p->print_level != 0.0) nlp_input_tables(p);
    const double clock0 = host_clock_seconds();
    p->elapsed = clock0;

    // The technique, unless a limit of zero or no technique at all ends the run at once.
    int result;
    nlp_result_hessian_forget(p);
    p->newton_moves = 0;
    p->newton_matrix = 0;
    p->newton_stay_point = 0;
    p->newton_short_point = 0;
    p->newton_code = 0;
    p->last_iterate = -1;
    p->newton_mid_q = 0.0;
    p->qn_promise = 0.0;
    p->newton_objective = p->objective_fn;
    p->unbounded_param = 0;
    p->unbounded_fall = 0.0;
    if (p->technique == kNlpNone) result = 0;
    else if (!(p->max_iter > 0) || !(p->max_func > 0)) result = kNlpTermMaxIter;
    else if (!(p->max_time > 0)) result = kNlpTermMaxTime;
    else result = dispatch(p);

    // The run's time, for the iteration history and the result tables.
    p->elapsed = host_clock_seconds() - clock0;

    // A run a signal stopped did not fail, whatever its technique made of the passes the
    // signal cut (a technique may end without asking its hook): it stops at its last
    // iterate, which its caller evaluates again without a pass.
    const bool signalled = job && !job->noprint && host_interrupted() != 0;
    if (signalled && result < 0 && result != kNlpTermNotAvailable && result != kNlpTermInfeasible) {
        result = kNlpTermMaxTime;
        if (p->last_iterate >= 0) p->iteration = p->last_iterate;
    }

    // The final evaluation at the result, which the tables and the caller read.
    bool reevaluated = !(result == kNlpTermNotAvailable ||
                         (result <= kNlpTermStartValues && result >= kNlpTermFinalDerivs));
    if (reevaluated) {
        num_fill_strided(p->gradient, 1, n, miss);
        if (p->has_nonlinear && p->nlc_values) num_fill_strided(p->nlc_values, 1, p->n_nlc, miss);
        p->phase = kNlpPhaseFinal;
        const double f_held = p->f;
        bool ok = eval(p, p->objective_fn, &NlpJob::saved_objective_fn, kNlpEvalValue);
        p->prev_f = p->f;
        if (!ok) {
            // After a signal, the value the technique holds at its last iterate stands for
            // the evaluation the signal cut.
            p->f = signalled && std::fabs(f_held) < kNlpFailValue ? f_held : miss;
            result = kNlpTermFinalValues;
        } else if (p->has_nonlinear && !eval(p, p->nlc_fn, &NlpJob::saved_nlc_fn, kNlpEvalValue)) {
            if (p->nlc_values) num_fill_strided(p->nlc_values, 1, p->n_nlc, miss);
            result = kNlpTermFinalValues;
        } else {
            if (p->fdint != kNlpFdintNone) nlp_fd_intervals(p, p->fdint);
            if (!eval(p, p->gradient_fn, &NlpJob::saved_gradient_fn, kNlpEvalGradient)) {
                num_fill_strided(p->gradient, 1, n, miss);
                result = kNlpTermFinalDerivs;
            } else if (p->has_nonlinear && !eval_constraint_jacobian(p)) {
                result = kNlpTermFinalDerivs;
            }
        }
        // What a signal left unevaluated at the result is not the run's failure.
        if (signalled && (result == kNlpTermFinalValues || result == kNlpTermFinalDerivs)) result = kNlpTermMaxTime;
        if (result != kNlpTermFinalValues && result != kNlpTermFinalDerivs && any_constraints(p)) {
            double t = p->feas_tol > kNlpTiny304 ? p->feas_tol : kNlpTiny304;
            p->tol_exp = 0;
            int r = nlp_check_feasibility(p, 1, 1, 0);
            while (r != 0 && p->tol_exp < 10 && !(t > 1.7976931348623157e298)) {
                p->tol_exp += 1;
                t *= 10.0;
                r = nlp_check_feasibility(p, 1, 1, p->tol_exp);
            }
            if (r == 0 && !p->has_linear && !p->has_nonlinear) nlp_result_bounds_held(p);
            if (p->conset_mode == kNlpConsetRange) {
                // Without the working set at the result there are no multipliers to report.
                if (nlp_activeset_init(p, 0, 1, 0) < 0) result = kNlpTermFinalDerivs;
            } else if (p->conset_mode == kNlpConsetDense) {
                nlp_init_working_set(p, 0, 1 + (p->ws_init_mode != 0), 0, nullptr, nullptr, nullptr);
            }
        }
    }

    // 6 - 11. The run's end: its tables, the final derivatives, the notes on the
    // result and the estimates.
    p->last_code = result;
    const bool have_f = !nlp_is_missing_or_inf(p->f);
    if (have_f) nlp_termination_tables(p, result, 0);
    p->result_gHg = miss;
    if (reevaluated && job && job->final_derivs_fn) job->final_derivs_fn(p, 1);
    // The result is judged by the Hessian the covariance comes from, when the final
    // derivatives formed one; a caller that forms it later issues the notes then.
    if (have_f && !(job && job->result_notes_later)) nlp_result_notes(p, result, p->result_gHg);
    int level = p->print_level >= 4 ? 3 : p->print_level == 3 ? 2 : (job && job->pshort) ? 1 : 0;
    if (!reevaluated && level > 1) level = 1;
    if (job) {
        job->result_tables_level = level;
        job->result_matrices_due = reevaluated;
    }
    if (!(job && job->result_tables_later)) nlp_result_tables(p);
    // Confidence limits after the run, when the job asks for them; their outcome does not
    // change the run's result.
    const auto *pcl = job ? static_cast<const PclOptions *>(job->pcl_options) : nullptr;
    if (pcl && pcl->kind != 0) {
        if (result >= 0) nlp_pcl(p, dispatch);
        else host_message(kNlpMsgs, kNlpMsgPclAfterFailure);
    }
    return result;
}

}  // namespace

void nlp_result_tables(NlpProblem *p) {
    NlpJob *job = p->job;
    const int level = job ? job->result_tables_level : 0;
    if (level < 0) return;
    if (level != 0) nlp_parameter_estimates_tables(p, level, job ? job->pstart_arg : 0);
    if (job && job->result_matrices_due && job->matrix_tables_fn) job->matrix_tables_fn(p, 1);
    if (job) job->result_tables_level = -1;
}

int nlp_run(NlpProblem *p, int mode, int flags, int gradcheck_mode, int check_constraints) {
    VT_ASSERT(gradcheck_mode >= 0 && gradcheck_mode <= 2);
    // The iteration-message level is a word of the host's debug-word option.
    int level = mod_option_word_value("-nlpitermsg");
    p->iter_msg_level = level < 1 ? 1 : (level > 3 ? 3 : level);
    int result = mode == 2 ? run(p) : prepare(p, flags, gradcheck_mode, check_constraints);
    p->last_code = result;
    return result;
}

size_t nlp_technique_work(int t, size_t n) {
    size_t packed = n * (n + 1) / 2, w = 0;
    switch (t) {
    case kNlpTrureg: w = 6 * n; break;
    case kNlpNewrap: case kNlpHyquan: w = 2 * n; break;
    case kNlpNrridg: w = 8 * n; break;
    case kNlpNrlins: w = 5 * n + packed; break;
    case kNlpGaunew: case kNlpQuanew10: case kNlpQuanew: case kNlpQuadas: w = n; break;
    case kNlpLevmar: case kNlpDbldog: case kNlpVmcwd: w = 7 * n; break;
    case kNlpCongra: w = 3 * n; break;
    case kNlpNmsimp: w = n * (n + 4) + 1; break;
    case kNlpNmsim2: w = (n + 1) * (n + 1); break;
    }
    return w > 7 * n ? w : 7 * n;
}
