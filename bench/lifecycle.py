"""One launch's life, measured: start to interface, memory, idle wake-ups, a
second launch, and the exit.

Orvanta: test-bin/orvanta with the fixture server beside it, which answers
/health at once. Reference: bench/reference_webview (bare GTK3 + WebKit2GTK:
an in-memory page, then the same gateway page) with a fixture server that the
benchmark starts before it, ready when the reference starts. Each launch:

  start      exec -> the window has finished loading the gateway page: the
             fixture's page "/" reports its load event ("page=finished") to
             FIXTURE_REPORT_FILE (checked every 2 ms).
  memory     2 s later: resident memory (VmRSS) of the application process,
             and of its tree: the application, its web and network processes
             and, for Orvanta, the private memory of the guard process (a fork
             of the application that shares everything else with it). The
             server and what it started are left out.
  idle       in the first --idle-runs rounds: voluntary context switches of
             every thread of the application process over 10 s, from
             /proc/PID/task/TID/status (a thread switches voluntarily each time
             it goes to sleep, so this counts its wake-ups).
  second     exec of a second launch (same environment) -> it has exited; its
             exit code must be 0.
  exit       Orvanta: "Quit" from the tray (the dbusmenu "clicked" event a
             panel sends, through a StatusNotifierWatcher on the private bus)
             in even rounds, closing the window (_NET_CLOSE_WINDOW to the
             window manager, as its close button does) in odd rounds; until the
             server process is gone and until the application process is gone
             (pidfds). Reference: closing its window, until it is gone.

Subjects alternate, the order swapping every round, after one unmeasured
warm-up of each, on one private desktop (Xvfb, session bus, openbox), each
launch with a fresh HOME and runtime directory.

    /usr/bin/python3 bench/lifecycle.py [--runs N] [--idle-runs N]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

import common
from common import Desktop, RunDirectory, log, median, spread

TIMEOUT = 30.0
SETTLE = 2.0
IDLE_SECONDS = 10.0
ATTEMPTS = 3
GATEWAY_URL = f"http://{common.GATEWAY[0]}:{common.GATEWAY[1]}/"
SNI_WATCHER = os.path.join(common.HERE, "..", "tests", "gui", "sni_watcher.py")


class Failed(Exception):
    """A launch went wrong; `port` when another run took the gateway port."""

    def __init__(self, message, port=False):
        super().__init__(message)
        self.port = port


def page_finished(report):
    return "page=finished" in common.read_lines(report)


def wait_page(report, process, started):
    """Seconds from `started` until the gateway page has loaded."""
    deadline = started + TIMEOUT
    while True:
        now = time.monotonic()
        if page_finished(report):
            return now - started
        if process.poll() is not None or now > deadline:
            return None
        time.sleep(0.002)


# -- the desktop's side: tray and window manager -------------------------------------

class Panel:
    """A StatusNotifierWatcher on the desktop's bus, and calls on the items
    that register with it, as a desktop's panel makes them."""

    def __init__(self, desktop):
        from gi.repository import Gio
        self.registrations = os.path.join(desktop.root, "registrations")
        desktop._spawn(["/usr/bin/python3", SNI_WATCHER, self.registrations])
        harness_wait(lambda: os.path.exists(self.registrations), "the StatusNotifierWatcher")
        self.bus = Gio.DBusConnection.new_for_address_sync(
            desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def close(self):
        self.bus.close_sync(None)

    def _call(self, service, path, interface, method, parameters):
        from gi.repository import Gio
        reply = self.bus.call_sync(service, path, interface, method, parameters, None, Gio.DBusCallFlags.NONE,
                                   5000, None)
        return reply.unpack() if reply else None

    def quit_item(self, pid):
        """A function that clicks "Quit" in the menu of the item of process
        `pid` (everything it needs is looked up before)."""
        from gi.repository import GLib

        def service():
            for line in common.read_lines(self.registrations):
                entry = json.loads(line)
                if entry["service"].startswith(f"org.kde.StatusNotifierItem-{pid}-"):
                    return entry["service"]
            return None
        name = harness_wait(service, "the tray item's registration")
        _, (_, _, entries) = self._call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                        GLib.Variant("(iias)", (0, -1, [])))
        number = next(entry[0] for entry in entries if entry[1].get("label") == "Quit")
        event = GLib.Variant("(isvu)", (number, "clicked", GLib.Variant("s", ""), 0))

        def click():
            try:
                self._call(name, "/MenuBar", "com.canonical.dbusmenu", "Event", event)
            except Exception:
                pass  # the application may be gone before it answers
        return click


