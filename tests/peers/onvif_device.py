#!/usr/bin/python3
"""A simulated ONVIF camera (SOAP 1.2 over HTTP) for the client and PTZ driver tests.

Listens on 127.0.0.1 on one or more ephemeral ports and prints
"READY port=<first> ports=<p1,p2,...>". By default every request is checked strictly against the
bytes the client must send (method, Content-Type, envelope bytes, the namespace of the operation
against the service path, the exact form of each operation, and for every operation but
GetSystemDateAndTime the WS-Security UsernameToken: mustUnderstand, the encoding types, a
16-byte nonce never seen before). A wrong user, a digest that hashlib does not reproduce or a
Created more than 5 s off the device clock is refused as "Sender not Authorized" with
--auth-status (400 by default). The password must never appear in a request. A failed check is
written as a "fail" record and answered with HTTP 500 "SIMULATOR CHECK FAILED".

--device-like answers as devices do instead: any well-formed SOAP 1.2 request is taken (any
namespace prefixes, white space, header blocks in any order, an "action" parameter or none in
the Content-Type, a Created with fractional seconds or a zone offset, UsernameToken children in
any order), and every operation the client uses in each form its schema allows (GetServices
with capabilities, GetNodes, ContinuousMove with pan, tilt and zoom together and a Timeout, Stop
without flags, booleans as 1 or 0, ...). The login is still checked as above (digest, nonce
never reused, Created within 5 s). Requests that a device refuses get a SOAP 1.2 fault.

In both modes faults travel as the SOAP 1.2 HTTP binding says: a sender fault with HTTP 400
(NotAuthorized with --auth-status), a receiver, version-mismatch or must-understand fault with
500, a Content-Type other than application/soap+xml with 415.

Each request is appended as one JSON line to --log: port, path, service, op, body (the raw
text inside s:Body) and auth. The device clock runs --clock-offset seconds ahead of the real
one (90 by default) and GetSystemDateAndTime reports that clock.

With --host 127.0.0.x --fixed-ports 80,2020 it listens on those exact ports of that loopback
address instead (ONVIF's usual ports, for the port search; binding below 1024 needs root).
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import json
import re
import socketserver
import sys
import threading
import time
import xml.etree.ElementTree as ET

SOAP = "http://www.w3.org/2003/05/soap-envelope"
TT = "http://www.onvif.org/ver10/schema"
NS = {
    "device": "http://www.onvif.org/ver10/device/wsdl",
    "media": "http://www.onvif.org/ver10/media/wsdl",
    "ptz": "http://www.onvif.org/ver20/ptz/wsdl",
    "imaging": "http://www.onvif.org/ver20/imaging/wsdl",
}
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST_TYPE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest"
B64_TYPE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary"
CONTENT_TYPE = "application/soap+xml; charset=utf-8"
PREFIX = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s" xmlns:tt="%s">' % (SOAP, TT)).encode()
PATHS = {
    "/onvif/device_service": "device",
    "/onvif/media_service": "media",
    "/onvif/ptz_service": "ptz",
    "/onvif/imaging_service": "imaging",
}

# What each service answers; anything else is a receiver fault (ActionNotSupported).
OPERATIONS = {
    "device": {"GetSystemDateAndTime", "GetServices"},
    "media": {"GetProfiles"},
    "ptz": {"GetNode", "GetNodes", "ContinuousMove", "Stop", "GetPresets", "GotoPreset", "SetPreset",
            "RemovePreset"},
    "imaging": {"GetMoveOptions", "GetImagingSettings", "SetImagingSettings", "Move", "Stop"},
}

PROFILE = "prof_ptz"
NODE = "PTZNODE_1"
SOURCE = "VS_1"


class CheckFailed(Exception):
    pass


class Fault(Exception):
    """A SOAP 1.2 fault answer: code Sender, Receiver, VersionMismatch or MustUnderstand; the
    ONVIF "ter:" subcodes, outermost first; reason None for a fault without Reason/Text."""

    def __init__(self, code, subcodes, reason, status=None):
        super().__init__(reason)
        self.code, self.subcodes, self.reason = code, subcodes, reason
        self.status = status or (400 if code == "Sender" else 500)

    def body(self):
        subcodes = ""
        for value in reversed(self.subcodes):
            subcodes = '<env:Subcode><env:Value>%s</env:Value>%s</env:Subcode>' % (value, subcodes)
        reason = ('<env:Reason><env:Text xml:lang="en">%s</env:Text></env:Reason>' % self.reason
                  if self.reason is not None else "")
        return Device.envelope('<env:Fault xmlns:ter="http://www.onvif.org/ver10/error"><env:Code>'
                               '<env:Value>env:%s</env:Value>%s</env:Code>%s</env:Fault>'
                               % (self.code, subcodes, reason))


def sender(subcode, reason):
    """A sender fault; an argument's fault carries its kind below ter:InvalidArgVal."""
    subcodes = [subcode] if subcode in ("ter:WellFormed", "ter:InvalidArgVal") else ["ter:InvalidArgVal", subcode]
    return Fault("Sender", subcodes, reason)


