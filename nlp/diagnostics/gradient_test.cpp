// The detailed gradient test: every parameter moved in turn by one small step, the
// gradient difference set against the function difference (the GradTest table) and
// against the other parameters' (the asymmetries), and the components that never move.
#include "nlp/diagnostics/diag_internal.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "module/module.h"
#include "numeric/numeric.h"

namespace {

constexpr int kOutOfMemoryBase = 20000;   // added to a pending host error before it is recorded

// The evaluation of objective and gradient at x; false when either fails (by its
// result or by a failure it marks).
bool evaluate(NlpProblem *p) {
    return nlp_call(p, p->objective_fn, kNlpEvalValue) && nlp_call(p, p->gradient_fn, kNlpEvalGradient);
}

double largest_magnitude(const double *g, int n) {
    double m = 0.0;
    for (int i = 0; i < n; ++i)
        if (std::fabs(g[i]) > m) m = std::fabs(g[i]);
    return m;
}

// Counts the components that are not zero relative to the largest one; returns how
// many are zero.
int count_nonzero(const double *g, int n, int *counter) {
    const double tau = kNumEpsHalf * largest_magnitude(g, n);
    int zero = 0;
    for (int i = 0; i < n; ++i) {
        if (std::fabs(g[i]) > tau) counter[i] += 1;
        else zero += 1;
    }
    return zero;
}

// Counts the components that are not zero or whose magnitude changed from g0.
void count_changed(const double *g, const double *g0, int n, int *counter) {
    const double tau = kNumEpsHalf * largest_magnitude(g, n);
    for (int i = 0; i < n; ++i) {
        const double s = std::fabs(g[i]) + std::fabs(g0[i]);
        if (std::fabs(g[i]) > tau || (s > kNumMinNormal && std::fabs(std::fabs(g[i]) - std::fabs(g0[i])) > kNumEpsHalf * s))
            counter[i] += 1;
    }
}

// A probe value for parameter i that stays within its bounds: v itself when inside,
// else a point strictly inside drawn from the same deviate u in (0, 1).
double inside_bounds(const NlpProblem *p, int i, double v, double u) {
    if (!p->has_bounds) return v;
    if (p->status[i] == kNlpBoundFixed) return p->x0[i];
    const double lo = p->lower[i], hi = p->upper[i];
    if (v >= lo && v <= hi) return v;
    if (lo > -kNumBig && hi < kNumBig) return lo + u * (hi - lo);
    return lo > -kNumBig ? lo + u : hi - u;
}

// The step of parameter l: forward, or backward where a forward step would cross
// its upper bound and a backward one stays within the lower.
double step_for(const NlpProblem *p, int l, double u) {
    if (!p->has_bounds) return u;
    const double x = p->x[l];
    if (x + u > p->upper[l] && x - u >= p->lower[l]) return -u;
    return u;
}

const NlpJob kNoJob{};

void gradtest_table(NlpProblem *p) {
    const int n = p->n;
    const int width = p->max_name_len;
    int number = 0;
    double test = 0.0;
    OutputTextCell name{};
    ModTableWriter t = nlp_table_writer(p);
    if (!mod_table_create(t, {.name = "GradTest", .label = kNlpMsgTableGradtest, .create_option = true})) return;
    mod_table_column(t, {kOutTypeInt, "Number", &number, n > 9998 ? 5 : n > 998 ? 4 : 3});
    if (width > 0 && p->param_names) mod_table_column(t, {kOutTypeCounted, "Variable", &name, width});
    mod_table_column(t, {kOutTypeDouble, "Test", &test});
    mod_table_columns_end(t);
    mod_table_template(t, "Lume.NLP.GradTest");
    for (int i = 0; i < n && !t.failed; ++i) {
        number = i + 1;
        if (width > 0 && p->param_names) {
            name.text = p->param_names[i].text;
            name.length = p->param_names[i].len;
        }
        test = p->step_vec[i];
        mod_table_row(t);
    }
    mod_table_finish(t);
}

}  // namespace

