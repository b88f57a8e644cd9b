// The host's semantic actions: statement nodes with option flags and slots, item and
// variable lists, data-set names, expression trees and the programming statements with
// their block structure (DO, IF/ELSE, SELECT/WHEN/OTHERWISE), and the parse of one text
// that drives them.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/lang/parser.h"
#include "host/lang/session.h"
#include "module/status_codes.h"

namespace {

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
    void error(int32_t line, int32_t col, int32_t number, const std::string &text) {
        host_lang_message(s, line, col, number, "%s", text.c_str());
        ++res->n_compile_errors;
        res->status = kStatusStatements;
    }
    void syntax_like(const Token *t, int32_t number, const std::string &text) {
        host_lang_message(s, t ? t->line : 0, t ? t->column : 0, number, "%s", text.c_str());
        ++res->n_syntax_errors;
        res->status = kStatusStatements;
    }
    static bool synthetic(const Token *t) { return !t || (t->flags & kTokSynthetic); }
    // A character length written in the program; 0 (the default length) after an error for a
    // value no character variable can have.
    int32_t char_length(double v, const Token *t) {
        if (v >= 1 && v <= 32767 && v == std::floor(v)) return int32_t(v);
        error(t ? t->line : 0, t ? t->column : 0, kMsgBadValue,
              "A character length must be a whole number from 1 to 32767.");
        return 0;
    }

    OptionSlot *slot(int k) {
        if (!cur || k < 0 || uint32_t(k) >= cur->n_slots) return nullptr;
        OptionSlot *o = &cur->options[k];
        return o;
    }
    ParsedStatement *proc_node() {
        ParsedStatement *p = res->first;
        return p && p->statement_class == kProcStatementClass ? p : nullptr;
    }
    int32_t intern(const std::string &name, int32_t line, int32_t col, uint32_t marks_) {
        int32_t k = host_sym_intern(&ir->symbols, name.data(), name.size(), line, col);
        host_sym_mark(&ir->symbols, k, marks_);
        return k;
    }

    // Value of the number token t, negated after a "-"; value_at is where it was written.
    double token_number(const Token *t) {
        double v = synthetic(t) ? 0.0 : t->value;
        value_at = negate ? minus_at : t;
        if (negate) v = -v;
        negate = false;
        return v;
    }

    // -----------------------------------------------------------------------
    // Statement nodes and option values.
    void open(int cls, const Token *t) {
        auto *node = static_cast<ParsedStatement *>(host_lang_alloc(s, sizeof(ParsedStatement)));
        std::memset(node->name, ' ', sizeof node->name);
        std::string w = synthetic(t) ? std::string("?") : t->text;
        for (size_t i = 0; i < w.size() && i < sizeof node->name; ++i) {
            char c = w[i];
            node->name[i] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        }
        node->line = t ? t->line : 0;
        node->column = t ? t->column : 0;
        node->statement_class = uint16_t(cls);
        node->index = n_nodes++;
        node->n_slots = cls == kProcStatementClass ? kProcStatementSlots : kStatementSlots;
        node->options = static_cast<OptionSlot *>(host_lang_alloc(s, sizeof(OptionSlot) * node->n_slots));
        if (last_node) last_node->next = node;
        else res->first = node;
        last_node = node;
        cur = node;
        res->current = node;
    }

    // BY and ID have no node of their own: their lists go to the procedure statement.
    bool adopt_proc_node(int k, const Token *t) {
        ParsedStatement *p = proc_node();
        if (!p) {
            error(t ? t->line : 0, t ? t->column : 0, kMsgStructure,
                  "BY and ID statements need the VANTREL statement before them.");
            return false;
        }
        if (p->options[k].present) {
            error(t ? t->line : 0, t ? t->column : 0, kMsgDuplicate,
                  k == 0 ? "Only one BY statement is allowed." : "Only one ID statement is allowed.");
            return false;
        }
        cur = p;
        return true;
    }

    void set_flag(int f) {
        if (!cur || f < 0 || f >= int(8 * sizeof cur->flags)) return;
        cur->flags[f / 8] |= uint8_t(0x80 >> (f % 8));
    }

    void store_number(double v, const Token *t) {
        OptionSlot *o = slot(pending_slot);
        if (!o) return;
        if (!synthetic(t) && ((range_lo && v < lo) || (range_hi && v > hi))) {
            char buf[256];
            std::string num = t->text.empty() ? std::to_string(v) : (v < 0 ? "-" : "") + t->text;
            if (range_lo && range_hi)
                std::snprintf(buf, sizeof buf, "The value %s of %s= is out of range: it must be between %g and %g.",
                              num.c_str(), option_name.c_str(), lo, hi);
            else
                std::snprintf(buf, sizeof buf, "The value %s of %s= is out of range: it must be at least %g.",
                              num.c_str(), option_name.c_str(), lo);
            syntax_like(value_at ? value_at : t, kMsgRange, buf);
        } else {
            o->present = 1;
            o->kind = kSlotNumber;
            o->width = uint8_t(pending_width);
            o->number = v;
        }
        range_lo = range_hi = false;
    }

    void store_code(int k, double v) {
        if (OptionSlot *o = slot(k)) {
            o->present = 1;
            o->kind = kSlotNumber;
            o->number = v;
        }
    }

