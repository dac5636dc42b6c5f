#!/usr/bin/python3
"""A Reolink device's HTTP JSON API ("/api.cgi"), plain or over TLS, for the client's tests.

Wire format, as the device speaks it:
  request   POST /api.cgi?cmd=<name>[&token=<token>], Content-Type application/json,
            body [{"cmd": <name>, "action": <int>, "param": {...}}]
  success   [{"cmd": <name>, "code": 0, "value": {...}}]            ("range" too, when asked)
  failure   [{"cmd": <name>, "code": 1, "error": {"rspCode": <int>, "detail": <text>}}]
  "Login"   param {"User": {"Version": "0", "userName", "password"}} gives
            value {"Token": {"leaseTime": 3600, "name": <token>}}; "Logout" drops the token.

Every request is checked: method, path, content type, a body that is an array of exactly one
object whose "cmd" is the query's cmd, an integer "action" (1 only for "GetZoomFocus") and an
object "param", query items "cmd" then "token", and a live token on every command but "Login".
A request that breaks a rule is answered 400 and recorded as a violation; the tests fail on any.

The device is a JSON scenario (--scenario FILE, or POST /control {"scenario": {...}}):
  {"DevInfo": {...}, "NetPort": {...}, "status": [...],         (absent members: not reported)
   "Enc": {"<channel>": {...}}, "Osd": {"<channel>": {...}},
   "answers": {"<cmd>" or "<cmd>:<channel>": <the whole "value" object, sent as it is>}}
"GetTime" answers {"Dst", "Time"} from the scenario, "SetTime" stores both;
"SetOsd" stores the Osd object of its channel (and the channel-name overlay's name becomes the
channel's name in "status"), "SetDevName" the device name, unless "keepOld" is set.

Camera control (handlers in CONTROL_HANDLERS; every "param" must be exactly the client's form):
  "Ability": {...}                       "GetAbility" answers {"Ability": it}; its param must be
                                         {"User": {"userName": the login name}}
  "PtzPreset": {"<channel>": [...]}      "GetPtzPreset" lists it; "SetPtzPreset" stores "enable"
                                         and "name" under the id (a new id is appended)
  "ZoomFocus": {"<channel>": {"zoom": {"pos": n}, "focus": {"pos": n}}},
  "ZoomFocusRange": {"<channel>": {"zoom": {"pos": {"min", "max"}}, ...}}
                                         "GetZoomFocus" (action 1) answers the positions and, as the
                                         reply's "range", {"ZoomFocus": the ranges}; "StartZoomFocus"
                                         moves "ZoomPos"/"FocusPos" to the position given
  "WhiteLed", "IrLights", "Isp", "PowerLed", "AudioCfg" (and "Enc"): {"<channel>": {...}}
                                         "Get<X>" answers {X: that object}; "Set<X>" stores the
                                         members it names; a channel not listed refuses both
  "PtzCtrl", "AudioAlarmPlay"            checked and logged only; "Stop" carries only "channel"
                                         and "op", "ToPos" also "id" and "speed", a move "speed"

Misbehaviour, by flags or POST /control {...} (each key optional):
  "faults": {"<cmd>": mode}   mode: "empty" ([]), "html" (an HTML page with 200), "status500",
            "huge" (64 MiB announced), "huge-unsized" (64 MiB without a length), "stall",
            "close-mid-body", "refuse" (rspCode -9 "not support"), "refuse-no-detail",
            "auth" (rspCode -7, no detail), or {"body": "<raw reply text>"}
  "keepOld": Set commands succeed but change nothing
  "forgetTokens": the device forgets every token now (as after a restart)
  "rejectTokens": every token is refused, fresh ones too
  "specialTokens": tokens hold "+", "&", "#" and "%"
  "clockSkew": seconds the device's clock falls behind the one "SetTime" wrote (held still)
  "clockRuns": after "SetTime" the device's wall clock keeps running (unless skewed)
  "expireOn": {"<cmd>": n}  the next n times that command arrives, the device first forgets
            every token (one expiry: the client's renewal succeeds; every try: it cannot)
  "keepZone": "SetTime" keeps the device's former "timeZone"
  "delayMs": added before every answer
  "applyAfterReads": n  a "Set<X>" setting change takes effect only after the next n "Get<X>"
            reads of its channel have answered the old values (a camera that applies slowly)
  "sessionLimit": most open tokens (a further "Login" fails with rspCode -5)
  "clearLog": forget the request log
GET /control answers {"log": [...], "violations": [...], "openSessions": n, "handshakes": n,
"clientConnections": n}, the last counting every connection accepted whose first request was
not one to /control (one that sent nothing, or only bytes that are no request, counts too):
0 means no byte but the tests' own control requests reached the port.
Each log entry: {"cmd", "action", "token": "none"|"live"|"dead", "param": <raw text>}.
"""
import argparse
import datetime
import http.server
import json
import secrets
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

