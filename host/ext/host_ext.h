// Host extensions: the registry of extensions by name behind the session's loader
// (slot 9), the optimizer extension hxznlo and the optimizer-output bridge qalnlopr.
#pragma once

#include <cstdint>

#include "module/host_services.h"
#include "module/services/znlo_records.h"

// Registers the extensions and sibling modules of this build and sets session slot 9
// and the module-loading services.
void host_ext_register_services();

// An extension opens a fresh handle per load.
typedef HostExtension *(*HostExtensionOpen)();
void host_ext_register(const char *name, HostExtensionOpen open);
// The session's loader: an ASCII name compared without case; null when not registered.
HostExtension *host_ext_load(void *session, const char16_t *name, int64_t length, int flags);

// hxznlo.
HostExtension *hxznlo_open();
// Fault injection for tests: the Nth call from now of the operation fails (1 = the
// next one); 0 switches it off.
enum HxznloFault { kHxznloFaultLoad = 0, kHxznloFaultCreate = 1, kHxznloFaultCovariance = 2 };
void hxznlo_fail_at(int fault, long n);
// Live instances, for tests that check destroy.
long hxznlo_live_instances();
// The result tables of the instance's last run that wait for the caller's covariance
// (the estimates with their standard errors, the Hessian and covariance matrices), when
// the optimizer's own printing is on: the output bridge prints them.
void hxznlo_print_results(ZnloInstance *inst);

// qalnlopr: its records are the module's (module/services/znlo_records.h).
int qalnlopr_entry(BridgeModule *record, int *out);
// Commands the sessions of this process received, for tests.
long qalnlopr_commands_seen(int code);
void qalnlopr_fail_load(bool fail);
// The module-loading services (0/85 and 0/81) over the sibling modules of this build.
int host_load_module_impl(void *record, const char *name, int a, int b, void **handle, int c);
int host_module_entry_impl(void *handle, void **entry);
