#!/usr/bin/env bash
# Runs one fuzz target: replays its committed corpus, then fuzzes for SECONDS.
# Usage: run.sh BINARY SECONDS [WORK_DIR]
# The target's name is the binary's without "fuzz_"; its seeds are fuzz/corpus/NAME, read only, and its
# dictionary fuzz/NAME.dict when there is one. New inputs go to WORK_DIR/corpus and findings (crashes,
# leaks, timeouts, sanitizer reports) to WORK_DIR/findings/. Without WORK_DIR a temporary one is used,
# removed when the run passes and kept (its path printed) when it fails. Exits non-zero on any finding.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binary=$1
seconds=$2
work=${3:-}
name=$(basename "$binary")
name=${name#fuzz_}
[ -d "$here/corpus/$name" ] || { echo "run.sh: no corpus $here/corpus/$name" >&2; exit 2; }

temporary=false
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvi-fuzz-$name.XXXXXX")
  temporary=true
fi
mkdir -p "$work/corpus" "$work/findings"

# Inputs longer than any real one only slow the search: request bodies and room files of a few turns,
# a request or two, a certificate chain with its key.
case $name in
  json_strict) max_len=4096 ;;
  *) max_len=8192 ;;
esac

options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="$max_len"
         -error_exitcode=1 -timeout_exitcode=1 -print_final_stats=1 -artifact_prefix="$work/findings/")
# The room file is the lenient reader's text.
dict=$here/$name.dict
[ "$name" = room_file ] && dict=$here/json_lenient.dict
[ -f "$dict" ] && options+=(-dict="$dict")
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
"$binary" "${options[@]}" "$work/corpus" "$here/corpus/$name" || status=$?
if [ "$status" -ne 0 ]; then
  echo "run.sh: $name failed (status $status); findings in $work/findings" >&2
  exit "$status"
fi
if $temporary; then rm -rf "$work"; fi
