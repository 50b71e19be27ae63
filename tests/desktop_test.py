"""The desktop bridge from outside: its banner and browser launcher, the local guard, its own routes, the
turn relay against a real room server and against a scripted upstream, and the mode without an argument
inside a private network namespace."""

import gzip
import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import (BAD_KEY, DECODE_FAILED, JSON_TYPE, METHOD_NOT_ALLOWED_BODY, NOT_FOUND_BODY, SECURITY_HEADERS,
                     TEXT_PLAIN, UPSTREAM_UNREACHABLE, Answer, Bridge, FakeUpstream, Server, bearer, encode_json,
                     error_body, room_keys, send_while_reading)

TURNS = "/v1/turns"
INFO_BODY = b'{"desktop":true}\n'
FORBIDDEN_BODY = b"Forbidden\n"
RELAY_BODY_CAP = 288256
RELAYED_REPLY_CAP = 83009536
KEY = "0123456789abcdef" * 4           # well formed, and not the key of any room
TURN_ID = "abcdef0123456789" * 2
LAUNCH_WAIT = 5.0                     # seconds allowed for the browser launcher to show up
CANCEL_WAIT = 5.0                     # seconds allowed for the bridge to drop the upstream exchange
SLOW_ANSWER = 6.0                     # seconds a slow upstream takes to answer


def other_port(port):
    return port + 1 if port < 65535 else port - 1


def entry(turn_id, text):
    return json.dumps({"id": turn_id, "text": text}, ensure_ascii=False).encode()


class Checks:
    """Assertions shared by the test classes; mixed into unittest.TestCase."""

    def assert_secure(self, res):
        for name, value in SECURITY_HEADERS:
            self.assertEqual(res.header(name), value, name)

    def assert_forbidden(self, res):
        """The local guard's refusal."""
        self.assertEqual(res.status, 403, res)
        self.assertEqual(res.header("Content-Type"), TEXT_PLAIN)
        self.assertEqual(res.body, FORBIDDEN_BODY)
        self.assert_secure(res)

    def assert_error(self, res, status, message):
        self.assertEqual(res.status, status, res)
        self.assertEqual(res.header("Content-Type"), JSON_TYPE)
        self.assertEqual(res.body, error_body(message))
        self.assert_secure(res)

    def assert_relayed(self, res, status, etag, body):
        """A reply of the relay: the upstream's status, tag and body, always as JSON."""
        self.assertEqual(res.status, status, res)
        self.assertEqual(res.header("Content-Type"), JSON_TYPE)
        self.assertEqual(res.header("ETag"), etag)
        self.assertEqual(res.body, body)
        self.assert_secure(res)


def read_until(conn, done, timeout):
    """Everything a raw connection receives until done(data) holds, the peer closes or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    data = conn.buf
    conn.buf = b""
    for _ in range(100000):
        if done(data):
            break
        left = deadline - time.monotonic()
        if left <= 0:
            break
        conn.sock.settimeout(left)
        try:
            chunk = conn.sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return data


# The browser launcher: a stand-in xdg-open first on PATH that notes each start in a file of its own.
LAUNCHER = """#!/bin/sh
printf '%%s\\n' "$#" "$@" >"%(log)s/launch.$$.tmp"
mv "%(log)s/launch.$$.tmp" "%(log)s/launch.$$"
echo "launcher output"
echo "launcher error" >&2
sleep %(sleep)s
: >"%(log)s/done.$$"
exit 3
"""


class Launcher:
    """A folder with the stand-in launcher (or none) and the notes of its starts."""

    def __init__(self, sleep=0, present=True):
        self.dir = tempfile.mkdtemp(prefix="orvi-launcher-")
        self.bin = os.path.join(self.dir, "bin")
        self.log = os.path.join(self.dir, "log")
        os.mkdir(self.bin)
        os.mkdir(self.log)
        if present:
            path = os.path.join(self.bin, "xdg-open")
            with open(path, "w") as f:
                f.write(LAUNCHER % {"log": self.log, "sleep": sleep})
            os.chmod(path, 0o755)

    def path(self, keep_system=True):
        """PATH with the stand-in first (or alone)."""
        return self.bin + (os.pathsep + os.environ.get("PATH", "") if keep_system else "")

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def files(self, prefix):
        return sorted(n for n in os.listdir(self.log) if n.startswith(prefix) and not n.endswith(".tmp"))

    def launches(self):
        """The argument lists of the starts so far (the count first, then the arguments)."""
        out = []
        for name in self.files("launch."):
            with open(os.path.join(self.log, name)) as f:
                out.append(f.read().split("\n")[:-1])
        return out

    def wait(self, prefix, timeout=LAUNCH_WAIT):
        deadline = time.monotonic() + timeout
        for _ in range(int(timeout / 0.02) + 1):
            if self.files(prefix) or time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        return bool(self.files(prefix))


def zombie_children(pid):
    """PIDs of the ended but unreaped children of process pid."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        if fields[0] == b"Z" and int(fields[1]) == pid:
            out.append(int(name))
    return out


