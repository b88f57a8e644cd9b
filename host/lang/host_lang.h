// The host language as the rest of the host sees it: the registration of its numbered
// services (the parse service and the compiler and program services), the generated
// statements of a compile session, the language's missing values, and the compiled
// program with its run-time instances for benchmarks and tests that run a program
// directly. This is the only header of host/lang that files outside the folder include.
#pragma once

#include <string>

#include "host/lang/missing_values.h"
#include "host/lang/program.h"
#include "module/host_services.h"

// Puts the parse service and the compiler and program services into the service table
// and hooks the compile sessions' release into the end of every step.
void host_lang_register_services();

// The generated-source stream of the compile area's session after the macro pass;
// errors are reported and counted. Returns the number of errors.
int host_lang_generated_text(CompileArea *area, std::string *text);
