// Every test program's temporary folder, in its build folder: made before main and named
// TMPDIR, so that what the host makes in the temporary folder (the WORK library, utility
// files), in the test's process or in a qal the test starts, stays in the build tree.
// vt_add_test links this file into every test program, which the build puts in its build
// folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// One per process, since the test programs of one folder run at once; removed with what is
// in it (what a qal that did not end cleanly left, too) when the program ends, and only by
// the process that made it: a forked child that ends without running qal leaves it.
struct TestTempFolder {
    const pid_t owner = ::getpid();
    std::string path;

    TestTempFolder() {
        std::error_code ec;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
        path = program.parent_path().string() + "/tmp-" + std::to_string(owner);
        if (!ec) std::filesystem::create_directories(path, ec);
        if (ec || ::setenv("TMPDIR", path.c_str(), 1) != 0) {
            std::fprintf(stderr, "The test's temporary folder %s cannot be made: %s\n", path.c_str(),
                         ec ? ec.message().c_str() : "TMPDIR cannot be set");
            std::abort();
        }
    }
    ~TestTempFolder() {
        std::error_code ec;
        if (::getpid() == owner) std::filesystem::remove_all(path, ec);
    }
    TestTempFolder(const TestTempFolder &) = delete;
    TestTempFolder &operator=(const TestTempFolder &) = delete;
};

const TestTempFolder temp_folder;

}  // namespace
