"""Disk faults under the two things the servers write: the room file and the certificate cache.

The faults are made from outside the running server: a full file system (no inode, no block, or room for
part of the new file only), a read-only one, a removed directory, and a directory in the place of the file
that a save replaces. A full or read-only file system is a small tmpfs mounted over the directory in a
mount namespace of the server's own; the test reaches it through /proc/PID/root, which resolves paths
through the server's mounts. Those tests are skipped where mount namespaces cannot be made.
"""

import errno
import functools
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest

import harness
from harness import (JSON_TYPE, SAVE_FAILED, SECURITY_HEADERS, Client, Server, bearer, error_body,
                     read_bytes, room_keys)
from public_test import PUBLIC_HOST, Authority, handshake, have_pebble, tls_context

TURNS = "/v1/turns"
PENDING = "/ops/pending"
REPLY = "/ops/reply"
PAGE = 4096            # the unit in which tmpfs hands out space
FILL_STEPS = 10000     # writes or files at most while filling a file system
ORDER_WAIT = 30.0      # seconds allowed for a handshake that waits for an order
STAMP = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "

# Mounts a tmpfs with options $1 over folder $2 in the mount namespace that unshare made, copies the
# files of folder $3 into it when $3 is not empty, fills it up when $4 is not empty, then becomes the
# server, so that the child's PID is the server's.
MOUNT_SCRIPT = r'''
mount -t tmpfs -o "$1" tmpfs "$2" || exit 97
if [ -n "$3" ]; then cp -p "$3"/* "$2"/ || exit 97; fi
if [ -n "$4" ]; then dd if=/dev/zero of="$2/.filler" bs=4096 2>/dev/null; fi
shift 4
exec "$@"
'''


@functools.lru_cache(maxsize=None)
def namespace_problem():
    """Why no tmpfs can be mounted in a private mount namespace here, or "" when one can."""
    for tool in ("unshare", "mount"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    folder = tempfile.mkdtemp(prefix="orvi-ns-probe-")
    try:
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                'mount -t tmpfs -o size=16k tmpfs "$0"', folder],
                               capture_output=True, timeout=10)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if probe.returncode != 0:
        return "cannot mount a tmpfs in a private mount namespace: %s" % probe.stderr.decode(errors="replace")
    return ""


def skip_without_namespaces(test):
    """Skips test (a method) where namespace_problem() names a reason."""
    @functools.wraps(test)
    def run(self, *args, **kwargs):
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        return test(self, *args, **kwargs)
    return run