HUGE = 64 * 1024 * 1024


def log(line):
    print(line, flush=True)


class Device:
    def __init__(self, user, password):
        self.lock = threading.Lock()
        self.user = user
        self.password = password
        self.scenario = {}
        self.tokens = set()
        self.counter = 0
        self.faults = {}
        self.keep_old = False
        self.reject_tokens = False
        self.special_tokens = False
        self.delay = 0.0
        self.clock_skew = 0
        self.keep_zone = False
        self.clock_runs = False
        self.clock_set_at = None
        self.expire_on = {}
        self.session_limit = 32
        self.log = []
        self.violations = []
        self.handshakes = 0
        self.connections = 0
        self.control_connections = 0

    def control(self, settings):
        with self.lock:
            if "scenario" in settings:
                self.scenario = settings["scenario"]
            if "faults" in settings:
                self.faults = settings["faults"]
            for key, attribute in (("keepOld", "keep_old"), ("rejectTokens", "reject_tokens"),
                                   ("specialTokens", "special_tokens"), ("keepZone", "keep_zone")):
                if key in settings:
                    setattr(self, attribute, bool(settings[key]))
            if "clockRuns" in settings:
                self.clock_runs = bool(settings["clockRuns"])
            if "expireOn" in settings:
                self.expire_on = dict(settings["expireOn"])
            if "clockSkew" in settings:
                self.clock_skew = settings["clockSkew"]
            if "delayMs" in settings:
                self.delay = settings["delayMs"] / 1000.0
            if "applyAfterReads" in settings:
                self.apply_after_reads = int(settings["applyAfterReads"])
            if "sessionLimit" in settings:
                self.session_limit = settings["sessionLimit"]
            if settings.get("forgetTokens"):
                self.tokens.clear()
            if settings.get("clearLog"):
                self.log = []
                self.violations = []

    def state(self):
        with self.lock:
            return {"log": self.log, "violations": self.violations,
                    "openSessions": len(self.tokens), "handshakes": self.handshakes,
                    "clientConnections": self.connections - self.control_connections}

    def violation(self, text):
        with self.lock:
            self.violations.append(text)
        print("VIOLATION " + text, file=sys.stderr, flush=True)
        log("VIOLATION " + text)

    def new_token(self):
        self.counter += 1
        if self.special_tokens:
            return f"a+b&c#d%{self.counter}"
        return secrets.token_hex(8)

    # One checked command: returns (status, reply object or None for a 400).
    def command(self, name, action, param, token):
        with self.lock:
            if self.expire_on.get(name, 0) > 0:
                self.expire_on[name] -= 1
                self.tokens.clear()
            live = token is not None and token in self.tokens and not self.reject_tokens
            self.log.append({"cmd": name, "action": action,
                             "token": "none" if token is None else ("live" if live else "dead"),
                             "param": param["raw"]})
            fault = self.faults.get(name)
            if fault is not None:
                # A misbehaving answer: the command does nothing on the device.
                return fault, success(name, {})
            if name == "Login":
                return fault, self.login(param["value"])
            if not live:
                return fault, error(name, -6, "please login first")
            if name == "Logout":
                self.tokens.discard(token)
                return fault, success(name, {"rspCode": 200})
            return fault, self.answer(name, param["value"], action)

    def login(self, param):
        user = param.get("User")
        if not isinstance(user, dict) or user.get("Version") != "0":
            return error("Login", -4, "param error")
        if user.get("userName") != self.user or user.get("password") != self.password:
            return error("Login", -7, "login failed")
        if len(self.tokens) >= self.session_limit:
            return error("Login", -5, "max session")
        token = self.new_token()
        self.tokens.add(token)
        return success("Login", {"Token": {"leaseTime": 3600, "name": token}})

    def answer(self, name, param, action=0):
        scenario = self.scenario
        answers = scenario.get("answers", {})
        channel = param.get("channel")
        if f"{name}:{channel}" in answers:
            return success(name, answers[f"{name}:{channel}"])
        if name in answers:
            return success(name, answers[name])
        if name == "GetDevInfo" and "DevInfo" in scenario:
            return success(name, {"DevInfo": scenario["DevInfo"]})
        if name == "GetNetPort" and "NetPort" in scenario:
            return success(name, {"NetPort": scenario["NetPort"]})
        if name == "GetChannelstatus" and "status" in scenario:
            return success(name, {"count": len(scenario["status"]), "status": scenario["status"]})
        if name == "GetTime" and "Time" in scenario:
            value = {"Time": self.running_time(scenario["Time"])}
            if "Dst" in scenario:
                value = {"Dst": scenario["Dst"], "Time": value["Time"]}
            return success(name, value)
        if name == "SetTime":
            return self.set_time(param)
        if name in CONTROL_HANDLERS:
            return CONTROL_HANDLERS[name](self, name, param, action)
        if name in ("GetEnc", "GetOsd"):
            if not isinstance(channel, int) or isinstance(channel, bool):
                return error(name, -4, "param error")
            table = scenario.get(name[3:], {})
            if str(channel) in table:
                return success(name, {name[3:]: table[str(channel)]})
            return error(name, -9, "not support")
        if name == "SetOsd":
            return self.set_osd(param)
        if name == "SetDevName":
            return self.set_dev_name(param)
        return error(name, -9, "not support")

    def set_osd(self, param):
        osd = param.get("Osd")
        if not isinstance(osd, dict) or not isinstance(osd.get("channel"), int):
            return error("SetOsd", -4, "param error")
        if not self.keep_old:
            channel = osd["channel"]
            self.scenario.setdefault("Osd", {})[str(channel)] = osd
            name = osd.get("osdChannel", {}).get("name") if isinstance(osd.get("osdChannel"), dict) else None
            for entry in self.scenario.get("status", []):
                if isinstance(entry, dict) and entry.get("channel") == channel:
                    if isinstance(name, str):
                        entry["name"] = name
                    break
        return success("SetOsd", {"rspCode": 200})

    def set_time(self, param):
        time_object, dst = param.get("Time"), param.get("Dst")
        if not isinstance(time_object, dict) or not isinstance(dst, dict):
            return error("SetTime", -4, "param error")
        fields = ("year", "mon", "day", "hour", "min", "sec")
        if not all(isinstance(time_object.get(key), int) for key in fields + ("timeZone",)):
            return error("SetTime", -4, "param error")
        if self.keep_old:
            return success("SetTime", {"rspCode": 200})
        stored = dict(time_object)
        if self.clock_skew:
            wall = datetime.datetime(*(time_object[key] for key in fields))
            wall -= datetime.timedelta(seconds=self.clock_skew)
            stored.update(zip(fields, (wall.year, wall.month, wall.day, wall.hour, wall.minute, wall.second)))
        if self.keep_zone:
            stored["timeZone"] = self.scenario.get("Time", {}).get("timeZone", 0)
        self.scenario["Time"] = stored
        self.clock_set_at = time.monotonic() if self.clock_runs and not self.clock_skew else None
        self.scenario["Dst"] = dst
        return success("SetTime", {"rspCode": 200})

    def running_time(self, stored):
        """The stored wall clock, moved on by the time since "SetTime" when the clock runs."""
        fields = ("year", "mon", "day", "hour", "min", "sec")
        if self.clock_set_at is None or not all(isinstance(stored.get(key), int) for key in fields):
            return stored
        wall = datetime.datetime(*(stored[key] for key in fields))
        wall += datetime.timedelta(seconds=int(time.monotonic() - self.clock_set_at))
        moved = dict(stored)
        moved.update(zip(fields, (wall.year, wall.month, wall.day, wall.hour, wall.minute, wall.second)))
        return moved

    def set_dev_name(self, param):
        dev_name = param.get("DevName")
        if not isinstance(dev_name, dict) or not isinstance(dev_name.get("name"), str):
            return error("SetDevName", -4, "param error")
        if not self.keep_old:
            self.scenario.setdefault("DevInfo", {})["name"] = dev_name["name"]
        return success("SetDevName", {"rspCode": 200})


