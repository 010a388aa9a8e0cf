"""The Linux packages: CPack builds the .deb and the archive, Debian's checkers
accept them, both lay out the same tree, and each, unpacked anywhere, starts
its server from beside the application and shows the gateway.

Runs under Debian's /usr/bin/python3, with tests/gui on PYTHONPATH (harness).
"""

import json
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
from xml.etree import ElementTree

import harness
from harness import DesktopTest

BUILD = os.environ["ORVANTA_BUILD_DIR"]
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PACKAGES = os.environ["ORVANTA_PACKAGES_DIR"]
APP_ID = os.environ["ORVANTA_APP_ID"]
VERSION = os.environ["ORVANTA_VERSION"]
DEB_ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
ARCHIVE_TOP = f"orvanta-{VERSION}-linux-{os.uname().machine}"
DEB = os.path.join(PACKAGES, f"orvanta_{VERSION}_{DEB_ARCH}.deb")
ARCHIVE = os.path.join(PACKAGES, ARCHIVE_TOP + ".tar.gz")
FIXTURE_SERVER = os.path.join(BUILD, "test-bin", "orvanta-server")
KINDS = ("deb", "archive")


def unpack(kind, folder):
    """Unpacks a package as a user would; returns the installed tree's root
    (what bin/, lib/ and share/ are in)."""
    os.makedirs(folder, exist_ok=True)
    if kind == "deb":
        subprocess.run(["dpkg-deb", "-x", DEB, folder], check=True)
        return os.path.join(folder, "usr")
    subprocess.run(["tar", "-xzf", ARCHIVE, "-C", folder], check=True)
    return os.path.join(folder, ARCHIVE_TOP)


def tree(root):
    """Every file and link under root, relative to it."""
    found = set()
    for folder, _, files in os.walk(root):
        found.update(os.path.relpath(os.path.join(folder, name), root) for name in files)
    return found


def png_size(path):
    with open(path, "rb") as png:
        header = png.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", header[16:24])


def desktop_entry(root):
    entry = {}
    with open(os.path.join(root, "share", "applications", f"{APP_ID}.desktop")) as lines:
        for line in lines:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    return entry


class Unpacked(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvanta-packages-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def unpack(self, kind):
        return unpack(kind, os.path.join(self.folder, kind))

    def check(self, argv):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=240)
        return result.returncode, (result.stdout + result.stderr).strip()


