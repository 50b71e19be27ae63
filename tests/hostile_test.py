"""Hostile clients against the HTTP/1.1 server and the TLS front: slow and oversized request headers,
bodies over the room's caps, request smuggling, a crowd of idle kept-alive connections, and HTTP/2
floods (rapid reset, endless CONTINUATION) spoken in hand-built frames.

The figures measured on the way (latencies, idle times, the server's resident memory) are written to
standard error.
"""

import os
import resource
import selectors
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import ADDRESS, DECODE_FAILED, HEALTH_BODY, SOCKET_TIMEOUT, Client, Server, bearer, get_request
from public_test import PUBLIC_HOST, Authority, TlsConnection, curl_h2, handshake, have_pebble, tls_context
from public_test import get as tls_get
from room_api_test import GUEST_CAP, OPERATOR_CAP, REPLY, TURNS, Checks, Room, entry, tid

HEADER_TIME = 5.0   # the server's time for a request line and header fields
IDLE_TIME = 60.0    # how long a kept-alive connection may wait for its next request
HEADER_LIMIT = 16384
HEADER_SLACK = 4096  # the server may read this much past the header limit before it refuses
CUT_MARGIN = 4.0     # seconds allowed past a time limit before the server must have acted (a slow build)
REFUSED_431 = "Request Header Fields Too Large"

# Attack sizes: small in the test command; ORVI_HOSTILE_FULL=1 runs every attack at the size of the
# reliability report (each size also has a variable of its own, below).
HOSTILE_FULL = os.environ.get("ORVI_HOSTILE_FULL") == "1"


def report(text):
    sys.stderr.write("\n" + text + " ... ")
    sys.stderr.flush()


def percentile(values, p):
    """The nearest-rank percentile p (0 to 100) of values."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


def resident_kib(pid):
    """VmRSS of a process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


class PeakResident:
    """The peak of a process's resident memory (VmRSS, KiB) while in a with block, sampled every few
    milliseconds on a thread of its own."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = resident_kib(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        for _ in range(10000000):
            if self._stop.wait(0.005):
                return
            self.peak = max(self.peak, resident_kib(self.pid))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=SOCKET_TIMEOUT)
        self.peak = max(self.peak, resident_kib(self.pid))
        return False


def open_descriptors(pid):
    """How many files a process has open."""
    return len(os.listdir("/proc/%d/fd" % pid))


def sanitized(pid):
    """True when a process runs with AddressSanitizer, whose allocator keeps freed memory in quarantine:
    its runtime is a shared library (GCC) or linked into the executable (clang)."""
    with open("/proc/%d/maps" % pid) as f:
        if "libasan" in f.read():
            return True
    with open("/proc/%d/exe" % pid, "rb") as f:
        return b"__asan_init" in f.read()


def open_file_limit(pid):
    """The soft limit on open files of a process, as /proc shows it."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return line.split()[3]
    return "unknown"


def raise_file_limit():
    """Raises this process's soft limit on open files to its hard limit; returns the old limits. Servers
    started afterwards inherit the raised limit."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (old[1], old[1]))
    return old


def local_ports():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = f.read().split()
    return int(high) - int(low) + 1


def converse(data, wait=SOCKET_TIMEOUT):
    """Sends data on a new connection while reading what comes back, until the server closes the
    connection or wait seconds pass. Returns the bytes received and how the exchange ended: "eof",
    "reset" or "open" (the server neither closed nor sent more before the wait ran out)."""
    sock = socket.create_connection(ADDRESS, timeout=wait)

    def push():
        try:
            sock.sendall(data)
        except OSError:
            pass  # the server stopped reading

    sender = threading.Thread(target=push, daemon=True)
    sender.start()
    got = b""
    how = "open"
    deadline = time.monotonic() + wait
    try:
        for _ in range(100000):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            except OSError:
                how = "reset"
                break
            if not chunk:
                how = "eof"
                break
            got += chunk
    finally:
        sender.join(timeout=2 * SOCKET_TIMEOUT)
        sock.close()
    return got, how


class Received(harness.RawConnection):
    """Responses parsed from bytes already received; whatever follows the parsed ones stays in buf."""

    def __init__(self, data):
        self.sock = None
        self.buf = data

    def _fill(self):
        raise EOFError("no more bytes")

    def read_to_end(self, limit=1 << 20):
        out, self.buf = self.buf, b""
        return out


def first_response(data):
    """The first response in data and the bytes after it."""
    r = Received(data)
    res = r.read_response()
    return res, r.buf


class Crowd:
    """Many raw connections to the server at once, read through one selector. For each connection: when
    it was opened, the bytes it received, when a whole /healthz reply had arrived and when the server
    ended the connection (end of stream or reset)."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.socks = []
        self.opened = []
        self.received = []
        self.answered = []
        self.ended = []
        self.open_count = 0

    def open(self, count, first=b""):
        """Opens count connections, sending first on each; returns their indexes."""
        start = len(self.socks)
        for _ in range(count):
            opened = time.monotonic()
            s = socket.create_connection(ADDRESS, timeout=SOCKET_TIMEOUT)
            i = len(self.socks)
            self.socks.append(s)
            self.opened.append(opened)
            self.received.append(b"")
            self.answered.append(None)
            self.ended.append(None)
            self.open_count += 1
            if first:
                s.sendall(first)
            s.setblocking(False)
            self.selector.register(s, selectors.EVENT_READ, i)
        return range(start, len(self.socks))

    def live(self, indexes=None):
        return [i for i in (range(len(self.socks)) if indexes is None else indexes) if self.ended[i] is None]

    def _end(self, i):
        self.ended[i] = time.monotonic()
        self.open_count -= 1
        self.selector.unregister(self.socks[i])

    def pump(self, wait):
        """Reads whatever arrives within wait seconds (returning at the first arrival)."""
        if not self.selector.get_map():
            time.sleep(wait)
            return
        for key, _ in self.selector.select(wait):
            i = key.data
            try:
                chunk = self.socks[i].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self._end(i)
                continue
            self.received[i] += chunk
            if self.answered[i] is None and self.received[i].endswith(HEALTH_BODY):
                self.answered[i] = time.monotonic()

    def pump_until(self, done, limit):
        """Pumps until done() holds or limit seconds pass; returns done()."""
        deadline = time.monotonic() + limit
        for _ in range(int(max(0.0, limit) * 1000) + 1000):
            if done() or time.monotonic() >= deadline:
                break
            self.pump(min(0.2, max(0.0, deadline - time.monotonic())))
        return done()

    def send(self, i, data):
        try:
            self.socks[i].send(data)
        except BlockingIOError:
            pass
        except OSError:
            self._end(i)

    def drop(self, i):
        """Closes connection i from this side."""
        if self.ended[i] is None:
            self._end(i)
        self.socks[i].close()

    def close(self, reset=False):
        """Closes every connection; with reset, by a reset, which leaves no local port waiting."""
        for s in self.socks:
            if reset and s.fileno() >= 0:
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass  # closed by the server already
            s.close()
        self.selector.close()


class SlowHeaders(unittest.TestCase):
    """Clients that send their request header a byte at a time are cut at the header time limit, while
    a client that polls the room goes on being served."""

    FRESH = 900             # slow clients on new connections
    KEPT = 100              # slow clients whose connection has served one request already
    TRICKLE = 1.0           # seconds between two bytes of a slow header
    QUIET_POLLS = 200
    POLL_PAUSE = 0.01
    SLOW_REQUEST = get_request("/healthz")

    def setUp(self):
        self.limits = raise_file_limit()
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, self.limits)
        harness.wait_for_free_port()
        self.server = Server()
        self.addCleanup(self.server.stop)
        self.server.start()
        self.room = Room(self.server)
        self.addCleanup(self.room.close)

    def poll(self, client, latencies, statuses):
        started = time.monotonic()
        res = client.request("GET", TURNS, headers=bearer(self.room.guest))
        latencies.append(time.monotonic() - started)
        statuses.append(res.status)

    def attack(self, crowd, kept, outcome):
        """Trickles the slow headers until the server has ended every slow connection or the time is up."""
        sent = [0] * len(crowd.socks)
        began = [crowd.opened[i] for i in range(len(crowd.socks))]
        for i in kept:
            began[i] = None  # its time starts with the first byte of its second request
        outcome["began"] = began
        deadline = time.monotonic() + HEADER_TIME + CUT_MARGIN + 2 * self.TRICKLE
        for _ in range(int((HEADER_TIME + CUT_MARGIN) / self.TRICKLE) + 3):
            for i in crowd.live():
                if sent[i] < len(self.SLOW_REQUEST) - 1:  # never the last byte
                    if began[i] is None:
                        began[i] = time.monotonic()
                    crowd.send(i, self.SLOW_REQUEST[sent[i]:sent[i] + 1])
                    sent[i] += 1
            tick = time.monotonic() + self.TRICKLE
            crowd.pump_until(lambda: time.monotonic() >= tick or not crowd.live(), self.TRICKLE)
            if not crowd.live() or time.monotonic() >= deadline:
                break

    def test_slow_header_clients_are_cut_and_a_polling_client_is_served(self):
        client = Client()
        self.addCleanup(client.close)
        quiet, quiet_statuses = [], []
        for _ in range(self.QUIET_POLLS):
            self.poll(client, quiet, quiet_statuses)
            time.sleep(self.POLL_PAUSE)

        crowd = Crowd()
        self.addCleanup(crowd.close)
        kept = crowd.open(self.KEPT, first=self.SLOW_REQUEST)
        self.assertTrue(crowd.pump_until(lambda: all(crowd.answered[i] for i in kept), 10),
                        "the first requests of the kept connections were not answered")
        crowd.open(self.FRESH)
        outcome = {}
        attacker = threading.Thread(target=self.attack, args=(crowd, kept, outcome), daemon=True)
        attacker.start()
        loud, loud_statuses = [], []
        for _ in range(10000):
            if not attacker.is_alive():
                break
            self.poll(client, loud, loud_statuses)
            time.sleep(self.POLL_PAUSE)
        attacker.join(timeout=HEADER_TIME + 4 * CUT_MARGIN)
        self.assertFalse(attacker.is_alive(), "the slow clients did not finish")

        began = outcome["began"]
        first_replies = {i: len(crowd.received[i]) for i in kept}
        lasted = [crowd.ended[i] - began[i] for i in range(len(crowd.socks)) if crowd.ended[i] is not None]
        report("slow headers: %d slow clients (%d after a served request), cut after %.2f-%.2f s; polling "
               "client p50/p99 %.1f/%.1f ms quiet (%d polls), %.1f/%.1f ms under attack (%d polls)" % (
                   len(crowd.socks), self.KEPT, min(lasted, default=0), max(lasted, default=0),
                   1000 * percentile(quiet, 50), 1000 * percentile(quiet, 99), len(quiet),
                   1000 * percentile(loud, 50) if loud else 0, 1000 * percentile(loud, 99) if loud else 0,
                   len(loud)))
        open_ones = crowd.live()
        self.assertEqual(open_ones, [], "%d slow clients still connected %.0f s after they began" % (
            len(open_ones), HEADER_TIME + CUT_MARGIN))
        served = [i for i in range(len(crowd.socks)) if len(crowd.received[i]) > first_replies.get(i, 0)]
        self.assertEqual(served, [], "slow clients got a reply: %r" % (
            [crowd.received[i][first_replies.get(i, 0):][:200] for i in served[:3]]))
        early = [round(t, 2) for t in lasted if t < HEADER_TIME - 0.5]
        late = [round(t, 2) for t in lasted if t > HEADER_TIME + CUT_MARGIN]
        self.assertEqual(early, [], "slow clients cut before the header time")
        self.assertEqual(late, [], "slow clients cut long after the header time")
        self.assertEqual(set(quiet_statuses + loud_statuses), {200})
        self.assertGreater(len(loud), 0, "the polling client made no request during the attack")
        self.assertLess(percentile(loud, 99), 1.0, "the polling client slowed down under attack")


