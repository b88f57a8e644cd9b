// Tail probabilities and quantiles behind the procedure's tests and confidence
// limits: F and t tails, t, beta and chi-square quantiles, the probit, and the
// logarithms of the normal tails with the Mills ratio.
#pragma once

// P(F(df1, df2) > f); -1 for f < 0, df1 <= 0, df2 <= 0 or a NaN argument (invalid
// raised); -2 when the incomplete beta fails.
double num_f_upper_tail(double f, double df1, double df2);
// P(|T_df| > sqrt(x)) = P(F(1, df) > x); -2 when the incomplete beta fails (which is
// also how a negative x or df <= 0 ends).
double num_t_two_sided_p(double x, int df);
// t with P(T_df <= t) = p. Returns 1 for p outside (0, 1) or df <= 0 with *t untouched;
// 1 with *t = 0 when the beta quantile fails; 0 on success.
int num_t_quantile(double p, double df, double *t);
// x with I_x(a, b) = p. Returns 0, or 1 with *x = -1 when the iteration fails or the
// arguments are invalid (p outside [0, 1], a or b not positive).
int num_beta_quantile(double p, double a, double b, double *x);
// x with P(chi2_df <= x) = p, for 0 <= p < 0.9999999999999 and 0 < df < 1e14.
// Returns 0, or 1 with *x unchanged.
int num_chisq_quantile(double p, double df, double *x);
// z with Phi(z) = p: -37.64030867301702 at p = 0 and 7.941345326170997 at p = 1.
// p outside [0, 1] or NaN raises invalid and gives the missing value; so does a
// far-tail Newton iteration that fails to converge (the missing value, no raise).
double num_probit(double p);
// log Phi(x), log(1 - Phi(x)) and log phi(x). Returns 0, or 1 when the Mills ratio
// fails (then the outputs are not set).
int num_normal_log_tails(double x, double *log_p, double *log_q, double *log_density);
// R = (1 - Phi(x)) / phi(x). Returns 0, or 1 when the fraction needed all 101 refinements.
int num_mills_ratio(double x, double *R);
