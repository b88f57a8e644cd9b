// The host's matrix sweep service: one pivot of a packed symmetric matrix, with
// per-pivot status characters, as the numerical routines of the module call it.
#pragma once

// Sweeps (status '1': unsweeps) pivot k of the packed symmetric a (order n) in place.
// tol >= 0 refuses a pivot d <= tol; tol < 0 refuses |d| <= -tol; a refused pivot
// leaves a, status and work untouched. work: n doubles of scratch. After the pivots S
// are swept, a holds A_SS^-1 in (S,S), A_RS A_SS^-1 in (R,S) and the Schur complement
// in (R,R); a stored element (i, j), j < i, is negated when row i is swept and column
// j is not.
void hs_sweep_pivot(double *a, int k, int n, char *status, double *work, double tol);

// Puts the sweep into its slot of the service table.
void host_sweep_register_service();
