// Output-object calls from the module side: a table written through the numbered
// methods, the class-chain lookup, the check of failed statuses, the table writer with
// each layer's answer to a failure, and tables let go once whole on the listing.
#include <cstring>
#include <vector>

#include "module/message_numbers.h"
#include "module/module.h"
#include "module/output_methods.h"
#include "tests/support/frame_fixture.h"

namespace {

class OutputObjectTest : public FrameTest {};

// Asks the host's root object for a manager and sets it up, so the tests can send it requests.
// EXPECT is used because a function that returns a value cannot contain ASSERT; after a failure
// the caller still gets whatever pointer came back, possibly null.
void *make_manager() {
    void *root = host_output_root();
    // The created object comes back through this array. Entry 2 goes in as null and is read after
    // the call, so the index used below must follow if entries are moved.
    OutputAttr create[] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "manager", 7),
                           mod_attr_object(kOutKeyCreated, nullptr), mod_attr_int(kOutKeyCreateOption, -1),
                           mod_attr_int(kOutKeyCatalogue, 503)};
    EXPECT_EQ(mod_invoke_method(root, nullptr, kOutCreate, 5, create), 0);
    void *manager = create[2].value.p;
    EXPECT_NE(manager, nullptr);
    EXPECT_EQ(mod_output_manager_setup(manager), 0);
    return manager;
}

// Drives one data table through the numbered methods in the order they need: create, columns, end
// of columns, template, rows, end, publish, note. The result is then compared twice, as captured
// values and as listing text.
TEST_F(OutputObjectTest, TableReachesListingAndCaptureWithRowsCopiedAtAddRow) {
    void *manager = make_manager();
    OutputAttr create[] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "data", 4),
                           mod_attr_object(kOutKeyCreated, nullptr), mod_attr_int(kOutKeyCreateOption, -1),
                           mod_attr_text(kOutKeyName, host_make_string("Eigenvalues", 11)),
                           mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, kNlpMsgTableEigenvalues))};
    ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutCreate, 6, create), 0);
    void *table = create[2].value.p;

    // The three variables below are the columns' storage. The column requests pass their addresses
    // and add-row reads whatever they hold at that moment, so they must outlive the last add-row.
    int32_t number = 0;
    OutputTextCell star{0, 2, "  "};
    double value = 0;
    OutputAttr c1[] = {mod_attr_int(kOutKeyColumnType, 3), mod_attr_text(kOutKeyName, host_make_string("Number", 6)),
                       mod_attr_storage(kOutKeyStorage, &number), mod_attr_int(kOutKeyItemWidth, 3)};
    OutputAttr c2[] = {mod_attr_int(kOutKeyColumnType, 20), mod_attr_text(kOutKeyName, host_make_string("Asterisk", 8)),
                       mod_attr_int(kOutKeyColumnWidth, 2), mod_attr_storage(kOutKeyStorage, &star)};
    OutputAttr c3[] = {mod_attr_int(kOutKeyColumnType, 5), mod_attr_text(kOutKeyName, host_make_string("Eigenvalue", 10)),
                       mod_attr_storage(kOutKeyStorage, &value)};
    ASSERT_EQ(mod_invoke_method(table, nullptr, kOutColumn, 4, c1), 0);
    ASSERT_EQ(mod_invoke_method(table, nullptr, kOutColumn, 4, c2), 0);
    ASSERT_EQ(mod_invoke_method(table, nullptr, kOutColumn, 3, c3), 0);
    ASSERT_EQ(mod_invoke_method(table, nullptr, kOutColumnsEnd, 0, nullptr), 0);
    // Entry 0 goes in as null and is what the publish request sends later, so pub can be built
    // only after this request has been made. Entry 1 names the table that the template is for.
    OutputAttr tmpl[] = {mod_attr_object(kOutKeyNone, nullptr), mod_attr_object(kOutKeyNone, table),
                         mod_attr_text(kOutKeyTemplate, host_make_string("Lume.NLP.Eigenvalues", 20))};
    ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutTemplate, 3, tmpl), 0);

    // This pattern has all exponent bits set and a nonzero fraction, so as a double it is a NaN.
    // It must reach the capture bit for bit, and the listing shows it as blank.
    const uint64_t special = 0xFFFFD20000000000ull;
    const double values[] = {3.0, 0.0};
    for (int i = 0; i < 4; i++) {
        number = i + 1;
        // The second row alone gets the asterisk, which is the row whose value is 0. The cell
        // keeps its length of 2 and its text pointer is switched, so the literals must be as long
        // as that length.
        star.text = i == 1 ? "* " : "  ";
        // Rows 1 and 2 take the plain numbers 3 and 0. Rows 3 and 4 get their bits by memcpy, so
        // that no floating-point conversion can alter the two special patterns.
        if (i < 2) value = values[i];
        else std::memcpy(&value, i == 2 ? &kMissingBits : &special, 8);
        ASSERT_EQ(mod_invoke_method(table, nullptr, kOutAddRow, 0, nullptr), 0);
    }
    value = 99;   // after the last row: must not change what was added
    ASSERT_EQ(mod_invoke_method(table, nullptr, kOutEnd, 0, nullptr), 0);
    // Copies entry 0 as the template request left it; a copy taken before that request would still
    // hold null.
    OutputAttr pub[] = {tmpl[0]};
    ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutPublish, 1, pub), 0);
    // The message arguments are the count 1 and the verb "is", which give the singular sentence
    // checked below. Alignment 'c' centres the note under the table.
    OutputAttr note[] = {mod_attr_text(kOutKeyNote, host_message_object(kNlpMsgs, kNlpMsgEigenZeroMarked, 1, "", "is")), mod_attr_int(kOutKeyLayout, 1),
                         mod_attr_int(kOutKeyFullForm, 1), mod_attr_char(kOutKeyAlign, 'c')};
    ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutNote, 4, note), 0);

    const HoCapture &cap = ho_capture();
    ASSERT_EQ(cap.tables.size(), 1u);
    const HoTable &t = cap.tables[0];
    EXPECT_EQ(t.name, "Eigenvalues");
    EXPECT_EQ(t.label, "Eigenvalues");
    EXPECT_EQ(t.template_path, "Lume.NLP.Eigenvalues");
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_EQ(t.columns[1].name, "Asterisk");
    ASSERT_EQ(t.rows.size(), 4u);
    EXPECT_EQ(t.rows[1][0].i, 2);
    EXPECT_EQ(t.rows[1][1].text, "* ");
    // Values are compared as 64-bit patterns, because a NaN is unequal even to itself and a
    // comparison of doubles would fail for rows 3 and 4.
    uint64_t b0;
    double three = 3.0;
    std::memcpy(&b0, &three, 8);
    EXPECT_EQ(t.rows[0][2].bits, b0);
    EXPECT_EQ(t.rows[2][2].bits, kMissingBits);
    EXPECT_EQ(t.rows[3][2].bits, special);
    // The events keep the order of output: first the published table, then its note.
    ASSERT_EQ(cap.events.size(), 2u);
    EXPECT_FALSE(cap.events[0].is_note);
    EXPECT_TRUE(cap.events[1].is_note);
    EXPECT_EQ(cap.events[1].text, "1 eigenvalue marked with an asterisk is treated as zero.");

    // The columns take 6, 8 and 10 places with gaps of 2 and 4, which is 30 in total; 25 blanks in
    // front centre that on 80 columns. The 56-character note gets 12 blanks by the same sum.
    // Missing prints as a dot, while the fourth row's special value leaves nothing, so its line
    // stops after the 4.
    const std::string expected =
        "\n"
        "                                  Eigenvalues\n"
        "\n"
        "                         Number  Asterisk    Eigenvalue\n"
        "                         ------------------------------\n"
        "                              1                       3\n"
        "                              2  *                    0\n"
        "                              3                       .\n"
        "                              4\n"
        "            1 eigenvalue marked with an asterisk is treated as zero.\n";
    EXPECT_EQ(listing_text(), expected);
}

