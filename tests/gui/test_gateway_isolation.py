"""The server's interface reaches the window from the server, and only from
it: never through a proxy, never from what an earlier run stored, and the
window never goes back from it to the packaged splash page."""

import http.server
import os
import threading

import harness
from harness import REPORT_SCRIPT, DesktopTest, read_lines, wait_until

SOCKET_NAME = "app.orvanta.desktop.sock"
# A host that is not loopback (and needs no network: only a proxy sees it).
ELSEWHERE = "http://elsewhere.invalid/check"


class RecordingProxy:
    """An HTTP proxy on loopback that only records what it is asked for and
    answers every request itself."""

    def __init__(self):
        self.requests = []
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _record_and_answer(self):
                proxy.requests.append((self.command, self.path))
                body = b"answered by the proxy"
                self.send_response(200 if self.command != "CONNECT" else 502)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_HEAD = do_CONNECT = _record_and_answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Proxies(DesktopTest):
    def test_loopback_never_goes_through_the_users_proxy(self):
        page = REPORT_SCRIPT + f"""<script>
report('page=loaded');
fetch('{ELSEWHERE}').then(r => report('elsewhere=' + r.status), e => report('elsewhere=failed'));
</script>"""
        routes = self.gateway_pages({"/": {"body": page}})
        proxy = RecordingProxy()
        self.addCleanup(proxy.close)
        port = proxy.url.rsplit(":", 1)[1]
        # GNOME's own settings, read through GLib's key-file back end; the
        # user has taken loopback off the list of hosts it leaves alone.
        gnome = {"XDG_CURRENT_DESKTOP": "GNOME", "GSETTINGS_BACKEND": "keyfile"}
        keyfile = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile")
        os.makedirs(os.path.dirname(keyfile))
        with open(keyfile, "w") as f:
            f.write(f"[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                    f"[system/proxy/http]\nhost='127.0.0.1'\nport={port}\n")
        cases = {
            "http_proxy": {"http_proxy": proxy.url, "HTTP_PROXY": proxy.url},
            "all_proxy": {"all_proxy": proxy.url},
            "GNOME settings": gnome,
        }
        for index, (name, proxy_env) in enumerate(cases.items()):
            with self.subTest(name):
                proxy.requests.clear()
                report = self.path(f"report-{index}")
                app = self.desktop.launch(env=dict(routes, FIXTURE_REPORT_FILE=report, **proxy_env))
                # The gateway page loads, and the user's proxy still carries what is not loopback.
                wait_until(lambda: "elsewhere=200" in read_lines(report) or
                           any(ELSEWHERE not in url for _, url in proxy.requests), 30, interval=0.1,
                           what="the gateway page, or a loopback request at the proxy")
                self.assertEqual(proxy.requests, [("GET", ELSEWHERE)])
                self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
                self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))


class History(DesktopTest):
    def test_going_back_from_the_gateway_stays_on_the_gateway(self):
        # The user has brought up the window while the server was still
        # starting, so the splash page was shown before the switch.
        page = REPORT_SCRIPT + """<script>
report('page=loaded&history=' + history.length);
setTimeout(() => {
  history.back();
  setTimeout(() => report('after-back=still-here'), 2000);
}, 300);
</script>"""
        report = self.path("report")
        app = self.desktop.launch(env=dict(self.gateway_pages({"/": {"body": page}}), FIXTURE_REPORT_FILE=report,
                                           FIXTURE_HEALTH_OK_AFTER_MS="5000"))
        socket = os.path.join(self.desktop.runtime_dir, SOCKET_NAME)
        wait_until(lambda: os.path.exists(socket), what="the instance socket")
        self.assertEqual(self.wait_exit(self.desktop.launch()), 0, "a second launch shows the window")
        self.desktop.wait_for_window("Orvanta")
        self.assertEqual(read_lines(report), [], "still on the splash page")
        self.wait_report(report, "after-back=still-here")
        self.assertEqual([line for line in read_lines(report) if line.startswith("page=")], ["page=loaded&history=1"],
                         "loaded once, with no splash page behind it")
        self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))


# What a gateway page of an earlier run leaves behind: a service worker that
# answers every navigation itself, a response in Cache Storage, a response the
# HTTP cache may reuse for a year, and storage that a real interface relies on.
EARLIER_PAGE = REPORT_SCRIPT + """<script>
localStorage.setItem('kept', 'yes');
caches.open('pages').then(c => c.put('/', new Response('stale', {headers: {'Content-Type': 'text/html'}})));
navigator.serviceWorker.register('/worker.js').then(() => navigator.serviceWorker.ready)
  .then(() => report('worker=ready'), e => report('worker=failed&error=' + e.name));
report('page=earlier');
</script>"""
WORKER = """
self.addEventListener('install', e => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', e => {
  if (e.request.mode !== 'navigate') return;
  e.respondWith(new Response("<script>fetch('/report?page=from-worker')</script>",
                             {headers: {'Content-Type': 'text/html'}}));
});
"""
LATER_PAGE = REPORT_SCRIPT + """<script>
report('page=later&storage=' + localStorage.getItem('kept'));
</script>"""
FOR_A_YEAR = {"Cache-Control": "public, max-age=31536000, immutable"}


class StoredResponses(DesktopTest):
    def test_a_later_run_shows_the_new_servers_page(self):
        earlier = {"/": {"body": EARLIER_PAGE, "headers": FOR_A_YEAR},
                   "/worker.js": {"type": "text/javascript", "body": WORKER}}
        report = self.path("report-earlier")
        app = self.desktop.launch(env=dict(self.gateway_pages(earlier, "earlier.json"), FIXTURE_REPORT_FILE=report))
        self.wait_report(report, "worker=ready")
        self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))

        # The same home folder, another server with another page.
        report = self.path("report-later")
        later = {"/": {"body": LATER_PAGE}}
        app = self.desktop.launch(env=dict(self.gateway_pages(later, "later.json"), FIXTURE_REPORT_FILE=report))
        wait_until(lambda: [line for line in read_lines(report) if line.startswith("page=")], 30, interval=0.1,
                   what="a page in the window")
        self.assertEqual([line for line in read_lines(report) if line.startswith("page=")],
                         ["page=later&storage=yes"], "the new page, with the storage kept")
        self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))


if __name__ == "__main__":
    harness.main()
