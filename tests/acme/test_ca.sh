#!/usr/bin/env bash
# A local ACME test authority for the certificate manager's tests: Debian's pebble, with
# pebble-challtestsrv as its DNS server (every name resolves to 127.0.0.1, no AAAA records).
#
#   bash test_ca.sh start  DIR   start a test authority whose state lives in DIR (or report a running one)
#   bash test_ca.sh stop   DIR   stop exactly the processes whose PIDs are in DIR
#   bash test_ca.sh status DIR   exit 0 if it runs and answers
#
# 'start' prints KEY=VALUE lines, also written to DIR/env for sourcing:
#   ACME_DIRECTORY_URL      https://127.0.0.1:14000/dir
#   ACME_HTTPS_CA_FILE      the CA of pebble's own HTTPS (trust it for the ACME API only)
#   ACME_ROOT_FILE          the issuing root, new at every start, to verify issued chains
#   ACME_INTERMEDIATE_FILE  its intermediate
# Validation requests go to 127.0.0.1:18742 (HTTP-01) and 127.0.0.1:18743 (TLS-ALPN-01). Everything
# binds to loopback; every wait is bounded. Exit code 2: a missing tool, a busy port or a failed start.
#
# Environment: PEBBLE_WFE_NONCEREJECT (percentage of good nonces rejected, default 0),
# PEBBLE_AUTHZREUSE (default 0), PEBBLE_VA_NOSLEEP (default 1), ACME_TEST_CERT_VALIDITY (seconds an
# issued certificate lasts; pebble's default when unset), and ACME_TEST_*_PORT to move the ports.
set -euo pipefail

HTTP_PORT=${ACME_TEST_HTTP01_PORT:-18742}
TLS_PORT=${ACME_TEST_TLSALPN01_PORT:-18743}
ACME_PORT=${ACME_TEST_ACME_PORT:-14000}
MGMT_PORT=${ACME_TEST_MGMT_PORT:-15000}
DNS_PORT=${ACME_TEST_DNS_PORT:-8053}
CTS_MGMT_PORT=${ACME_TEST_CTS_MGMT_PORT:-8055}
START_TIMEOUT=${ACME_TEST_START_TIMEOUT:-30}
CERT_VALIDITY=${ACME_TEST_CERT_VALIDITY:-}

die() { echo "test_ca: $*" >&2; exit 2; }

[ $# -eq 2 ] || die "usage: $0 start|stop|status DIR"
CMD=$1
DIR=$2

# alive PIDFILE EXE: the PID in PIDFILE runs EXE.
alive() {
  local pid
  [ -s "$1" ] || return 1
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$2" ]
}

# stop_pid PIDFILE EXE: TERM, up to 5 s, then KILL; only while the PID still runs EXE.
stop_pid() {
  local pid i
  if alive "$1" "$2"; then
    pid=$(cat "$1")
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 50); do
      alive "$1" "$2" || break
      sleep 0.1
    done
    if alive "$1" "$2"; then
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.2
    fi
  fi
  rm -f "$1"
}

busy() { ss -Hl"${2:-t}"n "sport = :$1" 2>/dev/null | grep -q .; }

answers() {
  curl -fsS --max-time 3 --cacert "$DIR/tls/ca.pem" "https://127.0.0.1:$ACME_PORT/dir" -o /dev/null 2>/dev/null
}

tools() {
  local t
  for t in pebble pebble-challtestsrv openssl curl ss; do
    command -v "$t" >/dev/null || die "missing $t (apt-get install pebble openssl curl iproute2)"
  done
}

# The identity of pebble's own HTTPS listeners: a CA and a certificate for 127.0.0.1 and localhost.
make_tls() {
  local t="$DIR/tls"
  [ -s "$t/ca.pem" ] && [ -s "$t/cert.pem" ] && [ -s "$t/key.pem" ] &&
    openssl verify -CAfile "$t/ca.pem" "$t/cert.pem" >/dev/null 2>&1 && return 0
  mkdir -p "$t"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$t/ca.key" -out "$t/ca.pem" -days 3650 -subj "/CN=ACME test HTTPS CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req "${ec[@]}" -keyout "$t/key.pem" -out "$t/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$t/server.ext"
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial \
    -out "$t/cert.pem" -days 3650 -extfile "$t/server.ext" 2>/dev/null
  openssl verify -CAfile "$t/ca.pem" "$t/cert.pem" >/dev/null || die "cannot make pebble's HTTPS certificate"
}

