"""sidecar.log: every line the server prints, one "[out] " or "[err] " record
each, as valid UTF-8, appended across runs; a log that cannot be written
changes nothing else."""

import os

import harness
from harness import DesktopTest

STOPPED = "Orvanta stopped"
U = "\ufffd"


class SidecarLog(DesktopTest):
    def log_path(self):
        return os.path.join(self.desktop.home, "Library", "Logs", "Orvanta", "sidecar.log")

    def log_bytes(self):
        try:
            with open(self.log_path(), "rb") as log:
                return log.read()
        except FileNotFoundError:
            return b""

    def test_each_run_appends_the_server_output_as_records(self):
        # The server prints, then ends with code 0, which ends the application:
        # by then every record is written.
        runs = [
            ("ill-formed UTF-8, one U+FFFD per maximal subpart",
             {"FIXTURE_STDOUT_HEX": (b"\xf0\x80\x80\n\xe2\x82A\n\xc0\xaf\n\xed\xa0\x80\n\xf4\x90\x80\x80\n\xff\n"
                                     + "café € 😀\n".encode()).hex()},
             f"[out] {U * 3}\n[out] {U}A\n[out] {U * 2}\n[out] {U * 3}\n[out] {U * 4}\n[out] {U}\n"
             "[out] café € 😀\n"),
            ("line endings and white space",
             {"FIXTURE_STDOUT_HEX": b"crlf\r\n \t \n  indented  \nno newline at the end".hex()},
             "[out] crlf\n[out] \n[out]   indented\n[out] no newline at the end\n"),
            ("a carriage return read on its own ends a line",
             {"FIXTURE_STDOUT_CHUNKS": ",".join(c.hex() for c in (b"before", b"\r", b"after\n")),
              "FIXTURE_CHUNK_DELAY_MS": "400"},
             "[out] before\n[out] after\n"),
            ("standard error",
             {"FIXTURE_STDOUT_HEX": b"to stdout\n".hex(), "FIXTURE_STDERR_HEX": b"to stderr  \n".hex()},
             "[out] to stdout\n[err] to stderr\n"),
            ("a flood of lines",
             {"FIXTURE_FLOOD": "20000"},
             "".join(f"[out] line {i:06d}\n" for i in range(1, 20001))),
        ]
        self.assertEqual(self.log_bytes(), b"")
        everything = b""
        for name, env, records in runs:
            with self.subTest(name):
                before = self.log_bytes()
                app = self.desktop.launch(env=dict(env, FIXTURE_QUIET="1", FIXTURE_EXIT_CODE="0"))
                self.assertEqual(self.wait_exit(app, timeout=60), 0, self.desktop.output(app))
                after = self.log_bytes()
                self.assertEqual(after[:len(before)], before, "earlier records stay as they were")
                self.assertEqual(after[len(before):].decode("utf-8"), records)
                everything += records.encode()
        self.assertEqual(self.log_bytes(), everything)

    def test_an_unwritable_log_changes_nothing_else(self):
        # A file where the log's folder should be: no log can be created.
        library = os.path.join(self.desktop.home, "Library")
        with open(library, "w") as blocker:
            blocker.write("not a folder\n")
        report = self.path("report")
        app = self.desktop.launch(env={"FIXTURE_REPORT_FILE": report, "FIXTURE_EXIT_CODE": "7",
                                       "FIXTURE_EXIT_AFTER_MS": "6000"})
        self.desktop.wait_for_window("Orvanta")
        self.wait_gateway_page(report)
        self.assertIn("(code 7)", self.desktop.dismiss_dialog(STOPPED))
        self.assertEqual(self.wait_exit(app), 1, self.desktop.output(app))
        with open(library) as blocker:
            self.assertEqual(blocker.read(), "not a folder\n")


if __name__ == "__main__":
    harness.main()
