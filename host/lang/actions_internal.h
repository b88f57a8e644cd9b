// What the files of the parser's semantic actions share: the state of the actions while one
// text is parsed, and their steps by kind. actions.cpp dispatches every action and keeps the
// statement's life (begin, end, skip) and the parse of a text; actions_options.cpp builds
// statement nodes and their option values; actions_lists.cpp their item, variable and word
// lists and PARMS; actions_expr.cpp expression trees; actions_stmt.cpp the programming
// statements and their block structure (DO, IF/ELSE, SELECT/WHEN/OTHERWISE);
// actions_items.cpp the statements built from item lists (RETAIN, ARRAY, LENGTH, PUT).
// Only the actions*.cpp files of host/lang include this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/lang/parser.h"
#include "host/lang/session.h"

namespace lang_actions {

// The grammar's {ebinary} code that joins two IN-list bounds into a lo:hi range; it lies
// outside the operator codes of the IR.
constexpr uint16_t kRangeJoin = 64;

// The grammar opens the procedure statement with this class; BY and ID lists go to it.
constexpr int kProcStatementClass = 110;
// Option slots of a statement node: the procedure statement's options reach slot 101,
// every other statement's stay below 16.
constexpr uint32_t kProcStatementSlots = 102;
constexpr uint32_t kStatementSlots = 16;
// Diagnostic switches: an action value below 100 turns switch value % 32 on; 100 more
// turns it off again.
constexpr int kDiagSwitchOff = 100;

struct NameRef {
    std::string text;
    int32_t line, column;
    bool synthetic;
};

struct Block {
    int32_t stmt;        // the DO or SELECT statement
    int32_t owner_if;    // IF whose THEN part this DO is, or -1
    int32_t last;        // last statement of the body chain (or of the WHEN chain)
};

struct Attach {
    int32_t stmt = -1;   // statement that takes the next one
    int which = 0;       // 1 THEN, 2 ELSE, 3 WHEN body, 4 OTHERWISE
};

struct ParmsGroup {
    size_t first_name, n_names;
    size_t first_value, n_values;
};

struct Actions {
    LangSession *s;
    const std::string *source;   // the text being parsed
    const GrammarDescriptor *g;
    ParseResult *res;
    ParseEventFn event_fn;
    CompileArea *area;
    ProgramIR *ir;
    ParsedStatement *last_node = nullptr;
    int32_t n_nodes = 0;

    // Option values.
    ParsedStatement *cur = nullptr;
    int pending_slot = -1, pending_width = 0;
    std::string option_name;
    const Token *prev = nullptr;
    bool range_lo = false, range_hi = false;
    double lo = 0, hi = 0;
    bool negate = false;
    const Token *value_at = nullptr;
    Token minus_at_copy{};
    const Token *minus_at = nullptr;

    // Lists of the statement node.
    int list_slot = -1;
    std::vector<SlotItem> items;
    int var_slot = -1;
    std::vector<int32_t> var_syms, var_order;
    int next_order = 0;
    int32_t var_line = 0, var_column = 0;   // where the list's last entry was written
    char pending_type = 0;   // NUMERIC or CHARACTER before a name range: 'n' or 'c'
    bool notsorted = false;
    int words_slot = -1;
    std::vector<int32_t> words;
    int pending_role = 0;
    DataSetName *pending_ds = nullptr;
    int32_t dsopt_from = -1;
    std::vector<double> numconsts;
    std::vector<SlotItem> parms_names;
    std::vector<double> parms_values;
    std::vector<ParmsGroup> parms_groups;

    // Expressions and programming statements.
    std::vector<int32_t> vstack;
    std::vector<size_t> marks;
    std::vector<NameRef> names;
    std::vector<Block> blocks;
    Attach attach;
    int32_t last_if = -1;
    std::vector<int32_t> unit_ifs;
    bool unit_is_end = false;
    std::vector<int32_t> do_specs;
    int32_t do_while = -1, do_until = -1;
    std::vector<IrItem> prog_items;
    size_t length_from = 0;
    int32_t array_stmt = -1;
    bool expr_too_tall = false;   // reported for the current statement
    bool stmt_too_deep = false;   // reported for the text

    // -----------------------------------------------------------------------
    // Dispatch and the statement's life (actions.cpp). run carries out one action of the
    // descriptor; it returns 1 to have the rest of the statement skipped, else 0.
    int run(int type, const int16_t *d, int n, const Token *t);
    void statement_begin(const Token *first);
    void statement_skipped();
    void stmt_end();
    void parse_event(int type);

