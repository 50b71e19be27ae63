"""The HTTP frame of the room server: security headers, router replies, limits and refusals."""

import select
import time
import unittest

import harness
from harness import (CSP, HEALTH_BODY, JSON_TYPE, METHOD_NOT_ALLOWED_BODY, NOT_FOUND_BODY,
                     SECURITY_HEADERS, TEXT_PLAIN, RawConnection, get_request, raw_exchange, request)


class SecurityHeaders(harness.ServerTestCase, unittest.TestCase):
    """Every response to a readable request carries the four headers, each once, exact values."""

    CASES = (
        # method, path, expected status
        ("GET", "/healthz", 200),
        ("GET", "/", 200),
        ("HEAD", "/healthz", 200),
        ("GET", "//app.js", 301),
        ("GET", "/a/../healthz", 301),
        ("GET", "/nothing-here", 404),
        ("GET", "/healthz/", 404),
        ("POST", "/healthz", 405),
        ("DELETE", "/", 405),
    )

    def test_policy_constant_is_one_line_of_177_bytes(self):
        self.assertEqual(len(CSP.encode()), 177)
        self.assertEqual(CSP.count("; "), 8)

    def test_every_router_reply_carries_the_security_headers(self):
        for method, path, status in self.CASES:
            with self.subTest(method=method, path=path):
                res = request(method, path)
                self.assertEqual(res.status, status)
                for name, value in SECURITY_HEADERS:
                    self.assertEqual(res.header(name), value, name)


class RouterReplies(harness.ServerTestCase, unittest.TestCase):
    """The router's own 404, 405 and 301 replies, and the health reply."""

    def test_health_reply(self):
        res = request("GET", "/healthz")
        self.assertEqual(res.status, 200)
        self.assertEqual(res.header("Content-Type"), JSON_TYPE)
        self.assertEqual(res.body, HEALTH_BODY)

    def test_absolute_form_target_is_served(self):
        res = raw_exchange(b"GET http://127.0.0.1:18742/healthz?x=1 HTTP/1.1\r\nHost: 127.0.0.1:18742\r\n\r\n")
        self.assertEqual((res.status, res.body), (200, HEALTH_BODY))

    def test_query_does_not_change_matching(self):
        res = request("GET", "/healthz?x=1&y=%20")
        self.assertEqual((res.status, res.body), (200, HEALTH_BODY))

    def test_unknown_paths_get_404(self):
        for path in ("/nothing-here", "/healthz/", "/healthz/x", "/HEALTHZ", "/Healthz", "/v1", "/ops/"):
            with self.subTest(path=path):
                res = request("GET", path)
                self.assertEqual(res.status, 404)
                self.assertEqual(res.body, NOT_FOUND_BODY.encode())
                self.assertEqual(res.header("Content-Type"), TEXT_PLAIN)
                # The router's own nosniff must not come twice next to the security header's.
                self.assertEqual(res.header("X-Content-Type-Options"), "nosniff")

    def test_other_methods_on_a_known_path_get_405(self):
        for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS", "get"):
            with self.subTest(method=method):
                res = request(method, "/healthz", body=b"" if method in ("POST", "PUT", "PATCH") else None)
                self.assertEqual(res.status, 405)
                self.assertEqual(res.header("Allow"), "GET, HEAD")
                self.assertEqual(res.body, METHOD_NOT_ALLOWED_BODY.encode())
                self.assertEqual(res.header("Content-Type"), TEXT_PLAIN)
                self.assertEqual(res.header("X-Content-Type-Options"), "nosniff")

    def test_unclean_paths_are_redirected_with_the_query_kept(self):
        cases = (
            ("//app.js", "/app.js"),
            ("//healthz", "/healthz"),
            ("/./style.css?x=1", "/style.css?x=1"),
            ("/a/../healthz", "/healthz"),
            ("/../healthz?a=1&b=2", "/healthz?a=1&b=2"),
            ("/a/./b/../../app.js", "/app.js"),
            ("/healthz//", "/healthz/"),
            ("/..", "/"),
        )
        for path, location in cases:
            with self.subTest(path=path):
                res = request("GET", path)
                self.assertEqual(res.status, 301)
                self.assertEqual(res.header("Location"), location)

    def test_head_is_answered_like_get_without_a_body(self):
        get = request("GET", "/healthz")
        with RawConnection() as c:
            # HEAD, then GET pipelined: the GET's status line must follow the HEAD's header at once.
            c.send(get_request("/healthz", method=b"HEAD") + get_request("/healthz"))
            head = c.read_response(head=True)
            self.assertTrue(c.buf == b"" or c.buf.startswith(b"HTTP/1.1 200"), c.buf[:80])
            second = c.read_response()
        self.assertEqual(head.status, get.status)
        self.assertEqual(head.header_map(), get.header_map())
        self.assertEqual(second.status, 200)
        self.assertEqual(second.body, HEALTH_BODY)


