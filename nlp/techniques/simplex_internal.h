// Shared pieces of the simplex techniques: bound snapping of vertices and trial points,
// the rounding-aware change measure of a scaled step, and the constrained simplex's
// evaluation, best-vertex choice and linear-programming step.
#pragma once

#include "nlp/problem/nlp_problem.h"

// Vertex-size terms whose edge length is at most this are left out (10^2 above the
// smallest normal double).
inline constexpr double kSimplexTinyEdge = kNlpTiny306;
// Relative margin of the flat-simplex test: 100 units of roundoff either side of 1.
inline constexpr double kSimplexFlatBelow = 0.9999999999999889;
inline constexpr double kSimplexFlatAbove = 1.000000000000011;
// A simplex narrower than this (in edge lengths) is not probed at its centroid.
inline constexpr double kSimplexProbeSize = 1.053671212772351e-08;
// Two vertices seen from the centroid of the others under less than this angle (degrees)
// are collinear.
inline constexpr double kSimplexCollinearDegrees = 5.0;

// The bound tolerance of the snapping rule: feas_tol times 10, tol_exp times.
double simplex_bound_tol(const NlpProblem *p);

// Moves every non-fixed coordinate of x that lies on, beyond or within the bound tolerance
// of a bound onto it (lower side first) and evaluates the objective there. The number of
// coordinates put on a bound (0 without bounds), or -3 when the evaluation failed: a
// nonzero callback result or eval_failed nonzero (a NaN included) afterwards.
int snap_x_and_evaluate(NlpProblem *p);

// The same snapping rule on the point pt (n values), recording the bound status of every
// non-fixed parameter; p->ws_changes counts the parameters whose status changed.
// Returns the number of coordinates put on a bound; evaluates nothing.
int snap_and_set_status(NlpProblem *p, double *pt);

// max_i |(a_i + t b_i) - a_i| in double precision: how far a step of scale t along b still
// moves a after rounding. NaN terms are passed over; 0 when n <= 0.
double max_scaled_difference(int n, double t, const double *a, const double *b);

// Number of parameters whose status says fixed (2); 0 without bounds. Parameters whose
// narrow range only puts them at a bound stay free and keep a vertex.
int simplex_fixed_count(const NlpProblem *p);

// The simplex size is the mean, over the vertices other than the best, of the sum over
// non-fixed coordinates of these terms.
// One term of the size sum: |diff| / s, or 0 for a negligible or overflowing ratio.
double simplex_size_term(double diff, double s);

// Whether u and v, seen from centre, lie within the collinearity angle of each other
// (over the non-fixed coordinates; a pair without length counts as collinear).
bool simplex_collinear(const NlpProblem *p, const double *u, const double *v, const double *centre);

// --- the constrained simplex

// constrained_simplex_function_count: nlp_techniques.h (set-ups size by it).

// Evaluates the objective and the constraint functions at x into p->nlc_values: the
// n_con function values in their fixed order, then f and the violation.
enum ConstrainedSimplexEval : int {
    kSimplexEvalDone = 0,
    kSimplexCallbackFailed = -1,   // a callback failed; the vector is incomplete
    kSimplexValueNotANumber = -1,  // f or a constraint value is not a number
};
int constrained_simplex_evaluate(NlpProblem *p);

// The vertex of least merit f + mu v in the table p->nlc_jacobian ((n_con + 2) rows of
// n + 1 columns; column n is the pole, scanned first); with mu = 0 equal merits go to the
// smaller violation. Publishes f, the violation, mu and the merit; *phi gets the merit.
int constrained_simplex_best_vertex(NlpProblem *p, double mu, double *phi);

// The trust-region step of the constrained simplex: d (into p->direction), |d| <= rho,
// that first reduces the largest violation of the linear constraint models a_k.d >= b_k
// (b in p->nlc_values, a in `a` by variable, row n_con the objective's negated slope) and
// then increases a_m.d without raising any violation above what remains. work holds
// n*n + 3n + 2(n_con + 1) doubles; p->working_set gets the row order (n_con + 1 entries).
// 1 when the step ended normally, 0 when the second stage could make no more progress.
int constrained_simplex_lp_subproblem(NlpProblem *p, double rho, const double *a, double *work);
