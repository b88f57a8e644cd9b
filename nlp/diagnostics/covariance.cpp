// Covariance matrix of the estimates: the stored Hessian or crossproduct matrices
// inverted (or generalized-inverted when singular), combined as the job's covariance
// type asks, scaled, and kept in the work stream with the standard errors.
#include "nlp/diagnostics/diag_internal.h"

#include "module/module.h"
#include "nlp/diagnostics/lindep.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

namespace {

// Work arrays of one pass, all for matrices of order m.
struct Arrays {
    void *pool = nullptr;
    double *C = nullptr, *A = nullptr, *M = nullptr, *ev = nullptr, *V = nullptr, *w = nullptr;
    double *scale = nullptr, *tols = nullptr;
    int *pivots = nullptr;
    char *flags = nullptr;
};

bool make_arrays(Arrays &r, int n, int m) {
    const int64_t pn = static_cast<int64_t>(n) * (n + 1) / 2, pm = static_cast<int64_t>(m) * (m + 1) / 2;
    const int64_t bytes = 8 * (pn + pm + pn + 4 * m + static_cast<int64_t>(m) * m) + 4 * m + m + 64 * 8;
    r.pool = diag_pool_create(bytes);
    if (!r.pool) return false;
    auto dbl = [&](int64_t k) { return static_cast<double *>(nlp_pool_alloc(r.pool, 8 * (k > 0 ? k : 1))); };
    r.C = dbl(pn);
    r.A = dbl(pm);
    r.M = dbl(pm > pn ? pm : pn);
    r.ev = dbl(m);
    r.V = dbl(static_cast<int64_t>(m) * m);
    r.w = dbl(m);
    r.scale = dbl(m);
    r.tols = dbl(m);
    r.pivots = static_cast<int *>(nlp_pool_alloc(r.pool, 4 * (m > 0 ? m : 1)));
    r.flags = static_cast<char *>(nlp_pool_alloc(r.pool, m > 0 ? m : 1));
    return host_error_state() == 0 && r.C && r.A && r.M && r.ev && r.V && r.w && r.scale && r.tols && r.pivots &&
           r.flags;
}

// One stored matrix: its storage form and block offset.
struct Ref {
    int form;
    int32_t offset;
};

struct Cov {
    NlpProblem *p;
    NlpJob *job;
    void *file;
    int n, a, nf;
    int32_t dir[kSlotCovXprodRed + 1];
    DiagTolerances tol;
    std::vector<char> held;   // n: parameters held at 0 as an active bound holds them (empty: none)
};

// The rows and columns of the held parameters in data, a matrix of order k (n, or the n - a
// free parameters in index order), made those of a unit pivot on the scale of the others:
// the inverse is then that of the other parameters' block, as with an active bound. The
// held parameters' own rows of the covariance are set to 0 after.
void hold_at_zero(const Cov &c, int k, int form, double *data) {
    if (c.held.empty()) return;
    std::vector<int> pos(static_cast<size_t>(c.n), -1);
    for (int i = 0, r = 0; i < c.n; ++i)
        if (k == c.n || c.p->status[i] == kNlpBoundFree) pos[static_cast<size_t>(i)] = r++;
    auto diag = [&](int r) -> double & { return form == kNumStorageDiagonal ? data[r] : data[num_packed_index(r, r)]; };
    double scale = 0.0;
    for (int i = 0; i < c.n; ++i)
        if (pos[static_cast<size_t>(i)] >= 0 && !c.held[static_cast<size_t>(i)])
            scale = std::fmax(scale, std::fabs(diag(pos[static_cast<size_t>(i)])));
    if (!(scale > 0.0 && scale < kNumBig)) scale = 1.0;
    for (int i = 0; i < c.n; ++i) {
        const int r = pos[static_cast<size_t>(i)];
        if (r < 0 || !c.held[static_cast<size_t>(i)]) continue;
        if (form != kNumStorageDiagonal)
            for (int j = 0; j < k; ++j) data[r >= j ? num_packed_index(r, j) : num_packed_index(j, r)] = 0.0;
        diag(r) = scale;
    }
}

// Reads the block's summary into s and its matrix (order n - a, or n with full set
// when a > 0) into data.
void read_block(Cov &c, const Ref &r, bool full, double *data, MatrixSummary *s) {
    int k = full || c.a == 0 ? c.n : c.nf;
    nlp_stream_seek(c.file, r.offset);
    nlp_stream_read(c.file, s, sizeof *s);
    nlp_stream_read(c.file, data, 8 * diag_matrix_len(k, r.form));
    hold_at_zero(c, k, r.form, data);
}

// What an inversion did: done, a second pass wanted, or failed (with its note).
enum CovInvertResult : int {
    kInverted = 0,
    kSecondPassBordered = 1,   // singular with active constraints: the bordered matrix next
    kSecondPassWhole = 2,      // singular and small enough for the eigenvalue inverse of the whole matrix
    kInvertFailed = -1,
};

// The eigenvalue (Moore-Penrose) inverse of data, with its note unless quiet.
int eigen_inverse(NlpProblem *p, const DiagTolerances &t, Arrays &w, int form, int m, int zeros, double *data,
                  bool quiet = false) {
    int r = num_eigenvalue_table(t.peigval && !quiet ? 4 : 0, form, m, zeros, t.covsing, data, w.ev, w.V, w.w,
                                 quiet ? nullptr : p->output);
    if (r < 0) {
        if (!quiet) nlp_message_note(p, kNlpMsgCovEigenFailed);
        return kInvertFailed;
    }
    if (form == kNumStorageDiagonal) std::memcpy(data, w.w, 8 * static_cast<size_t>(m));
    if (!quiet) nlp_message_note(p, kNlpMsgCovMpInverse);
    return kInverted;
}

// The sweep's generalized inverse of data, with its note unless quiet.
int sweep_inverse(NlpProblem *p, const DiagTolerances &t, Arrays &w, int form, int m, double *data, bool quiet = false) {
    // The dependency sweep works on the matrix scaled to a unit diagonal and leaves
    // its swept block in those units; the covariance needs the original ones. The
    // scale is decided as the sweep decides it.
    bool scaled = false;
    if (form != kNumStorageDiagonal) {
        double dmax = 0.0, smin = 0.0;
        for (int i = 0; i < m; ++i) {
            double d = std::fabs(data[num_packed_index(i, i)]);
            w.V[i] = std::sqrt(d);
            dmax = std::fmax(dmax, d);
            smin = i == 0 ? w.V[i] : std::fmin(smin, w.V[i]);
        }
        scaled = dmax > kDiagTiny154 && smin > kDiagTiny153;
    }
    nlp_lindep_table(0, form, m, t.abs_tol, t.rel_tol, t.var_tol, p->param_names, p->x, data, w.ev, w.scale, w.tols,
                     w.flags, quiet ? nullptr : p->output);
    if (scaled)
        for (int i = 0; i < m; ++i)
            for (int j = 0; j <= i; ++j)
                if (w.flags[i] == '1' && w.flags[j] == '1') data[num_packed_index(i, j)] *= 1.0 / w.V[i] / w.V[j];
    if (!quiet) nlp_message_note(p, kNlpMsgCovSweepInverse);
    return kInverted;
}

// Inverts the matrix of r into w.A.
int cov_invert(Cov &c, Arrays &w, const Ref &r, int *pass, int *zeros) {
    NlpProblem *p = c.p;
    MatrixSummary s;
    if (*pass == 0) {
        const int m = c.n - c.a;
        read_block(c, r, false, w.A, &s);
        nlp_inertia_determinant(0, r.form, m, c.tol.abs_tol, c.tol.rel_tol, c.tol.var_tol, w.A,
                                reinterpret_cast<DeterminantInertia *>(&s), w.scale, w.tols, w.pivots);
        nlp_stream_seek(c.file, r.offset);
        nlp_stream_write(c.file, &s, sizeof s);
        if (!(s.zero > 0)) return kInverted;
        *pass = 1;
        *zeros = static_cast<int>(s.zero);
        if (c.a > 0) return kSecondPassBordered;
        if (r.form == kNumStorageDiagonal) {
            read_block(c, r, false, w.A, &s);
            return eigen_inverse(p, c.tol, w, kNumStorageDiagonal, c.n, *zeros, w.A);
        }
        if (c.n <= c.tol.g4) return kSecondPassWhole;
        read_block(c, r, false, w.A, &s);
        return sweep_inverse(p, c.tol, w, r.form, c.n, w.A);
    }
    const int n = c.n;
    int m = n, form = r.form;
    if (c.a > 0) {
        m = n + c.a;
        form = 0;
        double *B = w.A;
        const int64_t pm = static_cast<int64_t>(m) * (m + 1) / 2;
        if (r.form == kNumStorageDiagonal) {
            read_block(c, r, true, w.M, &s);
            for (int64_t e = 0; e < pm; ++e) B[e] = 0.0;
            for (int i = 0; i < n; ++i) B[num_packed_index(i, i)] = w.M[i];
        } else {
            read_block(c, r, true, B, &s);
            for (int64_t e = static_cast<int64_t>(n) * (n + 1) / 2; e < pm; ++e) B[e] = 0.0;
        }
        int row = n;
        for (int k = 0; k < p->n_active_bounds; ++k, ++row)
            B[num_packed_index(row, p->free_index[n - p->n_active_bounds + k])] = 1.0;
        for (int j = 0; j < p->n_active; ++j, ++row) {
            // The row callback writes n coefficients; the bordered row holds them first.
            p->lincon_row_fn(p, p->working_set[j], w.w);
            for (int i = 0; i < n; ++i) B[num_packed_index(row, i)] = w.w[i];
        }
    } else {
        read_block(c, r, true, w.A, &s);
    }
    if (n > c.tol.g4) return sweep_inverse(p, c.tol, w, form, m, w.A);
    return eigen_inverse(p, c.tol, w, form, m, *zeros, w.A);
}

// Brings the order n - a matrix at the start of C to order n in place.
void cov_expand(NlpProblem *p, int form, double *C, double *scratch, int nf) {
    const int n = p->n;
    if (p->n_active > 0) {
        const int64_t pn = static_cast<int64_t>(n) * (n + 1) / 2;
        for (int64_t e = 0; e < pn; ++e) scratch[e] = 0.0;
        nlp_expand_reduced_matrix(n - p->n_active_bounds, nf, n, p->free_index, C, p->null_basis, scratch,
                                  p->work);
        std::memcpy(C, scratch, 8 * static_cast<size_t>(pn));
        return;
    }
    if (form == kNumStorageDiagonal) {
        int r = nf - 1;
        for (int i = n - 1; i >= 0; --i) C[i] = p->status[i] == kNlpBoundFree ? C[r--] : 0.0;
        return;
    }
    int64_t r = static_cast<int64_t>(nf) * (nf + 1) / 2 - 1;
    for (int i = n - 1; i >= 0; --i)
        for (int j = i; j >= 0; --j)
            C[num_packed_index(i, j)] = p->status[i] == kNlpBoundFree && p->status[j] == kNlpBoundFree ? C[r--] : 0.0;
}

// C := Ai M Ai over order k by the storage forms of Ai and M; w: k doubles of work.
void sandwich(int k, int a_form, const double *Ai, int m_form, const double *M, double *C, double *w) {
    if (a_form == kNumStorageDiagonal && m_form == kNumStorageDiagonal) {
        for (int i = 0; i < k; ++i) C[i] = M[i] * (Ai[i] * Ai[i]);
    } else if (a_form == kNumStorageDiagonal) {
        for (int i = 0; i < k; ++i)
            for (int j = 0; j <= i; ++j) C[num_packed_index(i, j)] = Ai[i] * Ai[j] * M[num_packed_index(i, j)];
    } else if (m_form == kNumStorageDiagonal) {
        nlp_cov_sandwich_diag(k, M, Ai, C);
    } else {
        (void)w;
        nlp_cov_sandwich(k, M, Ai, C);
    }
}

}  // namespace

