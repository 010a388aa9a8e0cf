"""The Windows installers under Wine: each installs silently into a folder of
the user's choosing whose name has a space and letters beyond ASCII, with its
Start-menu shortcut and its entry in the list of installed programs; the
program it installed starts its server from beside itself; uninstalling
silently leaves nothing behind but what the user put there; an older version
installs over a newer one. And the setup's handling of a missing WebView2
runtime and of a program still closing."""
import os
import shutil
import subprocess
import time

from wine_harness import BUILD_DIR, STAND_IN, WINE, WineTest, fixture_server, wait_until, windows_path

VERSION = os.environ.get("ORVANTA_PROJECT_VERSION", "")
PACKAGES = os.path.join(BUILD_DIR, "packages")
SETUP = os.path.join(PACKAGES, f"orvanta-{VERSION}-windows-x86_64-setup.exe")
MSI = os.path.join(PACKAGES, f"orvanta-{VERSION}-windows-x86_64.msi")
# Test-only builds of both installers with version 99.0.0.
NEWER_VERSION = "99.0.0"
NEWER_SETUP = os.path.join(BUILD_DIR, "tests", "newer-setup.exe")
NEWER_MSI = os.path.join(BUILD_DIR, "tests", "newer.msi")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"
WEBVIEW2_CLIENT = r"Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
BOOTSTRAPPER_URL = "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
FOLDER_NAME = "Orvanta für Ärzte"
INSTALLED_FILES = ["orvanta.exe", "orvanta-server.exe"]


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
            return
        self.session.probe("close", "OrvantaWindow")
        self.assertExits(app, 0)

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

    def install(self, folder=None, setup=SETUP, extra_env=None):
        # NSIS takes /D= only unquoted and last, and Wine quotes an argument
        # with a space: cmd passes the line on as it is. With /s cmd just takes
        # off the quotes; without it, it guesses whether they belong to the
        # program's name, and now and then took the whole line for one.
        line = windows_path(setup) + " /S" + (f" /D={folder}" if folder else "")
        started = time.monotonic()
        status, output = self.wine("cmd", "/s", "/c", line, extra_env=extra_env)
        # A silent setup has no cancel button: an exit code 1 with no output
        # came once in CI and never here; say what there is to see.
        self.assertEqual(status, 0, f"{line!r} ended after {time.monotonic() - started:.1f} s, output {output!r}, "
                                    f"uninstall entry {self.registry(UNINSTALL_KEY)}")
        wait_until(lambda: self.registry(UNINSTALL_KEY), what="the uninstall entry")

    def uninstall(self):
        entry = self.registry(UNINSTALL_KEY)
        self.assertEqual(entry["QuietUninstallString"], f'"{self.folder}\\uninstall.exe" /S')
        self.assertEqual(entry["UninstallString"], f'"{self.folder}\\uninstall.exe"')
        self.assertEqual(entry["InstallLocation"], self.folder)
        self.assertEqual((entry["Publisher"], entry["DisplayIcon"]), ("orvanta", self.folder + "\\orvanta.exe,0"))
        status, output = self.wine(self.folder + "\\uninstall.exe", "/S")
        self.assertEqual(status, 0, output)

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
        properties = subprocess.run(["msiinfo", "export", package or self.installed_package, "Property"],
                                    check=True, capture_output=True, text=True).stdout
        [code] = [line.split("\t")[1] for line in properties.splitlines() if line.startswith("ProductCode\t")]
        for root in ("HKCU", "HKLM"):
            key = root + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + code
            if self.registry(key) is not None:
                return key
        return "HKCU" + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + code

    def install(self, folder, package=MSI):
        earlier = self.installed_package
        log = os.path.join(self.session.root, "msiexec.log")
        status, output = self.wine("msiexec", "/i", windows_path(package), "/qn", "/l*v", windows_path(log),
                                   f"INSTALLDIR={folder}")
        self.assertEqual(status, 0, output + self.installer_log(log))
        self.installed_package = package
        if earlier and earlier != package:
            self.assertIsNone(self.registry(self.uninstall_entry(earlier)), "the replaced version's entry")
        entry = self.registry(self.uninstall_entry())
        self.assertEqual(entry["InstallLocation"], folder + "\\")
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

    def uninstall(self):
        log = os.path.join(self.session.root, "msiexec-remove.log")
        status, output = self.wine("msiexec", "/x", windows_path(self.installed_package), "/qn", "/l*v",
                                   windows_path(log))
        self.assertEqual(status, 0, output + self.installer_log(log))

    def assertNothingLeft(self):
        super().assertNothingLeft()
        self.assertIsNone(self.registry(r"HKCU\Software\orvanta"), "the folder's record")
