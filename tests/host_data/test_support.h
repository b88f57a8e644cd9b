// Shared fixture of the data-set tests: a scratch directory, captured messages, and
// helpers that open CSV text and read a data set back through the services.
#pragma once

#include "host/data/host_data.h"
#include "module/output_records.h"   // kMissingBits

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct Captured {
    int severity, number;
    std::string text;
};
// The function-local static in an inline function gives every source file that includes this
// header the same vector, so the callback and the assertions see one list. It lives for the whole
// process, which is why SetUp has to clear it.
inline std::vector<Captured> &captured() {
    static std::vector<Captured> v;
    return v;
}
// Copies the text into a std::string, so a captured message outlives the caller's buffer. The text
// must not be null.
inline void capture_report(int severity, int number, const char *text) {
    captured().push_back({severity, number, text});
}

// Copies the raw bytes so comparisons are exact: 0.0 and -0.0 compare equal as doubles but differ
// here (0 against 0x8000000000000000), and a NaN can be matched by its payload.
inline uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}
inline double from_bits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, 8);
    return v;
}

class DataTest : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        captured().clear();
        host_data_set_report(capture_report);
        host_data_reset_severity();
        // Everything a test writes stays in its build folder, WORK (made in TMPDIR) included.
        const std::filesystem::path build = VT_TEST_BUILD_DIR;
        std::filesystem::create_directories(build / "tmp");
        ::setenv("TMPDIR", (build / "tmp").c_str(), 1);
        // The process id keeps test processes running side by side out of each other's
        // directories.
        dir = build / ("vt_host_data_" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers of an earlier run that ended before TearDown and had the same process
        // id and test name.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        host_data_step_end(1);
        // Fault settings are not tied to a data set, so each kind is put back to 0 to keep one
        // test's setting from reaching the next.
        for (int k = 0; k < kFaultCount; k++) host_data_inject_fault(static_cast<HostDataFault>(k), 0);
        host_data_serve_columns(true);
        std::filesystem::remove_all(dir);
    }

    // Binary mode keeps line endings exactly as given. The temporary stream closes at the end of
    // its statement, so the file is complete before the path is returned.
    std::string write_file(const std::string &name, const std::string &text) {
        std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    static std::string read_text(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Each call rewrites the same in.csv, so a second call in one test replaces the first one's
    // text.
    HostDataSet *open_text(const std::string &text, int *status = nullptr) {
        std::string p = write_file("in.csv", text);
        HostDataSet *ds = nullptr;
        int st = host_data_open_input(p.data(), p.size(), 1, &ds);
        if (status) *status = st;
        return ds;
    }
    // Gives 0 when the lookup fails.
    static int var(HostDataSet *ds, const char *name) {
        int32_t v = 0;
        return hd_ds_find_var(ds, name, static_cast<int>(std::strlen(name)), &v, 0) == 0 ? v : 0;
    }
    static const VarDescriptor *info(HostDataSet *ds, int v) {
        const VarDescriptor *d = nullptr;
        hd_ds_var_info(ds, v, &d);
        return d;
    }
    // Every value of a numeric variable, read through a cursor and a binding.
    static std::vector<uint64_t> numeric_column(HostDataSet *ds, int v) {
        std::vector<uint64_t> out;
        ReadBinding *b = nullptr;
        double val;
        hd_ds_bind_begin(ds, 1, &b);
        // The binding holds the address of val, and each fetch overwrites it, so the value is
        // saved before the next read.
        hd_ds_bind_var(b, v, 0, &val, 8, 8, nullptr, nullptr);
        hd_ds_bind_end(b);
        ObsCursor cur{};
        cur.ds = ds;
        for (;;) {
            EXPECT_EQ(hd_ds_read_next(&cur), 0);
            // A null current row, not the return code, ends the loop.
            if (!cur.current) break;
            hd_ds_fetch_values(b, 0);
            out.push_back(bits(val));
        }
        hd_ds_bind_close(b);
        return out;
    }
    static std::vector<std::string> char_column(HostDataSet *ds, int v, int width) {
        std::vector<std::string> out;
        ReadBinding *b = nullptr;
        std::vector<char> buf(static_cast<size_t>(width));
        hd_ds_bind_begin(ds, 1, &b);
        hd_ds_bind_var(b, v, 0, buf.data(), width, 8, nullptr, nullptr);
        hd_ds_bind_end(b);
        ObsCursor cur{};
        cur.ds = ds;
        for (;;) {
            hd_ds_read_next(&cur);
            if (!cur.current) break;
            hd_ds_fetch_values(b, 0);
            // Takes the full width, so trailing blanks and NUL bytes stay in the result and
            // expected strings must be exactly that long.
            out.emplace_back(buf.data(), buf.size());
        }
        hd_ds_bind_close(b);
        return out;
    }
    // The number must match exactly, the text only in part; an empty part checks the number alone.
    bool messaged(int number, const std::string &part) const {
        for (auto &c : captured())
            if (c.number == number && c.text.find(part) != std::string::npos) return true;
        return false;
    }
};
