// Shared by the bad-program tests: the orange-tree program with extra options and
// statements, and a table runner that checks the exit status and a piece of the log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

// The orange-tree fit with extra PROC options and extra statements.
inline std::string orange(const std::string &options, const std::string &statements = "") {
    return "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' " + options +
           ";\n"
           "  parms b1=190 b2=700 b3=350 s2u=1000 s2e=60;\n"
           "  num = b1 + u1;\n"
           "  ex = exp(-(age - b2) / b3);\n"
           "  den = 1 + ex;\n"
           "  model circumference ~ normal(num / den, s2e);\n"
           "  random u1 ~ normal(0, s2u) subject=tree;\n" +
           statements + "run;\n";
}

inline std::string repeat(const std::string &s, int n) {
    std::string out;
    out.reserve(s.size() * size_t(n));
    for (int i = 0; i < n; i++) out += s;
    return out;
}

struct Case {
    const char *name;
    std::string program;
    int status;              // exit status of qal
    const char *message;     // a piece of the log that says what went wrong
};

inline void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        QalRun r = run_qal(c.program, std::string("bad_") + c.name + ".qal");
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << "\n" << r.log;
    }
}

