// The matrix print: layout cases (blocks, widths, spacing, decimals) against the
// resolved layout and the rendered text, p-values, shapes, row groups and titles.
#include <cstring>
#include <string>
#include <vector>

#include "module/module.h"
#include "numeric/numeric.h"
#include "tests/support/frame_fixture.h"

namespace {

// Checks the matrix print at two levels: the layout it works out, and the text that reaches the
// listing. A replacement element function copies the layout while the engine is printing, as the
// link to it is cleared again by the end. Other tests call the parts directly: the element lookup
// for each storage shape, the option letters, the p-value format and the small text searches.
// Expected listings depend on the line size and the lines left in the shared print state.
class MatrixPrintTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        // Enough lines for each test's output, so that no page break lands inside the expected
        // text.
        ho_print_state_record()->lines_left = 1000;
    }
    MatrixPrint record(const double *v, int rows, int cols, const char *options) {
        MatrixPrint m;
        std::memset(&m, 0, sizeof m);
        // Only the pointer is stored, so the caller's values must outlive the record.
        m.values = v;
        m.rows = rows;
        m.columns = cols;
        mod_matrix_print_options(&m, options);
        return m;
    }
};

MatrixLayout g_seen;
// Called by the engine for an element, it saves the layout of that moment and returns the normal
// value. After a print g_seen therefore describes the last block.
double spy_element(MatrixPrint *rec, int i, int j) {
    g_seen = *rec->layout_link;
    return zpmval(rec, i, j);
}

TEST_F(MatrixPrintTest, LayoutCases) {
    std::vector<double> v(40);
    for (size_t k = 0; k < v.size(); k++) v[k] = static_cast<double>(k + 1);
    char labels[2][16];
    // Labels are blank-padded slots of 16 without a NUL; their trimmed widths are 3 and 11.
    std::memset(labels, ' ', sizeof labels);
    std::memcpy(labels[0], "abc", 3);
    std::memcpy(labels[1], "abcdefghijk", 11);
    // f is the field width, w the column width, n the columns per block, e the extra spacing and p
    // the blanks before the field, with w = f + p. In the first case 7 columns of 11 take 77 of 80
    // places. In the last two the 11-character label is wider than the 8-wide field, so a column
    // needs 11 + 2 = 13, and 17 with 4 extra. A requested field of 40 comes down to 32.
    struct Case {
        const char *what;
        int line_size, rows, cols, width, extra_limit;
        bool labels;
        int f, w, n, e, p, blocks;
    } cases[] = {
        {"1 x 20, automatic width", 80, 1, 20, 0, 0, false, 9, 11, 7, 0, 2, 3},
        {"132 columns, 5 values", 132, 1, 5, 0, 0, false, 12, 18, 5, 4, 6, 1},
        {"field width -40", 80, 1, 2, -40, 0, false, 32, 38, 2, 4, 6, 1},
        {"label widths 3 and 11", 80, 1, 2, 8, -1, true, 8, 13, 2, 0, 5, 1},
        {"extra spacing up to the limit", 80, 1, 2, 8, 0, true, 8, 17, 2, 4, 9, 1},
    };
    for (const Case &c : cases) {
        listing.clear();
        ho_print_state_record()->line_size = c.line_size;
        MatrixPrint m = record(v.data(), c.rows, c.cols, "r");
        m.width = c.width;
        m.extra_limit = c.extra_limit;
        m.element = &spy_element;
        if (c.labels) {
            m.column_labels = labels[0];
            m.column_label_width = 16;
        }
        ASSERT_EQ(mod_matrix_print_engine(&m), 0);
        EXPECT_EQ(g_seen.field, c.f) << c.what;
        EXPECT_EQ(g_seen.column_width, c.w) << c.what;
        // The spy holds the last block, which has what the full blocks leave over: 20 - 2 * 7 = 6
        // columns.
        EXPECT_EQ(g_seen.c1 - g_seen.c0, c.cols - (c.blocks - 1) * c.n) << c.what;
        EXPECT_EQ(g_seen.extra, c.e) << c.what;
        EXPECT_EQ(g_seen.pad, c.p) << c.what;
        // The layout lives only during the print, so the record must not keep a pointer to it.
        EXPECT_EQ(m.layout_link, nullptr);
    }
}

