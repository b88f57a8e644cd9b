// The numbered compiler and program services: what the module passes and relies on, put
// onto the compiler (codegen), the executor (exec) and the listings of host/lang.
#include "host/lang/program_services.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/lang/session.h"
#include "host/lang/missing_values.h"
#include "host/lang/listing.h"
#include "host/lang/macro.h"

// Numbers of the compiler's messages (catalogue of host/lang, after the parser's).
enum : int32_t { kMsgCompile = 120, kMsgMacro = 121, kMsgRunNotes = 122, kMsgRunStopped = 123, kMsgLate = 124 };

static thread_local LangCompile *t_current = nullptr;
static thread_local const CompileArea *t_checked_area = nullptr;   // last area found live
static thread_local LangCompile *t_checked = nullptr;
// Every open session, so the end of a step frees them even when the module's compile area
// (in the driver's frame) is already gone.
static std::vector<LangCompile *> g_sessions;
static std::mutex g_sessions_lock;

static void forget_session(LangCompile *c) {
    if (t_checked == c) t_checked = nullptr, t_checked_area = nullptr;
    std::lock_guard<std::mutex> lock(g_sessions_lock);
    g_sessions.erase(std::remove(g_sessions.begin(), g_sessions.end(), c), g_sessions.end());
}

static int compile_step_end(int status) {
    std::vector<LangCompile *> all;
    {
        std::lock_guard<std::mutex> lock(g_sessions_lock);
        all.swap(g_sessions);
    }
    t_checked = nullptr;
    t_checked_area = nullptr;
    for (LangCompile *c : all) {
        if (t_current == c) t_current = nullptr;
        delete c;
    }
    return status;
}

// The session of an area, or null when the area holds no live session (a service called
// before host_compiler_begin finds whatever the module's memory held there).
LangCompile *host_lang_compile(CompileArea *area) {
    if (!area) return nullptr;
    LangCompile *c;
    std::memcpy(&c, area->host_part + kAreaCompileAt, sizeof c);
    if (c && c == t_checked && area == t_checked_area) return c;
    std::lock_guard<std::mutex> lock(g_sessions_lock);
    if (!c || std::find(g_sessions.begin(), g_sessions.end(), c) == g_sessions.end()) return nullptr;
    t_checked = c;
    t_checked_area = area;
    return c;
}

LangCompile *host_lang_current_compile() { return t_current; }

void host_lang_compile_release(CompileArea *area) {
    LangCompile *c = host_lang_compile(area);
    if (!c) return;
    if (t_current == c) t_current = nullptr;
    forget_session(c);
    delete c;
    // The compile session and the record go together.
    std::memset(area->host_part + kAreaCompileAt, 0, 2 * sizeof(void *));
}

// ---------------------------------------------------------------------------
// Messages.

static void report(LangCompile *C, int32_t line, int32_t column, int32_t number, const std::string &text) {
    LangSession *s = C->area ? host_lang_session(C->area) : nullptr;
    if (s) host_lang_message(s, line, column, number, "%s", text.c_str());
    else host_logf(kLogError, "ERROR %d at line %d, column %d: %s", number, line, column, text.c_str());
}

static void raise_error(LangCompile *C, int n = 1) {
    if (C->reg.error_flag) *C->reg.error_flag = 1;
    if (C->reg.error_count) *C->reg.error_count += n;
}

// Compile errors not yet shown go to the log; each is shown once.
static void flush_compile_errors(LangCompile *C, size_t *shown) {
    for (; *shown < C->prog.messages.size(); ++*shown) {
        const LangDiag &d = C->prog.messages[*shown];
        report(C, d.line, d.column, kMsgCompile, d.text);
    }
}

// ---------------------------------------------------------------------------
// Program symbols.

static ProgramIR &cur_ir(LangCompile *C) {
    if (!C->ir_taken) {
        LangSession *s = C->area ? host_lang_session(C->area) : nullptr;
        if (s) return s->ir;
    }
    return C->prog.ir;
}

static void sync_psyms(LangCompile *C);

