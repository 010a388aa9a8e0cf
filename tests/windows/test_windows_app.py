"""The Windows program under Wine: what a user sees of it (windows, message
boxes, the notification-area icon) and how it ends. The test build carries a
stand-in for the web view (WebView2 cannot run under Wine); the missing-runtime
case runs the product itself."""
import os
import re
import subprocess
import unittest

from wine_harness import PRODUCT, STAND_IN, WineTest, wait_until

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


if __name__ == "__main__":
    unittest.main()
