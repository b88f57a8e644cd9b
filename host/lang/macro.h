// The macro processor of generated statement text: %macro/%mend with keyword parameters,
// %name(...) calls, %do/%to/%end loops and &name references (a period ends the name and is
// consumed; &a&b concatenates). It runs over the whole generated stream before parsing.
#pragma once

#include <string>
#include <vector>

struct MacroError {
    std::string macro;      // the macro being expanded, empty in open text
    int line;               // line of the generated text (1-based)
    std::string text;
};

// Expands text into out. Returns the number of errors (each also in errors).
int host_lang_macro_expand(const std::string &text, std::string *out, std::vector<MacroError> *errors);
