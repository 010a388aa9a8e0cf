#!/usr/bin/python3
"""Contract tests for the bundled orvanta-server and the integration-test fixture.

Usage: test_servers.py --demo PATH --fixture PATH [unittest arguments]

Every server binds 127.0.0.1:4890, so these tests must not run in parallel
with anything else that does (CTest: RESOURCE_LOCK gateway_port).
"""

import argparse
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST, PORT = "127.0.0.1", 4890
START_TIMEOUT = 20.0
EXIT_TIMEOUT = 20.0

BINARIES = {}  # "demo" / "fixture" -> path, filled in from the command line


def get(path, method="GET", timeout=10.0):
    """One request on a fresh connection: (status, headers, body)."""
    connection = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def loopback_listeners():
    """Local addresses of every socket listening on the gateway port."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            address, port = fields[1].rsplit(":", 1)
            if int(port, 16) == PORT and fields[3] == "0A":  # 0A: LISTEN
                found.append(address)
    return found


class Server:
    """A server in a fresh temporary directory and its own process group, so
    that clean-up also reaches any process it forked."""

    def __init__(self, kind, env=None, args=(), stdin=subprocess.PIPE):
        self.dir = tempfile.TemporaryDirectory(prefix="orvanta-servers-")
        self.binary = BINARIES[kind]
        self.args = list(args)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("FIXTURE_")}
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        self.proc = subprocess.Popen(
            [self.binary, *self.args], cwd=self.dir.name, env=full_env, stdin=stdin,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.stdout, self.stderr = bytearray(), bytearray()
        self.readers = [threading.Thread(target=self._drain, args=(pipe, sink), daemon=True)
                        for pipe, sink in ((self.proc.stdout, self.stdout), (self.proc.stderr, self.stderr))]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _drain(pipe, sink):
        for chunk in iter(lambda: pipe.read1(65536), b""):
            sink.extend(chunk)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def wait_listening(self):
        """Waits for the port to accept connections without sending a request."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server ended early with {self.proc.returncode}: {bytes(self.stderr)!r}")
            try:
                socket.create_connection((HOST, PORT), timeout=1.0).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("server did not listen in time")

    def wait_healthy(self):
        self.wait_listening()
        status, _, _ = get("/health")
        if status != 200:
            raise AssertionError(f"/health answered {status}")

    def wait_file(self, name):
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(self.path(name)):
            if time.monotonic() > deadline:
                raise AssertionError(f"{name} never appeared")
            time.sleep(0.05)
        with open(self.path(name)) as f:
            return f.read()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait(self):
        """Exit status once the process and its output have ended."""
        code = self.proc.wait(timeout=EXIT_TIMEOUT)
        for reader in self.readers:
            reader.join(timeout=EXIT_TIMEOUT)
        return code

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        for reader in self.readers:
            reader.join(timeout=EXIT_TIMEOUT)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe:
                pipe.close()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


class ContractTests(unittest.TestCase):
    """Rules the app relies on, for both servers alike."""

    def test_serves_on_loopback_only_without_waiting_for_slow_clients(self):
        for kind in BINARIES:
            with self.subTest(kind), Server(kind) as server:
                server.wait_healthy()
                self.assertEqual(loopback_listeners(), ["0100007F"])
                # A client that sends half a request, and one that sends
                # nothing, must not hold up anyone else.
                stalled = socket.create_connection((HOST, PORT))
                stalled.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
                idle = socket.create_connection((HOST, PORT))
                try:
                    self.assertEqual(get("/health")[0], 200)
                    self.assertEqual(get("/no/such/page")[0], 404)
                    # Keep-alive: several requests on one connection.
                    connection = http.client.HTTPConnection(HOST, PORT, timeout=10)
                    for _ in range(3):
                        connection.request("GET", "/health")
                        response = connection.getresponse()
                        response.read()
                        self.assertEqual(response.status, 200)
                    connection.close()
                finally:
                    stalled.close()
                    idle.close()

    def test_ends_with_code_0(self):
        endings = {
            "stdin closed": lambda s: s.close_stdin(),
            "SIGTERM": lambda s: s.proc.send_signal(signal.SIGTERM),
            "SIGINT": lambda s: s.proc.send_signal(signal.SIGINT),
        }
        for kind in BINARIES:
            for name, end in endings.items():
                with self.subTest(kind=kind, ending=name), Server(kind) as server:
                    server.wait_healthy()
                    end(server)
                    self.assertEqual(server.wait(), 0)
                    self.assertIn(b"listening", bytes(server.stdout))

    def test_stdin_at_end_of_file_from_the_start_ends_it(self):
        for kind in BINARIES:
            with self.subTest(kind), Server(kind, stdin=subprocess.DEVNULL) as server:
                self.assertEqual(server.wait(), 0)

    def test_port_in_use_exits_2(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind((HOST, PORT))
        holder.listen()
        try:
            for kind in BINARIES:
                with self.subTest(kind), Server(kind) as server:
                    self.assertEqual(server.wait(), 2)
                    self.assertNotEqual(bytes(server.stderr).strip(), b"")
        finally:
            holder.close()


class DemoServerTests(unittest.TestCase):

    def test_pages(self):
        with Server("demo") as server:
            server.wait_healthy()
            pid = str(server.proc.pid).encode()

            status, headers, body = get("/")
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("text/html"))
            self.assertIn(b"Orvanta server", body)
            self.assertIn(b">" + pid + b"<", body)
            self.assertNotIn(b"{{", body)

            status, headers, body = get("/api/status")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "application/json")
            report = json.loads(body)
            self.assertEqual(report["pid"], server.proc.pid)
            self.assertGreaterEqual(report["requests"], 2)
            self.assertGreaterEqual(report["uptime_ms"], 0)

            status, headers, body = get("/", method="HEAD")
            self.assertEqual((status, body), (200, b""))
            self.assertGreater(int(headers["Content-Length"]), 0)

            server.close_stdin()
            self.assertEqual(server.wait(), 0)
            self.assertIn(b"orvanta-server listening on http://127.0.0.1:4890\n", bytes(server.stdout))
            self.assertTrue(bytes(server.stderr).endswith(b"\n"))


