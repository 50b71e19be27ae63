#!/usr/bin/env bash
# HTTP/2 over TLS benchmark of the public front (not a test). Measures conditional polls answered 304
# with h2load, 100 connections each with one stream at a time (as the page polls), against:
#   orvi-h2   `orvi serve-public` on 127.0.0.1:18743, HTTP/2, its certificate from a local test ACME
#             authority (tests/acme/test_ca.sh);
#   orvi-h1   the same front over TLS with HTTP/1.1 (h2load --h1);
#   nginx-h2  nginx serving a static file with an ETag over HTTP/2 and TLS (self-signed certificate).
# Reports requests/s, mean and max latency and server CPU time per request, medians of BENCH_RUNS runs
# (default 3) of BENCH_SECONDS (default 10), and rewrites the HTTP/2 section of bench/REPORT.md.
# Needs root. All traffic goes to 127.0.0.1; every process it starts is stopped by PID.
set -euo pipefail

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench/.." && pwd)
runs=${BENCH_RUNS:-3}
secs=${BENCH_SECONDS:-10}
conns=100
nginx_port=${BENCH_NGINX_TLS_PORT:-18801}
host=orvi.example  # the build's default public host name

log() { printf '[h2 %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
fail() {
  log "error: $*"
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run as root"
# shellcheck source=../scripts/setup.sh
source "$root/scripts/setup.sh"
orvi_install nghttp2-client pebble nginx-light curl openssl
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

log "building the release executable"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF \
  -DORVI_PUBLIC_HOST=$host >/dev/null
cmake --build "$root/build/release" >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as an unprivileged user and read below it
orvi_pid=""
nginx_pid=""
# Ends one process started here: TERM, then KILL after 5 s.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$orvi_pid"
  stop_pid "$nginx_pid"
  bash "$root/tests/acme/test_ca.sh" stop "$work/ca" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# utime + stime, in clock ticks, of one process (all its threads).
cpu_ticks() {
  local line rest
  local -a f
  read -r line <"/proc/$1/stat"
  rest=${line##*) }
  read -ra f <<<"$rest"
  echo $((f[11] + f[12]))
}
clk_tck=$(getconf CLK_TCK)

log "starting the test ACME authority"
bash "$root/tests/acme/test_ca.sh" start "$work/ca" >/dev/null
set -a
. "$work/ca/env"
set +a

log "starting orvi serve-public"
mkdir -p "$work/data"
ORVI_DATA="$work/data" ORVI_ACME_DIRECTORY="$ACME_DIRECTORY_URL" SSL_CERT_FILE="$ACME_HTTPS_CA_FILE" \
  "$root/build/release/orvi" serve-public >"$work/orvi.out" 2>"$work/orvi.err" &
orvi_pid=$!
tls_curl() { curl -sS --max-time 60 --cacert "$ACME_ROOT_FILE" --connect-to "$host:443:127.0.0.1:18743" "$@"; }
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:18742/healthz && break
  sleep 0.1
done
tls_curl -o /dev/null "https://$host/healthz" || fail "no certificate: $(cat "$work/orvi.err")"
guest=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["guest"])' "$work/data/room.json")
orvi_etag=$(tls_curl -si -H "Authorization: Bearer $guest" "https://$host/v1/turns" |
  tr -d '\r' | sed -n 's/^etag: //Ip')
[ -n "$orvi_etag" ] || fail "no ETag from the front"

log "starting nginx over HTTP/2 and TLS"
mkdir -p "$work/nginx/www" "$work/nginx/temp"
printf '[]\n' >"$work/nginx/www/turns"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$host" \
  -addext "subjectAltName=DNS:$host" -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
sed -e "s|@DIR@|$work/nginx|g" -e "s|@PORT@|$nginx_port ssl http2|" "$bench/nginx.conf.in" |
  sed -e "s|^    root |    ssl_certificate $work/nginx/cert.pem;\n    ssl_certificate_key $work/nginx/key.pem;\n    root |" \
  >"$work/nginx/nginx.conf"
chmod -R a+rX "$work/nginx"
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>>"$work/nginx/start.log" &
nginx_pid=$!
sleep 0.5
nginx_etag=$(curl -sSki --connect-to "$host:443:127.0.0.1:$nginx_port" "https://$host/turns" |
  tr -d '\r' | sed -n 's/^etag: //Ip')
[ -n "$nginx_etag" ] || fail "no ETag from nginx"
nginx_master=$nginx_pid

results="$work/results"
: >"$results"
# one_run NAME PORT PATH ETAG PIDS [h2load options]: one timed run; appends "NAME rps mean max cpu_us 3xx%".
one_run() {
  local name=$1 port=$2 path=$3 etag=$4 pids=$5
  shift 5
  local before=0 after=0 p out
  for p in $pids; do before=$((before + $(cpu_ticks "$p"))); done
  out=$(h2load -D "$secs" -c "$conns" -m 1 -t 1 --connect-to "127.0.0.1:$port" \
    -H "authorization: Bearer $guest" -H "if-none-match: $etag" "$@" "https://$host$path" 2>&1)
  for p in $pids; do after=$((after + $(cpu_ticks "$p"))); done
  echo "$out" | awk -v name="$name" -v ticks=$((after - before)) -v tck="$clk_tck" '
    /^finished in/ { gsub(",", "", $4); rps = $4 }
    /^requests:/ { done = $8 }
    /^status codes:/ { s3 = $5 }
    /^time for request:/ { mean = $6; max = $5 }
    END { printf "%s %s %s %s %.1f %.1f\n", name, rps, mean, max, ticks / tck * 1e6 / (done ? done : 1),
          done ? 100 * s3 / done : 0 }' >>"$results"
}

nginx_pids="$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"
for i in $(seq 1 "$runs"); do
  log "run $i of $runs"
  one_run orvi-h2 18743 /v1/turns "$orvi_etag" "$orvi_pid"
  one_run nginx-h2 "$nginx_port" /turns "$nginx_etag" "$nginx_pids"
  one_run orvi-h1 18743 /v1/turns "$orvi_etag" "$orvi_pid" --h1
done

summary=$(python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, rps, mean, mx, cpu, s3 = line.split()
    rows.setdefault(name, []).append((float(rps), mean, mx, float(cpu), float(s3)))
med = {n: (statistics.median(r[0] for r in v), statistics.median(r[3] for r in v), v) for n, v in rows.items()}
print("| Server | req/s (median) | CPU µs/request | mean / max latency (last run) | 304 share | runs |")
print("|---|---|---|---|---|---|")
for n in ("orvi-h2", "nginx-h2", "orvi-h1"):
    if n in med:
        rps, cpu, v = med[n]
        print("| %s | %.0f | %.1f | %s / %s | %.0f%% | %s |" % (n, rps, cpu, v[-1][1], v[-1][2], v[-1][4],
              ", ".join("%.0f" % r[0] for r in v)))
if "orvi-h2" in med and "nginx-h2" in med:
    print()
    rate, cpu = med["orvi-h2"][0] / med["nginx-h2"][0], med["orvi-h2"][1] / med["nginx-h2"][1]
    print("orvi-h2 / nginx-h2: %.2f× the request rate (target ≥ 1.0: %s), %.2f× the CPU time per request "
          "(target ≤ 1.0: %s)." % (rate, "met" if rate >= 1 else "NOT met", cpu, "met" if cpu <= 1 else "NOT met"))
PY
)
echo "$summary"

# Rewrite the section between the markers in REPORT.md.
python3 - "$bench/REPORT.md" "$summary" "$runs" "$secs" <<'PY'
import re, subprocess, sys, time
path, summary, runs, secs = sys.argv[1:]
begin, end = "<!-- h2 begin -->", "<!-- h2 end -->"
commit = subprocess.run(["git", "-C", path.rsplit("/", 2)[0], "rev-parse", "--short", "HEAD"],
                        capture_output=True, text=True).stdout.strip()
body = "%s\nbench/h2.sh, %s, commit %s: 100 connections, one stream each, %s runs of %s s; the 304 share is of all replies.\n\n%s\n%s" % (
    begin, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), commit, runs, secs, summary, end)
text = open(path).read()
if begin in text:
    text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda m: body, text, flags=re.S)
else:
    text = text.rstrip("\n") + "\n\n## HTTP/2 over TLS (public front)\n\n" + body + "\n"
open(path, "w").write(text)
PY
log "done"