    const char *arena_text(const std::string &t) {
        char *p = static_cast<char *>(host_lang_alloc(s, t.size() + 1));
        std::memcpy(p, t.data(), t.size());
        return p;
    }

    void data_set_name(int form, const Token *t) {
        auto *d = static_cast<DataSetName *>(host_lang_alloc(s, sizeof(DataSetName)));
        pending_ds = d;
        if (synthetic(t)) return;
        d->line = t->line;
        d->column = t->column;
        d->form = uint8_t(form);
        if (t->type == kTokNameLiteral) d->form = 1;
        std::string text = t->text;
        if (form == 2) {
            size_t dot = text.find('.');
            d->library = arena_text(text.substr(0, dot));
            d->library_len = int32_t(dot);
            text = text.substr(dot + 1);
        }
        d->member = arena_text(text);
        d->member_len = int32_t(text.size());
    }

    void store_data_set(int k, int mode) {
        OptionSlot *o = slot(k);
        if (!o || !pending_ds) return;
        pending_ds->mode = uint8_t(mode);
        o->present = 1;
        o->kind = kSlotDataSet;
        o->object = pending_ds;
        pending_ds = nullptr;
    }

    // -----------------------------------------------------------------------
    // Lists.
    void list_item_name(int mode, int code, const Token *t) {
        if (mode == 4) {  // the name of a pending expression, mentioned but not used
            NameRef n = pop_name();
            if (n.synthetic) return;
            SlotItem it{};
            it.kind = kSlotItemName;
            it.line = n.line;
            it.column = n.column;
            it.symbol = intern(n.text, n.line, n.column, 0);
            items.push_back(it);
            return;
        }
        if (synthetic(t)) return;
        SlotItem it{};
        it.kind = kSlotItemName;
        it.line = t->line;
        it.column = t->column;
        if (mode == 3) {  // a variable-list keyword, by its code
            it.symbol = -1;
            it.aux = code;
        } else {
            it.symbol = intern(t->text, t->line, t->column, kSymReferenced | (mode == 1 ? uint32_t(kSymEffect) : 0u));
            if (mode == 2) it.aux = pending_role;
        }
        items.push_back(it);
    }

    // Copies v into the session's storage as the list of slot k (count, then the array).
    template <class T>
    void store_list(int k, uint8_t kind, const std::vector<T> &v) {
        OptionSlot *o = slot(k);
        if (!o) return;
        auto *arr = static_cast<T *>(host_lang_alloc(s, sizeof(T) * (v.size() + 1)));
        if (!v.empty()) std::memcpy(arr, v.data(), sizeof(T) * v.size());
        o->present = !v.empty();
        o->kind = kind;
        o->count = int32_t(v.size());
        o->items = arr;
    }

    void list_close() {
        if (list_slot >= 0) {
            store_list(list_slot, kSlotItems, items);
            list_slot = -1;
        }
        if (var_slot >= 0) {
            if (OptionSlot *o = slot(var_slot)) {
                size_t n = var_syms.size();
                auto *arr = static_cast<int32_t *>(host_lang_alloc(s, sizeof(int32_t) * (3 * n + 1)));
                for (size_t i = 0; i < n; ++i) {
                    arr[n + i] = var_syms[i];
                    arr[2 * n + i] = var_order[i];
                }
                o->present = 1;
                o->kind = kSlotVarNumbers;
                o->reserved[0] = notsorted ? 1 : 0;
                o->count = int32_t(n);
                o->items = arr;
            }
            var_slot = -1;
        }
        items.clear();
        var_syms.clear();
        var_order.clear();
    }

    void var_name(const Token *t) {
        if (synthetic(t)) return;
        var_syms.push_back(intern(t->text, t->line, t->column, kSymReferenced));
        var_order.push_back(next_order);
        next_order = 0;
    }

    // first-last numbered range: both names end in digits with the same prefix.
    bool numbered_range(const std::string &first, const std::string &last, std::vector<std::string> *out) {
        auto split = [](const std::string &n, std::string *prefix, long *num, size_t *digits) {
            size_t k = n.size();
            while (k > 0 && n[k - 1] >= '0' && n[k - 1] <= '9') --k;
            if (k == n.size() || k == 0 || n.size() - k > 9) return false;
            *prefix = n.substr(0, k);
            *num = std::atol(n.c_str() + k);
            *digits = n.size() - k;
            return true;
        };
        std::string p1, p2;
        long a, b;
        size_t d1, d2;
        if (!split(first, &p1, &a, &d1) || !split(last, &p2, &b, &d2)) return false;
        if (host_sym_upper(p1.data(), p1.size()) != host_sym_upper(p2.data(), p2.size()) || b < a || b - a > 100000) return false;
        for (long k = a + 1; k <= b; ++k) out->push_back(p1 + std::to_string(k));
        return true;
    }

