// The optimizer extension at library level: textbook problems posed through the
// instance's option record and solved through its callbacks, the event sequence, the
// covariance against closed forms, failures, fault injection and independent instances.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/core/host_core.h"
#include "host/ext/host_ext.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"

namespace {

// The caller's side: what a client of the extension keeps; found from the callbacks
// through the option record's problem link, as the procedure does.
struct Client {
    int kind = 0;                  // 0 Rosenbrock, 1 quadratic, 2 Wood
    std::vector<double> x;
    int value_calls = 0, gradient_calls = 0;
    int difference_calls = 0;      // value calls in the phase of difference gradients
    int fail_value_at = -1;        // value call index that fails
    bool wrong_gradient = false;   // the second gradient component has the wrong sign
    std::vector<int> events;       // event codes seen by the iteration callback
    std::vector<int> statuses;
    std::vector<double> row_f, row_grad, row_iter;   // the published records at each callback
    std::vector<std::vector<double>> row_x;
    int start_seen_at = -1;        // number of iteration callbacks before the start callback
    NlpProblem problem{};
};

Client *client_of(ZnloInstance *inst) { return static_cast<Client *>(inst->options->problem->owner); }

double objective(int kind, const double *x, double *g) {
    if (kind == 0) {
        double a = x[1] - x[0] * x[0], b = 1 - x[0];
        if (g) {
            g[0] = -400 * x[0] * a - 2 * b;
            g[1] = 200 * a;
        }
        return 100 * a * a + b * b;
    }
    if (kind == 1) {
        // 0.5 (x - c)'A(x - c) + 5, A = [[4,1,0],[1,3,1],[0,1,2]], c = (1, -2, 0.5).
        double d[3] = {x[0] - 1, x[1] + 2, x[2] - 0.5};
        double Ad[3] = {4 * d[0] + d[1], d[0] + 3 * d[1] + d[2], d[1] + 2 * d[2]};
        if (g)
            for (int i = 0; i < 3; ++i) g[i] = Ad[i];
        return 0.5 * (d[0] * Ad[0] + d[1] * Ad[1] + d[2] * Ad[2]) + 5;
    }
    if (kind == 3) {
        // (x0 + 1)^2 + (x1 - 2)^2 + x0 x1 / 2, whose box minimum at x0 >= 0 is (0, 2) with
        // gradient (3, 0); below 0 the model cannot be evaluated and gives the failure value
        // as the procedure's likelihood does for a negative variance.
        if (x[0] < 0) return kNlpFailValue;
        if (g) {
            g[0] = 2 * (x[0] + 1) + 0.5 * x[1];
            g[1] = 2 * (x[1] - 2) + 0.5 * x[0];
        }
        return (x[0] + 1) * (x[0] + 1) + (x[1] - 2) * (x[1] - 2) + 0.5 * x[0] * x[1];
    }
    // Wood
    double f = 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2) + 90 * std::pow(x[3] - x[2] * x[2], 2) +
               std::pow(1 - x[2], 2) + 10.1 * (std::pow(x[1] - 1, 2) + std::pow(x[3] - 1, 2)) +
               19.8 * (x[1] - 1) * (x[3] - 1);
    if (g) {
        g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
        g[1] = 200 * (x[1] - x[0] * x[0]) + 20.2 * (x[1] - 1) + 19.8 * (x[3] - 1);
        g[2] = -360 * x[2] * (x[3] - x[2] * x[2]) - 2 * (1 - x[2]);
        g[3] = 180 * (x[3] - x[2] * x[2]) + 20.2 * (x[3] - 1) + 19.8 * (x[1] - 1);
    }
    return f;
}

int cb_value(ZnloInstance *inst) {
    Client *c = client_of(inst);
    int n = inst->problem->n;
    std::memcpy(c->x.data(), inst->iterate->x, sizeof(double) * n);
    if (c->value_calls++ == c->fail_value_at) return 1;
    if (inst->iterate->phase == kNlpPhaseFdValues) c->difference_calls += 1;
    *inst->iterate->f_addr = objective(c->kind, c->x.data(), nullptr);
    return 0;
}

