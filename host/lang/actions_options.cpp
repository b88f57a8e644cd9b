// Semantic actions that build statement nodes and their option values: flags, numbers with
// their ranges, missing values, keyword texts, labels, codes and data-set names.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/lang/actions_internal.h"

namespace lang_actions {

// Looks at the first node alone, so the procedure statement counts only when it opened the node
// list. The result is null for an empty list or when another statement came first.
ParsedStatement *Actions::proc_node() {
    ParsedStatement *p = res->first;
    return p && p->statement_class == kProcStatementClass ? p : nullptr;
}

// Appends a node to the list and makes it current, so later calls of set_flag write to it. The
// name is upper-cased, cut to the field's size and blank-padded, with no terminating zero. A token
// inserted by a repair gets the name "?".
void Actions::open(int cls, const Token *t) {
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
bool Actions::adopt_proc_node(int k, const Token *t) {
    // On success cur moves back to the procedure node, so the flags that follow land there and not
    // on the node opened last. On failure cur stays as it was. A slot k already filled means the
    // statement was given twice.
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

void Actions::set_flag(int f) {
    if (!cur || f < 0 || f >= int(8 * sizeof cur->flags)) return;
    // Flags are numbered from the high bit of the first byte: f = 10 gives byte 1 and mask 0x80 >>
    // 2 = 0x20.
    cur->flags[f / 8] |= uint8_t(0x80 >> (f % 8));
}

// The next value goes to slot d[0] (with width d[1]).
void Actions::option_slot(const int16_t *d, int n, const Token *t) {
    // Starts a new option, so it must run before option_range and option_negate: it clears the
    // range and the sign that they set.
    pending_slot = d[0];
    pending_width = n > 1 ? d[1] : 0;
    // The option's name is the word before its "=".
    if (t && t->text == "=" && prev && !synthetic(prev)) {
        option_name = host_sym_upper(prev->text.data(), prev->text.size());
    }
    range_lo = range_hi = false;
    negate = false;
}

void Actions::option_range(const int16_t *d, int n) {
    range_lo = true;
    lo = d[0];
    // With one number in d the range has a lower bound alone, and hi = 0 is then not compared.
    range_hi = n > 1;
    hi = n > 1 ? d[1] : 0;
}

void Actions::option_negate(const Token *t) {
    negate = true;
    // The token is copied into the object, so minus_at doesn't depend on how long the caller's
    // token lives.
    if (t) minus_at_copy = *t;
    minus_at = t ? &minus_at_copy : nullptr;
}

void Actions::store_number(double v, const Token *t) {
    OptionSlot *o = slot(pending_slot);
    if (!o) return;
    // A value out of range is reported and leaves the slot untouched. Values of synthetic tokens
    // skip the test, since a syntax repair made them up. The sign is put before the token text in
    // the message because v is already signed while the text is not.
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

void Actions::store_missing() {
    if (OptionSlot *o = slot(pending_slot)) {
        // present = 1 with a NaN keeps an option given as missing apart from one not given.
        o->present = 1;
        o->kind = kSlotNumber;
        o->number = std::nan("");
    }
    range_lo = range_hi = false;
}

void Actions::store_key_text(const Token *t) {
    if (OptionSlot *o = slot(pending_slot)) {
        o->present = 1;
        o->kind = kSlotKeyText;
        o->width = uint8_t(pending_width);
        std::memset(o->text, ' ', 8);
        // The text comes from the grammar's spelling of the token type, not from what the user
        // typed, and is cut or blank-padded to 8 characters.
        std::string w = synthetic(t) ? "" : host_token_spelling(g, t->type);
        std::memcpy(o->text, w.data(), w.size() < 8 ? w.size() : 8);
    }
}

void Actions::store_label(const Token *t) {
    if (OptionSlot *o = slot(pending_slot)) {
        std::string w = synthetic(t) ? "" : t->text;
        o->present = 1;
        o->kind = kSlotLabel;
        o->width = uint8_t(pending_width);
        // The length is stored beside the arena text, so an empty label is still present, with
        // count 0.
        o->count = int32_t(w.size());
        o->items = arena_text(w);
    }
}

// Takes its slot as an argument and so works without a preceding option_slot.
void Actions::store_code(int k, double v) {
    if (OptionSlot *o = slot(k)) {
        o->present = 1;
        o->kind = kSlotNumber;
        o->number = v;
    }
}

void Actions::data_set_name(int form, const Token *t) {
    auto *d = static_cast<DataSetName *>(host_lang_alloc(s, sizeof(DataSetName)));
    // The name stays pending while data_set_options adds to it, until store_data_set attaches it
    // to a slot.
    pending_ds = d;
    if (synthetic(t)) return;
    d->line = t->line;
    d->column = t->column;
    d->form = uint8_t(form);
    if (t->type == kTokNameLiteral) d->form = 1;
    std::string text = t->text;
    if (form == 2) {
        // For form 2 the text splits at its first dot: "A.B" gives library "A" with length 1 and
        // member "B".
        size_t dot = text.find('.');
        d->library = arena_text(text.substr(0, dot));
        d->library_len = int32_t(dot);
        text = text.substr(dot + 1);
    }
    d->member = arena_text(text);
    d->member_len = int32_t(text.size());
}

// The data-set options as written, from the "(" just read (which 0) to the ")" (which 1).
void Actions::data_set_options(int which, const Token *t) {
    // Both parentheses are left out: a "(" at offset 20 with length 1 sets 21, and a ")" at offset
    // 30 then yields the 9 characters from 21 to 29.
    if (which == 0) dsopt_from = t ? t->offset + t->length : -1;
    else if (pending_ds && dsopt_from >= 0 && t && !synthetic(t) && t->offset >= dsopt_from) {
        std::string text = source->substr(size_t(dsopt_from), size_t(t->offset - dsopt_from));
        pending_ds->options = arena_text(text);
        pending_ds->options_len = int32_t(text.size());
    }
}

void Actions::store_data_set(int k, int mode) {
    OptionSlot *o = slot(k);
    if (!o || !pending_ds) return;
    // A name a repair inserted names nothing: the syntax error is reported, and opening
    // "" would only add a second error about the same place.
    if (pending_ds->form == 0) {   // data_set_name leaves a synthetic name without a form
        pending_ds = nullptr;
        return;
    }
    pending_ds->mode = uint8_t(mode);
    o->present = 1;
    o->kind = kSlotDataSet;
    o->object = pending_ds;
    pending_ds = nullptr;
}

void Actions::diag_switch(int which) {
    // Codes below kDiagSwitchOff set a bit and the others clear one: kDiagSwitchOff + 3 clears bit
    // 3.
    if (which < kDiagSwitchOff) s->diag_switches |= 1u << (which & 31);
    else s->diag_switches &= ~(1u << ((which - kDiagSwitchOff) & 31));
}

}  // namespace lang_actions
