# Fits a benchmark case of bench/fits/make_binary.py with lme4 and glmmTMB, each when it
# is installed (nothing is installed here), and prints one line per package:
# name, elapsed seconds of the fit alone, -2 log-likelihood ("NA" where the package cannot
# fit the case: glmer's adaptive quadrature takes one scalar effect, glmmTMB only Laplace).
# The normal cases are fitted by lmer at maximum likelihood (REML=FALSE), the binary and
# Poisson ones by glmer.
# Usage: Rscript bench/fits/fit_r.R DATA.csv EFFECTS QPOINTS [CASE]   (CASE: binary)
args <- commandArgs(trailingOnly = TRUE)
csv <- args[1]
effects <- as.integer(args[2])
qpoints <- max(as.integer(args[3]), 1L)
case <- if (length(args) >= 4) args[4] else "binary"
d <- read.csv(csv)
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))), "cases.R"))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
line <- function(name, secs, m2ll) cat(sprintf("%s %s %s\n", name, format(secs), format(m2ll, digits = 12)))
timed <- function(name, fit) {
  t <- system.time(m <- fit())[["elapsed"]]
  line(name, t, -2 * as.numeric(stats::logLik(m)))
}

if (case != "binary") {
  m <- case_model(d, case)
  d <- m$data
  f <- m$formula
  fam <- if (case == "nested_poisson") poisson else gaussian
  if (!have("lme4")) {
    line("lme4", "absent", "absent")
  } else if (case == "nested_poisson") {
    timed("lme4", function() lme4::glmer(f, data = d, family = fam))
  } else {
    timed("lme4", function() lme4::lmer(f, data = d, REML = FALSE))
  }
  if (!have("glmmTMB")) line("glmmTMB", "absent", "absent") else timed("glmmTMB", function() glmmTMB::glmmTMB(f, data = d, family = fam))
  quit(save = "no")
}
d$subject <- factor(d$subject)

# Independent effects, as the qal program's diagonal G.
f_lme4 <- switch(effects,
                 y ~ x1 + x2 + (1 | subject),
                 y ~ x1 + x2 + (1 + x1 || subject),
                 y ~ x1 + x2 + (1 + x1 + x2 || subject))
f_tmb <- switch(effects,
                y ~ x1 + x2 + (1 | subject),
                y ~ x1 + x2 + diag(1 + x1 | subject),
                y ~ x1 + x2 + diag(1 + x1 + x2 | subject))

if (!have("lme4")) {
  line("lme4", "absent", "absent")
} else if (effects > 1 && qpoints > 1) {
  line("lme4", "NA", "NA")
} else {
  timed("lme4", function() lme4::glmer(f_lme4, data = d, family = binomial, nAGQ = qpoints))
}

if (!have("glmmTMB")) {
  line("glmmTMB", "absent", "absent")
} else if (qpoints > 1) {
  line("glmmTMB", "NA", "NA")
} else {
  timed("glmmTMB", function() glmmTMB::glmmTMB(f_tmb, data = d, family = binomial))
}
