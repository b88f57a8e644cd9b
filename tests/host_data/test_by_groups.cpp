// BY groups, positions and secondary data sets: runs of equal values, the order check
// and NOTSORTED, rewinding to the group or the start, position notes, and matching a
// second data set's group.
#include "test_support.h"

namespace {

// Observation counts of the groups the data set delivers, and the first value of "x".
std::vector<std::pair<int, double>> groups_of(HostDataSet *ds) {
    std::vector<std::pair<int, double>> out;
    int x = 0;
    {
        int32_t v = 0;
        hd_ds_find_var(ds, "x", 1, &v, 0);
        x = v;
    }
    while (hd_ds_next_by_group(ds)) {
        ReadBinding *b = nullptr;
        double val = 0;
        hd_ds_bind_begin(ds, 1, &b);
        hd_ds_bind_var(b, x, 0, &val, 8, 8, nullptr, nullptr);
        hd_ds_bind_end(b);
        ObsCursor cur{};
        cur.ds = ds;
        int n = 0;
        double first = 0;
        for (;;) {
            hd_ds_read_next(&cur);
            if (!cur.current) break;
            hd_ds_fetch_values(b, 0);
            if (n++ == 0) first = val;
        }
        hd_ds_bind_close(b);
        out.emplace_back(n, first);
    }
    return out;
}

struct ByCase {
    const char *what;
    const char *text;
    std::vector<const char *> by;   // "-g": g in descending order
    bool notsorted;
    std::vector<std::pair<int, double>> groups;   // empty with an error
    const char *error_part;
};

TEST_F(DataTest, GroupsAreRunsOfEqualValuesInOrder) {
    const std::vector<ByCase> cases = {
        {"no BY variables: one group", "g,x\n1,1\n2,2\n", {}, false, {{2, 1}}, nullptr},
        {"numeric sorted", "g,x\n1,1\n1,2\n2,3\n3,4\n3,5\n", {"g"}, false, {{2, 1}, {1, 3}, {2, 4}}, nullptr},
        {"missing sorts lowest", "g,x\n.,1\n-5,2\n0,3\n", {"g"}, false, {{1, 1}, {1, 2}, {1, 3}}, nullptr},
        {"minus zero equals zero", "g,x\n-0,1\n0,2\n", {"g"}, false, {{2, 1}}, nullptr},
        {"character blank-padded", "g,x\nab,1\nab,2\nb,3\n", {"g"}, false, {{2, 1}, {1, 3}}, nullptr},
        {"two variables", "g,h,x\n1,a,1\n1,b,2\n1,b,3\n2,a,4\n", {"g", "h"}, false,
         {{1, 1}, {2, 2}, {1, 4}}, nullptr},
        {"out of order", "g,x\n1,1\n2,2\n1,3\n", {"g"}, false, {},
         "observation 3 has a lower value of g than observation 2"},
        {"second variable out of order", "g,h,x\n1,b,1\n1,a,2\n", {"g", "h"}, false, {},
         "observation 2 has a lower value of h"},
        {"NOTSORTED takes runs", "g,x\n1,1\n2,2\n1,3\n1,4\n", {"g"}, true, {{1, 1}, {1, 2}, {2, 3}}, nullptr},
        {"descending, missing last", "g,x\n3,1\n2,2\n2,3\n.,4\n", {"-g"}, false, {{1, 1}, {2, 2}, {1, 4}}, nullptr},
        {"descending character", "g,x\nb,1\nab,2\n", {"-g"}, false, {{1, 1}, {1, 2}}, nullptr},
        {"descending, then ascending", "g,h,x\n2,a,1\n2,b,2\n1,a,3\n", {"-g", "h"}, false,
         {{1, 1}, {1, 2}, {1, 3}}, nullptr},
        {"ascending under descending", "g,x\n1,1\n2,2\n", {"-g"}, false, {},
         "observation 2 has a higher value of g (DESCENDING) than observation 1"},
        {"ascending after descending", "g,h,x\n2,b,1\n2,a,2\n", {"-g", "h"}, false, {},
         "observation 2 has a lower value of h than observation 1"},
        {"no observations", "g,x\n", {"g"}, false, {}, nullptr},
    };
    for (const ByCase &c : cases) {
        SCOPED_TRACE(c.what);
        captured().clear();
        HostDataSet *ds = open_text(c.text);
        ASSERT_NE(ds, nullptr);
        std::vector<int32_t> by;
        for (const char *n : c.by) by.push_back(n[0] == '-' ? -var(ds, n + 1) : var(ds, n));
        ASSERT_EQ(hd_var_list_op(ds, 70, by.data(), static_cast<int>(by.size())), 0);
        if (c.notsorted) host_data_set_notsorted(ds, 1);
        EXPECT_EQ(groups_of(ds), c.groups);
        if (c.error_part) {
            EXPECT_TRUE(messaged(kMsgNotSorted, c.error_part)) << (captured().empty() ? "" : captured()[0].text);
            EXPECT_EQ(host_data_max_severity(), 2);
            EXPECT_EQ(hd_ds_next_by_group(ds), 0);   // still no groups, and no second message
            EXPECT_EQ(captured().size(), 1u);
        }
    }
}

// A text column with one long value among short ones keeps each value's own bytes (padded,
// 3000 rows at the long value's width would take 6 MB): its values read, group and sort as
// the blank-padded texts they are, and the column, packed, is not shown as a view.
TEST_F(DataTest, OneLongTextAmongShortOnesIsPacked) {
    const std::string long_value = "k" + std::string(1999, 'z');
    std::string text = "g,x\n";
    std::vector<std::string> values;
    for (int r = 0; r < 3000; r++) {
        values.push_back(r == 1500 ? long_value : "g" + std::to_string(r / 1000) + (r % 2 ? " " : ""));
        text += (values.back().back() == ' ' ? "\"" + values.back() + "\"" : values.back()) + "," + std::to_string(r) + "\n";
    }
    HostDataSet *ds = open_text(text);
    ASSERT_NE(ds, nullptr);
    const int g = var(ds, "g");
    ASSERT_EQ(info(ds, g)->length, 2000);
    const std::vector<std::string> got = char_column(ds, g, 2000);
    ASSERT_EQ(got.size(), values.size());
    for (size_t r = 0; r < got.size(); r++) ASSERT_EQ(got[r], values[r] + std::string(2000 - values[r].size(), ' ')) << r;
    // Packed, the column is not shown as a view; x, padded, is.
    HostColumnView view{};
    EXPECT_EQ(hd_ds_column_view(ds, g, &view), 1);
    EXPECT_EQ(hd_ds_column_view(ds, var(ds, "x"), &view), 0);

    // The runs of equal values, the padded "g0 " and "g0" one value, the long value a run of its own.
    int32_t by = g;
    ASSERT_EQ(hd_var_list_op(ds, kVarListBy, &by, 1), 0);
    host_data_set_notsorted(ds, 1);
    EXPECT_EQ(groups_of(ds), (std::vector<std::pair<int, double>>{{1000, 0}, {500, 1000}, {1, 1500}, {499, 1501},
                                                                   {1000, 2000}}));
    // Sorted by the text: "g0" < "g1" < "g2" < "kzz..."; the sorted copy is packed too.
    HostSortRequest sort{};
    sort.data = ds;
    sort.n_keys = 1;
    sort.keys = &by;
    ASSERT_EQ(hd_sort_dataset(&sort, nullptr, ds), 0);
    ASSERT_NE(sort.sorted, nullptr);
    EXPECT_EQ(hd_ds_column_view(sort.sorted, g, &view), 1);
    const std::vector<std::string> sorted = char_column(sort.sorted, g, 2000);
    ASSERT_EQ(sorted.size(), 3000u);
    EXPECT_EQ(sorted[0].substr(0, 3), "g0 ");
    EXPECT_EQ(sorted[2998].substr(0, 3), "g2 ");
    EXPECT_EQ(sorted[2999], long_value);
    // A negated key sorts descending, the rows of equal values kept in their order.
    const int32_t keys[2] = {-g, var(ds, "x")};
    HostSortRequest down{};
    down.data = ds;
    down.n_keys = 2;
    down.keys = keys;
    ASSERT_EQ(hd_sort_dataset(&down, nullptr, ds), 0);
    ASSERT_NE(down.sorted, nullptr);
    const std::vector<std::string> descending = char_column(down.sorted, g, 2000);
    ASSERT_EQ(descending.size(), 3000u);
    EXPECT_EQ(descending[0], long_value);
    EXPECT_EQ(descending[1].substr(0, 3), "g2 ");
    EXPECT_EQ(descending[2999].substr(0, 3), "g0 ");
    hd_ds_rewind(down.sorted, kDsRewindFile);
    const std::vector<uint64_t> x = numeric_column(down.sorted, var(ds, "x"));
    ASSERT_EQ(x.size(), 3000u);
    EXPECT_EQ(x[1], bits(2000));
}

TEST_F(DataTest, RewindAndPositionNotes) {
    HostDataSet *ds = open_text("g,x\n1,10\n1,11\n1,12\n2,20\n2,21\n");
    int32_t g = var(ds, "g");
    hd_var_list_op(ds, 70, &g, 1);
    int32_t note_size = 0;
    hd_ds_attribute(ds, 9, &note_size);
    ASSERT_GT(note_size, 0);
    ASSERT_EQ(hd_ds_next_by_group(ds), 1);
    ASSERT_EQ(hd_ds_next_by_group(ds), 1);   // group g = 2

    ObsCursor cur{};
    cur.ds = ds;
    cur.mode = 1;
    hd_ds_read_next(&cur);
    hd_ds_read_next(&cur);
    ASSERT_NE(cur.current, nullptr);
    std::vector<unsigned char> saved(static_cast<size_t>(note_size));
    std::memcpy(saved.data(), cur.current_note, saved.size());
    EXPECT_EQ(cur.obs_number, 5);
    hd_ds_read_next(&cur);
    EXPECT_EQ(cur.current, nullptr);   // end of the group, not of the data set

    // 'B' goes back to the group's first observation and the counter with it.
    ASSERT_EQ(hd_ds_rewind(ds, 'B'), 0);
    EXPECT_EQ(host_ds_head(ds)->obs_counter, 3);
    auto xs = numeric_column(ds, var(ds, "x"));
    EXPECT_EQ(xs, (std::vector<uint64_t>{bits(20.0), bits(21.0)}));

    // A saved note brings back that observation as the next read.
    cur.op = kCursorOpPoint;
    cur.goto_note = saved.data();
    ASSERT_EQ(hd_ds_point(&cur), 0);
    EXPECT_EQ(numeric_column(ds, var(ds, "x")), std::vector<uint64_t>{bits(21.0)});

    // A note outside the group is refused.
    int64_t first_row = 0;
    cur.goto_note = &first_row;
    EXPECT_LT(hd_ds_point(&cur), 0);

    // 'F' starts the groups over after a look-ahead.
    hd_ds_rewind(ds, 'F');
    ASSERT_EQ(hd_ds_next_by_group(ds), 1);
    EXPECT_EQ(numeric_column(ds, var(ds, "x")).size(), 3u);
    EXPECT_LT(hd_ds_rewind(ds, 'Q'), 0);
}

TEST_F(DataTest, SecondaryDataSetMatchedByGroup) {
    HostDataSet *in = open_text("g,x\n1,1\n1,2\n3,3\n");
    std::string p = write_file("parms.csv", "G,est\n3,30\n3,31\n1,10\n");
    HostDataSet *parms = nullptr;
    ASSERT_EQ(host_data_open_input(p.data(), p.size(), 1, &parms), 0);
    std::string q = write_file("other.csv", "g,est\na,1\n");
    HostDataSet *other = nullptr;
    ASSERT_EQ(host_data_open_input(q.data(), q.size(), 1, &other), 0);

    EXPECT_EQ(hd_ds_check_by_vars(in, parms), 2);   // no BY variables yet
    int32_t g = var(in, "g");
    hd_var_list_op(in, 70, &g, 1);
    EXPECT_EQ(hd_ds_check_by_vars(in, parms), 0);
    EXPECT_EQ(hd_ds_check_by_vars(in, other), 1);
    EXPECT_TRUE(messaged(kMsgByMismatch, "BY variable g is numeric"));

    int est = var(parms, "est");
    ASSERT_EQ(hd_ds_next_by_group(in), 1);
    ASSERT_EQ(hd_ds_match_by_group(in, parms), 0);
    EXPECT_EQ(numeric_column(parms, est), std::vector<uint64_t>{bits(10.0)});
    ASSERT_EQ(hd_ds_next_by_group(in), 1);
    ASSERT_EQ(hd_ds_match_by_group(in, parms), 0);
    EXPECT_EQ(numeric_column(parms, est), (std::vector<uint64_t>{bits(30.0), bits(31.0)}));

    HostDataSet *in2 = open_text("g,x\n2,1\n");
    int32_t g2 = 1;
    hd_var_list_op(in2, 70, &g2, 1);
    ASSERT_EQ(hd_ds_next_by_group(in2), 1);
    EXPECT_NE(hd_ds_match_by_group(in2, parms), 0);
}

TEST_F(DataTest, BindingsPadTruncateAndRefuseBadRequests) {
    HostDataSet *ds = open_text("name,x\nabcdef,1.5\n");
    ReadBinding *b = nullptr;
    char shortbuf[3], longbuf[9];
    double x;
    ASSERT_EQ(hd_ds_bind_begin(ds, 2, &b), 0);
    EXPECT_EQ(hd_ds_bind_var(b, 1, 0, shortbuf, 3, 8, nullptr, nullptr), 0);
    EXPECT_EQ(hd_ds_bind_var(b, 1, 0, longbuf, 9, 8, nullptr, nullptr), 0);
    EXPECT_EQ(hd_ds_bind_var(b, 2, 0, &x, 8, 8, nullptr, nullptr), 0);
    EXPECT_LT(hd_ds_bind_var(b, 2, 0, shortbuf, 3, 8, nullptr, nullptr), 0);   // a double needs 8 bytes
    EXPECT_LT(hd_ds_bind_var(b, 3, 0, &x, 8, 8, nullptr, nullptr), 0);        // no variable 3
    hd_ds_bind_end(b);
    EXPECT_LT(hd_ds_fetch_values(b, 0), 0);   // no current observation yet
    ObsCursor cur{};
    cur.ds = ds;
    hd_ds_read_next(&cur);
    ASSERT_EQ(hd_ds_fetch_values(b, 0), 0);
    EXPECT_EQ(std::string(shortbuf, 3), "abc");
    EXPECT_EQ(std::string(longbuf, 9), "abcdef   ");
    EXPECT_EQ(x, 1.5);
    const VarDescriptor *d = nullptr;
    EXPECT_LT(hd_ds_var_info(ds, 0, &d), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(hd_ds_bind_close(b), 0);
}

// Before its rows are read, an input's observations for a hint are the lines after its
// header, the last one with or without a line end; once read, its count of observations.
TEST_F(DataTest, RowsHintCountsTheLinesBeforeTheRowsAreRead) {
    struct Case {
        const char *what, *text;
        int64_t before, after;
    } cases[] = {
        {"line ends after every row", "x,y\n1,2\n3,4\n5,6\n", 3, 3},
        {"no line end after the last row", "x,y\n1,2\n3,4", 2, 2},
        {"a header alone", "x,y\n", 0, 0},
        {"carriage returns", "x,y\r\n1,2\r\n3,4\r\n", 2, 2},
        // The hint counts lines: a quoted field over two lines counts twice until read.
        {"a quoted line break", "x,t\n1,\"a\nb\"\n2,c\n", 3, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write_file("hint.csv", c.text);
        HostDataSet *ds = nullptr;
        ASSERT_EQ(host_data_open_input_at(path.data(), path.size(), 1, 0, 0, &ds), 0);
        EXPECT_EQ(hd_ds_rows_hint(ds), c.before);
        if (c.after > 0) {
            ASSERT_EQ(host_data_load_rows(ds), 0);
            EXPECT_EQ(hd_ds_rows_hint(ds), c.after);
        }
    }
    EXPECT_EQ(hd_ds_rows_hint(nullptr), 0);
}

// A view of an input's column shows, for every observation of the current BY group, the very
// bytes the transfer puts into a variable of the view's length: special missing values, -0
// and blank-padded text included. A module reads the values there for the whole step, so the
// storage must not move while dropped columns are read again or the data set is sorted.
TEST_F(DataTest, ColumnViewsShowTheBytesTheTransferPuts) {
    const std::string path = write_file("in.csv", "g,x,t,u\n1,-0,ab,5\n1,.A,\"c,d\",.\n2,._,e,7\n2,.,,-1.5\n2,3.25,fgh,.Z\n");
    HostDataSet *ds = nullptr;
    ASSERT_EQ(host_data_open_input_at(path.data(), path.size(), 1, 0, 0, &ds), 0);
    host_data_use_only(ds, [](void *, const char *name, size_t) { return name[0] != 'u'; }, nullptr);
    ASSERT_EQ(host_data_load_rows(ds), 0);
    const int32_t by = var(ds, "g");
    ASSERT_EQ(hd_var_list_op(ds, kVarListBy, &by, 1), 0);

    // Per group and variable: the bytes of its values, from the view and from a binding.
    auto through_view = [&](int v, HostColumnView *view) {
        std::string out;
        EXPECT_EQ(hd_ds_column_view(ds, v, view), 0);
        for (int64_t i = 0; i < view->rows; i++)
            out.append(static_cast<const char *>(view->first) + i * view->stride, size_t(view->length));
        return out;
    };
    auto through_binding = [&](int v, int length) {
        std::string out;
        std::vector<char> buf(static_cast<size_t>(length));
        ReadBinding *b = nullptr;
        hd_ds_bind_begin(ds, 1, &b);
        hd_ds_bind_var(b, v, 0, buf.data(), length, 8, nullptr, nullptr);
        hd_ds_bind_end(b);
        hd_ds_rewind(ds, kDsRewindGroup);
        ObsCursor cur{};
        cur.ds = ds;
        while (hd_ds_read_next(&cur) == 0 && cur.current) {
            hd_ds_fetch_values(b, 0);
            out.append(buf.data(), buf.size());
        }
        hd_ds_bind_close(b);
        return out;
    };
    auto numbers = [](std::vector<uint64_t> b) { return std::string(reinterpret_cast<const char *>(b.data()), b.size() * 8); };
    const std::string want_x[2] = {numbers({bits(-0.0), host_special_missing_bits('A')}),
                                   numbers({host_special_missing_bits('_'), kMissingBits, bits(3.25)})};
    const std::string want_t[2] = {"ab c,d", "e     fgh"};
    std::vector<std::string> shown;
    const void *first_x = nullptr, *first_t = nullptr;
    for (int group = 0; group < 2; group++) {
        SCOPED_TRACE(testing::Message() << "group " << group + 1);
        ASSERT_EQ(hd_ds_next_by_group(ds), 1);
        HostColumnView vx{}, vt{};
        const std::string x = through_view(var(ds, "x"), &vx), t = through_view(var(ds, "t"), &vt);
        EXPECT_EQ(vx.type, kVarNumeric);
        EXPECT_EQ(vx.length, 8);
        EXPECT_EQ(vt.type, kVarCharacter);
        EXPECT_EQ(vt.length, 3);
        EXPECT_EQ(vx.rows, group == 0 ? 2 : 3);
        EXPECT_EQ(x, want_x[group]);
        EXPECT_EQ(t, want_t[group]);
        EXPECT_EQ(x, through_binding(var(ds, "x"), 8));
        EXPECT_EQ(t, through_binding(var(ds, "t"), 3));
        if (group == 0) first_x = vx.first, first_t = vt.first;
        shown.push_back(x + t);
    }

    // The dropped column read again (by a binding of it) and a sort leave the columns in place.
    EXPECT_EQ(through_binding(var(ds, "u"), 8), numbers({bits(7), bits(-1.5), host_special_missing_bits('Z')}));
    HostSortRequest sort{};
    const int32_t key = var(ds, "x");
    sort.data = ds;
    sort.n_keys = 1;
    sort.keys = &key;
    ASSERT_EQ(hd_sort_dataset(&sort, nullptr, ds), 0);
    ASSERT_NE(sort.sorted, ds);
    hd_ds_rewind(ds, kDsRewindFile);
    ASSERT_EQ(hd_var_list_op(ds, kVarListBy, &by, 1), 0);
    ASSERT_EQ(hd_ds_next_by_group(ds), 1);
    HostColumnView vx{}, vt{};
    EXPECT_EQ(through_view(var(ds, "x"), &vx) + through_view(var(ds, "t"), &vt), shown[0]);
    EXPECT_EQ(vx.first, first_x);
    EXPECT_EQ(vt.first, first_t);
    // The dropped column, once read, is shown like the others.
    HostColumnView vu{};
    EXPECT_EQ(through_view(var(ds, "u"), &vu), numbers({bits(5), kMissingBits}));

    // Nothing is shown of an output, which grows as it is written, nor when tests switch the
    // views off; a variable that does not exist is a bad request.
    HostDataSet *out = nullptr;
    const std::string out_path = (dir / "out.csv").string();
    ASSERT_EQ(host_data_open_output(out_path.data(), out_path.size(), 1, &out), 0);
    OutputRecord *rec = nullptr;
    VarDescriptor d{};
    d.type = kVarNumeric;
    d.length = 8;
    d.name = "a";
    d.name_len = 1;
    double a = 1;
    ASSERT_EQ(hd_ds_out_begin(out, 1, 0, &rec), 0);
    ASSERT_EQ(hd_ds_out_var(rec, &d, 0, &a, 8, 0, nullptr), 0);
    ASSERT_EQ(hd_ds_out_end(rec), 0);
    ASSERT_EQ(hd_ds_write_obs(rec, 0), 0);
    EXPECT_EQ(hd_ds_column_view(out, 1, &vx), 1);
    host_data_serve_columns(false);
    EXPECT_EQ(hd_ds_column_view(ds, var(ds, "x"), &vx), 1);
    host_data_serve_columns(true);
    EXPECT_LT(hd_ds_column_view(ds, 0, &vx), 0);
    EXPECT_LT(hd_ds_column_view(ds, 5, &vx), 0);
    EXPECT_LT(hd_ds_column_view(ds, 1, nullptr), 0);
}

}  // namespace
