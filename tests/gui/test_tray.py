"""The tray icon as a desktop's panel sees it: a StatusNotifierItem with its
D-Bus menu when a watcher is on the bus, an XEmbed icon in a tray host when
not (on X11; on Wayland the item waits for a watcher), and nothing at all (yet
a working application) when neither exists. Also the icons panels and window
managers draw, and the activation tokens panels hand over."""

import json
import os
import re
import subprocess
import shutil
import time

import harness
from harness import DesktopTest, near, process_alive, wait_until

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
ICONS = os.path.join(HERE, "..", "..", "icons")
APP_ID = "app.orvanta.desktop"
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

    def registered_item(self, nth=0):
        """The item of the nth registration the watcher saw (one per launch)."""
        def registration():
            if not os.path.exists(self.registrations):
                return None
            with open(self.registrations) as lines:
                entries = [json.loads(line) for line in lines if line.strip()]
            return entries[nth] if len(entries) > nth else None
        entry = wait_until(registration, what="the item's registration")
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

    def install_themed_icon(self, side):
        """The application's icon in the user's hicolor theme, as a package
        puts it there, at one size only (so that its use is recognisable)."""
        folder = os.path.join(self.desktop.env["XDG_DATA_HOME"], "icons", "hicolor", f"{side}x{side}", "apps")
        os.makedirs(folder)
        shutil.copy(os.path.join(ICONS, f"{side}x{side}.png"), os.path.join(folder, APP_ID + ".png"))

    def window_icon_sizes(self, window):
        """The sizes in the window's _NET_WM_ICON, as window managers read them."""
        icon = self.desktop.run(["xprop", "-id", str(window), "_NET_WM_ICON"]).stdout
        return sorted(int(side) for side, _ in re.findall(r"Icon \((\d+) x (\d+)\)", icon))

    def user_time(self, window):
        value = self.desktop.run(["xprop", "-id", str(window), "_NET_WM_USER_TIME"]).stdout
        match = re.search(r"= (\d+)", value)
        return int(match.group(1)) if match else None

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
        self.install_themed_icon(48)
        app = self.start_app(SERVER_STILL_STARTING)
        server = self.server_pid()
        # The watcher turns up after the application: it registers when it does.
        self.start_watcher()
        item = self.registered_item()

        self.assertEqual(item.property("Id"), "main-tray")
        self.assertEqual(item.property("Title"), "")
        self.assertFalse(item.property("ItemIsMenu"))
        # Installed, the theme's icon by name; beside it several sizes, the
        # built-in 32x32 image among them, for panels without that theme.
        self.assertEqual(item.property("IconName"), APP_ID)
        pixmaps = {width: (height, len(pixels)) for width, height, pixels in item.property("IconPixmap")}
        self.assertEqual(sorted(pixmaps), [16, 24, 32, 48, 64])
        self.assertTrue(all(pixmaps[side] == (side, side * side * 4) for side in pixmaps))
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


    def test_icons_come_in_every_size_when_the_theme_has_none(self):
        # Not installed: no name for the panel to look up, and the window
        # carries the compiled-in sizes itself.
        self.start_watcher()
        app = self.start_app(SERVER_STILL_STARTING)
        item = self.registered_item()
        self.assertEqual(item.property("IconName"), "")
        self.assertEqual(sorted(width for width, _, _ in item.property("IconPixmap")), [16, 24, 32, 48, 64])
        item.click("Show Orvanta")
        window = self.desktop.wait_for_window("Orvanta")
        # Given 16 to 256 pixels; GDK's X11 backend leaves the 256 one out of the property.
        self.assertEqual(self.window_icon_sizes(window), [16, 32, 48, 64, 128])
        self.assertIsNone(app.poll())

    def test_the_window_uses_the_themed_icon_when_installed(self):
        self.install_themed_icon(24)  # a size the compiled-in set for windows lacks
        app = self.start_app(SERVER_STILL_STARTING)
        self.start_watcher()
        self.registered_item().click("Show Orvanta")
        window = self.desktop.wait_for_window("Orvanta")
        self.assertEqual(self.window_icon_sizes(window), [24])
        self.assertIsNone(app.poll())

    def test_a_token_the_panel_provides_goes_with_its_next_click_and_a_bad_one_is_dropped(self):
        # On X11 a token carries the time of the user's click ("_TIME<n>"),
        # which GTK gives the window manager as the window's user time when
        # it shows the window with that token.
        self.start_watcher()
        cases = [("orvanta-panel-token_TIME1000000001", "Activate", True),
                 ("orvanta-panel-token_TIME1000000002", "Show Orvanta", True),
                 ("A" * 600 + "_TIME1000000003", "Activate", False),
                 ("tab\tinside_TIME1000000004", "Activate", False),
                 ("\u00e9t\u00e9_TIME1000000005", "Show Orvanta", False)]
        for launch, (token, click, used) in enumerate(cases):
            with self.subTest(token=token[-30:], click=click):
                app = self.start_app(SERVER_STILL_STARTING)
                item = self.registered_item(launch)
                item.item("ProvideXdgActivationToken", "(s)", token)
                if click == "Activate":
                    menus_before = popup_menus(self.desktop)
                    item.item("Activate", "(ii)", 40, 40)
                    wait_until(lambda: len(popup_menus(self.desktop)) > len(menus_before), what="the menu to open")
                    dismiss_menus(self.desktop, menus_before)
                else:
                    item.click(click)
                window = self.desktop.wait_for_window("Orvanta")
                wait_until(lambda: self.is_active(window), what="the window to take the focus")
                user_time = self.user_time(window)
                item.click("Quit")
                self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))
                self.assertEqual(user_time == int(token.rsplit("_TIME", 1)[1]), used)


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


class WaylandWithoutWatcher(TrayTest):
    wayland = True

    def test_the_item_waits_quietly_for_a_watcher_and_takes_clicks_quietly(self):
        report = self.path("report")
        app = self.start_app({"FIXTURE_REPORT_FILE": report})
        self.wait_gateway_page(report)
        # Wayland has no XEmbed tray: nothing is tried, so GTK has nothing to complain of.
        self.assertNotRegex(self.desktop.output(app), r"Gtk-(CRITICAL|WARNING)")
        self.start_watcher()
        item = self.registered_item()
        self.assertEqual(item.property("Id"), "main-tray")
        # A panel's click with a token that is not this compositor's: nothing
        # breaks, and no menu is forced onto a spot Wayland cannot place it.
        item.item("ProvideXdgActivationToken", "(s)", "not-this-compositors-token")
        item.item("Activate", "(ii)", 40, 40)
        item.click("Show Orvanta")
        item.property("Id")  # both handled
        self.assertNotRegex(self.desktop.output(app), r"Gtk-(CRITICAL|WARNING)|Gdk-(CRITICAL|WARNING)")
        self.assertIsNone(app.poll())


if __name__ == "__main__":
    harness.main()