class StartAndBrowser(Checks, unittest.TestCase):
    """The banner on standard output and the browser launcher that ORVI_NO_BROWSER switches off."""

    SWITCH = (
        # ORVI_NO_BROWSER (None: unset), launcher started
        ("1", False),
        ("true", True),
        ("01", True),
        ("", True),
        (None, True),
    )

    def start(self, launcher, no_browser, keep_system_path=True):
        bridge = Bridge(no_browser=no_browser, env_updates={"PATH": launcher.path(keep_system_path)})
        self.addCleanup(bridge.stop)
        return bridge.start()

    def test_banner_and_launcher_follow_the_switch(self):
        for value, launched in self.SWITCH:
            with self.subTest(ORVI_NO_BROWSER=value):
                launcher = Launcher()
                self.addCleanup(launcher.remove)
                bridge = self.start(launcher, value)
                self.assertEqual(bridge.banner, harness.banner(bridge.url))
                res = bridge.request("GET", "/local/info")
                self.assertEqual((res.status, res.body), (200, INFO_BODY))
                if launched:
                    self.assertTrue(launcher.wait("done."), "no launcher started")
                    self.assertEqual(launcher.launches(), [["1", bridge.url]])
                else:
                    # The launcher is started before serving begins, so one second after a reply is ample.
                    time.sleep(1.0)
                    self.assertEqual(launcher.launches(), [])
                self.assertTrue(bridge.running())
                bridge.stop()
                # The launcher writes to the null device, so the banner stays the only output.
                self.assertEqual(bridge.stdout_rest, b"")
                self.assertNotIn(b"launcher", bridge.stderr())

    def test_a_running_launcher_neither_delays_serving_nor_stays_a_zombie(self):
        launcher = Launcher(sleep=2)
        self.addCleanup(launcher.remove)
        bridge = self.start(launcher, None)
        self.assertTrue(launcher.wait("launch."), "no launcher started")
        res = bridge.request("GET", "/local/info")
        self.assertEqual((res.status, res.body), (200, INFO_BODY))
        self.assertFalse(launcher.files("done."), "the reply waited for the launcher to end")
        self.assertTrue(launcher.wait("done.", timeout=10.0), "the launcher did not end")
        deadline = time.monotonic() + 3.0
        for _ in range(150):
            if not zombie_children(bridge.proc.pid) or time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        self.assertEqual(zombie_children(bridge.proc.pid), [], "the ended launcher was not reaped")
        self.assertTrue(bridge.running())

    def test_missing_launcher_leaves_the_bridge_serving(self):
        launcher = Launcher(present=False)
        self.addCleanup(launcher.remove)
        bridge = self.start(launcher, None, keep_system_path=False)
        res = bridge.request("GET", "/local/info")
        self.assertEqual((res.status, res.body), (200, INFO_BODY))
        self.assertTrue(bridge.running())
        bridge.stop()
        self.assertEqual(bridge.stdout_rest, b"")