    void error(int32_t line, int32_t col, int32_t number, const std::string &text);
    void syntax_like(const Token *t, int32_t number, const std::string &text);
    static bool synthetic(const Token *t) { return !t || (t->flags & kTokSynthetic); }
    int32_t char_length(double v, const Token *t);
    int32_t intern(const std::string &name, int32_t line, int32_t col, uint32_t marks_);
    double token_number(const Token *t);
    const char *arena_text(const std::string &t);

    // -----------------------------------------------------------------------
    // Statement nodes and option values (actions_options.cpp).
    OptionSlot *slot(int k) {
        if (!cur || k < 0 || uint32_t(k) >= cur->n_slots) return nullptr;
        return &cur->options[k];
    }
    ParsedStatement *proc_node();
    void open(int cls, const Token *t);
    bool adopt_proc_node(int k, const Token *t);
    void set_flag(int f);
    void option_slot(const int16_t *d, int n, const Token *t);
    void option_range(const int16_t *d, int n);
    void option_negate(const Token *t);
    void store_number(double v, const Token *t);
    void store_missing();
    void store_key_text(const Token *t);
    void store_label(const Token *t);
    void store_code(int k, double v);
    void data_set_name(int form, const Token *t);
    void data_set_options(int which, const Token *t);
    void store_data_set(int k, int mode);
    void diag_switch(int which);

    // -----------------------------------------------------------------------
    // Item, variable and word lists; PARMS (actions_lists.cpp).
    template <class T>
    void store_list(int k, uint8_t kind, const std::vector<T> &v);
    int list_begin(int k, const Token *t);
    void list_item_name(int mode, int code, const Token *t);
    void list_expr();
    void list_number(const Token *t);
    void list_close();
    int var_begin(int k, const Token *t);
    void var_name(const Token *t);
    void var_range(const Token *t);
    bool var_numbered(const std::string &first, const Token *t, std::vector<std::string> *more);
    void var_form(int form, const Token *t);
    void var_entry(int32_t symbol, int32_t line, int32_t column);
    void by_order(int code);
    void words_begin(int k);
    void words_relation(int op);
    void words_end();
    bool numbered_range(const std::string &first, const std::string &last, std::vector<std::string> *out);
    void parms_name(const Token *t);
    void parms_value();
    void parms_to(bool with_by, const Token *t);
    void parms_add_value(double v);
    void finish_parms();

    // -----------------------------------------------------------------------
    // Expressions (actions_expr.cpp).
    int32_t pop();
    std::vector<int32_t> pop_to_mark();
    NameRef pop_name();
    void push_expr(int32_t k);
    int32_t name_expr(const NameRef &n);
    void array_elem(const NameRef &n, const std::vector<int32_t> &args, bool must_be_array);
    void expr_number(const Token *t);
    void expr_string(const Token *t);
    void expr_missing(const Token *t);
    void expr_name(const Token *t);
    void expr_call(bool must_be_array);
    void expr_binary(int op);
    void expr_unary(int op);
    void expr_in();
    void expr_paren();

    // -----------------------------------------------------------------------
    // Programming statements and their blocks (actions_stmt.cpp).
    bool too_deep(int32_t st, int32_t depth);
    void emit(int32_t st);
    int32_t new_stmt(uint8_t kind, const Token *at);
    void open_block(int32_t st);
    void assign();
    void if_then();
    int else_part(const Token *t);
    void do_spec(int parts);
    void do_cond(int which);
    void do_group(int form, const Token *t);
    void end_group(const Token *t);
    void select_group(bool has_expr, const Token *t);
    int when(const Token *t);
    int otherwise(const Token *t);
    void simple_stmt(int kind, const Token *t);
    void abort_stmt(bool has_code, const Token *t);
    void file_stmt(int target, const Token *t);
    int refuse(const Token *t);

    // -----------------------------------------------------------------------
    // Statements from item lists: RETAIN, ARRAY, LENGTH, PUT (actions_items.cpp).
    void array_begin();
    void array_dim(int form, const Token *t);
    void array_attr(int which, const Token *t);
    int list_item(int kind, const Token *t);
    void item_range(const Token *t);
    void item_length(const Token *t);
    void item_stmt(int kind, const Token *t);
};

}  // namespace lang_actions
