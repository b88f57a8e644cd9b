// BOUNDS statements: chains of comparisons become (lower, upper) pairs, strict and
// non-strict apart, and the pairs tighten the parameters' bounds.
#include <cstring>

#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

enum BoundsOp { kOpLt = 36, kOpLe = 37, kOpGt = 40, kOpGe = 41, kOpComma = -1 };

void add(ProcContext *ctx, ExprList *list, ProgramSymbol *s) {
    host_list_add(list, s, ctx->compile_area);
    vt_check_compile_error(ctx);
}

bool is_parameter(const ProgramSymbol *s) { return s->kind_c == kPsymParameterMark; }

// A message about a member points at it, or at the statement when it is not among the items.
VtPlace member_place(const BoundsRecord *rec, int index) {
    return vt_place(index >= 0 && rec->slot_items ? &rec->slot_items[index] : nullptr, rec->statement);
}

// Positions by symbol number, looked up once per member rather than by a scan of the
// items and the parameters, which made a long BOUNDS statement quadratic in its length.
// Entries hold position + 1 (0: none); a member's position is that of its symbol's first
// item, a parameter's that of the parameter whose record names the symbol.
struct Positions {
    int *item = nullptr, *param = nullptr;
    int32_t n = 0;
    int of(const int *v, const ProgramSymbol *s) const { return s->number >= 0 && s->number < n ? v[s->number] - 1 : -1; }
};

// Position of a member in the statement's items (each item has a symbol of its own).
int item_index(const Positions &at, const ProgramSymbol *s) { return at.of(at.item, s); }

int find_parameter(const ProcContext *ctx, const ProgramSymbol *s) {
    for (int i = 0; i < ctx->n_params; i++) {
        const ParamInfo &p = ctx->params[i];
        if (p.name_len != s->name_len) continue;
        bool same = true;
        for (int k = 0; k < p.name_len && same; k++) {
            char a = p.name[k], b = s->name[k];
            if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
            if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
            same = a == b;
        }
        if (same) return i;
    }
    return -1;
}

// A value no bound can take written as a name (NAN, INF, INFINITY, in any case).
bool number_word(const ProgramSymbol *s) {
    static const char *const kWords[] = {"NAN", "INF", "INFINITY"};
    for (const char *w : kWords) {
        const size_t len = std::strlen(w);
        bool same = s->name_len == int(len);
        for (size_t k = 0; same && k < len; k++) same = (s->name[k] & ~0x20) == w[k];
        if (same) return true;
    }
    return false;
}

void apply_pairs(ProcContext *ctx, const BoundsRecord *rec, const Positions &at, const ExprList &lo, const ExprList &hi,
                 double eps, double *lower, double *upper) {
    for (int k = 0; k < lo.count; k++) {
        ProgramSymbol *a = lo.entries[k], *b = hi.entries[k];
        int ia = item_index(at, a), ib = item_index(at, b);
        bool a_const = ia >= 0 && rec->slot_items[ia].kind == kSlotItemNumber;
        bool b_const = ib >= 0 && rec->slot_items[ib].kind == kSlotItemNumber;
        if (a_const && b_const) vt_setup_fail_at(ctx, member_place(rec, ia), kStatusError, kVtMsgBoundsForm);
        if (!a_const && !b_const && is_parameter(a) && is_parameter(b))
            vt_setup_fail_at(ctx, member_place(rec, ia), kStatusError, kVtMsgBoundsTwoParams);
        // The member that is not a constant must name a model parameter.
        ProgramSymbol *param = a_const ? b : a;
        ProgramSymbol *other = a_const ? a : b;
        if (!a_const && !b_const) {
            ProgramSymbol *name = is_parameter(a) ? b : a;
            // A value no bound can take, written as a name, says so rather than that no
            // parameter bears it.
            vt_setup_fail_at(ctx, member_place(rec, name == a ? ia : ib), kStatusError,
                             number_word(name) ? kVtMsgBoundsNotNumber : kVtMsgBoundsUnknown,
                             static_cast<int>(name->name_len), name->name);
        }
        int i = at.of(at.param, param);
        if (i < 0) i = find_parameter(ctx, param);
        if (i < 0 || !is_parameter(param))
            vt_setup_fail_at(ctx, member_place(rec, a_const ? ib : ia), kStatusError,
                             number_word(param) ? kVtMsgBoundsNotNumber : kVtMsgBoundsUnknown,
                             static_cast<int>(param->name_len), param->name);
        double v = rec->slot_items[item_index(at, other)].number;
        if (a_const) {
            v += eps;
            if (v > lower[i]) {
                lower[i] = v;
                ctx->params[i].lower_strict = eps > 0.0;
            }
            ctx->params[i].has_lower = 1;
            ctx->params[i].lower = lower[i];   // the starting grid tests its points against it
        } else {
            v -= eps;
            if (v < upper[i]) {
                upper[i] = v;
                ctx->params[i].upper_strict = eps > 0.0;
            }
            ctx->params[i].has_upper = 1;
            ctx->params[i].upper = upper[i];
        }
        if (lower[i] > upper[i]) vt_setup_fail_at(ctx, member_place(rec, a_const ? ib : ia), kStatusError, kVtMsgBoundsForm);
    }
}

}  // namespace

