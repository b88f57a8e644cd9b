// The statement set-up of one run: output manager, compile session, the parse with the
// module's grammar, then the context filled from the statements in a fixed order. Every
// error in the statements ends the run here, before any data is read.
#include <cstring>

#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// Output manager of the run; its set-up status is the set-up's provisional result.
int create_output_manager(ProcContext *ctx) {
    void *root = host_output_root();
    OutputAttr attrs[4] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "manager", 7),
                           mod_attr_object(kOutKeyCreated, nullptr), mod_attr_int(kOutKeyCatalogue, 503)};
    int status = mod_invoke_method(root, nullptr, kOutCreate, 4, attrs);
    if (status < 0) vt_setup_exit(ctx, status);
    ctx->output_manager = attrs[2].value.p;
    status = mod_output_manager_setup(ctx->output_manager);
    if (status < 0) vt_setup_exit(ctx, status);
    return status;
}

void open_compile_session(ProcContext *ctx) {
    CompilerRegistration reg;
    std::memset(&reg, 0, sizeof reg);
    reg.error_flag = &ctx->compile_error;
    reg.error_count = &ctx->compile_error_count;
    reg.eval_purpose = &ctx->eval_purpose;
    reg.zero = 0;
    reg.output_manager = ctx->output_manager;
    ctx->run_observation = -1;
    reg.observation = &ctx->run_observation;
    host_compiler_begin(&reg, ctx->compile_area);
    if (ctx->compile_error) {
        host_set_error_state(ctx->compile_error_count);
        vt_setup_exit(ctx, kStatusError);
    }
    ctx->compile_error_count += host_error_state();
    if (ctx->compile_error_count) {
        host_set_error_state(ctx->compile_error_count);
        vt_setup_exit(ctx, kStatusError);
    }
    ctx->compile_area->ctx = ctx;
}

void parse(ProcContext *ctx) {
    ProcSession *ps = mod_proc_session();
    auto *result = static_cast<ParseResult *>(ps->startup_record);
    std::memset(result, 0, sizeof(ParseResult));
    unsigned char work[120];
    std::memset(work, 0, sizeof work);
    host_parse_statements(vt_grammar_descriptor(), result, nullptr, nullptr, vt_parse_event, nullptr, work, 1,
                          ctx->compile_area);
    if (!result->first || result->status != 0) vt_setup_exit(ctx, kStatusStatements);
    const VtDeferredError &e = ctx->parse_error;
    if (e.number && e.text)
        vt_setup_fail_at(ctx, (VtPlace{e.line, e.column}), e.status, e.number, e.text, e.arg1, e.arg1 == 1 ? "" : "s",
                         e.arg2, e.arg2 == 1 ? "was" : "were");
    if (e.number) vt_setup_fail_at(ctx, (VtPlace{e.line, e.column}), e.status, e.number, e.arg1, e.arg2);
}

// Worker preparation: the model symbols are marked shared. The workers run instances of
// this compiled program, which the pool's set-up makes; nothing here can fail.
void prepare_workers(ProcContext *ctx) {
    if (!ctx->threads_on) return;
    CompiledProgramRecord *prog = host_program_record(ctx->compile_area);
    for (ProgramSymbol *s = prog ? prog->first : nullptr; s; s = s->next)
        if (s->kind_a == 'm') s->flags[4] |= kPsym5Shared;
}

}  // namespace

int vt_parse_statements(ProcContext *ctx) {
    const uint64_t log_2pi_bits = 0x3FFD67F1C864BEB5ull;
    std::memcpy(&ctx->log_2pi, &log_2pi_bits, sizeof ctx->log_2pi);
    host_set_exit_callback(vt_parse_error);
    int result = create_output_manager(ctx);
    mod_proc_session()->ctx = ctx;
    open_compile_session(ctx);
    parse(ctx);

    ParseResult *parsed = vt_parse_result();
    vt_proc_options(ctx, parsed->first);
    vt_model_statement(ctx);
    host_ds_var_count(ctx->input_ds, &ctx->n_input_vars);
    host_ds_prepare_read(ctx->input_ds);
    vt_parms_statement(ctx);
    vt_id_statement(ctx);
    prepare_workers(ctx);
    int analyze_out = 0;
    host_program_analyze(&analyze_out, 0, 0, vt_stmt_flag(parsed->first, kVtProcFlagXref) ? 1 : 0, 1,
                         ctx->compile_area);
    vt_random_levels(ctx);
    vt_qpoints_option(ctx, parsed->first);
    vt_replicate_statement(ctx);
    int r = vt_setup_optimizer(ctx);
    if (r) return r;
    vt_inference_statements(ctx);
    vt_assignment_checks(ctx);
    int errors = 0, unresolved = 0, reserved = 0;
    host_program_check(1, &errors, &unresolved, &reserved, ctx->compile_area);
    if (errors || unresolved || reserved) vt_setup_exit(ctx, kStatusError);
    vt_derivative_code(ctx);
    host_compiler_end(ctx->compile_area);
    vt_check_compile_error(ctx);
    vt_quadratic_loglik(ctx);
    // The transfer of observations binds the program's final cells, so it follows the compile.
    int status = host_program_bind_input(ctx->input_ds, &ctx->transfer_binding, &ctx->keeps_program_state,
                                         ctx->compile_area);
    if (status != 0) {
        host_io_report_status(nullptr, status, kIoReportOther);
        vt_setup_exit(ctx, kStatusError);
    }
    vt_work_arrays(ctx);
    // What the layers above dispatch on is in range once the set-up is done.
    VT_ASSERT(ctx->method >= kVtMethodGauss && ctx->method <= kVtMethodDiscrete);
    VT_ASSERT(ctx->dist_code >= kVtDistNormal && ctx->dist_code <= kVtDistGamma);
    VT_ASSERT(ctx->n_random == 0 || ctx->levels != nullptr);
    return result;
}
