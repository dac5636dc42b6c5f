#!/usr/bin/python3
"""A Foscam network video recorder on loopback, for the NVR client's integration tests.

Written from the recorder's wire format, apart from the client, so the two cannot share a
mistake. Listens on 127.0.0.1, port 0 unless --port, prints "READY port=N", then logs what it
receives and decides as one JSON object per line on stdout. Anything the client gets wrong is
logged as {"event": "violation", ...} (and echoed on stderr); a test asks "check" on stdin at
the end and fails unless the answer says violations=0.

Every connection: a 13-byte role marker, the key-exchange request (the exact 0x110 header and
a 64-byte little-endian modulus), one answer carrying a fresh 16-digit session key encrypted
with that modulus, then frames ("FSNR" header, AES-128-ECB bodies) handled by the role.

Roles are classes in ROLES; a later feature adds its commands to a role's HANDLERS table or a
new role class, and its layout checks to LAYOUTS.

Faults are "KIND[:ARG][@ROLE[#N]]", from --fault (repeatable) or the stdin line "fault SPEC".
ROLE is CTRL, CGI, MEIDA, PBACK or * (default); #N picks the N-th connection of that role
(1-based; default every one). A fault with a count (short-key:N, unrelated:N) is used up.
    exchange:  short-key:N  long-key  answer-cmd:HEX  version:V  empty-answer  nonhex-answer
               unrelated-first  slow-answer:MS  drop  silence  dribble  garbage  oversized
               half-frame  wrong-key
    after it:  fin-after:K (K frames of 0x514, then FIN)  frames:K (K frames, keep open)
               flood (frames until the socket pushes back; logs "flood-blocked")
    login:     refuse-login:CODE  short-login  unrelated:N (frames before the answer)
               no-login-answer
stdin also takes: "check" -> "CHECK violations=V connections=C exchanges=E moduli=M",
"send ROLE#N CMD HEXBODY" (an unencrypted frame to that connection), "raw ROLE#N HEX" (bytes as
they are), "hang" (the recorder hangs while its kernel lives on: nothing more is read or sent on
any connection, old or new, though new ones are still accepted; answers "HUNG connections=N"),
"wake" (it goes on where it stopped; answers "AWAKE"), "quit".
"""

import argparse
import asyncio
import json
import secrets
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from hangup import await_hangup

MAGIC = b"FSNR"
MARKERS = {
    b"SVRPUSH__CTRL": "CTRL",
    b"SVRPUSH___CGI": "CGI",
    b"SVRPUSH_MEIDA": "MEIDA",
    b"SVRPUSH_PBACK": "PBACK",
}
# The exchange request header as a client must send it: version 4 with the encryption flag,
# channel 0, command 0x110, no padding, no flags, magic, payload 64.
EXCHANGE_HEADER = bytes([0x09, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00]) + MAGIC + struct.pack("<I", 64)
NEVER_DECRYPTED = {0x515, 0x506, 0x507, 0x513, 0x514, 0x52A}
ANSWER_VERSION = 3
PUBLIC_EXPONENT = 65537


def log(event, **fields):
    fields = {"event": event, **fields}
    print(json.dumps(fields), flush=True)


def aes(key, data, decrypt):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(data) + op.finalize()


def frame(command, body=b"", channel=0, version=ANSWER_VERSION, encrypted=False, key=None):
    """A frame from the recorder; with a key the body is zero-filled and encrypted."""
    payload_length = len(body)
    padding = 0
    if key is not None:
        padding = (16 - payload_length % 16) % 16
        body = aes(key, body + bytes(padding), decrypt=False)
        encrypted = True
    first = (version << 1) | (1 if encrypted else 0)
    header = struct.pack("<BBHBHB4sI", first, channel, command, padding, 0, 0, MAGIC, payload_length)
    return header + body


class Fault:
    def __init__(self, spec):
        self.spec = spec
        what, _, where = spec.partition("@")
        self.kind, _, self.arg = what.partition(":")
        role, _, nth = (where or "*").partition("#")
        self.role = role or "*"
        self.nth = int(nth) if nth else 0
        self.left = int(self.arg) if self.kind in ("short-key", "unrelated") and self.arg else None

    def matches(self, conn):
        if self.role != "*" and self.role != conn.role:
            return False
        if self.nth and self.nth != conn.ordinal:
            return False
        return self.left is None or self.left > 0


class Recorder:
    def __init__(self, users):
        self.users = users
        self.faults = []
        self.violations = 0
        self.connections = 0
        self.exchanges = 0
        self.moduli = set()
        self.ordinals = {}
        self.pending_answer = None  # the connection whose exchange answer is not out yet
        self.live = {}
        self.awake = asyncio.Event()  # cleared while the recorder hangs
        self.awake.set()
        self.open_connections = set()

    def violation(self, conn, reason, **fields):
        self.violations += 1
        log("violation", conn=conn.name if conn else None, reason=reason, **fields)
        print(f"VIOLATION {conn.name if conn else '-'}: {reason} {fields}", file=sys.stderr, flush=True)

    def fault(self, conn, kind):
        for f in self.faults:
            if f.kind == kind and f.matches(conn):
                return f
        return None

    def use(self, conn, kind):
        """The fault of this kind for the connection, counted down when it has a count."""
        f = self.fault(conn, kind)
        if f and f.left is not None:
            f.left -= 1
        return f


