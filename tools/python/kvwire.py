#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A peer of KvNetLib for tools, bots and tests: its frames, typed values, transports and the
name-lookup exchange, in one file.

    import kvwire
    peer = kvwire.TcpPeer("127.0.0.1", 7000, timeout=5)
    peer.send(kvwire.Packet(1).write_int(42).write_string("hello"))
    reply = peer.recv(timeout=5)            # a Packet, or None on time-out
    print(reply.type, reply.read_string())

Standard library only, plus Debian's python3-lzo for compressed blocks and python3-enet for
reliable UDP (each imported when first used). docs/wire.md describes every format.

Every write returns the packet, so writes chain. A value that does not fit its encoding, its
frame or a reader's limit raises ValueError; so does every read that does not fit what is
there, and a failed read leaves the read position where it was. Run with --selftest for an
offline round trip of every value kind.
"""

import collections
import select
import socket
import struct
import sys
import threading
import time
import weakref

HEAD_SIZE = 12  # length, type, subtype: little-endian int32 each
DEFAULT_SUBTYPE = 778977  # what a sender stores; the library's TCP sender stamps TCP_SEND_MARK
TCP_SEND_MARK = 771128
MAX_FRAME_SIZE = 512000  # the largest frame any reader of the library takes
DEFAULT_MAX_PACKET_SIZE = 262144  # the largest frame a TCP connection takes unless raised
STRING_READ_LIMIT = 1024  # bytes a string read takes, terminator included
MAX_STRING_LENGTH = STRING_READ_LIMIT - 1
RUDP_CHANNELS = 128  # what the library's own reliable-UDP clients open
# The send modes of the library's hosts (KV_SEND_* in kvhost.h), for RudpPeer.send(mode=...).
SEND_RELIABLE = 0  # reliable and ordered: what a send without a mode does
SEND_UNRELIABLE = 1  # KV_SEND_UNRELIABLE: may be lost; a stale one is dropped on arrival
SEND_UNSEQUENCED = 2  # KV_SEND_UNSEQUENCED: may be lost, arrives in any order
LOOKUP_PORT = 1928
LOOKUP_REQUEST_TYPE = 1001
LOOKUP_REPLY_TYPE = 1002

_INT32 = struct.Struct("<i")


def _lzo():
    try:
        import lzo
    except ImportError as error:
        raise RuntimeError("compressed blocks need python3-lzo (apt-get install python3-lzo), "
                           "which installs for Debian's /usr/bin/python3; this is %s"
                           % sys.executable) from error
    return lzo


def _enet():
    try:
        import enet
    except ImportError as error:
        raise RuntimeError("reliable UDP needs python3-enet (apt-get install python3-enet), "
                           "which installs for Debian's /usr/bin/python3; this is %s"
                           % sys.executable) from error
    return enet


def _text_bytes(text):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise ValueError("a string cannot hold a zero byte: the reader stops there")
    if len(data) > MAX_STRING_LENGTH:
        raise ValueError("string of %d bytes; the reader takes at most %d"
                         % (len(data), MAX_STRING_LENGTH))
    return data


class Packet:
    """One frame: type, subtype and a payload of typed values.

    Writes append to the payload; reads consume it from the start, in the order of writing.
    """

    def __init__(self, type, subtype=DEFAULT_SUBTYPE):
        for word in (type, subtype):
            if not -2**31 <= word < 2**31:
                raise ValueError("type and subtype are int32, not %r" % (word,))
        self.type = type
        self.subtype = subtype
        self._payload = bytearray()
        self._read = 0

    # -- the frame ---------------------------------------------------------------------------

    @property
    def payload(self):
        return bytes(self._payload)

    def __len__(self):
        """The length of the frame, head included."""
        return HEAD_SIZE + len(self._payload)

    def to_bytes(self):
        return _INT32.pack(len(self)) + _INT32.pack(self.type) + _INT32.pack(self.subtype) \
            + bytes(self._payload)

    @classmethod
    def from_bytes(cls, data):
        """The packet of one whole frame; ValueError when `data` is not exactly one."""
        data = bytes(data)
        if len(data) < HEAD_SIZE:
            raise ValueError("frame of %d bytes is shorter than its %d-byte head"
                             % (len(data), HEAD_SIZE))
        length, type, subtype = struct.unpack_from("<iii", data)
        if length != len(data):
            raise ValueError("length word %d, but the frame has %d bytes" % (length, len(data)))
        if length > MAX_FRAME_SIZE:
            raise ValueError("frame of %d bytes is above the %d-byte ceiling"
                             % (length, MAX_FRAME_SIZE))
        packet = cls(type, subtype)
        packet._payload[:] = data[HEAD_SIZE:]
        return packet

    # -- writes ------------------------------------------------------------------------------

    def _put(self, data):
        if len(self) + len(data) > MAX_FRAME_SIZE:
            raise ValueError("%d more bytes do not fit in a frame of at most %d"
                             % (len(data), MAX_FRAME_SIZE))
        self._payload += data
        return self

    @staticmethod
    def _encode(fmt, value):
        try:
            return struct.pack(fmt, value)
        except struct.error as error:
            raise ValueError("%r does not fit %s: %s" % (value, fmt, error)) from None

    def _pack(self, fmt, value):
        return self._put(self._encode(fmt, value))

    def write_int(self, value):
        return self._pack("<i", value)

    def write_uint(self, value):
        return self._pack("<I", value)

    def write_int64(self, value):
        """8 bytes: the library's WriteInt64; its long is write_int."""
        return self._pack("<q", value)

    def write_uint64(self, value):
        """8 bytes: the library's WriteUInt64; its unsigned long is write_uint."""
        return self._pack("<Q", value)

    def write_short(self, value):
        return self._pack("<h", value)

    def write_ushort(self, value):
        return self._pack("<H", value)

    def write_byte(self, value):
        return self._pack("<B", value)

    def write_char(self, value):
        return self._pack("<b", value)

    def write_bool(self, value):
        if not isinstance(value, bool):
            raise ValueError("write_bool takes True or False, not %r" % (value,))
        return self._put(b"\x01" if value else b"\x00")

    def write_float(self, value):
        # struct rounds to single precision; only infinity out of range is refused by it.
        return self._pack("<f", value)

    def write_double(self, value):
        return self._pack("<d", value)

    def write_string(self, text):
        """Count n+1, the n bytes (UTF-8 for a str) and a zero byte."""
        data = _text_bytes(text)
        return self._put(_INT32.pack(len(data) + 1) + data + b"\0")

    def write_bytes(self, data):
        """A counted run: count n, then the n bytes."""
        data = bytes(data)
        return self._put(_INT32.pack(len(data)) + data)

    def write_old(self, value):
        """The old two-word integer: the width 4, then the value."""
        return self._put(_INT32.pack(4) + self._encode("<i", value))

    def write_compressed(self, data):
        """A compressed block: count c, then c bytes of one LZO1X-1 stream; an empty input
        gives an empty block (count 0). The size before compression is not stored."""
        data = bytes(data)
        block = _lzo().compress(data, 1, False) if data else b""
        return self._put(_INT32.pack(len(block)) + block)

    # -- reads -------------------------------------------------------------------------------

    @property
    def unread(self):
        return len(self._payload) - self._read

    def rewind(self):
        self._read = 0
        return self

    def _take(self, size, what):
        if size > self.unread:
            raise ValueError("%s needs %d bytes, %d left" % (what, size, self.unread))
        start = self._read
        self._read += size
        return bytes(self._payload[start:self._read])

    def _unpack(self, fmt):
        return struct.unpack(fmt, self._take(struct.calcsize(fmt), fmt))[0]

    def _count(self, what):
        # The count and what it counts are read as one value: on failure neither is consumed.
        if self.unread < 4:
            raise ValueError("%s needs a 4-byte count, %d left" % (what, self.unread))
        count = _INT32.unpack_from(self._payload, self._read)[0]
        if count < 0:
            raise ValueError("%s with a negative count %d" % (what, count))
        if count > self.unread - 4:
            raise ValueError("%s counts %d bytes, %d left" % (what, count, self.unread - 4))
        return count

    def read_int(self):
        return self._unpack("<i")

    def read_uint(self):
        return self._unpack("<I")

    def read_int64(self):
        return self._unpack("<q")

    def read_uint64(self):
        return self._unpack("<Q")

    def read_short(self):
        return self._unpack("<h")

    def read_ushort(self):
        return self._unpack("<H")

    def read_byte(self):
        return self._unpack("<B")

    def read_char(self):
        return self._unpack("<b")

    def read_bool(self):
        return self._take(1, "bool") != b"\x00"  # any byte but zero is true

    def read_float(self):
        return self._unpack("<f")

    def read_double(self):
        return self._unpack("<d")

    def read_string(self, raw=False):
        """The text up to its first zero byte, as the library reads it: a count of at most
        1024, terminator included. A str decoded from UTF-8, or the bytes with raw=True."""
        count = self._count("string")
        if count > STRING_READ_LIMIT:
            raise ValueError("string counts %d bytes; a reader takes at most %d"
                             % (count, STRING_READ_LIMIT))
        data = self._payload[self._read + 4:self._read + 4 + count]
        text = bytes(data).split(b"\0", 1)[0]
        if not raw:
            text = text.decode("utf-8")  # UnicodeDecodeError is a ValueError
        self._read += 4 + count
        return text

    def read_bytes(self, max_size=None):
        """A counted run; `max_size`, when given, is the room the reader has for it."""
        count = self._count("byte run")
        if max_size is not None and count > max_size:
            raise ValueError("byte run of %d bytes, room for %d" % (count, max_size))
        self._read += 4
        return self._take(count, "byte run")

    def read_old(self):
        """The old two-word integer; like the library, the width word is skipped unread."""
        if self.unread < 8:
            raise ValueError("old-style integer needs 8 bytes, %d left" % self.unread)
        self._read += 4
        return self._unpack("<i")

    def read_compressed(self, max_size):
        """A compressed block, decompressed; `max_size` bounds its size before compression,
        which the block does not carry."""
        count = self._count("compressed block")
        block = bytes(self._payload[self._read + 4:self._read + 4 + count])
        if count == 0:
            data = b""
        elif max_size <= 0:
            raise ValueError("no room to decompress into")
        else:
            lzo = _lzo()
            try:
                data = lzo.decompress(block, False, max_size)
            except lzo.error as error:
                raise ValueError("compressed block does not decompress into %d bytes: %s"
                                 % (max_size, error)) from None
        self._read += 4 + count
        return data

    def __repr__(self):
        return "Packet(type=%d, subtype=%d, %d payload bytes)" % (
            self.type, self.subtype, len(self._payload))


