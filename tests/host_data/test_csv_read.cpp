// Reading CSV text into data sets: quoting, missing values, column types, header
// checks and ragged rows, and the project's own data files.
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

struct ReadCase {
    const char *what;
    const char *text;
    int type;                 // of variable "v"
    std::vector<std::string> chars;   // character values, padded to the column width
    std::vector<uint64_t> nums;       // numeric values by bit pattern
};

TEST_F(DataTest, ReadsValuesAndTypesColumnByColumn) {
    const uint64_t one = bits(1.0), two5 = bits(2.5), neg = bits(-3e-5);
    const std::vector<ReadCase> cases = {
        {"plain numbers", "v\n1\n2.5\n-3e-5\n", 1, {}, {one, two5, neg}},
        {"empty and dot are missing", "v\n1\n\n.\n", 1, {}, {one, kMissingBits, kMissingBits}},
        {"blanks and plus sign", "v\n +1 \n2.5  \n", 1, {}, {one, two5}},
        {"quoted number is a number", "v\n\"1\"\n2.5\n", 1, {}, {one, two5}},
        {"infinities read back", "v\ninf\n-inf\n", 1, {}, {bits(1.0 / 0.0), bits(-1.0 / 0.0)}},
        {"all missing is numeric", "v\n.\n\n", 1, {}, {kMissingBits, kMissingBits}},
        {"one word makes it character", "v\n1\nabc\n", 2, {"1  ", "abc"}, {}},
        // NaN as R, C and Python print it is missing among numbers, as NA is; before, it made
        // the column text.
        {"nan among numbers is missing", "v\nnan\n1\nNaN\n-nan\n NAN \n", 1, {},
         {kMissingBits, one, kMissingBits, kMissingBits, kMissingBits}},
        {"nan among words is text", "v\nab\nNaN\n", 2, {"ab ", "NaN"}, {}},
        {"quoted nan is text", "v\n\"nan\"\n1\n", 2, {"nan", "1  "}, {}},
        {"nan with more letters is a word", "v\nnanx\n1\n", 2, {"nanx", "1   "}, {}},
        {"quoted comma and quote", "v\n\"a,b\"\n\"say \"\"hi\"\"\"\n", 2, {"a,b     ", "say \"hi\""}, {}},
        {"quoted newline", "v\n\"two\nlines\"\nx\n", 2, {"two\nlines", "x        "}, {}},
        {"dot in a character column is blank", "v\nab\n.\n\"\"\n", 2, {"ab", "  ", "  "}, {}},
        {"quoted dot is text", "v\n\".\"\nab\n", 2, {". ", "ab"}, {}},
        {"blanks around unquoted text dropped", "v\n  ab  \nc\n", 2, {"ab", "c "}, {}},
        {"quoted leading blanks kept", "v\n\"  ab  \"\nc\n", 2, {"  ab", "c   "}, {}},
        {"CRLF line ends", "v\r\n1\r\n2.5\r\n", 1, {}, {one, two5}},
        {"byte-order mark", "\xEF\xBB\xBFv\n1\n", 1, {}, {one}},
        {"no final newline", "v\n1\n2.5", 1, {}, {one, two5}},
        {"special missing text", "v\n.mb60000000000\n1\n", 1, {}, {0xFFFFB60000000000ull, one}},
        {"hex float is a word", "v\n0x1p3\n", 2, {"0x1p3"}, {}},
        // R writes a missing number as a bare NA.
        {"NA among numbers is missing", "v\n1\nNA\n NA \n2.5\n", 1, {}, {one, kMissingBits, kMissingBits, two5}},
        {"NA alone is numeric", "v\nNA\n\n", 1, {}, {kMissingBits, kMissingBits}},
        // R writes a missing text as a bare NA too; before, it was the text "NA".
        {"NA among words is missing", "v\nab\nNA\n NA \n", 2, {"ab", "  ", "  "}, {}},
        {"NA does not widen a column of words", "v\na\nNA\n", 2, {"a", " "}, {}},
        {"quoted NA is text", "v\n\"NA\"\n1\n", 2, {"NA", "1 "}, {}},
        {"na is a word", "v\nna\n1\n", 2, {"na", "1 "}, {}},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        int st = 0;
        HostDataSet *ds = open_text(c.text, &st);
        ASSERT_EQ(st, 0);
        int v = var(ds, "v");
        ASSERT_EQ(v, 1);
        const VarDescriptor *d = info(ds, v);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->type, c.type);
        if (c.type == 1) {
            EXPECT_EQ(d->length, 8);
            EXPECT_EQ(numeric_column(ds, v), c.nums);
        } else {
            EXPECT_EQ(char_column(ds, v, d->length), c.chars);
        }
    }
}

