"""Shared helpers for the black-box tests of the orvi binary.

The binary is taken from ORVI_BIN and the page folder from ORVI_UI. Every server runs as a child
process with its own temporary data directory, answers on 127.0.0.1:18742 and is stopped by its PID.
Two ways to talk HTTP are offered: http.client for well-formed requests, and a raw socket for
requests that must go out byte for byte (malformed, oversized, pipelined or slow ones). The desktop
bridge runs as a child process too, on the port that its banner names; a scripted upstream in threads of
the test process can stand in for the room server behind it.
"""

import errno
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HOST = "127.0.0.1"
PORT = 18742
ADDRESS = (HOST, PORT)

# Texts the program writes, byte for byte.
USAGE = 'usage: orvi [serve | invite | pending | reply ID | local-test]\n'
CSP = "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'none'"
NOT_FOUND_BODY = '404 page not found\n'
METHOD_NOT_ALLOWED_BODY = 'Method Not Allowed\n'
INVALID_ROOM_FILE = 'invalid room file\n'
TEXT_PLAIN = 'text/plain; charset=utf-8'
JSON_TYPE = 'application/json; charset=utf-8'
HEALTH_BODY = b'{"service":"orvi","status":"ok"}\n'

# The room service's error messages, byte for byte (U+0654 and U+200C written as escapes).
DECODE_FAILED = 'داده\u0654 ارسالی نامعتبر یا بیش از اندازه است.'
BAD_KEY = 'کد ورود معتبر نیست.'
INVALID_ENTRY = 'شناسه یا طول متن معتبر نیست.'
DUPLICATE_ID = 'شناسه تکراری است.'
QUEUE_FULL = 'صف پر است. پس از دریافت پاسخ دوباره بفرست.'
TURN_NOT_FOUND = 'پیام پیدا نشد.'
NOT_PENDING = 'پیام پیش\u200cتر پاسخ گرفته یا نوبت آن نرسیده است.'
SAVE_FAILED = 'ذخیره روی سرور انجام نشد.'

# The desktop bridge's own error messages, byte for byte.
REQUEST_NOT_BUILT = 'ساخت درخواست ممکن نشد.'
UPSTREAM_UNREACHABLE = 'سرور در دسترس نیست. اتصال شبکه را بررسی کن.'
LOCAL_REQUEST_INVALID = 'درخواست محلی نامعتبر است.'
CODE_TOO_LONG = 'کد بیش از حد طولانی است.'

# The headers that every response to a readable request carries, in this order.
SECURITY_HEADERS = (
    ("Referrer-Policy", "no-referrer"),
    ("X-Content-Type-Options", "nosniff"),
    ("Cache-Control", "no-store"),
    ("Content-Security-Policy", CSP),
)

START_POLLS = 200        # tries while waiting for a new server to answer
START_POLL_PAUSE = 0.05  # seconds between tries
STOP_WAIT = 5.0          # seconds allowed for a process to end after a signal
RUN_TIMEOUT = 10.0       # seconds allowed for a run that is expected to end by itself
SOCKET_TIMEOUT = 3.0     # seconds for any single socket operation


def binary():
    """Path of the built executable, from ORVI_BIN."""
    path = os.environ.get("ORVI_BIN", "")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("ORVI_BIN must name the built orvi executable (got %r)" % path)
    return path


def ui_file(name):
    """The bytes of one page file from the ui folder named by ORVI_UI."""
    folder = os.environ.get("ORVI_UI", "")
    if not folder or not os.path.isdir(folder):
        raise RuntimeError("ORVI_UI must name the ui folder (got %r)" % folder)
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def make_env(data_dir=None, unset=False):
    """The current environment with ORVI_DATA set to data_dir, or removed when unset is true."""
    env = dict(os.environ)
    env.pop("ORVI_DATA", None)
    if not unset:
        env["ORVI_DATA"] = "" if data_dir is None else str(data_dir)
    return env


def port_answers():
    """True when something accepts connections on 127.0.0.1:18742."""
    try:
        with socket.create_connection(ADDRESS, timeout=0.5):
            return True
    except OSError:
        return False


def serving():
    """True when a server on 127.0.0.1:18742 answers a request: it has opened its room by then (the
    port is taken first, and connections wait in the listen queue until the room is open)."""
    try:
        conn = http.client.HTTPConnection(HOST, PORT, timeout=0.5)
        try:
            conn.request("GET", "/healthz")
            return conn.getresponse().status == 200
        finally:
            conn.close()
    except (OSError, http.client.HTTPException):
        return False


