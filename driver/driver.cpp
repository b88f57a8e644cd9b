// The procedure driver: start-up, statement parsing, workers, the BY-group loop,
// the output after the last group, and the end of the run through termination.
#include "driver/driver.h"

#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

const ProcSteps *mod_proc_steps = &mod_default_steps;

namespace {

// Upper-cases the DEBUG copy and sets the switches; the search matches inside words.
void scan_debug_switches(StartupRecord *rec, char *copy, size_t len) {
    HostLocale *locale = mod_root->locale;
    if (locale && locale->active) {
        host_upcase_locale(copy, static_cast<int>(len));
    } else {
        for (size_t i = 0; i < len; i++) copy[i] = static_cast<char>(mod_root->upcase[static_cast<uint8_t>(copy[i])]);
    }
    for (size_t i = 0; i + 3 <= len; i++) {
        if (std::memcmp(copy + i, "SYN", 3) == 0) rec->debug_syn = 1;
        if (std::memcmp(copy + i, "SEM", 3) == 0) rec->debug_sem = 1;
    }
}

}  // namespace

void mod_startup() {
    HostMemory *mem = mod_root->memory;
    auto *rec = static_cast<StartupRecord *>(mod_alloc(mem, sizeof(StartupRecord), kMemRecord));
    if (!rec) host_abort(kStatusNoMemory, 0);   // nothing can go on without the record
    std::memset(rec, 0, sizeof *rec);
    ProcSession *ps = mod_proc_session();
    ps->startup_record = rec;
    void *env = mod_root->task->output_env;
    host_attach_session(env, ps);
    host_print_state(env, &rec->print_state);
    rec->value_a = host_startup_value_a(nullptr);
    rec->value_b = host_startup_value_b(nullptr);
    rec->value_c = host_startup_value_c(nullptr);
    host_set_state_word(nullptr, -2);

    int status = 0;
    const char *text = host_option_text("DEBUG", &status);
    if (!text) return;
    size_t len = std::strlen(text);
    size_t first = 0;
    while (first < len && text[first] == ' ') first++;
    if (first == len) return;

    char local[200];
    char *copy = local;
    if (len > sizeof local) {
        copy = static_cast<char *>(mod_alloc(mem, len, kMemRecord));
        if (!copy) host_abort(kStatusNoMemory, 0);
    }
    std::memcpy(copy, text, len);
    scan_debug_switches(rec, copy, len);
    if (copy != local) mod_free(mem, copy, 0);
}

void mod_procedure_main() {
    mod_startup();
    CompileArea area;
    std::memset(&area, 0, sizeof area);
    ProcContext context;
    std::memset(&context, 0, sizeof context);
    ProcContext *ctx = &context;
    ctx->severity = 0;
    ctx->compile_area = &area;
    const ProcSteps *steps = mod_proc_steps;
    ctx->steps = steps;

    if (steps->parse_statements(ctx) != 0) mod_terminate(kStatusStatements, 0, &area);
    // The program is final: a long fit has its compile to native code started now.
    vt_expect_fit_runs_per_obs(ctx);

    int t = 0;
    if (ctx->threads_on) {
        int r = steps->threads_setup(ctx);
        t = r > 0 ? r : 0;
    }
    if (t <= 4) {
        if (steps->specifications_table(ctx) != 0) mod_terminate(kStatusError, 0, &area);
        bool stopped = false;
        // The log's lines about a group end before the next group is read.
        auto next_group = [ctx] {
            vt_by_group_end(ctx);
            return host_ds_next_by_group(ctx->input_ds) != 0;
        };
        while (next_group()) {
            // After a signal no later group is read: a fit would stop at once, and its
            // messages would blame the reading.
            if (ctx->n_by > 0 && host_interrupted()) {
                vt_by_groups_not_run(ctx);
                stopped = true;
                break;
            }
            if (ctx->n_by > 0) vt_by_group_begin(ctx);
            if (steps->read_by_group(ctx) != 0) continue;
            vt_expect_fit_runs(ctx);
            if (steps->initial_data_pass(ctx) != 0) continue;
            // Threads the group's data switched off stay off: the workers go at once.
            if (!ctx->threads_on && ctx->worker_pool) steps->threads_teardown(ctx);
            if (ctx->threads_on) {
                int r = steps->threads_partition(ctx);
                if (r > t) t = r;
                if (t > 4) {
                    stopped = true;
                    vt_by_group_end(ctx);
                    break;
                }
            }
            // The runs of the model program that fail from the start tables on are told once
            // per kind when the fit ends, however it ends.
            vt_run_failures_clear(ctx);
            if (steps->start_tables(ctx) != 0) {
                vt_run_failures_report(ctx);
                continue;
            }
            int fit = 0;
            if (ctx->use_external_optimizer)
                fit = steps->optimize_external(ctx);
            else
                steps->optimize(ctx);
            vt_run_failures_report(ctx);
            if (fit > 4) continue;
            if (ctx->grad_out && ctx->grad_recs_stored) {
                if (ctx->threads_on) steps->threads_merge_output(ctx);
                else steps->gradient_output(ctx);
            }
            if (ctx->opt_status > 0) {
                if (ctx->n_contrast) steps->contrast_statements(ctx);
                if (ctx->n_estimate) steps->estimate_statements(ctx);
                if (ctx->n_predict || ctx->re_out[0] || ctx->re_out[1]) steps->predictions(ctx);
            }
            if (ctx->mcmc) steps->mcmc(ctx);
        }
        // The final output of a run a signal stopped is not written.
        if (!stopped && ctx->opt_status > 0 && !host_interrupted()) {
            if (ctx->n_random && (ctx->outr || ctx->n_random > 1)) steps->re_output_final_sort(ctx);
        }
    }
    num_random_seed(&ctx->seed, kSeedPublishEnd);
    mod_terminate(ctx->severity, 0, &area);
}