def xs_boolean(text, default=None):
    """An xs:boolean as the schema allows it ("true", "false", "1", "0", white space around);
    None when absent and no default."""
    if text is None:
        return default
    value = text.strip()
    if value in ("true", "1"):
        return True
    if value in ("false", "0"):
        return False
    raise sender("ter:InvalidArgVal", "Not a boolean: %s" % value)


def xs_float(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        raise sender("ter:InvalidArgVal", "Not a number: %s" % text)


SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
XS_DATETIME = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)?")


class Device:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.nonces = set()
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.presets = [("1", "TopMost"), ("2", "Door"), ("3", "")]
        self.next_preset = 10
        self.ircut = args.ircut

    def record(self, entry):
        with self.lock:
            if self.log:
                self.log.write(json.dumps(entry) + "\n")

    def fail(self, reason):
        sys.stderr.write("onvif_device: CHECK FAILED: %s\n" % reason)
        self.record({"fail": reason})
        raise CheckFailed(reason)

    def device_now(self):
        return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=self.args.clock_offset)

    # --- checks -------------------------------------------------------------------------------

    def check_security(self, root):
        header = root.find("{%s}Header" % SOAP)
        security = header.find("{%s}Security" % WSSE) if header is not None else None
        if security is None:
            self.fail("no wsse:Security header")
        if security.get("{%s}mustUnderstand" % SOAP) != "1":
            self.fail("Security without s:mustUnderstand=1")
        token = security.find("{%s}UsernameToken" % WSSE)
        if token is None:
            self.fail("no UsernameToken")
        names = [child.tag for child in token]
        expected = ["{%s}%s" % (WSSE, n) for n in ("Username", "Password", "Nonce")] + ["{%s}Created" % WSU]
        if names != expected:
            self.fail("UsernameToken children %r" % names)
        user, password, nonce, created = list(token)
        if password.get("Type") != DIGEST_TYPE:
            self.fail("Password Type %r" % password.get("Type"))
        if nonce.get("EncodingType") != B64_TYPE:
            self.fail("Nonce EncodingType %r" % nonce.get("EncodingType"))
        nonce_text = nonce.text or ""
        if len(nonce_text) != 24:
            self.fail("nonce text of %d characters" % len(nonce_text))
        raw_nonce = base64.b64decode(nonce_text, validate=True)
        if len(raw_nonce) != 16:
            self.fail("nonce of %d bytes" % len(raw_nonce))
        with self.lock:
            if raw_nonce in self.nonces:
                self.fail("nonce reused")
            self.nonces.add(raw_nonce)
        created_text = created.text or ""
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", created_text):
            self.fail("Created %r" % created_text)
        when = datetime.datetime.strptime(created_text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        # A Created off the device clock is refused like a wrong password, as devices do.
        fresh = abs((when - self.device_now()).total_seconds()) <= 5
        digest_text = password.text or ""
        if len(digest_text) != 28:
            self.fail("digest of %d characters" % len(digest_text))
        expected_digest = base64.b64encode(
            hashlib.sha1(raw_nonce + created_text.encode() + self.args.password.encode()).digest()).decode()
        # A wrong login is the device's answer, not a fault of the client.
        return fresh and (user.text or "") == self.args.user and digest_text == expected_digest

    def check_request(self, port, path, headers, raw):
        if headers.get("Content-Type") != CONTENT_TYPE:
            self.fail("Content-Type %r" % headers.get("Content-Type"))
        for form in (self.args.password, self.args.password.replace("&", "&amp;")):
            if form and form.encode() in raw:
                self.fail("the password is in the request")
        if not raw.startswith(PREFIX):
            self.fail("envelope does not start as expected: %r" % raw[:160])
        if not raw.endswith(b"</s:Body></s:Envelope>"):
            self.fail("envelope does not end with </s:Body></s:Envelope>")
        if re.search(rb">\s+<", raw) or b"\n" in raw:
            self.fail("white space between elements")
        if b"<!DOCTYPE" in raw:
            self.fail("DTD in a request")
        root = ET.fromstring(raw)
        if root.tag != "{%s}Envelope" % SOAP:
            self.fail("root %s" % root.tag)
        body = root.find("{%s}Body" % SOAP)
        if body is None or len(body) != 1:
            self.fail("Body without exactly one operation")
        operation = body[0]
        match = re.fullmatch(r"\{([^}]*)\}(.*)", operation.tag)
        if not match:
            self.fail("operation %s without namespace" % operation.tag)
        namespace, op = match.groups()
        service = PATHS.get(path.split("?")[0])
        if service is None:
            self.fail("unknown path %s" % path)
        if self.args.query and service != "device" and not path.endswith("?" + self.args.query):
            self.fail("path %s lost the advertised query" % path)
        if NS[service] != namespace:
            self.fail("%s in %s sent to the %s path" % (op, namespace, service))
        text = raw.decode("utf-8")
        inner = text[text.index("<s:Body>") + len("<s:Body>"):text.rindex("</s:Body>")]
        authenticated = root.find("{%s}Header" % SOAP) is not None
        self.record({"port": port, "path": path, "service": service, "op": op, "body": inner,
                     "auth": authenticated})
        if op == "GetSystemDateAndTime":
            if authenticated:
                self.fail("GetSystemDateAndTime with a login")
            login_ok = True
        else:
            login_ok = self.check_security(root)
        return service, op, operation, login_ok

    # --- device-like mode: what a device takes ----------------------------------------------------

    def accept_request(self, port, path, headers, raw):
        parts = [p.strip() for p in (headers.get("Content-Type") or "").split(";")]
        params = dict((k.strip().lower(), v.strip().strip('"')) for k, _, v in
                      (p.partition("=") for p in parts[1:] if "=" in p))
        if parts[0].lower() != "application/soap+xml" or params.get("charset", "utf-8").lower() != "utf-8":
            raise Fault("Sender", [], "Unsupported media type %s" % headers.get("Content-Type"), 415)
        for form in (self.args.password, self.args.password.replace("&", "&amp;")):
            if form and form.encode() in raw:
                self.fail("the password is in the request")
        if b"<!DOCTYPE" in raw:
            raise sender("ter:WellFormed", "DTDs are not accepted")
        try:
            root = ET.fromstring(raw)
        except ET.ParseError as error:
            raise sender("ter:WellFormed", "Not well-formed: %s" % error)
        if root.tag == "{%s}Envelope" % SOAP11:
            raise Fault("VersionMismatch", [], "SOAP 1.1 is not supported")
        if root.tag != "{%s}Envelope" % SOAP:
            raise sender("ter:WellFormed", "Not a SOAP envelope")
        header = root.find("{%s}Header" % SOAP)
        security = None
        for block in (header if header is not None else []):
            if block.tag == "{%s}Security" % WSSE:
                security = block
            elif block.get("{%s}mustUnderstand" % SOAP) in ("1", "true"):
                raise Fault("MustUnderstand", [], "Header %s not understood" % block.tag)
        body = root.find("{%s}Body" % SOAP)
        if body is None or len(body) != 1:
            raise sender("ter:InvalidArgVal", "Body without exactly one operation")
        operation = body[0]
        match = re.fullmatch(r"\{([^}]*)\}(.*)", operation.tag)
        service = next((name for name, ns in NS.items() if match and ns == match.group(1)), None)
        if service is None:
            raise Fault("Receiver", ["ter:ActionNotSupported"], "Action %s not supported" % operation.tag)
        op = match.group(2)
        self.record({"port": port, "path": path, "service": service, "op": op,
                     "body": ET.tostring(operation, encoding="unicode"), "auth": security is not None})
        if op == "GetSystemDateAndTime":
            return service, op, operation, True
        return service, op, operation, security is not None and self.login_of(security)

    def login_of(self, security):
        token = security.find("{%s}UsernameToken" % WSSE)
        if token is None:
            return False
        user = token.find("{%s}Username" % WSSE)
        password = token.find("{%s}Password" % WSSE)
        nonce = token.find("{%s}Nonce" % WSSE)
        created = token.find("{%s}Created" % WSU)
        # No digest (a PasswordText login) and no Created to judge its age: refused.
        if user is None or password is None or password.get("Type") != DIGEST_TYPE or created is None:
            return False
        raw_nonce = b""
        if nonce is not None:
            if nonce.get("EncodingType", B64_TYPE) != B64_TYPE:
                return False
            try:
                raw_nonce = base64.b64decode((nonce.text or "").strip(), validate=True)
            except ValueError:
                return False
            with self.lock:
                if raw_nonce in self.nonces:
                    return False
                self.nonces.add(raw_nonce)
        created_text = (created.text or "").strip()
        match = XS_DATETIME.fullmatch(created_text)
        if not match:
            return False
        when = datetime.datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S")
        when += datetime.timedelta(seconds=float("0" + (match.group(2) or "")))
        zone = match.group(3) or "Z"
        if zone != "Z":
            sign = 1 if zone[0] == "+" else -1
            when -= sign * datetime.timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6]))
        when = when.replace(tzinfo=datetime.timezone.utc)
        fresh = abs((when - self.device_now()).total_seconds()) <= 5
        expected = base64.b64encode(
            hashlib.sha1(raw_nonce + created_text.encode() + self.args.password.encode()).digest()).decode()
        return fresh and (user.text or "").strip() == self.args.user and (password.text or "").strip() == expected

    # --- answers ------------------------------------------------------------------------------

    @staticmethod
    def envelope(body):
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<env:Envelope xmlns:env="%s" xmlns:tt="%s" '
                'xmlns:tds="%s" xmlns:trt="%s" xmlns:tptz="%s" xmlns:timg="%s">\n  <env:Body>%s</env:Body>\n'
                '</env:Envelope>\n' % (SOAP, TT, NS["device"], NS["media"], NS["ptz"], NS["imaging"], body)).encode()

    def strict(self, problem):
        """A form the strict mode refuses as a check of the client; the device-like mode lets it
        pass (the caller then answers it)."""
        if not self.args.device_like:
            self.fail(problem)

    def answer(self, service, op, element):
        a = self.args
        if op not in OPERATIONS[service]:
            raise Fault("Receiver", ["ter:ActionNotSupported"], "Action %s not supported" % op)
        def value(name):
            found = element.find("{%s}%s" % (NS[service], name))
            return None if found is None else (found.text or "")
        if op == "GetSystemDateAndTime":
            if a.no_utc:
                return self.envelope('<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>'
                                     '<tt:DateTimeType>NTP</tt:DateTimeType></tds:SystemDateAndTime>'
                                     '</tds:GetSystemDateAndTimeResponse>')
            now = self.device_now()
            fields = {"Year": now.year, "Month": now.month, "Day": now.day,
                      "Hour": now.hour, "Minute": now.minute, "Second": now.second}
            dropped = set(a.drop_fields.split(",")) if a.drop_fields else set()
            date = "".join("<tt:%s>%d</tt:%s>" % (k, fields[k], k) for k in ("Year", "Month", "Day") if k not in dropped)
            clock = "".join("<tt:%s>%d</tt:%s>" % (k, fields[k], k) for k in ("Hour", "Minute", "Second")
                            if k not in dropped)
            local = now + datetime.timedelta(hours=2)
            return self.envelope(
                '<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>'
                '<tt:TimeZone><tt:TZ>CET-1CEST</tt:TZ></tt:TimeZone>'
                '<tt:UTCDateTime><tt:Time>%s</tt:Time><tt:Date>%s</tt:Date></tt:UTCDateTime>'
                '<tt:LocalDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>0</tt:Second>'
                '</tt:Time><tt:Date><tt:Year>1999</tt:Year><tt:Month>1</tt:Month><tt:Day>1</tt:Day></tt:Date>'
                '</tt:LocalDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>'
                % (clock, date, local.hour))
        if op == "GetServices":
            if value("IncludeCapability") != "false":
                self.strict("GetServices without IncludeCapability false")
            if value("IncludeCapability") is None:
                raise sender("ter:InvalidArgVal", "IncludeCapability is required")
            capabilities = xs_boolean(value("IncludeCapability"))
            entries = []
            services = ["device", "media", "ptz"] + ([] if a.no_imaging else ["imaging"])
            prefixes = {"device": "tds", "media": "trt", "ptz": "tptz", "imaging": "timg"}
            for name in services:
                path = "/onvif/%s_service" % name
                if name != "device" and a.query:
                    path += "?" + a.query
                extra = ('<tds:Capabilities><%s:Capabilities/></tds:Capabilities>' % prefixes[name]
                         if capabilities else "")
                entries.append('<tds:Service><tds:Namespace>%s</tds:Namespace><tds:XAddr>http://%s%s</tds:XAddr>'
                               '%s<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version>'
                               '</tds:Service>' % (NS[name], a.advertise, path, extra))
            entries.append('<tds:Service><tds:Namespace>http://www.onvif.org/ver10/events/wsdl</tds:Namespace>'
                           '<tds:XAddr>http://%s/onvif/event_service</tds:XAddr></tds:Service>' % a.advertise)
            return self.envelope('<tds:GetServicesResponse>%s</tds:GetServicesResponse>' % "".join(entries))
        if op == "GetProfiles":
            ptz = "" if a.no_ptz else (
                '<tt:PTZConfiguration token="%s"><tt:Name>PTZ</tt:Name><tt:NodeToken></tt:NodeToken>'
                '</tt:PTZConfiguration>' % NODE)
            return self.envelope(
                '<trt:GetProfilesResponse>'
                '<trt:Profiles token="prof_sub" fixed="true"><tt:Name>Sub</tt:Name>'
                '<tt:VideoSourceConfiguration token="VSC_2"><tt:SourceToken>%s</tt:SourceToken>'
                '</tt:VideoSourceConfiguration></trt:Profiles>'
                '<trt:Profiles token="%s" fixed="true"><tt:Name>Main</tt:Name>'
                '<tt:VideoSourceConfiguration token="VSC_1"><tt:SourceToken>%s</tt:SourceToken>'
                '</tt:VideoSourceConfiguration>%s</trt:Profiles></trt:GetProfilesResponse>'
                % (SOURCE, PROFILE, SOURCE, ptz))
        node = ('<tptz:PTZNode token="%s" FixedHomePosition="false"><tt:Name>PTZ</tt:Name>'
                '<tt:SupportedPTZSpaces><tt:ContinuousPanTiltVelocitySpace>'
                '<tt:URI>http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace</tt:URI>'
                '</tt:ContinuousPanTiltVelocitySpace><tt:ContinuousZoomVelocitySpace>'
                '<tt:URI>http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace</tt:URI>'
                '</tt:ContinuousZoomVelocitySpace></tt:SupportedPTZSpaces>'
                '<tt:MaximumNumberOfPresets>%d</tt:MaximumNumberOfPresets></tptz:PTZNode>' % (NODE, a.max_presets))
        if op == "GetNode":
            if value("NodeToken") != NODE:
                self.strict("GetNode for %r" % value("NodeToken"))
                raise sender("ter:NoEntity", "No such PTZ node")
            return self.envelope('<tptz:GetNodeResponse>%s</tptz:GetNodeResponse>' % node)
        if op == "GetNodes":
            self.strict("GetNodes")
            return self.envelope('<tptz:GetNodesResponse>%s</tptz:GetNodesResponse>' % node)
        if service == "ptz":
            if value("ProfileToken") != PROFILE:
                self.strict("%s for profile %r" % (op, value("ProfileToken")))
                raise sender("ter:NoProfile", "No such media profile")
        if op == "ContinuousMove":
            velocity = element.find("{%s}Velocity" % NS["ptz"])
            if velocity is None or len(velocity) != 1 or velocity[0].tag not in (
                    "{%s}PanTilt" % TT, "{%s}Zoom" % TT):
                self.strict("ContinuousMove velocity")
            if velocity is None:
                raise sender("ter:InvalidArgVal", "Velocity is required")
            for speed in velocity:
                if speed.tag not in ("{%s}PanTilt" % TT, "{%s}Zoom" % TT):
                    raise sender("ter:InvalidArgVal", "Unknown speed %s" % speed.tag)
                axes = ("x", "y") if speed.tag.endswith("PanTilt") else ("x",)
                for axis in axes:
                    if not -1 <= xs_float(speed.get(axis)) <= 1:
                        raise sender("ter:InvalidVelocity", "Velocity out of bounds")
            if value("Timeout") is not None:
                self.strict("ContinuousMove with a Timeout")
                if not re.fullmatch(r"-?P(\d+D)?(T(\d+H)?(\d+M)?(\d+(\.\d+)?S)?)?", value("Timeout").strip()):
                    raise sender("ter:InvalidArgVal", "Not a duration: %s" % value("Timeout"))
            return self.envelope('<tptz:ContinuousMoveResponse/>')
        if op == "Stop" and service == "ptz":
            if value("PanTilt") != "true" or value("Zoom") != "true":
                self.strict("PTZ Stop without PanTilt and Zoom true")
            # Absent flags stop that movement too.
            xs_boolean(value("PanTilt"), True)
            xs_boolean(value("Zoom"), True)
            return self.envelope('<tptz:StopResponse/>')
        if op == "GetPresets":
            rows = "".join('<tptz:Preset token="%s"><tt:Name>%s</tt:Name></tptz:Preset>' % (t, n)
                           for t, n in self.presets)
            return self.envelope('<tptz:GetPresetsResponse>%s<tptz:Preset><tt:Name>no token</tt:Name></tptz:Preset>'
                                 '</tptz:GetPresetsResponse>' % rows)
        if op == "GotoPreset":
            if value("PresetToken") not in [t for t, _ in self.presets]:
                raise sender("ter:NoToken", "No such PTZ preset")
            return self.envelope('<tptz:GotoPresetResponse/>')
        if op == "SetPreset":
            name, token = value("PresetName"), value("PresetToken")
            if token is not None:
                self.presets = [(t, n if name is None or t != token else name) for t, n in self.presets]
            else:
                token = str(self.next_preset)
                self.next_preset += 1
                self.presets.append((token, name or ""))
            reply = "" if a.preset_reply_without_token else "<tptz:PresetToken>%s</tptz:PresetToken>" % token
            return self.envelope('<tptz:SetPresetResponse>%s</tptz:SetPresetResponse>' % reply)
        if op == "RemovePreset":
            self.presets = [(t, n) for t, n in self.presets if t != value("PresetToken")]
            return self.envelope('<tptz:RemovePresetResponse/>')
        if service == "imaging":
            if value("VideoSourceToken") != SOURCE:
                self.strict("%s for source %r" % (op, value("VideoSourceToken")))
                raise sender("ter:NoSource", "No such video source")
            if op == "GetMoveOptions":
                continuous = "" if a.no_focus else (
                    '<tt:Continuous><tt:Speed><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:Speed></tt:Continuous>')
                return self.envelope('<timg:GetMoveOptionsResponse><timg:MoveOptions>%s</timg:MoveOptions>'
                                     '</timg:GetMoveOptionsResponse>' % continuous)
            if op == "GetImagingSettings":
                ircut = "" if a.no_ircut else "<tt:IrCutFilter>%s</tt:IrCutFilter>" % self.ircut
                return self.envelope('<timg:GetImagingSettingsResponse><timg:ImagingSettings>'
                                     '<tt:Brightness>50</tt:Brightness>%s</timg:ImagingSettings>'
                                     '</timg:GetImagingSettingsResponse>' % ircut)
            if op == "SetImagingSettings":
                mode = element.find("{%s}ImagingSettings/{%s}IrCutFilter" % (NS["imaging"], TT))
                if mode is None or mode.text not in ("AUTO", "ON", "OFF") or value("ForcePersistence") != "true":
                    self.strict("SetImagingSettings body")
                if element.find("{%s}ImagingSettings" % NS["imaging"]) is None:
                    raise sender("ter:InvalidArgVal", "ImagingSettings is required")
                xs_boolean(value("ForcePersistence"), True)
                if mode is not None:
                    if mode.text not in ("AUTO", "ON", "OFF"):
                        raise sender("ter:SettingsInvalid", "No such IR cut filter mode")
                    self.ircut = mode.text
                return self.envelope('<timg:SetImagingSettingsResponse/>')
            return self.envelope('<timg:%sResponse/>' % op)  # Move, Stop


