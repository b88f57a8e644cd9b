// A small problem record for the finite-difference routines: an objective (and,
// optionally, its terms, gradient and constraints) given by the test, with every
// objective evaluation point recorded.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "nlp/problem/nlp_problem.h"
#include "numeric/numeric.h"

// Turns plain callables into the callbacks of a problem record and logs where the objective is
// evaluated. The static callbacks recover the fixture through p->owner, and p points into the
// fixture's own vectors, so the object must stay where it was built. Construction, with_terms and
// with_constraints each end in evaluate, which brings the stored values up to date at x and then
// empties the log, leaving only later calls in it.
struct FdProblem {
    NlpProblem p{};
    std::vector<double> x, x0, g, work, h, lower, upper, fd_work, fd_steps, terms, nlc, jac;
    std::vector<int> status;
    std::function<double(const double *)> f;
    std::function<void(const double *, double *)> grad;          // analytic gradient
    std::function<void(const double *, double *)> residuals;     // the m terms
    std::function<void(const double *, double *)> constraints;
    std::function<bool(const double *)> fails;
    std::vector<std::vector<double>> points;                      // objective calls
    int gradient_calls = 0;

    static FdProblem *of(NlpProblem *p) { return static_cast<FdProblem *>(p->owner); }
    static int objective(NlpProblem *p) {
        FdProblem *t = of(p);
        // Logged before the failure test, so points that fail are recorded too.
        t->points.emplace_back(p->x, p->x + p->n);
        // A failure returns early and leaves p->f, the terms and the constraint values as they
        // were.
        if (t->fails && t->fails(p->x)) return 1;
        if (t->residuals) {
            t->residuals(p->x, p->residuals);
            double s = 0;
            // Half the sum of squares: terms 1 and 2 give 0.5 + 2 = 2.5.
            for (int j = 0; j < p->m; ++j) s += 0.5 * p->residuals[j] * p->residuals[j];
            p->f = s;
        } else {
            p->f = t->f(p->x);
        }
        if (t->constraints) t->constraints(p->x, p->nlc_values);
        return 0;
    }
    // Failed calls are counted as well. grad has to be set before this runs, since calling an
    // empty std::function throws.
    static int gradient(NlpProblem *p) {
        FdProblem *t = of(p);
        t->gradient_calls += 1;
        if (t->fails && t->fails(p->x)) return 1;
        t->grad(p->x, p->gradient);
        return 0;
    }
    FdProblem(int n, std::function<double(const double *)> fn, std::vector<double> start) : f(fn) {
        size_t un = static_cast<size_t>(n);
        x = start;
        x0.assign(un, 0);
        g.assign(un, 0);
        work.assign(un, 0);
        h.assign(un * (un + 1) / 2, 0);
        lower.assign(un, -kNumBig);
        upper.assign(un, kNumBig);
        fd_work.assign(2 * un + 8, 0);
        fd_steps.assign(2 * un, 0);
        status.assign(un, 0);
        p.n = n;
        p.packed_len = n * (n + 1) / 2;
        p.x = x.data();
        p.x0 = x0.data();
        p.gradient = g.data();
        p.work = work.data();
        p.hessian = h.data();
        p.lower = lower.data();
        p.upper = upper.data();
        p.status = status.data();
        p.fd_work = fd_work.data();
        p.fd_steps = fd_steps.data();
        p.plain_objective = 1;
        p.fdigits = 12.653559774527022;
        p.cdigits = 15.653559774527022;
        p.owner = this;
        p.objective_fn = &objective;
        p.gradient_fn = &gradient;
        p.fd_code = 1;
        p.phase = 4.0;
        // Must come last, because the objective reads p.owner, p.n and p.x.
        evaluate();
    }
    void evaluate() {
        // With neither callable set this is skipped, so a problem made only of terms can be
        // constructed with an empty f and completed by with_terms. Constraints alone do not
        // trigger an evaluation.
        if (residuals || f) objective(&p);
        points.clear();
    }
    // Once set, the terms take precedence over f in the objective.
    void with_terms(int m, std::function<void(const double *, double *)> r) {
        residuals = r;
        terms.assign(static_cast<size_t>(m), 0);
        // The size now depends on m as well: n = 3 and m = 5 give 21 entries instead of 14. The
        // storage may move, so the pointer is renewed.
        fd_work.assign(static_cast<size_t>(2 * m + p.n + 8), 0);
        p.fd_work = fd_work.data();
        p.m = m;
        p.residuals = terms.data();
        p.plain_objective = 0;
        evaluate();
    }
    void with_constraints(int k, std::function<void(const double *, double *)> c) {
        constraints = c;
        nlc.assign(static_cast<size_t>(k), 0);
        // Room for k rows of n derivatives, zero until something fills them; the objective
        // callback writes only the constraint values.
        jac.assign(static_cast<size_t>(k * p.n), 0);
        p.n_nlc = k;
        p.has_nonlinear = 1;
        p.nlc_values = nlc.data();
        p.nlc_jacobian = jac.data();
        evaluate();
    }
};
