"""The room API from outside: the key guard, the turn list with its revision tag, the pending view,
and the changes that guests and the operator make to the turn list."""

import calendar
import json
import os
import re
import threading
import time
import unittest

import harness
from harness import read_bytes
from harness import (BAD_KEY, DECODE_FAILED, DUPLICATE_ID, INVALID_ENTRY, JSON_TYPE, METHOD_NOT_ALLOWED_BODY,
                     NOT_FOUND_BODY, NOT_PENDING, QUEUE_FULL, SAVE_FAILED, SECURITY_HEADERS, TEXT_PLAIN,
                     TURN_NOT_FOUND, Client, RawConnection, Server, bearer, error_body, get_request, raw_exchange,
                     room_keys)

TURNS = "/v1/turns"
PENDING = "/ops/pending"
REPLY = "/ops/reply"

GUEST_LIMIT = 48000
OPERATOR_LIMIT = 96000
GUEST_CAP = 288256
OPERATOR_CAP = 576256
LIST_CAP = 96
QUEUE_LIMIT = 12

# A stored time: date, T, time to the second, a fraction without trailing zeros (or none), Z.
STORED_TIME = re.compile(r"\A(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{0,8}[1-9])?Z\Z")
CLOCK_SLACK = 120  # seconds a stored time may differ from the test's own clock


def tid(n):
    """A valid turn ID: 32 lower-case hexadecimal digits, distinct for each n."""
    return "%032x" % (0xabcdef0000000000000000000000 + n)


def entry(turn_id, text):
    """A request body holding one entry, Persian and other characters as raw UTF-8."""
    return json.dumps({"id": turn_id, "text": text}, ensure_ascii=False, separators=(",", ":")).encode()


def encode(value):
    """JSON as the service writes it: compact, raw UTF-8, <, >, &, U+2028 and U+2029 escaped."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text.encode()


def seconds(stamp):
    """A stored time as seconds since the epoch (with its fraction)."""
    m = STORED_TIME.match(stamp)
    if m is None:
        raise AssertionError("not a stored UTC time: %r" % stamp)
    whole = calendar.timegm(tuple(int(g) for g in m.groups()[:6]))
    return whole + (float("0" + m.group(7)) if m.group(7) else 0.0)


def post_while_sending(path, key, body):
    """Posts body on a new connection and reads the reply while the body is still going out, since the
    server may answer and close before it has read a body that is too long. Returns the connection and reply."""
    head = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:18742\r\nAuthorization: Bearer %s\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (path.encode(), key.encode(), len(body)))
    c = RawConnection()

    def push():
        try:
            c.sock.sendall(head + body)
        except OSError:
            pass  # the server stopped reading

    sender = threading.Thread(target=push, daemon=True)
    sender.start()
    try:
        res = c.read_response()
    except BaseException:
        c.close()
        raise
    finally:
        sender.join(timeout=2 * harness.SOCKET_TIMEOUT)
    return c, res


class Room:
    """The room of one running server, reached with its two keys over one kept-alive connection."""

    def __init__(self, server):
        self.server = server
        self.guest, self.operator = room_keys(server.room_file)
        self.client = Client()

    def close(self):
        self.client.close()

    def call(self, method, path, body=None, key=None, headers=None):
        h = dict(headers or {})
        if key is not None:
            h.update(bearer(key))
        return self.client.request(method, path, body=body, headers=h)

    def list(self, headers=None):
        return self.call("GET", TURNS, key=self.guest, headers=headers)

    def turns(self):
        res = self.list()
        if res.status != 200:
            raise AssertionError("GET /v1/turns: %r" % res)
        return json.loads(res.body)

    def tag(self):
        return self.list().header("ETag")

    def pending(self):
        return self.call("GET", PENDING, key=self.operator)

    def post(self, body):
        return self.call("POST", TURNS, body=body, key=self.guest)

    def answer_body(self, body):
        return self.call("POST", REPLY, body=body, key=self.operator)

    def add(self, turn_id, text):
        res = self.post(entry(turn_id, text))
        if res.status != 204:
            raise AssertionError("adding %s: %r" % (turn_id, res))

    def answer(self, turn_id, text):
        res = self.answer_body(entry(turn_id, text))
        if res.status != 204:
            raise AssertionError("answering %s: %r" % (turn_id, res))

    def settle(self):
        """Answers every waiting turn, so that the queue bound plays no part in what follows."""
        for _ in range(QUEUE_LIMIT + 1):
            view = json.loads(self.pending().body)
            if view["pending"] is None:
                return
            self.answer(view["pending"]["id"], "ok")
        raise AssertionError("turns still waiting after %d answers" % (QUEUE_LIMIT + 1))

    def file(self):
        return read_bytes(self.server.room_file)

    def snapshot(self):
        """What a refused request must leave as it was: the room file, the list and its tag."""
        res = self.list()
        return self.file(), res.body, res.header("ETag")


class Checks:
    """Assertions shared by the test classes; mixed into unittest.TestCase."""

    def assert_secure(self, res):
        for name, value in SECURITY_HEADERS:
            self.assertEqual(res.header(name), value, name)

    def assert_error(self, res, status, message, head=False):
        self.assertEqual(res.status, status, res)
        self.assertEqual(res.header("Content-Type"), JSON_TYPE)
        self.assertEqual(res.body, b"" if head else error_body(message))
        self.assertFalse(res.has("WWW-Authenticate"))
        self.assert_secure(res)

    def assert_done(self, res):
        """204: no body, no Content-Type, the security headers."""
        self.assertEqual(res.status, 204, res)
        self.assertEqual(res.body, b"")
        self.assertFalse(res.has("Content-Type"), res)
        self.assert_secure(res)

    def assert_stored(self, room, revision):
        """The tag shows the revision; the room file holds the keys, the revision and exactly the listed turns;
        the list is written by the service's rules with valid stored times."""
        res = room.list()
        self.assertEqual(res.status, 200)
        self.assertEqual(res.header("Content-Type"), JSON_TYPE)
        self.assertEqual(res.header("ETag"), '"%d"' % revision)
        turns = json.loads(res.body)
        self.assertEqual(res.body, encode(turns) + b"\n")
        for turn in turns:
            stored_at = seconds(turn["at"])
            if "answered" in turn:
                self.assertEqual(list(turn), ["id", "text", "at", "reply", "answered"])
                self.assertGreaterEqual(seconds(turn["answered"]), stored_at)
            else:
                self.assertEqual(list(turn), ["id", "text", "at"])
        expected = (b'{"guest":"%s","operator":"%s","revision":%d,"turns":' % (
            room.guest.encode(), room.operator.encode(), revision)) + res.body[:-1] + b"}\n"
        self.assertEqual(room.file(), expected)
        return turns

    def assert_unchanged(self, room, before):
        self.assertEqual(room.snapshot(), before, "a refused request changed the room")

    def assert_body_outcome(self, room, before, c, res, accepted, keep_wait):
        """A body at the cap is stored and the connection kept (watched for keep_wait seconds); one over
        it gets 400 from `decode`, a close, and no change."""
        if accepted:
            self.assert_done(res)
            self.assertFalse(c.closed_by_server(wait=keep_wait), "connection closed after an accepted body")
            self.assert_stored(room, int(before[2].strip('"')) + 1)
        else:
            self.assert_error(res, 400, DECODE_FAILED)
            self.assertTrue(c.closed_by_server(), "connection left open after a body over the cap")
            self.assert_unchanged(room, before)


