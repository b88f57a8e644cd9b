// The procedure context as the set-up leaves it: option defaults and derived defaults,
// parameters and their grid, RANDOM levels in nesting order, and bounds from BOUNDS chains.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "numeric/numeric.h"
#include "proc/parse/vt_parse_internal.h"   // the BOUNDS chain reader, tested directly
#include "tests/support/setup_fixture.h"

namespace {

// Comparing bit patterns makes a default that is off by one unit in the last place fail, which a
// decimal literal in the test could hide.
uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Each test runs a real step and makes its checks inside the look callback, while the set-up
// context exists. Checks on the log and the status come after the run, from the returned SetupRun.
class SetupContext : public ::testing::Test {
  protected:
    // Three rows: a=1 holds b=1 and b=2, a=2 holds b=1. SUBJECT=a therefore has two subjects and
    // SUBJECT=b(a) three.
    void SetUp() override { data_ = setup_write_csv("ctx.csv", "a,b,y\n1,1,2.5\n1,2,3.1\n2,1,1.9\n"); }
    // Runs "proc vantrel data=... <options>; <statements>" and hands the context to look.
    SetupRun run(const std::string &options, const std::string &statements,
                 const std::function<void(const ProcContext *)> &look) {
        // One test calls run several times on the same fixture, so the flag is cleared first;
        // otherwise an earlier run would hide a step that ended before its context was shown.
        seen_ = false;
        SetupRun r = setup_inspect("proc vantrel data='" + data_ + "' " + options + ";" + statements,
                                   [&](const ProcContext *ctx) {
                                       seen_ = true;
                                       look(ctx);
                                   });
        // Without this check a step that failed early would pass, since none of the expectations
        // in look would have run. ASSERT_TRUE cannot be used here because the function returns a
        // value.
        EXPECT_TRUE(seen_) << options << statements << "\n" << r.log;
        return r;
    }
    std::string data_;
    bool seen_ = false;
};

// Neither mu nor s2 is a data set variable or assigned, so both become implicit parameters: this
// model has two.
const char *kModel = "model y ~ normal(mu, s2);";
// The same model with one RANDOM level and one effect; su becomes a third implicit parameter.
const char *kRandom = "model y ~ normal(mu + u, s2); random u ~ normal(0, su) subject=a;";

TEST_F(SetupContext, OptionDefaults) {
    SetupRun r = run("", kRandom, [](const ProcContext *c) {
        EXPECT_EQ(bits(c->log_2pi), 0x3FFD67F1C864BEB5u);
        EXPECT_EQ(bits(c->singchol), 0x3D73880000000002u);
        EXPECT_EQ(bits(c->singsweep), 0x3D73880000000002u);
        EXPECT_EQ(bits(c->singvar), 0x3D73880000000002u);
        EXPECT_EQ(bits(c->ebtol), 0x3D73880000000002u);
        // -1 means that QPOINTS= was not given; a given value such as 5 replaces it, as the next
        // test shows.
        EXPECT_EQ(c->qpoints_option, -1);
        EXPECT_EQ(c->qscalefac, 1.0);
        EXPECT_EQ(c->ebsteps, 50);
        EXPECT_EQ(c->ebsubsteps, 20);
        EXPECT_EQ(c->ebssfrac, 0.8);
        EXPECT_EQ(c->qtol, 1e-4);
        EXPECT_EQ(c->btol, 0.01);
        EXPECT_EQ(c->ebsstol, 1e-8);
        EXPECT_EQ(c->ebmtol, 1e-5);
        EXPECT_EQ(c->alpha, 0.05);
        // The value -1 goes with df_given 0; DF=3 changes both, to 3 and 1.
        EXPECT_EQ(c->df, -1.0);
        EXPECT_EQ(c->df_given, 0);
        EXPECT_EQ(c->qfac, 10.0);
        EXPECT_EQ(c->qmax, 31.0);
        EXPECT_EQ(c->adaptive, 1);
        EXPECT_EQ(c->adaptive_scale, 1);
        EXPECT_EQ(c->use_external_optimizer, 1);
        EXPECT_EQ(c->method, kVtMethodGauss);
        EXPECT_EQ(c->n_best, 1);
        EXPECT_EQ(c->threads_on, 0);
        EXPECT_EQ(c->threads_state, kVtThreadsNotAsked);
        EXPECT_GE(c->seed, 1);   // resolved from the clock
        EXPECT_NE(c->output_manager, nullptr);
        ASSERT_NE(c->optrec, nullptr);
        EXPECT_EQ(c->optrec->owner, c);
        // The optimizer record shares the context's parameter vector instead of holding a copy.
        // The program's parameter cells point into the same vector, so a point stored there is
        // seen by both.
        EXPECT_EQ(c->optrec->x, c->x);
        EXPECT_EQ(c->optrec->iteration_count, -1);
        EXPECT_EQ(c->optrec->fd_code, 0);      // GAUSS with one level: analytic gradient
        EXPECT_EQ(c->optrec->fd_hessian, 1);   // forward differences of the gradient
        EXPECT_EQ(c->nlp_job->want_cov, 1);
    });
    EXPECT_EQ(r.status, 0) << r.log;
}

TEST_F(SetupContext, OptionValuesAndDerivedDefaults) {
    // QMAX and QFAC defaults depend on the method and on NOAD. ISAMP gives 160 and 50, or 310 and
    // 50 with NOAD; GAUSS gives 31 and 10, or 61 and 10 with NOAD. The last row shows that given
    // values, 7 and 3, replace the derived ones.
    struct Case {
        const char *options;
        double qmax, qfac;
        int method;
    } cases[] = {
        {"method=isamp noad", 310, 50, 3},
        {"method=isamp", 160, 50, 3},
        {"noad", 61, 10, 0},
        {"method=gauss", 31, 10, 0},
        {"method=isamp qmax=7 qfac=3", 7, 3, 3},
    };
    for (const Case &k : cases)
        run(k.options, kRandom, [&](const ProcContext *c) {
            EXPECT_EQ(c->qmax, k.qmax) << k.options;
            EXPECT_EQ(c->qfac, k.qfac) << k.options;
            EXPECT_EQ(c->method, k.method) << k.options;
        });
    // Some options set two fields: LOGNOTE=2 turns lognote on and puts 2 in note_level, and
    // EBSTEPS=7 also sets ebsteps_given. NOADSCALE clears adaptive_scale but leaves adaptive at 1.
    run("qpoints=5 df=3 znlp seed=123 alpha=0.1 noadscale ebsteps=7 itdetails lognote=2", kRandom,
        [](const ProcContext *c) {
            EXPECT_EQ(c->qpoints_option, 5);
            EXPECT_EQ(c->df, 3.0);
            EXPECT_EQ(c->df_given, 1);
            EXPECT_EQ(c->use_external_optimizer, 0);
            EXPECT_EQ(c->seed, 123);
            EXPECT_EQ(c->alpha, 0.1);
            EXPECT_EQ(c->adaptive, 1);
            EXPECT_EQ(c->adaptive_scale, 0);
            EXPECT_EQ(c->ebsteps, 7);
            EXPECT_EQ(c->ebsteps_given, 1);
            EXPECT_EQ(c->itdetails, 1);
            EXPECT_EQ(c->lognote, 1);
            EXPECT_EQ(c->note_level, 2);
        });
    // A negative seed is resolved from the clock.
    run("seed=-5", kRandom, [](const ProcContext *c) {
        // A clock seed differs from run to run, so just its range can be checked: from 1 to 2^31 -
        // 2.
        EXPECT_GE(c->seed, 1);
        EXPECT_LE(c->seed, 2147483646);
    });
    // Without RANDOM: no rule to choose, no adaptive quadrature.
    run("", kModel, [](const ProcContext *c) {
        EXPECT_EQ(c->qpoints, 0);
        EXPECT_EQ(c->adaptive, 0);
        EXPECT_EQ(c->n_random, 0);
        // The levels array must exist even with no RANDOM statement, since its first entry is read
        // here and has to be null.
        EXPECT_EQ(c->levels[0], nullptr);
        // One sum checks three counts: as counts are not negative, it is zero only when each of
        // them is.
        EXPECT_EQ(c->n_contrast + c->n_estimate + c->n_predict, 0);
        EXPECT_EQ(c->parms_data, nullptr);
    });
    // FIRO uses finite-difference gradients, central with FD=CENTRAL; FDHESSIAN is dropped.
    SetupRun r = run("method=firo fd=central fdhessian", kRandom, [](const ProcContext *c) {
        // FD=CENTRAL gives code 2, where the analytic gradient of OptionDefaults gives 0.
        // fd_hessian is 0 although FDHESSIAN was asked for, and dropping the option raises the
        // severity to 4 without stopping the step.
        EXPECT_EQ(c->optrec->fd_code, 2);
        EXPECT_EQ(c->optrec->fd_hessian, 0);
        EXPECT_EQ(c->severity, 4);
    });
    EXPECT_NE(r.log.find("FDHESSIAN is ignored with METHOD=FIRO"), std::string::npos) << r.log;
    run("technique=none", kModel, [](const ProcContext *c) { EXPECT_EQ(c->technique_none, 1); });
}

// Whether the log-likelihood is quadratic in the random effects, from the compiled
// program: a normal response whose mean is affine in the effects and whose variance is
// free of them, or a general log-likelihood of degree two; anything else is not.
// NTHREADS= turns the threads on; NOSORTSUB and methods other than GAUSS turn them off
// again, each with its message, and the switch keeps the first reason.
TEST_F(SetupContext, ThreadsSwitchAndWhyItIsOff) {
    struct Case {
        const char *options;
        uint8_t on;
        VtThreadsState state;
        // One letter for each message: N for a line that names NOSORTSUB, M for one that names
        // METHOD. "NM" means that both were written, in that order, although the state keeps the
        // NOSORTSUB reason. With threads not asked for, the same options write neither.
        const char *messages;   // the thread messages of the log, in order
    } cases[] = {
        {"", 0, kVtThreadsNotAsked, ""},
        {"nthreads=0", 0, kVtThreadsNotAsked, ""},
        {"nthreads=2", 1, kVtThreadsOn, ""},
        {"nthreads=-1", 1, kVtThreadsOn, ""},
        {"nthreads=2 nosortsub", 0, kVtThreadsOffNosortsub, "N"},
        {"nthreads=2 method=isamp", 0, kVtThreadsOffMethod, "M"},
        {"nthreads=2 nosortsub method=isamp", 0, kVtThreadsOffNosortsub, "NM"},
        {"nosortsub method=isamp", 0, kVtThreadsNotAsked, ""},
    };
    for (const Case &k : cases) {
        SetupRun r = run(k.options, kRandom, [&](const ProcContext *c) {
            EXPECT_EQ(c->threads_on, k.on) << k.options;
            EXPECT_EQ(c->threads_state, k.state) << k.options;
        });
        std::string seen;
        // Looks at each log line that mentions NTHREADS once, however often the word stands in it,
        // by moving on to the end of the line after each hit.
        for (size_t at = 0; (at = r.log.find("NTHREADS", at)) != std::string::npos; at++) {
            const size_t end = r.log.find('\n', at);
            const std::string line = r.log.substr(at, end - at);
            // NOSORTSUB is looked for first, so a line with both words counts as N; a line with
            // neither adds nothing.
            seen += line.find("NOSORTSUB") != std::string::npos ? "N" : line.find("METHOD") != std::string::npos ? "M" : "";
            // On a last line without a newline, at becomes size - 1 and the loop's at++ makes it
            // size, where find gives npos and the loop ends. Leaving at as npos would let at++
            // wrap to 0 and start the search again.
            at = end == std::string::npos ? r.log.size() - 1 : end;
        }
        EXPECT_EQ(seen, k.messages) << k.options << "\n" << r.log;
    }
}

TEST_F(SetupContext, LogLikelihoodQuadraticInTheEffects) {
    struct Case {
        const char *statements;
        bool quadratic;
    };
    // Two effects of one level, with means 0 and 0 and the covariance given as a packed lower
    // triangle: g1, 0, g2.
    const char *kSlope = " random u v ~ normal([0, 0], [g1, 0, g2]) subject=a;";
    // A branch on b keeps the form quadratic because b is fixed within an observation, while a
    // branch on u makes it piecewise even though both arms are affine. u*v in the mean is squared
    // by the normal density and gives degree four. An effect in the variance or inside exp fails
    // too, as does a general log-likelihood with a fourth power.
    const Case cases[] = {
        {"model y ~ normal(b0 + u + (b1 + v)*b, s2);", true},
        {"if b > 1 then m = b0 + u*b; else m = b0 + v; model y ~ normal(m, s2);", true},
        {"ll = -0.5*((y - b0 - u - v*b)**2/s2 + log(s2)); model y ~ general(ll);", true},
        {"model y ~ normal(exp(b0 + u) + v, s2);", false},
        {"model y ~ normal(b0 + u*v, s2);", false},
        {"model y ~ normal(b0 + u + v, s2*exp(u));", false},
        {"if u > 0 then m = b0 + u; else m = b0 - u; model y ~ normal(m + v, s2);", false},
        {"p = 1/(1 + exp(-(b0 + u + v*b))); model y ~ binary(p);", false},
        {"model y ~ poisson(exp(b0 + u + v*b));", false},
        {"ll = -0.5*((y - b0 - u - v*b)**4/s2 + log(s2)); model y ~ general(ll);", false},
    };
    for (const Case &c : cases) {
        SetupRun r = run("", std::string(c.statements) + kSlope, [&](const ProcContext *ctx) {
            EXPECT_EQ(bool(ctx->ll_quadratic), c.quadratic) << c.statements;
        });
        EXPECT_EQ(r.status, 0) << c.statements << "\n" << r.log;
    }
}

TEST_F(SetupContext, ParametersStartingValuesAndGrid) {
    // One value list after several names belongs to each of them, so three parameters with two
    // values each span a grid of 2*2*2 = 8 points.
    run("", "parms a1 b1 c1 = 1 2; model y ~ normal(a1 + b1 + c1, 1);", [](const ProcContext *c) {
        ASSERT_EQ(c->n_params, 3);
        EXPECT_EQ(c->grid_size, 8);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(c->params[i].n_start, 2);
            EXPECT_EQ(c->params[i].start_values[0], 1.0);
            EXPECT_EQ(c->params[i].start_values[1], 2.0);
            // Without BOUNDS a parameter still has both limits, set to -kNumBig and kNumBig.
            EXPECT_EQ(c->params[i].lower, -kNumBig);
            EXPECT_EQ(c->params[i].upper, kNumBig);
            // The program reads each parameter from the parameter vector.
            EXPECT_EQ(c->param_list->entries[i]->value, &c->x[i]);
            EXPECT_EQ(c->param_list->entries[i]->kind_c, 0x14);
        }
        EXPECT_EQ(std::string(c->params[2].name, 2), "c1");
    });
    // z is not in PARMS, so it is appended after a1 with the single starting value 1. It does not
    // enlarge the grid, which stays at 3*1 = 3 points, and x starts at the first of them.
    run("", "parms a1 = 1 to 3; model y ~ normal(a1 + z, 1);", [](const ProcContext *c) {
        ASSERT_EQ(c->n_params, 2);
        EXPECT_EQ(std::string(c->params[1].name, 1), "z");
        EXPECT_EQ(c->params[1].n_start, 1);
        EXPECT_EQ(c->params[1].start_values[0], 1.0);
        EXPECT_EQ(c->grid_size, 3);
        EXPECT_EQ(c->x[0], 1.0);
    });
    // BEST=10 asks for more points than the grid of 2*2 = 4 has, so n_best is cut to 4.
    run("", "parms a1 = 1 2 b1 = 1 2 / best=10; model y ~ normal(a1, b1);",
        [](const ProcContext *c) { EXPECT_EQ(c->n_best, 4); });
}