int cb_value_gradient(ZnloInstance *inst) {
    Client *c = client_of(inst);
    int n = inst->problem->n;
    std::memcpy(c->x.data(), inst->iterate->x, sizeof(double) * n);
    c->gradient_calls += 1;
    *inst->iterate->f_addr = objective(c->kind, c->x.data(), inst->problem->gradient);
    if (c->wrong_gradient) inst->problem->gradient[1] = -inst->problem->gradient[1];
    return 0;
}

int cb_start(ZnloInstance *inst) {
    Client *c = client_of(inst);
    c->start_seen_at = static_cast<int>(c->events.size());
    return 0;
}

int cb_iteration(ZnloInstance *inst) {
    Client *c = client_of(inst);
    c->events.push_back(inst->event->code);
    c->statuses.push_back(inst->status);
    c->row_f.push_back(inst->problem->f);
    c->row_grad.push_back(inst->iterate->max_grad);
    c->row_iter.push_back(inst->iterate->iteration);
    c->row_x.emplace_back(inst->iterate->x, inst->iterate->x + c->problem.n);
    return 0;
}

class HxznloTest : public ::testing::Test {
protected:
    HostExtension *ext = nullptr;
    ZnloInstance *inst = nullptr;

    void SetUp() override {
        host_core_init();
        host_msg_register_services();
        host_output_register_services();
        host_ext_register_services();
        mod_root = host_root();
        mod_session = host_session();
        hm_issued_clear();
        ext = load(u"hxznlo");
        ASSERT_NE(ext, nullptr);
        inst = static_cast<ZnloInstance *>(ext->ops->create(ext, 0));
        ASSERT_NE(inst, nullptr);
    }
    void TearDown() override {
        if (inst) inst->methods->destroy(&inst);
        if (ext) ext->ops->release(ext);
        for (int k = 0; k < 3; ++k) hxznlo_fail_at(k, 0);
    }
    static HostExtension *load(const std::u16string &name) {
        auto fn = reinterpret_cast<HostLoadExtensionFn>(host_session()->ops->slot[kSessionLoadExtension]);
        return fn(host_session(), name.data(), static_cast<int64_t>(name.size()), 0);
    }
    // Poses a problem as the procedure does: reset, callbacks, defaults, options, prepare.
    int pose(ZnloInstance *in, Client &c, int technique, const std::vector<double> &start, bool gradient = true) {
        c.x = start;
        c.problem.owner = &c;
        c.problem.n = static_cast<int>(start.size());
        in->methods->reset(in);
        in->callbacks->value = &cb_value;
        in->callbacks->value_gradient = gradient ? &cb_value_gradient : nullptr;
        in->callbacks->start = &cb_start;
        in->callbacks->iteration = &cb_iteration;
        in->methods->get_defaults(in, in->options);
        in->options->technique = technique;
        in->options->n = c.problem.n;
        in->options->x = c.x.data();
        in->options->problem = &c.problem;
        return in->methods->prepare(in);
    }
};

TEST_F(HxznloTest, LoaderFindsRegisteredNamesOnly) {
    HostExtension *h = load(u"HXZNLO");
    ASSERT_NE(h, nullptr);
    h->ops->release(h);
    EXPECT_EQ(load(u"hxznl"), nullptr);
    EXPECT_EQ(load(u"nosuchext"), nullptr);
    EXPECT_EQ(load(u""), nullptr);
}

