// Semantic actions that build the lists of a statement node: item lists (names, expressions,
// numbers), variable-number lists (BY, SUBJECT=) with numbered ranges, relation-mark word
// lists, and the name and value groups of PARMS.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/lang/actions_internal.h"

namespace lang_actions {

// Copies v into the session's storage as the list of slot k (count, then the array).
template <class T>
void Actions::store_list(int k, uint8_t kind, const std::vector<T> &v) {
    OptionSlot *o = slot(k);
    if (!o) return;
    auto *arr = static_cast<T *>(host_lang_alloc(s, sizeof(T) * (v.size() + 1)));
    if (!v.empty()) std::memcpy(arr, v.data(), sizeof(T) * v.size());
    o->present = !v.empty();
    o->kind = kind;
    o->count = int32_t(v.size());
    o->items = arr;
}

// -----------------------------------------------------------------------
// Item lists.

int Actions::list_begin(int k, const Token *t) {
    list_close();
    if (!cur && !adopt_proc_node(k, t)) return 0;
    list_slot = k;
    return 0;
}

void Actions::list_item_name(int mode, int code, const Token *t) {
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

void Actions::list_expr() {
    int32_t e = pop();
    SlotItem it{};
    it.kind = kSlotItemExpr;
    it.expr = e;
    it.symbol = ir->exprs[size_t(e)].kind == kExprSymbol ? ir->exprs[size_t(e)].symbol : -1;
    it.line = ir->exprs[size_t(e)].line;
    it.column = ir->exprs[size_t(e)].column;
    items.push_back(it);
}

void Actions::list_number(const Token *t) {
    SlotItem it{};
    it.kind = kSlotItemNumber;
    it.symbol = it.expr = -1;
    it.line = t ? t->line : 0;
    it.column = t ? t->column : 0;
    it.number = token_number(t);
    items.push_back(it);
}

void Actions::list_close() {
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

// -----------------------------------------------------------------------
// Variable lists.

int Actions::var_begin(int k, const Token *t) {
    list_close();
    if (!cur && !adopt_proc_node(k, t)) return 0;
    var_slot = k;
    notsorted = false;
    next_order = 0;
    pending_type = 0;
    return 0;
}

void Actions::var_name(const Token *t) {
    if (!synthetic(t)) var_entry(intern(t->text, t->line, t->column, kSymReferenced), t->line, t->column);
}

// The next entry of the open variable list: a symbol, or -1 - k for the list form k.
void Actions::var_entry(int32_t symbol, int32_t line, int32_t column) {
    var_syms.push_back(symbol);
    var_order.push_back(next_order);
    var_line = line;
    var_column = column;
    next_order = 0;
}

// The names after the first of the numbered range first-last whose last name is t; false
// after a message when the two names make no such range.
bool Actions::var_numbered(const std::string &first, const Token *t, std::vector<std::string> *more) {
    if (numbered_range(first, t->text, more)) return true;
    error(t->line, t->column, kMsgBadValue, "'" + first + "-" + t->text + "' is not a numbered range of variables.");
    return false;
}

// first-last: the first name is listed already, t is the last.
void Actions::var_range(const Token *t) {
    if (synthetic(t) || var_syms.empty() || var_syms.back() < 0) return;
    std::string first = ir->symbols.entries[size_t(var_syms.back())].name;
    std::vector<std::string> more;
    if (!var_numbered(first, t, &more)) return;
    // DESCENDING is the first name's alone: it applies to the one variable that follows it.
    for (const std::string &m : more) {
        var_syms.push_back(intern(m, t->line, t->column, kSymReferenced));
        var_order.push_back(0);
    }
}

// The BY list's forms. A name is remembered until what follows it says whether it is a
// variable (form 0) or a prefix (form 2), so that a prefix never becomes a symbol of the
// program. The others become list forms that the input data set resolves.
void Actions::var_form(int form, const Token *t) {
    auto add = [&](VarFormKind kind, std::string first, std::string last, int32_t line, int32_t column,
                   std::vector<std::string> listed = {}) {
        s->var_forms.push_back(
            VarListForm{kind, pending_type, std::move(first), std::move(last), line, column, std::move(listed)});
        pending_type = 0;
        var_entry(-int32_t(s->var_forms.size()), line, column);
    };
    if (form == 0 || form == 2) {
        NameRef n = pop_name();
        if (n.synthetic) return;
        if (form == 2) add(kVarFormPrefix, n.text, "", n.line, n.column);
        else var_entry(intern(n.text, n.line, n.column, kSymReferenced), n.line, n.column);
        return;
    }
    if (form == 6 || form == 7) {
        pending_type = form == 6 ? 'n' : 'c';
        return;
    }
    // first--last, or a typed first-last (8): the first name is listed already, t is the
    // last. A typed numbered range keeps its names, which the data set's types filter.
    if (form == 1 || form == 8) {
        if (synthetic(t) || var_syms.empty() || var_syms.back() < 0) return;
        std::string first = ir->symbols.entries[size_t(var_syms.back())].name;
        std::vector<std::string> more;
        if (form == 8 && !var_numbered(first, t, &more)) return;
        if (form == 8) more.insert(more.begin(), first);
        const int32_t line = var_line, column = var_column;
        var_syms.pop_back();
        next_order = var_order.back();
        var_order.pop_back();
        intern(t->text, t->line, t->column, kSymReferenced);
        add(form == 1 ? kVarFormRange : kVarFormNumbered, first, t->text, line, column, std::move(more));
        return;
    }
    add(form == 3 ? kVarFormAll : form == 4 ? kVarFormNumeric : kVarFormChar, "", "", t ? t->line : 0,
        t ? t->column : 0);
}

void Actions::by_order(int code) {
    if (code == 1) next_order = 1;
    else notsorted = true;
}

// first-last numbered range: both names end in digits with the same prefix.
bool Actions::numbered_range(const std::string &first, const std::string &last, std::vector<std::string> *out) {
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
// Relation-mark word lists.

void Actions::words_begin(int k) {
    words_slot = k;
    words.clear();
}

void Actions::words_relation(int op) {
    words.push_back(int32_t(items.size()));
    words.push_back(op);
}

void Actions::words_end() {
    store_list(words_slot, kSlotWords, words);
    words_slot = -1;
}

// -----------------------------------------------------------------------
// PARMS: groups of names, each with its list of starting values.

void Actions::parms_name(const Token *t) {
    if (synthetic(t)) return;
    // A word after '=' is no starting value (b1=NaN, a=b): taken as a name, it would give
    // the name before it the next group's values.
    if (prev && !synthetic(prev) && prev->text == "=") {
        const std::string before = parms_names.empty() ? std::string()
                                                       : ir->symbols.entries[size_t(parms_names.back().symbol)].name;
        error(t->line, t->column, kMsgBadValue,
              "'" + t->text + "' stands where " +
                  (before.empty() ? std::string("a starting value") : "the starting value of " + before) +
                  " belongs: a starting value is a number.");
        return;
    }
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
}

void Actions::parms_value() {
    if (!numconsts.empty()) {
        parms_add_value(numconsts.back());
        numconsts.pop_back();
    }
}

// from TO to [BY by]: the values kept by the last two or three number actions.
void Actions::parms_to(bool with_by, const Token *t) {
    size_t need = with_by ? 3 : 2;
    if (numconsts.size() < need) {
        numconsts.clear();
        return;
    }
    double by = with_by ? numconsts.back() : 1.0;
    if (with_by) numconsts.pop_back();
    double to = numconsts.back();
    numconsts.pop_back();
    double from = numconsts.back();
    numconsts.pop_back();
    double steps = by != 0 ? std::floor((to - from) / by + 1e-10) : -1;
    if (!(steps >= 0) || steps > 1e6) {
        error(t ? t->line : 0, t ? t->column : 0, kMsgBadValue,
              "The range of starting values is empty, infinite or too long.");
        return;
    }
    for (double k = 0; k <= steps; ++k) parms_add_value(from + k * by);
}

void Actions::parms_add_value(double v) {
    if (parms_groups.empty()) return;
    parms_values.push_back(v);
    ++parms_groups.back().n_values;
}

void Actions::finish_parms() {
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

}  // namespace lang_actions
