"""The Windows installers under Wine: each installs silently into a folder of
the user's choosing whose name has a space and letters beyond ASCII, with its
Start-menu shortcut and its entry in the list of installed programs; the
program it installed starts its server from beside itself; uninstalling
silently leaves nothing behind but what the user put there; an older version
installs over a newer one; removal never reports success over a running
Orvanta; a folder too long to start the programs from is refused; the setup
and the MSI never install beside each other. And the setup's handling of a
missing WebView2 runtime and of a program still closing; the MSI packages'
tables read back against Windows Installer's rules."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from wine_harness import BUILD_DIR, STAND_IN, WINE, WineTest, fixture_server, wait_until, windows_path

VERSION = os.environ.get("ORVANTA_PROJECT_VERSION", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGES = os.path.join(BUILD_DIR, "packages")
SETUP = os.path.join(PACKAGES, f"orvanta-{VERSION}-windows-x86_64-setup.exe")
MSI = os.path.join(PACKAGES, f"orvanta-{VERSION}-windows-x86_64.msi")
MACHINE_MSI = os.path.join(PACKAGES, f"orvanta-{VERSION}-windows-x86_64-machine.msi")
# Test-only builds of both installers with version 99.0.0.
NEWER_VERSION = "99.0.0"
NEWER_SETUP = os.path.join(BUILD_DIR, "tests", "newer-setup.exe")
NEWER_MSI = os.path.join(BUILD_DIR, "tests", "newer.msi")
NEWER_MACHINE_MSI = os.path.join(BUILD_DIR, "tests", "newer-machine.msi")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"
WEBVIEW2_CLIENT = r"Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
BOOTSTRAPPER_URL = "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
FOLDER_NAME = "Orvanta für Ärzte"
INSTALLED_FILES = ["orvanta.exe", "orvanta-server.exe"]
# The longest installation folder from which Windows can still start
# orvanta-server.exe (a path of at most 259 characters).
LONGEST_FOLDER = 259 - len("\\orvanta-server.exe")
STILL_RUNNING = "is still running from"
APP_ID = "app.orvanta.desktop"


def folder_of_length(parent, length):
    """A folder below `parent` whose Windows path has `length` characters,
    in parts short enough for the Unix file system."""
    remaining = length - len(parent) - 1
    parts = []
    while remaining > 0:
        part = min(remaining, 100)
        if remaining - part == 1:  # no part of 0 characters after a backslash
            part -= 1
        parts.append("x" * part)
        remaining -= part + 1
    folder = parent + "\\" + "\\".join(parts)
    assert len(folder) == length, (len(folder), length)
    return folder


class InstallerTest(WineTest):
    installer = None

    def setUp(self):
        if not os.path.isfile(self.installer or ""):
            self.skipTest(f"this build made no {os.path.basename(self.installer or 'installer')}")
        super().setUp()
        self.profile = self.session.variable("USERPROFILE")
        self.folder = self.profile + "\\" + FOLDER_NAME
        self.shortcut = self.profile + r"\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Orvanta.lnk"

    def wine(self, *arguments, extra_env=None):
        """Runs a Wine program to its end: (exit code, its output)."""
        output = os.path.join(self.session.root, "wine.out")
        with open(output, "wb") as out:
            status = subprocess.run([WINE, *arguments], env={**self.session.env, **(extra_env or {})}, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=180).returncode
        with open(output, "rb") as f:
            return status, f.read().decode("utf-8", "replace")

    def registry(self, key):
        """The key's values as text (from `reg export`, which keeps letters
        beyond ASCII, unlike `reg query`), or None when there is no key."""
        exported = os.path.join(self.session.root, "key.reg")
        status, _ = self.wine("reg", "export", key, windows_path(exported), "/y")
        if status != 0:
            return None
        with open(exported, "rb") as f:
            lines = f.read().decode("utf-16").splitlines()
        values = {}
        for line in lines:
            if line.startswith('"') and "=" in line:
                name, value = line.split("=", 1)
                values[name.strip('"')] = (value[1:-1].replace("\\\\", "\\").replace('\\"', '"')
                                           if value.startswith('"') else value)
        return values

    def unix(self, path):
        """Where a C:\\ path of the prefix lies."""
        return self.session.drive_c(*path[3:].split("\\"))

    def uninstall_entry(self):
        """The key of the installer's entry in the list of installed programs."""
        raise NotImplementedError

    def assertInstalled(self, version=VERSION):
        status, listing = self.wine("reg", "query", self.uninstall_entry())
        self.assertEqual(status, 0, listing)
        self.assertRegex(listing, r"DisplayName\s+REG_SZ\s+Orvanta\r?\n")
        self.assertRegex(listing, rf"DisplayVersion\s+REG_SZ\s+{version}\r?\n")
        for name in INSTALLED_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.unix(self.folder), name)), name)
        self.assertTrue(os.path.isfile(self.unix(self.shortcut)), "the Start-menu shortcut")
        # The mark by which the program tells how it came to be installed
        # (and so how it is updated).
        with open(os.path.join(self.unix(self.folder), "package-kind"), encoding="ascii") as mark:
            self.assertEqual(mark.read().strip(), self.package_kind)

    def assertStartsItsServerFromBesideItself(self, keep_running=False):
        # The installed orvanta.exe is the product, whose WebView2 cannot run
        # under Wine: the test build of the same program with a stand-in web
        # view that records where it navigates is copied over it, and the
        # fixture server over the shipped one. Only the fixture answers
        # /health, so the switch to the gateway shows which server started.
        server = fixture_server()
        if not server:
            self.skipTest("no fixture server built for Windows in this build")
        installed = self.unix(self.folder)
        shutil.copy(os.path.join(BUILD_DIR, STAND_IN), os.path.join(installed, "orvanta.exe"))
        shutil.copy(server, os.path.join(installed, "orvanta-server.exe"))
        navigations = os.path.join(self.session.root, "navigations.txt")
        app = self.session.launch(self.folder + "\\orvanta.exe",
                                  {"ORVANTA_STAND_IN_NAVIGATIONS": windows_path(navigations), "FIXTURE_HEALTH": "200"})

        def navigated():
            if not os.path.exists(navigations):
                return []
            with open(navigations) as f:
                return f.read().splitlines()
        wait_until(lambda: navigated() == ["orvanta://localhost/splash.html", "http://127.0.0.1:4890/"],
                   timeout=60, what="the switch to the gateway")
        if keep_running:
            return app
        self.session.probe("close", "OrvantaWindow")
        self.assertExits(app, 0)
        return None

    def assertNothingLeft(self):
        wait_until(lambda: not os.path.exists(self.unix(self.folder)), what="the folder gone")
        self.assertFalse(os.path.exists(self.unix(self.shortcut)), "the Start-menu shortcut")
        self.assertIsNone(self.registry(self.uninstall_entry()), "the uninstall entry")


