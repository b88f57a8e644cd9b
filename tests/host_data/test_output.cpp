// Output data sets: layouts, rows, the round trip of every value through the CSV file,
// completion under the final name only (through no link another user planted in a shared
// folder, by a temporary of a name the folder takes), the sweep of this user's stale
// temporaries, release on error paths, sorting, generated member names, and utility streams
// with their status words.
#include "test_support.h"

#include "module/services/append_records.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

struct Row {
    double num;
    char text[12];
    double by;
};

// Lays out OUT with: the input's "g", then "num" (numeric) and "text" (character 12).
OutputRecord *lay_out(HostDataSet *out, HostDataSet *source, Row *row, int flags = 1) {
    OutputRecord *rec = nullptr;
    EXPECT_EQ(hd_ds_out_begin(out, 3, flags, &rec), 0);
    if (source) {
        int32_t g = 1;
        EXPECT_EQ(hd_ds_out_copy_vars(rec, source, &g, 1, 0), 0);
    }
    VarDescriptor d;
    hd_vardesc_init(&d);
    d.name = "num";
    d.name_len = 3;
    d.label = "A number";
    d.label_len = -1;
    d.type = kVarNumeric;
    d.length = 8;
    EXPECT_EQ(hd_ds_out_var(rec, &d, 0, &row->num, 0, 0, nullptr), 0);
    hd_vardesc_init(&d);
    d.name = "text";
    d.name_len = -1;
    d.type = kVarCharacter;
    d.length = 12;
    EXPECT_EQ(hd_ds_out_var(rec, &d, 0, row->text, 12, 0, nullptr), 0);
    EXPECT_EQ(hd_ds_out_end(rec), 0);
    return rec;
}

int write_row(OutputRecord *rec, ObsCursor *cur) {
    int st = hd_ds_write_obs(rec, 0);
    int wst = host_ds_head(cur->ds)->write(cur);
    return st ? st : wst;
}

void set_text(Row *r, const std::string &s) {
    std::memset(r->text, ' ', sizeof r->text);
    std::memcpy(r->text, s.data(), s.size() < 12 ? s.size() : 12);
}

// An output data set laid out by lay_out, with its bound row and write cursor.
struct Writer {
    Row row{};
    HostDataSet *ds = nullptr;
    OutputRecord *rec = nullptr;
    ObsCursor cur{};

    // Opens a path (quoted) or a member name and lays it out; false on failure.
    bool open(const std::string &name, int quoted, HostDataSet *source = nullptr, int flags = 1) {
        if (host_data_open_output(name.data(), name.size(), quoted, &ds) != 0) return false;
        rec = lay_out(ds, source, &row, flags);
        cur.ds = ds;
        return true;
    }
    int put(double num, const std::string &text) {
        row.num = num;
        set_text(&row, text);
        return write_row(rec, &cur);
    }
};

TEST_F(DataTest, EveryValueSurvivesTheFileBitForBit) {
    std::vector<double> values = {
        0.0, -0.0, 1.0, 0.1, -2.5e-300, 1.0 / 3.0, M_PI,
        std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::denorm_min() * 3, 1.0 / 0.0, -1.0 / 0.0, 123456789012345678.0,
        from_bits(kMissingBits), from_bits(0xFFFFB60000000000ull), from_bits(0xFFFFD20000000000ull),
        from_bits(0xFFFF000000000001ull)};
    std::mt19937_64 gen(20261212);
    while (values.size() < 2000) {
        double v = from_bits(gen());
        if (std::isfinite(v)) values.push_back(v);
    }
    const std::vector<std::string> texts = {"plain", "a,b", "say \"hi\"", ".", " lead", "", "two\nlines",
                                            "123", "x", "NA"};
    std::string p = (dir / "round.csv").string();
    Writer w;
    ASSERT_TRUE(w.open(p, 1));
    for (size_t i = 0; i < values.size(); i++) ASSERT_EQ(w.put(values[i], texts[i % texts.size()]), 0);
    EXPECT_FALSE(std::filesystem::exists(p));   // nothing under the final name before completion
    ASSERT_EQ(hd_ds_close(w.ds), 0);
    ASSERT_TRUE(std::filesystem::exists(p));

    // Read back as a fresh data set from the file.
    HostDataSet *back = nullptr;
    ASSERT_EQ(host_data_open_input(p.data(), p.size(), 1, &back), 0);
    auto nums = numeric_column(back, var(back, "num"));
    ASSERT_EQ(nums.size(), values.size());
    for (size_t i = 0; i < values.size(); i++) ASSERT_EQ(nums[i], bits(values[i])) << i;
    const VarDescriptor *td = info(back, var(back, "text"));
    ASSERT_EQ(td->type, kVarCharacter);
    hd_ds_rewind(back, 'F');
    auto strs = char_column(back, var(back, "text"), 12);
    for (size_t i = 0; i < values.size(); i++) {
        std::string want = texts[i % texts.size()];
        want.resize(12, ' ');
        ASSERT_EQ(strs[i], want) << i;
    }
}

