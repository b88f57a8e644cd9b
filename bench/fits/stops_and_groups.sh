#!/usr/bin/env bash
# How long qal takes to end after SIGTERM in the phases where a stop used to wait, and how
# much memory a step of many BY groups holds per group:
#   compile beside    a normal model of 200 parameters on 4,000 observations whose program is
#                     compiled to native code beside the runs, SIGTERM 5 s into the run; the
#                     same with one processor (the run that starts the compile waits for it);
#                     60 parameters, SIGTERM 1.0, 1.5, ... 3.0 s into the run
#   grid              examples/orange.qal with a PARMS grid of 1,692,621 points, SIGTERM 5 s in
#                     (with the bytes of listing written)
#   first iterate     examples/theoph.qal with QPOINTS=728 and RETAIN, SIGTERM 1 s after the
#                     optimization starts (the passes before its first iterate)
#   BY groups         a normal model by 2,000, 20,000 and 40,000 groups of 200,000 rows: the
#                     peak resident memory, and what each group beyond 20,000 adds to it
# A benchmark, not a test: nothing is checked and CI does not run it. Stop times are wall
# clock from the signal to qal's end; run it on a quiet machine.
# Usage: bench/fits/stops_and_groups.sh [--qal PATH] [--only stops|groups]
#   default: the qal of build/ (building it when missing)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
qal="$top/build/host/cli/qal"
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --qal) qal=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ ! -x "$qal" ]; then
  [ "$qal" = "$top/build/host/cli/qal" ] || { echo "no qal at $qal" >&2; exit 2; }
  "$top/scripts/setup" qal qallangjit >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$qal" "$top" "$work" "$only" <<'PY'
import math, os, random, signal, subprocess, sys, time

qal, top, work, only = sys.argv[1:5]

def write(name, text):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    return path

def stop_time(program, delay, marker=None, options=()):
    """Starts qal on program, sends SIGTERM `delay` seconds in (after `marker` is in the log,
    when given) and returns (seconds from the signal to qal's end, exit status, listing bytes)."""
    lst, log = program + ".lst", program + ".log"
    with open(lst, "w") as out, open(log, "w") as err:
        args = [qal]
        for o in options:
            args += ["--option", o]
        p = subprocess.Popen(args + [program], stdout=out, stderr=err)
        if marker:
            while p.poll() is None and marker not in open(log).read():
                time.sleep(0.02)
        time.sleep(delay)
        if p.poll() is not None:
            return None, p.returncode, os.path.getsize(lst)
        sent = time.monotonic()
        p.send_signal(signal.SIGTERM)
        p.wait()
        return time.monotonic() - sent, p.returncode, os.path.getsize(lst)

def show(what, result):
    seconds, status, size = result
    took = "ended before the signal" if seconds is None else "%.2f s" % seconds
    print("  %-58s %20s  exit %3d  listing %10d bytes" % (what, took, status, size))

def many_parameters(n):
    random.seed(7)
    rows = ["x,y"]
    for i in range(4000):
        x = random.uniform(-3, 3)
        mu = sum(0.5 / (j + 1) * math.sin((j + 1) * x * 0.1) for j in range(n - 1))
        rows.append("%.6f,%.6f" % (x, mu + random.gauss(0, 1)))
    data = write("p%d.csv" % n, "\n".join(rows) + "\n")
    terms = " + ".join("b%d*sin(%d*x*0.1)" % (j, j) for j in range(1, n))
    parms = " ".join("b%d=0.1" % j for j in range(1, n))
    return write("p%d.qal" % n, "proc vantrel data='%s';\n  parms %s s2=1;\n  mu = %s;\n"
                 "  model y ~ normal(mu, s2);\nrun;\n" % (data, parms, terms))

if only in ("", "stops"):
    print("Seconds from SIGTERM to the end of qal (%s)" % qal)
    p200, p60 = many_parameters(200), many_parameters(60)
    show("200 parameters, compile beside, SIGTERM at 5 s", stop_time(p200, 5.0, options=["HOST.CPUCOUNT=4"]))
    show("200 parameters, one processor, SIGTERM at 5 s", stop_time(p200, 5.0, options=["HOST.CPUCOUNT=1"]))
    times = []
    for delay in (1.0, 1.5, 2.0, 2.5, 3.0):
        s, status, size = stop_time(p60, delay, options=["HOST.CPUCOUNT=4"])
        if s is not None:
            times.append(s)
    if times:
        print("  %-58s %20s" % ("60 parameters, SIGTERM at 1.0-3.0 s (%d runs): max, median" % len(times),
                                "%.2f s, %.2f s" % (max(times), sorted(times)[len(times) // 2])))
    grid = write("grid.qal", "proc vantrel data='%s/examples/orange.csv';\n"
                 "  parms b1=150 to 250 by 0.25 b2=600 to 800 by 1 b3=300 to 400 by 5 s2u=400 s2e=60;\n"
                 "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
                 "  model circumference ~ normal(num / den, s2e);\n"
                 "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n" % top)
    show("grid of 1,692,621 points, SIGTERM at 5 s", stop_time(grid, 5.0))
    theoph = write("theoph.qal", "proc vantrel data='%s/examples/theoph.csv' qpoints=728 lognote;\n"
                   "  parms beta1=-3.22 beta2=0.47 beta3=-2.45 s2b1=0.03 cb12=0 s2b2=0.4 s2=0.5;\n"
                   "  retain calls 0;\n  calls = calls + 1;\n"
                   "  cl = exp(beta1 + b1);\n  ka = exp(beta2 + b2);\n  ke = exp(beta3);\n  vol = cl / ke;\n"
                   "  cmptmodel ncomps=1 admtype=oral parmtype=1 time=Time dose0=Dose ka=ka ke=ke scale1=vol "
                   "pconc=pred;\n  model conc ~ normal(pred, s2);\n"
                   "  random b1 b2 ~ normal([0, 0], [s2b1, cb12, s2b2]) subject=Subject;\nrun;\n" % top)
    show("theoph QPOINTS=728 RETAIN, SIGTERM 1 s after the start", stop_time(theoph, 1.0, "Starting the optimization."))

if only in ("", "groups"):
    print("Peak resident memory of a step by BY groups, 200,000 rows (%s)" % qal)
    peaks = {}
    for groups in (2000, 20000, 40000):
        random.seed(1)
        per = 200000 // groups
        rows = ["g,x,y"]
        for g in range(1, groups + 1):
            for k in range(per):
                x = random.gauss(0, 1)
                rows.append("%d,%.5f,%.5f" % (g, x, 1 + 2 * x + random.gauss(0, 1)))
        data = write("by%d.csv" % groups, "\n".join(rows) + "\n")
        program = write("by%d.qal" % groups, "proc vantrel data='%s';\n  by g;\n  parms b0=0 b1=1 s2=1;\n"
                        "  model y ~ normal(b0 + b1*x, s2);\nrun;\n" % data)
        start = time.monotonic()
        with open(os.devnull, "w") as null:
            p = subprocess.Popen([qal, program], stdout=null, stderr=null)
            _, status, usage = os.wait4(p.pid, 0)
        peaks[groups] = usage.ru_maxrss
        print("  %6d groups  %8.1f MB  %6.2f s  exit %d" % (groups, usage.ru_maxrss / 1024.0,
                                                           time.monotonic() - start, os.waitstatus_to_exitcode(status)))
    print("  each group beyond 20,000: %.2f KB" % ((peaks[40000] - peaks[20000]) / 20000.0))
PY
