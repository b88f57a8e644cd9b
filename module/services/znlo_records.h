// Records of the host's optimizer extension hxznlo and of host extensions in general,
// shared by the module and the host by byte offset: the extension handle, the instance
// with its method and callback tables, its option record and its result records; the
// records of the optimizer-output bridge qalnlopr.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostMemory;
struct HostExtension;
struct ZnloInstance;
struct ZnloOptions;
struct NlpProblem;
struct NlpName;

// ---------------------------------------------------------------------------
// An extension handle as the session's loader (session slot 9) returns it.
struct HostExtensionOps {
    void *reserved[2];
    void (*release)(HostExtension *handle);               // 16 (slot 2): frees the handle
    void *(*create)(HostExtension *handle, int flags);    // 24: an instance, or null
};
static_assert(offsetof(HostExtensionOps, release) == 16);
struct HostExtension {
    const HostExtensionOps *ops;   // 0
    HostMemory *memory;            // 8: memory object of the extension (allocate, free)
    const char *name;              // 16: the registered name
};
// Session slot 9: (session, wide name, length in characters, 0) -> handle or null.
typedef HostExtension *(*HostLoadExtensionFn)(void *session, const char16_t *name, int64_t length, int flags);

// ---------------------------------------------------------------------------
// Optimizer instance. Callbacks return 0 for success; a nonzero value is a failed
// evaluation.
typedef int (*ZnloCallbackFn)(ZnloInstance *inst);

// The instance's method table (ZnloInstance.methods).
struct ZnloMethods {
    void *reserved0[3];
    int (*get_defaults)(ZnloInstance *inst, ZnloOptions *opt);   // 24
    void *reserved1[2];
    void (*destroy)(ZnloInstance **inst);                         // 48: clears the pointer
    void (*reset)(ZnloInstance *inst);                            // 56
    int (*prepare)(ZnloInstance *inst);                           // 64
    int (*run)(ZnloInstance *inst);                               // 72: termination code
    void *reserved2[4];
    int (*covariance)(ZnloInstance *inst);                        // 112: 0 = Hessian record filled
};
static_assert(offsetof(ZnloMethods, get_defaults) == 24);
static_assert(offsetof(ZnloMethods, destroy) == 48);
static_assert(offsetof(ZnloMethods, reset) == 56);
static_assert(offsetof(ZnloMethods, prepare) == 64);
static_assert(offsetof(ZnloMethods, run) == 72);
static_assert(offsetof(ZnloMethods, covariance) == 112);

// The procedure's callbacks, set by the module before prepare.
struct ZnloCallbacks {
    void *reserved0;
    ZnloCallbackFn value;              // 8
    ZnloCallbackFn value_gradient;     // 16
    ZnloCallbackFn hessian;            // 24
    // 32: the crossproduct of the subjects' gradients at the iterate's x, packed into the
    // Hessian record's values (count doubles); the covariance types other than the
    // inverse Hessian need it. Optional.
    ZnloCallbackFn cross_product;
    void *reserved1[6];
    ZnloCallbackFn start;              // 88: after the starting point is evaluated
    void *reserved2;
    // 104: each event. Its answer is 0, or kNlpTermRestart (100) to an event that ends the
    // run: the caller has moved the iterate's x and the run goes on from there.
    ZnloCallbackFn iteration;
};
static_assert(offsetof(ZnloCallbacks, value) == 8);
static_assert(offsetof(ZnloCallbacks, hessian) == 24);
static_assert(offsetof(ZnloCallbacks, cross_product) == 32);
static_assert(offsetof(ZnloCallbacks, start) == 88);
static_assert(offsetof(ZnloCallbacks, iteration) == 104);

// Print level of an instance that prints nothing, neither tables nor the log notes of its
// termination: the default, which suits searches run inside another run's objective; the
// main estimation sets its own level.
constexpr int kZnloNoPrint = -1;

// Difference kinds of ZnloOptions.fd_gradient and fd_hessian (0: the caller's derivatives,
// or the extension's default).
enum ZnloFdKind { kZnloFdForward = 3, kZnloFdCentral = 4, kZnloFdHessianForward = 5, kZnloFdHessianCentral = 6 };

