"""The Python client against the built demonstration server on its fixed
ports, against a hostile server of the test's own on ports the kernel picks,
and its dialect encoder and decoder on their own.

    python3 tests/python_client_test.py PATH/TO/quillmarigold_server [unittest arguments]

Without a server path (one holding a "/") only the dialect and hostile
server tests run.

The server tests share one run of the server, started in a scratch
directory; they run in name order, and the last one (test_server_end...)
ends the server.
"""

import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import quillmarigold as qm  # noqa: E402

SERVER = None
if len(sys.argv) > 1 and os.sep in sys.argv[1]:
    SERVER = os.path.abspath(sys.argv.pop(1))
REPLY = {"code": 200, "etat": "ok"}


CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "json_cases.txt")


def _unpercent(field, line):
    out = bytearray()
    parts = field.split(b"%")
    out += parts[0]
    for part in parts[1:]:
        try:
            out.append(int(part[:2].decode("ascii"), 16) if len(part) >= 2 else -1)
        except ValueError:
            raise ValueError("bad %%HH on line %d of the cases" % line)
        out += part[2:]
    return bytes(out)


def read_json_cases():
    """The shared table's cases: (line, text, members or None, lookups), all
    of them bytes; raises on a malformed table."""
    cases = []
    due = 0
    with open(CASES, "rb") as f:
        for number, raw in enumerate(f.read().split(b"\n"), 1):
            if not raw or raw.startswith(b"#"):
                continue
            fields = [_unpercent(x, number) for x in raw.split(b"\t")]
            kind, want = fields[0], {b"text": 2, b"reject": 1, b"accept": 2, b"member": 4,
                                     b"lookup": 3}.get(fields[0])
            if want != len(fields) or (kind != b"text" and not cases):
                raise ValueError("bad record on line %d of the cases" % number)
            if kind == b"text":
                if due or (cases and cases[-1][2] == "pending"):
                    raise ValueError("case ends early on line %d" % number)
                cases.append([number, fields[1], "pending", []])
            elif kind in (b"reject", b"accept"):
                if cases[-1][2] != "pending":
                    raise ValueError("second result on line %d" % number)
                cases[-1][2] = None if kind == b"reject" else []
                due = int(fields[1]) if kind == b"accept" else 0
            elif kind == b"member":
                if not due:
                    raise ValueError("member not announced on line %d" % number)
                due -= 1
                cases[-1][2].append((fields[1], int(fields[2]), fields[3]))
            else:
                if due or cases[-1][2] is None:
                    raise ValueError("lookup early on line %d" % number)
                cases[-1][3].append((fields[1], int(fields[2])))
    if due or (cases and cases[-1][2] == "pending"):
        raise ValueError("last case unfinished")
    return cases


def _bytes(text):
    return text.encode("utf-8", "surrogateescape")


