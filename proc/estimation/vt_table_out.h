// A result table on the procedure's output manager: create, columns bound to storage,
// template, rows, end and publish. A negative status goes to the frame's check, which
// lets the accepted output status pass; the table is then silently dropped.
#pragma once

#include <cstdint>

#include "module/output_object.h"

struct VtTable {
    void *obj = nullptr;
    void *tmpl = nullptr;
    bool dead = false;
};

// kind "rvx"/"data", the name, a label text of catalogue 0 and up to four further
// integer attributes given as key/value pairs (0 ends the list).
bool vt_table_create(void *manager, VtTable &t, const char *name, int label, const int *int_attrs = nullptr);
// Column of kind 3 (int), 5 (double), 6 (fixed buffer of width), 20 (counted text,
// NlpTextCell), 66 (host text object); label a text object or null; header a template
// header text or null.
void vt_table_column(VtTable &t, int kind, const char *name, int64_t name_len, const void *storage, int width,
                     void *label, const char *header);
void vt_table_columns_end(VtTable &t);
void vt_table_template(void *manager, VtTable &t, const char *path);
void vt_table_title(VtTable &t, void *text);
void vt_table_row(VtTable &t);
// Ends the table and, when publish is set, publishes it.
void vt_table_finish(void *manager, VtTable &t, bool publish = true);
// Copies the text of a numbered message into a blank-filled buffer of width bytes.
void vt_message_into(char *buffer, int width, int catalogue, int number);
double vt_missing();
bool vt_not_a_number(double x);