class InstallsAndUninstalls:
    """What each installer does; the classes below say how to run it."""

    def test_installs_silently_starts_its_server_and_uninstalls_without_leftovers(self):
        self.install(self.folder)
        self.assertInstalled()
        self.assertStartsItsServerFromBesideItself()
        self.uninstall()
        self.assertNothingLeft()

    def test_removal_asks_a_running_orvanta_to_quit_or_fails_leaving_the_installation_whole(self):
        """An Orvanta of this installation that quits when asked (its window
        closed, as its user would close it) is waited for, and its server ends
        with it; one that does not quit within 20 s fails the removal, which
        then leaves entry, shortcut and files as they were."""
        self.install(self.folder)
        app = self.assertStartsItsServerFromBesideItself(keep_running=True)
        status, output = self.uninstall(check=False)
        self.assertEqual(status, 0, output)
        self.assertExits(app, 0)
        self.assertEqual(self.session.count("orvanta-server.exe"), 0, "the server stopped")
        self.assertNothingLeft()

        # A program of the installation that has no window to close: the
        # fixture server under the program's name, waiting (not listening).
        server = fixture_server()
        self.install(self.folder)
        shutil.copy(server, os.path.join(self.unix(self.folder), "orvanta.exe"))
        stuck = self.session.launch(self.folder + "\\orvanta.exe",
                                    {"FIXTURE_IGNORE_STDIN": "1", "FIXTURE_LISTEN_DELAY_MS": "600000"})
        wait_until(lambda: self.session.count("orvanta.exe") == 1, what="the program running")
        status, output = self.uninstall(check=False)
        self.assertNotEqual(status, 0, "removal reported success over a running Orvanta")
        self.assertRefusalSays(STILL_RUNNING, output)
        self.assertEqual(stuck.process.poll(), None, "the program left running")
        self.assertInstalled()
        self.session.kill("orvanta.exe")
        stuck.wait()
        self.uninstall()
        self.assertNothingLeft()

    def test_a_folder_too_long_to_start_the_programs_from_is_refused(self):
        """Refused with a plain message and nothing written; the longest
        folder accepted is one from which the program starts its server."""
        for length in (LONGEST_FOLDER + 1, 320):
            with self.subTest(length=length):
                folder = folder_of_length(self.profile, length)
                status, output = self.install(folder, check=False)
                self.assertNotEqual(status, 0, output)
                self.assertRefusalSays("too long", output)
                self.assertIsNone(self.registry(self.uninstall_entry()), "no uninstall entry")
                self.assertFalse(os.path.exists(self.unix(folder)), "no folder made")
                self.assertFalse(os.path.exists(self.unix(self.shortcut)), "no shortcut")
        self.folder = folder_of_length(self.profile, LONGEST_FOLDER)
        self.install(self.folder)
        self.assertInstalled()
        self.assertStartsItsServerFromBesideItself()
        self.uninstall()
        self.assertNothingLeft()

    def test_an_older_version_installs_over_a_newer_one(self):
        self.install(self.folder, self.newer)
        self.assertInstalled(NEWER_VERSION)
        self.install(self.folder)
        self.assertInstalled()
        with open(os.path.join(self.unix(self.folder), "orvanta.exe"), "rb") as installed, \
                open(os.path.join(BUILD_DIR, "orvanta.exe"), "rb") as program:
            self.assertTrue(installed.read() == program.read(), "this version's program installed")
        self.uninstall()
        self.assertNothingLeft()


