// Writes the generated tables of README.md in place:
//   vt_readme_gen README.md vantrel.grammar readme_notes.txt
// A README whose tables are as the sources give them is left untouched.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/grammar_reader.h"
#include "tools/readme_tables.h"

namespace {

bool read(const char *path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    grammar_tool = "vt_readme_gen";
    if (argc != 4) {
        std::fprintf(stderr, "usage: vt_readme_gen README.md vantrel.grammar readme_notes.txt\n");
        return 2;
    }
    ReadmeSources in;
    for (int i = 1; i <= 3; ++i)
        if (!read(argv[i], i == 1 ? &in.readme : i == 2 ? &in.grammar : &in.notes)) {
            std::fprintf(stderr, "vt_readme_gen: %s cannot be read\n", argv[i]);
            return 1;
        }
    std::string out, why;
    if (!readme_generate(in, &out, &why)) {
        std::fprintf(stderr, "vt_readme_gen: %s\n", why.c_str());
        return 1;
    }
    if (out == in.readme) return 0;
    std::ofstream o(argv[1], std::ios::binary | std::ios::trunc);
    o << out;
    if (!o.flush()) {
        std::fprintf(stderr, "vt_readme_gen: %s cannot be written\n", argv[1]);
        return 1;
    }
    return 0;
}