class LocalSurface(Checks, unittest.TestCase):
    """The local guard and the bridge's own routes; nothing listens upstream here. The bridge runs without
    ORVI_DATA in a working directory of its own, which it must leave empty."""

    @classmethod
    def setUpClass(cls):
        cls.cwd = tempfile.mkdtemp(prefix="orvi-bridge-cwd-")
        cls.addClassCleanup(shutil.rmtree, cls.cwd, True)
        cls.bridge = Bridge(unset_data=True, cwd=cls.cwd)
        cls.addClassCleanup(cls.bridge.stop)
        cls.bridge.start()

    def refused_hosts(self):
        b = self.bridge
        return (b"localhost:%d" % b.port, b"127.0.0.1", b"127.0.0.1:%d" % other_port(b.port),
                b"127.0.0.2:%d" % b.port, b"[::1]:%d" % b.port, b"127.0.0.1:0%d" % b.port)

    def refused_origins(self):
        b = self.bridge
        return ("null", "http://127.0.0.1:%d" % other_port(b.port), "http://localhost:%d" % b.port,
                "https://127.0.0.1:%d" % b.port, b.origin + "/", "HTTP://127.0.0.1:%d" % b.port, "http://127.0.0.1")

    # Paths with and without routes; the guard answers before the router looks at any of them.
    GUARDED = (("GET", "/"), ("GET", "/local/info"), ("GET", "/no/such/path"), ("GET", TURNS), ("POST", TURNS),
               ("GET", "/healthz"), ("DELETE", "/local/info"), ("POST", "/local/format"))

    def test_wrong_host_is_forbidden_on_every_path(self):
        for host in self.refused_hosts():
            for method, path in self.GUARDED:
                with self.subTest(host=host, method=method, path=path):
                    extra = b"Authorization: Bearer " + KEY.encode() + b"\r\nContent-Length: 2\r\n"
                    res = self.bridge.raw(self.bridge.request_bytes(path, extra, method.encode(), host=host) + b"{}")
                    self.assert_forbidden(res)

    def test_malformed_host_is_refused_on_every_path(self):
        # A Host that is not host[:port] is refused by the HTTP layer, before the guard or a route.
        host = b"127.0.0.1:%d." % self.bridge.port
        for method, path in self.GUARDED:
            with self.subTest(method=method, path=path):
                extra = b"Authorization: Bearer " + KEY.encode() + b"\r\nContent-Length: 2\r\n"
                res = self.bridge.raw(self.bridge.request_bytes(path, extra, method.encode(), host=host) + b"{}")
                self.assertEqual((res.status, res.body), (400, b"400 Bad Request"), res)

    def test_request_without_host_is_forbidden(self):
        b = self.bridge
        for path in ("/local/info", "/no/such/path"):
            with self.subTest(path=path):
                self.assert_forbidden(b.raw(b.request_bytes(path, host=b"", version=b"HTTP/1.0")))
        res = b.raw(b.request_bytes("/local/info", version=b"HTTP/1.0"))
        self.assertEqual((res.status, res.body), (200, INFO_BODY))

    def test_foreign_origin_is_forbidden(self):
        for origin in self.refused_origins():
            for method, path in self.GUARDED:
                with self.subTest(origin=origin, method=method, path=path):
                    res = self.bridge.request(method, path, body=b"{}" if method == "POST" else None,
                                              headers={"Origin": origin})
                    self.assert_forbidden(res)

    def test_no_origin_empty_origin_and_own_origin_pass(self):
        b = self.bridge
        for extra in (b"", b"Origin:\r\n", b"Origin: \r\n", b"Origin: " + b.origin.encode() + b"\r\n"):
            with self.subTest(extra=extra):
                res = b.raw(b.request_bytes("/local/info", extra))
                self.assertEqual((res.status, res.body), (200, INFO_BODY))
                self.assertEqual(res.header("Content-Type"), JSON_TYPE)
                self.assert_secure(res)

    def test_local_info(self):
        b = self.bridge
        with b.connect() as c:
            # A body after the HEAD reply would show up in front of the next reply.
            c.send(b.request_bytes("/local/info", method=b"HEAD") + b.request_bytes("/local/info"))
            head = c.read_response(head=True)
            get = c.read_response()
        self.assertEqual((get.status, get.body), (200, INFO_BODY))
        self.assertEqual(get.header("Content-Type"), JSON_TYPE)
        self.assert_secure(get)
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("Content-Type"), JSON_TYPE)
        # A query string and the key that the page sends change nothing.
        res = b.request("GET", "/local/info?x=1", headers=bearer("nonsense"))
        self.assertEqual((res.status, res.body), (200, INFO_BODY))

    def test_page_files_are_served(self):
        for path, name, ctype in (("/", "index.html", "text/html; charset=utf-8"),
                                  ("/?x=1", "index.html", "text/html; charset=utf-8"),
                                  ("/app.js", "app.js", "text/javascript; charset=utf-8"),
                                  ("/style.css", "style.css", "text/css; charset=utf-8")):
            with self.subTest(path=path):
                res = self.bridge.request("GET", path)
                self.assertEqual((res.status, res.body), (200, harness.ui_file(name)))
                self.assertEqual(res.header("Content-Type"), ctype)
                self.assert_secure(res)

    def test_room_server_routes_are_absent(self):
        for method, path in (("GET", "/healthz"), ("GET", "/ops/pending"), ("POST", "/ops/reply"),
                             ("GET", "/local"), ("GET", "/local/info/"), ("GET", "/v1/turns/"),
                             ("GET", "/download/OrviChat.exe")):
            with self.subTest(method=method, path=path):
                res = self.bridge.request(method, path, body=b"{}" if method == "POST" else None,
                                          headers=bearer(KEY))
                self.assertEqual((res.status, res.body), (404, NOT_FOUND_BODY.encode()))
                self.assertEqual(res.header("Content-Type"), TEXT_PLAIN)
                self.assert_secure(res)

    def test_other_methods_get_405(self):
        for method, path, allow in (("POST", "/local/info", "GET, HEAD"), ("GET", "/local/format", "POST"),
                                    ("PUT", TURNS, "GET, HEAD, POST"), ("DELETE", TURNS, "GET, HEAD, POST"),
                                    ("POST", "/", "GET, HEAD")):
            with self.subTest(method=method, path=path):
                res = self.bridge.request(method, path, headers=bearer(KEY))
                self.assertEqual((res.status, res.body), (405, METHOD_NOT_ALLOWED_BODY.encode()))
                self.assertEqual(res.header("Allow"), allow)
                self.assert_secure(res)

    def test_upstream_down_gives_502(self):
        harness.wait_for_free_port()
        for method, body in (("GET", None), ("POST", entry(TURN_ID, "سلام"))):
            with self.subTest(method=method):
                started = time.monotonic()
                res = self.bridge.request(method, TURNS, body=body, headers=bearer(KEY), timeout=25)
                self.assertLess(time.monotonic() - started, 10.0)
                self.assert_error(res, 502, UPSTREAM_UNREACHABLE)

    def test_working_directory_stays_empty(self):
        b = self.bridge
        b.request("GET", "/local/info")
        b.request("GET", TURNS, headers=bearer(KEY), timeout=25)
        self.assertEqual(os.listdir(self.cwd), [])
        self.assertTrue(b.running())


class RelayToRoomServer(Checks, unittest.TestCase):
    """The relay in local-test mode in front of a real room server."""

    @classmethod
    def setUpClass(cls):
        harness.wait_for_free_port()
        cls.server = Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.guest, cls.operator = room_keys(cls.server.room_file)
        cls.bridge = Bridge()
        cls.addClassCleanup(cls.bridge.stop)
        cls.bridge.start()

    def direct(self):
        """The turn list as the room server itself gives it."""
        return harness.request("GET", TURNS, headers=bearer(self.guest))

    def assert_same_list(self, res):
        own = self.direct()
        self.assert_relayed(res, 200, own.header("ETag"), own.body)

    def test_turns_are_added_and_listed_through_the_bridge(self):
        b = self.bridge
        self.assert_same_list(b.request("GET", TURNS, headers=bearer(self.guest)))
        first, second = "1" * 32, "2" * 32
        res = b.request("POST", TURNS, body=entry(first, "سلام <b>"), headers=bearer(self.guest))
        self.assertEqual((res.status, res.body), (204, b""))
        self.assert_secure(res)
        # Member names match without regard to case and reach the room as "id" and "text".
        res = b.request("POST", TURNS, body=('{"ID":"%s","TEXT":"دوم"}' % second).encode(),
                        headers=bearer(self.guest))
        self.assertEqual(res.status, 204, res)
        listed = b.request("GET", TURNS, headers=bearer(self.guest))
        self.assert_same_list(listed)
        turns = json.loads(listed.body)
        self.assertEqual([(t["id"], t["text"]) for t in turns[-2:]], [(first, "سلام <b>"), (second, "دوم")])
        # The room's own refusals come back unchanged.
        res = b.request("POST", TURNS, body=entry(first, "again"), headers=bearer(self.guest))
        self.assert_error(res, 409, harness.DUPLICATE_ID)
        self.assertEqual(res.header("ETag"), "")

    def test_key_that_is_not_the_rooms_gets_the_rooms_401(self):
        for method, body in (("GET", None), ("POST", entry("3" * 32, "x"))):
            with self.subTest(method=method):
                res = self.bridge.request(method, TURNS, body=body, headers=bearer(KEY))
                self.assert_relayed(res, 401, "", error_body(BAD_KEY))
        res = self.bridge.request("GET", TURNS, headers=bearer(self.operator))
        self.assertEqual(res.status, 401)

    def test_extra_member_is_refused_and_changes_nothing(self):
        before = self.direct()
        body = ('{"id":"%s","text":"x","extra":1}' % ("4" * 32)).encode()
        res = self.bridge.request("POST", TURNS, body=body, headers=bearer(self.guest))
        self.assert_error(res, 400, DECODE_FAILED)
        after = self.direct()
        self.assertEqual((after.body, after.header("ETag")), (before.body, before.header("ETag")))

    def test_current_tag_gives_304_without_body(self):
        b = self.bridge
        tag = self.direct().header("ETag")
        auth = b"Authorization: Bearer " + self.guest.encode() + b"\r\n"
        with b.connect() as c:
            # A body after the 304 would show up in front of the next reply.
            c.send(b.request_bytes(TURNS, auth + b"If-None-Match: " + tag.encode() + b"\r\n")
                   + b.request_bytes(TURNS, auth + b'If-None-Match: "no such tag"\r\n'))
            unchanged = c.read_response()
            full = c.read_response()
        self.assert_relayed(unchanged, 304, tag, b"")
        self.assertFalse(unchanged.has("Content-Length") and unchanged.header("Content-Length") != "0")
        self.assert_same_list(full)


