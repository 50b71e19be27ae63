"""The Windows executable under wine, against a Linux room server and on its own.

ORVI_EXE names orvi.exe, ORVI_BIN a Linux orvi, ORVI_GOFMT_EXE a Windows gofmt.exe; WINEPREFIX a
prefix made for this build (the environment comes from CTest). Each wine start-up costs a second or
more, so the checks are grouped by launch: one bridge, one server with the operator commands, one
server killed mid-traffic and started again.
"""

import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from harness import HOST, PORT, bearer, room_keys  # noqa: E402

TURNS = "/v1/turns"
LAUNCH_WAIT = 20.0  # seconds allowed for the shell's URL handler to reach the recorder
WINE_RUN = 60.0     # seconds allowed for one operator command under wine
KILL_TURNS = 45     # turns asked and answered before the kill at most (the room keeps 96)
KILL_AFTER = 20.0   # seconds of traffic at most before the kill
ORDER_WAIT = 30.0   # seconds allowed for a handshake that waits for a certificate order


def exe():
    path = os.environ.get("ORVI_EXE", "")
    if not os.path.isfile(path):
        raise RuntimeError("ORVI_EXE must name orvi.exe (got %r)" % path)
    return path


def wine_path(path):
    """The name wine gives a Linux path: the Z: drive holds the whole file system."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def public_host():
    return os.environ.get("ORVI_PUBLIC_HOST") or "orvi.example"


def wine_command():
    return ["wine", exe()]


def entry(turn_id, text):
    return json.dumps({"id": turn_id, "text": text}, ensure_ascii=False).encode()


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection(HOST, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, dict(res.getheaders()), res.read()
    finally:
        conn.close()


def run_wine(args, env, stdin=b""):
    """One operator command under wine, to its end."""
    proc = subprocess.run([*wine_command(), *args], input=stdin, env=env, capture_output=True, timeout=WINE_RUN)
    return proc.returncode, proc.stdout, proc.stderr


def setUpModule():
    # The shell's URL handler of this prefix runs a recorder instead of a browser.
    global RECORDS, LAUNCHES
    RECORDS = tempfile.mkdtemp(prefix="orvi-wine-")
    LAUNCHES = os.path.join(RECORDS, "launches")
    recorder = os.path.join(RECORDS, "recorder.sh")
    with open(recorder, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % LAUNCHES)
    os.chmod(recorder, 0o755)
    subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d", recorder,
                    "/f"], check=True, capture_output=True, timeout=WINE_RUN)


def tearDownModule():
    # Ends the prefix's wine server and whatever of ours still runs in it, so nothing outlives the test.
    subprocess.run(["wineserver", "-k"], capture_output=True, timeout=WINE_RUN)
    shutil.rmtree(RECORDS, ignore_errors=True)


class BridgeUnderWine(unittest.TestCase):
    """orvi.exe local-test relaying to a Linux `orvi serve`: banner, browser launch, guard, relay with
    ETag and 304, and Go formatting with gofmt.exe from PATH, all in one launch."""

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.guest, _ = room_keys(cls.server.room_file)
        gofmt_dir = os.path.dirname(os.environ["ORVI_GOFMT_EXE"])
        cls.bridge = harness.Bridge(no_browser=None, command=wine_command(),
                                    env_updates={"WINEPATH": wine_path(gofmt_dir), "GOROOT": None})
        cls.addClassCleanup(cls.bridge.stop)
        cls.bridge.start()

    def test_banner_and_browser_launch(self):
        self.assertEqual(self.bridge.banner, harness.banner(self.bridge.url))
        deadline = time.monotonic() + LAUNCH_WAIT
        while not os.path.exists(LAUNCHES) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(LAUNCHES) as f:
            self.assertEqual(f.read(), self.bridge.url + "\n")

    def test_guard(self):
        b = self.bridge
        status, _, body = request(b.port, "GET", "/local/info")
        self.assertEqual((status, body), (200, b'{"desktop":true}\n'))
        res = b.raw(b.request_bytes("/local/info", host=b"localhost:%d" % b.port))
        self.assertEqual(res.status, 403)
        status, _, _ = request(b.port, "GET", "/local/info", headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403)

    def test_relay_with_etag_and_304(self):
        port = self.bridge.port
        status, _, body = request(port, "POST", TURNS, entry("7" * 32, "سلام از ویندوز"), bearer(self.guest))
        self.assertEqual((status, body), (204, b""))
        status, headers, body = request(port, "GET", TURNS, headers=bearer(self.guest))
        self.assertEqual(status, 200)
        direct = request(PORT, "GET", TURNS, headers=bearer(self.guest))
        self.assertEqual((headers["ETag"], body), (direct[1]["ETag"], direct[2]))
        self.assertIn("سلام از ویندوز", body.decode())
        status, headers, body = request(port, "GET", TURNS, headers={**bearer(self.guest),
                                                                     "If-None-Match": headers["ETag"]})
        self.assertEqual((status, body), (304, b""))

    def test_formatting_with_gofmt_exe_as_on_linux(self):
        # The Windows formatter's answers, through the bridge, are those of Linux's gofmt on the same
        # code: a whole file, a fragment, and an error (its positions without the file name).
        b = self.bridge
        ui = {"Origin": b.origin, "X-Orvi-UI": "1", "Content-Type": "application/json"}
        for code in ("package main\nfunc  main( ){x:=1\n_ = x}", "x :=   1", "func ("):
            with self.subTest(code=code):
                ran = subprocess.run(["gofmt"], input=code.encode(), capture_output=True, timeout=WINE_RUN)
                status, _, body = request(b.port, "POST", "/local/format", json.dumps({"code": code}).encode(), ui)
                if ran.returncode == 0:
                    self.assertEqual((status, json.loads(body)["code"]), (200, ran.stdout.decode()))
                else:
                    lines = [line.removeprefix("<standard input>:") for line in ran.stderr.decode().splitlines()]
                    self.assertEqual((status, json.loads(body)["error"]), (422, "\n".join(filter(None, lines))))


class ServerUnderWine(unittest.TestCase):
    """orvi.exe serve with the operator commands, each under wine, against the same data folder."""

    def start_server(self, data_dir):
        server = harness.Server(data_dir=data_dir, command=wine_command(),
                                env=harness.make_env(wine_path(data_dir)))
        server.start()
        return server

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="orvi-wine-serve-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.data = os.path.join(self.scratch, "data")
        self.env = harness.make_env(wine_path(self.data))

    def test_serve_pending_reply_invite(self):
        server = self.start_server(self.data)
        self.addCleanup(server.stop)
        guest, operator = room_keys(server.room_file)
        turn = "a" * 32
        status, _, _ = request(PORT, "POST", TURNS, entry(turn, "پرسش"), bearer(guest))
        self.assertEqual(status, 204)

        code, out, err = run_wine(["pending"], self.env)
        self.assertEqual(code, 0, err)
        pending = json.loads(out)
        self.assertEqual((pending["pending"]["id"], pending["pending"]["text"]), (turn, "پرسش"))
        self.assertTrue(out.endswith(b"}\n") and b"\r" not in out, out)

        # The answer's bytes reach the room as sent: CR LF stays, a byte-order mark goes.
        answer = "پاسخ\r\nدوم".encode()
        code, out, err = run_wine(["reply", turn], self.env, stdin=b"\xef\xbb\xbf" + answer)
        self.assertEqual((code, err), (0, b""))
        _, _, body = request(PORT, "GET", TURNS, headers=bearer(guest))
        self.assertIn(json.dumps("پاسخ\r\nدوم", ensure_ascii=False).encode(), body)
        code, out, err = run_wine(["reply", turn], self.env, stdin=b"again")
        self.assertEqual((code, err), (1, b"operator request: 409 Conflict\n"))

        code, out, _ = run_wine(["invite"], self.env)
        self.assertEqual((code, out), (0, ("https://%s/#%s\n" % (public_host(), guest)).encode()))
        code, out, _ = run_wine(["pending"], self.env)
        self.assertEqual((code, out), (0, b'{"pending":null}\n'))

        # The room file is the last state, whole, with no temporary file beside it.
        with open(server.room_file, "rb") as f:
            record = json.loads(f.read())
        self.assertEqual(record["operator"], operator)
        self.assertEqual(harness.temp_files(self.data), [])

    def test_acknowledged_changes_survive_a_killed_server(self):
        server = self.start_server(self.data)
        self.addCleanup(shutil.rmtree, server.scratch, True)
        guest, operator = room_keys(server.room_file)
        acknowledged = {}  # turn ID -> its answer, or None while unanswered
        stop = threading.Event()

        def traffic():
            # Turns and their answers on one kept-alive connection, each recorded once its 204 is in.
            conn = http.client.HTTPConnection(HOST, PORT, timeout=10)
            try:
                for i in range(KILL_TURNS):
                    turn = "%032x" % (i + 1)
                    for path, key, done in ((TURNS, guest, None), ("/ops/reply", operator, "answer %d" % i)):
                        if stop.is_set():
                            return
                        conn.request("POST", path, body=entry(turn, done or "turn %d" % i), headers=bearer(key))
                        res = conn.getresponse()
                        res.read()
                        if res.status != 204:
                            return
                        acknowledged[turn] = done
            except (OSError, http.client.HTTPException):
                pass  # the server was killed
            finally:
                conn.close()

        writer = threading.Thread(target=traffic)
        writer.start()
        deadline = time.monotonic() + KILL_AFTER
        while len(acknowledged) < KILL_TURNS // 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        os.kill(server.proc.pid, signal.SIGKILL)
        server.proc.wait(timeout=10)
        stop.set()
        writer.join(timeout=15)
        self.assertGreaterEqual(len(acknowledged), KILL_TURNS // 3, "too little traffic before the kill")
        self.assertTrue(harness.wait_for_free_port(), "the killed server still holds the port")

        again = self.start_server(self.data)
        self.addCleanup(again.stop)
        status, _, body = request(PORT, "GET", TURNS, headers=bearer(guest))
        self.assertEqual(status, 200)
        kept = {t["id"]: t.get("reply") for t in json.loads(body)}
        for turn, answer in acknowledged.items():
            self.assertIn(turn, kept)
            if answer is not None:
                self.assertEqual(kept[turn], answer)


class TrustUnderWine(unittest.TestCase):
    """The outbound client trusts the Windows certificate store: `orvi.exe serve-public` reaches an
    ACME directory whose certificate comes from a new test CA only once that CA is in the store."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="orvi-wine-trust-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        run = lambda *args: subprocess.run(args, cwd=self.scratch, check=True, capture_output=True, timeout=60)
        # A CA of this run alone (a rerun must start untrusted) and a certificate for localhost.
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Orvi wine test CA")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost")
        with open(os.path.join(self.scratch, "ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        run("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "leaf.pem", "-days", "2", "-extfile", "ext")
        run("openssl", "x509", "-in", "ca.pem", "-outform", "der", "-out", "ca.der")
        self.authority = FakeAuthority(os.path.join(self.scratch, "leaf.pem"), os.path.join(self.scratch, "leaf.key"))
        self.addCleanup(self.authority.stop)

    def first_order(self, name):
        """Starts serve-public on a new data folder, asks the TLS front for the public name (which starts
        a certificate order) and returns what the authority saw and the server's standard error."""
        data = os.path.join(self.scratch, name)
        env = harness.make_env(wine_path(data))
        env["ORVI_ACME_DIRECTORY"] = "https://localhost:%d/directory" % self.authority.port
        for var in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            env.pop(var, None)
        server = harness.Server(data_dir=data, args=("serve-public",), command=wine_command(), env=env)
        server.start()
        try:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            with socket.create_connection((HOST, 18743), timeout=ORDER_WAIT) as raw:
                try:
                    with context.wrap_socket(raw, server_hostname=public_host()):
                        pass
                except (OSError, ssl.SSLError):
                    pass  # no certificate could be had
            return self.authority.seen(), server.stderr()
        finally:
            server.stop()

    def test_roots_come_from_the_windows_store(self):
        seen, err = self.first_order("untrusted")
        self.assertEqual(seen["requests"], [], err)
        self.assertGreater(seen["refused"], 0, err)

        trusted = subprocess.run(["wine", os.environ["ORVI_PLATFORM_TEST_EXE"], "--child", "trust-root",
                                  wine_path(os.path.join(self.scratch, "ca.der"))], capture_output=True,
                                 timeout=WINE_RUN)
        self.assertEqual(trusted.returncode, 0, trusted.stderr)
        seen, err = self.first_order("trusted")
        self.assertIn("GET /directory", seen["requests"], err)


class FakeAuthority:
    """A TLS server on a loopback port that stands for an ACME directory: it counts the handshakes that a
    client refused, notes each request line, and answers 503 so that the order ends at once."""

    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols(["http/1.1"])
        self.listener = socket.create_server((HOST, 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.requests, self.refused = [], 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            conn.settimeout(5)
            try:
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    line = tls.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
                    with self.lock:
                        self.requests.append(line.rsplit(" ", 1)[0])
                    tls.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/problem+json\r\n"
                                b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
            except (OSError, ssl.SSLError):
                with self.lock:
                    self.refused += 1
            finally:
                conn.close()

    def seen(self):
        with self.lock:
            return {"requests": list(self.requests), "refused": self.refused}

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)
        self.listener.close()


if __name__ == "__main__":
    unittest.main()