TEST_F(MatrixPrintTest, VectorInBalancedBlocks) {
    std::vector<double> v(20);
    for (size_t k = 0; k < v.size(); k++) v[k] = static_cast<double>(k + 1);
    ASSERT_EQ(mod_matrix_print(v.data(), 1, 20, 0, "r", 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr,
                               nullptr, 0, 0),
              0);
    // Seven columns of width 11 (77) centred on 80: start column 2, then two blanks
    // before each 9-wide field. Decimals for 20 in a 9-wide field: 5. Blocks of 7, 7 and 6 columns, separated by one blank line.
    const std::string expected =
        "\n"
        "     1.00000    2.00000    3.00000    4.00000    5.00000    6.00000    7.00000\n"
        "\n"
        "     8.00000    9.00000   10.00000   11.00000   12.00000   13.00000   14.00000\n"
        "\n"
        "          15.00000   16.00000   17.00000   18.00000   19.00000   20.00000\n";
    // Each block is centred by itself. The last one has 6 * 11 = 66 places, so 7 blanks come
    // first, then 2 of spacing and 1 inside the field: 10 before "15.00000".
    EXPECT_EQ(listing_text(), expected);
    EXPECT_EQ(ho_print_state_record()->start_column, 1);   // restored
}

TEST_F(MatrixPrintTest, TitleLabelsRuleAndSmallValues) {
    const double v[] = {123.45, 0.0001, -2, 0};
    char cols[2][8], rows[2][8];
    // Sixteen bytes fill both 8-wide slots exactly; there is no room for a NUL and none is needed.
    std::memcpy(cols, "Value   Other   ", 16);
    std::memcpy(rows, "X1      Longer  ", 16);
    ASSERT_EQ(mod_matrix_print(v, 2, 2, 0, "rsu", 0, nullptr, &rows[0][0], 8, 0, &cols[0][0], 8, 0, "Parm", "Gradient",
                               nullptr, 0, 0),
              0);
    const std::string expected =
        "\n"
        "\n"
        "                                    Gradient\n"
        "\n"
        "                   Parm               Value             Other\n"
        "                   ------------------------------------------\n"
        "                   X1           123.4500000       1.00000E-04\n"
        "                   Longer        -2.0000000         0.0000000\n";
    // The row label takes 6 places and each column 18, so the rule is 6 + 2 * 18 = 42 long and
    // starts after (80 - 42) / 2 = 19 blanks. With seven decimals 0.0001 would keep few digits, so
    // it is shown with an exponent.
    EXPECT_EQ(listing_text(), expected);
}

TEST_F(MatrixPrintTest, RowGroupsLeaveBlankLines) {
    const double v[] = {1, 2, 3};
    ASSERT_EQ(mod_matrix_print(v, 3, 1, 0, "rdb", 8, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0),
              0);
    // One 14-wide column centred: start column 34, six blanks, the 8-wide field.
    EXPECT_EQ(listing_text(), "\n" + std::string(46, ' ') + "1\n\n" + std::string(46, ' ') + "2\n\n" +
                                  std::string(46, ' ') + "3\n");
}

TEST_F(MatrixPrintTest, PValueLayoutAndFormatting) {
    uint64_t miss = kMissingBits;
    double missing;
    std::memcpy(&missing, &miss, 8);
    // A value below 0.0001 prints as "<.0001", which includes the negative one, and a missing
    // value prints as a dot.
    const double v[] = {0.00001, -0.2, missing, 0.5};
    MatrixPrint m = record(v, 1, 4, "rp");
    m.element = &spy_element;
    ASSERT_EQ(mod_matrix_print_engine(&m), 0);
    EXPECT_EQ(g_seen.field, 6);
    EXPECT_EQ(g_seen.pad, g_seen.column_width - 6);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[1], "                <.0001            <.0001                 .            0.5000");

    char buf[41];
    std::memset(buf, '#', sizeof buf);
    // Four decimals cannot fit in two places: the field is filled with stars and the result is 1.
    EXPECT_EQ(mod_format_pvalue(0.3, 2, 4, buf), 1);
    EXPECT_EQ(std::string(buf, 3), "**#");
    std::memset(buf, '#', sizeof buf);
    // The text does not go to the end of a field wider than 32: it ends at place 32 (26 + 6), and
    // the other 8 are blank.
    EXPECT_EQ(mod_format_pvalue(0.5, 40, 4, buf), 0);
    EXPECT_EQ(std::string(buf, 41), std::string(26, ' ') + "0.5000" + std::string(8, ' ') + "#");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(mod_format_pvalue(0.00001, 0, 0, buf), 0);   // width 6, 4 decimals
    EXPECT_EQ(std::string(buf, 7), "<.0001#");
}

