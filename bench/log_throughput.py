"""Log throughput: how fast the application takes in what its server prints.

The fixture server prints FIXTURE_FLOOD lines ("line 000001" ...) as fast as
its reader takes them, before it starts listening (FIXTURE_QUIET=1: nothing
else on stdout; FIXTURE_HEALTH=200, so the window shows meanwhile).

  orvanta    test-bin/orvanta starts the fixture as its server; timed from
             just before exec until $HOME/Library/Logs/Orvanta/sidecar.log
             holds all records ("[out] line 000001\\n", 18 bytes each).
  reference  the fixture alone, same environment, its stdout redirected
             straight to a file; timed from exec until the file holds all
             lines (12 bytes each).

Both files are watched by their size (stat every 0.5 ms) and their content
checked afterwards. Each launch gets a fresh HOME; the two alternate on one
private desktop, after one unmeasured warm-up of each. The application (and
the server it started) are killed once the log is complete.

    /usr/bin/python3 bench/log_throughput.py [--runs N] [--lines N]
"""

import argparse
import subprocess
import sys
import time

import common
from common import Desktop, RunDirectory, log, median, spread

TIMEOUT = 60.0
ATTEMPTS = 3
POLL = 0.0005


def flood_env(run, lines):
    return dict(run.env, FIXTURE_FLOOD=str(lines), FIXTURE_QUIET="1", FIXTURE_HEALTH="200")


def wait_size(path, size, process, timeout):
    """(time.monotonic() when `path` first held anything, when it first held
    `size` bytes), or None if the process ends first or the time runs out."""
    deadline = time.monotonic() + timeout
    first = None
    while True:
        now = time.monotonic()
        held = common.file_size(path)
        if held and first is None:
            first = now
        if held >= size:
            return first, now
        if process.poll() is not None or now > deadline:
            return None
        time.sleep(POLL)


def complete(path, lines, prefix):
    """True if `path` starts with exactly the flood's lines, each led by
    `prefix`. (What may follow, such as the server's complaint that another
    run holds the port, which it prints only after its flood, is no matter.)"""
    expected = b"".join(b"%sline %06d\n" % (prefix, i) for i in range(1, lines + 1))
    with open(path, "rb") as file:
        return file.read(len(expected)) == expected


def run_orvanta(desktop, run, lines):
    common.wait_port_free()
    started = time.monotonic()
    process = desktop.launch(common.APP, env=flood_env(run, lines), cwd=run.root)
    try:
        done = wait_size(run.sidecar_log(), lines * 18, process, TIMEOUT)
    finally:
        common.end_session(process)
    if done is None or not complete(run.sidecar_log(), lines, b"[out] "):
        log(f"orvanta launch in {run.root} went wrong (exit {process.returncode}): "
            f"{' | '.join(desktop.output(process).strip().splitlines()[-3:])}")
        return None
    return done[1] - started, done[1] - done[0]


def run_reference(desktop, run, lines):
    # The fixture binds the gateway port once its flood is out; be a good
    # neighbour and do that only while nobody else uses it.
    common.wait_port_free()
    output = run.path("stdout")
    with open(output, "wb") as out, open(run.path("stderr"), "wb") as err:
        env = dict(desktop.env, **flood_env(run, lines))
        started = time.monotonic()
        # Standard input stays open, so it runs on until killed, as under the app.
        process = subprocess.Popen([common.FIXTURE], env=env, cwd=run.root, stdin=subprocess.PIPE,
                                   stdout=out, stderr=err, start_new_session=True)
    try:
        done = wait_size(output, lines * 12, process, TIMEOUT)
    finally:
        common.end_session(process)
        process.stdin.close()
    if done is None or not complete(output, lines, b""):
        log(f"reference launch in {run.root} went wrong (exit {process.returncode})")
        return None
    return done[1] - started, done[1] - done[0]


def measure(runs, lines):
    common.require(common.APP)
    common.require(common.FIXTURE)
    subjects = [("orvanta", run_orvanta), ("reference", run_reference)]
    seconds = {name: [] for name, _ in subjects}
    after_first = {name: [] for name, _ in subjects}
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
        for i in range(runs):
            for name, launch in (subjects if i % 2 == 0 else subjects[::-1]):
                total, since_first = once(name, launch, i)
                seconds[name].append(total)
                after_first[name].append(since_first)
    return seconds, after_first


def rows(measured, lines):
    """Table rows: (what, orvanta, reference, ratio, unit, detail)."""
    seconds, after_first = measured
    mine, ref = lines / median(seconds["orvanta"]), lines / median(seconds["reference"])
    detail = (f"n={len(seconds['orvanta'])}, {lines} lines; time orvanta {spread(seconds['orvanta'])} s, "
              f"reference {spread(seconds['reference'])} s; orvanta from its first record to the last "
              f"{median(after_first['orvanta']):.3f} s ({lines / median(after_first['orvanta']):,.0f} lines/s)")
    return [("log: lines/s into sidecar.log", mine, ref, mine / ref, "lines/s (median)", detail)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=7, help="measured launches of each (default 7)")
    parser.add_argument("--lines", type=int, default=200000, help="lines the server prints (default 200000)")
    args = parser.parse_args()
    import report
    report.print_table(rows(measure(args.runs, args.lines), args.lines))


if __name__ == "__main__":
    sys.exit(main())
