// The numbered services of expression lists (statement items and listed expressions)
// and of derivative and dependency requests.
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/core/host_core.h"
#include "host/lang/program_services.h"

// Turns statement items, expressions and constants into lists of program symbols, and runs
// derivative and dependency requests over such lists. Items pass through item_symbol and are
// appended by list_push, which grows a list through list_reserve. A request translates its lists
// for host_lang_request and hands the results back as symbols. The arrays that lists and requests
// point to are owned by the compile's list_store and index_store, not by the caller's structures.
// The first/next pair of dependency services shares C->deps, so next is only meaningful after
// first.
static int list_reserve(LangCompile *C, ExprList *list, int32_t capacity) {
    // Each reservation adds a new vector and leaves the old one in the store, so an entries
    // pointer copied before a growth still points to the earlier array.
    C->list_store.emplace_back(size_t(std::max(capacity, 1)), nullptr);
    std::vector<ProgramSymbol *> &v = C->list_store.back();
    for (int32_t i = 0; i < list->count && i < capacity; i++) v[size_t(i)] = list->entries[i];
    list->entries = v.data();
    list->capacity = int32_t(v.size());
    return 0;
}

static int svc_list_init(ExprList *list, int capacity, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !list || capacity < 0) {
        if (C) ps_raise_error(C);
        return kServiceRefused;
    }
    // These fields are set before list_reserve runs, because it copies count old entries and the
    // caller's structure may hold anything at this point.
    list->count = 0;
    list->entries = nullptr;
    list->value_slots = nullptr;
    return list_reserve(C, list, capacity);
}

static int list_push(LangCompile *C, ExprList *list, ProgramSymbol *ps) {
    // After an init with capacity 0 the list has room for one entry. The first push uses it, the
    // second grows the list to max(8, 2) = 8, the ninth to 16.
    if (list->count >= list->capacity || !list->entries) list_reserve(C, list, std::max(8, 2 * list->capacity));
    list->entries[list->count++] = ps;
    return 0;
}

// A statement item becomes a symbol: a name is its symbol, an expression a listed expression.
// Without refresh the symbols' records are only made, for the caller to refresh once after
// a whole list: refreshing them all for each item would make a list quadratic in its length.
static ProgramSymbol *item_symbol(LangCompile *C, const SlotItem *it, bool refresh = true) {
    auto sync = [C, refresh] { refresh ? ps_sync_symbols(C) : ps_grow_symbols(C); };
    ps_take_ir(C);
    if (it->kind == kSlotItemName && it->symbol >= 0) {
        sync();
        // The range is tested only after the sync, which may have added the record this number
        // needs.
        return size_t(it->symbol) < C->psyms.size() ? &C->psyms[size_t(it->symbol)] : nullptr;
    }
    if (it->kind == kSlotItemExpr && it->expr >= 0 && size_t(it->expr) < C->prog.ir.exprs.size()) {
        const ExprNode &x = C->prog.ir.exprs[size_t(it->expr)];
        // An expression that is just a name gives the symbol itself, so no listed expression is
        // made for it.
        if (x.kind == kExprSymbol) {
            sync();
            return &C->psyms[size_t(x.symbol)];
        }
        // The returned symbol number may be new. The sync has to follow before psyms is indexed
        // with it.
        int32_t s = host_lang_hidden_expr(&C->prog, it->expr, 0);
        sync();
        return &C->psyms[size_t(s)];
    }
    if (it->kind == kSlotItemNumber) {
        // A constant is an expression of its own.
        ExprNode n{};
        n.kind = kExprNumber;
        // The index fields are set to -1 because 0 from the zeroed node would be a valid index.
        n.a = n.b = n.symbol = n.first_arg = n.text_at = -1;
        n.number = it->number;
        n.line = it->line;
        n.column = it->column;
        C->prog.ir.exprs.push_back(n);
        int32_t s = host_lang_hidden_expr(&C->prog, int32_t(C->prog.ir.exprs.size() - 1), 0);
        sync();
        return &C->psyms[size_t(s)];
    }
    return nullptr;
}

