"""Log throughput: how fast the application takes in what its server prints.

The fixture server prints FIXTURE_FLOOD lines ("line 000001\\n" ...) as fast
as its reader takes them, in 64 KiB writes, FLOOD_AFTER_MS after its start,
while it serves a plain page (FIXTURE_QUIET=1: nothing else on stdout). It
notes when its flood began and the longest any one of its writes had to wait
for the reader (FIXTURE_FLOOD_REPORT).

  orvanta    test-bin/orvanta starts the fixture as its server; done when
             $HOME/Library/Logs/Orvanta/sidecar.log holds every record
             ("[out] line 000001\\n").
  reference  bench/reference_reader starts the fixture with its standard
             output on a pipe and copies each line into a file with one
             write(2) per line; done when the file holds every line.

Both are placed alike: what reads (reference_reader, or the application with
all it starts) runs on one core and the server, once started, on another
(placement below). On a machine whose cores differ in speed, as a virtual
machine's may (this one's two differ threefold in plain computing), which
core the busy reader happened to land on otherwise decided the figure more
than the code did.

Lines per second count from the moment the flood began to the moment the
file was complete (its size is checked every millisecond, its content
afterwards), so neither side's own start-up counts. The two alternate, the
order swapping every round, after one unmeasured warm-up of each. The
application and its server are killed once the log is complete.

    /usr/bin/python3 bench/log_throughput.py [--runs N] [--lines N]
"""

import argparse
import json
import os
import sys
import time

import common
from common import Desktop, RunDirectory, log, median, spread

TIMEOUT = 120.0
ATTEMPTS = 3
POLL = 0.001


# The flood begins this long after the server's start, once the application
# shows the server's page and has settled, so that what is measured is taking
# in output, not starting up alongside it.
FLOOD_AFTER_MS = 2500


# The page the server shows meanwhile: a plain one. The fixture's own page
# probes the application's isolation from script and keeps the web process
# busy long after (2-4% of a core, measured), which would be measured here as
# the application's cost of taking in output.
PLAIN_PAGE = "<!doctype html><title>Gateway</title><h1>Gateway</h1>"


def flood_env(run, lines):
    routes = run.path("routes.json")
    with open(routes, "w") as file:
        json.dump({"/": {"body": PLAIN_PAGE}}, file)
    return dict(run.env, FIXTURE_FLOOD=str(lines), FIXTURE_QUIET="1", FIXTURE_OUTPUT_AFTER_MS=str(FLOOD_AFTER_MS),
                FIXTURE_FLOOD_REPORT=run.path("flood"), FIXTURE_ROUTES=routes)


def placement():
    """(cores of the reading side, cores of the server), or None with fewer
    than two cores to choose from."""
    cores = sorted(os.sched_getaffinity(0))
    return ({cores[0]}, {cores[1]}) if len(cores) >= 2 else None


def descendants(pid):
    """Pids of the live processes `pid` started, and those they started."""
    found, unseen = [], [pid]
    while unseen:
        children = common.children(unseen.pop())
        found += children
        unseen += children
    return found


def launch_placed(desktop, program, env, cwd, args=()):
    """Starts `program` on the reading side's core (what it starts inherits
    that), then moves its server to the server's core before the flood
    begins. None (and the launch ended) if the server did not show up in
    time."""
    place = placement()
    if place is None:
        return desktop.launch(program, env=env, cwd=cwd, args=args)
    reading, serving = place
    ours = os.sched_getaffinity(0)
    os.sched_setaffinity(0, reading)
    try:
        process = desktop.launch(program, env=env, cwd=cwd, args=args)
    finally:
        os.sched_setaffinity(0, ours)
    wait = FLOOD_AFTER_MS / 1000 / 2
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        servers = [pid for pid in descendants(process.pid)
                   if common.command_name(pid) == os.path.basename(common.FIXTURE)]
        if servers:
            for pid in servers:
                try:
                    for thread in os.listdir(f"/proc/{pid}/task"):
                        os.sched_setaffinity(int(thread), serving)
                except OSError:
                    pass  # it ended already: the launch goes wrong and is retried
            return process
        time.sleep(0.005)
    log(f"the server of {os.path.basename(program)} did not start within {wait:.2f} s")
    common.end_session(process)
    return None


def wait_size(path, size, process, timeout):
    """time.monotonic() when `path` first held `size` bytes, or None if the
    process ends first or the time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        now = time.monotonic()
        if common.file_size(path) >= size:
            return now
        if process.poll() is not None or now > deadline:
            return None
        time.sleep(POLL)


def flood_bytes(lines, prefix):
    """The size of the flood's lines ("line %06d\\n"), each led by `prefix`."""
    total, digits, first = 0, 6, 1
    while first <= lines:
        last = min(lines, 10 ** digits - 1)
        total += (last - first + 1) * (len(prefix) + len("line \n") + digits)
        first, digits = last + 1, digits + 1
    return total


