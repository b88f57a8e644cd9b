#!/usr/bin/env bash
# Copies the sources into a scratch folder under the working folder, checks that the copy
# passes scripts/check_layers --includes, then plants one include at a time against the
# ranks and checks that each is refused with the line that names it.
# Usage: planted_includes.sh SOURCE_ROOT
set -uo pipefail
src=$(cd "$1" && pwd)
tree=$(mktemp -d "$PWD/planted.XXXXXX") || exit 1
trap 'rm -rf "$tree"' EXIT
for r in module numeric nlp proc cmpt driver host tools; do cp -r "$src/$r" "$tree/" || exit 1; done
fail=0

if ! out=$("$src/scripts/check_layers" --includes "$tree" 2>&1); then
  echo "the copy as it stands is refused:"; echo "$out"; fail=1
fi

# file, include planted at its end, the finding expected
while IFS='|' read -r file inc want; do
  cp "$src/$file" "$tree/$file.orig"
  printf '#include "%s"\n' "$inc" >> "$tree/$file"
  out=$("$src/scripts/check_layers" --includes "$tree" 2>&1); st=$?
  mv "$tree/$file.orig" "$tree/$file"
  echo "--- $file: #include \"$inc\" (exit $st)"; echo "$out"
  if [ $st -ne 1 ] || ! grep -qF "$file:" <<<"$out" || ! grep -qF "$inc, $want" <<<"$out"; then
    echo "not refused as: $inc, $want"; fail=1
  fi
done <<'CASES'
nlp/techniques/congra.cpp|cmpt/cmpt.h|up from nlp/techniques (6, shared) to cmpt (11, procedure)
numeric/fp.cpp|host/data/host_data.h|up from numeric (1, shared) to host/data (11, host)
nlp/techniques/congra.cpp|nlp/diagnostics/nlp_diagnostics.h|sideways from nlp/techniques (6, shared) to nlp/diagnostics (6, shared)
host/lang/actions.cpp|proc/parse/vt_parse.h|sideways from host/lang (12, host) to proc/parse (12, procedure)
driver/driver.cpp|host/core/host_core.h|sideways from driver (16, procedure) to host/core (10, host)
CASES
exit $fail