// An element that the statements assign through its array is defined, as if assigned by
// name: it is no implicit parameter. Before, every listed element became a parameter with
// starting value 1 that nothing in the likelihood depended on.
TEST_F(SetupContext, ArrayElementsAssignedThroughTheirArrayAreDefined) {
    // s2 comes first in each result because PARMS lists it; what follows are the names nothing
    // defines. In the last row just e[1] is assigned, yet e2 is no parameter either: one
    // assignment through the array defines its whole list.
    const struct {
        const char *statements;
        const char *params;   // the parameter names in order, blank-separated
    } cases[] = {
        {"array e[2] e1 e2; do i = 1 to 2; e[i] = i; end;", "s2"},
        {"array e[2] e1-e2; do i = 1 to 2; e[i] = i; end;", "s2"},
        {"array e[*] e1 e2; do i = 1 to 2; e[i] = i; end;", "s2"},
        // Named elements, referred to by name afterwards.
        {"array e[2]; do i = 1 to 2; e[i] = i; end; w = e1 + e2;", "s2"},
        // Listing an element in an array defines nothing by itself.
        {"array e[2] e1 e2; w = e1;", "s2 e1 e2"},
        {"array e[2] e1 e2; e[1] = 1; w = e[2];", "s2"},
    };
    for (const auto &c : cases) {
        // The model reads e[1] in each case, which shows that reading through the array does not
        // define its elements.
        run("", std::string("parms s2=1; ") + c.statements + " model y ~ normal(e[1], s2);", [&](const ProcContext *ctx) {
            std::string names;
            for (int i = 0; i < ctx->n_params; i++)
                names += (i ? " " : "") + std::string(ctx->params[i].name, size_t(ctx->params[i].name_len));
            EXPECT_EQ(names, c.params) << c.statements;
        });
    }
    // A parameter assigned through an array is told as one assigned by name is.
    SetupRun r = setup_run("proc vantrel data='" + data_ +
                           "'; parms b=1 s2=1; array e[1] b; e[1] = 2; model y ~ normal(b, s2);");
    // b is both a PARMS name and the array's element, so the assignment to e[1] has to be reported
    // under the name b.
    EXPECT_NE(r.log.find("The parameter b is assigned a value"), std::string::npos) << r.log;
}

