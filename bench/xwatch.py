"""Notices the moment a window with a given title becomes visible, from X
events rather than by polling a command.

A watcher listens on the root window for windows being created, mapped and
reparented (by the window manager) and for property changes, and on every
top-level client it has seen for its own mapping and title changes. After
each batch of events it checks whether a client titled exactly `title` is
viewable (mapped, and all its ancestors mapped: what
`xdotool search --onlyvisible` reports). A short select() timeout rechecks
in case a change came without an event to us.
"""

import select
import time

from Xlib import X, display, error


class WindowWatcher:
    def __init__(self, display_name):
        self.display = display.Display(display_name)
        self.root = self.display.screen().root
        self.net_wm_name = self.display.intern_atom("_NET_WM_NAME")
        self.utf8_string = self.display.intern_atom("UTF8_STRING")
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask | X.PropertyChangeMask)
        self.watched = set()
        self.display.sync()

    def close(self):
        self.display.close()

    # -- what is on the screen ---------------------------------------------------
    def _title(self, window):
        try:
            name = window.get_full_property(self.net_wm_name, self.utf8_string)
            if name is not None and name.value:
                value = name.value
                return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
            legacy = window.get_wm_name()
            return legacy if isinstance(legacy, str) else (legacy or b"").decode("latin-1")
        except error.XError:
            return None

    def _watch(self, window):
        if window.id in self.watched:
            return
        self.watched.add(window.id)
        window.change_attributes(event_mask=X.StructureNotifyMask | X.PropertyChangeMask,
                                 onerror=error.CatchError())

    def _clients(self):
        """Top-level windows and their children (the clients inside frames)."""
        try:
            tops = self.root.query_tree().children
        except error.XError:
            return []
        found = []
        for top in tops:
            found.append(top)
            try:
                found.extend(top.query_tree().children)
            except error.XError:
                pass
        return found

    def visible(self, title):
        """The id of a viewable window titled `title`, or None."""
        for window in self._clients():
            self._watch(window)
            if self._title(window) != title:
                continue
            try:
                if window.get_attributes().map_state == X.IsViewable:
                    return window.id
            except error.XError:
                continue
        return None

    def drain(self):
        """Reads the queued events; true if there were any."""
        any_events = False
        while self.display.pending_events():
            self.display.next_event()
            any_events = True
        return any_events

    # -- waiting --------------------------------------------------------------------
    def wait(self, checks, timeout, window_checks=(), stop_on=(), recheck=0.005, window_recheck=0.05):
        """Runs until every check not named in `stop_on` has happened once, one
        named in `stop_on` has, or `timeout` s pass.

        `checks` maps a name to a function returning true once the thing it
        watches has happened. Those named in `window_checks` look at windows:
        they run after X events and at least every `window_recheck` s; the
        others every `recheck` s. Returns {name: time.monotonic() of the wake-up
        at which it was first seen}; names never seen are missing."""
        seen = {}
        needed = set(checks) - set(stop_on)
        deadline = time.monotonic() + timeout
        woke = time.monotonic()
        last_window_check = float("-inf")
        while True:
            events = self.drain()
            run_window_checks = events or woke - last_window_check >= window_recheck
            if run_window_checks:
                last_window_check = woke
            for name, check in checks.items():
                if name in seen or (name in window_checks and not run_window_checks):
                    continue
                if check():
                    seen[name] = woke
            remaining = deadline - time.monotonic()
            if needed <= seen.keys() or remaining <= 0 or any(name in seen for name in stop_on):
                return seen
            select.select([self.display], [], [], min(recheck, remaining))
            woke = time.monotonic()
