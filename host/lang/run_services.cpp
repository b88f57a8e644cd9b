// The numbered services of runs: running the main instance, passes, checks and reports
// of a run, the wrap-up notes, the listings of the program, its code and its
// derivatives, and further instances of the compiled program for worker threads.
#include <climits>
#include <cstdio>
#include <iterator>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/lang/listing.h"
#include "host/lang/program_services.h"

// The main instance's run record: what no run of the compiled program can change, decided
// on the first run.
static ProgramRun *prepared(LangCompile *C) {
    ProgramRun &r = C->run;
    if (r.in) [[likely]] return &r;
    const LangProgram *p = C->main.prog;
    r.purpose = C->reg.eval_purpose;
    r.puts = !C->prog.value_code.puts.empty() || !C->prog.jet_code.puts.empty();
    for (int m = 0; m < int(std::size(r.model)); m++) r.model[m] = host_lang_run_choice(p, m, kEvalModel);
    for (int m = 0; m < 2; m++) r.other[m] = host_lang_run_choice(p, m, kEvalInference);
    r.in = &C->main;
    return &r;
}

static int run_main(ProgramRun *r, int mode, int *failure, int *second) {
    const int purpose = r->purpose ? *r->purpose : kEvalModel;
    // Any other mode runs the full jet, as does every mode of another purpose.
    const LangRunChoice &c =
        purpose == kEvalModel && unsigned(mode) < std::size(r->model) ? r->model[mode] : r->other[mode != 0];
    int f = 0;
    if (!failure) failure = &f;
    if (!second) return host_lang_run_chosen(r->in, c, purpose, failure);
    // The second out-word: 1 when the run left a trace besides its values (it counted a
    // note, or the program has PUT statements, which may have written), so that a caller
    // that skips a second run of the same observation knows when it may not.
    static_assert(kNoteCount == 4, "every note counts");
    const long *notes = r->in->notes;
    const long before = notes[0] + notes[1] + notes[2] + notes[3];
    const int sev = host_lang_run_chosen(r->in, c, purpose, failure);
    *second = r->puts || notes[0] + notes[1] + notes[2] + notes[3] != before;
    return sev;
}

static int svc_program_run(int, int, int, int, int, int mode, int, int, int *failure, int *second, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (second) *second = 0;
    if (!C || !C->record.finalized) {
        if (failure) *failure = 1;
        return 3;
    }
    return run_main(prepared(C), mode, failure, second);
}

static ProgramRun *svc_program_run_prepare(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    return C && C->record.finalized ? prepared(C) : nullptr;
}

static int svc_program_run_prepared(ProgramRun *run, int mode, int *failure, int *second) {
    // A record the end of a compile cleared is no longer the program's.
    if (!run || !run->in) [[unlikely]] {
        if (second) *second = 0;
        if (failure) *failure = 1;
        return 3;
    }
    return run_main(run, mode, failure, second);
}

static int svc_program_begin_pass(int, int, int, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !C->record.finalized) return kServiceRefused;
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

// Adds count notes of kind k to `to`; a kind `to` has not met yet takes the statement and
// observation of their first.
static void add_kind(LangInstance *to, int k, long count, int32_t line, int32_t column, int64_t observation) {
    if (count <= 0) return;
    if (to->notes[k] <= 0) {
        to->note_line[k] = line;
        to->note_column[k] = column;
        to->note_observation[k] = observation;
    }
    to->notes[k] += count;
}

static void add_notes(LangInstance *to, const LangInstance &from) {
    for (int k = 0; k < kNoteCount; k++)
        add_kind(to, k, from.notes[k], from.note_line[k], from.note_column[k], from.note_observation[k]);
}

static int svc_program_analyze(int *out, int, int, int xref, int, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (out) *out = 0;
    if (!C) return kServiceRefused;
    ps_take_ir(C);
    if (xref) host_lang_list_xref(&C->prog, listing_sink, nullptr);
    return 0;
}

static void svc_program_report_run(int severity) {
    if (severity >= kLangAbortSeverity) host_logf(kLogError, "The programming statements stopped with severity %d. (%d)", severity, kMsgRunStopped);
    else if (severity > 0) host_logf(kLogWarning, "The programming statements reported severity %d. (%d)", severity, kMsgRunStopped);
}

static void svc_program_report_obs_error(int one, int failure, void *frame) {
    (void)one;
    (void)frame;
    if (failure == 0) return;
    const std::string where = host_lang_last_failure();
    if (!where.empty()) {
        host_logf(kLogError, "The programming statements stopped on this observation. %s (%d)", where.c_str(),
                  kMsgRunStopped);
        return;
    }
    host_logf(kLogError, "The programming statements stopped on this observation: an array subscript was out of "
              "range, a DO loop had a zero or endless step, or a loop ran too long (code %d). (%d)", failure, kMsgRunStopped);
}

// The site of the calling thread's last failed run, for a caller that counts failures
// rather than reporting each: 0 when its last run failed, 1 when it did not.
static int svc_program_failure_site(int *reason, int *line, int *column) {
    int r = kFailNone, l = 0, c = 0;
    const bool failed = host_lang_last_failure_site(&r, &l, &c);
    if (reason) *reason = r;
    if (line) *line = l;
    if (column) *column = c;
    return failed ? 0 : 1;
}