class Connections(harness.ServerTestCase, unittest.TestCase):
    """Keep-alive, HTTP/1.0, and the connection after a refused or unread body."""

    def test_two_requests_on_one_connection(self):
        with RawConnection() as c:
            for path in ("/healthz", "/nothing-here"):
                with self.subTest(path=path):
                    c.send(get_request(path))
                    res = c.read_response()
                    self.assertIn(res.status, (200, 404))
            self.assertFalse(c.closed_by_server(wait=0.2))

    def test_connection_is_kept_unless_the_client_asks_otherwise(self):
        cases = (
            # request, whether the server must close the connection after its reply
            (b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", False),
            (b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", True),
            (b"GET /healthz HTTP/1.0\r\n\r\n", True),
            (b"GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", False),
            (b"GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n", False),
            (b"GET //healthz HTTP/1.1\r\nHost: x\r\n\r\n", False),
        )
        for data, closes in cases:
            with self.subTest(request=data):
                with RawConnection() as c:
                    c.send(data)
                    c.read_response()
                    self.assertEqual(c.closed_by_server(wait=0.3 if not closes else 3), closes)

    def test_http_1_0_request_is_answered(self):
        with RawConnection() as c:
            c.send(b"GET /healthz HTTP/1.0\r\n\r\n")
            res = c.read_response()
            self.assertTrue(res.version.startswith("HTTP/1."), res.version)
            self.assertEqual(res.status, 200)
            self.assertEqual(res.body, HEALTH_BODY)
            for name, value in SECURITY_HEADERS:
                self.assertEqual(res.header(name), value)
            # Without a keep-alive request an HTTP/1.0 connection ends after the reply.
            self.assertTrue(c.closed_by_server())

    def test_post_with_body_to_get_route_keeps_connection_usable(self):
        # Guards against a handler that leaves the unread body in the stream, where it would be taken
        # for the next request, or that drops the connection instead of answering it.
        def sized(n):
            return b"Content-Length: %d\r\n\r\n" % n + b"x" * n

        chunked = b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
        for name, rest in (("11 bytes", sized(11)), ("64 KiB", sized(65536)), ("chunked", chunked)):
            with self.subTest(name):
                with RawConnection() as c:
                    c.send(b"POST /healthz HTTP/1.1\r\nHost: 127.0.0.1:18742\r\n"
                           b"Content-Type: application/json\r\n" + rest)
                    res = c.read_response()
                    self.assertEqual(res.status, 405)
                    self.assertEqual(res.header("Allow"), "GET, HEAD")
                    c.send(get_request("/healthz"))
                    again = c.read_response()
                    self.assertEqual(again.status, 200)
                    self.assertEqual(again.body, HEALTH_BODY)


class Refusals(harness.ServerTestCase, unittest.TestCase):
    """Requests the HTTP layer cannot read: refused without the security headers, then closed."""

    HOST = b"Host: 127.0.0.1:18742\r\n"

    def assert_refused(self, data, status):
        with RawConnection() as c:
            c.send(data)
            res = c.read_response()
            self.assertEqual(res.status, status, res)
            for name, _ in SECURITY_HEADERS:
                self.assertFalse(res.has(name), name)
            self.assertTrue(c.closed_by_server(), "connection left open after %d" % status)

    def test_malformed_requests_get_400(self):
        h = self.HOST
        cases = (
            ("header line without colon", b"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"),
            ("garbage request line", b"HELLO\r\n\r\n"),
            ("request line without version", b"GET /\r\n" + h + b"\r\n"),
            ("both Content-Length and chunked",
             b"POST /healthz HTTP/1.1\r\n" + h + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\n"),
            ("chunked, then Content-Length",
             b"POST /healthz HTTP/1.1\r\n" + h + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
             b"0\r\n\r\n"),
            ("two different Content-Length values",
             b"POST /healthz HTTP/1.1\r\n" + h + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"),
            ("Content-Length not a number",
             b"POST /healthz HTTP/1.1\r\n" + h + b"Content-Length: five\r\n\r\nhello"),
            ("HTTP/1.1 without Host", b"GET /healthz HTTP/1.1\r\n\r\n"),
            ("broken percent escape in path", b"GET /%zz HTTP/1.1\r\n" + h + b"\r\n"),
        )
        for name, data in cases:
            with self.subTest(name):
                self.assert_refused(data, 400)

    def test_header_over_16384_bytes_gets_431(self):
        h = self.HOST
        big = 24576  # well past the limit and the few kilobytes the layer may read beyond it
        cases = (
            ("long header value", b"GET /healthz HTTP/1.1\r\n" + h + b"X-Pad: " + b"a" * big + b"\r\n\r\n"),
            ("many header fields",
             b"GET /healthz HTTP/1.1\r\n" + h + b"".join(b"X-F%04d: %s\r\n" % (i, b"b" * 40) for i in range(500))
             + b"\r\n"),
            ("long request target", b"GET /healthz?q=" + b"c" * big + b" HTTP/1.1\r\n" + h + b"\r\n"),
        )
        for name, data in cases:
            with self.subTest(name):
                self.assertGreater(len(data), 16384 + 4096)
                self.assert_refused(data, 431)

    def test_header_up_to_the_limit_is_served(self):
        for total in (15000, 16384):
            with self.subTest(total=total):
                # Request line and header fields of exactly `total` bytes, then the empty line.
                head = get_request("/healthz", extra=b"X-Pad: ")[:-2]
                data = head + b"a" * (total - len(head) - 2) + b"\r\n"
                self.assertEqual(len(data), total)
                res = raw_exchange(data + b"\r\n")
                self.assertEqual((res.status, res.body), (200, HEALTH_BODY))


class SlowHeader(harness.ServerTestCase, unittest.TestCase):
    """A client that never finishes its request header is cut off about five seconds after it connects."""

    def test_trickled_partial_header_is_dropped_after_about_5_seconds(self):
        # One header byte every half second: guards against a time-out that restarts with each read.
        with RawConnection(timeout=10) as c:
            started = time.monotonic()
            c.send(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:18742\r\nX-Slow: ")
            received, closed = b"", False
            for _ in range(18):  # at most 9 s
                readable, _, _ = select.select([c.sock], [], [], 0.5)
                if readable:
                    try:
                        chunk = c.sock.recv(4096)
                    except ConnectionResetError:
                        chunk = b""
                    if not chunk:
                        closed = True
                        break
                    received += chunk
                try:
                    c.sock.sendall(b"a")
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
            elapsed = time.monotonic() - started
        self.assertTrue(closed, "connection with a partial header still open after 9 s")
        self.assertEqual(received, b"", "the server answered a request it never fully received")
        self.assertGreaterEqual(elapsed, 4.0)
        self.assertLessEqual(elapsed, 8.0)
        # The server itself is unharmed.
        self.assertEqual(request("GET", "/healthz").status, 200)


if __name__ == "__main__":
    unittest.main()
