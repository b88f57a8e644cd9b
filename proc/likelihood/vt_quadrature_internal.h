// The pass of the quadrature objective as its files share it: the pass's state and the
// steps that the integration (vt_quadrature.cpp) calls in the gradient assembly
// (vt_quad_gradient.cpp), the difference fallbacks (vt_quad_fallback.cpp) and the
// gradient records (vt_grad_records.cpp).
#pragma once

#include <cstdint>

#include "proc/likelihood/vt_likelihood.h"

namespace vt_quad {

struct Pass {
    ProcContext *ctx;
    RandomLevel *lv;      // the one level, or null
    double c;             // sqrt(2) QSCALEFAC
    bool state;           // the program keeps state and the grid has several points
    const CompiledProgramRecord *prog;
    // Abscissa numbers of the current Gauss-Hermite point, first effect fastest; kept
    // by counting with k so that no point pays for a division. Q^q fits in 32 bits, so
    // with Q >= 2 there are at most 31 effects; with Q = 1 every digit is 0.
    int digits[32];
    bool ended;           // a subject of the level ended at the last observation
    double *grad;         // the parameter gradient being summed, or null for the value alone
    bool outer;           // sum the outer products of the subject gradients as well
    bool differenced;     // a singular G stopped the analytic gradient: difference the value
    bool null_moves;      // some parameter moves a singular G off its null space (lv->null_moves)
    bool records;         // write a gradient record per subject (or observation)
    // The grid is one point at each subject's mode (adaptive Gauss-Hermite with one
    // point): the mode search's last walk ran the program there, and its sums stand for
    // the point's runs (laplace); reuse: they do for the current subject.
    bool laplace;
    bool reuse;
    // The subject's points are read from the level's point table (tab) rather than formed
    // per observation; centred: the table's effects are the points' effects (an adaptive
    // centre or a discrete support), else they are S z plus the means the last run left,
    // which the program may move and so are added as the point is read.
    bool table;
    bool centred;
    struct {
        double *effects, *z, *scaled_z;   // (G q) each, point-major
        double *terms;                    // (2 G) the log weight and quadratic term
        uint8_t *live;                    // (G) the point's weight did not underflow
    } tab;
    // The level's G with its factors and derivatives (vt_g_matrix), and G^-1, stand as the
    // last subject's set-up left them, regular, formed with the derivatives of order
    // g_order: a subject whose covariance expressions and their derivatives have the same
    // bits takes them as they are.
    bool g_kept;
    int g_order;
    double logdet_c;      // 2 q log c, the grid scale's share of log det S^2
    // The mode of every subject's set-up run: the pass's own as it began, whatever the
    // subjects before left, so that a worker evaluating a subject alone makes the run one
    // thread makes (a run with derivatives counts notes a run of values does not).
    int setup_mode;
    // A subject whose regular G is small against its data takes G in the form without
    // G^-1 (vt_g_without_inverse): in the passes of adaptive quadrature whose gradient
    // that form carries, value passes alike, so that both give the same value.
    bool general_form = false;
};

// Marks the parameters whose derivative of G moves G off its null space (lv->null_moves,
// ps.null_moves); see vt_quad_gradient.cpp.
void mark_null_moves(Pass &ps);
// The point weights' derivatives of a prediction pass that sums no gradient: missing.
void weight_derivatives_missing(Pass &ps);
// Cell k's gradient terms of the subject's last usable observation.
void subject_gradient_terms(Pass &ps, int k);
// A subject's (or observation's) gradient t into the total and the outer products.
void add_subject_gradient(Pass &ps, double *t);
// The gradient record of the summand t ending at observation o.
void write_record(Pass &ps, const double *t, int o);

}  // namespace vt_quad
