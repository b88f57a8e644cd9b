// MODEL, PARMS, MCMC, RANDOM-level, REPLICATE set-up and the assignment checks: the
// response and log-likelihood, the parameters with their starting values and grid, the
// RANDOM levels in nesting order, and what the program must and must not assign.
#include <algorithm>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// The implicit-parameter test on the host's symbol flags.
bool qualifies_implicit(const ProgramSymbol *s) {
    // Only a name the program refers to can qualify, and each later test removes one that gets its
    // value elsewhere. Names already marked kPsym1Parameter fail, which is why the PARMS names
    // must be marked before this is asked.
    uint8_t f1 = s->flags[0];
    if (!(f1 & kPsym1Referenced)) return false;
    if (f1 & (kPsym1DataSet | kPsym1Parameter | kPsym1Array)) return false;
    // A retained variable is excluded only when it has an initial value; without one it can still
    // become a parameter.
    if ((f1 & kPsym1Retained) && s->n_initial >= 1) return false;
    if (s->flags[2] & kPsym3Internal) return false;
    if (s->flags[1] & kPsym2Assigned) return false;
    return true;
}

// A name listed as a random effect of some RANDOM statement is never a parameter, whatever
// marks the host gave it.
bool is_effect_name(const ProgramSymbol *s) {
    // Works from the parsed statements rather than from ctx->levels, so it can be asked before the
    // levels are built. Symbols are matched by number, not by spelling.
    for (ParsedStatement *st = vt_parse_result()->first; st; st = st->next) {
        if (std::memcmp(st->name, "RANDO", 5) != 0) continue;
        const OptionSlot *names = vt_slot(st, kVtRandomSlotEffects);
        const SlotItem *items = names ? static_cast<const SlotItem *>(names->items) : nullptr;
        for (int i = 0; items && i < names->count; i++)
            if (items[i].kind == kSlotItemName && items[i].symbol == s->number) return true;
    }
    return false;
}

// A parameter named like a variable of the input data set (which the program has learned
// by now): the value and the derivatives must mean the same symbol on every path, so the
// parameter wins, as the name on the PARMS statement asks, and the host stops binding the
// variable when the data set is resolved again. The user is told which name clashed.
void warn_data_variable(ProcContext *ctx, const ProgramSymbol *s, VtPlace where) {
    if (!(s->flags[0] & kPsym1DataSet)) return;
    vt_message_at(where, kVtMsgParamIsDataVariable, static_cast<int>(s->name_len), s->name);
    mod_raise_severity(&ctx->severity, kStatusWarning);
}

}  // namespace

// Joins the names with ", " into a blank-filled buffer and returns the bytes used; callers pass
// that length on with the text. The buffer must be longer than 8 bytes, because the usable room is
// never taken as less than 8.
int vt_name_list(ProgramSymbol *const *syms, int n, int number, char *buf, int size) {
    const char *text = nullptr;
    int text_len = 0;
    host_message_lookup(kVtMsgs, number, &text, &text_len);
    // The message's own text shares the space with the names: with size 250 and a text of 53
    // characters, 200 bytes remain for them.
    int usable = size - (text_len > 3 ? text_len - 3 : 0);
    if (usable > size - 1) usable = size - 1;   // the formatter's NUL stays inside
    if (usable < 8) usable = 8;
    std::memset(buf, ' ', static_cast<size_t>(size));
    // Every name but the last leaves room for the mark of the names after it.
    constexpr char kMark[] = ", ...";
    // sizeof counts the closing NUL, so the mark is 5 bytes long.
    constexpr int kMarkLen = sizeof kMark - 1;
    int used = 0;
    for (int i = 0; i < n; i++) {
        const ProgramSymbol *s = syms[i];
        const int len = s->name_len, left = usable - used, room = i + 1 < n ? kMarkLen : 0;
        if (i == 0) {
            // The first name is cut rather than dropped, so the list is not just a mark. With 8
            // usable bytes and more names to follow, a long first name keeps 3 bytes and the mark
            // takes the other 5.
            int k = len < left - room ? len : left - room;
            if (k < 1) k = len < left ? len : left;
            std::memcpy(buf, s->name, static_cast<size_t>(k));
            used = k;
        } else if (len + 2 + room <= left) {
            // The separator costs 2 bytes. With 12 left and more names to come, a name of 5 still
            // fits and leaves exactly 5 for the mark. The extra byte in the size is for the
            // formatter's NUL, which the next write covers.
            used += host_format(buf + used, left + 1, ", %.*s", len, s->name);
        } else {
            // The names that do not fit are one mark, however many they are.
            const int k = left < kMarkLen ? left : kMarkLen;
            if (k > 0) std::memcpy(buf + used, kMark, static_cast<size_t>(k));
            if (k > 0) used += k;
            break;
        }
    }
    return used;
}