// The ordinary missing value is an empty field, which R's read.csv and this reader both read
// as missing (a "." made the column text in R); the special ones are written by name, "._"
// and ".A" to ".Z", and a member of the family without a name keeps its bit pattern in hex.
TEST_F(DataTest, MissingValuesAreWrittenByNameAndReadBack) {
    const struct {
        uint64_t bits;
        const char *text;
    } cases[] = {
        {kMissingBits, ""},
        {0xFFFFA00000000000ull, "._"},  // '_'
        {0xFFFFBE0000000000ull, ".A"},
        {0xFFFFB60000000000ull, ".I"},  // the infinite t value of a zero standard error
        {0xFFFFB20000000000ull, ".M"},
        {0xFFFFA50000000000ull, ".Z"},
        {0xFFFFD20000000000ull, ".md20000000000"},  // no name
        {0xFFFFBE0000000001ull, ".mbe0000000001"},
    };
    const std::string p = (dir / "missing.csv").string();
    Writer w;
    ASSERT_TRUE(w.open(p, 1));
    for (const auto &c : cases) ASSERT_EQ(w.put(from_bits(c.bits), c.text), 0);
    ASSERT_EQ(hd_ds_close(w.ds), 0);

    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "num,text");
    for (const auto &c : cases) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line.substr(0, line.find(',')), c.text);
    }
    HostDataSet *back = nullptr;
    ASSERT_EQ(host_data_open_input(p.data(), p.size(), 1, &back), 0);
    auto nums = numeric_column(back, var(back, "num"));
    ASSERT_EQ(nums.size(), std::size(cases));
    for (size_t i = 0; i < nums.size(); i++) EXPECT_EQ(nums[i], cases[i].bits) << cases[i].text;
    // As text in a column of their own they read as the same values.
    std::string csv = "v\n";
    for (const auto &c : cases) csv += std::string(c.text) + "\n";
    HostDataSet *again = open_text(csv);
    EXPECT_EQ(info(again, var(again, "v"))->type, kVarNumeric);
    auto read = numeric_column(again, var(again, "v"));
    ASSERT_EQ(read.size(), std::size(cases));
    for (size_t i = 0; i < read.size(); i++) EXPECT_EQ(read[i], cases[i].bits) << cases[i].text;
}

TEST_F(DataTest, ReopenedOutputReadsBackItsRowsAndCopiedVariables) {
    HostDataSet *in = open_text("g,x\nA,1\nA,2\nB,3\n");
    Writer w;
    ASSERT_TRUE(w.open("pred", 0, in));
    HostDataSet *out = w.ds;
    ObsCursor icur{};
    icur.ds = in;
    for (;;) {
        hd_ds_read_next(&icur);
        if (!icur.current) break;
        ASSERT_EQ(w.put(static_cast<double>(icur.obs_number) * 0.1, "r" + std::to_string(icur.obs_number)), 0);
    }
    EXPECT_EQ(w.cur.obs_number, 3);
    ASSERT_EQ(hd_ds_open(out, 0x800001), 0);
    int32_t n = 0;
    hd_ds_var_count(out, &n);
    EXPECT_EQ(n, 3);
    const VarDescriptor *d = info(out, 2);
    EXPECT_EQ(std::string(d->label, static_cast<size_t>(d->label_len)), "A number");
    EXPECT_EQ(char_column(out, 1, 1), (std::vector<std::string>{"A", "A", "B"}));
    hd_ds_open(out, 0x800001);
    EXPECT_EQ(numeric_column(out, 2), (std::vector<uint64_t>{bits(0.1), bits(0.2), bits(0.30000000000000004)}));
    // The output lands in WORK under its lower-case member name.
    ASSERT_EQ(hd_ds_release(out, 0), 0);
    std::string file = std::string(host_data_work_path()) + "/pred.csv";
    EXPECT_EQ(read_text(file), "g,num,text\nA,0.1,r1\nA,0.2,r2\nB,0.30000000000000004,r3\n");
}

TEST_F(DataTest, LayoutErrorsAreRefused) {
    HostDataSet *out = nullptr;
    ASSERT_EQ(host_data_open_output("bad", 3, 0, &out), 0);
    Row row{};
    OutputRecord *rec = nullptr;
    ASSERT_EQ(hd_ds_out_begin(out, 2, 1, &rec), 0);
    EXPECT_LT(hd_ds_write_obs(rec, 0), 0);   // layout not ended
    VarDescriptor d;
    hd_vardesc_init(&d);
    d.name = "a";
    d.name_len = 1;
    d.type = kVarNumeric;
    EXPECT_EQ(hd_ds_out_var(rec, &d, 0, &row.num, 0, 0, nullptr), 0);
    EXPECT_LT(hd_ds_out_var(rec, &d, 0, &row.num, 0, 0, nullptr), 0);
    EXPECT_TRUE(messaged(kMsgLayout, "variable a is defined twice"));
    d.name = "1a";
    d.name_len = 2;
    EXPECT_LT(hd_ds_out_var(rec, &d, 0, &row.num, 0, 0, nullptr), 0);
    OutputRecord *again = nullptr;
    EXPECT_LT(hd_ds_out_begin(out, 1, 1, &again), 0);
    HostDataSet *in = open_text("a\n1\n");
    EXPECT_LT(hd_ds_out_begin(in, 1, 1, &again), 0);   // an input data set is not written
}

