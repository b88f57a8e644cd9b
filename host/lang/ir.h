// Statement IR of the programming language: expressions and statements as plain records
// held in index-linked arrays, so a program can be saved and rebuilt without addresses.
// The parser builds it; the compiler and the executor read it and never parse.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "host/lang/symbols.h"

// ---------------------------------------------------------------------------
// Expressions. A node refers to other nodes, symbols and texts by index; -1 means none.
enum ExprKind : uint8_t {
    kExprNumber = 1,     // numeric constant: number (a missing value is a NaN with missing_code)
    kExprString,         // character constant: text[text_at .. text_at+text_len)
    kExprSymbol,         // variable: symbol
    kExprArrayElem,      // array element: symbol (the array), args = subscripts ({*} not allowed)
    kExprUnary,          // op applied to a
    kExprBinary,         // a op b
    kExprCall,           // function call: name in text, args = arguments
    kExprIn,             // a IN (args): args are constants or ranges (kExprRange)
    kExprRange,          // lo:hi inside an IN list: a, b
};

enum ExprOp : uint8_t {
    kOpNone = 0,
    // unary
    kOpNeg, kOpPlus, kOpNot,
    // arithmetic
    kOpAdd, kOpSub, kOpMul, kOpDiv, kOpPow,
    kOpMin,              // ><
    kOpMax,              // <>
    kOpConcat,           // || and !!
    // comparison (character operands compare blank-padded)
    kOpEq, kOpNe, kOpLt, kOpLe, kOpGt, kOpGe,
    // logical
    kOpAnd, kOpOr,
};

struct ExprNode {
    uint8_t kind;            // ExprKind
    uint8_t op;              // ExprOp for kExprUnary and kExprBinary
    char missing_code;       // kExprNumber: 0 not missing, '.', '_' or 'A'..'Z' for special missings
    uint8_t parenthesized;   // written in parentheses in the source (kept for source text)
    int32_t line, column;    // source position of the node's first token
    int32_t a, b;            // operand nodes
    int32_t symbol;          // kExprSymbol, kExprArrayElem
    int32_t first_arg;       // index into ProgramIR.args of the first argument
    int32_t n_args;
    int32_t text_at;         // kExprString, kExprCall: offset in ProgramIR.text
    int32_t text_len;
    int32_t height;          // levels of nesting below the node (0 for a leaf): the walkers' recursion
    double number;           // kExprNumber
};

// ---------------------------------------------------------------------------
// Statements. Statements of one block are chained through `next` (-1 ends the block).
enum StmtKind : uint8_t {
    kStmtNull = 1,       // ";" alone
    kStmtAssign,         // target = value; target is kExprSymbol or kExprArrayElem
    kStmtIf,             // IF cond THEN body [ELSE else_body]; body/else_body are single statements
    kStmtDo,             // DO; body END;
    kStmtDoIter,         // DO [index = specs] [WHILE(cond) | UNTIL(until)]; body END;
    kStmtSelect,         // SELECT [(cond)]; WHEN chain in body; OTHERWISE in else_body
    kStmtWhen,           // WHEN (args) body: one entry of a SELECT's chain
    kStmtLeave,
    kStmtContinue,
    kStmtStop,
    kStmtAbort,          // ABORT [ABEND|RETURN] [code]: value = code expression or -1
    kStmtRetain,         // items: retained symbols with initial values
    kStmtArray,          // array record: symbol, dims, items (elements or initial values)
    kStmtLength,         // items: symbols with lengths
    kStmtFile,           // FILE LOG or FILE PRINT: file_target
    kStmtPut,            // items: put items
};

enum FileTarget : uint8_t { kFileLog = 1, kFilePrint = 2 };

// Item kinds of the `items` lists of RETAIN, ARRAY, LENGTH and PUT.
// RETAIN and ARRAY: an initial value applies to the symbols listed since the previous one
// (RETAIN a b 0 c 1: a and b start at 0, c at 1); ARRAY initial values fill the elements
// in order. LENGTH: $ and lengths are already applied to the symbols' items.
enum IrItemKind : uint8_t {
    kItemSymbol = 1,     // symbol (RETAIN, ARRAY element, LENGTH)
    kItemInitial = 2,    // initial value: expr is a constant (kExprNumber or kExprString)
    kItemPutExpr = 3,    // PUT expr (list form); symbol set when the item is a plain name
    kItemPutNamed = 4,   // PUT name= (named output)
    kItemPutText = 5,    // PUT 'literal': expr is a kExprString
    kItemPutNewline = 6, // PUT /
    kItemPutColumn = 7,  // PUT @expr (expr is the column)
    kItemPutSkip = 8,    // PUT +expr (expr is the number of columns)
    kItemArrayDim = 9,   // ARRAY dimension: lo..hi in lo, hi; hi = -1 for {*}
    kItemAll = 11,       // RETAIN _ALL_
    kItemDefaultLength = 14,  // LENGTH DEFAULT=n: length
};

struct IrItem {
    uint8_t kind;        // IrItemKind
    uint8_t is_char;     // LENGTH / RETAIN / ARRAY: declared with $
    uint8_t reserved[2];
    int32_t symbol;      // kItemSymbol, kItemPutNamed, kItemPutExpr when a plain name
    int32_t expr;        // initial value, PUT expression, column
    int32_t length;      // LENGTH: bytes; ARRAY elements: element length
    int32_t lo, hi;      // kItemArrayDim bounds (1-based default lo = 1)
};

// One value specification of an iterative DO: start [TO to [BY by]], chained with ",".
struct DoSpec {
    int32_t start;       // expression
    int32_t to;          // expression or -1 (a single value)
    int32_t by;          // expression or -1 (step 1)
    int32_t next;        // next DoSpec or -1
};

