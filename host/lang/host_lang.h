// The host language as the rest of the host sees it: the registration of its numbered
// services (the parse service and the compiler and program services), the generated
// statements of a compile session, the language's missing values, and the compiled
// program with its run-time instances for benchmarks and tests that run a program
// directly. This is the only header of host/lang that files outside the folder include.
#pragma once

#include <string>

#include "host/lang/macro.h"            // the macro processor
#include "host/lang/missing_values.h"
#include "host/lang/program.h"
#include "host/lang/session.h"          // the parse session, for fixtures that drive the parser directly
#include "module/host_services.h"

// Puts the parse service and the compiler and program services into the service table
// and hooks the compile sessions' release into the end of every step.
void host_lang_register_services();

// The generated-source stream of the compile area's session after the macro pass;
// errors are reported and counted. Returns the number of errors.
int host_lang_generated_text(CompileArea *area, std::string *text);

// Native code for a program's two code streams, compiled once the program has run often
// enough in the step to repay the compile (or at once, or never, as the policy says), and
// used by every instance in place of the executor with bit-identical results. A build
// without the compiler library keeps every program on the executor.
enum LangJitPolicy { kLangJitAuto = 0, kLangJitOff, kLangJitAlways };
// Process-wide; a host-internal switch for tests and benchmarks, not a user option.
void host_lang_jit_policy(int policy);
// Prepares native code for a finalized program (its instances pick it up when it is ready).
// Where the host may use more than one processor (HOST.CPUCOUNT above 1) the compile runs
// on a thread of its own while the runs go on; otherwise the run that starts it waits for it
// (but for a signal, which ends the wait and leaves the runs on the executor).
void host_lang_jit_attach(LangProgram *p);
// Waits for a compile of the program that runs beside its runs (returns at once without one).
void host_lang_jit_wait(const LangProgram *p);
// Whether a compile of the program runs on its own thread now.
bool host_lang_jit_compiling(const LangProgram *p);
// Whether a step stopped by a signal left a compile of its program still running (see
// program_services.cpp); sessions whose compile has ended since are freed here. The process
// must then end without its exit handlers, which take apart what the compile uses.
bool host_lang_compiles_left();
// At the end of a step: a note on the log where a program the step ran as often as native
// code repays stayed on the executor for a reason of its own (its size made the compile
// cost more than those runs save, or the translator could not compile it).
void host_lang_jit_report(const LangProgram *p);
// Whether the program's runs now go through native code.
bool host_lang_jit_ready(const LangProgram *p);
// Runs of the program (by all its instances) after which it is compiled; -1 when it has no
// native code to come.
long host_lang_jit_threshold(const LangProgram *p);
// The step expects at least this many further runs of the program (by all its instances):
// they count toward the threshold, so that a step sure to repay the compile has it at once.
void host_lang_jit_expect(const LangProgram *p, long runs);
