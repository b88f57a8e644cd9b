#!/usr/bin/env bash
# Times whole fits through qal on generated data of growing size: the logistic and the
# Poisson random-intercept examples with 10^3, 10^4 and 10^5 subjects.
# Usage: bench/fits/run_fits.sh [sizes...]   (default: 1000 10000 100000)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 10000 100000)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$top/scripts/setup" qal qalvantr >/dev/null
qal="$top/build/host/cli/qal"
printf '%-10s %-10s %12s %8s\n' model subjects seconds exit
for n in "${sizes[@]}"; do
  python3 "$top/examples/make_data.py" --subjects "$n" --out "$work"
  for model in clinics seizures; do
    sed "s#examples/$model.csv#$work/$model.csv#" "$top/examples/$model.qal" > "$work/$model.qal"
    start=$(date +%s.%N)
    set +e
    "$qal" "$work/$model.qal" > "$work/$model.lst" 2> "$work/$model.log"
    rc=$?
    set -e
    end=$(date +%s.%N)
    printf '%-10s %-10s %12.3f %8d\n' "$model" "$n" "$(echo "$end - $start" | bc)" "$rc"
  done
done
