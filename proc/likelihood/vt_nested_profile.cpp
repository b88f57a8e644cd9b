// The nested storage of an outermost subject's joint matrices (SubjectJoint): where each
// entry lives, the products of the joint searches and passes with matrices so stored, each
// summing as the packed kernels sum, and the dense work of the paths that keep dense ones.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr uint32_t kRecordBlock = kMemRecord;

inline long packed(int i, int j) { return num_packed_sym_index(i, j); }

// Rows of the ancestors of a subject of level l: every effect of the levels above it.
int ancestor_rows(const ProcContext *ctx, int l) {
    int r = 0;
    for (int k = l + 1; k < ctx->n_random; k++) r += ctx->levels[k]->n_effects;
    return r;
}

// A member's place record: its first position, its ancestors' row count and those rows.
inline const int32_t *place_of(const ProcContext *ctx, const SubjectRecord *S, int m) {
    return S->joint->member_places + size_t(m) * (2 + ctx->joint_size);
}

// The entries of row i of member m's part that lie left of the diagonal in the joint
// order, ascending: its ancestors' rows from the outermost subject's down, then its own
// block's. f(column, offset in S's nested arrays).
template <class F>
inline void row_left(const ProcContext *ctx, const SubjectRecord *S, int m, int i, F f) {
    const SubjectRecord *M = S->joint->members[m];
    const int32_t *place = place_of(ctx, S, m), *rows = place + 2;
    const int p = place[0], q = M->q, qq = q * (q + 1) / 2;
    const int64_t base = M->joint->profile_base;
    // The rows come nearest ancestor first; each ancestor's effects ascend.
    int end = place[1];
    for (int l = ctx->n_random - 1; l > M->level_index; l--) {
        const int ql = ctx->levels[l]->n_effects, start = end - ql;
        for (int r = start; r < end; r++) f(rows[r], base + qq + int64_t(r) * q + i);
        end = start;
    }
    for (int j = 0; j < i; j++) f(p + j, base + packed(i, j));
}

// The subject and each member have one effect and every member borders the subject alone
// (two levels of random intercepts, the usual case): member m at position m, bordering 0,
// its part at 2m - 1 (its own entry, then its border).
bool one_effect_arrow(const ProcContext *ctx, const SubjectRecord *S) {
    const int N = S->joint->n_joint;
    if (ctx->re_general_paths || S->joint->n_members != N) return false;
    for (int m = 0; m < N; m++) {
        const int32_t *place = place_of(ctx, S, m);
        if (place[0] != m || place[1] != (m == 0 ? 0 : 1) || (m > 0 && place[2] != 0)) return false;
    }
    return true;
}

}  // namespace

bool vt_re_one_effect_arrow(const ProcContext *ctx, const SubjectRecord *S) { return one_effect_arrow(ctx, S); }

int64_t vt_re_part_size(const ProcContext *ctx, int l) {
    const int64_t q = ctx->levels[l]->n_effects;
    return q * (q + 1) / 2 + int64_t(ancestor_rows(ctx, l)) * q;
}

int64_t vt_re_within(const ProcContext *ctx, int li, int e, int lj, int f) {
    const int q = ctx->levels[li]->n_effects;
    if (lj == li) return packed(e, f);
    int r = f;
    for (int k = li + 1; k < lj; k++) r += ctx->levels[k]->n_effects;
    return int64_t(q) * (q + 1) / 2 + int64_t(r) * q + e;
}

int64_t vt_re_entry(const ProcContext *ctx, const SubjectRecord *S, int i, int j) {
    const int hi = i > j ? i : j, lo = i > j ? j : i;
    const int m = S->joint->member_of[hi];
    const int32_t *place = place_of(ctx, S, m), *rows = place + 2;
    const int p = place[0], q = S->joint->members[m]->q;
    const int64_t base = S->joint->members[m]->joint->profile_base;
    if (lo >= p) return base + packed(hi - p, lo - p);
    for (int r = 0; r < place[1]; r++)
        if (rows[r] == lo) return base + int64_t(q) * (q + 1) / 2 + int64_t(r) * q + (hi - p);
    return -1;
}

