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
    # A zombie has ended; it only waits for its parent to collect it. One
    # collected between the open and the read makes the read fail with ESRCH.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Desktop:
    """Xvfb on a free display (-displayfd), optionally a session bus and a
    window manager, and a private HOME and XDG_RUNTIME_DIR. With
    wayland=True, GNOME's compositor (mutter, headless, with a virtual
    monitor) on a socket in that runtime directory instead, and always a bus."""

    def __init__(self, bus=True, window_manager=True, wayland=False):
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
        if wayland:
            # The compositor offers its remote-desktop input on the bus.
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self._start_bus()
            self.display = self._start_mutter()
            self.env.update(WAYLAND_DISPLAY=self.display, GDK_BACKEND="wayland")
            return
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

    def _start_mutter(self):
        name = "wayland-orvanta"
        self.compositor_log = os.path.join(self.root, "mutter.log")
        with open(self.compositor_log, "wb") as log:
            compositor = self._spawn(["mutter", "--headless", "--wayland", "--no-x11", "--wayland-display", name,
                                      "--virtual-monitor", "1600x1000"], stdout=log, stderr=log)
        socket = os.path.join(self.runtime_dir, name)
        wait_until(lambda: os.path.exists(socket) or compositor.poll() is not None, what="the compositor's socket")
        if compositor.poll() is not None:
            raise RuntimeError("mutter did not start: " + open(self.compositor_log).read())
        return name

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

    # -- error dialogs --------------------------------------------------------
    def wait_for_dialog(self, title, timeout=30.0):
        """The visible window titled exactly `title` (an error dialog)."""
        return wait_until(lambda: (self.visible_windows(_ere_escape(title)) or [None])[0], timeout,
                          interval=0.02, what=f"dialog {title!r}")

    def dialog_text(self, title, timeout=20.0):
        """The message of the visible dialog titled `title`, read through
        accessibility (AT-SPI on the desktop's session bus): the texts of its
        non-empty labels, joined with a newline."""
        result = wait_until(lambda: self._read_dialog_labels(title), timeout, interval=0.3,
                            what=f"the text of dialog {title!r} through AT-SPI")
        return "\n".join(result)

    def _read_dialog_labels(self, title):
        # In a process of its own: pyatspi binds to the bus it finds at import.
        reader = subprocess.run(["/usr/bin/python3", "-c", _DIALOG_READER, title], env=self.env,
                                capture_output=True, text=True, timeout=30)
        if reader.returncode != 0:
            return None
        labels = json.loads(reader.stdout)
        return labels or None

    def dismiss_dialog(self, title, key="Escape", timeout=20.0):
        """Reads the message of the dialog titled `title`, then closes it with
        a key press as a user would; returns the message."""
        window = self.wait_for_dialog(title, timeout)
        text = self.dialog_text(title)

        def closed():
            if window not in self.visible_windows(_ere_escape(title)):
                return True
            self.run(["xdotool", "windowactivate", "--sync", str(window)])
            self.run(["xdotool", "windowfocus", "--sync", str(window)])
            self.run(["xdotool", "key", "--clearmodifiers", key])
            time.sleep(0.3)
            return window not in self.visible_windows(_ere_escape(title))
        wait_until(closed, timeout, interval=0.2, what=f"dialog {title!r} to close")
        return text


def _ere_escape(text):
    """`text` as a POSIX extended regular expression matching itself."""
    return "".join("\\" + c if c in ".[]()*+?{}|^$\\" else c for c in text)


# Prints, as JSON, the texts of the labels of the dialog (a top-level window
# of the application) whose accessible name is argv[1].
_DIALOG_READER = r"""
import json, sys
import pyatspi

def labels(node, depth=0):
    found = []
    if node is None or depth > 12:
        return found
    try:
        if node.getRole() == pyatspi.ROLE_LABEL and node.name:
            found.append(node.name)
        children = list(node)
    except Exception:
        return found
    for child in children:
        found.extend(labels(child, depth + 1))
    return found

title = sys.argv[1]
texts = []
for app in pyatspi.Registry.getDesktop(0):
    if app is None:
        continue
    try:
        windows = list(app)
    except Exception:
        continue
    for window in windows:
        try:
            if window is not None and window.name == title:
                texts.extend(labels(window))
        except Exception:
            pass
print(json.dumps(texts))
"""