class Dialect(unittest.TestCase):
    def test_decoder_reads_every_shared_case_as_the_server_does(self):
        cases = read_json_cases()
        self.assertTrue(cases)
        for line, text, expected, _ in cases:
            with self.subTest(line=line, text=text):
                text = text.decode("utf-8", "surrogateescape")
                if expected is None:
                    with self.assertRaises(ValueError):
                        qm.members(text)
                    with self.assertRaises(ValueError):
                        qm.decode(text)
                    continue
                got = [(_bytes(k), t, _bytes(v)) for k, t, v in qm.members(text)]
                self.assertEqual(got, expected)
                # The dict keeps the first of duplicate keys; only nesting
                # past MAX_DEPTH keeps a text the server reads from converting.
                try:
                    obj = qm.decode(text)
                except ValueError as e:
                    self.assertIn("nested deeper", str(e))
                    continue
                firsts = {}
                for key, _, value in expected:
                    firsts.setdefault(key, value)
                self.assertEqual(sorted(_bytes(k) for k in obj), sorted(firsts))
                for key, value in obj.items():
                    if isinstance(value, str):
                        self.assertEqual(_bytes(value), firsts[_bytes(key)])

    def test_encode_writes_the_servers_layout_and_escapes(self):
        cases = [
            ({}, "{}"),
            ({"code": 200, "etat": "ok"}, '{"code": 200, "etat": "ok"}'),
            ({"a": True, "b": False, "n": -2.5}, '{"a": true, "b": false, "n": -2.5}'),
            ({"obj": {"x": 1}, "tab": [1, "y"]}, '{"obj": {"x": 1}, "tab": [1, "y"]}'),
            ({"s": 'q"b\\n\nr\rt\t\x01'}, '{"s": "q\\"b\\\\n\\nr\\rt\\t\\u0001"}'),
            ({"n": None, "l": [None, [1, [2.5]]]}, '{"n": null, "l": [null, [1, [2.5]]]}'),
        ]
        for obj, text in cases:
            with self.subTest(text=text):
                self.assertEqual(qm.encode(obj), text)
                self.assertEqual(qm.decode(text), obj)
        # JSON holds no infinity or NaN: written null, as the server writes them.
        self.assertEqual(qm.encode({"a": float("inf"), "b": float("-inf"), "c": float("nan")}),
                         '{"a": null, "b": null, "c": null}')
        with self.assertRaises(ValueError):
            qm.encode({"set": {1}})

    def test_decode_reads_escapes_and_keeps_unknown_ones(self):
        cases = [
            ('{"s": "a\\/b\\bc\\fd"}', "a/b\bc\fd"),
            ('{"s": "\\u004a"}', "J"),
            ('{"s": "\\q\\u12"}', "\\q\\u12"),
            ('{"s": "\\u0100"}', "\u0100"),
        ]
        for text, value in cases:
            with self.subTest(text=text):
                self.assertEqual(qm.decode(text), {"s": value})
        self.assertEqual(qm.decode('{"k": 1, "k": 2}'), {"k": 1})
        for bad in ['{"a": }', '{"a": 1', '{: 1}', '{"a" 1}', '{"a": "x']:
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                qm.decode(bad)

    def test_decode_converts_values_as_the_servers_lookups_read_them(self):
        text = ('{"i": -12, "f": 1e3, "odd": 12abc, "t": true, "w": tidy, "z": null,'
                ' "a": [1,"x",[true,null],{"k":"v"}], "o": {"p": {"q": []}}, "i": 2}')
        self.assertEqual(qm.decode(text), {
            "i": -12, "f": 1000.0, "odd": 12.0, "t": True, "w": True, "z": None,
            "a": [1, "x", [True, None], {"k": "v"}], "o": {"p": {"q": []}}})
        self.assertEqual(qm.elements('[1, "a\\"]", [2, [3]], {"]": 1}]'),
                         [(qm.JSON_NUMBER, "1"), (qm.JSON_STRING, 'a"]'),
                          (qm.JSON_ARRAY, "[2, [3]]"), (qm.JSON_OBJECT, '{"]": 1}')])

    def test_elements_are_read_as_the_servers_array_cursor_reads_them(self):
        # The cases of the C++ cursor's tests (JsonArrayCursor), whole or cut
        # by the end of the text.
        N, S, B, A, O, Z = (qm.JSON_NUMBER, qm.JSON_STRING, qm.JSON_BOOLEAN, qm.JSON_ARRAY,
                            qm.JSON_OBJECT, qm.JSON_NULL)
        cases = [
            ("[]", []),
            ("[ ]", []),
            ('[1, "a\\"]", true, null, [2, [3]], {"]": 1}, -2.5e3]',
             [(N, "1"), (S, 'a"]'), (B, "true"), (Z, "null"), (A, "[2, [3]]"),
              (O, '{"]": 1}'), (N, "-2.5e3")]),
            ("[\n\t1 ,\r\n2\n]", [(N, "1"), (N, "2")]),
            ('["Zo\\u00eb","\\ud83d"]', [(S, "Zo\u00eb"), (S, "\\ud83d")]),
            ("[,1,,2,]", [(N, "1"), (N, "2")]),
            ("[tru]", [(B, "tru")]),
            ("[1, x, 2]", [(N, "1")]),
            ("[1, 2", [(N, "1")]),
            ('[1, "x', [(N, "1")]),
            ('[1, "x]"', [(N, "1"), (S, "x]")]),
            ("[1, [2]", [(N, "1"), (A, "[2]")]),
            ("[1]", [(N, "1")]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(qm.elements(text), expected)

    def test_deep_nesting_fails_as_any_bad_text_does(self):
        for opening, closing in (("[", "]"), ('{"a": ', "}")):
            deep = '{"m": ' + opening * 500 + closing * 500 + "}"
            with self.subTest(opening=opening):
                # The server keeps it as raw text; converting it fails plainly.
                self.assertEqual([k for k, _, _ in qm.members(deep)], ["m"])
                with self.assertRaises(ValueError):
                    qm.decode(deep)
                self.assertIsNone(qm._decoded(deep))
        shallow = '{"m": ' + "[" * qm.MAX_DEPTH + "]" * qm.MAX_DEPTH + "}"
        self.assertIsInstance(qm.decode(shallow)["m"], list)


MIB = 1 << 20


def peak_resident_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def queue_full(count, size):
    return "the notification queue is full (limit %d notifications, %d bytes)" % (count, size)


class HostileServer:
    """A server that keeps to the protocol only as far as a test needs: it
    floods, stops reading and sends what it likes on either connection."""

    def __init__(self, rcvbuf=0):
        self.listeners = []
        for _ in range(32):
            first = socket.socket()
            if rcvbuf:
                # Before any accept, so a server that stops reading takes little.
                first.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            first.bind(("127.0.0.1", 0))
            self.port = first.getsockname()[1]
            second = socket.socket()
            try:
                second.bind(("127.0.0.1", self.port + 1))
            except OSError:
                first.close()
                second.close()
                continue
            self.listeners = [first, second]
            break
        for listener in self.listeners:
            listener.listen(4)
            listener.settimeout(5)
        self.request = self.notification = None

    def __enter__(self):
        if not self.listeners:
            raise RuntimeError("no pair of free ports")
        return self

    def __exit__(self, *exc):
        for s in self.listeners + [self.request, self.notification]:
            if s is not None:
                s.close()

    def accept_pair(self):
        self.request = self.listeners[0].accept()[0]
        self.notification = self.listeners[1].accept()[0]

    @staticmethod
    def flood(sock, block, seconds, max_bytes=None):
        """Sends block again and again until a send fails, max_bytes are
        sent or seconds pass: (bytes sent, whether the client ended it)."""
        deadline = time.monotonic() + seconds
        sent, at, view = 0, 0, memoryview(block)
        sock.settimeout(0.05)
        while time.monotonic() < deadline and (max_bytes is None or sent < max_bytes):
            want = len(block) - at if max_bytes is None else min(len(block) - at, max_bytes - sent)
            try:
                n = sock.send(view[at:at + want])
            except socket.timeout:
                continue
            except OSError:
                return sent, True
            sent += n
            at = (at + n) % len(block)
        return sent, False

    @staticmethod
    def sees_client_end(sock, seconds=5):
        deadline = time.monotonic() + seconds
        sock.settimeout(0.05)
        while time.monotonic() < deadline:
            try:
                if not sock.recv(65536):
                    return True
            except socket.timeout:
                continue
            except OSError:
                return True
        return False


class AgainstAHostileServer(unittest.TestCase):
    def test_notification_flood_ends_an_idle_client_with_its_reason(self):
        small = b'POST n\n{"v": 1}\n'
        large = b'POST n\n{"v": "' + b"x" * 983 + b'"}\n'
        self.assertEqual(len(large), 1000)
        cases = [
            ("count", {}, small, 4096, queue_full(4096, MIB)),
            ("bytes", {}, large, MIB // 1000, queue_full(4096, MIB)),
            ("bare newlines", {}, b"\n", 4096, queue_full(4096, MIB)),
            ("set", {"max_queued_notifications": 3, "max_queued_bytes": 1000}, small, 3,
             queue_full(3, 1000)),
            ("endless line", {}, b"x" * 65536, 0,
             "a line from the server is longer than 1048576 bytes"),
        ]
        for name, limits, block, kept, reason in cases:
            with self.subTest(name), HostileServer() as server:
                c = qm.Connection(port=server.port, **limits)
                server.accept_pair()
                sent, gone = server.flood(server.notification, block, 20)
                self.assertTrue(gone, "%d bytes" % sent)
                self.assertTrue(server.sees_client_end(server.request))
                self.assertFalse(c.is_open)
                self.assertEqual(c.end_reason, reason)
                with self.assertRaises(qm.ConnectionClosed):
                    c.request("GET", "x")
                # What was queued is still given, in order, then the end.
                got = list(c.notifications(timeout=0))
                self.assertEqual(len(got), kept)
                if block != b"\n":
                    self.assertTrue(all((n.method, n.resource) == ("POST", "n") for n in got))
                with self.assertRaises(qm.ConnectionClosed):
                    c.next_notification(0)
                c.close()
                self.assertEqual(c.end_reason, reason)  # the first cause stays
        self.assertLess(peak_resident_bytes(), 64 * MIB)

    def test_request_to_a_server_that_stops_reading_ends_within_its_timeout(self):
        with HostileServer(rcvbuf=4096) as server:
            c = qm.Connection(port=server.port)
            server.accept_pair()
            body = "x" * (60 * 1024)
            outcome = None
            for _ in range(200):
                started = time.monotonic()
                try:
                    c.request("POST", "x", body, timeout=0.1)
                    outcome = "reply"
                except qm.RequestTimeout:
                    outcome = "timed out"
                except qm.ConnectionClosed:
                    outcome = "closed"
                self.assertLess(time.monotonic() - started, 0.2)
                self.assertNotEqual(outcome, "reply")
                if outcome == "closed":
                    break
            self.assertEqual(outcome, "closed")
            self.assertEqual(c.end_reason, "a request could not be sent within its timeout")
            self.assertFalse(c.is_open)
            self.assertTrue(server.sees_client_end(server.request))
            c.close()

    def test_bare_newlines_are_counted_as_dropped_replies(self):
        with HostileServer() as server:
            c = qm.Connection(port=server.port)
            server.accept_pair()
            newlines = 500000
            self.assertEqual(server.flood(server.request, b"\n" * 65536, 20, newlines),
                             (newlines, False))
            deadline = time.monotonic() + 20
            while c.dropped_replies < newlines and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(c.dropped_replies, newlines)
            self.assertTrue(c.is_open)
            c.close()

    def test_discovery_of_named_hosts_lists_only_them(self):
        # A server on 127.0.0.1 whose every answer a spoofer on 127.0.0.3 repeats.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as real, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as spoofer:
            real.bind(("127.0.0.1", 0))
            spoofer.bind(("127.0.0.3", 0))
            real.settimeout(0.02)
            done = threading.Event()

            def answer():
                while not done.is_set():
                    try:
                        _, asker = real.recvfrom(64)
                    except socket.timeout:
                        continue
                    for s in (spoofer, real, spoofer):
                        s.sendto(qm.DISCOVERY_ANSWER, asker)

            t = threading.Thread(target=answer)
            t.start()
            try:
                self.assertEqual(qm.discover(["127.0.0.1"], 0.3, port=real.getsockname()[1]),
                                 ["127.0.0.1"])
            finally:
                done.set()
                t.join(5)


@unittest.skipIf(SERVER is None, "no server binary given")
class DemonstrationServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="qm_python_")
        cls.server = subprocess.Popen([SERVER], cwd=cls.dir.name, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 8
        while not qm.discover(["127.0.0.1"], timeout=0.2):
            if time.monotonic() > deadline or cls.server.poll() is not None:
                cls.tearDownClass()
                raise RuntimeError("the server did not start")
        cls.heard = []
        cls.notified = threading.Event()
        cls.ended = threading.Event()

        def heard(n):
            cls.heard.append(n)
            (cls.ended if n is None else cls.notified).set()

        # Client 0, the one the demonstration notifies.
        cls.first = qm.Connection(on_notification=heard)
        cls.second = qm.Connection()
        if cls.server.poll() is not None:
            cls.tearDownClass()
            raise RuntimeError("the server ended at once: is another one holding its ports?")

    @classmethod
    def tearDownClass(cls):
        if cls.server.poll() is None:
            cls.server.kill()
        cls.server.wait(10)
        for c in ("first", "second"):
            if hasattr(cls, c):
                getattr(cls, c).close()
        cls.dir.cleanup()

    def test_close_wakes_a_waiting_request(self):
        c = qm.Connection()
        outcome = []

        def wait():
            try:
                c.request("GET", "aze/rty", timeout=20)  # filed for POST only
                outcome.append("reply")
            except qm.ConnectionClosed:
                outcome.append("closed")
            except qm.RequestTimeout:
                outcome.append("timed out")

        t = threading.Thread(target=wait)
        t.start()
        time.sleep(0.1)
        c.close()
        t.join(25)
        self.assertEqual(outcome, ["closed"])
        self.assertFalse(c.is_open)
        with self.assertRaises(qm.ConnectionClosed):
            c.request("POST", "aze/rty", {"key": "x"})

    def test_discover_lists_the_server_once(self):
        self.assertEqual(qm.discover(["127.0.0.1", "localhost", "127.0.0.1"], 0.3), ["127.0.0.1"])
        self.assertEqual(qm.discover(["127.0.0.1"], 0.2, port=qm.DISCOVERY_PORT + 1), [])

    def test_failed_request_times_out_and_the_next_is_answered(self):
        started = time.monotonic()
        with self.assertRaises(qm.RequestTimeout):
            self.second.request("GET", "aze/rty", timeout=0.3)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(self.second.request("POST", "aze/rty", {"key": "b"}).body, REPLY)
        self.assertEqual(self.second.dropped_replies, 0)

    def test_notification_reaches_the_callback(self):
        self.assertTrue(self.notified.wait(16))
        n = self.heard[0]
        self.assertEqual((n.method, n.resource), ("POST", "test"))
        self.assertEqual(n.text, '{"etat": "ok", "value": 42}')
        self.assertEqual(n.body, {"etat": "ok", "value": 42})

    def test_request_gets_its_reply(self):
        reply = self.first.request("POST", "aze/rty", {"key": "abc"})
        self.assertEqual(reply.text, '{"code": 200, "etat": "ok"}')
        self.assertEqual(reply.body, REPLY)
        self.assertEqual(self.first.request("POST", "aze/rty", '{"key": "t"}').body, REPLY)
        with self.assertRaises(ValueError):
            self.first.request("POST", "aze/rty", "x" * qm.MAX_REQUEST)

    def test_server_end_ends_the_iterator_and_reaches_the_callback_once(self):
        self.assertTrue(self.notified.wait(16))
        self.server.send_signal(signal.SIGKILL)
        self.assertEqual(list(self.second.notifications(timeout=20)), [])
        self.assertTrue(self.ended.wait(10))
        self.first.close()
        self.assertEqual(self.heard[1:], [None])
        with self.assertRaises(qm.ConnectionClosed):
            self.second.request("POST", "aze/rty", {"key": "late"})


if __name__ == "__main__":
    unittest.main()