class Setup(InstallsAndUninstalls, InstallerTest):
    installer = SETUP
    package_kind = "nsis"
    newer = NEWER_SETUP

    def uninstall_entry(self):
        return UNINSTALL_KEY

    def install(self, folder=None, setup=SETUP, extra_env=None, check=True):
        # NSIS takes /D= only unquoted and last, and Wine quotes an argument
        # with a space: cmd passes the line on as it is. With /s cmd just takes
        # off the quotes; without it, it guesses whether they belong to the
        # program's name, and now and then took the whole line for one.
        line = windows_path(setup) + " /S" + (f" /D={folder}" if folder else "")
        started = time.monotonic()
        status, output = self.wine("cmd", "/s", "/c", line, extra_env=extra_env)
        if not check:
            return status, output
        # A silent setup has no cancel button: an exit code 1 with no output
        # came once in CI and never here; say what there is to see.
        self.assertEqual(status, 0, f"{line!r} ended after {time.monotonic() - started:.1f} s, output {output!r}, "
                                    f"uninstall entry {self.registry(UNINSTALL_KEY)}")
        wait_until(lambda: self.registry(UNINSTALL_KEY), what="the uninstall entry")

    def uninstall(self, check=True):
        entry = self.registry(UNINSTALL_KEY)
        self.assertEqual(entry["QuietUninstallString"], f'"{self.folder}\\uninstall.exe" /S')
        self.assertEqual(entry["UninstallString"], f'"{self.folder}\\uninstall.exe"')
        self.assertEqual(entry["InstallLocation"], self.folder)
        self.assertEqual((entry["Publisher"], entry["DisplayIcon"]), ("orvanta", self.folder + "\\orvanta.exe,0"))
        status, output = self.wine(self.folder + "\\uninstall.exe", "/S")
        if check:
            self.assertEqual(status, 0, output)
        return status, output

    def assertRefusalSays(self, text, output):
        """A silent setup says why it stopped in no other way than its exit
        code (its message box shows when a user runs it)."""

    def test_uninstalling_keeps_what_the_user_put_in_the_folder(self):
        notes = os.path.join(self.unix(self.folder), "notes.txt")
        os.makedirs(os.path.dirname(notes))
        with open(notes, "w") as f:
            f.write("mine")
        self.install(self.folder)
        self.assertInstalled()
        self.uninstall()
        wait_until(lambda: self.registry(UNINSTALL_KEY) is None, what="the uninstall entry gone")
        wait_until(lambda: os.listdir(self.unix(self.folder)) == ["notes.txt"], what="only the user's file left")

    def test_installing_over_a_running_program_waits_for_it_to_end(self):
        """As an update does: the setup starts while the program is still
        closing, and replaces its file once the program lets go of it."""
        self.install(self.folder)
        program = os.path.join(self.unix(self.folder), "orvanta.exe")
        self.assertStartsItsServerFromBesideItself(keep_running=True)
        self.assertEqual(self.session.count("orvanta.exe"), 1)
        update = subprocess.Popen([WINE, "cmd", "/s", "/c", f"{windows_path(SETUP)} /S /D={self.folder}"],
                                  env=self.session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(update.kill)
        time.sleep(3)  # for the setup to reach the program's file while it is held
        self.session.probe("close", "OrvantaWindow")
        self.assertEqual(update.wait(timeout=120), 0)
        with open(program, "rb") as installed, open(os.path.join(BUILD_DIR, "orvanta.exe"), "rb") as product:
            self.assertTrue(installed.read() == product.read(), "the program replaced")

    def test_the_webview2_runtime_is_fetched_only_when_missing(self):
        """Without a network the download fails and the setup still installs;
        a downloaded bootstrapper is run silently and the runtime checked
        again, but only once its signature passed the check: the product's
        setup refuses the unsigned stand-in (a passed check is shown by
        test-only setups whose checker trusts any file); a setup that ships
        the bootstrapper downloads nothing."""
        curl_record = os.path.join(self.session.root, "curl.txt")
        bootstrapper_record = os.path.join(self.session.root, "bootstrapper.txt")
        bootstrapper = os.path.join(BUILD_DIR, "tests", "webview2_bootstrapper_stand_in.exe")
        shutil.copy(os.path.join(BUILD_DIR, "tests", "curl_stand_in.exe"),
                    self.session.drive_c("windows", "system32", "curl.exe"))
        per_machine = ["HKLM\\SOFTWARE\\" + WEBVIEW2_CLIENT, "/reg:32"]
        per_user = ["HKCU\\Software\\" + WEBVIEW2_CLIENT]
        shipping = os.path.join(BUILD_DIR, "tests", "setup-with-bootstrapper-stand-in.exe")
        trusting = os.path.join(BUILD_DIR, "tests", "setup-trusting-any-bootstrapper.exe")
        shipping_trusting = os.path.join(BUILD_DIR, "tests", "setup-with-bootstrapper-stand-in-trusting-any.exe")
        # (what, the runtime's entry before, the download delivers a bootstrapper, setup, downloads, runs it)
        cases = [
            ("no runtime, no network", None, None, False, SETUP, True, False),
            ("an uninstalled runtime's per-user entry", per_user, "0.0.0.0", False, SETUP, True, False),
            ("an empty per-machine entry", per_machine, "", False, SETUP, True, False),
            ("no runtime, downloaded unsigned: refused", None, None, True, SETUP, True, False),
            ("no runtime, shipped unsigned in the setup: refused", None, None, False, shipping, False, False),
            ("no runtime, downloaded, check passed", None, None, True, trusting, True, True),
            ("no runtime, shipped in the setup, check passed", None, None, False, shipping_trusting, False, True),
            ("per machine", per_machine, "120.0.2210.91", True, SETUP, False, False),
            ("per user", per_user, "120.0.2210.91", True, SETUP, False, False),
        ]
        for what, key, version, delivers, setup, downloads, runs_bootstrapper in cases:
            with self.subTest(what):
                for entry in (per_machine, per_user):
                    self.wine("reg", "delete", entry[0], "/f", *entry[1:])
                if key:
                    status, output = self.wine("reg", "add", key[0], "/v", "pv", "/d", version, "/f", *key[1:])
                    self.assertEqual(status, 0, output)
                self.wine("reg", "delete", UNINSTALL_KEY, "/f")
                for record in (curl_record, bootstrapper_record):
                    if os.path.exists(record):
                        os.unlink(record)
                env = {"ORVANTA_CURL_STAND_IN_RECORD": windows_path(curl_record),
                       "ORVANTA_BOOTSTRAPPER_STAND_IN_RECORD": windows_path(bootstrapper_record)}
                if delivers:
                    env["ORVANTA_CURL_STAND_IN_DELIVERS"] = windows_path(bootstrapper)
                self.install(extra_env=env, setup=setup)
                # Installed either way, into the per-user default folder.
                self.assertEqual(self.registry(UNINSTALL_KEY)["InstallLocation"],
                                 self.profile + r"\AppData\Local\Programs\Orvanta")
                if downloads:
                    with open(curl_record, encoding="utf-8") as f:
                        [line] = f.read().splitlines()
                    self.assertIn(" --fail --location --proto =https --proto-redir =https --tlsv1.2 ", line)
                    self.assertIn("MicrosoftEdgeWebview2Setup.exe", line)
                    self.assertTrue(line.endswith(f'"{BOOTSTRAPPER_URL}"'), line)
                else:
                    self.assertFalse(os.path.exists(curl_record), "nothing downloaded")
                if runs_bootstrapper:
                    with open(bootstrapper_record, encoding="utf-8") as f:
                        [line] = f.read().splitlines()
                    self.assertTrue(line.endswith("MicrosoftEdgeWebview2Setup.exe\" /silent /install"), line)
                else:
                    self.assertFalse(os.path.exists(bootstrapper_record), "no bootstrapper run")


    def test_says_plainly_when_the_runtime_could_not_be_installed_and_finishes(self):
        """Run by a user (not silently): the setup's message box, then the
        installation completes."""
        shutil.copy(os.path.join(BUILD_DIR, "tests", "curl_stand_in.exe"),
                    self.session.drive_c("windows", "system32", "curl.exe"))
        title = f"Orvanta {VERSION} Setup"
        setup = self.session.launch(windows_path(SETUP))

        def page(name):
            return any(visible and window_title == f"{title}: {name}"
                       for visible, _, _, _, _, window_title in self.session.windows("#32770"))
        wait_until(lambda: page("Installation Folder"), timeout=60, what="the setup's folder page")
        self.session.dismiss(f"{title}: Installation Folder")  # Install, into the folder it offers

        def message():
            status, text = self.session.probe("dialog", title)
            return text if status == 0 and "WebView2" in text else None
        self.assertEqual(wait_until(message, timeout=60, what="the message box"),
                         "The Microsoft Edge WebView2 Runtime could not be installed, so Orvanta cannot show its "
                         "window yet.\r\n\r\nConnect to the internet and run this setup again, or install the "
                         "runtime from https://developer.microsoft.com/microsoft-edge/webview2/.")
        self.session.dismiss(title)
        wait_until(lambda: page("Completed"), what="the completed page")
        self.assertIsNotNone(self.registry(UNINSTALL_KEY), "installed")
        self.session.dismiss(f"{title}: Completed")  # Close
        self.assertExits(setup, 0)


class Msi(InstallsAndUninstalls, InstallerTest):
    installer = MSI
    package_kind = "msi"
    newer = NEWER_MSI

    def setUp(self):
        super().setUp()
        self.installed_package = None

    def uninstall_entry(self, package=None):
        # Windows Installer names the entry after the product code and keeps a
        # per-user product's in HKCU; Wine keeps every product's in HKLM.
        package = package or self.installed_package or self.installer
        properties = subprocess.run(["msiinfo", "export", package, "Property"],
                                    check=True, capture_output=True, text=True).stdout
        [code] = [line.split("\t")[1] for line in properties.splitlines() if line.startswith("ProductCode\t")]
        for root in ("HKCU", "HKLM"):
            key = root + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + code
            if self.registry(key) is not None:
                return key
        return "HKCU" + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + code

    def install(self, folder, package=None, check=True):
        package = package or self.installer
        earlier = self.installed_package
        log = os.path.join(self.session.root, "msiexec.log")
        status, output = self.wine("msiexec", "/i", windows_path(package), "/qn", "/l*v", windows_path(log),
                                   *([f"INSTALLDIR={folder}"] if folder else []))
        self.last_log = log
        if not check:
            return status, output
        self.assertEqual(status, 0, output + self.installer_log(log))
        self.installed_package = package
        if earlier and earlier != package:
            self.assertIsNone(self.registry(self.uninstall_entry(earlier)), "the replaced version's entry")
        entry = self.registry(self.uninstall_entry())
        self.assertEqual(entry["InstallLocation"], (folder or self.folder) + "\\")
        self.assertEqual((entry["Publisher"], entry["NoModify"], entry["NoRepair"]),
                         ("orvanta", "dword:00000001", "dword:00000001"))

    @staticmethod
    def installer_log(path):
        """The end of Windows Installer's log, to say why it failed."""
        if not os.path.exists(path):
            return "\n(Windows Installer wrote no log)"
        with open(path, "rb") as f:
            data = f.read()
        text = data.decode("utf-16" if data.startswith(b"\xff\xfe") else "utf-8", "replace")
        return "\nWindows Installer's log ends:\n" + "\n".join(text.splitlines()[-40:])

    def uninstall(self, check=True):
        log = os.path.join(self.session.root, "msiexec-remove.log")
        status, output = self.wine("msiexec", "/x", windows_path(self.installed_package), "/qn", "/l*v",
                                   windows_path(log))
        self.last_log = log
        if check:
            self.assertEqual(status, 0, output + self.installer_log(log))
        return status, output

    def assertRefusalSays(self, text, output):
        """Windows Installer's log holds the package's message."""
        with open(self.last_log, "rb") as f:
            data = f.read()
        self.assertIn(text, data.decode("utf-16" if data.startswith(b"\xff\xfe") else "utf-8", "replace"),
                      self.installer_log(self.last_log))

    def assertNothingLeft(self):
        super().assertNothingLeft()
        self.assertIsNone(self.registry(r"HKCU\Software\orvanta"), "the folder's record")


class MachineMsi(Msi):
    """The package for every user of the machine, as deployment tools install
    it: into Program Files unless told otherwise, the shortcut in the common
    Start menu, the entry and the folder's record per machine."""
    installer = MACHINE_MSI
    newer = NEWER_MACHINE_MSI

    # The shortcut stays where the base class looks: Windows puts it in the
    # common Start menu (ProgramMenuFolder with ALLUSERS=1), Wine's Windows
    # Installer in the user's. MsiTables shows it keyed per machine.

    def assertNothingLeft(self):
        super().assertNothingLeft()
        for key in (r"HKLM\Software\orvanta", r"HKLM\Software\WOW6432Node\orvanta"):
            self.assertIsNone(self.registry(key), key)

    def test_installs_into_program_files_by_default_with_its_entry_per_machine(self):
        self.folder = r"C:\Program Files\Orvanta"
        self.install(None)
        self.assertInstalled()
        self.assertTrue(self.uninstall_entry().startswith("HKLM\\"), self.uninstall_entry())
        self.assertStartsItsServerFromBesideItself()
        self.uninstall()
        self.assertNothingLeft()


class OneInstallationAtATime(InstallerTest):
    """The setup and the per-user MSI would share a folder and a shortcut, and
    the removal of either would take the other's files: each refuses to
    install beside the other, which stays as it was."""
    installer = MSI

    def setUp(self):
        if not os.path.isfile(SETUP):
            self.skipTest("this build made no setup")
        super().setUp()
        self.folder = self.profile + r"\AppData\Local\Programs\Orvanta"
        self.log = os.path.join(self.session.root, "msiexec.log")

    def msiexec(self, action):
        return self.wine("msiexec", action, windows_path(MSI), "/qn", "/l*v", windows_path(self.log))[0]

    def assertFilesAndShortcut(self):
        for name in INSTALLED_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.unix(self.folder), name)), name)
        self.assertTrue(os.path.isfile(self.unix(self.shortcut)), "the Start-menu shortcut")

    def test_the_setup_and_the_msi_each_refuse_to_install_beside_the_other(self):
        status, output = self.wine("cmd", "/s", "/c", windows_path(SETUP) + " /S")
        self.assertEqual(status, 0, output)
        self.assertNotEqual(self.msiexec("/i"), 0, "the MSI installed beside the setup")
        # The package's message (Wine's Windows Installer shows a launch
        # condition's message, but does not log it).
        [condition] = msi_table(MSI, "LaunchCondition")
        self.assertIn("SETUP_INSTALLATION", condition["Condition"])
        self.assertTrue(condition["Description"].startswith(
            "Orvanta is already installed with its setup program in [SETUP_INSTALLATION]."), condition)
        self.assertEqual(self.registry(UNINSTALL_KEY)["InstallLocation"], self.folder)
        self.assertIsNone(self.registry(r"HKCU\Software\orvanta"), "nothing of the MSI's")
        self.assertFilesAndShortcut()
        status, output = self.wine(self.folder + r"\uninstall.exe", "/S")
        self.assertEqual(status, 0, output)

        self.assertEqual(self.msiexec("/i"), 0, Msi.installer_log(self.log))
        status, output = self.wine("cmd", "/s", "/c", windows_path(SETUP) + " /S")
        self.assertEqual(status, 2, "the setup installed beside the MSI")
        self.assertIsNone(self.registry(UNINSTALL_KEY), "no entry of the setup's")
        self.assertEqual(self.registry(r"HKCU\Software\orvanta\Orvanta")["InstallDir"], self.folder + "\\")
        self.assertFilesAndShortcut()
        self.assertFalse(os.path.exists(os.path.join(self.unix(self.folder), "uninstall.exe")), "no uninstaller")
        self.assertEqual(self.msiexec("/x"), 0, Msi.installer_log(self.log))
        wait_until(lambda: not os.path.exists(self.unix(self.folder)), what="the folder gone")