// The parser's statements become the program's when the first compiler service needs them.
static void take_ir(LangCompile *C) {
    if (C->ir_taken) return;
    LangSession *s = C->area ? host_lang_session(C->area) : nullptr;
    if (s) C->prog.ir = s->ir;
    C->ir_taken = true;
    host_lang_sync_symbols(&C->prog);
    sync_psyms(C);
}

static uint8_t flag1(const LangCompile *C, size_t s) {
    const SymbolEntry &e = C->prog.ir.symbols.entries[s];
    const LangSymInfo &si = C->prog.syms[s];
    uint8_t f = 0;
    if (si.input_var > 0) f |= kPsym1DataSet;
    if (e.marks & kSymReferenced) f |= kPsym1Referenced;
    if (e.marks & kSymArray) f |= kPsym1Array;
    if ((e.marks & kSymRetained) && si.has_initial) f |= kPsym1Retained;
    return f;
}

static void refresh_psym(LangCompile *C, size_t s) {
    ProgramSymbol &ps = C->psyms[s];
    const SymbolEntry &e = C->prog.ir.symbols.entries[s];
    const LangSymInfo &si = C->prog.syms[s];
    ps.type = si.type == ' ' && (e.marks & kSymCharacter) ? 'c' : si.type;
    ps.input_var = si.input_var;
    ps.assign_count = e.assign_count;
    ps.flags[0] = uint8_t((ps.flags[0] & kPsym1Parameter) | flag1(C, s));
    ps.flags[1] = uint8_t((ps.flags[1] & ~kPsym2Assigned) | ((e.marks & kSymAssigned) ? kPsym2Assigned : 0));
    if (si.hidden || ps.type == 'c') ps.flags[2] |= kPsym3Internal;
    ps.length = ps.type == 'c' ? (si.char_length > 0 ? si.char_length : 8) : 8;
}

static void sync_psyms(LangCompile *C) {
    host_lang_sync_symbols(&C->prog);
    if (!C->record.finalized) host_lang_infer_types(&C->prog);
    size_t n = C->prog.syms.size();
    while (C->psyms.size() < n) {
        size_t s = C->psyms.size();
        C->names.push_back(C->prog.ir.symbols.entries[s].name);
        ProgramSymbol ps{};
        ps.tag = kProgramSymbolTag;
        ps.kind_a = C->prog.syms[s].hidden ? 'e' : 'v';
        ps.number = int32_t(s);
        ps.name = C->names.back().data();
        ps.name_len = uint16_t(std::min<size_t>(C->names.back().size(), 0xFFFF));
        C->psyms.push_back(ps);
        if (s > 0) C->psyms[s - 1].next = &C->psyms[s];
    }
    for (size_t s = 0; s < n; s++) refresh_psym(C, s);
    C->record.first = C->psyms.empty() ? nullptr : &C->psyms[0];
    C->record.n_symbols = int32_t(n);
}

static ProgramSymbol *result_psym(LangCompile *C, int32_t r) {
    while (C->rsyms.size() <= size_t(r)) {
        int32_t k = int32_t(C->rsyms.size());
        const LangResult &res = C->prog.results[size_t(k)];
        std::string nm = "d" + std::to_string(res.order) + "_" + C->prog.ir.symbols.entries[size_t(res.symbol)].name;
        for (int q = 0; q < res.order; q++) nm += "_" + C->prog.ir.symbols.entries[size_t(C->prog.vars[size_t(res.vars[q])])].name;
        C->names.push_back(nm);
        ProgramSymbol ps{};
        ps.tag = kProgramSymbolTag;
        ps.type = 'n';
        ps.kind_a = 'r';
        ps.number = k;
        ps.name = C->names.back().data();
        ps.name_len = uint16_t(std::min<size_t>(nm.size(), 0xFFFF));
        ps.length = 8;
        ps.flags[2] = kPsym3Internal;
        C->rsyms.push_back(ps);
    }
    return &C->rsyms[size_t(r)];
}