class WindowManagerClient:
    """Asks the window manager to close a window (_NET_CLOSE_WINDOW), as a
    window's close button does; one connection, opened beforehand."""

    def __init__(self, display_name):
        from Xlib import display
        self.display = display.Display(display_name)
        self.root = self.display.screen().root
        self.close_atom = self.display.intern_atom("_NET_CLOSE_WINDOW")

    def close_window(self, window_id):
        from Xlib import X, protocol
        window = self.display.create_resource_object("window", window_id)
        event = protocol.event.ClientMessage(window=window, client_type=self.close_atom,
                                             data=(32, [X.CurrentTime, 2, 0, 0, 0]))
        self.root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.display.flush()

    def close(self):
        self.display.close()


def harness_wait(predicate, what, timeout=TIMEOUT):
    try:
        return common.harness.wait_until(predicate, timeout, interval=0.02, what=what)
    except AssertionError as error:
        raise Failed(str(error))


# -- what is measured -----------------------------------------------------------------

def descendants(pid):
    """(pid, parent's pid) of every descendant of `pid`, parents first."""
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop(0)
        for child in common.children(parent):
            found.append((child, parent))
            frontier.append(child)
    return found


def memory(pid, server_pid=None):
    """{"process": MiB, "tree": MiB, "parts": {name: MiB}} of `pid` and its
    descendants, the server (and what it started) left out."""
    process = common.resident_mib(pid)
    parts, tree = {}, process
    skipped = set()
    for child, parent in descendants(pid):
        if child == server_pid or parent in skipped or common.executable(child) == "orvanta-server":
            skipped.add(child)
            continue
        name = common.command_name(child) or str(child)
        if name == "orvanta-guard":
            size = common.private_mib(child)  # shares everything else with the application
        else:
            size = common.resident_mib(child)
        if size is None:
            continue
        parts[name] = parts.get(name, 0.0) + size
        tree += size
    return {"process": process, "tree": tree, "parts": parts}


def wakeups(pid, seconds=IDLE_SECONDS):
    """{tid: (thread name, wake-ups per second)} over `seconds`, for the
    threads that lived throughout; the main thread is named "main"."""
    before = common.thread_switches(pid)
    time.sleep(seconds)
    after = common.thread_switches(pid)
    return {tid: ("main" if tid == pid else name, (switches - before[tid][1]) / seconds)
            for tid, (name, switches) in after.items() if tid in before}


def own_threads(pid):
    """The threads of `pid` that run only our code (the task runner's
    workers), told by their stacks (gdb), or None without gdb. The main
    thread runs GTK's loop, for WebKit and GTK as much as for us: not counted."""
    if not shutil.which("gdb"):
        return None
    try:
        trace = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                               capture_output=True, text=True, timeout=120).stdout
    except subprocess.TimeoutExpired:
        return None
    ours, tid = set(), None
    for line in trace.splitlines():
        found = re.match(r"Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\)", line)
        if found:
            tid = int(found.group(1))
        elif tid is not None and tid != pid and ("orvanta::" in line or "boost::asio::" in line):
            ours.add(tid)
    return ours


def summarise_idle(rates):
    """{label: wake-ups per second}, threads of one name added up ("name xN")."""
    totals, counts = {}, {}
    for name, rate in rates.values():
        totals[name] = totals.get(name, 0.0) + rate
        counts[name] = counts.get(name, 0) + 1
    return {(f"{name} x{counts[name]}" if counts[name] > 1 else name): rate for name, rate in totals.items()}


