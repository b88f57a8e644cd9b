// BY groups through qal: three groups of a straight line, one of which has no usable
// observation. Each group's tables follow a line with its BY values, and every message
// about a group is followed by a note naming it, so that a user can tell whose estimates
// are whose.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

const double kNaN = std::nan("");

// Groups g = 1, 2, 3 (site a, b, c) of y = g + 2x; with second_missing, group 2's
// responses are all missing.
std::string three_groups(bool second_missing) {
    std::vector<CsvLine> rows;
    for (int g = 1; g <= 3; ++g)
        for (int i = 0; i < 6; ++i) {
            const double x = i, e = (i % 2 ? 0.1 : -0.1) * (i % 3 + 1);
            rows.push_back({g, std::string(1, char('a' + g - 1)), x, second_missing && g == 2 ? kNaN : g + 2 * x + e});
        }
    return write_csv("by_three.csv", {"g", "site", "x", "y"}, rows);
}

const char kModel[] = "  parms b0=0 b1=1 s2=1;\n  model y ~ normal(b0 + b1*x, s2);\nrun;\n";

// Where each of the texts first appears in the listing, in order; npos when one is missing.
std::vector<size_t> places(const std::string &listing, const std::vector<std::string> &texts) {
    std::vector<size_t> at;
    size_t from = 0;
    for (const std::string &t : texts) {
        size_t p = listing.find(t, from);
        at.push_back(p);
        if (p != std::string::npos) from = p + t.size();
    }
    return at;
}

TEST(E2eByGroups, EveryGroupsOutputFollowsItsByLine) {
    QalRun r = run_qal("proc vantrel data='" + three_groups(true) + "';\n  by g site;\n" + kModel, "by_three.qal");
    EXPECT_EQ(r.status, 2) << r.log;   // the second group cannot be fitted
    // The groups' lines in order, each before the estimates of its own group; the second
    // has none, so the third's line comes before the second estimates table.
    const std::vector<size_t> at = places(r.listing, {" g=1 site=a ", "Parameter Estimates", " g=2 site=b ",
                                                      " g=3 site=c ", "Parameter Estimates"});
    for (size_t i = 0; i < at.size(); ++i) EXPECT_NE(at[i], std::string::npos) << "item " << i << "\n" << r.listing;
    EXPECT_EQ(r.listing.find("Parameter Estimates", at[1] + 1), at[4]) << r.listing;
    // A BY line is set off by rules.
    const size_t line = r.listing.rfind('\n', at[0]) + 1;
    EXPECT_EQ(r.listing.substr(line, 3), "---") << r.listing;
    // The message about the second group names it.
    EXPECT_NE(r.log.find("No valid observations are available in this BY group (g=2 site=b)."), std::string::npos)
        << r.log;
}

// The log names each group after the lines about it, as the listing does before its
// tables: the convergence notes carry no group of their own.
TEST(E2eByGroups, LogNamesEachGroupAfterItsMessages) {
    QalRun r = run_qal("proc vantrel data='" + three_groups(true) + "';\n  by g site;\n" + kModel, "by_log.qal");
    const std::string note = "NOTE: The messages above are for the BY group ";
    const std::vector<size_t> at =
        places(r.log, {"convergence criterion satisfied.\n", note + "g=1 site=a.\n",
                       "No valid observations are available in this BY group (g=2 site=b).",
                       note + "g=2 site=b.\n", "convergence criterion satisfied.\n", note + "g=3 site=c.\n",
                       "ended with status 1012"});
    for (size_t i = 0; i < at.size(); ++i) EXPECT_NE(at[i], std::string::npos) << "item " << i << "\n" << r.log;
    // Each group is named once.
    for (const char *g : {"g=1 site=a.", "g=2 site=b.", "g=3 site=c."})
        EXPECT_EQ(r.log.find(note + g, r.log.find(note + g) + 1), std::string::npos) << g << "\n" << r.log;
}

