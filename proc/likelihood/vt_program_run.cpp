// One run of the compiled model program for the current observation, and the
// gathering of its log-likelihood and derivatives into the context and level arrays,
// with the chain rule through the random-effect means.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// The data variables the program assigns, back to the observation's values as read: a run
// at an observation starts from the observation, however many runs there went before it
// (the points of a grid, the linearisation point, the steps of a mode search), so that
// `Days = Days / 10` divides once. A worker's copy loads from the cache into its own
// instance; it restores only from a row it loaded itself.
[[gnu::noinline]] void restore_inputs(ProcContext *ctx) {
    const VtInputRestore *r = ctx->input_restore;
    const int n = ctx->n_input_restore;
    const int32_t row = ctx->input_row;
    if (const VtProgramView *view = ctx->program_view) {
        if (row < 0) return;
        for (int k = 0; k < n; k++) {
            const VtCacheSource &src = ctx->cache_sources[r[k].var];
            std::memcpy(view->data_addr[r[k].var], src.base + int64_t(row) * src.stride, size_t(r[k].length));
        }
    } else if (row >= 0) {
        for (int k = 0; k < n; k++) {
            const VtCacheSource &src = ctx->cache_sources[r[k].var];
            std::memcpy(r[k].cell, src.base + int64_t(row) * src.stride, size_t(r[k].length));
        }
    } else if (row == kVtInputRead) {
        const uint8_t *from = ctx->input_read_values;
        for (int k = 0; k < n; k++) {
            std::memcpy(r[k].cell, from, size_t(r[k].length));
            from += r[k].length;
        }
    }
}

// The mode handed to the host: a run with derivatives asks for only the part its caller
// needs, when the caller said so.
inline int vt_run_mode(const ProcContext *ctx) {
    return ctx->exec_mode == kProgramRunDerivatives && ctx->exec_variant ? ctx->exec_variant : ctx->exec_mode;
}

// A worker's run: its instance reads no module cell, so the effects are put into the
// instance's own cells first, as the main instance reads them at its start. The point
// does not change within a pass: the worker put it there when its share began.
int run_worker_instance(ProcContext *ctx, const VtProgramView *v) {
    if (ctx->n_input_restore != 0) [[unlikely]] restore_inputs(ctx);
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        for (int j = 0; j < lv->n_effects; j++) *v->effect_cells[l][j] = lv->effects[j];
    }
    int r = host_program_instance_run(v->instance, vt_run_mode(ctx), &ctx->run_failed, ctx->compile_area);
    if (r != 0) {
        host_program_report_run(r);
        // A worker never terminates the run: it unwinds to its recovery point and the
        // main thread ends the step with the worker's failure.
        if (r >= 3) host_abort(kStatusError, 0);
    }
    return r;
}

}  // namespace

namespace {

// The first run after the compile takes the host's record of the main instance's runs;
// without one (the program is not compiled) the run goes the long way, which fails it.
__attribute__((noinline)) int run_unprepared(ProcContext *ctx, int mode, int *second) {
    ctx->program_run = host_program_run_prepare(ctx->compile_area);
    if (ctx->program_run) return host_program_run_prepared(ctx->program_run, mode, &ctx->run_failed, second);
    int s = 0;
    const int r = host_program_run(0, 0, 0, 1, 1, mode, 1, 1, &ctx->run_failed, &s, ctx->compile_area);
    if (second) *second = s;
    return r;
}

// A run of the main instance; second (null: not wanted) receives the run's second out-word.
inline int run_main(ProcContext *ctx, int *second) {
    VT_ASSERT(!ctx->program_view);
    if (ctx->n_input_restore != 0) [[unlikely]] restore_inputs(ctx);
    if (ctx->obs_states_on) [[unlikely]] vt_obs_state_restore(ctx);
    const int mode = vt_run_mode(ctx);
    int r = ctx->program_run ? host_program_run_prepared(ctx->program_run, mode, &ctx->run_failed, second)
                             : run_unprepared(ctx, mode, second);
    if (r != 0) [[unlikely]] {
        host_program_report_run(r);
        if (r >= 3) mod_terminate(kStatusError, 0, ctx->compile_area);
    }
    if (ctx->keeps_program_state) host_program_after_run(ctx->compile_area);
    return r;
}

}  // namespace

