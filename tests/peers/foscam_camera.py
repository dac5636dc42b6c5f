#!/usr/bin/python3
"""Foscam cameras' CGI (HTTP, plain), for the client's tests and the clock bench.

Wire format, as the camera speaks it:
  request   GET /cgi-bin/CGIProxy.fcgi?cmd=<name>[&<param>=<value>...]&usr=<user>&pwd=<password>
            The query is decoded the way a CGI does it: "%XX" escapes, and a bare "+" is a blank
            (so a password with a raw "+" does not match and gets result -2).
  answer    200, text/xml: <CGI_Result><result>n</result><field>text</field>...</CGI_Result>
            result 0 success, -1 bad parameters, -2 user name or password refused, -3 other.

Every request is checked: the path, "cmd" first and "usr", "pwd" last, the exact parameters of
"setSystemTime" (14, in order) and "setOSDSetting" (5, in order), plain decimals where numbers are
written. A request that breaks a rule is answered with result -1 and recorded as a violation; the
tests fail on any.

Each camera (--cameras N, one HTTP port each) has:
  device   "getDevInfo" {devName, productName, firmwareVer, ...}; "setDevName" stores devName
           (cut to "nameLimit" characters when set).
  ports    "getPortInfo" {webPort, mediaPort, httpsPort, onvifPort, rtspPort}: rtspPort and
           mediaPort name two TCP listeners of the simulator, or per "ports" a closed port
           ("closed"), a text that is no number ("bad") or nothing ("absent"). With --rtsp the
           RTSP port serves video (below); without, it accepts connections and closes them.
  video    with --rtsp, on the camera's RTSP port of its own: "videoMain" (640x360) and
           "videoSub" (320x180), H.264 at 15 fps, a moving zone plate under the camera's clock,
           Digest with the camera's user and password; the READY line adds "rtsp=" with each
           camera's RTSP port. With --one-port as well, the CGI port serves the video too, as the
           cameras do (their web interface, RTSP and talk share port 88): a connection whose
           first line ends in "RTSP/1.0" is relayed to the RTSP server, any other is the CGI's
           (or talk's), and "getPortInfo" names the CGI port as rtspPort and mediaPort.
  streams  "getVideoStreamParam", "getSubVideoStreamParam" (resolutionN, bitRateN, frameRateN,
           GOPN, isVBRN for N 0..3), "getMainVideoStreamType", "getSubVideoStreamType" {streamType}.
  OSD      "getOSDSetting" {isEnableTimeStamp, isEnableDevName, dispPos, isEnableOSDMask,
           isEnableTempAndHumid, isEnableWifiSignal, osdColor}; "setOSDSetting" stores the first
           five ("keepOSD": accepts and changes nothing).
  clock    "getSystemTime" {timeSource, ntpServer, dateFormat, timeFormat, timeZone, isDst, dst,
           year, mon, day, hour, minute, sec}; "setSystemTime" writes it, by "clockMode":
             "zone"   the written fields are UTC; the camera shows them moved by its zone
                      (-timeZone seconds) and, when isDst is 1, by dst minutes;
             "local"  the written fields are the camera's local time, shown as written;
             "ignore" accepted, nothing changes.
           The clock runs on from the moment it was written (monotonic time of the simulator).

Steering: POST /control with a JSON object (each key optional) to the camera's port:
  "answers": {"<cmd>": {fields}}     replaces what a read command answers (merged over defaults)
  "clock": {fields}                  the camera's time settings and wall clock, as if written now
  "clockMode": "zone"|"local"|"ignore"
  "frozen": bool                     the clock stands still (shows what was last written)
  "hide": ["<field>", ...]           fields left out of "getSystemTime" answers
  "shown": {"<field>": "<text>"}     texts "getSystemTime" answers in place of its own
  "nameLimit": n, "keepOSD": bool, "ports": {"rtspPort": mode, "mediaPort": mode}
  "faults": {"<cmd>": fault}         fault: "result:<n>", "html" (an HTML page with 200),
            "nocgi" (XML without CGI_Result), "dtd" (a DTD with nested entities), "huge" (64 MiB),
            "slow:<seconds>", "cut" (closes mid-body), "status500", "noresult";
            or {"kind": fault, "skip": k}: the first k requests of the command are answered
  "latencyMs": added before every answer
  "clearLog": forget the request log
GET /control answers {"log": [raw request lines], "commands": [{"cmd", "params": [[k, v], ...]}],
"violations": [...], "clock": {fields as now}, "arrivals": [[cmd, ns], ...]}; an arrival is the
moment a command's request line was read, on CLOCK_MONOTONIC (time.monotonic_ns), for benches.
"""
import argparse
import datetime
import http.server
import json
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

