// The numbered parse service of a procedure step: the step's session on its own text, the
// parse, the data sets its statements name, the variable lists resolved against DATA=, and
// the generated statements compiled after the user's; also generated text parsed alone.
#include <algorithm>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/lang/program_services.h"
#include "host/lang/session.h"
#include "module/status_codes.h"

void host_lang_stop_if_interrupted() {
    if (const int sig = host_step_interrupt_signal(); sig && host_step_in_progress()) [[unlikely]] {
        host_logf(kLogError, "The step was interrupted by %s while its statements were read and compiled: it has "
                  "no results.", host_signal_name(sig));
        host_end_step(kStatusError);
    }
}

// A step's first parse opens the session on the step's own text; the step frame frees it.
static LangSession *open_step_session(CompileArea *area) {
    LangSession *s = new LangSession();
    s->source = host_step_text();
    s->first_line = host_step_first_line();
    host_step_track(s, [](void *p) { delete static_cast<LangSession *>(p); });
    host_lang_attach(area, s);
    return s;
}

// Data-set names become data-set objects once the statements are read: inputs are read
// at once, outputs are named and written when complete. A name that cannot be opened has
// been reported by the data services and leaves its option unset. Returns the procedure
// statement's DATA= data set when `st` is the procedure statement; *input_failed tells that
// its DATA= named one that could not be opened, *output_failed that an output was refused.
static HostDataSet *open_statement_data_sets(ParsedStatement *st, bool is_proc, bool *input_failed,
                                             bool *output_failed) {
    HostDataSet *input = nullptr;
    for (uint32_t k = 0; k < st->n_slots; k++) {
        OptionSlot &slot = st->options[k];
        if (!slot.present || slot.kind != kSlotDataSet) continue;
        auto *d = static_cast<DataSetName *>(const_cast<void *>(slot.object));
        std::string name = d->form == 2 ? std::string(d->library, size_t(d->library_len)) + "." : std::string();
        name.append(d->member, size_t(d->member_len));
        HostDataSet *ds = nullptr;
        int rc = d->mode == 1 ? host_data_open_input_at(name.data(), name.size(), d->form == 3, d->line, d->column, &ds)
                              : host_data_open_output_at(name.data(), name.size(), d->form == 3, d->line, d->column, &ds);
        slot.object = rc == 0 ? ds : nullptr;
        if (!slot.object) slot.present = 0;
        if (!slot.object && d->mode != 1) *output_failed = true;
        if (is_proc && k == 1) {
            input = static_cast<HostDataSet *>(const_cast<void *>(slot.object));
            *input_failed = input == nullptr;
        }
    }
    return input;
}

static HostDataSet *open_data_sets(ParseResult *result, bool proc_open, HostDataSet *input, bool *input_failed,
                                   bool *output_failed) {
    for (ParsedStatement *st = result->first; st; st = st->next) {
        if (st == result->first && proc_open) continue;
        HostDataSet *ds = open_statement_data_sets(st, st == result->first, input_failed, output_failed);
        if (st == result->first) input = ds;
    }
    return input;
}

// The procedure statement's data sets open at the first module event, so that an event
// (a compartment model looking for dosing records) sees the input data set's variables.
struct EventRelay {
    ParseEventFn event;
    ParseResult *result;
    LangSession *session;
    bool proc_open;
    bool input_failed;
    bool output_failed;
};
static thread_local EventRelay *t_relay = nullptr;

static int relay_event(void *a, void *b, const uint16_t *ev, CompileArea *area) {
    EventRelay *r = t_relay;
    if (!r->proc_open && r->result->first) {
        r->proc_open = true;
        r->session->input = open_statement_data_sets(r->result->first, true, &r->input_failed, &r->output_failed);
    }
    // What the event appends is the statement's: its notes and errors name it.
    LangCompile *C = host_lang_compile(area);
    const ParsedStatement *st = r->result->current;
    if (C && st) C->stream.at_line = st->line, C->stream.at_column = st->column;
    const int rc = r->event(a, b, ev, area);
    if (C) C->stream.at_line = C->stream.at_column = 0;
    return rc;
}