class ProgramInATooLongFolder(WineTest):
    def test_a_server_path_windows_cannot_start_is_reported_as_such(self):
        """Not as "File not found": the file is there."""
        server = fixture_server()
        if not server:
            self.skipTest("no fixture server built for Windows in this build")
        # The program's own path stays within the limit; its server's does not.
        folder = folder_of_length("C:\\o", 245)
        installed = self.session.drive_c(*folder[3:].split("\\"))
        os.makedirs(installed)
        shutil.copy(os.path.join(BUILD_DIR, STAND_IN), os.path.join(installed, "orvanta.exe"))
        shutil.copy(server, os.path.join(installed, "orvanta-server.exe"))
        app = self.session.launch(folder + "\\orvanta.exe")
        text = self.session.dialog_text("Failed to start Orvanta")
        self.assertEqual(text, "Could not launch the embedded server: its path is 264 characters long, and Windows "
                               "cannot start a program from a path longer than 259 characters: " + folder +
                               "\\orvanta-server.exe")
        self.session.dismiss("Failed to start Orvanta")
        self.assertExits(app, 1)


# Folders in a user's profile; the first ones whatever ALLUSERS says (those
# ICE91 names), the others the common ones when the package is per machine.
PER_USER_ONLY_FOLDERS = {"AppDataFolder", "FavoritesFolder", "NetHoodFolder", "PersonalFolder", "PrintHoodFolder",
                         "RecentFolder", "SendToFolder", "MyPicturesFolder", "LocalAppDataFolder"}
