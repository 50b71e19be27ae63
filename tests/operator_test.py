"""The operator's console commands against a running room server."""

import json
import os
import subprocess
import unittest

import harness
from harness import Server, bearer, room_keys

PUBLIC_HOST = os.environ.get("ORVI_PUBLIC_HOST", "orvi.example")


def operator(data_dir, *args, stdin=b""):
    """Runs `orvi ARGS` on data_dir with stdin; returns (status, stdout, stderr)."""
    proc = subprocess.run([harness.binary(), *args], input=stdin, capture_output=True,
                          env=harness.make_env(data_dir), timeout=30)
    return proc.returncode, proc.stdout, proc.stderr


def add_turn(key, turn_id, text):
    body = json.dumps({"id": turn_id, "text": text}).encode()
    r = harness.request("POST", "/v1/turns", body, bearer(key))
    assert r.status == 204, r


class OperatorCommands(unittest.TestCase):
    def setUp(self):
        harness.wait_for_free_port()
        self.server = Server().start()
        self.addCleanup(self.server.stop)
        self.dir = self.server.data_dir
        self.guest, self.operator_key = room_keys(self.server.room_file)

    def test_answering_from_the_console(self):
        status, out, err = operator(self.dir, "pending")
        self.assertEqual((status, out, err), (0, b'{"pending":null}\n', b""))

        first, second = "a" * 32, "b" * 32
        add_turn(self.guest, first, "سلام")
        add_turn(self.guest, second, "دوم")
        status, out, _ = operator(self.dir, "pending", "ignored")
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out)["pending"]["id"], first)

        cases = [
            ("the pending turn", first, b"\xef\xbb\xbfanswer\r\n", 0, b""),
            ("the same answer again", first, b"answer\r\n", 0, b""),
            ("another answer", first, b"other", 1, b"operator request: 409 Conflict\n"),
            ("blank answer", second, b" \n", 1, b"operator request: 400 Bad Request\n"),
            ("unknown turn", "c" * 32, b"x", 1, b"operator request: 404 Not Found\n"),
        ]
        for name, turn_id, answer, want_status, want_err in cases:
            with self.subTest(name):
                status, out, err = operator(self.dir, "reply", turn_id, stdin=answer)
                self.assertEqual((status, out, err), (want_status, b"", want_err))

        turns = json.loads(harness.request("GET", "/v1/turns", headers=bearer(self.guest)).body)
        self.assertEqual(turns[0]["reply"], "answer\r\n")  # the mark dropped, the line ending kept

    def test_invite_needs_no_server(self):
        harness._end_process(self.server.proc)
        status, out, err = operator(self.dir, "invite", "extra")
        self.assertEqual(status, 0)
        self.assertEqual(out.decode(), "https://%s/#%s\n" % (PUBLIC_HOST, self.guest))

    def test_refusals_before_any_request(self):
        cases = [
            ("no ID", ("reply",), b"x", b"usage: orvi reply <32-hex-id> < answer.txt\n"),
            ("two IDs", ("reply", "a" * 32, "a" * 32), b"x", b"usage: orvi reply <32-hex-id> < answer.txt\n"),
            ("upper-case ID", ("reply", "A" * 32), b"x", b"usage: orvi reply <32-hex-id> < answer.txt\n"),
            ("too long", ("reply", "a" * 32), b"a" * 96001, b"answer must be UTF-8 and <= 96000 bytes\n"),
            ("not UTF-8", ("reply", "a" * 32), b"caf\xe9", b"answer must be UTF-8 and <= 96000 bytes\n"),
        ]
        before = harness.read_bytes(self.server.room_file)
        for name, args, stdin, want in cases:
            with self.subTest(name):
                status, out, err = operator(self.dir, *args, stdin=stdin)
                self.assertEqual((status, out, err), (1, b"", want))
        self.assertEqual(harness.read_bytes(self.server.room_file), before)

    def test_other_room_key(self):
        other = os.path.join(self.server.scratch, "other")
        harness._end_process(self.server.proc)  # keeps the room files
        with Server(data_dir=other):
            pass  # makes a second room with keys of its own
        with Server(data_dir=self.dir):
            status, _, err = operator(other, "pending")
        self.assertEqual((status, err), (1, b"operator request: 401 Unauthorized\n"))

    def test_no_server(self):
        harness._end_process(self.server.proc)
        for args in (("pending",), ("reply", "a" * 32)):
            with self.subTest(args[0]):
                status, out, err = operator(self.dir, *args, stdin=b"x")
                self.assertEqual((status, out), (1, b""))
                self.assertIn(b"127.0.0.1:18742", err)
                self.assertEqual(err.count(b"\n"), 1)

    def test_missing_room(self):
        missing = os.path.join(self.server.scratch, "missing", "data")
        for args in (("invite",), ("pending",), ("reply",)):
            with self.subTest(args[0]):
                status, out, err = operator(missing, *args)
                self.assertEqual((status, out), (1, b""))
                self.assertIn(b"room.json", err)
                self.assertFalse(os.path.exists(missing))


if __name__ == "__main__":
    unittest.main()