TEST_F(SetupContext, ParmsDataSets) {
    // The long form has one row for each value. The second b0 row adds a starting value to b0
    // instead of a new parameter, so the grid is 2*1 = 2.
    setup_write_csv("prow.csv", "Parameter,Estimate\nb0,1\ns2,2\nb0,3\n");
    run("", "parms / data='prow.csv'; model y ~ normal(b0, s2);", [](const ProcContext *c) {
        ASSERT_EQ(c->n_params, 2);
        EXPECT_EQ(std::string(c->params[0].name, 2), "b0");
        EXPECT_EQ(c->params[0].n_start, 2);
        EXPECT_EQ(c->params[0].start_values[1], 3.0);
        EXPECT_EQ(c->params[1].n_start, 1);
        EXPECT_EQ(c->params[1].start_values[0], 2.0);
        EXPECT_EQ(c->grid_size, 2);
        EXPECT_EQ(c->parms_data_used, 1);
    });
    // The wide form has one column for each parameter and one row for each grid point. Rows are
    // not crossed: b0 and s2 both have two values, yet the grid has 2 points, not 4, and the
    // implicit k adds none.
    setup_write_csv("pcol.csv", "b0,s2\n1,2\n.,4\n");
    run("", "parms / data='pcol.csv'; model y ~ normal(b0 + k, s2);", [](const ProcContext *c) {
        ASSERT_EQ(c->n_params, 3);   // b0, s2 from the data set, then the implicit k
        EXPECT_EQ(c->grid_size, 2);
        EXPECT_EQ(c->params[0].start_values[1], 1.0);   // a missing value starts at 1
        EXPECT_EQ(c->params[1].start_values[1], 4.0);
        EXPECT_EQ(std::string(c->params[2].name, 1), "k");
    });
    // The three failures are a column holding text, a Parameter column without its Estimate
    // column, and a header without rows. The first two end with 3000; the last is an ordinary wide
    // data set that yields no starting value and ends with 1012.
    struct Bad {
        const char *csv;
        int status;
        const char *message;
    } bad[] = {
        {"b0,who\n1,x\n", 3000, "must be numeric"},
        {"Parameter,Value\nb0,1\n", 3000, "but no Estimate variable"},
        {"b0,s2\n", 1012, "No starting value is given for the parameter b0"},
    };
    for (const Bad &b : bad) {
        setup_write_csv("pbad.csv", b.csv);
        // Called through setup_run because run would also demand that the context was shown, which
        // is not what these failing steps are about.
        SetupRun r = setup_run("proc vantrel data='" + data_ + "'; parms / data='pbad.csv'; model y ~ normal(b0, s2);");
        EXPECT_EQ(r.status, b.status) << b.csv << "\n" << r.log;
        EXPECT_NE(r.log.find(b.message), std::string::npos) << b.csv << "\n" << r.log;
    }
}

