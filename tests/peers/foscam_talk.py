"""The Foscam camera's direct talk protocol, served on the camera's CGI port (foscam_camera.py).

Wire format, as the camera speaks it (integers little-endian):
  request  "SERVERPUSH / HTTP/1.1\r\nHost: 127.0.0.1:88\r\nAccept:*/*\r\nConnection: Close\r\n\r\n", unanswered
  frame    command u32, "FOSC", body length u32, body
  600      client -> camera: 0, 74, 0xAA550001, DER RSAPublicKey {n (512 bits, top bit set), 65537}
           camera -> client: 64 bytes, m^65537 mod n, m = 64 big-endian bytes whose bytes 4..7 hold 16
           (LE) and bytes 12..27 the AES-128 session key
  4        talk-open, 5 talk-close: AES-128-CBC (zero IV) of 160 bytes: user (64, NUL-padded),
           password (64), sequence u32 = 0, enabled (1 open, 0 close), 27 zeros
  20       camera -> client: AES-128-CBC of 16 bytes, result i32 at 0
  6        audio, 964 bytes: AES-128-CBC of payload[0:128], then payload[128:964] in clear;
           payload = PCM byte count u32 (even, <= 960), PCM s16le, zeros to 964

Every frame is checked; a broken rule is a violation (stdout "VIOLATION ...", and in the report).
Each session's audio is saved as a WAV (8 kHz mono) and reported with its frequency and level.

Steering through the camera's POST /control: "talk": {"fault": name, "result": n, "closeAfter": k}
  faults: "keylen128" (a 128-byte key reply), "badsession" (16 missing from the session block),
  "openlen8", "openlen4112", "openlen24" (open answers of those lengths), "opencmd21",
  "silence" (no key reply at all), "junk" (64 KiB of junk after the open answer, then more
  with every audio frame), "closemid" (closes after "closeAfter" audio frames; stdout "TALK cut
  frames=N"), "stall" (stops reading after "stallAfter" audio frames, stdout "TALK stalled
  frames=N t=MONOTONIC", and waits, reading nothing, until the client hangs up: "TALK hung up");
  foscam_camera.py --talk-stall-after N sets "stall" from the start
foscam_camera.py --talk-trace logs every audio frame: "TALK frame n=N t=MONOTONIC" (its arrival on
  the system's monotonic clock)
GET /control reports "talk": [sessions], each {"user", "opened", "closed", "frames", "samples",
  "wav", "frequency", "peakDbfs", "violations"}.
"""
import math
import os
import struct
import tempfile
import threading
import time
import wave

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from hangup import wait_for_hangup

OPENING = b"SERVERPUSH / HTTP/1.1\r\nHost: 127.0.0.1:88\r\nAccept:*/*\r\nConnection: Close\r\n\r\n"
OPENING_HEADERS = [("Host", "127.0.0.1:88"), ("Accept", "*/*"), ("Connection", "Close")]
MAGIC = b"FOSC"
WAV_DIR = tempfile.mkdtemp(prefix="foscam-talk-")
_lock = threading.Lock()
_settings = {}
_sessions = []
TRACE = [False]  # foscam_camera.py --talk-trace


def log(line):
    print(line, flush=True)


def control(settings):
    if "talk" in settings:
        with _lock:
            _settings.clear()
            _settings.update(settings["talk"])
    if settings.get("reset") or settings.get("clearLog"):
        with _lock:
            _sessions.clear()


def state():
    with _lock:
        return [dict(s) for s in _sessions]


def aes(key, data, decrypt):
    cipher = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16))
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(data) + op.finalize()


def frame(command, body, length=None):
    return struct.pack("<I", command) + MAGIC + struct.pack("<I", len(body) if length is None else length) + body


def read_exactly(rfile, count):
    data = rfile.read(count)
    if data is None or len(data) != count:
        raise EOFError("closed after %d of %d bytes" % (0 if data is None else len(data), count))
    return data


