"""The Windows program under Wine: what a user sees of it (windows, message
boxes, the notification-area icon) and how it ends. The test build carries a
stand-in for the web view (WebView2 cannot run under Wine); the missing-runtime
case runs the product itself."""
import os
import re
import subprocess
import unittest

from wine_harness import PRODUCT, STAND_IN, WineTest, fixture_server, wait_until, windows_path

# Without a server beside it (or a way to start one) the launch fails.
LAUNCH_FAILED_TITLE = "Failed to start Orvanta"
LAUNCH_FAILED_PREFIX = "Could not launch the embedded server: "
RUNTIME_MISSING_TITLE = "Orvanta can't start"


class MissingWebViewRuntime(WineTest):
    def test_the_product_names_what_to_install_and_exits_1_having_started_nothing(self):
        app = self.session.launch(self.session.install(PRODUCT))
        text = self.session.dialog_text(RUNTIME_MISSING_TITLE)
        self.assertIn("Microsoft Edge WebView2 Runtime", text)
        self.assertIn("https://go.microsoft.com/fwlink/p/?LinkId=2124703", text)
        # Asked before anything else: no window, no icon, no server.
        self.assertEqual(self.session.windows(), [])
        self.assertEqual(self.session.windows("OrvantaTray"), [])
        self.assertEqual(self.session.count("orvanta-server.exe"), 0)
        self.session.dismiss(RUNTIME_MISSING_TITLE)
        self.assertExits(app, 1)


class LaunchFailure(WineTest):
    def test_dialog_text_exit_code_and_the_hidden_main_window(self):
        app = self.session.launch(self.session.install())
        text = self.session.dialog_text(LAUNCH_FAILED_TITLE)
        self.assertTrue(text.startswith(LAUNCH_FAILED_PREFIX), text)
        self.assertGreater(len(text), len(LAUNCH_FAILED_PREFIX), "the system's reason follows the prefix")
        # Window "main": created hidden, titled, with its client area.
        [(visible, _, _, width, height, title)] = self.session.windows()
        self.assertEqual((visible, width, height, title), (False, 1280, 800, "Orvanta"))
        # Made smaller than its minimum, it keeps the minimum.
        self.session.probe("resize", "OrvantaWindow", "300", "200")
        [(_, _, _, width, height, _)] = self.session.windows()
        self.assertEqual((width, height), (900, 600))
        self.session.dismiss(LAUNCH_FAILED_TITLE)
        self.assertExits(app, 1)


class SingleInstance(WineTest):
    def test_twenty_simultaneous_launches_leave_one_which_the_others_bring_forward(self):
        program = self.session.install()
        launches = [self.session.launch(program) for _ in range(20)]
        running = lambda: [app for app in launches if app.process.poll() is None]
        wait_until(lambda: len(running()) == 1, timeout=180, what="all launches but one to end")
        for app in launches:
            if app.process.poll() is not None:
                self.assertExits(app, 0)
        self.assertEqual(self.session.count(STAND_IN), 1)
        [instance] = running()
        # The hand-overs reached the instance: its window is shown.
        wait_until(lambda: [w[0] for w in self.session.windows()] == [True], timeout=60,
                   what="the instance's window shown")
        # A later launch hands over too, ends with 0, and passes its right to
        # the foreground on: the window comes in front of the dialog.
        self.assertExits(self.session.launch(program), 0)
        wait_until(lambda: [w[:3] for w in self.session.windows()] == [(True, False, True)], timeout=60,
                   what="the instance's window shown in front")
        self.assertEqual(self.session.count(STAND_IN), 1)
        self.session.dismiss(LAUNCH_FAILED_TITLE)
        self.assertExits(instance, 1)