TEST_F(HxznloTest, FaultInjectionOfLoadAndCreate) {
    hxznlo_fail_at(kHxznloFaultLoad, 1);
    EXPECT_EQ(load(u"hxznlo"), nullptr);
    HostExtension *h = load(u"hxznlo");
    ASSERT_NE(h, nullptr);
    hxznlo_fail_at(kHxznloFaultCreate, 2);
    void *a = h->ops->create(h, 0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(h->ops->create(h, 0), nullptr);
    auto *ai = static_cast<ZnloInstance *>(a);
    ai->methods->destroy(&ai);
    EXPECT_EQ(ai, nullptr);
    h->ops->release(h);
}

struct Case {
    int kind;
    std::vector<double> start, x_star;
    double tol;
};

TEST_F(HxznloTest, NrridgSolvesTextbookProblemsThroughTheCallbacks) {
    const Case cases[] = {
        {0, {-1.2, 1.0}, {1.0, 1.0}, 1e-5},
        {1, {0.0, 0.0, 0.0}, {1.0, -2.0, 0.5}, 1e-8},
        {2, {-3.0, -1.0, -3.0, -1.0}, {1.0, 1.0, 1.0, 1.0}, 1e-4},
    };
    for (const Case &k : cases) {
        Client c;
        c.kind = k.kind;
        ASSERT_EQ(pose(inst, c, kNlpNrridg, k.start), 0);
        int r = inst->methods->run(inst);
        EXPECT_GT(r, 0) << "problem " << k.kind;
        for (size_t i = 0; i < k.x_star.size(); ++i) {
            EXPECT_NEAR(inst->iterate->x[i], k.x_star[i], k.tol);
            EXPECT_NEAR(c.x[i], k.x_star[i], k.tol) << "the last callback is at the solution";
        }
        // Event 10 first, the start callback before any iteration callback, the status
        // word of the final event the run's code.
        ASSERT_FALSE(c.events.empty());
        EXPECT_EQ(c.events.front(), 10);
        EXPECT_EQ(c.start_seen_at, 0);
        EXPECT_EQ(c.statuses.back(), r);
        EXPECT_EQ(inst->status, r);
        EXPECT_EQ(inst->technique->technique, 4);
        EXPECT_EQ(inst->problem->n, static_cast<int>(k.start.size()));
        EXPECT_GT(inst->iterate->n_value, 0);
        EXPECT_GT(inst->iterate->iteration, 0);
    }
}

TEST_F(HxznloTest, FiniteDifferenceGradientWithoutTheGradientCallback) {
    Client c;
    c.kind = 0;
    ASSERT_EQ(pose(inst, c, kNlpNrridg, {-1.2, 1.0}, false), 0);
    // Every difference is a call of the run: a caller that differences takes ten times the
    // calls, as the procedure's defaults do.
    inst->options->max_func = 5000;
    ASSERT_EQ(inst->methods->prepare(inst), 0);
    EXPECT_GT(inst->methods->run(inst), 0);
    EXPECT_GT(inst->iterate->n_value, 500);
    EXPECT_NEAR(inst->iterate->x[0], 1.0, 1e-4);
    EXPECT_NEAR(inst->iterate->x[1], 1.0, 1e-4);
    EXPECT_EQ(c.gradient_calls, 0);
}

TEST_F(HxznloTest, HessianAndCovarianceOfTheQuadraticAgreeWithTheClosedForm) {
    Client c;
    c.kind = 1;
    ASSERT_EQ(pose(inst, c, kNlpNrridg, {0.0, 0.0, 0.0}), 0);
    ASSERT_GT(inst->methods->run(inst), 0);
    const double A[6] = {4, 1, 3, 0, 1, 2};
    inst->cov_request = 1;
    ASSERT_EQ(inst->methods->covariance(inst), 0);
    ASSERT_EQ(inst->hessian->count, 6);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(inst->hessian->values[k], A[k], 1e-6);
    // A^-1 = adj(A)/det(A), det = 18.
    const double inv[6] = {5.0 / 18, -2.0 / 18, 8.0 / 18, 1.0 / 18, -4.0 / 18, 11.0 / 18};
    // The second request at the same point takes the Hessian the first one differenced,
    // with the gradient there: no evaluation at all, not 2n + 2.
    const int gradients = c.gradient_calls;
    inst->cov_request = 2;
    ASSERT_EQ(inst->methods->covariance(inst), 0);
    EXPECT_EQ(c.gradient_calls, gradients);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(inst->hessian->values[k], inv[k], 1e-6);
    EXPECT_NEAR(inst->result->std_errors[1], std::sqrt(8.0 / 18), 1e-6);
    // A new preparation forgets it.
    ASSERT_EQ(pose(inst, c, kNlpNrridg, {0.0, 0.0, 0.0}), 0);
    ASSERT_GT(inst->methods->run(inst), 0);
    const int again = c.gradient_calls;
    inst->cov_request = 1;
    ASSERT_EQ(inst->methods->covariance(inst), 0);
    EXPECT_EQ(c.gradient_calls, again + 2 * 3 + 2);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(inst->hessian->values[k], A[k], 1e-6);
    hxznlo_fail_at(kHxznloFaultCovariance, 1);
    EXPECT_NE(inst->methods->covariance(inst), 0);
}

// The difference kinds the options name are the library's: a forward gradient costs n
// values, a central one 2n, and FDHESSIAN=FORWARD differences the caller's gradient once
// per parameter.
TEST_F(HxznloTest, DifferenceKindsTheOptionsAskFor) {
    const struct {
        uint8_t kind;
        int values_per_gradient;
    } cases[] = {{kZnloFdForward, 3}, {kZnloFdCentral, 6}};
    for (const auto &k : cases) {
        SCOPED_TRACE(static_cast<int>(k.kind));
        Client c;
        c.kind = 1;
        ASSERT_EQ(pose(inst, c, kNlpQuanew, {3.0, 1.0, -2.0}, false), 0);
        inst->options->fd_gradient = k.kind;
        ASSERT_EQ(inst->methods->prepare(inst), 0);
        c.difference_calls = 0;
        EXPECT_GT(inst->methods->run(inst), 0);
        const double solution[3] = {1.0, -2.0, 0.5};
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(inst->iterate->x[i], solution[i], 1e-5);
        ASSERT_GT(inst->iterate->n_gradient, 0);
        EXPECT_EQ(c.difference_calls, k.values_per_gradient * inst->iterate->n_gradient);
    }
    Client c;
    c.kind = 1;
    ASSERT_EQ(pose(inst, c, kNlpNrridg, {0.0, 0.0, 0.0}), 0);
    inst->options->fd_hessian = kZnloFdHessianForward;
    ASSERT_EQ(inst->methods->prepare(inst), 0);
    ASSERT_GT(inst->methods->run(inst), 0);
    const int before = c.gradient_calls;
    inst->cov_request = 1;
    ASSERT_EQ(inst->methods->covariance(inst), 0);
    // The point, the base and one step per parameter, and the caller back at x.
    EXPECT_EQ(c.gradient_calls, before + 3 + 3);
    const double A[6] = {4, 1, 3, 0, 1, 2};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(inst->hessian->values[k], A[k], 1e-5);
}

// A parameter at a bound below which the model cannot be evaluated: its difference
// gradient and the Hessian stay on the feasible side.
TEST_F(HxznloTest, DifferencesAtABoundStayInside) {
    std::vector<double> lower = {0.0, -kNumBig}, upper(2, kNumBig);
    for (int kind : {0, static_cast<int>(kZnloFdForward), static_cast<int>(kZnloFdCentral)}) {
        SCOPED_TRACE(kind);
        Client c;
        c.kind = 3;
        ASSERT_EQ(pose(inst, c, kNlpNrridg, {1.0, 0.0}, false), 0);
        inst->options->fd_gradient = static_cast<uint8_t>(kind);
        inst->options->has_bounds = 1;
        inst->options->lower = lower.data();
        inst->options->upper = upper.data();
        ASSERT_EQ(inst->methods->prepare(inst), 0);
        EXPECT_GT(inst->methods->run(inst), 0);
        EXPECT_EQ(inst->iterate->x[0], 0.0);
        EXPECT_NEAR(inst->iterate->x[1], 2.0, 1e-4);
        // The central rule differences about a point moved inside by its step.
        EXPECT_NEAR(inst->problem->gradient[0], 3.0, 1e-3);
        EXPECT_NEAR(inst->problem->gradient[1], 0.0, 1e-3);
        // The standard error of the free parameter: the bounded one has none.
        inst->cov_request = 2;
        ASSERT_EQ(inst->methods->covariance(inst), 0);
        EXPECT_NEAR(inst->result->std_errors[1], std::sqrt(0.5), 1e-4);
    }
}

// Rosenbrock from (-1.2, 1) on a reset instance with the value and gradient callbacks
// and the default options.
void start_rosenbrock(ZnloInstance *z, Client &c) {
    c.kind = 0;
    c.x = {-1.2, 1.0};
    c.problem.owner = &c;
    c.problem.n = 2;
    z->methods->reset(z);
    z->callbacks->value = &cb_value;
    z->callbacks->value_gradient = &cb_value_gradient;
    z->methods->get_defaults(z, z->options);
    z->options->n = 2;
    z->options->x = c.x.data();
    z->options->problem = &c.problem;
}

TEST_F(HxznloTest, OwnTablesAtANonzeroPrintLevel) {
    ho_reset();
    Client c;
    start_rosenbrock(inst, c);
    inst->options->print_level = 2;
    ASSERT_EQ(inst->methods->prepare(inst), 0);
    EXPECT_GT(inst->methods->run(inst), 0);
    bool history = false;
    for (const HoTable &t : ho_capture().tables) history = history || (t.name == "IterHist" && !t.rows.empty());
    EXPECT_TRUE(history);
}

// An instance on the extension's default print level is a search inside the caller's
// objective: it converges without a word in the log. At the level the main estimation
// sets (0: the caller writes the tables) the termination note is logged as before.
TEST_F(HxznloTest, DefaultPrintLevelKeepsTheLogQuiet) {
    auto notes = [] {
        int k = 0;
        for (const HmIssued &m : hm_issued()) k += m.catalogue == kNlpMsgs;
        return k;
    };
    for (int level : {kZnloNoPrint, 0}) {
        SCOPED_TRACE(level);
        Client c;
        c.kind = 1;
        ASSERT_EQ(pose(inst, c, kNlpQuanew10, {1.0, -2.0, 0.5}), 0);
        EXPECT_EQ(inst->options->print_level, kZnloNoPrint);
        inst->options->print_level = level;
        ASSERT_EQ(inst->methods->prepare(inst), 0);
        const int before = notes();
        EXPECT_GT(inst->methods->run(inst), 0);
        if (level < 0) EXPECT_EQ(notes(), before);
        else EXPECT_GT(notes(), before);
    }
}

// Rosenbrock's QUANEW run with GCONV=0.1 meets it by its own curvature short of (1, 1),
// where the Hessian at the point still promises a material decrease. The check moves the
// point: the iteration's row comes first, from the point the technique left (the run goes
// on), then the move's own row, every column from the new point (its value, its gradient,
// one iteration more). At the end the covariance takes the Hessian the last check took at
// the result, with the gradient the run's final evaluation left there: the request
// evaluates nothing. A criterion the caller set stands where it holds: no move.
TEST_F(HxznloTest, TheCheckAtAMetCriterionMovesByARowOfItsOwnAndItsHessianServesTheCovariance) {
    for (bool given : {false, true}) {
        SCOPED_TRACE(given ? "GCONV given" : "GCONV by default");
        Client c;
        NlpJob job{};
        job.want_cov = 1;
        c.problem.job = &job;
        ASSERT_EQ(pose(inst, c, kNlpQuanew, {-1.2, 1.0}), 0);
        inst->options->print_level = 0;
        inst->options->gconv = 0.1;
        inst->options->criteria_given = given ? 1 << kNlpTermGconv : 0;
        ASSERT_EQ(inst->methods->prepare(inst), 0);
        const int r = inst->methods->run(inst);
        EXPECT_GT(r, 0);
        EXPECT_LT(r, 100);
        size_t move = 0;
        for (size_t k = 0; k < c.events.size(); ++k)
            if (c.events[k] == kNlpEventNewtonMove && move == 0) move = k;
        if (given) {
            EXPECT_EQ(move, 0u);
            EXPECT_GT(std::fabs(c.x[0] - 1.0), 1e-3);
            continue;
        }
        ASSERT_GT(move, 0u);
        EXPECT_EQ(c.statuses[move - 1], kNlpTermRestart);
        EXPECT_EQ(c.row_iter[move], c.row_iter[move - 1] + 1);
        EXPECT_LT(c.row_f[move], c.row_f[move - 1]);
        double g[2];
        EXPECT_DOUBLE_EQ(c.row_f[move], objective(0, c.row_x[move].data(), g));
        EXPECT_DOUBLE_EQ(c.row_grad[move], std::fmax(std::fabs(g[0]), std::fabs(g[1])));
        EXPECT_NE(c.row_x[move], c.row_x[move - 1]);
        EXPECT_NEAR(c.x[0], 1.0, 1e-6);
        EXPECT_NEAR(c.x[1], 1.0, 1e-6);
        const int gradients = c.gradient_calls;
        inst->cov_request = 2;
        EXPECT_EQ(inst->methods->covariance(inst), 0);
        EXPECT_EQ(c.gradient_calls, gradients);
    }
}

// A caller whose job wants the covariance has the end of its run judged by the Hessian of
// that covariance: the note or warning comes with the first request, which differences no
// more than it did without it, and once; a request that fails leaves the result unvouched
// for (the warning) rather than unjudged. Wood's QUANEW run with the caller's own GCONV=0.1
// stops at f = 7.90, near the saddle by f = 7.88, and the criterion the caller set stands.
TEST_F(HxznloTest, NotesOnTheResultWaitForTheCovariancesHessian) {
    auto said = [](int number) {
        int k = 0;
        for (const HmIssued &m : hm_issued()) k += m.catalogue == kNlpMsgs && m.number == number;
        return k;
    };
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "covariance fails" : "covariance delivered");
        hm_issued_clear();
        Client c;
        c.kind = 2;
        NlpJob job{};
        job.want_cov = 1;
        c.problem.job = &job;
        ASSERT_EQ(pose(inst, c, kNlpQuanew, {-3.0, -1.0, -3.0, -1.0}), 0);
        inst->options->print_level = 0;
        inst->options->gconv = 0.1;
        inst->options->criteria_given = 1 << kNlpTermGconv;
        ASSERT_EQ(inst->methods->prepare(inst), 0);
        EXPECT_EQ(inst->methods->run(inst), kNlpTermGconv);
        ASSERT_GT(inst->iterate->max_grad, 0.001);
        EXPECT_EQ(said(kNlpMsgProjGradLarge) + said(kNlpMsgProjGradLargeNote), 0);
        const int gradients = c.gradient_calls;
        if (fail) hxznlo_fail_at(kHxznloFaultCovariance, 1);
        inst->cov_request = 1;
        EXPECT_EQ(inst->methods->covariance(inst), fail ? 1 : 0);
        if (!fail) {
            EXPECT_EQ(c.gradient_calls, gradients + 2 * 4 + 2);
        }
        EXPECT_EQ(said(kNlpMsgProjGradLarge), 1);
        inst->cov_request = 2;
        inst->methods->covariance(inst);
        EXPECT_EQ(said(kNlpMsgProjGradLarge) + said(kNlpMsgProjGradLargeNote), 1);
    }
}