void nlp_cov_roles(int least_squares, int t, int *inverted, int *middle) {
    enum { H = kNlpCovHessian, G = kNlpCovXprod, X = kNlpCovCovXprod, None = kNlpCovNone };
    static const int kA[2][7] = {{None, H, H, X, H, G, X}, {None, H, H, G, H, X, G}};
    static const int kM[2][7] = {{None, G, None, None, X, None, G}, {None, X, None, None, G, None, X}};
    const int ls = least_squares != 0, k = t >= 1 && t <= 6 ? t : 0;
    *inverted = kA[ls][k];
    *middle = kM[ls][k];
}

int nlp_cov_resolved_type(const NlpProblem *p, const NlpDerivRequests *rq) {
    if (rq->cov_type != 0) return rq->cov_type;
    if (!rq->need_covariance) return 0;
    return p->least_squares ? 3 : 2;
}

void nlp_cov_scale(NlpProblem *p, int t, double *v, double *s, int issue) {
    const NlpJob *job = p->job;
    const int a = p->n_active_bounds + p->n_active;
    const double N = job && job->nobs_block ? job->nobs_block[0] : 0.0;
    const double params = (job && !nlp_is_missing_or_inf(job->n_params) ? job->n_params : p->n) - a;
    char code[9] = "N       ";
    if (job) std::memcpy(code, job->vardef, 8);
    double d = mod_vardef_divisor(code, N, params, N);
    *v = d > 1.0 ? d : 1.0;
    const bool sigsq = job && !nlp_is_missing_or_inf(job->sigsq);
    if (job && !nlp_is_missing_or_inf(job->cfactor) && job->cfactor != 0.0) {
        *s = job->cfactor;
        return;
    }
    bool note = sigsq;
    if (!p->least_squares) {
        *s = (t == 3 || t == 4) ? 1.0 / *v : N / *v;
    } else if (t == 1 || t == 6) {
        *s = N / *v;
    } else if (t == 5) {
        *s = 1.0 / *v;
    } else {
        *s = sigsq ? std::fabs(N * job->sigsq / *v) : std::fabs(2.0 * p->f / *v);
        note = false;
    }
    if (note && issue) nlp_message_note(p, kNlpMsgSigsqIgnored);
}

