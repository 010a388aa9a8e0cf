"""Images, menus and tray icons that packaged pages build: what the page reads
back through the bridge, what a panel sees of the page's tray icon over D-Bus,
and the menu bar the page puts into its window, read through accessibility."""

import base64
import json
import os
import re
import subprocess
import urllib.parse

from bridge_harness import APP_WITH_TEST_PAGES, BridgeTest
from harness import main, wait_until
from test_tray import Item, dismiss_menus, popup_menus

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
# The pixels of the 3×2 image the pages build, row by row.
PIXELS = bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                255, 255, 255, 0, 0, 0, 0, 255, 16, 32, 48, 128])


# GTK's and GLib's complaints about how they were used.
TOOLKIT_COMPLAINT = re.compile(r"(Gtk|Gdk|GLib|GLib-GObject|GLib-GIO)-(CRITICAL|WARNING)")


def pixels_of(outcome):
    return base64.b64decode(outcome["value"])


class PageBuiltObjects(BridgeTest):
    def test_images_menus_and_a_tray_icon_read_back_through_the_bridge(self):
        from PIL import Image
        picture = os.path.join(self.desktop.root, "picture.png")
        Image.frombytes("RGBA", (3, 2), PIXELS).resize((6, 4), Image.NEAREST).save(picture)
        query = urllib.parse.urlencode({"png": picture, "folder": self.desktop.root})
        app, reports = self.run_packaged_page("menu.html", query)

        images = reports.wait_for("images")
        for name in ("fromRgba", "fromBytes"):
            with self.subTest(image=name):
                self.assertTrue(images[name]["ok"], images[name])
                self.assertEqual((images[name]["value"]["width"], images[name]["value"]["height"]), (3, 2))
        self.assertEqual(images["rgbaBack"]["size"]["value"], {"width": 3, "height": 2})
        self.assertEqual(pixels_of(images["rgbaBack"]["rgba"]), PIXELS)
        self.assertEqual(pixels_of(images["bytesBack"]["rgba"]), PIXELS, "PNG decoded to the same pixels")
        self.assertEqual(images["pathBack"]["size"]["value"], {"width": 6, "height": 4})
        from_file = pixels_of(images["pathBack"]["rgba"])
        self.assertEqual((len(from_file), from_file[:8]), (6 * 4 * 4, PIXELS[:4] * 2), "each pixel doubled")
        refusals = {
            "shortPixels": ("invalid", "needs 36"),
            "notBase64": ("invalid", "not Base64"),
            "tooWide": ("invalid", "larger than the limit"),
            "notAnImage": ("failed", "cannot be decoded"),
            "relativePath": ("invalid", "must be absolute"),
            "folderPath": ("failed", "is not a file"),
            "missingPath": ("failed", "No such file"),
        }
        for name, (kind, words) in refusals.items():
            with self.subTest(refusal=name):
                self.assertEqual((images[name]["ok"], images[name]["kind"]), (False, kind), images[name])
                self.assertIn(words, images[name]["message"])

        menus = reports.wait_for("menus")
        created = menus["created"]
        self.assertEqual(created["open"]["id"], "open")
        self.assertTrue(created["line"]["id"], "an id is made up when none is given")
        self.assertEqual([(item["id"], item["kind"]) for item in menus["items"]],
                         [("open", "item"), ("save", "item"), (created["line"]["id"], "separator")])
        self.assertEqual(menus["items"][0]["rid"], created["open"]["rid"], "the page's own handle comes back")
        self.assertEqual(menus["afterAdding"], ["wrap", "open", "save", created["line"]["id"], "nested"])
        self.assertEqual(menus["texts"], ["Open", "Nested"])
        self.assertEqual(menus["enabled"], [True, False])
        self.assertIs(menus["checked"], True)
        self.assertIsNotNone(menus["getDeep"], "get finds items inside submenus")
        self.assertIsNone(menus["getNone"])
        self.assertEqual(menus["changed"], {"text": "Open…", "enabled": True, "checked": False})
        self.assertEqual(menus["afterInsert"], ["wrap", "deep", "open", "save", created["line"]["id"], "nested"])
        self.assertTrue(menus["remove"]["ok"])
        self.assertEqual(menus["removeAt"]["value"], created["wrap"]["rid"])
        self.assertIsNone(menus["removeAtPastEnd"]["value"])
        self.assertEqual(menus["afterRemoving"], ["open", "save", created["line"]["id"], "nested"])
        self.assertTrue(menus["accelerator"]["ok"] and menus["noAccelerator"]["ok"])
        self.assertEqual([(item["id"], item["kind"]) for item in menus["defaultMenu"]],
                         [("file", "submenu"), ("edit", "submenu"), ("window", "submenu")])
        self.assertEqual([name for name in menus["defaultEdit"] if not name.startswith("separator")],
                         ["undo", "redo", "cut", "copy", "paste", "select-all"])

        refused = reports.wait_for("menu-refusals")
        for name, outcome in refused.items():
            with self.subTest(refusal=name):
                self.assertFalse(outcome["ok"], outcome)
                wanted = {"windowsMenu": "unsupported", "helpMenu": "unsupported", "popupHidden": "failed"}.get(name, "invalid")
                self.assertEqual(outcome["kind"], wanted, outcome)
        self.assertIn("menu.setAsHelpMenu is unsupported on this platform", refused["helpMenu"]["message"])
        self.assertIn("is not shown", refused["popupHidden"]["message"])
        self.assertRegex(refused["imageAsMenu"]["message"], r"^menu\.text: rid \d+ is an image, not a menu or menu item$")

        tray = reports.wait_for("tray")
        self.assertEqual(tray["tray"]["value"]["id"], "page-icon")
        self.assertTrue(tray["generated"]["value"]["id"])
        for name in ("sameId", "applicationsId"):
            self.assertEqual(tray[name]["kind"], "invalid", tray[name])
            self.assertIn("exists already", tray[name]["message"])
        self.assertEqual(tray["getById"]["value"], tray["tray"]["value"]["rid"])
        self.assertIsNone(tray["applicationsIcon"]["value"], "the application's own icon is not the page's")
        self.assertEqual(tray["tempDir"], {"ok": True, "value": None})
        for name in ("asTemplate", "withAsTemplate"):
            self.assertEqual(tray[name]["kind"], "unsupported")
            self.assertIn("is unsupported on this platform", tray[name]["message"])
        self.assertEqual((tray["removed"]["value"], tray["removedAgain"]["value"]), (True, False))
        self.assertEqual(tray["afterRemoval"]["kind"], "invalid")
        self.assertIs(tray["removeApplications"]["value"], False)
        reports.wait_for("done")
        self.assertIsNone(app.poll())
        self.assertIsNone(TOOLKIT_COMPLAINT.search(self.desktop.output(app)), self.desktop.output(app))

    def test_tray_icon_and_window_menu_share_one_menu_and_report_choices_to_the_page(self):
        registrations = os.path.join(self.desktop.root, "registrations")
        self.desktop._spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), registrations])
        wait_until(lambda: os.path.exists(registrations), what="the watcher")
        app, reports = self.run_packaged_page("menu-tray.html")
        ready = reports.wait_for("ready")
        self.assertEqual(ready["tray"]["id"], "page-tray")
        self.assertTrue(ready["windowMenu"]["ok"], ready)

        bus = Gio.DBusConnection.new_for_address_sync(
            self.desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.addCleanup(bus.close_sync, None)
        items = wait_until(lambda: self.registered_items(bus, registrations, 2), what="two registered items")
        own, page = items["main-tray"], items["page-tray"]

        # What a panel shows of the page's icon.
        self.assertEqual((page.property("Title"), page.property("ToolTip")[2]), ("Page title", "Page tip"))
        [(width, height, argb)] = page.property("IconPixmap")
        self.assertEqual((width, height, bytes(argb[:4])), (16, 16, bytes([255, 0, 0, 255])))
        self.assertTrue(page.property("ItemIsMenu"), "the menu opens on a left click by default")
        self.assertEqual(layout(page), [
            ("Greet", {"enabled": True, "shortcut": [["Control", "g"]]}),
            ("Loud", {"enabled": True, "toggle-type": "checkmark", "toggle-state": 0}),
            ("-", {}),
            ("More", {"enabled": True, "children-display": "submenu",
                      "items": [("Rename", {}), ("Remove icon", {})]}),
        ])

        # Choices in the panel's menu reach the page; a check item flips.
        choose(page, "Greet")
        self.assertEqual(reports.wait_for("greet"), {"id": "greet"})
        choose(page, "Loud")
        self.assertIs(reports.wait_for("loud"), True)
        self.assertEqual(dict(layout(page))["Loud"]["toggle-state"], 1)
        page.item("SecondaryActivate", "(ii)", 0, 0)
        self.assertEqual(reports.wait_for("tray-event"),
                         {"id": "page-tray", "kind": "click", "button": "middle", "state": "released"})
        # The page hides its icon on that click: hosts see its name go.
        self.assertTrue(reports.wait_for("hidden")["ok"])
        wait_until(lambda: not has_owner(bus, page.service), what="the hidden item to leave the bus")

        # The window's menu bar shows the shared submenu; its accelerator works
        # from the keyboard and reaches the page, which renames the submenu
        # everywhere at once.
        own.item("Activate", "(ii)", 0, 0)
        self.dismiss_own_menu()
        window = self.desktop.wait_for_window("Orvanta")
        bar = wait_until(lambda: self.menu_bar("Orvanta"), what="the menu bar through accessibility")
        self.assertEqual(bar, [{"name": "More", "enabled": True, "items": [
            {"name": "Rename", "enabled": True}, {"name": "Remove icon", "enabled": True}]}])
        menus_before = popup_menus(self.desktop)
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(window)])
        self.desktop.run(["xdotool", "key", "--clearmodifiers", "ctrl+r"], check=True)
        self.assertTrue(reports.wait_for("renamed")["popup"]["ok"])
        # Shown again, the item is back under its name and registered anew.
        wait_until(lambda: has_owner(bus, page.service), what="the item to come back")
        wait_until(lambda: self.registered_items(bus, registrations, 3), what="the item to register again")
        self.assertEqual([entry["name"] for entry in self.menu_bar("Orvanta")], ["Extra"])
        entries = dict(layout(page))
        self.assertIn("Extra", entries)
        self.assertFalse(entries["Greet"]["enabled"])
        self.assertEqual((page.property("Title"), page.property("ToolTip")[2]), ("Renamed", "Renamed tip"))
        wait_until(lambda: len(popup_menus(self.desktop)) > len(menus_before), what="the page's pop-up menu")

        # Chosen from the window's menu bar (once the pop-up is dismissed),
        # "Remove icon" has the page take its icon off the bus; the
        # application's own stays.
        self.desktop.run(["xdotool", "key", "Escape"], check=True)
        wait_until(lambda: popup_menus(self.desktop) == menus_before, what="the pop-up to close")
        self.choose_from_menu_bar("Orvanta", "Extra", "Remove icon")
        self.assertEqual(reports.wait_for("removed"), {"ok": True, "value": True})
        wait_until(lambda: not has_owner(bus, page.service), what="the page's item to leave the bus")
        self.assertTrue(has_owner(bus, own.service))
        self.assertEqual([label for label, _ in layout(own)], ["Show Orvanta", "Quit"])
        self.assertIsNone(app.poll())
        self.assertIsNone(TOOLKIT_COMPLAINT.search(self.desktop.output(app)), self.desktop.output(app))

    def dismiss_own_menu(self):
        """A left click on the application's icon opens its menu too; closed,
        so it neither takes the keys meant for the window nor passes for it."""
        wait_until(lambda: popup_menus(self.desktop), what="the application's menu")
        dismiss_menus(self.desktop, [])

    def test_without_a_watcher_the_page_icon_is_an_xembed_icon_of_its_own(self):
        self.desktop._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                             "--height", "24", "--SetDockType", "true"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app, reports = self.run_packaged_page("menu-tray.html")
        reports.wait_for("ready")
        icons = wait_until(lambda: len(self.embedded_icons(app)) == 2 and self.embedded_icons(app),
                           what="the application's and the page's icons in the tray")
        blue = [icon for icon in icons if self.colour_of(icon) == (0, 0, 255)]
        self.assertEqual(len(blue), 1, "one of them is the page's blue icon")

        menus_before = popup_menus(self.desktop)
        self.desktop.run(["xdotool", "mousemove", "--window", str(blue[0]), "6", "6", "click", "1"], check=True)
        wait_until(lambda: len(reports.named("tray-event")) >= 2, what="the page to hear the click")
        self.assertEqual(reports.named("tray-event")[:2], [
            {"id": "page-tray", "kind": "click", "button": "left", "state": "pressed"},
            {"id": "page-tray", "kind": "click", "button": "left", "state": "released"}])
        wait_until(lambda: len(popup_menus(self.desktop)) > len(menus_before),
                   what="the page's menu to open on a left click")
        self.assertIsNone(app.poll())
        self.assertIsNone(TOOLKIT_COMPLAINT.search(self.desktop.output(app)), self.desktop.output(app))

    def test_the_default_menu_edits_the_page_minimises_the_window_and_quits(self):
        registrations = os.path.join(self.desktop.root, "registrations")
        self.desktop._spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), registrations])
        wait_until(lambda: os.path.exists(registrations), what="the watcher")
        app, reports = self.run_packaged_page("menu-default.html")
        self.assertTrue(reports.wait_for("ready")["appMenu"]["ok"])
        bus = Gio.DBusConnection.new_for_address_sync(
            self.desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.addCleanup(bus.close_sync, None)
        own = wait_until(lambda: self.registered_items(bus, registrations, 1), what="the application's item")["main-tray"]
        own.item("Activate", "(ii)", 0, 0)
        self.dismiss_own_menu()
        window = self.desktop.wait_for_window("Orvanta")

        bar = wait_until(lambda: self.menu_bar("Orvanta"), what="the application menu in the window")
        self.assertEqual([entry["name"] for entry in bar], ["File", "Edit", "Window"])
        self.assertEqual([entry["name"] for entry in bar[1]["items"] if entry["name"]],
                         ["Undo", "Redo", "Cut", "Copy", "Paste", "Select All"])

        self.choose_from_menu_bar("Orvanta", "Edit", "Select All")
        self.choose_from_menu_bar("Orvanta", "Edit", "Cut")
        self.assertEqual(reports.wait_for("edited"), "", "Cut took the selected text out of the page")

        self.choose_from_menu_bar("Orvanta", "Window", "Minimize")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in self.desktop.run(["xprop", "-id", str(window), "_NET_WM_STATE"]).stdout,
                   what="the window to be minimised")

        # A second launch brings the window back, as it does for the user.
        self.assertEqual(self.wait_exit(self.desktop.launch(APP_WITH_TEST_PAGES)), 0)
        wait_until(lambda: self.desktop.run(["xdotool", "getactivewindow"]).stdout.strip() == str(window),
                   what="the window to come back")
        self.choose_from_menu_bar("Orvanta", "File", "Quit")
        self.assertEqual(self.wait_exit(app), 0, self.desktop.output(app))
        self.assertIsNone(TOOLKIT_COMPLAINT.search(self.desktop.output(app)), self.desktop.output(app))

    def embedded_icons(self, app):
        """The windows the tray host embedded for the application (GtkPlugs)."""
        found = []
        listing = self.desktop.run(["xdotool", "search", "--onlyvisible", "--classname", "."]).stdout.split()
        for window in listing:
            if self.desktop.run(["xdotool", "getwindowpid", window]).stdout.strip() != str(app.pid):
                continue
            width, height = self.desktop.geometry(int(window))
            if width <= 64 and height <= 64:
                found.append(int(window))
        return found

    def colour_of(self, window):
        shot = self.desktop.screenshot(os.path.join(self.desktop.root, f"icon-{window}.png"), window)
        return shot.getpixel((shot.width // 2, shot.height // 2))

    def registered_items(self, bus, registrations, count):
        """The registered items by their Id, once `count` have registered."""
        with open(registrations) as lines:
            services = [json.loads(line)["service"] for line in lines if line.strip()]
        if len(services) < count:
            return None
        items = [Item(bus, service) for service in services]
        return {item.property("Id"): item for item in items}

    def menu_bar(self, title):
        """The menu bar of the window titled `title` as accessibility shows it."""
        return self.read_menu_bar(title)

    def read_menu_bar(self, title, *path):
        reader = subprocess.run(["/usr/bin/python3", "-c", _MENU_BAR_READER, title, *path], env=self.desktop.env,
                                capture_output=True, text=True, timeout=30)
        if reader.returncode != 0:
            return None
        return json.loads(reader.stdout)

    def choose_from_menu_bar(self, title, *path):
        """Clicks through the window's menu bar as a user does: the menu's
        title, then the item in the menu that opens (clicking the title again
        should a click land before the window can take it)."""
        def click(names):
            x, y, width, height = wait_until(lambda: self.read_menu_bar(title, *names),
                                             what=f"{' > '.join(names)} on the screen")
            self.desktop.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1"],
                             check=True)

        for depth in range(1, len(path)):
            for _ in range(5):
                click(path[:depth])
                try:
                    wait_until(lambda: self.read_menu_bar(title, *path[:depth + 1]), timeout=3,
                               what="the menu to open")
                    break
                except AssertionError:
                    continue
        click(path)


def layout(item):
    """The item's exported menu as [(label, properties)], "-" for separators,
    a submenu's entries under "items"; visibility and labels left out."""
    def entries(children):
        found = []
        for _, properties, grandchildren in children:
            label = "-" if properties.get("type") == "separator" else properties["label"]
            shown = {key: value for key, value in properties.items() if key not in ("label", "visible", "type")}
            if grandchildren:
                shown["items"] = [(name, {}) for name, _ in entries(grandchildren)]
            found.append((label, shown))
        return found
    _, (_, _, children) = item.menu("GetLayout", "(iias)", 0, -1, [])
    return entries(children)


def choose(item, label):
    """Sends "clicked" for the entry with this label, at any depth, as a panel does."""
    def number(children):
        for child_number, properties, grandchildren in children:
            if properties.get("label") == label:
                return child_number
            found = number(grandchildren)
            if found is not None:
                return found
        return None
    _, (_, _, children) = item.menu("GetLayout", "(iias)", 0, -1, [])
    item.menu("Event", "(isvu)", number(children), "clicked", GLib.Variant("s", ""), 0)


def has_owner(bus, name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


# Prints the menu bar of the window named argv[1] as JSON (null when there is
# none); with argv[2:], the names on the path to one of its items, prints
# where that item is on the screen instead ([x, y, width, height]), or null
# while it is not showing.
_MENU_BAR_READER = r"""
import json, sys
import pyatspi

def find(node, role, depth=0):
    if node is None or depth > 20:
        return None
    try:
        if node.getRole() == role:
            return node
        children = list(node)
    except Exception:
        return None
    for child in children:
        found = find(child, role, depth + 1)
        if found is not None:
            return found
    return None

def entries(node, depth=0):
    found = []
    for child in node:
        entry = {"name": child.name, "enabled": child.getState().contains(pyatspi.STATE_SENSITIVE)}
        if child.getRole() == pyatspi.ROLE_MENU and depth < 4:
            entry["items"] = entries(child, depth + 1)
        found.append(entry)
    return found

title, path = sys.argv[1], sys.argv[2:]
for app in pyatspi.Registry.getDesktop(0):
    try:
        windows = list(app) if app is not None else []
    except Exception:
        continue
    for window in windows:
        if window is None or window.name != title:
            continue
        bar = find(window, pyatspi.ROLE_MENU_BAR)
        if bar is None:
            continue
        if not path:
            print(json.dumps(entries(bar)))
            sys.exit(0)
        node = bar
        for name in path:
            node = next(child for child in node if child.name == name)
        if not node.getState().contains(pyatspi.STATE_SHOWING):
            print("null")
            sys.exit(0)
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(json.dumps([box.x, box.y, box.width, box.height]))
        sys.exit(0)
print("null")
"""