TEST_F(HxznloTest, TechniqueNone) {
    Client c;
    c.kind = 1;
    ASSERT_EQ(pose(inst, c, kNlpNone, {0.0, 0.0, 0.0}), 0);
    EXPECT_EQ(inst->methods->run(inst), 0);
    EXPECT_EQ(inst->iterate->x[0], 0.0);
}

TEST_F(HxznloTest, BoundHoldsAtTheSolution) {
    Client c;
    c.kind = 1;
    std::vector<double> lower = {2.0, -kNumBig, -kNumBig};
    std::vector<double> upper(3, kNumBig);
    c.x = {3.0, 0.0, 0.0};
    c.problem.owner = &c;
    c.problem.n = 3;
    inst->methods->reset(inst);
    inst->callbacks->value = &cb_value;
    inst->callbacks->value_gradient = &cb_value_gradient;
    inst->methods->get_defaults(inst, inst->options);
    inst->options->n = 3;
    inst->options->x = c.x.data();
    inst->options->problem = &c.problem;
    inst->options->has_bounds = 1;
    inst->options->lower = lower.data();
    inst->options->upper = upper.data();
    ASSERT_GE(inst->methods->prepare(inst), 0);
    // The bound holds at the solution.
    EXPECT_GT(inst->methods->run(inst), 0);
    EXPECT_NEAR(inst->iterate->x[0], 2.0, 1e-8);
    // The covariance is the inverse over the free parameters: of [[3,1],[1,2]], not of A.
    inst->cov_request = 2;
    ASSERT_EQ(inst->methods->covariance(inst), 0);
    EXPECT_EQ(inst->result->std_errors[0], 0.0);
    EXPECT_NEAR(inst->result->std_errors[1], std::sqrt(2.0 / 5), 1e-6);
    EXPECT_NEAR(inst->result->std_errors[2], std::sqrt(3.0 / 5), 1e-6);
}

