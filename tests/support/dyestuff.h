// A published data set the whole-program tests fit: lme4's Dyestuff, with the program of
// its one-way random-effects model.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"
#include "tests/support/lme4_batches.h"

// The yield of dyestuff in 5 preparations from each of 6 batches, as lme4 ships it, times
// scale, written as a data set of the work folder. Its ML fit has a closed form: b0 =
// 1527.5, s2e = 2451.25, s2u = 1388.3333, -2LL 327.3270599 (lmer, REML=FALSE: the same),
// plus 60 log(scale).
inline std::string dyestuff_csv(double scale) {
    std::vector<CsvLine> rows;
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 5; ++k) rows.push_back({std::string(1, static_cast<char>('A' + b)), kDyestuff[b][k] * scale});
    char name[64];
    std::snprintf(name, sizeof name, "dyestuff_%g.csv", scale);
    return write_csv(name, {"Batch", "Yield"}, rows);
}

// The model with the variances bounded above 0.
inline std::string dyestuff_program(double scale, const std::string &options, const std::string &start) {
    return "proc vantrel data='" + dyestuff_csv(scale) + "' " + options + ";\n  parms " + start +
           ";\n  bounds s2u > 0, s2e > 0;\n  model Yield ~ normal(b0 + u, s2e);\n"
           "  random u ~ normal(0, s2u) subject=Batch;\nrun;\n";
}