TEST_F(DataTest, ReleasedOnAnErrorPathLeavesNoFile) {
    std::string p = (dir / "keep.csv").string();
    write_file("keep.csv", "old\n1\n");
    struct Case {
        const char *what;
        int how;   // 0 release(1), 1 failed commit, 2 abnormal step end
    };
    for (int flags : {1, 1 | kDsOutAppend})
    for (Case c : {Case{"release with flag 1", 0}, Case{"write failure", 1}, Case{"abnormal end", 2}}) {
        SCOPED_TRACE(std::string(c.what) + (flags & kDsOutAppend ? ", rows appended" : ", rows held"));
        captured().clear();
        Writer w;
        ASSERT_TRUE(w.open(p, 1, nullptr, flags));
        HostDataSet *out = w.ds;
        w.put(5, "five");
        if (c.how == 0) {
            EXPECT_EQ(hd_ds_release(out, 1), 0);
            EXPECT_EQ(hd_ds_close(out), 0);   // a released data set is not completed afterwards
        } else if (c.how == 1) {
            host_data_inject_fault(kFaultCommit, 1);
            EXPECT_LT(hd_ds_release(out, 0), 0);
            EXPECT_TRUE(messaged(kMsgWriteFailed, "cannot be written"));
        } else {
            host_data_step_end(1);
            EXPECT_TRUE(messaged(kMsgOutputDiscarded, "was not written"));
        }
        EXPECT_EQ(read_text(p), "old\n1\n");
        for (auto &e : std::filesystem::directory_iterator(dir))
            EXPECT_EQ(e.path().filename(), "keep.csv") << "left behind: " << e.path();
    }
}

// The files in the test's directory whose names start with `stem`.
std::vector<std::string> files_named(const std::filesystem::path &dir, const std::string &stem) {
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, stem.size(), stem) == 0) found.push_back(name);
    }
    return found;
}

// An output laid out with kDsOutAppend held every row in memory until it was completed (an
// MCMC chain of 10^6 samples grew by about 92 MB). Its rows go to the temporary file while
// they are written, the file is the one held rows give byte for byte (copied variables with
// and without a current row, every kind of number and text), it appears under its final name
// only when completed, and the data set is not read back in the step.
TEST_F(DataTest, AppendedRowsGoToTheFileAsTheyAreWritten) {
    HostDataSet *in = open_text("g,x\nA,1\nB b,2\n");
    ObsCursor icur{};
    icur.ds = in;
    const std::vector<std::string> texts = {"plain", "a,b", "say \"hi\"", ".", " lead", "", "two\nlines", "123"};
    std::string held_text;
    for (int flags : {1, 1 | kDsOutAppend}) {
        SCOPED_TRACE(flags);
        const std::string name = flags == 1 ? "held.csv" : "appended.csv";
        const std::string p = (dir / name).string();
        hd_ds_rewind(in, 'F');
        Writer w;
        ASSERT_TRUE(w.open(p, 1, in, flags));
        std::mt19937_64 gen(5);
        const int rows = 120000;   // beyond one chunk of the file
        for (int i = 0; i < rows; i++) {
            if (i == 1 || i == 60000) hd_ds_read_next(&icur);   // before: no current row
            double v = from_bits(gen());
            if (i % 7 == 0) v = from_bits(kMissingBits);
            ASSERT_EQ(w.put(v, texts[static_cast<size_t>(i) % texts.size()]), 0);
        }
        EXPECT_FALSE(std::filesystem::exists(p));
        const std::vector<std::string> tmp = files_named(dir, name + ".tmp");
        if (flags & kDsOutAppend) {
            ASSERT_EQ(tmp.size(), 1u);
            EXPECT_GT(std::filesystem::file_size(dir / tmp[0]), 1u << 20);
            EXPECT_LT(hd_ds_open(w.ds, kDsOpenForRead), 0);
            EXPECT_LT(hd_ds_open(w.ds, kDsOpenForSort), 0);
            ReadBinding *b = nullptr;
            ASSERT_EQ(hd_ds_bind_begin(w.ds, 1, &b), 0);
            double value = 0;
            EXPECT_LT(hd_ds_bind_var(b, 2, 0, &value, 8, 0, nullptr, nullptr), 0);
        } else {
            EXPECT_TRUE(tmp.empty());
        }
        int32_t count = 0;
        hd_ds_attribute(w.ds, kDsAttrRows, &count);
        EXPECT_EQ(count, rows);
        ASSERT_EQ(hd_ds_close(w.ds), 0);
        EXPECT_TRUE(files_named(dir, name + ".tmp").empty());
        if (flags == 1) held_text = read_text(p);
        else EXPECT_TRUE(read_text(p) == held_text);
    }
    EXPECT_EQ(held_text.compare(0, 14, "g,num,text\n,,p"), 0);
}