class Connection:
    """One accepted connection: marker, exchange, then the role's frames."""

    def __init__(self, recorder, reader, writer, number):
        self.recorder = recorder
        self.reader = reader
        self.writer = writer
        self.number = number
        self.role = None
        self.ordinal = 0
        self.key = None
        self.answer_key = None
        self.name = f"#{number}"
        recorder.open_connections.add(self)
        if not recorder.awake.is_set():
            writer.transport.pause_reading()

    async def hold(self):
        """While the recorder hangs, the connection reads nothing from its socket and sends nothing."""
        if not self.recorder.awake.is_set():
            self.writer.transport.pause_reading()
            await self.recorder.awake.wait()

    async def read(self, n):
        await self.hold()
        try:
            data = await self.reader.readexactly(n)
        except asyncio.IncompleteReadError as e:
            if e.partial:
                self.recorder.violation(self, "stream ended inside a message", got=len(e.partial), wanted=n)
            return None
        await self.hold()  # a read that was waiting when the recorder hung
        return data

    async def write(self, data, dribble=False):
        await self.hold()
        if dribble:
            for i in range(len(data)):
                self.writer.write(data[i:i + 1])
                await self.writer.drain()
                await asyncio.sleep(0.001)
        else:
            self.writer.write(data)
            await self.writer.drain()

    async def run(self):
        rec = self.recorder
        try:
            marker = await self.read(13)
            if marker is None:
                log("closed", conn=self.name, before="marker")
                return
            if rec.pending_answer is not None and rec.pending_answer is not self:
                rec.violation(self, "marker while another exchange answer is pending",
                              pending=rec.pending_answer.name)
            role = MARKERS.get(marker)
            if role is None:
                rec.violation(self, "unknown role marker", marker=marker.hex())
                return
            self.role = role
            rec.ordinals[role] = rec.ordinals.get(role, 0) + 1
            self.ordinal = rec.ordinals[role]
            self.name = f"{role}#{self.ordinal}"
            rec.live[self.name] = self
            log("marker", conn=self.name, role=role)
            if rec.fault(self, "drop"):
                log("fault", conn=self.name, kind="drop")
                return
            rec.pending_answer = self
            if not await self.exchange():
                return
            await ROLES[role](self).serve()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            if rec.pending_answer is self:
                rec.pending_answer = None
            rec.live.pop(self.name, None)
            rec.open_connections.discard(self)
            log("closed", conn=self.name)
            self.writer.close()

    async def exchange(self):
        rec = self.recorder
        header = await self.read(16)
        if header is None:
            return False
        if header != EXCHANGE_HEADER:
            rec.violation(self, "exchange request header", got=header.hex(), wanted=EXCHANGE_HEADER.hex())
            return False
        modulus_bytes = await self.read(64)
        if modulus_bytes is None:
            return False
        n = int.from_bytes(modulus_bytes, "little")
        if n % 2 == 0 or not 511 <= n.bit_length() <= 512:
            rec.violation(self, "modulus", bits=n.bit_length(), odd=n % 2 == 1)
            return False
        rec.moduli.add(n)
        if len(rec.moduli) > 1:
            rec.violation(self, "a second modulus in one run", moduli=len(rec.moduli))
        rec.exchanges += 1

        f = rec.fault(self, "slow-answer")
        if f:
            await asyncio.sleep(int(f.arg or "200") / 1000)
        if rec.fault(self, "silence"):
            log("fault", conn=self.name, kind="silence")
            await self.reader.read()  # until the client gives up
            return False

        digits = 16
        short = rec.use(self, "short-key")
        if short:
            key_text = "0" + "".join(secrets.choice("0123456789ABCDEF") for _ in range(15))
        else:
            if rec.fault(self, "long-key"):
                digits = 20
            key_text = secrets.choice("123456789ABCDEF") + "".join(
                secrets.choice("0123456789ABCDEF") for _ in range(digits - 1))
        m = int(key_text, 16)
        c = pow(m, PUBLIC_EXPONENT, n)
        # The client reads the digits after decrypting: a key text with a leading zero loses it.
        self.key = key_text[:16].encode() if not short else None
        # The key answers are sealed with: wrong-key seals them with another one.
        self.answer_key = b"0123456789ABCDEF" if rec.fault(self, "wrong-key") else self.key
        body = format(c, "X").encode() + b"\0"
        command = 0x515
        version = ANSWER_VERSION
        if (f := rec.fault(self, "answer-cmd")):
            command = int(f.arg, 16)
        if (f := rec.fault(self, "version")):
            version = int(f.arg)
        if rec.fault(self, "empty-answer"):
            body = b"\0"
        if rec.fault(self, "nonhex-answer"):
            body = b"12G4\0"
        # The flag is set: the client must not decrypt this answer anyway.
        answer = frame(command, body, version=version, encrypted=True)
        if rec.fault(self, "unrelated-first"):
            await self.write(frame(0x507, b"\0" * 8))
        if rec.fault(self, "garbage"):
            answer = secrets.token_bytes(16)
            answer = answer[:8] + b"XXXX" + answer[12:]
        if rec.fault(self, "oversized"):
            answer = frame(0x515, b"")[:12] + struct.pack("<I", 32 * 1024 * 1024)
        if rec.fault(self, "half-frame"):
            answer = answer[:len(answer) // 2]
        log("exchange", conn=self.name, version=version, command=command, digits=len(key_text),
            short=bool(short))
        await self.write(answer, dribble=bool(rec.fault(self, "dribble")))
        if rec.pending_answer is self:
            rec.pending_answer = None
        if rec.fault(self, "half-frame"):
            await self.reader.read()
            return False
        return await self.after_exchange()

    async def after_exchange(self):
        rec = self.recorder
        if (f := rec.fault(self, "fin-after")):
            for i in range(int(f.arg or "0")):
                await self.write(frame(0x514, struct.pack("<I", i)))
            log("fin", conn=self.name, frames=int(f.arg or "0"))
            self.writer.write_eof()
            await self.reader.read()
            return False
        if (f := rec.fault(self, "frames")):
            data = b"".join(frame(0x514, struct.pack("<I", i)) for i in range(int(f.arg or "1")))
            await self.write(data)
        if rec.fault(self, "flood"):
            await self.flood()
        return True

    async def flood(self):
        """Writes numbered frames until the transport's buffer stays full: the client has
        stopped reading and the kernel's window has closed."""
        sent = 0
        transport = self.writer.transport
        while True:
            self.writer.write(frame(0x514, struct.pack("<I", sent) + bytes(4092)))
            sent += 1
            if transport.get_write_buffer_size() > 1024 * 1024:
                try:
                    await asyncio.wait_for(self.writer.drain(), timeout=2.0)
                except asyncio.TimeoutError:
                    log("flood-blocked", conn=self.name, frames=sent, buffered=transport.get_write_buffer_size())
                    await self.writer.drain()
                    log("flood-drained", conn=self.name, frames=sent)
                    return

    async def read_frame(self):
        """The next frame from the client, checked; None at the end of the stream."""
        rec = self.recorder
        header = await self.read(16)
        if header is None:
            return None
        first, channel, command, padding, flags, reserved, magic, length = struct.unpack("<BBHBHB4sI", header)
        if magic != MAGIC or reserved != 0 or padding > 15:
            rec.violation(self, "frame header", header=header.hex())
            return None
        version, encrypted = first >> 1, first & 1
        if version != 4:
            rec.violation(self, "request version", version=version)
        if flags != (0x1400 if command == 0x120 else 0):
            rec.violation(self, "extra flags", flags=flags, command=hex(command))
        body = await self.read(padding + length) if padding + length else b""
        if body is None:
            return None
        if encrypted and length:
            if padding != (16 - length % 16) % 16:
                rec.violation(self, "padding", padding=padding, length=length, command=hex(command))
                return None
            if self.key is None:
                rec.violation(self, "encrypted frame without a key", command=hex(command))
                return None
            body = aes(self.key, body, decrypt=True)
            if any(body[length:]):
                rec.violation(self, "padding bytes not zero", command=hex(command))
            body = body[:length]
        elif padding:
            rec.violation(self, "padding without encryption", command=hex(command))
        layout = LAYOUTS.get(command)
        if layout and not layout(header, body, encrypted):
            rec.violation(self, "layout", command=hex(command), length=length)
        return command, channel, body, encrypted


def login_layout(header, body, encrypted):
    return encrypted and len(body) == 64 and header[1] == 0


def heartbeat_layout(header, body, encrypted):
    return encrypted and len(body) == 0 and header[1] == 0 and header[4] == 0


# Command -> check of what the client sent, after decryption.
LAYOUTS = {
    0x111: login_layout,
    0x114: heartbeat_layout,
}


class Role:
    """A connection after its exchange: reads frames and answers through HANDLERS."""

    HANDLERS = {}

    def __init__(self, conn):
        self.conn = conn
        self.rec = conn.recorder

    async def serve(self):
        while True:
            received = await self.conn.read_frame()
            if received is None:
                return
            command, channel, body, _ = received
            log("frame", conn=self.conn.name, command=hex(command), channel=channel, length=len(body))
            handler = self.HANDLERS.get(command)
            if handler is None:
                self.rec.violation(self.conn, "command not expected on this connection", command=hex(command))
                return
            if await handler(self, channel, body) is False:
                return


class ControlRole(Role):
    async def login(self, channel, body):
        conn, rec = self.conn, self.rec
        user = body[:32].split(b"\0")[0].decode("utf-8", "replace")
        password = body[32:64].split(b"\0")[0].decode("utf-8", "replace")
        if any(body[len(user.encode()):32]) or any(body[32 + len(password.encode()):64]):
            rec.violation(conn, "login fields not zero-filled")
        accepted = rec.users.get(user) == password
        code = 0 if accepted else -1
        if (f := rec.fault(conn, "refuse-login")):
            code = int(f.arg or "-1")
        log("login", conn=conn.name, user=user, accepted=code == 0, code=code)
        if code == 0:
            note_login(conn)
        if rec.fault(conn, "no-login-answer"):
            return True
        while rec.use(conn, "unrelated"):
            await conn.write(frame(0x514, b"\0" * 4))
        answer = bytearray(152)
        struct.pack_into("<i", answer, 0, code)
        if code == 0:
            struct.pack_into("<I", answer, 12, PLAYBACK_TOKEN)
            struct.pack_into("<I", answer, 20, CGI_BIND_VALUE)
            for i in range(32):
                struct.pack_into("<I", answer, 24 + 4 * i, camera_token(i))
        if rec.fault(conn, "short-login"):
            answer = answer[:23]
        await conn.write(frame(0x516, bytes(answer), key=conn.answer_key))
        return True

    async def heartbeat(self, channel, body):
        return True

    HANDLERS = {0x111: login, 0x114: heartbeat}


PLAYBACK_TOKEN = 0x5151
CGI_BIND_VALUE = 0xB1D0


def camera_token(index):
    return 0x1000 + index


ROLES = {"CTRL": ControlRole, "CGI": Role, "MEIDA": Role, "PBACK": Role}


# ---- control queries, recording searches, close acknowledgements, CGI bind and forwards ----
#
# Faults of this part (same "KIND[:ARG][@ROLE[#N]]" form):
#   queries:   unrelated-query:N (N frames of 0x514 on the query's channel before its answer)
#              other-query:N (N answers 0x523 on another channel first)  silent-query
#              kill-query (close the socket on the next query)
#   searches:  search-status:S (start with status S, count 0, nothing after)  search-no-start
#              search-node20 (one 20-byte node among the records)  search-flood (4,096 nodes)
#              huge-answer:MIB (MIB nodes of 1 MiB)
#              search-start12 (a 12-byte start)
#              search-whole-range (hour-long records over the whole range asked, as the playback
#              role records; without it, three 30 s records at the range's start)
#   bind:      bind-other (answer the bind with 0x905)
#   forwards:  forward-status:HEX (status bytes, e.g. FFFFFFFF)  forward-short (a 7-byte answer)
#              forward-on-cgi (the answer also on the CGI connection, first)  unrelated-forward:N
# stdin: "ack ROLE#N CAMERA STATUS" sends a sealed close acknowledgement (0x501) there.

QUERY_ANSWERS = {
    "getDevInfo": "<devName>Front NVR</devName><firmwareVer>2.3.1</firmwareVer><serialNo>FS0042</serialNo>",
    "getSystemTime": "<timeSource>1</timeSource><year>2024</year><mon>5</mon><day>1</day><hour>12</hour>"
                     "<minute>30</minute><sec>15</sec><timeZone>-3600</timeZone><isDst>0</isDst><dst>0</dst>",
    "getSearchRecDay": "<recRet>5</recRet>",
    "getIPCList": "<chnnl>{chnnl}</chnnl><ipcName>Cam {chnnl}</ipcName><ipcIP>10.0.0.{chnnl}</ipcIP>",
    "getOSDSetting": "<chnnl>{chnnl}</chnnl><name>Cam {chnnl}</name><isEnableChName>1</isEnableChName>"
                     "<isEnableTimeDisplay>1</isEnableTimeDisplay>",
}
EXACT_QUERIES = {
    "getDevInfo", "getSystemTime", "getDevState", "getPortInfo", "getIPInfo", "getAbilityInfo",
    "getDevTypeInfo", "getWorkMode", "getAllPtAbility", "getAllZoomAbility",
    "getVideoStreamParam&streamType=0", "getVideoStreamParam&streamType=1", "getDiskConfig",
}
CHANNEL = r"(?:[0-9]|[12][0-9]|3[01])"
ALLOWED_QUERY_PATTERNS = [
    r"getSearchRecDay&year=(19[7-9][0-9]|20[0-9][0-9]|2100)&month=([1-9]|1[0-2])",
    r"(getIPCList|getColorSetting|getInfraLedConfig|ptzGetAbility|getOSDSetting|getPTZPresetPointList)&chnnl=" + CHANNEL,
    r"getScheduleRecordConfig&chnnl=" + CHANNEL + r"&day=[0-6]",
    r"ptzCMD&chnnl=" + CHANNEL + r"&value=100(0[1-9]|1[0-4])",
    r"ptzSetIpcFocus&chnnl=" + CHANNEL + r"&action=[012]",
    r"ptz(Goto|Delete)PresetPoint&point=[^&=%+?#\x00-\x1f]{1,63}&chnnl=" + CHANNEL,
    r"ptzAddPresetPoint&point=[A-Za-z0-9_]{1,20}&chnnl=" + CHANNEL,
    r"setInfraLedConfig&mode=(0&chnnl=" + CHANNEL + r"&isEnable=1|1&chnnl=" + CHANNEL + r"&isEnable=[01])",
]
FORWARD_PATTERNS = [
    r"getSystemTime",
    r"setSystemTime(&(timeSource|ntpServer|dateFormat|timeFormat|timeZone|isDst|dst|year|mon|day|hour|min|minute|sec)=[\w.:-]*)+",
    r"getLedEnableState|getAudioVolume|getInfraLedConfig|getDevState|openInfraLed|closeInfraLed",
    r"setInfraLedConfig&mode=[01]|setLedEnableState&isEnable=[01]",
    r"setAudioVolume&volume=([0-9]|[1-9][0-9]|100)",
]


def allowed(text, patterns, exact=()):
    import re
    return text in exact or any(re.fullmatch(p, text) for p in patterns)


def check_correlation(conn, channel):
    """36 to 255, each request a number past the one before (gaps are fine, repeats are not)."""
    rec = conn.recorder
    if not 36 <= channel <= 255:
        rec.violation(conn, "correlation out of range", channel=channel)
        return
    last = getattr(conn, "last_correlation", None)
    if last is not None and not 1 <= (channel - last) % 220 <= 219:
        rec.violation(conn, "correlation repeated", channel=channel, last=last)
    conn.last_correlation = channel


def query_text(conn, body):
    """The command of a query body: "cmd=", an allowlisted text, zeros to 1024 bytes."""
    rec = conn.recorder
    if len(body) != 1024 or not body.startswith(b"cmd="):
        rec.violation(conn, "query body", length=len(body), start=body[:8].hex())
        return None
    end = body.index(b"\0") if b"\0" in body else len(body)
    if end == len(body) or any(body[end:]):
        rec.violation(conn, "query body not zero-filled")
        return None
    text = body[4:end].decode("utf-8", "replace")
    if not allowed(text, ALLOWED_QUERY_PATTERNS, EXACT_QUERIES):
        rec.violation(conn, "command not allowed", text=text)
        return None
    return text


def cgi_answer(text, result=0):
    name = text.split("&")[0]
    params = dict(p.split("=", 1) for p in text.split("&")[1:] if "=" in p)
    inner = QUERY_ANSWERS.get(name, "").format(chnnl=params.get("chnnl", "0"))
    return f"<CGI_Result><cmd>{name}</cmd><result>{result}</result>{inner}</CGI_Result>".encode() + b"\0" * 3


async def control_query(role, channel, body):
    conn, rec = role.conn, role.rec
    check_correlation(conn, channel)
    text = query_text(conn, body)
    if text is None:
        return False
    conn.queries = getattr(conn, "queries", 0) + 1
    log("query", conn=conn.name, channel=channel, text=text)
    if rec.fault(conn, "kill-query"):
        log("fault", conn=conn.name, kind="kill-query")
        return False
    if rec.fault(conn, "silent-query"):
        return True
    if (f := rec.fault(conn, "unrelated-query")):
        await conn.write(b"".join(frame(0x514, b"\0" * 4, channel=channel) for _ in range(int(f.arg or "1"))))
    if (f := rec.fault(conn, "other-query")):
        other = 36 if channel != 36 else 37
        await conn.write(b"".join(frame(0x523, cgi_answer(text, 9), channel=other, key=conn.answer_key)
                                  for _ in range(int(f.arg or "1"))))
    await conn.write(frame(0x523, query_answer(role, text), channel=channel, key=conn.answer_key))
    return True


def search_record(channel, start, end, number):
    return struct.pack("<BIIII", channel, 10000 + number, start, end, 42 + number) + bytes([7, 5, 0, 0])


async def control_search(role, channel, body):
    conn, rec = role.conn, role.rec
    check_correlation(conn, channel)
    if len(body) != 24:
        rec.violation(conn, "search body", length=len(body))
        return False
    start, end, mask, record_type = struct.unpack("<QQII", body)
    log("search", conn=conn.name, channel=channel, start=start, end=end, mask=mask, type=record_type)
    if record_type != 15 or mask == 0 or end <= start or end - start > 86400:
        rec.violation(conn, "search range", start=start, end=end, mask=mask, type=record_type)
    key = conn.answer_key
    out = []
    if (f := rec.fault(conn, "search-status")):
        await conn.write(frame(0x508, struct.pack("<II", int(f.arg or "5"), 0), channel=channel, key=key))
        return True
    if rec.fault(conn, "search-start12"):
        await conn.write(frame(0x508, struct.pack("<III", 0, 3, 0), channel=channel, key=key))
        return True
    cameras = [n for n in range(32) if mask >> n & 1]
    records = [search_record(cameras[i % len(cameras)], start + 60 * i, start + 60 * i + 30, i) for i in range(3)]
    if rec.fault(conn, "search-whole-range"):
        # As the playback role records: the whole range asked for, in hour-long files per camera.
        records = [search_record(camera, t, min(t + 3600, end), n)
                   for n, (camera, t) in enumerate((c, t) for c in cameras for t in range(start, end, 3600))]
    if rec.fault(conn, "search-node20"):
        records.insert(1, records[0][:20])
    if rec.fault(conn, "search-flood"):
        records = [records[0]] * 4096
    if await huge_answer(conn, channel, 0x508, 0x509, 0x50A):
        return True
    if not rec.fault(conn, "search-no-start"):
        out.append(frame(0x508, struct.pack("<II", 0, len(records)), channel=channel, key=key))
    out += [frame(0x509, r, channel=channel, key=key) for r in records]
    out.append(frame(0x50A, b"", channel=channel, key=key))
    await conn.write(b"".join(out))
    return True


async def huge_answer(conn, channel, start, node, end):
    """The fault huge-answer:MIB (role CTRL): a search or channel-list answer of MIB nodes of
    1 MiB each, sent as the client takes them. True when it was sent."""
    f = conn.recorder.fault(conn, "huge-answer")
    if not f:
        return False
    count = int(f.arg or "65")
    key = conn.answer_key
    await conn.write(frame(start, struct.pack("<II", 0, count), channel=channel, key=key))
    body = bytes(1 << 20)
    try:
        for _ in range(count):
            await conn.write(frame(node, body, channel=channel, key=key))
        await conn.write(frame(end, b"", channel=channel, key=key))
        log("huge-answer", conn=conn.name, nodes=count)
    except ConnectionError:
        log("huge-answer", conn=conn.name, cut=True)
    return True


async def control_login(role, channel, body):
    handled = await ControlRole.login(role, channel, body)
    role.rec.last_control = role.conn
    return handled


ControlRole.HANDLERS = {**ControlRole.HANDLERS, 0x111: control_login, 0x11F: control_query, 0x107: control_search}


class CGIRole(Role):
    """The CGI connection of a control session: bound to the latest control login, then
    forwards whose answers go out on that control connection."""

    async def bind(self, channel, body):
        conn, rec = self.conn, self.rec
        if len(body) != 4 or channel != 0 or struct.unpack("<I", body)[0] != CGI_BIND_VALUE:
            rec.violation(conn, "bind", body=body.hex(), channel=channel)
            return False
        conn.control = getattr(rec, "last_control", None)
        log("bind", conn=conn.name, control=conn.control.name if conn.control else None)
        answer = 0x905 if rec.fault(conn, "bind-other") else 0x904
        await conn.write(frame(answer, b"", key=conn.answer_key))
        return True

    async def forward(self, channel, body):
        conn, rec = self.conn, self.rec
        control = getattr(conn, "control", None)
        if control is None:
            rec.violation(conn, "forward before the bind")
            return False
        check_correlation(conn, channel)
        if len(body) != 2056 or any(body[0:4]) or any(body[5:8]):
            rec.violation(conn, "forward layout", length=len(body), head=body[:8].hex())
            return False
        camera = body[4]
        end = body.index(b"\0", 8) if b"\0" in body[8:] else len(body)
        text = body[8:end].decode("utf-8", "replace")
        if any(body[end:]) or not allowed(text, FORWARD_PATTERNS) or camera > 31:
            rec.violation(conn, "forward text", text=text[:80], camera=camera)
            return False
        log("forward", conn=conn.name, channel=channel, camera=camera, text=text)
        status = b"\0\0\0\0"
        if (f := rec.fault(conn, "forward-status")):
            status = bytes.fromhex(f.arg)
        answer = status + b"\0\0\0\0" + f"<result>0</result><camera>{camera}</camera>".encode()
        if rec.fault(conn, "forward-short"):
            answer = answer[:7]
        if rec.fault(conn, "forward-on-cgi"):
            await conn.write(frame(0x539, b"\0" * 8 + b"<result>7</result>", channel=channel, key=conn.answer_key))
        if (f := rec.fault(conn, "unrelated-forward")):
            await control.write(b"".join(frame(0x514, b"\0" * 4, channel=channel) for _ in range(int(f.arg or "1"))))
        await control.write(frame(0x539, answer, channel=channel, key=control.answer_key))
        return True

    HANDLERS = {0x11E: bind, 0x123: forward}


ROLES["CGI"] = CGIRole


async def send_ack(recorder, words):
    """ack ROLE#N CAMERA STATUS"""
    conn = recorder.live.get(words[1])
    if conn:
        await conn.write(frame(0x501, struct.pack("<Ii", int(words[3]), int(words[2])), key=conn.answer_key))
    log("ack-sent", conn=words[1], camera=words[2], status=words[3], found=conn is not None)


INPUT_COMMANDS = {"ack": send_ack}


# ---- media role: live video, audio and talk of the cameras ----

TALK_TRACE = [False]  # --talk-trace
#
# Clips are made once per machine with GStreamer (videotestsrc + clockoverlay, x264enc with
# access-unit delimiters) and cut at the delimiters; each media connection plays its clip in
# real time, looping, with sequence numbers and timestamps rising across loops, and a PCM tone
# as "A" frames between the pictures.
#
# Media faults (same syntax as above, role MEIDA): open-status:S (open answered with status S)
# wrong-index (the answer names another camera)  short-open-answer (4-byte answer)
# no-open-answer  freeze:K (K records, then nothing while the connection stays open)
# media-fin:K (K records, then FIN)  media-garbage:K (K records, then a record without its
# magic)  audio-only (no video records)  no-close-ack (the control connection never
# acknowledges a close)  short-talk-answer (4-byte talk answers)  bench-clip (play the 1080p25
# clip on the main stream)  talk-stall:N (after N talk audio messages the recorder reads nothing
# more, "talk-stalled", while the video goes on, until the client hangs up, "talk-hung-up-by-client")  talk-hangup:N (after N talk audio messages it
# closes the media connection, "talk-hung-up"). --receive-buffer BYTES sets the receive buffer of
# accepted connections, so a recorder that stops reading holds little; --send-buffer BYTES their
# send buffer, so a recorder that stops sending has little left on the way.

import os
import subprocess
import tempfile

CLIPS = {
    "main": (1280, 720, 25),
    "sub": (640, 360, 25),
    "bench": (1920, 1080, 25),
}
CLIP_SECONDS = 4
AUDIO_RATE = 8000
AUDIO_FRAME_MS = 40


def clip_dir():
    return os.environ.get("DAZE_NVR_CLIPS") or os.path.join(tempfile.gettempdir(), "daze-nvr-clips")


def make_clip(name):
    """The clip's access units, made with GStreamer the first time and kept in clip_dir()."""
    width, height, fps = CLIPS[name]
    os.makedirs(clip_dir(), exist_ok=True)
    path = os.path.join(clip_dir(), f"{name}-{width}x{height}-{fps}-{CLIP_SECONDS}s.h264")
    if not os.path.exists(path):
        fd, partial = tempfile.mkstemp(dir=clip_dir(), suffix=".part")
        os.close(fd)
        pipeline = (
            f"videotestsrc num-buffers={fps * CLIP_SECONDS} pattern=smpte ! "
            f"video/x-raw,width={width},height={height},framerate={fps}/1 ! "
            f"clockoverlay time-format=%H:%M:%S font-desc=\"Sans {max(12, height // 20)}\" ! "
            f"x264enc aud=true key-int-max={fps} bframes=0 threads=1 speed-preset=ultrafast ! "
            "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline ! "
            f"filesink location={partial}")
        subprocess.run(["gst-launch-1.0", "-q"] + _gst_words(pipeline), check=True,
                       stdout=subprocess.DEVNULL)
        os.replace(partial, path)
    data = open(path, "rb").read()
    units = []
    delimiter = b"\x00\x00\x00\x01\x09"
    at = data.find(delimiter)
    while at >= 0:
        nxt = data.find(delimiter, at + len(delimiter))
        units.append(data[at:nxt if nxt >= 0 else len(data)])
        at = nxt
    if not units:
        raise RuntimeError(f"clip {path} holds no access unit delimiter")
    return units


def _gst_words(pipeline):
    import shlex
    return shlex.split(pipeline)


def is_idr(unit):
    i = 0
    while True:
        i = unit.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(unit):
            return False
        if unit[i + 3] & 0x1F == 5:
            return True
        i += 3


def tone(rate, ms, start_sample):
    import math
    n = rate * ms // 1000
    return b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * (start_sample + k) / rate)))
                    for k in range(n))


