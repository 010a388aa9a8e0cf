"""Orvanta on GNOME's compositor (mutter, headless) on Wayland: the window
comes up on the gateway under the application's identifier, and second
launches with tokens that are not this compositor's, or not tokens at all,
are handed over safely."""

import re

import harness
from harness import DesktopTest

APP_ID = "app.orvanta.desktop"


class GnomeWayland(DesktopTest):
    wayland = True

    def setUp(self):
        super().setUp()
        self.report = self.path("report")

    def start_app(self, env=None):
        app = self.desktop.launch(env={"FIXTURE_REPORT_FILE": self.report, **(env or {})})
        self.addCleanup(lambda: app.poll() is None and app.kill())
        self.wait_gateway_page(self.report)
        return app

    # -- the tests ---------------------------------------------------------------
    def test_the_window_reaches_the_gateway_under_the_entry_name_and_bad_tokens_are_dropped(self):
        app = self.start_app(env={"WAYLAND_DEBUG": "client"})
        app_ids = re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', self.desktop.output(app))
        self.assertEqual(set(app_ids), {APP_ID}, "the app id the compositor is given is the desktop entry's name")

        # What is not a token of this compositor changes nothing and harms
        # nothing; what could not be a token at all is dropped on the way.
        for tokens in ({}, {"XDG_ACTIVATION_TOKEN": "not-a-token-of-this-compositor"},
                       {"XDG_ACTIVATION_TOKEN": "A" * 100_000, "DESKTOP_STARTUP_ID": "B" * 100_000},
                       {"XDG_ACTIVATION_TOKEN": "line\nbreak", "DESKTOP_STARTUP_ID": "\u00e9t\u00e9"}):
            with self.subTest(tokens={key: value[:40] for key, value in tokens.items()}):
                second = self.desktop.launch(env=tokens)
                self.assertEqual(self.wait_exit(second), 0, self.desktop.output(second))
        self.assertIsNone(app.poll(), self.desktop.output(app)[-2000:])


if __name__ == "__main__":
    harness.main()
