// The test host: every room's services, the module loaded from this build, and the stand-in
// for the part of the parse service that is not in the host yet (the language session of
// the step, data sets, variable lists and generated statements).
#include "tests/proc_setup/setup_fixture.h"

#include <fstream>
#include <stdexcept>

#include "host/cli/module_loader.h"
#include "host/core/host_core.h"
#include "host/data/data_services.h"
#include "host/lang/lang_session.h"
#include "host/lang/program_services.h"

namespace {

// The host's own parse function, which init_once reads before wrapped_parse is registered;
// wrapped_parse hands each call on to it.
host_parse_statements_fn g_parse = nullptr;
// The run being recorded. It is null outside setup_run, and log_sink then drops its lines.
SetupRun *g_run = nullptr;
LoadedModule g_module;

// Replaces the parsed name in each present data-set option with the opened data set, so
// slot.object changes type here.
void open_data_sets(ParseResult *result, HostDataSet **input) {
    for (ParsedStatement *s = result->first; s; s = s->next)
        for (uint32_t k = 0; k < s->n_slots; k++) {
            OptionSlot &slot = s->options[k];
            if (!slot.present || slot.kind != kSlotDataSet) continue;
            auto *d = static_cast<DataSetName *>(slot.object);
            std::string name = d->form == 2 ? std::string(d->library, size_t(d->library_len)) + "." : std::string();
            name += std::string(d->member, size_t(d->member_len));
            HostDataSet *ds = nullptr;
            int rc = d->mode == 1 ? host_data_open_input(name.data(), name.size(), d->form == 3, &ds)
                                  : host_data_open_output(name.data(), name.size(), d->form == 3, &ds);
            // A data set that cannot be opened leaves a null object and an option marked absent,
            // so the old name object is not mistaken for a data set.
            slot.object = rc == 0 ? ds : nullptr;
            if (!ds) slot.present = 0;
            // The second option slot of the first statement supplies the variables that variable
            // lists are resolved against.
            if (s == result->first && k == 1) *input = ds;
        }
}

// Returns 0 for found and 1 for not found; a null data set or a number below 1 counts as not
// found.
int find_var(void *user, const char *name, size_t len, int32_t *number) {
    auto *ds = static_cast<HostDataSet *>(user);
    return ds && hd_ds_find_var(ds, name, int(len), number, 0) == 0 && *number > 0 ? 0 : 1;
}

int wrapped_parse(const GrammarDescriptor *grammar, ParseResult *result, void *a2, void *a3,
                  int (*event)(void *, void *, const uint16_t *, CompileArea *), void *a5, void *work, int one,
                  CompileArea *area) {
    // The session is made on the first parse for an area and reused afterwards; the step owns it
    // through the deleter given to host_step_track.
    if (!host_lang_session(area)) {
        auto *session = new LangSession();
        session->source = host_step_text();
        session->first_line = host_step_first_line();
        host_lang_attach(area, session);
        host_step_track(session, [](void *p) { delete static_cast<LangSession *>(p); });
    }
    // The real parse comes first because the later steps work on its result. Their failures go
    // into result->status as 3000, while rc stays the parser's own.
    int rc = g_parse(grammar, result, a2, a3, event, a5, work, one, area);
    HostDataSet *input = nullptr;
    if (result->first) open_data_sets(result, &input);
    if (input && hl_resolve_variable_lists(result, find_var, input) != 0) result->status = 3000;
    std::string text;
    host_lang_generated_text(area, &text);
    // The text is copied before it is parsed, so a test can still read it when that parse fails.
    if (g_run) g_run->generated = text;
    if (!text.empty() && hl_parse_generated(host_lang_session(area), grammar, text, 1) != 0) result->status = 3000;
    return rc;
}

void log_sink(int kind, const char *text, size_t len, void *) {
    if (!g_run) return;
    static const char *const kPrefix[4] = {"", "ERROR: ", "WARNING: ", "NOTE: "};
    g_run->log += kPrefix[kind >= 0 && kind < 4 ? kind : 0];
    g_run->log.append(text, len);
    g_run->log += '\n';
}

void init_once() {
    static bool done = false;
    if (done) return;
    done = true;
    host_core_init();
    host_register_all_services();
    host_lang_register_compiler_services();
    g_parse = reinterpret_cast<host_parse_statements_fn>(host_service_get(148, 39));
    HOST_REGISTER(host_parse_statements, wrapped_parse);
    std::string error;
    if (!host_load_procedure_module(host_default_module_path(), &g_module, &error)) throw std::runtime_error(error);
    host_log_set_sink(log_sink, nullptr);
}

}  // namespace

// While the step runs, log_sink and wrapped_parse fill run through g_run, which must be cleared
// before this local is returned.
SetupRun setup_run(const std::string &step_text) {
    init_once();
    SetupRun run;
    g_run = &run;
    run.status = host_run_step(g_module.run_entry, step_text, 1);
    g_run = nullptr;
    return run;
}

// The temporary stream closes at the end of its statement, so the file is complete before a step
// reads it.
std::string setup_write_csv(const std::string &name, const std::string &content) {
    std::ofstream(name) << content;
    return name;
}
