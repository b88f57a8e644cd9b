// Calls of host objects by method number, the check of a failed output call, and
// the forwarders to a message object's print and report operations.
#pragma once

#include "module/output_records.h"

// Finds the method in the class chain (from cls, or the object's own class) and calls it.
int mod_invoke_method(void *object, const MethodClass *cls, int method, int count, OutputAttr *attrs);
// Reports a failed status; returns for the accepted output status, otherwise ends the run with 120.
void mod_check_output_status(int status);
int mod_msgobj_print(MessageObject *object, int kind, const char16_t *text, int64_t length, ...);
int mod_msgobj_report(MessageObject *object, int kind, uint32_t code, ...);

// Attribute builders.
OutputAttr mod_attr_int(int key, int32_t value);
OutputAttr mod_attr_double(int key, double value);
OutputAttr mod_attr_object(int key, void *object);
OutputAttr mod_attr_text(int key, void *text_object);
OutputAttr mod_attr_counted(int key, const char *text, int64_t length);
OutputAttr mod_attr_storage(int key, const void *storage);
OutputAttr mod_attr_char(int key, char c);

// Sets up the output manager (method 439) with all six attributes defined: the
// sixth is an explicit empty attribute (key 0, type 0), which the host skips.
int mod_output_manager_setup(void *manager);