class FreshRoom(Checks, unittest.TestCase):
    """A new server with a new room for every test."""

    def setUp(self):
        harness.wait_for_free_port()
        self.server = Server()
        self.addCleanup(self.server.stop)
        self.server.start()
        self.room = Room(self.server)
        self.addCleanup(self.room.close)


class SharedRoom(Checks, unittest.TestCase):
    """One server for the whole class; its tests leave the room as they found it."""

    @classmethod
    def setUpClass(cls):
        harness.wait_for_free_port()
        cls.server = Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.room = Room(cls.server)
        cls.addClassCleanup(cls.room.close)


class KeyGuard(SharedRoom):
    """Only "Bearer", one space and the exact key of the route's side open a route; the method comes first."""

    # method, path, whose key opens it
    ROUTES = (
        ("GET", TURNS, "guest"),
        ("HEAD", TURNS, "guest"),
        ("POST", TURNS, "guest"),
        ("GET", PENDING, "operator"),
        ("HEAD", PENDING, "operator"),
        ("POST", REPLY, "operator"),
    )

    @staticmethod
    def refused_values(own, other):
        """Authorization values (None: no header) that must not open a route whose key is own."""
        upper = own.upper()
        assert upper != own, "a key without letters"
        k = next(n for n, c in enumerate(own) if c.isalpha())
        return (
            ("missing", None),
            ("empty", ""),
            ("scheme word in lower case", "bearer " + own),
            ("scheme word in capitals", "BEARER " + own),
            ("two spaces", "Bearer  " + own),
            ("tab instead of the space", "Bearer\t" + own),
            ("no space", "Bearer" + own),
            ("trailing character", "Bearer " + own + "0"),
            ("trailing dot", "Bearer " + own + "."),
            ("key cut short", "Bearer " + own[:-1]),
            ("upper-case key digits", "Bearer " + upper),
            ("one upper-case digit", "Bearer " + own[:k] + own[k].upper() + own[k + 1:]),
            ("the other side's key", "Bearer " + other),
            ("key alone", own),
            ("scheme word only", "Bearer "),
            ("another scheme", "Basic " + own),
            ("key given twice in one value", "Bearer " + own + ", Bearer " + own),
        )

    def keys_for(self, side):
        r = self.room
        return (r.guest, r.operator) if side == "guest" else (r.operator, r.guest)

    def test_wrong_or_missing_key_gets_401(self):
        before = self.room.snapshot()
        for method, path, side in self.ROUTES:
            own, other = self.keys_for(side)
            body = entry(tid(1), "x") if method == "POST" else None
            for name, value in self.refused_values(own, other):
                with self.subTest(method=method, path=path, case=name):
                    headers = {} if value is None else {"Authorization": value}
                    res = self.room.call(method, path, body=body, headers=headers)
                    self.assert_error(res, 401, BAD_KEY, head=method == "HEAD")
        self.assert_unchanged(self.room, before)
        self.assertEqual(before[2], '"0"')

    def test_refused_key_comes_before_the_body(self):
        # The body is never read: an undecodable or oversized one still gets 401.
        bodies = (("undecodable", b"{"), ("extra member", b'{"id":"x","text":"y","z":1}'),
                  ("over the operator cap", b" " * (OPERATOR_CAP + 1)))
        for path, side in ((TURNS, "guest"), (REPLY, "operator")):
            own, other = self.keys_for(side)
            for name, body in bodies:
                with self.subTest(path=path, body=name):
                    c, res = post_while_sending(path, other, body)
                    c.close()
                    self.assert_error(res, 401, BAD_KEY)

    def test_header_forms_that_carry_the_right_key(self):
        # White space around a field value is not part of it; the header name is case-insensitive; of two
        # Authorization headers the first one counts.
        for path, side in ((TURNS, "guest"), (PENDING, "operator")):
            own, other = self.keys_for(side)
            cases = (
                ("plain", b"Authorization: Bearer %s\r\n" % own.encode(), 200),
                ("no blank after the colon", b"Authorization:Bearer %s\r\n" % own.encode(), 200),
                ("white space around the value", b"Authorization: \t Bearer %s \t \r\n" % own.encode(), 200),
                ("header name in lower case", b"authorization: Bearer %s\r\n" % own.encode(), 200),
                ("right key first, wrong second",
                 b"Authorization: Bearer %s\r\nAuthorization: Bearer %s\r\n" % (own.encode(), other.encode()), 200),
                ("wrong key first, right second",
                 b"Authorization: Bearer %s\r\nAuthorization: Bearer %s\r\n" % (other.encode(), own.encode()), 401),
            )
            for name, extra, status in cases:
                with self.subTest(path=path, case=name):
                    res = raw_exchange(get_request(path, extra=extra))
                    self.assertEqual(res.status, status, res)
                    self.assert_secure(res)
                    if status == 401:
                        self.assertEqual(res.body, error_body(BAD_KEY))

    def test_wrong_method_gets_405_whatever_the_key(self):
        cases = (
            ("DELETE", TURNS, "GET, HEAD, POST"),
            ("PUT", TURNS, "GET, HEAD, POST"),
            ("PATCH", TURNS, "GET, HEAD, POST"),
            ("OPTIONS", TURNS, "GET, HEAD, POST"),
            ("GET", REPLY, "POST"),
            ("HEAD", REPLY, "POST"),
            ("PUT", REPLY, "POST"),
            ("POST", PENDING, "GET, HEAD"),
            ("DELETE", PENDING, "GET, HEAD"),
        )
        r = self.room
        for method, path, allow in cases:
            for key_name, key in (("no key", None), ("guest key", r.guest), ("operator key", r.operator)):
                with self.subTest(method=method, path=path, key=key_name):
                    body = entry(tid(2), "x") if method in ("POST", "PUT", "PATCH") else None
                    res = r.call(method, path, body=body, key=key)
                    self.assertEqual(res.status, 405, res)
                    self.assertEqual(res.header("Allow"), allow)
                    self.assertEqual(res.header("Content-Type"), TEXT_PLAIN)
                    self.assertEqual(res.body, b"" if method == "HEAD" else METHOD_NOT_ALLOWED_BODY.encode())
                    self.assert_secure(res)
        self.assertEqual(r.tag(), '"0"')

    def test_paths_next_to_the_routes_get_404(self):
        r = self.room
        for path, key in (("/v1/turns/", r.guest), ("/v1/Turns", r.guest), ("/V1/turns", r.guest),
                          ("/v1/turns/x", r.guest), ("/v1/turn", r.guest), ("/ops", r.operator),
                          ("/ops/pending/", r.operator), ("/ops/Reply", r.operator), ("/ops/reply/x", r.operator)):
            with self.subTest(path=path):
                res = r.call("GET", path, key=key)
                self.assertEqual(res.status, 404, res)
                self.assertEqual(res.body, NOT_FOUND_BODY.encode())
                self.assert_secure(res)

    def test_each_key_opens_only_its_own_side(self):
        r = self.room
        cases = (("GET", TURNS, r.guest, 200), ("GET", PENDING, r.operator, 200),
                 ("HEAD", TURNS, r.guest, 200), ("HEAD", PENDING, r.operator, 200),
                 ("GET", TURNS, r.operator, 401), ("GET", PENDING, r.guest, 401))
        for method, path, key, status in cases:
            with self.subTest(method=method, path=path, guest=key == r.guest):
                res = r.call(method, path, key=key)
                self.assertEqual(res.status, status, res)
                self.assert_secure(res)