PROFILE_FOLDERS = PER_USER_ONLY_FOLDERS | {"DesktopFolder", "ProgramMenuFolder", "StartMenuFolder", "StartupFolder",
                                           "TemplateFolder"}
HKCU, HKMU = "1", "-1"


def msi_table(package, name):
    """The table's rows as dicts, read back with msitools."""
    text = subprocess.run(["msiinfo", "export", package, name], check=True, capture_output=True,
                          text=True).stdout
    lines = text.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


class MsiTables(unittest.TestCase):
    """The rules Windows Installer's validation (ICE38, ICE43, ICE57, ICE64,
    ICE91) enforces, checked on the tables of both packages: wixl validates
    nothing, and a package that breaks them can fail to repair or remove."""

    def check(self, package, per_machine):
        directories = {row["Directory"]: row for row in msi_table(package, "Directory")}
        components = {row["Component"]: row for row in msi_table(package, "Component")}
        registry = {row["Registry"]: row for row in msi_table(package, "Registry")}
        files = msi_table(package, "File")
        shortcuts = msi_table(package, "Shortcut")
        removed_folders = {row["DirProperty"] for row in msi_table(package, "RemoveFile") if not row["FileName"]}
        allusers = {row["Property"]: row["Value"] for row in msi_table(package, "Property")}.get("ALLUSERS")
        self.assertEqual(allusers, "1" if per_machine else None, "the package's scope")

        def profile_root(directory):
            """The profile folder `directory` lies in, or None."""
            while directory:
                if directory in PROFILE_FOLDERS:
                    return directory
                directory = directories[directory]["Directory_Parent"]
            return None

        def per_user(directory):
            root = profile_root(directory)
            return root in PER_USER_ONLY_FOLDERS or (root is not None and not per_machine)

        def keyed_by_user_registry(name):
            component = components[name]
            key = registry.get(component["KeyPath"])
            return (int(component["Attributes"]) & 4 and key is not None and key["Component_"] == name and
                    key["Root"] in (HKCU, HKMU))

        for name, component in components.items():
            with self.subTest(component=name):
                # ICE38: a component in a profile folder is keyed by HKCU.
                if profile_root(component["Directory_"]):
                    self.assertTrue(keyed_by_user_registry(name), "keyed by an HKCU registry value")
                # ICE57: per-user or per-machine data, never both.
                kinds = {per_user(component["Directory_"]) for f in files if f["Component_"] == name}
                kinds |= {per_user(s["Directory_"]) for s in shortcuts if s["Component_"] == name}
                kinds |= {r["Root"] == HKCU or (r["Root"] == HKMU and not per_machine) for r in registry.values()
                          if r["Component_"] == name}
                self.assertEqual(len(kinds), 1, "per-user and per-machine data mixed")
                # Each program (and any other file) is a component of its own.
                self.assertLessEqual(len([f for f in files if f["Component_"] == name]), 1, "one file a component")
        # ICE43: a shortcut to a file, not a feature, is keyed by HKCU.
        for shortcut in shortcuts:
            with self.subTest(shortcut=shortcut["Shortcut"]):
                self.assertTrue(keyed_by_user_registry(shortcut["Component_"]), "keyed by an HKCU registry value")
        # ICE64: every folder made in a profile is removed again.
        for directory, row in directories.items():
            if profile_root(directory) and row["DefaultDir"] != ".":
                self.assertIn(directory, removed_folders, "removed on uninstall")
        # ICE91: a package that can be installed per machine puts nothing in a
        # folder that stays per user whatever ALLUSERS says.
        if per_machine:
            for row in files:
                self.assertNotIn(profile_root(components[row["Component_"]]["Directory_"]), PER_USER_ONLY_FOLDERS)
            for row in shortcuts:
                self.assertNotIn(profile_root(row["Directory_"]), PER_USER_ONLY_FOLDERS)

    def test_the_start_menu_shortcut_carries_the_taskbar_identity(self):
        for package in (MSI, MACHINE_MSI):
            with self.subTest(os.path.basename(package)):
                if not os.path.isfile(package):
                    self.skipTest(f"this build made no {os.path.basename(package)}")
                [shortcut] = msi_table(package, "Shortcut")
                properties = [(row["Shortcut_"], row["PropertyKey"], row["PropVariantValue"])
                              for row in msi_table(package, "MsiShortcutProperty")]
                self.assertEqual(properties, [(shortcut["Shortcut"], "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3} 5",
                                               APP_ID)])

    def test_both_packages_follow_windows_installers_rules(self):
        for package, per_machine in ((MSI, False), (MACHINE_MSI, True), (NEWER_MSI, False),
                                     (NEWER_MACHINE_MSI, True)):
            with self.subTest(os.path.basename(package)):
                if not os.path.isfile(package):
                    self.skipTest(f"this build made no {os.path.basename(package)}")
                self.check(package, per_machine)