TEST_F(SetupContext, RandomLevelsInnermostFirst) {
    run("", "model y ~ normal(mu + u + v, s2); random u ~ normal(0, su) subject=a; random v ~ normal(0, sv) subject=b(a);",
        [](const ProcContext *c) {
            ASSERT_EQ(c->n_random, 2);
            // The statement for a comes first, but b(a) is nested in a and therefore takes level
            // 0. The order of levels follows the nesting, not the text.
            EXPECT_EQ(std::string(c->levels[0]->subject_var->name, 1), "b");
            EXPECT_EQ(std::string(c->levels[1]->subject_var->name, 1), "a");
            EXPECT_EQ(c->joint_size, 2);
            EXPECT_EQ(c->random_present, 1);
        });
    run("", "model y ~ normal(mu + u1 + u2, s2); random u1 u2 ~ normal([0,0],[s11,s21,s22]) subject=a;",
        [](const ProcContext *c) {
            const RandomLevel *l = c->levels[0];
            EXPECT_EQ(l->n_effects, 2);
            // Two means and three covariance entries make 5 expressions; the packed triangle of
            // two effects has 2*3/2 = 3 entries.
            EXPECT_EQ(l->n_exprs, 5);
            EXPECT_EQ(l->n_packed, 3);
            // The program's cell for an effect is its place in the level's effects array, so a
            // value stored there is what the program reads next.
            EXPECT_EQ(l->effect_names.entries[1]->value, &l->effects[1]);
        });
    run("", "model y ~ normal(mu + u, s2); random u ~ discrete([0, p1], [1, p2]) subject=a;", [](const ProcContext *c) {
        const RandomLevel *l = c->levels[0];
        EXPECT_EQ(l->n_points, 3);
        EXPECT_EQ(l->support_size, 6);
        // The DISCRETE distribution picks the method and switches the adaptive rule off by itself;
        // no METHOD= or NOAD is given here.
        EXPECT_EQ(c->method, kVtMethodDiscrete);
        EXPECT_EQ(c->adaptive, 0);
    });
    run("outr=work.re", kRandom, [](const ProcContext *c) {
        // OUTR= makes the level open its own data set even though RANDOM names none. It gets the
        // made-up name _R_a_0, and out_named stays 0.
        EXPECT_STREQ(c->level_name_buf, "_R_a_0");
        EXPECT_NE(c->levels[0]->out_ds, nullptr);
        EXPECT_EQ(c->levels[0]->out_named, 0);
        EXPECT_EQ(c->re_out[0], 1);
    });
}

