#!/usr/bin/env bash
# Times whole fits through qal at 1, 2, 4 and 8 worker threads (NTHREADS=): a logistic
# random-intercept model of 10,000 subjects with 10 observations each, and the same
# regression without the random intercept over the 100,000 observations, and a normal
# model with random intercepts of schools and of classes within schools (subjects/5
# schools of four classes of five pupils). The step's status is shown beside the time
# (1: a warning, e.g. threads switched off or, as the nested case ends, the projected
# gradient still above 0.001 when FCONV stops the optimizer).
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
python3 - "$subjects" "$work/schools.csv" <<'PY'
import random, sys
n, path = max(int(sys.argv[1]) // 5, 1), sys.argv[2]
rng = random.Random(20261214)
with open(path, "w") as f:
    f.write("school,class,hours,score\n")
    for s in range(1, n + 1):
        us = rng.gauss(0.0, 2.0)
        for c in range(1, 5):
            uc = rng.gauss(0.0, 1.5)
            for _ in range(5):
                h = rng.uniform(0.0, 10.0)
                f.write("%d,%d,%.4f,%.4f\n" % (s, c, h, 40 + 1.2 * h + us + uc + rng.gauss(0.0, 3.0)))
PY
printf '%-16s %8s %12s %8s\n' model threads seconds exit
for model in random_intercept fixed_only nested; do
  for t in 0 1 2 4 8; do
    opt=""; [ "$t" -gt 0 ] && opt="nthreads=$t"
    if [ "$model" = nested ]; then
      cat > "$work/fit.qal" <<QAL
proc vantrel data='$work/schools.csv' gconv=1e-12 $opt;
  parms b0=40 b1=1 s2s=5 s2c=5 s2e=10;
  bounds s2s >= 0, s2c >= 0;
  mean = b0 + b1*hours + us + uc;
  model score ~ normal(mean, s2e);
  random us ~ normal(0, s2s) subject=school;
  random uc ~ normal(0, s2c) subject=class(school);
run;
QAL
    else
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
    fi
    start=$(date +%s.%N)
    set +e
    "$qal" "$work/fit.qal" > "$work/fit.lst" 2> "$work/fit.log"
    rc=$?
    set -e
    end=$(date +%s.%N)
    printf '%-16s %8s %12.3f %8d\n' "$model" "${t/#0/-}" "$(echo "$end - $start" | bc)" "$rc"
  done
done
