"""The cross-built demonstration server under Wine, driven from Linux over
loopback with the Python client: discovery, POST aze/rty, client 0 notified
at 10 s, the end at 25 s with the log's header and footer.

    python3 tests/wine_server_test.py WINE PATH/TO/quillmarigold_server.exe

WINEPREFIX and WINEDEBUG come from the environment. The server runs on its
fixed ports, in a scratch directory; it is stopped by its pid if the test
fails before its end.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import quillmarigold as qm  # noqa: E402

if len(sys.argv) < 3:
    sys.exit("usage: wine_server_test.py WINE SERVER.exe [unittest arguments]")
WINE = sys.argv.pop(1)
SERVER = os.path.abspath(sys.argv.pop(1))
REPLY = '{"code": 200, "etat": "ok"}'
HEADER = re.compile(rb"----- Log processus (\d+) \(timestamp : (\d+)\) -----")
FOOTER = re.compile(rb"----- Fin log processus (\d+) \(temps en seconde : (\d+)\) -----")


class WineServer(unittest.TestCase):
    def test_serves_notifies_client_zero_and_ends_with_the_logs_frame(self):
        work = tempfile.TemporaryDirectory(prefix="qm_wine_")
        self.addCleanup(work.cleanup)
        out_path = os.path.join(work.name, "out.txt")
        with open(out_path, "wb") as out:
            started = time.monotonic()
            stamp_before = int(time.time())
            server = subprocess.Popen([WINE, SERVER], cwd=work.name, stdout=out,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait(10)))

        # Wine starts the program in a second or two.
        deadline = started + 15
        found = []
        while not found and time.monotonic() < deadline and server.poll() is None:
            found = qm.discover(["127.0.0.1"], timeout=0.2)
        self.assertEqual(found, ["127.0.0.1"])

        heard = []
        notified = threading.Event()

        def take(n):
            heard.append((time.monotonic(), n))
            if n is not None:
                notified.set()

        first = qm.Connection(on_notification=take)  # client 0
        self.addCleanup(first.close)
        reply = first.request("POST", "aze/rty", {"key": "abc"}, timeout=5)
        self.assertEqual(reply.text, REPLY)
        second = qm.Connection()
        self.addCleanup(second.close)
        self.assertEqual(second.request("POST", "aze/rty", {"other": "abc"}, timeout=5).text, REPLY)

        self.assertTrue(notified.wait(20))
        at, n = heard[0]
        self.assertEqual((n.method, n.resource, n.text),
                         ("POST", "test", '{"etat": "ok", "value": 42}'))
        # Ten seconds after the server's start, which Wine's start-up delays.
        self.assertGreaterEqual(at - started, 9.5)
        self.assertLessEqual(at - started, 16)

        self.assertEqual(server.wait(30), 0)
        ended = time.monotonic() - started
        self.assertGreaterEqual(ended, 24.5)
        self.assertLessEqual(ended, 32)
        # Only client 0 was notified, once; then the server's end closed both.
        self.assertEqual(list(second.notifications(timeout=5)), [])

        with open(out_path, "rb") as f:
            self.assertEqual(f.read(), b"Handler : 0 - abc\nHandler : 1 - (null)\n")
        with open(os.path.join(work.name, "quillmarigold_server.log"), "rb") as f:
            log = f.read()
        self.assertNotIn(b"\r", log)
        lines = log.split(b"\n")
        self.assertEqual(lines[-1], b"", log)
        header, footer = HEADER.fullmatch(lines[0]), FOOTER.fullmatch(lines[-2])
        self.assertIsNotNone(header, log)
        self.assertIsNotNone(footer, log)
        self.assertEqual(header.group(1), footer.group(1))
        self.assertGreaterEqual(int(header.group(2)), stamp_before)
        self.assertIn(int(footer.group(2)), (25, 26))
        # Nothing failed in between: both requests were answered.
        self.assertEqual(len(lines), 3, log)


if __name__ == "__main__":
    unittest.main()