// A factoid has labelled items instead of columns and rows. Its template goes into the create
// request, and the test neither sends a template request nor publishes it: the listing is there
// once the end request has been made.
TEST_F(OutputObjectTest, FactoidItemsPairOnLines) {
    void *manager = make_manager();
    OutputAttr create[] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "factoid", 7),
                           mod_attr_object(kOutKeyCreated, nullptr), mod_attr_int(kOutKeyCreateOption, -1),
                           mod_attr_text(kOutKeyTemplate, host_make_string("Lume.NLP.IterStart", 18)),
                           mod_attr_text(kOutKeyName, host_make_string("IterStart", 9)),
                           mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, kNlpMsgTableIterStart))};
    ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutCreate, 7, create), 0);
    void *f = create[2].value.p;
    // The item's label comes from the message catalogue and its value is passed in the request
    // itself, so no storage has to stay alive as it does for a table column.
    OutputAttr i1[] = {mod_attr_int(kOutKeyPlace, 1), mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, kNlpMsgItemActive)), mod_attr_int(kOutKeyValue, 0),
                       mod_attr_int(kOutKeyItemWidth, 8), mod_attr_int(kOutKeyFormat, 0)};
    OutputAttr i2[] = {mod_attr_int(kOutKeyPlace, 2), mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, kNlpMsgItemObjective)),
                       mod_attr_double(kOutKeyValue, 12.5), mod_attr_int(kOutKeyItemWidth, 12), mod_attr_int(kOutKeyFormat, 78)};
    ASSERT_EQ(mod_invoke_method(f, nullptr, kOutFactoidItem, 5, i1), 0);
    ASSERT_EQ(mod_invoke_method(f, nullptr, kOutFactoidItem, 5, i2), 0);
    ASSERT_EQ(mod_invoke_method(f, nullptr, kOutEnd, 0, nullptr), 0);
    // The object's first word points to its class. Release is reached through the class's fixed
    // function with its own context, not through mod_invoke_method, because its numbers are
    // separate from the numbered methods.
    const MethodClass *cls = *static_cast<const MethodClass *const *>(f);
    EXPECT_EQ(cls->fixed(f, cls->fixed_context, kOutFixedRelease, 0, nullptr), 0);
    // The table is still in the capture after the release, so its items can be checked here.
    const HoTable &t = ho_capture().tables.at(0);
    ASSERT_EQ(t.items.size(), 2u);
    EXPECT_EQ(t.items[1].label, "Objective Function");
    EXPECT_EQ(listing.at(1), "                               Optimization Start");
    // Places 1 and 2 share a line with four blanks between them. Each value is right-aligned in
    // its item width after two blanks: 0 in 8 places and 12.5 in 12.
    EXPECT_EQ(listing.at(3), "Active Constraints         0    Objective Function          12.5");
}

