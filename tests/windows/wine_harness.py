"""Runs the real Windows program under Wine for a test: a private X server
(-displayfd, never a fixed display), a fresh Wine prefix of the test's own
under the build folder (copied from one made once by wineboot), the program
installed in a folder of that prefix, and win_probe.exe to see its windows
and message boxes as a user would.

Wine facts the harness lives with: a Wine program's standard output can stay
open long after it has ended (explorer.exe, started with the first window,
inherits it), so every output goes to a file; a crash's exit code is
unreliable, so the output is searched for "Unhandled exception" too."""
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("ORVANTA_WINDOWS_BUILD_DIR", "")
WINE = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else shutil.which("wine64") or "wine"
WINESERVER = ("/usr/lib/wine/wineserver64" if os.path.exists("/usr/lib/wine/wineserver64")
              else shutil.which("wineserver") or "wineserver")
PRODUCT = "orvanta.exe"
STAND_IN = "orvanta-with-web-view-stand-in.exe"
MAIN_WINDOW_CLASS = "OrvantaWindow"


def wait_until(predicate, timeout=30.0, interval=0.2, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def windows_path(path):
    """Where Wine's drive Z: (the whole file system) shows a Unix path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def windows_variable(name):
    """The Unix variable through which Wine gives a program `name`: it keeps
    the Unix HOME, PATH, TEMP and TMP to itself and passes WINEHOME etc. on
    under the plain name (WINEPATH goes before the prefix's PATH)."""
    return "WINE" + name if name in ("HOME", "PATH", "TEMP", "TMP") else name


def wine_environment(prefix):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all",
               # No menu entries, no offers to install Mono or Gecko.
               WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d")
    return env


def template_prefix():
    """A prefix made once per build folder by wineboot; tests copy it."""
    template = os.path.join(BUILD_DIR, "wine-gui-template")
    with open(template + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(template, "orvanta-ready")):
            shutil.rmtree(template, ignore_errors=True)
            env = wine_environment(template)
            env.pop("DISPLAY", None)
            subprocess.run([WINE, "wineboot", "--init"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False, timeout=240)
            # A crash prints "Unhandled exception" instead of opening a dialog.
            subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\WineDbg", "/v", "ShowCrashDialog",
                            "/t", "REG_DWORD", "/d", "0", "/f"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False, timeout=120)
            subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/t", "REG_SZ",
                            "/d", "win10", "/f"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False, timeout=120)
            subprocess.run([WINESERVER, "-w"], env=env, check=False, timeout=120)
            if not os.path.isdir(os.path.join(template, "drive_c")):
                raise RuntimeError(f"wineboot made no prefix in {template}")
            open(os.path.join(template, "orvanta-ready"), "w").close()
    return template


def fixture_server():
    """The fixture server built for Windows (under the server's name, in
    test-bin/), if this build has one."""
    path = os.path.join(BUILD_DIR, "test-bin", "orvanta-server.exe")
    return path if os.path.isfile(path) else None


class App:
    """One launch of the program, its output in a file."""

    def __init__(self, session, process, output):
        self.session = session
        self.process = process
        self.output = output

    def wait(self, timeout=60):
        return self.process.wait(timeout=timeout)

    def output_text(self):
        with open(self.output, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def crashed(self):
        return "Unhandled exception" in self.output_text()


class WineSession:
    def __init__(self, name):
        self.name = name
        self.root = tempfile.mkdtemp(prefix=f"{name}-", dir=self._scratch())
        self.prefix = os.path.join(self.root, "prefix")
        self.xvfb = None
        self.trayer = None
        self.apps = []
        self.launches = 0

    @staticmethod
    def _scratch():
        scratch = os.path.join(BUILD_DIR, "wine-gui")
        os.makedirs(scratch, exist_ok=True)
        return scratch

    def __enter__(self):
        shutil.copytree(template_prefix(), self.prefix, symlinks=True)
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as displayfd:
            display = displayfd.readline().strip()
        if not display:
            raise RuntimeError("Xvfb gave no display")
        self.env = wine_environment(self.prefix)
        self.env["DISPLAY"] = ":" + display
        self.env.pop("WAYLAND_DISPLAY", None)
        # The program keeps its log below HOME: a folder of the session's
        # (without it, the log would go to /tmp\Library on the current drive,
        # the Unix /tmp). A Unix path is one on the current drive, Z:, where
        # the program starts (see launch).
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.env[windows_variable("HOME")] = self.home
        return self

    def __exit__(self, *exc):
        subprocess.run([WINESERVER, "-k"], env=self.env, check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # Wine finds a prefix's server by the prefix folder's device and inode
        # number, and the next session's folder may get this one's inode once
        # it is deleted: a server still ending would then take that session's
        # first program in and drop it. So the server must be gone first.
        subprocess.run([WINESERVER, "-w"], env=self.env, check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        for app in self.apps:
            if app.process.poll() is None:
                app.process.kill()
                app.process.wait()
        for process in (self.trayer, self.xvfb):
            if process and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait()
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    # The program's installation inside the prefix.
    def install(self, program=STAND_IN, folder="Orvanta", server=None):
        """Copies the program into C:\\<folder>, with `server` beside it as
        orvanta-server.exe when given; returns the program's Windows path."""
        target = os.path.join(self.prefix, "drive_c", folder)
        os.makedirs(target, exist_ok=True)
        shutil.copy(os.path.join(BUILD_DIR, program), target)
        if server:
            shutil.copy(server, os.path.join(target, "orvanta-server.exe"))
        return "C:\\" + folder + "\\" + program

    def launch(self, program, extra_env=None, cwd=None):
        """Starts `program`; a variable given as None in `extra_env` is unset."""
        self.launches += 1
        output = os.path.join(self.root, f"launch-{self.launches}.out")
        env = dict(self.env)
        env.update({windows_variable(name): value for name, value in (extra_env or {}).items()})
        env = {name: value for name, value in env.items() if value is not None}
        with open(output, "wb") as out:
            process = subprocess.Popen([WINE, program], env=env, stdout=out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, cwd=cwd or self.root)
        app = App(self, process, output)
        self.apps.append(app)
        return app

    def start_tray_host(self):
        """An XEmbed notification area (trayer) on the private display."""
        self.trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                        "--width", "200", "--heighttype", "pixel", "--height", "32"],
                                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def probe(self, *arguments):
        """Runs win_probe.exe in this session: (exit code, its answer)."""
        answer = os.path.join(self.root, "probe.txt")
        if os.path.exists(answer):
            os.unlink(answer)
        result = subprocess.run([WINE, os.path.join(BUILD_DIR, "tests", "win_probe.exe"), windows_path(answer),
                                 *arguments], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60)
        text = ""
        if os.path.exists(answer):
            with open(answer, "rb") as f:
                text = f.read().decode("utf-8")
        return result.returncode, text

    def windows(self, window_class=MAIN_WINDOW_CLASS):
        """[(visible, iconic, foreground, client width, client height, title)]"""
        status, text = self.probe("windows", window_class)
        found = []
        for line in text.splitlines():
            flags, title = line.split("\t", 1)
            visible, iconic, foreground, width, height = (int(v) for v in flags.split())
            found.append((bool(visible), bool(iconic), bool(foreground), width, height, title))
        return found

    def dialog_text(self, title, timeout=60):
        """Waits for the message box titled `title` and reads its text."""
        def read():
            status, text = self.probe("dialog", title)
            return (text,) if status == 0 else None
        return wait_until(read, timeout=timeout, what=f'the message box "{title}"')[0]

    def dismiss(self, title):
        status, _ = self.probe("dismiss", title)
        if status != 0:
            raise AssertionError(f'no message box "{title}" to dismiss')

    def count(self, program):
        status, text = self.probe("count", program)
        return int(text.strip() or "0")

    def kill(self, program):
        """Ends every process of `program` with TerminateProcess."""
        self.probe("kill", program)

    def variable(self, name):
        """The variable as a program of this session sees it (None: unset)."""
        status, text = self.probe("variable", name)
        return text if status == 0 else None

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)


class WineTest(unittest.TestCase):
    def setUp(self):
        if not BUILD_DIR:
            self.skipTest("ORVANTA_WINDOWS_BUILD_DIR is not set (ctest sets it)")
        self.session = WineSession(self.id().split(".")[-1])
        self.session.__enter__()
        self.addCleanup(self.session.__exit__, None, None, None)

    def assertExits(self, app, code, timeout=60):
        status = app.wait(timeout)
        self.assertFalse(app.crashed(), app.output_text())
        self.assertEqual(status, code, app.output_text())
