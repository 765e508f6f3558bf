"""The form keeps its designer's light colours under a dark desktop theme: with GNOME's Adwaita
dark through Qt's gtk3 platform theme, every control's text stands out dark on its light
background, as under Adwaita light. Judged from a screenshot of the real window under Xvfb and
openbox: within each control's rectangle, its background is the median luma and its ink the 1st
percentile (a button's "-" is a few pixels)."""

import datetime
import os
import re
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import SessionTest, make_database, temporary_folder  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]
GRAND = (3360 // 15 + 12, 3240 // 15 + 8)
# Left out: white letters on red by design, and the name list's edit text, empty here.
UNMEASURED = {"label Dorva", "combo Choix du nom"}
# Controls whose right part is a scroll bar or a drop-down button, left out of the measure.
SIDE_BAR = 18
# The darkest text on a light background under Adwaita light stands out by at least this much.
MIN_CONTRAST = 100


def luma_of_rect(shot, x, y, width, height):
    """The lumas (0-255, Rec. 601) of the pixels of a rectangle of the screenshot."""
    raw = subprocess.run(["/usr/bin/convert", shot, "-crop", f"{width}x{height}+{x}+{y}",
                          "+repage", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return [round(0.299 * raw[i] + 0.587 * raw[i + 1] + 0.114 * raw[i + 2])
            for i in range(0, len(raw) - 2, 3)]


def contrast(lumas):
    ordered = sorted(lumas)
    background = statistics.median(ordered)
    ink = ordered[int(len(ordered) * 0.01)]
    return background, ink


class DarkTheme(SessionTest):
    """The real window under a theme, measured control by control."""

    accessible = True

    def measure(self, theme):
        session = self.session
        pyatspi = self.a11y.pyatspi
        folder = temporary_folder(self, "morvane-theme-")
        week = datetime.date.today().isocalendar()[1]
        make_database(folder, MORVANE_DB, memos=[(week, "\n".join(["Réunion jeudi matin"] * 8))],
                      persons=[("Dupont", "01 02 03 04 05")])
        import sqlite3
        db = sqlite3.connect(os.path.join(folder, "Morvane.mdb"))
        # Texts long enough for their ink to be more than a speck of each box.
        lines = "\n".join(["Pain Lait Beurre"] * 8)
        db.execute("UPDATE Tableau_Mémo SET mémo1 = ?, Mémo2 = ?, Mémo3 = ?, Mémo4 = ?",
                   (lines, lines, lines, lines))
        db.execute("UPDATE personne SET E_mail = 'd@x.fr', Fax = '01 99', Portable = '06 11'")
        db.commit()
        db.close()
        proc = session.start([MORVANE], folder, {
            "LANG": "fr_FR.UTF-8", "LC_ALL": "fr_FR.UTF-8",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "XDG_CURRENT_DESKTOP": "GNOME",
            "QT_QPA_PLATFORMTHEME": "gtk3", "GTK_THEME": theme})
        try:
            return self.measure_window(session, pyatspi, proc, folder, theme)
        finally:
            if proc.poll() is None:
                proc.terminate()
                proc.wait(10)

    def measure_window(self, session, pyatspi, proc, folder, theme):
        wid = session.window("Morvane Dorva", proc.pid)
        session.wait_active(wid)
        session.xdotool("mousemove", "--window", wid, str(GRAND[0]), str(GRAND[1]), "click", "1")
        time.sleep(1.0)

        # GTK's bridge registers an empty second application with the same process id.
        app = self.a11y.wait_application(proc.pid, 15)

        roles = {pyatspi.ROLE_LABEL: "label", pyatspi.ROLE_TEXT: "box",
                 pyatspi.ROLE_PUSH_BUTTON: "button", pyatspi.ROLE_COMBO_BOX: "combo"}
        controls = []

        def walk(node, inside_combo=False):
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is None or child.getRole() == pyatspi.ROLE_LIST:
                    continue
                kind = roles.get(child.getRole())
                if kind and not inside_combo:
                    box = child.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    bar = child.getRole() == pyatspi.ROLE_COMBO_BOX or (
                        kind == "box" and box.height > 40)
                    controls.append((f"{kind} {child.name.strip()}", box, bar))
                walk(child, inside_combo or child.getRole() == pyatspi.ROLE_COMBO_BOX)
        walk(app)

        # The caret blinks and the clock ticks: the focus goes to a button before the shot.
        session.xdotool("mousemove", "--window", wid, "0", "0")
        shot = os.path.join(folder, "shot.png")
        subprocess.run(["/usr/bin/import", "-window", "root", shot], env=session.env,
                       check=True)
        print(f"{theme}: {shot}", file=sys.stderr)
        figures = {}
        for name, box, bar in controls:
            inset = 3
            x, y = box.x + inset, box.y + inset
            width = box.width - 2 * inset - (SIDE_BAR if bar else 0)
            height = box.height - 2 * inset
            if width <= 0 or height <= 0:
                continue
            figures[name] = contrast(luma_of_rect(shot, x, y, width, height))
        return figures

    def test_controls_keep_dark_text_on_light_backgrounds(self):
        for theme in ("Adwaita", "Adwaita:dark"):
            with self.subTest(theme=theme):
                figures = self.measure(theme)
                # Every control with a text of its own, the contact panel's included.
                for expected in ("label Tj visible", "label Semaine", "label Choix du nom",
                                 "label Téléphone", "box Mémo 1", "box Heure",
                                 "box Commentaire de la semaine", "box Nom", "box Portable",
                                 "button Semaine suivante", "button Nouvelle personne"):
                    self.assertIn(expected, figures)
                report = []
                for name, (background, ink) in sorted(figures.items()):
                    report.append(f"{theme:13} {name:40} background {background:5.1f} "
                                  f"ink {ink:3d} difference {background - ink:5.1f}")
                print("\n".join(report), file=sys.stderr)
                for name, (background, ink) in figures.items():
                    if name in UNMEASURED:
                        continue
                    self.assertGreaterEqual(background - ink, MIN_CONTRAST, name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