// The iteration history: rows published part by part, each part showing only its new rows.
TEST_F(OutputObjectTest, PartialPublishingShowsNewRowsOnly) {
    void *manager = make_manager();
    OutputAttr create[] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "data", 4),
                           mod_attr_object(kOutKeyCreated, nullptr), mod_attr_int(kOutKeyCreateOption, -1),
                           mod_attr_text(kOutKeyName, host_make_string("IterHist", 8)),
                           mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, kNlpMsgTableIterHistory))};
    ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutCreate, 6, create), 0);
    void *table = create[2].value.p;
    const MethodClass *cls = *static_cast<const MethodClass *const *>(table);
    // The option is set right after creation, before the column is defined and before the first
    // partial end.
    OutputAttr opt[] = {mod_attr_int(kOutKeyTableOption, 1)};
    EXPECT_EQ(cls->fixed(table, cls->fixed_context, kOutFixedOptions, 1, opt), 0);
    int32_t iter = 0;
    OutputAttr col[] = {mod_attr_int(kOutKeyColumnType, 4), mod_attr_text(kOutKeyName, host_make_string("Iter", 4)),
                        mod_attr_storage(kOutKeyStorage, &iter)};
    ASSERT_EQ(mod_invoke_method(table, nullptr, kOutColumn, 3, col), 0);
    ASSERT_EQ(mod_invoke_method(table, nullptr, kOutColumnsEnd, 0, nullptr), 0);
    OutputAttr title[] = {mod_attr_text(kOutKeyProperty, host_make_string("Title", 5)),
                          mod_attr_text(kOutKeyValue, host_make_string("Quasi-Newton", 12))};
    ASSERT_EQ(mod_invoke_method(table, nullptr, kOutTitle, 2, title), 0);
    // The array is declared outside the loop, so the second template request starts with the entry
    // 0 that the first one left behind, not with null.
    OutputAttr tmpl[] = {mod_attr_object(kOutKeyNone, nullptr), mod_attr_object(kOutKeyNone, table),
                         mod_attr_text(kOutKeyTemplate, host_make_string("Lume.NLP.IterHist", 17))};
    OutputAttr partial[] = {mod_attr_int(kOutKeyPartial, 1)};
    // Part 1 adds rows 1 and 2, and part 2 adds rows 3 and 4. The template request is repeated for
    // each part, while the columns and the title are given once.
    for (int part = 0; part < 2; part++) {
        ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutTemplate, 3, tmpl), 0);
        for (int k = 0; k < 2; k++) {
            iter++;
            ASSERT_EQ(mod_invoke_method(table, nullptr, kOutAddRow, 0, nullptr), 0);
        }
        // The conditional is the attribute count. The first end passes the partial attribute and
        // leaves the table open for more rows; the second passes none and so ends it for good.
        ASSERT_EQ(mod_invoke_method(table, nullptr, kOutEnd, part == 0 ? 1 : 0, partial), 0);
        OutputAttr pub[] = {tmpl[0]};
        ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutPublish, 1, pub), 0);
    }
    // After the final end a further row is refused, and the capture still holds the four rows from
    // both parts.
    EXPECT_EQ(static_cast<uint32_t>(mod_invoke_method(table, nullptr, kOutAddRow, 0, nullptr)), kStatusBadState);
    ASSERT_EQ(ho_capture().tables.at(0).rows.size(), 4u);
    std::string text = listing_text();
    // The first and the last match are at the same place, so row 1 is not printed again with the
    // second part.
    EXPECT_EQ(text.find("    1\n"), text.rfind("    1\n"));
    // Each part is headed by the table's title (its label heads a table without one).
    size_t second = text.find("Quasi-Newton", text.find("Quasi-Newton") + 1);
    // This has to be an ASSERT: a search that starts at npos finds nothing, so the check below
    // that row 2 is absent from the second part would pass without testing anything.
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(text.find("    3\n", second), std::string::npos);
    EXPECT_EQ(text.find("    2\n", second), std::string::npos);
    EXPECT_EQ(text.find("Iteration History"), std::string::npos);
}

