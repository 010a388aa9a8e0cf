"""Faults from outside, over and over: quitting in every way, the server
killed at any moment, abusive output, the application killed at any moment,
many launches at once. Each case repeats its scenario on one desktop (X
server, session bus, window manager), with random moments drawn from a seed
that the case prints, so a failure can be replayed (ORVANTA_FAULTS_SEED).

Under CTest each case runs a lighter number of rounds, to stay within the
test suite's time. ORVANTA_FAULTS=full (bench/faults) runs the full counts:
200 start-ready-quit cycles, 100 server kills, 100 application kills and 50
rounds of 20 launches at once.
"""

import fcntl
import json
import os
import random
import signal
import subprocess
import threading
import time

import harness
from harness import DesktopTest, process_alive, read_lines, read_pid, wait_until

FULL = os.environ.get("ORVANTA_FAULTS") == "full"
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(harness.BUILD, "test-bin", "orvanta-server")

STOPPED = "Orvanta stopped"
DIALOG_TITLES = ("Orvanta couldn't start", "Port 4890 in use", STOPPED, "Server didn't start",
                 "Sidecar missing", "Failed to start Orvanta")
KILLED_MESSAGE = "The embedded server exited unexpectedly (code -1). Please relaunch."

# Unicode's White_Space characters: what the log drops from the end of a line.
WHITE_SPACE = ("\t\n\v\f\r \u0085\u00a0\u1680" + "".join(chr(c) for c in range(0x2000, 0x200b))
               + "\u2028\u2029\u202f\u205f\u3000")


def rounds(light, full):
    return full if FULL else light


def visible_dialogs(desktop):
    """The titles of the error dialogs on the screen (one look for all)."""
    pattern = "^(" + "|".join(harness._ere_escape(title) for title in DIALOG_TITLES) + ")$"
    found = desktop.run(["xdotool", "search", "--onlyvisible", "--name", pattern]).stdout.split()
    return sorted(desktop.run(["xdotool", "getwindowname", window]).stdout.strip() for window in found)


def processes_with(marker):
    """{pid: (command name, program)} of the live processes whose environment
    holds `marker` (NAME=VALUE): whatever one launch started, inherited down."""
    needle = marker.encode() + b"\0"
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if needle not in environ.read():
                    continue
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
            program = os.path.basename(os.readlink(f"/proc/{entry}/exe"))
        except OSError:
            continue  # gone meanwhile, or a zombie
        if process_alive(int(entry)):
            found[int(entry)] = (name, program)
    return found


class FaultTest(DesktopTest):
    def setUp(self):
        super().setUp()
        seed = int(os.environ.get("ORVANTA_FAULTS_SEED", random.randrange(1 << 32)))
        print(f"\n{self.id()}: ORVANTA_FAULTS_SEED={seed}", flush=True)
        self.random = random.Random(seed)

    def launch(self, name, env=None):
        """The application with a fresh report file and server pid file."""
        env = dict(env or {}, FIXTURE_REPORT_FILE=self.path(f"{name}.report"),
                   FIXTURE_PID_FILE=self.path(f"{name}.server"))
        app = self.desktop.launch(env=env)
        self.addCleanup(lambda: app.poll() is None and app.kill())
        return app

    @staticmethod
    def end(*processes):
        """Ends what a failed round left running, so the next round starts clean."""
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def wait_exit_watching_dialogs(self, app, timeout=30.0):
        """The exit code, and the dialogs seen on the way (checked every 50 ms)."""
        seen = set()
        deadline = time.monotonic() + timeout
        while app.poll() is None:
            seen.update(visible_dialogs(self.desktop))
            self.assertLess(time.monotonic(), deadline, "the application did not end")
            time.sleep(0.05)
        return app.returncode, seen