def read_frame(rfile):
    head = read_exactly(rfile, 12)
    command, magic, length = struct.unpack("<I4sI", head)
    if magic != MAGIC:
        raise ValueError("frame magic %r" % magic)
    if length > 65536:
        raise ValueError("frame length %d" % length)
    return command, read_exactly(rfile, length)


def parse_der_key(der):
    """The modulus of a DER RSAPublicKey as the client must build it (74 bytes), checked byte by byte."""
    if len(der) != 74 or der[:5] != b"\x30\x48\x02\x41\x00" or der[69:] != b"\x02\x03\x01\x00\x01":
        raise ValueError("DER key layout %s" % der[:8].hex())
    if not der[5] & 0x80:
        raise ValueError("modulus top bit clear")
    key = serialization.load_der_public_key(der)
    numbers = key.public_numbers()
    if numbers.e != 65537 or numbers.n.bit_length() != 512:
        raise ValueError("key e=%d bits=%d" % (numbers.e, numbers.n.bit_length()))
    return numbers.n


def control_body(plain, enabled):
    if len(plain) != 160:
        raise ValueError("control body length %d" % len(plain))
    user, password = plain[:64], plain[64:128]
    for name, field in (("user", user), ("password", password)):
        text = field.rstrip(b"\0")
        if b"\0" in text or len(text) > 63:
            raise ValueError("%s field layout" % name)
    if plain[128:132] != b"\0\0\0\0":
        raise ValueError("sequence %s" % plain[128:132].hex())
    if plain[132] != enabled:
        raise ValueError("enabled byte %d, wanted %d" % (plain[132], enabled))
    if plain[133:] != b"\0" * 27:
        raise ValueError("control body tail not zero")
    return user.rstrip(b"\0").decode(), password.rstrip(b"\0").decode()


def analyse(samples, rate):
    """(frequency in Hz, peak level in dBFS) of the loudest 100 ms window's neighbourhood."""
    window = rate // 10
    best, best_at = 0.0, 0
    for at in range(0, max(len(samples) - window, 0) + 1, window):
        part = samples[at:at + window]
        if not part:
            continue
        rms = math.sqrt(sum(s * s for s in part) / len(part))
        if rms > best:
            best, best_at = rms, at
    if best == 0.0:
        return 0.0, -200.0
    part = samples[best_at:best_at + window]
    crossings = sum(1 for a, b in zip(part, part[1:]) if (a < 0) != (b < 0))
    frequency = crossings / 2.0 / (len(part) / float(rate))
    return frequency, 20 * math.log10(best * math.sqrt(2) / 32768.0)


