// The optimizer library: its one header for callers outside nlp/ (the procedure in proc/
// and the host's optimizer extension). A caller poses a problem in an NlpProblem
// (nlp/problem/nlp_problem.h, a boundary record shared with the host), installs the
// library's callbacks it wants (finite-difference derivatives, line search, update,
// iteration hook) and calls nlp_run to prepare and then to run it; the derivatives,
// covariance and tables at the solution come through the job record's hooks and the
// job's work stream.
#pragma once

#include <cstddef>

#include "nlp/core/nlp_core.h"                 // the problem record, finite differences, line searches, updates, the work stream
#include "nlp/diagnostics/nlp_diagnostics.h"   // derivatives, covariance and tables at the solution
#include "nlp/linalg/nlp_linalg.h"             // factor storage modes and the indefinite factor: factor, invert, solve
#include "nlp/techniques/nlp_techniques.h"     // the techniques' entries, for a caller that runs one itself (NRRIDG in the EB search)

struct HostRoot;
struct HostSession;

// The library's one entry. mode 2 runs the technique, re-evaluates at the result and
// writes the termination and result tables; any other mode prepares (feasible start,
// start evaluation, derivative checks, start tables). flags matters only without a job
// record: bit 0 asks for the start tables, flags/2 goes to the result tables. Returns
// the termination code (NlpTermination; negative = failure), also kept in p->last_code.
int nlp_run(NlpProblem *p, int mode, int flags, int gradcheck_mode, int check_constraints);

// Doubles of tech_work the technique needs on a problem of n parameters without
// constraints: the technique's own need, at least 7n.
size_t nlp_technique_work(int technique, size_t n);

// The 8-character technique name, padded with blanks ("NONE    " for codes without a
// technique).
const char *nlp_technique_name(int technique);

// The notes on a run's result, after its termination tables and its final derivatives,
// for a code that is not negative and a projected-gradient component above 0.001 left:
// such a run is judged by the Hessian at its result. The decrease a Newton step would
// still bring, g'H^-1g / 2, is immaterial at 1e-8 of max(|f|, FSIZE) whatever the number
// of levels, or within the objective's precision (FDIGITS, or the noise measured at the
// result where NlpProblem.noisy_objective is set): the note 549/135. A material one is the
// warning 549/136 and the warning 549/1000 with the decrease in -2 log likelihood. Where
// the Hessian has directions without positive curvature, the objective is evaluated along
// them, and a material fall there is the warning 549/1001 (the result is not a minimum)
// in place of 549/1000. Then 549/138 after a release in the last iteration. q is g'H^-1g
// with the Hessian of the caller's covariance (nlp_result_relative_gradient); missing, or
// kNlpResultNotDefinite: the routine evaluates the Hessian itself when it needs one, unless
// the caller gives the packed Hessian q came from (H). nlp_run issues them, unless
// NlpJob.result_notes_later leaves them to the caller, which asks nlp_result_needs_hessian
// whether its Hessian is wanted.
void nlp_result_notes(NlpProblem *p, int code, double q, const double *H = nullptr);
bool nlp_result_needs_hessian(const NlpProblem *p, int code);

// The result tables of the last run: its estimates and the matrices the work stream holds
// at the solution, once. nlp_run writes them at the end of a run, unless
// NlpJob.result_tables_later leaves them to the caller, which puts its own Hessian and
// covariance in the stream first.
void nlp_result_tables(NlpProblem *p);

// The library's iteration hook, for NlpProblem.iteration_hook (or for a caller's hook to
// call): history rows, termination criteria, post-convergence checks and limits.
// 0 go on, kNlpTermRestart restart, anything else stop with that code.
int nlp_iteration_hook(NlpProblem *p, int event);

// The host's copy of the library reaches the host's services through its own module data:
// binds it to the host's service root and session. A copy that is already bound (the
// module's, or a test's) keeps its binding.
void nlp_runtime_bind(HostRoot *root, HostSession *session);

// A new output manager for the library's own tables (NlpProblem.output); null when the
// host refuses one.
void *nlp_output_manager_create();
