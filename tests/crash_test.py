"""The room server ended with SIGKILL at random moments while guests and the operator keep changing the
room. After every restart the room file opens and holds every change that a 204 acknowledged and every
state that a reader saw, no turn twice and no refused change; stray temporary files never stop a start.

ORVI_CRASH_CYCLES sets the number of kills (22 by default), ORVI_CRASH_SECONDS the time the kill loop may
take (a slower build ends it early), ORVI_CRASH_SEED the seed of the kill delays and the texts.
"""

import http.client
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import (DUPLICATE_ID, NOT_PENDING, QUEUE_FULL, Server, bearer, error_body, kill_at_once, read_bytes,
                     room_keys, temp_files)

TURNS = "/v1/turns"
PENDING = "/ops/pending"
REPLY = "/ops/reply"
LIST_CAP = 96
QUEUE_LIMIT = 12

CYCLES = int(os.environ.get("ORVI_CRASH_CYCLES", "22"))
LOOP_SECONDS = float(os.environ.get("ORVI_CRASH_SECONDS", str(max(45.0, 2.5 * CYCLES))))
SEED = int(os.environ.get("ORVI_CRASH_SEED", str(int(time.time() * 1000) % 1000000)))
MIN_CYCLES = min(CYCLES, 5)  # kills that must fit in the time, however slow the build
KILL_DELAY = (0.05, 2.0)     # seconds of traffic before each kill, drawn at random
PLANT_EVERY = 3              # a stray temporary file is planted before every third restart
GUESTS = 3

REQUEST_TIMEOUT = 15.0  # seconds for one exchange: a save on a slow build and disk stays well inside
GATE_WAIT = 60.0        # seconds a client waits for the next server before it gives up
DRAIN_WAIT = 20.0       # seconds for the clients' requests to the killed server to end
RETRIES = 200           # tries of one request whose outcome a kill made unknown
WORK_LIMIT = 1000000    # requests of one client at most; the run ends them long before
GUEST_PAUSE = 0.03      # longest pause of a guest between two turns
QUEUE_PAUSE = 0.05      # pause of a guest after 429
IDLE_PAUSE = 0.02       # pause of the operator when no turn waits
PROBE_EVERY = 9         # one refused change in so many: a second text for a stored ID, an answer out of turn

WORDS = ("\u067e\u06cc\u0627\u0645", "\u0633\u0644\u0627\u0645", "hello", "<&>", "line\u2028break", "tab\there",
         '"quoted"', "\U0001F600", "\u200c", "0123456789")


class Ended(Exception):
    """The run is over: a client stops where it is."""


def text_for(rng, tag):
    """A text of a few bytes to a few kilobytes, so that saves take a little time."""
    return tag + " " + " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 300)))


def entry(turn_id, text):
    return json.dumps({"id": turn_id, "text": text}, ensure_ascii=False).encode()


def revision_of(tag):
    if tag is None or len(tag) < 3 or tag[0] != '"' or tag[-1] != '"' or not tag[1:-1].isdigit():
        raise ValueError("not a revision tag: %r" % tag)
    return int(tag[1:-1])


