"""Orvanta on GNOME's compositor (mutter, headless) on Wayland: the window
comes up on the gateway under the application's identifier; a second launch
or a panel's click that carries a token the compositor issued for a user's
input brings the running window to the front, and one without such a token
leaves the focus where the user put it."""

import json
import os
import re
import time

import harness
from harness import REPORT_SCRIPT, DesktopTest, read_lines, wait_until

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
APP_ID = "app.orvanta.desktop"
REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"
# Linux input event codes, as the compositor's remote input takes them.
KEY_LEFTSHIFT, KEY_A = 42, 30

# The gateway page tells, each time it changes, whether it has the focus,
# which it has only while the compositor keeps its window activated.
FOCUS_PAGE = REPORT_SCRIPT + """<script>
report('page=loaded');
let focused = null;
function tell() {
  if (document.hasFocus() === focused) return;
  focused = document.hasFocus();
  report('focused=' + focused);
}
addEventListener('focus', tell);
addEventListener('blur', tell);
setInterval(tell, 100);
tell();
</script>"""


class GnomeWayland(DesktopTest):
    wayland = True

    def setUp(self):
        super().setUp()
        self.report = self.path("report")
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.addCleanup(self.bus.close_sync, None)

    def start_app(self, env=None):
        app = self.desktop.launch(env={"FIXTURE_REPORT_FILE": self.report, **(env or {})})
        self.addCleanup(lambda: app.poll() is None and app.kill())
        self.wait_gateway_page(self.report)
        return app

    # -- a user at the keyboard, through the compositor's remote input --------
    def call(self, path, interface, method, signature=None, *args):
        parameters = GLib.Variant(signature, args) if signature else None
        reply = self.bus.call_sync(REMOTE_DESKTOP, path, interface, method, parameters, None,
                                   Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack() if reply else None

    def start_keyboard(self):
        """A remote-desktop session, whose keyboard is the seat's only one.
        The compositor adds the keyboard to the seat with its first key, and
        until then no window can have the keyboard focus: one Shift press
        before any window is up."""
        wait_until(lambda: self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", GLib.Variant("(s)", (REMOTE_DESKTOP,)), None,
                                              Gio.DBusCallFlags.NONE, 5000, None).unpack()[0],
                   what="the compositor's remote input on the bus")
        self.session = self.call("/org/gnome/Mutter/RemoteDesktop", REMOTE_DESKTOP, "CreateSession")[0]
        self.call(self.session, REMOTE_DESKTOP + ".Session", "Start")
        self.press(KEY_LEFTSHIFT)

    def press(self, keycode):
        for pressed in (True, False):
            self.call(self.session, REMOTE_DESKTOP + ".Session", "NotifyKeyboardKeycode", "(ub)", keycode, pressed)

    # -- a launcher of the test's own, in front of the application --------------
    def start_launcher(self):
        self.launcher_focus, self.launcher_token = self.path("launcher-focus"), self.path("launcher-token")
        with open(self.path("launcher.err"), "wb") as log:
            self.desktop._spawn(["/usr/bin/python3", os.path.join(HERE, "wayland_launcher.py"), self.launcher_token,
                                 self.launcher_focus], stdout=log, stderr=log)
        wait_until(lambda: self.launcher_has_focus(), timeout=30, what="the launcher to take the focus")

    def launcher_has_focus(self):
        return (read_lines(self.launcher_focus) or ["inactive"])[-1] == "active"

    def token_from_a_key_press(self):
        """The token the launcher got for a key the user pressed in it."""
        if os.path.exists(self.launcher_token):
            os.unlink(self.launcher_token)
        self.press(KEY_A)

        def token():
            try:
                with open(self.launcher_token) as written:
                    return written.read()
            except FileNotFoundError:
                return None
        return wait_until(token, timeout=30, what="the launcher's activation token")

    # -- the application's window, as its page sees it ---------------------------
    def page_focused(self):
        states = [line for line in read_lines(self.report) if line.startswith("focused=")]
        return states[-1] == "focused=true" if states else None

    def wait_page_focus(self, focused):
        wait_until(lambda: self.page_focused() is focused, timeout=30,
                   what="the window to " + ("take" if focused else "lose") + " the focus")

    def app_in_the_background(self, env=None):
        """The application up and shown, then a launcher in front of it."""
        self.start_keyboard()
        app = self.start_app(dict(self.gateway_pages({"/": {"body": FOCUS_PAGE}}), **(env or {})))
        self.wait_page_focus(True)
        self.start_launcher()
        self.wait_page_focus(False)
        return app

    # -- the tests ---------------------------------------------------------------
    def test_the_window_reaches_the_gateway_under_the_entry_name_and_bad_tokens_are_dropped(self):
        app = self.start_app(env={"WAYLAND_DEBUG": "client"})
        app_ids = re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', self.desktop.output(app))
        self.assertEqual(set(app_ids), {APP_ID}, "the app id the compositor is given is the desktop entry's name")

        # What is not a token of this compositor changes nothing and harms
        # nothing; what could not be a token at all is dropped on the way.
        for tokens in ({}, {"XDG_ACTIVATION_TOKEN": "not-a-token-of-this-compositor"},
                       {"XDG_ACTIVATION_TOKEN": "A" * 100_000, "DESKTOP_STARTUP_ID": "B" * 100_000},
                       {"XDG_ACTIVATION_TOKEN": "line\nbreak", "DESKTOP_STARTUP_ID": "\u00e9t\u00e9"}):
            with self.subTest(tokens={key: value[:40] for key, value in tokens.items()}):
                second = self.desktop.launch(env=tokens)
                self.assertEqual(self.wait_exit(second), 0, self.desktop.output(second))
        self.assertIsNone(app.poll(), self.desktop.output(app)[-2000:])

    def test_a_second_launch_brings_the_window_forward_only_with_a_token_for_the_users_input(self):
        def second_launch(app, token):
            env = {"XDG_ACTIVATION_TOKEN": token} if token else {}
            second = self.desktop.launch(env=env)
            self.assertEqual(self.wait_exit(second), 0, self.desktop.output(second))
        self.check_activation(second_launch)

    def test_a_panels_click_brings_the_window_forward_only_with_a_token_for_the_users_input(self):
        registrations = self.path("registrations")
        self.desktop._spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), registrations])
        wait_until(lambda: os.path.exists(registrations), what="the watcher")

        def panel_click(app, token):
            item = self.tray_item(registrations)
            if token:
                item("ProvideXdgActivationToken", "(s)", token)
            item("Activate", "(ii)", 40, 40)
        self.check_activation(panel_click)

    # -- what they share -----------------------------------------------------------
    def check_activation(self, activate):
        """`activate(app, token)` asks the running instance for its window, as
        a user's action does: without a token, with a well-made token this
        compositor never issued, and with the one the launcher got for the
        user's key press. Only the last may take the focus from the launcher."""
        app = self.app_in_the_background(env={"ORVANTA_LOG": "info"})
        used = "forward with the launch's activation token"
        for token in (None, "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f_TIME0"):
            with self.subTest(token=token):
                uses = self.desktop.output(app).count(used)
                activate(app, token)
                if token:
                    wait_until(lambda: self.desktop.output(app).count(used) > uses, what="the app to use the token")
                self.assert_stays_in_the_background()
        activate(app, self.token_from_a_key_press())
        self.wait_page_focus(True)
        wait_until(lambda: not self.launcher_has_focus(), what="the launcher to lose the focus")
        self.assertIsNone(app.poll(), self.desktop.output(app)[-2000:])

    def assert_stays_in_the_background(self, seconds=2.0):
        """The launcher keeps the focus for a while: what the compositor
        refuses, it refuses at once, so a window that was to come forward
        would have by then."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertIs(self.page_focused(), False, "the window took the focus")
            self.assertTrue(self.launcher_has_focus(), "the launcher lost the focus")
            time.sleep(0.1)

    def tray_item(self, registrations):
        """Calls the application's tray item as the panel does."""
        service = wait_until(lambda: [json.loads(line)["service"] for line in read_lines(registrations) if line],
                             what="the item's registration")[0]

        def call(method, signature, *args):
            self.bus.call_sync(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                               GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE, 5000, None)
        return call

if __name__ == "__main__":
    harness.main()