int nlp_gradient_test(NlpProblem *p, int detail, double *matrix) {
    const int n = p->n;
    const long P = num_packed_length(n);
    const size_t bytes = sizeof(double) * static_cast<size_t>(n);
    const NlpJob &job = p->job ? *p->job : kNoJob;
    p->phase = kNlpPhaseGradientTest;
    std::memcpy(p->x0, p->x, bytes);
    const double f_entry = p->f;
    int *counter = p->int_work;
    double *g0 = p->work;
    double *test = p->step_vec;   // the test values, one per parameter

    void *pool = nullptr;
    double *M = matrix;
    bool run = true;
    if (detail && !M) {
        const int64_t size = 8 * static_cast<int64_t>(P);
        pool = diag_pool_create(size);
        if (!pool) {
            host_set_error_state(static_cast<int>(size));
            run = false;
        } else {
            M = static_cast<double *>(nlp_pool_alloc(pool, size));
            if (int e = host_error_state(); e != 0 || !M) {
                host_set_error_state(e + kOutOfMemoryBase);
                run = false;
            }
        }
        if (!run) host_message(kNlpMsgs, kNlpMsgGradtestNoMemory);
    }

    bool failed = false;
    if (run) {
        // The step: the cube root of 3 epsilon balances rounding against truncation in
        // the second differences.
        const double u = std::cbrt(3.0 * std::numeric_limits<double>::epsilon());
        failed = !evaluate(p);
        const double f0 = p->f;
        int zero = 0;
        if (!failed) {
            std::memset(counter, 0, sizeof(int) * static_cast<size_t>(n));
            zero = count_nonzero(p->gradient, n, counter);
        }
        if (!failed && detail) {
            std::memcpy(g0, p->gradient, bytes);
            for (int l = 0; l < n && !failed; ++l) {
                const double x_l = p->x[l];
                const double s = step_for(p, l, u);
                p->x[l] = x_l + s;
                failed = !evaluate(p);
                p->x[l] = x_l;
                if (failed) break;
                const double f_l = p->f;
                const double *g = p->gradient;
                count_changed(g, g0, n, counter);
                for (int j = 0; j < l; ++j) M[num_packed_index(l, j)] -= (g[j] - g0[j]) / s;
                for (int i = l; i < n; ++i) M[num_packed_index(i, l)] = (g[i] - g0[i]) / s;
                M[num_packed_index(l, l)] = 0.0;
                test[l] = (g[l] - g0[l]) / s + 2.0 * (g0[l] - (f_l - f0) / s) / s;
            }
            if (!failed)
                for (long k = 0; k < P; ++k) M[k] = std::fabs(M[k]);
        } else if (!failed && zero > 0) {
            // Components zero at the start: probe a random point (the same one on every
            // call) and then move the ones still zero.
            int seed = 1;
            for (int i = 0; i < n; ++i) {
                const double r = num_uniform(&seed);
                p->x[i] = inside_bounds(p, i, r - 0.5, r);
            }
            failed = !evaluate(p);
            if (!failed) {
                count_nonzero(p->gradient, n, counter);
                std::memcpy(g0, p->gradient, bytes);
                for (int i = 0; i < n; ++i) {
                    if (counter[i] != 0) continue;
                    const double v = (p->x[i] + 0.1) * 1.1;
                    p->x[i] = inside_bounds(p, i, v, 0.5);
                }
                failed = !evaluate(p);
                if (!failed) count_changed(p->gradient, g0, n, counter);
            }
        }
        if (failed) {
            if (p->grad_check == 2) host_message(kNlpMsgs, kNlpMsgGradtestFailed);
        } else {
            for (int i = 0; i < n; ++i) {
                if (counter[i] != 0) continue;
                char made[8];
                const char *text = made;
                int len = 8;
                if (p->param_names) {
                    text = p->param_names[i].text;
                    len = p->param_names[i].len;
                } else {
                    host_make_indexed_name(made, "X", i + 1);
                    len = static_cast<int>(num_text_length(made, 8));
                }
                host_message(kNlpMsgs, kNlpMsgGradtestZero, len, text);
            }
            // The test's tables answer a request for the test itself: only switching the
            // printed output off suppresses them, whatever the print level of the run.
            const bool print = p->output && !job.pnone && !job.noprint;
            if (detail && print) {
                gradtest_table(p);
                if (!job.pshort) nlp_asymmetry_tables(p, M);
            }
        }
    }

    diag_pool_destroy(pool);
    std::memcpy(p->x, p->x0, bytes);
    int code = 0;
    p->eval_what = kNlpEvalValue;
    int r = p->objective_fn ? p->objective_fn(p) : -1;
    if (r != 0) {
        code = r;
    } else {
        if (diag_start_drifted(f_entry, p->f)) host_message(kNlpMsgs, kNlpMsgCheckStartMoved);
        p->eval_what = kNlpEvalGradient;
        code = p->gradient_fn ? p->gradient_fn(p) : -1;
    }
    zmsgsav(0);
    return code;
}
