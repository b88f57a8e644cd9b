// Inside of the host core: the implementations of the core's numbered services, which
// register.cpp puts into the root's tables, and the set-up calls of the root. Only
// host/core includes this header.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "host/core/host_core.h"
#include "module/host_services.h"
#include "module/invariant.h"
#include "module/status_codes.h"

HostMemory *hc_pool_create(int64_t initial, int block, uint32_t flags);
int hc_pool_destroy(HostMemory *pool);
int hc_error_state();
int hc_set_error_state(int state);
[[noreturn]] void hc_abort(int code, int flag);
int hc_internal_error(const char *fmt, va_list ap);
double hc_clock_value();
double hc_clock_seconds();
int hc_interrupted();
int hc_parse_integer(const char *text, int len, int *value);
int hc_upcase_locale(char *text, int len);
const char *hc_option_text(const char *name, int *status);
const char *hc_option_by_number(int number, int *status);
int hc_set_state_word(void *env, int value);
int64_t hc_startup_value(void *arg);
int hc_set_exit_callback(void (*callback)());
int hc_attach_session(void *env, ProcSession *session);
int hc_set_flag(int flag, int value);
void *hc_macro_table(void *env, HostTask *current);
int hc_set_macro_var(void *table, const char *name, int name_len, double value, int kind, int flags);

void host_core_register_services();

// The task blocks a step takes: listed from the step's start, and those it did not give
// back released at its end (after its tracked objects, whose releases may give blocks back).
void hc_step_blocks_begin();
void hc_step_blocks_release();

// Slots of the session's operation table.
inline constexpr int kSessionSlots = int(sizeof(HostSessionOps::slot) / sizeof(HostSessionOps::slot[0]));

// Sets up the session's operations and fields of events.cpp; called when the root is built.
void host_events_init(HostSession *session, HostSessionOps *ops);
// Operations of a thread object (HostThread.ops): slot kThreadWaitSlot waits on events.
const void *const *host_thread_ops();
// The calling thread's object (set by the start of every thread the host creates).
void hc_set_current_thread(HostThread *thread);
