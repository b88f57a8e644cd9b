// The built-in distributions: the MODEL statement's generated statements, as the module
// writes them during a real parse, compiled and run by the host compiler, against log
// densities computed here from their closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "host/lang/host_lang.h"
#include "proc/parse/vt_parse.h"
#include "tests/support/lang_fixture.h"
#include "tests/support/setup_fixture.h"

namespace {

double log_factorial(int k) {
    double f = 1;
    for (int i = 2; i <= k; i++) f *= i;
    return std::log(f);
}
double log_choose(int n, int k) {
    double c = 1;
    for (int i = 1; i <= k; i++) c = c * (n - k + i) / i;
    return std::log(c);
}

struct Point {
    double y, a1, a2, a3;
    double want;
};
struct DistCase {
    const char *model;      // the MODEL statement's distribution
    std::vector<Point> points;
    double tol;
};

const double kPi = 3.14159265358979323846;

std::vector<DistCase> cases() {
    auto normal = [](double y, double m, double v) { return -0.5 * std::log(2 * kPi * v) - (y - m) * (y - m) / (2 * v); };
    // Student t with location m, scale sqrt(v), df d (df 1 and 3: Gamma by its closed form).
    auto t3 = [](double y, double m, double v) {
        double z = (y - m) * (y - m) / (v * 3);
        return std::log(2 / (kPi * std::sqrt(3.0))) - 0.5 * std::log(v) - 2 * std::log(1 + z);
    };
    auto cauchy = [](double y, double m, double v) { return -std::log(kPi * std::sqrt(v) * (1 + (y - m) * (y - m) / v)); };
    auto binomial = [](int r, int n, double p) { return log_choose(n, r) + r * std::log(p) + (n - r) * std::log(1 - p); };
    auto poisson = [](int y, double l) { return -l + y * std::log(l) - log_factorial(y); };
    auto negbin = [](int x, int n, double p) { return log_choose(n + x - 1, x) + n * std::log(p) + x * std::log(1 - p); };
    auto gamma = [](double x, int a, double b) { return -a * std::log(b) - log_factorial(a - 1) + (a - 1) * std::log(x) - x / b; };
    return {
        {"normal(a1, a2)", {{1.3, 0.4, 2.0, 0, normal(1.3, 0.4, 2.0)}, {-7, 2, 0.25, 0, normal(-7, 2, 0.25)},
                            {5, 5, 1e-13, 0, kVtDistFailLl},
                            // Far below the old failure value of -1e20 and still a value.
                            {1e6, 0, 1e-9, 0, normal(1e6, 0, 1e-9)}}, 1e-12},
        {"t(a1, a2, a3)", {{1.3, 0.4, 2.0, 3, t3(1.3, 0.4, 2.0)}, {-2, 1, 0.5, 1, cauchy(-2, 1, 0.5)},
                           {0, 0, 1, 0, kVtDistFailLl}}, 1e-12},
        {"binary(a1)", {{0, 0.3, 0, 0, std::log(0.7)}, {1, 0.3, 0, 0, std::log(0.3)}, {1, 0, 0, 0, kVtDistFailLl},
                        {2, 0.5, 0, 0, kVtDistFailLl}}, 1e-12},
        {"binomial(a1, a2)", {{3, 10, 0.25, 0, binomial(3, 10, 0.25)}, {0, 4, 0.5, 0, binomial(0, 4, 0.5)},
                              {5, 4, 0.5, 0, kVtDistFailLl}}, 1e-12},
        {"poisson(a1)", {{4, 2.5, 0, 0, poisson(4, 2.5)}, {0, 0.1, 0, 0, poisson(0, 0.1)}, {1, 0, 0, 0, kVtDistFailLl}}, 1e-12},
        {"general(a1)", {{0, -3.25, 0, 0, -3.25}}, 0},
        {"negbin(a1, a2)", {{2, 3, 0.4, 0, negbin(2, 3, 0.4)}, {0, 5, 0.9, 0, negbin(0, 5, 0.9)},
                            {1, 2, 1.0, 0, kVtDistFailLl}}, 1e-12},
        {"gamma(a1, a2)", {{1.5, 2, 0.8, 0, gamma(1.5, 2, 0.8)}, {0.2, 4, 3, 0, gamma(0.2, 4, 3)},
                           {0, 2, 1, 0, kVtDistFailLl}}, 1e-12},
    };
}

TEST(BuiltInDistributions, GeneratedLogLikelihoodsMatchTheDensities) {
    setup_write_csv("dist.csv", "y,a1,a2,a3\n1,1,1,1\n");
    for (const DistCase &c : cases()) {
        SetupRun run = setup_run(std::string("proc vantrel data='dist.csv'; model y ~ ") + c.model + ";");
        ASSERT_FALSE(run.generated.empty()) << c.model << "\n" << run.log;
        LangFixture fx;
        ASSERT_TRUE(fx.parse(run.generated)) << c.model << ": " << fx.error << "\n" << run.generated;
        for (const char *v : {"y", "a1", "a2", "a3"}) fx.sym(v);
        ASSERT_TRUE(fx.compile()) << c.model << ": " << fx.error;
        for (const Point &p : c.points) {
            fx.set("y", p.y);
            fx.set("a1", p.a1);
            fx.set("a2", p.a2);
            fx.set("a3", p.a3);
            ASSERT_EQ(fx.run(0), 0);
            EXPECT_NEAR(fx.get("_ll"), p.want, c.tol * (1 + std::fabs(p.want))) << c.model << " at y=" << p.y;
        }
        // Every missing input gives a missing log-likelihood.
        for (const char *v : {"y", "a1"}) {
            fx.set("y", c.points[0].y);
            fx.set("a1", c.points[0].a1);
            fx.set(v, lang_missing());
            fx.run(0);
            EXPECT_TRUE(lang_is_missing(fx.get("_ll"))) << c.model << " with " << v << " missing";
        }
    }
}

TEST(BuiltInDistributions, NormalWritesItsEightLines) {
    setup_write_csv("dist.csv", "y,a1,a2,a3\n1,1,1,1\n");
    SetupRun run = setup_run("proc vantrel data='dist.csv'; mu = a1; s2 = a2; model y ~ normal(mu, s2);");
    EXPECT_EQ(run.generated,
              "if y = . then _ll = .;\n"
              "else if mu = . then _ll = .;\n"
              "else if s2 = . then _ll = .;\n"
              "else do;\n"
              "_resid = y - mu; _var = s2;\n"
              "if (abs(_resid) > 1.3407807929942596e+154) or (_var < 1.110223024625157e-12) then _ll = -1.7976931348623157e+308;\n"
              "else _ll = -0.5*(1.8378770664093456 + _resid**2 / _var + log(_var));\n"
              "end;\n");
}

TEST(BuiltInDistributions, FormsOfTheText) {
    setup_write_csv("dist.csv", "y,a1,a2,a3\n1,1,1,1\n");
    // general: guards, "else do;", the argument, "end;".
    SetupRun g = setup_run("proc vantrel data='dist.csv'; model y ~ general(a1*2);");
    EXPECT_EQ(g.generated, "if y = . then _ll = .;\nelse if (a1*2) = . then _ll = .;\nelse do;\n_ll = (a1*2);\nend;\n");
    // SINGVAR= prints its own floor.
    SetupRun s = setup_run("proc vantrel data='dist.csv' singvar=1e-6; model y ~ normal(a1, a2);");
    EXPECT_NE(s.generated.find("(_var < 1e-06)"), std::string::npos) << s.generated;
    // t writes two "end;" lines.
    SetupRun t = setup_run("proc vantrel data='dist.csv'; model y ~ t(a1, a2, a3);");
    size_t ends = 0;
    for (size_t at = t.generated.find("end;\n"); at != std::string::npos; at = t.generated.find("end;\n", at + 1)) ends++;
    EXPECT_EQ(ends, 2u);
    // METHOD=FIRO writes nothing without LB and the normal lines with it.
    SetupRun f = setup_run("proc vantrel data='dist.csv' method=firo; model y ~ normal(a1, a2); random u ~ normal(0, a3) subject=a1;");
    EXPECT_EQ(f.generated, "");
    SetupRun lb = setup_run("proc vantrel data='dist.csv' method=firo lb; model y ~ normal(a1, a2); random u ~ normal(0, a3) subject=a1;");
    EXPECT_NE(lb.generated.find("_resid = y - a1; _var = a2;"), std::string::npos);
}

TEST(BuiltInDistributions, LongArgumentsAreNeverCut) {
    setup_write_csv("dist.csv", "y,a1,a2,a3\n1,1,1,1\n");
    // Three arguments of about 500 characters each (the host parenthesises every term): the
    // first line holds all three, and the whole text still computes the t density.
    auto sum = [](const char *term, int n) {
        std::string a;
        for (int i = 0; i < n; i++) a += (i ? " + " : "") + std::string(term);
        return a;
    };
    std::string m = sum("a1*0.01", 40), v = sum("a2*0.05", 40), d = sum("a3*0.075", 40);
    SetupRun run = setup_run("proc vantrel data='dist.csv'; model y ~ t(" + m + ", " + v + ", " + d + ");");
    ASSERT_GT(run.generated.size(), 3000u);
    LangFixture fx;
    ASSERT_TRUE(fx.parse(run.generated)) << fx.error;
    ASSERT_TRUE(fx.compile()) << fx.error;
    fx.set("y", 1.3);
    fx.set("a1", 1.0);   // mean 0.4
    fx.set("a2", 1.0);   // variance 2
    fx.set("a3", 1.0);   // df 3
    ASSERT_EQ(fx.run(0), 0);
    double z = 0.81 / 6.0;
    double want = std::log(2 / (kPi * std::sqrt(3.0))) - 0.5 * std::log(2.0) - 2 * std::log(1 + z);
    EXPECT_NEAR(fx.get("_ll"), want, 2e-5);

    // An argument too long for any line ends the run with a compile error, never a cut text.
    std::string huge = sum("a1*0.01", 120);
    SetupRun bad = setup_run("proc vantrel data='dist.csv'; model y ~ normal(" + huge + ", a2);");
    EXPECT_EQ(bad.generated, "");
    EXPECT_EQ(bad.status, 1012) << bad.log;
}

}  // namespace
