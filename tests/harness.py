"""Shared helpers for the black-box tests of the orvi binary.

The binary is taken from ORVI_BIN and the page folder from ORVI_UI. Every server runs as a child
process with its own temporary data directory, answers on 127.0.0.1:18742 and is stopped by its PID.
Two ways to talk HTTP are offered: http.client for well-formed requests, and a raw socket for
requests that must go out byte for byte (malformed, oversized, pipelined or slow ones).
"""

import errno
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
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
    """

    def __init__(self, data_dir=None, args=("serve",), env=None, cwd=None):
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
            self.proc = subprocess.Popen([binary(), *self.args], env=self.env, cwd=self.cwd,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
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


class Response:
    """One HTTP response: status, header list in arrival order, body bytes."""

    def __init__(self, version, status, reason, headers, body):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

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