import foscam_talk

HUGE = 64 * 1024 * 1024
SET_TIME_PARAMS = ["timeSource", "ntpServer", "dateFormat", "timeFormat", "timeZone", "isDst", "dst",
                   "year", "mon", "day", "hour", "min", "minute", "sec"]
SET_OSD_PARAMS = ["isEnableTimeStamp", "isEnableDevName", "dispPos", "isEnableOSDMask", "isEnableTempAndHumid"]


def log(line):
    print(line, flush=True)


def is_decimal(text):
    body = text[1:] if text[:1] in ("+", "-") else text
    return body.isdigit() and body.isascii()


def listener():
    """A TCP port that accepts connections and closes them (an RTSP or media port)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
                conn.close()
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return sock.getsockname()[1]


def closed_port():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


def video_server(host, user, password):
    """An RTSP server of the camera's picture on a port of its own; returns the port."""
    # GStreamer only when asked for: most tests want the CGI alone, and start many cameras.
    import rtsp_server
    from rtsp_server import GLib, Gst, GstRtsp, GstRtspServer
    with VIDEO_LOCK:
        if not VIDEO_LOOP:
            Gst.init(None)
            VIDEO_LOOP.append(GLib.MainLoop())
            threading.Thread(target=VIDEO_LOOP[0].run, daemon=True).start()
    server = GstRtspServer.RTSPServer()
    server.set_address(host)
    server.set_service("0")
    role = "viewer"
    for path, (width, height) in (("videoMain", (640, 360)), ("videoSub", (320, 180))):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(
            f"( videotestsrc is-live=true pattern=zone-plate kx2=20 ky2=20 kt=1 ! "
            f"video/x-raw,format=I420,width={width},height={height},framerate=15/1 ! "
            "clockoverlay halignment=left valignment=top shaded-background=true ! "
            "x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max=30 bitrate=512 ! "
            "rtph264pay name=pay0 pt=96 config-interval=-1 )")
        factory.set_shared(True)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role(role, "media.factory.access", True)
        permissions.add_permission_for_role(role, "media.factory.construct", True)
        factory.set_permissions(permissions)
        server.get_mount_points().add_factory("/" + path, factory)
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", role)
    auth.add_digest(user, password, token)
    rtsp_server.set_supported_methods(auth, int(GstRtsp.RTSPAuthMethod.DIGEST))
    server.set_auth(auth)
    server.attach(None)
    VIDEO_SERVERS.append(server)
    return server.get_bound_port()


VIDEO_LOCK = threading.Lock()
VIDEO_LOOP = []
VIDEO_SERVERS = []