class TurnList(FreshRoom):
    """GET /v1/turns: the list, its revision tag and If-None-Match."""

    def test_new_room(self):
        res = self.room.list()
        self.assertEqual(res.status, 200)
        self.assertEqual(res.header("ETag"), '"0"')
        self.assertEqual(res.header("Content-Type"), JSON_TYPE)
        self.assertEqual(res.body, b"[]\n")
        self.assert_secure(res)
        head = self.room.call("HEAD", TURNS, key=self.room.guest)
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("ETag"), '"0"')
        self.assertEqual(head.body, b"")
        self.assert_secure(head)

    def assert_not_modified(self, res, tag):
        self.assertEqual(res.status, 304, res)
        self.assertEqual(res.body, b"")
        self.assertEqual(res.header("ETag"), tag)
        self.assert_secure(res)

    def check_conditions(self, tag, body, cases):
        for value, modified in cases:
            for method in ("GET", "HEAD"):
                with self.subTest(tag=tag, if_none_match=value, method=method):
                    res = self.room.call(method, TURNS, key=self.room.guest, headers={"If-None-Match": value})
                    if modified:
                        self.assertEqual(res.status, 200, res)
                        self.assertEqual(res.header("ETag"), tag)
                        self.assertEqual(res.body, b"" if method == "HEAD" else body)
                    else:
                        self.assert_not_modified(res, tag)

    def test_if_none_match_is_compared_byte_for_byte(self):
        self.check_conditions('"0"', b"[]\n", (
            ('"0"', False),
            ('W/"0"', True),
            ("*", True),
            ('"0", "1"', True),
            ('"1", "0"', True),
            ("0", True),
            ('"00"', True),
            ('"1"', True),
            ("", True),
        ))
        self.room.add(tid(1), "x")
        body = self.room.list().body
        self.check_conditions('"1"', body, (
            ('"1"', False),
            ('"0"', True),
            ('W/"1"', True),
            ('"2"', True),
        ))

    def test_first_if_none_match_header_counts(self):
        for first, second, status in (('"0"', '"9"', 304), ('"9"', '"0"', 200)):
            with self.subTest(first=first, second=second):
                extra = b"Authorization: Bearer %s\r\nIf-None-Match: %s\r\nIf-None-Match: %s\r\n" % (
                    self.room.guest.encode(), first.encode(), second.encode())
                res = raw_exchange(get_request(TURNS, extra=extra))
                self.assertEqual(res.status, status, res)
                self.assertEqual(res.header("ETag"), '"0"')

    def test_tag_follows_every_saved_change(self):
        r = self.room
        steps = (
            ("guest turn", lambda: r.add(tid(1), "a"), 1),
            ("repeat of it", lambda: r.add(tid(1), "a"), 1),
            ("answer", lambda: r.answer(tid(1), "b"), 2),
            ("repeat of the answer", lambda: r.answer(tid(1), "b"), 2),
            ("second guest turn", lambda: r.add(tid(2), "c"), 3),
        )
        for name, step, revision in steps:
            with self.subTest(name):
                step()
                self.assert_stored(r, revision)
                res = r.list(headers={"If-None-Match": '"%d"' % revision})
                self.assert_not_modified(res, '"%d"' % revision)

    def test_json_form_of_turns(self):
        # text, how its JSON string must be written
        cases = (
            ("<b> & </b>", b'"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e"'),
            ("\u0633\u0644\u0627\u0645 \u06a9\u06cc", '"\u0633\u0644\u0627\u0645 \u06a9\u06cc"'.encode()),
            ('x"\\', b'"x\\"\\\\"'),
            ("x\n\t\r\b\f", b'"x\\n\\t\\r\\b\\f"'),
            ("x\x01\x1f\x00", b'"x\\u0001\\u001f\\u0000"'),
            ("x\u2028\u2029", b'"x\\u2028\\u2029"'),
            ("x\x7f\u00e9\U0001f600\u200c", "\"x\x7f\u00e9\U0001f600\u200c\"".encode()),
            ("x/y'z", b'"x/y\'z"'),
        )
        r = self.room
        started = time.time()
        for n, (text, _) in enumerate(cases):
            r.add(tid(n), text)
            r.answer(tid(n), text)
        r.add(tid(99), cases[0][0])
        turns = self.assert_stored(r, 2 * len(cases) + 1)
        body = r.list().body
        for n, (text, written) in enumerate(cases):
            with self.subTest(text=text):
                member = b'{"id":"%s","text":%s,"at":"' % (tid(n).encode(), written)
                self.assertIn(member, body)
                self.assertIn(b'","reply":%s,"answered":"' % written, body)
                self.assertEqual((turns[n]["text"], turns[n]["reply"]), (text, text))
        self.assertEqual(list(turns[-1]), ["id", "text", "at"])
        self.assertEqual(len(turns), len(cases) + 1)
        stamps = [t["at"] for t in turns] + [t["answered"] for t in turns[:-1]]
        for stamp in stamps:
            with self.subTest(stamp=stamp):
                self.assertLess(abs(seconds(stamp) - started), CLOCK_SLACK)
        ats = [seconds(t["at"]) for t in turns]
        self.assertEqual(ats, sorted(ats), "turn times out of list order")


