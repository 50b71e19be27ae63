#!/usr/bin/env bash
# Builds the release executable (installing what is missing) and runs it: ./orvi.sh serve
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
orvi_build "$orvi_root/build/release" -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF
exec "$orvi_root/build/release/orvi" "$@"