    // -----------------------------------------------------------------------
    // Expressions.
    int32_t pop() {
        if (vstack.empty()) return host_ir_number(ir, 0, '.', 0, 0);  // only after a failed repair
        int32_t e = vstack.back();
        vstack.pop_back();
        return e;
    }
    std::vector<int32_t> pop_to_mark() {
        size_t m = marks.empty() ? vstack.size() : marks.back();
        if (!marks.empty()) marks.pop_back();
        if (m > vstack.size()) m = vstack.size();
        std::vector<int32_t> args(vstack.begin() + long(m), vstack.end());
        vstack.resize(m);
        return args;
    }
    NameRef pop_name() {
        if (names.empty()) return NameRef{"", 0, 0, true};
        NameRef n = names.back();
        names.pop_back();
        return n;
    }
    // Every expression reaches the value stack here. One taller than the walkers may recurse
    // is reported once per statement and stands as a missing value from then on, so that
    // nothing reachable from the statement is deeper than the limit.
    void push_expr(int32_t k) {
        const ExprNode &e = ir->exprs[size_t(k)];
        if (e.height > kIrMaxExprHeight) {
            int32_t line = e.line, column = e.column;
            if (!expr_too_tall) {
                expr_too_tall = true;
                error(line, column, kMsgTooDeep,
                      "The expression is too long or nested too deeply: it has more than " +
                          std::to_string(kIrMaxExprHeight) + " levels of operators, calls or parentheses.");
            }
            k = host_ir_number(ir, 0, '.', line, column);
        }
        vstack.push_back(k);
    }
    int32_t name_expr(const NameRef &n) {
        if (n.synthetic) return host_ir_number(ir, 0, '.', n.line, n.column);
        int32_t k = intern(n.text, n.line, n.column, kSymReferenced);
        return host_ir_symbol(ir, k, n.line, n.column);
    }
    void array_elem(const NameRef &n, const std::vector<int32_t> &args, bool must_be_array) {
        if (n.synthetic) {
            push_expr(host_ir_number(ir, 0, '.', n.line, n.column));
            return;
        }
        int32_t k = host_sym_find(&ir->symbols, n.text.data(), n.text.size());
        bool is_array = k >= 0 && (ir->symbols.entries[size_t(k)].marks & kSymArray);
        if (!is_array && !must_be_array) {
            push_expr(host_ir_call(ir, n.text.data(), n.text.size(), args.data(), int32_t(args.size()), n.line,
                                          n.column));
            return;
        }
        if (!is_array) error(n.line, n.column, kMsgNotArray, "'" + n.text + "' is not an array: declare it with ARRAY before using subscripts.");
        k = intern(n.text, n.line, n.column, kSymReferenced);
        push_expr(host_ir_array_elem(ir, k, args.data(), int32_t(args.size()), n.line, n.column));
    }

    // -----------------------------------------------------------------------
    // Programming statements.
    // A statement nested deeper than the walkers may recurse is reported once and left out of
    // the program; what nests inside it is then out of reach as well.
    bool too_deep(int32_t st, int32_t depth) {
        StmtNode &n = ir->stmts[size_t(st)];
        n.depth = depth;
        if (depth <= kIrMaxStmtDepth) return false;
        if (!stmt_too_deep) {
            stmt_too_deep = true;
            error(n.line, n.column, kMsgTooDeep,
                  "The statements are nested too deeply: more than " + std::to_string(kIrMaxStmtDepth) +
                      " levels of DO, SELECT and IF-THEN-ELSE.");
        }
        return true;
    }
    void emit(int32_t st) {
        StmtNode &n = ir->stmts[size_t(st)];
        if (attach.stmt >= 0) {
            StmtNode &a = ir->stmts[size_t(attach.stmt)];
            if (too_deep(st, a.depth + 1)) {
                attach = Attach{};
                return;
            }
            if (attach.which == 1 || attach.which == 3) a.body = st;
            else a.else_body = st;
            attach = Attach{};
            return;
        }
        if (blocks.empty()) {
            host_ir_append_top(ir, st);
            return;
        }
        Block &b = blocks.back();
        if (too_deep(st, ir->stmts[size_t(b.stmt)].depth + 1)) return;
        if (ir->stmts[size_t(b.stmt)].kind == kStmtSelect) {
            error(n.line, n.column, kMsgStructure, "Only WHEN, OTHERWISE or END may follow SELECT.");
            return;
        }
        if (b.last >= 0) ir->stmts[size_t(b.last)].next = st;
        else ir->stmts[size_t(b.stmt)].body = st;
        b.last = st;
    }
    int32_t new_stmt(uint8_t kind, const Token *at) {
        return host_ir_stmt(ir, kind, at ? at->line : 0, at ? at->column : 0);
    }
    void open_block(int32_t st) {
        int32_t owner = -1;
        // A DO that is the THEN part of an IF hands the ELSE pairing to its END.
        for (int32_t k : unit_ifs)
            if (ir->stmts[size_t(k)].body == st) owner = k;
        blocks.push_back(Block{st, owner, -1});
    }

    void stmt_end() {
        list_close();
        if (attach.stmt >= 0) attach = Attach{};
        if (!unit_is_end) {
            last_if = -1;
            for (int32_t k : unit_ifs) {
                const StmtNode &n = ir->stmts[size_t(k)];
                // A unit opens at most one DO (its ";" ends the unit), so a THEN part that is
                // still open is the innermost block; scanning them all made deep nesting quadratic.
                bool open_do = !blocks.empty() && blocks.back().stmt == n.body;
                if (n.else_body < 0 && !open_do) last_if = k;
            }
        }
        vstack.clear();
        marks.clear();
        names.clear();
        expr_too_tall = false;
        prog_items.clear();
        do_specs.clear();
        numconsts.clear();
        array_stmt = -1;
    }

