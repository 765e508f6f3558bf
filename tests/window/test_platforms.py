"""The real morvane where keeping a window above others cannot work: in a Wayland session with no
X display (weston's headless compositor), the program runs natively instead of aborting, and
everything but "Tj visible" works as on X11 (typing, the clock, the widths, the shut-down on a
signal); there, and under an X11 window manager that does not offer _NET_WM_STATE_ABOVE,
"Tj visible" is disabled with a French tooltip that says why. Read over AT-SPI."""

import os
import re
import signal
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import (Accessibility, PrivateSession, XSession, bus_config,  # noqa: E402
                      make_database, private_session_folder, start_bus, temporary_folder,
                      wait_for)

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]


class WaylandSession(PrivateSession):
    """weston's headless compositor and a session bus, each ended by its PID."""

    def __init__(self):
        self.procs = []
        self.folder, self.runtime, self.home, self.env = private_session_folder("morvane-wl-",
                                                                                "runtime")
        self.env["WAYLAND_DISPLAY"] = "morvane-test"

    def _start(self):
        self._spawn(["weston", "--backend=headless-backend.so", "--use-pixman",
                     "--socket=morvane-test", "--idle-time=0"])
        wait_for(lambda: os.path.exists(os.path.join(self.runtime, "morvane-test")), "weston")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(
            self._spawn, [f"--config-file={bus_config(self.folder)}"])


def check_box_state(a11y, pid):
    check = a11y.named(pid, "Tj visible", a11y.pyatspi.ROLE_CHECK_BOX)
    return check.getState().contains(a11y.pyatspi.STATE_ENABLED), check.description


class Wayland(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = WaylandSession()
        cls.addClassCleanup(cls.session.__exit__, None, None, None)
        cls.session.__enter__()
        cls.a11y = Accessibility(cls.session)

    def test_runs_natively_and_works_but_keeping_above(self):
        folder = temporary_folder(self, "morvane-wl-data-")
        make_database(folder, MORVANE_DB)
        env = dict(self.session.env, LANG="fr_FR.UTF-8", LC_ALL="fr_FR.UTF-8",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        proc = subprocess.Popen(["env", "--default-signal=INT,QUIT", MORVANE], cwd=folder,
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        self.session.procs.append(proc)
        try:
            a11y = self.a11y
            roles = a11y.pyatspi
            enabled, why = check_box_state(a11y, proc.pid)
            self.assertFalse(enabled)
            self.assertIn("Wayland", why)
            self.assertIn("au-dessus des autres", why)

            clock = a11y.named(proc.pid, "Heure", roles.ROLE_TEXT)
            first = wait_for(lambda: re.fullmatch(r"\d\d:\d\d:\d\d",
                                                  clock.queryText().getText(0, -1))
                             and clock.queryText().getText(0, -1), "the clock's first tick")
            wait_for(lambda: clock.queryText().getText(0, -1) != first, "the clock to tick", 3)

            window = a11y.wait_application(proc.pid).getChildAtIndex(0)
            width = window.queryComponent().getExtents(roles.WINDOW_COORDS).width
            self.assertEqual(width, 270)
            for button, wider in (("Largeur étendue", True), ("Largeur réduite", False)):
                a11y.named(proc.pid, button, roles.ROLE_PUSH_BUTTON).queryAction().doAction(0)
                # 8200 and 4320 twips, frame included: 547 and 288 pixels outside.
                wait_for(lambda: (window.queryComponent().getExtents(roles.WINDOW_COORDS)
                                  .width > 500) == wider
                         and window.queryComponent().getExtents(roles.WINDOW_COORDS).width
                         != width, f"{button}")

            memo = a11y.named(proc.pid, "Mémo 1", roles.ROLE_TEXT)
            memo.queryEditableText().setTextContents("écrit sous Wayland")
            wait_for(lambda: memo.queryText().getText(0, -1) == "écrit sous Wayland", "typed")
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=10)
            self.assertEqual(proc.returncode, 0)
            db = sqlite3.connect(os.path.join(folder, "Morvane.mdb"))
            self.assertEqual(db.execute("SELECT mémo1 FROM Tableau_Mémo").fetchone()[0],
                             "écrit sous Wayland")
            db.close()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
            proc.stderr.close()


class WindowManagerWithoutAbove(unittest.TestCase):
    """An X11 window manager that lists its hints in _NET_SUPPORTED, but not keeping above."""

    def test_keep_above_disabled_with_a_reason(self):
        with XSession(window_manager=False) as session:
            session.output(["xprop", "-root", "-f", "_NET_SUPPORTED", "32a", "-set",
                            "_NET_SUPPORTED", "_NET_WM_STATE,_NET_ACTIVE_WINDOW,"
                            "_NET_FRAME_EXTENTS"], check=True)
            a11y = Accessibility(session)
            folder = temporary_folder(self, "morvane-noabove-")
            make_database(folder, MORVANE_DB)
            proc = session.start([MORVANE], folder, {
                "LANG": "fr_FR.UTF-8", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
            try:
                enabled, why = check_box_state(a11y, proc.pid)
                self.assertFalse(enabled)
                self.assertIn("gestionnaire de fenêtres", why)
            finally:
                proc.terminate()
                proc.wait(10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
