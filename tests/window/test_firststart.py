"""The first start, as from the menu, with the real morvane under Xvfb and openbox: where
Morvane.mdb is missing the box offers to create it, and "Créer un fichier vide" makes what
`morvane-db init` makes and opens the window on it, while "OK" ends creating nothing; every
refusal's text also goes to standard error; SIGTERM, SIGINT and SIGHUP end the program while a
box shows."""

import os
import signal
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import SessionTest, temporary_folder, wait_for  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]
CREATE = "Créer un fichier vide"


def contents(path):
    """Everything a database file holds: its schema and the rows of each table."""
    db = sqlite3.connect(path)
    try:
        schema = db.execute("SELECT type, name, tbl_name, sql FROM sqlite_master "
                            "ORDER BY type, name").fetchall()
        rows = {name: db.execute(f'SELECT * FROM "{name}"').fetchall()
                for (kind, name, _, _) in schema if kind == "table"}
        pragmas = [db.execute(f"PRAGMA {p}").fetchone() for p in
                   ("user_version", "application_id", "encoding", "page_size")]
        return schema, rows, pragmas
    finally:
        db.close()


class FirstStart(SessionTest):
    accessible = True

    def setUp(self):
        self.folder = temporary_folder(self, "morvane-first-")

    def start(self):
        proc = self.session.start([MORVANE], self.folder, {
            "LANG": "fr_FR.UTF-8", "LC_ALL": "fr_FR.UTF-8",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.end, proc)
        box = self.session.window("Morvane", proc.pid)
        self.session.wait_active(box)
        return proc, box

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        proc.stderr.close()

    def buttons(self, proc):
        """The box's buttons by name, over AT-SPI."""
        return wait_for(lambda: self.a11y.buttons(proc.pid),
                        "the box's buttons on the accessibility bus", 15, 0.2)

    def click(self, button):
        box = button.queryComponent().getExtents(self.a11y.pyatspi.DESKTOP_COORDS)
        self.session.xdotool("mousemove", str(box.x + box.width // 2),
                             str(box.y + box.height // 2), "click", "1")

    def test_missing_file_offers_to_create_it(self):
        proc, _ = self.start()
        buttons = self.buttons(proc)
        self.assertEqual(sorted(buttons), sorted(["OK", CREATE]))
        self.click(buttons[CREATE])
        window = self.session.window("Morvane Dorva", proc.pid)
        self.session.wait_active(window)

        made = os.path.join(self.folder, "Morvane.mdb")
        reference = temporary_folder(self, "morvane-init-")
        subprocess.run([MORVANE_DB, "init", reference], check=True, capture_output=True)
        self.assertEqual(contents(made), contents(os.path.join(reference, "Morvane.mdb")))

        # The window is open on it, as on any file.
        self.session.xdotool("type", "--delay", "15", "premier mot")
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("Il manque le fichier Morvane.mdb", err)
        db = sqlite3.connect(made)
        self.assertEqual(db.execute("SELECT mémo1 FROM Tableau_Mémo").fetchall(),
                         [("premier mot",)])
        db.close()
        self.assertEqual(sorted(os.listdir(self.folder)), ["Morvane.mdb"])

    def test_file_made_while_the_box_shows_is_opened(self):
        # The box names morvane-db init: run from a terminal meanwhile, its file is the one
        # opened, not a refusal to create what now exists.
        proc, _ = self.start()
        buttons = self.buttons(proc)
        subprocess.run([MORVANE_DB, "init", self.folder], check=True, capture_output=True)
        made = os.path.join(self.folder, "Morvane.mdb")
        before = contents(made)
        self.click(buttons[CREATE])
        self.session.wait_active(self.session.window("Morvane Dorva", proc.pid))
        self.session.xdotool("type", "--delay", "15", "ouvert")
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("n'a pas pu être créé", err)
        schema, rows, pragmas = contents(made)
        self.assertEqual((schema, pragmas), (before[0], before[2]))
        self.assertEqual(rows["Tableau_Mémo"], [(1, "ouvert", None, None, None)])

    def test_failed_creation_is_told_on_standard_error(self):
        # The folder removed while the box shows: nothing can be made there.
        proc, _ = self.start()
        buttons = self.buttons(proc)
        os.rmdir(self.folder)
        self.click(buttons[CREATE])

        def only_ok():
            found = self.a11y.buttons(proc.pid)
            return found if found and sorted(found) == ["OK"] else None
        buttons = wait_for(only_ok, "the box that tells the failure", 15, 0.2)
        self.click(buttons["OK"])
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("Morvane.mdb n'a pas pu être créé.", err)
        self.assertIn(self.folder, err.split("n'a pas pu être créé.")[1])
        self.assertFalse(os.path.exists(self.folder))

    def test_ok_ends_creating_nothing(self):
        proc, _ = self.start()
        self.click(self.buttons(proc)["OK"])
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(os.listdir(self.folder), [])
        self.assertIn("Il manque le fichier Morvane.mdb", err)
        self.assertIn(self.folder, err)

    def test_other_refusals_offer_no_file_and_go_to_standard_error(self):
        for case, content, says in (
                ("not a database", b"des notes en texte\n", "n'est pas une base de données"),
                ("an Access file", b"\x00\x01\x00\x00Standard Jet DB" + bytes(45),
                 "base Access")):
            with self.subTest(case):
                path = os.path.join(self.folder, "Morvane.mdb")
                with open(path, "wb") as f:
                    f.write(content)
                proc, _ = self.start()
                self.assertEqual(sorted(self.buttons(proc)), ["OK"])
                self.session.xdotool("key", "Return")
                _, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 1)
                self.assertIn("Impossible d'ouvrir Morvane.mdb", err)
                self.assertIn(says, err)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertEqual(os.listdir(self.folder), ["Morvane.mdb"])

    def test_signals_end_the_program_while_the_box_shows(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                self.folder = temporary_folder(self, "morvane-first-")
                proc, _ = self.start()
                proc.send_signal(number)
                proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(os.listdir(self.folder), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