def check_length_word(length):
    """ValueError unless `length` is a length word a frame of the library can have."""
    if length < HEAD_SIZE or length > MAX_FRAME_SIZE:
        raise ValueError("length word %d outside %d..%d; the stream is out of step"
                         % (length, HEAD_SIZE, MAX_FRAME_SIZE))


class TcpPeer:
    """A TCP connection to a server of the library: frames back to back, each led by its
    length word. ConnectionError when the server closes; ValueError when it sends a length
    word no frame can have (the connection is then of no further use)."""

    def __init__(self, host, port, timeout=5.0):
        self._socket = socket.create_connection((host, port), timeout)
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._timeout = timeout
        self._pending = bytearray()  # bytes of a frame not complete yet

    def send(self, packet):
        """Sends the whole frame, or a list of frames in one write; TimeoutError when the
        server takes none of it for `timeout` seconds (a server whose queue is full stops
        reading)."""
        packets = packet if isinstance(packet, (list, tuple)) else [packet]
        self._socket.settimeout(self._timeout)
        self._socket.sendall(b"".join(p.to_bytes() for p in packets))

    def recv(self, timeout=5.0):
        """The next whole frame as a Packet, or None when it has not come within `timeout`
        seconds (what arrived of it is kept for the next call)."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self._pending) >= 4:
                length = _INT32.unpack_from(self._pending)[0]
                check_length_word(length)
                if len(self._pending) >= length:
                    frame = bytes(self._pending[:length])
                    del self._pending[:length]
                    return Packet.from_bytes(frame)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._socket.settimeout(left)
            try:
                data = self._socket.recv(1 << 16)
            except socket.timeout:
                return None
            if not data:
                raise ConnectionError("the server closed the connection"
                                      + (" in the middle of a frame" if self._pending else ""))
            self._pending += data

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RudpPeer:
    """A reliable-UDP (ENet) connection to a server of the library: one frame per ENet
    packet, sent reliable on channel 0 unless told otherwise. ConnectionError when the
    connection cannot be made within `timeout` seconds, and from `send` and `recv` once it has
    ended (the frames that arrived before the end are still returned by `recv` first).

    A thread of the peer's own services ENet while the connection is open, so the peer answers
    the server's pings and keeps its acknowledgements going while the program does something
    else: an idle bot stays connected. Every ENet call is made under one lock; a peer may be
    used from several threads. `close` ends the thread; so does dropping the last reference
    to an open peer, whose connection then ends by the server's time-out."""

    SERVICE_INTERVAL = 0.05  # the longest ENet waits for a service while nothing arrives

    def __init__(self, host, port, timeout=5.0):
        enet = _enet()
        self._enet = enet
        self._host = enet.Host(None, 1, 0, 0, 0)
        self._peer = self._host.connect(enet.Address(host.encode(), port), RUDP_CHANNELS, 0)
        self._lock = threading.Lock()  # ENet's host and peer are not thread-safe
        self._changed = threading.Condition(self._lock)
        self._received = collections.deque()
        self._ended = None  # why the connection is over, once it is
        self._closing = False
        deadline = time.monotonic() + timeout
        while True:
            event = self._service(deadline)
            if event is None:
                self._peer.reset()
                raise ConnectionError("no connection to %s:%d within %s s" % (host, port, timeout))
            if event.type == enet.EVENT_TYPE_CONNECT:
                break
            if event.type == enet.EVENT_TYPE_DISCONNECT:
                raise ConnectionError("%s:%d refused the connection" % (host, port))
        # The thread holds the peer weakly: a peer dropped without close is collected (its
        # connection then times out at the server) instead of being kept alive by its thread.
        self._thread = threading.Thread(
            target=RudpPeer._service_loop, daemon=True, name="kvwire-rudp-%s:%d" % (host, port),
            args=(weakref.ref(self), self._host.socket.fileno(), self.SERVICE_INTERVAL))
        self._thread.start()

    def _service(self, deadline):
        while True:
            left = int((deadline - time.monotonic()) * 1000)
            event = self._host.service(max(0, min(left, 100)))
            if event is not None and event.type != self._enet.EVENT_TYPE_NONE:
                return event
            if left <= 0:
                return None

    @staticmethod
    def _service_loop(peer_ref, fd, interval):
        # Waits for the socket outside the lock, so sends are never held up by the wait.
        while True:
            try:
                select.select([fd], [], [], interval)
            except (OSError, ValueError):
                return  # the socket went with a peer that was collected
            peer = peer_ref()
            if peer is None or not peer._service_once():
                return
            del peer

    def _service_once(self):
        """Takes what ENet has ready; False once there is nothing more to service."""
        with self._lock:
            if self._closing or self._ended is not None:
                return False
            try:
                self._take_events()
            except Exception as error:  # the bindings' own failure ends the connection
                self._end("ENet failed: %s" % error)
            return True

    def _take_events(self):
        """Every event ENet has ready; the caller holds the lock."""
        while True:
            event = self._host.service(0)
            if event is None or event.type == self._enet.EVENT_TYPE_NONE:
                return
            if event.type == self._enet.EVENT_TYPE_RECEIVE:
                self._received.append(event.packet.data)
                self._changed.notify_all()
            elif event.type == self._enet.EVENT_TYPE_DISCONNECT:
                self._end("the server ended the connection")
                return

    def _end(self, reason):
        if self._ended is None:
            self._ended = reason
        self._changed.notify_all()

    @staticmethod
    def _mode_flags(enet, mode):
        if mode == SEND_UNSEQUENCED:
            return enet.PACKET_FLAG_UNSEQUENCED | enet.PACKET_FLAG_UNRELIABLE_FRAGMENT
        if mode == SEND_UNRELIABLE:
            # Fragmented when above a datagram, as the library sends it.
            return enet.PACKET_FLAG_UNRELIABLE_FRAGMENT
        if mode == SEND_RELIABLE:
            return enet.PACKET_FLAG_RELIABLE
        raise ValueError("unknown send mode %r (SEND_RELIABLE, SEND_UNRELIABLE or "
                         "SEND_UNSEQUENCED)" % (mode,))

    def send(self, packet, channel=0, flags=None, mode=None):
        """Queues the frame (or each of a list of frames, one ENet packet each) on `channel`
        and flushes. `mode` is one of the library's send modes (SEND_RELIABLE, the default,
        SEND_UNRELIABLE, SEND_UNSEQUENCED: the values of KV_SEND_*); `flags`, for callers of
        earlier versions, takes raw ENet packet flags instead (there 1 is reliable). Give at
        most one. ConnectionError once the connection has ended; ValueError when ENet refuses
        a packet (for instance on a channel not opened)."""
        if flags is not None and mode is not None:
            raise ValueError("give a send mode or ENet flags, not both")
        if flags is None:
            flags = self._mode_flags(self._enet, SEND_RELIABLE if mode is None else mode)
        with self._lock:
            self._check_open()
            for one in packet if isinstance(packet, (list, tuple)) else [packet]:
                if self._peer.send(channel, self._enet.Packet(one.to_bytes(), flags)) < 0:
                    raise ValueError("ENet refused the packet on channel %d" % channel)
            self._host.flush()

    def _check_open(self):
        if self._ended is not None:
            raise ConnectionError(self._ended)
        if self._closing:
            raise ConnectionError("the peer is closed")

    def recv(self, timeout=5.0):
        """The next frame as a Packet, or None when none has come within `timeout` seconds.
        ConnectionError once the connection has ended and every frame that came before the
        end has been returned."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not self._received:
                self._check_open()
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)
            return Packet.from_bytes(self._received.popleft())

    @property
    def connected(self):
        """False once the connection has ended or the peer is closed."""
        with self._lock:
            return self._ended is None and not self._closing

    def close(self, timeout=1.0):
        """Tells the server and waits up to `timeout` seconds for its acknowledgement."""
        with self._lock:
            if self._closing:
                return
            self._closing = True
            self._changed.notify_all()
        self._thread.join()
        if self._ended is None:
            self._peer.disconnect()
            deadline = time.monotonic() + timeout
            while True:
                event = self._service(deadline)
                if event is None or event.type == self._enet.EVENT_TYPE_DISCONNECT:
                    break
        self._peer = None
        self._host = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def lookup_request(name):
    return Packet(LOOKUP_REQUEST_TYPE).write_string(name)


def decode_lookup_reply(packet):
    """The address of a lookup reply; None when the server does not know the name (negative
    status). ValueError when the reply is not one (another type, no status, no address)."""
    if packet.type != LOOKUP_REPLY_TYPE:
        raise ValueError("reply of type %d, not %d" % (packet.type, LOOKUP_REPLY_TYPE))
    packet.rewind()
    if packet.read_int() < 0:
        return None
    return packet.read_string()


def lookup(host, port, name, timeout=6.0):
    """Asks a name-lookup server for the address of `name` (sent as given; the library's own
    client sends its whole `dns:` address). The address, or None when the name is unknown."""
    with TcpPeer(host, port, timeout) as peer:
        peer.send(lookup_request(name))
        reply = peer.recv(timeout)
    if reply is None:
        raise TimeoutError("no lookup reply from %s:%d within %s s" % (host, port, timeout))
    return decode_lookup_reply(reply)


# -- offline self-test ----------------------------------------------------------------------

def _documented_frames():
    """The frames docs/wire.md shows; tests/wire_interop_test.cpp holds the C++ writers to
    the same bytes."""
    return [
        (Packet(1000).write_int(42).write_string("hi").write_compressed(b"a" * 200),
         "38 00 00 00 e8 03 00 00 e1 e2 0b 00 2a 00 00 00 03 00 00 00 68 69 00 1d 00 00 00 "
         "02 61 61 61 61 61 20 93 10 00 0c 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 11 00 00"),
        (lookup_request("dns:game"),
         "19 00 00 00 e9 03 00 00 e1 e2 0b 00 09 00 00 00 64 6e 73 3a 67 61 6d 65 00"),
        (Packet(LOOKUP_REPLY_TYPE).write_int(0).write_string("10.0.0.5"),
         "1d 00 00 00 ea 03 00 00 e1 e2 0b 00 00 00 00 00 09 00 00 00 "
         "31 30 2e 30 2e 30 2e 35 00"),
        (Packet(LOOKUP_REPLY_TYPE).write_int(-1),
         "10 00 00 00 ea 03 00 00 e1 e2 0b 00 ff ff ff ff"),
    ]


def _selftest():
    block = bytes(i * i % 251 for i in range(3000))
    values = [
        ("int", -123456789), ("uint", 4000000000), ("int64", -5000000000),
        ("uint64", 2**64 - 1), ("short", -2), ("ushort", 65000),
        ("byte", 200), ("char", -100), ("bool", True), ("bool", False), ("float", 1.5),
        ("double", -2.718281828459045), ("string", "kvwire h\u00e9llo"), ("string", ""),
        ("bytes", b"\x00\x01\xfe\xff raw"), ("old", 7), ("compressed", block),
    ]
    packet = Packet(7)
    for kind, value in values:
        getattr(packet, "write_" + kind)(value)
    frame = packet.to_bytes()
    back = Packet.from_bytes(frame)
    assert (back.type, back.subtype) == (7, DEFAULT_SUBTYPE)
    for kind, value in values:
        read = getattr(back, "read_" + kind)
        got = read(len(value)) if kind == "compressed" else read()
        assert got == value, (kind, value, got)
    assert back.unread == 0

    # Encodings as docs/wire.md shows them.
    def encoded(kind, value):
        return getattr(Packet(0), "write_" + kind)(value).payload.hex(" ")
    assert encoded("int", 258) == "02 01 00 00"
    assert encoded("int64", 5000000000) == "00 f2 05 2a 01 00 00 00"
    assert encoded("short", -2) == "fe ff"
    assert encoded("bool", True) == "01"
    assert encoded("string", "abc") == "04 00 00 00 61 62 63 00"
    assert encoded("bytes", b"abc") == "03 00 00 00 61 62 63"
    assert encoded("old", 7) == "04 00 00 00 07 00 00 00"
    assert encoded("compressed", b"") == "00 00 00 00"
    documented = _documented_frames()
    for packet, expected in documented:
        assert packet.to_bytes().hex(" ") == expected, (packet, expected)

    # What does not fit is refused, and a failed read moves nothing.
    refused = [
        lambda: Packet(0).write_int(2**31), lambda: Packet(0).write_uint(-1),
        lambda: Packet(0).write_int64(2**63), lambda: Packet(0).write_uint64(2**64),
        lambda: Packet(0).write_short(40000), lambda: Packet(0).write_byte(256),
        lambda: Packet(0).write_bool(1), lambda: Packet(0).write_string("a\0b"),
        lambda: Packet(0).write_string("x" * 1024), lambda: Packet(2**31),
        lambda: Packet(0).write_bytes(bytes(MAX_FRAME_SIZE - HEAD_SIZE - 3)),
        lambda: Packet.from_bytes(frame[:-1]), lambda: Packet.from_bytes(frame[:11]),
        lambda: Packet.from_bytes(Packet(1).write_int(1).to_bytes() + b"\0"),
        lambda: Packet.from_bytes(b"\x00\x00\x00\x00" + frame[4:]),
        lambda: Packet(0).write_compressed(block).rewind().read_compressed(len(block) - 1),
        lambda: Packet.from_bytes(Packet(0).write_string("x" * 1023).to_bytes()[:-1]),
        lambda: check_length_word(MAX_FRAME_SIZE + 1),
    ]
    for attempt in refused:
        try:
            attempt()
        except ValueError:
            continue
        raise AssertionError("accepted what does not fit: %r" % attempt)
    short = Packet.from_bytes(Packet(0).write_short(9).to_bytes())
    for read in (short.read_int, short.read_string, short.read_bytes, short.read_old):
        try:
            read()
        except ValueError:
            pass
        else:
            raise AssertionError("read past the end")
    assert short.read_short() == 9
    assert Packet(0).write_bytes(bytes(MAX_FRAME_SIZE - HEAD_SIZE - 4)).to_bytes()
    assert decode_lookup_reply(documented[2][0]) == "10.0.0.5"
    assert decode_lookup_reply(documented[3][0]) is None
    _selftest_tcp_framing()
    print("kvwire selftest: %d value kinds round-trip, %d refusals, TCP framing" % (
        len({kind for kind, _ in values}), len(refused)))
    return 0


def _selftest_tcp_framing():
    """TcpPeer against a loopback server that sends two frames in one segment, a third one
    byte at a time, then half of a fourth and closes."""
    import threading
    frames = [Packet(i).write_string("frame %d" % i).write_bytes(bytes(i * 1000)).to_bytes()
              for i in range(1, 5)]
    listener = socket.create_server(("127.0.0.1", 0))
    silence = threading.Event()

    def serve():
        connection, _ = listener.accept()
        with connection:
            connection.sendall(frames[0] + frames[1])
            for i in range(len(frames[2])):
                connection.sendall(frames[2][i:i + 1])
                if i == 6:
                    silence.wait(5)  # the client times out in the middle of the frame
            connection.sendall(frames[3][:len(frames[3]) // 2])
    server = threading.Thread(target=serve)
    server.start()
    with TcpPeer("127.0.0.1", listener.getsockname()[1], 5) as peer:
        got = [peer.recv(5).to_bytes(), peer.recv(5).to_bytes()]
        assert peer.recv(0.2) is None
        silence.set()
        got.append(peer.recv(5).to_bytes())
        assert got == frames[:3]
        try:
            peer.recv(5)
        except ConnectionError as error:
            assert "middle of a frame" in str(error)
        else:
            raise AssertionError("a frame cut by the close was returned")
    server.join()
    listener.close()


if __name__ == "__main__":
    if sys.argv[1:] == ["--selftest"]:
        sys.exit(_selftest())
    print("usage: kvwire.py --selftest   (import it as a module for everything else)",
          file=sys.stderr)
    sys.exit(2)
