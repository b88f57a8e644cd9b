// Compartment models through qal: the theophylline example fitted with a CMPTMODEL
// statement, with the model written out in programming statements, and with the same doses
// given as dosing records; a two-compartment population fit on data simulated here; and the
// statement's errors ending the run with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// A dose written as NaN made the dose variable text and the step ended with 503/1840, where
// an infinite dose was read with a warning: NaN is a missing dose, as an empty field is.
TEST(E2eCmpt, NanDoseIsAMissingDose) {
    std::map<std::string, double> fits[2];
    const char *const fifth[2] = {"NaN", ""};
    for (int k = 0; k < 2; ++k) {
        std::ifstream in(theoph_path());
        const std::string path = work_path(std::string("theoph_dose_") + (k ? "empty" : "nan") + ".csv");
        std::ofstream out(path);
        std::string line;
        std::getline(in, line);
        out << line << ",_CMPT_TYPE_,_CMPT_DOSE_,_CMPT_DTIME_\n";
        for (size_t row = 0; std::getline(in, line); ++row) {
            std::vector<std::string> f;
            std::stringstream ls(line);
            for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
            out << line << ",MSO," << (row == 4 ? fifth[k] : f[2]) << "," << f[3] << "\n";
        }
        out.close();
        fits[k] = fit("proc vantrel data='" + path + "';\n" + kHead +
                          "  cmptmodel ncomps=1 admtype=oral parmtype=1 ka=ka ke=ke scale1=vol pconc=pred;\n" + kTail,
                      std::string("theoph_dose_") + (k ? "empty" : "nan") + ".qal");
    }
    ASSERT_FALSE(fits[0].empty());
    EXPECT_EQ(fits[0], fits[1]);
}

// A negative time since dose makes the macro's prediction missing, and the MODEL statement's
// operation on it gives a missing-value note: the note names the CMPTMODEL statement that
// generated the statements, not a line past the end of the user's program.
TEST(E2eCmpt, ANoteOfTheGeneratedStatementsNamesTheStatementThatGeneratedThem) {
    std::ifstream in(theoph_path());
    std::ofstream out(work_path("theoph_negative.csv"));
    std::string line;
    std::getline(in, line);
    out << line << ",_CMPT_TYPE_,_CMPT_DOSE_,_CMPT_DTIME_,_CMPT_DTIME1\n";
    for (int i = 0; std::getline(in, line); i++) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
        out << line << ",MSO," << f[2] << "," << (i == 5 ? "-" : "") << f[3] << ",\n";
    }
    out.close();
    const std::string program = "proc vantrel data='" + work_path("theoph_negative.csv") + "';\n" + kHead +
                                "  cmptmodel ncomps=1 admtype=oral parmtype=1 ka=ka ke=ke scale1=vol pconc=pred;\n" + kTail;
    const int cmpt_line = int(std::count(program.begin(), program.begin() + long(program.find("cmptmodel")), '\n')) + 1;
    const int last_line = int(std::count(program.begin(), program.end(), '\n'));
    QalRun r = run_qal(program, "theoph_negative.qal");
    const std::string want = "Line " + std::to_string(cmpt_line) + ", column 3: Missing values were generated";
    EXPECT_NE(r.log.find(want), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("at observation 6"), std::string::npos) << r.log;
    // No position of the log lies past the program's end.
    for (size_t at = r.log.find("Line "); at != std::string::npos; at = r.log.find("Line ", at + 1))
        EXPECT_LE(std::atoi(r.log.c_str() + at + 5), last_line) << r.log;
}

// Two compartments, clearances and volumes, a random clearance: subjects simulated from
// known values with a fixed seed (normal deviates by Box-Muller from a 64-bit LCG).
struct Simulation {
    uint64_t state = 20261213;
    double uniform() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    }
    double normal() { return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};

const double kTrue[] = {std::log(2.0), std::log(10.0), std::log(3.0), std::log(20.0), 0.09, 0.04};
const char *const kTrueNames[] = {"lcl", "lv", "lq", "lv2", "s2b", "s2"};

std::string two_compartment_data() {
    Simulation sim;
    std::vector<CsvLine> rows;
    for (int id = 1; id <= 24; ++id) {
        const double dose = 100, cl = std::exp(kTrue[0] + std::sqrt(kTrue[4]) * sim.normal()), v = std::exp(kTrue[1]);
        const double q = std::exp(kTrue[2]), v2 = std::exp(kTrue[3]);
        const double k10 = cl / v, k12 = q / v, k21 = q / v2, a = k10 + k12 + k21;
        const double d = std::sqrt(a * a - 4 * k10 * k21), l1 = (a + d) / 2, l2 = (a - d) / 2;
        for (double t : {0.25, 0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0}) {
            const double c = dose / v * ((k21 - l1) * std::exp(-l1 * t) - (k21 - l2) * std::exp(-l2 * t)) / (l2 - l1);
            rows.push_back({id, t, dose, c + std::sqrt(kTrue[5]) * sim.normal()});
        }
    }
    return write_csv("two_compartment.csv", {"id", "time", "dose", "conc"}, rows);
}

std::map<std::string, EstimateRow> two_compartment_fit(const std::string &model, const std::string &name) {
    const std::string program = "proc vantrel data='" + two_compartment_data() + "';\n"
                                "  parms lcl=0.5 lv=2.1 lq=1.3 lv2=2.8 s2b=0.05 s2=0.1;\n"
                                "  cl = exp(lcl + b);\n  vol = exp(lv);\n  q = exp(lq);\n  v2 = exp(lv2);\n" +
                                model +
                                "  model conc ~ normal(pred, s2);\n"
                                "  random b ~ normal(0, s2b) subject=id;\nrun;\n";
    QalRun r = run_qal(program, name);
    EXPECT_EQ(r.status, 0) << r.log;
    return estimate_rows(r.listing);
}

