// The optimizer linear algebra's public header for the other optimizer folders: plain
// kernels over caller arrays (no allocation, no messages) on packed symmetric and
// triangular matrices, tridiagonal systems, pivoted QR and sparse symmetric storage,
// and the kernels that read the problem record's working-set shape (factor storage
// modes, reduced-space maps, reduced Hessians).
#pragma once

#include <cstddef>
#include <cstring>

#include "nlp/linalg/column_shift.h"
#include "nlp/linalg/determinant.h"
#include "nlp/linalg/factor.h"
#include "nlp/linalg/indefinite.h"
#include "nlp/linalg/least_squares.h"
#include "nlp/linalg/qr.h"
#include "nlp/linalg/reduced.h"
#include "nlp/linalg/reduced_matrix.h"
#include "nlp/linalg/sparse.h"
#include "nlp/linalg/sparse_ext.h"
#include "nlp/linalg/triangular.h"
#include "nlp/linalg/tridiag.h"

// Copies n doubles from src to dst (the two may overlap); nothing for n < 1.
inline void nlp_copy(double *dst, const double *src, int n) {
    if (n > 0) std::memmove(dst, src, sizeof(double) * static_cast<size_t>(n));
}
