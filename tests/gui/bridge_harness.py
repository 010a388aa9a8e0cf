"""Running pages against the page bridge in the real application.

`orvanta-test-pages` is the application with the test pages of tests/gui/pages
packaged beside the splash page; ORVANTA_TEST_START_PAGE makes one of them the
start page of window main. A page reports what it saw by POSTing JSON to a
small HTTP server of the test's (`Reports`), whose port it gets in its query
string ("?report=PORT").

The same kind of server can stand in for the gateway: it answers /health and
serves a page of the test's at "/", so the application switches window main
to a page the test wrote. The application counts only an answer from its own
server's socket, so the fixture server listens on 127.0.0.1:4890 and relays
every connection to the test's server.

While a packaged page runs, the application's own server (the fixture) never
listens, so window main stays on the page; the application gives up on it
after 15 s, which bounds how long one launch can test.
"""

import http.server
import json
import os
import threading

from harness import BUILD, DesktopTest, wait_until

APP_WITH_TEST_PAGES = os.path.join(BUILD, "test-bin", "orvanta-test-pages")
# The fixture server of test-bin, told to stay silent and never listen; and
# the update facility pointed at a loopback port where nothing answers, so no
# test can reach the network (tests that need releases serve their own).
FIXTURE_NEVER_LISTENS = {"FIXTURE_LISTEN_DELAY_MS": "600000", "FIXTURE_QUIET": "1",
                         "ORVANTA_TEST_UPDATER_ENDPOINT": "https://127.0.0.1:9/latest.json"}


class Reports:
    """An HTTP server on 127.0.0.1 that keeps what pages POST to /report and,
    when it plays the gateway, answers /health with 200 and serves `page`."""

    def __init__(self, port=0, page=None):
        self.received = []
        self.visits = 0
        self.lock = threading.Lock()
        self.page = page
        reports = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, status, body=b"", content_type="text/plain"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path == "/health":
                    self._answer(200, b"ok")
                elif path == "/visit":  # lets a page tell its first load from a later one
                    with reports.lock:
                        reports.visits += 1
                        count = reports.visits
                    self._answer(200, str(count).encode())
                elif path == "/" and reports.page is not None:
                    self._answer(200, reports.page.encode(), "text/html; charset=utf-8")
                else:
                    self._answer(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path.split("?", 1)[0] != "/report":
                    self._answer(404)
                    return
                try:
                    entry = json.loads(body)
                except ValueError:
                    entry = {"name": "unreadable", "value": body.decode("utf-8", "replace")}
                with reports.lock:
                    reports.received.append(entry)
                self._answer(204)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def named(self, name):
        with self.lock:
            return [entry["value"] for entry in self.received if entry.get("name") == name]

    def wait_for(self, name, timeout=14.0):
        """The value of the first report called `name`."""
        wait_until(lambda: bool(self.named(name)), timeout, interval=0.05, what=f"the page's report {name!r}")
        return self.named(name)[0]


class BridgeTest(DesktopTest):
    """A desktop plus helpers to run a packaged test page or a gateway page."""

    def reports(self, port=0, page=None):
        reports = Reports(port, page)
        self.addCleanup(reports.close)
        return reports

    def run_packaged_page(self, page, query="", env=None):
        """Starts the application on the packaged page tests/gui/pages/test/<page>
        and returns (process, reports)."""
        reports = self.reports()
        start = f"test/{page}?report={reports.port}" + (f"&{query}" if query else "")
        app = self.desktop.launch(APP_WITH_TEST_PAGES,
                                  env=dict(FIXTURE_NEVER_LISTENS, ORVANTA_TEST_START_PAGE=start, **(env or {})))
        return app, reports

    def run_gateway_page(self, html, env=None):
        """Starts the application with a stand-in gateway on port 4890 that is
        ready at once and serves `html`; the page's reports arrive as with
        run_packaged_page ("?report=" is not needed: the page reports to its
        own origin, /report)."""
        reports = self.reports(page=html)
        relay = {"FIXTURE_LISTEN_DELAY_MS": "0", "FIXTURE_FORWARD_TO": str(reports.port)}
        app = self.desktop.launch(APP_WITH_TEST_PAGES, env=dict(FIXTURE_NEVER_LISTENS, **relay, **(env or {})))
        return app, reports
