// The record VMCWD shares between its driver, its evaluations in the VMCWD order of the
// constraints (nonlinear, linear and fixed-parameter equalities, then nonlinear and linear
// inequalities and the present bounds) and its slack-relaxed quadratic sub-problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nlp/problem/nlp_problem.h"

// Work storage of one VMCWD or QUANEW run with nonlinear constraints: the record of the
// technique, its own arrays and those of the sub-problem, in one zeroed block of the
// optimizer's memory, freed with the record.
struct VmcwdWork {
    HostMemory *mem = nullptr;
    void *block = nullptr;
    size_t bytes = 0;
    // false, with the message, when the memory is not there
    bool take(size_t size) {
        mem = mod_root ? mod_root->memory : nullptr;
        bytes = size;
        block = mem ? mod_alloc(mem, bytes, kMemOptimizerWork) : nullptr;
        if (!block) {
            host_message(kNlpMsgs, kNlpMsgNoWorkMemory);
            return false;
        }
        std::memset(block, 0, bytes);
        return true;
    }
    ~VmcwdWork() {
        if (block) mod_free(mem, block, static_cast<int64_t>(bytes));
    }
};

// Arrays of the quadratic sub-problem's record, with room for the n + 1 variables (d, s)
// and the working set of its rows; swapped into the record while NLPQAS runs.
struct VmcwdQpArrays {
    double *vector_block;    // x0, gradient, step_vec, direction, work: N each
    double *tech_work;       // 7N
    double *hessian, *reduced_hessian, *active_factor;   // N(N+1)/2 each
    double *proj_gradient, *row_buffer, *qn_vector;      // N each
    double *null_basis;      // N*N
    double *rotations;       // 2N
    double *multipliers, *multipliers2;                  // N + cap each
    int *status, *free_index, *pivot_order;              // N each
    int *working_set, *working_set_saved;                // cap each
    int *int_work;           // N + cap
};

struct VmcwdState {
    NlpProblem *problem;
    int has_linear;          // the caller's has_linear: linear positions exist only with it
    int n;                   // the caller's number of parameters
    // rows of the quadratic sub-problem (row k = VMCWD position k below qp_first_bound_row)
    int qp_end_nlc_eq, qp_end_lin_eq, qp_end_nlc_ineq, qp_first_bound_row;
    int qp_end_eq;           // equality positions, fixed parameters included
    int qp_n_fixed, qp_n_bound_rows;
    int *qp_bound_vars;      // [3n] fixed parameters j, then violated bounds j+1 / -(j+1)
    int *qp_bound_pos;       // [3n] their VMCWD positions
    int *qp_row_order;       // [max(n+1, m)] position of each row left after screening
    int *qp_marks;           // [max(n+1, m)] screening marks
    double *direction;       // [n+1] (d, s): start point and solution of the sub-problem
    double *qp_lower, *qp_upper;   // [n+1] simple bounds of (d, s)
    double *con_values;      // [m] constraint values in VMCWD order at x
    double *multipliers;     // [m] multiplier estimates in VMCWD order
    double *qp_rhs;          // [m] right-hand sides of the rows
    double *linear_term;     // [n+1] (g, c_s) of the sub-problem's objective
    double const_term;
    const double *factor;    // the quasi-Newton factor L the sub-problem's Hessian is formed from
    NlpEvalFn saved_objective_fn, saved_gradient_fn, saved_hessian_fn;
    NlpRowFn saved_lincon_row_fn;
    int saved_n_lin_eq;      // the caller's linear equalities (its rows are numbered by them)
    VmcwdQpArrays qp;
};

// Carves the record's arrays and those of its sub-problem from base (nullptr: only
// measures); the bytes used, with room left behind them for the driver's own arrays.
size_t nlp_vmcwd_carve_state(NlpProblem *p, VmcwdState *vs, char *base);