static bool to_item(LangCompile *C, const ProgramSymbol *ps, LangItem *it) {
    if (!ps || ps->tag != kProgramSymbolTag) return false;
    if (ps->kind_a == 'r') *it = LangItem{1, ps->number};
    else *it = LangItem{0, ps->number};
    (void)C;
    return true;
}

// ---------------------------------------------------------------------------
// Compile session.

static int svc_compiler_begin(CompilerRegistration *registration, CompileArea *area) {
    // The area may hold anything before its first session: only a live session is released.
    if (host_lang_compile(area)) host_lang_compile_release(area);
    LangCompile *C = new LangCompile();
    {
        std::lock_guard<std::mutex> lock(g_sessions_lock);
        g_sessions.push_back(C);
    }
    C->area = area;
    if (registration) C->reg = *registration;
    host_lang_program_init(&C->prog);
    std::memcpy(area->host_part + kAreaCompileAt, &C, sizeof C);
    CompiledProgramRecord *rec = &C->record;
    std::memcpy(area->host_part + kAreaRecordAt, &rec, sizeof rec);
    t_current = C;
    return 0;
}

static int svc_compiler_end(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return -1;
    take_ir(C);
    sync_psyms(C);
    C->stream.closed = true;
    // Values the module has bound to its own storage are read from there.
    for (size_t s = 0; s < C->psyms.size(); s++) {
        ProgramSymbol &ps = C->psyms[s];
        if (ps.value && C->prog.syms[s].type == 'n') C->prog.syms[s].redirect = static_cast<double *>(ps.value);
    }
    size_t from = C->prog.messages.size();
    int errs = host_lang_finalize(&C->prog);
    if (errs) {
        flush_compile_errors(C, &from);
        raise_error(C, errs);
        return errs;
    }
    host_lang_instance_init(&C->main, &C->prog);
    sync_psyms(C);
    for (size_t s = 0; s < C->psyms.size(); s++) {
        ProgramSymbol &ps = C->psyms[s];
        const LangSymInfo &si = C->prog.syms[s];
        if (si.type == 'c') {
            int32_t len = 0;
            ps.value = host_lang_char_addr(&C->main, int32_t(s), &len);
            ps.value_length = len;
        } else {
            ps.value = si.redirect ? si.redirect : host_lang_value_addr(&C->main, int32_t(s));
        }
    }
    for (size_t r = 0; r < C->prog.results.size(); r++) result_psym(C, int32_t(r))->value = host_lang_result_addr(&C->main, int32_t(r));
    for (auto &ls : C->pending_slots)
        for (int32_t i = 0; i < ls.first->count; i++) ls.second[i] = static_cast<double *>(ls.first->entries[i]->value);
    C->pending_slots.clear();
    C->record.keeps_state = C->prog.keeps_state ? 1 : 0;
    C->record.state_a = C->main.frame.data() + C->prog.state_lo;
    C->record.state_a_size = int64_t(sizeof(double)) * (C->prog.state_hi - C->prog.state_lo);
    C->record.state_b = C->main.chars.data() + C->prog.cstate_lo;
    C->record.state_b_size = C->prog.cstate_hi - C->prog.cstate_lo;
    C->record.finalized = 1;
    return 0;
}

static ProgramSymbol *svc_declare_symbol(const char *name, int length, int kind, int type, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !name || length <= 0) return nullptr;
    take_ir(C);
    (void)kind;
    int32_t s = host_lang_declare(&C->prog, name, size_t(length), type == 'n' || type == 'c' ? char(type) : ' ');
    sync_psyms(C);
    return &C->psyms[size_t(s)];
}

static ProgramSymbol *svc_find_symbol(const char *name, int length, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !name || length <= 0) return nullptr;
    take_ir(C);
    int32_t s = host_sym_find(&C->prog.ir.symbols, name, size_t(length));
    if (s < 0) return nullptr;
    sync_psyms(C);
    return &C->psyms[size_t(s)];
}

