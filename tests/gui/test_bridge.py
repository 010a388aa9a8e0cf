"""The page bridge in the real application: what a packaged page in window
main may call, and that every other page (the gateway, a remote frame, a
sandboxed frame) is refused everything, whatever it puts in its requests."""

import os

from bridge_harness import BridgeTest
from harness import main, process_alive, read_pid, wait_until

PAGES = os.path.join(os.path.dirname(__file__), "pages", "test")


def remote_probe_page(as_name):
    """probe.html served from an http:// origin, reporting to that origin's /report."""
    with open(os.path.join(PAGES, "probe.html")) as f:
        page = f.read()
    return page.replace("new URLSearchParams(location.search).get('as') || 'probe'", repr(as_name))


class PackagedPage(BridgeTest):
    def test_packaged_page_gets_its_grants_and_nothing_else(self):
        marker = os.path.join(self.desktop.home, "pwned")
        app, reports = self.run_packaged_page("bridge.html")

        allowed = reports.wait_for("allowed")
        values = {name: outcome.get("value") for name, outcome in allowed.items() if outcome["ok"]}
        self.assertEqual(values["title"], "Orvanta")
        self.assertEqual(values["innerSize"], {"width": 1280, "height": 800})
        self.assertEqual(values["windows"], ["main"])
        self.assertEqual((values["name"], values["version"], values["identifier"]),
                         ("Orvanta", "2.0.8", "app.orvanta.desktop"))
        self.assertIsNone(values["bundleType"])  # a build tree is no installed package
        self.assertEqual(values["home"], self.desktop.home)
        self.assertEqual(values["appLog"], os.path.join(self.desktop.home, "Library", "Logs", "Orvanta"))
        self.assertEqual(values["join"], "a/c/d.txt")
        self.assertEqual(values["resolve"], "/x/z")
        self.assertEqual(values["basename"], "report.tar")
        self.assertEqual(values["extname"], ".gz")
        self.assertEqual(values["dirname"], "/a/b")
        self.assertIs(values["isAbsolute"], False)
        # Granted, but what they do is not here: said plainly, never faked.
        self.assertEqual(allowed["backButton"]["kind"], "unsupported")
        self.assertIn("app.registerListener is unsupported on this platform", allowed["backButton"]["message"])
        # Granted and tried: nothing answers where the test build looks.
        self.assertEqual(allowed["updateCheck"]["kind"], "failed")
        self.assertTrue(allowed["updateCheck"]["message"].startswith("updater.check: "), allowed["updateCheck"])

        event = reports.wait_for("event")
        self.assertTrue(event["emitted"]["ok"], event)
        self.assertEqual(event["payload"], {"n": 42, "text": "ünïcode"})

        refused = reports.wait_for("refused")
        for name, outcome in refused.items():
            with self.subTest(operation=name):
                self.assertFalse(outcome["ok"], outcome)
                self.assertEqual(outcome["kind"], "refused")
                self.assertRegex(outcome["message"], r"^[a-z]+\.[A-Za-z]+ is not allowed$")
        self.assertEqual(refused["setTitle"]["message"], "window.setTitle is not allowed")

        unknown = reports.wait_for("unknown")
        self.assertEqual((unknown["ok"], unknown["kind"]), (False, "declined"))
        self.assertIn("nonsense.doThings", unknown["message"])

        # The refusals changed nothing: same title, still hidden, still running,
        # no program was run.
        self.assertEqual(reports.wait_for("title-after")["value"], "Orvanta")
        reports.wait_for("done")
        self.assertEqual(self.desktop.visible_windows("Orvanta"), [])
        self.assertIsNone(app.poll())
        self.assertFalse(os.path.exists(marker))

    def test_frames_inside_a_packaged_page_are_refused(self):
        # The report server also serves the remote frame's page.
        app, reports = self.run_packaged_page("frames.html")
        reports.page = remote_probe_page("remote")

        for frame in ("remote", "sandboxed"):
            with self.subTest(frame=frame):
                seen = reports.wait_for(frame)
                self.assertTrue(seen["hasInterface"], "every page sees the interface")
                for name in ("title", "listen", "emit", "updateCheck", "exit", "show"):
                    self.assertFalse(seen[name]["ok"], (name, seen[name]))
                    self.assertEqual(seen[name]["kind"], "refused", (name, seen[name]))
                # Forging Origin from script: either the request never leaves the
                # page or the web view sends its own origin and it is refused.
                forged = seen["forged"]
                self.assertTrue(not forged["ok"] or forged["value"]["status"] == 403, forged)
        self.assertEqual(reports.wait_for("sandboxed")["origin"], "null")
        self.assertIsNone(app.poll(), "a refused process.exit ended the application")
        self.assertEqual(self.desktop.visible_windows("Orvanta"), [])


class ProcessOperations(BridgeTest):
    """Exit and restart from a packaged page go through the normal exit
    request: the server is stopped as on every other way out."""

    def test_exit_ends_the_application_with_the_code_and_stops_the_server(self):
        pid_file = self.path("server.pid")
        app, reports = self.run_packaged_page("process.html", "op=exit&code=5", env={"FIXTURE_PID_FILE": pid_file})
        server = read_pid(pid_file)
        reports.wait_for("loaded-1")
        self.assertEqual(self.wait_exit(app), 5)
        self.assert_gone(server, what="the server")

    def test_restart_runs_the_application_again_with_a_new_server(self):
        pid_file = self.path("server.pid")
        app, reports = self.run_packaged_page("process.html", "op=restart", env={"FIXTURE_PID_FILE": pid_file})
        first_server = read_pid(pid_file)
        reports.wait_for("loaded-1")
        reports.wait_for("loaded-2")
        # The same process runs the program anew; the first server is gone
        # and another one runs.
        self.assertIsNone(app.poll())
        self.assert_gone(first_server, what="the first server")
        second_server = wait_until(lambda: (lambda pid: pid if pid != first_server else None)(read_pid(pid_file)),
                                   what="a second server")
        self.assertTrue(process_alive(second_server))


class GatewayPage(BridgeTest):
    def test_gateway_page_is_refused_everything(self):
        app, reports = self.run_gateway_page(remote_probe_page("gateway"))
        seen = reports.wait_for("gateway", timeout=30)
        self.assertTrue(seen["hasInterface"])
        self.assertEqual(seen["origin"], "http://127.0.0.1:4890")
        for name in ("title", "listen", "emit", "updateCheck", "exit", "show"):
            with self.subTest(operation=name):
                self.assertFalse(seen[name]["ok"], seen[name])
                self.assertEqual(seen[name]["kind"], "refused")
                self.assertIn("is not allowed", seen[name]["message"])
        self.assertFalse(seen["forged"]["ok"], seen["forged"])
        # The window shows the gateway and the refused exit did nothing.
        self.desktop.wait_for_window("Orvanta")
        self.assertTrue(process_alive(app.pid))


if __name__ == "__main__":
    main()