class Camera:
    def __init__(self, user, password, rtsp_port=None):
        self.lock = threading.Lock()
        self.user = user
        self.password = password
        self.rtsp_port = rtsp_port or listener()
        self.media_port = listener()
        self.closed_port = closed_port()
        self.default_latency = 0.0
        self.default_clock_mode = "zone"
        self.reset()

    def reset(self):
        self.answers = {}
        self.device = {"devName": "Porch", "productName": "FI9900P", "firmwareVer": "2.81.2.34",
                       "serialNo": "FSN0001", "hardwareVer": "1.12.5.2"}
        self.osd = {"isEnableTimeStamp": "1", "isEnableDevName": "0", "dispPos": "2", "isEnableOSDMask": "1",
                    "isEnableTempAndHumid": "0", "isEnableWifiSignal": "0", "osdColor": "3"}
        self.streams = {
            "getVideoStreamParam": {},
            "getSubVideoStreamParam": {},
            "getMainVideoStreamType": {"streamType": "0"},
            "getSubVideoStreamType": {"streamType": "0"},
        }
        for n in range(4):
            self.streams["getVideoStreamParam"].update({
                "resolution%d" % n: "7", "bitRate%d" % n: "2097152", "frameRate%d" % n: "25",
                "GOP%d" % n: "50", "isVBR%d" % n: "1"})
            self.streams["getSubVideoStreamParam"].update({
                "resolution%d" % n: "3", "bitRate%d" % n: "524288", "frameRate%d" % n: "15",
                "GOP%d" % n: "30", "isVBR%d" % n: "1"})
        self.settings = {"timeSource": "0", "ntpServer": "time.nist.gov", "dateFormat": "2", "timeFormat": "0",
                         "timeZone": "0", "isDst": "0", "dst": "0"}
        self.wall = datetime.datetime(2020, 1, 2, 3, 4, 5)
        self.wall_at = time.monotonic()
        self.clock_mode = self.default_clock_mode
        self.frozen = False
        self.hide = []
        self.shown = {}
        self.name_limit = None
        self.keep_osd = False
        self.ports = {"rtspPort": "open", "mediaPort": "open"}
        self.faults = {}
        self.fault_counts = {}
        self.latency = self.default_latency
        self.log = []
        self.commands = []
        self.violations = []
        self.ptz = None

    # --- the clock -------------------------------------------------------------------------

    def now_wall(self):
        if self.frozen:
            return self.wall
        return self.wall + datetime.timedelta(seconds=time.monotonic() - self.wall_at)

    def clock_fields(self):
        wall = self.now_wall()
        fields = dict(self.settings)
        fields.update({"year": str(wall.year), "mon": str(wall.month), "day": str(wall.day),
                       "hour": str(wall.hour), "minute": str(wall.minute), "sec": str(wall.second)})
        for name in self.hide:
            fields.pop(name, None)
        fields.update(self.shown)
        return fields

    def set_time(self, params):
        names = [k for k, _ in params]
        if names != SET_TIME_PARAMS:
            return self.violation("setSystemTime parameters %s" % names)
        values = dict(params)
        for name in SET_TIME_PARAMS[4:]:
            if not is_decimal(values[name]) or (values[name] != str(int(values[name]))):
                return self.violation("setSystemTime %s=%r is not a plain decimal" % (name, values[name]))
        if values["min"] != values["minute"]:
            return self.violation("setSystemTime min %s and minute %s differ" % (values["min"], values["minute"]))
        if self.clock_mode == "ignore":
            return {}
        try:
            written = datetime.datetime(int(values["year"]), int(values["mon"]), int(values["day"]),
                                        int(values["hour"]), int(values["minute"]), int(values["sec"]))
        except ValueError:
            return -1
        for name in ("timeSource", "ntpServer", "dateFormat", "timeFormat", "timeZone", "isDst", "dst"):
            self.settings[name] = values[name]
        if self.clock_mode == "zone":
            shift = -int(values["timeZone"])
            if values["isDst"] == "1":
                shift += int(values["dst"]) * 60
            written += datetime.timedelta(seconds=shift)
        self.wall = written
        self.wall_at = time.monotonic()
        return {}

    # --- commands --------------------------------------------------------------------------

    def violation(self, text):
        self.violations.append(text)
        log("VIOLATION " + text)
        return -1

    def port_value(self, name, port):
        mode = self.ports.get(name, "open")
        if mode == "open":
            return str(port)
        if mode == "closed":
            return str(self.closed_port)
        if mode == "bad":
            return "n/a"
        return None

    def answer(self, cmd, params):
        """The fields of a result-0 answer, or an int result."""
        if cmd in self.streams:
            fields = dict(self.streams[cmd])
        elif cmd == "getDevInfo":
            fields = dict(self.device)
        elif cmd == "setDevName":
            if [k for k, _ in params] != ["devName"]:
                return self.violation("setDevName parameters %s" % [k for k, _ in params])
            name = params[0][1]
            self.device["devName"] = name[:self.name_limit] if self.name_limit is not None else name
            fields = {}
        elif cmd == "getPortInfo":
            fields = {"webPort": "88", "httpsPort": "443", "onvifPort": "888"}
            for name, port in (("rtspPort", self.rtsp_port), ("mediaPort", self.media_port)):
                value = self.port_value(name, port)
                if value is not None:
                    fields[name] = value
        elif cmd == "getOSDSetting":
            fields = dict(self.osd)
        elif cmd == "setOSDSetting":
            names = [k for k, _ in params]
            if names != SET_OSD_PARAMS:
                return self.violation("setOSDSetting parameters %s" % names)
            if not self.keep_osd:
                self.osd.update(dict(params))
            fields = {}
        elif cmd == "getSystemTime":
            fields = self.clock_fields()
        elif cmd == "setSystemTime":
            result = self.set_time(params)
            if isinstance(result, int):
                return result
            fields = result
        elif cmd in PTZ_HANDLERS:
            result = PTZ_HANDLERS[cmd](ptz_state(self), params)
            if isinstance(result, int):
                return result
            fields = result
        else:
            return -1
        if cmd in self.answers:
            fields.update(self.answers[cmd])
        return fields

    def fault_for(self, cmd):
        fault = self.faults.get(cmd)
        if fault is None:
            return None
        if isinstance(fault, dict):
            seen = self.fault_counts.get(cmd, 0)
            self.fault_counts[cmd] = seen + 1
            if seen < fault.get("skip", 0):
                return None
            return fault["kind"]
        return fault

    def control(self, settings):
        with self.lock:
            if settings.get("reset"):
                self.reset()
            for name, fields in settings.get("answers", {}).items():
                self.answers[name] = fields
            if "clock" in settings:
                clock = settings["clock"]
                for name in ("timeSource", "ntpServer", "dateFormat", "timeFormat", "timeZone", "isDst", "dst"):
                    if name in clock:
                        self.settings[name] = clock[name]
                if "year" in clock:
                    self.wall = datetime.datetime(int(clock["year"]), int(clock["mon"]), int(clock["day"]),
                                                  int(clock["hour"]), int(clock["minute"]), int(clock["sec"]))
                    self.wall_at = time.monotonic()
            if "clockMode" in settings:
                self.clock_mode = settings["clockMode"]
            if "frozen" in settings:
                self.frozen = bool(settings["frozen"])
            if "hide" in settings:
                self.hide = list(settings["hide"])
            if "shown" in settings:
                self.shown = dict(settings["shown"])
            if "nameLimit" in settings:
                self.name_limit = settings["nameLimit"]
            if "keepOSD" in settings:
                self.keep_osd = bool(settings["keepOSD"])
            if "ports" in settings:
                self.ports.update(settings["ports"])
            if "faults" in settings:
                self.faults = dict(settings["faults"])
                self.fault_counts = {}
            if "latencyMs" in settings:
                self.latency = settings["latencyMs"] / 1000.0
            ptz_control(self, settings)
            foscam_talk.control(settings)
            if settings.get("clearLog"):
                self.log = []
                self.arrivals = []
                self.commands = []
                self.violations = []

    def state(self):
        with self.lock:
            return {"log": list(self.log), "commands": list(self.commands), "violations": list(self.violations),
                    "clock": self.clock_fields(), "talk": foscam_talk.state(),
                    "arrivals": list(getattr(self, "arrivals", []))}


