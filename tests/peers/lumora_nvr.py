#!/usr/bin/python3
"""A Lumora NVR server for the client's tests: the HTTPS JSON API under /api/v1/.

Start-up makes two self-signed certificates with openssl (A, served, and B, another key) unless
--cert/--key give A, then prints one line:

  READY port=N host=H fingerprint=AA:.. fingerprint_b=BB:.. cert=FILE cert_b=FILE [ca=FILE]

With --ca-signed, A and B are instead issued by an intermediate of a throw-away root CA made at
start, as a server with a CA-issued certificate has them: every handshake (HTTPS, talk and the
RTSPS playback port) shows the leaf followed by the intermediate, the root is not sent, and
"ca" names the root's file. A and B share that chain, so only the leaf tells them apart.
Fingerprints are always the leaf's.

Every request is checked against the API and logged:

  REQUEST <method> <raw path> auth=<none|session|device|revoked|unknown> conn=<n>
  ERROR <what was wrong>            (the request broke the API: wrong path, header, body, token kind)
  CLOSED conn=<n> requests=<n> bytes=<n> handshake=<ok|failed|none> cert=<A|B>

where bytes counts what the client sent after the TLS handshake on that connection.

The scenario: users "admin"/"secret" and "fresh"/"changeme" (who must change the password),
a device token (--device-token, default "device-token"), cameras (some of them odd), one
recorded span per hour, one detection event every 15 minutes, and real JPEG snapshots.
Paths take percent-encoded camera ids ("yard%2F2" is the camera "yard/2").

Misbehaviour, by flag at start or by a JSON control line on stdin (answered "OK <n>"):
  {"serve_b": true}                 every new connection shows certificate B
  {"b_on_connection": 3}            only the 3rd connection shows B
  {"connection_close": true}        answer with "Connection: close"
  {"delay": 2.5}                    wait before every answer
  {"hold_snapshots": true}          snapshot answers are held until it is false again: the head
                                    and then one byte a second (no idle limit of the client ends
                                    them); a client that closes the connection meanwhile gives
                                    "SNAPSHOT ABANDONED camera=C event=E conn=N"
  {"answer": {"method": "GET", "path": "/api/v1/info", "status": 500,
              "format": "json|html|text", "error": "disk full", "times": 1}}
  {"body": {"method": "GET", "path": "/api/v1/cameras",
            "mode": "truncate|stall|drop|huge|nonjson", "times": 1}}
  {"revoke": "token"}               the token now gets 401
  {"stream": {...}}                 what GET /api/v1/events/stream sends (see event_stream)
  {"clear": true}                   forget answers, bodies, delay, B and close
  {"report": true}                  prints "REPORT requests=N errors=M connections=C"
  {"live": true}                    events/stream holds open and serves injected detections (--live):
  {"detect": {"id": 1, "camera": "cam1", "kind": "person", "start": -2, "end": 0, "split": true,
              "raw": {...}}}        one event (or a list) to every open stream: "start"/"end" as
                                    seconds from now or as text, "raw" members as given
  {"emit": "text"}                  raw text to every open stream
  {"endless": n}                    n bytes without a line end
  {"hangup": true}                  closes every open stream (after whatever was queued)
  {"keepalive": 5}                  ": keep-alive" comments every 5 s (null: silence)
  --detect-every N --detect-camera C   a person at C every N s, ended halfway (scripts/run.sh)
  {"flood": {"rate": 5000, "seconds": 10, "ends": false, "kind": "person", "camera": "cam1"}}
                                    a hostile recorder: `rate` new detections a second for
                                    `seconds` to every open stream (each ended right after it
                                    began with "ends"), in batches every 10 ms; logs
                                    "FLOOD START ...", "FLOOD DONE events=N" once all are queued,
                                    and per stream "FLOOD WRITTEN conn=N events=K" once the
                                    client took them all (a client that reads slowly holds the
                                    writer back: nothing is dropped)
  --flood RATE,SECONDS [--flood-ends] [--flood-kind K] [--flood-camera C]
                                    the same, started when the first live stream opens
Live streams log "LIVE OPEN conn=N streams=K", "LIVE SENT streams=K" and "LIVE CLOSED conn=N".

Later endpoints are added to ROUTES with @route(method, pattern, auth).
"""
import argparse
import hashlib
import http.server
import io
import json
import os
import re
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from datetime import datetime, timezone

LOCK = threading.Lock()


def log(line):
    with LOCK:
        print(line, flush=True)


# ---------------------------------------------------------------------------- certificates

