// Every exit of the statement set-up on a small program that provokes it: the step's
// status and the message that says what is wrong, through the module as the host loads it.
#include <gtest/gtest.h>

#include "tests/support/setup_fixture.h"

namespace {

// One row of the exit table: a program, the status its run must end with, and a text its log must
// hold. Rows are brace-initialised by position, so a new field belongs at the end or every row
// below has to change.
struct ExitCase {
    // Label printed when a check on the row fails. It plays no part in the run, but the table is
    // walked in one loop, so this is what tells the failing row from its neighbours.
    const char *what;
    // Only the first "%D" is replaced. A step without it goes to the module unchanged, which is
    // how the "no DATA=" row gets a run with no input data set.
    const char *step;       // "%D" stands for the data set's quoted name
    // Compared exactly, unless it is kPassedSetup, which stands for a small set of good statuses
    // and not for a value the run returns.
    int status;
    // Matched as a case-sensitive substring anywhere in the log, so it has to copy the wording and
    // spacing of the message exactly. Null skips the text check; the valid program also uses it,
    // as there is no error text to look for.
    const char *message;    // a piece of the message text, or null for the host's own message
};

// A run that passed the set-up goes on to the fit and ends with no error (0 or warnings).
constexpr int kPassedSetup = -1;
// Keeps the sentinel away from the real statuses: -1 selects the rule "0 or 4" and is itself never
// compared with what the run returned.
bool status_is(int status, int expected) {
    // The conditional operator binds more loosely than == and ||, so both good statuses belong to
    // the first branch. With kPassedSetup expected, 0 and 4 match and 3000 does not; with 3000
    // expected, only 3000 matches, so a run ending in 4 fails the row.
    return expected == kPassedSetup ? status == 0 || status == 4 : status == expected;
}

// Rows with two mistakes pin which one is reported: normal(mu) lacks an argument, yet the
// CMPTMODEL message is expected. Other rows sit on a count. One effect takes 1 mean and 1
// covariance element, two take 2 and 3; so 5 expressions given to one effect get the message about
// two effects, while 3 fit neither count and get the plain one. The grid row asks for 2000 * 2000
// * 2000 = 8000000000 points, above the limit of 2147483647, though any two of its parameters
// alone would give only 4000000.
const ExitCase kCases[] = {
    {"syntax error", "proc vantrel %D; model y ~ normal(mu s2);", 3000, nullptr},
    {"no DATA=", "proc vantrel; model y ~ normal(mu, s2);", 1008, "No input data set is available"},
    {"QTOL=0", "proc vantrel %D qtol=0; model y ~ normal(mu, s2);", 1012, "QTOL= must be at least 1.11022e-15"},
    {"SEED too large", "proc vantrel %D seed=2147483647; model y ~ normal(mu, s2);", 3000,
     "SEED= must be less than 2147483647"},
    {"no MODEL", "proc vantrel %D; mu = 1;", 3000, "A MODEL statement naming one numeric response"},
    {"CMPTMODEL", "proc vantrel %D; cmptmodel ncomps=1; model y ~ normal(mu, s2);", 3000,
     "The ADMTYPE= option of the CMPTMODEL statement is required"},
    {"CMPTMODEL and a MODEL error", "proc vantrel %D; cmptmodel ncomps=1; model y ~ normal(mu);", 3000,
     "The ADMTYPE= option of the CMPTMODEL statement is required"},
    {"two MODEL", "proc vantrel %D; model y ~ normal(mu, s2); model y ~ poisson(mu);", 3000,
     "Only one MODEL statement is allowed"},
    {"character response", "proc vantrel %D; model name ~ normal(mu, s2);", 3000, "The response variable must be numeric"},
    {"response neither assigned nor read", "proc vantrel %D; model zz ~ normal(mu, s2);", 3000,
     "The response variable is neither assigned"},
    {"two PARMS", "proc vantrel %D; parms a=1; parms b=2; model y ~ normal(a, b);", 3000,
     "Only one PARMS statement is allowed"},
    {"two MCMC", "proc vantrel %D; model y ~ normal(mu, s2); mcmc; mcmc;", 3000, "Only one MCMC statement is allowed"},
    {"EMPIRICAL without RANDOM", "proc vantrel %D empirical; model y ~ normal(mu, s2);", 3000,
     "EMPIRICAL requires a RANDOM statement"},
    {"FIRO without RANDOM", "proc vantrel %D method=firo; model y ~ normal(mu, s2);", 3000,
     "METHOD=FIRO requires a RANDOM statement"},
    {"several levels with HARDY",
     "proc vantrel %D method=hardy; model y ~ normal(mu, s2); random u ~ normal(0, su) subject=a;"
     " random v ~ normal(0, sv) subject=b(a);",
     3000, "Several RANDOM statements require METHOD=GAUSS"},
    {"EMPIRICAL with HARDY", "proc vantrel %D method=hardy empirical; model y ~ normal(mu, s2); random u ~ normal(0, su) subject=a;",
     3000, "EMPIRICAL requires METHOD=GAUSS or METHOD=ISAMP"},
    {"REPLICATE with several levels",
     "proc vantrel %D; model y ~ normal(mu + u + v, s2); random u ~ normal(0, su) subject=a;"
     " random v ~ normal(0, sv) subject=b(a); replicate w;",
     3000, "The REPLICATE statement is not allowed with several RANDOM statements"},
    {"two REPLICATE", "proc vantrel %D; model y ~ normal(mu, s2); replicate w; replicate w;", 3000,
     "Only one REPLICATE statement is allowed"},
    {"levels that do not nest",
     "proc vantrel %D; model y ~ normal(mu + u + v, s2); random u ~ normal(0, su) subject=a;"
     " random v ~ normal(0, sv) subject=b;",
     3000, "do not nest"},
    {"effect in two levels",
     "proc vantrel %D; model y ~ normal(mu + u, s2); random u ~ normal(0, su) subject=a;"
     " random u ~ normal(0, sv) subject=b(a);",
     3000, "The random effect u is named in two RANDOM statements"},
    {"wrong argument count", "proc vantrel %D; model y ~ binary(p, q);", 1012, "The distribution binary(p) of the MODEL statement takes 1 argument, but 2 were given"},
    {"FIRO with poisson", "proc vantrel %D method=firo; model y ~ poisson(mu); random u ~ normal(0, su) subject=a;",
     1012, "METHOD=FIRO requires the normal distribution"},
    {"normal RANDOM with three expressions",
     "proc vantrel %D; model y ~ normal(mu + u, s2); random u ~ normal([0], [su, sv]) subject=a;", 1012,
     "takes 2 expressions for its 1 random effect: 1 mean, then the 1 element of the covariance matrix's lower "
     "triangle by rows; 3 were given"},
    // Before, "takes 2 expressions, but 5 were given": a 2 x 2 covariance given to one effect.
    {"normal RANDOM with the expressions of two effects",
     "proc vantrel %D; model y ~ normal(mu + u, s2); random u ~ normal([0, 0], [su, c, sv]) subject=a;", 1012,
     "is given 5 expressions, as many as the means and covariance elements of 2 random effects, but the statement "
     "names 1 random effect, which takes 1 mean and 1 covariance element (the lower triangle by rows)"},
    {"DISCRETE row of the wrong length",
     "proc vantrel %D; model y ~ normal(mu + u, s2); random u ~ discrete([0, p], [1]) subject=a;", 1012,
     "Each row of the DISCRETE distribution takes 2 values"},
    {"DISCRETE level inside a normal one",
     "proc vantrel %D; model y ~ normal(mu + u + v, s2); random u ~ normal(0, su) subject=a;"
     " random v ~ discrete([0, p], [1, q]) subject=b(a);",
     1012, "The DISCRETE distribution requires a single RANDOM statement"},
    {"normal level inside a DISCRETE one",
     "proc vantrel %D; model y ~ normal(mu + u + v, s2); random u ~ discrete([0, p], [1, q]) subject=a;"
     " random v ~ normal(0, sv) subject=b(a);",
     1012, "The DISCRETE distribution requires a single RANDOM statement"},
    {"one RANDOM with two subjects", "proc vantrel %D; model y ~ normal(mu + u, s2); random u ~ normal(0, su) subject=b(a);",
     1012, "A single RANDOM statement takes exactly one SUBJECT= variable"},
    {"HARDY with two effects",
     "proc vantrel %D method=hardy; model y ~ normal(mu + u + v, s2);"
     " random u v ~ normal([0, 0], [s1, c, s2]) subject=a;",
     1012, "METHOD=HARDY allows only one random effect"},
    {"parameter named twice", "proc vantrel %D; parms mu=1 mu=2 s2=1; model y ~ normal(mu, s2);", 1012,
     "The parameter mu is named more than once"},
    {"parameter without value", "proc vantrel %D; parms mu s2; model y ~ normal(mu, s2);", 1012,
     "No starting value is given for the parameter mu"},
    {"grid too large",
     "proc vantrel %D; parms a=1 to 2000 b=1 to 2000 c=1 to 2000; model y ~ normal(a+b+c, 1);", 1012,
     "grid of more than 2147483647 points"},
    {"BOUNDS of two constants", "proc vantrel %D; parms mu=1 s2=1; bounds 1 < 2; model y ~ normal(mu, s2);", 1012,
     "must bound a parameter by a constant"},
    {"BOUNDS lower above upper", "proc vantrel %D; parms mu=1 s2=1; bounds 5 <= mu <= 3; model y ~ normal(mu, s2);",
     1012, "must bound a parameter by a constant"},
    {"BOUNDS of two parameters", "proc vantrel %D; parms mu=1 s2=1; bounds mu <= s2; model y ~ normal(mu, s2);", 1012,
     "relates two parameters"},
    {"BOUNDS of a data variable", "proc vantrel %D; parms mu=1 s2=1; bounds a > 0; model y ~ normal(mu, s2);", 1012,
     "The name a in a BOUNDS statement is not a model parameter"},
    {"effect the log-likelihood does not use",
     "proc vantrel %D; model y ~ normal(mu + u1, s2); random u1 u2 ~ normal([0, 0], [s1, c, s2u]) subject=a;", 3000,
     "u2"},
    {"covariance depending on an effect", "proc vantrel %D; model y ~ normal(mu + u, s2); random u ~ normal(0, exp(u)) subject=a;",
     1012, "depends on a random effect"},
    {"SUBGRADIENT= with FIRO",
     "proc vantrel %D method=firo subgradient=work.g; model y ~ normal(mu + u, s2); random u ~ normal(0, su) subject=a;",
     3000, "SUBGRADIENT= requires METHOD=GAUSS or METHOD=ISAMP"},
    {"CONTRAST through a data-set variable",
     "proc vantrel %D; parms b0=1 b1=1 s2=1; k = b0 * y; contrast 'k' k - b1; model y ~ normal(b0 + b1, s2);", 3000,
     "may not depend on variables of the input data set"},
    {"ESTIMATE of a random effect",
     "proc vantrel %D; parms b0=1 s2=1; estimate 'e' b0 + u; model y ~ normal(b0 + u, s2); random u ~ normal(0, 1) subject=a;",
     3000, "may not depend on random effects"},
    {"valid program", "proc vantrel %D; parms mu=1 s2=1; bounds s2 > 0; model y ~ normal(mu, s2);", kPassedSetup,
     nullptr},
};

// Turns a table step into the text to run: "proc vantrel %D;" with data set P becomes "proc
// vantrel data='P';". The name is put between single quotes without escaping, so it must not
// contain one itself.
std::string with_data(const char *step, const std::string &data) {
    std::string s = step;
    size_t at = s.find("%D");
    // The guard is needed for steps without the placeholder, since replace at npos would throw
    // std::out_of_range.
    if (at != std::string::npos) s.replace(at, 2, "data='" + data + "'");
    return s;
}

TEST(SetupExits, EachExitEndsTheRunWithItsStatusAndMessage) {
    // The columns serve particular rows: name holds text for the character response, and w is the
    // REPLICATE variable. The value b=1 occurs under both a=1 and a=2, so subject=b does not nest
    // in a, whereas subject=b(a) does. No column is called zz, which the undefined-response row
    // relies on.
    std::string data = setup_write_csv("exits.csv", "a,b,y,w,name\n1,1,2.5,1,x\n1,2,3.1,1,y\n2,1,1.9,1,z\n");
    // The checks are EXPECT and not ASSERT, so a failing row is reported and the remaining rows
    // still run.
    for (const ExitCase &c : kCases) {
        SetupRun run = setup_run(with_data(c.step, data));
        EXPECT_TRUE(status_is(run.status, c.status)) << run.status << " " << c.what << "\n" << run.log;
        // Searching for a null pointer would be undefined behaviour, so rows without a text must
        // be skipped here.
        if (c.message) {
            EXPECT_NE(run.log.find(c.message), std::string::npos) << c.what << "\n" << run.log;
        }
        // Exactly one error says what is wrong (the host adds its own for internal ends).
        if (c.status != kPassedSetup) {
            // For the syntax error row, whose message is null, this is the only check made on the
            // log.
            EXPECT_NE(run.log.find("ERROR"), std::string::npos) << c.what;
        }
    }
}

// These programs go through the fit as well, so each must be one that can be fitted to the three
// observations. That is why the RETAIN program adds 0 * c: the counter is carried from one
// observation to the next, but the mean stays mu.
TEST(SetupExits, WarningsAndNotesDoNotEndTheRun) {
    std::string data = setup_write_csv("exits.csv", "a,b,y,w,name\n1,1,2.5,1,x\n1,2,3.1,1,y\n2,1,1.9,1,z\n");
    // A row holds one text, so a program that should log two notes is listed twice, as the
    // NOSORTSUB one is. The BEST= row works by count: mu=1 to 2 with a single s2 makes 2 starting
    // points, fewer than the 10 asked for.
    struct Case {
        const char *step;
        // Must not be null: unlike the exit table, the loop below searches for it without a check.
        const char *message;
        // The rows leave this out and take the default. Brace-initialising a struct that has a
        // default member value needs C++14 or later.
        int status = kPassedSetup;
    } cases[] = {
        {"proc vantrel %D; parms mu=1 s2=1; mu = 2; model y ~ normal(mu, s2);", "The parameter mu is assigned a value"},
        {"proc vantrel %D; model y ~ normal(mu, s2);", "There is no PARMS statement"},
        {"proc vantrel %D; parms mu=1; model y ~ normal(mu, s2);", "The name s2 is used but not defined"},
        {"proc vantrel %D; parms mu=1; model y ~ normal(mu + k, s2);", "they are parameters with starting value 1: k, s2"},
        {"proc vantrel %D seed=-5; model y ~ normal(mu, s2);", "SEED= is negative"},
        {"proc vantrel %D lognote; model y ~ normal(mu, s2);", "LOGNOTE is on"},
        {"proc vantrel %D outr=work.re; model y ~ normal(mu, s2);", "OUTR= is ignored without a RANDOM statement"},
        {"proc vantrel %D; parms mu=1 to 2 s2=1 / best=10; model y ~ normal(mu, s2);", "BEST= exceeds"},
        // (The first-order fits bound su: with a negative variance the linearised
        // likelihood of these three observations has no maximum.)
        {"proc vantrel %D nthreads=2 nosortsub method=firo; bounds su >= 0; model y ~ normal(mu + u, s2); random u ~ normal(0, su) subject=a;",
         "NTHREADS does not apply with NOSORTSUB"},
        {"proc vantrel %D nthreads=2 nosortsub method=firo; bounds su >= 0; model y ~ normal(mu + u, s2); random u ~ normal(0, su) subject=a;",
         "NTHREADS applies only with METHOD=GAUSS"},
        // A program that keeps values between observations without RANDOM statements
        // runs without workers, after a note.
        {"proc vantrel %D nthreads=2; retain c 0; c = c + 1; model y ~ normal(mu + 0 * c, s2);",
         "carries values from one observation to the next"},
    };
    for (const Case &c : cases) {
        SetupRun run = setup_run(with_data(c.step, data));
        // The status covers the whole run, so a note followed by an error in the fit fails the row
        // even when the text is found. The step serves as the label here.
        EXPECT_TRUE(status_is(run.status, c.status)) << run.status << " " << c.step << "\n" << run.log;
        EXPECT_NE(run.log.find(c.message), std::string::npos) << c.step << "\n" << run.log;
    }
}

}  // namespace