# --- camera control: capabilities, moves, presets, infrared, status light, volume ----------
#
# Steering (POST /control, each key optional):
#   "ptz": {"ptFlag": "1", "zoomFlag": "1",            getProductAllInfo's flags ("absent" leaves
#           "infraMode": "0", "infraLedState": "0",     one out); the camera's infrared mode and
#           "ledEnable": "1", "volume": "50",           lights, status light and speaker volume
#           "presets": ["TopMost", ...],                the preset list (16 slots at most)
#           "selfTest": "Gate",                         the start-up preset (delete answers 3)
#           "cruise": ["Cruise1"],                      presets a cruise uses (delete answers 4)
#           "cnt": "99"}                                the list's count as sent, whatever it holds
#   "accounts": {"<user>": "<password>"}                further logins the camera accepts
#   "perLogin": {"<user>": {"<cmd>": fault}}            faults for one login only; besides the
#            faults above, "empty" answers result 0 with no fields
# GET /control's "commands" records every command, moves and presets included.

def ptz_state(camera):
    if camera.ptz is None:
        camera.ptz = {"ptFlag": "1", "zoomFlag": "1", "infraMode": "0", "infraLedState": "0",
                      "ledEnable": "1", "volume": "50", "presets": ["TopMost", "BottomMost", "Door"],
                      "selfTest": None, "cruise": [], "cnt": None, "accounts": {}, "perLogin": {}}
    return camera.ptz


