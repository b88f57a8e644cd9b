// The subject-structure tables on the output capture: rows per level and per subject,
// the Values column only when the first level has subjects, the "..." rows past 20
// subjects, and nothing without REOBSINFO.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// A level of n subjects "s1".."sn"; subject k holds observations k and k + n.
struct Level {
    RandomLevel level{};
    VarDescriptor var{};
    std::vector<SubjectRecord> subjects;
    std::vector<std::string> texts;
    std::vector<std::vector<int32_t>> obs;
    Level(const char *name, int n, bool chain) {
        var.name = name;
        var.name_len = static_cast<int16_t>(std::strlen(name));
        level.subject_var = &var;
        level.n_subjects = n;
        subjects.resize(static_cast<size_t>(n));
        texts.resize(static_cast<size_t>(n));
        obs.resize(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) {
            texts[k] = "s" + std::to_string(k + 1);
            obs[k] = {k + 1, k + 1 + n};
            SubjectRecord &s = subjects[k];
            s.value_text = texts[k].data();
            s.value_text_len = static_cast<int32_t>(texts[k].size());
            s.n_obs = 2;
            s.obs = obs[k].data();
            s.next = k + 1 < n ? &subjects[k + 1] : nullptr;
        }
        level.subjects = chain && n > 0 ? subjects.data() : nullptr;
    }
};

class SubjectTables : public ::testing::Test {
protected:
    ProcContext ctx;
    void SetUp() override {
        host_core_init();
        host_msg_register_services();
        host_output_register_services();
        mod_root = host_root();
        mod_session = host_session();
        ho_reset();
        host_log_set_sink([](int, const char *, size_t, void *) {}, nullptr);
        host_listing_set_sink([](int, const char *, size_t, void *) {}, nullptr);
        std::memset(static_cast<void *>(&ctx), 0, sizeof ctx);
        OutputAttr a[2] = {mod_attr_counted(kOutKeyClass, "manager", 7), mod_attr_object(kOutKeyCreated, nullptr)};
        ASSERT_GE(mod_invoke_method(host_output_root(), nullptr, kOutCreate, 2, a), 0);
        ctx.output_manager = a[1].value.p;
        ctx.reobsinfo = 1;
    }
    static const HoTable *table(const std::string &name) {
        for (const HoTable &t : ho_capture().tables)
            if (t.name == name) return &t;
        return nullptr;
    }
    static int column(const HoTable &t, const std::string &name) {
        for (size_t k = 0; k < t.columns.size(); ++k)
            if (t.columns[k].name == name) return static_cast<int>(k);
        return -1;
    }
    static std::string trimmed(const std::string &s) { return s.substr(0, s.find_last_not_of(' ') + 1); }
    // Writes the tables of two levels and returns REParameters.
    const HoTable *write(Level &a, Level &b) {
        levels[0] = &a.level;
        levels[1] = &b.level;
        ctx.levels = levels;
        ctx.n_random = 2;
        vt_reparameters_table(&ctx);
        return table("REParameters");
    }
    RandomLevel *levels[2] = {};
};

TEST_F(SubjectTables, RowsPerLevelAndSubjectWithTheOverflowRow) {
    Level a("clinic", 21, true), b("patient", 2, true);
    const HoTable *rp = write(a, b);
    ASSERT_NE(rp, nullptr);
    EXPECT_TRUE(rp->published);
    EXPECT_EQ(rp->template_path, "Quen.VTR.REParameters");
    ASSERT_EQ(rp->rows.size(), 2u);
    const int subject = column(*rp, "Subject"), nsub = column(*rp, "NSub"), values = column(*rp, "Values");
    ASSERT_GE(values, 0);
    EXPECT_EQ(rp->columns[subject].width, 8);   // "patient" is 7: at least 8
    EXPECT_EQ(trimmed(rp->rows[0][subject].text), "clinic");
    double n;
    std::memcpy(&n, &rp->rows[0][nsub].bits, 8);
    EXPECT_EQ(n, 21.0);
    std::string want;
    for (int k = 1; k <= 20; ++k) want += "s" + std::to_string(k) + " ";
    EXPECT_EQ(trimmed(rp->rows[0][values].text), want + "...");
    EXPECT_EQ(trimmed(rp->rows[1][values].text), "s1 s2");

    const HoTable *ri = table("REObsInfo");
    ASSERT_NE(ri, nullptr);
    EXPECT_TRUE(ri->published);
    // 20 rows and the "..." row for the first level, 2 rows for the second.
    ASSERT_EQ(ri->rows.size(), 23u);
    const int v = column(*ri, "Values"), nobs = column(*ri, "NObs"), ind = column(*ri, "Indices");
    EXPECT_EQ(trimmed(ri->rows[4][v].text), "s5");
    EXPECT_EQ(trimmed(ri->rows[4][ind].text), "5 26");
    std::memcpy(&n, &ri->rows[4][nobs].bits, 8);
    EXPECT_EQ(n, 2.0);
    EXPECT_EQ(trimmed(ri->rows[20][v].text), "...");
    EXPECT_EQ(trimmed(ri->rows[20][ind].text), "...");
    uint64_t bits = ri->rows[20][nobs].bits;
    EXPECT_EQ(bits, 0xFFFFD10000000000ull);
    EXPECT_EQ(trimmed(ri->rows[22][ind].text), "2 4");
}

TEST_F(SubjectTables, LevelWithoutSubjectsHasNoRowAndNoValuesColumnWhenFirst) {
    Level a("id", 0, false), b("site", 3, true);
    const HoTable *rp = write(a, b);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(column(*rp, "Values"), -1);
    ASSERT_EQ(rp->rows.size(), 1u);
    EXPECT_EQ(trimmed(rp->rows[0][column(*rp, "Subject")].text), "site");
}

TEST_F(SubjectTables, NothingWithoutTheOption) {
    Level a("id", 3, true), b("site", 2, true);
    ctx.reobsinfo = 0;
    write(a, b);
    vt_reobsinfo_table(&ctx);
    EXPECT_EQ(table("REParameters"), nullptr);
    EXPECT_EQ(table("REObsInfo"), nullptr);
}

}  // namespace