def media_record(kind, index, sequence, ts_a, ts_b, width, height, rate, data):
    header = bytearray(52)
    header[0:4] = b"FSFM"
    header[6] = ord(kind)
    header[7] = index
    struct.pack_into("<IIQQHHI", header, 8, sequence, len(data), ts_a, ts_b, width, height, rate)
    return bytes(header) + data


_clip_cache = {}


def clip(name):
    if name not in _clip_cache:
        _clip_cache[name] = [(unit, is_idr(unit)) for unit in make_clip(name)]
    return _clip_cache[name]


def note_login(conn):
    conn.recorder.__dict__.setdefault("logged_in", []).append(conn)


def control_for_token(rec):
    """The newest control connection still open whose login issued the camera tokens."""
    for conn in reversed(rec.__dict__.get("logged_in", [])):
        if conn.name in rec.live and rec.live[conn.name] is conn:
            return conn
    return None


class MediaRole(Role):
    def __init__(self, conn):
        super().__init__(conn)
        self.index = None
        self.opened = 0
        self.closed = 0
        self.streaming = None
        self.talking = False

    def check_index_body(self, channel, body, what):
        if len(body) != 4:
            self.rec.violation(self.conn, f"{what} body length", length=len(body))
            return None
        index = struct.unpack("<I", body)[0]
        if self.index is None or index != self.index:
            self.rec.violation(self.conn, f"{what} for a camera not opened here", index=index, opened=self.index)
        if channel != index + 4:
            self.rec.violation(self.conn, f"{what} channel byte", channel=channel, index=index)
        return index

    async def open_video(self, channel, body):
        conn, rec = self.conn, self.rec
        if len(body) != 12:
            rec.violation(conn, "open-video body length", length=len(body))
            return False
        index, token, selector = struct.unpack("<III", body)
        control = control_for_token(rec)
        if control is None:
            rec.violation(conn, "open-video without a logged-in control connection")
        if index > 31 or token != camera_token(index):
            rec.violation(conn, "camera token", index=index, token=token)
        if channel != index + 4:
            rec.violation(conn, "open-video channel byte", channel=channel, index=index)
        if selector not in (0, 1):
            rec.violation(conn, "stream selector", selector=selector)
        if self.streaming is not None:
            rec.violation(conn, "second open-video on one connection")
        self.index = index
        self.opened += 1
        log("open-video", conn=conn.name, index=index, selector=selector)
        if rec.fault(conn, "no-open-answer"):
            return True
        status, answered = 0, index
        if (f := rec.fault(conn, "open-status")):
            status = int(f.arg or "-1")
        if rec.fault(conn, "wrong-index"):
            answered = index + 1
        answer = struct.pack("<iI", status, answered)
        if rec.fault(conn, "short-open-answer"):
            answer = answer[:4]
        await conn.write(frame(0x500, answer, channel=channel, key=conn.answer_key))
        if status == 0 and answered == index and len(answer) == 8:
            name = "sub" if selector == 1 else ("bench" if rec.fault(conn, "bench-clip") else "main")
            self.streaming = asyncio.ensure_future(self.stream(index, name))
        return True

    async def stream(self, index, name):
        conn, rec = self.conn, self.rec
        units = clip(name)
        width, height, fps = CLIPS[name]
        loop = asyncio.get_running_loop()
        start = loop.time()
        sent = 0
        sequence = 0
        audio_sample = 0
        audio_only = bool(rec.fault(conn, "audio-only"))
        n = 0
        try:
            while True:
                due = start + n / fps
                delay = due - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)
                if rec.fault(conn, "freeze") and sent >= int(rec.fault(conn, "freeze").arg or "0"):
                    log("frozen", conn=conn.name, records=sent)
                    return
                if (f := rec.fault(conn, "media-fin")) and sent >= int(f.arg or "0"):
                    log("fin", conn=conn.name, records=sent)
                    conn.writer.write_eof()
                    return
                if (f := rec.fault(conn, "media-garbage")) and sent >= int(f.arg or "0"):
                    bad = b"XXXX" + media_record("P", index, sequence, 0, 0, 0, 0, 0, b"")[4:]
                    await conn.write(frame(0x506, bad, channel=index + 4))
                    log("garbage", conn=conn.name, records=sent)
                    return
                unit, idr = units[n % len(units)]
                ms = n * 1000 // fps
                records = []
                if not audio_only:
                    records.append(media_record("I" if idr else "P", index, sequence, 1_700_000_000_000 + ms, ms,
                                                width, height, fps, unit))
                    sequence += 1
                pcm = tone(AUDIO_RATE, AUDIO_FRAME_MS, audio_sample)
                audio_sample += len(pcm) // 2
                records.append(media_record("A", index, sequence, 1_700_000_000_000 + ms, ms, AUDIO_RATE, 0, 0, pcm))
                sequence += 1
                for record in records:
                    await conn.write(frame(0x506, record, channel=index + 4))
                    sent += 1
                if n == 0:
                    log("streaming", conn=conn.name, clip=name, units=len(units))
                n += 1
        except (ConnectionError, asyncio.CancelledError):
            pass

    async def close_video(self, channel, body):
        conn, rec = self.conn, self.rec
        index = self.check_index_body(channel, body, "close-video")
        self.closed += 1
        if self.closed > self.opened:
            rec.violation(conn, "more closes than opens", opened=self.opened, closed=self.closed)
        if self.streaming is not None:
            self.streaming.cancel()
        log("close-video", conn=conn.name, index=index)
        control = control_for_token(rec)
        if control is not None and index is not None and not rec.fault(conn, "no-close-ack"):
            await control.write(frame(0x501, struct.pack("<iI", 0, index), key=control.answer_key))
            log("close-ack", conn=control.name, index=index)
        return True

    async def talk_answer(self, command, channel):
        answer = struct.pack("<iI", 0, self.index or 0)
        if self.rec.fault(self.conn, "short-talk-answer"):
            answer = answer[:4]
        await self.conn.write(frame(command, answer, channel=channel, key=self.conn.answer_key))

    async def talk_open(self, channel, body):
        index = self.check_index_body(channel, body, "talk-open")
        if self.talking:
            self.rec.violation(self.conn, "talk opened twice")
        self.talking = True
        log("talk-open", conn=self.conn.name, index=index)
        await self.talk_answer(0x504, channel)
        return True

    async def talk_audio(self, channel, body):
        conn, rec = self.conn, self.rec
        if len(body) != 968:
            rec.violation(conn, "talk audio body length", length=len(body))
            return True
        index, count = struct.unpack("<II", body[:8])
        if count > 960 or any(body[8 + count:]):
            rec.violation(conn, "talk audio count or fill", count=count)
        if index != self.index or channel != index + 4:
            rec.violation(conn, "talk audio camera", index=index, channel=channel)
        if not self.talking:
            rec.violation(conn, "talk audio without talk open")
        stamp = {"t": round(time.monotonic(), 6)} if TALK_TRACE[0] else {}
        log("talk-audio", conn=conn.name, index=index, count=count, **stamp)
        self.talk_messages = getattr(self, "talk_messages", 0) + 1
        if (f := rec.fault(conn, "talk-stall")) and self.talk_messages >= int(f.arg or "1"):
            conn.writer.transport.pause_reading()
            log("talk-stalled", conn=conn.name, messages=self.talk_messages, t=round(time.monotonic(), 6))
            await await_hangup(conn.writer)  # what is buffered stays unread
            log("talk-hung-up-by-client", conn=conn.name)
            return False
        if (f := rec.fault(conn, "talk-hangup")) and self.talk_messages >= int(f.arg or "1"):
            log("talk-hung-up", conn=conn.name, messages=self.talk_messages)
            return False
        return True

    async def talk_close(self, channel, body):
        index = self.check_index_body(channel, body, "talk-close")
        self.talking = False
        log("talk-close", conn=self.conn.name, index=index)
        await self.talk_answer(0x505, channel)
        return True

    async def serve(self):
        try:
            await super().serve()
        finally:
            if self.streaming is not None:
                self.streaming.cancel()
            if self.opened and self.closed != self.opened:
                log("media-ended-unclosed", conn=self.conn.name, opened=self.opened, closed=self.closed)

    HANDLERS = {0x100: open_video, 0x101: close_video, 0x104: talk_open, 0x105: talk_close, 0x106: talk_audio}