    void finish_parms() {
        if (!cur) return;
        for (const ParmsGroup &gr : parms_groups)
            for (size_t i = gr.first_name; i < gr.first_name + gr.n_names; ++i) {
                parms_names[i].aux = int32_t(gr.n_values);
                parms_names[i].aux2 = int32_t(gr.first_value);
            }
        store_list(1, kSlotItems, parms_names);
        store_list(2, kSlotDoubles, parms_values);
        parms_names.clear();
        parms_values.clear();
        parms_groups.clear();
    }
    void parms_add_value(double v) {
        if (parms_groups.empty()) return;
        parms_values.push_back(v);
        ++parms_groups.back().n_values;
    }

    // -----------------------------------------------------------------------
    int run(int type, const int16_t *d, int n, const Token *t) {
        switch (type) {
        // --- statement nodes and option values
        case kActOpen: open(d[0], t); return 0;
        case kActFlag: set_flag(d[0]); return 0;
        case kActSlot:
            pending_slot = d[0];
            pending_width = n > 1 ? d[1] : 0;
            // The option's name is the word before its "=".
            if (t && t->text == "=" && prev && !synthetic(prev)) {
                option_name = host_sym_upper(prev->text.data(), prev->text.size());
            }
            range_lo = range_hi = false;
            negate = false;
            return 0;
        case kActRange:
            range_lo = true;
            lo = d[0];
            range_hi = n > 1;
            hi = n > 1 ? d[1] : 0;
            return 0;
        case kActNegate:
            negate = true;
            if (t) minus_at_copy = *t;
            minus_at = t ? &minus_at_copy : nullptr;
            return 0;
        case kActOptNumber: store_number(token_number(t), t); return 0;
        case kActOptMissing:
            if (OptionSlot *o = slot(pending_slot)) {
                o->present = 1;
                o->kind = kSlotNumber;
                o->number = std::nan("");
            }
            range_lo = range_hi = false;
            return 0;
        case kActOptKeyText:
            if (OptionSlot *o = slot(pending_slot)) {
                o->present = 1;
                o->kind = kSlotKeyText;
                o->width = uint8_t(pending_width);
                std::memset(o->text, ' ', 8);
                std::string w = synthetic(t) ? "" : host_token_spelling(g, t->type);
                std::memcpy(o->text, w.data(), w.size() < 8 ? w.size() : 8);
            }
            return 0;
        case kActOptLabel:
            if (OptionSlot *o = slot(pending_slot)) {
                std::string w = synthetic(t) ? "" : t->text;
                o->present = 1;
                o->kind = kSlotLabel;
                o->width = uint8_t(pending_width);
                o->count = int32_t(w.size());
                o->items = arena_text(w);
            }
            return 0;
        case kActCode: store_code(d[0], d[1]); return 0;
        case kActDataSet: store_data_set(d[0], d[1]); return 0;
        case kActDsName: data_set_name(d[0], t); return 0;
        case kActDsOption:
            if (d[0] == 0) dsopt_from = t ? t->offset + t->length : -1;
            else if (pending_ds && dsopt_from >= 0 && t && !synthetic(t) && t->offset >= dsopt_from) {
                std::string text = source->substr(size_t(dsopt_from), size_t(t->offset - dsopt_from));
                pending_ds->options = arena_text(text);
                pending_ds->options_len = int32_t(text.size());
            }
            return 0;
        case kActDiag:
            if (d[0] < kDiagSwitchOff) s->diag_switches |= 1u << (d[0] & 31);
            else s->diag_switches &= ~(1u << ((d[0] - kDiagSwitchOff) & 31));
            return 0;
        // --- lists
        case kActListBegin:
            list_close();
            if (!cur && !adopt_proc_node(d[0], t)) return 0;
            list_slot = d[0];
            return 0;
        case kActListName: list_item_name(d[0], n > 1 ? d[1] : 0, t); return 0;
        case kActListExpr: {
            int32_t e = pop();
            SlotItem it{};
            it.kind = kSlotItemExpr;
            it.expr = e;
            it.symbol = ir->exprs[size_t(e)].kind == kExprSymbol ? ir->exprs[size_t(e)].symbol : -1;
            it.line = ir->exprs[size_t(e)].line;
            it.column = ir->exprs[size_t(e)].column;
            items.push_back(it);
            return 0;
        }
        case kActListNumber: {
            SlotItem it{};
            it.kind = kSlotItemNumber;
            it.symbol = it.expr = -1;
            it.line = t ? t->line : 0;
            it.column = t ? t->column : 0;
            it.number = token_number(t);
            items.push_back(it);
            return 0;
        }
        case kActListEnd: list_close(); return 0;
        case kActRole: pending_role = d[0]; return 0;
        case kActVarBegin:
            list_close();
            if (!cur && !adopt_proc_node(d[0], t)) return 0;
            var_slot = d[0];
            notsorted = false;
            next_order = 0;
            return 0;
        case kActVarName: var_name(t); return 0;
        case kActVarRange: {
            if (synthetic(t) || var_syms.empty()) return 0;
            std::string first = ir->symbols.entries[size_t(var_syms.back())].name;
            std::vector<std::string> more;
            if (!numbered_range(first, t->text, &more)) {
                error(t->line, t->column, kMsgBadValue,
                      "'" + first + "-" + t->text + "' is not a numbered range of variables.");
                return 0;
            }
            int order = var_order.back();
            for (const std::string &m : more) {
                var_syms.push_back(intern(m, t->line, t->column, kSymReferenced));
                var_order.push_back(order);
            }
            return 0;
        }
        case kActByOrder:
            if (d[0] == 1) next_order = 1;
            else notsorted = true;
            return 0;
        case kActWordsBegin: words_slot = d[0]; words.clear(); return 0;
        case kActRelation:
            words.push_back(int32_t(items.size()));
            words.push_back(d[2]);
            return 0;
        case kActWordsEnd:
            store_list(words_slot, kSlotWords, words);
            words_slot = -1;
            return 0;
        // --- PARMS
        case kActParmsName: {
            if (synthetic(t)) return 0;
            if (parms_groups.empty() || parms_groups.back().n_values > 0)
                parms_groups.push_back(ParmsGroup{parms_names.size(), 0, parms_values.size(), 0});
            SlotItem it{};
            it.kind = kSlotItemName;
            it.symbol = intern(t->text, t->line, t->column, kSymReferenced);
            it.expr = -1;
            it.line = t->line;
            it.column = t->column;
            parms_names.push_back(it);
            ++parms_groups.back().n_names;
            return 0;
        }
        case kActNumConst: numconsts.push_back(token_number(t)); return 0;
        case kActParmsValue:
            if (!numconsts.empty()) { parms_add_value(numconsts.back()); numconsts.pop_back(); }
            return 0;
        case kActParmsTo: {
            size_t need = d[0] ? 3 : 2;
            if (numconsts.size() < need) { numconsts.clear(); return 0; }
            double by = d[0] ? numconsts.back() : 1.0;
            if (d[0]) numconsts.pop_back();
            double to = numconsts.back();
            numconsts.pop_back();
            double from = numconsts.back();
            numconsts.pop_back();
            double steps = by != 0 ? std::floor((to - from) / by + 1e-10) : -1;
            if (!(steps >= 0) || steps > 1e6) {
                error(t ? t->line : 0, t ? t->column : 0, kMsgBadValue,
                      "The range of starting values is empty, infinite or too long.");
                return 0;
            }
            for (double k = 0; k <= steps; ++k) parms_add_value(from + k * by);
            return 0;
        }
        case kActParmsEnd: finish_parms(); return 0;
        // --- expressions
        case kActExprNumber: {
            double v = token_number(t);
            push_expr(host_ir_number(ir, v, 0, t ? t->line : 0, t ? t->column : 0));
            return 0;
        }
        case kActExprString: {
            std::string w = synthetic(t) ? "" : t->text;
            push_expr(host_ir_string(ir, w.data(), w.size(), t ? t->line : 0, t ? t->column : 0));
            return 0;
        }
        case kActExprMissing:
            push_expr(host_ir_number(ir, 0, synthetic(t) ? '.' : t->missing_code, t ? t->line : 0,
                                            t ? t->column : 0));
            return 0;
        case kActExprName:
            names.push_back(NameRef{synthetic(t) ? "" : t->text, t ? t->line : 0, t ? t->column : 0, synthetic(t)});
            return 0;
        case kActExprSymbol: push_expr(name_expr(pop_name())); return 0;
        case kActExprCall: {
            std::vector<int32_t> args = pop_to_mark();
            array_elem(pop_name(), args, false);
            return 0;
        }
        case kActExprElem: {
            std::vector<int32_t> args = pop_to_mark();
            array_elem(pop_name(), args, true);
            return 0;
        }
        case kActMark: marks.push_back(vstack.size()); return 0;
        case kActExprBinary: {
            int32_t b = pop(), a = pop();
            bool range = d[0] == kRangeJoin;
            int32_t k = host_ir_binary(ir, range ? uint8_t(kOpNone) : uint8_t(d[0]), a, b);
            if (range) ir->exprs[size_t(k)].kind = kExprRange;
            push_expr(k);
            return 0;
        }
        case kActExprUnary: {
            int32_t a = pop();
            const ExprNode &e = ir->exprs[size_t(a)];
            push_expr(host_ir_unary(ir, uint8_t(d[0]), a, e.line, e.column));
            return 0;
        }
        case kActExprIn: {
            std::vector<int32_t> args = pop_to_mark();
            int32_t a = pop();
            push_expr(host_ir_in(ir, a, args.data(), int32_t(args.size())));
            return 0;
        }
        case kActExprParen:
            if (!vstack.empty()) ir->exprs[size_t(vstack.back())].parenthesized = 1;
            return 0;
        // --- programming statements
        case kActAssign: {
            int32_t value = pop(), target = pop();
            const ExprNode &te = ir->exprs[size_t(target)];
            int32_t st = host_ir_stmt(ir, kStmtAssign, te.line, te.column);
            ir->stmts[size_t(st)].target = target;
            ir->stmts[size_t(st)].value = value;
            if (te.kind == kExprSymbol) {
                host_sym_mark(&ir->symbols, te.symbol, kSymAssigned);
                ++ir->symbols.entries[size_t(te.symbol)].assign_count;
            }
            emit(st);
            return 0;
        }
        case kActIf: {
            int32_t cond = pop();
            const ExprNode &c = ir->exprs[size_t(cond)];
            int32_t st = host_ir_stmt(ir, kStmtIf, c.line, c.column);
            ir->stmts[size_t(st)].value = cond;
            emit(st);
            unit_ifs.push_back(st);
            attach = Attach{st, 1};
            return 0;
        }
        case kActElse:
            if (last_if < 0) {
                error(t ? t->line : 0, t ? t->column : 0, kMsgStructure, "ELSE does not follow an IF-THEN statement.");
                return 1;
            }
            attach = Attach{last_if, 2};
            last_if = -1;
            return 0;
        case kActDoSpec: {
            DoSpec sp{-1, -1, -1, -1};
            if (d[0] == 3) sp.by = pop();
            if (d[0] >= 2) sp.to = pop();
            sp.start = pop();
            ir->do_specs.push_back(sp);
            int32_t k = int32_t(ir->do_specs.size() - 1);
            if (!do_specs.empty()) ir->do_specs[size_t(do_specs.back())].next = k;
            do_specs.push_back(k);
            return 0;
        }
        case kActDoCond:
            if (d[0] == 0) do_while = pop();
            else do_until = pop();
            return 0;
        case kActDo: {
            int32_t st;
            if (d[0] == 0) {
                st = new_stmt(kStmtDo, t);
            } else {
                st = new_stmt(kStmtDoIter, t);
                StmtNode &loop = ir->stmts[size_t(st)];
                if (d[0] == 1) {
                    loop.do_spec = do_specs.empty() ? -1 : do_specs.front();
                    loop.value = do_while;
                    loop.until = do_until;
                    int32_t target = pop();
                    loop.target = target;
                    const ExprNode &te = ir->exprs[size_t(target)];
                    loop.line = te.line;
                    loop.column = te.column;
                    if (te.kind == kExprSymbol) host_sym_mark(&ir->symbols, te.symbol, kSymAssigned);
                } else if (d[0] == 2) {
                    loop.value = pop();
                } else {
                    loop.until = pop();
                }
            }
            do_specs.clear();
            do_while = do_until = -1;
            emit(st);
            open_block(st);
            return 0;
        }
        case kActEnd:
            unit_is_end = true;
            if (blocks.empty()) {
                error(t ? t->line : 0, t ? t->column : 0, kMsgStructure, "END does not close a DO or SELECT group.");
                return 0;
            }
            last_if = -1;
            if (blocks.back().owner_if >= 0 && ir->stmts[size_t(blocks.back().owner_if)].else_body < 0)
                last_if = blocks.back().owner_if;
            blocks.pop_back();
            return 0;
        case kActSelect: {
            int32_t st = new_stmt(kStmtSelect, t);
            if (d[0]) ir->stmts[size_t(st)].value = pop();
            emit(st);
            open_block(st);
            return 0;
        }
        case kActWhen: {
            std::vector<int32_t> vals = pop_to_mark();
            if (blocks.empty() || ir->stmts[size_t(blocks.back().stmt)].kind != kStmtSelect) {
                error(t ? t->line : 0, t ? t->column : 0, kMsgStructure, "WHEN is not inside a SELECT group.");
                return 1;
            }
            int32_t st = vals.empty() ? new_stmt(kStmtWhen, t)
                                      : host_ir_stmt(ir, kStmtWhen, ir->exprs[size_t(vals[0])].line,
                                                     ir->exprs[size_t(vals[0])].column);
            StmtNode &w = ir->stmts[size_t(st)];
            w.first_arg = int32_t(ir->args.size());
            w.n_args = int32_t(vals.size());
            ir->args.insert(ir->args.end(), vals.begin(), vals.end());
            Block &b = blocks.back();
            if (ir->stmts[size_t(b.stmt)].else_body >= 0)
                error(w.line, w.column, kMsgStructure, "WHEN follows OTHERWISE in a SELECT group.");
            if (b.last >= 0) ir->stmts[size_t(b.last)].next = st;
            else ir->stmts[size_t(b.stmt)].body = st;
            b.last = st;
            attach = Attach{st, 3};
            return 0;
        }
        case kActOtherwise:
            if (blocks.empty() || ir->stmts[size_t(blocks.back().stmt)].kind != kStmtSelect) {
                error(t ? t->line : 0, t ? t->column : 0, kMsgStructure, "OTHERWISE is not inside a SELECT group.");
                return 1;
            }
            attach = Attach{blocks.back().stmt, 4};
            return 0;
        case kActSimple: {
            emit(new_stmt(uint8_t(d[0]), t));
            return 0;
        }
        case kActAbort: {
            int32_t code = d[0] ? pop() : -1;
            int32_t st = new_stmt(kStmtAbort, t);
            ir->stmts[size_t(st)].value = code;
            emit(st);
            return 0;
        }
        case kActFile: {
            int32_t st = new_stmt(kStmtFile, t);
            ir->stmts[size_t(st)].file_target = uint8_t(d[0]);
            emit(st);
            return 0;
        }
        case kActRefuse: {
            std::string w = synthetic(t) ? std::string("statement") : host_sym_upper(t->text.data(), t->text.size());
            std::string msg = t && t->type == kTokString
                                  ? "FILE with a path is not supported; only FILE LOG and FILE PRINT are."
                                  : "The " + w + " statement is not supported in this procedure.";
            error(t ? t->line : 0, t ? t->column : 0, kMsgUnsupported, msg);
            return 1;
        }
        case kActUnsupportedForm: {
            static const char *what[] = {"", "Name ranges (a--b)", "Name prefixes (a:)",
                                         "Variable lists by type (_ALL_, _NUMERIC_, NUMERIC ...)"};
            error(t ? t->line : 0, t ? t->column : 0, kMsgUnsupported,
                  std::string(what[d[0] & 3]) + " are not supported in a BY statement; list the variables.");
            return 1;
        }
        case kActArray: {
            NameRef nm = pop_name();
            array_stmt = host_ir_stmt(ir, kStmtArray, nm.line, nm.column);
            if (!nm.synthetic) {
                int32_t k = intern(nm.text, nm.line, nm.column, kSymArray);
                ir->stmts[size_t(array_stmt)].symbol = k;
            }
            prog_items.clear();
            marks.push_back(vstack.size());
            return 0;
        }
        case kActArrayDim: {
            IrItem it{};
            it.kind = kItemArrayDim;
            it.symbol = it.expr = -1;
            it.lo = 1;
            it.hi = -1;
            // Every element becomes a variable of the program: bounds are whole numbers and
            // the dimension is limited, so neither a cast nor the element count can run away.
            bool bad_bound = false;
            auto const_of = [&](int32_t e) {
                double v = ir->exprs[size_t(e)].number;
                if (!(std::fabs(v) <= kIrMaxArrayElements && v == std::floor(v))) {
                    bad_bound = true;
                    return int32_t(1);
                }
                return int32_t(v);
            };
            if (d[0] == 1) it.hi = const_of(pop());
            else if (d[0] == 2) {
                it.hi = const_of(pop());
                it.lo = const_of(pop());
            }
            const int32_t line = t ? t->line : 0, column = t ? t->column : 0;
            if (bad_bound || (d[0] != 0 && int64_t(it.hi) - it.lo + 1 > kIrMaxArrayElements)) {
                error(line, column, kMsgBadValue,
                      "An array dimension must be given by whole numbers and hold at most " +
                          std::to_string(kIrMaxArrayElements) + " elements.");
                it.lo = it.hi = 1;
            } else if (d[0] != 0 && it.hi < it.lo) {
                error(line, column, kMsgBadValue, "The array dimension's upper bound is below its lower bound.");
            }
            prog_items.push_back(it);
            if (array_stmt >= 0) ++ir->stmts[size_t(array_stmt)].n_dims;
            return 0;
        }
        case kActArrayAttr:
            if (array_stmt < 0) return 0;
            if (d[0] == 1) ir->stmts[size_t(array_stmt)].array_char = 1;
            else if (d[0] == 2) ir->stmts[size_t(array_stmt)].element_length = char_length(ir->exprs[size_t(pop())].number, t);
            else ir->stmts[size_t(array_stmt)].array_temporary = 1;
            return 0;
        case kActListItem: return list_item(d[0], t);
        case kActListStmt: {
            if (!marks.empty()) marks.pop_back();
            int32_t st = d[0] == kStmtArray && array_stmt >= 0 ? array_stmt : new_stmt(uint8_t(d[0]), t);
            StmtNode &node = ir->stmts[size_t(st)];
            node.first_item = int32_t(ir->items.size());
            node.n_items = int32_t(prog_items.size());
            ir->items.insert(ir->items.end(), prog_items.begin(), prog_items.end());
            if (d[0] == kStmtArray && node.symbol >= 0 && node.array_char)
                host_sym_mark(&ir->symbols, node.symbol, kSymCharacter);
            prog_items.clear();
            length_from = 0;
            emit(st);
            array_stmt = -1;
            return 0;
        }
        case kActStmtEnd: stmt_end(); return 0;
        default:
            if (type >= kActEventFirst && type <= kActEventLast) {
                if (cur) {
                    cur->event = uint16_t(type);
                    cur->marks |= kStatementEventPassed;
                }
                uint16_t ev = uint16_t(type);
                if (event_fn) event_fn(nullptr, nullptr, &ev, area);
                return 0;
            }
            return 0;
        }
    }

