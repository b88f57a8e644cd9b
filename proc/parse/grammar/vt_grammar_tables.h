// The generated tables of the statement language (built from vantrel.grammar by
// tools/vt_grammar_gen at build time). Each array is followed by one zero word.
#pragma once

#include <cstdint>

extern const uint16_t vt_gt_n_terminals, vt_gt_first_nonterminal, vt_gt_n_nonterminals,
    vt_gt_n_productions, vt_gt_n_cells, vt_gt_n_actions, vt_gt_n_cheapest_words;
extern const int16_t vt_gt_productions[];
extern const uint16_t vt_gt_production_offsets[], vt_gt_production_lhs[];
extern const int16_t vt_gt_parse_table[], vt_gt_parse_row_base[];
extern const uint16_t vt_gt_action_types[], vt_gt_action_data_index[];
extern const int16_t vt_gt_action_data[];
extern const uint8_t vt_gt_keywords[];
extern const uint16_t vt_gt_keyword_offsets[], vt_gt_keyword_order[];
extern const uint8_t vt_gt_delete_costs[], vt_gt_insert_costs[];
extern const uint16_t vt_gt_cheapest_index[], vt_gt_cheapest_strings[];
extern const uint16_t vt_gt_label_offsets[];
extern const char vt_gt_labels[];
