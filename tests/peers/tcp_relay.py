#!/usr/bin/python3
"""A TCP relay on loopback whose path can be cut without closing anything, for the tests of
peers that vanish (a pulled cable, a router that drops everything): the connections stay open,
both kernels stay alive, but no byte goes through either way.

Listens on 127.0.0.1 (port 0 unless --port), connects every accepted connection to --to PORT
on 127.0.0.1 and copies bytes both ways, with back-pressure (a side that does not read stops
the other side being read). Prints "READY port=N", then one line per event.

stdin:
    stop    stop forwarding: nothing more is read from either side of any connection, old or
            new (new connections are still accepted and connected onwards, then held);
            answers "STOPPED pairs=N"
    resume  read and forward again; answers "RESUMED pairs=N"
    quit
"""

import argparse
import asyncio
import socket
import sys

BUFFER = 32 * 1024


class Side(asyncio.Protocol):
    """One end of a relayed pair: what it receives goes out through the other end."""

    def __init__(self, relay):
        self.relay = relay
        self.transport = None
        self.other = None
        self.blocked = False  # the other end cannot take more just now
        self.closed = False

    def connection_made(self, transport):
        self.transport = transport
        # A path holds little in flight: small socket buffers and write buffer, so what the
        # relay has taken and not yet passed on when it stops is a moment's worth, not megabytes.
        sock = transport.get_extra_info("socket")
        for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
            sock.setsockopt(socket.SOL_SOCKET, option, BUFFER)
        transport.set_write_buffer_limits(high=BUFFER)
        self.relay.sides.add(self)
        self.update_reading()

    def update_reading(self):
        if self.transport is None or self.closed:
            return
        linked = self.other is not None and self.other.transport is not None
        if self.relay.stopped or self.blocked or not linked:
            self.transport.pause_reading()
        else:
            self.transport.resume_reading()

    def data_received(self, data):
        if self.other is not None and not self.other.closed:
            self.other.transport.write(data)

    # This end has too much to write: stop reading the other end until it drained.
    def pause_writing(self):
        if self.other is not None:
            self.other.blocked = True
            self.other.update_reading()

    def resume_writing(self):
        if self.other is not None:
            self.other.blocked = False
            self.other.update_reading()

    def connection_lost(self, exc):
        self.closed = True
        self.relay.sides.discard(self)
        if self.other is not None and self.other.transport is not None and not self.other.closed:
            self.other.transport.close()


class ClientSide(Side):
    """The accepted end: connects onwards, and reads nothing until that end is up."""

    def connection_made(self, transport):
        super().connection_made(transport)
        asyncio.ensure_future(self.relay.connect_onwards(self))


class Relay:
    def __init__(self, target):
        self.target = target
        self.stopped = False
        self.sides = set()
        self.pairs = 0

    async def connect_onwards(self, client):
        upstream = Side(self)
        client.other, upstream.other = upstream, client
        try:
            await asyncio.get_running_loop().create_connection(lambda: upstream, "127.0.0.1", self.target)
        except OSError as e:
            print(f"UPSTREAM-FAILED error={e.errno}", flush=True)
            client.transport.close()
            return
        client.update_reading()
        self.pairs += 1
        print(f"ACCEPTED pair={self.pairs}", flush=True)

    def set_stopped(self, stopped):
        self.stopped = stopped
        for side in list(self.sides):
            side.update_reading()


async def control(relay, server):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        word = line.decode().strip()
        if not line or word == "quit":
            server.close()
            return
        if word == "stop":
            relay.set_stopped(True)
            print(f"STOPPED pairs={relay.pairs}", flush=True)
        elif word == "resume":
            relay.set_stopped(False)
            print(f"RESUMED pairs={relay.pairs}", flush=True)


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    relay = Relay(args.to)
    server = await asyncio.get_running_loop().create_server(lambda: ClientSide(relay), "127.0.0.1", args.port)
    print(f"READY port={server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await asyncio.gather(server.serve_forever(), control(relay, server), return_exceptions=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
