// Records the statement parser shares with the module by byte offset: the grammar
// descriptor the module supplies, the statement nodes and option slots the parser
// leaves, the parse result, and the action types the grammar's tables carry.
#pragma once

#include <cstddef>
#include <cstdint>

struct CompileArea;

// ---------------------------------------------------------------------------
// Grammar descriptor: one 328-byte record pointing at the module's constant tables.
struct GrammarDescriptor {
    uint16_t format;                 // 0: 1
    uint16_t first_nonterminal;      // 2: symbol number of N0 (= terminal count + 1)
    uint16_t n_terminals;            // 4: token number of "$$$"
    uint16_t n_cells;                // 6: cells of parse_table
    const int16_t *productions;      // 8: counts and symbols (actions negative)
    const uint16_t *production_offsets;  // 16
    const uint16_t *production_lhs;  // 24
    const int16_t *parse_table;      // 32
    const int16_t *parse_row_base;   // 40
    const uint16_t *action_types;    // 48
    const uint16_t *action_data_index;   // 56
    const int16_t *action_data;      // 64
    const uint8_t *keywords;         // 72
    const uint16_t *keyword_offsets; // 80
    const uint16_t *keyword_order;   // 88
    const uint8_t *delete_costs;     // 96
    const uint8_t *insert_costs;     // 104
    const uint16_t *cheapest_index;  // 112
    const uint16_t *cheapest_strings;    // 120
    uint16_t max_cost;               // 128: 127
    uint16_t cost_limit;             // 130: 63
    uint16_t n_cheapest_words;       // 132
    uint16_t reserved0;              // 134
    // 136: reserved area; this host reads the two words below when they are set.
    const uint16_t *nonterminal_label_offsets;  // 136: per nonterminal, offset in labels or 0xFFFF
    const char *nonterminal_labels;  // 144: NUL-terminated phrases for syntax messages
    uint16_t n_productions;          // 152
    uint16_t n_nonterminals;         // 154
    uint16_t n_actions;              // 156
    uint16_t reserved1;              // 158
    unsigned char reserved2[32];     // 160
    uint32_t n_token_classes;        // 192: 19
    unsigned char reserved3[132];    // 196
};
static_assert(sizeof(GrammarDescriptor) == 328);
static_assert(offsetof(GrammarDescriptor, productions) == 8);
static_assert(offsetof(GrammarDescriptor, cheapest_strings) == 120);
static_assert(offsetof(GrammarDescriptor, max_cost) == 128);
static_assert(offsetof(GrammarDescriptor, n_cheapest_words) == 132);
static_assert(offsetof(GrammarDescriptor, n_token_classes) == 192);

// Token classes: the first words of the keyword list, in this order.
enum TokenClass : uint16_t {
    kTokEnd = 1,        // ENDJB: ";"
    kTokName,           // NAMEX
    kTokString,         // QS
    kTokInt,            // INT
    kTokNumber,         // NBR
    kTokCompound,       // COMPOUND: name.name
    kTokFormat,         // FMT
    kTokDate,           // DATE: 'ddmmmyyyy'd
    kTokTime,           // TIME: 'hh:mm[:ss]'t
    kTokDateTime,       // DATETIME: 'ddmmmyyyy:hh:mm[:ss]'dt
    kTokMissing,        // MISSING: . ._ .A-.Z
    kTokNameLiteral,    // VLITERAL: 'text'n
    kTokCatName,        // CATNAME
    kTokDataSet,        // QALDS
    kTokReserved1, kTokReserved2, kTokReserved3, kTokReserved4, kTokReserved5,
    kTokClassCount = 19,
};

