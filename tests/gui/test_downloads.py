"""Downloads that a page starts: nothing is written until the user has chosen
where in a save dialog, the page's suggested name is only a plain name in
the download folder, and an existing file is replaced only after the
dialog's own question."""

import json
import os

import harness
from harness import REPORT_SCRIPT, DesktopTest, wait_until
from save_dialog import SaveDialog

SERVED = "[Desktop Entry]\nType=Application\nExec=sh -c 'echo served by the gateway'\n"
KEPT = "the user's own notes\n"


def download_page(start):
    """A gateway page that reports itself and then starts a download of /file."""
    return {"body": REPORT_SCRIPT + "<body><script>report('page=loaded');\n" + start + "</script></body>"}


# How a page names its download: the server's Content-Disposition header, or
# the download attribute of a link the page clicks.
BY_HEADER = {
    "/": download_page("location.href = '/file';"),
    "/file": {"type": "application/octet-stream", "body": SERVED,
              "headers": {"Content-Disposition": 'attachment; filename="../autostart.desktop"'}},
}


def by_link(name, **file):
    """A download the page names with a link's download attribute; `file`
    adds to the answer for /file (say cut_after: the server breaks it off)."""
    return {
        "/": download_page("const link = document.createElement('a');"
                           f" link.href = '/file'; link.download = {json.dumps(name)};"
                           " document.body.append(link); link.click();"),
        "/file": dict({"type": "application/octet-stream", "body": SERVED}, **file),
    }


BY_LINK = by_link("notes.txt")
# 100 of 100,000 bytes, then the server closes the connection.
BROKEN_OFF = {"body": "x" * 100_000, "cut_after": 100}


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def read(path):
    with open(path) as f:
        return f.read()