int vt_run_program_traced(ProcContext *ctx, bool *trace) {
    ctx->stop_work--;
    int second = 0;   // the run's second out-word: it left a note or may have written
    const int r = run_main(ctx, &second);
    *trace = second != 0;
    return r;
}

int vt_run_program(ProcContext *ctx) {
    ctx->stop_work--;
    if (ctx->program_view) return run_worker_instance(ctx, ctx->program_view);
    return run_main(ctx, nullptr);
}

bool vt_stop_look(ProcContext *ctx) {
    if (ctx->pass_stoppable && host_interrupted() != 0) {
        ctx->stop_work = 0;
        return true;
    }
    ctx->stop_work = kVtStopWork;
    return false;
}

namespace {

inline double slot(const DerivRequest *r, int k) { return *r->results.value_slots[k]; }

// The run's log-likelihood as an observation's value: a number that is not finite counts as
// the failure value. False then.
inline bool gather_value(ProcContext *ctx) {
    const double v = *ctx->ll_value;
    const bool finite = std::isfinite(v);
    ctx->obs_ll = finite ? v : -kNumBig;
    return finite;
}

// The value of entry k of a request's slots.
inline double at(const double *const *s, int32_t k) { return *s[k]; }

// The arrays cleared per run hold a handful of elements: plain stores cost less than the
// library call compilers make of such a loop, which the empty asm (it hides the index from
// the loop's analysis and emits nothing) keeps them from doing.
inline void zero(double *a, int count) {
    for (int i = 0; i < count; i++) {
        asm("" : "+r"(i));
        a[i] = 0.0;
    }
}

// The gathering by the levels' maps: the same targets, values and order as
// gather_by_requests below, without the decisions per entry. B is the bit set when the
// caller's is one of the frequent ones (the tests on it then fold away), else -1.
template <int B>
int gather_by_maps(ProcContext *ctx, int bits) {
    const int b = B >= 0 ? B : bits;
    const int n = ctx->n_params, L = ctx->n_random;
    if (b & (kVtGatherGradient | kVtGatherEffectHessian | kVtGatherMixed | kVtGatherThird)) {
        for (int li = 0; li < L; li++) {
            RandomLevel *lv = ctx->levels[li];
            const VtGatherMap &m = *lv->gather_map;
            const int q = lv->n_effects, qq = q * (q + 1) / 2;
            if (b & kVtGatherGradient) zero(lv->gradient, q + n);
            if (b & (kVtGatherEffectHessian | kVtGatherMixed | kVtGatherThird)) {
                zero(lv->q_work, q);
                if (m.n_effect_d1) {
                    const double *const *s1 = lv->d1_request->results.value_slots;
                    for (int i = 0; i < m.n_effect_d1; i++) lv->q_work[m.effect_d1[2 * i + 1]] = at(s1, m.effect_d1[2 * i]);
                }
            }
            const DerivRequest *d2 = lv->d2_request;
            if (!d2) continue;
            const double *const *s2 = d2->results.value_slots;
            if (b & (kVtGatherEffectHessian | kVtGatherThird)) {
                zero(lv->effect_hessian, qq);
                for (int i = 0; i < m.n_hessian; i++) lv->effect_hessian[m.hessian[2 * i + 1]] = at(s2, m.hessian[2 * i]);
            }
            const double *const *sx = lv->expr_deriv_request ? lv->expr_deriv_request->results.value_slots : nullptr;
            if ((b & kVtGatherThird) && lv->d3_request) {
                const double *const *s3 = lv->d3_request->results.value_slots;
                double *third = lv->third;
                zero(third, (q + n) * qq);
                for (int i = 0; i < m.n_third; i++) {
                    const int32_t *e = m.third + 4 * i;
                    const double y = at(s3, e[0]);
                    if (!std::isfinite(y)) continue;
                    third[e[1]] += y;
                    if (e[3] < 0) continue;
                    for (int t = m.mean_start[e[3]]; t < m.mean_start[e[3] + 1]; t++)
                        third[size_t(m.mean[2 * t + 1]) * qq + e[2]] += at(sx, m.mean[2 * t]) * y;
                }
            }
            if (b & (kVtGatherMixed | kVtGatherThird)) {
                double *mixed = lv->mixed_block;
                zero(mixed, q * n);
                for (int i = 0; i < m.n_mixed; i++) {
                    const int32_t *e = m.mixed + 3 * i;
                    const double y = at(s2, e[0]);
                    if (!std::isfinite(y)) continue;
                    if (e[2] < n) {
                        mixed[e[1] + e[2]] += y;
                        continue;
                    }
                    const int f = e[2] - n;
                    for (int t = m.mean_start[f]; t < m.mean_start[f + 1]; t++) {
                        const double d = at(sx, m.mean[2 * t]);
                        if (std::isfinite(d)) mixed[e[1] + m.mean[2 * t + 1]] += d * y;
                    }
                }
            }
        }
    }

    const double v = *ctx->ll_value;
    if (!std::isfinite(v)) {
        if (b & kVtGatherValue) ctx->obs_ll = -kNumBig;
        return 1;
    }
    if (b & kVtGatherValue) ctx->obs_ll = v;

    for (int li = 0; li < L; li++) {
        RandomLevel *lv = ctx->levels[li];
        const VtGatherMap &m = *lv->gather_map;
        const int q = lv->n_effects, qq = q * (q + 1) / 2;
        if ((b & kVtGatherGradient) && lv->d1_request) {
            const double *const *s1 = lv->d1_request->results.value_slots;
            double *g = lv->gradient;
            if (b & kVtGatherEffectsOnly) {
                for (int i = 0; i < m.n_effect_d1; i++) g[n + m.effect_d1[2 * i + 1]] += at(s1, m.effect_d1[2 * i]);
            } else {
                const double *const *sx = lv->expr_deriv_request ? lv->expr_deriv_request->results.value_slots : nullptr;
                for (int i = 0; i < m.n_grad; i++) {
                    const int32_t *e = m.grad + 3 * i;
                    const double y = at(s1, e[0]);
                    g[e[1]] += y;
                    if (e[2] < 0) continue;
                    for (int t = m.mean_start[e[2]]; t < m.mean_start[e[2] + 1]; t++) {
                        const double d = at(sx, m.mean[2 * t]);
                        if (std::isfinite(d)) g[m.mean[2 * t + 1]] += d * y;
                    }
                }
            }
        }
        if (b & kVtGatherEffectHessian)
            for (int i = 0; i < qq; i++) lv->inner_hessian[i] += lv->effect_hessian[i];
        if (b & kVtGatherMixed)
            for (int i = 0; i < q * n; i++) lv->mixed_last[i] = lv->mixed_block[i];
        if (b & kVtGatherThird)
            for (int i = 0; i < (q + n) * qq; i++) lv->third_sum[i] += lv->third[i];
    }
    return 0;
}

// The map of one level from its requests, in one block of the step's memory.
const VtGatherMap *level_map(const ProcContext *ctx, const RandomLevel *lv) {
    const int n = ctx->n_params, q = lv->n_effects, qq = q * (q + 1) / 2;
    const DerivRequest *d1 = lv->d1_request, *d2 = lv->d2_request, *d3 = lv->d3_request;
    const DerivRequest *x = lv->expr_deriv_request;
    const int n1 = d1 ? d1->results.count : 0, n2 = d2 ? d2->results.count : 0;
    const int n3 = d2 && d3 ? d3->results.count : 0, nx = x ? x->results.count : 0;
    const size_t ints = size_t(5 * n1 + (q + 1) + 2 * nx + 7 * n2 + 8 * n3 + (n + q)) +
                        size_t(2 * n2 + 4 * n3 + 2 * q + 2 * (n + q));
    void *block = mod_alloc(mod_root->memory, sizeof(VtGatherMap) + ints * sizeof(int32_t), kMemRecord);
    if (!block) return nullptr;
    auto *m = static_cast<VtGatherMap *>(block);
    int32_t *p = reinterpret_cast<int32_t *>(m + 1);
    auto take = [&p](int count) {
        int32_t *r = p;
        p += count;
        return r;
    };
    int32_t *grad = take(3 * n1), *effect_d1 = take(2 * n1), *mean_start = take(q + 1), *mean = take(2 * nx);
    int32_t *hessian = take(2 * n2), *mixed = take(3 * n2), *third = take(4 * n3), *by_parameter = take(4 * n3);
    int32_t *point = take(n + q), *hessian_last = take(2 * n2);
    int32_t *walk_mixed = take(2 * n2), *walk_third = take(2 * n3), *walk_third_by_parameter = take(2 * n3);
    int32_t *walk_effects = take(2 * q), *walk_point = take(2 * (n + q));
    m->n_grad = m->n_effect_d1 = m->n_hessian = m->n_mixed = m->n_third = m->n_third_by_parameter = 0;
    for (int k = 0; k < n1; k++) {
        const int w = d1->wrt[k];
        int32_t *e = grad + 3 * m->n_grad++;
        e[0] = k, e[1] = w, e[2] = w >= n && lv->dist_kind == kVtDistNormal ? w - n : -1;
        if (w >= n) {
            effect_d1[2 * m->n_effect_d1] = k;
            effect_d1[2 * m->n_effect_d1++ + 1] = w - n;
        }
    }
    // Each effect's mean by the parameters, in the order of the expression-derivative entries.
    int means = 0;
    for (int f = 0; f < q; f++) {
        mean_start[f] = means;
        for (int t = 0; t < nx; t++) {
            if (x->func[t] != f || x->wrt[t] >= n) continue;
            mean[2 * means] = t;
            mean[2 * means++ + 1] = x->wrt[t];
        }
    }
    mean_start[q] = means;
    // Variables are distinct within a request, so without terms through the means each
    // gradient element takes at most one entry.
    for (int i = 0; i < n + q; i++) point[i] = -1;
    m->point_direct = true;
    for (int i = 0; i < m->n_grad; i++) {
        const int32_t *e = grad + 3 * i;
        if (e[2] >= 0 && mean_start[e[2]] < mean_start[e[2] + 1]) m->point_direct = false;
        if (point[e[1]] >= 0) m->point_direct = false;
        point[e[1]] = e[0];
    }
    const int o = ctx->mixed_derivs ? n : 0;
    for (int k = 0; k < n2; k++) {
        const int c = d2->wrt[k], r = d2->func[k];
        if (c >= o) {
            hessian[2 * m->n_hessian] = k;
            hessian[2 * m->n_hessian++ + 1] = int32_t(num_packed_sym_index(r, c - o));
        }
        int32_t *e = mixed + 3 * m->n_mixed++;
        e[0] = k, e[1] = r * n, e[2] = c;
    }
    for (int k = 0; k < n3; k++) {
        const int l = d3->wrt[k], w = d3->func[k];
        const int mm = d2->func[w], c = d2->wrt[w];
        if (l > mm) continue;
        const int idx = int(num_packed_sym_index(l, mm));
        int32_t *e = third + 4 * m->n_third++;
        e[0] = k, e[1] = c * qq + idx, e[2] = idx, e[3] = c >= n && x ? c - n : -1;
        if (c < n) std::memcpy(by_parameter + 4 * m->n_third_by_parameter++, e, 4 * sizeof(int32_t));
    }
    // The effect Hessian's elements are assigned, not summed: each keeps its last entry.
    m->n_hessian_last = 0;
    for (int i = m->n_hessian - 1; i >= 0; i--) {
        const int32_t idx = hessian[2 * i + 1];
        bool later = false;
        for (int j = i + 1; j < m->n_hessian && !later; j++) later = hessian[2 * j + 1] == idx;
        if (later) continue;
        hessian_last[2 * m->n_hessian_last] = hessian[2 * i];
        hessian_last[2 * m->n_hessian_last++ + 1] = idx;
    }
    // Without terms through the means each mixed and third element takes one entry, as
    // variables are distinct within a request and the third entries keep l <= m.
    m->walk_direct = d2 != nullptr && means == 0 && m->point_direct;
    // The walk's lists: the entries above that add to a sum, with the element they add to.
    auto pair = [](int32_t *list, int32_t *count, int32_t entry, int32_t element) {
        list[2 * *count] = entry;
        list[2 * (*count)++ + 1] = element;
    };
    m->n_walk_mixed = m->n_walk_third = m->n_walk_third_by_parameter = m->n_walk_effects = m->n_walk_point = 0;
    for (int i = 0; i < m->n_mixed; i++) {
        const int32_t *e = mixed + 3 * i;
        if (e[2] < n) pair(walk_mixed, &m->n_walk_mixed, e[0], e[1] + e[2]);
    }
    for (int i = 0; i < m->n_third; i++) pair(walk_third, &m->n_walk_third, third[4 * i], third[4 * i + 1]);
    for (int i = 0; i < m->n_third_by_parameter; i++)
        pair(walk_third_by_parameter, &m->n_walk_third_by_parameter, by_parameter[4 * i], by_parameter[4 * i + 1]);
    for (int k = 0; k < q; k++)
        if (point[n + k] >= 0) pair(walk_effects, &m->n_walk_effects, point[n + k], k);
    for (int i = 0; i < n + q; i++)
        if (point[i] >= 0) pair(walk_point, &m->n_walk_point, point[i], i);
    m->walk_mixed = walk_mixed, m->walk_third = walk_third, m->walk_third_by_parameter = walk_third_by_parameter;
    m->walk_effects = walk_effects, m->walk_point = walk_point;
    m->hessian_last = hessian_last;
    m->grad = grad, m->effect_d1 = effect_d1, m->mean_start = mean_start, m->mean = mean;
    m->hessian = hessian, m->mixed = mixed, m->third = third, m->third_by_parameter = by_parameter;
    m->point = point;
    return m;
}

// A step without RANDOM statements: the log-likelihood's gradient by the parameters.
int gather_without_levels(ProcContext *ctx, int b) {
    const int n = ctx->n_params;
    if (b & kVtGatherGradient) std::memset(ctx->nolevel_gradient, 0, size_t(n) * sizeof(double));
    const double v = *ctx->ll_value;
    if (!std::isfinite(v)) {
        if (b & kVtGatherValue) ctx->obs_ll = -kNumBig;
        return 1;
    }
    if (b & kVtGatherValue) ctx->obs_ll = v;
    if (b & kVtGatherGradient)
        if (const DerivRequest *d1 = ctx->deriv_request)
            for (int k = 0; k < d1->results.count; k++) ctx->nolevel_gradient[d1->wrt[k]] += slot(d1, k);
    return 0;
}

}  // namespace

