// Whole programs through qal against independent references (brute-force integrals in
// long double), and options of the optimizer that must run to their end with an honest
// account of how they ended.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_kit.h"

namespace {

// --- Options of the optimizer ---

std::string with_option(std::string program, const std::string &option) {
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), option + " ");
    return program;
}

TEST(OptimizerOptions, FdintEstimatesItsIntervalsOnBothOptimizerPaths) {
    const std::string orange = read_file("examples/orange.qal");
    const auto want = estimates(run_qal(orange, "fdint_base.qal").listing);
    ASSERT_FALSE(want.empty());
    for (const char *option : {"fdint=obj", "fdint=all", "fdint=obj znlp", "fdint=all znlp", "fdint=obj fd"}) {
        QalRun r = run_qal(with_option(orange, option), "fdint.qal");
        ASSERT_EQ(r.status, 0) << option << r.log;
        auto got = estimates(r.listing);
        ASSERT_EQ(got.size(), want.size()) << option;
        for (const auto &w : want) expect_rel(got[w.first], w.second, 1e-4, std::string(option) + " " + w.first);
    }
}

}  // namespace
