#!/usr/bin/env python3
"""Sends one connect request to a gateway in two TCP segments, the first holding only the first
byte of the length field, reads the connect confirmation and disconnects.

    split_telegram.py <address> <port>

The second part is written only once the first has been acknowledged (nothing left in the send
queue), so the two cannot travel in one segment. Prints the confirmation's bytes in hexadecimal;
exit status 0 when it is the accepting confirmation of message id 1."""
import fcntl
import socket
import struct
import sys
import termios
import time

# Connect request of a CAN gateway (code 0x0201, message id 1, no data) and its disconnect request.
CONNECT = bytes.fromhex("05 00 01 02 01 00 02")
ACCEPTED = bytes.fromhex("06 00 01 82 01 00 00 82")
DISCONNECT = bytes.fromhex("05 00 02 02 00 00 00")


def wait_sent(sock, deadline):
    """Waits until every byte written so far has been acknowledged by the peer."""
    while time.monotonic() < deadline:
        pending = struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        if pending == 0:
            return True
        time.sleep(0.001)
    return False


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def main():
    if len(sys.argv) != 3 or not sys.argv[1].startswith("127."):
        print("usage: split_telegram.py <127.x.y.z> <port>", file=sys.stderr)
        return 2
    deadline = time.monotonic() + 10
    with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(CONNECT[:1])
        if not wait_sent(sock, deadline):
            print("first part not acknowledged", file=sys.stderr)
            return 1
        sock.sendall(CONNECT[1:])
        answer = read_exactly(sock, len(ACCEPTED))
        print(answer.hex(" "))
        sock.sendall(DISCONNECT)
        read_exactly(sock, 8)
    return 0 if answer == ACCEPTED else 1


if __name__ == "__main__":
    sys.exit(main())
