#!/usr/bin/env python3
"""pacserver.py PORT DIR [CERT KEY]: the tests' PAC server (over TLS with
CERT and KEY).

GET /NAME serves DIR/NAME (written by the test before it asks) as
application/x-ns-proxy-autoconfig, HTTP/1.0, closed after the body.
/silent never answers (the connection stays open, nothing is sent);
/big.pac is a script of 1.5 MB, over the client's limit; a missing file
is a 404.
"""
import os
import ssl
import socket
import sys
import threading
import time


def serve(conn, root, context=None):
    with conn:
        conn.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            path = data.split(b" ")[1].decode("latin-1").lstrip("/")
            if path == "silent":
                time.sleep(60)
                return
            if path == "big.pac":
                body = b"// " + b"x" * (1536 * 1024) + b"\nfunction FindProxyForURL(u, h) { return 'DIRECT'; }\n"
            else:
                name = os.path.basename(path)
                try:
                    with open(os.path.join(root, name), "rb") as f:
                        body = f.read()
                except OSError:
                    conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                    return
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
        except OSError:
            pass


def main():
    port, root = int(sys.argv[1]), sys.argv[2]
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve_tls if context else serve, args=(conn, root, context),
                         daemon=True).start()


def serve_tls(conn, root, context):
    """The handshake on the connection's own thread: a client that never
    finishes it holds only its own."""
    try:
        conn.settimeout(10)
        conn = context.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    serve(conn, root)


if __name__ == "__main__":
    main()