// Option record: filled with the extension's defaults by get_defaults, then overwritten.
struct ZnloOptions {
    int flags;                         // 0
    int print_level;                   // 4: the library's print level 0..4, or kZnloNoPrint
    int grad_check;                    // 8
    int fdint;                         // 12
    uint8_t lib_settings[3];           // 16
    uint8_t has_bounds, has_linear, has_nonlinear;   // 19
    uint8_t maximize;                  // 22
    uint8_t form_word;                 // 23
    uint8_t least_squares;             // 24
    uint8_t form_flag2, form_flag1;    // 25, 26
    uint8_t reserved0;
    int print_settings[5];             // 28 .. 44
    uint8_t fd_gradient;               // 48: 0 analytic, 3 forward, 4 central
    uint8_t fd_hessian;                // 49: 0 analytic, 5 forward, 6 central
    uint8_t reserved1[10];
    int print_settings2[2];            // 60, 64
    int int_setting;                   // 68
    int quadratic;                     // 72
    int cov_type;                      // 76
    int hescal;                        // 80
    int inhess_flag;                   // 84
    int technique;                     // 88
    int version;                       // 92
    int update;                        // 96: the update by its option code (CONGRA: 11 PB .. 14 CD)
    int line_search;                   // 100
    int criteria_given;                // 104: NlpProblem.criteria_given
    uint8_t reserved2[8];
    int max_step_iters;                // 116
    int n;                             // 120
    int min_iter;                      // 124
    int con_counts[2];                 // 128
    uint8_t reserved3[8];
    int n_lin, n_lin_eq, n_nlc, n_nlc_eq;   // 144
    uint8_t reserved4[4];
    int one_a, one_b;                  // 164, 168
    uint8_t reserved5[4];
    uint64_t settings8[3];             // 176
    double restart;                    // 200
    double max_iter;                   // 208
    double aux_limit;                  // 216
    double max_func;                   // 224
    double max_step;                   // 232
    double max_time;                   // 240
    double fd_switch;                  // 248
    double fdigits;                    // 256
    double cdigits;                    // 264
    double step_warn;                  // 272
    double cov_fdigits;                // 280: the covariance's digits (0: fdigits)
    double inhessian;                  // 288
    double optcheck_radius;            // 296
    double feas_tol;                   // 304
    double lin_sing_tol;               // 312
    double release_tol;                // 320
    double absconv;                    // 328
    double fconv;                      // 336
    double fconv2;                     // 344
    double gconv;                      // 352
    double gconv2;                     // 360
    double xconv;                      // 368
    double absfconv;                   // 376
    double absgconv;                   // 384
    double absxconv;                   // 392
    double fsize;                      // 400
    double xsize;                      // 408
    double damp_step;                  // 416
    double instep;                     // 424
    double ls_precision;               // 432
    uint8_t reserved7[8];
    double hess_sing_tol;              // 448
    uint8_t reserved8[16];
    int *int_vector;                   // 472
    double *x;                         // 480
    uint8_t reserved9[32];
    void *passed_a;                    // 520
    void *passed_b;                    // 528
    double *lower;                     // 536
    double *upper;                     // 544
    int *status;                       // 552
    NlpProblem *problem;               // 560
    void *passed_c;                    // 568
    double cov_settings[6];            // 576 .. 616
    int cov_int;                       // 624
    uint8_t reserved10[12];
    double singular_tol;               // 640
    uint8_t reserved11[24];
    int crit_runs[8];                  // 672
    uint8_t reserved12[40];
    const NlpName *param_names;        // 744
};
static_assert(offsetof(ZnloOptions, fd_gradient) == 48);
static_assert(offsetof(ZnloOptions, print_settings2) == 60);
static_assert(offsetof(ZnloOptions, technique) == 88);
static_assert(offsetof(ZnloOptions, max_step_iters) == 116);
static_assert(offsetof(ZnloOptions, n_lin) == 144);
static_assert(offsetof(ZnloOptions, one_a) == 164);
static_assert(offsetof(ZnloOptions, settings8) == 176);
static_assert(offsetof(ZnloOptions, restart) == 200);
static_assert(offsetof(ZnloOptions, criteria_given) == 104 && offsetof(ZnloOptions, cov_fdigits) == 280);
static_assert(offsetof(ZnloOptions, inhessian) == 288);
static_assert(offsetof(ZnloOptions, absconv) == 328);
static_assert(offsetof(ZnloOptions, xsize) == 408);
static_assert(offsetof(ZnloOptions, hess_sing_tol) == 448);
static_assert(offsetof(ZnloOptions, int_vector) == 472);
static_assert(offsetof(ZnloOptions, x) == 480);
static_assert(offsetof(ZnloOptions, passed_a) == 520);
static_assert(offsetof(ZnloOptions, lower) == 536);
static_assert(offsetof(ZnloOptions, problem) == 560);
static_assert(offsetof(ZnloOptions, cov_settings) == 576);
static_assert(offsetof(ZnloOptions, cov_int) == 624);
static_assert(offsetof(ZnloOptions, singular_tol) == 640);
static_assert(offsetof(ZnloOptions, crit_runs) == 672);
static_assert(offsetof(ZnloOptions, param_names) == 744);

