// The table writer every layer shares: each request is built here in the protocol's
// order and goes through one check; the layer's answer to a failure is passed in.
#include "module/table_writer.h"

#include <cstring>

#include "module/host_services.h"
#include "module/invariant.h"
#include "module/output_object.h"

// The column types the host reads as attribute types of the same values.
static_assert(kOutTypeInt == kAttrInt && kOutTypeInt4 == kAttrInt4 && kOutTypeDouble == kAttrDouble);
static_assert(kOutTypeCounted == kAttrCounted && kOutTypeText == kAttrText);

namespace {

// Any negative length means "measure up to the NUL"; a length of 0 is taken as given and makes an
// empty text.
void *text_of(const char *s, int64_t length = -1) {
    return host_make_string(s, length < 0 ? static_cast<int64_t>(std::strlen(s)) : length);
}

}  // namespace

void mod_report_output_status(int status) { host_report_status(nullptr, status); }

bool mod_output_request(ModTableWriter &w, void *object, int method, int count, OutputAttr *attrs) {
    // Without an object (a problem built without an output object) nothing is written.
    if (w.failed || !object) {
        // The writer is latched without calling on_fail, since no status came back to answer. A
        // null output thus silently turns the create and all that follows on this writer into
        // skipped requests.
        w.failed = true;
        return false;
    }
    int status = mod_invoke_method(object, nullptr, method, count, attrs);
    // Zero and positive statuses both count as carried out; only a negative one is a failure.
    if (status >= 0) return true;
    // Set before the handler runs, and it stays set if the handler returns, even for a status the
    // handler lets pass.
    w.failed = true;
    w.on_fail(status);
    return false;
}

bool mod_table_create(ModTableWriter &w, const ModTableHead &head) {
    // Cleared ahead of the failure test, so that a create that is skipped or fails can't leave an
    // earlier table to be written to or published by mistake.
    w.table = w.handle = nullptr;
    if (w.failed) return false;
    // A head with every option given fills 11 of the 12 slots, so only one more attribute fits
    // before the array must grow.
    OutputAttr a[12];
    int k = 0;
    a[k++] = mod_attr_counted(kOutKeyKind, "rvx", 3);
    a[k++] = mod_attr_counted(kOutKeyClass, head.cls, static_cast<int64_t>(std::strlen(head.cls)));
    // The request fills in this slot with the new table, so its index (2 here) is kept for reading
    // it back below.
    const int created = k;
    a[k++] = mod_attr_object(kOutKeyCreated, nullptr);
    if (head.create_option) a[k++] = mod_attr_int(kOutKeyCreateOption, -1);
    if (head.template_path) a[k++] = mod_attr_text(kOutKeyTemplate, text_of(head.template_path));
    a[k++] = mod_attr_text(kOutKeyName, text_of(head.name));
    a[k++] = mod_attr_text(kOutKeyLabel, host_label_text(w.catalogue, head.label));
    if (head.caption) a[k++] = mod_attr_text(kOutKeyCaption, host_label_text(w.catalogue, head.label));
    if (head.table_option) a[k++] = mod_attr_int(kOutKeyTableOption, 1);
    if (head.table_flag) a[k++] = mod_attr_int(kOutKeyTableFlag, 1);
    if (head.table_count != 0) a[k++] = mod_attr_int(kOutKeyTableCount, head.table_count);
    VT_ASSERT(k <= 12);
    if (!mod_output_request(w, w.output, kOutCreate, k, a)) return false;
    w.table = a[created].value.p;
    // A request can succeed and still yield no table. This returns false with the writer not yet
    // marked failed; the next request addressed to the null table marks it.
    return w.table != nullptr;
}

bool mod_table_title(ModTableWriter &w, const char *property, void *text) {
    OutputAttr a[2] = {mod_attr_text(kOutKeyProperty, text_of(property)), mod_attr_text(kOutKeyValue, text)};
    return mod_output_request(w, w.table, kOutTitle, 2, a);
}

