"""An update end to end under Wine: 2.0.8 installed with the setup into a
folder whose name has a space and letters beyond ASCII checks a local HTTPS
release server (a certificate from the test authority, which only the test
build can be told to trust), refuses a release signed with another key and a
tampered setup, and installs a signed 2.1.0 setup in place once it has
exited; the program started after it reports 2.1.0 and runs a new server.

The installed program is the test build with a stand-in web view (WebView2
can't run under Wine), which makes the update calls a packaged page would. The
2.1.0 differs from it in its version alone: a copy of the test build with its
version stamp (read by the test build's entry point) set to "2.1.0", made into
a setup with the project's own setup script."""
import base64
import glob
import os
import shutil
import subprocess

from wine_harness import BUILD_DIR, STAND_IN, WINE, WineTest, fixture_server, wait_until, windows_path

VERSION = os.environ.get("ORVANTA_PROJECT_VERSION", "")
NEW_VERSION = "2.1.0"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP = os.path.join(BUILD_DIR, "packages", f"orvanta-{VERSION}-windows-x86_64-setup.exe")
NEW_SETUP_NAME = f"orvanta-{NEW_VERSION}-windows-x86_64-setup.exe"
PKI = os.path.join(BUILD_DIR, "tests", "windows", "update-test-pki")
RELEASE_SERVER = os.path.join(SOURCE, "tests", "unit", "updates", "release_server.py")
SIGN_RELEASE = os.path.join(SOURCE, "scripts", "sign-release")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"
WEBVIEW2_CLIENT = r"HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
FOLDER_NAME = "Orvanta für Ärzte"
SPLASH, GATEWAY = "orvanta://localhost/splash.html", "http://127.0.0.1:4890/"