def port_bindable():
    """True when a new listener could take 127.0.0.1:18742 (as the server does, reusing the address)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(ADDRESS)
        s.listen(1)
        return True
    except OSError:
        return False
    finally:
        s.close()


def _end_process(proc):
    """Ends one child process by its PID: SIGTERM, then SIGKILL if it does not go. Returns its status."""
    if proc.poll() is None:
        try:
            os.kill(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=STOP_WAIT)
        except subprocess.TimeoutExpired:
            try:
                os.kill(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=STOP_WAIT)
    return proc.returncode


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class RunResult:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr


def run_once(args, env, cwd=None, timeout=RUN_TIMEOUT):
    """Runs the binary with args and waits for it to end by itself.

    A run that is still going after timeout seconds is ended by its PID and reported as an error:
    such a run was expected to fail at start and did not.
    """
    proc = subprocess.Popen([binary(), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        _end_process(proc)
        out, err = proc.communicate(timeout=STOP_WAIT)
        raise AssertionError("orvi %s still running after %.0f s; stderr: %r" % (" ".join(args), timeout, err))
    return RunResult(proc.returncode, out, err)


class Server:
    """One `orvi serve` child process on 127.0.0.1:18742.

    data_dir: the ORVI_DATA value; when None, a fresh not-yet-existing directory inside a private
    temporary folder (removed by stop). env: a complete environment instead of the one made here.
    command: the program and its leading arguments, instead of the binary named by ORVI_BIN.
    """

    def __init__(self, data_dir=None, args=("serve",), env=None, cwd=None, command=None):
        self.command = command
        self.scratch = tempfile.mkdtemp(prefix="orvi-test-")
        self.data_dir = data_dir if data_dir is not None else os.path.join(self.scratch, "data")
        self.args = tuple(args)
        self.env = env if env is not None else make_env(self.data_dir)
        self.cwd = cwd
        self.proc = None
        self._err_path = os.path.join(self.scratch, "stderr")

    @property
    def room_file(self):
        return os.path.join(self.data_dir, "room.json")

    def start(self):
        if port_answers():
            self.stop()
            raise RuntimeError("127.0.0.1:%d is already taken before the server starts" % PORT)
        with open(self._err_path, "wb") as err:
            self.proc = subprocess.Popen([*(self.command or [binary()]), *self.args], env=self.env,
                                         cwd=self.cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)
        for _ in range(START_POLLS):
            if self.proc.poll() is not None:
                message = "orvi %s ended with status %d at start; stderr: %r" % (
                    " ".join(self.args), self.proc.returncode, self.stderr())
                self.stop()
                raise AssertionError(message)
            if serving():
                return self
            time.sleep(START_POLL_PAUSE)
        self.stop()
        raise RuntimeError("orvi %s did not answer on port %d in time" % (" ".join(self.args), PORT))

    def stderr(self):
        try:
            with open(self._err_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Ends the server by its PID and deletes its scratch folder."""
        if self.proc is not None:
            _end_process(self.proc)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


class HeaderList:
    """Lookups in a message's header list of (name, value) pairs, names compared without case."""

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header(self, name):
        """The value of a header that must appear exactly once."""
        values = self.all(name)
        if len(values) != 1:
            raise AssertionError("header %s appears %d times: %r" % (name, len(values), values))
        return values[0]

    def has(self, name):
        return bool(self.all(name))


class Response(HeaderList):
    """One HTTP response: status, header list in arrival order, body bytes."""

    def __init__(self, version, status, reason, headers, body):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def header_map(self, skip=("date",)):
        """Header name (lower case) to sorted value list, without the names in skip."""
        out = {}
        for k, v in self.headers:
            if k.lower() not in skip:
                out.setdefault(k.lower(), []).append(v)
        return {k: sorted(v) for k, v in out.items()}

    def __repr__(self):
        return "Response(%d %s, %r, %r)" % (self.status, self.reason, self.headers, self.body[:200])


