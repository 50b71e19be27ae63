#!/usr/bin/env bash
# The room server's benchmark (not a test). Measures, in one run on this machine:
#   a. conditional polls answered 304, 64 and 1000 kept-alive connections, against nginx serving a
#      static file with an ETag: requests/s, p99, server CPU time per request;
#   b. 200 replies carrying a full 96-turn room, 64 connections;
#   c. turns added and answered, 1 client and 4 guests with 1 operator, against a raw loop of
#      write + fsync + rename + directory fsync of a file of the room file's size;
#   d. resident memory per idle kept-alive connection, with 10,000 open;
#   e. 304 polls, 64 connections, while turns are being added and answered.
# Prints a summary table and rewrites the results section of bench/REPORT.md. Needs root (package
# installs, open-file limit). All traffic goes to 127.0.0.1; every process it starts is stopped by PID.
#
# Settings (environment): BENCH_RUNS runs per figure for a and b (default 5); BENCH_SECONDS length of
# one run of a, b and e (default 10); BENCH_DISK_RUNS rounds for c (default 8) of BENCH_DISK_SECONDS
# per loop (default 5); BENCH_E_RUNS rounds for e (default 3); BENCH_IDLE idle connections for d
# (default 10000); BENCH_NGINX_PORT (default 18800); BENCH_QUIET_WAIT seconds to wait at most for the
# machine's 1-minute load average to fall below 1.5 before measuring (default 0); BENCH_KEEP=1 keeps
# the temporary directory.
set -euo pipefail

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench/.." && pwd)
runs=${BENCH_RUNS:-5}
disk_runs=${BENCH_DISK_RUNS:-8}
disk_secs=${BENCH_DISK_SECONDS:-5}
e_runs=${BENCH_E_RUNS:-3}
pace=10  # turns a second (each added and answered: 20 changes a second) for the paced variant of e
secs=${BENCH_SECONDS:-10}
idle=${BENCH_IDLE:-10000}
orvi_port=18742
nginx_port=${BENCH_NGINX_PORT:-18800}
text_bytes=360  # with ~50-byte answers this makes 96 turns about 53 KB of JSON
reply_bytes=50

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
fail() {
  log "error: $*"
  exit 1
}
calc() { awk "BEGIN { printf \"%.4f\", $* }"; }

# ------------------------------------------------------------------------------------------------
# Set-up: packages, open-file limit, builds.

[ "$(id -u)" -eq 0 ] || fail "run as root (package installs and the open-file limit need it)"

# The project's own build dependencies (installed only when missing).
# shellcheck source=../scripts/setup.sh
source "$root/scripts/setup.sh"

missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
[ -x /usr/sbin/nginx ] || missing+=(nginx-light)
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
fi
nginx_bin=/usr/sbin/nginx

need_fds=$((idle + 2048))
if [ "$(ulimit -n)" -lt "$need_fds" ]; then
  ulimit -n "$need_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
[ "$(ulimit -n)" -ge $((idle + 256)) ] || fail "open-file limit $(ulimit -n) is too low for $idle connections"

log "building the release executable"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/release" >/dev/null
orvi_bin="$root/build/release/orvi"
mkdir -p "$root/build/bench"
tool="$root/build/bench/benchtool"
g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$tool" "$bench/benchtool.cpp"

# ------------------------------------------------------------------------------------------------
# Temporary directory, result file, clean-up.

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvi-bench.XXXXXX")
chmod 755 "$tmp"  # nginx's workers run as an unprivileged user and read www/ below it
mkdir -p "$tmp/logs" "$tmp/raw" "$tmp/nginx/www/v1" "$tmp/nginx/temp"
results="$tmp/results.txt"
: >"$results"

orvi_pid="" nginx_pid="" nginx_workers="" hold_pid="" churn_pid=""

