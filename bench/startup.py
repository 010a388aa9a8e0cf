"""Start-up: from exec to the first visible window, and to the page loaded.

Orvanta: test-bin/orvanta with the fixture server beside it, which answers
/health at once. Measured from just before exec to
  window  the window titled "Orvanta" is viewable (X events, see xwatch.py);
  page    the fixture's gateway page "/" has run its script, which appends
          "page=loaded" to FIXTURE_REPORT_FILE.
Reference, in the same run: bench/reference_webview (bare GTK3 + WebKit2GTK,
window shown at load-finished, its page's script reports "page=loaded").

Both run alternately on one private desktop (Xvfb, session bus, openbox),
each launch with a fresh HOME and runtime directory; one unmeasured warm-up
of each comes first. A launch whose page never reports (the gateway port
taken by another run in between, say) is thrown away and tried again.

    /usr/bin/python3 bench/startup.py [--runs N]
"""

import argparse
import sys
import time

import common
from common import Desktop, RunDirectory, log, median, spread
from xwatch import WindowWatcher

TIMEOUT = 30.0
ATTEMPTS = 3


class Subject:
    def __init__(self, name, binary, title, report_variable):
        self.name, self.binary, self.title, self.report_variable = name, binary, title, report_variable


def server_ended(pid_file):
    """True once the server that wrote `pid_file` has ended."""
    lines = common.read_lines(pid_file)
    return bool(lines) and lines[0].isdigit() and not common.process_alive(int(lines[0]))


def launch_once(desktop, watcher, subject, index):
    """One launch: ((window seconds, page seconds), None) if all went well,
    else (None, "port") when another run took the gateway port first, or
    (None, "failed")."""
    if subject.name == "orvanta":
        common.wait_port_free()
    run = RunDirectory(desktop, f"{subject.name}-{index}")
    report = run.path("report")
    env = dict(run.env, **{subject.report_variable: report})
    server_pid = run.path("server.pid")
    if subject.name == "orvanta":
        env["FIXTURE_PID_FILE"] = server_pid
    watcher.drain()
    started = time.monotonic()
    process = desktop.launch(subject.binary, env=env, cwd=run.root)
    try:
        checks = {"window": lambda: watcher.visible(subject.title) is not None,
                  "page": lambda: "page=loaded" in common.read_lines(report),
                  "ended": lambda: process.poll() is not None,
                  "server ended": lambda: server_ended(server_pid)}
        failures = {"ended", "server ended"}
        seen = watcher.wait(checks, TIMEOUT, window_checks={"window"}, stop_on=failures)
        # The program, or the server it started, ends early only by failing.
        if "window" in seen and "page" in seen and not failures & seen.keys():
            return (seen["window"] - started, seen["page"] - started), None
        if common.lost_port(run.sidecar_log()):
            log(f"{subject.name} launch {index}: another run took port {common.GATEWAY[1]} first; trying again")
            return None, "port"
        output = desktop.output(process).strip().splitlines()[-2:] + common.read_lines(run.sidecar_log())[-2:]
        log(f"{subject.name} launch {index} went wrong (seen: {sorted(seen)}; exit {process.poll()}): "
            f"{' | '.join(output)}")
        return None, "failed"
    finally:
        common.end_session(process)


def launch(desktop, watcher, subject, index):
    """Launches until one goes well: a few failures in a row end the
    benchmark; losing the port to another run only costs time."""
    failed = lost = 0
    while True:
        result, reason = launch_once(desktop, watcher, subject, f"{index}.{failed + lost}")
        if result is not None:
            return result
        if reason == "port":
            lost += 1
            if lost >= common.PORT_ATTEMPTS:
                raise SystemExit(f"{subject.name}: lost port {common.GATEWAY[1]} to other runs {lost} times")
        else:
            failed += 1
            if failed >= ATTEMPTS:
                raise SystemExit(f"{subject.name}: {ATTEMPTS} launches went wrong")
        time.sleep(1.0)


def measure(runs):
    subjects = [Subject("orvanta", common.require(common.APP), "Orvanta", "FIXTURE_REPORT_FILE"),
                Subject("reference", common.reference_webview(), "Reference", "REFERENCE_REPORT_FILE")]
    common.require(common.FIXTURE)
    times = {s.name: {"window": [], "page": []} for s in subjects}
    with Desktop() as desktop:
        watcher = WindowWatcher(desktop.display)
        try:
            for subject in subjects:
                launch(desktop, watcher, subject, "warm-up")
            for i in range(runs):
                # Alternate, and swap who goes first each round, so drift in
                # the machine's load falls on both alike.
                for subject in (subjects if i % 2 == 0 else subjects[::-1]):
                    window, page = launch(desktop, watcher, subject, i)
                    times[subject.name]["window"].append(window)
                    times[subject.name]["page"].append(page)
        finally:
            watcher.close()
    return times


def rows(times):
    """Table rows: (what, orvanta, reference, ratio, unit, detail)."""
    result = []
    for key, label in (("window", "start-up: exec -> visible window"), ("page", "start-up: exec -> page loaded")):
        mine, ref = median(times["orvanta"][key]), median(times["reference"][key])
        detail = (f"n={len(times['orvanta'][key])}, orvanta {spread(times['orvanta'][key])} s, "
                  f"reference {spread(times['reference'][key])} s")
        result.append((label, mine, ref, mine / ref, "s (median)", detail))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=7, help="measured launches of each (default 7)")
    args = parser.parse_args()
    import report
    report.print_table(rows(measure(args.runs)))


if __name__ == "__main__":
    sys.exit(main())