class Downloads(DesktopTest):
    def setUp(self):
        super().setUp()
        # The user's download folder, as the desktop's user-dirs name it, with a file of the user's in it.
        self.downloads = os.path.join(self.desktop.home, "Downloads")
        os.makedirs(self.downloads)
        config = self.desktop.env["XDG_CONFIG_HOME"]
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.notes = os.path.join(self.downloads, "notes.txt")
        with open(self.notes, "w") as f:
            f.write(KEPT)
        self.launches = 0

    def start_download(self, routes):
        """Launches the application on a gateway page that starts a download;
        returns the application and its save dialog, once shown."""
        self.launches += 1
        report = self.path(f"report-{self.launches}")
        app = self.desktop.launch(env=dict(self.gateway_pages(routes, f"routes-{self.launches}.json"),
                                           FIXTURE_REPORT_FILE=report))
        self.wait_gateway_page(report)
        dialog = SaveDialog(self.desktop)
        dialog.wait_shown()
        return app, dialog

    def end(self, app):
        self.desktop.close_window(self.desktop.wait_for_window("Orvanta"))
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))

    def test_nothing_is_written_until_the_user_saves(self):
        # Each case ends with the dialog cancelled; the home folder must then hold
        # exactly what it held before (the application's, the toolkit's and the
        # window manager's own records aside).
        def user_files():
            own = (".cache/", ".local/share/orvanta/", ".local/share/recently-used.xbel", "Library/Logs/",
                   ".config/dconf/")
            return [f for f in files_under(self.desktop.home) if not f.startswith(own)]
        before = user_files()

        with self.subTest("a name with folders in it"):
            app, dialog = self.start_download(BY_HEADER)
            self.assertEqual(dialog.file_name(), "autostart.desktop", "only the last part of the name is offered")
            dialog.press("Cancel")
            dialog.wait_closed()
            self.end(app)
            self.assertEqual(user_files(), before)

        with self.subTest("the name of an existing file"):
            app, dialog = self.start_download(BY_LINK)
            self.assertEqual(dialog.file_name(), "notes.txt")
            # Saving under the offered name, in the download folder, asks first; the answer is no.
            dialog.press("Save")
            question = " ".join(dialog.question("Replace"))
            self.assertIn("already exists", question)
            dialog.answer_question("Cancel")
            self.assertTrue(dialog.is_shown(), "back in the save dialog")
            dialog.press("Cancel")
            dialog.wait_closed()
            self.end(app)
            self.assertEqual(read(self.notes), KEPT)
            self.assertEqual(user_files(), before, "no partial file either")

    def test_a_download_goes_where_the_dialog_says(self):
        with self.subTest("a chosen place"):
            chosen = os.path.join(self.desktop.root, "chosen", "saved.desktop")
            os.makedirs(os.path.dirname(chosen))
            app, dialog = self.start_download(BY_HEADER)
            dialog.set_file_name(chosen)
            dialog.press("Save")
            wait_until(lambda: os.path.exists(chosen) and read(chosen) == SERVED, what="the saved download")
            self.assertEqual(files_under(self.downloads), ["notes.txt"])
            self.end(app)

        with self.subTest("replacing an existing file, once the dialog has asked"):
            app, dialog = self.start_download(BY_LINK)
            dialog.press("Save")
            dialog.question("Replace")
            dialog.answer_question("Replace")
            wait_until(lambda: read(self.notes) == SERVED, what="the replaced file")
            self.assertEqual(files_under(self.downloads), ["notes.txt"])
            self.end(app)

    def test_a_failed_download_leaves_the_destination_as_it_was_and_says_so(self):
        cases = {"replacing a file": "notes.txt", "a new file": "new.txt"}
        for case, name in cases.items():
            with self.subTest(case):
                app, dialog = self.start_download(by_link(name, **BROKEN_OFF))
                dialog.press("Save")
                if name == "notes.txt":
                    dialog.question("Replace")
                    dialog.answer_question("Replace")
                message = self.desktop.dismiss_dialog("Download failed")
                self.assertIn(f'"{name}" could not be saved in {self.downloads}: ', message)
                self.assertEqual(read(self.notes), KEPT)
                self.assertEqual(files_under(self.downloads), ["notes.txt"], "no partial file either")
                self.end(app)

    def test_a_link_at_the_destination_is_replaced_never_written_through(self):
        keep = os.path.join(self.desktop.home, "keep.txt")
        with open(keep, "w") as f:
            f.write(KEPT)
        elsewhere = os.path.join(self.desktop.home, "elsewhere")
        destination = os.path.join(self.downloads, "report.txt")
        cases = {"a link to a file of the user's": "../keep.txt", "a dangling link": "../elsewhere/made.txt"}
        for case, target in cases.items():
            with self.subTest(case):
                if os.path.lexists(destination):
                    os.remove(destination)
                os.symlink(target, destination)
                app, dialog = self.start_download(by_link("report.txt"))
                dialog.press("Save")
                # The dialog asks before replacing what is there (if it sees anything there).
                wait_until(lambda: not os.path.islink(destination) or dialog.answer_question_if_asked("Replace"),
                           what="the question or the download")
                wait_until(lambda: not os.path.islink(destination) and read(destination) == SERVED,
                           what="the download in the link's place")
                self.assertEqual(read(keep), KEPT)
                self.assertFalse(os.path.exists(elsewhere))
                self.assertEqual(files_under(self.downloads), ["notes.txt", "report.txt"])
                self.end(app)

    def test_a_long_suggested_name_is_offered_short_enough_to_save(self):
        for length in (245, 300):
            with self.subTest(length=length):
                app, dialog = self.start_download(by_link("n" * (length - 4) + ".txt"))
                offered = dialog.file_name()
                self.assertLessEqual(len(offered.encode()), 255 - len(".wkdownload"))
                self.assertTrue(offered.endswith(".txt"), offered)
                dialog.press("Save")
                saved = os.path.join(self.downloads, offered)
                wait_until(lambda: os.path.exists(saved) and read(saved) == SERVED, what="the saved download")
                self.end(app)
                os.remove(saved)


if __name__ == "__main__":
    harness.main()
