"""The Python client's protocol constants against the library's, as its
client side prints them: a constant changed on one side alone fails here.

    python3 tests/client_constants_test.py PATH/TO/client_constants
"""

import inspect
import os
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "python"))
import quillmarigold as qm  # noqa: E402

PROGRAM = None


class Constants(unittest.TestCase):
    def test_constants_are_the_librarys(self):
        printed = subprocess.run([PROGRAM], capture_output=True, check=True, timeout=10,
                                 encoding="utf-8").stdout
        library = dict(line.split(" ", 1) for line in printed.splitlines())
        # The Python client has no constant of its own for this: it is
        # Connection's default timeout, in seconds.
        connect_timeout = inspect.signature(qm.Connection).parameters["timeout"].default
        mine = {
            "DISCOVERY_PORT": str(qm.DISCOVERY_PORT),
            "REQUEST_PORT": str(qm.REQUEST_PORT),
            "DEFAULT_HOST": qm.DEFAULT_HOST,
            "MAX_REQUEST": str(qm.MAX_REQUEST),
            "CONNECT_TIMEOUT_MS": str(round(connect_timeout * 1000)),
            "MAX_LINE": str(qm.MAX_LINE),
            "DISCOVERY_PHRASE": qm.DISCOVERY_PHRASE.decode("utf-8"),
            "DISCOVERY_ANSWER": qm.DISCOVERY_ANSWER.decode("utf-8"),
            "ENDED_BY_SERVER": qm.ENDED_BY_SERVER,
            "CLOSED_BY_CLIENT": qm.CLOSED_BY_CLIENT,
        }
        self.assertEqual(library, mine)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
