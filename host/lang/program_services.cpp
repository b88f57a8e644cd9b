// The compile sessions behind the numbered compiler and program services: their registry,
// their messages, the program-symbol records the module reads and writes, the compile
// step's beginning and end, declared symbols, and the input data set. The lists and
// requests, the source text and the runs have service files of their own.
#include "host/lang/program_services.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/lang/session.h"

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

// Sessions whose program a compile beside the runs still read when a signal had stopped the
// step (under g_sessions_lock). Its native code could change no result of a stopped step,
// and the compile of a long program takes many seconds, which the signal's user would wait
// for: the step ends without it, and the session stays, with all the compile reads, until
// the compile is done. No step follows a stopped one, and qal ends without waiting either.
static std::vector<LangCompile *> g_left;

// Frees a session that is no longer the registry's, or leaves it to its compile.
static void end_session(LangCompile *c) {
    if (host_step_interrupt_signal() != 0 && host_lang_jit_compiling(&c->prog)) {
        std::lock_guard<std::mutex> lock(g_sessions_lock);
        g_left.push_back(c);
        return;
    }
    delete c;
}

bool host_lang_compiles_left() {
    std::vector<LangCompile *> done;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(g_sessions_lock);
        auto compiling = [](LangCompile *c) { return host_lang_jit_compiling(&c->prog); };
        auto first_done = std::stable_partition(g_left.begin(), g_left.end(), compiling);
        done.assign(first_done, g_left.end());
        g_left.erase(first_done, g_left.end());
        running = !g_left.empty();
    }
    for (LangCompile *c : done) delete c;
    return running;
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
        // A stopped step's runs say nothing of what native code would have saved.
        if (host_step_interrupt_signal() == 0) host_lang_jit_report(&c->prog);
        end_session(c);
    }
    host_lang_compiles_left();
    return status;
}

// Session c of area when the registry holds it (the thread then remembers the pair), else
// null. Out of line: every run asks for its session, and the lock's frame would be paid on
// each of them.
static __attribute__((noinline)) LangCompile *find_session(CompileArea *area, LangCompile *c) {
    std::lock_guard<std::mutex> lock(g_sessions_lock);
    if (!c || std::find(g_sessions.begin(), g_sessions.end(), c) == g_sessions.end()) return nullptr;
    t_checked = c;
    t_checked_area = area;
    return c;
}

// The session of an area, or null when the area holds no live session (a service called
// before host_compiler_begin finds whatever the module's memory held there).
LangCompile *host_lang_compile(CompileArea *area) {
    if (!area) return nullptr;
    LangCompile *c;
    std::memcpy(&c, area->host_part + kCompileAreaCompilerAt, sizeof c);
    if (c && c == t_checked && area == t_checked_area) [[likely]] return c;
    return find_session(area, c);
}

LangCompile *host_lang_current_compile() { return t_current; }

void host_lang_compile_release(CompileArea *area) {
    LangCompile *c = host_lang_compile(area);
    if (!c) return;
    if (t_current == c) t_current = nullptr;
    forget_session(c);
    end_session(c);
    // The compile session and the record go together.
    std::memset(area->host_part + kCompileAreaCompilerAt, 0, 2 * sizeof(void *));
}

// ---------------------------------------------------------------------------
// Messages.

void ps_report(LangCompile *C, int32_t line, int32_t column, int32_t number, const std::string &text) {
    LangSession *s = C->area ? host_lang_session(C->area) : nullptr;
    if (s) host_lang_message(s, line, column, number, "%s", text.c_str());
    else host_logf(kLogError, "ERROR %d at line %d, column %d: %s", number, line, column, text.c_str());
}

void ps_raise_error(LangCompile *C, int n) {
    if (C->reg.error_flag) *C->reg.error_flag = 1;
    if (C->reg.error_count) *C->reg.error_count += n;
}

// Compile errors not yet shown go to the log; each is shown once.
static void flush_compile_errors(LangCompile *C, size_t *shown) {
    for (; *shown < C->prog.messages.size(); ++*shown) {
        const LangDiag &d = C->prog.messages[*shown];
        ps_report(C, d.line, d.column, kMsgCompile, d.text);
    }
}

// ---------------------------------------------------------------------------
// Program symbols.

ProgramIR &ps_cur_ir(LangCompile *C) {
    if (!C->ir_taken) {
        LangSession *s = C->area ? host_lang_session(C->area) : nullptr;
        if (s) return s->ir;
    }
    return C->prog.ir;
}


// The parser's statements become the program's when the first compiler service needs them.
void ps_take_ir(LangCompile *C) {
    if (C->ir_taken) return;
    LangSession *s = C->area ? host_lang_session(C->area) : nullptr;
    if (s) C->prog.ir = s->ir;
    C->ir_taken = true;
    host_lang_sync_symbols(&C->prog);
    ps_sync_symbols(C);
}