static int svc_symbol_set_initial(ProgramSymbol *symbol, const double *values, int count, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !symbol || symbol->tag != kProgramSymbolTag || symbol->kind_a == 'r' || count < 0) return -1;
    LangSymInfo &si = C->prog.syms[size_t(symbol->number)];
    si.initial.assign(values, values + count);
    symbol->initial = si.initial.data();
    symbol->n_initial = count;
    return 0;
}

// ---------------------------------------------------------------------------
// Lists.

static int list_reserve(LangCompile *C, ExprList *list, int32_t capacity) {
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
        if (C) raise_error(C);
        return -1;
    }
    list->count = 0;
    list->entries = nullptr;
    list->value_slots = nullptr;
    return list_reserve(C, list, capacity);
}

static int list_push(LangCompile *C, ExprList *list, ProgramSymbol *ps) {
    if (list->count >= list->capacity || !list->entries) list_reserve(C, list, std::max(8, 2 * list->capacity));
    list->entries[list->count++] = ps;
    return 0;
}

// A statement item becomes a symbol: a name is its symbol, an expression a listed expression.
static ProgramSymbol *item_symbol(LangCompile *C, const SlotItem *it) {
    take_ir(C);
    if (it->kind == kSlotItemName && it->symbol >= 0) {
        sync_psyms(C);
        return size_t(it->symbol) < C->psyms.size() ? &C->psyms[size_t(it->symbol)] : nullptr;
    }
    if (it->kind == kSlotItemExpr && it->expr >= 0 && size_t(it->expr) < C->prog.ir.exprs.size()) {
        const ExprNode &x = C->prog.ir.exprs[size_t(it->expr)];
        if (x.kind == kExprSymbol) {
            sync_psyms(C);
            return &C->psyms[size_t(x.symbol)];
        }
        int32_t s = host_lang_hidden_expr(&C->prog, it->expr, 0);
        sync_psyms(C);
        return &C->psyms[size_t(s)];
    }
    if (it->kind == kSlotItemNumber) {
        // A constant is an expression of its own.
        ExprNode n{};
        n.kind = kExprNumber;
        n.a = n.b = n.symbol = n.first_arg = n.text_at = -1;
        n.number = it->number;
        n.line = it->line;
        n.column = it->column;
        C->prog.ir.exprs.push_back(n);
        int32_t s = host_lang_hidden_expr(&C->prog, int32_t(C->prog.ir.exprs.size() - 1), 0);
        sync_psyms(C);
        return &C->psyms[size_t(s)];
    }
    return nullptr;
}

static int svc_list_add(ExprList *list, const void *item, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !list || !item) {
        if (C) raise_error(C);
        return -1;
    }
    const ProgramSymbol *ps = static_cast<const ProgramSymbol *>(item);
    ProgramSymbol *target = nullptr;
    if (ps->tag == kProgramSymbolTag) target = const_cast<ProgramSymbol *>(ps);
    else target = item_symbol(C, static_cast<const SlotItem *>(item));
    if (!target) {
        raise_error(C);
        return -1;
    }
    return list_push(C, list, target);
}

static int svc_list_take(ExprList *list, int count, const SlotItem *items, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !list || count < 0 || (count > 0 && !items)) {
        if (C) raise_error(C);
        return -1;
    }
    svc_list_init(list, count, area);
    for (int i = 0; i < count; i++) {
        ProgramSymbol *ps = item_symbol(C, &items[i]);
        if (!ps) {
            raise_error(C);
            return -1;
        }
        list_push(C, list, ps);
    }
    return 0;
}

static int svc_list_from_names(ExprList *list, const OptionSlot *slot, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !list || !slot) {
        if (C) raise_error(C);
        return -1;
    }
    if (slot->kind != kSlotItems) {
        raise_error(C);
        return -1;
    }
    return svc_list_take(list, slot->present ? slot->count : 0, static_cast<const SlotItem *>(slot->items), area);
}

