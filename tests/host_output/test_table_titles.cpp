// The heading of a table on the listing: its titles when it has any, else its label, else
// its name; never the label and then a title that says it again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/output/host_output.h"

namespace {

std::vector<std::string> g_heading_lines;

// The heading lines: those before the column headers, without the blank ones.
std::vector<std::string> heading(const HoTable &t) {
    g_heading_lines.clear();
    host_listing_set_sink(
        [](int, const char *text, size_t len, void *) {
            std::string line(text, len);
            const size_t first = line.find_first_not_of(' ');
            g_heading_lines.push_back(first == std::string::npos ? std::string() : line.substr(first));
        },
        nullptr);
    ho_render_table(t);
    host_listing_set_sink(nullptr, nullptr);
    std::vector<std::string> out;
    for (const std::string &l : g_heading_lines) {
        if (l.rfind("Row", 0) == 0 || l.rfind("Descr", 0) == 0) break;
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

TEST(HostTableTitles, TitlesHeadTheTableInPlaceOfItsLabel) {
    host_core_init();
    struct Case {
        const char *what, *name, *label;
        std::vector<std::string> titles, expected;
    } cases[] = {
        {"label and title", "CovMatParmEst", "Covariance Matrix of Parameter Estimates",
         {"Covariance Matrix of the Parameter Estimates"}, {"Covariance Matrix of the Parameter Estimates"}},
        {"label and a title that repeats it", "ProjGrad", "Projected Gradient", {"Projected Gradient"},
         {"Projected Gradient"}},
        {"two titles", "FiniteDiff", "Finite Difference Intervals", {"Intervals", "for the Objective Function"},
         {"Intervals", "for the Objective Function"}},
        {"label only", "ParameterEstimates", "Parameter Estimates", {}, {"Parameter Estimates"}},
        {"name only", "FitStatistics", "", {}, {"FitStatistics"}},
    };
    for (const Case &c : cases) {
        HoTable t;
        t.kind = "data";
        t.name = c.name;
        t.label = c.label;
        t.titles = c.titles;
        HoColumn col;
        col.name = c.titles.empty() ? "Descr" : "Row";
        col.kind = kColumnFixedChar;
        col.width = 8;
        t.columns = {col};
        EXPECT_EQ(heading(t), c.expected) << c.what;
    }
}

}  // namespace
