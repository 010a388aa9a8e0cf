"""Waiting for the server: the hidden window switches to the server's gateway
once /health answers 2xx, and a server that never does ends in a dialog at
the 15-second deadline. Only our own server's answer counts: whoever else
holds the port never gets into the window."""

import os
import subprocess
import time

import harness
from harness import REPORT_SCRIPT, DesktopTest, read_lines, read_pid, wait_until

NOT_STARTED = "Server didn't start"
PORT_IN_USE = "Port 4890 in use"
NOT_STARTED_TEXT = "The embedded Orvanta server didn't come up within 15 seconds. Please relaunch the app."


def health_log(path):
    """(monotonic ms, status or "accepted") per /health request the fixture saw."""
    return [(int(ms), what) for ms, what in (line.split() for line in read_lines(path))]


class Readiness(DesktopTest):
    def test_the_window_switches_to_the_gateway_once_health_answers_2xx(self):
        for health in ("200", "204", "503,503,200"):
            with self.subTest(health=health):
                report, log = self.path(f"report-{health}"), self.path(f"health-{health}")
                app = self.desktop.launch(env={"FIXTURE_HEALTH": health, "FIXTURE_HEALTH_LOG": log,
                                               "FIXTURE_REPORT_FILE": report})
                window = self.desktop.wait_for_window("Orvanta")
                shown_ms = time.monotonic() * 1000
                # The gateway page reports itself: the window navigated to http://127.0.0.1:4890/.
                self.wait_gateway_page(report)
                self.assertEqual(self.desktop.visible_windows("Orvanta"), [window])

                probes = health_log(log)
                self.assertEqual([status for _, status in probes], health.split(","),
                                 "probed until the first 2xx, then no more")
                self.assertGreaterEqual(shown_ms, probes[-1][0], "the window is shown only after the 2xx")
                times = [ms for ms, _ in probes]
                self.assertTrue(all(later - earlier >= 190 for earlier, later in zip(times, times[1:])),
                                f"about 200 ms between probes: {times}")

                self.desktop.close_window(window)
                self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))


class OddButHealthyAnswers(DesktopTest):
    def test_any_2xx_head_switches_the_window_whatever_comes_with_it(self):
        padding = "".join(f"X-Padding-{n:03}: {'p' * 1000}\r\n" for n in range(70))
        answers = {
            # The body is never read, so its declared size does not matter
            # (and it never comes).
            "a large declared body": "HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n",
            "a 70 KiB head": f"HTTP/1.1 200 OK\r\n{padding}Content-Length: 2\r\n\r\nok",
            "100 Continue first": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
            "204": "HTTP/1.1 204 No Content\r\n\r\n",
        }
        for index, (name, answer) in enumerate(answers.items()):
            with self.subTest(name):
                raw, report = self.path(f"health-{index}.http"), self.path(f"report-{index}")
                with open(raw, "w") as out:
                    out.write(answer)
                app = self.desktop.launch(env={"FIXTURE_HEALTH_RAW_FILE": raw, "FIXTURE_REPORT_FILE": report})
                window = self.desktop.wait_for_window("Orvanta")
                self.wait_gateway_page(report)
                self.assertEqual(self.desktop.visible_windows(NOT_STARTED), [])
                self.desktop.close_window(window)
                self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))


# A stranger on the gateway port: answers /health with 200 and serves its own
# page, and says on standard output which paths it was asked for.
SQUATTER = r"""
import http.server, socket, sys

HOST = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        print("GET " + self.path, flush=True)
        body = b"ok" if self.path == "/health" else b"<title>Squatter</title>not Orvanta's server"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in HOST else socket.AF_INET

server = Server((HOST, 4890), Handler)
print("listening", flush=True)
server.serve_forever()
"""


