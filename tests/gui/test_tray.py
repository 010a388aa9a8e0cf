"""The tray icon as a desktop's panel sees it: a StatusNotifierItem with its
D-Bus menu when a watcher is on the bus, an XEmbed icon in a tray host when
not, and nothing at all (yet a working application) when neither exists."""

import json
import os
import re
import subprocess
import time

import harness
from harness import DesktopTest, near, process_alive, wait_until

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
# Keeps the server busy booting for longer than any of these tests takes.
SERVER_STILL_STARTING = {"FIXTURE_HEALTH": "503"}


class TrayTest(DesktopTest):
    def start_app(self, env=None):
        self.server_pid_file = os.path.join(self.desktop.root, "server.pid")
        app = self.desktop.launch(env={"FIXTURE_PID_FILE": self.server_pid_file, **(env or {})})
        self.addCleanup(lambda: app.poll() is None and app.kill())
        return app

    def server_pid(self):
        wait_until(lambda: os.path.exists(self.server_pid_file), what="the server's pid file")
        with open(self.server_pid_file) as pid_file:
            return int(pid_file.read())

    def start_watcher(self):
        self.registrations = os.path.join(self.desktop.root, "registrations")
        self.desktop._spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), self.registrations])
        wait_until(lambda: os.path.exists(self.registrations), what="the watcher")

    def registered_item(self):
        def first_registration():
            if not os.path.exists(self.registrations):
                return None
            with open(self.registrations) as lines:
                entries = [json.loads(line) for line in lines if line.strip()]
            return entries[0] if entries else None
        entry = wait_until(first_registration, what="the item's registration")
        bus = Gio.DBusConnection.new_for_address_sync(
            self.desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.addCleanup(bus.close_sync, None)
        return Item(bus, entry["service"])

    # -- window state, through the window manager ----------------------------
    def window_state(self, window):
        return self.desktop.run(["xprop", "-id", str(window), "_NET_WM_STATE"]).stdout

    def is_minimized(self, window):
        return "_NET_WM_STATE_HIDDEN" in self.window_state(window)

    def is_active(self, window):
        return self.desktop.run(["xdotool", "getactivewindow"]).stdout.strip() == str(window)

    def shows_splash(self, window):
        shot = self.desktop.screenshot(os.path.join(self.desktop.root, "window.png"), window)
        return near(shot.getpixel((5, 5)), (0x0f, 0x0f, 0x1a), 4)


class Item:
    """Calls on the application's tray item, as a panel does."""

    def __init__(self, bus, service):
        self.bus, self.service = bus, service

    def call(self, path, interface, method, signature=None, *args):
        parameters = GLib.Variant(signature, args) if signature else None
        reply = self.bus.call_sync(self.service, path, interface, method, parameters, None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack() if reply else None

    def menu(self, method, signature=None, *args):
        return self.call("/MenuBar", "com.canonical.dbusmenu", method, signature, *args)

    def item(self, method, signature=None, *args):
        return self.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, signature, *args)

    def property(self, name):
        return self.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", "(ss)",
                         "org.kde.StatusNotifierItem", name)[0]

    def menu_entries(self):
        revision, (root_id, root_properties, children) = self.menu("GetLayout", "(iias)", 0, -1, [])
        return [(child[0], child[1]) for child in children]

    def click(self, label):
        number = next(number for number, properties in self.menu_entries() if properties["label"] == label)
        self.menu("Event", "(isvu)", number, "clicked", GLib.Variant("s", ""), 0)


class StatusNotifierItem(TrayTest):
    def test_menu_show_reveals_the_splash_and_quit_ends_everything(self):
        app = self.start_app(SERVER_STILL_STARTING)
        server = self.server_pid()
        # The watcher turns up after the application: it registers when it does.
        self.start_watcher()
        item = self.registered_item()

        self.assertEqual(item.property("Id"), "main-tray")
        self.assertEqual(item.property("Title"), "")
        self.assertFalse(item.property("ItemIsMenu"))
        [(width, height, pixels)] = item.property("IconPixmap")
        self.assertEqual((width, height, len(pixels)), (32, 32, 4096))
        entries = item.menu_entries()
        self.assertEqual([properties["label"] for _, properties in entries], ["Show Orvanta", "Quit"])
        self.assertTrue(all(properties["enabled"] for _, properties in entries))
        self.assertFalse(any("type" in properties for _, properties in entries), "no separator")

        self.assertEqual(self.desktop.visible_windows("Orvanta"), [])
        item.click("Show Orvanta")
        window = self.desktop.wait_for_window("Orvanta")
        wait_until(lambda: self.shows_splash(window), what="the splash page")

        item.click("Quit")
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))
        wait_until(lambda: not process_alive(server), timeout=5, what="the server to be gone")
        self.assertEqual(self.desktop.visible_windows("Server didn't start"), [])

    def test_left_click_shows_and_focuses_but_leaves_a_minimised_window_alone(self):
        self.start_watcher()
        app = self.start_app(SERVER_STILL_STARTING)
        item = self.registered_item()

        # The item does not say ItemIsMenu (asserted above): panels that honour
        # it open the menu themselves and never send the click that shows the
        # window. So a left click (Activate) comes to the item, which shows the
        # window and opens the menu there itself, as the left button's release
        # does on every tray icon.
        menus_before = popup_menus(self.desktop)
        item.item("Activate", "(ii)", 40, 40)
        wait_until(lambda: len(popup_menus(self.desktop)) > len(menus_before), what="the menu to open")
        # Closed before the window is looked for: the menu's own window bears the name too.
        dismiss_menus(self.desktop, menus_before)
        window = self.desktop.wait_for_window("Orvanta")
        wait_until(lambda: self.is_active(window), what="the window to take the focus")

        self.desktop.run(["xdotool", "windowminimize", "--sync", str(window)], check=True)
        wait_until(lambda: self.is_minimized(window), what="the window to be minimised")
        item.item("Activate", "(ii)", 40, 40)
        wait_until(lambda: len(popup_menus(self.desktop)) > len(menus_before), what="the menu to open")
        dismiss_menus(self.desktop, menus_before)
        item.click("Show Orvanta")
        time.sleep(1)
        self.assertTrue(self.is_minimized(window), "show and focus leave a minimised window minimised")

        second = self.desktop.launch()
        self.assertEqual(self.wait_exit(second), 0)
        wait_until(lambda: not self.is_minimized(window) and self.is_active(window),
                   what="a second launch to restore and focus the window")

        # Closing the window ends the application although the icon is still there.
        server = self.server_pid()
        self.desktop.close_window(window)
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))
        wait_until(lambda: not process_alive(server), timeout=5, what="the server to be gone")


