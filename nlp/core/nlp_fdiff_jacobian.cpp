// Forward-difference Jacobian of the nonlinear constraints, for problems whose
// constraints have no derivative callback.
#include <cmath>
#include <cstring>

#include "nlp/core/nlp_fdiff.h"
#include "nlp/core/nlp_fdiff_internal.h"

namespace {

bool constraints_at(NlpProblem *p) {
    return nlp_call(p, p->nlc_fn ? p->nlc_fn : p->objective_fn, kNlpEvalValue);
}

}  // namespace

int nlp_fd_constraint_jacobian_forward(NlpProblem *p) {
    const int n = p->n, k = p->n_nlc;
    p->nlc_jac_calls += 1;
    const double phase = p->phase, f_entry = p->f;
    p->phase = 11.0;
    const double eta = nlp_fd_relative_step(p->cdigits);
    const bool per_param = (p->fdint == 2 || p->fdint == 3) && p->fd_steps;
    auto step_of = [&](int i) { return per_param ? p->fd_steps[i] : eta; };
    std::memcpy(p->work, p->x, sizeof(double) * static_cast<size_t>(n));
    if (p->has_bounds) {
        for (int i = 0; i < n; ++i) {
            if (p->status && p->status[i] == 2) continue;
            double t = (1.0 + std::fabs(p->x[i])) * step_of(i);
            if (t > 0.0 && p->x[i] + t > p->upper[i]) p->x[i] = p->upper[i] - t;
            else if (t < 0.0 && p->x[i] + t < p->lower[i]) p->x[i] = p->lower[i] - t;
        }
    }
    auto finish = [&](int result) {
        std::memcpy(p->x, p->work, sizeof(double) * static_cast<size_t>(n));
        if (result != -1 && !constraints_at(p)) result = -10;
        p->f = f_entry;
        p->phase = static_cast<double>(static_cast<int>(phase));
        return result;
    };
    if (!constraints_at(p)) return finish(-1);
    double *J = p->nlc_jacobian;
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < n; ++i) J[static_cast<long>(j) * n + i] = p->nlc_values[j];
    for (int i = 0; i < n; ++i) {
        const double saved = p->x[i];
        double h = nlp_fd_absolute_step(saved, step_of(i));
        bool ok;
        for (;;) {
            p->x[i] = saved + h;
            ok = constraints_at(p);
            if (ok || !(h > nlp_fd_smallest_step(saved))) break;
            h *= 0.5;
        }
        p->x[i] = saved;
        // No step works for this parameter: its column and the later ones would hold
        // constraint values, so the Jacobian is reported as failed.
        if (!ok) return finish(-2);
        for (int j = 0; j < k; ++j) {
            double &e = J[static_cast<long>(j) * n + i];
            e = (p->nlc_values[j] - e) / h;
        }
    }
    return finish(0);
}
