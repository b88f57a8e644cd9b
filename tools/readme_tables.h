// The README's generated tables: the statements' options and the distributions as the
// grammar spells them, with the defaults and meanings that tools/readme_notes.txt gives,
// and the step statuses with the texts of the host's message catalogue and their ranks in
// qal's exit status. Each table stands between two marker lines of README.md,
//   <!-- generated: NAME ... -->  and  <!-- end: NAME -->,
// and is written again, whole, from these sources.
#pragma once

#include <string>

struct ReadmeSources {
    std::string readme;    // README.md as it stands
    std::string grammar;   // proc/parse/grammar/vantrel.grammar
    std::string notes;     // tools/readme_notes.txt
};

// README.md with every generated table written anew. False, with the reason in *why, when
// a marker has no section of notes or a section no marker, when a documented option is
// not in the grammar, or when an option the grammar gives (one with a spelling that is not
// hidden) has no note.
bool readme_generate(const ReadmeSources &in, std::string *out, std::string *why);