class Gate:
    """Lets the clients' requests through only while a server is up and checked.

    shut stops new requests; drain waits until those under way have ended (requests to a killed server end
    at once with an error). generation counts the servers, so a client opens a new connection to each.
    """

    def __init__(self):
        self._cond = threading.Condition()
        self._open = False
        self._ended = False
        self._busy = 0
        self._generation = 0

    def enter(self):
        """Waits for a server; returns its generation, or raises Ended when the run is over."""
        deadline = time.monotonic() + GATE_WAIT
        with self._cond:
            for _ in range(int(GATE_WAIT / 0.05) + 1):
                if self._ended:
                    raise Ended()
                if self._open:
                    self._busy += 1
                    return self._generation
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(min(left, 0.05))
        raise AssertionError("no server to talk to for %.0f s" % GATE_WAIT)

    def leave(self):
        with self._cond:
            self._busy -= 1
            self._cond.notify_all()

    def open(self):
        with self._cond:
            self._generation += 1
            self._open = True
            self._cond.notify_all()

    def shut(self):
        with self._cond:
            self._open = False

    def drain(self, timeout=DRAIN_WAIT):
        """True when no request is under way any more, within timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            for _ in range(int(timeout / 0.05) + 1):
                if self._busy == 0:
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(min(left, 0.05))
            return self._busy == 0

    def end(self):
        with self._cond:
            self._ended = True
            self._cond.notify_all()


class Caller:
    """One client's kept-alive connection, opened anew for each server that the gate lets it reach."""

    def __init__(self, gate):
        self.gate = gate
        self.conn = None
        self.generation = None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def call(self, method, path, key, body=None):
        """(status, ETag, body) of one exchange; OSError or HTTPException when the exchange broke."""
        generation = self.gate.enter()
        try:
            if self.conn is None or self.generation != generation:
                self.close()
                self.conn = http.client.HTTPConnection(harness.HOST, harness.PORT, timeout=REQUEST_TIMEOUT)
                self.generation = generation
            headers = bearer(key)
            if body is not None:
                headers["Content-Type"] = "application/json"
            try:
                self.conn.request(method, path, body=body, headers=headers)
                res = self.conn.getresponse()
                return res.status, res.getheader("ETag"), res.read()
            except (OSError, http.client.HTTPException):
                self.close()
                raise
        finally:
            self.gate.leave()

    def settle(self, method, path, key, body=None, in_doubt=None):
        """(status, ETag, body) of a request sent again, unchanged, to the next server each time an exchange
        breaks, until one ends; in_doubt() is called on each break."""
        for _ in range(RETRIES):
            try:
                return self.call(method, path, key, body)
            except (OSError, http.client.HTTPException):
                if in_doubt is not None:
                    in_doubt()
        raise AssertionError("%s %s broke %d times" % (method, path, RETRIES))


class Ledger:
    """What the clients sent and learnt, shared by their threads; lock guards every member."""

    def __init__(self):
        self.lock = threading.Lock()
        self.texts = {}               # turn ID -> the text its guest sent first
        self.acked_turns = set()      # turn IDs whose POST got 204
        self.refused_turns = set()    # turn IDs that got 429, first try or retry: never stored
        self.tried_answers = {}       # turn ID -> every text the operator sent as its answer
        self.acked_answers = {}       # turn ID -> the answer whose POST got 204
        self.refused_answers = set()  # (turn ID, text) that the server must refuse: never stored
        self.in_doubt = set()         # ("turn" or "answer", turn ID) whose outcome a kill made unknown
        self.history = []             # every turn ID ever stored, oldest first, rebuilt from the lists read
        self.position = {}            # turn ID -> its index in history
        self.best = (-1, None)        # the highest revision read and the turn list read with it
        self.failures = []            # what the clients found wrong
        self.doubts = 0               # exchanges that a kill broke before their reply

    def fail(self, message):
        with self.lock:
            self.failures.append(message)

    def doubt(self, kind, turn_id):
        with self.lock:
            self.in_doubt.add((kind, turn_id))
            self.doubts += 1

    def settled(self, kind, turn_id):
        with self.lock:
            self.in_doubt.discard((kind, turn_id))

    def observe(self, who, tag, body):
        """Takes in one turn list read with its tag; returns the turns, or None after a failure."""
        try:
            rev = revision_of(tag)
            turns = json.loads(body)
        except ValueError as e:
            self.fail("%s read a list that does not parse: %s" % (who, e))
            return None
        with self.lock:
            problem = self._merge([t["id"] for t in turns])
            if problem:
                self.failures.append("%s read revision %d: %s" % (who, rev, problem))
            if rev > self.best[0]:
                self.best = (rev, turns)
            elif rev == self.best[0] and turns != self.best[1]:
                self.failures.append("%s read revision %d with another list than before" % (who, rev))
        return turns

    def _merge(self, ids):
        """Adds the turns of one list to history. Every list is a window of the one sequence of stored turns,
        and lists overlap, since every change is followed by a read; a list that fits nowhere is a fault."""
        if len(set(ids)) != len(ids):
            return "a turn ID appears twice"
        if not ids:
            return "the list is empty after %d stored turns" % len(self.history) if self.history else ""
        start = self.position.get(ids[0])
        if start is None:
            if self.history:
                return "the list starts with %s, a turn never read before, after %s" % (ids[0], self.history[-1])
            start = 0
        for k, turn_id in enumerate(ids, start):
            if k < len(self.history):
                if self.history[k] != turn_id:
                    return "%s stands where %s stood in an earlier list" % (turn_id, self.history[k])
            elif turn_id in self.position:
                return "%s is back after later turns" % turn_id
            else:
                self.position[turn_id] = k
                self.history.append(turn_id)
        return ""


