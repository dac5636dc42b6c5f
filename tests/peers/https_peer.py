#!/usr/bin/python3
"""A small HTTP(S) device for the fetcher's tests.

Serves one certificate (or plain HTTP without --cert), prints "READY port=N", then one line per
connection when it ends: "CLOSED requests=N bytes=M handshake=ok|failed|none", where bytes
counts what the client sent after the TLS handshake. Paths:
  /status/NNN         answers NNN with the body "status NNN"
  /redirect           answers 302 to /status/200
  /echo               answers 200 with "METHOD path\\n", the X-Test header and the body
  /stall              reads the request and never answers (idle time-out)
  /trickle            answers 200 and sends one body byte a second, never ending
With --silent it accepts connections and never reads or answers (a TLS handshake that stalls).
"""
import argparse
import http.server
import io
import socket
import socketserver
import ssl
import sys
import threading
import time


def log(line):
    print(line, flush=True)


class CountingReader(io.RawIOBase):
    def __init__(self, sock):
        self.sock = sock
        self.count = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        try:
            n = self.sock.recv_into(buffer)
        except (OSError, ssl.SSLError):
            return 0
        self.count += n
        return n


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.requests = 0
        self.handshake = "none"
        if self.server.tls is not None:
            self.request = self.server.tls.wrap_socket(self.request, server_side=True,
                                                       do_handshake_on_connect=False)
            try:
                self.request.do_handshake()
                self.handshake = "ok"
            except (OSError, ssl.SSLError):
                self.handshake = "failed"
        self.connection = self.request
        self.counter = CountingReader(self.request)
        self.rfile = io.BufferedReader(self.counter)
        self.wfile = socketserver._SocketWriter(self.request)

    def handle(self):
        if self.handshake != "failed":
            super().handle()

    def finish(self):
        log(f"CLOSED requests={self.requests} bytes={self.counter.count} handshake={self.handshake}")
        try:
            self.request.close()
        except OSError:
            pass

    def log_message(self, format, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        self.requests += 1
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        log(f"REQUEST {self.command} {self.path}")
        if self.path.startswith("/status/"):
            code = int(self.path.split("/")[2])
            self.reply(code, f"status {code}".encode())
        elif self.path == "/redirect":
            self.reply(302, b"moved", [("Location", "/status/200")])
        elif self.path.startswith("/echo"):
            text = f"{self.command} {self.path}\n{self.headers.get('X-Test', '')}\n".encode() + body
            self.reply(200, text)
        elif self.path == "/stall":
            time.sleep(30)
            self.close_connection = True
        elif self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            for _ in range(30):
                self.wfile.write(b"x")
                time.sleep(1)
            self.close_connection = True
        else:
            self.reply(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = serve


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def silent(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    log(f"READY port={listener.getsockname()[1]}")
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # never read, never answered


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    if args.silent:
        silent(args.port)
        return
    server = Server(("127.0.0.1", args.port), Handler)
    server.tls = None
    if args.cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.cert, args.key)
    log(f"READY port={server.server_address[1]}")
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
