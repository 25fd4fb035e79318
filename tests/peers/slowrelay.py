#!/usr/bin/env python3
"""slowrelay.py LISTEN_PORT UPSTREAM_PORT [--split | --split-all] [--auth-log FILE]

A relay on 127.0.0.1 that stands in for an ordinary network in front of a
proxy: the proxy's bytes reach the client in segments of at most 1448 bytes
(one TCP segment on Ethernet) with a short pause between writes, so that a
reply larger than a segment arrives in pieces. Client bytes go upstream
unchanged and as they come.

--split: a harsher link. The first bytes of every burst the proxy sends
(a reply's head, a SOCKS5 message, a target's banner) reach the client in
pieces of 1 to 3 bytes with pauses of 0 to 20 ms; the rest of a long burst
goes as segments, as above. Only what the proxy sends is split: some
proxies (microsocks) refuse a client greeting that arrives in pieces.

--split-all: every byte the proxy sends reaches the client in pieces of 1
to 3 bytes, with pauses of up to 1 ms (a TLS proxy's records cut apart).

--auth-log FILE: for every Proxy-Authorization line the client sends, one
line "<connection> <scheme>" goes to FILE (never the credentials)."""
import random
import socket
import sys
import threading
import time

SEGMENT = 1448
GAP = 0.003
SPLIT_HEAD = 64
SPLIT_PIECE = (1, 3)
SPLIT_PAUSE = (0.0, 0.020)

split = False
split_all = False
SPLIT_ALL_PAUSE = (0.0, 0.001)
auth_log = None
log_lock = threading.Lock()


def close_write(sock):
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def log_schemes(conn_id, pending):
    """Logs the scheme of each whole Proxy-Authorization line; returns the
    unfinished last line."""
    lines = pending.split(b"\n")
    for line in lines[:-1]:
        name, sep, value = line.partition(b":")
        if sep and name.strip().lower() == b"proxy-authorization":
            scheme = value.strip().split(b" ", 1)[0].decode("latin-1")
            with log_lock, open(auth_log, "a") as f:
                f.write("%d %s\n" % (conn_id, scheme))
    return lines[-1][-8192:]


def client_to_upstream(client, upstream, conn_id):
    pending = b""
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            if auth_log:
                pending = log_schemes(conn_id, pending + data)
            upstream.sendall(data)
    except OSError:
        pass
    close_write(upstream)


def send_split(client, data, rng, pause=SPLIT_PAUSE):
    i = 0
    while i < len(data):
        n = rng.randint(*SPLIT_PIECE)
        client.sendall(data[i:i + n])
        i += n
        time.sleep(rng.uniform(*pause))


def upstream_to_client(upstream, client, rng):
    last = 0.0
    try:
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            if split_all:
                send_split(client, data, rng, SPLIT_ALL_PAUSE)
                continue
            if split:
                send_split(client, data[:SPLIT_HEAD], rng)
                data = data[SPLIT_HEAD:]
            for i in range(0, len(data), SEGMENT):
                wait = last + GAP - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                client.sendall(data[i:i + SEGMENT])
                last = time.monotonic()
    except OSError:
        pass
    close_write(client)


def serve(client, upstream_port, conn_id):
    try:
        upstream = socket.create_connection(("127.0.0.1", upstream_port), timeout=5)
    except OSError:
        client.close()
        return
    upstream.settimeout(None)
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    up = threading.Thread(target=client_to_upstream, args=(client, upstream, conn_id), daemon=True)
    up.start()
    upstream_to_client(upstream, client, random.Random(conn_id))
    up.join()
    client.close()
    upstream.close()


def main():
    global split, split_all, auth_log
    args = sys.argv[1:]
    listen_port, upstream_port = int(args[0]), int(args[1])
    rest = args[2:]
    while rest:
        opt = rest.pop(0)
        if opt == "--split":
            split = True
        elif opt == "--split-all":
            split_all = True
        elif opt == "--auth-log":
            auth_log = rest.pop(0)
        else:
            sys.exit("slowrelay.py: unknown option " + opt)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(64)
    conn_id = 0
    while True:
        client, _ = server.accept()
        conn_id += 1
        threading.Thread(target=serve, args=(client, upstream_port, conn_id), daemon=True).start()


if __name__ == "__main__":
    main()
