// The host's output system as the rest of the host and its tests see it: output objects
// with numbered methods (the output root, managers, tables and factoids), the in-memory
// capture that tests assert on, the listing renderer, the print-line state and the
// number formatting they share. The only header of host/output that files outside the
// folder include.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/output_records.h"

// Kinds of a column's values: the attribute types kAttrInt and kAttrInt4 (integers),
// kAttrDouble, kAttrCounted and kAttrText, and this one, a character value of fixed width
// in the column's storage (its width in bytes, 8 without a width).
inline constexpr int kColumnFixedChar = 6;

// The width of a number that gives none.
inline constexpr int kNumberWidthDefault = 12;

// One cell as the row was added: the column's kind, and the value copied at that moment.
struct HoCell {
    int kind = 0;                  // as the column's kind
    int64_t i = 0;
    uint64_t bits = 0;             // the double, bit for bit
    std::string text;
};

struct HoColumn {
    std::string name, label, header;
    int kind = kAttrDouble;
    int width = 0;                 // 289 or 272; 0: by kind
    int format = kFormatBestFit;   // 270: decimals or a format code
    bool has_format = false;
    const void *storage = nullptr;
};

struct HoFactoidItem {
    int place = 1;
    std::string label;
    HoCell value;
    int width = kNumberWidthDefault;
    int format = kFormatBestFit;
};

// Rows on their way to the listing when the capture does not keep them: encoded, and past a
// few megabytes moved to a private temporary file (row_store.cpp).
struct HoRowStore;

struct HoTable {
    std::string kind;              // "data" or "factoid"
    std::string name, label, template_path;
    std::vector<std::string> titles;
    std::vector<HoColumn> columns;
    std::vector<std::vector<HoCell>> rows;
    std::vector<HoFactoidItem> items;
    std::vector<std::string> row_labels;   // a whole matrix's fixed-width row labels, when given
    bool columns_ended = false, ended = false, published = false;
    size_t rows_shown = 0;         // rows already on the listing (partial publishing)
    // Without kept rows, the rows added since the table was last on the listing; the
    // capture's rows then stay empty.
    std::shared_ptr<HoRowStore> pending;
};

// What reached the listing, in order: a table (index into tables) or a note.
struct HoEvent {
    bool is_note = false;
    int table = -1;
    std::string text;              // the note's text
    char align = 'l';
};

struct HoCapture {
    std::vector<HoTable> tables;   // every table created, in order
    std::vector<HoEvent> events;   // published tables and notes
};

const HoCapture &ho_capture();
// Empties the capture and releases the objects of earlier runs.
void ho_reset();
// When closed, creating a table answers with the accepted output status.
void ho_set_closed(bool closed);
// Whether tables keep their rows in the capture, for tests that read them (the default),
// or let each row go once it is on the listing: qal keeps none, so that a table of every
// parameter costs the host a row of memory, not the table. Without kept rows a table that
// has ended and is whole on the listing is let go as well (a call on its object then finds
// no table), and the capture lists no events: a step of many BY groups holds one group's
// tables, not all of them.
void ho_set_keep_rows(bool keep);
// The bytes of encoded rows a table holds in memory before it moves them to a file.
void ho_set_row_spill_bytes(size_t bytes);
// Where that file is made: the folder `folder` names when called (null, or without a
// folder: the one TMPDIR names); the system's temporary folder when none can take it.
void ho_set_spill_folder(const char *(*folder)());
// The display form of a captured text: without a leading severity marker.
std::string ho_display_text(const std::string &text);

// Number formatting shared by the renderer and the formatting services: exactly
// width characters, right-aligned; missing values show ".", special missing values blanks.
std::string ho_format_number(uint64_t bits, int width, int code);
std::string ho_format_cell(const HoCell &cell, int width, int code);

// The listing: lines through the core's listing sink, counted against the page.
void ho_listing_emit(const std::string &line);
void ho_listing_new_page();
// Renders the rows not yet on the listing, the kept ones and then the pending ones; false
// when pending rows could not be read back from their file (the rows read are shown).
bool ho_render_table(const HoTable &t);
void ho_render_note(const std::string &text, char align);

// The pending rows of a table: add one (false when its file cannot take it), visit each
// in order with one reused row until fn returns false (false when the file cannot give
// them back), let them go.
bool ho_rows_append(HoRowStore &store, const std::vector<HoCell> &row);
bool ho_rows_visit(HoRowStore &store, const std::function<bool(const std::vector<HoCell> &)> &fn);
void ho_rows_clear(HoRowStore &store);
size_t ho_rows_count(const HoRowStore &store);
// Whether some of the rows were moved to the file.
bool ho_rows_in_file(const HoRowStore &store);
std::shared_ptr<HoRowStore> ho_rows_new();

// The print state of line-mode printing.
PrintState *ho_print_state_record();
void ho_print_reset();

void host_output_register_services();