def complete(path, lines, prefix):
    """True if `path` starts with exactly the flood's lines, each led by
    `prefix`. (What may follow, such as the server's complaint that another
    run holds the port, which it prints only after its flood, is no matter.)"""
    expected = b"".join(b"%sline %06d\n" % (prefix, i) for i in range(1, lines + 1))
    with open(path, "rb") as file:
        return file.read(len(expected)) == expected


def flood_report(run, timeout=5.0):
    """(monotonic s when the flood began, longest write wait in s)."""
    deadline = time.monotonic() + timeout
    while True:
        lines = common.read_lines(run.path("flood"))
        if len(lines) == 3:
            values = dict(line.split("=", 1) for line in lines)
            return float(values["start_ms"]) / 1000, float(values["longest_write_ms"]) / 1000
        if time.monotonic() > deadline:
            return None
        time.sleep(0.01)


def finish(desktop, run, process, done, path, lines, prefix, name):
    """The launch's figures, or None (and why) when it went wrong."""
    report = flood_report(run) if done is not None else None
    if done is None or report is None or not complete(path, lines, prefix):
        log(f"{name} launch in {run.root} went wrong (exit {process.returncode}): "
            f"{' | '.join(desktop.output(process).strip().splitlines()[-3:])}")
        return None
    began, longest_wait = report
    return {"lines_per_s": lines / (done - began), "seconds": done - began, "longest_write_wait_s": longest_wait}


def run_orvanta(desktop, run, lines):
    common.wait_port_free()
    process = launch_placed(desktop, common.APP, flood_env(run, lines), run.root)
    if process is None:
        return None
    try:
        done = wait_size(run.sidecar_log(), flood_bytes(lines, b"[out] "), process, TIMEOUT)
    finally:
        common.end_session(process)
    return finish(desktop, run, process, done, run.sidecar_log(), lines, b"[out] ", "orvanta")


def run_reference(desktop, run, lines):
    # The fixture binds the gateway port once its flood is out; be a good
    # neighbour and do that only while nobody else uses it.
    common.wait_port_free()
    output = run.path("copy")
    process = launch_placed(desktop, common.bench_program("reference_reader"), flood_env(run, lines), run.root,
                            args=(output, common.FIXTURE))
    if process is None:
        return None
    try:
        done = wait_size(output, flood_bytes(lines, b""), process, TIMEOUT)
    finally:
        common.end_session(process)
    return finish(desktop, run, process, done, output, lines, b"", "reference")


def measure(runs, lines):
    common.require(common.APP)
    common.require(common.FIXTURE)
    subjects = [("orvanta", run_orvanta), ("reference", run_reference)]
    results = {name: [] for name, _ in subjects}
    with Desktop() as desktop:
        def once(name, launch, index):
            for attempt in range(ATTEMPTS):
                result = launch(desktop, RunDirectory(desktop, f"flood-{name}-{index}.{attempt}"), lines)
                if result is not None:
                    return result
                time.sleep(1.0)
            raise SystemExit(f"{name}: {ATTEMPTS} launches in a row went wrong")

        for name, launch in subjects:
            once(name, launch, "warm-up")
        for name, launch in common.alternate(subjects, runs):
            results[name].append(once(name, launch, len(results[name])))
    return results


def rows(results, lines):
    mine = [r["lines_per_s"] for r in results["orvanta"]]
    ref = [r["lines_per_s"] for r in results["reference"]]
    waits = {name: max(r["longest_write_wait_s"] for r in runs) for name, runs in results.items()}
    median_waits = {name: median([r["longest_write_wait_s"] for r in runs]) for name, runs in results.items()}
    return [
        common.row("log: lines/s into the file", "lines/s", median(mine), median(ref), higher_is_better=True,
                   goal=">= 0.95",
                   detail=f"n={len(mine)}, {lines:,} lines; orvanta {spread(mine, '{:,.0f}')}, "
                          f"reference {spread(ref, '{:,.0f}')} lines/s"),
        common.row("log: longest server write wait", "s", median_waits["orvanta"], median_waits["reference"],
                   detail=f"median of each run's longest wait for one 64 KiB write; worst of all runs "
                          f"orvanta {waits['orvanta'] * 1000:.1f} ms, reference {waits['reference'] * 1000:.1f} ms"),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5, help="measured launches of each (default 5)")
    parser.add_argument("--lines", type=int, default=2_000_000, help="lines the server prints (default 2000000)")
    args = parser.parse_args()
    import report
    report.print_table(rows(measure(args.runs, args.lines), args.lines))


if __name__ == "__main__":
    sys.exit(main())