// A signal that ends the run at once (the second one, or one outside a step) left the
// temporaries of appended outputs behind; the handler removes them. A target that is not a
// regular file is refused at completion as for held rows, with nothing appended anywhere.
TEST_F(DataTest, AppendedOutputsLeaveNoTemporaryBehind) {
    const std::string p = write_file("chain.csv", "old\n");
    Writer w;
    ASSERT_TRUE(w.open(p, 1, nullptr, 1 | kDsOutAppend));
    w.put(1, "a");
    ASSERT_EQ(files_named(dir, "chain.csv.tmp").size(), 1u);
    EXPECT_EQ(host_data_stop_writes(SIGTERM), 0);
    EXPECT_TRUE(files_named(dir, "chain.csv.tmp").empty());
    EXPECT_EQ(read_text(p), "old\n");
    host_data_step_end(1);

    // The file became a directory between naming and layout: the rows are held instead.
    const std::string d = (dir / "adir").string();
    Writer to_dir;
    ASSERT_EQ(host_data_open_output(d.data(), d.size(), 1, &to_dir.ds), 0);
    std::filesystem::create_directory(d);
    to_dir.rec = lay_out(to_dir.ds, nullptr, &to_dir.row, 1 | kDsOutAppend);
    to_dir.cur.ds = to_dir.ds;
    EXPECT_EQ(to_dir.put(2, "b"), 0);
    EXPECT_LT(hd_ds_close(to_dir.ds), 0);
    EXPECT_TRUE(messaged(kMsgWriteFailed, "it is a directory, not a regular file"));
    EXPECT_TRUE(std::filesystem::is_empty(d));
    EXPECT_EQ(files_named(dir, "adir").size(), 1u);
}

TEST_F(DataTest, StepEndCompletesPendingOutputs) {
    std::string p = (dir / "late.csv").string();
    Writer w;
    ASSERT_TRUE(w.open(p, 1));
    w.put(2, "z");
    HostDataSet *never = nullptr;
    std::string q = (dir / "never.csv").string();
    host_data_open_output(q.data(), q.size(), 1, &never);   // named but never laid out
    EXPECT_EQ(host_data_step_end(0), 0);
    EXPECT_EQ(read_text(p), "num,text\n2,z\n");
    EXPECT_FALSE(std::filesystem::exists(q));
}

// A signal while an output data set is written left its temporary file (named by the
// process) and said nothing. The writing stops, the temporary goes, the file that was there
// stays as it was, and the log names the data set not written.
TEST_F(DataTest, SignalWhileWritingLeavesNoTemporary) {
    const std::string p = write_file("big.csv", "kept\n");
    Writer w;
    ASSERT_TRUE(w.open(p, 1));
    for (int i = 0; i < 1500000; i++) w.put(i * 0.37, "row");
    std::atomic<bool> done{false};
    bool stopped = false;
    std::thread signaller([&] {
        // Once the file is being written: a signal before it stops the writing as well.
        while (!done.load() && files_named(dir, "big.csv.tmp").empty()) {
        }
        while (!done.load())
            if (host_data_stop_writes(SIGTERM)) {
                stopped = true;
                return;
            }
    });
    const int st = host_data_step_end(0);
    done.store(true);
    signaller.join();
    ASSERT_TRUE(stopped);
    EXPECT_LT(st, 0);
    EXPECT_EQ(host_data_write_stop_signal(), SIGTERM);
    EXPECT_TRUE(messaged(kMsgWriteFailed, "was not written: SIGTERM came while it was written; its temporary file "
                                          "was removed"));
    EXPECT_EQ(read_text(p), "kept\n");
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"big.csv"});
    // The next step's outputs are written again, and a temporary that a process no longer
    // running left (one ended by SIGKILL) is removed when its file is written.
    const std::string stale = write_file("big.csv.tmp999999999-7", "partial");
    Writer again;
    ASSERT_TRUE(again.open(p, 1));
    again.put(1, "a");
    EXPECT_EQ(host_data_step_end(0), 0);
    EXPECT_EQ(read_text(p), "num,text\n1,a\n");
    EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(DataTest, RowWriteFailureIsReportedThroughTheCursor) {
    Writer w;
    ASSERT_TRUE(w.open("rows", 0));
    host_data_inject_fault(kFaultRowWrite, 2);
    EXPECT_EQ(w.put(1, "a"), 0);
    int st = w.put(2, "b");
    EXPECT_LT(st, 0);
    hd_io_report_status(&w.cur, st, 4);
    EXPECT_TRUE(messaged(kMsgWriteStatus, "Writing observation 2 of data set WORK.ROWS failed"));
    EXPECT_EQ(w.put(3, "c"), 0);
    int32_t rows = 0;
    hd_ds_attribute(w.ds, 2, &rows);
    EXPECT_EQ(rows, 2);
}

TEST_F(DataTest, SortIsStableWithMissingLowest) {
    std::string p = (dir / "outr.csv").string();
    Writer w;
    ASSERT_TRUE(w.open(p, 1));
    HostDataSet *out = w.ds;
    struct In {
        double num;
        const char *text;
    };
    const In rows[] = {{2, "b"}, {from_bits(kMissingBits), "a"}, {1, "b"}, {2, "a"}, {-1, "b"}, {2, "a2"},
                       {from_bits(kMissingBits), "c"}};
    for (const In &r : rows) w.put(r.num, r.text);
    ASSERT_EQ(hd_ds_open(out, 0x2000001), 0);
    HostSortRequest req{};
    int32_t keys[] = {2, 1};   // text, then num
    req.data = out;
    req.n_keys = 2;
    req.keys = keys;
    req.flag130 = 1;
    req.flag314 = 1;
    ASSERT_EQ(hd_sort_dataset(&req, nullptr, out), 0);
    ASSERT_NE(req.sorted, nullptr);
    EXPECT_EQ(hd_ds_close(out), 0);
    EXPECT_EQ(hd_ds_release(out, 0), 0);
    EXPECT_EQ(hd_ds_release(req.sorted, 0), 0);
    EXPECT_EQ(read_text(p), "num,text\n,a\n2,a\n2,a2\n-1,b\n1,b\n2,b\n,c\n");

    // By the number alone: missing first, ties keep their order.
    HostDataSet *back = nullptr;
    ASSERT_EQ(host_data_open_input(p.data(), p.size(), 1, &back), 0);
    int32_t k1[] = {1};
    HostSortRequest r2{};
    r2.data = back;
    r2.n_keys = 1;
    r2.keys = k1;
    ASSERT_EQ(hd_sort_dataset(&r2, nullptr, nullptr), 0);
    EXPECT_EQ(char_column(r2.sorted, 2, 2), (std::vector<std::string>{"a ", "c ", "b ", "b ", "a ", "a2", "b "}));
    int32_t bad[] = {9};
    r2.keys = bad;
    EXPECT_LT(hd_sort_dataset(&r2, nullptr, nullptr), 0);
}