static uint8_t flag1(const LangCompile *C, size_t s) {
    const SymbolEntry &e = C->prog.ir.symbols.entries[s];
    const LangSymInfo &si = C->prog.syms[s];
    uint8_t f = 0;
    if (si.input_var > 0) f |= kPsym1DataSet;
    if (e.marks & kSymReferenced) f |= kPsym1Referenced;
    if (e.marks & kSymArray) f |= kPsym1Array;
    if ((si.retained || (e.marks & kSymRetained)) && si.has_initial) f |= kPsym1Retained;
    return f;
}

static void refresh_psym(LangCompile *C, size_t s) {
    ProgramSymbol &ps = C->psyms[s];
    const SymbolEntry &e = C->prog.ir.symbols.entries[s];
    const LangSymInfo &si = C->prog.syms[s];
    ps.type = si.type == ' ' && (e.marks & kSymCharacter) ? 'c' : si.type;
    ps.input_var = si.input_var;
    ps.assign_count = e.assign_count + si.array_assigns;
    ps.flags[0] = uint8_t((ps.flags[0] & kPsym1Parameter) | flag1(C, s));
    const bool assigned = (e.marks & kSymAssigned) || si.array_assigns > 0;
    ps.flags[1] = uint8_t((ps.flags[1] & ~kPsym2Assigned) | (assigned ? kPsym2Assigned : 0));
    if (si.hidden || ps.type == 'c') ps.flags[2] |= kPsym3Internal;
    ps.flags[4] = uint8_t((ps.flags[4] & ~kPsym5Respelt) | ((e.marks & kSymRespelt) ? kPsym5Respelt : 0));
    ps.effect_degree = si.effect_degree;
    ps.length = ps.type == 'c' ? (si.char_length > 0 ? si.char_length : 8) : 8;
    // A name retained with an initial value is defined by it (it is no implicit parameter);
    // the module reads that from the initial values the record shows. The pointer is taken
    // afresh each time, since the symbols' storage may have moved.
    if (((ps.flags[0] & kPsym1Retained) || ps.n_initial > 0) && !si.initial.empty()) {
        ps.initial = si.initial.data();
        ps.n_initial = int32_t(si.initial.size());
    }
}

void ps_grow_symbols(LangCompile *C) {
    host_lang_sync_symbols(&C->prog);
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
    C->record.first = C->psyms.empty() ? nullptr : &C->psyms[0];
    C->record.n_symbols = int32_t(n);
}

void ps_sync_symbols(LangCompile *C) {
    host_lang_sync_symbols(&C->prog);
    if (!C->record.finalized) host_lang_infer_types(&C->prog);
    ps_grow_symbols(C);
    for (size_t s = 0; s < C->psyms.size(); s++) refresh_psym(C, s);
}

ProgramSymbol *ps_result_symbol(LangCompile *C, int32_t r) {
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

bool ps_to_item(LangCompile *C, const ProgramSymbol *ps, LangItem *it) {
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
    std::memcpy(area->host_part + kCompileAreaCompilerAt, &C, sizeof C);
    CompiledProgramRecord *rec = &C->record;
    std::memcpy(area->host_part + kCompileAreaProgramAt, &rec, sizeof rec);
    t_current = C;
    return 0;
}

static int svc_compiler_end(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return kServiceRefused;
    C->run = ProgramRun{};   // its runs are decided again for the program compiled now
    ps_take_ir(C);
    ps_sync_symbols(C);
    C->stream.closed = true;
    // Values the module has bound to its own storage are read from there.
    for (size_t s = 0; s < C->psyms.size(); s++) {
        ProgramSymbol &ps = C->psyms[s];
        if (ps.value && C->prog.syms[s].type == 'n') C->prog.syms[s].redirect = static_cast<double *>(ps.value);
    }
    // The derivative variables the module marked as model parameters: the runs of a mode
    // search need no lanes of theirs.
    C->prog.var_is_param.assign(C->prog.vars.size(), 0);
    for (size_t v = 0; v < C->prog.vars.size(); v++)
        C->prog.var_is_param[v] = C->psyms[size_t(C->prog.vars[v])].kind_c == kPsymParameterMark;
    size_t from = C->prog.messages.size();
    int errs = host_lang_finalize(&C->prog);
    if (errs) {
        flush_compile_errors(C, &from);
        ps_raise_error(C, errs);
        return errs;
    }
    host_lang_instance_init(&C->main, &C->prog);
    // Only the main instance's cells are the ones the module's observation word speaks of.
    C->main.observation = C->reg.observation;
    host_lang_jit_attach(&C->prog);
    ps_sync_symbols(C);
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
    for (size_t r = 0; r < C->prog.results.size(); r++) ps_result_symbol(C, int32_t(r))->value = host_lang_result_addr(&C->main, int32_t(r));
    for (auto &ls : C->pending_slots)
        for (int32_t i = 0; i < ls.first->count; i++) ls.second[i] = static_cast<double *>(ls.first->entries[i]->value);
    C->pending_slots.clear();
    C->record.keeps_state = C->prog.keeps_state ? 1 : 0;
    C->record.state_a = C->main.frame.data() + C->prog.state_lo;
    C->record.state_a_size = int64_t(sizeof(double)) * (C->prog.state_hi - C->prog.state_lo);
    C->record.state_b = C->main.chars.data() + C->prog.cstate_lo;
    C->record.state_b_size = C->prog.cstate_hi - C->prog.cstate_lo;
    C->record.finalized = 1;
    if (C->code_listing_asked) {
        C->code_listing_asked = false;
        ps_list_code(C);
    }
    return 0;
}

static ProgramSymbol *svc_declare_symbol(const char *name, int length, int kind, int type, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !name || length <= 0) return nullptr;
    ps_take_ir(C);
    (void)kind;
    int32_t s = host_lang_declare(&C->prog, name, size_t(length), type == 'n' || type == 'c' ? char(type) : ' ');
    ps_sync_symbols(C);
    return &C->psyms[size_t(s)];
}

