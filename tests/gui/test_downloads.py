"""Downloads that a page starts: nothing is written until the user has chosen
where in a save dialog, the page's suggested name is only a plain name in
the download folder, and an existing file is replaced only after the
dialog's own question."""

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
BY_LINK = {
    "/": download_page("const link = document.createElement('a');"
                       " link.href = '/file'; link.download = 'notes.txt';"
                       " document.body.append(link); link.click();"),
    "/file": {"type": "application/octet-stream", "body": SERVED},
}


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


if __name__ == "__main__":
    harness.main()
