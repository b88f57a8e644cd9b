#!/usr/bin/env bash
# Times whole fits through qal at 1, 2, 4 and 8 worker threads (NTHREADS=): a logistic
# random-intercept model of 10,000 subjects with 10 observations each, and the same
# regression without the random intercept over the 100,000 observations. The step's
# status is shown beside the time (1: the run went on without threads, with a warning).
# Usage: bench/fits/run_threads.sh [subjects]   (default: 10000)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
subjects=${1:-10000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -f "$top/build/CMakeCache.txt" ] || "$top/scripts/setup" >/dev/null
cmake --build "$top/build" --target qal qalvantr >/dev/null
qal="$top/build/host/cli/qal"
python3 - "$subjects" "$work/logit.csv" <<'PY'
import math, random, sys
n, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(20261213)
with open(path, "w") as f:
    f.write("subject,x,y\n")
    for s in range(1, n + 1):
        u = rng.gauss(0.0, 0.8)
        for _ in range(10):
            x = rng.gauss(0.0, 1.0)
            p = 1.0 / (1.0 + math.exp(-(-0.5 + 0.9 * x + u)))
            f.write("%d,%.6f,%d\n" % (s, x, 1 if rng.random() < p else 0))
PY
printf '%-16s %8s %12s %8s\n' model threads seconds exit
for model in random_intercept fixed_only; do
  for t in 0 1 2 4 8; do
    opt=""; [ "$t" -gt 0 ] && opt="nthreads=$t"
    re=""; [ "$model" = random_intercept ] && re="  random u ~ normal(0, s2u) subject=subject;"
    parms="b0=0 b1=0"; [ "$model" = random_intercept ] && parms="b0=0 b1=0 s2u=1"
    eta="b0 + b1*x"; [ "$model" = random_intercept ] && eta="b0 + b1*x + u"
    cat > "$work/fit.qal" <<QAL
proc vantrel data='$work/logit.csv' $opt;
  parms $parms;
  eta = $eta;
  p = 1/(1+exp(-eta));
  model y ~ binary(p);
$re
run;
QAL
    start=$(date +%s.%N)
    set +e
    "$qal" "$work/fit.qal" > "$work/fit.lst" 2> "$work/fit.log"
    rc=$?
    set -e
    end=$(date +%s.%N)
    printf '%-16s %8s %12.3f %8d\n' "$model" "${t/#0/-}" "$(echo "$end - $start" | bc)" "$rc"
  done
done
