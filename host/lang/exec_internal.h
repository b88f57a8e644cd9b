// What the executor and the native code of a program share, so that both compute every
// value and derivative lane with the same routines: the jet rules, the failure record of a
// run, the loop limit, and the hook by which a run enters native code.
#pragma once

#include <cstdint>

#include "host/lang/program.h"

// How a group of the code ends.
enum { kRunEnd = 0, kRunStop, kRunAbort, kRunFail };

inline constexpr long kLangLoopLimit = 10000000;    // back edges per run before the run is stopped

// Jet rules on the lanes of one target pattern P (see exec.cpp): g = f(u), g = f(u, v) with
// the ten partials of f, and g = a b by Leibniz.
void jet_chain1(int K, const LangPattern &P, const double *f, const double *u, double *g);
void jet_chain2(int K, const LangPattern &P, const double *f, const double *u, const double *v, double *g);
void jet_mul(int K, const LangPattern &P, double a, double b, const double *u, const double *v, double *g);

// Records why and where a run stops (pc: the failing instruction of `code`) for the log and
// the instance; returns the executor's code of a failed run.
int host_lang_exec_fail(LangInstance *in, const LangCode *code, int32_t pc, int reason);

// Native code of one code stream of a program (jit.cpp), or null when the stream runs on
// the executor. Counts the runs that decide whether compiling pays.
struct LangNative;
const LangNative *host_lang_jit_find(const LangProgram *p, const LangCode *code, long *instance_runs);
// Runs the group starting at pc natively, as the executor's exec_group would: the same
// result code, abort code and loop count.
int host_lang_jit_group(const LangNative *n, int32_t pc, LangInstance *in, long *back_edges, double *abort_code);
