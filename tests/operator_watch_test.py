"""Operator requests held until there is work: GET /ops/pending?wait=S, `orvi next` and `orvi watch`."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import Server, bearer, error_body, room_keys

BAD_WAIT = "مقدار wait نامعتبر است."
WATCH_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "watch_answer.py")
MAX_HELD = 64          # held requests the server keeps at once
BACKOFF_MS = "100"     # the first pause of next and watch after a failure, for the tests
ANSWER_WAIT = 20.0     # seconds allowed for watch to answer what the test expects


def turn_id(n):
    return "%032x" % (0xabc000 + n)


def add_turn(key, tid, text):
    body = json.dumps({"id": tid, "text": text}).encode()
    r = harness.request("POST", "/v1/turns", body, bearer(key))
    assert r.status == 204, r


def turns(guest):
    return json.loads(harness.request("GET", "/v1/turns", headers=bearer(guest)).body)


def revision(guest):
    return int(harness.request("GET", "/v1/turns", headers=bearer(guest)).header("ETag").strip('"'))


class HeldRequest(threading.Thread):
    """One GET /ops/pending with a wait, in a thread: response and the seconds it took once joined."""

    def __init__(self, key, query):
        super().__init__(daemon=True)
        self.key, self.query = key, query
        self.response, self.took = None, None

    def run(self):
        started = time.monotonic()
        self.response = harness.request("GET", "/ops/pending" + self.query, headers=bearer(self.key),
                                        timeout=30)
        self.took = time.monotonic() - started


def open_held(key, wait):
    """A raw connection that has sent GET /ops/pending?wait=wait and not read the answer."""
    conn = socket.create_connection(harness.ADDRESS, timeout=harness.SOCKET_TIMEOUT)
    conn.sendall(("GET /ops/pending?wait=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                  % (wait, key)).encode())
    return conn


class RoomTestCase(unittest.TestCase):
    """A server on a data directory of the test's own, which outlives a restart of the server."""

    def setUp(self):
        harness.wait_for_free_port()
        self.scratch = tempfile.mkdtemp(prefix="orvi-watch-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.dir = os.path.join(self.scratch, "data")
        self.server = self.start_server()
        self.guest, self.operator_key = room_keys(self.server.room_file)

    def start_server(self):
        server = Server(data_dir=self.dir).start()
        self.addCleanup(server.stop)
        return server

    def restart_server(self):
        self.server.stop()
        harness.wait_for_free_port()
        self.server = self.start_server()

    def env(self, **extra):
        env = harness.make_env(self.dir)
        env["ORVI_WATCH_BACKOFF_MS"] = BACKOFF_MS
        env.update(extra)
        return env

    def plain_pending(self):
        return harness.request("GET", "/ops/pending", headers=bearer(self.operator_key))


class LongPoll(RoomTestCase):
    def test_a_held_request_answers_when_a_turn_arrives(self):
        held = HeldRequest(self.operator_key, "?wait=15")
        held.start()
        time.sleep(0.5)
        self.assertTrue(held.is_alive())
        add_turn(self.guest, turn_id(1), "سلام")
        held.join(10)
        self.assertFalse(held.is_alive())
        self.assertEqual(held.response.status, 200)
        self.assertEqual(held.response.body, self.plain_pending().body)
        self.assertEqual(json.loads(held.response.body)["pending"]["id"], turn_id(1))

    def test_a_room_whose_turns_are_all_answered_holds_the_request(self):
        add_turn(self.guest, turn_id(1), "one")
        reply = json.dumps({"id": turn_id(1), "text": "done"}).encode()
        self.assertEqual(harness.request("POST", "/ops/reply", reply, bearer(self.operator_key)).status, 204)
        held = HeldRequest(self.operator_key, "?wait=2")
        held.start()
        held.join(10)
        self.assertEqual((held.response.status, held.response.body), (200, b'{"pending":null}\n'))
        self.assertGreaterEqual(held.took, 1.5)

    def test_a_pending_turn_or_no_wait_answers_at_once(self):
        add_turn(self.guest, turn_id(1), "one")
        want = self.plain_pending()
        for query in ("?wait=15", "?wait=0", "?other=1", "?wait=15&other=x"):
            with self.subTest(query):
                r = harness.request("GET", "/ops/pending" + query, headers=bearer(self.operator_key))
                self.assertEqual((r.status, r.body, r.header_map()), (200, want.body, want.header_map()))

    def test_the_wait_runs_out_with_nothing_pending(self):
        held = HeldRequest(self.operator_key, "?wait=1")
        held.start()
        held.join(10)
        self.assertEqual((held.response.status, held.response.body), (200, b'{"pending":null}\n'))
        self.assertGreaterEqual(held.took, 0.9)

    def test_bad_wait_values(self):
        for query in ("?wait=16", "?wait=-1", "?wait=abc", "?wait=", "?wait", "?wait=1.5", "?wait=100",
                      "?wait=1&wait=2", "?wait=%31", "?wait=+1"):
            with self.subTest(query):
                r = harness.request("GET", "/ops/pending" + query, headers=bearer(self.operator_key))
                self.assertEqual((r.status, r.body), (400, error_body(BAD_WAIT)))
                self.assertEqual(r.header("Content-Type"), harness.JSON_TYPE)
        r = harness.request("GET", "/ops/pending?wait=abc", headers=bearer(self.guest))
        self.assertEqual(r.status, 401)  # the key guard comes first

    def test_held_requests_are_capped_and_released_by_clients_that_go_away(self):
        held = [open_held(self.operator_key, 15) for _ in range(MAX_HELD)]
        try:
            time.sleep(0.5)
            extra = HeldRequest(self.operator_key, "?wait=15")
            extra.start()
            extra.join(10)
            self.assertFalse(extra.is_alive(), "a request past the cap is answered at once")
            self.assertEqual(extra.response.body, b'{"pending":null}\n')
        finally:
            for conn in held:
                conn.close()
        time.sleep(0.5)
        # Once the clients have gone, their places are free again: this one is held until the turn.
        after = HeldRequest(self.operator_key, "?wait=15")
        after.start()
        time.sleep(0.5)
        add_turn(self.guest, turn_id(1), "one")
        after.join(10)
        self.assertEqual(json.loads(after.response.body)["pending"]["id"], turn_id(1))
        self.assertTrue(self.server.running())


class NextCommand(RoomTestCase):
    def next(self, *args, timeout=30):
        proc = subprocess.run([harness.binary(), "next", *args], capture_output=True, env=self.env(),
                              timeout=timeout)
        return proc.returncode, proc.stdout, proc.stderr

    def test_nothing_pending_within_the_time(self):
        self.assertEqual(self.next("1"), (2, b'{"pending":null}\n', b""))
        self.assertEqual(self.next("0"), (2, b'{"pending":null}\n', b""))

    def test_a_turn_pending_or_arriving(self):
        def later():
            time.sleep(0.5)
            add_turn(self.guest, turn_id(1), "one")
        threading.Thread(target=later, daemon=True).start()
        status, out, err = self.next("10")
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, self.plain_pending().body)
        self.assertEqual(self.next(), (0, out, b""))

    def test_usage(self):
        for args in (("x",), ("1", "2"), ("-1",), ("1.5",)):
            with self.subTest(args):
                self.assertEqual(self.next(*args), (1, b"", b"usage: orvi next [SECONDS]\n"))

    def test_a_restarted_server_is_waited_for(self):
        self.server.stop()
        harness.wait_for_free_port()
        proc = subprocess.Popen([harness.binary(), "next", "30"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env())
        self.addCleanup(harness._end_process, proc)
        time.sleep(0.5)
        self.server = self.start_server()
        add_turn(self.guest, turn_id(1), "one")
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(json.loads(out)["pending"]["id"], turn_id(1))


class WatchCommand(RoomTestCase):
    def setUp(self):
        super().setUp()
        self.calls = os.path.join(self.scratch, "calls")

    def watch(self, **extra):
        env = self.env(WATCH_CALLS=self.calls, **extra)
        self.err_path = os.path.join(self.scratch, "watch-stderr")
        with open(self.err_path, "ab") as err:  # every run of the test adds to one log
            # SIGINT acts as from a terminal even when the tests run where it is ignored (in the background).
            proc = subprocess.Popen([harness.binary(), "watch", sys.executable, WATCH_SCRIPT],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env,
                                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(harness._end_process, proc)
        return proc

    def log(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode()

    def calls_made(self):
        try:
            with open(self.calls) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def wait_answered(self, count):
        """Waits until count turns are answered; returns the turns."""
        deadline = time.monotonic() + ANSWER_WAIT
        while time.monotonic() < deadline:
            got = turns(self.guest)
            if sum(1 for t in got if "reply" in t) >= count:
                return got
            time.sleep(0.1)
        self.fail("%d turns not answered in time; watch said: %s" % (count, self.log()))

    def wait_called(self, count):
        deadline = time.monotonic() + ANSWER_WAIT
        while len(self.calls_made()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(self.calls_made()), count)

    def assert_answered_once_each(self, texts):
        got = turns(self.guest)
        self.assertEqual([(t["text"], t.get("reply")) for t in got], [(x, "re: " + x) for x in texts])
        # Every turn and every answer raised the revision exactly once.
        self.assertEqual(revision(self.guest), 2 * len(texts))
        # The command logs an answer once its 204 has come back, which may be a moment after the room
        # shows it: wait for the lines, then count them.
        deadline = time.monotonic() + ANSWER_WAIT
        while self.log().count("orvi watch: answered ") < len(texts) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.log().count("orvi watch: answered "), len(texts))

    def test_answers_arrive_in_order(self):
        texts = ["یک", "two", "سه"]
        for n, text in enumerate(texts):
            add_turn(self.guest, turn_id(n), text)
        proc = self.watch()
        self.wait_answered(len(texts))
        self.assert_answered_once_each(texts)
        self.assertEqual(self.calls_made(), [turn_id(n) for n in range(len(texts))])
        self.assertIn("orvi watch: answered %s: %d bytes in " % (turn_id(0), len("re: یک".encode())), self.log())
        self.assertEqual(harness._end_process(proc), -signal.SIGTERM)

    def test_a_failing_command_is_tried_again_and_answers_once(self):
        cases = [
            ("exit status", {"WATCH_MISBEHAVE": "fail"}, "CMD exited with status 1"),
            ("no output", {"WATCH_MISBEHAVE": "empty"}, "CMD printed nothing"),
            ("too much", {"WATCH_MISBEHAVE": "huge"}, "CMD printed more than 96000 bytes"),
            ("not UTF-8", {"WATCH_MISBEHAVE": "not-utf8"}, "not UTF-8"),
            ("too slow", {"WATCH_MISBEHAVE": "hang", "ORVI_WATCH_TIMEOUT": "1"}, "CMD ran longer than 1 s"),
        ]
        texts = []
        for n, (name, env, want) in enumerate(cases):
            with self.subTest(name):
                texts.append("turn %d" % n)
                add_turn(self.guest, turn_id(n), texts[-1])
                proc = self.watch(**env)
                self.wait_answered(n + 1)
                harness._end_process(proc)
                self.assertEqual(self.calls_made().count(turn_id(n)), 2)
                self.assertIn("orvi watch: %s: " % turn_id(n), self.log())
                self.assertIn(want, self.log())
        self.assert_answered_once_each(texts)

    def test_a_server_restart_loses_and_doubles_nothing(self):
        add_turn(self.guest, turn_id(0), "before")
        proc = self.watch(WATCH_SLOW="1.5")
        self.wait_called(1)
        self.restart_server()  # while the command runs: its answer meets a new server
        self.wait_answered(1)
        add_turn(self.guest, turn_id(1), "after")
        self.wait_answered(2)
        self.assert_answered_once_each(["before", "after"])
        self.assertTrue(proc.poll() is None)

    def test_interrupting_leaves_no_half_sent_reply(self):
        add_turn(self.guest, turn_id(0), "x" * 40000)
        proc = self.watch(WATCH_SLOW="1")
        self.wait_called(1)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=ANSWER_WAIT), -signal.SIGINT)
        # It ended after its command, with the reply whole.
        self.assert_answered_once_each(["x" * 40000])
        # Between turns a signal ends it at once.
        proc = self.watch()
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=5), -signal.SIGTERM)

    def test_a_slow_command_while_turns_keep_arriving(self):
        proc = self.watch(WATCH_SLOW="0.4")
        texts = ["turn %d" % n for n in range(6)]
        for n, text in enumerate(texts):
            add_turn(self.guest, turn_id(n), text)
            time.sleep(0.15)
        self.wait_answered(len(texts))
        self.assert_answered_once_each(texts)
        self.assertEqual(self.calls_made(), [turn_id(n) for n in range(len(texts))])
        self.assertTrue(proc.poll() is None)

    def test_usage_and_a_missing_program(self):
        cases = [((), b"usage: orvi watch CMD [ARG...]\n"),
                 (("no-such-program-orvi",), b"no-such-program-orvi: No such file or directory\n")]
        for args, want in cases:
            with self.subTest(args):
                proc = subprocess.run([harness.binary(), "watch", *args], capture_output=True, env=self.env(),
                                      timeout=10)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (1, b"", want))


if __name__ == "__main__":
    unittest.main()