static int svc_list_value_slots(ExprList *list, double **values, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !list || (!values && list->count > 0)) {
        if (C) raise_error(C);
        return -1;
    }
    list->value_slots = values;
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
    if (!req || !functions || !variables) return -1;
    take_ir(C);
    if (C->record.finalized) {
        report(C, 0, 0, kMsgLate, "A derivative request after the end of the compile step is refused.");
        return -1;
    }
    std::vector<LangItem> f;
    std::vector<int32_t> v;
    for (int32_t i = 0; i < functions->count; i++) {
        LangItem it;
        if (!to_item(C, functions->entries[i], &it)) return -1;
        f.push_back(it);
    }
    for (int32_t i = 0; i < variables->count; i++) {
        const ProgramSymbol *ps = variables->entries[i];
        if (!ps || ps->tag != kProgramSymbolTag || ps->kind_a == 'r') return -1;
        v.push_back(ps->number);
    }
    if (host_lang_request(&C->prog, f.data(), int(f.size()), v.data(), int(v.size()), out) != 0) return -1;
    if (kind == 2) {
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
    std::memset(req, 0, sizeof *req);
    C->list_store.emplace_back(std::max<size_t>(n, 1), nullptr);
    req->results.entries = C->list_store.back().data();
    req->results.capacity = int32_t(std::max<size_t>(n, 1));
    for (size_t k = 0; k < n; k++) req->results.entries[k] = result_psym(C, out->results[k]);
    req->results.count = int32_t(n);
    C->index_store.push_back(out->wrt);
    req->wrt = C->index_store.back().data();
    C->index_store.push_back(out->func);
    req->func = C->index_store.back().data();
    req->tag = tag;
    req->kind = kind;
    req->n_functions = functions->count;
    req->n_variables = variables->count;
    C->requests[req] = *out;
    return 0;
}

static int svc_derivatives(DerivRequest *request, ExprList *functions, ExprList *variables, int tag, int size, int one,
                           int zero, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    (void)one;
    (void)zero;
    if (!C) return -1;
    LangRequestOut out;
    if (size != int(sizeof(DerivRequest)) || make_request(C, request, functions, variables, tag, 1, &out) != 0) {
        raise_error(C);
        return -1;
    }
    return 0;
}

