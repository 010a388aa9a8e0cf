"""sidecar.log: every line the server prints, one "[out] " or "[err] " record
each, as valid UTF-8, appended across runs; a log that cannot be written
changes nothing else; the crash dialog names the file that is written; a line
of any length is logged exactly in bounded memory."""

import hashlib
import os
import signal
import time

import harness
from harness import DesktopTest, wait_until

STOPPED = "Orvanta stopped"
CRASHED = "Orvanta couldn't start"
U = "\ufffd"
MIB = 1 << 20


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


class LogWhereTheDialogSays(DesktopTest):
    """Whatever HOME and /tmp hold, the crash dialog names a file that is being
    written and holds the server's lines."""

    OUTPUT = b"first line\r\nsecond line\n"
    RECORDS = b"[out] first line\n[out] second line\n"

    def launch_with_own_tmp(self, script):
        return self.launch_in_own_tmp(script, self.server_env())

    def server_env(self, **more):
        return dict(more, FIXTURE_QUIET="1", FIXTURE_STDOUT_HEX=self.OUTPUT.hex(), FIXTURE_EXIT_CODE="1")

    def test_the_crash_dialog_names_the_file_that_holds_the_server_output(self):
        root, home = self.desktop.root, self.desktop.home
        runtime = self.desktop.runtime_dir
        take_tmp_library = "setpriv --reuid=65534 --regid=65534 --clear-groups mkdir /tmp/Library\n"

        def symlinked_library():
            os.makedirs(os.path.join(root, "sync", "Library"))
            os.symlink(os.path.join(root, "sync", "Library"), os.path.join(home, "Library"))
            return self.desktop.launch(env=self.server_env())

        # (name, launch, the path the dialog must show, the file's bytes path)
        cases = [
            ("Library is the user's link to a synced folder", symlinked_library,
             f"{home}/Library/Logs/Orvanta/sidecar.log", None),
            ("HOME does not exist",
             lambda: self.desktop.launch(env=self.server_env(HOME=f"{root}/gone/home")),
             f"{root}/gone/home/Library/Logs/Orvanta/sidecar.log", None),
            ("HOME unset and /tmp/Library taken by another user",
             lambda: self.launch_with_own_tmp(take_tmp_library + "unset HOME"),
             f"{runtime}/Orvanta/sidecar.log", None),
            ("HOME=/tmp and /tmp/Library taken by another user's link to their folder",
             lambda: self.launch_with_own_tmp(
                 "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
                 "'mkdir /tmp/theirs && ln -s theirs /tmp/Library'\nexport HOME=/tmp\n"
                 'export XDG_RUNTIME_DIR="$ORVANTA_TEST_ROOT/run-2" && mkdir -m 700 "$XDG_RUNTIME_DIR"'),
             f"{root}/run-2/Orvanta/sidecar.log", None),
            ("a relative HOME: the shared /tmp instead",
             lambda: self.launch_with_own_tmp("export HOME=relative/home"),
             "/tmp/Library/Logs/Orvanta/sidecar.log", None),
            ("HOME not valid UTF-8: the shared /tmp instead",
             lambda: self.launch_with_own_tmp("export HOME=\"$(printf '/home/caf\\351')\""),
             "/tmp/Library/Logs/Orvanta/sidecar.log", None),
            ("HOME not valid UTF-8, /tmp/Library taken, a runtime folder whose name is not UTF-8",
             lambda: self.launch_with_own_tmp(
                 take_tmp_library + "export HOME=\"$(printf '/home/caf\\351')\"\n"
                 "export XDG_RUNTIME_DIR=\"$ORVANTA_TEST_ROOT/$(printf 'run-\\377')\"\n"
                 'mkdir -m 700 "$XDG_RUNTIME_DIR"'),
             f"{root}/run-{U}/Orvanta/sidecar.log", os.fsencode(root) + b"/run-\xff/Orvanta/sidecar.log"),
        ]
        for name, launch, shown, raw in cases:
            with self.subTest(name):
                app = launch()
                self.desktop.wait_for_dialog(CRASHED)
                message = self.desktop.dialog_text(CRASHED)
                self.assertEqual(message.rsplit("\n\n", 1)[-1], shown, self.desktop.output(app))
                # Read as the application sees its files (its own /tmp included).
                with open(f"/proc/{app.pid}/root".encode() + (raw or shown.encode()), "rb") as log:
                    self.assertEqual(log.read(), self.RECORDS)
                if "taken" in name:
                    self.assertEqual(os.listdir(f"/proc/{app.pid}/root/tmp/Library"), [], "nothing in the squat")
                self.desktop.dismiss_dialog(CRASHED)
                self.assertEqual(self.wait_exit(app), 1, self.desktop.output(app))