def make_handler(device):
    args = device.args

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def reply(self, status, body, content_type="application/soap+xml; charset=utf-8"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.reply(404, b"<html><body>Not found</body></html>", "text/html")

        def do_POST(self):
            port = self.server.server_address[1]
            raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if port in device.html_ports:
                return self.reply(404, b"<html><body>No ONVIF here</body></html>", "text/html")
            try:
                accept = device.accept_request if args.device_like else device.check_request
                service, op, element, login_ok = accept(port, self.path, self.headers, raw)
            except CheckFailed as failure:
                return self.reply(500, ("SIMULATOR CHECK FAILED: %s" % failure).encode(), "text/plain")
            except ET.ParseError as failure:
                device.record({"fail": "request is not XML: %s" % failure})
                return self.reply(500, b"SIMULATOR CHECK FAILED: not XML", "text/plain")
            except Fault as fault:
                return self.reply(fault.status, fault.body())
            if args.slow:
                time.sleep(args.slow)
            if not login_ok or service in args.refuse:
                refusal = Fault("Sender", ["ter:NotAuthorized"], "Sender not Authorized", args.auth_status)
                return self.reply(refusal.status, refusal.body())
            mode = args.misbehave if (not args.misbehave_op or args.misbehave_op == op) else None
            if mode == "fault-without-text":
                fault = Fault("Receiver", [], None)
                return self.reply(fault.status, fault.body())
            if mode == "html500":
                return self.reply(500, b"<html><head><title>500</title></head><body><h1>Error</h1></body></html>",
                                  "text/html")
            if mode == "empty-body":
                return self.reply(200, Device.envelope(""))
            if mode == "malformed":
                return self.reply(200, b'<?xml version="1.0"?><env:Envelope xmlns:env="%s"><env:Body><oops'
                                  % SOAP.encode())
            if mode == "entity":
                lol = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
                       + "".join('<!ENTITY lol%d "%s">' % (i, ("&lol%d;" % (i - 1) if i else "&lol;") * 10)
                                 for i in range(9))
                       + ']><env:Envelope xmlns:env="%s"><env:Body><x>&lol8;</x></env:Body></env:Envelope>' % SOAP)
                return self.reply(200, lol.encode())
            if mode == "huge":
                chunk = b"<a>" + b"x" * (1 << 20) + b"</a>"
                count = 64
                self.send_response(200)
                self.send_header("Content-Type", CONTENT_TYPE)
                head = Device.envelope("<big>")[:-len("</env:Body>\n</env:Envelope>\n")]
                self.send_header("Content-Length", str(len(head) + count * len(chunk)))
                self.end_headers()
                try:
                    self.wfile.write(head)
                    for _ in range(count):
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return
            if mode == "drop":
                self.close_connection = True
                return
            try:
                answer = device.answer(service, op, element)
            except CheckFailed as failure:
                return self.reply(500, ("SIMULATOR CHECK FAILED: %s" % failure).encode(), "text/plain")
            except Fault as fault:
                return self.reply(fault.status, fault.body())
            self.reply(200, answer)

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ports", type=int, default=1, help="how many ports to listen on")
    parser.add_argument("--html-ports", default="", help="indices of ports that answer 404 HTML, not ONVIF")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="pa&ss+w\u00f6rd")
    parser.add_argument("--clock-offset", type=float, default=90.0)
    parser.add_argument("--drop-fields", default="", help="date fields left out of the clock answer")
    parser.add_argument("--no-utc", action="store_true")
    parser.add_argument("--advertise", default="10.66.0.9:8899", help="host:port advertised in GetServices")
    parser.add_argument("--query", default="", help="query added to advertised service paths")
    parser.add_argument("--no-imaging", action="store_true")
    parser.add_argument("--no-ptz", action="store_true", help="no profile carries a PTZ configuration")
    parser.add_argument("--no-focus", action="store_true")
    parser.add_argument("--no-ircut", action="store_true")
    parser.add_argument("--ircut", default="AUTO", help="the IR-cut mode as the device spells it")
    parser.add_argument("--max-presets", type=int, default=32)
    parser.add_argument("--preset-reply-without-token", action="store_true")
    parser.add_argument("--auth-status", type=int, default=400)
    parser.add_argument("--refuse", default="", help="comma-separated services refused as not authorized")
    parser.add_argument("--device-like", action="store_true",
                        help="take every well-formed SOAP 1.2 request, as devices do, not only the client's bytes")
    parser.add_argument("--misbehave", choices=["html500", "empty-body", "malformed", "entity", "huge", "drop",
                                                "fault-without-text"])
    parser.add_argument("--misbehave-op", default="", help="misbehave on this operation only")
    parser.add_argument("--slow", type=float, default=0.0, help="seconds before every answer")
    parser.add_argument("--log", default="")
    parser.add_argument("--host", default="127.0.0.1", help="a loopback address to listen on")
    parser.add_argument("--fixed-ports", default="",
                        help="comma-separated ports to listen on, in place of --ports ephemeral ones")
    args = parser.parse_args()
    args.refuse = set(filter(None, args.refuse.split(",")))

    device = Device(args)
    fixed = [int(p) for p in args.fixed_ports.split(",") if p]
    servers = [Server((args.host, port), make_handler(device)) for port in (fixed or [0] * args.ports)]
    ports = [s.server_address[1] for s in servers]
    device.html_ports = {ports[int(i)] for i in args.html_ports.split(",") if i}
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY port=%d ports=%s" % (ports[0], ",".join(map(str, ports))), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
