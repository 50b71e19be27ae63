#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once on a release build (GCC), once built by
# clang under AddressSanitizer and UndefinedBehaviorSanitizer, where the fuzz targets also replay their
# corpora and fuzz for a while.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
orvi_install_test_tools

run_suite() {
  local dir=$1
  shift
  orvi_build "$dir" -DORVI_BUILD_TESTS=ON "$@"
  ctest --test-dir "$dir" --output-on-failure --timeout 900 -j 2
}

run_suite "$orvi_root/build/test" -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$orvi_root/build/fuzz" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DORVI_SANITIZE=address,undefined -DORVI_FUZZ=ON
echo "all tests passed"
