// The merge of the levels' random-effect data sets into OUTR= and the sorts by the BY and
// SUBJECT variables, on the real host core, messages and data sets: the sorted files as
// written, and a merge whose buffers cannot be had.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/msg/host_msg.h"
#include "module/module.h"
#include "proc/predict/vt_predict.h"

void host_memory_fail_at(long n);

namespace {

namespace fs = std::filesystem;

struct Cell {
    double g, a, b;   // b < 0: the outer level's row, without the inner SUBJECT column
    double estimate;
};

class ReOutputSort : public ::testing::Test {
protected:
    fs::path dir;
    ProcContext ctx{};
    RandomLevel inner{}, outer{};
    RandomLevel *levels[2] = {&inner, &outer};
    char cursors[3][80]{};
    OutputRecord *outr_rec = nullptr;
    double values[11]{};
    char effect[2] = {'u', ' '};

    void SetUp() override {
        host_core_init();
        host_msg_register_services();
        mod_root = host_root();
        mod_session = host_session();
        for (int i = 0; i < host_data_service_count; i++)
            host_service_set(host_data_service_list[i].group, host_data_service_list[i].slot,
                             host_data_service_list[i].fn);
        host_data_set_report([](int, int, const char *) {});
        // Everything the test writes stays in its build folder, WORK (made in TMPDIR) included.
        fs::create_directories(fs::path(VT_TEST_BUILD_DIR) / "tmp");
        ::setenv("TMPDIR", (fs::path(VT_TEST_BUILD_DIR) / "tmp").c_str(), 1);
        dir = fs::path(VT_TEST_BUILD_DIR) / ("vt_re_sort_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ctx.n_by = 1;
        ctx.n_random = 2;
        ctx.levels = levels;
        ctx.eval_pool = host_pool_create(0, 1024, 4096);
        inner.out_named = outer.out_named = 1;
    }
    void TearDown() override {
        host_memory_fail_at(0);
        host_data_step_end(0);
        fs::remove_all(dir);
    }

    HostDataSet *output(const std::string &name) {
        std::string path = (dir / name).string();
        HostDataSet *ds = nullptr;
        EXPECT_EQ(host_data_open_output(path.data(), path.size(), 1, &ds), 0);
        return ds;
    }

    // A level's data set as the prediction pass writes it: BY, SUBJECT columns (outer
    // first), Effect, Estimate and the seven t-test columns.
    void level_data_set(RandomLevel *lv, int level_index, const std::vector<Cell> &rows, VtPredictState *st) {
        lv->out_ds = output(level_index == 0 ? "inner.csv" : "outer.csv");
        std::memset(cursors[level_index], 0, 80);
        *reinterpret_cast<HostDataSet **>(cursors[level_index]) = lv->out_ds;
        lv->out_cursor = cursors[level_index];
        OutputRecord *rec = nullptr;
        ASSERT_EQ(host_ds_out_begin(lv->out_ds, 11, 1, &rec), 0);
        std::vector<std::string> names = {"g", "a"};
        if (level_index == 0) names.push_back("b");
        int k = 0;
        for (const std::string &n : names) {
            VarDescriptor d;
            host_vardesc_init(&d);
            d.type = 1;
            d.length = 8;
            d.name = n.c_str();
            d.name_len = static_cast<int16_t>(n.size());
            ASSERT_EQ(host_ds_out_var(rec, &d, 0, &values[k++], 8, 0, nullptr), 0);
        }
        VarDescriptor d;
        host_vardesc_init(&d);
        d.type = 2;
        d.length = 2;
        d.name = "Effect";
        d.name_len = 6;
        ASSERT_EQ(host_ds_out_var(rec, &d, 0, effect, 2, 0, nullptr), 0);
        d.type = 1;
        d.length = 8;
        d.name = "Estimate";
        d.name_len = 8;
        ASSERT_EQ(host_ds_out_var(rec, &d, 0, &st->tt.estimate, 8, 0, nullptr), 0);
        ASSERT_EQ(vt_prediction_columns(rec, &d, &st->tt), 0);
        ASSERT_EQ(host_ds_out_end(rec), 0);
        for (const Cell &c : rows) {
            values[0] = c.g;
            values[1] = c.a;
            values[2] = c.b;
            st->tt = {c.estimate, 0.5, 10, 0.05, 0, 1, 0, 1};
            ASSERT_EQ(vt_write_observation(rec, lv->out_cursor), 0);
        }
        st->level_records[level_index] = rec;
    }

    VtPredictState *two_levels() {
        VtPredictState *st = vt_predict_state(&ctx);
        level_data_set(&inner, 0, {{2, 1, 2, 5}, {1, 2, 1, 4}, {1, 1, 2, 3}, {1, 1, 1, 2}, {2, 1, 1, 6}}, st);
        level_data_set(&outer, 1, {{2, 1, -1, 9}, {1, 2, -1, 8}, {1, 1, -1, 7}}, st);
        return st;
    }

    // Rows of a written CSV file as fields.
    std::vector<std::vector<std::string>> file_rows(const std::string &name) {
        std::ifstream in(dir / name);
        std::vector<std::vector<std::string>> out;
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            size_t at = 0;
            for (;;) {
                size_t c = line.find(',', at);
                f.push_back(line.substr(at, c == std::string::npos ? std::string::npos : c - at));
                if (c == std::string::npos) break;
                at = c + 1;
            }
            out.push_back(f);
        }
        return out;
    }
    // The Estimate column of a written file, in row order.
    std::vector<std::string> estimates(const std::string &name) {
        auto rows = file_rows(name);
        std::vector<std::string> out;
        size_t col = 0;
        for (size_t i = 0; !rows.empty() && i < rows[0].size(); i++)
            if (rows[0][i] == "Estimate") col = i;
        for (size_t r = 1; r < rows.size(); r++) out.push_back(rows[r][col]);
        return out;
    }
};

TEST_F(ReOutputSort, EachLevelIsSortedByItsByAndSubjectColumns) {
    two_levels();
    EXPECT_EQ(vt_re_output_final_sort(&ctx), 0);
    EXPECT_EQ(ctx.severity, 0);
    EXPECT_EQ(estimates("inner.csv"), (std::vector<std::string>{"2", "3", "4", "6", "5"}));
    EXPECT_EQ(estimates("outer.csv"), (std::vector<std::string>{"7", "8", "9"}));
}

TEST_F(ReOutputSort, OutrHoldsBothLevelsSortedWithBlankInnerSubjects) {
    two_levels();
    ctx.outr = output("outr.csv");
    ctx.outr_cursor = cursors[2];
    *reinterpret_cast<HostDataSet **>(cursors[2]) = ctx.outr;
    ctx.outr_record = &outr_rec;
    EXPECT_EQ(vt_re_output_final_sort(&ctx), 0);
    auto rows = file_rows("outr.csv");
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"g", "a", "b", "Effect", "Estimate", "StdErrPred", "DF", "tValue",
                                                 "Probt", "Alpha", "Lower", "Upper"}));
    // A missing inner SUBJECT sorts before every value: each outer row leads its subject.
    EXPECT_EQ(estimates("outr.csv"), (std::vector<std::string>{"7", "2", "3", "8", "4", "9", "6", "5"}));
    EXPECT_EQ(rows[1][2], "");
}

// Without its buffers the merge is abandoned; the level sorts still run, and the failed
// merge's status stands even though they succeed.
TEST_F(ReOutputSort, FailedMergeKeepsItsStatusWhenTheLevelSortsSucceed) {
    two_levels();
    ctx.outr = output("outr.csv");
    ctx.outr_cursor = cursors[2];
    *reinterpret_cast<HostDataSet **>(cursors[2]) = ctx.outr;
    ctx.outr_record = &outr_rec;
    host_memory_fail_at(1);
    EXPECT_EQ(vt_re_output_final_sort(&ctx), kStatusNoMemory);
    EXPECT_EQ(ctx.severity, kStatusWarning);
    EXPECT_EQ(estimates("inner.csv"), (std::vector<std::string>{"2", "3", "4", "6", "5"}));
    EXPECT_EQ(estimates("outer.csv"), (std::vector<std::string>{"7", "8", "9"}));
}

}  // namespace
