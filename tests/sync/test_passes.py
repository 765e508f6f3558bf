"""morvane-db sync's passes against a real Radicale and a real GNOME keyring, each in the test's
own D-Bus session: one pass at a time, the password kept in and read from the keyring (which
--setup looks for before it asks for a password), and on a terminal a last line that says what
the pass did, where the timer's pass says nothing."""

import os
import pty
import select
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from test_syncwindow import Radicale, USER, PASSWORD, forget_binding  # noqa: E402
from xsession import make_database, start_bus  # noqa: E402

MORVANE_DB = os.environ["MORVANE_DB_BIN"]

# A session bus that starts no service by itself: a keyring is there only if the test runs one.
BARE_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
"""


class HeldRelay:
    """A relay of the test's own in front of the server that, once held, passes on nothing the
    server answers until let go: a pass as slow as the test wants, with no clock in it."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        self.free = threading.Event()
        self.free.set()
        self.sockets = []
        threading.Thread(target=self.accept, daemon=True).start()

    def hold(self):
        self.free.clear()

    def let_go(self):
        self.free.set()

    def close(self):
        self.free.set()
        for s in [self.listener] + self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream_port))
            self.sockets += [client, server]
            threading.Thread(target=self.pipe, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self.pipe, args=(server, client, True), daemon=True).start()

    def pipe(self, source, target, answers):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if answers:
                self.free.wait()
            if not data:
                try:
                    target.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                target.sendall(data)
            except OSError:
                return


def read_to_end(main):
    """What a terminal's reading end shows until the terminal closes, as its last process
    ends; the reading end is closed after."""
    told = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:
            break
        if not chunk:
            break
        told += chunk
    os.close(main)
    return told


