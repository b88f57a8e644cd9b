// Fits of the examples with TECHNIQUE= NEWRAP, TRUREG, DBLDOG, CONGRA and NRLINS on
// both optimizer paths (the host's extension and the module's own optimizer) reach the
// estimates of the ridged Newton technique; the simplex techniques reach those of the
// default quasi-Newton technique within a small share of each standard error.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/e2e_kit.h"

namespace {

std::string with_option(std::string program, const std::string &option) {
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), option + " ");
    return program;
}

// The examples name a technique of their own; it goes first so that the one under test is
// the only one on the statement (a second TECHNIQUE= would not say which one ran).
std::string with_technique(std::string program, const std::string &technique) {
    const std::string head = "proc vantrel ";
    const std::size_t start = program.find(head);
    const std::size_t end = program.find(';', start);
    const std::size_t at = program.find("technique=", start);
    if (at != std::string::npos && at < end) {
        std::size_t stop = program.find_first_of(" ;\n", at);
        while (stop < end && program[stop] == ' ') ++stop;
        program.erase(at, stop - at);
    }
    return with_option(program, "technique=" + technique);
}

TEST(E2eTechniques, EveryTechniqueReachesTheNewtonEstimates) {
    const char *examples[] = {"examples/orange.qal", "examples/clinics.qal", "examples/seizures.qal"};
    // The reference is the ridged Newton fit: it has the lowest -2 log likelihood. GCONV is
    // measured with each technique's own curvature, and on orange, whose likelihood is nearly
    // flat in s2u, the first-order techniques (QUANEW too) meet it with a gradient of 4e-6 left
    // in s2u, 1.6 short of the optimum; tighter GCONV and ABSGCONV (and FCONV for CONGRA, whose
    // small steps there meet it first) take them there. NRLINS's
    // default GCONV test is met one iteration before the others' (s2e of orange is 1e-4 short).
    struct Technique {
        const char *options;
        const char *not_reached;   // example whose optimum the technique does not reach yet
    };
    const Technique techniques[] = {
        {"newrap", nullptr},
        {"trureg", nullptr},
        {"dbldog gconv=1e-14 absgconv=1e-9", nullptr},
        // CONGRA's Powell-Beale directions take the line search's default precision of 0.1:
        // on clinics, once g'g is below 0.1 the three-term directions pass its descent test
        // (an absolute slope bound of -0.01) while nearly orthogonal to the gradient, so
        // the run zig-zags and ends on FCONV 6e-5 short in b1. A line search to 0.01 takes
        // it to the optimum in 9 iterations.
        {"congra gconv=1e-14 absgconv=1e-9 fconv=1e-15 lsprecision=0.01", nullptr},
        {"nrlins gconv=1e-12", nullptr},
    };
    for (const char *example : examples) {
        const std::string program = read_file(example);
        QalRun reference = run_qal(with_technique(program, "nrridg"), "tech_ref.qal");
        ASSERT_EQ(reference.status, 0) << example << reference.listing;
        auto want = estimate_rows(reference.listing);
        ASSERT_FALSE(want.empty()) << example;
        for (const Technique &technique : techniques) {
            if (technique.not_reached && std::string(technique.not_reached) == example) continue;
            for (const char *path : {"", "znlp"}) {
                std::string what =
                    std::string(example) + " " + technique.options + (*path ? " own optimizer" : " extension");
                std::string p = with_technique(program, technique.options);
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

TEST(E2eTechniques, SimplexTechniquesReachTheQuasiNewtonEstimates) {
    for (const char *example : {"examples/orange.qal", "examples/clinics.qal"}) {
        std::string program = read_file(example);
        const std::string own = " technique=nrridg";
        if (program.find(own) != std::string::npos) program.erase(program.find(own), own.size());
        QalRun reference = run_qal(with_option(program, "technique=quanew"), "simplex_ref.qal");
        ASSERT_EQ(reference.status, 0) << example << reference.listing;
        auto want = estimate_rows(reference.listing);
        ASSERT_FALSE(want.empty()) << example;
        for (const char *technique : {"nmsimp", "nmsim2"}) {
            std::map<std::string, EstimateRow> extension;
            for (const char *path : {"", "znlp"}) {
                std::string what = std::string(example) + " " + technique + (*path ? " own optimizer" : " extension");
                std::string p = with_option(program, std::string("technique=") + technique);
                if (*path) p = with_option(p, path);
                QalRun r = run_qal(p, "simplex_run.qal");
                // Function values only: the check of the gradient at the end may doubt
                // the result with a warning.
                EXPECT_LE(r.status, 1) << what << r.log;
                auto got = estimate_rows(r.listing);
                ASSERT_EQ(got.size(), want.size()) << what;
                for (const auto &w : want) {
                    ASSERT_EQ(got.count(w.first), 1u) << what << " " << w.first;
                    EXPECT_NEAR(got[w.first].estimate, w.second.estimate, 0.05 * w.second.std_error)
                        << what << " " << w.first;
                }
                // Both paths take the same steps to the same point.
                if (!*path) extension = got;
                else
                    for (const auto &e : extension)
                        expect_rel(got[e.first].estimate, e.second.estimate, 1e-9, what + " " + e.first);
            }
        }
    }
}

}  // namespace
