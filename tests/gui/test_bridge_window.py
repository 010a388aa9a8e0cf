"""What a packaged page in window main learns about its window, its web view,
the monitors and the pointer through the page bridge, hidden and shown, and
the two toggles it may use (maximise, developer tools)."""

import re

from bridge_harness import APP_WITH_TEST_PAGES, BridgeTest
from harness import main

# Xvfb's one screen (harness.Desktop) and where the tests put the pointer.
SCREEN = {"width": 1600, "height": 1000}
POINTER = {"x": 321, "y": 123}


def values(outcomes):
    """The answers of calls that succeeded; fails on any that did not."""
    failures = {name: outcome for name, outcome in outcomes.items() if not outcome["ok"]}
    assert not failures, failures
    return {name: outcome["value"] for name, outcome in outcomes.items()}


class WindowOperations(BridgeTest):
    def move_pointer(self):
        self.desktop.run(["xdotool", "mousemove", str(POINTER["x"]), str(POINTER["y"])], check=True)

    def client_origin(self, window):
        """Where the X server has the window's client area, from outside."""
        info = self.desktop.run(["xwininfo", "-id", str(window)], check=True).stdout
        return {axis: int(re.search(rf"Absolute upper-left {axis.upper()}:\s+(-?\d+)", info).group(1))
                for axis in ("x", "y")}

    def assert_screen_monitor(self, monitor, scale=1):
        self.assertEqual(monitor["position"], {"x": 0, "y": 0})
        self.assertEqual(monitor["size"], SCREEN)
        self.assertEqual(monitor["scaleFactor"], scale)
        self.assertIsInstance(monitor["name"], str)
        work = monitor["workArea"]
        self.assertLessEqual(work["size"]["width"], SCREEN["width"])
        self.assertLessEqual(work["size"]["height"], SCREEN["height"])

    def test_the_hidden_then_shown_main_window_as_its_page_sees_it(self):
        self.move_pointer()
        app, reports = self.run_packaged_page("window.html")

        # Hidden, as it starts: GTK answers what it will ask the window manager for.
        hidden = reports.wait_for("hidden")
        refusals = {name: hidden.pop(name) for name in ("activityName", "sceneIdentifier", "devtools")}
        seen = values(hidden)
        expected = {
            "list": ["main"], "title": "Orvanta", "titleByLabel": "Orvanta", "theme": "light", "scaleFactor": 1,
            "innerSize": {"width": 1280, "height": 800}, "outerSize": {"width": 1280, "height": 800},
            "isVisible": False, "isFocused": False, "isMaximized": False, "isMinimized": False,
            "isFullscreen": False, "isAlwaysOnTop": False, "isEnabled": True, "isResizable": True,
            "isDecorated": True, "isClosable": True, "isMaximizable": True, "isMinimizable": True,
            "cursorPosition": POINTER, "monitorOutside": None,
            "webviews": [{"label": "main", "window": "main"}],
            "webviewPosition": {"x": 0, "y": 0}, "webviewSize": {"width": 1280, "height": 800},
        }
        self.assertEqual({name: seen[name] for name in expected}, expected)
        self.assertEqual(seen["innerPosition"], seen["outerPosition"], "a hidden window has no frame")
        self.assertEqual(len(seen["availableMonitors"]), 1)
        self.assert_screen_monitor(seen["availableMonitors"][0])
        for name in ("currentMonitor", "monitorInside"):
            self.assertEqual(seen[name], seen["availableMonitors"][0], name)
        # Xvfb marks its one output primary; a display that marks none answers null.
        self.assertIn(seen["primaryMonitor"], (None, seen["availableMonitors"][0]))

        for operation in ("activityName", "sceneIdentifier"):
            self.assertEqual(refusals[operation]["kind"], "unsupported")
            self.assertEqual(refusals[operation]["message"], f"window.{operation} is unsupported on this platform")
        # The test build leaves the developer tools out: said, not pretended.
        self.assertEqual(refusals["devtools"]["kind"], "failed")
        self.assertEqual(refusals["devtools"]["message"],
                         "webview.toggleDevtools: the developer tools are disabled in this build")

        mistakes = reports.wait_for("mistakes")
        self.assertEqual({name: outcome["kind"] for name, outcome in mistakes.items()},
                         dict.fromkeys(mistakes, "invalid"))
        self.assertIn('"nowhere"', mistakes["unknownWindow"]["message"])
        self.assertIn('"nowhere"', mistakes["unknownWebview"]["message"])
        self.assertIn('"label"', mistakes["labelNotText"]["message"])
        self.assertIn('"y"', mistakes["pointWithoutY"]["message"])

        # A hidden window takes toggleMaximize at once, both ways.
        self.assertEqual(reports.wait_for("hidden-toggles"), [True, False])

        # Shown by a second launch, placed and framed by the window manager.
        reports.wait_for("waiting")
        second = self.desktop.launch(APP_WITH_TEST_PAGES)
        self.assertEqual(self.wait_exit(second), 0, self.desktop.output(second))
        window = self.desktop.wait_for_window("Orvanta")
        shown = values(reports.wait_for("shown"))
        self.assertIs(shown["isVisible"], True)
        self.assertIs(shown["isFocused"], True)
        inner, outer = shown["innerSize"], shown["outerSize"]
        self.assertEqual(inner, {"width": 1280, "height": 800})
        self.assertGreater(outer["height"], inner["height"], "the frame's title bar")
        for axis, length in (("x", "width"), ("y", "height")):
            inside, frame = shown["innerPosition"][axis], shown["outerPosition"][axis]
            self.assertLessEqual(frame, inside)
            self.assertLessEqual(inside + inner[length], frame + outer[length])
        self.assert_screen_monitor(shown["currentMonitor"])
        self.assertEqual(shown["cursorPosition"], POINTER)
        self.assertEqual((shown["webviewPosition"], shown["webviewSize"]), ({"x": 0, "y": 0}, inner))

        maximized, restored = reports.wait_for("shown-toggles")
        self.assertIs(maximized["maximized"], True)
        self.assertGreater(maximized["innerSize"]["width"], 1280)
        self.assertGreater(maximized["innerSize"]["height"], 800)
        self.assertLessEqual(maximized["innerSize"]["width"], SCREEN["width"])
        self.assertLessEqual(maximized["innerSize"]["height"], SCREEN["height"])
        self.assertEqual(maximized["webviewSize"], maximized["innerSize"])
        self.assertIs(restored["maximized"], False)
        self.assertEqual(restored["innerSize"], {"width": 1280, "height": 800})
        self.assertEqual(restored["webviewSize"], restored["innerSize"])

        # The position a page reads is where the X server has the window.
        final = values(reports.wait_for("final"))
        self.assertEqual(final["innerPosition"], self.client_origin(window))
        reports.wait_for("done")
        self.assertIsNone(app.poll())

    def test_geometry_is_in_physical_pixels_and_the_theme_follows_gtk(self):
        # Twice the device-independent pixels at scale 2; the dark variant
        # named in GTK_THEME.
        self.move_pointer()
        app, reports = self.run_packaged_page("window.html", query="only=hidden",
                                              env={"GDK_SCALE": "2", "GTK_THEME": "Adwaita:dark"})
        seen = values({name: outcome for name, outcome in reports.wait_for("hidden").items()
                       if name not in ("activityName", "sceneIdentifier", "devtools")})
        self.assertEqual((seen["scaleFactor"], seen["theme"]), (2, "dark"))
        self.assertEqual(seen["innerSize"], {"width": 2560, "height": 1600})
        self.assertEqual(seen["webviewSize"], {"width": 2560, "height": 1600})
        self.assert_screen_monitor(seen["currentMonitor"], scale=2)
        self.assertEqual(seen["cursorPosition"], POINTER)
        self.assertEqual(seen["monitorInside"], seen["currentMonitor"])
        self.assertIsNone(seen["monitorOutside"])
        reports.wait_for("done")
        self.assertIsNone(app.poll())


if __name__ == "__main__":
    main()
