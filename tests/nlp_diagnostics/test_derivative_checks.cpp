// The derivative checks at the start point against closed-form derivatives of textbook
// functions: the fast checks of the gradient, the least-squares Jacobian and the
// constraint Jacobian, and the detailed gradient test with its asymmetry tables.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"

namespace {

using Fn = std::function<double(const double *)>;
using Grad = std::function<void(const double *, double *)>;

// Checks the derivative checkers of the optimizer by handing them functions whose derivatives are
// known in closed form, once exact and once deliberately spoiled. A test builds an NlpTestProblem,
// supplies value and gradient callbacks, sets the start point and calls a check. It then reads the
// return code, the issued messages, the captured tables and notes, and the point left in the
// problem. Issued messages and captured output are shared state that accumulates, so a test that
// loops over cases clears what it is going to count. The last group feeds finished matrices
// straight to the table printer.
class DerivativeCheckTest : public NlpStreamTest {
protected:
    // Matches the catalogue as well as the number, so an equal number from another catalogue is
    // not counted. The count covers everything issued since the last hm_issued_clear.
    static int count(int number) {
        int c = 0;
        for (const HmIssued &m : hm_issued()) c += m.catalogue == kNlpMsgs && m.number == number;
        return c;
    }
    // The cell keeps a floating value as its raw 8-byte pattern, and memcpy turns it back into a
    // double without breaking the aliasing rules. It is meaningful only for cells that hold a
    // double; integer columns are read through the cell's i instead.
    static double number(const HoCell &c) {
        double v;
        std::memcpy(&v, &c.bits, 8);
        return v;
    }
    // Collects the texts of the captured events that are notes, in capture order, and leaves out
    // tables and other events.
    std::vector<std::string> notes() const {
        std::vector<std::string> out;
        for (const HoEvent &e : ho_capture().events)
            if (e.is_note) out.push_back(e.text);
        return out;
    }
    // Objective and gradient by closed forms; every evaluated point is kept.
    static void install(NlpTestProblem &t, Fn f, Grad g, std::vector<std::vector<double>> *points = nullptr) {
        // The callback copies f, g and the points pointer, so the functions may be temporaries,
        // but the vector behind points has to outlive the evaluations of t. A request other than 1
        // is answered with the gradient.
        t.custom = [=](NlpProblem &p, int what) {
            // The point is recorded before the evaluation, for value and gradient requests alike,
            // so an index into points is the position of the call in the whole sequence.
            if (points) points->emplace_back(p.x, p.x + p.n);
            if (what == 1) p.f = f(p.x);
            else g(p.x, p.gradient);
        };
    }
};

// Rosenbrock's function in three variables and its gradient.
double rosen(const double *x) {
    return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2) + 100 * std::pow(x[2] - x[1] * x[1], 2) +
           std::pow(1 - x[1], 2);
}
// At the start used below, (-1.2, 1, 0.7), this gives (-215.6, 32, -60).
void rosen_grad(const double *x, double *g) {
    g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
    g[1] = 200 * (x[1] - x[0] * x[0]) - 400 * x[1] * (x[2] - x[1] * x[1]) - 2 * (1 - x[1]);
    g[2] = 200 * (x[2] - x[1] * x[1]);
}

// The spoiled gradients differ in size of error: at the start, leaving out the term 2(1 - x0) =
// 4.4 only moves g0 from -215.6 to -211.2, about two percent, and must still be noticed. However
// many components are wrong, one warning 47 is expected.
TEST_F(DerivativeCheckTest, FastGradientCheckFlagsOnlyAWrongGradient) {
    struct Case {
        const char *name;
        Grad g;
        int warnings;
    } cases[] = {
        {"exact", rosen_grad, 0},
        {"one component's sign", [](const double *x, double *g) { rosen_grad(x, g); g[1] = -g[1]; }, 1},
        {"one term missing", [](const double *x, double *g) { rosen_grad(x, g); g[0] += 2 * (1 - x[0]); }, 1},
        {"all doubled", [](const double *x, double *g) { rosen_grad(x, g); for (int i = 0; i < 3; ++i) g[i] *= 2; }, 1},
    };
    // Level 0 must issue the same warnings as level 2; the print level decides only whether notes
    // appear.
    for (double print : {0.0, 2.0})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (print != 0 ? ", printed" : ""));
            // Messages and output pile up across cases, so both are cleared before the counts
            // below can be exact.
            hm_issued_clear();
            reset_output();
            NlpTestProblem t(3, kNlpNrridg);
            install(t, rosen, c.g);
            t.set_start({-1.2, 1.0, 0.7});
            t.p.fdigits = 12.653559774527022;
            t.p.print_level = print;
            t.p.output = manager;
            // The check compares the stored value with a fresh one at the start. Setting it here,
            // after set_start, is what keeps warning 49 away.
            t.p.f = rosen(t.p.x);
            EXPECT_EQ(nlp_check_derivatives_fast(&t.p, 0, nullptr), 0);
            EXPECT_EQ(count(47), c.warnings);
            EXPECT_EQ(count(49), 0);
            EXPECT_EQ(notes().size(), print != 0 ? static_cast<size_t>(c.warnings) : 0u);
            // The start point is back, with its value evaluated there once more.
            EXPECT_EQ(t.x, (std::vector<double>{-1.2, 1.0, 0.7}));
            // Exact equality is justified because the same function is evaluated at the same bits.
            EXPECT_EQ(t.p.f, rosen(t.p.x));
            EXPECT_EQ(t.p.eval_what, kNlpEvalValue);
        }
}

