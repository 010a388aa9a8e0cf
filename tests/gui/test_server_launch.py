"""How the server is started: from beside the application, with the
application's folder and environment plus the usual tool folders on PATH, and
nothing of the application's open files."""

import json
import os
import shutil
import time

import harness
from harness import DesktopTest

EXTRA_PATH = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
FAILED = "Failed to start Orvanta"


class Launch(DesktopTest):
    def start_and_report(self, name, env=None, cwd=None):
        """Runs the application until it shows the gateway; returns what the
        server reported about its start."""
        env_file, report = self.path(f"{name}.env.json"), self.path(f"{name}.report")
        app = self.desktop.launch(env=dict(env or {}, FIXTURE_ENV_FILE=env_file, FIXTURE_REPORT_FILE=report), cwd=cwd)
        window = self.desktop.wait_for_window("Orvanta")
        self.wait_gateway_page(report)
        self.desktop.close_window(window)
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))
        with open(env_file) as started:
            return json.load(started)

    def test_the_server_starts_beside_the_application_with_its_folder_and_environment(self):
        folder = self.path("a working folder")
        os.mkdir(folder)
        started = self.start_and_report("plain", env={"ORVANTA_TEST_MARK": "kept as it is"}, cwd=folder)
        self.assertEqual(started["argv"], [os.path.join(os.path.dirname(os.path.realpath(harness.APP)),
                                                        "orvanta-server")], "the program alone, no arguments")
        self.assertEqual(started["cwd"], folder)
        self.assertEqual(started["PATH"], self.desktop.env["PATH"] + ":" + EXTRA_PATH)
        self.assertEqual(started["env"]["ORVANTA_TEST_MARK"], "kept as it is")
        self.assertEqual(started["env"]["HOME"], self.desktop.home)
        self.assertEqual(started["fds"], [0, 1, 2], "only its standard streams are open")

    def test_an_empty_path_becomes_the_usual_tool_folders(self):
        started = self.start_and_report("empty-path", env={"PATH": ""})
        self.assertEqual(started["PATH"], EXTRA_PATH)

    def test_a_missing_server_is_reported_and_nothing_is_created(self):
        alone = self.path("without-server")
        os.mkdir(alone)
        shutil.copy2(harness.APP, os.path.join(alone, "orvanta"))
        app = self.desktop.launch(binary=os.path.join(alone, "orvanta"))
        self.desktop.wait_for_dialog(FAILED)
        time.sleep(1)
        self.assertIsNone(app.poll(), "the application waits for the user")
        message = self.desktop.dismiss_dialog(FAILED)
        self.assertTrue(message.startswith("Could not launch the embedded server: "), message)
        self.assertIn("No such file or directory", message)
        self.assertEqual(self.wait_exit(app), 1, self.desktop.output(app))
        self.assertFalse(os.path.lexists(os.path.join(self.desktop.home, "Library")), "no log folder")


if __name__ == "__main__":
    harness.main()
