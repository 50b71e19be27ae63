"""The desktop bridge's local Go formatter: who may call it, the body and code limits, and what comes back."""

import json
import re
import unittest

from harness import (CODE_TOO_LONG, DECODE_FAILED, JSON_TYPE, LOCAL_REQUEST_INVALID, SECURITY_HEADERS, TEXT_PLAIN,
                     Bridge, encode_json, send_while_reading)

FORMAT = "/local/format"
BODY_CAP = 576064
CODE_LIMIT = 96000
POSITION = re.compile(r"\A\d+:\d+: ")

# Source text and its canonical form.
FORMATTED = (
    ("file with imports to sort",
     'package main\nimport (\n"os"\n"fmt"\n)\nfunc main(){fmt.Println(os.Args)}\n',
     'package main\n\nimport (\n\t"fmt"\n\t"os"\n)\n\nfunc main() { fmt.Println(os.Args) }\n'),
    ("statements on one line", "a:=1;b:=2", "a := 1\nb := 2"),
    ("indented statements keep their indentation and white space", "\tx:=1\n\ty:=2\n", "\tx := 1\n\ty := 2\n"),
    ("declarations", "type T struct{A int;Bcd string}\nvar x=1",
     "type T struct {\n\tA   int\n\tBcd string\n}\n\nvar x = 1"),
    ("characters the JSON writer escapes", 'package p\nvar s="<a&b>"\n', 'package p\n\nvar s = "<a&b>"\n'),
    ("Persian in a comment", "package p\n// سلام\nvar x=1\n", "package p\n\n// سلام\nvar x = 1\n"),
)


def code_of_size(size):
    """A valid Go file of exactly size bytes that the formatter leaves as it is."""
    head = "package p\n\n// "
    return head + "x" * (size - len(head) - 1) + "\n"