class PortHolders(DesktopTest):
    def start_squatter(self, as_nobody, host="127.0.0.1"):
        log = self.path(f"squatter-{'nobody' if as_nobody else 'us'}-{host}.log")
        command = ["/usr/bin/python3", "-c", SQUATTER, host]
        if as_nobody:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
        with open(log, "wb") as out:
            squatter = subprocess.Popen(command, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (squatter.kill(), squatter.wait()))
        wait_until(lambda: "listening" in read_lines(log), what="the squatter to listen")
        return squatter, log

    def test_a_stranger_holding_the_port_never_gets_into_the_window(self):
        owners = ["the same user"] + (["another user"] if os.geteuid() == 0 else [])
        for owner in owners:
            with self.subTest(owner):
                squatter, requests = self.start_squatter(as_nobody=owner == "another user")
                # Our server finds the port taken and ends with code 2.
                app = self.desktop.launch()
                try:
                    self.desktop.wait_for_dialog(PORT_IN_USE)
                    # Meanwhile the poller goes on probing until its deadline,
                    # and the stranger answers every probe with 200.
                    wait_until(lambda: "GET /" in read_lines(requests)
                               or read_lines(requests).count("GET /health") >= 5,
                               timeout=10, what="the poller to probe the stranger")
                    time.sleep(1)
                    self.assertNotIn("GET /", read_lines(requests), "the web view never asked the stranger")
                    self.assertGreaterEqual(read_lines(requests).count("GET /health"), 5)
                    self.assertEqual(self.desktop.visible_windows("Orvanta"), [])
                    self.assertEqual(self.desktop.visible_windows("Squatter"), [])
                    self.desktop.dismiss_dialog(PORT_IN_USE)
                    self.assertEqual(self.wait_exit(app), 1, self.desktop.output(app))
                finally:
                    # A case that failed must not leave a running instance for the next.
                    for process in (app, squatter):
                        if process.poll() is None:
                            process.kill()
                            process.wait()

    def test_a_stranger_on_another_address_of_the_port_never_gets_into_the_window(self):
        # The server holds 127.0.0.1:4890; the stranger [::1]:4890, which is
        # where "localhost" takes the web view first. The server's page asks
        # for it every way a page can: a request, a frame, a navigation.
        squatter, requests = self.start_squatter(as_nobody=os.geteuid() == 0, host="::1")
        page = REPORT_SCRIPT + """<script>
report('page=loaded');
fetch('http://localhost:4890/health').then(r => report('fetch=' + r.status), e => report('fetch=failed'))
  .then(() => {
    const frame = document.createElement('iframe');
    frame.src = 'http://[::1]:4890/framed';
    document.body.append(frame);
    setTimeout(() => report('frame=tried').then(() => { location.href = 'http://localhost:4890/'; }), 1000);
  });
</script>"""
        report = self.path("report")
        app = self.desktop.launch(env=dict(self.gateway_pages({"/": {"body": page}}), FIXTURE_REPORT_FILE=report))
        self.wait_report(report, "frame=tried")
        self.assertIn("fetch=failed", read_lines(report))
        time.sleep(3)  # room for the navigation to go wherever it goes
        self.assertEqual(read_lines(requests), ["listening"], "the stranger was never asked")
        self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))

    def test_a_server_that_leaves_listening_to_a_child_of_its_own_counts(self):
        report = self.path("report")
        app = self.desktop.launch(env={"FIXTURE_LISTEN_IN_CHILD": "1", "FIXTURE_REPORT_FILE": report})
        window = self.desktop.wait_for_window("Orvanta")
        self.wait_gateway_page(report)
        self.desktop.close_window(window)
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))


# Another program's socket on [::]:4890 that takes IPv6 connections only
# (IPV6_V6ONLY): it can never answer a connection to 127.0.0.1.
IPV6_ONLY_LISTENER = r"""
import socket
listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
listener.bind(("::", 4890))
listener.listen()
print("listening", flush=True)
while True:
    listener.accept()[0].close()
"""