// Chooses the singular or plural message by n, and caps the caller's size at the local buffer. The
// message is picked first because vt_name_list subtracts that message's length from the room.
void vt_parameters_warning(ProcContext *ctx, ProgramSymbol *const *syms, int n, int one, int many, int size) {
    const int number = n == 1 ? one : many;
    char buf[800];
    const int len = vt_name_list(syms, n, number, buf, size < int(sizeof buf) ? size : int(sizeof buf));
    host_message(kVtMsgs, number, len, buf);
    mod_raise_severity(&ctx->severity, kStatusWarning);
}

// ---------------------------------------------------------------------------
// MODEL

void vt_model_statement(ProcContext *ctx) {
    // Fills response_list, and then firo_list, ll_list or both, depending on the method and on lb.
    // The order matters: the response's type can be tested only after the data set has been
    // resolved.
    ParsedStatement *model = nullptr;
    int n = vt_statements("MODEL", &model);
    if (n == 0) vt_setup_fail(ctx, kStatusStatements, kVtMsgNoModel);
    if (n > 1) vt_setup_fail_at(ctx, vt_place(model), kStatusStatements, kVtMsgStatementTwice, "MODEL");
    // The program learns the input's variables now, so that the response's type is known.
    host_program_resolve_dataset(ctx->input_ds, ctx->compile_area);
    vt_distribution_names_check(ctx, model);
    const OptionSlot *resp = vt_slot(model, kVtModelSlotResponse);
    ctx->response_list = vt_new_list(ctx, 1);
    if (resp && resp->count >= 1) vt_list_add(ctx, ctx->response_list, resp->items);
    // From here on response_list holds exactly one entry. The type test below and
    // vt_assignment_checks read entry 0 without testing the count.
    if (ctx->response_list->count != 1) vt_setup_fail_at(ctx, vt_place(model), kStatusStatements, kVtMsgNoModel);
    if (ctx->response_list->entries[0]->type == 'c')
        vt_setup_fail_at(ctx, vt_place(static_cast<const SlotItem *>(resp->items), model), kStatusStatements,
                         kVtMsgCharResponse);

    // Shared by two paths: FIRO without lb needs this list alone, while FIRO with lb needs it
    // besides the likelihood list.
    auto firo_list = [ctx, model]() {
        ctx->firo_list = static_cast<ExprList *>(vt_setup_alloc(sizeof(ExprList)));
        host_list_from_names(ctx->firo_list, vt_slot(model, kVtModelSlotArgs), ctx->compile_area);
        vt_check_compile_error(ctx);
    };
    // This path returns early, so ll_list and variance_list are not set here; code that reads them
    // must allow for that.
    if (ctx->method == kVtMethodFiro && !ctx->lb) {
        firo_list();
        return;
    }
    ProgramSymbol *ll = host_find_symbol("_ll", 3, ctx->compile_area);
    ctx->ll_list = vt_new_list(ctx, 1);
    vt_list_add(ctx, ctx->ll_list, ll);
    // The variance list is made only when there is a variance text and the program has the symbol
    // _var; otherwise it is left as it was.
    if (ctx->variance_text_len > 0) {
        if (ProgramSymbol *var = host_find_symbol("_var", 4, ctx->compile_area)) {
            ctx->variance_list = vt_new_list(ctx, 1);
            vt_list_add(ctx, ctx->variance_list, var);
        }
    }
    if (ctx->method == kVtMethodFiro) firo_list();
}

