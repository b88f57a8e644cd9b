// Method calls on host objects: lookup by number through the class chain, the
// output-status check, and the message-object forwarders.
#include "module/output_object.h"

#include <cstring>

#include "module/message_numbers.h"
#include "module/output_methods.h"
#include "module/status_codes.h"

// Calls on host objects go out as a method number with an array of attributes. Callers fill the
// array with the builders below, and the lookup climbs the class chain to the first matching
// method and returns its status, or kStatusNoMethod when the chain ends. Message objects bypass
// this lookup and are called through their operation table.
int mod_invoke_method(void *object, const MethodClass *cls, int method, int count, OutputAttr *attrs) {
    if (!cls) cls = *static_cast<const MethodClass *const *>(object);
    for (; cls; cls = cls->parent) {
        // The masked number picks a chain, not a method: with mask 15, methods 147 and 435 both
        // land in bucket 3, hence the comparison of the full number.
        for (const MethodEntry *e = cls->buckets[static_cast<uint32_t>(method) & cls->mask]; e; e = e->next) {
            if (e->number == method) return e->desc->fn(object, e->context, e->desc->data, count, attrs);
        }
    }
    return static_cast<int>(kStatusNoMethod);
}

void mod_check_output_status(int status) {
    host_report_status(nullptr, status);
    // The accepted status passes whatever its severity bit says.
    HostStatus s = static_cast<HostStatus>(status);
    if (host_status_facility(s) == host_status_facility(kStatusAcceptedOutput) &&
        host_status_code(s) == host_status_code(kStatusAcceptedOutput))
        return;
    // Success is not tested for here, so callers pass only a status that has already failed.
    host_abort(kStatusOutputObject, 0);
}

int mod_msgobj_print(MessageObject *object, int kind, const char16_t *text, int64_t length, ...) {
    va_list ap;
    va_start(ap, length);
    int r = object->ops->print(object, kind, text, length, ap);
    va_end(ap);
    return r;
}

int mod_msgobj_report(MessageObject *object, int kind, uint32_t code, ...) {
    va_list ap;
    va_start(ap, code);
    int r = object->ops->report(object, kind, code, ap);
    va_end(ap);
    return r;
}

namespace {
OutputAttr blank_attr(int key, uint8_t type) {
    OutputAttr a;
    // Clearing the whole record zeroes the padding, the unused upper half of a 32-bit value and
    // the counted-text fields.
    std::memset(&a, 0, sizeof a);
    a.key = static_cast<uint16_t>(key);
    a.type = type;
    return a;
}
}  // namespace

OutputAttr mod_attr_int(int key, int32_t value) {
    OutputAttr a = blank_attr(key, kAttrInt);
    a.value.i32 = value;
    return a;
}
OutputAttr mod_attr_double(int key, double value) {
    OutputAttr a = blank_attr(key, kAttrDouble);
    a.value.d = value;
    return a;
}
OutputAttr mod_attr_object(int key, void *object) {
    OutputAttr a = blank_attr(key, kAttrObject);
    a.value.p = object;
    return a;
}
OutputAttr mod_attr_text(int key, void *text_object) {
    OutputAttr a = blank_attr(key, kAttrText);
    a.value.p = text_object;
    return a;
}
// The text bypasses the value union, and only its address is kept, so it must outlive the call
// that reads it.
OutputAttr mod_attr_counted(int key, const char *text, int64_t length) {
    OutputAttr a = blank_attr(key, kAttrCounted);
    a.length = length;
    a.text = text;
    return a;
}
// A column's storage is read again at each added row, so it must stay valid until the last one.
OutputAttr mod_attr_storage(int key, const void *storage) {
    OutputAttr a = blank_attr(key, kAttrStorage);
    a.value.p = const_cast<void *>(storage);
    return a;
}
OutputAttr mod_attr_char(int key, char c) {
    OutputAttr a = blank_attr(key, kAttrChar);
    a.value.i32 = c;
    return a;
}

int mod_output_manager_setup(void *manager) {
    OutputAttr attrs[6] = {
        mod_attr_int(kOutKeySetupOption, 1),
        blank_attr(kOutKeySetupWord, kAttrWord13),   // the high 32-bit half of the 64-bit value 1: 0
        mod_attr_int(kOutKeyCreateOption, -1),
        mod_attr_int(kOutKeyLayout, 1),
        mod_attr_text(kOutKeyNote, host_label_text(kHostLabels, kHostLabelProcTitle)),
        blank_attr(kOutKeyNone, 0),
    };
    // The count includes the trailing empty attribute.
    return mod_invoke_method(manager, nullptr, kOutSetup, 6, attrs);
}
