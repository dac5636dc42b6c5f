#!/usr/bin/python3
"""A slow link between two network namespaces of our own: a command runs in one of them, the
peers it starts (prefixed with `ip netns exec $DAZE_DELAY_LINE_NETNS`) in the other, and every IP
packet between the two waits a set time in this process before it goes on.

    delay_line.py [--round-trip-ms MS] -- COMMAND [ARGS...]

Each namespace has a TUN device and one address (the command's side 10.74.0.1, the peers' side
10.74.0.2; they exist only inside these namespaces, so nothing reaches a real network). This
process holds both devices and copies each packet across after half the round trip, in order,
so TCP between the two sides meets a real round trip (its acknowledgements, window and
retransmissions), which a proxy that ends the connection locally would hide.

The command gets in its environment:
  DAZE_DELAY_LINE_NETNS    the peers' namespace (run a peer with `ip netns exec NAME ...`)
  DAZE_DELAY_LINE_PEER     the peers' address (10.74.0.2); the command's own is 10.74.0.1
  DAZE_DELAY_LINE_CONTROL  a FIFO: a line "MS" written to it sets a new round trip
  DAZE_DELAY_LINE_ROUND_TRIP_MS  the round trip at the start

Needs root (namespaces, TUN devices); without it, it says so and fails. The namespaces' names
carry this process's id, so runs side by side do not meet. However the run ends (the command's
end, SIGINT, SIGTERM, SIGHUP), whatever still runs in either namespace is stopped and both are
deleted; namespaces a killed run (SIGKILL) left behind are deleted by the next run.
Exit status: the command's, or 1 when the line could not be set up.
"""
import argparse
import ctypes
import fcntl
import heapq
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

PREFIX = "daze-dl-"
OWN_ADDRESS = "10.74.0.1"
PEER_ADDRESS = "10.74.0.2"
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000


def say(text):
    print("delay_line: " + text, file=sys.stderr, flush=True)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def pids_in(namespace):
    result = ip("netns", "pids", namespace, check=False)
    return [int(p) for p in result.stdout.split()] if result.returncode == 0 else []