// A single request creates, fills and publishes a matrix table. The stored values are expanded to
// the full square, whichever storage form they came in.
TEST_F(OutputObjectTest, WholeMatrixInOneRequest) {
    void *manager = make_manager();
    // The lower triangle is packed row by row: index 0 is (0,0), index 1 is (1,0) and index 2 is
    // (1,1). Cell (0,1) has no entry of its own and must come out as its mirror, 2.
    const double packed[] = {1, 2, 3};   // {1; 2 3}
    OutputAttr attrs[] = {mod_attr_text(kOutKeyName, host_make_string("Hessian", 7)),
                          mod_attr_text(kOutKeyLabel, host_make_string("Hessian Matrix", 14)),
                          mod_attr_int(kOutKeyRows, 2), mod_attr_int(kOutKeyColumns, 2), mod_attr_counted(kOutKeyStorageForm, "s", 1)};
    // The attribute is built as an integer to get the key, then its type and value are replaced so
    // that it carries a pointer to the doubles.
    OutputAttr m = mod_attr_int(kOutKeyMatrix, 0);
    m.type = kAttrWord11;
    m.value.p = const_cast<double *>(packed);
    // The array holds copies of the attributes, so m must have its final type and pointer before
    // this line. The same goes for d_all further down.
    OutputAttr all[] = {attrs[0], attrs[1], m, attrs[2], attrs[3], attrs[4]};
    ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutMatrix, 6, all), 0);
    const HoTable &t = ho_capture().tables.at(0);
    ASSERT_EQ(t.rows.size(), 2u);
    double v;
    std::memcpy(&v, &t.rows[0][1].bits, 8);
    EXPECT_EQ(v, 2);
    std::memcpy(&v, &t.rows[1][1].bits, 8);
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(t.published);

    // Diagonal storage passes only the n diagonal values.
    const double diag[] = {4, 5};
    m.value.p = const_cast<double *>(diag);
    OutputAttr d_all[] = {attrs[0], attrs[1], m, attrs[2], attrs[3], mod_attr_counted(kOutKeyStorageForm, "db", 2)};
    ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutMatrix, 6, d_all), 0);
    const HoTable &d = ho_capture().tables.at(1);
    // The two diagonal values 4 and 5 fill (0,0) and (1,1), and the cells off the diagonal must be
    // zero, not missing.
    const double expected[2][2] = {{4, 0}, {0, 5}};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) {
            std::memcpy(&v, &d.rows[i][j].bits, 8);
            EXPECT_EQ(v, expected[i][j]);
        }
}

// The request's column and row names (label records, as the optimizer passes its
// parameters' names) head the matrix's columns and lead its rows; without them the
// columns are Col1, Col2, ... and the rows have no names.
TEST_F(OutputObjectTest, WholeMatrixIsLabelledByItsNames) {
    void *manager = make_manager();
    const double packed[] = {1, 2, 3};
    // A label record is a 16-bit length followed by a text field of fixed size, without a
    // terminator being relied on. The records are passed as a plain array, so the size must equal
    // kOutLabelBytes or the second name would be read from the wrong offset; the assertion below
    // guards that.
    struct Label {
        int16_t len;
        char text[kOutLabelChars];
    };
    static_assert(sizeof(Label) == kOutLabelBytes);
    Label names[2] = {{2, "b1"}, {5, "s2e  "}};
    // The text keeps its trailing blanks but the length drops from 5 to 3. The expected name "s2e"
    // therefore shows that the length decides where a name ends.
    names[1].len = 3;
    // Sends the same matrix with or without names and returns the status. The name attributes go
    // at the end, so the request has 8 entries with them and 6 without.
    auto request = [&](bool named) {
        OutputAttr m = mod_attr_int(kOutKeyMatrix, 0);
        m.type = kAttrWord11;
        m.value.p = const_cast<double *>(packed);
        OutputAttr cols = mod_attr_object(kOutKeyColumnNames, names), rows = mod_attr_object(kOutKeyRowNames, names);
        // The helper sets the type for an object pointer; label records need their own type, so it
        // is replaced for both attributes.
        cols.type = rows.type = kAttrWord7;
        std::vector<OutputAttr> all = {mod_attr_text(kOutKeyName, host_make_string("HessianMat", 10)),
                                       mod_attr_text(kOutKeyLabel, host_make_string("Hessian", 7)), m,
                                       mod_attr_int(kOutKeyRows, 2), mod_attr_int(kOutKeyColumns, 2),
                                       mod_attr_counted(kOutKeyStorageForm, "sb", 2)};
        if (named) all.insert(all.end(), {cols, rows});
        return mod_invoke_method(manager, nullptr, kOutMatrix, static_cast<int>(all.size()), all.data());
    };
    ASSERT_EQ(request(true), 0);
    const HoTable &t = ho_capture().tables.at(0);
    ASSERT_EQ(t.columns.size(), 2u);
    EXPECT_EQ(t.columns[0].name, "b1");
    EXPECT_EQ(t.columns[1].name, "s2e");
    EXPECT_EQ(t.row_labels, (std::vector<std::string>{"b1", "s2e"}));
    double v;
    std::memcpy(&v, &t.rows[1][0].bits, 8);
    EXPECT_EQ(v, 2);
    const std::string text = listing_text();
    // The first string is the tail of the heading line, the other two are whole rows led by their
    // names. The 2 appears in both rows because the packed triangle is mirrored.
    for (const char *row : {"b1           s2e\n", "b1              1             2\n", "s2e             2             3\n"})
        EXPECT_NE(text.find(row), std::string::npos) << row << "\n" << text;
    ASSERT_EQ(request(false), 0);
    const HoTable &u = ho_capture().tables.at(1);
    EXPECT_EQ(u.columns[0].name, "Col1");
    EXPECT_TRUE(u.row_labels.empty());
}

// A hand-built class chain: a method found only in the parent, a bucket with several entries.
int method_a(void *, void *, uint32_t data, int, OutputAttr *) { return static_cast<int>(data) + 1000; }