TEST_F(DataTest, GeneratedMemberNamesStayInWork) {
    const struct {
        const char *text;
        const char *file;
    } cases[] = {{"_R_patient_0", "_r_patient_0.csv"},
                 {"../../etc/passwd", "______etc_passwd.csv"},
                 {"9lives", "_9lives.csv"},
                 {"a/b.c", "a_b_c.csv"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        Writer w;
        HostNameDesc name{c.text, static_cast<int32_t>(std::strlen(c.text)), 2};
        ASSERT_EQ(hd_ds_create_named(&w.ds, &name), 0);
        w.rec = lay_out(w.ds, nullptr, &w.row);
        w.cur.ds = w.ds;
        w.put(1, "x");
        ASSERT_EQ(hd_ds_release(w.ds, 0), 0);
        EXPECT_TRUE(std::filesystem::exists(std::string(host_data_work_path()) + "/" + c.file));
    }
}

// Every output the step names is noted as it is written: its file, rows and variables; one
// in the temporary WORK says that WORK goes when the run ends, and the first such note of the
// run tells how to keep a data set. Before, nothing was said and the data sets vanished at exit.
TEST_F(DataTest, WrittenOutputsAreNotedWithTheirFile) {
    host_data_shutdown();   // a fresh run
    const std::string work = host_data_work_path();
    const std::string kept = (dir / "kept.csv").string();
    for (const std::string &name : {std::string("pred"), std::string("owls_eb"), kept}) {
        Writer w;
        ASSERT_TRUE(w.open(name, name == kept));
        w.put(1, "x");
        w.put(2, "y");
        ASSERT_EQ(hd_ds_close(w.ds), 0);
    }
    // A data set the procedure makes for itself is not the user's: it goes unsaid.
    Writer generated;
    HostNameDesc gname{"_R_x_1", 6, 2};
    ASSERT_EQ(hd_ds_create_named(&generated.ds, &gname), 0);
    generated.rec = lay_out(generated.ds, nullptr, &generated.row);
    generated.cur.ds = generated.ds;
    generated.put(1, "x");
    ASSERT_EQ(hd_ds_close(generated.ds), 0);

    std::vector<std::string> notes;
    for (const Captured &c : captured()) {
        EXPECT_EQ(c.severity, kDataSeverityNote);
        notes.push_back(std::to_string(c.number) + " " + c.text);
    }
    const std::string temporary = " WORK is a temporary library: it is removed when the run ends.";
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "155 Data set WORK.PRED was written to \"" + work + "/pred.csv\": 2 observations, 2 "
                         "variables." + temporary,
                         "156 To keep a data set that goes to WORK, name a file in quotes (OUT='pred.csv'), or a "
                         "library of your own (qal --library mylib=DIR, then OUT=mylib.pred), or keep WORK in a "
                         "directory with qal --library work=DIR.",
                         "155 Data set WORK.OWLS_EB was written to \"" + work + "/owls_eb.csv\": 2 observations, 2 "
                         "variables." + temporary,
                         "155 Data set \"" + kept + "\" was written to \"" + kept + "\": 2 observations, 2 variables.",
                     }));
}

// WORK given a directory of the user's is that directory, and it stays when the run ends with
// what was written there; it can be given only before WORK is first used.
TEST_F(DataTest, WorkAssignedToADirectoryStays) {
    host_data_shutdown();
    const std::filesystem::path keep = dir / "keep";
    std::filesystem::create_directories(keep);
    ASSERT_EQ(host_data_assign_library("Work", keep.c_str()), 0);
    EXPECT_EQ(std::string(host_data_work_path()), keep.string());
    Writer w;
    ASSERT_TRUE(w.open("pred", 0));
    w.put(1, "x");
    ASSERT_EQ(hd_ds_close(w.ds), 0);
    EXPECT_TRUE(messaged(kMsgOutputWritten, "WORK.PRED was written to \"" + (keep / "pred.csv").string() +
                                                "\": 1 observation, 2 variables."));
    EXPECT_FALSE(messaged(kMsgOutputWritten, "temporary"));
    EXPECT_FALSE(messaged(kMsgWorkRemoved, ""));
    host_data_step_end(0);
    host_data_shutdown();
    EXPECT_EQ(read_text((keep / "pred.csv").string()), "num,text\n1,x\n");
    // The next run has a temporary WORK again.
    EXPECT_NE(std::string(host_data_work_path()), keep.string());
}