class LongLines(DesktopTest):
    """A line of any length is logged exactly (one "[out] " prefix, its
    decoded and trimmed text, one newline) while the application's peak
    resident set stays within 64 MiB of its idle figure: long lines are handed
    on and written in pieces, holding back only trailing white space."""

    def write_file(self, name, content):
        with open(self.path(name), "wb") as out:
            out.write(content)
        return self.path(name)

    def test_a_gibibyte_line_and_a_line_of_invalid_bytes_in_bounded_memory(self):
        # Characters of one to four bytes, so that pieces fall beside and
        # inside them, and runs of white space that are held until text follows.
        pattern = ("x caf\u00e9 \u20ac\U0001f600\u3000\t" + " " * 300 + "\u00a0end.").encode()
        block = pattern * -(-MIB // len(pattern))
        blocks = (1 << 30) // len(block) + 1  # a GiB at least
        text_file = self.write_file("text", block)
        white_end = self.write_file("white-end", " \t\u3000 \u2028 \r\n".encode())
        invalid_file = self.write_file("invalid", b"\xff" * MIB)
        newline = self.write_file("newline", b"\n")

        def record_digest(prefix_unit, count):
            digest = hashlib.sha256(b"[out] ")
            for _ in range(count):
                digest.update(prefix_unit)
            digest.update(b"\n")
            return digest.hexdigest()

        cases = [
            ("a GiB line of text and white space, ending in white space", f"{text_file}*{blocks},{white_end}",
             6 + blocks * len(block) + 1, lambda: record_digest(block, blocks)),
            ("a 64 MiB line of invalid bytes", f"{invalid_file}*64,{newline}",
             6 + 64 * MIB * 3 + 1, lambda: record_digest("\ufffd".encode() * MIB, 64)),
        ]
        for run, (name, files, size, digest) in enumerate(cases):
            with self.subTest(name):
                # A home of its own for each run, so each log holds one record.
                home = self.path(f"home{run}")
                os.makedirs(home)
                log_path = os.path.join(home, "Library", "Logs", "Orvanta", "sidecar.log")
                report = self.path(f"run{run}.report")
                app = self.desktop.launch(env={
                    "HOME": home, "FIXTURE_QUIET": "1", "FIXTURE_OUTPUT_AFTER_MS": "5000",
                    "FIXTURE_STDOUT_FILES": files, "FIXTURE_CLOSE_STDOUT": "1", "FIXTURE_REPORT_FILE": report})
                self.wait_gateway_page(report)
                time.sleep(0.5)
                idle = status(app.pid)["VmRSS"]
                # From here on the peak counts from the idle figure.
                with open(f"/proc/{app.pid}/clear_refs", "w") as clear_refs:
                    clear_refs.write("5")
                self.assertEqual(file_size(log_path), 0, "the output began before the application settled")

                wait_until(lambda: file_size(log_path) >= size or app.poll() is not None, timeout=150,
                           interval=0.1, what="the whole line in sidecar.log")
                time.sleep(0.3)  # anything beyond the record would show now
                peak = status(app.pid)["VmHWM"]
                print(f"{name}: idle {idle / MIB:.1f} MiB, peak {peak / MIB:.1f} MiB", flush=True)
                self.assertIsNone(app.poll(), self.desktop.output(app))
                self.assertLess(peak - idle, 64 * MIB)

                self.assertEqual(file_size(log_path), size)
                with open(log_path, "rb") as log:
                    written = hashlib.sha256()
                    while chunk := log.read(8 * MIB):
                        written.update(chunk)
                self.assertEqual(written.hexdigest(), digest())
                app.send_signal(signal.SIGTERM)
                self.assertEqual(self.wait_exit(app), 0)


def status(pid):
    """VmRSS and VmHWM of `pid`, in bytes."""
    values = {}
    with open(f"/proc/{pid}/status") as lines:
        for line in lines:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0]) * 1024
    return values


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


if __name__ == "__main__":
    harness.main()