TEST_F(OutputObjectTest, LookupWalksBucketsAndParents) {
    // The third member is the data that method_a receives, and method_a returns it plus 1000. A
    // result of 1002 thus tells that d2 was the descriptor found.
    MethodDescriptor d1{method_a, {}, 1}, d2{method_a, {}, 2}, d3{method_a, {}, 3};
    MethodEntry e_parent{nullptr, nullptr, &d3, 7};
    // Entries are filed under the method number ANDed with the mask. Numbers 9 and 1 both land in
    // bucket 1, so e1 links to e2 and the lookup has to compare the numbers along the chain.
    MethodEntry e2{nullptr, nullptr, &d2, 9};      // 9 & 7 == 1
    MethodEntry e1{&e2, nullptr, &d1, 1};
    // There are eight buckets because the mask is 7; a larger mask would index past these arrays.
    MethodEntry *pb[8] = {}, *cb[8] = {};
    pb[7] = &e_parent;
    cb[1] = &e1;
    MethodClass parent{}, child{};
    parent.buckets = pb;
    parent.mask = 7;
    child.buckets = cb;
    child.mask = 7;
    child.parent = &parent;
    // The lookup needs nothing from an object but the class pointer in its first word, so this
    // stand-alone struct can serve as one.
    struct Obj {
        const MethodClass *cls;
    } obj{&child};
    // Bucket 1 of the child starts with number 1, which does not match, and its link leads to
    // number 9.
    EXPECT_EQ(mod_invoke_method(&obj, nullptr, 9, 0, nullptr), 1002);
    EXPECT_EQ(mod_invoke_method(&obj, nullptr, 1, 0, nullptr), 1001);
    // Bucket 7 of the child is empty, so the search goes on in the parent and finds the method
    // there.
    EXPECT_EQ(mod_invoke_method(&obj, nullptr, 7, 0, nullptr), 1003);
    // A class given as the second argument is where the search starts, in place of the object's
    // own class. The parent has nothing in bucket 1 and no parent of its own, so number 9 is not
    // found although the child has it.
    EXPECT_EQ(mod_invoke_method(&obj, &parent, 9, 0, nullptr), static_cast<int>(kStatusNoMethod));
    EXPECT_EQ(static_cast<uint32_t>(mod_invoke_method(host_output_root(), nullptr, 4711, 0, nullptr)), kStatusNoMethod);
}

// The calling convention: invoke, and check a negative status.
int g_status;
// The step function takes no arguments, so the status comes in through a global. If the check
// returns, host_abort(0, 0) ends the step with status 0; a failing status must end it with 120
// before that line is reached.
void call_and_check() {
    if (g_status < 0) mod_check_output_status(g_status);
    host_abort(0, 0);
}

// The accepted status is negative too, but it yields a NOTE and lets the run go on. A status
// without a text of its own is split into its parts: for 0x80123456 the low 11 bits give code
// 0x456, and the bits above them, without the top one, give facility 0x246.
TEST_F(OutputObjectTest, FailedStatusEndsRunWith120ExceptAccepted) {
    struct Case {
        uint32_t status;
        int run_status;
        const char *log;
    } cases[] = {
        {kStatusNoMethod, 120, "ERROR: The output object has no method with this number.\n"},
        {kStatusAcceptedOutput, 0,
         "NOTE: The output system did not carry out the request; output for this object is closed.\n"},
        {kStatusBadState, 120, "ERROR: The output object is not in a state for this request.\n"},
        {0x80123456u, 120, "ERROR: The host reported status 0x80123456 (facility 0x246, code 0x456).\n"},
    };
    for (const Case &c : cases) {
        // The log is compared as a whole, so the lines of the previous case have to go first.
        log.clear();
        g_status = static_cast<int>(c.status);
        EXPECT_EQ(run_in_step(&call_and_check), c.run_status) << std::hex << c.status;
        EXPECT_EQ(log_text(), c.log);
    }
}

// A real failing method: add-row before the columns are ended; and a closed output.
void *g_table;
// The table comes through a global for the same reason as the status above. Here the negative
// status is produced by the method itself, and the run must end inside the check.
void add_row_too_early() {
    int r = mod_invoke_method(g_table, nullptr, kOutAddRow, 0, nullptr);
    if (r < 0) mod_check_output_status(r);
    host_abort(0, 0);
}

TEST_F(OutputObjectTest, FailingMethodStatusReachesTheCheck) {
    void *manager = make_manager();
    OutputAttr create[] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "data", 4),
                           mod_attr_object(kOutKeyCreated, nullptr), mod_attr_int(kOutKeyCreateOption, -1)};
    ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutCreate, 4, create), 0);
    g_table = create[2].value.p;
    EXPECT_EQ(run_in_step(&add_row_too_early), 120);
    // With the output closed, a create request answers with the accepted status instead of making
    // an object.
    ho_set_closed(true);
    EXPECT_EQ(static_cast<uint32_t>(mod_invoke_method(manager, nullptr, kOutCreate, 4, create)), kStatusAcceptedOutput);
    OutputAttr bad[] = {mod_attr_int(kOutKeyColumnType, 5)};
    // The key is valid but no attribute has type 99, so the column request must be refused for its
    // attribute, even though the output is closed at this point.
    bad[0].type = 99;
    EXPECT_EQ(static_cast<uint32_t>(mod_invoke_method(g_table, nullptr, kOutColumn, 1, bad)), kStatusBadAttribute);
}