bool mod_table_column(ModTableWriter &w, const ModColumn &c) {
    // Tested here as well as in mod_output_request, so that no text objects are made for a request
    // that would be skipped.
    if (w.failed) return false;
    OutputAttr a[12];
    int k = 0;
    a[k++] = mod_attr_int(kOutKeyColumnType, c.type);
    a[k++] = mod_attr_text(kOutKeyName, text_of(c.name, c.name_len));
    a[k++] = mod_attr_storage(kOutKeyStorage, c.storage);
    if (c.width > 0) a[k++] = mod_attr_int(kOutKeyColumnWidth, c.width);
    if (c.label) a[k++] = mod_attr_text(kOutKeyLabel, c.label);
    if (c.header) a[k++] = mod_attr_text(kOutKeyTemplate, text_of(c.header));
    // Checked before the copy, as the caller sets more_count. The column's own attributes take 3
    // to 6 slots: with width, label and header all given, at most 6 further ones fit; with none of
    // them, 9.
    VT_ASSERT(c.more_count >= 0 && k + c.more_count <= 12);
    for (int i = 0; i < c.more_count; i++) a[k++] = c.more[i];
    return mod_output_request(w, w.table, kOutColumn, k, a);
}

bool mod_table_columns_end(ModTableWriter &w) { return mod_output_request(w, w.table, kOutColumnsEnd, 0, nullptr); }

bool mod_table_template(ModTableWriter &w, const char *path) {
    if (w.failed) return false;
    // The first two attributes share the key kOutKeyNone, so their order matters: slot 0 receives
    // the handle read back below, slot 1 passes the table.
    OutputAttr a[3] = {mod_attr_object(kOutKeyNone, nullptr), mod_attr_object(kOutKeyNone, w.table),
                       mod_attr_text(kOutKeyTemplate, text_of(path))};
    if (!mod_output_request(w, w.output, kOutTemplate, 3, a)) return false;
    w.handle = a[0].value.p;
    return true;
}

// The request carries no values; they are read through the storage pointers given with the
// columns, which must still be valid and already hold this row's values.
bool mod_table_row(ModTableWriter &w) { return mod_output_request(w, w.table, kOutAddRow, 0, nullptr); }

bool mod_table_end(ModTableWriter &w, bool partial) {
    OutputAttr a = mod_attr_int(kOutKeyPartial, 1);
    return mod_output_request(w, w.table, kOutEnd, partial ? 1 : 0, partial ? &a : nullptr);
}

// The handle is kept afterwards, so a table ended with partial set can take more rows and be
// published again.
bool mod_table_publish(ModTableWriter &w) {
    OutputAttr h = mod_attr_object(kOutKeyNone, w.handle);
    return mod_output_request(w, w.output, kOutPublish, 1, &h);
}

bool mod_table_finish(ModTableWriter &w) {
    if (!mod_table_end(w)) return false;
    return !w.handle || mod_table_publish(w);
}

// This bypasses mod_output_request: it neither tests nor sets the failed flag, so the entry can
// still be called after a failure as long as the table exists. A 0 may mean no table, no entry or
// the entry's own result.
int mod_table_fixed(ModTableWriter &w, int code, int count, OutputAttr *attrs) {
    if (!w.table) return 0;
    // The first word of a table object points to its class.
    const MethodClass *cls = *static_cast<const MethodClass *const *>(w.table);
    if (!cls || !cls->fixed) return 0;
    return cls->fixed(w.table, cls->fixed_context, static_cast<uint32_t>(code), count, attrs);
}

bool mod_factoid_item(ModTableWriter &w, const ModFactoidItem &item) {
    if (w.failed) return false;
    OutputAttr a[5];
    int k = 0;
    if (item.place != 0) a[k++] = mod_attr_int(kOutKeyPlace, item.place);
    a[k++] = mod_attr_text(kOutKeyLabel, host_label_text(w.catalogue, item.label));
    // The value is copied whole, then its key is overwritten in the copy, so whatever key the
    // caller gave it has no effect. The index moves on only with the second statement.
    a[k] = item.value;
    a[k++].key = kOutKeyValue;
    a[k++] = mod_attr_int(kOutKeyItemWidth, item.width);
    a[k++] = mod_attr_int(kOutKeyFormat, item.format);
    return mod_output_request(w, w.table, kOutFactoidItem, k, a);
}

bool mod_output_note(ModTableWriter &w, const ModNote &note) {
    OutputAttr a[4];
    int k = 0;
    a[k++] = mod_attr_text(kOutKeyNote, note.text);
    if (note.layout != 0) a[k++] = mod_attr_int(kOutKeyLayout, note.layout);
    if (note.full) a[k++] = mod_attr_int(kOutKeyFullForm, 1);
    if (note.align != 0) a[k++] = mod_attr_char(kOutKeyAlign, note.align);
    // Notes go to the output object and need no table, but they share the writer's failed flag:
    // after a failed table request, the same writer drops its notes too.
    return mod_output_request(w, w.output, kOutNote, k, a);
}
