#!/usr/bin/python3
"""A bot on tools/python/kvwire.py's RudpPeer, for kvwire_rudp_test.cpp.

  rudp_bot.py idle PORT SECONDS   echo, no kvwire call for SECONDS, then echo again
  rudp_bot.py dropped PORT        asks the server to drop it, then sends and receives
  rudp_bot.py modes PORT          one frame in each send mode, echoed
Exit 0 when every check held; the failures are printed otherwise.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "python"))
import kvwire  # noqa: E402

TYPE_ECHO = 701  # answered with the same frame
TYPE_DROP_ME = 702  # the server disconnects the sender


def echoed(peer, number, **send):
    peer.send(kvwire.Packet(TYPE_ECHO).write_int(number), **send)
    reply = peer.recv(5)
    return reply is not None and reply.type == TYPE_ECHO and reply.read_int() == number


def idle(port, seconds):
    with kvwire.RudpPeer("127.0.0.1", port, 5) as peer:
        if not echoed(peer, 1):
            print("no echo before the idle time")
            return 1
        time.sleep(seconds)  # the program busy elsewhere: no kvwire call
        try:
            if not echoed(peer, 2):
                print("no echo after %s s idle: the server dropped the peer unnoticed" % seconds)
                return 1
        except ConnectionError as error:
            print("dropped while idle: %s" % error)
            return 1
    return 0


def raises_connection_error(call):
    try:
        call()
    except ConnectionError:
        return True
    return False


def dropped(port):
    failures = []
    peer = kvwire.RudpPeer("127.0.0.1", port, 5)
    if not echoed(peer, 1):
        print("no echo before the drop")
        return 1
    peer.send(kvwire.Packet(TYPE_DROP_ME))
    deadline = time.monotonic() + 10
    while peer.connected and time.monotonic() < deadline:
        time.sleep(0.05)  # no send or recv while the server's notice arrives
    if not raises_connection_error(lambda: peer.send(kvwire.Packet(TYPE_ECHO).write_int(2))):
        failures.append("send after the drop raised no ConnectionError")
    if not raises_connection_error(lambda: peer.recv(1)):
        failures.append("recv after the drop raised no ConnectionError")
    if peer.connected:
        failures.append("still connected 10 s after the server's notice")
    peer.close()
    print("\n".join(failures))
    return 1 if failures else 0


def modes(port):
    failures = []
    with kvwire.RudpPeer("127.0.0.1", port, 5) as peer:
        for number, mode in enumerate((kvwire.SEND_RELIABLE, kvwire.SEND_UNRELIABLE,
                                       kvwire.SEND_UNSEQUENCED)):
            if not echoed(peer, number, mode=mode):  # loopback loses nothing
                failures.append("no echo of mode %d" % mode)
        if not echoed(peer, 9, flags=1):  # an earlier caller's raw ENet flag: reliable
            failures.append("no echo of raw ENet flags")
        try:
            peer.send(kvwire.Packet(TYPE_ECHO), mode=7)
            failures.append("an unknown mode was sent")
        except ValueError:
            pass
    print("\n".join(failures))
    return 1 if failures else 0


def main(argv):
    if len(argv) == 3 and argv[0] == "idle":
        return idle(int(argv[1]), float(argv[2]))
    if len(argv) == 2 and argv[0] == "dropped":
        return dropped(int(argv[1]))
    if len(argv) == 2 and argv[0] == "modes":
        return modes(int(argv[1]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