def read_list(caller, ledger, who, key):
    status, tag, body = caller.settle("GET", TURNS, key)
    if status != 200:
        ledger.fail("%s: GET %s gave %d %r" % (who, TURNS, status, body[:200]))
        return None
    return ledger.observe(who, tag, body)


def run_guest(number, keys, ledger, gate, seed):
    """Adds turns with fresh IDs until the run ends; a send whose outcome a kill made unknown is sent again,
    unchanged, to the next server. Now and then a second text for a stored ID, which must be refused."""
    rng = random.Random(seed)
    caller = Caller(gate)
    who = "guest %d" % number
    try:
        for n in range(WORK_LIMIT):
            turn_id = "%032x" % rng.getrandbits(128)
            text = text_for(rng, "%s turn %d" % (who, n))
            with ledger.lock:
                ledger.texts[turn_id] = text
            status, _, body = caller.settle("POST", TURNS, keys[0], entry(turn_id, text),
                                            lambda: ledger.doubt("turn", turn_id))
            ledger.settled("turn", turn_id)
            if status == 429 and body == error_body(QUEUE_FULL):
                with ledger.lock:
                    ledger.refused_turns.add(turn_id)
                time.sleep(QUEUE_PAUSE)
                continue
            if status != 204:
                ledger.fail("%s: adding %s gave %d %r" % (who, turn_id, status, body[:200]))
                return
            with ledger.lock:
                ledger.acked_turns.add(turn_id)
            turns = read_list(caller, ledger, who, keys[0])
            if turns is not None and turn_id not in [t["id"] for t in turns]:
                ledger.fail("%s: %s is missing from the list read after its 204" % (who, turn_id))
            if n % PROBE_EVERY == PROBE_EVERY - 1:
                duplicate = entry(turn_id, text + " again")
                status, _, body = caller.settle("POST", TURNS, keys[0], duplicate)
                if status != 409 or body != error_body(DUPLICATE_ID):
                    ledger.fail("%s: a second text for %s gave %d %r" % (who, turn_id, status, body[:200]))
            time.sleep(rng.uniform(0, GUEST_PAUSE))
    except Ended:
        pass
    except BaseException as e:  # a fault of the client itself must still end the test
        ledger.fail("%s stopped: %r" % (who, e))
    finally:
        caller.close()


def answer_out_of_turn(caller, ledger, keys, pending_id, rng):
    """Answers an unanswered turn behind the pending one: 409, and the answer is never stored."""
    turns = read_list(caller, ledger, "operator", keys[0])
    waiting = [t["id"] for t in turns or () if "answered" not in t and t["id"] != pending_id]
    if not waiting:
        return
    turn_id = rng.choice(waiting)
    text = text_for(rng, "out of turn")
    with ledger.lock:
        ledger.refused_answers.add((turn_id, text))
    status, _, body = caller.settle("POST", REPLY, keys[1], entry(turn_id, text))
    if status != 409 or body != error_body(NOT_PENDING):
        ledger.fail("operator: an answer to %s out of turn gave %d %r" % (turn_id, status, body[:200]))