// Every decimal text reads as the C library's correctly rounded strtod does.
TEST_F(DataTest, NumbersReadAsStrtodReadsThem) {
    std::vector<std::string> texts = {"3.14159265358979323846264338327950288", "2.2250738585072011e-308",
                                      "4.9406564584124654e-324", "1e400", "-1e400", "1e-400",
                                      "0.1000000000000000055511151231257827", "9007199254740993",
                                      "1.7976931348623158e308", "123456789012345678901234567890e-10",
                                      // Plain decimals, around the bounds of the direct reading.
                                      "7", "-0", "-0.0", "5.", ".5", "-.5", "+.5", "+12.25", "000123.4500",
                                      "123456789012345", "1234567890123456", "0.00000000000001", "0.000000000000001",
                                      "-999999999999999", "9007199254740.993", "0.1", "0.3", "2.675", "4.35"};
    std::mt19937_64 gen(5);
    for (int i = 0; i < 500; i++) {
        // Up to 16 digits with the point anywhere among them.
        std::string t = std::to_string(gen() % 10000000000000000ull);
        t.insert(gen() % (t.size() + 1), ".");
        texts.push_back((i % 3 ? "" : "-") + t);
    }
    for (int i = 0; i < 500; i++) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%llu.%llue%d", static_cast<unsigned long long>(gen() % 100000000000ull),
                      static_cast<unsigned long long>(gen()), static_cast<int>(gen() % 600) - 300);
        texts.push_back(buf);
    }
    std::string csv = "v\n";
    for (auto &t : texts) csv += t + "\n";
    HostDataSet *ds = open_text(csv);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(info(ds, 1)->type, kVarNumeric);
    auto got = numeric_column(ds, 1);
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(got[i], bits(std::strtod(texts[i].c_str(), nullptr))) << texts[i];
}

TEST_F(DataTest, SeveralColumnsAndOnlyBlankLinesSkipped) {
    HostDataSet *ds = open_text("a,b,c\n1,x,2\n\n3,,4\n");
    ASSERT_NE(ds, nullptr);
    int32_t n = 0;
    hd_ds_var_count(ds, &n);
    EXPECT_EQ(n, 3);
    int32_t rows = 0;
    hd_ds_attribute(ds, 2, &rows);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(info(ds, 2)->type, 2);
    EXPECT_EQ(char_column(ds, 2, 1), (std::vector<std::string>{"x", " "}));
    hd_ds_rewind(ds, 'F');
    EXPECT_EQ(numeric_column(ds, 3), (std::vector<uint64_t>{bits(2.0), bits(4.0)}));
    // Names are found without regard to case or trailing blanks.
    int32_t v = 0;
    EXPECT_EQ(hd_ds_find_var(ds, "B  ", 3, &v, 0), 0);
    EXPECT_EQ(v, 2);
    EXPECT_NE(hd_ds_find_var(ds, "d", 1, &v, 0), 0);
}

struct BadCase {
    const char *what;
    const char *text;
    int number;
    const char *message_part;
};