class WingetManifest(unittest.TestCase):
    """The release's winget manifest, as scripts/sign-release writes it for
    the setup and the per-machine package built here."""

    def test_names_each_installer_with_its_address_digest_scope_and_switches(self):
        for needed in (SETUP, MACHINE_MSI, shutil.which("minisign")):
            if not needed or not os.path.exists(needed):
                self.skipTest(f"this build or machine has no {needed}")
        import yaml
        version, base = "2.1.0", "https://releases.orvanta.app/desktop/2.1.0"
        with tempfile.TemporaryDirectory() as release:
            setup = os.path.join(release, f"orvanta-{version}-windows-x86_64-setup.exe")
            machine_msi = os.path.join(release, f"orvanta-{version}-windows-x86_64-machine.msi")
            shutil.copy(SETUP, setup)
            shutil.copy(MACHINE_MSI, machine_msi)
            notes = os.path.join(release, "notes.txt")
            with open(notes, "w") as f:
                f.write("Faster start-up: \"quoted\", #not a comment")
            subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(release, "key.pub"), "-s",
                            os.path.join(release, "key.sec")], check=True, capture_output=True)
            subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "scripts", "sign-release"), "--secret-key",
                            os.path.join(release, "key.sec"), "--version", version, "--base-url", base,
                            "--notes-file", notes, "--pub-date", "2026-12-20T10:00:00Z", "--machine-msi",
                            machine_msi, setup], check=True, capture_output=True)
            folder = os.path.join(release, "winget", version)
            manifests = {}
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    text = f.read()
                content = yaml.safe_load(text)
                kind = content["ManifestType"]
                self.assertTrue(text.startswith("# yaml-language-server: $schema=https://aka.ms/winget-manifest."
                                                f"{kind}.1.6.0.schema.json\n"), name)
                self.assertEqual((content["PackageIdentifier"], content["PackageVersion"], content["ManifestVersion"]),
                                 ("Orvanta.Orvanta", version, "1.6.0"), name)
                manifests[name] = content
            self.assertEqual(sorted(manifests), ["Orvanta.Orvanta.installer.yaml", "Orvanta.Orvanta.locale.en-US.yaml",
                                                 "Orvanta.Orvanta.yaml"])
            self.assertEqual(manifests["Orvanta.Orvanta.yaml"]["DefaultLocale"], "en-US")
            locale = manifests["Orvanta.Orvanta.locale.en-US.yaml"]
            self.assertEqual((locale["PackageLocale"], locale["Publisher"], locale["PackageName"]),
                             ("en-US", "orvanta", "Orvanta"))
            self.assertEqual(locale["ReleaseNotes"], "Faster start-up: \"quoted\", #not a comment")
            installer = manifests["Orvanta.Orvanta.installer.yaml"]
            self.assertEqual(installer["ReleaseDate"], "2026-12-20")

            def digest(path):
                with open(path, "rb") as f:
                    return hashlib.sha256(f.read()).hexdigest().upper()
            product_code = {row["Property"]: row["Value"] for row in msi_table(machine_msi, "Property")}["ProductCode"]
            [setup_entry, msi_entry] = installer["Installers"]
            self.assertEqual(setup_entry, {
                "Architecture": "x64", "InstallerType": "nullsoft", "Scope": "user",
                "InstallerUrl": f"{base}/orvanta-{version}-windows-x86_64-setup.exe", "InstallerSha256": digest(setup),
                "InstallerSwitches": {"Silent": "/S", "SilentWithProgress": "/S", "InstallLocation": "/D=<INSTALLPATH>"},
                "UpgradeBehavior": "install", "ProductCode": "Orvanta"})
            self.assertEqual((msi_entry["InstallerType"], msi_entry["Scope"], msi_entry["InstallerUrl"],
                              msi_entry["InstallerSha256"], msi_entry["ProductCode"]),
                             ("msi", "machine", f"{base}/orvanta-{version}-windows-x86_64-machine.msi",
                              digest(machine_msi), product_code))


