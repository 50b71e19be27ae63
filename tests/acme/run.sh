#!/usr/bin/env bash
# Runs the certificate manager's tests against a local test authority (test_ca.sh), in three rounds
# with the authority restarted between them: its defaults; half of all nonces rejected; issued
# certificates that last 12 seconds, to watch a renewal. The authority is stopped by its PIDs at the end.
# Usage: run.sh TEST_BINARY [gtest arguments]. Exits 77 (skipped) without pebble. The tests bind the
# shared ports 18742 and 18743: run this under flock /tmp/orvi-18742.lock.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binary=$1
shift
if ! command -v pebble >/dev/null || ! command -v pebble-challtestsrv >/dev/null; then
  echo "skipped: pebble is not installed (apt-get install pebble)" >&2
  exit 77
fi

# The authority's own ports are shared with other tests. When another test authority holds them
# (one left running, or one of a run that is not under the lock), a second set is used.
busy() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
if [ -z "${ACME_TEST_ACME_PORT:-}" ] && { busy 14000 || busy 15000 || busy 8055 ||
     ss -Hlun "sport = :8053" 2>/dev/null | grep -q .; }; then
  export ACME_TEST_ACME_PORT=14100 ACME_TEST_MGMT_PORT=15100 ACME_TEST_DNS_PORT=8153 ACME_TEST_CTS_MGMT_PORT=8155
  echo "run.sh: the test authority's usual ports are taken; using $ACME_TEST_ACME_PORT and its neighbours" >&2
fi

work=$(mktemp -d)
ca="$work/ca"
trap 'bash "$here/test_ca.sh" stop "$ca" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# round NAME GTEST_FILTER [VARIABLE=VALUE ...]: restarts the authority with the variables set and
# runs the tests of the filter; ORVI_ACME_ROUND tells the tests which round runs.
round() {
  local name=$1 filter=$2
  shift 2
  bash "$here/test_ca.sh" stop "$ca" >/dev/null 2>&1 || true
  env "$@" bash "$here/test_ca.sh" start "$ca" >/dev/null
  (
    set -a
    . "$ca/env"
    set +a
    SSL_CERT_FILE="$ACME_HTTPS_CA_FILE" ORVI_ACME_ROUND=$name TMPDIR="$work" \
      "$binary" --gtest_filter="$filter" "${extra[@]}"
  )
}

extra=("$@")
round plain 'Pebble.*:-Pebble.SurvivesRejectedNonces:Pebble.RenewsBeforeExpiry'
round nonces 'Pebble.SurvivesRejectedNonces' PEBBLE_WFE_NONCEREJECT=50
round renewal 'Pebble.RenewsBeforeExpiry' ACME_TEST_CERT_VALIDITY=12