// Compile errors not yet shown and a summary of the run-time notes, once.
static int svc_program_wrapup(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return 0;
    if (!C->notes_reported) {
        C->notes_reported = true;
        // The workers' instances ran the same program: their notes count with the main's.
        LangInstance all;
        add_notes(&all, C->main);
        for (const LangInstance *w : C->workers) add_notes(&all, *w);
        static const char *what[kNoteCount] = {
            "Missing values were generated as a result of performing an operation on missing values",
            "Invalid arguments to functions or operators gave missing values",
            "Division by zero gave missing values",
            "Results too large to represent gave missing values"};
        for (int k = 0; k < kNoteCount; k++) {
            if (all.notes[k] <= 0) continue;
            // The observation is the module's to tell: without its word, the statement alone.
            const long long obs = all.note_observation[k] + 1;
            char at[64] = "";
            if (all.note_line[k] > 0) {
                if (obs > 0) std::snprintf(at, sizeof at, ", at observation %lld", obs);
                host_logf(kLogNote, "Line %d, column %d: %s (%ld time%s, first in this statement%s). (%d)", all.note_line[k],
                          all.note_column[k], what[k], all.notes[k], all.notes[k] == 1 ? "" : "s", at, kMsgRunNotes);
            } else {
                // These expressions include ESTIMATE's and CONTRAST's, evaluated once the fit is
                // done, whose values no observation gives: no observation is named.
                host_logf(kLogNote, "In the expressions of the procedure's statements: %s (%ld time%s). (%d)", what[k],
                          all.notes[k], all.notes[k] == 1 ? "" : "s", kMsgRunNotes);
            }
        }
    }
    return C->prog.error_count;
}

void ps_list_code(LangCompile *C) {
    host_listing_line("Code Listing", 12);
    host_lang_list_code(&C->prog, 1, listing_sink, nullptr);
}

// The code exists only once the compile step has ended: asked for before, the listing is
// printed there (host_compiler_end), in the place where it was asked for.
static int svc_list_code(void *title, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    (void)title;
    if (!C) return kServiceRefused;
    if (!C->record.finalized) {
        C->code_listing_asked = true;
        return 0;
    }
    ps_list_code(C);
    return 0;
}

static int svc_list_derivatives(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return kServiceRefused;
    ps_take_ir(C);
    host_lang_list_derivatives(&C->prog, listing_sink, nullptr);
    return 0;
}

static int svc_list_program(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return kServiceRefused;
    ps_take_ir(C);
    host_lang_list_program(&C->prog, listing_sink, nullptr);
    return 0;
}

static int svc_xref_add(DerivRequest *request, int, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C) return kServiceRefused;
    auto it = C->requests.find(request);
    if (it == C->requests.end()) return kServiceRefused;
    host_lang_list_results(&C->prog, it->second, request->tag, listing_sink, nullptr);
    return 0;
}

// --- instances for worker threads ----------------------------------------------------
// A worker runs its own instance of the one immutable program: the same layout, so every
// value the module knows by its address in the main instance has the same place in the
// worker's. Values the main instance reads from the module's storage (parameters,
// effects) live in the worker's own cells, which its owner writes.
// A worker's instance leaves its notes with the main instance when it goes, so that a
// summary after the workers have ended still counts them.
static void release_instance(LangInstance *in) {
    if (auto *C = static_cast<LangCompile *>(in->owner)) {
        add_notes(&C->main, *in);
        std::erase(C->workers, in);
    }
    delete in;
}

static void *svc_instance_new(CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !C->record.finalized) return nullptr;
    auto *in = new LangInstance;
    host_lang_instance_init(in, &C->prog);
    in->use_redirect = false;
    for (const auto &[cell, from] : C->prog.redirect_cells) in->frame[size_t(cell)] = *from;
    in->owner = C;
    C->workers.push_back(in);
    host_step_track(in, [](void *p) { release_instance(static_cast<LangInstance *>(p)); });
    return in;
}

static int svc_instance_free(void *instance) {
    if (!instance) return 0;
    host_step_untrack(instance);
    release_instance(static_cast<LangInstance *>(instance));
    return 0;
}

static void *svc_instance_value(void *instance, const ProgramSymbol *symbol, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    auto *in = static_cast<LangInstance *>(instance);
    if (!C || !in || !symbol || symbol->number < 0 || size_t(symbol->number) >= C->prog.syms.size()) return nullptr;
    if (C->prog.syms[size_t(symbol->number)].type == 'c') {
        int32_t len = 0;
        return host_lang_char_addr(in, symbol->number, &len);
    }
    return host_lang_value_addr(in, symbol->number);
}

static void *svc_instance_rebase(void *instance, const void *main_value, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    auto *in = static_cast<LangInstance *>(instance);
    if (!C || !in || !main_value) return nullptr;
    auto *d = static_cast<const double *>(main_value);
    const double *f0 = C->main.frame.data();
    if (d >= f0 && d < f0 + C->main.frame.size()) return in->frame.data() + (d - f0);
    auto *c = static_cast<const char *>(main_value);
    const char *c0 = C->main.chars.data();
    if (c >= c0 && c < c0 + C->main.chars.size()) return in->chars.data() + (c - c0);
    return nullptr;
}