TEST(E2eCmpt, TwoCompartmentPopulationFit) {
    const auto cmpt = two_compartment_fit(
        "  cmptmodel ncomps=2 admtype=ivb parmtype=2 time=time dose1=dose cl=cl vol=vol cl2=q vol2=v2 scale1=vol "
        "pconc=pred;\n",
        "two_cmpt.qal");
    const auto written = two_compartment_fit(
        "  k10 = cl/vol;\n  k12 = q/vol;\n  k21 = q/v2;\n  a = k10 + k12 + k21;\n  d = sqrt(a*a - 4*k10*k21);\n"
        "  l1 = (a + d)/2;\n  l2 = (a - d)/2;\n"
        "  pred = dose/vol*((k21 - l1)*exp(-l1*time) - (k21 - l2)*exp(-l2*time))/(l2 - l1);\n",
        "two_written.qal");
    ASSERT_EQ(cmpt.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const std::string name = kTrueNames[i];
        ASSERT_TRUE(cmpt.count(name) && written.count(name)) << name;
        const EstimateRow &e = cmpt.at(name);
        EXPECT_NEAR(e.estimate, written.at(name).estimate, 1e-6 * (1 + std::fabs(e.estimate))) << name;
        // The known value lies within three standard errors of its estimate.
        EXPECT_GT(e.std_error, 0) << name;
        EXPECT_LE(std::fabs(e.estimate - kTrue[i]), 3 * e.std_error) << name << " " << e.estimate << " +- " << e.std_error;
    }
}

TEST(E2eCmpt, StatementErrorsEndTheRun) {
    struct Case {
        const char *statement;
        const char *message;
    } cases[] = {
        {"cmptmodel admtype=oral parmtype=1 time=Time ka=ka ke=ke pconc=pred;", "The NCOMPS= option"},
        {"cmptmodel ncomps=1 admtype=oral parmtype=1 time=Time ke=ke pconc=pred;", "The KA= keyword is required"},
        {"cmptmodel ncomps=2 admtype=oral parmtype=1 time=Time ka=ka ke=ke k12=ke pconc=pred;", "The K21= keyword is required"},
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

// Dosing records the macro cannot read end the run when the data are read, naming the
// observation and its event code, or the variable the code needs. Before, a code no group
// lists gave every observation a missing prediction (503/270 or 503/715, naming nothing).
TEST(E2eCmpt, BadDosingRecordsAreNamed) {
    struct Case {
        const char *header;              // the dosing columns
        std::vector<std::string> codes;  // _CMPT_TYPE_ of the records, in order
        const char *message;
        const char *dose5 = nullptr;     // _CMPT_DOSE_ of the fifth record, when not the dose
    } cases[] = {
        {"_CMPT_TYPE_,_CMPT_DOSE_,_CMPT_DTIME_", {"MSO", "MSO", "XYZ", "MSO"},
         "observation 3 of the input data set has the event code 'XYZ' in _CMPT_TYPE_"},
        {"_CMPT_TYPE_,_CMPT_DOSE_,_CMPT_DTIME_", {"MSO", "", "MSO", "MSO"},
         "observation 2 of the input data set has no event code"},
        {"_CMPT_TYPE_,_CMPT_DTIME_", {"NODOSE", "MSO", "MSO", "MSO"},
         "The event code 'MSO' of the dosing record at observation 2 reads the variable _CMPT_DOSE_"},
        {"_CMPT_TYPE_,_CMPT_DOSE_", {"MSO", "MSO", "MSO", "MSO"},
         "The event code 'MSO' of the dosing record at observation 1 reads the variable _CMPT_DTIME_"},
        // A quoted code with a leading blank passed the check, and the select of the program,
        // which compares it as it stands, dropped the observation with a note only.
        {"_CMPT_TYPE_,_CMPT_DOSE_,_CMPT_DTIME_", {"MSO", "\" MSO\""},
         "observation 2 of the input data set has the event code ' MSO' in _CMPT_TYPE_, which is not an event code"},
        // A word among the doses gave an error per line of the program that reads the doses,
        // naming no variable, at lines the program does not have.
        {"_CMPT_TYPE_,_CMPT_DOSE_,_CMPT_DTIME_", {}, "The dosing records' variable _CMPT_DOSE_ is character, but the "
         "compartment model reads it as a number: observation 5 of the input data set has the value 'abc' in it.",
         "abc"},
    };
    for (const Case &c : cases) {
        std::ifstream in(theoph_path());
        std::ofstream out(work_path("theoph_bad_records.csv"));
        std::string line;
        std::getline(in, line);
        out << line << "," << c.header << "\n";
        const bool dose = std::string(c.header).find("_DOSE_") != std::string::npos;
        const bool dtime = std::string(c.header).find("_DTIME_") != std::string::npos;
        for (size_t row = 0; std::getline(in, line); ++row) {
            std::vector<std::string> f;
            std::stringstream ls(line);
            for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
            out << line << "," << (row < c.codes.size() ? c.codes[row] : "MSO");
            if (dose) out << "," << (row == 4 && c.dose5 ? c.dose5 : f[2]);
            if (dtime) out << "," << f[3];
            out << "\n";
        }
        out.close();
        QalRun r = run_qal("proc vantrel data='" + work_path("theoph_bad_records.csv") + "';\n" + kHead +
                               "  cmptmodel ncomps=1 admtype=oral parmtype=1 ka=ka ke=ke scale1=vol pconc=pred;\n" + kTail,
                           "theoph_bad_records.qal");
        EXPECT_EQ(r.status, 3) << c.message << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
        EXPECT_EQ(r.log.find("(120)"), std::string::npos) << r.log;
    }
}

}  // namespace
