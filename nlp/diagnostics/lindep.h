// Linear-dependency analysis of a singular symmetric matrix by sweeping on the
// largest remaining pivots, with the notes and the LinDep table that write each
// dependent parameter through the independent ones.
#pragma once

#include "nlp/problem/nlp_problem.h"

// table_flag  nonzero: write notes and the table on output
// storage     kNumStorageDiagonal (2): A holds n diagonal values; other: packed symmetric
// n           number of parameters (nothing is written for n < 1)
// abs_tol, rel_tol, diag_tol
//             singularity criteria: row i's tolerance is max(abs_tol, rel_tol *
//             max|a_kk|, diag_tol * |a_ii|) in the matrix's own units
// names       n names, or null for X1, X2, ...
// x           parameter values (the constants of the dependencies)
// A           the matrix; dependent rows and columns become 0, the independent block
//             holds the swept matrix (diagonal form: reciprocals)
// sweep_work  n doubles for the host's sweep; reused by the table
// s, tolerances  n doubles each, receive sqrt|a_ii| and the per-row tolerances
// status      n characters: '1' independent (swept), '0' dependent
// output      output object for notes and the table
// Returns the number of dependent parameters (diagonal form, or packed with the
// table flag); 0 for the packed form without the table flag.
int nlp_lindep_table(int table_flag, int storage, int n, double abs_tol, double rel_tol, double diag_tol,
                     const NlpName *names, const double *x, double *A, double *sweep_work, double *s,
                     double *tolerances, char *status, void *output);

// Writes the notes and the LinDep table for `dependent` (1 .. n-1) dependent
// parameters of the swept packed matrix A.
void nlp_lindep_write_table(int n, int dependent, const char *status, const NlpName *names, const double *x,
                            const double *s, const double *A, double *work, void *output);

// The linear dependencies of the singular packed symmetric matrix H (a Hessian), one by one
// as the LinDep table writes them: for each dependent parameter whose row has a term (not a
// zero row of H), each(arg, dependent, involved) is called with the parameter's index and
// involved (n bytes) 1 for it and the swept ones its row is written through, 0 for the
// others. Fixing every dependent parameter leaves a nonsingular matrix. The job's singularity
// tolerances (their defaults without a job) apply, at the parameter values x. Returns the
// number of dependencies; nothing is written to the log or the output.
int nlp_lindep_each(const NlpJob *job, int n, const double *H, const double *x,
                    void (*each)(void *arg, int dependent, const char *involved), void *arg);