bool nlp_cov_dependencies(NlpProblem *p, int form, const double *C, MatrixSummary *cs) {
    const int n = p->n;
    const DiagTolerances tol = diag_tolerances(p->job);
    const int64_t len = diag_matrix_len(n, form);
    Arrays w;
    if (!make_arrays(w, n, n)) {
        diag_pool_destroy(w.pool);
        return false;
    }
    // The inertia test factors its matrix, the dependency table sweeps its own: each a copy.
    std::memcpy(w.C, C, 8 * static_cast<size_t>(len));
    nlp_inertia_determinant(1, form, n, tol.abs_tol, tol.rel_tol, tol.var_tol, w.C,
                            reinterpret_cast<DeterminantInertia *>(cs), w.scale, w.tols, w.pivots);
    if (cs->zero >= 1 && tol.peigval) {
        std::memcpy(w.C, C, 8 * static_cast<size_t>(len));
        nlp_lindep_table(4, form, n, tol.abs_tol, tol.rel_tol, tol.var_tol, p->param_names, p->x, w.C, w.ev, w.scale,
                         w.tols, w.flags, p->output);
    }
    diag_pool_destroy(w.pool);
    return true;
}

void nlp_cov_sandwich(int n, const double *M, const double *A, double *out) {
    // out_ij = sum_k A_ik (sum_l M_kl A_lj), row by row of A M.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) {
                double t = 0.0;
                for (int l = 0; l < n; ++l) t += M[k >= l ? num_packed_index(k, l) : num_packed_index(l, k)] * A[l >= j ? num_packed_index(l, j) : num_packed_index(j, l)];
                s += A[i >= k ? num_packed_index(i, k) : num_packed_index(k, i)] * t;
            }
            out[num_packed_index(i, j)] = s;
        }
}

