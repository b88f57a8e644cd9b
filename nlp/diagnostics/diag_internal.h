// Private helpers of the diagnostics room: the job's work stream, pools for one call,
// the notes of catalogue 549 and the thresholds the routines share.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/diagnostics/nlp_diagnostics.h"

// The square root of the smallest normal double to ten digits (ASINGULAR's default), and
// ten times it: scale factors below them would underflow when squared.
inline constexpr double kDiagTiny154 = kNlpSqrtTiny;
inline constexpr double kDiagTiny153 = 1.491668147e-153;

// The job's singularity tolerances and inverse settings, each at its default where the
// job holds none.
struct DiagTolerances {
    double abs_tol, rel_tol, var_tol, covsing;
    int g4;
    bool peigval;
};
inline DiagTolerances diag_tolerances(const NlpJob *j) {
    DiagTolerances t{kDiagTiny154, 1e-12, 1e-8, num_missing, 60, false};
    if (!j) return t;
    if (j->asingular > 0.0) t.abs_tol = j->asingular;
    if (j->msingular > 0.0) t.rel_tol = j->msingular;
    if (j->vsingular > 0.0) t.var_tol = j->vsingular;
    if (j->g4 > 0) t.g4 = j->g4;
    t.covsing = j->covsing;
    t.peigval = j->peigval != 0;
    return t;
}

// The work stream of the problem's job (null without one).
inline void *diag_stream(const NlpProblem *p) { return p->job ? p->job->util_stream : nullptr; }

// A pool for the blocks of one call; null when it cannot be made.
void *diag_pool_create(int64_t bytes);
void diag_pool_destroy(void *pool);

// The number of doubles of an order-k matrix in storage form (kNumStorageDiagonal, else packed).
inline int64_t diag_matrix_len(int k, int form) {
    return form == kNumStorageDiagonal ? k : num_packed_length(k);
}

// A note on the problem's output: method 358 with the text under key 577, 280 = 1
// (when with_280), 371 = 1, 273 = align. Returns the status (reported when negative).
int diag_note(NlpProblem *p, void *text, bool with_280, char align);

// The objective at the start point, evaluated again after a diagnostic moved the point,
// differs from its value at entry (relative to one plus the mean magnitude).
inline bool diag_start_drifted(double f_entry, double f) {
    return std::fabs(f - f_entry) / ((std::fabs(f_entry) + std::fabs(f)) * 0.5 + 1.0) > 1.110223024625157e-12;
}

// Largest violation of the linear rows and nonlinear constraints at x (bounds not
// measured); kNumBig when the constraint callback fails.
double diag_general_violation(NlpProblem *p);
