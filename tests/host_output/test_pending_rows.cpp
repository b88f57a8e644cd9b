// Rows that are not kept reach the listing exactly as kept rows do, whether they stay in
// memory or pass through the temporary file, and a table publishes in parts either way. The
// file is made where the host says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/output/host_output.h"

namespace {

std::vector<std::string> g_pending_lines;

std::vector<std::string> listing_of(const std::vector<const HoTable *> &tables) {
    g_pending_lines.clear();
    host_listing_set_sink(
        [](int, const char *text, size_t len, void *) {
            std::string line(text, len);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            g_pending_lines.push_back(line);
        },
        nullptr);
    for (const HoTable *t : tables) EXPECT_TRUE(ho_render_table(*t));
    host_listing_set_sink(nullptr, nullptr);
    return g_pending_lines;
}

HoCell cell(int kind, double x, int64_t i = 0, const std::string &text = "") {
    HoCell c;
    c.kind = kind;
    std::memcpy(&c.bits, &x, 8);
    c.i = i;
    c.text = text;
    return c;
}

// A matrix table as the procedure writes one: a row number, a name of any length and a
// value per parameter, some missing.
HoTable matrix_head(int n) {
    HoTable t;
    t.kind = "data";
    t.name = "CovMatParmEst";
    t.titles = {"Covariance Matrix of the Parameter Estimates"};
    HoColumn row, name;
    row.name = "Row";
    row.kind = kAttrInt;
    name.name = "Parameter";
    name.kind = kAttrCounted;
    t.columns = {row, name};
    for (int k = 0; k < n; ++k) {
        HoColumn c;
        c.name = "p" + std::to_string(k);
        c.kind = kAttrDouble;
        t.columns.push_back(c);
    }
    t.columns_ended = true;
    return t;
}

std::vector<HoCell> matrix_row(int i, int n) {
    std::vector<HoCell> r{cell(kAttrInt, 0, i + 1), cell(kAttrCounted, 0, 0, std::string(1 + i % 7, 'a' + i % 26))};
    uint64_t missing = 0xFFFFD10000000000ull;
    for (int k = 0; k < n; ++k) {
        HoCell c = cell(kAttrDouble, (i + 1) * 1e-3 / (k + 1) - 0.5 * k);
        if ((i + k) % 11 == 0) c.bits = missing;
        r.push_back(c);
    }
    return r;
}

TEST(HostPendingRows, ListingIsTheSameAsWithKeptRowsInMemoryAndThroughTheFile) {
    host_core_init();
    const int n = 12, rows = 150;
    HoTable kept = matrix_head(n);
    for (int i = 0; i < rows; ++i) kept.rows.push_back(matrix_row(i, n));
    const std::vector<std::string> want = listing_of({&kept});
    ASSERT_EQ(want.size(), static_cast<size_t>(rows) + 5);   // blank, title, blank, headers, rule
    // A limit larger than the table keeps it in memory; a small one sends all but the
    // last rows to the file.
    for (size_t spill : {size_t(1) << 24, size_t(64)}) {
        ho_set_row_spill_bytes(spill);
        HoTable pending = matrix_head(n);
        pending.pending = ho_rows_new();
        for (int i = 0; i < rows; ++i) ASSERT_TRUE(ho_rows_append(*pending.pending, matrix_row(i, n)));
        EXPECT_EQ(ho_rows_in_file(*pending.pending), spill == 64);
        EXPECT_EQ(listing_of({&pending}), want) << "spill at " << spill << " bytes";
        EXPECT_TRUE(pending.rows.empty());
        // Read once more, as a part published again would be.
        EXPECT_EQ(listing_of({&pending}), want);
        ho_rows_clear(*pending.pending);
        EXPECT_EQ(ho_rows_count(*pending.pending), 0u);
    }
    ho_set_row_spill_bytes(size_t(8) << 20);
}

TEST(HostPendingRows, PartsPublishedInTurnShowEachRowOnce) {
    host_core_init();
    ho_set_row_spill_bytes(64);
    const int n = 3;
    HoTable first = matrix_head(n), second = matrix_head(n);
    for (int i = 0; i < 40; ++i) (i < 25 ? first : second).rows.push_back(matrix_row(i, n));
    const std::vector<std::string> want = listing_of({&first, &second});
    HoTable pending = matrix_head(n);
    pending.pending = ho_rows_new();
    std::vector<std::string> got;
    for (int part = 0; part < 2; ++part) {
        for (int i = part ? 25 : 0; i < (part ? 40 : 25); ++i) ASSERT_TRUE(ho_rows_append(*pending.pending, matrix_row(i, n)));
        std::vector<std::string> lines = listing_of({&pending});
        got.insert(got.end(), lines.begin(), lines.end());
        ho_rows_clear(*pending.pending);
    }
    EXPECT_EQ(got, want);
    ho_set_row_spill_bytes(size_t(8) << 20);
}

// The rows' file was made by the C library in /tmp whatever TMPDIR said: with /tmp full, a
// long table was lost although TMPDIR named a folder with room. It is made in the folder
// the host names (WORK, or TMPDIR), and nothing of it is left there.
TEST(HostPendingRows, TheFileIsMadeWhereTheHostSays) {
    host_core_init();
    namespace fs = std::filesystem;
    static std::string folder;
    folder = (fs::path(VT_TEST_BUILD_DIR) / ("spill_" + std::to_string(::getpid()))).string();
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Where the file of the store is: the folder of what its descriptor names.
    auto files_in = [](const std::string &dir) {
        int n = 0;
        for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string to = fs::read_symlink(e.path(), ec).string();
            if (!ec && to.compare(0, dir.size() + 1, dir + "/") == 0) n++;
        }
        return n;
    };
    ho_set_row_spill_bytes(64);
    for (bool through_tmpdir : {false, true}) {
        SCOPED_TRACE(through_tmpdir ? "TMPDIR" : "the host's folder");
        const char *saved = std::getenv("TMPDIR");
        const std::string before = saved ? saved : "";
        if (through_tmpdir) {
            ho_set_spill_folder(nullptr);
            ::setenv("TMPDIR", folder.c_str(), 1);
        } else {
            ho_set_spill_folder([] { return folder.c_str(); });
        }
        HoTable pending = matrix_head(3);
        pending.pending = ho_rows_new();
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(ho_rows_append(*pending.pending, matrix_row(i, 3)));
        ASSERT_TRUE(ho_rows_in_file(*pending.pending));
        EXPECT_EQ(files_in(folder), 1);
        EXPECT_TRUE(fs::is_empty(folder));
        ho_rows_clear(*pending.pending);
        EXPECT_EQ(files_in(folder), 0);
        if (saved) ::setenv("TMPDIR", before.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    ho_set_spill_folder(nullptr);
    ho_set_row_spill_bytes(size_t(8) << 20);
    fs::remove_all(folder);
}

}  // namespace