def make_certificate(directory, name):
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", key, "-out", cert,
         "-addext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def make_ca_chain(directory):
    """A throw-away root CA and an intermediate under it; returns (issue, root file), where
    issue(name) makes a leaf signed by the intermediate and returns (leaf, chain, key) files."""
    def run(*arguments):
        subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def path(name, suffix):
        return os.path.join(directory, name + suffix)

    ca_extensions = path("ca", ".ext")
    with open(ca_extensions, "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=lumora-nvr-test-root", "-keyout", path("root", ".key"), "-out", path("root", ".pem"),
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", "/CN=lumora-nvr-test-intermediate", "-keyout", path("intermediate", ".key"),
        "-out", path("intermediate", ".csr"))
    run("x509", "-req", "-in", path("intermediate", ".csr"), "-CA", path("root", ".pem"),
        "-CAkey", path("root", ".key"), "-set_serial", "1", "-days", "2", "-extfile", ca_extensions,
        "-out", path("intermediate", ".pem"))
    leaf_extensions = path("leaf", ".ext")
    with open(leaf_extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")

    def issue(name):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=" + name, "-keyout", path(name, ".key"), "-out", path(name, ".csr"))
        run("x509", "-req", "-in", path(name, ".csr"), "-CA", path("intermediate", ".pem"),
            "-CAkey", path("intermediate", ".key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
            "-days", "2", "-extfile", leaf_extensions, "-out", path(name, ".pem"))
        with open(path(name, "-chain.pem"), "w") as chain:
            for part in (path(name, ".pem"), path("intermediate", ".pem")):
                with open(part) as f:
                    chain.write(f.read())
        return path(name, ".pem"), path(name, "-chain.pem"), path(name, ".key")

    return issue, path("root", ".pem")


def fingerprint(cert_file):
    with open(cert_file) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())


def make_jpeg(directory):
    """A real JPEG (320x240 test picture), made once at start."""
    path = os.path.join(directory, "snapshot.jpg")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=1",
                    "-frames:v", "1", "-y", path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9", "ffmpeg made no JPEG"
    return data


# ---------------------------------------------------------------------------- scenario

def iso(seconds, fraction=False):
    moment = datetime.fromtimestamp(seconds, tz=timezone.utc)
    if fraction:
        return moment.strftime("%Y-%m-%dT%H:%M:%S.500Z")
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


CAMERAS = [
    {"id": "cam1", "name": "Front door", "enabled": True, "streams": ["main", "sub"],
     "status": {"streams": [{"stream": "sub", "state": "ok", "codecs": ["h264"]},
                            {"stream": "main", "state": "recording", "codecs": ["h265", "aac"]}]},
     "vendor": "Acme", "model": "X1"},
    {"id": "yard/2", "name": "Yard", "enabled": False, "sub_url": "rtsp://cam/yard-sub"},
    {"id": "cam3", "streams": ["main"], "sub_url": "rtsp://cam/3-sub",
     "status": {"streams": [{"stream": "sub", "state": "idle"}]}},
    {"id": ""},
    {"name": "no id at all"},
    {"id": 7, "name": "numeric id"},
    {"id": "odd", "name": 5, "enabled": "yes", "streams": "main,sub", "status": [], "vendor": 1},
]

USERS = {
    "admin": {"password": "secret", "role": "admin", "must_change_password": False},
    "fresh": {"password": "changeme", "role": "viewer", "must_change_password": True},
}

SPAN_LIMIT = 2000
EVENT_LIMIT = 4000


def spans_for(camera, stream, start, end):
    if camera == "odd":
        return [
            {"start": "2024-05-01T12:00:00.500Z", "end": "2024-05-01T12:05:00Z"},
            {"start": "2024-05-01T12:00:10Z", "end": "2024-05-01T12:00:05Z"},
            {"start": "2024-05-01T12:10:00Z", "end": "2024-05-01T12:10:00Z"},
            {"start": "2024-05-01 12:20:00", "end": "2024-05-01T12:30:00Z"},
            {"start": 1714565000, "end": "2024-05-01T12:30:00Z"},
            {"end": "2024-05-01T12:30:00Z"},
            {"start": "2024-05-01T13:00:00+02:00", "end": "2024-05-01T11:30:00Z"},
        ]
    spans = []
    hour = start - start % 3600
    while hour < end and len(spans) < SPAN_LIMIT:
        # The sub-stream records ten minutes less of each hour.
        length = 50 * 60 if stream == "main" else 40 * 60
        if hour + length > start:
            spans.append({"start": iso(hour), "end": iso(hour + length)})
        hour += 3600
    return spans


# --events-every S: an event every S seconds on every camera, none later than now (a busy day
# whose list grows as it goes on), with no listing limit.
BUSY_DAY = [0]


def busy_events(start, end):
    every = BUSY_DAY[0]
    end = min(end, time.time())
    n = int(-(-start // every))
    events = []
    while n * every < end:
        moment = int(n * every)
        kind = ["person", "vehicle", "animal", "motion", "face", "package"][n % 6]
        events.append({"id": n, "kind": kind, "start": iso(moment), "end": iso(moment + 5), "snapshot": n % 2 == 0})
        n += 1
    return events


def events_for(camera, start, end):
    if BUSY_DAY[0]:
        return busy_events(start, end)
    if camera == "odd":
        return [
            {"id": 1, "kind": "person", "start": "2024-05-01T12:00:00Z", "end": "2024-05-01T12:00:30Z",
             "snapshot": True},
            {"kind": "vehicle", "start": "2024-05-01T12:01:00Z"},
            {"id": 3, "start": "2024-05-01T12:02:00Z"},
            {"id": 4, "kind": "animal", "start": "2024-05-01T12:03:00.250Z", "end": None, "snapshot": "yes"},
            {"id": 1e300, "kind": "motion", "start": "2024-05-01T12:04:00Z", "end": "soon"},
            {"id": 6.9, "kind": "face", "start": "2024-05-01T12:05:00+01:00", "end": 12},
            {"id": "7", "kind": "package", "start": "2024-05-01 12:06:00"},
        ]
    events = []
    kinds = ["person", "vehicle", "animal", "motion"]
    moment = start - start % 900 + (900 if start % 900 else 0)
    while moment < end and len(events) < EVENT_LIMIT:
        n = moment // 900
        events.append({"id": moment, "kind": kinds[n % len(kinds)], "start": iso(moment, fraction=(n % 3 == 0)),
                       "end": iso(moment + 30), "snapshot": n % 2 == 0})
        moment += 900
    return events


class State:
    def __init__(self, args, jpeg):
        self.device_tokens = {args.device_token}
        self.sessions = {}  # token -> username
        self.revoked = set()
        self.jpeg = jpeg
        self.next_token = 1
        self.connections = 0
        self.requests = 0
        self.errors = 0
        self.knobs = {}
        self.apply({"serve_b": args.serve_b, "b_on_connection": args.b_on_connection,
                    "connection_close": args.connection_close, "delay": args.delay})
        for spec in args.answer or []:
            method, path, status, fmt, *error = spec.split(" ", 4)
            self.apply({"answer": {"method": method, "path": path, "status": int(status), "format": fmt,
                                   "error": error[0] if error else ""}})
        for spec in args.body or []:
            method, path, mode = spec.split(" ", 2)
            self.apply({"body": {"method": method, "path": path, "mode": mode}})

    def apply(self, control):
        with LOCK:
            if control.get("clear"):
                self.knobs = {}
            for key in ("serve_b", "b_on_connection", "connection_close", "delay", "stream", "hold_snapshots"):
                if key in control:
                    self.knobs[key] = control[key]
            if "answer" in control:
                self.knobs.setdefault("answers", []).append(dict(control["answer"]))
            if "body" in control:
                self.knobs.setdefault("bodies", []).append(dict(control["body"]))
            if "revoke" in control:
                self.revoked.add(control["revoke"])
                self.device_tokens.discard(control["revoke"])
                self.sessions.pop(control["revoke"], None)

    def take(self, kind, method, path):
        """The first rule of `kind` for this request, used up when it has a count."""
        with LOCK:
            for rule in self.knobs.get(kind, []):
                if rule["method"] == method and rule["path"] == path:
                    if "times" in rule:
                        rule["times"] -= 1
                        if rule["times"] <= 0:
                            self.knobs[kind].remove(rule)
                    return rule
        return None

    def certificate_for(self, connection):
        with LOCK:
            if self.knobs.get("serve_b") or self.knobs.get("b_on_connection") == connection:
                return "B"
        return "A"

    def new_token(self, prefix):
        with LOCK:
            token = f"{prefix}-{self.next_token}-{os.urandom(6).hex()}"
            self.next_token += 1
            return token


# ---------------------------------------------------------------------------- routes

ROUTES = []


def route(method, pattern, auth, accept="application/json"):
    """auth: "none" (must carry no Authorization), "session", "device", or "any" (either kind);
    accept: the Accept header the client must send. A handler returns (status, payload), or None
    when it wrote its answer itself."""
    def register(handler):
        ROUTES.append((method, re.compile("^/api/v1/" + pattern + "$"), auth, handler, accept))
        return handler
    return register


class Refusal(Exception):
    def __init__(self, status, error, loud=None):
        self.status = status
        self.error = error
        self.loud = loud


def expect_body(handler, members):
    """The request body must be a JSON object with exactly these members, in this order, all text."""
    if handler.headers.get("Content-Type") != "application/json":
        raise Refusal(400, "body is not JSON", "Content-Type is not application/json")
    try:
        body = json.loads(handler.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Refusal(400, "body is not JSON", "unparsable body")
    if not isinstance(body, dict) or list(body.keys()) != members:
        raise Refusal(400, "wrong members", f"body members {list(body) if isinstance(body, dict) else body!r}"
                                            f" instead of {members}")
    for key in members:
        if not isinstance(body[key], str):
            raise Refusal(400, "wrong member type", f"member {key} is not text")
    return body


def expect_no_body(handler):
    if handler.body or handler.headers.get("Content-Type"):
        raise Refusal(400, "unexpected body", "a body on a request that takes none")


def range_query(handler, names):
    query = urllib.parse.parse_qs(handler.query, keep_blank_values=True, strict_parsing=False)
    if sorted(query) != sorted(names) or any(len(v) != 1 for v in query.values()):
        raise Refusal(400, "bad query", f"query {handler.query!r}, wanted {names}")
    values = {k: v[0] for k, v in query.items()}
    for key in ("from", "to"):
        if not re.fullmatch(r"-?[0-9]+", values[key]):
            raise Refusal(400, "bad range", f"{key}={values[key]!r} is not whole seconds")
    if int(values["from"]) > int(values["to"]):
        raise Refusal(400, "bad range", "from after to")
    return values


def camera_exists(camera):
    return any(isinstance(c, dict) and c.get("id") == camera and camera for c in CAMERAS)


@route("GET", "info", "any")
def info(handler, state):
    expect_no_body(handler)
    return 200, {"version": "1.4.2", "rtsps_port": 8322, "tls_fingerprint": handler.server.fingerprints["A"]}


@route("GET", "cameras", "any")
def cameras(handler, state):
    expect_no_body(handler)
    return 200, CAMERAS


@route("POST", "login", "none")
def login(handler, state):
    body = expect_body(handler, ["username", "password"])
    user = USERS.get(body["username"])
    if not user or user["password"] != body["password"]:
        return 401, {"error": "wrong username or password"}
    token = state.new_token("session")
    with LOCK:
        state.sessions[token] = body["username"]
    return 200, {"token": token, "user": {"username": body["username"], "role": user["role"],
                                          "must_change_password": user["must_change_password"]}}


@route("POST", "logout", "session")
def logout(handler, state):
    expect_no_body(handler)
    with LOCK:
        state.sessions.pop(handler.token, None)
    return 204, None


@route("POST", "tokens", "session")
def tokens(handler, state):
    body = expect_body(handler, ["name"])
    with LOCK:
        user = state.sessions.get(handler.token)
    if user and USERS[user]["must_change_password"]:
        return 403, {"error": "Password change required"}
    if not body["name"]:
        raise Refusal(400, "empty name", "a device token without a name")
    token = state.new_token("device")
    with LOCK:
        state.device_tokens.add(token)
    log(f"TOKEN name={body['name']}")
    return 201, {"token": token, "name": body["name"]}


@route("GET", "cameras/(?P<camera>[^/]+)/recordings", "device")
def recordings(handler, state, camera):
    expect_no_body(handler)
    values = range_query(handler, ["stream", "from", "to"])
    if values["stream"] not in ("main", "sub"):
        raise Refusal(400, "unknown stream", f"stream {values['stream']!r}")
    if not camera_exists(camera):
        return 404, {"error": "no such camera"}
    return 200, {"spans": spans_for(camera, values["stream"], int(values["from"]), int(values["to"]))}


@route("GET", "cameras/(?P<camera>[^/]+)/events", "device")
def events(handler, state, camera):
    expect_no_body(handler)
    values = range_query(handler, ["from", "to"])
    if not camera_exists(camera):
        return 404, {"error": "no such camera"}
    return 200, {"events": events_for(camera, int(values["from"]), int(values["to"]))}


@route("GET", "cameras/(?P<camera>[^/]+)/events/(?P<event>-?[0-9]+)/snapshot", "device")
def snapshot(handler, state, camera, event):
    expect_no_body(handler)
    if handler.query:
        raise Refusal(400, "bad query", "a snapshot takes no query")
    if not camera_exists(camera):
        return 404, {"error": "no such camera"}
    if int(event) % 2:
        return 404, {"error": "no snapshot for this event"}
    if state.knobs.get("hold_snapshots"):
        return held_snapshot(handler, state, camera, event)
    return 200, ("image/jpeg", state.jpeg)


def held_snapshot(handler, state, camera, event):
    body = state.jpeg
    handler.send_response(200)
    handler.send_header("Content-Type", "image/jpeg")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    sent, last = 0, 0.0
    try:
        while state.knobs.get("hold_snapshots"):
            # Nothing more comes on a connection whose answer is pending: readable means closed.
            readable, _, _ = select.select([handler.connection], [], [], 0.05)
            if readable:
                raise ConnectionError("closed by the client")
            if time.monotonic() - last >= 1 and sent < len(body) - 1:
                handler.wfile.write(body[sent:sent + 1])
                sent, last = sent + 1, time.monotonic()
        handler.wfile.write(body[sent:])
    except OSError:
        log(f"SNAPSHOT ABANDONED camera={camera} event={event} conn={handler.number}")
        handler.close_connection = True


@route("GET", "events/stream", "device", accept="text/event-stream")
def event_stream(handler, state):
    """The live stream: a comment, then the chunks set by {"stream": {"chunks": [...],
    "line": {"byte": "x", "count": n}, "end": "close|hold"}}, unframed (no chunked coding)."""
    expect_no_body(handler)
    if LIVE.enabled and "stream" not in state.knobs:
        return live_event_stream(handler, state)
    plan = state.knobs.get("stream", {})
    handler.send_response(200)
    handler.send_header("Content-Type", "text/event-stream")
    handler.send_header("Cache-Control", "no-cache")
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    try:
        handler.wfile.write(b": stream open\n\n")
        for chunk in plan.get("chunks", []):
            handler.wfile.write(chunk.encode("utf-8", "surrogateescape"))
            time.sleep(0.01)
        if "line" in plan:
            handler.wfile.write(plan["line"]["byte"].encode() * plan["line"]["count"])
        if plan.get("end", "close") == "hold":
            # Until the client hangs up: a read returns b"" once it did.
            handler.request.settimeout(None)
            while handler.rfile.read1(1):
                pass
    except (OSError, ssl.SSLError):
        pass
    log(f"STREAM ENDED conn={handler.number}")
    return None


# ---------------------------------------------------------------------------- live detections

class Live:
    """The live detection stream (--live or {"live": true}): every open stream gets what the test
    injects, as Server-Sent Events."""

    def __init__(self):
        self.enabled = False
        self.keepalive = None  # seconds between ": keep-alive" comments; None: silence
        self.streams = {}  # connection number -> queue of bytes (None: hang up)
        self.sent = 0


LIVE = Live()


def sse_event(event, split=False, event_id=None):
    """One event as the server frames it: event: and id: fields, the JSON on one data line (or
    split between two members over two), then the blank line."""
    text = json.dumps(event)
    if split and text.count(", ") >= 1:
        first, rest = text.split(", ", 1)
        data = f"data: {first},\ndata:{rest}\n"
    else:
        data = f"data: {text}\n"
    head = "event: detection\n" + (f"id: {event_id}\n" if event_id is not None else "")
    return (head + data + "\n").encode("utf-8")


def live_send(payload):
    """Queues bytes (or None: hang up) on every open live stream; returns how many got them."""
    with LOCK:
        queues = list(LIVE.streams.values())
        LIVE.sent += 1 if payload is not None else 0
    for queue_ in queues:
        queue_.put(payload)
    return len(queues)


def live_detection(spec):
    """A detection event from a control: "start"/"end" are timestamps as text, or seconds from
    now as numbers ("end" absent: still going on); "raw" members go out as given."""
    now = time.time()
    event = {}
    for key in ("id", "camera", "kind"):
        if key in spec:
            event[key] = spec[key]
    for key in ("start", "end"):
        if key in spec:
            value = spec[key]
            event[key] = iso(now + value, fraction=True) if isinstance(value, (int, float)) and \
                not isinstance(value, bool) else value
    event.update(spec.get("raw", {}))
    return event


def live_control(state, control):
    """Handles the live stream's controls; True when the line was one of them."""
    mine = False
    if "live" in control:
        LIVE.enabled = bool(control["live"])
        mine = True
    if "keepalive" in control:
        LIVE.keepalive = control["keepalive"]
        mine = True
    if "detect" in control:
        detections = control["detect"] if isinstance(control["detect"], list) else [control["detect"]]
        chunk = b"".join(sse_event(live_detection(d), d.get("split", False), d.get("id")) for d in detections)
        log(f"LIVE SENT streams={live_send(chunk)}")
        mine = True
    if "emit" in control:
        log(f"LIVE SENT streams={live_send(control['emit'].encode('utf-8', 'surrogateescape'))}")
        mine = True
    if "endless" in control:
        log(f"LIVE SENT streams={live_send(b'x' * int(control['endless']))}")
        mine = True
    if "hangup" in control:
        live_send(None)
        mine = True
    if "flood" in control:
        threading.Thread(target=flood, args=(control["flood"],), daemon=True).start()
        mine = True
    return mine


class Flood:
    """A flood of detections (--flood or {"flood": {...}})."""

    def __init__(self):
        self.next_id = 10_000_000
        self.running = False


FLOOD = Flood()


def flood_queues():
    with LOCK:
        return list(LIVE.streams.values())


def flood(spec):
    """Sends `rate` detections a second for `seconds` to every open live stream."""
    rate = float(spec.get("rate", 5000))
    seconds = float(spec.get("seconds", 10))
    ends = bool(spec.get("ends", False))
    kind = spec.get("kind", "person")
    camera = spec.get("camera", "cam1")
    log(f"FLOOD START rate={rate:g} seconds={seconds:g} ends={str(ends).lower()} kind={kind} camera={camera}")
    began = time.monotonic()
    sent = 0.0
    events = 0
    tick = 0
    while True:
        tick += 1
        due_at = began + tick * 0.01
        elapsed = min(due_at - began, seconds)
        batch = int(rate * elapsed) - events
        if batch > 0:
            stamp = iso(time.time(), fraction=True)
            parts = []
            for _ in range(batch):
                FLOOD.next_id += 1
                event = {"id": FLOOD.next_id, "camera": camera, "kind": kind, "start": stamp}
                parts.append(b"data: " + json.dumps(event).encode() + b"\n\n")
                if ends:
                    event["end"] = stamp
                    parts.append(b"data: " + json.dumps(event).encode() + b"\n\n")
            chunk = b"".join(parts)
            for queue_ in flood_queues():
                queue_.put(("flood", chunk, batch))
            events += batch
        if due_at - began >= seconds:
            break
        pause = due_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    for queue_ in flood_queues():
        queue_.put(("flood-done", b"", 0))
    log(f"FLOOD DONE events={events}")


def flood_when_open(spec):
    """--flood: waits for the first live stream, then floods."""
    while not flood_queues():
        time.sleep(0.05)
    flood(spec)


def live_detector(camera, every):
    """--detect-every: a person at `camera` every `every` seconds, ended halfway to the next."""
    number = int(time.time())
    while True:
        number += 1
        start = time.time()
        live_send(sse_event({"id": number, "camera": camera, "kind": "person", "start": iso(start, True)}))
        log(f"LIVE DETECTION id={number} started")
        time.sleep(every / 2)
        live_send(sse_event({"id": number, "camera": camera, "kind": "person", "start": iso(start, True),
                             "end": iso(time.time(), True)}))
        log(f"LIVE DETECTION id={number} ended")
        time.sleep(every / 2)


def live_event_stream(handler, state):
    """Holds the stream open, writing what the controls queue, keep-alive comments when set,
    until a hang-up or the client going."""
    import queue
    handler.send_response(200)
    handler.send_header("Content-Type", "text/event-stream")
    handler.send_header("Cache-Control", "no-cache")
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    mine = queue.Queue()
    with LOCK:
        LIVE.streams[handler.number] = mine
        open_streams = len(LIVE.streams)
    log(f"LIVE OPEN conn={handler.number} streams={open_streams}")
    flooded = 0
    try:
        handler.wfile.write(b": hello\nretry: 2000\n\n")
        while True:
            try:
                chunk = mine.get(timeout=LIVE.keepalive or 1.0)
            except queue.Empty:
                if LIVE.keepalive:
                    handler.wfile.write(b": keep-alive\n")
                continue
            if chunk is None:
                break
            if isinstance(chunk, tuple):
                what, data, count = chunk
                if what == "flood-done":
                    log(f"FLOOD WRITTEN conn={handler.number} events={flooded}")
                    continue
                handler.wfile.write(data)
                flooded += count
                continue
            handler.wfile.write(chunk)
    except (OSError, ssl.SSLError):
        pass
    finally:
        with LOCK:
            LIVE.streams.pop(handler.number, None)
    log(f"LIVE CLOSED conn={handler.number}")
    return None


# ---------------------------------------------------------------------------- camera controls
#
# Each camera's capabilities, presets, lens and settings; every body is checked member by member
# (names, order, JSON types) and logged as
#   CONTROL <method> <raw path> body=<the body as received>
# Control lines: {"controls": {"cam1": {...}}} replaces a camera's capabilities;
# {"talk": "ready|409|403"} is how the next talk upgrades are answered.

CONTROLS = {
    "cam1": {"pan_tilt": True, "zoom": True, "focus": True, "presets": True, "speed": True,
             "settings": True, "talk": True, "preset_naming": "reolink"},
    "yard/2": {"zoom": True, "preset_naming": "Foscam"},
    "cam3": {"presets": True, "speed": True, "preset_naming": "foscam"},
    "odd": {"pan_tilt": "yes", "zoom": 1, "focus": None, "settings": True, "preset_naming": 5},
}

PRESETS = {
    "cam1": [{"id": "1", "name": "Gate", "built_in": False}, {"id": "home", "name": "Home", "built_in": True}],
    "odd": [{"name": "no id"}, {"id": 3, "name": "numeric id"}, {"id": "3"}, {"id": "4", "name": 7, "built_in": "yes"}],
}

LENS = {
    "cam1": {"zoom": {"value": 20, "min": 0, "max": 100}, "focus": {"value": 5, "min": 0, "max": 50}},
    "odd": {"zoom": {"value": 150, "min": 0, "max": 100}, "focus": {"value": 1, "min": 0, "max": 0}},
}

SETTINGS = {
    "cam1": [
        {"id": "floodlight", "kind": "toggle", "on": True},
        {"id": "dayNight", "kind": "choice", "choice": "auto", "options": ["auto", "color", "blackWhite"]},
        {"id": "speakerVolume", "kind": "level", "level": 40, "min": 0, "max": 100},
        {"id": "siren", "kind": "action"},
    ],
    "odd": [
        {"id": "infrared", "kind": "toggle"},
        {"id": "statusLight", "kind": "level", "level": 5, "min": 5, "max": 5},
        {"id": "speakerVolume", "kind": "level", "level": 5, "min": 6, "max": 5},
        {"id": "dayNight", "kind": "choice", "choice": "auto"},
        {"id": "dayNight", "kind": "choice", "choice": "sepia", "options": ["auto", "color"]},
        {"id": "volume", "kind": "level", "level": 1, "min": 0, "max": 2},
        {"id": "siren", "kind": "buzz"},
        {"id": "floodlightBrightness", "kind": "level", "level": 3000000000, "min": 0, "max": 100},
        {"id": "recordAudio", "kind": "level", "level": 50.0, "min": 0, "max": 100.0},
        {"id": "siren"},
    ],
}

SETTING_IDS = ["floodlight", "floodlightBrightness", "infrared", "dayNight", "statusLight", "speakerVolume",
               "recordAudio", "siren"]
DIRECTIONS = ["upLeft", "up", "upRight", "left", "right", "downLeft", "down", "downRight"]
ACTIONS = ["move", "zoomIn", "zoomOut", "focusNear", "focusFar"]
CONTROL_KNOBS = {"talk": "ready"}


def controls_apply(state, control):
    with LOCK:
        for camera, controls in control.get("controls", {}).items():
            CONTROLS[camera] = controls
        if "talk" in control:
            CONTROL_KNOBS["talk"] = control["talk"]
        if control.get("clear"):
            CONTROL_KNOBS["talk"] = "ready"


_apply_without_controls = State.apply


def _apply_with_controls(self, control):
    _apply_without_controls(self, control)
    controls_apply(self, control)


State.apply = _apply_with_controls


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def control_body(handler, allowed):
    """The body as a JSON object whose member names are exactly one of the `allowed` lists."""
    log(f"CONTROL {handler.command} {handler.path} body={handler.body.decode('utf-8', 'replace')}")
    if handler.headers.get("Content-Type") != "application/json":
        raise Refusal(400, "body is not JSON", "Content-Type is not application/json")
    try:
        body = json.loads(handler.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Refusal(400, "body is not JSON", "unparsable body")
    if not isinstance(body, dict) or list(body.keys()) not in allowed:
        raise Refusal(400, "wrong members", f"body {body!r}, wanted members {allowed}")
    return body


def known_camera(camera):
    if camera not in CONTROLS:
        raise Refusal(404, "no such camera")


def check_action(body):
    if body["action"] not in ACTIONS:
        raise Refusal(400, "unknown action", f"action {body['action']!r}")
    if (body["action"] == "move") != ("direction" in body):
        raise Refusal(400, "direction", "a direction belongs to a move and only to a move")
    if "direction" in body and body["direction"] not in DIRECTIONS:
        raise Refusal(400, "unknown direction", f"direction {body['direction']!r}")


def check_reference(camera, body):
    if not isinstance(body["id"], str) or not isinstance(body["name"], str):
        raise Refusal(400, "wrong member type", "preset id and name must be text")
    with LOCK:
        found = [p for p in PRESETS.get(camera, []) if p.get("id") == body["id"]]
    if not found:
        raise Refusal(404, "no such preset")
    return found[0]


@route("GET", "cameras/(?P<camera>[^/]+)/controls", "device")
def controls(handler, state, camera):
    expect_no_body(handler)
    known_camera(camera)
    with LOCK:
        return 200, CONTROLS[camera]


@route("POST", "cameras/(?P<camera>[^/]+)/controls/start", "device")
def controls_start(handler, state, camera):
    body = control_body(handler, [["action", "speed"], ["action", "direction", "speed"]])
    check_action(body)
    if not is_number(body["speed"]):
        raise Refusal(400, "speed", f"speed {body['speed']!r} is not a number")
    known_camera(camera)
    return 204, None


@route("POST", "cameras/(?P<camera>[^/]+)/controls/stop", "device")
def controls_stop(handler, state, camera):
    body = control_body(handler, [["action"], ["action", "direction"]])
    check_action(body)
    known_camera(camera)
    return 204, None


@route("GET", "cameras/(?P<camera>[^/]+)/controls/presets", "device")
def controls_presets(handler, state, camera):
    expect_no_body(handler)
    known_camera(camera)
    with LOCK:
        return 200, PRESETS.get(camera, [])


@route("POST", "cameras/(?P<camera>[^/]+)/controls/presets", "device")
def controls_save_preset(handler, state, camera):
    body = control_body(handler, [["name"], ["name", "replacing"]])
    known_camera(camera)
    if not isinstance(body["name"], str) or not body["name"].strip():
        raise Refusal(400, "bad name", f"name {body['name']!r}")
    old = None
    if "replacing" in body:
        replacing = body["replacing"]
        if not isinstance(replacing, dict) or list(replacing.keys()) != ["id", "name"]:
            raise Refusal(400, "wrong members", f"replacing {replacing!r}")
        old = check_reference(camera, replacing)
    with LOCK:
        store = PRESETS.setdefault(camera, [])
        # The server numbers what it stores and tidies the name: the answer, not the request,
        # says what was saved.
        numbers = [int(p["id"]) for p in store if isinstance(p.get("id"), str) and p["id"].isdigit()]
        saved = {"id": str(max(numbers, default=0) + 1), "name": body["name"].strip(), "built_in": False}
        if old is not None:
            store[store.index(old)] = saved
        else:
            store.append(saved)
    return 201, saved


@route("POST", "cameras/(?P<camera>[^/]+)/controls/presets/goto", "device")
def controls_goto(handler, state, camera):
    body = control_body(handler, [["id", "name"]])
    known_camera(camera)
    check_reference(camera, body)
    return 204, None


@route("POST", "cameras/(?P<camera>[^/]+)/controls/presets/delete", "device")
def controls_delete_preset(handler, state, camera):
    body = control_body(handler, [["id", "name"]])
    known_camera(camera)
    found = check_reference(camera, body)
    with LOCK:
        PRESETS[camera].remove(found)
    return 204, None


@route("GET", "cameras/(?P<camera>[^/]+)/controls/lens", "device")
def controls_lens(handler, state, camera):
    expect_no_body(handler)
    known_camera(camera)
    with LOCK:
        return 200, LENS.get(camera, {})


@route("PUT", "cameras/(?P<camera>[^/]+)/controls/lens", "device")
def controls_set_lens(handler, state, camera):
    body = control_body(handler, [["axis", "position"]])
    if body["axis"] not in ("zoom", "focus"):
        raise Refusal(400, "unknown axis", f"axis {body['axis']!r}")
    if not is_integer(body["position"]):
        raise Refusal(400, "position", f"position {body['position']!r} is not an integer")
    known_camera(camera)
    with LOCK:
        axis = LENS.get(camera, {}).get(body["axis"])
        if not axis:
            raise Refusal(409, "no such axis")
        axis["value"] = body["position"]
    return 204, None


@route("GET", "cameras/(?P<camera>[^/]+)/controls/settings", "device")
def controls_settings(handler, state, camera):
    expect_no_body(handler)
    known_camera(camera)
    with LOCK:
        return 200, SETTINGS.get(camera, [])


@route("PUT", "cameras/(?P<camera>[^/]+)/controls/settings/(?P<setting>[^/]+)", "device")
def controls_change(handler, state, camera, setting):
    body = control_body(handler, [["kind", "on"], ["kind", "choice", "options"], ["kind", "level", "min", "max"],
                                  ["kind"]])
    if setting not in SETTING_IDS:
        raise Refusal(404, "no such setting", f"setting {setting!r}")
    kind = body["kind"]
    wanted = {"toggle": ["kind", "on"], "choice": ["kind", "choice", "options"],
              "level": ["kind", "level", "min", "max"], "action": ["kind"]}.get(kind)
    if wanted != list(body.keys()):
        raise Refusal(400, "wrong members", f"kind {kind!r} with members {list(body)}")
    if kind == "toggle" and not isinstance(body["on"], bool):
        raise Refusal(400, "wrong member type", "on is not a boolean")
    if kind == "choice" and (not isinstance(body["choice"], str) or not isinstance(body["options"], list)
                             or not all(isinstance(o, str) for o in body["options"])):
        raise Refusal(400, "wrong member type", "choice is not text or options not a list of texts")
    if kind == "level" and not all(is_integer(body[k]) for k in ("level", "min", "max")):
        raise Refusal(400, "wrong member type", "level, min and max must be integers")
    known_camera(camera)
    with LOCK:
        for entry in SETTINGS.get(camera, []):
            if entry.get("id") == setting and entry.get("kind") == kind:
                entry.update({k: v for k, v in body.items() if k != "kind"})
    return 204, None


import base64  # noqa: E402 (only the talk socket needs it)

WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def websocket_frame(opcode, payload):
    header = bytes([0x80 | opcode])
    if len(payload) < 126:
        header += bytes([len(payload)])
    elif len(payload) < 65536:
        header += bytes([126]) + len(payload).to_bytes(2, "big")
    else:
        header += bytes([127]) + len(payload).to_bytes(8, "big")
    return header + payload


def read_websocket_frame(rfile):
    """One client frame (which must be masked): (opcode, payload), or None at the end."""
    head = rfile.read(2)
    if len(head) < 2:
        return None
    opcode, masked, length = head[0] & 0x0F, head[1] & 0x80, head[1] & 0x7F
    if not masked:
        log("ERROR talk: an unmasked client frame")
        return None
    if length == 126:
        length = int.from_bytes(rfile.read(2), "big")
    elif length == 127:
        length = int.from_bytes(rfile.read(8), "big")
    mask = rfile.read(4)
    data = rfile.read(length)
    return opcode, bytes(b ^ mask[i % 4] for i, b in enumerate(data))


@route("GET", "cameras/(?P<camera>[^/]+)/talk", "device", accept=None)
def talk(handler, state, camera):
    """The talk socket's upgrade: 101 and a ready message, or the status the "talk" knob names."""
    log(f"TALK UPGRADE conn={handler.number} camera={camera}")
    expect_no_body(handler)
    if handler.headers.get("Upgrade", "").lower() != "websocket" \
            or "upgrade" not in handler.headers.get("Connection", "").lower() \
            or handler.headers.get("Sec-WebSocket-Version") != "13" or not handler.headers.get("Sec-WebSocket-Key"):
        raise Refusal(400, "not a WebSocket upgrade", "talk without a proper upgrade request")
    known_camera(camera)
    with LOCK:
        answer = CONTROL_KNOBS.get("talk", "ready")
    if answer != "ready":
        return int(answer), {"error": "someone is already talking" if int(answer) == 409 else "talk refused"}
    accept = base64.b64encode(
        hashlib.sha1((handler.headers["Sec-WebSocket-Key"] + WEBSOCKET_GUID).encode()).digest()).decode()
    handler.send_response(101)
    handler.send_header("Upgrade", "websocket")
    handler.send_header("Connection", "Upgrade")
    handler.send_header("Sec-WebSocket-Accept", accept)
    handler.end_headers()
    handler.close_connection = True
    ready = json.dumps({"type": "ready", "sample_rate": 16000, "chunk_samples": 320}).encode()
    try:
        handler.wfile.write(websocket_frame(0x1, ready))
        log(f"TALK READY conn={handler.number}")
        while True:
            frame = read_websocket_frame(handler.rfile)
            if frame is None:
                break
            opcode, payload = frame
            if opcode == 0x8:
                handler.wfile.write(websocket_frame(0x8, payload[:2]))
                break
            if opcode == 0x9:
                handler.wfile.write(websocket_frame(0xA, payload))
    except (OSError, ssl.SSLError):
        pass
    log(f"TALK ENDED conn={handler.number}")
    return None


# ---------------------------------------------------------------------------- RTSPS playback
#
# With --playback a second listener serves recordings over RTSPS (RFC 2326, RTP/AVP/TCP
# interleaved) and prints, after READY:
#
#   PLAYBACK port=N
#
# Path "playback/<camera id, percent-encoded>/<main|sub>?start=<unix seconds>"; 404 for an
# unknown camera or a stream it does not offer (cam1: main HEVC and sub H.264; cam3, yard/2,
# odd: main H.264). Digest only (realm "LumoraNVR"), user "admin" with a device token as password.
# The recording runs from --playback-from for --playback-length seconds; it is an 8 s loop of
# 160x120 pictures at 10 fps whose brightness tells the recorded second: luma 16 + 28 * (second
# mod 8). Key frames every 2 s. PLAY with "Range: clock=<start>Z-" starts at the key frame at or
# before it and answers "Range: clock=<real start>[.mmm]Z-" (milliseconds when it started
# earlier than asked); 457 past the end. "Scale" paces the pictures; RTP runs at 90 kHz with an
# RTCP sender report (the recording's wall time) every recorded second. A PLAY with "Scale"
# alone on a playing stream keeps it ("Lumora-Continued: 1"); after PAUSE it resumes where it
# paused, answering a Range.
#
# Every request is logged:
#   RTSP <METHOD> <path> range=<value|-> scale=<value|-> conn=<n>
#   RTSP OPEN conn=<n> cert=<A|B>     RTSP CLOSED conn=<n>     RTSP HANDSHAKE-FAILED conn=<n>
#   RTSP STREAM conn=<n> from=<unix seconds> scale=<s>     (a stream starts sending)
#   RTSP HELD-PICTURE conn=<n>     (--playback-first-picture-delay: the held first picture goes out)
# Knobs (flags, or a control line {"playback": {...}}): "sr_offset" seconds added to every
# sender report; "wrap": RTP timestamps start 2 s before the 32-bit wrap; "close_after_play":
# the connection ends right after the PLAY answer; "drop": every Nth RTP packet is not sent;
# "delay": seconds before every answer; "serve_b": certificate B; "no_continue": a Scale-only
# PLAY restarts the stream instead of keeping it; "trace": log every recorded second sent
#   RTSP SENT conn=<n> at=<recorded second> clock=<seconds since the stream started>
# "virtual_clock": streams pace on a clock that skips every wait (the trace still tells the
# schedule); "send_cost": seconds every picture's send takes; "first_picture_delay": seconds a
# stream holds its first picture (a recorder slow to read the recording; PAUSE or a new PLAY
# ends the wait and the stream with nothing sent); "clear" forgets them.
# Each picture is sent at its due time, start + recorded distance / scale, on an absolute
# schedule (a new one at every speed change, or when more than a second late).

import asyncio  # noqa: E402
import base64  # noqa: E402
import concurrent.futures  # noqa: E402
import random  # noqa: E402
import struct  # noqa: E402

PLAYBACK = {"knobs": {}, "connections": 0}
PLAYBACK_FPS = 10
PLAYBACK_LOOP = 8
PLAYBACK_GOP_SECONDS = 2
PLAYBACK_REALM = "LumoraNVR"
PLAYBACK_USER = "admin"
PLAYBACK_STREAMS = {"cam1": {"main": "hevc", "sub": "h264"}, "cam3": {"main": "h264"},
                    "yard/2": {"main": "h264"}, "odd": {"main": "h264"}}


def playback_add_arguments(parser):
    parser.add_argument("--playback", action="store_true", help="serve recordings over RTSPS")
    parser.add_argument("--playback-from", type=int, default=1717977600)
    parser.add_argument("--playback-length", type=int, default=86400)
    parser.add_argument("--playback-sr-offset", type=float)
    parser.add_argument("--playback-wrap", action="store_true")
    parser.add_argument("--playback-close-after-play", action="store_true")
    parser.add_argument("--playback-drop", type=int)
    parser.add_argument("--playback-delay", type=float)
    parser.add_argument("--playback-serve-b", action="store_true")
    parser.add_argument("--playback-no-continue", action="store_true")
    parser.add_argument("--playback-trace", action="store_true", help="log every recorded second sent")
    parser.add_argument("--playback-virtual-clock", action="store_true",
                        help="pace streams on a clock that skips every wait (tests read the trace)")
    parser.add_argument("--playback-send-cost", type=float, help="seconds every picture's send takes")
    parser.add_argument("--playback-first-picture-delay", type=float,
                        help="seconds a stream holds its first picture")
    parser.add_argument("--playback-picture", choices=("loop", "1080p25"), default="loop",
                        help="1080p25: the H.264 streams play what a camera records (see below)")
    parser.add_argument("--playback-warm", type=int, default=0,
                        help="1080p25: make the first N seconds of pictures before PLAYBACK")


def playback_apply(state, control):
    knobs = control.get("playback")
    with LOCK:
        if control.get("clear"):
            PLAYBACK["knobs"] = {}
        if isinstance(knobs, dict):
            if knobs.get("clear"):
                PLAYBACK["knobs"] = {}
            for key, value in knobs.items():
                if key != "clear":
                    PLAYBACK["knobs"][key] = value


_apply_without_playback = State.apply


def _apply_with_playback(self, control):
    _apply_without_playback(self, control)
    playback_apply(self, control)


State.apply = _apply_with_playback


def playback_knob(name, default=None):
    with LOCK:
        return PLAYBACK["knobs"].get(name, default)


def split_annexb(data):
    """The NAL units of an Annex B byte stream."""
    # bytes.find rather than a loop over every byte: a 10 s chunk of 1080p is megabytes, and
    # fast playback splits several chunks a second.
    units, n = [], len(data)
    begins = []
    at = data.find(b"\x00\x00\x01")
    while at >= 0:
        begins.append(at + 3)
        at = data.find(b"\x00\x00\x01", at + 3)
    for k, begin in enumerate(begins):
        if k + 1 < len(begins):
            # The next start code (its own leading zero too) ends this unit.
            units.append(data[begin:begins[k + 1] - 3].rstrip(b"\x00"))
        else:
            units.append(data[begin:n])
    return [u for u in units if u]


def make_footage(directory, codec, source=None, name="footage"):
    """An 8 s loop as access units (lists of NAL units without delimiters) and its parameter sets;
    `source` is an ffmpeg lavfi source of PLAYBACK_FPS and PLAYBACK_LOOP seconds (default: a grey
    level that steps every second)."""
    # Encoded once per machine and kept: every test starts a simulator, and encoding is slow.
    path = os.path.join(tempfile.gettempdir(), f"lumora-nvr-{name}-1.{codec}")
    encoder = (["-c:v", "libx264", "-profile:v", "baseline", "-x264-params", "keyint=20:min-keyint=20:scenecut=0",
                "-bsf:v", "h264_metadata=aud=insert"] if codec == "h264" else
               ["-c:v", "libx265", "-x265-params", "keyint=20:min-keyint=20:scenecut=0:bframes=0:log-level=error",
                "-bsf:v", "hevc_metadata=aud=insert"])
    luma = f"16+28*mod(floor(T),{PLAYBACK_LOOP})"
    source = source or (f"color=c=black:s=160x120:r={PLAYBACK_FPS}:d={PLAYBACK_LOOP},format=yuv420p,"
                        f"geq=lum='{luma}':cb=128:cr=128")
    if not os.path.exists(path):
        partial = os.path.join(directory, f"{name}.{codec}")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", source, *encoder, "-pix_fmt",
                        "yuv420p", "-f", "h264" if codec == "h264" else "hevc", "-y", partial], check=True)
        os.replace(partial, path)
    with open(path, "rb") as f:
        units = split_annexb(f.read())
    frames, params = [], {}
    for unit in units:
        kind = unit[0] & 0x1F if codec == "h264" else (unit[0] >> 1) & 0x3F
        if (codec == "h264" and kind == 9) or (codec == "hevc" and kind == 35):
            frames.append([])
            continue
        if codec == "h264" and kind in (7, 8):
            params.setdefault({7: "sps", 8: "pps"}[kind], unit)
        if codec == "hevc" and kind in (32, 33, 34):
            params.setdefault({32: "vps", 33: "sps", 34: "pps"}[kind], unit)
        if not frames:
            frames.append([])
        frames[-1].append(unit)
    frames = [f for f in frames if f]
    assert len(frames) == PLAYBACK_FPS * PLAYBACK_LOOP, f"footage has {len(frames)} pictures"
    return {"codec": codec, "frames": frames, "params": params}


# --playback-picture 1080p25: the H.264 streams play what a camera records, 1920x1080 at 25 fps
# with a key frame every 2 s, the recording's UTC time burned into every picture and, along the
# top 16 rows, its second of the day as 20 blocks of 16 pixels (bit k white when set). Pictures
# are made by ffmpeg in chunks of CHUNK_SECONDS at whole multiples of it, cached in the temporary
# directory; each takes seconds to make, so a run that plays fast passes --playback-warm first.
# HEVC streams keep the loop.
CHUNK_SECONDS = 10
CHUNK_FPS = 25
CHUNK_SIZE = (1920, 1080)


def chunk_path(start):
    width, height = CHUNK_SIZE
    return os.path.join(tempfile.gettempdir(), f"lumora-nvr-rec-{width}x{height}-{CHUNK_FPS}-{start}.h264")


def chunk_ffmpeg_args(start, out):
    width, height = CHUNK_SIZE
    keyint = CHUNK_FPS * PLAYBACK_GOP_SECONDS
    text = (f"drawtext=text='%{{pts\\:gmtime\\:{start}\\:%Y-%m-%d %H\\\\\\:%M\\\\\\:%S}}':"
            f"fontsize={height // 12}:fontcolor=white:box=1:boxcolor=black:x=16:y={height // 4}")
    second = f"mod(floor(T+{start}),86400)"
    graph = (f"format=yuv420p,{text},split[a][b];[b]crop={width}:16:0:0,"
             f"geq=lum='if(bitand({second},pow(2,floor(X/16))),235,16)':cb=128:cr=128[top];[a][top]overlay=0:0")
    return ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            f"testsrc2=size={width}x{height}:rate={CHUNK_FPS}:duration={CHUNK_SECONDS}",
            "-filter_complex", graph, "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1",
            "-profile:v", "baseline", "-g", str(keyint), "-keyint_min", str(keyint), "-sc_threshold", "0",
            "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
            "-x264-params", "repeat-headers=1", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", out]


def chunk_frames(path):
    """The chunk's pictures as lists of NAL units (parameter sets within the key frames)."""
    with open(path, "rb") as f:
        units = split_annexb(f.read())
    frames = []
    for unit in units:
        if unit[0] & 0x1F == 9:
            frames.append([])
            continue
        if not frames:
            frames.append([])
        frames[-1].append(unit)
    frames = [f for f in frames if f]
    if len(frames) != CHUNK_SECONDS * CHUNK_FPS:
        raise RuntimeError(f"{path} has {len(frames)} pictures")
    return frames


def make_chunk_file(start):
    path = chunk_path(start)
    if not os.path.exists(path):
        fd, partial = tempfile.mkstemp(suffix=".part")
        os.close(fd)
        subprocess.run(chunk_ffmpeg_args(start, partial), check=True, stdin=subprocess.DEVNULL)
        os.replace(partial, path)
    return path


class RecordedChunks:
    """The 1080p25 footage: pictures by recording time, made and cached chunk by chunk."""

    def __init__(self, first):
        self.codec = "h264"
        self.fps = CHUNK_FPS
        # chunk start -> frames, the most recently used few: a stream that goes back to an earlier
        # stretch (a seek, another speed from the same place) must not find its own chunk the
        # first to go, or every picture would read and split its chunk again.
        self.cache = {}
        self.making = {}
        frames = chunk_frames(make_chunk_file(first - first % CHUNK_SECONDS))
        self.params = {}
        for unit in frames[0]:
            kind = unit[0] & 0x1F
            if kind in (7, 8):
                self.params.setdefault({7: "sps", 8: "pps"}[kind], unit)

    CACHED_CHUNKS = 8

    async def chunk(self, start):
        if start in self.cache:
            self.cache[start] = self.cache.pop(start)  # now the most recently used
            return self.cache[start]
        if start not in self.making:
            self.making[start] = asyncio.ensure_future(asyncio.get_running_loop().run_in_executor(
                None, lambda: chunk_frames(make_chunk_file(start))))
        frames = await asyncio.shield(self.making[start])
        self.making.pop(start, None)
        self.cache.pop(start, None)
        self.cache[start] = frames
        while len(self.cache) > self.CACHED_CHUNKS:
            self.cache.pop(next(iter(self.cache)))  # the least recently used
        return frames

    async def picture(self, moment):
        """The NAL units of the picture at `moment`, and whether it starts a recorded second."""
        number = int(round(moment * self.fps))
        per_chunk = CHUNK_SECONDS * self.fps
        start = number // per_chunk * CHUNK_SECONDS
        frames = await self.chunk(start)
        if number % per_chunk > per_chunk - 3 * self.fps:
            asyncio.ensure_future(self.chunk(start + CHUNK_SECONDS))  # the next one is made meanwhile
        return frames[number % per_chunk], number % self.fps == 0


def b64(data):
    return base64.b64encode(data).decode()


def playback_sdp(footage, control):
    chunked = isinstance(footage, RecordedChunks)
    params = footage.params if chunked else footage["params"]
    if (footage.codec if chunked else footage["codec"]) == "h264":
        rtpmap = "H264/90000"
        fmtp = f"packetization-mode=1;sprop-parameter-sets={b64(params['sps'])},{b64(params['pps'])}"
    else:
        rtpmap = "H265/90000"
        fmtp = f"sprop-vps={b64(params['vps'])};sprop-sps={b64(params['sps'])};sprop-pps={b64(params['pps'])}"
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Lumora NVR playback\r\nt=0 0\r\n"
            "m=video 0 RTP/AVP 96\r\n"
            f"a=rtpmap:96 {rtpmap}\r\na=fmtp:96 {fmtp}\r\na=control:{control}\r\n")


def rtp_payloads(codec, unit, limit=1200):
    """RFC 6184 single NAL unit / FU-A, or RFC 7798 single NAL unit / FU."""
    if len(unit) <= limit:
        return [unit]
    out = []
    if codec == "h264":
        indicator = (unit[0] & 0xE0) | 28
        kind = unit[0] & 0x1F
        body = unit[1:]
        header_len = 2
    else:
        kind = (unit[0] >> 1) & 0x3F
        indicator = None
        body = unit[2:]
        header_len = 3
    chunk = limit - header_len
    pieces = [body[i:i + chunk] for i in range(0, len(body), chunk)]
    for k, piece in enumerate(pieces):
        fu = kind | (0x80 if k == 0 else 0) | (0x40 if k == len(pieces) - 1 else 0)
        if codec == "h264":
            out.append(bytes([indicator, fu]) + piece)
        else:
            out.append(bytes([(unit[0] & 0x81) | (49 << 1), unit[1], fu]) + piece)
    return out


def clock_text(seconds, millis=False):
    moment = datetime.fromtimestamp(seconds, tz=timezone.utc)
    if millis:
        return moment.strftime("%Y%m%dT%H%M%S.") + f"{int(round((seconds % 1) * 1000)) % 1000:03d}Z"
    return moment.strftime("%Y%m%dT%H%M%SZ")


def parse_clock(value):
    match = re.fullmatch(r"clock=(\d{8}T\d{6}(?:\.\d{3})?)Z-(.*)", value.strip())
    if not match:
        return None
    text = match.group(1)
    moment = datetime.strptime(text[:15], "%Y%m%dT%H%M%S").replace(tzinfo=timezone.utc).timestamp()
    return moment + (int(text[16:19]) / 1000 if len(text) > 15 else 0)


def md5_hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_fields(header):
    if not header.startswith("Digest "):
        return None
    return dict(re.findall(r'(\w+)="?([^",]*)"?', header[7:]))


class StreamClock:
    """The time a stream paces against: the event loop's monotonic clock, or with the
    "virtual_clock" knob a clock that jumps over every wait at once, so that a test reads the
    schedule from the trace without waiting for it. "send_cost" seconds pass after every
    picture sent (a slow link), on either clock."""

    def __init__(self):
        self.virtual = bool(playback_knob("virtual_clock"))
        self.virtual_now = 0.0
        self.start = self.now()

    def now(self):
        return self.virtual_now if self.virtual else asyncio.get_running_loop().time()

    def elapsed(self):
        return self.now() - self.start

    async def wait(self, seconds, stopping):
        """True when the stream was asked to stop meanwhile."""
        if self.virtual:
            self.virtual_now += seconds
            await asyncio.sleep(0)
            return stopping.is_set()
        try:
            await asyncio.wait_for(stopping.wait(), seconds)
            return True
        except asyncio.TimeoutError:
            return False

    async def spend(self, seconds):
        if seconds <= 0:
            return
        if self.virtual:
            self.virtual_now += seconds
        else:
            await asyncio.sleep(seconds)


class PlaybackConnection:
    def __init__(self, server, reader, writer, number):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.number = number
        self.nonce = os.urandom(8).hex()
        self.session = None
        self.footage = None
        self.base = None
        self.stream_task = None
        self.scale = 1.0
        self.next_time = None  # recording time of the next picture to send
        self.ssrc = random.getrandbits(32)
        self.sequence = random.getrandbits(16)
        self.rtp_origin = None  # (recording time, rtp timestamp) of the running stream
        self.loop_start = None  # a live stream's start: its footage's first picture
        self.sent_packets = 0
        self.channel = 0
        self.lock = asyncio.Lock()
        self.stopping = asyncio.Event()
        self.generation = 0

    def error(self, what):
        log(f"ERROR rtsp conn={self.number}: {what}")

    async def send(self, data):
        async with self.lock:
            self.writer.write(data)
            await self.writer.drain()

    async def answer(self, cseq, status, reason, headers=(), body=""):
        delay = playback_knob("delay")
        if delay:
            await asyncio.sleep(delay)
        lines = [f"RTSP/1.0 {status} {reason}", f"CSeq: {cseq}"]
        lines += [f"{name}: {value}" for name, value in headers]
        if body:
            lines.append("Content-Type: application/sdp")
            lines.append(f"Content-Length: {len(body.encode())}")
        await self.send(("\r\n".join(lines) + "\r\n\r\n" + body).encode())

    def authorized(self, method, headers):
        fields = digest_fields(headers.get("authorization", ""))
        if headers.get("authorization", "").startswith("Basic"):
            self.error("Basic credentials sent where Digest was offered")
            return False
        if not fields:
            return False
        if fields.get("username") != PLAYBACK_USER or fields.get("realm") != PLAYBACK_REALM \
                or fields.get("nonce") != self.nonce:
            self.error(f"digest fields wrong: {fields.get('username')} {fields.get('realm')}")
            return False
        for token in list(self.server.state.device_tokens):
            ha1 = md5_hex(f"{PLAYBACK_USER}:{PLAYBACK_REALM}:{token}")
            ha2 = md5_hex(f"{method}:{fields.get('uri', '')}")
            if fields.get("response") == md5_hex(f"{ha1}:{self.nonce}:{ha2}"):
                return True
        self.error("digest response does not match a device token")
        return False

    def parse_path(self, uri):
        match = re.match(r"^rtsps://[^/]+/playback/([^/?]+)/(main|sub)\?start=(\d+)$", uri)
        if not match:
            return None
        return urllib.parse.unquote(match.group(1)), match.group(2), int(match.group(3))

    async def handle(self, method, uri, headers):
        cseq = headers.get("cseq", "0")
        path = urllib.parse.urlsplit(uri)
        shown = path.path + ("?" + path.query if path.query else "")
        log(f"RTSP {method} {shown} range={headers.get('range', '-')} scale={headers.get('scale', '-')} "
            f"conn={self.number}")
        if method == "OPTIONS":
            return await self.answer(cseq, 200, "OK", [("Public", "DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER")])
        if not self.authorized(method, headers):
            return await self.answer(cseq, 401, "Unauthorized",
                                     [("WWW-Authenticate", f'Digest realm="{PLAYBACK_REALM}", nonce="{self.nonce}"')])
        if method == "DESCRIBE":
            parsed = self.parse_path(uri) or live_path(uri)
            if not parsed:
                self.error(f"not a playback path: {uri}")
                return await self.answer(cseq, 404, "Not Found")
            camera, stream, start = parsed
            codec = PLAYBACK_STREAMS.get(camera, {}).get(stream)
            if not codec:
                return await self.answer(cseq, 404, "Not Found")
            self.footage = self.server.footage[codec] if start is not None else LIVE_FOOTAGE[codec]
            self.base = uri
            self.start = start
            self.loop_start = None
            control = uri.split("?")[0] + "/trackID=0"
            return await self.answer(cseq, 200, "OK", [("Content-Base", uri + "/")],
                                     playback_sdp(self.footage, control))
        if method == "SETUP":
            if not self.footage or not uri.endswith("/trackID=0"):
                self.error(f"SETUP of {uri} before DESCRIBE or of another track")
                return await self.answer(cseq, 455, "Method Not Valid in This State")
            match = re.search(r"interleaved=(\d+)-(\d+)", headers.get("transport", ""))
            if "RTP/AVP/TCP" not in headers.get("transport", "") or not match:
                self.error("SETUP without interleaved TCP transport")
                return await self.answer(cseq, 461, "Unsupported Transport")
            self.channel = int(match.group(1))
            self.session = os.urandom(6).hex()
            return await self.answer(cseq, 200, "OK", [
                ("Session", f"{self.session};timeout=60"),
                ("Transport", f"RTP/AVP/TCP;unicast;interleaved={self.channel}-{self.channel + 1}")])
        if headers.get("session", "").split(";")[0] != (self.session or "?"):
            self.error(f"{method} without the session")
            return await self.answer(cseq, 454, "Session Not Found")
        if method == "GET_PARAMETER":
            return await self.answer(cseq, 200, "OK")
        if method == "PAUSE":
            await self.stop_stream()
            return await self.answer(cseq, 200, "OK")
        if method == "TEARDOWN":
            await self.stop_stream()
            return await self.answer(cseq, 200, "OK")
        if method == "PLAY":
            return await self.play(cseq, uri, headers)
        return await self.answer(cseq, 405, "Method Not Allowed")

    async def play(self, cseq, uri, headers):
        if uri.rstrip("/") != self.base:
            self.error(f"PLAY of {uri}, not the session's address")
        try:
            scale = float(headers.get("scale", "1"))
        except ValueError:
            self.error(f"unreadable Scale {headers.get('scale')!r}")
            return await self.answer(cseq, 400, "Bad Request")
        if not 0.1 <= scale <= 64:
            self.error(f"Scale out of range: {scale}")
            return await self.answer(cseq, 400, "Bad Request")
        if self.start is None:
            return await live_play(self, cseq)
        rec_from = self.server.recording[0]
        rec_end = rec_from + self.server.recording[1]
        answer_headers = [("Session", self.session), ("Scale", headers.get("scale", "1"))]
        if "range" in headers:
            # A generic client (ffprobe) asks "npt=0-": the path's start.
            npt = headers["range"].strip().startswith("npt=")
            asked = float(self.start) if npt else parse_clock(headers["range"])
            if asked is None:
                self.error(f"unreadable Range {headers['range']!r}")
                return await self.answer(cseq, 457, "Invalid Range")
            if asked >= rec_end:
                return await self.answer(cseq, 457, "Invalid Range")
            await self.stop_stream()
            real = max(rec_from, asked - (asked - rec_from) % PLAYBACK_GOP_SECONDS)
            answer_headers.append(("Range", f"clock={clock_text(real, millis=real != asked)}-"))
        elif self.stream_task and not playback_knob("no_continue"):
            self.scale = scale
            answer_headers.append(("Lumora-Continued", "1"))
            return await self.answer(cseq, 200, "OK", answer_headers)
        else:
            at = self.next_time if self.next_time is not None else float(self.start)
            await self.stop_stream()
            real = max(rec_from, at - (at - rec_from) % PLAYBACK_GOP_SECONDS)
            answer_headers.append(("Range", f"clock={clock_text(real, millis=True)}-"))
        self.scale = scale
        self.next_time = real
        await self.answer(cseq, 200, "OK", answer_headers)
        if playback_knob("close_after_play"):
            log(f"RTSP HANGUP conn={self.number}")
            self.writer.close()
            return
        origin = (2 ** 32 - 2 * 90000) if playback_knob("wrap") else random.getrandbits(32)
        self.rtp_origin = (real, origin)
        log(f"RTSP STREAM conn={self.number} from={real:.3f} scale={scale:g}")
        self.stream_task = asyncio.ensure_future(self.stream(rec_end))

    async def stop_stream(self):
        # Cooperative: a stream cancelled inside a TLS write can leave the writer's flow
        # control stuck, so the stream is asked to end between two packets instead.
        task, self.stream_task = self.stream_task, None
        if task:
            self.generation += 1
            self.stopping.set()
            try:
                await task
            except Exception:  # noqa: BLE001 - already logged by the stream
                pass

    def footage_codec(self):
        return self.footage.codec if isinstance(self.footage, RecordedChunks) else self.footage["codec"]

    def timestamp(self, moment):
        origin_time, origin = self.rtp_origin
        return (origin + round((moment - origin_time) * 90000)) % (2 ** 32)

    async def stream(self, rec_end):
        try:
            await self.stream_pictures(rec_end)
            if playback_knob("trace"):
                log(f"RTSP STREAM-END conn={self.number} at={self.next_time:.1f} generation={self.generation}")
        except asyncio.CancelledError:
            raise
        except Exception as failure:  # noqa: BLE001 - a broken stream must show in the log
            self.error(f"stream failed: {failure!r}")

    async def stream_pictures(self, rec_end):
        footage = self.footage
        chunked = isinstance(footage, RecordedChunks)
        frames = None if chunked else footage["frames"]
        fps = footage.fps if chunked else PLAYBACK_FPS
        step = 1.0 / fps
        self.stopping = stopping = asyncio.Event()
        generation = self.generation
        clock = StreamClock()
        # Each picture is due at the anchor's wall time plus its recorded distance from the
        # anchor over the scale: sleeping a fixed step after each send would add every send's
        # own time to the schedule, and at 8x a few hundred microseconds a picture put the
        # stream seconds behind the recording time it claims to pace.
        anchor = None
        held = float(playback_knob("first_picture_delay", 0) or 0)
        if held:
            if await clock.wait(held, stopping):
                return
            log(f"RTSP HELD-PICTURE conn={self.number}")
        while self.next_time < rec_end and generation == self.generation:
            moment = self.next_time
            now = clock.now()
            if anchor is None or anchor[2] != self.scale or now - (anchor[0] + (moment - anchor[1]) / anchor[2]) > 1:
                # A new speed starts its own schedule here; so does a stream more than a second
                # late, rather than sending the backlog in one burst.
                anchor = (now, moment, self.scale)
            due = anchor[0] + (moment - anchor[1]) / anchor[2]
            if due > now:
                if await clock.wait(due - now, stopping) or generation != self.generation:
                    return
            if chunked:
                units, second_starts = await footage.picture(moment)
            else:
                offset = moment - (self.server.recording[0] if self.loop_start is None else self.loop_start)
                index = int(round(offset * fps)) % len(frames)
                units, second_starts = frames[index], index % fps == 0
            timestamp = self.timestamp(moment)
            if second_starts:
                if playback_knob("trace"):
                    log(f"RTSP SENT conn={self.number} at={moment:.1f} clock={clock.elapsed():.3f}")
                await self.sender_report(moment, timestamp)
            payloads = [p for unit in units for p in rtp_payloads(self.footage_codec(), unit)]
            if generation != self.generation:
                return
            # A picture's packets go out in one write: a write, a lock and a drain per packet
            # kept four 1080p25 streams from going faster than about 8x.
            drop = playback_knob("drop")
            packets = []
            for k, payload in enumerate(payloads):
                self.sequence = (self.sequence + 1) & 0xFFFF
                self.sent_packets += 1
                if drop and self.sent_packets % int(drop) == 0:
                    continue
                header = struct.pack("!BBHII", 0x80, (0x80 if k == len(payloads) - 1 else 0) | 96,
                                     self.sequence, timestamp, self.ssrc)
                packets.append(struct.pack("!cBH", b"$", self.channel, len(header) + len(payload)))
                packets.append(header)
                packets.append(payload)
            if packets:
                await self.send(b"".join(packets))
            await clock.spend(float(playback_knob("send_cost", 0) or 0))
            # Recorded pictures sit on a grid of whole seconds over the frame rate; adding the
            # step would drift off it (0.04 s is no double), and after some thousand pictures
            # the sender report would put a second's first picture a few milliseconds early.
            self.next_time = (round(moment * fps) + 1) / fps if chunked else moment + step

    async def sender_report(self, moment, timestamp):
        wall = moment + float(playback_knob("sr_offset", 0) or 0)
        ntp = wall + 2208988800
        seconds = int(ntp)
        fraction = int((ntp - seconds) * 2 ** 32) & 0xFFFFFFFF
        report = struct.pack("!BBHIIIIII", 0x80, 200, 6, self.ssrc, seconds, fraction, timestamp,
                             self.sent_packets, 0)
        await self.send(struct.pack("!cBH", b"$", self.channel + 1, len(report)) + report)


async def playback_read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("utf-8", "replace").split("\r\n")
    method, uri, version = lines[0].split(" ")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    if length:
        await reader.readexactly(length)
    return method, uri, headers


class PlaybackServer:
    def __init__(self, state, contexts, footage, recording):
        self.state = state
        self.contexts = contexts
        self.footage = footage
        self.recording = recording

    async def client(self, reader, writer):
        with LOCK:
            PLAYBACK["connections"] += 1
            number = PLAYBACK["connections"]
        cert = "B" if playback_knob("serve_b") else "A"
        try:
            await writer.start_tls(self.contexts[cert])
        except (ssl.SSLError, OSError, ConnectionError) as failure:
            log(f"RTSP HANDSHAKE-FAILED conn={number} cert={cert} ({type(failure).__name__})")
            writer.close()
            return
        log(f"RTSP OPEN conn={number} cert={cert}")
        connection = PlaybackConnection(self, reader, writer, number)
        try:
            while True:
                method, uri, headers = await playback_read_request(reader)
                await connection.handle(method, uri, headers)
        except (asyncio.IncompleteReadError, ConnectionError, OSError, ssl.SSLError, ValueError) as failure:
            if playback_knob("trace"):
                log(f"RTSP END conn={number} ({failure!r})")
        finally:
            await connection.stop_stream()
            log(f"RTSP CLOSED conn={number}")
            writer.close()


def playback_start(args, state, contexts):
    """Starts the playback listener on its own thread when --playback was given; logs its port."""
    if not args.playback:
        return
    for flag, key in (("playback_sr_offset", "sr_offset"), ("playback_drop", "drop"),
                      ("playback_delay", "delay"), ("playback_send_cost", "send_cost"),
                      ("playback_first_picture_delay", "first_picture_delay")):
        if getattr(args, flag) is not None:
            PLAYBACK["knobs"][key] = getattr(args, flag)
    for flag, key in (("playback_wrap", "wrap"), ("playback_close_after_play", "close_after_play"),
                      ("playback_serve_b", "serve_b"), ("playback_no_continue", "no_continue"),
                      ("playback_trace", "trace"), ("playback_virtual_clock", "virtual_clock")):
        if getattr(args, flag):
            PLAYBACK["knobs"][key] = True
    # Only a place for half-made encodings: the finished ones are kept beside it, so it goes
    # once they are read (thousands of test runs left thousands of empty ones).
    scratch = tempfile.TemporaryDirectory(prefix="lumora-playback-")
    directory = scratch.name
    footage = {codec: make_footage(directory, codec) for codec in ("h264", "hevc")}
    if args.playback_picture == "1080p25":
        first = args.playback_from - args.playback_from % CHUNK_SECONDS
        starts = range(first, args.playback_from + max(args.playback_warm, 1), CHUNK_SECONDS)
        # Made side by side: each ffmpeg is one thread.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            list(pool.map(make_chunk_file, starts))
        footage["h264"] = RecordedChunks(args.playback_from)
    for codec in ("h264", "hevc"):
        LIVE_FOOTAGE[codec] = make_footage(directory, codec, LIVE_SOURCE, "live")
    scratch.cleanup()
    server = PlaybackServer(state, contexts, footage, (args.playback_from, args.playback_length))
    ready = threading.Event()
    bound = {}

    def run():
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        listener = loop.run_until_complete(asyncio.start_server(server.client, args.host, 0))
        bound["port"] = listener.sockets[0].getsockname()[1]
        ready.set()
        loop.run_forever()

    threading.Thread(target=run, daemon=True).start()
    ready.wait()
    PLAYBACK["port"] = bound["port"]
    log(f"PLAYBACK port={bound['port']}")



# ---------------------------------------------------------------------------- live video
#
# The cameras' live streams, on the recordings' RTSPS listener as the server relays them:
#   rtsps://HOST:PORT/live/<camera id>/<main|sub>     (the id percent-encoded)
# with the same Digest login (the recorder user, a device token as password) and the streams
# of PLAYBACK_STREAMS. PLAY (no Range: live has no position) starts the camera's picture at
# once and sends it in real time until PAUSE or TEARDOWN, sender reports on the wall clock:
#   RTSP LIVE conn=<n> camera=<id> stream=<main|sub>

LIVE_FOOTAGE = {}
# A picture that moves: test patterns and a frame counter, 320x180.
LIVE_SOURCE = f"testsrc2=s=320x180:r={PLAYBACK_FPS}:d={PLAYBACK_LOOP},format=yuv420p"


def live_path(uri):
    """(camera, stream, None) of a live address, or None."""
    match = re.match(r"^rtsps://[^/]+/live/([^/?]+)/(main|sub)/?$", uri)
    if not match:
        return None
    return urllib.parse.unquote(match.group(1)), match.group(2), None


async def live_play(connection, cseq):
    await connection.stop_stream()
    now = time.time()
    connection.scale = 1.0
    connection.next_time = connection.loop_start = now
    connection.rtp_origin = (now, random.getrandbits(32))
    await connection.answer(cseq, 200, "OK", [("Session", connection.session), ("Range", "npt=now-")])
    camera, stream, _ = live_path(connection.base)
    log(f"RTSP LIVE conn={connection.number} camera={camera} stream={stream}")
    connection.stream_task = asyncio.ensure_future(connection.stream(float("inf")))


# ---------------------------------------------------------------------------- HTTP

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
        state = self.server.state
        with LOCK:
            state.connections += 1
            self.number = state.connections
        self.requests = 0
        self.handshake = "failed"
        self.cert = state.certificate_for(self.number)
        self.request.settimeout(120)
        # Headers and body go out in two writes: without this, Nagle's algorithm holds the body
        # until the client's delayed acknowledgement, some 40 ms per answer on a kept connection.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request = self.server.contexts[self.cert].wrap_socket(self.request, server_side=True,
                                                                  do_handshake_on_connect=False)
        try:
            self.request.do_handshake()
            self.handshake = "ok"
        except (OSError, ssl.SSLError):
            pass
        self.connection = self.request
        self.counter = CountingReader(self.request)
        self.rfile = io.BufferedReader(self.counter)
        self.wfile = socketserver._SocketWriter(self.request)

    def handle(self):
        if self.handshake == "ok":
            try:
                super().handle()
            except (OSError, ssl.SSLError):
                pass

    def finish(self):
        log(f"CLOSED conn={self.number} requests={self.requests} bytes={self.counter.count} "
            f"handshake={self.handshake} cert={self.cert}")
        try:
            self.request.close()
        except OSError:
            pass

    def log_message(self, format, *args):
        pass

    def loud(self, what):
        with LOCK:
            self.server.state.errors += 1
        log(f"ERROR {self.command} {self.path}: {what}")

    def token_kind(self):
        state = self.server.state
        header = self.headers.get("Authorization")
        self.token = None
        if header is None:
            return "none"
        if not header.startswith("Bearer ") or len(header) <= 7:
            return "unknown"
        self.token = header[7:]
        with LOCK:
            if self.token in state.revoked:
                return "revoked"
            if self.token in state.device_tokens:
                return "device"
            if self.token in state.sessions:
                return "session"
        return "unknown"

    def send(self, status, payload, content_type="application/json"):
        if isinstance(payload, tuple):
            content_type, body = payload
        elif payload is None:
            body = b""
        elif isinstance(payload, (bytes, bytearray)):
            body = bytes(payload)
        else:
            body = json.dumps(payload).encode()
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        if self.server.state.knobs.get("connection_close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def wait_unless_hung_up(self, seconds):
        """Waits before answering, but notices a client that gives up meanwhile; False then."""
        import select
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            readable, _, _ = select.select([self.request], [], [], left)
            if not readable:
                continue
            try:
                if not self.request.recv(1):
                    return False
            except (OSError, ssl.SSLError):
                return False

    def misbehave(self, mode):
        """Answers 200 in a broken way; returns when the connection should end."""
        good = json.dumps(CAMERAS).encode()
        if mode == "drop":
            self.close_connection = True
            return
        if mode == "nonjson":
            self.send(200, ("text/html", b"<html><body>Welcome</body></html>"))
            return
        if mode == "huge":
            size = 17 * 1024 * 1024
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b" " * 65536
            try:
                for _ in range(size // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(good)))
        self.end_headers()
        self.wfile.write(good[: len(good) // 2])
        if mode == "stall":
            time.sleep(90)
        self.close_connection = True

    def serve(self):
        state = self.server.state
        self.requests += 1
        with LOCK:
            state.requests += 1
        length = self.headers.get("Content-Length")
        self.body = self.rfile.read(int(length)) if length else b""
        raw_path, _, self.query = self.path.partition("?")
        kind = self.token_kind()
        log(f"REQUEST {self.command} {self.path} auth={kind} conn={self.number}")

        delay = state.knobs.get("delay")
        if delay and not self.wait_unless_hung_up(float(delay)):
            log(f"HUNG UP conn={self.number} while the answer waited")
            self.close_connection = True
            return

        if "Cookie" in self.headers:
            self.loud("the client sent a cookie")

        rule = state.take("bodies", self.command, raw_path)
        if rule:
            self.misbehave(rule["mode"])
            return
        rule = state.take("answers", self.command, raw_path)
        if rule:
            text = rule.get("error", "")
            fmt = rule.get("format", "json")
            if fmt == "html":
                payload = ("text/html", f"<html><body><h1>{rule['status']}</h1>{text}</body></html>".encode())
            elif fmt == "text":
                payload = ("text/plain", text.encode())
            else:
                payload = {"error": text}
            self.send(rule["status"], payload)
            return

        # Routes match the raw path, so an encoded "/" stays inside its segment; the captured
        # segments are then decoded ("yard%2F2" is the camera "yard/2").
        for method, pattern, auth, handler, accept in ROUTES:
            match = pattern.match(raw_path)
            if not match or method != self.command:
                continue
            if self.headers.get("Accept") != accept:
                self.loud(f"Accept is {self.headers.get('Accept')!r}, not {accept!r}")
            params = {k: urllib.parse.unquote(v, errors="strict") for k, v in match.groupdict().items()}
            try:
                if auth == "none" and kind != "none":
                    raise Refusal(400, "no token here", "Authorization on a request that takes none")
                if auth != "none":
                    if kind in ("none", "unknown", "revoked"):
                        raise Refusal(401, "unauthorized")
                    if auth in ("session", "device") and kind != auth:
                        raise Refusal(401, "unauthorized", f"a {kind} token where a {auth} token belongs")
                answer = handler(self, state, **params)
                if answer is None:
                    return
                status, payload = answer
            except Refusal as refusal:
                if refusal.loud:
                    self.loud(refusal.loud)
                status, payload = refusal.status, {"error": refusal.error}
            self.send(status, payload)
            return
        known = [p for m, p, a, h, x in ROUTES if p.match(raw_path)]
        if not known:
            self.loud("unknown path")
            self.send(404, {"error": "not found"})
        else:
            self.loud("wrong method")
            self.send(405, {"error": "method not allowed"})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = serve


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

# ---------------------------------------------------------------------------- adding the server
#
# Sign-ins, device tokens and sign-outs are logged as "SIGNIN user=U", "TOKEN name=N" and
# "SIGNOUT open=K" (K: sessions still signed in). Control keys:
#   {"info_fingerprint": "lower"|"absent"|"empty"|"other"}  how "info" reports the TLS
#                                     fingerprint: lower case with colons, left out, "", or B's
#   {"camera_list": [...]}            "cameras" answers this list in place of the scenario's
#   {"sessions": true}                prints "SESSIONS open=K"
# {"clear": true} puts both back.

IMPORT_KNOBS = {}


def import_apply(control):
    with LOCK:
        if control.get("clear"):
            IMPORT_KNOBS.clear()
        for key in ("info_fingerprint", "camera_list"):
            if key in control:
                IMPORT_KNOBS[key] = control[key]


_apply_without_import = State.apply


def _apply_with_import(self, control):
    _apply_without_import(self, control)
    import_apply(control)
    if control.get("sessions"):
        with LOCK:
            open_sessions = len(self.sessions)
        log(f"SESSIONS open={open_sessions}")


State.apply = _apply_with_import


def import_info(handler, state):
    status, payload = info(handler, state)
    mode = IMPORT_KNOBS.get("info_fingerprint")
    if mode == "lower":
        payload["tls_fingerprint"] = payload["tls_fingerprint"].lower()
    elif mode == "absent":
        payload.pop("tls_fingerprint", None)
    elif mode == "empty":
        payload["tls_fingerprint"] = ""
    elif mode == "other":
        payload["tls_fingerprint"] = handler.server.fingerprints["B"]
    return status, payload


def import_cameras(handler, state):
    if "camera_list" not in IMPORT_KNOBS:
        return cameras(handler, state)
    expect_no_body(handler)
    return 200, IMPORT_KNOBS["camera_list"]


def import_login(handler, state):
    status, payload = login(handler, state)
    if status == 200:
        log(f"SIGNIN user={payload['user']['username']}")
    return status, payload


def import_logout(handler, state):
    result = logout(handler, state)
    with LOCK:
        open_sessions = len(state.sessions)
    log(f"SIGNOUT open={open_sessions}")
    return result


# Ahead of the plain routes: the first match answers.
for _method, _pattern, _auth, _handler in (("GET", "info", "any", import_info),
                                           ("GET", "cameras", "any", import_cameras),
                                           ("POST", "login", "none", import_login),
                                           ("POST", "logout", "session", import_logout)):
    ROUTES.insert(0, (_method, re.compile("^/api/v1/" + _pattern + "$"), _auth, _handler, "application/json"))


def playback_info(handler, state):
    """With --playback, "info" names the port recordings are really served on."""
    status, payload = import_info(handler, state)
    if status == 200 and PLAYBACK.get("port"):
        payload["rtsps_port"] = PLAYBACK["port"]
    return status, payload


ROUTES.insert(0, ("GET", re.compile("^/api/v1/info$"), "any", playback_info, "application/json"))


# ---------------------------------------------------------------------------- talk, recorded
#
# Ahead of the plain talk route: the same upgrade checks, then the "talk" knob picks the answer:
#   ready (16000 Hz, 320 samples)  409 / 403 / any status (refused upgrade)  silent (101, then
#   nothing)  binary (the ready object as a binary message)  wrong-type ("type": "hello")
#   rate0 ("sample_rate": 0)  no-chunk (no "chunk_samples")  huge-rate (10^9 Hz and samples)
#   drop:N (the connection ends without a close after N audio messages)  slow (reads the audio at
#   90 % of real time through a small receive buffer)  stall:N (reads nothing more after N audio
#   messages, until the client hangs up); --receive-buffer BYTES sets the receive buffer of
#   accepted connections, so a server that stops reading holds little
# Every audio message must be binary with an even length; the PCM goes to the "talk_wav" knob's
# path (a 16-bit mono WAV at the announced rate, rewritten after each message). Logs
#   TALK AUDIO conn=N messages=M samples=S (every message, with t=MONOTONIC, its arrival on the
#   system's monotonic clock, under --talk-trace)     TALK CLOSE conn=N code=C samples=S
#   TALK DROPPED conn=N     TALK SLOW conn=N behind=SECONDS (every 50 messages)
#   TALK STALLED conn=N messages=M t=MONOTONIC     TALK HUNG UP conn=N
# Control line {"talk_wav": PATH} sets the path; {"clear": true} forgets it.

import socket as _talk_socket  # noqa: E402

from hangup import wait_for_hangup  # noqa: E402

TALK_READY_RATE = 16000
TALK_READY_CHUNK = 320
TALK_TRACE = [False]  # --talk-trace


def talk_ready_message(mode):
    ready = {"type": "ready", "sample_rate": TALK_READY_RATE, "chunk_samples": TALK_READY_CHUNK}
    if mode == "wrong-type":
        ready["type"] = "hello"
    elif mode == "rate0":
        ready["sample_rate"] = 0
    elif mode == "no-chunk":
        del ready["chunk_samples"]
    elif mode == "huge-rate":
        ready["sample_rate"] = 10 ** 9
        ready["chunk_samples"] = 10 ** 9
    return json.dumps(ready).encode()


def talk_save(path, pcm, rate):
    header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE" + b"fmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(pcm))
    with open(path + ".part", "wb") as f:
        f.write(header + pcm)
    os.replace(path + ".part", path)


def talk_recorded(handler, state, camera):
    log(f"TALK UPGRADE conn={handler.number} camera={camera}")
    expect_no_body(handler)
    if handler.headers.get("Upgrade", "").lower() != "websocket" \
            or "upgrade" not in handler.headers.get("Connection", "").lower() \
            or handler.headers.get("Sec-WebSocket-Version") != "13" or not handler.headers.get("Sec-WebSocket-Key"):
        raise Refusal(400, "not a WebSocket upgrade", "talk without a proper upgrade request")
    known_camera(camera)
    with LOCK:
        mode = str(CONTROL_KNOBS.get("talk", "ready"))
        wav = CONTROL_KNOBS.get("talk_wav")
    if mode.isdigit():
        status = int(mode)
        return status, {"error": "someone is already talking" if status == 409 else "talk refused"}
    accept = base64.b64encode(
        hashlib.sha1((handler.headers["Sec-WebSocket-Key"] + WEBSOCKET_GUID).encode()).digest()).decode()
    handler.send_response(101)
    handler.send_header("Upgrade", "websocket")
    handler.send_header("Connection", "Upgrade")
    handler.send_header("Sec-WebSocket-Accept", accept)
    handler.end_headers()
    handler.close_connection = True
    drop_after = int(mode.split(":", 1)[1]) if mode.startswith("drop:") else 0
    stall_after = int(mode.split(":", 1)[1]) if mode.startswith("stall:") else 0
    if mode == "slow":
        handler.request.setsockopt(_talk_socket.SOL_SOCKET, _talk_socket.SO_RCVBUF, 4096)
    pcm = bytearray()
    messages = 0
    code = None
    started = time.monotonic()
    try:
        if mode != "silent":
            handler.wfile.write(websocket_frame(0x2 if mode == "binary" else 0x1, talk_ready_message(mode)))
            log(f"TALK READY conn={handler.number} mode={mode}")
        while True:
            frame = read_websocket_frame(handler.rfile)
            if frame is None:
                break
            opcode, payload = frame
            if opcode == 0x8:
                code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 1005
                if len(payload) > 2:
                    log(f"ERROR talk: close reason {payload[2:]!r}")
                handler.wfile.write(websocket_frame(0x8, payload[:2]))
                break
            if opcode == 0x9:
                handler.wfile.write(websocket_frame(0xA, payload))
                continue
            if opcode != 0x2 or len(payload) % 2:
                log(f"ERROR talk: audio message opcode {opcode} length {len(payload)}")
                continue
            messages += 1
            pcm += payload
            if wav:
                talk_save(wav, bytes(pcm), TALK_READY_RATE)
            if TALK_TRACE[0]:
                log(f"TALK AUDIO conn={handler.number} messages={messages} samples={len(pcm) // 2} "
                    f"t={time.monotonic():.6f}")
            elif messages == 1 or messages % 50 == 0:
                log(f"TALK AUDIO conn={handler.number} messages={messages} samples={len(pcm) // 2}")
            if mode == "slow":
                due = started + (len(pcm) / 2 / TALK_READY_RATE) / 0.9
                behind = due - time.monotonic()
                if behind > 0:
                    time.sleep(behind)
                if messages % 50 == 0:
                    log(f"TALK SLOW conn={handler.number} seconds={len(pcm) / 2 / TALK_READY_RATE:.2f}")
            if drop_after and messages >= drop_after:
                log(f"TALK DROPPED conn={handler.number}")
                handler.request.shutdown(_talk_socket.SHUT_RDWR)
                break
            if stall_after and messages >= stall_after:
                log(f"TALK STALLED conn={handler.number} messages={messages} t={time.monotonic():.6f}")
                wait_for_hangup(handler.request.fileno())
                log(f"TALK HUNG UP conn={handler.number}")
                break
    except (OSError, ssl.SSLError):
        pass
    log(f"TALK CLOSE conn={handler.number} code={code} samples={len(pcm) // 2}")
    return None


def talk_apply(control):
    with LOCK:
        if "talk_wav" in control:
            CONTROL_KNOBS["talk_wav"] = control["talk_wav"]
        if control.get("clear"):
            CONTROL_KNOBS.pop("talk_wav", None)


_apply_without_talk = State.apply


def _apply_with_talk(self, control):
    _apply_without_talk(self, control)
    talk_apply(control)


State.apply = _apply_with_talk
ROUTES.insert(0, ("GET", re.compile("^/api/v1/cameras/(?P<camera>[^/]+)/talk$"), "device", talk_recorded, None))


def control_loop(state):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            control = json.loads(line)
        except ValueError:
            log(f"ERROR control line is not JSON: {line!r}")
            continue
        if control.get("report"):
            with LOCK:
                summary = f"REPORT requests={state.requests} errors={state.errors} connections={state.connections}"
            log(summary)
            continue
        if not live_control(state, control):
            state.apply(control)
        log(f"OK {control.get('id', '')}".rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", help="certificate A (default: made at start)")
    parser.add_argument("--key")
    parser.add_argument("--device-token", default="device-token")
    parser.add_argument("--ca-signed", action="store_true",
                        help="A and B issued by a throw-away CA's intermediate, served with it")
    parser.add_argument("--serve-b", action="store_true")
    parser.add_argument("--b-on-connection", type=int)
    parser.add_argument("--connection-close", action="store_true")
    parser.add_argument("--delay", type=float)
    parser.add_argument("--answer", action="append", help="'METHOD PATH STATUS json|html|text [error text]'")
    parser.add_argument("--body", action="append", help="'METHOD PATH truncate|stall|drop|huge|nonjson'")
    parser.add_argument("--live", action="store_true", help="events/stream serves injected detections")
    parser.add_argument("--keepalive", type=float, help="seconds between keep-alive comments on live streams")
    parser.add_argument("--detect-every", type=float, help="a person detection every N seconds")
    parser.add_argument("--detect-camera", default="cam1")
    parser.add_argument("--receive-buffer", type=int, default=0, help="receive buffer of accepted connections")
    parser.add_argument("--flood", help="RATE,SECONDS: a flood of detections once a live stream opens")
    parser.add_argument("--flood-ends", action="store_true", help="each flooded detection ends at once")
    parser.add_argument("--flood-kind", default="person")
    parser.add_argument("--flood-camera", default="cam1")
    parser.add_argument("--events-every", type=float, default=0,
                        help="an event every S seconds on every camera, none later than now")
    parser.add_argument("--talk-trace", action="store_true",
                        help="log every talk audio message with its arrival (TALK AUDIO ... t=MONOTONIC)")
    playback_add_arguments(parser)
    args = parser.parse_args()
    TALK_TRACE[0] = args.talk_trace
    BUSY_DAY[0] = args.events_every
    LIVE.enabled = args.live or bool(args.detect_every) or bool(args.flood)
    LIVE.keepalive = args.keepalive

    directory = tempfile.mkdtemp(prefix="lumora-nvr-")
    ca = None
    if args.ca_signed:
        issue, ca = make_ca_chain(directory)
        cert_a, chain_a, key_a = issue("lumora-nvr-a")
        cert_b, chain_b, key_b = issue("lumora-nvr-b")
    else:
        cert_a, key_a = (args.cert, args.key) if args.cert else make_certificate(directory, "lumora-nvr-a")
        cert_b, key_b = make_certificate(directory, "lumora-nvr-b")
        chain_a, chain_b = cert_a, cert_b
    state = State(args, make_jpeg(directory))

    Server.address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = Server((args.host, args.port), Handler)
    if args.receive_buffer:
        server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
    server.state = state
    server.contexts = {}
    for name, cert, key in (("A", chain_a, key_a), ("B", chain_b, key_b)):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.contexts[name] = context
    server.fingerprints = {"A": fingerprint(cert_a), "B": fingerprint(cert_b)}
    threading.Thread(target=control_loop, args=(state,), daemon=True).start()
    log(f"READY port={server.server_address[1]} host={args.host} fingerprint={server.fingerprints['A']} "
        f"fingerprint_b={server.fingerprints['B']} cert={cert_a} cert_b={cert_b}"
        + (f" ca={ca}" if ca else ""))
    playback_start(args, state, server.contexts)
    if args.detect_every:
        threading.Thread(target=live_detector, args=(args.detect_camera, args.detect_every), daemon=True).start()
    if args.flood:
        rate, seconds = (float(x) for x in args.flood.split(","))
        spec = {"rate": rate, "seconds": seconds, "ends": args.flood_ends, "kind": args.flood_kind,
                "camera": args.flood_camera}
        threading.Thread(target=flood_when_open, args=(spec,), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
