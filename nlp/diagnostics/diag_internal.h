// Private helpers of the diagnostics room: checked work-stream access (a failed or
// out-of-range transfer ends the run with 1020), pools for one call, the notes of
// catalogue 549 and the missing value.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "module/host_services.h"
#include "module/output_object.h"
#include "nlp/core/nlp_internal.h"
#include "nlp/diagnostics/nlp_diagnostics.h"

inline constexpr double kDiagTiny153 = 1.491668147e-153;
inline constexpr double kDiagTiny154 = 1.491668147e-154;

// Stream transfers. Offsets are 64-bit here; the host's positions are 32-bit, so an
// offset past 2147483647 is refused with message 549/258 instead of wrapping.
void diag_seek(void *file, int64_t offset);
void diag_read(void *file, void *buffer, int64_t bytes);
void diag_write(void *file, const void *buffer, int64_t bytes);
// Offset arithmetic that refuses what a 32-bit position cannot hold.
int64_t diag_offset(int64_t base, int64_t bytes);
void diag_read_directory(void *file, int32_t *slots, int count);
// Writes an empty summary and the k doubles of a block at offset; returns the end.
int64_t diag_write_block(void *file, int64_t offset, const double *data, int64_t count);

// The work stream of the problem's job (null without one).
inline void *diag_stream(const NlpProblem *p) { return p->job ? p->job->util_stream : nullptr; }

// A pool for the blocks of one call; null when it cannot be made.
void *diag_pool_create(int64_t bytes);
void diag_pool_destroy(void *pool);

// The number of doubles of an order-k matrix in storage form (2 diagonal, else packed).
inline int64_t diag_matrix_len(int k, int form) {
    return form == 2 ? k : static_cast<int64_t>(k) * (k + 1) / 2;
}

// A note on the problem's output: method 358 with the text under key 577, 280 = 1
// (when with_280), 371 = 1, 273 = align. Returns the status (reported when negative).
int diag_note(NlpProblem *p, void *text, bool with_280, char align);
// Message 549/number to the log and, at a nonzero print level, as a note.
// Returns false when the note failed.
bool diag_message_note(NlpProblem *p, int number);

// Largest violation of the linear rows and nonlinear constraints at x (bounds not
// measured); DBL_MAX when the constraint callback fails.
double diag_general_violation(NlpProblem *p);

inline void diag_empty_summary(MatrixSummary *s) { *s = MatrixSummary{0.0, 0.0, 0.0, -1.0, 0.0}; }
