#!/usr/bin/env bash
# One benchmark case of make_binary.py fitted by qal and, when R is installed, by lme4
# (lmer at maximum likelihood for the normal cases, glmer otherwise) and glmmTMB (installs
# nothing): seconds and -2 log-likelihoods side by side, the whole qal process (elapsed
# and CPU) against the package's fit alone. Not run by CI or the tests.
# Usage: bench/fits/compare_r.sh [--case C] [--subjects N] [--obs M] [--effects R]
#                                [--qpoints Q] [--threads T] [--no-r] [--no-header]
#   defaults: the binary case, 10000 subjects (schools for the nested cases), 10
#   observations each, 1 effect, Q=1 (Laplace), no threads
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
case=binary subjects=10000 obs=10 effects=1 qpoints=1 threads=0 header=1 use_r=1
while [ $# -gt 0 ]; do
  case "$1" in
    --case) case=$2; shift 2 ;;
    --subjects) subjects=$2; shift 2 ;;
    --obs) obs=$2; shift 2 ;;
    --effects) effects=$2; shift 2 ;;
    --qpoints) qpoints=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --no-r) use_r=0; shift ;;
    --no-header) header=0; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
qal="$top/build/host/cli/qal"
[ -x "$qal" ] || "$top/scripts/setup" qal qalvantr >/dev/null
python3 "$top/bench/fits/make_binary.py" --case "$case" --subjects "$subjects" --obs "$obs" --effects "$effects" \
  --qpoints "$qpoints" --threads "$threads" --out "$work"

# The whole process: elapsed and CPU (user + system) seconds.
start=$(date +%s.%N)
set +e
/usr/bin/time -f '%U %S' -o "$work/qal.time" "$qal" "$work/$case.qal" > "$work/qal.lst" 2> "$work/qal.log"
rc=$?
set -e
end=$(date +%s.%N)
qal_secs=$(echo "$end - $start" | bc)
qal_cpu=$(tail -1 "$work/qal.time" | awk '{printf "%.2f", $1 + $2}')
qal_m2ll=$(awk '/-2 Log Likelihood/ {print $NF; exit}' "$work/qal.lst")
# Exit 1 is a warning (marked *): the fit still has its -2 log-likelihood.
if [ $rc -eq 1 ]; then qal_m2ll="${qal_m2ll:-none}*"; elif [ $rc -ne 0 ]; then qal_m2ll="exit$rc"; fi

lme4_secs=absent lme4_m2ll=absent tmb_secs=absent tmb_m2ll=absent
if [ $use_r = 0 ]; then
  lme4_secs=- lme4_m2ll=- tmb_secs=- tmb_m2ll=-
elif command -v Rscript >/dev/null 2>&1; then
  Rscript "$top/bench/fits/fit_r.R" "$work/$case.csv" "$effects" "$qpoints" "$case" > "$work/r.out" 2> "$work/r.err" || true
  read -r _ lme4_secs lme4_m2ll < <(grep '^lme4 ' "$work/r.out" || echo "x failed failed")
  read -r _ tmb_secs tmb_m2ll < <(grep '^glmmTMB ' "$work/r.out" || echo "x failed failed")
fi
ratio() { if [[ "$2" =~ ^[0-9.]+$ ]] && [ "$(echo "$2 > 0" | bc)" = 1 ]; then printf '%.2f' "$(echo "$1 / $2" | bc -l)"; else printf -- '-'; fi; }

if [ $header = 1 ]; then
  printf '%-14s %7s %4s %2s %3s %3s | %8s %8s %16s | %8s %16s %6s | %8s %16s %6s\n' case subjects obs re Q thr \
    qal_s qal_cpu qal_-2logL lme4_s lme4_-2logL ratio tmb_s tmb_-2logL ratio
fi
printf '%-14s %7s %4s %2s %3s %3s | %8.2f %8s %16s | %8s %16s %6s | %8s %16s %6s\n' "$case" "$subjects" "$obs" \
  "$effects" "$qpoints" "$threads" "$qal_secs" "$qal_cpu" "$qal_m2ll" \
  "$lme4_secs" "$lme4_m2ll" "$(ratio "$qal_secs" "$lme4_secs")" \
  "$tmb_secs" "$tmb_m2ll" "$(ratio "$qal_secs" "$tmb_secs")"
