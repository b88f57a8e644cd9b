// Ridged Newton minimisation on a packed Hessian with simple bounds (bounds mode)
// or linear equality and inequality constraints (linear mode) kept by an active set;
// the diagonal is ridged until the Cholesky factor of the reduced Hessian exists.
#pragma once

struct NlpProblem;

struct RidgeSolverSettings {
    int n;                 // number of variables
    int n_active;          // active bounds or constraints (kept by the solver)
    int n_equal;           // linear mode: equality rows, first
    int n_inequal;         // linear mode: inequality rows a'x >= b, after them
    int bounds_mode;       // 1 simple bounds, 0 general linear constraints
    int defaults;          // nonzero: write the default settings first
    int max_iter;          // iteration limit
    int reupdate;          // update once more before the final unridged check
    int no_extrapolation;  // 0 lets an accepted step grow by factors of 1.2
    double tol;            // relative pivot tolerance (1e-6)
    double ridge_max;      // largest ridge factor tried (1024)
    double ridge_start;    // first ridge factor (0.3125)
    double ridge_factor;   // growth of the ridge factor (4)
};

struct RidgeSolverState {
    double *work;      // work area the solver carves its arrays from (see num_ridge_work_size)
    double *hessian;   // n(n+1)/2 packed Hessian at x, written by the update callback
    double *gradient;  // n, written by the update callback
    double *reduced;   // bounds: free gradient; linear: reduced Newton solution
    double *x0;        // n: point at the start of the iteration
    double *x;         // n: current point; the callbacks evaluate here
    double *rows;      // linear: m x n constraint rows, row-major, active rows first
    double *rhs;       // linear: m right-hand sides
    double *factor;    // carved: packed Cholesky factor of the reduced, ridged Hessian
    double *free;      // carved: bounds: 1 free, 0 held; linear: one work row
    double *lower;     // n lower bounds, -kNumBig when absent
    double *upper;     // n upper bounds, +kNumBig when absent
    double *vectors;   // carved, linear: Householder vectors of the active rows
    double *betas;     // carved, linear: their betas
    double f;          // objective at x
    double f_prev;     // value before the last step
    int *active;       // bounds: held variables, -1 in empty slots (caller's or carved
                       // when null); linear: constraint numbers in row order (carved)
};

typedef double (*RidgeObjectiveFn)(NlpProblem *problem);
typedef void (*RidgeUpdateFn)(NlpProblem *problem);
typedef int (*RidgeHookFn)(NlpProblem *problem);  // 0 stop, > 0 go on, < 0 release -r-1

// Doubles the work area must hold for the settings.
long num_ridge_work_size(const RidgeSolverSettings *set);

// How a solve ended.
enum RidgeSolveStatus {
    kRidgeFinished = 0,          // the hook said stop
    kRidgeIterationLimit = 1,    // max_iter, or more than n + 1 successive iterations without a step
    kRidgeTooLarge = 3,          // the ridge would exceed ridge_max (x back at that iteration's start)
    kRidgeUnridgedSingular = 4,  // finished after ridged iterations, but the unridged Hessian
                                 // has a factor diagonal below the pivot threshold
    kRidgeInfeasibleStart = 5,
};

// Minimises; *ridge receives the ridge factor of the last iteration (0 when none).
// Returns a RidgeSolveStatus.
int num_ridge_newton_solve(NlpProblem *problem, RidgeSolverState *state, RidgeSolverSettings *settings,
                           double *ridge, RidgeObjectiveFn objective, RidgeUpdateFn update, RidgeHookFn hook);