// Action types. 3, 5, 6, 17, 20, 33, 60, 74 and the events 77-83 are those the
// module's option and statement layouts rely on; the others are the host's own.
enum ActionType : uint16_t {
    kActOptNumber = 1,    // [] number just read -> pending slot (range checked)
    kActOptMissing = 2,   // [] missing value -> pending slot
    kActOpen = 3,         // [class] opens a statement node named by the keyword just read
    kActOptKeyText = 4,   // [] text of the keyword just read -> pending slot (8 bytes, blank padded)
    kActFlag = 5,         // [f] option flag f
    kActSlot = 6,         // [s] or [s, w] the next value goes to slot s
    kActOptLabel = 7,     // [] quoted string just read -> pending slot (length, text)
    kActNegate = 8,       // [] the next number is negated
    kActExprNumber = 9,   // [] push constant of the number token just read
    kActExprString = 10,  // [] push character constant
    kActExprMissing = 11, // [] push missing constant
    kActVarForm = 12,     // [form] BY list: 0 remembered name, 1 name range's last, 2 prefix, 3-5 _ALL_,
                          // _NUMERIC_, _CHARACTER_, 6-7 NUMERIC, CHARACTER before a range,
                          // 8 numbered range's last after NUMERIC or CHARACTER
    kActExprName = 13,    // [] remember the name just read
    kActExprSymbol = 15,  // [] remembered name -> symbol reference
    kActExprCall = 16,    // [] remembered name (args since mark) -> call or array element
    kActDataSet = 17,     // [s, mode, 0, 2, 2, k, 0] data-set name just read -> slot s
    kActExprElem = 18,    // [] remembered name [args since mark] -> array element
    kActMark = 19,        // [] marks the value stack (argument lists)
    kActRange = 20,       // [lo] or [lo, hi] range of the next number
    kActExprBinary = 21,  // [op]
    kActExprUnary = 22,   // [op]
    kActExprIn = 23,      // [] operand and values since mark -> IN
    kActExprParen = 24,   // [] marks the top expression as parenthesised
    kActAssign = 25,      // [] target, value -> assignment
    kActIf = 26,          // [] condition -> IF, the rest of the statement is its THEN part
    kActElse = 27,        // [] the rest of the statement is the ELSE part of the last IF
    kActDo = 29,          // [form] 0 DO; 1 iterative (index and specs); 2 DO WHILE; 3 DO UNTIL
    kActDoSpec = 30,      // [parts] 1 start, 2 start TO, 3 start TO BY (from the stack)
    kActCode = 33,        // [s, v] constant v -> slot s
    kActDoCond = 34,      // [which] 0 WHILE, 1 UNTIL condition of an iterative DO
    kActEnd = 36,         // [] END closes the innermost DO or SELECT
    kActSelect = 41,      // [has_expr]
    kActWhen = 42,        // [] values since mark -> WHEN; the rest is its statement
    kActOtherwise = 43,   // [] the rest of the statement is the OTHERWISE statement
    kActSimple = 44,      // [StmtKind] statement without operands
    kActAbort = 45,       // [has_code]
    kActListItem = 46,    // [IrItemKind] item for RETAIN, LENGTH, ARRAY, PUT
    kActListStmt = 47,    // [StmtKind] statement from the items since mark
    kActFile = 48,        // [target]
    kActRefuse = 49,      // [] statement not supported: message, skip to its end
    kActArray = 50,       // [] remembered name -> ARRAY statement being built
    kActArrayDim = 51,    // [form] 0 {*}, 1 hi, 2 lo:hi
    kActListBegin = 52,   // [s] begins the item list of slot s
    kActListName = 53,    // [mode] name just read -> item of the open list: 0 plain, 1 random
                          // effect, 2 with the pending CMPTMODEL role; [3, code] a variable-list
                          // keyword (1 _ALL_, 2 _NUMERIC_, 3 _CHARACTER_) as item with symbol -1;
                          // 4 the pending expression name, mentioned without counting as a use
    kActListExpr = 54,    // [] expression on the stack -> item of the open list
    kActListNumber = 55,  // [] number just read -> item of the open list
    kActListRange = 56,   // [] numbered range first-last (two names) -> items
    kActListEnd = 57,     // [] closes the open list into its slot
    kActRole = 58,        // [role] variable just read -> CMPTMODEL role list
    kActVarBegin = 59,    // [s] begins a variable-number list for slot s (BY, SUBJECT=)
    kActDiag = 60,        // [n] host diagnostic switch
    kActVarName = 61,     // [] name just read -> the open variable list
    kActParmsName = 62,   // [] PARMS: name just read joins the open group (a new group after values)
    kActParmsValue = 63,  // [] PARMS: number just read -> value of the open group
    kActParmsTo = 64,     // [with_by] PARMS: range value TO value [BY value]
    kActParmsEnd = 65,    // [] PARMS: closes the statement's groups into slots 1 and 2
    kActNumConst = 66,    // [] number just read -> value kept for the next list action
    kActStmtEnd = 67,     // [] end of a statement: finish pending IR
    kActDsOption = 68,    // [which] 0 "(" of data-set options just read, 1 its ")" just read
    kActByOrder = 69,     // [code] BY list: 1 DESCENDING (next variable), 2 NOTSORTED
    kActArrayAttr = 70,   // [which] ARRAY: 1 $ (character), 2 element length just read, 3 _TEMPORARY_
    kActDsName = 71,      // [form] data-set name token just read: 1 one level, 2 two levels, 3 quoted path
    kActVarRange = 72,    // [] numbered range: first name already listed, last name just read
    kActWordsBegin = 73,  // [s] begins the relation-mark word list of slot s
    kActWordsEnd = 75,    // [] closes the word list into its slot
    kActRelation = 74,    // [2, 1, op] relation mark of a BOUNDS or RESTRICT chain
    kActEventFirst = 77,  // 77..83: the module's parse events
    kActEventLast = 83,
};