class FixtureServerTests(unittest.TestCase):

    def test_health_sequence(self):
        cases = {
            "503,503,200": [503, 503, 200, 200, 200],
            "204": [204, 204],
            "500,201": [500, 201, 201],
        }
        for sequence, expected in cases.items():
            with self.subTest(sequence), Server("fixture", {"FIXTURE_HEALTH": sequence,
                                                        "FIXTURE_HEALTH_LOG": "health.log"}) as server:
                server.wait_listening()
                before = int(time.monotonic() * 1000)
                answers = []
                for _ in expected:
                    status, _, body = get("/health")
                    answers.append(status)
                    self.assertEqual(body == b"", status == 204)
                after = int(time.monotonic() * 1000)
                self.assertEqual(answers, expected)

                with open(server.path("health.log")) as f:
                    entries = [line.split(" ") for line in f.read().splitlines()]
                self.assertEqual([int(status) for _, status in entries], expected)
                stamps = [int(ms) for ms, _ in entries]
                self.assertEqual(stamps, sorted(stamps))
                self.assertTrue(before <= stamps[0] and stamps[-1] <= after, (before, stamps, after))

    def test_startup_output_comes_out_exactly(self):
        stdout_hex = "68690d0aff0a0d0a0a2020090a"  # CRLF, invalid UTF-8, lone CR, blank, whitespace
        stderr_hex = "6572720d6e6f206e65776c696e65"  # lone CR, no final newline
        env = {
            "FIXTURE_QUIET": "1",
            "FIXTURE_STDOUT_HEX": stdout_hex,
            "FIXTURE_STDERR_HEX": stderr_hex,
            "FIXTURE_STDOUT_CHUNKS": "610d,0a62,,0a",
            "FIXTURE_CHUNK_DELAY_MS": "20",
            "FIXTURE_LONG_LINE": "100000",
            "FIXTURE_FLOOD": "30000",
        }
        with Server("fixture", env) as server:
            server.wait_healthy()
            server.close_stdin()
            self.assertEqual(server.wait(), 0)
            flood = b"".join(b"line %06d\n" % i for i in range(1, 30001))
            expected = bytes.fromhex(stdout_hex) + b"a\r\nb\n" + b"x" * 100000 + b"\n" + flood
            self.assertEqual(bytes(server.stdout), expected)
            self.assertEqual(bytes(server.stderr), bytes.fromhex(stderr_hex))

    def test_chosen_endings(self):
        cases = [
            ({"FIXTURE_EXIT_CODE": "3"}, 3),
            ({"FIXTURE_EXIT_CODE": "7", "FIXTURE_EXIT_AFTER_MS": "300"}, 7),
            ({"FIXTURE_SIGNAL": "9", "FIXTURE_EXIT_AFTER_MS": "300"}, -9),
            ({"FIXTURE_SIGNAL": "11"}, -11),
            ({"FIXTURE_SIGNAL": "15", "FIXTURE_EXIT_AFTER_MS": "300"}, -15),
            ({"FIXTURE_EXIT_CODE": "abc"}, 1),
        ]
        for env, expected in cases:
            with self.subTest(env), Server("fixture", env) as server:
                self.assertEqual(server.wait(), expected)
                self.assertEqual(os.listdir(server.dir.name), [])  # no core file

    def test_ignore_stdin_keeps_it_running(self):
        with Server("fixture", {"FIXTURE_IGNORE_STDIN": "1"}) as server:
            server.wait_healthy()
            server.close_stdin()
            time.sleep(0.5)
            self.assertIsNone(server.proc.poll())
            self.assertEqual(get("/health")[0], 200)

    def test_silent_accepts_but_never_answers(self):
        with Server("fixture", {"FIXTURE_SILENT": "1", "FIXTURE_HEALTH_LOG": "health.log"}) as server:
            server.wait_listening()
            with socket.create_connection((HOST, PORT)) as client:
                client.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                client.settimeout(1.0)
                with self.assertRaises(socket.timeout):
                    client.recv(1)
            self.assertIsNone(server.proc.poll())
            with open(server.path("health.log")) as f:
                lines = f.read().splitlines()
            self.assertGreaterEqual(len(lines), 2)  # wait_listening's probe and ours
            for line in lines:
                self.assertRegex(line, r"^\d+ accepted$")

    def test_pid_and_environment_files(self):
        args = ["--flag", "two words", ""]
        cases = {"PATH set": "/opt/orvanta-test/bin:/usr/bin", "PATH unset": None}
        for name, search_path in cases.items():
            env = {"PATH": search_path, "FIXTURE_PID_FILE": "server.pid", "FIXTURE_ENV_FILE": "env.json",
                   "ORVANTA_TEST_MARK": "é"}
            with self.subTest(name), Server("fixture", env, args) as server:
                server.wait_healthy()
                self.assertEqual(server.wait_file("server.pid"), f"{server.proc.pid}\n")
                report = json.loads(server.wait_file("env.json"))
                self.assertEqual(report["PATH"], search_path)
                self.assertEqual(report["PATH_set"], search_path is not None)
                self.assertEqual(report["cwd"], os.path.realpath(server.dir.name))
                self.assertEqual(report["argv"], [server.binary, *args])
                self.assertEqual(report["env"]["ORVANTA_TEST_MARK"], "é")

    def test_other_pages(self):
        with Server("fixture", {"FIXTURE_REPORT_FILE": "report.txt"}) as server:
            server.wait_healthy()
            status, headers, body = get("/ping")
            self.assertEqual((status, body, headers["Access-Control-Allow-Origin"]), (200, b"pong", "*"))
            status, _, body = get("/")
            self.assertEqual(status, 200)
            self.assertIn(b"<title>Fixture gateway</title>", body)
            self.assertIn(b"orvanta://localhost/splash.html", body)
            self.assertEqual(get("/report?fetch=ok&status=200")[0], 204)
            self.assertEqual(get("/report?iframe=timeout")[0], 204)
            self.assertEqual(server.wait_file("report.txt"), "fetch=ok&status=200\niframe=timeout\n")

    def test_delayed_health_does_not_hold_up_other_requests(self):
        with Server("fixture", {"FIXTURE_HEALTH_DELAY_MS": "3000"}) as server:
            server.wait_listening()
            finished = []
            slow = threading.Thread(target=lambda: finished.append(("health", get("/health")[0])))
            slow.start()
            finished.append(("ping", get("/ping")[0]))
            slow.join(timeout=EXIT_TIMEOUT)
            self.assertEqual(finished, [("ping", 200), ("health", 200)])

    def test_grandchild_stays_in_the_process_group(self):
        env = {"FIXTURE_GRANDCHILD": "1", "FIXTURE_GRANDCHILD_PID_FILE": "grandchild.pid"}
        with Server("fixture", env) as server:
            server.wait_healthy()
            grandchild = int(server.wait_file("grandchild.pid"))
            self.assertNotEqual(grandchild, server.proc.pid)
            self.assertEqual(os.getpgid(grandchild), server.proc.pid)
            # The fixture still ends on its own; the grandchild lives on.
            server.close_stdin()
            self.assertEqual(server.proc.wait(timeout=EXIT_TIMEOUT), 0)
            os.kill(grandchild, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", required=True)
    parser.add_argument("--fixture", required=True)
    options, rest = parser.parse_known_args()
    BINARIES["demo"] = os.path.abspath(options.demo)
    BINARIES["fixture"] = os.path.abspath(options.fixture)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