static int svc_dependencies(DerivRequest *request, ExprList *functions, ExprList *variables, int twenty,
                            ExprList *dependents, int zero, int mode, int one, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    (void)twenty;
    (void)zero;
    (void)one;
    if (!C) return -1;
    // The mode tells what the listed expressions are for: 1 CONTRAST and ESTIMATE, 2 PREDICT.
    // They are then evaluated only when the evaluation purpose asks for them.
    if (functions && (mode == 1 || mode == 2))
        for (int32_t i = 0; i < functions->count; i++) {
            const ProgramSymbol *ps = functions->entries[i];
            if (ps && ps->tag == kProgramSymbolTag && ps->kind_a == 'e' && C->prog.syms[size_t(ps->number)].hidden == 1)
                C->prog.syms[size_t(ps->number)].hidden = uint8_t(1 + mode);
        }
    LangRequestOut out;
    if (make_request(C, request, functions, variables, 20, 2, &out) != 0) {
        raise_error(C);
        return -1;
    }
    if (dependents) {
        std::vector<LangItem> f;
        for (int32_t i = 0; i < functions->count; i++) {
            LangItem it;
            to_item(C, functions->entries[i], &it);
            f.push_back(it);
        }
        std::vector<int32_t> deps;
        host_lang_dependents(&C->prog, f.data(), int(f.size()), &deps);
        sync_psyms(C);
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
    take_ir(C);
    int32_t n = int32_t(C->prog.syms.size());
    if (a < 0 || b < 0 || a >= n || b >= n) return 0;
    return host_lang_symbol_depends(&C->prog, a, b) ? 1 : 0;
}

static int svc_symbol_deps_first(CompileArea *area, ProgramSymbol *symbol, int zero1, int one, int zero2) {
    LangCompile *C = host_lang_compile(area);
    (void)zero1;
    (void)one;
    (void)zero2;
    if (!C || !symbol || symbol->tag != kProgramSymbolTag || symbol->kind_a == 'r') return 0;
    take_ir(C);
    LangItem it{0, symbol->number};
    host_lang_dependents(&C->prog, &it, 1, &C->deps);
    C->deps.erase(std::remove_if(C->deps.begin(), C->deps.end(),
                                 [&](int32_t s) { return s == symbol->number || C->prog.syms[size_t(s)].hidden; }),
                  C->deps.end());
    sync_psyms(C);
    return C->deps.empty() ? 0 : 1;
}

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

// ---------------------------------------------------------------------------
// Expression text and the generated stream.

static int svc_expr_text(char *buffer, int size, const SlotItem *item, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    if (!C || !item) return 0;
    ProgramIR &ir = cur_ir(C);
    int n;
    if (item->kind == kSlotItemName && item->symbol >= 0 && size_t(item->symbol) < ir.symbols.entries.size()) {
        const std::string &nm = ir.symbols.entries[size_t(item->symbol)].name;
        if (nm.size() >= size_t(size)) n = -1;
        else {
            std::memcpy(buffer, nm.data(), nm.size());
            buffer[nm.size()] = 0;
            n = int(nm.size());
        }
    } else if (item->kind == kSlotItemExpr) {
        n = host_lang_expr_text(&ir, item->expr, buffer, size_t(size));
    } else if (item->kind == kSlotItemNumber) {
        n = snprintf(buffer, size_t(size), "%.15g", item->number);
        if (n >= size) n = -1;
    } else {
        return 0;
    }
    if (n < 0) {
        // Never past the buffer: the caller gets the terminated prefix and the error flag.
        report(C, item->line, item->column, kMsgCompile, "The text of an expression is too long for generated statements.");
        raise_error(C);
        return int(std::strlen(buffer));
    }
    return n;
}

static SourceStream *svc_source_open() { return t_current ? &t_current->stream : nullptr; }

static int svc_source_check(SourceStream *stream) { return (!stream || stream->closed) ? 1 : 0; }

static int svc_source_append(SourceStream *stream, const char *line, int length) {
    if (!stream || stream->closed || !line || length < 0) return -1;
    LangCompile *C = t_current;
    LangSession *ses = (C && C->area) ? host_lang_session(C->area) : nullptr;
    int32_t pos = ses ? ses->ir.last_stmt : -1;
    if (stream->marks.empty() || stream->marks.back().second != pos) stream->marks.push_back({stream->text.size(), pos});
    stream->text.append(line, size_t(length));
    stream->text += '\n';
    return 0;
}

int host_lang_generated_text(CompileArea *area, std::string *text) {
    LangCompile *C = host_lang_compile(area);
    text->clear();
    if (!C || C->stream.text.empty()) return 0;
    std::vector<MacroError> errs;
    int n = host_lang_macro_expand(C->stream.text, text, &errs);
    for (const MacroError &e : errs)
        report(C, e.line, 0, kMsgMacro, (e.macro.empty() ? std::string("Generated text: ") : "Macro " + e.macro + ": ") + e.text);
    if (n) raise_error(C, n);
    return n;
}

int host_lang_generated_pieces(CompileArea *area, std::vector<GeneratedPiece> *pieces) {
    LangCompile *C = host_lang_compile(area);
    pieces->clear();
    if (!C || C->stream.text.empty()) return 0;
    const SourceStream &st = C->stream;
    std::vector<std::string> in, out;
    for (size_t k = 0; k < st.marks.size(); k++) {
        size_t from = st.marks[k].first, to = k + 1 < st.marks.size() ? st.marks[k + 1].first : st.text.size();
        in.push_back(st.text.substr(from, to - from));
    }
    std::vector<MacroError> errs;
    int n = host_lang_macro_expand_pieces(in, &out, &errs);
    for (const MacroError &e : errs)
        report(C, e.line, 0, kMsgMacro, (e.macro.empty() ? std::string("Generated text: ") : "Macro " + e.macro + ": ") + e.text);
    if (n) raise_error(C, n);
    for (size_t k = 0; k < out.size(); k++) pieces->push_back(GeneratedPiece{st.marks[k].second, out[k]});
    return n;
}

// ---------------------------------------------------------------------------
// Runs.

static int svc_program_run(int, int, int, int, int, int mode, int, int, int *failure, int *second, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    int f = 0;
    if (second) *second = 0;
    if (!C || !C->record.finalized) {
        if (failure) *failure = 1;
        return 3;
    }
    int purpose = C->reg.eval_purpose ? *C->reg.eval_purpose : 0;
    int sev = host_lang_run(&C->main, mode, purpose, &f);
    if (failure) *failure = f;
    return sev;
}

static int svc_program_begin_pass(int, int, int, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !C->record.finalized) return -1;
    host_lang_begin_pass(&C->main);
    return 0;
}