class LocalFormatter(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()
        cls.addClassCleanup(cls.bridge.stop)
        cls.bridge.start()

    def page_headers(self):
        """The headers of the page's own request."""
        return {"Origin": self.bridge.origin, "X-Orvi-UI": "1", "Content-Type": "application/json"}

    def post(self, body, headers=None, timeout=30):
        return self.bridge.request("POST", FORMAT, body=body,
                                   headers=self.page_headers() if headers is None else headers, timeout=timeout)

    def post_code(self, code):
        return self.post(json.dumps({"code": code}).encode())

    def assert_reply(self, res, status, value):
        self.assertEqual(res.status, status, res)
        self.assertEqual(res.header("Content-Type"), JSON_TYPE)
        self.assertEqual(res.body, encode_json(value) + b"\n")
        for name, want in SECURITY_HEADERS:
            self.assertEqual(res.header(name), want, name)

    def assert_error(self, res, status, message):
        self.assert_reply(res, status, {"error": message})

    def test_code_is_formatted(self):
        for name, code, formatted in FORMATTED:
            with self.subTest(name):
                self.assert_reply(self.post_code(code), 200, {"code": formatted})

    def test_invalid_code_gets_422_with_a_position(self):
        for code in ("package p\nfunc f() {\n", "a := (", "}", "package p\nfunc f() { x := }\n"):
            with self.subTest(code=code):
                res = self.post_code(code)
                self.assertEqual(res.status, 422, res)
                self.assertEqual(res.header("Content-Type"), JSON_TYPE)
                message = json.loads(res.body)["error"]
                self.assertEqual(res.body, encode_json({"error": message}) + b"\n")
                self.assertRegex(message, POSITION)
                self.assertNotIn("standard input", message)

    def test_key_and_content_type_are_ignored(self):
        for extra in ({"Authorization": "Bearer nonsense"}, {"Authorization": "Bearer " + "a" * 64},
                      {"Content-Type": "text/plain"}, {"Content-Type": ""}):
            with self.subTest(extra=extra):
                res = self.post(b'{"code":"a:=1"}', headers={**self.page_headers(), **extra})
                self.assert_reply(res, 200, {"code": "a := 1"})

    def test_only_the_page_of_this_bridge_may_call(self):
        b = self.bridge
        page = self.page_headers()
        without_origin = {k: v for k, v in page.items() if k != "Origin"}
        without_ui = {k: v for k, v in page.items() if k != "X-Orvi-UI"}
        cases = (
            ("no Origin", without_origin),
            ("X-Orvi-UI true", {**page, "X-Orvi-UI": "true"}),
            ("X-Orvi-UI 01", {**page, "X-Orvi-UI": "01"}),
            ("X-Orvi-UI empty", {**page, "X-Orvi-UI": ""}),
            ("no X-Orvi-UI", without_ui),
            ("neither", {"Content-Type": "application/json"}),
        )
        for name, headers in cases:
            with self.subTest(name):
                self.assert_error(self.post(b'{"code":"a:=1"}', headers=headers), 403, LOCAL_REQUEST_INVALID)
        # An empty Origin passes the local guard but not the formatter.
        res = b.raw(b.request_bytes(FORMAT, b"Origin:\r\nX-Orvi-UI: 1\r\nContent-Length: 15\r\n", b"POST")
                    + b'{"code":"a:=1"}')
        self.assert_error(res, 403, LOCAL_REQUEST_INVALID)
        # A foreign Origin is the local guard's refusal, in plain text.
        for origin in ("http://127.0.0.1:%d" % (b.port + 1 if b.port < 65535 else b.port - 1), "null"):
            with self.subTest(origin=origin):
                res = self.post(b'{"code":"a:=1"}', headers={**page, "Origin": origin})
                self.assertEqual((res.status, res.body), (403, b"Forbidden\n"))
                self.assertEqual(res.header("Content-Type"), TEXT_PLAIN)

    def test_bodies_that_decode_refuses(self):
        cases = (
            ("second member", b'{"code":"a:=1","lang":"go"}'),
            ("empty", b""),
            ("array", b"[]"),
            ("number for code", b'{"code":5}'),
            ("second value", b'{"code":"a:=1"}{}'),
            ("stray character", b'{"code":"a:=1"}x'),
        )
        for name, body in cases:
            with self.subTest(name):
                self.assert_error(self.post(body), 400, DECODE_FAILED)

    def test_missing_or_null_code_is_empty(self):
        for body in (b"{}", b"null", b'{"code":null}', b'{"CODE":""}'):
            with self.subTest(body=body):
                self.assert_reply(self.post(body), 200, {"code": ""})

    def test_code_length_is_counted_in_bytes_after_decoding(self):
        code = code_of_size(CODE_LIMIT)
        self.assert_reply(self.post_code(code), 200, {"code": code})
        self.assert_error(self.post_code(code_of_size(CODE_LIMIT + 1)), 413, CODE_TOO_LONG)
        # 96000 characters of two bytes each, written as six-byte escapes: the body fits its cap, the code
        # does not fit its limit.
        body = b'{"code":"' + b"\\u0628" * CODE_LIMIT + b'"}'
        self.assertLessEqual(len(body), BODY_CAP)
        self.assert_error(self.post(body), 413, CODE_TOO_LONG)
        # The same with one-byte characters reaches the formatter.
        res = self.post(b'{"code":"' + b"\\u0041" * CODE_LIMIT + b'"}')
        self.assertIn(res.status, (200, 422), res)

    def test_body_cap(self):
        core = b'{"code":"' + b"\\u0628" * CODE_LIMIT + b'"}'
        at_cap = core + b" " * (BODY_CAP - len(core))
        self.assert_error(self.post(at_cap), 413, CODE_TOO_LONG)
        over = at_cap + b" "
        b = self.bridge
        head = b.request_bytes(FORMAT, b"Origin: %s\r\nX-Orvi-UI: 1\r\nContent-Length: %d\r\n" % (
            b.origin.encode(), len(over)), b"POST")
        with b.connect(timeout=10) as c:
            res = send_while_reading(c, head + over)
        self.assert_error(res, 400, DECODE_FAILED)


if __name__ == "__main__":
    unittest.main()
