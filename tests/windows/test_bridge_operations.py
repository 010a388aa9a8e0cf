"""The page bridge's Win32 operations (windows, monitors, the cursor, native
menus, image codecs, page tray icons), called through the bridge as a
packaged page calls them, on real Win32 windows under Wine. The GoogleTest
program does the calling; here it gets a display and a notification area."""
import os
import unittest

from wine_harness import BUILD_DIR, WineTest, wait_until

PROGRAM = os.path.join(BUILD_DIR, "tests", "bridge_operations_tests.exe")


class BridgeOperations(WineTest):
    def test_every_case_of_the_program_passes(self):
        self.session.start_tray_host()
        app = self.session.launch(PROGRAM)
        self.assertExits(app, 0, timeout=240)
        self.assertIn("[  PASSED  ]", app.output_text())
        self.assertNotIn("[  FAILED  ]", app.output_text())


if __name__ == "__main__":
    unittest.main()
