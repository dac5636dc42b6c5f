#!/usr/bin/python3
"""A GStreamer RTSP server on loopback for the client and source tests.

One listener per authentication mode, each on an ephemeral port:
  none    no authentication
  basic   Basic only
  digest  Digest only
  both    Basic and Digest offered together (two WWW-Authenticate headers)
  rtsps   TLS with a self-signed certificate made at start, Digest

Standard mounts (every one has video; audio is a 1 kHz tone):
  /h264aac   H.264 + AAC (RFC 3640)
  /h265      H.265
  /mjpeg     Motion-JPEG
  /h264pcmu  H.264 + G.711 u-law
  /h264pcma  H.264 + G.711 A-law
A listener binds a fixed port with --port MODE=PORT (a restarted server keeps its address).
Extra mounts with --mount NAME=PATTERN,WIDTHxHEIGHT[,CODEC] (CODEC h264, h265 or mjpeg;
PATTERN a videotestsrc pattern such as smpte, ball, snow, pinwheel, gamut), so that a grid
of cameras shows different pictures.
Pre-encoded clips with --clip NAME=FILE (H.264 in Matroska, played in real time from its start
for every client, nothing encoded while serving), for benchmarks that measure the client.
--stamp NAME prints, for every video frame the mount sends, the wall-clock time at which its
last RTP packet left the payloader:
  SENT name=NAME rtp=TIMESTAMP wall=SECONDS

The base address of a session: every mount answers DESCRIBE with "Content-Base" naming the
mount's path and "/", whatever query the request carried (GStreamer's own rule), and takes
SETUP and PLAY only under that base: a request address with a query ("/h264aac?channel=1")
works only for a client that follows Content-Base. --content-base NAME=location moves that
address of mount NAME into "Content-Location" instead (servers that send no Content-Base).
--udp-only NAME makes mount NAME offer UDP transports only: SETUP over TCP gets 461.

Prints one line once every listener is bound:
  READY host=127.0.0.1 none=PORT basic=PORT digest=PORT both=PORT rtsps=PORT
        fingerprint=AA:BB:... certdir=DIR user=USER
and serves until terminated.
"""

import argparse
import ctypes
import hashlib
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

ROLE = "user"


def video_branch(codec, pattern, width, height, fps, threads, bitrate):
    src = (f"videotestsrc is-live=true pattern={pattern} ! "
           f"video/x-raw,format=I420,width={width},height={height},framerate={fps}/1")
    if codec == "h264":
        # threads=N>1 gives multi-slice pictures as some real cameras send (see design notes).
        return (f"{src} ! x264enc tune=zerolatency speed-preset=ultrafast threads={threads} "
                f"key-int-max={fps * 2} bitrate={bitrate} ! "
                "rtph264pay name=pay0 pt=96 config-interval=-1")
    if codec == "h265":
        return (f"{src} ! x265enc tune=zerolatency speed-preset=ultrafast "
                f"key-int-max={fps * 2} bitrate={bitrate} ! "
                "rtph265pay name=pay0 pt=96 config-interval=-1")
    if codec == "mjpeg":
        # MJPEG needs I420 in the source caps or clients hang without a word.
        return f"{src} ! jpegenc quality=70 ! rtpjpegpay name=pay0 pt=26"
    raise ValueError(f"unknown codec {codec}")


def audio_branch(kind):
    tone = "audiotestsrc is-live=true freq=1000 wave=sine volume=0.3"
    if kind == "aac":
        return (f"{tone} ! audio/x-raw,rate=16000,channels=1 ! audioconvert ! voaacenc ! "
                "rtpmp4gpay name=pay1 pt=97")
    if kind == "pcmu":
        return f"{tone} ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0"
    if kind == "pcma":
        return f"{tone} ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8"
    raise ValueError(f"unknown audio {kind}")


def parse_mount(text):
    try:
        name, rest = text.split("=", 1)
        parts = rest.split(",")
        pattern = parts[0]
        width, height = (int(v) for v in parts[1].lower().split("x"))
        codec = parts[2] if len(parts) > 2 else "h264"
    except (ValueError, IndexError):
        raise argparse.ArgumentTypeError(f"--mount wants NAME=PATTERN,WxH[,CODEC], got {text!r}")
    if codec not in ("h264", "h265", "mjpeg"):
        raise argparse.ArgumentTypeError(f"unknown codec {codec!r}")
    return name.strip("/"), pattern, width, height, codec