def remove_namespace(namespace):
    """Stops what runs inside (TERM, then KILL) and deletes the namespace."""
    for sig, wait in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 1.0)):
        pids = [p for p in pids_in(namespace) if p != os.getpid()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and any(p != os.getpid() for p in pids_in(namespace)):
            time.sleep(0.05)
    ip("netns", "del", namespace, check=False)


def remove_stale():
    """Namespaces of earlier runs whose process is gone (killed with SIGKILL)."""
    listed = ip("netns", "list", check=False).stdout
    for name in re.findall(r"^(" + re.escape(PREFIX) + r"(\d+)-[ab])\b", listed, re.M):
        namespace, pid = name[0], int(name[1])
        try:
            os.kill(pid, 0)
            continue
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        remove_namespace(namespace)


_libc = ctypes.CDLL(None, use_errno=True)


def open_tun(namespace, name):
    """A TUN device made inside `namespace`; this process stays in its own namespace."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + namespace, os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + namespace)
        try:
            fd = os.open("/dev/net/tun", os.O_RDWR)
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)
    os.set_blocking(fd, False)
    return fd


class Line:
    """Copies packets between the two devices after half the round trip, in order each way."""

    def __init__(self, fd_a, fd_b, control_path, round_trip_ms):
        self.fds = (fd_a, fd_b)
        self.one_way = round_trip_ms / 2000.0
        self.control = os.open(control_path, os.O_RDWR | os.O_NONBLOCK)
        self.pending = b""
        self.queue = []  # (due, sequence, target fd, packet)
        self.last_due = {fd_a: 0.0, fd_b: 0.0}
        self.sequence = 0
        self.stopping = False

    def read_control(self):
        try:
            self.pending += os.read(self.control, 4096)
        except BlockingIOError:
            return
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            try:
                self.one_way = max(0.0, float(line.decode().strip())) / 2000.0
            except ValueError:
                say("control line not understood: %r" % line)

    def run(self):
        # The line stands for the network, not for a program sharing the machine's cores: starved
        # on a loaded machine it would stretch the round trip past what it was set to. Only this
        # thread runs at a real-time priority; the command it starts keeps the normal one.
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        except (AttributeError, OSError) as error:
            say("forwarding at the normal priority (%s)" % error)
        a, b = self.fds
        while not self.stopping:
            now = time.monotonic()
            while self.queue and self.queue[0][0] <= now:
                _, _, target, packet = heapq.heappop(self.queue)
                try:
                    os.write(target, packet)
                except OSError:
                    pass  # a device going down as the run ends
            timeout = max(0.0, self.queue[0][0] - time.monotonic()) if self.queue else 0.2
            ready, _, _ = select.select([a, b, self.control], [], [], min(timeout, 0.2))
            now = time.monotonic()
            for fd in ready:
                if fd == self.control:
                    self.read_control()
                    continue
                target = b if fd == a else a
                while True:
                    try:
                        packet = os.read(fd, 65536)
                    except (BlockingIOError, OSError):
                        break
                    due = max(now + self.one_way, self.last_due[target])
                    self.last_due[target] = due
                    self.sequence += 1
                    heapq.heappush(self.queue, (due, self.sequence, target, packet))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--round-trip-ms", type=float, default=300)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    if os.geteuid() != 0:
        say("needs root: it makes network namespaces and TUN devices (run it as root, as CI does)")
        return 1
    if not os.path.exists("/dev/net/tun"):
        say("no /dev/net/tun: the kernel offers no TUN devices here")
        return 1

    remove_stale()
    own_ns, peer_ns = "%s%d-a" % (PREFIX, os.getpid()), "%s%d-b" % (PREFIX, os.getpid())
    scratch = tempfile.mkdtemp(prefix="daze-delay-line.")
    control = os.path.join(scratch, "control")
    os.mkfifo(control, 0o600)
    child = None
    line = None
    cleaned = []

    def cleanup():
        if cleaned:
            return
        cleaned.append(True)
        if child and child.poll() is None:
            try:
                os.killpg(child.pid, signal.SIGTERM)
                child.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        if line:
            line.stopping = True
        for namespace in (own_ns, peer_ns):
            remove_namespace(namespace)
        try:
            os.unlink(control)
            os.rmdir(scratch)
        except OSError:
            pass

    def on_signal(number, _frame):
        cleanup()
        os._exit(128 + number)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)

    try:
        for namespace in (own_ns, peer_ns):
            ip("netns", "add", namespace)
            ip("-n", namespace, "link", "set", "lo", "up")
        fd_a = open_tun(own_ns, "dl0")
        fd_b = open_tun(peer_ns, "dl0")
        for namespace, mine, other in ((own_ns, OWN_ADDRESS, PEER_ADDRESS), (peer_ns, PEER_ADDRESS, OWN_ADDRESS)):
            ip("-n", namespace, "addr", "add", mine + "/32", "peer", other + "/32", "dev", "dl0")
            ip("-n", namespace, "link", "set", "dl0", "up")
        line = Line(fd_a, fd_b, control, args.round_trip_ms)
        threading.Thread(target=line.run, daemon=True).start()
    except (OSError, subprocess.CalledProcessError) as error:
        detail = getattr(error, "stderr", "") or ""
        say("could not set up the line: %s %s" % (error, detail.strip()))
        cleanup()
        return 1

    env = dict(os.environ, DAZE_DELAY_LINE_NETNS=peer_ns, DAZE_DELAY_LINE_PEER=PEER_ADDRESS,
               DAZE_DELAY_LINE_CONTROL=control, DAZE_DELAY_LINE_ROUND_TRIP_MS="%g" % args.round_trip_ms)
    try:
        child = subprocess.Popen(["ip", "netns", "exec", own_ns] + command, env=env, start_new_session=True)
        status = child.wait()
    finally:
        cleanup()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
