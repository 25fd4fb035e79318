#!/usr/bin/env python3
"""closeproxy.py PORT: a proxy that never opens a tunnel.

Accepts on 127.0.0.1:PORT, reads what the client sends first (an HTTP
CONNECT request or a SOCKS5 greeting) and closes the connection without a
word: the road on which a tunnel ends before it ever opened.
"""
import socket
import sys
import threading


def serve(conn):
    with conn:
        conn.settimeout(10)
        try:
            conn.recv(65536)
        except OSError:
            pass


def main():
    port = int(sys.argv[1])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