class Passes(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="morvane-passes-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.procs = []
        self.addCleanup(self.end_processes)
        self.server = Radicale(self.home, log_requests=True)
        self.addCleanup(self.server.stop)
        self.folder = os.path.join(self.home, "notes")
        os.mkdir(self.folder)
        runtime = os.path.join(self.home, "run")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=runtime,
                        XDG_STATE_HOME=os.path.join(self.home, "state"),
                        XDG_CONFIG_HOME=os.path.join(self.home, "xdg-config"),
                        XDG_DATA_HOME=os.path.join(self.home, "data"), LC_ALL="C.UTF-8")
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.pop("DISPLAY", None)

    def end_processes(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def start_bus(self, bare=False):
        argv = None
        if bare:
            config = os.path.join(self.home, "bus.conf")
            with open(config, "w") as f:
                f.write(BARE_BUS)
            argv = ["--config-file=" + config]
        self.env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(self.spawn, argv)

    def start_keyring(self):
        """GNOME's keyring, unlocked, on the test's bus; ready once it owns the Secret
        Service's name."""
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                                    "--components=secrets"], env=self.env,
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.procs.append(keyring)
        keyring.stdin.write(b"test")
        keyring.stdin.close()
        deadline = time.time() + 20
        while time.time() < deadline:
            names = subprocess.run(["dbus-send", "--session", "--print-reply",
                                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.ListNames"], env=self.env,
                                   capture_output=True, text=True).stdout
            if '"org.freedesktop.secrets"' in names:
                return
            time.sleep(0.1)
        raise AssertionError("the keyring did not start")

    def run_db(self, *args, timeout=120):
        return subprocess.run([MORVANE_DB, *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def test_setup_keeps_the_password_in_the_keyring_and_the_sync_reads_it_there(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        self.start_bus()
        self.start_keyring()
        done = self.run_db("sync", "--setup", self.server.url, USER, self.folder,
                           "--password-file", self.server.password_file)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = subprocess.run(["secret-tool", "lookup", "server", "morvane-sync", "user",
                                f"{USER}@{self.server.url}"], env=self.env,
                               capture_output=True, text=True)
        self.assertEqual(found.stdout, PASSWORD)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "morvane", "sync.conf")) as f:
            self.assertNotIn(PASSWORD, f.read())
        # The timer's command: the saved account, the password from the keyring alone.
        done = self.run_db("sync", self.folder)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(len(self.server.items("morvane-contacts")), 1)

    def setup(self, folder):
        done = self.run_db("sync", "--setup", self.server.url, USER, folder,
                           "--password-file", self.server.password_file)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"Ce compte synchronise « {os.path.realpath(folder)}/Morvane.mdb »",
                      done.stdout)

    def refused(self, folder, bound):
        """A pass of the saved account over a file it is not bound to: status 1, said in
        French, nothing sent."""
        before = len(self.server.items("morvane-contacts"))
        done = self.run_db("sync", folder)
        self.assertEqual(done.returncode, 1)
        file = os.path.join(os.path.realpath(folder), "Morvane.mdb")
        if bound:
            self.assertIn(f"le compte enregistré synchronise « {bound} », pas « {file} »",
                          done.stderr)
        else:
            self.assertIn(f"le compte enregistré n'est encore lié à aucun fichier, et « {file} » "
                          "n'a jamais été synchronisé", done.stderr)
        self.assertIn("--setup URL NOM", done.stderr)
        self.assertEqual(len(self.server.items("morvane-contacts")), before)

    def test_the_saved_account_syncs_only_the_file_it_was_set_up_for(self):
        other = os.path.join(self.home, "copie")
        os.mkdir(other)
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        make_database(other, MORVANE_DB, persons=[("Vieille copie", "09")])
        notes = os.path.join(os.path.realpath(self.folder), "Morvane.mdb")
        self.start_bus()
        self.start_keyring()
        self.setup(self.folder)
        self.assertEqual(self.run_db("sync", self.folder).returncode, 0)
        self.refused(other, notes)
        # Given on the command line, an account syncs any file.
        done = self.run_db("sync", other, "--url", self.server.url, "--user", USER,
                           "--password-file", self.server.password_file)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(len(self.server.items("morvane-contacts")), 2)
        # Set up in the other folder, the account goes with that file alone.
        self.setup(other)
        self.assertEqual(self.run_db("sync", other).returncode, 0)
        self.refused(self.folder, os.path.join(os.path.realpath(other), "Morvane.mdb"))

    def test_an_account_saved_before_binding_takes_the_file_it_synced(self):
        never = os.path.join(self.home, "jamais")
        os.mkdir(never)
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        make_database(never, MORVANE_DB, persons=[("Autre", "02")])
        self.start_bus()
        self.start_keyring()
        self.setup(self.folder)
        self.assertEqual(self.run_db("sync", self.folder).returncode, 0)
        forget_binding(self.env)
        self.refused(never, None)
        done = self.run_db("sync", self.folder)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.refused(never, os.path.join(os.path.realpath(self.folder), "Morvane.mdb"))

    def test_a_password_in_the_address_goes_to_the_keyring_alone_and_comes_after_it(self):
        make_database(self.folder, MORVANE_DB, persons=[("Ana", "01")])
        self.start_bus()
        self.start_keyring()
        written = self.server.url.replace("http://", f"http://{USER}:{PASSWORD}@")
        done = subprocess.run([MORVANE_DB, "sync", "--setup", written, USER], env=self.env,
                              input="", capture_output=True, text=True, timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertNotIn(PASSWORD, done.stdout)
        found = subprocess.run(["secret-tool", "lookup", "server", "morvane-sync", "user",
                                f"{USER}@{self.server.url}"], env=self.env,
                               capture_output=True, text=True)
        self.assertEqual(found.stdout, PASSWORD)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "morvane", "sync.conf")) as f:
            conf = f.read()
        self.assertNotIn(PASSWORD, conf)
        self.assertNotIn("@", conf)
        # A wrong password in the address: the keyring's is the one used, and no file keeps it.
        wrong = self.server.url.replace("http://", f"http://{USER}:pas-le-bon@")
        done = self.run_db("sync", self.folder, "--url", wrong, "--user", USER)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(len(self.server.items("morvane-contacts")), 1)
        for folder, _, files in os.walk(self.env["XDG_STATE_HOME"]):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(b"pas-le-bon", f.read(), name)

    def test_without_a_keyring_the_message_says_so_and_names_the_password_file(self):
        for bus in ("none", "bare"):
            with self.subTest(bus=bus):
                if bus == "bare":
                    self.start_bus(bare=True)
                done = self.run_db("sync", "--setup", self.server.url, USER,
                                   "--password-file", self.server.password_file)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr,
                                 "morvane-db sync : aucun trousseau de mots de passe ne répond "
                                 "(GNOME Keyring, KWallet...) sur le bus de session ; pour un "
                                 "script, utilisez --password-file.\n")

    def start_sending(self, command, cards):
        """`command` started, its output kept, once its pass has sent `cards` cards."""
        first = subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.procs.append(first)
        deadline = time.time() + 60
        while len(self.server.items("morvane-contacts")) < cards:
            self.assertLess(time.time(), deadline, "the first pass sends nothing")
            time.sleep(0.02)
        return first

    def start_on_terminal(self, command):
        """`command` started as by hand on a terminal, which its standard error goes to: the
        process and the terminal's reading end."""
        main, terminal = pty.openpty()
        proc = subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE,
                                stderr=terminal, text=True)
        os.close(terminal)
        self.procs.append(proc)
        return proc, main

    def assert_ended_well(self, proc):
        _, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, err), (0, ""))

    def assert_each_sent_once(self, count):
        """The server got `count` cards, each sent by one PUT."""
        puts = self.server.puts()
        self.assertEqual(len(puts), count)
        self.assertEqual(len(set(puts)), count)
        self.assertEqual(len(self.server.items("morvane-contacts")), count)

    def on_terminal(self, *args, timeout=120):
        """morvane-db with its standard input and error on a terminal; returns its status and
        what the terminal showed, or None for the status if it was still running (waiting for
        something typed) after `timeout` seconds."""
        main, terminal = pty.openpty()
        proc = subprocess.Popen([MORVANE_DB, *args], env=self.env, stdin=terminal,
                                stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        self.procs.append(proc)
        shown = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            ready, _, _ = select.select([main], [], [], 0.2)
            try:
                chunk = os.read(main, 4096) if ready else b""
            except OSError:
                break
            if ready and not chunk:
                break
            shown += chunk
            if not ready and proc.poll() is not None:
                break
        os.close(main)
        # The terminal closes as the process ends, a moment before it can be waited for.
        try:
            return proc.wait(max(0.0, deadline - time.time())), shown.decode()
        except subprocess.TimeoutExpired:
            return None, shown.decode()

    def test_setup_looks_for_the_keyring_before_asking_for_the_password(self):
        status, shown = self.on_terminal("sync", "--setup", self.server.url, USER, timeout=20)
        self.assertEqual(status, 1, shown)
        self.assertNotIn("Mot de passe", shown)
        self.assertIn("aucun trousseau de mots de passe ne répond", shown)

    def test_on_a_terminal_a_pass_ends_with_what_it_did(self):
        make_database(self.folder, MORVANE_DB, memos=[(3, "Réunion")],
                      persons=[("Jeanne", "01 02"), ("Paul", "03 04")])
        command = ("sync", self.folder, "--url", self.server.url, "--user", USER,
                   "--password-file", self.server.password_file)
        status, shown = self.on_terminal(*command)
        self.assertEqual(status, 0, shown)
        sent = len(self.server.puts())
        self.assertGreaterEqual(sent, 3)
        self.assertEqual(shown.strip().splitlines()[-1],
                         f"Synchronisation faite : {sent} envoyés, 0 reçu, 0 supprimé sur le "
                         "serveur et 0 dans le fichier, 0 conflit.")
        # A person deleted in the file is deleted on the server.
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        db.execute("DELETE FROM personne WHERE Nom_pers = 'Paul'")
        db.commit()
        db.close()
        status, shown = self.on_terminal(*command)
        self.assertEqual(status, 0, shown)
        self.assertEqual(shown.strip().splitlines()[-1],
                         "Synchronisation faite : 0 envoyé, 0 reçu, 1 supprimé sur le serveur "
                         "et 0 dans le fichier, 0 conflit.")
        # Run by the timer, standard error is no terminal: nothing is said.
        done = self.run_db(*command)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))

    def test_a_second_pass_waits_for_the_first_and_sends_nothing_twice(self):
        make_database(self.folder, MORVANE_DB,
                      persons=[(f"Personne {i:03}", "01") for i in range(300)])
        command = [MORVANE_DB, "sync", self.folder, "--url", self.server.url, "--user", USER,
                   "--password-file", self.server.password_file]
        first = self.start_sending(command, 20)
        # Started by hand on a terminal, while the timer's pass runs.
        second, main = self.start_on_terminal(command)
        told = read_to_end(main)
        self.assert_ended_well(first)
        self.assertEqual(second.wait(120), 0, told)
        self.assertIn("Une autre synchronisation est en cours (processus %d) : celle-ci attend "
                      "qu'elle finisse (Ctrl+C pour ne pas attendre)." % first.pid, told.decode())
        # Each person went up once, by the first pass; the second found its work done.
        self.assert_each_sent_once(300)
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        self.assertEqual(db.execute("SELECT count(*) FROM personne").fetchone()[0], 300)
        db.close()

    def test_a_pass_held_up_is_waited_for_by_hand_and_left_its_work_by_the_timer(self):
        make_database(self.folder, MORVANE_DB,
                      persons=[(f"Personne {i:03}", "01") for i in range(100)])
        relay = HeldRelay(self.server.port)
        self.addCleanup(relay.close)
        command = [MORVANE_DB, "sync", self.folder, "--url", relay.url, "--user", USER,
                   "--password-file", self.server.password_file]
        first = self.start_sending(command, 10)
        relay.hold()
        # The timer's pass leaves the work to the one running, at once and without a failure.
        timer = subprocess.run(command + ["--if-idle"], env=self.env, capture_output=True,
                               text=True, timeout=60)
        self.assertEqual((timer.returncode, timer.stderr),
                         (0, "Une autre synchronisation est en cours (processus %d) : elle fait "
                             "ce travail, celle-ci n'a pas lieu.\n" % first.pid))
        self.assertIsNone(first.poll())
        # One started by hand waits, saying so once, for as long as the first pass runs.
        second, main = self.start_on_terminal(command)
        told = b""
        while b"attendre)." not in told:
            ready, _, _ = select.select([main], [], [], 60)
            self.assertTrue(ready, told)
            told += os.read(main, 4096)
        self.assertIsNone(second.poll())
        relay.let_go()
        told += read_to_end(main)
        self.assert_ended_well(first)
        self.assertEqual(second.wait(120), 0, told)
        self.assertEqual(told.decode().count("Une autre synchronisation est en cours"), 1, told)
        self.assert_each_sent_once(100)


if __name__ == "__main__":
    unittest.main(verbosity=2)
