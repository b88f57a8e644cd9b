#!/usr/bin/env bash
# The scaling table: the binary case of compare_r.sh varied one factor at a time from
# 10,000 subjects x 10 observations, one random effect, Laplace (Q=1): subjects 1k/10k/100k,
# observations per subject 5/10/20/40, quadrature points 1/5/10/25, random effects 1/2/3.
# With R installed each row shows glmer and glmmTMB too. Not run by CI or the tests.
# Usage: bench/fits/scaling.sh [--quick]   (--quick leaves out the 100k-subject row)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1
rows=()
for n in 1000 10000 100000; do
  [ $quick = 1 ] && [ $n = 100000 ] && continue
  rows+=("--subjects $n")
done
for m in 5 20 40; do rows+=("--obs $m"); done
for q in 5 10 25; do rows+=("--qpoints $q"); done
for r in 2 3; do rows+=("--effects $r"); done
first=1
for row in "${rows[@]}"; do
  # shellcheck disable=SC2086
  if [ $first = 1 ]; then "$here/compare_r.sh" $row; first=0; else "$here/compare_r.sh" $row --no-header; fi
done
