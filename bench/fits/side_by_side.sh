#!/usr/bin/env bash
# The speed cases side by side in one run: qal against lme4 (lmer at maximum likelihood,
# glmer with Laplace or adaptive quadrature) and glmmTMB on the same data and model, the
# whole qal process against the package's fit alone, with the ratios and -2 log-likelihoods:
#   nested normal   SCHOOLS schools x 4 classes x 5 pupils, random intercepts of both levels
#   nested Poisson  the same design, Laplace
#   slope normal    10,000 subjects x 10, correlated random intercept and slope
#   logistic        100,000 subjects x 10, 10 quadrature points, 1 and 8 threads (the
#                   packages once: glmer with nAGQ=10; glmmTMB has Laplace only)
# A benchmark, not a test: nothing is checked and CI does not run it. Needs R with lme4 and
# glmmTMB for the packages' columns (Debian: apt-get install r-base-core r-cran-lme4
# r-cran-glmmtmb); without them those columns read "absent". Installs nothing.
# Usage: bench/fits/side_by_side.sh [--schools N] [--subjects N] [--logistic N]
#   defaults: 2000 schools, 10000 subjects of the slope case, 100000 of the logistic case
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
schools=2000 subjects=10000 logistic=100000
while [ $# -gt 0 ]; do
  case "$1" in
    --schools) schools=$2; shift 2 ;;
    --subjects) subjects=$2; shift 2 ;;
    --logistic) logistic=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$here/compare_r.sh" --case nested_normal --subjects "$schools"
"$here/compare_r.sh" --case nested_poisson --subjects "$schools" --no-header
"$here/compare_r.sh" --case slope_normal --subjects "$subjects" --obs 10 --no-header
"$here/compare_r.sh" --case binary --subjects "$logistic" --obs 10 --qpoints 10 --threads 1 --no-header
"$here/compare_r.sh" --case binary --subjects "$logistic" --obs 10 --qpoints 10 --threads 8 --no-header --no-r
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