TEST_F(HxznloTest, StartThatCannotBeEvaluatedFails) {
    Client c;
    c.kind = 0;
    c.fail_value_at = 0;
    int prep = pose(inst, c, kNlpNrridg, {-1.2, 1.0});
    int r = inst->methods->run(inst);
    EXPECT_LT(r, 0);
    EXPECT_EQ(prep, r);
}

// GRADCHECK (fast, and with the detailed test) checks the gradient in the preparation:
// a wrong gradient gives exactly one warning, the exact one none; the run goes on.
TEST_F(HxznloTest, GradcheckFlagsOnlyAWrongGradient) {
    for (int check : {1, 2})
        for (bool wrong : {false, true}) {
            SCOPED_TRACE(std::to_string(check) + (wrong ? " wrong" : " exact"));
            Client c;
            c.wrong_gradient = wrong;
            start_rosenbrock(inst, c);
            inst->options->grad_check = check;
            hm_issued_clear();
            EXPECT_EQ(inst->methods->prepare(inst), 0);
            int warned = 0, unchecked = 0;
            for (const HmIssued &m : hm_issued()) {
                warned += m.catalogue == kNlpMsgs && m.number == kNlpMsgCheckDerivsDisagree;
                unchecked += m.catalogue == kNlpMsgs && m.number == kNlpMsgGradcheckGradient;
            }
            EXPECT_EQ(warned, wrong ? 1 : 0);
            EXPECT_EQ(unchecked, 0);
            if (!wrong) {
                EXPECT_GT(inst->methods->run(inst), 0);
            }
        }
}

