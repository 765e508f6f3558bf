"""The real morvane window under Xvfb and openbox, seen from outside as the user and a screen
reader see it: its place and size at opening, its icon and frame, the two widths, keeping it
above other windows, the ticking clock, and the names a screen reader reads."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import SessionTest, make_database, temporary_folder, wait_for  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]

# Client coordinates of the controls clicked, 15 twips to the pixel.
GRAND = (3360 // 15 + 12, 3240 // 15 + 8)
REDUCTION = (3360 // 15 + 12, 3720 // 15 + 8)
CHECK1 = (2520 // 15 + 6, 120 // 15 + 8)
SUP_MEMO = (2280 // 15 + 20, 4440 // 15 + 8)

# What a screen reader calls each control that takes the focus.
ACCESSIBLE_NAMES = [
    "Mémo 1", "Mémo 2", "Mémo 3", "Mémo 4", "Heure", "Tj visible",
    "Semaine", "Date de la semaine", "Commentaire de la semaine", "Choix de la semaine",
    "Semaine précédente", "Semaine suivante", "Supprimer le mémo",
    "Largeur étendue", "Largeur réduite",
    "Choix du nom", "Nouvelle personne", "Nom", "Supprimer la personne", "Téléphone",
    "E Mail", "Personne précédente", "Fax", "Portable", "Personne suivante",
]
# The labels beside them that caption them.
CAPTIONED_BY = {
    "Tj visible": "Tj visible", "Semaine": "Semaine ", "Choix du nom": "Choix du nom",
    "Nom": "Nom", "Téléphone": "Téléphone", "E Mail": "E Mail", "Fax": "Fax",
    "Portable": "Portable",
}


class Looks(SessionTest):
    @classmethod
    def set_up_session(cls):
        cls.folder = temporary_folder(cls, "morvane-looks-")
        make_database(cls.folder, MORVANE_DB, memos=[(11, "Réunion")],
                      persons=[("Dupont", "01 02 03 04 05")])
        cls.proc = cls.session.start([MORVANE], cls.folder, {
            "LANG": "fr_FR.UTF-8", "LC_ALL": "fr_FR.UTF-8",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        cls.wid = cls.session.window("Morvane Dorva", cls.proc.pid)
        wait_for(lambda: cls.frame_extents(), "the window managed", 5)
        cls.session.wait_active(cls.wid)

    @classmethod
    def frame_extents(cls):
        found = re.search(r"=\s*(\d+), (\d+), (\d+), (\d+)",
                          cls.session.output(["xprop", "-id", cls.wid, "_NET_FRAME_EXTENTS"]))
        return tuple(int(n) for n in found.groups()) if found else None

    def geometry(self):
        """The client area's place on the screen and its size."""
        text = self.session.output(["xwininfo", "-id", self.wid])
        value = {key: int(re.search(pattern, text).group(1)) for key, pattern in {
            "x": r"Absolute upper-left X:\s+(-?\d+)", "y": r"Absolute upper-left Y:\s+(-?\d+)",
            "width": r"Width:\s+(\d+)", "height": r"Height:\s+(\d+)"}.items()}
        return value["x"], value["y"], value["width"], value["height"]

    def outer_width(self):
        left, right, _, _ = self.frame_extents()
        return self.geometry()[2] + left + right

    def states(self, wid=None):
        return self.session.output(["xprop", "-id", wid or self.wid, "_NET_WM_STATE"])

    def click(self, point):
        self.session.xdotool("mousemove", "--window", self.wid, str(point[0]), str(point[1]),
                             "click", "1")

    def stacking(self):
        text = self.session.output(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"])
        return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", text)]

    def other_window(self):
        """Another program's window, which the window manager makes the active one."""
        other = self.session.start(["xmessage", "-name", "autre", "une autre fenêtre"],
                                   self.folder)
        wid = self.session.window("autre", other.pid)
        self.session.wait_active(wid)
        return other, int(wid)

    def test_1_opens_in_place_with_its_icon_and_frame(self):
        # 4050 × 4815 twips, its client area at 1530, 1875 twips from the top left.
        self.assertEqual(self.geometry(), (102, 125, 270, 321))
        icon = self.session.output(["xprop", "-id", self.wid, "_NET_WM_ICON"])
        self.assertIn("Icon (32 x 32)", icon)
        actions = self.session.output(["xprop", "-id", self.wid, "_NET_WM_ALLOWED_ACTIONS"])
        for action in ("MOVE", "RESIZE", "MINIMIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT", "CLOSE"):
            self.assertIn(f"_NET_WM_ACTION_{action}", actions)
        self.assertNotIn("_NET_WM_STATE_ABOVE", self.states())

    def test_2_widths(self):
        # The widths were measured on a frame of 60 twips a side: the client area gets what
        # that frame left, whatever frame openbox draws (1 pixel a side).
        x, y, _, height = self.geometry()
        left, right, _, _ = self.frame_extents()
        self.assertNotEqual(left + right, 8)
        for button, twips in ((GRAND, 8200), (GRAND, 8200), (REDUCTION, 4320),
                              (REDUCTION, 4320), (GRAND, 8200), (REDUCTION, 4320)):
            self.click(button)
            expected = round((twips - 120) / 15)
            wait_for(lambda: self.geometry()[2] == expected, f"client width {expected}")
            self.assertEqual(self.outer_width(), expected + left + right)
            self.assertEqual(self.geometry()[:2], (x, y))
            self.assertEqual(self.geometry()[3], height)

    def test_2b_compact_width_shows_nothing_of_the_expanded_area(self):
        self.click(GRAND)
        wait_for(lambda: self.geometry()[2] == 539, "expanded")
        self.click(REDUCTION)
        wait_for(lambda: self.geometry()[2] == 280, "compact")
        # Focus on a button, so that no caret blinks in the picture.
        time.sleep(0.3)
        shot = os.path.join(self.folder, "compact.png")
        self.session.output(["import", "-window", self.wid, shot], check=True)
        # The rightmost column of the client area is the window's pale yellow: Text2 (white,
        # with its border), which begins at 280, is wholly out of view.
        last = self.geometry()[2] - 1
        text = self.session.output(["/usr/bin/convert", shot, "-crop", f"1x150+{last}+32",
                                    "+repage", "-unique-colors", "txt:-"])
        colours = set(re.findall(r"#([0-9A-F]{6})", text))
        self.assertEqual(colours, {"FFFFC0"}, text)

    def test_5_enter_presses_the_focused_button(self):
        self.click(REDUCTION)
        wait_for(lambda: self.geometry()[2] == 280, "compact")
        # The click left the focus on "<<"; Tab takes it to ">>", Enter presses it.
        self.session.xdotool("key", "Tab")
        self.session.xdotool("key", "Return")
        wait_for(lambda: self.geometry()[2] == 539, "expanded by Enter")
        self.session.xdotool("key", "shift+Tab")
        self.session.xdotool("key", "KP_Enter")
        wait_for(lambda: self.geometry()[2] == 280, "compact by the keypad's Enter")

    def test_3_width_ignored_while_maximized(self):
        self.session.output(["wmctrl", "-i", "-r", self.wid, "-b",
                             "add,maximized_vert,maximized_horz"], check=True)
        wait_for(lambda: "MAXIMIZED_HORZ" in self.states(), "maximized")
        time.sleep(0.3)
        maximized = self.geometry()
        self.click(GRAND)
        time.sleep(0.5)
        self.assertEqual(self.geometry(), maximized)
        self.assertIsNone(self.proc.poll())
        self.session.output(["wmctrl", "-i", "-r", self.wid, "-b",
                             "remove,maximized_vert,maximized_horz"], check=True)
        wait_for(lambda: "MAXIMIZED" not in self.states(), "restored")
        wait_for(lambda: self.geometry()[:2] == (102, 125), "back in place")

    def test_4_kept_above_others_while_checked(self):
        place = self.geometry()
        me = int(self.wid)

        self.click(CHECK1)
        wait_for(lambda: "_NET_WM_STATE_ABOVE" in self.states(), "kept above")
        self.assertEqual(self.geometry(), place)
        self.assertEqual(self.session.window("Morvane Dorva", self.proc.pid), self.wid)
        other, other_wid = self.other_window()
        try:
            order = self.stacking()
            self.assertGreater(order.index(me), order.index(other_wid))
        finally:
            other.terminate()
            other.wait(5)

        self.session.xdotool("windowactivate", "--sync", self.wid)
        self.click(CHECK1)
        wait_for(lambda: "_NET_WM_STATE_ABOVE" not in self.states(), "back among the others")
        self.assertEqual(self.geometry(), place)
        other, other_wid = self.other_window()
        try:
            order = self.stacking()
            self.assertLess(order.index(me), order.index(other_wid))
        finally:
            other.terminate()
            other.wait(5)
        self.session.xdotool("windowactivate", "--sync", self.wid)


class ScreenReader(SessionTest):
    """Over AT-SPI, as a screen reader reads the window."""

    accessible = True

    @classmethod
    def set_up_session(cls):
        cls.pyatspi = cls.a11y.pyatspi
        cls.folder = temporary_folder(cls, "morvane-a11y-")
        make_database(cls.folder, MORVANE_DB, persons=[("Dupont", "01 02 03 04 05")])
        cls.proc = cls.session.start([MORVANE], cls.folder, {
            "LANG": "fr_FR.UTF-8", "LC_ALL": "fr_FR.UTF-8",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        cls.wid = cls.session.window("Morvane Dorva", cls.proc.pid)
        cls.session.wait_active(cls.wid)

    def controls(self):
        """Every accessible below the window, but the entries of the combo boxes' lists."""
        return self.a11y.controls(self.proc.pid, 15)

    def test_every_control_is_named(self):
        roles = self.pyatspi
        named = {}
        for node in self.controls():
            role = node.getRole()
            if role in (roles.ROLE_TEXT, roles.ROLE_PUSH_BUTTON, roles.ROLE_CHECK_BOX):
                named.setdefault(node.name, []).append(node)
        # The edit field of each combo box carries its name.
        self.assertEqual(sorted(named), sorted(ACCESSIBLE_NAMES))
        for name, nodes in named.items():
            self.assertEqual(len(nodes), 1, name)
        combos = [n for n in self.controls() if n.getRole() == roles.ROLE_COMBO_BOX]
        self.assertEqual(sorted(c.getChildAtIndex(1).name for c in combos),
                         ["Choix de la semaine", "Choix du nom"])

        for name, caption in CAPTIONED_BY.items():
            node = named[name][0]
            if node.parent.getRole() == roles.ROLE_COMBO_BOX:
                node = node.parent
            labels = [relation.getTarget(i).name
                      for relation in node.getRelationSet()
                      if relation.getRelationType() == roles.RELATION_LABELLED_BY
                      for i in range(relation.getNTargets())]
            self.assertEqual(labels, [caption], name)

    def test_delete_prompt_buttons_read_french(self):
        self.session.xdotool("mousemove", "--window", self.wid, str(SUP_MEMO[0]),
                             str(SUP_MEMO[1]), "click", "1")
        # The prompt takes the activation from the window.
        wait_for(lambda: self.session.output(["xdotool", "getactivewindow"]).strip()
                 not in ("", self.wid), "the prompt active", 10)
        try:
            roles = self.pyatspi

            def buttons_and_labels():
                app = self.a11y.application(self.proc.pid)
                dialogs = [w for w in (app.getChildAtIndex(i) for i in range(app.childCount))
                           if w is not None and w.getRole() == roles.ROLE_DIALOG] if app else []
                nodes = [n for d in dialogs for n in self.a11y.descendants(d, skip_lists=False)]
                found = {"buttons": [n.name for n in nodes
                                     if n.getRole() == roles.ROLE_PUSH_BUTTON],
                         "labels": [n.name for n in nodes if n.getRole() == roles.ROLE_LABEL]}
                return found if found["buttons"] else None
            found = wait_for(buttons_and_labels, "the prompt on the accessibility bus", 10)
            self.assertEqual(sorted(name.replace("&", "") for name in found["buttons"]),
                             ["Annuler", "OK"])
            self.assertIn("Etes vous sûr O/N?", found["labels"])
        finally:
            self.session.xdotool("key", "Escape")
        self.session.wait_active(self.wid)

    def test_clock_ticks(self):
        clock = next(n for n in self.controls() if n.name == "Heure")

        def text():
            return clock.queryText().getText(0, -1)
        first = wait_for(lambda: re.fullmatch(r"\d\d:\d\d:\d\d", text()) and text(),
                         "the clock's first tick", 3)
        wait_for(lambda: text() != first, "the clock to change", 2)
        self.assertRegex(text(), r"^\d\d:\d\d:\d\d$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