class MountedServer(Server):
    """A Server with a tmpfs over the folder mount: its data directory, or a folder inside it.

    options: the tmpfs mount options. seed: a folder whose files are copied onto the new tmpfs. full: the
    tmpfs is filled up before the server starts. The folder must exist. inside(path) names path as the
    server sees it.
    """

    def __init__(self, mount, options, seed=None, full=False, **kwargs):
        super().__init__(**kwargs)
        self.mount = mount
        self.options = options
        self.seed = seed
        self.full = full

    def inside(self, path):
        return "/proc/%d/root%s" % (self.proc.pid, os.path.abspath(path))

    def start(self):
        if harness.port_answers():
            self.stop()
            raise RuntimeError("127.0.0.1:%d is already taken before the server starts" % harness.PORT)
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT_SCRIPT, "sh",
                   self.options, self.mount, self.seed or "", "full" if self.full else "",
                   harness.binary(), *self.args]
        with open(self._err_path, "wb") as err:
            self.proc = subprocess.Popen(command, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        for _ in range(harness.START_POLLS):
            if self.proc.poll() is not None:
                message = "orvi %s under a tmpfs ended with status %d at start; stderr: %r" % (
                    " ".join(self.args), self.proc.returncode, self.stderr())
                self.stop()
                raise AssertionError(message)
            if harness.serving():
                return self
            time.sleep(harness.START_POLL_PAUSE)
        self.stop()
        raise RuntimeError("orvi %s did not answer on port %d in time" % (" ".join(self.args), harness.PORT))


def fill(folder):
    """Writes folder/.filler until its file system has no block left."""
    fd = os.open(os.path.join(folder, ".filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        chunk = b"\0" * (16 * PAGE)
        for _ in range(FILL_STEPS):
            try:
                os.write(fd, chunk)
            except OSError as e:
                if e.errno == errno.ENOSPC:
                    return
                raise
        raise AssertionError("%s did not fill up" % folder)
    finally:
        os.close(fd)


def fill_inodes(folder):
    """Makes empty files folder/.inode-N until its file system has no inode left."""
    for n in range(FILL_STEPS):
        try:
            os.close(os.open(os.path.join(folder, ".inode-%d" % n), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        except OSError as e:
            if e.errno == errno.ENOSPC:
                return
            raise
    raise AssertionError("%s did not run out of inodes" % folder)


def wait_for(probe, done, seconds, pause=0.5):
    """Calls probe() every pause seconds until done(its value) or seconds have passed; the last value."""
    deadline = time.monotonic() + seconds
    for _ in range(int(seconds / pause) + 1):
        value = probe()
        if done(value) or time.monotonic() >= deadline:
            break
        time.sleep(pause)
    return value


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def remove_fillers(folder):
    for name in os.listdir(folder):
        if name == ".filler" or name.startswith(".inode-"):
            os.unlink(os.path.join(folder, name))


def remount(server, mode):
    """Remounts the server's tmpfs read-only ("ro") or writable ("rw"); False when nsenter cannot."""
    if shutil.which("nsenter") is None:
        return False
    run = subprocess.run(["nsenter", "--target", str(server.proc.pid), "--mount",
                          "mount", "-o", "remount," + mode, server.mount], capture_output=True, timeout=10)
    return run.returncode == 0


def tid(n):
    """A valid turn ID, distinct for each n."""
    return "%032x" % (0xd15c0000000000000000000000000000 + n)


def entry(turn_id, text):
    return json.dumps({"id": turn_id, "text": text}, separators=(",", ":")).encode()


class Room:
    """The room of a running server over one kept-alive connection; its file is read where the server
    sees it (room_file)."""

    def __init__(self, room_file):
        self.room_file = room_file
        self.guest, self.operator = room_keys(room_file)
        self.client = Client()

    def close(self):
        self.client.close()

    def guest_post(self, turn_id, text):
        return self.client.request("POST", TURNS, body=entry(turn_id, text), headers=bearer(self.guest))

    def operator_post(self, turn_id, text):
        return self.client.request("POST", REPLY, body=entry(turn_id, text), headers=bearer(self.operator))

    def view(self):
        """What a failed change must leave as it was: the list, its tag and the pending view."""
        res = self.client.request("GET", TURNS, headers=bearer(self.guest))
        pending = self.client.request("GET", PENDING, headers=bearer(self.operator))
        return res.status, res.body, res.header("ETag"), pending.body

    def expected_file(self):
        """The room file that matches what the server serves now."""
        res = self.client.request("GET", TURNS, headers=bearer(self.guest))
        revision = int(res.header("ETag").strip('"'))
        return (b'{"guest":"%s","operator":"%s","revision":%d,"turns":' % (
            self.guest.encode(), self.operator.encode(), revision)) + res.body[:-1] + b"}\n"


class RoomStoreFaults(unittest.TestCase):
    """A change that cannot be saved answers 500 and leaves the room, in memory and on disk, as it was,
    with no temporary file left; the same request succeeds once the fault is gone."""

    def start(self, server):
        harness.wait_for_free_port()
        self.server = server
        self.addCleanup(server.stop)
        server.start()

    def open_room(self, room_file):
        room = Room(room_file)
        self.addCleanup(room.close)
        return room

    def assert_save_failed(self, res):
        self.assertEqual(res.status, 500, res)
        self.assertEqual(res.header("Content-Type"), JSON_TYPE)
        self.assertEqual(res.body, error_body(SAVE_FAILED))
        for name, value in SECURITY_HEADERS:
            self.assertEqual(res.header(name), value, name)

    def changes(self, room, n):
        """The n-th round's two changes: a new guest turn, and the answer to the turn of round n - 1."""
        return (("guest turn", lambda: room.guest_post(tid(n), "turn %d" % n)),
                ("operator answer", lambda: room.operator_post(tid(n - 1), "answer %d" % n)))

    def check_round(self, room, n, folder, on_disk, lift, left_over=()):
        """Both changes of round n fail under the fault and change nothing, then succeed once lift() has
        removed it. on_disk() gives the room file's bytes, None when it is gone; folder is the data
        directory as the server sees it, which must hold no more than room.json and the names in left_over."""
        view, file_before = room.view(), on_disk()
        self.assertEqual(view[0], 200)
        for what, send in self.changes(room, n):
            with self.subTest(what + " refused"):
                self.assert_save_failed(send())
                self.assertEqual(room.view(), view)
                res = room.client.request("GET", TURNS, headers={**bearer(room.guest), "If-None-Match": view[2]})
                self.assertEqual(res.status, 304)
                self.assertEqual(on_disk(), file_before)
                if os.path.isdir(folder):
                    self.assertEqual(sorted(os.listdir(folder)), sorted({"room.json", *left_over}))
        lift()
        revision = int(view[2].strip('"'))
        for k, (what, send) in enumerate(self.changes(room, n)):
            with self.subTest(what + " once the fault is gone"):
                res = send()
                self.assertEqual(res.status, 204, res)
                self.assertEqual(room.view()[2], '"%d"' % (revision + k + 1))
                self.assertEqual(on_disk(), room.expected_file())
        turns = {t["id"]: t for t in json.loads(room.view()[1])}
        self.assertEqual(turns[tid(n)]["text"], "turn %d" % n)
        self.assertEqual(turns[tid(n - 1)]["reply"], "answer %d" % n)
        self.assertEqual(sorted(os.listdir(folder)), ["room.json"])

    @skip_without_namespaces
    def test_full_and_read_only_file_system(self):
        scratch = tempfile.mkdtemp(prefix="orvi-disk-")
        self.addCleanup(shutil.rmtree, scratch, True)
        data = os.path.join(scratch, "data")
        os.mkdir(data, 0o700)
        self.start(MountedServer(data, "size=256k,nr_inodes=16,mode=0700", data_dir=data))
        folder = self.server.inside(data)
        room_file = os.path.join(folder, "room.json")
        room = self.open_room(room_file)
        # A long first turn makes every later room file larger than the space left by the partial fault.
        self.assertEqual(room.guest_post(tid(0), "long " * 4000).status, 204)

        def partly_full():
            fill(folder)
            with open(os.path.join(folder, ".filler"), "r+b") as f:
                f.truncate(os.fstat(f.fileno()).st_size - 2 * PAGE)
            free = free_bytes(folder)
            self.assertGreater(free, 0)
            self.assertLess(free, len(read_bytes(room_file)))

        def read_only():
            if not remount(self.server, "ro"):
                self.skipTest("cannot remount the tmpfs read-only with nsenter")

        # name, fault, lift
        faults = (
            ("no inode left", lambda: fill_inodes(folder), lambda: remove_fillers(folder)),
            ("no block left", lambda: fill(folder), lambda: remove_fillers(folder)),
            ("room for part of the new file", partly_full, lambda: remove_fillers(folder)),
            ("read-only", read_only, lambda: self.assertTrue(remount(self.server, "rw"))),
        )
        for n, (name, fault, lift) in enumerate(faults, start=1):
            with self.subTest(name):
                fault()
                fillers = [f for f in os.listdir(folder) if f != "room.json"]
                self.check_round(room, n, folder, lambda: read_bytes(room_file), lift, fillers)

    def test_data_directory_removed_and_made_again(self):
        self.start(Server())
        data = self.server.data_dir
        room = self.open_room(self.server.room_file)
        self.assertEqual(room.guest_post(tid(0), "before the directory went").status, 204)
        keys = (room.guest, room.operator)
        shutil.rmtree(data)

        def on_disk():
            try:
                return read_bytes(self.server.room_file)
            except FileNotFoundError:
                return None

        def make_again():
            self.assertFalse(os.path.exists(data), "the server made the data directory again by itself")
            os.mkdir(data, 0o700)

        # The server keeps the whole room in memory and every save writes the whole record, so the first
        # save into the new, empty directory writes a complete room file: the same keys, every turn, the
        # revision counted on. That is right: the running server's room is the room, and guests and the
        # operator keep their keys. Only the start makes the directory; a save never does, so while the
        # directory is gone every change fails and says so.
        self.check_round(room, 1, data, on_disk, make_again)
        self.assertEqual(room_keys(self.server.room_file), keys)
        turns = json.loads(room.view()[1])
        self.assertEqual([t["id"] for t in turns], [tid(0), tid(1)])

    def test_room_file_replaced_by_a_directory(self):
        self.start(Server())
        data = self.server.data_dir
        room = self.open_room(self.server.room_file)
        self.assertEqual(room.guest_post(tid(0), "first").status, 204)
        kept = os.path.join(data, "room.json.kept")
        os.rename(self.server.room_file, kept)
        os.mkdir(self.server.room_file)

        def put_back():
            os.rmdir(self.server.room_file)
            os.rename(kept, self.server.room_file)

        # While the file is kept aside it stands for the room file, which the failed rename must not touch.
        self.check_round(room, 1, data, lambda: read_bytes(kept if os.path.exists(kept) else self.server.room_file),
                         put_back, {"room.json.kept"})


# The certificate cache of the public front.

def first_certificate(pem):
    """The DER of the first certificate in PEM text (a cache entry's leaf)."""
    m = re.search(rb"-----BEGIN CERTIFICATE-----\r?\n.*?-----END CERTIFICATE-----", pem, re.S)
    if m is None:
        raise AssertionError("no certificate in %r" % pem[:200])
    return ssl.PEM_cert_to_DER_cert(m.group(0).decode())


def noted(stderr, text):
    """The lines of stderr that are text with the date and time in front, as the server notes things."""
    return re.findall(rb"^" + STAMP + re.escape(text.encode()) + rb"$", stderr, re.M)


class CacheTestCase(unittest.TestCase):
    """One test authority for the class (validity: its certificates' lifetime in seconds, or pebble's own)
    and a folder of its own for every test."""

    validity = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="orvi-cache-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        extra = {} if cls.validity is None else {"ACME_TEST_CERT_VALIDITY": str(cls.validity)}
        cls.ca = Authority(cls.folder, **extra)
        cls.addClassCleanup(cls.ca.stop)
        cls.ca.start()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="test-", dir=self.folder)
        self.data = os.path.join(self.work, "data")
        self.certs = os.path.join(self.data, "certs")
        self.pem = os.path.join(self.certs, PUBLIC_HOST + ".pem")

    def front(self, mounted=False, **kwargs):
        """Starts serve-public on self.data; mounted: with a tmpfs over the certs folder (MountedServer)."""
        harness.wait_for_free_port()
        env = self.ca.front_env(self.data)
        if mounted:
            os.makedirs(self.certs, 0o700, exist_ok=True)
            server = MountedServer(self.certs, "size=64k,mode=0700", data_dir=self.data,
                                   args=("serve-public",), env=env, **kwargs)
        else:
            server = Server(data_dir=self.data, args=("serve-public",), env=env)
        self.addCleanup(server.stop)
        return server.start()

    def served(self, timeout=ORDER_WAIT):
        """The leaf that the front serves for the public name, its chain checked against the root."""
        with handshake(tls_context(self.ca.root), timeout=timeout) as s:
            return s.getpeercert(True)

    def assert_noted(self, server, text):
        self.assertEqual(len(noted(server.stderr(), text)), 1, server.stderr().decode(errors="replace"))


@unittest.skipUnless(have_pebble(), "pebble is not installed")
class CertificateCacheFaults(CacheTestCase):
    """A certificate that cannot be stored is still served, from memory, without a second order; nothing
    half-written stays in the cache; the next start without the fault stores and then uses the cache."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # An account key and a certificate from a front that ran without faults.
        data = os.path.join(cls.folder, "seed-data")
        harness.wait_for_free_port()
        with Server(data_dir=data, args=("serve-public",), env=cls.ca.front_env(data)):
            handshake(tls_context(cls.ca.root), timeout=ORDER_WAIT).close()
        cls.seed = os.path.join(cls.folder, "seed")
        shutil.copytree(os.path.join(data, "certs"), cls.seed)
        cls.key_only = os.path.join(cls.folder, "key-only")
        os.mkdir(cls.key_only)
        shutil.copy2(os.path.join(cls.seed, "account.key"), cls.key_only)

    def assert_stored_and_used(self):
        """A front without the fault orders, stores its certificate, and serves it from the cache when
        started again (a new order would give a new certificate)."""
        with self.subTest("the next start stores the certificate"):
            front = self.front()
            leaf = self.served()
            self.assertEqual(first_certificate(read_bytes(self.pem)), leaf)
            self.assertEqual(sorted(os.listdir(self.certs)), ["account.key", PUBLIC_HOST + ".pem"])
            front.stop()
            self.front()
            self.assertEqual(self.served(timeout=10), leaf)

    def test_certificate_place_taken_by_a_directory(self):
        shutil.copytree(self.key_only, self.certs)
        os.mkdir(self.pem)
        front = self.front()
        leaf = self.served()
        self.assertEqual(self.served(timeout=10), leaf, "a second order for a certificate held in memory")
        self.assert_noted(front, "acme: cached certificate for %s not used: read %s: %s; a new one will be ordered"
                          % (PUBLIC_HOST, self.pem, os.strerror(errno.EISDIR)))
        self.assert_noted(front, "acme: cannot store the certificate for %s: write %s: %s"
                          % (PUBLIC_HOST, self.pem, os.strerror(errno.EISDIR)))
        self.assertEqual(sorted(os.listdir(self.certs)), ["account.key", PUBLIC_HOST + ".pem"])
        self.assertEqual(os.listdir(self.pem), [])
        self.assertEqual(read_bytes(os.path.join(self.certs, "account.key")),
                         read_bytes(os.path.join(self.key_only, "account.key")))
        front.stop()
        os.rmdir(self.pem)
        self.assert_stored_and_used()

    @skip_without_namespaces
    def test_full_cache_directory(self):
        front = self.front(mounted=True, seed=self.key_only, full=True)
        inside = front.inside(self.certs)
        leaf = self.served()
        self.assertEqual(self.served(timeout=10), leaf, "a second order for a certificate held in memory")
        self.assert_noted(front, "acme: cannot store the certificate for %s: write %s: %s"
                          % (PUBLIC_HOST, self.pem, os.strerror(errno.ENOSPC)))
        self.assertEqual(sorted(os.listdir(inside)), [".filler", "account.key"])
        self.assertEqual(read_bytes(os.path.join(inside, "account.key")),
                         read_bytes(os.path.join(self.key_only, "account.key")))
        front.stop()
        # Without the tmpfs the folder under it is empty again.
        self.assert_stored_and_used()

    def test_removed_cache_directory(self):
        shutil.copytree(self.seed, self.certs)
        cached = first_certificate(read_bytes(self.pem))
        front = self.front()
        self.assertEqual(self.served(timeout=10), cached)
        shutil.rmtree(self.certs)
        self.assertEqual(self.served(timeout=10), cached)
        front.stop()
        self.assert_stored_and_used()

    # An account key that cannot be stored is used from memory, as a certificate that cannot be stored
    # is: the order goes ahead, where failing it would leave the front without a certificate for the
    # 30-minute back-off that follows a failed order. A removed cache directory is made again.
    @skip_without_namespaces
    def test_full_cache_directory_without_an_account_key(self):
        front = self.front(mounted=True, full=True)
        self.assert_serves(front)

    def test_cache_directory_removed_before_the_first_order(self):
        shutil.copytree(self.key_only, self.certs)
        front = self.front()
        shutil.rmtree(self.certs)
        self.assert_serves(front)

    def assert_serves(self, front):
        try:
            self.served()
        except ssl.SSLError as e:
            self.fail("no certificate (%s); stderr: %s" % (e, front.stderr().decode(errors="replace")))


@unittest.skipUnless(have_pebble(), "pebble is not installed")
class CachedCertificateRenewal(CacheTestCase):
    """A renewal whose certificate cannot be stored: the new certificate is served, the cached one stays
    on disk as it was, and the next start without the fault renews and stores."""

    validity = 18  # seconds: renewal is due 12 s after issue, with 6 s of validity left

    @skip_without_namespaces
    def test_renewal_on_a_full_disk(self):
        front = self.front()
        first = self.served()
        front.stop()
        seed = os.path.join(self.work, "seed")
        shutil.copytree(self.certs, seed)
        pem = read_bytes(self.pem)
        self.assertEqual(first_certificate(pem), first)

        front = self.front(mounted=True, seed=seed, full=True)
        inside = front.inside(self.certs)
        self.assertEqual(self.served(timeout=10), first, "the cached certificate was not served "
                         "(expired already? the first start took more than %d s)" % self.validity)
        renewed = wait_for(lambda: self.served(timeout=10), lambda leaf: leaf != first, self.validity + ORDER_WAIT)
        self.assertNotEqual(renewed, first, "no renewal within %d s" % (self.validity + ORDER_WAIT))
        self.assertEqual(self.served(timeout=10), renewed, "a second order for a certificate held in memory")
        self.assert_noted(front, "acme: cannot store the certificate for %s: write %s: %s"
                          % (PUBLIC_HOST, self.pem, os.strerror(errno.ENOSPC)))
        self.assertEqual(sorted(os.listdir(inside)), [".filler", "account.key", PUBLIC_HOST + ".pem"])
        self.assertEqual(read_bytes(os.path.join(inside, PUBLIC_HOST + ".pem")), pem)
        front.stop()

        # Without the fault the cached certificate, due or expired by now, is replaced on disk and in
        # memory (a renewal stores before it serves, so the two are looked at together).
        self.front()
        stored, served = wait_for(lambda: (first_certificate(read_bytes(self.pem)), self.served(timeout=10)),
                                  lambda got: got[0] == got[1] != first, ORDER_WAIT)
        self.assertEqual(served, stored)
        self.assertNotIn(stored, (first, renewed))


if __name__ == "__main__":
    unittest.main()
