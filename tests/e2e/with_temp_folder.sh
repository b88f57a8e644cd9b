#!/bin/sh
# Runs a command with TMPDIR a fresh folder under PARENT, where the qal runs it starts make
# their WORK library; the folder is removed when the command ends, however it ends.
# Usage: with_temp_folder.sh PARENT COMMAND [ARG...]
parent=$1
shift
mkdir -p "$parent" && TMPDIR=$(mktemp -d "$parent/tmp-XXXXXX") || exit 1
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
"$@"
exit $?
