// A one-dimensional problem for the line searches: x0 = 0 and direction 1, so every
// trial point is the step itself; the objective and its derivative come from the
// test, and every objective evaluation is recorded.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "nlp/core/nlp_line_search.h"
#include "nlp/problem/nlp_problem.h"
#include "numeric/numeric.h"

struct Line1D {
    NlpProblem p{};
    double x = 0, x0 = 0, g = 0, g0 = 0, d = 1, work = 0, pg = 0, rd = 0;
    std::function<double(double)> f;
    std::function<double(double)> df;
    std::function<bool(double)> fails;          // objective fails at t
    std::vector<double> trials;                 // steps of the objective calls
    int gradient_calls = 0;

    static int objective(NlpProblem *p) {
        Line1D *t = static_cast<Line1D *>(p->owner);
        t->trials.push_back(p->x[0]);
        if (t->fails && t->fails(p->x[0])) return 1;
        p->f = t->f(p->x[0]);
        return 0;
    }
    static int gradient(NlpProblem *p) {
        Line1D *t = static_cast<Line1D *>(p->owner);
        t->gradient_calls += 1;
        if (t->fails && t->fails(p->x[0])) return 1;
        p->gradient[0] = t->df ? t->df(p->x[0]) : 0.0;
        return 0;
    }
    // f and df along the line; first trial step 1 (DAMPSTEP at a fresh start).
    Line1D(std::function<double(double)> fn, std::function<double(double)> dfn) : f(std::move(fn)), df(std::move(dfn)) {
        p.n = 1;
        p.packed_len = 1;
        p.technique = kNlpQuanew;
        p.x = &x;
        p.x0 = &x0;
        p.gradient = &g;
        p.step_vec = &g0;
        p.direction = &d;
        p.work = &work;
        p.proj_gradient = &pg;
        p.ls_reduced_dir = &rd;
        p.owner = this;
        p.objective_fn = &objective;
        p.gradient_fn = &gradient;
        p.deriv_level = 1;
        p.ls_precision = 0.1;
        p.instep = 1.0;
        p.damp_step = 2.0;
        p.step = 1.0;
        p.iter_since_restart = 0;
        p.max_step = kNumBig;
        p.max_step_iters = 0;
        p.max_feasible_step = kNumBig;
        p.step_warn = 1e20;
        p.f_decrease = num_missing;
        p.fconv = 2.220446049250313e-13;
        p.gconv = 1e-8;
        p.absgconv = 1e-5;
        p.fdigits = 12.653559774527022;
        p.line_searches = 0;
    }
    // Caller's part of the contract at x0 = 0.
    void prepare() {
        x = x0 = 0.0;
        p.f = f(0.0);
        p.prev_f = p.f;
        g = df ? df(0.0) : 0.0;
        g0 = g;
        p.max_proj_grad = std::fabs(g);
        trials.clear();
        gradient_calls = 0;
    }
    int run(int method) {
        prepare();
        return nlp_line_search_routine(method)(&p);
    }
};