// --- The table writer -----------------------------------------------------------

std::vector<int> g_answered;
// Stands in for a layer's answer to a failure. It notes the status and returns, so a test can
// count the answers and see what the writer does afterwards.
void record_answer(int status) { g_answered.push_back(status); }

// Builds a table through the writer instead of hand-made attribute arrays, with integer,
// counted-text, fixed-text and double columns. The capture must show what the numbered requests
// would have produced, and the answer function must not have been called.
TEST_F(OutputObjectTest, WriterSendsEveryRequestOfATable) {
    void *manager = make_manager();
    ModTableWriter w = mod_table_writer(manager, kNlpMsgs, &record_answer);
    // The list is shared by the tests in this file, so answers left by an earlier one would spoil
    // the checks below.
    g_answered.clear();
    int32_t number = 0;
    OutputTextCell mark{0, 0, ""};
    char descr[6];
    double value = 0;
    ASSERT_TRUE(mod_table_create(w, {.name = "Eigenvalues", .label = kNlpMsgTableEigenvalues, .create_option = true}));
    ASSERT_TRUE(mod_table_title(w, "Title", host_make_string("Below", 5)));
    ASSERT_TRUE(mod_table_column(w, {kOutTypeInt, "Number", &number}));
    ASSERT_TRUE(mod_table_column(w, {kOutTypeCounted, "Mark", &mark, 2}));
    ASSERT_TRUE(mod_table_column(w, {.type = kOutTypeFixedText, .name = "DescrXYZ", .storage = descr, .width = 6,
                                     .label = host_make_string("Description", 11), .header = "Gen",
                                     .name_len = 5}));
    ASSERT_TRUE(mod_table_column(w, {kOutTypeDouble, "Value", &value}));
    ASSERT_TRUE(mod_table_columns_end(w));
    ASSERT_TRUE(mod_table_template(w, "Lume.NLP.Eigenvalues"));
    // The handle is set once the template request has succeeded.
    EXPECT_NE(w.handle, nullptr);
    for (int i = 0; i < 2; i++) {
        number = i + 1;
        mark.text = i ? "* " : "  ";
        mark.length = 2;
        // A fixed-text column reads its full width from the storage, so exactly 6 bytes are
        // written, with "first" padded by a blank. The buffer has no room for a terminator and
        // needs none.
        std::memcpy(descr, i ? "second" : "first ", 6);
        value = 1.5 * (i + 1);
        ASSERT_TRUE(mod_table_row(w));
    }
    // One call ends the table and publishes it, which takes two requests when the methods are
    // called directly.
    ASSERT_TRUE(mod_table_finish(w));
    ASSERT_TRUE(mod_output_note(w, {host_make_string("A note.", 7), 1, true, 'c'}));
    EXPECT_TRUE(g_answered.empty());
    EXPECT_FALSE(w.failed);

    const HoCapture &cap = ho_capture();
    ASSERT_EQ(cap.tables.size(), 1u);
    const HoTable &t = cap.tables[0];
    EXPECT_EQ(t.name, "Eigenvalues");
    EXPECT_EQ(t.label, "Eigenvalues");   // the label is the writer's catalogue entry
    EXPECT_EQ(t.template_path, "Lume.NLP.Eigenvalues");
    EXPECT_TRUE(t.published);
    ASSERT_EQ(t.columns.size(), 4u);
    EXPECT_EQ(t.columns[1].width, 2);
    EXPECT_EQ(t.columns[2].name, "Descr");   // the given length, not the whole text
    EXPECT_EQ(t.columns[2].label, "Description");
    EXPECT_EQ(t.columns[2].header, "Gen");
    EXPECT_EQ(t.columns[2].kind, kOutTypeFixedText);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[1][0].i, 2);
    EXPECT_EQ(t.rows[1][1].text, "* ");
    EXPECT_EQ(t.rows[0][2].text, "first ");
    ASSERT_EQ(cap.events.size(), 2u);
    EXPECT_EQ(cap.events[1].text, "A note.");
    EXPECT_EQ(cap.events[1].align, 'c');
}

// The same factoid as in the direct test, so the item line in the listing must be identical. The
// item values are given with kOutKeyNone, whereas the direct requests put them under kOutKeyValue.
TEST_F(OutputObjectTest, WriterFactoidItemsAndRelease) {
    void *manager = make_manager();
    ModTableWriter w = mod_table_writer(manager, kNlpMsgs, &record_answer);
    ASSERT_TRUE(mod_table_create(w, {.name = "IterStart", .label = kNlpMsgTableIterStart, .cls = "factoid",
                                     .create_option = true, .template_path = "Lume.NLP.IterStart", .caption = true}));
    ASSERT_TRUE(mod_factoid_item(w, {1, kNlpMsgItemActive, mod_attr_int(kOutKeyNone, 0), 8, 0}));
    ASSERT_TRUE(mod_factoid_item(w, {2, kNlpMsgItemObjective, mod_attr_double(kOutKeyNone, 12.5), 12, 78}));
    ASSERT_TRUE(mod_table_end(w));
    EXPECT_EQ(mod_table_fixed(w, kOutFixedRelease, 0, nullptr), 0);
    const HoTable &t = ho_capture().tables.at(0);
    EXPECT_EQ(t.kind, "factoid");
    EXPECT_EQ(t.template_path, "Lume.NLP.IterStart");
    ASSERT_EQ(t.items.size(), 2u);
    EXPECT_EQ(t.items[1].place, 2);
    EXPECT_EQ(t.items[1].label, "Objective Function");
    EXPECT_EQ(listing.at(3), "Active Constraints         0    Objective Function          12.5");
}

