#!/usr/bin/env bash
# Fails, listing the files, when a C++ source of the project differs from what clang-format makes of
# it under the project's .clang-format. `scripts/check_format.sh --fix` formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format)
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  "$format" -i "${sources[@]}"
  exit 0
fi
unformatted=()
for f in "${sources[@]}"; do
  "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  printf 'not formatted (run scripts/check_format.sh --fix): %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check_format.sh: ${#sources[@]} sources formatted" >&2