def read_pid(path, timeout=20.0):
    """The pid a fixture wrote to `path` (waits for the file)."""
    def pid():
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return int(text) if text.endswith("\n") else None
    return wait_until(pid, timeout, what=f"a pid in {path}")


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


# For gateway pages served through FIXTURE_ROUTES: report("name=value") adds
# the line to the fixture's FIXTURE_REPORT_FILE.
REPORT_SCRIPT = """<script>
function report(line) { return fetch('/report?' + line, {cache: 'no-store'}); }
</script>"""


def near(colour, wanted, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


class DesktopTest(unittest.TestCase):
    """Each test gets a fresh desktop; everything it started is ended after it."""

    bus = True
    window_manager = True
    wayland = False

    def setUp(self):
        self.desktop = Desktop(bus=self.bus, window_manager=self.window_manager, wayland=self.wayland)
        self.addCleanup(self.desktop.close)

    def path(self, name):
        """A file name in this test's folder."""
        return os.path.join(self.desktop.root, name)

    def gateway_pages(self, routes, name="routes.json"):
        """The environment that makes the fixture server answer the paths of
        `routes` ({path: {"status", "type", "headers", "body"}}) with the
        test's own answers (FIXTURE_ROUTES). Pages report with REPORT_SCRIPT."""
        path = self.path(name)
        with open(path, "w") as f:
            json.dump(routes, f)
        return {"FIXTURE_ROUTES": path}

    def wait_report(self, report_file, line, timeout=30.0):
        """Waits until a gateway page has reported `line` to the fixture."""
        wait_until(lambda: line in read_lines(report_file), timeout, interval=0.1, what=f"the page's report {line!r}")

    def wait_gateway_page(self, report_file, timeout=30.0):
        """Waits until the fixture's gateway page reports that it loaded, which
        it does only once a window shows http://127.0.0.1:4890/."""
        wait_until(lambda: "page=loaded" in read_lines(report_file), timeout, interval=0.1,
                   what="the gateway page in the window")

    def launch_in_own_tmp(self, script, env=None):
        """Starts the application in a mount namespace of its own whose /tmp is
        a fresh, empty one, so that what a test plants there touches no one
        else (the test's own folder is mounted back at its place). `script`
        runs there first, as root; it may set variables for the application."""
        setup = ('cd "$ORVANTA_TEST_ROOT" && mount -t tmpfs -o mode=1777 orvanta-test-tmp /tmp && '
                 'mkdir -p "$ORVANTA_TEST_ROOT" && mount --no-canonicalize --bind . "$ORVANTA_TEST_ROOT" && cd "$ORVANTA_TEST_ROOT"\n')
        return self.desktop.launch(
            binary="/usr/bin/unshare",
            args=["--mount", "--propagation", "private", "--", "/bin/sh", "-ec",
                  setup + script + '\nexec "$ORVANTA_TEST_APP"'],
            env=dict(env or {}, ORVANTA_TEST_ROOT=self.desktop.root, ORVANTA_TEST_APP=os.path.abspath(APP)))

    def launch_beside(self, app, unset=(), env=None):
        """Starts the application again in `app`'s mount namespace (see
        launch_in_own_tmp), without the environment variables `unset`."""
        return self.desktop.launch(
            binary="/usr/bin/env",
            args=[*(a for name in unset for a in ("-u", name)), "nsenter", f"--mount=/proc/{app.pid}/ns/mnt",
                  f"--wd={self.desktop.root}", "--", os.path.abspath(APP)], env=env)

    def assert_gone(self, pid, timeout=5.0, what="the process"):
        wait_until(lambda: not process_alive(pid), timeout, interval=0.05, what=f"{what} (pid {pid}) to end")

    def wait_exit(self, process, timeout=20.0):
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the application did not end within {timeout}s")


def main():
    unittest.main(verbosity=2)


def dump(obj):
    return json.dumps(obj, indent=2, sort_keys=True)
