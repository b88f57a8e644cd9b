// The optimizer's utility streams: checked transfers (a failed transfer, or an offset a
// 32-bit stream position cannot hold, ends the run with 1020), the layout of a job's work
// stream (a directory of matrix blocks, each led by a 40-byte summary) and the row stream
// of a least-squares Jacobian.
#pragma once

#include <cstdint>

#include "nlp/problem/nlp_problem.h"

// The 40-byte summary that leads every matrix block of the work stream.
struct MatrixSummary {
    double mantissa;               // determinant mantissa
    double exponent;               // its decimal exponent
    double positive;               // eigenvalue sign counts; negative < 0: not computed
    double negative;
    double zero;
};
static_assert(sizeof(MatrixSummary) == 40, "a summary is five doubles");

// Directory slots of the work stream (20 int32 at offset 0); a slot holds the byte
// position of its matrix block, -1 when there is none.
enum NlpStreamSlot {
    kSlotHessian = 0, kSlotHessianRed = 1, kSlotLagHessian = 2, kSlotLagHessianRed = 3,
    kSlotLagXprod = 4, kSlotLagXprodRed = 5, kSlotXprod = 6, kSlotXprodRed = 7,
    kSlotCovXprod = 8, kSlotCovXprodRed = 9, kSlotJacobian = 10, kSlotCovariance = 11,
    kSlotStdErrors = 12, kStreamSlots = 20
};
inline constexpr int kStreamDirectoryBytes = 4 * kStreamSlots;

// The summary of a block whose matrix has not been summarised: no eigenvalue counts.
inline void nlp_stream_empty_summary(MatrixSummary *s) { *s = MatrixSummary{0.0, 0.0, 0.0, -1.0, 0.0}; }

// --- checked transfers; offsets are 64-bit here, the host's positions 32-bit
// base + bytes, refused (549/258, then 1020) past 2147483647.
int64_t nlp_stream_offset(int64_t base, int64_t bytes);
void nlp_stream_seek(void *file, int64_t offset);
void nlp_stream_read(void *file, void *buffer, int64_t bytes);
void nlp_stream_write(void *file, const void *buffer, int64_t bytes);

// --- the work stream
// A new utility stream in the WORK library, of the 8-character member type: the host's
// status (negative: failed), the stream in *file (null when the host gave none).
int nlp_stream_open(void **file, const char *member_type);
// The first count directory slots.
void nlp_stream_read_directory(void *file, int32_t *slots, int count);
// Writes an empty summary and the count doubles of a block at offset; returns the end.
int64_t nlp_stream_write_block(void *file, int64_t offset, const double *data, int64_t count);
// Reads the summary of the block at offset and, when values is not null, its count doubles.
void nlp_stream_read_block(void *file, int64_t offset, MatrixSummary *summary, double *values, int64_t count);

// --- the Hessian stream (NlpProblem.hessian_stream): a quadratic problem's linear term,
// then its fixed Hessian in the form of NlpProblem.hess_storage (packed rows, the
// diagonal, or the four arrays of the sparse store), read back into the problem.
int nlp_hessian_restore(NlpProblem *p);

// --- the row stream of a least-squares Jacobian (NlpProblem.row_stream): records by
// parameter (kind 0 sparse, 1 dense) or by function (kind 2), written one at a time and
// streamed back for products, crossproducts and the whole matrix.
void nlp_rows_write(NlpProblem *p, int kind, int record, int stride, double *values);
void nlp_rows_transpose_product(NlpProblem *p, const double *x, double *y);
void nlp_rows_read_all(NlpProblem *p, double *A);
// Cross-products of stored records 0..last with v: out[q]; kRowsDone, or kRowsOverflow.
// The plain form (the finite-difference Jacobian's J'J); _mode selects the covariance form.
enum NlpRowsResult : int { kRowsDone = 0, kRowsOverflow = -1 };
int nlp_rows_scan(NlpProblem *p, int last, const double *f, const double *v, double *out);
int nlp_rows_scan_mode(NlpProblem *p, int last, const double *f, const double *v, double *out, int xprod_mode);
int nlp_rows_accumulate_term(NlpProblem *p, double *sum, double f_k, double s, double v_k, int xprod_mode);
