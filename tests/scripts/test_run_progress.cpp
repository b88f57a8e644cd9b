// scripts/run and scripts/test as a user meets them: while they set up and build they say
// so on standard error, a line per stage and the build's own lines; once everything is built
// scripts/run says nothing, and standard output holds qal's listing alone, or the tests'
// results ending with CTest's summary, which CI reads. Stand-ins for cmake, dpkg, qal and
// ctest play the build tools, so the scripts' own logic is what runs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_tool(const fs::path &p, const std::string &body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
}

struct RunResult {
    int status;
    std::string out, err;
};

class RunProgress : public ::testing::Test {
protected:
    fs::path dir, tools, build;

    void SetUp() override {
        dir = fs::current_path() / "run_progress";
        fs::remove_all(dir);
        tools = dir / "tools";
        build = dir / "build";
        fs::create_directories(tools);
        fs::create_directories(build / "host" / "cli");
        // Every package is there.
        write_tool(tools / "dpkg", "exit 0\n");
        // Configuring writes the cache; a build answers from the file `build_says`: nothing
        // to do, two steps, or a failed step, each after Ninja's look at the globbed folders.
        write_tool(tools / "cmake",
                   "if [ \"$1\" != --build ]; then\n"
                   "  for a; do case \"$a\" in -B) next=1;; *) [ \"${next:-}\" = 1 ] && b=$a; next=;; esac; done\n"
                   "  echo 'CMAKE_COMPILE_WARNING_AS_ERROR:BOOL=OFF' > \"$b/CMakeCache.txt\"\n"
                   "  echo '-- Configuring done'; exit 0\n"
                   "fi\n"
                   "echo '[0/2] Re-checking globbed directories...'\n"
                   "case $(cat '" + (dir / "build_says").string() + "') in\n"
                   "  none) echo 'ninja: no work to do.';;\n"
                   "  work) echo '[1/2] Building CXX object host/cli/qal.cpp.o'; echo '[2/2] Linking CXX executable qal';;\n"
                   "  fail) echo '[1/2] Building CXX object host/cli/qal.cpp.o'; echo 'FAILED: host/cli/qal.cpp.o';\n"
                   "        echo 'qal.cpp:1: error: expected' >&2; exit 1;;\n"
                   "esac\n");
        write_tool(build / "host" / "cli" / "qal", "echo \"listing of $1\"; echo 'NOTE: the log' >&2\n");
        // The tests run in the build folder, with the options scripts/test was given.
        write_tool(tools / "ctest",
                   "echo \"tests in $(pwd): $*\"; echo 'Test #1: e2e ... Passed'; echo 'NOTE: a test' >&2\n"
                   "echo '100% tests passed, 0 tests failed out of 1'\n");
    }

    RunResult run(const std::string &script, const std::string &args, const std::string &build_says, bool configured) {
        std::ofstream(dir / "build_says") << build_says << "\n";
        fs::remove(build / "CMakeCache.txt");
        if (configured) std::ofstream(build / "CMakeCache.txt") << "CMAKE_COMPILE_WARNING_AS_ERROR:BOOL=OFF\n";
        const std::string cmd = "env -u VANTREL_WERROR PATH='" + tools.string() + ":" + std::getenv("PATH") +
                                "' VANTREL_BUILD_DIR='" + build.string() + "' " VT_SOURCE_DIR "/scripts/" + script +
                                " " + args + " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
        const int st = std::system(cmd.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_all(dir / "out"), read_all(dir / "err")};
    }
};

TEST_F(RunProgress, StagesWithWorkAreToldOnStandardErrorAndNothingElse) {
    const std::string tests_start = "test: running the tests with ";
    // ctest's line of where it ran and with what, up to the job count, and after it.
    const std::string tests_head = "tests in " + build.string() + ": --output-on-failure -j";
    const std::string tests_tail = " -R e2e\nTest #1: e2e ... Passed\n100% tests passed, 0 tests failed out of 1\n";
    struct Case {
        const char *what, *script, *build_says;
        bool configured;
        int status;
        std::string err_starts;     // the start of standard error
        bool build_lines, runs;     // runs: qal or ctest ran
    } cases[] = {
        {"everything built", "run", "none", true, 0, "NOTE: the log\n", false, true},
        {"a build to do", "run", "work", true, 0, "setup: building qal qalvantr with ", true, true},
        {"a tree to configure", "run", "none", false, 0, "setup: configuring the build in ", false, true},
        {"a build that fails", "run", "fail", true, 1, "setup: building qal qalvantr with ", true, false},
        {"tests, everything built", "test", "none", true, 0, tests_start, false, true},
        {"tests after a build", "test", "work", true, 0, "setup: building everything with ", true, true},
        {"tests in a tree to configure", "test", "none", false, 0, "setup: configuring the build in ", false, true},
        {"tests after a failed build", "test", "fail", true, 1, "setup: building everything with ", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool tests = std::string(c.script) == "test";
        const RunResult r = run(c.script, tests ? "-R e2e" : "prog.qal", c.build_says, c.configured);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
        if (tests) {
            // The tests' results alone on standard output, CTest's summary last, from the
            // build folder with the options given; their start told on standard error.
            if (c.runs) {
                EXPECT_EQ(r.out.rfind(tests_head, 0), 0u) << r.out;
                EXPECT_TRUE(r.out.size() > tests_tail.size() &&
                            r.out.compare(r.out.size() - tests_tail.size(), tests_tail.size(), tests_tail) == 0)
                    << r.out;
            } else {
                EXPECT_EQ(r.out, "") << r.out;
            }
            EXPECT_EQ(r.err.find(tests_start) != std::string::npos, c.runs) << r.err;
            EXPECT_EQ(r.err.find("NOTE: a test") != std::string::npos, c.runs) << r.err;
        } else {
            // The listing alone on standard output; the log after whatever setting up said.
            EXPECT_EQ(r.out, c.runs ? "listing of prog.qal\n" : "") << r.out;
            EXPECT_EQ(r.err.find("NOTE: the log") != std::string::npos, c.runs) << r.err;
        }
        EXPECT_EQ(r.err.find("[1/2] Building CXX object") != std::string::npos, c.build_lines) << r.err;
        EXPECT_EQ(r.err.find("no work to do"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Re-checking globbed directories") != std::string::npos, c.build_lines) << r.err;
        EXPECT_EQ(r.err.find("-- Configuring done"), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("error: expected"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