static int svc_instance_run(void *instance, int mode, int *failure, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    int f = 0;
    if (!C || !instance) {
        if (failure) *failure = 1;
        return 3;
    }
    int purpose = C->reg.eval_purpose ? *C->reg.eval_purpose : kEvalModel;
    int sev = host_lang_run(static_cast<LangInstance *>(instance), mode, purpose, &f);
    if (failure) *failure = f;
    return sev;
}

static int svc_instance_begin_pass(void *instance) {
    if (!instance) return kServiceRefused;
    host_lang_begin_pass(static_cast<LangInstance *>(instance));
    return 0;
}

// Taken, the instance's notes start again from none: its next note of a kind is the first.
static int svc_instance_notes(void *instance, ProgramNotes *notes, int give) {
    auto *in = static_cast<LangInstance *>(instance);
    if (!in || !notes) return kServiceRefused;
    static_assert(kNoteCount == 4, "every note kind has its place in ProgramNotes");
    if (give) {
        auto *C = static_cast<LangCompile *>(in->owner);
        if (!C) return kServiceRefused;
        for (int k = 0; k < kNoteCount; k++)
            add_kind(&C->main, k, notes->count[k], notes->line[k], notes->column[k], notes->observation[k]);
        return 0;
    }
    if (in->notes[0] + in->notes[1] + in->notes[2] + in->notes[3] == 0) return 0;
    for (int k = 0; k < kNoteCount; k++) {
        notes->count[k] = in->notes[k];
        notes->line[k] = in->note_line[k];
        notes->column[k] = in->note_column[k];
        notes->observation[k] = in->note_observation[k];
        in->notes[k] = 0;
        in->note_line[k] = in->note_column[k] = 0;
        in->note_observation[k] = -1;
    }
    return 1;
}

static int svc_instance_observation(void *instance, const int64_t *observation) {
    auto *in = static_cast<LangInstance *>(instance);
    if (!in) return kServiceRefused;
    in->observation = observation;
    return 0;
}

static int svc_program_expect_runs(int64_t runs, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !C->record.finalized) return kServiceRefused;
    host_lang_jit_expect(&C->prog, runs > LONG_MAX ? LONG_MAX : long(runs));
    return 0;
}

// Once the program is final the step knows how often it runs each observation, and the host
// how many observations its input holds: a long step then has its compile started before
// the step has read them (the rows are only counted here, not read).
static int svc_program_expect_runs_per_obs(int64_t runs, HostDataSet *input, CompileArea *area) {
    LangCompile *C = host_lang_compile(area);
    if (!C || !C->record.finalized || !input || runs < 0) return kServiceRefused;
    const int64_t rows = hd_ds_rows_hint(input);
    const int64_t all = rows > 0 && runs > LONG_MAX / rows ? LONG_MAX : runs * rows;
    host_lang_jit_expect(&C->prog, long(all));
    return 0;
}

void host_lang_register_run_services() {
    HOST_REGISTER(host_program_instance_new, svc_instance_new);
    HOST_REGISTER(host_program_instance_free, svc_instance_free);
    HOST_REGISTER(host_program_instance_value, svc_instance_value);
    HOST_REGISTER(host_program_instance_rebase, svc_instance_rebase);
    HOST_REGISTER(host_program_instance_run, svc_instance_run);
    HOST_REGISTER(host_program_instance_begin_pass, svc_instance_begin_pass);
    HOST_REGISTER(host_program_instance_notes, svc_instance_notes);
    HOST_REGISTER(host_program_instance_observation, svc_instance_observation);
    HOST_REGISTER(host_program_run, svc_program_run);
    HOST_REGISTER(host_program_run_prepare, svc_program_run_prepare);
    HOST_REGISTER(host_program_run_prepared, svc_program_run_prepared);
    HOST_REGISTER(host_program_begin_pass, svc_program_begin_pass);
    HOST_REGISTER(host_program_after_run, svc_program_after_run);
    HOST_REGISTER(host_program_check, svc_program_check);
    HOST_REGISTER(host_program_analyze, svc_program_analyze);
    HOST_REGISTER(host_program_report_run, svc_program_report_run);
    HOST_REGISTER(host_program_report_obs_error, svc_program_report_obs_error);
    HOST_REGISTER(host_program_failure_site, svc_program_failure_site);
    HOST_REGISTER(host_program_expect_runs, svc_program_expect_runs);
    HOST_REGISTER(host_program_expect_runs_per_obs, svc_program_expect_runs_per_obs);
    HOST_REGISTER(host_program_wrapup, svc_program_wrapup);
    HOST_REGISTER(host_list_code, svc_list_code);
    HOST_REGISTER(host_list_derivatives, svc_list_derivatives);
    HOST_REGISTER(host_list_program, svc_list_program);
    HOST_REGISTER(host_xref_add, svc_xref_add);
}
