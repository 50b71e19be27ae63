#!/usr/bin/env bash
# Fuzzes every target for a long while, two at a time, and writes what came of it as a table into
# docs/reliability.md, between the lines "<!-- fuzz begin -->" and "<!-- fuzz end -->".
# Usage: fuzz/long_run.sh [BUILD_DIR] [SECONDS]    (build/fuzz and 600 seconds per target by default)
# Each target's new inputs, log and findings stay in a work directory under /tmp, printed at the end.
# Exits non-zero when any target found something.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build/fuzz}" && pwd)
seconds=${2:-600}
targets=(json_strict json_lenient room_file http_request acme_replies)
parallel=2
doc=$root/docs/reliability.md

grep -qx '<!-- fuzz begin -->' "$doc" && grep -qx '<!-- fuzz end -->' "$doc" ||
  { echo "long_run.sh: $doc lacks the fuzz markers" >&2; exit 2; }
for t in "${targets[@]}"; do
  [ -x "$build/fuzz_$t" ] || { echo "long_run.sh: no $build/fuzz_$t (configure with -DORVI_FUZZ=ON)" >&2; exit 2; }
done
work=$(mktemp -d /tmp/orvi-fuzz-long.XXXXXX)

# Runs one target through run.sh and notes its exit status and wall-clock seconds.
fuzz_one() {
  local t=$1 start status=0
  start=$(date +%s)
  # libFuzzer stops itself after SECONDS; the outer limit only guards against a hung target.
  timeout --kill-after=30 $((seconds + 300)) bash "$here/run.sh" "$build/fuzz_$t" "$seconds" "$work/$t" \
    >"$work/$t.log" 2>&1 || status=$?
  echo "$status $(($(date +%s) - start))" >"$work/$t.result"
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "long_run.sh: fuzzing $t for $seconds s" >&2
  fuzz_one "$t" &
  running=$((running + 1))
done
wait || true

# One table row per target, from libFuzzer's final statistics and its last status line.
stat() { sed -n "s/^stat::$1: *\([0-9]*\).*/\1/p" "$2" | tail -n 1; }
rows=""
failed=0
for t in "${targets[@]}"; do
  log=$work/$t.log
  read -r status took <"$work/$t.result"
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$last")
  findings=$(find "$work/$t/findings" -type f -printf '%f ' 2>/dev/null | sed 's/ $//')
  if [ "$status" -ne 0 ] && [ -z "$findings" ]; then findings="exit status $status, see $t.log"; fi
  [ "$status" -ne 0 ] && failed=1
  rows+="| $t | $took | $(stat number_of_executed_units "$log") | $(stat average_exec_per_sec "$log") |"
  rows+=" ${cov:-?} | ${ft:-?} | ${corp:-?} | ${findings:-none} |"$'\n'
done

findings_note=""
[ "$failed" -ne 0 ] && findings_note=" Findings were kept in $work/TARGET/findings."
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' "$build/CMakeCache.txt")
compiler_version=$("$compiler" --version | head -n 1)
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$root" status --porcelain -- src fuzz 2>/dev/null)" ]; then commit+=" with uncommitted changes"; fi
table="Long fuzzing run of $(date -u +%Y-%m-%d) at commit $commit: $seconds s per target, $parallel at a time
on $(nproc) cores shared with other work, built with $compiler_version
under AddressSanitizer and UndefinedBehaviorSanitizer. Coverage (\`cov\`, edges) and features (\`ft\`)
are libFuzzer's at the end of the run; the corpus holds the committed seeds and the inputs the run
added (files/bytes).$findings_note

| Target | Seconds | Executions | Exec/s | cov | ft | Corpus | Findings |
|---|---:|---:|---:|---:|---:|---:|---|
$rows"

# Everything outside the markers is kept byte for byte.
TABLE=$table python3 - "$doc" <<'EOF'
import os, sys
path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    text = f.read()
begin, end = "<!-- fuzz begin -->\n", "<!-- fuzz end -->"
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
with open(path + ".tmp", "w", encoding="utf-8") as f:
    f.write(head + begin + os.environ["TABLE"] + end + tail)
os.replace(path + ".tmp", path)
EOF

echo "long_run.sh: logs, new inputs and findings in $work" >&2
printf '%s' "$rows"
exit "$failed"
