#!/usr/bin/env python3
"""probe.py: one check of a loopback peer, for peers_smoke.sh.

  probe.py echo tcp|udp PORT              random bytes come back unchanged
  probe.py banner PORT                    the banner line, then an echo
  probe.py http PROXY TARGET [USER PASS]  CONNECT (Basic when USER given), then an echo
  probe.py socks PROXY TARGET [USER PASS] SOCKS5 CONNECT, then an echo
  probe.py segments PROXY TARGET          a refused CONNECT's reply arrives in pieces

A target checked for its banner is named by a TARGET of the form bPORT.
Exit status 0 when the check holds; otherwise a message and status 1.
"""
import base64
import os
import re
import socket
import struct
import sys

HOST = "127.0.0.1"
TIMEOUT = 3


def fail(msg):
    print("probe: " + msg, file=sys.stderr)
    sys.exit(1)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            fail("connection closed after %d of %d bytes" % (len(data), n))
        data += part
    return data


def check_echo(sock):
    payload = os.urandom(3000)
    sock.sendall(payload)
    if recv_exact(sock, len(payload)) != payload:
        fail("echoed bytes differ")


def check_target(sock, target):
    """TARGET bPORT: the banner comes first."""
    if target.startswith("b"):
        want = (os.environ["STRAND_BANNER"] + "\r\n").encode()
        got = recv_exact(sock, len(want))
        if got != want:
            fail("banner %r, expected %r" % (got, want))
    check_echo(sock)


def target_port(target):
    return int(target.lstrip("b"))


def read_reply_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(1)
        if not part:
            fail("proxy closed before the end of its reply: %r" % data)
        data += part
    return data.decode("latin-1")


def http_connect(proxy, target, creds):
    sock = socket.create_connection((HOST, int(proxy)), timeout=TIMEOUT)
    hostport = "%s:%d" % (HOST, target_port(target))
    req = "CONNECT %s HTTP/1.1\r\nHost: %s\r\n" % (hostport, hostport)
    if creds:
        token = base64.b64encode(("%s:%s" % tuple(creds)).encode()).decode()
        req += "Proxy-Authorization: Basic %s\r\n" % token
    sock.sendall((req + "\r\n").encode())
    head = read_reply_head(sock)
    status = head.split(" ", 2)[1] if " " in head else "?"
    if status != "200":
        fail("CONNECT %s answered %s" % (hostport, status))
    check_target(sock, target)


def socks_connect(proxy, target, creds):
    sock = socket.create_connection((HOST, int(proxy)), timeout=TIMEOUT)
    method = 2 if creds else 0
    sock.sendall(bytes([5, 1, method]))
    sel = recv_exact(sock, 2)
    if sel != bytes([5, method]):
        fail("method selection %s" % sel.hex())
    if creds:
        user, password = (c.encode() for c in creds)
        sock.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
        status = recv_exact(sock, 2)
        if status[1] != 0:
            fail("user/password refused: %s" % status.hex())
    sock.sendall(bytes([5, 1, 0, 1]) + socket.inet_aton(HOST) + struct.pack(">H", target_port(target)))
    reply = recv_exact(sock, 10)
    if reply[:2] != b"\x05\x00":
        fail("CONNECT reply %s" % reply.hex())
    check_target(sock, target)


def segments(proxy, target):
    """The proxy's 407 (several KB with its page) must come in more than one
    read, none larger than one segment."""
    sock = socket.create_connection((HOST, int(proxy)), timeout=TIMEOUT)
    hostport = "%s:%d" % (HOST, target_port(target))
    sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (hostport, hostport)).encode())
    sizes, data, total = [], b"", None
    while total is None or len(data) < total:
        part = sock.recv(65536)
        if not part:
            break
        sizes.append(len(part))
        data += part
        end = data.find(b"\r\n\r\n")
        if total is None and end >= 0:
            length = re.search(rb"(?im)^content-length:\s*(\d+)", data[:end])
            total = end + 4 + (int(length.group(1)) if length else 0)
    if not data.startswith(b"HTTP/1.1 407"):
        fail("expected a 407 reply, got %r" % data[:40])
    if len(sizes) < 2 or max(sizes) > 1448:
        fail("reply of %d bytes came in reads of %s" % (len(data), sizes))


def main(argv):
    if len(argv) < 3:
        fail(__doc__)
    kind = argv[1]
    if kind == "echo" and argv[2] == "tcp":
        check_echo(socket.create_connection((HOST, int(argv[3])), timeout=TIMEOUT))
    elif kind == "echo" and argv[2] == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(TIMEOUT)
        for size in (1, 1400, 9000):
            payload = os.urandom(size)
            sock.sendto(payload, (HOST, int(argv[3])))
            got, _ = sock.recvfrom(65536)
            if got != payload:
                fail("datagram of %d bytes came back as %d bytes" % (size, len(got)))
    elif kind == "banner":
        check_target(socket.create_connection((HOST, int(argv[2])), timeout=TIMEOUT), "b")
    elif kind == "http":
        http_connect(argv[2], argv[3], argv[4:6])
    elif kind == "socks":
        socks_connect(argv[2], argv[3], argv[4:6])
    elif kind == "segments":
        segments(argv[2], argv[3])
    else:
        fail(__doc__)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except OSError as e:
        fail(str(e))
