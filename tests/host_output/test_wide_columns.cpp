// Text columns of any width: the table's rows keep the whole text, and the listing cuts
// a cell beyond what it shows with a mark instead of stretching every line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/output/host_output.h"

namespace {

std::vector<std::string> g_lines;

std::vector<std::string> render(const HoTable &t) {
    g_lines.clear();
    host_listing_set_sink(
        [](int, const char *text, size_t len, void *) {
            std::string line(text, len);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            g_lines.push_back(line);
        },
        nullptr);
    ho_render_table(t);
    host_listing_set_sink(nullptr, nullptr);
    return g_lines;
}

HoCell text_cell(const std::string &s) {
    HoCell c;
    c.kind = kColumnFixedChar;
    c.text = s;
    return c;
}

TEST(HostWideColumns, ListingCutsLongTextWithAMarkAndKeepsShortText) {
    host_core_init();
    HoTable t;
    t.kind = "data";
    t.name = "Specifications";
    HoColumn descr, value;
    descr.name = "Descr";
    descr.kind = kColumnFixedChar;
    descr.width = 40;
    value.name = "Value";
    value.kind = kColumnFixedChar;
    value.width = 16500;
    t.columns = {descr, value};
    std::string names;
    for (int k = 0; k < 500; ++k) names += std::string(31, 'a' + k % 26) + "_" + " ";
    names.resize(16500, ' ');
    t.rows.push_back({text_cell(std::string("Parameters") + std::string(30, ' ')), text_cell(names)});
    t.rows.push_back({text_cell(std::string("Short") + std::string(35, ' ')),
                      text_cell(std::string("b1") + std::string(16498, ' '))});
    const std::vector<std::string> lines = render(t);
    ASSERT_GE(lines.size(), 4u);
    const std::string &wide = lines[lines.size() - 2], &narrow = lines.back();
    // 40 + 2 blanks + 256 shown characters, the last three the mark.
    ASSERT_EQ(wide.size(), 298u) << wide;
    EXPECT_EQ(wide.substr(wide.size() - 3), "...");
    EXPECT_EQ(wide.substr(42, 253), names.substr(0, 253));
    EXPECT_EQ(narrow.substr(42), "b1");
    // The rule under the headers is no wider than the shown columns.
    EXPECT_LE(lines[lines.size() - 3].size(), 298u);
    // The table itself keeps every character.
    EXPECT_EQ(t.rows[0][1].text, names);
}

}  // namespace
