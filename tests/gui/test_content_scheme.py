"""The packaged pages as served through the orvanta: scheme: what the splash
page shows and what its own fetches get, and that a page from anywhere else
cannot fetch, frame or navigate to them.

The probe programs register the application's scheme handler with the real
packaged table in a real web view on a private X server and report what they
observed as JSON; one run of content_scheme_probe serves every ContentScheme
test. Leaving the splash page for the server's page goes through the same
scheme (leave_probe)."""

import http.server
import json
import os
import subprocess
import threading
import unittest

import harness

PROBE = os.path.join(harness.BUILD, "test-bin", "content_scheme_probe")
LEAVE_PROBE = os.path.join(harness.BUILD, "test-bin", "leave_probe")
SPLASH = "orvanta://localhost/splash.html"


class ContentScheme(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = harness.Desktop(bus=True, window_manager=False)
        try:
            run = subprocess.run([PROBE], env=cls.desktop.env, capture_output=True, timeout=60)
        except BaseException:
            cls.desktop.close()
            raise
        cls.stderr = run.stderr.decode("utf-8", "replace")
        if run.returncode != 0:
            cls.desktop.close()
            raise AssertionError(f"the probe failed ({run.returncode}):\n{cls.stderr}")
        cls.observed = json.loads(run.stdout)
        cls.packaged = cls.observed["packaged"]
        cls.remote = cls.observed["remote"]

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def explain(self):
        return harness.dump(self.observed) + "\n" + self.stderr

    def test_splash_page_shows_its_text_and_nothing_else(self):
        page = self.packaged["page"]
        self.assertEqual(page["url"], SPLASH, self.explain())
        self.assertEqual(page["text"], "Starting Orvanta\u2026")
        self.assertEqual(page["title"], "Orvanta")
        self.assertEqual((page["ring"]["name"], page["ring"]["duration"]), ("spin", "1s"))
        self.assertEqual(page["elements"], 0, "no scripts, images or links")

    def test_scheme_serves_packaged_paths_only(self):
        page = self.packaged["page"]
        served = page["fetch_page"]
        self.assertEqual(served["status"], 200, self.explain())
        self.assertIsNone(served["csp"], "no content security policy is sent")
        self.assertTrue(served["has_text"])
        self.assertEqual(page["fetch_missing"]["status"], 404, self.explain())
        # Another host under the scheme is either refused or answered 404; never the page.
        other = page["fetch_other_host"]
        self.assertTrue(not other["ok"] or (other["status"] == 404 and not other["has_text"]), self.explain())
        self.assertRegex(served["content_type"] or "(no Content-Type header)", r"^text/html", self.explain())

    def test_remote_page_cannot_fetch_or_frame_the_scheme(self):
        script = self.remote["script"]
        self.assertFalse(script["fetch"]["ok"], self.explain())
        frame = script["frame"]
        self.assertFalse(frame["readable"] and "Starting Orvanta" in (frame["text"] or ""), self.explain())

    def test_remote_page_cannot_navigate_to_the_scheme(self):
        committed = [e["uri"] for e in self.remote["load_events"] if e["event"] in ("committed", "finished")]
        self.assertFalse([uri for uri in committed if uri.startswith("orvanta:")], self.explain())
        final = self.remote["final_page"]
        self.assertEqual((final["href"], final["marker"]), ("http://127.0.0.1:9/", True), self.explain())

    def test_no_request_from_the_remote_page_reaches_the_scheme(self):
        # Seen from the web view: neither a navigation nor a resource load of the scheme is ever started,
        # while the same watch saw the packaged page's own ones.
        self.assertIn(SPLASH, [r["uri"] for r in self.packaged["navigation_requests"]])
        self.assertIn(SPLASH, [r["uri"] for r in self.packaged["orvanta_resources"]])
        requested = [r["uri"] for r in self.remote.get("navigation_requests", []) if r["uri"].startswith("orvanta:")]
        self.assertEqual(requested + [r["uri"] for r in self.remote["orvanta_resources"]], [], self.explain())


class TargetPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>target</title><p>the server's page</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LeavingTheSplashPage(unittest.TestCase):
    """The window leaves the splash page for the server's page the way
    location.replace() does, whenever during the splash page's own load that
    happens: the server's page shows and there is no way back."""

    def test_the_server_page_replaces_the_splash_page_at_any_moment_of_its_load(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TargetPage)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        desktop = harness.Desktop(bus=True, window_manager=False)
        self.addCleanup(desktop.close)
        target = f"http://127.0.0.1:{server.server_address[1]}/gateway"
        # The target is on this machine: no proxy of the environment in between.
        env = {name: value for name, value in desktop.env.items() if "proxy" not in name.lower()}
        # "answered": WebKit reloads only a committed page, and a reload asked
        # for between the page's answer and its commit does nothing.
        for moment in ("loading", "answered", "committed", "finished"):
            with self.subTest(moment=moment):
                run = subprocess.run([LEAVE_PROBE, moment, target], env=env, capture_output=True, timeout=60)
                stderr = run.stderr.decode("utf-8", "replace")
                self.assertEqual(run.returncode, 0, stderr)
                observed = json.loads(run.stdout)
                explain = harness.dump(observed) + "\n" + stderr
                self.assertTrue(observed["target_loaded"], explain)
                self.assertEqual(observed["final_uri"], target, explain)
                self.assertFalse(observed["can_go_back"], "the splash page is not left in the history\n" + explain)


if __name__ == "__main__":
    harness.main()
