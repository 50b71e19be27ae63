"""Black-box tests of `orvi serve-public` against a local ACME test authority.

The authority (tests/acme/test_ca.sh: Debian's pebble with a DNS server that answers 127.0.0.1 for
every name) validates the public host name on 127.0.0.1:18742 (HTTP-01) and 127.0.0.1:18743
(TLS-ALPN-01), the two ports the front owns. Issued chains are checked against the authority's root,
which is new at every start of the authority. Skipped when pebble is not installed.
"""

import json
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest
import warnings

import harness
from harness import HOST, NOT_FOUND_BODY, SECURITY_HEADERS, TEXT_PLAIN, RawConnection, Server

TLS_PORT = 18743
PUBLIC_HOST = os.environ.get("ORVI_PUBLIC_HOST", "orvi.example")
HERE = os.path.dirname(os.path.abspath(__file__))
TEST_CA = os.path.join(HERE, "acme", "test_ca.sh")
PLAIN_REFUSAL = b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"
HANDSHAKE_LINE = re.compile(
    rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: .+$", re.M)
ISSUE_WAIT = 60.0  # seconds allowed for the first handshake, which waits for the order


def have_pebble():
    return shutil.which("pebble") is not None and shutil.which("pebble-challtestsrv") is not None


class Authority:
    """One run of the test authority, configured by environment variables."""

    def __init__(self, folder, **env):
        self.dir = os.path.join(folder, "ca-%d" % time.monotonic_ns())
        self.extra = env
        self.values = {}

    def start(self):
        env = dict(os.environ, **self.extra)
        out = subprocess.run(["bash", TEST_CA, "start", self.dir], env=env, capture_output=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("test authority did not start: %r" % out.stderr[-500:])
        for line in out.stdout.decode().splitlines():
            key, sep, value = line.partition("=")
            if sep:
                self.values[key] = value
        return self

    def stop(self):
        subprocess.run(["bash", TEST_CA, "stop", self.dir], capture_output=True, timeout=30)

    def front_env(self, data_dir):
        env = harness.make_env(data_dir)
        env["ORVI_ACME_DIRECTORY"] = self.values["ACME_DIRECTORY_URL"]
        env["SSL_CERT_FILE"] = self.values["ACME_HTTPS_CA_FILE"]
        return env

    @property
    def root(self):
        return self.values["ACME_ROOT_FILE"]


def tls_context(cafile=None, alpn=("http/1.1",), maximum=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if cafile:
        ctx.load_verify_locations(cafile)
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    if maximum is not None:
        warnings.filterwarnings("ignore", category=DeprecationWarning)  # old versions on purpose
        ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
        ctx.maximum_version = maximum
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    return ctx


def handshake(ctx, name=PUBLIC_HOST, timeout=ISSUE_WAIT):
    """A TLS connection to the front, its handshake done; raises ssl.SSLError when refused."""
    raw = socket.create_connection((HOST, TLS_PORT), timeout=timeout)
    try:
        return ctx.wrap_socket(raw, server_hostname=name)
    except Exception:
        raw.close()
        raise


class TlsConnection(RawConnection):
    """A RawConnection over TLS to the front."""

    def __init__(self, cafile, host=PUBLIC_HOST):
        self.sock = handshake(tls_context(cafile), host)
        self.sock.settimeout(harness.SOCKET_TIMEOUT)
        self.buf = b""


def get(conn, path, host=PUBLIC_HOST, extra=b"", method=b"GET"):
    conn.send(method + b" " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + extra + b"\r\n")
    return conn.read_response(head=method == b"HEAD")


def curl_h2(cafile, path, headers=()):
    """GET over HTTP/2 with curl: status line, headers and body of the reply."""
    args = ["curl", "-sS", "--http2", "-i", "--max-time", "10", "--cacert", cafile,
            "--connect-to", "%s:443:127.0.0.1:%d" % (PUBLIC_HOST, TLS_PORT),
            "-w", "\n%{http_version}"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + ["https://%s%s" % (PUBLIC_HOST, path)], capture_output=True, timeout=20)
    if out.returncode != 0:
        raise AssertionError("curl failed: %r" % out.stderr)
    head, _, rest = out.stdout.partition(b"\r\n\r\n")
    body, _, version = rest.rpartition(b"\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return lines[0], headers, body, version.decode()


def verify_chain(root, der_leaf_and_chain_pem):
    """openssl verify of a PEM chain (leaf first) against root."""
    with tempfile.NamedTemporaryFile("wb", suffix=".pem", delete=False) as f:
        f.write(der_leaf_and_chain_pem)
        path = f.name
    try:
        out = subprocess.run(["openssl", "verify", "-CAfile", root, "-untrusted", path, path],
                             capture_output=True, timeout=10)
        return out.returncode == 0, out.stdout + out.stderr
    finally:
        os.unlink(path)


@unittest.skipUnless(have_pebble(), "pebble is not installed")
class PublicFront(unittest.TestCase):
    """One authority (rejecting a third of its nonces) and one front for the whole class."""

    @classmethod
    def setUpClass(cls):
        # Cleanups run even when this set-up fails half-way, so nothing is left running.
        cls.folder = tempfile.mkdtemp(prefix="orvi-public-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.data = os.path.join(cls.folder, "data")
        cls.ca = Authority(cls.folder, PEBBLE_WFE_NONCEREJECT="30")
        cls.addClassCleanup(cls.ca.stop)
        cls.ca.start()
        harness.wait_for_free_port()
        cls.front = Server(data_dir=cls.data, args=("serve-public",), env=cls.ca.front_env(cls.data))
        cls.addClassCleanup(cls.front.stop)
        cls.front.start()
        # The first handshake for the public name waits for the certificate.
        cls.first = handshake(tls_context(cls.ca.root))
        cls.addClassCleanup(cls.first.close)

    def test_certificate_verifies_and_is_cached_privately(self):
        self.assertEqual(self.first.selected_alpn_protocol(), "http/1.1")
        certs = os.path.join(self.data, "certs")
        self.assertEqual(stat.S_IMODE(os.stat(certs).st_mode), 0o700)
        files = [os.path.join(certs, f) for f in os.listdir(certs)]
        self.assertTrue(files)
        for path in files:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        with handshake(tls_context(self.ca.root)) as s:
            chain = b"".join(ssl.DER_cert_to_PEM_cert(c).encode() for c in [s.getpeercert(True)])
        # The leaf alone with the authority's intermediate verifies against the root.
        with open(self.ca.values["ACME_INTERMEDIATE_FILE"], "rb") as f:
            ok, detail = verify_chain(self.ca.root, chain + f.read())
        self.assertTrue(ok, detail)

    def test_application_protocols(self):
        for offer, chosen in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"), (["http/1.1", "h2"], "h2")):
            with self.subTest(offer=offer), handshake(tls_context(self.ca.root, alpn=offer)) as s:
                self.assertEqual(s.selected_alpn_protocol(), chosen)

    def test_refused_handshakes_are_noted_and_serving_goes_on(self):
        cases = (
            ("TLS 1.1", dict(ctx=tls_context(None, maximum=ssl.TLSVersion.TLSv1_1), name=PUBLIC_HOST)),
            ("no server name", dict(ctx=tls_context(None), name=None)),
            ("another name", dict(ctx=tls_context(None), name="other.example")),
        )
        for what, c in cases:
            with self.subTest(what):
                before = len(HANDSHAKE_LINE.findall(self.front.stderr()))
                with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                    handshake(c["ctx"], c["name"], timeout=10).close()
                for _ in range(100):
                    if len(HANDSHAKE_LINE.findall(self.front.stderr())) > before:
                        break
                    time.sleep(0.05)
                self.assertGreater(len(HANDSHAKE_LINE.findall(self.front.stderr())), before)
        with TlsConnection(self.ca.root) as c:
            self.assertEqual(get(c, "/healthz").status, 200)

    def test_plain_http_on_the_tls_port(self):
        with socket.create_connection((HOST, TLS_PORT), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: " + PUBLIC_HOST.encode() + b"\r\n\r\n")
            got = b""
            for _ in range(100):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(got, PLAIN_REFUSAL)

    def test_host_guard(self):
        for host, status in ((PUBLIC_HOST, 200), (PUBLIC_HOST + ":443", 404), (PUBLIC_HOST.upper(), 404),
                             (PUBLIC_HOST + ".", 404), ("127.0.0.1:18743", 404)):
            with self.subTest(host=host), TlsConnection(self.ca.root) as c:
                res = get(c, "/healthz", host=host)
                self.assertEqual(res.status, status)
                for name, value in SECURITY_HEADERS:
                    self.assertEqual(res.header(name), value)
                if status == 404:
                    self.assertEqual(res.body, NOT_FOUND_BODY.encode())
                    self.assertEqual(res.header("Content-Type"), TEXT_PLAIN)
                else:
                    self.assertEqual(res.body, harness.HEALTH_BODY)
        # The plain side checks no host.
        self.assertEqual(harness.request("GET", "/healthz", headers={"Host": "anything"}).status, 200)

    def test_side_specific_routes(self):
        with TlsConnection(self.ca.root) as c:
            self.assertEqual(get(c, "/.well-known/acme-challenge/x").status, 404)
        plain = harness.request("GET", "/download/OrviChat.exe")
        self.assertEqual(plain.status, 404)
        moved = harness.request("GET", "/.well-known/acme-challenge")
        self.assertEqual(moved.status, 301)
        self.assertEqual(moved.header("Location"), "/.well-known/acme-challenge/")
        unknown = harness.request("GET", "/.well-known/acme-challenge/unknown-token",
                                  headers={"Host": PUBLIC_HOST})
        self.assertEqual(unknown.status, 404)

    def test_download(self):
        target = os.path.join(self.data, "OrviChat.exe")
        payload = bytes(range(256)) * 40
        try:
            os.unlink(target)
        except FileNotFoundError:
            pass
        with TlsConnection(self.ca.root) as c:
            missing = get(c, "/download/OrviChat.exe")
            self.assertEqual(missing.status, 404)
            self.assertEqual(missing.body, NOT_FOUND_BODY.encode())
            self.assertEqual(missing.header("Content-Disposition"), "attachment; filename=OrviChat.exe")
            self.assertFalse(missing.has("Cache-Control"))
        with open(target, "wb") as f:
            f.write(payload)
        try:
            with TlsConnection(self.ca.root) as c:
                whole = get(c, "/download/OrviChat.exe")
                self.assertEqual(whole.status, 200)
                self.assertEqual(whole.body, payload)
                self.assertEqual(whole.header("Content-Type"), "application/octet-stream")
                self.assertEqual(whole.header("Content-Disposition"), "attachment; filename=OrviChat.exe")
                self.assertEqual(whole.header("Accept-Ranges"), "bytes")
                self.assertTrue(whole.has("Last-Modified"))
                self.assertEqual(whole.header("Cache-Control"), "no-store")
                part = get(c, "/download/OrviChat.exe", extra=b"Range: bytes=0-99\r\n")
                self.assertEqual(part.status, 206)
                self.assertEqual(part.body, payload[:100])
                self.assertEqual(part.header("Content-Range"), "bytes 0-99/%d" % len(payload))
                head = get(c, "/download/OrviChat.exe", method=b"HEAD")
                self.assertEqual(head.status, 200)
                self.assertEqual(head.header("Content-Length"), str(len(payload)))
        finally:
            os.unlink(target)

    def test_strict_transport_security_on_the_tls_side_only(self):
        hsts = "max-age=63072000"
        with TlsConnection(self.ca.root) as c:
            # a route, the host guard's 404, the file server's 404
            for path, host, status in (("/healthz", PUBLIC_HOST, 200), ("/healthz", "127.0.0.1:18743", 404),
                                       ("/download/OrviChat.exe", PUBLIC_HOST, 404)):
                with self.subTest(path=path, host=host):
                    res = get(c, path, host=host)
                    self.assertEqual(res.status, status)
                    self.assertEqual(res.header("Strict-Transport-Security"), hsts)
        _, headers, _, version = curl_h2(self.ca.root, "/healthz")
        self.assertEqual((version, headers.get("strict-transport-security")), ("2", hsts))
        for path in ("/healthz", "/nowhere"):
            with self.subTest(side="plain", path=path):
                self.assertFalse(harness.request("GET", path).has("Strict-Transport-Security"))

    def test_close_notify_before_the_close(self):
        ctx = tls_context(self.ca.root)
        raw = socket.create_connection((HOST, TLS_PORT), timeout=10)
        # Without close_notify a read at the end raises SSLEOFError instead of returning b"".
        with ctx.wrap_socket(raw, server_hostname=PUBLIC_HOST, suppress_ragged_eofs=False) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: " + PUBLIC_HOST.encode() + b"\r\nConnection: close\r\n\r\n")
            got = b""
            for _ in range(100):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            self.assertTrue(got.endswith(harness.HEALTH_BODY), got)
            s.unwrap()

    @unittest.skipUnless(shutil.which("openssl"), "no openssl command")
    def test_key_exchange_and_ciphers(self):
        # what openssl s_client offers; whether the handshake succeeds
        cases = ((["-tls1_3", "-groups", "ffdhe2048"], False),
                 (["-tls1_2", "-groups", "ffdhe2048:ffdhe8192"], False),
                 (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"], False),
                 (["-tls1_3", "-groups", "X25519"], True),
                 (["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"], True))
        for args, served in cases:
            with self.subTest(args=args):
                out = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % (HOST, TLS_PORT),
                                      "-servername", PUBLIC_HOST, "-CAfile", self.ca.root, *args],
                                     input=b"", capture_output=True, timeout=20)
                text = out.stdout.decode(errors="replace")
                self.assertEqual(out.returncode == 0 and "Verify return code: 0 (ok)" in text, served, text[-1000:])
                if served and "-cipher" in args:
                    self.assertIn("Cipher is ECDHE-ECDSA-CHACHA20-POLY1305", text)

    def test_room_over_http2(self):
        guest, _ = harness.room_keys(os.path.join(self.data, "room.json"))
        auth = "Authorization: Bearer " + guest
        status, headers, body, version = curl_h2(self.ca.root, "/v1/turns", [auth])
        self.assertEqual(version, "2")
        self.assertIn(" 200", status)
        etag = headers["etag"]
        self.assertEqual(json.loads(body), [])
        status, headers, body, _ = curl_h2(self.ca.root, "/v1/turns", [auth, "If-None-Match: " + etag])
        self.assertIn(" 304", status)
        self.assertEqual(headers["etag"], etag)
        self.assertEqual(body, b"")
        status, headers, body, _ = curl_h2(self.ca.root, "/healthz", ["Host: " + PUBLIC_HOST + ":443"])
        self.assertIn(" 404", status)


@unittest.skipUnless(have_pebble(), "pebble is not installed")
class CertificateLifecycle(unittest.TestCase):
    """Restarts of the front and the authority around one data directory."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvi-certs-")
        self.data = os.path.join(self.folder, "data")
        self.cas = []
        harness.wait_for_free_port()

    def tearDown(self):
        for ca in self.cas:
            ca.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def authority(self, **env):
        ca = Authority(self.folder, **env)
        self.cas.append(ca)
        return ca.start()

    def front(self, ca):
        return Server(data_dir=self.data, args=("serve-public",), env=ca.front_env(self.data))

    def test_restart_uses_the_cache_and_a_damaged_cache_recovers(self):
        ca = self.authority()
        with self.front(ca):
            handshake(tls_context(ca.root)).close()
        ca.stop()  # from here on the first authority is gone
        with self.front(ca):
            # Any order would fail now: the handshake succeeds only from the cache.
            handshake(tls_context(ca.root), timeout=10).close()
        certs = os.path.join(self.data, "certs")
        for name in os.listdir(certs):
            with open(os.path.join(certs, name), "r+b") as f:
                f.truncate(40)
        fresh = self.authority()
        with self.front(fresh):
            handshake(tls_context(fresh.root)).close()

    def test_http01_when_tls_alpn_cannot_succeed(self):
        # The authority dials TLS-ALPN-01 on a port where nothing listens.
        ca = self.authority(ACME_TEST_TLSALPN01_PORT="18799")
        with self.front(ca):
            with handshake(tls_context(ca.root)) as s:
                self.assertEqual(s.selected_alpn_protocol(), "http/1.1")

    def test_tls_port_taken(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind((HOST, TLS_PORT))
        blocker.listen(1)
        try:
            env = harness.make_env(self.data)
            out = harness.run_once(["serve-public"], env)
            self.assertEqual(out.returncode, 1)
            self.assertIn(b"127.0.0.1:18743", out.stderr)
            self.assertTrue(harness.port_bindable())
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
