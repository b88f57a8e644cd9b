// Fuzz target of the CSV reader: any bytes as a data file must load or be refused with a
// message, never crash, hang or read outside the text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/data/host_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = [] {
        host_data_set_report([](int, int, const char *) {});
        // The replay test names its build folder; a search prefers memory to disk.
        const char *tmp = std::getenv("TMPDIR");
        const char *dir = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/vt_fuzz_csv_" + std::to_string(getpid()) + ".csv";
    }();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    HostDataSet *ds = nullptr;
    if (host_data_open_input(path.data(), path.size(), 1, &ds) == 0) {
        // Walk the groups once, as a step does.
        while (hd_ds_next_by_group(ds) > 0) {
        }
    }
    host_data_step_end(1);
    host_data_reset_severity();
    std::remove(path.c_str());
    return 0;
}
