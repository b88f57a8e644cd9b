// Result tables of the procedure through the output-object protocol.
#include "module/invariant.h"
#include "module/message_numbers.h"
#include "module/output_methods.h"
#include "proc/parse/vt_parse.h"

#include <cstring>

#include "module/host_services.h"

namespace {

bool ok(VtTable &t, int status) {
    if (status >= 0) return true;
    mod_check_output_status(status);
    t.dead = true;
    return false;
}

}  // namespace

bool vt_table_create(void *manager, VtTable &t, const char *name, int label, const int *int_attrs) {
    t = VtTable{};
    if (!manager) {
        t.dead = true;
        return false;
    }
    OutputAttr a[10] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "data", 4), mod_attr_object(kOutKeyCreated, nullptr),
                        mod_attr_text(kOutKeyName, host_make_string(name, static_cast<int64_t>(std::strlen(name)))),
                        mod_attr_text(kOutKeyLabel, host_label_text(kHostLabels, label))};
    int count = 5, k = 0;
    for (; int_attrs && int_attrs[k] && count < 10; k += 2) a[count++] = mod_attr_int(int_attrs[k], int_attrs[k + 1]);
    VT_ASSERT(!int_attrs || int_attrs[k] == 0);   // every attribute given found room

    if (!ok(t, mod_invoke_method(manager, nullptr, kOutCreate, count, a))) return false;
    t.obj = a[2].value.p;
    if (!t.obj) t.dead = true;
    return !t.dead;
}

void vt_table_column(VtTable &t, int kind, const char *name, int64_t name_len, const void *storage, int width,
                     void *label, const char *header) {
    if (t.dead) return;
    OutputAttr a[6] = {mod_attr_int(kOutKeyColumnType, kind), mod_attr_text(kOutKeyName, host_make_string(name, name_len)),
                       mod_attr_storage(kOutKeyStorage, storage)};
    int count = 3;
    if (width > 0) a[count++] = mod_attr_int(kOutKeyColumnWidth, width);
    if (label) a[count++] = mod_attr_text(kOutKeyLabel, label);
    if (header) a[count++] = mod_attr_text(kOutKeyTemplate, host_make_string(header, static_cast<int64_t>(std::strlen(header))));
    ok(t, mod_invoke_method(t.obj, nullptr, kOutColumn, count, a));
}

void vt_table_columns_end(VtTable &t) {
    if (!t.dead) ok(t, mod_invoke_method(t.obj, nullptr, kOutColumnsEnd, 0, nullptr));
}

void vt_table_template(void *manager, VtTable &t, const char *path) {
    if (t.dead) return;
    OutputAttr a[3] = {mod_attr_object(kOutKeyNone, nullptr), mod_attr_object(kOutKeyNone, t.obj),
                       mod_attr_text(kOutKeyTemplate, host_make_string(path, static_cast<int64_t>(std::strlen(path))))};
    if (ok(t, mod_invoke_method(manager, nullptr, kOutTemplate, 3, a))) t.tmpl = a[0].value.p;
}

void vt_table_title(VtTable &t, void *text) {
    if (t.dead) return;
    OutputAttr a[2] = {mod_attr_text(kOutKeyProperty, host_make_string("Title", 5)), mod_attr_text(kOutKeyValue, text)};
    ok(t, mod_invoke_method(t.obj, nullptr, kOutTitle, 2, a));
}

void vt_table_row(VtTable &t) {
    if (!t.dead) ok(t, mod_invoke_method(t.obj, nullptr, kOutAddRow, 0, nullptr));
}

void vt_table_finish(void *manager, VtTable &t, bool publish) {
    if (t.dead) return;
    if (!ok(t, mod_invoke_method(t.obj, nullptr, kOutEnd, 0, nullptr))) return;
    if (!publish || !t.tmpl) return;
    OutputAttr h = mod_attr_object(kOutKeyNone, t.tmpl);
    ok(t, mod_invoke_method(manager, nullptr, kOutPublish, 1, &h));
}

void vt_message_into(char *buffer, int width, int catalogue, int number) {
    std::memset(buffer, ' ', static_cast<size_t>(width));
    host_message_text(buffer, width, catalogue, number);
}