class ListenerOwners(DesktopTest):
    def test_a_listener_that_takes_ipv6_connections_only_is_no_stranger_on_127_0_0_1(self):
        log = self.path("ipv6-only.log")
        command = ["/usr/bin/python3", "-c", IPV6_ONLY_LISTENER]
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
        with open(log, "wb") as out:
            other = subprocess.Popen(command, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.kill(), other.wait()))
        wait_until(lambda: "listening" in read_lines(log), what="the IPv6-only listener")
        report = self.path("report")
        app = self.desktop.launch(env={"FIXTURE_REPORT_FILE": report})
        self.wait_gateway_page(report)
        self.assertEqual(self.desktop.visible_windows(NOT_STARTED), [])
        self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))

    def test_a_server_that_hides_its_descriptors_counts(self):
        # Not dumpable, the server shows /proc/<pid>/fd to no one of its own
        # user; root sees it through CAP_SYS_PTRACE, which the application
        # is started without, as any other user's would be.
        launcher = {}
        if os.geteuid() == 0:
            launcher = {"binary": "setpriv", "args": ["--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace",
                                                      harness.APP]}
        report, pid_file = self.path("report"), self.path("pid")
        app = self.desktop.launch(env={"FIXTURE_NOT_DUMPABLE": "1", "FIXTURE_REPORT_FILE": report,
                                       "FIXTURE_PID_FILE": pid_file}, **launcher)
        self.wait_gateway_page(report)
        self.assertEqual(self.desktop.visible_windows(NOT_STARTED), [])
        self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))


class Deadline(DesktopTest):
    def test_a_server_that_never_answers_ends_in_a_dialog_at_15_seconds(self):
        cases = {
            "accepts but never answers": {"FIXTURE_SILENT": "1"},
            "never listens": {"FIXTURE_LISTEN_DELAY_MS": "600000"},
        }
        for index, (name, env) in enumerate(cases.items()):
            with self.subTest(name):
                pid_file, log = self.path(f"pid-{index}"), self.path(f"health-{index}")
                launched = time.monotonic()
                app = self.desktop.launch(env=dict(env, FIXTURE_PID_FILE=pid_file, FIXTURE_HEALTH_LOG=log))
                server = read_pid(pid_file)

                self.desktop.wait_for_dialog(NOT_STARTED, timeout=40)
                shown_after = time.monotonic() - launched
                # The deadline counts from the start, not from some later point.
                self.assertTrue(15.0 <= shown_after < 17.5, f"shown {shown_after:.2f} s after the launch")
                self.assertEqual(self.desktop.visible_windows("Orvanta"), [], "the window never switched")
                if "FIXTURE_SILENT" in env:
                    # Each probe gives up after 500 ms, so a silent server is probed again and again.
                    accepted = [ms for ms, what in health_log(log) if what == "accepted"]
                    self.assertGreaterEqual(len(accepted), 10, accepted)
                    self.assertTrue(all(b - a >= 650 for a, b in zip(accepted, accepted[1:])), accepted)

                time.sleep(1)
                self.assertIsNone(app.poll(), "the application waits for the user")
                self.assertEqual(self.desktop.dismiss_dialog(NOT_STARTED), NOT_STARTED_TEXT)
                self.assertEqual(self.wait_exit(app), 1, self.desktop.output(app))
                self.assert_gone(server, what="the server")

    def test_a_2xx_that_arrives_after_the_deadline_for_a_probe_sent_before_it_counts(self):
        # /health says 503 until the fixture has run 15.1 s; the probe that
        # arrives in the last 450 ms before that is held and answered 200 then.
        # The fixture starts within a few ms of the app's deadline clock, so the
        # probe goes out before the deadline and its answer comes after it.
        report, log = self.path("report"), self.path("health")
        launched = time.monotonic()
        app = self.desktop.launch(env={"FIXTURE_HEALTH_OK_AFTER_MS": "15100", "FIXTURE_HEALTH_LOG": log,
                                       "FIXTURE_REPORT_FILE": report})
        window = self.desktop.wait_for_window("Orvanta", timeout=40)
        self.assertGreaterEqual(time.monotonic() - launched, 15.0)
        self.wait_gateway_page(report)

        statuses = [status for _, status in health_log(log)]
        self.assertEqual(statuses[-1], "200")
        self.assertEqual(set(statuses[:-1]), {"503"})

        time.sleep(2)
        self.assertEqual(self.desktop.visible_windows(NOT_STARTED), [], "no deadline dialog")
        self.assertIsNone(app.poll())
        self.desktop.close_window(window)
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))


if __name__ == "__main__":
    harness.main()
