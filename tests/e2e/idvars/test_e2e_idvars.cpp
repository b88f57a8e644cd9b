// The ID statement through qal: program variables computed from the data become columns of
// the PREDICT data set after the input's variables, with each observation's own values
// (checked against values computed here from the CSV), the keyword lists expand over the
// program's variables, and a name the program does not know ends the run with a message.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

struct Data {
    std::string csv;
    std::vector<int> subject, x;
    std::vector<double> y;  // NaN = missing
    std::vector<std::string> site;
};

// Six subjects of four observations and a seventh whose response is missing.
Data make_data(const std::string &name) {
    std::mt19937_64 rng(97);
    std::normal_distribution<double> z(0.0, 1.0);
    Data d;
    std::vector<CsvLine> rows;
    auto add = [&](int s, int x, double y) {
        d.subject.push_back(s);
        d.x.push_back(x);
        d.y.push_back(y);
        d.site.push_back(s % 2 ? "north" : "south");
        rows.push_back({s, x, y, d.site.back()});
    };
    for (int s = 1; s <= 6; s++) {
        double u = 1.5 * z(rng);
        for (int j = 0; j < 4; j++) add(s, j, 10.0 + u + 0.7 * z(rng));
    }
    add(7, 0, NAN);
    d.csv = write_csv(name, {"subject", "x", "y", "site"}, rows);
    return d;
}

// Columns after the input's four and before Pred.
std::vector<std::string> id_columns(const std::vector<std::string> &header) {
    std::vector<std::string> out;
    for (size_t i = 4; i < header.size() && header[i] != "Pred"; i++) out.push_back(header[i]);
    return out;
}

// A model without random effects whose program computes a numeric and a character
// variable from the data; `items` is the ID statement's list.
std::string fixed_program(const Data &d, const std::string &items, const std::string &out) {
    return "proc vantrel data='" + d.csv + "';\n  parms mu=10 s2e=0.5;\n  length band $ 5;\n"
           "  array arr[2] a1 a2;\n  a1 = 1; a2 = 2;\n  xx = x * x + 1;\n"
           "  if x >= 2 then band = 'high'; else band = 'low';\n  m = mu;\n  model y ~ normal(m, s2e);\n"
           "  id " + items + ";\n  predict m out='" + out + "';\nrun;\n";
}

// Computed variables, a parameter and the random effect, in the order listed; the input's
// own subject is not repeated. Both read modes: observations cached, and read again from
// the data set (NOSORTSUB).
TEST(E2eIdVars, PredictRowsCarryEachObservationsValues) {
    Data d = make_data("id_data.csv");
    for (const char *mode : {"", " nosortsub"}) {
        SCOPED_TRACE(mode[0] ? "data-set read mode" : "cache mode");
        const std::string out = work_path("id_pred.csv");
        std::remove(out.c_str());
        QalRun r = run_qal("proc vantrel data='" + d.csv + "' qpoints=1" + mode + ";\n"
                           "  parms mu=10 s2u=2 s2e=0.5;\n  length band $ 5;\n"
                           "  dev = y - 10;\n  xx = x * x + 1;\n"
                           "  if x >= 2 then band = 'high'; else band = 'low';\n"
                           "  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                           "  random u ~ normal(0, s2u) subject=subject;\n"
                           "  id xx band dev subject mu u;\n"
                           "  predict m out='" + out + "';\nrun;\n");
        ASSERT_EQ(r.status, 0) << r.log;
        const double mu = estimates(r.listing)["mu"];

        std::vector<std::string> header;
        auto rows = csv_rows(out, &header);
        EXPECT_EQ(header, (std::vector<std::string>{"subject", "x", "y", "site", "xx", "band", "dev", "mu", "u", "Pred",
                                                    "StdErrPred", "DF", "tValue", "Probt", "Alpha", "Lower", "Upper"}));
        ASSERT_EQ(rows.size(), d.subject.size());
        for (size_t i = 0; i < rows.size(); i++) {
            const CsvRow &row = rows[i];
            std::string what = "observation " + std::to_string(i + 1);
            EXPECT_EQ(csv_number(row, "subject"), d.subject[i]) << what;
            EXPECT_EQ(csv_number(row, "xx"), d.x[i] * d.x[i] + 1.0) << what;
            EXPECT_EQ(row.at("band"), d.x[i] >= 2 ? "high" : "low") << what;
            if (std::isnan(d.y[i])) {
                EXPECT_TRUE(csv_missing(row.at("dev"))) << what;
            } else {
                EXPECT_NEAR(csv_number(row, "dev"), d.y[i] - 10.0, 1e-12) << what;
            }
            EXPECT_NEAR(csv_number(row, "mu"), mu, 1e-9 * std::fabs(mu)) << what;
            // The effect's column holds the subject's prediction: Pred = mu + u.
            EXPECT_NEAR(csv_number(row, "u") + csv_number(row, "mu"), csv_number(row, "Pred"), 1e-12) << what;
            if (i > 0 && d.subject[i] == d.subject[i - 1]) {
                EXPECT_EQ(row.at("u"), rows[i - 1].at("u")) << what;
            }
        }
        // The subject without usable data keeps the prior mean of its effect.
        EXPECT_EQ(csv_number(rows.back(), "u"), 0.0);
    }
}

