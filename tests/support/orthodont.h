// nlme's Orthodont, a published data set the whole-program tests fit: the distance from the
// pituitary to the pterygomaxillary fissure (mm) of 16 boys and 11 girls at ages 8, 10, 12
// and 14, written as R's write.csv writes it.
#pragma once

#include <cstdio>
#include <string>

#include "tests/support/e2e_kit.h"

inline constexpr double kOrthodont[27][4] = {
    {26, 25, 29, 31},       {21.5, 22.5, 23, 26.5}, {23, 22.5, 24, 27.5},   {25.5, 27.5, 26.5, 27},
    {20, 23.5, 22.5, 26},   {24.5, 25.5, 27, 28.5}, {22, 22, 24.5, 26.5},   {24, 21.5, 24.5, 25.5},
    {23, 20.5, 31, 26},     {27.5, 28, 31, 31.5},   {23, 23, 23.5, 25},     {21.5, 23.5, 24, 28},
    {17, 24.5, 26, 29.5},   {22.5, 25.5, 25.5, 26}, {23, 24.5, 26, 30},     {22, 21.5, 23.5, 25},
    {21, 20, 21.5, 23},     {21, 21.5, 24, 25.5},   {20.5, 24, 24.5, 26},   {23.5, 24.5, 25, 26.5},
    {21.5, 23, 22.5, 23.5}, {20, 21, 21, 22.5},     {21.5, 22.5, 23, 25},   {23, 23, 23.5, 24},
    {20, 21, 22, 21.5},     {16.5, 19, 19, 19.5},   {24.5, 25, 28, 28}};

// The data set as a file of the work folder, every text quoted as R quotes it; the first
// sex_missing observations' Sex is R's missing text, a bare NA.
inline std::string orthodont_csv(const std::string &name, int sex_missing = 0) {
    std::string text = "\"distance\",\"age\",\"Subject\",\"Sex\"\n";
    for (int s = 0; s < 27; s++)
        for (int k = 0; k < 4; k++) {
            const bool male = s < 16;
            char subject[8];
            std::snprintf(subject, sizeof subject, "%c%02d", male ? 'M' : 'F', male ? s + 1 : s - 15);
            const std::string sex = 4 * s + k < sex_missing ? "NA" : male ? "\"Male\"" : "\"Female\"";
            text += CsvCell(kOrthodont[s][k]).text + "," + std::to_string(8 + 2 * k) + ",\"" + subject + "\"," +
                    sex + "\n";
        }
    return write_work_file(name, text);
}
