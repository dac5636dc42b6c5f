#!/usr/bin/python3
"""The anchor of bench/tools/recorder_bench's Lumora NVR rows: one HTTPS client that keeps its
TLS connection across requests, as the backend's pinned transport does process-wide.

  https_keepalive.py HOST PORT TOKEN

Reads lines from standard input, each a blank-separated list of paths under /api/v1/; sends
their GETs one after another on the one connection (certificate not checked, as the simulator's
is self-signed; the bearer token as the backend sends it), reads every body whole and prints

  T=MILLISECONDS

per line (the wall time of the whole list), or "ERROR <text>" when a request failed. A line
that had to open the connection afresh (the first, or after the server closed it) ends with
" reconnected", so a handshake in a figure shows.
"""

import http.client
import ssl
import sys
import time


def main():
    host, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = None
    headers = {"Authorization": f"Bearer {token}"}
    for line in sys.stdin:
        paths = line.split()
        if not paths:
            continue
        reconnected = False
        started = time.monotonic()
        try:
            for path in paths:
                for attempt in (0, 1):
                    if connection is None:
                        connection = http.client.HTTPSConnection(host, port, context=context, timeout=30)
                        reconnected = True
                    try:
                        connection.request("GET", "/api/v1/" + path, headers=headers)
                        response = connection.getresponse()
                        response.read()
                        break
                    except (http.client.HTTPException, OSError):
                        connection.close()
                        connection = None
                        if attempt:
                            raise
                if response.status >= 400:
                    raise RuntimeError(f"{path}: HTTP {response.status}")
        except Exception as error:  # noqa: BLE001 - every failure is reported to the bench
            print(f"ERROR {error}", flush=True)
            continue
        ms = (time.monotonic() - started) * 1000
        print(f"T={ms:.3f}{' reconnected' if reconnected else ''}", flush=True)


if __name__ == "__main__":
    main()
