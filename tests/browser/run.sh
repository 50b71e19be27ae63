#!/bin/sh
# Runs the browser tests against the orvi executable named by ORVI_BIN (needs /usr/bin/chromium).
set -eu
: "${ORVI_BIN:?set ORVI_BIN to the orvi executable to test}"
case "$ORVI_BIN" in /*) ;; *) ORVI_BIN="$PWD/$ORVI_BIN" ;; esac
export ORVI_BIN
cd "$(dirname "$0")"
[ -d node_modules ] || npm ci --no-audit --no-fund
exec node --test --test-concurrency=1 --test-timeout=300000 "$@"
