"""The process entry and the room file as seen from outside: command words, the data directory,
creating and opening room.json, and the ways a start fails."""

import json
import os
import re
import secrets
import shutil
import stat
import tempfile
import unittest

import harness
from harness import read_bytes
from harness import HEALTH_BODY, INVALID_ROOM_FILE, USAGE, Server, make_env, port_bindable, request, run_once

FRESH_ROOM = re.compile(rb'\A\{"guest":"([0-9a-f]{64})","operator":"([0-9a-f]{64})","revision":0,"turns":\[\]\}\n\Z')


def key():
    return secrets.token_hex(32)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def one_line(text):
    """True for a non-empty text of one line ended by a line feed."""
    return text.endswith(b"\n") and text.count(b"\n") == 1 and len(text) > 1


class TempDir(unittest.TestCase):
    """A private scratch folder per test."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orvi-entry-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def healthy(self):
        res = request("GET", "/healthz")
        self.assertEqual((res.status, res.body), (200, HEALTH_BODY))


class Dispatch(TempDir):

    def test_unknown_command_words_give_the_usage_error(self):
        words = ("Serve", "SERVE", "bogus", "serve ", " serve", "", "--help", "serve\n")
        for args in [(w,) for w in words] + [(w, "serve") for w in words]:
            with self.subTest(args=args):
                data = os.path.join(self.tmp, "data")
                r = run_once(list(args), make_env(data), cwd=self.tmp)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, USAGE.encode())
                self.assertEqual(r.stdout, b"")
                self.assertFalse(os.path.exists(data), "a usage error must not create the data directory")

    def test_serve_ignores_further_arguments(self):
        for args in (("serve", "extra", "args"), ("serve", "bogus"), ("serve", "")):
            with self.subTest(args=args):
                with Server(args=args) as s:
                    self.healthy()
                    self.assertRegex(read_bytes(s.room_file), FRESH_ROOM)

    def test_data_directory_from_the_environment(self):
        # ORVI_DATA value (None: unset), where room.json must appear, relative to the working directory
        cases = (
            (None, "data/room.json"),
            ("", "data/room.json"),
            ("rel/dir", "rel/dir/room.json"),
            ("x//y/./", "x/y/room.json"),
        )
        for value, expected in cases:
            with self.subTest(ORVI_DATA=value):
                cwd = tempfile.mkdtemp(dir=self.tmp)
                env = make_env(value, unset=value is None)
                s = Server(env=env, cwd=cwd)
                with s:
                    self.healthy()
                self.assertRegex(read_bytes(os.path.join(cwd, expected)), FRESH_ROOM)


class SecondServer(harness.ServerTestCase, unittest.TestCase):
    """The port is taken before the room is opened: a second server never touches its room file."""

    def test_second_serve_fails_on_the_port(self):
        tmp = tempfile.mkdtemp(prefix="orvi-second-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for name in ("missing data directory", "empty data directory"):
            with self.subTest(name):
                data = os.path.join(tmp, name.replace(" ", "-"))
                if name.startswith("empty"):
                    os.mkdir(data, 0o700)
                r = run_once(["serve"], make_env(data))
                self.assertEqual(r.returncode, 1)
                self.assertTrue(one_line(r.stderr), r.stderr)
                self.assertIn(b"127.0.0.1:18742", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(data, "room.json")))
                if name.startswith("missing"):
                    self.assertFalse(os.path.exists(data), "the second server created its data directory")
                else:
                    self.assertEqual(os.listdir(data), [])
        self.assertTrue(self.server.running())
        self.assertEqual(request("GET", "/healthz").body, HEALTH_BODY)


class NewRoom(TempDir):

    def test_missing_directory_and_parents_are_created_with_a_fresh_room(self):
        top = os.path.join(self.tmp, "a")
        data = os.path.join(top, "b", "data")
        with Server(data_dir=data) as s:
            self.healthy()
            content = read_bytes(s.room_file)
        m = FRESH_ROOM.match(content)
        self.assertIsNotNone(m, content)
        self.assertNotEqual(m.group(1), m.group(2), "guest and operator keys must differ")
        for d in (top, os.path.join(top, "b"), data):
            with self.subTest(directory=d):
                self.assertEqual(mode(d), 0o700)
        self.assertEqual(mode(os.path.join(data, "room.json")), 0o600)
        self.assertEqual(os.listdir(data), ["room.json"], "a temporary file was left behind")

    def test_restart_keeps_the_room_file_and_its_keys(self):
        data = os.path.join(self.tmp, "data")
        with Server(data_dir=data) as s:
            first = read_bytes(s.room_file)
        with Server(data_dir=data) as s:
            self.healthy()
            second = read_bytes(s.room_file)
        self.assertRegex(first, FRESH_ROOM)
        self.assertEqual(second, first)
        self.assertEqual(mode(os.path.join(data, "room.json")), 0o600)

    def test_two_new_rooms_get_different_keys(self):
        keys = set()
        for name in ("one", "two"):
            with Server(data_dir=os.path.join(self.tmp, name)) as s:
                keys.update(FRESH_ROOM.match(read_bytes(s.room_file)).groups())
        self.assertEqual(len(keys), 4)

    def test_room_created_in_existing_directory_next_to_a_stray_temporary_file(self):
        data = os.path.join(self.tmp, "data")
        write_bytes(os.path.join(data, ".orvi-abc"), b"half a room")
        with Server(data_dir=data) as s:
            self.healthy()
            self.assertRegex(read_bytes(s.room_file), FRESH_ROOM)
        self.assertEqual(read_bytes(os.path.join(data, ".orvi-abc")), b"half a room")


class ExistingRoomAccepted(TempDir):
    """Room files that a start accepts; the file is not rewritten by the start."""

    def test_readable_room_files_start_the_server(self):
        g, o = key(), key()
        cases = (
            ("lower-case members", '{"guest":"%s","operator":"%s","revision":0,"turns":[]}\n' % (g, o)),
            ("capitalised members", '{"GUEST":"%s","Operator":"%s","Revision":7,"TURNS":[]}\n' % (g, o)),
            ("extra member", '{"guest":"%s","operator":"%s","revision":2,"turns":[],"x":{"y":[1]}}\n' % (g, o)),
            ("no turns member", '{"guest":"%s","operator":"%s","revision":1}' % (g, o)),
            ("turns null", '{"guest":"%s","operator":"%s","revision":null,"turns":null}' % (g, o)),
            ("white space around", ' \n\t{ "guest" : "%s" , "operator" : "%s" }\r\n\n ' % (g, o)),
            ("member given twice", '{"guest":"%s","guest":"%s","operator":"%s"}' % ("A" * 64, g, o)),
            ("escaped member name", '{"gu\\u0065st":"%s","operator":"%s"}' % (g, o)),
            ("largest revision", '{"guest":"%s","operator":"%s","revision":18446744073709551615}' % (g, o)),
            # Guards against a reader whose nesting limit is so low that it refuses ignorable members.
            ("unknown member nested 100 deep",
             '{"guest":"%s","operator":"%s","x":%s%s}' % (g, o, "[" * 100, "]" * 100)),
            ("stored turns", json.dumps({"guest": g, "operator": o, "revision": 3, "turns": [
                {"id": "0" * 32, "text": "hi", "at": "2024-05-01T10:00:00Z", "reply": "yo",
                 "answered": "2024-05-01T10:01:00.5+03:30"},
                {"id": "1" * 32, "text": "again", "at": "2024-05-01T10:02:00Z"}]})),
            ("invalid UTF-8 in a text",
             b'{"guest":"%s","operator":"%s","turns":[{"id":"%s","text":"a\xff\xfeb","at":"2024-05-01T10:00:00Z"}]}'
             % (g.encode(), o.encode(), b"2" * 32)),
        )
        for name, text in cases:
            with self.subTest(name):
                data = tempfile.mkdtemp(dir=self.tmp)
                path = os.path.join(data, "room.json")
                content = text.encode() if isinstance(text, str) else text
                write_bytes(path, content)
                with Server(data_dir=data):
                    self.healthy()
                self.assertEqual(read_bytes(path), content)

    def test_stray_temporary_file_does_not_stop_a_start(self):
        data = os.path.join(self.tmp, "data")
        with Server(data_dir=data) as s:
            room = read_bytes(s.room_file)
        write_bytes(os.path.join(data, ".orvi-abc"), b'{"guest":')
        with Server(data_dir=data) as s:
            self.healthy()
            self.assertEqual(read_bytes(s.room_file), room)


class ExistingRoomRefused(TempDir):
    """Room files that stop a start: exit status 1, one line on standard error, the file untouched,
    no new keys, and the port released."""

    def assert_refused(self, content, expected_err):
        data = tempfile.mkdtemp(dir=self.tmp)
        path = os.path.join(data, "room.json")
        write_bytes(path, content)
        os.chmod(path, 0o600)
        r = run_once(["serve"], make_env(data), timeout=5)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(one_line(r.stderr), r.stderr)
        if expected_err is not None:
            self.assertEqual(r.stderr, expected_err)
        else:
            self.assertNotIn(r.stderr, (INVALID_ROOM_FILE.encode(), USAGE.encode()))
        self.assertEqual(read_bytes(path), content, "the room file was changed")
        self.assertEqual(mode(path), 0o600)
        self.assertEqual(os.listdir(data), ["room.json"], "a new file was left in the data directory")
        self.assertTrue(port_bindable(), "the port is still held after the failed start")

    def test_malformed_keys_give_invalid_room_file(self):
        g, o = key(), key()
        upper = g[:10] + "A" + g[11:]
        cases = (
            ("upper-case digit in guest key", upper, o),
            ("upper-case digit in operator key", g, o[:63] + "F"),
            ("guest key of 63 characters", g[:63], o),
            ("guest key of 65 characters", g + "0", o),
            ("operator key of 65 characters", g, o + "a"),
            ("letter beyond f", "g" + g[1:], o),
            ("line feed after the key", g + "\n", o),
            ("empty guest key", "", o),
        )
        for name, guest, operator in cases:
            with self.subTest(name):
                content = json.dumps({"guest": guest, "operator": operator, "revision": 0, "turns": []},
                                     separators=(",", ":")).encode() + b"\n"
                self.assert_refused(content, INVALID_ROOM_FILE.encode())

    def test_files_without_keys_give_invalid_room_file(self):
        g = key()
        for name, content in (("top-level null", b"null\n"),
                              ("empty object", b"{}"),
                              ("operator key missing", b'{"guest":"%s"}' % g.encode()),
                              ("keys null", b'{"guest":null,"operator":null}')):
            with self.subTest(name):
                self.assert_refused(content, INVALID_ROOM_FILE.encode())

    def test_undecodable_files_give_the_decoder_error(self):
        g, o = key(), key()
        base = '{"guest":"%s","operator":"%s",' % (g, o)
        cases = (
            ("empty file", ""),
            ("revision in quotes", base + '"revision":"3","turns":[]}'),
            ("negative revision", base + '"revision":-1}'),
            ("revision with a fraction", base + '"revision":1.5}'),
            ("revision with an exponent", base + '"revision":1e2}'),
            ("revision 1.0", base + '"revision":1.0}'),
            ("revision past 64 bits", base + '"revision":18446744073709551616}'),
            ("turns not an array", base + '"turns":{}}'),
            ("key not a string", '{"guest":1,"operator":"%s"}' % o),
            ("top-level array", "[]"),
            ("not JSON", "room"),
            ("cut short", base[:-1]),
            ("a second value after the object", base + '"revision":0}{}'),
            ("stray character after the object", base + '"revision":0}x'),
            ("NUL after the object", base + '"revision":0}\x00'),
            ("byte-order mark before the object", "\ufeff" + base + '"revision":0}'),
            ("comment", base + '"revision":0 /* c */}'),
            ("trailing comma", base + '"revision":0,}'),
            ("turn time without offset", base + '"turns":[{"id":"%s","text":"t","at":"2024-05-01T10:00:00"}]}' % ("0" * 32)),
            ("turn time not RFC 3339", base + '"turns":[{"id":"%s","text":"t","at":"yesterday"}]}' % ("0" * 32)),
        )
        for name, text in cases:
            with self.subTest(name):
                self.assert_refused(text.encode(), None)

    def test_data_directory_that_cannot_exist_stops_the_start(self):
        blocker = os.path.join(self.tmp, "plain-file")
        write_bytes(blocker, b"not a directory")
        for data in (blocker, os.path.join(blocker, "sub")):
            with self.subTest(ORVI_DATA=data):
                r = run_once(["serve"], make_env(data), timeout=5)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(one_line(r.stderr), r.stderr)
                self.assertEqual(read_bytes(blocker), b"not a directory")
                self.assertTrue(port_bindable())

    def test_room_file_that_is_a_directory_is_not_replaced(self):
        data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(data, "room.json"))
        r = run_once(["serve"], make_env(data), timeout=5)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(one_line(r.stderr), r.stderr)
        self.assertTrue(os.path.isdir(os.path.join(data, "room.json")))
        self.assertEqual(os.listdir(data), ["room.json"])
        self.assertTrue(port_bindable())


if __name__ == "__main__":
    unittest.main()