class Update(WineTest):
    def setUp(self):
        for needed, what in ((SETUP, "setup"), (fixture_server(), "fixture server"),
                             (shutil.which("makensis"), "makensis"), (shutil.which("minisign"), "minisign")):
            if not needed or not os.path.exists(needed):
                self.skipTest(f"this build or machine has no {what}")
        super().setUp()
        self.www = os.path.join(self.session.root, "www")
        os.makedirs(self.www)
        self.folder = self.session.variable("USERPROFILE") + "\\" + FOLDER_NAME
        self.installed = self.session.drive_c(*self.folder[3:].split("\\"))

    def run_wine(self, *arguments):
        output = os.path.join(self.session.root, "wine.out")
        with open(output, "wb") as out:
            status = subprocess.run([WINE, *arguments], env=self.session.env, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, timeout=180).returncode
        with open(output, "rb") as f:
            return status, f.read().decode("utf-8", "replace")

    def install_old_version(self):
        # The runtime's entry, so the setup fetches nothing.
        self.run_wine("reg", "add", WEBVIEW2_CLIENT, "/v", "pv", "/d", "120.0.2210.91", "/f")
        # NSIS takes /D= only unquoted and last: cmd passes the line on as it
        # is (/s: it takes off Wine's quotes and guesses nothing).
        status, output = self.run_wine("cmd", "/s", "/c", f"{windows_path(SETUP)} /S /D={self.folder}")
        self.assertEqual(status, 0, output)
        with open(os.path.join(self.installed, "package-kind")) as f:
            self.assertEqual(f.read().strip(), "nsis")
        # The product's orvanta.exe needs WebView2: the same program with the
        # stand-in goes in its place, and the fixture server in the server's.
        shutil.copy(os.path.join(BUILD_DIR, STAND_IN), os.path.join(self.installed, "orvanta.exe"))
        shutil.copy(fixture_server(), os.path.join(self.installed, "orvanta-server.exe"))

    def make_new_setup(self):
        with open(os.path.join(BUILD_DIR, STAND_IN), "rb") as f:
            program = f.read()
        marker = b"orvanta-test-version-stamp:"
        self.assertEqual(program.count(marker), 1, "the test build has one version stamp")
        at = program.index(marker) + len(marker)
        stamped = os.path.join(self.session.root, "orvanta-2.1.0.exe")
        with open(stamped, "wb") as f:
            f.write(program[:at] + NEW_VERSION.encode() + program[at + len(NEW_VERSION):])
        icon = os.path.join(BUILD_DIR, "src", "app", "orvanta.ico")  # made by the build for the setup
        installation_check = os.path.join(BUILD_DIR, "installation_check.exe")
        # The setup ships an uninstaller of its own version, made first.
        uninstaller = os.path.join(self.session.root, "uninstall.exe")
        subprocess.run(["makensis", "-V1", f"-DVERSION={NEW_VERSION}", f"-DICON={icon}", f"-DOUTFILE={uninstaller}",
                        f"-DINSTALLATION_CHECK={installation_check}",
                        os.path.join(SOURCE, "packaging", "windows", "uninstall.nsi")], check=True, capture_output=True)
        subprocess.run(["makensis", "-V1", f"-DVERSION={NEW_VERSION}", f"-DPROGRAM={stamped}",
                        f"-DSERVER={fixture_server()}", f"-DICON={icon}",
                        f"-DSIGNATURE_CHECKER={os.path.join(BUILD_DIR, 'verify_signature.exe')}",
                        f"-DUNINSTALLER={uninstaller}", f"-DINSTALLATION_CHECK={installation_check}",
                        f"-DOUTFILE={os.path.join(self.www, NEW_SETUP_NAME)}",
                        os.path.join(SOURCE, "packaging", "windows", "orvanta.nsi")], check=True, capture_output=True)

    def release_server(self):
        server = subprocess.Popen(["/usr/bin/python3", RELEASE_SERVER, self.www, os.path.join(PKI, "server.pem"),
                                   os.path.join(PKI, "server.key")], stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        # Wine's certificate check matches host names, not the addresses a
        # certificate lists: the server is reached as localhost.
        return f"https://localhost:{int(server.stdout.readline())}"

    def key(self, name):
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.path(f"{name}.pub"), "-s", self.path(f"{name}.sec")],
                       check=True, capture_output=True)
        with open(self.path(f"{name}.pub"), "rb") as f:
            return base64.b64encode(f.read()).decode()

    def path(self, name):
        return os.path.join(self.session.root, name)

    def sign(self, key, base):
        subprocess.run(["/usr/bin/python3", SIGN_RELEASE, "--secret-key", self.path(f"{key}.sec"),
                        "--version", NEW_VERSION, "--base-url", base + "/files",
                        "--output", os.path.join(self.www, "latest.json"), os.path.join(self.www, NEW_SETUP_NAME)],
                       check=True, capture_output=True)

    def run_installed(self, calls, env):
        """Starts the installed program making `calls`; its answers file."""
        answers = self.path(f"answers-{self.session.launches + 1}.txt")
        app = self.session.launch(self.folder + "\\orvanta.exe", dict(
            env, ORVANTA_STAND_IN_CALL=calls, ORVANTA_STAND_IN_ANSWERS=windows_path(answers),
            ORVANTA_STAND_IN_NAVIGATIONS=windows_path(self.path("navigations.txt")), FIXTURE_HEALTH="200"))
        return app, answers

    def answers(self, file):
        if not os.path.exists(file):
            return []
        with open(file, encoding="utf-8") as f:
            return [line.split(" ", 2) for line in f.read().splitlines()]

    def navigated(self):
        if not os.path.exists(self.path("navigations.txt")):
            return []
        with open(self.path("navigations.txt")) as f:
            return f.read().splitlines()

    def close_program(self):
        self.session.probe("close", "OrvantaWindow")
        wait_until(lambda: self.session.count("orvanta.exe") == 0, what="the program ended")
        wait_until(lambda: self.session.count("orvanta-server.exe") == 0, what="its server ended")

    def test_a_signed_setup_is_installed_after_exit_and_the_new_version_starts(self):
        self.install_old_version()
        self.make_new_setup()
        base = self.release_server()
        env = {"ORVANTA_TEST_UPDATER_ENDPOINT": base + "/files/latest.json",
               "ORVANTA_TEST_UPDATER_PUBKEY": self.key("release"),
               "ORVANTA_TEST_UPDATER_AUTHORITY": windows_path(os.path.join(PKI, "authority.pem"))}
        self.key("other")
        with open(os.path.join(self.www, NEW_SETUP_NAME), "rb") as f:
            good_setup = f.read()

        # Refused: a release signed with another key (at the check), and a
        # setup changed after it was signed (after the download). Either way
        # the running program stays as it is.
        def tamper():
            with open(os.path.join(self.www, NEW_SETUP_NAME), "r+b") as f:
                f.seek(len(good_setup) // 2)
                f.write(b"tampered")
        refusals = [("other", lambda: None, "updater/check", "the signature was not made with"),
                    ("release", tamper, "updater/downloadAndInstall", "does not match its signature")]
        for key, change, refused_call, reason in refusals:
            with self.subTest(refused=reason):
                with open(os.path.join(self.www, NEW_SETUP_NAME), "wb") as f:
                    f.write(good_setup)
                self.sign(key, base)
                change()
                app, answers = self.run_installed("updater/check,updater/downloadAndInstall", env)
                wait_until(lambda: len(self.answers(answers)) == 2, timeout=120, what="both answers")
                answered = dict((call, (status, body)) for call, status, body in self.answers(answers))
                self.assertNotEqual(answered[refused_call][0], "200", answered)
                self.assertIn(reason, answered[refused_call][1])
                self.assertIsNone(app.process.poll(), "the program keeps running")
                self.close_program()
                self.assertEqual(app.wait(30), 0)

        # The good release: installed once the program has exited, and the
        # program then started is the new one, on the gateway of a new server.
        with open(os.path.join(self.www, NEW_SETUP_NAME), "wb") as f:
            f.write(good_setup)
        self.sign("release", base)
        os.unlink(self.path("navigations.txt"))
        app, answers = self.run_installed("updater/check,updater/downloadAndInstall;app/version", env)
        self.assertExits(app, 0, timeout=180)
        first = self.answers(answers)[:2]
        self.assertEqual([(call, status) for call, status, _ in first],
                         [("updater/check", "200"), ("updater/downloadAndInstall", "200")], first)
        self.assertIn(NEW_VERSION, first[1][2])
        wait_until(lambda: len(self.answers(answers)) == 3, timeout=180, what="the new program's answer")
        self.assertEqual(self.answers(answers)[2][:2], ["app/version", "200"])
        self.assertIn(f'"{NEW_VERSION}"', self.answers(answers)[2][2])
        wait_until(lambda: self.navigated().count(SPLASH) == 2 and self.navigated()[-1] == GATEWAY, timeout=60,
                   what="the new program on the gateway")
        self.assertEqual(self.session.count("orvanta-server.exe"), 1, "one server: the new program's")
        status, listing = self.run_wine("reg", "query", UNINSTALL_KEY, "/v", "DisplayVersion")
        self.assertRegex(listing, rf"DisplayVersion\s+REG_SZ\s+{NEW_VERSION}")
        # Nothing of the update stays behind in the temporary folder: the
        # setup goes once it has run, the step's folder once the step ended.
        temp = self.session.variable("TEMP")
        leftovers = os.path.join(self.session.drive_c(*temp[3:].split("\\")), "orvanta-setup-*")
        wait_until(lambda: not glob.glob(leftovers), timeout=60, what="the step's folder removed")
        self.close_program()


if __name__ == "__main__":
    import unittest
    unittest.main()