// The problem: its size and direction, and the objective at the current point.
struct ZnloProblemRec {
    int n;                             // 0
    uint8_t reserved0[8];
    int maximize;                      // 12
    uint8_t reserved1[40];
    double f;                          // 56
    double *gradient;                  // 64
};
static_assert(offsetof(ZnloProblemRec, f) == 56);
static_assert(offsetof(ZnloProblemRec, gradient) == 64);

// The bounds: per-variable status and limits, and the active counts after a run.
struct ZnloBoundsRec {
    uint8_t reserved0[16];
    uint8_t present;                   // 16
    uint8_t reserved1[63];
    double tol_base;                   // 80
    uint8_t reserved2[40];
    int32_t *status;                   // 128: an NlpBoundStatus per variable
    double *lower;                     // 136
    double *upper;                     // 144
    uint8_t reserved3[188];
    int active_constraints;            // 340
    int active_bounds;                 // 344
    uint8_t reserved4[16];
    int last_released;                 // 364
};
static_assert(offsetof(ZnloBoundsRec, tol_base) == 80);
static_assert(offsetof(ZnloBoundsRec, status) == 128);
static_assert(offsetof(ZnloBoundsRec, active_constraints) == 340);
static_assert(offsetof(ZnloBoundsRec, last_released) == 364);

// The technique the instance runs.
struct ZnloTechniqueRec {
    int technique;                     // 0
};

// The event of the iteration callback: its code and the limits a stop is judged by.
struct ZnloEventRec {
    int reserved0;
    int code;                          // 4: event or termination code
    double time_limit;                 // 8
    int min_iter;                      // 16
    int reserved1;
    double iter_limit;                 // 24
    uint8_t reserved2[8];
    double func_limit;                 // 40
    uint8_t reserved3[88];
    int *crit_runs;                    // 136
};
static_assert(offsetof(ZnloEventRec, iter_limit) == 24);
static_assert(offsetof(ZnloEventRec, func_limit) == 40);
static_assert(offsetof(ZnloEventRec, crit_runs) == 136);

// The current iterate as the iteration callback sees it: counts, step values, x and f.
struct ZnloIterateRec {
    uint8_t reserved0[24];
    // The run's calls at an event. While the caller's value is evaluated, n_value is the
    // number the run counts that call as, or 0 for an evaluation the run does not count.
    int n_value, n_gradient, n_hessian;   // 24, 28, 32
    uint8_t reserved1[16];
    int restarts;                      // 52
    int flag1_count;                   // 56
    int exponent;                      // 60
    uint8_t reserved2[32];
    double slope;                      // 96
    uint8_t reserved3[16];
    double rho;                        // 120
    double ridge;                      // 128
    double step;                       // 136
    double max_grad;                   // 144
    uint8_t reserved4[16];
    double phase;                      // 168
    double iteration;                  // 176
    double lambda;                     // 184
    uint8_t reserved5[88];
    unsigned char *summary_a;          // 280: 32-byte summary block
    uint8_t reserved6[64];
    unsigned char *summary_b;          // 352
    uint8_t reserved7[16];
    double *x;                         // 376
    uint8_t reserved8[40];
    double *f_addr;                    // 424
};
static_assert(offsetof(ZnloIterateRec, restarts) == 52);
static_assert(offsetof(ZnloIterateRec, slope) == 96);
static_assert(offsetof(ZnloIterateRec, rho) == 120);
static_assert(offsetof(ZnloIterateRec, phase) == 168);
static_assert(offsetof(ZnloIterateRec, lambda) == 184);
static_assert(offsetof(ZnloIterateRec, summary_a) == 280);
static_assert(offsetof(ZnloIterateRec, summary_b) == 352);
static_assert(offsetof(ZnloIterateRec, x) == 376);
static_assert(offsetof(ZnloIterateRec, f_addr) == 424);

// Result flag bits the procedure reads.
enum ZnloResultFlag {
    kZnloHessianChecked = 0x20,        // the final Hessian was examined
    kZnloHessianNotPd = 0x40,          // ... and is singular (a zero eigenvalue)
    kZnloHessianIndefinite = 0x80,     // ... and has a negative eigenvalue
    kZnloHessianNoStop = 0x100,
    kZnloCovarianceSingular = 0x20000, // the covariance is a generalized inverse
};
// Results of a run: standard errors and ZnloResultFlag bits.
struct ZnloResultRec {
    uint8_t reserved0[232];
    double *std_errors;                // 232
    uint8_t reserved1[184];
    int flags;                         // 424
};
static_assert(offsetof(ZnloResultRec, std_errors) == 232);
static_assert(offsetof(ZnloResultRec, flags) == 424);

