#!/usr/bin/env bash
# A normal response with a correlated random intercept and slope, fitted by qal and, when R
# and lme4 are installed, by lmer (maximum likelihood) on the same generated data: seconds
# and -2 log-likelihoods side by side. The qal time is the whole process (wall and CPU),
# lmer's the fit alone. Installs nothing; not run by CI or the tests.
# Usage: bench/fits/normal_slope.sh [--subjects N] [--obs M] [--qal PATH] [--no-header]
#   defaults: 10000 subjects, 10 observations each, this tree's build/host/cli/qal
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
subjects=10000 obs=10 header=1 qal="$top/build/host/cli/qal"
while [ $# -gt 0 ]; do
  case "$1" in
    --subjects) subjects=$2; shift 2 ;;
    --obs) obs=$2; shift 2 ;;
    --qal) qal=$2; shift 2 ;;
    --no-header) header=0; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -x "$qal" ] || "$top/scripts/setup" qal qalvantr >/dev/null

# y = 10 + u0 + (2 + u1) x + e with x = 0 .. 1 in equal steps, var(u0) = 4, cov = 0.5,
# var(u1) = 1, var(e) = 1 (fixed seed).
python3 - "$subjects" "$obs" "$work/slope.csv" <<'EOF'
import math, random, sys
n, m, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(20261214)
with open(out, "w") as f:
    f.write("subject,x,y\n")
    for s in range(1, n + 1):
        z0, z1 = rng.gauss(0, 1), rng.gauss(0, 1)
        u0, u1 = 2.0 * z0, 0.25 * z0 + math.sqrt(0.9375) * z1
        for j in range(m):
            x = round(j / (m - 1), 4)
            f.write(f"{s},{x},{10.0 + u0 + (2.0 + u1) * x + rng.gauss(0, 1):.6f}\n")
EOF
cat > "$work/slope.qal" <<EOF
proc vantrel data='$work/slope.csv';
  parms b0=0 b1=0 s2u0=1 c01=0 s2u1=1 s2e=1;
  mu = b0 + u0 + (b1 + u1)*x;
  model y ~ normal(mu, s2e);
  random u0 u1 ~ normal([0, 0], [s2u0, c01, s2u1]) subject=subject;
run;
EOF

set +e
/usr/bin/time -f '%e %U %S' -o "$work/qal.time" "$qal" "$work/slope.qal" > "$work/qal.lst" 2> "$work/qal.log"
rc=$?
set -e
read -r qal_wall qal_user qal_sys < "$work/qal.time"
qal_cpu=$(echo "$qal_user + $qal_sys" | bc)
qal_m2ll=$(awk '/-2 Log Likelihood/ {print $NF; exit}' "$work/qal.lst")
if [ $rc -eq 1 ]; then qal_m2ll="${qal_m2ll:-none}*"; elif [ $rc -ne 0 ]; then qal_m2ll="exit$rc"; fi

lmer_secs=absent lmer_m2ll=absent
if command -v Rscript >/dev/null 2>&1; then
  Rscript - "$work/slope.csv" > "$work/r.out" 2> "$work/r.err" <<'EOF' || true
d <- read.csv(commandArgs(trailingOnly = TRUE)[1])
d$subject <- factor(d$subject)
if (!requireNamespace("lme4", quietly = TRUE)) {
  cat("lmer absent absent\n")
} else {
  t <- system.time(m <- lme4::lmer(y ~ x + (1 + x | subject), data = d, REML = FALSE))[["elapsed"]]
  cat(sprintf("lmer %s %s\n", format(t), format(-2 * as.numeric(stats::logLik(m)), digits = 12)))
}
EOF
  read -r _ lmer_secs lmer_m2ll < <(grep '^lmer ' "$work/r.out" || echo "x failed failed")
fi
ratio() { if [[ "$2" =~ ^[0-9.]+$ ]] && [ "$(echo "$2 > 0" | bc)" = 1 ]; then printf '%.2f' "$(echo "$1 / $2" | bc -l)"; else printf -- '-'; fi; }

if [ $header = 1 ]; then
  printf '%8s %4s | %8s %8s %16s | %8s %16s %6s\n' subjects obs qal_wall qal_cpu qal_-2logL lmer_s lmer_-2logL ratio
fi
printf '%8s %4s | %8.2f %8.2f %16s | %8s %16s %6s\n' "$subjects" "$obs" "$qal_wall" "$qal_cpu" "$qal_m2ll" \
  "$lmer_secs" "$lmer_m2ll" "$(ratio "$qal_wall" "$lmer_secs")"