// Follows where the first component is put for the check. A zero component is moved away from
// zero, to 1 without bounds or to plus or minus 0.5 where the box has room. A component on its
// upper bound is pulled inside by ten steps. If no point can be found, the check returns 1 or 2
// and evaluates neither the displaced point nor the gradient.
TEST_F(DerivativeCheckTest, PlacementOfTheCheckPointAndItsFailures) {
    // The relative step belonging to fdigits digits of precision, 10^(-12.65 / 2), about 4.7e-7.
    // Ten steps below the bound 1 is therefore about 1 - 4.7e-6, which a box of width 5e-8 cannot
    // hold.
    const double h = std::pow(10.0, -12.653559774527022 / 2);
    struct Case {
        const char *name;
        double x, lower, upper;
        int linear;
        int objective_result, constraint_result;
        double check_point;   // NaN: no check point
    } cases[] = {
        {"away from zero", 2.0, -kNumBig, kNumBig, 0, 0, 0, 2.0},
        {"zero without bounds", 0.0, -kNumBig, kNumBig, 0, 0, 0, 1.0},
        {"zero in a narrow box", 0.0, -0.5, 0.5, 0, 1, 1, NAN},
        {"zero with room above", 0.0, -0.5, 2.0, 0, 0, 0, 0.5},
        {"zero with room below only", 0.0, -2.0, 0.5, 0, 0, 0, -0.5},
        {"zero with linear constraints", 0.0005, -kNumBig, kNumBig, 1, 1, 1, NAN},
        {"at the upper bound", 1.0, 0.5, 1.0, 0, 0, 0, 1.0 - 10 * h},
        {"upper bound without room", 1.0, 1.0 - 5e-8, 1.0, 0, 2, 1, NAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NlpTestProblem t(2, kNlpNrridg);
        std::vector<std::vector<double>> points;
        install(t, [](const double *x) { return 3 + x[0] * x[0] + std::exp(x[1]); },
                [](const double *x, double *g) { g[0] = 2 * x[0]; g[1] = std::exp(x[1]); }, &points);
        // Only the first component varies between cases. The second stays at an ordinary nonzero
        // value, so it does not influence the placement.
        t.set_start({c.x, 1.5});
        t.p.fdigits = 12.653559774527022;
        t.p.has_linear = c.linear;
        // The flag is raised only when at least one side is finite, so the unbounded cases run
        // with bounds switched off altogether.
        t.p.has_bounds = c.lower > -kNumBig || c.upper < kNumBig;
        t.lower[0] = c.lower;
        t.upper[0] = c.upper;
        EXPECT_EQ(nlp_check_derivatives_fast(&t.p, 0, nullptr), c.objective_result);
        // Without a check point only the final evaluation at the start takes place.
        ASSERT_EQ(points.size(), std::isnan(c.check_point) ? 1u : 4u);
        // The four evaluations come in the order displaced point, check point, gradient, restored
        // start, so index 1 is the check point. The size assertion above guards this access.
        if (!std::isnan(c.check_point)) {
            EXPECT_DOUBLE_EQ(points[1][0], c.check_point);
        }
        EXPECT_EQ(points.back()[0], c.x);
        EXPECT_EQ(t.x[0], c.x);
        // The constraint check refuses the same placements (with its own step).
        t.p.has_nonlinear = 1;
        std::vector<double> a(1), b(1);
        // No constraint functions are set up in this test, so the constraint check is called only
        // for placements it is expected to refuse. Its code can differ from the objective's: the
        // upper bound without room gives 2 there and 1 here.
        if (c.constraint_result != 0) {
            EXPECT_EQ(nlp_check_constraint_derivatives_fast(&t.p, a.data(), b.data()), c.constraint_result);
        }
    }
}

// The return code tells which of the four evaluations failed: call 0 gives -1, call 1 gives -2,
// call 2 gives -3 and call 3 gives -4. A failure can be returned by the callback or marked in
// eval_failed, and both must lead to the same code.
TEST_F(DerivativeCheckTest, FailedEvaluationsAreReportedByWhereTheyFailed) {
    struct Case {
        const char *name;
        int fail_call;       // 0-based evaluation that fails
        bool by_mark;        // by eval_failed instead of the result
        int expected;
    } cases[] = {
        {"displaced point", 0, false, -1}, {"check point", 1, false, -2},
        {"gradient", 2, false, -3},        {"gradient, marked", 2, true, -3},
        {"restored start", 3, false, -4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NlpTestProblem t(2, kNlpNrridg);
        // Every callback passes the failure hook first: it numbers the calls.
        int calls = 0, current = -1;
        // Value and gradient calls share this counter, which is why the gradient has number 2. In
        // the marked case the hook reports success, and the callback below sets the mark for the
        // call number kept in current.
        auto hook = [&](const NlpProblem &) {
            current = calls++;
            return !c.by_mark && current == c.fail_call;
        };
        t.fail_objective = t.fail_gradient = hook;
        t.custom = [&](NlpProblem &p, int what) {
            if (what == 1) p.f = p.x[0] * p.x[0] + p.x[1];
            else p.gradient[0] = 2 * p.x[0], p.gradient[1] = 1;
            if (c.by_mark && current == c.fail_call) p.eval_failed = 1;
        };
        t.set_start({2.0, 3.0});
        EXPECT_EQ(nlp_check_derivatives_fast(&t.p, 0, nullptr), c.expected);
        // The start point has to be back after a failure too, even when the evaluation at the
        // restored start is the one that failed.
        EXPECT_EQ(t.x, (std::vector<double>{2.0, 3.0}));
        EXPECT_EQ(t.p.eval_what, kNlpEvalValue);
    }
}

// The true value at 3 is 9, while 9.5 is stored. This is a warning and not an error: the result
// stays 0, and the correct gradient draws no warning 47.
TEST_F(DerivativeCheckTest, StartValueThatMovedIsWarned) {
    NlpTestProblem t(1, kNlpNrridg);
    install(t, [](const double *x) { return x[0] * x[0]; }, [](const double *x, double *g) { g[0] = 2 * x[0]; });
    t.set_start({3.0});
    t.p.f = 9.5;   // not the value at the start
    EXPECT_EQ(nlp_check_derivatives_fast(&t.p, 0, nullptr), 0);
    EXPECT_EQ(count(49), 1);
    EXPECT_EQ(count(47), 0);
}

// Residuals r_k = y_k - a exp(b t_k) of an exponential fit; the Jacobian stored by
// parameter. Residuals 1 and 2 get a wrong b-derivative.
TEST_F(DerivativeCheckTest, LeastSquaresJacobianWarnsOnceAndMeasuresEveryResidual) {
    const double tk[4] = {0.0, 1.0, 2.0, 3.0}, yk[4] = {2.0, 3.1, 5.3, 8.9};
    for (bool wrong : {false, true}) {
        SCOPED_TRACE(wrong ? "wrong" : "exact");
        hm_issued_clear();
        NlpTestProblem t(2, kNlpLevmar);
        std::vector<double> residuals(4), residual_work(4), values(4);
        t.p.m = 4;
        t.p.least_squares = 1;
        // The callback writes the residuals here, while the check leaves its measure for each
        // residual in residual_work, which is read at the end of the pass.
        t.p.residuals = residuals.data();
        t.p.residual_work = residual_work.data();
        t.p.row_stream = stream;
        t.custom = [&](NlpProblem &p, int what) {
            const double a = p.x[0], b = p.x[1];
            if (what == 1) {
                double s = 0;
                for (int k = 0; k < 4; ++k) {
                    p.residuals[k] = yk[k] - a * std::exp(b * tk[k]);
                    s += p.residuals[k] * p.residuals[k];
                }
                p.f = 0.5 * s;
                return;
            }
            // One write per parameter: record i holds the derivatives of all four residuals with
            // respect to parameter i.
            for (int i = 0; i < 2; ++i) {
                double col[4];
                for (int k = 0; k < 4; ++k) {
                    col[k] = i == 0 ? -std::exp(b * tk[k]) : -a * tk[k] * std::exp(b * tk[k]);
                    // Residual 0 has t = 0, so its b-derivative is 0 and a factor of 3 would
                    // change nothing. Residuals 1 and 2 are really spoiled, and residual 3 stays
                    // correct as a control.
                    if (wrong && i == 1 && (k == 1 || k == 2)) col[k] *= 3;
                }
                nlp_rows_write(&p, 1, i, 1, col);
            }
        };
        // The Jacobian request goes through the same callback as the gradient, so it reaches the
        // column-writing branch of custom.
        t.p.jacobian_fn = t.p.gradient_fn;
        t.set_start({1.8, 0.5});
        EXPECT_EQ(nlp_check_derivatives_fast(&t.p, 1, values.data()), 0);
        EXPECT_EQ(count(47), wrong ? 1 : 0);
        for (int k = 0; k < 4; ++k) {
            const bool bad = wrong && (k == 1 || k == 2);
            // The single warning does not say which residuals are wrong; the measures do. They
            // must reach 0.75 for exactly the two tripled rows and stay below it elsewhere.
            EXPECT_EQ(residual_work[k] >= 0.75, bad) << k;
        }
        EXPECT_EQ(t.x, (std::vector<double>{1.8, 0.5}));
    }
}

// Constraints c1 = x0^2 + x1^2 - 1, c2 = x0 x1, c3 = exp(x0) - x1 with exact or wrong rows.
TEST_F(DerivativeCheckTest, ConstraintJacobianWarnsOnceAndMeasuresEveryConstraint) {
    for (bool wrong : {false, true}) {
        SCOPED_TRACE(wrong ? "wrong" : "exact");
        hm_issued_clear();
        NlpTestProblem t(2, kNlpNrridg);
        std::vector<double> c(3), J(6), measures(3), plus(3);
        t.p.has_nonlinear = 1;
        t.p.n_nlc = 3;
        t.p.nlc_values = c.data();
        t.p.nlc_jacobian = J.data();
        install(t, [](const double *x) { return x[0] + x[1]; }, [](const double *, double *g) { g[0] = g[1] = 1; });
        // The two constraint callbacks capture nothing and reach the value vector and the flag
        // through these statics. Both are set again on each pass, because c is rebuilt and the old
        // pointer would dangle.
        static std::vector<double> *cv;
        static bool bad;
        cv = &c;
        bad = wrong;
        t.p.nlc_fn = [](NlpProblem *p) {
            const double *x = p->x;
            (*cv)[0] = x[0] * x[0] + x[1] * x[1] - 1;
            (*cv)[1] = x[0] * x[1];
            (*cv)[2] = std::exp(x[0]) - x[1];
            return 0;
        };
        t.p.nlc_jacobian_fn = [](NlpProblem *p) {
            const double *x = p->x;
            double *r = p->nlc_jacobian;
            // The Jacobian is stored by constraint with two entries each, so the entry for
            // constraint k and variable i is r[2k + i].
            r[0] = 2 * x[0], r[1] = 2 * x[1];
            r[2] = x[1], r[3] = x[0];
            r[4] = std::exp(x[0]), r[5] = -1;
            // Two rows get one wrong sign each: at the start, r[2] becomes -1.7 instead of 1.7 and
            // r[5] becomes 1 instead of -1. Row 0 stays exact, so its measure must remain under
            // the limit 0.8.
            if (bad) r[2] = -r[2], r[5] = 1;
            return 0;
        };
        t.set_start({0.8, 1.7});
        EXPECT_EQ(nlp_check_constraint_derivatives_fast(&t.p, measures.data(), plus.data()), 0);
        // Two wrong constraints still give one warning.
        EXPECT_EQ(count(48), wrong ? 1 : 0);
        EXPECT_LT(measures[0], 0.8);
        EXPECT_EQ(measures[1] >= 0.8, wrong);
        EXPECT_EQ(measures[2] >= 0.8, wrong);
        EXPECT_EQ(t.x, (std::vector<double>{0.8, 1.7}));
    }
}

// --- the detailed gradient test -------------------------------------------------------

TEST_F(DerivativeCheckTest, FieldThatIsNoGradientShowsAsymmetryTwo) {
    // g = (-y, x) belongs to no function: dg_y/dx - dg_x/dy = 2.
    NlpTestProblem t(2, kNlpNrridg);
    // The constant function leaves the components of g without support, but what this test looks
    // at is the asymmetry of the differences of g, which does not depend on f.
    install(t, [](const double *) { return 1.0; }, [](const double *x, double *g) { g[0] = -x[1]; g[1] = x[0]; });
    t.set_start({0.3, 0.6});
    t.add_names({"x", "y"});
    t.p.max_name_len = 1;
    t.p.output = manager;
    t.p.print_level = 2;
    t.p.grad_check = 2;
    // The asymmetries are a packed lower triangle with diagonal, n(n + 1)/2 values: for n = 2
    // these are (0,0), (1,0) and (1,1), so M[1] is the only off-diagonal one.
    std::vector<double> M(3);
    t.p.f = 1.0;
    EXPECT_EQ(nlp_gradient_test(&t.p, 1, M.data()), 0);
    EXPECT_NEAR(M[1], 2.0, 1e-9);
    // A diagonal entry compares a derivative with itself, so it is exactly zero and needs no
    // tolerance.
    EXPECT_EQ(M[0], 0.0);
    EXPECT_EQ(M[2], 0.0);
    EXPECT_EQ(count(262), 0);
    EXPECT_EQ(t.x, (std::vector<double>{0.3, 0.6}));
    auto ro = tables("SymDifRO");
    ASSERT_EQ(ro.size(), 1u);
    ASSERT_EQ(ro[0]->rows.size(), 1u);
    EXPECT_NEAR(number(ro[0]->rows[0][0]), 2.0, 1e-9);
    ASSERT_EQ(ro[0]->row_labels.size(), 1u);
    // A label names the row variable first and then the column variable, each padded to six
    // characters although the longest name has one.
    EXPECT_EQ(ro[0]->row_labels[0], "y     ,x     ");
    ASSERT_EQ(tables("GradTest").size(), 1u);
    // The Variable column depends on the problem having names; the unnamed quadratic in the next
    // test gets only Number and Test.
    EXPECT_EQ(column_names(*tables("GradTest")[0]), (std::vector<std::string>{"Number", "Variable", "Test"}));
    EXPECT_EQ(tables("SymDif").size(), 1u);
}

TEST_F(DerivativeCheckTest, ExactGradientOfAQuadraticPassesTheDetailedTest) {
    // f = 1/2 x'Ax + b'x with A = [[4,1,0],[1,3,-1],[0,-1,2]]: test values are the
    // second-derivative differences, zero up to rounding; the asymmetries too.
    NlpTestProblem t(3, kNlpNrridg);
    // A is symmetric, so g = Ax + b is a true gradient and the differences for (i,j) and (j,i)
    // agree.
    static const double A[3][3] = {{4, 1, 0}, {1, 3, -1}, {0, -1, 2}}, b[3] = {1, -2, 0.5};
    install(t, [](const double *x) {
                double f = 0;
                for (int i = 0; i < 3; ++i) {
                    f += b[i] * x[i];
                    for (int j = 0; j < 3; ++j) f += 0.5 * x[i] * A[i][j] * x[j];
                }
                return f;
            },
            [](const double *x, double *g) {
                for (int i = 0; i < 3; ++i) {
                    g[i] = b[i];
                    for (int j = 0; j < 3; ++j) g[i] += A[i][j] * x[j];
                }
            });
    t.set_start({0.5, -1.0, 2.0});
    t.p.output = manager;
    t.p.print_level = 2;
    // The matrix argument may be null when the caller only wants the printed tables.
    EXPECT_EQ(nlp_gradient_test(&t.p, 1, nullptr), 0);
    auto gt = tables("GradTest");
    ASSERT_EQ(gt.size(), 1u);
    EXPECT_EQ(column_names(*gt[0]), (std::vector<std::string>{"Number", "Test"}));
    ASSERT_EQ(gt[0]->rows.size(), 3u);
    // The test values come from differences, so rounding leaves a small remainder and only
    // closeness to zero can be asked for.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(number(gt[0]->rows[i][1]), 0.0, 1e-4) << i;
    // Variables are numbered from 1 in the table, so the third row shows 3.
    EXPECT_EQ(gt[0]->rows[2][0].i, 3);
    // Nothing stands out: no ranked asymmetries.
    EXPECT_TRUE(tables("SymDifRO").empty());
    EXPECT_EQ(count(262), 0);
}

// A zero derivative at the start is not enough to be named. Here g0 = x1 and g2 = 2 x2 both vanish
// at the start, yet they change once the point moves. Only d and e, whose derivatives stay zero,
// get message 262, once each, in the detailed and in the summary form.
TEST_F(DerivativeCheckTest, ComponentsThatNeverMoveAreNamedOnce) {
    // f = x0 x1 + x2^2 at x1 = 0, x2 = 0: g0 = x1 is zero at the start but moves with x1;
    // f does not depend on x3, nor on x4.
    for (int detail : {1, 0}) {
        SCOPED_TRACE(detail ? "detailed" : "summary");
        hm_issued_clear();
        NlpTestProblem t(5, kNlpNrridg);
        install(t, [](const double *x) { return x[0] * x[1] + x[2] * x[2]; },
                [](const double *x, double *g) { g[0] = x[1], g[1] = x[0], g[2] = 2 * x[2], g[3] = g[4] = 0; });
        t.set_start({2.0, 0.0, 0.0, 1.0, 1.0});
        t.add_names({"a", "b", "c", "d", "e"});
        t.p.grad_check = 2;
        // Packed lower triangle for five variables: 5 * 6 / 2 = 15.
        std::vector<double> M(15);
        nlp_gradient_test(&t.p, detail, M.data());
        std::vector<std::string> named;
        for (const HmIssued &m : hm_issued())
            if (m.number == 262 && m.catalogue == kNlpMsgs) named.push_back(m.text);
        ASSERT_EQ(named.size(), 2u);
        // The blanks around the letter make sure it is matched as a separate name and not as part
        // of another word in the text.
        EXPECT_NE(named[0].find(" d "), std::string::npos) << named[0];
        EXPECT_NE(named[1].find(" e "), std::string::npos) << named[1];
    }
}

TEST_F(DerivativeCheckTest, SummaryProbesTheSameRandomPointWithinTheBounds) {
    // log(s) is defined for s > 0 only: the probe must stay within s >= 0.1.
    std::vector<std::vector<double>> first, second;
    // Two fresh problems run the identical test. The recorded points must agree exactly, so the
    // random probe has to be repeatable from one call to the next and must not carry state over.
    for (auto *points : {&first, &second}) {
        NlpTestProblem t(2, kNlpNrridg);
        install(t, [](const double *x) { return x[0] + std::log(x[1]); },
                [](const double *x, double *g) { g[0] = 0 * x[0], g[1] = 1 / x[1]; }, points);
        t.p.has_bounds = 1;
        t.lower[1] = 0.1;
        t.set_start({0.0, 1.0});
        // Written as a negated comparison so that a NaN coordinate also counts as a failure.
        t.fail_objective = [](const NlpProblem &p) { return !(p.x[1] > 0); };
        t.p.grad_check = 2;
        nlp_gradient_test(&t.p, 0, nullptr);
        EXPECT_EQ(count(261), 0);
    }
    ASSERT_EQ(first.size(), second.size());
    ASSERT_GE(first.size(), 6u);   // start, random point, moved point, restored start
    for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(first[k], second[k]);
    for (const auto &x : first) EXPECT_GE(x[1], 0.1);
}

TEST_F(DerivativeCheckTest, DetailedStepsStayWithinAnUpperBound) {
    // sqrt(1 - x) at x = 1 - 1e-9: a forward step of 8.7e-6 leaves the domain.
    NlpTestProblem t(1, kNlpNrridg);
    install(t, [](const double *x) { return -std::sqrt(1 - x[0]); },
            [](const double *x, double *g) { g[0] = 0.5 / std::sqrt(1 - x[0]); });
    // An evaluation beyond the bound fails and would issue message 261, so a count of 0 at the end
    // shows that the steps stayed at or below 1. The negated form rejects NaN as well.
    t.fail_objective = [](const NlpProblem &p) { return !(p.x[0] <= 1); };
    t.p.has_bounds = 1;
    t.upper[0] = 1.0;
    t.set_start({0.5});
    t.p.grad_check = 2;
    // The point is moved next to the bound after set_start, so this value, and not 0.5, is where
    // the test begins.
    t.x[0] = 1 - 1e-9;
    std::vector<double> M(1);
    nlp_gradient_test(&t.p, 1, M.data());
    EXPECT_EQ(count(261), 0);
}

// When an evaluation fails, the test must issue message 261 once, print no gradient table and put
// the start point back. The failure is placed at the second gradient, when a component has already
// been moved.
TEST_F(DerivativeCheckTest, FailedEvaluationStopsTheTestWithoutTables) {
    for (bool by_mark : {false, true}) {
        SCOPED_TRACE(by_mark ? "marked failure" : "returned failure");
        hm_issued_clear();
        reset_output();
        NlpTestProblem t(2, kNlpNrridg);
        install(t, [](const double *x) { return x[0] * x[1]; }, [&](const double *x, double *g) {
            g[0] = x[1], g[1] = x[0];
        });
        int calls = 0;
        // The installed callback is copied before custom is replaced. Calling t.custom from inside
        // its own replacement would recurse without end.
        auto inner = t.custom;
        t.custom = [&, inner](NlpProblem &p, int what) {
            inner(p, what);
            // The second gradient (at the first moved point) is marked failed.
            if (what == 2 && ++calls == 2 && by_mark) p.eval_failed = 1;
        };
        // The hook runs before custom. At the first gradient calls is 0, so it passes and custom
        // raises calls to 1. At the second, the hook sees 1, raises it to 2 and reports the
        // failure. After that calls is no longer 1, so it does not fire again.
        if (!by_mark) t.fail_gradient = [&](const NlpProblem &) { return calls == 1 && ++calls == 2; };
        t.set_start({1.0, 2.0});
        t.p.output = manager;
        t.p.print_level = 2;
        t.p.grad_check = 2;
        std::vector<double> M(3);
        nlp_gradient_test(&t.p, 1, M.data());
        t.p.eval_failed = 0;
        EXPECT_EQ(count(261), 1);
        EXPECT_TRUE(tables("GradTest").empty());
        EXPECT_EQ(t.x, (std::vector<double>{1.0, 2.0}));
    }
}

// The job's two switches decide which tables appear: pnone drops them all, pshort keeps GradTest
// but drops the asymmetries. The print level changes nothing here, since each pair of cases with
// levels 2 and 0 expects the same result.
TEST_F(DerivativeCheckTest, PrintSwitchesSuppressTablesNotMessages) {
    struct Case {
        const char *name;
        bool pnone, pshort;
        double level;
        bool gradtest, asymmetries;
    } cases[] = {{"printed", false, false, 2, true, true},
                 {"no print flag (level 0)", false, false, 0, true, true},
                 {"brief", false, true, 2, true, false},
                 {"brief at level 0", false, true, 0, true, false},
                 {"off", true, false, 2, false, false},
                 {"off at level 0", true, false, 0, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hm_issued_clear();
        reset_output();
        NlpTestProblem t(2, kNlpNrridg);
        install(t, [](const double *x) { return x[0] * x[0]; }, [](const double *x, double *g) { g[0] = 2 * x[0], g[1] = 0; });
        t.set_start({1.0, 1.0});
        // The problem sees the print switches only through this pointer.
        t.p.job = &t.job;
        t.job.pnone = c.pnone;
        t.job.pshort = c.pshort;
        t.p.output = manager;
        t.p.print_level = c.level;
        t.p.grad_check = 2;
        nlp_gradient_test(&t.p, 1, nullptr);
        // The function does not depend on the second variable, so one message 262 is due in every
        // case, including those with printing off.
        EXPECT_EQ(count(262), 1);
        EXPECT_EQ(tables("GradTest").size(), c.gradtest ? 1u : 0u);
        EXPECT_EQ(tables("SymDif").size(), c.asymmetries ? 1u : 0u);
    }
}

// --- the asymmetry tables on given matrices ------------------------------------------

class AsymmetryTest : public DerivativeCheckTest {
protected:
    // Prints the tables for one given matrix. M is the packed lower triangle with diagonal, row by
    // row, with entry (i,j) at i(i + 1)/2 + j, and must hold n(n + 1)/2 values. Output is reset
    // first, so after a call only the tables of that call are found.
    void show(int n, const std::vector<double> &M, bool names = false) {
        reset_output();
        t = std::make_unique<NlpTestProblem>(n, kNlpNrridg);
        if (names) {
            std::vector<std::string> nm;
            for (int i = 0; i < n; ++i) nm.push_back("p" + std::to_string(i + 1));
            t->add_names(nm);
        }
        t->p.output = manager;
        t->p.print_level = 2;
        nlp_asymmetry_tables(&t->p, M.data());
    }
    std::unique_ptr<NlpTestProblem> t;
};

// With all values equal there is no spread to divide into classes and nothing to rank. The full
// matrix is still printed, together with a single note about the threshold.
TEST_F(AsymmetryTest, ZeroMatrixHasNoDistributionNoRankingAndThresholdZero) {
    for (int n : {1, 3}) {
        SCOPED_TRACE(n);
        show(n, std::vector<double>(static_cast<size_t>(n * (n + 1) / 2), 0.0));
        EXPECT_TRUE(tables("ResDistr").empty());
        EXPECT_TRUE(tables("SymDifRO").empty());
        auto sd = tables("SymDif");
        ASSERT_EQ(sd.size(), 1u);
        for (const auto &row : sd[0]->rows)
            for (const HoCell &c : row) EXPECT_EQ(number(c), 0.0);
        ASSERT_EQ(notes().size(), 1u);
        // The blank after the 0 matters: it keeps a threshold such as 0.5 from matching.
        EXPECT_NE(notes()[0].find("below 0 "), std::string::npos) << notes()[0];
    }
}

// The class width follows the range from the lowest to the highest value in M, diagonal zeros
// included. The wide case shows the count: a range of 100 in steps of 2 gives 50 widths, and 51
// classes are expected.
TEST_F(AsymmetryTest, ClassesByTheSpreadOfTheValues) {
    struct Case {
        const char *name;
        int n;
        std::vector<double> M;
        size_t classes;
        double width;
    } cases[] = {
        // lo 0, hi 1: 5 quarter units, so 7 classes of 1/6 centred on the spread.
        {"narrow", 2, {0, 1, 0}, 7, 1.0 / 6},
        // lo 0, hi 2: 9 quarter-unit classes.
        {"quarter units", 2, {0, 2, 0}, 9, 0.25},
        // lo 0, hi 100: 51 classes of 2.
        {"wide", 2, {0, 100, 0}, 51, 2.0},
        // lo -25, hi 25: both signs need 52 classes of 1.
        {"both signs", 3, {0, -25, 0, 25, 3, 0}, 52, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        show(c.n, c.M);
        auto rd = tables("ResDistr");
        ASSERT_EQ(rd.size(), 1u);
        const HoTable &r = *rd[0];
        ASSERT_EQ(r.rows.size(), c.classes);
        // Columns 0 and 2 hold the lower and upper limit of a class, so their difference is its
        // width; column 3 holds the number of values in it.
        EXPECT_NEAR(number(r.rows[0][2]) - number(r.rows[0][0]), c.width, 1e-12);
        int64_t total = 0;
        // The counts must add up to the size of M, 3 values for n = 2 and 6 for n = 3, so no value
        // is lost or counted twice at a class limit.
        for (const auto &row : r.rows) total += row[3].i;
        EXPECT_EQ(total, static_cast<int64_t>(c.M.size()));
        // The largest value falls into the last class.
        EXPECT_GE(r.rows.back()[3].i, 1);
        EXPECT_EQ(r.rows[0][5].text, "*  ");   // the bar's character, blank-padded
    }
}

TEST_F(AsymmetryTest, RankingKeepsTiesInStorageOrderAndDropsTinyEntries) {
    // n = 4: at most five ranked entries. Off-diagonal values in storage order:
    // (1,0) 3, (2,0) 5, (2,1) 3, (3,0) 1e-9, (3,1) 5, (3,2) 2.
    show(4, {0, 3, 0, 5, 3, 0, 1e-9, 5, 2, 0});
    // Of the six off-diagonal values the one of 1e-9 is dropped, which leaves exactly the five
    // allowed.
    auto ro = tables("SymDifRO");
    ASSERT_EQ(ro.size(), 1u);
    const HoTable &r = *ro[0];
    std::vector<double> values;
    for (const auto &row : r.rows) values.push_back(number(row[0]));
    EXPECT_EQ(values, (std::vector<double>{5, 5, 3, 3, 2}));
    // Labels without parameter names: X and the number, ties in storage order.
    EXPECT_EQ(r.row_labels, (std::vector<std::string>{"X3    ,X1    ", "X4    ,X2    ", "X2    ,X1    ",
                                                      "X3    ,X2    ", "X4    ,X3    "}));
    // Up to five parameters the threshold is the median, here 0: nothing is hidden.
    auto sd = tables("SymDif");
    ASSERT_EQ(sd.size(), 1u);
    EXPECT_EQ(number(sd[0]->rows[2][0]), 5.0);
    // The tiny entry (3,0) is missing from the ranking only; the full matrix still shows it.
    EXPECT_EQ(number(sd[0]->rows[3][0]), 1e-9);
}

// Being the largest value does not help an entry below the floor: with nothing above 2e-9 the
// ranking table is left out entirely. In the second matrix 4.0 and 0.5 survive and 1e-9 does not,
// so two rows remain, led by the pair (2,0), labelled p3 and p1.
TEST_F(AsymmetryTest, RankedEntriesUnderTheFloorAreLeftOut) {
    show(3, {0, 1e-9, 0, 2e-9, 1e-9, 0}, true);
    EXPECT_TRUE(tables("SymDifRO").empty());
    show(3, {0, 1e-9, 0, 4.0, 0.5, 0}, true);
    auto ro = tables("SymDifRO");
    ASSERT_EQ(ro.size(), 1u);
    ASSERT_EQ(ro[0]->rows.size(), 2u);
    EXPECT_EQ(ro[0]->row_labels[0], "p3    ,p1    ");
}

}  // namespace