// Reads the rows of every data set the statements name; one that cannot be read leaves its
// option unset, as a data set that cannot be opened does. Returns the number of failures.
static int read_data_set_rows(ParseResult *result) {
    int failed = 0;
    for (ParsedStatement *st = result->first; st; st = st->next)
        for (uint32_t k = 0; k < st->n_slots; k++) {
            OptionSlot &slot = st->options[k];
            if (!slot.present || slot.kind != kSlotDataSet || !slot.object) continue;
            auto *ds = static_cast<HostDataSet *>(const_cast<void *>(slot.object));
            if (host_data_load_rows(ds) == 0) continue;
            slot.object = nullptr;
            slot.present = 0;
            failed++;
        }
    return failed;
}

static bool data_set_in_use(const ParseResult *result, const HostDataSet *ds) {
    for (const ParsedStatement *st = result->first; st; st = st->next)
        for (uint32_t k = 0; k < st->n_slots; k++) {
            const OptionSlot &slot = st->options[k];
            if (slot.present && slot.kind == kSlotDataSet && slot.object == ds) return true;
        }
    return false;
}

// A variable of DATA= that no statement of the step names (the symbols of the parse are every
// name the statements use: programming statements, MODEL, RANDOM, variable lists, PREDICT,
// ESTIMATE, ID) keeps no values when the rows are read; a generated statement or an output
// that copies every input variable reads it again from the file when it first needs it.

static bool named_in_step(void *user, const char *name, size_t len) {
    auto *s = static_cast<LangSession *>(user);
    if (host_sym_find(&s->ir.symbols, name, len) >= 0) return true;
    for (const std::string &v : s->listed_vars)
        if (v.size() == len && v.compare(0, len, name, len) == 0) return true;
    return false;
}

static int find_input_var(void *user, const char *name, size_t len, int32_t *number) {
    auto *ds = static_cast<HostDataSet *>(user);
    return hd_ds_find_var(ds, name, int(len), number, 0) == 0 && *number > 0 ? 0 : 1;
}

static const char *input_var_name(void *user, int32_t number, size_t *len) {
    return host_data_var_name(static_cast<HostDataSet *>(user), number, len);
}

static char input_var_type(void *user, int32_t number) {
    const VarDescriptor *d = nullptr;
    if (hd_ds_var_info(static_cast<HostDataSet *>(user), number, &d) != 0 || !d) return 0;
    return d->type == 1 ? 'n' : 'c';
}

int hl_parse_statements(const GrammarDescriptor *grammar, ParseResult *result, void *, void *, ParseEventFn event,
                        void *, void *, int, CompileArea *area) {
    LangSession *s = host_lang_session(area);
    hl_parse_text(s, s->source, s->first_line, grammar, result, event, area);
    return result->status;
}

int hl_parse_step(const GrammarDescriptor *grammar, ParseResult *result, void *a2, void *a3, ParseEventFn event,
                  void *a5, void *work, int one, CompileArea *area) {
    LangSession *s = host_lang_session(area);
    if (!s) s = open_step_session(area);
    EventRelay relay{event, result, s, false, false, false};
    {
        // Restored however the parse ends (an abort unwinds through here).
        struct Scope {
            EventRelay *outer;
            ~Scope() { t_relay = outer; }
        } scope{t_relay};
        t_relay = &relay;
        hl_parse_statements(grammar, result, a2, a3, event ? relay_event : nullptr, a5, work, one, area);
    }
    HostDataSet *input =
        result->first ? open_data_sets(result, relay.proc_open, s->input, &relay.input_failed, &relay.output_failed)
                      : nullptr;
    s->input = input;
    if (input && hl_resolve_variable_lists(result, InputVars{find_input_var, input_var_name, input_var_type, input}) != 0)
        result->status = kStatusStatements;
    // A BY list with NOTSORTED makes the groups runs of equal values in any order.
    if (input)
        for (uint32_t k = 0; k < result->first->n_slots; ++k) {
            const OptionSlot &o = result->first->options[k];
            if (o.present && o.kind == kSlotVarNumbers && o.reserved[0]) host_data_set_notsorted(input, 1);
        }
    // An output the step cannot write has been named with the reason: the step ends here, before
    // the rows of its input are read and a fit runs whose results it would not keep.
    if (result->status == 0 && relay.output_failed) host_end_step(kStatusError);
    // The inputs were opened by their header lines: their rows are read once the names the
    // statements use are known to be there, so that a misspelt name ends the step before a
    // large file is read.
    if (result->status == 0 && s->input) host_data_use_only(s->input, named_in_step, s);
    if (result->status == 0 && read_data_set_rows(result) != 0 && s->input && !data_set_in_use(result, s->input)) {
        s->input = nullptr;
        relay.input_failed = true;
    }
    // DATA= named a data set that could not be opened or read, and the data services said why:
    // the step ends as one without input data does, but without telling the user to name one.
    if (result->status == 0 && relay.input_failed) host_end_step(kStatusNoData);
    // Statements generated at the events (distributions, compartment models) are compiled
    // after every user statement, once the macro pass has run over the whole stream.
    if (host_lang_compile(area)) {
        std::string generated;
        int errors = host_lang_generated_text(area, &generated);
        int32_t line = s->ir.stmts.empty() ? s->first_line : s->ir.stmts.back().line;
        const size_t first_stmt = s->ir.stmts.size();
        if (errors == 0 && !generated.empty() && hl_parse_generated(s, grammar, generated, line) != 0)
            errors = 1;
        if (errors == 0 && !generated.empty()) {
            s->ir.generated_stmts_from = int32_t(first_stmt);
            host_lang_generated_origins(area, generated, line, &s->ir.generated_origins);
        }
        if (errors) result->status = kStatusStatements;
    }
    return result->status;
}