// ---------------------------------------------------------------------------
// Statement nodes, option slots and the parse result.

// One 24-byte value slot of an OptionBlock.
struct OptionSlot {
    uint8_t present;      // 0: nonzero when the option was given
    uint8_t kind;         // 1: OptionSlotKind
    uint8_t width;        // 2: the w of the slot action (1 optimizer option, 2 keyword text, 5 label)
    uint8_t reserved[5];
    union {               // 8
        double number;    // numbers and keyword codes (missing values are NaN)
        void *object;     // data sets: a DataSetName record
        char text[8];     // VARDEF=: keyword text, blank padded
        int32_t count;    // lists: entry count; labels: text length
    };
    const void *items;    // 16: lists: item array; labels: text
};
static_assert(sizeof(OptionSlot) == 24);

enum OptionSlotKind : uint8_t {
    kSlotNumber = 1, kSlotKeyText = 2, kSlotDataSet = 3, kSlotItems = 4, kSlotLabel = 5,
    kSlotVarNumbers = 6,  // count n, then 3n int32: n variable numbers (0 until resolved), n symbol numbers
                          // (a BY list's entry -1 - k, before it is resolved, is the host's list form k),
                          // n order codes (1: DESCENDING precedes the variable)
    kSlotWords = 7,       // count n, then n int32 words (BOUNDS relation marks)
    kSlotDoubles = 8,     // count n, then n doubles (PARMS values)
};

// Item of a list slot: a name, an expression, a number or a relation position.
struct SlotItem {
    int32_t kind;         // SlotItemKind
    int32_t symbol;       // kSlotItemName: symbol number in the compile session
    int32_t expr;         // kSlotItemExpr: expression index in the session's IR
    int32_t line, column; // source position
    int32_t aux;          // role number (CMPTMODEL), value count (PARMS), or 0
    int32_t aux2;         // PARMS: first value index
    int32_t reserved;
    double number;        // kSlotItemNumber
};
static_assert(sizeof(SlotItem) == 40);
enum SlotItemKind : int32_t { kSlotItemName = 1, kSlotItemExpr = 2, kSlotItemNumber = 3 };

// A data-set name as written; the data room opens it.
struct DataSetName {
    uint8_t form;         // 1 one-level name, 2 library.member, 3 quoted path
    uint8_t mode;         // 1 input, 2 output
    uint8_t reserved[6];
    const char *library;  // not terminated; length below (0 for one-level names and paths)
    const char *member;   // member name or the path
    const char *options;  // text between the parentheses of data-set options, or null
    int32_t library_len, member_len, options_len;
    int32_t line, column;
};

// Bits of ParsedStatement.marks.
enum ParsedStatementMark : uint32_t {
    kStatementEventPassed = 0x04,   // the statement's event was passed to the module
    kStatementSkipped = 0x100,      // the statement was skipped after an error
};

// One parsed statement of the step, chained in source order.
struct ParsedStatement {
    ParsedStatement *next;      // 0
    char name[8];               // 8: statement keyword as written, upper case, blank padded
    int32_t line, column;       // 16: position of the statement keyword
    uint16_t statement_class;   // 24: class of the open action
    uint16_t event;             // 26: event raised at the statement's end, 0 when none
    uint32_t n_slots;           // 28
    uint32_t marks;             // 32: ParsedStatementMark bits
    int32_t index;              // 36: 0-based statement number in the step
    uint8_t flags[14];          // 40: option flags 0..111
    uint8_t reserved[2];
    OptionSlot *options;        // 56: the OptionBlock
};
static_assert(offsetof(ParsedStatement, name) == 8);
static_assert(offsetof(ParsedStatement, flags) == 40);
static_assert(offsetof(ParsedStatement, options) == 56);

inline bool vt_stmt_flag(const ParsedStatement *s, int f) {
    return (s->flags[f / 8] & (0x80 >> (f % 8))) != 0;
}

// The parse result; the same 400 bytes held the start-up record before the parse.
struct ParseResult {
    ParsedStatement *first;     // 0: chain of statement nodes, procedure statement first
    ParsedStatement *current;   // 8: node of the statement being parsed, null between statements
    uint16_t status;            // 16: 0, or 3000 after syntax errors (the module may write 3000)
    uint16_t reserved0;
    uint32_t n_syntax_errors;   // 20
    uint32_t n_compile_errors;  // 24: statements refused (not supported) and semantic errors
    uint32_t n_statements;      // 28
    void *host_session;         // 32: the host's compile session of this parse
    unsigned char reserved[400 - 40];
};
static_assert(sizeof(ParseResult) == 400);

// Event callback of host_parse_statements: (unused, unused, &event, compile area).
typedef int (*ParseEventFn)(void *, void *, const uint16_t *event, CompileArea *area);
