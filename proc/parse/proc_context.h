// The procedure context: one record per run, zero-filled by the driver and filled
// by statement set-up; nearly every procedure routine takes it.
#pragma once

#include <cstdint>

#include "module/host_services.h"

// One RANDOM statement's level (the fields the module frame reads so far).
struct RandomLevel {
    HostDataSet *out_ds;           // OUT= data set, or one created for OUTR=
    uint8_t out_named;             // 1 when the user named out_ds
};

struct ProcContext {
    int severity;                  // worst status so far; only rises
    CompileArea *compile_area;     // the driver's compile area
    uint8_t errors_reported;       // host_program_wrapup already called
    uint8_t adaptive;              // adaptive quadrature on
    uint8_t threads_on;            // worker-thread evaluation on
    uint8_t use_external_optimizer;  // 1: the host optimizer extension
    uint8_t grad_out;              // per-subject gradient records requested
    uint8_t grad_recs_stored;      // gradient records stored in this estimation
    uint8_t re_out[2];             // OUT= asked; second prediction data set accepted
    uint8_t mcmc;                  // an MCMC statement is present
    uint8_t re_rebuild;            // vt_re_arrays_release rebuilds instead of releasing
    HostDataSet *input_ds;         // input data set
    HostDataSet *outr;             // OUTR= data set or none
    int opt_status;                // > 0 when estimates exist
    int n_contrast, n_estimate, n_predict;
    int n_random;                  // RANDOM levels
    int method;                    // METHOD code, 0 = GAUSS
    int seed;                      // SEED in use
    RandomLevel **levels;          // innermost first
    HostMemory *work_pool;         // pool of the current BY group
    void *znlo_ext, *znlo_inst;    // optimizer extension handle and instance
    void *znlo_nested_ext, *znlo_nested_inst;
    void *znlo_worker_ext;
};
