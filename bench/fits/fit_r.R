# Fits the benchmark case of bench/fits/make_binary.py with lme4 and glmmTMB, each when it
# is installed (nothing is installed here), and prints one line per package:
# name, elapsed seconds of the fit, -2 log-likelihood ("NA" where the package cannot fit
# the case: glmer's adaptive quadrature takes one scalar effect, glmmTMB only Laplace).
# Usage: Rscript bench/fits/fit_r.R DATA.csv EFFECTS QPOINTS
args <- commandArgs(trailingOnly = TRUE)
csv <- args[1]
effects <- as.integer(args[2])
qpoints <- max(as.integer(args[3]), 1L)
d <- read.csv(csv)
d$subject <- factor(d$subject)
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
line <- function(name, secs, m2ll) cat(sprintf("%s %s %s\n", name, format(secs), format(m2ll, digits = 12)))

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
  line("glmer", "absent", "absent")
} else if (effects > 1 && qpoints > 1) {
  line("glmer", "NA", "NA")
} else {
  t <- system.time(m <- lme4::glmer(f_lme4, data = d, family = binomial, nAGQ = qpoints))[["elapsed"]]
  line("glmer", t, -2 * as.numeric(stats::logLik(m)))
}

if (!have("glmmTMB")) {
  line("glmmTMB", "absent", "absent")
} else if (qpoints > 1) {
  line("glmmTMB", "NA", "NA")
} else {
  t <- system.time(m <- glmmTMB::glmmTMB(f_tmb, data = d, family = binomial))[["elapsed"]]
  line("glmmTMB", t, -2 * as.numeric(stats::logLik(m)))
}
