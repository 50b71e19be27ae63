#!/usr/bin/env bash
# Runs the outbound client's dial-fallback tests in a private network and mount namespace: only the
# loopback interface exists, names outside do not resolve, and the tests may bind port 443 and
# replace /etc/hosts without touching the machine. Certificates are made afresh for each run.
# Usage: net_fallback.sh TEST_BINARY [gtest arguments]; exits 77 (skipped) without namespaces.
set -euo pipefail

if [ "${ORVI_NET_NAMESPACE:-}" != 1 ]; then
  if ! unshare --net --mount true 2>/dev/null; then
    echo "skipped: cannot make a network namespace (needs root and unshare)" >&2
    exit 77
  fi
  ORVI_NET_NAMESPACE=1 exec unshare --net --mount -- bash "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Only localhost in the hosts file, and a resolver on the loopback address where nothing answers: a
# lookup of any other name fails at once.
printf '127.0.0.1 localhost\n::1 localhost\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
if [ -e /etc/resolv.conf ]; then mount --bind "$work/resolv.conf" /etc/resolv.conf; fi

ec_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec_key[@]}" -days 1 -subj "/CN=Orvi test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
for name in orvi-fallback.test other.test; do
  openssl req "${ec_key[@]}" -subj "/CN=$name" -addext "subjectAltName=DNS:$name" \
    -keyout "$work/$name.key" -out "$work/$name.csr" 2>/dev/null
  openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 1 -copy_extensions copy -out "$work/$name.pem" 2>/dev/null
done
rm "$work/ca.key"
mkdir "$work/cadir" "$work/emptydir"
cp "$work/ca.pem" "$work/cadir/"
openssl rehash "$work/cadir"
: >"$work/empty.pem"

SSL_CERT_FILE="$work/ca.pem" ORVI_FALLBACK_CERTS="$work" "$@"
