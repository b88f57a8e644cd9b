// A published data set the whole-program tests fit: lme4's Dyestuff, and its program.
#pragma once

#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

// lme4's Dyestuff: the yield of dyestuff in 5 preparations from each of 6 batches, as
// lme4 ships it, times scale. Its ML fit has a closed form: s2e = 2451.25, s2u =
// 1388.3333, -2LL 327.3270599 (lmer, REML=FALSE: the same), plus 60 log(scale).
inline std::string dyestuff_program(double scale, const std::string &options, const std::string &start) {
    const int yield[6][5] = {{1545, 1440, 1440, 1520, 1580}, {1540, 1555, 1490, 1560, 1495},
                             {1595, 1550, 1605, 1510, 1560}, {1445, 1440, 1595, 1465, 1545},
                             {1595, 1630, 1515, 1635, 1625}, {1520, 1455, 1450, 1480, 1445}};
    std::vector<CsvLine> rows;
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 5; ++k) rows.push_back({std::string(1, static_cast<char>('A' + b)), yield[b][k] * scale});
    const std::string data = write_csv("dyestuff_" + std::to_string(static_cast<int>(scale)) + ".csv",
                                       {"Batch", "Yield"}, rows);
    return "proc vantrel data='" + data + "' " + options + ";\n  parms " + start +
           ";\n  bounds s2u > 0, s2e > 0;\n  model Yield ~ normal(b0 + u, s2e);\n"
           "  random u ~ normal(0, s2u) subject=Batch;\nrun;\n";
}
