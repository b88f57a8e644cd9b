// The numbers of the output protocol: the methods of the host's output objects, the
// keys of their attributes, the codes of a class's fixed entry and the commands of the
// optimizer-output bridge. The module calls them and the host answers them, so both
// sides name them here. Where a key's role belongs to the output system alone, the
// comment says what the module passes.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Methods, called through mod_invoke_method on the output root, a manager or a table.
inline constexpr int kOutCreate = 147;       // root: the output manager; manager: a table or factoid
inline constexpr int kOutFactoidItem = 164;  // factoid: one item (place, label, value, width, format)
inline constexpr int kOutColumnsEnd = 298;   // table: the columns are defined, rows follow
inline constexpr int kOutEnd = 299;          // table: the end of the rows (for now, with kOutKeyPartial)
inline constexpr int kOutTitle = 316;        // table: a title (kOutKeyProperty, kOutKeyValue)
inline constexpr int kOutAddRow = 329;       // table: a row read from every column's storage
inline constexpr int kOutColumn = 338;       // table: define a column
inline constexpr int kOutNote = 358;         // a note under the output so far
inline constexpr int kOutMatrix = 388;       // manager: a whole matrix in one request
inline constexpr int kOutTemplate = 422;     // manager: attach a template to a table; fills in the handle
inline constexpr int kOutPublish = 428;      // manager: publish a table by its template handle
inline constexpr int kOutAccept = 435;       // before the optimizer's option and estimate tables
inline constexpr int kOutSetup = 439;        // manager: its set-up, once after it is created

// ---------------------------------------------------------------------------
// Attribute keys (OutputAttr::key).
inline constexpr int kOutKeyNone = 0;            // no key: the template and publish objects go by
                                                 // position; also an empty slot (type 0)
inline constexpr int kOutKeyColumnType = 103;    // a column's value type: one of kOutType* below
inline constexpr int kOutKeyStorageForm = 105;   // a whole matrix's storage: "sb", "rb" or "db"
inline constexpr int kOutKeyName = 138;          // the name of a table or column
inline constexpr int kOutKeyKind = 143;          // "rvx" on every create
inline constexpr int kOutKeyCreated = 144;       // the object that create fills in
inline constexpr int kOutKeyClass = 146;         // "manager", "data" or "factoid"
inline constexpr int kOutKeyCreateOption = 148;  // -1 on every create and on the manager's set-up
inline constexpr int kOutKeyCaption = 267;       // a factoid's label again, a matrix's title
inline constexpr int kOutKeyFormat = 270;        // the format code of a value
inline constexpr int kOutKeyItemWidth = 272;     // the width of a factoid item's value
inline constexpr int kOutKeyAlign = 273;         // a note's alignment: 'l', 'c' or kOutAlignRuled
inline constexpr int kOutKeyLayout = 280;        // 1 (2 for a second note) on notes, matrices and
                                                 // the manager's set-up
inline constexpr int kOutKeyStorage = 285;       // where a column's value is read at each row
inline constexpr int kOutKeyValue = 287;         // a factoid item's value, a title's text, a
                                                 // column property's value
inline constexpr int kOutKeyColumnWidth = 289;   // the width of a column
inline constexpr int kOutKeyLabel = 296;         // the label of a table, column or factoid item
inline constexpr int kOutKeyPartial = 300;       // 1: the table ends for now and takes rows later
inline constexpr int kOutKeyProperty = 311;      // the name of a title or column property
inline constexpr int kOutKeyTableOption = 332;   // 1 on the iteration history (the fixed entry's options)
inline constexpr int kOutKeyTableCount = 333;    // on create: the contrasts' or estimates' count, else 1
inline constexpr int kOutKeyTableFlag = 336;     // 1 on create, beside kOutKeyTableCount
inline constexpr int kOutKeyTemplate = 339;      // a template's path; on a column, the template's
                                                 // generic column name
inline constexpr int kOutKeyFullForm = 371;      // 1: a note's full form (the short form omits
                                                 // it); also on matrices
inline constexpr int kOutKeyPlace = 376;         // a factoid item's place: 1 or 2
inline constexpr int kOutKeyCatalogue = 383;     // the manager's message catalogue
inline constexpr int kOutKeyMatrix = 389;        // a whole matrix's values
inline constexpr int kOutKeyRows = 390;          // a whole matrix's row count
inline constexpr int kOutKeyColumns = 391;       // a whole matrix's column count
inline constexpr int kOutKeyRowLabels = 399;     // a whole matrix's row labels as fixed-width texts
inline constexpr int kOutKeyRowLabelWidth = 400; // their width
inline constexpr int kOutKeyColumnNames = 402;   // a whole matrix's column names
inline constexpr int kOutKeyRowNames = 412;      // a whole matrix's row names
inline constexpr int kOutKeySetupOption = 440;   // 1 on the manager's set-up
inline constexpr int kOutKeyNote = 577;          // a note's text; the manager's set-up: its heading
inline constexpr int kOutKeySetupWord = 2558;    // the manager's set-up: the high half of the value 1

// ---------------------------------------------------------------------------
// Value types of a column (kOutKeyColumnType): what the output reads at the column's
// storage when a row is added. The numeric ones are the attribute types of the same values.
inline constexpr int kOutTypeInt = 3;            // int32_t
inline constexpr int kOutTypeInt4 = 4;           // int32_t (the optimizer's counters)
inline constexpr int kOutTypeDouble = 5;         // double
inline constexpr int kOutTypeFixedText = 6;      // a blank-padded buffer of the column's width
inline constexpr int kOutTypeCounted = 20;       // an OutputTextCell
inline constexpr int kOutTypeText = 66;          // the address of a host text object

// The cell a counted-text column reads: the length at byte 8, the text's address at 16.
struct OutputTextCell {
    int64_t zero;                                // unused, 0
    int64_t length;
    const char *text;
};
static_assert(sizeof(OutputTextCell) == 24);
static_assert(offsetof(OutputTextCell, length) == 8);
static_assert(offsetof(OutputTextCell, text) == 16);

// A note's alignment (kOutKeyAlign) that sets the text off by rules across the line, as a
// BY group's line before the group's output.
inline constexpr char kOutAlignRuled = 'r';

// ---------------------------------------------------------------------------
// Codes of a class's fixed entry, called directly (MethodClass::fixed).
inline constexpr int kOutFixedOptions = 1;       // options of a new table (kOutKeyTableOption)
inline constexpr int kOutFixedRelease = 4;       // release a table object after its end

// ---------------------------------------------------------------------------
// Commands of a session of the optimizer-output bridge qalnlopr, in the order sent.
inline constexpr int kBridgeBegin = 1010;
inline constexpr int kBridgeJob = 1011;          // only when the problem has a job at the solution
inline constexpr int kBridgeEnd = 1012;
