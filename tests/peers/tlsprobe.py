#!/usr/bin/env python3
"""tlsprobe.py PORT CERT KEY LOG

A TLS "proxy" on 127.0.0.1 that tells what a client's TLS did: it answers
any request head with 200 and then echoes, and for each connection appends
one line to LOG when it ends:

    sni=<server name the client sent, or -> version=<TLS version> end=<close_notify|no_close_notify>

end is close_notify when the client ended the stream with the alert, and
no_close_notify when the TCP connection ended without it."""
import socket
import ssl
import sys
import threading

port, cert, key, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
lock = threading.Lock()


def serve(conn):
    names = []
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # A TCP end without the alert must show as such, not as an orderly end.
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    ctx.sni_callback = lambda sock, name, c: names.append(name)
    version, end = "-", "no_close_notify"
    try:
        tls = ctx.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)
        version = tls.version()
        head = b""
        while b"\r\n\r\n" not in head:
            data = tls.recv(4096)
            if not data:
                raise EOFError
            head += data
        tls.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + head.split(b"\r\n\r\n", 1)[1])
        while True:
            data = tls.recv(65536)
            if not data:
                end = "close_notify"
                break
            tls.sendall(data)
    except (OSError, EOFError, ssl.SSLError):
        pass
    sni = names[0] if names and names[0] else "-"
    with lock, open(log, "a") as f:
        f.write("sni=%s version=%s end=%s\n" % (sni, version, end))
    conn.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(16)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
