#!/usr/bin/env bash
# Installs what building and testing Orvi need from Debian's packages; a package already present is
# not touched. Sourced by orvi.sh and test.sh.
set -euo pipefail

# golang-go brings gofmt, which the desktop bridge runs to format the guest's Go code.
orvi_packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev libssl-dev
               libcurl4-openssl-dev libnghttp2-dev zlib1g-dev golang-go)
# What the tests add: GoogleTest, the black-box and browser test runners, the tools the client's tests
# use (network namespaces, a test CA, an HTTP/2 server), and clang with its sanitizer and libFuzzer
# runtimes and llvm-symbolizer for the sanitizer build and the fuzz targets, and clang-format for the
# check that the sources are formatted.
orvi_test_packages=(libgtest-dev python3 curl chromium iproute2 util-linux mount openssl nghttp2-server
                    nghttp2-client pebble clang libclang-rt-14-dev llvm clang-format-14)
# The Windows executable: the mingw-w64 cross compilers and zlib, dpkg-source for the libraries that
# scripts/mingw-deps.sh builds from Debian's sources, and wine to run it in the tests.
orvi_windows_packages=(g++-mingw-w64-x86-64 libz-mingw-w64-dev dpkg-dev wine wine64)

orvi_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# orvi_build_windows DIR [cmake options...]: builds OpenSSL, nghttp2 and libcurl for Windows when the
# cache lacks them, then orvi.exe in DIR.
orvi_build_windows() {
  local dir=$1
  shift
  bash "$orvi_root/scripts/mingw-deps.sh" "$orvi_mingw_deps"
  orvi_build "$dir" "-DCMAKE_TOOLCHAIN_FILE=$orvi_root/cmake/mingw-w64-x86_64.cmake" \
    "-DORVI_MINGW_DEPS=$orvi_mingw_deps" "$@"
}

# orvi_build DIR [cmake options...]: configures and builds the project in DIR.
orvi_build() {
  local dir=$1
  shift
  cmake -S "$orvi_root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" >&2
}

# Installs the test packages, and node with npm when the machine has no node of its own.
orvi_install_test_tools() {
  orvi_install "${orvi_test_packages[@]}" "${orvi_windows_packages[@]}"
  command -v npm >/dev/null || orvi_install nodejs npm
}

orvi_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Where the Windows libraries are kept, outside the clone, for every clone and build to share.
orvi_mingw_deps=${ORVI_MINGW_DEPS:-/var/cache/orvi/mingw-deps}
orvi_install "${orvi_packages[@]}"