class HeaderLimit(unittest.TestCase):
    """A request header at the limit is served; one far over it gets 431 from the HTTP layer and the
    connection is closed."""

    @classmethod
    def setUpClass(cls):
        harness.wait_for_free_port()
        cls.server = Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()

    @staticmethod
    def padded(total, target="/healthz"):
        """A GET request of exactly total bytes, header end included, padded by one field."""
        head = b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:18742\r\nX-Pad: "
        return head + b"a" * (total - len(head) - 4) + b"\r\n\r\n"

    @staticmethod
    def many_fields(total):
        """A GET request of exactly total bytes made of many short fields and one to fill up."""
        head = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:18742\r\n"
        line = b"X-Field: 0123456789abcdef\r\n"
        count = (total - len(head) - 2 - 16) // len(line)
        fill = total - len(head) - 2 - count * len(line)
        return head + line * count + b"X-F: " + b"b" * (fill - 7) + b"\r\n\r\n"

    @staticmethod
    def long_target(total):
        head = b"GET /healthz?q="
        tail = b" HTTP/1.1\r\nHost: 127.0.0.1:18742\r\n\r\n"
        return head + b"a" * (total - len(head) - len(tail)) + tail

    def test_header_at_the_limit_is_served(self):
        good = get_request("/healthz")
        cases = (
            ("one long field", self.padded(HEADER_LIMIT)),
            ("many short fields", self.many_fields(HEADER_LIMIT)),
            ("long request target", self.long_target(HEADER_LIMIT)),
            ("two such requests in one write", self.padded(HEADER_LIMIT) * 2),
            ("after a request on the same connection", good + self.padded(HEADER_LIMIT)),
        )
        for name, data in cases:
            with self.subTest(name), harness.RawConnection() as c:
                c.send(data)
                for _ in range(data.count(b"\r\n\r\n")):
                    res = c.read_response()
                    self.assertEqual(res.status, 200, res)
                    self.assertEqual(res.body, HEALTH_BODY)
                self.assertFalse(c.closed_by_server(wait=0.3), "connection closed after a request at the limit")

    def test_header_over_the_limit_gets_431_and_a_close(self):
        over = HEADER_LIMIT + HEADER_SLACK + 1
        cases = (
            ("one long field", self.padded(over)),
            ("one field of 64 KiB", self.padded(65536)),
            ("many short fields", self.many_fields(over)),
            ("long request target", self.long_target(over)),
            ("1 MiB of header without an end", b"GET /healthz HTTP/1.1\r\nX-Pad: " + b"a" * (1 << 20)),
            ("second request on a kept-alive connection", get_request("/healthz") + self.padded(over)),
        )
        for name, data in cases:
            with self.subTest(name):
                got, how = converse(data)
                res, rest = first_response(got)
                if name.startswith("second"):
                    self.assertEqual(res.status, 200, res)
                    res, rest = first_response(rest)
                self.assertEqual((res.version, res.status, res.reason), ("HTTP/1.1", 431, REFUSED_431), got[:300])
                self.assertFalse(res.has("Content-Security-Policy"),
                                 "a refusal of the HTTP layer went through the handler")
                self.assertEqual(rest, b"")
                self.assertIn(how, ("eof", "reset"), "connection left open after 431")
        self.assertEqual(harness.request("GET", "/healthz").status, 200)


class Writer:
    """Sends a request in a thread while the caller reads the reply, since the server may answer and
    close before it has read a body that is too long."""

    def __init__(self, conn, pieces):
        self.conn = conn
        self.thread = threading.Thread(target=self._push, args=(pieces,), daemon=True)
        self.thread.start()

    def _push(self, pieces):
        try:
            for piece in pieces:
                self.conn.sock.sendall(piece)
        except OSError:
            pass  # the server stopped reading

    def join(self):
        self.thread.join(timeout=2 * SOCKET_TIMEOUT)


def chunks(body, size):
    """body in chunked framing, in chunks of size bytes, last chunk included."""
    out = [b"%x\r\n%s\r\n" % (len(body[at:at + size]), body[at:at + size]) for at in range(0, len(body), size)]
    return out + [b"0\r\n\r\n"]


class ServedRoom(Checks, unittest.TestCase):
    """One server and its room for the whole class."""

    @classmethod
    def setUpClass(cls):
        harness.wait_for_free_port()
        cls.server = Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.room = Room(cls.server)
        cls.addClassCleanup(cls.room.close)


