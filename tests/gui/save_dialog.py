"""Driving a GTK save dialog of the application through accessibility
(AT-SPI on the desktop's session bus), as a screen reader would: read and
set the file name, press its buttons, answer its replace question.

Each step runs in a process of its own: pyatspi binds to the bus it finds at
import."""

import json
import subprocess

from harness import wait_until

# argv[1]: a JSON request {"window": title or null, "do": "read" | "set" |
# "press" | "labels", "button": name, "text": text}. "window": null searches
# every window of the application but the file chooser itself (where GTK
# puts its questions). Prints a JSON answer, or null when nothing matched.
_DRIVER = r"""
import json, sys
import pyatspi

request = json.loads(sys.argv[1])

def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False

def nodes(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    try:
        children = list(node)
    except Exception:
        return
    for child in children:
        yield from nodes(child, depth + 1)

def windows():
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            found = list(app)
        except Exception:
            continue
        for window in found:
            if window is None or not showing(window):
                continue
            if request["window"] is None and window.getRole() != pyatspi.ROLE_FILE_CHOOSER:
                yield window
            elif window.name == request["window"]:
                yield window

def name_entry(window):
    for node in nodes(window):
        if node.getRole() == pyatspi.ROLE_TEXT and showing(node) and node.getState().contains(pyatspi.STATE_EDITABLE):
            return node
    return None

answer = None
for window in windows():
    if request["do"] == "read":
        entry = name_entry(window)
        if entry is not None:
            answer = entry.queryText().getText(0, -1)
    elif request["do"] == "set":
        entry = name_entry(window)
        if entry is not None:
            entry.queryEditableText().setTextContents(request["text"])
            answer = entry.queryText().getText(0, -1)
    elif request["do"] == "labels":
        texts = [n.name for n in nodes(window) if n.getRole() == pyatspi.ROLE_LABEL and n.name and showing(n)]
        if any(n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == request["button"] for n in nodes(window)):
            answer = texts
    elif request["do"] == "press":
        for node in nodes(window):
            if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == request["button"] and showing(node):
                node.queryAction().doAction(0)
                answer = True
                break
    if answer is not None:
        break
print(json.dumps(answer))
"""


class SaveDialog:
    """The application's save dialog titled `title` on `desktop`."""

    def __init__(self, desktop, title="Save Download"):
        self.desktop = desktop
        self.title = title

    def _ask(self, **request):
        run = subprocess.run(["/usr/bin/python3", "-c", _DRIVER, json.dumps(request)], env=self.desktop.env,
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            return None
        return json.loads(run.stdout)

    def wait_shown(self, timeout=30.0):
        return self.desktop.wait_for_dialog(self.title, timeout)

    def is_shown(self):
        return bool(self.desktop.visible_windows(self.title))

    def file_name(self, timeout=20.0):
        """The name the dialog offers (its name field)."""
        return wait_until(lambda: self._ask(window=self.title, do="read"), timeout, interval=0.3,
                          what=f"the name field of {self.title!r}")

    def set_file_name(self, text, timeout=20.0):
        """Types `text` (a name or a whole path) into the name field."""
        wait_until(lambda: self._ask(window=self.title, do="set", text=text) == text, timeout, interval=0.3,
                   what=f"the name field of {self.title!r} to take {text!r}")

    def press(self, button, timeout=20.0):
        wait_until(lambda: self._ask(window=self.title, do="press", button=button), timeout, interval=0.3,
                   what=f"button {button!r} of {self.title!r}")

    def question(self, button, timeout=20.0):
        """The texts of the question GTK asks over the dialog, found by one of its buttons."""
        return wait_until(lambda: self._ask(window=None, do="labels", button=button), timeout, interval=0.3,
                          what=f"a question with a {button!r} button")

    def answer_question(self, button, timeout=20.0):
        wait_until(lambda: self._ask(window=None, do="press", button=button), timeout, interval=0.3,
                   what=f"button {button!r} of the question")

    def answer_question_if_asked(self, button):
        """Presses `button` of a question if one is shown now; whether it was."""
        return bool(self._ask(window=None, do="press", button=button))

    def wait_closed(self, timeout=20.0):
        wait_until(lambda: not self.is_shown(), timeout, interval=0.1, what=f"{self.title!r} to close")