struct StmtNode {
    uint8_t kind;            // StmtKind
    uint8_t file_target;     // kStmtFile
    uint8_t array_temporary; // kStmtArray: _TEMPORARY_
    uint8_t array_char;      // kStmtArray: $ (character elements)
    int32_t line, column;    // position of the statement's first token
    int32_t next;            // next statement of the same block, or -1
    int32_t target;          // kStmtAssign: target expression; kStmtDoIter: index variable (expr) or -1
    int32_t value;           // kStmtAssign: value; kStmtIf, kStmtSelect: condition (-1: none);
                             // kStmtDoIter: WHILE condition or -1; kStmtAbort: code or -1
    int32_t until;           // kStmtDoIter: UNTIL condition or -1
    int32_t body;            // first statement of the body (IF then-part, DO, WHEN, SELECT's WHEN chain)
    int32_t else_body;       // IF else-part; SELECT's OTHERWISE statement (-1: none)
    int32_t do_spec;         // kStmtDoIter: first DoSpec or -1
    int32_t symbol;          // kStmtArray: the array's symbol
    int32_t first_arg;       // kStmtWhen: the WHEN values in ProgramIR.args
    int32_t n_args;
    int32_t first_item;      // RETAIN, ARRAY (dims then elements then initial values), LENGTH, PUT
    int32_t n_items;
    int32_t n_dims;          // kStmtArray: dimension items at the head of its items
    int32_t element_length;  // kStmtArray, kStmtLength default: bytes, 0 when not given
    int32_t depth;           // DO, SELECT, WHEN and THEN/ELSE parts around the statement (0 at the top)
};

// The compiler, the derivative code and the text writers walk expressions and statement
// bodies recursively; the parser refuses anything deeper, so that no program can exhaust
// the stack. Real programs stay far below both. A chain written flat (a + b - c ..., a
// long OR) is a tree as deep as the chain is long: the walkers follow the left operands of
// binary operators with a loop, so such a chain is one level, however long.
constexpr int32_t kIrMaxExprHeight = 1000;
constexpr int32_t kIrMaxStmtDepth = 1000;
// Each element of an array is a variable of its own.
constexpr int32_t kIrMaxArrayElements = 100000;

// Lines [from, to) of the generated text as it is parsed, appended at the event of the
// statement at (line, column); line 0 where no statement's event appended them.
struct GeneratedOrigin {
    int32_t from, to, line, column;
};

// The IR of one compile session: user statements first, in source order, then generated ones.
struct ProgramIR {
    std::vector<ExprNode> exprs;
    std::vector<int32_t> args;      // argument and value lists: expression indices
    std::vector<StmtNode> stmts;
    std::vector<IrItem> items;
    std::vector<DoSpec> do_specs;
    std::vector<char> text;         // string constants and function names, not terminated
    int32_t first_stmt = -1;        // top-level chain
    int32_t last_stmt = -1;
    int32_t generated_from = INT32_MAX;   // first expression of the generated statements
    // The first generated statement, and the statements whose events generated the lines of
    // the generated text: a run's notes and failures in a generated statement name the
    // user's statement rather than a line past the program's end.
    int32_t generated_stmts_from = INT32_MAX;
    std::vector<GeneratedOrigin> generated_origins;
    SymbolTable symbols;
};

// The text of a string constant or a call's name. The empty constant '' may be the only
// text a program has, so the pool can be empty: never index it at text_at.
inline std::string host_ir_text(const ProgramIR &ir, const ExprNode &x) {
    return x.text_len > 0 ? std::string(ir.text.data() + x.text_at, size_t(x.text_len)) : std::string();
}

// The binary operator nodes from e down through their left operands, e first, as far as
// `in_chain` (when given) accepts them; returns the operand below the last of them (e itself
// when e is not such a node). A walker evaluates that operand, then the nodes from the
// back of `spine`: the chain left to right, with no recursion on its length.
int32_t host_ir_left_spine(const ProgramIR &ir, int32_t e, std::vector<int32_t> *spine,
                           bool (*in_chain)(const ExprNode &) = nullptr);

// Between statements of a step's scan, parse and compile: a signal that asked the step to
// stop ends it here, with an ERROR line that says so. Nothing of the step is done before its
// statements are compiled, and a long program takes seconds to read and compile, which a
// stopped step need not wait for.
void host_lang_stop_if_interrupted();

// Builders used by the parser's actions; each returns the new node's index.
int32_t host_ir_number(ProgramIR *ir, double v, char missing_code, int32_t line, int32_t column);
int32_t host_ir_string(ProgramIR *ir, const char *s, size_t len, int32_t line, int32_t column);
int32_t host_ir_symbol(ProgramIR *ir, int32_t symbol, int32_t line, int32_t column);
int32_t host_ir_unary(ProgramIR *ir, uint8_t op, int32_t a, int32_t line, int32_t column);
int32_t host_ir_binary(ProgramIR *ir, uint8_t op, int32_t a, int32_t b);
// Call, array element and IN list take their arguments from the end of `args` (count n).
int32_t host_ir_call(ProgramIR *ir, const char *name, size_t len, const int32_t *args, int32_t n,
                     int32_t line, int32_t column);
int32_t host_ir_array_elem(ProgramIR *ir, int32_t symbol, const int32_t *args, int32_t n,
                           int32_t line, int32_t column);
int32_t host_ir_in(ProgramIR *ir, int32_t a, const int32_t *args, int32_t n);
int32_t host_ir_stmt(ProgramIR *ir, uint8_t kind, int32_t line, int32_t column);
// Appends statement s to the top-level chain.
void host_ir_append_top(ProgramIR *ir, int32_t s);