ROLES["MEIDA"] = MediaRole


# Talk recording: the fault talk-wav:PATH (role MEIDA) keeps the counted PCM of every talk
# message of a connection and rewrites PATH as an 8 kHz mono 16-bit WAV after each one, so a test
# analyses exactly what reached the camera ("talk-saved" with the running sample count).

def write_pcm_wav(path, pcm, rate):
    header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE" + b"fmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(pcm))
    with open(path + ".part", "wb") as f:
        f.write(header + pcm)
    os.replace(path + ".part", path)


async def talk_audio_saved(self, channel, body):
    result = await MediaRole.talk_audio(self, channel, body)
    f = self.rec.fault(self.conn, "talk-wav")
    if f and len(body) == 968:
        count = struct.unpack("<I", body[4:8])[0]
        pcm = self.__dict__.setdefault("talk_pcm", bytearray())
        pcm += body[8:8 + min(count, 960)]
        write_pcm_wav(f.arg, bytes(pcm), AUDIO_RATE)
        log("talk-saved", conn=self.conn.name, samples=len(pcm) // 2)
    return result


MediaRole.HANDLERS[0x106] = talk_audio_saved


def prepare_clips():
    """Makes (or finds) the live clips before the simulator says READY, so no stream waits for
    the encoder."""
    for name in ("main", "sub"):
        clip(name)


async def control_input(recorder, server):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            server.close()
            return
        words = line.decode().split()
        if not words:
            continue
        if words[0] == "fault" and len(words) == 2:
            recorder.faults.append(Fault(words[1]))
            log("fault-added", spec=words[1])
        elif words[0] == "check":
            print(f"CHECK violations={recorder.violations} connections={recorder.connections} "
                  f"exchanges={recorder.exchanges} moduli={len(recorder.moduli)}", flush=True)
        elif words[0] == "send" and len(words) >= 3:
            conn = recorder.live.get(words[1])
            if conn:
                body = bytes.fromhex(words[3]) if len(words) > 3 else b""
                await conn.write(frame(int(words[2], 16), body))
            log("sent", conn=words[1], command=words[2], found=conn is not None)
        elif words[0] == "raw" and len(words) == 3:
            conn = recorder.live.get(words[1])
            if conn:
                await conn.write(bytes.fromhex(words[2]))
            log("sent-raw", conn=words[1], found=conn is not None)
        elif words[0] in INPUT_COMMANDS:
            await INPUT_COMMANDS[words[0]](recorder, words)
        elif words[0] == "hang":
            recorder.awake.clear()
            for conn in recorder.open_connections:
                conn.writer.transport.pause_reading()
            print(f"HUNG connections={len(recorder.open_connections)}", flush=True)
        elif words[0] == "wake":
            recorder.awake.set()
            for conn in recorder.open_connections:
                if not conn.writer.transport.is_closing():
                    conn.writer.transport.resume_reading()
            print("AWAKE", flush=True)
        elif words[0] == "quit":
            server.close()
            return
        elif channel_input(recorder, line.decode().rstrip("\n")):
            pass
        else:
            log("unknown-input", line=line.decode().strip())


# --- Channel names, on-screen display, the channel list, the clock and the recording days ---
#
# Each channel keeps a name and two display switches: "setOSDSetting" changes them,
# "getOSDSetting" and "getIPCList" report them. Knobs are faults on the control connection:
#     rename-never           a set never changes the name (the switches still change)
#     rename-late:K          the new name shows from the (K+1)-th getIPCList read after the set
#     rename-nfd             names are reported decomposed (Unicode NFD)
#     osd-ignore             a set never changes the switches
#     osd-no-name            getOSDSetting leaves out "name"
#     osd-name-switch:V      getOSDSetting reports isEnableChName as V ("absent" leaves it out)
#     osd-time-switch:V      the same for isEnableTimeDisplay
#     osd-result:R           getOSDSetting's result ("absent" leaves it out)
#     series-nodes:N         the channel list (0x121) has N nodes (default 4)
#     series-status:S        its start answer carries status S, and nothing follows
#     series-no-start        no start answer
#     huge-answer:MIB        the list (and a recording search) answers MIB nodes of 1 MiB
#     series-start-len:L     a start answer of L bytes
#     series-unrelated:K     K frames of no concern to the series before its start
#     clock-ahead:S          getSystemTime's clock fields run S seconds ahead of true UTC
#     clock-spelling:long    "month" and "min" instead of "mon" and "minute"
#     clock-no-sec           no "sec"
#     time-zone:T  is-dst:V  dst:M   those fields as given (default "-3600", "0", "0")
#     rec-day-mask:M         getSearchRecDay's "recRet"
# stdin: "channel N SHOWNAME SHOWTIME NAME..." sets a channel; "expect-set TEXT" makes the next
# setOSDSetting a violation unless it is TEXT byte for byte (both answer "DONE what=..." once
# in force); "stats" -> "STATS osd-get=N
# osd-set=N ipc-list=N series=N system-time=N rec-day=N".

import time
import unicodedata
from xml.sax.saxutils import escape as xml_escape

CHANNEL_COUNT = 32
NAME_FORBIDDEN = set("&=%+?#")


class ChannelState:
    def __init__(self, index):
        self.name = f"Camera {index + 1}"
        self.show_name = "1"
        self.show_time = "1"
        self.pending = None  # (name, reads before it shows)


class ChannelBook:
    def __init__(self):
        self.channels = [ChannelState(i) for i in range(CHANNEL_COUNT)]
        self.expected_set = None
        self.stats = {k: 0 for k in ("osd-get", "osd-set", "ipc-list", "series", "system-time", "rec-day")}


def channel_book(rec):
    if not hasattr(rec, "channel_book"):
        rec.channel_book = ChannelBook()
    return rec.channel_book


def channel_answer(fields, result="0"):
    """A flat answer document; a value of None leaves the element out."""
    parts = ["<CGI_Result>"]
    if result is not None:
        parts.append(f"<result>{result}</result>")
    for name, value in fields:
        if value is not None:
            parts.append(f"<{name}>{xml_escape(value)}</{name}>")
    parts.append("</CGI_Result>")
    return "".join(parts).encode()


def knob(role, kind):
    f = role.rec.fault(role.conn, kind)
    return f.arg if f else None


def channel_param(role, parts, text):
    """The channel of a "KEY&chnnl=N" text; a violation unless it is canonical and 0 to 31."""
    if len(parts) != 2 or not parts[1].startswith("chnnl="):
        role.rec.violation(role.conn, "channel command layout", text=text)
        return None
    value = parts[1][len("chnnl="):]
    if not value.isascii() or not value.isdigit() or str(int(value)) != value or int(value) >= CHANNEL_COUNT:
        role.rec.violation(role.conn, "channel number", text=text)
        return None
    return int(value)


def shown_name(role, name):
    return unicodedata.normalize("NFD", name) if role.rec.fault(role.conn, "rename-nfd") else name


def switch_field(role, kind, value):
    v = knob(role, kind)
    if v is None:
        return value
    return None if v == "absent" else v


def get_osd_setting(role, parts, text):
    n = channel_param(role, parts, text)
    if n is None:
        return None
    book = channel_book(role.rec)
    book.stats["osd-get"] += 1
    ch = book.channels[n]
    name = None if role.rec.fault(role.conn, "osd-no-name") else shown_name(role, ch.name)
    result = knob(role, "osd-result") or "0"
    log("osd-get", channel=n, name=ch.name, showName=ch.show_name, showTime=ch.show_time)
    return channel_answer([("name", name),
                       ("isEnableChName", switch_field(role, "osd-name-switch", ch.show_name)),
                       ("isEnableTimeDisplay", switch_field(role, "osd-time-switch", ch.show_time))],
                      result=None if result == "absent" else result)


def get_ipc_list(role, parts, text):
    n = channel_param(role, parts, text)
    if n is None:
        return None
    book = channel_book(role.rec)
    book.stats["ipc-list"] += 1
    ch = book.channels[n]
    if ch.pending:
        name, left = ch.pending
        if left <= 0:
            ch.name, ch.pending = name, None
        else:
            ch.pending = (name, left - 1)
    log("ipc-list", channel=n, devName=ch.name, read=book.stats["ipc-list"])
    return channel_answer([("chnnl", str(n)), ("devName", shown_name(role, ch.name)), ("ipcName", f"Cam {n}"),
                           ("ipcIP", f"10.0.0.{n}")])


def valid_name(name):
    size = len(name.encode())
    return 1 <= size <= 63 and not any(c in NAME_FORBIDDEN or unicodedata.category(c) == "Cc" for c in name)


def set_osd_setting(role, parts, text):
    rec = role.rec
    book = channel_book(rec)
    book.stats["osd-set"] += 1
    keys = ["chnnl=", "name=", "isEnableChName=", "isEnableTimeDisplay="]
    if len(parts) != 5 or any(not p.startswith(k) for p, k in zip(parts[1:], keys)):
        rec.violation(role.conn, "setOSDSetting layout", text=text)
        return None
    n = channel_param(role, parts[:2], text)
    name, show_name, show_time = (p.split("=", 1)[1] for p in parts[2:])
    if n is None or not valid_name(name) or show_name not in ("0", "1") or show_time not in ("0", "1"):
        rec.violation(role.conn, "setOSDSetting values", text=text)
        return None
    rebuilt = f"setOSDSetting&chnnl={n}&name={name}&isEnableChName={show_name}&isEnableTimeDisplay={show_time}"
    if rebuilt != text:
        rec.violation(role.conn, "setOSDSetting is not what the builder makes", text=text, rebuilt=rebuilt)
    if book.expected_set is not None:
        if book.expected_set != text:
            rec.violation(role.conn, "setOSDSetting differs from the test's", text=text, wanted=book.expected_set)
        book.expected_set = None
    ch = book.channels[n]
    if not rec.fault(role.conn, "rename-never") and name != ch.name:
        late = knob(role, "rename-late")
        if late:
            ch.pending = (name, int(late))
        else:
            ch.name = name
    if not rec.fault(role.conn, "osd-ignore"):
        ch.show_name, ch.show_time = show_name, show_time
    log("osd-set", channel=n, name=name, showName=show_name, showTime=show_time)
    return channel_answer([])


def get_system_time(role, parts, text):
    book = channel_book(role.rec)
    book.stats["system-time"] += 1
    ahead = int(knob(role, "clock-ahead") or "0")
    t = time.gmtime(int(time.time()) + ahead)
    long_spelling = knob(role, "clock-spelling") == "long"
    fields = [("timeSource", "0"), ("ntpServer", "time.nist.gov"), ("dateFormat", "0"), ("timeFormat", "1"),
              ("timeZone", knob(role, "time-zone") or "-3600"), ("isDst", knob(role, "is-dst") or "0"),
              ("dst", knob(role, "dst") or "0"), ("year", str(t.tm_year)),
              ("month" if long_spelling else "mon", str(t.tm_mon)), ("day", str(t.tm_mday)),
              ("hour", str(t.tm_hour)), ("min" if long_spelling else "minute", str(t.tm_min)),
              ("sec", None if role.rec.fault(role.conn, "clock-no-sec") else str(t.tm_sec))]
    log("system-time", ahead=ahead)
    return channel_answer(fields)


def get_search_rec_day(role, parts, text):
    book = channel_book(role.rec)
    book.stats["rec-day"] += 1
    ok = (len(parts) == 3 and parts[1].startswith("year=") and parts[2].startswith("month=")
          and parts[1][5:].isdigit() and parts[2][6:].isdigit()
          and 1970 <= int(parts[1][5:]) <= 2100 and 1 <= int(parts[2][6:]) <= 12)
    if not ok:
        role.rec.violation(role.conn, "getSearchRecDay layout", text=text)
        return None
    mask = knob(role, "rec-day-mask") or "0"
    log("rec-day", year=int(parts[1][5:]), month=int(parts[2][6:]), mask=mask)
    return channel_answer([("recRet", mask)])


# Command name (the text before the first "&") -> answer document, or None after a violation.
CHANNEL_QUERIES = {
    "getOSDSetting": get_osd_setting,
    "getIPCList": get_ipc_list,
    "setOSDSetting": set_osd_setting,
    "getSystemTime": get_system_time,
    "getSearchRecDay": get_search_rec_day,
}


def channel_query_answer(role, text):
    """The answer to one CGI text of CHANNEL_QUERIES, or None when it is not one of them."""
    parts = text.split("&")
    handler = CHANNEL_QUERIES.get(parts[0])
    if handler is None:
        return None
    if parts[0] == "getSystemTime" and len(parts) != 1:
        role.rec.violation(role.conn, "getSystemTime takes no parameters", text=text)
        return None
    answer = handler(role, parts, text)
    return answer and answer.replace(b"<CGI_Result>", f"<CGI_Result><cmd>{parts[0]}</cmd>".encode(), 1)


def query_answer(role, text):
    """The answer document of a query: the channel state's for CHANNEL_QUERIES (result -1 after a
    violation), the fixed table's for the rest."""
    if text.split("&")[0] not in CHANNEL_QUERIES:
        return cgi_answer(text)
    return channel_query_answer(role, text) or channel_answer([], result="-1")


# The set command goes through the query path; set_osd_setting checks it byte for byte.
ALLOWED_QUERY_PATTERNS.append(r"setOSDSetting&.*")


async def channel_list(role, channel, body):
    """0x121, the channel list: 16 zero bytes; answered by a start (0x526: status, count), one
    node per channel (0x527: the index and the name, 68 bytes, the simulator's own layout) and
    an end (0x528)."""
    conn, rec = role.conn, role.rec
    book = channel_book(rec)
    book.stats["series"] += 1
    check_correlation(conn, channel)
    if body != bytes(16):
        rec.violation(conn, "channel list request", body=body.hex(), channel=channel)
        return False
    key = conn.answer_key
    count = int(knob(role, "series-nodes") or "4")
    other = 36 if channel != 36 else 37
    out = []
    for i in range(int(knob(role, "series-unrelated") or "0")):
        # Alternately another request's number and an answer command this series never uses.
        out.append(frame(0x527, b"\0" * 4, channel=other, key=key) if i % 2 == 0
                   else frame(0x523, b"\0" * 4, channel=channel, key=key))
    if await huge_answer(conn, channel, 0x526, 0x527, 0x528):
        return True
    status = int(knob(role, "series-status") or "0")
    if not rec.fault(conn, "series-no-start"):
        start = struct.pack("<II", status, count)
        length = knob(role, "series-start-len")
        if length:
            start = (start + bytes(64))[:int(length)]
        out.append(frame(0x526, start, channel=channel, key=key))
    if status == 0:
        for i in range(count):
            ch = book.channels[i % CHANNEL_COUNT]
            node = struct.pack("<I", i) + ch.name.encode()[:63].ljust(64, b"\0")
            out.append(frame(0x527, node, channel=channel, key=key))
        out.append(frame(0x528, b"", channel=channel, key=key))
    log("series", conn=conn.name, channel=channel, nodes=count, status=status, frames=len(out))
    await conn.write(b"".join(out))
    return True


ControlRole.HANDLERS = {**ControlRole.HANDLERS, 0x121: channel_list}


def channel_input(recorder, line):
    """The stdin lines of the channel state; False when the line is not one of them."""
    words = line.split()
    book = channel_book(recorder)
    if words[0] == "channel" and len(words) >= 5:
        ch = book.channels[int(words[1])]
        ch.show_name, ch.show_time = words[2], words[3]
        ch.name = line.split(None, 4)[4]
        ch.pending = None
        log("channel-set", channel=int(words[1]), name=ch.name)
        print("DONE what=channel", flush=True)
    elif words[0] == "expect-set" and len(words) >= 2:
        book.expected_set = line.split(None, 1)[1]
        log("expect-set", text=book.expected_set)
        print("DONE what=expect-set", flush=True)
    elif words[0] == "stats":
        print("STATS " + " ".join(f"{k}={v}" for k, v in book.stats.items()), flush=True)
    else:
        return False
    return True


# ---- forwarded camera clocks: a clock per channel, control sessions counted ----
#
# The camera behind each channel keeps its own clock: a local wall clock that runs with the
# host's, its zone fields (timeZone, isDst, dst) and its time source, NTP server and formats.
# Forwarded "getSystemTime" reads it; "setSystemTime" (all 14 fields, each once) sets it. By
# default a camera applies its zone to the written fields (they are UTC); with cam-local it
# takes them as its local time; cam-ignore drops writes. A control session lasts from its
# control login until its control connection and bound CGI connection have all closed.
# Knobs (faults, usually @CGI or @CTRL as noted):
#     open-delay:MS          each control login is answered MS ms late (@CTRL)
#     one-session            a second session open at the same time is a violation
#     fwd-time-result:R      forwarded getSystemTime answers result R without fields (@CGI)
#     fwd-set-result:R       forwarded setSystemTime answers result R, writing nothing (@CGI)
#     cam-local  cam-ignore  see above (@CGI)
#     cam-ntp:TEXT           the cameras report TEXT as their NTP server (@CGI)
# stdin: "sessions" -> "SESSIONS open=N max=M total=T"; "clock-writes" -> "CLOCKWRITES
# count=N cameras=C,C,... seconds=S,S,..." (each write in arrival order: the camera and the
# written fields read as a UTC instant, seconds since 1970); "camera-clock N" -> "CAMCLOCK
# camera=N local=EPOCH timeZone=T isDst=D dst=M" (the camera's local wall clock now).

import calendar

CLOCK_FIELDS = ["timeSource", "ntpServer", "dateFormat", "timeFormat", "timeZone", "isDst", "dst",
                "year", "mon", "day", "hour", "min", "minute", "sec"]


class CameraClock:
    def __init__(self, index):
        self.offset = -7 * 86400 - 3600 * index  # local wall clock minus the host's UTC
        self.settings = {"timeSource": "0", "ntpServer": "pool.ntp.org", "dateFormat": "2",
                         "timeFormat": "0", "timeZone": "0", "isDst": "0", "dst": "0"}

    def local(self):
        return int(time.time()) + self.offset


def clock_book(rec):
    if not hasattr(rec, "clock_book"):
        rec.clock_book = {"cameras": [CameraClock(i) for i in range(CHANNEL_COUNT)], "writes": [],
                          "sessions": {}, "max": 0, "total": 0}
    return rec.clock_book


def open_sessions(book):
    return sum(1 for members in book["sessions"].values() if members)


async def clock_login(role, channel, body):
    conn, rec = role.conn, role.rec
    book = clock_book(rec)
    if open_sessions(book) >= 1 and rec.fault(conn, "one-session"):
        rec.violation(conn, "two control sessions open at once", open=sorted(book["sessions"]))
    book["sessions"][conn.name] = {conn.name}
    book["total"] += 1
    book["max"] = max(book["max"], open_sessions(book))
    log("session-open", conn=conn.name, open=open_sessions(book))
    if (f := rec.fault(conn, "open-delay")):
        await asyncio.sleep(int(f.arg or "0") / 1000)
    return await control_login(role, channel, body)


async def clock_bind(role, channel, body):
    handled = await CGIRole.bind(role, channel, body)
    control = getattr(role.conn, "control", None)
    if control is not None:
        members = clock_book(role.rec)["sessions"].get(control.name)
        if members is None or control.name not in members:
            role.rec.violation(role.conn, "bound to a control connection that is gone", control=control.name)
        else:
            members.add(role.conn.name)
            role.conn.session = control.name
    return handled


_plain_run = Connection.run


async def counted_run(self):
    try:
        await _plain_run(self)
    finally:
        book = clock_book(self.recorder)
        for name, members in list(book["sessions"].items()):
            members.discard(self.name)
            if not members:
                del book["sessions"][name]
                log("session-closed", session=name, open=open_sessions(book))


Connection.run = counted_run


def clock_document(fields, result="0"):
    return ("<CGI_Result>" + f"<result>{result}</result>"
            + "".join(f"<{k}>{xml_escape(v)}</{k}>" for k, v in fields) + "</CGI_Result>")


def forwarded_get(role, camera):
    rec, conn = role.rec, role.conn
    if (f := rec.fault(conn, "fwd-time-result")):
        return clock_document([], f.arg or "-1")
    cam = clock_book(rec)["cameras"][camera]
    t = time.gmtime(cam.local())
    fields = [(k, cam.settings[k]) for k in ("timeSource", "ntpServer", "dateFormat", "timeFormat",
                                             "timeZone", "isDst", "dst")]
    if (f := rec.fault(conn, "cam-ntp")):
        fields[1] = ("ntpServer", f.arg)
    fields += [("year", str(t.tm_year)), ("mon", str(t.tm_mon)), ("day", str(t.tm_mday)),
               ("hour", str(t.tm_hour)), ("minute", str(t.tm_min)), ("sec", str(t.tm_sec))]
    return clock_document(fields)


def forwarded_set(role, camera, text):
    rec, conn = role.rec, role.conn
    pairs = [p.split("=", 1) for p in text.split("&")[1:]]
    names = [p[0] for p in pairs]
    if names != CLOCK_FIELDS:
        rec.violation(conn, "setSystemTime fields", names=names)
        return clock_document([], "-1")
    values = dict(pairs)
    number = {k: values[k] for k in ("timeZone", "isDst", "dst", "year", "mon", "day", "hour", "min",
                                     "minute", "sec")}
    for k, v in number.items():
        if not (v.lstrip("-").isdigit() and str(int(v)) == v):
            rec.violation(conn, "setSystemTime number", field=k, value=v)
            return clock_document([], "-1")
    if values["min"] != values["minute"]:
        rec.violation(conn, "min and minute differ", min=values["min"], minute=values["minute"])
    if (f := rec.fault(conn, "fwd-set-result")):
        return clock_document([], f.arg or "-1")
    book = clock_book(rec)
    written = calendar.timegm((int(values["year"]), int(values["mon"]), int(values["day"]),
                               int(values["hour"]), int(values["minute"]), int(values["sec"]), 0, 0, 0))
    book["writes"].append((camera, written))
    log("clock-write", camera=camera, written=written, text=text)
    if rec.fault(conn, "cam-ignore"):
        return clock_document([])
    cam = book["cameras"][camera]
    local = written
    if not rec.fault(conn, "cam-local"):
        # The fields are UTC: the camera shows them moved by its zone and daylight saving.
        local = written - int(values["timeZone"]) + (int(values["dst"]) * 60 if values["isDst"] == "1" else 0)
    cam.offset = local - int(time.time())
    for k in ("timeSource", "ntpServer", "dateFormat", "timeFormat", "timeZone", "isDst", "dst"):
        cam.settings[k] = values[k]
    return clock_document([])


async def clock_forward(role, channel, body):
    """Forwarded clock commands answer from the channel's camera clock; the rest as before."""
    conn, rec = role.conn, role.rec
    end = body.index(b"\0", 8) if b"\0" in body[8:] else len(body)
    text = body[8:end].decode("utf-8", "replace")
    name = text.split("&")[0]
    # A camera clock is set with all its fields at once; shorter sets (the session's own tests)
    # get the plain echo.
    partial_set = name == "setSystemTime" and len(text.split("&")) - 1 < len(CLOCK_FIELDS)
    if name not in ("getSystemTime", "setSystemTime") or partial_set or len(body) != 2056:
        return await CGIRole.forward(role, channel, body)
    control = getattr(conn, "control", None)
    if control is None:
        rec.violation(conn, "forward before the bind")
        return False
    check_correlation(conn, channel)
    camera = body[4]
    if any(body[0:4]) or any(body[5:8]) or any(body[end:]) or not allowed(text, FORWARD_PATTERNS) or camera > 31:
        rec.violation(conn, "forward text", text=text[:80], camera=camera)
        return False
    if getattr(conn, "session", None) is None or conn.session not in clock_book(rec)["sessions"]:
        rec.violation(conn, "forward outside a session")
    log("forward", conn=conn.name, channel=channel, camera=camera, text=text)
    document = forwarded_get(role, camera) if name == "getSystemTime" else forwarded_set(role, camera, text)
    answer = b"\0" * 8 + document.replace("</CGI_Result>", f"<camera>{camera}</camera></CGI_Result>").encode()
    await control.write(frame(0x539, answer, channel=channel, key=control.answer_key))
    return True


ControlRole.HANDLERS = {**ControlRole.HANDLERS, 0x111: clock_login}
CGIRole.HANDLERS = {**CGIRole.HANDLERS, 0x11E: clock_bind, 0x123: clock_forward}


async def clock_input(recorder, words):
    book = clock_book(recorder)
    if words[0] == "sessions":
        print(f"SESSIONS open={open_sessions(book)} max={book['max']} total={book['total']}", flush=True)
    elif words[0] == "clock-writes":
        cameras = ",".join(str(c) for c, _ in book["writes"])
        seconds = ",".join(str(s) for _, s in book["writes"])
        print(f"CLOCKWRITES count={len(book['writes'])} cameras={cameras} seconds={seconds}", flush=True)
    elif words[0] == "camera-clock" and len(words) == 2:
        cam = book["cameras"][int(words[1])]
        print(f"CAMCLOCK camera={words[1]} local={cam.local()} timeZone={cam.settings['timeZone']} "
              f"isDst={cam.settings['isDst']} dst={cam.settings['dst']}", flush=True)


INPUT_COMMANDS.update({"sessions": clock_input, "clock-writes": clock_input, "camera-clock": clock_input})

# ---- device information and adding a recorder: getDevInfo, getIPCList fields, the count ----
#
# What the recorder tells of itself and of the camera behind each channel, set by stdin lines
# holding JSON objects (a null value leaves the field out; every line answers "DONE what=WORD"):
#     ipc N {"isEnable": "1", "devName": "...", "status": "1", "ipAddr": "...", "httpPort": "80",
#            "appver": "...", "sysver": "...", "devMac": "..."}   fields channel N's getIPCList adds
#     ipc-result N R          channel N's getIPCList answers result R and nothing else
#     devinfo {"devName": "...", "productType": "...", "firmwareVersion": "...", ...}
#     devinfo-result R        getDevInfo answers result R and nothing else
# Knob (a fault on the control connection): series-count:N  the channel list's start announces
# N channels (any 32-bit number) while series-nodes (default 4) nodes follow.

DEVICE_INFO_DEFAULT = [("devName", "Front NVR"), ("firmwareVer", "2.3.1"), ("serialNo", "FS0042")]


def device_book(rec):
    if not hasattr(rec, "device_book"):
        rec.device_book = {"ipc": {}, "ipc-result": {}, "devinfo": {}, "devinfo-result": None}
    return rec.device_book


def merged_fields(base, extra):
    fields = dict(base)
    for name, value in extra.items():
        if value is None:
            fields.pop(name, None)
        else:
            fields[name] = str(value)
    return list(fields.items())


_ipc_list_without_device_fields = get_ipc_list


def ipc_list_with_device_fields(role, parts, text):
    answer = _ipc_list_without_device_fields(role, parts, text)
    if answer is None:
        return None
    n = int(parts[1][len("chnnl="):])
    book = device_book(role.rec)
    if n in book["ipc-result"]:
        return channel_answer([], result=book["ipc-result"][n])
    extra = book["ipc"].get(n)
    if not extra:
        return answer
    ch = channel_book(role.rec).channels[n]
    base = [("chnnl", str(n)), ("devName", shown_name(role, ch.name)), ("ipcName", f"Cam {n}"),
            ("ipcIP", f"10.0.0.{n}")]
    return channel_answer(merged_fields(base, extra))


def device_info(role, parts, text):
    if len(parts) != 1:
        role.rec.violation(role.conn, "getDevInfo takes no parameters", text=text)
        return None
    book = device_book(role.rec)
    log("devinfo", result=book["devinfo-result"])
    if book["devinfo-result"] is not None:
        return channel_answer([], result=book["devinfo-result"])
    return channel_answer(merged_fields(DEVICE_INFO_DEFAULT, book["devinfo"]))


CHANNEL_QUERIES["getIPCList"] = ipc_list_with_device_fields
CHANNEL_QUERIES["getDevInfo"] = device_info

_channel_list_without_count = channel_list


async def channel_list_with_count(role, channel, body):
    """The channel list, or with series-count a start announcing that many channels."""
    announced = knob(role, "series-count")
    if announced is None:
        return await _channel_list_without_count(role, channel, body)
    conn, rec = role.conn, role.rec
    channel_book(rec).stats["series"] += 1
    check_correlation(conn, channel)
    if body != bytes(16):
        rec.violation(conn, "channel list request", body=body.hex(), channel=channel)
        return False
    key = conn.answer_key
    nodes = int(knob(role, "series-nodes") or min(4, int(announced)))
    out = [frame(0x526, struct.pack("<II", 0, int(announced)), channel=channel, key=key)]
    for i in range(nodes):
        node = struct.pack("<I", i) + channel_book(rec).channels[i % CHANNEL_COUNT].name.encode()[:63].ljust(64, b"\0")
        out.append(frame(0x527, node, channel=channel, key=key))
    out.append(frame(0x528, b"", channel=channel, key=key))
    log("series", conn=conn.name, channel=channel, nodes=nodes, announced=int(announced))
    await conn.write(b"".join(out))
    return True


ControlRole.HANDLERS = {**ControlRole.HANDLERS, 0x121: channel_list_with_count}


async def device_input(recorder, words):
    book = device_book(recorder)
    line = " ".join(words)
    if words[0] == "ipc" and len(words) >= 3:
        book["ipc"][int(words[1])] = json.loads(line.split(None, 2)[2])
    elif words[0] == "ipc-result" and len(words) == 3:
        book["ipc-result"][int(words[1])] = words[2]
    elif words[0] == "devinfo" and len(words) >= 2:
        book["devinfo"] = json.loads(line.split(None, 1)[1])
    elif words[0] == "devinfo-result" and len(words) == 2:
        book["devinfo-result"] = words[1]
    else:
        log("unknown-input", line=line)
        return
    print(f"DONE what={words[0]}", flush=True)


INPUT_COMMANDS.update({"ipc": device_input, "ipc-result": device_input, "devinfo": device_input,
                       "devinfo-result": device_input})


# ---- playback role: a day of recordings per channel ----
#
# Every channel but PLAYBACK_EMPTY_CHANNEL has recordings all day, in segments of
# PLAYBACK_SEGMENT seconds ("S" before a segment's first picture, "E" after its last). Pictures
# are made with ffmpeg in chunks of PLAYBACK_CHUNK seconds (cached in clip_dir()): 25 fps,
# a key frame every second, the recording's own UTC time burned in as text and, along the top
# 16 rows, the second of the day as 20 blocks of 16 pixels (bit k white when set), so a test
# reads which second a decoded picture shows. All channels show the same pictures.
# A playback connection sends the channels' records interleaved, in time order, as fast as the
# socket takes them; a seek (0x10A on channel 0x31) restarts at its stime.
#
# Playback faults (role PBACK): pb-no-ack (the request is never answered)  pb-ack-cmd:HEX (it is
# answered with another command)  pb-freeze:K (K records, then nothing while the connection stays
# open)  pb-fin:K (K records, then FIN)  pb-big (1280x720 pictures, no bit blocks)
# pb-1080p (what a camera records: 1920x1080, 25 fps, a key frame every 2 s, with the time and
# the bit blocks; a stream starts at the key frame at or before the asked second. Chunks take
# seconds each to encode: a run that plays fast asks the stdin line "pbwarm START SECONDS"
# first, which makes them and answers "PBWARM done START SECONDS")
# pb-startcode-audio (each second's "A" record is near-silent PCM that holds 00 00 01 start codes
# followed by what reads as a sequence and a picture parameter set)
# The existing exchange faults apply too (version:4@PBACK, short-key:N@PBACK, silence@PBACK).
# stdin: "pbwarm START SECONDS [SIZE]" -> "PBWARM done START SECONDS" (chunks made; 1080p unless
# SIZE is small or big)
# stdin: "pbstats" -> "PBSTATS opens=N searches=N seeks=N closes=N close-channels=C,.. masks=M,.. seeks-at=S,.."

PLAYBACK_FPS = 25
PLAYBACK_CHUNK = 10
PLAYBACK_SEGMENT = 60
PLAYBACK_EMPTY_CHANNEL = 7
PLAYBACK_SIZES = {"small": (320, 180), "big": (1280, 720), "1080p": (1920, 1080)}
# Seconds between key frames, per picture size.
PLAYBACK_GOP = {"small": 1, "big": 1, "1080p": 2}
# 16-bit little-endian samples within +-256 (about -42 dBFS), whose bytes read as
# "00 00 01 67 00 05 00 07" and "00 00 01 68 00 10 00": quiet sound that an Annex B splitter
# takes for parameter sets.
PLAYBACK_STARTCODE_PCM = bytes([0x03, 0x00, 0x00, 0x01, 0x67, 0x00, 0x05, 0x00,
                                0x07, 0x00, 0x00, 0x01, 0x68, 0x00, 0x10, 0x00]) * 20
_playback_chunks = {}
_playback_making = {}


def playback_chunk_path(size, start):
    width, height = PLAYBACK_SIZES[size]
    gop = PLAYBACK_GOP[size]
    suffix = "" if gop == 1 else f"-gop{gop}"
    return os.path.join(clip_dir(), f"pback-{width}x{height}-{PLAYBACK_FPS}-{start}-{PLAYBACK_CHUNK}s{suffix}.h264")


def playback_ffmpeg_args(size, start, out):
    width, height = PLAYBACK_SIZES[size]
    text = (f"drawtext=text='%{{pts\\:gmtime\\:{start}\\:%H\\\\\\:%M\\\\\\:%S}}':fontsize={height // 6}:"
            f"fontcolor=white:box=1:boxcolor=black:x=8:y={height // 4}")
    graph = f"format=yuv420p,{text}"
    if size != "big":
        # The bit blocks are drawn on a 16-row strip only: per-pixel expressions are slow.
        second = f"mod(floor(T+{start}),86400)"
        graph += (f",split[a][b];[b]crop={width}:16:0:0,"
                  f"geq=lum='if(bitand({second},pow(2,floor(X/16))),235,16)':cb=128:cr=128[top];"
                  "[a][top]overlay=0:0")
    return ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            f"testsrc2=size={width}x{height}:rate={PLAYBACK_FPS}:duration={PLAYBACK_CHUNK}",
            "-filter_complex", graph, "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1",
            *playback_rate_args(size), "-bf", "0", "-x264-params", "aud=1", "-f", "h264", out]


