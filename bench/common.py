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


def reference_webview():
    """The compiled reference program."""
    candidate = os.path.join(BUILD, "bench", "reference_webview")
    if os.access(candidate, os.X_OK):
        return candidate
    raise SystemExit(f"reference_webview not built under {BUILD} (bench/run builds it)")


def require(path):
    if not os.access(path, os.X_OK):
        raise SystemExit(f"{path} missing: build {BUILD} first (bench/run does)")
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


def spread(values):
    """min-max as text, for the detail lines."""
    return f"{min(values):.3f}-{max(values):.3f}" if values else "-"
