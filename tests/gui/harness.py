"""A private desktop for one test: its own X server, session bus, home and
runtime directory, and helpers to drive the real application in it.

Runs under Debian's /usr/bin/python3 (python3-pil; python3-gi and pyatspi where a test reads the screen through accessibility).
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("ORVANTA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
# A copy of the application beside the fixture server (named orvanta-server).
APP = os.path.join(BUILD, "test-bin", "orvanta")
DEMO_APP = os.path.join(BUILD, "orvanta")


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; it only waits for its parent to collect it.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Desktop:
    """Xvfb on a free display (-displayfd), optionally a session bus and a
    window manager, and a private HOME and XDG_RUNTIME_DIR."""

    def __init__(self, bus=True, window_manager=True):
        self.root = tempfile.mkdtemp(prefix="orvanta-test-")
        self.home = os.path.join(self.root, "home")
        self.runtime_dir = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime_dir, mode=0o700)
        self.processes = []
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "LANG": "C.UTF-8",
        }
        self.display = self._start_x()
        self.env["DISPLAY"] = self.display
        # "disabled:" keeps GLib from auto-launching a bus through X11.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._start_bus() if bus else "disabled:"
        if window_manager:
            self._start_window_manager()

    # -- set-up -------------------------------------------------------------
    def _spawn(self, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def _start_x(self):
        read_end, write_end = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                     "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        return ":" + number

    def _start_bus(self):
        read_end, write_end = os.pipe()
        self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={write_end}",
                     f"--address=unix:dir={self.runtime_dir}"], pass_fds=(write_end,),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as addresses:
            return addresses.readline().strip()

    def _start_window_manager(self):
        self._spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(["xprop", "-root"]).stdout,
                   what="the window manager")

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the application ------------------------------------------------------
    def launch(self, binary=APP, env=None, cwd=None, args=()):
        """Starts the application; its output goes to files in the test folder."""
        index = sum(1 for p in self.processes if getattr(p, "is_app", False))
        out = open(os.path.join(self.root, f"app{index}.out"), "wb")
        err = open(os.path.join(self.root, f"app{index}.err"), "wb")
        full_env = dict(self.env, **(env or {}))
        process = subprocess.Popen([binary, *args], env=full_env, cwd=cwd or self.root, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, start_new_session=True)
        out.close()
        err.close()
        process.is_app = True
        process.stdout_path, process.stderr_path = out.name, err.name
        self.processes.append(process)
        return process

    @staticmethod
    def output(process):
        with open(process.stderr_path, "rb") as err:
            return err.read().decode("utf-8", "replace")

    def run(self, argv, check=False, timeout=30):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, check=check, timeout=timeout)

    # -- windows --------------------------------------------------------------
    def visible_windows(self, title):
        found = self.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"])
        return [int(w) for w in found.stdout.split()]

    def wait_for_window(self, title, timeout=20.0):
        return wait_until(lambda: (self.visible_windows(title) or [None])[0], timeout, what=f"window {title!r}")

    def geometry(self, window):
        shell = self.run(["xdotool", "getwindowgeometry", "--shell", str(window)], check=True).stdout
        values = dict(line.split("=", 1) for line in shell.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def minimum_size(self, window):
        hints = self.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"], check=True).stdout
        for line in hints.splitlines():
            if "minimum size" in line:
                numbers = [int(word) for word in line.replace(":", " ").split() if word.isdigit()]
                return tuple(numbers[:2])
        return None

    def close_window(self, window):
        """Asks the window manager to close the window, as its close button does."""
        self.run(["wmctrl", "-i", "-c", hex(window)], check=True)

    def screenshot(self, path, window="root"):
        self.run(["import", "-display", self.display, "-window", str(window), path], check=True)
        from PIL import Image
        return Image.open(path).convert("RGB")


def near(colour, wanted, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


class DesktopTest(unittest.TestCase):
    """Each test gets a fresh desktop; everything it started is ended after it."""

    bus = True
    window_manager = True

    def setUp(self):
        self.desktop = Desktop(bus=self.bus, window_manager=self.window_manager)
        self.addCleanup(self.desktop.close)

    def wait_exit(self, process, timeout=20.0):
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the application did not end within {timeout}s")


def main():
    unittest.main(verbosity=2)


def dump(obj):
    return json.dumps(obj, indent=2, sort_keys=True)