def second_launch(desktop, binary, env, cwd):
    started = time.monotonic()
    process = desktop.launch(binary, env=env, cwd=cwd)
    code = process.wait(timeout=TIMEOUT)
    seconds = time.monotonic() - started
    if code != 0:
        raise Failed(f"the second launch exited {code}: {desktop.output(process).strip()[-300:]}")
    return seconds


# -- one life of each subject -----------------------------------------------------------

def orvanta_life(desktop, bench, run, index, idle, exit_by):
    common.wait_port_free()
    report, pid_file = run.path("report"), run.path("server.pid")
    env = dict(run.env, FIXTURE_REPORT_FILE=report, FIXTURE_PID_FILE=pid_file)
    started = time.monotonic()
    process = desktop.launch(common.APP, env=env, cwd=run.root)
    try:
        start = wait_page(report, process, started)
        if start is None:
            if common.lost_port(run.sidecar_log()):
                raise Failed("another run took the gateway port first", port=True)
            output = desktop.output(process).strip().splitlines()[-2:] + common.read_lines(run.sidecar_log())[-2:]
            raise Failed(f"no gateway page (exit {process.poll()}): {' | '.join(output)}")
        server = common.harness.read_pid(pid_file)
        time.sleep(SETTLE)
        result = {"start": start, "memory": memory(process.pid, server)}
        if idle:
            rates = wakeups(process.pid)
            ours = own_threads(process.pid)
            result["idle"] = {"threads": summarise_idle(rates),
                              "ours": None if ours is None else sum(r for t, (_, r) in rates.items() if t in ours),
                              "our_threads": None if ours is None else sorted(rates[t][0] for t in ours if t in rates)}
        result["second"] = second_launch(desktop, common.APP, env, run.root)
        time.sleep(0.3)  # the hand-over brings the window forward; let that pass

        if exit_by == "tray":
            act = bench.panel.quit_item(process.pid)
        else:
            window = harness_wait(lambda: (desktop.visible_windows("Orvanta") or [None])[0], "the window")
            act = lambda: bench.window_manager.close_window(window)  # noqa: E731
        ends = {"app": os.pidfd_open(process.pid), "server": os.pidfd_open(server)}
        try:
            clicked = time.monotonic()
            act()
            seen = common.wait_ends(ends, TIMEOUT)
        finally:
            for fd in ends.values():
                os.close(fd)
        if seen.keys() != {"app", "server"}:
            raise Failed(f"still running {TIMEOUT}s after the {exit_by} exit: {sorted(ends.keys() - seen.keys())}")
        code = process.wait(timeout=TIMEOUT)
        if code != 0:
            raise Failed(f"exit code {code} after the {exit_by} exit")
        result["exit"] = {"by": exit_by, "server": seen["server"] - clicked, "app": seen["app"] - clicked}
        return result
    finally:
        common.end_session(process)


def start_fixture(desktop, run, report):
    """A fixture server on the gateway port, answering /health: the server the
    reference shows."""
    err = open(run.path("fixture.err"), "wb")
    fixture = subprocess.Popen([common.FIXTURE], env=dict(desktop.env, **run.env, FIXTURE_REPORT_FILE=report),
                               cwd=run.root, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err,
                               start_new_session=True)
    err.close()
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            with urllib.request.urlopen(GATEWAY_URL + "health", timeout=1) as answer:
                if answer.status == 200:
                    return fixture
        except OSError:
            pass
        if fixture.poll() is not None:
            raise Failed(f"the fixture server ended with {fixture.returncode}", port=fixture.returncode == 2)
        if time.monotonic() > deadline:
            common.end_session(fixture)
            raise Failed("the fixture server never answered")
        time.sleep(0.02)