def request(method, path, body=None, headers=None, timeout=SOCKET_TIMEOUT):
    """One request over a new http.client connection."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read()
        version = "HTTP/1.1" if res.version == 11 else "HTTP/1.0"
        return Response(version, res.status, res.reason, list(res.getheaders()), data)
    finally:
        conn.close()


class RawConnection:
    """A plain TCP connection for sending exact bytes and reading responses one by one."""

    def __init__(self, timeout=SOCKET_TIMEOUT):
        self.sock = socket.create_connection(ADDRESS, timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by the server")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self, limit=65536):
        for _ in range(limit):
            i = self.buf.find(b"\r\n")
            if i >= 0:
                out, self.buf = self.buf[:i], self.buf[i + 2:]
                return out
            if len(self.buf) > limit:
                break
            self._fill()
        raise AssertionError("no line end in %r" % self.buf[:200])

    def read_response(self, head=False):
        """Reads one response; head says the request was HEAD (no body follows)."""
        for _ in range(1000):
            if b"\r\n\r\n" in self.buf:
                break
            self._fill()
        end = self.buf.index(b"\r\n\r\n")
        block, self.buf = self.buf[:end].decode("latin-1"), self.buf[end + 4:]
        lines = block.split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + ["", ""])[:3]
        if not version.startswith("HTTP/1.") or not status.isdigit():
            raise AssertionError("not a status line: %r" % lines[0][:200])
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t")))
        res = Response(version, int(status), reason, headers, b"")
        code = res.status
        if head or code < 200 or code in (204, 304):
            return res
        te = ",".join(res.all("Transfer-Encoding")).lower()
        if "chunked" in te:
            body = b""
            for _ in range(100000):
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    for _ in range(1000):  # trailer fields, then the empty line
                        if self._line() == b"":
                            break
                    break
                body += self._take(size)
                self._take(2)
            res.body = body
        elif res.has("Content-Length"):
            res.body = self._take(int(res.header("Content-Length")))
        else:
            res.body = self.read_to_end()
        return res

    def read_to_end(self, limit=1 << 20):
        """Everything the server sends until it closes the connection."""
        out = self.buf
        self.buf = b""
        while len(out) <= limit:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out

    def closed_by_server(self, wait=SOCKET_TIMEOUT):
        """True when the server closes the connection within wait seconds and sends nothing more."""
        if self.buf:
            return False
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        except OSError as e:
            return e.errno in (errno.ECONNRESET, errno.EPIPE)


def raw_exchange(data, head=False):
    """Sends exact bytes on a new connection and reads one response."""
    with RawConnection() as c:
        c.send(data)
        return c.read_response(head=head)


def get_request(path="/healthz", extra=b"", method=b"GET"):
    """A well-formed HTTP/1.1 request as bytes, with optional extra header lines."""
    return method + b" " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:18742\r\n" + extra + b"\r\n"


class ServerTestCase:
    """Mixin for unittest.TestCase classes that share one server started in setUpClass."""

    server_args = ("serve",)

    @classmethod
    def setUpClass(cls):
        cls.server = Server(args=cls.server_args)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()


# Helpers for the room API: keys, error replies and kept-alive connections.

def error_body(message):
    """The bytes of an error reply that holds message."""
    return b'{"error":"' + message.encode() + b'"}\n'


def bearer(key):
    """The Authorization header that carries key."""
    return {"Authorization": "Bearer " + key}


def room_keys(room_file):
    """(guest key, operator key) read from a room file."""
    with open(room_file, "rb") as f:
        record = json.loads(f.read())
    return record["guest"], record["operator"]


class Client:
    """One kept-alive HTTP/1.1 connection for a run of requests.

    http.client opens a new connection by itself after a reply that ends the old one.
    """

    def __init__(self, timeout=SOCKET_TIMEOUT):
        self.conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body=body, headers=headers or {})
        res = self.conn.getresponse()
        data = res.read()
        version = "HTTP/1.1" if res.version == 11 else "HTTP/1.0"
        return Response(version, res.status, res.reason, list(res.getheaders()), data)

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


PORT_WAIT = 30.0  # seconds to wait for another process (another test run, say) to let go of the port


def wait_for_free_port(timeout=PORT_WAIT):
    """Waits, at most timeout seconds, until nothing answers on the port; True when it is free."""
    deadline = time.monotonic() + timeout
    for _ in range(int(timeout / 0.1) + 1):
        if not port_answers():
            return True
        if time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    return not port_answers()


# The desktop bridge: a child process on a loopback port that the system picks, announced by its banner.

BANNER_WAIT = 10.0  # seconds allowed for a new bridge to print its banner
BANNER_PATTERN = re.compile(
    rb"\AOrvi Chat: http://127\.0\.0\.1:([1-9][0-9]{0,4})/ \nKeep this window open while chatting\.\n\Z")
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
                   "http_proxy", "https_proxy", "no_proxy", "all_proxy")


def banner(page_url):
    """The bytes the bridge prints at start for its page URL."""
    return ("Orvi Chat: %s \nKeep this window open while chatting.\n" % page_url).encode()


def _read_pipe(fd, until, deadline):
    """Reads a pipe until until(data) holds, the writers close it or the deadline passes."""
    data = b""
    for _ in range(100000):
        if until(data):
            break
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], min(left, 0.2))
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
    return data


class PortConnection(RawConnection):
    """A RawConnection to another loopback port, such as the bridge's."""

    def __init__(self, port, timeout=SOCKET_TIMEOUT):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.buf = b""


