"""Client of a quillmarigold game server, with the standard library only.

Find servers, connect, send requests and receive notifications:

    import quillmarigold as qm

    print(qm.discover(["127.0.0.1"], timeout=0.5))      # ['127.0.0.1']
    with qm.Connection("127.0.0.1") as c:
        reply = c.request("POST", "aze/rty", {"key": "abc"})
        print(reply.body)                              # {'code': 200, 'etat': 'ok'}
        for n in c.notifications(timeout=12):
            print(n.method, n.resource, n.body)

A connection is two TCP connections from one local address: requests and
replies on the request port, server-pushed notifications on the port above.
The server answers no failed request, so every request waits at most its
timeout. Requests of several threads on one connection take turns.

Bodies travel in the server's JSON dialect, one object laid out as
``{"key": value, "key": value}``; ``encode`` and ``decode`` read and write it.
"""

import collections
import fcntl
import math
import os
import re
import select
import socket
import struct
import threading
import time

__all__ = [
    "DISCOVERY_PORT", "REQUEST_PORT", "DEFAULT_HOST", "MAX_REQUEST", "MAX_LINE",
    "MAX_QUEUED_BYTES", "MAX_QUEUED_NOTIFICATIONS", "ENDED_BY_SERVER", "CLOSED_BY_CLIENT",
    "ConnectionClosed", "RequestTimeout", "Reply", "Notification", "Connection",
    "discover", "broadcast_addresses", "encode", "decode", "members",
    "JSON_STRING", "JSON_NUMBER", "JSON_BOOLEAN", "JSON_ARRAY", "JSON_OBJECT", "JSON_NULL",
    "elements", "MAX_DEPTH",
]

#: The library's version, the project version of its CMakeLists.txt (a test
#: holds the two together).
__version__ = "0.1.0"

DISCOVERY_PORT = 18624
#: Notifications come on the port above.
REQUEST_PORT = 18642
DEFAULT_HOST = "127.0.0.1"
#: The server takes one read of at most this many bytes as one request.
MAX_REQUEST = 64 * 1024

DISCOVERY_PHRASE = b"looking for quillmarigold servers"
DISCOVERY_ANSWER = b"i'm a quillmarigold server"

#: A line longer than this without its newline ends the connection.
MAX_LINE = 1 << 20
#: Defaults of what may wait for next_notification: a notification that
#: would pass either ends the connection. Bytes as on the wire, both lines
#: with their newlines.
MAX_QUEUED_BYTES = 1 << 20
MAX_QUEUED_NOTIFICATIONS = 4096

#: Two of the texts of Connection.end_reason.
ENDED_BY_SERVER = "the server ended the connection"
CLOSED_BY_CLIENT = "closed by the client"
_LINE_TOO_LONG = "a line from the server is longer than %d bytes" % MAX_LINE
_SEND_TIMED_OUT = "a request could not be sent within its timeout"
_SEND_FAILED = "a request could not be sent"


class ConnectionClosed(ConnectionError):
    """The connection was closed, or the server ended it."""


class RequestTimeout(TimeoutError):
    """No reply came in time: the server answers no failed request."""


Reply = collections.namedtuple("Reply", "text body")
Reply.__doc__ = """A reply: its line without the newline, and that line decoded
(a dict), or None when it does not decode."""

Notification = collections.namedtuple("Notification", "method resource text body")
Notification.__doc__ = """A notification: method, resource, its object line
without the newline, and that line decoded (a dict, or None)."""


# --- the JSON dialect -----------------------------------------------------
#
# The decoder reads a text as the server's parser does, byte for byte of the
# same table of cases: values known by their first character, the top level
# one object (text after its "}" not read, text before its first key passed
# over), nested values kept as text until converted.