bool vt_gather_point(ProcContext *ctx, RandomLevel *lv, int k, bool grad) {
    gather_value(ctx);
    if (!vt_cell_add(lv->point_values[k], ctx->obs_ll, ctx->dist_code)) return false;
    if (!grad) return true;
    // Gathering would clear the level's gradient and add the one entry of each element,
    // so each element is 0 + y (a -0 derivative adds as +0), and an element no entry
    // takes adds 0.
    const int32_t *point = lv->gather_map->point;
    const double *const *s1 = lv->d1_request ? lv->d1_request->results.value_slots : nullptr;
    double *const *pa = lv->point_arrays;
    for (int i = 0; i < lv->n_point_arrays; i++) pa[i][k] += point[i] >= 0 ? 0.0 + at(s1, point[i]) : 0.0;
    return true;
}

bool vt_gather_walk(ProcContext *ctx, RandomLevel *lv, double *effect_gradient, int walk) {
    const VtGatherMap &m = *lv->gather_map;
    const int b = ctx->gather_bits;
    constexpr int kFull = kVtGatherValue | kVtGatherGradient | kVtGatherEffectHessian;
    if (!m.walk_direct || (b & ~(kFull | kVtGatherMixed | kVtGatherThird)) != 0 || (b & kFull) != kFull) return false;
    if ((walk & kVtWalkSensitivity) && !(b & kVtGatherMixed)) return false;
    const double v = *ctx->ll_value;
    if (!std::isfinite(v)) return false;
    ctx->obs_ll = v;
    // Each element below takes one entry y at most, where the gathering forms 0 + y in the
    // run's block (assigns y, for the effect Hessian) and then adds the whole block to the
    // sums: adding 0 + y itself gives the same bits. An element without an entry would add
    // +0, which leaves a sum as it is unless it holds -0: a walk's sums start at +0, and a
    // sum of doubles that cancels is +0 (0 + y is never -0, and neither is a sum of such
    // terms), so such an element is left alone, and so is one whose entry is not finite.
    const double *const *s2 = lv->d2_request->results.value_slots;
    for (int i = 0; i < m.n_hessian_last; i++) lv->inner_hessian[m.hessian_last[2 * i + 1]] += at(s2, m.hessian_last[2 * i]);
    if ((b & kVtGatherThird) && lv->d3_request) {
        const double *const *s3 = lv->d3_request->results.value_slots;
        double *third = lv->third_sum;
        // A log-likelihood quadratic in the effects has every third derivative by three
        // effects zero: its entries add +0 to sums that start at +0, or are not finite and
        // left out, in every run.
        const int count = ctx->ll_quadratic ? m.n_walk_third_by_parameter : m.n_walk_third;
        const int32_t *entries = ctx->ll_quadratic ? m.walk_third_by_parameter : m.walk_third;
        for (int i = 0; i < count; i++) {
            const double y = at(s3, entries[2 * i]);
            if (std::isfinite(y)) third[entries[2 * i + 1]] += 0.0 + y;
        }
    }
    if (walk & kVtWalkSensitivity) {
        double *mixed = lv->mixed_sum;
        for (int i = 0; i < m.n_walk_mixed; i++) {
            const double y = at(s2, m.walk_mixed[2 * i]);
            if (std::isfinite(y)) mixed[m.walk_mixed[2 * i + 1]] += 0.0 + y;
        }
    }
    const double *const *s1 = lv->d1_request ? lv->d1_request->results.value_slots : nullptr;
    for (int i = 0; i < m.n_walk_effects; i++) effect_gradient[m.walk_effects[2 * i + 1]] -= 0.0 + at(s1, m.walk_effects[2 * i]);
    if ((walk & kVtWalkPassCell) && vt_cell_add(lv->point_values[0], v, ctx->dist_code) && (walk & kVtWalkPassGradient)) {
        double *const *pa = lv->point_arrays;
        for (int i = 0; i < m.n_walk_point; i++) pa[m.walk_point[2 * i + 1]][0] += 0.0 + at(s1, m.walk_point[2 * i]);
    }
    return true;
}