void vt_re_member_places(const ProcContext *ctx, SubjectRecord *S) {
    const int T = ctx->joint_size, L = ctx->n_random;
    int col[16];
    for (int l = L - 1, c = 0; l >= 0; c += ctx->levels[l]->n_effects, l--) col[l] = c;
    SubjectJoint *J = S->joint;
    for (int m = 0; m < J->n_members; m++) {
        SubjectRecord *M = J->members[m];
        const int32_t *map = ctx->joint_maps + size_t(vt_re_first_usable(ctx, M)) * T;
        int32_t *place = J->member_places + size_t(m) * (2 + T);
        int k = 0;
        for (int l = M->level_index + 1; l < L; l++)
            for (int j = 0; j < ctx->levels[l]->n_effects; j++) place[2 + k++] = map[col[l] + j];
        place[0] = map[col[M->level_index]];
        place[1] = k;
    }
    vt_re_member_links(ctx, S);
}

void vt_re_member_links(const ProcContext *ctx, SubjectRecord *S) {
    SubjectJoint *J = S->joint;
    int64_t base = 0;
    for (int m = 0; m < J->n_members; m++) {
        SubjectRecord *M = J->members[m];
        const int32_t *place = place_of(ctx, S, m);
        for (int j = 0; j < M->q; j++) J->member_of[place[0] + j] = m;
        M->joint->profile_base = base;
        base += vt_re_part_size(ctx, M->level_index);
    }
    J->profile_size = base;
    // Children by their nearest ancestor, each list in member order.
    std::memset(J->child_start, 0, size_t(J->n_members + 1) * sizeof(int32_t));
    for (int m = 1; m < J->n_members; m++) J->child_start[J->member_of[place_of(ctx, S, m)[2]] + 1]++;
    for (int m = 0; m < J->n_members; m++) J->child_start[m + 1] += J->child_start[m];
    for (int m = 1; m < J->n_members; m++) J->children[J->child_start[J->member_of[place_of(ctx, S, m)[2]]]++] = m;
    for (int m = J->n_members; m > 0; m--) J->child_start[m] = J->child_start[m - 1];
    J->child_start[0] = 0;
}

void vt_re_profile_expand(const ProcContext *ctx, const SubjectRecord *S, const double *A, double *D) {
    const int N = S->joint->n_joint;
    std::memset(D, 0, size_t(N) * (N + 1) / 2 * sizeof(double));
    for (int m = 0; m < S->joint->n_members; m++) {
        const int p = place_of(ctx, S, m)[0], q = S->joint->members[m]->q;
        for (int i = 0; i < q; i++) {
            row_left(ctx, S, m, i, [&](int j, int64_t k) { D[packed(p + i, j)] = A[k]; });
            D[packed(p + i, p + i)] = A[S->joint->members[m]->joint->profile_base + packed(i, i)];
        }
    }
}

void vt_re_profile_gather(const ProcContext *ctx, const SubjectRecord *S, const double *D, double *A) {
    for (int m = 0; m < S->joint->n_members; m++) {
        const int p = place_of(ctx, S, m)[0], q = S->joint->members[m]->q;
        for (int i = 0; i < q; i++) {
            row_left(ctx, S, m, i, [&](int j, int64_t k) { A[k] = D[packed(p + i, j)]; });
            A[S->joint->members[m]->joint->profile_base + packed(i, i)] = D[packed(p + i, p + i)];
        }
    }
}

// The products below skip the entries off the pattern. Where the matrix there is zero and
// the other factor finite, each skipped product is a zero, and a sum that starts at +0 is
// never -0: adding a zero leaves it as it was. So each result has the bits of the packed
// kernel's on the whole matrix.

void vt_re_profile_matvec(const ProcContext *ctx, const SubjectRecord *S, const double *A, const double *x, double *y) {
    // y(i) sums over j ascending, as num_packed_matvec_strided: the entries left of the
    // diagonal and the diagonal when row i's member is reached, those below it in its own
    // block next, the border entries of each later member (whose columns ascend with the
    // members) as that member is reached.
    for (int m = 0; m < S->joint->n_members; m++) {
        const SubjectRecord *M = S->joint->members[m];
        const int32_t *place = place_of(ctx, S, m), *rows = place + 2;
        const int p = place[0], q = M->q, qq = q * (q + 1) / 2, nr = place[1];
        const double *part = A + M->joint->profile_base;
        for (int i = 0; i < q; i++) {
            double s = 0.0;
            row_left(ctx, S, m, i, [&](int j, int64_t k) { s += A[k] * x[j]; });
            for (int j = i; j < q; j++) s += part[packed(j, i)] * x[p + j];
            y[p + i] = s;
        }
        for (int i = 0; i < q; i++)
            for (int r = 0; r < nr; r++) y[rows[r]] += part[qq + r * q + i] * x[p + i];
    }
}

