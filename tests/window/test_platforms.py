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
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import XSession, end_session, make_database  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]


def wait_for(predicate, what, timeout=10.0):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


class WaylandSession:
    """weston's headless compositor and a session bus, each ended by its PID."""

    def __enter__(self):
        self.procs = []
        self.runtime = tempfile.mkdtemp(prefix="morvane-wl-")
        os.chmod(self.runtime, 0o700)
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                   "XDG_SESSION_TYPE")}
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        self.env["WAYLAND_DISPLAY"] = "morvane-test"
        self.spawn(["weston", "--backend=headless-backend.so", "--use-pixman",
                    "--socket=morvane-test", "--idle-time=0"])
        wait_for(lambda: os.path.exists(os.path.join(self.runtime, "morvane-test")), "weston")
        read_end, write_end = os.pipe()
        self.spawn(["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
                   pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = f.readline().strip()
        return self

    def __exit__(self, *exc):
        end_session(self.procs, self.runtime)

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc


class Accessible:
    """The program's controls over AT-SPI; pyatspi is bound to one session bus per process."""

    def __init__(self, pyatspi, pid):
        self.pyatspi = pyatspi
        self.pid = pid

    def application(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == self.pid and app.childCount:
                    return app
            except Exception:
                continue
        return None

    def controls(self):
        found = []

        def walk(node):
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is None or child.getRole() == self.pyatspi.ROLE_LIST:
                    continue
                found.append(child)
                walk(child)
        app = wait_for(self.application, "the application on the accessibility bus", 20)
        walk(app)
        return found

    def named(self, name, role):
        return wait_for(lambda: next((n for n in self.controls()
                                      if n.name == name and n.getRole() == role), None),
                        f"{name!r}")


def check_box_state(accessible):
    pyatspi = accessible.pyatspi
    check = accessible.named("Tj visible", pyatspi.ROLE_CHECK_BOX)
    states = check.getState()
    return states.contains(pyatspi.STATE_ENABLED), check.description


class Wayland(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = WaylandSession().__enter__()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = cls.session.env["DBUS_SESSION_BUS_ADDRESS"]
        import pyatspi
        cls.pyatspi = pyatspi

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    def test_runs_natively_and_works_but_keeping_above(self):
        folder = tempfile.mkdtemp(prefix="morvane-wl-data-")
        make_database(folder, MORVANE_DB)
        env = dict(self.session.env, LANG="fr_FR.UTF-8", LC_ALL="fr_FR.UTF-8",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        proc = subprocess.Popen(["env", "--default-signal=INT,QUIT", MORVANE], cwd=folder,
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        try:
            ui = Accessible(self.pyatspi, proc.pid)
            roles = self.pyatspi
            enabled, why = check_box_state(ui)
            self.assertFalse(enabled)
            self.assertIn("Wayland", why)
            self.assertIn("au-dessus des autres", why)

            clock = ui.named("Heure", roles.ROLE_TEXT)
            first = wait_for(lambda: re.fullmatch(r"\d\d:\d\d:\d\d",
                                                  clock.queryText().getText(0, -1))
                             and clock.queryText().getText(0, -1), "the clock's first tick")
            wait_for(lambda: clock.queryText().getText(0, -1) != first, "the clock to tick", 3)

            window = wait_for(ui.application, "the application").getChildAtIndex(0)
            width = window.queryComponent().getExtents(roles.WINDOW_COORDS).width
            self.assertEqual(width, 270)
            for button, wider in (("Largeur étendue", True), ("Largeur réduite", False)):
                ui.named(button, roles.ROLE_PUSH_BUTTON).queryAction().doAction(0)
                # 8200 and 4320 twips, frame included: 547 and 288 pixels outside.
                wait_for(lambda: (window.queryComponent().getExtents(roles.WINDOW_COORDS)
                                  .width > 500) == wider
                         and window.queryComponent().getExtents(roles.WINDOW_COORDS).width
                         != width, f"{button}")

            memo = ui.named("Mémo 1", roles.ROLE_TEXT)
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


class WindowManagerWithoutAbove(unittest.TestCase):
    """An X11 window manager that lists its hints in _NET_SUPPORTED, but not keeping above."""

    def test_keep_above_disabled_with_a_reason(self):
        with XSession(window_manager=False) as session:
            session.output(["xprop", "-root", "-f", "_NET_SUPPORTED", "32a", "-set",
                            "_NET_SUPPORTED", "_NET_WM_STATE,_NET_ACTIVE_WINDOW,"
                            "_NET_FRAME_EXTENTS"], check=True)
            os.environ.update(DISPLAY=session.display,
                              DBUS_SESSION_BUS_ADDRESS=session.env["DBUS_SESSION_BUS_ADDRESS"])
            import pyatspi
            folder = tempfile.mkdtemp(prefix="morvane-noabove-")
            make_database(folder, MORVANE_DB)
            proc = session.start([MORVANE], folder, {
                "LANG": "fr_FR.UTF-8", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
            try:
                enabled, why = check_box_state(Accessible(pyatspi, proc.pid))
                self.assertFalse(enabled)
                self.assertIn("gestionnaire de fenêtres", why)
            finally:
                proc.terminate()
                proc.wait(10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
