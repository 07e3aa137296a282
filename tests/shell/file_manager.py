#!/usr/bin/python3
"""A stand-in for the desktop's file manager on the session bus (org.freedesktop.FileManager1).

    file_manager.py LOG
Writes the URIs of each ShowItems call as one JSON line to LOG; prints "ready" once it owns
the name.
"""
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""
log = sys.argv[1]


def on_call(conn, sender, path, iface, method, params, invocation):
    uris, _ = params.unpack()
    with open(log, "a") as f:
        f.write(json.dumps(uris) + "\n")
    invocation.return_value(None)


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda conn, name: print("ready", flush=True), lambda conn, name: sys.exit(1))
GLib.MainLoop().run()
