# Paired timings of one normal benchmark case of make_binary.py: each round runs every qal
# build given (the whole process, its order alternating from round to round) and then
# lmer's maximum-likelihood fit of the same data in this R session, and the summary is the
# median over the rounds of each build's per-round ratio to lmer. On a machine whose speed
# drifts from second to second (a shared virtual machine), a round's runs share its speed,
# which single runs in separate processes (compare_r.sh) do not. lmer is warmed by one fit
# first, so its times are those of a session that has fitted before. Not run by CI or the
# tests; installs nothing.
# Usage: Rscript bench/fits/paired_r.R CASE_DIR ROUNDS QAL [QAL ...]
#   CASE_DIR: make_binary.py's --out for --case nested_normal or slope_normal, holding
#   CASE.qal and CASE.csv, with CASE the folder's own name
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))), "cases.R"))
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 3) stop("usage: Rscript bench/fits/paired_r.R CASE_DIR ROUNDS QAL [QAL ...]")
dir <- args[1]
rounds <- as.integer(args[2])
qals <- args[-(1:2)]
case <- basename(normalizePath(dir))
if (!(case %in% c("nested_normal", "slope_normal"))) stop("CASE_DIR must be named nested_normal or slope_normal")
if (!requireNamespace("lme4", quietly = TRUE)) stop("lme4 is not installed")
d <- read.csv(file.path(dir, paste0(case, ".csv")))
m <- case_model(d, case)
d <- m$data
f <- m$formula
program <- file.path(dir, paste0(case, ".qal"))
fit <- function() lme4::lmer(f, data = d, REML = FALSE)
invisible(fit())
secs <- matrix(NA_real_, rounds, length(qals) + 1)
for (r in seq_len(rounds)) {
  order <- if (r %% 2 == 1) seq_along(qals) else rev(seq_along(qals))
  for (k in order) {
    status <- 0L
    secs[r, k] <- system.time(status <- system2(qals[k], program, stdout = FALSE, stderr = FALSE))[["elapsed"]]
    # Exit 1 is a warning: the fit still ran whole.
    if (status > 1L) stop(sprintf("%s exited with %d", qals[k], status))
  }
  secs[r, length(qals) + 1] <- system.time(fit())[["elapsed"]]
}
lmer_secs <- secs[, length(qals) + 1]
cat(sprintf("%s, %d rounds: lmer median %.3f s\n", case, rounds, median(lmer_secs)))
for (k in seq_along(qals)) {
  ratio <- secs[, k] / lmer_secs
  cat(sprintf("  %s: median %.3f s, ratio to lmer median %.3f (quartiles %.3f %.3f)\n", qals[k],
              median(secs[, k]), median(ratio), quantile(ratio, 0.25), quantile(ratio, 0.75)))
}