def success(name, value):
    return [{"cmd": name, "code": 0, "value": value}]


# ---- camera control: abilities, presets, moves, lens, settings ----

def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def exact(device, name, param, members):
    """The param holds exactly these members, each passing its check; else a violation."""
    if sorted(param) != sorted(members) or not all(check(param[key]) for key, check in members.items()):
        device.violation(f"{name}: param {json.dumps(param)}")
        return False
    return True


def channel_table(device, key, channel):
    table = device.scenario.get(key, {})
    return table.get(str(channel)) if isinstance(table, dict) else None


def get_ability(device, name, param, action):
    if not exact(device, name, param, {"User": lambda user: isinstance(user, dict) and list(user) == ["userName"]
                                       and user["userName"] == device.user}):
        return error(name, -4, "param error")
    if "Ability" not in device.scenario:
        return error(name, -9, "not support")
    return success(name, {"Ability": device.scenario["Ability"]})


def get_ptz_preset(device, name, param, action):
    if not exact(device, name, param, {"channel": is_int}):
        return error(name, -4, "param error")
    presets = channel_table(device, "PtzPreset", param["channel"])
    if presets is None:
        return error(name, -9, "not support")
    return success(name, {"PtzPreset": presets})


def set_ptz_preset(device, name, param, action):
    preset = param.get("PtzPreset")
    if not exact(device, name, param, {"PtzPreset": lambda value: isinstance(value, dict)}) or not exact(
            device, name, preset, {"channel": is_int, "enable": lambda value: value in (0, 1) and is_int(value),
                                   "id": is_int, "name": lambda value: isinstance(value, str)}):
        return error(name, -4, "param error")
    presets = channel_table(device, "PtzPreset", preset["channel"])
    if presets is None:
        return error(name, -9, "not support")
    if device.keep_old:
        return success(name, {"rspCode": 200})
    for entry in presets:
        if isinstance(entry, dict) and entry.get("id") == preset["id"]:
            entry["enable"], entry["name"] = preset["enable"], preset["name"]
            break
    else:
        presets.append({"enable": preset["enable"], "id": preset["id"], "name": preset["name"]})
    return success(name, {"rspCode": 200})


