// Every program README.md shows runs as written: each code block of the README, indented or
// fenced, that holds a PROC VANTREL statement is run through qal in the source root, where
// the programs name the bundled examples' data sets, and must end no worse than its text
// says. A block ends in success unless a comment on the line before it gives the step
// status its text describes (`<!-- ... ends with status 4 ... -->`); qal's exit status may
// then be up to that status's rank, as the README's table of statuses ranks it.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

struct ReadmeProgram {
    int line;            // the block's first line in the README, from 1
    std::string text;    // the program as a user copies it
    int status;          // the step status its text allows
};

std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool blank(const std::string &s) { return s.find_first_not_of(" \t\r") == std::string::npos; }

bool holds_step(const std::string &block) {
    std::istringstream in(block);
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find_first_not_of(' ');
        if (a != std::string::npos && lower(line.substr(a)).rfind("proc vantrel", 0) == 0) return true;
    }
    return false;
}

// The code blocks that hold a step, each with the status the comment before it allows.
std::vector<ReadmeProgram> readme_programs(const std::string &readme) {
    std::vector<std::string> lines;
    std::istringstream in(readme);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    const std::regex marker(R"(^\s*<!--.*\bstatus (\d+)\b.*-->\s*$)");
    std::vector<ReadmeProgram> out;
    size_t i = 0;
    while (i < lines.size()) {
        const size_t start = i;
        std::string block;
        const size_t indent = lines[i].find_first_not_of(' ');
        if (indent != std::string::npos && indent <= 3 && lines[i].compare(indent, 3, "```") == 0) {
            for (++i; i < lines.size() && lines[i].find("```") == std::string::npos; ++i) block += lines[i] + "\n";
            ++i;
        } else if (lines[i].rfind("    ", 0) == 0 && !blank(lines[i]) && (i == 0 || blank(lines[i - 1]))) {
            // An indented block runs over blank lines to the last line indented by four.
            size_t end = i;
            for (size_t j = i; j < lines.size() && (blank(lines[j]) || lines[j].rfind("    ", 0) == 0); ++j)
                if (!blank(lines[j])) end = j;
            for (; i <= end; ++i) block += (blank(lines[i]) ? std::string() : lines[i].substr(4)) + "\n";
        } else {
            ++i;
            continue;
        }
        if (!holds_step(block)) continue;
        int status = 0;
        size_t k = start;
        while (k > 0 && blank(lines[k - 1])) --k;
        std::smatch m;
        if (k > 0 && std::regex_match(lines[k - 1], m, marker)) status = std::stoi(m[1]);
        out.push_back({int(start + 1), block, status});
    }
    return out;
}

// qal's exit status for each step status, from the README's table of statuses.
std::map<int, int> exit_ranks(const std::string &readme) {
    std::map<int, int> ranks;
    const std::regex row(R"(^\| (\d+) \| [^|]+ \| (\d) \|$)");
    std::istringstream in(readme);
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, m, row)) ranks[std::stoi(m[1])] = std::stoi(m[2]);
    return ranks;
}

TEST(ReadmePrograms, EveryProgramShownRunsAndEndsAsItsTextSays) {
    const std::string readme = read_file(E2E_SOURCE_DIR "/README.md");
    const std::vector<ReadmeProgram> programs = readme_programs(readme);
    const std::map<int, int> ranks = exit_ranks(readme);
    ASSERT_EQ(ranks.at(0), 0);
    // The first fit is among them: the blocks are found at all.
    bool first_fit = false;
    for (const ReadmeProgram &p : programs) first_fit = first_fit || p.text.find("examples/orange.csv") != std::string::npos;
    EXPECT_TRUE(first_fit);
    for (const ReadmeProgram &p : programs) {
        SCOPED_TRACE("README.md line " + std::to_string(p.line) + ":\n" + p.text);
        ASSERT_EQ(ranks.count(p.status), 1u) << "status " << p.status << " is not in the README's table";
        const QalRun r = run_qal(p.text, "readme_" + std::to_string(p.line) + ".qal");
        EXPECT_NE(r.log.find("ended with status"), std::string::npos) << r.log;
        EXPECT_GE(r.status, 0) << r.log;
        EXPECT_LE(r.status, ranks.at(p.status)) << r.log;
    }
}

}  // namespace