TEST_F(DataTest, UtilityStreamsKeepTheStatusConventions) {
    HostUtilOpenDesc desc{};
    std::memcpy(desc.library, "WORK    ", 8);
    std::memcpy(desc.member, "VTRSGR  ", 8);
    std::memcpy(desc.member_type, "UTILITY ", 8);
    desc.open_flags = 0x2000008;
    HostUtilFile *f = nullptr;
    int st = hd_util_open(&f, &desc);
    ASSERT_EQ(st & 0x803fffff, 0x1f822);
    ASSERT_NE(f, nullptr);

    double rec[3] = {1.5, -2.0, 7.0};
    ASSERT_EQ(hd_util_position(f, 0.0), 0);
    ASSERT_EQ(hd_util_write(f, rec, sizeof rec), 0);
    rec[0] = 9;
    ASSERT_EQ(hd_util_write(f, rec, sizeof rec), 0);
    ASSERT_EQ(hd_util_position(f, 0.0), 0);
    double got[3];
    ASSERT_EQ(hd_util_read(f, got, sizeof got), 0);
    EXPECT_EQ(got[0], 1.5);
    ASSERT_EQ(hd_util_seek(f, 24), 0);
    ASSERT_EQ(hd_util_read(f, got, sizeof got), 0);
    EXPECT_EQ(got[0], 9.0);
    EXPECT_LT(hd_util_read(f, got, 8), 0);   // past the end
    // -2.0 discards what an earlier evaluation left.
    ASSERT_EQ(hd_util_position(f, -2.0), 0);
    EXPECT_LT(hd_util_read(f, got, 8), 0);
    EXPECT_LT(hd_util_position(f, -1.0), 0);
    EXPECT_LT(hd_util_position(f, 0.5), 0);

    host_data_inject_fault(kFaultUtilWrite, 1);
    EXPECT_LT(hd_util_write(f, rec, 8), 0);
    host_data_inject_fault(kFaultUtilRead, 1);
    ASSERT_EQ(hd_util_position(f, 0.0), 0);
    EXPECT_LT(hd_util_read(f, got, 0), 0);
    host_data_inject_fault(kFaultUtilPosition, 1);
    EXPECT_LT(hd_util_position(f, -2.0), 0);
    EXPECT_TRUE(messaged(kMsgUtility, "WORK.VTRSGR"));
    EXPECT_EQ(hd_util_close(f), 0);

    // The optimizer's scratch stream has no member name; an open can fail.
    std::memset(desc.member, ' ', 8);
    desc.open_flags = 0x84000008;
    HostUtilFile *g = nullptr, *h = nullptr;
    ASSERT_GE(hd_util_open(&g, &desc), 0);
    host_data_inject_fault(kFaultUtilOpen, 1);
    EXPECT_LT(hd_util_open(&h, &desc), 0);
    EXPECT_EQ(h, nullptr);
    std::memcpy(desc.library, "SASUSER ", 8);
    EXPECT_LT(hd_util_open(&h, &desc), 0);
}

// Two runs that share an assigned WORK wrote their per-subject records to one file of the
// member's name, each truncating the other's: a stream is now its process's own unnamed file,
// and a link planted at the member's name is never followed.
TEST_F(DataTest, UtilityStreamsOfOneNameKeepTheirOwnRecords) {
    host_data_shutdown();
    const std::filesystem::path work = dir / "shared_work";
    std::filesystem::create_directories(work);
    ASSERT_EQ(host_data_assign_library("Work", work.c_str()), 0);
    const std::string victim = write_file("victim.txt", "not the stream's\n");
    std::filesystem::create_symlink(victim, work / "vtrsgr.utl");

    HostUtilOpenDesc desc{};
    std::memcpy(desc.library, "WORK    ", 8);
    std::memcpy(desc.member, "VTRSGR  ", 8);
    std::memcpy(desc.member_type, "UTILITY ", 8);
    desc.open_flags = 0x2000008;
    HostUtilFile *a = nullptr, *b = nullptr;
    ASSERT_GE(hd_util_open(&a, &desc), 0);
    // Each stream's records reach its file before the other writes (a position flushes them).
    const double ra[2] = {1.0, 2.0};
    ASSERT_EQ(hd_util_position(a, 0.0), 0);
    ASSERT_EQ(hd_util_write(a, ra, sizeof ra), 0);
    ASSERT_EQ(hd_util_position(a, 0.0), 0);
    ASSERT_GE(hd_util_open(&b, &desc), 0);
    const double rb[3] = {7.0, 8.0, 9.0};
    ASSERT_EQ(hd_util_position(b, 0.0), 0);
    ASSERT_EQ(hd_util_write(b, rb, sizeof rb), 0);
    ASSERT_EQ(hd_util_position(b, 0.0), 0);

    double got[3] = {0, 0, 0};
    ASSERT_EQ(hd_util_position(a, 0.0), 0);
    ASSERT_EQ(hd_util_read(a, got, sizeof ra), 0);
    EXPECT_EQ(got[0], 1.0);
    EXPECT_EQ(got[1], 2.0);
    EXPECT_LT(hd_util_read(a, got, 8), 0);   // a's two records and no more
    ASSERT_EQ(hd_util_position(b, 0.0), 0);
    ASSERT_EQ(hd_util_read(b, got, sizeof rb), 0);
    EXPECT_EQ(got[2], 9.0);
    EXPECT_EQ(read_text(victim), "not the stream's\n");
    // Neither stream has a name in WORK while it is open: no other process can reach it,
    // and a run that ends at once leaves nothing there.
    for (const auto &e : std::filesystem::directory_iterator(work)) EXPECT_TRUE(e.is_symlink()) << e.path();
    EXPECT_EQ(hd_util_close(a), 0);
    EXPECT_EQ(hd_util_close(b), 0);
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(work)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"vtrsgr.utl"}));
    host_data_shutdown();
}