class PendingView(FreshRoom):
    """GET /ops/pending: the oldest unanswered turn and up to four turns before it."""

    def expected(self, turns):
        i = next((n for n, t in enumerate(turns) if "answered" not in t), len(turns))
        if i == len(turns):
            return b'{"pending":null}\n'
        return encode({"history": turns[max(0, i - 4):i], "pending": turns[i]}) + b"\n"

    def test_empty_room(self):
        res = self.room.pending()
        self.assertEqual(res.status, 200)
        self.assertEqual(res.header("Content-Type"), JSON_TYPE)
        self.assertEqual(res.body, b'{"pending":null}\n')
        self.assert_secure(res)
        head = self.room.call("HEAD", PENDING, key=self.room.operator)
        self.assertEqual((head.status, head.body), (200, b""))

    def test_windows_of_history(self):
        r = self.room
        added, answered = [0], [0]

        def add_to(n):
            for k in range(added[0], n):
                r.add(tid(k), "<q%d> \u0633" % k)
            added[0] = max(added[0], n)

        def answer_to(n):
            for k in range(answered[0], n):
                r.answer(tid(k), "r%d & \u0633" % k)
            answered[0] = max(answered[0], n)

        # name, turns in the list, answered turns, pending position (None: nothing pending), history positions
        steps = (
            ("pending at position 0", 1, 0, 0, []),
            ("pending at position 1", 2, 1, 1, [0]),
            ("pending at position 2", 3, 2, 2, [0, 1]),
            ("pending at position 4", 5, 4, 4, [0, 1, 2, 3]),
            ("pending at position 5", 6, 5, 5, [1, 2, 3, 4]),
            ("pending at position 9", 10, 9, 9, [5, 6, 7, 8]),
            ("three unanswered at the end", 12, 9, 9, [5, 6, 7, 8]),
            ("all answered", 12, 12, None, None),
        )
        for name, count, done, position, history in steps:
            with self.subTest(name):
                add_to(count)
                answer_to(done)
                turns = self.assert_stored(r, added[0] + answered[0])
                res = r.pending()
                self.assertEqual(res.status, 200)
                self.assertEqual(res.header("Content-Type"), JSON_TYPE)
                self.assertEqual(res.body, self.expected(turns))
                view = json.loads(res.body)
                if position is None:
                    self.assertEqual(view, {"pending": None})
                    continue
                self.assertEqual(list(view), ["history", "pending"])
                self.assertEqual(view["pending"]["id"], tid(position))
                self.assertNotIn("answered", view["pending"])
                self.assertEqual([t["id"] for t in view["history"]], [tid(k) for k in history])
                self.assertTrue(all("reply" in t for t in view["history"]))
                for later in range(position + 1, count):
                    self.assertNotIn(tid(later).encode(), res.body)