def set_supported_methods(auth, methods):
    """gst_rtsp_auth_set_supported_methods takes a bit set, but the bindings read the type as a
    plain enumeration and refuse Basic|Digest; call the C function directly."""
    pointer = gpointer(auth)
    library = ctypes.CDLL("libgstrtspserver-1.0.so.0")
    library.gst_rtsp_auth_set_supported_methods.argtypes = [ctypes.c_void_p, ctypes.c_int]
    library.gst_rtsp_auth_set_supported_methods(pointer, methods)


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    digest = hashlib.sha256(der).hexdigest().upper()
    fingerprint = ":".join(digest[i:i + 2] for i in range(0, 64, 2))
    return cert, key, fingerprint


class BaseHeaders:
    """Rewrites the base header of DESCRIBE answers as --content-base asks. GStreamer's Python
    bindings cannot reach the message of "send-message", so the handler is connected and the
    message edited through the C functions."""

    def __init__(self, modes):
        self.modes = modes
        rtsp = ctypes.CDLL("libgstrtsp-1.0.so.0")
        rtsp.gst_rtsp_message_get_header.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                     ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
        rtsp.gst_rtsp_message_remove_header.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        rtsp.gst_rtsp_message_add_header.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]
        self.rtsp = rtsp
        self.gobject = ctypes.CDLL("libgobject-2.0.so.0")
        self.gobject.g_signal_connect_data.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p,
                                                       ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
        handler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
        self.callback = handler(self.on_send)  # kept alive as long as the server

    def watch(self, client):
        if self.modes:
            self.gobject.g_signal_connect_data(gpointer(client), b"send-message",
                                               ctypes.cast(self.callback, ctypes.c_void_p), None, None, 0)

    def on_send(self, _client, _context, message, _data):
        base_field = int(GstRtsp.RTSPHeaderField.CONTENT_BASE)
        value = ctypes.c_char_p()
        if self.rtsp.gst_rtsp_message_get_header(message, base_field, ctypes.byref(value), 0) != 0:
            return
        base = value.value
        mount = base.decode().split("/", 3)[-1].strip("/")
        if self.modes.get(mount) == "location":
            self.rtsp.gst_rtsp_message_remove_header(message, base_field, -1)
            self.rtsp.gst_rtsp_message_add_header(
                message, int(GstRtsp.RTSPHeaderField.CONTENT_LOCATION), base)


def gpointer(obj):
    capsule = ctypes.pythonapi.PyCapsule_GetPointer
    capsule.restype = ctypes.c_void_p
    capsule.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return capsule(obj.__gpointer__, None)


