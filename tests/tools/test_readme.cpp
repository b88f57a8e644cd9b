// README.md's generated tables are what the grammar, tools/readme_notes.txt and the message
// catalogues give, so that they cannot drift from the language and the statuses; and the
// generator refuses sources that would leave an option undocumented or a note astray.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tools/readme_tables.h"

namespace {

// Holds the README generator to the project's own sources and to small texts kept here. The first
// test passes the real README, grammar and notes to readme_generate and expects the same README
// back, byte for byte; the others share kGrammar and kReadme and check exact rows or the reason
// for a refusal. read opens files in binary, so line ends are compared as stored, and it returns
// an empty string for a file it cannot open.
std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReadmeTables, ReadmeIsAsTheGeneratorWritesIt) {
    ReadmeSources in{read(VT_SOURCE_DIR "/README.md"), read(VT_SOURCE_DIR "/proc/parse/grammar/vantrel.grammar"),
                     read(VT_SOURCE_DIR "/tools/readme_notes.txt")};
    // Catches a README that could not be read before the generator's answer to an empty text can
    // confuse the result.
    ASSERT_FALSE(in.readme.empty());
    std::string out, why;
    ASSERT_TRUE(readme_generate(in, &out, &why)) << why;
    // On a difference: cmake --build build --target readme writes the tables again.
    EXPECT_EQ(out, in.readme);
    // The tables are there, not only their markers.
    for (const char *row : {"| `QPOINTS=` (QP, POINTS, P, NPOINTS, NP) | x >= 1 |", "| `MAXITER=` |",
                            "| 4 | warnings were issued | 1 |", "| 3000 | the procedure's statements have errors | 3 |",
                            "| `NEGBIN` (NB) | n, probability |", "| `NTHREADS=` | x >= -1 | 0 |"})
        EXPECT_NE(out.find(row), std::string::npos) << row;
}

// Each option shows another shape: an alias, an optional value, a choice of words, a bare flag.
// The spellings ending in $ are expected to stay out of the table: LOGN$ is not listed as an
// alias, and HIDDEN$ needs neither a row nor a note.
const char kGrammar[] =
    "stmt : \"PROC\" proc_opt* ;\n"
    "proc_opt \"an option\"\n"
    "  : (\"QPOINTS\" | \"QP\") \"=\" {slot 6} {range 1} num\n"
    "  | (\"LOGNOTE\" | \"LOGN$\") {flag 73} [ \"=\" {slot 92} {range 1 3} uint ]\n"
    "  | \"VARDEF\" \"=\" {slot 69 2} (\"DF\" | \"N\") {optkeytext}\n"
    "  | \"NOAD\" {flag 56}\n"
    "  | \"HIDDEN$\" {flag 1} ;\n"
    "num : INT {optnum} ;\nuint : INT {optnum} ;\n";

// The old table between the markers must be replaced, while the heading and the text around them
// must survive.
const char kReadme[] = "# R\n<!-- generated: opts -->\nold table\n<!-- end: opts -->\ntext\n";

TEST(ReadmeTables, OptionRowsFromTheGrammarAndTheNotes) {
    // The notes are in another order than the grammar's options, and the expected rows follow the
    // notes.
    const std::string notes = "[opts proc_opt]\nNOAD |  | no adaptation\nQPOINTS | chosen | points\n"
                              "LOGNOTE | off | notes\nVARDEF | N | the divisor\n";
    std::string out, why;
    ASSERT_TRUE(readme_generate({kReadme, kGrammar, notes}, &out, &why)) << why;
    // The value cells come from the grammar: {range 1} gives "x >= 1", {range 1 3} inside an
    // optional part gives "[= 1 to 3]", and VARDEF lists its words. The default and the meaning
    // come from the notes.
    EXPECT_EQ(out, "# R\n<!-- generated: opts -->\n"
                   "| Option | Value | Default | Meaning |\n|---|---|---|---|\n"
                   "| `NOAD` |  |  | no adaptation |\n"
                   "| `QPOINTS=` (QP) | x >= 1 | chosen | points |\n"
                   "| `LOGNOTE` | [= 1 to 3] | off | notes |\n"
                   "| `VARDEF=` | DF, N | N | the divisor |\n"
                   "<!-- end: opts -->\ntext\n");
}

TEST(ReadmeTables, SourcesThatWouldDriftAreRefused) {
    // A complete set of notes for kGrammar, so a case that uses it can fail only for the one thing
    // that case changes.
    const std::string all = "[opts proc_opt]\nNOAD |  | a\nQPOINTS | 1 | b\nLOGNOTE | 0 | c\nVARDEF | N | d\n";
    struct Case {
        const char *what;
        std::string readme, notes, reason;
    } cases[] = {
        {"an option without a note", kReadme, "[opts proc_opt]\nNOAD |  | a\nQPOINTS | 1 | b\nVARDEF | N | d\n",
         "LOGNOTE of proc_opt has no note"},
        {"a note the grammar lacks", kReadme, all + "MAXITER | 200 | e\n", "the note MAXITER"},
        {"a marker without notes", std::string(kReadme) + "<!-- generated: more -->\n<!-- end: more -->\n", all,
         "marks a table more"},
        {"notes without a marker", kReadme, all + "[more proc_opt]\n", "does not mark"},
        {"a marker without its end", "<!-- generated: opts -->\n", all, "no end marker"},
        {"a rule the grammar lacks", kReadme, "[opts model_dist]\n", "no rule model_dist"},
        {"a row that is not three cells", kReadme, "[opts proc_opt]\nNOAD | a\n", "a row is NAME"},
    };
    for (const Case &c : cases) {
        std::string out, why;
        EXPECT_FALSE(readme_generate({c.readme, kGrammar, c.notes}, &out, &why)) << c.what;
        // Only part of the message is matched, enough to show that the refusal came for the
        // intended reason and not for another.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

}  // namespace
