"""The window's socket under a flood, with the real morvane under Xvfb and openbox: a process of
the same user opens far more idle connections than the window has descriptors (the usual 1,024),
and the window still stores what is typed, keeps only a few of them, drops those that stay idle,
hands over to a second start and closes on SIGTERM with the typing stored."""

import errno
import hashlib
import os
import resource
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import SessionTest, make_database, memo1, temporary_folder, wait_for  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]

FLOOD = 1100
# The window's own sockets besides those it accepts: the X server, the session bus, AT-SPI...
# far fewer than this, and far fewer than the flood.
FEW = 64


def sockets_of(pid):
    """How many sockets the process holds open, those it accepted included."""
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                count += 1
        except FileNotFoundError:
            pass
    return count


class SocketFlood(SessionTest):
    def setUp(self):
        self.folder = temporary_folder(self, "morvane-flood-")
        make_database(self.folder, MORVANE_DB)
        self.started = []
        self.flood = []

    def tearDown(self):
        for s in self.flood:
            s.close()
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)

    def socket_path(self):
        digest = hashlib.sha256(os.path.realpath(os.path.join(self.folder, "Morvane.mdb"))
                                .encode()).hexdigest()[:32]
        return os.path.join(self.session.runtime, f"morvane-{digest}.socket")

    def open_flood(self, path):
        """Opens up to FLOOD connections and leaves them idle; a connection the window's
        backlog refuses is tried again a few times, then given up."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, FLOOD + 200)), hard))
        refused = 0
        for _ in range(FLOOD):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            for _attempt in range(20):
                try:
                    s.connect(path)
                    self.flood.append(s)
                    break
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError as e:
                    if e.errno != errno.EAGAIN:
                        raise
                    time.sleep(0.001)
            else:
                s.close()
                refused += 1
        return refused

    def test_flood_of_idle_connections(self):
        # The usual descriptor limit of a desktop session, whatever this test runs under.
        proc = self.session.start(["prlimit", "--nofile=1024:1024", MORVANE], self.folder,
                                  {"LANG": "C.UTF-8"})
        self.started.append(proc)
        wid = self.session.window("Morvane Dorva", proc.pid)
        self.session.wait_active(wid)
        path = self.socket_path()
        wait_for(lambda: os.path.exists(path), "the window's socket", 30)

        self.open_flood(path)
        self.assertTrue(self.flood, "no connection at all was taken")
        # Typed after the flood, the text is stored in place while the window runs.
        self.session.xdotool("type", "--delay", "15", "malgre le flot")
        wait_for(lambda: memo1(self.folder) == "malgre le flot", "the typing stored", 30)
        held = sockets_of(proc.pid)
        self.assertLess(held, FEW, f"the window holds {held} sockets")

        # Idle connections are let go: the newest one, which no later one pushed out, too.
        s = self.flood[-1]
        s.setblocking(True)
        s.settimeout(30)
        self.assertEqual(s.recv(16), b"")

        # A second start still reaches the window rather than opening its own.
        second = subprocess.Popen([MORVANE], cwd=self.folder, env=self.session.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.started.append(second)
        _, err = second.communicate(timeout=30)
        self.assertEqual(second.returncode, 0, err)

        self.session.xdotool("type", "--delay", "15", " et la fin")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)
        self.assertEqual(memo1(self.folder), "malgre le flot et la fin")


if __name__ == "__main__":
    unittest.main(verbosity=2)