static int svc_list_add(ExprList *list, const void *item, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !list || !item) {
        if (C) ps_raise_error(C);
        return kServiceRefused;
    }
    const ProgramSymbol *ps = static_cast<const ProgramSymbol *>(item);
    ProgramSymbol *target = nullptr;
    // An item can be a program symbol or a statement item, and only the tag tells them apart.
    // Whatever does not carry the tag is read as a SlotItem.
    if (ps->tag == kProgramSymbolTag) target = const_cast<ProgramSymbol *>(ps);
    else target = item_symbol(C, static_cast<const SlotItem *>(item));
    if (!target) {
        ps_raise_error(C);
        return kServiceRefused;
    }
    return list_push(C, list, target);
}

static int svc_list_take(ExprList *list, int count, const SlotItem *items, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !list || count < 0 || (count > 0 && !items)) {
        if (C) ps_raise_error(C);
        return kServiceRefused;
    }
    // The result needs no test, since the checks above cover each case that init refuses.
    // Reserving count entries up front also means that the pushes below do not reallocate.
    svc_list_init(list, count, area);
    for (int i = 0; i < count; i++) {
        ProgramSymbol *ps = item_symbol(C, &items[i], false);
        if (!ps) {
            // The items before the failing one have only had their records made, so the refresh is
            // still due before the error is raised.
            ps_sync_symbols(C);
            ps_raise_error(C);
            return kServiceRefused;
        }
        list_push(C, list, ps);
    }
    ps_sync_symbols(C);
    return 0;
}

static int svc_list_from_names(ExprList *list, const OptionSlot *slot, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !list || !slot) {
        if (C) ps_raise_error(C);
        return kServiceRefused;
    }
    if (slot->kind != kSlotItems) {
        ps_raise_error(C);
        return kServiceRefused;
    }
    // A slot that is not present gives an empty list, whatever its count and items hold.
    return svc_list_take(list, slot->present ? slot->count : 0, static_cast<const SlotItem *>(slot->items), area);
}

