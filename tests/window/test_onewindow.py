"""One window per file, with the real morvane under Xvfb and openbox: a second start on the same
file brings the first window to the front and ends without a window of its own, so that nothing
typed in the first is overwritten; another folder's file opens its own window; a killed window's
file opens again at once."""

import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import NotesTest, make_database, memo1  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]


class OneWindowPerFile(NotesTest):
    prefix = "morvane-one-"

    def open_window(self, folder):
        proc = self.session.start([MORVANE], folder, {"LANG": "C.UTF-8"})
        self.started.append(proc)
        wid = self.session.window("Morvane Dorva", proc.pid)
        self.session.wait_active(wid)
        return proc, wid

    def windows_of(self, pid):
        return self.session.output(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                                    "--name", "."]).split()

    def test_second_start_brings_the_first_forward(self):
        link = os.path.join(self.home, "raccourci")
        os.symlink(self.folder, link)
        for case, folder, hidden_by in (
                ("same folder, behind another window", self.folder, "other window"),
                ("same folder, minimized", self.folder, "minimize"),
                ("through a link to the folder", link, "other window")):
            with self.subTest(case):
                if not os.path.exists(os.path.join(self.folder, "Morvane.mdb")):
                    make_database(self.folder, MORVANE_DB)
                first, wid = self.open_window(self.folder)
                self.session.xdotool("type", "--delay", "15", " AAA")
                if hidden_by == "minimize":
                    self.session.xdotool("windowminimize", "--sync", wid)
                else:
                    other = self.session.start(["xmessage", "-name", "autre", "devant"],
                                               self.home)
                    self.started.append(other)
                    self.session.wait_active(self.session.window("autre", other.pid))

                status, err, pid = self.start_again(folder, timeout=20)
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "")
                self.assertEqual(self.windows_of(pid), [])
                self.session.wait_active(wid)

                # What is typed now goes to the first window, and both texts are kept.
                self.session.xdotool("type", "--delay", "15", " BBB")
                first.send_signal(signal.SIGTERM)
                self.assertEqual(first.wait(10), 0)
                self.assertEqual(memo1(self.folder), " AAA BBB")
                os.remove(os.path.join(self.folder, "Morvane.mdb"))
                self.tearDown()

    def test_other_folder_opens_its_own_window(self):
        elsewhere = os.path.join(self.home, "ailleurs")
        os.mkdir(elsewhere)
        make_database(elsewhere, MORVANE_DB)
        first, first_wid = self.open_window(self.folder)
        second, second_wid = self.open_window(elsewhere)
        self.assertNotEqual(first_wid, second_wid)
        self.session.xdotool("type", "--delay", "15", "ailleurs")
        for proc in (second, first):
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)
        self.assertEqual(memo1(elsewhere), "ailleurs")
        self.assertEqual(memo1(self.folder), None)

    def test_killed_window_lets_the_next_start_open(self):
        first, _ = self.open_window(self.folder)
        self.session.xdotool("type", "--delay", "15", "avant")
        time.sleep(2)  # stored as typed, so the kill loses nothing
        first.kill()
        first.wait(10)
        again, wid = self.open_window(self.folder)
        self.session.xdotool("key", "ctrl+End")
        self.session.xdotool("type", "--delay", "15", " apres")
        again.send_signal(signal.SIGTERM)
        self.assertEqual(again.wait(10), 0)
        self.assertEqual(memo1(self.folder), "avant apres")

    def test_owner_that_does_not_answer_is_reported(self):
        # A live process owns the file, as Qt's lock file says, but listens nowhere.
        owner = subprocess.Popen(["sleep", "60"])
        self.started.append(owner)
        lock = self.session.runtime_file(self.folder, "lock")
        with open(lock, "w") as f:
            f.write(f"{owner.pid}\nsleep\n{socket.gethostname()}\n")
        proc = subprocess.Popen(["env", "--default-signal=INT,QUIT", MORVANE], cwd=self.folder,
                                env=self.session.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        self.started.append(proc)
        self.session.wait_active(self.session.window("Morvane", proc.pid))
        # The box goes when the session ends, as any box of the program.
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"Morvane.mdb est déjà ouvert par un autre programme (processus "
                      f"{owner.pid})", err)
        self.assertEqual(self.windows_of(proc.pid), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
