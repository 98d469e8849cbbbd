"""The cross-built examples under Wine, driven from Linux over loopback:
serve_until_signal serves a player and ends with 0 on Ctrl-C (Wine turns a
SIGINT into the console's Ctrl-C); the lobby's chat clients hear each other,
leave at the end of their input, and notice the lobby's end while nobody
types.

    python3 tests/wine_examples_test.py WINE SERVE_UNTIL_SIGNAL.exe LOBBY_SERVER.exe \
        LOBBY_CLIENT.exe SERVE_PORT LOBBY_PORT

WINEPREFIX and WINEDEBUG come from the environment. serve_until_signal takes
SERVE_PORT to SERVE_PORT + 2, the lobby LOBBY_PORT (and its requests 18 and 19
above that).
Every program is stopped by its pid if the test fails before its end.
"""

import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import quillmarigold as qm  # noqa: E402

if len(sys.argv) < 7:
    sys.exit("usage: wine_examples_test.py WINE SERVE_UNTIL_SIGNAL.exe LOBBY_SERVER.exe "
             "LOBBY_CLIENT.exe SERVE_PORT LOBBY_PORT [unittest arguments]")
WINE = sys.argv.pop(1)
SERVE_UNTIL_SIGNAL, LOBBY_SERVER, LOBBY_CLIENT = (os.path.abspath(sys.argv.pop(1))
                                                  for _ in range(3))
SERVE_PORT, LOBBY_PORT = (int(sys.argv.pop(1)) for _ in range(2))
STARTUP_S = 15  # Wine starts a program in a second or two, longer on a busy machine
WAIT_S = 10


class Program:
    """A program under Wine, its standard output (and error) gathered as it
    comes; its standard input a pipe when asked."""

    def __init__(self, test, args, with_input=False):
        self.process = subprocess.Popen(
            [WINE] + args, stdin=subprocess.PIPE if with_input else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.stop)
        self.printed = {"out": b"", "err": b""}
        self.more = threading.Condition()
        self.readers = [threading.Thread(target=self._gather, args=(stream, name), daemon=True)
                        for stream, name in ((self.process.stdout, "out"),
                                             (self.process.stderr, "err"))]
        for reader in self.readers:
            reader.start()

    def _gather(self, stream, name):
        for piece in iter(lambda: stream.read1(4096), b""):
            with self.more:
                self.printed[name] += piece
                self.more.notify_all()

    def text(self, stream="out"):
        """What it printed so far; its standard streams are in text mode (CR LF)."""
        with self.more:
            return self.printed[stream].replace(b"\r\n", b"\n")

    def prints(self, piece, stream="out", within=WAIT_S):
        """Whether the program's output holds piece within the time given."""
        with self.more:
            return self.more.wait_for(lambda: piece in self.text(stream), within)

    def say(self, text):
        self.process.stdin.write(text)
        self.process.stdin.flush()

    def end_input(self):
        self.process.stdin.close()

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def status(self, within=WAIT_S):
        """The exit status, or None when it has not ended within the time given."""
        try:
            code = self.process.wait(within)
        except subprocess.TimeoutExpired:
            return None
        for reader in self.readers:
            reader.join(5)
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        for reader in self.readers:
            reader.join(5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


def connect_when_up(port):
    """A client of the server on port, retried while Wine starts it."""
    deadline = time.monotonic() + STARTUP_S
    while True:
        try:
            return qm.Connection(port=port, timeout=1)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class ServeUntilSignal(unittest.TestCase):
    def test_serves_a_player_then_ends_with_0_on_ctrl_c(self):
        server = Program(self, [SERVE_UNTIL_SIGNAL, str(SERVE_PORT), str(SERVE_PORT + 1)])
        player = connect_when_up(SERVE_PORT + 1)
        self.addCleanup(player.close)
        joined = player.next_notification(timeout=WAIT_S)
        self.assertIsNotNone(joined)
        self.assertEqual((joined.method, joined.resource, joined.text),
                         ("POST", "joined", '{"player": 0}'))
        self.assertEqual(player.request("GET", "players", timeout=5).text, '{"players": 1}')
        self.assertEqual(qm.discover(["127.0.0.1"], timeout=1, port=SERVE_PORT), ["127.0.0.1"])

        server.interrupt()
        self.assertEqual(server.status(), 0, server.printed)
        # Its clients were removed by the stop: the server ended both connections.
        self.assertEqual(list(player.notifications(timeout=WAIT_S)), [])
        self.assertFalse(player.is_open)

    def test_refuses_a_port_that_is_no_number(self):
        server = Program(self, [SERVE_UNTIL_SIGNAL, "port"])
        self.assertEqual(server.status(STARTUP_S), 2)
        self.assertEqual(server.text("err"),
                         b"usage: serve_until_signal [discovery_port [request_port]]\n")


class Lobby(unittest.TestCase):
    def test_chat_clients_hear_each_other_and_see_the_lobby_end(self):
        port = LOBBY_PORT
        server = Program(self, [LOBBY_SERVER, str(port)])
        self.assertTrue(server.prints(b"lobby: discovery", within=STARTUP_S), server.printed)

        def client(name):
            c = Program(self, [LOBBY_CLIENT, name, str(port), "127.0.0.1"], with_input=True)
            self.assertTrue(c.prints(b"joined 127.0.0.1 as " + name.encode(), within=STARTUP_S),
                            c.printed)
            return c

        alice = client("alice")
        bob = client("bob")
        self.assertTrue(bob.prints(b'players: ["alice", "bob"]\n'), bob.printed)
        alice.say(b"hello bob\n")
        self.assertTrue(bob.prints(b"alice: hello bob\n"), bob.printed)
        # A last line without its newline is said at the input's end.
        bob.say(b"hi alice")
        bob.say(b"\r\nbye")
        self.assertTrue(alice.prints(b"bob: hi alice\n"), alice.printed)
        self.assertNotIn(b"bob: bye", alice.text())

        bob.end_input()
        self.assertTrue(alice.prints(b"bob: bye\n"), alice.printed)
        self.assertEqual(bob.status(), 0, bob.printed)
        self.assertNotIn(b"alice: ", alice.text())  # its own lines are not shown

        # Alice types nothing: her wait for input ends now and then, and sees
        # the lobby gone.
        server.interrupt()
        self.assertEqual(server.status(), 0, server.printed)
        self.assertEqual(alice.status(), 1, alice.printed)
        self.assertEqual(alice.text("err"), b"the lobby has closed\n")


if __name__ == "__main__":
    unittest.main()