def serve(handler, camera):
    """Runs one talk session on an HTTP handler whose request line was SERVERPUSH."""
    with _lock:
        settings = dict(_settings)
    session = {"user": None, "opened": False, "closed": False, "frames": 0, "samples": 0, "wav": None,
               "frequency": 0.0, "peakDbfs": -200.0, "violations": []}
    with _lock:
        _sessions.append(session)
    rfile, wfile = handler.rfile, handler.wfile
    handler.close_connection = True
    fault = settings.get("fault")
    pcm = bytearray()

    def violation(text):
        session["violations"].append(text)
        log("VIOLATION talk " + text)

    # The request line as sent; the header lines as the HTTP reader split them (name, value).
    headers = [(name, value) for name, value in handler.headers.items()]
    if handler.raw_requestline != OPENING.split(b"\n")[0] + b"\n" or headers != OPENING_HEADERS:
        violation("opening request %r %r" % (handler.raw_requestline, headers))
        return
    log("TALK request")
    try:
        command, body = read_frame(rfile)
        if command != 600 or len(body) != 86:
            violation("key exchange frame command %d length %d" % (command, len(body)))
            return
        zero, keylen, marker = struct.unpack("<III", body[:12])
        if zero != 0 or keylen != 74 or marker != 0xAA550001:
            violation("key exchange fields %d %d %x" % (zero, keylen, marker))
            return
        n = parse_der_key(body[12:])
        log("TALK keyexchange")
        if fault == "silence":
            read_exactly(rfile, 1)  # waits for the client to give up
            return
        key = os.urandom(16)
        block = bytearray(os.urandom(64))
        block[0] = 0  # below any 512-bit modulus with its top bit set
        block[4:8] = struct.pack("<I", 15 if fault == "badsession" else 16)
        block[12:28] = key
        c = pow(int.from_bytes(bytes(block), "big"), 65537, n)
        if fault == "keylen128":
            wfile.write(frame(600, os.urandom(128)))
            wfile.flush()
            return
        wfile.write(frame(600, c.to_bytes(64, "big")))
        wfile.flush()
        if fault == "badsession":
            read_exactly(rfile, 1)
            return

        command, body = read_frame(rfile)
        if command != 4 or len(body) != 160:
            violation("talk-open frame command %d length %d" % (command, len(body)))
            return
        user, password = control_body(aes(key, body, True), 1)
        session["user"] = user
        result = settings.get("result", 0 if (user, password) == (camera.user, camera.password) else -2)
        answer = aes(key, struct.pack("<i", result) + b"\0" * 12, False)
        if fault == "openlen8":
            wfile.write(frame(20, answer[:8]))
        elif fault == "openlen4112":
            wfile.write(frame(20, b"", length=4112))
        elif fault == "openlen24":
            wfile.write(frame(20, answer + b"\0" * 8))
        elif fault == "opencmd21":
            wfile.write(frame(21, answer))
        else:
            wfile.write(frame(20, answer))
        if fault == "junk":
            wfile.write(os.urandom(65536))
        wfile.flush()
        if fault in ("openlen8", "openlen4112", "openlen24", "opencmd21"):
            read_exactly(rfile, 1)
            return
        session["opened"] = True
        log("TALK open user=%s result=%d" % (user, result))

        while True:
            command, body = read_frame(rfile)
            if command == 6:
                if len(body) != 964:
                    violation("audio frame length %d" % len(body))
                    return
                payload = aes(key, body[:128], True) + body[128:]
                count = struct.unpack("<I", payload[:4])[0]
                if count > 960 or count % 2:
                    violation("audio byte count %d" % count)
                    return
                if payload[4 + count:] != b"\0" * (960 - count):
                    violation("audio payload tail not zero")
                pcm += payload[4:4 + count]
                session["frames"] += 1
                if TRACE[0]:
                    log("TALK frame n=%d t=%.6f" % (session["frames"], time.monotonic()))
                if fault == "junk":
                    wfile.write(os.urandom(4096))
                    wfile.flush()
                if fault == "closemid" and session["frames"] >= settings.get("closeAfter", 5):
                    log("TALK cut frames=%d" % session["frames"])
                    return
                if fault == "stall" and session["frames"] >= settings.get("stallAfter", 5):
                    log("TALK stalled frames=%d t=%.6f" % (session["frames"], time.monotonic()))
                    wait_for_hangup(handler.connection.fileno())
                    log("TALK hung up")
                    return
            elif command == 5:
                if len(body) != 160:
                    violation("talk-close length %d" % len(body))
                    return
                control_body(aes(key, body, True), 0)
                session["closed"] = True
                break
            else:
                violation("unexpected command %d" % command)
                return
    except (EOFError, ConnectionError) as error:
        log("TALK ended: %s" % error)
    except ValueError as error:
        violation(str(error))
    finally:
        finish(session, pcm)


def finish(session, pcm):
    samples = list(struct.unpack("<%dh" % (len(pcm) // 2), bytes(pcm[:len(pcm) // 2 * 2])))
    path = os.path.join(WAV_DIR, "talk-%d-%d.wav" % (os.getpid(), id(session)))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(8000)
        out.writeframes(bytes(pcm))
    frequency, peak = analyse(samples, 8000)
    with _lock:
        session.update({"samples": len(samples), "wav": path, "frequency": frequency, "peakDbfs": peak})
    log("TALK done frames=%d closed=%d violations=%d" % (session["frames"], int(session["closed"]),
                                                         len(session["violations"])))
