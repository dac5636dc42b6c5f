#!/usr/bin/python3
"""A freedesktop notification server (org.freedesktop.Notifications, version 1.2 of the
Desktop Notifications Specification) for the client's tests: it owns the name on the session
bus (or --address), records every call and emits the signals on command.

Prints "READY name=org.freedesktop.Notifications unique=:1.N" once it owns the name, then one
JSON line per call:

  {"call": "GetCapabilities"}
  {"call": "Notify", "id": 3, "app_name": ..., "replaces_id": 0, "app_icon": "", "summary": ...,
   "body": ..., "actions": [...], "hints": {"desktop-entry": ...}, "expire_timeout": -1}
  {"call": "CloseNotification", "id": 3}
  {"call": "GetServerInformation"}

A call whose arguments break the freedesktop notification protocol prints "ERROR <what>" (and is still answered).

Control lines on stdin (JSON), each answered "OK":
  {"action": [3, "default"]}        emits ActionInvoked(3, "default") as the owner
  {"activation_token": [3, "tok"]}  emits ActivationToken(3, "tok") as the owner; in one line with
                                    "action", before ActionInvoked, as servers send them
  {"closed": [3, 2]}                emits NotificationClosed(3, 2) as the owner
  {"forge": [3, "default"]}         emits ActionInvoked from another connection (not the owner)
  {"fail": true}                    Notify and GetCapabilities answer with an error from now on
  {"capabilities": ["body", ...]}   what GetCapabilities lists (default: actions, body,
                                    body-markup, sound)
  {"hold": ["Notify"]}              calls of these methods wait unanswered from now on, each
                                    printing "HELD <method> <n>" (n: how many of them wait now);
                                    {"hold": []} answers every waiting call, in order
"""
import argparse
import json
import sys
import threading

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u" name="id"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


class Server:
    def __init__(self, bus, address):
        self.bus = bus
        self.address = address
        self.next_id = 1
        self.issued = set()
        self.fail = False
        self.capabilities = ["actions", "body", "body-markup", "sound"]
        self.hold = set()
        self.held = []  # (method, invocation, answer)

    def out(self, line):
        print(line, flush=True)

    def call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if self.fail and method in ("Notify", "GetCapabilities"):
            self.out(json.dumps({"call": method, "failed": True}))
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "told to fail")
            return
        if method == "GetCapabilities":
            self.out(json.dumps({"call": method}))
            self.answer(method, invocation, GLib.Variant("(as)", (self.capabilities,)))
        elif method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = args
            if len(actions) % 2:
                self.out("ERROR actions are not key/label pairs")
            if replaces and replaces not in self.issued:
                self.out(f"ERROR replaces_id {replaces} was never issued")
            notification = replaces if replaces else self.next_id
            if not replaces:
                self.next_id += 1
            self.issued.add(notification)
            plain = {k: (v if isinstance(v, (str, int, float, bool)) else repr(v)) for k, v in hints.items()}
            self.out(json.dumps({"call": method, "id": notification, "app_name": app, "replaces_id": replaces,
                                 "app_icon": icon, "summary": summary, "body": body, "actions": actions,
                                 "hints": plain, "expire_timeout": timeout, "sender": sender}))
            self.answer(method, invocation, GLib.Variant("(u)", (notification,)))
        elif method == "CloseNotification":
            self.out(json.dumps({"call": method, "id": args[0]}))
            invocation.return_value(None)
            self.emit(self.bus, "NotificationClosed", GLib.Variant("(uu)", (args[0], 3)))
        elif method == "GetServerInformation":
            self.out(json.dumps({"call": method}))
            invocation.return_value(GLib.Variant("(ssss)", ("recorder", "daze-tests", "1.0", "1.2")))

    def answer(self, method, invocation, value):
        if method not in self.hold:
            invocation.return_value(value)
            return
        self.held.append((method, invocation, value))
        self.out(f"HELD {method} {sum(1 for m, _, _ in self.held if m == method)}")

    def emit(self, connection, signal, params):
        connection.emit_signal(None, PATH, NAME, signal, params)
        connection.flush_sync(None)

    def control(self, line):
        try:
            control = json.loads(line)
        except ValueError:
            self.out(f"ERROR control line is not JSON: {line!r}")
            return
        if "activation_token" in control:
            self.emit(self.bus, "ActivationToken", GLib.Variant("(us)", tuple(control["activation_token"])))
        if "action" in control:
            self.emit(self.bus, "ActionInvoked", GLib.Variant("(us)", tuple(control["action"])))
        if "closed" in control:
            self.emit(self.bus, "NotificationClosed", GLib.Variant("(uu)", tuple(control["closed"])))
        if "forge" in control:
            other = Gio.DBusConnection.new_for_address_sync(
                self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            self.emit(other, "ActionInvoked", GLib.Variant("(us)", tuple(control["forge"])))
            other.close_sync(None)
        if "fail" in control:
            self.fail = bool(control["fail"])
        if "capabilities" in control:
            self.capabilities = list(control["capabilities"])
        if "hold" in control:
            self.hold = set(control["hold"])
            waiting, self.held = self.held, []
            for method, invocation, value in waiting:
                self.answer(method, invocation, value)
        self.out("OK")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", help="bus address (default: the session bus)")
    args = parser.parse_args()
    address = args.address or Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    server = Server(bus, address)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, server.call, None, None)
    loop = GLib.MainLoop()

    def acquired(connection, name):
        server.out(f"READY name={name} unique={connection.get_unique_name()}")

    def lost(connection, name):
        server.out(f"ERROR lost the name {name}")
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)

    def read_controls():
        for line in sys.stdin:
            if line.strip():
                GLib.idle_add(lambda text=line.strip(): server.control(text) or False)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_controls, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
