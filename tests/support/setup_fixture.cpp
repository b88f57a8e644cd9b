// The test host: every room's services and the module loaded from this build; the parse
// service is wrapped only to keep the generated statements for the tests.
#include "tests/support/setup_fixture.h"

#include <fstream>
#include <stdexcept>

#include "host/cli/host_cli.h"
#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/lang/host_lang.h"
#include "driver/driver.h"
#include "module/module.h"
#include "proc/parse/vt_parse.h"

namespace {

// Runs the text of a step through the host and gathers its status, log and generated source in a
// SetupRun. init_once prepares the process a single time; during a step g_run points at the
// caller's run, and wrapped_parse and log_sink write into it. setup_run enters through the loaded
// module, setup_inspect through the driver linked into the test with its own step table. These
// globals are shared, so steps must run one after another.
host_parse_statements_fn g_parse = nullptr;
SetupRun *g_run = nullptr;
LoadedModule g_module;

// The host's parse service does the whole job; the wrapper keeps the generated text for tests.
int wrapped_parse(const GrammarDescriptor *grammar, ParseResult *result, void *a2, void *a3,
                  int (*event)(void *, void *, const uint16_t *, CompileArea *), void *a5, void *work, int one,
                  CompileArea *area) {
    int rc = g_parse(grammar, result, a2, a3, event, a5, work, one, area);
    // Read after the real parse, which is what produces the text.
    if (g_run) host_lang_generated_text(area, &g_run->generated);
    return rc;
}

void log_sink(int kind, const char *text, size_t len, void *) {
    if (!g_run) return;
    static const char *const kPrefix[4] = {"", "ERROR: ", "WARNING: ", "NOTE: "};
    // A kind outside 0 to 3 gets no prefix, as kind 0 does; kind 2 gives "WARNING: ".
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
    // Fetched before the wrapper is registered: in the other order g_parse would be the wrapper,
    // which would then call itself.
    g_parse = reinterpret_cast<host_parse_statements_fn>(host_service_get(148, 39));
    HOST_REGISTER(host_parse_statements, wrapped_parse);
    std::string error;
    if (!host_load_procedure_module(host_default_module_path(), &g_module, &error)) throw std::runtime_error(error);
    host_log_set_sink(log_sink, nullptr);
}

// The driver's steps after the set-up: nothing per BY group.
std::function<void(const ProcContext *)> g_look;
// look is called whatever the parse returned, so a test can inspect a failed set-up as well; the
// result is passed on unchanged.
int inspect_parse(ProcContext *ctx) {
    int r = vt_parse_statements(ctx);
    if (g_look) g_look(ctx);
    return r;
}
int step_ok(ProcContext *) { return 0; }
int step_skip(ProcContext *) { return 1; }
void step_none(ProcContext *) {}
const ProcSteps kInspectSteps = {
    inspect_parse, step_ok, step_ok, step_skip, step_skip, step_ok, step_ok, step_ok, step_ok, step_ok,
    step_ok, step_ok, step_ok, step_ok, step_ok, step_ok, step_none, step_none,
};

}  // namespace

SetupRun setup_inspect(const std::string &step_text, const std::function<void(const ProcContext *)> &look) {
    init_once();
    mod_root = host_root();
    mod_session = host_session();
    mod_proc_steps = &kInspectSteps;
    SetupRun run;
    g_run = &run;
    g_look = look;
    run.status = host_run_step(&mod_procedure_main, step_text, 1);
    g_look = nullptr;
    // run is a local of this function, so the pointer is cleared before it goes out of scope.
    g_run = nullptr;
    mod_proc_steps = &mod_default_steps;
    return run;
}

SetupRun setup_run(const std::string &step_text) {
    init_once();
    SetupRun run;
    g_run = &run;
    run.status = host_run_step(g_module.run_entry, step_text, 1);
    g_run = nullptr;
    return run;
}

std::string setup_write_csv(const std::string &name, const std::string &content) {
    std::ofstream(name) << content;
    return name;
}