TEST_F(MatrixPrintTest, ShapesAndPackedIndex) {
    const double packed[] = {1, 2, 3, 4, 5, 6};   // rows {1}, {2 3}, {4 5 6}
    // For the triangular shapes element (i, j) with i >= j is at i * (i + 1) / 2 + j, so (2, 1) is
    // index 4, value 5. 'u' and 's' swap the indices above the diagonal, 'u' and 'l' give 0 in
    // their empty half, and 'd' reads the values as the diagonal itself. 'r' uses i * ld + j, and
    // so does shape 0.
    struct Case {
        char shape;
        int i, j;
        double expected;
    } cases[] = {{'u', 2, 0, 0}, {'u', 0, 2, 4}, {'l', 2, 0, 4}, {'l', 0, 2, 0}, {'t', 1, 1, 3},
                 {'s', 0, 2, 4}, {'s', 2, 1, 5}, {'d', 1, 1, 2}, {'d', 0, 1, 0}, {'r', 1, 1, 5},
                 {'c', 1, 1, 5}, {0, 1, 0, 4}};
    for (const Case &c : cases) {
        MatrixPrint m;
        std::memset(&m, 0, sizeof m);
        m.values = packed;
        m.shape = c.shape;
        m.ld = 3;
        EXPECT_EQ(zpmval(&m, c.i, c.j), c.expected) << c.shape << c.i << c.j;
    }
    MatrixPrint bad;
    std::memset(&bad, 0, sizeof bad);
    bad.values = packed;
    bad.shape = 'x';
    // An unknown shape yields 0 and an error line; the print is not stopped.
    EXPECT_EQ(zpmval(&bad, 0, 0), 0);
    EXPECT_EQ(log_text(), "ERROR: Internal error: zpmval: invalid shape=x\n");
}

TEST_F(MatrixPrintTest, OptionLetters) {
    MatrixPrint m;
    std::memset(&m, 0, sizeof m);
    // The place of a letter matters: 's' is a flag here but the shape when it comes first, as in
    // "sdah" below. A second letter 'c' sets the layout, which is otherwise 'f'.
    mod_matrix_print_options(&m, "rcsu");
    EXPECT_EQ(m.shape, 'r');
    EXPECT_EQ(m.layout, 'c');
    EXPECT_TRUE(m.flag_s && m.flag_u && !m.flag_a && !m.flag_h);
    EXPECT_EQ(m.group, 0);
    std::memset(&m, 0, sizeof m);
    mod_matrix_print_options(&m, "r");
    EXPECT_EQ(m.layout, 'f');
    EXPECT_TRUE(!m.flag_s && !m.flag_u && !m.flag_a && !m.flag_h);
    std::memset(&m, 0, sizeof m);
    mod_matrix_print_options(&m, "sdah");
    EXPECT_EQ(m.shape, 's');
    EXPECT_EQ(m.group, 1);
    EXPECT_TRUE(m.flag_a && m.flag_h);
}

// A label column wider than the line buffer: the fields are clipped, nothing is
// written past the buffer.
TEST_F(MatrixPrintTest, WideLabelColumnStaysInsideTheBuffer) {
    std::string label(1100, 'L');
    const double v[] = {7};
    PrintState *ps = ho_print_state_record();
    const int cap = ps->capacity;
    // Index cap is left out of the check; the byte after it must keep its value.
    char guard = ps->line[cap + 1];
    ASSERT_EQ(mod_matrix_print(v, 1, 1, 0, "r", 0, nullptr, label.data(), 1100, 0, nullptr, 0, 0, nullptr, nullptr,
                               nullptr, 0, 0),
              0);
    EXPECT_EQ(ps->line[cap + 1], guard);
    ASSERT_EQ(listing.size(), 2u);
    // The label alone fills the line, so nothing of the value 7 is visible.
    EXPECT_EQ(listing[1], std::string(static_cast<size_t>(cap), 'L'));
}

TEST_F(MatrixPrintTest, SplitTitleCentredPieces) {
    EXPECT_EQ(mod_split_text_cache(0x20000, nullptr), 0);
    // The first character is the separator, so another one may be used. Each piece is centred
    // alone: (80 - 10) / 2 = 35 blanks and (80 - 6) / 2 = 37.
    EXPECT_EQ(mod_print_split_centered("/First line/Second/"), 3);
    EXPECT_EQ(listing_text(), "\n" + std::string(35, ' ') + "First line\n" + std::string(37, ' ') + "Second\n");
    EXPECT_EQ(mod_find_char_in_set("xyzq", 4, "qbecpf", 6, 'f'), 'q');
    // A null text gives the default letter, the last argument.
    EXPECT_EQ(mod_find_char_in_set(nullptr, 4, "q", 1, 'f'), 'f');
    EXPECT_EQ(mod_char_index("abc", 3, 'c'), 2);
    EXPECT_EQ(mod_char_index(nullptr, 3, 'c'), -1);
    EXPECT_EQ(mod_max_trimmed_width("ab  abc ", 4, 4, 2), 3);
    EXPECT_EQ(mod_max_trimmed_width("    ", 4, 4, 1), 0);
    // Without a text to measure, the full slot width is returned; blank slots measure 0.
    EXPECT_EQ(mod_max_trimmed_width(nullptr, 4, 4, 1), 4);
}

}  // namespace