MOVES = {"LeftUp", "Up", "RightUp", "Left", "Right", "LeftDown", "Down", "RightDown",
         "ZoomInc", "ZoomDec", "FocusDec", "FocusInc"}


def ptz_ctrl(device, name, param, action):
    op = param.get("op")
    members = {"channel": is_int, "op": lambda value: isinstance(value, str)}
    if op == "ToPos":
        members.update(id=is_int, speed=is_int)
    elif op in MOVES:
        members.update(speed=is_int)
    elif op != "Stop":
        device.violation(f"{name}: op {op!r}")
        return error(name, -4, "param error")
    if not exact(device, name, param, members):
        return error(name, -4, "param error")
    return success(name, {"rspCode": 200})


def audio_alarm_play(device, name, param, action):
    if not exact(device, name, param, {"channel": is_int, "alarm_mode": lambda value: value == "times",
                                       "times": lambda value: value == 1 and is_int(value),
                                       "manual_switch": lambda value: value == 0 and is_int(value)}):
        return error(name, -4, "param error")
    return success(name, {"rspCode": 200})


def get_zoom_focus(device, name, param, action):
    if not exact(device, name, param, {"channel": is_int}):
        return error(name, -4, "param error")
    positions = channel_table(device, "ZoomFocus", param["channel"])
    if positions is None:
        return error(name, -9, "not support")
    reply = success(name, {"ZoomFocus": positions})
    ranges = channel_table(device, "ZoomFocusRange", param["channel"])
    if action == 1 and ranges is not None:
        reply[0]["range"] = {"ZoomFocus": ranges}
    return reply


def start_zoom_focus(device, name, param, action):
    zoom_focus = param.get("ZoomFocus")
    if not exact(device, name, param, {"ZoomFocus": lambda value: isinstance(value, dict)}) or not exact(
            device, name, zoom_focus, {"channel": is_int, "op": lambda value: value in ("ZoomPos", "FocusPos"),
                                       "pos": is_int}):
        return error(name, -4, "param error")
    positions = channel_table(device, "ZoomFocus", zoom_focus["channel"])
    if positions is None:
        return error(name, -9, "not support")
    axis = "zoom" if zoom_focus["op"] == "ZoomPos" else "focus"
    if not device.keep_old:
        positions.setdefault(axis, {})["pos"] = zoom_focus["pos"]
    return success(name, {"rspCode": 200})


