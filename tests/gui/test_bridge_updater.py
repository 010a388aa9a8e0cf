"""Updates through the page bridge, against a release server of the test's
on loopback (HTTPS, a certificate from the test's own authority, a release
signed with a throwaway minisign key)."""

import base64
import os
import subprocess

from bridge_harness import BridgeTest
from harness import BUILD, main

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
RELEASE_SERVER = os.path.join(SOURCE, "tests", "unit", "updates", "release_server.py")
SIGN_RELEASE = os.path.join(SOURCE, "scripts", "sign-release")
PKI = os.path.join(BUILD, "tests", "unit", "update-test-pki")
ARTEFACT = "orvanta-2.1.0-linux-x86_64.tar.gz"


class Updates(BridgeTest):
    def publish(self):
        """A signed 2.1.0 release on a local HTTPS server; returns the
        environment that points the test build at it."""
        root = self.path("releases")
        os.makedirs(root)
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.path("key.pub"), "-s", self.path("key.sec")],
                       check=True, capture_output=True)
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


if __name__ == "__main__":
    main()