double vt_re_profile_quadform(const ProcContext *ctx, const SubjectRecord *S, const double *A, const double *x) {
    double total = 0.0;
    for (int m = 0; m < S->joint->n_members; m++) {
        const SubjectRecord *M = S->joint->members[m];
        const int p = place_of(ctx, S, m)[0];
        for (int i = 0; i < M->q; i++) {
            double s = 0.0;
            row_left(ctx, S, m, i, [&](int j, int64_t k) { s += A[k] * x[j]; });
            const double xi = x[p + i];
            total += xi * (2.0 * s + A[M->joint->profile_base + packed(i, i)] * xi);
        }
    }
    return total;
}

double vt_re_profile_trace_product(const ProcContext *ctx, const SubjectRecord *S, const double *A, const double *B) {
    double diag = 0.0, off = 0.0;
    for (int m = 0; m < S->joint->n_members; m++) {
        const SubjectRecord *M = S->joint->members[m];
        for (int i = 0; i < M->q; i++) {
            row_left(ctx, S, m, i, [&](int, int64_t k) { off += A[k] * B[k]; });
            const int64_t d = M->joint->profile_base + packed(i, i);
            diag += A[d] * B[d];
        }
    }
    return diag + 2.0 * off;
}

// The covariance's factor as factor_rows makes it from the whole covariance (a saved
// diagonal, then num_chol_append_row row by row), on the pattern. Off it the covariance
// is not zero, but the factor is: a product of two of the factor's entries in a row's sum
// is either of two entries on the pattern or of two off it, which the whole factorisation
// leaves at rounding's size, so their products fall below the last bit of the sums. The
// sums pair their terms as num_dot does, a term off the pattern taken as zero.
void vt_re_cov_factor(ProcContext *ctx, SubjectRecord *S) {
    const double *C = S->joint->cov_profile;
    double *F = S->joint->chol_profile, *diag = S->joint->sweep_diag;
    auto tol = [&](double d) { return d != 0.0 ? ctx->singchol * std::fabs(d) : ctx->singchol; };
    if (one_effect_arrow(ctx, S)) {
        // The loops below for that shape (member m's part at 2m - 1: its own entry, then its
        // border), each operation in their order (vt_likelihood.h says why the bits agree).
        double r = C[0] - 0.0;
        F[0] = r <= tol(C[0]) ? 0.0 : std::sqrt(r);
        for (int m = 1; m < S->joint->n_joint; m++) {
            const double b = C[2 * m] - 0.0;
            F[2 * m] = F[0] != 0.0 ? b / F[0] : 0.0;
            r = C[2 * m - 1] - (0.0 + F[2 * m] * F[2 * m]);
            F[2 * m - 1] = r <= tol(C[2 * m - 1]) ? 0.0 : std::sqrt(r);
        }
        return;
    }
    if (S->joint->profile_size > 0) std::memcpy(F, C, size_t(S->joint->profile_size) * sizeof(double));
    for (int m = 0; m < S->joint->n_members; m++) {
        const SubjectRecord *M = S->joint->members[m];
        const int p = place_of(ctx, S, m)[0];
        for (int i = 0; i < M->q; i++) diag[p + i] = C[M->joint->profile_base + packed(i, i)];
    }
    for (int m = 0; m < S->joint->n_members; m++) {
        const SubjectRecord *M = S->joint->members[m];
        const int p = place_of(ctx, S, m)[0];
        for (int i = 0; i < M->q; i++) {
            const int k = p + i;
            // Row j's sum over its first t entries with row k: row j's pattern left of j is
            // row k's there, whose first t entries these are.
            auto dot_before = [&](int t, int j) {
                double sum = 0.0, held = 0.0;
                int u = 0, held_col = -2;
                row_left(ctx, S, m, i, [&](int a, int64_t o) {
                    if (u++ >= t) return;
                    const double v = F[vt_re_entry(ctx, S, j, a)] * F[o];
                    if (held_col >= 0) {
                        if (a == held_col + 1) {
                            sum += held + v;
                            held_col = -2;
                            return;
                        }
                        sum += held;
                        held_col = -2;
                    }
                    if (a % 2 == 0) {
                        held = v;
                        held_col = a;
                    } else {
                        sum += v;
                    }
                });
                if (held_col >= 0) sum += held;
                return sum;
            };
            int t = 0;
            row_left(ctx, S, m, i, [&](int j, int64_t o) {
                const double r = F[o] - dot_before(t++, j);
                const double fjj = F[vt_re_entry(ctx, S, j, j)];
                F[o] = fjj != 0.0 ? r / fjj : 0.0;
            });
            const int64_t d = M->joint->profile_base + packed(i, i);
            const double r = F[d] - dot_before(t, k);
            F[d] = r <= tol(diag[k]) ? 0.0 : std::sqrt(r);
        }
    }
}

