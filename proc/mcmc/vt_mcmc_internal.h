// Inside the MCMC sampler: the statement's options, the chain of one BY group, and the
// routines its files share (densities, proposals, output).
#pragma once

#include <cstddef>
#include <cstring>

#include "module/module.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/mcmc/vt_mcmc.h"

// A log density at or below this cannot be evaluated (the program's "impossible").
inline constexpr double kVtMcmcFail = -1e20;

// Statement options; integer values are the statement's doubles truncated.
struct VtMcmcOptions {
    int nsamp = 1000, nburn = 0, lognote = 0, adjscale = 0, adjincr = 0, maxbviol = 10000;
    HostDataSet *out = nullptr, *covdata = nullptr;
    bool nointegrate = false, single = false;
};

// The chain of one BY group. Arrays come from the BY group's pool.
struct VtMcmcChain {
    ProcContext *ctx;
    VtMcmcOptions o;
    RandomLevel *lv;           // the first level when it is normal with effects, else null
    int n, q, qq, ns;          // parameters, effects, packed effect size, subjects
    double b;                  // scale of the parameter proposal
    double *L, *diag, *prop, *z, *x_old;
    double *m, *S;             // window sums of the block adaptation
    int n_window;              // states summed in m and S
    double *scale;             // SINGLE: per-parameter proposal scales
    int *acc_par, *mark_par;   // SINGLE: acceptance counts and window marks
    int acc_block, mark_block, bviol;
    double logpost;
    // effects
    SubjectRecord **subjects;  // cached passes
    int32_t *first_obs;        // passes reading the data set: first observation of each subject
    char *notes;               // and its position note
    uint8_t *usable;           // the subject has observations in the fit
    uint8_t *known;            // its stored log density belongs to the current parameters
    double *re_factor;         // per subject, packed q x q proposal factor
    double *re_prop, *re_z;
    double *logpost_saved;     // NOINTEGRATE: subject terms before a parameter step
    uint8_t *start_states;     // a program that carries values: each subject's state at its start
    double *fit_modes;         // the objective's stored modes as the fit left them
    size_t n_fit_modes;
    int *acc_re, *mark_re;
    bool written_failed;
};

// A zero-filled array from the BY group's pool; an exhausted pool ends the run with 1016.
template <class T>
T *vt_mcmc_take(ProcContext *ctx, size_t count) {
    size_t bytes = (count ? count : 1) * sizeof(T);
    void *p = mod_alloc(ctx->eval_pool, bytes, kMemRecord);
    if (!p) mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
    std::memset(p, 0, bytes);
    return static_cast<T *>(p);
}

// Densities (vt_mcmc_density.cpp). The subjects of the first level in order (subjects, or
// first observations and position notes when the passes read the data set); the stored mode
// the fit left for subject s (null when it has none; *used_index counts the subjects that
// have one); the log density of subject s at the effects u; their sum over the subjects;
// the marginal log-likelihood at the parameters in ctx->x; the one the chain uses.
void vt_mcmc_collect_subjects(VtMcmcChain &c);
const double *vt_mcmc_fit_mode(VtMcmcChain &c, int s, int *used_index);
double vt_mcmc_subject_term(VtMcmcChain &c, int s, const double *u);
// A program that carries values from one observation to the next: each subject's state at
// its start (VtMcmcChain.start_states), from one walk over the subjects in order at their
// current effects.
void vt_mcmc_start_states(VtMcmcChain &c);
double vt_mcmc_total_logpost(VtMcmcChain &c);
double vt_mcmc_marginal_logpost(VtMcmcChain &c);
double vt_mcmc_evaluate(VtMcmcChain &c);

// Proposals (vt_mcmc_proposal.cpp): the row-by-row factor of a packed proposal covariance,
// the covariance from COVDATA= or from the fit, start values moved inside the bounds, and
// the test of a state against them.
void vt_mcmc_factor_rows(ProcContext *ctx, double *A, double *diag, int n);
void vt_mcmc_read_covdata(VtMcmcChain &c);
void vt_mcmc_fit_covariance(VtMcmcChain &c);
void vt_mcmc_move_inside_bounds(VtMcmcChain &c);
bool vt_mcmc_outside_bounds(const ProcContext *ctx, const double *x, int first, int count);

// Output (vt_mcmc_output.cpp): the OUT= layout at its first use in the run, one row per
// state (false after a failed write), and the two tables.
void vt_mcmc_lay_out(VtMcmcChain &c);
bool vt_mcmc_write_state(VtMcmcChain &c);
void vt_mcmc_specifications_table(VtMcmcChain &c, int seed);
void vt_mcmc_acceptance_table(VtMcmcChain &c);