TEST_F(HxznloTest, InstancesOnSeveralThreadsAreIndependent) {
    std::vector<std::thread> threads;
    std::vector<double> got(8, 0.0);
    std::vector<int> codes(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            ZnloInstance *in = static_cast<ZnloInstance *>(ext->ops->create(ext, 0));
            Client c;
            c.kind = 0;
            pose(in, c, kNlpNrridg, {-1.2 + 0.3 * t, 1.0 - 0.2 * t});
            codes[static_cast<size_t>(t)] = in->methods->run(in);
            got[static_cast<size_t>(2 * t)] = in->iterate->x[0];
            got[static_cast<size_t>(2 * t + 1)] = in->iterate->x[1];
            in->methods->destroy(&in);
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_GT(codes[static_cast<size_t>(t)], 0);
        EXPECT_NEAR(got[static_cast<size_t>(2 * t)], 1.0, 1e-5);
        EXPECT_NEAR(got[static_cast<size_t>(2 * t + 1)], 1.0, 1e-5);
    }
}

TEST_F(HxznloTest, BridgeModuleLoadsByName) {
    BridgeModule rec{};
    void *h = nullptr;
    ASSERT_EQ(host_load_module(&rec, "qalnlopr", 3, 1, &h, 1), 0);
    ASSERT_NE(rec.handle, nullptr);
    void *entry = nullptr;
    ASSERT_EQ(host_module_entry(rec.handle, &entry), 0);
    int out = -1;
    ASSERT_EQ(reinterpret_cast<BridgeEntryFn>(entry)(&rec, &out), 0);
    ASSERT_NE(rec.create, nullptr);
    EXPECT_NE(host_load_module(&rec, "qalxxxxx", 3, 1, &h, 1), 0);
}

}  // namespace