class Build(unittest.TestCase):
    def test_cpack_makes_the_deb_and_the_archive(self):
        shutil.rmtree(PACKAGES, ignore_errors=True)
        result = subprocess.run([os.environ["CPACK_COMMAND"], "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                                 "-B", PACKAGES], capture_output=True, text=True, timeout=280)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        made = sorted(name for name in os.listdir(PACKAGES) if os.path.isfile(os.path.join(PACKAGES, name)))
        self.assertEqual(made, sorted([os.path.basename(DEB), os.path.basename(ARCHIVE)]))


class Deb(Unpacked):
    def test_lintian_reports_no_error(self):
        code, output = self.check(["lintian", "--fail-on", "error", "--no-tag-display-limit", DEB])
        print(output)
        self.assertEqual(code, 0, output)

    def test_the_control_fields_name_the_package_and_its_libraries(self):
        fields = {}
        for name in ("Package", "Version", "Maintainer", "Description", "Depends"):
            fields[name] = subprocess.run(["dpkg-deb", "-f", DEB, name], capture_output=True, text=True,
                                          check=True).stdout.strip()
        self.assertEqual(fields["Package"], "orvanta")
        self.assertEqual(fields["Version"], VERSION)
        synopsis, extended = fields["Description"].split("\n", 1)
        self.assertNotRegex(synopsis.lower(), r"^orvanta\b", "Debian keeps the package name out of the synopsis")
        self.assertTrue(extended.strip().startswith("Orvanta desktop "), extended)
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        # Computed from the programs' shared libraries, not written by hand.
        depends = [alternative.split()[0] for alternative in fields["Depends"].split(", ")]
        for library_package in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0"):
            self.assertIn(library_package, depends)


class Metadata(Unpacked):
    def test_the_desktop_entry_and_the_metainfo_validate(self):
        for kind in KINDS:
            root = self.unpack(kind)
            for argv in (["desktop-file-validate", os.path.join(root, "share", "applications", f"{APP_ID}.desktop")],
                         ["appstreamcli", "validate", "--no-net", "--pedantic",
                          os.path.join(root, "share", "metainfo", f"{APP_ID}.metainfo.xml")]):
                with self.subTest(kind=kind, tool=argv[0]):
                    code, output = self.check(argv)
                    print(f"{kind}: {' '.join(argv[:-1])}: {output or 'no remarks'}")
                    self.assertEqual(code, 0, output)
                    if argv[0] == "desktop-file-validate":
                        self.assertEqual(output, "", "not even a hint")


    def test_the_metadata_names_the_application_by_its_identifier(self):
        with open(os.path.join(SOURCE, "src", "config", "app_settings.cpp")) as settings:
            identifier = re.search(r'identifier = "([^"]+)"', settings.read()).group(1)
        root = self.unpack("archive")
        component = ElementTree.parse(os.path.join(root, "share", "metainfo", f"{identifier}.metainfo.xml")).getroot()
        self.assertEqual(component.findtext("id"), identifier)
        self.assertEqual(component.findtext("launchable"), f"{identifier}.desktop")
        self.assertEqual(component.find("description").findtext("p"), "Orvanta desktop")
        self.assertEqual(component.find("releases/release").get("version"), VERSION)
        self.assertTrue(component.findtext("screenshots/screenshot/image").startswith("https://"))
        self.assertEqual(desktop_entry(root)["Icon"], identifier)


class Layout(Unpacked):
    def test_both_packages_lay_out_the_same_tree(self):
        roots = {kind: self.unpack(kind) for kind in KINDS}
        self.assertEqual(tree(roots["deb"]), tree(roots["archive"]))
        # Nothing outside the tree's root: the archive is relocatable as a whole.
        self.assertEqual(os.listdir(os.path.dirname(roots["archive"])), [ARCHIVE_TOP])
        self.assertEqual(sorted(os.listdir(roots["archive"])), ["bin", "lib", "share"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(roots["deb"]))), ["usr"])
        self.assertFalse(os.path.lexists(os.path.join(BUILD, "package-kind")), "a build folder has no marker")

        for kind, root in roots.items():
            with self.subTest(kind):
                app_dir = os.path.join(root, "lib", "orvanta")
                with open(os.path.join(app_dir, "package-kind"), "rb") as marker:
                    self.assertEqual(marker.read(), kind.encode())
                self.assertEqual(os.readlink(os.path.join(root, "bin", "orvanta")), "../lib/orvanta/orvanta")
                for program in ("orvanta", "orvanta-server"):
                    mode = os.stat(os.path.join(app_dir, program)).st_mode
                    self.assertEqual(stat.S_IMODE(mode), 0o755, program)
                entry = desktop_entry(root)
                self.assertEqual((entry["Name"], entry["Exec"], entry["Icon"]), ("Orvanta", "orvanta", APP_ID))
                self.assertTrue(os.path.isfile(os.path.join(root, "bin", entry["Exec"])))

                hicolor = os.path.join(root, "share", "icons", "hicolor")
                sizes = sorted(int(folder.split("x")[0]) for folder in os.listdir(hicolor) if "x" in folder)
                self.assertEqual(sizes, [16, 24, 32, 48, 64, 128, 256, 512])
                for size in sizes:
                    icon = os.path.join(hicolor, f"{size}x{size}", "apps", f"{APP_ID}.png")
                    self.assertEqual(png_size(icon), (size, size), icon)
                self.assertTrue(os.path.isfile(os.path.join(hicolor, "scalable", "apps", f"{APP_ID}.svg")))
                for document in ("share/doc/orvanta/copyright", "share/doc/orvanta/changelog.gz",
                                 "share/man/man1/orvanta.1.gz"):
                    self.assertTrue(os.path.isfile(os.path.join(root, document)), document)


class Start(DesktopTest):
    """The packaged application, started through bin/orvanta, with the fixture
    server in place of the shipped one."""

    def start_unpacked(self, kind):
        # A folder name with a space: the tree must work wherever it lands.
        root = unpack(kind, self.path(f"unpacked {kind}"))
        app_dir = os.path.realpath(os.path.join(root, "lib", "orvanta"))
        shutil.copy2(FIXTURE_SERVER, os.path.join(app_dir, "orvanta-server"))

        env_file, report = self.path("server.json"), self.path("report")
        app = self.desktop.launch(binary=os.path.join(root, "bin", "orvanta"),
                                  env={"FIXTURE_ENV_FILE": env_file, "FIXTURE_REPORT_FILE": report})
        window = self.desktop.wait_for_window("Orvanta", timeout=30)
        self.wait_gateway_page(report)

        with open(env_file) as started:
            self.assertEqual(json.load(started)["argv"], [os.path.join(app_dir, "orvanta-server")],
                             "the server beside the resolved executable")
        log = os.path.join(self.desktop.home, "Library", "Logs", "Orvanta", "sidecar.log")
        harness.wait_until(lambda: "[out] fixture-server listening" in harness.read_lines(log), 10,
                           what="the server's first line in sidecar.log")
        # The desktop matches the window to its entry through the window's class.
        wm_class = self.desktop.run(["xprop", "-id", str(window), "WM_CLASS"], check=True).stdout
        self.assertEqual(wm_class.split("=", 1)[1].split(",")[1].strip().strip('"'),
                         desktop_entry(root)["StartupWMClass"])
        # One identifier everywhere: both parts of the class name the entry,
        # and launchers are told to hand over a startup token.
        self.assertEqual([part.strip().strip('"') for part in wm_class.split("=", 1)[1].split(",")], [APP_ID, APP_ID])
        self.assertEqual(desktop_entry(root)["StartupNotify"], "true")

        self.desktop.close_window(window)
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))

    def test_the_unpacked_archive_reaches_the_gateway(self):
        self.start_unpacked("archive")

    def test_the_extracted_deb_reaches_the_gateway(self):
        self.start_unpacked("deb")


if __name__ == "__main__":
    unittest.main(verbosity=2)