TEST_F(DataTest, RefusesBadFilesWithAClearMessage) {
    const std::vector<BadCase> cases = {
        {"duplicate name", "a,b,A\n1,2,3\n", kMsgDuplicateName, "\"A\" appears in columns 1 and 3"},
        {"short row", "a,b,c\n1,2,3\n4,5\n", kMsgRaggedRow, "line 3: 2 fields where the header has 3"},
        {"long row", "a,b\n1,2\n3,4\n5,6,7\n", kMsgRaggedRow, "line 4: 3 fields"},
        {"row after a quoted newline", "a,b\n\"x\ny\",1\n2\n", kMsgRaggedRow, "line 4: 1 field where the header has 2."},
        {"unclosed quote", "a,b\n1,\"open\n2,3\n", kMsgBadQuote, "starts on line 2 is not closed"},
        {"text after quote", "a,b\n\"x\"y,1\n", kMsgBadQuote, "line 2: unexpected text"},
        {"empty file", "", kMsgNoHeader, "no header line"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        captured().clear();
        int st = 0;
        HostDataSet *ds = open_text(c.text, &st);
        EXPECT_LT(st, 0);
        EXPECT_EQ(ds, nullptr);
        EXPECT_TRUE(messaged(c.number, c.message_part)) << (captured().empty() ? "" : captured()[0].text);
        EXPECT_EQ(captured().at(0).severity, 2);
    }
}

// A header that is no variable name costs its column only: the other columns are read, each
// value in its own variable, and one note names the columns left out. Before, one such name
// refused the whole file.
TEST_F(DataTest, ColumnsWithoutAValidNameAreSkippedWithANote) {
    const struct {
        const char *what;
        const char *text;
        const char *note;
    } cases[] = {
        {"dotted name", "a,my.note,b\n1,x,2\n3,\"y,z\",4\n", "a column of the header line has no valid variable "
         "name (1 to 32 letters, digits or underscores, not starting with a digit), so it is not read: column 2 "
         "\"my.note\"."},
        {"empty names", ",a,,b,\n0,1,q,2,\n9,3,,4,x\n", "3 columns of the header line have no valid variable name "
         "(1 to 32 letters, digits or underscores, not starting with a digit), so they are not read: column 1 (no "
         "name), column 3 (no name), column 5 (no name)."},
        {"blank, digit, long and quoted names", "my var,a,2b,abcdefghijklmnopqrstuvwxyz0123456,\"x\"\"y\",b\n"
         "t,1,2,3,4,2\nu,3,5,6,7,4\n", "column 1 \"my var\", column 3 \"2b\", column 4 "
         "\"abcdefghijklmnopqrstuvwxyz0123456\", column 5 \"x\"\"y\"."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        captured().clear();
        HostDataSet *ds = open_text(c.text);
        ASSERT_NE(ds, nullptr);
        int32_t n = 0;
        hd_ds_var_count(ds, &n);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(numeric_column(ds, var(ds, "a")), (std::vector<uint64_t>{bits(1.0), bits(3.0)}));
        hd_ds_rewind(ds, 'F');
        EXPECT_EQ(numeric_column(ds, var(ds, "b")), (std::vector<uint64_t>{bits(2.0), bits(4.0)}));
        ASSERT_EQ(captured().size(), 1u);
        EXPECT_EQ(captured()[0].number, kMsgSkippedColumns);
        EXPECT_EQ(captured()[0].severity, kDataSeverityNote);
        EXPECT_NE(captured()[0].text.find(c.note), std::string::npos) << captured()[0].text;
    }
    // A field count is still the header's, skipped columns included.
    captured().clear();
    int st = 0;
    EXPECT_EQ(open_text("a,,b\n1,2\n", &st), nullptr);
    EXPECT_TRUE(messaged(kMsgRaggedRow, "line 2: 2 fields where the header has 3"));
    // A NUL in a name is shown as its code: before, the note showed the name cut at the NUL,
    // "x", which is a valid name.
    captured().clear();
    HostDataSet *nul = open_text(std::string("a,x\0y,b\n1,2,3\n", 14));
    ASSERT_NE(nul, nullptr);
    EXPECT_TRUE(messaged(kMsgSkippedColumns, "so it is not read: column 2 \"x\\x00y\"."))
        << (captured().empty() ? "" : captured()[0].text);
    // Past eight columns the note counts the rest.
    captured().clear();
    HostDataSet *wide = open_text("a,.1,.2,.3,.4,.5,.6,.7,.8,.9,.10\n1,,,,,,,,,,\n");
    ASSERT_NE(wide, nullptr);
    EXPECT_TRUE(messaged(kMsgSkippedColumns, "10 columns of the header line"));
    EXPECT_TRUE(messaged(kMsgSkippedColumns, "column 9 \".8\" and 2 more."));
}

// A file exactly as R's write.csv(df) writes it: a first column of row names headed "", every
// text quoted, a missing number or text as a bare NA, and the name "my.note" that R keeps.
// The row names and my.note are left out with a note; a bare NA is missing, and a quoted
// "NA" is the text.
TEST_F(DataTest, ReadsAFileFromRsWriteCsv) {
    HostDataSet *ds = open_text("\"\",\"id\",\"y\",\"w\",\"my.note\"\n"
                                "\"1\",1,1.5,\"a\",\"x\"\n"
                                "\"2\",2,NA,\"NA\",\"y,z\"\n"
                                "\"3\",3,3,NA,\"q\"\"r\"\n");
    ASSERT_NE(ds, nullptr);
    int32_t n = 0;
    hd_ds_var_count(ds, &n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(var(ds, "id"), 1);
    EXPECT_EQ(numeric_column(ds, 1), (std::vector<uint64_t>{bits(1.0), bits(2.0), bits(3.0)}));
    hd_ds_rewind(ds, 'F');
    EXPECT_EQ(numeric_column(ds, var(ds, "y")), (std::vector<uint64_t>{bits(1.5), kMissingBits, bits(3.0)}));
    hd_ds_rewind(ds, 'F');
    EXPECT_EQ(char_column(ds, var(ds, "w"), 2), (std::vector<std::string>{"a ", "NA", "  "}));
    EXPECT_TRUE(messaged(kMsgSkippedColumns, "column 1 (no name), column 5 \"my.note\"."));
    EXPECT_TRUE(messaged(kMsgMissingText, "the character variable w has 1 missing value (empty, . or NA)"));
}

// A header of many thousand names: every name is found whatever its case, and a name that
// differs from an early one only in case is refused naming both columns.
TEST_F(DataTest, WideHeaderNamesFoundAndDuplicatesRefused) {
    const int ncols = 50000;
    std::string head, row;
    for (int c = 0; c < ncols; c++) {
        head += (c ? ",Var" : "Var") + std::to_string(c);
        row += c ? ",0" : "0";
    }
    HostDataSet *ds = open_text(head + "\n" + row + "\n");
    ASSERT_NE(ds, nullptr);
    for (int c : {0, 1, 9999, 31337, ncols - 1}) {
        const std::string lower = "var" + std::to_string(c), upper = "VAR" + std::to_string(c);
        EXPECT_EQ(var(ds, lower.c_str()), c + 1);
        EXPECT_EQ(var(ds, upper.c_str()), c + 1);
    }
    EXPECT_EQ(var(ds, "var50000"), 0);
    EXPECT_EQ(var(ds, "va"), 0);
    host_data_step_end(1);

    captured().clear();
    int st = 0;
    EXPECT_EQ(open_text(head + ",vAR17\n" + row + ",0\n", &st), nullptr);
    EXPECT_LT(st, 0);
    EXPECT_TRUE(messaged(kMsgDuplicateName, "\"vAR17\" appears in columns 18 and 50001"));
}

// The reader's look at the signal flag between rows is where these tests act: a file cut
// short by another thread while it is walked (its mapped pages past the new end fault), and
// a signal that asks the step to stop. Both end the reading with an error naming the file.
std::string g_cut_path;
int g_calls = 0;
int cut_file_on_second_look() {
    if (++g_calls == 2) std::thread([] { ::truncate(g_cut_path.c_str(), 100); }).join();
    return 0;
}
int signal_on_second_look() { return ++g_calls == 2 ? SIGTERM : 0; }

TEST_F(DataTest, FileCutShortOrSignalWhileReadEndsWithAnError) {
    const struct {
        const char *what;
        HostDataInterruptFn look;
        const char *message_part;
    } cases[] = {
        {"numbers cut short", cut_file_on_second_look, "was changed while the step ran (it became shorter"},
        {"signal between rows", signal_on_second_look, "reading was stopped by a signal"},
    };
    std::string text = "a,b,c\n";
    for (int r = 0; r < 200000; r++) text += std::to_string(r) + ",x" + std::to_string(r % 7) + ",2.5\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        captured().clear();
        g_calls = 0;
        g_cut_path = write_file("cut.csv", text);
        host_data_set_interrupt(c.look);
        HostDataSet *ds = nullptr;
        const int st = host_data_open_input(g_cut_path.data(), g_cut_path.size(), 1, &ds);
        host_data_set_interrupt(nullptr);
        EXPECT_LT(st, 0);
        EXPECT_EQ(ds, nullptr);
        EXPECT_GE(g_calls, 2);
        EXPECT_TRUE(messaged(kMsgOpenFailed, c.message_part)) << (captured().empty() ? "" : captured()[0].text);
        EXPECT_TRUE(messaged(kMsgOpenFailed, "cut.csv"));
        host_data_step_end(1);
    }
    // The mapping's entry is given back: the same file, whole again, reads.
    write_file("cut.csv", "a\n1\n");
    HostDataSet *ds = open_text(read_text(g_cut_path));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(numeric_column(ds, 1), std::vector<uint64_t>{bits(1.0)});
}

// A word among the numbers of a column and a number beyond the range of a double are named
// by file line and column; a column of words alone (identifiers) is character without a word.
TEST_F(DataTest, SuspectCellsNamedByLineAndColumn) {
    const struct {
        const char *what;
        std::string text;
        int number;              // 0: no message at all
        const char *message_part;
        int severity;
    } cases[] = {
        {"typing error in a numeric column", "id,y\n1,2\n2,1O04\n\n3,5\n", kMsgNotANumber,
         "line 3, column 2: the value \"1O04\" of variable y is not a number", kDataSeverityNote},
        {"word first, numbers after", "id,y\nS1,abc\nS2,4\n", kMsgNotANumber, "line 2, column 2: the value \"abc\"",
         kDataSeverityNote},
        {"quoted line break moves the line", "id,y\n\"a\nb\",1\nz,n/a\n", kMsgNotANumber,
         "line 4, column 2: the value \"n/a\"", kDataSeverityNote},
        // A NUL or another control byte is shown as its code: before, the value ended at the
        // NUL and the note showed "1", a number.
        {"NUL in a number", std::string("id,y\n1,2\n2,1\0\n", 14), kMsgNotANumber,
         "line 3, column 2: the value \"1\\x00\" of variable y is not a number", kDataSeverityNote},
        {"control byte in a number", "id,y\n1,2\n2,3\x10\n", kMsgNotANumber,
         "line 3, column 2: the value \"3\\x10\"", kDataSeverityNote},
        {"stray quote in a number", "id,y\n1,2\n2,4\"5\n", kMsgNotANumber,
         "line 3, column 2: the value \"4\"5\" of variable y is not a number", kDataSeverityNote},
        {"overflowing number", "id,y\n1,2\n2,-1e400\n3,inf\n", kMsgNotFinite,
         "line 3, column 2: the value \"-1e400\" of variable y is not a finite number (2 such values",
         kDataSeverityWarning},
        {"identifiers only", "id,y\nS1,1\nS2,2\n", 0, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        captured().clear();
        int st = 0;
        HostDataSet *ds = open_text(c.text, &st);
        ASSERT_EQ(st, 0);
        ASSERT_NE(ds, nullptr);
        if (c.number == 0) {
            EXPECT_TRUE(captured().empty()) << captured()[0].text;
            continue;
        }
        ASSERT_EQ(captured().size(), 1u);
        EXPECT_EQ(captured()[0].number, c.number);
        EXPECT_EQ(captured()[0].severity, c.severity);
        EXPECT_NE(captured()[0].text.find(c.message_part), std::string::npos) << captured()[0].text;
    }
}

// Mixed columns read in two walks: character values with doubled quotes and blanks land in
// the right rows next to numeric ones, across skipped empty lines.
TEST_F(DataTest, CharacterAndNumericColumnsSideBySide) {
    HostDataSet *ds = open_text("n,t,m\n1,\"say \"\"hi\"\"\",2\n\n3, x ,.\n4,\"a,b\",5e-1\n");
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(info(ds, 2)->type, kVarCharacter);
    EXPECT_EQ(char_column(ds, 2, info(ds, 2)->length), (std::vector<std::string>{"say \"hi\"", "x       ", "a,b     "}));
    hd_ds_rewind(ds, 'F');
    EXPECT_EQ(numeric_column(ds, 1), (std::vector<uint64_t>{bits(1.0), bits(3.0), bits(4.0)}));
    hd_ds_rewind(ds, 'F');
    EXPECT_EQ(numeric_column(ds, 3), (std::vector<uint64_t>{bits(2.0), kMissingBits, bits(0.5)}));
}

// Variables the statements do not name keep no values when the rows are read, yet they are
// typed and sized with the others and read from the file, exactly, on their first use; a
// file written over meanwhile is refused once, with a message, at every later use.
TEST_F(DataTest, UnnamedVariablesAreReadOnFirstUse) {
    const std::string text = "a,t,n,m\n1,\"x, \"\"q\"\"\",2.5,.B\n2,,.,word\n3,long text,-0,7\n";
    const std::string path = write_file("wide.csv", text);
    auto open = [&]() {
        HostDataSet *ds = nullptr;
        EXPECT_EQ(host_data_open_input_at(path.data(), path.size(), 1, 0, 0, &ds), 0);
        host_data_use_only(ds, [](void *user, const char *name, size_t len) {
            return len == 1 && name[0] == *static_cast<const char *>(user);
        }, const_cast<char *>("a"));
        EXPECT_EQ(host_data_load_rows(ds), 0);
        return ds;
    };
    HostDataSet *ds = open();
    ASSERT_NE(ds, nullptr);
    // Typed and sized before any value is read again: t and m are text, n a number.
    EXPECT_EQ(info(ds, 2)->type, kVarCharacter);
    EXPECT_EQ(info(ds, 2)->length, 9);
    EXPECT_EQ(info(ds, 3)->type, kVarNumeric);
    EXPECT_EQ(info(ds, 4)->type, kVarCharacter);
    EXPECT_EQ(numeric_column(ds, 1), (std::vector<uint64_t>{bits(1.0), bits(2.0), bits(3.0)}));
    hd_ds_rewind(ds, 'F');
    EXPECT_EQ(char_column(ds, 2, 9), (std::vector<std::string>{"x, \"q\"   ", "         ", "long text"}));
    hd_ds_rewind(ds, 'F');
    EXPECT_EQ(numeric_column(ds, 3), (std::vector<uint64_t>{bits(2.5), kMissingBits, bits(-0.0)}));
    hd_ds_rewind(ds, 'F');
    EXPECT_EQ(char_column(ds, 4, 4), (std::vector<std::string>{".B  ", "word", "7   "}));

    // Written over after the rows were read: the dropped values are not taken from the new text.
    HostDataSet *old = open();
    write_file("wide.csv", "a,t,n,m\n9,y,1,z\n");
    captured().clear();
    ReadBinding *b = nullptr;
    double v = 0;
    ASSERT_EQ(hd_ds_bind_begin(old, 1, &b), 0);
    EXPECT_EQ(hd_ds_bind_var(b, 1, 0, &v, 8, 8, nullptr, nullptr), 0);
    EXPECT_NE(hd_ds_bind_var(b, 3, 0, &v, 8, 8, nullptr, nullptr), 0);
    EXPECT_NE(hd_ds_bind_var(b, 3, 0, &v, 8, 8, nullptr, nullptr), 0);
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_TRUE(messaged(kMsgOpenFailed, "was changed while the step ran"));
    hd_ds_bind_close(b);
}

// Many columns followed by millions of empty lines: the reader used to size its field index
// as lines times columns and ran out of memory on a 5 MB file.
TEST_F(DataTest, EmptyLinesDoNotMultiplyMemory) {
    std::string text;
    for (int c = 0; c < 2000; c++) text += (c ? ",v" : "v") + std::to_string(c);
    text += "\n";
    for (int c = 0; c < 2000; c++) text += c ? ",1" : "1";
    text += "\n" + std::string(5000000, '\n');
    int st = 0;
    HostDataSet *ds = open_text(text, &st);
    ASSERT_EQ(st, 0);
    int32_t rows = 0;
    hd_ds_attribute(ds, 2, &rows);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(numeric_column(ds, 2000), std::vector<uint64_t>{bits(1.0)});
}

// Columns of several megabytes live in large blocks of their own: every row reads back as
// written, a character column too, and a column that turns to text at its last row gives
// its numbers' block back.
TEST_F(DataTest, ColumnsOfManyRowsReadBackExactly) {
    constexpr int kRows = 400000;
    std::string text = "x,t,w\n";
    std::vector<uint64_t> xs;
    std::vector<std::string> ts;
    for (int i = 0; i < kRows; i++) {
        const double x = i * 0.25 - 7;
        char t[16];
        std::snprintf(t, sizeof t, "r%07d", i);
        text += std::to_string(x) + "," + t + "," + (i + 1 < kRows ? "1" : "word") + "\n";
        xs.push_back(bits(x));
        ts.emplace_back(t);
    }
    int st = 0;
    HostDataSet *ds = open_text(text, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(numeric_column(ds, 1), xs);
    hd_ds_rewind(ds, 'F');
    EXPECT_EQ(char_column(ds, 2, 8), ts);
    hd_ds_rewind(ds, 'F');
    ASSERT_EQ(info(ds, 3)->type, kVarCharacter);
    const std::vector<std::string> w = char_column(ds, 3, 4);
    ASSERT_EQ(w.size(), size_t(kRows));
    EXPECT_EQ(w.front(), "1   ");
    EXPECT_EQ(w.back(), "word");
}

TEST_F(DataTest, MissingFileAndBadNames) {
    HostDataSet *ds = nullptr;
    std::string p = (dir / "absent.csv").string();
    EXPECT_LT(host_data_open_input(p.data(), p.size(), 1, &ds), 0);
    EXPECT_TRUE(messaged(kMsgOpenFailed, "absent.csv"));
    EXPECT_LT(host_data_open_input("nolib.x", 7, 0, &ds), 0);
    EXPECT_TRUE(messaged(kMsgNoLibrary, "NOLIB is not assigned"));
    EXPECT_LT(host_data_open_input("../etc.x", 8, 0, &ds), 0);
    EXPECT_TRUE(messaged(kMsgBadMember, "not a valid data-set name"));
    EXPECT_LT(host_data_assign_library("toolongname", dir.c_str()), 0);
    EXPECT_LT(host_data_assign_library("lib", (dir / "nodir").c_str()), 0);
    // WORK in use cannot move.
    ASSERT_NE(host_data_work_path(), nullptr);
    captured().clear();
    EXPECT_LT(host_data_assign_library("work", dir.c_str()), 0);
    EXPECT_TRUE(messaged(kMsgBadMember, "The WORK library cannot be reassigned: it is in use already"));
}

TEST_F(DataTest, LibraryMemberNamesResolveToFiles) {
    write_file("growth.csv", "x\n7\n");
    ASSERT_EQ(host_data_assign_library("mylib", dir.c_str()), 0);
    HostDataSet *ds = nullptr;
    ASSERT_EQ(host_data_open_input("MyLib.Growth", 12, 0, &ds), 0);
    EXPECT_EQ(numeric_column(ds, 1), std::vector<uint64_t>{bits(7.0)});
    char name[34] = {};
    hd_ds_attribute(ds, 12, name);
    uint16_t len;
    std::memcpy(&len, name, 2);
    EXPECT_EQ(std::string(name + 2, 8), "GROWTH  ");
    EXPECT_EQ(len, 6);

    // A data set opened by its path is named by its file name, clipped to 32 characters.
    const std::string long_name = std::string(40, 'g') + ".csv";
    write_file(long_name, "x\n1\n");
    for (const std::string &file : {std::string("growth.csv"), long_name}) {
        const std::string path = (dir / file).string();
        HostDataSet *by_path = nullptr;
        ASSERT_EQ(host_data_open_input(path.c_str(), path.size(), 1, &by_path), 0);
        char member[34] = {};
        hd_ds_attribute(by_path, 12, member);
        std::memcpy(&len, member, 2);
        EXPECT_EQ(std::string(member + 2, len), file.substr(0, 32));
    }
}

TEST_F(DataTest, ProjectDataFilesLoadExactly) {
    HostDataSet *ds = nullptr;
    const char *orange = VT_SOURCE_DIR "/tests/host_data/data/orange.csv";
    ASSERT_EQ(host_data_open_input(orange, std::strlen(orange), 1, &ds), 0);
    int32_t rows = 0, vars = 0;
    hd_ds_attribute(ds, 2, &rows);
    hd_ds_attribute(ds, 95, &vars);
    EXPECT_EQ(rows, 35);
    EXPECT_EQ(vars, 3);
    auto circ = numeric_column(ds, var(ds, "circumference"));
    ASSERT_EQ(circ.size(), 35u);
    EXPECT_EQ(circ.front(), bits(30.0));

    const char *theoph = VT_SOURCE_DIR "/tests/host_data/data/theoph.csv";
    ASSERT_EQ(host_data_open_input(theoph, std::strlen(theoph), 1, &ds), 0);
    int32_t subj = var(ds, "subject");
    ASSERT_EQ(hd_var_list_op(ds, 70, &subj, 1), 0);
    int groups = 0;
    while (hd_ds_next_by_group(ds)) groups++;
    EXPECT_EQ(groups, 12);
    hd_ds_rewind(ds, 'F');
    ASSERT_EQ(hd_ds_next_by_group(ds), 1);
    auto wt = numeric_column(ds, var(ds, "Wt"));
    EXPECT_EQ(wt.size(), 11u);
    EXPECT_EQ(wt[0], bits(79.6));
}

}  // namespace
