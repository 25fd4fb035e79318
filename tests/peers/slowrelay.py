#!/usr/bin/env python3
"""slowrelay.py LISTEN_PORT UPSTREAM_PORT

A relay on 127.0.0.1 that stands in for an ordinary network in front of a
proxy: the proxy's bytes reach the client in segments of at most 1448 bytes
(one TCP segment on Ethernet) with a short pause between writes, so that a
reply larger than a segment arrives in pieces. Client bytes go upstream
unchanged and as they come."""
import socket
import sys
import threading
import time

SEGMENT = 1448
GAP = 0.003


def close_write(sock):
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def client_to_upstream(client, upstream):
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            upstream.sendall(data)
    except OSError:
        pass
    close_write(upstream)


def upstream_to_client(upstream, client):
    last = 0.0
    try:
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            for i in range(0, len(data), SEGMENT):
                wait = last + GAP - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                client.sendall(data[i:i + SEGMENT])
                last = time.monotonic()
    except OSError:
        pass
    close_write(client)


def serve(client, upstream_port):
    try:
        upstream = socket.create_connection(("127.0.0.1", upstream_port), timeout=5)
    except OSError:
        client.close()
        return
    upstream.settimeout(None)
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    up = threading.Thread(target=client_to_upstream, args=(client, upstream), daemon=True)
    up.start()
    upstream_to_client(upstream, client)
    up.join()
    client.close()
    upstream.close()


def main():
    listen_port, upstream_port = int(sys.argv[1]), int(sys.argv[2])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(64)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, upstream_port), daemon=True).start()


if __name__ == "__main__":
    main()
