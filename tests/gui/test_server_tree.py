"""The server's whole process tree: whatever the server starts, however it
detaches, ends with the application, whichever way the application ends; and
that stop never reaches another program, even one that has taken a pid the
server's tree once had."""

import os
import signal
import subprocess
import time

import harness
from harness import DesktopTest, process_alive, read_lines, read_pid, wait_until
from test_faults import processes_with, start_panel

HERE = os.path.dirname(os.path.abspath(__file__))
STOPPED = "Orvanta stopped"
IN_PID_NAMESPACE = "ORVANTA_TEST_IN_PID_NAMESPACE"


class TreeTest(DesktopTest):
    def launch(self, name, env):
        """The application, marked so that everything it and its server start
        can be found by the marker in their environment."""
        self.marker = f"ORVANTA_TREE_CASE={os.getpid()}.{name}"
        key, value = self.marker.split("=")
        app = self.desktop.launch(env=dict(env, **{key: value}))
        self.addCleanup(lambda: app.poll() is None and app.kill())
        return app

    def ours(self):
        """The live processes of the last launch: the application's own (the
        guard is a fork of it) and the server and everything it started."""
        return {pid: what for pid, what in processes_with(self.marker).items()
                if what[1] in ("orvanta", "orvanta-server")}

    def assert_all_gone_within_a_second(self):
        ended = time.monotonic()
        while self.ours() and time.monotonic() - ended < 1.0:
            time.sleep(0.01)
        self.assertEqual(self.ours(), {}, f"left {time.monotonic() - ended:.2f}s after the application ended")

    def descendants(self, path):
        """{"setsid": pid, "daemon": pid} once the fixture's descendants run."""
        def both():
            found = dict(line.split() for line in read_lines(path))
            return found if len(found) == 2 else None
        return {kind: int(pid) for kind, pid in wait_until(both, what="the server's descendants").items()}


def end_process(process):
    if process.poll() is None:
        process.kill()
        process.wait()


class Descendants(TreeTest):
    def test_what_the_server_started_however_detached_is_gone_within_a_second_of_any_end(self):
        panel = start_panel(self)

        # (how the application ends, what the server does, the end, its exit code)
        cases = [
            ("Quit from the tray", {}, lambda app: panel.click(app.pid, "Quit"), 0),
            ("window closed", {}, lambda app: self.desktop.close_window(self.desktop.wait_for_window("Orvanta")), 0),
            ("server failure dialog", {"FIXTURE_EXIT_CODE": "3"}, lambda app: self.desktop.dismiss_dialog(STOPPED), 1),
            ("application killed", {}, lambda app: app.send_signal(signal.SIGKILL), -signal.SIGKILL),
        ]
        for index, (name, server_env, end, code) in enumerate(cases):
            with self.subTest(name):
                report, started = self.path(f"{index}.report"), self.path(f"{index}.descendants")
                app = self.launch(f"case{index}", dict(server_env, FIXTURE_DESCENDANTS=started,
                                                       FIXTURE_PID_FILE=self.path(f"{index}.server"),
                                                       FIXTURE_REPORT_FILE=report))
                server = read_pid(self.path(f"{index}.server"))
                descendants = self.descendants(started)
                if server_env:
                    self.desktop.wait_for_dialog(STOPPED)
                else:
                    self.wait_gateway_page(report)
                for kind, pid in descendants.items():
                    self.assertTrue(process_alive(pid), f"the {kind} descendant runs")
                    self.assertNotEqual(os.getpgid(pid), server, f"the {kind} descendant left the server's group")

                end(app)
                self.assertEqual(self.wait_exit(app), code, self.desktop.output(app))
                self.assert_all_gone_within_a_second()