void nlp_cov_sandwich_diag(int n, const double *D, const double *A, double *out) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) s += A[i >= k ? num_packed_index(i, k) : num_packed_index(k, i)] * D[k] * A[k >= j ? num_packed_index(k, j) : num_packed_index(j, k)];
            out[num_packed_index(i, j)] = s;
        }
}

int nlp_cov_packed_inverse(NlpProblem *p, int m, double *A, DeterminantInertia *summary, bool quiet) {
    const DiagTolerances t = diag_tolerances(p->job);
    *summary = DeterminantInertia{};
    if (m < 1) return kNlpCovPositiveDefinite;
    Arrays w;
    const size_t len = static_cast<size_t>(num_packed_length(m));
    if (!make_arrays(w, m, m)) {
        diag_pool_destroy(w.pool);
        return kNlpCovInverseFailed;
    }
    // The matrix again for a generalized inverse: the inertia test leaves its partial factor.
    std::memcpy(w.C, A, 8 * len);
    nlp_inertia_determinant(0, 0, m, t.abs_tol, t.rel_tol, t.var_tol, A, summary, w.scale, w.tols, w.pivots);
    int r = summary->negative > 0 ? kNlpCovIndefinite : kNlpCovPositiveDefinite;
    if (summary->zero > 0) {
        std::memcpy(A, w.C, 8 * len);
        const int zeros = static_cast<int>(summary->zero);
        r = (m > t.g4 ? sweep_inverse(p, t, w, 0, m, A, quiet) : eigen_inverse(p, t, w, 0, m, zeros, A, quiet)) ==
                    kInverted
                ? kNlpCovSingular
                : kNlpCovInverseFailed;
    }
    diag_pool_destroy(w.pool);
    return r;
}

