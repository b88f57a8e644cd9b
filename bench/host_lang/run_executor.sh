#!/usr/bin/env bash
# Runs the executor benchmark (bench_host_lang) and prints, per set of lanes, the compiled
# program's time per observation on the executor and as native code against the same model
# written by hand in C++, with their ratios. Not run by CI or the tests.
# Usage: bench/host_lang/run_executor.sh [BUILD_DIR]   (default: build/)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
exe="$build/bench/host_lang/bench_host_lang"
[ -x "$exe" ] || cmake --build "$build" -j3 --target bench_host_lang >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$exe" --benchmark_format=csv --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null > "$out"
python3 - "$out" <<'PY'
import csv, sys
rows = {}
with open(sys.argv[1]) as f:
    lines = [l for l in f if l.startswith('"') or l.startswith('name')]
for r in csv.DictReader(lines):
    name = r["name"]
    if not name.endswith("_median") or not r["items_per_second"]:
        continue
    # Google Benchmark reports items_per_second; nanoseconds per observation from it.
    rows[name[: -len("_median")]] = 1e9 / float(r["items_per_second"])
lanes = [
    ("values, first and all second derivatives", "BM_CompiledProgram/1/1", "BM_HandWritten"),
    ("values, first, second of d/du only", "BM_CompiledProgram/1/2", "BM_HandWrittenMixed"),
    ("values only", "BM_CompiledProgram/0/1", "BM_HandWrittenValue"),
    ("values, d/du and d2/du2 (mode search)", "BM_CompiledProgram/2/2", "BM_HandWrittenEffect"),
    ("values and first derivatives (points)", "BM_CompiledProgram/3/2", "BM_HandWrittenFirst"),
]
print(f"{'lanes':44s} {'executor ns/obs':>16s} {'native ns/obs':>14s} {'C++ ns/obs':>12s} {'ratio':>7s} {'native':>7s}")
for label, a, b in lanes:
    ex, nat = rows.get(a + "/0"), rows.get(a + "/1")
    if ex and b in rows:
        n = f"{nat:14.1f}" if nat else f"{'-':>14s}"
        r = f"{nat / rows[b]:7.2f}" if nat else f"{'-':>7s}"
        print(f"{label:44s} {ex:16.1f} {n} {rows[b]:12.1f} {ex / rows[b]:7.2f} {r}")
    else:
        print(f"{label:44s} {'missing':>16s}")
PY
