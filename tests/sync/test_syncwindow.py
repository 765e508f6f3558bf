"""morvane-db beside the real window, under Xvfb and openbox, against a real Radicale: a sync or
an import with the window open on the file succeeds, carries what was typed up first, and the
window then shows the file as it now is, read back over AT-SPI as a user sees it."""

import base64
import glob
import http.client
import http.server
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import XSession, make_database, memo1, temporary_folder  # noqa: E402

MORVANE = os.environ.get("MORVANE_BIN", "morvane")
MORVANE_DB = os.environ["MORVANE_DB_BIN"]
USER, PASSWORD = "alice", "s3cret-Mot"
SEPARATOR = "—— version du serveur ——"


def wait_for(predicate, what, timeout=30.0):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


class Radicale:
    """Debian's Radicale on a free loopback port, with its own users and storage."""

    def __init__(self, folder, log_requests=False):
        self.folder = folder
        probe = __import__("socket").socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        with open(os.path.join(folder, "users"), "w") as f:
            f.write(f"{USER}:{PASSWORD}\n")
        self.password_file = os.path.join(folder, "password")
        with open(os.open(self.password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(PASSWORD + "\n")
        self.storage = os.path.join(folder, "storage")
        with open(os.path.join(folder, "config"), "w") as f:
            f.write(f"[server]\nhosts = 127.0.0.1:{self.port}\n[auth]\ntype = htpasswd\n"
                    f"htpasswd_filename = {folder}/users\nhtpasswd_encryption = plain\n"
                    f"[storage]\nfilesystem_folder = {self.storage}\n"
                    "[rights]\ntype = owner_only\n[logging]\nlevel = "
                    + ("info" if log_requests else "warning") + "\n")
        self.log = os.path.join(folder, "radicale.log")
        self.url = f"http://127.0.0.1:{self.port}/"
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(["radicale", "--config", os.path.join(folder, "config")],
                                         stdout=subprocess.DEVNULL, stderr=log)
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
        return sorted(glob.glob(os.path.join(self.storage, "collection-root", USER, collection,
                                             "*.v*")) +
                      glob.glob(os.path.join(self.storage, "collection-root", USER, collection,
                                             "*.ics")))

    def texts(self, collection):
        texts = []
        for path in self.items(collection):
            with open(path, encoding="utf-8") as f:
                texts.append(f.read())
        return texts

    def item_with(self, collection, needle):
        """The server's path and text of the one item whose text holds `needle`."""
        found = [(path, text) for path, text in zip(self.items(collection),
                                                    self.texts(collection)) if needle in text]
        if len(found) != 1:
            raise AssertionError(f"{len(found)} items hold {needle!r} in {collection}")
        path, text = found[0]
        return f"/{USER}/{collection}/{os.path.basename(path)}", text

    def put(self, path, text, content_type):
        status, _ = self.request("PUT", path, text.encode("utf-8"),
                                 {"Content-Type": content_type})
        if status not in (201, 204):
            raise AssertionError(f"PUT {path}: {status}")

    def delete(self, path):
        status, _ = self.request("DELETE", path)
        if status not in (200, 204):
            raise AssertionError(f"DELETE {path}: {status}")

    def puts(self):
        """The paths PUT to, one per request, as the server logged them."""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return re.findall(r"PUT request for '([^']*)'", f.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def forget_binding(env):
    """The saved account as an older Morvane saved it: the address and the user, no file."""
    conf = os.path.join(env["XDG_CONFIG_HOME"], "morvane", "sync.conf")
    with open(conf) as f:
        saved = f.read()
    with open(conf, "w") as f:
        f.write("\n".join(line for line in saved.splitlines()
                          if not line.startswith("file=")) + "\n")


class SlowProxy:
    """A server slower than any real one on demand: each request goes on to the real server
    and its answer comes back `delay` seconds later, so that a pass lasts while the test
    works beside it."""

    def __init__(self, target_port, delay):
        self.requests = 0
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self):
                proxy.requests += 1
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                upstream = http.client.HTTPConnection("127.0.0.1", target_port, timeout=60)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("connection", "keep-alive")}
                upstream.request(self.command, self.path, body or None, headers)
                answer = upstream.getresponse()
                data = answer.read()
                time.sleep(delay)
                self.send_response(answer.status)
                for key, value in answer.getheaders():
                    if key.lower() not in ("connection", "keep-alive", "transfer-encoding",
                                           "content-length"):
                        self.send_header(key, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                upstream.close()

            do_GET = do_PUT = do_DELETE = do_PROPFIND = do_REPORT = do_MKCOL = forward
            do_OPTIONS = do_POST = do_PROPPATCH = do_MKCALENDAR = do_HEAD = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def with_description(ics, text):
    """A journal entry as another device rewrites it: a new text and a new last change."""
    escaped = text.replace("\\", "\\\\").replace("\n", "\\n").replace(",", "\\,")
    unfolded = re.sub(r"\r?\n[ \t]", "", ics)
    lines = [line for line in unfolded.splitlines()
             if not line.startswith(("DESCRIPTION", "LAST-MODIFIED", "DTSTAMP"))]
    end = lines.index("END:VJOURNAL")
    lines[end:end] = ["DESCRIPTION:" + escaped, "DTSTAMP:20300101T000000Z",
                      "LAST-MODIFIED:20300101T000000Z"]
    return "\r\n".join(lines) + "\r\n"


class Accessible:
    """The window's controls over AT-SPI, as a screen reader reads them."""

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

    def nodes(self):
        found = []

        def walk(node, depth):
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is None:
                    continue
                found.append(child)
                if depth < 8:
                    walk(child, depth + 1)
        walk(wait_for(self.application, "the window on the accessibility bus"), 0)
        return found

    def text(self, name):
        """The text of the text box of this accessible name."""
        roles = (self.pyatspi.ROLE_TEXT, self.pyatspi.ROLE_ENTRY, self.pyatspi.ROLE_PARAGRAPH)
        node = next((n for n in self.nodes() if n.name == name and n.getRole() in roles), None)
        if node is None:
            raise AssertionError(f"no text box named {name!r}")
        return node.queryText().getText(0, -1)

    def click(self, session, name, roles=None):
        """Clicks into the middle of the text box (or other control) of this accessible
        name."""
        roles = roles or (self.pyatspi.ROLE_TEXT, self.pyatspi.ROLE_ENTRY,
                          self.pyatspi.ROLE_PARAGRAPH)
        node = next((n for n in self.nodes() if n.name == name and n.getRole() in roles), None)
        if node is None:
            raise AssertionError(f"no control named {name!r}")
        box = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        session.xdotool("mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                        "click", "1")

    def name_list(self):
        """The names of choix_nom's list."""
        combo = next((n for n in self.nodes() if n.getRole() == self.pyatspi.ROLE_COMBO_BOX
                      and n.name == "Choix du nom"), None)
        if combo is None:
            raise AssertionError("no combo box named 'Choix du nom'")
        names = []

        def walk(node):
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is None:
                    continue
                if child.getRole() in (self.pyatspi.ROLE_LIST_ITEM,):
                    names.append(child.name)
                walk(child)
        walk(combo)
        return names


class SyncBesideTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = XSession().__enter__()
        # pyatspi is bound to one session bus per process: the session's, for every test.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = cls.session.env["DBUS_SESSION_BUS_ADDRESS"]
        import pyatspi
        cls.pyatspi = pyatspi
        cls.scratch = temporary_folder(cls, "morvane-syncwin-session-")
        cls.start_keyring()
        cls.notifications = os.path.join(cls.scratch, "notifications")
        cls.service(["/usr/bin/python3",
                     os.path.join(os.path.dirname(__file__), "notifications.py"),
                     cls.notifications])
        wait_for(lambda: os.path.exists(cls.notifications + ".ready"),
                 "the notification service")

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    @classmethod
    def service(cls, argv, **kw):
        proc = subprocess.Popen(argv, env=dict(cls.session.env, HOME=cls.scratch,
                                               XDG_DATA_HOME=os.path.join(cls.scratch, "data")),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        # Ended with the session, after the programs the tests start.
        cls.session.procs.insert(3, proc)
        return proc

    @classmethod
    def start_keyring(cls):
        """GNOME's keyring, unlocked, on the session's bus before anything asks for it."""
        keyring = cls.service(["gnome-keyring-daemon", "--foreground", "--unlock",
                               "--components=secrets"], stdin=subprocess.PIPE)
        keyring.stdin.write(b"test")
        keyring.stdin.close()

        def owned():
            return '"org.freedesktop.secrets"' in subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                env=cls.session.env, capture_output=True, text=True).stdout
        wait_for(owned, "the keyring")

    def told(self):
        """The notifications the desktop got since the test began."""
        import json
        if not os.path.exists(self.notifications):
            return []
        with open(self.notifications, encoding="utf-8") as f:
            return [json.loads(line) for line in f.readlines()[self.notified_before:]]

    def setUp(self):
        self.home = temporary_folder(self, "morvane-syncwin-")
        self.server = Radicale(self.home)
        self.addCleanup(self.server.stop)
        self.folder = os.path.join(self.home, "notes")
        os.mkdir(self.folder)
        self.notified_before = len(self.told_all())
        # The window finds morvane-db on the PATH; each start is noted, then made.
        tools = os.path.join(self.home, "bin")
        os.mkdir(tools)
        self.runs = os.path.join(self.home, "runs")
        with open(os.path.join(tools, "morvane-db"), "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> {self.runs}\nexec {MORVANE_DB} "$@"\n')
        os.chmod(os.path.join(tools, "morvane-db"), 0o755)
        self.env = dict(self.session.env, XDG_STATE_HOME=os.path.join(self.home, "state"),
                        PATH=tools + os.pathsep + os.environ.get("PATH", ""),
                        XDG_CONFIG_HOME=os.path.join(self.home, "xdg-config"), HOME=self.home,
                        LANG="fr_FR.UTF-8", LC_ALL="fr_FR.UTF-8")

    def told_all(self):
        if not os.path.exists(self.notifications):
            return []
        with open(self.notifications, encoding="utf-8") as f:
            return f.readlines()

    def open_window(self):
        window = self.session.start([MORVANE], self.folder,
                                    {k: self.env[k] for k in ("XDG_STATE_HOME",
                                                              "XDG_CONFIG_HOME", "HOME",
                                                              "LANG", "LC_ALL", "PATH")}
                                    | {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        self.addCleanup(self.close_window, window)
        wid = self.session.window("Morvane Dorva", window.pid)
        self.session.wait_active(wid)
        ui = Accessible(self.pyatspi, window.pid)
        # The directory is filled by the Activate handler: its list shows once it has run.
        wait_for(lambda: ui.name_list() or not self.persons(), "the name list")
        return window, wid, ui

    def close_window(self, window):
        if window.poll() is None:
            window.terminate()
            window.wait(20)

    def run_db(self, *args, timeout=180):
        return subprocess.run([MORVANE_DB, *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def sync(self, *extra):
        return self.run_db("sync", self.folder, "--url", self.server.url, "--user", USER,
                           "--password-file", self.server.password_file, *extra)

    def set_memo_pad(self, field, text):
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        if db.execute("SELECT count(*) FROM Tableau_Mémo").fetchone()[0] == 0:
            db.execute("INSERT INTO Tableau_Mémo DEFAULT VALUES")
        db.execute(f'UPDATE Tableau_Mémo SET "{field}" = ?', (text,))
        db.commit()
        db.close()

    def persons(self):
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        try:
            return sorted(row[0] for row in db.execute("SELECT Nom_pers FROM personne"))
        finally:
            db.close()

    def type(self, wid, text):
        self.session.xdotool("type", "--window", wid, "--delay", "10", text)

    def test_a_sync_with_the_window_open_carries_typing_up_and_shows_the_server(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01"), ("Chloé", "03")])
        self.set_memo_pad("Mémo2", "sur le bureau")
        window, wid, ui = self.open_window()
        # Typed a moment before the command starts, not yet stored by the window itself.
        self.type(wid, "tape avant")
        time.sleep(0.2)
        done = self.sync()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        _, pad = self.server.item_with("morvane-memos", "SUMMARY:Mémo 1")
        self.assertIn("DESCRIPTION:tape avant", pad)
        self.assertEqual(len(self.server.items("morvane-contacts")), 2)

        # Another device adds a person, deletes the one shown, renames another and rewrites
        # the memo pad's second area.
        self.server.put(f"/{USER}/morvane-contacts/phone.vcf",
                        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:phone\r\nFN:Bruno\r\nN:;Bruno;;;\r\n"
                        "TEL:02\r\nEND:VCARD\r\n", "text/vcard")
        ana, _ = self.server.item_with("morvane-contacts", "FN:Ana")
        self.server.delete(ana)
        chloe, card = self.server.item_with("morvane-contacts", "FN:Chloé")
        self.server.put(chloe, card.replace("FN:Chloé", "FN:Chloé Martin"), "text/vcard")
        memo2, ics = self.server.item_with("morvane-memos", "SUMMARY:Mémo 2")
        self.server.put(memo2, with_description(ics, "écrit sur le téléphone"),
                        "text/calendar")
        self.assertEqual(ui.text("Nom"), "Ana")

        done = self.sync()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        # Shown once the command has ended, with nothing else done in the window.
        self.assertEqual(ui.text("Mémo 2"), "écrit sur le téléphone")
        self.assertEqual(ui.text("Mémo 1"), "tape avant")
        self.assertEqual(ui.name_list(), ["Bruno", "Chloé Martin"])
        # The person shown was deleted elsewhere: the window stands where "-" leaves it.
        self.assertEqual(ui.text("Nom"), "Bruno")
        self.assertEqual(ui.text("Téléphone"), "02")
        self.assertEqual(self.persons(), ["Bruno", "Chloé Martin"])

        # The window goes on storing what is typed afterwards, and it goes up next time.
        self.session.xdotool("key", "--window", wid, "ctrl+End")
        self.type(wid, " et apres")
        wait_for(lambda: memo1(self.folder) == "tape avant et apres", "the store in place", 10)
        done = self.sync()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        _, pad = self.server.item_with("morvane-memos", "SUMMARY:Mémo 1")
        self.assertIn("DESCRIPTION:tape avant et apres", pad)

    def test_a_vcard_import_with_the_window_open_shows_the_persons_added(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        window, wid, ui = self.open_window()
        self.assertEqual(ui.name_list(), ["Ana"])
        self.type(wid, "tape avant l'import")
        cards = os.path.join(self.home, "contacts.vcf")
        with open(cards, "w", encoding="utf-8") as f:
            f.write("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Zoé\r\nTEL:09\r\nEND:VCARD\r\n"
                    "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Émile\r\nEND:VCARD\r\n")
        done = self.run_db("import", "--vcard", cards, self.folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(ui.name_list(), ["Ana", "Émile", "Zoé"])
        self.assertEqual(ui.text("Nom"), "Ana")
        self.assertEqual(memo1(self.folder), "tape avant l'import")
        self.assertEqual(self.persons(), ["Ana", "Zoé", "Émile"])


    def test_what_is_typed_while_a_pass_changes_it_keeps_both_texts(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        self.set_memo_pad("Mémo2", "sur le bureau")
        window, wid, ui = self.open_window()
        # The directory shows at the expanded width.
        ui.click(self.session, "Largeur étendue", (self.pyatspi.ROLE_PUSH_BUTTON,))
        done = self.sync()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        # A long pass to come: a thousand persons to send, and two changes from another device
        # to the memo pad's second area and to the person shown.
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        db.executemany("INSERT INTO personne (Nom_pers) VALUES (?)",
                       [(f"Personne {i:04}",) for i in range(1000)])
        db.commit()
        db.close()
        memo2, ics = self.server.item_with("morvane-memos", "SUMMARY:Mémo 2")
        self.server.put(memo2, with_description(ics, "écrit sur le téléphone"),
                        "text/calendar")
        ana, card = self.server.item_with("morvane-contacts", "FN:Ana")
        self.server.put(ana, re.sub(r"TEL[^\r\n]*", "TEL:99", card), "text/vcard")
        before = len(self.server.items("morvane-contacts"))

        sync = subprocess.Popen(
            [MORVANE_DB, "sync", self.folder, "--url", self.server.url, "--user", USER,
             "--password-file", self.server.password_file], env=self.env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: sync.poll() is None and (sync.kill(), sync.wait()))
        wait_for(lambda: len(self.server.items("morvane-contacts")) >= before + 20,
                 "the pass sending", 60)
        ui.click(self.session, "Mémo 2")
        self.session.xdotool("key", "--window", wid, "ctrl+End")
        self.type(wid, " plus")
        ui.click(self.session, "Téléphone")
        self.session.xdotool("key", "--window", wid, "End")
        self.type(wid, "7")
        self.assertIsNone(sync.poll(), "the pass ended before the typing: no overlap shown")
        _, err = sync.communicate(timeout=180)
        self.assertEqual((sync.returncode, err), (0, ""))

        # What was typed during the pass was stored during it, and the pass, which writes no
        # record changed since it read it, left the file with the typing.
        def stored():
            db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
            try:
                return (db.execute('SELECT "Mémo2" FROM Tableau_Mémo').fetchone()[0],
                        sorted(db.execute("SELECT Nom_pers, Tph FROM personne "
                                          "WHERE Nom_pers LIKE 'Ana%'").fetchall()))
            finally:
                db.close()
        self.assertEqual(stored(), ("sur le bureau plus", [("Ana", "017")]))
        self.assertEqual(ui.text("Mémo 2"), "sur le bureau plus")
        self.assertEqual((ui.text("Nom"), ui.text("Téléphone")), ("Ana", "017"))

        # The next pass meets both changes and keeps both, as it keeps any conflict: the typed
        # text, then the server's; the person as typed, the other device's beside it.
        done = self.sync()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        merged = f"sur le bureau plus\n{SEPARATOR}\nécrit sur le téléphone"
        self.assertEqual(stored(), (merged, [("Ana", "017"), ("Ana (conflit)", "99")]))
        self.assertEqual(ui.text("Mémo 2"), merged)
        self.assertEqual((ui.text("Nom"), ui.text("Téléphone")), ("Ana", "017"))
        names = ui.name_list()
        self.assertEqual(len(names), 1002)
        self.assertIn("Ana (conflit)", names)
        _, pad = self.server.item_with("morvane-memos", "SUMMARY:Mémo 2")
        self.assertIn("DESCRIPTION:sur le bureau plus\\n" + SEPARATOR, pad)
        _, card = self.server.item_with("morvane-contacts", "FN:Ana\n")
        self.assertIn("017", card)
        _, copy = self.server.item_with("morvane-contacts", "FN:Ana (conflit)")
        self.assertIn("99", copy)
        self.assertEqual(len(self.server.items("morvane-contacts")), 1002)

    def slow_sync(self):
        """A pass through a slow server, begun and taken part in by the window once the
        server has its first request."""
        proxy = SlowProxy(self.server.port, 1.0)
        self.addCleanup(proxy.stop)
        sync = subprocess.Popen(
            [MORVANE_DB, "sync", self.folder, "--url", proxy.url, "--user", USER,
             "--password-file", self.server.password_file], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: sync.poll() is None and (sync.kill(), sync.wait()))
        wait_for(lambda: proxy.requests, "the pass reaching the server", 30)
        return sync

    def stored_within_a_second(self, text):
        """The memo pad's first area holds `text` within the promise's second (and the time
        the store itself takes)."""
        deadline = time.time() + 1.5
        while memo1(self.folder) != text:
            self.assertLess(time.time(), deadline,
                            f"not stored within a second: {memo1(self.folder)!r}")
            time.sleep(0.05)

    def test_typing_during_a_slow_pass_is_stored_and_outlives_kill_9(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        window, wid, ui = self.open_window()
        sync = self.slow_sync()
        self.type(wid, "pendant la passe")
        self.stored_within_a_second("pendant la passe")
        self.assertIsNone(sync.poll(), "the pass ended before the typing: no overlap shown")
        window.kill()
        window.wait(10)
        self.assertEqual(memo1(self.folder), "pendant la passe")
        # The pass goes on without the window, and the next one carries the typing up.
        _, err = sync.communicate(timeout=180)
        self.assertEqual((sync.returncode, err), (0, ""))
        done = self.sync()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        _, pad = self.server.item_with("morvane-memos", "SUMMARY:Mémo 1")
        self.assertIn("DESCRIPTION:pendant la passe", pad)

    def test_a_stopped_pass_holds_no_typing(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        window, wid, ui = self.open_window()
        sync = self.slow_sync()
        os.kill(sync.pid, signal.SIGSTOP)
        self.addCleanup(lambda: sync.poll() is None and os.kill(sync.pid, signal.SIGCONT))
        self.type(wid, "passe arretee")
        self.stored_within_a_second("passe arretee")
        os.kill(sync.pid, signal.SIGCONT)
        _, err = sync.communicate(timeout=180)
        self.assertEqual((sync.returncode, err), (0, ""))
        self.assertEqual(ui.text("Mémo 1"), "passe arretee")

    def ask_window(self, line):
        path = self.session.runtime_file(self.folder, "socket")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(path)
            s.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                got = s.recv(512)
                if not got:
                    break
                answer += got
            return answer.decode()

    def test_only_a_pass_of_morvane_db_takes_the_window_along(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        window, wid, ui = self.open_window()
        other = subprocess.Popen(["sleep", "60"])
        self.addCleanup(lambda: (other.kill(), other.wait()))
        # Neither this program, nor a live process it names, is a pass of morvane-db.
        for pid in (os.getpid(), other.pid, window.pid):
            with self.subTest(pid=pid):
                self.assertTrue(self.ask_window(f"pass {pid}").startswith("refused "))
        # The window stores as before, and tells the end of no pass.
        self.type(wid, "toujours stocke")
        self.stored_within_a_second("toujours stocke")
        self.assertEqual(self.ask_window(f"done {other.pid} ok - -"), "")
        done = self.sync()
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_a_store_that_fails_before_a_pass_is_told_and_refuses_it(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        window, wid, ui = self.open_window()
        # Another program holds the file while something is typed: it cannot be stored.
        locker = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"), isolation_level=None)
        self.addCleanup(locker.close)
        locker.execute("BEGIN EXCLUSIVE")
        self.type(wid, "en attente")
        done = self.sync()
        self.assertEqual(done.returncode, 1)
        self.assertIn("n'ont pas pu être enregistrées dans Morvane.mdb avant la "
                      "synchronisation : ", done.stderr)
        self.assertTrue(done.stderr.endswith(".\n") and not done.stderr.endswith("..\n"),
                        done.stderr)
        # The window tells it too: a timer's pass refused this way is not silent.
        wait_for(lambda: any("avant la synchronisation" in note["body"]
                             for note in self.told()), "the refusal told")
        # Once the file is free, the next pass takes the typing up.
        locker.execute("COMMIT")
        done = self.sync()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(memo1(self.folder), "en attente")

    def setup_account(self, password, folder=None):
        secret = os.path.join(self.home, "secret")
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(password + "\n")
        done = self.run_db("sync", "--setup", self.server.url, USER, folder or self.folder,
                           "--password-file", secret)
        self.assertEqual(done.returncode, 0, done.stderr)

    def window_runs(self):
        if not os.path.exists(self.runs):
            return []
        with open(self.runs) as f:
            return f.read().splitlines()

    def test_the_window_syncs_soon_after_it_opens_with_the_saved_account(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        self.setup_account(PASSWORD)
        # The timer's pass with the window closed, then another device adds a person.
        done = self.run_db("sync", self.folder)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.server.put(f"/{USER}/morvane-contacts/phone.vcf",
                        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:phone\r\nFN:Bruno\r\nN:;Bruno;;;\r\n"
                        "END:VCARD\r\n", "text/vcard")
        self.assertEqual(self.window_runs(), [])
        window, wid, ui = self.open_window()
        # With nothing else done, the password read from the keyring.
        wait_for(lambda: ui.name_list() == ["Ana", "Bruno"], "the server's person shown", 60)
        self.assertEqual(self.window_runs(), [f"sync {self.folder}"])
        self.assertEqual(self.told(), [])
        # The pass ran beside the window, which loaded no network library for it.
        with open(f"/proc/{window.pid}/maps") as maps:
            self.assertNotIn("libQt6Network", maps.read())

    def test_without_an_account_the_window_starts_no_pass(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        window, wid, ui = self.open_window()
        # Its own pass would have started a second after the Activate handler: twice that.
        time.sleep(2)
        self.assertEqual(self.window_runs(), [])
        with open(f"/proc/{window.pid}/maps") as maps:
            self.assertNotIn("libQt6Network", maps.read())

    def test_a_window_on_a_file_the_account_is_not_bound_to_starts_no_pass(self):
        make_database(self.folder, MORVANE_DB, persons=[("Vieille copie", "09")])
        bound = os.path.join(self.home, "bureau")
        os.mkdir(bound)
        make_database(bound, MORVANE_DB, persons=[("Ana", "01")])
        for account in ("bound elsewhere", "saved before binding"):
            with self.subTest(account=account):
                self.setup_account(PASSWORD, bound)
                if account == "saved before binding":
                    forget_binding(self.env)
                window, wid, ui = self.open_window()
                # Its own pass would have started a second after the Activate handler.
                time.sleep(2)
                self.assertEqual(self.window_runs(), [])
                self.assertEqual(self.told(), [])
                self.assertEqual(self.server.items("morvane-contacts"), [])
                self.close_window(window)

    def test_a_failing_pass_is_told_once_per_cause_by_a_desktop_notification(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        self.setup_account("pas le bon")
        window, wid, ui = self.open_window()
        refused = "identifiant ou mot de passe refusé par le serveur"
        summary = "Morvane : la synchronisation a échoué"
        wait_for(lambda: self.told(), "the window's notification", 60)
        self.assertEqual(self.told(), [{"app": "Morvane", "summary": summary, "body": refused}])
        # No box took the focus: what is typed still goes into the memo pad.
        self.session.wait_active(wid)
        self.type(wid, "toujours la")
        wait_for(lambda: memo1(self.folder) == "toujours la", "the typing stored", 10)

        # The timer's pass fails the same way: on its standard error, status 1, not told again.
        done = self.run_db("sync", self.folder)
        self.assertEqual((done.returncode, done.stderr), (1, f"morvane-db sync : {refused}\n"))
        # Another cause is told at once.
        probe = __import__("socket").socket()
        probe.bind(("127.0.0.1", 0))
        closed = probe.getsockname()[1]
        probe.close()
        done = self.run_db("sync", self.folder, "--url", f"http://127.0.0.1:{closed}/",
                           "--user", USER, "--password-file", self.server.password_file)
        self.assertEqual(done.returncode, 1)
        self.assertIn("serveur injoignable", done.stderr)
        wait_for(lambda: len(self.told()) == 2, "the second cause told")
        self.assertIn("serveur injoignable", self.told()[1]["body"])
        # Once a pass succeeded, the first cause is told again.
        done = self.sync()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        done = self.run_db("sync", self.folder)
        self.assertEqual(done.returncode, 1)
        wait_for(lambda: len(self.told()) == 3, "the first cause told again")
        self.assertEqual([note["body"] for note in self.told()],
                         [refused, self.told()[1]["body"], refused])
        self.session.wait_active(wid)


if __name__ == "__main__":
    unittest.main(verbosity=2)
