// Test fixture: program text through the host parser, the compiler and one instance.
#pragma once

#include <string>
#include <vector>

#include "host/lang/host_lang.h"

struct LangFixture {
    LangProgram prog;
    LangInstance inst;
    std::string error;

    // Parses text; returns false with `error` set when the parser refuses it.
    bool parse(const std::string &text);
    int32_t sym(const char *name);
    // Requests first derivatives of f by vars, then successively higher orders up to `order`;
    // returns every result number.
    std::vector<int32_t> request_all(const char *f, const std::vector<const char *> &vars, int order);
    bool compile();
    void set(const char *name, double v);
    double get(const char *name);
    int run(int mode = 1, int *failure = nullptr);
};