    int list_item(int kind, const Token *t) {
        IrItem it{};
        it.symbol = it.expr = -1;
        switch (kind) {
        case 1:  // symbol of RETAIN, ARRAY or LENGTH
            if (synthetic(t)) return 0;
            it.kind = kItemSymbol;
            it.symbol = intern(t->text, t->line, t->column, kSymReferenced);
            break;
        case 2:
            it.kind = kItemInitial;
            it.expr = pop();
            break;
        case 5: {
            std::string w = synthetic(t) ? "" : t->text;
            it.kind = kItemPutText;
            it.expr = host_ir_string(ir, w.data(), w.size(), t ? t->line : 0, t ? t->column : 0);
            break;
        }
        case 6: it.kind = kItemPutNewline; break;
        case 7: it.kind = kItemPutColumn; it.expr = pop(); break;
        case 8: it.kind = kItemPutSkip; it.expr = pop(); break;
        case 10: {  // numbered range after the last symbol item
            if (synthetic(t) || prog_items.empty() || prog_items.back().kind != kItemSymbol) return 0;
            std::string first = ir->symbols.entries[size_t(prog_items.back().symbol)].name;
            std::vector<std::string> more;
            if (!numbered_range(first, t->text, &more)) {
                error(t->line, t->column, kMsgBadValue, "'" + first + "-" + t->text + "' is not a numbered range of variables.");
                return 0;
            }
            for (const std::string &m : more) {
                IrItem r = prog_items.back();
                r.symbol = intern(m, t->line, t->column, kSymReferenced);
                prog_items.push_back(r);
            }
            return 0;
        }
        case 11: it.kind = kItemAll; break;
        case 12:  // LENGTH $: the names since the last length are character
            for (size_t k = length_from; k < prog_items.size(); ++k) {
                prog_items[k].is_char = 1;
                host_sym_mark(&ir->symbols, prog_items[k].symbol, kSymCharacter);
            }
            return 0;
        case 13: {  // LENGTH n for the names since the last length
            int32_t len = char_length(ir->exprs[size_t(pop())].number, t);
            for (size_t k = length_from; k < prog_items.size(); ++k) {
                prog_items[k].length = len;
                host_sym_mark(&ir->symbols, prog_items[k].symbol, kSymLength);
                ir->symbols.entries[size_t(prog_items[k].symbol)].length = len;
            }
            length_from = prog_items.size();
            return 0;
        }
        case 14:
            it.kind = kItemDefaultLength;
            it.length = char_length(ir->exprs[size_t(pop())].number, t);
            break;
        case 15:
            if (synthetic(t)) return 0;
            it.kind = kItemPutExpr;
            it.symbol = intern(t->text, t->line, t->column, kSymReferenced);
            it.expr = host_ir_symbol(ir, it.symbol, t->line, t->column);
            break;
        case 16:
            if (!prog_items.empty() && prog_items.back().kind == kItemPutExpr) prog_items.back().kind = kItemPutNamed;
            return 0;
        default: return 0;
        }
        prog_items.push_back(it);
        return 0;
    }

