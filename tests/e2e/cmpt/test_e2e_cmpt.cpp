// Compartment models through qal: the theophylline example fitted with a CMPTMODEL
// statement, with the model written out in programming statements, and with the same doses
// given as dosing records; and the statement's errors ending the run with their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "tests/support/e2e_kit.h"

namespace {

const char *const kHead =
    "  parms beta1=-3.22 beta2=0.47 beta3=-2.45 s2b1=0.03 cb12=0 s2b2=0.4 s2=0.5;\n"
    "  cl = exp(beta1 + b1);\n  ka = exp(beta2 + b2);\n  ke = exp(beta3);\n  vol = cl / ke;\n";
const char *const kTail =
    "  model conc ~ normal(pred, s2);\n"
    "  random b1 b2 ~ normal([0, 0], [s2b1, cb12, s2b2]) subject=Subject;\nrun;\n";

std::string theoph_path() { return std::string(E2E_SOURCE_DIR) + "/examples/theoph.csv"; }

// The estimates of a run that must end with status 0.
std::map<std::string, double> fit(const std::string &program, const std::string &name) {
    QalRun r = run_qal(program, name);
    EXPECT_EQ(r.status, 0) << r.log;
    return estimates(r.listing);
}

void expect_same(const std::map<std::string, double> &got, const std::map<std::string, double> &want) {
    ASSERT_EQ(got.size(), 7u);
    for (const auto &[name, v] : want) {
        ASSERT_TRUE(got.count(name)) << name;
        EXPECT_NEAR(got.at(name), v, 1e-6 * (1 + std::fabs(v))) << name;
    }
}

std::map<std::string, double> written_out() {
    return fit("proc vantrel data='" + theoph_path() + "';\n" + kHead +
                   "  pred = Dose*ka*(exp(-ke*Time) - exp(-ka*Time))/(vol*(ka - ke));\n" + kTail,
               "theoph_written.qal");
}

TEST(E2eCmpt, TheophyllineExampleEqualsTheWrittenOutModel) {
    std::ifstream in(std::string(E2E_SOURCE_DIR) + "/examples/theoph.qal");
    std::stringstream s;
    s << in.rdbuf();
    std::string program = s.str();
    const std::string data = "'examples/theoph.csv'";
    program.replace(program.find(data), data.size(), "'" + theoph_path() + "'");
    expect_same(fit(program, "theoph_cmpt.qal"), written_out());
}

// The same doses as dosing records: every observation carries its subject's one oral dose
// ('MSO') and the time since it, so the macro's prediction is the closed form's.
TEST(E2eCmpt, DosingRecordsGiveTheSameFit) {
    std::ifstream in(theoph_path());
    std::ofstream out(work_path("theoph_records.csv"));
    std::string line;
    std::getline(in, line);
    out << line << ",_CMPT_TYPE_,_CMPT_DOSE_,_CMPT_DTIME_,_CMPT_DTIME1\n";
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
        out << line << ",MSO," << f[2] << "," << f[3] << ",\n";
    }
    out.close();
    const std::string program = "proc vantrel data='" + work_path("theoph_records.csv") + "';\n" + kHead +
                                "  cmptmodel ncomps=1 admtype=oral parmtype=1 ka=ka ke=ke scale1=vol pconc=pred;\n" + kTail;
    expect_same(fit(program, "theoph_records.qal"), written_out());
}

TEST(E2eCmpt, StatementErrorsEndTheRun) {
    struct Case {
        const char *statement;
        const char *message;
    } cases[] = {
        {"cmptmodel admtype=oral parmtype=1 time=Time ka=ka ke=ke pconc=pred;", "The NCOMPS= option"},
        {"cmptmodel ncomps=1 admtype=oral parmtype=1 time=Time ke=ke pconc=pred;", "The KA= keyword is required"},
        {"cmptmodel ncomps=2 admtype=oral parmtype=1 time=Time ka=ka ke=ke pconc=pred;", "NCOMPS=2 is not available"},
        {"cmptmodel ncomps=1 admtype=inf parmtype=1 time=Time ke=ke pconc=pred;", "needs RATE= or DURN="},
    };
    for (const Case &c : cases) {
        QalRun r = run_qal("proc vantrel data='" + theoph_path() + "';\n" + kHead + "  " + c.statement + "\n" + kTail,
                           "theoph_error.qal");
        EXPECT_EQ(r.status, 3) << c.statement << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.statement << "\n" << r.log;
        EXPECT_NE(r.log.find("status 3000"), std::string::npos) << c.statement << "\n" << r.log;
    }
}

}  // namespace