# Sends TERM to a process this script started and waits (bounded) for it to end.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT
  stop_pid "$hold_pid"
  stop_pid "$churn_pid"
  stop_pid "$orvi_pid"
  stop_pid "$nginx_pid"
  local w
  for w in $nginx_workers; do  # the master ends its workers; this only catches a stray one
    kill -0 "$w" 2>/dev/null && kill -TERM "$w" 2>/dev/null || true
  done
  if [ "${BENCH_KEEP:-0}" = 1 ] || [ "$rc" -ne 0 ]; then
    log "kept $tmp"
  else
    rm -rf "$tmp"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

record() { echo "run $1 $2" >>"$results"; }
meta() { echo "meta $1 $2" >>"$results"; }
cmd() { grep -qxF "cmd $1" "$results" || echo "cmd $1" >>"$results"; }

# utime + stime, in clock ticks, of the given processes (all their threads).
cpu_ticks() {
  local total=0 p line rest
  local -a f
  for p in "$@"; do
    read -r line <"/proc/$p/stat"
    rest=${line##*) }
    read -ra f <<<"$rest"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
clk_tck=$(getconf CLK_TCK)

# Resident set, in KiB, of the given processes.
rss_kib() {
  local total=0 p v
  for p in "$@"; do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status")
    total=$((total + v))
  done
  echo "$total"
}

port_busy() { ss -Htln "sport = :$1" | grep -q .; }

# ------------------------------------------------------------------------------------------------
# Servers.

key() { sed -n "s/.*\"$1\":\"\([0-9a-f]\{64\}\)\".*/\1/p" "$tmp/data/room.json"; }

start_orvi() {
  local attempt i waited=0
  for ((attempt = 1; attempt <= 50; attempt++)); do
    # The port is fixed; a test run elsewhere on this machine may hold it for a while.
    while port_busy "$orvi_port"; do
      [ "$waited" -eq 0 ] && log "port $orvi_port is taken (another server on this machine?); waiting up to 300 s"
      ((waited++ < 600)) || fail "port $orvi_port stays taken"
      sleep 0.5
    done
    ORVI_DATA="$tmp/data" "$orvi_bin" serve >>"$tmp/logs/orvi.log" 2>&1 &
    orvi_pid=$!
    for ((i = 0; i < 200; i++)); do
      kill -0 "$orvi_pid" 2>/dev/null || break
      # Our own key must be accepted: that tells our server from any other on the port.
      if [ -s "$tmp/data/room.json" ] &&
        curl -fsS -o /dev/null -m 2 -H "Authorization: Bearer $(key guest)" "http://127.0.0.1:$orvi_port/v1/turns" 2>/dev/null; then
        return 0
      fi
      sleep 0.05
    done
    stop_pid "$orvi_pid"
    orvi_pid=""
    log "the room server did not start (attempt $attempt): $(tail -n 1 "$tmp/logs/orvi.log" 2>/dev/null)"
    sleep 0.5
  done
  fail "cannot start the room server"
}

start_nginx() {
  local i
  port_busy "$nginx_port" && fail "port $nginx_port is taken; set BENCH_NGINX_PORT"
  sed -e "s|@DIR@|$tmp/nginx|g" -e "s|@PORT@|$nginx_port|g" "$bench/nginx.conf.in" >"$tmp/nginx/nginx.conf"
  "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" >>"$tmp/logs/nginx.log" 2>&1 &
  nginx_pid=$!
  for ((i = 0; i < 200; i++)); do
    kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(tail -n 3 "$tmp/nginx/error.log" "$tmp/logs/nginx.log" 2>/dev/null)"
    nginx_workers=$(ps -o pid= --ppid "$nginx_pid" | tr -s ' \n' ' ')
    if [ "$(wc -w <<<"$nginx_workers")" -ge 2 ] &&
      curl -fsS -o /dev/null -m 2 "http://127.0.0.1:$nginx_port/v1/turns" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  fail "nginx did not answer"
}

# The ETag header of a GET, and the status of the same GET made conditional on it.
etag_of() {
  curl -fsS -m 5 -D - -o /dev/null "$@" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p'
}

# Checks that a 304 from url carries the four security headers.
check_304() {
  local name=$1
  shift
  local head h
  head=$(curl -sS -m 5 -D - -o /dev/null "$@" | tr -d '\r')
  grep -q '^HTTP/1.1 304' <<<"$head" || fail "$name does not answer 304 to its own tag"
  for h in "Referrer-Policy: no-referrer" "X-Content-Type-Options: nosniff" "Cache-Control: no-store" \
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'none'"; do
    grep -qixF "$h" <<<"$head" || log "warning: the 304 of $name lacks '$h'"
  done
}

# ------------------------------------------------------------------------------------------------
# One wrk run. wrk_run NAME CONNECTIONS SCRIPT_ARGS... -- URL; the CPU of the processes in
# $cpu_pids is read around it. Sets r_requests, r_rps, r_p99_ms, r_cpu_us, r_bytes_per, r_errors,
# r_full, r_unchanged.
cpu_pids=""
wrk_run() {
  local name=$1 conns=$2 out line t0 t1
  shift 2
  out="$tmp/logs/wrk-$name.txt"
  # shellcheck disable=SC2086
  t0=$(cpu_ticks $cpu_pids)
  timeout $((secs + 60)) wrk -t2 -c"$conns" -d"${secs}s" --latency "$@" >"$out" 2>&1 || fail "wrk failed, see $out: $(tail -n 3 "$out")"
  # shellcheck disable=SC2086
  t1=$(cpu_ticks $cpu_pids)
  line=$(grep '^RESULT ' "$out") || fail "no result from wrk in $out"
  field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$line"; }
  r_requests=$(field requests)
  [ "$r_requests" -gt 0 ] || fail "wrk made no request ($out)"
  r_rps=$(calc "$r_requests * 1000000 / $(field duration_us)")
  r_p99_ms=$(calc "$(field p99_us) / 1000")
  r_cpu_us=$(calc "($t1 - $t0) * 1000000 / $clk_tck / $r_requests")
  r_bytes_per=$(calc "$(field bytes) / $r_requests")
  r_errors=$(($(field connect) + $(field read) + $(field write) + $(field status) + $(field timeout)))
  r_full=$(field full)
  r_unchanged=$(field unchanged)
  [ "$r_errors" -eq 0 ] || log "warning: $name: $r_errors socket or status errors (see $out)"
  log "$(printf '%-22s %9.0f req/s  p99 %7.2f ms  cpu %6.1f us/req  %6.0f B/reply' "$name" "$r_rps" "$r_p99_ms" "$r_cpu_us" "$r_bytes_per")"
}

churn() {  # churn CLIENTS SECONDS MAX_CYCLES [PACE] -> prints the helper's line
  "$tool" churn "$orvi_port" "$guest" "$operator" "$1" "$2" "$3" "$text_bytes" "$reply_bytes" "${4:-0}"
}
churn_field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
reconnects=0

# ------------------------------------------------------------------------------------------------
log "temporary directory $tmp"
quiet_wait=${BENCH_QUIET_WAIT:-0}
for ((i = 0; i < quiet_wait; i += 5)); do
  awk '{ exit !($1 < 1.5) }' /proc/loadavg && break
  [ "$i" -eq 0 ] && log "waiting up to $quiet_wait s for the load average ($(cut -d' ' -f1 /proc/loadavg)) to fall below 1.5"
  sleep 5
done
meta date "$(date -u '+%Y-%m-%d %H:%M UTC')"
meta commit "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" status --porcelain -- src 2>/dev/null | grep -q . && echo ' (src/ with uncommitted changes)')"
meta nproc "$(nproc)"
meta cpu "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
meta kernel "$(uname -r)"
meta memory "$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
meta load_before "$(cut -d' ' -f1-3 /proc/loadavg)"
meta wrk "$(wrk -v 2>&1 | head -n 1 | cut -d' ' -f1-2)"
meta nginx "$("$nginx_bin" -v 2>&1 | sed 's/^nginx version: //')"
meta runs "$runs"
meta disk_runs "$disk_runs"
meta disk_seconds "$disk_secs"
meta e_runs "$e_runs"
meta seconds "$secs"
meta idle_connections "$idle"

start_orvi
guest=$(key guest)
operator=$(key operator)
orvi_url="http://127.0.0.1:$orvi_port/v1/turns"
fs_line=$(df -T "$tmp/data" | awk 'NR == 2 { print $2 " on " $1 }')
meta data_fs "$fs_line ($(findmnt -n -o OPTIONS --target "$tmp/data" 2>/dev/null | cut -c1-60))"
log "room server pid $orvi_pid; data directory on $fs_line"

printf '[]\n' >"$tmp/nginx/www/v1/turns"
start_nginx
nginx_url="http://127.0.0.1:$nginx_port/v1/turns"
nginx_pids="$nginx_pid $nginx_workers"
log "nginx pid $nginx_pid, workers $nginx_workers"

orvi_tag=$(etag_of -H "Authorization: Bearer $guest" "$orvi_url")
nginx_tag=$(etag_of "$nginx_url")
[ -n "$orvi_tag" ] && [ -n "$nginx_tag" ] || fail "no ETag (room server '$orvi_tag', nginx '$nginx_tag')"
check_304 "the room server" -H "Authorization: Bearer $guest" -H "If-None-Match: $orvi_tag" "$orvi_url"
check_304 nginx -H "Authorization: Bearer $guest" -H "If-None-Match: $nginx_tag" "$nginx_url"
orvi_poll=(-s "$bench/report.lua" -H "Authorization: Bearer $guest" -H "If-None-Match: $orvi_tag" "$orvi_url")
nginx_poll=(-s "$bench/report.lua" -H "Authorization: Bearer $guest" -H "If-None-Match: $nginx_tag" "$nginx_url")
cmd "ORVI_DATA=\$tmp/data build/release/orvi serve"
cmd "nginx -p \$tmp/nginx -c \$tmp/nginx/nginx.conf -e \$tmp/nginx/error.log   # from bench/nginx.conf.in"

# ------------------------------------------------------------------------------------------------
# d. Memory per idle connection, first, on fresh processes (so memory freed by earlier load cannot
# absorb the growth). Each connection gets one 304 poll, then all stay open, idle.
hold_measure() {  # hold_measure NAME PORT TAG PIDS...
  local name=$1 port=$2 tag=$3 i before after closed opened answered estab out
  shift 3
  out="$tmp/logs/hold-$name.txt"
  sleep 0.5
  before=$(rss_kib "$@")
  "$tool" hold "$port" "$idle" 50 "$guest" "$tag" >"$out" 2>&1 &
  hold_pid=$!
  for ((i = 0; i < 500; i++)); do
    grep -q '^ready' "$out" && break
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$out" || fail "the idle connections did not open: $(cat "$out")"
  sleep 1
  after=$(rss_kib "$@")
  estab=$(ss -Htn state established "( sport = :$port )" | wc -l)
  opened=$(sed -n 's/.*opened=\([0-9]*\).*/\1/p' "$out")
  answered=$(sed -n 's/.*answered=\([0-9]*\).*/\1/p' "$out")
  stop_pid "$hold_pid"
  hold_pid=""
  sleep 1
  closed=$(rss_kib "$@")
  [ "$answered" -gt 0 ] || fail "no idle connection was answered ($out)"
  record "d_${name}_kib" "$(calc "($after - $before) / $answered")"
  meta "info_${name}_idle_connections" "$opened opened, $answered answered, $estab established at the server's port; RSS $before KiB before, $after KiB with them open, $closed KiB 1 s after they closed"
  log "$(printf '%-22s RSS %s -> %s KiB with %s idle connections (%s answered, %s established): %.2f KiB each; %s KiB after close' \
    "d. $name" "$before" "$after" "$opened" "$answered" "$estab" "$(calc "($after - $before) / $answered")" "$closed")"
}
cmd "bench/benchtool hold PORT $idle 50 <guest key> <tag>   # then VmRSS of the server before/after"

cpu_pids=$orvi_pid
wrk -t1 -c8 -d1s "${orvi_poll[@]}" >/dev/null 2>&1 || true
hold_measure orvi "$orvi_port" "$orvi_tag" "$orvi_pid"
cpu_pids=$nginx_pids
wrk -t1 -c8 -d1s "${nginx_poll[@]}" >/dev/null 2>&1 || true
# shellcheck disable=SC2086
hold_measure nginx "$nginx_port" "$nginx_tag" $nginx_pids
sleep 1  # let the closed connections' TIME-WAIT entries settle before the load runs

# ------------------------------------------------------------------------------------------------
# a. 304 polls, Orvi and nginx alternating, 64 and 1000 connections.
log "a. 304 polls: $runs runs of $secs s per server and connection count"
meta info_load_before_a "$(cut -d' ' -f1-3 /proc/loadavg)"
for c in 64 1000; do
  cpu_pids=$orvi_pid
  wrk -t2 -c"$c" -d2s "${orvi_poll[@]}" >/dev/null 2>&1 || true
  cpu_pids=$nginx_pids
  wrk -t2 -c"$c" -d2s "${nginx_poll[@]}" >/dev/null 2>&1 || true
done
for ((i = 1; i <= runs; i++)); do
  for c in 64 1000; do
    order=(orvi nginx)
    ((i % 2 == 0)) && order=(nginx orvi)
    for s in "${order[@]}"; do
      if [ "$s" = orvi ]; then
        cpu_pids=$orvi_pid
        wrk_run "a$c-orvi-$i" "$c" "${orvi_poll[@]}"
      else
        cpu_pids=$nginx_pids
        wrk_run "a$c-nginx-$i" "$c" "${nginx_poll[@]}"
      fi
      awk -v b="$r_bytes_per" 'BEGIN { exit !(b > 2000) }' && fail "a$c-$s-$i: replies of $r_bytes_per bytes are not 304s"
      record "a${c}_${s}_rps" "$r_rps"
      record "a${c}_${s}_p99_ms" "$r_p99_ms"
      record "a${c}_${s}_cpu_us" "$r_cpu_us"
      record "a${c}_${s}_errors" "$r_errors"
      meta "info_304_reply_bytes_$s" "$(printf %.0f "$r_bytes_per") (headers included)"
    done
  done
done
cmd "wrk -t2 -c64 -d${secs}s --latency -s bench/report.lua -H 'Authorization: Bearer <guest key>' -H 'If-None-Match: <tag>' http://127.0.0.1:$orvi_port/v1/turns   # and -c1000; the same against http://127.0.0.1:$nginx_port/v1/turns"

# ------------------------------------------------------------------------------------------------
# p. The page (GET /): nginx serves the very bytes the room server sends, from a file.
log "p. the page: $runs runs of $secs s per server"
curl -fsS -m 5 -o "$tmp/nginx/www/index.html" "http://127.0.0.1:$orvi_port/" || fail "no page from the room server"
page_bytes=$(wc -c <"$tmp/nginx/www/index.html")
meta page_bytes "$page_bytes"
orvi_page=(-s "$bench/report.lua" "http://127.0.0.1:$orvi_port/")
nginx_page=(-s "$bench/report.lua" "http://127.0.0.1:$nginx_port/")
for ((i = 1; i <= runs; i++)); do
  order=(orvi nginx)
  ((i % 2 == 0)) && order=(nginx orvi)
  for s in "${order[@]}"; do
    if [ "$s" = orvi ]; then
      cpu_pids=$orvi_pid
      wrk_run "p-orvi-$i" 64 "${orvi_page[@]}"
    else
      cpu_pids=$nginx_pids
      wrk_run "p-nginx-$i" 64 "${nginx_page[@]}"
    fi
    awk -v b="$r_bytes_per" -v s="$page_bytes" 'BEGIN { exit !(b < s) }' && fail "p-$s-$i: replies of $r_bytes_per bytes are not the page"
    record "p_${s}_rps" "$r_rps"
    record "p_${s}_cpu_us" "$r_cpu_us"
    record "p_${s}_errors" "$r_errors"
  done
done
cmd "wrk -t2 -c64 -d${secs}s --latency -s bench/report.lua http://127.0.0.1:$orvi_port/   # the same against nginx serving the page's bytes as index.html"

# ------------------------------------------------------------------------------------------------
# b. 200 replies of a full room.
log "b. filling the room with 96 answered turns"
meta info_load_before_b "$(cut -d' ' -f1-3 /proc/loadavg)"
line=$(churn 1 120 96) || fail "filling the room failed: $line"
body_bytes=$(curl -fsS -m 5 -H "Authorization: Bearer $guest" "$orvi_url" | wc -c)
turns=$(curl -fsS -m 5 -H "Authorization: Bearer $guest" "$orvi_url" | grep -o '"id":"' | wc -l)
[ "$turns" -eq 96 ] || fail "the room holds $turns turns, not 96"
meta room_body_bytes "$body_bytes"
cmd "bench/benchtool churn $orvi_port <guest key> <operator key> 1 120 96 $text_bytes $reply_bytes   # fill: 96 turns added and answered"
cpu_pids=$orvi_pid
orvi_full=(-s "$bench/report.lua" -H "Authorization: Bearer $guest" "$orvi_url")
wrk -t2 -c64 -d2s "${orvi_full[@]}" >/dev/null 2>&1 || true
for ((i = 1; i <= runs; i++)); do
  wrk_run "b-full-room-$i" 64 "${orvi_full[@]}"
  awk -v b="$r_bytes_per" -v s="$body_bytes" 'BEGIN { exit !(b < s) }' && fail "b: replies of $r_bytes_per bytes are not the full room"
  record b_rps "$r_rps"
  record b_p99_ms "$r_p99_ms"
  record b_cpu_us "$r_cpu_us"
  record b_errors "$r_errors"
done
cmd "wrk -t2 -c64 -d${secs}s --latency -s bench/report.lua -H 'Authorization: Bearer <guest key>' http://127.0.0.1:$orvi_port/v1/turns"

# ------------------------------------------------------------------------------------------------
# c. Changes against the raw disk loop, interleaved.
room_bytes=$(stat -c %s "$tmp/data/room.json")
meta room_file_bytes "$room_bytes"
meta info_load_before_c "$(cut -d' ' -f1-3 /proc/loadavg)"
log "c. changes: $disk_runs rounds of $disk_secs s each for the raw loop ($room_bytes bytes), 1 client, 4 guests + operator"
# Short rounds, the order reversed every other round: the disk's speed drifts with other work on the
# machine, and what counts is each round's ratio to the raw loop.
for ((i = 1; i <= disk_runs; i++)); do
  order=(raw 1 4)
  ((i % 2 == 0)) && order=(4 1 raw)
  for n in "${order[@]}"; do
    if [ "$n" = raw ]; then
      line=$("$tool" raw "$tmp/raw" "$room_bytes" "$disk_secs") || fail "raw loop failed"
      record c_raw "$(churn_field rate "$line")"
      log "$(printf '%-22s %s' "c. raw-$i" "$line")"
      continue
    fi
    t0=$(cpu_ticks "$orvi_pid")
    line=$(churn "$n" "$disk_secs" 100000000) || fail "changes with $n clients failed: $line"
    t1=$(cpu_ticks "$orvi_pid")
    record "c${n}_rate" "$(churn_field rate "$line")"
    record "c${n}_cpu_us_per_change" "$(calc "($t1 - $t0) * 1000000 / $clk_tck / $(churn_field changes "$line")")"
    reconnects=$((reconnects + $(churn_field reconnects "$line")))
    log "$(printf '%-22s %s' "c. clients$n-$i" "$line")"
  done
done
cmd "bench/benchtool raw \$tmp/raw $room_bytes $disk_secs   # write + fsync + rename + directory fsync, same file system as the data directory"
cmd "bench/benchtool churn $orvi_port <guest key> <operator key> 1 $disk_secs 100000000 $text_bytes $reply_bytes   # and 4 (guests) with one operator"

# ------------------------------------------------------------------------------------------------
# e. 304 polls while turns are added and answered. Each round: the same poll client without changes
# (reference), with one client adding and answering turns as fast as it can, and with one paced at
# $pace turns a second.
log "e. polls during changes: $e_runs rounds of $secs s without changes, with changes, with paced changes"
meta info_load_before_e "$(cut -d' ' -f1-3 /proc/loadavg)"
cpu_pids=$orvi_pid
for ((i = 1; i <= e_runs; i++)); do
  tag=$(etag_of -H "Authorization: Bearer $guest" "$orvi_url")
  wrk_run "e-quiet-$i" 64 -s "$bench/poll.lua" "$orvi_url" -- "$guest" "$tag"
  record e_quiet_p99_ms "$r_p99_ms"
  record e_quiet_errors "$r_errors"
  for variant in busy paced; do
    tag=$(etag_of -H "Authorization: Bearer $guest" "$orvi_url")
    if [ "$variant" = busy ]; then
      churn 1 $((secs + 2)) 100000000 >"$tmp/logs/e-$variant-churn-$i.txt" 2>&1 &
    else
      churn 1 $((secs + 2)) 100000000 "$pace" >"$tmp/logs/e-$variant-churn-$i.txt" 2>&1 &
    fi
    churn_pid=$!
    sleep 1
    wrk_run "e-$variant-$i" 64 -s "$bench/poll.lua" "$orvi_url" -- "$guest" "$tag"
    wait "$churn_pid" || fail "the changes beside the polls failed: $(cat "$tmp/logs/e-$variant-churn-$i.txt")"
    churn_pid=""
    line=$(cat "$tmp/logs/e-$variant-churn-$i.txt")
    record "e_${variant}_p99_ms" "$r_p99_ms"
    record "e_${variant}_rps" "$r_rps"
    record "e_${variant}_errors" "$r_errors"
    record "e_${variant}_changes" "$(churn_field rate "$line")"
    record "e_${variant}_full_share" "$(calc "$r_full / ($r_full + $r_unchanged)")"
    reconnects=$((reconnects + $(churn_field reconnects "$line")))
    log "$(printf '%-22s %s; %s of %s polls were 200' "e. $variant-$i" "$line" "$r_full" "$((r_full + r_unchanged))")"
  done
done
cmd "wrk -t2 -c64 -d${secs}s --latency -s bench/poll.lua http://127.0.0.1:$orvi_port/v1/turns -- <guest key> <tag>   # alone, then beside each of:"
cmd "bench/benchtool churn $orvi_port <guest key> <operator key> 1 $((secs + 2)) 100000000 $text_bytes $reply_bytes"
cmd "bench/benchtool churn $orvi_port <guest key> <operator key> 1 $((secs + 2)) 100000000 $text_bytes $reply_bytes $pace"

# ------------------------------------------------------------------------------------------------
meta load_after "$(cut -d' ' -f1-3 /proc/loadavg)"
meta info_connections_closed_under_load "wrk socket errors (a server closing a kept-alive connection shows as a read error): $(awk '$1 == "run" && $2 ~ /_errors$/ && $2 !~ /nginx/ { n += $3 } END { print n + 0 }' "$results") in all room-server runs, $(awk '$1 == "run" && $2 ~ /nginx_errors$/ { n += $3 } END { print n + 0 }' "$results") in all nginx runs; the change clients had to reconnect $reconnects times"
cmd "BENCH_RUNS=$runs BENCH_DISK_RUNS=$disk_runs BENCH_DISK_SECONDS=$disk_secs BENCH_E_RUNS=$e_runs BENCH_SECONDS=$secs BENCH_IDLE=$idle bench/run.sh   # all of the above"
echo
python3 "$bench/summarize.py" "$results" "$bench/REPORT.md"
echo
log "results written to bench/REPORT.md"
