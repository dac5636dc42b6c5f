#!/usr/bin/python3
"""A Reolink NVR's Baichuan media port, for the connection, replay and download tests.

Written from the protocol's wire description (frames, ciphers, documents), not from the client.
Listens on 127.0.0.1 (or --host) port 0 and prints "READY port=N". Every message it receives gives one line
on stdout, "RECV id=N number=N ..." with the values it read; a message that breaks the protocol
(wrong header field, wrong digest, wrong order, a document that differs from the layout) gives
"ERROR ..." (the first difference) and is answered with status 400.

Per connection: version detect (20-byte header, status 0xDC12, class 0x6514) is answered with
the nonce; the login (class 0x6414, payload offset 0, XOR-enciphered document with both MD5
digests) with 200, or 400 for a wrong user or password; then 151 and 58 must come as numbers 1
and 2. After that: 123 (seek) and 13 (open) get scripted statuses; 5 (start) streams the clip as
BcMedia packets split over frames of message 5; 143 (download) streams it as message 143
(repeated up to --download-bytes); 7 (stop) ends the replay; --delay-first-123 answers the first
seek late ("LATE ..."); 201 and 11 get scripted statuses;
202 (talk audio) is logged and checked (see the talk section below).

BcMedia written here: an information packet "1001" (width, height, frame rate), then one video
packet per access unit of the clip: "00dc" for key frames (4 extra bytes: the Unix time), "01dc"
otherwise, codec "H264" or "H265", payload size, extra size, microseconds. Each media frame's
extension (AES-CFB) carries <binaryData>1</binaryData> and <encryptLen>; that many bytes of its
payload are AES-CFB enciphered, each frame from the IV.

Misbehaviour (--misbehave): wrong-xor (nonce under a wrong XOR key), wrong-aes (media extension
under a wrong key), bad-magic, truncate-close, truncate-silence (half a frame after the first
media frame, then close or silence), huge-length (a header announcing 0xFFFFFFF0 body bytes),
silent (never answers), drop-at-login (closes on receiving the login), close-after-media (all
media, then close at once), deaf (once logged in and 151 and 58 answered, reads nothing more
while the connection stays open; logs "DEAF"). A download whose sends block for a while prints "BLOCKED sent=N".

Recordings (--catalogue FILE, re-read at every request so a test can add files): the JSON
catalogue the HTTP peer lists too, {"zone": seconds east of UTC, "channels": {"<ch>": {"uid"}},
"files": {"<ch>": [{"start": [y, m, d, h, min, s], "end": [...], "misbehave": "..."}]}}. Then 13
must name a listed file of its channel ("CCYYYYMMDDhhmmss", CC = channel + 1) and 5 replays it
from the key frame at or before the second 123 asked for, at <playSpeed>, --ahead seconds early,
until the file's end; 143 sends the range as fast as the socket takes it. The clip loops over the
file from its start; its own key frames are where a replay can begin (a recorder's GOP, one or
several seconds), each stamped with the Unix time of its whole second, so a clip's key frames
must fall on whole seconds; the counter starts at --counter-start (near 2^32 to test the wrap).
--picture 1080p25 replaces the clip with what a camera records: 1920x1080 at 25 fps, a key frame
every 2 s, the recording's time in the recorder's zone burned into every picture and its second
of the day as 20 blocks of 16 pixels along the top 16 rows (bit k white when set), made by
ffmpeg in 10 s chunks cached in the temporary directory (seconds each: --warm START:SECONDS
makes a stretch before READY). After the last
frame --after-end "silent" keeps the connection, "close" closes it. A file's "misbehave":
"refuse" (first media frame 404), "stop-early:N" (close after N s of media), "stall:N" (silent
after N s). Logs "REPLAY channel=C file=NAME from=UNIX speed=S", "ENDED number=N frames=F last=UNIX".
"""
import argparse
import asyncio
import hashlib
import os
import re
import secrets
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from hangup import await_hangup

MAGIC = b"\xf0\xde\xbc\x0a"
XOR_KEY = bytes([0x1F, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0xFF])
IV = b"0123456789abcdef"
DECL = '<?xml version="1.0" encoding="UTF-8" ?>'


def log(line):
    print(line, flush=True)


def error(line):
    print("ERROR " + line, flush=True)
    print("ERROR " + line, file=sys.stderr, flush=True)


def bc_xor(data, key=XOR_KEY):
    return bytes(b ^ key[i % 8] for i, b in enumerate(data))


def aes(data, key, decrypt):
    if not data:
        return data
    cipher = Cipher(algorithms.AES(key), modes.CFB(IV))
    ctx = cipher.decryptor() if decrypt else cipher.encryptor()
    return ctx.update(data) + ctx.finalize()


