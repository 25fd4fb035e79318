#!/usr/bin/env python3
"""socks5log.py PORT LOG: a SOCKS5 proxy that logs the target it is asked for.

No authentication. For each CONNECT it appends "ATYP ADDRESS PORT" to LOG
(ATYP 1, 3 or 4 as RFC 1928 numbers them), then reaches the target: names
under strand.test and localhost are 127.0.0.1 here (no resolver is asked),
IPv6 ::1 is 127.0.0.1 too. It answers 05 00 00 01 0.0.0.0:0 and relays.
"""
import ipaddress
import socket
import sys
import threading


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def where(atyp, addr):
    if atyp == 3:
        name = addr.lower()
        if name == "localhost" or name.endswith(".strand.test"):
            return "127.0.0.1"
        return None
    if atyp == 4:
        return "127.0.0.1" if addr == "::1" else None
    return addr


def serve(conn, log):
    with conn:
        conn.settimeout(30)
        try:
            ver, n = recv_exact(conn, 2)
            recv_exact(conn, n)
            conn.sendall(b"\x05\x00")
            ver, cmd, _, atyp = recv_exact(conn, 4)
            if atyp == 1:
                addr = socket.inet_ntoa(recv_exact(conn, 4))
            elif atyp == 4:
                addr = str(ipaddress.IPv6Address(recv_exact(conn, 16)))
            elif atyp == 3:
                addr = recv_exact(conn, recv_exact(conn, 1)[0]).decode("latin-1")
            else:
                return
            port = int.from_bytes(recv_exact(conn, 2), "big")
            with open(log, "a") as f:
                f.write("%d %s %d\n" % (atyp, addr, port))
            host = where(atyp, addr)
            if host is None:
                conn.sendall(b"\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00")
                return
            try:
                target = socket.create_connection((host, port), timeout=10)
            except OSError:
                conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
                return
            conn.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
            conn.settimeout(None)
            target.settimeout(None)
            t = threading.Thread(target=pipe, args=(target, conn), daemon=True)
            t.start()
            pipe(conn, target)
            t.join()
            target.close()
        except (OSError, EOFError, ValueError):
            pass


def main():
    port, log = int(sys.argv[1]), sys.argv[2]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, log), daemon=True).start()


if __name__ == "__main__":
    main()