// A replaced output took the process's default mode (a file of mode 0600 became 0644), and
// its temporary was opened by a name derived from the data set's address without refusing
// what was there, so that a link planted at that name was written through.
TEST_F(DataTest, AReplacedOutputKeepsItsRightsAndFollowsNoPlantedLink) {
    const std::string p = write_file("pred.csv", "old\n");
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    const std::string victim = write_file("victim.txt", "untouched\n");
    Writer w;
    ASSERT_TRUE(w.open(p, 1));
    ASSERT_EQ(w.put(1, "a"), 0);
    const std::string guessed = p + ".tmp" + std::to_string(static_cast<long>(getpid())) + "-" +
                                std::to_string(reinterpret_cast<uintptr_t>(w.ds) & 0xffffff);
    std::filesystem::create_symlink(victim, guessed);
    ASSERT_EQ(hd_ds_close(w.ds), 0);
    EXPECT_EQ(read_text(p), "num,text\n1,a\n");
    EXPECT_EQ(read_text(victim), "untouched\n");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove(guessed);
    // A new file takes the process's default, as any file it makes.
    const std::string q = (dir / "new.csv").string();
    const mode_t mask = ::umask(022);
    Writer fresh;
    ASSERT_TRUE(fresh.open(q, 1));
    fresh.put(2, "b");
    ASSERT_EQ(hd_ds_close(fresh.ds), 0);
    ::umask(mask);
    ASSERT_EQ(::stat(q.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"new.csv", "pred.csv", "victim.txt"}));
}

// The sweep of temporaries that runs ended at once left behind removed another user's files of
// such a name as well: a run as root removed any user's. Only root can give a file away.
TEST_F(DataTest, AStaleTemporaryOfAnotherUserStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user";
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string p = (dir / "pred.csv").string(), tail = ".tmp" + std::to_string(gone) + "-";
    const std::string mine = write_file("pred.csv" + tail + "1", "partial"),
                      theirs = write_file("pred.csv" + tail + "2", "another user's");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    Writer w;
    ASSERT_TRUE(w.open(p, 1));
    w.put(1, "a");
    ASSERT_EQ(hd_ds_close(w.ds), 0);
    EXPECT_EQ(read_text(p), "num,text\n1,a\n");
    EXPECT_FALSE(std::filesystem::exists(mine));
    EXPECT_EQ(read_text(theirs), "another user's");
}