int hl_parse_generated(LangSession *s, const GrammarDescriptor *grammar, const std::string &text, int32_t first_line) {
    ParseResult res{};
    if (s->ir.generated_from == INT32_MAX) s->ir.generated_from = int32_t(s->ir.exprs.size());
    hl_parse_text(s, text, first_line, grammar, &res, nullptr, nullptr);
    for (ParsedStatement *st = res.first; st; st = st->next) {
        int len = 8;
        while (len > 0 && st->name[len - 1] == ' ') --len;
        host_lang_message(s, st->line, st->column, kMsgStructure,
                          "Only programming statements can be generated; %.*s is not one.", len, st->name);
        res.status = kStatusStatements;
    }
    return res.status;
}

namespace {

// The variables of the typed numbered range f, in the range's order, appended to *out;
// false after a message when one of its names is not in the data set or none has the type.
bool expand_numbered(LangSession *s, const VarListForm &f, const InputVars &vars, std::vector<int32_t> *out) {
    const size_t before = out->size();
    for (const std::string &name : f.names) {
        int32_t number = 0;
        if (vars.find(vars.user, name.data(), name.size(), &number) != 0 || number <= 0) {
            host_lang_message(s, f.line, f.column, kMsgUnknownVariable, "Variable %s is not in the input data set.",
                              name.c_str());
            out->resize(before);
            return false;
        }
        if (vars.type(vars.user, number) != f.type) continue;
        size_t len = 0;
        const char *spelt = vars.name(vars.user, number, &len);
        out->push_back(number);
        s->listed_vars.emplace_back(spelt ? std::string(spelt, len) : name);
    }
    if (out->size() > before) return true;
    host_lang_message(s, f.line, f.column, kMsgBadValue, "The range %s %s-%s has no %s variables.",
                      f.type == 'n' ? "NUMERIC" : "CHARACTER", f.first.c_str(), f.last.c_str(),
                      f.type == 'n' ? "numeric" : "character");
    return false;
}

// The variables that BY list form f names, by number in data-set order, appended to *out;
// false after a message saying why it names none.
bool expand_form(LangSession *s, const VarListForm &f, const InputVars &vars, std::vector<int32_t> *out) {
    if (f.kind == kVarFormNumbered) return expand_numbered(s, f, vars, out);
    int32_t from = 1, to = INT32_MAX;
    if (f.kind == kVarFormRange) {
        for (const std::string *end : {&f.first, &f.last}) {
            int32_t number = 0;
            if (vars.find(vars.user, end->data(), end->size(), &number) != 0 || number <= 0) {
                host_lang_message(s, f.line, f.column, kMsgUnknownVariable, "Variable %s is not in the input data set.",
                                  end->c_str());
                return false;
            }
            (end == &f.first ? from : to) = number;
        }
        if (to < from) {
            host_lang_message(s, f.line, f.column, kMsgBadValue,
                              "The range %s--%s is reversed: %s comes after %s in the input data set.", f.first.c_str(),
                              f.last.c_str(), f.first.c_str(), f.last.c_str());
            return false;
        }
    }
    const std::string prefix = host_sym_upper(f.first.data(), f.first.size());
    const char type = f.kind == kVarFormNumeric ? 'n' : f.kind == kVarFormChar ? 'c' : f.type;
    const size_t before = out->size();
    size_t len = 0;
    for (int32_t k = from; k <= to; ++k) {
        const char *name = vars.name(vars.user, k, &len);
        if (!name) break;
        if (f.kind == kVarFormPrefix && host_sym_upper(name, std::min(len, prefix.size())) != prefix) continue;
        // A variable's type is known once the data set's rows are read: a list by type reads
        // them here, with every variable kept.
        if (type && vars.type(vars.user, k) != type) continue;
        out->push_back(k);
        s->listed_vars.emplace_back(name, len);
    }
    if (out->size() > before) return true;
    const char *kind = type == 'n' ? "numeric " : type == 'c' ? "character " : "";
    if (f.kind == kVarFormRange)
        host_lang_message(s, f.line, f.column, kMsgBadValue, "The range %s%s--%s has no %svariables.",
                          f.type == 'n' ? "NUMERIC " : f.type == 'c' ? "CHARACTER " : "", f.first.c_str(),
                          f.last.c_str(), kind);
    else if (f.kind == kVarFormPrefix)
        host_lang_message(s, f.line, f.column, kMsgBadValue, "No %svariable of the input data set begins with %s.", kind,
                          f.first.c_str());
    else
        host_lang_message(s, f.line, f.column, kMsgBadValue, "The input data set has no %svariables.", kind);
    return false;
}

}  // namespace