TEST_F(SetupContext, BoundsChainsBecomeParameterBounds) {
    // The default distance by which a strict bound is moved inwards: 0 < a1 < 1 becomes 1e-8 to 1
    // - 1e-8, while <= and >= keep their constant unchanged.
    const double eps = 1e-8;
    // A chain bounds each name in its list, so the first row gives both a1 and b1 the range 0 to
    // 1. Where two bounds fall on the same side, the tighter one is expected: 1 out of 0 and 1,
    // and 3 out of 5 and 3. A side without a bound keeps plus or minus kNumBig.
    struct Case {
        const char *bounds;
        double lo_a, hi_a, lo_b, hi_b;
    } cases[] = {
        {"bounds 0 <= a1 b1 <= 1;", 0, 1, 0, 1},
        {"bounds a1 > 0;", eps, kNumBig, -kNumBig, kNumBig},
        {"bounds 0 < a1 < 1, b1 >= 2;", eps, 1 - eps, 2, kNumBig},
        {"bounds a1 >= 0; bounds a1 >= 1;", 1, kNumBig, -kNumBig, kNumBig},
        {"bounds a1 <= 5, a1 <= 3;", -kNumBig, 3, -kNumBig, kNumBig},
        {"bounds 0 <= a1; bounds -2 < b1 <= -1;", 0, kNumBig, -2 + eps, -1},
    };
    for (const Case &k : cases)
        run("", std::string("parms a1=0.5 b1=2.5; ") + k.bounds + " model y ~ normal(a1, b1);", [&](const ProcContext *c) {
            const NlpProblem *p = c->optrec;
            // Asserted before the limits are read, because without bounds nothing here vouches for
            // the lower and upper arrays. PARMS lists a1 first, so index 0 is a1 and index 1 is
            // b1.
            ASSERT_EQ(p->has_bounds, 1) << k.bounds;
            EXPECT_EQ(p->lower[0], k.lo_a) << k.bounds;
            EXPECT_EQ(p->upper[0], k.hi_a) << k.bounds;
            EXPECT_EQ(p->lower[1], k.lo_b) << k.bounds;
            EXPECT_EQ(p->upper[1], k.hi_b) << k.bounds;
        });
    // LCEPS= replaces the default distance, so a1 > 0 becomes a lower limit of 1e-4.
    run("lceps=1e-4", "parms a1=1 b1=1; bounds a1 > 0; model y ~ normal(a1, b1);",
        [](const ProcContext *c) { EXPECT_EQ(c->optrec->lower[0], 1e-4); });
    run("", "parms a1=1 b1=1; model y ~ normal(a1, b1);", [](const ProcContext *c) { EXPECT_EQ(c->optrec->has_bounds, 0); });
}