// Results of the evaluations below; the technique reports a values failure and a
// derivatives failure apart.
enum VmcwdEvalResult : int {
    kVmcwdEvalDone = 0,
    kVmcwdValuesFailed = -1,    // the objective or a constraint value failed
    kVmcwdReevalFailed = -1,    // the objective's re-evaluation before its derivatives failed
    kVmcwdDerivsFailed = -2,    // the gradient or the constraint Jacobian failed
};

// Objective and all constraint values at x: kVmcwdEvalDone or kVmcwdValuesFailed.
int nlp_vmcwd_calcfg(NlpProblem *p);
// All constraint values in VMCWD order into con_values: kVmcwdEvalDone, or
// kVmcwdValuesFailed when the constraint callback failed. A count that disagrees with
// n_eq or n_con stops the run (9999).
int nlp_vmcwd_constraint_values(NlpProblem *p);
// Gradient row of constraint i (n entries) into row.
void nlp_vmcwd_constraint_gradient(NlpProblem *p, int i, double *row);
// Gradient and the forward-difference Jacobian of the nonlinear constraints:
// kVmcwdEvalDone, kVmcwdReevalFailed or kVmcwdDerivsFailed.
int nlp_vmcwd_derivatives(NlpProblem *p);
// nlp_vmcwd_calcfg, then nlp_vmcwd_derivatives.
int nlp_vmcwd_evaluate_all(NlpProblem *p);
// count values under a label on the print output, five to a line.
void nlp_print_vector_rows(const char *label, int count, const double *values);
// Lines of text on the print output; '\n' ends a line.
void nlp_print_lines(const char *text);

// The slack-relaxed quadratic programme of one iteration (first = 1 on the first):
// 0 solved; -1 no feasible point; -2 slack at or below 1e-6; -3 NLPQAS failed; -4 the
// slack stays below its upper bound after the second call. On 0 and -4 direction holds
// (d, s) and multipliers the multipliers in VMCWD order. The record comes back as it was.
int nlp_vmcwd_qp_subproblem(NlpProblem *p, int first);

// The sub-problem's equality rows (nonlinear, linear, then fixed parameters) and the
// right-hand sides of all constraint rows; hold_fixed also holds the fixed parameters in
// the sub-problem's status. Returns the number of constraint rows before the bound rows.
int nlp_vmcwd_qp_equality_rows(NlpProblem *p, VmcwdState *vs, const NlpProblem &caller, bool hold_fixed,
                                int *n_fixed);

// Pieces of the sub-problem that QUANEW with nonlinear constraints poses the same way:
// the record over the caller's (sizes, arrays, options, callbacks), B = L L' with a zero
// slack row, the row at a position (N entries), and the working set's multipliers in
// constraint order (row_order, when given, maps working-set rows to positions).
void nlp_vmcwd_qp_pose(NlpProblem *p, VmcwdState *vs);
void nlp_vmcwd_qp_form_b(NlpProblem *p, const double *L, int nd);
void nlp_vmcwd_qp_row_at(NlpProblem *p, VmcwdState *vs, int position, double *row);
// The constraint-order position of parameter j's lower (lower false: upper) bound.
int nlp_vmcwd_qp_bound_position(const VmcwdState *vs, const NlpProblem &caller, int j, bool lower);
void nlp_vmcwd_qp_map_multipliers(NlpProblem *p, VmcwdState *vs, const NlpProblem &caller, const int *row_order,
                                  double *out);

// QUANEW with nonlinear constraints' sub-problem (first = 1 at the start of a cycle):
// rows screened (null, duplicate, dependent equalities), a feasible start with the slack
// at 1 or from three seeded random points with the slack free, re-solves while the slack
// stays below its bound. 0 solved; -1 no feasible point; -2 slack at or below 1e-6;
// -4 the step rests on the artificial box; -5 NLPQAS failed. On a negative result d and
// the multipliers are 0. The record comes back as it was.
int nlp_nlc_qp_subproblem(NlpProblem *p, int first);