int hl_resolve_variable_lists(ParseResult *result, const InputVars &vars) {
    auto *s = static_cast<LangSession *>(result->host_session);
    if (!s) return 0;
    int missing = 0;
    for (ParsedStatement *st = result->first; st; st = st->next)
        for (uint32_t k = 0; k < st->n_slots; ++k) {
            OptionSlot &o = st->options[k];
            if (!o.present || o.kind != kSlotVarNumbers) continue;
            const auto *w = static_cast<const int32_t *>(o.items);
            std::vector<int32_t> numbers, symbols, orders;
            for (int32_t i = 0; i < o.count; ++i) {
                const int32_t sym = w[o.count + i], order = w[2 * o.count + i];
                if (sym < 0) {
                    const size_t first = numbers.size();
                    if (!expand_form(s, s->var_forms[size_t(-1 - sym)], vars, &numbers)) ++missing;
                    // The expanded entries keep the form: they have no symbol of the program.
                    // DESCENDING before the form is its first variable's alone.
                    symbols.resize(numbers.size(), sym);
                    orders.resize(numbers.size(), 0);
                    if (numbers.size() > first) orders[first] = order;
                    continue;
                }
                const SymbolEntry &e = s->ir.symbols.entries[size_t(sym)];
                int32_t number = 0;
                if (vars.find(vars.user, e.name.data(), e.name.size(), &number) != 0 || number <= 0) {
                    host_lang_message(s, e.line, e.column, kMsgUnknownVariable,
                                      "Variable %s is not in the input data set.", e.name.c_str());
                    number = 0;
                    ++missing;
                }
                numbers.push_back(number);
                symbols.push_back(sym);
                orders.push_back(order);
            }
            // The list is written anew: its forms may have named any number of variables.
            const size_t n = numbers.size();
            auto *arr = static_cast<int32_t *>(host_lang_alloc(s, sizeof(int32_t) * (3 * n + 1)));
            for (size_t i = 0; i < n; ++i) {
                arr[i] = numbers[i];
                arr[n + i] = symbols[i];
                arr[2 * n + i] = orders[i];
            }
            o.count = int32_t(n);
            o.items = arr;
        }
    if (missing) result->status = kStatusStatements;
    return missing;
}

void host_lang_register_parse_service() { HOST_REGISTER(host_parse_statements, hl_parse_step); }
