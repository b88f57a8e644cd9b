// The driver's table of steps. Every step is built: a step of a subsystem that is not in
// a build would be listed here, ending the run with an internal-error report, so that a
// run never goes on past a missing piece.
#include "driver/driver.h"
#include "module/module.h"
#include "proc/contrast/vt_contrast.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/mcmc/vt_mcmc.h"
#include "proc/parallel/vt_parallel.h"
#include "proc/parse/vt_parse.h"
#include "proc/predict/vt_predict.h"

const ProcSteps mod_default_steps = {
    vt_parse_statements, vt_threads_setup, vt_specifications_table,
    vt_read_by_group, vt_initial_data_pass, vt_threads_partition,
    vt_start_tables, vt_optimize_external, vt_optimize,
    vt_threads_merge_output, vt_gradient_output, vt_contrast_statements,
    vt_estimate_statements, vt_predictions, vt_mcmc,
    vt_re_output_final_sort, vt_re_arrays_release_step, vt_threads_teardown,
};