class StartReadyQuit(FaultTest):
    def test_every_cycle_ends_with_code_0_no_server_and_no_dialog(self):
        # A panel for the tray: Quit comes from its menu, as a user's click does.
        panel = start_panel(self)

        ways = ("tray", "window", "SIGTERM")
        for cycle in range(rounds(30, 200)):
            way = ways[cycle % len(ways)]
            with self.subTest(cycle=cycle, quit=way):
                app = self.launch(f"cycle{cycle}")
                try:
                    self.wait_gateway_page(self.path(f"cycle{cycle}.report"))
                    server = read_pid(self.path(f"cycle{cycle}.server"))
                    if way == "tray":
                        panel.click(app.pid, "Quit")
                    elif way == "window":
                        self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
                    else:
                        app.send_signal(signal.SIGTERM)
                    code, dialogs = self.wait_exit_watching_dialogs(app)
                    self.assertEqual((code, dialogs), (0, set()), self.desktop.output(app))
                    self.assert_gone(server, what="the server")
                finally:
                    self.end(app)


def start_panel(test):
    """A StatusNotifierWatcher on the test's bus and a panel that calls on
    what registers with it, closed with the test."""
    registrations = test.path("registrations")
    test.desktop._spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), registrations])
    wait_until(lambda: os.path.exists(registrations), what="the StatusNotifierWatcher")
    panel = Panel(test.desktop, registrations)
    test.addCleanup(panel.close)
    return panel