class RelayToFakeUpstream(Checks, unittest.TestCase):
    """The relay in local-test mode in front of a scripted upstream that records what reaches it."""

    @classmethod
    def setUpClass(cls):
        harness.wait_for_free_port()
        cls.upstream = FakeUpstream()
        cls.addClassCleanup(cls.upstream.stop)
        cls.upstream.start()
        cls.bridge = Bridge()
        cls.addClassCleanup(cls.bridge.stop)
        cls.bridge.start()

    def setUp(self):
        self.upstream.answer = self.default_answer
        self.upstream.take()
        self.upstream.peer_closed.clear()

    @staticmethod
    def default_answer(req):
        if req.method == "POST":
            return Answer(204)
        return Answer(200, [("ETag", '"7"'), ("Content-Type", "application/json; charset=utf-8")], b"[]\n")

    def only_request(self):
        got = self.upstream.take()
        self.assertEqual(len(got), 1, got)
        return got[0]

    def assert_upstream_request(self, req, method, key=KEY, tag=""):
        """Exactly the relay's three headers, with the upstream's own Host."""
        self.assertEqual(req.method, method)
        self.assertEqual(req.target, TURNS)
        self.assertEqual(req.header("Host"), "127.0.0.1:18742")
        self.assertEqual(req.header("Authorization"), "Bearer " + key)
        self.assertEqual(req.header("If-None-Match"), tag)
        self.assertEqual(req.header("Content-Type"), "application/json")

    # Headers of the browser that must stay with the bridge; their values are unlike anything a client
    # would send by itself.
    BROWSER_HEADERS = (
        ("Cookie", "session=browser-cookie"),
        ("X-Custom", "browser-custom"),
        ("Referer", "http://127.0.0.1/browser-referer"),
        ("Accept-Language", "fa-IR-browser"),
        ("User-Agent", "BrowserAgent/9.9"),
        ("Accept", "text/x-browser-accept"),
        ("Accept-Encoding", "x-browser-coding"),
        ("X-Orvi-UI", "1"),
        ("If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"),
        ("X-Forwarded-For", "203.0.113.9"),
    )

    # Names that the outbound client may send with values of its own.
    CLIENT_HEADERS = ("content-type", "accept", "accept-encoding", "user-agent")

    def assert_no_browser_header(self, req):
        for name, value in self.BROWSER_HEADERS + (("Origin", self.bridge.origin),
                                                   ("Content-Type", "text/x-browser-type")):
            if name.lower() not in self.CLIENT_HEADERS:
                self.assertFalse(req.has(name), "%s passed on: %r" % (name, req))
            self.assertNotIn(value, [v for _, v in req.headers], "%s passed on: %r" % (name, req))

    def test_get_reaches_upstream_as_a_request_of_its_own(self):
        b = self.bridge
        headers = "".join("%s: %s\r\n" % h for h in self.BROWSER_HEADERS)
        headers += "Origin: %s\r\nContent-Type: text/x-browser-type\r\nAuthorization: Bearer %s\r\n" % (
            b.origin, KEY)
        cases = (
            # name, path, extra header lines, tag expected upstream
            ("no tag", TURNS + "?since=5&x=1", "", ""),
            ("a tag", TURNS, 'If-None-Match: "3"\r\n', '"3"'),
            ("two tags", TURNS + "?", 'If-None-Match: "4"\r\nIf-None-Match: "5"\r\n', '"4"'),
            ("empty tag", TURNS, "If-None-Match:\r\n", ""),
        )
        for name, path, extra, tag in cases:
            with self.subTest(name):
                res = b.raw(b.request_bytes(path, (headers + extra).encode("latin-1")))
                self.assert_relayed(res, 200, '"7"', b"[]\n")
                req = self.only_request()
                self.assert_upstream_request(req, "GET", tag=tag)
                self.assertEqual(req.body, b"")
                self.assert_no_browser_header(req)

    def test_head_is_relayed_as_head(self):
        b = self.bridge
        auth = ("Authorization: Bearer %s\r\n" % KEY).encode()
        with b.connect() as c:
            c.send(b.request_bytes(TURNS, auth, method=b"HEAD") + b.request_bytes("/local/info"))
            head = c.read_response(head=True)
            after = c.read_response()
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("ETag"), '"7"')
        self.assertEqual(head.header("Content-Type"), JSON_TYPE)
        self.assertEqual((after.status, after.body), (200, INFO_BODY))
        self.assert_upstream_request(self.only_request(), "HEAD")

    # Request bodies and what the upstream must receive instead: the entry written anew.
    REENCODED = (
        ("persian", entry(TURN_ID, "سلام دنیا"), {"id": TURN_ID, "text": "سلام دنیا"}),
        ("names in capitals, other order", b'{"TEXT":"t","ID":"%s"}' % TURN_ID.encode(), {"id": TURN_ID, "text": "t"}),
        ("escapes", b'{"id":"%s","text":"\\u0628 <b> & </b> \\u2028\\t\\u0001 \\"q\\" \\\\ \\/"}' % TURN_ID.encode(),
         {"id": TURN_ID, "text": "\u0628 <b> & </b> \u2028\t\u0001 \"q\" \\ /"}),
        ("member twice", b'{"id":"%s","text":"first","text":"second"}' % TURN_ID.encode(),
         {"id": TURN_ID, "text": "second"}),
        ("null and missing", b'{"id":null}', {"id": "", "text": ""}),
        ("white space around", b' \r\n\t{ "id" : "%s" , "text" : "t" }\n \t' % TURN_ID.encode(),
         {"id": TURN_ID, "text": "t"}),
        ("not checked here", b'{"id":"not an id","text":""}', {"id": "not an id", "text": ""}),
    )

    def test_post_body_is_written_anew(self):
        for name, body, sent in self.REENCODED:
            with self.subTest(name):
                res = self.bridge.request("POST", TURNS, body=body,
                                          headers={**bearer(KEY), "Content-Type": "text/x-browser-type",
                                                   "Cookie": "session=browser-cookie"})
                self.assertEqual(res.status, 204, res)
                self.assertEqual(res.header("Content-Type"), JSON_TYPE)
                self.assertEqual(res.header("ETag"), "")
                self.assertEqual(res.body, b"")
                req = self.only_request()
                self.assert_upstream_request(req, "POST")
                self.assertEqual(req.body, encode_json(sent))
                self.assertFalse(req.has("Cookie"))

    def test_body_at_the_cap_passes(self):
        core = entry(TURN_ID, "x" * 1000)
        body = core + b" " * (RELAY_BODY_CAP - len(core))
        res = self.bridge.request("POST", TURNS, body=body, headers=bearer(KEY))
        self.assertEqual(res.status, 204, res)
        self.assertEqual(self.only_request().body, encode_json({"id": TURN_ID, "text": "x" * 1000}))

    def test_refused_bodies_never_reach_upstream(self):
        core = entry(TURN_ID, "x")
        cases = (
            ("extra member", b'{"id":"%s","text":"x","extra":1}' % TURN_ID.encode()),
            ("empty", b""),
            ("array", b"[]"),
            ("string", b'"x"'),
            ("null", b"null x"),
            ("number for text", b'{"id":"%s","text":5}' % TURN_ID.encode()),
            ("second value", core + b"{}"),
            ("stray character", core + b" x"),
            ("cut short", core[:-1]),
            ("one byte over the cap", core + b" " * (RELAY_BODY_CAP + 1 - len(core))),
        )
        b = self.bridge
        for name, body in cases:
            with self.subTest(name):
                head = b.request_bytes(TURNS, b"Authorization: Bearer %s\r\nContent-Length: %d\r\n" % (
                    KEY.encode(), len(body)), b"POST")
                with b.connect() as c:
                    res = send_while_reading(c, head + body)
                self.assert_error(res, 400, DECODE_FAILED)
                self.assertEqual(self.upstream.take(), [])

    def test_malformed_keys_never_reach_upstream(self):
        upper = KEY.upper()
        self.assertNotEqual(upper, KEY)
        values = (
            ("lower-case scheme", "bearer " + KEY),
            ("upper-case digits", "Bearer " + upper),
            ("key alone", KEY),
            ("no header", None),
            ("empty", ""),
            ("scheme alone", "Bearer"),
            ("63 digits", "Bearer " + KEY[:-1]),
            ("65 digits", "Bearer " + KEY + "0"),
            ("two blanks", "Bearer  " + KEY),
            ("tab", "Bearer\t" + KEY),
            ("other scheme", "Basic " + KEY),
            ("not hexadecimal", "Bearer " + "g" * 64),
            ("two keys", "Bearer " + KEY + "," + KEY),
        )
        for name, value in values:
            for method, body in (("GET", None), ("POST", entry(TURN_ID, "x")), ("POST", b"{")):
                with self.subTest(name, method=method, body=body):
                    headers = {} if value is None else {"Authorization": value}
                    res = self.bridge.request(method, TURNS, body=body, headers=headers)
                    self.assert_error(res, 401, BAD_KEY)
                    self.assertEqual(self.upstream.take(), [])
        # Only the first Authorization header counts.
        b = self.bridge
        for first, second, status in ((KEY, "x", 200), ("x", KEY, 401)):
            with self.subTest(first=first, second=second):
                res = b.raw(b.request_bytes(TURNS, ("Authorization: Bearer %s\r\nAuthorization: Bearer %s\r\n" % (
                    first, second)).encode()))
                self.assertEqual(res.status, status, res)
                if status == 200:
                    self.assert_upstream_request(self.only_request(), "GET")
                self.assertEqual(self.upstream.take(), [])

    # Upstream replies and what the browser gets: status, ETag and body pass; nothing else of the upstream's.
    UPSTREAM_REPLIES = (
        # name, status, upstream headers, upstream body, ETag expected, body expected
        ("list", 200, [("ETag", '"12"')], b'[{"id":"x"}]\n', '"12"', b'[{"id":"x"}]\n'),
        ("no tag", 200, [], b"[]\n", "", b"[]\n"),
        ("two tags", 200, [("ETag", '"8"'), ("ETag", '"9"')], b"[]\n", '"8"', b"[]\n"),
        ("not modified", 304, [("ETag", '"12"')], b"", '"12"', b""),
        ("added", 204, [], b"", "", b""),
        ("refused", 400, [], b'{"error":"bad"}\n', "", b'{"error":"bad"}\n'),
        ("key", 401, [("WWW-Authenticate", "Bearer")], b'{"error":"key"}\n', "", b'{"error":"key"}\n'),
        ("conflict", 409, [("ETag", '"3"')], b'{"error":"dup"}\n', '"3"', b'{"error":"dup"}\n'),
        ("queue full", 429, [("Retry-After", "5")], b'{"error":"full"}\n', "", b'{"error":"full"}\n'),
        ("server error", 500, [], b"plain text, not JSON", "", b"plain text, not JSON"),
        ("unavailable", 503, [], b"<html>down</html>", "", b"<html>down</html>"),
        ("redirect", 302, [("Location", "http://127.0.0.1:18742/elsewhere")], b"moved", "", b"moved"),
    )
    # Upstream headers that must not reach the browser; a second Cache-Control or CSP would also break
    # the security headers' once-each check.
    UPSTREAM_ONLY = [("Content-Type", "text/html"), ("Set-Cookie", "up=1"), ("X-Upstream", "1"),
                     ("Cache-Control", "public, max-age=60"), ("Content-Security-Policy", "default-src *"),
                     ("Access-Control-Allow-Origin", "*")]

    def test_upstream_reply_passes_through(self):
        for name, status, headers, body, etag, want in self.UPSTREAM_REPLIES:
            for method in ("GET", "POST"):
                with self.subTest(name, method=method):
                    self.upstream.answer = lambda req: Answer(status, headers + self.UPSTREAM_ONLY, body)
                    res = self.bridge.request(method, TURNS, body=entry(TURN_ID, "x") if method == "POST" else None,
                                              headers=bearer(KEY))
                    self.assert_relayed(res, status, etag, want)
                    for header in ("Set-Cookie", "X-Upstream", "Location", "WWW-Authenticate", "Retry-After",
                                   "Access-Control-Allow-Origin"):
                        self.assertFalse(res.has(header), header)
                    # A redirect is handed on, not followed.
                    self.assertEqual(len(self.upstream.take()), 1)

    def test_compressed_upstream_body_arrives_decoded(self):
        plain = ('[{"id":"%s","text":"%s"}]\n' % (TURN_ID, "سلام " * 500)).encode()

        def answer(req):
            if "gzip" in ",".join(req.all("Accept-Encoding")):
                return Answer(200, [("ETag", '"z"'), ("Content-Encoding", "gzip")], gzip.compress(plain))
            return Answer(200, [("ETag", '"z"')], plain)
        self.upstream.answer = answer
        res = self.bridge.request("GET", TURNS, headers={**bearer(KEY), "Accept-Encoding": "identity"})
        self.assert_relayed(res, 200, '"z"', plain)
        self.assertFalse(res.has("Content-Encoding"))
        req = self.only_request()
        self.assertIn("gzip", ",".join(req.all("Accept-Encoding")), "the client offers no gzip")

    def test_broken_upstream_gives_502(self):
        cases = (
            ("closed without a reply", Answer(close=True)),
            ("not HTTP", Answer(raw=b"this is not an HTTP reply\r\n\r\n")),
            ("cut inside the header", Answer(raw=b"HTTP/1.1 200 OK\r\nETag: \"1\"\r\n")),
        )
        for name, answer in cases:
            for method, body in (("GET", None), ("POST", entry(TURN_ID, "x"))):
                with self.subTest(name, method=method):
                    self.upstream.answer = lambda req: answer
                    res = self.bridge.request(method, TURNS, body=body, headers=bearer(KEY), timeout=25)
                    self.assert_error(res, 502, UPSTREAM_UNREACHABLE)
                    self.assertGreaterEqual(len(self.upstream.take()), 1)

    def test_long_upstream_body_is_cut_at_the_cap(self):
        # The body is passed on up to the cap and then cut off without its end, so the page cannot take
        # a truncated list for a whole one.
        pattern = bytes(range(251))  # a length that no power of two divides
        size = RELAYED_REPLY_CAP + 4096
        big = (pattern * (size // len(pattern) + 1))[:size]
        self.upstream.answer = lambda req: Answer(200, [("ETag", '"big"')], big)
        conn = http.client.HTTPConnection(harness.HOST, self.bridge.port, timeout=30)
        try:
            conn.request("GET", TURNS, headers=bearer(KEY))
            res = conn.getresponse()
            self.assertEqual(res.status, 200)
            self.assertEqual(res.getheader("ETag"), '"big"')
            digest, got, cut = hashlib.sha256(), 0, False
            for _ in range(RELAYED_REPLY_CAP // (1 << 20) + 100):
                try:
                    piece = res.read(1 << 20)
                except http.client.IncompleteRead as e:
                    piece, cut = e.partial, True
                digest.update(piece)
                got += len(piece)
                if cut or not piece:
                    break
        finally:
            conn.close()
        self.assertTrue(cut, "a body over the cap was passed on as whole")
        self.assertLessEqual(got, RELAYED_REPLY_CAP)
        self.assertGreater(got, RELAYED_REPLY_CAP - (1 << 20))  # all but what was in flight
        self.assertEqual(digest.hexdigest(), hashlib.sha256(memoryview(big)[:got]).hexdigest())

    def test_upstream_body_is_passed_on_as_it_arrives(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.upstream.answer = lambda req: Answer(200, [("ETag", '"s"')], pieces=[b'[{"id":', b'"x"}]\n'], gate=gate)
        b = self.bridge
        with b.connect() as c:
            c.send(b.request_bytes(TURNS, ("Authorization: Bearer %s\r\n" % KEY).encode()))
            data = read_until(c, lambda d: b'[{"id":' in d[d.find(b"\r\n\r\n"):], harness.SOCKET_TIMEOUT)
            self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:100])
            self.assertIn(b'[{"id":', data[data.find(b"\r\n\r\n"):], "the first piece was held back")
            gate.set()
            self.assertIn(b'"x"}]\n', read_until(c, lambda d: b'"x"}]\n' in d, harness.SOCKET_TIMEOUT))

    def test_requests_are_relayed_side_by_side(self):
        count = 4
        hold = threading.Event()
        self.addCleanup(hold.set)
        self.upstream.answer = lambda req: Answer(200, [("ETag", '"p"')], b"[]\n", hold=hold)
        results = [None] * count

        def one(i):
            try:
                results[i] = self.bridge.request("GET", TURNS, headers=bearer(KEY), timeout=15)
            except Exception as e:  # reported below
                results[i] = e
        threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
        for t in threads:
            t.start()
        together = self.upstream.wait_for_requests(count, timeout=5.0)
        hold.set()
        for t in threads:
            t.join(timeout=20)
        self.assertTrue(together, "the upstream saw the requests one after another")
        for res in results:
            self.assertIsInstance(res, harness.Response, res)
            self.assert_relayed(res, 200, '"p"', b"[]\n")

    def test_slow_upstream_answer_is_relayed(self):
        """An answer that comes later than the server's 5 s for reading a request header still reaches the
        browser; GET and POST wait side by side."""
        late = threading.Event()
        timer = threading.Timer(SLOW_ANSWER, late.set)
        self.addCleanup(timer.cancel)
        self.addCleanup(late.set)
        self.upstream.answer = lambda req: Answer(200, [("ETag", '"late"')], b"[]\n", hold=late)
        results = {}

        def ask(method):
            try:
                results[method] = self.bridge.request(method, TURNS, headers=bearer(KEY), timeout=30,
                                                      body=entry(TURN_ID, "x") if method == "POST" else None)
            except (OSError, http.client.HTTPException) as e:
                results[method] = e
        threads = [threading.Thread(target=ask, args=(m,), daemon=True) for m in ("GET", "POST")]
        timer.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=40)
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                self.assertIsInstance(results.get(method), harness.Response, "no reply: %r" % results.get(method))
                self.assert_relayed(results[method], 200, '"late"', b"[]\n")

    def test_stalled_upstream_is_given_up_after_the_exchange_time(self):
        """Both stalls run side by side, so the test waits for the 20 s once."""
        never = threading.Event()
        self.addCleanup(never.set)
        silent, slow = KEY, "f" * 64

        def answer(req):
            if req.header("Authorization") == "Bearer " + silent:
                return Answer(200, [("ETag", '"q"')], b"[]\n", hold=never)
            return Answer(200, [("ETag", '"q"')], pieces=[b"[", b"]\n"], gate=never)
        self.upstream.answer = answer
        b = self.bridge
        outcome = {}

        def ask_silent():
            started = time.monotonic()
            try:
                outcome["silent"] = b.request("GET", TURNS, headers=bearer(silent), timeout=40)
            except Exception as e:  # reported below
                outcome["silent"] = e
            outcome["silent_seconds"] = time.monotonic() - started
        thread = threading.Thread(target=ask_silent, daemon=True)
        thread.start()
        started = time.monotonic()
        with b.connect(timeout=40) as c:
            c.send(b.request_bytes(TURNS, ("Authorization: Bearer %s\r\n" % slow).encode()))
            # The reply ends, cut short, when the connection closes or the chunked body is ended.
            data = read_until(c, lambda d: d.endswith(b"0\r\n\r\n"), 40)
            slow_seconds = time.monotonic() - started
        thread.join(timeout=45)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:100])
        self.assertNotIn(b"]", data)
        self.assertGreater(slow_seconds, 15)
        self.assertLess(slow_seconds, 30)
        self.assertIsInstance(outcome.get("silent"), harness.Response, outcome)
        self.assert_error(outcome["silent"], 502, UPSTREAM_UNREACHABLE)
        self.assertGreater(outcome["silent_seconds"], 15)
        self.assertLess(outcome["silent_seconds"], 30)

    def test_browser_that_leaves_ends_the_upstream_exchange(self):
        hold = threading.Event()
        self.addCleanup(hold.set)
        self.upstream.answer = lambda req: Answer(200, [("ETag", '"h"')], b"[]\n", hold=hold)
        b = self.bridge
        c = b.connect()
        try:
            c.send(b.request_bytes(TURNS, ("Authorization: Bearer %s\r\n" % KEY).encode()))
            self.assertTrue(self.upstream.wait_for_requests(1), "the request did not reach the upstream")
        finally:
            c.close()
        self.assertTrue(self.upstream.peer_closed.wait(CANCEL_WAIT),
                        "the upstream connection stayed open after the browser left")
        hold.set()
        self.upstream.answer = self.default_answer
        res = b.request("GET", TURNS, headers=bearer(KEY))
        self.assert_relayed(res, 200, '"7"', b"[]\n")

    def test_proxy_settings_do_not_apply_to_the_loopback_upstream(self):
        dead = "http://127.0.0.1:9"  # nothing answers there
        bridge = Bridge(env_updates={"HTTP_PROXY": dead, "http_proxy": dead, "HTTPS_PROXY": dead,
                                     "https_proxy": dead, "NO_PROXY": None, "no_proxy": None})
        self.addCleanup(bridge.stop)
        bridge.start()
        res = bridge.request("GET", TURNS, headers=bearer(KEY), timeout=25)
        self.assert_relayed(res, 200, '"7"', b"[]\n")
        self.assert_upstream_request(self.only_request(), "GET")


