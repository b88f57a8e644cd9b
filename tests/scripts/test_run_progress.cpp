// scripts/run as a user meets it: while it sets up and builds it says so on standard error,
// a line per stage and the build's own lines; once everything is built it says nothing, and
// standard output holds qal's listing alone. Stand-ins for cmake, dpkg and qal play the
// build tools, so the script's own logic is what runs.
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
    }

    RunResult run(const std::string &build_says, bool configured) {
        std::ofstream(dir / "build_says") << build_says << "\n";
        fs::remove(build / "CMakeCache.txt");
        if (configured) std::ofstream(build / "CMakeCache.txt") << "CMAKE_COMPILE_WARNING_AS_ERROR:BOOL=OFF\n";
        const std::string cmd = "env -u VANTREL_WERROR PATH='" + tools.string() + ":" + std::getenv("PATH") +
                                "' VANTREL_BUILD_DIR='" + build.string() + "' " VT_SOURCE_DIR "/scripts/run prog.qal >'" +
                                (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
        const int st = std::system(cmd.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_all(dir / "out"), read_all(dir / "err")};
    }
};

TEST_F(RunProgress, StagesWithWorkAreToldOnStandardErrorAndNothingElse) {
    struct Case {
        const char *what, *build_says;
        bool configured;
        int status;
        std::string err_starts;     // the start of standard error
        bool build_lines, qal_runs;
    } cases[] = {
        {"everything built", "none", true, 0, "NOTE: the log\n", false, true},
        {"a build to do", "work", true, 0, "setup: building qal qalvantr with ", true, true},
        {"a tree to configure", "none", false, 0, "setup: configuring the build in ", false, true},
        {"a build that fails", "fail", true, 1, "setup: building qal qalvantr with ", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run(c.build_says, c.configured);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
        // The listing alone on standard output; the log after whatever setting up said.
        EXPECT_EQ(r.out, c.qal_runs ? "listing of prog.qal\n" : "") << r.out;
        EXPECT_EQ(r.err.find("NOTE: the log") != std::string::npos, c.qal_runs) << r.err;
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