# Pebble makes a new root and intermediate at every start.
fetch_roots() {
  local i what
  for i in $(seq 1 20); do
    for what in roots intermediates; do
      curl -fsS --max-time 3 --cacert "$DIR/tls/ca.pem" "https://127.0.0.1:$MGMT_PORT/$what/0" \
        -o "$DIR/$what.tmp" 2>/dev/null || continue 2
    done
    mv "$DIR/roots.tmp" "$DIR/pebble-root.pem"
    mv "$DIR/intermediates.tmp" "$DIR/pebble-intermediate.pem"
    return 0
  done
  die "cannot fetch pebble's roots from port $MGMT_PORT"
}

report() {
  local d
  d=$(cd "$DIR" && pwd)
  cat >"$DIR/env" <<END
ACME_DIRECTORY_URL=https://127.0.0.1:$ACME_PORT/dir
ACME_HTTPS_CA_FILE=$d/tls/ca.pem
ACME_ROOT_FILE=$d/pebble-root.pem
ACME_INTERMEDIATE_FILE=$d/pebble-intermediate.pem
END
  cat "$DIR/env"
}

do_stop() {
  [ -d "$DIR" ] || return 0
  stop_pid "$DIR/pebble.pid" "$(command -v pebble || echo /usr/bin/pebble)"
  stop_pid "$DIR/challtestsrv.pid" "$(command -v pebble-challtestsrv || echo /usr/bin/pebble-challtestsrv)"
}

do_status() {
  [ -d "$DIR" ] && alive "$DIR/pebble.pid" "$(command -v pebble)" &&
    alive "$DIR/challtestsrv.pid" "$(command -v pebble-challtestsrv)" && [ -s "$DIR/tls/ca.pem" ] && answers
}

do_start() {
  tools
  mkdir -p "$DIR"
  if do_status; then
    [ -s "$DIR/pebble-root.pem" ] || fetch_roots
    report
    return 0
  fi
  do_stop
  local p
  for p in "$ACME_PORT" "$MGMT_PORT" "$DNS_PORT" "$CTS_MGMT_PORT"; do
    busy "$p" && die "port $p is already in use"
  done
  busy "$DNS_PORT" u && die "udp port $DNS_PORT is already in use"

  make_tls
  local d validity=""
  d=$(cd "$DIR" && pwd)
  [ -n "$CERT_VALIDITY" ] && validity=",
    \"certificateValidityPeriod\": $CERT_VALIDITY"
  cat >"$DIR/pebble-config.json" <<END
{
  "pebble": {
    "listenAddress": "127.0.0.1:$ACME_PORT",
    "managementListenAddress": "127.0.0.1:$MGMT_PORT",
    "certificate": "$d/tls/cert.pem",
    "privateKey": "$d/tls/key.pem",
    "httpPort": $HTTP_PORT,
    "tlsPort": $TLS_PORT,
    "ocspResponderURL": "",
    "externalAccountBindingRequired": false$validity
  }
}
END
  # An AAAA answer would make pebble validate on [::1] only; the DNS server's own challenge
  # listeners are not wanted.
  setsid pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 "127.0.0.1:$DNS_PORT" \
    -http01 "" -https01 "" -tlsalpn01 "" -management "127.0.0.1:$CTS_MGMT_PORT" \
    >"$DIR/challtestsrv.log" 2>&1 </dev/null &
  echo $! >"$DIR/challtestsrv.pid"
  # Real validation: PEBBLE_VA_ALWAYS_VALID is removed.
  env -u PEBBLE_VA_ALWAYS_VALID PEBBLE_VA_NOSLEEP="${PEBBLE_VA_NOSLEEP:-1}" \
    PEBBLE_WFE_NONCEREJECT="${PEBBLE_WFE_NONCEREJECT:-0}" PEBBLE_AUTHZREUSE="${PEBBLE_AUTHZREUSE:-0}" \
    setsid pebble -config "$DIR/pebble-config.json" -dnsserver "127.0.0.1:$DNS_PORT" -strict=false \
    >"$DIR/pebble.log" 2>&1 </dev/null &
  echo $! >"$DIR/pebble.pid"

  local i
  for i in $(seq 1 $((START_TIMEOUT * 4))); do
    alive "$DIR/challtestsrv.pid" "$(command -v pebble-challtestsrv)" ||
      { tail -n 20 "$DIR/challtestsrv.log" >&2; do_stop; die "pebble-challtestsrv exited"; }
    alive "$DIR/pebble.pid" "$(command -v pebble)" ||
      { tail -n 20 "$DIR/pebble.log" >&2; do_stop; die "pebble exited"; }
    if answers; then
      fetch_roots
      report
      return 0
    fi
    sleep 0.25
  done
  tail -n 20 "$DIR/pebble.log" >&2
  do_stop
  die "pebble did not answer within ${START_TIMEOUT}s"
}

case "$CMD" in
  start) do_start ;;
  stop) do_stop ;;
  status) do_status ;;
  *) die "usage: $0 start|stop|status DIR" ;;
esac
