#!/usr/bin/env python3
"""The ceiling of a proxy: a native Linux client doing the benches' windowed
echo through it (blocking calls, 64 KB reads, no select), median MB/s of
three rounds. Usage: native_relay.py http|socks5 PROXY_PORT TARGET_PORT TOTAL_MB"""
import socket
import statistics
import struct
import sys
import time

CHUNK = 16 * 1024
WINDOW = 256 * 1024


def open_tunnel(mode, proxy, target):
    s = socket.create_connection(("127.0.0.1", proxy))
    if mode == "http":
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, target))
        reply = b""
        while b"\r\n\r\n" not in reply:
            part = s.recv(65536)
            if not part:
                raise RuntimeError("proxy closed")
            reply += part
        if b" 200" not in reply.split(b"\r\n")[0]:
            raise RuntimeError(reply.split(b"\r\n")[0].decode())
        return s, len(reply) - reply.index(b"\r\n\r\n") - 4
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise RuntimeError("method refused")
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", target))
    reply = b""
    while len(reply) < 10:
        reply += s.recv(10 - len(reply))
    if reply[1] != 0:
        raise RuntimeError("connect refused")
    return s, 0


def one_round(mode, proxy, target, total):
    data = bytes((i * 2654435761 >> 13) & 0xFF for i in range(CHUNK))
    s, received = open_tunnel(mode, proxy, target)
    sent = 0
    start = time.perf_counter()
    while received < total:
        if sent < total and sent - received < WINDOW:
            s.sendall(data)
            sent += CHUNK
            continue
        part = s.recv(65536)
        if not part:
            break
        received += len(part)
    seconds = time.perf_counter() - start
    s.close()
    return total / (1024 * 1024) / seconds if received >= total else 0.0


def main():
    mode, proxy, target, total_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rates = [one_round(mode, proxy, target, total_mb << 20) for _ in range(3)]
    print("%.1f" % statistics.median(rates))


if __name__ == "__main__":
    main()