// The Hessian (or covariance) the covariance method leaves.
struct ZnloHessianRec {
    int count;                         // 0: doubles in values
    uint8_t reserved0[8];
    int storage;                       // 12: 0 packed, 2 diagonal (kNumStorageDiagonal)
    uint8_t reserved1[8];
    double *values;                    // 24
};
static_assert(offsetof(ZnloHessianRec, storage) == 12);
static_assert(offsetof(ZnloHessianRec, values) == 24);

// An optimizer instance: its tables and records by address, and the status words.
struct ZnloInstance {
    uint8_t reserved0[64];
    const ZnloMethods *methods;        // 64
    ZnloCallbacks *callbacks;          // 72
    ZnloOptions *options;              // 80
    uint8_t reserved1[16];
    ZnloProblemRec *problem;           // 104
    ZnloBoundsRec *bounds;             // 112
    ZnloTechniqueRec *technique;       // 120
    void *reserved2;
    ZnloEventRec *event;               // 136
    ZnloIterateRec *iterate;           // 144
    ZnloResultRec *result;             // 152
    ZnloHessianRec *hessian;           // 160
    uint8_t reserved3[8];
    int status;                        // 176: 0 and 100 mean no stop
    int cov_request;                   // 180: 1 Hessian, 2 covariance
    uint8_t reserved4[16];
    int bridge_status;                 // 200
    int reserved5;
};
static_assert(offsetof(ZnloInstance, methods) == 64);
static_assert(offsetof(ZnloInstance, options) == 80);
static_assert(offsetof(ZnloInstance, problem) == 104);
static_assert(offsetof(ZnloInstance, technique) == 120);
static_assert(offsetof(ZnloInstance, event) == 136);
static_assert(offsetof(ZnloInstance, hessian) == 160);
static_assert(offsetof(ZnloInstance, status) == 176);
static_assert(offsetof(ZnloInstance, cov_request) == 180);
static_assert(offsetof(ZnloInstance, bridge_status) == 200);

// ---------------------------------------------------------------------------
// The optimizer-output bridge qalnlopr, a sibling module the host loads by name (0/85, 0/81).
// Its entry fills the module record; a session prints the optimizer's own output on its
// commands (kBridgeBegin, kBridgeJob, kBridgeEnd of module/output_methods.h). The procedure
// calls every entry point through these types, exactly as the bridge defines them.
struct BridgeModule;
struct BridgeSession;

// What a session is made from.
struct BridgeCreateArgs {
    HostMemory *memory;                // 0: memory object of the optimizer extension
    uint8_t reserved0[8];
    ZnloInstance *instance;            // 16: the extension instance whose output is printed
    uint8_t reserved1[16];
};
static_assert(offsetof(BridgeCreateArgs, instance) == 16);
static_assert(sizeof(BridgeCreateArgs) == 40);

// The module record the procedure passes to the host's module loader.
struct BridgeModule {
    void *handle;                                                            // 0: set by the loader
    uint8_t reserved0[8];
    BridgeSession *(*create)(BridgeModule *record, BridgeCreateArgs *args);  // 16: a session, or null
    uint8_t reserved1[24];
    void (*unload)(BridgeModule *record);                                    // 48
};
static_assert(offsetof(BridgeModule, create) == 16);
static_assert(offsetof(BridgeModule, unload) == 48);
static_assert(sizeof(BridgeModule) == 56);
// The bridge's entry, as the loader's entry service (0/81) returns it: fills the record's
// entry points; 0 for success.
typedef int (*BridgeEntryFn)(BridgeModule *record, int *out);

// A session: the output context and parameter block the procedure fills (byte areas of
// their own fixed layouts), and its commands.
struct BridgeSession {
    uint8_t reserved0[16];
    unsigned char *output;                          // 16: output context
    unsigned char *params;                          // 24: parameter block
    uint8_t reserved1[96];
    ZnloInstance *instance;                         // 128: from the create arguments
    int (*command)(BridgeSession *session, int code);   // 136: 0 for success
    void (*destroy)(BridgeSession *session);            // 144
};
static_assert(offsetof(BridgeSession, output) == 16);
static_assert(offsetof(BridgeSession, params) == 24);
static_assert(offsetof(BridgeSession, instance) == 128);
static_assert(offsetof(BridgeSession, command) == 136);
static_assert(offsetof(BridgeSession, destroy) == 144);
