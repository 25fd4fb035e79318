#!/usr/bin/env python3
"""tlsedge.py MODE PORT [ARGS...]

TLS "proxies" on 127.0.0.1 that misbehave in one way each, for the HTTPS
tunnel's endings and framing. Every mode appends one line per connection to
LOG when given (--log LOG, before MODE).

  garbage PORT             reads the ClientHello, answers 300 random bytes
                           (no TLS record), and keeps the connection open
  bigheader PORT           answers a record header that claims 0xFFFF bytes
                           (16 03 03 FF FF) and a few bytes, and keeps it open
  closenotify PORT CERT KEY
                           a TLS server that reads the CONNECT head, sends the
                           first bytes of a 200 reply, then close_notify, and
                           keeps TCP open for 60 s
  truncate PORT CERT KEY   answers the CONNECT with 200, echoes the first
                           chunk after it, then closes TCP without close_notify
  drip PORT UPSTREAM BPS   a relay to 127.0.0.1:UPSTREAM that passes the
                           upstream's handshake records (everything before its
                           first application data record) at BPS bytes a
                           second, one byte at a time, and the rest unchanged
  handshakeclose PORT      reads the ClientHello and answers a plaintext
                           close_notify alert (15 03 03 00 02 01 00), keeping
                           the connection open
  stall PORT               reads the ClientHello, sends the first 15 bytes of
                           a handshake record and then nothing
  watch PORT               accepts and never answers (a URL that must not be
                           fetched): each connection is a line in the log
  renegotiate PORT CERT KEY
                           openssl s_server (TLS 1.2) behind a relay that cuts
                           what it sends into pieces of 1 to 3 bytes: it
                           answers the CONNECT with 200, asks for a new
                           handshake, and then sends "renegotiated" and a line
                           end; s_server's output goes to the log
"""
import subprocess
import random
import socket
import ssl
import sys
import threading
import time

log_path = None
log_lock = threading.Lock()
conn_ids = iter(range(1, 1 << 30))


def log(line):
    if log_path:
        with log_lock, open(log_path, "a") as f:
            f.write(line + "\n")


def hold(sock, seconds):
    """Keeps a connection open, reading and dropping, until the client goes."""
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def garbage(conn, _args):
    conn.recv(65536)
    data = bytearray(random.Random(300).randbytes(300))
    data[0] = 0x48  # never a record type (20-24)
    conn.sendall(bytes(data))
    hold(conn, 60)


def bigheader(conn, _args):
    conn.recv(65536)
    conn.sendall(bytes([0x16, 0x03, 0x03, 0xFF, 0xFF]) + b"\x02\x00\x00\x46")
    hold(conn, 60)


def handshakeclose(conn, _args):
    conn.recv(65536)
    conn.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00]))
    hold(conn, 60)


def stall(conn, _args):
    conn.recv(65536)
    conn.sendall(bytes([0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00, 0x00, 0x3C, 0x03, 0x03]) + b"\x00" * 4)
    hold(conn, 60)


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def read_head(tls):
    head = b""
    while b"\r\n\r\n" not in head:
        data = tls.recv(4096)
        if not data:
            raise EOFError
        head += data
    return head


def closenotify(conn, args):
    tls = tls_context(args[0], args[1]).wrap_socket(conn, server_side=True)
    read_head(tls)
    tls.sendall(b"HTTP/1.1 200 Conn")
    raw = tls.unwrap()  # close_notify; the TCP connection stays
    hold(raw, 60)


def truncate(conn, args):
    tls = tls_context(args[0], args[1]).wrap_socket(conn, server_side=True)
    head = read_head(tls)
    rest = head.split(b"\r\n\r\n", 1)[1]
    tls.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if not rest:
        rest = tls.recv(65536)
    tls.sendall(rest)
    time.sleep(0.2)
    # Close the TCP connection under the TLS one: no close_notify goes out.
    socket.socket.shutdown(tls, socket.SHUT_RDWR)


