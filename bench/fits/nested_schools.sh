#!/usr/bin/env bash
# Times examples/schools.qal's model on schools of one-pupil classes (the layout whose class
# variance the fit can drive to its bound, where the joint search runs at a singular G), and
# with R installed lmer's fit of the same data: -2 log likelihood, seconds, peak memory.
# Usage: bench/fits/nested_schools.sh [SCHOOLS [CLASSES]]   (default 1000 x 1000)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
schools=${1:-1000}
classes=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$top/scripts/setup" qal qalvantr >/dev/null
python3 "$top/bench/fits/make_nested.py" "$schools" "$classes" 1 "$work/schools.csv"
sed "s#examples/schools.csv#$work/schools.csv#" "$top/examples/schools.qal" > "$work/schools.qal"
/usr/bin/time -f "qal: %e s wall, %U s user, %M KB peak" "$top/build/host/cli/qal" "$work/schools.qal" \
  > "$work/schools.lst" 2> "$work/schools.log" || true
tail -1 "$work/schools.log"
grep -- "-2 Log Likelihood" "$work/schools.lst" || echo "qal: no fit statistics"
if command -v Rscript >/dev/null && Rscript -e 'library(lme4)' >/dev/null 2>&1; then
  /usr/bin/time -f "lmer: %e s wall, %U s user, %M KB peak" Rscript -e '
    suppressMessages(library(lme4)); d <- read.csv(commandArgs(TRUE)[1])
    d$sc <- factor(paste(d$school, d$class)); d$school <- factor(d$school)
    ctl <- lmerControl(check.nobs.vs.nlev = "ignore", check.nobs.vs.nRE = "ignore", calc.derivs = FALSE)
    m <- lmer(score ~ hours + (1 | school) + (1 | sc), data = d, REML = FALSE, control = ctl)
    cat(sprintf("lmer -2 Log Likelihood %.6f\n", -2 * as.numeric(logLik(m))))' "$work/schools.csv"
fi
