"""What the benchmarks share: the build's programs, a private desktop (the GUI
tests' harness), fresh per-run directories, the gateway port, and ending
everything one run started.

Runs under Debian's /usr/bin/python3 (python3-xlib for the window watcher).
"""

import errno
import os
import signal
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Leave no compiled files in the tests' tree (nor in ours).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))

import harness  # noqa: E402  (the private desktop of the GUI tests)
from harness import Desktop, process_alive  # noqa: E402,F401

BUILD = os.path.abspath(os.environ.get("ORVANTA_BUILD_DIR", os.path.join(HERE, "..", "build-bench")))
APP = os.path.join(BUILD, "test-bin", "orvanta")
FIXTURE = os.path.join(BUILD, "test-bin", "orvanta-server")
SIDECAR_LOG_BELOW_HOME = os.path.join("Library", "Logs", "Orvanta", "sidecar.log")

GATEWAY = ("127.0.0.1", 4890)
# Launches that may lose the port to other runs before a benchmark gives up.
PORT_ATTEMPTS = 20


def bench_program(name):
    """A compiled reference program of bench/ (reference_webview, reference_reader)."""
    candidate = os.path.join(BUILD, "bench", name)
    if os.access(candidate, os.X_OK):
        return candidate
    raise SystemExit(f"{name} not built under {BUILD} (scripts/bench builds it)")


def reference_webview():
    return bench_program("reference_webview")


def require(path):
    if not os.access(path, os.X_OK):
        raise SystemExit(f"{path} missing: build {BUILD} first (scripts/bench does)")
    return path


def log(message):
    print(message, file=sys.stderr, flush=True)


# -- the gateway port --------------------------------------------------------

def port_busy():
    """True while anyone listens on the gateway port. The probe binds the way
    the server does (address reuse on), so only a live listener stops it."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(GATEWAY)
        return False
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            return True
        raise
    finally:
        probe.close()


def lost_port(sidecar_log, timeout=2.0):
    """True if the server's log says that it could not listen (another run
    took the port between our check and its start). The application may
    still be writing the log when the server has ended: waits a little."""
    deadline = time.monotonic() + timeout
    while True:
        if any(line.startswith("[err]") and "cannot listen" in line for line in read_lines(sidecar_log)):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def wait_port_free(timeout=300.0):
    """Waits (saying so once) while someone else holds the gateway port."""
    if not port_busy():
        return
    log(f"port {GATEWAY[1]} is busy (another run on this machine?); waiting for it to be free ...")
    deadline = time.monotonic() + timeout
    while port_busy():
        if time.monotonic() > deadline:
            raise SystemExit(f"port {GATEWAY[1]} stayed busy for {timeout:.0f}s; try again later")
        time.sleep(0.25)
    log(f"port {GATEWAY[1]} is free again")


# -- one run ----------------------------------------------------------------------

class RunDirectory:
    """A fresh HOME, XDG directories and runtime directory for one launch."""

    def __init__(self, desktop, name):
        self.root = os.path.join(desktop.root, name)
        self.home = os.path.join(self.root, "home")
        runtime_dir = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(runtime_dir, mode=0o700)
        self.env = {
            "HOME": self.home,
            "XDG_RUNTIME_DIR": runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
        }

    def path(self, name):
        return os.path.join(self.root, name)

    def sidecar_log(self):
        return os.path.join(self.home, SIDECAR_LOG_BELOW_HOME)


def session_members(sid):
    """Pids of the live processes in session `sid`: a launched program (its own
    session) with everything it started, web processes and server included."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        # fields[0] is the state, fields[3] the session id.
        if fields[0] != "Z" and int(fields[3]) == sid:
            members.append(int(entry))
    return members


