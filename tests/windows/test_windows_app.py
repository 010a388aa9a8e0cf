"""The Windows program under Wine: what a user sees of it (windows, message
boxes, the notification-area icon) and how it ends. The test build carries a
stand-in for the web view (WebView2 cannot run under Wine); the missing-runtime
case runs the product itself."""
import json
import os
import re
import subprocess
import unittest

from wine_harness import PRODUCT, STAND_IN, WineTest, fixture_server, wait_until, windows_path

# Without a server beside it (or a way to start one) the launch fails.
LAUNCH_FAILED_TITLE = "Failed to start Orvanta"
LAUNCH_FAILED_PREFIX = "Could not launch the embedded server: "
RUNTIME_MISSING_TITLE = "Orvanta can't start"
U = "\ufffd"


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
        try:
            wait_until(lambda: len(running()) == 1, timeout=180, what="all launches but one to end")
        except AssertionError as timed_out:
            # Seen once in CI, never here: say which launches stayed and what they showed.
            left = running()
            raise AssertionError(f"{timed_out}: {len(left)} still running; main windows {self.session.windows()}; "
                                 f"their output: {[app.output_text()[-400:] for app in left]}") from None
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
    def docked_icon_centre(self):
        """Where trayer shows the program's icon (Wine docks it there), if it does."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.session.env, capture_output=True,
                              text=True).stdout.splitlines()
        panel = [n for n, line in enumerate(tree) if '"panel"' in line]
        docked = [line for line in tree[panel[0]:] if "explorer.exe" in line] if panel else []
        if not docked:
            return None
        width, height, x, y = (int(v) for v in re.search(
            r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", docked[0]).groups())
        return x + width // 2, y + height // 2

    def tray_icon_centre(self):
        return wait_until(self.docked_icon_centre, timeout=60, what="the icon in the notification area")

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


    def test_the_icon_comes_back_when_the_notification_area_does(self):
        self.session.start_tray_host()
        app = self.session.launch(self.session.install())
        self.session.dialog_text(LAUNCH_FAILED_TITLE)
        self.tray_icon_centre()
        # The icon lost, as when Explorer restarts...
        self.assertEqual(self.session.probe("untray", "OrvantaTray")[0], 0)
        wait_until(lambda: self.docked_icon_centre() is None, what="the icon gone")
        # ...and its "TaskbarCreated" once it is back: the icon is added again.
        self.assertEqual(self.session.probe("taskbar-created", "OrvantaTray")[0], 0)
        self.tray_icon_centre()
        self.session.dismiss(LAUNCH_FAILED_TITLE)
        self.assertExits(app, 1)


class WithFixtureServer(WineTest):
    """The program with the fixture server beside it as its server, behaviour
    chosen through the environment, which the server inherits. Installed in
    a folder whose name has a space and letters beyond ASCII, as a user's
    may."""

    install_folder = "Orvanta für Ärzte"

    def setUp(self):
        server = fixture_server()
        if not server:
            self.skipTest("no fixture server built for Windows in this build")
        super().setUp()
        self.program = self.session.install(server=server, folder=self.install_folder)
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
        cases = [  # the server's exit status, dialog title, the message's text (a prefix for code 1)
            (1, "Orvanta couldn't start", "The embedded server crashed during boot.\n\nThis is usually a packaging "
             "issue (e.g. a missing native module). Please attach the sidecar log when reporting:\n\n"),
            (2, "Port 4890 in use", "Orvanta can't start because port 4890 is already in use.\n\nQuit the "
             "conflicting Orvanta (or npm CLI) instance and try again."),
            (7, "Orvanta stopped", "The embedded server exited unexpectedly (code 7). Please relaunch."),
            # A process ends with an unsigned 32-bit status; an access
            # violation's, 0xC0000005, is shown as the signed number it is.
            (0xC0000005, "Orvanta stopped",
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

    def log_bytes(self, path):
        try:
            with open(path, "rb") as log:
                return log.read()
        except FileNotFoundError:
            return b""

    def test_the_log_holds_the_same_records_as_on_linux_appended_run_after_run(self):
        log = os.path.join(self.session.home, "Library", "Logs", "Orvanta", "sidecar.log")
        runs = [  # what the server prints, the records
            ("ill-formed UTF-8, one U+FFFD per maximal subpart",
             {"FIXTURE_STDOUT_HEX": (b"\xf0\x80\x80\n\xe2\x82A\n\xc0\xaf\n\xff\n" + "café € 😀\n".encode()).hex()},
             f"[out] {U * 3}\n[out] {U}A\n[out] {U * 2}\n[out] {U}\n[out] café € 😀\n"),
            ("Windows line ends, white space, no line end at the end",
             {"FIXTURE_STDOUT_HEX": b"crlf\r\nlf\n \t \r\n  indented  \r\nno line end".hex()},
             "[out] crlf\n[out] lf\n[out] \n[out]   indented\n[out] no line end\n"),
            ("a carriage return read on its own ends a line",
             {"FIXTURE_STDOUT_CHUNKS": ",".join(c.hex() for c in (b"before", b"\r", b"after\r\n")),
              "FIXTURE_CHUNK_DELAY_MS": "400"},
             "[out] before\n[out] after\n"),
            ("standard error",
             {"FIXTURE_STDOUT_HEX": b"to stdout\r\n".hex(), "FIXTURE_STDERR_HEX": b"to stderr  \r\n".hex()},
             "[out] to stdout\n[err] to stderr\n"),
        ]
        everything = b""
        for name, env, records in runs:
            with self.subTest(name):
                before = self.log_bytes(log)
                app = self.launch(FIXTURE_QUIET=1, FIXTURE_EXIT_CODE=0, **env)
                self.assertExits(app, 0)
                after = self.log_bytes(log)
                self.assertEqual(after[:len(before)], before, "earlier records stay as they were")
                self.assertEqual(after[len(before):].decode("utf-8"), records)
                everything += records.encode()
        self.assertEqual(self.log_bytes(log), everything)

    def test_without_home_the_log_goes_to_tmp_on_the_current_drive_or_else_to_a_private_place(self):
        # Started in the install folder with HOME unset: "/tmp\Library\..." is on C:.
        start_in = self.session.drive_c(self.install_folder)
        shared = self.session.drive_c("tmp", "Library", "Logs", "Orvanta", "sidecar.log")
        app = self.session.launch(self.program, {"HOME": None, "FIXTURE_QUIET": "1", "FIXTURE_EXIT_CODE": "1",
                                                 "FIXTURE_STDOUT_HEX": b"to C:\r\n".hex()}, cwd=start_in)
        self.assertEqual(self.session.dialog_text("Orvanta couldn't start").rsplit("\n", 1)[-1],
                         "/tmp\\Library\\Logs\\Orvanta\\sidecar.log")
        self.session.dismiss("Orvanta couldn't start")
        self.assertExits(app, 1)
        self.assertEqual(self.log_bytes(shared), b"[out] to C:\n")
        # Someone else's "\tmp\Library" (here a file in its place): the log
        # goes to the user's own local application data, and the dialog says so.
        os.rename(self.session.drive_c("tmp", "Library"), self.session.drive_c("tmp", "moved"))
        with open(self.session.drive_c("tmp", "Library"), "w") as planted:
            planted.write("planted\n")
        local = self.session.variable("LOCALAPPDATA")
        self.assertTrue(local and local.startswith("C:\\"), local)
        app = self.session.launch(self.program, {"HOME": None, "FIXTURE_QUIET": "1", "FIXTURE_EXIT_CODE": "1",
                                                 "FIXTURE_STDOUT_HEX": b"to a private place\r\n".hex()},
                                  cwd=start_in)
        self.assertEqual(self.session.dialog_text("Orvanta couldn't start").rsplit("\n", 1)[-1],
                         local + "\\Orvanta\\sidecar.log")
        self.session.dismiss("Orvanta couldn't start")
        self.assertExits(app, 1)
        private = self.session.drive_c(*local[3:].split("\\"), "Orvanta", "sidecar.log")
        self.assertEqual(self.log_bytes(private), b"[out] to a private place\n")
        with open(self.session.drive_c("tmp", "Library")) as planted:
            self.assertEqual(planted.read(), "planted\n")

    def test_server_and_its_helper_end_with_the_program_however_it_ends(self):
        def close(app):
            self.session.probe("close", "OrvantaWindow")
            self.assertExits(app, 0)

        def kill(app):
            # TerminateProcess: nothing of ours runs any more, the system
            # closes our handles, the job's last among them.
            self.session.kill(STAND_IN)
            app.wait(60)

        for name, end in [("window closed", close), ("killed by force", kill)]:
            with self.subTest(name):
                helper_pid = os.path.join(self.session.root, f"helper-{name}.pid")
                app = self.launch(FIXTURE_HEALTH=200, FIXTURE_GRANDCHILD=1,
                                  FIXTURE_GRANDCHILD_PID_FILE=windows_path(helper_pid))
                wait_until(lambda: "http://127.0.0.1:4890/" in self.navigated(), timeout=60,
                           what="the switch to the gateway")
                wait_until(lambda: os.path.exists(helper_pid), what="the server's helper started")
                self.assertEqual(self.session.count("orvanta-server.exe"), 2, "the server and its helper run")
                end(app)
                wait_until(lambda: self.session.count("orvanta-server.exe") == 0, timeout=30,
                           what="the server and its helper ended")
                self.assertEqual(self.session.count(STAND_IN), 0)
                os.unlink(self.navigations)

    def test_a_launch_right_after_closing_waits_and_becomes_the_instance(self):
        # The closing instance refuses the hand-over: the launch waits until
        # it has gone and then runs on as the instance, with its own server.
        app = self.launch(FIXTURE_HEALTH=200)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                wait_until(lambda: [w[0] for w in self.session.windows()] == [True], timeout=60,
                           what="the instance's window shown")
                self.session.probe("close", "OrvantaWindow")
                relaunch = self.launch(FIXTURE_HEALTH=200)
                self.assertExits(app, 0)
                wait_until(lambda: self.session.count("orvanta-server.exe") == 1 and
                           [w[0] for w in self.session.windows()] == [True], timeout=60,
                           what="the new launch running as the instance, with its server")
                self.assertIsNone(relaunch.process.poll(), relaunch.output_text())
                app = relaunch
        self.session.probe("close", "OrvantaWindow")
        self.assertExits(app, 0)
        self.assertNoServerLeft()

    def test_a_failing_message_loop_is_reported_and_ends_with_1(self):
        # Wine fails GetMessageW over a hand-over message this large.
        app = self.launch(FIXTURE_HEALTH=200)
        wait_until(lambda: [w[0] for w in self.session.windows()] == [True], timeout=60, what="the window shown")
        self.session.probe("copydata", "app.orvanta.desktop-sic", "1542", str(2 * 1024 * 1024))
        status = app.wait(60)
        self.assertFalse(app.crashed(), app.output_text())
        self.assertEqual(status, 1, app.output_text())
        self.assertIn("the message loop failed", app.output_text())
        wait_until(lambda: self.session.count("orvanta-server.exe") == 0, timeout=30, what="the server ended")

    def test_restart_starts_the_program_again_with_a_new_server(self):
        splash, gateway = "orvanta://localhost/splash.html", "http://127.0.0.1:4890/"
        app = self.launch(ORVANTA_STAND_IN_CALL="process/restart", FIXTURE_HEALTH=200)
        self.assertExits(app, 0)
        # The program runs again, in a process of its own: a second splash
        # page, then the gateway, which only a running server can bring.
        wait_until(lambda: self.navigated().count(splash) == 2 and self.navigated()[-1] == gateway, timeout=60,
                   what="the restarted program on the gateway")
        self.assertEqual(self.session.count(STAND_IN), 1)
        self.assertEqual(self.session.count("orvanta-server.exe"), 1, "the first server is gone")
        self.session.probe("close", "OrvantaWindow")
        wait_until(lambda: self.session.count(STAND_IN) == 0, what="the restarted program ended")
        self.assertNoServerLeft()

    def test_the_server_sees_the_programs_path_with_no_unix_folders_added(self):
        # A PATH of several entries, one with a non-ASCII name: kept whole
        # and exactly, with nothing joined to its last entry.
        env_file = os.path.join(self.session.root, "server-env.json")
        self.session.env["WINEPATH"] = "C:\\Werkzeuge für Ä"
        app_path = self.session.variable("PATH")
        self.assertTrue(app_path.startswith("C:\\Werkzeuge für Ä;C:\\windows"), app_path)
        app = self.launch(FIXTURE_EXIT_CODE=0, FIXTURE_ENV_FILE=windows_path(env_file))
        self.assertExits(app, 0)
        with open(env_file, encoding="utf-8") as f:
            seen = json.load(f)
        # The app's PATH, then ";" and the extra entries that are Windows
        # folders: none of them is, they all name Unix folders.
        self.assertEqual(seen["PATH"], app_path)


if __name__ == "__main__":
    unittest.main()
