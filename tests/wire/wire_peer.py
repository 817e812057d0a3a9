#!/usr/bin/python3
"""The Python side of the interop tests, built on tools/python/kvwire.py.

  wire_peer.py exchange tcp|rudp PORT KINDS_FILE   one frame of every kind each way
  wire_peer.py table MALFORMED_FILE                 each row's outcome: `name accept|reject`
  wire_peer.py lookup PORT NAME                     the lookup's answer, printed with repr
  wire_peer.py documented                           the hex of each frame docs/wire.md shows
Exit 0 when every check held; the failures are printed otherwise.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "python"))
import kvwire  # noqa: E402

TYPE_FROM_PYTHON = 601
TYPE_FROM_CPP = 602
TYPE_BURST = 603  # a sequence number; the server answers each with TYPE_BURST_ECHO
TYPE_BURST_ECHO = 604
BURST = 50
KIND_METHOD = {"long": "int", "ulong": "uint"}  # the library stores both in 32 bits


def parse_value(kind, text):
    if kind in ("string", "bytes", "compressed"):
        form, _, argument = text.partition(":")
        if form == "hex":
            return bytes.fromhex(argument)
        if form == "ramp":
            return bytes((31 * i + 7) % 256 for i in range(int(argument)))
        if form == "squares":
            return bytes(i * i % 251 for i in range(int(argument)))
        raise ValueError("unknown value form " + text)
    if kind == "bool":
        return text == "1"
    if kind in ("float", "double"):
        return float(text)
    return int(text)


def load_kinds(path):
    kinds = []
    for line in open(path, encoding="utf-8"):
        fields = line.split("#", 1)[0].split()
        if fields:
            kinds.append((fields[0], parse_value(fields[0], fields[1])))
    return kinds


def write_kinds(packet, kinds):
    for kind, value in kinds:
        getattr(packet, "write_" + KIND_METHOD.get(kind, kind))(value)
    return packet


def exchange(transport, port, kinds_file):
    kinds = load_kinds(kinds_file)
    peer_class = kvwire.TcpPeer if transport == "tcp" else kvwire.RudpPeer
    failures = []
    with peer_class("127.0.0.1", port, 10) as peer:
        sent = write_kinds(kvwire.Packet(TYPE_FROM_PYTHON), kinds)
        peer.send(sent)
        reply = peer.recv(20)
        # Frames back to back in one write (TCP) or one flush (ENet), answered in order.
        peer.send([kvwire.Packet(TYPE_BURST).write_int(i).write_string("burst")
                   for i in range(BURST)])
        echoes = []
        while len(echoes) < BURST:
            echo = peer.recv(20)
            if echo is None:
                break  # one time-out is enough: the rest would only wait as long again
            echoes.append(echo)
    if reply is None:
        print("no reply within 20 s")
        return 1
    numbers = [(e.type, e.read_int()) for e in echoes]
    if numbers != [(TYPE_BURST_ECHO, i) for i in range(BURST)]:
        failures.append("burst echoes %r" % (numbers,))
    # The library's TCP sender stamps its mark into the subtype; reliable UDP carries it as is.
    subtype = kvwire.TCP_SEND_MARK if transport == "tcp" else kvwire.DEFAULT_SUBTYPE
    expected = write_kinds(kvwire.Packet(TYPE_FROM_CPP, subtype), kinds).to_bytes()
    got = reply.to_bytes()
    if got != expected:
        first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                     min(len(got), len(expected)))
        failures.append("reply of %d bytes differs from the expected %d at offset %d"
                        % (len(got), len(expected), first))
    for kind, value in kinds:
        try:
            method = getattr(reply, "read_" + KIND_METHOD.get(kind, kind))
            read = method(len(value)) if kind == "compressed" else method()
            if kind == "string":
                read = read.encode("utf-8")
            if read != value:
                failures.append("%s: read %r, expected %r" % (kind, read[:40], value[:40]))
        except ValueError as error:
            failures.append("%s: %s" % (kind, error))
    if reply.unread != 0:
        failures.append("%d bytes left unread" % reply.unread)
    for failure in failures:
        print(failure)
    print("exchange over %s: %d values, %d bytes sent, %d received"
          % (transport, len(kinds), len(sent), len(reply)))
    return 1 if failures else 0


def parse_payload(tokens):
    data = bytearray()
    for token in tokens:
        byte, _, times = token.partition("*")
        data += bytes.fromhex(byte) * (int(times) if times else 1)
    return bytes(data)


def read_one(packet, read):
    kind, _, room = read.partition(":")
    method = getattr(packet, "read_" + kind)
    return method(int(room)) if room else method()


def table(path):
    for line in open(path, encoding="utf-8"):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        name, reads, payload = fields[0], fields[2].split(","), parse_payload(fields[3:])
        packet = kvwire.Packet(0)
        packet._payload[:] = payload
        outcome = "accept"
        try:
            for read in reads[:-1]:
                read_one(packet, read)
        except ValueError:
            outcome = "setup-failed"
        if outcome == "accept":
            position = packet.unread
            try:
                read_one(packet, reads[-1])
            except ValueError:
                outcome = "reject"
                if packet.unread != position:
                    outcome = "reject-moved"  # a failed read must leave the position alone
        print(name, outcome)
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "exchange":
        return exchange(argv[2], int(argv[3]), argv[4])
    if len(argv) == 3 and argv[1] == "table":
        return table(argv[2])
    if len(argv) == 2 and argv[1] == "documented":
        for packet, expected in kvwire._documented_frames():
            assert packet.to_bytes().hex(" ") == expected
            print(expected)
        return 0
    if len(argv) == 4 and argv[1] == "lookup":
        print(repr(kvwire.lookup("127.0.0.1", int(argv[2]), argv[3], 5)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
