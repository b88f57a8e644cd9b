// Inside the estimation layer: what its files share beyond the layer's public header.
#pragma once

#include <cstdint>
#include <cstring>

#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

// Hands the optimizer's own printed output of the extension's run to the output bridge
// qalnlopr: 0, or 4 when the bridge failed (message 503/604).
int vt_run_bridge(ProcContext *ctx, NlpProblem *p, HostExtension *ext);

// The sum of the outer products of the subjects' gradients of the objective at ctx->x
// (of the observations' without RANDOM statements), packed into out; false (and the run's
// xprod_failed set) when the pass has no analytic subject gradients to form it from:
// difference gradients, METHOD=FIRO or HARDY, nested levels.
bool vt_gradient_crossproduct(ProcContext *ctx, double *out);
// The library's crossproduct callback: the sum above into the problem's Hessian array.
int vt_opt_crossproduct(NlpProblem *p);
// The library's derivatives at the start and at the solution, with the crossproduct
// requested when the covariance type needs one (the job record carries no such request).
int vt_final_derivatives(NlpProblem *p, int flag);
// Whether the Hessian at the result, which the end's judgement and the covariance take, is
// differenced again after the run with each group's mode placed to its effect's spread, on
// either optimizer path: one normal RANDOM statement whose log-likelihood is quadratic in the
// effects, where the mode search's one exact step costs no walk (see vt_eb_step), and no
// variance of G is 0 at the result (there the Hessian of the run's Newton check stands).
bool vt_result_hessian_again(const ProcContext *ctx);
// The Hessian the covariance takes at x (its kind and digits), into p->hessian.
int vt_result_hessian(NlpProblem *p);
// The extension's crossproduct callback: the sum at the iterate's x into its Hessian record.
int vt_znlo_cross_product(ZnloInstance *inst);
// Message 503/681 for the covariance type, and a warning.
void vt_crossproduct_message(ProcContext *ctx, int cov_type);

// The random-effect modes the evaluations leave behind and the next one starts from:
// each subject's stored mode when the passes read the cache, else the per-subject array
// of the one level. Saved with a kept grid point, so that the fit starts from the best
// point's modes rather than from those of the last point evaluated, and with the
// callbacks' last point, so that a point served again leaves the modes it left.
inline bool vt_modes_kept(const ProcContext *ctx) {
    return ctx->n_random > 0 && (ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp);
}

// Visits every stored mode vector with its length.
template <class Fn>
void vt_each_mode(ProcContext *ctx, Fn fn) {
    if (ctx->read_mode != kVtReadCache) {
        if (ctx->subject_modes) fn(ctx->subject_modes, ctx->levels[0]->n_mode_values);
        return;
    }
    for (int i = 0; i < ctx->n_random; ++i) {
        const RandomLevel *L = ctx->levels[i];
        for (SubjectRecord *sub = L->subjects; sub; sub = sub->next) {
            // vt_mode_count counts on it.
            VT_ASSERT(sub->eb_mode);
            fn(sub->eb_mode, L->n_effects);
        }
    }
}

// Every subject record carries its mode vector (the subject structure makes none without
// it), so the count needs no walk of the lists: that walk of every subject came after each
// evaluation, on the main thread while the workers waited.
inline int64_t vt_mode_count(ProcContext *ctx) {
    int64_t m = 0;
    if (ctx->read_mode != kVtReadCache) {
        if (ctx->subject_modes) m = ctx->levels[0]->n_mode_values;
    } else {
        for (int i = 0; i < ctx->n_random; ++i) m += int64_t(ctx->levels[i]->n_subjects) * ctx->levels[i]->n_effects;
    }
    return m;
}

inline void vt_save_modes(ProcContext *ctx, double *to) {
    vt_each_mode(ctx, [&](double *mode, int len) {
        std::memcpy(to, mode, sizeof(double) * static_cast<size_t>(len));
        to += len;
    });
}

inline void vt_restore_modes(ProcContext *ctx, const double *from) {
    vt_each_mode(ctx, [&](double *mode, int len) {
        std::memcpy(mode, from, sizeof(double) * static_cast<size_t>(len));
        from += len;
    });
}

// A fit's continuation in the Cholesky coordinates of the one normal level's G
// (vt_g_factor.cpp). G and its factor L are packed by rows, lower triangle.
// L with L L' = G where G is positive semidefinite; a pivot^2 below floor_share of its
// variance is raised to that share. The result is the least pivot^2 as a share of its
// variance before that floor (negative where G is indefinite).
double vt_g_factor_of(int q, const double *G, double *L, double floor_share);
// J (q(q+1)/2 squared, by rows): J(i, m) = dG(i) / dL(m) at L.
void vt_g_factor_jacobian(int q, const double *L, double *J);
// Whether the optimizer's variables for G's elements are now its factor's.
bool vt_g_factor_active(const ProcContext *ctx);
// Clears the continuation's state where a fit begins.
void vt_g_factor_reset(ProcContext *ctx);
// Whether a run's end (its code, its objective f) leaves an iterate that may go on.
bool vt_g_factor_ends_due(int code, double f);
// At a run's end (its code) with the point x in G's elements: where the one level's G, all
// of whose elements are free parameters, stands on its edge, x's G elements become their factor's,
// the note is told, and true comes back (once per fit). lower and upper are the bounds the
// run holds x to; the variances' lower bounds at or below 0 are lifted until the end.
bool vt_g_factor_begin(ProcContext *ctx, const NlpProblem *p, int code, double *x, double *lower, const double *upper);
// The code a run's end (code, its objective f) stands as: a continuation that stops without
// a result (no decrease, no progress) after a first run that ended with one keeps the first
// run's code, at its own point (no higher than the first's end), with a warning that it
// stopped. Other codes come back unchanged.
int vt_g_factor_stop(ProcContext *ctx, int code, double f);
// x's factor elements into G's elements (x otherwise unchanged).
void vt_g_factor_to_g(const ProcContext *ctx, double *x);
// The end of the continuation: x (the factor's coordinates, kept) into G's elements.
// The lifted bounds come back into lower.
void vt_g_factor_end(ProcContext *ctx, double *x, double *lower);
// Whether this fit continued in the factor's coordinates and has ended there.
bool vt_g_factor_continued(const ProcContext *ctx);
// The covariance of the estimates in the factor's coordinates at the continuation's end
// (packed n, or its diagonal where diagonal) into that of G's elements, in place; false
// where the fit did not continue so (or found no room).
bool vt_g_factor_covariance(ProcContext *ctx, double *cov, int n, bool diagonal);
// A continued fit that ended on G's edge with derivatives that lose accuracy there: a
// warning that its standard errors are uncertain.
void vt_g_factor_edge_errors(ProcContext *ctx);
// The function digits of the result's Hessian differenced in the coordinates of G's factor
// at x (the factor's point): fewer than the run's where the run ended on G's edge.
double vt_g_factor_covariance_digits(const ProcContext *ctx, bool differenced, const double *x, double fdigits);
// The gradient shown at the end of a run that went on in the coordinates of G's factor, in
// G's elements again: the objective's own where it gives one (differences across G's edge
// would step where G is indefinite), else none for G's elements. Written to shown.
void vt_g_factor_shown_gradient(ProcContext *ctx, NlpProblem *p, double *shown);
