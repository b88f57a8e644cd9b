// Whole fits through the real module and host whose observation cache reads the input data
// set's own columns, against the same fits with the host's column views switched off (the
// cache then copies every value as it reads the group): listing, log and output data sets
// must be the same bytes, whatever the data hold and however the fit reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "tests/support/setup_fixture.h"

namespace {

std::string g_listing;

void listing_sink(int, const char *text, size_t len, void *) {
    g_listing.append(text, len);
    g_listing += '\n';
}

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Two BY groups of clinics named by text, 5 to 8 patients each; the dose holds -0 and a
// special missing value, the response a special missing value; the clinics' names differ in
// width, and each clinic has two wards; w, a column no statement names, is read again for the PREDICT data set.
std::string write_data() {
    uint64_t s = 77;
    auto next = [&s]() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(s >> 11) * (1.0 / 9007199254740992.0);
    };
    std::ostringstream csv;
    csv << "g,clinic,ward,dose,y,w\n";
    int row = 0;
    for (int g = 1; g <= 2; g++)
        for (int c = 1; c <= 9; c++) {
            const double u = next() - 0.5, ward_shift[2] = {next() - 0.5, next() - 0.5};
            const int n = 5 + int(next() * 4);
            for (int j = 0; j < n; j++, row++) {
                const double dose = double(int((next() - 0.5 + 2 * u + ward_shift[2 * j < n]) * 20)) / 10.0;
                const int y = next() < 1 / (1 + std::exp(-(0.2 + 0.8 * dose + u))) ? 1 : 0;
                csv << g << ",c" << c << (c % 3 ? "" : "x") << ",w" << (2 * j < n) << ",";
                if (row == 5)
                    csv << "-0";
                else if (row == 11)
                    csv << ".A";
                else
                    csv << dose;
                csv << "," << (row == 17 ? "._" : std::to_string(y)) << "," << row * 0.5 << "\n";
            }
        }
    return setup_write_csv("cache_fit.csv", csv.str());
}

struct Fit {
    int status;
    std::string listing, log, out1, out2;
};

Fit run_fit(const std::string &step, bool views) {
    host_data_serve_columns(views);
    g_listing.clear();
    std::remove("cache_out1.csv");
    std::remove("cache_out2.csv");
    SetupRun r = setup_run(step);
    host_data_serve_columns(true);
    return {r.status, g_listing, r.log, file_text("cache_out1.csv"), file_text("cache_out2.csv")};
}

TEST(ObservationCacheFits, ReadingTheColumnsGivesTheFitsOfTheCopy) {
    const std::string data = write_data();
    const std::string proc = "proc vantrel data='" + data + "' qpoints=3";
    const struct {
        const char *what;
        std::string step;
    } cases[] = {
        {"one level, BY groups, PREDICT copying the input",
         proc + ";\n  by g;\n  parms b0=0 b1=0 s2u=1;\n  eta = b0 + b1*dose + u;\n  p = 1 / (1 + exp(-eta));\n"
                "  model y ~ binary(p);\n  random u ~ normal(0, s2u) subject=clinic out='cache_out1.csv';\n"
                "  predict p out='cache_out2.csv';\n"},
        {"one level, worker threads",
         proc + " nthreads=3;\n  parms b0=0 b1=0 s2u=1;\n  eta = b0 + b1*dose + u;\n  p = 1 / (1 + exp(-eta));\n"
                "  model y ~ binary(p);\n  random u ~ normal(0, s2u) subject=clinic out='cache_out1.csv';\n"
                "  predict p out='cache_out2.csv';\n"},
        {"nested levels, worker threads",
         proc + " nthreads=2;\n  parms b0=0 s2u=1 s2v=0.5 s2e=1;\n  bounds s2u >= 0, s2v >= 0;\n"
                "  model dose ~ normal(b0 + u + v, s2e);\n"
                "  random u ~ normal(0, s2u) subject=clinic;\n"
                "  random v ~ normal(0, s2v) subject=ward(clinic) out='cache_out1.csv';\n"},
        {"no RANDOM statement, worker threads",
         proc + " nthreads=2;\n  by g;\n  parms b0=0 b1=0;\n  eta = b0 + b1*dose;\n  p = 1 / (1 + exp(-eta));\n"
                "  model y ~ binary(p);\n  predict eta out='cache_out2.csv';\n"},
    };
    host_listing_set_sink(listing_sink, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Fit shown = run_fit(c.step, true), copied = run_fit(c.step, false);
        EXPECT_LE(shown.status, 4) << shown.log;
        EXPECT_NE(shown.listing.find("Parameter Estimates"), std::string::npos) << shown.log;
        EXPECT_EQ(shown.status, copied.status);
        EXPECT_EQ(shown.listing, copied.listing);
        EXPECT_EQ(shown.log, copied.log);
        EXPECT_EQ(shown.out1, copied.out1);
        EXPECT_EQ(shown.out2, copied.out2);
    }
    host_listing_set_sink(nullptr, nullptr);
}

}  // namespace
