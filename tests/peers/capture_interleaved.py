#!/usr/bin/python3
"""Captures the interleaved bytes of an RTSP session over TCP, as a client receives them
after PLAY, into a file: fixtures for parsers and benchmarks.

  capture_interleaved.py --port PORT [--host 127.0.0.1] [--path h264aac] [--seconds 5] OUT

Talks to a server without authentication (the "none" listener of rtsp_server.py), sets up
every media section with channels 0-1, 2-3, ... and writes every byte that follows the PLAY
answer, frames and any later text alike.
"""

import argparse
import re
import socket
import sys
import time


def read_answer(sock, buffer):
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("server closed the connection")
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    match = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(match.group(1)) if match else 0
    while len(rest) < length:
        rest += sock.recv(65536)
    return head.decode(), rest[:length].decode(), rest[length:]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="h264aac")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("out")
    args = parser.parse_args()

    base = f"rtsp://{args.host}:{args.port}/{args.path}"
    sock = socket.create_connection((args.host, args.port))
    cseq = 0
    buffer = b""

    def request(method, uri, headers=""):
        nonlocal cseq, buffer
        cseq += 1
        sock.sendall(f"{method} {uri} RTSP/1.0\r\nCSeq: {cseq}\r\n{headers}\r\n".encode())
        head, body, buffer = read_answer(sock, buffer)
        if not head.startswith("RTSP/1.0 200"):
            raise RuntimeError(f"{method}: {head.splitlines()[0]}")
        return head, body

    _, sdp = request("DESCRIBE", base, "Accept: application/sdp\r\n")
    controls = re.findall(r"(?m)^a=control:(\S+)", sdp.split("m=", 1)[1])
    session = None
    for index, control in enumerate(controls):
        uri = control if control.startswith("rtsp") else f"{base}/{control}"
        headers = f"Transport: RTP/AVP/TCP;unicast;interleaved={2 * index}-{2 * index + 1}\r\n"
        if session:
            headers += f"Session: {session}\r\n"
        head, _ = request("SETUP", uri, headers)
        session = re.search(r"(?im)^session:\s*([^;\r\n]+)", head).group(1)
    request("PLAY", base, f"Session: {session}\r\n")

    captured = bytearray(buffer)
    deadline = time.monotonic() + args.seconds
    sock.settimeout(0.5)
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        captured += chunk
    sock.close()
    with open(args.out, "wb") as f:
        f.write(captured)
    print(f"captured {len(captured)} bytes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