class Tray(WineTest):
    def tray_icon_centre(self):
        """Where trayer shows the program's icon (Wine docks it there)."""
        def find():
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.session.env, capture_output=True,
                                  text=True).stdout.splitlines()
            panel = [n for n, line in enumerate(tree) if '"panel"' in line]
            docked = [line for line in tree[panel[0]:] if "explorer.exe" in line] if panel else []
            if not docked:
                return None
            width, height, x, y = (int(v) for v in re.search(
                r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", docked[0]).groups())
            return x + width // 2, y + height // 2
        return wait_until(find, timeout=60, what="the icon in the notification area")

    def click(self, x, y, button):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], env=self.session.env,
                       check=True)

    def menu_rect(self):
        def find():
            status, text = self.session.probe("rect", "#32768")
            return tuple(int(v) for v in text.split()[:4]) if status == 0 else None
        return wait_until(find, timeout=30, what="the icon's menu")

    def test_left_click_shows_the_window_and_the_menus_quit_ends_with_0(self):
        self.session.start_tray_host()
        app = self.session.launch(self.session.install())
        self.session.dialog_text(LAUNCH_FAILED_TITLE)
        x, y = self.tray_icon_centre()
        self.assertFalse(self.session.windows()[0][0], "hidden until asked")
        self.click(x, y, 1)
        wait_until(lambda: self.session.windows()[0][0], what="the window shown by a left click")
        self.menu_rect()  # the release opens the menu too
        subprocess.run(["xdotool", "key", "Escape"], env=self.session.env, check=True)
        wait_until(lambda: self.session.probe("rect", "#32768")[0] != 0, what="the menu closed")
        self.click(x, y, 3)
        left, top, right, bottom = self.menu_rect()
        # Two items, "Show Orvanta" above "Quit": the lower half is Quit.
        self.click(left + (right - left) // 2, top + (bottom - top) * 3 // 4, 1)
        self.assertExits(app, 0)


class WithFixtureServer(WineTest):
    """The program with the fixture server beside it as its server, behaviour
    chosen through the environment, which the server inherits."""

    def setUp(self):
        server = fixture_server()
        if not server:
            self.skipTest("no fixture server built for Windows in this build")
        super().setUp()
        self.program = self.session.install(server=server)
        self.navigations = os.path.join(self.session.root, "navigations.txt")

    def launch(self, **fixture):
        env = {"ORVANTA_STAND_IN_NAVIGATIONS": windows_path(self.navigations)}
        env.update({name: str(value) for name, value in fixture.items()})
        return self.session.launch(self.program, env)

    def navigated(self):
        if not os.path.exists(self.navigations):
            return []
        with open(self.navigations) as f:
            return f.read().splitlines()

    def assertNoServerLeft(self):
        self.assertEqual(self.session.count("orvanta-server.exe"), 0)

    def test_switches_to_the_gateway_once_health_answers_and_closing_ends_with_0(self):
        app = self.launch(FIXTURE_HEALTH="503,503,200")
        wait_until(lambda: self.navigated() == ["orvanta://localhost/splash.html", "http://127.0.0.1:4890/"],
                   timeout=60, what="the switch to the gateway")
        wait_until(lambda: [w[0] for w in self.session.windows()] == [True], what="the window shown")
        self.session.probe("close", "OrvantaWindow")
        self.assertExits(app, 0)
        self.assertNoServerLeft()

    def test_server_that_never_answers(self):
        app = self.launch(FIXTURE_HEALTH_OK_AFTER_MS=3600000)
        text = self.session.dialog_text("Server didn't start", timeout=90)
        self.assertEqual(text, "The embedded Orvanta server didn't come up within 15 seconds. Please relaunch the app.")
        self.assertEqual(self.navigated(), ["orvanta://localhost/splash.html"])
        self.session.dismiss("Server didn't start")
        self.assertExits(app, 1)
        self.assertNoServerLeft()

    def test_each_end_of_the_server_and_its_dialog(self):
        cases = [  # exit code, dialog title, the message's text (a prefix for code 1)
            (1, "Orvanta couldn't start", "The embedded server crashed during boot.\n\nThis is usually a packaging "
             "issue (e.g. a missing native module). Please attach the sidecar log when reporting:\n\n"),
            (2, "Port 4890 in use", "Orvanta can't start because port 4890 is already in use.\n\nQuit the "
             "conflicting Orvanta (or npm CLI) instance and try again."),
            (7, "Orvanta stopped", "The embedded server exited unexpectedly (code 7). Please relaunch."),
            # An access violation's status, as Windows reports it: negative.
            (-1073741819, "Orvanta stopped",
             "The embedded server exited unexpectedly (code -1073741819). Please relaunch."),
        ]
        for code, title, message in cases:
            with self.subTest(code=code):
                app = self.launch(FIXTURE_EXIT_CODE=code, FIXTURE_HEALTH_OK_AFTER_MS=3600000)
                text = self.session.dialog_text(title)
                if code == 1:
                    self.assertTrue(text.startswith(message), text)
                    self.assertTrue(text.endswith("sidecar.log"), text)
                else:
                    self.assertEqual(text, message)
                self.session.dismiss(title)
                self.assertExits(app, 1)

    def test_server_ending_with_0_ends_the_program_silently_with_0(self):
        app = self.launch(FIXTURE_EXIT_CODE=0, FIXTURE_HEALTH_OK_AFTER_MS=3600000)
        self.assertExits(app, 0)


if __name__ == "__main__":
    unittest.main()
