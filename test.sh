#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once on a release build (GCC), once built by
# clang under AddressSanitizer and UndefinedBehaviorSanitizer (with line tables, enough for their
# reports, rather than full debug information), where the fuzz targets also replay their corpora and
# fuzz for a while, and the Windows executable under wine against the release build.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
orvi_install_test_tools
# The sources are in the house layout (.clang-format) before anything is built.
bash "$orvi_root/scripts/check_format.sh"

# Every build here is a unity build (eight sources compiled as one), which halves the time spent on
# the Asio and Beast headers; a developer's own build directory keeps one object per source.
run_suite() {
  local dir=$1
  shift
  orvi_build "$dir" -DORVI_BUILD_TESTS=ON -DCMAKE_UNITY_BUILD=ON "$@"
  echo "test.sh: $(basename "$dir") built at ${SECONDS} s" >&2
  ctest --test-dir "$dir" --output-on-failure --timeout 900 -j 2
  echo "test.sh: $(basename "$dir") tested at ${SECONDS} s" >&2
}

# The Windows build (its libraries the first time on a machine, then orvi.exe, gofmt.exe and a wine
# prefix) runs beside the Linux suites at the lowest priority, on the processor time their tests
# leave idle. It runs in a session of its own, so that it can be ended as a whole; where the kernel
# groups processes by session for scheduling, that group is given the lowest priority too.
windows_dir=$orvi_root/build/windows
mkdir -p "$windows_dir"
setsid nice -n 19 bash -c "echo 19 2>/dev/null >/proc/self/autogroup; \
  source '$orvi_root/scripts/setup.sh' && orvi_build_windows '$windows_dir' \
   -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=ON -DCMAKE_UNITY_BUILD=ON \
   '-DORVI_LINUX_BIN=$orvi_root/build/test/orvi'" \
  >"$windows_dir/build.log" 2>&1 &
windows_build=$!
# A failed Linux suite ends the Windows build too (its own process group).
trap 'kill -- "-$windows_build" 2>/dev/null || true' EXIT

run_suite "$orvi_root/build/test" -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$orvi_root/build/fuzz" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DORVI_SANITIZE=address,undefined -DORVI_FUZZ=ON

echo "waiting for the Windows build" >&2
if ! wait "$windows_build"; then
  tail -n 50 "$windows_dir/build.log" >&2
  echo "the Windows build failed (log: $windows_dir/build.log)" >&2
  exit 1
fi
trap - EXIT
echo "test.sh: the Windows build was ready at ${SECONDS} s" >&2
ctest --test-dir "$windows_dir" --verbose --timeout 900
echo "test.sh: windows tested at ${SECONDS} s" >&2
echo "all tests passed"