# Inside a private network namespace: the bridge without an argument, first with nothing reachable, then
# with a stand-in public server on 127.0.0.1:443 that the public host name resolves to.

NAMESPACE_RUN = ("import sys; sys.path.insert(0, sys.argv[1]); import desktop_test; "
                 "desktop_test.check_inside_namespace(sys.argv[2])")


def _bind(work, content, target):
    """Mounts a file holding content over target (inside the namespace only)."""
    path = os.path.join(work, "bind-%d" % len(os.listdir(work)))
    with open(path, "w") as f:
        f.write(content)
    subprocess.run(["mount", "--bind", path, target], check=True, timeout=10)


def _make_certificates(work, host):
    """A test CA and a server certificate for host signed by it; returns (ca file, cert file, key file)."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)
    ca, ca_key = os.path.join(work, "ca.pem"), os.path.join(work, "ca.key")
    cert, cert_key, csr = (os.path.join(work, n) for n in ("server.pem", "server.key", "server.csr"))
    openssl("req", "-x509", *key, "-days", "1", "-subj", "/CN=Orvi test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", ca_key, "-out", ca)
    openssl("req", *key, "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host,
            "-keyout", cert_key, "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
            "-copy_extensions", "copy", "-out", cert)
    return ca, cert, cert_key


def check_inside_namespace(work):
    """Runs in the namespace (see ArgumentlessMode) with a scratch folder that the caller removes, and prints
    its findings as one JSON line."""
    import ssl
    host = os.environ.get("ORVI_PUBLIC_HOST", "")
    report = {}
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    # Only localhost resolves, from the hosts file; a lookup of any other name fails at once.
    _bind(work, "127.0.0.1 localhost\n::1 localhost\n", "/etc/hosts")
    if os.path.exists("/etc/resolv.conf"):
        _bind(work, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", "/etc/resolv.conf")
    if os.path.exists("/etc/nsswitch.conf"):
        _bind(work, "hosts: files dns\n", "/etc/nsswitch.conf")
    updates = {name: None for name in harness.PROXY_VARIABLES}

    bridge = Bridge(args=(), env_updates=updates)
    try:
        bridge.start()
        report["banner_ok"] = bridge.banner == harness.banner(bridge.url)
        started = time.monotonic()
        res = bridge.request("GET", TURNS, headers=bearer(KEY), timeout=30)
        report["unreachable"] = [res.status, res.header("Content-Type"), res.body.decode(),
                                 time.monotonic() - started]
        report["data_created"] = os.path.exists(bridge.data_dir)
    finally:
        bridge.stop()

    if host:
        ca, cert, cert_key = _make_certificates(work, host)
        _bind(work, "127.0.0.1 localhost\n127.0.0.1 %s\n" % host, "/etc/hosts")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, cert_key)
        upstream = FakeUpstream(("127.0.0.1", 443), context)
        upstream.answer = lambda req: Answer(200, [("ETag", '"5"')], b"[]\n")
        bridge = Bridge(args=(), env_updates={**updates, "SSL_CERT_FILE": ca, "SSL_CERT_DIR": None})
        try:
            upstream.start()
            bridge.start()
            res = bridge.request("GET", TURNS + "?x=1", headers=bearer(KEY), timeout=30)
            report["relayed"] = [res.status, res.header("ETag"), res.body.decode()]
            report["upstream"] = [[r.method, r.target, r.all("Host"), r.all("Authorization")]
                                  for r in upstream.take()]
        finally:
            bridge.stop()
            upstream.stop()
    print(json.dumps(report))


class ArgumentlessMode(unittest.TestCase):
    """`orvi` without an argument relays to https:// and the public host name; run where that name goes
    nowhere but to this machine."""

    def test_relay_to_the_public_host(self):
        if not shutil.which("unshare") or not shutil.which("ip") or not shutil.which("mount"):
            self.skipTest("unshare, ip or mount is not installed")
        probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True, timeout=10)
        if probe.returncode != 0:
            self.skipTest("cannot make a private network namespace: %s" % probe.stderr.decode(errors="replace"))
        work = tempfile.mkdtemp(prefix="orvi-ns-")
        self.addCleanup(shutil.rmtree, work, True)
        run = subprocess.run(["unshare", "--net", "--mount", "--", sys.executable, "-c", NAMESPACE_RUN,
                              os.path.dirname(os.path.abspath(__file__)), work],
                             capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        report = json.loads(run.stdout.decode().strip().splitlines()[-1])
        self.assertTrue(report["banner_ok"])
        status, ctype, body, seconds = report["unreachable"]
        self.assertEqual((status, ctype, body.encode()), (502, JSON_TYPE, error_body(UPSTREAM_UNREACHABLE)))
        self.assertLess(seconds, 20.0)
        self.assertFalse(report["data_created"], "the bridge created its data directory")
        host = os.environ.get("ORVI_PUBLIC_HOST", "")
        if not host:
            self.skipTest("ORVI_PUBLIC_HOST is not set, so the public server cannot be stood in for")
        self.assertEqual(report["relayed"], [200, '"5"', "[]\n"])
        self.assertEqual(report["upstream"], [["GET", TURNS, [host], ["Bearer " + KEY]]])


if __name__ == "__main__":
    unittest.main()