// Run as root, an output named through a link that another user made in a sticky folder every
// user may write (/tmp) replaced the file the link names (root's own in the case), where the
// kernel's protected_symlinks rule would not follow the link. Such a link is refused wherever
// it is on the way; a link of this user, of the folder's owner, or in a folder that is not
// sticky is followed, as the rule has it.
TEST_F(DataTest, ALinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link of another user";
    namespace fs = std::filesystem;
    const uid_t other = 65534;
    struct Case {
        const char *what;
        mode_t folder_mode;
        uid_t folder_owner, link_owner;
        bool through_folder;   // the link names a folder on the way, not the file
        bool followed;
    } cases[] = {
        {"another user's link in a sticky shared folder", 01777, 0, other, false, false},
        {"another user's link to a folder on the way", 01777, 0, other, true, false},
        {"this user's link there", 01777, 0, 0, false, true},
        {"the folder owner's link there", 01777, other, other, false, true},
        {"another user's link in a shared folder that is not sticky", 0777, 0, other, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        captured().clear();
        host_data_reset_severity();
        const fs::path shared = dir / "shared", secret_dir = dir / "root_only";
        fs::remove_all(shared);
        fs::remove_all(secret_dir);
        fs::create_directories(shared);
        fs::create_directories(secret_dir);
        ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
        const std::string secret = (secret_dir / "secret.csv").string();
        std::ofstream(secret, std::ios::binary) << "root's\n";
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        const fs::path link = shared / (c.through_folder ? "dir" : "out.csv");
        fs::create_symlink(c.through_folder ? secret_dir : fs::path(secret), link);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        const std::string out = c.through_folder ? (link / "secret.csv").string() : link.string();
        Writer w;
        if (c.followed) {
            ASSERT_TRUE(w.open(out, 1));
            w.put(1, "a");
            EXPECT_EQ(hd_ds_close(w.ds), 0);
            EXPECT_EQ(read_text(secret), "num,text\n1,a\n");
        } else {
            EXPECT_FALSE(w.open(out, 1));
            EXPECT_EQ(read_text(secret), "root's\n");
            EXPECT_TRUE(messaged(kMsgWriteFailed, "a symbolic link that another user owns in \"" + shared.string() +
                                                      "\", a folder every user may write, and such a link is not "
                                                      "followed; nothing is written"));
        }
        EXPECT_TRUE(fs::is_symlink(link));
        host_data_step_end(1);
    }
}

// An output name of 230 to 255 bytes failed with "File name too long": its temporary added
// ".tmp<pid>-<16 hex>" to it. The temporary's name is cut to what the folder takes, also
// where a character of several bytes would be split, and nothing of it is left.
TEST_F(DataTest, AnOutputOfALongNameIsWritten) {
    for (const std::string &name : {std::string(226, 'p') + ".csv", std::string(251, 'q') + ".csv",
                                    [] {
                                        std::string s;
                                        while (s.size() < 240) s += "\xc3\xa9";   // é
                                        return s + ".csv";
                                    }()}) {
        SCOPED_TRACE(name.size());
        captured().clear();
        const std::string p = (dir / name).string();
        Writer w;
        ASSERT_TRUE(w.open(p, 1));
        w.put(1, "a");
        ASSERT_EQ(hd_ds_close(w.ds), 0) << (captured().empty() ? "" : captured().back().text);
        EXPECT_EQ(read_text(p), "num,text\n1,a\n");
        std::vector<std::string> left;
        for (const auto &e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{name});
        std::filesystem::remove(p);
    }
}

// A signal that came after the log had named one output of the step's end as written, before
// the next was written, ended the run at once with a word that none of the outputs was
// written. It now stops the writing as one during a file does: the one named stays written,
// and the next is named as not written, its earlier file left as it was.
TEST_F(DataTest, ASignalBetweenTwoOutputsStopsTheRest) {
    const std::string first = (dir / "outr.csv").string(), second = write_file("pred.csv", "earlier\n");
    Writer a, b;
    ASSERT_TRUE(a.open(first, 1));
    a.put(1, "a");
    ASSERT_TRUE(b.open(second, 1));
    b.put(2, "b");
    static int answer = -1;
    answer = -1;
    host_data_set_report([](int severity, int number, const char *text) {
        capture_report(severity, number, text);
        if (number == kMsgOutputWritten && answer < 0) answer = host_data_stop_writes(SIGTERM);
    });
    const int written = host_data_outputs_written();
    EXPECT_LT(host_data_step_end(0), 0);
    host_data_set_report(capture_report);
    EXPECT_EQ(answer, 1);   // the run goes on to say what became of the rest
    EXPECT_EQ(host_data_write_stop_signal(), SIGTERM);
    EXPECT_EQ(host_data_outputs_written(), written + 1);
    EXPECT_EQ(read_text(first), "num,text\n1,a\n");
    EXPECT_EQ(read_text(second), "earlier\n");
    EXPECT_TRUE(messaged(kMsgWriteFailed, "\"" + second + "\" was not written: SIGTERM stopped the writing"));
}

// A data set the step made for itself (the rows of one RANDOM statement that OUTR= is made
// of, WORK._R_TREE_0) was named in the log when a signal stopped its writing, or came before
// it: a name the user never gave. The log speaks of the user's own: OUTR= named as written
// or not, the step's own set given up without a word, whether the signal stopped the
// writing after OUTR= or came while the step ran.
TEST_F(DataTest, TheStepsOwnDataSetsAreNotNamedWhenASignalStopsThem) {
    for (const bool while_running : {false, true}) {
        captured().clear();
        const std::string outr = (dir / "outr.csv").string();
        std::filesystem::remove(outr);
        Writer user, own;
        ASSERT_TRUE(user.open(outr, 1));
        user.put(1, "a");
        const HostNameDesc name{"_R_TREE_0", 9, 2};
        ASSERT_EQ(hd_ds_create_named(&own.ds, &name), 0);
        own.rec = lay_out(own.ds, nullptr, &own.row);
        own.cur.ds = own.ds;
        own.put(2, "b");
        static int answer = -1;
        answer = -1;
        if (while_running) {
            host_data_set_interrupt([] { return SIGHUP; });
        } else {
            host_data_set_report([](int severity, int number, const char *text) {
                capture_report(severity, number, text);
                if (number == kMsgOutputWritten && answer < 0) answer = host_data_stop_writes(SIGHUP);
            });
        }
        host_data_step_end(0);
        host_data_set_report(capture_report);
        host_data_set_interrupt(nullptr);
        for (const Captured &c : captured()) EXPECT_EQ(c.text.find("_R_TREE_0"), std::string::npos) << c.text;
        if (while_running) {
            EXPECT_TRUE(messaged(kMsgOutputDiscarded, "was not written because the run was interrupted by SIGHUP"));
        } else {
            EXPECT_EQ(answer, 1);
            EXPECT_EQ(read_text(outr), "num,text\n1,a\n");
        }
    }
}

TEST_F(DataTest, ServiceListCoversTheDataServices) {
    // Every service the boundary's data group lists, once.
#define HOST_SERVICE(...) +1
    const int listed = 0
#include "module/services/data.def"
        ;
#undef HOST_SERVICE
    ASSERT_EQ(host_data_service_count, listed);
    for (int i = 0; i < host_data_service_count; i++) {
        const HostDataServiceEntry &e = host_data_service_list[i];
        EXPECT_NE(e.fn, nullptr);
        for (int j = 0; j < i; j++)
            EXPECT_FALSE(host_data_service_list[j].group == e.group && host_data_service_list[j].slot == e.slot);
    }
}

}  // namespace