// The keyword lists: every variable of the program (the input's are columns already), in
// the order of first appearance, with the lines the normal distribution generates; array
// names are not variables, their elements are. A variable listed twice keeps its first place.
TEST(E2eIdVars, KeywordListsExpandOverTheProgramsVariables) {
    Data d = make_data("id_kw_data.csv");
    const std::vector<std::string> numeric = {"mu", "s2e", "a1", "a2", "xx", "m", "_ll", "_resid", "_var"};
    struct Case {
        const char *items;
        std::vector<std::string> columns;
    } cases[] = {
        {"_all_", {"mu", "s2e", "band", "a1", "a2", "xx", "m", "_ll", "_resid", "_var"}},
        {"_numeric_", numeric},
        {"_character_", {"band"}},
        {"_char_ xx", {"band", "xx"}},
        {"xx _numeric_", {"xx", "mu", "s2e", "a1", "a2", "m", "_ll", "_resid", "_var"}},
        {"y x site XX Band xx", {"XX", "Band"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.items);
        const std::string out = work_path("id_kw.csv");
        std::remove(out.c_str());
        QalRun r = run_qal(fixed_program(d, c.items, out), "id_kw.qal");
        ASSERT_EQ(r.status, 0) << r.log;
        std::vector<std::string> header;
        auto rows = csv_rows(out, &header);
        auto got = id_columns(header);
        // The column is named as the variable was first written in the program.
        for (std::string &g : got)
            for (char &ch : g) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::vector<std::string> want = c.columns;
        for (std::string &w : want)
            for (char &ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(got, want);
        ASSERT_EQ(rows.size(), d.subject.size());
    }
}

// A name the program does not know, an array name and an expression end the run with
// their message before any data is read; the unknown name does not become a parameter.
TEST(E2eIdVars, UnknownNamesAndExpressionsAreErrors) {
    Data d = make_data("id_err_data.csv");
    struct Case {
        const char *items, *message;
    } cases[] = {
        {"zzz", "The name zzz in the ID statement is neither a variable of the input data set nor a variable of the programming statements."},
        {"_all_ xx zzz", "The name zzz in the ID statement is neither"},
        {"arr", "The name arr in the ID statement is neither"},
        {"xx abs(x)", "Item 2 of the ID statement is an expression"},
        {"arr[1]", "Item 1 of the ID statement is an expression"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.items);
        const std::string out = work_path("id_err.csv");
        std::remove(out.c_str());
        QalRun r = run_qal(fixed_program(d, c.items, out), "id_err.qal");
        // The message points at the item of the ID statement.
        const size_t at = r.log.find(std::string(": ") + c.message);
        ASSERT_NE(at, std::string::npos) << r.log;
        EXPECT_EQ(r.log.rfind("ERROR: Line 10, column ", at), r.log.rfind('\n', at) + 1) << r.log;
        EXPECT_NE(r.log.find("ended with status 1012"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("is a parameter"), std::string::npos) << r.log;
        EXPECT_EQ(r.listing.find("Parameter Estimates"), std::string::npos);
        std::FILE *f = std::fopen(out.c_str(), "r");
        EXPECT_EQ(f, nullptr) << "the PREDICT data set was written";
        if (f) std::fclose(f);
    }
}

}  // namespace
