// Reading a generated CSV file of a million observations (an id, a group, four
// numbers and a short text), and reading it back through a cursor and a binding.
#include "host/data/host_data.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace {

// Generates CSV files in the temporary directory and times loading them, then times a cursor that
// fetches bound variables from a loaded data set. The large file is written on first use, ahead of
// the timed loops, and shared by two benchmarks. Every open is followed by host_data_step_end once
// its data set is finished with. The cursor benchmark depends on its order: open, declare and
// close the binding, then rewind, read and fetch.
const std::string &big_file(int64_t rows) {
    static std::string path;
    // The first call fixes the file for the whole process, whatever rows a later call passes; both
    // callers here use 1000000.
    if (!path.empty()) return path;
    path = (std::filesystem::temp_directory_path() / "vt_bench_rows.csv").string();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    // The fixed seed gives the same numbers in every run, so timings compare like with like.
    std::mt19937_64 gen(7);
    std::normal_distribution<double> norm(10.0, 3.0);
    std::string out = "id,subject,time,dose,conc,weight,tag\n";
    char buf[32];
    for (int64_t r = 0; r < rows; r++) {
        out += std::to_string(r + 1);
        out += ',';
        // Ten consecutive rows share a subject (rows 0 to 9 get 0, rows 10 to 19 get 1), which
        // leaves the file sorted by subject.
        out += std::to_string(r / 10);
        for (int k = 0; k < 4; k++) {
            out += ',';
            auto e = std::to_chars(buf, buf + 32, norm(gen));
            // to_chars writes no terminating zero, so the length comes from the returned end
            // pointer.
            out.append(buf, e.ptr);
        }
        // Every seventh row, starting with the first, has a quoted text with a comma inside, so
        // the reader also meets fields it cannot split on commas alone.
        out += r % 7 ? ",oral\n" : ",\"iv, bolus\"\n";
        // Text is flushed once it passes 1 MiB, which bounds the memory used; the remainder is
        // written after the loop.
        if (out.size() > (1u << 20)) {
            std::fwrite(out.data(), 1, out.size(), f);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
    return path;
}

void quiet(int, int, const char *) {}

void BM_ReadCsvMillionRows(benchmark::State &state) {
    const std::string &p = big_file(state.range(0));
    host_data_set_report(quiet);
    for (auto _ : state) {
        HostDataSet *ds = nullptr;
        if (host_data_open_input(p.data(), p.size(), 1, &ds) != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(ds);
        host_data_step_end(1);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(p)));
}
BENCHMARK(BM_ReadCsvMillionRows)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A header of many columns: each name is checked against those before it, so the time per
// column must stay flat as the header grows (compare the arguments' per-item times).
void BM_ReadWideHeader(benchmark::State &state) {
    const int64_t ncols = state.range(0);
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("vt_bench_wide_" + std::to_string(ncols) + ".csv")).string();
    {
        std::string head, row;
        for (int64_t c = 0; c < ncols; c++) {
            // Three columns give the header v0,v1,v2 and the row 1,1,1.
            head += (c ? ",v" : "v") + std::to_string(c);
            row += c ? ",1" : "1";
        }
        std::FILE *f = std::fopen(p.c_str(), "wb");
        std::fputs((head + "\n" + row + "\n").c_str(), f);
        std::fclose(f);
    }
    host_data_set_report(quiet);
    for (auto _ : state) {
        HostDataSet *ds = nullptr;
        if (host_data_open_input(p.data(), p.size(), 1, &ds) != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(ds);
        host_data_step_end(1);
    }
    state.SetItemsProcessed(state.iterations() * ncols);
    std::filesystem::remove(p);
}
BENCHMARK(BM_ReadWideHeader)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The per-observation path: next read and fetch of five bound variables.
void BM_CursorReadAndFetch(benchmark::State &state) {
    const std::string &p = big_file(1000000);
    host_data_set_report(quiet);
    HostDataSet *ds = nullptr;
    host_data_open_input(p.data(), p.size(), 1, &ds);
    // Variables are numbered from 1 in header order: subject is 2, the four numbers are 3 to 6 and
    // tag is 7.
    int32_t subject = 2;
    hd_var_list_op(ds, 70, &subject, 1);
    ReadBinding *b = nullptr;
    double vals[4];
    char tag[10];
    hd_ds_bind_begin(ds, 5, &b);
    for (int k = 0; k < 4; k++) hd_ds_bind_var(b, 3 + k, 0, &vals[k], 8, 8, nullptr, nullptr);
    // The longest tag, "iv, bolus", has 9 characters and fits the 10 bytes. The bound buffers must
    // stay alive until the last fetch.
    hd_ds_bind_var(b, 7, 0, tag, 10, 8, nullptr, nullptr);
    hd_ds_bind_end(b);
    ObsCursor cur{};
    cur.ds = ds;
    int64_t n = 0;
    for (auto _ : state) {
        // Rewinding makes each pass read the whole data set again.
        hd_ds_rewind(ds, 'F');
        while (hd_ds_next_by_group(ds)) {
            for (;;) {
                hd_ds_read_next(&cur);
                // A null current observation ends the inner loop before anything is fetched, and
                // the outer loop asks for the next group.
                if (!cur.current) break;
                hd_ds_fetch_values(b, 0);
                benchmark::DoNotOptimize(vals);
                n++;
            }
        }
    }
    // n already adds up over all passes, so it is not multiplied by the iteration count.
    state.SetItemsProcessed(n);
    host_data_step_end(1);
}
BENCHMARK(BM_CursorReadAndFetch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