TEST_F(SetupContext, DerivativeRequestsAndValueSlots) {
    // One level: first derivatives of _ll by what it depends on (b0, b1, s2, u; su only enters
    // the covariance), second derivatives of its u result by parameters and effect (analytic
    // gradient), third by the effect.
    run("", "parms b0=1 b1=1 s2=1 su=1; mu = b0 + b1*b + u; model y ~ normal(mu, s2); random u ~ normal(0, su) subject=a;",
        [](const ProcContext *c) {
            const RandomLevel *l = c->levels[0];
            ASSERT_NE(l->d1_request, nullptr);
            // Five variables are the four parameters and u. _ll has just four first derivatives
            // because su does not occur in it.
            EXPECT_EQ(l->vars->count, 5);
            EXPECT_EQ(l->d1_request->results.count, 4);
            EXPECT_EQ(l->d1_effect_exprs->count, 1);
            EXPECT_EQ(c->re_second_derivs, 1);
            EXPECT_EQ(c->third_derivs, 1);
            EXPECT_EQ(c->mixed_derivs, 1);
            ASSERT_NE(l->d2_request, nullptr);
            EXPECT_EQ(l->d2_request->results.count, 4);   // (y - mu)/s2 by b0, b1, s2 and u
            ASSERT_NE(l->d3_request, nullptr);
            // The second derivative by u twice is -1/s2, which still depends on s2, so at least
            // one third derivative cannot vanish.
            EXPECT_GE(l->d3_request->results.count, 1);
            // Covariance expressions (0 and su): su is the only derivative.
            EXPECT_EQ(l->expr_deriv_request->results.count, 1);
            // Value slots hold the program's cells once the compile has ended.
            EXPECT_NE(c->ll_value, nullptr);
            EXPECT_NE(c->response_value, nullptr);
            for (int k = 0; k < l->d1_exprs->count; k++) EXPECT_NE(l->d1_slots[k], nullptr);
            // Expression 0 is the effect's mean and expression 1 its variance su, the one with a
            // cell in the program.
            EXPECT_NE(l->expr_values[1], nullptr);
        });
    // NOAD: no second or third derivatives; NOADSCALE: no third.
    run("noad", "model y ~ normal(mu + u, s2); random u ~ normal(0, su) subject=a;", [](const ProcContext *c) {
        EXPECT_EQ(c->re_second_derivs, 0);
        EXPECT_EQ(c->levels[0]->d2_request, nullptr);
    });
    run("noadscale", "model y ~ normal(mu + u, s2); random u ~ normal(0, su) subject=a;", [](const ProcContext *c) {
        // Unlike NOAD above, NOADSCALE keeps the second derivatives and drops just the third.
        EXPECT_NE(c->levels[0]->d2_request, nullptr);
        EXPECT_EQ(c->levels[0]->d3_request, nullptr);
    });
    // Without RANDOM: the gradient by the parameters.
    run("", "parms b0=1 s2=1; model y ~ normal(b0, s2);", [](const ProcContext *c) {
        // With no level to hold it, the request sits in the context itself, with one result each
        // for b0 and s2.
        ASSERT_NE(c->deriv_request, nullptr);
        EXPECT_EQ(c->deriv_request->results.count, 2);
        EXPECT_NE(c->grad_values[0], nullptr);
    });
    // Several levels: one joint request over the parameters and every effect.
    run("", "model y ~ normal(mu + u + v, s2); random u ~ normal(0, su) subject=a; random v ~ normal(0, sv) subject=b(a);",
        [](const ProcContext *c) {
            ASSERT_NE(c->joint_d1, nullptr);
            // The joint variables are the parameters followed by both effects. With mu, s2, su and
            // sv as parameters that makes 4 + 2 = 6.
            EXPECT_EQ(c->joint_vars->count, c->n_params + 2);
            EXPECT_EQ(c->joint_d1_effect_exprs->count, 2);
            // Each level sees the parameters' results and its own effect's, rebased.
            const int n = c->n_params;
            // A level numbers its variables on its own: 0 to n - 1 are the parameters and n is its
            // one effect. With n = 4, the effects stand at 4 and 5 in the joint list, but each
            // level calls its own effect 4.
            for (int l = 0; l < 2; l++) {
                const RandomLevel *lv = c->levels[l];
                ASSERT_NE(lv->d1_request, nullptr);
                int own = 0;
                for (int k = 0; k < lv->d1_request->results.count; k++) {
                    EXPECT_LE(lv->d1_request->wrt[k], n);
                    if (lv->d1_request->wrt[k] == n) {
                        own++;
                        // joint_pos[0] is the place of this level's effect among the joint
                        // results. Both requests must hold the same expression object there, not
                        // an equal copy.
                        EXPECT_EQ(lv->d1_request->results.entries[k], c->joint_d1->results.entries[lv->joint_pos[0]]);
                        // Following the joint request's own numbering from that place must lead
                        // back to this level's effect. A mix-up of u and v would pass the count
                        // below but fail here.
                        EXPECT_EQ(c->joint_vars->entries[c->joint_d1->wrt[lv->joint_pos[0]]], lv->effect_names.entries[0]);
                    }
                }
                // The checks inside the loop run just where the effect's result is found, so the
                // count shows that it is there, and once.
                EXPECT_EQ(own, 1);
                ASSERT_NE(lv->d2_request, nullptr);
                // A level with one effect differentiates one function, its first derivative by
                // that effect, so the function index is 0 throughout.
                for (int k = 0; k < lv->d2_request->results.count; k++) EXPECT_EQ(lv->d2_request->func[k], 0);
                EXPECT_GE(lv->d2_request->results.count, 1);
            }
        });
}

TEST_F(SetupContext, WorkArraysRestoreListAndGradientRecords) {
    // A retained variable the program assigns is restored before each integration point:
    // with the program's state area, where its cell is, or by the list of the others (a
    // retained PARMS name, whose cell is the module's).
    run("", "parms mu=1 s2=1 su=1; retain cnt 0 mu 1; cnt = cnt + 1; mu = mu; model y ~ normal(mu + u, s2); "
            "random u ~ normal(0, su) subject=a;",
        [](const ProcContext *c) {
            // The two retained variables take different routes: cnt is restored with the whole
            // state area, mu through the reset list, which therefore has one entry.
            EXPECT_EQ(c->keeps_program_state, 1);
            EXPECT_EQ(c->n_point_reset, 1);
            CompiledProgramRecord *prog = host_program_record(c->compile_area);
            const ProgramSymbol *cnt = nullptr, *mu = nullptr;
            // Finds both symbols by length and bytes, since a symbol's name comes with its length.
            for (const ProgramSymbol *s = prog->first; s; s = s->next) {
                if (s->name_len == 3 && std::memcmp(s->name, "cnt", 3) == 0) cnt = s;
                if (s->name_len == 2 && std::memcmp(s->name, "mu", 2) == 0) mu = s;
            }
            ASSERT_NE(cnt, nullptr);
            ASSERT_NE(mu, nullptr);
            const char *area = static_cast<const char *>(prog->state_a), *cell = static_cast<const char *>(cnt->value);
            // The cell of cnt must lie inside the state area, from its start up to but not
            // including its end; otherwise restoring that area would not restore cnt.
            EXPECT_TRUE(cell >= area && cell < area + prog->state_a_size);
            // The slot is read just when the count is right. A wrong count has already been
            // reported above, and reading the list then could go past its end.
            if (c->n_point_reset == 1) {
                EXPECT_EQ(c->point_reset_slots[0], mu->value);
            }
            const RandomLevel *l = c->levels[0];
            // diag_work has no storage of its own here: it starts two elements into q_work, so the
            // two must be kept and released together.
            EXPECT_EQ(l->diag_work, l->q_work + 2);
            EXPECT_NE(l->third_sum, nullptr);
            EXPECT_NE(l->inner_problem, nullptr);
            ASSERT_NE(c->input_cursor, nullptr);
            EXPECT_EQ(c->input_cursor->ds, c->input_ds);
            EXPECT_EQ(c->input_cursor->mode, 1);
        });
    // Gradient-record layouts: n values, the observation number, the subject value.
    setup_write_csv("grad.csv", "a,b,y,who\n1,1,2.5,anne1\n2,2,3.1,bert2\n");
    // Values, observation number and a numeric subject take 8 bytes each. Two parameters give 16 +
    // 8 + 8 = 32, and four give 32 + 8 + 8 = 48. Without RANDOM there is no subject, so three
    // parameters give 24 + 8 = 32. The character subject who also ends at 32.
    struct Case {
        const char *statements;
        int record_len;
    } cases[] = {
        {"parms b0=1 s2=1; model y ~ normal(b0 + u, s2); random u ~ normal(0, 1) subject=a;", 32},
        {"parms b0=1 s2=1; model y ~ normal(b0 + u, s2); random u ~ normal(0, 1) subject=who;", 32},
        {"parms b0=1 b1=1 s2=1; model y ~ normal(b0 + b1*b, s2);", 32},
        {"parms b0=1 b1=1 s2=1 s3=1; model y ~ normal(b0 + b1*b + s3 + u, s2); random u ~ normal(0, 1) subject=a;", 48},
    };
    for (const Case &k : cases) {
        // Uses setup_inspect directly because run reads ctx.csv, which has no character variable
        // to serve as a subject.
        SetupRun r = setup_inspect(std::string("proc vantrel data='grad.csv' subgradient=work.g;") + k.statements,
                                   [&](const ProcContext *c) {
                                       ASSERT_NE(c->grad_rec_desc, nullptr) << k.statements;
                                       EXPECT_EQ(c->grad_rec_desc->record_len, k.record_len) << k.statements;
                                       // The observation number follows the parameter values
                                       // directly: with two parameters it starts at byte 16.
                                       EXPECT_EQ(c->grad_rec_desc->obs_slot, c->grad_rec_desc->record + 8 * c->n_params);
                                   });
        EXPECT_EQ(r.status, 0) << r.log;
    }
}