bool vt_gather_maps(ProcContext *ctx) {
    if (ctx->program_view || ctx->n_random == 0 || ctx->levels[0]->gather_map) return true;
    // All levels or none: the gathering looks at the first level's map alone, which is
    // set last.
    for (int l = ctx->n_random - 1; l >= 0; l--) {
        const VtGatherMap *m = level_map(ctx, ctx->levels[l]);
        if (!m) {
            for (int k = l + 1; k < ctx->n_random; k++) ctx->levels[k]->gather_map = nullptr;
            return false;
        }
        ctx->levels[l]->gather_map = m;
    }
    return true;
}

int vt_gather_derivatives(ProcContext *ctx) {
    const int b = ctx->gather_bits;
    // The value alone: the quadrature's inner loop.
    if (b == kVtGatherValue) return gather_value(ctx) ? 0 : 1;
    if (ctx->n_random == 0) return gather_without_levels(ctx, b);
    // The maps are made before the first pass that gathers more than the value.
    if (!ctx->levels[0]->gather_map) [[unlikely]] {
        host_internal_error("The derivatives of a program run were gathered before their maps were made.");
        if (ctx->program_view) host_abort(kStatusInternal, 0);
        mod_terminate(kStatusInternal, 0, ctx->compile_area);
    }
    switch (b) {
    // A quadrature point's run, and a mode search's lean and full walks.
    case kVtGatherValue | kVtGatherGradient:
        return gather_by_maps<kVtGatherValue | kVtGatherGradient>(ctx, b);
    case kVtGatherValue | kVtGatherGradient | kVtGatherEffectHessian | kVtGatherEffectsOnly:
        return gather_by_maps<kVtGatherValue | kVtGatherGradient | kVtGatherEffectHessian | kVtGatherEffectsOnly>(ctx, b);
    case kVtGatherValue | kVtGatherGradient | kVtGatherEffectHessian | kVtGatherMixed | kVtGatherThird:
        return gather_by_maps<kVtGatherValue | kVtGatherGradient | kVtGatherEffectHessian | kVtGatherMixed | kVtGatherThird>(ctx, b);
    default:
        return gather_by_maps<-1>(ctx, b);
    }
}