def playback_rate_args(size):
    if PLAYBACK_GOP[size] == 1:
        return ["-g", str(PLAYBACK_FPS)]
    # A camera's bit rate (the test picture at x264's default quality would be three times it),
    # and key frames only every GOP.
    return ["-g", str(PLAYBACK_FPS * PLAYBACK_GOP[size]), "-keyint_min", str(PLAYBACK_FPS * PLAYBACK_GOP[size]),
            "-sc_threshold", "0", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M"]


def playback_units(path):
    data = open(path, "rb").read()
    delimiter = b"\x00\x00\x00\x01\x09"
    units = []
    at = data.find(delimiter)
    while at >= 0:
        nxt = data.find(delimiter, at + len(delimiter))
        unit = data[at:nxt if nxt >= 0 else len(data)]
        units.append((unit, is_idr(unit)))
        at = nxt
    return units


async def playback_chunk(size, start):
    """The access units of the chunk that starts at `start` (a multiple of PLAYBACK_CHUNK)."""
    key = (size, start)
    if key in _playback_chunks:
        return _playback_chunks[key]
    if key not in _playback_making:
        _playback_making[key] = asyncio.ensure_future(_make_playback_chunk(size, start))
    units = await asyncio.shield(_playback_making[key])
    _playback_chunks[key] = units
    return units


async def _make_playback_chunk(size, start):
    path = playback_chunk_path(size, start)
    if not os.path.exists(path):
        os.makedirs(clip_dir(), exist_ok=True)
        fd, partial = tempfile.mkstemp(dir=clip_dir(), suffix=".part")
        os.close(fd)
        process = await asyncio.create_subprocess_exec(*playback_ffmpeg_args(size, start, partial),
                                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        if await process.wait() != 0:
            raise RuntimeError(f"ffmpeg failed for playback chunk {start}")
        os.replace(partial, path)
    units = playback_units(path)
    if len(units) != PLAYBACK_FPS * PLAYBACK_CHUNK:
        raise RuntimeError(f"playback chunk {path} has {len(units)} pictures")
    return units


def playback_book(rec):
    return rec.__dict__.setdefault("playback", {"opens": 0, "seeks": [], "closes": [], "masks": [],
                                                "searches": []})


async def playback_search(role, channel, body):
    if len(body) == 24:
        start, end, _, _ = struct.unpack("<QQII", body)
        playback_book(role.rec)["searches"].append((start, end))
    return await control_search(role, channel, body)


class PlaybackRole(Role):
    def __init__(self, conn):
        super().__init__(conn)
        self.request = None  # (start, end, channels)
        self.streaming = None
        self.controlled = False
        self.sent = 0

    async def open_playback(self, channel, body):
        conn, rec = self.conn, self.rec
        book = playback_book(rec)
        if len(body) != 24 or channel != 0:
            rec.violation(conn, "playback request layout", length=len(body), channel=channel)
            return False
        token, start, end, zero1, mask, zero2 = struct.unpack("<IIIIII", body)
        if token != PLAYBACK_TOKEN:
            rec.violation(conn, "playback token", token=token)
        if zero1 or zero2 or mask == 0 or end <= start or end - start > 86400:
            rec.violation(conn, "playback range", start=start, end=end, mask=mask)
        if (start, end) not in book["searches"]:
            rec.violation(conn, "playback request without a search of its range", start=start, end=end)
        if self.request is not None:
            rec.violation(conn, "second playback request on one connection")
        book["opens"] += 1
        book["masks"].append(mask)
        channels = [n for n in range(32) if mask >> n & 1]
        self.request = (start, end, channels)
        log("pb-open", conn=conn.name, start=start, end=end, mask=mask)
        if rec.fault(conn, "pb-no-ack"):
            return True
        command = 0x50B
        if (f := rec.fault(conn, "pb-ack-cmd")):
            command = int(f.arg, 16)
        await conn.write(frame(command, struct.pack("<i", 0), key=conn.answer_key))
        if command == 0x50B:
            self.start_streaming(start)
        return True

    def start_streaming(self, at):
        if self.streaming is not None:
            self.streaming.cancel()
        self.streaming = asyncio.ensure_future(self.stream(at))

    async def seek(self, channel, body):
        conn, rec = self.conn, self.rec
        self.controlled = True
        if len(body) != 8 or channel != 0x31:
            rec.violation(conn, "control message layout", length=len(body), channel=channel)
            return False
        value, stime = struct.unpack("<II", body)
        if self.request is None:
            rec.violation(conn, "seek before the playback request")
            return False
        start, end, _ = self.request
        if value != 0 or not start <= stime <= end:
            rec.violation(conn, "seek", value=value, stime=stime, start=start, end=end)
        playback_book(rec)["seeks"].append(stime)
        log("pb-seek", conn=conn.name, stime=stime)
        self.start_streaming(stime)
        return True

    async def close_playback(self, channel, body):
        conn, rec = self.conn, self.rec
        if len(body) != 16 or any(body):
            rec.violation(conn, "close request body", length=len(body))
        wanted = 0x31 if self.controlled else 0
        if channel != wanted:
            rec.violation(conn, "close request channel byte", channel=channel, wanted=wanted)
        playback_book(rec)["closes"].append(channel)
        if self.streaming is not None:
            self.streaming.cancel()
        log("pb-close", conn=conn.name, channel=channel)
        return True

    async def stream(self, at):
        conn, rec = self.conn, self.rec
        size = "1080p" if rec.fault(conn, "pb-1080p") else "big" if rec.fault(conn, "pb-big") else "small"
        width, height = PLAYBACK_SIZES[size]
        # Decoding can only start at a key frame: the stream starts at the one at or before.
        at -= (at % PLAYBACK_CHUNK) % PLAYBACK_GOP[size]
        _, end, channels = self.request
        channels = [c for c in channels if c != PLAYBACK_EMPTY_CHANNEL]
        freeze = rec.fault(conn, "pb-freeze")
        fin = rec.fault(conn, "pb-fin")
        sound = PLAYBACK_STARTCODE_PCM if rec.fault(conn, "pb-startcode-audio") else bytes(320)
        sequence = 0
        second = at
        try:
            chunk_start = at - at % PLAYBACK_CHUNK
            units = await playback_chunk(size, chunk_start)
            while second <= end:
                if second - chunk_start >= PLAYBACK_CHUNK:
                    chunk_start += PLAYBACK_CHUNK
                    units = await playback_chunk(size, chunk_start)
                # The next chunk is made while this one goes out.
                asyncio.ensure_future(playback_chunk(size, chunk_start + PLAYBACK_CHUNK))
                out = []
                for i in range(PLAYBACK_FPS):
                    unit, idr = units[(second - chunk_start) * PLAYBACK_FPS + i]
                    ms = second * 1000 + i * 1000 // PLAYBACK_FPS
                    for c in channels:
                        if i == 0 and second % PLAYBACK_SEGMENT == 0:
                            out.append(media_record("S", c, sequence, ms, ms, width, height, PLAYBACK_FPS, b""))
                        out.append(media_record("I" if idr else "P", c, sequence, ms, ms, width, height,
                                                PLAYBACK_FPS, unit))
                        sequence += 1
                        if i == 0:
                            out.append(media_record("A", c, sequence, ms, ms, AUDIO_RATE, 0, 0, sound))
                        if i == PLAYBACK_FPS - 1 and second % PLAYBACK_SEGMENT == PLAYBACK_SEGMENT - 1:
                            out.append(media_record("E", c, sequence, ms, ms, width, height, PLAYBACK_FPS, b""))
                for record in out:
                    if freeze and self.sent >= int(freeze.arg or "0"):
                        log("pb-frozen", conn=conn.name, records=self.sent)
                        return
                    if fin and self.sent >= int(fin.arg or "0"):
                        log("pb-fin", conn=conn.name, records=self.sent)
                        conn.writer.write_eof()
                        return
                    await conn.write(frame(0x513, record, channel=0))
                    self.sent += 1
                # A write into a socket with room returns without yielding: a client that reads
                # as fast as it is sent would otherwise have its seek and close left unread for
                # as long as the recording stays cached, tens of seconds of it.
                await asyncio.sleep(0)
                second += 1
            log("pb-end", conn=conn.name, records=self.sent)
        except (ConnectionError, asyncio.CancelledError):
            pass

    async def serve(self):
        try:
            await super().serve()
        finally:
            if self.streaming is not None:
                self.streaming.cancel()

    HANDLERS = {0x108: open_playback, 0x10A: seek, 0x109: close_playback}


ROLES["PBACK"] = PlaybackRole

# The chunk every test's day begins with is made before READY, so no first session waits for
# the encoder (the file stays cached for later runs).
PLAYBACK_WARM_START = 1765670400
_live_prepare_clips = prepare_clips


def prepare_clips():
    _live_prepare_clips()
    path = playback_chunk_path("small", PLAYBACK_WARM_START)
    if not os.path.exists(path):
        os.makedirs(clip_dir(), exist_ok=True)
        fd, partial = tempfile.mkstemp(dir=clip_dir(), suffix=".part")
        os.close(fd)
        subprocess.run(playback_ffmpeg_args("small", PLAYBACK_WARM_START, partial), check=True,
                       stdout=subprocess.DEVNULL)
        os.replace(partial, path)
ControlRole.HANDLERS = {**ControlRole.HANDLERS, 0x107: playback_search}


async def playback_input(recorder, words):
    book = playback_book(recorder)
    joined = lambda values: ",".join(str(v) for v in values)
    print(f"PBSTATS opens={book['opens']} searches={len(book['searches'])} seeks={len(book['seeks'])} "
          f"closes={len(book['closes'])} "
          f"close-channels={joined(book['closes'])} masks={joined(book['masks'])} "
          f"seeks-at={joined(book['seeks'])}", flush=True)


async def playback_warm(recorder, words):
    """pbwarm START SECONDS [SIZE]: makes the chunks of that stretch (1080p unless SIZE is small
    or big) before a run, so that a fast play is not held to the encoder's speed."""
    try:
        start, seconds = int(words[1]), int(words[2])
        size = words[3] if len(words) > 3 else "1080p"
        if size not in PLAYBACK_SIZES:
            raise ValueError(size)
    except (IndexError, ValueError):
        print("PBWARM usage: pbwarm START SECONDS [small|big|1080p]", flush=True)
        return
    first = start - start % PLAYBACK_CHUNK
    for chunk in range(first, start + seconds, PLAYBACK_CHUNK):
        await playback_chunk(size, chunk)
    print(f"PBWARM done {start} {seconds}", flush=True)


INPUT_COMMANDS.update({"pbstats": playback_input, "pbwarm": playback_warm})


# ---- camera control through the recorder: abilities, presets, moves, settings ----
#
# Each channel keeps PTZ abilities, the recorder's own infrared setting, a preset list and the
# settings of the camera behind it (its camera-list entry is the "ipc" line's), which
# forwarded commands read and write. Every PTZ, query and forwarded text of this part is kept
# in order ("ptz-history"). Knobs (faults):
#     drop-after:N           the control connection is closed when its (N+1)-th query comes (@CTRL#K)
#     refuse-forward:CMD     forwards of CMD answer the status FFFFFFFF (the recorder couldn't
#                            pass them on) (@CGI#K for one session's connection)
# stdin: "ptz-channel N key=value ..." (answers "DONE what=ptz-channel") with keys
#     ptSupport zoomSupport focusSupport abilityResult   ptzGetAbility's answer
#     nvrInfraResult nvrInfraMode                         the recorder's getInfraLedConfig
#     presets=A,B,C ("-" for none)  pointNum  nvrKeeps=NAME (its delete answers result -9)
#     cam.mode cam.infraLedState cam.isEnable cam.volume  the camera's own settings
#     camResult.CMD=R                                     the camera answers CMD with result R
# "ptz-history" -> "PTZHISTORY n=K texts=A|B|C" (control queries and forwards, in order).

class PTZChannel:
    def __init__(self, index):
        self.values = {"ptSupport": "1", "zoomSupport": "1", "focusSupport": "0", "abilityResult": "0",
                       "nvrInfraResult": "0", "nvrInfraMode": "0", "pointNum": None, "nvrKeeps": None,
                       }
        self.presets = ["TopMost", "Door"]
        self.cam = {"mode": "0", "infraLedState": "0", "isEnable": "1", "volume": "40"}
        self.cam_results = {}


def ptz_book(rec):
    if not hasattr(rec, "ptz_book"):
        rec.ptz_book = {"channels": [PTZChannel(i) for i in range(CHANNEL_COUNT)], "history": []}
    return rec.ptz_book


def ptz_params(role, text, names):
    """The channel and the named parameters of "CMD&name=v&...&chnnl=N" in that order."""
    parts = text.split("&")[1:]
    pairs = [p.split("=", 1) for p in parts]
    if [p[0] for p in pairs] != names or any(len(p) != 2 for p in pairs):
        role.rec.violation(role.conn, "PTZ command layout", text=text)
        return None
    values = dict(pairs)
    n = values.get("chnnl", "")
    if not n.isdigit() or str(int(n)) != n or int(n) >= CHANNEL_COUNT:
        role.rec.violation(role.conn, "channel number", text=text)
        return None
    return int(n), values


def ptz_answer(fields, result="0"):
    return channel_answer([(k, v) for k, v in fields], result=result)


def ptz_get_ability(role, parts, text):
    got = ptz_params(role, text, ["chnnl"])
    if got is None:
        return None
    ch = ptz_book(role.rec)["channels"][got[0]].values
    return ptz_answer([(k, ch[k]) for k in ("ptSupport", "zoomSupport", "focusSupport")], ch["abilityResult"])


def ptz_nvr_infra(role, parts, text):
    got = ptz_params(role, text, ["chnnl"])
    if got is None:
        return None
    ch = ptz_book(role.rec)["channels"][got[0]].values
    return ptz_answer([("mode", ch["nvrInfraMode"])], ch["nvrInfraResult"])


def ptz_preset_list(role, parts, text):
    got = ptz_params(role, text, ["chnnl"])
    if got is None:
        return None
    ch = ptz_book(role.rec)["channels"][got[0]]
    count = ch.values["pointNum"] if ch.values["pointNum"] is not None else str(len(ch.presets))
    return ptz_answer([("pointNum", count)] + [(f"point{i}", name) for i, name in enumerate(ch.presets[:16])])


def ptz_cmd(role, parts, text):
    names = ["chnnl", "value"] if parts[0] == "ptzCMD" else ["chnnl", "action"]
    return ptz_answer([]) if ptz_params(role, text, names) else None


def ptz_goto(role, parts, text):
    got = ptz_params(role, text, ["point", "chnnl"])
    if got is None:
        return None
    ch = ptz_book(role.rec)["channels"][got[0]]
    return ptz_answer([]) if got[1]["point"] in ch.presets else ptz_answer([], "-1")


def ptz_add(role, parts, text):
    got = ptz_params(role, text, ["point", "chnnl"])
    if got is None:
        return None
    ch, name = ptz_book(role.rec)["channels"][got[0]], got[1]["point"]
    if name in ch.presets:
        return ptz_answer([("addresult", "2")])
    if len(ch.presets) >= 16:
        return ptz_answer([("addresult", "1")])
    ch.presets.append(name)
    return ptz_answer([("addresult", "0")])


def ptz_delete(role, parts, text):
    got = ptz_params(role, text, ["point", "chnnl"])
    if got is None:
        return None
    ch, name = ptz_book(role.rec)["channels"][got[0]], got[1]["point"]
    if name == ch.values["nvrKeeps"]:
        return ptz_answer([], "-9")
    if name not in ch.presets:
        return ptz_answer([("delresult", "1")])
    if name in ("TopMost", "BottomMost", "LeftMost", "RightMost"):
        return ptz_answer([("delresult", "4")])
    ch.presets.remove(name)
    return ptz_answer([("delresult", "0")])


def ptz_set_infra(role, parts, text):
    got = ptz_params(role, text, ["mode", "chnnl", "isEnable"])
    if got is None:
        return None
    ch = ptz_book(role.rec)["channels"][got[0]].values
    ch["nvrInfraMode"] = got[1]["mode"]
    return ptz_answer([])


CHANNEL_QUERIES.update({
    "ptzGetAbility": ptz_get_ability,
    "getInfraLedConfig": ptz_nvr_infra,
    "getPTZPresetPointList": ptz_preset_list,
    "ptzCMD": ptz_cmd,
    "ptzSetIpcFocus": ptz_cmd,
    "ptzGotoPresetPoint": ptz_goto,
    "ptzAddPresetPoint": ptz_add,
    "ptzDeletePresetPoint": ptz_delete,
    "setInfraLedConfig": ptz_set_infra,
})

_plain_control_query = ControlRole.HANDLERS[0x11F]


async def ptz_control_query(role, channel, body):
    conn, rec = role.conn, role.rec
    conn.ptz_queries = getattr(conn, "ptz_queries", 0) + 1
    if (f := rec.fault(conn, "drop-after")) and conn.ptz_queries > int(f.arg or "0"):
        log("fault", conn=conn.name, kind="drop-after", queries=conn.ptz_queries)
        return False
    if len(body) == 1024 and body.startswith(b"cmd="):
        ptz_book(rec)["history"].append(body[4:].split(b"\0")[0].decode("utf-8", "replace"))
    return await _plain_control_query(role, channel, body)


ControlRole.HANDLERS = {**ControlRole.HANDLERS, 0x11F: ptz_control_query}

CAMERA_SETTING_READS = {"getInfraLedConfig": ["mode"], "getDevState": ["infraLedState"],
                        "getLedEnableState": ["isEnable"], "getAudioVolume": ["volume"]}
_plain_forward = CGIRole.HANDLERS[0x123]


def camera_setting(cam, text):
    """The camera's answer document to one forwarded setting command."""
    name, _, arg = text.partition("&")
    if name in cam.cam_results:
        return clock_document([], cam.cam_results[name])
    if name in CAMERA_SETTING_READS:
        return clock_document([(k, cam.cam[k]) for k in CAMERA_SETTING_READS[name]])
    if name == "setInfraLedConfig":
        cam.cam["mode"] = arg.split("=", 1)[1]
    elif name in ("openInfraLed", "closeInfraLed"):
        if cam.cam["mode"] != "1":
            return clock_document([], "-1")
        cam.cam["infraLedState"] = "1" if name == "openInfraLed" else "0"
    elif name == "setLedEnableState":
        cam.cam["isEnable"] = arg.split("=", 1)[1]
    elif name == "setAudioVolume":
        cam.cam["volume"] = arg.split("=", 1)[1]
    return clock_document([])


async def ptz_forward(role, channel, body):
    conn, rec = role.conn, role.rec
    end = body.index(b"\0", 8) if b"\0" in body[8:] else len(body)
    text = body[8:end].decode("utf-8", "replace")
    name = text.split("&")[0]
    generic_fault = any(rec.fault(conn, kind) for kind in
                        ("forward-status", "forward-short", "forward-on-cgi", "unrelated-forward"))
    if generic_fault or (name not in CAMERA_SETTING_READS and name not in (
            "setInfraLedConfig", "openInfraLed", "closeInfraLed", "setLedEnableState", "setAudioVolume")):
        # The forward faults of the CGI role, and every other command, as before.
        return await _plain_forward(role, channel, body)
    control = getattr(conn, "control", None)
    if control is None:
        rec.violation(conn, "forward before the bind")
        return False
    check_correlation(conn, channel)
    camera = body[4] if len(body) > 4 else 255
    if (len(body) != 2056 or any(body[0:4]) or any(body[5:8]) or any(body[end:])
            or not allowed(text, FORWARD_PATTERNS) or camera > 31):
        rec.violation(conn, "forward text", text=text[:80], camera=camera)
        return False
    book = ptz_book(rec)
    book["history"].append("fwd:" + text)
    log("forward", conn=conn.name, channel=channel, camera=camera, text=text)
    refused = rec.fault(conn, "refuse-forward")
    if refused and refused.arg == name:
        await control.write(frame(0x539, b"\xff" * 4 + b"\0" * 4, channel=channel, key=control.answer_key))
        return True
    document = camera_setting(book["channels"][camera], text)
    await control.write(frame(0x539, b"\0" * 8 + document.encode(), channel=channel, key=control.answer_key))
    return True


CGIRole.HANDLERS = {**CGIRole.HANDLERS, 0x123: ptz_forward}


async def ptz_input(recorder, words):
    book = ptz_book(recorder)
    if words[0] == "ptz-history":
        print(f"PTZHISTORY n={len(book['history'])} texts={'|'.join(book['history'])}", flush=True)
        return
    ch = book["channels"][int(words[1])]
    for item in words[2:]:
        key, _, value = item.partition("=")
        if key == "presets":
            ch.presets = [] if value == "-" else value.split(",")
        elif key.startswith("cam."):
            ch.cam[key[4:]] = value
        elif key.startswith("camResult."):
            ch.cam_results[key[10:]] = value
        else:
            ch.values[key] = value
    log("ptz-channel", channel=int(words[1]), items=words[2:])
    print("DONE what=ptz-channel", flush=True)


INPUT_COMMANDS.update({"ptz-channel": ptz_input, "ptz-history": ptz_input})


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--user", action="append", default=[], help="NAME:PASSWORD (default admin:secret)")
    parser.add_argument("--fault", action="append", default=[])
    parser.add_argument("--receive-buffer", type=int, default=0, help="receive buffer of accepted connections")
    parser.add_argument("--send-buffer", type=int, default=0, help="send buffer of accepted connections")
    parser.add_argument("--talk-trace", action="store_true",
                        help="stamp each talk-audio event with its arrival (\"t\", the monotonic clock)")
    args = parser.parse_args()
    TALK_TRACE[0] = args.talk_trace
    users = dict(u.split(":", 1) for u in (args.user or ["admin:secret"]))
    recorder = Recorder(users)
    recorder.faults = [Fault(spec) for spec in args.fault]

    async def accept(reader, writer):
        recorder.connections += 1
        await Connection(recorder, reader, writer, recorder.connections).run()

    prepare_clips()
    server = await asyncio.start_server(accept, args.host, args.port, limit=1 << 20)
    import socket
    for option, size in ((socket.SO_RCVBUF, args.receive_buffer), (socket.SO_SNDBUF, args.send_buffer)):
        if size:
            for listening in server.sockets:
                listening.setsockopt(socket.SOL_SOCKET, option, size)
    port = server.sockets[0].getsockname()[1]
    print(f"READY port={port}", flush=True)
    async with server:
        await asyncio.gather(server.serve_forever(), control_input(recorder, server), return_exceptions=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
