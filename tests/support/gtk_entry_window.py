#!/usr/bin/python3
# A GTK 3 window with one entry for the desktop tests. Reads one command a line from standard input and answers on
# standard output:
#   focus               focus the entry; answers READY once it has the keyboard focus
#   set TEXT POS        set the entry's text (JSON string) and put the caret at POS (code points)
#   text                answers TEXT followed by the entry's text as a JSON string
#   copy TEXT           the window takes the clipboard with TEXT (JSON string); answers OK
#   clip                answers CLIP followed by the clipboard's text as a JSON string (fetched like a paste)
#   backend             answers BACKEND followed by the display it runs on: wayland or x11
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Velmora GTK test window")
entry = Gtk.Entry()
window.add(entry)
window.show_all()


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def wait_for_focus():
    if window.is_active() and entry.has_focus():
        GLib.timeout_add(50, lambda: answer("READY") and False)
        return False
    window.present()
    entry.grab_focus_without_selecting()
    return True


def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    line = line.rstrip("\n")
    verb, _, rest = line.partition(" ")
    if verb == "focus":
        window.present()
        entry.grab_focus_without_selecting()
        GLib.timeout_add(20, wait_for_focus)
    elif verb == "set":
        text, _, position = rest.rpartition(" ")
        entry.set_text(json.loads(text))
        entry.set_position(int(position))
        answer("OK")
    elif verb == "text":
        answer("TEXT " + json.dumps(entry.get_text()))
    elif verb == "copy":
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        clipboard.set_text(json.loads(rest), -1)
        clipboard.store()
        answer("OK")
    elif verb == "backend":
        name = Gdk.Display.get_default().__gtype__.name
        answer("BACKEND " + ("wayland" if name == "GdkWaylandDisplay" else "x11"))
    elif verb == "clip":
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        clipboard.request_text(lambda _clipboard, text: answer("CLIP " + json.dumps(text)))
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN, command)
answer("STARTED")
Gtk.main()