# Each setting object and the members its write command may carry.
SETTING_MEMBERS = {
    "WhiteLed": {"state": is_int, "bright": is_int},
    "IrLights": {"state": lambda value: value in ("Auto", "On", "Off")},
    "Isp": {"dayNight": lambda value: value in ("Auto", "Color", "Black&White")},
    "PowerLed": {"state": lambda value: value in ("On", "Off")},
    "AudioCfg": {"volume": is_int},
    "Enc": {"audio": lambda value: value in (0, 1) and is_int(value)},
}


def get_setting(device, name, param, action):
    key = name[3:]
    if not exact(device, name, param, {"channel": is_int}):
        return error(name, -4, "param error")
    stored = channel_table(device, key, param["channel"])
    if stored is None:
        return error(name, -9, "not support")
    apply_due_settings(device, key, param["channel"])
    return success(name, {key: stored})


def set_setting(device, name, param, action):
    key = name[3:]
    wrapped = param.get(key)
    allowed = SETTING_MEMBERS[key]
    if not exact(device, name, param, {key: lambda value: isinstance(value, dict)}):
        return error(name, -4, "param error")
    written = {member: allowed[member] for member in wrapped if member in allowed}
    if len(written) != 1 or not exact(device, name, wrapped, {"channel": is_int, **written}):
        device.violation(f"{name}: members {sorted(wrapped)}")
        return error(name, -4, "param error")
    stored = channel_table(device, key, wrapped["channel"])
    if stored is None:
        return error(name, -9, "not support")
    if not device.keep_old and not hold_setting(device, key, wrapped, written):
        stored.update({member: wrapped[member] for member in written})
    return success(name, {"rspCode": 200})


# "applyAfterReads": a change waits in device.held_settings until enough reads went by.
def hold_setting(device, key, wrapped, written):
    reads = getattr(device, "apply_after_reads", 0)
    if reads <= 0:
        return False
    if not hasattr(device, "held_settings"):
        device.held_settings = []
    device.held_settings.append({"key": key, "channel": wrapped["channel"], "reads": reads,
                                 "values": {member: wrapped[member] for member in written}})
    return True


def apply_due_settings(device, key, channel):
    for held in list(getattr(device, "held_settings", [])):
        if held["key"] != key or held["channel"] != channel:
            continue
        if held["reads"] > 0:
            held["reads"] -= 1
            continue
        channel_table(device, key, channel).update(held["values"])
        device.held_settings.remove(held)


# ---- recordings: the catalogue shared with the Baichuan peer ----
# "catalogue": {"zone": seconds east of UTC, "channels": {"<ch>": {"uid", "mediaPort"}},
#               "files": {"<ch>": [{"start": [y, m, d, h, min, s], "end": [...]}, ...]}}
# "Search" lists the channel's files (days: one "1" per day of the month with a file starting on
# it; files: those starting on the day). "GetTime" without a "Time" in the scenario answers the
# catalogue's zone (no daylight saving) and the present wall clock in it.

TIME_KEYS = ("year", "mon", "day", "hour", "min", "sec")


def time_object_ok(value):
    return isinstance(value, dict) and list(value) == list(TIME_KEYS) and all(is_int(value[k]) for k in TIME_KEYS)


def search_violation(device, text):
    """Handlers run under the device's lock: record without taking it again."""
    device.violations.append(text)
    print("VIOLATION " + text, file=sys.stderr, flush=True)


def catalogue_files(device, channel):
    catalogue = device.scenario.get("catalogue", {})
    return [f for f in catalogue.get("files", {}).get(str(channel), [])]