// State lives in the instance's state areas already; nothing is left to carry over.
static int svc_program_after_run(CompileArea *area) { return host_lang_compile(area) ? 0 : -1; }

static int svc_program_check(int, int *errors, int *unresolved, int *reserved, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (errors) *errors = C ? C->prog.error_count : 1;
    if (unresolved) *unresolved = 0;
    if (reserved) *reserved = 0;
    return 0;
}

static void listing_sink(const char *text, size_t len, void *) { host_listing_line(text, len); }

static int svc_program_analyze(int *out, int, int, int xref, int, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (out) *out = 0;
    if (!C) return -1;
    take_ir(C);
    if (xref) host_lang_list_xref(&C->prog, listing_sink, nullptr);
    return 0;
}

static void svc_program_report_run(int severity) {
    if (severity >= kLangAbortSeverity) host_logf(kLogError, "ERROR %d: The programming statements stopped with severity %d.", kMsgRunStopped, severity);
    else if (severity > 0) host_logf(kLogWarning, "WARNING %d: The programming statements reported severity %d.", kMsgRunStopped, severity);
}

static void svc_program_report_obs_error(int one, int failure, void *frame) {
    (void)one;
    (void)frame;
    if (failure == 0) return;
    host_logf(kLogError, "ERROR %d: The programming statements stopped on this observation: an array subscript was out of "
              "range, a DO loop had a zero or endless step, or a loop ran too long (code %d).", kMsgRunStopped, failure);
}

// Compile errors not yet shown and a summary of the run-time notes, once.
static int svc_program_wrapup(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return 0;
    if (!C->notes_reported) {
        C->notes_reported = true;
        const LangInstance &in = C->main;
        static const char *what[kNoteCount] = {
            "Missing values were generated as a result of performing an operation on missing values",
            "Invalid arguments to functions or operators gave missing values",
            "Division by zero gave missing values",
            "Results too large to represent gave missing values"};
        for (int k = 0; k < kNoteCount; k++)
            if (in.notes[k] > 0) host_logf(kLogNote, "NOTE %d: %s (%ld times).", kMsgRunNotes, what[k], in.notes[k]);
    }
    return C->prog.error_count;
}

static int svc_list_code(void *title, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    (void)title;
    if (!C || !C->record.finalized) return -1;
    host_listing_line("Code Listing", 12);
    host_lang_list_code(&C->prog, 1, listing_sink, nullptr);
    return 0;
}

static int svc_list_derivatives(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return -1;
    take_ir(C);
    host_lang_list_derivatives(&C->prog, listing_sink, nullptr);
    return 0;
}

static int svc_list_program(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return -1;
    take_ir(C);
    host_lang_list_program(&C->prog, listing_sink, nullptr);
    return 0;
}

static int svc_xref_add(DerivRequest *request, int, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return -1;
    auto it = C->requests.find(request);
    if (it == C->requests.end()) return -1;
    host_lang_list_results(&C->prog, it->second, request->tag, listing_sink, nullptr);
    return 0;
}

// ---------------------------------------------------------------------------
// The input data set.

