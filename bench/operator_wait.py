#!/usr/bin/env python3
"""Held operator requests, measured: (a) the time from a guest's POST of a turn to `orvi next`
returning, and (b) the room server's memory and CPU with 64 held GET /ops/pending?wait=15 requests and
nothing happening, against the same server idle.

Run from the repository on a free 127.0.0.1:18742 (for example inside `unshare --net`):
    ORVI_BIN=build/rel/orvi python3 bench/operator_wait.py
BENCH_ROUNDS (20) sets the rounds of (a); BENCH_SECONDS (30) the length of each window of (b).
The guest's side is a plain HTTP client (http.client), not a browser.
"""

import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

BIN = os.path.abspath(os.environ.get("ORVI_BIN", "build/rel/orvi"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "20"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "30"))
HELD = 64
ADDRESS = ("127.0.0.1", 18742)
TICKS = os.sysconf("SC_CLK_TCK")


def request(method, path, key, body=None, timeout=30):
    conn = http.client.HTTPConnection(*ADDRESS, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers={"Authorization": "Bearer " + key})
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def vmrss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def window(pid):
    """VmRSS at the end and CPU seconds used over one window of SECONDS."""
    before = cpu_seconds(pid)
    time.sleep(SECONDS)
    return vmrss_kib(pid), cpu_seconds(pid) - before


def start_server(data):
    env = dict(os.environ, ORVI_DATA=data)
    proc = subprocess.Popen([BIN, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            if request("GET", "/healthz", "")[0] == 200:
                return proc, env
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def next_latency(env, guest, operator_key):
    """Rounds of: `orvi next 30` waiting, a guest's POST, the time until next has returned."""
    took = []
    for n in range(ROUNDS):
        proc = subprocess.Popen([BIN, "next", "30"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # next's held request is in place
        tid = "%032x" % (0xbe0000 + n)
        started = time.monotonic()
        status, _ = request("POST", "/v1/turns", guest, json.dumps({"id": tid, "text": "ping"}).encode())
        proc.wait(timeout=30)
        took.append(time.monotonic() - started)
        assert status == 204 and proc.returncode == 0
        reply = json.dumps({"id": tid, "text": "pong"}).encode()
        assert request("POST", "/ops/reply", operator_key, reply)[0] == 204
    return took


def hold(operator_key, stop):
    """Keeps one GET /ops/pending?wait=15 held on its own connection until stop is set."""
    conn = http.client.HTTPConnection(*ADDRESS, timeout=30)
    try:
        while not stop.is_set():
            conn.request("GET", "/ops/pending?wait=15", headers={"Authorization": "Bearer " + operator_key})
            conn.getresponse().read()
    except (OSError, http.client.HTTPException):
        pass  # the server is being stopped
    finally:
        conn.close()


def main():
    scratch = tempfile.mkdtemp(prefix="orvi-bench-wait-")
    data = os.path.join(scratch, "data")
    proc, env = start_server(data)
    try:
        with open(os.path.join(data, "room.json")) as f:
            room = json.load(f)
        guest, operator_key = room["guest"], room["operator"]

        took = next_latency(env, guest, operator_key)
        print("a: guest POST to `orvi next` returning, %d rounds: median %.1f ms (min %.1f, max %.1f)" % (
            len(took), 1000 * statistics.median(took), 1000 * min(took), 1000 * max(took)))

        time.sleep(2)
        idle_rss, idle_cpu = window(proc.pid)
        stop = threading.Event()
        holders = [threading.Thread(target=hold, args=(operator_key, stop), daemon=True) for _ in range(HELD)]
        for t in holders:
            t.start()
        time.sleep(2)
        held_rss, held_cpu = window(proc.pid)
        print("b: over %.0f s: idle VmRSS %d KiB, CPU %.2f s; %d held waits VmRSS %d KiB, CPU %.2f s" % (
            SECONDS, idle_rss, idle_cpu, HELD, held_rss, held_cpu))
        stop.set()
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
