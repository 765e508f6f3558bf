"""The earlier versions of the texts, from the real morvane under Xvfb and openbox, read and
driven over AT-SPI: a memo typed over comes back from « Versions précédentes… » of its box's
context menu, stored as typing is; a person deleted with « - » comes back from « Personnes
supprimées… » with every field, under a row key the file never had."""

import os
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import SessionTest, make_database, memo1, temporary_folder, wait_for  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]

OLD_MEMO = "la liste des courses\ndu samedi"
PERSON = ("Dupont Jeanne", "01 02 03 04 05", "jeanne@exemple.fr", "01 02 03 04 06",
          "06 07 08 09 10")


class HistoryWindow(SessionTest):
    accessible = True
    typed = "é"

    def setUp(self):
        self.roles = self.a11y.pyatspi
        self.folder = temporary_folder(self, "morvane-history-")
        make_database(self.folder, MORVANE_DB)
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        db.execute("UPDATE Tableau_Mémo SET mémo1 = ?", (OLD_MEMO,))
        db.execute("INSERT INTO personne (rowid, Nom_pers, Tph, E_mail, Fax, Portable) "
                   "VALUES (4, ?, ?, ?, ?, ?)", PERSON)
        db.commit()
        db.close()
        self.proc = self.session.start([MORVANE], self.folder, {
            "LANG": "fr_FR.UTF-8", "LC_ALL": "fr_FR.UTF-8",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        self.addCleanup(self.end_window)
        self.wid = self.session.window("Morvane Dorva", self.proc.pid)
        self.session.wait_active(self.wid)

    def end_window(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def rows(self, sql):
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()

    def box(self, name):
        return self.a11y.named(self.proc.pid, name, self.roles.ROLE_TEXT)

    @staticmethod
    def text_of(node):
        return node.queryText().getText(0, -1)

    def open_menu_entry(self, name, entries_after=0):
        """Right-clicks the box named `name` and picks the entry `entries_after` above the
        menu's last one."""
        x, y, w, h = self.box(name).queryComponent().getExtents(self.roles.DESKTOP_COORDS)
        # Qt's menus are not on the accessibility bus: the menu is the window that appears.
        before = self.windows()
        self.session.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "3")
        wait_for(lambda: self.windows() - before, "the context menu")
        self.session.xdotool("key", *(["Up"] * (1 + entries_after)), "Return")

    def windows(self):
        return set(self.session.output(["xdotool", "search", "--onlyvisible", "--pid",
                                        str(self.proc.pid), "--name", ""]).split())

    def dialog(self, list_name="Versions"):
        """The history dialog's list (named `list_name`), its text and its « Rétablir » button,
        once it shows."""
        def found():
            nodes = self.a11y.controls(self.proc.pid)
            listing = next((n for n in self.a11y.descendants(self.a11y.application(self.proc.pid),
                                                             skip_lists=False)
                            if n.getRole() == self.roles.ROLE_LIST and n.name == list_name),
                           None)
            text = next((n for n in nodes if n.name == "Texte de la version"), None)
            return (listing, text) if listing and text else None
        listing, text = wait_for(found, "the history dialog")
        buttons = wait_for(lambda: self.a11y.buttons(self.proc.pid, self.roles.ROLE_DIALOG),
                           "the dialog's buttons")
        return listing, text, buttons

    def test_a_memo_typed_over_comes_back_from_its_versions(self):
        memo = self.box("Mémo 1")
        # The focus is in Mémo 1 when the window opens: all of it typed over.
        self.session.xdotool("key", "ctrl+a")
        self.session.xdotool("type", "--delay", "10", "tout autre chose")
        wait_for(lambda: memo1(self.folder) == "tout autre chose", "the typing stored")
        self.open_menu_entry("Mémo 1")
        listing, text, buttons = self.dialog()
        entries = [listing.getChildAtIndex(i).name for i in range(listing.childCount)]
        self.assertEqual(len(entries), 2, entries)
        self.assertTrue(entries[0].endswith("— tapé ici"), entries)
        self.assertTrue(entries[1].endswith("— avant une modification"), entries)
        self.assertEqual(self.text_of(text), "tout autre chose")
        # The older one chosen, its whole text shows.
        self.session.xdotool("key", "End")
        wait_for(lambda: self.text_of(text) == OLD_MEMO, "the older version's whole text")
        buttons["Rétablir"].queryAction().doAction(0)
        wait_for(lambda: self.text_of(memo) == OLD_MEMO, "the version back in the box")
        # Stored as typing is, and a version of its own beside those it came back over.
        wait_for(lambda: memo1(self.folder) == OLD_MEMO, "the version stored")
        listed = wait_for(lambda: (lambda out: out if out.count("\n") >= 3 else None)(
            subprocess.run([MORVANE_DB, "history", self.folder], env=self.session.env,
                           capture_output=True, text=True, check=True).stdout),
                          "three versions listed")
        lines = listed.splitlines()
        self.assertEqual(len(lines), 3, listed)
        self.assertIn("tapé ici\tla liste des courses du samedi", lines[2])

    def test_restore_takes_the_open_window_along(self):
        memo = self.box("Mémo 1")
        self.session.xdotool("key", "ctrl+a")
        self.session.xdotool("type", "--delay", "10", "remplacé")
        wait_for(lambda: memo1(self.folder) == "remplacé", "the typing stored")
        # The window's recorder writes the version it replaced a moment after the store.
        number = wait_for(lambda: next(
            (line.split("\t")[0] for line in subprocess.run(
                [MORVANE_DB, "history", self.folder], env=self.session.env,
                capture_output=True, text=True, check=True).stdout.splitlines()
             if "avant une modification" in line), None), "the version typed over listed")
        done = subprocess.run([MORVANE_DB, "restore", number, self.folder], env=self.session.env,
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(memo1(self.folder), OLD_MEMO)
        # The window shows the text brought back, and the typing it replaced is a version.
        wait_for(lambda: self.text_of(memo) == OLD_MEMO, "the window showing the restored text")
        # Typing goes on from there and is stored as ever.
        self.session.xdotool("key", "ctrl+End")
        self.session.xdotool("type", "--delay", "10", " !")
        wait_for(lambda: memo1(self.folder) == OLD_MEMO + " !", "typing after the restore")

    def test_a_deleted_person_comes_back_with_every_field(self):
        self.a11y.named(self.proc.pid, "Largeur étendue",
                        self.roles.ROLE_PUSH_BUTTON).queryAction().doAction(0)
        name = self.box("Nom")
        wait_for(lambda: self.text_of(name) == PERSON[0], "the person shown")
        self.a11y.named(self.proc.pid, "Supprimer la personne",
                        self.roles.ROLE_PUSH_BUTTON).queryAction().doAction(0)
        # « Etes vous sûr O/N? »
        wait_for(lambda: self.a11y.buttons(self.proc.pid, self.roles.ROLE_DIALOG),
                 "the confirmation")
        self.session.xdotool("type", "o")
        self.session.xdotool("key", "Return")
        wait_for(lambda: not self.rows("SELECT * FROM personne"), "the person deleted")
        self.open_menu_entry("Nom")
        listing, text, buttons = self.dialog("Personnes supprimées")
        self.assertEqual(listing.childCount, 1)
        self.assertTrue(listing.getChildAtIndex(0).name.startswith(PERSON[0] + " — supprimée le"))
        self.assertEqual(self.text_of(text).splitlines(),
                         ["Nom : " + PERSON[0], "Téléphone : " + PERSON[1],
                          "E-mail : " + PERSON[2], "Fax : " + PERSON[3],
                          "Portable : " + PERSON[4]])
        buttons["Rétablir"].queryAction().doAction(0)
        wait_for(lambda: self.rows("SELECT * FROM personne"), "the person back in the file")
        # Under a key of its own, so that a sync sends it as a new card.
        self.assertEqual(self.rows("SELECT rowid, Nom_pers, Tph, E_mail, Fax, Portable "
                                   "FROM personne"), [(5,) + PERSON])
        wait_for(lambda: self.text_of(name) == PERSON[0], "the person shown again")
        self.assertEqual(self.text_of(self.box("Portable")), PERSON[4])


if __name__ == "__main__":
    unittest.main(verbosity=2)
