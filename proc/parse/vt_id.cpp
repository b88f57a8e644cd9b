// The ID statement: its items resolved to the program variables that the PREDICT data sets
// carry after the input data set's own variables, in the order the items give them.
#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

enum IdKeyword { kIdAll = 1, kIdNumeric = 2, kIdCharacter = 3 };

bool from_input(const ProgramSymbol *s) { return s->input_var > 0 || (s->flags[0] & kPsym1DataSet); }

// A variable the program knows: read from the input, used or assigned by the statements, or
// a parameter or random effect. The ID statement alone does not make a name known.
bool known_variable(const ProgramSymbol *s) {
    if (s->kind_a != 'v' || (s->flags[0] & kPsym1Array)) return false;
    return from_input(s) || (s->flags[0] & (kPsym1Referenced | kPsym1Parameter)) || (s->flags[1] & kPsym2Assigned);
}

ProgramSymbol *symbol_number(CompiledProgramRecord *prog, int32_t number) {
    for (ProgramSymbol *s = prog ? prog->first : nullptr; s; s = s->next)
        if (s->number == number) return s;
    return nullptr;
}

// The input's variables are already columns, and a column is written once: a variable
// listed again (or twice through a keyword and a name) keeps its first place.
void add_unique(ProcContext *ctx, ProgramSymbol *s) {
    if (from_input(s)) return;
    for (int i = 0; i < ctx->id_vars->count; i++)
        if (ctx->id_vars->entries[i] == s) return;
    vt_list_add(ctx, ctx->id_vars, s);
}

}  // namespace

void vt_id_statement(ProcContext *ctx) {
    const ParseResult *parsed = vt_parse_result();
    const OptionSlot *slot = vt_slot(parsed ? parsed->first : nullptr, kVtProcSlotId);
    if (!slot || slot->kind != kSlotItems || slot->count <= 0) return;
    const auto *items = static_cast<const SlotItem *>(slot->items);
    CompiledProgramRecord *prog = host_program_record(ctx->compile_area);

    // Every item is checked before any is expanded, so that an unknown name is reported
    // whatever its place in the list.
    for (int i = 0; i < slot->count; i++) {
        const SlotItem &it = items[i];
        if (it.kind == kSlotItemName && it.symbol < 0) continue;
        if (it.kind != kSlotItemName) vt_setup_fail_at(ctx, vt_place(&it, parsed->first), kStatusError, kVtMsgIdExpression, i + 1);
        const ProgramSymbol *s = symbol_number(prog, it.symbol);
        if (!s) vt_setup_exit(ctx, kStatusInternal);
        if (!known_variable(s))
            vt_setup_fail_at(ctx, vt_place(&it, parsed->first), kStatusError, kVtMsgIdUnknown, static_cast<int>(s->name_len),
                             s->name);
    }

    int capacity = prog ? prog->n_symbols : slot->count;
    ctx->id_vars = vt_new_list(ctx, capacity > 0 ? capacity : 1);
    for (int i = 0; i < slot->count; i++) {
        const SlotItem &it = items[i];
        if (it.symbol >= 0) {
            add_unique(ctx, symbol_number(prog, it.symbol));
            continue;
        }
        // _ALL_, _NUMERIC_, _CHARACTER_: the program's variables of that type in the order
        // of their first appearance in the statements.
        for (ProgramSymbol *s = prog ? prog->first : nullptr; s; s = s->next) {
            if (!known_variable(s)) continue;
            if (it.aux == kIdNumeric && s->type == 'c') continue;
            if (it.aux == kIdCharacter && s->type != 'c') continue;
            add_unique(ctx, s);
        }
    }
    ctx->n_id = ctx->id_vars->count;
}