class BodyCaps(ServedRoom):
    """A body over the room's cap gets 400 with the message of `decode` and a close, whether its length
    is announced or it comes in chunks; the room stays as it was. A chunked body of exactly the cap is
    accepted."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.serial = 0

    @staticmethod
    def head(path, key, framing):
        return (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:18742\r\nAuthorization: Bearer %s\r\n"
                b"Content-Type: application/json\r\n%s\r\n" % (path.encode(), key.encode(), framing))

    # name, request pieces from (head with framing fields, body one byte over the cap, body of the cap),
    # whether it is accepted
    CASES = (
        ("announced length one over the cap",
         lambda head, over, at: [head(b"Content-Length: %d\r\n" % len(over)), over], False),
        ("announced length of 1 TB, little sent",
         lambda head, over, at: [head(b"Content-Length: 1000000000000\r\n"), over[:1024]], False),
        ("one chunk one byte over the cap",
         lambda head, over, at: [head(b"Transfer-Encoding: chunked\r\n")] + chunks(over, len(over)), False),
        ("small chunks one byte over the cap",
         lambda head, over, at: [head(b"Transfer-Encoding: chunked\r\n")] + chunks(over, 4096), False),
        ("chunk announced at 2 GiB",
         lambda head, over, at: [head(b"Transfer-Encoding: chunked\r\n"), b"7fffffff\r\n", over], False),
        ("small chunks, exactly the cap",
         lambda head, over, at: [head(b"Transfer-Encoding: chunked\r\n")] + chunks(at, 4096), True),
    )

    def body_maker(self, side):
        """(path, key, cap, body of n bytes) for one side: a valid entry padded with blanks. For the
        operator the entry answers a pending turn made here, so that a body taken in spite of its size
        would change the room."""
        r = self.room
        type(self).serial += 1
        turn = tid(self.serial)
        if side == "guest":
            path, key, cap, valid = TURNS, r.guest, GUEST_CAP, entry(turn, "hostile")
        else:
            r.settle()
            r.add(turn, "q")
            path, key, cap, valid = REPLY, r.operator, OPERATOR_CAP, entry(turn, "answer")
        return path, key, cap, lambda n: valid + b" " * (n - len(valid))

    def test_body_over_the_cap(self):
        r = self.room
        for side in ("guest", "operator"):
            for name, make, accepted in self.CASES:
                path, key, cap, body = self.body_maker(side)
                pieces = make(lambda framing: self.head(path, key, framing), body(cap + 1), body(cap))
                with self.subTest(side=side, case=name):
                    before = r.snapshot()
                    c = harness.RawConnection(timeout=2 * SOCKET_TIMEOUT)
                    self.addCleanup(c.close)
                    writer = Writer(c, pieces)
                    res = c.read_response()
                    writer.join()
                    self.assert_body_outcome(r, before, c, res, accepted, keep_wait=0.3)
                    c.close()


# The HTTP layer's refusal comes without the headers that the handler sets; a decode failure with them.
LAYER = "layer"
EITHER = "either"


class Smuggling(ServedRoom):
    """Requests whose framing is ambiguous or broken get 400 from the HTTP layer (or from `decode`, where
    a chunk breaks after the handler began) and a close, and neither they nor a request hidden in their
    body change the room. Every case is a POST /v1/turns with the guest's key and a valid entry, or none,
    followed by a second valid POST that a server which frames the first one otherwise than its sender
    (or a proxy in front) would run as a request of its own. Repeated and folded fields are refused too,
    where a lenient reader would merge or unfold them."""

    def post(self, fields, body=b""):
        return (b"POST /v1/turns HTTP/1.1\r\nHost: 127.0.0.1:18742\r\nAuthorization: Bearer %s\r\n%s\r\n%s" % (
            self.room.guest.encode(), fields, body))

    def parts(self, k):
        """The pieces of case k: the outer entry, the hidden request, the outer entry in one chunk. The
        turn IDs are new for each k, so that a case cannot pass as the repeat of a turn that an earlier
        case added."""
        outer = entry(tid(100 + 2 * k), "outer")
        hidden_body = entry(tid(101 + 2 * k), "hidden")
        hidden = self.post(b"Content-Length: %d\r\n" % len(hidden_body), hidden_body)
        return outer, hidden, b"%x\r\n%s\r\n0\r\n\r\n" % (len(outer), outer)

    def cases(self, k):
        """name, header fields, body (the hidden request follows it), who refuses, statuses allowed."""
        outer, hidden, framed = self.parts(k)
        n = len(outer)
        te = b"Transfer-Encoding: chunked\r\n"
        cl = b"Content-Length: %d\r\n"
        return (
            # Two ways to frame one body.
            ("Content-Length, then Transfer-Encoding", cl % (len(framed) + len(hidden)) + te, framed + hidden,
             LAYER, (400,)),
            ("Transfer-Encoding, then Content-Length", te + cl % len(framed), framed + hidden, LAYER, (400,)),
            ("Content-Length 0 and Transfer-Encoding", cl % 0 + te, framed + hidden, LAYER, (400,)),
            ("two Content-Length fields, different values", cl % n + cl % (n + len(hidden)), outer + hidden,
             LAYER, (400,)),
            ("Content-Length list of two values", b"Content-Length: %d, %d\r\n" % (n, n + len(hidden)),
             outer + hidden, LAYER, (400,)),
            ("Content-Length with a sign", b"Content-Length: +%d\r\n" % n, outer + hidden, LAYER, (400,)),
            # Field lines that parsers read differently.
            ("blank before the colon", b"Transfer-Encoding : chunked\r\n" + cl % len(framed), framed + hidden,
             LAYER, (400,)),
            ("bare LF ends a field line", b"X-Note: a\n" + cl % n, outer + hidden, LAYER, (400,)),
            # Transfer codings other than a final chunked.
            # A coding the server does not implement: 501 (not implemented).
            ("Transfer-Encoding gzip", b"Transfer-Encoding: gzip\r\n", hidden, LAYER, (501,)),
            ("Transfer-Encoding identity with Content-Length", b"Transfer-Encoding: identity\r\n" + cl % n,
             outer + hidden, LAYER, (400,)),
            ("chunked not last", b"Transfer-Encoding: chunked, gzip\r\n", hidden, LAYER, (400,)),
            ("chunked twice in one field", b"Transfer-Encoding: chunked, chunked\r\n", hidden, LAYER, (400,)),
            ("chunked, then gzip in a second field", te + b"Transfer-Encoding: gzip\r\n", hidden, LAYER, (400,)),
            ("gzip, then chunked", b"Transfer-Encoding: gzip, chunked\r\n", framed + hidden, LAYER, (501,)),
            # Broken chunk framing: the handler may have begun, so decode's reply is allowed too.
            ("bare LF after the chunk size", te, b"%x\n%s\r\n0\r\n\r\n" % (n, outer) + hidden, EITHER, (400,)),
            ("bare LF after the chunk data", te, b"%x\r\n%s\n0\r\n\r\n" % (n, outer) + hidden, EITHER, (400,)),
            ("bare LF after the last chunk", te, b"%x\r\n%s\r\n0\n\n" % (n, outer) + hidden, EITHER, (400,)),
            ("chunk size past 64 bits", te, b"1%016x\r\n%s\r\n0\r\n\r\n" % (0, outer) + hidden, EITHER, (400,)),
            ("chunk size that wraps to the entry's length", te, b"1%016x\r\n%s\r\n0\r\n\r\n" % (n, outer) + hidden,
             EITHER, (400,)),
            ("negative chunk size", te, b"-%x\r\n%s\r\n0\r\n\r\n" % (n, outer) + hidden, EITHER, (400,)),
            ("empty chunk size", te, b"\r\n%s\r\n0\r\n\r\n" % outer + hidden, EITHER, (400,)),
            ("chunk size with 0x", te, b"0x%x\r\n%s\r\n0\r\n\r\n" % (n, outer) + hidden, EITHER, (400,)),
            ("chunk size after a blank", te, b" %x\r\n%s\r\n0\r\n\r\n" % (n, outer) + hidden, EITHER, (400,)),
            ("chunk size with trailing junk", te, b"%x x\r\n%s\r\n0\r\n\r\n" % (n, outer) + hidden, EITHER, (400,)),
            ("chunk size with trailing letters", te, b"%xzz\r\n%s\r\n0\r\n\r\n" % (n, outer) + hidden, EITHER, (400,)),
            ("chunk extension with a control byte", te, b"%x;\x01\r\n%s\r\n0\r\n\r\n" % (n, outer) + hidden,
             EITHER, (400,)),
            ("chunk extension with an open quote", te, b'%x;a="b\r\n%s\r\n0\r\n\r\n' % (n, outer) + hidden,
             EITHER, (400,)),
            ("chunk extension without a name", te, b"%x;=b\r\n%s\r\n0\r\n\r\n" % (n, outer) + hidden,
             EITHER, (400,)),
            ("chunk longer than its size", te, b"%x\r\n%s\r\n0\r\n\r\n" % (n - 10, outer) + hidden, EITHER, (400,)),
        )

    def check_refused(self, data, who, statuses, ids):
        """Sends one case and checks the reply, the close and that no turn with one of ids was stored."""
        got, how = converse(data)
        detail = "sent %r, received %r (%s)" % (data, got, how)
        added = [t["text"] for t in self.room.turns() if t["id"] in ids]
        self.assertEqual(added, [], "turns stored; " + detail)
        self.assertTrue(got, "no reply; " + detail)
        res, rest = first_response(got)
        self.assertIn(res.status, statuses, detail)
        if who == LAYER:
            self.assertFalse(res.has("Content-Security-Policy"), "reached a handler; " + detail)
        elif res.has("Content-Security-Policy"):
            self.assert_error(res, 400, DECODE_FAILED)
        self.assertEqual(rest, b"", "more than one reply; " + detail)
        self.assertIn(how, ("eof", "reset"), "connection left open; " + detail)

    def check_table(self, cases, first):
        """Runs every case of the table that cases(k) makes; k counts from first, for new turn IDs."""
        r = self.room
        for row in range(len(cases(first))):
            k = first + row
            name, fields, body, who, statuses = cases(k)[row]
            with self.subTest(name):
                r.settle()  # a full queue would refuse a request that got through with 429
                before = r.snapshot()
                self.check_refused(self.post(fields, body), who, statuses, (tid(100 + 2 * k), tid(101 + 2 * k)))
                self.assert_unchanged(r, before)

    def test_ambiguous_or_broken_framing(self):
        self.check_table(self.cases, 0)

    def repeated_or_folded(self, k):
        """Fields that a lenient reader merges or unfolds, where a proxy in front may read them otherwise
        (take a folded line for a field of its own, or one of two lengths): refused all the same."""
        outer, hidden, _ = self.parts(k)
        n = len(outer)
        cl = b"Content-Length: %d\r\n"
        return (
            ("two Content-Length fields, the same value", cl % n + cl % n, outer + hidden, LAYER, (400,)),
            ("Content-Length list of one value twice", b"Content-Length: %d, %d\r\n" % (n, n), outer + hidden,
             LAYER, (400,)),
            ("obs-fold with a space hides Transfer-Encoding", cl % n + b"X-Note: a\r\n Transfer-Encoding: chunked\r\n",
             outer + hidden, LAYER, (400,)),
            ("obs-fold with a tab", b"X-Note: a\r\n\tb\r\n" + cl % n, outer + hidden, LAYER, (400,)),
            # A reader that takes the folded line for a field frames the hidden request as this body.
            ("obs-fold of Content-Length", b"X-Note: a\r\n " + cl % len(hidden), hidden, LAYER, (400,)),
        )

    def test_repeated_or_folded_fields(self):
        self.check_table(self.repeated_or_folded, 50)

    def test_well_framed_controls_are_served(self):
        # The same requests framed correctly, so that the refusals above are not refusals of anything.
        outer = entry(tid(3), "outer")
        hidden_body = entry(tid(4), "hidden")
        hidden = self.post(b"Content-Length: %d\r\n" % len(hidden_body), hidden_body)
        n = len(outer)
        cases = (
            ("Content-Length", b"Content-Length: %d\r\n" % n, outer),
            ("chunked", b"Transfer-Encoding: chunked\r\n", b"%x\r\n%s\r\n0\r\n\r\n" % (n, outer)),
            ("chunked with an extension and a blank before it", b"Transfer-Encoding: chunked\r\n",
             b"%x ;a=\"b c\"\r\n%s\r\n0\r\n\r\n" % (n, outer)),
            ("chunked in capitals, upper-case hex", b"Transfer-Encoding: Chunked\r\n",
             b"%X\r\n%s\r\n0\r\n\r\n" % (n, outer)),
        )
        self.room.settle()
        for name, fields, body in cases:
            with self.subTest(name), harness.RawConnection() as c:
                c.send(self.post(fields, body) + hidden)
                self.assert_done(c.read_response())
                self.assert_done(c.read_response())
                ids = [t["id"] for t in self.room.turns()]
                self.assertEqual([i for i in ids if i in (tid(3), tid(4))], [tid(3), tid(4)])


class IdleCrowd(unittest.TestCase):
    """Ten thousand kept-alive connections, each idle after one request, are closed at the idle limit, the
    server lets go of their descriptors, and their memory comes back once they are gone. A second crowd,
    which the clients reset themselves, tells memory that the server still holds per connection (which
    grows again) from memory that the allocator keeps for reuse (which does not)."""

    CROWD = 10000
    BATCH = 500
    RSS_SETTLE = 2.0  # seconds given to the server to free what the closed connections held
    FD_SLACK = 2      # descriptors the server may hold beyond those it held before the crowd

    def setUp(self):
        self.limits = raise_file_limit()
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, self.limits)
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft != resource.RLIM_INFINITY and soft < self.CROWD + 500:
            self.skipTest("the hard limit on open files (%d) is below %d" % (soft, self.CROWD + 500))
        if local_ports() < self.CROWD + 2000:
            self.skipTest("too few local ports for %d connections" % self.CROWD)
        harness.wait_for_free_port()
        self.server = Server()
        self.addCleanup(self.server.stop)
        self.server.start()

    def gather(self, crowd):
        """Opens CROWD connections in batches, each sending one request, and waits for the answers."""
        request = get_request("/healthz")
        for _ in range(self.CROWD // self.BATCH):
            batch = crowd.open(self.BATCH, first=request)
            done = crowd.pump_until(lambda: all(crowd.answered[i] or crowd.ended[i] for i in batch), 30)
            self.assertTrue(done, "a batch of requests was not answered in 30 s")
        unanswered = [i for i in range(self.CROWD) if crowd.answered[i] is None]
        self.assertEqual(unanswered, [], "%d of %d requests not answered" % (len(unanswered), self.CROWD))

    def settled_kib(self, pid):
        """VmRSS once the server has had RSS_SETTLE seconds to free what it held."""
        time.sleep(self.RSS_SETTLE)
        return resident_kib(pid)

    def test_idle_connections_closed_at_the_limit_and_memory_returns(self):
        pid = self.server.proc.pid
        for _ in range(50):
            self.assertEqual(harness.request("GET", "/healthz").status, 200)
        time.sleep(0.5)
        base, base_fds = resident_kib(pid), open_descriptors(pid)

        crowd = Crowd()
        self.addCleanup(crowd.close)
        self.gather(crowd)
        early = [i for i in range(self.CROWD) if crowd.ended[i] is not None]
        self.assertEqual(early, [], "connections closed right after their reply")
        time.sleep(0.5)
        crowded = resident_kib(pid)
        self.assertEqual(harness.request("GET", "/healthz", timeout=10).status, 200,
                         "a new client was not served beside the idle crowd")

        last = max(crowd.answered)
        crowd.pump_until(lambda: crowd.open_count == 0, last + IDLE_TIME + CUT_MARGIN * 2 - time.monotonic())
        still = crowd.live()
        idle = [crowd.ended[i] - crowd.answered[i] for i in range(self.CROWD) if crowd.ended[i] is not None]
        extra = [i for i in range(self.CROWD) if not crowd.received[i].endswith(HEALTH_BODY)
                 or crowd.received[i].count(b"HTTP/1.1 ") != 1]
        crowd.close()
        after, after_fds = self.settled_kib(pid), open_descriptors(pid)

        again = Crowd()
        self.addCleanup(again.close)
        self.gather(again)
        again.close(reset=True)
        second = self.settled_kib(pid)
        asan = sanitized(pid)
        report("idle crowd: %d connections closed after %.2f-%.2f s idle (p50 %.2f s); server VmRSS %d KiB "
               "before, %d KiB with the crowd (%.1f KiB per connection), %d KiB after it, %d KiB after a second "
               "crowd; descriptors %d before, %d after; open-file limit %s%s" % (
                   len(idle), min(idle, default=0), max(idle, default=0), percentile(idle, 50) if idle else 0,
                   base, crowded, (crowded - base) / self.CROWD, after, second, base_fds, after_fds,
                   open_file_limit(pid), "; AddressSanitizer build, memory not judged" if asan else ""))
        self.assertEqual(len(still), 0, "%d idle connections still open %.0f s after the last reply" % (
            len(still), IDLE_TIME + 2 * CUT_MARGIN))
        self.assertEqual(extra, [], "connections got more than their one reply")
        self.assertGreaterEqual(min(idle), IDLE_TIME - 1.0, "idle connections closed before the idle limit")
        self.assertLessEqual(max(idle), IDLE_TIME + CUT_MARGIN, "idle connections closed late")
        self.assertLessEqual(after_fds, base_fds + self.FD_SLACK, "the server kept descriptors of closed connections")
        if asan:
            return  # its allocator holds freed memory in quarantine
        # Per-connection state that outlived its connection would grow again with the second crowd.
        self.assertLessEqual(second - after, max(8192, (crowded - base) // 4),
                             "memory grows with every crowd: %d KiB after the first, %d KiB after the second" % (
                                 after, second))
        # What the first crowd held went back to the allocator, which keeps the pages for reuse (glibc
        # returns a page to the system only when nothing on it is live): the second crowd lives in them.
        self.assertLessEqual(second - base, max(8192, (crowded - base) * 5 // 4),
                             "memory not reused: %d KiB before, %d KiB with the crowd, %d KiB after a second" % (
                                 base, crowded, second))


class FileLimit(unittest.TestCase):
    """A server started under the common soft limit of 1024 open files holds more connections than that: it
    raises its soft limit to the hard one. Connections it cannot take yet wait in the listen queue and are
    served once others close; the server goes on meanwhile."""

    CROWD = 1500
    ANSWER_WAIT = 10.0  # seconds for the crowd's requests to be answered

    def test_more_connections_than_the_common_soft_limit(self):
        limits = raise_file_limit()
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, limits)
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 2 * self.CROWD + 200:
            self.skipTest("the hard limit on open files (%d) is too low" % hard)
        harness.wait_for_free_port()
        server = Server()
        self.addCleanup(server.stop)
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))  # the server inherits this soft limit
        try:
            server.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        crowd = Crowd()
        self.addCleanup(crowd.close)
        batch = crowd.open(self.CROWD, first=get_request("/healthz"))
        everyone = lambda: all(crowd.answered[i] or crowd.ended[i] for i in batch)
        crowd.pump_until(everyone, self.ANSWER_WAIT)
        answered = sum(1 for i in batch if crowd.answered[i] is not None)
        limit = open_file_limit(server.proc.pid)

        # Make room: whatever waits in the listen queue must be served now.
        served = [i for i in batch if crowd.answered[i] is not None]
        for i in served[:self.CROWD // 2]:
            crowd.drop(i)
        crowd.pump_until(everyone, self.ANSWER_WAIT)
        late = sum(1 for i in batch if crowd.answered[i] is None)
        report("file limit: server started with a soft limit of 1024 open files has %s; %d of %d "
               "connections served at once, %d not served after half of them closed" % (
                   limit, answered, self.CROWD, late))
        self.assertTrue(server.running(), "the server ended: %r" % server.stderr()[-500:])
        self.assertEqual(late, 0, "connections left in the listen queue after others closed")
        self.assertEqual(harness.request("GET", "/healthz").status, 200)
        self.assertEqual(answered, self.CROWD, "server's soft limit on open files: %s" % limit)


# HTTP/2 in hand-built frames (RFC 9113), header blocks in HPACK's static table and literals (RFC 7541).

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0x1, 0x3, 0x4, 0x6, 0x7, 0x9
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20
PROTOCOL_ERROR, CANCEL, ENHANCE_YOUR_CALM = 0x1, 0x8, 0xb
STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}
# Huffman codes of the ten digits (RFC 7541, Appendix B): code -> digit, by code length.
HUFFMAN_DIGITS = {5: {0b00000: "0", 0b00001: "1", 0b00010: "2"},
                  6: {0b011001: "3", 0b011010: "4", 0b011011: "5", 0b011100: "6", 0b011101: "7",
                      0b011110: "8", 0b011111: "9"}}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def hpack_string(text):
    return hpack_int(len(text), 7) + text


def hpack_field(index, value):
    """A literal field without indexing whose name is static table entry index."""
    return hpack_int(index, 4) + hpack_string(value)


def hpack_new_field(name, value):
    return b"\x00" + hpack_string(name) + hpack_string(value)


def request_block(path=b"/healthz", extra=b""):
    """GET https://PUBLIC_HOST path: :method GET (2) and :scheme https (7) indexed, :path (4) and
    :authority (1) as literals."""
    return b"\x82\x87" + hpack_field(4, path) + hpack_field(1, PUBLIC_HOST.encode()) + extra


def huffman_digits(data):
    """A Huffman-coded string of digits, or None when it holds anything else."""
    bits = "".join(format(b, "08b") for b in data)
    out = ""
    at = 0
    for _ in range(len(bits) + 1):
        rest = bits[at:]
        if len(rest) < 8 and set(rest) <= {"1"}:
            return out  # the padding: the first bits of the end-of-string code
        for width in (5, 6):
            digit = HUFFMAN_DIGITS[width].get(int(rest[:width], 2)) if len(rest) >= width else None
            if digit is not None:
                out += digit
                at += width
                break
        else:
            return None
    return None


def response_status(block):
    """The :status of a response header block when it is the first field, as the server encodes it:
    indexed from the static table, or a literal with the static name (plain or Huffman digits)."""
    if not block:
        return None
    first = block[0]
    if first & 0x80:
        return STATIC_STATUS.get(first & 0x7f)
    if first & 0xc0 == 0x40:
        index, rest = first & 0x3f, block[1:]
    elif first & 0xf0 in (0x00, 0x10):
        index, rest = first & 0x0f, block[1:]
    else:
        return None
    if index not in STATIC_STATUS or not rest:
        return None
    huffman, length = rest[0] & 0x80, rest[0] & 0x7f
    raw = rest[1:1 + length]
    text = huffman_digits(raw) if huffman else raw.decode("latin-1")
    return int(text) if text and text.isdigit() else None


class H2Connection:
    """One HTTP/2 connection over TLS to the front, with frames sent and read by hand.

    statuses: stream -> :status of its response; resets: stream -> RST_STREAM code; goaway: the error
    code of a GOAWAY, if one came; closed: the server ended the connection (end of stream, close_notify
    or reset); broken: a send failed, which leaves what the server sent before it still to be read.
    The server's SETTINGS are acknowledged before the constructor returns, so that no acknowledgement
    has to go out later in the middle of a header block (where any other frame is a protocol error);
    quiet stops answers to SETTINGS and PING for good."""

    def __init__(self, cafile):
        self.sock = handshake(tls_context(cafile, alpn=("h2",)), timeout=10)
        if self.sock.selected_alpn_protocol() != "h2":
            self.sock.close()
            raise AssertionError("the front chose %r, not h2" % self.sock.selected_alpn_protocol())
        self.buf = b""
        self.next_stream = 1
        self.statuses = {}
        self.resets = {}
        self.goaway = None
        self.closed = False
        self.broken = False
        self.blocks = {}
        self.settled = False
        self.quiet = False
        self.send(H2_PREFACE + frame(SETTINGS, 0, 0))
        deadline = time.monotonic() + SOCKET_TIMEOUT
        for _ in range(1000):
            if self.settled or self.closed or time.monotonic() >= deadline:
                break
            self.pump(0.05)
        if not self.settled:
            self.sock.close()
            raise AssertionError("the front sent no SETTINGS")

    def close(self):
        self.sock.close()

    def new_stream(self):
        stream = self.next_stream
        self.next_stream += 2
        return stream

    def send(self, data):
        """Sends data; False when the connection no longer takes it."""
        if self.closed or self.broken:
            return False
        try:
            self.sock.settimeout(SOCKET_TIMEOUT)
            self.sock.sendall(data)
            return True
        except (OSError, ssl.SSLError):
            self.broken = True
            return False

    def pump(self, wait):
        """Reads and handles the frames that arrive within wait seconds."""
        deadline = time.monotonic() + wait
        for _ in range(100000):
            left = deadline - time.monotonic()
            if self.closed or left <= 0:
                return
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return
            except ssl.SSLWantReadError:
                continue
            except (OSError, ssl.SSLError):
                chunk = b""
            if not chunk:
                self.closed = True
                return
            self.buf += chunk
            self._frames()

    def _frames(self):
        for _ in range(100000):
            if len(self.buf) < 9:
                return
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                return
            kind, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7fffffff
            payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
            self._frame(kind, flags, stream, payload)

    def _frame(self, kind, flags, stream, payload):
        if kind == SETTINGS and not flags & ACK:
            self.settled = True
            if not self.quiet:
                self.send(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            if not self.quiet:
                self.send(frame(PING, ACK, 0, payload))
        elif kind == GOAWAY:
            self.goaway = int.from_bytes(payload[4:8], "big")
        elif kind == RST_STREAM:
            self.resets[stream] = int.from_bytes(payload[:4], "big")
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS:
                pad = payload[0] if flags & PADDED else 0
                payload = payload[1 if flags & PADDED else 0:len(payload) - pad]
                if flags & PRIORITY:
                    payload = payload[5:]
                self.blocks[stream] = b""
            self.blocks[stream] = self.blocks.get(stream, b"") + payload
            if flags & END_HEADERS and stream not in self.statuses:
                self.statuses[stream] = response_status(self.blocks[stream])

    def request(self, block, wait=SOCKET_TIMEOUT):
        """Sends one request header block on a new stream; returns the response status (None when none
        came within wait seconds; the RST_STREAM code is then in resets)."""
        stream = self.new_stream()
        self.send(frame(HEADERS, END_STREAM | END_HEADERS, stream, block))
        return self.response(stream, wait)

    def response(self, stream, wait=SOCKET_TIMEOUT):
        """Reads until stream has its response status, is reset or the connection ends, or wait seconds
        pass; returns the status or None."""
        deadline = time.monotonic() + wait
        for _ in range(1000):
            if stream in self.statuses or stream in self.resets or self.closed or time.monotonic() >= deadline:
                break
            self.pump(min(0.1, max(0.0, deadline - time.monotonic())))
        return self.statuses.get(stream)

    def wait_end(self, wait):
        """Reads until the server ends the connection or wait seconds pass."""
        deadline = time.monotonic() + wait
        for _ in range(1000):
            if self.closed or time.monotonic() >= deadline:
                break
            self.pump(min(0.1, max(0.0, deadline - time.monotonic())))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class AuthorityFront:
    """`serve-public` with its certificate from the test authority, started once for the class, with
    DOWNLOAD_SIZE random bytes as OrviChat.exe in its data directory when that is set."""

    DOWNLOAD_SIZE = 0

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="orvi-hostile-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        data = cls.folder + "/data"
        if cls.DOWNLOAD_SIZE:
            os.makedirs(data)
            with open(os.path.join(data, "OrviChat.exe"), "wb") as f:
                f.write(os.urandom(cls.DOWNLOAD_SIZE))
        cls.ca = Authority(cls.folder)
        cls.addClassCleanup(cls.ca.stop)
        cls.ca.start()
        harness.wait_for_free_port()
        cls.front = Server(data_dir=data, args=("serve-public",), env=cls.ca.front_env(data))
        cls.addClassCleanup(cls.front.stop)
        cls.front.start()
        handshake(tls_context(cls.ca.root)).close()  # waits for the certificate

    def connect(self):
        """A new HTTP/2 connection to the front, closed at the end of the test."""
        c = H2Connection(self.ca.root)
        self.addCleanup(c.close)
        return c


@unittest.skipUnless(have_pebble(), "pebble is not installed")
class Http2Floods(AuthorityFront, unittest.TestCase):
    """On the TLS front's HTTP/2: a rapid-reset flood ends the attacking connection with GOAWAY
    ENHANCE_YOUR_CALM, and a CONTINUATION flood ends it with a GOAWAY for the error or a plain close,
    while a client on another connection is served throughout. A header list over 1 MiB gets 431."""

    FLOOD_TIME = 15.0     # seconds an attack may go on before the server must have ended it
    RESET_BUDGET = 200    # requests a client may cancel in a burst
    ROUND = 50            # frames of attack sent between two checks of the other client

    def flood(self, attacker, rounds):
        """Sends the rounds of attack frames, checking after each that another connection is served.
        Returns how many rounds went out before the server ended the attacking connection, and the
        statuses the other client got."""
        bystander = self.connect()
        self.assertEqual(bystander.request(request_block()), 200)
        seen = []
        deadline = time.monotonic() + self.FLOOD_TIME
        sent = 0
        for data in rounds:
            if attacker.closed or time.monotonic() >= deadline or not attacker.send(data):
                break
            sent += 1
            attacker.pump(0.01)
            seen.append(bystander.request(request_block()))
        attacker.wait_end(min(SOCKET_TIMEOUT, max(0.0, deadline - time.monotonic())))
        seen.append(bystander.request(request_block()))
        return sent, seen

    def check_ended(self, attacker, what, sent, seen, started, goaway_codes):
        """Checks that the attacking connection was ended, with a GOAWAY code among goaway_codes (None
        where a close without GOAWAY will do), and that the other client was served."""
        report("%s: attacking connection ended after %d frames of attack in %.2f s (GOAWAY code %r); the other "
               "client got %d replies, statuses %r" % (what, sent * self.ROUND, time.monotonic() - started,
                                                       attacker.goaway, len(seen), sorted(set(seen), key=str)))
        self.assertTrue(attacker.closed, "the attacking connection is still open")
        self.assertIn(attacker.goaway, goaway_codes)
        self.assertEqual(set(seen), {200}, "the other client was not served during the attack")
        status, _, body, version = curl_h2(self.ca.root, "/healthz")
        self.assertEqual((version, body), ("2", HEALTH_BODY), status)

    def test_rapid_reset_flood(self):
        attacker = self.connect()
        pair = lambda s: frame(HEADERS, END_STREAM | END_HEADERS, s, request_block()) + frame(
            RST_STREAM, 0, s, struct.pack(">I", CANCEL))
        rounds = (b"".join(pair(attacker.new_stream()) for _ in range(self.ROUND)) for _ in range(100))
        started = time.monotonic()
        sent, seen = self.flood(attacker, rounds)
        self.check_ended(attacker, "rapid reset", sent, seen, started, (ENHANCE_YOUR_CALM,))
        self.assertGreaterEqual(sent * self.ROUND, self.RESET_BUDGET, "ended before the reset budget was spent")

    def test_cancelling_within_the_budget_keeps_the_connection(self):
        c = self.connect()
        for _ in range(self.RESET_BUDGET * 3 // 4):
            s = c.new_stream()
            c.send(frame(HEADERS, END_STREAM | END_HEADERS, s, request_block()) +
                   frame(RST_STREAM, 0, s, struct.pack(">I", CANCEL)))
        self.assertEqual(c.request(request_block()), 200)
        self.assertIsNone(c.goaway)
        self.assertFalse(c.closed)

    def test_continuation_flood(self):
        # name, one CONTINUATION fragment
        for name, fragment in (("header fields", hpack_new_field(b"x", b"y")), ("empty frames", b"")):
            with self.subTest(name):
                attacker = self.connect()
                attacker.quiet = True  # nothing but the flood from here on
                stream = attacker.new_stream()
                opening = frame(HEADERS, END_STREAM, stream, request_block())
                more = frame(CONTINUATION, 0, stream, fragment) * self.ROUND
                rounds = (opening + more if k == 0 else more for k in range(100))
                started = time.monotonic()
                sent, seen = self.flood(attacker, rounds)
                self.check_ended(attacker, "continuation flood (%s)" % name, sent, seen, started,
                                 (None, PROTOCOL_ERROR, ENHANCE_YOUR_CALM))

    def test_continuation_frames_per_header_block(self):
        # count of CONTINUATION frames after HEADERS, the last with END_HEADERS; whether it is served
        for count, served in ((64, True), (65, False)):
            with self.subTest(count=count):
                c = self.connect()
                stream = c.new_stream()
                data = frame(HEADERS, END_STREAM, stream, request_block())
                for k in range(1, count + 1):
                    data += frame(CONTINUATION, END_HEADERS if k == count else 0, stream, hpack_new_field(b"x", b"y"))
                c.send(data)
                if served:
                    self.assertEqual(c.response(stream, 2 * SOCKET_TIMEOUT), 200,
                                     "resets %r, GOAWAY %r, closed %r" % (c.resets, c.goaway, c.closed))
                    self.assertEqual(c.request(request_block()), 200, "the connection did not go on")
                else:
                    c.wait_end(2 * SOCKET_TIMEOUT)
                    self.assertEqual((c.closed, c.goaway, c.statuses.get(stream)), (True, ENHANCE_YOUR_CALM, None))

    def test_header_list_limit(self):
        # Each field counts its name, its value and 32 bytes; a block fits within 64 CONTINUATION frames.
        field = hpack_new_field(b"x", b"v" * 64)
        per_field = 1 + 64 + 32
        for name, count, status in (("under 1 MiB", (1 << 20) // per_field - 200, 200),
                                    ("over 1 MiB", (1 << 20) // per_field + 200, 431)):
            with self.subTest(name):
                c = self.connect()
                block = request_block(extra=field * count)
                stream = c.new_stream()
                pieces = [block[at:at + 16384] for at in range(0, len(block), 16384)]
                self.assertLessEqual(len(pieces), 65)
                data = frame(HEADERS, END_STREAM | (END_HEADERS if len(pieces) == 1 else 0), stream, pieces[0])
                for k, piece in enumerate(pieces[1:], 2):
                    data += frame(CONTINUATION, END_HEADERS if k == len(pieces) else 0, stream, piece)
                c.send(data)
                self.assertEqual(c.response(stream, 2 * SOCKET_TIMEOUT), status,
                                 "resets %r, GOAWAY %r, closed %r" % (c.resets, c.goaway, c.closed))
                self.assertEqual(c.request(request_block()), 200, "the connection did not go on")


# Request lines, Host fields and chunk framing that HTTP/1.1 (RFC 9112) requires a server to refuse, and
# chunk framing that never ends, sent as an attacker would.

# Bytes an attacking connection tries to send: small for the test command, 1 GiB for the full-size run
# with ORVI_HOSTILE_FULL=1, or any size in ORVI_ENDLESS_FRAMING_BYTES.
ENDLESS_FRAMING_BYTES = int(os.environ.get("ORVI_ENDLESS_FRAMING_BYTES",
                                           1 << 30 if HOSTILE_FULL else 32 << 20))
ENDLESS_FRAMING_RSS_KIB = 16 * 1024  # the most the server's resident memory may grow while one lasts


class RequestLineAndHost(ServedRoom):
    """Requests that the HTTP layer refuses before any handler sees them, or refuses as soon as their
    body shows broken framing: a Host field twice or not of the form host[:port], chunked framing in
    HTTP/1.0, chunk lines ended by a bare LF, a request line of another major version. Each is a POST
    of a valid entry with the guest's key, most followed by a hidden second request; none changes
    the room, and the connection is closed after the reply."""

    check_refused = Smuggling.check_refused

    def request(self, line, fields, body):
        return b"%s\r\n%sAuthorization: Bearer %s\r\n\r\n%s" % (line, fields, self.room.guest.encode(), body)

    def cases(self, k):
        """name, request, who refuses, statuses allowed."""
        outer = entry(tid(300 + 2 * k), "outer")
        hidden_body = entry(tid(301 + 2 * k), "hidden")
        hidden = self.request(b"POST /v1/turns HTTP/1.1", b"Host: 127.0.0.1:18742\r\nContent-Length: %d\r\n" % len(
            hidden_body), hidden_body)
        n = len(outer)
        line = b"POST /v1/turns HTTP/1.1"
        host = b"Host: 127.0.0.1:18742\r\n"
        cl = b"Content-Length: %d\r\n" % n
        te = b"Transfer-Encoding: chunked\r\n"
        framed = b"%x\r\n%s\r\n0\r\n\r\n" % (n, outer)
        return (
            ("two Host fields", self.request(line, host + host + cl, outer + hidden), LAYER, (400,)),
            ("two Host fields, different values", self.request(line, host + b"Host: orvi.example\r\n" + cl,
                                                               outer + hidden), LAYER, (400,)),
            ("Host with a path", self.request(line, b"Host: a/b\r\n" + cl, outer + hidden), LAYER, (400,)),
            ("Host outside ASCII", self.request(line, "Host: exämple.com\r\n".encode() + cl, outer + hidden),
             LAYER, (400,)),
            ("Host with user info", self.request(line, b"Host: u@127.0.0.1:18742\r\n" + cl, outer + hidden),
             LAYER, (400,)),
            ("Host with a port of letters", self.request(line, b"Host: 127.0.0.1:http\r\n" + cl, outer + hidden),
             LAYER, (400,)),
            ("HTTP/1.0 with Transfer-Encoding chunked", self.request(b"POST /v1/turns HTTP/1.0", host + te,
                                                                     framed + hidden), LAYER, (400,)),
            ("HTTP/1.0 with Transfer-Encoding chunked, no Host", self.request(b"POST /v1/turns HTTP/1.0", te,
                                                                              framed + hidden), LAYER, (400,)),
            ("chunked with a parameter", self.request(line, host + b"Transfer-Encoding: chunked;x=1\r\n",
                                                      framed + hidden), LAYER, (400,)),
            # Nothing follows: a server that waits for a CRLF would answer only at its read limit.
            ("chunk lines end in a bare LF", self.request(line, host + te, b"%x\n%s\n0\n\n" % (n, outer)),
             EITHER, (400,)),
            ("last chunk and trailer end in a bare LF", self.request(line, host + te, b"%x\r\n%s\r\n0\nX: 1\n\n" % (
                n, outer)), EITHER, (400,)),
            ("HTTP/0.9", self.request(b"POST /v1/turns HTTP/0.9", host + cl, outer + hidden), LAYER, (505,)),
            ("HTTP/2.0", self.request(b"POST /v1/turns HTTP/2.0", host + cl, outer + hidden), LAYER, (505,)),
            ("HTTP/3.0", self.request(b"POST /v1/turns HTTP/3.0", host + cl, outer + hidden), LAYER, (505,)),
        )

    def test_refused(self):
        r = self.room
        for row in range(len(self.cases(0))):
            name, data, who, statuses = self.cases(row)[row]
            with self.subTest(name):
                r.settle()
                before = r.snapshot()
                started = time.monotonic()
                self.check_refused(data, who, statuses, (tid(300 + 2 * row), tid(301 + 2 * row)))
                self.assertLess(time.monotonic() - started, SOCKET_TIMEOUT, "not refused at once")
                self.assert_unchanged(r, before)

    def test_host_forms_served(self):
        # The forms of host[:port] that stay served, so that the refusals above are not refusals of any Host.
        for host in (b"127.0.0.1:18742", b"127.0.0.1", b"localhost:18742", b"[::1]:18742", b"x-y.example.", b""):
            with self.subTest(host=host):
                res = harness.raw_exchange(b"GET /healthz HTTP/1.1\r\nHost: %s\r\n\r\n" % host)
                self.assertEqual((res.status, res.body), (200, HEALTH_BODY))


def endless_framing(sock, head, start, filler, total):
    """Sends head, then start, then filler repeated up to total bytes with no line end, on sock (plain
    or TLS) in one thread: after each piece it takes whatever has come back, and it stops once the
    server has answered or closed. Returns the bytes sent and the bytes received."""
    sock.settimeout(SOCKET_TIMEOUT)
    piece = filler * (65536 // len(filler))
    sent, got = 0, b""
    try:
        sock.sendall(head + start)
        while sent < total:
            sock.sendall(piece[:total - sent])
            sent += min(len(piece), total - sent)
            answer = _received_now(sock)
            if answer is not None:
                got = answer
                break
    except OSError:
        pass  # the server closed while the attack went on
    deadline = time.monotonic() + SOCKET_TIMEOUT
    for _ in range(1000):
        try:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(65536)
        except OSError:  # a time-out, a reset, or TLS cut short
            break
        if not chunk:
            break
        got += chunk
    return sent, got


def _received_now(sock):
    """What the server has sent so far (b"" for its close), or None while nothing has come. Over TLS a
    readable socket may hold records without data (session tickets)."""
    sock.setblocking(False)
    try:
        return sock.recv(65536)
    except (BlockingIOError, ssl.SSLWantReadError):
        return None
    finally:
        sock.settimeout(SOCKET_TIMEOUT)


class EndlessChunkFraming:
    """A chunked request body whose framing never ends (a chunk extension, a chunk size of zeros, a
    trailer field, each without a line end) costs the server no more than a line's limit: it answers
    400 (431 for the trailer section) and closes as soon as the limit is passed, whatever the client
    goes on sending; its resident memory grows by at most ENDLESS_FRAMING_RSS_KIB meanwhile, and the
    next client is served at once. The same code serves the plain port and HTTP/1.1 over TLS."""

    # name, bytes after the header, the byte repeated without end, status
    SHAPES = (
        ("chunk extension without end", b"1;ext=", b"a", 400),
        ("chunk size of endless zeros", b"", b"0", 400),
        ("trailer field without end", b"0\r\nX-Trailer: ", b"a", 431),
    )

    def open(self):
        raise NotImplementedError

    def head(self):
        raise NotImplementedError

    def served(self):
        raise NotImplementedError

    def check_attacks(self, where, pid):
        asan = sanitized(pid)
        for name, start, filler, status in self.SHAPES:
            with self.subTest(name):
                self.assertTrue(self.served())
                time.sleep(0.2)
                base = resident_kib(pid)
                sock = self.open()
                self.addCleanup(sock.close)
                began = time.monotonic()
                with PeakResident(pid) as rss:
                    sent, got = endless_framing(sock, self.head(), start, filler, ENDLESS_FRAMING_BYTES)
                took = time.monotonic() - began
                sock.close()
                report("endless chunk framing, %s, %s: %d of %d bytes written before the server closed in %.2f s; "
                       "VmRSS %d KiB before, peak %d KiB (+%d KiB)%s" % (
                           where, name, sent, ENDLESS_FRAMING_BYTES, took, base, rss.peak, rss.peak - base,
                           "; AddressSanitizer build, memory not judged" if asan else ""))
                self.assertTrue(got, "no reply")
                res, rest = first_response(got)
                self.assertEqual(res.status, status, got[:200])
                self.assertEqual(rest, b"", "more than one reply")
                self.assertLess(took, SOCKET_TIMEOUT + CUT_MARGIN, "the server waited for more")
                started = time.monotonic()
                self.assertTrue(self.served(), "not served after the attack")
                self.assertLess(time.monotonic() - started, SOCKET_TIMEOUT)
                if not asan:
                    self.assertLessEqual(rss.peak - base, ENDLESS_FRAMING_RSS_KIB)


class EndlessChunkFramingPlain(EndlessChunkFraming, unittest.TestCase):
    def setUp(self):
        harness.wait_for_free_port()
        self.server = Server()
        self.addCleanup(self.server.stop)
        self.server.start()

    def open(self):
        return socket.create_connection(ADDRESS, timeout=SOCKET_TIMEOUT)

    def head(self):
        return b"POST /healthz HTTP/1.1\r\nHost: 127.0.0.1:18742\r\nTransfer-Encoding: chunked\r\n\r\n"

    def served(self):
        return harness.request("GET", "/healthz").status == 200

    def test_endless_chunk_framing(self):
        self.check_attacks("plain", self.server.proc.pid)


@unittest.skipUnless(have_pebble(), "the test authority (pebble) is not installed")
class EndlessChunkFramingTls(EndlessChunkFraming, AuthorityFront, unittest.TestCase):
    def open(self):
        return handshake(tls_context(self.ca.root))

    def head(self):
        return b"POST /healthz HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n" % PUBLIC_HOST.encode()

    def served(self):
        with TlsConnection(self.ca.root) as c:
            res = tls_get(c, "/healthz")
            return (res.status, res.body) == (200, HEALTH_BODY)

    def test_endless_chunk_framing(self):
        self.check_attacks("TLS", self.front.proc.pid)



# HTTP/2 on the TLS front against peers that shut their windows: what the server holds for them is
# bounded whatever they send. Attack sizes are a fraction of the full size: ORVI_HOSTILE_SCALE=1 runs
# the full attacks (4 connections of 250 header blocks; 10 connections of 250 downloads).

HOSTILE_SCALE = float(os.environ.get("ORVI_HOSTILE_SCALE", "1" if HOSTILE_FULL else "0.2"))
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
REFUSED_STREAM = 0x7
HOST_INDEX = 38  # the static table's host
MIB = 1024 * 1024


class FrontOverHttp2(AuthorityFront):
    """A TLS front with its certificate from the test authority and OrviChat.exe in its data dir."""

    DOWNLOAD_SIZE = 1 << 20

    def served_at_once(self):
        """Checks that a new client is served at once, over HTTP/2 and by curl."""
        with H2Connection(self.ca.root) as c:
            self.assertEqual(c.request(request_block()), 200, "a new connection was not served")
        status, _, body, version = curl_h2(self.ca.root, "/healthz")
        self.assertEqual((version, body), ("2", HEALTH_BODY), status)


def authority_block(authority, extra=b"", path=b"/healthz"):
    """GET https path with the :authority given (none when None) and extra fields after it."""
    block = b"\x82\x87" + hpack_field(4, path)
    if authority is not None:
        block += hpack_field(1, authority)
    return block + extra


@unittest.skipUnless(have_pebble(), "pebble is not installed")
class Http2Authority(FrontOverHttp2, unittest.TestCase):
    """RFC 9113 8.3.1: a request whose :authority or Host is repeated, disagrees or is not host[:port]
    is malformed and gets RST_STREAM PROTOCOL_ERROR; the connection goes on."""

    def test_authority_and_host(self):
        host = PUBLIC_HOST.encode()
        # name, header block, status (None: reset with PROTOCOL_ERROR)
        cases = (
            ("host that repeats :authority", authority_block(host, hpack_field(HOST_INDEX, host)), 200),
            ("host alone", authority_block(None, hpack_field(HOST_INDEX, host)), 200),
            ("two :authority", authority_block(host, hpack_field(1, host)), None),
            ("host differs from :authority", authority_block(host, hpack_field(HOST_INDEX, b"other.example")), None),
            ("two hosts", authority_block(None, hpack_field(HOST_INDEX, host) * 2), None),
            (":authority a/b", authority_block(b"a/b"), None),
            (":authority outside ASCII", authority_block("ex\u00e4mple.com".encode()), None),
            (":authority with user information", authority_block(b"user@" + host), None),
            ("host a/b", authority_block(None, hpack_field(HOST_INDEX, b"a/b")), None),
        )
        c = self.connect()
        for name, block, status in cases:
            with self.subTest(name):
                stream = c.next_stream
                got = c.request(block)
                self.assertEqual((got, c.resets.get(stream)), (status, None if status else PROTOCOL_ERROR))
        self.assertEqual(c.request(request_block()), 200, "the connection did not go on")
        self.assertIsNone(c.goaway)


@unittest.skipUnless(have_pebble(), "pebble is not installed")
class Http2HeldMemory(FrontOverHttp2, unittest.TestCase):
    """Peers that set SETTINGS_INITIAL_WINDOW_SIZE 0, so that no response body can go out, and then
    open many streams: the server's resident memory grows by at most 64 MiB, and a new client is served
    at once afterwards.

    Header fields: each request carries about 1 MiB of fields made of one-byte references to a
    4000-byte entry of the HPACK dynamic table. The server holds a request's fields only while its
    handler runs and refuses requests past its budget per connection, so the 1 MiB does not outlive
    the handler while the response waits for a window.
    Downloads: GET /download/OrviChat.exe; the file is read only as the windows take it."""

    HEADER_CONNECTIONS = 4
    HEADER_STREAMS = max(1, round(250 * HOSTILE_SCALE))      # per connection
    DOWNLOAD_CONNECTIONS = 10
    DOWNLOAD_STREAMS = max(1, round(250 * HOSTILE_SCALE))    # per connection
    GROWTH_LIMIT = 64 * MIB
    ENTRY = 4000
    ANSWER_TIME = 20.0  # seconds for the server to answer or refuse every stream of the attack

    def shut_window(self):
        c = self.connect()
        c.send(frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0)))
        return c

    def attack(self, what, blocks, connections, streams, limit):
        """Opens the connections with shut windows, sends the streams' header blocks (blocks(k) for the
        kth stream of a connection) and waits until each is answered or refused, the connection ended,
        or ANSWER_TIME passed. Checks the peak growth of the server's memory against limit."""
        pid = self.front.proc.pid
        self.served_at_once()
        base = resident_kib(pid)
        attackers = [self.shut_window() for _ in range(connections)]
        started = time.monotonic()
        with PeakResident(pid) as rss:
            for c in attackers:
                c.send(b"".join(frame(HEADERS, END_STREAM | END_HEADERS, c.new_stream(), blocks(k))
                                for k in range(streams)))
            deadline = started + self.ANSWER_TIME
            for c in attackers:
                for _ in range(10000):
                    answered = len(c.statuses) + len(c.resets)
                    if answered >= streams or c.closed or time.monotonic() >= deadline:
                        break
                    c.pump(0.05)
            held = resident_kib(pid)
        statuses = sorted({s for c in attackers for s in c.statuses.values()}, key=str)
        refused = sum(1 for c in attackers for code in c.resets.values() if code == REFUSED_STREAM)
        answered = sum(len(c.statuses) for c in attackers)
        ended = [c.goaway for c in attackers if c.closed or c.goaway is not None]
        for c in attackers:
            c.close()
        self.served_at_once()
        after = resident_kib(pid)
        asan = sanitized(pid)
        growth = (rss.peak - base) * 1024
        report("%s: %d connections x %d streams in %.2f s: %d answered (statuses %r), %d refused, %d connections "
               "ended (GOAWAY %r); server VmRSS %d KiB before, peak %d KiB (+%.1f MiB), %d KiB while held, %d KiB "
               "after%s" % (what, connections, streams, time.monotonic() - started, answered, statuses, refused,
                            len(ended), ended, base, rss.peak, growth / MIB, held, after,
                            "; AddressSanitizer build, memory not judged" if asan else ""))
        if not asan:
            self.assertLessEqual(growth, limit, "%s: the server grew by %.1f MiB" % (what, growth / MIB))
        return attackers

    def test_header_fields_of_stalled_responses(self):
        big = b"x-big"
        value = b"v" * self.ENTRY
        # The first block enters the field in the dynamic table (index 62), every block refers to it.
        entry = b"\x40" + hpack_string(big) + hpack_string(value)
        refs = b"\xbe" * ((1 << 20) // (len(big) + self.ENTRY + 32) - 2)
        # name, :authority
        for name, authority in (("served", PUBLIC_HOST.encode()), ("wrong host", b"elsewhere.example")):
            with self.subTest(name):
                blocks = lambda k: authority_block(authority, (entry if k == 0 else b"") + refs)
                self.attack("zero-window header fields (%s)" % name, blocks, self.HEADER_CONNECTIONS,
                            self.HEADER_STREAMS, self.GROWTH_LIMIT)

    def test_downloads_behind_a_shut_window(self):
        block = lambda k: request_block(b"/download/OrviChat.exe")
        # Bounded per stream: 64 MiB for the full 2500 streams.
        full = 250 * self.DOWNLOAD_CONNECTIONS
        streams = self.DOWNLOAD_STREAMS * self.DOWNLOAD_CONNECTIONS
        attackers = self.attack("zero-window downloads", block, self.DOWNLOAD_CONNECTIONS, self.DOWNLOAD_STREAMS,
                                self.GROWTH_LIMIT * streams // full)
        self.assertEqual({s for c in attackers for s in c.statuses.values()}, {200})

# The TLS front before its certificate: crowds that send nothing, and hellos that wait for an order.

TLS_IDLE_CROWD = int(os.environ.get("ORVI_TLS_IDLE_CROWD", 5000 if HOSTILE_FULL else 1000))
HELLO_FLOOD = int(os.environ.get("ORVI_HELLO_FLOOD", 32000 if HOSTILE_FULL else 2000))
IDLE_TLS_BUDGET_KIB = 10          # resident memory per connection that sends nothing
HELLO_FLOOD_BUDGET_KIB = 64 * 1024  # growth while the hellos of the flood wait for an order
TLS_ADDRESS = (harness.HOST, 18743)


class SilentAuthority:
    """An ACME directory on loopback that takes connections and answers nothing until released: the
    front's order stays in flight (its exchange time-out is 20 s)."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind((harness.HOST, 0))
        self.listener.listen(64)
        self.held = []
        self.released = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://%s:%d/directory" % self.listener.getsockname()

    def _run(self):
        self.listener.settimeout(0.1)
        while not self.released.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.held.append(conn)

    def release(self):
        """Closes every connection, which fails the order in flight."""
        self.released.set()
        self.thread.join(timeout=5)
        for conn in self.held:
            conn.close()
        self.listener.close()


def client_hello(name=PUBLIC_HOST):
    """The bytes of a TLS client's first flight naming name."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname=name)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def source_address(i):
    """A loopback source address for the i-th connection of a crowd, so that a large crowd does not run
    out of local ports."""
    return ("127.0.%d.%d" % (1 + i // 250 % 250, 1 + i % 250), 0)


class TlsFront(unittest.TestCase):
    """A front on a fresh data directory, whose order for a certificate stays in flight until the test
    releases its authority."""

    def setUp(self):
        self.limits = raise_file_limit()
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, self.limits)
        self.folder = tempfile.mkdtemp(prefix="orvi-hostile-tls-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.authority = SilentAuthority()
        self.addCleanup(self.authority.release)
        data = os.path.join(self.folder, "data")
        env = harness.make_env(data)
        env["ORVI_ACME_DIRECTORY"] = self.authority.url
        harness.wait_for_free_port()
        self.server = Server(data_dir=data, args=("serve-public",), env=env)
        self.addCleanup(self.server.stop)
        self.server.start()
        self.pid = self.server.proc.pid

    def settle(self):
        """Resident memory once the server has been idle for a moment."""
        time.sleep(0.5)
        return resident_kib(self.pid)

    def check_serving(self):
        self.assertTrue(self.server.running(), "the server ended: %r" % self.server.stderr()[-500:])
        self.assertEqual(harness.request("GET", "/healthz", timeout=5).status, 200)


class TlsIdleCrowd(TlsFront):
    """Connections to the TLS port that send nothing hold no TLS state nor a buffer for the hello."""

    def test_connections_that_send_nothing_cost_little(self):
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft != resource.RLIM_INFINITY and soft < TLS_IDLE_CROWD + 500:
            self.skipTest("the limit on open files (%d) is below %d" % (soft, TLS_IDLE_CROWD + 500))
        base = self.settle()
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for i in range(TLS_IDLE_CROWD):
            socks.append(socket.create_connection(TLS_ADDRESS, timeout=SOCKET_TIMEOUT,
                                                  source_address=source_address(i)))
        deadline = time.monotonic() + 10
        while open_descriptors(self.pid) < TLS_IDLE_CROWD and time.monotonic() < deadline:
            time.sleep(0.05)
        crowded = self.settle()
        per = (crowded - base) / TLS_IDLE_CROWD
        asan = sanitized(self.pid)
        report("TLS idle crowd: %d connections that send nothing; server VmRSS %d KiB before, %d KiB with them "
               "(%.1f KiB each)%s" % (TLS_IDLE_CROWD, base, crowded, per,
                                      "; AddressSanitizer build, memory not judged" if asan else ""))
        self.assertGreaterEqual(open_descriptors(self.pid), TLS_IDLE_CROWD, "the server did not take the crowd")
        self.check_serving()
        if not asan:
            self.assertLessEqual(per, IDLE_TLS_BUDGET_KIB)


class HelloFlood(TlsFront):
    """Hellos naming the public host while the first order is in flight, each closed at once: their
    waits end with their connections, the number waiting at once is capped, and the order's failure is
    written once."""

    FD_SLACK = 16
    LEAVE_WAIT = 5.0  # seconds for the server to let go of hellos whose clients left

    def test_hellos_that_leave_are_not_kept_waiting(self):
        base, base_fds = self.settle(), open_descriptors(self.pid)
        hello = client_hello()
        started = time.monotonic()
        with PeakResident(self.pid) as peak:
            for i in range(HELLO_FLOOD):
                s = socket.socket()
                try:
                    s.bind(source_address(i))
                    s.connect(TLS_ADDRESS)
                    s.sendall(hello)
                except OSError:
                    pass  # refused at once, past the cap
                finally:
                    s.close()
            sent = time.monotonic() - started
            deadline = time.monotonic() + self.LEAVE_WAIT
            while open_descriptors(self.pid) > base_fds + self.FD_SLACK and time.monotonic() < deadline:
                time.sleep(0.05)
        fds = open_descriptors(self.pid)
        in_flight = len(self.authority.held)
        asan = sanitized(self.pid)
        err = self.server.stderr()
        report("hello flood: %d hellos in %.1f s while the order was in flight (%d waited until their client left, "
               "%d were refused past the cap); server VmRSS %d KiB before, peak %d KiB (+%d KiB); descriptors %d "
               "before, %d after%s" % (
                   HELLO_FLOOD, sent, err.count(b": client gone while waiting for the certificate"),
                   err.count(b": too many handshakes waiting for a certificate"), base, peak.peak, peak.peak - base,
                   base_fds, fds, "; AddressSanitizer build, memory not judged" if asan else ""))
        self.assertGreater(in_flight, 0, "no order was started")
        causes = (b": client gone while waiting for the certificate", b": too many handshakes waiting for a certificate")
        noted = [line for line in err.splitlines() if b"TLS handshake error" in line]
        self.assertEqual([line for line in noted if not line.endswith(causes)][:3], [], "other causes")
        self.assertGreater(len(noted), HELLO_FLOOD // 2, "the hellos did not wait")
        self.assertLessEqual(fds, base_fds + self.FD_SLACK, "hellos whose clients left are still held")
        self.check_serving()
        if not asan:
            self.assertLessEqual(peak.peak - base, HELLO_FLOOD_BUDGET_KIB)

        # A hello that stays waits for the order and is refused once it fails; the reason is noted once.
        waiting = socket.create_connection(TLS_ADDRESS, timeout=30)
        self.addCleanup(waiting.close)
        waiting.sendall(hello)
        time.sleep(0.5)
        self.authority.release()
        got = b""
        try:
            for _ in range(100):
                chunk = waiting.recv(4096)
                if not chunk:
                    break
                got += chunk
        except OSError as e:
            self.fail("%s; server: %r" % (e, self.server.stderr()[-1500:]))
        self.assertTrue(got.startswith(b"\x15"), "no alert: %r" % got[:16])
        err = self.server.stderr()
        for _ in range(100):
            if b"acme: order for " in err:
                break
            time.sleep(0.05)
            err = self.server.stderr()
        lines = err.count(b"\n")
        self.assertEqual(err.count(b"acme: order for %s failed: " % PUBLIC_HOST.encode()), 1, err[-2000:])
        self.assertLessEqual(lines, HELLO_FLOOD + 10, "more lines than handshakes")


# Outbound replies: what the program fetches answers with a little gzip that decodes to far more.

import subprocess  # noqa: E402
import zlib  # noqa: E402

from harness import Answer, Bridge, FakeUpstream  # noqa: E402

# Decoded size of the gzip bomb in MiB; ORVI_GZIP_BOMB_MIB=1536 is the full attack (1.5 MB on the wire
# decoding to 1.5 GiB). The default still passes every cap.
GZIP_BOMB_MIB = int(os.environ.get("ORVI_GZIP_BOMB_MIB", "1536" if HOSTILE_FULL else "128"))
OUTBOUND_GROWTH_KIB = 64 << 10  # the budget of peak memory growth while such a reply is read
OUTBOUND_WAIT = 60.0            # seconds for any one bombed exchange to end


def gzip_bomb(mib):
    """gzip of mib MiB of zeros: about a thousandth as many bytes."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    return b"".join(z.compress(zeros) for _ in range(mib)) + z.flush()


def peak_kib(pid):
    """VmHWM of a process (its peak resident memory), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for process %d" % pid)


# Runs a program as the child of a fresh, small process and writes the child's peak resident memory
# (KiB) to the file named first. A child of the test process itself would count that process's size
# at the fork as its own.
PEAK_RUNNER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run_measured(args, env):
    """Runs `orvi ARGS` to its end; returns its exit status, standard output, standard error and peak
    resident memory in KiB."""
    with tempfile.TemporaryDirectory() as folder:
        out_path, err_path, peak_path = (os.path.join(folder, n) for n in ("out", "err", "peak"))
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([sys.executable, "-c", PEAK_RUNNER, peak_path, harness.binary(), *args],
                                    env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            try:
                status = proc.wait(timeout=OUTBOUND_WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise
        with open(out_path, "rb") as out, open(err_path, "rb") as err, open(peak_path) as peak:
            return status, out.read(), err.read(), int(peak.read())


class OutboundGzipBomb(unittest.TestCase):
    """The bridge's upstream, the operator's room server and the certificate authority each answer with
    a gzip bomb: the reply is cut at the cap chosen for its use with a clear error, the program's peak
    memory grows by at most OUTBOUND_GROWTH_KIB, and it goes on serving."""

    @classmethod
    def setUpClass(cls):
        cls.bomb = gzip_bomb(GZIP_BOMB_MIB)

    def bombed(self, req):
        return Answer(200, [("Content-Encoding", "gzip"), ("ETag", '"1"')], self.bomb)

    def judge(self, what, growth_kib, asan):
        report("gzip bomb of %d bytes decoding to %d MiB, %s: peak memory growth %d KiB%s" % (
            len(self.bomb), GZIP_BOMB_MIB, what, growth_kib,
            "; AddressSanitizer build, memory not judged" if asan else ""))
        if not asan:
            self.assertLessEqual(growth_kib, OUTBOUND_GROWTH_KIB, what)

    def test_bridge_relay_cuts_the_upstream_off(self):
        harness.wait_for_free_port()
        with FakeUpstream() as upstream, Bridge() as bridge:
            upstream.answer = self.bombed
            pid = bridge.proc.pid
            base = resident_kib(pid)
            sock = socket.create_connection((harness.HOST, bridge.port), timeout=OUTBOUND_WAIT)
            sock.sendall(b"GET /v1/turns HTTP/1.1\r\nHost: " + bridge.address.encode() +
                         b"\r\nAuthorization: Bearer " + b"a" * 64 + b"\r\n\r\n")
            head, tail, total = b"", b"", 0
            deadline = time.monotonic() + OUTBOUND_WAIT
            for _ in range(10000000):
                if time.monotonic() > deadline:
                    break
                try:
                    chunk = sock.recv(1 << 20)
                except (ConnectionResetError, socket.timeout):
                    break
                if not chunk:
                    break
                if len(head) < 4096:
                    head += chunk[:4096]
                tail = (tail + chunk)[-16:]
                total += len(chunk)
            sock.close()
            growth = peak_kib(pid) - base
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:200])
            self.assertIn(b"transfer-encoding: chunked", head.lower())
            self.assertFalse(tail.endswith(b"0\r\n\r\n"), "the cut-off reply was framed as whole")
            self.assertLess(total, (GZIP_BOMB_MIB << 20), "the relay passed on the whole bomb")
            self.assertEqual(bridge.request("GET", "/local/info").status, 200)
            self.judge("the bridge's relay (%d bytes passed on)" % total, growth, sanitized(pid))

    def test_operator_command_refuses_the_reply(self):
        harness.wait_for_free_port()
        folder = tempfile.mkdtemp(prefix="orvi-bomb-")
        self.addCleanup(shutil.rmtree, folder, True)
        data = os.path.join(folder, "data")
        os.mkdir(data, 0o700)
        with open(os.path.join(data, "room.json"), "w") as f:
            f.write('{"guest":"%s","operator":"%s","revision":0,"turns":[]}\n' % ("a" * 64, "b" * 64))
        os.chmod(os.path.join(data, "room.json"), 0o600)
        env = harness.make_env(data)
        with FakeUpstream() as upstream:
            upstream.answer = lambda req: Answer(200, [], b'{"pending":null}\n')
            status, out, err, normal = run_measured(["pending"], env)
            self.assertEqual((status, out, err), (0, b'{"pending":null}\n', b""))
            upstream.answer = self.bombed
            status, out, err, bombed = run_measured(["pending"], env)
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, b'Get "http://127.0.0.1:18742/ops/pending": response too large\n')
        with open(harness.binary(), "rb") as f:
            asan = b"__asan_init" in f.read()
        self.judge("the operator's pending (peak %d KiB, %d KiB for a normal reply)" % (bombed, normal),
                   bombed - normal, asan)

    def test_certificate_authority_reply_is_refused(self):
        harness.wait_for_free_port()
        folder = tempfile.mkdtemp(prefix="orvi-bomb-")
        self.addCleanup(shutil.rmtree, folder, True)
        data = os.path.join(folder, "data")
        with FakeUpstream((harness.HOST, 0)) as authority:
            authority.answer = self.bombed
            env = harness.make_env(data)
            env["ORVI_ACME_DIRECTORY"] = "http://%s:%d/directory" % authority._listener.getsockname()
            with Server(data_dir=data, args=("serve-public",), env=env) as front:
                pid = front.proc.pid
                base = resident_kib(pid)
                with self.assertRaises(OSError):  # ssl.SSLError among them: no certificate to be had
                    handshake(tls_context(), PUBLIC_HOST, timeout=OUTBOUND_WAIT).close()
                self.assertTrue(authority.wait_for_requests(1))
                growth = peak_kib(pid) - base
                self.assertEqual(harness.request("GET", "/healthz").status, 200)
                self.assertIn(b"response too large", front.stderr())
                self.judge("the certificate authority's directory", growth, sanitized(pid))


if __name__ == "__main__":
    unittest.main()