def ptz_control(camera, settings):
    state = ptz_state(camera)
    state.update(settings.get("ptz", {}))
    if "accounts" in settings:
        state["accounts"] = dict(settings["accounts"])
    if "perLogin" in settings:
        state["perLogin"] = dict(settings["perLogin"])


def login_accepted(camera, user, password):
    if user == camera.user and password == camera.password:
        return True
    accounts = ptz_state(camera)["accounts"]
    return user in accounts and accounts[user] == password


def login_fault(camera, user, cmd):
    return ptz_state(camera)["perLogin"].get(user, {}).get(cmd)


def only(params, names):
    return [k for k, _ in params] == names


def product_info(state, params):
    fields = {"productName": "FI9928P", "model": "5002", "language": "0"}
    for name in ("ptFlag", "zoomFlag"):
        if state[name] != "absent":
            fields[name] = state[name]
    return fields


def preset_list(state, params):
    fields = {"cnt": state["cnt"] if state["cnt"] is not None else str(len(state["presets"]))}
    for i, name in enumerate(state["presets"][:16]):
        fields["point%d" % i] = name
    return fields


def add_preset(state, params):
    if not only(params, ["name"]):
        return -1
    name = params[0][1]
    if name in state["presets"]:
        return {"addResult": "2"}
    if len(state["presets"]) >= 16:
        return {"addResult": "1"}
    state["presets"].append(name)
    return {"addResult": "0"}


def delete_preset(state, params):
    if not only(params, ["name"]):
        return -1
    name = params[0][1]
    if name not in state["presets"]:
        return {"deleteResult": "1"}
    if name == state["selfTest"]:
        return {"deleteResult": "3"}
    if name in state["cruise"] or name in ("TopMost", "BottomMost", "LeftMost", "RightMost"):
        return {"deleteResult": "4"}
    state["presets"].remove(name)
    return {"deleteResult": "0"}


def goto_preset(state, params):
    if not only(params, ["name"]):
        return -1
    return {} if params[0][1] in state["presets"] else -1


def no_params(answer):
    def handler(state, params):
        return answer(state) if not params else -1
    return handler


def set_one(name, key, values):
    def handler(state, params):
        if not only(params, [name]) or not values(params[0][1]):
            return -1
        state[key] = params[0][1]
        return {}
    return handler


def set_lights(on):
    def handler(state, params):
        if params or state["infraMode"] != "1":
            return -1  # lights are switched by hand only in manual mode
        state["infraLedState"] = "1" if on else "0"
        return {}
    return handler


MOVE_COMMANDS = ["ptzMoveUp", "ptzMoveDown", "ptzMoveLeft", "ptzMoveRight", "ptzMoveTopLeft", "ptzMoveTopRight",
                 "ptzMoveBottomLeft", "ptzMoveBottomRight", "ptzStopRun", "zoomIn", "zoomOut", "zoomStop",
                 "focusNear", "focusFar", "focusStop"]

PTZ_HANDLERS = {
    "getProductAllInfo": no_params(lambda state: product_info(state, [])),
    "getPTZPresetPointList": no_params(lambda state: preset_list(state, [])),
    "ptzAddPresetPoint": add_preset,
    "ptzDeletePresetPoint": delete_preset,
    "ptzGotoPresetPoint": goto_preset,
    "getInfraLedConfig": no_params(lambda state: {"mode": state["infraMode"]}),
    "setInfraLedConfig": set_one("mode", "infraMode", lambda v: v in ("0", "1")),
    "getDevState": no_params(lambda state: {"infraLedState": state["infraLedState"], "sdState": "0"}),
    "openInfraLed": set_lights(True),
    "closeInfraLed": set_lights(False),
    "getLedEnableState": no_params(lambda state: {"isEnable": state["ledEnable"]}),
    "setLedEnableState": set_one("isEnable", "ledEnable", lambda v: v in ("0", "1")),
    "getAudioVolume": no_params(lambda state: {"volume": state["volume"]}),
    "setAudioVolume": set_one("volume", "volume", lambda v: v.isdigit() and str(int(v)) == v),
    **{name: no_params(lambda state: {}) for name in MOVE_COMMANDS},
}