def run_operator(keys, ledger, gate, seed):
    """Answers the pending turn until the run ends, as `orvi pending` and `orvi reply` would; an answer whose
    outcome a kill made unknown is sent again, unchanged, to the next server."""
    rng = random.Random(seed)
    caller = Caller(gate)
    try:
        for n in range(WORK_LIMIT):
            status, _, body = caller.settle("GET", PENDING, keys[1])
            if status != 200:
                ledger.fail("operator: GET %s gave %d %r" % (PENDING, status, body[:200]))
                return
            pending = json.loads(body)["pending"]
            if pending is None:
                time.sleep(IDLE_PAUSE)
                continue
            turn_id = pending["id"]
            if n % PROBE_EVERY == PROBE_EVERY - 1:
                answer_out_of_turn(caller, ledger, keys, turn_id, rng)
            text = text_for(rng, "answer %d" % n)
            with ledger.lock:
                ledger.tried_answers.setdefault(turn_id, []).append(text)
            status, _, body = caller.settle("POST", REPLY, keys[1], entry(turn_id, text),
                                            lambda: ledger.doubt("answer", turn_id))
            ledger.settled("answer", turn_id)
            if status != 204:
                ledger.fail("operator: answering %s gave %d %r" % (turn_id, status, body[:200]))
                return
            with ledger.lock:
                ledger.acked_answers[turn_id] = text
            turns = read_list(caller, ledger, "operator", keys[0])
            stored = {t["id"]: t.get("reply") for t in turns or ()}
            if turns is not None and stored.get(turn_id) != text:
                ledger.fail("operator: the answer to %s is missing from the list read after its 204" % turn_id)
    except Ended:
        pass
    except BaseException as e:  # a fault of the client itself must still end the test
        ledger.fail("operator stopped: %r" % e)
    finally:
        caller.close()


# Stray temporary files, as a killed save leaves them or worse: kind -> how to make one at a path.
def _write(path, data, mode=0o600):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