def md5_upper(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest().upper()


def header(msg_id, number, status, cls, body_len, payload_offset=None):
    out = MAGIC + msg_id.to_bytes(4, "little") + body_len.to_bytes(4, "little")
    out += number.to_bytes(4, "little") + status.to_bytes(2, "little") + cls.to_bytes(2, "little")
    if payload_offset is not None:
        out += payload_offset.to_bytes(4, "little")
    return out


def reply(msg_id, number, status, body=b"", payload_offset=0):
    return header(msg_id, number, status, 0x0000, len(body), payload_offset) + body


# Layouts of what the client sends: one regular expression per line (the declaration and the
# values); a value in parentheses is reported in the log.
def wall(prefix):
    return [f"<{f}>(?P<{prefix}_{f}>0|[1-9][0-9]*)</{f}>" for f in
            ("year", "month", "day", "hour", "minute", "second")]


NUM = "(?P<{0}>0|[1-9][0-9]*)"
TEXT = "(?P<{0}>[^<>\n]*)"
STREAM = "(?P<stream>subStream|mainStream)"

LAYOUTS = {
    123: ["<body>", '<ReplaySeek version="1.1">', "<channelId>" + NUM.format("channel") + "</channelId>",
          "<seq>" + NUM.format("seq") + "</seq>", "<seekTime>", *wall("seek"), "</seekTime>",
          "</ReplaySeek>", "</body>"],
    13: ["<body>", '<FileInfoList version="1.1">', "<FileInfo>",
         "<channelId>" + NUM.format("channel") + "</channelId>", "<name>" + TEXT.format("name") + "</name>",
         "<uid>" + TEXT.format("uid") + "</uid>", "<supportSub>1</supportSub>",
         "<playSpeed>" + NUM.format("speed") + "</playSpeed>", "<streamType>" + STREAM + "</streamType>",
         "</FileInfo>", "</FileInfoList>", "</body>"],
    5: ["<body>", '<FileInfoList version="1.1">', "<FileInfo>", "<uid>" + TEXT.format("uid") + "</uid>",
        "<channelId>" + NUM.format("channel") + "</channelId>", "<supportSub>1</supportSub>",
        "<streamType>" + STREAM + "</streamType>", "<startTime>", *wall("start"), "</startTime>",
        "<playSpeed>" + NUM.format("speed") + "</playSpeed>", "</FileInfo>", "</FileInfoList>", "</body>"],
    143: ["<body>", '<FileInfoList version="1.1">', "<FileInfo>", "<uid>" + TEXT.format("uid") + "</uid>",
          "<channelId>" + NUM.format("channel") + "</channelId>", "<streamType>subStream</streamType>",
          "<startTime>", *wall("start"), "</startTime>", "<endTime>", *wall("end"), "</endTime>",
          "</FileInfo>", "</FileInfoList>", "</body>"],
    7: ["<body>", '<FileInfoList version="1.1">', "<FileInfo>",
        "<channelId>" + NUM.format("channel") + "</channelId>", "<name>" + TEXT.format("name") + "</name>",
        "<streamType>" + STREAM + "</streamType>", "</FileInfo>", "</FileInfoList>", "</body>"],
    201: ["<body>", '<TalkConfig version="1.1">', "<channelId>" + NUM.format("channel") + "</channelId>",
          "<duplex>FDX</duplex>", "<audioStreamMode>followVideoStream</audioStreamMode>", "<audioConfig>",
          "<priority>0</priority>", "<audioType>adpcm</audioType>", "<sampleRate>16000</sampleRate>",
          "<samplePrecision>16</samplePrecision>", "<lengthPerEncoder>1024</lengthPerEncoder>",
          "<soundTrack>mono</soundTrack>", "</audioConfig>", "</TalkConfig>", "</body>"],
}


def channel_extension(binary):
    return ["<Extension version=\"1.1\">"] + (["<binaryData>1</binaryData>"] if binary else []) + [
        "<channelId>" + NUM.format("channel") + "</channelId>", "</Extension>"]


def check_document(text, layout, what):
    """Compares a document line by line with its layout; returns (values, None) or (None, why)."""
    if "\r" in text:
        return None, f"{what}: carriage return in the document"
    if not text.endswith("\n"):
        return None, f"{what}: the last line does not end with a line feed"
    lines = text[:-1].split("\n")
    expected = [re.escape(DECL)] + [line if "(?P<" in line else re.escape(line) for line in layout]
    values = {}
    for i in range(max(len(lines), len(expected))):
        got = lines[i] if i < len(lines) else "<missing>"
        if i >= len(expected):
            return None, f"{what}: line {i + 1} {got!r} is one too many"
        m = re.fullmatch(expected[i], got)
        if not m:
            return None, f"{what}: line {i + 1} is {got!r}, expected {layout[i - 1] if i else DECL!r}"
        values.update(m.groupdict())
    return values, None


def split_nal_units(data):
    """Annex B NAL units as (start offset including the start code, nal bytes)."""
    positions = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for k, p in enumerate(positions):
        start = p - 1 if p > 0 and data[p - 1] == 0 else p
        end = positions[k + 1] if k + 1 < len(positions) else len(data)
        if k + 1 < len(positions) and data[end - 1] == 0:
            end -= 1
        units.append((start, data[p + 3:end]))
    return units


def access_units(data, hevc):
    """The clip cut into access units (contiguous, so they join back into the file), each with
    its key-frame flag."""
    units = split_nal_units(data)
    aus, current_start, seen_vcl, key = [], None, False, False
    for start, nal in units:
        if not nal:
            continue
        if hevc:
            t = (nal[0] >> 1) & 0x3F
            vcl = t < 32
            first_slice = vcl and len(nal) > 2 and bool(nal[2] & 0x80)
            opens = t in (32, 33, 34, 35, 39) or (vcl and first_slice)
            is_key = 16 <= t <= 23
        else:
            t = nal[0] & 0x1F
            vcl = 1 <= t <= 5
            first_slice = vcl and len(nal) > 1 and bool(nal[1] & 0x80)
            opens = t in (6, 7, 8, 9) or (vcl and first_slice)
            is_key = t == 5
        if current_start is None:
            current_start = start
        elif opens and seen_vcl:
            aus.append((data[current_start:start], key))
            current_start, seen_vcl, key = start, False, False
        if vcl:
            seen_vcl = True
            key = key or is_key
    if current_start is not None:
        aus.append((data[current_start:], key))
    return aus


class Media:
    def __init__(self, args):
        self.hevc = args.codec == "hevc"
        data = open(args.clip, "rb").read() if args.clip else b""
        self.aus = access_units(data, self.hevc) if data else []
        self.fps = args.fps
        self.base_time = args.unix_time
        self.summary = f"CLIP aus={len(self.aus)} keys={sum(1 for _, k in self.aus if k)} bytes={len(data)}"

    def packets(self, repeat_until=0):
        codec = b"H265" if self.hevc else b"H264"
        info = b"1001" + bytes(4) + (160).to_bytes(4, "little") + (120).to_bytes(4, "little") + bytes(1)
        info += bytes([self.fps]) + bytes(6)
        yield info
        sent, i = len(info), 0
        while True:
            for au, key in self.aus:
                micro = (i * 1_000_000 // self.fps) & 0xFFFFFFFF
                extra = (self.base_time + i // self.fps).to_bytes(4, "little") if key else b""
                packet = (b"00dc" if key else b"01dc") + codec + len(au).to_bytes(4, "little")
                packet += len(extra).to_bytes(4, "little") + micro.to_bytes(4, "little") + bytes(4) + extra + au
                yield packet
                sent += len(packet)
                i += 1
            if not self.aus or sent >= repeat_until:
                return


CHUNK_SECONDS = 10
CHUNK_FPS = 25
CHUNK_GOP_SECONDS = 2
CHUNK_SIZE = (1920, 1080)


def chunk_path(start, zone):
    width, height = CHUNK_SIZE
    return os.path.join(tempfile.gettempdir(), f"reolink-rec-{width}x{height}-{CHUNK_FPS}-{zone}-{start}.h264")


def make_chunk_file(start, zone):
    """The chunk of 1080p pictures from Unix time `start`, its clock shown in the zone."""
    path = chunk_path(start, zone)
    if os.path.exists(path):
        return path
    width, height = CHUNK_SIZE
    keyint = CHUNK_FPS * CHUNK_GOP_SECONDS
    text = (f"drawtext=text='%{{pts\\:gmtime\\:{start + zone}\\:%Y-%m-%d %H\\\\\\:%M\\\\\\:%S}}':"
            f"fontsize={height // 12}:fontcolor=white:box=1:boxcolor=black:x=16:y={height // 4}")
    second = f"mod(floor(T+{start + zone}),86400)"
    graph = (f"format=yuv420p,{text},split[a][b];[b]crop={width}:16:0:0,"
             f"geq=lum='if(bitand({second},pow(2,floor(X/16))),235,16)':cb=128:cr=128[top];[a][top]overlay=0:0")
    fd, partial = tempfile.mkstemp(suffix=".part")
    os.close(fd)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={width}x{height}:rate={CHUNK_FPS}:duration={CHUNK_SECONDS}",
                    "-filter_complex", graph, "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1",
                    "-g", str(keyint), "-keyint_min", str(keyint), "-sc_threshold", "0", "-bf", "0",
                    "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M", "-x264-params", "repeat-headers=1",
                    "-f", "h264", partial], check=True, stdin=subprocess.DEVNULL)
    os.replace(partial, path)
    return path


class Chunks:
    """--picture 1080p25: the access units by absolute picture number (Unix time x fps).

    The chunks last used stay in memory, shared by every connection: several channels replay or
    download at once, each at its own place, and a seek goes backwards as often as forwards."""

    KEPT = 16

    def __init__(self, zone):
        self.zone = zone
        self.fps = CHUNK_FPS
        self.cache = {}  # start -> the loading or loaded access units, oldest use first

    def _load(self, start):
        path = make_chunk_file(start, self.zone)
        with open(path, "rb") as f:
            aus = access_units(f.read(), False)
        if len(aus) != CHUNK_SECONDS * CHUNK_FPS:
            raise RuntimeError(f"{path} has {len(aus)} pictures")
        return aus

    async def au(self, number):
        per_chunk = CHUNK_SECONDS * CHUNK_FPS
        start = number // per_chunk * CHUNK_SECONDS
        loading = self.cache.pop(start, None)
        if loading is None:
            loading = asyncio.get_running_loop().run_in_executor(None, self._load, start)
        self.cache[start] = loading
        # A recorder reads ahead of a stream: the next chunk loads while this one plays, so a
        # stream does not stall for a load at every chunk boundary (at 32x that is one load
        # every 0.3 s, and a stall of a tenth of a second is 3 s of recording).
        ahead = start + CHUNK_SECONDS
        if ahead not in self.cache:
            prefetch = asyncio.get_running_loop().run_in_executor(None, self._load, ahead)
            prefetch.add_done_callback(lambda f: f.cancelled() or f.exception())
            self.cache[ahead] = prefetch
        while len(self.cache) > self.KEPT:
            self.cache.pop(next(iter(self.cache)))
        try:
            aus = await asyncio.shield(loading)
        except Exception:
            if self.cache.get(start) is loading:
                del self.cache[start]
            raise
        return aus[number % per_chunk]


class Connection:
    def __init__(self, server, reader, writer):
        self.s = server
        self.args = server.args
        self.reader = reader
        self.writer = writer
        self.nonce = self.args.nonce or secrets.token_hex(8)
        self.key = md5_upper(self.nonce + "-" + self.args.password)[:16].encode("ascii")
        self.state = "detect"
        self.max_number = 0
        self.replays = {}  # number -> "opened" / task
        self.talk_number = None
        self.tasks = []
        self.seek = None  # catalogue mode: the instant the last 123 asked for
        self.opened = {}  # catalogue mode: number -> (channel, name, file, speed)

    def spawn(self, coroutine):
        """Runs a stream; one that breaks says so instead of leaving its replay silent."""
        task = asyncio.ensure_future(coroutine)

        def report(done):
            if not done.cancelled() and done.exception() is not None:
                error(f"stream failed: {done.exception()!r}")
        task.add_done_callback(report)
        self.tasks.append(task)

    def send(self, data):
        if not self.writer.is_closing():
            self.writer.write(data)

    async def read_frame(self):
        head = await self.reader.readexactly(20)
        if head[:4] != MAGIC:
            error(f"bad magic {head[:4].hex()}")
            raise ConnectionError
        msg_id = int.from_bytes(head[4:8], "little")
        length = int.from_bytes(head[8:12], "little")
        number = int.from_bytes(head[12:16], "little")
        status = int.from_bytes(head[16:18], "little")
        cls = int.from_bytes(head[18:20], "little")
        offset = None
        if cls not in (0x6514, 0x6614):
            offset = int.from_bytes(await self.reader.readexactly(4), "little")
        body = await self.reader.readexactly(length) if length else b""
        return msg_id, number, status, cls, offset, body

    def decipher(self, body, offset):
        ext, payload = body[:offset], body[offset:]
        return aes(ext, self.key, True).decode("utf-8", "replace"), aes(payload, self.key, True).decode(
            "utf-8", "replace")

    async def run(self):
        log("CONNECTED")
        try:
            while True:
                frame = await self.read_frame()
                if self.args.misbehave == "silent":
                    log(f"RECV id={frame[0]} number={frame[1]} (silent)")
                    continue
                if not await self.handle(*frame):
                    break
                if self.args.misbehave == "deaf" and self.state == "open":
                    self.writer.transport.pause_reading()
                    log("DEAF")
                    await asyncio.Event().wait()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            for t in self.tasks:
                t.cancel()
            log("CLOSED")
            self.writer.close()

    async def handle(self, msg_id, number, status, cls, offset, body):
        a = self.args
        if self.state == "detect":
            if (msg_id, number, status, cls, len(body)) != (1, 0, 0xDC12, 0x6514, 0):
                error(f"version detect expected, got id={msg_id} number={number} status={status:#x} cls={cls:#x}")
                return False
            log("RECV id=1 number=0 version-detect")
            doc = (f'{DECL}\n<Encryption version="1.1">\n<type>md5</type>\n<nonce>{self.nonce}</nonce>\n'
                   "</Encryption>\n").encode()
            key = bytes(reversed(XOR_KEY)) if a.misbehave == "wrong-xor" else XOR_KEY
            body = bc_xor(doc, key)
            self.send(header(1, 0, 200, 0x6614, len(body)) + body)
            self.state = "login"
            return True
        if self.state == "login":
            if a.misbehave == "drop-at-login":
                log("RECV id=1 number=0 login (dropping)")
                return False
            if (msg_id, number, status, cls, offset) != (1, 0, 0, 0x6414, 0):
                error(f"login header wrong: id={msg_id} number={number} status={status} cls={cls:#x} off={offset}")
                return False
            text = bc_xor(body).decode("utf-8", "replace")
            user = md5_upper(a.user + self.nonce)[:31]
            password = md5_upper(a.password + self.nonce)[:31]
            values, why = check_document(text, [
                "<body>", '<LoginUser version="1.1">', "<userName>" + TEXT.format("user") + "</userName>",
                "<password>" + TEXT.format("password") + "</password>", "<userVer>1</userVer>", "</LoginUser>",
                '<LoginNet version="1.1">', "<type>LAN</type>", "<udpPort>0</udpPort>", "</LoginNet>",
                "</body>"], "login")
            if why:
                error(why)
                self.send(reply(1, 0, 400))
                return True
            if values["user"] != user or values["password"] != password:
                log("RECV id=1 number=0 login rejected")
                self.send(reply(1, 0, 400))
                return True
            log("RECV id=1 number=0 login ok")
            self.send(reply(1, 0, a.login_status))
            self.state = "151" if a.login_status == 200 else "login"
            return True
        # Every later message is enciphered with the session key.
        if cls != 0x6414 or offset is None or status != 0:
            error(f"id={msg_id} number={number}: header class {cls:#x} offset {offset} status {status}")
            return True
        if offset > len(body):
            error(f"id={msg_id} number={number}: payload offset {offset} past the body ({len(body)})")
            return True
        if msg_id == 202:
            ext = aes(body[:offset], self.key, True).decode("utf-8", "replace")
            values, why = check_document(ext, channel_extension(True), "202 extension")
            if why or number != self.talk_number:
                error(why or f"202 number {number}, talk number {self.talk_number}")
                return True
            log(f"RECV id=202 number={number} channel={values['channel']} bytes={len(body) - offset}")
            self.max_number = max(self.max_number, number)
            kept = talk_audio(self, body[offset:])
            if kept == "stall":
                return await talk_wait_for_hangup(self)
            return kept
        ext, payload = self.decipher(body, offset)
        if self.state == "151":
            expected = (151, 1, ["<Extension version=\"1.1\">", f"<userName>{xml_escape(a.user)}</userName>",
                                 "<token>system, network, alarm, record, video, image</token>", "</Extension>"])
        elif self.state == "58":
            expected = (58, 2, ["<Extension version=\"1.1\">", f"<userName>{xml_escape(a.user)}</userName>",
                                "</Extension>"])
        else:
            expected = None
        if expected:
            want_id, want_number, layout = expected
            if (msg_id, number) != (want_id, want_number) or payload:
                error(f"expected message {want_id} as number {want_number}, got id={msg_id} number={number}")
                self.send(reply(msg_id, number, 400))
                return True
            _, why = check_document(ext, layout, f"{msg_id} extension")
            if why:
                error(why)
                self.send(reply(msg_id, number, 400))
                return True
            log(f"RECV id={msg_id} number={number}")
            self.state = "58" if self.state == "151" else "open"
            self.max_number = number
            return True
        # Numbers rise: a new request takes a new number; 5 reuses the number of its 13.
        if msg_id == 5:
            if self.replays.get(number) != "opened":
                error(f"5 with number {number} that no accepted 13 opened")
                return True
        elif number <= self.max_number:
            error(f"id={msg_id} number {number} does not rise above {self.max_number}")
            self.send(reply(msg_id, number, 400))
            return True
        self.max_number = max(self.max_number, number)
        if msg_id in (11, 201):
            values, why = check_document(ext, channel_extension(False), f"{msg_id} extension")
            if not why and msg_id == 201:
                more, why = check_document(payload, LAYOUTS[201], "201 payload")
            elif not why and payload:
                why = "11 carries a payload"
            if why:
                error(why)
                self.send(reply(msg_id, number, 400))
                return True
            log(f"RECV id={msg_id} number={number} channel={values['channel']}")
            if talk_silent(self, msg_id):
                return True
            status = a.status_201 if msg_id == 201 else a.status_11
            if msg_id == 201 and status == 200:
                self.talk_number = number + 1
            self.send(reply(msg_id, number, status))
            return True
        if msg_id not in LAYOUTS:
            error(f"unknown message id={msg_id} number={number}")
            return True
        if ext:
            error(f"id={msg_id} number={number} carries an extension")
            self.send(reply(msg_id, number, 400))
            return True
        values, why = check_document(payload, LAYOUTS[msg_id], f"{msg_id} payload")
        if why:
            error(why)
            self.send(reply(msg_id, number, 400))
            return True
        if "uid" in values:
            # A catalogue's channel may name its own camera's uid.
            expected_uid = a.uid
            if self.s.catalogue_path and "channel" in values:
                listed = self.s.load_catalogue().get("channels", {}).get(str(values["channel"]), {})
                expected_uid = listed.get("uid", a.uid)
            if values["uid"] != expected_uid:
                error(f"id={msg_id}: uid {values['uid']!r}, expected {expected_uid!r}")
        fields = " ".join(f"{k}={v}" for k, v in sorted(values.items()))
        log(f"RECV id={msg_id} number={number} {fields}")
        if self.s.catalogue_path and msg_id in (123, 13, 5, 143):
            return self.catalogue_request(msg_id, number, values)
        if msg_id == 123:
            if a.delay_first_123 > 0 and not self.s.delayed:
                self.s.delayed = True
                self.tasks.append(asyncio.ensure_future(self.late_reply(123, number, a.delay_first_123)))
            else:
                self.send(reply(123, number, a.status_123))
        elif msg_id == 13:
            if a.status_13 == 200:
                self.replays[number] = "opened"
            self.send(reply(13, number, a.status_13))
        elif msg_id == 5:
            self.replays[number] = "started"
            self.spawn(self.stream(5, number))
        elif msg_id == 143:
            self.spawn(self.stream(143, number))
        elif msg_id == 7:
            for t in self.tasks:
                t.cancel()
        return True

    async def late_reply(self, msg_id, number, delay):
        await asyncio.sleep(delay)
        self.send(reply(msg_id, number, 200))
        log(f"LATE id={msg_id} number={number}")

    def media_frame(self, msg_id, number, chunk):
        key = self.key
        if self.args.misbehave == "wrong-aes":
            key = bytes(reversed(self.key))
        elen = self.args.encrypt_len
        ext = f'{DECL}\n<Extension version="1.1">\n<binaryData>1</binaryData>\n'
        if elen > 0:
            ext += f"<encryptLen>{elen}</encryptLen>\n"
        ext += "</Extension>\n"
        ext = aes(ext.encode(), key, False)
        n = min(elen, len(chunk)) if elen > 0 else 0
        payload = aes(chunk[:n], self.key, False) + chunk[n:]
        return reply(msg_id, number, 200, ext + payload, len(ext))

    async def stream(self, msg_id, number):
        a = self.args
        first = a.status_first_5 if msg_id == 5 else 200
        self.send(reply(msg_id, number, first))
        if first != 200:
            return
        repeat = a.download_bytes if msg_id == 143 else 0
        buffer, sent, frames, packets, blocked = b"", 0, 0, 0, False
        sizes = [int(x) for x in a.frame_sizes.split(",")]

        async def flush(chunk):
            nonlocal sent, frames, blocked
            frame = self.media_frame(msg_id, number, chunk)
            if a.misbehave in ("truncate-close", "truncate-silence") and frames == 1:
                self.send(frame[:len(frame) // 2])
                await self.writer.drain()
                log(f"TRUNCATED number={number}")
                if a.misbehave == "truncate-close":
                    self.writer.close()
                raise asyncio.CancelledError
            if a.misbehave == "bad-magic" and frames == 1:
                self.send(b"\x00" * 24)
                log(f"BADMAGIC number={number}")
                raise asyncio.CancelledError
            if a.misbehave == "huge-length" and frames == 1:
                self.send(header(msg_id, number, 200, 0x0000, 0xFFFFFFF0, 0) + b"\x00" * 64)
                log(f"HUGE number={number}")
                raise asyncio.CancelledError
            self.send(frame)
            frames += 1
            sent += len(chunk)
            drain = asyncio.ensure_future(self.writer.drain())
            done, _ = await asyncio.wait({drain}, timeout=0.5)
            if not done and not blocked:
                blocked = True
                log(f"BLOCKED sent={sent}")
            await drain

        try:
            for packet in self.s.media.packets(repeat) if a.clip else []:
                buffer += packet
                packets += 1
                while len(buffer) >= sizes[frames % len(sizes)]:
                    size = sizes[frames % len(sizes)]
                    await flush(buffer[:size])
                    buffer = buffer[size:]
            if buffer:
                await flush(buffer)
            log(f"SENT id={msg_id} number={number} packets={packets} frames={frames} bytes={sent}")
            if a.misbehave == "close-after-media":
                self.writer.close()
        except asyncio.CancelledError:
            log(f"STOPPED id={msg_id} number={number} frames={frames} bytes={sent}")
        except ConnectionError:
            log(f"DROPPED id={msg_id} number={number} frames={frames} bytes={sent}")


    # ---- recordings of the catalogue ----

    def catalogue_request(self, msg_id, number, values):
        catalogue = self.s.load_catalogue()
        if msg_id == 123:
            self.seek = wall_unix(catalogue, [int(values[f"seek_{f}"]) for f in WALL_FIELDS])
            self.send(reply(123, number, 200))
        elif msg_id == 13:
            channel, name = int(values["channel"]), values["name"]
            found = catalogue_file(catalogue, channel, name)
            if found is None:
                error(f"13 names {name!r}, which channel {channel} does not list")
                self.send(reply(13, number, 404))
                return True
            self.replays[number] = "opened"
            self.opened[number] = (channel, name, found, int(values["speed"]))
            self.send(reply(13, number, 200))
        elif msg_id == 5:
            channel, name, found, speed = self.opened[number]
            start, end = file_span(catalogue, found)
            seek = self.seek if self.seek is not None else start
            if not start <= seek < end:
                error(f"5 for {name} from {seek}, outside {start}..{end}")
            log(f"REPLAY channel={channel} file={name} from={seek} speed={speed}")
            self.spawn(self.catalogue_stream(5, number, found, start, end, seek, end, speed))
        elif msg_id == 143:
            channel = int(values["channel"])
            first = wall_unix(catalogue, [int(values[f"start_{f}"]) for f in WALL_FIELDS])
            last = wall_unix(catalogue, [int(values[f"end_{f}"]) for f in WALL_FIELDS])
            found = None
            for f in catalogue.get("files", {}).get(str(channel), []):
                start, end = file_span(catalogue, f)
                if start <= first < end:
                    found = f
            if found is None:
                error(f"143 from {first}: channel {channel} has no such file")
                self.send(reply(143, number, 404))
                return True
            start, end = file_span(catalogue, found)
            log(f"DOWNLOAD channel={channel} from={first} to={last}")
            self.spawn(self.catalogue_stream(143, number, found, start, end, first, min(last, end), 0))
        return True

    async def catalogue_stream(self, msg_id, number, found, start, end, seek, until, speed):
        a = self.args
        media = self.s.media
        fps = media.fps
        misbehave = found.get("misbehave", "")
        first_status = 404 if misbehave == "refuse" else 200
        self.send(reply(msg_id, number, first_status))
        if first_status != 200 or not (media.aus or self.s.args.picture == "1080p25"):
            return
        cut = None
        if misbehave.startswith(("stop-early:", "stall:")):
            cut = float(misbehave.split(":")[1])
        sizes = [int(x) for x in a.frame_sizes.split(",")]
        chunks = self.s.chunks(catalogue_zone(self.s.load_catalogue()))
        if chunks:
            fps = chunks.fps

            async def picture(k):
                return await chunks.au(start * fps + k)
        else:
            async def picture(k):
                return media.aus[k % len(media.aus)]
        width, height = chunks and CHUNK_SIZE or (160, 120)
        # A replay starts at the key frame at or before the second asked for.
        k = int(seek - start) * fps
        while k > 0 and not (await picture(k))[1]:
            k -= 1
        k0, frames, began = k, 0, asyncio.get_running_loop().time()
        codec = b"H265" if media.hevc else b"H264"
        last_time = None
        try:
            info = b"1001" + bytes(4) + width.to_bytes(4, "little") + height.to_bytes(4, "little") + bytes(1)
            self.send(self.media_frame(msg_id, number, info + bytes([fps]) + bytes(6)))
            while start + k / fps < until:
                if cut is not None and (k - k0) / fps >= cut:
                    log(f"CUT number={number} after={cut}")
                    if misbehave.startswith("stop-early"):
                        self.writer.close()
                    return
                if speed:
                    due = began + (k - k0) / fps / speed - a.ahead
                    delay = due - asyncio.get_running_loop().time()
                    if delay > 0:
                        await asyncio.sleep(delay)
                au, key = await picture(k)
                micro = (a.counter_start + k * 1_000_000 // fps) & 0xFFFFFFFF
                extra = (start + k // fps).to_bytes(4, "little") + bytes(4) if key else b""
                packet = (b"00dc" if key else b"01dc") + codec + len(au).to_bytes(4, "little")
                packet += len(extra).to_bytes(4, "little") + micro.to_bytes(4, "little") + bytes(4) + extra + au
                while packet:
                    size = sizes[frames % len(sizes)]
                    self.send(self.media_frame(msg_id, number, packet[:size]))
                    packet = packet[size:]
                    frames += 1
                await self.writer.drain()
                last_time = start + k / fps
                k += 1
            log(f"ENDED number={number} frames={frames} last={last_time}")
            if a.after_end == "close":
                self.writer.close()
        except asyncio.CancelledError:
            log(f"STOPPED id={msg_id} number={number} frames={frames} bytes=0")
        except ConnectionError:
            log(f"DROPPED id={msg_id} number={number} frames={frames} bytes=0")


WALL_FIELDS = ("year", "month", "day", "hour", "minute", "second")


def catalogue_zone(catalogue):
    return int(catalogue.get("zone", 0))


def wall_unix(catalogue, fields):
    import calendar
    return calendar.timegm(tuple(fields) + (0, 0, 0)) - int(catalogue.get("zone", 0))


def file_span(catalogue, f):
    return wall_unix(catalogue, f["start"]), wall_unix(catalogue, f["end"])


def catalogue_file(catalogue, channel, name):
    for f in catalogue.get("files", {}).get(str(channel), []):
        if name == "%02d%04d%02d%02d%02d%02d%02d" % ((channel + 1,) + tuple(f["start"])):
            return f
    return None


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


# ---- talk: 201 (TalkConfig), 202 (ADPCM audio), 11 (stop) ----
#
# Each 202's packet is checked field by field ("01wb", both lengths n + 4, 0x00 0x01, the
# half-block count, the block's step index 0 and reserved 0, zero padding to a multiple of 8) and
# logged as "TALK block=N bytes=n" (with --talk-trace also " t=MONOTONIC", the arrival on the
# system's monotonic clock); full blocks (516 bytes, 1025 samples) go to --talk-wav as IMA
# ADPCM (format 0x11), which ffmpeg decodes. --talk-silent 201|11 never answers that message;
# --talk-drop-after N closes the connection after N audio messages ("TALK DROPPED");
# --talk-stall-after N stops reading after N audio messages ("TALK STALLED") and, reading
# nothing more, waits for the client to hang up ("TALK HUNG UP"); --receive-buffer BYTES sets the
# receive buffer of accepted connections, so a stalled peer holds little, as an NVR does.

TALK_BLOCK = 516
TALK_SAMPLES = 1025


def talk_add_arguments(p):
    p.add_argument("--talk-wav", default="", help="write the talk's ADPCM blocks to this WAV file")
    p.add_argument("--talk-silent", default="", help="201 or 11: never answer that message")
    p.add_argument("--talk-drop-after", type=int, default=0, help="close after N audio messages")
    p.add_argument("--talk-stall-after", type=int, default=0, help="stop reading after N audio messages")
    p.add_argument("--receive-buffer", type=int, default=0, help="receive buffer of accepted connections")
    p.add_argument("--talk-trace", action="store_true", help="stamp each TALK block line with its arrival")


def talk_silent(conn, msg_id):
    if conn.args.talk_silent and int(conn.args.talk_silent) == msg_id:
        log(f"TALK SILENT id={msg_id}")
        return True
    return False


def talk_packet_problem(packet):
    if len(packet) < 12 or packet[:4] != b"01wb":
        return f"not an audio packet: {packet[:4]!r}"
    n = int.from_bytes(packet[4:6], "little") - 4
    if int.from_bytes(packet[6:8], "little") != n + 4:
        return "the two length fields differ"
    if packet[8:10] != b"\x00\x01":
        return f"bytes 8-9 are {packet[8:10].hex()}"
    if int.from_bytes(packet[10:12], "little") != max(n - 4, 0) // 2:
        return f"half-block field {int.from_bytes(packet[10:12], 'little')} for a block of {n}"
    if n < 4 or 12 + n > len(packet):
        return f"block length {n} does not fit the packet of {len(packet)}"
    if len(packet) % 8 or any(packet[12 + n:]) or len(packet) - (12 + n) > 7:
        return f"padding wrong: packet {len(packet)} bytes for a block of {n}"
    block = packet[12:12 + n]
    if block[2] != 0 or block[3] != 0:
        return f"block header step index {block[2]} reserved {block[3]}"
    return None


def talk_write_wav(path, blocks):
    import struct
    data = b"".join(blocks)
    fmt = struct.pack("<HHIIHHHH", 0x11, 1, 16000, 16000 * TALK_BLOCK // TALK_SAMPLES, TALK_BLOCK, 4, 2,
                      TALK_SAMPLES)
    fact = struct.pack("<I", TALK_SAMPLES * len(blocks))
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"fact" + struct.pack("<I", 4) + fact \
        + b"data" + struct.pack("<I", len(data)) + data
    with open(path + ".part", "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    import os
    os.replace(path + ".part", path)


def talk_audio(conn, packet):
    why = talk_packet_problem(packet)
    if why:
        error(f"202 packet: {why}")
        return True
    n = int.from_bytes(packet[4:6], "little") - 4
    blocks = conn.__dict__.setdefault("talk_blocks", [])
    count = conn.__dict__.get("talk_count", 0) + 1
    conn.talk_count = count
    if n == TALK_BLOCK:
        blocks.append(packet[12:12 + n])
        if conn.args.talk_wav:
            talk_write_wav(conn.args.talk_wav, blocks)
    log(f"TALK block={count} bytes={n}" + (f" t={time.monotonic():.6f}" if conn.args.talk_trace else ""))
    if conn.args.talk_drop_after and count >= conn.args.talk_drop_after:
        log("TALK DROPPED")
        return False
    if conn.args.talk_stall_after and count >= conn.args.talk_stall_after:
        conn.writer.transport.pause_reading()
        log(f"TALK STALLED t={time.monotonic():.6f}")
        return "stall"
    return True


async def talk_wait_for_hangup(conn):
    """Reads nothing; returns False (the connection ends) once the client closed or reset it."""
    await await_hangup(conn.writer)
    log("TALK HUNG UP")
    return False


class Server:
    def __init__(self, args):
        self.args = args
        self.media = Media(args)
        self.delayed = False
        self.catalogue_path = args.catalogue
        self._chunks = {}

    def chunks(self, zone):
        """The 1080p pictures in the recorder's zone, or None when the clip plays."""
        if self.args.picture != "1080p25":
            return None
        return self._chunks.setdefault(zone, Chunks(zone))

    def load_catalogue(self):
        import json
        with open(self.catalogue_path, encoding="utf-8") as file:
            return json.load(file)

    async def client(self, reader, writer):
        await Connection(self, reader, writer).run()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="secret")
    p.add_argument("--nonce", default="")
    p.add_argument("--uid", default="95270000ABCDEFGH")
    p.add_argument("--login-status", type=int, default=200)
    p.add_argument("--status-123", type=int, default=200)
    p.add_argument("--status-13", type=int, default=200)
    p.add_argument("--status-first-5", type=int, default=200)
    p.add_argument("--status-201", type=int, default=200)
    p.add_argument("--status-11", type=int, default=200)
    p.add_argument("--clip", default="")
    p.add_argument("--codec", choices=("h264", "hevc"), default="h264")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--unix-time", type=int, default=1_709_625_426)
    p.add_argument("--frame-sizes", default="4000", help="media bytes per frame, cycled: 1000,37,65536")
    p.add_argument("--encrypt-len", type=int, default=1024)
    p.add_argument("--download-bytes", type=int, default=0)
    p.add_argument("--misbehave", default="")
    p.add_argument("--delay-first-123", type=float, default=0, help="answer the first 123 this many seconds late")
    p.add_argument("--catalogue", default="", help="recordings to replay (JSON, shared with the HTTP peer)")
    p.add_argument("--ahead", type=float, default=0.3, help="replay frames this many seconds early")
    p.add_argument("--counter-start", type=int, default=0, help="the first microsecond counter of a file")
    p.add_argument("--after-end", choices=("silent", "close"), default="silent")
    p.add_argument("--picture", choices=("clip", "1080p25"), default="clip",
                   help="1080p25: replay what a camera records instead of the clip")
    p.add_argument("--warm", default="", help="START:SECONDS of 1080p25 pictures to make before READY")
    p.add_argument("--host", default="127.0.0.1", help="the address to listen on")
    talk_add_arguments(p)
    args = p.parse_args()
    server = Server(args)
    if args.picture == "1080p25" and args.warm:
        import concurrent.futures
        zone = catalogue_zone(server.load_catalogue()) if args.catalogue else 0
        first, seconds = (int(x) for x in args.warm.split(":"))
        starts = range(first - first % CHUNK_SECONDS, first + seconds, CHUNK_SECONDS)
        # Side by side: each ffmpeg is one thread.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            list(pool.map(lambda start: make_chunk_file(start, zone), starts))
    if args.clip:
        log(server.media.summary)
    srv = await asyncio.start_server(server.client, args.host, 0)
    if args.receive_buffer:
        import socket
        for listening in srv.sockets:
            listening.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
    log(f"READY port={srv.sockets[0].getsockname()[1]}")
    async with srv:
        await srv.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
