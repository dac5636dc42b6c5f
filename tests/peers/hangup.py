"""Waiting, reading nothing, for the client to hang up: what a peer that stopped reading does.

The peer's receive buffer fills and the client's sends stall; the wait ends when the client
closes (FIN) or resets the connection.
"""
import asyncio
import select

_HUNG_UP = select.POLLRDHUP | select.POLLHUP | select.POLLERR


def wait_for_hangup(fileno):
    """Blocks until the client closed or reset the connection."""
    poller = select.poll()
    poller.register(fileno, _HUNG_UP)
    while not poller.poll(1000):
        pass


async def await_hangup(writer):
    """The same for an asyncio connection (pause its transport's reading first)."""
    poller = select.poll()
    poller.register(writer.get_extra_info("socket").fileno(), _HUNG_UP)
    while not poller.poll(0):
        await asyncio.sleep(0.02)