class Panel:
    """Calls on the tray items registered with the test's watcher."""

    def __init__(self, desktop, registrations):
        from gi.repository import Gio
        self.registrations = registrations
        self.bus = Gio.DBusConnection.new_for_address_sync(
            desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def close(self):
        self.bus.close_sync(None)

    def click(self, pid, label):
        from gi.repository import Gio, GLib

        def service():
            for line in read_lines(self.registrations):
                name = json.loads(line)["service"]
                if name.startswith(f"org.kde.StatusNotifierItem-{pid}-"):
                    return name
            return None
        name = wait_until(service, what=f"the tray item of process {pid}")

        def call(method, signature, *args):
            reply = self.bus.call_sync(name, "/MenuBar", "com.canonical.dbusmenu", method,
                                       GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE, 5000, None)
            return reply.unpack() if reply else None
        _, (_, _, entries) = call("GetLayout", "(iias)", 0, -1, [])
        number = next(entry[0] for entry in entries if entry[1].get("label") == label)
        try:
            call("Event", "(isvu)", number, "clicked", GLib.Variant("s", ""), 0)
        except GLib.Error:
            pass  # the application may end before it answers


class ServerKilled(FaultTest):
    def test_each_end_of_the_server_has_exactly_one_outcome(self):
        # Readiness comes some 0.3-1 s after the launch; the moments reach
        # well beyond it. A killed server means a dialog, then exit code 1; a
        # server that ends with code 0 means a silent exit with code 0.
        for run in range(rounds(16, 100)):
            how = self.random.choice(("killed from outside", "killed itself", "ended with code 0"))
            moment_ms = self.random.randrange(0, 3000)
            with self.subTest(run=run, how=how, moment_ms=moment_ms):
                env = {"ORVANTA_LOG": "info"}
                if how == "killed itself":
                    env.update(FIXTURE_SIGNAL="9", FIXTURE_EXIT_AFTER_MS=str(moment_ms))
                elif how == "ended with code 0":
                    env.update(FIXTURE_EXIT_CODE="0", FIXTURE_EXIT_AFTER_MS=str(moment_ms))
                launched = time.monotonic()
                app = self.launch(f"run{run}", env)
                try:
                    if how == "killed from outside":
                        server = read_pid(self.path(f"run{run}.server"))
                        time.sleep(max(0.0, launched + moment_ms / 1000 - time.monotonic()))
                        os.kill(server, signal.SIGKILL)

                    if how == "ended with code 0":
                        code, dialogs = self.wait_exit_watching_dialogs(app)
                        self.assertEqual((code, dialogs), (0, set()), self.desktop.output(app))
                    else:
                        self.desktop.wait_for_dialog(STOPPED)
                        self.assertEqual(visible_dialogs(self.desktop), [STOPPED])
                        self.assertIsNone(app.poll(), "the application waits for the user")
                        self.assertEqual(self.desktop.dismiss_dialog(STOPPED), KILLED_MESSAGE)
                        code, dialogs = self.wait_exit_watching_dialogs(app)
                        self.assertEqual((code, dialogs - {STOPPED}), (1, set()), self.desktop.output(app))
                    # The server's end was taken in once. (The exit codes above
                    # rule out a crash: that would end the process by a signal.)
                    diagnostics = self.desktop.output(app)
                    self.assertEqual(diagnostics.count("[sidecar] terminated with code"), 1, diagnostics)
                finally:
                    self.end(app)


class OutputAbuse(FaultTest):
    """A GiB of abusive output: every record lands exactly as expected, and
    the application's memory does not grow with the amount of output.

    The memory bound: nothing grows with what the server prints, and a long
    line is handed on in pieces (test_server_log.LongLines holds it to 64 MiB
    for a GiB line). The bound here is a loose one from when a line was held
    whole: for the 64 MiB line, the line as read, one copy of it handed to
    the log, and its decoded text, which is at most three times as long: 4 x
    64 MiB at most above the resident set before the output began. Before
    that line, while a GiB of lines of up to 2 MiB goes
    through, the resident set stays within 48 MiB of where it was: the pipe
    (1 MiB), one read's worth of lines (64 KiB), a 2 MiB line a few times
    over, and the allocator's slack.
    """

    LONG_LINE = 64 << 20

    def test_a_gibibyte_of_abusive_output_is_logged_exactly_with_bounded_memory(self):
        block, block_records = abusive_block(self.random)
        chunk = long_line_chunk(self.random)
        repeats = -(-((1 << 30) - self.LONG_LINE) // len(block))  # rounded up: a GiB at least
        with open(self.path("block"), "wb") as out:
            out.write(block)
        with open(self.path("long-line"), "wb") as out:
            out.write(chunk * (self.LONG_LINE // len(chunk)))
        total = repeats * len(block) + self.LONG_LINE
        print(f"{repeats} x {len(block):,} bytes + a {self.LONG_LINE:,}-byte line without newline: "
              f"{total:,} bytes", flush=True)
        self.assertGreaterEqual(total, 1 << 30)

        # The output comes once the gateway page shows, so the application's
        # memory is measured from a settled start; after it the server closes
        # its standard output and runs on, so the last line is logged (at the
        # end of the stream) while there is still an application to measure.
        log_path = os.path.join(self.desktop.home, "Library", "Logs", "Orvanta", "sidecar.log")
        app = self.launch("abuse", {"FIXTURE_QUIET": "1", "FIXTURE_OUTPUT_AFTER_MS": "4000",
                                    "FIXTURE_STDOUT_FILES": f"{self.path('block')}*{repeats},{self.path('long-line')}",
                                    "FIXTURE_CLOSE_STDOUT": "1"})
        self.wait_gateway_page(self.path("abuse.report"))
        before = harness_status(app.pid)
        self.assertEqual(file_size(log_path), 0, "the output began before the application settled")

        samples = []
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.02):
                status = harness_status(app.pid)
                if status:
                    samples.append((file_size(log_path), status["VmRSS"]))
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        tail_record = b"[out] " + chunk.decode("utf-8", "replace").encode() * (self.LONG_LINE // len(chunk)) + b"\n"
        expected_size = repeats * len(block_records) + len(tail_record)
        try:
            wait_until(lambda: file_size(log_path) >= expected_size or app.poll() is not None, timeout=150,
                       interval=0.1, what="the whole output in sidecar.log")
            time.sleep(0.5)  # anything beyond the expected records would show now
            after = harness_status(app.pid)
        finally:
            sampling.set()
            sampler.join()
        self.assertIsNone(app.poll(), self.desktop.output(app))

        mib = 1 << 20
        before_long_line = max((rss for size, rss in samples if size < repeats * len(block_records) - (8 << 20)),
                               default=before["VmRSS"])
        print(f"resident set: {before['VmRSS'] / mib:.0f} MiB before, at most {before_long_line / mib:.0f} MiB "
              f"through the first GiB, peak {after['VmHWM'] / mib:.0f} MiB", flush=True)
        self.assertLessEqual(before_long_line - before["VmRSS"], 48 * mib)
        self.assertLessEqual(after["VmHWM"] - before["VmRSS"], 4 * self.LONG_LINE)

        self.assertEqual(file_size(log_path), expected_size)
        with open(log_path, "rb") as log:
            for repeat in range(repeats):
                if log.read(len(block_records)) != block_records:
                    self.fail(f"the records of repetition {repeat} of the block differ")
            self.assertEqual(log.read(), tail_record)

        app.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(app), 0)


def harness_status(pid):
    """VmRSS and VmHWM of `pid` in bytes, or None once it has gone."""
    values = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                name, _, rest = line.partition(":")
                if name in ("VmRSS", "VmHWM"):
                    values[name] = int(rest.split()[0]) * 1024
    except OSError:
        return None
    return values if len(values) == 2 else None


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


# Pieces of abusive lines; none holds "\n" or "\r".
_INVALID = [b"\xf0\x80\x80", b"\xe2\x82", b"\xe2\x82A", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
            b"\xff", b"\x80", b"\xbf\xbf", b"\xf0\x9f\x98", b"\xfe\xfe\xff", b"\xe0\x80\xaf"]
_VALID = ["caf\u00e9", "\u20ac", "\U0001f600", "\u3042", "\u0416", "\u00a0", "\u3000", "\u2028", "\u200a",
          "\u0085", "\u1680", "\t", " ", "\v", "\f", "\x1c", "\u200b", "\ufeff", "\ufffd"]
_ASCII = b"abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;:!?-_=+()[]{}<>/\\'\"#$%&*@^`|~"


def abusive_text(rng, length):
    """About `length` bytes of a line's content: ASCII, NUL bytes, valid and
    invalid UTF-8, white space of every kind; never a line terminator."""
    parts, size = [], 0
    while size < length:
        kind = rng.random()
        if kind < 0.55:
            piece = bytes(rng.choices(_ASCII, k=rng.randrange(1, 40)))
        elif kind < 0.65:
            piece = b"\0" * rng.randrange(1, 4)
        elif kind < 0.85:
            piece = rng.choice(_VALID).encode()
        else:
            piece = rng.choice(_INVALID)
        parts.append(piece)
        size += len(piece)
    return b"".join(parts)


def record(line):
    """The log record of one line (its bytes with the terminator), computed
    with Python's own UTF-8 decoder, which replaces each maximal ill-formed
    subpart with one U+FFFD as the log must."""
    return b"[out] " + line.decode("utf-8", "replace").rstrip(WHITE_SPACE).encode() + b"\n"


def abusive_block(rng):
    """(bytes, the log records they give) of a block that can be repeated.

    Where a lone "\\r" ends a line depends on what one read of the pipe holds
    ("\\r" ends a line only when no "\\n" is in the data at hand), so the block
    keeps the two apart: lines ending in "\\n" come first, with no "\\r" at all;
    then lines ending in a lone "\\r"; then a 2 MiB stretch with neither, ended
    by "\\n". No read returns more than the pipe holds (at most 1 MiB), so no
    read ever sees a "\\r" of the block together with a later "\\n", and every
    "\\r" ends a line whatever the reads. The block ends in "\\n", so the next
    one starts afresh."""
    lines = []
    size = 0
    while size < (3 << 20):  # lines ending in "\n", some long
        length = rng.choice((0, 1, 5, 30, 80, 200, 1000, 5000)) if rng.random() < 0.97 else rng.randrange(1, 200_000)
        line = abusive_text(rng, length) + b"\n"
        lines.append(line)
        size += len(line)
    size = 0
    while size < (1 << 20):  # lines ending in a lone "\r"
        line = abusive_text(rng, rng.choice((0, 3, 40, 300, 3000))) + b"\r"
        lines.append(line)
        size += len(line)
    lines.append(abusive_text(rng, 2 << 20) + b"\n")
    return b"".join(lines), b"".join(record(line) for line in lines)


def long_line_chunk(rng):
    """64 KiB of line content that decodes on its own whatever comes before
    or after it (it begins and ends with ASCII), so repeating it gives a line
    whose record is the chunk's decoded text repeated."""
    body = abusive_text(rng, (64 << 10) - 2)[:(64 << 10) - 2]
    return b"<" + body + b">"


class AppKilled(FaultTest):
    def test_the_server_and_its_children_are_gone_within_a_second(self):
        # The moments cover the start before the server runs, its start, the
        # splash page, readiness and the server's page.
        for run in range(rounds(16, 100)):
            moment_ms = self.random.randrange(0, 2500)
            with self.subTest(run=run, moment_ms=moment_ms):
                marker = f"ORVANTA_FAULT_RUN={os.getpid()}.{run}"
                name, value = marker.split("=")
                app = self.launch(f"run{run}", {name: value, "FIXTURE_GRANDCHILD": "1",
                                                "FIXTURE_GRANDCHILD_PID_FILE": self.path(f"run{run}.helper")})
                time.sleep(moment_ms / 1000)
                app.send_signal(signal.SIGKILL)
                app.wait()
                died = time.monotonic()

                def ours():
                    # The server and its helper, the guard, and a child still
                    # between fork and exec (a copy of the application).
                    return {pid: what for pid, what in processes_with(marker).items()
                            if what[1] in ("orvanta-server", "orvanta")}
                while ours() and time.monotonic() - died < 1.0:
                    time.sleep(0.01)
                self.assertEqual(ours(), {}, f"left {time.monotonic() - died:.2f}s after the application died")


class SimultaneousLaunches(FaultTest):
    def test_twenty_launches_at_once_make_exactly_one_instance(self):
        barrier = self.path("barrier")
        open(barrier, "w").close()
        for round_ in range(rounds(6, 50)):
            with self.subTest(round=round_):
                starts = self.path(f"round{round_}.servers")
                env = dict(self.desktop.env, FIXTURE_START_LOG=starts)
                launches = []
                try:
                    # Held while the launches line up behind it, then let go at once.
                    with open(barrier) as gate:
                        fcntl.flock(gate, fcntl.LOCK_EX)
                        launches = [subprocess.Popen(
                            ["sh", "-c", 'exec 9<"$1"; flock -s 9 && exec 9<&- && exec "$0"', harness.APP, barrier],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True) for _ in range(20)]
                        wait_until(lambda: all(waiting_on_barrier(p.pid) for p in launches),
                                   what="20 launches lined up")

                    wait_until(lambda: sum(p.poll() is None for p in launches) <= 1, timeout=60,
                               what="all but one launch to end")
                    time.sleep(1.0)  # a second primary would have started by now
                    running = [p for p in launches if p.poll() is None]
                    self.assertEqual(len(running), 1, "exactly one instance runs")
                    self.assertEqual([p.returncode for p in launches if p not in running], [0] * 19)
                    self.desktop.wait_for_window("Orvanta")
                    self.assertEqual(len(self.desktop.visible_windows("Orvanta")), 1)
                    self.assertEqual(len(read_lines(starts)), 1, "exactly one server started")

                    running[0].send_signal(signal.SIGTERM)
                    self.assertEqual(self.wait_exit(running[0]), 0)
                    wait_until(lambda: not self.desktop.visible_windows("Orvanta"), what="the window to go")
                finally:
                    self.end(*launches)


def waiting_on_barrier(pid):
    """True once the launch `pid` waits in flock(1) for the barrier."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            kids = children.read().split()
    except OSError:
        return False
    for kid in kids:
        try:
            with open(f"/proc/{kid}/wchan") as wchan, open(f"/proc/{kid}/comm") as comm:
                if comm.read().strip() == "flock" and "lock" in wchan.read():
                    return True
        except OSError:
            pass
    return False


if __name__ == "__main__":
    harness.main()