    void statement_begin(const Token *) {
        cur = nullptr;
        res->current = nullptr;
        pending_slot = -1;
        range_lo = range_hi = negate = false;
        unit_ifs.clear();
        unit_is_end = false;
        attach = Attach{};
        list_slot = var_slot = words_slot = -1;
        items.clear();
        pending_ds = nullptr;
    }

    void statement_skipped() {
        // Whatever the statement built so far stays; its open lists are closed so the
        // node stays consistent, and no pairing or attachment survives it.
        if (cur) cur->marks |= kStatementSkipped;
        if (cur && !parms_groups.empty()) finish_parms();
        if (cur && words_slot >= 0) run(kActWordsEnd, nullptr, 0, nullptr);
        stmt_end();
        last_if = -1;
    }
};

int hook_action(void *u, int type, const int16_t *data, int n, const Token *last, const Token *prev) {
    Actions *a = static_cast<Actions *>(u);
    a->prev = prev;
    return a->run(type, data, n, last);
}
void hook_begin(void *u, const Token *first) { static_cast<Actions *>(u)->statement_begin(first); }
void hook_skipped(void *u) { static_cast<Actions *>(u)->statement_skipped(); }

}  // namespace

void hl_parse_text(LangSession *s, const std::string &text, int32_t first_line, const GrammarDescriptor *grammar,
                   ParseResult *result, ParseEventFn event, CompileArea *area) {
    result->host_session = s;
    KeywordIndex ix;
    host_scan_index(&ix, grammar);
    int32_t scan_errors = 0;
    std::vector<Token> toks = host_scan(s, text, first_line, &ix, &scan_errors);

    Actions a{};
    a.s = s;
    a.source = &text;
    a.g = grammar;
    a.res = result;
    a.event_fn = event;
    a.area = area;
    a.ir = &s->ir;
    ParserHooks hooks{&a, hook_action, hook_begin, hook_skipped};
    ParserStats stats{};
    host_ll_parse(s, grammar, toks, &hooks, &stats);
    if (!a.blocks.empty()) {
        const StmtNode &open = s->ir.stmts[size_t(a.blocks.back().stmt)];
        a.error(open.line, open.column, kMsgStructure,
                open.kind == kStmtSelect ? "The SELECT group has no END." : "The DO group has no END.");
    }
    result->n_syntax_errors += uint32_t(stats.syntax_errors + scan_errors);
    result->n_statements += uint32_t(stats.statements);
    if (result->n_syntax_errors) result->status = kStatusStatements;
    result->current = nullptr;
}