// ---------------------------------------------------------------------------
// PARMS

void vt_parms_statement(ProcContext *ctx) {
    // Parameters come from three sources and keep this order throughout: names listed on the
    // statement, names from the PARMS data set, then implicit ones. That order fixes the index i
    // shared by param_list, params and x. All three are counted before anything is allocated.
    ParsedStatement *parms = nullptr;
    // Both spellings are counted together, so one statement of each is refused just like two of
    // the same.
    int n_stmt = vt_statements("PARM", &parms) + vt_statements("PARAM", &parms);
    ExprList listed{};
    const double *values = nullptr;
    const SlotItem *items = nullptr;
    if (n_stmt == 0) {
        host_message(kVtMsgs, kVtMsgNoParms);
        ctx->n_best = 1;
    } else if (n_stmt >= 2) {
        vt_setup_fail_at(ctx, vt_place(parms), kStatusStatements, kVtMsgStatementTwice, "PARMS");
    } else {
        // The value -1 stands for an option not given; best_given then tells an explicit 1 from
        // the default of 1.
        double best = vt_slot_number(parms, kVtParmsSlotBest, -1);
        if (best != -1) {
            ctx->n_best = static_cast<int32_t>(best);
            ctx->best_given = 1;
        } else {
            ctx->n_best = 1;
        }
        if (vt_slot(parms, kVtParmsSlotData)) vt_parms_data_open(ctx, parms);
        const OptionSlot *names = vt_slot(parms, kVtParmsSlotNames);
        const OptionSlot *vals = vt_slot(parms, kVtParmsSlotValues);
        items = names ? static_cast<const SlotItem *>(names->items) : nullptr;
        values = vals ? static_cast<const double *>(vals->items) : nullptr;
        host_list_take(&listed, names ? names->count : 0, items, ctx->compile_area);
        vt_check_compile_error(ctx);
        // Listed names are parameters before the implicit ones are looked for.
        for (int i = 0; i < listed.count; i++) {
            vt_refuse_generated_name(ctx, listed.entries[i], vt_place(&items[i], parms), kVtMsgGeneratedNameParam);
            warn_data_variable(ctx, listed.entries[i], vt_place(&items[i], parms));
            listed.entries[i]->flags[0] |= kPsym1Parameter;
        }
        if (ParmsData *pd = ctx->parms_data)
            for (int k = 0; k < pd->n_params; k++)
                if (pd->symbols[k]) {
                    vt_refuse_generated_name(ctx, pd->symbols[k], vt_place(parms), kVtMsgGeneratedNameParam);
                    warn_data_variable(ctx, pd->symbols[k], vt_place(parms));
                }
    }

    // Implicit parameters: names the program uses without defining them.
    host_program_resolve_dataset(ctx->input_ds, ctx->compile_area);
    CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
    int n_implicit = 0;
    for (ProgramSymbol *s = prog ? prog->first : nullptr; s; s = s->next) {
        if (!qualifies_implicit(s) || is_effect_name(s)) continue;
        vt_bounds_refuse_number_word(ctx, s);
        // Once this mark is set, qualifies_implicit is false for the symbol. The separate
        // kPsym4Implicit mark is therefore what lets the later walk find the same symbols again.
        s->flags[0] |= kPsym1Parameter;
        // A symbol whose type is still blank becomes numeric; one already known as character ends
        // the step below.
        if (s->type == ' ') s->type = 'n';
        s->flags[3] |= kPsym4Implicit;
        if (s->type == 'c') {
            vt_message_at(vt_proc_place(), kVtMsgCharParam, static_cast<int>(s->name_len), s->name);
            host_abort(kStatusError, 0);
        }
        n_implicit++;
    }

    ParmsData *pd = ctx->parms_data;
    int n_data = pd ? pd->n_params : 0;
    int n = listed.count + n_data + n_implicit;
    ctx->n_params = n;
    // One block holds two vectors: with n = 3, x is elements 0 to 2 and saved_x starts at element
    // 3. With no parameters there is still a small block, so neither pointer is null.
    ctx->x = static_cast<double *>(vt_setup_alloc(sizeof(double) * 2 * (n ? n : 1)));
    ctx->saved_x = ctx->x + n;
    ctx->params = static_cast<ParamInfo *>(vt_setup_alloc(sizeof(ParamInfo) * (n ? n : 1)));
    ctx->param_list = vt_new_list(ctx, n);

    // A name given twice is found by its symbol's mark, not by a scan of the names before
    // it, which made a long PARMS statement quadratic in its length.
    int32_t n_marks = 1;
    // The mark table is indexed by symbol number, so it needs the largest number plus one: numbers
    // 4, 9 and 7 give 10 bytes.
    for (int i = 0; i < listed.count; i++) n_marks = std::max(n_marks, listed.entries[i]->number + 1);
    for (int k = 0; k < n_data; k++)
        if (pd->symbols[k]) n_marks = std::max(n_marks, pd->symbols[k]->number + 1);
    auto *listed_mark = static_cast<uint8_t *>(vt_setup_alloc(size_t(n_marks)));
    // Tests and sets in one call, so it must be called once per name given. The same table serves
    // the listed names and the data set's names, so a name present in both is refused too. It
    // relies on vt_setup_alloc returning zeroed bytes.
    auto seen = [listed_mark, n_marks](const ProgramSymbol *s) {
        if (s->number < 0 || s->number >= n_marks) return false;
        const bool was = listed_mark[s->number] != 0;
        listed_mark[s->number] = 1;
        return was;
    };

    // Listed names in statement order, each with its group's values (a name without values
    // takes those of the next name that has them).
    for (int i = 0; i < listed.count; i++) {
        ProgramSymbol *s = listed.entries[i];
        if (seen(s))
            vt_setup_fail_at(ctx, vt_place(&items[i], parms), kStatusError, kVtMsgParamTwice,
                             static_cast<int>(s->name_len), s->name);
        // Here aux is the number of values and aux2 the place of the first one. For names a, b, c
        // with aux 0, 0, 3, all three get c's three values. A last name without values has nothing
        // to take and is refused.
        int k = i;
        while (k < listed.count && items[k].aux == 0) k++;
        if (k == listed.count)
            vt_setup_fail_at(ctx, vt_place(&items[i], parms), kStatusError, kVtMsgParamNoValue,
                             static_cast<int>(s->name_len), s->name);
        host_symbol_set_initial(s, values + items[k].aux2, items[k].aux, ctx->compile_area);
        vt_list_add(ctx, ctx->param_list, s);
    }
    // The data set's parameters, each with the values the data set holds for it.
    if (n_data > 0) {
        // One buffer with room for every row, at least one, is refilled for each parameter in
        // turn. A count of 0 means the data set gave no starting value, which is an error.
        int room = pd->n_rows > 0 ? pd->n_rows : 1;
        double *buffer = vt_doubles(static_cast<size_t>(room));
        for (int k = 0; k < n_data; k++) {
            ProgramSymbol *s = pd->symbols[k];
            if (seen(s))
                vt_setup_fail_at(ctx, vt_place(parms), kStatusError, kVtMsgParamTwice, static_cast<int>(s->name_len),
                                 s->name);
            int count = vt_parms_data_values(ctx, k, buffer, room);
            if (count == 0)
                vt_setup_fail_at(ctx, vt_place(parms), kStatusError, kVtMsgParamNoValue, static_cast<int>(s->name_len),
                                 s->name);
            host_symbol_set_initial(s, buffer, count, ctx->compile_area);
            vt_list_add(ctx, ctx->param_list, s);
        }
    }
    // Implicit parameters in symbol order, each starting at 1; named in a message when a
    // PARMS statement exists.
    ProgramSymbol **implicit = n_implicit ? ctx->param_list->entries + ctx->param_list->count : nullptr;
    const double one = 1.0;
    for (ProgramSymbol *s = prog ? prog->first : nullptr; s; s = s->next) {
        if (!(s->flags[3] & kPsym4Implicit)) continue;
        host_symbol_set_initial(s, &one, 1, ctx->compile_area);
        vt_list_add(ctx, ctx->param_list, s);
    }
    if (n_stmt == 1 && n_implicit > 0) {
        int number = n_implicit == 1 ? kVtMsgImplicitOne : kVtMsgImplicitMany;
        char buf[250];
        int used = vt_name_list(implicit, n_implicit, number, buf, static_cast<int>(sizeof buf));
        host_message(kVtMsgs, number, used, buf);
    }

    // Parameter records and the starting-value grid.
    ctx->grid_size = 1;
    for (int i = 0; i < n; i++) {
        ProgramSymbol *s = ctx->param_list->entries[i];
        ParamInfo *p = &ctx->params[i];
        std::memset(p->name, ' ', sizeof p->name);
        p->name_len = s->name_len;
        std::memcpy(p->name, s->name, s->name_len < 32 ? s->name_len : 32);
        if (p->name_len > ctx->param_name_max) ctx->param_name_max = p->name_len;
        // Every parameter starts without effective bounds, at plus and minus kNumBig.
        p->lower = -kNumBig;
        p->upper = kNumBig;
        p->start_values = s->initial;
        p->n_start = s->n_initial;
        p->symbol = s;
        // The record here and the symbol further down both point at element i of ctx->x, so a new
        // value in x is seen by both without copying. The block must therefore not be moved or
        // replaced while they are in use.
        p->value = &ctx->x[i];
        if (p->n_start < 1)
            vt_setup_fail_at(ctx, vt_place(parms), kStatusError, kVtMsgParamNoValue, static_cast<int>(s->name_len),
                             s->name);
        // With a PARMS data set the grid size is the largest count of values, so 10 rows for each
        // of 3 parameters make 10 points.
        if (pd) {
            // Rows of a PARMS data set are points, not factors of a grid.
            if (p->n_start > ctx->grid_size) ctx->grid_size = p->n_start;
        } else {
            // The product is tested in double before the integer multiplication, which could
            // otherwise overflow. Without a data set the counts multiply: 4, 5 and 2 starting
            // values give 40 points.
            if (static_cast<double>(p->n_start) * ctx->grid_size > 2147483647.0)
                vt_setup_fail_at(ctx, vt_place(parms), kStatusError, kVtMsgGridTooLarge);
            ctx->grid_size *= p->n_start;
        }
        // The first starting value becomes the current one, which is why a parameter without any
        // was refused above.
        ctx->x[i] = p->start_values[0];
        s->value = &ctx->x[i];
        s->kind_b = 'a';
        s->kind_c = kPsymParameterMark;
    }
    // No more best points can be kept than the grid has: a BEST value of 10 on a grid of 6 becomes
    // 6, with a message.
    if (ctx->grid_size < ctx->n_best) {
        host_message(kVtMsgs, kVtMsgBestReduced);
        ctx->n_best = ctx->grid_size;
    }
    // Allocates 16 bytes for each point kept, with at least one point even if n_best is not
    // positive.
    ctx->best_points = vt_setup_alloc(16 * static_cast<size_t>(ctx->n_best > 0 ? ctx->n_best : 1));
}

