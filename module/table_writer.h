// The one writer of tables, factoids and notes on an output object, for every layer:
// the protocol's requests (create, title, column, end of columns, template, add row, end,
// publish, factoid item, note) and the one check of a failed request, whose answer the
// layer passes in with the catalogue of its table labels.
#pragma once

#include <cstdint>

#include "module/output_methods.h"
#include "module/output_records.h"

// A layer's answer to a failed request (a negative status). The optimizer and the
// numerical routines report it and go on without the output (mod_report_output_status);
// the procedure lets only the accepted status pass and otherwise ends the run with 120
// (mod_check_output_status).
typedef void (*ModOutputFailFn)(int status);

// Reports a failed status; the caller goes on without the output.
void mod_report_output_status(int status);

// Where the requests go, how a failure is answered, and the table being written. A
// failure is sticky: the first failed request (or one addressed to no object) is answered
// once and every later request of the writer is skipped. A layer that wants one table's
// failure to leave the next table alone makes a writer per table.
struct ModTableWriter {
    void *output;              // output object: creates, templates and publishes, takes the notes
    int catalogue;             // catalogue of the table labels (ModTableHead::label)
    ModOutputFailFn on_fail;   // the layer's answer to a failed request
    bool failed;               // a request failed: the later ones are skipped
    void *table;               // the table or factoid being written; create fills it in
    void *handle;              // its template handle; the template request fills it in
};

inline ModTableWriter mod_table_writer(void *output, int catalogue, ModOutputFailFn on_fail) {
    return ModTableWriter{output, catalogue, on_fail, false, nullptr, nullptr};
}

// Any request on object through the writer's check; true when it was carried out.
bool mod_output_request(ModTableWriter &w, void *object, int method, int count, OutputAttr *attrs);

// A create request on the output object. After the kind "rvx", the class and the created
// slot it sends, in this order: [kOutKeyCreateOption -1] [template] name label [label
// again as caption] [kOutKeyTableOption 1] [kOutKeyTableFlag 1] [kOutKeyTableCount].
struct ModTableHead {
    const char *name;
    int label;                            // an entry of the writer's catalogue
    const char *cls = "data";             // "data" or "factoid"
    bool create_option = false;
    const char *template_path = nullptr;  // a factoid's template, named at its creation
    bool caption = false;
    bool table_option = false;
    bool table_flag = false;
    int table_count = 0;                  // 0: not sent
};
// True when the table was created; it becomes the writer's table (no template handle yet).
bool mod_table_create(ModTableWriter &w, const ModTableHead &head);

// A title property of the table (kOutKeyProperty, kOutKeyValue): "Title", "TitleText1", ...
bool mod_table_title(ModTableWriter &w, const char *property, void *text);

// A column of the writer's table. Sends the type, the name and the storage, then the
// width, label, header and further attributes that are given.
struct ModColumn {
    int type;                             // a kOutType* code
    const char *name;
    const void *storage;                  // where the value is read at each added row
    int width = 0;                        // > 0: kOutKeyColumnWidth
    void *label = nullptr;                // a text object
    const char *header = nullptr;         // the template's generic column name
    int64_t name_len = -1;                // the name's length; -1: up to its NUL
    const OutputAttr *more = nullptr;     // further attributes, sent last
    int more_count = 0;
};
bool mod_table_column(ModTableWriter &w, const ModColumn &column);
bool mod_table_columns_end(ModTableWriter &w);

// Attaches the template at path to the writer's table and keeps the handle.
bool mod_table_template(ModTableWriter &w, const char *path);
bool mod_table_row(ModTableWriter &w);
// Ends the rows; partial: for now, more rows and another publish follow.
bool mod_table_end(ModTableWriter &w, bool partial = false);
// Publishes the table by the writer's template handle.
bool mod_table_publish(ModTableWriter &w);
// Ends the rows and publishes the table when a template is attached.
bool mod_table_finish(ModTableWriter &w);
// The table's fixed class entry (kOutFixedOptions, kOutFixedRelease); its status is not
// checked. 0 when the table has no such entry.
int mod_table_fixed(ModTableWriter &w, int code, int count, OutputAttr *attrs);

// An item of the writer's factoid: [place] label value width format.
struct ModFactoidItem {
    int place;                            // 1 or 2; 0: not sent
    int label;                            // an entry of the writer's catalogue
    OutputAttr value;                     // sent under kOutKeyValue
    int width;
    int format;
};
bool mod_factoid_item(ModTableWriter &w, const ModFactoidItem &item);

// A note under the output so far: the text, then the layout, full form and alignment
// that are given.
struct ModNote {
    void *text;
    int layout = 0;                       // 1 (2 for a second note); 0: not sent
    bool full = false;                    // kOutKeyFullForm 1
    char align = 0;                       // 'l', 'c' or 99; 0: not sent
};
bool mod_output_note(ModTableWriter &w, const ModNote &note);
