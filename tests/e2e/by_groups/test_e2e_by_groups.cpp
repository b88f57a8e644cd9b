// BY groups through qal: three groups of a straight line, one of which has no usable
// observation. Each group's tables follow a line with its BY values, and every message
// about a group is followed by a note naming it, so that a user can tell whose estimates
// are whose.
#include <gtest/gtest.h>

#include <algorithm>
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
        {"numeric g1-g2", "g1 g2"},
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

// DESCENDING orders the variable after it from high to low: data sorted so are four groups
// in their order, each fitted as a run on its rows alone fits them, and named in that order
// in the listing, the log and the rows of RANDOM OUT=, PREDICT and OUTR= (which is sorted by
// the BY variables). Data sorted the other way are not in BY order.
TEST(E2eByGroups, DescendingGroupsFitAsSeparateRuns) {
    struct Group {
        int g1, g2;
    };
    const Group groups[] = {{2, 1}, {2, 2}, {1, 1}, {1, 2}};
    std::vector<CsvLine> rows;
    std::vector<std::vector<CsvLine>> alone(4);
    for (int k = 0; k < 4; ++k)
        for (int s = 1; s <= 4; ++s)
            for (int i = 0; i < 3; ++i) {
                const double x = i, u = 0.3 * ((s * 7 + k) % 5 - 2);
                const double y = groups[k].g1 + 0.5 * groups[k].g2 * x + u + 0.1 * ((s + 3 * i + k) % 4 - 1.5);
                rows.push_back({groups[k].g1, groups[k].g2, s, x, y});
                alone[k].push_back({s, x, y});
            }
    const std::string data = write_csv("by_desc.csv", {"g1", "g2", "s", "x", "y"}, rows);
    const std::string model = "  parms b0=1 b1=0.5 s2u=0.1 s2e=0.1;\n  model y ~ normal(b0 + b1*x + u, s2e);\n";
    const std::string re = work_path("by_desc_re.csv"), pred = work_path("by_desc_pred.csv"),
                      outr = work_path("by_desc_outr.csv");
    const std::string program = "' qpoints=1 outr='" + outr + "';\n  by descending g1 g2;\n" + model +
                                "  random u ~ normal(0, s2u) subject=s out='" + re + "';\n  predict b0 + b1*x out='" +
                                pred + "';\nrun;\n";
    QalRun r = run_qal("proc vantrel data='" + data + program, "by_desc.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    std::vector<std::string> labels, notes;
    for (const Group &g : groups) {
        labels.push_back(" g1=" + std::to_string(g.g1) + " g2=" + std::to_string(g.g2) + " ");
        notes.push_back("the BY group g1=" + std::to_string(g.g1) + " g2=" + std::to_string(g.g2) + ".");
    }
    const std::vector<size_t> at = places(r.listing, labels), logged = places(r.log, notes);
    for (size_t k = 0; k < 4; ++k) {
        ASSERT_NE(at[k], std::string::npos) << labels[k] << "\n" << r.listing;
        EXPECT_NE(logged[k], std::string::npos) << notes[k] << "\n" << r.log;
        const std::string part = r.listing.substr(at[k], k < 3 ? at[k + 1] - at[k] : std::string::npos);
        const std::string csv = write_csv("by_desc_alone.csv", {"s", "x", "y"}, alone[k]);
        QalRun one = run_qal("proc vantrel data='" + csv + "' qpoints=1;\n" + model +
                                 "  random u ~ normal(0, s2u) subject=s;\nrun;\n",
                             "by_desc_alone.qal");
        ASSERT_EQ(one.status, 0) << one.log;
        const auto want = estimate_rows(one.listing), got = estimate_rows(part);
        ASSERT_EQ(got.size(), 4u) << labels[k] << part;
        for (const auto &w : want) {
            EXPECT_EQ(got.at(w.first).estimate, w.second.estimate) << labels[k] << w.first;
            EXPECT_EQ(got.at(w.first).std_error, w.second.std_error) << labels[k] << w.first;
        }
        EXPECT_EQ(minus_two_ll(part), minus_two_ll(one.listing)) << labels[k];
    }
    // The output rows follow the groups: four subjects a group in OUT=, twelve rows in PREDICT's.
    for (const auto &[path, per_group] : {std::pair{re, 4}, std::pair{pred, 12}, std::pair{outr, 4}}) {
        const std::vector<CsvRow> out = csv_rows(path);
        ASSERT_EQ(out.size(), size_t(4 * per_group)) << path;
        for (size_t i = 0; i < out.size(); ++i) {
            const Group &g = groups[i / size_t(per_group)];
            EXPECT_EQ(csv_number(out[i], "g1"), g.g1) << path << " row " << i;
            EXPECT_EQ(csv_number(out[i], "g2"), g.g2) << path << " row " << i;
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const CsvLine &a, const CsvLine &b) { return a[0].text < b[0].text; });
    const std::string ascending = write_csv("by_asc.csv", {"g1", "g2", "s", "x", "y"}, rows);
    QalRun wrong = run_qal("proc vantrel data='" + ascending + program, "by_asc.qal");
    EXPECT_EQ(wrong.status, 2) << wrong.log;
    EXPECT_NE(wrong.log.find("observation 25 has a higher value of g1 (DESCENDING) than observation 24"),
              std::string::npos)
        << wrong.log;
}

}  // namespace