// The first failure is answered once; every later request of the writer is skipped,
// whatever object it goes to. A writer without an object fails without an answer.
TEST_F(OutputObjectTest, WriterFailureIsAnsweredOnceAndStopsTheWriter) {
    void *manager = make_manager();
    ModTableWriter w = mod_table_writer(manager, kNlpMsgs, &record_answer);
    g_answered.clear();
    double value = 0;
    ASSERT_TRUE(mod_table_create(w, {.name = "T", .label = kNlpMsgTableEigenvalues}));
    ASSERT_TRUE(mod_table_column(w, {kOutTypeDouble, "Value", &value}));
    // The row is refused because the columns are still open. This is the one request whose failure
    // gets an answer; the calls after it return false without adding another.
    EXPECT_FALSE(mod_table_row(w));   // before the end of the columns
    EXPECT_TRUE(w.failed);
    EXPECT_FALSE(mod_table_columns_end(w));
    EXPECT_FALSE(mod_table_template(w, "Lume.NLP.T"));
    EXPECT_FALSE(mod_table_finish(w));
    EXPECT_FALSE(mod_output_note(w, {host_make_string("skipped", 7)}));
    // Even a create request is skipped on a failed writer, so a new table needs a new writer. The
    // capture confirms it: there is one table, and "U" is not in it.
    EXPECT_FALSE(mod_table_create(w, {.name = "U", .label = kNlpMsgTableEigenvalues}));
    ASSERT_EQ(g_answered.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(g_answered[0]), kStatusBadState);
    EXPECT_EQ(ho_capture().tables.size(), 1u);
    // The columns are still open, which shows that the skipped request did not reach the table.
    EXPECT_FALSE(ho_capture().tables[0].columns_ended);
    EXPECT_TRUE(ho_capture().events.empty());

    g_answered.clear();
    // With a null object there is no status to answer, so the writer is marked as failed and the
    // answer list stays empty.
    ModTableWriter none = mod_table_writer(nullptr, kNlpMsgs, &record_answer);
    EXPECT_FALSE(mod_table_create(none, {.name = "T", .label = kNlpMsgTableEigenvalues}));
    EXPECT_FALSE(mod_output_note(none, {host_make_string("skipped", 7)}));
    EXPECT_TRUE(none.failed);
    EXPECT_TRUE(g_answered.empty());
    EXPECT_EQ(ho_capture().tables.size(), 1u);
}

// The answers the layers pass in: the optimizer's reports and goes on; the procedure's
// lets the accepted status pass (the table is dropped) and ends the run otherwise.
void *g_manager;
bool g_skipped;
// The create request fails with the accepted status, the check returns, and the row and finish
// calls are skipped. The && chain sets g_skipped to true when all three return false, and
// host_abort then ends the step with 0.
void procedure_table_on_closed_output() {
    ModTableWriter w = mod_table_writer(g_manager, kHostLabels, mod_check_output_status);
    g_skipped = !mod_table_create(w, {.name = "T", .label = kHostLabelFitStatistics}) && !mod_table_row(w) &&
                !mod_table_finish(w);
    host_abort(0, 0);
}
void procedure_row_too_early() {
    ModTableWriter w = mod_table_writer(g_table, kHostLabels, mod_check_output_status);
    // The writer is attached to an existing table by setting its table member, so that the row
    // request is the first to fail. The check does not return for this status, so the step ends
    // with 120 and not with the 0 below.
    w.table = g_table;
    mod_table_row(w);
    host_abort(0, 0);
}
// The reporting answer logs the failure and returns, so the end call is still made and is skipped
// by the failed writer. The step goes on to its last line, unlike the procedure's.
void optimizer_row_too_early() {
    ModTableWriter w = mod_table_writer(g_table, kNlpMsgs, mod_report_output_status);
    w.table = g_table;
    g_skipped = !mod_table_row(w) && !mod_table_end(w);
    host_abort(0, 0);
}

TEST_F(OutputObjectTest, WriterAnswersOfTheLayers) {
    g_manager = make_manager();
    ho_set_closed(true);
    g_skipped = false;
    log.clear();
    EXPECT_EQ(run_in_step(&procedure_table_on_closed_output), 0);
    EXPECT_TRUE(g_skipped);
    // A single NOTE shows that the two skipped requests were not answered again.
    EXPECT_EQ(log_text(), "NOTE: The output system did not carry out the request; output for this object is closed.\n");
    // The output must be open again here, or the create request below would be refused as well.
    ho_set_closed(false);

    OutputAttr create[] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "data", 4),
                           mod_attr_object(kOutKeyCreated, nullptr)};
    ASSERT_EQ(mod_invoke_method(g_manager, nullptr, kOutCreate, 3, create), 0);
    g_table = create[2].value.p;
    log.clear();
    EXPECT_EQ(run_in_step(&procedure_row_too_early), 120);
    EXPECT_EQ(log_text(), "ERROR: The output object is not in a state for this request.\n");
    log.clear();
    g_skipped = false;
    // The optimizer goes on after reporting the failure, and its ERROR line ranks the step.
    EXPECT_EQ(run_in_step(&optimizer_row_too_early), 1012);
    EXPECT_TRUE(g_skipped);
    EXPECT_EQ(log_text(), "ERROR: The output object is not in a state for this request.\n");
}

