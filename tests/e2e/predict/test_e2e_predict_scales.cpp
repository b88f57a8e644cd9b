// Predictions of a fit in other units are the same predictions: with the response times c
// and the time in days / unit, the PREDICT values, the empirical Bayes estimates (OUTR=)
// and the ESTIMATE values move with their units, and so do their standard errors, however
// far below 1e-12 their variances fall.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"
#include "tests/support/sleepstudy.h"

namespace {

// lme4's ML optimum of sleepstudy in days: a parameter's value and the powers of c and of
// the time unit that carry it to other units.
struct SleepParm {
    const char *name;
    double estimate;
    int c_power, time_power;
};
constexpr SleepParm kSleepOptimum[] = {{"b0", 251.4051, 1, 0},   {"b1", 10.46729, 1, 1}, {"s2u", 565.5154, 2, 0},
                                       {"c12", 11.05535, 2, 1}, {"s2v", 32.68212, 2, 2}, {"s2e", 654.941, 2, 0}};

// Every value of one fit's predictions, by a key naming the row, with the powers of c and of
// the time unit of its quantity.
struct Predicted {
    double estimate, std_error;
    int c_power, time_power;
};

std::string sleep_units_program(double c, int unit, const std::string &options, const std::string &tag) {
    const std::string data = sleepstudy_csv("sleep_units_" + tag + ".csv", c, {"subject", "Days", "reaction"});
    std::string start;
    char cell[96];
    for (const SleepParm &p : kSleepOptimum) {
        std::snprintf(cell, sizeof cell, "%s=%.12g ", p.name, p.estimate * std::pow(c, p.c_power) / std::pow(unit, p.time_power));
        start += cell;
    }
    const std::string u = std::to_string(unit);
    return "proc vantrel data='" + data + "' qpoints=1 " + options + " outr='" + work_path("units_outr_" + tag + ".csv") +
           "';\n  parms " + start + ";\n  t = Days * " + u +
           ";\n  model reaction ~ normal(b0 + u + (b1 + v) * t, s2e);\n"
           "  random u v ~ normal([0, 0], [s2u, c12, s2v]) subject=subject;\n"
           "  predict b0 + u + (b1 + v) * t out='" + work_path("units_mean_" + tag + ".csv") + "';\n"
           "  predict b1 + v out='" + work_path("units_slope_" + tag + ".csv") + "';\n"
           "  predict 0 * b1 out='" + work_path("units_zero_" + tag + ".csv") + "';\n"
           "  estimate 'b0' b0;\n  estimate 'b1' b1;\n  estimate 's2v' s2v;\n"
           "  estimate 'day5' b0 + b1 * 5 * " + u + ";\n  estimate 'zero' 0 * b1;\nrun;\n";
}

// The fit's parameter estimates, ESTIMATE rows, empirical Bayes rows and PREDICT rows with
// their units.
std::map<std::string, Predicted> sleep_predictions(double c, int unit, const std::string &options, const std::string &what) {
    char tag[64];
    std::snprintf(tag, sizeof tag, "%g_%d_%s", c, unit, options.empty() ? "model" : "empirical");
    QalRun r = run_qal(sleep_units_program(c, unit, options, tag), std::string("units_") + tag + ".qal");
    std::map<std::string, Predicted> got;
    EXPECT_EQ(r.status, 0) << what << r.log;
    EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << what << r.log;
    const auto parms = estimate_rows(r.listing);
    for (const SleepParm &p : kSleepOptimum)
        if (parms.count(p.name))
            got[std::string("parameter ") + p.name] = {parms.at(p.name).estimate, parms.at(p.name).std_error, p.c_power,
                                                       p.time_power};
    const auto est = table_values(r.listing, "Additional Estimates");
    const std::map<std::string, std::pair<int, int>> est_units = {
        {"b0", {1, 0}}, {"b1", {1, 1}}, {"s2v", {2, 2}}, {"day5", {1, 0}}};
    for (const auto &[label, powers] : est_units) {
        if (!est.count(label)) {
            ADD_FAILURE() << "no ESTIMATE row " << label << " " << what << r.listing;
            continue;
        }
        got["estimate " + label] = {est.at(label)[0], est.at(label)[1], powers.first, powers.second};
    }
    // A value of 0 that depends on nothing has no standard error, whatever the floor of 0.
    EXPECT_TRUE(est.count("zero") && est.at("zero")[1] == kListingMissing) << what << r.listing;
    const std::vector<CsvRow> zero = csv_rows(work_path(std::string("units_zero_") + tag + ".csv"));
    EXPECT_EQ(zero.size(), 180u) << what;
    for (const CsvRow &row : zero) EXPECT_TRUE(std::isnan(csv_number(row, "StdErrPred"))) << what;
    for (const CsvRow &row : csv_rows(work_path(std::string("units_outr_") + tag + ".csv"))) {
        const std::string effect = row.at("Effect");
        got["eb " + row.at("subject") + " " + effect] = {csv_number(row, "Estimate"), csv_number(row, "StdErrPred"), 1,
                                                         effect == "v" ? 1 : 0};
    }
    for (const auto &[file, time_power] : {std::pair<const char *, int>{"units_mean_", 0}, {"units_slope_", 1}}) {
        int i = 0;
        for (const CsvRow &row : csv_rows(work_path(file + std::string(tag) + ".csv")))
            got[std::string(file) + std::to_string(i++)] = {csv_number(row, "Pred"), csv_number(row, "StdErrPred"), 1,
                                                            time_power};
    }
    return got;
}

// sleepstudy in days is the reference, its ESTIMATE standard errors lme4's (b0 6.632, b1
// 1.04322e-3 per minute, s2v 6.5454e-6 per minute squared); in seconds with the reactions
// / 100 and / 1e6 the random slope's variance per second is far below 1e-12, and every
// value and standard error, brought back to days, is the reference's. With EMPIRICAL the
// parameters' own standard errors come from the sandwich as well.
TEST(E2ePredictScales, PredictionsInOtherUnitsAreTheSamePredictions) {
    struct Case {
        double c;
        int unit;
    };
    const Case scaled[] = {{1e-2, 86400}, {1e-6, 86400}};
    for (const std::string options : {"", "empirical"}) {
        const std::map<std::string, Predicted> days = sleep_predictions(1, 1, options, "days " + options);
        ASSERT_EQ(days.size(), 6u + 4u + 36u + 360u) << options;
        if (options.empty()) {
            EXPECT_NEAR(days.at("estimate b0").std_error, 6.632, 1e-3 * 6.632);
            EXPECT_NEAR(days.at("estimate b1").std_error, 1.04322e-3 * 1440, 1e-3 * 1.04322e-3 * 1440);
            EXPECT_NEAR(days.at("estimate s2v").std_error, 6.5454e-6 * 1440 * 1440, 1e-3 * 6.5454e-6 * 1440 * 1440);
        }
        for (const Case &k : scaled) {
            char what[96];
            std::snprintf(what, sizeof what, "reactions x %g, time in days / %d %s\n", k.c, k.unit, options.c_str());
            const std::map<std::string, Predicted> got = sleep_predictions(k.c, k.unit, options, what);
            ASSERT_EQ(got.size(), days.size()) << what;
            for (const auto &[key, ref] : days) {
                ASSERT_TRUE(got.count(key)) << key << " " << what;
                const Predicted &p = got.at(key);
                const double factor = std::pow(k.c, ref.c_power) / std::pow(k.unit, ref.time_power);
                EXPECT_NEAR(p.estimate / factor, ref.estimate, 1e-4 * std::fabs(ref.std_error)) << key << " " << what;
                EXPECT_NEAR(p.std_error / factor, ref.std_error, 1e-4 * ref.std_error) << key << " " << what;
            }
        }
    }
}

}  // namespace
