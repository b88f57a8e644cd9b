// Entry points of the optimizer core: the run entry and its work sizing, the iteration
// hook with its history tables, the option, problem-description and termination tables,
// HESCAL scaling and the NRRIDG technique. Every routine works on one NlpProblem only.
#pragma once

#include <cstddef>

#include "nlp/core/nlp_problem.h"

// The library's one entry. mode 2 runs the technique, re-evaluates at the result and
// writes the termination and result tables; any other mode prepares (feasible start,
// start evaluation, derivative checks, start tables). flags matters only without a
// job record: bit 0 asks for the start tables, flags/2 goes to the result tables.
// Returns the termination code (negative = failure), also kept in p->last_code.
int nlp_run(NlpProblem *p, int mode, int flags, int gradcheck_mode, int check_constraints);
// Doubles of tech_work the technique needs on a problem of n parameters without
// constraints: the technique's own need, at least 7n.
size_t nlp_technique_work(int technique, size_t n);
// v[i] := value for i < count.
void nlp_vec_fill(double value, double *v, int count);

// The iteration hook: 0 go on, 100 restart, anything else stop with that code.
int nlp_iteration_hook(NlpProblem *p, int event);
// IterStart factoid and IterHist table; called by the hook at a nonzero print level.
void nlp_iteration_history_table(NlpProblem *p, int event, int first, int last);

// Notes, InputOpts and ProblemDescription at the start of a run.
void nlp_input_tables(NlpProblem *p);
// Closes the history, writes IterStop and ConvergenceStatus and the log messages of
// the termination code; flag 1 (infeasible start) stops after the tolerance notes.
int nlp_termination_tables(NlpProblem *p, int code, int flag);
// The 8-character technique name ("NONE    " for codes without a technique).
const char *nlp_technique_name(int technique);

// HESCAL: update d from the diagonal of H (form 0 packed, 1 sparse, 2 diagonal);
// returns the version.
int nlp_hescal_update(NlpProblem *p, int form, int count, const double *H);
// out := scaled negative reduced gradient, reduced Hessian scaled in place; returns
// the norm of out.
double nlp_hescal_scale_reduced(NlpProblem *p, int form, double *out);
// v := v / d over the reduced coordinates.
void nlp_hescal_unscale(NlpProblem *p, double *v);

// NRRIDG (technique 4): Newton-Raphson with ridging from p->x; a termination code.
int nlp_nrridg(NlpProblem *p);
// Evaluates at x and prepares the tridiagonal system: -1 objective failed, -2
// derivatives failed, -6 no feasible point, otherwise p->iter_flag (>= 0; 0 also when
// no free direction remains).
int nlp_nrridg_evaluate(NlpProblem *p, int with_f, int with_hessian);