class OpenedForTheUser(TreeTest):
    def test_a_program_the_session_starts_for_the_server_outlives_the_application(self):
        # The server asks the session bus to start a program (D-Bus
        # activation), as docs/server.md tells server authors to: it is the
        # bus's process, not the server's, and stays when the application
        # ends; the server's own tree is gone as always.
        opened_pid = self.path("opened.pid")
        services = os.path.join(self.desktop.env["XDG_DATA_HOME"], "dbus-1", "services")
        os.makedirs(services)
        with open(os.path.join(services, "org.orvanta.TestOpened.service"), "w") as service:
            service.write("[D-BUS Service]\nName=org.orvanta.TestOpened\n"
                          f"Exec=/bin/sh -c 'echo $$ > {opened_pid}; exec sleep 600'\n")
        # The service never takes its name, so the start is asked for
        # without waiting for the answer.
        bus = "dbus-send --session --dest=org.freedesktop.DBus --type=method_call /org/freedesktop/DBus"
        report = self.path("report")
        app = self.launch("opened", {
            "FIXTURE_RUN": f"{bus} --print-reply org.freedesktop.DBus.ReloadConfig >/dev/null && "
                           f"{bus} org.freedesktop.DBus.StartServiceByName string:org.orvanta.TestOpened uint32:0",
            "FIXTURE_REPORT_FILE": report})
        self.wait_gateway_page(report)
        opened = read_pid(opened_pid)
        self.addCleanup(lambda: process_alive(opened) and os.kill(opened, signal.SIGKILL))

        self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))
        self.assert_all_gone_within_a_second()
        self.assertTrue(process_alive(opened), "the program the session started for the server is gone")


class PidReuse(TreeTest):
    """Each case runs again in a private pid namespace (as root), where the
    next pid can be chosen: after N is written to ns_last_pid, the next
    process started gets N + 1 if that pid is free."""

    def setUp(self):
        if os.environ.get(IN_PID_NAMESPACE) == "1":
            super().setUp()

    def run_in_pid_namespace(self):
        """True when the case has run in a namespace of its own (and passed)."""
        if os.environ.get(IN_PID_NAMESPACE) == "1":
            return False
        probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(f"no private pid namespace here (it needs root): {probe.stderr.strip()}")
        result = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "/usr/bin/python3", "-m", "unittest",
                                 "-v", self.id()], cwd=HERE, env=dict(os.environ, **{IN_PID_NAMESPACE: "1"}),
                                capture_output=True, text=True, timeout=170)
        print(result.stdout + result.stderr, flush=True)
        self.assertEqual(result.returncode, 0, "the case failed in its pid namespace")
        return True

    def start_bystander(self, pid):
        """An unrelated program (a sleep in a session of its own) started so
        that it gets `pid` if that pid is free: (process, whether it got it)."""
        for _ in range(20):
            with open("/proc/sys/kernel/ns_last_pid", "w") as last:
                last.write(str(pid - 1))
            bystander = subprocess.Popen(["sleep", "600"], start_new_session=True)
            self.addCleanup(end_process, bystander)
            if bystander.pid == pid or os.path.exists(f"/proc/{pid}"):
                print(f"pid {pid}: {'taken by the bystander' if bystander.pid == pid else 'still held'}", flush=True)
                return bystander, bystander.pid == pid
            end_process(bystander)  # another process took the pid in between
        self.fail(f"pid {pid} was taken by other processes every time")

    def test_a_program_on_a_pid_the_server_tree_had_survives_every_stop(self):
        if self.run_in_pid_namespace():
            return
        # (what ended on its own, and whose pid the bystander is started on;
        # how the application ends then)
        cases = [("server", "dialog dismissed"), ("server", "application killed"),
                 ("daemon", "application killed")]
        for index, (ended, how) in enumerate(cases):
            with self.subTest(ended=ended, how=how):
                started = self.path(f"{index}.descendants")
                env = {"FIXTURE_PID_FILE": self.path(f"{index}.server"), "FIXTURE_DESCENDANTS": started}
                env.update({"FIXTURE_EXIT_CODE": "3"} if ended == "server" else {"FIXTURE_DESCENDANT_LIFE_MS": "300"})
                app = self.launch(f"case{index}", env)
                if ended == "server":
                    pid = read_pid(self.path(f"{index}.server"))
                    self.desktop.wait_for_dialog(STOPPED)  # the server has ended, and the application knows
                    bystander, _ = self.start_bystander(pid)
                else:
                    # An orphan that ends on its own is reaped, so its pid is
                    # free for anyone while the application runs.
                    pid = self.descendants(started)["daemon"]
                    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the ended daemon to be reaped")
                    bystander, taken = self.start_bystander(pid)
                    self.assertTrue(taken)

                if how == "dialog dismissed":
                    self.desktop.dismiss_dialog(STOPPED)
                    self.assertEqual(self.wait_exit(app), 1, self.desktop.output(app))
                else:
                    app.send_signal(signal.SIGKILL)
                    app.wait()
                self.assert_all_gone_within_a_second()
                self.assertTrue(process_alive(bystander.pid), "the unrelated program survives")


if __name__ == "__main__":
    harness.main()