// ---------------------------------------------------------------------------
// MCMC and RANDOM

namespace {

// Variable names compare without regard to case.
bool same_name(const VarDescriptor *a, const VarDescriptor *b) {
    // A null descriptor matches nothing, not even another null. Only the letters a to z are
    // folded; other bytes must be equal.
    if (!a || !b || a->name_len != b->name_len) return false;
    for (int i = 0; i < a->name_len; i++) {
        char x = a->name[i], y = b->name[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Reads the MCMC options, builds a level for each RANDOM statement, puts the levels in nesting
// order and then checks which options go with them. Later steps use n_random, levels and
// joint_size as left here, with the innermost level at index 0.
void vt_random_levels(ProcContext *ctx) {
    ParsedStatement *node = nullptr;
    int n_mcmc = vt_statements("MCMC", &node);
    if (n_mcmc > 1) vt_setup_fail_at(ctx, vt_place(node), kStatusStatements, kVtMsgStatementTwice, "MCMC");
    ctx->mcmc = n_mcmc == 1;
    if (ctx->mcmc) {
        // The chain counts its iterations in int32: burn-in and samples together must fit.
        static const struct {
            int slot;
            const char *name;
        } counts[] = {{kVtMcmcSlotNsamp, "NSAMP"},       {kVtMcmcSlotNburn, "NBURN"},
                      {kVtMcmcSlotLognote, "LOGNOTE"},   {kVtMcmcSlotAdjscale, "ADJSCALE"},
                      {kVtMcmcSlotAdjincr, "ADJINCR"},   {kVtMcmcSlotMaxbviol, "MAXBVIOL"}};
        for (const auto &c : counts) vt_whole_option(ctx, node, c.slot, c.name, 0, 2147483647.0);
        // Each option was limited on its own above, but the sum can still be too large. It is
        // formed in double so that it cannot wrap: NBURN=2147483000 with the default 1000 samples
        // gives 2147484000 and is refused.
        double total = vt_slot_number(node, kVtMcmcSlotNsamp, 1000) + vt_slot_number(node, kVtMcmcSlotNburn, 0);
        if (total > 2147483647.0)
            vt_setup_fail_at(ctx, vt_place(node), kStatusStatements, kVtMsgMcmcTooManyIterations, 2147483647);
    }

    int n = vt_statements("RANDO", &node);
    ctx->n_random = n;
    if (n == 0) {
        // Without RANDOM statements, FIRO and the empirical option are errors; any other method is
        // replaced by non-adaptive Gauss.
        if (ctx->method == kVtMethodFiro) vt_setup_fail(ctx, kStatusStatements, kVtMsgFiroNoRandom);
        if (ctx->empirical) vt_setup_fail(ctx, kStatusStatements, kVtMsgEmpiricalNoRandom);
        ctx->method = kVtMethodGauss;
        // One pointer slot is allocated although n_random is 0, so levels is not null; loops over
        // n_random simply do nothing.
        ctx->levels = static_cast<RandomLevel **>(vt_setup_alloc(sizeof(RandomLevel *)));
        ctx->adaptive = 0;
        ctx->nolevel_point_value = static_cast<double *>(vt_setup_alloc(8));
        if (ctx->outr) {
            host_message(kVtMsgs, kVtMsgOutrNoRandom);
            if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
        }
        return;
    }
    // Several levels are allowed with the Gauss method only, so for every other method the code
    // below deals with a single level.
    if (n > 1 && ctx->method != kVtMethodGauss) vt_setup_fail_at(ctx, vt_place(node), kStatusStatements, kVtMsgLevelsMethod);
    ctx->levels = static_cast<RandomLevel **>(vt_setup_alloc(sizeof(RandomLevel *) * n));
    int k = 0;
    for (ParsedStatement *s = vt_parse_result()->first; s; s = s->next) {
        if (std::memcmp(s->name, "RANDO", 5) != 0) continue;
        ctx->level_name_buf = static_cast<char *>(vt_setup_alloc(15));
        // vt_random_statement receives only ctx and the statement, so the level's index and its
        // fresh name buffer are put in ctx before each call.
        ctx->current_level = k;
        ctx->levels[k++] = vt_random_statement(ctx, s);
    }
    // An effect named like a variable of the input data set is read from its level's cell
    // alone: the data set is resolved again, which leaves the variable unread.
    bool effect_read = false;
    for (int l = 0; l < n; l++)
        for (int i = 0; i < ctx->levels[l]->n_effects; i++)
            effect_read = effect_read || (ctx->levels[l]->effect_names.entries[i]->flags[0] & kPsym1DataSet);
    // A single pass is enough for all levels, so the flag is gathered first and the data set is
    // resolved at most once.
    if (effect_read) host_program_resolve_dataset(ctx->input_ds, ctx->compile_area);

    if (n > 1) {
        RandomLevel **lv = ctx->levels;
        // Sorts by number of subject variables, fewest first, so that outer levels come before
        // those nested in them: counts 3, 1, 2 become 1, 2, 3.
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++)
                if (lv[j]->n_subject_vars < lv[i]->n_subject_vars) {
                    RandomLevel *t = lv[i];
                    lv[i] = lv[j];
                    lv[j] = t;
                }
        for (int i = 0; i < n; i++) {
            // After the sort, the level at index i must have i + 1 subject variables. Counts of 1
            // and 3 fail at index 1, and so do two levels with equal counts.
            bool ok = lv[i]->n_subject_vars == i + 1;
            // Each outer subject variable must be the subject of an earlier (outer) level.
            for (int v = 1; ok && v < lv[i]->n_subject_vars; v++) {
                bool found = false;
                for (int j = 0; j < i && !found; j++) found = same_name(lv[i]->subject_vars[v], lv[j]->subject_var);
                ok = found;
            }
            if (!ok) {
                vt_message_at(vt_place(lv[i]->statement), kVtMsgNesting);
                host_abort(kStatusStatements, 0);
            }
        }
        // The nesting check needed the outermost level first, while the order kept afterwards is
        // the reverse. For n = 3 this swaps indexes 0 and 2 and leaves 1 in place.
        for (int i = 0; i < n / 2; i++) {
            RandomLevel *t = lv[i];
            lv[i] = lv[n - 1 - i];
            lv[n - 1 - i] = t;
        }
        // Innermost first: the level k has n - k subject variables.
        for (int i = 0; i < n; i++) VT_ASSERT(lv[i]->n_subject_vars == n - i);
    }
    ctx->random_present = 1;
    if (ctx->empirical && ctx->method != kVtMethodGauss && ctx->method != kVtMethodIsamp)
        vt_setup_fail(ctx, kStatusStatements, kVtMsgEmpiricalMethod);
    // Not an error: the option is dropped with a message and the set-up goes on.
    if (ctx->empirical && n > 1) {
        host_message(kVtMsgs, kVtMsgEmpiricalLevels);
        ctx->empirical = 0;
    }
    if (n > 1) {
        // Compares the effects of every pair of levels by symbol pointer. A name repeated within
        // one level is not looked for here.
        for (int a = 0; a < n; a++)
            for (int b = a + 1; b < n; b++)
                for (int i = 0; i < ctx->levels[a]->effect_names.count; i++)
                    for (int j = 0; j < ctx->levels[b]->effect_names.count; j++) {
                        ProgramSymbol *s = ctx->levels[a]->effect_names.entries[i];
                        if (s == ctx->levels[b]->effect_names.entries[j])
                            vt_setup_fail_at(ctx, vt_place(ctx->levels[b]->statement), kStatusStatements, kVtMsgEffectTwoLevels,
                                             static_cast<int>(s->name_len), s->name);
                    }
        // With several levels these options are reported. Those with a number go back to a fixed
        // value, such as 0.8 for ebssfrac, while ebopt and ebsubsteps get only the message.
        if (ctx->ebopt) host_message(kVtMsgs, kVtMsgEboptLevels);
        if (ctx->ebssfrac_given) {
            host_message(kVtMsgs, kVtMsgEbssfracLevels);
            ctx->ebssfrac = 0.8;
        }
        if (ctx->ebsstol_given) {
            host_message(kVtMsgs, kVtMsgEbsstolLevels);
            ctx->ebsstol = 1e-8;
        }
        if (ctx->ebsteps_given) {
            host_message(kVtMsgs, kVtMsgEbstepsLevels);
            ctx->ebsteps = kVtEbstepsDefault;
        }
        if (ctx->ebsubsteps_given) host_message(kVtMsgs, kVtMsgEbsubstepsLevels);
        if (ctx->ebtol_given) {
            host_message(kVtMsgs, kVtMsgEbtolLevels);
            ctx->ebtol = kVtTolDefault;
        }
        // The joint size is the sum of effects over all levels, so 2 and 1 give 3. It is set only
        // when there is more than one level.
        ctx->joint_size = 0;
        for (int i = 0; i < n; i++) ctx->joint_size += ctx->levels[i]->n_effects;
    }
    // Several levels were refused above for this method, so in effect this tests the single level
    // for more than one effect.
    if (ctx->method == kVtMethodHardy)
        for (int i = 0; i < n; i++)
            if (ctx->levels[i]->n_effects > 1) vt_setup_fail_at(ctx, vt_place(ctx->levels[i]->statement), kStatusError, kVtMsgHardyEffects);
}

// ---------------------------------------------------------------------------
// REPLICATE

void vt_replicate_statement(ProcContext *ctx) {
    // Uses n_random, so it must run after vt_random_levels. Without the statement, replicate and
    // its list are not touched.
    ParsedStatement *node = nullptr;
    int n = vt_statements("REPLICAT", &node);
    if (n == 0) return;
    if (n > 1) vt_setup_fail_at(ctx, vt_place(node), kStatusStatements, kVtMsgStatementTwice, "REPLICATE");
    if (ctx->n_random > 1) vt_setup_fail_at(ctx, vt_place(node), kStatusStatements, kVtMsgSeveralLevels, "REPLICATE");
    ctx->replicate = 1;
    const OptionSlot *vars = vt_slot(node, kVtReplicateSlotVariable);
    const int32_t *numbers = vars && vars->kind == kSlotVarNumbers ? static_cast<const int32_t *>(vars->items) : nullptr;
    const VarDescriptor *desc = nullptr;
    // Only a positive variable number is looked up. In any other case desc stays null, the list
    // stays empty and the count test at the end reports the statement.
    if (numbers && vars->count >= 1 && numbers[0] > 0) host_ds_var_info(ctx->input_ds, numbers[0], &desc);
    ctx->replicate_var = desc;
    ctx->replicate_list = vt_new_list(ctx, 1);
    if (desc) {
        // A variable the program statements never mention may have no symbol yet, so one is
        // declared with its type left blank.
        ProgramSymbol *s = host_find_symbol(desc->name, desc->name_len, ctx->compile_area);
        if (!s) s = host_declare_symbol(desc->name, desc->name_len, 'v', ' ', ctx->compile_area);
        vt_list_add(ctx, ctx->replicate_list, s);
    }
    if (ctx->replicate_list->count != 1) vt_setup_fail_at(ctx, vt_place(node), kStatusStatements, kVtMsgReplicateCount);
}

// ---------------------------------------------------------------------------
// Assignment checks

void vt_assignment_checks(ProcContext *ctx) {
    // Clearing assign_count also affects the checks below: a parameter or effect that was assigned
    // no longer counts as defined through that assignment. This is why the warnings come first.
    auto warn_assigned = [ctx](ProgramSymbol *s, int number) {
        if (s->assign_count <= 0) return;
        host_message(kVtMsgs, number, static_cast<int>(s->name_len), s->name);
        if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
        s->assign_count = 0;
    };
    for (int i = 0; i < ctx->n_params; i++) warn_assigned(ctx->param_list->entries[i], kVtMsgParamAssigned);
    for (int l = 0; l < ctx->n_random; l++)
        for (int i = 0; i < ctx->levels[l]->effect_names.count; i++)
            warn_assigned(ctx->levels[l]->effect_names.entries[i], kVtMsgEffectAssigned);

    // A value can come from an assignment in the program or from the input data set; either is
    // enough.
    auto defined = [](const ProgramSymbol *s) { return s->assign_count > 0 || (s->flags[0] & kPsym1DataSet); };
    ParsedStatement *node = nullptr;
    if (!defined(ctx->response_list->entries[0])) {
        // The statement is looked up again only to give the message a place; the response itself
        // was read from response_list.
        vt_statements("MODEL", &node);
        const OptionSlot *resp = vt_slot(node, kVtModelSlotResponse);
        vt_setup_fail_at(ctx, vt_place(resp ? static_cast<const SlotItem *>(resp->items) : nullptr, node),
                         kStatusStatements, kVtMsgResponseUnassigned);
    }
    // Only the first entry of each level's subject list is tested, and the message points at that
    // level's own RANDOM statement.
    for (int l = 0; l < ctx->n_random; l++)
        if (!defined(ctx->levels[l]->subject_list.entries[0]))
            vt_setup_fail_at(ctx, vt_place(ctx->levels[l]->statement), kStatusStatements, kVtMsgSubjectUnassigned);
    if (ctx->replicate && !defined(ctx->replicate_list->entries[0])) {
        vt_statements("REPLICAT", &node);
        vt_setup_fail_at(ctx, vt_place(node), kStatusStatements, kVtMsgReplicateUnassigned);
    }
}