STRAYS = (
    ("empty", lambda path, room, rng: _write(path, b"")),
    ("garbage", lambda path, room, rng: _write(path, bytes(rng.getrandbits(8) for _ in range(700)))),
    ("first half of the room file", lambda path, room, rng: _write(path, room[:len(room) // 2])),
    ("whole room file", lambda path, room, rng: _write(path, room)),
    ("room file with mode 000", lambda path, room, rng: _write(path, room, 0o000)),
    ("directory", lambda path, room, rng: os.mkdir(path, 0o700)),
)


def plant(data_dir, kind, room, rng):
    """Makes one stray temporary file of the given kind; returns its name."""
    name = harness.TEMP_PREFIX + "%016x" % rng.getrandbits(64)
    dict(STRAYS)[kind](os.path.join(data_dir, name), room, rng)
    return name


def room_record(path):
    """The room file, parsed; raises AssertionError when it does not."""
    data = read_bytes(path)
    try:
        return json.loads(data)
    except ValueError as e:
        raise AssertionError("the room file does not parse (%s): %r" % (e, data[:300]))


class CrashCase(unittest.TestCase):
    def setUp(self):
        harness.wait_for_free_port()
        self.scratch = tempfile.mkdtemp(prefix="orvi-crash-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.data_dir = os.path.join(self.scratch, "data")
        self.server = None
        self.addCleanup(self.stop_server)

    def start_server(self):
        self.server = Server(data_dir=self.data_dir)
        self.server.start()
        return self.server

    def stop_server(self):
        if self.server is not None:
            self.server.stop()
            self.server = None

    def kill_server(self):
        kill_at_once(self.server)
        self.stop_server()


class StrayTemporaryFiles(CrashCase):
    def test_a_stray_temporary_file_never_stops_a_start(self):
        """Each kind alone beside a room file: the server starts, the room file is left as it was, and the
        next change is saved beside the stray."""
        self.start_server()
        guest, _ = room_keys(self.server.room_file)
        self.assertEqual(harness.request("POST", TURNS, entry("%032x" % 1, "first"), bearer(guest)).status, 204)
        self.stop_server()
        rng = random.Random(SEED)
        room_file = os.path.join(self.data_dir, "room.json")
        for n, (kind, _) in enumerate(STRAYS):
            with self.subTest(kind):
                before = read_bytes(room_file)
                path = os.path.join(self.data_dir, plant(self.data_dir, kind, before, rng))
                try:
                    self.start_server()
                    self.assertEqual(read_bytes(room_file), before, "the start changed the room file")
                    res = harness.request("POST", TURNS, entry("%032x" % (n + 2), kind), bearer(guest))
                    self.assertEqual(res.status, 204, res)
                finally:
                    self.stop_server()
                    if os.path.isdir(path):
                        os.rmdir(path)
                    else:
                        os.unlink(path)
                old, new = json.loads(before), room_record(room_file)
                self.assertEqual(new["revision"], old["revision"] + 1)
                self.assertEqual(new["turns"][:-1], old["turns"])
                self.assertEqual(new["turns"][-1]["text"], kind)


class KillLoop(CrashCase):
    def test_sigkill_at_random_moments_loses_nothing_acknowledged(self):
        """Three guests and the operator work on; the server is killed after a random delay, a stray
        temporary file is planted before every third restart, and each restarted room is checked."""
        rng = random.Random(SEED)
        started = time.monotonic()
        self.start_server()
        keys = room_keys(self.server.room_file)
        ledger = Ledger()
        gate = Gate()
        threads = [threading.Thread(target=run_guest, args=(n, keys, ledger, gate, rng.getrandbits(64)), daemon=True)
                   for n in range(GUESTS)]
        threads.append(threading.Thread(target=run_operator, args=(keys, ledger, gate, rng.getrandbits(64)),
                                        daemon=True))
        figures = {"cycles": 0, "kills during a save": 0, "restarts ahead of every read": 0, "strays planted": 0}
        known_temps = set()
        try:
            self.check_restart(ledger, keys)
            for t in threads:
                t.start()
            gate.open()
            for cycle in range(CYCLES):
                if time.monotonic() - started > LOOP_SECONDS:
                    break
                time.sleep(rng.uniform(*KILL_DELAY))
                gate.shut()
                self.kill_server()
                self.assertTrue(gate.drain(), "requests to the killed server did not end")
                self.assert_clients_content(ledger, cycle)
                before = room_record(os.path.join(self.data_dir, "room.json"))
                self.assertGreaterEqual(before["revision"], ledger.best[0], self.seed_note(cycle))
                left = set(temp_files(self.data_dir)) - known_temps
                figures["kills during a save"] += len(left)
                known_temps |= left
                if cycle % PLANT_EVERY == PLANT_EVERY - 1:
                    kind = STRAYS[(cycle // PLANT_EVERY) % len(STRAYS)][0]
                    room = read_bytes(os.path.join(self.data_dir, "room.json"))
                    known_temps.add(plant(self.data_dir, kind, room, rng))
                    figures["strays planted"] += 1
                best = ledger.best[0]
                room_bytes = read_bytes(os.path.join(self.data_dir, "room.json"))
                self.start_server()
                self.assertEqual(read_bytes(self.server.room_file), room_bytes, "the start changed the room file")
                try:
                    rev = self.check_restart(ledger, keys)
                except AssertionError as e:
                    raise AssertionError("%s (%s)" % (e, self.seed_note(cycle))) from None
                figures["restarts ahead of every read"] += rev > best
                figures["cycles"] = cycle + 1
                gate.open()
        finally:
            gate.end()
            for t in threads:
                t.join(timeout=harness.STOP_WAIT)
            self.stop_server()
        self.assert_clients_content(ledger, figures["cycles"])
        self.assertGreaterEqual(figures["cycles"], MIN_CYCLES, "the loop ran out of time")
        self.assertGreater(len(ledger.acked_answers), 0, "the operator never got an answer through")
        sys.stderr.write(
            "\ncrash loop (seed %d): %d cycles in %.1f s, %d acknowledged changes (%d turns, %d answers), %d turns "
            "refused with 429, %d exchanges broken by a kill, %d kills during a save, %d restarts at a revision "
            "no reader had seen, %d strays planted, %d turns stored in all ... " % (
                SEED, figures["cycles"], time.monotonic() - started,
                len(ledger.acked_turns) + len(ledger.acked_answers), len(ledger.acked_turns),
                len(ledger.acked_answers), len(ledger.refused_turns), ledger.doubts,
                figures["kills during a save"], figures["restarts ahead of every read"], figures["strays planted"],
                len(ledger.history)))

    def assert_clients_content(self, ledger, cycle):
        if ledger.failures:
            note = "" if cycle is None else "\n(%s)" % self.seed_note(cycle)
            self.fail("the clients found %d faults, first:\n  %s%s" % (
                len(ledger.failures), "\n  ".join(ledger.failures[:10]), note))

    def seed_note(self, cycle):
        return "cycle %d; ORVI_CRASH_SEED=%d repeats the delays and texts" % (cycle, SEED)

    def check_restart(self, ledger, keys):
        """Checks the room of a server that has just started, while no client talks to it; returns its
        revision."""
        record = room_record(self.server.room_file)
        self.assertEqual((record["guest"], record["operator"]), keys, "the keys changed")
        res = harness.request("GET", TURNS, headers=bearer(keys[0]))
        self.assertEqual(res.status, 200, res)
        rev = record["revision"]
        self.assertEqual(res.header("ETag"), '"%d"' % rev, "the tag is not the revision of the room file")
        turns = ledger.observe("the check after a restart", res.header("ETag"), res.body)
        self.assertTrue(turns == record["turns"], "the list is not the room file's")
        self.assert_clients_content(ledger, None)
        with ledger.lock:
            self.check_turns(ledger, rev, turns)
            self.check_answers(ledger, turns)
        pending = json.loads(harness.request("GET", PENDING, headers=bearer(keys[1])).body)["pending"]
        waiting = [t for t in turns if "answered" not in t]
        self.assertEqual(pending, waiting[0] if waiting else None, "the pending turn is not the first unanswered")
        return rev

    def check_turns(self, ledger, rev, turns):
        """Nothing a reader saw or a 204 acknowledged is lost, nothing refused is stored, nothing is stored twice.

        The list keeps only the last 96 turns, so history, rebuilt from every list read (each a window of the
        one sequence of stored turns), decides: an acknowledged turn that is not in the room is lost unless
        it stands before the room's first turn in history, which makes it one that the cap dropped."""
        self.assertEqual(ledger.best[0], rev, "a reader saw a revision above the room's: a saved change is lost")
        first = ledger.position[turns[0]["id"]] if turns else 0
        self.assertEqual(first + len(turns), len(ledger.history), "turns that readers saw are lost")
        if first:
            self.assertEqual(len(turns), LIST_CAP, "turns were dropped from a list below the cap")
        # Every turn added and every answer raises the revision by one; every dropped turn was answered.
        answered = sum("answered" in t for t in turns)
        self.assertEqual(rev, len(ledger.history) + first + answered, "the revision does not count the changes")
        for t in turns:
            self.assertTrue(t["text"] == ledger.texts.get(t["id"]), "turn %s holds a text nobody sent" % t["id"])
            self.assertFalse(t["id"] in ledger.refused_turns, "turn %s, refused with 429, is stored" % t["id"])
        for turn_id in ledger.acked_turns:
            self.assertTrue(turn_id in ledger.position, "acknowledged turn %s is lost" % turn_id)
        for turn_id in ledger.refused_turns:
            self.assertFalse(turn_id in ledger.position, "turn %s, refused with 429, was stored" % turn_id)

    def check_answers(self, ledger, turns):
        """Every acknowledged answer whose turn is still listed is there; the answered turns come first, at
        most 12 wait; a stored answer is the acknowledged one, or one whose outcome a kill made unknown."""
        self.assertLessEqual(sum("answered" not in t for t in turns), QUEUE_LIMIT)
        listed = {t["id"] for t in turns}
        for n, t in enumerate(turns):
            reply = t.get("reply")
            if "answered" not in t:
                self.assertIsNone(reply)
                self.assertFalse(t["id"] in ledger.acked_answers, "the acknowledged answer to %s is lost" % t["id"])
                self.assertTrue(all("answered" not in later for later in turns[n:]), "an answer out of turn")
                continue
            self.assertFalse((t["id"], reply) in ledger.refused_answers,
                             "turn %s holds an answer that was refused with 409" % t["id"])
            if t["id"] in ledger.acked_answers:
                self.assertTrue(reply == ledger.acked_answers[t["id"]],
                                "turn %s holds another answer than the acknowledged one" % t["id"])
            else:
                in_doubt = ("answer", t["id"]) in ledger.in_doubt
                self.assertTrue(in_doubt and reply in ledger.tried_answers.get(t["id"], ()),
                                "turn %s holds an answer that was never sent or was refused" % t["id"])
        first = ledger.position[turns[0]["id"]] if turns else 0
        for turn_id in ledger.acked_answers:
            if turn_id not in listed:
                self.assertLess(ledger.position.get(turn_id, first), first,
                                "the turn of acknowledged answer %s is lost" % turn_id)


if __name__ == "__main__":
    unittest.main()
