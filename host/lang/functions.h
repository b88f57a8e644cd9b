// The function library of the programming language: each function with its value and,
// where it is smooth, its closed-form derivatives up to third order for the jet code.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of an evaluation: the value is usable, or the argument is outside the domain
// (the caller stores missing and counts a note).
enum LangFnStatus { kFnOk = 0, kFnDomain = 1, kFnOverflow = 2, kFnDivZero = 3 };

// Unary rule: f[0] value, f[1..order] derivatives at x. Called only with non-missing x.
typedef int (*LangUnaryFn)(double x, int order, double *f);
// Binary rule: f[0] value; with order >= 1 also fx fy; >= 2 fxx fxy fyy; 3: fxxx fxxy fxyy fyyy.
typedef int (*LangBinaryFn)(double x, double y, int order, double *f);

enum LangFnForm : uint8_t {
    kFnFormUnary = 1,      // one argument
    kFnFormBinary,         // two arguments
    kFnFormFold,           // min/max: any number of arguments folded pairwise, missing ignored
    kFnFormRound,          // round(x) or round(x, unit)
};

struct LangFunction {
    const char *name;
    uint8_t form;          // LangFnForm
    uint8_t smooth;        // 0: derivative zero everywhere it exists (floor, int, ...)
    LangUnaryFn unary;
    LangBinaryFn binary;
};

// Function of that name (case ignored), or null. Numbering is by position in the table.
const LangFunction *host_lang_function(const char *name, size_t len);
const LangFunction *host_lang_function_at(int index);
int host_lang_function_index(const LangFunction *f);

// Above this argument EXP overflows (log of the largest double): native code writes the EXP
// rule out and must refuse the same arguments.
inline constexpr double kLangExpArgMax = 709.782712893384;

// Rules shared with the operators.
int host_lang_pow_const(double x, double c, int order, double *f);   // x**c with c fixed
int host_lang_pow(double x, double y, int order, double *f);         // x**y, both varying
int host_lang_div(double x, double y, int order, double *f);         // x/y
int host_lang_min(double x, double y, int order, double *f);         // missing ignored
int host_lang_max(double x, double y, int order, double *f);

// Polygamma psi^(n)(x), n = 0..4; missing outside the domain.
double host_lang_polygamma(int n, double x);
// Standard normal distribution function and its inverse.
double host_lang_probnorm(double x);
double host_lang_probit(double p);