def drip(conn, args):
    upstream_port, bps = int(args[0]), float(args[1])
    up = socket.create_connection(("127.0.0.1", upstream_port))
    for s in (conn, up):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def client_to_upstream():
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                up.sendall(data)
        except OSError:
            pass
        try:
            up.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=client_to_upstream, daemon=True).start()
    pending = b""
    dripping = True
    dripped = 0
    try:
        while True:
            data = up.recv(65536)
            if not data:
                break
            if not dripping:
                conn.sendall(data)
                continue
            pending += data
            # Drip whole records while they are handshake records; the
            # first application data record ends the drip.
            while dripping and len(pending) >= 5:
                if pending[0] == 23:
                    dripping = False
                    conn.sendall(pending)
                    pending = b""
                    break
                size = 5 + (pending[3] << 8 | pending[4])
                if len(pending) < size:
                    break
                for i in range(size):
                    conn.sendall(pending[i:i + 1])
                    dripped += 1
                    time.sleep(1.0 / bps)
                pending = pending[size:]
            if not dripping and pending:
                conn.sendall(pending)
                pending = b""
    except OSError:
        pass
    log("dripped %d" % dripped)
    try:
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def watch(conn, _args):
    hold(conn, 30)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def renegotiate(conn, args):
    port = free_port()
    server = subprocess.Popen(
        ["openssl", "s_server", "-tls1_2", "-crlf", "-naccept", "1", "-accept", "127.0.0.1:%d" % port,
         "-cert", args[0], "-key", args[1]],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        for _ in range(100):
            try:
                up = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.05)
        else:
            return
        rng = random.Random(port)

        def client_to_server():
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    up.sendall(data)
            except OSError:
                pass

        def server_to_client():
            try:
                while True:
                    data = up.recv(65536)
                    if not data:
                        break
                    i = 0
                    while i < len(data):
                        n = rng.randint(1, 3)
                        conn.sendall(data[i:i + n])
                        i += n
                        time.sleep(0.001)
            except OSError:
                pass

        threading.Thread(target=client_to_server, daemon=True).start()
        relay = threading.Thread(target=server_to_client, daemon=True)
        relay.start()
        # s_server prints what the client sends: the CONNECT head, up to
        # its empty line.
        seen_connect = False
        while True:
            line = server.stdout.readline()
            if not line:
                return
            seen_connect = seen_connect or line.startswith(b"CONNECT ")
            if seen_connect and line.strip() == b"":
                break
        def record_output():
            for line in server.stdout:
                log("s_server: " + line.decode("latin-1").rstrip())

        threading.Thread(target=record_output, daemon=True).start()
        server.stdin.write(b"HTTP/1.1 200 Connection established\n\n")
        server.stdin.flush()
        time.sleep(1.0)
        server.stdin.write(b"r\n")
        server.stdin.flush()
        time.sleep(3.0)
        server.stdin.write(b"renegotiated\n")
        server.stdin.flush()
        time.sleep(2.0)
        relay.join(timeout=20)
    finally:
        server.kill()


MODES = {"garbage": garbage, "bigheader": bigheader, "closenotify": closenotify, "truncate": truncate,
         "drip": drip, "watch": watch, "renegotiate": renegotiate,
         "handshakeclose": handshakeclose, "stall": stall}


def serve(handler, conn, args):
    n = next(conn_ids)
    log("connection %d" % n)
    try:
        handler(conn, args)
    except (OSError, EOFError, ssl.SSLError):
        pass
    try:
        conn.close()
    except OSError:
        pass


def main():
    global log_path
    argv = sys.argv[1:]
    if len(argv) >= 2 and argv[0] == "--log":
        log_path = argv[1]
        argv = argv[2:]
    if len(argv) < 2 or argv[0] not in MODES:
        sys.exit(__doc__)
    handler, port, args = MODES[argv[0]], int(argv[1]), argv[2:]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(64)
    while True:
        c, _ = server.accept()
        threading.Thread(target=serve, args=(handler, c, args), daemon=True).start()


if __name__ == "__main__":
    main()
