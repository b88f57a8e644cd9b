// Fits of the examples with TECHNIQUE= NEWRAP, TRUREG and NRLINS on both
// optimizer paths (the host's extension and the module's own optimizer) reach the
// estimates of the default quasi-Newton technique.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_kit.h"

namespace {

std::string with_option(std::string program, const std::string &option) {
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), option + " ");
    return program;
}

TEST(E2eTechniques, EveryTechniqueReachesTheNewtonEstimates) {
    const char *examples[] = {"examples/orange.qal", "examples/clinics.qal", "examples/seizures.qal"};
    // NRLINS's default GCONV test is met one iteration before the others' (s2e of orange
    // is 1e-4 short); a tighter one takes it to the same optimum.
    const char *techniques[] = {"newrap", "trureg", "nrlins gconv=1e-12"};
    for (const char *example : examples) {
        const std::string program = read_file(example);
        QalRun reference = run_qal(with_option(program, "technique=nrridg"), "tech_ref.qal");
        ASSERT_EQ(reference.status, 0) << example << reference.listing;
        auto want = estimate_rows(reference.listing);
        ASSERT_FALSE(want.empty()) << example;
        for (const char *technique : techniques) {
            for (const char *path : {"", "znlp"}) {
                std::string what = std::string(example) + " " + technique + (*path ? " own optimizer" : " extension");
                std::string p = with_option(program, std::string("technique=") + technique);
                if (*path) p = with_option(p, path);
                QalRun r = run_qal(p, "tech_run.qal");
                EXPECT_EQ(r.status, 0) << what << r.listing;
                auto got = estimate_rows(r.listing);
                EXPECT_EQ(got.size(), want.size()) << what;
                if (got.size() != want.size()) continue;
                for (const auto &w : want) {
                    EXPECT_EQ(got.count(w.first), 1u) << what << " " << w.first;
                    if (got.count(w.first) != 1u) continue;
                    expect_rel(got[w.first].estimate, w.second.estimate, 1e-5, what + " " + w.first);
                }
            }
        }
    }
}

}  // namespace
