// The MCMC statement: a random-walk Metropolis sample from the posterior of the model
// parameters (flat prior inside the bounds) and of the first RANDOM level's effects,
// started at the fit, written to the OUT= data set and summarised in two tables.
#pragma once

#include "proc/parse/vt_parse.h"

// The driver step: 0, or 1 when there is nothing to sample or the sampler stopped on
// boundary violations.
int vt_mcmc(ProcContext *ctx);

// Log density of the first level's current subject (its data given the parameters and
// its effects in the level's effect cells, plus the effects' normal log density);
// -1e20 or less means it cannot be evaluated. The current subject is the level's
// cur_subject (cached passes) or its saved first position (passes reading the data set).
double vt_mcmc_subject_logpost(ProcContext *ctx);
// Factor by which an adaptation window with acceptance rate a scales a proposal:
// sqrt(12a - 2) above 0.25, sqrt(3.6a + 0.1) otherwise (1 at 0.25).
double vt_mcmc_rate_factor(double a);
