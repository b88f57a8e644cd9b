// Semantic actions of the statements built from item lists: the names, numbered ranges and
// initial values of RETAIN, the name, dimension and attributes of ARRAY, the names and
// lengths of LENGTH, and the items of PUT.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host/lang/actions_internal.h"

namespace lang_actions {

// -----------------------------------------------------------------------
// ARRAY: the remembered name opens the statement; its dimension and attributes follow.

void Actions::array_begin() {
    NameRef nm = pop_name();
    array_stmt = host_ir_stmt(ir, kStmtArray, nm.line, nm.column);
    if (!nm.synthetic) {
        int32_t k = intern(nm.text, nm.line, nm.column, kSymArray);
        ir->stmts[size_t(array_stmt)].symbol = k;
    }
    prog_items.clear();
    marks.push_back(vstack.size());
}

// form 0 {*}, 1 hi, 2 lo:hi.
void Actions::array_dim(int form, const Token *t) {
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
    if (form == 1) it.hi = const_of(pop());
    else if (form == 2) {
        it.hi = const_of(pop());
        it.lo = const_of(pop());
    }
    const int32_t line = t ? t->line : 0, column = t ? t->column : 0;
    if (bad_bound || (form != 0 && int64_t(it.hi) - it.lo + 1 > kIrMaxArrayElements)) {
        error(line, column, kMsgBadValue,
              "An array dimension must be given by whole numbers and hold at most " +
                  std::to_string(kIrMaxArrayElements) + " elements.");
        it.lo = it.hi = 1;
    } else if (form != 0 && it.hi < it.lo) {
        error(line, column, kMsgBadValue, "The array dimension's upper bound is below its lower bound.");
    }
    prog_items.push_back(it);
    if (array_stmt >= 0) ++ir->stmts[size_t(array_stmt)].n_dims;
}

// which 1 $ (character), 2 element length just read, 3 _TEMPORARY_.
void Actions::array_attr(int which, const Token *t) {
    if (array_stmt < 0) return;
    if (which == 1) ir->stmts[size_t(array_stmt)].array_char = 1;
    else if (which == 2) ir->stmts[size_t(array_stmt)].element_length = char_length(ir->exprs[size_t(pop())].number, t);
    else ir->stmts[size_t(array_stmt)].array_temporary = 1;
}

// -----------------------------------------------------------------------
// Items.

int Actions::list_item(int kind, const Token *t) {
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
    case 10: item_range(t); return 0;
    case 11: it.kind = kItemAll; break;
    case 12:  // LENGTH $: the names since the last length are character
        for (size_t k = length_from; k < prog_items.size(); ++k) {
            if (prog_items[k].kind != kItemSymbol) continue;   // DEFAULT= names no variable
            prog_items[k].is_char = 1;
            host_sym_mark(&ir->symbols, prog_items[k].symbol, kSymCharacter);
        }
        return 0;
    case 13: item_length(t); return 0;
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

// A numbered range after the last symbol item: its last name is t.
void Actions::item_range(const Token *t) {
    if (synthetic(t) || prog_items.empty() || prog_items.back().kind != kItemSymbol) return;
    std::string first = ir->symbols.entries[size_t(prog_items.back().symbol)].name;
    std::vector<std::string> more;
    if (!var_numbered(first, t, &more)) return;
    for (const std::string &m : more) {
        IrItem r = prog_items.back();
        r.symbol = intern(m, t->line, t->column, kSymReferenced);
        prog_items.push_back(r);
    }
}

// LENGTH n for the names since the last length.
void Actions::item_length(const Token *t) {
    int32_t len = char_length(ir->exprs[size_t(pop())].number, t);
    for (size_t k = length_from; k < prog_items.size(); ++k) {
        if (prog_items[k].kind != kItemSymbol) continue;   // DEFAULT= names no variable
        prog_items[k].length = len;
        host_sym_mark(&ir->symbols, prog_items[k].symbol, kSymLength);
        ir->symbols.entries[size_t(prog_items[k].symbol)].length = len;
    }
    length_from = prog_items.size();
}

// The statement of kind `kind` from the items since the mark (ARRAY: the one opened).
void Actions::item_stmt(int kind, const Token *t) {
    if (!marks.empty()) marks.pop_back();
    int32_t st = kind == kStmtArray && array_stmt >= 0 ? array_stmt : new_stmt(uint8_t(kind), t);
    StmtNode &node = ir->stmts[size_t(st)];
    node.first_item = int32_t(ir->items.size());
    node.n_items = int32_t(prog_items.size());
    ir->items.insert(ir->items.end(), prog_items.begin(), prog_items.end());
    if (kind == kStmtArray && node.symbol >= 0 && node.array_char)
        host_sym_mark(&ir->symbols, node.symbol, kSymCharacter);
    prog_items.clear();
    length_from = 0;
    emit(st);
    array_stmt = -1;
}

}  // namespace lang_actions
