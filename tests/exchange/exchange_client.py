"""One player of the exchange (see exchange_server.cpp), on the Python client:
joins, waits for the start, sends a move every 10 ms for SECONDS, then its
count, and checks that it heard every move of every player, in order, until
every player's count has come.

    python3 exchange_client.py PORT SECONDS

Prints "sent S heard H" and exits 0 when every move was heard; otherwise
says what was missing and exits 1.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import quillmarigold as qm  # noqa: E402

MAX_MOVES = 5000


def main():
    port, seconds = int(sys.argv[1]) + 18, float(sys.argv[2])
    c = qm.Connection("127.0.0.1", port)
    if c.request("POST", "exchange/join", {}, timeout=3).body.get("code") != 200:
        print("cannot join")
        return 1
    state = {"players": 0, "total": 0, "finished": 0, "in_order": True}
    heard = {}  # sender id -> [next seq, its count once done]

    def take(timeout):
        """1 one was taken, 0 none came, -1 the end."""
        try:
            n = c.next_notification(timeout)
        except qm.ConnectionClosed:
            return -1
        if n is None:
            return 0
        body = n.body or {}
        h = heard.setdefault(body.get("from"), [1, None])
        if n.resource == "start":
            state["players"] = body["players"]
            del heard[body.get("from")]
        elif n.resource == "move":
            if body.get("seq") != h[0] or body.get("x") != body.get("seq") + 0.25:
                state["in_order"] = False
            h[0] = body.get("seq", 0) + 1
            state["total"] += 1
        elif n.resource == "done":
            h[1] = body.get("moves")
            state["finished"] += 1
        return 1

    give_up = time.monotonic() + 20
    while state["players"] == 0 and time.monotonic() < give_up and take(0.1) >= 0:
        pass
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and sent < MAX_MOVES:
        reply = c.request("POST", "exchange/move", {"seq": sent + 1, "x": sent + 1.25}, timeout=3)
        if reply.body.get("code") != 200:
            break
        sent += 1
        while take(0) == 1:
            pass
        time.sleep(0.01)
    c.request("POST", "exchange/done", {"moves": sent}, timeout=3)
    last = time.monotonic() + 20
    while (state["players"] == 0 or state["finished"] < state["players"]) \
            and time.monotonic() < last and take(0.1) >= 0:
        pass
    c.close()

    whole = (state["in_order"] and state["players"] > 0
             and state["finished"] == state["players"] == len(heard)
             and all(h[1] == h[0] - 1 for h in heard.values()))
    print("sent %d heard %d" % (sent, state["total"]))
    if not whole:
        print("missing: %r %r" % (state, heard))
    return 0 if whole else 1


if __name__ == "__main__":
    sys.exit(main())
