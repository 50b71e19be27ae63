"""The page routes: the three built-in files served from memory at their fixed paths."""

import unittest

import harness
from harness import METHOD_NOT_ALLOWED_BODY, NOT_FOUND_BODY, SECURITY_HEADERS, RawConnection, get_request, request

HTML = "text/html; charset=utf-8"
JS = "text/javascript; charset=utf-8"
CSS = "text/css; charset=utf-8"

# path requested, page file expected, Content-Type expected
PAGES = (
    ("/", "index.html", HTML),
    ("/?x=1", "index.html", HTML),
    ("/?", "index.html", HTML),
    ("/app.js", "app.js", JS),
    ("/app.js?v=2", "app.js", JS),
    ("/style.css", "style.css", CSS),
)


class PageRoutes(harness.ServerTestCase, unittest.TestCase):

    def test_get_serves_the_built_in_files(self):
        for path, name, ctype in PAGES:
            with self.subTest(path=path):
                res = request("GET", path)
                self.assertEqual(res.status, 200)
                self.assertEqual(res.header("Content-Type"), ctype)
                self.assertEqual(res.body, harness.ui_file(name))
                for header, value in SECURITY_HEADERS:
                    self.assertEqual(res.header(header), value)

    def test_request_headers_do_not_change_the_body(self):
        headers = {"Cookie": "a=b", "Accept": "application/json", "If-None-Match": '"0"',
                   "Range": "bytes=0-3", "Accept-Language": "en"}
        for path, name, _ in PAGES:
            with self.subTest(path=path):
                res = request("GET", path, headers=headers)
                self.assertEqual((res.status, res.body), (200, harness.ui_file(name)))

    def test_head_gives_the_get_headers_and_no_body(self):
        for path, name, ctype in (("/", "index.html", HTML), ("/app.js", "app.js", JS),
                                  ("/style.css", "style.css", CSS)):
            with self.subTest(path=path):
                get = request("GET", path)
                with RawConnection() as c:
                    # A body after the HEAD reply would show up in front of the next reply.
                    c.send(get_request(path, method=b"HEAD") + get_request("/healthz"))
                    head = c.read_response(head=True)
                    after = c.read_response()
                self.assertEqual(head.status, 200)
                self.assertEqual(head.header("Content-Type"), ctype)
                self.assertEqual(head.header_map(), get.header_map())
                self.assertEqual(after.body, harness.HEALTH_BODY)

    def test_paths_that_are_not_page_routes_get_404(self):
        for path in ("/index.html", "/app.js/", "/style.css/", "/ui/app.js", "/App.js", "/app.js.map",
                     "/style", "/x/", "/favicon.ico"):
            with self.subTest(path=path):
                res = request("GET", path)
                self.assertEqual(res.status, 404)
                self.assertEqual(res.body, NOT_FOUND_BODY.encode())

    def test_other_methods_on_page_paths_get_405(self):
        for method, path in (("POST", "/"), ("POST", "/?x=1"), ("PUT", "/app.js"), ("DELETE", "/style.css"),
                             ("PATCH", "/")):
            with self.subTest(method=method, path=path):
                res = request(method, path, body=b"{}" if method in ("POST", "PUT", "PATCH") else None)
                self.assertEqual(res.status, 405)
                self.assertEqual(res.header("Allow"), "GET, HEAD")
                self.assertEqual(res.body, METHOD_NOT_ALLOWED_BODY.encode())

    def test_unclean_page_paths_are_redirected(self):
        for path, location in (("//app.js", "/app.js"), ("//", "/"), ("/./", "/"), ("/x/../style.css", "/style.css"),
                               ("//?x=1", "/?x=1")):
            with self.subTest(path=path):
                res = request("GET", path)
                self.assertEqual(res.status, 301)
                self.assertEqual(res.header("Location"), location)


if __name__ == "__main__":
    unittest.main()
