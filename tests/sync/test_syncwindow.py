"""morvane-db sync beside the real window, under Xvfb and openbox, against a real Radicale: a
sync that meets an open window writes nothing under it, and what was typed in the window while
the sync ran reaches the server at the next sync."""

import base64
import glob
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import XSession, make_database, memo1, temporary_folder  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]
USER, PASSWORD = "alice", "s3cret-Mot"


class Radicale:
    """Debian's Radicale on a free loopback port, with its own users and storage."""

    def __init__(self, folder):
        self.folder = folder
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        with open(os.path.join(folder, "users"), "w") as f:
            f.write(f"{USER}:{PASSWORD}\n")
        self.password_file = os.path.join(folder, "password")
        with open(self.password_file, "w") as f:
            f.write(PASSWORD + "\n")
        self.storage = os.path.join(folder, "storage")
        with open(os.path.join(folder, "config"), "w") as f:
            f.write(f"[server]\nhosts = 127.0.0.1:{self.port}\n[auth]\ntype = htpasswd\n"
                    f"htpasswd_filename = {folder}/users\nhtpasswd_encryption = plain\n"
                    f"[storage]\nfilesystem_folder = {self.storage}\n"
                    "[rights]\ntype = owner_only\n[logging]\nlevel = warning\n")
        self.url = f"http://127.0.0.1:{self.port}/"
        self.proc = subprocess.Popen(["radicale", "--config", os.path.join(folder, "config")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if self.request("PROPFIND", f"/{USER}/", headers={"Depth": "0"})[0] == 207:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("Radicale did not start")

    def request(self, method, path, body=None, headers=None):
        auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        req = urllib.request.Request(self.url.rstrip("/") + path, data=body, method=method,
                                     headers={"Authorization": "Basic " + auth,
                                              **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=20) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def items(self, collection):
        return glob.glob(os.path.join(self.storage, "collection-root", USER, collection, "*"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class SyncBesideTheWindow(unittest.TestCase):
    def setUp(self):
        self.home = temporary_folder(self, "morvane-syncwin-")
        self.server = Radicale(self.home)
        self.folder = os.path.join(self.home, "notes")
        os.mkdir(self.folder)
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        self.env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.home, "state"),
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        self.started = []

    def tearDown(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        self.server.stop()

    def sync_command(self):
        return [MORVANE_DB, "sync", self.folder, "--url", self.server.url, "--user", USER,
                "--password-file", self.server.password_file]

    def test_text_typed_while_a_sync_runs_reaches_the_server_next_time(self):
        session = XSession().__enter__()
        self.addCleanup(session.__exit__, None, None, None)
        # The window's hold on its file lies in the session's runtime folder.
        self.env["XDG_RUNTIME_DIR"] = session.runtime
        done = subprocess.run(self.sync_command(), env=self.env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Work for the next sync: persons to send (long enough to type meanwhile), and a
        # person from another device to bring into the file.
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        db.executemany("INSERT INTO personne (Nom_pers) VALUES (?)",
                       [(f"Personne {i:04}",) for i in range(300)])
        db.commit()
        db.close()
        status, _ = self.server.request(
            "PUT", f"/{USER}/morvane-contacts/phone.vcf",
            b"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:phone\r\nFN:Bruno\r\nN:;Bruno;;;\r\nEND:VCARD\r\n",
            {"Content-Type": "text/vcard"})
        self.assertIn(status, (201, 204))
        before = len(self.server.items("morvane-contacts"))

        sync = subprocess.Popen(self.sync_command(), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.started.append(sync)
        deadline = time.time() + 60
        while len(self.server.items("morvane-contacts")) < before + 20:
            self.assertLess(time.time(), deadline, "the sync sends nothing")
            time.sleep(0.05)
        window = session.start([MORVANE], self.folder, {"LANG": "C.UTF-8"})
        self.started.append(window)
        wid = session.window("Morvane Dorva", window.pid)
        session.wait_active(wid)
        session.xdotool("type", "--delay", "15", "typed during the sync")
        _, err = sync.communicate(timeout=120)
        self.assertEqual(sync.returncode, 1, err)
        self.assertIn("ouvert (processus %d)" % window.pid, err)
        self.assertIn("rien n'a été changé dans le fichier", err)
        window.send_signal(signal.SIGTERM)
        self.assertEqual(window.wait(10), 0)

        self.assertEqual(memo1(self.folder), "typed during the sync")
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        names = [row[0] for row in db.execute("SELECT Nom_pers FROM personne")]
        db.close()
        self.assertNotIn("Bruno", names)  # nothing written under the window

        done = subprocess.run(self.sync_command(), env=self.env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        journals = [open(path, encoding="utf-8").read()
                    for path in self.server.items("morvane-memos")]
        pad = [text for text in journals if "SUMMARY:Mémo 1" in text]
        self.assertEqual(len(pad), 1, journals)
        self.assertIn("DESCRIPTION:typed during the sync", pad[0])
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        names = [row[0] for row in db.execute("SELECT Nom_pers FROM personne")]
        db.close()
        self.assertIn("Bruno", names)
        self.assertEqual(len(names), 302)
        self.assertEqual(len(self.server.items("morvane-contacts")), 302)


if __name__ == "__main__":
    unittest.main(verbosity=2)