int nlp_covariance_matrix(NlpProblem *p, int64_t end_offset) {
    if (p->conset_mode == kNlpConsetRange) host_abort(9999, 0);
    NlpJob *job = p->job;
    void *file = diag_stream(p);
    if (!job || !file) return kCovarianceNoMatrix;
    NlpDerivRequests rq = nlp_job_requests(p);
    const int t = nlp_cov_resolved_type(p, &rq);
    if (t < 1 || t > 6) host_abort(9999, 0);
    Cov c{p, job, file, p->n, p->n_active_bounds + p->n_active, 0, {}, diag_tolerances(job), {}};
    c.nf = c.n - c.a;
    if (c.n > 0 && c.a < c.n && p->gradient) {
        std::vector<double> H(static_cast<size_t>(num_packed_length(c.n)));
        if (nlp_result_hessian_kept(p, H.data())) c.held = nlp_result_held_at_zero(p, p->gradient, H.data());
        // Holding every free parameter would leave no covariance: the whole one stands.
        int free = c.nf;
        for (size_t i = 0; i < c.held.size(); ++i) free -= c.held[i];
        if (free < 1) c.held.clear();
    }
    // Without parameters there is no covariance to form, and no parameter is held by a
    // bound: the run ends as one whose covariance was formed.
    if (c.n == 0) return kCovarianceEnded;
    if (c.a >= c.n) {
        nlp_message_note(p, kNlpMsgCovAllActive);
        return kCovarianceEnded;
    }
    double v, s;
    nlp_cov_scale(p, t, &v, &s, 1);
    nlp_stream_read_directory(file, c.dir, kSlotCovXprodRed + 1);

    // The matrices of the type: A inverted, M in the middle of the sandwich types.
    enum { H = kNlpCovHessian, G = kNlpCovXprod, X = kNlpCovCovXprod, None = kNlpCovNone };
    int which_a, which_m;
    nlp_cov_roles(p->least_squares, t, &which_a, &which_m);
    const bool general = p->n_active > 0;
    auto slot_of = [&](int which, bool reduced) {
        if (which == H)
            return reduced ? (c.dir[kSlotLagHessianRed] >= 1 ? kSlotLagHessianRed : kSlotHessianRed)
                           : (c.dir[kSlotLagHessian] >= 1 ? kSlotLagHessian : kSlotHessian);
        if (which == G)
            return reduced ? (c.dir[kSlotLagXprodRed] >= 1 ? kSlotLagXprodRed : kSlotXprodRed)
                           : (c.dir[kSlotLagXprod] >= 1 ? kSlotLagXprod : kSlotXprod);
        return reduced ? kSlotCovXprodRed : kSlotCovXprod;
    };
    auto form_of = [&](int which, int slot) {
        if (general || (slot >= kSlotLagHessian && slot <= kSlotLagXprodRed)) return 0;
        return which == H ? rq.hess_out_form : rq.xprod_out_form;
    };
    auto ref_of = [&](int which, bool reduced) {
        int slot = slot_of(which, reduced);
        return Ref{form_of(which, slot), c.dir[slot]};
    };
    const bool diag_h = rq.hess_out_form == kNumStorageDiagonal, diag_x = rq.xprod_out_form == kNumStorageDiagonal;
    int cov_form = 0;
    if (!general) {
        bool d = (t == 2) ? diag_h : (t == 3 || t == 5 || t == 6) ? diag_x : (diag_h && diag_x);
        cov_form = d ? kNumStorageDiagonal : 0;
    }

    Arrays w;
    if (!make_arrays(w, c.n, c.n)) {
        diag_pool_destroy(w.pool);
        nlp_message_note(p, kNlpMsgCovNoMemory);
        return kCovarianceNoMemory;
    }
    int pass = 0, zeros = 0;
    bool reduced = c.a > 0;
    Ref ra = ref_of(which_a, reduced), rm = which_m != None ? ref_of(which_m, reduced) : Ref{0, 0};
    if (ra.offset < 0 || (which_m != None && rm.offset < 0)) {
        diag_pool_destroy(w.pool);
        nlp_message_note(p, kNlpMsgCovFailed);
        return kCovarianceNoMatrix;
    }
    int r = cov_invert(c, w, ra, &pass, &zeros);
    if (r < 0) {
        diag_pool_destroy(w.pool);
        nlp_message_note(p, kNlpMsgCovFailed);
        return kCovarianceEnded;
    }
    bool scaled = false;
    MatrixSummary sm;
    const int64_t pn = static_cast<int64_t>(c.n) * (c.n + 1) / 2;
    auto scale_if_small = [&](double *X, int64_t len) {
        if (std::fabs(s) < 1.0) {
            for (int64_t e = 0; e < len; ++e) X[e] *= s;
            scaled = true;
        }
    };
    if (r == kInverted) {
        const int k = c.nf;
        if (which_m != None) {
            read_block(c, rm, false, w.M, &sm);
            scale_if_small(w.M, diag_matrix_len(k, rm.form));
            sandwich(k, ra.form, w.A, rm.form, w.M, w.C, w.w);
        } else {
            std::memcpy(w.C, w.A, 8 * static_cast<size_t>(diag_matrix_len(k, ra.form)));
        }
        if (c.a > 0) cov_expand(p, cov_form, w.C, w.V, k);
    } else {
        // Second pass on the full matrix, bordered by the active constraints.
        diag_pool_destroy(w.pool);
        w = Arrays{};
        const int m = c.n + c.a;
        if (!make_arrays(w, c.n, m)) {
            diag_pool_destroy(w.pool);
            nlp_message_note(p, kNlpMsgCovNoMemory);
            return kCovarianceNoMemoryBordered;
        }
        if (c.a > 0) cov_form = 0;
        ra = ref_of(which_a, false);
        rm = which_m != None ? ref_of(which_m, false) : Ref{0, 0};
        if (ra.offset < 0 || (which_m != None && rm.offset < 0)) {
            diag_pool_destroy(w.pool);
            nlp_message_note(p, kNlpMsgCovFailed);
            return kCovarianceNoMatrix;
        }
        if (cov_invert(c, w, ra, &pass, &zeros) < 0) {
            diag_pool_destroy(w.pool);
            nlp_message_note(p, kNlpMsgCovFailed);
            return kCovarianceEnded;
        }
        if (c.a == 0) {
            if (which_m != None) {
                read_block(c, rm, false, w.M, &sm);
                scale_if_small(w.M, diag_matrix_len(c.n, rm.form));
                sandwich(c.n, ra.form, w.A, rm.form, w.M, w.C, w.w);
            } else {
                std::memcpy(w.C, w.A, 8 * static_cast<size_t>(diag_matrix_len(c.n, ra.form)));
            }
        } else {
            // G- (leading block of the bordered inverse) times the full middle matrix,
            // or times A itself for the plain types.
            const Ref &mid = which_m != None ? rm : ra;
            read_block(c, mid, true, w.M, &sm);
            scale_if_small(w.M, diag_matrix_len(c.n, mid.form));
            if (mid.form == kNumStorageDiagonal) nlp_cov_sandwich_diag(c.n, w.M, w.A, w.C);
            else nlp_cov_sandwich(c.n, w.M, w.A, w.C);
        }
    }
    const int64_t clen = diag_matrix_len(c.n, cov_form);
    if (!scaled)
        for (int64_t e = 0; e < clen; ++e) w.C[e] *= s;

    for (int i = 0; i < c.n; ++i) {
        if (c.held.empty() || !c.held[static_cast<size_t>(i)]) continue;
        if (cov_form == kNumStorageDiagonal) w.C[i] = 0.0;
        else
            for (int j = 0; j < c.n; ++j) w.C[i >= j ? num_packed_index(i, j) : num_packed_index(j, i)] = 0.0;
    }

    // Store the matrix and the standard errors, then the directory slots.
    double *se = p->cov_vector ? p->cov_vector : w.ev;
    for (int i = 0; i < c.n; ++i) {
        double d = cov_form == kNumStorageDiagonal ? w.C[i] : w.C[num_packed_index(i, i)];
        const bool at_zero = !c.held.empty() && c.held[static_cast<size_t>(i)];
        se[i] = d < 0.0 || at_zero ? num_missing : std::sqrt(d);
    }
    const int64_t se_offset = nlp_stream_write_block(file, end_offset, w.C, clen);
    nlp_stream_offset(se_offset, 8 * static_cast<int64_t>(c.n));
    nlp_stream_seek(file, se_offset);
    nlp_stream_write(file, se, 8 * static_cast<int64_t>(c.n));
    int32_t slots[2] = {static_cast<int32_t>(end_offset), static_cast<int32_t>(se_offset)};
    nlp_stream_seek(file, 4 * kSlotCovariance);
    nlp_stream_write(file, slots, 8);

    // Summary of C, written over the empty one, and the dependencies it shows.
    MatrixSummary cs;
    if (nlp_cov_dependencies(p, cov_form, w.C, &cs)) {
        nlp_stream_seek(file, end_offset);
        nlp_stream_write(file, &cs, sizeof cs);
    }
    (void)pn;

    // Notes on the Lagrangian forms used.
    int L = 0;
    const int a_slot = slot_of(which_a, reduced && pass == 0), m_slot = which_m != None ? slot_of(which_m, reduced && pass == 0) : -1;
    if (a_slot == kSlotLagHessian || a_slot == kSlotLagHessianRed) L = 1;
    if (a_slot == kSlotLagXprod || a_slot == kSlotLagXprodRed) L = 2;
    if (m_slot == kSlotLagXprod || m_slot == kSlotLagXprodRed) L += 2;
    if (L == 1) nlp_message_note(p, kNlpMsgCovLagrangeHessian);
    else if (L == 2) nlp_message_note(p, kNlpMsgCovLagrangeCrossprod);
    else if (L == 3) nlp_message_note(p, kNlpMsgCovLagrangeBoth);
    for (int i = 0; i < c.n; ++i)
        if (!c.held.empty() && c.held[static_cast<size_t>(i)]) nlp_held_at_zero_note(p, i);
    diag_pool_destroy(w.pool);
    return kCovarianceEnded;
}
