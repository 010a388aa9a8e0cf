"""The server's end: what the user is told when it ends on its own, a quiet
stop when the user quits, and no server process left behind either way."""

import os
import signal
import time

import harness
from harness import DesktopTest, process_alive, read_pid

STOPPED = "Orvanta stopped"
NOT_STARTED = "Server didn't start"
DIALOG_TITLES = ("Orvanta couldn't start", "Port 4890 in use", STOPPED, NOT_STARTED)


class ServerEnd(DesktopTest):
    def test_a_server_that_ends_before_it_is_ready_is_reported(self):
        log_path = os.path.join(self.desktop.home, "Library", "Logs", "Orvanta", "sidecar.log")
        cases = [
            ({"FIXTURE_EXIT_CODE": "1"}, "Orvanta couldn't start",
             "The embedded server crashed during boot.\n\nThis is usually a packaging issue (e.g. a missing native "
             "module). Please attach the sidecar log when reporting:\n\n" + log_path),
            ({"FIXTURE_EXIT_CODE": "2"}, "Port 4890 in use",
             "Orvanta can't start because port 4890 is already in use.\n\n"
             "Quit the conflicting Orvanta (or npm CLI) instance and try again."),
            ({"FIXTURE_EXIT_CODE": "7"}, STOPPED,
             "The embedded server exited unexpectedly (code 7). Please relaunch."),
            ({"FIXTURE_SIGNAL": "9"}, STOPPED,
             "The embedded server exited unexpectedly (code -1). Please relaunch."),
        ]
        for env, title, message in cases:
            with self.subTest(env=env):
                app = self.desktop.launch(env=env)
                self.desktop.wait_for_dialog(title)
                time.sleep(1)
                self.assertIsNone(app.poll(), "the application waits for the user")
                self.assertEqual(self.desktop.visible_windows("Orvanta"), [])
                self.assertEqual(self.desktop.dismiss_dialog(title), message)
                self.assertEqual(self.wait_exit(app), 1, self.desktop.output(app))

    def test_a_server_that_exits_with_code_0_ends_the_application_quietly(self):
        app = self.desktop.launch(env={"FIXTURE_EXIT_CODE": "0"})
        # A dialog would hold the application open until dismissed.
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))

    def test_a_dialog_left_open_meets_the_readiness_dialog_and_either_ends_the_application(self):
        # The health probes keep failing meanwhile, so once the deadline passes
        # the readiness dialog joins the one about the server's end; dismissing
        # either one ends the application, and the other goes with it.
        app = self.desktop.launch(env={"FIXTURE_EXIT_CODE": "7"})
        self.desktop.wait_for_dialog(STOPPED)
        self.desktop.wait_for_dialog(NOT_STARTED, timeout=25)
        self.assertEqual(sorted(t for t in DIALOG_TITLES if self.desktop.visible_windows(t)),
                         sorted([STOPPED, NOT_STARTED]))
        self.assertIsNone(app.poll())
        self.desktop.dismiss_dialog(NOT_STARTED)
        self.assertEqual(self.wait_exit(app), 1)

    def test_a_server_helper_holding_the_output_pipes_does_not_hide_the_end(self):
        grandchild_pid = self.path("grandchild.pid")
        app = self.desktop.launch(env={"FIXTURE_GRANDCHILD": "1", "FIXTURE_GRANDCHILD_PID_FILE": grandchild_pid,
                                       "FIXTURE_EXIT_CODE": "7", "FIXTURE_EXIT_AFTER_MS": "500"})
        grandchild = read_pid(grandchild_pid)
        self.assertIn("(code 7)", self.desktop.dismiss_dialog(STOPPED))
        self.assertEqual(self.wait_exit(app), 1)
        self.assert_gone(grandchild, what="the server's helper")


class Quitting(DesktopTest):
    def launch_with_helper(self, **env):
        env.update(FIXTURE_PID_FILE=self.path("server.pid"), FIXTURE_GRANDCHILD="1",
                   FIXTURE_GRANDCHILD_PID_FILE=self.path("grandchild.pid"))
        app = self.desktop.launch(env=env)
        return app, read_pid(self.path("server.pid")), read_pid(self.path("grandchild.pid"))

    def assert_no_dialog_until_exit(self, app, timeout=20.0):
        deadline = time.monotonic() + timeout
        while app.poll() is None:
            self.assertEqual([t for t in DIALOG_TITLES if self.desktop.visible_windows(t)], [])
            self.assertLess(time.monotonic(), deadline, "the application did not end")
            time.sleep(0.05)

    def test_quitting_while_the_server_starts_stops_it_quietly(self):
        app, server, helper = self.launch_with_helper(FIXTURE_LISTEN_DELAY_MS="600000")
        time.sleep(1)
        os.kill(app.pid, signal.SIGTERM)  # as a session logout does
        self.assert_no_dialog_until_exit(app)
        self.assertEqual(app.returncode, 0, self.desktop.output(app))
        self.assert_gone(server, what="the server")
        self.assert_gone(helper, what="the server's helper")

    def test_closing_the_window_stops_the_running_server_quietly(self):
        report = self.path("report")
        app, server, helper = self.launch_with_helper(FIXTURE_REPORT_FILE=report, ORVANTA_LOG="info")
        window = self.desktop.wait_for_window("Orvanta")
        self.wait_gateway_page(report)
        self.desktop.close_window(window)
        self.assert_no_dialog_until_exit(app)
        self.assertEqual(app.returncode, 0, self.desktop.output(app))
        self.assert_gone(server, what="the server")
        self.assert_gone(helper, what="the server's helper")
        self.assertIn(f"[sidecar] shutdown signal sent to pid {server}", self.desktop.output(app))

    def test_a_killed_application_leaves_no_server_behind(self):
        # The server ignores the end of its standard input here, so only an
        # active stop can end it and its helper.
        app, server, helper = self.launch_with_helper(FIXTURE_IGNORE_STDIN="1", FIXTURE_REPORT_FILE=self.path("r"))
        self.wait_gateway_page(self.path("r"))
        os.kill(app.pid, signal.SIGKILL)
        app.wait()
        self.assert_gone(server, timeout=1, what="the server")
        self.assert_gone(helper, timeout=1, what="the server's helper")


if __name__ == "__main__":
    harness.main()