// A chain whose relation has an empty side (which the grammar never builds) ends the run with
// a message instead of silently dropping the bounds that follow it.
TEST_F(SetupContext, MalformedBoundsChainIsReported) {
    // The step itself is valid. The callback builds a bad chain by hand and gives it to the
    // reader, which must end the run from inside the call.
    SetupRun r = run("", "parms a1=1 b1=1; model y ~ normal(a1, b1);", [](const ProcContext *cc) {
        // The callback gets a const context, but the reader needs a writable one, as it has during
        // a real parse.
        auto *c = const_cast<ProcContext *>(cc);
        // The record lives on the stack, which is enough because it is used during this one call;
        // the entries of its lists come from the compile area.
        BoundsRecord rec{};
        host_list_init(&rec.items, 2, c->compile_area);
        host_list_add(&rec.items, c->param_list->entries[0], c->compile_area);
        host_list_add(&rec.items, c->param_list->entries[1], c->compile_area);
        // The four bound lists are set up even though they stay empty, so that the refusal comes
        // from the chain and not from a half-built record.
        for (ExprList *l : {&rec.le_lower, &rec.le_upper, &rec.lt_lower, &rec.lt_upper}) host_list_init(l, 1, c->compile_area);
        SlotItem items[2] = {};
        rec.slot_items = items;
        const int32_t marks[4] = {0, 37, 1, 41};   // "<= a1 >= b1": nothing left of the first relation
        vt_bounds_statement(c, &rec, 4, marks);
        // Reached only if the reader returns, which means that it took the chain.
        ADD_FAILURE() << "the malformed chain was accepted";
    });
    EXPECT_EQ(r.status, 1012);
    EXPECT_NE(r.log.find("must bound a parameter by a constant"), std::string::npos) << r.log;
}

TEST_F(SetupContext, InferenceStatements) {
    run("ecov",
        "parms b0=1 b1=1 s2=1; model y ~ normal(b0 + b1*b + u, s2); random u ~ normal(0, 1) subject=a;"
        "contrast 'first' b0, b1; contrast 'second one' b0 - b1, b0, b1; estimate 'sum' b0 + b1;"
        "predict b0 + b1*b + u out=work.p;",
        [](const ProcContext *c) {
            // The two CONTRAST statements have 2 and 3 expressions: 5 rows in total and 3 at most
            // in one. The expressions of both stand in one list, so contrast_list and
            // contrast_values have 5 entries.
            EXPECT_EQ(c->n_contrast, 2);
            EXPECT_EQ(c->n_contrast_rows, 5);
            EXPECT_EQ(c->contrast_rows_max, 3);
            EXPECT_EQ(c->contrast_label_max, 10);
            EXPECT_EQ(c->contrast_list->count, 5);
            // The label is built from its stored length, because nothing here promises a
            // terminator.
            EXPECT_EQ(std::string(c->contrast_labels[1], size_t(c->contrast_label_len[1])), "second one");
            EXPECT_EQ(c->n_estimate, 1);
            EXPECT_EQ(c->estimate_list->count, 1);
            EXPECT_NE(c->estimate_cov, nullptr);
            EXPECT_EQ(c->n_predict, 1);
            // The PREDICT record begins with its data set pointer, so the record is read as a
            // pointer to one; it is set because OUT= opened work.p.
            EXPECT_NE(*static_cast<HostDataSet *const *>(c->predict_info), nullptr);
            EXPECT_NE(c->levels[0]->predict_deps, nullptr);
            EXPECT_EQ(c->mixed_derivs, 1);   // PREDICT asks for mixed second derivatives
            for (int k = 0; k < 5; k++) EXPECT_NE(c->contrast_values[k], nullptr);
            // The width is that of the longest label: "second one" has 10 characters, against 5
            // for "first" and 3 for "sum".
            EXPECT_EQ(c->label_width, 10);
        });
}