def search(device, name, param, action):
    body = param.get("Search")
    if list(param) != ["Search"] or not isinstance(body, dict) or \
            list(body) != ["channel", "onlyStatus", "streamType", "StartTime", "EndTime"] or \
            not is_int(body["channel"]) or body["onlyStatus"] not in (0, 1) or \
            not time_object_ok(body["StartTime"]) or not time_object_ok(body["EndTime"]):
        search_violation(device, f"Search: param {json.dumps(param)}")
        return error(name, -4, "param error")
    start, end = body["StartTime"], body["EndTime"]
    year, month = start["year"], start["mon"]
    if (end["year"], end["mon"]) != (year, month) or (start["hour"], start["min"], start["sec"]) != (0, 0, 0) or \
            (end["hour"], end["min"], end["sec"]) != (23, 59, 59):
        search_violation(device, f"Search: range {json.dumps(param)}")
    files = catalogue_files(device, body["channel"])
    if body["onlyStatus"] == 1:
        if body["streamType"] != "sub" or start["day"] != 1 or end["day"] != 31:
            search_violation(device, f"Search: days search {json.dumps(param)}")
        days = {f["start"][2] for f in files if f["start"][0] == year and f["start"][1] == month}
        table = "".join("1" if d in days else "0" for d in range(1, 32))
        return success(name, {"SearchResult": {"Status": [{"mon": month, "table": table, "year": year}],
                                               "channel": body["channel"]}})
    if body["streamType"] not in ("main", "sub") or start["day"] != end["day"]:
        search_violation(device, f"Search: file search {json.dumps(param)}")
    listed = []
    for f in files:
        if tuple(f["start"][:3]) == (year, month, start["day"]):
            listed.append({"StartTime": dict(zip(TIME_KEYS, f["start"])), "EndTime": dict(zip(TIME_KEYS, f["end"])),
                           "name": "Rec_%04d%02d%02d_%02d%02d%02d" % tuple(f["start"]), "size": 1000,
                           "type": body["streamType"]})
    return success(name, {"SearchResult": {"File": listed, "channel": body["channel"]}})


def catalogue_time(device, name, param, action):
    zone = device.scenario.get("catalogue", {}).get("zone", 0)
    now = datetime.datetime.utcnow() + datetime.timedelta(seconds=zone)
    return success(name, {"Dst": {"enable": 0, "offset": 1},
                          "Time": dict(zip(TIME_KEYS, (now.year, now.month, now.day, now.hour, now.minute,
                                                       now.second)), timeZone=-zone, isDst=0)})


CONTROL_HANDLERS = {
    "Search": search,
    "GetTime": catalogue_time,
    "GetAbility": get_ability,
    "GetPtzPreset": get_ptz_preset,
    "SetPtzPreset": set_ptz_preset,
    "PtzCtrl": ptz_ctrl,
    "AudioAlarmPlay": audio_alarm_play,
    "GetZoomFocus": get_zoom_focus,
    "StartZoomFocus": start_zoom_focus,
    **{"Get" + key: get_setting for key in SETTING_MEMBERS if key != "Enc"},
    **{"Set" + key: set_setting for key in SETTING_MEMBERS},
}


def error(name, rsp_code, detail):
    return [{"cmd": name, "code": 1, "error": {"rspCode": rsp_code, "detail": detail}}]


# The catalogue's "failSearch": [channels] makes every "Search" of those channels fail (rspCode
# -17 "rcv failed"), as a recorder does for a channel whose disk is gone.
def search_failing_channels(device, name, param, action):
    failing = device.scenario.get("catalogue", {}).get("failSearch", [])
    body = param.get("Search")
    if isinstance(body, dict) and body.get("channel") in failing:
        return error(name, -17, "rcv failed")
    return search(device, name, param, action)