def xml_answer(result, fields):
    body = "<CGI_Result>\n<result>%d</result>\n" % result
    for name, value in fields.items():
        text = str(value).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        body += "<%s>%s</%s>\n" % (name, text, name)
    return (body + "</CGI_Result>\n").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    camera = None  # set per server

    def log_message(self, fmt, *args):
        pass

    def send_body(self, status, body, content_type="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        camera = self.server.camera
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if urllib.parse.urlsplit(self.path).path != "/control":
            self.send_body(404, b"not found", "text/plain")
            return
        camera.control(json.loads(body or b"{}"))
        self.send_body(200, b"{}", "application/json")

    def do_GET(self):
        arrived = time.monotonic_ns()
        camera = self.server.camera
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/control":
            self.send_body(200, json.dumps(camera.state()).encode(), "application/json")
            return
        with camera.lock:
            camera.log.append(self.requestline)
            latency = camera.latency
        if parts.path != "/cgi-bin/CGIProxy.fcgi":
            with camera.lock:
                camera.violation("path %s" % parts.path)
            self.send_body(404, b"not found", "text/plain")
            return
        # As a CGI reads it: "+" is a blank, "%XX" a byte.
        items = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
        if latency:
            time.sleep(latency)
        with camera.lock:
            names = [k for k, _ in items]
            if len(items) < 3 or names[0] != "cmd" or names[-2:] != ["usr", "pwd"]:
                camera.violation("query items %s" % names)
                self.send_body(200, xml_answer(-1, {}))
                return
            cmd = items[0][1]
            params = items[1:-2]
            camera.commands.append({"cmd": cmd, "params": [[k, v] for k, v in params]})
            camera.__dict__.setdefault("arrivals", []).append([cmd, arrived])
            if not login_accepted(camera, items[-2][1], items[-1][1]):
                self.send_body(200, xml_answer(-2, {}))
                return
            fault = login_fault(camera, items[-2][1], cmd) or camera.fault_for(cmd)
            if fault is None:
                result = camera.answer(cmd, params)
        if fault is not None:
            self.misbehave(fault)
            return
        if isinstance(result, int):
            self.send_body(200, xml_answer(result, {}))
        else:
            self.send_body(200, xml_answer(0, result))

    def do_SERVERPUSH(self):
        # The camera's talk protocol shares the CGI port (tests/peers/foscam_talk.py).
        foscam_talk.serve(self, self.server.camera)

    def misbehave(self, fault):
        if fault.startswith("result:"):
            self.send_body(200, xml_answer(int(fault.split(":", 1)[1]), {}))
        elif fault == "html":
            self.send_body(200, b"<html><body><h1>Server busy</h1><p>try later<br></body></html>", "text/html")
        elif fault == "nocgi":
            self.send_body(200, b"<?xml version=\"1.0\"?><Answer><result>0</result><devName>x</devName></Answer>")
        elif fault == "noresult":
            self.send_body(200, b"<CGI_Result><devName>x</devName></CGI_Result>")
        elif fault == "dtd":
            entities = "".join('<!ENTITY e%d "&e%d;&e%d;&e%d;&e%d;">' % (i, i - 1, i - 1, i - 1, i - 1)
                               for i in range(1, 12))
            body = ('<?xml version="1.0"?><!DOCTYPE CGI_Result [<!ENTITY e0 "lol">%s]>'
                    '<CGI_Result><result>0</result><devName>&e11;</devName></CGI_Result>' % entities)
            self.send_body(200, body.encode())
        elif fault == "huge":
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(HUGE))
            self.end_headers()
            chunk = b"<CGI_Result><result>0</result>" + b" " * (1024 * 1024 - 30)
            try:
                sent = 0
                while sent < HUGE:
                    self.wfile.write(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif fault.startswith("slow:"):
            time.sleep(float(fault.split(":", 1)[1]))
            self.send_body(200, xml_answer(0, {}))
        elif fault == "cut":
            body = xml_answer(0, {"devName": "Porch"})
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif fault == "status500":
            self.send_body(500, b"<html>Internal Server Error</html>", "text/html")
        elif fault == "empty":
            self.send_body(200, xml_answer(0, {}))
        else:
            self.send_body(200, xml_answer(-1, {}))


RTSP_VERSION = b"RTSP/1.0"
FIRST_LINE_LIMIT = 4096


def first_line(sock):
    """The connection's first line, read without taking it from the socket (b"" when it closes)."""
    sock.settimeout(10)
    try:
        while True:
            data = sock.recv(FIRST_LINE_LIMIT, socket.MSG_PEEK)
            if not data or b"\n" in data or len(data) >= FIRST_LINE_LIMIT:
                return data.split(b"\n", 1)[0].rstrip(b"\r")
            time.sleep(0.002)
    except OSError:
        return b""
    finally:
        sock.settimeout(None)


def relay(client, host, port):
    """Copies bytes both ways between an accepted connection and host:port until either ends."""
    try:
        upstream = socket.create_connection((host, port))
    except OSError:
        client.close()
        return

    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for sock in (sink, source):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    other.start()
    pump(client, upstream)
    other.join()
    upstream.close()


class NoDelayHandler(Handler):
    disable_nagle_algorithm = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # The video server's own port when this port serves RTSP too (--one-port).
    relay_port = None

    def finish_request(self, request, client_address):
        if self.relay_port and first_line(request).endswith(RTSP_VERSION):
            relay(request, self.server_address[0], self.relay_port)
            return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cameras", type=int, default=1)
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--latency-ms", type=int, default=0)
    parser.add_argument("--clock-mode", default="zone", choices=["zone", "local", "ignore"])
    parser.add_argument("--host", default="127.0.0.1", help="a loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="the first camera's port (0: any)")
    parser.add_argument("--receive-buffer", type=int, default=0,
                        help="the receive buffer of accepted connections, bytes (0: the system's)")
    parser.add_argument("--rtsp", action="store_true", help="serve video on each camera's RTSP port")
    parser.add_argument("--one-port", action="store_true",
                        help="with --rtsp, serve the video on the CGI port too, as the camera does")
    parser.add_argument("--talk-stall-after", type=int, default=0,
                        help="talk sessions stop reading after N audio frames (the \"stall\" fault)")
    parser.add_argument("--no-delay", action="store_true",
                        help="send each answer at once (TCP_NODELAY): otherwise its body, written after "
                             "its head, can wait for the client's delayed acknowledgement (up to 40 ms)")
    parser.add_argument("--talk-trace", action="store_true",
                        help="log every talk audio frame with its arrival (TALK frame n=N t=MONOTONIC)")
    args = parser.parse_args()
    foscam_talk.TRACE[0] = args.talk_trace
    if args.talk_stall_after:
        foscam_talk.control({"talk": {"fault": "stall", "stallAfter": args.talk_stall_after}})

    ports = []
    videos = []
    for index in range(args.cameras):
        server = Server((args.host, args.port if index == 0 else 0), NoDelayHandler if args.no_delay else Handler)
        if args.receive_buffer:
            # Accepted connections take it from the listener: a talk peer that stops reading then
            # holds little, as a camera does, and the client's own backlog shows.
            server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
        video = video_server(args.host, args.user, args.password) if args.rtsp else None
        if video and args.one_port:
            server.relay_port = video
        server.camera = Camera(args.user, args.password,
                               server.server_address[1] if server.relay_port else video)
        if server.relay_port:
            server.camera.media_port = server.server_address[1]
        videos.append(video)
        server.camera.default_latency = args.latency_ms / 1000.0
        server.camera.default_clock_mode = args.clock_mode
        server.camera.reset()
        ports.append(server.server_address[1])
        threading.Thread(target=server.serve_forever, daemon=True).start()
    rtsp = (" rtsp=" + ",".join(str(p) for p in videos)) if args.rtsp else ""
    log("READY port=%d ports=%s%s" % (ports[0], ",".join(str(p) for p in ports), rtsp))
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
