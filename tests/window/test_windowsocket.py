"""The window's socket and lock. Under a flood, with the real morvane under Xvfb and openbox: a process of
the same user opens far more idle connections than the window has descriptors (the usual 1,024),
and the window still stores what is typed, keeps only a few of them, drops those that stay idle,
hands over to a second start and closes on SIGTERM with the typing stored. Wherever the
session's runtime folder stands (another user's, open to others, a symbolic link, a long path),
a second start hands over to the first window and morvane-db started elsewhere meets its lock;
where no lock can be taken at all, the user is told before the window shows."""

import errno
import os
import resource
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import NotesTest, memo1, wait_for  # noqa: E402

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


class SocketFlood(NotesTest):
    prefix = "morvane-flood-"

    def setUp(self):
        super().setUp()
        self.flood = []

    def tearDown(self):
        for s in self.flood:
            s.close()
        super().tearDown()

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
        path = self.session.runtime_file(self.folder, "socket")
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
        status, err, _ = self.start_again(self.folder)
        self.assertEqual(status, 0, err)

        self.session.xdotool("type", "--delay", "15", " et la fin")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)
        self.assertEqual(memo1(self.folder), "malgre le flot et la fin")


def persons_named(folder, name):
    import sqlite3
    db = sqlite3.connect(os.path.join(folder, "Morvane.mdb"))
    try:
        return db.execute("SELECT count(*) FROM personne WHERE Nom_pers = ?", (name,)).fetchone()[0]
    finally:
        db.close()


VCARD = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anne Durand\r\nN:Durand;Anne;;;\r\nEND:VCARD\r\n"


class RuntimeFolders(NotesTest):
    prefix = "morvane-runtime-"

    def runtime_folder(self, situation):
        base = os.path.join(self.home, "run")
        os.mkdir(base, 0o700)
        if situation == "long":
            path = os.path.join(base, "r" * 120)
            os.mkdir(path, 0o700)
            return path
        if situation == "0755":
            os.chmod(base, 0o755)
        elif situation == "foreign":
            if os.geteuid() != 0:
                return "/"
            os.chown(base, 65534, 65534)
        elif situation == "symlink":
            link = os.path.join(self.home, "lien")
            os.symlink(base, link)
            return link
        return base

    def test_second_start_and_commands_meet_the_window(self):
        for case, situation in (("a runtime folder path of 140 characters", "long"),
                                ("a runtime folder open to others", "0755"),
                                ("another user's runtime folder", "foreign"),
                                ("a symbolic link as runtime folder", "symlink")):
            with self.subTest(case):
                self.setUp()
                env = {"LANG": "C.UTF-8", "XDG_RUNTIME_DIR": self.runtime_folder(situation)}
                first = self.session.start([MORVANE], self.folder, env)
                self.started.append(first)
                wid = self.session.window("Morvane Dorva", first.pid)
                self.session.wait_active(wid)
                self.session.xdotool("type", "--delay", "15", "premier")

                status, err, _ = self.start_again(self.folder, env)
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "")

                # morvane-db from another folder; where the session's runtime folder is not
                # the user's alone, also without it, as from a timer.
                cards = os.path.join(self.home, "cartes.vcf")
                with open(cards, "w") as f:
                    f.write(VCARD)
                command_envs = [dict(self.session.env, **env)]
                if situation != "long":
                    command_envs.append(dict(self.session.env))
                    command_envs[-1].pop("XDG_RUNTIME_DIR", None)
                # The command finds the window and takes it along: the window stores what was
                # typed before the command writes, which it would not do for a command that
                # wrote under it unseen.
                for command_env in command_envs:
                    done = subprocess.run([MORVANE_DB, "import", "--vcard", cards, self.folder],
                                          cwd=self.home, env=command_env, capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(memo1(self.folder), "premier")
                self.assertEqual(persons_named(self.folder, "Anne Durand"), 1)

                first.send_signal(signal.SIGTERM)
                self.assertEqual(first.wait(15), 0)
                self.assertEqual(memo1(self.folder), "premier")

    def test_no_place_for_a_lock_is_told_before_the_window(self):
        if os.path.isdir(f"/run/user/{os.geteuid()}"):
            self.skipTest("this machine gives the user a runtime folder under /run/user")
        os.chmod(self.folder, 0o777)
        env = dict(self.session.env, LANG="C.UTF-8",
                   XDG_RUNTIME_DIR=self.runtime_folder("0755"))
        proc = subprocess.Popen(["env", "--default-signal=INT,QUIT", MORVANE], cwd=self.folder,
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        self.started.append(proc)
        self.session.window("Morvane", proc.pid)
        self.assertEqual(self.session.output(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                                              str(proc.pid), "--name", "^Morvane Dorva$"]), "")
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=15)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("Morvane ne peut poser son verrou sur", err)
        self.assertIn("n'ouvrez pas Morvane une seconde fois sur ce fichier", err)


    def test_second_start_brings_the_first_box_forward(self):
        # The first start shows its box for a missing file, before any window of its own: its
        # socket is made for that box already.
        empty = os.path.join(self.home, "vide")
        os.mkdir(empty, 0o700)
        first = self.session.start([MORVANE], empty, {"LANG": "C.UTF-8"})
        self.started.append(first)
        box = self.session.window("Morvane", first.pid)
        self.session.wait_active(box)
        other = self.session.start(["xmessage", "-name", "autre", "devant"], self.home)
        self.started.append(other)
        self.session.wait_active(self.session.window("autre", other.pid))

        status, err, _ = self.start_again(empty)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        self.session.wait_active(box)
        self.assertFalse(os.path.exists(os.path.join(empty, "Morvane.mdb")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
