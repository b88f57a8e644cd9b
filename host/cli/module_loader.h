// Loading the procedure module and running its steps.
#pragma once

#include <string>

#include "module/host_services.h"

struct LoadedModule {
    void *handle = nullptr;
    const void *image = nullptr;   // the image-information block
    void (*run_entry)() = nullptr;
    int (*stamp)(void *) = nullptr;
};

// Loads the module file, calls its entry with the root and checks its blocks.
// On failure returns false with a message in *error.
bool host_load_procedure_module(const std::string &path, LoadedModule *out, std::string *error);
// Where the module of this build lies.
std::string host_default_module_path();
// Registers the services of every room built into this host.
void host_register_all_services();