static int svc_list_value_slots(ExprList *list, double **values, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !list || (!values && list->count > 0)) {
        if (C) ps_raise_error(C);
        return kServiceRefused;
    }
    list->value_slots = values;
    // Once the record is finalized the value addresses are filled in at once. Before that only the
    // two pointers are queued, so the list and the values array must both stay in place until the
    // queue is worked off.
    if (C->record.finalized) {
        for (int32_t i = 0; i < list->count; i++) values[i] = static_cast<double *>(list->entries[i]->value);
    } else {
        C->pending_slots.push_back({list, values});
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Derivative and dependency requests.

static int make_request(LangCompile *C, DerivRequest *req, ExprList *functions, ExprList *variables, int tag, int kind,
                        LangRequestOut *out) {
    // Refusals here only return the code; the two services that call this raise the error.
    if (!req || !functions || !variables) return kServiceRefused;
    ps_take_ir(C);
    if (C->record.finalized) {
        ps_report(C, 0, 0, kMsgLate, "A derivative request after the end of the compile step is refused.");
        return kServiceRefused;
    }
    std::vector<LangItem> f;
    std::vector<int32_t> v;
    for (int32_t i = 0; i < functions->count; i++) {
        LangItem it;
        if (!ps_to_item(C, functions->entries[i], &it)) return kServiceRefused;
        f.push_back(it);
    }
    for (int32_t i = 0; i < variables->count; i++) {
        const ProgramSymbol *ps = variables->entries[i];
        // Variables are passed on as bare symbol numbers, so each entry must be a tagged program
        // symbol, and those of kind 'r' are refused. Functions have more freedom: they may be
        // whatever ps_to_item can translate.
        if (!ps || ps->tag != kProgramSymbolTag || ps->kind_a == 'r') return kServiceRefused;
        v.push_back(ps->number);
    }
    if (host_lang_request(&C->prog, f.data(), int(f.size()), v.data(), int(v.size()), out) != 0) return kServiceRefused;
    if (kind == kRequestDependencies) {
        // Dependencies carry first-order results only.
        LangRequestOut first;
        for (size_t k = 0; k < out->results.size(); k++) {
            first.results.push_back(out->results[k]);
            first.wrt.push_back(out->wrt[k]);
            first.func.push_back(out->func[k]);
        }
        *out = first;
    }
    size_t n = out->results.size();
    // The caller's structure is cleared only after the last possible refusal, so a refused request
    // leaves it as it was.
    std::memset(req, 0, sizeof *req);
    // At least one entry is reserved, so a request without results still has a valid entries
    // pointer, with a count of 0.
    C->list_store.emplace_back(std::max<size_t>(n, 1), nullptr);
    req->results.entries = C->list_store.back().data();
    req->results.capacity = int32_t(std::max<size_t>(n, 1));
    for (size_t k = 0; k < n; k++) req->results.entries[k] = ps_result_symbol(C, out->results[k]);
    req->results.count = int32_t(n);
    // The index arrays are copied into the store because out belongs to the calling service and
    // ends with it, while req->wrt and req->func must stay readable. Entry k of results, wrt and
    // func belong together.
    C->index_store.push_back(out->wrt);
    req->wrt = C->index_store.back().data();
    C->index_store.push_back(out->func);
    req->func = C->index_store.back().data();
    req->tag = tag;
    req->kind = kind;
    req->n_functions = functions->count;
    req->n_variables = variables->count;
    // The results are filed under the address of the request, so using the same structure again
    // replaces the earlier entry.
    C->requests[req] = *out;
    return 0;
}

static int svc_derivatives(DerivRequest *request, ExprList *functions, ExprList *variables, int tag, int size, int one,
                           int zero, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    (void)one;
    (void)zero;
    if (!C) return kServiceRefused;
    LangRequestOut out;
    // The size is compared first, so a caller built with another layout of DerivRequest is refused
    // before anything is written to its structure.
    if (size != int(sizeof(DerivRequest)) || make_request(C, request, functions, variables, tag, kRequestDerivatives, &out) != 0) {
        ps_raise_error(C);
        return kServiceRefused;
    }
    return 0;
}

static int svc_dependencies(DerivRequest *request, ExprList *functions, ExprList *variables, int twenty,
                            ExprList *dependents, int zero, int mode, int one, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    (void)twenty;
    (void)zero;
    (void)one;
    if (!C) return kServiceRefused;
    // The mode tells what the listed expressions are for (kEvalInference: CONTRAST and
    // ESTIMATE, kEvalPredict: PREDICT). They are then evaluated only when the evaluation
    // purpose asks for them.
    if (functions && (mode == kEvalInference || mode == kEvalPredict))
        for (int32_t i = 0; i < functions->count; i++) {
            const ProgramSymbol *ps = functions->entries[i];
            // The field holds 1 plus the purpose, which leaves 0 for symbols that are not hidden.
            // Only expressions still marked for the model are changed, so one already given to
            // another purpose keeps it.
            if (ps && ps->tag == kProgramSymbolTag && ps->kind_a == 'e' && C->prog.syms[size_t(ps->number)].hidden == 1 + kHiddenModel)
                C->prog.syms[size_t(ps->number)].hidden = uint8_t(1 + mode);
        }
    LangRequestOut out;
    if (make_request(C, request, functions, variables, 20, kRequestDependencies, &out) != 0) {
        ps_raise_error(C);
        return kServiceRefused;
    }
    if (dependents) {
        std::vector<LangItem> f;
        for (int32_t i = 0; i < functions->count; i++) {
            LangItem it;
            // The result is not tested because make_request has already translated the same
            // entries successfully.
            ps_to_item(C, functions->entries[i], &it);
            f.push_back(it);
        }
        std::vector<int32_t> deps;
        host_lang_dependents(&C->prog, f.data(), int(f.size()), &deps);
        ps_sync_symbols(C);
        // The capacity is the number of all dependents. Hidden ones are left out below, so the
        // final count can be smaller.
        svc_list_init(dependents, int(deps.size()), area);
        for (int32_t s : deps)
            if (!C->prog.syms[size_t(s)].hidden) list_push(C, dependents, &C->psyms[size_t(s)]);
    }
    return 0;
}

static int svc_symbol_depends(CompileArea *area, int a, int b, int zero, int one) {
    LangCompile *C = host_lang_compile(area);
    (void)zero;
    (void)one;
    if (!C) return 0;
    ps_take_ir(C);
    int32_t n = int32_t(C->prog.syms.size());
    // A number out of range gives the same answer as no dependency, and no error is raised.
    if (a < 0 || b < 0 || a >= n || b >= n) return 0;
    return host_lang_symbol_depends(&C->prog, a, b) ? 1 : 0;
}

// Starts a walk over the dependents of one symbol and returns 1 when there are some. The list is
// kept in C->deps, so another call replaces it, even under a walk that is still going on.
static int svc_symbol_deps_first(CompileArea *area, ProgramSymbol *symbol, int zero1, int one, int zero2) {
    LangCompile *C = host_lang_compile(area);
    (void)zero1;
    (void)one;
    (void)zero2;
    if (!C || !symbol || symbol->tag != kProgramSymbolTag || symbol->kind_a == 'r') return 0;
    ps_take_ir(C);
    LangItem it{0, symbol->number};
    host_lang_dependents(&C->prog, &it, 1, &C->deps);
    // The symbol itself and hidden symbols are taken out; the others keep their order, which is
    // the order of the walk.
    C->deps.erase(std::remove_if(C->deps.begin(), C->deps.end(),
                                 [&](int32_t s) { return s == symbol->number || C->prog.syms[size_t(s)].hidden; }),
                  C->deps.end());
    ps_sync_symbols(C);
    return C->deps.empty() ? 0 : 1;
}

// Finds the previous symbol in C->deps and returns the one after it. With deps {4, 7, 9}, a null
// previous gives 4, previous 4 gives 7, and previous 9 gives null. The symbol argument is not
// used: the walk follows the last call of svc_symbol_deps_first.
static ProgramSymbol *svc_symbol_deps_next(CompileArea *area, ProgramSymbol *symbol, ProgramSymbol *previous, int zero,
                                           int one) {
    LangCompile *C = host_lang_compile(area);
    (void)symbol;
    (void)zero;
    (void)one;
    if (!C || C->deps.empty()) return nullptr;
    size_t k = 0;
    if (previous) {
        auto it = std::find(C->deps.begin(), C->deps.end(), previous->number);
        if (it == C->deps.end()) return nullptr;
        k = size_t(it - C->deps.begin()) + 1;
    }
    return k < C->deps.size() ? &C->psyms[size_t(C->deps[k])] : nullptr;
}

// The services are static, so other code reaches them only through this registration.
void host_lang_register_list_services() {
    HOST_REGISTER(host_list_init, svc_list_init);
    HOST_REGISTER(host_list_add, svc_list_add);
    HOST_REGISTER(host_list_take, svc_list_take);
    HOST_REGISTER(host_list_from_names, svc_list_from_names);
    HOST_REGISTER(host_list_value_slots, svc_list_value_slots);
    HOST_REGISTER(host_derivatives, svc_derivatives);
    HOST_REGISTER(host_dependencies, svc_dependencies);
    HOST_REGISTER(host_symbol_depends, svc_symbol_depends);
    HOST_REGISTER(host_symbol_deps_first, svc_symbol_deps_first);
    HOST_REGISTER(host_symbol_deps_next, svc_symbol_deps_next);
}