def escaped_body(turn_id, count, pad=0):
    """An entry whose text is count letters, each written as a six-character \\u escape, then pad blanks."""
    return b'{"id":"' + turn_id.encode() + b'","text":"' + b"\\u0061" * count + b'"}' + b" " * pad


# Rows of both variants: name, body (@ID@ stands for the turn ID of the row), status, stored text (204 rows)
# or the error message.
def shared_rows(limit, cap):
    base = len(escaped_body(tid(0), limit))
    rows = [
        ("text of exactly the limit", entry("@ID@", "a" * limit), 204, "a" * limit),
        ("text one byte over the limit", entry("@ID@", "a" * (limit + 1)), 400, INVALID_ENTRY),
        ("two-byte letters up to the limit", entry("@ID@", "\u0633" * (limit // 2)), 204, "\u0633" * (limit // 2)),
        ("two-byte letters and one byte more", entry("@ID@", "\u0633" * (limit // 2) + "a"), 400, INVALID_ENTRY),
        ("three-byte characters up to the limit", entry("@ID@", "\u200c" * (limit // 3)), 204,
         "\u200c" * (limit // 3)),
        ("limit of letters as \\u escapes", escaped_body("@ID@", limit), 204, "a" * limit),
        ("escaped letters up to the body cap", escaped_body("@ID@", limit, cap - base), 204, "a" * limit),
        ("one escaped letter over the limit", escaped_body("@ID@", limit + 1), 400, INVALID_ENTRY),
    ]
    for name, text in (("empty", ""), ("one space", " "), ("spaces", "    "), ("tab", "\t"), ("line feed", "\n"),
                       ("mixed white space", " \t\r\n\x0b\x0c "), ("ideographic space", "\u3000"),
                       ("no-break space", "\u00a0"), ("next line", "\u0085"), ("ogham space", "\u1680"),
                       ("en quad to hair space", "\u2000\u2005\u200a"), ("line and paragraph separators",
                                                                       "\u2028\u2029"),
                       ("narrow and math spaces", "\u202f\u205f")):
        rows.append(("text of white space only: " + name, entry("@ID@", text), 400, INVALID_ENTRY))
    for name, text in (("zero width non-joiner", "\u200c"), ("zero width space", "\u200b"),
                       ("zero width joiner", "\u200d"), ("byte order mark", "\ufeff"),
                       ("letter inside spaces", "  a \n"), ("letter inside ideographic spaces", "\u3000\u0633\u3000")):
        rows.append(("text kept as sent: " + name, entry("@ID@", text), 204, text))
    # The row's turn ID (of the pending turn in the operator variant), altered.
    for name, alter in (("upper-case digits", str.upper), ("one upper-case digit", lambda i: "A" + i[1:]),
                        ("31 digits", lambda i: i[:31]), ("33 digits", lambda i: i + "0"),
                        ("line feed after", lambda i: i + "\n"), ("line feed before", lambda i: "\n" + i),
                        ("blank after", lambda i: i + " "), ("empty", lambda i: ""),
                        ("letters beyond f", lambda i: "g" * 32), ("Arabic-Indic digits", lambda i: "\u06f0" * 32),
                        ("full-width digits", lambda i: "\uff10" * 32), ("hex prefix", lambda i: "0x" + i[:30])):
        rows.append(("ID " + name, lambda i, alter=alter: entry(alter(i), "x"), 400, INVALID_ENTRY))
    rows += [
        ("body null", b"null", 400, INVALID_ENTRY),
        ("empty object", b"{}", 400, INVALID_ENTRY),
        ("text missing", b'{"id":"@ID@"}', 400, INVALID_ENTRY),
        ("text null", b'{"id":"@ID@","text":null}', 400, INVALID_ENTRY),
        ("ID missing", b'{"text":"x"}', 400, INVALID_ENTRY),
        ("empty body", b"", 400, DECODE_FAILED),
        ("white space only", b" \n", 400, DECODE_FAILED),
        ("array", b"[]", 400, DECODE_FAILED),
        ("string", b'"x"', 400, DECODE_FAILED),
        ("number", b"1", 400, DECODE_FAILED),
        ("extra member", b'{"id":"@ID@","text":"x","x":1}', 400, DECODE_FAILED),
        ("ID as a number", b'{"id":1,"text":"x"}', 400, DECODE_FAILED),
        ("text as an array", b'{"id":"@ID@","text":["x"]}', 400, DECODE_FAILED),
        ("second object after", b'{"id":"@ID@","text":"x"}{}', 400, DECODE_FAILED),
        ("the entry twice", b'{"id":"@ID@","text":"x"}\n{"id":"@ID@","text":"x"}', 400, DECODE_FAILED),
        ("stray character after", b'{"id":"@ID@","text":"x"} x', 400, DECODE_FAILED),
        ("NUL after", b'{"id":"@ID@","text":"x"}\x00', 400, DECODE_FAILED),
        ("null twice", b"null null", 400, DECODE_FAILED),
        ("trailing comma", b'{"id":"@ID@","text":"x",}', 400, DECODE_FAILED),
        ("cut short", b'{"id":"@ID@","text":"x"', 400, DECODE_FAILED),
        ("members ID and TEXT", b'{"ID":"@ID@","TEXT":"x"}', 204, "x"),
        ("members in mixed case", b'{"Id":"@ID@","tExT":"y"}', 204, "y"),
        ("members in reverse order", b'{"text":"z","id":"@ID@"}', 204, "z"),
        ("white space around the object", b' \t\r\n{"id":"@ID@","text":"w"} \t\r\n', 204, "w"),
        ("member given twice takes the last", b'{"id":"zz","text":"first","id":"@ID@","text":"v"}', 204, "v"),
        ("text written with escapes", b'{"id":"@ID@","text":"\\u0633\\n\\"q\\"\\ud83d\\ude00"}', 204,
         '\u0633\n"q"\U0001f600'),
    ]
    return rows


class EntryRules(FreshRoom):
    """Decoding and validation of an entry, the same in both variants apart from the limits."""

    def run_rows(self, rows, guest):
        r = self.room
        for n, (name, body, status, outcome) in enumerate(rows):
            turn_id = tid(n)
            if not guest:
                r.add(turn_id, "question %d" % n)
            with self.subTest(name):
                before = r.snapshot()
                revision = int(before[2].strip('"'))
                data = body(turn_id) if callable(body) else body.replace(b"@ID@", turn_id.encode())
                res = r.post(data) if guest else r.answer_body(data)
                if status == 204:
                    self.assert_done(res)
                    turns = self.assert_stored(r, revision + 1)
                    last = turns[-1]
                    self.assertEqual(last["id"], turn_id)
                    if guest:
                        self.assertEqual(last["text"], outcome)
                        self.assertNotIn("answered", last)
                    else:
                        self.assertEqual(last["reply"], outcome)
                else:
                    self.assert_error(res, status, outcome)
                    self.assert_unchanged(r, before)
            r.settle()

    def test_guest_entries(self):
        self.run_rows(shared_rows(GUEST_LIMIT, GUEST_CAP), guest=True)

    def test_operator_entries(self):
        self.run_rows(shared_rows(OPERATOR_LIMIT, OPERATOR_CAP), guest=False)


class BodyCap(FreshRoom):
    """A body up to the variant's cap is read; one byte more gets the decode reply and ends the connection."""

    def test_body_cap_of_both_variants(self):
        r = self.room
        # variant, path, key, text limit, body cap
        variants = (("guest", TURNS, r.guest, GUEST_LIMIT, GUEST_CAP),
                    ("operator", REPLY, r.operator, OPERATOR_LIMIT, OPERATOR_CAP))
        n = 0
        for variant, path, key, limit, cap in variants:
            base = len(escaped_body(tid(0), limit))
            # name, body for a turn ID, whether it is accepted
            cases = (
                ("exactly the cap", lambda i: escaped_body(i, limit, cap - base), True),
                ("one byte over the cap in trailing blanks", lambda i: escaped_body(i, limit, cap - base + 1), False),
                ("over the cap inside the text", lambda i: escaped_body(i, (cap - base) // 6 + limit + 1), False),
                ("far over the cap", lambda i: escaped_body(i, limit, cap), False),
            )
            for name, make, accepted in cases:
                n += 1
                turn_id = tid(n)
                if variant == "operator":
                    r.add(turn_id, "q")  # the pending turn that the body answers
                with self.subTest(variant=variant, case=name):
                    body = make(turn_id)
                    self.assertEqual(len(body) <= cap, accepted)
                    before = r.snapshot()
                    c, res = post_while_sending(path, key, body)
                    self.addCleanup(c.close)
                    self.assert_body_outcome(r, before, c, res, accepted, keep_wait=0.2)
                r.settle()


class GuestChanges(FreshRoom):
    """POST /v1/turns: repeats, ID conflicts, the queue bound and the list cap."""

    def test_repeated_turn_is_stored_once(self):
        r = self.room
        first = r.post(entry(tid(1), "\u0633\u0644\u0627\u0645 <x>"))
        self.assert_done(first)
        turns = self.assert_stored(r, 1)
        stored = r.file()
        # name, body that repeats the stored turn
        repeats = (
            ("same bytes", entry(tid(1), "\u0633\u0644\u0627\u0645 <x>")),
            ("same text written with escapes", b'{"id":"%s","text":"\\u0633\\u0644\\u0627\\u0645 \\u003cx\\u003e"}'
             % tid(1).encode()),
            ("members in capitals", b'{"TEXT":"%s","ID":"%s"}' % ("\u0633\u0644\u0627\u0645 <x>".encode(),
                                                                  tid(1).encode())),
        )
        for name, body in repeats:
            with self.subTest(name):
                self.assert_done(r.post(body))
                self.assertEqual(r.file(), stored, "the room file was rewritten by a repeat")
                self.assertEqual(self.assert_stored(r, 1), turns)
        r.answer(tid(1), "ok")
        with self.subTest("repeat after the answer"):
            answered = r.file()
            self.assert_done(r.post(entry(tid(1), "\u0633\u0644\u0627\u0645 <x>")))
            self.assertEqual(r.file(), answered)
            self.assertEqual(len(self.assert_stored(r, 2)), 1)

    def test_another_text_under_a_used_id_gets_409(self):
        r = self.room
        r.add(tid(1), "answered one")
        r.answer(tid(1), "reply")
        r.add(tid(2), "waiting one")
        before = r.snapshot()
        # name, ID, text
        cases = (
            ("answered turn, other text", tid(1), "something else"),
            ("answered turn, its reply as text", tid(1), "reply"),
            ("answered turn, blank added", tid(1), "answered one "),
            ("waiting turn, other text", tid(2), "other"),
            ("waiting turn, letter case changed", tid(2), "Waiting one"),
            ("waiting turn, line feed added", tid(2), "waiting one\n"),
            ("waiting turn, zero width non-joiner added", tid(2), "waiting\u200c one"),
        )
        for name, turn_id, text in cases:
            with self.subTest(name):
                self.assert_error(r.post(entry(turn_id, text)), 409, DUPLICATE_ID)
                self.assert_unchanged(r, before)

    def test_queue_bound(self):
        r = self.room
        for n in range(QUEUE_LIMIT - 1):
            r.add(tid(n), "q%d" % n)
        self.assert_stored(r, 11)
        with self.subTest("twelfth waiting turn is accepted"):
            self.assert_done(r.post(entry(tid(11), "q11")))
            self.assert_stored(r, 12)
        before = r.snapshot()
        # name, body, status, message (None for 204); none of them changes the full room
        cases = (
            ("new turn", entry(tid(12), "q12"), 429, QUEUE_FULL),
            ("repeat of the first waiting turn", entry(tid(0), "q0"), 204, None),
            ("repeat of the last waiting turn", entry(tid(11), "q11"), 204, None),
            ("new text under a waiting turn's ID", entry(tid(5), "other"), 409, DUPLICATE_ID),
            ("invalid entry", entry(tid(12), " "), 400, INVALID_ENTRY),
            ("undecodable body", b"{", 400, DECODE_FAILED),
        )
        for name, body, status, message in cases:
            with self.subTest("full queue: " + name):
                res = r.post(body)
                if status == 204:
                    self.assert_done(res)
                else:
                    self.assert_error(res, status, message)
                self.assert_unchanged(r, before)
        with self.subTest("an answer makes room for one"):
            r.answer(tid(0), "a0")
            self.assert_done(r.post(entry(tid(12), "q12")))
            self.assert_error(r.post(entry(tid(13), "q13")), 429, QUEUE_FULL)
            turns = self.assert_stored(r, 14)
            self.assertEqual([t["id"] for t in turns], [tid(n) for n in range(13)])

    def test_list_cap(self):
        r = self.room
        answered = LIST_CAP - (QUEUE_LIMIT - 1)
        for n in range(LIST_CAP):
            r.add(tid(n), "q%d" % n)
            if n < answered:
                r.answer(tid(n), "a%d" % n)
        revision = LIST_CAP + answered
        turns = self.assert_stored(r, revision)
        self.assertEqual(len(turns), LIST_CAP)
        with self.subTest("a new turn drops the oldest answered one"):
            self.assert_done(r.post(entry(tid(LIST_CAP), "new")))
            turns = self.assert_stored(r, revision + 1)
            self.assertEqual([t["id"] for t in turns], [tid(n) for n in range(1, LIST_CAP + 1)])
            self.assertEqual(turns[-1]["text"], "new")
            self.assertEqual(turns[0]["reply"], "a1")
        with self.subTest("the queue is full again"):
            self.assert_error(r.post(entry(tid(LIST_CAP + 1), "more")), 429, QUEUE_FULL)
        with self.subTest("the dropped turn's ID is free again"):
            r.answer(tid(answered), "a")
            self.assert_done(r.post(entry(tid(0), "reused")))
            turns = self.assert_stored(r, revision + 3)
            self.assertEqual(len(turns), LIST_CAP)
            self.assertEqual([t["id"] for t in turns[:1] + turns[-1:]], [tid(2), tid(0)])
            self.assertEqual(turns[-1]["text"], "reused")


class OperatorChanges(FreshRoom):
    """POST /ops/reply: only the pending turn can be answered, once."""

    def test_empty_room(self):
        before = self.room.snapshot()
        self.assert_error(self.room.answer_body(entry(tid(1), "x")), 404, TURN_NOT_FOUND)
        self.assert_unchanged(self.room, before)

    def test_answers_in_order(self):
        r = self.room
        for n in range(1, 4):
            r.add(tid(n), "q%d" % n)
        # name, ID, answer, status, message (None for 204), revision after
        steps = (
            ("unknown ID", tid(99), "x", 404, TURN_NOT_FOUND, 3),
            ("second waiting turn", tid(2), "x", 409, NOT_PENDING, 3),
            ("third waiting turn", tid(3), "x", 409, NOT_PENDING, 3),
            ("blank answer", tid(1), " \t\n\u3000", 400, INVALID_ENTRY, 3),
            ("pending turn", tid(1), "r1 <\u0633>", 204, None, 4),
            ("answered turn, the same text", tid(1), "r1 <\u0633>", 204, None, 4),
            ("answered turn, another text", tid(1), "r2", 409, NOT_PENDING, 4),
            ("answered turn, the same text and a blank", tid(1), "r1 <\u0633> ", 409, NOT_PENDING, 4),
            ("answered turn, the guest's text", tid(1), "q1", 409, NOT_PENDING, 4),
            ("third waiting turn, still not its turn", tid(3), "x", 409, NOT_PENDING, 4),
            ("next pending turn", tid(2), "r2", 204, None, 5),
            ("unknown ID after answers", tid(4), "x", 404, TURN_NOT_FOUND, 5),
        )
        for name, turn_id, text, status, message, revision in steps:
            with self.subTest(name):
                before = r.snapshot()
                res = r.answer_body(entry(turn_id, text))
                if status == 204:
                    self.assert_done(res)
                else:
                    self.assert_error(res, status, message)
                if revision == int(before[2].strip('"')):
                    self.assert_unchanged(r, before)
                self.assert_stored(r, revision)
        turns = r.turns()
        self.assertEqual([t.get("reply") for t in turns], ["r1 <\u0633>", "r2", None])
        self.assertEqual([t["text"] for t in turns], ["q1", "q2", "q3"])


class Concurrency(FreshRoom):
    """Changes that arrive together are applied one at a time; readers never see half of one."""

    THREADS = 8

    def run_together(self, jobs):
        """Runs each job on its own thread, released at once; returns their results in order."""
        barrier = threading.Barrier(len(jobs), timeout=5)
        results = [None] * len(jobs)

        def run(k):
            try:
                barrier.wait()
                results[k] = jobs[k]()
            except Exception as e:  # reported by the caller
                results[k] = e

        threads = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        self.assertFalse(any(t.is_alive() for t in threads), "a request did not end")
        return results

    def post_job(self, body):
        def job():
            return harness.request("POST", TURNS, body=body, headers=bearer(self.room.guest), timeout=15)
        return job

    def test_different_ids_at_once(self):
        r = self.room
        readings = []

        def reader():
            out = []
            for _ in range(20):
                res = harness.request("GET", TURNS, headers=bearer(r.guest), timeout=15)
                out.append((res.header("ETag"), len(json.loads(res.body))))
            return out

        jobs = [self.post_job(entry(tid(k), "t%d" % k)) for k in range(self.THREADS)] + [reader, reader]
        results = self.run_together(jobs)
        for k in range(self.THREADS):
            with self.subTest(thread=k):
                self.assertIsInstance(results[k], harness.Response, results[k])
                self.assert_done(results[k])
        for k in (self.THREADS, self.THREADS + 1):
            self.assertIsInstance(results[k], list, results[k])
            readings += results[k]
        for tag, count in readings:
            # In a room that only ever got new turns the revision counts the turns.
            self.assertEqual(tag, '"%d"' % count, "a reader saw a change before it was saved")
        turns = self.assert_stored(r, self.THREADS)
        self.assertEqual({t["id"]: t["text"] for t in turns}, {tid(k): "t%d" % k for k in range(self.THREADS)})
        self.assertEqual(len(turns), self.THREADS)
        ats = [seconds(t["at"]) for t in turns]
        self.assertEqual(ats, sorted(ats), "turns not in the order in which they were stored")

    def test_same_turn_at_once(self):
        results = self.run_together([self.post_job(entry(tid(1), "once"))] * self.THREADS)
        for k, res in enumerate(results):
            with self.subTest(thread=k):
                self.assertIsInstance(res, harness.Response, res)
                self.assert_done(res)
        turns = self.assert_stored(self.room, 1)
        self.assertEqual([t["id"] for t in turns], [tid(1)])

    def test_same_id_with_different_texts_at_once(self):
        results = self.run_together([self.post_job(entry(tid(1), "text %d" % k)) for k in range(self.THREADS)])
        for res in results:
            self.assertIsInstance(res, harness.Response, res)
        statuses = sorted(res.status for res in results)
        self.assertEqual(statuses, [204] + [409] * (self.THREADS - 1))
        turns = self.assert_stored(self.room, 1)
        winner = next(k for k, res in enumerate(results) if res.status == 204)
        self.assertEqual(turns[0]["text"], "text %d" % winner)
        for res in results:
            if res.status == 409:
                self.assertEqual(res.body, error_body(DUPLICATE_ID))


class FailedSave(FreshRoom):
    """A change that cannot be saved gets 500 and leaves the room as it was; the same request works later."""

    def test_data_directory_moved_away_and_back(self):
        r = self.room
        r.add(tid(1), "first")
        data = self.server.data_dir
        away = data + ".away"
        before = r.snapshot()
        pending_before = r.pending().body
        os.rename(data, away)
        moved = [True]

        def put_back():
            if moved[0]:
                os.rename(away, data)
                moved[0] = False

        self.addCleanup(put_back)
        # name, route, body
        changes = (
            ("new guest turn", TURNS, entry(tid(2), "second")),
            ("answer to the pending turn", REPLY, entry(tid(1), "answer")),
        )
        for name, path, body in changes:
            with self.subTest("while the directory is gone: " + name):
                key = r.guest if path == TURNS else r.operator
                self.assert_error(r.call("POST", path, body=body, key=key), 500, SAVE_FAILED)
                res = r.list()
                self.assertEqual((res.status, res.body, res.header("ETag")), (200, before[1], before[2]))
                self.assertEqual(r.list(headers={"If-None-Match": before[2]}).status, 304)
                self.assertEqual(r.pending().body, pending_before)
                self.assertEqual(read_bytes(os.path.join(away, "room.json")), before[0])
                self.assertEqual(sorted(os.listdir(away)), ["room.json"])
        put_back()
        for n, (name, path, body) in enumerate(changes):
            with self.subTest("after the directory is back: " + name):
                key = r.guest if path == TURNS else r.operator
                self.assert_done(r.call("POST", path, body=body, key=key))
                self.assert_stored(r, 2 + n)
        turns = r.turns()
        self.assertEqual([(t["id"], t["text"], t.get("reply")) for t in turns],
                         [(tid(1), "first", "answer"), (tid(2), "second", None)])
        self.assertEqual(sorted(os.listdir(data)), ["room.json"])


if __name__ == "__main__":
    unittest.main()