TEST(E2eByGroups, ParmsDataSetWithoutTheGroupNamesIt) {
    const std::string data = three_groups(false);
    struct Case {
        std::vector<int> groups;   // groups the PARMS data set has
        const char *message;
    } cases[] = {
        {{2, 3}, "The PARMS data set has no BY group that matches the first BY group (g=1 site=a) of the input"},
        {{1, 2}, "The PARMS data set has no BY group that matches this BY group (g=3 site=c) of the input data set; the "
              "later BY groups are not processed."},
    };
    for (const Case &c : cases) {
        std::vector<CsvLine> rows;
        for (int g : c.groups) rows.push_back({g, std::string(1, char('a' + g - 1)), 0.5, 1.5, 1.0});
        const std::string parms = write_csv("by_parms.csv", {"g", "site", "b0", "b1", "s2"}, rows);
        QalRun r = run_qal("proc vantrel data='" + data + "';\n  by g site;\n  parms / data='" + parms +
                               "' bydata;\n  model y ~ normal(b0 + b1*x, s2);\nrun;\n",
                           "by_parms.qal");
        EXPECT_GE(r.status, 2) << c.message << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
    }
}

// The BY statement's variable lists by place (a--b), by prefix (g:) and by type give the
// groups and fits of the same variables named one by one: the listings are the same.
TEST(E2eByGroups, VariableListsGroupAsTheVariablesNamed) {
    std::vector<CsvLine> rows;
    for (int g1 = 1; g1 <= 2; ++g1)
        for (int g2 = 1; g2 <= 2; ++g2)
            for (int i = 0; i < 5; ++i) {
                const double x = i, e = (i % 2 ? 0.1 : -0.2) * (i % 3 + 1);
                rows.push_back({g1, g2, std::string(1, char('a' + 2 * (g1 - 1) + g2 - 1)), x, g1 - g2 + (g1 + g2) * x + e});
            }
    const std::string data = write_csv("by_lists.csv", {"g1", "g2", "site", "x", "y"}, rows);
    const struct {
        const char *list, *named;
    } cases[] = {
        {"g1--site", "g1 g2 site"},       {"g:", "g1 g2"},      {"_character_", "site"},
        {"numeric g1--site", "g1 g2"},    {"char g2--y", "site"}, {"site g:", "site g1 g2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        QalRun list = run_qal("proc vantrel data='" + data + "';\n  by " + c.list + ";\n" + kModel, "by_list.qal");
        QalRun named = run_qal("proc vantrel data='" + data + "';\n  by " + c.named + ";\n" + kModel, "by_named.qal");
        EXPECT_EQ(list.status, 0) << list.log;
        EXPECT_EQ(named.status, 0) << named.log;
        EXPECT_NE(named.listing.find("Parameter Estimates"), std::string::npos) << named.listing;
        EXPECT_EQ(list.listing, named.listing);
    }
}

// NOTSORTED makes a group of every run of equal BY values, in whatever order the runs come.
TEST(E2eByGroups, NotsortedTakesTheRunsInTheirOrder) {
    std::vector<CsvLine> rows;
    for (int g : {2, 1})
        for (int i = 0; i < 5; ++i) rows.push_back({g, i, g + 2.0 * i + (i % 2 ? 0.1 : -0.1)});
    const std::string data = write_csv("by_unsorted.csv", {"g", "x", "y"}, rows);
    QalRun r = run_qal("proc vantrel data='" + data + "';\n  by g notsorted;\n" + kModel, "by_notsorted.qal");
    EXPECT_EQ(r.status, 0) << r.log;
    const std::vector<size_t> at = places(r.listing, {" g=2 ", "Parameter Estimates", " g=1 ", "Parameter Estimates"});
    for (size_t i = 0; i < at.size(); ++i) EXPECT_NE(at[i], std::string::npos) << "item " << i << "\n" << r.listing;
}

}  // namespace