def end_session(process, timeout=10.0):
    """Kills, by pid, every process of the session `process` leads, and waits
    until they are all gone."""
    deadline = time.monotonic() + timeout
    while True:
        members = session_members(process.pid)
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if process.poll() is None:
            try:
                process.wait(timeout=1.0)
            except Exception:
                pass
        if not members and process.poll() is not None:
            return
        if time.monotonic() > deadline:
            log(f"warning: processes of session {process.pid} outlived {timeout}s: {members}")
            return
        time.sleep(0.02)


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def read_lines(path):
    return harness.read_lines(path)


# -- figures ---------------------------------------------------------------------

def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values, form="{:.3f}"):
    """min-max as text, for the detail lines."""
    return f"{form.format(min(values))}-{form.format(max(values))}" if values else "-"


def alternate(subjects, rounds):
    """The order of a benchmark's launches: each round runs every subject once,
    and the order flips every round (A B, B A, A B, ...), so a change in the
    machine's load falls on all of them alike."""
    for i in range(rounds):
        yield from (subjects if i % 2 == 0 else subjects[::-1])


def row(what, unit, mine, ref=None, goal=None, detail="", higher_is_better=False):
    """One line of the results: Orvanta's median, the reference's median from
    the same run and their ratio (orvanta / reference). `goal` is text such as
    "<= 1.10" (about the ratio) or "< 100 ms" (about Orvanta's own figure,
    when it carries a unit); `met` says whether the median meets it."""
    ratio = mine / ref if mine is not None and ref not in (None, 0) and mine == mine else None
    met = None
    if goal:
        operator, number, *unit_of_goal = goal.split()
        subject = ratio
        value = float(number)
        if unit_of_goal:
            subject = mine
            value /= {"ms": 1000.0, "s": 1.0, "MiB": 1.0, "/s": 1.0}[unit_of_goal[0]]
        if subject is not None and subject == subject:
            met = {"<=": subject <= value, "<": subject < value, ">=": subject >= value,
                   "==": subject == value}[operator]
    return {"what": what, "unit": unit, "orvanta": mine, "reference": ref, "ratio": ratio, "goal": goal,
            "met": met, "higher_is_better": higher_is_better, "detail": detail}


# -- processes, from /proc -------------------------------------------------------

def _stat_fields(pid):
    """The fields of /proc/pid/stat after the command name, or None."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def children(pid):
    """Pids of the live children of `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = _stat_fields(entry)
            # fields[0] is the state, fields[1] the parent's pid.
            if fields and fields[0] != "Z" and int(fields[1]) == pid:
                found.append(int(entry))
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None


def executable(pid):
    """The base name of the program `pid` runs (a forked copy shows its parent's)."""
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def resident_mib(pid):
    """The resident set (VmRSS) of `pid` in MiB, or None once it has gone."""
    value = _status_kib(pid, "VmRSS")
    return None if value is None else value / 1024


def peak_resident_mib(pid):
    """The largest resident set `pid` has had (VmHWM) in MiB."""
    value = _status_kib(pid, "VmHWM")
    return None if value is None else value / 1024


def _status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


def private_mib(pid):
    """Memory only `pid` holds (private clean + dirty pages), in MiB: what it
    costs beyond what it shares with its parent."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return total / 1024


def thread_switches(pid):
    """{tid: (name, voluntary context switches)} for every thread of `pid`.
    A thread switches voluntarily each time it goes to sleep, so the count's
    growth is how often it woke up."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return threads
    for tid in tids:
        name, switches = None, None
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith("voluntary_ctxt_switches:"):
                        switches = int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
        if switches is not None:
            threads[int(tid)] = (name, switches)
    return threads


def wait_ends(pidfds, timeout):
    """Waits until every process (name -> pidfd) has ended; returns
    {name: time.monotonic() when its end was seen}; missing: still alive."""
    import select
    poller = select.poll()
    by_fd = {fd: name for name, fd in pidfds.items()}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    seen = {}
    deadline = time.monotonic() + timeout
    while len(seen) < len(by_fd):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        for fd, _ in poller.poll(remaining * 1000):
            seen[by_fd[fd]] = time.monotonic()
            poller.unregister(fd)
    return seen