class XEmbedFallback(TrayTest):
    def start_in_tray(self):
        tray_host = self.desktop._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                         "--height", "24", "--SetDockType", "true"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app = self.start_app(SERVER_STILL_STARTING)
        icon = wait_until(lambda: find_embedded_icon(self.desktop), what="the icon in the tray")
        return tray_host, app, icon

    def test_left_release_shows_the_window_and_opens_the_menu_as_right_release_does(self):
        tray_host, app, icon = self.start_in_tray()

        menus_before = popup_menus(self.desktop)
        self.desktop.run(["xdotool", "mousemove", "--window", str(icon), "8", "8", "click", "1"], check=True)
        wait_until(lambda: len(popup_menus(self.desktop)) > len(menus_before), what="the menu to open")
        dismiss_menus(self.desktop, menus_before)
        window = self.desktop.wait_for_window("Orvanta")
        wait_until(lambda: self.shows_splash(window), what="the splash page")

        self.desktop.run(["xdotool", "mousemove", "--window", str(icon), "8", "8", "click", "3"], check=True)
        wait_until(lambda: len(popup_menus(self.desktop)) > len(menus_before), what="the menu to open")
        self.assertIsNone(app.poll())
        self.assertIsNone(tray_host.poll())

    def test_a_press_released_away_from_the_icon_does_nothing(self):
        tray_host, app, icon = self.start_in_tray()
        for button in ("1", "3"):
            with self.subTest(button=button):
                self.desktop.run(["xdotool", "mousemove", "--window", str(icon), "8", "8", "mousedown", button,
                                  "mousemove", "700", "600", "mouseup", button], check=True)
                time.sleep(1.5)
                self.assertEqual(self.desktop.visible_windows("Orvanta"), [])
                self.assertEqual(popup_menus(self.desktop), [])
        # The icon itself still answers a click released over it.
        self.desktop.run(["xdotool", "mousemove", "--window", str(icon), "8", "8", "click", "1"], check=True)
        wait_until(lambda: popup_menus(self.desktop), what="the menu to open")
        dismiss_menus(self.desktop, [])
        self.desktop.wait_for_window("Orvanta")
        self.assertIsNone(app.poll())
        self.assertIsNone(tray_host.poll())


def find_embedded_icon(desktop):
    """The window trayer embedded for the application (a GtkPlug), by its owner's pid."""
    app_pids = {str(p.pid) for p in desktop.processes if getattr(p, "is_app", False)}
    listing = desktop.run(["xdotool", "search", "--onlyvisible", "--classname", "."]).stdout.split()
    for window in listing:
        pid = desktop.run(["xdotool", "getwindowpid", window]).stdout.strip()
        name = desktop.run(["xdotool", "getwindowname", window]).stdout.strip()
        width, height = desktop.geometry(int(window))
        if pid in app_pids and name != "Orvanta" and width <= 64 and height <= 64:
            return int(window)
    return None


def popup_menus(desktop):
    """Visible override-redirect windows of the application (GTK menus are).
    Read with xwininfo, whose X library reaches this desktop's X server by its
    abstract socket, which is private to the test's network namespace, rather
    than by the socket file in /tmp, which other test runs may share."""
    listing = desktop.run(["xwininfo", "-root", "-children"]).stdout
    found = []
    for match in re.finditer(r"^\s+(0x[0-9a-f]+) .*\s(\d+)x(\d+)[+-]", listing, re.MULTILINE):
        window, width, height = int(match.group(1), 16), int(match.group(2)), int(match.group(3))
        if width <= 40 or height <= 20:
            continue
        details = desktop.run(["xwininfo", "-id", str(window)]).stdout
        if "Override Redirect State: yes" in details and "Map State: IsViewable" in details:
            found.append(window)
    return found


def dismiss_menus(desktop, menus_before):
    """Closes the open menu with Escape, as a user would."""
    desktop.run(["xdotool", "key", "Escape"], check=True)
    wait_until(lambda: popup_menus(desktop) == menus_before, what="the menu to close")


class NoTrayAtAll(TrayTest):
    def test_the_application_runs_without_any_tray(self):
        app = self.start_app()
        window = self.desktop.wait_for_window("Orvanta")
        self.desktop.close_window(window)
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))
        self.assertNotIn("tray", self.desktop.output(app).lower())


class NoSessionBus(TrayTest):
    bus = False

    def test_without_a_session_bus_the_application_still_starts_quietly(self):
        app = self.start_app()
        window = self.desktop.wait_for_window("Orvanta")
        self.desktop.close_window(window)
        self.assertEqual(self.wait_exit(app), 0)
        self.assertEqual(self.desktop.output(app), "")


if __name__ == "__main__":
    harness.main()