static ProgramSymbol *svc_find_symbol(const char *name, int length, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !name || length <= 0) return nullptr;
    ps_take_ir(C);
    int32_t s = host_sym_find(&C->prog.ir.symbols, name, size_t(length));
    if (s < 0) return nullptr;
    ps_sync_symbols(C);
    return &C->psyms[size_t(s)];
}

static int svc_symbol_set_initial(ProgramSymbol *symbol, const double *values, int count, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !symbol || symbol->tag != kProgramSymbolTag || symbol->kind_a == 'r' || count < 0) return kServiceRefused;
    LangSymInfo &si = C->prog.syms[size_t(symbol->number)];
    si.initial.assign(values, values + count);
    symbol->initial = si.initial.data();
    symbol->n_initial = count;
    return 0;
}

// ---------------------------------------------------------------------------
// The input data set.

// Every name of the program that the input data set has becomes an input variable with the
// variable's type and length.
static int svc_program_resolve_dataset(HostDataSet *input, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !input) return kServiceRefused;
    ps_take_ir(C);
    if (C->record.finalized) {
        ps_report(C, 0, 0, kMsgLate, "The input data set is resolved after the end of the compile step.");
        ps_raise_error(C);
        return kServiceRefused;
    }
    // Without observations the columns have no values to give them a type: every one reads
    // as numeric, and a comparison with a text would be reported as a mix of types instead
    // of the lack of data.
    if (hd_ds_no_observations(input)) {
        ps_raise_error(C);
        return kServiceRefused;
    }
    for (size_t s = 0; s < C->prog.syms.size(); s++) {
        LangSymInfo &si = C->prog.syms[s];
        if (si.hidden) continue;
        // A name the module made a parameter, or bound to its own cell (a random effect), is
        // read from the module's storage on every path; a variable of the same name bound as
        // well would overwrite it with the data on some paths and not on others. An earlier
        // resolution is undone.
        if (s < C->psyms.size() && ((C->psyms[s].flags[0] & kPsym1Parameter) || C->psyms[s].kind_b == 'a')) {
            if (si.input_var > 0) {
                si.input_var = 0;
                if (si.declared_by_input) si.declared = ' ', si.char_length = 0;
                si.declared_by_input = 0;
            }
            continue;
        }
        const std::string &nm = C->prog.ir.symbols.entries[s].name;
        int32_t vn = 0;
        if (hd_ds_find_var(input, nm.data(), int(nm.size()), &vn, 0) != 0 || vn <= 0) continue;
        const VarDescriptor *d = nullptr;
        if (hd_ds_var_info(input, vn, &d) != 0 || !d) continue;
        si.input_var = vn;
        si.declared_by_input = si.declared_by_input || si.declared == ' ';
        if (d->type == 2) {
            si.declared = si.type = 'c';
            si.char_length = d->length;
        } else {
            si.declared = si.type = 'n';
        }
    }
    ps_sync_symbols(C);
    return 0;
}

// The transfer of each observation: every input variable of the program is bound to its cell.
static int svc_program_bind_input(HostDataSet *input, ReadBinding **binding, int *keeps_state, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !input || !binding || !C->record.finalized) return kServiceRefused;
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
    host_lang_register_list_services();
    host_lang_register_source_services();
    host_lang_register_run_services();
}