TEST_F(SetupContext, OptimizerTechniqueAndCriterionDefaults) {
    // The defaults for this problem size: the dual quasi-Newton technique and its criteria.
    run("", kModel, [](const ProcContext *c) {
        const NlpProblem *p = c->optrec;
        EXPECT_EQ(p->technique, 11);
        EXPECT_EQ(p->update, 1);
        EXPECT_EQ(p->line_search, 2);
        EXPECT_EQ(p->ls_precision, 0.4);
        EXPECT_EQ(p->max_iter, 200);
        EXPECT_EQ(p->max_func, 2000);
        EXPECT_EQ(p->absgconv, 1e-5);
        EXPECT_EQ(p->gconv, 1e-8);
        EXPECT_EQ(p->fconv, std::pow(10.0, -12.653559774527022));   // 10^-FDIGITS, FDIGITS = -log10(eps) - 3
        EXPECT_EQ(p->absfconv, 0);
        EXPECT_EQ(p->xconv, 0);
        EXPECT_EQ(p->absconv, -1.3407807929942596e154);           // -2^512: no bound on a minimum
        EXPECT_EQ(p->feas_tol, 1e-8);
        EXPECT_EQ(p->fd_switch, 100);
        EXPECT_EQ(p->max_time, kNumBig);
        // The packed triangle for the two parameters mu and s2 has 2*3/2 = 3 entries.
        EXPECT_EQ(p->packed_len, 3);
        EXPECT_EQ(c->nlp_job->g4, 60);
        EXPECT_EQ(c->nlp_job->deriv_kind, 4);
        EXPECT_NE(c->nlp_job->util_stream, nullptr);
    });
    // Several RANDOM levels loosen the gradient criteria. Their objective comes out of inner
    // searches (whose noise the end of a run measures) only where the response is not normal.
    run("gconv=1e-12", "model y ~ normal(mu + u + v, s2); random u ~ normal(0, su) subject=a; random v ~ normal(0, sv) subject=b(a);",
        [](const ProcContext *c) {
            // With two levels absgconv rises from 1e-5 to 1e-3, but the given GCONV=1e-12 is kept.
            // When it is not given, as in the next run, gconv rises from 1e-8 to 1e-6.
            EXPECT_EQ(c->optrec->absgconv, 1e-3);
            EXPECT_EQ(c->optrec->gconv, 1e-12);
            EXPECT_EQ(c->optrec->noisy_objective, 0.0);
        });
    run("", "model y ~ normal(mu + u + v, s2); random u ~ normal(0, su) subject=a; random v ~ normal(0, sv) subject=b(a);",
        [](const ProcContext *c) { EXPECT_EQ(c->optrec->gconv, 1e-6); });
    // The noise flag needs both conditions: several levels and a response that is not normal. Two
    // normal levels above and one Poisson level below each leave it at 0.
    run("", "model y ~ poisson(exp(mu + u + v)); random u ~ normal(0, su) subject=a; random v ~ normal(0, sv) subject=b(a);",
        [](const ProcContext *c) { EXPECT_NE(c->optrec->noisy_objective, 0.0); });
    run("", "model y ~ poisson(exp(mu + u)); random u ~ normal(0, su) subject=a;",
        [](const ProcContext *c) { EXPECT_EQ(c->optrec->noisy_objective, 0.0); });
    // The function limit depends on technique, MAXITER and derivatives. Finite differences
    // multiply it by ten: 2000 becomes 20000 with FD, and 500 becomes 5000 with MAXITER=10 as
    // well. An update that does not suit the technique is replaced and reported, and the step goes
    // on: DUQUAN with BFGS ends with update 1.
    struct Case {
        const char *options;
        int technique, update;
        double ls_precision, max_func;
        int grad_check;
        // Null means that the log is not checked for this row, not that the step must write
        // nothing.
        const char *message;
    } cases[] = {
        {"technique=quanew update=dbfgs", 11, 1, 0.4, 2000, 0, nullptr},
        {"technique=quanew update=dfp", 10, 2, 0.06, 2000, 0, nullptr},
        {"technique=duquan update=bfgs", 11, 1, 0.4, 2000, 0, "This update does not apply to the technique"},
        {"technique=congra update=dbfgs", 13, 1, 0.1, 4000, 0, "does not apply to the CONGRA technique"},
        {"technique=quanew maxiter=10", 11, 1, 0.4, 500, 0, nullptr},
        {"technique=quanew maxiter=10 fd", 11, 1, 0.4, 5000, 0, nullptr},
        {"gradcheck fd", 11, 1, 0.4, 20000, 0, "GRADCHECK is ignored with finite-difference derivatives"},
        {"gradcheck=detail", 11, 1, 0.4, 2000, 2, nullptr},
        // A Newton technique differences its Hessian every iteration: ten times the calls.
        {"technique=nrridg", 4, 0, 0.1, 5000, 0, nullptr},
    };
    for (const Case &k : cases) {
        SetupRun r = run(k.options, kModel, [&](const ProcContext *c) {
            const NlpProblem *p = c->optrec;
            EXPECT_EQ(p->technique, k.technique) << k.options;
            EXPECT_EQ(p->update, k.update) << k.options;
            EXPECT_EQ(p->ls_precision, k.ls_precision) << k.options;
            EXPECT_EQ(p->max_func, k.max_func) << k.options;
            EXPECT_EQ(p->grad_check, k.grad_check) << k.options;
        });
        if (k.message) {
            EXPECT_NE(r.log.find(k.message), std::string::npos) << k.options << "\n" << r.log;
        }
    }
    // MINITER above MAXITER raises MAXITER.
    SetupRun r = run("miniter=30 maxiter=10", kModel, [](const ProcContext *c) { EXPECT_EQ(c->optrec->max_iter, 30); });
    // The check on max_iter alone would not show that the user is told about the change, so the
    // log is searched too.
    EXPECT_NE(r.log.find("MAXITER is raised to MINITER"), std::string::npos) << r.log;
}

}  // namespace