// A step of 20,000 BY groups held every group's tables, their columns and labels until it
// ended (some 12 KB a group). Without kept rows (qal) a table that has ended and is whole on
// the listing is let go, and the next table takes its place: the listing is the same in
// each group, and the capture holds one group's tables at most. A label asked for again is
// the same text object.
TEST_F(OutputObjectTest, WithoutKeptRowsAWholeTableIsLetGo) {
    // The setting outlives this writer and this manager, so the last line of the test switches it
    // back for the tests that follow.
    ho_set_keep_rows(false);
    void *manager = make_manager();
    g_answered.clear();
    double value = 0;
    std::vector<std::string> first;
    for (int group = 0; group < 50; group++) {
        // The listing is emptied for each group so that it can be compared as a whole with that of
        // group 0.
        listing.clear();
        ModTableWriter t = mod_table_writer(manager, kNlpMsgs, &record_answer);
        ASSERT_TRUE(mod_table_create(t, {.name = "Eigenvalues", .label = kNlpMsgTableEigenvalues}));
        ASSERT_TRUE(mod_table_column(t, {kOutTypeDouble, "Eigenvalue", &value}));
        ASSERT_TRUE(mod_table_columns_end(t));
        ASSERT_TRUE(mod_table_template(t, "Lume.NLP.Eigenvalues"));
        for (int r = 0; r < 3; r++) {
            value = r + 0.5;
            ASSERT_TRUE(mod_table_row(t));
        }
        ASSERT_TRUE(mod_table_finish(t));
        ModTableWriter f = mod_table_writer(manager, kNlpMsgs, &record_answer);
        // The factoid is let go after its end and release, without a publish request, while the
        // data table above goes through finish.
        ASSERT_TRUE(mod_table_create(f, {.name = "IterStart", .label = kNlpMsgTableIterStart, .cls = "factoid",
                                         .create_option = true, .template_path = "Lume.NLP.IterStart"}));
        ASSERT_TRUE(mod_factoid_item(f, {1, kNlpMsgItemObjective, mod_attr_double(kOutKeyNone, 12.5), 12, 78}));
        ASSERT_TRUE(mod_table_end(f));
        EXPECT_EQ(mod_table_fixed(f, kOutFixedRelease, 0, nullptr), 0);
        const double packed[] = {1, 2, 3};
        OutputAttr m = mod_attr_int(kOutKeyMatrix, 0);
        m.type = kAttrWord11;
        m.value.p = const_cast<double *>(packed);
        OutputAttr all[] = {mod_attr_text(kOutKeyName, host_make_string("Hessian", 7)), m, mod_attr_int(kOutKeyRows, 2),
                            mod_attr_int(kOutKeyColumns, 2), mod_attr_counted(kOutKeyStorageForm, "s", 1)};
        ASSERT_EQ(mod_invoke_method(manager, nullptr, kOutMatrix, 5, all), 0);
        if (group == 0) {
            first = listing;
        } else {
            EXPECT_EQ(listing, first) << "group " << group;
        }
        // A group makes three tables: data, factoid and matrix. Keeping them would give 150 after
        // 50 groups, so the bound of 3 fails as early as the second group if they pile up.
        EXPECT_LE(ho_capture().tables.size(), 3u);
    }
    EXPECT_TRUE(g_answered.empty());
    EXPECT_TRUE(ho_capture().events.empty());
    ASSERT_GE(first.size(), 10u);
    EXPECT_NE(first[5].find("0.5"), std::string::npos);
    // A call on a table that was let go finds none.
    void *gone = nullptr;
    {
        ModTableWriter t = mod_table_writer(manager, kNlpMsgs, &record_answer);
        ASSERT_TRUE(mod_table_create(t, {.name = "T", .label = kNlpMsgTableEigenvalues}));
        ASSERT_TRUE(mod_table_column(t, {kOutTypeDouble, "Value", &value}));
        ASSERT_TRUE(mod_table_columns_end(t));
        ASSERT_TRUE(mod_table_template(t, "Lume.NLP.T"));
        ASSERT_TRUE(mod_table_finish(t));
        // The address is kept after the table has been let go. It serves to show that a late call
        // gets a bad-state status back.
        gone = t.table;
    }
    EXPECT_EQ(static_cast<uint32_t>(mod_invoke_method(gone, nullptr, kOutAddRow, 0, nullptr)), kStatusBadState);
    EXPECT_EQ(host_label_text(kNlpMsgs, kNlpMsgTableEigenvalues), host_label_text(kNlpMsgs, kNlpMsgTableEigenvalues));
    EXPECT_EQ(host_make_string("Hessian", 7), host_make_string("Hessian", 7));
    // The length is part of what identifies a text: the first 6 characters of the same literal
    // must give a different object.
    EXPECT_NE(host_make_string("Hessian", 7), host_make_string("Hessian", 6));
    ho_set_keep_rows(true);
}

}  // namespace