CONTROL_HANDLERS["Search"] = search_failing_channels


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.refused = False
        # Headers and body go out in two writes: without this, Nagle's algorithm holds the body
        # until the client's delayed acknowledgement, some 40 ms per answer.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.server.tls is not None:
            try:
                self.request = self.server.tls.wrap_socket(self.request, server_side=True)
                with self.server.device.lock:
                    self.server.device.handshakes += 1
            except (OSError, ssl.SSLError):
                # The client refused the certificate (or went away) during the handshake.
                self.refused = True
        with self.server.device.lock:
            self.server.device.connections += 1
        self.first_request = True
        super().setup()

    def parse_request(self):
        parsed = super().parse_request()
        if self.first_request:
            self.first_request = False
            if parsed and self.path.partition("?")[0] == "/control":
                with self.server.device.lock:
                    self.server.device.control_connections += 1
        return parsed

    def handle(self):
        if not self.refused:
            super().handle()

    def log_message(self, format, *args):
        pass

    def send_body(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/control":
            self.send_body(200, json.dumps(self.server.device.state()).encode())
        else:
            self.send_body(404, b"not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        if path == "/control":
            self.server.device.control(json.loads(body))
            self.send_body(200, b"{}")
            return
        if path != "/api.cgi":
            self.server.device.violation(f"POST to {path}")
            self.send_body(404, b"not found", "text/plain")
            return
        checked = self.check(query, body)
        if checked is None:
            self.send_body(400, b"bad request", "text/plain")
            return
        name, action, param, token = checked
        fault, reply = self.server.device.command(name, action, param, token)
        if self.server.device.delay:
            time.sleep(self.server.device.delay)
        self.answer(fault, reply)

    def check(self, query, body):
        device = self.server.device
        # Query items as a server reads them: "+" is a blank, so a client must escape it.
        items = urllib.parse.parse_qsl(query, keep_blank_values=True)
        keys = [key for key, _ in items]
        if keys not in (["cmd"], ["cmd", "token"]):
            device.violation(f"query items {keys}")
            return None
        name = items[0][1]
        token = items[1][1] if len(items) == 2 else None
        if self.headers.get("Content-Type") != "application/json":
            device.violation(f"{name}: content type {self.headers.get('Content-Type')}")
            return None
        try:
            envelope = json.loads(body)
        except ValueError:
            device.violation(f"{name}: body is not JSON")
            return None
        if not isinstance(envelope, list) or len(envelope) != 1 or not isinstance(envelope[0], dict):
            device.violation(f"{name}: body is not an array of one object")
            return None
        request = envelope[0]
        if list(request.keys()) != ["cmd", "action", "param"]:
            device.violation(f"{name}: members {list(request.keys())}")
            return None
        if request["cmd"] != name:
            device.violation(f"{name}: body names {request['cmd']}")
            return None
        action = request["action"]
        if not isinstance(action, int) or isinstance(action, bool):
            device.violation(f"{name}: action {action!r}")
            return None
        if action != (1 if name == "GetZoomFocus" else 0):
            device.violation(f"{name}: action {action}")
            return None
        if not isinstance(request["param"], dict):
            device.violation(f"{name}: param is not an object")
            return None
        if name == "Login" and token is not None:
            device.violation("Login carries a token")
            return None
        if name != "Login" and token is None:
            device.violation(f"{name} without a token")
            return None
        # The raw text of "param", as the client wrote it (keys, order and numbers).
        raw = json.dumps(request["param"], separators=(",", ":"), ensure_ascii=False)
        return name, action, {"value": request["param"], "raw": raw}, token

    def answer(self, fault, reply):
        if fault is None:
            self.send_body(200, json.dumps(reply).encode())
        elif isinstance(fault, dict):
            self.send_body(200, fault["body"].encode())
        elif fault == "empty":
            self.send_body(200, b"[]")
        elif fault == "html":
            self.send_body(200, b"<html><body>Server error</body></html>", "text/html")
        elif fault == "status500":
            self.send_body(500, b"internal error", "text/plain")
        elif fault == "refuse":
            self.send_body(200, json.dumps(error(reply[0]["cmd"], -9, "not support")).encode())
        elif fault == "refuse-no-detail":
            self.send_body(200, json.dumps([{"cmd": reply[0]["cmd"], "code": 1,
                                             "error": {"rspCode": -9}}]).encode())
        elif fault == "auth":
            self.send_body(200, json.dumps([{"cmd": reply[0]["cmd"], "code": 1,
                                             "error": {"rspCode": -7}}]).encode())
        elif fault in ("huge", "huge-unsized"):
            self.send_response(200)
            if fault == "huge":
                self.send_header("Content-Length", str(HUGE))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            chunk = b" " * (1024 * 1024)
            try:
                for _ in range(HUGE // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif fault == "stall":
            time.sleep(30)
            self.close_connection = True
        elif fault == "close-mid-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'[{"cmd": "')
            self.close_connection = True
        else:
            self.server.device.violation(f"unknown fault {fault}")
            self.send_body(500, b"", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--scenario")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--session-limit", type=int, default=32)
    parser.add_argument("--special-tokens", action="store_true")
    parser.add_argument("--host", default="127.0.0.1", help="a loopback address to listen on")
    parser.add_argument("--catalogue", help="a recordings catalogue (see search()), shared with the Baichuan peer")
    args = parser.parse_args()

    device = Device(args.user, args.password)
    settings = {"delayMs": args.delay_ms, "sessionLimit": args.session_limit,
                "specialTokens": args.special_tokens}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as file:
            settings["scenario"] = json.load(file)
    if args.catalogue:
        with open(args.catalogue, encoding="utf-8") as file:
            settings.setdefault("scenario", {})["catalogue"] = json.load(file)
    device.control(settings)

    server = Server((args.host, args.port), Handler)
    server.device = device
    server.tls = None
    if args.cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.cert, args.key)
    log(f"READY port={server.server_address[1]}")
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
