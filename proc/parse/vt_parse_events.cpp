// The host parser's calls back into the procedure at the ends of the statements that
// generate program text, and the lookup of parsed statements by name prefix.
#include <cstring>

#include "module/module_data.h"
#include "proc/parse/proc_context.h"
#include "proc/parse/vt_parse.h"

// The two generators live in their own rooms; until they are linked in, an event has
// nothing to generate.
int vt_distribution_code(ProcContext *ctx) __attribute__((weak));
int cmpt_generate_model_text(CompileArea *area) __attribute__((weak));

int vt_parse_event(void *, void *, const uint16_t *event, CompileArea *area) {
    if (cmpt_generate_model_text) cmpt_generate_model_text(area);
    ProcContext *ctx = area->ctx;
    if (*event == 78) return vt_distribution_code ? vt_distribution_code(ctx) : 0;
    // The other events need no work here: this host marks the statement node itself
    // (ParsedStatement.marks 0x04) when it passes an event.
    return 0;
}

void vt_parse_error(void) {
    HostTask *task = mod_root ? mod_root->task : nullptr;
    ProcSession *ps = task && task->link ? task->link->proc_session : nullptr;
    ProcContext *ctx = ps ? ps->ctx : nullptr;
    if (!ctx || ctx->errors_reported) return;
    host_program_wrapup(ctx->compile_area);
    ctx->errors_reported = 1;
}

int vt_find_statements(const ParseResult *result, const char *name, ParsedStatement **node) {
    size_t len = name ? std::strlen(name) : 0;
    if (len > 8) return 0;
    int count = 0;
    for (ParsedStatement *s = result ? result->first : nullptr; s; s = s->next) {
        if (std::memcmp(s->name, name ? name : "", len) != 0) continue;
        ++count;
        *node = s;
    }
    return count;
}

int vt_find_statements(const char *name, ParsedStatement **node) {
    HostTask *task = mod_root ? mod_root->task : nullptr;
    ProcSession *ps = task && task->link ? task->link->proc_session : nullptr;
    return vt_find_statements(ps ? static_cast<const ParseResult *>(ps->startup_record) : nullptr, name, node);
}
