#!/usr/bin/env bash
# One binary random-effects case fitted by qal and, when R is installed, by lme4's glmer
# and glmmTMB (installs nothing): elapsed seconds and -2 log-likelihoods side by side.
# Not run by CI or the tests.
# Usage: bench/fits/compare_r.sh [--subjects N] [--obs M] [--effects R] [--qpoints Q] [--no-header]
#   defaults: 10000 subjects, 10 observations each, 1 effect, Q=1 (Laplace)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
subjects=10000 obs=10 effects=1 qpoints=1 header=1
while [ $# -gt 0 ]; do
  case "$1" in
    --subjects) subjects=$2; shift 2 ;;
    --obs) obs=$2; shift 2 ;;
    --effects) effects=$2; shift 2 ;;
    --qpoints) qpoints=$2; shift 2 ;;
    --no-header) header=0; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
qal="$top/build/host/cli/qal"
[ -x "$qal" ] || "$top/scripts/setup" --target qal qalvantr >/dev/null
python3 "$top/bench/fits/make_binary.py" --subjects "$subjects" --obs "$obs" --effects "$effects" \
  --qpoints "$qpoints" --out "$work"

start=$(date +%s.%N)
set +e
"$qal" "$work/binary.qal" > "$work/qal.lst" 2> "$work/qal.log"
rc=$?
set -e
end=$(date +%s.%N)
qal_secs=$(echo "$end - $start" | bc)
qal_m2ll=$(awk '/-2 Log Likelihood/ {print $NF; exit}' "$work/qal.lst")
# Exit 1 is a warning (marked *): the fit still has its -2 log-likelihood.
if [ $rc -eq 1 ]; then qal_m2ll="${qal_m2ll:-none}*"; elif [ $rc -ne 0 ]; then qal_m2ll="exit$rc"; fi

glmer_secs=absent glmer_m2ll=absent tmb_secs=absent tmb_m2ll=absent
if command -v Rscript >/dev/null 2>&1; then
  Rscript "$top/bench/fits/fit_r.R" "$work/binary.csv" "$effects" "$qpoints" > "$work/r.out" 2> "$work/r.err" || true
  read -r _ glmer_secs glmer_m2ll < <(grep '^glmer ' "$work/r.out" || echo "x failed failed")
  read -r _ tmb_secs tmb_m2ll < <(grep '^glmmTMB ' "$work/r.out" || echo "x failed failed")
fi
ratio() { if [[ "$2" =~ ^[0-9.]+$ ]] && [ "$(echo "$2 > 0" | bc)" = 1 ]; then printf '%.2f' "$(echo "$1 / $2" | bc -l)"; else printf -- '-'; fi; }

if [ $header = 1 ]; then
  printf '%8s %4s %2s %3s | %9s %16s | %9s %16s %6s | %9s %16s %6s\n' subjects obs re Q \
    qal_s qal_-2logL glmer_s glmer_-2logL ratio tmb_s tmb_-2logL ratio
fi
printf '%8s %4s %2s %3s | %9.2f %16s | %9s %16s %6s | %9s %16s %6s\n' "$subjects" "$obs" "$effects" "$qpoints" \
  "$qal_secs" "$qal_m2ll" "$glmer_secs" "$glmer_m2ll" "$(ratio "$qal_secs" "$glmer_secs")" \
  "$tmb_secs" "$tmb_m2ll" "$(ratio "$qal_secs" "$tmb_secs")"
