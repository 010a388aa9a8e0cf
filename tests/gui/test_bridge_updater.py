"""Updates through the page bridge, against a release server of the test's
on loopback (HTTPS, a certificate from the test's own authority, a release
signed with a throwaway minisign key)."""

import base64
import os
import shutil
import subprocess
import tarfile

from bridge_harness import APP_WITH_TEST_PAGES, FIXTURE_NEVER_LISTENS, BridgeTest
from harness import BUILD, main, process_alive, read_pid, wait_until

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
RELEASE_SERVER = os.path.join(SOURCE, "tests", "unit", "updates", "release_server.py")
SIGN_RELEASE = os.path.join(SOURCE, "scripts", "sign-release")
PKI = os.path.join(BUILD, "tests", "unit", "update-test-pki")
ARTEFACT = "orvanta-2.1.0-linux-x86_64.tar.gz"


class Updates(BridgeTest):
    def publish(self, artefact=None):
        """A signed 2.1.0 release (the file `artefact`, or random bytes) on a
        local HTTPS server; returns the environment that points the test
        build at it."""
        root = self.path("releases")
        os.makedirs(root)
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.path("key.pub"), "-s", self.path("key.sec")],
                       check=True, capture_output=True)
        if artefact:
            shutil.copy(artefact, os.path.join(root, ARTEFACT))
        else:
            with open(os.path.join(root, ARTEFACT), "wb") as f:
                f.write(os.urandom(3 * 1024 * 1024))
        server = subprocess.Popen(["/usr/bin/python3", RELEASE_SERVER, root, os.path.join(PKI, "server.pem"),
                                   os.path.join(PKI, "server.key")], stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        port = int(server.stdout.readline())
        subprocess.run(["/usr/bin/python3", SIGN_RELEASE, "--secret-key", self.path("key.sec"), "--version", "2.1.0",
                        "--base-url", f"https://127.0.0.1:{port}/files", os.path.join(root, ARTEFACT)],
                       check=True, capture_output=True)
        with open(self.path("key.pub"), "rb") as f:
            public_key = base64.b64encode(f.read()).decode()
        return {
            "ORVANTA_TEST_UPDATER_ENDPOINT": f"https://127.0.0.1:{port}/files/latest.json",
            "ORVANTA_TEST_UPDATER_PUBKEY": public_key,
            "ORVANTA_TEST_UPDATER_AUTHORITY": os.path.join(PKI, "authority.pem"),
        }

    def test_a_packaged_page_checks_downloads_and_is_told_why_it_cannot_install_here(self):
        app, reports = self.run_packaged_page("updater.html", env=self.publish())

        check = reports.wait_for("check")
        self.assertTrue(check["ok"], check)
        self.assertEqual(check["value"]["version"], "2.1.0")
        self.assertEqual(check["value"]["currentVersion"], "2.0.8")
        self.assertEqual(check["value"]["file"], ARTEFACT)

        download = reports.wait_for("download")
        self.assertTrue(download["download"]["ok"], download)
        progress = download["progress"]
        self.assertTrue(progress, "no progress events reached the page")
        self.assertEqual(progress[-1], {"received": 3 * 1024 * 1024, "total": 3 * 1024 * 1024})
        received = [p["received"] for p in progress]
        self.assertEqual(received, sorted(received))

        # A build tree is no installation: said with the reason, never faked.
        for name in ("install", "downloadAndInstall"):
            with self.subTest(operation=name):
                outcome = reports.wait_for(name)
                self.assertFalse(outcome["ok"], outcome)
                self.assertEqual(outcome["kind"], "failed")
                self.assertTrue(outcome["message"].startswith(f"updater.{name}: "), outcome)
        self.assertIsNone(app.poll())

    def test_a_release_signed_with_another_key_is_refused(self):
        env = self.publish()
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.path("other.pub"), "-s", self.path("other.sec")],
                       check=True, capture_output=True)
        with open(self.path("other.pub"), "rb") as f:
            env["ORVANTA_TEST_UPDATER_PUBKEY"] = base64.b64encode(f.read()).decode()
        app, reports = self.run_packaged_page("updater.html", env=env)
        check = reports.wait_for("check")
        self.assertFalse(check["ok"], check)
        self.assertEqual(check["kind"], "failed")
        self.assertIn("updater.check: ", check["message"])
        self.assertIn("key", check["message"])
        download = reports.wait_for("download")["download"]
        self.assertEqual((download["ok"], download["kind"]), (False, "invalid"))


    def test_without_its_update_module_the_application_runs_and_says_what_is_missing(self):
        folder = self.path("program")
        os.makedirs(folder)
        for beside in (APP_WITH_TEST_PAGES, os.path.join(BUILD, "test-bin", "orvanta-server")):
            shutil.copy(beside, folder)
        reports = self.reports()
        app = self.desktop.launch(os.path.join(folder, os.path.basename(APP_WITH_TEST_PAGES)), env=dict(
            FIXTURE_NEVER_LISTENS, ORVANTA_TEST_START_PAGE=f"test/updater.html?report={reports.port}"))

        check = reports.wait_for("check")
        self.assertFalse(check["ok"], check)
        self.assertEqual(check["kind"], "failed")
        self.assertTrue(check["message"].startswith("updater.check: the update module "), check)
        self.assertIn(os.path.join(folder, "orvanta-updater.so"), check["message"])
        self.assertIsNone(app.poll())

    def installed_tree(self, root, marker=None):
        """The relocatable layout: lib/orvanta/ holds the program (the test
        build), its update module, its server (the fixture) and package-kind;
        bin/orvanta links to the program."""
        program_dir = os.path.join(root, "lib", "orvanta")
        os.makedirs(program_dir)
        os.makedirs(os.path.join(root, "bin"))
        os.makedirs(os.path.join(root, "share"))
        shutil.copy(APP_WITH_TEST_PAGES, os.path.join(program_dir, "orvanta"))
        for beside in ("orvanta-server", "orvanta-updater.so"):
            shutil.copy(os.path.join(BUILD, "test-bin", beside), os.path.join(program_dir, beside))
        with open(os.path.join(program_dir, "package-kind"), "w") as f:
            f.write("archive")
        if marker:
            with open(os.path.join(program_dir, "release"), "w") as f:
                f.write(marker)
        os.symlink("../lib/orvanta/orvanta", os.path.join(root, "bin", "orvanta"))

    def test_an_archive_installation_is_replaced_and_restarts_into_the_new_release(self):
        top = "orvanta-2.1.0-linux-x86_64"
        self.installed_tree(self.path(top), marker="2.1.0")
        archive = self.path("new.tar.gz")
        with tarfile.open(archive, "w:gz") as tar:
            tar.add(self.path(top), arcname=top)
        env = self.publish(archive)

        installed = self.path("Orvanta installed")
        self.installed_tree(installed)
        pid_file = self.path("server.pid")
        reports = self.reports()
        app = self.desktop.launch(os.path.join(installed, "bin", "orvanta"), env=dict(
            FIXTURE_NEVER_LISTENS, **env, FIXTURE_PID_FILE=pid_file,
            ORVANTA_TEST_START_PAGE=f"test/update-install.html?report={reports.port}"))
        first_server = read_pid(pid_file)

        self.assertTrue(reports.wait_for("check")["ok"])
        # The restarted application loads the page again, from the new tree.
        reports.wait_for("loaded-2", timeout=30)
        with open(os.path.join(installed, "lib", "orvanta", "release")) as f:
            self.assertEqual(f.read(), "2.1.0")
        self.assertIsNone(app.poll(), "the application ended instead of restarting")
        self.assertEqual(os.path.realpath(f"/proc/{app.pid}/exe"),
                         os.path.realpath(os.path.join(installed, "lib", "orvanta", "orvanta")))
        # The old server went with the old instance; the new one started its own.
        self.assert_gone(first_server, what="the old server")
        wait_until(lambda: read_pid(pid_file) != first_server and process_alive(read_pid(pid_file)),
                   what="the new release's server")
        # Nothing is left beside the installation.
        self.assertEqual(sorted(n for n in os.listdir(self.desktop.root) if n.startswith(".orvanta-update")), [])


if __name__ == "__main__":
    main()