class Bridge:
    """One desktop bridge child process, `orvi local-test` unless args say otherwise.

    no_browser: the value of ORVI_NO_BROWSER, or None to leave it unset. data_dir: the ORVI_DATA value,
    by default a path inside a private temporary folder that the bridge must never create; unset_data
    removes ORVI_DATA instead. env_updates: further variables (a None value removes one). env: a complete
    environment instead of the one made here. command: as for Server. The port is learnt from the banner.
    """

    def __init__(self, args=("local-test",), no_browser="1", data_dir=None, unset_data=False,
                 env_updates=None, env=None, cwd=None, command=None):
        self.command = command
        self.scratch = tempfile.mkdtemp(prefix="orvi-bridge-")
        self.data_dir = data_dir if data_dir is not None else os.path.join(self.scratch, "data")
        self.args = tuple(args)
        if env is None:
            env = make_env(self.data_dir, unset=unset_data)
            env.pop("ORVI_NO_BROWSER", None)
            if no_browser is not None:
                env["ORVI_NO_BROWSER"] = no_browser
            for name, value in (env_updates or {}).items():
                if value is None:
                    env.pop(name, None)
                else:
                    env[name] = value
        self.env = env
        self.cwd = cwd
        self.proc = None
        self.port = None
        self.banner = b""
        self.stdout_rest = b""
        self._err_path = os.path.join(self.scratch, "stderr")

    @property
    def address(self):
        return "%s:%d" % (HOST, self.port)

    @property
    def origin(self):
        return "http://" + self.address

    @property
    def url(self):
        return self.origin + "/"

    def start(self):
        with open(self._err_path, "wb") as err:
            self.proc = subprocess.Popen([*(self.command or [binary()]), *self.args], env=self.env,
                                         cwd=self.cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=err)
        self.banner = _read_pipe(self.proc.stdout.fileno(), lambda d: d.count(b"\n") >= 2,
                                 time.monotonic() + BANNER_WAIT)
        m = BANNER_PATTERN.match(self.banner)
        if m is None:
            message = "orvi %s printed %r as its banner; stderr: %r" % (" ".join(self.args), self.banner,
                                                                          self.stderr())
            self.stop()
            raise AssertionError(message)
        self.port = int(m.group(1))
        return self

    def stderr(self):
        try:
            with open(self._err_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Ends the bridge by its PID, keeps what else it wrote on standard output in stdout_rest and
        deletes the scratch folder."""
        if self.proc is not None:
            _end_process(self.proc)
            if not self.proc.stdout.closed:
                self.stdout_rest = _read_pipe(self.proc.stdout.fileno(), lambda d: False,
                                              time.monotonic() + 1.0)
                self.proc.stdout.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def request(self, method, path, body=None, headers=None, timeout=SOCKET_TIMEOUT):
        """One request over a new http.client connection (Host is the bridge's address)."""
        conn = http.client.HTTPConnection(HOST, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
            version = "HTTP/1.1" if res.version == 11 else "HTTP/1.0"
            return Response(version, res.status, res.reason, list(res.getheaders()), data)
        finally:
            conn.close()

    def connect(self, timeout=SOCKET_TIMEOUT):
        return PortConnection(self.port, timeout=timeout)

    def raw(self, data, head=False):
        """Sends exact bytes on a new connection and reads one response."""
        with self.connect() as c:
            c.send(data)
            return c.read_response(head=head)

    def request_bytes(self, path="/local/info", extra=b"", method=b"GET", host=None, version=b"HTTP/1.1"):
        """A request as bytes with the bridge's address as Host (host=b"" sends no Host line)."""
        host = self.address.encode() if host is None else host
        line = b"Host: " + host + b"\r\n" if host else b""
        return method + b" " + path.encode() + b" " + version + b"\r\n" + line + extra + b"\r\n"


def send_while_reading(conn, data):
    """Sends data on a raw connection and reads the reply while it is still going out, since the server
    may answer and close before it has read a body that is too long."""
    def push():
        try:
            conn.sock.sendall(data)
        except OSError:
            pass  # the bridge stopped reading
    sender = threading.Thread(target=push, daemon=True)
    sender.start()
    try:
        return conn.read_response()
    finally:
        sender.join(timeout=2 * SOCKET_TIMEOUT)


# A scripted upstream: an HTTP/1.1 server in threads of the test process that records every request.

UPSTREAM_HOLD_LIMIT = 30.0  # seconds an answer is held back at most


class UpstreamRequest(HeaderList):
    """One request as the upstream read it: method, target, version, header list in order, body bytes."""

    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.body = body

    def __repr__(self):
        return "UpstreamRequest(%s %s, %r, %r)" % (self.method, self.target, self.headers, self.body[:200])


class Answer:
    """What the upstream does with one request.

    status, headers, body: the reply; Content-Length is added when headers have none (not for 1xx, 204,
    304), and a HEAD reply gets no body bytes. pieces: body pieces sent with chunked framing instead of
    body, all after the first only once gate is set. hold: an event waited for before replying; a peer
    that closes the connection meanwhile sets FakeUpstream.peer_closed. raw: bytes sent as they are, then
    the connection is closed. close: the connection is closed without a reply.
    """

    def __init__(self, status=200, headers=(), body=b"", pieces=None, gate=None, hold=None, raw=None,
                 close=False):
        self.status = status
        self.headers = list(headers)
        self.body = body
        self.pieces = pieces
        self.gate = gate
        self.hold = hold
        self.raw = raw
        self.close = close


class FakeUpstream:
    """A scripted room server on 127.0.0.1:18742 (or address; TLS when ssl_context is given).

    answer: a function from UpstreamRequest to Answer, read anew for every request. requests: every
    request read so far, in order; take() empties the list.
    """

    def __init__(self, address=ADDRESS, ssl_context=None):
        self.address = address
        self.ssl_context = ssl_context
        self.answer = lambda req: Answer(200, [("ETag", '"1"')], b"[]\n")
        self.requests = []
        self.peer_closed = threading.Event()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._listener = None
        self._threads = []
        self._conns = []

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(self.address)
        except OSError:
            s.close()
            raise
        s.listen(64)
        s.settimeout(0.2)
        self._listener = s
        self._spawn(self._accept_loop)
        return self

    def stop(self):
        self._stopping.set()
        if self._listener is not None:
            self._listener.close()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        for t in list(self._threads):
            t.join(timeout=STOP_WAIT)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def take(self):
        with self._lock:
            out, self.requests = self.requests, []
        return out

    def wait_for_requests(self, count, timeout=SOCKET_TIMEOUT):
        """Waits until count requests have been read; True when they have."""
        deadline = time.monotonic() + timeout
        for _ in range(int(timeout / 0.02) + 1):
            with self._lock:
                if len(self.requests) >= count:
                    return True
            if time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        return False

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        with self._lock:
            self._threads.append(t)
        t.start()

    def _accept_loop(self):
        for _ in range(1000000):
            if self._stopping.is_set():
                return
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            self._spawn(self._serve, conn)

    def _serve(self, conn):
        try:
            conn.settimeout(UPSTREAM_HOLD_LIMIT)
            if self.ssl_context is not None:
                conn = self.ssl_context.wrap_socket(conn, server_side=True)
                with self._lock:
                    self._conns.append(conn)
            reader = _Reader(conn)
            for _ in range(10000):
                if self._stopping.is_set() or not self._one_exchange(conn, reader):
                    break
        except (OSError, EOFError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _one_exchange(self, conn, reader):
        """Reads one request and answers it; False when the connection is to be closed."""
        head = reader.until(b"\r\n\r\n", 65536)
        if head is None:
            return False
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t")))
        req = UpstreamRequest(method, target, version, headers, b"")
        if any(v.lower() == "100-continue" for v in req.all("Expect")):
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if "chunked" in ",".join(req.all("Transfer-Encoding")).lower():
            body = b""
            for _ in range(100000):
                size = int(reader.until(b"\r\n", 1024).split(b";")[0], 16)
                if size == 0:
                    reader.until(b"\r\n", 65536)
                    break
                body += reader.exactly(size)
                reader.exactly(2)
            req.body = body
        elif req.has("Content-Length"):
            req.body = reader.exactly(int(req.header("Content-Length")))
        with self._lock:
            self.requests.append(req)
        ans = self.answer(req)
        if ans.close:
            return False
        if ans.raw is not None:
            conn.sendall(ans.raw)
            return False
        if ans.hold is not None and not self._wait(conn, ans.hold):
            return False
        return self._reply(conn, req, ans)

    def _wait(self, conn, event):
        """Waits for event while watching the peer; False when the peer closed the connection first."""
        deadline = time.monotonic() + UPSTREAM_HOLD_LIMIT
        for _ in range(int(UPSTREAM_HOLD_LIMIT / 0.02) + 1):
            if event.is_set() or self._stopping.is_set() or time.monotonic() >= deadline:
                return True
            ready, _, _ = select.select([conn], [], [], 0.02)
            if ready:
                try:
                    gone = conn.recv(1, socket.MSG_PEEK) == b""
                except OSError:
                    gone = True
                if gone:
                    self.peer_closed.set()
                    return False
                event.wait(0.02)  # the peer sent more; keep waiting
        return True

    def _reply(self, conn, req, ans):
        reason = http.client.responses.get(ans.status, "Status")
        head = ["HTTP/1.1 %d %s" % (ans.status, reason)]
        head += ["%s: %s" % (k, v) for k, v in ans.headers]
        bodiless = ans.status < 200 or ans.status in (204, 304)
        names = {k.lower() for k, _ in ans.headers}
        if ans.pieces is not None:
            head.append("Transfer-Encoding: chunked")
        elif not bodiless and "content-length" not in names:
            head.append("Content-Length: %d" % len(ans.body))
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        if req.method == "HEAD" or bodiless:
            conn.sendall(data)
            return True
        if ans.pieces is not None:
            pieces = list(ans.pieces)
            conn.sendall(data + b"%x\r\n%s\r\n" % (len(pieces[0]), pieces[0]))
            if ans.gate is not None and not self._wait(conn, ans.gate):
                return False
            for piece in pieces[1:]:
                conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            conn.sendall(b"0\r\n\r\n")
            return True
        conn.sendall(data)
        view = memoryview(ans.body)
        for at in range(0, len(view), 1 << 20):
            conn.sendall(view[at:at + (1 << 20)])
        return True


class _Reader:
    """Buffered reading from a socket for the fake upstream."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def until(self, mark, limit):
        """The bytes before mark, mark consumed; None when the peer closes before any byte arrives."""
        for _ in range(limit + 1):
            i = self.buf.find(mark)
            if i >= 0:
                out, self.buf = self.buf[:i], self.buf[i + len(mark):]
                return out
            if len(self.buf) > limit:
                raise ValueError("no %r within %d bytes" % (mark, limit))
            try:
                self._fill()
            except EOFError:
                if self.buf:
                    raise
                return None
        raise ValueError("no %r within %d bytes" % (mark, limit))

    def exactly(self, n):
        parts = [self.buf]
        have = len(self.buf)
        self.buf = b""
        for _ in range(n + 1):
            if have >= n:
                break
            chunk = self.sock.recv(min(1 << 20, n - have))
            if not chunk:
                raise EOFError("connection closed")
            parts.append(chunk)
            have += len(chunk)
        data = b"".join(parts)
        self.buf = data[n:]
        return data[:n]


def encode_json(value):
    """JSON as the program writes it: compact, raw UTF-8, <, >, &, U+2028 and U+2029 escaped."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text.encode()


# A server ended at once, as by a crash, and the temporary files that the room store writes beside the room file.

TEMP_PREFIX = ".orvi-"


def kill_at_once(server):
    """Ends a Server's process with SIGKILL, by its PID, and waits for it; the scratch folder stays."""
    if server.proc is not None and server.proc.poll() is None:
        try:
            os.kill(server.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        server.proc.wait(timeout=STOP_WAIT)


def temp_files(folder):
    """The names in folder that start as the store's temporary files do, sorted."""
    return sorted(name for name in os.listdir(folder) if name.startswith(TEMP_PREFIX))
