"""The real morvane process under Xvfb and openbox: what is typed survives every way the window
can end (signals, the window manager's close, SIGKILL), a lock's notice shows while a click
waits and goes after, and a missing file is reported and ends the program with a failure
status, creating nothing."""

import datetime
import os
import signal
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xsession import SessionTest, make_database, temporary_folder, wait_for  # noqa: E402

MORVANE = os.environ["MORVANE_BIN"]
MORVANE_DB = os.environ["MORVANE_DB_BIN"]


# Client coordinates, 15 twips to the pixel.
CHOIX_SEMAINE = (2280 // 15 + 15, 3240 // 15 + 10)
COMMENTAIRE = (120 // 15 + 30, 3240 // 15 + 30)
SUIVANT = (2280 // 15 + 20, 4080 // 15 + 8)


def week_number(day):
    """Weeks begin on Sunday; week 1 holds 1 January."""
    weekday_of_new_year = (datetime.date(day.year, 1, 1).weekday() + 1) % 7
    return (day.timetuple().tm_yday - 1 + weekday_of_new_year) // 7 + 1


def memos(folder):
    db = sqlite3.connect(os.path.join(folder, "Morvane.mdb"))
    try:
        return db.execute("SELECT Semaine, Commentaire FROM mémo ORDER BY Numéro").fetchall()
    finally:
        db.close()


def memo_pad(folder):
    db = sqlite3.connect(os.path.join(folder, "Morvane.mdb"))
    try:
        return db.execute("SELECT mémo1, Mémo2, Mémo3, Mémo4 FROM Tableau_Mémo").fetchall()
    finally:
        db.close()


class RealProcess(SessionTest):
    def setUp(self):
        self.folder = temporary_folder(self, "morvane-test-")

    def start_typing(self, text):
        make_database(self.folder, MORVANE_DB)
        proc = self.session.start([MORVANE], self.folder, {"LANG": "C.UTF-8"})
        wid = self.session.window("Morvane Dorva", proc.pid)
        self.session.wait_active(wid)
        # The focus is in Mémo1 when the window opens.
        self.session.xdotool("type", "--delay", "15", text)
        return proc, wid

    def test_signals_store_what_was_typed(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                self.setUp()
                text = f"fin par {number.name}"
                proc, _ = self.start_typing(text)
                proc.send_signal(number)
                self.assertEqual(proc.wait(10), 0)
                self.assertEqual(memo_pad(self.folder)[0][0], text)

    def test_window_manager_close_stores(self):
        proc, wid = self.start_typing("ferme par le gestionnaire")
        self.session.output(["wmctrl", "-i", "-c", wid], check=True)
        self.assertEqual(proc.wait(10), 0)
        self.assertEqual(memo_pad(self.folder)[0][0], "ferme par le gestionnaire")

    def test_sigkill_two_seconds_after_typing_loses_nothing(self):
        text = "tape puis tue"
        proc, _ = self.start_typing(text)
        time.sleep(2)
        proc.kill()
        proc.wait(10)
        self.assertEqual(memo_pad(self.folder)[0][0], text)
        db = sqlite3.connect(os.path.join(self.folder, "Morvane.mdb"))
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        db.close()

    # Today's date, not a fixed one: a preloaded libfaketime and the sanitizers' runtime
    # cannot both come first.
    def start_on_an_empty_book(self):
        make_database(self.folder, MORVANE_DB)
        proc = self.session.start([MORVANE], self.folder, {"LANG": "C.UTF-8"})
        wid = self.session.window("Morvane Dorva", proc.pid)
        self.session.wait_active(wid)
        return proc, wid

    def click(self, wid, point, button="1"):
        self.session.xdotool("mousemove", "--window", wid, str(point[0]), str(point[1]),
                             "click", button)

    def test_memo_typed_into_an_empty_book_is_filed_under_the_week_shown(self):
        proc, wid = self.start_on_an_empty_book()
        week = week_number(datetime.date.today())
        self.click(wid, COMMENTAIRE)
        self.session.xdotool("type", "--delay", "15", "note")
        self.session.output(["wmctrl", "-i", "-c", wid], check=True)
        self.assertEqual(proc.wait(10), 0)
        self.assertEqual(memos(self.folder), [(week, "note")])

    def test_wheel_picks_a_week_only_with_the_focus(self):
        proc, wid = self.start_on_an_empty_book()
        # The focus is in Mémo1: three notches over the week box pick nothing.
        for _ in range(3):
            self.click(wid, CHOIX_SEMAINE, "5")
        time.sleep(0.3)
        # With the focus the first notch up steps from the week shown to the one before and
        # picks it; the pick gives the focus to the memo box, as the arrow key's does, and the
        # next notches pick nothing. Before week 1, or from a week the list lacks (53, 54),
        # there is no entry to step to.
        week = week_number(datetime.date.today())
        self.click(wid, CHOIX_SEMAINE)
        for _ in range(3):
            self.click(wid, CHOIX_SEMAINE, "4")
        time.sleep(0.3)
        self.session.output(["wmctrl", "-i", "-c", wid], check=True)
        self.assertEqual(proc.wait(10), 0)
        self.assertEqual(memos(self.folder), [(week - 1, None)] if 1 < week <= 52 else [])

    def test_lock_held_while_typing_then_kill_loses_nothing(self):
        """Another program holds the lock 8 s while the user types, lets go, and the window is
        killed 10 s later: the failed stores were tried again meanwhile. MORVANE_LOCK_RUNS
        repeats it; the characters lost in all runs are printed."""
        runs = int(os.environ.get("MORVANE_LOCK_RUNS", "1"))
        text = "abcdefghij klmnopqrstu"  # 22 characters
        lost = []
        for run in range(runs):
            self.setUp()
            path = make_database(self.folder, MORVANE_DB)
            proc = self.session.start([MORVANE], self.folder, {"LANG": "C.UTF-8"})
            wid = self.session.window("Morvane Dorva", proc.pid)
            self.session.wait_active(wid)
            locker = sqlite3.connect(path, isolation_level=None, timeout=10)
            locker.execute("BEGIN EXCLUSIVE")
            held = time.time()
            self.session.xdotool("type", "--delay", "60", text)
            time.sleep(max(0.0, 8 - (time.time() - held)))
            locker.execute("COMMIT")
            locker.close()
            time.sleep(10)
            proc.kill()
            proc.wait(10)
            stored = memo_pad(self.folder)[0][0] or ""
            kept = 0
            while kept < min(len(stored), len(text)) and stored[kept] == text[kept]:
                kept += 1
            lost.append(len(text) - kept)
        print(f"characters lost after a lock held 8 s and a kill 10 s after it: {sum(lost)} "
              f"in {runs} runs {lost}", file=sys.stderr)
        self.assertEqual(lost, [0] * runs)

    def test_lock_notice_shows_while_a_click_waits_and_goes_after(self):
        """Another program holds the lock while « > » stores a changed memo: the window's notice
        says so, the click is done once the lock is let go, and the notice goes with the wait."""
        make_database(self.folder, MORVANE_DB, memos=[(2, "deux"), (10, "dix")])
        path = os.path.join(self.folder, "Morvane.mdb")
        proc = self.session.start([MORVANE], self.folder, {"LANG": "C.UTF-8"})
        wid = self.session.window("Morvane Dorva", proc.pid)
        self.session.wait_active(wid)
        self.session.xdotool("mousemove", "--window", wid, *map(str, COMMENTAIRE), "click", "1")
        self.session.xdotool("key", "ctrl+End")
        self.session.xdotool("type", "--delay", "15", " revu")
        locker = sqlite3.connect(path, isolation_level=None, timeout=10)
        locker.execute("BEGIN EXCLUSIVE")
        try:
            self.session.xdotool("mousemove", "--window", wid, *map(str, SUIVANT), "click", "1")
            notice = self.session.window("Morvane", proc.pid, timeout=20)
        finally:
            locker.execute("COMMIT")
            locker.close()
        wait_for(lambda: self.session.output(["xdotool", "search", "--onlyvisible", "--name",
                                              "^Morvane$"]).split() == [],
                 f"the notice {notice} to go once the lock is let go")
        wait_for(lambda: (2, "deux revu") in memos(self.folder), "the memo stored")
        self.session.output(["wmctrl", "-i", "-c", wid], check=True)
        self.assertEqual(proc.wait(10), 0)

    def test_missing_file_is_reported_and_ends_with_failure(self):
        proc = self.session.start([MORVANE], self.folder, {"LANG": "fr_FR.UTF-8"})
        box = self.session.window("Morvane", proc.pid)
        self.session.wait_active(box)
        self.assertEqual(self.session.output(["xdotool", "search", "--onlyvisible", "--name",
                                              "^Morvane Dorva$"]).strip(), "")
        self.session.xdotool("key", "Return")
        self.assertEqual(proc.wait(10), 1)
        self.assertEqual(os.listdir(self.folder), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