void vt_bounds_statement(ProcContext *ctx, BoundsRecord *rec, int n_words, const int32_t *marks) {
    int n_items = rec->items.count;
    int prev = 0;
    for (int m = 0; m + 1 < n_words; m += 2) {
        int p = marks[m], op = marks[m + 1];
        int next = m + 2 < n_words ? marks[m + 2] : n_items;
        if (op == kOpComma) {
            prev = p;
            continue;
        }
        // Both sides of a relation hold items; an empty side is a malformed chain, never a
        // reason to drop the bounds that follow.
        if (p <= prev || next <= p || next > n_items) vt_setup_fail_at(ctx, vt_place(rec->statement), kStatusError, kVtMsgBoundsForm);
        for (int i = prev; i < p; i++)
            for (int j = p; j < next; j++) {
                ProgramSymbol *left = rec->items.entries[i], *right = rec->items.entries[j];
                switch (op) {
                    case kOpLt: add(ctx, &rec->lt_lower, left); add(ctx, &rec->lt_upper, right); break;
                    case kOpLe: add(ctx, &rec->le_lower, left); add(ctx, &rec->le_upper, right); break;
                    case kOpGt: add(ctx, &rec->lt_lower, right); add(ctx, &rec->lt_upper, left); break;
                    case kOpGe: add(ctx, &rec->le_lower, right); add(ctx, &rec->le_upper, left); break;
                    default: vt_setup_fail_at(ctx, vt_place(rec->statement), kStatusError, kVtMsgBoundsForm);
                }
            }
        prev = p;
    }
}

void vt_bounds_refuse_number_word(ProcContext *ctx, const ProgramSymbol *s) {
    if (!number_word(s)) return;
    for (ParsedStatement *st = vt_parse_result()->first; st; st = st->next) {
        if (std::memcmp(st->name, "BOUND", 5) != 0) continue;
        const OptionSlot *slot = vt_slot(st, kVtBoundsSlotItems);
        const SlotItem *items = slot ? static_cast<const SlotItem *>(slot->items) : nullptr;
        for (int i = 0; items && i < slot->count; i++)
            if (items[i].kind == kSlotItemName && items[i].symbol == s->number)
                vt_setup_fail_at(ctx, vt_place(&items[i], st), kStatusError, kVtMsgBoundsNotNumber,
                                 static_cast<int>(s->name_len), s->name);
    }
}

BoundsRecord *vt_bounds_records(ProcContext *ctx) {
    BoundsRecord *first = nullptr, **tail = &first;
    for (ParsedStatement *s = vt_parse_result()->first; s; s = s->next) {
        if (std::memcmp(s->name, "BOUND", 5) != 0) continue;
        auto *rec = static_cast<BoundsRecord *>(vt_setup_alloc(sizeof(BoundsRecord)));
        rec->statement = s;
        *tail = rec;
        tail = &rec->next;
        OptionSlot *items = const_cast<OptionSlot *>(vt_slot(s, kVtBoundsSlotItems));
        OptionSlot *words = const_cast<OptionSlot *>(vt_slot(s, kVtBoundsSlotRelations));
        int n_items = items ? items->count : 0;
        rec->slot_items = items ? static_cast<const SlotItem *>(items->items) : nullptr;
        host_list_take(&rec->items, n_items, rec->slot_items, ctx->compile_area);
        vt_check_compile_error(ctx);
        ExprList *lists[4] = {&rec->le_lower, &rec->le_upper, &rec->lt_lower, &rec->lt_upper};
        for (ExprList *l : lists) {
            host_list_init(l, n_items, ctx->compile_area);
            vt_check_compile_error(ctx);
        }
        vt_bounds_statement(ctx, rec, words ? words->count : 0,
                            words ? static_cast<const int32_t *>(words->items) : nullptr);
        if (items) items->present = 0;
        if (words) words->present = 0;
    }
    return first;
}

void vt_bounds_apply(ProcContext *ctx, const BoundsRecord *first, double feas_tol, double *lower, double *upper) {
    Positions at;
    for (const BoundsRecord *rec = first; rec; rec = rec->next)
        for (int i = 0; i < rec->items.count; i++)
            if (rec->items.entries[i]->number >= at.n) at.n = rec->items.entries[i]->number + 1;
    for (int i = 0; i < ctx->n_params; i++)
        if (ctx->params[i].symbol && ctx->params[i].symbol->number >= at.n) at.n = ctx->params[i].symbol->number + 1;
    at.param = static_cast<int *>(vt_setup_alloc(sizeof(int) * size_t(at.n)));
    at.item = static_cast<int *>(vt_setup_alloc(sizeof(int) * size_t(at.n)));
    for (int i = ctx->n_params - 1; i >= 0; i--)
        if (const ProgramSymbol *s = ctx->params[i].symbol; s && s->number >= 0) at.param[s->number] = i + 1;
    for (const BoundsRecord *rec = first; rec; rec = rec->next) {
        for (int i = rec->items.count - 1; i >= 0; i--)
            if (const ProgramSymbol *s = rec->items.entries[i]; s->number >= 0) at.item[s->number] = i + 1;
        apply_pairs(ctx, rec, at, rec->lt_lower, rec->lt_upper, feas_tol, lower, upper);
        apply_pairs(ctx, rec, at, rec->le_lower, rec->le_upper, 0.0, lower, upper);
        for (int i = 0; i < rec->items.count; i++)
            if (const ProgramSymbol *s = rec->items.entries[i]; s->number >= 0) at.item[s->number] = 0;
    }
}
