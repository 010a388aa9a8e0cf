"""A launcher as a Wayland desktop has one: a window of its own that takes
the focus and, on a key the user presses in it, asks the compositor for an
activation token (xdg-activation, through GTK's launch context, which names
the input just received and the window it went to) and writes it to the file
given as the first argument. Each change of the window's focus (for GTK 3 on
Wayland: the keyboard's) is appended as a line, "active" or "inactive", to
the file given as the second.

Runs under Debian's /usr/bin/python3 (python3-gi) with GDK_BACKEND=wayland."""

import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk  # noqa: E402

token_path, focus_path = sys.argv[1], sys.argv[2]


def on_active_changed(window, _):
    with open(focus_path, "a") as focus:
        focus.write(("active" if window.is_active() else "inactive") + "\n")


def on_key_press(window, event):
    context = window.get_display().get_app_launch_context()
    launched = Gio.AppInfo.create_from_commandline("orvanta", None,
                                                   Gio.AppInfoCreateFlags.SUPPORTS_STARTUP_NOTIFICATION)
    token = context.get_startup_notify_id(launched, [])
    with open(token_path + ".part", "w") as out:
        out.write(token or "")
    # Renamed into place so that a reader never sees half a token.
    os.replace(token_path + ".part", token_path)
    return True


window = Gtk.Window(title="Launcher")
window.connect("notify::is-active", on_active_changed)
window.connect("key-press-event", on_key_press)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