class AuthenticodeSigning(WineTest):
    """scripts/sign-release --authenticode with a throwaway authority that
    the Wine prefix is made to trust: each file a release signs verifies with
    WinVerifyTrust (verify_signature.exe, which then names the signer as not
    Microsoft: the chain and the digest passed), and one changed byte fails."""

    def test_each_signed_file_verifies_and_a_changed_byte_fails(self):
        from test_verify_signature import CHECKER, openssl, trust_authority
        uninstaller = os.path.join(BUILD_DIR, "packaging", os.path.basename(SETUP), "uninstall.exe")
        release = [os.path.join(BUILD_DIR, "orvanta.exe"), os.path.join(BUILD_DIR, "orvanta-server.exe"),
                   uninstaller, SETUP, MSI, MACHINE_MSI]
        for needed in release + [CHECKER]:
            if not os.path.isfile(needed):
                self.skipTest(f"this build made no {needed}")
        folder = os.path.join(self.session.root, "signing")
        os.makedirs(folder)

        def file(name):
            return os.path.join(folder, name)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", file("authority.key"),
                "-out", file("authority.pem"), "-subj", "/O=Orvanta Tests/CN=Orvanta Test Authority",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", file("publisher.key"), "-out",
                file("publisher.csr"), "-subj", "/O=Orvanta Test Publisher/CN=Orvanta Test Publisher")
        with open(file("publisher.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        openssl("x509", "-req", "-in", file("publisher.csr"), "-CA", file("authority.pem"), "-CAkey",
                file("authority.key"), "-CAcreateserial", "-days", "2", "-extfile", file("publisher.ext"), "-out",
                file("publisher.pem"))
        with open(file("password"), "w") as f:
            f.write("a password of the publisher's\n")
        openssl("pkcs12", "-export", "-in", file("publisher.pem"), "-inkey", file("publisher.key"), "-certfile",
                file("authority.pem"), "-passout", "file:" + file("password"), "-out", file("publisher.p12"))
        copies = []
        for path in release:
            copies.append(file(os.path.basename(path)))
            shutil.copy(path, copies[-1])
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "scripts", "sign-release"), "--authenticode",
                        *copies], check=True, capture_output=True,
                       env={**os.environ, "ORVANTA_SIGNING_CERTIFICATE": file("publisher.p12"),
                            "ORVANTA_SIGNING_PASSWORD_FILE": file("password")})
        self.assertEqual(trust_authority(self.session, file("authority.pem")), 0)

        def check(path):
            output = file("check.out")
            with open(output, "wb") as out:
                subprocess.run([WINE, CHECKER, windows_path(path)], env=self.session.env, stdout=out,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
            with open(output, "rb") as f:
                return f.read().decode("utf-8", "replace")
        def verifies_with_osslsigncode(path):
            return subprocess.run(["osslsigncode", "verify", "-CAfile", file("authority.pem"), "-in", path],
                                  capture_output=True).returncode == 0
        for copy in copies:
            with self.subTest(os.path.basename(copy)):
                self.assertIn('signed by "Orvanta Test Publisher", not by Microsoft Corporation', check(copy))
                changed = file("changed-" + os.path.basename(copy))
                with open(copy, "rb") as f:
                    data = bytearray(f.read())
                data[len(data) // 3] ^= 0xFF
                with open(changed, "wb") as f:
                    f.write(data)
                if copy.endswith(".msi"):
                    # Wine's WinVerifyTrust does not check a package's digest:
                    # osslsigncode does, against the same authority.
                    self.assertTrue(verifies_with_osslsigncode(copy))
                    self.assertFalse(verifies_with_osslsigncode(changed), "a changed package verifies")
                else:
                    self.assertNotIn("signed by", check(changed))