# The server's type codes of a member's value.
JSON_STRING, JSON_NUMBER, JSON_BOOLEAN, JSON_ARRAY, JSON_OBJECT, JSON_NULL = 1, 2, 3, 4, 5, 6

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
_UNESCAPES = {'"': '"', "\\": "\\", "/": "/", "n": "\n", "r": "\r", "t": "\t",
              "b": "\b", "f": "\f"}
_BLANKS = " \t\r\n"
_NUMBER_STOPS = frozenset(" \t\r\n,}]")
#: Arrays and objects nested deeper than this fail to convert (ValueError).
MAX_DEPTH = 200
_INTEGER = re.compile(r"-?[0-9]+\Z")
_DECIMAL = re.compile(r"-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def _quote(text):
    out = []
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def _value_text(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        # JSON holds no infinity or NaN: null, as JavaScript writes them.
        return repr(value) if math.isfinite(value) else "null"
    if isinstance(value, str):
        return _quote(value)
    if isinstance(value, dict):
        return encode(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_value_text(v) for v in value) + "]"
    raise ValueError("the dialect has no value for %r" % (value,))


def encode(obj):
    """The dialect's text of a dict: ``{"key": value, ...}``.

    Values are str, int, float, bool, None, nested dicts and lists of these;
    None, infinities and NaN are written null. Strings escape ``"``, ``\\``
    and characters below 0x20.
    """
    if not isinstance(obj, dict):
        raise ValueError("a body is one object (a dict)")
    return "{" + ", ".join(_quote(str(k)) + ": " + _value_text(v) for k, v in obj.items()) + "}"


def _hex4(text, at):
    """The value of the four hex digits at text[at:], or -1."""
    digits = text[at:at + 4]
    if len(digits) != 4 or any(c not in "0123456789abcdefABCDEF" for c in digits):
        return -1
    return int(digits, 16)


def _unescape(raw):
    """A key's or string's text with its escapes read; raw is its stored text."""
    if "\\" not in raw:
        return raw
    out = []
    at = 0
    while True:
        slash = raw.find("\\", at)
        if slash < 0:
            out.append(raw[at:])
            return "".join(out)
        out.append(raw[at:slash])
        nxt = raw[slash + 1:slash + 2]
        at = slash + 1
        if nxt and nxt in _UNESCAPES:
            out.append(_UNESCAPES[nxt])
            at = slash + 2
            continue
        code = _hex4(raw, slash + 2) if nxt == "u" else -1
        if 0xD800 <= code <= 0xDBFF and raw.startswith("\\u", slash + 6):
            low = _hex4(raw, slash + 8)
            if 0xDC00 <= low <= 0xDFFF:
                out.append(chr(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)))
                at = slash + 12
                continue
        if code > 0 and not 0xD800 <= code <= 0xDFFF:
            out.append(chr(code))
            at = slash + 6
        else:
            # Kept as written, backslash included: unknown escapes, \u0000,
            # lone surrogates and bad hex digits.
            out.append("\\")


def _string_end(text, at):
    """Index of the quote ending the string whose first character is at
    text[at], the first one not escaped; -1 when the text ends first."""
    n = len(text)
    while True:
        quote = text.find('"', at)
        slash = text.find("\\", at, quote if quote >= 0 else n)
        if slash < 0:
            return quote
        at = slash + (2 if text[slash + 1:slash + 2] in ('"', "\\") else 1)


def _nested_end(text, at):
    """Index after the bracket closing the array or object at text[at] (its
    own kind counted, strings passed over), or the text's length."""
    opening = text[at]
    closing = "]" if opening == "[" else "}"
    depth = 0
    n = len(text)
    k = at
    while k < n:
        ch = text[k]
        if ch == '"':
            end = _string_end(text, k + 1)
            if end < 0:
                return n
            k = end + 1
            continue
        if ch == opening:
            depth += 1
        elif ch == closing:
            depth -= 1
            if depth == 0:
                return k + 1
        k += 1
    return n


def _read_value(text, at):
    """(type code, value text, index after it) of the value at text[at], a
    string's text with its escapes read; None when no value starts there."""
    ch = text[at:at + 1]
    if ch == '"':
        end = _string_end(text, at + 1)
        if end < 0:
            return None
        return JSON_STRING, _unescape(text[at + 1:end]), end + 1
    if ch == "-" or "0" <= ch <= "9" and ch:
        k = at + 1
        n = len(text)
        while k < n and text[k] not in _NUMBER_STOPS:
            k += 1
        if k >= n:
            return None
        return JSON_NUMBER, text[at:k], k
    if ch in ("t", "f", "n") and ch:
        word = text[at:at + (5 if ch == "f" else 4)]
        return (JSON_NULL if ch == "n" else JSON_BOOLEAN), word, at + len(word)
    if ch in ("[", "{") and ch:
        end = _nested_end(text, at)
        return (JSON_ARRAY if ch == "[" else JSON_OBJECT), text[at:end], end
    return None


def _fail(what, text, at):
    raise ValueError("%s at offset %d of %r" % (what, at, text[:80]))


def members(text):
    """The top-level members of one object text as the server's parser reads
    them: (key, type code, value text) in text order, duplicates included; a
    string's text with its escapes read, any other value's text as it stands
    (arrays and objects raw). ValueError when the server would fail it."""
    text = text.split("\0", 1)[0]
    out = []
    n = len(text)
    at = 0
    key = None
    while True:
        while at < n and text[at] not in '":}':
            at += 1
        if at >= n or text[at] == "}":
            break
        if text[at] == '"':
            end = _string_end(text, at + 1)
            if end < 0:
                _fail("unterminated string", text, at)
            key = text[at + 1:end]
            at = end + 1
            continue
        if key is None:
            _fail("colon with no key", text, at)
        at += 1
        while at < n and text[at] in _BLANKS:
            at += 1
        read = _read_value(text, at)
        if read is None:
            _fail("no value", text, at)
        kind, value, at = read
        out.append((_unescape(key), kind, value))
        key = None
    if key is not None:
        _fail("key with no value", text, at)
    return out


def elements(array_text):
    """The elements of an array's text, as (type code, text) in order, read as
    the server's array cursor reads them; an element cut by the end of the
    text ends them."""
    out = []
    n = len(array_text)
    # Closed when a character after it changes nothing.
    closed = array_text.endswith("]") and _nested_end(array_text + " ", 0) == n
    end = n - 1 if closed else n
    at = 1
    while True:
        while at < end and (array_text[at] in _BLANKS or array_text[at] == ","):
            at += 1
        read = _read_value(array_text, at) if at < end else None
        if read is None:
            return out
        kind, value, at = read
        if at > end:
            # A word is cut at the bracket; every other value ends inside.
            value, at = value[:len(value) - (at - end)], end
        out.append((kind, value))


def _number(text):
    if _INTEGER.match(text):
        return int(text)
    m = _DECIMAL.match(text)
    return float(m.group(0)) if m else 0.0


def _converted(kind, value, depth):
    if kind == JSON_STRING:
        return value
    if kind == JSON_NUMBER:
        return _number(value)
    if kind == JSON_BOOLEAN:
        return value[0] == "t"
    if kind == JSON_NULL:
        return None
    if depth >= MAX_DEPTH:
        raise ValueError("values nested deeper than %d" % MAX_DEPTH)
    if kind == JSON_ARRAY:
        return [_converted(k, v, depth + 1) for k, v in elements(value)]
    return _dict_of(value, depth + 1)


def _dict_of(text, depth):
    out = {}
    for key, kind, value in members(text):
        if key not in out:
            out[key] = _converted(kind, value, depth)
    return out


def decode(text):
    """The dict of one object text as the server reads it (ValueError when
    the server would fail it, or when values nest deeper than MAX_DEPTH).
    Nested objects become dicts, arrays lists, null None; of duplicate keys
    the first stands, as in the server's lookups. Numbers are int when
    their text is an integer, else float (of the text's leading number, as
    the server's get_number reads 12abc as 12)."""
    return _dict_of(text, 0)


def _decoded(text):
    try:
        return decode(text)
    except ValueError:
        return None


# --- discovery ------------------------------------------------------------

_SIOCGIFFLAGS = 0x8913
_SIOCGIFBRDADDR = 0x8919
_IFF_UP = 0x1
_IFF_BROADCAST = 0x2


def broadcast_addresses():
    """The broadcast address of every IPv4 interface that is up and has one
    (Linux; the first IPv4 address of each interface)."""
    found = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            request = struct.pack("16s16x", name.encode()[:15])
            try:
                flags = struct.unpack("16xH", fcntl.ioctl(s, _SIOCGIFFLAGS, request)[:18])[0]
                if flags & _IFF_UP == 0 or flags & _IFF_BROADCAST == 0:
                    continue
                answer = fcntl.ioctl(s, _SIOCGIFBRDADDR, struct.pack("16s16x", name.encode()[:15]))
            except OSError:
                continue  # no IPv4 address
            address = socket.inet_ntoa(answer[20:24])
            if address not in found:
                found.append(address)
    return found


def discover(hosts=None, timeout=1.0, port=DISCOVERY_PORT):
    """Addresses of the servers that answer the discovery phrase within
    timeout seconds, each once, in order of first answer.

    With hosts (names or dotted addresses) the phrase goes to them only and
    only their answers count; without, to every broadcast address. A machine
    that answers from several addresses is listed under each. Blocks for the
    whole timeout; socket.gaierror when a host has no address.
    """
    targets = [socket.gethostbyname(h) for h in hosts] if hosts else broadcast_addresses()
    answered = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        if not hosts:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        deadline = time.monotonic() + max(timeout, 0)
        for target in targets:
            try:
                s.sendto(DISCOVERY_PHRASE, (target, port))
            except OSError:
                pass  # no answer from there
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                data, (address, _) = s.recvfrom(64)
            except socket.timeout:
                break
            except OSError:
                continue
            # Anyone on the network can answer; a server answers from the
            # address it was asked at.
            if hosts and address not in targets:
                continue
            if data == DISCOVERY_ANSWER and address not in answered:
                answered.append(address)
    return answered


# --- connections ----------------------------------------------------------

def _read_lines(sock, take):
    """Hands each complete line of sock, as bytes without its newline, to
    take until the peer ends, the socket is shut down, take gives False or a
    line outgrows MAX_LINE; True in the last case."""
    pending = bytearray()
    while True:
        try:
            data = sock.recv(16384)
        except OSError:
            return False
        if not data:
            return False
        # What was held has no newline: only the new bytes are looked through.
        end = data.find(b"\n")
        if end < 0:
            pending += data
        else:
            lines = data.split(b"\n")
            pending += lines[0]
            if take(bytes(pending)) is False:
                return False
            for line in lines[1:-1]:
                if take(line) is False:
                    return False
            pending = bytearray(lines[-1])
        if len(pending) > MAX_LINE:
            return True


def _release(sock):
    """Wakes the socket's reader and lets the socket go at once: one shut
    down but still open goes on taking a flood into its buffer, and its
    peer's writes only stall. The descriptor number stays taken by /dev/null
    until close(), so no call still using it can reach another file."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        null = os.open(os.devnull, os.O_RDWR)
    except OSError:
        return  # out of descriptors: shut down is all it gets
    try:
        os.dup2(null, sock.fileno(), inheritable=False)
    except OSError:
        pass
    finally:
        os.close(null)


class Connection:
    """A client: the request connection, then the notification connection
    from the same local address (the server pairs them by it).

    Usable at once: a request sent before the server has paired the two
    connections is answered once it has. With on_notification, each
    notification is handed to it on a thread of the connection, and None
    once when the notification connection ends; it may send requests and
    close the connection. Without, notifications wait for
    next_notification() or notifications(): when one would make more than
    max_queued_notifications wait, or more than max_queued_bytes of them
    (both lines with their newlines), the connection ends and end_reason
    says so. Raises OSError when a connection cannot be made within timeout
    seconds.
    """

    def __init__(self, host=DEFAULT_HOST, port=REQUEST_PORT, timeout=2.0, on_notification=None,
                 max_queued_bytes=MAX_QUEUED_BYTES,
                 max_queued_notifications=MAX_QUEUED_NOTIFICATIONS):
        self._requests = socket.create_connection((host, port), timeout=timeout)
        try:
            local = self._requests.getsockname()[0]
            self._notifications = socket.create_connection(
                (host, port + 1), timeout=timeout, source_address=(local, 0))
        except OSError:
            self._requests.close()
            raise
        for s in (self._requests, self._notifications):
            s.settimeout(None)
        self._requests.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._local = local
        self._on_notification = on_notification
        self._max_bytes = max_queued_bytes
        self._max_count = max_queued_notifications
        self._turn = threading.Lock()
        self._state = threading.Condition()
        self._closed = False   # by close(): nothing more is given
        self._shut = False     # by close() or a limit: both connections shut down
        self._requests_ended = False
        self._notifications_ended = False
        self._reason = None
        self._waiting = False
        self._reply = None
        self._queue = collections.deque()
        self._queued_bytes = 0
        self._dropped = 0
        self._readers = [threading.Thread(target=self._read_replies, daemon=True),
                         threading.Thread(target=self._read_notifications, daemon=True)]
        for reader in self._readers:
            reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def local_address(self):
        """The local address both connections come from."""
        return self._local

    @property
    def is_open(self):
        """False once closed or once the server has ended a connection."""
        with self._state:
            return self._reason is None

    @property
    def end_reason(self):
        """Why the connection ended, the first cause only; None while it is
        open."""
        with self._state:
            return self._reason

    @property
    def dropped_replies(self):
        """Reply lines that came while no request waited: a handler that
        replied twice, or late, after its request had timed out."""
        with self._state:
            return self._dropped

    def request(self, method, resource, body=None, timeout=2.0):
        """Sends ``METHOD RESOURCE\\nBODY`` in one write and gives the Reply.

        body is a dict (encoded), a text already in the dialect, or None.
        timeout covers the send and the reply. Raises RequestTimeout when no
        reply comes in time, ConnectionClosed when the connection is or
        becomes closed, or when the send is not done in time (the connection
        is then ended: part of the request may have gone), and ValueError for
        a request longer than MAX_REQUEST bytes.
        """
        if isinstance(body, dict):
            body = encode(body)
        data = ("%s %s\n%s" % (method, resource, body or "")).encode("utf-8")
        if len(data) > MAX_REQUEST:
            raise ValueError("a request is at most %d bytes" % MAX_REQUEST)
        with self._turn:
            deadline = None if timeout is None else time.monotonic() + max(timeout, 0)
            with self._state:
                if self._shut or self._requests_ended:
                    raise ConnectionClosed(self._reason or "the connection is closed")
                # Waiting before the send, so that no reply can come in between.
                self._waiting = True
                self._reply = None
            failure = self._send_within(data, deadline)
            if failure is not None:
                with self._state:
                    self._waiting = False
                self._end(failure)
                raise ConnectionClosed(self.end_reason)
            with self._state:
                self._state.wait_for(
                    lambda: self._reply is not None or self._shut or self._requests_ended,
                    None if deadline is None else max(deadline - time.monotonic(), 0))
                self._waiting = False
                line, self._reply = self._reply, None
                if line is not None:
                    return Reply(line, _decoded(line))
                if self._shut or self._requests_ended:
                    raise ConnectionClosed(self._reason or "the connection ended before a reply")
                raise RequestTimeout("no reply within %s s" % timeout)

    def _send_within(self, data, deadline):
        """None once data is sent, else why not. The socket stays blocking
        for the reply reader's receive; each send only takes what fits."""
        view = memoryview(data)
        while view:
            try:
                view = view[self._requests.send(view, socket.MSG_DONTWAIT):]
                continue
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                return _SEND_FAILED
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return _SEND_TIMED_OUT
            try:
                _, writable, _ = select.select([], [self._requests], [], left)
            except (OSError, ValueError):
                return _SEND_FAILED
            if not writable:
                return _SEND_TIMED_OUT
        return None

    def next_notification(self, timeout=None):
        """The oldest notification not yet taken, waiting up to timeout
        seconds (None: without end); None when none came in time. Those
        queued before an end by the server or by a limit are still given;
        then, and at once after close(), raises ConnectionClosed."""
        with self._state:
            self._state.wait_for(
                lambda: self._queue or self._shut or self._notifications_ended, timeout)
            if self._queue and not self._closed:
                n, size = self._queue.popleft()
                self._queued_bytes -= size
                return n
            if self._shut or self._notifications_ended:
                raise ConnectionClosed(self._reason or "no more notifications")
            return None

    def notifications(self, timeout=None):
        """Iterates over the notifications as they come, until the
        connection ends or, with a timeout, until none comes for timeout
        seconds."""
        while True:
            try:
                n = self.next_notification(timeout)
            except ConnectionClosed:
                return
            if n is None:
                return
            yield n

    def _end(self, reason):
        """Records the reason unless one is there, and shuts both
        connections so that the server sees the end and every wait wakes."""
        with self._state:
            if self._reason is None:
                self._reason = reason
            if self._shut:
                return
            self._shut = True
            self._state.notify_all()
        for s in (self._requests, self._notifications):
            _release(s)

    def close(self):
        """Ends both connections and wakes every waiting call; any thread,
        any number of times."""
        with self._state:
            if self._closed:
                return
            self._closed = True
        self._end(CLOSED_BY_CLIENT)
        for reader in self._readers:
            if reader is not threading.current_thread():
                reader.join()
        self._requests.close()
        self._notifications.close()

    def _take_reply(self, line):
        with self._state:
            if not self._waiting or self._reply is not None:
                self._dropped += 1
                return
            self._reply = line.decode("utf-8", "replace")
            self._state.notify_all()

    def _reader_ended(self, too_long, flag):
        if too_long:
            self._end(_LINE_TOO_LONG)
        with self._state:
            setattr(self, flag, True)
            if self._reason is None:
                self._reason = ENDED_BY_SERVER
            self._state.notify_all()

    def _read_replies(self):
        too_long = _read_lines(self._requests, self._take_reply)
        self._reader_ended(too_long, "_requests_ended")

    def _queue_full(self):
        return "the notification queue is full (limit %d notifications, %d bytes)" % (
            self._max_count, self._max_bytes)

    def _deliver(self, n, size):
        """False when the notification ended the connection."""
        if self._on_notification is not None:
            self._on_notification(n)
            return True
        with self._state:
            if self._shut:
                return False
            fits = (len(self._queue) < self._max_count
                    and self._queued_bytes + size <= self._max_bytes)
            if fits:
                self._queue.append((n, size))
                self._queued_bytes += size
                self._state.notify_all()
                return True
        self._end(self._queue_full())
        return False

    def _read_notifications(self):
        head = []

        def take(line):
            if not head:
                head.append(line)
                return True
            first = head.pop()
            method, _, resource = first.decode("utf-8", "replace").partition(" ")
            text = line.decode("utf-8", "replace")
            return self._deliver(Notification(method, resource, text, _decoded(text)),
                                 len(first) + len(line) + 2)

        too_long = _read_lines(self._notifications, take)
        self._reader_ended(too_long, "_notifications_ended")
        if self._on_notification is not None:
            self._on_notification(None)