def stamp_frames(_factory, media, name):
    """Prints the send time of each frame: the wall clock when the payloader pushes the RTP
    packet that carries the marker bit (the frame's last)."""
    payloader = media.get_element().get_by_name("pay0")

    def report(buffer):
        header = buffer.extract_dup(0, min(12, buffer.get_size()))
        if len(header) == 12 and header[1] & 0x80:
            timestamp = int.from_bytes(header[4:8], "big")
            print(f"SENT name={name} rtp={timestamp} wall={time.time():.6f}", flush=True)

    def probe(_pad, info):
        if info.type & Gst.PadProbeType.BUFFER_LIST:
            buffers = info.get_buffer_list()
            for i in range(buffers.length()):
                report(buffers.get(i))
        else:
            report(info.get_buffer())
        return Gst.PadProbeReturn.OK

    payloader.get_static_pad("src").add_probe(
        Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, probe)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--size", default="320x240", help="video size of the standard mounts")
    parser.add_argument("--fps", type=int, default=15)
    parser.add_argument("--bitrate", type=int, default=512, help="H.264/H.265 kbit/s")
    parser.add_argument("--threads", type=int, default=1,
                        help="x264 threads; more than 1 gives multi-slice pictures")
    parser.add_argument("--mount", action="append", type=parse_mount, default=[],
                        help="extra mount NAME=PATTERN,WxH[,CODEC]")
    parser.add_argument("--session-timeout", type=int, default=60)
    parser.add_argument("--unshared", action="store_true",
                        help="a media pipeline per client: no 503 while a shared one is still being torn down")
    parser.add_argument("--clip", action="append", default=[], metavar="NAME=FILE",
                        help="mount serving a pre-encoded H.264 Matroska file")
    parser.add_argument("--stamp", action="append", default=[], metavar="NAME",
                        help="print the send time of every frame of this mount")
    parser.add_argument("--content-base", action="append", default=[], metavar="NAME=location",
                        help="mount NAME names its base in Content-Location, not Content-Base")
    parser.add_argument("--udp-only", action="append", default=[], metavar="NAME",
                        help="mount NAME offers UDP transports only (TCP gets 461)")
    parser.add_argument("--port", action="append", default=[], metavar="MODE=PORT",
                        help="bind MODE's listener to a fixed port, so that a restarted server "
                             "is found where it was")
    args = parser.parse_args()

    width, height = (int(v) for v in args.size.lower().split("x"))
    fixed_ports = dict(text.split("=", 1) for text in args.port)
    mounts = {
        "h264aac": (video_branch("h264", "smpte", width, height, args.fps, args.threads, args.bitrate), "aac"),
        "h265": (video_branch("h265", "smpte", width, height, args.fps, args.threads, args.bitrate), None),
        "mjpeg": (video_branch("mjpeg", "smpte", width, height, args.fps, args.threads, args.bitrate), None),
        "h264pcmu": (video_branch("h264", "ball", width, height, args.fps, args.threads, args.bitrate), "pcmu"),
        "h264pcma": (video_branch("h264", "ball", width, height, args.fps, args.threads, args.bitrate), "pcma"),
    }
    for name, pattern, w, h, codec in args.mount:
        mounts[name] = (video_branch(codec, pattern, w, h, args.fps, args.threads, args.bitrate), None)
    unshared = set()
    for text in args.clip:
        name, path = text.split("=", 1)
        name = name.strip("/")
        mounts[name] = (f"filesrc location={path} ! matroskademux ! h264parse ! "
                        "rtph264pay name=pay0 pt=96 config-interval=-1", None)
        unshared.add(name)
    stamped = {name.strip("/") for name in args.stamp}
    udp_only = {name.strip("/") for name in args.udp_only}
    base_modes = {}
    for text in args.content_base:
        name, mode = text.split("=", 1)
        if mode != "location":
            parser.error(f"--content-base wants NAME=location, got {text!r}")
        base_modes[name.strip("/")] = mode

    Gst.init(None)
    certdir = tempfile.mkdtemp(prefix="daze-rtsp-cert-")
    cert, key, fingerprint = make_certificate(certdir)

    base_headers = BaseHeaders(base_modes)

    def on_client(_server, client):
        client.connect("new-session", lambda _c, session: session.set_timeout(args.session_timeout))
        base_headers.watch(client)

    def make_server(mode):
        server = GstRtspServer.RTSPServer()
        server.set_address(args.host)
        server.set_service(fixed_ports.get(mode, "0"))
        server.get_session_pool().set_max_sessions(0)
        points = server.get_mount_points()
        for name, (video, audio) in mounts.items():
            factory = GstRtspServer.RTSPMediaFactory()
            launch = video if audio is None else f"{video} {audio_branch(audio)}"
            factory.set_launch(f"( {launch} )")
            factory.set_shared(name not in unshared and not args.unshared)
            if name in udp_only:
                factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP | GstRtsp.RTSPLowerTrans.UDP_MCAST)
            if name in stamped:
                factory.connect("media-configure", stamp_frames, name)
            if mode != "none":
                permissions = GstRtspServer.RTSPPermissions()
                permissions.add_permission_for_role(ROLE, "media.factory.access", True)
                permissions.add_permission_for_role(ROLE, "media.factory.construct", True)
                factory.set_permissions(permissions)
            points.add_factory("/" + name, factory)
        if mode != "none":
            auth = GstRtspServer.RTSPAuth()
            token = GstRtspServer.RTSPToken()
            token.set_string("media.factory.role", ROLE)
            methods = GstRtsp.RTSPAuthMethod.NONE
            if mode in ("basic", "both"):
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
                methods |= GstRtsp.RTSPAuthMethod.BASIC
            if mode in ("digest", "both", "rtsps"):
                auth.add_digest(args.user, args.password, token)
                methods |= GstRtsp.RTSPAuthMethod.DIGEST
            set_supported_methods(auth, int(methods))
            if mode == "rtsps":
                auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(cert, key))
            server.set_auth(auth)
        server.connect("client-connected", on_client)
        server.attach(None)
        return server

    servers = {mode: make_server(mode) for mode in ("none", "basic", "digest", "both", "rtsps")}
    ports = " ".join(f"{mode}={server.get_bound_port()}" for mode, server in servers.items())

    loop = GLib.MainLoop()

    def stop(*_):
        loop.quit()
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, stop)

    def cleanup_sessions():
        for server in servers.values():
            server.get_session_pool().cleanup()
        return GLib.SOURCE_CONTINUE

    GLib.timeout_add_seconds(2, cleanup_sessions)

    print(f"READY host={args.host} {ports} fingerprint={fingerprint} certdir={certdir} "
          f"user={args.user}", flush=True)
    try:
        loop.run()
    finally:
        shutil.rmtree(certdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
