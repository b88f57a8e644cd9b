// The grammar descriptor: a 328-byte record copied from a template and pointed at the
// generated tables, one fresh record per call for the host parser; and the lookup of the
// parsed statements by name prefix.
#include "proc/parse/grammar/vt_grammar.h"

#include <cstring>

#include "module/module.h"
#include "proc/parse/grammar/vt_grammar_tables.h"

// Builds the grammar descriptor in two stages and looks up parsed statements in a linked list. The
// scalar counts and limits are set in a zeroed local record, which is then copied into host memory
// and given its table addresses. The lookup overloads share one list walk; the shorter one first
// finds the run's result through the session records.
static GrammarDescriptor vt_grammar_template() {
    GrammarDescriptor d;
    // Fields that neither function assigns stay zero in the finished record.
    std::memset(&d, 0, sizeof d);
    d.format = 1;
    d.first_nonterminal = vt_gt_first_nonterminal;
    d.n_terminals = vt_gt_n_terminals;
    d.n_cells = vt_gt_n_cells;
    d.max_cost = 127;
    d.cost_limit = 63;
    d.n_cheapest_words = vt_gt_n_cheapest_words;
    d.n_productions = vt_gt_n_productions;
    d.n_nonterminals = vt_gt_n_nonterminals;
    d.n_actions = vt_gt_n_actions;
    d.n_token_classes = 19;
    return d;
}

GrammarDescriptor *vt_grammar_descriptor() {
    auto *d = static_cast<GrammarDescriptor *>(mod_alloc(mod_root->memory, sizeof(GrammarDescriptor), kMemGrammar));
    if (!d) host_abort(1016, 0);
    *d = vt_grammar_template();
    // Only addresses are stored, so every descriptor shares the same static tables.
    d->productions = vt_gt_productions;
    d->production_offsets = vt_gt_production_offsets;
    d->production_lhs = vt_gt_production_lhs;
    d->parse_table = vt_gt_parse_table;
    d->parse_row_base = vt_gt_parse_row_base;
    d->action_types = vt_gt_action_types;
    d->action_data_index = vt_gt_action_data_index;
    d->action_data = vt_gt_action_data;
    d->keywords = vt_gt_keywords;
    d->keyword_offsets = vt_gt_keyword_offsets;
    d->keyword_order = vt_gt_keyword_order;
    d->delete_costs = vt_gt_delete_costs;
    d->insert_costs = vt_gt_insert_costs;
    d->cheapest_index = vt_gt_cheapest_index;
    d->cheapest_strings = vt_gt_cheapest_strings;
    d->nonterminal_label_offsets = vt_gt_label_offsets;
    d->nonterminal_labels = vt_gt_labels;
    return d;
}

int vt_find_statements(const ParseResult *result, const char *name, ParsedStatement **node) {
    size_t len = name ? std::strlen(name) : 0;
    // A longer name returns before any comparison, leaving `node` untouched.
    if (len > 8) return 0;
    int count = 0;
    for (ParsedStatement *s = result ? result->first : nullptr; s; s = s->next) {
        // Compares bytes, case included, over the prefix only: "RAN" has len 3 and matches a
        // stored "RANDOM". With len 0 every statement matches.
        if (std::memcmp(s->name, name ? name : "", len) != 0) continue;
        ++count;
        *node = s;
    }
    return count;
}

// A null anywhere along the session chain becomes a null result, which counts as 0 matches.
int vt_find_statements(const char *name, ParsedStatement **node) {
    HostTask *task = mod_root ? mod_root->task : nullptr;
    ProcSession *ps = task && task->link ? task->link->proc_session : nullptr;
    return vt_find_statements(ps ? static_cast<const ParseResult *>(ps->startup_record) : nullptr, name, node);
}
