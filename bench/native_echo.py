#!/usr/bin/env python3
"""A native loopback echo for the many-client bench: one asyncio loop, any
number of connections. Usage: native_echo.py PORT_FILE (the port it listens
on is written there once it listens)."""
import asyncio
import sys


async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def main(port_file):
    server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096)
    with open(port_file, "w") as f:
        f.write("%d\n" % server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


asyncio.run(main(sys.argv[1]))