// Every name of the program that the input data set has becomes an input variable with the
// variable's type and length.
static int svc_program_resolve_dataset(HostDataSet *input, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !input) return -1;
    take_ir(C);
    if (C->record.finalized) {
        report(C, 0, 0, kMsgLate, "The input data set is resolved after the end of the compile step.");
        raise_error(C);
        return -1;
    }
    for (size_t s = 0; s < C->prog.syms.size(); s++) {
        LangSymInfo &si = C->prog.syms[s];
        if (si.hidden) continue;
        const std::string &nm = C->prog.ir.symbols.entries[s].name;
        int32_t vn = 0;
        if (hd_ds_find_var(input, nm.data(), int(nm.size()), &vn, 0) != 0 || vn <= 0) continue;
        const VarDescriptor *d = nullptr;
        if (hd_ds_var_info(input, vn, &d) != 0 || !d) continue;
        si.input_var = vn;
        if (d->type == 2) {
            si.declared = si.type = 'c';
            si.char_length = d->length;
        } else {
            si.declared = si.type = 'n';
        }
    }
    sync_psyms(C);
    return 0;
}

// The transfer of each observation: every input variable of the program is bound to its cell.
static int svc_program_bind_input(HostDataSet *input, ReadBinding **binding, int *keeps_state, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !input || !binding || !C->record.finalized) return -1;
    int n = 0;
    for (const LangSymInfo &si : C->prog.syms) n += si.input_var > 0;
    ReadBinding *b = nullptr;
    int rc = hd_ds_bind_begin(input, n, &b);
    if (rc != 0 || !b) return rc ? rc : -1;
    for (size_t s = 0; s < C->prog.syms.size(); s++) {
        const LangSymInfo &si = C->prog.syms[s];
        if (si.input_var <= 0) continue;
        void *buf;
        int len;
        if (si.type == 'c') {
            int32_t l = 0;
            buf = host_lang_char_addr(&C->main, int32_t(s), &l);
            len = l;
        } else {
            buf = host_lang_value_addr(&C->main, int32_t(s));
            len = 8;
        }
        rc = hd_ds_bind_var(b, si.input_var, 0, buf, len, 8, nullptr, nullptr);
        if (rc != 0) return rc;
    }
    rc = hd_ds_bind_end(b);
    *binding = b;
    if (keeps_state) *keeps_state = C->prog.keeps_state ? 1 : 0;
    return rc;
}

void host_lang_register_services() {
    host_lang_register_parse_service();
    host_lang_register_compiler_services();
}

void host_lang_register_compiler_services() {
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        host_step_add_end_hook(&compile_step_end);
    }
    HOST_REGISTER(host_program_resolve_dataset, svc_program_resolve_dataset);
    HOST_REGISTER(host_program_bind_input, svc_program_bind_input);
    HOST_REGISTER(host_compiler_begin, svc_compiler_begin);
    HOST_REGISTER(host_compiler_end, svc_compiler_end);
    HOST_REGISTER(host_declare_symbol, svc_declare_symbol);
    HOST_REGISTER(host_find_symbol, svc_find_symbol);
    HOST_REGISTER(host_symbol_set_initial, svc_symbol_set_initial);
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
    HOST_REGISTER(host_expr_text, svc_expr_text);
    HOST_REGISTER(host_source_open, svc_source_open);
    HOST_REGISTER(host_source_check, svc_source_check);
    HOST_REGISTER(host_source_append, svc_source_append);
    HOST_REGISTER(host_program_run, svc_program_run);
    HOST_REGISTER(host_program_begin_pass, svc_program_begin_pass);
    HOST_REGISTER(host_program_after_run, svc_program_after_run);
    HOST_REGISTER(host_program_check, svc_program_check);
    HOST_REGISTER(host_program_analyze, svc_program_analyze);
    HOST_REGISTER(host_program_report_run, svc_program_report_run);
    HOST_REGISTER(host_program_report_obs_error, svc_program_report_obs_error);
    HOST_REGISTER(host_program_wrapup, svc_program_wrapup);
    HOST_REGISTER(host_list_code, svc_list_code);
    HOST_REGISTER(host_list_derivatives, svc_list_derivatives);
    HOST_REGISTER(host_list_program, svc_list_program);
    HOST_REGISTER(host_xref_add, svc_xref_add);
}