def reference_life(desktop, bench, run, index, idle, exit_by):
    common.wait_port_free()
    report = run.path("report")
    fixture = start_fixture(desktop, run, report)
    process = None
    try:
        binary = common.reference_webview()
        env = dict(run.env, REFERENCE_URL=GATEWAY_URL)
        started = time.monotonic()
        process = desktop.launch(binary, env=env, cwd=run.root)
        start = wait_page(report, process, started)
        if start is None:
            raise Failed(f"no gateway page (exit {process.poll()}): {desktop.output(process).strip()[-300:]}")
        time.sleep(SETTLE)
        result = {"start": start, "memory": memory(process.pid)}
        if idle:
            result["idle"] = {"threads": summarise_idle(wakeups(process.pid))}
        result["second"] = second_launch(desktop, binary, env, run.root)
        time.sleep(0.3)
        window = harness_wait(lambda: (desktop.visible_windows("Reference") or [None])[0], "the window")
        ends = {"app": os.pidfd_open(process.pid)}
        try:
            closed = time.monotonic()
            bench.window_manager.close_window(window)
            seen = common.wait_ends(ends, TIMEOUT)
        finally:
            os.close(ends["app"])
        if "app" not in seen:
            raise Failed("still running after its window was closed")
        result["exit"] = {"by": "close", "app": seen["app"] - closed}
        return result
    finally:
        if process is not None:
            common.end_session(process)
        common.end_session(fixture)
        fixture.stdin.close()


class Bench:
    def __init__(self, desktop):
        self.panel = Panel(desktop)
        self.window_manager = WindowManagerClient(desktop.display)

    def close(self):
        self.panel.close()
        self.window_manager.close()


def live(desktop, bench, name, life, index, idle, exit_by):
    """One life that went well: losing the port to another run only costs
    time; a few other failures in a row end the benchmark."""
    failed = lost = 0
    while True:
        run = RunDirectory(desktop, f"{name}-{index}.{failed + lost}")
        try:
            return life(desktop, bench, run, index, idle, exit_by)
        except Failed as failure:
            if failure.port:
                lost += 1
                log(f"{name} launch {index}: another run took port {common.GATEWAY[1]} first; trying again")
                if lost >= common.PORT_ATTEMPTS:
                    raise SystemExit(f"{name}: lost port {common.GATEWAY[1]} to other runs {lost} times")
            else:
                failed += 1
                log(f"{name} launch {index} went wrong: {failure}")
                if failed >= ATTEMPTS:
                    raise SystemExit(f"{name}: {ATTEMPTS} launches went wrong")
        time.sleep(1.0)


def measure(runs, idle_runs):
    common.require(common.APP)
    common.require(common.FIXTURE)
    common.reference_webview()
    subjects = [("orvanta", orvanta_life), ("reference", reference_life)]
    results = {name: [] for name, _ in subjects}
    with Desktop() as desktop:
        bench = Bench(desktop)
        try:
            for name, life in subjects:
                live(desktop, bench, name, life, "warm-up", False, "close")
            for name, life in common.alternate(subjects, runs):
                index = len(results[name])
                exit_by = "tray" if index % 2 == 0 else "close"
                log(f"  {name} launch {index + 1}/{runs}")
                results[name].append(live(desktop, bench, name, life, index, index < idle_runs, exit_by))
        finally:
            bench.close()
    return results


