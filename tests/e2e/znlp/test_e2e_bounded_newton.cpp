// NRLINS on fits whose first steps put a variance on its bound of 0 although
// the optimum is inside: the bound must be let go again, on both optimizer paths. The
// optimum is the default technique's on the same program.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_kit.h"

namespace {

std::string with_option(std::string program, const std::string &option) {
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), option + " ");
    return program;
}

std::string without(std::string program, const std::string &text) {
    const std::size_t at = program.find(text);
    if (at != std::string::npos) program.erase(at, text.size());
    return program;
}

TEST(E2eBoundedNewton, TechniquesLeaveABoundTheOptimumDoesNotTouch) {
    struct Case {
        const char *example;
        const char *edit_from, *edit_to;   // a change to the example's program
        const char *options;
    };
    const Case cases[] = {
        {"examples/clinics.qal", " technique=nrridg", "", "technique=nrlins"},
    };
    for (const Case &c : cases) {
        std::string program = read_file(c.example);
        if (*c.edit_from) program = without(program, c.edit_from);
        if (std::string(c.example) == "examples/clinics.qal")
            program.insert(program.find("  eta ="), "  bounds s2u >= 0;\n");
        const QalRun reference = run_qal(program, "bounded_ref.qal");
        ASSERT_EQ(reference.status, 0) << c.example << reference.listing;
        const double want = minus_two_ll(reference.listing);
        for (const char *path : {"", "znlp"}) {
            const std::string what = std::string(c.example) + " " + c.options + (*path ? " own optimizer" : " extension");
            std::string p = with_option(program, c.options);
            if (*path) p = with_option(p, path);
            const QalRun r = run_qal(p, "bounded_run.qal");
            EXPECT_EQ(r.status, 0) << what << r.log;
            EXPECT_NEAR(minus_two_ll(r.listing), want, 2e-5) << what;
        }
    }
}

}  // namespace
