// A published data set the whole-program tests fit: nlme's Orthodont.
#pragma once

#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

// nlme's Orthodont: the distance (mm) from the pituitary to the pterygomaxillary fissure of
// 27 children at ages 8, 10, 12 and 14 years, as nlme ships it.
struct OrthodontSubject {
    const char *subject;
    double distance[4];
};
inline constexpr OrthodontSubject kOrthodont[] = {
    {"M01", {26, 25, 29, 31}},     {"M02", {21.5, 22.5, 23, 26.5}}, {"M03", {23, 22.5, 24, 27.5}},
    {"M04", {25.5, 27.5, 26.5, 27}}, {"M05", {20, 23.5, 22.5, 26}}, {"M06", {24.5, 25.5, 27, 28.5}},
    {"M07", {22, 22, 24.5, 26.5}}, {"M08", {24, 21.5, 24.5, 25.5}}, {"M09", {23, 20.5, 31, 26}},
    {"M10", {27.5, 28, 31, 31.5}}, {"M11", {23, 23, 23.5, 25}},     {"M12", {21.5, 23.5, 24, 28}},
    {"M13", {17, 24.5, 26, 29.5}}, {"M14", {22.5, 25.5, 25.5, 26}}, {"M15", {23, 24.5, 26, 30}},
    {"M16", {22, 21.5, 23.5, 25}}, {"F01", {21, 20, 21.5, 23}},     {"F02", {21, 21.5, 24, 25.5}},
    {"F03", {20.5, 24, 24.5, 26}}, {"F04", {23.5, 24.5, 25, 26.5}}, {"F05", {21.5, 23, 22.5, 23.5}},
    {"F06", {20, 21, 21, 22.5}},   {"F07", {21.5, 22.5, 23, 25}},   {"F08", {23, 23, 23.5, 24}},
    {"F09", {20, 21, 22, 21.5}},   {"F10", {16.5, 19, 19, 19.5}},   {"F11", {24.5, 25, 28, 28}},
};

// One row per child and age (columns Subject, age, y), as a data set of the work folder.
inline std::string orthodont_csv(const std::string &name) {
    std::vector<CsvLine> rows;
    for (const OrthodontSubject &s : kOrthodont)
        for (int k = 0; k < 4; ++k) rows.push_back({std::string(s.subject), 8 + 2 * k, s.distance[k]});
    return write_csv(name, {"Subject", "age", "y"}, rows);
}