// The whole covariance: dense where a search formed it so, else the factor's, a column at
// a time. Y's row t sums C(i, j) X(t, j) over j ascending, as num_packed_matvec_strided:
// column c gives the terms j = c of the rows below c, then row c's terms from c on.
void vt_re_cov_times(const ProcContext *ctx, const SubjectRecord *S, const double *X, double *Y, int k, double *work) {
    const int N = S->joint->n_joint;
    if (S->joint->dense_cov) {
        for (int t = 0; t < k; t++) num_packed_matvec_strided(X + size_t(t) * N, S->joint->dense_cov, Y + size_t(t) * N, 1, N);
        return;
    }
    for (size_t i = 0; i < size_t(k) * N; i++) Y[i] = 0.0;
    struct Sums {
        const double *X;
        double *Y;
        int k, N;
    } sums{X, Y, k, N};
    vt_re_cov_columns(ctx, S, work, [](void *arg, int c, const double *col) {
        const Sums &u = *static_cast<Sums *>(arg);
        for (int t = 0; t < u.k; t++) {
            const double *x = u.X + size_t(t) * u.N;
            double *y = u.Y + size_t(t) * u.N;
            double s = y[c];
            for (int j = c; j < u.N; j++) s += col[j] * x[j];
            y[c] = s;
            for (int i = c + 1; i < u.N; i++) y[i] += col[i] * x[c];
        }
    }, &sums);
}

void vt_re_cov_dense(const ProcContext *ctx, const SubjectRecord *S, double *D, double *work) {
    const int N = S->joint->n_joint;
    if (S->joint->dense_cov) {
        std::memcpy(D, S->joint->dense_cov, size_t(N) * (N + 1) / 2 * sizeof(double));
        return;
    }
    struct Dense {
        double *D;
        int N;
    } dense{D, N};
    vt_re_cov_columns(ctx, S, work, [](void *arg, int c, const double *col) {
        const Dense &d = *static_cast<Dense *>(arg);
        for (int i = c; i < d.N; i++) d.D[num_packed_sym_index(i, c)] = col[i];
    }, &dense);
}

// Dense work of a path.

double *vt_re_dense_take(ProcContext *ctx, const SubjectRecord *S, double count) {
    if (vt_re_size_check(count) == 0) {
        auto *p = static_cast<double *>(mod_alloc(mod_root->memory, size_t(count) * sizeof(double), kRecordBlock));
        if (p) return p;
    }
    const int o = vt_re_first_usable(ctx, S);
    host_message(kVtMsgs, kVtMsgNestedDenseMemory, (o >= 0 ? o : 0) + 1, S->joint->n_joint, 8.0 * count);
    mod_raise_severity(&ctx->severity, kStatusNoMemory);
    return nullptr;
}

void vt_re_dense_give(void **block) {
    if (*block) mod_free_any(mod_root->memory, *block);
    *block = nullptr;
}

void vt_re_dense_cov_drop(SubjectRecord *S) {
    void *p = S->joint->dense_cov;
    vt_re_dense_give(&p);
    S->joint->dense_cov = nullptr;
}

bool vt_re_dense_cov_take(ProcContext *ctx, SubjectRecord *S) {
    if (S->joint->dense_cov) return true;
    const double N = S->joint->n_joint;
    S->joint->dense_cov = vt_re_dense_take(ctx, S, N * (N + 1) / 2);
    return S->joint->dense_cov != nullptr;
}
