"""The private X session of the real-window tests: openbox counts as started only once it serves
requests. Held by a debugger at the end of its start-up, where its check window is set already,
a window mapped then would never be managed; the session waits past that point."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import XSession, wait_for  # noqa: E402


class WindowManagerStart(unittest.TestCase):
    def test_openbox_counts_as_started_only_in_its_event_loop(self):
        with XSession(window_manager=False) as session:
            held = os.path.join(session.folder, "held")
            # xqueue_listen() is openbox's last step before it looks at its windows and enters
            # its event loop.
            session._spawn(["gdb", "-batch", "-ex", "set breakpoint pending on",
                            "-ex", "break xqueue_listen", "-ex", "run",
                            "-ex", f"shell touch {held}; while [ -e {held} ]; do sleep 0.05; done",
                            "-ex", "delete", "-ex", "continue",
                            "--args", *session.window_manager_command()])
            wait_for(lambda: os.path.exists(held), "openbox held before its event loop", 60)
            self.assertIn("window id", session.output(["xprop", "-root",
                                                       "_NET_SUPPORTING_WM_CHECK"]))
            self.assertFalse(session.window_manager_ready())
            os.remove(held)
            wait_for(session.window_manager_ready, "openbox in its event loop", 30)
            other = session.start(["xmessage", "-name", "autre", "devant"], session.home)
            session.window("autre", other.pid, timeout=30)


if __name__ == "__main__":
    unittest.main(verbosity=2)
