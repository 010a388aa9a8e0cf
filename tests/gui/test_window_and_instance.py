"""The window on its splash page, the single instance and the ways the
application ends, driven from outside like a user would."""

import os
import subprocess
import time

import harness
from harness import DesktopTest, near, wait_until

SOCKET_NAME = "app.orvanta.desktop.sock"
# The server stays "starting" (never healthy), so only our own requests show the window.
SERVER_STILL_STARTING = {"FIXTURE_HEALTH": "503"}


class WindowAndInstance(DesktopTest):
    def start_primary(self, **kwargs):
        app = self.desktop.launch(**kwargs)
        socket = os.path.join(self.desktop.runtime_dir, SOCKET_NAME)
        wait_until(lambda: os.path.exists(socket) or app.poll() is not None, what="the instance socket")
        self.assertIsNone(app.poll(), self.desktop.output(app))
        return app

    def second_launch(self, **kwargs):
        second = self.desktop.launch(**kwargs)
        self.assertEqual(self.wait_exit(second), 0, self.desktop.output(second))
        return second

    def test_window_starts_hidden_and_a_second_launch_shows_the_splash_page(self):
        app = self.start_primary(env=SERVER_STILL_STARTING)
        time.sleep(2)  # long enough for a wrongly shown window to appear
        self.assertEqual(self.desktop.visible_windows("Orvanta"), [])

        self.second_launch(args=["--ignored", "argument"], cwd="/")
        window = self.desktop.wait_for_window("Orvanta")
        self.assertEqual(self.desktop.visible_windows("Orvanta"), [window], "one window, titled Orvanta")
        self.assertEqual(self.desktop.geometry(window), (1280, 800))
        self.assertEqual(self.desktop.minimum_size(window), (900, 600))

        # The splash page: dark background, a violet arc in the middle, light text below it.
        def splash_drawn():
            shot = self.desktop.screenshot(os.path.join(self.desktop.root, "splash.png"), window)
            corner = shot.getpixel((5, 5))
            middle = [shot.getpixel((x, y)) for x in range(600, 680) for y in range(350, 430)]
            text_band = [shot.getpixel((x, y)) for x in range(560, 720) for y in range(425, 445)]
            return (near(corner, (0x0f, 0x0f, 0x1a), 4) and any(near(p, (0x8a, 0x7c, 0xff), 40) for p in middle)
                    and any(sum(p) > 3 * 110 for p in text_band))
        wait_until(splash_drawn, what="the splash page")
        self.assertIsNone(app.poll())

    def test_twenty_simultaneous_second_launches_leave_one_instance(self):
        app = self.start_primary()
        launches = [self.desktop.launch() for _ in range(20)]
        self.assertEqual([self.wait_exit(p, timeout=60) for p in launches], [0] * 20)
        self.assertIsNone(app.poll())
        self.desktop.wait_for_window("Orvanta")
        self.assertEqual(len(self.desktop.visible_windows("Orvanta")), 1)

    def test_twenty_simultaneous_first_launches_elect_one_instance(self):
        launches = [self.desktop.launch() for _ in range(20)]
        window = self.desktop.wait_for_window("Orvanta", timeout=60)
        wait_until(lambda: sum(p.poll() is None for p in launches) == 1, timeout=60, what="a single survivor")
        self.assertEqual(sorted(p.returncode for p in launches if p.poll() is not None), [0] * 19)
        self.assertEqual(self.desktop.visible_windows("Orvanta"), [window])

    def test_closing_the_window_ends_the_application_with_code_0(self):
        app = self.start_primary()
        self.second_launch()
        window = self.desktop.wait_for_window("Orvanta")
        self.desktop.close_window(window)
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))

    def test_another_user_cannot_hand_a_launch_over(self):
        app = self.start_primary(env=SERVER_STILL_STARTING)
        # Open the way to the socket for everybody, so only the peer check stands.
        os.chmod(self.desktop.root, 0o711)
        os.chmod(self.desktop.runtime_dir, 0o711)
        os.chmod(os.path.join(self.desktop.runtime_dir, SOCKET_NAME), 0o777)
        client = (
            "import socket,sys\n"
            "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
            "s.sendall(b'{\"cwd\":\"/\",\"args\":[]}'); s.shutdown(socket.SHUT_WR)\n"
            "s.settimeout(3)\n"
            "try: print('ack' if s.recv(1) else 'closed')\n"
            "except ConnectionResetError: print('closed')\n"
            "except socket.timeout: print('timeout')\n")
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                 "-c", client, os.path.join(self.desktop.runtime_dir, SOCKET_NAME)],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.stdout.strip(), "closed", result.stderr)
        time.sleep(1)
        self.assertEqual(self.desktop.visible_windows("Orvanta"), [])
        self.assertIsNone(app.poll())


class WithoutSessionBus(DesktopTest):
    bus = False

    def test_single_instance_holds_without_a_session_bus(self):
        app = self.desktop.launch()
        wait_until(lambda: os.path.exists(os.path.join(self.desktop.runtime_dir, SOCKET_NAME)),
                   what="the instance socket")
        second = self.desktop.launch()
        self.assertEqual(self.wait_exit(second), 0)
        window = self.desktop.wait_for_window("Orvanta")
        self.desktop.close_window(window)
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))


class PlantedInstanceFolder(DesktopTest):
    """Without XDG_RUNTIME_DIR the instance's lock and socket would go to
    /tmp/app.orvanta.desktop-<uid>, a name another user can take first."""

    PLANTED = f"/tmp/app.orvanta.desktop-{os.getuid()}"
    PLANT = (f"setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 1777 {PLANTED}\n"
             "unset XDG_RUNTIME_DIR\n")

    def test_a_planted_folder_gives_way_to_one_in_home_where_launches_still_meet(self):
        app = self.launch_in_own_tmp(self.PLANT, SERVER_STILL_STARTING)
        socket = os.path.join(self.desktop.home, ".cache", "app.orvanta.desktop-instance", SOCKET_NAME)
        wait_until(lambda: os.path.exists(socket) or app.poll() is not None, what="the instance socket in HOME")
        self.assertIsNone(app.poll(), self.desktop.output(app))

        second = self.launch_beside(app, unset=["XDG_RUNTIME_DIR"])
        self.assertEqual(self.wait_exit(second), 0, self.desktop.output(second))
        self.desktop.wait_for_window("Orvanta")
        self.assertIsNone(app.poll())
        self.assertEqual(os.listdir(f"/proc/{app.pid}/root{self.PLANTED}"), [], "nothing in the planted folder")

    def test_with_no_private_place_left_a_dialog_says_so(self):
        title = "Orvanta couldn't start"
        app = self.launch_in_own_tmp(
            self.PLANT + "setpriv --reuid=65534 --regid=65534 --clear-groups mkdir /tmp/theirs\nexport HOME=/tmp/theirs")
        self.desktop.wait_for_dialog(title)
        message = self.desktop.dialog_text(title)
        for place in (self.PLANTED, "/tmp/theirs/.cache/app.orvanta.desktop-instance"):
            self.assertIn(place, message)
        self.desktop.dismiss_dialog(title)
        self.assertEqual(self.wait_exit(app), 101, self.desktop.output(app))


class FatalStart(DesktopTest):
    def test_no_display_is_a_fatal_start_with_code_101(self):
        app = self.desktop.launch(env={"DISPLAY": ""})
        self.assertEqual(self.wait_exit(app), 101)
        self.assertIn("error while building the application: cannot open the display", self.desktop.output(app))


if __name__ == "__main__":
    harness.main()
