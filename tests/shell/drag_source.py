#!/usr/bin/python3
"""A small GTK window at the screen's top-left corner that offers files for dragging.

    drag_source.py FILE...
Prints "ready" once it is shown and "begin" when a drag from it begins; the window test drags
from it with xdotool.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(p, None) for p in sys.argv[1:]]
window = Gtk.Window(title="drag source")
window.set_default_size(120, 120)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-begin", lambda *a: print("begin", flush=True))
box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(uris))
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *a: print("ready", flush=True))
window.show_all()
Gtk.main()