def rows(results):
    mine, ref = results["orvanta"], results["reference"]

    def values(runs, *path, where=lambda r: True):
        found = []
        for run in runs:
            if not where(run):
                continue
            value = run
            for key in path:
                value = value.get(key) if isinstance(value, dict) else None
            if value is not None:
                found.append(value)
        return found

    def ms(values_):
        return spread([v * 1000 for v in values_], "{:.0f}") + " ms"

    table = []
    start_o, start_r = values(mine, "start"), values(ref, "start")
    table.append(common.row("start to interface", "s", median(start_o), median(start_r), goal="<= 1.10",
                            detail=f"n={len(start_o)}; orvanta {ms(start_o)}, reference {ms(start_r)}"))
    for key, label in (("process", "memory: application process"), ("tree", "memory: tree (server excluded)")):
        o, r = values(mine, "memory", key), values(ref, "memory", key)
        detail = f"n={len(o)}; orvanta {spread(o, '{:.0f}')} MiB, reference {spread(r, '{:.0f}')} MiB"
        if key == "tree":
            parts_o = {k: median(values(mine, "memory", "parts", k)) for k in mine[0]["memory"]["parts"]}
            parts_r = {k: median(values(ref, "memory", "parts", k)) for k in ref[0]["memory"]["parts"]}
            detail += ("; besides the process, orvanta " + ", ".join(f"{k} {v:.0f}" for k, v in parts_o.items())
                       + "; reference " + ", ".join(f"{k} {v:.0f}" for k, v in parts_r.items()) + " (MiB)")
        # The process itself is held to a tighter goal than the tree, whose
        # web processes are WebKit's alone.
        goal = "<= 1.03" if key == "process" else "<= 1.05"
        table.append(common.row(label, "MiB", median(o), median(r), goal=goal, detail=detail))

    ref_exit = values(ref, "exit", "app")
    for by, label in (("tray", "tray Quit"), ("close", "window closed")):
        server = values(mine, "exit", "server", where=lambda run, by=by: run["exit"]["by"] == by)
        app = values(mine, "exit", "app", where=lambda run, by=by: run["exit"]["by"] == by)
        table.append(common.row(f"exit: {label} -> server gone", "s", median(server), None, goal="< 50 ms",
                                detail=f"n={len(server)}; {ms(server)}"))
        table.append(common.row(f"exit: {label} -> application gone", "s", median(app), median(ref_exit),
                                goal="< 300 ms",
                                detail=f"n={len(app)}; orvanta {ms(app)}; reference (its window closed) "
                                       f"{ms(ref_exit)}"))

    second_o, second_r = values(mine, "second"), values(ref, "second")
    table.append(common.row("second launch -> exit 0", "s", median(second_o), median(second_r), goal="< 100 ms",
                            detail=f"n={len(second_o)}; orvanta {ms(second_o)}, reference {ms(second_r)}"))

    idle_o, idle_r = values(mine, "idle", "threads"), values(ref, "idle", "threads")
    if idle_o and idle_r:
        total_o = [sum(rates.values()) for rates in idle_o]
        total_r = [sum(rates.values()) for rates in idle_r]

        def by_thread(runs_):
            labels = sorted({label for rates in runs_ for label in rates})
            medians = {label: median([rates.get(label, 0.0) for rates in runs_]) for label in labels}
            return ", ".join(f"{label} {rate:.1f}" for label, rate in medians.items() if rate > 0) or "none"
        table.append(common.row("idle: wake-ups/s, application process", "/s", median(total_o), median(total_r),
                                detail=f"n={len(idle_o)} x {IDLE_SECONDS:.0f} s; by thread (median /s): orvanta "
                                       f"{by_thread(idle_o)}; reference {by_thread(idle_r)}"))
        ours = values(mine, "idle", "ours")
        names = values(mine, "idle", "our_threads")
        table.append(common.row("idle: wake-ups/s, our own threads", "/s", median(ours) if ours else None, None,
                                goal="== 0 /s" if ours else None,
                                detail=(f"threads that run only our code, told by their stacks (gdb): "
                                        f"{', '.join(names[0])}; the main thread runs GTK's loop for GTK, "
                                        f"WebKit and us, and is counted above") if ours else
                                       "needs gdb to tell our threads by their stacks"))
    return table


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=10, help="measured launches of each (default 10)")
    parser.add_argument("--idle-runs", type=int, default=3, help="of those, how many measure idle wake-ups")
    args = parser.parse_args()
    import report
    report.print_table(rows(measure(args.runs, args.idle_runs)))


if __name__ == "__main__":
    sys.exit(main())
